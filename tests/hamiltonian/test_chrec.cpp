// Tests of the whole-recursion Chebyshev kernels: against repeated single Chebyshev steps, against
// T_m(h) of the dense Hamiltonian from its eigen-decomposition, and on the analytic cases h = 1, h = 0.
#include <gtest/gtest.h>
#include <lapacke.h>

#include <cmath>
#include <vector>

#include "ham_test_support.hpp"
#include "hamiltonian/chrec.hpp"
#include "hamiltonian/tb_hs_module.hpp"
#include "hamiltonian/xpsi77.hpp"

namespace korv::test {
namespace {

using ChrecKernel = void (*)(const IntArray1&, int, int, const IntArray1&, const IntArray2&, int, const int*,
                             int, bool, const RealArray2&, RealArray3&, int, int, int, int);
using ChebyKernel = void (*)(const IntArray1&, int, int, const IntArray1&, const IntArray2&, int, const int*,
                             int, bool, const RealArray2&, const RealArray2&, const RealArray2&, RealArray2&,
                             int, int, int);

struct ChrecCase {
  const char* name;
  int mask;
  ChrecKernel chrec;
  ChebyKernel cheby;
};

void PrintTo(const ChrecCase& c, std::ostream* os) { *os << c.name; }

std::vector<ChrecCase> chrec_cases() {
  return {{"four", mask_sp, x_psi_chrec_four_77_r, x_psi_cheby_four_77_r},
          {"five", mask_d, x_psi_chrec_five_77_r, x_psi_cheby_five_77_r},
          {"six", mask_sd, x_psi_chrec_six_77_r, x_psi_cheby_six_77_r},
          {"nine", mask_spd, x_psi_chrec_nine_77_r, x_psi_cheby_nine_77_r}};
}

class ChrecTest : public HamFiles, public ::testing::WithParamInterface<ChrecCase> {
 protected:
  void SetUp() override {
    HamFiles::SetUp();
    model = make_model({GetParam().mask}, false, 5);
    sys = make_system(*model, three_ion_cell({1, 1, 1}), {Vec{0.0, 0.0, 0.0}});
    calc_hs_real(sys->ham, sys->ions(), sys->box);
    n = sys->n_dim();
  }

  /// Calls the kernel of the case on the whole system (store column i = ion i).
  void run(const RealArray2& h, RealArray3& t, int last, const std::vector<int>& list) {
    const sparse_1d_matrix_desc_type& d = sys->ham.desc;
    GetParam().chrec(*d.block_offset, static_cast<int>(h.extent(2)), d.max_n_blocks, d.n_blocks,
                     d.sblock_offset, static_cast<int>(list.size()), list.data(), model->no_max, true, h, t,
                     static_cast<int>(t.extent(1)), static_cast<int>(t.extent(2)),
                     static_cast<int>(h.extent(1)), last);
  }

  /// One Chebyshev step y := H x - w from a zeroed y.
  RealArray2 step(const RealArray2& h, const RealArray2& x, const RealArray2& w) {
    const sparse_1d_matrix_desc_type& d = sys->ham.desc;
    RealArray2 y(x.extent(1), x.extent(2));
    const int list[3] = {1, 2, 3};
    GetParam().cheby(*d.block_offset, static_cast<int>(h.extent(2)), d.max_n_blocks, d.n_blocks,
                     d.sblock_offset, 3, list, model->no_max, true, h, x, w, y, static_cast<int>(x.extent(1)),
                     static_cast<int>(x.extent(2)), static_cast<int>(h.extent(1)));
    return y;
  }

  /// A store of the layout of h_ab holding alpha times the identity.
  RealArray2 scaled_identity(double alpha) const {
    const sparse_1d_matrix_desc_type& d = sys->ham.desc;
    RealArray2 h(sys->ham.h_ab.extent(1), sys->ham.h_ab.extent(2));
    for (int i = 1; i <= 3; ++i) {
      const int m = d.block_dim(i);
      for (int r = 0; r < m; ++r) h(d.ublock_offset(1, i) + r * m + r, i) = alpha;
    }
    return h;
  }

