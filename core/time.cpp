// Low-level clocks on the C++ standard library: std::clock and the system clock.
#include "core/time.hpp"

#include <chrono>
#include <ctime>

namespace korv {

double cutime() { return static_cast<double>(std::clock()) / static_cast<double>(CLOCKS_PER_SEC); }

double mvtime() { return cutime(); }

void cvtime(double& t1, double& t2) {
  const double t = cutime();
  t1 = t;
  t2 = t;
}

double ctimeofday() {
  using namespace std::chrono;
  const auto since_epoch = duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
  const auto sec = since_epoch / 1000000;
  const auto usec = since_epoch % 1000000;
  return static_cast<double>(sec) + 1.0e-6 * static_cast<double>(usec);
}

}  // namespace korv
