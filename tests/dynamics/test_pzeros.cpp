// Tests of the polynomial root finder on polynomials built from chosen roots (real, complex, multiple,
// degrees 1 to 10), its starting circles and hull, its stops, and its warnings on both streams.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "core/error_module.hpp"
#include "core/format_module.hpp"
#include "dynamics/pzeros.hpp"
#include "run_files.hpp"

namespace korv {
namespace {

using test::read_lines;
using test::RunFilesTest;
using cplx = std::complex<double>;

constexpr double eps = std::numeric_limits<double>::epsilon();
constexpr double big = std::numeric_limits<double>::max();
constexpr double small = std::numeric_limits<double>::min();
/// Factor on the first-order error bound of a root below.
constexpr double root_error_factor = 64.0;

/// The roots a polynomial was built from, with their multiplicities.
struct Root {
  cplx z;
  int mult = 1;
};

/// lead * prod (z - r)^mult as coefficients a(0..n).
ComplexArray1 from_roots(const std::vector<Root>& roots, cplx lead) {
  std::vector<cplx> c = {lead};
  for (const Root& r : roots)
    for (int k = 0; k < r.mult; ++k) {
      std::vector<cplx> next(c.size() + 1, 0.0);
      for (std::size_t i = 0; i < c.size(); ++i) {
        next[i + 1] += c[i];
        next[i] -= r.z * c[i];
      }
      c = next;
    }
  ComplexArray1 a;
  a.allocate({0}, {static_cast<std::int64_t>(c.size()) - 1});
  for (std::size_t i = 0; i < c.size(); ++i) a(static_cast<int>(i)) = c[i];
  return a;
}

/// The root finder's arrays for degree n, and one call.
struct Solve {
  int n;
  ComplexArray1 root;
  RealArray1 radius, apoly, apolyr;
  LogArray1 err;
  int iter = 0;

