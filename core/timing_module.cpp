// The CPU and wall clocks behind the timing lines, and a stack of nested clocks.
#include "core/timing_module.hpp"

#include <array>
#include <chrono>

#include "core/error_module.hpp"
#include "core/io_module.hpp"

namespace korv {

namespace {
// Readings per level 1..max_clocks; level max_clocks+1 stays zero so that the
// level above a full stack can always be read.
struct ClockStack {
  int depth = 0;
  std::array<double, max_clocks + 2> start1{};
  std::array<double, max_clocks + 2> start2{};
  std::array<double, max_clocks + 2> stop1{};
  std::array<double, max_clocks + 2> stop2{};
};
ClockStack clocks;
}  // namespace

double utime() { return cutime(); }

double timeofday() { return ctimeofday(); }

double thread_interval_clock() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

void vtime(double& t1, double& t2) { cvtime(t1, t2); }

void start_clock() {
  if (clocks.depth + 1 > max_clocks) {
    write_free(err_unit, "Cannot have more than ", max_clocks, " timers");
    stop_program("");
  }
  ++clocks.depth;
  vtime(clocks.start1[clocks.depth], clocks.start2[clocks.depth]);
}

void stop_clock() {
  if (clocks.depth == 0) {
    write_free(err_unit, "There is no clock running ...");
    return;
  }
  vtime(clocks.stop1[clocks.depth], clocks.stop2[clocks.depth]);
  --clocks.depth;
}

double get_timing() {
  double t1 = 0.0;
  double t2 = 0.0;
  vtime(t1, t2);
  const int level = clocks.depth + 1;
  return t1 + t2 - clocks.start1[level] - clocks.start2[level];
}

void print_timing(int unit) {
  const int level = clocks.depth + 1;
  write_free(unit, "CPU time : ", clocks.stop1[level] - clocks.start1[level]);
}

}  // namespace korv
