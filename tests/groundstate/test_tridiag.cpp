// The lowest eigenpairs of symmetric tridiagonal matrices by the torn divide and conquer, against
// bisection and closed forms: distinct, clustered and exactly repeated levels, a matrix that
// already splits where it is torn, the zero matrix, and the run's threads against one.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "core/lapack_module.hpp"
#include "core/threads_module.hpp"
#include "groundstate/tridiag_module.hpp"

namespace korv {
namespace {

constexpr double eps = std::numeric_limits<double>::epsilon();

struct Tridiagonal {
  std::vector<double> d, e;
  int n() const { return static_cast<int>(d.size()); }
};

enum class Shape {
  random,         // normal diagonal and off-diagonal
  toeplitz,       // 0 on the diagonal, 1 beside it: levels 2 cos(k pi / (n + 1))
  near_toeplitz,  // the same moved at random by a tenth: spread-out vectors, few deflations
  twin_halves,    // two equal halves coupled weakly: levels in near pairs across the tear
  split_at_tear,  // two unequal halves not coupled at all
  negative,       // every off-diagonal element negative, widely graded diagonal
  wilkinson,      // |i - (n-1)/2| on the diagonal, 1 beside it: its top levels in close pairs
  zero,           // the zero matrix
};

Tridiagonal make(Shape shape, int n) {
  Tridiagonal t{std::vector<double>(n, 0.0), std::vector<double>(n - 1, 0.0)};
  std::mt19937 gen(20261217);
  std::normal_distribution<double> normal;
  const int n1 = n / 2;
  switch (shape) {
    case Shape::random:
      for (double& x : t.d) x = normal(gen);
      for (double& x : t.e) x = normal(gen);
      break;
    case Shape::toeplitz:
      std::fill(t.e.begin(), t.e.end(), 1.0);
      break;
    case Shape::near_toeplitz:
      for (double& x : t.d) x = 0.1 * normal(gen);
      for (double& x : t.e) x = 1.0 + 0.1 * normal(gen);
      break;
    case Shape::twin_halves: {
      std::vector<double> dh(n1), eh(n1 - 1);
      for (double& x : dh) x = normal(gen);
      for (double& x : eh) x = normal(gen);
      for (int i = 0; i < n; ++i) t.d[i] = dh[i % n1];
      for (int i = 0; i < n - 1; ++i) t.e[i] = i == n1 - 1 ? 1e-9 : eh[i % n1];
      break;
    }
    case Shape::split_at_tear:
      for (double& x : t.d) x = normal(gen);
      for (int i = 0; i < n - 1; ++i) t.e[i] = i == n1 - 1 ? 0.0 : normal(gen);
      break;
    case Shape::negative:
      for (int i = 0; i < n; ++i) t.d[i] = std::pow(10.0, 4.0 * i / n) * normal(gen);
      for (double& x : t.e) x = -std::abs(normal(gen));
      break;
    case Shape::wilkinson:
      for (int i = 0; i < n; ++i) t.d[i] = std::abs(i - 0.5 * (n - 1));
      std::fill(t.e.begin(), t.e.end(), 1.0);
      break;
    case Shape::zero:
      break;
  }
  return t;
}

struct Pairs {
  std::vector<double> w, z;
  std::int64_t ldz = 0;
  int info = 0;
};

Pairs lowest_pairs(const Tridiagonal& t, int m, std::int64_t ldz) {
  const int n = t.n();
  Tridiagonal c = t;
  Pairs p;
  p.ldz = ldz;
  p.w.assign(m, 0.0);
  p.z.assign(static_cast<std::size_t>(ldz * m), std::nan(""));
  std::vector<double> zt(static_cast<std::size_t>(n) * n), work(tridiag_work_reals(n));
  std::vector<int> iwork(tridiag_work_ints(n));
  p.info = tridiag_lowest_pairs(n, c.d.data(), c.e.data(), m, p.w.data(), p.z.data(), ldz, zt.data(),
                                work.data(), iwork.data());
  return p;
}

/// The lowest m eigenvalues by bisection.
std::vector<double> bisection_levels(const Tridiagonal& t, int m) {
  const int n = t.n();
  std::vector<double> w(n), work(4 * n);
  std::vector<int> iblock(n), isplit(n), iwork(3 * n);
  int found = 0, n_split = 0;
  EXPECT_EQ(lapack_stebz(n, m, t.d.data(), t.e.data(), found, n_split, w.data(), iblock.data(), isplit.data(),
                         work.data(), iwork.data()),
            0);
  EXPECT_EQ(found, m);
  w.resize(m);
  std::sort(w.begin(), w.end());
  return w;
}

double norm_of(const Tridiagonal& t) {
  double big = 0.0;
  for (int i = 0; i < t.n(); ++i)
    big = std::max(big, std::abs(t.d[i]) + (i > 0 ? std::abs(t.e[i - 1]) : 0.0) +
                            (i + 1 < t.n() ? std::abs(t.e[i]) : 0.0));
  return big;
}

/// Levels ascending and equal to `levels`; residuals |T z - w z| and the
/// departure of z^T z from the identity within a few n eps.
void check_pairs(const Tridiagonal& t, const Pairs& p, const std::vector<double>& levels) {
  const int n = t.n(), m = static_cast<int>(p.w.size());
  const double scale = std::max(norm_of(t), 1.0);
  ASSERT_EQ(p.info, 0);
  for (int j = 0; j < m; ++j) {
    EXPECT_NEAR(p.w[j], levels[j], 8 * n * eps * scale) << "level " << j;
    if (j > 0) {
      EXPECT_LE(p.w[j - 1], p.w[j]);
    }
  }
  double residual = 0.0, departure = 0.0;
  for (int j = 0; j < m; ++j) {
    const double* x = p.z.data() + j * p.ldz;
    for (int i = 0; i < n; ++i) {
      double tx = t.d[i] * x[i];
      if (i > 0) tx += t.e[i - 1] * x[i - 1];
      if (i + 1 < n) tx += t.e[i] * x[i + 1];
      residual = std::max(residual, std::abs(tx - p.w[j] * x[i]));
    }
    for (int k = 0; k <= j; ++k) {
      const double* y = p.z.data() + k * p.ldz;
      double dot = 0.0;
      for (int i = 0; i < n; ++i) dot += x[i] * y[i];
      departure = std::max(departure, std::abs(dot - (k == j ? 1.0 : 0.0)));
    }
  }
  EXPECT_LT(residual, 8 * n * eps * scale);
  EXPECT_LT(departure, 8 * n * eps);
}

struct Case {
  const char* name;
  Shape shape;
  int n, m;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class TridiagLowest : public ::testing::TestWithParam<Case> {};

TEST_P(TridiagLowest, PairsMatchBisectionWithOrthonormalVectors) {
  const Case c = GetParam();
  const Tridiagonal t = make(c.shape, c.n);
  std::vector<double> levels = bisection_levels(t, c.m);
  if (c.shape == Shape::toeplitz) {
    // The closed form, ascending.
    for (int j = 0; j < c.m; ++j) levels[j] = 2.0 * std::cos((c.n - j) * M_PI / (c.n + 1));
  }
  for (const int threads : {1, 4}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    set_thread_count(threads);
    // z with the leading dimension of a complex array's reals too.
    for (const std::int64_t ldz : {std::int64_t{c.n}, 2 * std::int64_t{c.n}}) {
      SCOPED_TRACE("ldz " + std::to_string(ldz));
      check_pairs(t, lowest_pairs(t, c.m, ldz), levels);
    }
  }
}

const Case cases[] = {
    {"random_half", Shape::random, 128, 68},
    {"random_odd_one", Shape::random, 101, 1},
    {"random_all", Shape::random, 96, 96},
    {"toeplitz", Shape::toeplitz, 200, 104},
    {"near_toeplitz", Shape::near_toeplitz, 160, 84},
    {"twin_halves", Shape::twin_halves, 128, 70},
    {"twin_halves_all", Shape::twin_halves, 64, 64},
    {"split_at_tear", Shape::split_at_tear, 90, 50},
    {"negative_graded", Shape::negative, 150, 79},
    {"wilkinson", Shape::wilkinson, 121, 121},
    {"zero", Shape::zero, 64, 36},
};

INSTANTIATE_TEST_SUITE_P(Table, TridiagLowest, ::testing::ValuesIn(cases),
                         [](const auto& info) { return std::string(info.param.name); });

// The roots' products are taken in groups fixed by their number (here more
// than 64 roots a group: over 1024 roots), and the halves are solved with
// each library call on its own thread: four threads give the one-thread
// result bit for bit. Inside a scope of four library threads the pairs are as
// good, and the scope's thread count is back after the call.
TEST(TridiagLowestThreads, FourThreadsGiveTheOneThreadResult) {
  const Tridiagonal t = make(Shape::near_toeplitz, 1400);
  const int m = 100;
  set_thread_count(1);
  const Pairs one = lowest_pairs(t, m, t.n());
  set_thread_count(4);
  const Pairs four = lowest_pairs(t, m, t.n());
  ASSERT_EQ(one.info, 0);
  ASSERT_EQ(four.info, 0);
  EXPECT_EQ(one.w, four.w);
  EXPECT_EQ(one.z, four.z);
  Pairs library;
  {
    BlasThreads scope(4);
    library = lowest_pairs(t, m, t.n());
    EXPECT_EQ(blas_threads_active(), 4);
  }
  check_pairs(t, library, bisection_levels(t, m));
}

}  // namespace
}  // namespace korv
