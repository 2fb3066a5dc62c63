// Products of the derivative blocks of one atom's row (dH or dS per Cartesian direction, with the
// on-site derivatives of H) with blocks of vectors: dispatch, general kernel and fixed-size kernels.
#pragma once

#include <cstdint>
#include <span>

#include "core/types_module.hpp"
#include "hamiltonian/matrix_module.hpp"

namespace korv {

/// For atom `atom` (which must be held by this process) and d = 1, 2, 3:
/// dpsi(:, :, d) := 2 dX_d x on the rows of the atom, where dX_d holds the
/// off-site blocks 2 .. n_blocks(atom) of the atom's row in dx(:, ia, d) (ia
/// the atom's local number in the descriptor's row distribution); every other
/// row is zero. The mirror blocks (the neighbours' rows) are not formed, so
/// x(:, c) . dpsi(:, c, d) counts each off-site pair twice. With dh_aa, the
/// on-site derivatives are then added as diagonal terms: dh_aa(p, ia, d)
/// x(q, c) into dpsi(q, c, d) for the packed rows p of every block b and the
/// rows q of its atom. dpsi has the rows and columns of x and three planes.
/// l_n and l2g are the row distribution's, which the descriptor also holds.
void dx_psi(RealArray3& dpsi, const sparse_1d_matrix_desc_type& desc, int l_n, const int* l2g, int no_max,
            bool uniform, const RealArray2& x, int atom, const RealArray3& dx,
            const RealArray3* dh_aa = nullptr);

/// One direction: y := 2 dX x on the rows of the atom (y has the rows and
/// columns of x, column-major). Fixed-size kernel for a uniform model of 4 or
/// 9 orbitals per atom, the general kernel otherwise.
void dx_psi_xyz(std::span<double> y, const sparse_1d_matrix_desc_type& desc, int no_max, bool uniform,
                std::span<const double> dx_col, const RealArray2& x, int atom);

/// The general kernel of one direction, any block sizes; no_max and uniform are not read.
void dx_psi_xyz_gen(std::span<double> y, const sparse_1d_matrix_desc_type& desc, int no_max, bool uniform,
                    std::span<const double> dx_col, const RealArray2& x, int atom);

// Fixed-size kernels, every block N x N (block b of the column at position
// 1 + (b - 1) N^2). Arguments in order: block_offset, n (size of n_blocks, not
// read), ld (leading extent of sblock_offset), n_blocks, sblock_offset, no_max
// and uniform (not read), the dX column, x, y, ldx (rows of x and of y), ncol
// (columns of x), ldd (length of the dX column), atom.

void dx_psi_xyz_four_77_r(const IntArray1& block_offset, int n, int ld, const IntArray1& n_blocks,
                          const IntArray2& sblock_offset, int no_max, bool uniform, const double* dx,
                          const RealArray2& x, double* y, int ldx, int ncol, std::int64_t ldd, int atom);
void dx_psi_xyz_nine_77_r(const IntArray1& block_offset, int n, int ld, const IntArray1& n_blocks,
                          const IntArray2& sblock_offset, int no_max, bool uniform, const double* dx,
                          const RealArray2& x, double* y, int ldx, int ncol, std::int64_t ldd, int atom);
/// Complex vectors (dX real): both parts of y doubled.
void dx_psi_xyz_four_77_c(const IntArray1& block_offset, int n, int ld, const IntArray1& n_blocks,
                          const IntArray2& sblock_offset, int no_max, bool uniform, const double* dx,
                          const ComplexArray2& x, complex_t* y, int ldx, int ncol, std::int64_t ldd,
                          int atom);
void dx_psi_xyz_nine_77_c(const IntArray1& block_offset, int n, int ld, const IntArray1& n_blocks,
                          const IntArray2& sblock_offset, int no_max, bool uniform, const double* dx,
                          const ComplexArray2& x, complex_t* y, int ldx, int ncol, std::int64_t ldd,
                          int atom);

}  // namespace korv
