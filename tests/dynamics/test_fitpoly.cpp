// Tests of the polynomial fits: exact polynomials, noisy data against an independent solution of the
// normal equations in extended precision, rank-deficient systems, and the polynomial toolkit.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "core/error_module.hpp"
#include "dynamics/fitpoly.hpp"
#include "run_files.hpp"

namespace korv {
namespace {

using test::read_file;
using test::RunFilesTest;

// Checks `fitpoly` and its polynomial helpers by building small data sets, fitting them, and
// comparing the outcome with values obtained another way. Expected coefficients come from the
// polynomial that generated the data, from a separate long double solver, or from arithmetic done
// by hand. Coefficient errors are multiplied by the matching power of the largest |x| before being
// compared with a fraction of the data's size, so one tolerance serves step widths from 1e-4 to 1.
// The failure tests instead expect a `ProgramStop` and then look for the reason in the error file.
constexpr double eps = std::numeric_limits<double>::epsilon();
/// Coefficients of a fit, each times the largest |x| to its power, relative
/// to the size of the data: the scaled design matrices of these fits have
/// condition numbers below 1e4.
constexpr double coef_tol = 1e5 * eps;

// Bridges the two index conventions used here: `v[0]` lands in `a(1)`, since `RealArray1` counts
// from 1.
RealArray1 array_of(const std::vector<double>& v) {
  RealArray1 a(static_cast<int>(v.size()));
  for (std::size_t i = 0; i < v.size(); ++i) a(static_cast<int>(i) + 1) = v[i];
  return a;
}

// Sums ascending powers term by term with a running power `p`. For {1, 2, 3} at x = 2 it adds 1, 4
// and 12 and returns 17. An empty vector gives 0.
double power_sum(const std::vector<double>& c, double x) {
  double s = 0.0, p = 1.0;
  for (double cj : c) {
    s += cj * p;
    p *= x;
  }
  return s;
}

// ---------------------------------------------------------------------------
// Exact polynomials
// ---------------------------------------------------------------------------

struct ExactCase {
  // Becomes the suffix of the test name through the generator lambda, so it must be unique within
  // the suite and hold only letters, digits or underscores.
  const char* name;
  std::vector<double> coef;  ///< the polynomial, ascending powers (may be shorter than degree + 1)
  int degree;                ///< degree of the fit
  int n;                     ///< points x0, x0 + dx, ..
  double x0, dx;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// `ExactCase`; without it a failing parameter is printed as raw bytes.
void PrintTo(const ExactCase& c, std::ostream* os) { *os << c.name; }

class ExactFit : public ::testing::TestWithParam<ExactCase> {};

// The bounds loosen for high powers on short intervals. In QuarticFivePoints the largest |x| is
// 0.04 and `size` is about 250.35, so `a(1)` must agree to about 5.6e-9, but `a(5)` only to 5.6e-9
// / 0.04^4, roughly 0.002.
TEST_P(ExactFit, ReproducesCoefficientsAndDerivative) {
  const ExactCase& c = GetParam();
  const int m = c.degree + 1;
  RealArray1 x(c.n), y(c.n), a(m), da(m);
  // Padding with zeros makes the fit answer for powers the data lack: QuadraticByQuartic must
  // return a cubic and a quartic coefficient that vanish within tolerance.
  std::vector<double> truth(static_cast<std::size_t>(m), 0.0);
  for (std::size_t j = 0; j < c.coef.size(); ++j) truth[j] = c.coef[j];
  double length = 0.0;
  for (int i = 1; i <= c.n; ++i) {
    x(i) = c.x0 + (i - 1) * c.dx;
    y(i) = power_sum(truth, x(i));
    length = std::max(length, std::abs(x(i)));
  }
  // Sum of the largest magnitude each term can reach on the interval. It bounds every |y| and
  // stays positive even where the terms cancel.
  double size = 0.0;
  for (int j = 0; j < m; ++j) size += std::abs(truth[static_cast<std::size_t>(j)]) * std::pow(length, j);
  // A value no case expects, so the final check on `da(m)` proves that `fitpoly` wrote the zero
  // itself.
  da.fill(-7.0);

  const double chi2 = fitpoly(c.n, x, y, c.degree, a, da);

  EXPECT_LE(chi2, c.n * (coef_tol * size) * (coef_tol * size));
  for (int j = 1; j <= m; ++j) {
    const double ref = truth[static_cast<std::size_t>(j - 1)];
    EXPECT_LE(std::abs(a(j) - ref) * std::pow(length, j - 1), coef_tol * size)
        << "a(" << j << ") = " << a(j) << ", reference " << ref << ", difference " << a(j) - ref;
  }
  for (int j = 1; j < m; ++j) {
    const double ref = j * truth[static_cast<std::size_t>(j)];
    // Exact equality is intended: the derivative has to be formed from the returned coefficients,
    // whereas the next check compares it with the true polynomial.
    EXPECT_EQ(da(j), j * a(j + 1)) << "da(" << j << ")";
    EXPECT_LE(std::abs(da(j) - ref) * std::pow(length, j), j * coef_tol * size)
        << "da(" << j << ") = " << da(j) << ", reference " << ref;
  }
  EXPECT_EQ(da(m), 0.0);
}

INSTANTIATE_TEST_SUITE_P(
    Polynomials, ExactFit,
    ::testing::Values(
        // A force-test path: five points, an energy of a few hundred eV.
        ExactCase{"QuarticFivePoints", {-250.3, 1.2, 3.5, -0.7, 0.25}, 4, 5, 0.0, 0.01},
        ExactCase{"QuarticElevenPoints", {-250.3, 1.2, 3.5, -0.7, 0.25}, 4, 11, 0.0, 0.002},
        // Tiny steps: the columns of the design matrix differ by twelve orders of magnitude.
        ExactCase{"QuarticTinySteps", {1.0, -2.0, 30.0, 400.0, -5000.0}, 4, 6, 0.0, 1e-4},
        ExactCase{"QuadraticByQuartic", {0.5, 0.0, 2.0}, 4, 8, -0.3, 0.1},
        ExactCase{"CubicNegativeAbscissas", {3.0, -1.0, 0.5, 2.0}, 3, 6, -1.0, 0.4},
        ExactCase{"LineThroughTwoPoints", {-1.5, 4.0}, 1, 2, 2.0, 0.5},
        ExactCase{"Constant", {7.25}, 0, 3, 1.0, 1.0}),
    [](const ::testing::TestParamInfo<ExactCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Data with residuals
// ---------------------------------------------------------------------------

/// Least squares by the normal equations in long double, in the variable
/// t = x / length so that the normal matrix stays well conditioned;
/// Gaussian elimination with partial pivoting. Returns chi-squared.
long double normal_equations_fit(const std::vector<double>& x, const std::vector<double>& y, int m,
                                 std::vector<long double>& coef) {
  using ld = long double;
  // Must end up non-zero, as it divides every abscissa below; the callers' data also need at least
  // `m` distinct abscissas, or a pivot vanishes.
  ld length = 0;
  for (double xi : x) length = std::max(length, std::fabs(static_cast<ld>(xi)));
  // Augmented matrix: columns 0 to m - 1 hold the sums of t^(j+k), column m the right-hand side,
  // so row swaps and eliminations carry both together.
  std::vector<std::vector<ld>> n(m, std::vector<ld>(m + 1, 0));
  for (std::size_t i = 0; i < x.size(); ++i) {
    std::vector<ld> t(m);
    t[0] = 1;
    for (int j = 1; j < m; ++j) t[j] = t[j - 1] * (x[i] / length);
    for (int j = 0; j < m; ++j) {
      for (int k = 0; k < m; ++k) n[j][k] += t[j] * t[k];
      n[j][m] += t[j] * y[i];
    }
  }
  for (int col = 0; col < m; ++col) {
    int piv = col;
    for (int r = col + 1; r < m; ++r)
      if (std::fabs(n[r][col]) > std::fabs(n[piv][col])) piv = r;
    std::swap(n[col], n[piv]);
    for (int r = col + 1; r < m; ++r) {
      const ld f = n[r][col] / n[col][col];
      for (int k = col; k <= m; ++k) n[r][k] -= f * n[col][k];
    }
  }
  // Back substitution runs from the last row up, because row r needs the unknowns behind it.
  std::vector<ld> b(m);
  for (int r = m - 1; r >= 0; --r) {
    ld s = n[r][m];
    for (int k = r + 1; k < m; ++k) s -= n[r][k] * b[k];
    b[r] = s / n[r][r];
  }
  coef.assign(m, 0);
  // Returns from t to x: b t^j = (b / length^j) x^j.
  for (int j = 0; j < m; ++j) coef[j] = b[j] / std::pow(length, static_cast<ld>(j));
  ld chi2 = 0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    ld fit = 0, p = 1;
    for (int j = 0; j < m; ++j) {
      fit += coef[j] * p;
      p *= x[i];
    }
    chi2 += (y[i] - fit) * (y[i] - fit);
  }
  return chi2;
}

TEST(NoisyFit, MatchesNormalEquationsInExtendedPrecision) {
  struct Case {
    int degree, n;
    double x0, dx, noise;
  };
  for (const Case c : {Case{4, 9, 0.0, 0.01, 1e-4}, Case{4, 25, 0.0, 0.004, 1e-6},
                       Case{2, 12, -1.0, 0.2, 0.3}, Case{1, 40, 0.5, 0.05, 2.0}}) {
    SCOPED_TRACE("degree " + std::to_string(c.degree) + ", " + std::to_string(c.n) + " points");
    const int m = c.degree + 1;
    std::vector<double> xs, ys;
    for (int i = 0; i < c.n; ++i) {
      const double x = c.x0 + i * c.dx;
      // A smooth curve that no polynomial of these degrees fits, plus a deterministic wobble.
      xs.push_back(x);
      ys.push_back(-40.0 + 3.0 * x - 2.0 * x * x + 0.7 * std::exp(x) + c.noise * std::sin(7.3 * i + 0.4));
    }
    std::vector<long double> ref;
    const long double chi2_ref = normal_equations_fit(xs, ys, m, ref);

    RealArray1 x = array_of(xs), y = array_of(ys), a(m), da(m);
    const double chi2 = fitpoly(c.n, x, y, c.degree, a, da);

    double length = 0.0, size = 0.0;
    for (double xi : xs) length = std::max(length, std::abs(xi));
    for (double yi : ys) size = std::max(size, std::abs(yi));
    for (int j = 1; j <= m; ++j) {
      const double r = static_cast<double>(ref[static_cast<std::size_t>(j - 1)]);
      EXPECT_LE(std::abs(a(j) - r) * std::pow(length, j - 1), coef_tol * size)
          << "a(" << j << ") = " << a(j) << ", reference " << r << ", difference " << a(j) - r;
    }
    // chi-squared: each residual is known to the rounding of the data and of the fitted values.
    const double residual_tol = 16 * eps * size;
    // If every residual r shifts by at most d, the sum of squares changes by at most 2 d sum|r| +
    // n d^2, and sum|r| is at most sqrt(n chi2) by Cauchy-Schwarz.
    const double chi2_tol = 2.0 * std::sqrt(c.n * static_cast<double>(chi2_ref)) * residual_tol +
                            c.n * residual_tol * residual_tol;
    EXPECT_NEAR(chi2, static_cast<double>(chi2_ref), chi2_tol)
        << "chi2 " << chi2 << ", reference " << static_cast<double>(chi2_ref);
    EXPECT_GT(chi2, 0.0);
  }
}

TEST(NoisyFit, StraightLineThroughThreePoints) {
  // (0, 0), (1, 1), (2, 3): slope sum (x - 1)(y - 4/3) / sum (x - 1)^2 = 3/2, intercept
  // 4/3 - 3/2 = -1/6; residuals 1/6, -1/3, 1/6, so chi-squared = 1/6.
  RealArray1 x = array_of({0.0, 1.0, 2.0}), y = array_of({0.0, 1.0, 3.0}), a(2), da(2);
  const double chi2 = fitpoly(3, x, y, 1, a, da);
  EXPECT_NEAR(a(1), -1.0 / 6.0, 16 * eps);
  EXPECT_NEAR(a(2), 1.5, 16 * eps);
  EXPECT_NEAR(chi2, 1.0 / 6.0, 16 * eps);
  EXPECT_NEAR(da(1), 1.5, 16 * eps);
  EXPECT_EQ(da(2), 0.0);
}

// ---------------------------------------------------------------------------
// Systems without a unique fit
// ---------------------------------------------------------------------------

using FitFailure = RunFilesTest;

TEST_F(FitFailure, RankDeficientSystemsAreFatal) {
  struct Case {
    const char* name;
    std::vector<double> x;
    int degree;
  };
  // Each case has fewer distinct abscissas than coefficients, whatever its number of points: the
  // cubic has six points but only three distinct values for four unknowns.
  const Case cases[] = {
      {"fewer points than coefficients", {0.0, 0.01, 0.02, 0.03}, 4},
      {"two coincident abscissas", {0.0, 0.01, 0.02, 0.02, 0.04}, 4},
      {"three distinct abscissas for a cubic", {1.0, 2.0, 3.0, 1.0, 2.0, 3.0}, 3},
      {"one abscissa for a line", {0.3, 0.3, 0.3}, 1},
      {"all abscissas zero", {0.0, 0.0, 0.0}, 2},
      {"no points", {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int n = static_cast<int>(c.x.size());
    // With no points the arrays still get one element, while `n` stays 0 in the call to `fitpoly`.
    RealArray1 x = array_of(c.x.empty() ? std::vector<double>{0.0} : c.x), y(std::max(n, 1));
    for (int i = 1; i <= n; ++i) y(i) = 1.0 + x(i) * x(i);
    RealArray1 a(c.degree + 1), da(c.degree + 1);
    // Marks the output so that the loop after the throw can tell that a failed fit left the
    // coefficients untouched.
    a.fill(-3.0);
    EXPECT_THROW(fitpoly(n, x, y, c.degree, a, da), ProgramStop);
    EXPECT_NE(read_file("ERRKORV").find("is rank deficient"), std::string::npos) << read_file("ERRKORV");
    for (int j = 1; j <= c.degree + 1; ++j) EXPECT_EQ(a(j), -3.0) << "no coefficients on failure";
    // Comes after the report has been read, and readies the units for the next case in the loop.
    open_units();
  }
}

TEST_F(FitFailure, NonFiniteDataAreFatal) {
  // Six distinct abscissas suffice for a quartic, so only the NaN can cause the stop; the message
  // counts points from 1.
  RealArray1 x = array_of({0.0, 0.1, 0.2, 0.3, 0.4, 0.5}), y = array_of({1.0, 2.0, 3.0, NAN, 5.0, 6.0});
  RealArray1 a(5), da(5);
  EXPECT_THROW(fitpoly(6, x, y, 4, a, da), ProgramStop);
  EXPECT_NE(read_file("ERRKORV").find("data point 4 is not finite"), std::string::npos)
      << read_file("ERRKORV");
}

// ---------------------------------------------------------------------------
// Polynomial toolkit
// ---------------------------------------------------------------------------

TEST(PolyToolkit, EvaluationAndDerivative) {
  const RealArray1 c = array_of({1.5, -2.0, 0.25, 3.0});
  for (double x : {-1.7, 0.0, 0.3, 2.5}) {
    // The last argument is the number of coefficients, not the degree. The factor 60 covers the
    // largest sum of term magnitudes, about 54.9 at x = 2.5.
    EXPECT_NEAR(evalpoly(c, x, 4), power_sum({1.5, -2.0, 0.25, 3.0}, x), 64 * eps * 60.0) << x;
    EXPECT_NEAR(evalpoly(c, x, 2), 1.5 - 2.0 * x, 16 * eps * 8.0) << x;
    EXPECT_EQ(evalpoly(c, x, 1), 1.5) << "one coefficient";
    EXPECT_EQ(evalpoly(c, x, 0), 1.5) << "no coefficient counts as one";
    const double direct[] = {1.5, -2.0, 0.25, 3.0};
    // `evalpoly_c` takes a plain zero-based array and must agree to the last bit.
    EXPECT_EQ(evalpoly_c(direct, x, 4), evalpoly(c, x, 4));
  }
  for (int n = 1; n <= 4; ++n) EXPECT_EQ(evalpoly(c, 0.0, n), 1.5) << n;

  // 1 + 2x + 3x^2 -> 2 + 6x; the last element is left alone.
  RealArray1 da = array_of({-1.0, -1.0, -1.0});
  // Unlike `fitpoly`, which is required above to set the last derivative element to zero, this
  // helper writes only n - 1 values.
  derivatepoly(array_of({1.0, 2.0, 3.0}), 3, da);
  EXPECT_EQ(da(1), 2.0);
  EXPECT_EQ(da(2), 6.0);
  EXPECT_EQ(da(3), -1.0);

  RealArray1 p(5);
  // Fills p(j) = x^(j-1). Powers of -0.5 are exact in binary, which allows comparison without a
  // tolerance.
  poly(-0.5, p, 5);
  EXPECT_EQ(p(1), 1.0);
  EXPECT_EQ(p(2), -0.5);
  EXPECT_EQ(p(3), 0.25);
  EXPECT_EQ(p(4), -0.125);
  EXPECT_EQ(p(5), 0.0625);
}

}  // namespace
}  // namespace korv
