// What a run leaves behind when its files cannot be written or its process is killed: each output
// file on a full device, a disk that fills up at points all over a run, and a kill at every file
// operation of a step's status output. Each time the run stops non-zero naming the file, the last
// complete configuration survives in "POSCONT" or "POSCONT.001", and a run continued from it
// leaves the status files and the configuration of the run made in one go.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <csignal>
#include <cstdlib>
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
using test::ScratchDir;
using test::write_file;

using Lines = std::vector<std::string>;

/// Steps of the molecular-dynamics run of the tests.
constexpr int total_steps = 4;
/// Lines of a frame of "POS" and "VEL" for two ions: cell, counts, ions, blank line.
constexpr std::size_t frame_lines = 3 + 1 + 2 + 1;

/// Two silicon ions of the diamond structure (one displaced) in the primitive fcc cell at the zone
/// centre, moved by velocity Verlet from seeded start velocities, every step a status step with
/// velocity frames; `more` comes first, so that its keywords replace these.
void write_inputs(const fs::path& dir, const std::string& more = "") {
  fs::create_directories(dir);
  fs::copy_file(test::test_data_dir() / "Si_sp.par", dir / "TBPARAM", fs::copy_options::overwrite_existing);
  write_file(dir / "POSKORV",
             "number_of_ions = 2\na_1 = 0.0 2.7155 2.7155\na_2 = 2.7155 0.0 2.7155\na_3 = 2.7155 2.7155 0.0\n"
             "positions = unit\n 0.00 0.00 0.00\n 0.27 0.24 0.25\n");
  write_file(dir / "KPTS", "1\n0.0 0.0 0.0 1.0\n");
  write_file(dir / "RADUZI", more + "\nnumber_of_ionic_steps = " + std::to_string(total_steps) +
                                 "\nionic_algo = 0\nionic_eom_algo = 2\ndt = 1.0\ntemperature = 600\n"
                                 "temperature_seed_1 = 11\ntemperature_seed_2 = 13\nsave_to_file = vel\n");
}

/// How a run ended, and what it wrote on standard error.
struct Outcome {
  bool exited = false;
  int status = -1;
  int signal = 0;
  std::string error_text;
};

Outcome run_in(const fs::path& dir, const std::string& command) {
  const fs::path err = dir / "stderr.txt";
  const std::string cmd =
      "cd '" + dir.string() + "' && exec " + command + " >/dev/null 2>'" + err.string() + "'";
  const int st = std::system(cmd.c_str());
  Outcome o;
  o.exited = WIFEXITED(st);
  o.status = o.exited ? WEXITSTATUS(st) : -1;
  o.signal = WIFSIGNALED(st) ? WTERMSIG(st) : 0;
  o.error_text = read_file(err);
  fs::remove(err);
  return o;
}

/// Whether a configuration file of a run with steps is complete: it ends
/// with the whole last line that the writer puts there, the simulated time or
/// the rate of the Nose-Hoover thermostat in molecular dynamics, the step
/// otherwise.
bool complete_configuration(const fs::path& file) {
  static const test::Pattern md_last(R"(^(time|eta_dot) = +-?0\.\d{17}E[+-]\d\d$)");
  static const test::Pattern other_last(R"(^step = +\d+$)");
  const std::string text = read_file(file);
  const Lines lines = read_lines(file);
  if (text.empty() || text.back() != '\n') return false;
  const bool md = text.find("\npositions_0 = ") != std::string::npos;
  return test::matches(lines.back(), md ? md_last : other_last) && lines.front().rfind("a_1 =", 0) == 0;
}

/// The step of a configuration file ("step =" of its restart block).
int configuration_step(const fs::path& file) {
  for (const std::string& l : read_lines(file))
    if (l.rfind("step =", 0) == 0) return std::stoi(l.substr(6));
  ADD_FAILURE() << file << " has no step";
  return -1;
}

