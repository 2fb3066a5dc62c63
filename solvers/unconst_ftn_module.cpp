// The unconstrained orbital energy functional: its value and gradient, local energies, the exact
// polynomial along a search line and the step along it, and the ionic forces of the functional.
#include "solvers/unconst_ftn_module.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "core/error_module.hpp"
#include "core/io_module.hpp"
#include "groundstate/acum_delem_module.hpp"
#include "hamiltonian/hamiltonian_module.hpp"
#include "model/scc_model_module.hpp"
#include "model/tb_model_module.hpp"
#include "solvers/cg_state_module.hpp"
#include "solvers/scc_cg_module.hpp"

namespace korv {

namespace {

constexpr std::string_view module_name = "unconst_ftn_module";

void announce(std::string_view text) {
  if (debug > 0) write_free(stdout_unit, text);
}

/// The ions' net charges from C Q and B (C or S C): qion = 2 sum over the
/// ion's rows of (C Q) B, less the neutral counts.
void net_charges(const ham_type& ham, cg_state_type& cg, scc_type& scc, const r_matrix_type& b) {
  RealArray1& qion = scc.ions->qion;
  qion.fill(0.0);
  project_on_atom_gen(ham, cg, false, cg.wf_q, b, qion);
  for (int i = 1; i <= qion.extent(1); ++i) qion(i) -= scc.qi0(i);
}

// ---------------------------------------------------------------------------
// Real roots of a polynomial of low degree
// ---------------------------------------------------------------------------

/// Largest degree handled: the derivative of the degree-8 line polynomial.
constexpr int max_degree = 8;

using Coefs = std::array<double, max_degree + 1>;

double horner(const Coefs& p, int m, double x) {
  double v = p[static_cast<std::size_t>(m)];
  for (int k = m - 1; k >= 0; --k) v = v * x + p[static_cast<std::size_t>(k)];
  return v;
}

/// The root of p in [a, b], where p is monotonic and changes sign, to the
/// resolution of the arithmetic.
double bisect(const Coefs& p, int m, double a, double b, double pa) {
  for (int it = 0; it < 200; ++it) {
    const double x = 0.5 * (a + b);
    if (x <= a || x >= b) break;
    const double px = horner(p, m, x);
    if (px == 0.0) return x;
    if ((px < 0.0) == (pa < 0.0)) {
      a = x;
      pa = px;
    } else {
      b = x;
    }
  }
  return 0.5 * (a + b);
}

/// Real simple roots of p (degree m >= 1, p[m] != 0), ascending. Between two
/// neighbouring stationary points p is monotonic, so each such interval
/// (and the two unbounded ones, cut at Cauchy's bound) holds at most one
/// root, found where p changes sign.
int real_roots(const Coefs& p, int m, double* out) {
  if (m == 1) {
    out[0] = -p[0] / p[1];
    return 1;
  }
  double bound = 0.0;
  for (int k = 0; k < m; ++k)
    bound = std::max(bound, std::abs(p[static_cast<std::size_t>(k)] / p[static_cast<std::size_t>(m)]));
  bound += 1.0;

  Coefs dp{};
  for (int k = 0; k < m; ++k) dp[static_cast<std::size_t>(k)] = (k + 1) * p[static_cast<std::size_t>(k + 1)];
  std::array<double, max_degree + 1> ends{};
  ends[0] = -bound;
  const int n_crit = real_roots(dp, m - 1, ends.data() + 1);
  int n_ends = n_crit + 1;
  ends[static_cast<std::size_t>(n_ends++)] = bound;

  int n = 0;
  double a = ends[0];
  double pa = horner(p, m, a);
  for (int e = 1; e < n_ends; ++e) {
    const double b = ends[static_cast<std::size_t>(e)];
    const double pb = horner(p, m, b);
    if (b > a) {
      if (pa == 0.0) {
        if (n == 0 || out[n - 1] != a) out[n++] = a;
      } else if (pb == 0.0) {
        out[n++] = b;
      } else if ((pa < 0.0) != (pb < 0.0)) {
        out[n++] = bisect(p, m, a, b, pa);
      }
    }
    a = b;
    pa = pb;
  }
  // A root found at the end of one interval and the start of the next counts once.
  return static_cast<int>(std::unique(out, out + n) - out);
}

}  // namespace

// ---------------------------------------------------------------------------
// The functional
// ---------------------------------------------------------------------------

double calc_gradient(ham_type& ham, cg_state_type& cg, scc_type& scc, double eta) {
  announce("calc_gradient");
  const bool orthogonal = !ham.model->non_orthogonal;
  if (orthogonal) {
    calc_dm_aa(cg, cg.wf, cg.dm_s);
  } else {
    hs_psi_cg(ham, cg, cg.wf, ham.s_ab, cg.s_wf);
    calc_dm_ab(cg, cg.wf, cg.s_wf, cg.dm_s);
  }
  calc_q_dm(cg, cg.dm_s, cg.dm_q);
  const r_matrix_type& sc = orthogonal ? cg.wf : cg.s_wf;

  if (scc.on) {
    wf_mult_dm_ab(cg, cg.wf, cg.dm_q, cg.wf_q);
    net_charges(ham, cg, scc, sc);
    setup_scc_heff(ham, scc, eta);
  }

  KORV_ASSERT(scc.heff != nullptr);
  hs_psi_cg(ham, cg, cg.wf, *scc.heff, cg.h_wf);
  calc_dm_ab(cg, cg.wf, cg.h_wf, cg.dm_h);
  const double e1 = trace_abdm(cg, cg.dm_h, cg.dm_q);

  wf_mult_dm_ab(cg, cg.h_wf, cg.dm_q, cg.h_wf_q);
  wf_mult_dm_ab(cg, sc, cg.dm_h, cg.s_wf_hs);
  sum_gradient(cg, cg.h_wf_q, cg.s_wf_hs);
  return get_scc_detot(scc, eta) + 2.0 * e1;
}

void calc_elocal_cg(const ham_type& ham, cg_state_type& cg, scc_type& scc, double eta, RealArray1& eloc) {
  if (!scc.on) {
    wf_mult_dm_ab(cg, cg.wf, cg.dm_q, cg.wf_q);
    net_charges(ham, cg, scc, ham.model->non_orthogonal ? cg.s_wf : cg.wf);
  }
  eloc.fill(0.0);
  project_on_atom_gen(ham, cg, false, cg.wf, cg.h_wf_q, eloc);
  get_scc_deloc(scc, eta, eloc);
}

void calc_line_poly(const ham_type& ham, cg_state_type& cg, scc_type& scc, double /*eta*/, RealArray1& poly) {
  announce("calc_line_poly_unconst");
  KORV_ASSERT(poly.lbound(1) == 0 && poly.ubound(1) >= 4);
  if (!ham.model->non_orthogonal) {
    calc_dm_ab(cg, cg.wf, cg.dir, cg.dm_s1, "S");
    calc_dm_aa(cg, cg.dir, cg.dm_s2);
  } else {
    hs_psi_cg(ham, cg, cg.dir, ham.s_ab, cg.s_wf_hs);
    calc_dm_ab(cg, cg.wf, cg.s_wf_hs, cg.dm_s1, "S");
    calc_dm_ab(cg, cg.dir, cg.s_wf_hs, cg.dm_s2);
  }
  hs_psi_cg(ham, cg, cg.dir, *scc.heff, cg.h_wf_q);
  calc_dm_ab(cg, cg.wf, cg.h_wf_q, cg.dm_h1, "S");
  calc_dm_ab(cg, cg.dir, cg.h_wf_q, cg.dm_h2);

  auto tr = [&](const r_matrix_type& a, const r_matrix_type& b) { return trace_abdm(cg, a, b); };
  poly(1) = 2.0 * (tr(cg.dm_q, cg.dm_h1) - tr(cg.dm_s1, cg.dm_h));
  poly(2) = 2.0 * (tr(cg.dm_q, cg.dm_h2) - tr(cg.dm_s2, cg.dm_h) - tr(cg.dm_s1, cg.dm_h1));
  poly(3) = -2.0 * (tr(cg.dm_s1, cg.dm_h2) + tr(cg.dm_s2, cg.dm_h1));
  poly(4) = -2.0 * tr(cg.dm_s2, cg.dm_h2);
  for (std::int64_t k = 5; k <= poly.ubound(1); ++k) poly(k) = 0.0;
  calc_line_poly_scc(ham, cg, scc, poly);
}

int line_poly_extrema(const RealArray1& c, RealArray1& roots) {
  const int n = static_cast<int>(c.ubound(1) - c.lbound(1));
  KORV_ASSERT(n <= max_degree + 1);
  // The slope polynomial, trimmed to its true degree.
  Coefs d{};
  int m = n - 1;
  for (int k = 0; k <= m; ++k) d[static_cast<std::size_t>(k)] = (k + 1) * c(c.lbound(1) + k + 1);
  while (m >= 0 && d[static_cast<std::size_t>(m)] == 0.0) --m;
  if (m < 1) return 0;
  std::array<double, max_degree> x{};
  const int nr = real_roots(d, m, x.data());
  KORV_ASSERT(roots.extent(1) >= nr);
  for (int k = 0; k < nr; ++k) roots(roots.lbound(1) + k) = x[static_cast<std::size_t>(k)];
  return nr;
}

void solve_line_min(const RealArray1& poly, RealArray1& roots, double& lambda) {
  const int n = line_poly_extrema(poly, roots);
  // The change of the functional from l = 0, every degree included (the
  // charge terms of degree 5 to 8 decide as much as the others).
  auto change = [&](double x) {
    double e = 0.0;
    for (std::int64_t k = poly.ubound(1); k >= 1; --k) e = (e + poly(k)) * x;
    return e;
  };
  double best = 1.0e10;
  for (int k = 0; k < n; ++k) {
    const double x = roots(roots.lbound(1) + k);
    if (x > 0.0 && x <= best && change(x) < 0.0) best = x;
  }
  lambda = best <= 10.0 ? best : 0.0;
}

// ---------------------------------------------------------------------------
// Forces
// ---------------------------------------------------------------------------

void forces_cg_min(ham_type& ham, ions_type& ions, cg_state_type& cg, scc_type& scc, double eta, double scale,
                   const LogArray1& boost) {
  const tb_model_type& model = *ham.model;
  if (model.env_onsite)
    fatal_error("ON-SITE ENV DEPENDANT NOT IMPLEMENTED YET", -1, "forces_cg_min", module_name);
  const sparse_1d_matrix_desc_type& sd = ham.desc;
  const IntArray1& list = sd.major_dist->l2g;
  const int n_list = sd.major_dist->l_n;
  const Level3View<double> f = ions.f();
  // The shift that setup_heff took off H.
  const double total = eta + scc.shift;
  auto contract = [&](double factor, const RealArray2& x, const RealArray3& dx) {
    acum_dm_boost_r(sd, list, n_list, model.no_max, model.uniform_size, factor, f, x, dx, scale, boost);
  };

  // The density-matrix blocks get storage of their own, so that heff (which
  // may be the Hamiltonian's own blocks) keeps its content.
  RealArray2 x(ham.h_ab.extent(1), ham.h_ab.extent(2));
  if (!scc.on) wf_mult_dm_ab(cg, cg.wf, cg.dm_q, cg.wf_q);
  setup_dh_dm(ham, cg, cg.wf, cg.wf_q, x);
  if (scc.on && model.non_orthogonal) modify_dh_ab(scc, ham, total, ham.dh_ab);
  contract(2.0, x, ham.dh_ab);

  if (model.non_orthogonal) {
    if (!scc.on && total != 0.0) contract(-2.0 * total, x, ham.ds_ab);
    wf_mult_dm_ab(cg, cg.wf, cg.dm_h, cg.h_wf);
    setup_dh_dm(ham, cg, cg.wf, cg.h_wf, x);
    contract(-2.0, x, ham.ds_ab);
  }
  // The charge correction has no force term of its own (add_forces_scc adds nothing).
}

void acum_unconst(const sparse_1d_matrix_desc_type& sd, const IntArray1& list, int n_list,
                  const RealArray2& psi1, const RealArray2& psi2, int no_max, bool uniform, double factor,
                  Level3View<double> f, const RealArray3& dx, const RealArray3* dx_aa) {
  if (debug > 0) write_free(stdout_unit, "acum_uncont");
  // The sum of the two orderings of the pair is the eigenvector kernel with
  // unit weights, once with (psi1, psi2) and once with (psi2, psi1), each at
  // half the factor (that kernel doubles its neighbour blocks).
  matrix_desc_type shape;
  shape.n_row = static_cast<int>(psi1.extent(1));
  shape.l_n_col = static_cast<int>(psi1.extent(2));
  const std::vector<double> ones(static_cast<std::size_t>(shape.l_n_col), 1.0);
  acum_diag_r(sd, shape, list, n_list, psi1, psi2, no_max, uniform, f, ones, 0.5 * factor, dx, dx_aa);
  acum_diag_r(sd, shape, list, n_list, psi2, psi1, no_max, uniform, f, ones, 0.5 * factor, dx, dx_aa);
}

void purify_cg_state(cg_state_type& cg, const ham_type& ham) {
  std::copy(cg.wf.mat.data(), cg.wf.mat.data() + cg.wf.mat.size(), cg.wf_old.mat.data());
  if (!ham.model->non_orthogonal) {
    calc_dm_ab(cg, cg.wf_old, cg.wf_old, cg.dm_s);
  } else {
    hs_psi_cg(ham, cg, cg.wf_old, ham.s_ab, cg.s_wf);
    calc_dm_ab(cg, cg.wf_old, cg.s_wf, cg.dm_s);
  }
  wf_mult_dm_ab_xx(cg, cg.wf_old, cg.dm_s, cg.wf, -0.5);
}

}  // namespace korv
