// Products of the derivative blocks of one atom's row (dH or dS per Cartesian direction, with the
// on-site derivatives of H) with blocks of vectors: dispatch, general kernel and fixed-size kernels.
#include "hamiltonian/fast_module.hpp"

#include <cassert>

#include "core/io_module.hpp"
#include "core/utility_module.hpp"
#include "hamiltonian/x_psi_module.hpp"
#include "hamiltonian/xpsi77.hpp"

namespace korv {

namespace {

/// y := 2 dX x on the rows of the atom, every block N x N: the off-site blocks
/// start after the on-site block at position N^2 + 1. The row sums stay in N
/// accumulators and are doubled when the atom's last block is done.
template <int N, class T>
void dx_psi_xyz_fixed(const IntArray1& block_offset, [[maybe_unused]] int ld, const IntArray1& n_blocks,
                      const IntArray2& sblock_offset, const double* dx, [[maybe_unused]] std::int64_t ldd,
                      const Array<T, 2>& x, T* y, int ldx, int ncol, int atom) {
  // The array template takes its element type from x and y together, so both hold the same type.
  // For nb = 3 and N = 4 the column must hold at least 48 reals, the 16 of the skipped on-site
  // block included.
  KORV_ASSERT(sblock_offset.extent(1) == ld);
  KORV_ASSERT(x.extent(1) == ldx && x.extent(2) >= ncol);
  const std::int64_t lx = ldx;
  // Offsets count from 1 and the pointers from 0: an atom starting at row 5 with N = 4 has r0 = 4
  // and writes y at indices 4 to 7 of each column.
  const std::int64_t r0 = block_offset(atom) - 1;
  const int nb = n_blocks(atom);
  KORV_ASSERT(r0 >= 0 && r0 + N <= lx);
  KORV_ASSERT(static_cast<std::int64_t>(nb) * N * N <= ldd);
  // An atom without blocks leaves y untouched, so the zeros in its rows then come from the caller,
  // as from the fill in dx_psi.
  if (nb < 1) return;
  const int* so = sblock_offset.ptr(1, atom);
  const T* xp = x.data();
  for (std::int64_t c = 0; c < ncol; ++c) {
    T acc[N] = {};
    // Values and offsets must skip the on-site block together: N * N reals in dx and one entry in
    // so, which leaves nb - 1 blocks.
    xpsi_detail::block_row_sums<N>(dx + N * N, nb - 1, so + 1, xp + c * lx, lx, acc);
    T* yc = y + r0 + c * lx;
    // Assigned, not added: earlier contents of the atom's rows are lost, and the other rows of y
    // are not written.
    for (int r = 0; r < N; ++r) yc[r] = 2.0 * acc[r];
  }
}

}  // namespace

// Only N is given to the template; T is deduced from x and y, so VEC must be the two-index array
// of T or the call does not compile.
#define KORV_DX_PSI_XYZ(name, N, VEC, T)                                                            \
  void name(const IntArray1& block_offset, int /*n*/, int ld, const IntArray1& n_blocks,            \
            const IntArray2& sblock_offset, int /*no_max*/, bool /*uniform*/, const double* dx,     \
            const VEC& x, T* y, int ldx, int ncol, std::int64_t ldd, int atom) {                    \
    dx_psi_xyz_fixed<N>(block_offset, ld, n_blocks, sblock_offset, dx, ldd, x, y, ldx, ncol, atom); \
  }

KORV_DX_PSI_XYZ(dx_psi_xyz_four_77_r, 4, RealArray2, double)
KORV_DX_PSI_XYZ(dx_psi_xyz_nine_77_r, 9, RealArray2, double)
KORV_DX_PSI_XYZ(dx_psi_xyz_four_77_c, 4, ComplexArray2, complex_t)
KORV_DX_PSI_XYZ(dx_psi_xyz_nine_77_c, 9, ComplexArray2, complex_t)

#undef KORV_DX_PSI_XYZ

void dx_psi_xyz_gen(std::span<double> y, const sparse_1d_matrix_desc_type& desc, int /*no_max*/,
                    bool /*uniform*/, std::span<const double> dx_col, const RealArray2& x, int atom) {
  const std::int64_t lx = x.extent(1), ncol = x.extent(2);
  KORV_ASSERT(static_cast<std::int64_t>(y.size()) == lx * ncol);
  const int m = desc.major_block_dim(atom);
  const std::int64_t r0 = desc.block_offset(atom) - 1;
  // The row sums go into a stack buffer of max_orbitals_per_atom reals, so m must not exceed it.
  KORV_ASSERT(m <= max_orbitals_per_atom && r0 >= 0 && r0 + m <= lx);
  const std::int64_t ldd = static_cast<std::int64_t>(dx_col.size());
  double t[max_orbitals_per_atom];
  for (std::int64_t c = 0; c < ncol; ++c) {
    for (int r = 0; r < m; ++r) t[r] = 0.0;
    // The 2 makes the sums start at the first off-site block, as the fixed kernels do by advancing
    // their pointers.
    xpsi_detail::general_row_sums(desc, atom, m, 2, dx_col.data(), ldd, x.data() + c * lx, lx, t);
    double* yc = y.data() + r0 + c * lx;
    for (int r = 0; r < m; ++r) yc[r] = 2.0 * t[r];
  }
}

void dx_psi_xyz(std::span<double> y, const sparse_1d_matrix_desc_type& desc, int no_max, bool uniform,
                std::span<const double> dx_col, const RealArray2& x, int atom) {
  const int ldx = static_cast<int>(x.extent(1)), ncol = static_cast<int>(x.extent(2));
  const std::int64_t ldd = static_cast<std::int64_t>(dx_col.size());
  // Widened before multiplying, since rows times columns can pass the int range: 70000 x 40000 is
  // 2.8e9.
  KORV_ASSERT(static_cast<std::int64_t>(y.size()) == static_cast<std::int64_t>(ldx) * ncol);
  const int n = static_cast<int>(desc.n_blocks.extent(1));
  // The size alone is not enough: the fixed kernels step N * N reals per block, so a model with
  // mixed block sizes must take the general kernel even when no_max is 4.
  if (uniform && no_max == 4)
    return dx_psi_xyz_four_77_r(*desc.block_offset, n, desc.max_n_blocks, desc.n_blocks, desc.sblock_offset,
                                no_max, uniform, dx_col.data(), x, y.data(), ldx, ncol, ldd, atom);
  if (uniform && no_max == 9)
    return dx_psi_xyz_nine_77_r(*desc.block_offset, n, desc.max_n_blocks, desc.n_blocks, desc.sblock_offset,
                                no_max, uniform, dx_col.data(), x, y.data(), ldx, ncol, ldd, atom);
  dx_psi_xyz_gen(y, desc, no_max, uniform, dx_col, x, atom);
}

void dx_psi(RealArray3& dpsi, const sparse_1d_matrix_desc_type& desc, int /*l_n*/, const int* /*l2g*/,
            int no_max, bool uniform, const RealArray2& x, int atom, const RealArray3& dx,
            const RealArray3* dh_aa) {
  if (debug > 0) write_free(stdout_unit, "dx_psi");
  const std::int64_t lx = x.extent(1), ncol = x.extent(2);
  KORV_ASSERT(dpsi.extent(1) == lx && dpsi.extent(2) == ncol && dpsi.extent(3) == 3);
  dpsi.fill(0.0);
  const pdist_type& rows = *desc.row_dist;
  // The descriptor is indexed by the global atom number, but dx and dh_aa by the local one, found
  // here by searching the local-to-global list.
  const int ia = iscan(atom, std::span<const int>(rows.l2g.data(), static_cast<std::size_t>(rows.l_n)));
  assert(ia >= 1 && "dx_psi: the atom is not held by this process");
  const std::int64_t plane = lx * ncol;
  for (int d = 1; d <= 3; ++d)
    dx_psi_xyz(std::span<double>(dpsi.ptr(1, 1, d), static_cast<std::size_t>(plane)), desc, no_max, uniform,
               std::span<const double>(dx.ptr(1, ia, d), static_cast<std::size_t>(dx.extent(1))), x, atom);
  // The on-site terms must follow the loop above, because the kernels assign the atom's rows and
  // would overwrite anything added earlier.
  if (dh_aa == nullptr) return;
  // On-site derivatives: diagonal terms in the rows of the atom (block 1) and of its neighbours.
  const int nb = desc.n_blocks(atom);
  for (int d = 1; d <= 3; ++d)
    for (std::int64_t c = 1; c <= ncol; ++c)
      for (int b = 1; b <= nb; ++b) {
        // With q0 = 9, p0 = 5 and a block of 4, rows 9 to 12 of x are scaled by entries 5 to 8 of
        // dh_aa. Blocks sharing the same q0 add up, and no factor 2 is applied here.
        const int q0 = desc.sblock_offset(b, atom), p0 = desc.pblock_offset(b, atom);
        for (int k = 0; k < desc.sblock_dim(b, atom); ++k)
          dpsi(q0 + k, c, d) += (*dh_aa)(p0 + k, ia, d) * x(q0 + k, c);
      }
}

}  // namespace korv
