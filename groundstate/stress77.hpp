// Fixed-size off-site stress kernels for models whose every ion carries 4, 5, 6 or 9 orbitals:
// eigenvector pairs contracted with strain-derivative blocks, every block of a row included.
#pragma once

#include <span>

#include "core/types_module.hpp"

namespace korv {

// Every kernel sets sig_off(1..3) to zero and then, for each listed row
// il (ion i = list(il)), component c and state m, forms
//   dxc(a, m) = sum over the blocks j = 1 .. n_blocks(i) (the own block
//               included) and column orbitals b of
//               dx(p_j + (b-1) n + a - 1, il, c) psi_b(sblock_offset(j, i) + b - 1, m),
// with p_j = 1 + (j-1) n^2 (the blocks of a row lie back to back, each n x n),
// and adds sum_m sum_a dxc(a, m) psi_a(block_offset(i) + a - 1, m) w(m) factor
// to sig_off(c). dx is (u_n_dim, m_rows, 3), psi_a and psi_b are (n_row, n_loc),
// dxc is a work array of at least (no_max, n_loc), max_n_blocks is the leading
// extent of sblock_offset.

void stress_diag_four_77(const IntArray1& block_offset, int m_rows, int max_n_blocks,
                         const IntArray1& n_blocks, const IntArray2& sblock_offset, int n_list,
                         const IntArray1& list, int no_max, const RealArray3& dx, const RealArray2& psi_a,
                         const RealArray2& psi_b, RealArray2& dxc, std::span<const double> w,
                         std::span<double> sig_off, int n_row, int n_loc, int u_n_dim, double factor);
void stress_diag_five_77(const IntArray1& block_offset, int m_rows, int max_n_blocks,
                         const IntArray1& n_blocks, const IntArray2& sblock_offset, int n_list,
                         const IntArray1& list, int no_max, const RealArray3& dx, const RealArray2& psi_a,
                         const RealArray2& psi_b, RealArray2& dxc, std::span<const double> w,
                         std::span<double> sig_off, int n_row, int n_loc, int u_n_dim, double factor);
void stress_diag_six_77(const IntArray1& block_offset, int m_rows, int max_n_blocks,
                        const IntArray1& n_blocks, const IntArray2& sblock_offset, int n_list,
                        const IntArray1& list, int no_max, const RealArray3& dx, const RealArray2& psi_a,
                        const RealArray2& psi_b, RealArray2& dxc, std::span<const double> w,
                        std::span<double> sig_off, int n_row, int n_loc, int u_n_dim, double factor);
void stress_diag_nine_77(const IntArray1& block_offset, int m_rows, int max_n_blocks,
                         const IntArray1& n_blocks, const IntArray2& sblock_offset, int n_list,
                         const IntArray1& list, int no_max, const RealArray3& dx, const RealArray2& psi_a,
                         const RealArray2& psi_b, RealArray2& dxc, std::span<const double> w,
                         std::span<double> sig_off, int n_row, int n_loc, int u_n_dim, double factor);

}  // namespace korv
