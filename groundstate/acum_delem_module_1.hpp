// Force contractions of the kernel polynomial method: a dense block of Chebyshev vectors contracted
// with the stored derivative blocks of H, off-site (dh_ab) and on-site (dh_aa).
#pragma once

#include <span>

#include "core/types_module.hpp"
#include "hamiltonian/matrix_module.hpp"
#include "structure/ions_module.hpp"

namespace korv {

// The vector block c has one row per orbital of the system (global numbers)
// and one column per local orbital: column blk_offset(b) + t - 1 belongs to
// orbital t of the ion at position b of the ion distribution, whose orbital
// count is blk_dim(b). Entry e of a list names a row ion ig_list[e] and the
// local column il = dh_ind[e] of the derivative stores that holds its block
// row. Both kernels only subtract from f, (3, N), column ig for ion ig.

/// Off-site term: for each entry and each neighbour block j = 2 .. n_blocks(ig)
/// of its row (column ion jg with nj orbitals from global row r, the row
/// ion's own orbitals in the columns of position b = blk_ind[e]),
///   f(x, ig) -= 2 w sum_(m, n) dh_ab(ublock_offset(j, ig) + (m-1) nd + n-1, il, x) c(r + m-1, q + n-1),
/// nd = blk_dim(b), q = blk_offset(b). The factor 2 counts the block (jg, ig),
/// which holds the same derivative transposed.
void acum_dmu_dr(const sparse_1d_matrix_desc_type& desc, std::span<const int> ig_list,
                 const IntArray1& blk_offset, const IntArray1& blk_dim, int n_entries,
                 std::span<const int> blk_ind, std::span<const int> dh_ind, Level3View<double> f,
                 const RealArray2& c, double w, const RealArray3& dh_ab);

/// On-site term: for each entry, block j = nn_ind[e] of the row of ig (block 1
/// included) whose column ion jg stands at position blk_ind[e] of the ion
/// distribution, the diagonal of c on jg's orbitals times the derivative of
/// their on-site energies with respect to the position of ig:
///   f(x, ig) -= w sum_t dh_aa(pblock_offset(j, ig) + t-1, il, x) c(r + t-1, q + t-1),
/// r = sblock_offset(j, ig), q = blk_offset(blk_ind[e]), t = 1 .. sblock_dim(j, ig).
void acum_dmu_dr_ons(const sparse_1d_matrix_desc_type& desc, std::span<const int> ig_list,
                     const IntArray1& blk_offset, const IntArray1& blk_dim, int n_entries,
                     std::span<const int> blk_ind, std::span<const int> dh_ind, std::span<const int> nn_ind,
                     Level3View<double> f, const RealArray2& c, double w, const RealArray3& dh_aa);

}  // namespace korv
