// Unit table, run files, fatal errors and warnings, call tracing and guarded allocation.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <system_error>

#include "core/allocate_module.hpp"
#include "core/error_module.hpp"
#include "core/io_module.hpp"
#include "scratch_dir.hpp"
#include "text_patterns.hpp"

namespace korv {
namespace {

using test::read_lines;
using test::ScratchDir;

class RunFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    trace_reset();
    debug = 0;
  }
  void TearDown() override {
    close_all_units();
    trace_reset();
  }
  ScratchDir dir;
};

TEST_F(RunFiles, NextFreeUnitSkipsStandardStreams) {
  EXPECT_EQ(next_free_unit(), 1);
  open_units();
  EXPECT_EQ(next_free_unit(), 1);
  for (int u = 1; u <= max_unit; ++u)
    if (u != 5 && u != 6 && !unit_connected(u)) {
      ASSERT_TRUE(open_unit(u, "f" + std::to_string(u), OpenStatus::replace));
    }
  EXPECT_EQ(next_free_unit(), -1);
  close_unit(3);
  EXPECT_EQ(next_free_unit(), 3);
}

TEST_F(RunFiles, HeaderLayout) {
  open_units();
  close_units();
  for (const char* name : {"OUTKORV", "ERRKORV"}) {
    const auto lines = read_lines(name);
    ASSERT_GE(lines.size(), 23u) << name;
    std::string padded = name;
    padded.resize(10, ' ');
    const test::Pattern first("File Name: = " + padded +
                              "   Program Executed on: [0-9]{2}/[0-9]{2}/[0-9]{2},  at: [0-9]{2}:[0-9]{2}");
    EXPECT_TRUE(test::matches(lines[0], first)) << lines[0];
    EXPECT_EQ(lines[0].size(), 67u);
    EXPECT_EQ(lines[1], std::string(80, '='));
    // banners: seven rows each, the block indented as a whole
    std::size_t indent = 80;
    for (int r = 2; r <= 8; ++r) {
      EXPECT_GE(lines[r].size(), 54u);
      EXPECT_LE(lines[r].size(), 55u);
      indent = std::min(indent, lines[r].find_first_not_of(' '));
    }
    EXPECT_GE(indent, 24u);
    EXPECT_LE(indent, 27u);
    EXPECT_EQ(lines[9], std::string(34, ' '));
    indent = 80;
    for (int r = 10; r <= 16; ++r) {
      EXPECT_EQ(lines[r].size(), 55u);
      indent = std::min(indent, lines[r].find_first_not_of(' '));
    }
    EXPECT_GE(indent, 27u);
    EXPECT_LE(indent, 30u);
    EXPECT_EQ(lines[17], std::string(80, '='));
    EXPECT_EQ(lines[18], "   THIS IS THE SERIAL VERSION");
    EXPECT_EQ(lines[19], "   COMPILED FOR MULTIPLE K-POINTS");
    EXPECT_EQ(lines[20], "   ALL WAVE-FUNCTIONS WILL BE KEPT IN MEMORY");
    EXPECT_EQ(lines[21], "   REAL AND IMAGINARY PARTS OF WAVE-FUNCTIONS STORED SEPARATELY");
    EXPECT_EQ(lines[22], std::string(80, '='));
  }
  const auto out = read_lines("OUTKORV");
  ASSERT_EQ(out.size(), 26u);
  EXPECT_TRUE(test::matches(out[23], "    Program Terminated on: [0-9/]{8},  at: [0-9:]{5}"));
  EXPECT_EQ(out[24], "");
  EXPECT_EQ(out[25], " -- KORV end --");
  EXPECT_EQ(read_lines("ERRKORV").size(), 23u);  // no footer on the error file
  EXPECT_TRUE(read_lines("timings").empty());
}

