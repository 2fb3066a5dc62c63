// Polynomial fits of the force and stress tests: the linear least-squares fit over LAPACK and the
// polynomial toolkit built on it.
#pragma once

#include <span>

#include "core/types_module.hpp"

namespace korv {

// A polynomial is an array of coefficients indexed from 1: c(1) is the
// constant term, c(j) the coefficient of x^(j-1).

/// Basis functions of a linear least-squares fit: p(1..np) := the np basis
/// functions at x.
using lfit_basis = void (*)(double x, RealArray1& p, int np);

/// Linear least-squares fit of y(1..n) at x(1..n) by a(1..m) times the basis
/// functions `funcs`, all points of weight 1; returns chi-squared, the sum of
/// the squared residuals. Solved by LAPACK's singular-value driver (dgelsd)
/// on the design matrix with its columns scaled to unit length, so the rank
/// test does not depend on the units of x. A rank-deficient system (fewer
/// points than coefficients, too few distinct abscissas for the basis) and
/// non-finite data are fatal. The workspace is kept for the next fit of the
/// same size.
double lfit(int n, const RealArray1& x, const RealArray1& y, int m, RealArray1& a, lfit_basis funcs);

/// Least-squares polynomial of degree `degree` through the n points
/// (x(j), y(j)): a(1..degree+1) its coefficients, da(1..degree+1) those of
/// its derivative with da(degree+1) = 0; returns chi-squared.
double fitpoly(int n, const RealArray1& x, const RealArray1& y, int degree, RealArray1& a, RealArray1& da);

/// c(1) + c(2) x + ... + c(n) x^(n-1); c(1) when n < 1.
double evalpoly(const RealArray1& c, double x, int n);

/// The same on a plain array, c[0] the constant term.
double evalpoly_c(std::span<const double> c, double x, int n);

/// da(j-1) := (j-1) a(j) for j = 2 .. n; da(n) is not written.
void derivatepoly(const RealArray1& a, int n, RealArray1& da);

/// The polynomial basis of the fits: p(1) := 1, p(j) := p(j-1) x for
/// j = 2 .. np.
void poly(double x, RealArray1& p, int np);

}  // namespace korv
