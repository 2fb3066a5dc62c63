// The program run end to end in a scratch directory.
#include <gtest/gtest.h>

#include <filesystem>

#include "scratch_dir.hpp"

namespace korv {
namespace {

using test::read_lines;
using test::run_command;
using test::ScratchDir;

// Both tests run the program in a scratch directory and judge it by its exit status. Without input
// files it stops with status 1, and the trace on standard output, OUTKORV and ERRKORV are then
// checked line by line.
TEST(MainRun, EmptyDirectoryStopsWithFullReport) {
  ScratchDir dir;
  std::string out;
  EXPECT_EQ(run_command(KORV_EXE, out), 1);
  EXPECT_NE(out.find(" Entering main_korv:main_korv on PE=            0\n"), std::string::npos) << out;
  EXPECT_NE(out.find(" Calling stack :\n"), std::string::npos) << out;
  const auto outk = read_lines("OUTKORV");
  ASSERT_GE(outk.size(), 26u);
  EXPECT_EQ(outk[0].substr(0, 23), "File Name: = OUTKORV   ");
  EXPECT_EQ(outk.back(), " -- KORV end --");
  const auto err = read_lines("ERRKORV");
  // An assertion that ends the test here keeps the indices up to err[27] inside the vector.
  ASSERT_GE(err.size(), 28u);
  EXPECT_EQ(err[0].substr(0, 23), "File Name: = ERRKORV   ");
  EXPECT_EQ(err[23].substr(0, 16), " FATAL ERROR No ");
  EXPECT_NE(err[25].find("POSKORV"), std::string::npos) << err[25];
  EXPECT_EQ(err[26], "        POSKORV: No such file or directory");
  EXPECT_EQ(err[27], " ABORTING KORV !");
}

TEST(MainRun, UnwritableRunFileStopsNonZero) {
  ScratchDir dir;
  // A directory holding the name ERRKORV cannot be opened as a file for writing.
  std::filesystem::create_directory("ERRKORV");
  std::string out;
  EXPECT_NE(run_command(KORV_EXE, out), 0);
}

}  // namespace
}  // namespace korv