// The header line shows the clock reading it is given; a reading a second
// before midnight on New Year's Eve is where two readings would disagree in
// every field.
TEST_F(RunFiles, HeadersShowOneClockReading) {
  std::tm when{};
  when.tm_year = 126;  // 2026
  when.tm_mon = 11;
  when.tm_mday = 31;
  when.tm_hour = 23;
  when.tm_min = 59;
  when.tm_sec = 59;
  EXPECT_EQ(header_date(when), "12/31/26");
  EXPECT_EQ(header_time(when), "23:59");
  open_units();
  print_header(out_unit, when);
  print_header(err_unit, when);
  close_units();
  EXPECT_EQ(read_lines("OUTKORV")[23], "File Name: = OUTKORV      Program Executed on: 12/31/26,  at: 23:59");
  EXPECT_EQ(read_lines("ERRKORV")[23], "File Name: = ERRKORV      Program Executed on: 12/31/26,  at: 23:59");
  // the headers of a run agree with each other
  EXPECT_EQ(read_lines("OUTKORV")[0].substr(26), read_lines("ERRKORV")[0].substr(26));
}

TEST_F(RunFiles, ReopenAppendsAndRerunReplaces) {
  open_units();
  write_free(out_unit, "first");
  reopen_units();
  write_free(out_unit, "second");
  write_timing("gs_calc", 0.5);
  close_units();
  auto lines = read_lines("OUTKORV");
  EXPECT_EQ(lines[23], " first");
  EXPECT_EQ(lines[24], " second");
  EXPECT_EQ(read_lines("timings"), std::vector<std::string>{" " + std::string(11, ' ') +
                                                            "0 gs_calc   0.5000000000000000      sec"});
  open_units();
  close_units();
  EXPECT_EQ(read_lines("OUTKORV").size(), 26u);
}

TEST_F(RunFiles, NonAdvancingWriteIsContinued) {
  ASSERT_TRUE(open_unit(30, "part", OpenStatus::replace));
  write_fmt_partial(30, "(A,I3)", "n=", 5);
  write_fmt(30, "(A)", " done");
  write_partial(30, "x");
  close_unit(30);
  EXPECT_EQ(read_lines("part"), (std::vector<std::string>{"n=  5 done", "x"}));
}

TEST_F(RunFiles, FileCountLinesRewinds) {
  test::write_file("three", "a\nb\nc\n");
  test::write_file("empty", "");
  ASSERT_TRUE(open_unit(31, "three", OpenStatus::old));
  EXPECT_EQ(file_count_lines(31), 3);
  std::string l;
  ASSERT_TRUE(read_line(31, l));
  EXPECT_EQ(l, "a");
  ASSERT_TRUE(open_unit(32, "empty", OpenStatus::old));
  EXPECT_EQ(file_count_lines(32), 0);
  EXPECT_FALSE(open_unit(33, "missing", OpenStatus::old));
}

// A line of up to 1 MB is read whole; a longer one (a file without line
// ends, such as /dev/zero) is fatal, naming the file and the line, counted
// from the last rewind.
TEST_F(RunFiles, LinesBeyondTheLimitAreFatalNamingFileAndLine) {
  open_units();
  testing::internal::CaptureStdout();
  const std::string longest(max_line_length, 'x');
  test::write_file("lines", "first\n" + longest + "\n" + longest + "y\n");
  ASSERT_TRUE(open_unit_read(34, "lines"));
  std::string l;
  ASSERT_TRUE(read_line(34, l));
  ASSERT_TRUE(read_line(34, l));
  EXPECT_EQ(l, longest);
  rewind_unit(34);
  ASSERT_TRUE(read_line(34, l));
  ASSERT_TRUE(read_line(34, l));
  try {
    read_line(34, l);
    ADD_FAILURE() << "a line of " << max_line_length + 1 << " characters was read";
  } catch (const ProgramStop& e) {
    EXPECT_EQ(std::string(e.what()),
              "line 3 of file lines is longer than 1048576 characters: the file is not a text file of this "
              "program");
    EXPECT_EQ(e.number, 3);
  }
  open_units();
  ASSERT_TRUE(open_unit_read(35, "/dev/zero"));
  EXPECT_THROW(read_line(35, l), ProgramStop);
  testing::internal::GetCapturedStdout();
  EXPECT_NE(test::read_file("ERRKORV").find("line 1 of file /dev/zero is longer than 1048576 characters"),
            std::string::npos);
}

