// Fixed-size block-sparse product kernels for models whose every atom carries 4, 5, 6 or 9
// orbitals: y += alpha H x and the Chebyshev step y = y + H x - w, real and complex vectors.
#pragma once

#include <cstdint>

#include "core/types_module.hpp"

namespace korv {

namespace xpsi_detail {

/// Row sums of one atom's row of N x N blocks applied to one vector:
/// acc[r] += sum over blocks b and k of H_b(r, k) x(so[b] + k - 1). hcol is the
/// atom's store column (block b at position b N^2), so[b] the first row in x of
/// block b's neighbour, xc the vector (row 1 first), lx its length.
template <int N, class T>
inline void block_row_sums(const double* hcol, int nb, const int* so, const T* xc,
                           [[maybe_unused]] std::int64_t lx, T* acc) {
  const double* hb = hcol;
  for (int b = 0; b < nb; ++b) {
    const std::int64_t q = so[b] - 1;
    KORV_ASSERT(q >= 0 && q + N <= lx);
    const T* xb = xc + q;
    for (int k = 0; k < N; ++k) {
      const T v = xb[k];
      const double* hk = hb + k * N;
      for (int r = 0; r < N; ++r) acc[r] += hk[r] * v;
    }
    hb += N * N;
  }
}

/// Product of a stored block-sparse matrix with a block of vectors on the rows
/// of the listed atoms, every block N x N. Column i of H holds the blocks of
/// atom list[i-1] back to back from position 1 (N^2 values each, column-major,
/// row atom's orbitals fastest). The row sums of one atom and vector stay in N
/// accumulators until its last block is done. Plain form: y += alpha acc.
/// Chebyshev form (w given): acc starts at y and y := acc - w. x, y and w are
/// addressed with the leading dimension ldx, which they must all have.
template <int N, bool Cheby, class T, class A>
void x_psi_fixed(const IntArray1& block_offset, [[maybe_unused]] int ld, const IntArray1& n_blocks,
                 const IntArray2& sblock_offset, int n_list, const int* list, const RealArray2& h,
                 const Array<T, 2>& x, const Array<T, 2>* w, Array<T, 2>& y, int ldx, int ncol, int ldh,
                 A alpha) {
  if (n_list <= 0 || ncol <= 0) return;
  KORV_ASSERT(sblock_offset.extent(1) == ld);
  KORV_ASSERT(x.extent(1) == ldx && y.extent(1) == ldx);
  KORV_ASSERT(x.extent(2) >= ncol && y.extent(2) >= ncol);
  KORV_ASSERT(h.extent(1) == ldh && h.extent(2) >= n_list);
  KORV_ASSERT(!Cheby || (w != nullptr && w->extent(1) == ldx && w->extent(2) >= ncol));
  const double* hp = h.data();
  const T* xp = x.data();
  T* yp = y.data();
  const T* wp = nullptr;
  if constexpr (Cheby) wp = w->data();
  const std::int64_t lx = ldx;

  for (int i = 0; i < n_list; ++i) {
    const int ig = list[i];
    const std::int64_t r0 = block_offset(ig) - 1;
    const int nb = n_blocks(ig);
    const int* so = sblock_offset.ptr(1, ig);
    const double* hcol = hp + static_cast<std::int64_t>(i) * ldh;
    KORV_ASSERT(r0 >= 0 && r0 + N <= lx);
    KORV_ASSERT(static_cast<std::int64_t>(nb) * N * N <= ldh);
    for (int c = 0; c < ncol; ++c) {
      T* yc = yp + r0 + c * lx;
      T acc[N];
      for (int r = 0; r < N; ++r) {
        if constexpr (Cheby)
          acc[r] = yc[r];
        else
          acc[r] = T(0);
      }
      block_row_sums<N>(hcol, nb, so, xp + c * lx, lx, acc);
      if constexpr (Cheby) {
        const T* wc = wp + r0 + c * lx;
        for (int r = 0; r < N; ++r) yc[r] = acc[r] - wc[r];
      } else {
        for (int r = 0; r < N; ++r) yc[r] += alpha * acc[r];
      }
    }
  }
}

}  // namespace xpsi_detail

// Plain products y += alpha H x. Arguments in order: block_offset (first row of
// each atom), m (columns of H, not read), ld (leading extent of sblock_offset),
// n_blocks, sblock_offset, n_list, list (n_list atom numbers; column i of H
// belongs to list[i-1]), no_max and uniform (not read), H, x, y, ldx (rows of x,
// and of y), ncol (columns processed), ldh (rows of H), alpha.

void x_psi_four_77_r(const IntArray1& block_offset, int m, int ld, const IntArray1& n_blocks,
                     const IntArray2& sblock_offset, int n_list, const int* list, int no_max, bool uniform,
                     const RealArray2& h, const RealArray2& x, RealArray2& y, int ldx, int ncol, int ldh,
                     double alpha);
void x_psi_five_77_r(const IntArray1& block_offset, int m, int ld, const IntArray1& n_blocks,
                     const IntArray2& sblock_offset, int n_list, const int* list, int no_max, bool uniform,
                     const RealArray2& h, const RealArray2& x, RealArray2& y, int ldx, int ncol, int ldh,
                     double alpha);
void x_psi_six_77_r(const IntArray1& block_offset, int m, int ld, const IntArray1& n_blocks,
                    const IntArray2& sblock_offset, int n_list, const int* list, int no_max, bool uniform,
                    const RealArray2& h, const RealArray2& x, RealArray2& y, int ldx, int ncol, int ldh,
                    double alpha);
void x_psi_nine_77_r(const IntArray1& block_offset, int m, int ld, const IntArray1& n_blocks,
                     const IntArray2& sblock_offset, int n_list, const int* list, int no_max, bool uniform,
                     const RealArray2& h, const RealArray2& x, RealArray2& y, int ldx, int ncol, int ldh,
                     double alpha);

void x_psi_four_77_c(const IntArray1& block_offset, int m, int ld, const IntArray1& n_blocks,
                     const IntArray2& sblock_offset, int n_list, const int* list, int no_max, bool uniform,
                     const RealArray2& h, const ComplexArray2& x, ComplexArray2& y, int ldx, int ncol,
                     int ldh, double alpha);
void x_psi_five_77_c(const IntArray1& block_offset, int m, int ld, const IntArray1& n_blocks,
                     const IntArray2& sblock_offset, int n_list, const int* list, int no_max, bool uniform,
                     const RealArray2& h, const ComplexArray2& x, ComplexArray2& y, int ldx, int ncol,
                     int ldh, double alpha);
void x_psi_six_77_c(const IntArray1& block_offset, int m, int ld, const IntArray1& n_blocks,
                    const IntArray2& sblock_offset, int n_list, const int* list, int no_max, bool uniform,
                    const RealArray2& h, const ComplexArray2& x, ComplexArray2& y, int ldx, int ncol, int ldh,
                    double alpha);
void x_psi_nine_77_c(const IntArray1& block_offset, int m, int ld, const IntArray1& n_blocks,
                     const IntArray2& sblock_offset, int n_list, const int* list, int no_max, bool uniform,
                     const RealArray2& h, const ComplexArray2& x, ComplexArray2& y, int ldx, int ncol,
                     int ldh, double alpha);

// Chebyshev steps y := y + H x - w: the same arguments with w before y and
// without alpha.

void x_psi_cheby_four_77_r(const IntArray1& block_offset, int m, int ld, const IntArray1& n_blocks,
                           const IntArray2& sblock_offset, int n_list, const int* list, int no_max,
                           bool uniform, const RealArray2& h, const RealArray2& x, const RealArray2& w,
                           RealArray2& y, int ldx, int ncol, int ldh);
void x_psi_cheby_five_77_r(const IntArray1& block_offset, int m, int ld, const IntArray1& n_blocks,
                           const IntArray2& sblock_offset, int n_list, const int* list, int no_max,
                           bool uniform, const RealArray2& h, const RealArray2& x, const RealArray2& w,
                           RealArray2& y, int ldx, int ncol, int ldh);
void x_psi_cheby_six_77_r(const IntArray1& block_offset, int m, int ld, const IntArray1& n_blocks,
                          const IntArray2& sblock_offset, int n_list, const int* list, int no_max,
                          bool uniform, const RealArray2& h, const RealArray2& x, const RealArray2& w,
                          RealArray2& y, int ldx, int ncol, int ldh);
void x_psi_cheby_nine_77_r(const IntArray1& block_offset, int m, int ld, const IntArray1& n_blocks,
                           const IntArray2& sblock_offset, int n_list, const int* list, int no_max,
                           bool uniform, const RealArray2& h, const RealArray2& x, const RealArray2& w,
                           RealArray2& y, int ldx, int ncol, int ldh);

void x_psi_cheby_four_77_c(const IntArray1& block_offset, int m, int ld, const IntArray1& n_blocks,
                           const IntArray2& sblock_offset, int n_list, const int* list, int no_max,
                           bool uniform, const RealArray2& h, const ComplexArray2& x, const ComplexArray2& w,
                           ComplexArray2& y, int ldx, int ncol, int ldh);
void x_psi_cheby_five_77_c(const IntArray1& block_offset, int m, int ld, const IntArray1& n_blocks,
                           const IntArray2& sblock_offset, int n_list, const int* list, int no_max,
                           bool uniform, const RealArray2& h, const ComplexArray2& x, const ComplexArray2& w,
                           ComplexArray2& y, int ldx, int ncol, int ldh);
void x_psi_cheby_six_77_c(const IntArray1& block_offset, int m, int ld, const IntArray1& n_blocks,
                          const IntArray2& sblock_offset, int n_list, const int* list, int no_max,
                          bool uniform, const RealArray2& h, const ComplexArray2& x, const ComplexArray2& w,
                          ComplexArray2& y, int ldx, int ncol, int ldh);
void x_psi_cheby_nine_77_c(const IntArray1& block_offset, int m, int ld, const IntArray1& n_blocks,
                           const IntArray2& sblock_offset, int n_list, const int* list, int no_max,
                           bool uniform, const RealArray2& h, const ComplexArray2& x, const ComplexArray2& w,
                           ComplexArray2& y, int ldx, int ncol, int ldh);

}  // namespace korv
