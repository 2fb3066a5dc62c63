// Whole Chebyshev recursions T_m = H T_(m-1) - T_(m-2) on a block of vectors in one call, for
// models whose every atom carries 4, 5, 6 or 9 orbitals.
#include "hamiltonian/chrec.hpp"

#include <cstdint>

#include "hamiltonian/xpsi77.hpp"

namespace korv {

namespace {

/// The recursion with N x N blocks: planes 2 .. L from planes 0 and 1. The
/// step loop is outermost, so every row that step m reads was written by
/// step m - 1. The row sums of one atom and vector stay in N accumulators.
template <int N>
void x_psi_chrec_fixed(const IntArray1& block_offset, [[maybe_unused]] int ld, const IntArray1& n_blocks,
                       const IntArray2& sblock_offset, int n_list, const int* list, const RealArray2& h,
                       RealArray3& t, int ldt, int ncol, int ldh, int l) {
  if (l < 2 || n_list <= 0 || ncol <= 0) return;
  KORV_ASSERT(sblock_offset.extent(1) == ld);
  KORV_ASSERT(t.extent(1) == ldt && t.extent(2) == ncol && t.extent(3) >= l + 1);
  KORV_ASSERT(h.extent(1) == ldh && h.extent(2) >= n_list);
  const std::int64_t lt = ldt;
  const std::int64_t plane = lt * ncol;
  const double* hp = h.data();
  double* t0 = t.data();

  for (int m = 2; m <= l; ++m) {
    const double* prev = t0 + (m - 1) * plane;
    const double* prev2 = t0 + (m - 2) * plane;
    double* cur = t0 + m * plane;
    for (int i = 0; i < n_list; ++i) {
      const int ig = list[i];
      const std::int64_t r0 = block_offset(ig) - 1;
      const int nb = n_blocks(ig);
      const int* so = sblock_offset.ptr(1, ig);
      const double* hcol = hp + static_cast<std::int64_t>(i) * ldh;
      KORV_ASSERT(r0 >= 0 && r0 + N <= lt);
      KORV_ASSERT(static_cast<std::int64_t>(nb) * N * N <= ldh);
      for (std::int64_t c = 0; c < ncol; ++c) {
        double acc[N] = {};
        xpsi_detail::block_row_sums<N>(hcol, nb, so, prev + c * lt, lt, acc);
        double* yc = cur + r0 + c * lt;
        const double* wc = prev2 + r0 + c * lt;
        for (int r = 0; r < N; ++r) yc[r] = acc[r] - wc[r];
      }
    }
  }
}

}  // namespace

// Each named kernel is one instance of the template on the orbital count.
#define KORV_XPSI_CHREC(name, N)                                                                            \
  void name(const IntArray1& block_offset, int /*m*/, int ld, const IntArray1& n_blocks,                    \
            const IntArray2& sblock_offset, int n_list, const int* list, int /*no_max*/, bool /*uniform*/,  \
            const RealArray2& h, RealArray3& t, int ldt, int ncol, int ldh, int l) {                        \
    x_psi_chrec_fixed<N>(block_offset, ld, n_blocks, sblock_offset, n_list, list, h, t, ldt, ncol, ldh, l); \
  }

KORV_XPSI_CHREC(x_psi_chrec_four_77_r, 4)
KORV_XPSI_CHREC(x_psi_chrec_five_77_r, 5)
KORV_XPSI_CHREC(x_psi_chrec_six_77_r, 6)
KORV_XPSI_CHREC(x_psi_chrec_nine_77_r, 9)

#undef KORV_XPSI_CHREC

}  // namespace korv