TEST_F(RunFiles, DirectAccessRecords) {
  ASSERT_TRUE(open_unit(wfs_unit, "WFS", OpenStatus::replace, Access::direct, Form::unformatted, 16));
  const double a[2] = {1.5, -2.0}, b[2] = {3.0, 4.0};
  ASSERT_TRUE(write_record(wfs_unit, 2, b, sizeof b));
  ASSERT_TRUE(write_record(wfs_unit, 1, a, sizeof a));
  EXPECT_EQ(unit_file_size(wfs_unit), 32);
  double r[2];
  ASSERT_TRUE(read_record(wfs_unit, 2, r, sizeof r));
  EXPECT_EQ(r[0], 3.0);
  EXPECT_EQ(r[1], 4.0);
  EXPECT_FALSE(write_record(wfs_unit, 1, a, 32));  // longer than a record
}

TEST_F(RunFiles, FatalErrorReport) {
  open_units();
  trace_in("main_korv", "main_korv");
  trace_in("outer", "mod_a");
  trace_in("inner", "mod_b");
  testing::internal::CaptureStdout();
  EXPECT_THROW(fatal_error("something broke", 42, "inner", "mod_b"), ProgramStop);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_FALSE(unit_connected(out_unit));
  const auto err = read_lines("ERRKORV");
  ASSERT_EQ(err.size(), 27u);
  EXPECT_EQ(err[23], " FATAL ERROR No  " + std::string(10, ' ') + "42");
  EXPECT_EQ(err[24], "Occured in procedure inner in module mod_b");
  EXPECT_EQ(err[25], "        something broke");
  EXPECT_EQ(err[26], " ABORTING KORV !");
  const auto o = read_lines("OUTKORV");
  EXPECT_EQ(o.back(), " -- KORV end --");
  // the stack: a header line and three levels, each with its module name on a continuation line
  std::istringstream ss(out);
  std::vector<std::string> lines;
  for (std::string l; std::getline(ss, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), 7u) << out;
  EXPECT_EQ(lines[0], " Calling stack :");
  EXPECT_EQ(lines[1], "                1 main_korv                       ");
  EXPECT_EQ(lines[2], " main_korv                       ");
  EXPECT_EQ(lines[3], "                2 outer                           ");
  EXPECT_EQ(lines[4], " mod_a                           ");
  EXPECT_EQ(lines[5].substr(0, 23), "                3 inner");
}

