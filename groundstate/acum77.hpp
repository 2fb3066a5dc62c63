// Fixed-size off-site force kernels for models whose every ion carries 4, 5, 6 or 9 orbitals:
// eigenvector pairs contracted with the neighbour blocks of the derivatives of H or S.
#pragma once

#include <span>

#include "core/types_module.hpp"

namespace korv {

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
