// Chebyshev moments mu_k = Tr T_k(H~) of the scaled Hamiltonian for the kernel polynomial method:
// from the stored matrix by a recursion on unit vectors with the doubling identities, and from
// eigenvalues.
#include "solvers/moments_module.hpp"

#include <cmath>
#include <utility>

#include "core/allocate_module.hpp"
#include "core/error_module.hpp"
#include "core/io_module.hpp"
#include "core/time.hpp"
#include "hamiltonian/hamiltonian_module.hpp"
#include "hamiltonian/hs_psi_module.hpp"
#include "hamiltonian/matrix_operation_module.hpp"
#include "model/tb_model_module.hpp"
#include "neighbours/pdist_module.hpp"

namespace korv {

namespace {

constexpr std::string_view module_name = "moments_module";

// PENDING: the change of basis of the non-orthogonal basis helpers.
void change_basis_all(const ham_type&, RealArray2&) {
  fatal_error("PENDING change_basis_all", -1, "calc_mu", module_name);
}

/// The pair product of two vector blocks whose sum over the unit vectors
/// gives a trace: sum_ij A_ij B_ij for a symmetric (orthogonal) H~, the trace
/// of the product sum_ij A_ij B_ji for S^-1 H, which is not symmetric (the
/// blocks are square with one process).
double pair_product(const RealArray2& a, const RealArray2& b, bool non_orthogonal) {
  if (!non_orthogonal) return trace_ab_mat(a, b);
  KORV_ASSERT(a.extent(1) == a.extent(2) && b.extent(1) == a.extent(1) && b.extent(2) == a.extent(2));
  double s = 0.0;
  for (std::int64_t j = 1; j <= a.extent(2); ++j)
    for (std::int64_t i = 1; i <= a.extent(1); ++i) s += a(i, j) * b(j, i);
  return s;
}

/// Sets mu(n+1) .. to 0: the orders the routine did not compute.
void clear_above(RealArray1& mu, int n) {
  for (auto k = std::max<std::int64_t>(n + 1, mu.lbound(1)); k <= mu.ubound(1); ++k) mu(k) = 0.0;
}

}  // namespace

void calc_mu(const ham_type& ham, const pdist_type& pdist, RealArray1& mu, int n, bool basis) {
  constexpr std::string_view proc = "calc_mu";
  TraceScope trace(proc, module_name);
  KORV_ASSERT(mu.lbound(1) == 0 && mu.ubound(1) >= std::max(n, 0));
  const double t0 = mvtime();
  const bool non_orthogonal = ham.model->non_orthogonal;
  const bool change = non_orthogonal && basis;
  const int rows = pdist.n, l = pdist.l_n;

  RealArray2 c0, c1, c2, c_tmp;
  ca_real_2d(c0, 1, rows, 1, l, "c0", proc, module_name);
  ca_real_2d(c1, 1, rows, 1, l, "c1", proc, module_name);
  ca_real_2d(c2, 1, rows, 1, l, "c2", proc, module_name);
  ca_real_2d(c_tmp, 1, rows, 1, l, "c_tmp", proc, module_name);

  c0.fill(0.0);
  for (int j = 1; j <= l; ++j) c0(pdist.l2g(j), j) = 1.0;
  mu(0) = l;

  if (n >= 1) {
    // c1 = H~ e.
    h_psi_rmat(c1, ham, c0);
    for (double& v : c1.flat()) v *= 0.5;
    if (change) change_basis_all(ham, c1);
    double trace_1 = 0.0;
    for (int j = 1; j <= l; ++j) trace_1 += c1(pdist.l2g(j), j);
    mu(1) = trace_1;
  }
  if (n >= 2) mu(2) = 2.0 * pair_product(c1, c1, non_orthogonal);

  // Step i makes c2 = T_i e from c1 = T_(i-1) e and c0 = T_(i-2) e; an odd
  // order takes one more step for its last moment.
  for (int i = 2; 2 * i - 1 <= n; ++i) {
    const bool even_too = 2 * i <= n;
    if (even_too)
      write_free(stdout_unit, "Moments ", 2 * i - 1, 2 * i);
    else
      write_free(stdout_unit, "Moments ", 2 * i - 1);
    h_psi_rmat(c_tmp, ham, c1);
    if (change) change_basis_all(ham, c_tmp);
    write_free(stdout_unit, "... done.");
    {
      double* p2 = c2.data();
      const double* pt = c_tmp.data();
      const double* p0 = c0.data();
      for (std::int64_t k = 0; k < c2.size(); ++k) p2[k] = pt[k] - p0[k];
    }
    mu(2 * i - 1) = 2.0 * pair_product(c1, c2, non_orthogonal);
    if (even_too) mu(2 * i) = 2.0 * pair_product(c2, c2, non_orthogonal);
    std::swap(c0, c1);
    std::swap(c1, c2);
  }

  for (int k = 1; 2 * k <= n; ++k) mu(2 * k) -= rows;
  for (int k = 1; 2 * k + 1 <= n; ++k) mu(2 * k + 1) -= mu(1);
  clear_above(mu, n);

  cd_real_2d(c0, "c0", proc, module_name);
  cd_real_2d(c1, "c1", proc, module_name);
  cd_real_2d(c2, "c2", proc, module_name);
  cd_real_2d(c_tmp, "c_tmp", proc, module_name);
  write_free(stdout_unit, "calc_mu", mvtime() - t0, "sec");
}

void calc_mu_exact(const pdist_type& pdist, RealArray1& mu, int n, const RealArray1& eig, double a, double b) {
  KORV_ASSERT(mu.lbound(1) == 0 && mu.ubound(1) >= n);
  for (int k = 0; k <= n; ++k) mu(k) = 0.0;
  for (int i = 1; i <= pdist.n; ++i) {
    const double x = (eig(i) - b) / a;
    if (std::abs(x) <= 1.0) {
      const double theta = std::acos(x);
      for (int k = 0; k <= n; ++k) mu(k) += std::cos(k * theta);
    } else {
      double t_prev = 1.0, t = x;
      mu(0) += 1.0;
      for (int k = 1; k <= n; ++k) {
        mu(k) += t;
        const double t_next = 2.0 * x * t - t_prev;
        t_prev = t;
        t = t_next;
      }
    }
  }
  clear_above(mu, n);
}

}  // namespace korv