// The main program's guard: any exception out of the run ends it with the
// fatal report, the footer and a non-zero status; a stop already reported
// gets no second report.
TEST_F(RunFiles, EveryFailureOfTheRunIsReportedAndExitsNonZero) {
  struct Case {
    std::string name;
    std::function<void()> failure;
    std::string message;  // empty: no fatal report expected
  };
  const std::vector<Case> cases = {
      {"bad_alloc", [] { throw std::bad_alloc(); }, "        Unexpected failure: std::bad_alloc"},
      {"filesystem",
       [] {
         throw std::filesystem::filesystem_error("cannot copy",
                                                 std::make_error_code(std::errc::permission_denied));
       },
       "        Unexpected failure: filesystem error: cannot copy: Permission denied"},
      {"not_an_exception", [] { throw 3; }, "        Unexpected failure of unknown kind"},
      {"program_stop", [] { stop_program(""); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    open_units();
    trace_in("main_korv", "main_korv");
    testing::internal::CaptureStdout();
    const int status = run_reporting_failures(c.failure);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(status, 1);
    EXPECT_FALSE(unit_connected(out_unit));
    const auto err = read_lines("ERRKORV");
    if (c.message.empty()) {
      EXPECT_EQ(err.size(), 23u);
    } else {
      ASSERT_EQ(err.size(), 27u);
      EXPECT_EQ(err[23], " FATAL ERROR No  " + std::string(11, ' ') + "0");
      EXPECT_EQ(err[24], "Occured in procedure main_korv in module main_korv");
      EXPECT_EQ(err[25], c.message);
      EXPECT_EQ(err[26], " ABORTING KORV !");
      EXPECT_EQ(read_lines("OUTKORV").back(), " -- KORV end --");
      EXPECT_NE(out.find("Calling stack :"), std::string::npos);
    }
    trace_reset();
  }
  EXPECT_EQ(run_reporting_failures([] {}), 0);
}

TEST_F(RunFiles, EmptyMessageGivesEightBlanks) {
  open_units();
  testing::internal::CaptureStdout();
  EXPECT_THROW(fatal_error("", 0, "p", "m"), ProgramStop);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(read_lines("ERRKORV")[25], std::string(8, ' '));
}

TEST_F(RunFiles, WarningReport) {
  open_units();
  warning_error("careful", "proc", "mod");
  close_units();
  const auto err = read_lines("ERRKORV");
  ASSERT_EQ(err.size(), 26u);
  EXPECT_EQ(err[23], " !!! WARNING !!!  ");
  EXPECT_EQ(err[24], "Occured in procedure proc in module mod");
  EXPECT_EQ(err[25], "        careful");
}

TEST_F(RunFiles, TraceLinesAndNameCheck) {
  open_units();
  testing::internal::CaptureStdout();
  trace_in("ions_read_in", "ions_module");
  trace_in("cell_init", "cell_module");
  trace_out("cell_other", "cell_whatever");  // differs only after the fifth character
  trace_out("ions_read_in", "ions_module");
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out,
            " Entering ions_module:ions_read_in on PE=            0\n"
            " .Entering cell_module:cell_init on PE=            0\n"
            " .Leaving cell_whatever:cell_other on PE=            0\n"
            " Leaving ions_module:ions_read_in on PE=            0\n");
  EXPECT_EQ(trace_depth(), 0);

  testing::internal::CaptureStdout();
  trace_in("a1", "m1");
  trace_in("cell_init", "cell_module");
  EXPECT_THROW(trace_out("cellXinit", "cell_module"), ProgramStop);
  testing::internal::GetCapturedStdout();
  const auto err = read_lines("ERRKORV");
  ASSERT_GE(err.size(), 31u);
  EXPECT_EQ(err[23], " pstr(1:com_name_len)  = cell_");
  EXPECT_EQ(err[24], " p_name(1:com_name_len)= cellX");
  EXPECT_EQ(err[27], " FATAL ERROR No  " + std::string(11, ' ') + "2");
  EXPECT_EQ(err[28], "Occured in procedure trace_out in module error_module");
}

TEST_F(RunFiles, TraceOutOnEmptyStackWarns) {
  open_units();
  testing::internal::CaptureStdout();
  trace_out("x", "y");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), " Leaving y:x on PE=            0\n");
  close_units();
  const auto err = read_lines("ERRKORV");
  EXPECT_EQ(err[23], " !!! WARNING !!!  ");
  EXPECT_EQ(err[25], "        trace_out called with empty stack");
}

// Past the 100 stored levels the stack counts and prints but stores nothing;
// every level unwinds without a report and the depth returns to zero.
TEST_F(RunFiles, DeepNestingUnwindsCleanly) {
  constexpr int levels = 120;
  open_units();
  testing::internal::CaptureStdout();
  for (int k = 1; k <= levels; ++k) trace_in("p" + std::to_string(k), "m" + std::to_string(k));
  EXPECT_EQ(trace_depth(), levels);
  trace_print_stack();
  for (int k = levels; k >= 1; --k) trace_out("p" + std::to_string(k), "m" + std::to_string(k));
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(trace_depth(), 0);
  close_units();
  EXPECT_EQ(read_lines("ERRKORV").size(), 23u) << "no warning or error after the header";

  std::istringstream ss(out);
  std::vector<std::string> lines;
  for (std::string l; std::getline(ss, l);) lines.push_back(l);
  // 120 entering lines, the stack (a header and 100 levels of two lines each),
  // 120 leaving lines; a trace line with many dots wraps its process number
  const auto count = [&](const std::string& word) {
    return std::count_if(lines.begin(), lines.end(),
                         [&](const std::string& l) { return l.find(word) != std::string::npos; });
  };
  EXPECT_EQ(count("Entering"), levels);
  EXPECT_EQ(count("Leaving"), levels);
  EXPECT_EQ(count("Entering m120:p120"), 1);
  EXPECT_NE(out.find(" " + std::string(levels - 1, '.') + "Entering m120:p120 on PE="), std::string::npos);
  const auto head = std::find(lines.begin(), lines.end(), " Calling stack :");
  ASSERT_GE(lines.end() - head, 201);
  EXPECT_EQ(head[197].substr(0, 20), "               99 p9");
  EXPECT_EQ(head[198], " m99                             ");
  EXPECT_EQ(head[199], "              100 Maxiumm depth of error stack rea");
  EXPECT_EQ(head[200], " Error could be deeper ...       ");
  EXPECT_NE(head[201].find("Leaving m120:p120"), std::string::npos);
  EXPECT_EQ(lines.back(), " Leaving m1:p1 on PE=            0");
}

