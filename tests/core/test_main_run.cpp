// The program run end to end in a scratch directory.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "scratch_dir.hpp"

namespace korv {
namespace {

using test::read_lines;
using test::run_command;
using test::ScratchDir;

// Checks the fixed texts and the shape of the output, since times differ between runs.
TEST(MainRun, RunFilesTimingAndTraceLines) {
  ScratchDir dir;
  std::string out;
  ASSERT_EQ(run_command(KORV_EXE, out), 0);
  EXPECT_NE(out.find(" Entering main_korv:main_korv on PE=            0\n"), std::string::npos) << out;
  EXPECT_NE(out.find(" Leaving main_korv:main_korv on PE=            0\n"), std::string::npos) << out;
  const auto outk = read_lines("OUTKORV");
  // The size checks are fatal because the lines are indexed next; below, size() - 2 would wrap
  // around for a shorter timings file.
  ASSERT_GE(outk.size(), 26u);
  EXPECT_EQ(outk[0].substr(0, 23), "File Name: = OUTKORV   ");
  EXPECT_EQ(outk.back(), " -- KORV end --");
  const auto err = read_lines("ERRKORV");
  ASSERT_GE(err.size(), 23u);
  EXPECT_EQ(err[0].substr(0, 23), "File Name: = ERRKORV   ");
  const auto tim = read_lines("timings");
  ASSERT_GE(tim.size(), 2u);
  // The pattern must match the whole line, so stray text after the number fails too.
  EXPECT_TRUE(std::regex_match(tim[tim.size() - 2], std::regex(" Time of day interval  +[-0-9.E+]+ *")))
      << tim[tim.size() - 2];
  EXPECT_TRUE(std::regex_match(tim.back(), std::regex(" main_korv +[-0-9.E+]+ *"))) << tim.back();
}

TEST(MainRun, UnwritableRunFileStopsNonZero) {
  ScratchDir dir;
  // A directory of that name makes opening the file for writing fail, even for a user whom file
  // permissions would not stop.
  std::filesystem::create_directory("ERRKORV");
  std::string out;
  EXPECT_NE(run_command(KORV_EXE, out), 0);
}

}  // namespace
}  // namespace korv
