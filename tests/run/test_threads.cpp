// The program run with different thread counts: the same numbers in every output file, the count
// stated in the timings file, and counts that are not positive integers refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "scratch_dir.hpp"
#include "text_patterns.hpp"

namespace korv {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::read_lines;
using test::run_command;
using test::ScratchDir;
using test::write_file;

const fs::path examples_dir = fs::path(KORV_SOURCE_DIR) / "examples";

/// Runs korv in `dir` (made here from the example, with `keywords` in front
/// of its "RADUZI", `positions` in front of its "POSKORV" and, when given,
/// `kpoints` in place of its "KPTS") with OMP_NUM_THREADS set to `threads`;
/// returns the exit status.
int run_in(const fs::path& dir, const std::string& example, const std::string& keywords,
           const std::string& threads, const std::string& positions = "", const std::string& kpoints = "") {
  fs::create_directories(dir);
  for (const auto& e : fs::directory_iterator(examples_dir / example))
    fs::copy_file(e.path(), dir / e.path().filename(), fs::copy_options::overwrite_existing);
  if (!keywords.empty()) write_file(dir / "RADUZI", keywords + "\n" + read_file(dir / "RADUZI"));
  if (!positions.empty()) write_file(dir / "POSKORV", positions + "\n" + read_file(dir / "POSKORV"));
  if (!kpoints.empty()) write_file(dir / "KPTS", kpoints);
  std::string out;
  return run_command("cd '" + dir.string() + "' && OMP_NUM_THREADS='" + threads + "' " + KORV_EXE, out);
}

/// Every file the run wrote, but the timings, with the date and time lines left out.
std::vector<std::pair<std::string, std::vector<std::string>>> outputs(const fs::path& dir) {
  std::vector<std::pair<std::string, std::vector<std::string>>> files;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name == "timings") continue;
    std::vector<std::string> lines;
    for (const std::string& l : read_lines(e.path()))
      if (l.find("Program Executed on:") == std::string::npos &&
          l.find("Program Terminated on:") == std::string::npos)
        lines.push_back(l);
    files.emplace_back(name, lines);
  }
  std::sort(files.begin(), files.end());
  return files;
}

struct ThreadsCase {
  const char* label;
  const char* example;
  const char* keywords;
  const char* threads;  // compared with one thread
  const char* positions = "";
  const char* kpoints = "";
};

void PrintTo(const ThreadsCase& c, std::ostream* os) { *os << c.label; }

// The k-point cases take the examples' cells three times over (24 atoms,
// solves of order 96): solves large enough for the k-points to run on
// threads of their own, where those of the 8-atom cells run on one.
const ThreadsCase threads_cases[] = {
    // Four k-points with smearing, forces and stress, on fewer threads than k-points.
    {"KpointsStatic", "si8", "number_of_states = 56", "3", "unit_cell_grid = 1 1 3"},
    // More threads than k-points.
    {"MoreThreadsThanKpoints", "si8", "number_of_states = 56", "8", "unit_cell_grid = 1 1 3"},
    // The charge loop with local energies, charges and their force response.
    {"KpointsChargeLoop", "si8", "scc_used = T\ncalc_elocal = T\nnumber_of_states = 56", "3",
     "unit_cell_grid = 1 1 3"},
    // A relaxation of displaced ions: several steps, each on the threads.
    {"KpointsRelaxation", "si8_relax", "number_of_ionic_steps = 3\nnumber_of_states = 56", "3",
     "unit_cell_grid = 1 1 3"},
    // Molecular dynamics with a thermostat: several steps, each on the threads.
    {"KpointsMolecularDynamics", "si8",
     "number_of_ionic_steps = 3\nionic_algo = 0\nionic_eom_algo = 1\ndt = 1.0\ntemperature = 300\n"
     "temperature_seed_1 = 1802\ntemperature_seed_2 = 9373\nthermostat = 1\nq_nose_ions = 2500.0\n"
     "number_of_states = 56",
     "3", "unit_cell_grid = 1 1 3"},
    // 64 atoms and 140 states at four k-points, one of them Gamma: each
    // thread's dense matrices and eigenvectors of a megabyte and more.
    {"KpointsLargerCell", "si8", "number_of_states = 140\nsigma = 0.01", "3", "unit_cell_grid = 2 2 2"},
    // One k-point (Gamma): the rows of the force pass on the threads.
    {"GammaCluster", "cluster", "", "3"},
    // The same with the stress, whose row passes share the threads as well.
    {"GammaClusterStress", "cluster", "calc_stress = T", "3"},
    // 64 atoms at Gamma with the stress: rows enough for the force and stress
    // passes to run on the threads (a small cell runs them on one).
    {"GammaLargerCellStress", "si8", "number_of_states = 140", "3", "unit_cell_grid = 2 2 2",
     "1\n0.0 0.0 0.0 1.0\n"},
    // Molecular dynamics of eight free atoms on eight threads.
    {"SmallMolecularDynamicsEightThreads", "cluster",
     "number_of_ionic_steps = 20\nionic_algo = 0\nionic_eom_algo = 1\ndt = 1.0\ntemperature = 300\n"
     "temperature_seed_1 = 1802\ntemperature_seed_2 = 9373",
     "8"},
};

class Threads : public ::testing::TestWithParam<ThreadsCase> {};

TEST_P(Threads, EveryOutputFileEqualsThatOfOneThread) {
  const ThreadsCase& c = GetParam();
  ScratchDir dir;
  ASSERT_EQ(run_in("one", c.example, c.keywords, "1", c.positions, c.kpoints), 0);
  ASSERT_EQ(run_in("many", c.example, c.keywords, c.threads, c.positions, c.kpoints), 0);
  const auto one = outputs("one");
  const auto many = outputs("many");
  ASSERT_EQ(one.size(), many.size());
  for (std::size_t f = 0; f < one.size(); ++f) {
    EXPECT_EQ(one[f].first, many[f].first);
    EXPECT_EQ(one[f].second, many[f].second) << one[f].first;
  }
  // The runs did compute something: energies are printed.
  bool energy = false;
  for (const auto& [name, lines] : one)
    if (name == "OUTKORV")
      for (const std::string& l : lines) energy = energy || l.find("Energy") != std::string::npos;
  EXPECT_TRUE(energy);
  for (const auto& [dir_name, count] :
       {std::pair<const char*, std::string>{"one", "1"}, {"many", c.threads}}) {
    const test::Pattern line("^ Number of threads +" + count + "$");
    int found = 0;
    for (const std::string& l : read_lines(fs::path(dir_name) / "timings")) found += test::matches(l, line);
    EXPECT_EQ(found, 1) << dir_name;
  }
}

INSTANTIATE_TEST_SUITE_P(Runs, Threads, ::testing::ValuesIn(threads_cases),
                         [](const ::testing::TestParamInfo<ThreadsCase>& i) {
                           return std::string(i.param.label);
                         });

TEST(ThreadsRefused, ACountThatIsNotAPositiveIntegerIsAFatalErrorNamingTheVariable) {
  for (const char* bad : {"0", "-3", "two", "2.5", ""}) {
    ScratchDir dir;
    EXPECT_EQ(run_in("run", "si8", "", bad), 1) << '"' << bad << '"';
    const std::string err = read_file("run/ERRKORV");
    EXPECT_NE(err.find("OMP_NUM_THREADS = \"" + std::string(bad) + "\" is not a positive integer"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find(" ABORTING KORV !"), std::string::npos);
    EXPECT_FALSE(fs::exists("run/POSCONT"));
  }
}

}  // namespace
}  // namespace korv