  std::unique_ptr<tb_model_type> model;
  std::unique_ptr<TestSystem> sys;
  int n = 0;
};

RealArray2 plane(const RealArray3& t, int m) {
  RealArray2 p(t.extent(1), t.extent(2));
  for (std::int64_t c = 1; c <= t.extent(2); ++c)
    for (std::int64_t r = 1; r <= t.extent(1); ++r) p(r, c) = t(r, c, m);
  return p;
}

/// Planes 0 .. last with bounds from 0, filled with numbers in [-1, 1).
RealArray3 random_planes(int rows, int cols, int last, unsigned seed) {
  Numbers rnd(seed);
  RealArray3 t;
  t.allocate({1, 1, 0}, {rows, cols, last});
  for (double& v : t.flat()) v = rnd(-1.0, 1.0);
  return t;
}

TEST_P(ChrecTest, EveryPlaneIsOneChebyshevStepFromTheTwoBefore) {
  const int last = 7;
  RealArray3 t = random_planes(n, 4, last, 3);
  const RealArray3 t_in = t;
  run(sys->ham.h_ab, t, last, {1, 2, 3});
  for (int m = 0; m <= 1; ++m)
    for (std::int64_t q = 1; q <= n; ++q) EXPECT_EQ(t(q, 1, m), t_in(q, 1, m));
  for (int m = 2; m <= last; ++m) {
    const RealArray2 expect = step(sys->ham.h_ab, plane(t, m - 1), plane(t, m - 2));
    for (std::int64_t c = 1; c <= 4; ++c)
      for (std::int64_t r = 1; r <= n; ++r) ASSERT_EQ(t(r, c, m), expect(r, c)) << "plane " << m;
  }
}

TEST_P(ChrecTest, PlanesArePolynomialsOfTheRescaledHamiltonian) {
  // Dense H at Gamma by brute force, its spectrum, and h = (H - b) / a inside [-1, 1].
  ComplexArray2 hk, sk;
  brute_force_hk(*model, sys->geo, Vec{0.0, 0.0, 0.0}, hk, sk);
  std::vector<double> v(static_cast<std::size_t>(n) * n), lam(static_cast<std::size_t>(n));
  for (int j = 1; j <= n; ++j)
    for (int i = 1; i <= n; ++i) v[static_cast<std::size_t>((i - 1) + (j - 1) * n)] = hk(i, j).real();
  ASSERT_EQ(LAPACKE_dsyev(LAPACK_COL_MAJOR, 'V', 'U', n, v.data(), n, lam.data()), 0);
  const double b = 0.5 * (lam.front() + lam.back());
  const double a = 0.55 * (lam.back() - lam.front());

  // The store rescaled to H' = 2 (H - b) / a, as the moments code does it.
  const sparse_1d_matrix_desc_type& d = sys->ham.desc;
  RealArray2 hs = sys->ham.h_ab;
  for (int i = 1; i <= 3; ++i) {
    const int m = d.block_dim(i);
    for (int r = 0; r < m; ++r) hs(d.ublock_offset(1, i) + r * m + r, i) -= b;
  }
  for (double& x : hs.flat()) x *= 2.0 / a;

  // T_0: unit vectors of the orbitals of ion 2; T_1 = h T_0 from the dense matrix.
  const int last = 24;
  const int cols = d.block_dim(2), first = d.block_offset(2);
  RealArray3 t;
  t.allocate({1, 1, 0}, {n, cols, last});
  for (int c = 1; c <= cols; ++c) {
    t(first + c - 1, c, 0) = 1.0;
    for (int r = 1; r <= n; ++r) {
      const double hrc = hk(r, first + c - 1).real();
      t(r, c, 1) = (hrc - (r == first + c - 1 ? b : 0.0)) / a;
    }
  }
  run(hs, t, last, {1, 2, 3});

  // T_m(h) e_j = V cos(m arccos(lambda')) V^T e_j.
  double worst = 0.0;
  for (int m = 0; m <= last; ++m)
    for (int c = 1; c <= cols; ++c)
      for (int r = 1; r <= n; ++r) {
        double ref = 0.0;
        for (int k = 0; k < n; ++k) {
          const double x = (lam[static_cast<std::size_t>(k)] - b) / a;
          ref += v[static_cast<std::size_t>((r - 1) + k * n)] * std::cos(m * std::acos(x)) *
                 v[static_cast<std::size_t>((first + c - 2) + k * n)];
        }
        worst = std::max(worst, std::abs(t(r, c, m) - ref));
      }
  EXPECT_LT(worst, 1e-11);
}

TEST_P(ChrecTest, RescaledIdentityAndZeroGiveTheValuesAtOneAndAtZero) {
  const int last = 9;
  RealArray3 t;
  t.allocate({1, 1, 0}, {n, n, last});
  for (int c = 1; c <= n; ++c) t(c, c, 0) = t(c, c, 1) = 1.0;
  // h = 1: T_m(1) = 1 for every m.
  run(scaled_identity(2.0), t, last, {1, 2, 3});
  for (int m = 0; m <= last; ++m)
    for (int c = 1; c <= n; ++c)
      for (int r = 1; r <= n; ++r) ASSERT_EQ(t(r, c, m), r == c ? 1.0 : 0.0) << "plane " << m;

  // h = 0 with T_1 = 2 T_0: the planes repeat -T_0, -T_1, T_0, T_1.
  for (int c = 1; c <= n; ++c) t(c, c, 1) = 2.0;
  run(scaled_identity(0.0), t, last, {1, 2, 3});
  const double period[4] = {1.0, 2.0, -1.0, -2.0};
  for (int m = 2; m <= last; ++m)
    for (int c = 1; c <= n; ++c)
      for (int r = 1; r <= n; ++r) ASSERT_EQ(t(r, c, m), r == c ? period[m % 4] : 0.0) << "plane " << m;
}

TEST_P(ChrecTest, ShortRecursionsAndPartialListsWriteOnlyTheirPlanesAndRows) {
  const int last = 5;
  const RealArray3 t_in = random_planes(n, 3, last, 9);
  for (int l : {0, 1}) {
    RealArray3 t = t_in;
    run(sys->ham.h_ab, t, l, {1, 2, 3});
    for (std::int64_t q = 0; q < t.size(); ++q) ASSERT_EQ(t.data()[q], t_in.data()[q]) << "L = " << l;
  }
  RealArray3 t = t_in;
  run(sys->ham.h_ab, t, 2, {1, 2, 3});
  const RealArray2 two = step(sys->ham.h_ab, plane(t_in, 1), plane(t_in, 0));
  for (std::int64_t c = 1; c <= 3; ++c)
    for (std::int64_t r = 1; r <= n; ++r) {
      EXPECT_EQ(t(r, c, 2), two(r, c));
      for (int m = 3; m <= last; ++m) EXPECT_EQ(t(r, c, m), t_in(r, c, m));
    }

  // Ions 1 and 3 only, their store columns passed as columns 1 and 2: the rows
  // of ion 2 keep their values in every plane.
  const RealArray2& h = sys->ham.h_ab;
  RealArray2 h13(h.extent(1), 2);
  for (std::int64_t l = 1; l <= h.extent(1); ++l) {
    h13(l, 1) = h(l, 1);
    h13(l, 2) = h(l, 3);
  }
  t = t_in;
  run(h13, t, last, {1, 3});
  const sparse_1d_matrix_desc_type& d = sys->ham.desc;
  const int r0 = d.block_offset(2), r1 = r0 + d.block_dim(2) - 1;
  RealArray3 full = t_in;
  run(h, full, last, {1, 2, 3});
  for (int m = 0; m <= last; ++m)
    for (std::int64_t c = 1; c <= 3; ++c)
      for (std::int64_t r = 1; r <= n; ++r) {
        if (r >= r0 && r <= r1) {
          ASSERT_EQ(t(r, c, m), t_in(r, c, m));
        } else if (m == 2) {
          // Step 2 reads only planes 0 and 1, which both runs share.
          ASSERT_EQ(t(r, c, m), full(r, c, m));
        }
      }
}

INSTANTIATE_TEST_SUITE_P(Sizes, ChrecTest, ::testing::ValuesIn(chrec_cases()),
                         [](const ::testing::TestParamInfo<ChrecCase>& info) { return info.param.name; });

}  // namespace
}  // namespace korv::test