/// The configuration a stopped run in `dir` is continued from: "POSCONT", or
/// "POSCONT.001" when "POSCONT" is missing; each that exists is complete.
/// Empty when the run stopped before its first configuration.
fs::path surviving_configuration(const fs::path& dir) {
  for (const char* name : {"POSCONT", "POSCONT.001"}) {
    const fs::path file = dir / name;
    if (!fs::exists(file)) continue;
    EXPECT_TRUE(complete_configuration(file)) << file << ":\n" << read_file(file);
    return file;
  }
  EXPECT_FALSE(fs::exists(dir / "POSCONT.002")) << "older copies without the newer ones";
  return {};
}

/// Continues the run in `dir` from `from` as the README says: the file
/// copied to "POSKORV", start = 1 and the steps still to run put first in
/// "RADUZI". A configuration of the last step needs no continuation.
void continue_run(const fs::path& dir, const fs::path& from) {
  const int step = configuration_step(from);
  ASSERT_GE(step, 1) << "a configuration of step 0 has no earlier time level to continue from";
  if (step == total_steps) return;
  fs::copy_file(from, dir / "POSKORV", fs::copy_options::overwrite_existing);
  write_file(dir / "RADUZI", "start = 1\nnumber_of_ionic_steps = " + std::to_string(total_steps - step) +
                                 "\n" + read_file(dir / "RADUZI"));
  const Outcome o = run_in(dir, KORV_EXE);
  ASSERT_EQ(o.status, 0) << read_file(dir / "ERRKORV") << o.error_text;
}

/// The records of a status file after `header` lines, `record` lines each,
/// with a record that repeats the one before it dropped: a step written
/// again by the continued run.
Lines without_repeats(const Lines& lines, std::size_t header, std::size_t record) {
  Lines out(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(std::min(header, lines.size())));
  for (std::size_t i = header; i < lines.size(); i += record) {
    const auto first = lines.begin() + static_cast<std::ptrdiff_t>(i);
    const auto end = lines.begin() + static_cast<std::ptrdiff_t>(std::min(i + record, lines.size()));
    if (out.size() >= header + record &&
        std::equal(first, end, out.end() - static_cast<std::ptrdiff_t>(record), out.end()))
      continue;
    out.insert(out.end(), first, end);
  }
  return out;
}

/// The status files and the last configuration of a continued run against
/// those of the run made in one go: every record there, none missing, none
/// torn, the same digits.
void expect_run_made_in_one_go(const fs::path& dir, const fs::path& whole) {
  EXPECT_EQ(without_repeats(read_lines(dir / "ENE"), 1, 1), read_lines(whole / "ENE"));
  for (const char* f : {"POS", "VEL"})
    EXPECT_EQ(without_repeats(read_lines(dir / f), 0, frame_lines), read_lines(whole / f)) << f;
  EXPECT_EQ(read_file(dir / "POSCONT"), read_file(whole / "POSCONT"));
}

/// The run made in one go, in "whole".
class WrittenRun : public ::testing::Test {
 protected:
  void SetUp() override {
    write_inputs(whole);
    const Outcome o = run_in(whole, KORV_EXE);
    ASSERT_EQ(o.status, 0) << read_file(whole / "ERRKORV");
    ASSERT_EQ(read_lines(whole / "ENE").size(), 1u + total_steps + 1u);
  }
  ScratchDir scratch;
  fs::path whole = scratch.path() / "whole";
};

// ---------------------------------------------------------------------------
// Every output file on a full device
// ---------------------------------------------------------------------------

struct FileCase {
  const char* name;
  /// the output file, made a link to /dev/full
  const char* file;
  /// keywords that make the run write it
  const char* keywords;
};

void PrintTo(const FileCase& c, std::ostream* os) { *os << c.name; }

class FullDevice : public ::testing::TestWithParam<FileCase> {};

