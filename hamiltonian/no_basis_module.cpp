// Helpers for a non-orthogonal basis: products in the overlap metric, the Cholesky factor of the
// overlap S(k) and the change of vectors x to S^-1 x.
#include "hamiltonian/no_basis_module.hpp"

#include <algorithm>
#include <complex>
#include <limits>
#include <random>
#include <string_view>

#include "core/allocate_module.hpp"
#include "core/error_module.hpp"
#include "core/io_module.hpp"
#include "core/lapack_module.hpp"
#include "core/timing_module.hpp"
#include "hamiltonian/hamiltonian_module.hpp"
#include "hamiltonian/hs_psi_module.hpp"
#include "hamiltonian/matrix_operation_module.hpp"
#include "hamiltonian/tb_hs_module.hpp"
#include "structure/kpt_module.hpp"

namespace korv {

namespace {

constexpr std::string_view module_name = "no_basis_module";

/// The factor must exist before any basis change.
void require_factor(const ham_type& ham, std::string_view proc) {
  if (!ham.u_ab.allocated())
    fatal_error("The Cholesky factor ham%u_ab of the overlap has not been computed (decompose_s)", -1, proc,
                module_name);
}

/// x := U^-1 U^-H x for the m columns of x (n rows, leading dimension n):
/// S^-1 x with S = U^H U. One column goes through the triangular vector solve.
void solve_factor(const ham_type& ham, complex_t* x, int m) {
  const int n = ham.desc.n_dim;
  KORV_ASSERT(ham.u_ab.extent(1) == n && ham.u_ab.extent(2) == n);
  const complex_t* u = ham.u_ab.data();
  blas_upper_solve('C', n, m, u, x);
  blas_upper_solve('N', n, m, u, x);
}

/// S^-1 x for m real columns, through a complex copy: refused where the
/// result has an imaginary part, which a real vector cannot hold.
void solve_real(const ham_type& ham, double* x, int m, std::string_view proc) {
  const std::int64_t len = static_cast<std::int64_t>(ham.desc.n_dim) * m;
  ComplexArray1 z(len);
  for (std::int64_t q = 0; q < len; ++q) z.data()[q] = x[q];
  solve_factor(ham, z.data(), m);
  for (std::int64_t q = 0; q < len; ++q)
    if (z.data()[q].imag() != 0.0)
      fatal_error("S^-1 x of a real vector is complex: the overlap S(k) is complex at this k-point", -1, proc,
                  module_name);
  for (std::int64_t q = 0; q < len; ++q) x[q] = z.data()[q].real();
}

void solve(const ham_type& ham, double* x, int m, std::string_view proc) { solve_real(ham, x, m, proc); }
void solve(const ham_type& ham, complex_t* x, int m, std::string_view /*proc*/) { solve_factor(ham, x, m); }

/// One vector of n_dim elements: x := S^-1 x and the timing line.
template <class T>
void change_basis_vector(const ham_type& ham, T* x) {
  constexpr std::string_view proc = "change_basis";
  if (debug > 0) write_free(stdout_unit, proc);
  require_factor(ham, proc);
  const double t0 = utime();
  solve(ham, x, 1, proc);
  write_free(timings_unit, "Time to calc S^-1hc_i : ", utime() - t0);
}

/// y := S c with the whole overlap (its imaginary part only matters for complex vectors).
void overlap_product(const ham_type& ham, const RealArray2& c, RealArray2& y) { s_psi_rmat(y, ham, c); }
void overlap_product(const ham_type& ham, const ComplexArray2& c, ComplexArray2& y) {
  c_matrix_type in, out;
  in.mat = c;
  out.mat = ComplexArray2(c.extent(1), c.extent(2));
  s_psi_cpsi(out, ham, in);
  std::copy(out.mat.data(), out.mat.data() + out.mat.size(), y.data());
}

template <class T>
void change_basis_block(const ham_type& ham, Array<T, 2>& c) {
  constexpr std::string_view proc = "change_basis_all";
  const int m = static_cast<int>(c.extent(2));
  if (debug > 0) write_free(stdout_unit, proc);
  require_factor(ham, proc);
  KORV_ASSERT(c.extent(1) == ham.desc.n_dim);
  Array<T, 2> ctmp0, ctmp1;
  if (debug > 1) {
    ca_array<T, 2>(ctmp0, {1, 1}, {c.extent(1), c.extent(2)}, "ctmp0", proc, module_name);
    ca_array<T, 2>(ctmp1, {1, 1}, {c.extent(1), c.extent(2)}, "ctmp1", proc, module_name);
    std::copy(c.data(), c.data() + c.size(), ctmp0.data());
  }
  solve(ham, c.data(), m, proc);
  if (debug > 1) {
    overlap_product(ham, c, ctmp1);
    double worst = std::numeric_limits<double>::lowest();
    for (std::int64_t q = 0; q < c.size(); ++q)
      worst = std::max(worst, std::abs(ctmp0.data()[q] - ctmp1.data()[q]));
    write_free(stdout_unit, "Check change_basis_all : ", worst);
    cd_array(ctmp0, "ctmp0", proc, module_name);
    cd_array(ctmp1, "ctmp1", proc, module_name);
  }
}

}  // namespace

void decompose_s(ham_type& ham) {
  constexpr std::string_view proc = "decompose_s";
  if (debug > 0) write_free(stdout_unit, proc);
  const int n = ham.desc.n_dim;
  if (!ham.u_ab.allocated()) ca_complex_2d(ham.u_ab, 1, n, 1, n, "ham%u_ab", proc, module_name);
  // The store holds one k-point; the dense copy does not read the k-point set.
  const kpt_type no_kpt;
  get_hs_ij_complex(ham, no_kpt, 0, nullptr, &ham.u_ab);
  const int info = lapack_calls<complex_t>::potrf(n, ham.u_ab.data(), std::max(1, n));
  if (info != 0) fatal_error("error in Xpotrf info=", info, proc, module_name);
}

double overlap(const ham_type& ham, const RealArray1& a, const RealArray1& b) {
  RealArray1 t(a.extent(1));
  if (debug > 0) write_free(stdout_unit, "overlap");
  s_psi_one(t, ham, b);
  double sum = 0.0;
  for (std::int64_t i = 1; i <= a.extent(1); ++i) sum += a(i) * t(i);
  return sum;
}

double overlap_all(const ham_type& ham, const RealArray2& a, const RealArray2& b, RealArray2& w) {
  s_psi_rmat(w, ham, b);
  return trace_ab_mat(a, w);
}

void change_basis(const ham_type& ham, RealArray1& x) {
  KORV_ASSERT(x.extent(1) == ham.desc.n_dim);
  change_basis_vector(ham, x.data());
}

void change_basis(const ham_type& ham, ComplexArray1& x) {
  KORV_ASSERT(x.extent(1) == ham.desc.n_dim);
  change_basis_vector(ham, x.data());
}

void change_basis_all(const ham_type& ham, RealArray2& c) { change_basis_block(ham, c); }
void change_basis_all(const ham_type& ham, ComplexArray2& c) { change_basis_block(ham, c); }

void test_change_basis(const ham_type& ham) {
  const int n = ham.desc.n_dim;
  constexpr int m = 10;
  RealArray2 r(n, m);
  if (debug > 0) write_free(stdout_unit, "test_change_basis");
  std::mt19937 gen;
  std::uniform_real_distribution<double> uniform(0.0, 1.0);
  for (double& v : r.flat()) v = uniform(gen);
  RealArray2 a = r, b = r;
  change_basis_all(ham, a);
  for (int j = 1; j <= m; ++j) change_basis_vector(ham, b.ptr(1, j));
  double worst = std::numeric_limits<double>::lowest();
  for (std::int64_t q = 0; q < a.size(); ++q) worst = std::max(worst, std::abs(a.data()[q] - b.data()[q]));
  write_free(err_unit, "check_change_basis", worst);
  write_free(stdout_unit, "check_change_basis", worst);
}

}  // namespace korv
