// The conjugate-gradient relaxation: a silicon dimer relaxed to the bond length of a scan of static
// energies (and its line minimisation to the same length), frozen components, the energy record, an
// 8-atom cell relaxed to zero forces and restarted from its configuration file, a smeared 8-atom
// cell relaxed to a tight force tolerance, the step cap, the search direction and the fitted step.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "core/error_module.hpp"
#include "core/io_module.hpp"
#include "dynamics/ions_dyn_module.hpp"
#include "groundstate/gs_module.hpp"
#include "korv_run_util.hpp"
#include "neighbours/box_module.hpp"
#include "neighbours/pbc_module.hpp"
#include "run/system_def_module.hpp"
#include "run_setup.hpp"
#include "scratch_dir.hpp"
#include "structure/kpt_module.hpp"

namespace korv {
namespace {

using test::count_containing;
using test::ene_records;
using test::KorvRun;
using test::poscont_positions;
using test::run_korv_here;
using test::ScratchDir;
using test::write_inputs;

/// Energy rise over one line that the relaxation takes for rounding, eV.
constexpr double rounding_rise = 1e-10;

/// Side of the cubic box of the clusters, Angstrom.
constexpr double box_side = 14.0;

std::string cluster_poskorv(const std::vector<std::array<double, 3>>& pos, const std::string& freeze = "") {
  std::string s = "number_of_ions = " + std::to_string(pos.size()) +
                  "\na_1 = 14.0 0.0 0.0\na_2 = 0.0 14.0 0.0\na_3 = 0.0 0.0 14.0\npositions = cartesian\n";
  char buf[96];
  for (const auto& r : pos) {
    std::snprintf(buf, sizeof buf, " %.10f %.10f %.10f\n", r[0], r[1], r[2]);
    s += buf;
  }
  if (!freeze.empty()) s += "freeze\n" + freeze;
  return s;
}

/// Smeared occupations: the pi levels of the dimer are degenerate.
const std::string cluster_electrons = "elec_gs_algo = 2\nsigma = 0.1\n";

std::string relaxation_keywords(int n_steps, double max_force, const std::string& electrons) {
  char buf[160];
  std::snprintf(buf, sizeof buf, "number_of_ionic_steps = %d\nionic_algo = 1\nions_max_force = %g\n", n_steps,
                max_force);
  return buf + electrons;
}

double distance(const std::array<double, 3>& a, const std::array<double, 3>& b) {
  double s = 0.0;
  for (int k = 0; k < 3; ++k) s += (a[k] - b[k]) * (a[k] - b[k]);
  return std::sqrt(s);
}

/// Every record of the energy file lowers the energy, up to rounding.
void expect_energies_never_rise() {
  const std::vector<test::EnergyLine> ene = ene_records();
  ASSERT_GE(ene.size(), 2u);
  for (std::size_t i = 1; i < ene.size(); ++i) EXPECT_LE(ene[i].de, rounding_rise) << "record " << i;
}

// ---------------------------------------------------------------------------
// The dimer
// ---------------------------------------------------------------------------

/// The bond length of the dimer at the local minimum of its static energy
/// near 2.2 Angstrom, by a golden-section search on ground-state energies of
/// the dimer along the bond direction u from ion 1 at r1; `line_min_length`
/// receives the bond length that the relaxation's own line minimisation
/// finds along the bond from 2.25 Angstrom.
double scanned_bond_length(const std::array<double, 3>& r1, const std::array<double, 3>& u,
                           double& line_min_length) {
  trace_reset();
  debug = 0;
  open_units();
  write_inputs({cluster_poskorv({r1, {r1[0] + 2.3 * u[0], r1[1] + 2.3 * u[1], r1[2] + 2.3 * u[2]}}),
                "1\n0.0 0.0 0.0 1.0\n", "number_of_ionic_steps = 0\n" + cluster_electrons});
  auto run = test::new_run();
  init_system(*run);
  run->elec_algo.current = run->elec_algo.gs;
  auto energy = [&](double d) {
    ions_type& ions = run->box.ions;
    for (int k = 1; k <= 3; ++k) {
      ions.r(k, 1) = r1[k - 1];
      ions.r(k, 2) = r1[k - 1] + d * u[k - 1];
    }
    box_ions_fill_sb(run->box);
    pbc_calc_nn_lists(run->box);
    kpt_reinit_phase(run->kpt, ions.total_n_ions, ions.ub_n_nn, run->box.ic_list.n);
    test::refresh_phases(*run);
    gs_calc(run->box, run->sys, *run->elec, run->elec_algo, run->ham, false);
    // The energy the relaxation follows: at the exact electron count.
    return test::energy_at_exact_count(run->sys.e_pot, run->eig_state);
  };
  // The minimum lies between the barrier near 2.08 and the rise beyond 2.3.
  const double g = 0.5 * (std::sqrt(5.0) - 1.0);
  double a = 2.12, b = 2.32;
  double x1 = b - g * (b - a), x2 = a + g * (b - a), f1 = energy(x1), f2 = energy(x2);
  while (b - a > 1e-7) {
    if (f1 < f2) {
      b = x2;
      x2 = x1;
      f2 = f1;
      x1 = b - g * (b - a);
      f1 = energy(x1);
    } else {
      a = x1;
      x1 = x2;
      f1 = f2;
      x2 = a + g * (b - a);
      f2 = energy(x2);
    }
  }

  // The line minimisation of the relaxation: ion 2 moves along u from 2.25
  // Angstrom, so the step length is the change of the bond length.
  ions_cg_type cg;
  ions_cg_allocate(cg, run->box, run->sys, run->i_algo, *run->elec, run->elec_algo, run->ham);
  energy(2.25);
  for (int k = 1; k <= 3; ++k) {
    cg.r0(k, 1) = run->box.ions.r(k, 1);
    cg.r0(k, 2) = run->box.ions.r(k, 2);
    cg.h(k, 2) = u[k - 1];
  }
  double lambda = -0.02, e_min = 0.0;
  line_min(cg, lambda, e_min);
  line_min_length = 2.25 + lambda;
  EXPECT_NEAR(e_min, energy(line_min_length), 1e-12);
  ions_cg_deallocate(cg);

  close_all_units();
  return 0.5 * (a + b);
}

TEST(Relaxation, StretchedDimerReachesTheScannedBondLength) {
  ScratchDir dir;
  // Ion 1 is frozen; ion 2 starts 2.40 Angstrom away, off the axes.
  const std::array<double, 3> r1{5.0, 7.0, 7.0};
  const std::array<double, 3> r2{7.39, 7.18, 6.85};
  const double d0 = distance(r1, r2);
  const std::array<double, 3> u{(r2[0] - r1[0]) / d0, (r2[1] - r1[1]) / d0, (r2[2] - r1[2]) / d0};
  double d_line = 0.0;
  const double d_scan = scanned_bond_length(r1, u, d_line);
  ASSERT_LT(d_scan, d0 - 0.1);
  EXPECT_NEAR(d_line, d_scan, 1e-4);

  write_inputs({cluster_poskorv({r1, r2}, "T T T\nF F F\n"), "1\n0.0 0.0 0.0 1.0\n",
                relaxation_keywords(50, 1e-4, cluster_electrons)});
  const KorvRun run = run_korv_here();
  ASSERT_EQ(run.status, 0) << test::read_file("ERRKORV");
  EXPECT_EQ(count_containing(run.stdout_lines, "Force tolerance reached"), 1) << run.stdout_text;
  EXPECT_EQ(count_containing(run.stdout_lines, "Maximum # of steps reached"), 0);

  const auto pos = poscont_positions();
  ASSERT_EQ(pos.size(), 2u);
  std::array<double, 3> p1{}, p2{};
  for (int k = 0; k < 3; ++k) {
    p1[k] = box_side * pos[0][k];
    p2[k] = box_side * pos[1][k];
    // The frozen ion stays where it was.
    EXPECT_NEAR(p1[k], r1[k], 1e-13);
  }
  EXPECT_NEAR(distance(p1, p2), d_scan, 1e-3);
  expect_energies_never_rise();
}

// ---------------------------------------------------------------------------
// Frozen components
// ---------------------------------------------------------------------------

TEST(Relaxation, FrozenComponentsStayInPlace) {
  ScratchDir dir;
  const std::vector<std::array<double, 3>> start{{5.0, 7.0, 7.0}, {7.3, 7.05, 6.95}, {6.2, 9.0, 7.1}};
  // Ion 1 frozen, the z of ion 2 and the y of ion 3; all of them feel a force.
  const bool frozen[3][3] = {{true, true, true}, {false, false, true}, {false, true, false}};
  write_inputs({cluster_poskorv(start, "T T T\nF F T\nF T F\n"), "1\n0.0 0.0 0.0 1.0\n",
                relaxation_keywords(100, 1e-3, cluster_electrons)});
  const KorvRun run = run_korv_here();
  ASSERT_EQ(run.status, 0) << test::read_file("ERRKORV");
  EXPECT_EQ(count_containing(run.stdout_lines, "Force tolerance reached"), 1) << run.stdout_text;

  const auto pos = poscont_positions();
  ASSERT_EQ(pos.size(), 3u);
  int moved = 0;
  for (int i = 0; i < 3; ++i)
    for (int k = 0; k < 3; ++k) {
      const double r = box_side * pos[static_cast<std::size_t>(i)][static_cast<std::size_t>(k)];
      if (frozen[i][k])
        EXPECT_NEAR(r, start[static_cast<std::size_t>(i)][static_cast<std::size_t>(k)], 1e-13)
            << "ion " << i + 1 << " axis " << k + 1;
      else if (std::abs(r - start[static_cast<std::size_t>(i)][static_cast<std::size_t>(k)]) > 0.01)
        ++moved;
    }
  EXPECT_GE(moved, 2);
  // The free components are relaxed; the frozen ones report no force.
  EXPECT_LT(test::final_max_force(3), 1e-3);
  expect_energies_never_rise();
}

TEST(Relaxation, WithoutForceStopsBeforeTheLineSearch) {
  ScratchDir dir;
  const std::vector<std::array<double, 3>> start{{5.0, 7.0, 7.0}, {7.3, 7.05, 6.95}};
  write_inputs({cluster_poskorv(start, "T T T\nT T T\n"), "1\n0.0 0.0 0.0 1.0\n",
                relaxation_keywords(10, 1e-3, cluster_electrons)});
  const KorvRun run = run_korv_here();
  ASSERT_EQ(run.status, 0) << test::read_file("ERRKORV");
  EXPECT_EQ(count_containing(run.stdout_lines, "Force tolerance reached"), 1) << run.stdout_text;
  EXPECT_EQ(count_containing(run.stdout_lines, "NaN"), 0) << run.stdout_text;
  // The status output of the start and the closing one, nothing in between.
  EXPECT_EQ(ene_records().size(), 1u);
  const auto pos = poscont_positions();
  ASSERT_EQ(pos.size(), 2u);
  for (int i = 0; i < 2; ++i)
    for (int k = 0; k < 3; ++k)
      EXPECT_NEAR(box_side * pos[static_cast<std::size_t>(i)][static_cast<std::size_t>(k)],
                  start[static_cast<std::size_t>(i)][static_cast<std::size_t>(k)], 1e-13);
}

// ---------------------------------------------------------------------------
// The 8-atom cell
// ---------------------------------------------------------------------------

TEST(Relaxation, DisplacedCellRelaxesAndStaysThereOnRestart) {
  ScratchDir dir;
  // The relaxation example: diamond silicon at a0 = 5.25 Angstrom, where no
  // shell of neighbours lies within 0.15 Angstrom of the cut-off, with every
  // ion displaced; ions_max_force = 1e-4.
  const std::filesystem::path example = std::filesystem::path(KORV_SOURCE_DIR) / "examples/si8_relax";
  for (const auto& e : std::filesystem::directory_iterator(example))
    std::filesystem::copy_file(e.path(), e.path().filename());
  constexpr double max_force = 1e-4;
  const KorvRun first = run_korv_here();
  ASSERT_EQ(first.status, 0) << test::read_file("ERRKORV");
  EXPECT_EQ(count_containing(first.stdout_lines, "Force tolerance reached"), 1) << first.stdout_text;
  EXPECT_LT(test::final_max_force(8), max_force);
  expect_energies_never_rise();
  EXPECT_GT(ene_records().size(), 3u);

  // The relaxed configuration, started again from "POSCONT".
  const auto relaxed = poscont_positions();
  ASSERT_EQ(relaxed.size(), 8u);
  std::filesystem::copy_file("POSCONT", "POSKORV", std::filesystem::copy_options::overwrite_existing);
  const KorvRun again = run_korv_here();
  ASSERT_EQ(again.status, 0) << test::read_file("ERRKORV");
  EXPECT_EQ(count_containing(again.stdout_lines, "Force tolerance reached"), 1) << again.stdout_text;
  EXPECT_LT(test::final_max_force(8), max_force);
  // One line search, whose step is the force over the curvature.
  EXPECT_EQ(ene_records().size(), 1u);
  const auto pos = poscont_positions();
  ASSERT_EQ(pos.size(), 8u);
  for (std::size_t i = 0; i < 8; ++i)
    for (std::size_t k = 0; k < 3; ++k) EXPECT_NEAR(5.25 * pos[i][k], 5.25 * relaxed[i][k], 2e-5);
}

// A smeared cell: the si8 example (published sp set, 2 x 2 x 2 k-points,
// sigma = 0.1 eV) with every ion displaced by up to 0.05 Angstrom. Near the
// minimum a line lowers the energy by 1e-9 eV and less, below the error that
// the Fermi-level search leaves in the energy at each geometry; the line
// searches compare the energies at the exact electron count, and so the
// relaxation reaches a force tolerance of 1e-5 eV/Angstrom. With
// self-consistent charges the energies are those of the charge loop, which
// ends at a relative change of elec_energy_tol: 1e-12 of the 58 eV keeps
// them well below the 1e-9 eV of the last lines (the default of 1e-6 does not).
class SmearedRelaxation : public ::testing::TestWithParam<const char*> {};

TEST_P(SmearedRelaxation, CellReachesATightForceTolerance) {
  ScratchDir dir;
  constexpr double max_force = 1e-5;
  write_inputs(
      {"number_of_ions = 8\na0 = 5.431\na_1 = 1.0 0.0 0.0\na_2 = 0.0 1.0 0.0\na_3 = 0.0 0.0 1.0\n"
       "positions = unit\n"
       " -0.006608 0.006279 0.004767\n -0.004426 0.499918 0.499087\n"
       " 0.502740 0.005218 0.492660\n 0.491476 0.506068 -0.001215\n"
       " 0.254740 0.241002 0.249013\n 0.254004 0.745098 0.758047\n"
       " 0.757255 0.241517 0.741424\n 0.750748 0.757936 0.247853\n",
       "A  automatic grid\n2 2 2\n",
       relaxation_keywords(100, max_force,
                           std::string("elec_gs_algo = 2\nsigma = 0.1\nnumber_of_states = 24\nscc_used = ") +
                               GetParam() + "\nelec_energy_tol = 1e-12\n")});
  if (std::string(GetParam()) == "T") {
    // A Hubbard U of 0.6 Rydberg (fourth number of the electron line): the
    // charges of the displaced ions then move the energy.
    std::string par = test::read_file("TBPARAM");
    const std::string line = " 2.0  2.0  0.0 ";
    const std::size_t at = par.find(line);
    ASSERT_NE(at, std::string::npos);
    par.replace(at, line.size(), " 2.0  2.0  0.0  0.6 ");
    test::write_file("TBPARAM", par);
  }
  const KorvRun run = run_korv_here();
  ASSERT_EQ(run.status, 0) << test::read_file("ERRKORV");
  EXPECT_EQ(count_containing(run.stdout_lines, "Force tolerance reached"), 1) << run.stdout_text;
  EXPECT_LT(test::final_max_force(8), max_force);
  expect_energies_never_rise();
}

INSTANTIATE_TEST_SUITE_P(Charges, SmearedRelaxation, ::testing::Values("F", "T"),
                         [](const auto& info) { return std::string(info.param) == "T" ? "SelfConsistent" : "Fixed"; });

// ---------------------------------------------------------------------------
// Step cap
// ---------------------------------------------------------------------------

TEST(CheckLambda, CapsTheLargestComponentAtTwoTenths) {
  const double cap = static_cast<double>(0.2f);
  RealArray2 d(3, 2);
  d(1, 1) = 0.5;
  d(3, 2) = -2.0;
  struct Case {
    double lambda, expected_lambda, expected_disp;
  };
  // A step of exactly 0.2 Angstrom (in double precision) lies below the
  // single-precision cap and stays as it is.
  for (const Case& c : {Case{0.05, 0.05, 0.1}, Case{1.0, cap / 2.0, 2.0}, Case{0.1, 0.1, 0.2}}) {
    double lambda = c.lambda, max_disp = -1.0;
    check_lambda(lambda, max_disp, d);
    EXPECT_DOUBLE_EQ(max_disp, c.expected_disp) << c.lambda;
    EXPECT_DOUBLE_EQ(lambda, c.expected_lambda) << c.lambda;
  }
}

// ---------------------------------------------------------------------------
// Search direction and fitted step
// ---------------------------------------------------------------------------

RealArray2 vectors(const std::vector<double>& v) {
  RealArray2 a(3, static_cast<int>(v.size() / 3));
  for (std::size_t j = 0; j < v.size(); ++j) a.data()[j] = v[j];
  return a;
}

double dot(const RealArray2& a, const RealArray2& b) {
  double s = 0.0;
  for (std::int64_t j = 0; j < a.size(); ++j) s += a.data()[j] * b.data()[j];
  return s;
}

TEST(SearchDirection, PolakRibiereUpdate) {
  const RealArray2 g = vectors({1.0, -2.0, 0.5, 0.0, 1.0, 3.0});
  const RealArray2 g_old = vectors({2.0, -1.0, 0.0, 1.0, 0.0, 2.0});
  RealArray2 h = vectors({2.5, -0.5, 0.0, 1.0, 1.0, 1.5});
  // gamma = (<g,g> - <g,g_old>) / <g_old,g_old> = (15.25 - 10) / 10
  double gamma = 0.0;
  const double de_dl = cg_search_direction(h, g, g_old, true, gamma);
  EXPECT_DOUBLE_EQ(gamma, 0.525);
  const RealArray2 expected = vectors({2.3125, -2.2625, 0.5, 0.525, 1.525, 3.7875});
  for (std::int64_t j = 0; j < h.size(); ++j) EXPECT_DOUBLE_EQ(h.data()[j], expected.data()[j]) << j;
  EXPECT_DOUBLE_EQ(de_dl, -dot(g, expected));
}

TEST(SearchDirection, SteepestDescentAndDirectionsWithoutDescent) {
  const RealArray2 g = vectors({1.0, 0.0, 0.0, 0.0, -1.0, 0.0});
  struct Case {
    const char* name;
    std::vector<double> h;  ///< the previous direction
    bool conjugate;
  };
  // With <g, g_old> = 0 and <g_old, g_old> = 1, gamma = <g, g> = 2: the old
  // direction -g / 2 makes the update cancel g (no slope along it), -2 g
  // makes it point uphill; both give way to g.
  const RealArray2 g_old = vectors({0.0, 0.0, 1.0, 0.0, 0.0, 0.0});
  for (const Case& c : {Case{"steepest", {5.0, 5.0, 5.0, 5.0, 5.0, 5.0}, false},
                        Case{"across", {-0.5, 0.0, 0.0, 0.0, 0.5, 0.0}, true},
                        Case{"uphill", {-2.0, 0.0, 0.0, 0.0, 2.0, 0.0}, true}}) {
    RealArray2 h = vectors(c.h);
    double gamma = -1.0;
    const double de_dl = cg_search_direction(h, g, g_old, c.conjugate, gamma);
    EXPECT_EQ(gamma, c.conjugate ? 2.0 : 0.0) << c.name;
    for (std::int64_t j = 0; j < h.size(); ++j) EXPECT_EQ(h.data()[j], g.data()[j]) << c.name << " " << j;
    EXPECT_EQ(de_dl, -2.0) << c.name;
  }
}

TEST(FittedStep, ParabolaVertexOrTheCappedStep) {
  const RealArray2 h = vectors({0.5, -4.0, 1.0});
  double lambda_min = 0.0, e_min = 0.0;
  // E(l) = 1 - 2 l + 5 l^2: vertex at 0.2, E = 0.8.
  cg_fitted_step(0.5, 1.0, 1.0 - 1.0 + 1.25, -2.0, h, lambda_min, e_min);
  EXPECT_NEAR(lambda_min, 0.2, 1e-15);
  EXPECT_NEAR(e_min, 0.8, 1e-15);
  // E(l) = 1 - 2 l exactly: no vertex; the capped step, 0.2 Angstrom on the
  // component -4 of h, with its linear energy.
  cg_fitted_step(0.5, 1.0, 0.0, -2.0, h, lambda_min, e_min);
  const double cap = static_cast<double>(0.2f);
  EXPECT_DOUBLE_EQ(lambda_min, cap / 4.0);
  EXPECT_DOUBLE_EQ(e_min, 1.0 - 2.0 * cap / 4.0);
  EXPECT_TRUE(std::isfinite(lambda_min));
}

}  // namespace
}  // namespace korv
