// Tests of the numerical and vector utilities: search and sort, vector and 3x3 matrix algebra,
// cubic splines and the line-search helpers.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>
#include <numeric>
#include <random>
#include <span>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "core/error_module.hpp"
#include "core/threads_module.hpp"
#include "core/utility_module.hpp"

namespace korv {
namespace {

constexpr double eps = std::numeric_limits<double>::epsilon();

using Mat3 = std::array<double, 9>;  // by columns, element (i, j) at (i-1) + 3 (j-1)
using Vec3 = std::array<double, 3>;

double& el(Mat3& m, int i, int j) { return m[static_cast<std::size_t>((i - 1) + 3 * (j - 1))]; }
double el(const Mat3& m, int i, int j) { return m[static_cast<std::size_t>((i - 1) + 3 * (j - 1))]; }

Mat3 product(const Mat3& a, const Mat3& b) {
  Mat3 c{};
  for (int i = 1; i <= 3; ++i)
    for (int j = 1; j <= 3; ++j)
      for (int k = 1; k <= 3; ++k) el(c, i, j) += el(a, i, k) * el(b, k, j);
  return c;
}

// Determinant by the Leibniz sum over the six permutations.
double leibniz_det(const Mat3& m) {
  static constexpr int perm[6][3] = {{1, 2, 3}, {2, 3, 1}, {3, 1, 2}, {1, 3, 2}, {3, 2, 1}, {2, 1, 3}};
  static constexpr int sign[6] = {1, 1, 1, -1, -1, -1};
  double d = 0.0;
  for (int p = 0; p < 6; ++p)
    d += sign[p] * el(m, 1, perm[p][0]) * el(m, 2, perm[p][1]) * el(m, 3, perm[p][2]);
  return d;
}

double dot(const Vec3& a, const Vec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

Mat3 random_matrix(std::mt19937& g) {
  std::uniform_real_distribution<double> u(-2.0, 2.0);
  Mat3 m;
  for (double& x : m) x = u(g);
  return m;
}

// ---------------------------------------------------------------------------
// Search and sort
// ---------------------------------------------------------------------------

struct ScanCase {
  int value;
  std::vector<int> array;
  int expected;
};

TEST(Utility, IscanFindsTheFirstMatch) {
  const ScanCase cases[] = {
      {3, {5, 3, 3}, 2}, {4, {5, 3, 3}, -1}, {5, {5, 3, 3}, 1}, {7, {1, 2, 7}, 3}, {0, {}, -1}, {-2, {-2}, 1},
  };
  for (const ScanCase& c : cases) EXPECT_EQ(iscan(c.value, c.array), c.expected) << c.value;
}

TEST(Utility, IsortAgreesWithStdSort) {
  std::mt19937 g(17);
  for (int n = 0; n <= 40; ++n) {
    for (int rep = 0; rep < 5; ++rep) {
      std::uniform_int_distribution<int> u(-5, 5 + n / 4);  // many repeated values
      std::vector<int> a(static_cast<std::size_t>(n));
      for (int& x : a) x = u(g);
      std::vector<int> expected = a;
      std::sort(expected.begin(), expected.end());
      isort(a);
      EXPECT_EQ(a, expected) << "n = " << n;
    }
  }
  std::vector<int> small = {3, 1, 2, 1};
  isort(small);
  EXPECT_EQ(small, (std::vector<int>{1, 1, 2, 3}));
  std::vector<int> sorted = {1, 2, 3}, reversed = {3, 2, 1};
  isort(sorted);
  isort(reversed);
  EXPECT_EQ(sorted, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(reversed, (std::vector<int>{1, 2, 3}));
}

TEST(Utility, RsortReturnsThePermutation) {
  std::vector<int> a = {30, 10, 20};
  std::vector<int> order(3);
  rsort(a, order);
  EXPECT_EQ(a, (std::vector<int>{10, 20, 30}));
  EXPECT_EQ(order, (std::vector<int>{2, 3, 1}));

  std::mt19937 g(5);
  std::uniform_int_distribution<int> u(-20, 20);
  for (int n : {1, 2, 7, 33}) {
    std::vector<int> original(static_cast<std::size_t>(n));
    for (int& x : original) x = u(g);
    std::vector<int> b = original;
    std::vector<int> ord(static_cast<std::size_t>(n));
    rsort(b, ord);
    EXPECT_TRUE(std::is_sorted(b.begin(), b.end()));
    std::vector<int> seen = ord;
    std::sort(seen.begin(), seen.end());
    std::vector<int> identity(static_cast<std::size_t>(n));
    std::iota(identity.begin(), identity.end(), 1);
    EXPECT_EQ(seen, identity) << "order is a permutation";
    for (int k = 0; k < n; ++k)
      EXPECT_EQ(b[static_cast<std::size_t>(k)],
                original[static_cast<std::size_t>(ord[static_cast<std::size_t>(k)] - 1)]);
  }
  // a shorter order receives the first positions only; none is allowed too
  std::vector<int> c = {4, 3, 2, 1};
  std::vector<int> two(2);
  rsort(c, two);
  EXPECT_EQ(two, (std::vector<int>{4, 3}));
  std::vector<int> d = {2, 1};
  rsort(d);
  EXPECT_EQ(d, (std::vector<int>{1, 2}));
}

TEST(Utility, CaseConversion) {
  std::string s = "Si_bulk 12 ab";
  ucase(s);
  EXPECT_EQ(s, "SI_BULK 12 AB");
  lcase(s);
  EXPECT_EQ(s, "si_bulk 12 ab");
}

TEST(Utility, FreeMemIsAPositiveBoundedCount) {
  const int kb = free_mem();
  EXPECT_GT(kb, 0);
  EXPECT_LE(kb, 1000000);
}

// ---------------------------------------------------------------------------
// Vectors and 3 x 3 matrices
// ---------------------------------------------------------------------------

TEST(Utility, CrossProductOfUnitVectors) {
  const Vec3 x{1, 0, 0}, y{0, 1, 0}, z{0, 0, 1};
  Vec3 c{};
  cross_product(c, x, y);
  EXPECT_EQ(c, z);
  cross_product(c, y, z);
  EXPECT_EQ(c, x);
  cross_product(c, z, x);
  EXPECT_EQ(c, y);
  cross_product(c, y, x);
  EXPECT_EQ(c, (Vec3{0, 0, -1}));
}

// The product is orthogonal to both factors, has the length of Lagrange's
// identity and makes a right-handed triple.
TEST(Utility, CrossProductIdentities) {
  std::mt19937 g(3);
  std::uniform_real_distribution<double> u(-3.0, 3.0);
  for (int rep = 0; rep < 50; ++rep) {
    Vec3 a{u(g), u(g), u(g)}, b{u(g), u(g), u(g)}, c{};
    cross_product(c, a, b);
    const double scale = dot(a, a) * dot(b, b);
    EXPECT_NEAR(dot(c, a), 0.0, 16 * eps * scale);
    EXPECT_NEAR(dot(c, b), 0.0, 16 * eps * scale);
    EXPECT_NEAR(dot(c, c), dot(a, a) * dot(b, b) - dot(a, b) * dot(a, b), 64 * eps * scale);
    Mat3 abc{a[0], a[1], a[2], b[0], b[1], b[2], c[0], c[1], c[2]};
    EXPECT_GE(leibniz_det(abc), 0.0);
    // the result may overwrite a factor
    Vec3 a2 = a;
    cross_product(a2, a2, b);
    EXPECT_EQ(a2, c);
  }
}

TEST(Utility, AbsVector) {
  EXPECT_EQ(abs_vector(Vec3{3, 4, 12}), 13.0);
  EXPECT_EQ(abs_vector(Vec3{0, 0, 0}), 0.0);
  EXPECT_EQ(abs_vector(Vec3{0, -2, 0}), 2.0);
}

TEST(Utility, DeterminantsAgreeWithTheLeibnizSum) {
  EXPECT_EQ(det_2by2_val(1, 2, 3, 4), -2.0);
  EXPECT_EQ(det_2by2(std::array<double, 4>{1, 3, 2, 4}), -2.0);  // by columns: (1 2; 3 4)
  std::mt19937 g(11);
  for (int rep = 0; rep < 50; ++rep) {
    const Mat3 m = random_matrix(g);
    EXPECT_NEAR(det_3by3(m), leibniz_det(m), 64 * eps);
  }
}

TEST(Utility, InverseOfDiagonalAndIdentity) {
  Mat3 d{2, 0, 0, 0, 4, 0, 0, 0, 5}, inv{};
  inverse_matrix_3by3(inv, d);
  EXPECT_EQ(inv, (Mat3{0.5, 0, 0, 0, 0.25, 0, 0, 0, 0.2}));
  Mat3 id{1, 0, 0, 0, 1, 0, 0, 0, 1};
  inverse_matrix_3by3(inv, id);
  EXPECT_EQ(inv, id);
}

// A inv(A) = inv(A) A = 1 for random and for skewed lattice matrices, and the
// inverse of a rotation is its transpose.
TEST(Utility, InverseIsATwoSidedInverse) {
  std::mt19937 g(23);
  std::vector<Mat3> mats;
  while (mats.size() < 40) {
    const Mat3 m = random_matrix(g);
    if (std::fabs(leibniz_det(m)) > 0.1) mats.push_back(m);  // well-conditioned draws only
  }
  mats.push_back({5.43, 0, 0, 2.715, 4.7025, 0, 2.715, 1.5675, 4.4337});  // fcc-like lattice vectors
  mats.push_back({1e-3, 0, 0, 0, 2e-3, 0, 0, 0, 3e-3});
  mats.push_back({1e-10, 0, 0, 0, 1, 0, 0, 0, 1});
  for (const Mat3& a : mats) {
    Mat3 inv{};
    inverse_matrix_3by3(inv, a);
    const Mat3 left = product(inv, a), right = product(a, inv);
    for (int i = 1; i <= 3; ++i)
      for (int j = 1; j <= 3; ++j) {
        EXPECT_NEAR(el(left, i, j), i == j ? 1.0 : 0.0, 1e-11);
        EXPECT_NEAR(el(right, i, j), i == j ? 1.0 : 0.0, 1e-11);
      }
  }
  const double t = 0.7, c = std::cos(t), s = std::sin(t);
  const Mat3 rot{c, s, 0, -s, c, 0, 0, 0, 1};
  Mat3 inv{};
  inverse_matrix_3by3(inv, rot);
  for (int i = 1; i <= 3; ++i)
    for (int j = 1; j <= 3; ++j) EXPECT_NEAR(el(inv, i, j), el(rot, j, i), 4 * eps);
}

TEST(Utility, InverseMayOverwriteItsArgument) {
  Mat3 a{2, 1, 0, 0, 3, 1, 1, 0, 4};
  const Mat3 original = a;
  inverse_matrix_3by3(a, a);
  const Mat3 p = product(a, original);
  for (int i = 1; i <= 3; ++i)
    for (int j = 1; j <= 3; ++j) EXPECT_NEAR(el(p, i, j), i == j ? 1.0 : 0.0, 1e-14);
}

TEST(Utility, SingularMatrixIsRefused) {
  const Mat3 singular[] = {{0, 0, 0, 0, 0, 0, 0, 0, 0},
                           {1, 0, 0, 0, 1, 0, 1, 1, 0},           // third column = first + second
                           {1, 4, 7, 2, 5, 8, 3, 6, 9},           // rows in arithmetic progression
                           {2.5, 0, 0, 0, 2.5, 0, 5.0, 5.0, 0}};  // a degenerate cell
  for (const Mat3& a : singular) {
    Mat3 inv{};
    EXPECT_THROW(inverse_matrix_3by3(inv, a), ProgramStop);
  }
}

// ---------------------------------------------------------------------------
// Non-finite elements of an upper triangle
// ---------------------------------------------------------------------------

/// The first non-finite element of the upper triangle in column order, by a
/// plain scan of every element.
template <class T>
std::array<int, 2> first_bad_by_scan(const std::vector<T>& a, int n) {
  const auto bad = [](const T& v) {
    if constexpr (std::is_same_v<T, double>)
      return !std::isfinite(v);
    else
      return !std::isfinite(v.real()) || !std::isfinite(v.imag());
  };
  for (int j = 0; j < n; ++j)
    for (int i = 0; i <= j; ++i)
      if (bad(a[static_cast<std::size_t>(i) + static_cast<std::size_t>(j) * n])) return {i + 1, j + 1};
  return {0, 0};
}

// Orders large enough (a triangle of 4 to 5 MiB) to be cut into ranges on
// several threads, and small ones: bad elements in the lower triangle are not
// seen, and of several in the upper one the first in column order is named,
// whichever range found one first.
template <class T>
void check_first_non_finite(int n) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Bad {
    int i, j;  // from 1
    double re, im;
  };
  const std::vector<std::vector<Bad>> cases = {
      {},
      {{1, 1, nan, 0.0}},
      {{n, n, inf, 0.0}},
      {{n, 1, nan, 0.0}},                                    // lower triangle only
      {{n, n / 2 + 1, nan, 0.0}, {n / 2, n, -inf, 0.0}},     // the lower one is not seen
      {{2, n, 0.0, nan}, {n / 3 + 1, n / 2 + 1, inf, 0.0}},  // an imaginary part, for complex
      {{n / 2, n - 1, nan, 0.0}, {1, n - 1, inf, 0.0}, {n - 1, n, nan, 0.0}},
  };
  for (const int threads : {1, 8}) {
    set_thread_count(threads);
    for (std::size_t c = 0; c < cases.size(); ++c) {
      SCOPED_TRACE(testing::Message() << "order " << n << ", case " << c << ", " << threads << " threads");
      std::vector<T> a(static_cast<std::size_t>(n) * n);
      for (std::size_t e = 0; e < a.size(); ++e) a[e] = T(0.01 * static_cast<double>(e % 97) - 0.4);
      for (const Bad& b : cases[c]) {
        if (b.i < 1 || b.i > n || b.j < 1 || b.j > n) continue;
        const std::size_t e = static_cast<std::size_t>(b.i - 1) + static_cast<std::size_t>(b.j - 1) * n;
        if constexpr (std::is_same_v<T, double>)
          a[e] = b.re;
        else
          a[e] = T(b.re, b.im);
      }
      const std::array<int, 2> expected = first_bad_by_scan(a, n);
      EXPECT_EQ(first_non_finite_upper(a.data(), n, n), expected);
    }
  }
}

TEST(Utility, FirstNonFiniteElementOfTheUpperTriangleInColumnOrder) {
  for (const int n : {1, 2, 7, 1100}) check_first_non_finite<double>(n);
  for (const int n : {1, 5, 760}) check_first_non_finite<std::complex<double>>(n);
}

// ---------------------------------------------------------------------------
// Splines
// ---------------------------------------------------------------------------

double cubic(double x) { return x * x * x - 2 * x * x + 0.5 * x + 1; }
double cubic_d(double x) { return 3 * x * x - 4 * x + 0.5; }

// A spline with the exact end slopes reproduces a cubic everywhere.
TEST(Utility, ClampedSplineReproducesACubic) {
  const std::vector<double> x = {-1.0, -0.3, 0.2, 0.9, 1.0, 2.5};
  std::vector<double> y, y2(x.size());
  for (double v : x) y.push_back(cubic(v));
  double lo = 0, hi = 0;
  spline(x, y, cubic_d(x.front()), cubic_d(x.back()), y2, &lo, &hi);
  EXPECT_EQ(lo, -1.0);
  EXPECT_EQ(hi, 2.5);
  for (double t = -1.0; t <= 2.5; t += 0.0625) {
    double v = 0, dv = 0, w = 0;
    splintd(x, y, y2, t, v, dv);
    splint(x, y, y2, t, w);
    EXPECT_NEAR(v, cubic(t), 1e-12) << t;
    EXPECT_NEAR(w, v, 1e-15) << t;
    EXPECT_NEAR(dv, cubic_d(t), 1e-11) << t;
  }
}

// With natural ends a straight line stays straight: no curvature anywhere.
TEST(Utility, NaturalSplineOfALine) {
  const std::vector<double> x = {0.0, 1.0, 3.0, 4.0};
  const std::vector<double> y = {1.0, 3.0, 7.0, 9.0};
  std::vector<double> y2(4);
  spline(x, y, 1e31, 1e31, y2);
  for (double v : y2) EXPECT_NEAR(v, 0.0, 1e-14);
  double v = 0, dv = 0;
  splintd(x, y, y2, 2.2, v, dv);
  EXPECT_NEAR(v, 5.4, 1e-14);
  EXPECT_NEAR(dv, 2.0, 1e-14);
}

TEST(Utility, SplineEvaluationRefusesBadArguments) {
  const std::vector<double> x = {0.0, 1.0, 2.0};
  const std::vector<double> y = {0.0, 1.0, 4.0};
  std::vector<double> y2(3);
  spline(x, y, 1e31, 1e31, y2);
  double v = 0, dv = 0;
  EXPECT_THROW(splint(x, y, y2, -0.1, v), ProgramStop);
  EXPECT_THROW(splintd(x, y, y2, 2.1, v, dv), ProgramStop);
  splint(x, y, y2, 2.0, v);  // the ends belong to the table
  EXPECT_NEAR(v, 4.0, 1e-14);
  // two equal abscissas around the point (the last interval has no width)
  const std::vector<double> xd = {0.0, 1.0, 2.0, 2.0};
  const std::vector<double> yd = {0.0, 1.0, 4.0, 4.0};
  const std::vector<double> y2d = {0.0, 0.0, 0.0, 0.0};
  EXPECT_THROW(splint(xd, yd, y2d, 2.0, v), ProgramStop);
}

// ---------------------------------------------------------------------------
// Line searches
// ---------------------------------------------------------------------------

void expect_bracket(double ax, double bx, double cx, double fa, double fb, double fc, const LineFunction& f) {
  EXPECT_TRUE((ax < bx && bx < cx) || (cx < bx && bx < ax)) << ax << " " << bx << " " << cx;
  EXPECT_LE(fb, fa);
  EXPECT_LT(fb, fc);
  EXPECT_EQ(fa, f(ax));
  EXPECT_EQ(fb, f(bx));
  EXPECT_EQ(fc, f(cx));
}

TEST(Utility, MnbrakBracketsTheMinimum) {
  struct Case {
    double x0, ax, bx;
  };
  // downhill from the start, started uphill (the points are swapped), and a
  // minimum far away in units of the first step
  const Case cases[] = {{2.0, 0.0, 0.1}, {-1.0, 0.0, 1.0}, {250.0, 0.0, 0.1}, {0.05, 0.0, 1.0}};
  for (const Case& c : cases) {
    const LineFunction f = [&](double x) { return (x - c.x0) * (x - c.x0) + 0.25; };
    double ax = c.ax, bx = c.bx, cx = 0, fa = 0, fb = 0, fc = 0;
    mnbrak(ax, bx, cx, fa, fb, fc, f);
    expect_bracket(ax, bx, cx, fa, fb, fc, f);
    EXPECT_GT(c.x0, std::min(ax, cx));
    EXPECT_LT(c.x0, std::max(ax, cx));
  }
}

TEST(Utility, MnbrakStopsOnAFunctionThatNeverRises) {
  double ax = 0, bx = 0.1, cx = 0, fa = 0, fb = 0, fc = 0;
  EXPECT_THROW(mnbrak(ax, bx, cx, fa, fb, fc, [](double) { return 1.0; }), ProgramStop);
  ax = 0;
  bx = 0.1;
  EXPECT_THROW(mnbrak(ax, bx, cx, fa, fb, fc, [](double x) { return -x; }), ProgramStop);
}

TEST(Utility, GoldenFindsTheMinimum) {
  const LineFunction f = [](double x) { return std::cosh(x - 0.7) + 2.0; };
  double xmin = 0;
  const double fmin = golden(0.0, 0.5, 3.0, f, 1e-8, xmin);
  EXPECT_NEAR(xmin, 0.7, 1e-6);
  EXPECT_EQ(fmin, f(xmin));
}

// A Rayleigh quotient along a line through a converged iterate: flat to
// rounding, its minimum at 0 (the coefficients met in a bound search). The
// relative tolerance has no scale there; the search must still end, at the
// minimum, once the bracket can narrow no further.
TEST(Utility, GoldenEndsOnAMinimumAtZero) {
  const double a[3] = {-59.987509488571519, 2.7864216926143534e-12, 1.8920572194243855e-18};
  const double b[3] = {29.993754744285759, -1.3932299417441828e-12, 6.3072572971362445e-19};
  long evaluations = 0;
  const LineFunction f = [&](double x) {
    ++evaluations;
    return (a[0] + a[1] * x + a[2] * x * x) / (b[0] + b[1] * x + b[2] * x * x);
  };
  double ax = 0.0, bx = 29.987806908652828, cx = 0, fa = 0, fb = 0, fc = 0;
  mnbrak(ax, bx, cx, fa, fb, fc, f);
  double xmin = 1.0;
  const double fmin = golden(ax, bx, cx, f, 1e-6, xmin);
  EXPECT_LT(evaluations, 5000);
  EXPECT_LE(fmin, f(0.0));
  EXPECT_NEAR(fmin, f(0.0), 1e-15);
  // x^2 + 1 bracketed around 0 as well.
  const LineFunction g = [](double x) { return 1.0 + x * x; };
  EXPECT_EQ(golden(-1.0, 0.1, 1.0, g, 1e-6, xmin), 1.0);
  EXPECT_LT(std::abs(xmin), 1e-7);
}

// A bracket found by mnbrak on x^4 - 2 x^2 - x/2 + 5 from 0 and 0.2, searched
// to 1e-8: the inner points must stay inside the shrinking bracket. The
// minimum is the largest root of x^3 - x - 1/8, 2 cos(arccos(3 sqrt(3) / 16) / 3)
// / sqrt(3) by the trigonometric form of the cubic.
TEST(Utility, GoldenEndsAtATightTolerance) {
  int calls = 0;
  const LineFunction f = [&](double x) {
    if (++calls > 10000) throw std::runtime_error("golden does not end");
    return x * x * x * x - 2.0 * x * x - 0.5 * x + 5.0;
  };
  double ax = 0.0, bx = 0.2, cx = 0, fa = 0, fb = 0, fc = 0;
  mnbrak(ax, bx, cx, fa, fb, fc, f);
  double xmin = 0;
  golden(ax, bx, cx, f, 1e-8, xmin);
  EXPECT_NEAR(xmin, 1.0574537707383778, 1e-7);
  EXPECT_LT(calls, 100);
}

// With equal values at the two final inner points the second one is taken:
// on a constant function every step replaces the first inner point, so the
// second is the point evaluated just before the last.
TEST(Utility, GoldenTakesTheSecondOfEqualPoints) {
  std::vector<double> evaluated;
  const LineFunction f = [&](double x) {
    evaluated.push_back(x);
    return 1.0;
  };
  double xmin = 0;
  EXPECT_EQ(golden(10.0, 11.0, 12.0, f, 1e-3, xmin), 1.0);
  ASSERT_GE(evaluated.size(), 4u);
  EXPECT_EQ(xmin, evaluated[evaluated.size() - 2]);
  EXPECT_NE(xmin, evaluated.back());
}

}  // namespace
}  // namespace korv
