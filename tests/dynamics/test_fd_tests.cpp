// The force and stress tests run end to end on silicon clusters and cells: the layout of their logs,
// their verdicts on correct forces and stresses, on deliberately wrong ones, and the stops of a poor
// fit.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "core/io_module.hpp"
#include "dynamics/ions_dyn_module.hpp"
#include "korv_run_util.hpp"
#include "run/output_module.hpp"
#include "run/system_def_module.hpp"
#include "run_files.hpp"
#include "run_setup.hpp"
#include "scratch_dir.hpp"
#include "structure/ions_module.hpp"
#include "text_patterns.hpp"

namespace korv {
namespace {

using test::count_containing;
using test::KorvRun;
using test::Lines;
using test::read_lines;
using test::run_korv_here;
using test::ScratchDir;
using test::SiInputs;
using test::write_inputs;

// A distorted Si3 cluster in a box of 14 Angstrom: no periodic image within
// the cut-off (6.6 Angstrom), every force component non-zero.
const std::string cluster_poskorv =
    "number_of_ions = 3\n"
    "a_1 = 14.0 0.0 0.0\na_2 = 0.0 14.0 0.0\na_3 = 0.0 0.0 14.0\n"
    "positions = cartesian\n"
    " 5.0 7.0 7.0\n 7.3 7.1 6.9\n 6.2 9.0 7.2\n";

// A two-atom cell close to the primitive cell of diamond silicon, stretched to
// a0 = 5.72 Angstrom so that no distance of the lattice comes within 0.25
// Angstrom of the cut-off along the strain paths (the model's cut-off function
// is not zero there); its own images lie inside the cut-off. Slightly sheared
// and with the second ion off its site, so that every stress component and
// every force is non-zero.
const std::string cell_poskorv =
    "number_of_ions = 2\n"
    "a0 = 5.72\n"
    "a_1 = 0.000 0.505 0.497\na_2 = 0.503 0.000 0.500\na_3 = 0.496 0.502 0.006\n"
    "positions = unit\n"
    " 0.000 0.000 0.000\n 0.254 0.247 0.252\n";

const std::string gamma_kpts = "1\n0.0 0.0 0.0 1.0\n";
const std::string two_kpts = "2\n0.1 0.2 0.3 1.0\n0.25 -0.1 0.4 1.0\n";

/// The keyword file of a test run: algorithm, points, step, smearing and states.
std::string test_keywords(int algorithm, int n_steps, double dt, double sigma, int n_states) {
  char buf[400];
  std::snprintf(buf, sizeof buf,
                "number_of_ionic_steps = %d\nionic_algo = %d\ndt = %.6g\nelec_gs_algo = 2\n"
                "calc_stress = %s\nsigma = %.6g\nnumber_of_states = %d\n",
                n_steps, algorithm, dt, algorithm == 5 ? "T" : "F", sigma, n_states);
  return buf;
}

/// The rows "(4(E16.8,2X))" of a test log, trailing blanks allowed.
const test::Pattern table_row(R"(^( {1,2}-?0\.\d{8}E[-+]\d\d {2}){3} {1,2}-?0\.\d{8}E[-+]\d\d( {2})?$)");

// ---------------------------------------------------------------------------
// Force test
// ---------------------------------------------------------------------------

struct ForceCase {
  const char* name;
  std::string poskorv, kpts;
  int n_ions;
  double sigma;
  int n_states;
};

void PrintTo(const ForceCase& c, std::ostream* os) { *os << c.name; }

class ForceTestRun : public ::testing::TestWithParam<ForceCase> {};

TEST_P(ForceTestRun, PassesWithOneTablePerIonAndAxis) {
  const ForceCase& c = GetParam();
  ScratchDir dir;
  constexpr int n_steps = 6;
  constexpr double dt = 0.01;
  write_inputs({c.poskorv, c.kpts, test_keywords(4, n_steps, dt, c.sigma, c.n_states)});
  const KorvRun run = run_korv_here();
  ASSERT_EQ(run.status, 0) << test::read_file("ERRKORV");

  const Lines log = read_lines("test_forces.log");
  ASSERT_GE(log.size(), 7u);
  EXPECT_EQ(log[0], std::string(60, '='));
  EXPECT_EQ(log[1], std::string(15, '=') + "    TEST OF ATOMIC FORCES     " + std::string(15, '='));
  EXPECT_EQ(log[2], std::string(60, '='));

  // For each ion and axis in order: block header, titles, rule, one row per
  // point, rule and the result line.
  std::size_t at = 3;
  for (int i = 1; i <= c.n_ions; ++i)
    for (int k = 1; k <= 3; ++k) {
      ASSERT_LT(at + n_steps + 4, log.size());
      char head[64], result[64];
      std::snprintf(head, sizeof head, "--- Testing dE/dR_%d for atom %4d---", k, i);
      std::snprintf(result, sizeof result, "dE/dR_%d for atom %3d Chi^2 = ", k, i);
      EXPECT_EQ(log[at], head);
      EXPECT_TRUE(test::matches(log[at + 1], R"(^ {13}X {17}E {13}dE/dX {13}error( {4})?$)")) << log[at + 1];
      EXPECT_EQ(log[at + 2], std::string(76, '-'));
      for (int j = 1; j <= n_steps; ++j) {
        const std::string& row = log[at + 2 + static_cast<std::size_t>(j)];
        EXPECT_TRUE(test::matches(row, table_row)) << row;
        // The ion stands (j - 1) dt from its start.
        EXPECT_NEAR(std::stod(row.substr(0, 16)), (j - 1) * dt, 1e-12) << row;
      }
      EXPECT_EQ(log[at + 3 + n_steps], std::string(76, '-'));
      EXPECT_EQ(log[at + 4 + n_steps].rfind(result, 0), 0u) << log[at + 4 + n_steps];
      at += 5 + n_steps;
    }
  ASSERT_EQ(at + 4, log.size());
  EXPECT_EQ(log[at], std::string(60, '='));
  EXPECT_EQ(log[at + 1].rfind(" Overall CHI SQUARED = ", 0), 0u);
  EXPECT_EQ(log[at + 2], " Test PASSED ");
  EXPECT_EQ(log[at + 3], std::string(60, '='));

  // One status output per point, and the closing one.
  EXPECT_EQ(static_cast<int>(test::energy_lines(run.stdout_lines).size()), 2 * 3 * c.n_ions * n_steps);
}

INSTANTIATE_TEST_SUITE_P(
    Silicon, ForceTestRun,
    ::testing::Values(ForceCase{"DistortedClusterSmeared", cluster_poskorv, gamma_kpts, 3, 0.1, 10},
                      ForceCase{"PeriodicCellTwoKpoints", cell_poskorv, two_kpts, 2, 0.0, 4}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ForceTestStops, HugeStepGivesFitTooPoor) {
  ScratchDir dir;
  // Steps of 0.1 Angstrom: the first ion moves half an Angstrom towards the
  // second, far beyond the reach of a quartic.
  write_inputs({cluster_poskorv, gamma_kpts, test_keywords(4, 6, 0.1, 0.1, 10)});
  const KorvRun run = run_korv_here();
  EXPECT_NE(run.status, 0);
  EXPECT_EQ(count_containing(run.stdout_lines, "fit too poor, reduce dt"), 1) << run.stdout_text;
  // A stop, not a fatal error: no report; the log is closed with the reason.
  EXPECT_EQ(count_containing(read_lines("ERRKORV"), "FATAL ERROR"), 0);
  const Lines log = read_lines("test_forces.log");
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back(), "fit too poor, reduce dt");
  EXPECT_EQ(count_containing(log, "Test PASSED"), 0);
}

// Too few points for the fit of a test (a quartic along each axis, a cubic
// along each strain path) are refused when the keyword file is read, before
// any configuration is evaluated.
TEST(ForceTestStops, TooFewPointsForTheFitAreRefusedBeforeAnyEvaluation) {
  struct Case {
    int algorithm;
    int n_steps;
    double dt;
    const char* message;
  };
  for (const Case& c :
       {Case{4, 4, 0.01, "n_steps) = 4 in file RADUZI gives too few points for the force test"},
        Case{5, 1, 0.001, "n_steps) = 1 in file RADUZI gives too few strains for the stress test"}}) {
    SCOPED_TRACE(c.message);
    ScratchDir dir;
    write_inputs({cluster_poskorv, gamma_kpts, test_keywords(c.algorithm, c.n_steps, c.dt, 0.1, 10)});
    const KorvRun run = run_korv_here();
    EXPECT_NE(run.status, 0);
    const std::string err = test::read_file("ERRKORV");
    EXPECT_NE(err.find("FATAL ERROR"), std::string::npos) << err;
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
    EXPECT_TRUE(test::energy_lines(run.stdout_lines).empty()) << run.stdout_text;
    EXPECT_FALSE(std::filesystem::exists(c.algorithm == 4 ? "test_forces.log" : "test_stress.log"));
  }
}

// ---------------------------------------------------------------------------
// Stress test
// ---------------------------------------------------------------------------

struct StressCase {
  const char* name;
  std::string kpts;
  double sigma;
  int n_states;
};

void PrintTo(const StressCase& c, std::ostream* os) { *os << c.name; }

class StressTestRun : public ::testing::TestWithParam<StressCase> {};

TEST_P(StressTestRun, PassesOnEveryStrainPath) {
  const StressCase& c = GetParam();
  ScratchDir dir;
  constexpr int n = 2;
  constexpr double dt = 0.001;
  write_inputs({cell_poskorv, c.kpts, test_keywords(5, n, dt, c.sigma, c.n_states)});
  const KorvRun run = run_korv_here();
  ASSERT_EQ(run.status, 0) << test::read_file("ERRKORV");

  const Lines log = read_lines("test_stress.log");
  ASSERT_GE(log.size(), 3u);
  EXPECT_EQ(log[1], std::string(15, '=') + "    TEST OF STRESS CALCULATION     " + std::string(15, '='));
  const char* labels[7] = {"1,1", "1,1", "2,2", "3,3", "1,2", "1,3", "2,3"};
  std::size_t at = 3;
  for (const char* label : labels) {
    ASSERT_LT(at + 2 * n + 6, log.size());
    EXPECT_EQ(log[at], std::string("--- Testing dE/de_") + label + "---");
    EXPECT_EQ(log[at + 2], std::string(76, '-'));
    for (int s = -n; s <= n; ++s) {
      const std::string& row = log[at + 3 + static_cast<std::size_t>(s + n)];
      EXPECT_TRUE(test::matches(row, table_row)) << row;
      EXPECT_NEAR(std::stod(row.substr(0, 16)), s * dt, 1e-15) << row;
    }
    EXPECT_EQ(log[at + 4 + 2 * n], std::string(76, '-'));
    EXPECT_EQ(log[at + 5 + 2 * n].rfind("deviation at x=0 : ", 0), 0u) << log[at + 5 + 2 * n];
    at += 6 + 2 * n;
  }
  ASSERT_EQ(at + 4, log.size());
  EXPECT_EQ(log[at + 2], " Test PASSED ") << log[at + 1];

  // Three lines of stress per evaluation on standard output.
  int stress_lines = 0;
  for (const std::string& l : run.stdout_lines)
    if (test::matches(l, R"(^( {3,4}-?0\.\d{8}E[-+]\d\d){3}$)")) ++stress_lines;
  EXPECT_EQ(stress_lines, 3 * 7 * (2 * n + 1));
}

INSTANTIATE_TEST_SUITE_P(TwoAtomCell, StressTestRun,
                         ::testing::Values(StressCase{"Gamma", gamma_kpts, 0.0, 4},
                                           StressCase{"GammaSmeared", gamma_kpts, 0.1, 8},
                                           StressCase{"TwoKpoints", two_kpts, 0.0, 4},
                                           StressCase{"TwoKpointsSmeared", two_kpts, 0.1, 8}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Wrong forces and stresses are caught
// ---------------------------------------------------------------------------

/// Factor applied by the status output below to what the test reads after
/// it: the forces of every ion, or the stress of the cell.
double force_scale = 1.0;
double stress_scale = 1.0;

/// The run's status output after the forces and the stress have been scaled.
void scaling_status_output(box_type& box, ions_type& ions, system_state_type& sys,
                           const ions_algo_type& i_algo, elec_type& elec, const elec_algo_type& elec_algo,
                           const tb_model_type& model, int unit) {
  for (int i = 1; i <= ions.total_n_ions; ++i)
    for (int k = 1; k <= 3; ++k) ions.f(k, i) *= force_scale;
  for (int a = 1; a <= 3; ++a)
    for (int b = 1; b <= 3; ++b) box.cell.sig(a, b) *= stress_scale;
  print_system_status(box, ions, sys, i_algo, elec, elec_algo, model, unit);
}

struct WrongCase {
  const char* name;
  std::string poskorv, kpts, keywords;
  double force_scale, stress_scale;
  const char* log;
  const char* verdict;
};

void PrintTo(const WrongCase& c, std::ostream* os) { *os << c.name; }

class WrongDerivative : public test::RunFilesTest, public ::testing::WithParamInterface<WrongCase> {};

TEST_P(WrongDerivative, Verdict) {
  const WrongCase& c = GetParam();
  write_inputs({c.poskorv, c.kpts, c.keywords});
  auto run = test::new_run();
  init_system(*run);
  force_scale = c.force_scale;
  stress_scale = c.stress_scale;
  ions_main_loop(run->box, run->sys, run->i_algo, *run->elec, run->elec_algo, run->ham,
                 scaling_status_output);
  force_scale = stress_scale = 1.0;
  const Lines log = read_lines(c.log);
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[log.size() - 2], c.verdict) << log[log.size() - 3];
}

INSTANTIATE_TEST_SUITE_P(
    Silicon, WrongDerivative,
    ::testing::Values(WrongCase{"Forces", cluster_poskorv, gamma_kpts, test_keywords(4, 5, 0.01, 0.1, 10),
                                1.0, 1.0, "test_forces.log", " Test PASSED "},
                      WrongCase{"ForcesTooLarge", cluster_poskorv, gamma_kpts,
                                test_keywords(4, 5, 0.01, 0.1, 10), 1.05, 1.0, "test_forces.log",
                                " Test FAILED "},
                      WrongCase{"Stress", cell_poskorv, two_kpts, test_keywords(5, 2, 0.001, 0.0, 4), 1.0,
                                1.0, "test_stress.log", " Test PASSED "},
                      WrongCase{"StressTooLarge", cell_poskorv, two_kpts, test_keywords(5, 2, 0.001, 0.0, 4),
                                1.0, 1.01, "test_stress.log", " Test FAILED "}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace korv
