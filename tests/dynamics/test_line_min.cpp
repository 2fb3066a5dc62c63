// Tests of the line-minimum formulas against parabolas and cubics with known minima, of the
// polynomial evaluators, and of the stationary points of polynomials built from chosen roots.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <limits>
#include <string>
#include <vector>

#include "core/error_module.hpp"
#include "dynamics/line_min_module.hpp"
#include "run_files.hpp"

namespace korv {
namespace {

using test::RunFilesTest;

constexpr double eps = std::numeric_limits<double>::epsilon();
/// Fits of exact data, relative to the size of the data over the spread of
/// the abscissae (a few divided differences of well-separated points).
constexpr double fit_tol = 256 * eps;
/// Stationary points of polynomials with well-separated simple roots.
constexpr double root_tol = 1e3 * eps;
/// Marks an out-argument that must not be written.
constexpr double untouched = -123.25;

/// Relative difference against a scale of at least 1.
double rel(double v, double ref) { return std::abs(v - ref) / std::max(1.0, std::abs(ref)); }

/// The first n of the roots, sorted.
std::vector<double> sorted_first(std::span<const double> roots, int n) {
  std::vector<double> v(roots.begin(), roots.begin() + std::clamp<std::ptrdiff_t>(n, 0, std::ssize(roots)));
  std::sort(v.begin(), v.end());
  return v;
}

// ---------------------------------------------------------------------------
// Parabolas
// ---------------------------------------------------------------------------

/// E(x) = curv (x - x0)^2 + e0 sampled at x1, x2 (and x3).
struct ParabolaCase {
  double curv, x0, e0;
  double x1, x2, x3;
  double e(double x) const { return curv * (x - x0) * (x - x0) + e0; }
  double de(double x) const { return 2.0 * curv * (x - x0); }
};

void expect_parabola(const ParabolaCase& c, const std::array<double, 4>& coef, double x_min, double e_min,
                     double scale) {
  const double tol = fit_tol * scale;
  EXPECT_LE(rel(coef[2], c.curv), tol) << "a " << coef[2] << " vs " << c.curv;
  EXPECT_LE(rel(coef[1], -2.0 * c.curv * c.x0), tol) << "b " << coef[1];
  EXPECT_LE(rel(coef[0], c.curv * c.x0 * c.x0 + c.e0), tol) << "c " << coef[0];
  EXPECT_LE(rel(x_min, c.x0), tol) << "x_min " << x_min << " vs " << c.x0;
  EXPECT_LE(rel(e_min, c.e0), tol) << "e_min " << e_min << " vs " << c.e0;
  EXPECT_EQ(coef[3], untouched);
}

/// Size of the values over the change of the parabola across the points.
double parabola_scale(const ParabolaCase& c, std::initializer_list<double> xs) {
  double big = 1.0, lo = std::min(xs), hi = std::max(xs);
  for (double x : xs) big = std::max({big, std::abs(c.e(x)), std::abs(c.de(x) * (hi - lo))});
  return big / std::abs(c.curv * (hi - lo) * (hi - lo));
}

const ParabolaCase parabola_cases[] = {
    // x1 = 0, x2 = 1, e1 = e2 = 0, d1 = -1: a = 1, b = -1, c = 0, minimum -0.25 at 0.5.
    {1.0, 0.5, -0.25, 0.0, 1.0, 2.0},
    // A relaxation line: the trial point beyond the minimum, and before it.
    {3.5, 0.12, -120.0, 0.0, 0.3, 0.07},
    {3.5, 0.12, -120.0, 0.0, 0.05, 0.09},
    // Off the origin, and a parabola that opens downwards (its maximum is returned).
    {0.8, -2.0, 4.0, -1.0, 2.5, 0.5},
    {-2.0, 0.7, 1.0, -1.0, 2.0, 0.1},
};

TEST(ParabolaFit, VertexOfTheParabolaThroughTheData) {
  for (const ParabolaCase& c : parabola_cases)
    for (bool three : {false, true}) {
      SCOPED_TRACE(std::string(three ? "three points" : "two points and slope") +
                   ", x0 = " + std::to_string(c.x0) + ", x2 = " + std::to_string(c.x2));
      std::array<double, 4> coef;
      coef.fill(untouched);
      double x_min = untouched, e_min = untouched;
      const bool ok =
          three
              ? min_quadratic_three_pts(c.x1, c.x2, c.x3, c.e(c.x1), c.e(c.x2), c.e(c.x3), x_min, e_min, coef)
              : min_quadratic_two_pts(c.x1, c.x2, c.e(c.x1), c.e(c.x2), c.de(c.x1), x_min, e_min, coef);
      ASSERT_TRUE(ok);
      expect_parabola(c, coef, x_min, e_min,
                      three ? parabola_scale(c, {c.x1, c.x2, c.x3}) : parabola_scale(c, {c.x1, c.x2}));
    }
}

TEST(ParabolaFit, DegenerateDataLeaveTheMinimumAlone) {
  struct Case {
    const char* name;
    double x1, x2, x3, e1, e2, e3, d1;
    bool coef_written;
  };
  const Case cases[] = {
      // e = 1 - 2x through every point and with the slope at x1: no vertex.
      {"straight line", 0.0, 0.5, 0.25, 1.0, 0.0, 0.5, -2.0, true},
      {"coinciding abscissae", 0.4, 0.4, 0.4, 1.0, 2.0, 3.0, -1.0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::array<double, 3> coef;
    coef.fill(untouched);
    double x_min = untouched, e_min = untouched;
    EXPECT_FALSE(min_quadratic_two_pts(c.x1, c.x2, c.e1, c.e2, c.d1, x_min, e_min, coef));
    EXPECT_EQ(x_min, untouched);
    EXPECT_EQ(e_min, untouched);
    for (double v : coef) EXPECT_TRUE(c.coef_written ? std::isfinite(v) : v == untouched) << v;
    if (c.coef_written) {
      EXPECT_EQ(coef[2], 0.0);
    }

    coef.fill(untouched);
    EXPECT_FALSE(min_quadratic_three_pts(c.x1, c.x2, c.x3, c.e1, c.e2, c.e3, x_min, e_min, coef));
    EXPECT_EQ(x_min, untouched);
    EXPECT_EQ(e_min, untouched);
    for (double v : coef) EXPECT_TRUE(c.coef_written ? std::isfinite(v) : v == untouched) << v;
  }
  // Two equal abscissae of three.
  std::array<double, 3> coef;
  double x_min = untouched, e_min = untouched;
  EXPECT_FALSE(min_quadratic_three_pts(0.0, 1.0, 1.0, 0.0, 1.0, 2.0, x_min, e_min, coef));
  EXPECT_EQ(x_min, untouched);
}

// ---------------------------------------------------------------------------
// Cubics
// ---------------------------------------------------------------------------

using Cubic = std::array<double, 4>;  ///< (d, c, b, a) of a x^3 + b x^2 + c x + d

/// alpha (x^3 - 1.5 (p + q) x^2 + 3 p q x) + delta: f' = 3 alpha (x - p)(x - q).
Cubic cubic_with_stationary_points(double alpha, double p, double q, double delta) {
  return {delta, 3.0 * alpha * p * q, -1.5 * alpha * (p + q), alpha};
}

double value(const Cubic& c, double t) { return ((c[3] * t + c[2]) * t + c[1]) * t + c[0]; }
double slope(const Cubic& c, double t) { return (3.0 * c[3] * t + 2.0 * c[2]) * t + c[1]; }

struct CubicCase {
  const char* name;
  Cubic f;
  std::array<double, 4> x;  ///< four abscissae for the four-point fit, the first three or two for the others
  double x_min;             ///< the minimum of f
};

enum class CubicFit { four_pts, three_pts, two_pts };
const CubicFit all_fits[] = {CubicFit::four_pts, CubicFit::three_pts, CubicFit::two_pts};

const char* fit_name(CubicFit f) {
  return f == CubicFit::four_pts ? "four points" : f == CubicFit::three_pts ? "three points" : "two points";
}

/// Runs one fit of the data of f at x; returns err, with standard output in out.
int run_cubic_fit(CubicFit fit, const Cubic& f, const std::array<double, 4>& x, double& x_min, double& f_min,
                  std::array<double, 4>& coef, std::string& out) {
  int err = -1;
  ::testing::internal::CaptureStdout();
  switch (fit) {
    case CubicFit::four_pts:
      min_cubic_four_pts(x[0], x[1], x[2], x[3], value(f, x[0]), value(f, x[1]), value(f, x[2]),
                         value(f, x[3]), x_min, f_min, coef, err);
      break;
    case CubicFit::three_pts:
      min_cubic_three_pts(x[0], x[1], x[2], value(f, x[0]), value(f, x[1]), value(f, x[2]), slope(f, x[0]),
                          x_min, f_min, coef, err);
      break;
    case CubicFit::two_pts:
      min_cubic_two_pts(x[0], x[1], value(f, x[0]), value(f, x[1]), slope(f, x[0]), slope(f, x[1]), x_min,
                        f_min, coef, err);
      break;
  }
  out = ::testing::internal::GetCapturedStdout();
  return err;
}

using CubicFitTest = RunFilesTest;

TEST_F(CubicFitTest, MinimumOfCubicsAndParabolas) {
  const CubicCase cases[] = {
      // alpha > 0: the larger stationary point is the minimum; alpha < 0: the smaller one.
      {"rising cubic", cubic_with_stationary_points(2.0, -0.5, 1.3, -7.0), {-1.0, 0.0, 0.5, 2.0}, 1.3},
      {"falling cubic", cubic_with_stationary_points(-0.7, 0.2, 2.0, 3.0), {0.0, 0.9, 2.6, -0.4}, 0.2},
      {"cubic away from the origin",
       cubic_with_stationary_points(0.05, 9.0, 11.0, -300.0),
       {8.0, 12.5, 10.0, 9.5},
       11.0},
      // Data on the parabola 2 (x - 0.4)^2 + 1: no cubic term, its vertex is the minimum.
      {"parabola", {1.32, -1.6, 2.0, 0.0}, {-0.5, 0.1, 1.0, 1.7}, 0.4},
  };
  for (const CubicCase& c : cases)
    for (CubicFit fit : all_fits) {
      SCOPED_TRACE(std::string(c.name) + ", " + fit_name(fit));
      std::array<double, 4> coef;
      double x_min = untouched, f_min = untouched;
      std::string out;
      ASSERT_EQ(run_cubic_fit(fit, c.f, c.x, x_min, f_min, coef, out), 0);
      // Scale of the errors: values over the powers of the spread of the abscissae.
      double size = 1.0, lo = c.x[0], hi = c.x[0];
      for (double t : c.x) {
        size = std::max(size, std::abs(value(c.f, t)));
        lo = std::min(lo, t);
        hi = std::max(hi, t);
      }
      const double reach = std::max({1.0, std::abs(lo), std::abs(hi)}) / std::min(1.0, hi - lo);
      const double tol = fit_tol * size * reach * reach * reach;
      for (int k = 0; k < 4; ++k)
        EXPECT_LE(std::abs(coef[k] - c.f[k]), tol * std::max(1.0, std::abs(c.f[k])))
            << "coef[" << k << "] " << coef[k] << " vs " << c.f[k];
      EXPECT_LE(rel(x_min, c.x_min), tol) << x_min << " vs " << c.x_min;
      EXPECT_LE(rel(f_min, value(c.f, c.x_min)), tol) << f_min << " vs " << value(c.f, c.x_min);
      if (fit == CubicFit::three_pts)
        EXPECT_NE(out.find("x_1="), std::string::npos) << out;
      else
        EXPECT_EQ(out, "");
    }
  EXPECT_EQ(error_file().find("minum_cubic"), std::string::npos) << error_file();
}

TEST_F(CubicFitTest, DataWithoutMinimumLeaveItAlone) {
  struct Case {
    const char* name;
    Cubic f;
    int err;
    const char* message;
  };
  const Case cases[] = {
      // f' = 3x^2 + 3 > 0: no real stationary point.
      {"monotonic cubic", {1.0, 3.0, 0.0, 1.0}, 1, "minum_cubic : Cannot find extremas !"},
      {"straight line", {1.0, -2.0, 0.0, 0.0}, 1, "minum_cubic : Cannot find extremas !"},
      // The only stationary point of the downward parabola 2 + x - x^2 is a maximum (data and
      // divided differences are exact binary fractions, so the cubic term comes out as 0).
      {"downward parabola", {2.0, 1.0, -1.0, 0.0}, 0, "minum_cubic : 2nd derivative < 0 at both extrema !"},
      // x^3: a double stationary point at 0, an inflection.
      {"inflection", {0.0, 0.0, 0.0, 1.0}, 0, "minum_cubic : 2nd derivative < 0 at both extrema !"},
  };
  const std::array<double, 4> x = {-1.0, 0.5, 1.0, 2.0};
  for (const Case& c : cases)
    for (CubicFit fit : all_fits) {
      SCOPED_TRACE(std::string(c.name) + ", " + fit_name(fit));
      std::array<double, 4> coef;
      double x_min = 0.75, f_min = untouched;
      std::string out;
      EXPECT_EQ(run_cubic_fit(fit, c.f, x, x_min, f_min, coef, out), c.err);
      EXPECT_EQ(x_min, 0.75);
      if (c.err == 0) {
        // The value is that of the fitted cubic at the point the caller gave.
        EXPECT_NEAR(f_min, value(c.f, 0.75), 64 * eps * 4.0);
      } else {
        EXPECT_EQ(f_min, untouched);
      }
      const std::string text = error_file();
      EXPECT_NE(text.find(c.message), std::string::npos) << text;
      if (c.err == 1) {
        EXPECT_NE(text.find("f(x)=a*x**3+b*x**2+c*x+d"), std::string::npos) << text;
        EXPECT_NE(text.find("f(x1=,"), std::string::npos) << text;
        EXPECT_EQ(text.find(" df(x1)=") != std::string::npos, fit != CubicFit::four_pts) << text;
        EXPECT_EQ(text.find(" df(x2)=") != std::string::npos, fit == CubicFit::two_pts) << text;
      }
      close_all_units();
      open_units();
    }
}

TEST_F(CubicFitTest, CoincidingAbscissaeGiveNoFit) {
  const Cubic f = cubic_with_stationary_points(1.0, -1.0, 1.0, 0.0);
  for (CubicFit fit : all_fits) {
    SCOPED_TRACE(fit_name(fit));
    const std::array<double, 4> x = {0.5, 0.5, 0.5, 0.5};
    std::array<double, 4> coef;
    coef.fill(untouched);
    double x_min = untouched, f_min = untouched;
    std::string out;
    EXPECT_EQ(run_cubic_fit(fit, f, x, x_min, f_min, coef, out), 2);
    EXPECT_EQ(x_min, untouched);
    EXPECT_EQ(f_min, untouched);
    for (double v : coef) EXPECT_EQ(v, untouched);
    EXPECT_NE(error_file().find("minum_cubic : Coinciding abscissae"), std::string::npos) << error_file();
  }
  // Only the last two of four equal.
  std::array<double, 4> coef;
  double x_min = untouched, f_min = untouched;
  int err = -1;
  min_cubic_four_pts(0.0, 1.0, 2.0, 2.0, 0.0, 1.0, 8.0, 8.0, x_min, f_min, coef, err);
  EXPECT_EQ(err, 2);
  EXPECT_EQ(x_min, untouched);
}

TEST(CubicStationaryPoints, ThreePointFitPrintsThemForTheRootFinderToCheck) {
  // The points written by the three-point fit are the roots of the fitted cubic's slope.
  const Cubic f = cubic_with_stationary_points(1.5, -0.8, 0.6, 2.0);
  std::array<double, 4> coef;
  double x_min = 0.0, f_min = 0.0;
  std::string out;
  ASSERT_EQ(run_cubic_fit(CubicFit::three_pts, f, {-1.0, 0.0, 1.0, 0.0}, x_min, f_min, coef, out), 0);
  // The same stationary points from the slope of the cubic by the root finder.
  std::array<double, 3> roots{};
  int n_roots = 0;
  find_poly_extremas_iter(coef, roots, n_roots);
  ASSERT_EQ(n_roots, 2);
  const std::vector<double> got = sorted_first(roots, n_roots);
  EXPECT_NEAR(got[0], -0.8, root_tol);
  EXPECT_NEAR(got[1], 0.6, root_tol);
  EXPECT_NEAR(x_min, 0.6, root_tol);
  EXPECT_NE(out.find("x_1="), std::string::npos);
  EXPECT_NE(out.find("x_2="), std::string::npos);
}

// ---------------------------------------------------------------------------
// Polynomial evaluation
// ---------------------------------------------------------------------------

TEST(PolyEvaluation, ValueAndDerivativeAgreeWithPowerSums) {
  const std::vector<double> all = {0.7, -1.25, 3.0, 0.5, -2.0, 0.125, 1.0};
  for (std::size_t n = 0; n <= all.size(); ++n) {
    const std::span<const double> c(all.data(), n);
    for (double x : {-1.3, 0.0, 0.4, 2.2}) {
      long double p = 0, dp = 0, scale = 0, dscale = 0;
      for (std::size_t k = 0; k < n; ++k) {
        p += c[k] * std::pow(static_cast<long double>(x), k);
        scale += std::abs(c[k]) * std::pow(std::abs(static_cast<long double>(x)), k);
        if (k >= 1) {
          dp += k * c[k] * std::pow(static_cast<long double>(x), k - 1);
          dscale += k * std::abs(c[k]) * std::pow(std::abs(static_cast<long double>(x)), k - 1);
        }
      }
      const double tol = 4 * (n + 1) * eps;
      EXPECT_NEAR(poly(x, c), static_cast<double>(p), tol * static_cast<double>(scale)) << n << " " << x;
      EXPECT_NEAR(poly_der(x, c), static_cast<double>(dp), tol * static_cast<double>(dscale))
          << n << " " << x;
      if (n >= 1) {
        double v = 0.0, dv = 0.0;
        poly_and_der(x, c, v, dv);
        EXPECT_NEAR(v, poly(x, c), tol * static_cast<double>(scale));
        EXPECT_NEAR(dv, poly_der(x, c), tol * static_cast<double>(dscale));
      }
    }
  }
  const double one[] = {4.0};
  EXPECT_EQ(poly_der(3.0, one), 0.0);
  EXPECT_EQ(poly(3.0, one), 4.0);
}

// ---------------------------------------------------------------------------
// Stationary points of polynomials
// ---------------------------------------------------------------------------

/// The polynomial of degree n = derivative roots + 1 whose derivative is
/// lead * prod (x - r_k), with constant term c0; coefficients ascending.
std::vector<double> with_stationary_points(const std::vector<std::complex<double>>& r, double lead,
                                           double c0) {
  std::vector<std::complex<double>> d = {lead};
  for (const auto& root : r) {
    std::vector<std::complex<double>> next(d.size() + 1, 0.0);
    for (std::size_t k = 0; k < d.size(); ++k) {
      next[k + 1] += d[k];
      next[k] -= root * d[k];
    }
    d = next;
  }
  std::vector<double> c = {c0};
  for (std::size_t k = 0; k < d.size(); ++k) c.push_back(d[k].real() / static_cast<double>(k + 1));
  return c;
}

std::vector<double> real_ones(const std::vector<std::complex<double>>& r) {
  std::vector<double> v;
  for (const auto& z : r)
    if (z.imag() == 0.0) v.push_back(z.real());
  std::sort(v.begin(), v.end());
  return v;
}

struct QuarticCase {
  const char* name;
  std::vector<std::complex<double>> stationary;
  double lead;
};

const QuarticCase quartic_cases[] = {
    {"three real", {-1.2, 0.3, 2.0}, 4.0},
    {"three real, wide", {-30.0, 0.05, 7.0}, -0.5},
    {"one real and a pair", {0.7, {-1.0, 2.0}, {-1.0, -2.0}}, 8.0},
    {"one real and a close pair", {-0.4, {0.5, 0.01}, {0.5, -0.01}}, 1.0},
};

TEST(QuarticExtrema, ClosedFormFindsTheChosenStationaryPoints) {
  for (const QuarticCase& q : quartic_cases) {
    SCOPED_TRACE(q.name);
    const std::vector<double> c = with_stationary_points(q.stationary, q.lead, 1.5);
    std::array<double, 3> roots{};
    int n_roots = 0;
    find_poly_extremas_ana(c, roots, n_roots);
    const std::vector<double> expect = real_ones(q.stationary);
    ASSERT_EQ(n_roots, static_cast<int>(expect.size()));
    const std::vector<double> got = sorted_first(roots, n_roots);
    for (std::size_t k = 0; k < got.size(); ++k)
      EXPECT_LE(rel(got[k], expect[k]), 1e2 * root_tol) << got[k] << " vs " << expect[k];
  }
}

TEST(QuarticExtrema, ClosedFormSpecialCases) {
  struct Case {
    const char* name;
    std::array<double, 5> c;
    std::vector<double> roots;
  };
  const Case cases[] = {
      // x^4 + x: 4x^3 + 1 = 0 at -(1/4)^(1/3).
      {"x^4 + x", {0.0, 1.0, 0.0, 0.0, 1.0}, {-std::cbrt(0.25)}},
      // x^4 and (x - 1)^4: a triple stationary point (R = Q = D = 0).
      {"x^4", {0.0, 0.0, 0.0, 0.0, 1.0}, {0.0, 0.0, 0.0}},
      {"(x - 1)^4", {1.0, -4.0, 6.0, -4.0, 1.0}, {1.0, 1.0, 1.0}},
      // x^4 - 2x^2: stationary points -1, 0, 1 (R = 0, D < 0).
      {"x^4 - 2x^2", {0.0, 0.0, -2.0, 0.0, 1.0}, {-1.0, 0.0, 1.0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::array<double, 3> roots;
    roots.fill(untouched);
    int n_roots = 0;
    find_poly_extremas_ana(c.c, roots, n_roots);
    ASSERT_EQ(n_roots, static_cast<int>(c.roots.size()));
    const std::vector<double> got = sorted_first(roots, n_roots);
    for (std::size_t k = 0; k < got.size(); ++k) EXPECT_NEAR(got[k], c.roots[k], root_tol) << got[k];
  }
}

TEST(QuarticExtrema, ClosedFormAndRootFinderAgree) {
  for (const QuarticCase& q : quartic_cases) {
    SCOPED_TRACE(q.name);
    const std::vector<double> c = with_stationary_points(q.stationary, q.lead, -3.0);
    std::array<double, 3> ana{}, iter{};
    int n_ana = 0, n_iter = 0;
    find_poly_extremas_ana(c, ana, n_ana);
    find_poly_extremas_iter(c, iter, n_iter);
    ASSERT_EQ(n_ana, n_iter);
    const std::vector<double> a = sorted_first(ana, n_ana), b = sorted_first(iter, n_iter);
    for (std::size_t k = 0; k < a.size(); ++k)
      EXPECT_LE(rel(a[k], b[k]), 1e2 * root_tol) << a[k] << " vs " << b[k];
  }
}

TEST(PolyExtremaIter, RealStationaryPointsOfDegreesOneToTen) {
  struct Case {
    const char* name;
    std::vector<std::complex<double>> stationary;
    double lead;
  };
  const Case cases[] = {
      {"line", {}, 2.0},
      {"parabola", {0.35}, -3.0},
      {"cubic, complex pair only", {{0.5, 1.5}, {0.5, -1.5}}, 1.0},
      {"cubic", {-0.6, 1.1}, 1.0},
      {"degree 5", {-2.0, -0.5, 0.25, 3.0}, 0.2},
      {"degree 6", {1.5, {-0.3, 0.8}, {-0.3, -0.8}, -1.7, 0.9}, 1.0},
      {"degree 8", {-3.0, -1.0, {0.2, 0.5}, {0.2, -0.5}, 0.6, 2.0, 4.5}, 0.01},
      {"degree 10", {-2.5, -1.5, -0.75, 0.1, 0.6, 1.2, {2.0, 1.0}, {2.0, -1.0}, 3.3}, 0.05},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<double> p = with_stationary_points(c.stationary, c.lead, 0.5);
    std::vector<double> roots(std::max<std::size_t>(p.size(), 2), untouched);
    int n_roots = -1;
    find_poly_extremas_iter(p, roots, n_roots);
    const std::vector<double> expect = real_ones(c.stationary);
    ASSERT_EQ(n_roots, static_cast<int>(expect.size()));
    const std::vector<double> got = sorted_first(roots, n_roots);
    for (std::size_t k = 0; k < got.size(); ++k)
      EXPECT_LE(rel(got[k], expect[k]), 1e2 * root_tol) << got[k] << " vs " << expect[k];
    for (std::size_t k = static_cast<std::size_t>(n_roots); k < roots.size(); ++k)
      EXPECT_EQ(roots[k], untouched);
  }
  // A constant has no stationary point to find.
  const double constant[] = {2.0};
  double roots[1] = {untouched};
  int n_roots = -1;
  find_poly_extremas_iter(constant, roots, n_roots);
  EXPECT_EQ(n_roots, 0);
}

using PolyExtremaStop = RunFilesTest;

TEST_F(PolyExtremaStop, ZeroLeadingCoefficientStopsInsteadOfDividingByIt) {
  // 1 + 2x + 3x^2 + 0 x^3: the derivative handed to the root finder keeps its zero leading term.
  const double c[] = {1.0, 2.0, 3.0, 0.0};
  double roots[2];
  int n_roots = 0;
  ::testing::internal::CaptureStdout();
  EXPECT_THROW(find_poly_extremas_iter(c, roots, n_roots), ProgramStop);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Inconsistent data: the leading coefficient is zero"), std::string::npos) << out;
}

TEST_F(PolyExtremaStop, ZeroSlopeAtTheOriginStops) {
  // 1 + x^2 + x^3: the derivative 2x + 3x^2 has a zero constant term.
  const double c[] = {1.0, 0.0, 1.0, 1.0};
  double roots[2];
  int n_roots = 0;
  ::testing::internal::CaptureStdout();
  EXPECT_THROW(find_poly_extremas_iter(c, roots, n_roots), ProgramStop);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("The constant term is zero: deflate the polynomial"), std::string::npos) << out;
}

}  // namespace
}  // namespace korv
