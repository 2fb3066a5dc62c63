// Products of a stored block-sparse matrix with blocks of vectors on the rows of a list of atoms:
// dispatchers to the fixed-size kernels, the general kernel for any block sizes, and zeroing.
#pragma once

#include <array>
#include <cstdint>

#include "core/types_module.hpp"
#include "hamiltonian/matrix_module.hpp"
#include "hamiltonian/xpsi77.hpp"

namespace korv {

/// Largest orbital count of an atom (s, three p and five d orbitals).
inline constexpr int max_orbitals_per_atom = 9;

namespace xpsi_detail {

/// Row sums of the blocks b_first .. n_blocks(ig) of atom ig's row applied to
/// one vector, with the block tables of the descriptor (any block sizes):
/// t[r] += sum over b and k of H_b(r, k) x(sblock_offset(b, ig) + k - 1) for
/// the m orbitals r of ig. hcol is the atom's store column (lh values), xc the
/// vector (row 1 first, lx rows).
template <class T>
inline void general_row_sums(const sparse_1d_matrix_desc_type& d, int ig, int m, int b_first,
                             const double* hcol, [[maybe_unused]] std::int64_t lh, const T* xc,
                             [[maybe_unused]] std::int64_t lx, T* t) {
  const int nb = d.n_blocks(ig);
  for (int b = b_first; b <= nb; ++b) {
    const std::int64_t p = d.ublock_offset(b, ig) - 1;
    const std::int64_t q = d.sblock_offset(b, ig) - 1;
    const int nd = d.sblock_dim(b, ig);
    KORV_ASSERT(q >= 0 && q + nd <= lx && p + static_cast<std::int64_t>(nd) * m <= lh);
    const T* xb = xc + q;
    const double* hb = hcol + p;
    for (int k = 0; k < nd; ++k) {
      const T v = xb[k];
      const double* hk = hb + static_cast<std::int64_t>(k) * m;
      for (int r = 0; r < m; ++r) t[r] += hk[r] * v;
    }
  }
}

/// General kernel: y += alpha H x (plain) or y += alpha H x - w (w given) on
/// the rows of the listed atoms, with the block tables of the descriptor, so
/// any block sizes. x, y and w are each addressed with their own row count.
template <class T, class A>
void x_psi_general(const sparse_1d_matrix_desc_type& d, int n_list, const int* list, int no_max,
                   const RealArray2& h, const Array<T, 2>& x, Array<T, 2>& y, const Array<T, 2>* w, A alpha) {
  const std::int64_t ncol = x.extent(2);
  if (n_list <= 0 || ncol <= 0) return;
  KORV_ASSERT(no_max <= max_orbitals_per_atom);
  KORV_ASSERT(y.extent(2) >= ncol && h.extent(2) >= n_list);
  KORV_ASSERT(w == nullptr || w->extent(2) >= ncol);
  (void)no_max;
  const std::int64_t lx = x.extent(1), ly = y.extent(1), lw = w ? w->extent(1) : 0, lh = h.extent(1);
  const T* xp = x.data();
  T* yp = y.data();
  const T* wp = w ? w->data() : nullptr;
  // Scratch on the stack: an atom has at most nine orbitals.
  std::array<T, max_orbitals_per_atom> t;

  for (int i = 0; i < n_list; ++i) {
    const int ig = list[i];
    const std::int64_t r0 = d.block_offset(ig) - 1;
    const int m = d.major_block_dim(ig);
    KORV_ASSERT(m <= max_orbitals_per_atom);
    KORV_ASSERT(r0 >= 0 && r0 + m <= ly && (w == nullptr || r0 + m <= lw));
    const double* hcol = h.data() + static_cast<std::int64_t>(i) * lh;
    for (std::int64_t c = 0; c < ncol; ++c) {
      for (int r = 0; r < m; ++r) t[r] = T(0);
      general_row_sums(d, ig, m, 1, hcol, lh, xp + c * lx, lx, t.data());
      T* yc = yp + r0 + c * ly;
      if (wp) {
        const T* wc = wp + r0 + c * lw;
        for (int r = 0; r < m; ++r) yc[r] += alpha * t[r] - wc[r];
      } else {
        for (int r = 0; r < m; ++r) yc[r] += alpha * t[r];
      }
    }
  }
}

/// Dispatch of the plain product: the fixed-size kernel for a uniform model of
/// 4, 5, 6 or 9 orbitals per atom, the general kernel otherwise.
template <class T, class A>
void x_psi_plain(const sparse_1d_matrix_desc_type& d, int n_list, const int* list, int no_max, bool uniform,
                 const RealArray2& h, const Array<T, 2>& x, Array<T, 2>& y, A alpha) {
  const int ldx = static_cast<int>(x.extent(1)), ncol = static_cast<int>(x.extent(2));
  const int ldh = static_cast<int>(h.extent(1)), ld = d.max_n_blocks;
  const Array<T, 2>* none = nullptr;
  if (uniform) {
    switch (no_max) {
      case 4:
        return x_psi_fixed<4, false>(*d.block_offset, ld, d.n_blocks, d.sblock_offset, n_list, list, h, x,
                                     none, y, ldx, ncol, ldh, alpha);
      case 5:
        return x_psi_fixed<5, false>(*d.block_offset, ld, d.n_blocks, d.sblock_offset, n_list, list, h, x,
                                     none, y, ldx, ncol, ldh, alpha);
      case 6:
        return x_psi_fixed<6, false>(*d.block_offset, ld, d.n_blocks, d.sblock_offset, n_list, list, h, x,
                                     none, y, ldx, ncol, ldh, alpha);
      case 9:
        return x_psi_fixed<9, false>(*d.block_offset, ld, d.n_blocks, d.sblock_offset, n_list, list, h, x,
                                     none, y, ldx, ncol, ldh, alpha);
      default:
        break;
    }
  }
  x_psi_general(d, n_list, list, no_max, h, x, y, none, alpha);
}

/// Dispatch of the Chebyshev step y := y + H x - w.
template <class T>
void x_psi_cheby(const sparse_1d_matrix_desc_type& d, int n_list, const int* list, int no_max, bool uniform,
                 const RealArray2& h, const Array<T, 2>& x, const Array<T, 2>& w, Array<T, 2>& y) {
  const int ldx = static_cast<int>(x.extent(1)), ncol = static_cast<int>(x.extent(2));
  const int ldh = static_cast<int>(h.extent(1)), ld = d.max_n_blocks;
  if (uniform) {
    switch (no_max) {
      case 4:
        return x_psi_fixed<4, true>(*d.block_offset, ld, d.n_blocks, d.sblock_offset, n_list, list, h, x, &w,
                                    y, ldx, ncol, ldh, 1.0);
      case 5:
        return x_psi_fixed<5, true>(*d.block_offset, ld, d.n_blocks, d.sblock_offset, n_list, list, h, x, &w,
                                    y, ldx, ncol, ldh, 1.0);
      case 6:
        return x_psi_fixed<6, true>(*d.block_offset, ld, d.n_blocks, d.sblock_offset, n_list, list, h, x, &w,
                                    y, ldx, ncol, ldh, 1.0);
      case 9:
        return x_psi_fixed<9, true>(*d.block_offset, ld, d.n_blocks, d.sblock_offset, n_list, list, h, x, &w,
                                    y, ldx, ncol, ldh, 1.0);
      default:
        break;
    }
  }
  x_psi_general(d, n_list, list, no_max, h, x, y, &w, 1.0);
}

}  // namespace xpsi_detail

/// y += alpha H x on the rows of the listed atoms (column i of H holds the
/// blocks of list[i-1]); fixed-size kernel when `uniform` and no_max is 4, 5,
/// 6 or 9, the general kernel otherwise, with the same result.
void x_psi_77_r(const sparse_1d_matrix_desc_type& desc, int n_list, const int* list, int no_max, bool uniform,
                const RealArray2& h, const RealArray2& x, RealArray2& y, double alpha);
void x_psi_77_c(const sparse_1d_matrix_desc_type& desc, int n_list, const int* list, int no_max, bool uniform,
                const RealArray2& h, const ComplexArray2& x, ComplexArray2& y, double alpha);

/// y := y + H x - w on the rows of the listed atoms, dispatched as x_psi_77_r.
void x_psi_cheby_77_r(const sparse_1d_matrix_desc_type& desc, int n_list, const int* list, int no_max,
                      bool uniform, const RealArray2& h, const RealArray2& x, const RealArray2& w,
                      RealArray2& y);
void x_psi_cheby_77_c(const sparse_1d_matrix_desc_type& desc, int n_list, const int* list, int no_max,
                      bool uniform, const RealArray2& h, const ComplexArray2& x, const ComplexArray2& w,
                      ComplexArray2& y);

/// The general kernel: y += alpha H x, or y += alpha H x - w when w is given;
/// `uniform` is not read, no_max bounds the block size.
void x_psi_gen_r(const sparse_1d_matrix_desc_type& desc, int n_list, const int* list, int no_max,
                 bool uniform, const RealArray2& h, const RealArray2& x, RealArray2& y,
                 const RealArray2* w = nullptr, double alpha = 1.0);
void x_psi_gen_c(const sparse_1d_matrix_desc_type& desc, int n_list, const int* list, int no_max,
                 bool uniform, const RealArray2& h, const ComplexArray2& x, ComplexArray2& y,
                 const ComplexArray2* w = nullptr, double alpha = 1.0);

/// Sets the first n elements of a to zero; nothing for n <= 0.
void setzero_r(double* a, std::int64_t n);
void setzero_c(complex_t* a, std::int64_t n);

}  // namespace korv
