// The checked writes of the unit layer: a write, flush or close that fails ends the run naming the
// file and the system's reason, a file appended to is cut back to its last complete record, and a
// report that the error file cannot take goes to standard error.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/error_module.hpp"
#include "core/io_module.hpp"
#include "run_files.hpp"

namespace korv {
namespace {

using test::read_file;
using test::write_file;

constexpr int data_unit = 30;

class WriteChecks : public test::RunFilesTest {
 protected:
  void TearDown() override {
    io_limit_bytes(-1);
    RunFilesTest::TearDown();
  }
};

struct FailureCase {
  const char* name;
  /// the file written: a regular file with room for 10 bytes, or the full device
  const char* file;
  /// the writes; the one that fails ends the run
  std::function<void()> write;
  /// the routine of the layer that finds the failure
  const char* procedure;
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class FailedWrite : public WriteChecks, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(FailedWrite, IsFatalNamingTheFileAndTheReason) {
  const FailureCase& c = GetParam();
  const bool device = std::string(c.file) == "/dev/full";
  if (device && !std::filesystem::exists(c.file)) GTEST_SKIP() << "no /dev/full";
  ASSERT_TRUE(open_unit(data_unit, c.file, OpenStatus::replace, Access::sequential));
  if (!device) io_limit_bytes(10, c.file);
  EXPECT_THROW(c.write(), ProgramStop);
  EXPECT_FALSE(unit_connected(data_unit));
  const std::string err = read_file("ERRKORV");
  EXPECT_NE(err.find(" FATAL ERROR No            28\nOccured in procedure " + std::string(c.procedure) +
                     " in module io_module\n        could not write the file " + c.file +
                     ": No space left on device\n ABORTING KORV !\n"),
            std::string::npos)
      << err;
}

INSTANTIATE_TEST_SUITE_P(
    Writes, FailedWrite,
    ::testing::Values(FailureCase{"line", "data", [] { write_line(data_unit, std::string(40, 'x')); },
                                  "write_line"},
                      FailureCase{"formatted_lines", "data",
                                  [] {
                                    write_fmt(data_unit, "(I5)", 1);
                                    write_fmt(data_unit, "(3E25.16)", 1.0, 2.0, 3.0);
                                  },
                                  "write_line"},
                      FailureCase{"text_left_open_at_the_close", "data",
                                  [] {
                                    write_partial(data_unit, std::string(40, 'x'));
                                    close_unit(data_unit);
                                  },
                                  "close_unit"},
                      FailureCase{"flush_on_the_full_device", "/dev/full",
                                  [] {
                                    write_line(data_unit, "taken into the stream's buffer");
                                    flush_unit(data_unit);
                                  },
                                  "flush_unit"},
                      FailureCase{"close_on_the_full_device", "/dev/full",
                                  [] {
                                    write_line(data_unit, "taken into the stream's buffer");
                                    close_unit(data_unit);
                                  },
                                  "close_unit"}),
    [](const auto& info) { return std::string(info.param.name); });

// A direct-access record is checked as a whole, its padding included.
TEST_F(WriteChecks, FailedRecordIsFatal) {
  ASSERT_TRUE(open_unit(data_unit, "records", OpenStatus::replace, Access::direct, Form::unformatted, 64));
  const std::vector<double> rec = {1.0, 2.0};
  EXPECT_TRUE(write_record(data_unit, 1, rec.data(), 16));
  io_limit_bytes(40, "records");  // the 16 bytes of data fit, the padding to 64 does not
  EXPECT_THROW(write_record(data_unit, 2, rec.data(), 16), ProgramStop);
  EXPECT_NE(read_file("ERRKORV").find("Occured in procedure write_record in module io_module\n"
                                      "        could not write the file records: No space left on device"),
            std::string::npos);
}

// A limit on one file leaves the others alone.
TEST_F(WriteChecks, OtherFilesAreWrittenOn) {
  ASSERT_TRUE(open_unit(data_unit, "data", OpenStatus::replace));
  io_limit_bytes(0, "elsewhere");
  for (int i = 0; i < 1000; ++i) write_line(data_unit, "a line of the file");
  close_unit(data_unit);
  EXPECT_EQ(std::filesystem::file_size("data"), 1000u * 19u);
}

// What a failed append wrote is cut off again, so that a later run appends
// after the last complete record.
TEST_F(WriteChecks, FailedAppendLeavesTheCompleteRecords) {
  write_file("ENE", "#header\n    0 record\n");
  ASSERT_TRUE(open_unit(data_unit, "ENE", OpenStatus::append));
  write_line(data_unit, "    1 record");
  io_limit_bytes(5, "ENE");
  EXPECT_THROW(write_line(data_unit, "    2 record that does not fit"), ProgramStop);
  EXPECT_EQ(read_file("ENE"), "#header\n    0 record\n");
}

// An error file that cannot take the report leaves it to standard error,
// with the reason; the report is not repeated for the error file itself.
TEST_F(WriteChecks, ReportThatTheErrorFileCannotTakeGoesToStandardError) {
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  ASSERT_TRUE(open_unit(err_unit, "/dev/full", OpenStatus::replace));
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  EXPECT_THROW(fatal_error("the reason of the stop", 7, "caller", "caller_module"), ProgramStop);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            " FATAL ERROR No             7\n"
            "Occured in procedure caller in module caller_module\n"
            "        the reason of the stop\n"
            " ABORTING KORV !\n"
            "The report could not be written to the file ERRKORV: No space left on device\n");
  EXPECT_FALSE(unit_connected(out_unit));
}

}  // namespace
}  // namespace korv