  explicit Solve(int degree) : n(degree) {
    root.allocate({1}, {n});
    radius.allocate({1}, {n});
    err.allocate({1}, {n + 1});
    apoly.allocate({0}, {n});
    apolyr.allocate({0}, {n});
  }
  void run(const ComplexArray1& a, int nitmax, double e = eps, double b = big, double s = small) {
    polzeros(n, a, e, b, s, nitmax, root, radius, err, iter, apoly, apolyr);
  }
};

struct RootCase {
  const char* name;
  std::vector<Root> roots;
  cplx lead;
};

void PrintTo(const RootCase& c, std::ostream* os) { *os << c.name; }

int degree_of(const RootCase& c) {
  int n = 0;
  for (const Root& r : c.roots) n += r.mult;
  return n;
}

/// How far rounding of the coefficients may move a root z of multiplicity m:
/// (m! eps sum |a_i| |z|^i / |p^(m)(z)|)^(1/m), the first-order perturbation
/// bound (for m = 1 eps times the condition number of the root times |z|).
double root_error_bound(const ComplexArray1& a, int n, cplx z, int m) {
  double size = 0.0;
  cplx deriv = 0.0;
  for (int i = 0; i <= n; ++i) {
    size += std::abs(a(i)) * std::pow(std::abs(z), i);
    if (i >= m) {
      double falling = 1.0;  // i (i-1) .. (i-m+1)
      for (int k = 0; k < m; ++k) falling *= i - k;
      deriv += falling * a(i) * std::pow(z, i - m);
    }
  }
  double factorial = 1.0;
  for (int k = 2; k <= m; ++k) factorial *= k;
  return root_error_factor * std::pow(factorial * eps * size / std::abs(deriv), 1.0 / m);
}

class ChosenRoots : public ::testing::TestWithParam<RootCase> {};

TEST_P(ChosenRoots, FindsEveryRootWithItsInclusionDisc) {
  const RootCase& c = GetParam();
  const int n = degree_of(c);
  const ComplexArray1 a = from_roots(c.roots, c.lead);
  Solve s(n);
  constexpr int nitmax = 100;
  s.run(a, nitmax);
  ASSERT_LE(s.iter, nitmax) << "sweeps ran out";

  // Each true root, counted with its multiplicity, takes the nearest unclaimed approximation.
  std::vector<bool> claimed(static_cast<std::size_t>(n) + 1, false);
  for (const Root& r : c.roots)
    for (int k = 0; k < r.mult; ++k) {
      int best = 0;
      for (int i = 1; i <= n; ++i)
        if (!claimed[i] && (best == 0 || std::abs(s.root(i) - r.z) < std::abs(s.root(best) - r.z))) best = i;
      claimed[static_cast<std::size_t>(best)] = true;
      const double d = std::abs(s.root(best) - r.z);
      EXPECT_LE(d, root_error_bound(a, n, r.z, r.mult))
          << "root " << r.z << " found as " << s.root(best) << ", difference " << d;
    }
  for (int i = 1; i <= n; ++i) {
    EXPECT_FALSE(s.err(i)) << i;
    // The disc of radius(i) around root(i) holds a root of the polynomial.
    double nearest = std::numeric_limits<double>::infinity();
    for (const Root& r : c.roots) nearest = std::min(nearest, std::abs(s.root(i) - r.z));
    EXPECT_GT(s.radius(i), 0.0) << i;
    EXPECT_LE(nearest, s.radius(i) * (1.0 + 1e-6)) << "approximation " << s.root(i);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Polynomials, ChosenRoots,
    ::testing::Values(
        RootCase{"Degree1", {{1.5}}, 2.0}, RootCase{"ImaginaryPair", {{{0.0, 1.0}}, {{0.0, -1.0}}}, 1.0},
        RootCase{"Degree3Real", {{-2.0}, {0.5}, {3.0}}, -1.5},
        RootCase{"Degree4RealAndPair", {{-1.0}, {4.0}, {{0.3, 2.0}}, {{0.3, -2.0}}}, 0.25},
        RootCase{"Degree5ComplexCoefficients",
                 {{{1.0, 1.0}}, {{-2.0, 0.5}}, {{0.0, -3.0}}, {0.7}, {{-0.4, -0.4}}},
                 {1.0, 2.0}},
        RootCase{"Degree6SpreadOut", {{1e-3}, {-0.02}, {0.5}, {-7.0}, {40.0}, {-300.0}}, 1.0},
        RootCase{"Degree7RootsOfUnity",
                 {{std::polar(1.0, 0.0)},
                  {std::polar(1.0, 0.8975979010256552)},
                  {std::polar(1.0, 1.7951958020513104)},
                  {std::polar(1.0, 2.6927937030769655)},
                  {std::polar(1.0, -0.8975979010256552)},
                  {std::polar(1.0, -1.7951958020513104)},
                  {std::polar(1.0, -2.6927937030769655)}},
                 1.0},
        RootCase{"Degree8Mixed",
                 {{-3.0}, {-1.0}, {{0.2, 0.5}}, {{0.2, -0.5}}, {0.6}, {2.0}, {4.5}, {{1.0, 3.0}}},
                 0.01},
        RootCase{
            "Degree9RealRoots", {{-4.0}, {-3.0}, {-2.0}, {-1.0}, {0.5}, {1.5}, {2.5}, {3.5}, {5.0}}, 1.0},
        RootCase{
            "Degree10Mixed",
            {{-2.5}, {-1.5}, {-0.75}, {0.1}, {0.6}, {1.2}, {{2.0, 1.0}}, {{2.0, -1.0}}, {3.3}, {{-1.0, 0.2}}},
            0.05},
        // Multiple roots.
        RootCase{"DoubleRoot", {{1.0, 2}, {-2.0}}, 1.0}, RootCase{"TripleRoot", {{0.5, 3}, {3.0}}, 2.0},
        RootCase{"DoubleComplexPair", {{{1.0, 1.0}, 2}, {{1.0, -1.0}, 2}, {-0.5}}, 1.0},
        RootCase{"TwoDoubleRootsDegree10",
                 {{-1.0, 2}, {2.0, 2}, {0.3}, {-0.6}, {1.4}, {{0.0, 1.5}}, {{0.0, -1.5}}, {4.0}},
                 1.0}),
    [](const ::testing::TestParamInfo<RootCase>& info) { return std::string(info.param.name); });

TEST(RootFinder, SumOfSquaresGivesTheImaginaryUnits) {
  // z^2 + 1.
  ComplexArray1 a;
  a.allocate({0}, {2});
  a(0) = 1.0;
  a(2) = 1.0;
  Solve s(2);
  s.run(a, 30);
  ASSERT_GE(s.iter, 1);
  ASSERT_LE(s.iter, 30);
  const cplx i(0.0, 1.0);
  const bool first_up = s.root(1).imag() > 0.0;
  EXPECT_LE(std::abs(s.root(first_up ? 1 : 2) - i), 16 * eps);
  EXPECT_LE(std::abs(s.root(first_up ? 2 : 1) + i), 16 * eps);
  EXPECT_GT(s.radius(1), 0.0);
  EXPECT_GT(s.radius(2), 0.0);
}

TEST(RootFinder, ConstantHasNothingToApproximate) {
  ComplexArray1 a;
  a.allocate({0}, {0});
  a(0) = 3.0;
  Solve s(0);
  s.run(a, 30);
  EXPECT_EQ(s.iter, 31);
}

TEST(RootFinder, CoefficientsOfVeryDifferentSizes) {
  // z^3 - 1e6 z^2 + 1: one root near 1e6, two near +-1e-3, started on circles of those radii.
  ComplexArray1 a;
  a.allocate({0}, {3});
  a(0) = 1.0;
  a(2) = -1e6;
  a(3) = 1.0;

  std::array<double, 4> ar = {1.0, 0.0, 1e6, 1.0};
  ComplexArray1 root;
  RealArray1 radius;
  LogArray1 h;
  root.allocate({1}, {3});
  radius.allocate({1}, {3});
  h.allocate({1}, {4});
  int nz = -1;
  pzeros::start(3, ar, root, radius, nz, small, big, h);
  EXPECT_EQ(nz, 0);
  EXPECT_NEAR(std::abs(root(1)), 1e-3, 1e-12);
  EXPECT_NEAR(std::abs(root(2)), 1e-3, 1e-12);
  EXPECT_NEAR(std::abs(root(3)), 1e6, 1e-3);

  Solve s(3);
  s.run(a, 30);
  ASSERT_LE(s.iter, 30);
  // Reference roots by one Newton step from the roots of the dominant terms: at 1e6,
  // p = 1 and p' = 1e12, so 1e6 - 1e-12; at +-1e-3, p = +-1e-9 and p' = -+2e3 (+ 3e-6), so
  // +-1e-3 + 5e-13. The next corrections are below 1e-24 relative.
  const cplx expect[] = {1e6 - 1e-12, 1e-3 + 5e-13, -1e-3 + 5e-13};
  for (const cplx& z : expect) {
    double best = std::numeric_limits<double>::infinity();
    for (int i = 1; i <= 3; ++i) best = std::min(best, std::abs(s.root(i) - z) / std::abs(z));
    EXPECT_LE(best, root_error_factor * eps) << z;
  }
}

TEST(RootFinder, SweepsRunningOutLeaveRootsFlagged) {
  const ComplexArray1 a =
      from_roots({{-3.0}, {-1.0}, {0.6}, {2.0}, {4.5}, {{1.0, 3.0}}, {{1.0, -3.0}}, {7.0}}, 0.01);
  Solve s(8);
  s.run(a, 1);
  EXPECT_EQ(s.iter, 2);
  int open = 0;
  for (int i = 1; i <= 8; ++i) open += s.err(i) ? 1 : 0;
  EXPECT_GT(open, 0);
}

TEST(ConvexHull, MarginAndVertices) {
  // Collinear points: equal slopes are not a convex turn.
  const std::array<double, 3> line = {0.0, 1.0, 2.0};
  EXPECT_FALSE(pzeros::ctest(line, 1, 2, 3));
  // A turn by less than the margin 0.4 is not convex either; one by more is.
  const std::array<double, 3> slight = {0.0, 1.3, 2.2}, sharp = {0.0, 2.0, 2.5};
  EXPECT_FALSE(pzeros::ctest(slight, 1, 2, 3));
  EXPECT_TRUE(pzeros::ctest(sharp, 1, 2, 3));

  // Upper hull of (i, ar(i)), i = 1 .. 7: the vertices 1, 3, 6 and 7.
  const std::array<double, 7> ar = {0.0, 0.5, 3.0, 2.0, 2.5, 4.0, -1.0};
  LogArray1 h;
  h.allocate({1}, {7});
  pzeros::cnvex(7, ar, h);
  const bool vertex[] = {true, false, true, false, false, true, true};
  for (int i = 1; i <= 7; ++i) EXPECT_EQ(h(i), vertex[i - 1]) << i;

  // Two points (a polynomial of degree 1) and one point: all vertices.
  for (int n : {1, 2}) {
    h.fill(false);
    pzeros::cnvex(n, ar, h);
    for (int i = 1; i <= n; ++i) EXPECT_TRUE(h(i)) << n << " " << i;
  }
}

using RootFinderStop = RunFilesTest;

TEST_F(RootFinderStop, ZeroLeadingOrConstantCoefficient) {
  struct Case {
    std::array<double, 3> c;
    const char* message;
  };
  for (const Case& c : {Case{{1.0, 2.0, 0.0}, "Inconsistent data: the leading coefficient is zero"},
                        Case{{0.0, 2.0, 1.0}, "The constant term is zero: deflate the polynomial"}}) {
    ComplexArray1 a;
    a.allocate({0}, {2});
    for (int i = 0; i <= 2; ++i) a(i) = c.c[static_cast<std::size_t>(i)];
    Solve s(2);
    ::testing::internal::CaptureStdout();
    EXPECT_THROW(s.run(a, 30), ProgramStop);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find(c.message), std::string::npos) << out;
    open_units();
  }
}

using RootFinderWarnings = RunFilesTest;

TEST_F(RootFinderWarnings, GoToStandardOutputAndTheSecondStream) {
  struct Case {
    const char* name;
    double a0, a2;  ///< the polynomial a0 + a2 z^2
    double big, small, eps;
    std::vector<std::string> out;     ///< lines of standard output
    std::vector<std::string> second;  ///< lines of the second stream
    double radius;                    ///< of both approximations, after the call
  };
  // Each message line is one free-form record; the formatting layer lays it out.
  const std::string too_big_coef = free_str("WARNING: COEFFICIENTS TOO BIG, OVERFLOW IS LIKELY");
  const std::string radii = free_str("THE CORRESPONDING RADII ARE SET TO -1");
  const Case cases[] = {
      {"roots too small to be represented",
       -1e-10,
       1.0,
       big,
       1e-3,
       eps,
       {free_str("WARNING: ", 2, " ZERO(S) ARE TOO SMALL TO BE"),
        free_str("REPRESENTED AS COMPLEX*16, THEY ARE SET TO 0"), radii},
       {free_str("WARNING: ", 2, " ZERO(S) ARE TOO SMALL TO BE"),
        free_str("REPRESENTED AS COMPLEX*16, THEY ARE SET 0"), radii},
       -1.0},
      {"inverses too big",
       -1e-20,
       1.0,
       1e3,
       1e-12,
       eps,
       {free_str("WARNING:", 2, " ZERO(S) ARE TOO SMALL TO"),
        free_str("REPRESENT THEIR INVERSES AS COMPLEX*16, THEY"),
        free_str("ARE REPLACED BY SMALL NUMBERS, THE CORRESPONDING"), free_str("RADII ARE SET TO -1")},
       {free_str("WARNING:", 2, " ZERO(S) ARE TOO SMALL TO "),
        free_str("REPRESENT THEIR INVERSES AS COMPLEX*16, THEY"),
        free_str("ARE REPLACED BY SMALL NUMBERS, THE CORRESPONDING"), free_str("RADII ARE SET TO -1")},
       -1.0},
      {"roots and coefficients too big",
       -1e10,
       1.0,
       1e3,
       small,
       eps,
       {too_big_coef, free_str("WARNING: ", 2, " ZEROS(S) ARE TOO BIG TO BE"),
        free_str("REPRESENTED AS COMPLEX*16,"), radii},
       {too_big_coef, free_str("WARNING: ", 2, " ZERO(S) ARE TOO BIG TO BE"),
        free_str("REPRESENTED AS COMPLEX*16,"), radii},
       -1.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ComplexArray1 a;
    a.allocate({0}, {2});
    a(0) = c.a0;
    a(2) = c.a2;
    Solve s(2);
    ::testing::internal::CaptureStdout();
    s.run(a, 5, c.eps, c.big, c.small);
    const std::string out = ::testing::internal::GetCapturedStdout();
    std::string expect_out;
    for (const std::string& l : c.out) expect_out += l + "\n";
    EXPECT_EQ(out, expect_out);
    EXPECT_EQ(s.iter, 6);
    for (int i = 1; i <= 2; ++i) {
      EXPECT_EQ(s.radius(i), c.radius) << i;
      EXPECT_FALSE(s.err(i)) << "not iterated";
    }
    close_unit(pzeros_unit);
    EXPECT_EQ(read_lines(std::string(pzeros_file)), c.second);
  }
}

TEST_F(RootFinderWarnings, ZeroErrorWeightsAndAnotherFileOnTheUnit) {
  // With eps = 0 the rounding-error weights vanish.
  ComplexArray1 a = from_roots({{1.0}, {-2.0}}, 1.0);
  Solve s(2);
  ::testing::internal::CaptureStdout();
  s.run(a, 3, 0.0);
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, free_str("WARNING: THE COMPUTATION OF SOME INCLUSION RADIUS") + "\n" +
                     free_str("MAY FAIL. THIS IS REPORTED BY RADIUS=0") + "\n");
  // The stream stays open and collects the messages of later calls.
  ::testing::internal::CaptureStdout();
  s.run(a, 3, 0.0);
  out = ::testing::internal::GetCapturedStdout();
  close_unit(pzeros_unit);
  EXPECT_EQ(read_lines(std::string(pzeros_file)).size(), 4u);

  // A unit holding another file gets nothing of the root finder's.
  ASSERT_TRUE(open_unit(pzeros_unit, "other.txt", OpenStatus::replace));
  ::testing::internal::CaptureStdout();
  s.run(a, 3, 0.0);
  out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("INCLUSION RADIUS"), std::string::npos);
  close_unit(pzeros_unit);
  EXPECT_TRUE(read_lines("other.txt").empty());
}

}  // namespace
}  // namespace korv
