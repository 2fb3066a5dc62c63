// Tests of the clocks, the clock stack and the free-memory probe.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>

#ifdef __linux__
#include <sys/resource.h>
#endif

#include "core/error_module.hpp"
#include "core/format_module.hpp"
#include "core/freemem.hpp"
#include "core/io_module.hpp"
#include "core/timing_module.hpp"
#include "scratch_dir.hpp"

namespace {

// Burns processor time for at least `seconds` of CPU clock.
double burn_cpu(double seconds) {
  const double t0 = korv::utime();
  volatile double x = 0.0;
  while (korv::utime() - t0 < seconds)
    for (int i = 0; i < 10000; ++i) x = x + std::sqrt(static_cast<double>(i));
  return x;
}

using korv::test::read_file;

TEST(ClockTest, ProcessorTimeAdvancesWithWork) {
  double a1 = 0.0, a2 = -1.0;
  korv::vtime(a1, a2);
  EXPECT_EQ(a1, a2);
  const double t0 = korv::utime();
  const double m0 = korv::mvtime();
  burn_cpu(0.05);
  EXPECT_GE(korv::utime() - t0, 0.05);
  EXPECT_GE(korv::mvtime() - m0, 0.05);
  double b1 = 0.0, b2 = 0.0;
  korv::cvtime(b1, b2);
  EXPECT_GE(b1 - a1, 0.05);
}

TEST(ClockTest, ThreadIntervalClockCountsTheTimeBetweenTwoReadings) {
  // Never backwards, fine enough for a single row of work, and a sleep of
  // 30 ms counts as 30 ms, with or without processor time spent.
  double prev = korv::thread_interval_clock();
  double smallest_step = 1.0;
  for (int i = 0; i < 1000; ++i) {
    const double t = korv::thread_interval_clock();
    EXPECT_GE(t, prev);
    if (t > prev) smallest_step = std::min(smallest_step, t - prev);
    prev = t;
  }
  EXPECT_LT(smallest_step, 1e-5);
  const double t0 = korv::thread_interval_clock();
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  const double slept = korv::thread_interval_clock() - t0;
  EXPECT_GE(slept, 0.029);
  EXPECT_LT(slept, 5.0);
  const double t1 = korv::thread_interval_clock();
  burn_cpu(0.05);
  EXPECT_GE(korv::thread_interval_clock() - t1, 0.049);
}

TEST(ClockTest, WallClockFollowsSystemTime) {
  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  const double t0 = korv::timeofday();
  EXPECT_NEAR(t0, now, 1.0);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  const double t1 = korv::ctimeofday();
  EXPECT_GE(t1 - t0, 0.025);
  EXPECT_LT(t1 - t0, 5.0);
}

// The clock stack writes its messages on the error file, captured here.
class ClockStackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(korv::open_unit(korv::err_unit, path_.string(), korv::OpenStatus::replace));
  }
  void TearDown() override { korv::close_unit(korv::err_unit); }
  std::string errors() {
    korv::close_unit(korv::err_unit);
    const std::string s = read_file(path_);
    korv::open_unit(korv::err_unit, path_.string(), korv::OpenStatus::append);
    return s;
  }
  korv::test::ScratchDir dir;
  const std::filesystem::path path_ = dir.path() / "clock_errors";
};

TEST_F(ClockStackTest, NestingLimitAndEmptyStack) {
  korv::stop_clock();
  EXPECT_EQ(errors(), korv::free_str("There is no clock running ...") + "\n");

  // The stack was left empty: exactly max_clocks clocks fit.
  for (int i = 0; i < korv::max_clocks; ++i) korv::start_clock();
  EXPECT_EQ(errors(), korv::free_str("There is no clock running ...") + "\n");
  EXPECT_THROW(korv::start_clock(), korv::ProgramStop);
  const std::string overflow = read_file(path_);
  EXPECT_NE(overflow.find(korv::free_str("Cannot have more than ", 100, " timers")), std::string::npos)
      << overflow;

  // The refused clock was not counted: max_clocks stops empty the stack.
  ASSERT_TRUE(korv::open_unit(korv::err_unit, path_.string(), korv::OpenStatus::replace));
  for (int i = 0; i < korv::max_clocks; ++i) korv::stop_clock();
  EXPECT_EQ(errors(), "");
  korv::stop_clock();
  EXPECT_EQ(errors(), korv::free_str("There is no clock running ...") + "\n");
}

TEST_F(ClockStackTest, TimingOfTheClockStoppedLast) {
  korv::start_clock();
  const double t0 = korv::utime();
  korv::start_clock();
  burn_cpu(0.03);
  korv::stop_clock();
  const double inner = korv::utime() - t0;
  burn_cpu(0.03);
  const double outer_now = korv::utime() - t0;
  korv::stop_clock();

  // The outer clock (level 1) was stopped last.
  const double doubled = korv::get_timing();
  EXPECT_GE(doubled, 2.0 * outer_now - 0.01);

  const int unit = korv::next_free_unit();
  const auto p = path_.string() + ".timing";
  ASSERT_TRUE(korv::open_unit(unit, p, korv::OpenStatus::replace));
  korv::print_timing(unit);
  korv::close_unit(unit);
  const std::string line = read_file(p);
  std::filesystem::remove(p);
  const std::string head = " CPU time : ";
  ASSERT_EQ(line.substr(0, head.size()), head) << line;
  double t = -1.0;
  std::istringstream value(line.substr(head.size()));
  ASSERT_TRUE(value >> t) << line;
  EXPECT_GE(t, outer_now - 0.01);
  EXPECT_GT(t, inner);
}

TEST(FreeMemTest, LargestTryWhenMemoryIsPlenty) {
  const int kb = korv::cfree_mem();
  EXPECT_GE(kb, 0);
  EXPECT_LE(kb, 1000000);
  EXPECT_EQ(kb % 1000, 0);
  void* p = std::malloc(1024000000);
  if (p == nullptr) GTEST_SKIP() << "no gigabyte block available here";
  std::free(p);
  EXPECT_EQ(korv::cfree_mem(), 1000000);
}

#ifdef __linux__
// Under a limit of the address space the probe shrinks its block in steps of
// 1,024,000 bytes until one fits; run in a child process so that the limit does
// not reach the other tests.
int probe_under_limit(long headroom) {
  const long used = korv::test::address_space_bytes();
  if (used < 0) return 2;
  rlimit lim{};
  if (getrlimit(RLIMIT_AS, &lim) != 0) return 3;
  lim.rlim_cur = static_cast<rlim_t>(used + headroom);
  if (setrlimit(RLIMIT_AS, &lim) != 0) return 3;
  const int kb = korv::cfree_mem();
  // The block found fits in the headroom and is a whole number of steps.
  if (kb % 1000 != 0) return 4;
  if (kb >= 1000000 || kb * 1024L > headroom) return 5;
  if (kb * 1024L < headroom / 2) return 6;
  return 0;
}

TEST(FreeMemDeathTest, ShrinksUntilABlockFits) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(probe_under_limit(300L * 1024 * 1024)), ::testing::ExitedWithCode(0), "");
}
#endif

}  // namespace
