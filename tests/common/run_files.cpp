// Test helpers of the run files: the fixture that opens them in a scratch directory and the error
// file read back.
#include "run_files.hpp"

namespace korv::test {

std::string error_file_text() {
  flush_unit(err_unit);
  return read_file("ERRKORV");
}

void RunFilesTest::SetUp() {
  trace_reset();
  debug = 0;
  open_units();
}

void RunFilesTest::TearDown() {
  close_all_units();
  trace_reset();
}

std::vector<std::string> RunFilesTest::file_lines(const std::string& name) {
  close_all_units();
  return read_lines(name);
}

}  // namespace korv::test