// The file takes nothing: its first write that reaches the device fails,
// whether the stream hands it on while it is written or when it is closed.
TEST_P(FullDevice, StopsNonZeroNamingTheFileAndItsReason) {
  const FileCase& c = GetParam();
  ScratchDir scratch;
  const fs::path dir = scratch.path() / "run";
  write_inputs(dir, c.keywords);
  fs::create_symlink("/dev/full", dir / c.file);
  const Outcome o = run_in(dir, KORV_EXE);
  fs::remove(dir / c.file);
  EXPECT_TRUE(o.exited);
  EXPECT_NE(o.status, 0);
  const std::string report = read_file(dir / "ERRKORV") + o.error_text;
  EXPECT_NE(report.find(std::string("could not write the file ") + c.file + ": No space left on device"),
            std::string::npos)
      << report;
  EXPECT_NE(report.find(" ABORTING KORV !"), std::string::npos) << report;
  surviving_configuration(dir);
}

INSTANTIATE_TEST_SUITE_P(
    OutputFiles, FullDevice,
    ::testing::Values(FileCase{"main_output", "OUTKORV", ""}, FileCase{"error_file", "ERRKORV", ""},
                      FileCase{"timings", "timings", ""}, FileCase{"positions", "POS", ""},
                      FileCase{"velocities", "VEL", ""}, FileCase{"forces", "FOR", "save_to_file = for"},
                      FileCase{"energies", "ENE", ""}, FileCase{"eigenvalues", "EIG", "save_to_file = eig"},
                      FileCase{"local_energies", "ELOC", "calc_elocal = T\nsave_to_file = eloc"},
                      FileCase{"configuration", "POSCONT.tmp", ""},
                      FileCase{"wave_functions", "WFS", "save_wfs = 1"},
                      FileCase{"force_test_log", "test_forces.log",
                               "ionic_algo = 4\nnumber_of_ionic_steps = 5\ndt = 0.01"},
                      FileCase{"stress_test_log", "test_stress.log",
                               "ionic_algo = 5\nnumber_of_ionic_steps = 2\ndt = 0.001\ncalc_stress = T"},
                      FileCase{"debug_md_status", "md_status.69", "debug = 2\nionic_eom_algo = 1"},
                      FileCase{"debug_nose_hoover", "nose_hoover.80",
                               "debug = 2\nionic_eom_algo = 1\nthermostat = 1\nq_nose_ions = 100.0"}),
    [](const auto& info) { return std::string(info.param.name); });

class Unwritable : public ::testing::TestWithParam<FileCase> {};

// A directory in the place of the file: the file cannot be created, and the
// run stops naming it and the reason.
TEST_P(Unwritable, StopsNonZeroNamingTheFileAndItsReason) {
  const FileCase& c = GetParam();
  ScratchDir scratch;
  const fs::path dir = scratch.path() / "run";
  write_inputs(dir, c.keywords);
  fs::create_directory(dir / c.file);
  const Outcome o = run_in(dir, KORV_EXE);
  EXPECT_TRUE(o.exited);
  EXPECT_NE(o.status, 0);
  const std::string report = read_file(dir / "ERRKORV");
  EXPECT_TRUE(test::contains(report, std::string(c.file) + "[^\n]*: Is a directory\n"))
      << report;
}

