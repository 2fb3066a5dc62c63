// Fixed-size block-sparse product kernels for models whose every atom carries 4, 5, 6 or 9
// orbitals: y += alpha H x and the Chebyshev step y = y + H x - w, real and complex vectors.
#include "hamiltonian/xpsi77.hpp"

namespace korv {

// Each named kernel is one instance of the template on the orbital count.
#define KORV_XPSI_PLAIN(name, N, VEC)                                                                      \
  void name(const IntArray1& block_offset, int /*m*/, int ld, const IntArray1& n_blocks,                   \
            const IntArray2& sblock_offset, int n_list, const int* list, int /*no_max*/, bool /*uniform*/, \
            const RealArray2& h, const VEC& x, VEC& y, int ldx, int ncol, int ldh, double alpha) {         \
    xpsi_detail::x_psi_fixed<N, false>(block_offset, ld, n_blocks, sblock_offset, n_list, list, h, x,      \
                                       static_cast<const VEC*>(nullptr), y, ldx, ncol, ldh, alpha);        \
  }

#define KORV_XPSI_CHEBY(name, N, VEC)                                                                       \
  void name(const IntArray1& block_offset, int /*m*/, int ld, const IntArray1& n_blocks,                    \
            const IntArray2& sblock_offset, int n_list, const int* list, int /*no_max*/, bool /*uniform*/,  \
            const RealArray2& h, const VEC& x, const VEC& w, VEC& y, int ldx, int ncol, int ldh) {          \
    xpsi_detail::x_psi_fixed<N, true>(block_offset, ld, n_blocks, sblock_offset, n_list, list, h, x, &w, y, \
                                      ldx, ncol, ldh, 1.0);                                                 \
  }

KORV_XPSI_PLAIN(x_psi_four_77_r, 4, RealArray2)
KORV_XPSI_PLAIN(x_psi_five_77_r, 5, RealArray2)
KORV_XPSI_PLAIN(x_psi_six_77_r, 6, RealArray2)
KORV_XPSI_PLAIN(x_psi_nine_77_r, 9, RealArray2)
KORV_XPSI_PLAIN(x_psi_four_77_c, 4, ComplexArray2)
KORV_XPSI_PLAIN(x_psi_five_77_c, 5, ComplexArray2)
KORV_XPSI_PLAIN(x_psi_six_77_c, 6, ComplexArray2)
KORV_XPSI_PLAIN(x_psi_nine_77_c, 9, ComplexArray2)

KORV_XPSI_CHEBY(x_psi_cheby_four_77_r, 4, RealArray2)
KORV_XPSI_CHEBY(x_psi_cheby_five_77_r, 5, RealArray2)
KORV_XPSI_CHEBY(x_psi_cheby_six_77_r, 6, RealArray2)
KORV_XPSI_CHEBY(x_psi_cheby_nine_77_r, 9, RealArray2)
KORV_XPSI_CHEBY(x_psi_cheby_four_77_c, 4, ComplexArray2)
KORV_XPSI_CHEBY(x_psi_cheby_five_77_c, 5, ComplexArray2)
KORV_XPSI_CHEBY(x_psi_cheby_six_77_c, 6, ComplexArray2)
KORV_XPSI_CHEBY(x_psi_cheby_nine_77_c, 9, ComplexArray2)

#undef KORV_XPSI_PLAIN
#undef KORV_XPSI_CHEBY

}  // namespace korv
