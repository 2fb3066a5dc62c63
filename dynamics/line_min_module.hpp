// Line minimisation helpers: parabola and cubic fits with their minima, evaluation of a polynomial
// and of its derivative, and the stationary points of a polynomial.
#pragma once

#include <span>

namespace korv {

// Coefficient arrays list a polynomial in ascending powers: c[0] is the
// constant term. The fits return the coefficients of their parabola
// E(x) = a x^2 + b x + c as (c, b, a) in coef[0..2] and of their cubic
// f(x) = a x^3 + b x^2 + c x + d as (d, c, b, a) in coef[0..3].

/// The parabola through (x1, e1) and (x2, e2) with slope d1 at x1, its vertex
/// x_min = -b / (2a) and e_min there (whatever the sign of a: for a < 0 this
/// is the maximum). Returns false, leaving x_min and e_min as they came in,
/// when the data have no vertex: equal abscissae (coef not written either),
/// or a = 0 (the data lie on a straight line, so the minimum is as far
/// downhill as the caller allows), or a vertex too far away to represent.
bool min_quadratic_two_pts(double x1, double x2, double e1, double e2, double d1, double& x_min,
                           double& e_min, std::span<double> coef);

/// The parabola through three points and its vertex, as above; false for
/// two equal abscissae (coef not written), collinear points or a vertex out
/// of range.
bool min_quadratic_three_pts(double x1, double x2, double x3, double e1, double e2, double e3, double& x_min,
                             double& e_min, std::span<double> coef);

// The cubic fits. The minimum is the stationary point of the cubic where its
// second derivative is positive; f_min is the cubic at x_min. err := 0 when
// the data define a cubic with real stationary points (x_min unchanged, and
// the message "minum_cubic : 2nd derivative < 0 at both extrema !" on the
// error file, when neither is a minimum); err := 1 and the report
// "minum_cubic : Cannot find extremas !" with the data and the coefficients
// on the error file when it has none (also when the data lie on a straight
// line); err := 2 and a report of the data when two abscissae are equal and
// no cubic fits them. With err > 0, x_min, f_min (and for err = 2 coef) are
// left as they came in. Data on a parabola (a = 0) give its vertex.

/// The cubic through four points (x_i, f_i).
void min_cubic_four_pts(double x1, double x2, double x3, double x4, double f1, double f2, double f3,
                        double f4, double& x_min, double& f_min, std::span<double> coef, int& err);

/// The cubic through three points with slope df1 at x1. Writes its
/// stationary points on standard output ("x_1=", "x_2=").
void min_cubic_three_pts(double x1, double x2, double x3, double f1, double f2, double f3, double df1,
                         double& x_min, double& f_min, std::span<double> coef, int& err);

/// The cubic through two points with slopes df1 and df2 there.
void min_cubic_two_pts(double x1, double x2, double f1, double f2, double df1, double df2, double& x_min,
                       double& f_min, std::span<double> coef, int& err);

/// c[0] + c[1] x + ... + c[n-1] x^(n-1) by Horner's scheme; 0 for no
/// coefficients.
double poly(double x, std::span<const double> c);

/// The derivative of that polynomial at x; 0 for fewer than two coefficients.
double poly_der(double x, std::span<const double> c);

/// The value p and the derivative dp at x in one Horner pass (c not empty).
void poly_and_der(double x, std::span<const double> c, double& p, double& dp);

/// The stationary points of the quartic c[0] + c[1] x + ... + c[4] x^4
/// (c[4] != 0; c[0] is not read), the roots of its derivative by the closed
/// form of the cubic: n_roots = 1 or 3 roots in roots[0 .. n_roots-1],
/// neither sorted nor classified.
void find_poly_extremas_ana(std::span<const double> c, std::span<double> roots, int& n_roots);

/// The real stationary points of the polynomial c[0] + ... + c[n] x^n of
/// degree n = c.size() - 1 with c[n] != 0, found by the root finder polzeros
/// on its monic derivative: n_roots of them in roots[0 ..], in the root
/// finder's order (roots holds at least n - 1 elements). A root with an
/// imaginary part of at most 1e-6 counts as real; when one of those did not
/// converge the program stops with "Problems finding root of E(l), STOPPING"
/// on the error file. A constant or linear polynomial has none.
void find_poly_extremas_iter(std::span<const double> c, std::span<double> roots, int& n_roots);

}  // namespace korv
