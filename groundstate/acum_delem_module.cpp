// Accumulation kernels of the electronic forces and stress: density-matrix blocks or eigenvector
// pairs contracted with the derivative blocks of H and S on the block pattern of the Hamiltonian.
#include "groundstate/acum_delem_module.hpp"

#include <algorithm>
#include <array>
#include <complex>
#include <cstdint>
#include <type_traits>

#include "core/allocate_module.hpp"
#include "core/error_module.hpp"
#include "core/io_module.hpp"
#include "groundstate/acum77.hpp"
#include "groundstate/stress77.hpp"
#include "hamiltonian/x_psi_module.hpp"

namespace korv {

namespace {

constexpr std::string_view module_name = "acum_delem_module";

/// The row sums of one call of an eigenvector kernel, "dxc", from the
/// guarded allocation, released when the call ends.
template <class A>
struct CallWork {
  A a;
  std::string_view proc;
  explicit CallWork(std::string_view p) : proc(p) {}
  CallWork(const CallWork&) = delete;
  CallWork& operator=(const CallWork&) = delete;
  ~CallWork() {
    if (a.allocated()) cd_array(a, "dxc", proc, module_name);
  }
};

/// The work array a, grown to at least (n1, n2) (and 3 in a third
/// dimension) but never shrunk.
template <class A>
A& grown_work(A& a, int n1, int n2, std::string_view proc) {
  if (!a.allocated() || a.extent(1) < n1 || a.extent(2) < n2) {
    const std::int64_t e1 = std::max<std::int64_t>(n1, a.allocated() ? a.extent(1) : 0);
    const std::int64_t e2 = std::max<std::int64_t>(n2, a.allocated() ? a.extent(2) : 0);
    if constexpr (std::is_same_v<A, RealArray2>) {
      if (a.allocated()) cd_real_2d(a, "dxc", proc, module_name);
      ca_real_2d(a, 1, e1, 1, e2, "dxc", proc, module_name);
    } else {
      if (a.allocated()) cd_real_3d(a, "dxc", proc, module_name);
      ca_real_3d(a, 1, e1, 1, e2, 1, 3, "dxc", proc, module_name);
    }
  }
  return a;
}

/// Pointer to column il of slab c of a (u_n_dim, M, 3) derivative array.
inline const double* slab_col(const RealArray3& a, int il, int c) { return a.ptr(1, il, c); }

// Re psi_a(i)^* sum_j dX(c)_ij psi_b(j) of state m over the blocks j_first.. of
// row ion i (list entry il); dX comes as real and imaginary slabs. Kept inline
// in both complex drivers, whose hot loop it is.
[[gnu::always_inline]] inline double row_term(const sparse_1d_matrix_desc_type& sd, int i, int il, int c,
                                              int m, int j_first, const RealArray3& dx_re,
                                              const RealArray3& dx_im, const ComplexArray2& psi_a,
                                              const ComplexArray2& psi_b) {
  const int nd = sd.block_dim(i);
  const int q0 = sd.block_offset(i);
  std::array<complex_t, max_orbitals_per_atom> t{};
  const double* xr = slab_col(dx_re, il, c) - 1;
  const double* xi = slab_col(dx_im, il, c) - 1;
  for (int j = j_first; j <= sd.n_blocks(i); ++j) {
    int p = sd.ublock_offset(j, i);
    const int c0 = sd.sblock_offset(j, i);
    for (int b = 0; b < sd.sblock_dim(j, i); ++b, p += nd) {
      const complex_t v = psi_b(c0 + b, m);
      for (int a = 0; a < nd; ++a) t[static_cast<std::size_t>(a)] += complex_t(xr[p + a], xi[p + a]) * v;
    }
  }
  complex_t z = 0.0;
  for (int a = 0; a < nd; ++a) z += std::conj(psi_a(q0 + a, m)) * t[static_cast<std::size_t>(a)];
  return z.real();
}

/// Largest orbital count of the listed rows (at least 1).
int max_row_dim(const sparse_1d_matrix_desc_type& sd, const IntArray1& list, int n_list) {
  int n = 1;
  for (int il = 1; il <= n_list; ++il) n = std::max(n, sd.block_dim(list(il)));
  return n;
}

/// The fixed-size kernel family applies: every ion has no_max orbitals, 4, 5, 6 or 9.
bool fixed_size(int no_max, bool uniform) {
  return uniform && (no_max == 4 || no_max == 5 || no_max == 6 || no_max == 9);
}

/// Re(conj(a) b) of two eigenvector entries; a b for real ones.
inline double re_product(double a, double b) { return a * b; }
inline double re_product(const complex_t& a, const complex_t& b) {
  return a.real() * b.real() + a.imag() * b.imag();
}

/// The weight wt times re_product(a, b), each twin in its own order of operations.
inline double weighted_pair(double a, double b, double wt) { return a * wt * b; }
inline double weighted_pair(const complex_t& a, const complex_t& b, double wt) {
  return re_product(a, b) * wt;
}

/// On-site force term of the eigenvector route: f(c, i) -= dx_aa(pblock_offset(j, i) + k, il, c)
/// factor w(m) Re(conj(psi_a(q, m)) psi_b(q, m)), q = sblock_offset(j, i) + k, over every
/// block j of each listed row, orbital k and state m = 1 .. n_loc.
template <class S>
void onsite_force(const sparse_1d_matrix_desc_type& sd, const IntArray1& list, int n_list,
                  const Array<S, 2>& psi_a, const Array<S, 2>& psi_b, int n_loc, std::span<const double> w,
                  double factor, const RealArray3& dx_aa, Level3View<double> f) {
  for (int il = 1; il <= n_list; ++il) {
    const int i = list(il);
    for (int m = 1; m <= n_loc; ++m) {
      const double a = factor * w[static_cast<std::size_t>(m - 1)];
      for (int j = 1; j <= sd.n_blocks(i); ++j) {
        const int q0 = sd.sblock_offset(j, i);
        const int p0 = sd.pblock_offset(j, i);
        for (int k = 0; k < sd.sblock_dim(j, i); ++k) {
          const double d = weighted_pair(psi_a(q0 + k, m), psi_b(q0 + k, m), a);
          for (int c = 1; c <= 3; ++c) f(c, i) -= dx_aa(p0 + k, il, c) * d;
        }
      }
    }
  }
}

/// On-site stress term of the eigenvector route: sig_ons(c) = factor sum_m w(m) sum_il
/// sum_k dx_aa(k, il, c) Re(conj(psi_a(q, m)) psi_b(q, m)), q = block_offset(i) + k - 1 over
/// the ion's own orbitals.
template <class S>
void onsite_stress(const sparse_1d_matrix_desc_type& sd, const IntArray1& list, int n_list,
                   const Array<S, 2>& psi_a, const Array<S, 2>& psi_b, int n_loc, std::span<const double> w,
                   double factor, const RealArray3& dx_aa, double* sig_ons) {
  for (int m = 1; m <= n_loc; ++m) {
    double t[3] = {0.0, 0.0, 0.0};
    for (int il = 1; il <= n_list; ++il) {
      const int i = list(il);
      const int q0 = sd.block_offset(i);
      for (int k = 1; k <= sd.block_dim(i); ++k) {
        const double p = re_product(psi_a(q0 + k - 1, m), psi_b(q0 + k - 1, m));
        for (int c = 1; c <= 3; ++c) t[c - 1] += dx_aa(k, il, c) * p;
      }
    }
    // The on-site term carries the caller's factor like the off-site one.
    for (int c = 0; c < 3; ++c) sig_ons[c] += t[c] * w[static_cast<std::size_t>(m - 1)] * factor;
  }
}

/// Row sums of the general eigenvector path for state m of row ion i:
/// t(a) = sum over the blocks j = j_first .. n_blocks(i) and their column
/// orbitals b of X(ublock_offset(j, i) + (b-1) nd + a) (scale psi_b(sblock_offset(j, i) + b, m)),
/// a = 0 .. nd - 1, nd = block_dim(i). xrow and pbm point one before the
/// row's derivative slab and the state's column of psi_b.
inline void general_row_sums(const sparse_1d_matrix_desc_type& sd, int i, int j_first, const double* xrow,
                             const double* pbm, double scale, double* t) {
  const int nd = sd.block_dim(i);
  const int nb = sd.n_blocks(i);
  for (int a = 0; a < nd; ++a) t[a] = 0.0;
  for (int j = j_first; j <= nb; ++j) {
    const double* x = xrow + sd.ublock_offset(j, i);
    const double* v = pbm + sd.sblock_offset(j, i);
    const int nj = sd.sblock_dim(j, i);
    for (int b = 0; b < nj; ++b, x += nd) {
      const double vb = scale * v[b];
      for (int a = 0; a < nd; ++a) t[a] += x[a] * vb;
    }
  }
}

/// The density-matrix force terms of one row ion i: d points one before the
/// row's density blocks, x[c] one before slab c of its derivative blocks and,
/// with the on-site term, aa[c] one before slab c of its on-site rows; wt is
/// the ion's weight.
void dm_force_row(const sparse_1d_matrix_desc_type& sd, int i, const double* d, const double* const x[3],
                  const double* const* aa, const RealArray1* dm_diag, double wt, Level3View<double> f) {
  if (aa != nullptr) {
    for (int c = 1; c <= 3; ++c) {
      const double* col = aa[c - 1];
      double t = 0.0;
      for (int j = 1; j <= sd.n_blocks(i); ++j) {
        const int q0 = sd.sblock_offset(j, i);
        const int p0 = sd.pblock_offset(j, i);
        const int nk = sd.sblock_dim(j, i);
        const double* dd = dm_diag->ptr(q0);
        for (int k = 0; k < nk; ++k) t += dd[k] * col[p0 + k];
      }
      f(c, i) -= wt * t;
    }
  }
  const double s2 = 2.0 * wt;
  const double* x1 = x[0];
  const double* x2 = x[1];
  const double* x3 = x[2];
  for (int j = 2; j <= sd.n_blocks(i); ++j) {
    const int p0 = sd.ublock_offset(j, i);
    const int p1 = p0 + sd.ublock_dim(j, i);
    double t1 = 0.0, t2 = 0.0, t3 = 0.0;
    for (int p = p0; p < p1; ++p) {
      t1 += x1[p] * d[p];
      t2 += x2[p] * d[p];
      t3 += x3[p] * d[p];
    }
    f(1, i) -= s2 * t1;
    f(2, i) -= s2 * t2;
    f(3, i) -= s2 * t3;
  }
}

/// The slab starts of column col of a derivative array, one before position 1.
struct Slabs {
  const double* p[3];
  Slabs(const RealArray3& a, int col) : p{slab_col(a, col, 1) - 1, slab_col(a, col, 2) - 1, slab_col(a, col, 3) - 1} {}
};

/// The density-matrix contraction with a per-ion weight.
template <class Weight>
void acum_dm_kernel(const sparse_1d_matrix_desc_type& sd, const IntArray1& list, int n_list,
                    Level3View<double> f, const RealArray2& dm, const RealArray3& dx,
                    const RealArray1* dm_diag, const RealArray3* dx_aa, Weight weight) {
  const bool onsite = dm_diag && dx_aa;
  for (int il = 1; il <= n_list; ++il) {
    const int i = list(il);
    const Slabs x(dx, il);
    if (onsite) {
      const Slabs aa(*dx_aa, il);
      dm_force_row(sd, i, dm.ptr(1, il) - 1, x.p, aa.p, dm_diag, weight(i), f);
    } else {
      dm_force_row(sd, i, dm.ptr(1, il) - 1, x.p, nullptr, nullptr, weight(i), f);
    }
  }
}

/// The density-matrix stress sums of one row ion i, added to s: the
/// element-wise products of its density blocks (d, one before the row) and
/// derivative slabs (x), then with the on-site term those of its own
/// orbitals' diagonal density and on-site rows (aa, from position 1).
void dm_stress_row(const sparse_1d_matrix_desc_type& sd, int i, const double* d, const double* const x[3],
                   const double* const* aa, const RealArray1* dm_diag, double* s) {
  const int nb = sd.n_blocks(i);
  if (nb < 1) return;
  // The blocks of a row are stored back to back from position 1.
  const int p1 = sd.ublock_offset(nb, i) + sd.ublock_dim(nb, i);
  for (int c = 1; c <= 3; ++c) {
    const double* xc = x[c - 1];
    double t = 0.0;
    for (int p = 1; p < p1; ++p) t += xc[p] * d[p];
    s[c - 1] += t;
  }
  if (aa != nullptr) {
    const double* dd = dm_diag->ptr(sd.block_offset(i));
    for (int c = 1; c <= 3; ++c) {
      const double* xc = aa[c - 1] + 1;
      double t = 0.0;
      for (int k = 0; k < sd.block_dim(i); ++k) t += dd[k] * xc[k];
      s[c - 1] += t;
    }
  }
}

/// Writes a labelled line of three partial stress sums on standard output.
void print_sig(std::string_view label, const double* s) {
  write_free(stdout_unit, label);
  write_fmt(stdout_unit, "(3E15.6)", s[0], s[1], s[2]);
}

/// Adds the off-site sums (and, with the on-site term, the on-site sums) to
/// sig; at a debug level of 2 or more writes the partial and total sums.
void finish_stress(std::span<double> sig, const double* sig_off, const double* sig_ons, bool onsite) {
  for (int c = 0; c < 3; ++c) {
    sig[static_cast<std::size_t>(c)] += sig_off[c];
    if (onsite) sig[static_cast<std::size_t>(c)] += sig_ons[c];
  }
  if (debug >= 2) {
    if (onsite) print_sig("onsite sig", sig_ons);
    print_sig("offsite sig", sig_off);
    const double total[3] = {sig[0], sig[1], sig[2]};
    print_sig("total sig", total);
  }
}

/// Off-site stress on the general path: every block of every listed row.
void stress_off_general(const sparse_1d_matrix_desc_type& sd, const IntArray1& list, int n_list,
                        const RealArray2& psi_a, const RealArray2& psi_b, int n_loc,
                        std::span<const double> w, double factor, const RealArray3& dx, RealArray2& dxc,
                        double* sig_off) {
  const std::int64_t lpa = psi_a.extent(1), lpb = psi_b.extent(1), ldc = dxc.extent(1);
  for (int il = 1; il <= n_list; ++il) {
    const int i = list(il);
    const int nd = sd.block_dim(i);
    const std::int64_t q0 = sd.block_offset(i) - 1;
    for (int c = 1; c <= 3; ++c) {
      const double* xrow = slab_col(dx, il, c) - 1;
      for (int m = 0; m < n_loc; ++m)
        general_row_sums(sd, i, 1, xrow, psi_b.data() + m * lpb - 1, 1.0, dxc.data() + m * ldc);
      double s = 0.0;
      for (int m = 0; m < n_loc; ++m) {
        const double* t = dxc.data() + m * ldc;
        const double* pam = psi_a.data() + m * lpa + q0;
        for (int a = 0; a < nd; ++a) s += (t[a] * pam[a] * w[m]) * factor;
      }
      sig_off[c - 1] += s;
    }
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Density-matrix route
// ---------------------------------------------------------------------------

void acum_dm_boost_r(const sparse_1d_matrix_desc_type& sd, const IntArray1& list, int n_list, int /*no_max*/,
                     bool /*uniform*/, double factor, Level3View<double> f, const RealArray2& dm,
                     const RealArray3& dx, double scale, const LogArray1& boost, const RealArray1* dm_diag,
                     const RealArray3* dx_aa) {
  const double fs = factor * scale;
  acum_dm_kernel(sd, list, n_list, f, dm, dx, dm_diag, dx_aa, [&](int i) { return boost(i) ? fs : factor; });
}

void acum_dm_r(const sparse_1d_matrix_desc_type& sd, const IntArray1& list, int n_list, int /*no_max*/,
               bool /*uniform*/, double factor, Level3View<double> f, const RealArray2& dm,
               const RealArray3& dx, const RealArray1* dm_diag, const RealArray3* dx_aa) {
  acum_dm_kernel(sd, list, n_list, f, dm, dx, dm_diag, dx_aa, [&](int) { return factor; });
}

void acum_dm_aa_r(const sparse_1d_matrix_desc_type& sd, const IntArray1& list, int n_list, int /*no_max*/,
                  bool /*uniform*/, std::span<const double> w, double factor, Level3View<double> f,
                  const RealArray2& psi, const RealArray3& dx_aa) {
  const int n_states = psi.allocated() ? static_cast<int>(psi.extent(2)) : 0;
  KORV_ASSERT(static_cast<int>(w.size()) >= n_states);
  // The eigenvector route's on-site term with psi_a = psi_b = psi (v a v and a v v agree to the bit).
  onsite_force(sd, list, n_list, psi, psi, n_states, w, factor, dx_aa, f);
}

void acum_dm_stress_r(const sparse_1d_matrix_desc_type& sd, const IntArray1& list, int n_list, double factor,
                      std::span<double> sig, const RealArray2& dm, const RealArray3& dx,
                      const RealArray1* dm_diag, const RealArray3* dx_aa) {
  double s[3] = {0.0, 0.0, 0.0};
  for (int il = 1; il <= n_list; ++il) acum_dm_stress_row_r(sd, list(il), il, s, dm, dx, il, dm_diag, dx_aa);
  for (int c = 0; c < 3; ++c) sig[static_cast<std::size_t>(c)] += factor * s[c];
}

void acum_dm_boost_row_r(const sparse_1d_matrix_desc_type& sd, int i, int il, double factor, Level3View<double> f,
                         const RealArray2& dm, const RealArray3& dx, int dx_col, double scale,
                         const LogArray1& boost, const RealArray1* dm_diag, const RealArray3* dx_aa) {
  const double wt = boost(i) ? factor * scale : factor;
  const Slabs x(dx, dx_col);
  if (dm_diag && dx_aa) {
    const Slabs aa(*dx_aa, dx_col);
    dm_force_row(sd, i, dm.ptr(1, il) - 1, x.p, aa.p, dm_diag, wt, f);
  } else {
    dm_force_row(sd, i, dm.ptr(1, il) - 1, x.p, nullptr, nullptr, wt, f);
  }
}

void acum_dm_stress_row_r(const sparse_1d_matrix_desc_type& sd, int i, int il, double* s, const RealArray2& dm,
                          const RealArray3& dx, int dx_col, const RealArray1* dm_diag, const RealArray3* dx_aa) {
  const Slabs x(dx, dx_col);
  if (dm_diag && dx_aa) {
    const Slabs aa(*dx_aa, dx_col);
    dm_stress_row(sd, i, dm.ptr(1, il) - 1, x.p, aa.p, dm_diag, s);
  } else {
    dm_stress_row(sd, i, dm.ptr(1, il) - 1, x.p, nullptr, nullptr, s);
  }
}

// ---------------------------------------------------------------------------
// Eigenvector route: stress
// ---------------------------------------------------------------------------

void stress_diag_r(const sparse_1d_matrix_desc_type& sd, const matrix_desc_type& psi_desc,
                   const IntArray1& list, int n_list, const RealArray2& psi_a, const RealArray2& psi_b,
                   int no_max, bool uniform, std::span<double> sig, std::span<const double> w, double factor,
                   const RealArray3& dx, const RealArray3* dx_aa) {
  constexpr std::string_view proc = "stress_diag_r";
  TraceScope trace(proc, module_name);
  const int n_row = psi_desc.n_row;
  const int n_loc = psi_desc.l_n_col;
  CallWork<RealArray2> work(proc);
  RealArray2& dxc =
      grown_work(work.a, std::max(no_max, max_row_dim(sd, list, n_list)), std::max(1, n_loc), proc);

  double sig_ons[3] = {0.0, 0.0, 0.0};
  if (dx_aa) onsite_stress(sd, list, n_list, psi_a, psi_b, n_loc, w, factor, *dx_aa, sig_ons);

  double sig_off[3] = {0.0, 0.0, 0.0};
  if (n_list >= 1 && n_loc >= 1) {
    if (fixed_size(no_max, uniform)) {
      auto kernel = no_max == 4   ? stress_diag_four_77
                    : no_max == 5 ? stress_diag_five_77
                    : no_max == 6 ? stress_diag_six_77
                                  : stress_diag_nine_77;
      kernel(*sd.block_offset, static_cast<int>(dx.extent(2)), sd.max_n_blocks, sd.n_blocks, sd.sblock_offset,
             n_list, list, no_max, dx, psi_a, psi_b, dxc, w, std::span<double>(sig_off, 3), n_row, n_loc,
             static_cast<int>(dx.extent(1)), factor);
    } else {
      stress_off_general(sd, list, n_list, psi_a, psi_b, n_loc, w, factor, dx, dxc, sig_off);
    }
  }

  finish_stress(sig, sig_off, sig_ons, dx_aa != nullptr);
}

void stress_diag_c(const sparse_1d_matrix_desc_type& sd, const matrix_desc_type& psi_desc,
                   const IntArray1& list, int n_list, const ComplexArray2& psi_a, const ComplexArray2& psi_b,
                   int /*no_max*/, bool /*uniform*/, std::span<double> sig, std::span<const double> w,
                   double factor, const RealArray3& dx_re, const RealArray3& dx_im, const RealArray3* dx_aa) {
  constexpr std::string_view proc = "stress_diag_c";
  TraceScope trace(proc, module_name);
  const int n_loc = psi_desc.l_n_col;

  double sig_ons[3] = {0.0, 0.0, 0.0};
  if (dx_aa) onsite_stress(sd, list, n_list, psi_a, psi_b, n_loc, w, factor, *dx_aa, sig_ons);

  double sig_off[3] = {0.0, 0.0, 0.0};
  for (int il = 1; il <= n_list; ++il) {
    const int i = list(il);
    KORV_ASSERT(sd.block_dim(i) <= max_orbitals_per_atom);
    for (int m = 1; m <= n_loc; ++m) {
      const double wm = factor * w[static_cast<std::size_t>(m - 1)];
      for (int c = 1; c <= 3; ++c) {
        const double z = row_term(sd, i, il, c, m, 1, dx_re, dx_im, psi_a, psi_b);
        sig_off[c - 1] += wm * z;
      }
    }
  }

  finish_stress(sig, sig_off, sig_ons, dx_aa != nullptr);
}

// ---------------------------------------------------------------------------
// Eigenvector route: forces
// ---------------------------------------------------------------------------

void acum_diag_r(const sparse_1d_matrix_desc_type& sd, const matrix_desc_type& psi_desc,
                 const IntArray1& list, int n_list, const RealArray2& psi_a, const RealArray2& psi_b,
                 int no_max, bool uniform, Level3View<double> f, std::span<const double> w, double factor,
                 const RealArray3& dx, const RealArray3* dx_aa) {
  constexpr std::string_view proc = "acum_diag_r";
  TraceScope trace(proc, module_name);
  const int n_row = psi_desc.n_row;
  const int n_loc = psi_desc.l_n_col;
  CallWork<RealArray3> work(proc);
  RealArray3& dxc =
      grown_work(work.a, std::max(no_max, max_row_dim(sd, list, n_list)), std::max(1, n_loc), proc);

  if (dx_aa) onsite_force(sd, list, n_list, psi_a, psi_b, n_loc, w, factor, *dx_aa, f);

  const double factor2 = 2.0 * factor;
  if (n_list < 1 || n_loc < 1) return;
  if (fixed_size(no_max, uniform)) {
    auto kernel = no_max == 4   ? acum_diag_four_77
                  : no_max == 5 ? acum_diag_five_77
                  : no_max == 6 ? acum_diag_six_77
                                : acum_diag_nine_77;
    kernel(*sd.block_offset, static_cast<int>(dx.extent(2)), sd.max_n_blocks, sd.n_blocks, sd.sblock_offset,
           n_list, list, no_max, uniform, dx, psi_a, psi_b, dxc, w, f.data(), n_row, n_loc,
           static_cast<int>(dx.extent(1)), factor2);
  } else {
    acum_diag_gen_r(sd, psi_desc, list, n_list, psi_a, psi_b, no_max, uniform, f, w, factor2, dx, dxc);
  }
}

void acum_diag_gen_r(const sparse_1d_matrix_desc_type& sd, const matrix_desc_type& psi_desc,
                     const IntArray1& list, int n_list, const RealArray2& psi_a, const RealArray2& psi_b,
                     int /*no_max*/, bool /*uniform*/, Level3View<double> f, std::span<const double> w,
                     double factor2, const RealArray3& dx, RealArray3& dxc) {
  TraceScope trace("acum_diag_gen_r", module_name);
  const int n_loc = psi_desc.l_n_col;
  const std::int64_t lpa = psi_a.extent(1), lpb = psi_b.extent(1);
  const std::int64_t ldc = dxc.extent(1), slab_c = dxc.extent(1) * dxc.extent(2);
  for (int il = 1; il <= n_list; ++il) {
    const int i = list(il);
    const int nd = sd.block_dim(i);
    const std::int64_t q0 = sd.block_offset(i) - 1;
    KORV_ASSERT(nd <= dxc.extent(1) && n_loc <= dxc.extent(2));
    for (int m = 0; m < n_loc; ++m) {
      const double* pbm = psi_b.data() + m * lpb - 1;
      for (int c = 1; c <= 3; ++c)
        general_row_sums(sd, i, 2, slab_col(dx, il, c) - 1, pbm, factor2,
                         dxc.data() + m * ldc + (c - 1) * slab_c);
    }
    for (int m = 0; m < n_loc; ++m) {
      const double* pam = psi_a.data() + m * lpa + q0;
      for (int c = 1; c <= 3; ++c) {
        const double* t = dxc.data() + m * ldc + (c - 1) * slab_c;
        double s = 0.0;
        for (int a = 0; a < nd; ++a) s += t[a] * pam[a] * w[static_cast<std::size_t>(m)];
        f(c, i) -= s;
      }
    }
  }
}

void acum_diag_c(const sparse_1d_matrix_desc_type& sd, const matrix_desc_type& psi_desc,
                 const IntArray1& list, int n_list, const ComplexArray2& psi_a, const ComplexArray2& psi_b,
                 int /*no_max*/, bool /*uniform*/, Level3View<double> f, std::span<const double> w,
                 double factor, const RealArray3& dx_re, const RealArray3& dx_im, const RealArray3* dx_aa) {
  TraceScope trace("acum_diag_c", module_name);
  const int n_loc = psi_desc.l_n_col;
  if (dx_aa) onsite_force(sd, list, n_list, psi_a, psi_b, n_loc, w, factor, *dx_aa, f);

  for (int il = 1; il <= n_list; ++il) {
    const int i = list(il);
    KORV_ASSERT(sd.block_dim(i) <= max_orbitals_per_atom);
    for (int m = 1; m <= n_loc; ++m) {
      const double wm = 2.0 * factor * w[static_cast<std::size_t>(m - 1)];
      for (int c = 1; c <= 3; ++c) {
        const double z = row_term(sd, i, il, c, m, 2, dx_re, dx_im, psi_a, psi_b);
        f(c, i) -= wm * z;
      }
    }
  }
}

}  // namespace korv
