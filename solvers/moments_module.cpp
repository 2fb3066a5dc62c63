// Chebyshev moments mu_k = Tr T_k(H~) of the scaled Hamiltonian for the kernel polynomial method:
// from the stored matrix by a recursion on unit vectors with the doubling identities, and from
// eigenvalues.
#include "solvers/moments_module.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "core/allocate_module.hpp"
#include "core/error_module.hpp"
#include "core/io_module.hpp"
#include "core/mpi_module.hpp"
#include "core/pdist_module.hpp"
#include "core/time.hpp"
#include "hamiltonian/chrec.hpp"
#include "hamiltonian/hamiltonian_module.hpp"
#include "hamiltonian/hs_psi_module.hpp"
#include "hamiltonian/matrix_operation_module.hpp"
#include "hamiltonian/no_basis_module.hpp"
#include "hamiltonian/x_psi_module.hpp"
#include "hamiltonian/xpsi77.hpp"
#include "model/tb_model_module.hpp"

namespace korv {

namespace {

constexpr std::string_view module_name = "moments_module";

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

/// The product kernel y += alpha H x and the recursion kernel of one fixed
/// orbital count.
using plain_kernel = void (*)(const IntArray1&, int, int, const IntArray1&, const IntArray2&, int, const int*,
                              int, bool, const RealArray2&, const RealArray2&, RealArray2&, int, int, int,
                              double);
using chrec_kernel = void (*)(const IntArray1&, int, int, const IntArray1&, const IntArray2&, int, const int*,
                              int, bool, const RealArray2&, RealArray3&, int, int, int, int);

/// Shortest CPU time a rate is taken over, seconds: the resolution of the clock.
constexpr double rate_clock_floor = 1.0e-6;

/// The body of the fixed-size moment routines for No orbitals per ion.
template <int No>
void calc_mu_fixed(const ham_type& ham, const pdist_type& blk_pdist, RealArray1& mu, int n,
                   int kpm_block_size, plain_kernel plain, chrec_kernel chrec) {
  constexpr std::string_view proc = "calc_mu_new";
  TraceScope trace(proc, module_name);
  const tb_model_type& model = *ham.model;
  KORV_ASSERT(model.uniform_size && model.no_max == No);
  KORV_ASSERT(kpm_block_size >= 1);
  KORV_ASSERT(mu.lbound(1) == 0 && mu.ubound(1) >= std::max(n, 0));
  const sparse_1d_matrix_desc_type& d = ham.desc;
  const int n_dim = d.n_dim;
  const int full = kpm_block_size * No;
  // Highest level T_k e of a pass: k = n/2 gives the even orders, one level
  // more the last odd one.
  const int levels = std::max(1, (n + 1) / 2);

  // The rows of H this process holds.
  const pdist_type& rows = *d.major_dist;
  const int p = rows.my_proc;
  const int n_list = rows.l_n_on_pe(p);
  const int* list = n_list > 0 ? rows.l2g_on_pe.ptr(1, p) : nullptr;
  const RealArray2& h = ham.h_ab;
  const int ldh = static_cast<int>(h.extent(1)), m = static_cast<int>(h.extent(2)), ld = d.max_n_blocks;
  double block_flops = 0.0;
  for (int i = 0; i < n_list; ++i) block_flops += d.n_blocks(list[i]) * 2.0 * No * No;

  RealArray2 x0, y1;
  RealArray3 cb_full, cb_single;
  ca_real_2d(x0, 1, n_dim, 1, full, "c0", proc, module_name);
  ca_real_2d(y1, 1, n_dim, 1, full, "c1", proc, module_name);

  for (int k = 0; k <= n; ++k) mu(k) = 0.0;
  mu(0) = n_dim;
  const int n_ions = blk_pdist.l_n;
  for (int next = 1; next <= n_ions;) {
    const int count = n_ions - next + 1 >= kpm_block_size ? kpm_block_size : 1;
    const int c = count * No;
    RealArray3& cb = count == kpm_block_size ? cb_full : cb_single;
    if (!cb.allocated()) ca_real_3d(cb, 1, n_dim, 1, c, 0, levels, "cb", proc, module_name);
    const std::int64_t plane = static_cast<std::int64_t>(n_dim) * c;
    auto level = [&](int k) { return cb.data() + k * plane; };
    setzero_r(cb.data(), cb.size());

    // Level 0: the unit vectors of the pass's orbitals; level 1 = H~ e.
    x0.fill(0.0);
    y1.fill(0.0);
    int col = 0;
    for (int k = 0; k < count; ++k) {
      const int ig = blk_pdist.l2g(next + k);
      for (int o = 0; o < No; ++o) x0(d.block_offset(ig) + o, ++col) = 1.0;
    }
    plain(*d.block_offset, m, ld, d.n_blocks, d.sblock_offset, n_list, list, model.no_max, model.uniform_size,
          h, x0, y1, n_dim, c, ldh, 1.0);
    std::copy(x0.data(), x0.data() + plane, level(0));
    std::transform(y1.data(), y1.data() + plane, level(1), [](double v) { return 0.5 * v; });
    mu(1) += trace_ab_n(plane, level(0), level(1));
    if (n >= 2) mu(2) += 2.0 * trace_ab_n(plane, level(1), level(1));

    const double t0 = mvtime();
    chrec(*d.block_offset, m, ld, d.n_blocks, d.sblock_offset, n_list, list, model.no_max, model.uniform_size,
          h, cb, n_dim, c, ldh, levels);
    const double t = std::max(mvtime() - t0, rate_clock_floor);
    const double flops = (levels - 1) * (static_cast<double>(n_dim) * c + block_flops * c);
    write_timing("calc_mu_new_XNB", flops / (t * 1.0e6), " MFLOPS");

    for (int i = 2; i <= levels; ++i) {
      mu(2 * i - 1) += 2.0 * trace_ab_n(plane, level(i - 1), level(i));
      if (2 * i <= n) mu(2 * i) += 2.0 * trace_ab_n(plane, level(i), level(i));
    }
    next += count;
  }

  for (int k = 1; 2 * k <= n; ++k) mu(2 * k) -= n_dim;
  for (int k = 1; 2 * k + 1 <= n; ++k) mu(2 * k + 1) -= mu(1);
  clear_above(mu, n);

  cd_real_2d(x0, "c0", proc, module_name);
  cd_real_2d(y1, "c1", proc, module_name);
  if (cb_full.allocated()) cd_real_3d(cb_full, "cb", proc, module_name);
  if (cb_single.allocated()) cd_real_3d(cb_single, "cb", proc, module_name);
}

}  // namespace

void calc_mu_new_four(const ham_type& ham, const pdist_type& blk_pdist, RealArray1& mu, int n,
                      int kpm_block_size) {
  calc_mu_fixed<4>(ham, blk_pdist, mu, n, kpm_block_size, x_psi_four_77_r, x_psi_chrec_four_77_r);
}
void calc_mu_new_five(const ham_type& ham, const pdist_type& blk_pdist, RealArray1& mu, int n,
                      int kpm_block_size) {
  calc_mu_fixed<5>(ham, blk_pdist, mu, n, kpm_block_size, x_psi_five_77_r, x_psi_chrec_five_77_r);
}
void calc_mu_new_six(const ham_type& ham, const pdist_type& blk_pdist, RealArray1& mu, int n,
                     int kpm_block_size) {
  calc_mu_fixed<6>(ham, blk_pdist, mu, n, kpm_block_size, x_psi_six_77_r, x_psi_chrec_six_77_r);
}
void calc_mu_new_nine(const ham_type& ham, const pdist_type& blk_pdist, RealArray1& mu, int n,
                      int kpm_block_size) {
  calc_mu_fixed<9>(ham, blk_pdist, mu, n, kpm_block_size, x_psi_nine_77_r, x_psi_chrec_nine_77_r);
}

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

void calc_mu_exact(const pdist_type& pdist, RealArray1& mu, int n, const RealArray1& eig, double a,
                   double b) {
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