TEST_F(RunFiles, TraceScopeFollowsDebugLevel) {
  open_units();
  testing::internal::CaptureStdout();
  { TraceScope t("quiet", "m"); }
  debug = 1;
  { TraceScope t("loud", "m"); }
  { TraceScope t("neighbours", "m", 1); }
  debug = 0;
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            " Entering m:loud on PE=            0\n Leaving m:loud on PE=            0\n");
}

TEST_F(RunFiles, GuardedAllocationCounts) {
  const auto base = get_allocated_memory();
  IntArray1 i;
  ca_integer_1d(i, 1, 10, "t%i", "p", "m");
  EXPECT_EQ(get_allocated_memory() - base, 20);
  ComplexArray3 c;
  ca_complex_3d(c, 1, 3, 1, 4, 1, 5, "t%c", "p", "m");
  EXPECT_EQ(get_allocated_memory() - base, 980);
  RealArray2 r;
  ca_real_2d(r, 0, 2, -1, -2, "t%empty", "p", "m");
  EXPECT_EQ(r.size(), 0);
  EXPECT_EQ(get_allocated_memory() - base, 980);
  RealArray2 lb;
  ca_real_2d(lb, 0, 1, -1, 1, "t%lb", "p", "m");
  lb(0, -1) = 1.0;
  lb(1, 1) = 2.0;
  EXPECT_EQ(lb.data()[0], 1.0);
  EXPECT_EQ(lb.data()[5], 2.0);
  cd_integer_1d(i, "t%i", "p", "m");
  cd_complex_3d(c, "t%c", "p", "m");
  cd_real_2d(r, "t%empty", "p", "m");
  cd_real_2d(lb, "t%lb", "p", "m");
  EXPECT_EQ(get_allocated_memory(), base);
}

// Blocks of 1 MB and more sit on 2 MB boundaries (where huge pages can back
// them), and written in full none makes the process resident by more than
// 1 MB beyond its size, whether its tail is rounded up to a huge page or left
// on small pages. (The growth of the process is measured, not the pages past
// the block: another mapping may follow it within its last huge page.)
TEST(LargeBlocks, AlignedAndResidentAtMostAMegabyteBeyondTheirSize) {
  constexpr std::size_t mb = std::size_t{1} << 20, huge = 2 * mb;
  const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  // Resident bytes of the pages of [p, p + n).
  auto resident = [&](const char* p, std::size_t n) {
    std::size_t count = 0;
    for (std::size_t off = 0; off < n; off += page) {
      unsigned char in = 0;
      if (mincore(const_cast<char*>(p + off), page, &in) == 0 && (in & 1)) count += page;
    }
    return count;
  };
  // Resident bytes of the whole process.
  auto process_resident = [&] {
    std::ifstream statm("/proc/self/statm");
    std::size_t size = 0, pages = 0;
    statm >> size >> pages;
    return pages * page;
  };
  for (const std::size_t bytes : {mb, huge - 8, huge, huge + mb / 2, huge + mb, 5 * mb + mb / 2,
                                  16 * mb + 64 * 1024}) {
    RealArray1 a;
    ca_array_unset<double, 1>(a, {1}, {static_cast<std::int64_t>(bytes / 8)}, "t%a", "p", "m");
    const std::size_t before = process_resident();
    std::fill(a.data(), a.data() + a.size(), 1.0);
    const std::size_t growth = process_resident() - before;
    const auto* p = reinterpret_cast<const char*>(a.data());
    ASSERT_EQ(reinterpret_cast<std::uintptr_t>(p) % huge, 0u) << bytes;
    EXPECT_GE(resident(p, bytes), bytes / page * page) << bytes;
#if !defined(__SANITIZE_ADDRESS__)
    // Under the address sanitizer its own allocator lays the block out, with
    // guard pages and a shadow that the writes reach as well.
    EXPECT_LE(growth, bytes + mb) << bytes;
#else
    (void)growth;
#endif
    cd_real_1d(a, "t%a", "p", "m");
  }
}

