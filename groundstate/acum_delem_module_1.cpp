// Force contractions of the kernel polynomial method: a dense block of Chebyshev vectors contracted
// with the stored derivative blocks of H, off-site (dh_ab) and on-site (dh_aa).
#include "groundstate/acum_delem_module_1.hpp"

#include <cstdint>

namespace korv {

// The force of each entry is gathered in sum over all its neighbour blocks and subtracted from f
// once per component, so an ion listed twice accumulates both contributions.
void acum_dmu_dr(const sparse_1d_matrix_desc_type& desc, std::span<const int> ig_list,
                 const IntArray1& blk_offset, const IntArray1& blk_dim, int n_entries,
                 std::span<const int> blk_ind, std::span<const int> dh_ind, Level3View<double> f,
                 const RealArray2& c, double w, const RealArray3& dh_ab) {
  KORV_ASSERT(static_cast<std::size_t>(n_entries) <= ig_list.size());
  const std::int64_t ldc = c.extent(1);
  for (int e = 0; e < n_entries; ++e) {
    const int ig = ig_list[e];
    const int b = blk_ind[e];
    const int il = dh_ind[e];
    const int nd = blk_dim(b);
    const int q = blk_offset(b);
    double sum[3] = {0.0, 0.0, 0.0};
    // Block 1 is left to acum_dmu_dr_ons; a row with no further block leaves f unchanged.
    for (int j = 2; j <= desc.n_blocks(ig); ++j) {
      const int p = desc.ublock_offset(j, ig);
      const int nj = desc.sblock_dim(j, ig);
      const int r = desc.sblock_offset(j, ig);
      // Offsets are 1-based and both ends inclusive. The loops below index raw pointers, so the
      // ranges are checked here.
      KORV_ASSERT(r >= 1 && r + nj - 1 <= ldc && q >= 1 && q + nd - 1 <= c.extent(2));
      for (int x = 1; x <= 3; ++x) {
        const double* dh = dh_ab.ptr(p, il, x);
        double s = 0.0;
        for (int n = 0; n < nd; ++n) {
          // Columns are contiguous: with ldc = 10, q = 5, r = 3 and n = 1 the offset is 52,
          // element c(3, 6).
          const double* cc = c.data() + (q + n - 1) * ldc + (r - 1);
          // The row ion's orbital n runs fastest in dh, so nd must be its orbital count: nd = 4, m
          // = 2, n = 1 reads dh[9].
          for (int m = 0; m < nj; ++m) s += dh[m * nd + n] * cc[m];
        }
        sum[x - 1] += s;
      }
    }
    for (int x = 1; x <= 3; ++x) f(x, ig) -= 2.0 * w * sum[x - 1];
  }
}

void acum_dmu_dr_ons(const sparse_1d_matrix_desc_type& desc, std::span<const int> ig_list,
                     const IntArray1& blk_offset, const IntArray1& /*blk_dim*/, int n_entries,
                     std::span<const int> blk_ind, std::span<const int> dh_ind, std::span<const int> nn_ind,
                     Level3View<double> f, const RealArray2& c, double w, const RealArray3& dh_aa) {
  KORV_ASSERT(static_cast<std::size_t>(n_entries) <= ig_list.size());
  const std::int64_t ldc = c.extent(1);
  for (int e = 0; e < n_entries; ++e) {
    const int ig = ig_list[e];
    const int j = nn_ind[e];
    const int il = dh_ind[e];
    const int q = blk_offset(blk_ind[e]);
    const int p = desc.pblock_offset(j, ig);
    const int r = desc.sblock_offset(j, ig);
    // Here nd counts the column ion's orbitals, not the row ion's.
    const int nd = desc.sblock_dim(j, ig);
    KORV_ASSERT(r >= 1 && r + nd - 1 <= ldc && q >= 1 && q + nd - 1 <= c.extent(2));
    for (int x = 1; x <= 3; ++x) {
      const double* dh = dh_aa.ptr(p, il, x);
      double s = 0.0;
      // Row and column advance together, a stride of ldc + 1: ldc = 10, q = 5, r = 3 reads offsets
      // 42, 53 and so on.
      for (int t = 0; t < nd; ++t) s += dh[t] * c.data()[(q + t - 1) * ldc + (r + t - 1)];
      f(x, ig) -= w * s;
    }
  }
}

}  // namespace korv
