// Uniform and normal random numbers: one generator state for the whole run.
//
// The uniform generator is the universal generator of G. Marsaglia and
// A. Zaman (RANMAR): a lagged Fibonacci sequence combined with an arithmetic
// sequence, all values multiples of 2^-24.
#include "core/random_module.hpp"

#include <array>
#include <cassert>
#include <chrono>
#include <cmath>
#include <cstdint>

#include "core/error_module.hpp"
#include "core/io_module.hpp"

namespace korv {

namespace {

struct RanmarState {
  std::array<double, 98> u{};  // lagged table, indices 1..97
  double c = 0.0;
  double cd = 0.0;
  double cm = 0.0;
  int i97 = 0;
  int j97 = 0;
  bool initialised = false;
};

struct NormalState {
  bool new_pair = true;  // the next call draws a new pair
  double saved = 0.0;    // second deviate of the last pair
};

RanmarState ran;
NormalState norm;

// A seed from the wall clock's nanosecond count, brought into 0..modulus-1
// with a non-negative remainder.
int clock_seed(int modulus) {
  const std::int64_t count = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
  const std::int64_t r = count % modulus;
  return static_cast<int>(r < 0 ? r + modulus : r);
}

}  // namespace

void init_random(std::optional<int> seed1, std::optional<int> seed2) {
  const int ij = seed1 ? *seed1 : clock_seed(max_seed1);
  const int kl = seed2 ? *seed2 : clock_seed(max_seed2);
  if (ij < 0 || ij > max_seed1 || kl < 0 || kl > max_seed2) {
    write_fmt(stdout_unit, "(a)", " The first random number seed must have a value between 0 and 31328");
    write_fmt(stdout_unit, "(a)", " The second seed must have a value between 0 and 30081");
    stop_program("");
  }

  int i = ((ij / 177) % 177) + 2;
  int j = (ij % 177) + 2;
  int k = ((kl / 169) % 178) + 1;
  int l = kl % 169;
  for (int ii = 1; ii <= 97; ++ii) {
    double s = 0.0;
    double t = 0.5;
    for (int jj = 1; jj <= 24; ++jj) {
      const int m = (((i * j) % 179) * k) % 179;
      i = j;
      j = k;
      k = m;
      l = (53 * l + 1) % 169;
      if ((l * m) % 64 >= 32) s += t;
      t *= 0.5;
    }
    ran.u[ii] = s;
  }
  ran.c = 362436.0 / 16777216.0;
  ran.cd = 7654321.0 / 16777216.0;
  ran.cm = 16777213.0 / 16777216.0;
  ran.i97 = 97;
  ran.j97 = 33;
  ran.initialised = true;
}

double random() {
  if (!ran.initialised) init_random(1802, 9373);
  double uni = ran.u[ran.i97] - ran.u[ran.j97];
  if (uni < 0.0) uni += 1.0;
  ran.u[ran.i97] = uni;
  if (--ran.i97 == 0) ran.i97 = 97;
  if (--ran.j97 == 0) ran.j97 = 97;
  ran.c -= ran.cd;
  if (ran.c < 0.0) ran.c += ran.cm;
  uni -= ran.c;
  if (uni < 0.0) uni += 1.0;
  return uni;
}

void random_vec(RealArray1& v) {
  for (auto i = v.lbound(1); i <= v.ubound(1); ++i) v(i) = random();
}

void random_mat(RealArray2& m) {
  for (auto j = m.lbound(2); j <= m.ubound(2); ++j)
    for (auto i = m.lbound(1); i <= m.ubound(1); ++i) m(i, j) = random();
}

double random_norm() {
  if (!norm.new_pair) {
    norm.new_pair = true;
    return norm.saved;
  }
  double x = 0.0;
  double y = 0.0;
  double r = 0.0;
  do {
    x = 2.0 * random() - 1.0;
    y = 2.0 * random() - 1.0;
    r = x * x + y * y;
  } while (r >= 1.0 || r == 0.0);
  const double f = std::sqrt(-2.0 * std::log(r) / r);
  norm.saved = y * f;
  norm.new_pair = false;
  return x * f;
}

void random_pair(double& x1, double& x2, double s1, double s2, double c) {
  assert(c >= -1.0 && c <= 1.0);
  const double g1 = random_norm();
  const double g2 = random_norm();
  x1 = s1 * g1;
  x2 = s2 * (c * g1 + std::sqrt(1.0 - c * c) * g2);
}

void random_reset() {
  ran = RanmarState{};
  norm = NormalState{};
}

}  // namespace korv
