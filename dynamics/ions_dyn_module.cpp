// The ionic main loop: the choice between a single static calculation and an ionic algorithm with
// steps, the static step, molecular dynamics (Stoermer and velocity Verlet, thermostats, boost) and
// the fixed-velocity run.
#include "dynamics/ions_dyn_module.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <string>
#include <string_view>
#include <utility>

#include "core/allocate_module.hpp"
#include "core/error_module.hpp"
#include "core/format_module.hpp"
#include "core/io_module.hpp"
#include "core/mpi_module.hpp"
#include "core/random_module.hpp"
#include "core/settings_module.hpp"
#include "core/timing_module.hpp"
#include "core/utility_module.hpp"
#include "dynamics/fitpoly.hpp"
#include "dynamics/line_min_module.hpp"
#include "groundstate/eig_forces_module.hpp"
#include "groundstate/eig_state_module.hpp"
#include "groundstate/electrons_module.hpp"
#include "groundstate/gs_module.hpp"
#include "hamiltonian/hamiltonian_module.hpp"
#include "hamiltonian/matrix_operation_module.hpp"
#include "model/scc_model_module.hpp"
#include "neighbours/box_module.hpp"
#include "neighbours/pbc_module.hpp"
#include "structure/cell_module.hpp"
#include "structure/ions_module.hpp"
#include "structure/kpt_module.hpp"

