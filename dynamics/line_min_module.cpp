// Line minimisation helpers: parabola and cubic fits with their minima, evaluation of a polynomial
// and of its derivative, and the stationary points of a polynomial.
#include "dynamics/line_min_module.hpp"

#include <array>
#include <cassert>
#include <cmath>
#include <limits>
#include <numbers>

#include "core/error_module.hpp"
#include "core/io_module.hpp"
#include "core/types_module.hpp"
#include "dynamics/pzeros.hpp"

namespace korv {

namespace {

/// Largest imaginary part of a root of the derivative that still counts as
/// real (the single-precision literal 1e-6).
constexpr double real_root_tol = static_cast<double>(1e-6f);

/// Sweeps the root finder may make for the stationary points.
constexpr int extrema_max_sweeps = 30;

/// The polynomial of Newton's form dd[0] + (x - z[0]) (dd[1] + (x - z[1])
/// (dd[2] + ...)) in ascending powers (N coefficients, N - 1 nodes).
template <std::size_t N>
std::array<double, N> newton_form(const std::array<double, N - 1>& z, const std::array<double, N>& dd) {
  std::array<double, N> p{};
  p[0] = dd[N - 1];
  for (std::size_t k = N - 1; k-- > 0;) {
    // p := p (x - z[k]) + dd[k]
    for (std::size_t j = N - 1 - k; j >= 1; --j) p[j] = p[j - 1] - z[k] * p[j];
    p[0] = dd[k] - z[k] * p[0];
  }
  return p;
}

/// Stores (c, b, a) and the vertex of the parabola; false when the vertex is
/// not a finite point.
bool parabola_vertex(const std::array<double, 3>& p, double& x_min, double& e_min, std::span<double> coef) {
  assert(coef.size() >= 3);
  for (std::size_t k = 0; k < 3; ++k) coef[k] = p[k];
  const double a = p[2], b = p[1], c = p[0];
  if (a == 0.0) return false;
  const double x = -b / (2.0 * a);
  const double e = (a * x + b) * x + c;
  if (!std::isfinite(x) || !std::isfinite(e)) return false;
  x_min = x;
  e_min = e;
  return true;
}

/// One data line of the reports of the cubic fits: "f(xk=," x ")=" f with
/// the slope when the fit takes one there.
struct CubicPoint {
  double x, f;
  const double* df = nullptr;
};

template <std::size_t N>
void report_points(const std::array<CubicPoint, N>& pts) {
  for (std::size_t k = 0; k < N; ++k) {
    const std::string name = "x" + std::to_string(k + 1);
    if (pts[k].df)
      write_free(err_unit, "f(" + name + "=,", pts[k].x, ")=", pts[k].f, " df(" + name + ")=", *pts[k].df);
    else
      write_free(err_unit, "f(" + name + "=,", pts[k].x, ")=", pts[k].f);
  }
}

/// The common end of the cubic fits: the coefficients p = (d, c, b, a) of
/// the cubic, its stationary points (the roots of 3a x^2 + 2b x + c, taken
/// in the cancellation-free form so that a small or zero a still gives the
/// vertex of the parabola), the minimum among them and the reports.
template <std::size_t N>
void cubic_minimum(const std::array<double, 4>& p, const std::array<CubicPoint, N>& pts, bool print_points,
                   double& x_min, double& f_min, std::span<double> coef, int& err) {
  assert(coef.size() >= 4);
  for (std::size_t k = 0; k < 4; ++k) coef[k] = p[k];
  const double a = p[3], b = p[2], c = p[1], d = p[0];
  err = 0;
  const double disc = 4.0 * (b * b - 3.0 * a * c);
  if (disc < 0.0 || (a == 0.0 && b == 0.0) || !std::isfinite(disc)) {
    err = 1;
    write_free(err_unit, "minum_cubic : Cannot find extremas !");
    report_points(pts);
    write_free(err_unit, "f(x)=a*x**3+b*x**2+c*x+d");
    write_free(err_unit, "a=", a);
    write_free(err_unit, "b=", b);
    write_free(err_unit, "c=", c);
    write_free(err_unit, "d=", d);
    return;
  }
  // s1 = (-2b - sqrt(disc)) / (6a) has f'' = -sqrt(disc), s2 = (sqrt(disc) - 2b) / (6a) has
  // f'' = +sqrt(disc). With q = -(2b + sign(b) sqrt(disc)) / 2 the two roots are q / (3a) and c / q.
  const double r = std::sqrt(disc);
  const double q = -0.5 * (2.0 * b + std::copysign(r, b));
  double s1, s2;
  if (q == 0.0) {
    s1 = s2 = 0.0;  // b = 0 and a double root at 0
  } else if (a == 0.0) {
    s1 = s2 = c / q;  // the single stationary point of a parabola
  } else if (!std::signbit(b)) {
    s1 = q / (3.0 * a);
    s2 = c / q;
  } else {
    s1 = c / q;
    s2 = q / (3.0 * a);
  }
  if (print_points) write_free(stdout_unit, "x_1=", s1, "x_2=", s2);
  if (6.0 * a * s1 + 2.0 * b > 0.0)
    x_min = s1;
  else if (6.0 * a * s2 + 2.0 * b > 0.0)
    x_min = s2;
  else
    write_free(err_unit, "minum_cubic : 2nd derivative < 0 at both extrema !");
  f_min = ((a * x_min + b) * x_min + c) * x_min + d;
}

/// err = 2 with its report when two abscissae are equal; true then.
template <std::size_t N>
bool coinciding_abscissae(const std::array<CubicPoint, N>& pts, int& err) {
  for (std::size_t i = 0; i < N; ++i)
    for (std::size_t j = i + 1; j < N; ++j)
      if (pts[i].x == pts[j].x) {
        err = 2;
        write_free(err_unit, "minum_cubic : Coinciding abscissae, no cubic through the data !");
        report_points(pts);
        return true;
      }
  return false;
}

}  // namespace

bool min_quadratic_two_pts(double x1, double x2, double e1, double e2, double d1, double& x_min,
                           double& e_min, std::span<double> coef) {
  if (x1 == x2) return false;
  const double d12 = (e2 - e1) / (x2 - x1);
  return parabola_vertex(newton_form<3>({x1, x1}, {e1, d1, (d12 - d1) / (x2 - x1)}), x_min, e_min, coef);
}

bool min_quadratic_three_pts(double x1, double x2, double x3, double e1, double e2, double e3, double& x_min,
                             double& e_min, std::span<double> coef) {
  if (x1 == x2 || x1 == x3 || x2 == x3) return false;
  const double d12 = (e2 - e1) / (x2 - x1), d23 = (e3 - e2) / (x3 - x2);
  return parabola_vertex(newton_form<3>({x1, x2}, {e1, d12, (d23 - d12) / (x3 - x1)}), x_min, e_min, coef);
}

void min_cubic_four_pts(double x1, double x2, double x3, double x4, double f1, double f2, double f3,
                        double f4, double& x_min, double& f_min, std::span<double> coef, int& err) {
  const std::array<CubicPoint, 4> pts{{{x1, f1}, {x2, f2}, {x3, f3}, {x4, f4}}};
  if (coinciding_abscissae(pts, err)) return;
  // Divided differences of the four points.
  const double d12 = (f2 - f1) / (x2 - x1), d23 = (f3 - f2) / (x3 - x2), d34 = (f4 - f3) / (x4 - x3);
  const double d123 = (d23 - d12) / (x3 - x1), d234 = (d34 - d23) / (x4 - x2);
  const double d1234 = (d234 - d123) / (x4 - x1);
  cubic_minimum(newton_form<4>({x1, x2, x3}, {f1, d12, d123, d1234}), pts, false, x_min, f_min, coef, err);
}

void min_cubic_three_pts(double x1, double x2, double x3, double f1, double f2, double f3, double df1,
                         double& x_min, double& f_min, std::span<double> coef, int& err) {
  const std::array<CubicPoint, 3> pts{{{x1, f1, &df1}, {x2, f2}, {x3, f3}}};
  if (coinciding_abscissae(pts, err)) return;
  // Divided differences on the nodes x1, x1, x2, x3.
  const double d12 = (f2 - f1) / (x2 - x1), d23 = (f3 - f2) / (x3 - x2);
  const double d112 = (d12 - df1) / (x2 - x1), d123 = (d23 - d12) / (x3 - x1);
  const double d1123 = (d123 - d112) / (x3 - x1);
  cubic_minimum(newton_form<4>({x1, x1, x2}, {f1, df1, d112, d1123}), pts, true, x_min, f_min, coef, err);
}

void min_cubic_two_pts(double x1, double x2, double f1, double f2, double df1, double df2, double& x_min,
                       double& f_min, std::span<double> coef, int& err) {
  const std::array<CubicPoint, 2> pts{{{x1, f1, &df1}, {x2, f2, &df2}}};
  if (coinciding_abscissae(pts, err)) return;
  // Divided differences on the nodes x1, x1, x2, x2 (cubic Hermite interpolation).
  const double d12 = (f2 - f1) / (x2 - x1);
  const double d112 = (d12 - df1) / (x2 - x1), d122 = (df2 - d12) / (x2 - x1);
  const double d1122 = (d122 - d112) / (x2 - x1);
  cubic_minimum(newton_form<4>({x1, x1, x2}, {f1, df1, d112, d1122}), pts, false, x_min, f_min, coef, err);
}

double poly(double x, std::span<const double> c) {
  double p = 0.0;
  for (std::size_t k = c.size(); k-- > 0;) p = p * x + c[k];
  return p;
}

double poly_der(double x, std::span<const double> c) {
  const std::size_t n = c.size();
  if (n < 2) return 0.0;
  double d = static_cast<double>(n - 1) * c[n - 1];
  for (std::size_t k = n - 1; k-- > 1;) d = static_cast<double>(k) * c[k] + x * d;
  return d;
}

void poly_and_der(double x, std::span<const double> c, double& p, double& dp) {
  assert(!c.empty());
  p = c.back();
  dp = 0.0;
  for (std::size_t k = c.size() - 1; k-- > 0;) {
    dp = dp * x + p;
    p = p * x + c[k];
  }
}

void find_poly_extremas_ana(std::span<const double> c, std::span<double> roots, int& n_roots) {
  assert(c.size() >= 5 && c[4] != 0.0 && roots.size() >= 3);
  // The monic derivative x^3 + a2 x^2 + a1 x + a0.
  const double a0 = c[1] / (4.0 * c[4]), a1 = c[2] / (2.0 * c[4]), a2 = 3.0 * c[3] / (4.0 * c[4]);
  const double r = (9.0 * a1 * a2 - 27.0 * a0 - 2.0 * a2 * a2 * a2) / 54.0;
  const double q = (3.0 * a1 - a2 * a2) / 9.0;
  const double d = r * r + q * q * q;
  const double shift = a2 / 3.0;
  if (d > 0.0) {
    n_roots = 1;
    roots[0] = std::cbrt(r + std::sqrt(d)) + std::cbrt(r - std::sqrt(d)) - shift;
    return;
  }
  // Three real roots: R + i sqrt(-D) = rho^3 e^(i theta). atan2 gives the angle also for
  // R = 0, and 0 for the triple root (R = D = 0), where rho = 0.
  n_roots = 3;
  const double rho = std::pow(r * r - d, 1.0 / 6.0);
  const double theta = std::atan2(std::sqrt(-d), r);
  const double s = 2.0 * rho * std::cos(theta / 3.0), t = 2.0 * rho * std::sin(theta / 3.0);
  roots[0] = s - shift;
  roots[1] = -0.5 * (s + std::numbers::sqrt3 * t) - shift;
  roots[2] = -0.5 * (s - std::numbers::sqrt3 * t) - shift;
}

void find_poly_extremas_iter(std::span<const double> c, std::span<double> roots, int& n_roots) {
  n_roots = 0;
  if (c.size() < 2) return;  // a constant has no isolated stationary point
  const int n = static_cast<int>(c.size()) - 1;
  assert(roots.size() >= static_cast<std::size_t>(n - 1));

  // The monic derivative A(0 .. n-1). A zero leading coefficient is left as it is, for the
  // root finder to refuse.
  const double fac = c[n] != 0.0 ? 1.0 / (n * c[n]) : 1.0;
  ComplexArray1 a, root;
  RealArray1 radius, apoly, apolyr;
  LogArray1 err;
  a.allocate({0}, {n - 1});
  for (int k = 1; k <= n; ++k) a(k - 1) = complex_t(k * fac * c[k], 0.0);
  root.allocate({1}, {n - 1});
  radius.allocate({1}, {n - 1});
  err.allocate({1}, {n});
  apoly.allocate({0}, {n - 1});
  apolyr.allocate({0}, {n - 1});

  int iter = 0;
  polzeros(n - 1, a, std::numeric_limits<double>::epsilon(), std::numeric_limits<double>::max(),
           std::numeric_limits<double>::min(), extrema_max_sweeps, root, radius, err, iter, apoly, apolyr);

  for (int i = 1; i <= n - 1; ++i) {
    if (debug == 1) write_free(stdout_unit, i, root(i));
    if (std::abs(root(i).imag()) > real_root_tol) continue;
    if (err(i)) {
      write_free(err_unit, "Problems finding root of E(l), STOPPING");
      stop_program("");
    }
    roots[static_cast<std::size_t>(n_roots++)] = root(i).real();
  }
}

}  // namespace korv