// A limit on the largest block (as the fuzz targets set one) fails larger
// arrays of numbers as the system's allocator would, on the heap and among
// the mapped blocks alike, and the guarded family reports them.
TEST_F(RunFiles, ArraysBeyondTheBlockLimitFailAsTheAllocatorWould) {
  open_units();
  testing::internal::CaptureStdout();
  const std::size_t saved = detail::max_block_bytes;
  // 64 KB: blocks of the heap.
  detail::max_block_bytes = std::size_t{64} << 10;
  RealArray1 heap;
  EXPECT_NO_THROW(heap.allocate({1}, {8192}));
  EXPECT_THROW(heap.allocate({1}, {8193}), std::bad_alloc);
  EXPECT_EQ(heap.size(), 8192);  // left as it was
  // 4 MB: blocks mapped on their own.
  detail::max_block_bytes = std::size_t{4} << 20;
  RealArray1 mapped;
  EXPECT_NO_THROW(mapped.allocate({1}, {std::int64_t{1} << 19}));
  EXPECT_THROW(mapped.allocate({1}, {(std::int64_t{1} << 19) + 1}), std::bad_alloc);
  IntArray1 guarded;
  EXPECT_THROW(ca_integer_1d(guarded, 1, (std::int64_t{1} << 20) + 1, "x%heap", "p", "m"), ProgramStop);
  detail::max_block_bytes = saved;
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(read_lines("ERRKORV")[25], "        Attempt to allocate x%heaphas failed.");
}

TEST_F(RunFiles, FailedAllocationAndBadReleaseAreFatal) {
  open_units();
  testing::internal::CaptureStdout();
  IntArray1 big;
  EXPECT_THROW(ca_integer_1d(big, 1, std::int64_t(1) << 62, "pdist%pe_map", "pdist_init", "pdist_module"),
               ProgramStop);
  auto err = read_lines("ERRKORV");
  EXPECT_EQ(err[25], "        Attempt to allocate pdist%pe_maphas failed.");
  open_units();
  // 2^40 x 2^40 reals: the element count overflows 64 bits and is refused
  // before anything is multiplied out of range or allocated.
  RealArray2 huge;
  EXPECT_THROW(ca_real_2d(huge, 1, std::int64_t(1) << 40, 1, std::int64_t(1) << 40, "x%huge", "p", "m"),
               ProgramStop);
  err = read_lines("ERRKORV");
  EXPECT_EQ(err[25], "        Attempt to allocate x%hugehas failed.");
  EXPECT_FALSE(huge.allocated());
  EXPECT_THROW((RealArray2(std::int64_t(1) << 40, std::int64_t(1) << 40)), std::length_error);
  open_units();
  RealArray1 never;
  EXPECT_THROW(cd_real_1d(never, "x%y", "p", "m"), ProgramStop);
  testing::internal::GetCapturedStdout();
  err = read_lines("ERRKORV");
  EXPECT_EQ(err[23], " FATAL ERROR No  " + std::string(10, ' ') + "-1");
  EXPECT_EQ(err[25], "        While attempting to deallocate x%y.");
}

}  // namespace
}  // namespace korv
