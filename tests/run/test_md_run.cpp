// Molecular dynamics run end to end in scratch directories: the status files and reports of a run,
// a run continued from its configuration file against the same run made in one go, and runs whose
// numbers leave the ordinary range.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "scratch_dir.hpp"
#include "text_patterns.hpp"

namespace korv {
namespace {

namespace fs = std::filesystem;
using test::copy_example;
using test::count_matching;
using test::prepend_keywords;
using test::read_file;
using test::read_lines;
using test::run_command;
using test::ScratchDir;

using Lines = std::vector<std::string>;

Lines split(const std::string& text) {
  Lines out;
  std::istringstream in(text);
  std::string l;
  while (std::getline(in, l)) out.push_back(l);
  return out;
}

/// Runs the program in `dir`; returns its exit status and standard output.
int run_in(const fs::path& dir, std::string& out) {
  const fs::path back = fs::current_path();
  fs::current_path(dir);
  const int status = run_command(KORV_EXE, out);
  fs::current_path(back);
  return status;
}

/// Keywords of a molecular-dynamics run of the cluster example with seeded
/// start velocities and every status file.
std::string md_keywords(int n_steps, int eom, const std::string& more = "") {
  return more + "number_of_ionic_steps = " + std::to_string(n_steps) +
         "\nionic_algo = 0\nionic_eom_algo = " + std::to_string(eom) +
         "\ndt = 1.0\ntemperature = 500\ntemperature_seed_1 = 31\ntemperature_seed_2 = 4159\n"
         "save_to_file = vel\nsave_to_file = for\nsave_to_file = eloc\n";
}

// ---------------------------------------------------------------------------
// Status files and reports
// ---------------------------------------------------------------------------

// Seven steps with status_output_freq 3: records and status blocks for the
// steps 0, 3 and 6, the energy line of every call (twice on status steps,
// once more for the closing call), the final block, five numbered copies of
// the configuration file and one timing line per move.
TEST(MdRunFiles, StatusFilesRecordEveryFreqStepsFromStepZero) {
  ScratchDir dir;
  copy_example("cluster");
  prepend_keywords(md_keywords(7, 1, "status_output_freq = 3\n"));
  std::string out;
  ASSERT_EQ(run_in(".", out), 0) << read_file("ERRKORV");

  const Lines ene = read_lines("ENE");
  ASSERT_EQ(ene.size(), 4u);
  EXPECT_EQ(ene[0], "#Step   Time (fs)   Temp (K)    Ekin ions (eV)      Epot ions (eV)     Etot ions (eV)");
  // "(I5,E13.6,F10.2,3E20.12)"
  const test::Pattern record(
      "^[ \\d]{4}\\d[ -]0\\.\\d{6}E[+-]\\d\\d[ \\d-]{6}\\d\\.\\d\\d(( {2}| -)0\\.\\d{12}E[+-]\\d\\d){3}$");
  for (std::size_t m = 1; m < ene.size(); ++m) {
    EXPECT_TRUE(test::matches(ene[m], record)) << ene[m];
    EXPECT_EQ(std::stoi(ene[m].substr(0, 5)), 3 * static_cast<int>(m - 1));
    EXPECT_NEAR(std::stod(ene[m].substr(5, 13)), 3.0 * static_cast<double>(m - 1), 1e-12);
  }
  // The first record: T 500 K and no change of the energies yet.
  EXPECT_EQ(ene[1].substr(18, 10), "    500.00");
  EXPECT_EQ(ene[1].substr(48), "  0.000000000000E+00  0.000000000000E+00");

  // Frames of 3 + 1 + 8 + 1 lines in POS, VEL, FOR; 8 lines per record in ELOC.
  for (const char* f : {"POS", "VEL", "FOR"}) EXPECT_EQ(read_lines(f).size(), 3u * 13u) << f;
  EXPECT_EQ(read_lines("ELOC").size(), 3u * 8u);

  // "(I5,4E16.8)": 8 step calls, 3 repeats on status steps, the closing call.
  const test::Pattern energy_line("^[ \\d]{4}\\d(( {2}| -)0\\.\\d{8}E[+-]\\d\\d){4}$");
  EXPECT_EQ(count_matching(split(out), energy_line), 8 + 3 + 1);

  const Lines outkorv = read_lines("OUTKORV");
  EXPECT_EQ(count_matching(outkorv, "^ -{30}\\| +\\d+ \\|-{30}$"), 3);
  EXPECT_EQ(count_matching(outkorv, "^ -{30}\\| +6 \\|-{30}$"), 1);
  EXPECT_EQ(count_matching(outkorv, "^FINAL CONFIGURATION$"), 1);

  // POSCONT holds the last configuration, POSCONT.00k the one k calls before
  // (the closing call rewrites the configuration of step 7).
  EXPECT_EQ(read_file("POSCONT.001"), read_file("POSCONT"));
  const int steps_of_copies[] = {7, 7, 6, 5, 4, 3};
  for (int k = 1; k <= 5; ++k) {
    const std::string name = "POSCONT.00" + std::to_string(k);
    ASSERT_TRUE(fs::exists(name)) << name;
    EXPECT_EQ(count_matching(read_lines(name), "^step = +" + std::to_string(steps_of_copies[k]) + "$"), 1)
        << name;
  }

  const Lines timings = read_lines("timings");
  EXPECT_EQ(count_matching(timings, " ions_md_loop_sverlet .* sec for MD step$"), 7);
  EXPECT_EQ(count_matching(timings, " ions_md_loop_sverlet .* sec for MD loop$"), 1);
  EXPECT_EQ(count_matching(timings, " gs_calc "), 8);
}

// ---------------------------------------------------------------------------
// Continuation from the configuration file
// ---------------------------------------------------------------------------

struct RestartCase {
  const char* name;
  /// the example the run starts from
  const char* example;
  int eom;
  std::string keywords;
};

void PrintTo(const RestartCase& c, std::ostream* os) { *os << c.name; }

class Restart : public ::testing::TestWithParam<RestartCase> {};

// Six steps in one run, and three steps continued by three more from
// "POSCONT" copied to "POSKORV" with start = 1: the continued run appends
// to the status files without repeating its first step, and every record
// (energies, positions, velocities, forces) equals that of the run made in
// one go to the last printed digit, and so do the configuration files at the
// end. In the periodic cell (2x2x2 k-points) the ions at the cell's corner
// and faces leave it in the first move and are folded back.
TEST_P(Restart, ContinuedRunReproducesTheRunMadeInOneGo) {
  const RestartCase& c = GetParam();
  ScratchDir dir;
  std::string out;
  copy_example(c.example, "whole");
  prepend_keywords(md_keywords(6, c.eom, c.keywords), "whole");
  ASSERT_EQ(run_in("whole", out), 0) << read_file("whole/ERRKORV");

  copy_example(c.example, "parts");
  prepend_keywords(md_keywords(3, c.eom, c.keywords), "parts");
  ASSERT_EQ(run_in("parts", out), 0) << read_file("parts/ERRKORV");
  fs::copy_file("parts/POSCONT", "parts/POSKORV", fs::copy_options::overwrite_existing);
  prepend_keywords("start = 1\nnumber_of_ionic_steps = 3", "parts");
  ASSERT_EQ(run_in("parts", out), 0) << read_file("parts/ERRKORV");

  const Lines ene = read_lines("parts/ENE");
  EXPECT_EQ(ene.size(), 1u + 7u);
  EXPECT_EQ(ene, read_lines("whole/ENE"));
  for (const char* f : {"POS", "VEL", "FOR", "ELOC"})
    EXPECT_EQ(read_lines(fs::path("parts") / f), read_lines(fs::path("whole") / f)) << f;

  EXPECT_EQ(read_lines("parts/POSCONT"), read_lines("whole/POSCONT"));
}

INSTANTIATE_TEST_SUITE_P(
    Integrators, Restart,
    ::testing::Values(RestartCase{"stoermer", "cluster", 1, ""},
                      RestartCase{"velocity_verlet", "cluster", 2, ""},
                      RestartCase{"stoermer_friction", "cluster", 1, "friction = 0.02\n"},
                      RestartCase{"velocity_verlet_friction", "cluster", 2, "friction = 0.02\n"},
                      RestartCase{"stoermer_nose_hoover", "cluster", 1,
                                  "thermostat = 1\nq_nose_ions = 20.0\n"},
                      RestartCase{"stoermer_periodic", "si8", 1, "calc_stress = F\n"},
                      RestartCase{"velocity_verlet_periodic", "si8", 2, "calc_stress = F\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// The molecular-dynamics example, shortened to 10 steps, and its
// continuation as the README gives it: "POSCONT" copied to "POSKORV" and
// start = 1 put first in "RADUZI". The status files (every 5 steps) then run
// on from step 10 to 20 without a gap or a repeat, with the simulated time
// of every record dt times its step.
TEST(MdExample, ContinuesFromItsConfigurationFileAsTheReadmeSays) {
  ScratchDir dir;
  std::string out;
  copy_example("si64_md");
  prepend_keywords("number_of_ionic_steps = 10");
  ASSERT_EQ(run_in(".", out), 0) << read_file("ERRKORV");
  fs::copy_file("POSCONT", "POSKORV", fs::copy_options::overwrite_existing);
  prepend_keywords("start = 1");
  ASSERT_EQ(run_in(".", out), 0) << read_file("ERRKORV");

  const Lines ene = read_lines("ENE");
  ASSERT_EQ(ene.size(), 1u + 5u);
  for (std::size_t m = 1; m < ene.size(); ++m) {
    const int step = std::stoi(ene[m].substr(0, 5));
    EXPECT_EQ(step, 5 * static_cast<int>(m - 1)) << ene[m];
    EXPECT_NEAR(std::stod(ene[m].substr(5, 13)), 1.0 * step, 1e-12) << ene[m];
  }
  // 64 ions: frames of 3 + 1 + 64 + 1 lines, one per record.
  for (const char* f : {"POS", "VEL"}) EXPECT_EQ(read_lines(f).size(), 5u * 69u) << f;
}

// ---------------------------------------------------------------------------
// Numbers far out of the ordinary range
// ---------------------------------------------------------------------------

/// The periodic example at the zone centre, three steps of Langevin dynamics
/// with a huge friction and the integrator `eom`.
void huge_friction(int eom) {
  copy_example("si8");
  test::write_file("KPTS", "1\n0.0 0.0 0.0 1.0\n");
  prepend_keywords("number_of_ionic_steps = 3\nionic_algo = 0\nionic_eom_algo = " + std::to_string(eom) +
                   "\nthermostat = 2\nfriction = 1e200\ntemperature = 300\ncalc_stress = F\n");
}

// Under the Stoermer integrator the ions hardly move, and the unwrapped
// previous position of the ion at the cell's corner comes within 1e-100 of
// zero: a number with an exponent of three digits, which the configuration
// file holds in a form that reads back exactly: a run continued from it
// writes the configuration it started from again, digit for digit.
TEST(HugeFriction, StoermerConfigurationReadsBackExactly) {
  ScratchDir dir;
  std::string out;
  huge_friction(1);
  ASSERT_EQ(run_in(".", out), 0) << read_file("ERRKORV");
  const std::string poscont = read_file("POSCONT");
  EXPECT_EQ(poscont.find('*'), std::string::npos) << poscont;
  EXPECT_TRUE(test::contains(poscont, "\\d[-+]\\d{3}( |\n)")) << poscont;

  fs::copy_file("POSCONT", "POSKORV", fs::copy_options::overwrite_existing);
  prepend_keywords("start = 1\nnumber_of_ionic_steps = 1");
  ASSERT_EQ(run_in(".", out), 0) << read_file("ERRKORV");
  // The continued run's configuration of its first step, two calls before its closing call.
  EXPECT_EQ(read_file("POSCONT.002"), poscont);
}

// Under velocity Verlet the velocities overflow in the first step: the run
// stops naming the velocity, the ion and the step before it writes anything
// of that step, so that "POSCONT" keeps the finite configuration of step 0.
TEST(HugeFriction, VelocityVerletStopsAtTheFirstStepThatIsNotFinite) {
  ScratchDir dir;
  std::string out;
  huge_friction(2);
  EXPECT_NE(run_in(".", out), 0);
  const std::string err = read_file("ERRKORV");
  EXPECT_TRUE(test::contains(err, "        the velocity of ion \\d+ at step 1 is not finite: ")) << err;
  const Lines poscont = read_lines("POSCONT");
  EXPECT_EQ(count_matching(poscont, "^step = +0$"), 1);
  EXPECT_EQ(count_matching(poscont, "NaN|Infinity|\\*"), 0);
  EXPECT_EQ(poscont.back().rfind("time =", 0), 0u);
  EXPECT_EQ(read_lines("ENE").size(), 2u);
}

// Start velocities of 1e300 Angstrom/fs, whose kinetic energy would overflow:
// the positions reader refuses them before any step, and nothing is written.
TEST(HugeVelocities, StopBeforeTheFirstStep) {
  ScratchDir dir;
  std::string out;
  copy_example("si8");
  test::write_file("KPTS", "1\n0.0 0.0 0.0 1.0\n");
  test::write_file("POSKORV",
                   read_file("POSKORV") + "velocities = cartesian\n" +
                       std::string("1e300 0 0\n-1e300 0 0\n0 0 0\n0 0 0\n0 0 0\n0 0 0\n0 0 0\n0 0 0\n"));
  prepend_keywords("number_of_ionic_steps = 3\nionic_algo = 0\nveloc_start = 2\ncalc_stress = F\n");
  EXPECT_NE(run_in(".", out), 0);
  const std::string err = read_file("ERRKORV");
  EXPECT_NE(err.find("the speed 1.0000000000000001E+300 Angstrom/fs is above the speed of light"), std::string::npos)
      << err;
  EXPECT_FALSE(fs::exists("POSCONT"));
  EXPECT_FALSE(fs::exists("ENE"));
}

}  // namespace
}  // namespace korv
