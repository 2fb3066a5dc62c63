// Spectral bounds of the stored Hamiltonian (conjugate-gradient minimisation of the Rayleigh
// quotient, and a Lanczos search) and the linear map of H and its derivatives into the Chebyshev
// interval of the kernel polynomial method.
#include "solvers/lanczos_module.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "core/allocate_module.hpp"
#include "core/error_module.hpp"
#include "core/format_module.hpp"
#include "core/io_module.hpp"
#include "core/random_module.hpp"
#include "core/utility_module.hpp"
#include "groundstate/diag_module.hpp"
#include "hamiltonian/hamiltonian_module.hpp"
#include "hamiltonian/hs_psi_module.hpp"
#include "hamiltonian/matrix_operation_module.hpp"
#include "hamiltonian/no_basis_module.hpp"
#include "model/tb_model_module.hpp"

namespace korv {

namespace {

constexpr std::string_view module_name = "lanczos_module";
constexpr double machine_eps = std::numeric_limits<double>::epsilon();

/// Stop of the conjugate-gradient search on the fall of the quotient, held in
/// single precision.
const double cg_tol = static_cast<double>(1.0e-10f);
/// First trial step of the line searches of one conjugate-gradient search.
constexpr double cg_first_step = 0.1;
/// A rise of the quotient up to this fraction of (1 + |e|) in the last line
/// search is rounding: the exact line minimum never lies above its start.
const double cg_rise_tol = std::sqrt(machine_eps);
/// A residual |factor H x - e x| below this fraction of |factor H x| makes x
/// an eigenvector to rounding, along which no line search can be made.
constexpr double cg_residual_tol = 64.0 * machine_eps;
/// Fractional tolerance of the golden-section search.
constexpr double line_tol = 1.0e-6;

/// Iterations of the Lanczos search: k = 1 .. lanczos_max_iter.
constexpr int lanczos_max_iter = 99;
/// The Lanczos bounds are converged when both move by less than this.
constexpr double lanczos_tol = 1.0e-10;

double dot(const RealArray1& a, const RealArray1& b) { return trace_ab_vec(a, b); }

/// y := factor H x with the real blocks.
void factor_h(RealArray1& y, const ham_type& ham, const RealArray1& x, double factor) {
  h_psi_one(y, ham, x);
  if (factor != 1.0)
    for (double& v : y.flat()) v *= factor;
}

/// The scale factors of the Chebyshev interval: half-width a with a margin of
/// 10 per cent, centre b.
void scale_factors(double emin, double emax, double& a, double& b, std::string_view proc) {
  if (!(emax > emin))
    fatal_error("the spectral bounds emin = " + fmt("(es12.4)", emin) +
                    " and emax = " + fmt("(es12.4)", emax) +
                    " eV span no interval, so H cannot be scaled into the Chebyshev interval (give"
                    " kpm_emin below kpm_emax)",
                -1, proc, module_name);
  const double h = 0.5 * (emax - emin);
  a = h + 0.1 * h;
  b = 0.5 * (emin + emax);
}

/// The S form of the scaling applies: a non-orthogonal model with no_ex.
/// Without no_ex a non-orthogonal model cannot be scaled.
bool overlap_form(const ham_type& ham, bool no_ex, std::string_view proc) {
  if (!ham.model->non_orthogonal) return false;
  if (!no_ex) fatal_error("calc_hbar not yet available", -1, proc, module_name);
  return true;
}

/// Adds t to the diagonal of the on-site block (the first block) of every
/// locally held row of h.
void shift_onsite_diagonal(ham_type& ham, double t) {
  const sparse_1d_matrix_desc_type& d = ham.desc;
  const pdist_type& rows = *d.major_dist;
  const int p = rows.my_proc;
  for (int il = 1; il <= rows.l_n_on_pe(p); ++il) {
    const int ig = rows.l2g_on_pe(il, p);
    const int n_o = d.block_dim(ig);
    double* col = ham.h_ab.ptr(1, il);
    for (int k = 0; k < n_o; ++k) col[k * (n_o + 1)] += t;
  }
}

/// x := fx x + fy y over the whole storage of x (y of the same size).
template <class A>
void combine(A& x, double fx, const A& y, double fy) {
  KORV_ASSERT(x.size() == y.size());
  double* xp = x.data();
  const double* yp = y.data();
  for (std::int64_t k = 0; k < x.size(); ++k) xp[k] = fx * xp[k] + fy * yp[k];
}

template <class A>
void scale_all(A& x, double f) {
  for (double& v : x.flat()) v *= f;
}

/// dst := src for two vectors of one length (no new storage).
void copy_values(RealArray1& dst, const RealArray1& src) {
  KORV_ASSERT(dst.size() == src.size());
  std::copy(src.data(), src.data() + src.size(), dst.data());
}

}  // namespace

// ---------------------------------------------------------------------------
// Conjugate-gradient bounds
// ---------------------------------------------------------------------------

double eps_of_x(const std::array<double, 3>& a, const std::array<double, 3>& b, double lambda) {
  return (a[0] + a[1] * lambda + a[2] * lambda * lambda) / (b[0] + b[1] * lambda + b[2] * lambda * lambda);
}

void line_min(const std::array<double, 3>& a, const std::array<double, 3>& b, double& lambda) {
  const LineFunction f = [&a, &b](double x) { return eps_of_x(a, b, x); };
  double ax = 0.0, bx = lambda, cx = 0.0, fa = 0.0, fb = 0.0, fc = 0.0;
  mnbrak(ax, bx, cx, fa, fb, fc, f);
  golden(ax, bx, cx, f, line_tol, lambda);
}

void find_energy_bounds_cg(ham_type& ham, int& n_iter, double& e, double factor) {
  constexpr std::string_view proc = "find_energy_bounds_cg";
  const int n = ham.desc.n_dim;
  RealArray1 x, xi, g, g0, h;
  ca_real_1d(x, 1, n, "x", proc, module_name);
  ca_real_1d(xi, 1, n, "xi", proc, module_name);
  ca_real_1d(g, 1, n, "g", proc, module_name);
  ca_real_1d(g0, 1, n, "g0", proc, module_name);
  ca_real_1d(h, 1, n, "h", proc, module_name);

  // g := -r (xi - e x), the (half) gradient of the quotient at x; true when x
  // is an eigenvector to rounding.
  auto gradient = [&](double r) {
    for (int k = 1; k <= n; ++k) g(k) = -r * (xi(k) - e * x(k));
    return dot(g, g) <= cg_residual_tol * cg_residual_tol * r * r * dot(xi, xi);
  };

  random_vec(x);
  const double norm = std::sqrt(dot(x, x));
  for (double& v : x.flat()) v /= norm;
  double r = 1.0 / dot(x, x);
  factor_h(xi, ham, x, factor);
  e = r * dot(x, xi);
  bool eigenvector = gradient(r);
  double gg = dot(g, g);
  copy_values(h, g);
  int iter = 1;
  double lambda = cg_first_step;
  double delta = 0.0;

  while (!eigenvector) {
    const std::array<double, 3> b = {dot(x, x), 2.0 * dot(x, h), dot(h, h)};
    std::array<double, 3> a = {dot(x, xi), 2.0 * dot(h, xi), 0.0};
    factor_h(xi, ham, h, factor);
    a[2] = dot(h, xi);
    line_min(a, b, lambda);

    for (int k = 1; k <= n; ++k) x(k) += lambda * h(k);
    r = 1.0 / dot(x, x);
    factor_h(xi, ham, x, factor);
    const double e_old = e;
    e = r * dot(x, xi);
    delta = e_old - e;
    if (iter > n_iter || delta < cg_tol) {
      if (delta < 0.0) {
        if (-delta > cg_rise_tol * (1.0 + std::abs(e))) stop_program("eps < 0.0");
        e = e_old;
      }
      break;
    }

    copy_values(g0, g);
    eigenvector = gradient(r);
    if (eigenvector) break;
    const double gg_old = gg;
    gg = dot(g, g);
    const double gamma = (gg - dot(g, g0)) / gg_old;
    for (int k = 1; k <= n; ++k) h(k) = gamma * h(k) + g(k);
    ++iter;
  }
  n_iter = iter;

  cd_real_1d(x, "x", proc, module_name);
  cd_real_1d(xi, "xi", proc, module_name);
  cd_real_1d(g, "g", proc, module_name);
  cd_real_1d(g0, "g0", proc, module_name);
  cd_real_1d(h, "h", proc, module_name);
}

void find_energy_bounds(ham_type& ham, int n_iter, double& emin, double& emax, double factor) {
  int count = n_iter;
  find_energy_bounds_cg(ham, count, emin, factor);
  write_free(stdout_unit, "n_iter=", count, "/", n_iter);
  scale_all(ham.h_ab, -1.0);
  find_energy_bounds_cg(ham, count, emax, factor);
  write_free(stdout_unit, "n_iter=", count, "/", n_iter);
  scale_all(ham.h_ab, -1.0);
  emax = -emax;
}

// ---------------------------------------------------------------------------
// Lanczos bounds
// ---------------------------------------------------------------------------

void find_energy_bounds_lan(ham_type& ham, int n_iter, double& emin, double& emax, double factor,
                            bool no_ex) {
  constexpr std::string_view proc = "find_energy_bounds_lan";
  TraceScope trace(proc, module_name);
  const tb_model_type& model = *ham.model;
  const int n = ham.desc.n_dim;
  const int m = std::max(n_iter, 10);
  const int m_max = std::min(m, n);

  RealArray1 alpha, beta, eigen, beta_dum, c_0, c_1, c_2, ct, hc_1;
  const std::array<std::pair<RealArray1*, std::string_view>, 9> arrays = {{{&alpha, "alpha"},
                                                                           {&beta, "beta"},
                                                                           {&eigen, "eigen"},
                                                                           {&beta_dum, "beta_dum"},
                                                                           {&c_0, "c_0"},
                                                                           {&c_1, "c_1"},
                                                                           {&c_2, "c_2"},
                                                                           {&ct, "ct"},
                                                                           {&hc_1, "hc_1"}}};
  ca_real_1d(alpha, 0, n, "alpha", proc, module_name);
  ca_real_1d(beta, 0, n, "beta", proc, module_name);
  ca_real_1d(eigen, 1, n + 1, "eigen", proc, module_name);
  ca_real_1d(beta_dum, 1, n + 1, "beta_dum", proc, module_name);
  for (std::size_t i = 4; i < arrays.size(); ++i)
    ca_real_1d(*arrays[i].first, 1, n, arrays[i].second, proc, module_name);

  const bool plain_alpha = !model.non_orthogonal || no_ex;
  // <u, v>: u . v, or u . S v for a non-orthogonal model.
  auto inner = [&](const RealArray1& u, const RealArray1& v) {
    return model.non_orthogonal ? overlap(ham, u, v) : dot(u, v);
  };
  auto alpha_of = [&](const RealArray1& c) { return plain_alpha ? dot(c, hc_1) : overlap(ham, c, hc_1); };
  // Normalises c by <c, c>; false when its norm has vanished against `scale`
  // (the Krylov space is closed).
  auto normalise = [&](RealArray1& c, double scale) {
    const double nn = inner(c, c);
    if (!(nn > 0.0) || std::sqrt(nn) <= 16.0 * std::sqrt(static_cast<double>(n)) * machine_eps * scale)
      return false;
    const double s = 1.0 / std::sqrt(nn);
    for (double& v : c.flat()) v *= s;
    return true;
  };
  // Bounds of the tridiagonal matrix of order k + 1.
  auto tridiagonal_bounds = [&](int k) {
    for (int i = 0; i <= k; ++i) {
      eigen(i + 1) = alpha(i);
      beta_dum(i + 1) = beta(i);
    }
    const int info = tridiagonal_eigen_values(k + 1, eigen.data(), beta_dum.data());
    if (info != 0) fatal_error("error in xsterf info=", info, proc, module_name);
    emin = eigen(1);
    emax = eigen(k + 1);
    if (debug > 1) write_free(err_unit, k, "[", emin, ":", emax, "]");
  };

  random_vec(c_0);
  if (debug > 1) write_free(err_unit, "|c_0|=", inner(c_0, c_0));
  normalise(c_0, 0.0);
  h_psi_one(ct, ham, c_0);
  copy_values(hc_1, ct);
  if (factor != 1.0) scale_all(hc_1, factor);
  alpha(0) = alpha_of(c_0);
  copy_values(c_1, hc_1);
  if (no_ex) change_basis(ham, c_1);
  if (debug > 2) write_free(err_unit, "alpha=<c_m|h|c_m>=", alpha(0), alpha(0));
  for (int k = 1; k <= n; ++k) c_1(k) -= alpha(0) * c_0(k);

  bool converged = false;
  if (!normalise(c_1, std::sqrt(dot(hc_1, hc_1)))) {
    // c_0 spans an invariant space (a basis of one function, or a start along
    // an eigenvector): its quotient is the only eigenvalue seen.
    emin = emax = alpha(0);
    converged = true;
  } else {
    beta(0) = dot(c_1, hc_1);
    if (debug > 1) write_free(err_unit, "<c_m|c_m-1>=", inner(c_1, c_0));
  }

  double emin_prev = 0.0, emax_prev = 0.0;
  for (int k = 1; !converged && k <= lanczos_max_iter; ++k) {
    if (debug > 1) write_free(err_unit, "==============|", k, "|===============");
    h_psi_one(hc_1, ham, c_1);
    if (factor != 1.0) scale_all(hc_1, factor);
    alpha(k) = alpha_of(c_1);
    if (debug > 1) write_free(err_unit, "alpha=<c_m|h|c_m>=", alpha(k));

    // The tridiagonal matrix of order n holds the whole basis: its bounds are
    // those of H, and no further Lanczos vector exists.
    if (k + 1 >= n) {
      tridiagonal_bounds(k);
      converged = true;
      break;
    }
    copy_values(c_2, hc_1);
    if (no_ex) change_basis(ham, c_2);
    for (int i = 1; i <= n; ++i) c_2(i) -= beta(k - 1) * c_0(i) + alpha(k) * c_1(i);
    if (!normalise(c_2, std::sqrt(dot(hc_1, hc_1)))) {
      // The Krylov space of the start vector is closed: the tridiagonal matrix
      // so far has its eigenvalues.
      tridiagonal_bounds(k);
      converged = true;
      break;
    }
    beta(k) = dot(c_2, hc_1);
    if (debug > 1) {
      write_free(err_unit, "<c_m|c_m-2>=", inner(c_2, c_0));
      write_free(err_unit, "<c_m|c_m-1>=", inner(c_2, c_1));
    }
    if (debug > 2) write_free(err_unit, "<c_m|c_m>  =", inner(c_2, c_2));
    copy_values(c_0, c_1);
    copy_values(c_1, c_2);

    if (k > m_max - 10) {
      tridiagonal_bounds(k);
      if (k > m_max - 2)
        converged = std::abs(emax_prev - emax) < lanczos_tol && std::abs(emin_prev - emin) < lanczos_tol;
      emin_prev = emin;
      emax_prev = emax;
    }
  }
  if (!converged) warning_error("Lanczos failed to converge for m=100 !", proc, module_name);

  for (const auto& [v, name] : arrays) cd_real_1d(*v, name, proc, module_name);
}

// ---------------------------------------------------------------------------
// Scaling
// ---------------------------------------------------------------------------

void scale_h_ab(ham_type& ham, double emin, double emax, double& a, double& b, bool no_ex) {
  constexpr std::string_view proc = "scale_h_ab";
  TraceScope trace(proc, module_name);
  const bool with_s = overlap_form(ham, no_ex, proc);
  scale_factors(emin, emax, a, b, proc);
  const double f = 2.0 / a;
  const double t = (b + b) / a;
  if (with_s) {
    combine(ham.h_ab, f, ham.s_ab, -t);
  } else {
    scale_all(ham.h_ab, f);
    shift_onsite_diagonal(ham, -t);
  }
}

void rescale_h_ab(ham_type& ham, double a, double b, bool no_ex) {
  TraceScope trace("rescale_hamiltonian", module_name);
  const double f = 0.5 * a;
  if (no_ex && ham.model->non_orthogonal) {
    combine(ham.h_ab, f, ham.s_ab, b);
  } else {
    scale_all(ham.h_ab, f);
    shift_onsite_diagonal(ham, b);
  }
}

void scale_dh_ab(ham_type& ham, double emin, double emax, double& a, double& b, bool no_ex) {
  constexpr std::string_view proc = "scale_dh_ab";
  TraceScope trace(proc, module_name);
  const bool with_s = overlap_form(ham, no_ex, proc);
  scale_factors(emin, emax, a, b, proc);
  const double f = 1.0 / a;
  const double t = b / a;
  if (with_s)
    combine(ham.dh_ab, f, ham.ds_ab, -t);
  else
    scale_all(ham.dh_ab, f);
  if (ham.model->env_onsite) scale_all(ham.dh_aa, f);
}

void rescale_dh_ab(ham_type& ham, double a, double b, bool no_ex) {
  TraceScope trace("rescale_dh_ab", module_name);
  if (no_ex && ham.model->non_orthogonal)
    combine(ham.dh_ab, a, ham.ds_ab, b);
  else
    scale_all(ham.dh_ab, a);
  if (ham.model->env_onsite) scale_all(ham.dh_aa, a);
}

}  // namespace korv
