// Fixed-size off-site force kernels for models whose every ion carries 4, 5, 6 or 9 orbitals:
// eigenvector pairs contracted with the neighbour blocks of the derivatives of H or S.
#include "groundstate/acum77.hpp"

#include <cstdint>

namespace korv {

namespace {

/// The kernel for n = N orbitals per ion: the block-row product of each state
/// and component, then the closing product with psi_a and w once per row
/// orbital and state.
template <int N>
void acum_diag_fixed(const IntArray1& block_offset, int m_rows, int max_n_blocks, const IntArray1& n_blocks,
                     const IntArray2& sblock_offset, int n_list, const IntArray1& list, int no_max,
                     const RealArray3& dx, const RealArray2& psi_a, const RealArray2& psi_b, RealArray3& dxc,
                     std::span<const double> w, double* f, int n_row, int n_loc, int u_n_dim,
                     double factor2) {
  if (n_list < 1 || n_loc < 1) return;
  KORV_ASSERT(dx.extent(1) == u_n_dim && dx.extent(2) == m_rows);
  KORV_ASSERT(sblock_offset.extent(1) == max_n_blocks);
  KORV_ASSERT(psi_a.extent(1) >= n_row && psi_b.extent(1) >= n_row);
  KORV_ASSERT(dxc.extent(1) >= no_max && dxc.extent(2) >= n_loc && no_max >= N);
  (void)max_n_blocks;
  (void)no_max;
  (void)n_row;
  const std::int64_t lpa = psi_a.extent(1), lpb = psi_b.extent(1);
  const std::int64_t ldc = dxc.extent(1), slab_c = dxc.extent(1) * dxc.extent(2);
  const std::int64_t slab = static_cast<std::int64_t>(u_n_dim) * m_rows;
  const double* pa = psi_a.data();
  const double* pb = psi_b.data();
  double* d_all = dxc.data();

  for (int il = 1; il <= n_list; ++il) {
    const int i = list(il);
    const int nb = n_blocks(i);
    const int* so = sblock_offset.ptr(1, i);
    const std::int64_t q0 = block_offset(i) - 1;
    KORV_ASSERT(static_cast<std::int64_t>(nb) * N * N <= u_n_dim);
    for (int c = 0; c < 3; ++c) {
      const double* xrow = dx.data() + static_cast<std::int64_t>(il - 1) * u_n_dim + c * slab;
      // The own block 1 holds no force derivative: the products start at block 2.
      block_row_products<N, 1>(xrow, so, nb, pb, lpb, n_loc, d_all + c * slab_c, ldc, factor2);
    }
    double* fi = f + 3 * static_cast<std::int64_t>(i - 1);
    for (int m = 0; m < n_loc; ++m) {
      const double* pam = pa + m * lpa + q0;
      for (int c = 0; c < 3; ++c) {
        const double* d = d_all + m * ldc + c * slab_c;
        double s = 0.0;
        for (int a = 0; a < N; ++a) s += d[a] * pam[a] * w[m];
        fi[c] -= s;
      }
    }
  }
}

}  // namespace

// Each named kernel is one instance of the template on the orbital count.
#define KORV_ACUM77(name, N)                                                                                 \
  void name(const IntArray1& block_offset, int m_rows, int max_n_blocks, const IntArray1& n_blocks,          \
            const IntArray2& sblock_offset, int n_list, const IntArray1& list, int no_max, bool /*uniform*/, \
            const RealArray3& dx, const RealArray2& psi_a, const RealArray2& psi_b, RealArray3& dxc,         \
            std::span<const double> w, double* f, int n_row, int n_loc, int u_n_dim, double factor2) {       \
    acum_diag_fixed<N>(block_offset, m_rows, max_n_blocks, n_blocks, sblock_offset, n_list, list, no_max,    \
                       dx, psi_a, psi_b, dxc, w, f, n_row, n_loc, u_n_dim, factor2);                         \
  }

KORV_ACUM77(acum_diag_four_77, 4)
KORV_ACUM77(acum_diag_five_77, 5)
KORV_ACUM77(acum_diag_six_77, 6)
KORV_ACUM77(acum_diag_nine_77, 9)

#undef KORV_ACUM77

}  // namespace korv
