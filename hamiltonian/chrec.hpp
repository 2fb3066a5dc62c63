// Whole Chebyshev recursions T_m = H T_(m-1) - T_(m-2) on a block of vectors in one call, for
// models whose every atom carries 4, 5, 6 or 9 orbitals.
#pragma once

#include "core/types_module.hpp"

namespace korv {

// The kernel-polynomial moments run the three-term recursion on the stored,
// rescaled Hamiltonian H' = 2 (H - b) / a, which carries the factor 2 of
// T_(m+1)(h) = 2 h T_m(h) - T_(m-1)(h); the kernels apply no factor of their
// own. T holds the planes 0 .. L of the recursion: plane m is the (m+1)-th
// block of (ldt x ncol) values of T, so that T may be allocated with its
// third index from 0. Given planes 0 and 1, each call fills planes 2 .. L on
// the rows of the listed atoms, one whole step after the other:
// plane m := H plane(m-1) - plane(m-2) (assigned, not added). Nothing is done
// for L < 2. Every block of H is N x N (column i of H holds the blocks of atom
// list[i-1] back to back); the list must hold every atom whose rows a step
// reads.
//
// Arguments in order: block_offset (first row of each atom), m (columns of H,
// not read), ld (leading extent of sblock_offset), n_blocks, sblock_offset,
// n_list, list, no_max and uniform (not read), H, T, ldt (rows of T), ncol
// (columns of T), ldh (rows of H), L (index of the last plane).

void x_psi_chrec_four_77_r(const IntArray1& block_offset, int m, int ld, const IntArray1& n_blocks,
                           const IntArray2& sblock_offset, int n_list, const int* list, int no_max,
                           bool uniform, const RealArray2& h, RealArray3& t, int ldt, int ncol, int ldh,
                           int l);
void x_psi_chrec_five_77_r(const IntArray1& block_offset, int m, int ld, const IntArray1& n_blocks,
                           const IntArray2& sblock_offset, int n_list, const int* list, int no_max,
                           bool uniform, const RealArray2& h, RealArray3& t, int ldt, int ncol, int ldh,
                           int l);
void x_psi_chrec_six_77_r(const IntArray1& block_offset, int m, int ld, const IntArray1& n_blocks,
                          const IntArray2& sblock_offset, int n_list, const int* list, int no_max,
                          bool uniform, const RealArray2& h, RealArray3& t, int ldt, int ncol, int ldh,
                          int l);
void x_psi_chrec_nine_77_r(const IntArray1& block_offset, int m, int ld, const IntArray1& n_blocks,
                           const IntArray2& sblock_offset, int n_list, const int* list, int no_max,
                           bool uniform, const RealArray2& h, RealArray3& t, int ldt, int ncol, int ldh,
                           int l);

}  // namespace korv