namespace korv {

namespace {

constexpr std::string_view module_name = "ions_dyn_module";

/// Refuses an ionic algorithm code outside the table, and molecular dynamics
/// with an integrator other than 1 and 2: either would silently run nothing.
void check_ionic_algorithm(const ions_algo_type& i_algo) {
  if (i_algo.algorithm < 0 || i_algo.algorithm > 5)
    fatal_error("ionic_algo = " + fmt_int(i_algo.algorithm, 0) + " is not an ionic algorithm (0 to 5)",
                i_algo.algorithm, "ions_main_loop", module_name);
  if (i_algo.algorithm == 0 && i_algo.eom != 1 && i_algo.eom != 2)
    fatal_error("ionic_eom_algo = " + fmt_int(i_algo.eom, 0) +
                    " is not an integrator of molecular dynamics (1 Stoermer Verlet, 2 velocity Verlet)",
                i_algo.eom, "ions_main_loop", module_name);
}

/// Evaluation steps 1 and 2: the ions folded into the cell and sorted into
/// the sub-boxes, and their neighbour lists rebuilt.
void fold_and_list(box_type& box) {
  box_ions_fill_sb(box);
  pbc_calc_nn_lists(box);
}

/// Evaluation step 4: the k-point phases of the current neighbour lists and
/// image translations.
void refresh_phases(box_type& box, elec_type& elec) {
  ions_type& ions = box.ions;
  kpt_reinit_phase(*elec.kpt, ions.total_n_ions, ions.ub_n_nn, box.ic_list.n);
  kpt_calc_phase_factors(*elec.kpt, ions.nn_list, ions.pdist.l_n, ions.pdist.l2g, box.ic_list);
}

/// Evaluation steps 1, 2 and 4.
void refresh_lists(box_type& box, elec_type& elec) {
  fold_and_list(box);
  refresh_phases(box, elec);
}

}  // namespace

void ions_main_loop(box_type& box, system_state_type& sys, ions_algo_type& i_algo, elec_type& elec,
                    elec_algo_type& elec_algo, ham_type& ham, status_output_type status_output) {
  TraceScope trace("ions_main_loop", module_name);

  if (i_algo.n_steps < 1) {
    ions_static(box, sys, i_algo, elec, elec_algo, ham, status_output);
    return;
  }

  sys.final_call = false;
  sys.first_status = true;

  check_ionic_algorithm(i_algo);
  switch (i_algo.algorithm) {
    case 0:
      if (i_algo.eom == 1) ions_md_loop_sverlet(box, sys, i_algo, elec, elec_algo, ham, status_output);
      if (i_algo.eom == 2) ions_md_loop_vverlet(box, sys, i_algo, elec, elec_algo, ham, status_output);
      break;
    case 1:
      ions_cg_loop(box, sys, i_algo, elec, elec_algo, ham, status_output);
      break;
    case 3:
      ions_fixvel(box, sys, i_algo, elec, elec_algo, ham, status_output);
      break;
    case 4:
      ions_test_forces(box, sys, i_algo, elec, elec_algo, ham, status_output);
      break;
    case 5:
      ions_test_stress(box, sys, i_algo, elec, elec_algo, ham, status_output);
      break;
    default:
      break;
  }

  // The closing status output; for the codes that run no step the only one:
  // it reports the configuration and energies as the state holds them.
  sys.final_call = true;
  status_output(box, box.ions, sys, i_algo, elec, elec_algo, *ham.model, out_unit);
}

void ions_static(box_type& box, system_state_type& sys, ions_algo_type& i_algo, elec_type& elec,
                 elec_algo_type& elec_algo, ham_type& ham, status_output_type status_output) {
  TraceScope trace("ions_static", module_name);
  ions_type& ions = box.ions;

  fold_and_list(box);
  if (debug > 1) pbc_print(box, out_unit);
  refresh_phases(box, elec);

  elec_algo.current = elec_algo.gs;
  gs_calc(box, sys, elec, elec_algo, ham, i_algo.calc_elocal);
  if (i_algo.calc_forces) forces_calc(ham, ions, box, i_algo, elec, elec_algo);

  ions_calc_energies(sys, i_algo);
  status_output(box, ions, sys, i_algo, elec, elec_algo, *ham.model, out_unit);
}

// ---------------------------------------------------------------------------
// Finite-difference tests of the forces and of the stress
// ---------------------------------------------------------------------------

namespace {

/// Thresholds of the tests, single-precision constants: chi-squared of a fit
/// (eV^2) and the bounds of the verdicts.
const double fit_chi_limit = static_cast<double>(1e-6f);
const double verdict_failed = static_cast<double>(1e-3f);
const double verdict_ok = static_cast<double>(1e-6f);

constexpr double one_third = 0.3333333333333333;
constexpr double one_sixth = 0.16666666666666666;

/// The verdict of a force or stress test on its overall deviation.
std::string_view fd_test_verdict(double overall) {
  if (overall > verdict_failed) return " Test FAILED ";
  if (overall > verdict_ok) return " Test OK, check Chi^2 for each atom ";
  return " Test PASSED ";
}

/// Opens the log of a test on the first free unit (input/output process
/// only; -1 elsewhere).
int open_test_log(std::string_view name, std::string_view procedure) {
  if (!is_root) return -1;
  const int unit = next_free_unit();
  if (unit < 0 || !open_unit(unit, name, OpenStatus::replace))
    fatal_error("could not open the log file " + std::string(name), unit, procedure, module_name);
  return unit;
}

/// The header of a test log: a title between rules of "=".
void write_test_header(int log, std::string_view title) {
  if (log < 0) return;
  write_fmt(log, "(60(\"=\"))");
  write_fmt(log, "(15(\"=\"),A,15(\"=\"))", title);
  write_fmt(log, "(60(\"=\"))");
}

/// The closing part of a test log: the overall value and the verdict.
void write_test_closing(int log, double overall) {
  if (log < 0) return;
  write_fmt(log, "(60(\"=\"))");
  write_fmt(log, "(A,E16.8)", " Overall CHI SQUARED = ", overall);
  write_fmt(log, "(A)", fd_test_verdict(overall));
  write_fmt(log, "(60(\"=\"))");
}

/// The fit of a path: a fit of chi-squared above the limit ends the run (the
/// reason also closes the log).
void check_fit(double chi, int log) {
  if (chi <= fit_chi_limit) return;
  constexpr std::string_view message = "fit too poor, reduce dt";
  if (log >= 0) write_fmt(log, "(A)", message);
  stop_program(message);
}

/// The table header of one path.
void write_table_header(int log, std::string_view last_title) {
  if (log < 0) return;
  write_fmt(log, "(4(A14,4X))", "X", "E", "dE/dX", last_title);
  write_fmt(log, "(76(\"-\"))");
}

/// The potential energy of the last ground state at the exact electron
/// count. With smearing the Fermi-level bisection stops once the count is met
/// within its tolerance (1e-8 electrons per spin), which leaves the energy off
/// by up to the Fermi level times that error, some 1e-7 eV that changes from
/// one geometry to the next. The forces and the stress are the derivatives
/// at the exact count, so the paths of the tests take the energy there, to
/// first order: E - e_bar (N - n_electrons) with e_bar = dE/dN at fixed
/// geometry = sum w d e / sum w d over the states (d = f (f - 1)).
double energy_at_electron_count(const system_state_type& sys, const elec_type& elec) {
  const eig_state_type* es = elec.eig_state;
  if (es == nullptr || es->kpt == nullptr || !(es->kpt->sigma > 0.0) || es->docc_sum == 0.0) return sys.e_pot;
  const kpt_type& kpt = *es->kpt;
  double n = 0.0;
  for (int k = 1; k <= kpt.n; ++k)
    for (int j = 1; j <= es->n_states; ++j) n += 2.0 * kpt.weight(k) * es->occ(j, k);
  const double e_bar = es->docc_e_sum * kpt.sigma / es->docc_sum;
  return sys.e_pot - e_bar * (n - es->n_electrons);
}

/// Evaluation steps 5 to 7 after refresh_lists: the ground state with the
/// forces (and the stress when asked for) and the ionic energies.
void evaluate_with_forces(box_type& box, system_state_type& sys, ions_algo_type& i_algo, elec_type& elec,
                          elec_algo_type& elec_algo, ham_type& ham) {
  gs_calc(box, sys, elec, elec_algo, ham, i_algo.calc_elocal);
  forces_calc(ham, box.ions, box, i_algo, elec, elec_algo);
  ions_calc_energies(sys, i_algo);
}

}  // namespace

void ions_test_forces(box_type& box, system_state_type& sys, ions_algo_type& i_algo, elec_type& elec,
                      elec_algo_type& elec_algo, ham_type& ham, status_output_type status_output) {
  constexpr std::string_view proc = "ions_test_forces";
  TraceScope trace(proc, module_name);
  ions_type& ions = box.ions;
  const int n = i_algo.n_steps;
  const int n_ions = ions.total_n_ions;
  constexpr int degree = 4;

  // Per point: distance of the ion from its start, energy and force
  // component; the fit and its derivative; the starting positions.
  RealArray1 x(n), e(n), f(n), a(degree + 1), da(degree + 1);
  RealArray2 r_start(3, n_ions);

  const int log = open_test_log("test_forces.log", proc);
  elec_algo.current = elec_algo.gs;
  for (int i = 1; i <= n_ions; ++i)
    for (int k = 1; k <= 3; ++k) r_start(k, i) = ions.r(k, i);
  write_test_header(log, "    TEST OF ATOMIC FORCES     ");

  double overall = 0.0;
  for (int i = 1; i <= n_ions; ++i) {
    const Vec3 start{r_start(1, i), r_start(2, i), r_start(3, i)};
    for (int k = 1; k <= 3; ++k) {
      for (int m = 1; m <= n_ions; ++m)
        for (int c = 1; c <= 3; ++c) ions.r(c, m) = r_start(c, m);
      if (log >= 0) write_fmt(log, "(A,I1,A,I4,A)", "--- Testing dE/dR_", k, " for atom ", i, "---");

      for (int j = 1; j <= n; ++j) {
        refresh_lists(box, elec);
        evaluate_with_forces(box, sys, i_algo, elec, elec_algo, ham);
        sys.step = j;
        status_output(box, ions, sys, i_algo, elec, elec_algo, *ham.model, out_unit);
        x(j) = pbc_min_dist(box, Vec3{ions.r(1, i), ions.r(2, i), ions.r(3, i)}, start);
        e(j) = energy_at_electron_count(sys, elec);
        f(j) = ions.f(k, i);
        ions.r(k, i) += i_algo.dt;
      }

      a.fill(0.0);
      da.fill(0.0);
      check_fit(fitpoly(n, x, e, degree, a, da), log);

      write_table_header(log, "error");
      double chi = 0.0;
      for (int j = 1; j <= n; ++j) {
        const double slope = evalpoly(da, x(j), degree);
        const double error = (slope + f(j)) * (slope + f(j));
        chi += error;
        if (log >= 0) write_fmt(log, "(4(E16.8,2X))", x(j), e(j), f(j), error);
      }
      chi /= n;
      if (log >= 0) {
        write_fmt(log, "(76(\"-\"))");
        write_fmt(log, "(A,I1,A,I3,A,E16.8)", "dE/dR_", k, " for atom ", i, " Chi^2 = ", chi);
      }
      overall += chi;
    }
  }
  overall /= 3.0 * n_ions;

  write_test_closing(log, overall);
  if (log >= 0) close_unit(log);
}

void ions_test_stress(box_type& box, system_state_type& sys, ions_algo_type& i_algo, elec_type& elec,
                      elec_algo_type& elec_algo, ham_type& ham, status_output_type status_output) {
  constexpr std::string_view proc = "ions_test_stress";
  TraceScope trace(proc, module_name);
  ions_type& ions = box.ions;
  cell_type& cell = box.cell;
  kpt_type& kpt = *elec.kpt;
  const int n = i_algo.n_steps;
  const int n_points = 2 * n + 1;
  constexpr int degree = 3;
  // The strained components (a, b) of strains 1 to 6; strain 0 is isotropic.
  constexpr std::array<std::array<int, 2>, 6> pairs{{{1, 1}, {2, 2}, {3, 3}, {1, 2}, {1, 3}, {2, 3}}};

  // Per point (s = -n .. n stored at 1 .. 2n + 1): strain, energy and
  // stress term; the fit of the current strain, its derivative and the
  // isotropic fit.
  RealArray1 xs(n_points), e(n_points), st(n_points), a(degree + 1), da(degree + 1), c_iso(degree + 1);

  const int log = open_test_log("test_stress.log", proc);
  elec_algo.current = elec_algo.gs;
  cell_type saved, work;
  cell_allocate(saved);
  cell_allocate(work);
  cell_init_cell(saved, cell);
  // Each strained cell keeps the k-points at the reduced coordinates they
  // have in the starting cell.
  RealArray2 k_reduced;
  kpt_get_reduced(kpt, saved.a, k_reduced);
  write_test_header(log, "    TEST OF STRESS CALCULATION     ");

  double total = 0.0;
  for (int m = 0; m <= 6; ++m) {
    const int ia = m == 0 ? 1 : pairs[static_cast<std::size_t>(m - 1)][0];
    const int ib = m == 0 ? 1 : pairs[static_cast<std::size_t>(m - 1)][1];
    if (log >= 0) write_fmt(log, "(A,I1,A,I1,A)", "--- Testing dE/de_", ia, ",", ib, "---");

    for (int s = -n; s <= n; ++s) {
      const int p = s + n + 1;
      const double x = s * i_algo.dt;
      double eps[3][3] = {};
      if (m == 0) {
        for (int c = 0; c < 3; ++c) eps[c][c] = x * one_third;
      } else if (ia == ib) {
        for (int c = 0; c < 3; ++c) eps[c][c] = -x * one_third;
        eps[ia - 1][ia - 1] = 2.0 * x * one_third;
      } else {
        eps[ia - 1][ib - 1] = x;
        eps[ib - 1][ia - 1] = x;
      }

      // The strained cell from the saved one: every lattice vector v becomes v + eps v.
      cell_roll(cell);
      std::array<Vec3, 3> lat{};
      for (int j = 1; j <= 3; ++j) {
        const Vec3 v = saved.a.column(j);
        for (int r = 0; r < 3; ++r)
          lat[static_cast<std::size_t>(j - 1)][static_cast<std::size_t>(r)] =
              v[static_cast<std::size_t>(r)] + eps[r][0] * v[0] + eps[r][1] * v[1] + eps[r][2] * v[2];
      }
      cell_init_a(work, lat[0], lat[1], lat[2]);
      cell_init_cell(cell, work);
      box_rescale_ions(box);
      kpt_set_reduced(kpt, cell.b, k_reduced);

      box_calc_ic_list(box);
      refresh_lists(box, elec);
      evaluate_with_forces(box, sys, i_algo, elec, elec_algo, ham);

      write_fmt(stdout_unit, "(3E18.8)", cell.sig(1, 1), cell.sig(2, 1), cell.sig(3, 1), cell.sig(1, 2),
                cell.sig(2, 2), cell.sig(3, 2), cell.sig(1, 3), cell.sig(2, 3), cell.sig(3, 3));
      sys.step = s;
      status_output(box, ions, sys, i_algo, elec, elec_algo, *ham.model, out_unit);

      const double vol = *cell.vol;
      const double e_pot = energy_at_electron_count(sys, elec);
      xs(p) = x;
      if (m == 0) {
        e(p) = e_pot;
        st(p) = (cell.sig(1, 1) + cell.sig(2, 2) + cell.sig(3, 3)) * vol * one_third;
      } else if (ia == ib) {
        // The isotropic part of the traceless strain's energy is taken out
        // with the isotropic fit, so that the slope is that of eps(a,a) alone.
        e(p) = e_pot + evalpoly(c_iso, x, degree + 1);
        st(p) = cell.sig(ia, ia) * vol;
      } else {
        e(p) = e_pot;
        st(p) = 2.0 * cell.sig(ia, ib) * vol;
      }
    }

    check_fit(fitpoly(n_points, xs, e, degree, a, da), log);
    write_table_header(log, "error wrt. fit");
    for (int p = 1; p <= n_points; ++p)
      if (log >= 0)
        write_fmt(log, "(4(E16.8,2X))", xs(p), e(p), st(p), std::abs(evalpoly(da, xs(p), degree) + st(p)));
    if (m == 0)
      for (int j = 1; j <= degree + 1; ++j) c_iso(j) = a(j);

    const double dev = std::abs(evalpoly(da, xs(n + 1), degree) + st(n + 1));
    if (log >= 0) {
      write_fmt(log, "(76(\"-\"))");
      write_fmt(log, "(A,E16.8)", "deviation at x=0 : ", dev);
    }
    total += dev;
  }
  total *= one_sixth;

  write_test_closing(log, total);
  if (log >= 0) close_unit(log);
  cell_deallocate(work);
  cell_deallocate(saved);
}

// ---------------------------------------------------------------------------
// Conjugate-gradient relaxation
// ---------------------------------------------------------------------------

namespace {

constexpr std::string_view cg_proc = "ions_cg_loop";

/// Largest step of one component, Angstrom (single-precision constant).
const double max_step = static_cast<double>(0.2f);
/// Energy rise over a line that is still accepted as rounding, eV.
const double de_rise_limit = static_cast<double>(1e-10f);
/// Largest difference of two evaluations of the same geometry, eV.
const double lambda_limit = static_cast<double>(1e-12f);
/// Trial points of one line.
constexpr int max_tries = 5;

/// dst := src, arrays of the same shape.
void copy_values(RealArray2& dst, const RealArray2& src) {
  std::copy(src.data(), src.data() + src.size(), dst.data());
}

double max_abs(const RealArray2& v) {
  double m = 0.0;
  for (std::int64_t i = 0; i < v.size(); ++i) m = std::max(m, std::abs(v.data()[i]));
  return m;
}

/// The ions at r0 + lambda h.
void move_along_line(ions_cg_type& cg, double lambda) {
  ions_type& ions = cg.box->ions;
  for (int i = 1; i <= ions.total_n_ions; ++i)
    for (int k = 1; k <= 3; ++k) ions.r(k, i) = cg.r0(k, i) + lambda * cg.h(k, i);
}

/// The force step at the current positions; the frozen components of the
/// ions' forces are cleared and the masked forces kept in g. Returns <g, g>.
double masked_forces(ions_cg_type& cg) {
  ions_type& ions = cg.box->ions;
  forces_calc(*cg.ham, ions, *cg.box, *cg.i_algo, *cg.elec, *cg.elec_algo);
  for (int i = 1; i <= ions.total_n_ions; ++i)
    for (int k = 1; k <= 3; ++k) {
      ions.f(k, i) *= cg.frz(k, i);
      cg.g(k, i) = ions.f(k, i);
    }
  return trace_ab_mat(cg.g, cg.g);
}

void debug_line(std::string_view text, double value) {
  if (debug > 1 && is_root) write_free(stdout_unit, text, value);
}
void debug_line(std::string_view text) {
  if (debug > 1 && is_root) write_free(stdout_unit, text);
}

/// Rule T: the lowest trial point of the line becomes the accepted one,
/// evaluated with eigenvectors; none at or below the start of the line is
/// fatal with `number`. With `recheck` its energy is evaluated once more by
/// the same solver path as the stored one, and a difference above 1e-12 eV is
/// fatal ("Lambda").
void take_lowest_trial(ions_cg_type& cg, int tries, int number, bool recheck, double& lambda_trial,
                       double& lambda_min, double& e_min_estim, double& e_pot_cur) {
  int imin = 1;
  for (int t = 2; t <= tries; ++t)
    if (cg.e_tried[static_cast<std::size_t>(t)] < cg.e_tried[static_cast<std::size_t>(imin)]) imin = t;
  e_min_estim = cg.e_tried[static_cast<std::size_t>(imin)];
  lambda_min = cg.lambda_tried[static_cast<std::size_t>(imin)];
  if (cg.e_tried[0] < e_min_estim) fatal_error("CG min for ions failed", number, cg_proc, module_name);
  lambda_trial = lambda_min;
  move_along_line(cg, lambda_trial);
  if (recheck) {
    double e_again = 0.0;
    calc_ene(cg, e_again, 'E');
    if (std::abs(e_min_estim - e_again) > lambda_limit) fatal_error("Lambda", -1, cg_proc, module_name);
  }
  calc_ene(cg, e_pot_cur, 'F');
  if (debug > 1 && is_root)
    write_free(stdout_unit,
               number == 3 ? "taknig the lowest energy e(l=" : "taking the lowest energy e(l=", lambda_trial,
               ")=", e_pot_cur);
}

void write_stop_messages(bool steps, bool energy, bool force) {
  if (!is_root) return;
  if (steps) write_free(stdout_unit, "Maximum # of steps reached");
  if (energy) write_free(stdout_unit, "Energy tolerance reached");
  if (force) write_free(stdout_unit, "Force tolerance reached");
}

}  // namespace

void ions_cg_allocate(ions_cg_type& cg, box_type& box, system_state_type& sys, ions_algo_type& i_algo,
                      elec_type& elec, elec_algo_type& elec_algo, ham_type& ham) {
  cg.box = &box;
  cg.sys = &sys;
  cg.i_algo = &i_algo;
  cg.elec = &elec;
  cg.elec_algo = &elec_algo;
  cg.ham = &ham;
  const ions_type& ions = box.ions;
  const int n = ions.total_n_ions;
  ca_real_2d(cg.h, 1, 3, 1, n, "h", cg_proc, module_name);
  ca_real_2d(cg.frz, 1, 3, 1, n, "frz", cg_proc, module_name);
  ca_real_2d(cg.r0, 1, 3, 1, n, "r0", cg_proc, module_name);
  ca_real_2d(cg.g_old, 1, 3, 1, n, "g_old", cg_proc, module_name);
  ca_real_2d(cg.g, 1, 3, 1, n, "g", cg_proc, module_name);
  for (int i = 1; i <= n; ++i)
    for (int k = 1; k <= 3; ++k) cg.frz(k, i) = ions.frozen(k, i) ? 0.0 : 1.0;
  cg.lambda_tried.fill(0.0);
  cg.e_tried.fill(0.0);
}

void ions_cg_deallocate(ions_cg_type& cg) {
  cd_real_2d(cg.g, "g", cg_proc, module_name);
  cd_real_2d(cg.g_old, "g_old", cg_proc, module_name);
  cd_real_2d(cg.r0, "r0", cg_proc, module_name);
  cd_real_2d(cg.frz, "frz", cg_proc, module_name);
  cd_real_2d(cg.h, "h", cg_proc, module_name);
}

void check_lambda(double& lambda, double& max_disp, const RealArray2& d) {
  max_disp = lambda * max_abs(d);
  if (max_disp > max_step) {
    debug_line("lambda_trial =", lambda);
    debug_line("Trial step too large ... rescaling");
    lambda = lambda * max_step / max_disp;
  }
}

double cg_search_direction(RealArray2& h, const RealArray2& g, const RealArray2& g_old, bool conjugate,
                           double& gamma) {
  const double gg = trace_ab_mat(g, g);
  gamma = 0.0;
  if (conjugate) {
    gamma = (gg - trace_ab_mat(g, g_old)) / trace_ab_mat(g_old, g_old);
    for (std::int64_t j = 0; j < h.size(); ++j) h.data()[j] = gamma * h.data()[j] + g.data()[j];
  } else {
    copy_values(h, g);
  }
  double de_dl = -trace_ab_mat(g, h);
  // A direction without descent (uphill or across the force) is replaced by
  // the forces themselves.
  if (!(de_dl < 0.0)) {
    copy_values(h, g);
    de_dl = -gg;
  }
  return de_dl;
}

void cg_fitted_step(double lambda_trial, double e0, double e_trial, double de_dl, const RealArray2& h,
                    double& lambda_min, double& e_min) {
  std::array<double, 3> coef{};
  if (min_quadratic_two_pts(0.0, lambda_trial, e0, e_trial, de_dl, lambda_min, e_min, coef)) return;
  // The energy is linear along the line (or the vertex is out of reach):
  // the step goes as far downhill as the cap allows.
  lambda_min = max_step / max_abs(h);
  e_min = e0 + de_dl * lambda_min;
}

void calc_ene(ions_cg_type& cg, double& e, std::optional<char> kind) {
  box_type& box = *cg.box;
  ions_type& ions = box.ions;
  elec_algo_type& elec_algo = *cg.elec_algo;
  fold_and_list(box);
  if (debug > 1) {
    double min_dist = 1.0e6;
    for (int i = 1; i <= ions.total_n_ions; ++i) {
      const nn_list_type& list = ions.nn_list(i);
      for (int j = 1; j <= list.n; ++j) min_dist = std::min(min_dist, list.dist(j));
    }
    write_free(stdout_unit, "MIN DIST=", min_dist);
  }
  refresh_phases(box, *cg.elec);

  const bool keep = elec_algo.eigen_vect;
  const bool charges = cg.elec->scc != nullptr && cg.elec->scc->on;
  elec_algo.eigen_vect = charges || (kind && (*kind == 'F' || *kind == 'f'));
  gs_calc(box, *cg.sys, *cg.elec, elec_algo, *cg.ham, cg.i_algo->calc_elocal);
  elec_algo.eigen_vect = keep;
  ions_calc_energies(*cg.sys, *cg.i_algo);
  e = cg.sys->e_pot;
}

double func(ions_cg_type& cg, double lambda) {
  move_along_line(cg, lambda);
  double e = 0.0;
  calc_ene(cg, e, 'E');
  if (debug > 1 && is_root) write_free(stdout_unit, "l=", lambda, " e=", e);
  return e;
}

void line_min(ions_cg_type& cg, double& lambda, double& e_min) {
  const LineFunction energy = [&cg](double l) { return func(cg, l); };
  double a = 0.0, b = lambda, c = 0.0, fa = 0.0, fb = 0.0, fc = 0.0;
  mnbrak(a, b, c, fa, fb, fc, energy);
  e_min = golden(a, b, c, energy, 1e-6, lambda);
}

void ions_cg_loop(box_type& box, system_state_type& sys, ions_algo_type& i_algo, elec_type& elec,
                  elec_algo_type& elec_algo, ham_type& ham, status_output_type status_output) {
  TraceScope trace(cg_proc, module_name);
  ions_type& ions = box.ions;

  // A. Set-up and the evaluation of the starting point.
  ions_cg_type cg;
  ions_cg_allocate(cg, box, sys, i_algo, elec, elec_algo, ham);
  const int first = sys.step;
  sys.first_step = sys.step;
  const int last = sys.step + i_algo.n_steps;
  elec_algo.current = elec_algo.gs;
  bool steepest = true;

  double e_pot_cur = 0.0;
  calc_ene(cg, e_pot_cur, 'F');
  double gg = masked_forces(cg);
  status_output(box, ions, sys, i_algo, elec, elec_algo, *ham.model, out_unit);
  sys.step += 1;
  double delta_e = max_abs(cg.g) * max_abs(cg.g);

  for (;;) {
    // A configuration without force is at a stationary point: there is no
    // direction to search along.
    const double f_max = max_abs(cg.g);
    if (!(f_max > 0.0)) {
      sys.max_force = 0.0;
      write_stop_messages(false, false, true);
      break;
    }

    // B. Search direction: Polak-Ribiere, or steepest descent at a restart.
    steepest = steepest || sys.step % i_algo.cg_restart_freq == 0;
    const bool conjugate = sys.step > first + 1 && !steepest;
    if (!conjugate) steepest = false;
    double gamma = 0.0;
    const double de_dl = cg_search_direction(cg.h, cg.g, cg.g_old, conjugate, gamma);
    debug_line("gamma=", gamma);
    debug_line("delta_e_pot =", delta_e);

    // C. Line search.
    double lambda_trial = -2.0 * f_max * f_max / de_dl;
    const double e0 = e_pot_cur;
    for (int i = 1; i <= ions.total_n_ions; ++i)
      for (int k = 1; k <= 3; ++k) cg.r0(k, i) = ions.r(k, i);
    copy_values(cg.g_old, cg.g);
    int tries = 0;
    cg.lambda_tried[0] = 0.0;
    cg.e_tried[0] = e0;
    double lambda_min = 0.0, e_min_estim = 0.0, max_disp = 0.0;

    for (;;) {
      ++tries;
      check_lambda(lambda_trial, max_disp, cg.h);
      debug_line("de_dl       =", de_dl);
      debug_line("lambda_trial =", lambda_trial);
      move_along_line(cg, lambda_trial);
      double e_trial = 0.0;
      calc_ene(cg, e_trial, 'E');
      cg.lambda_tried[static_cast<std::size_t>(tries)] = lambda_trial;
      cg.e_tried[static_cast<std::size_t>(tries)] = e_trial;

      cg_fitted_step(lambda_trial, e0, e_trial, de_dl, cg.h, lambda_min, e_min_estim);
      debug_line("lambda_min  =", lambda_min);
      debug_line("e(0)        =", e0);
      debug_line("e(trial)    =", e_trial);
      debug_line("e(min_estim)=", e_min_estim);

      if (!(lambda_min > 0.0)) {
        // Case A: the parabola has no minimum ahead.
        if (tries < max_tries) {
          lambda_trial *= 2.0;
          debug_line("increasing lambda, new trial");
          continue;
        }
        take_lowest_trial(cg, tries, 3, false, lambda_trial, lambda_min, e_min_estim, e_pot_cur);
        break;
      }

      // Case B: the fitted minimum ahead.
      check_lambda(lambda_min, max_disp, cg.h);
      move_along_line(cg, lambda_min);
      calc_ene(cg, e_pot_cur, 'F');
      debug_line("e(min_real) =", e_pot_cur);
      if (e_trial < e0) {
        if (debug > 1 && is_root) write_free(stdout_unit, "e_pot_0=", e0, " > e_pot_1=", e_trial);
        debug_line(lambda_trial < lambda_min ? "  extrapolation" : "  interpolation");
        if (e_trial <= e_pot_cur) {
          move_along_line(cg, lambda_trial);
          calc_ene(cg, e_pot_cur, 'F');
          debug_line("accept the trial step, e_pot=", e_pot_cur);
        } else {
          debug_line("e_pot_1 > e_pot=", e_pot_cur);
        }
        break;
      }
      debug_line("e_pot_0 < e_pot_1");
      if (debug > 1 && is_root) write_free(stdout_unit, e0, e_trial);
      if (lambda_trial < lambda_min) {
        debug_line("  extrapolation (shouldn't occur)");
        warning_error("Extrapolation with E(0) < E(trial lambda) !", cg_proc, module_name);
        if (e_pot_cur < e_trial) {
          if (debug > 1 && is_root)
            write_free(stdout_unit, "e_pot_1 > e_pot=", e_pot_cur, "(that's all we ask).");
          break;
        }
        lambda_trial *= 0.5;
        if (tries >= max_tries) {
          take_lowest_trial(cg, tries, 2, false, lambda_trial, lambda_min, e_min_estim, e_pot_cur);
          break;
        }
        debug_line("decreasing lambda, new trial");
        continue;
      }
      debug_line("  interpolation");
      if (e_pot_cur < e0) {
        debug_line("e_pot_0 > e_pot=", e_pot_cur);
        break;
      }
      lambda_trial = 0.5 * lambda_min;
      if (tries < max_tries) {
        debug_line("decreasing lambda, new trial");
        continue;
      }
      take_lowest_trial(cg, tries, 1, true, lambda_trial, lambda_min, e_min_estim, e_pot_cur);
      break;
    }

    // D. Forces at the accepted point, checks and stopping tests.
    gg = masked_forces(cg);
    const double q = gg > 0.0 ? trace_ab_mat(cg.h, cg.g) / std::sqrt(gg) : 0.0;
    debug_line("<h_old|g_new> = ", q);
    if (std::abs(q) > 0.1) {
      debug_line("Line min too poor, doing SD next step.");
      steepest = true;
    }
    delta_e = e0 - e_pot_cur;
    if (delta_e < 0.0 && std::abs(delta_e) > de_rise_limit)
      fatal_error("dE < 0.0 ! CG min for ions failed", -1, cg_proc, module_name);
    sys.max_force = max_abs(cg.g);

    const bool steps_done = sys.step == last;
    const bool force_done = sys.max_force < i_algo.ions_max_force;
    const bool energy_done = std::abs(delta_e) < i_algo.ions_delta_e;
    if (steps_done || force_done || energy_done) {
      write_stop_messages(steps_done, energy_done, force_done);
      break;
    }
    status_output(box, ions, sys, i_algo, elec, elec_algo, *ham.model, out_unit);
    sys.step += 1;
  }

  ions_cg_deallocate(cg);
}

// ===========================================================================
// Molecular dynamics and the fixed-velocity run
// ===========================================================================

namespace {

/// 1 / k_B, K/eV: the boost factor exp(dV / k_B T).
constexpr double inv_kb = 11604.5;

/// Evaluation steps 1 to 5 of a configuration: the ions folded into the cell,
/// the neighbour lists rebuilt, `hook` (the loop's debug output), the k-point
/// phases refreshed and the ground-state step with elec_algo.current.
template <class Hook>
void ground_state_of_configuration(box_type& box, system_state_type& sys, elec_type& elec,
                                   const elec_algo_type& elec_algo, ham_type& ham, bool calc_elocal,
                                   Hook&& hook) {
  fold_and_list(box);
  hook();
  refresh_phases(box, elec);
  gs_calc(box, sys, elec, elec_algo, ham, calc_elocal);
}

/// The force scale of the step: the boost of a hyper-dynamics run, else 1.
void set_force_scale(system_state_type& sys, const ions_type& ions, const ions_algo_type& i_algo) {
  if (!i_algo.hyper_md) {
    sys.force_scale = 1.0;
    return;
  }
  sys.e_boost_local = sum_local_energy(ions);
  sys.force_scale = calc_fboost_factor(sys, i_algo.e_boost, i_algo.a_boost, i_algo.temperature);
}

/// After a move: the next step, the simulated time advanced by dt, or by the
/// boost factor times dt in a hyper-dynamics run.
void advance_step(system_state_type& sys, const ions_algo_type& i_algo) {
  sys.step += 1;
  sys.time += i_algo.hyper_md ? sys.time_boost * i_algo.dt : i_algo.dt;
}

/// One component of ion i may move under a force.
bool free_component(const ions_type& ions, int k, int i) { return !ions.frozen(k, i); }

/// The steps of both molecular-dynamics loops: with `levels` time levels,
/// each step evaluates the configuration (`hook` the loop's debug output),
/// sets the boost, computes the forces, calls `after_forces`(first step),
/// the energies and the status output, and, until n_steps moves are made,
/// moves the ions with `move`(first step) and writes the step's timing line.
template <class Hook, class AfterForces, class Move>
void md_loop(std::string_view proc, int levels, box_type& box, system_state_type& sys, ions_algo_type& i_algo,
             elec_type& elec, elec_algo_type& elec_algo, ham_type& ham, status_output_type status_output,
             Hook&& hook, AfterForces&& after_forces, Move&& move) {
  const double loop_start = utime();
  ions_type& ions = box.ions;
  if (ions.nt != levels) ions_change_nt(ions, levels);
  const int first = sys.step;
  sys.first_step = sys.step;
  const int last = first + i_algo.n_steps;
  elec_algo.current = elec_algo.gs;

  while (true) {
    const double step_start = utime();
    ground_state_of_configuration(box, sys, elec, elec_algo, ham, i_algo.calc_elocal, hook);
    if (sys.step == first) elec_algo.current = elec_algo.md;
    set_force_scale(sys, ions, i_algo);
    forces_calc(ham, ions, box, i_algo, elec, elec_algo, sys.force_scale);
    after_forces(first);
    ions_calc_energies(sys, i_algo);
    status_output(box, ions, sys, i_algo, elec, elec_algo, *ham.model, out_unit);
    if (sys.step >= last) break;

    move(first);
    advance_step(sys, i_algo);
    write_timing(proc, utime() - step_start, "sec for MD step");
  }
  write_timing(proc, utime() - loop_start, "sec for MD loop");
}

}  // namespace

void ions_md_loop_sverlet(box_type& box, system_state_type& sys, ions_algo_type& i_algo, elec_type& elec,
                          elec_algo_type& elec_algo, ham_type& ham, status_output_type status_output) {
  constexpr std::string_view proc = "ions_md_loop_sverlet";
  TraceScope trace(proc, module_name);
  ions_type& ions = box.ions;
  sverlet_state_type state;
  state.work = RealArray2(3, ions.total_n_ions);
  // The configuration about to be evaluated, at a debug level above 1; the
  // status output itself follows the ground state, so that its records and
  // reference energies are those of the evaluated configuration.
  const auto debug_report = [&] {
    if (debug <= 1 || !is_root || !open_debug_unit(md_debug_unit, "md_status")) return;
    write_free(md_debug_unit, "step", sys.step);
    pbc_print(box, md_debug_unit);
    ions_print(box.cell, ions, md_debug_unit, false, true, false, false);
    flush_unit(md_debug_unit);
  };
  md_loop(
      proc, 3, box, sys, i_algo, elec, elec_algo, ham, status_output, debug_report, [](int) {},
      [&](int first) { move_eom_sv(first, ions, box, state, sys, i_algo); });
}

void move_eom_sv(int first, ions_type& ions, box_type& box, sverlet_state_type& state, system_state_type& sys,
                 ions_algo_type& i_algo) {
  TraceScope trace("move_eom_sv", module_name);
  const int n = ions.total_n_ions;
  const double dt = i_algo.dt;
  if (i_algo.thermostat == 1) ions_move_nose_eom(sys, i_algo);

  // The views stay on their levels; rolling moves the data under them.
  const Level3View<double> r_t = ions.level(ions.r_of_t, 1);
  const Level3View<double> r_tm1 = ions.level(ions.r_of_t, 2);
  const Level3View<double> r_tm2 = ions.level(ions.r_of_t, 3);
  const Level3View<double> v_t = ions.level(ions.v_of_t, 1);
  const Level3View<double> v_tm1 = ions.level(ions.v_of_t, 2);
  const Level3View<double> f_tm1 = ions.level(ions.f_of_t, 2);

  // A fresh start has no previous position: a Taylor step.
  if (sys.step == first && i_algo.start == 0) {
    ions_roll(ions);
    cell_roll(box.cell);
    for (int i = 1; i <= n; ++i) {
      const double inv_m = ions.inv_mass(ions.type(i));
      for (int k = 1; k <= 3; ++k) {
        if (free_component(ions, k, i)) {
          r_t(k, i) = r_tm1(k, i) + dt * v_tm1(k, i) + 0.5 * i_algo.dt2 * f_tm1(k, i) * inv_m;
          v_t(k, i) = v_tm1(k, i) + dt * f_tm1(k, i) * inv_m;
        } else {
          r_t(k, i) = r_tm1(k, i) + dt * v_tm1(k, i);
        }
      }
    }
    return;
  }

  // The previous position as the image nearest the current one, so that an
  // ion folded back into the cell keeps moving smoothly.
  RealArray2& work = state.work;
  for (int i = 1; i <= n; ++i) {
    Vec3 d{};
    pbc_min_vec(d, box, {r_t(1, i), r_t(2, i), r_t(3, i)}, {r_tm1(1, i), r_tm1(2, i), r_tm1(3, i)});
    for (int k = 1; k <= 3; ++k) work(k, i) = d[static_cast<std::size_t>(k - 1)];
  }
  ions_roll(ions);
  cell_roll(box.cell);
  for (int i = 1; i <= n; ++i)
    for (int k = 1; k <= 3; ++k) r_tm2(k, i) = r_tm1(k, i) + work(k, i);

  double c1 = 1.0;
  double c2 = 1.0;
  // The friction of the move: the thermostat's rate under Nose-Hoover, else the Langevin friction.
  const double friction = i_algo.thermostat == 1 ? i_algo.nose_friction : i_algo.friction;
  if (i_algo.thermostat == 1 || i_algo.thermostat == 2 || friction != 0.0) {
    // Langevin: a random force on every free component, ion by ion, x to z.
    if (i_algo.thermostat == 2)
      for (int i = 1; i <= n; ++i)
        for (int k = 1; k <= 3; ++k)
          if (free_component(ions, k, i)) f_tm1(k, i) += random_norm() * i_algo.sigma_1(ions.type(i));
    c1 = 1.0 - friction * 0.5 * dt;
    c2 = 1.0 / (1.0 + friction * 0.5 * dt);
  }
  state.c1 = c1;
  state.c2 = c2;
  // dt^2 c2 / m changes with the friction of Nose-Hoover only.
  if (i_algo.thermostat == 1 || state.build_ddt2m) {
    if (state.build_ddt2m) {
      state.ddt2m = RealArray1(n);
      state.build_ddt2m = false;
    }
    for (int j = 1; j <= n; ++j) state.ddt2m(j) = i_algo.dt2 * c2 * ions.inv_mass(ions.type(j));
  }

  for (int i = 1; i <= n; ++i)
    for (int k = 1; k <= 3; ++k) {
      const double inertial = c2 * (2.0 * r_tm1(k, i) - c1 * r_tm2(k, i));
      r_t(k, i) = free_component(ions, k, i) ? inertial + state.ddt2m(i) * f_tm1(k, i) : inertial;
    }
  for (int i = 1; i <= n; ++i)
    for (int k = 1; k <= 3; ++k)
      v_t(k, i) = (3.0 * r_t(k, i) - 4.0 * r_tm1(k, i) + r_tm2(k, i)) * i_algo.half_inv_dt;
}

void ions_move_nose_eom(system_state_type& sys, ions_algo_type& i_algo) {
  TraceScope trace("ions_move_nose_eom", module_name);
  std::array<double, 3>& eta = i_algo.eta;
  const double dk = sys.e_kin - i_algo.K0;
  if (debug > 1 && is_root && open_debug_unit(nose_debug_unit, "nose_hoover")) {
    const double e_nose =
        0.5 * i_algo.q_nose_ions * i_algo.eta_dot * i_algo.eta_dot + 2.0 * i_algo.K0 * eta[0];
    write_fmt(nose_debug_unit, "(E13.6,4E18.10)", sys.time, eta[0], i_algo.eta_dot, dk, e_nose);
    flush_unit(nose_debug_unit);
  }
  // The friction of this move is the thermostat's rate at the current time.
  i_algo.nose_friction = i_algo.eta_dot;
  const double eta_t = eta[0];
  const double eta_tm1 = eta[1];
  eta[2] = eta_tm1;
  eta[1] = eta_t;
  eta[0] = 2.0 * eta_t - eta_tm1 + 2.0 * dk * i_algo.dt2 / i_algo.q_nose_ions;
  i_algo.eta_dot = (3.0 * eta[0] - 4.0 * eta[1] + eta[2]) * 0.5 * i_algo.inv_dt;
}

void ions_md_loop_vverlet(box_type& box, system_state_type& sys, ions_algo_type& i_algo, elec_type& elec,
                          elec_algo_type& elec_algo, ham_type& ham, status_output_type status_output) {
  constexpr std::string_view proc = "ions_md_loop_vverlet";
  TraceScope trace(proc, module_name);
  ions_type& ions = box.ions;
  vverlet_state_type state;
  const auto debug_report = [&] {
    if (debug > 1) pbc_print(box, out_unit);
  };
  // The velocities of the first step are those of the start; later ones
  // are completed with the forces of the step.
  const auto velocities = [&](int first) {
    if (sys.step != first) calc_velocities_vv(ions, i_algo, state);
  };
  md_loop(proc, 2, box, sys, i_algo, elec, elec_algo, ham, status_output, debug_report, velocities,
          [&](int) { move_eom_vv(ions, box, i_algo, state); });
}

void move_eom_vv(ions_type& ions, box_type& box, ions_algo_type& i_algo, vverlet_state_type& state) {
  constexpr std::string_view proc = "move_eom_vv";
  TraceScope trace(proc, module_name);
  const int n = ions.total_n_ions;
  const double dt = i_algo.dt;
  const Level3View<double> r_t = ions.level(ions.r_of_t, 1);
  const Level3View<double> r_tm1 = ions.level(ions.r_of_t, 2);
  const Level3View<double> v_tm1 = ions.level(ions.v_of_t, 2);
  const Level3View<double> f_tm1 = ions.level(ions.f_of_t, 2);

  ions_roll(ions);
  cell_roll(box.cell);
  if (i_algo.thermostat == 1) fatal_error("No Nose with velocity verlet !", -1, proc, module_name);

  if (i_algo.thermostat == 2) {
    i_algo.noise_r.fill(0.0);
    i_algo.noise_v.fill(0.0);
    if (!state.ddt2m.allocated()) {
      state.ddt2m = RealArray1(n);
      for (int j = 1; j <= n; ++j) state.ddt2m(j) = i_algo.dt2 * i_algo.c2 * ions.inv_mass(ions.type(j));
      state.dt_c1 = dt * i_algo.c1;
    }
    // Correlated increments of position and velocity: three deviates for the
    // position, three more for the velocity, for every local ion.
    for (int il = 1; il <= ions.pdist.l_n; ++il) {
      const int i = ions.pdist.l2g(il);
      const int s = ions.type(i);
      std::array<double, 3> g{};
      for (int k = 1; k <= 3; ++k) {
        g[static_cast<std::size_t>(k - 1)] = random_norm();
        i_algo.noise_r(k, i) = i_algo.sigma_1(s) * g[static_cast<std::size_t>(k - 1)];
      }
      for (int k = 1; k <= 3; ++k)
        i_algo.noise_v(k, i) = i_algo.sigma_v(s) * (i_algo.rho_rv(s) * g[static_cast<std::size_t>(k - 1)] +
                                                    i_algo.rho_rv_c(s) * random_norm());
    }
    for (int i = 1; i <= n; ++i)
      for (int k = 1; k <= 3; ++k) {
        const double drift = r_tm1(k, i) + state.dt_c1 * v_tm1(k, i);
        r_t(k, i) =
            free_component(ions, k, i) ? drift + state.ddt2m(i) * f_tm1(k, i) + i_algo.noise_r(k, i) : drift;
      }
    return;
  }

  if (!state.ddt2m.allocated()) {
    state.ddt2m = RealArray1(n);
    for (int j = 1; j <= n; ++j) state.ddt2m(j) = 0.5 * i_algo.dt2 * ions.inv_mass(ions.type(j));
  }
  for (int i = 1; i <= n; ++i)
    for (int k = 1; k <= 3; ++k) {
      const double drift = r_tm1(k, i) + dt * v_tm1(k, i);
      r_t(k, i) = free_component(ions, k, i) ? drift + state.ddt2m(i) * f_tm1(k, i) : drift;
    }
}

void calc_velocities_vv(ions_type& ions, const ions_algo_type& i_algo, vverlet_state_type& state) {
  TraceScope trace("calc_velocities_vv", module_name);
  const int n = ions.total_n_ions;
  const Level3View<double> v_t = ions.level(ions.v_of_t, 1);
  const Level3View<const double> v_tm1 = ions.level(std::as_const(ions.v_of_t), 2);
  const Level3View<const double> f_t = ions.level(std::as_const(ions.f_of_t), 1);
  const Level3View<const double> f_tm1 = ions.level(std::as_const(ions.f_of_t), 2);
  const bool langevin = i_algo.thermostat == 2;
  if (!state.dtm.allocated()) {
    state.dtm = RealArray1(n);
    const double w = langevin ? i_algo.dt : 0.5 * i_algo.dt;
    for (int j = 1; j <= n; ++j) state.dtm(j) = w * ions.inv_mass(ions.type(j));
  }
  for (int i = 1; i <= n; ++i)
    for (int k = 1; k <= 3; ++k) {
      if (!free_component(ions, k, i)) continue;
      if (langevin)
        v_t(k, i) = i_algo.c0 * v_tm1(k, i) +
                    state.dtm(i) * (i_algo.c2 * f_t(k, i) + (i_algo.c1 - i_algo.c2) * f_tm1(k, i)) +
                    i_algo.noise_v(k, i);
      else
        v_t(k, i) = v_tm1(k, i) + state.dtm(i) * (f_tm1(k, i) + f_t(k, i));
    }
}

double sum_local_energy(const ions_type& ions) {
  double e = 0.0;
  for (int i = 1; i <= ions.total_n_ions; ++i)
    if (ions.boost(i)) e += ions.e_local(i);
  return e;
}

double calc_fboost_factor(system_state_type& sys, double e_boost, double a_boost, double temperature) {
  constexpr std::string_view proc = "calc_fboost_factor";
  const double x = sys.e_boost_local - e_boost;
  const double y = a_boost * x;
  const double s = 1.0 / (std::exp(-y) + 1.0);
  const double bump = std::exp(-y * y * 0.1111111111111111);
  const double dv = (s - 1.0) * x + bump / a_boost;
  sys.e_boost_pot = dv;
  // The simulated time grows by exp(dV / k_B T) per step; past the largest
  // double the time of the run is lost.
  const double exponent = dv * inv_kb / temperature;
  if (!(exponent < std::log(std::numeric_limits<double>::max())))
    fatal_error("the boost factor exp(dV 11604.5 / temperature) overflows at step " + fmt_int(sys.step, 0) +
                    ": boost energy dV =" + fmt_exp(dv, 16, 8) +
                    " eV (boosted energy E =" + fmt_exp(sys.e_boost_local, 16, 8) +
                    " eV), temperature =" + fmt_fixed(temperature, 10, 2) + " K",
                sys.step, proc, module_name);
  sys.time_boost = std::exp(exponent);
  return s + y * s * (1.0 - s) - 2.0 * 0.1111111111111111 * y * bump;
}

void ions_fixvel(box_type& box, system_state_type& sys, ions_algo_type& i_algo, elec_type& elec,
                 elec_algo_type& elec_algo, ham_type& ham, status_output_type status_output) {
  constexpr std::string_view proc = "ions_fixvel";
  TraceScope trace(proc, module_name);
  const double loop_start = utime();
  ions_type& ions = box.ions;
  const int first = sys.step;
  sys.first_step = sys.step;
  const int last = first + i_algo.n_steps;
  elec_algo.current = elec_algo.gs;

  while (true) {
    const double step_start = utime();
    ground_state_of_configuration(box, sys, elec, elec_algo, ham, i_algo.calc_elocal, [] {});
    if (sys.step == first) elec_algo.current = elec_algo.md;
    forces_calc(ham, ions, box, i_algo, elec, elec_algo);
    ions_calc_energies(sys, i_algo);
    // The last configuration is reported by the closing status output.
    if (sys.step > last) break;
    status_output(box, ions, sys, i_algo, elec, elec_algo, *ham.model, out_unit);

    for (int i = 1; i <= ions.total_n_ions; ++i)
      for (int k = 1; k <= 3; ++k) ions.r(k, i) += i_algo.dt * ions.v(k, i);
    sys.step += 1;
    sys.time += i_algo.dt;
    write_timing(proc, utime() - step_start, "sec for MD step");
  }
  write_timing(proc, utime() - loop_start, "sec for MD loop");
}

}  // namespace korv
