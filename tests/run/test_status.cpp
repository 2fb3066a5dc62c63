// The status output: the energy line, the numbered copies of "POSCONT", the status files of a
// fresh and of a continued run, the static report, the final block and the wave-function save.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "output_test_util.hpp"
#include "run/output_module.hpp"

namespace korv {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::read_lines;
using test::ReportFiles;
using test::SmallSystem;
using test::write_file;

using Lines = std::vector<std::string>;

int count_prefix(const Lines& lines, std::string_view prefix) {
  return static_cast<int>(std::count_if(lines.begin(), lines.end(),
                                        [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
}

Lines split_lines(const std::string& text) {
  Lines out;
  std::string line;
  for (char c : text) {
    if (c == '\n') {
      out.push_back(line);
      line.clear();
    } else {
      line += c;
    }
  }
  if (!line.empty()) out.push_back(line);
  return out;
}

const std::string block_rule(30, '-');

class StatusOutput : public ReportFiles {
 protected:
  SmallSystem s;

  void SetUp() override {
    ReportFiles::SetUp();
    s.i_algo.n_steps = 10;
    s.i_algo.algorithm = 0;
    s.i_algo.eom = 2;
    s.sys.first_status = true;
  }

  /// One status output at `step`; the energies follow the step so that every
  /// record can be checked by hand: e_kin = 0.25 step, e_pot = -10 + 0.5 step,
  /// e_total = e_kin + e_pot, temperature 100 step, time = step fs.
  void call(int step, bool final_call = false) {
    s.sys.step = step;
    s.sys.final_call = final_call;
    s.sys.e_kin = 0.25 * step;
    s.sys.e_pot = -10.0 + 0.5 * step;
    s.sys.e_total = s.sys.e_kin + s.sys.e_pot;
    s.sys.ion_temperature = 100.0 * step;
    s.sys.time = step;
    status();
  }
  void status() {
    print_system_status(s.box, s.box.ions, s.sys, s.i_algo, s.elec, s.elec_algo, s.model, out_unit);
  }

  /// Number of frames in a POS/VEL/FOR file: each starts with the first lattice vector.
  static int frames(const char* name) {
    return count_prefix(read_lines(name), fmt("(3f15.8)", test::test_a0, 0.0, 0.0));
  }
};

// ---------------------------------------------------------------------------
// The energy line
// ---------------------------------------------------------------------------

struct EnergyCase {
  const char* name;
  int algorithm;
  int step;
  double temperature, e_kin, e_pot, e_pot_0, e_total, e_total_0, max_force;
  const char* want;
};

void PrintTo(const EnergyCase& c, std::ostream* os) { *os << c.name; }

class EnergyLine : public StatusOutput, public ::testing::WithParamInterface<EnergyCase> {};

TEST_P(EnergyLine, Layout) {
  const EnergyCase& c = GetParam();
  s.i_algo.algorithm = c.algorithm;
  s.i_algo.status_output_freq = 1000000;
  s.sys.first_status = false;
  s.sys.step = c.step;
  s.sys.ion_temperature = c.temperature;
  s.sys.e_kin = c.e_kin;
  s.sys.e_pot = c.e_pot;
  s.sys.e_pot_0 = c.e_pot_0;
  s.sys.e_total = c.e_total;
  s.sys.e_total_0 = c.e_total_0;
  s.sys.max_force = c.max_force;
  testing::internal::CaptureStdout();
  status();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), std::string(c.want) + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EnergyLine,
    ::testing::Values(EnergyCase{"MolecularDynamics", 0, 7, 300.25, 0.5, -10.0, -10.5, -9.5, -9.25, 0.0,
                                 "    7  0.30025000E+03  0.50000000E+00  0.50000000E+00 -0.25000000E+00"},
                      EnergyCase{"Relaxation", 1, 12, 0.0, 0.0, -10.0, -9.875, 0.0, 0.0, 0.0625,
                                 "   12 -0.12500000E+00  0.62500000E-01"},
                      EnergyCase{"StepTooWideForItsField", 0, 100000, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0,
                                 "*****  0.00000000E+00  0.00000000E+00  0.00000000E+00  0.00000000E+00"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(StatusOutput, StatusStepShowsTheEnergyLineTwice) {
  s.i_algo.status_output_freq = 5;
  s.sys.first_status = false;
  testing::internal::CaptureStdout();
  call(5);
  call(6);
  const Lines out = split_lines(testing::internal::GetCapturedStdout());
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0], out[1]);
  EXPECT_EQ(out[0].substr(0, 5), "    5");
  EXPECT_EQ(out[2].substr(0, 5), "    6");
}

// ---------------------------------------------------------------------------
// The numbered copies of "POSCONT"
// ---------------------------------------------------------------------------

std::string copy_name(int i) { return "POSCONT.00" + std::to_string(i); }

TEST_F(StatusOutput, ArchiveKeepsFiveCopiesNewestFirst) {
  // What a run does at every call: the new file written in full, then put in place.
  for (int call_no = 1; call_no <= 7; ++call_no) {
    write_file("POSCONT.tmp", "configuration " + std::to_string(call_no) + "\n");
    archive_file("POSCONT", 5, "POSCONT.tmp");
    EXPECT_FALSE(fs::exists("POSCONT.tmp"));
    EXPECT_EQ(read_file("POSCONT"), "configuration " + std::to_string(call_no) + "\n");
    for (int i = 1; i <= 5; ++i) {
      SCOPED_TRACE("call " + std::to_string(call_no) + ", copy " + std::to_string(i));
      const int source = call_no - i;  // the call whose configuration copy i holds
      ASSERT_EQ(fs::exists(copy_name(i)), source >= 1);
      if (source >= 1) {
        EXPECT_EQ(read_file(copy_name(i)), "configuration " + std::to_string(source) + "\n");
      }
    }
  }
}

TEST_F(StatusOutput, ArchiveEdgeCases) {
  write_file("POSCONT", "now\n");
  write_file("POSCONT.003", "three\n");
  write_file("POSCONT.005", "five\n");
  write_file("new", "new\n");
  // A missing POSCONT.002 leaves nothing to move to POSCONT.003, a missing
  // POSCONT.004 leaves POSCONT.005 as it was; blanks after the name are dropped.
  archive_file("POSCONT   ", 5, "new");
  EXPECT_EQ(read_file("POSCONT"), "new\n");
  EXPECT_EQ(read_file("POSCONT.001"), "now\n");
  EXPECT_FALSE(fs::exists("POSCONT.002"));
  EXPECT_FALSE(fs::exists("POSCONT.003"));
  EXPECT_EQ(read_file("POSCONT.004"), "three\n");
  EXPECT_EQ(read_file("POSCONT.005"), "five\n");
  EXPECT_FALSE(fs::exists("new"));

  // With n of 1 or less only the newest copy is kept.
  for (int n : {1, 0}) {
    write_file("single", "x" + std::to_string(n));
    write_file("single.001", "old");
    write_file("single.new", "y" + std::to_string(n));
    archive_file("single", n, "single.new");
    EXPECT_EQ(read_file("single"), "y" + std::to_string(n));
    EXPECT_EQ(read_file("single.001"), "x" + std::to_string(n));
    EXPECT_FALSE(fs::exists("single.002"));
  }

  // The names are used as they are, never handed to a command interpreter.
  const std::string odd = "cfg; touch injected";
  write_file(odd, "data");
  write_file("odd.new", "more");
  archive_file(odd, 2, "odd.new");
  EXPECT_EQ(read_file(odd + ".001"), "data");
  EXPECT_EQ(read_file(odd), "more");
  EXPECT_FALSE(fs::exists("injected"));

  // No earlier file: the new one takes the name and no copy is made.
  write_file("absent.new", "first");
  archive_file("absent", 5, "absent.new");
  EXPECT_EQ(read_file("absent"), "first");
  EXPECT_FALSE(fs::exists("absent.001"));

  // A new file that is not there: fatal, and the earlier files stay.
  write_file("kept", "kept");
  EXPECT_THROW(archive_file("kept", 5, "missing.new"), ProgramStop);
  EXPECT_EQ(read_file("kept.001"), "kept");
  EXPECT_NE(error_file().find("could not rename the file missing.new to kept: No such file or directory"),
            std::string::npos)
      << error_file();
}

TEST_F(StatusOutput, EveryCallRotatesAndRewritesPoscont) {
  s.i_algo.status_output_freq = 100;
  Lines snapshot(1);
  for (int step = 0; step <= 5; ++step) {
    s.box.ions.r(1, 1) = 0.1 + 0.01 * step;
    testing::internal::CaptureStdout();
    call(step);
    testing::internal::GetCapturedStdout();
    snapshot.push_back(read_file("POSCONT"));
  }
  // Six calls: POSCONT holds call 6, POSCONT.00i call 6 - i, all different.
  EXPECT_EQ(read_file("POSCONT"), snapshot[6]);
  for (int i = 1; i <= 5; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(read_file(copy_name(i)), snapshot[static_cast<std::size_t>(6 - i)]);
    EXPECT_NE(snapshot[static_cast<std::size_t>(6 - i)], snapshot[static_cast<std::size_t>(7 - i)]);
  }
  EXPECT_NE(read_file("POSCONT").find("!=== Restart information below ==="), std::string::npos);
}

// ---------------------------------------------------------------------------
// Status files
// ---------------------------------------------------------------------------

const char* md_header =
    "#Step   Time (fs)   Temp (K)    Ekin ions (eV)      Epot ions (eV)     Etot ions (eV)";

TEST_F(StatusOutput, FreshRunCreatesStatusFilesAtStepZeroAndAppendsEveryFreqSteps) {
  // Files of an earlier run in the same directory.
  for (const char* f : {"ENE", "POS", "VEL"}) write_file(f, "earlier run\n");
  s.i_algo.status_output_freq = 5;
  s.i_algo.status_file_mask = status_pos_bit | status_ene_bit | status_vel_bit;

  testing::internal::CaptureStdout();
  for (int step = 0; step <= 10; ++step) call(step);
  call(10, true);
  const Lines out = split_lines(testing::internal::GetCapturedStdout());

  // One line per call, a second one on the status steps 0, 5 and 10.
  EXPECT_EQ(out.size(), 11u + 3u + 1u);
  // Reference energies of step 0.
  EXPECT_DOUBLE_EQ(s.sys.e_pot_0, -10.0);
  EXPECT_DOUBLE_EQ(s.sys.e_total_0, -10.0);
  EXPECT_DOUBLE_EQ(s.sys.e_kin_0, 0.0);
  EXPECT_FALSE(s.sys.first_status);

  const Lines ene = read_lines("ENE");
  ASSERT_EQ(ene.size(), 4u);
  EXPECT_EQ(ene[0], md_header);
  EXPECT_EQ(ene[1],
            "    0 0.000000E+00      0.00  0.000000000000E+00  0.000000000000E+00  0.000000000000E+00");
  // step 5: time 5, T 500, e_kin 1.25, e_pot - e_pot_0 = 2.5, e_total - e_total_0 = 3.75
  EXPECT_EQ(ene[2],
            "    5 0.500000E+01    500.00  0.125000000000E+01  0.250000000000E+01  0.375000000000E+01");
  EXPECT_EQ(ene[3].substr(0, 5), "   10");

  EXPECT_EQ(frames("POS"), 3);
  EXPECT_EQ(frames("VEL"), 3);
  EXPECT_EQ(read_file("POS").find("earlier run"), std::string::npos);
  EXPECT_FALSE(fs::exists("FOR"));
  EXPECT_FALSE(fs::exists("ELOC"));

  const Lines outkorv = file_lines("OUTKORV");
  EXPECT_EQ(count_prefix(outkorv, " " + block_rule + "|"), 3);
  EXPECT_NE(std::find(outkorv.begin(), outkorv.end(),
                      " " + block_rule + "|" + std::string(12, ' ') + "5 |" + block_rule),
            outkorv.end());
  EXPECT_EQ(count_prefix(outkorv, "FINAL CONFIGURATION"), 1);
  EXPECT_EQ(count_prefix(outkorv, "  Temperature          = "), 4);
  EXPECT_EQ(count_prefix(outkorv, "  Total         Energy = "), 4);
}

TEST_F(StatusOutput, ContinuedRunAppendsToTheStatusFiles) {
  write_file("ENE", "earlier line\n");
  write_file("POS", "earlier frame\n");
  s.i_algo.status_output_freq = 5;
  // Reference energies from the restart block.
  s.sys.e_pot_0 = -3.0;
  s.sys.e_total_0 = -3.0;

  testing::internal::CaptureStdout();
  for (int step = 40; step <= 45; ++step) call(step);
  const Lines out = split_lines(testing::internal::GetCapturedStdout());
  EXPECT_EQ(out.size(), 6u + 1u);  // the first call writes no records, so only step 45 repeats its line

  EXPECT_DOUBLE_EQ(s.sys.e_pot_0, -3.0);
  const Lines ene = read_lines("ENE");
  ASSERT_EQ(ene.size(), 2u);
  EXPECT_EQ(ene[0], "earlier line");
  // step 45: e_pot = 12.5, e_pot - e_pot_0 = 15.5; e_total = 23.75, change 26.75
  EXPECT_EQ(ene[1],
            "   45 0.450000E+02   4500.00  0.112500000000E+02  0.155000000000E+02  0.267500000000E+02");
  EXPECT_EQ(read_lines("POS").front(), "earlier frame");
  EXPECT_EQ(frames("POS"), 1);

  // Status blocks on the main output for both status steps.
  const Lines outkorv = file_lines("OUTKORV");
  EXPECT_EQ(count_prefix(outkorv, " " + block_rule + "|"), 2);
}

struct EneCase {
  const char* name;
  int algorithm;
  const char* header;
  std::vector<const char*> records;
};

void PrintTo(const EneCase& c, std::ostream* os) { *os << c.name; }

class EneRecords : public StatusOutput, public ::testing::WithParamInterface<EneCase> {};

TEST_P(EneRecords, SecondColumn) {
  const EneCase& c = GetParam();
  s.i_algo.algorithm = c.algorithm;
  const double e_pot[] = {-1.0, -1.5, -1.75};
  testing::internal::CaptureStdout();
  for (int step = 0; step <= 2; ++step) {
    s.sys.step = step;
    s.sys.e_pot = e_pot[step];
    s.sys.max_force = 0.5;
    status();
  }
  testing::internal::GetCapturedStdout();
  Lines want = {c.header};
  want.insert(want.end(), c.records.begin(), c.records.end());
  EXPECT_EQ(read_lines("ENE"), want);
  EXPECT_EQ(count_prefix(file_lines("OUTKORV"), "  Temperature          = "), 0);
}

INSTANTIATE_TEST_SUITE_P(Algorithms, EneRecords,
                         ::testing::Values(
                             // The relaxation records the change since the previous record.
                             EneCase{"Relaxation",
                                     1,
                                     "#Step  dEpot ions (eV)    Max force (eV)",
                                     {"    0  0.000000000000E+00  0.500000000000E+00",
                                      "    1 -0.500000000000E+00  0.500000000000E+00",
                                      "    2 -0.250000000000E+00  0.500000000000E+00"}},
                             // Other algorithms count the change from step 0.
                             EneCase{"FixedVelocities",
                                     3,
                                     "#Step  Epot ions (eV)     Max force (eV)",
                                     {"    0  0.000000000000E+00  0.500000000000E+00",
                                      "    1 -0.500000000000E+00  0.500000000000E+00",
                                      "    2 -0.750000000000E+00  0.500000000000E+00"}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(StatusOutput, RenamedStatusFile) {
  status_file_names[1] = "my_velocities";
  s.i_algo.status_file_mask |= status_vel_bit;
  testing::internal::CaptureStdout();
  call(0);
  call(1);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(frames("my_velocities"), 2);
  EXPECT_FALSE(fs::exists("VEL"));
}

struct EigCase {
  const char* name;
  int algorithm;
  bool eig_state;
  int reports;
};

void PrintTo(const EigCase& c, std::ostream* os) { *os << c.name; }

class EigFile : public StatusOutput, public ::testing::WithParamInterface<EigCase> {};

TEST_P(EigFile, BothDiagonalisationAlgorithms) {
  const EigCase& c = GetParam();
  write_file("EIG", "earlier run\n");
  s.i_algo.status_file_mask |= status_eig_bit;
  s.elec_algo.gs = s.elec_algo.md = s.elec_algo.current = c.algorithm;
  if (c.eig_state) s.make_eig_state();
  testing::internal::CaptureStdout();
  call(0);
  call(1);
  call(1, true);
  testing::internal::GetCapturedStdout();
  const Lines eig = read_lines("EIG");
  if (c.reports > 0) {
    EXPECT_EQ(count_prefix(eig, "fermi level : "), c.reports);
    EXPECT_EQ(count_prefix(eig, "earlier run"), 0);
  } else {
    EXPECT_EQ(eig, Lines{"earlier run"});
  }
  // The final block shows the eigenvalues when there are any.
  EXPECT_EQ(count_prefix(file_lines("OUTKORV"), "fermi level : "), c.reports > 0 ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Algorithms, EigFile,
                         ::testing::Values(EigCase{"Diagonalisation2", 2, true, 2},
                                           EigCase{"Diagonalisation3", 3, true, 2},
                                           EigCase{"KernelPolynomials", 4, false, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Static run, final block, wave functions, failures
// ---------------------------------------------------------------------------

TEST_F(StatusOutput, StaticRunReport) {
  write_file("EIG", "earlier\n");
  s.i_algo.n_steps = -1;
  s.i_algo.status_file_mask |= status_eig_bit;
  s.elec_algo.current = 2;
  s.model.pair_pot_used = true;
  s.make_eig_state();
  s.sys.e_pot = -7.5;
  testing::internal::CaptureStdout();
  status();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

  // No status files, no numbered copies; "POSCONT" without a restart block.
  EXPECT_FALSE(fs::exists("ENE"));
  EXPECT_FALSE(fs::exists("POS"));
  EXPECT_FALSE(fs::exists("POSCONT.001"));
  EXPECT_EQ(read_file("POSCONT").find("Restart"), std::string::npos);
  const Lines eig = read_lines("EIG");
  EXPECT_EQ(eig.front(), "earlier");
  EXPECT_EQ(count_prefix(eig, "fermi level : "), 1);

  const Lines out = file_lines("OUTKORV");
  for (const char* label :
       {" Repulsive       Energy = ", " Tight-binding   Energy = ", " Fermi         Energy = ",
        " Energy gap           = ", " Potential       Energy = ", " Atomic        Energy = "})
    EXPECT_EQ(count_prefix(out, std::string(" ") + label), 1) << label;
  EXPECT_EQ(count_prefix(out, "fermi level : "), 1);
  EXPECT_NE(std::find(out.begin(), out.end(), free_str(" Potential       Energy = ", -7.5, " eV")),
            out.end());
}

TEST_F(StatusOutput, FinalCallWritesNoRecords) {
  testing::internal::CaptureStdout();
  call(0);
  call(1);
  call(1, true);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(read_lines("ENE").size(), 3u);
  EXPECT_EQ(frames("POS"), 2);
  const Lines out = file_lines("OUTKORV");
  EXPECT_EQ(count_prefix(out, "FINAL CONFIGURATION"), 1);
  EXPECT_EQ(count_prefix(out, " " + block_rule + "|"), 2);
  EXPECT_TRUE(fs::exists("POSCONT.002"));
}

TEST_F(StatusOutput, ClosingCallAtStepZeroKeepsTheRecords) {
  // A run that ends at step 0 (a relaxation converged at once) closes at
  // step 0: its records and reference energies stay.
  s.i_algo.algorithm = 1;
  testing::internal::CaptureStdout();
  call(0);
  s.sys.step = 0;
  s.sys.final_call = true;
  s.sys.e_pot = -20.0;
  status();
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(read_lines("ENE").size(), 2u);
  EXPECT_EQ(frames("POS"), 1);
  EXPECT_DOUBLE_EQ(s.sys.e_pot_0, -10.0);
}

TEST_F(StatusOutput, WaveFunctionsSavedAtTheEnd) {
  s.elec_algo.current = 2;
  s.elec_algo.save_wfs = 1;
  s.make_eig_state();
  testing::internal::CaptureStdout();
  call(0);
  EXPECT_FALSE(fs::exists("WFS"));
  call(0, true);
  testing::internal::GetCapturedStdout();
  // One record of 16 n_dim bytes per state and k-point.
  ASSERT_TRUE(fs::exists("WFS"));
  EXPECT_EQ(fs::file_size("WFS"), static_cast<std::uintmax_t>(16 * s.elec.n_dim * s.elec.n_states));
  const Lines out = file_lines("OUTKORV");
  EXPECT_EQ(count_prefix(out, "saving wave-functions to WFS...done!"), 1);
}

TEST_F(StatusOutput, StatusFileThatCannotBeCreatedIsFatal) {
  fs::create_directory("ENE");
  testing::internal::CaptureStdout();
  EXPECT_THROW(call(0), ProgramStop);
  testing::internal::GetCapturedStdout();
  const std::string err = read_file("ERRKORV");
  EXPECT_NE(err.find("FATAL ERROR"), std::string::npos);
  EXPECT_NE(err.find("could not create the status file ENE: Is a directory"), std::string::npos) << err;
}

// The configuration is written under a temporary name and only then put in
// place with its copies: when it cannot be written, "POSCONT" and its copies
// stay as they were, in a static run as in a run with steps.
TEST_F(StatusOutput, ConfigurationThatCannotBeWrittenKeepsTheEarlierFiles) {
  for (const int n_steps : {-1, 10}) {
    SCOPED_TRACE(n_steps);
    s.i_algo.n_steps = n_steps;
    s.sys.first_status = false;
    write_file("POSCONT", "previous\n");
    write_file("POSCONT.001", "older\n");
    fs::create_directory("POSCONT.tmp");
    testing::internal::CaptureStdout();
    EXPECT_THROW(call(3), ProgramStop);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(read_file("POSCONT"), "previous\n");
    EXPECT_EQ(read_file("POSCONT.001"), "older\n");
    EXPECT_FALSE(fs::exists("POSCONT.002"));
    EXPECT_NE(read_file("ERRKORV").find("could not open the file POSCONT.tmp on unit: Is a directory"),
              std::string::npos)
        << read_file("ERRKORV");
    fs::remove("POSCONT.tmp");
    open_units();
  }
  // Written, it takes the name and leaves no temporary behind.
  s.i_algo.n_steps = -1;
  testing::internal::CaptureStdout();
  call(3);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(read_lines("POSCONT").front().rfind("a_1 =", 0), 0u);
  EXPECT_FALSE(fs::exists("POSCONT.tmp"));
}

// A step whose numbers are not finite is refused before anything of it is
// written: no record, no configuration, and the report names the quantity,
// the ion and the step.
TEST_F(StatusOutput, StepThatIsNotFiniteWritesNothing) {
  testing::internal::CaptureStdout();
  call(0);
  testing::internal::GetCapturedStdout();
  const std::string poscont = read_file("POSCONT");
  const std::string ene = read_file("ENE");
  s.box.ions.v(2, 2) = std::numeric_limits<double>::quiet_NaN();
  testing::internal::CaptureStdout();
  EXPECT_THROW(call(1), ProgramStop);
  EXPECT_EQ(testing::internal::GetCapturedStdout().find("    1 "), std::string::npos);
  EXPECT_EQ(read_file("POSCONT"), poscont);
  EXPECT_FALSE(fs::exists("POSCONT.001"));
  EXPECT_EQ(read_file("ENE"), ene);
  EXPECT_NE(read_file("ERRKORV").find("the velocity of ion 2 at step 1 is not finite:"), std::string::npos)
      << read_file("ERRKORV");
}

}  // namespace
}  // namespace korv
