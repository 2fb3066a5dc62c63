// Fixed-size off-site force kernels for models whose every ion carries 4, 5, 6 or 9 orbitals:
// eigenvector pairs contracted with the neighbour blocks of the derivatives of H or S, and the
// block-row product they share with the fixed-size stress kernels.
#pragma once

#include <cstdint>
#include <span>

#include "core/types_module.hpp"

namespace korv {

/// The products of one block row with the eigenvectors, shared by the
/// fixed-size force and stress kernels: for a row of nb derivative blocks of
/// N x N orbitals lying back to back from x (column-major, block j at
/// x + j N^2), the block column offsets so (from 1) and the n_loc eigenvector
/// columns of psi (leading dimension ldp),
///   d(a, m) = scale sum over the blocks j = First .. nb - 1 and the column
///             orbitals b of x_j(a, b) psi(so[j] - 1 + b, m)
/// into d (leading dimension ldd). Each element of a block is read once per
/// state; the N sums of a state stay in registers over the whole row.
template <int N, int First>
[[gnu::always_inline]] inline void block_row_products(const double* x, const int* so, int nb,
                                                      const double* psi, std::int64_t ldp, int n_loc,
                                                      double* d, std::int64_t ldd, double scale) {
  constexpr int nn = N * N;
  for (int m = 0; m < n_loc; ++m) {
    double t[N];
    for (int a = 0; a < N; ++a) t[a] = 0.0;
    const double* pm = psi + m * ldp;
    const double* xb = x + First * nn;
    for (int j = First; j < nb; ++j, xb += nn) {
      const double* v = pm + (so[j] - 1);
      for (int b = 0; b < N; ++b) {
        const double vb = v[b];
        const double* xc = xb + b * N;
        for (int a = 0; a < N; ++a) t[a] += xc[a] * vb;
      }
    }
    double* dm = d + m * ldd;
    for (int a = 0; a < N; ++a) dm[a] = t[a] * scale;
  }
}

// Every kernel, for each listed row il (ion i = list(il)), component c and
// state m, forms
//   dxc(a, m, c) = factor2 sum over the neighbour blocks j = 2 .. n_blocks(i)
//                  (the own block 1 skipped) and column orbitals b of
//                  dx(p_j + (b-1) n + a - 1, il, c) psi_b(sblock_offset(j, i) + b - 1, m),
// with p_j = 1 + (j-1) n^2, and then subtracts
//   sum_m sum_a dxc(a, m, c) psi_a(block_offset(i) + a - 1, m) w(m)
// from f(c, i). f is (3, N), column i for ion i; dx is (u_n_dim, m_rows, 3),
// psi_a and psi_b are (n_row, n_loc), dxc is a work array of at least
// (no_max, n_loc, 3); uniform is not read.

void acum_diag_four_77(const IntArray1& block_offset, int m_rows, int max_n_blocks, const IntArray1& n_blocks,
                       const IntArray2& sblock_offset, int n_list, const IntArray1& list, int no_max,
                       bool uniform, const RealArray3& dx, const RealArray2& psi_a, const RealArray2& psi_b,
                       RealArray3& dxc, std::span<const double> w, double* f, int n_row, int n_loc,
                       int u_n_dim, double factor2);
void acum_diag_five_77(const IntArray1& block_offset, int m_rows, int max_n_blocks, const IntArray1& n_blocks,
                       const IntArray2& sblock_offset, int n_list, const IntArray1& list, int no_max,
                       bool uniform, const RealArray3& dx, const RealArray2& psi_a, const RealArray2& psi_b,
                       RealArray3& dxc, std::span<const double> w, double* f, int n_row, int n_loc,
                       int u_n_dim, double factor2);
void acum_diag_six_77(const IntArray1& block_offset, int m_rows, int max_n_blocks, const IntArray1& n_blocks,
                      const IntArray2& sblock_offset, int n_list, const IntArray1& list, int no_max,
                      bool uniform, const RealArray3& dx, const RealArray2& psi_a, const RealArray2& psi_b,
                      RealArray3& dxc, std::span<const double> w, double* f, int n_row, int n_loc,
                      int u_n_dim, double factor2);
void acum_diag_nine_77(const IntArray1& block_offset, int m_rows, int max_n_blocks, const IntArray1& n_blocks,
                       const IntArray2& sblock_offset, int n_list, const IntArray1& list, int no_max,
                       bool uniform, const RealArray3& dx, const RealArray2& psi_a, const RealArray2& psi_b,
                       RealArray3& dxc, std::span<const double> w, double* f, int n_row, int n_loc,
                       int u_n_dim, double factor2);

}  // namespace korv