INSTANTIATE_TEST_SUITE_P(OutputFiles, Unwritable,
                         ::testing::Values(FileCase{"positions", "POS", ""},
                                           FileCase{"eigenvalues", "EIG", "save_to_file = eig"},
                                           FileCase{"configuration", "POSCONT.tmp", ""},
                                           FileCase{"wave_functions", "WFS", "save_wfs = 1"},
                                           FileCase{"force_test_log", "test_forces.log",
                                                    "ionic_algo = 4\nnumber_of_ionic_steps = 5\ndt = 0.01"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A run whose standard output cannot be written ends the same way.
TEST(FullDevice, StandardOutput) {
  ScratchDir scratch;
  const fs::path dir = scratch.path() / "run";
  write_inputs(dir);
  const std::string cmd = "cd '" + dir.string() + "' && exec " KORV_EXE " >/dev/full 2>/dev/null";
  const int st = std::system(cmd.c_str());
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) != 0) << st;
  EXPECT_NE(read_file(dir / "ERRKORV").find("could not write standard output: No space left on device"),
            std::string::npos);
}

// ---------------------------------------------------------------------------
// A disk that fills up
// ---------------------------------------------------------------------------

class FullDisk : public WrittenRun, public ::testing::WithParamInterface<int> {};

// The disk takes a share of what the whole run writes, in percent, and then
// nothing more: a status file, the configuration or a run file fails first,
// wherever the run then stands. A run continued from the configuration
// that survives, once there is room again, completes the run made in one go.
TEST_P(FullDisk, LastConfigurationSurvivesAndTheRunContinues) {
  const fs::path counted = scratch.path() / "counted";
  write_inputs(counted);
  const Outcome count = run_in(counted, KORV_FAULTS_EXE " count");
  ASSERT_EQ(count.status, 0) << count.error_text;
  const auto m = test::Pattern("bytes written: (\\d+)").groups_of_search(count.error_text);
  ASSERT_TRUE(m) << count.error_text;
  const long long room = std::stoll((*m)[1]) * GetParam() / 100;

  const fs::path dir = scratch.path() / "full";
  write_inputs(dir);
  const Outcome o = run_in(dir, KORV_FAULTS_EXE " full " + std::to_string(room));
  EXPECT_TRUE(o.exited);
  EXPECT_NE(o.status, 0);
  const std::string report = read_file(dir / "ERRKORV") + o.error_text;
  EXPECT_TRUE(test::contains(report, "could not write the file [A-Za-z.]+: No space left on device")) << report;
  EXPECT_FALSE(fs::exists(dir / "POSCONT.tmp")) << "the incomplete temporary stays behind";

  // Stopped before the configuration of step 1: a new run starts afresh.
  const fs::path from = surviving_configuration(dir);
  if (from.empty() || configuration_step(from) == 0) return;
  continue_run(dir, from);
  expect_run_made_in_one_go(dir, whole);
}

INSTANTIATE_TEST_SUITE_P(Shares, FullDisk, ::testing::Values(30, 45, 55, 65, 75, 85, 95, 99),
                         [](const auto& info) { return std::to_string(info.param) + "_percent"; });

// ---------------------------------------------------------------------------
// A kill at every point of a status output
// ---------------------------------------------------------------------------

/// The kill points of one case: the operations n of the status output of
/// step 2 with n % kill_stride == the case's number.
constexpr int kill_stride = 4;

class Killed : public WrittenRun, public ::testing::WithParamInterface<int> {};

// The process is killed at its n-th file operation (an open, a line or
// record, a close, a rename, a removal) of the status output of step 2,
// for every n until the output has no more. Whatever it had written then
// is all there is; the run continued from the configuration that survives
// leaves no hole in the status files.
TEST_P(Killed, AtEveryOperationOfAStatusOutput) {
  int points = 0;
  for (int n = GetParam() + 1;; n += kill_stride) {
    SCOPED_TRACE("killed at operation " + std::to_string(n));
    const fs::path dir = scratch.path() / ("killed_" + std::to_string(n));
    write_inputs(dir);
    const Outcome o = run_in(dir, KORV_FAULTS_EXE " kill 2 " + std::to_string(n));
    if (o.exited && o.status == 3) break;  // the status output has fewer operations
    ASSERT_EQ(o.signal, SIGKILL) << o.status << o.error_text;
    ++points;
    const fs::path from = surviving_configuration(dir);
    ASSERT_FALSE(from.empty());
    EXPECT_GE(configuration_step(from), 1);
    continue_run(dir, from);
    expect_run_made_in_one_go(dir, whole);
    fs::remove_all(dir);
    if (HasFailure()) break;
  }
  EXPECT_GT(points, 0);
}

INSTANTIATE_TEST_SUITE_P(Operations, Killed, ::testing::Range(0, kill_stride), [](const auto& info) {
  return "every_" + std::to_string(kill_stride) + "th_from_" + std::to_string(info.param + 1);
});

}  // namespace
}  // namespace korv
