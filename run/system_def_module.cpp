// The run-wide records, the set-up of the ions and of the electrons, and the sizes of the
// electronic problem.
#include "run/system_def_module.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "core/constants_module.hpp"
#include "core/error_module.hpp"
#include "core/format_module.hpp"
#include "core/io_module.hpp"
#include "core/mpi_module.hpp"
#include "core/pdist_module.hpp"
#include "core/random_module.hpp"
#include "groundstate/eig_state_module.hpp"
#include "groundstate/electrons_module.hpp"
#include "hamiltonian/hamiltonian_module.hpp"
#include "model/scc_model_module.hpp"
#include "model/tb_model_module.hpp"
#include "neighbours/box_module.hpp"
#include "neighbours/pbc_module.hpp"
#include "run/input_module.hpp"
#include "solvers/cg_state_module.hpp"
#include "solvers/elec_state_module.hpp"
#include "solvers/kpm_module.hpp"
#include "structure/ao_module.hpp"
#include "structure/ions_module.hpp"
#include "structure/kpt_module.hpp"

namespace korv {

run_type::run_type() {
  ions = &box.ions;
  sys.ions = &box.ions;
  sys.box = &box;
  sys.cell = &box.cell;
}

run_type::~run_type() = default;

namespace {

constexpr std::string_view module_name = "system_def_module";
constexpr std::string_view proc_name = "init_elec_dim";

bool is_diagonalisation(int algorithm) { return algorithm == 2 || algorithm == 3; }
bool is_orbital_minimisation(int algorithm) { return algorithm == 0 || algorithm == 1; }

/// Refuses a number that is no electronic algorithm. The diagonalisation
/// (2, 3), orbital-minimisation (0, 1) and kernel-polynomial (4) solvers all
/// have their records; only the first two have a ground-state step.
void check_elec_algorithm(std::string_view keyword, int algorithm) {
  if (is_diagonalisation(algorithm) || is_orbital_minimisation(algorithm) || algorithm == 4) return;
  const std::string what = std::string(keyword) + " = " + fmt_int(algorithm, 0);
  fatal_error(
      "electronic algorithm " + what + " is not an electronic algorithm; use 2 or 3 (diagonalisation)",
      algorithm, "init_system_elec", module_name);
}

/// Charges, local energies, self-consistent charges and the saved wave
/// functions are all made from the eigenvectors; without them they would be
/// built from stale or missing vectors.
void check_needs_eigenvectors(const elec_algo_type& elec_algo, const ions_algo_type& i_algo) {
  if (elec_algo.eigen_vect) return;
  auto refuse = [](std::string_view setting) {
    fatal_error(std::string(setting) +
                    " needs the eigenvectors, which eigen_vect = F switches off; set eigen_vect = T",
                -1, "init_system_elec", module_name);
  };
  if (i_algo.calc_elocal) refuse("calc_elocal = T (local energies and charges)");
  if (elec_algo.scc_used) refuse("scc_used = T (self-consistent charges)");
  if (elec_algo.save_wfs > 0) refuse("save_wfs > 0 (the wave-function file)");
}

[[noreturn]] void too_few_states() {
  fatal_error("number of states given is too small to accomodate the number of electrons.", -1, proc_name,
              module_name);
}

}  // namespace

void init_elec_dim(const ions_type& ions, const kpt_type& kpt, const tb_model_type& model, int& n_dim,
                   int& n_states, double& n_electrons) {
  TraceScope trace(proc_name, module_name);
  const int n_ions = ions.total_n_ions;

  // Basis size: the orbital count of a species is that of the first orbital
  // set of its same-species parameter record, which is record s of the model.
  n_dim = 0;
  for (int i = 1; i <= n_ions; ++i) n_dim += ao_get_no_type(model.param(ions.type(i)).ao_i);
  if (n_states > n_dim) n_states = n_dim;

  // Electrons of the neutral system.
  double n0 = 0.0;
  for (int s = 1; s <= ions.n_species; ++s) {
    const RealArray1& es = ions.species(s).elec_struct;
    n0 += ions.n_ions(s) * (es(1) + es(2) + es(3));
  }

  const bool smearing = kpt.sigma != 0.0;
  const bool electrons_given = n_electrons >= 0.0;
  // Each orbital holds two electrons; a count beyond that cannot be filled
  // (and is refused before it is converted to an integer).
  if (electrons_given && !(n_electrons <= 2.0 * n_dim))
    fatal_error("number of states given is too small to accomodate the number of electrons. "
                "number_of_electrons (n_electrons) = " +
                    fmt("(a)", n_electrons) +
                    fmt("(a,i0,a,i0,a)", " of the keyword file is out of range: the basis of ", n_dim,
                        " orbitals holds at most ", 2 * static_cast<long long>(n_dim), " electrons"),
                -1, proc_name, module_name);
  if (!electrons_given) n_electrons = n0;

  // Integer part of the electron count, the states it fills without smearing
  // and the suggested count with smearing.
  const long long ne = static_cast<long long>(std::trunc(n_electrons));
  const long long half = ne / 2;
  const long long t = static_cast<long long>(std::trunc(static_cast<double>(0.6f) * n_electrons));
  const long long suggested = std::max(t, std::max(3LL, static_cast<long long>(n_ions / 2)) + (ne + 1) / 2);

  long long states = n_states;
  if (!smearing) {
    if (ne % 2 != 0)
      fatal_error("uneven number of electrons without electronic smearing.", -1, proc_name, module_name);
    if (states < 0)
      states = half;
    else if (states < half)
      too_few_states();
  } else if (electrons_given) {
    if (states < 0) {
      states = suggested;
    } else {
      if (states < half) too_few_states();
      if (states < suggested) warning_error("number of states might be too small", proc_name, module_name);
    }
  } else {
    if (states < 0)
      states = suggested;
    else if (states < half)
      too_few_states();
  }

  // The basis holds at most n_dim states; when that cannot hold the electrons
  // the count is refused as a given one would be.
  if (states > n_dim) states = n_dim;
  if (states < half) too_few_states();
  n_states = static_cast<int>(states);

  if (n0 > n_electrons)
    write_free(out_unit, "system has net positive charge of +", n0 - n_electrons);
  else if (n0 < n_electrons)
    write_free(out_unit, "system has net negative charge of -", n_electrons - n0);
}

void init_system_ions(run_type& run) {
  TraceScope trace("init_system_ions", module_name);
  box_type& box = run.box;
  system_state_type& sys = run.sys;
  const tb_model_type& model = run.model;

  run.ions = &box.ions;
  sys.ions = &box.ions;
  sys.box = &box;
  sys.cell = &box.cell;
  ions_type* ions = run.ions;

  // One random sequence for the run, seeded from the clock; a random start of
  // the velocities re-seeds it from the keyword seeds.
  init_random();
  constants_init();

  box_init(box, model.r_cut_max, run.elec_algo.lo_rad);
  box_calc_ic_list(box);
  box_init_sb_list(box);
  box_ions_fill_sb(box);

  pdist_init(ions->pdist, ions->total_n_ions, ion_block, n_proc, my_proc, "bl");
  ions_init(sys, run.i_algo);

  // Lists with room for twice the longest one found, so that they need not
  // grow in later steps.
  pbc_calc_max_nn(box);
  write_free(stdout_unit, "After pbc_calc_max_nn, max_n_nn=", ions->max_n_nn);
  pbc_calc_nn_lists(box, std::min(2 * ions->max_n_nn, ions->total_n_ions), true);
}

void init_system_elec(run_type& run) {
  constexpr std::string_view proc = "init_system_elec";
  TraceScope trace(proc, module_name);
  ions_type* ions = run.ions;
  const tb_model_type& model = run.model;
  const elec_algo_type& elec_algo = run.elec_algo;
  int& n_h_dup = run.n_h_dup;
  kpt_type& kpt = run.kpt;

  if (n_h_dup < 1) n_h_dup = 1;
  if (n_proc % n_h_dup != 0)
    fatal_error("n_h_dup should be a divider of the # of processors", -1, proc, module_name);

  const int n_ions = ions->total_n_ions;
  pdist_init(run.row_pdist, n_ions, ion_block, n_h_dup, my_proc, "bl");
  // A set whose every k-point lies at the zone centre is solved real throughout.
  hamiltonian_init(run.ham, *ions, model, run.row_pdist, true, !kpt_all_gamma(kpt));
  kpt_init_phase(kpt, n_ions, ions->ub_n_nn, run.box.ic_list.n);

  if (model.classical_only) {
    run.elec = nullptr;
    return;
  }

  check_elec_algorithm("elec_gs_algo", elec_algo.gs);
  check_elec_algorithm("elec_md_algo", elec_algo.md);
  check_needs_eigenvectors(elec_algo, run.i_algo);

  elec_type* elec = run.elec = &run.elec_record;
  // The counts of the keywords, completed and checked for this system.
  run.n_states = run.n_states_given;
  run.n_electrons = run.n_electrons_given;
  init_elec_dim(*ions, kpt, model, run.n_dim, run.n_states, run.n_electrons);
  elec_state_init(*elec, run.n_dim, run.n_states, run.n_electrons, kpt);
  pdist_init(run.state_pdist, run.n_states, 1, n_proc, my_proc, "bc");

  // Solver records: those that gs or md select; the other references stay
  // cleared.
  elec->eig_state = nullptr;
  elec->cg_state = nullptr;
  elec->kpm_state = nullptr;
  if (is_diagonalisation(elec_algo.gs) || is_diagonalisation(elec_algo.md)) {
    eig_state_allocate(run.eig_state, elec->n_dim, elec->n_states, elec->n_electrons, n_ions, model.no_max,
                       model.non_orthogonal, elec_algo.eigen_vect ? 'V' : 'N', *elec->kpt);
    elec->eig_state = &run.eig_state;
  }
  if (is_orbital_minimisation(elec_algo.gs) || is_orbital_minimisation(elec_algo.md)) {
    // The file is read by the solver of gs; a minimisation state that it does
    // not fill starts from random coefficients.
    const int start = elec_algo.elec_start == 1 && elec_algo.gs > 1 ? 0 : elec_algo.elec_start;
    cg_state_allocate(run.cg_state, *ions, run.ham, run.state_pdist, elec->n_dim, elec->n_states,
                      elec_algo.ns_extra, elec_algo.nh, elec_algo.lo_rad, start);
    elec->cg_state = &run.cg_state;
  }
  if (elec_algo.gs == 4 || elec_algo.md == 4) {
    kpm_state_alloc(run.kpm_state, elec_algo.n_moments);
    kpm_state_init(run.kpm_state, run.ham, elec_algo.kernel, *elec, elec->n_electrons, elec_algo.no_ex,
                   elec_algo.kpm_block_size, elec_algo.kpm_emin, elec_algo.kpm_emax);
    elec->kpm_state = &run.kpm_state;
  }

  scc_model_init(*ions, run.sys, elec_algo.gs, elec_algo.scc_used, kpt.sigma, run.scc);
  elec->scc = &run.scc;

  if (elec_algo.elec_start == 1) {
    // The orbital-minimisation solvers start from the stored coefficients and
    // the diagonalisation state takes the stored states; the kernel-polynomial
    // solver has no wave functions.
    if (is_root && !is_orbital_minimisation(elec_algo.gs) && !is_diagonalisation(elec_algo.gs))
      warning_error("Reading wave-function only make sense when elec_algo%gs/md <= 1", proc, module_name);
    if (is_root) write_fmt_partial(out_unit, "(a)", "reading wave-functions from WFS...");
    // The current algorithm is not set before the first ground-state step, so
    // the file is read by the solver that step will use: that of gs.
    elec_algo_type start_algo = elec_algo;
    start_algo.current = elec_algo.gs;
    elec_load_state(*elec, start_algo, wfs_unit, "WFS");
    if (is_root) write_fmt(out_unit, "(a)", "done!");
  }
}

void init_system(run_type& run) {
  ions_read_in(run.box.cell, run.box.ions, "POSKORV");
  tb_model_read_param(run.box.ions.species, run.model, "TBPARAM");
  read_input("RADUZI", run.elec_algo, run.i_algo, run.model, run.kpt, run.system_name, run.n_electrons_given,
             run.n_states_given, run.n_h_dup, debug, status_file_names);
  init_system_ions(run);
  kpt_read_and_allocate(run.kpt, run.box.cell.b, "KPTS", kpts_unit);
  barrier();
  init_system_elec(run);
}

}  // namespace korv
