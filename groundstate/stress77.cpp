// Fixed-size off-site stress kernels for models whose every ion carries 4, 5, 6 or 9 orbitals:
// eigenvector pairs contracted with strain-derivative blocks, every block of a row included.
#include "groundstate/stress77.hpp"

#include <cstdint>

#include "groundstate/acum77.hpp"

namespace korv {

namespace {

/// The kernel for n = N orbitals per ion: the block-row product of each state
/// and component, then its product with psi_a and w summed into sig_off.
template <int N>
void stress_diag_fixed(const IntArray1& block_offset, int m_rows, int max_n_blocks, const IntArray1& n_blocks,
                       const IntArray2& sblock_offset, int n_list, const IntArray1& list, int no_max,
                       const RealArray3& dx, const RealArray2& psi_a, const RealArray2& psi_b,
                       RealArray2& dxc, std::span<const double> w, std::span<double> sig_off, int n_row,
                       int n_loc, int u_n_dim, double factor) {
  for (int c = 0; c < 3; ++c) sig_off[c] = 0.0;
  if (n_list < 1 || n_loc < 1) return;
  KORV_ASSERT(dx.extent(1) == u_n_dim && dx.extent(2) == m_rows);
  KORV_ASSERT(sblock_offset.extent(1) == max_n_blocks);
  KORV_ASSERT(psi_a.extent(1) >= n_row && psi_b.extent(1) >= n_row);
  KORV_ASSERT(dxc.extent(1) >= no_max && dxc.extent(2) >= n_loc && no_max >= N);
  (void)max_n_blocks;
  (void)no_max;
  (void)n_row;
  const std::int64_t lpa = psi_a.extent(1), lpb = psi_b.extent(1), ldc = dxc.extent(1);
  const std::int64_t slab = static_cast<std::int64_t>(u_n_dim) * m_rows;
  const double* pa = psi_a.data();
  const double* pb = psi_b.data();
  double* t_all = dxc.data();

  for (int il = 1; il <= n_list; ++il) {
    const int i = list(il);
    const int nb = n_blocks(i);
    const int* so = sblock_offset.ptr(1, i);
    const std::int64_t q0 = block_offset(i) - 1;
    KORV_ASSERT(static_cast<std::int64_t>(nb) * N * N <= u_n_dim);
    for (int c = 0; c < 3; ++c) {
      const double* xrow = dx.data() + static_cast<std::int64_t>(il - 1) * u_n_dim + c * slab;
      // A strain moves every block of the row, the own block included.
      block_row_products<N, 0>(xrow, so, nb, pb, lpb, n_loc, t_all, ldc, 1.0);
      double s = 0.0;
      for (int m = 0; m < n_loc; ++m) {
        const double* dm = t_all + m * ldc;
        const double* pam = pa + m * lpa + q0;
        for (int a = 0; a < N; ++a) s += (dm[a] * pam[a] * w[m]) * factor;
      }
      sig_off[c] += s;
    }
  }
}

}  // namespace

// Each named kernel is one instance of the template on the orbital count.
#define KORV_STRESS77(name, N)                                                                              \
  void name(const IntArray1& block_offset, int m_rows, int max_n_blocks, const IntArray1& n_blocks,         \
            const IntArray2& sblock_offset, int n_list, const IntArray1& list, int no_max,                  \
            const RealArray3& dx, const RealArray2& psi_a, const RealArray2& psi_b, RealArray2& dxc,        \
            std::span<const double> w, std::span<double> sig_off, int n_row, int n_loc, int u_n_dim,        \
            double factor) {                                                                                \
    stress_diag_fixed<N>(block_offset, m_rows, max_n_blocks, n_blocks, sblock_offset, n_list, list, no_max, \
                         dx, psi_a, psi_b, dxc, w, sig_off, n_row, n_loc, u_n_dim, factor);                 \
  }

KORV_STRESS77(stress_diag_four_77, 4)
KORV_STRESS77(stress_diag_five_77, 5)
KORV_STRESS77(stress_diag_six_77, 6)
KORV_STRESS77(stress_diag_nine_77, 9)

#undef KORV_STRESS77

}  // namespace korv
