// The polynomial root finder: all roots of a polynomial with complex coefficients by Aberth's
// simultaneous iteration, with starting points from the Newton polygon and inclusion radii.
#pragma once

#include <span>
#include <string_view>

#include "core/types_module.hpp"

namespace korv {

/// Unit of the root finder's second diagnostic stream and the file it is
/// written to (opened on the first message, kept open).
inline constexpr int pzeros_unit = 2;
inline constexpr std::string_view pzeros_file = "pzeros.2";

/// All n roots of a(0) + a(1) z + ... + a(n) z^n (D. A. Bini, "Numerical
/// computation of polynomial zeros by means of Aberth's method", Numer.
/// Algorithms 13 (1996)). eps is the relative precision of the arithmetic,
/// big and small the largest and the smallest positive representable
/// numbers, nitmax the largest number of sweeps. On return root(1..n) are
/// the approximations, radius(1..n) the radii of discs around them that hold
/// a root (-1 for roots that cannot be represented), err(i) is true when
/// root(i) did not converge, and iter the number of the sweep that finished
/// the last root (nitmax + 1 when the sweeps ran out). apoly and apolyr are
/// work arrays (0..n); err has n + 1 elements. A zero leading coefficient or
/// a zero constant term stops the program after its message on standard
/// output; warnings go to standard output and to unit pzeros_unit.
void polzeros(int n, const ComplexArray1& a, double eps, double big, double small, int nitmax,
              ComplexArray1& root, RealArray1& radius, LogArray1& err, int& iter, RealArray1& apoly,
              RealArray1& apolyr);

/// The inner operations of the root finder. Hull points i = 1 .. n are
/// (i, ar[i-1]); hull flags h(1..n).
namespace pzeros {

/// One Newton correction corr at z; again := z has not converged (the value
/// of the polynomial exceeds its rounding-error bound, apoly for |z| <= 1 and
/// apolyr, that of the reversed polynomial, for |z| > 1). When converged,
/// radius := the inclusion radius of z.
void newton(int n, const ComplexArray1& a, const RealArray1& apoly, const RealArray1& apolyr, complex_t z,
            double small, double& radius, complex_t& corr, bool& again);

/// abcorr := the sum over i != j of 1 / (root(j) - root(i)).
void aberth(int n, int j, const ComplexArray1& root, complex_t& abcorr);

/// The starting approximations root(1..n) on circles whose radii come from
/// the upper convex hull of (i, ln |a_(i-1)|); ar[0..n] holds |a_0| .. |a_n|
/// and is overwritten with their logarithms. nz counts the roots that cannot
/// be represented (radius -1); h(1..n+1) receives the hull flags.
void start(int n, std::span<double> ar, ComplexArray1& root, RealArray1& radius, int& nz, double small,
           double big, LogArray1& h);

/// h(i) := point i is a vertex of the upper convex hull of the n points.
void cnvex(int n, std::span<const double> ar, LogArray1& h);

/// il := the largest index below i with h set (0 when none).
void left(const LogArray1& h, int i, int& il);

/// ir := the smallest index above i with h set (n + 1 when none).
void right(int n, const LogArray1& h, int i, int& ir);

/// Merges the hulls of the two sets of m + 1 points that meet at vertex i.
void cmerge(int n, std::span<const double> ar, int i, int m, LogArray1& h);

/// True when the turn of the hull at i (between il and ir) is convex by more
/// than the margin 0.4.
bool ctest(std::span<const double> ar, int il, int i, int ir);

}  // namespace pzeros

}  // namespace korv
