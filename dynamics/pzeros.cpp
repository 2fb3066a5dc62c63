// The polynomial root finder: all roots of a polynomial with complex coefficients by Aberth's
// simultaneous iteration, with starting points from the Newton polygon and inclusion radii.
#include "dynamics/pzeros.hpp"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <initializer_list>

#include "core/error_module.hpp"
#include "core/format_module.hpp"
#include "core/io_module.hpp"

namespace korv {

namespace {

/// 2 pi, 0.7, 3.8 and 0.4 as the single-precision literals the method uses.
constexpr double two_pi = static_cast<double>(6.2831853f);
constexpr double start_phase = static_cast<double>(0.7f);
constexpr double horner_weight = static_cast<double>(3.8f);
constexpr double hull_margin = static_cast<double>(0.4f);

/// Logarithm standing for the modulus 0 on the Newton polygon.
constexpr double log_of_zero = -1.0e30;

/// The second diagnostic stream, opened on the unit table on first use;
/// false when the unit holds another file (the stream then goes nowhere).
bool second_stream() { return open_debug_unit(pzeros_unit, "pzeros"); }

/// One message: its records on standard output, then those of the second
/// stream.
void message(std::initializer_list<FmtItems> out, std::initializer_list<FmtItems> second) {
  for (const FmtItems& line : out) write_free(stdout_unit, line);
  if (!second_stream()) return;
  for (const FmtItems& line : second) write_free(pzeros_unit, line);
  flush_unit(pzeros_unit);
}

/// The same records on both streams.
void message(std::initializer_list<FmtItems> lines) { message(lines, lines); }

}  // namespace

void polzeros(int n, const ComplexArray1& a, double eps, double big, double small, int nitmax,
              ComplexArray1& root, RealArray1& radius, LogArray1& err, int& iter, RealArray1& apoly,
              RealArray1& apolyr) {
  assert(n >= 0 && err.ubound(1) >= n + 1);
  if (std::abs(a(n)) == 0.0) stop_program("Inconsistent data: the leading coefficient is zero");
  if (std::abs(a(0)) == 0.0) stop_program("The constant term is zero: deflate the polynomial");

  double amax = 0.0;
  for (int i = 0; i <= n; ++i) {
    apoly(i) = apolyr(i) = std::abs(a(i));
    amax = std::max(amax, apoly(i));
  }
  if (amax >= big / (n + 1)) message({{"WARNING: COEFFICIENTS TOO BIG, OVERFLOW IS LIKELY"}});

  for (int i = 1; i <= n; ++i) {
    radius(i) = 0.0;
    err(i) = true;
  }
  int nzeros = 0;
  pzeros::start(n, std::span<double>(apolyr.ptr(0), static_cast<std::size_t>(n) + 1), root, radius, nzeros,
                small, big, err);

  // Rounding-error weights of Horner's scheme for the polynomial and for its reversal.
  for (int i = 0; i <= n; ++i) {
    apolyr(n - i) = eps * apoly(i) * (horner_weight * (n - i) + 1.0);
    apoly(i) = eps * apoly(i) * (horner_weight * i + 1.0);
  }
  if (apoly(0) == 0.0 || apoly(n) == 0.0)
    message(
        {{"WARNING: THE COMPUTATION OF SOME INCLUSION RADIUS"}, {"MAY FAIL. THIS IS REPORTED BY RADIUS=0"}});

  // Roots that cannot be represented take no part in the iteration.
  for (int i = 1; i <= n; ++i) err(i) = radius(i) != -1.0;

  for (iter = 1; iter <= nitmax; ++iter) {
    for (int i = 1; i <= n; ++i) {
      if (!err(i)) continue;
      complex_t corr;
      bool again = true;
      pzeros::newton(n, a, apoly, apolyr, root(i), small, radius(i), corr, again);
      err(i) = again;
      if (again) {
        complex_t abcorr;
        pzeros::aberth(n, i, root, abcorr);
        root(i) -= corr / (1.0 - corr * abcorr);
      } else if (++nzeros == n) {
        return;
      }
    }
  }
}

namespace pzeros {

void newton(int n, const ComplexArray1& a, const RealArray1& apoly, const RealArray1& apolyr, complex_t z,
            double small, double& radius, complex_t& corr, bool& again) {
  const double az = std::abs(z);
  if (az <= 1.0) {
    complex_t p = a(n), p1 = p;
    double ap = apoly(n);
    for (int i = n - 1; i >= 1; --i) {
      p = p * z + a(i);
      p1 = p1 * z + p;
      ap = ap * az + apoly(i);
    }
    p = p * z + a(0);
    ap = ap * az + apoly(0);
    corr = p / p1;
    const double absp = std::abs(p);
    again = absp > small + ap;
    if (!again) radius = n * (absp + ap) / std::abs(p1);
    return;
  }
  // The reversed polynomial in w = 1/z.
  const complex_t zi = 1.0 / z;
  const double azi = 1.0 / az;
  complex_t p = a(0), p1 = p;
  double ap = apolyr(n);
  for (int i = n - 1; i >= 1; --i) {
    p = p * zi + a(n - i);
    p1 = p1 * zi + p;
    ap = ap * azi + apolyr(i);
  }
  p = p * zi + a(n);
  ap = ap * azi + apolyr(0);
  const double absp = std::abs(p);
  again = absp > small + ap;
  const complex_t ppsp = (p * z) / p1;
  const complex_t den = static_cast<double>(n) * ppsp - 1.0;
  corr = z * (ppsp / den);
  if (!again) radius = az * n * (std::abs(ppsp) + ap * az / std::abs(p1)) / std::abs(den);
}

void aberth(int n, int j, const ComplexArray1& root, complex_t& abcorr) {
  abcorr = 0.0;
  const complex_t zj = root(j);
  for (int i = 1; i <= n; ++i)
    if (i != j) abcorr += 1.0 / (zj - root(i));
}

void start(int n, std::span<double> ar, ComplexArray1& root, RealArray1& radius, int& nz, double small,
           double big, LogArray1& h) {
  nz = 0;
  if (n < 1) return;  // a constant has no roots to start
  const double xsmall = std::log(small), xbig = std::log(big);
  for (double& v : ar) v = v != 0.0 ? std::log(v) : log_of_zero;
  cnvex(n + 1, ar, h);

  const double th = two_pi / n;
  int iold = 1;
  for (int i = 2; i <= n + 1; ++i) {
    if (!h(i)) continue;
    // k roots on the circle of this edge of the hull, log radius temp.
    const int k = i - iold;
    const double temp = (ar[static_cast<std::size_t>(iold - 1)] - ar[static_cast<std::size_t>(i - 1)]) / k;
    double r;
    if (temp < -xbig && temp >= xsmall) {
      message({{"WARNING:", k, " ZERO(S) ARE TOO SMALL TO"},
               {"REPRESENT THEIR INVERSES AS COMPLEX*16, THEY"},
               {"ARE REPLACED BY SMALL NUMBERS, THE CORRESPONDING"},
               {"RADII ARE SET TO -1"}},
              {{"WARNING:", k, " ZERO(S) ARE TOO SMALL TO "},
               {"REPRESENT THEIR INVERSES AS COMPLEX*16, THEY"},
               {"ARE REPLACED BY SMALL NUMBERS, THE CORRESPONDING"},
               {"RADII ARE SET TO -1"}});
      nz += k;
      r = 1.0 / big;
    } else if (temp < xsmall) {
      message({{"WARNING: ", k, " ZERO(S) ARE TOO SMALL TO BE"},
               {"REPRESENTED AS COMPLEX*16, THEY ARE SET TO 0"},
               {"THE CORRESPONDING RADII ARE SET TO -1"}},
              {{"WARNING: ", k, " ZERO(S) ARE TOO SMALL TO BE"},
               {"REPRESENTED AS COMPLEX*16, THEY ARE SET 0"},
               {"THE CORRESPONDING RADII ARE SET TO -1"}});
      nz += k;
      r = 0.0;
    } else if (temp > xbig) {
      r = big;
      nz += k;
      message({{"WARNING: ", k, " ZEROS(S) ARE TOO BIG TO BE"},
               {"REPRESENTED AS COMPLEX*16,"},
               {"THE CORRESPONDING RADII ARE SET TO -1"}},
              {{"WARNING: ", k, " ZERO(S) ARE TOO BIG TO BE"},
               {"REPRESENTED AS COMPLEX*16,"},
               {"THE CORRESPONDING RADII ARE SET TO -1"}});
    } else {
      r = std::exp(temp);
    }
    const double ang = two_pi / k;
    for (int j = iold; j <= i - 1; ++j) {
      const int jj = j - iold + 1;
      if (r <= 1.0 / big || r == big) radius(j) = -1.0;
      root(j) = std::polar(r, ang * jj + th * i + start_phase);
    }
    iold = i;
  }
}

void cnvex(int n, std::span<const double> ar, LogArray1& h) {
  for (int i = 1; i <= n; ++i) h(i) = true;
  // Two points (or fewer) are their own hull.
  if (n <= 2) return;
  // k := the largest k with 2^k <= n - 2; the hulls of blocks of m + 1 points
  // are merged for m = 1, 2, 4, .., 2^k.
  int k = 0;
  while ((2 << k) <= n - 2) ++k;
  int m = 1;
  for (int l = 0; l <= k; ++l) {
    const int nj = std::max(0, (n - 2 - m) / (2 * m));
    for (int j = 0; j <= nj; ++j) cmerge(n, ar, (2 * j + 1) * m + 1, m, h);
    m *= 2;
  }
}

void left(const LogArray1& h, int i, int& il) {
  for (il = i - 1; il >= 1; --il)
    if (h(il)) return;
  il = 0;
}

void right(int n, const LogArray1& h, int i, int& ir) {
  for (ir = i + 1; ir <= n; ++ir)
    if (h(ir)) return;
  ir = n + 1;
}

void cmerge(int n, std::span<const double> ar, int i, int m, LogArray1& h) {
  int il = 0, ir = 0;
  left(h, i, il);
  right(n, h, i, ir);
  if (ctest(ar, il, i, ir)) return;
  h(i) = false;
  while (true) {
    int ill = il, irr = ir;
    bool tstl = true, tstr = true;
    if (il != i - m) {
      left(h, il, ill);
      tstl = ctest(ar, ill, il, ir);
    }
    irr = std::min(n, i + m);
    if (ir != irr) {
      right(n, h, ir, irr);
      tstr = ctest(ar, il, ir, irr);
    }
    h(il) = tstl;
    h(ir) = tstr;
    if (tstl && tstr) return;
    if (!tstl) il = ill;
    if (!tstr) ir = irr;
  }
}

bool ctest(std::span<const double> ar, int il, int i, int ir) {
  const auto v = [&](int k) { return ar[static_cast<std::size_t>(k - 1)]; };
  const double s1 = v(i) - v(il), s2 = v(ir) - v(i);
  return s1 * (ir - i) > s2 * (i - il) + hull_margin;
}

}  // namespace pzeros

}  // namespace korv
