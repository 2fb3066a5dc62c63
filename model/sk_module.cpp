// Two-centre terms of the model: cut-off, radial forms, pair potential and Slater-Koster blocks.
#include "model/sk_module.hpp"

#include <array>
#include <cassert>
#include <cmath>

#include "core/error_module.hpp"
#include "core/format_module.hpp"
#include "core/io_module.hpp"

namespace korv {

namespace {

constexpr std::string_view module_name = "sk_module";

// Integrals that couple a shell with itself start from 1 in the cubic overlap form.
constexpr bool like_shells(double sk_param_type::*e) {
  return e == &sk_param_type::sss || e == &sk_param_type::pps || e == &sk_param_type::ppp ||
         e == &sk_param_type::dds || e == &sk_param_type::ddp || e == &sk_param_type::ddd;
}

// Calls f(entry) for every integral whose two shells the orbital sets hold.
template <class F>
void for_present_entries(const ao_type& ao_i, const ao_type& ao_j, F&& f) {
  if (ao_has_s_s(ao_i, ao_j)) f(&sk_param_type::sss);
  if (ao_has_s_p(ao_i, ao_j)) f(&sk_param_type::sps);
  if (ao_has_s_d(ao_i, ao_j)) f(&sk_param_type::sds);
  if (ao_has_p_s(ao_i, ao_j)) f(&sk_param_type::pss);
  if (ao_has_p_p(ao_i, ao_j)) {
    f(&sk_param_type::pps);
    f(&sk_param_type::ppp);
  }
  if (ao_has_p_d(ao_i, ao_j)) {
    f(&sk_param_type::pds);
    f(&sk_param_type::pdp);
  }
  if (ao_has_d_s(ao_i, ao_j)) f(&sk_param_type::dss);
  if (ao_has_d_p(ao_i, ao_j)) {
    f(&sk_param_type::dps);
    f(&sk_param_type::dpp);
  }
  if (ao_has_d_d(ao_i, ao_j)) {
    f(&sk_param_type::dds);
    f(&sk_param_type::ddp);
    f(&sk_param_type::ddd);
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Radial forms
// ---------------------------------------------------------------------------

double f_cut(double r, double r0, double l0) { return 1.0 / (1.0 + std::exp((r - r0) / l0)); }

double df_cut(double r, double r0, double l0) { return 1.0 / (l0 * (1.0 + std::exp((r0 - r) / l0))); }

double sk_param_of_r(double a, double b, double c, double d, double r0, double l0, double r) {
  return (a + b * r + c * r * r) * std::exp(-d * r) * f_cut(r, r0, l0);
}

double sk_param_of_r_insul(double delta, double a, double b, double c, double d, double r0, double l0,
                           double r) {
  return (delta + r * (a + r * (b + r * c))) * std::exp(-d * r) * f_cut(r, r0, l0);
}

double bsk_param_of_r(double a, double b, double c, double d, double r0, double l0, double r) {
  const double e = std::exp(-d * r);
  const double abr = a + b * r + c * r * r;
  const double fc = f_cut(r, r0, l0);
  const double p = abr * e * fc;
  write_free(stdout_unit, "r=", r);
  write_free(stdout_unit, "exp(-l^2*r)=", e);
  write_free(stdout_unit, "abr=", abr);
  write_free(stdout_unit, "fcut=", fc);
  write_free(stdout_unit, "p=", p);
  return p;
}

namespace {

/// The integrals of the shells both orbital sets hold at distance r, or their
/// radial derivatives: P(r) exp(-d r) f_cut(r) with the polynomial P of
/// degree K, coefficients {a, b, c} (K = 2, the quadratic form) or {delta, a,
/// b, c} (K = 3, the cubic form, delta 1 for like-shell integrals and 0
/// otherwise). d/dr [P exp(-d r) f_cut] = (P' - G P) exp(-d r) f_cut with G =
/// d + df_cut(r): the derivative is the same radial form with the transformed
/// coefficients q_k = (k + 1) p_(k+1) - G p_k, so both come from one body.
template <int K, bool Derivative>
void radial_integrals(sk_param_type& out, const sk_param_type& a, const sk_param_type& b,
                      const sk_param_type& c, const sk_param_type& d, double r0, double l0, double r,
                      const ao_type& ao_i, const ao_type& ao_j) {
  static_assert(K == 2 || K == 3);
  const double fc = f_cut(r, r0, l0);
  const double dfc = Derivative ? df_cut(r, r0, l0) : 0.0;
  for_present_entries(ao_i, ao_j, [&](double sk_param_type::*e) {
    std::array<double, K + 1> p;
    if constexpr (K == 2) {
      p = {a.*e, b.*e, c.*e};
    } else {
      p = {like_shells(e) ? 1.0 : 0.0, a.*e, b.*e, c.*e};
    }
    if constexpr (Derivative) {
      const double g = d.*e + dfc;
      for (int k = 0; k < K; ++k) p[k] = (k + 1) * p[k + 1] - g * p[k];
      p[K] = -g * p[K];
    }
    double poly = p[K];
    for (int k = K - 1; k >= 0; --k) poly = p[k] + r * poly;
    out.*e = poly * std::exp(-(d.*e) * r) * fc;
  });
}

/// The Hamiltonian integrals of a pair record (Derivative: their radial derivatives).
template <bool Derivative>
void h_integrals(const tb_param_type& p, sk_param_type& out, double r) {
  radial_integrals<2, Derivative>(out, p.h_a, p.h_b, p.h_c, p.h_d, p.r0, p.l0, r, p.ao_i, p.ao_j);
}

/// The overlap integrals of a pair record, in the record's form (Derivative:
/// their radial derivatives).
template <bool Derivative>
void s_integrals(const tb_param_type& p, sk_param_type& out, double r) {
  if (p.overlap_form == 1)
    radial_integrals<3, Derivative>(out, p.s_a, p.s_b, p.s_c, p.s_d, p.r0, p.l0, r, p.ao_i, p.ao_j);
  else
    radial_integrals<2, Derivative>(out, p.s_a, p.s_b, p.s_c, p.s_d, p.r0, p.l0, r, p.ao_i, p.ao_j);
}

}  // namespace

void calc_x_ij_sk_param(sk_param_type& out, const sk_param_type& a, const sk_param_type& b,
                        const sk_param_type& c, const sk_param_type& d, double r0, double l0, double r,
                        const ao_type& ao_i, const ao_type& ao_j) {
  radial_integrals<2, false>(out, a, b, c, d, r0, l0, r, ao_i, ao_j);
}

void calc_x_ij_sk_param_insul(sk_param_type& out, const sk_param_type& a, const sk_param_type& b,
                              const sk_param_type& c, const sk_param_type& d, double r0, double l0, double r,
                              const ao_type& ao_i, const ao_type& ao_j) {
  radial_integrals<3, false>(out, a, b, c, d, r0, l0, r, ao_i, ao_j);
}

void calc_dx_ij_sk_param(sk_param_type& dout, const sk_param_type& a, const sk_param_type& b,
                         const sk_param_type& c, const sk_param_type& d, double r0, double l0, double r,
                         const ao_type& ao_i, const ao_type& ao_j) {
  radial_integrals<2, true>(dout, a, b, c, d, r0, l0, r, ao_i, ao_j);
}

void calc_dx_ij_sk_param_insul(sk_param_type& dout, const sk_param_type& a, const sk_param_type& b,
                               const sk_param_type& c, const sk_param_type& d, double r0, double l0, double r,
                               const ao_type& ao_i, const ao_type& ao_j) {
  radial_integrals<3, true>(dout, a, b, c, d, r0, l0, r, ao_i, ao_j);
}

void calc_h_ij_sk_param(const tb_param_type& p, sk_param_type& out, double r) {
  h_integrals<false>(p, out, r);
}

void calc_s_ij_sk_param(const tb_param_type& p, sk_param_type& out, double r) {
  s_integrals<false>(p, out, r);
}

void calc_dh_ij_sk_param(const tb_param_type& p, sk_param_type& dout, double r) {
  h_integrals<true>(p, dout, r);
}

void calc_ds_ij_sk_param(const tb_param_type& p, sk_param_type& dout, double r) {
  s_integrals<true>(p, dout, r);
}

// ---------------------------------------------------------------------------
// Pair potential
// ---------------------------------------------------------------------------

namespace {

// Margin below the outer radius from which the potential is 0.
constexpr double pair_pot_margin = 1e-5;

[[noreturn]] void pair_too_close(const tb_param_type& p, double r, int ion_i, int ion_j,
                                 std::string_view proc) {
  const std::string who = ion_i > 0 && ion_j > 0 ? fmt("(a,i0,a,i0)", "ions ", ion_i, " and ", ion_j)
                                                 : std::string("a pair of ions");
  fatal_error(
      who + fmt("(a,f0.6,a,f0.6,a)", " are ", r, " Angstrom apart, at or too close to the inner core radius ",
                p.core_ri, " Angstrom of the pair potential"),
      -1, proc, module_name);
}

// The potential or its derivative, form(ro - ri, r - ri, r - ro), with the
// checks both share: 0 from just below the outer radius ro on, fatal at or
// inside the inner core radius ri and where the value is not finite.
template <class Form>
double pair_pot_form(const tb_param_type& p, double r, int ion_i, int ion_j, std::string_view proc,
                     Form&& form) {
  const double ri = p.core_ri;
  const double ro = p.core_ro;
  if (r >= ro - pair_pot_margin) return 0.0;
  if (r <= ri) pair_too_close(p, r, ion_i, ion_j, proc);
  const double v = form(ro - ri, r - ri, r - ro);
  if (!std::isfinite(v)) pair_too_close(p, r, ion_i, ion_j, proc);
  return v;
}

}  // namespace

double pair_pot(const tb_param_type& p, double r, int ion_i, int ion_j) {
  return pair_pot_form(p, r, ion_i, ion_j, "pair_pot",
                       [](double dd, double xi, double xo) { return std::exp(dd / xi + dd / xo); });
}

double pair_pot_derivative(const tb_param_type& p, double r, int ion_i, int ion_j) {
  return pair_pot_form(p, r, ion_i, ion_j, "pair_pot_derivative", [](double dd, double xi, double xo) {
    return -(dd / (xi * xi) + dd / (xo * xo)) * std::exp(dd / xi + dd / xo);
  });
}

double sum_pair_pot(const tb_param_type& /*param*/, double x) { return 0.5 * x; }

double sum_pair_pot_derivative(const tb_param_type& /*param*/, double /*x*/) { return 0.5; }

// ---------------------------------------------------------------------------
// Slater-Koster blocks
// ---------------------------------------------------------------------------

namespace {

// A number with one derivative component: evaluating the block polynomials on
// it gives their exact partial derivative in the seeded direction cosine.
struct Dual {
  double v = 0.0;
  double d = 0.0;
  Dual() = default;
  constexpr Dual(double value, double deriv = 0.0) : v(value), d(deriv) {}
};
inline Dual operator+(Dual a, Dual b) { return {a.v + b.v, a.d + b.d}; }
inline Dual operator-(Dual a, Dual b) { return {a.v - b.v, a.d - b.d}; }
inline Dual operator*(Dual a, Dual b) { return {a.v * b.v, a.v * b.d + a.d * b.v}; }
inline Dual operator+(double a, Dual b) { return {a + b.v, b.d}; }
inline Dual operator-(Dual a, double b) { return {a.v - b, a.d}; }
inline Dual operator-(double a, Dual b) { return {a - b.v, -b.d}; }
inline Dual operator*(Dual a, double b) { return {a.v * b, a.d * b}; }
inline Dual operator*(double a, Dual b) { return {a * b.v, a * b.d}; }

inline double part(double x) { return x; }
inline double part(const Dual& x) { return x.d; }

constexpr double sqrt3 = 1.7320508075688772;

// Element (a, b) of a column-major block with 1-based indices.
struct BlockRef {
  double* p;
  std::ptrdiff_t ld;
  double& operator()(int a, int b) const { return p[(a - 1) + (b - 1) * ld]; }
};

// The p-d elements E(p_a, d_b) of Table I for the sigma and pi integrals ps, pp;
// e[a][b] with a = x, y, z and b = xy, yz, zx, x2-y2, 3z2-r2.
template <class T>
void pd_forms(const T& l, const T& m, const T& n, const T& l2, const T& m2, const T& n2, const T& lmn,
              double ps, double pp, T e[3][5]) {
  const T lm2 = l2 - m2;
  const T z2 = n2 - 0.5 * (l2 + m2);
  e[0][0] = sqrt3 * l2 * m * ps + m * (1.0 - 2.0 * l2) * pp;
  e[0][1] = sqrt3 * lmn * ps - 2.0 * lmn * pp;
  e[0][2] = sqrt3 * l2 * n * ps + n * (1.0 - 2.0 * l2) * pp;
  e[0][3] = 0.5 * sqrt3 * l * lm2 * ps + l * (1.0 - l2 + m2) * pp;
  e[0][4] = l * z2 * ps - sqrt3 * l * n2 * pp;
  e[1][0] = sqrt3 * m2 * l * ps + l * (1.0 - 2.0 * m2) * pp;
  e[1][1] = sqrt3 * m2 * n * ps + n * (1.0 - 2.0 * m2) * pp;
  e[1][2] = sqrt3 * lmn * ps - 2.0 * lmn * pp;
  e[1][3] = 0.5 * sqrt3 * m * lm2 * ps - m * (1.0 + l2 - m2) * pp;
  e[1][4] = m * z2 * ps - sqrt3 * m * n2 * pp;
  e[2][0] = sqrt3 * lmn * ps - 2.0 * lmn * pp;
  e[2][1] = sqrt3 * n2 * m * ps + m * (1.0 - 2.0 * n2) * pp;
  e[2][2] = sqrt3 * n2 * l * ps + l * (1.0 - 2.0 * n2) * pp;
  e[2][3] = 0.5 * sqrt3 * n * lm2 * ps - n * lm2 * pp;
  e[2][4] = n * z2 * ps + sqrt3 * n * (l2 + m2) * pp;
}

// The s-d elements E(s, d_b) of Table I for the sigma integral sd.
template <class T>
void sd_forms(const T& lm, const T& mn, const T& ln, const T& l2, const T& m2, const T& n2, double sd,
              T e[5]) {
  e[0] = sqrt3 * lm * sd;
  e[1] = sqrt3 * mn * sd;
  e[2] = sqrt3 * ln * sd;
  e[3] = 0.5 * sqrt3 * (l2 - m2) * sd;
  e[4] = (n2 - 0.5 * (l2 + m2)) * sd;
}

// The block (T = double) or its partial derivative in one direction cosine
// (T = Dual seeded in that cosine), written into `b`. The polynomials are those
// of Table I as printed, without use of l^2 + m^2 + n^2 = 1.
template <class T>
void sk_block_body(const T& l, const T& m, const T& n, const sk_param_type& sk, BlockRef b,
                   const ao_type& ao_i, const ao_type& ao_j, bool hetero) {
  const T l2 = l * l, m2 = m * m, n2 = n * n;
  const T lm = l * m, ln = l * n, mn = m * n, lmn = lm * n;
  const T u[3] = {l, m, n};

  const int si = ao_i.slot(1), sj = ao_j.slot(1);
  const int pi = ao_i.slot(2), pj = ao_j.slot(2);
  const int di = ao_i.slot(5), dj = ao_j.slot(5);

  // s-s
  if (ao_has_s_s(ao_i, ao_j)) b(si, sj) = part(T(sk.sss));

  // p-p, symmetric
  if (ao_has_p_p(ao_i, ao_j)) {
    const double dp = sk.pps - sk.ppp;
    for (int x = 0; x < 3; ++x) {
      b(pi + x, pj + x) = part(u[x] * u[x] * sk.pps + (1.0 - u[x] * u[x]) * sk.ppp);
      for (int y = x + 1; y < 3; ++y) {
        const double v = part(u[x] * u[y] * dp);
        b(pi + x, pj + y) = v;
        b(pi + y, pj + x) = v;
      }
    }
  }

  // d-d, symmetric; order xy, yz, zx, x2-y2, 3z2-r2
  if (ao_has_d_d(ao_i, ao_j)) {
    const double dds = sk.dds, ddp = sk.ddp, ddd = sk.ddd;
    const T lm2 = l2 - m2;
    const T lm2sq = lm2 * lm2;
    const T lpm = l2 + m2;
    const T z2 = n2 - 0.5 * lpm;
    T e[5][5];
    e[0][0] = 3.0 * l2 * m2 * dds + (l2 + m2 - 4.0 * l2 * m2) * ddp + (n2 + l2 * m2) * ddd;
    e[1][1] = 3.0 * m2 * n2 * dds + (m2 + n2 - 4.0 * m2 * n2) * ddp + (l2 + m2 * n2) * ddd;
    e[2][2] = 3.0 * n2 * l2 * dds + (n2 + l2 - 4.0 * n2 * l2) * ddp + (m2 + n2 * l2) * ddd;
    e[0][1] = 3.0 * l * m2 * n * dds + ln * (1.0 - 4.0 * m2) * ddp + ln * (m2 - 1.0) * ddd;
    e[1][2] = 3.0 * m * n2 * l * dds + lm * (1.0 - 4.0 * n2) * ddp + lm * (n2 - 1.0) * ddd;
    e[0][2] = 3.0 * l2 * mn * dds + mn * (1.0 - 4.0 * l2) * ddp + mn * (l2 - 1.0) * ddd;
    e[0][3] = 1.5 * lm * lm2 * dds + 2.0 * lm * (m2 - l2) * ddp + 0.5 * lm * lm2 * ddd;
    e[1][3] = 1.5 * mn * lm2 * dds - mn * (1.0 + 2.0 * lm2) * ddp + mn * (1.0 + 0.5 * lm2) * ddd;
    e[2][3] = 1.5 * ln * lm2 * dds + ln * (1.0 - 2.0 * lm2) * ddp - ln * (1.0 - 0.5 * lm2) * ddd;
    e[0][4] = sqrt3 * (lm * z2 * dds - 2.0 * lm * n2 * ddp + 0.5 * lm * (1.0 + n2) * ddd);
    e[1][4] = sqrt3 * (mn * z2 * dds + mn * (lpm - n2) * ddp - 0.5 * mn * lpm * ddd);
    e[2][4] = sqrt3 * (ln * z2 * dds + ln * (lpm - n2) * ddp - 0.5 * ln * lpm * ddd);
    e[3][3] = 0.75 * lm2sq * dds + (lpm - lm2sq) * ddp + (n2 + 0.25 * lm2sq) * ddd;
    e[3][4] = sqrt3 * (0.5 * lm2 * z2 * dds + n2 * (m2 - l2) * ddp + 0.25 * (1.0 + n2) * lm2 * ddd);
    e[4][4] = z2 * z2 * dds + 3.0 * n2 * lpm * ddp + 0.75 * lpm * lpm * ddd;
    for (int x = 0; x < 5; ++x) {
      b(di + x, dj + x) = part(e[x][x]);
      for (int y = x + 1; y < 5; ++y) {
        const double v = part(e[x][y]);
        b(di + x, dj + y) = v;
        b(di + y, dj + x) = v;
      }
    }
  }

  // s-p and p-s: odd parity
  if (!hetero) {
    if (ao_has_s_p(ao_i, ao_j)) {
      for (int x = 0; x < 3; ++x) {
        const double v = part(u[x] * sk.sps);
        b(si, pj + x) = v;
        b(pi + x, sj) = -v;
      }
    }
  } else {
    if (ao_has_s_p(ao_i, ao_j))
      for (int x = 0; x < 3; ++x) b(si, pj + x) = part(u[x] * sk.sps);
    if (ao_has_p_s(ao_i, ao_j))
      for (int x = 0; x < 3; ++x) b(pi + x, sj) = -part(u[x] * sk.pss);
  }

  // s-d and d-s: even parity
  if (!hetero) {
    if (ao_has_s_d(ao_i, ao_j)) {
      T e[5];
      sd_forms(lm, mn, ln, l2, m2, n2, sk.sds, e);
      for (int y = 0; y < 5; ++y) {
        const double v = part(e[y]);
        b(si, dj + y) = v;
        b(di + y, sj) = v;
      }
    }
  } else {
    T e[5];
    if (ao_has_s_d(ao_i, ao_j)) {
      sd_forms(lm, mn, ln, l2, m2, n2, sk.sds, e);
      for (int y = 0; y < 5; ++y) b(si, dj + y) = part(e[y]);
    }
    if (ao_has_d_s(ao_i, ao_j)) {
      sd_forms(lm, mn, ln, l2, m2, n2, sk.dss, e);
      for (int y = 0; y < 5; ++y) b(di + y, sj) = part(e[y]);
    }
  }

  // p-d and d-p: odd parity
  if (!hetero) {
    if (ao_has_p_d(ao_i, ao_j)) {
      T e[3][5];
      pd_forms(l, m, n, l2, m2, n2, lmn, sk.pds, sk.pdp, e);
      for (int x = 0; x < 3; ++x)
        for (int y = 0; y < 5; ++y) {
          const double v = part(e[x][y]);
          b(pi + x, dj + y) = v;
          b(di + y, pj + x) = -v;
        }
    }
  } else {
    T e[3][5];
    if (ao_has_p_d(ao_i, ao_j)) {
      pd_forms(l, m, n, l2, m2, n2, lmn, sk.pds, sk.pdp, e);
      for (int x = 0; x < 3; ++x)
        for (int y = 0; y < 5; ++y) b(pi + x, dj + y) = part(e[x][y]);
    }
    if (ao_has_d_p(ao_i, ao_j)) {
      pd_forms(l, m, n, l2, m2, n2, lmn, sk.dps, sk.dpp, e);
      for (int x = 0; x < 3; ++x)
        for (int y = 0; y < 5; ++y) b(di + y, pj + x) = -part(e[x][y]);
    }
  }
}

// Two sites at the same position have no bond direction; the neighbour lists
// never produce such a pair.
inline void assert_bond(const std::array<double, 3>& u) {
  assert(std::isfinite(u[0]) && std::isfinite(u[1]) && std::isfinite(u[2]) &&
         u[0] * u[0] + u[1] * u[1] + u[2] * u[2] > 0.0 && "bond between two sites at the same position");
  (void)u;
}

void sk_block_derivative(int k, const std::array<double, 3>& u, const sk_param_type& sk, double* block,
                         int ld, const ao_type& ao_i, const ao_type& ao_j, bool hetero) {
  assert_bond(u);
  const Dual l(u[0], k == 0 ? 1.0 : 0.0);
  const Dual m(u[1], k == 1 ? 1.0 : 0.0);
  const Dual n(u[2], k == 2 ? 1.0 : 0.0);
  sk_block_body(l, m, n, sk, BlockRef{block, ld}, ao_i, ao_j, hetero);
}

}  // namespace

void calc_sk_block(const std::array<double, 3>& dircos, const sk_param_type& sk, double* block, int ld,
                   const ao_type& ao_i, const ao_type& ao_j, bool hetero) {
  assert_bond(dircos);
  sk_block_body(dircos[0], dircos[1], dircos[2], sk, BlockRef{block, ld}, ao_i, ao_j, hetero);
}

void calc_sk_block(const std::array<double, 3>& dircos, const sk_param_type& sk, RealArray2& block,
                   const ao_type& ao_i, const ao_type& ao_j, bool hetero) {
  assert(block.extent(1) >= ao_get_no_type(ao_i) && block.extent(2) >= ao_get_no_type(ao_j));
  calc_sk_block(dircos, sk, block.data(), block.ld(), ao_i, ao_j, hetero);
}

void calc_sk_block_derivative_l(const std::array<double, 3>& dircos, const sk_param_type& sk, double* block,
                                int ld, const ao_type& ao_i, const ao_type& ao_j, bool hetero) {
  sk_block_derivative(0, dircos, sk, block, ld, ao_i, ao_j, hetero);
}
void calc_sk_block_derivative_m(const std::array<double, 3>& dircos, const sk_param_type& sk, double* block,
                                int ld, const ao_type& ao_i, const ao_type& ao_j, bool hetero) {
  sk_block_derivative(1, dircos, sk, block, ld, ao_i, ao_j, hetero);
}
void calc_sk_block_derivative_n(const std::array<double, 3>& dircos, const sk_param_type& sk, double* block,
                                int ld, const ao_type& ao_i, const ao_type& ao_j, bool hetero) {
  sk_block_derivative(2, dircos, sk, block, ld, ao_i, ao_j, hetero);
}
void calc_sk_block_derivative_l(const std::array<double, 3>& dircos, const sk_param_type& sk,
                                RealArray2& block, const ao_type& ao_i, const ao_type& ao_j, bool hetero) {
  sk_block_derivative(0, dircos, sk, block.data(), block.ld(), ao_i, ao_j, hetero);
}
void calc_sk_block_derivative_m(const std::array<double, 3>& dircos, const sk_param_type& sk,
                                RealArray2& block, const ao_type& ao_i, const ao_type& ao_j, bool hetero) {
  sk_block_derivative(1, dircos, sk, block.data(), block.ld(), ao_i, ao_j, hetero);
}
void calc_sk_block_derivative_n(const std::array<double, 3>& dircos, const sk_param_type& sk,
                                RealArray2& block, const ao_type& ao_i, const ao_type& ao_j, bool hetero) {
  sk_block_derivative(2, dircos, sk, block.data(), block.ld(), ao_i, ao_j, hetero);
}

}  // namespace korv
