// The stationary points of a line polynomial and the step chosen among them, on polynomials built from
// known roots of their slope.
#include <gtest/gtest.h>

#include <cmath>
#include <ostream>
#include <string>
#include <vector>

#include "cg_test_util.hpp"

namespace korv {
namespace {

using test::poly_of;

/// Coefficients c(0..n) of the polynomial whose slope is lead * prod (x - r_k), c(0) = c0.
std::vector<double> from_slope_roots(const std::vector<double>& r, double lead, double c0 = 0.0) {
  std::vector<double> d{lead};  // slope coefficients, ascending
  for (double x : r) {
    std::vector<double> e(d.size() + 1, 0.0);
    for (std::size_t k = 0; k < d.size(); ++k) {
      e[k + 1] += d[k];
      e[k] -= x * d[k];
    }
    d = e;
  }
  std::vector<double> c{c0};
  for (std::size_t k = 0; k < d.size(); ++k) c.push_back(d[k] / static_cast<double>(k + 1));
  return c;
}

struct ExtremaCase {
  std::string label;
  std::vector<double> c;         // c(0) .. c(n)
  std::vector<double> expected;  // ascending
  double tol;
};

void PrintTo(const ExtremaCase& c, std::ostream* os) { *os << c.label; }

class Extrema : public ::testing::TestWithParam<ExtremaCase> {};

TEST_P(Extrema, AreTheRealRootsOfTheSlope) {
  const ExtremaCase& t = GetParam();
  RealArray1 roots;
  roots.allocate({0}, {8});
  const int n = line_poly_extrema(poly_of(t.c), roots);
  ASSERT_EQ(n, static_cast<int>(t.expected.size()));
  for (int k = 0; k < n; ++k) EXPECT_NEAR(roots(k), t.expected[static_cast<std::size_t>(k)], t.tol) << k;
}

const double cbrt_quarter = std::cbrt(0.25);
const double inv_sqrt2 = 1.0 / std::sqrt(2.0);

INSTANTIATE_TEST_SUITE_P(
    Polynomials, Extrema,
    ::testing::Values(
        // x^4 - 2x^3 - 3x^2 + 4x + 7: slope 4 (x + 1)(x - 1/2)(x - 2).
        ExtremaCase{"QuarticThree", {7.0, 4.0, -3.0, -2.0, 1.0}, {-1.0, 0.5, 2.0}, 1e-14},
        // x^4 + x: one real stationary point, -(1/4)^(1/3).
        ExtremaCase{"QuarticOne", {0.0, 1.0, 0.0, 0.0, 1.0}, {-cbrt_quarter}, 1e-14},
        // Zero slope at 0 (x^4 - x^2): 0 is found like the others.
        ExtremaCase{"ZeroSlopeAtZero", {0.0, 0.0, -1.0, 0.0, 1.0}, {-inv_sqrt2, 0.0, inv_sqrt2}, 1e-14},
        ExtremaCase{"Quadratic", {1.0, -3.0, 2.0}, {0.75}, 1e-15},
        // Vanishing leading coefficients: the quartic array holds a parabola.
        ExtremaCase{"LeadingZeros", {0.0, -1.0, 0.5, 0.0, 0.0}, {1.0}, 1e-15},
        ExtremaCase{"Linear", {1.0, 2.0}, {}, 0.0},
        ExtremaCase{"NoSlope", {3.0, 0.0, 0.0, 0.0, 0.0}, {}, 0.0},
        // x^3 + x: the slope 3x^2 + 1 has complex roots only.
        ExtremaCase{"ComplexOnly", {0.0, 1.0, 0.0, 1.0}, {}, 0.0},
        // A slope of degree seven with seven real roots, some close together.
        ExtremaCase{"Octic",
                    from_slope_roots({-3.0, -1.0, -0.25, 0.4, 0.45, 2.5, 4.0}, 8.0, 1.0),
                    {-3.0, -1.0, -0.25, 0.4, 0.45, 2.5, 4.0},
                    1e-12},
        // Stationary points of very different sizes.
        ExtremaCase{"Spread", from_slope_roots({1e-3, 1.0, 1e3}, 4.0), {1e-3, 1.0, 1e3}, 1e-12 * 1e3}),
    [](const auto& info) { return info.param.label; });

struct StepCase {
  std::string label;
  std::vector<double> poly;
  double expected;
};

void PrintTo(const StepCase& c, std::ostream* os) { *os << c.label; }

class LineStep : public ::testing::TestWithParam<StepCase> {};

TEST_P(LineStep, IsTheFirstPositiveStationaryPointBelowTheStart) {
  const StepCase& t = GetParam();
  RealArray1 roots;
  roots.allocate({0}, {static_cast<std::int64_t>(t.poly.size()) - 3});
  double lambda = -1.0;
  solve_line_min(poly_of(t.poly), roots, lambda);
  EXPECT_NEAR(lambda, t.expected, 1e-12);
}

INSTANTIATE_TEST_SUITE_P(
    Polynomials, LineStep,
    ::testing::Values(
        StepCase{"NoDirection", {5.0, 0.0, 0.0, 0.0, 0.0}, 0.0},
        // x^2 (x - 1)^2: the only positive stationary points are a maximum above
        // the start and a minimum level with it.
        StepCase{"NothingBelowTheStart", {0.0, 0.0, 1.0, -2.0, 1.0}, 0.0},
        // Slope 4 (x - 0.3)(x - 0.7)(x - 2): 0.3 (a minimum) and 0.7 both lie below 0.
        StepCase{"FirstOfTwo", from_slope_roots({0.3, 0.7, 2.0}, 4.0), 0.3},
        // Slope 4 (x - 12)(x^2 + 1): the only minimum is too far.
        StepCase{"TooFar", {0.0, -48.0, 2.0, -16.0, 1.0}, 0.0},
        // A parabola in the quartic array: its vertex 1 lies 0.5 below the start.
        StepCase{"ParabolaLine", {2.0, -1.0, 0.5, 0.0, 0.0}, 1.0},
        // Degree 8: 0.5 x - 2 x^5 + x^8 has its minimum 0.55 below the start
        // at 1.0629668078969847 (bisection of its slope), though its terms up
        // to the fourth power (0.5 x) are positive there.
        StepCase{"ChargeTermsLower", {0.0, 0.5, 0.0, 0.0, 0.0, -2.0, 0.0, 0.0, 1.0}, 1.0629668078969847},
        // Degree 8 uphill from the start: its only positive stationary point,
        // 0.5012, is a maximum 0.075 above the start, though its terms up to the
        // fourth power lie 0.12 below there. No step.
        StepCase{"ChargeTermsRaise", {0.0, 0.01, 1.0, -3.0, 0.0, 10.0, 0.0, 0.0, -30.0}, 0.0}),
    [](const auto& info) { return info.param.label; });

}  // namespace
}  // namespace korv
