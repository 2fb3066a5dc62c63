// Test helpers: a fixture that runs in a scratch directory with the run files open, the error
// file read back, and the lines a print routine writes on a unit of its own.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "core/error_module.hpp"
#include "core/io_module.hpp"
#include "scratch_dir.hpp"

namespace korv::test {

/// The error file "ERRKORV" as written so far; the units stay open.
std::string error_file_text();

/// Lines that `write(unit)` puts on `unit`, connected for the call to the
/// file `file` of the current directory.
template <class Write>
std::vector<std::string> unit_lines(int unit, const std::string& file, Write&& write) {
  EXPECT_TRUE(open_unit(unit, file, OpenStatus::replace)) << file;
  write(unit);
  close_unit(unit);
  return read_lines(file);
}

/// The same on the first free unit.
template <class Write>
std::vector<std::string> unit_lines(const std::string& file, Write&& write) {
  return unit_lines(next_free_unit(), file, std::forward<Write>(write));
}

/// Runs in a scratch directory with "OUTKORV", "ERRKORV" and the timings file
/// open, the trace stack empty and tracing off.
class RunFilesTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  /// Lines of a run file after closing the units.
  static std::vector<std::string> file_lines(const std::string& name);
  /// The error file as written so far.
  static std::string error_file() { return error_file_text(); }

  ScratchDir dir;
};

}  // namespace korv::test
