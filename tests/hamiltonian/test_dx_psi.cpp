// Tests of the derivative products for one atom: against dense products with the derivatives of
// the brute-force H and S by central differences, fixed-size against general kernels, and the
// on-site switch.
#include <gtest/gtest.h>

#include <cmath>
#include <span>
#include <vector>

#include "asserts.hpp"
#include "ham_test_support.hpp"
#include "hamiltonian/fast_module.hpp"
#include "hamiltonian/hs_psi_module.hpp"
#include "hamiltonian/tb_hs_module.hpp"

namespace korv::test {
namespace {

/// Central-difference step, Angstrom.
constexpr double step = 1e-5;
/// A central difference of matrix elements of order 10 (truncation step^2
/// times third derivatives, rounding 1e-15 / step) summed over 27 vector
/// entries below 1 and doubled.
constexpr double tol_fd = 2e-6;

struct DxCase {
  const char* name;
  std::vector<int> masks;
  std::vector<int> types;
};

void PrintTo(const DxCase& c, std::ostream* os) { *os << c.name; }

std::vector<DxCase> dx_cases() {
  return {{"four", {mask_sp}, {1, 1, 1}},
          {"five", {mask_d}, {1, 1, 1}},
          {"nine", {mask_spd}, {1, 1, 1}},
          {"mixed_four_one", {mask_sp, mask_s}, {1, 2, 1}},
          {"mixed_nine_six", {mask_spd, mask_sd}, {2, 1, 2}}};
}

/// Real parts of the brute-force H and S at Gamma with ion `atom` moved by h along `dir`.
void dense_moved(const tb_model_type& model, Geometry g, int atom, int dir, double h, RealArray2& hr,
                 RealArray2& sr) {
  g.pos[static_cast<std::size_t>(atom - 1)][static_cast<std::size_t>(dir - 1)] += h;
  ComplexArray2 hc, sc;
  brute_force_hk(model, g, Vec{0.0, 0.0, 0.0}, hc, sc);
  const int n = static_cast<int>(hc.extent(1));
  hr = RealArray2(n, n);
  sr = RealArray2(n, n);
  for (int j = 1; j <= n; ++j)
    for (int i = 1; i <= n; ++i) {
      hr(i, j) = hc(i, j).real();
      sr(i, j) = sc(i, j).real();
    }
}

/// From the dense derivative D of a matrix with respect to the position of the
/// ion whose orbitals are rows r0 .. r1: twice its off-site part in those rows
/// applied to x, plus its diagonal times x in every row.
RealArray2 expected_product(const RealArray2& d, const RealArray2& x, int r0, int r1) {
  const std::int64_t n = d.extent(1);
  RealArray2 y(n, x.extent(2));
  for (std::int64_t c = 1; c <= x.extent(2); ++c)
    for (std::int64_t r = 1; r <= n; ++r) {
      double s = d(r, r) * x(r, c);
      if (r >= r0 && r <= r1)
        for (std::int64_t q = 1; q <= n; ++q)
          if (q < r0 || q > r1) s += 2.0 * d(r, q) * x(q, c);
      y(r, c) = s;
    }
  return y;
}

class DxPsiTest : public HamFiles, public ::testing::WithParamInterface<DxCase> {
 protected:
  void SetUp() override {
    HamFiles::SetUp();
    const DxCase& c = GetParam();
    geo = three_ion_cell(c.types);
    model = make_model(c.masks, true, 3);
    sys = make_system(*model, geo, {Vec{0.0, 0.0, 0.0}});
    calc_hs_real(sys->ham, sys->ions(), sys->box);
    calc_hs_grad_real(sys->ham, sys->ions(), sys->box);
    n = sys->n_dim();
  }
  Geometry geo;
  std::unique_ptr<tb_model_type> model;
  std::unique_ptr<TestSystem> sys;
  int n = 0;
};

TEST_P(DxPsiTest, ProductsMatchTheDerivativesOfTheDenseMatrices) {
  ASSERT_GT(gap_to_cutoff(geo), 1e-2);
  const ham_type& ham = sys->ham;
  const RealArray2 x = random_array<double>(n, 3, 17);
  RealArray3 dh(n, 3, 3), ds(n, 3, 3);
  for (int atom = 1; atom <= 3; ++atom) {
    dh.fill(7.0);  // whatever dpsi held is discarded
    ds.fill(7.0);
    dh_psi_fast(dh, ham, x, atom);
    ds_psi_fast(ds, ham, x, atom);
    const int r0 = ham.desc.block_offset(atom), r1 = r0 + ham.desc.block_dim(atom) - 1;
    for (int dir = 1; dir <= 3; ++dir) {
      RealArray2 hp, sp, hm, sm;
      dense_moved(*model, geo, atom, dir, step, hp, sp);
      dense_moved(*model, geo, atom, dir, -step, hm, sm);
      RealArray2 dhd(n, n), dsd(n, n);
      for (int j = 1; j <= n; ++j)
        for (int i = 1; i <= n; ++i) {
          dhd(i, j) = (hp(i, j) - hm(i, j)) / (2.0 * step);
          dsd(i, j) = (sp(i, j) - sm(i, j)) / (2.0 * step);
        }
      const RealArray2 eh = expected_product(dhd, x, r0, r1), es = expected_product(dsd, x, r0, r1);
      double worst_h = 0.0, worst_s = 0.0, size = 0.0;
      for (int c = 1; c <= 3; ++c)
        for (int r = 1; r <= n; ++r) {
          worst_h = std::max(worst_h, std::abs(dh(r, c, dir) - eh(r, c)));
          worst_s = std::max(worst_s, std::abs(ds(r, c, dir) - es(r, c)));
          size = std::max(size, std::abs(eh(r, c)));
        }
      EXPECT_GT(size, 1e-3) << "atom " << atom << " direction " << dir;
      EXPECT_LT(worst_h, tol_fd) << "atom " << atom << " direction " << dir;
      EXPECT_LT(worst_s, tol_fd) << "atom " << atom << " direction " << dir;
    }
  }
}

TEST_P(DxPsiTest, FixedSizeKernelsAgreeWithTheGeneralKernel) {
  const ham_type& ham = sys->ham;
  const sparse_1d_matrix_desc_type& d = ham.desc;
  const RealArray2 x = random_array<double>(n, 2, 5), xi = random_array<double>(n, 2, 6);
  const std::size_t plane = static_cast<std::size_t>(n) * 2;
  std::vector<double> y(plane), yg(plane, 3.0);
  for (int atom = 1; atom <= 3; ++atom) {
    const std::span<const double> col(ham.dh_ab.ptr(1, atom, 2),
                                      static_cast<std::size_t>(ham.dh_ab.extent(1)));
    dx_psi_xyz(y, d, model->no_max, model->uniform_size, col, x, atom);
    dx_psi_xyz_gen(yg, d, model->no_max, model->uniform_size, col, x, atom);
    const int r0 = d.block_offset(atom), r1 = r0 + d.block_dim(atom) - 1;
    for (int r = r0; r <= r1; ++r)
      for (int c = 0; c < 2; ++c) {
        const std::size_t q = static_cast<std::size_t>(r - 1 + c * n);
        EXPECT_NEAR(y[q], yg[q], 1e-14);
      }
    const int no = model->no_max;
    if (!model->uniform_size || (no != 4 && no != 9)) continue;
    // The complex twins act on the real and imaginary parts separately.
    ComplexArray2 z(n, 2);
    for (int c = 1; c <= 2; ++c)
      for (int r = 1; r <= n; ++r) z(r, c) = complex_t(x(r, c), xi(r, c));
    std::vector<complex_t> yz(plane);
    std::vector<double> yi(plane);
    auto kernel_c = no == 4 ? dx_psi_xyz_four_77_c : dx_psi_xyz_nine_77_c;
    kernel_c(*d.block_offset, d.n_blocks.extent(1), d.max_n_blocks, d.n_blocks, d.sblock_offset, no, true,
             col.data(), z, yz.data(), n, 2, static_cast<std::int64_t>(col.size()), atom);
    dx_psi_xyz(yi, d, no, true, col, xi, atom);
    for (int r = r0; r <= r1; ++r)
      for (int c = 0; c < 2; ++c) {
        const std::size_t q = static_cast<std::size_t>(r - 1 + c * n);
        EXPECT_EQ(yz[q], complex_t(y[q], yi[q]));
      }
  }
}

TEST_P(DxPsiTest, WithoutOnSiteTermsTheProductEqualsOneWithZeroOnSiteDerivatives) {
  ham_type& ham = sys->ham;
  const RealArray2 x = random_array<double>(n, 2, 8);
  RealArray3 off(n, 2, 3), zero_aa(n, 2, 3), with(n, 2, 3);
  dh_psi_fast(with, ham, x, 2);
  model->env_onsite = false;
  dh_psi_fast(off, ham, x, 2);
  model->env_onsite = true;
  ham.dh_aa.fill(0.0);
  dh_psi_fast(zero_aa, ham, x, 2);
  double differ = 0.0;
  for (std::int64_t q = 0; q < off.size(); ++q) {
    EXPECT_EQ(off.data()[q], zero_aa.data()[q]);
    differ = std::max(differ, std::abs(with.data()[q] - off.data()[q]));
  }
  EXPECT_GT(differ, 1e-3);  // the on-site terms matter in this model
}

INSTANTIATE_TEST_SUITE_P(Models, DxPsiTest, ::testing::ValuesIn(dx_cases()),
                         [](const ::testing::TestParamInfo<DxCase>& info) { return info.param.name; });

/// A cluster of two bonded ions and one far away.
class DxPsiClusterTest : public HamFiles {
 protected:
  void SetUp() override {
    HamFiles::SetUp();
    model = make_model({mask_sp}, true, 4);
    Geometry g;
    g.periodic = false;
    g.pos = {{0.0, 0.0, 0.0}, {1.9, 0.4, -0.3}, {9.0, 9.0, 9.0}};
    g.type = {1, 1, 1};
    g.r_cut = 3.2;
    sys = make_system(*model, g, {Vec{0.0, 0.0, 0.0}});
    calc_hs_real(sys->ham, sys->ions(), sys->box);
    calc_hs_grad_real(sys->ham, sys->ions(), sys->box);
  }
  std::unique_ptr<tb_model_type> model;
  std::unique_ptr<TestSystem> sys;
};

TEST_F(DxPsiClusterTest, OnlyTheAtomAndItsNeighboursReceiveTerms) {
  const int n = sys->n_dim();
  const RealArray2 x = random_array<double>(n, 2, 9);
  RealArray3 dpsi(n, 2, 3);
  dh_psi_fast(dpsi, sys->ham, x, 1);
  for (int d = 1; d <= 3; ++d)
    for (int c = 1; c <= 2; ++c) {
      for (int r = 9; r <= 12; ++r) EXPECT_EQ(dpsi(r, c, d), 0.0);
      double rows12 = 0.0;
      for (int r = 1; r <= 8; ++r) rows12 = std::max(rows12, std::abs(dpsi(r, c, d)));
      EXPECT_GT(rows12, 0.0);
    }
  // The lone ion has no neighbours: no off-site part and no on-site gradient.
  dpsi.fill(1.0);
  dh_psi_fast(dpsi, sys->ham, x, 3);
  for (double v : dpsi.flat()) EXPECT_EQ(v, 0.0);
}

TEST_F(DxPsiClusterTest, AnAtomNotHeldByThisProcessIsAProgrammingError) {
  if (!asserts_checked) GTEST_SKIP() << "the check is an assert, compiled out in this build";
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  const int n = sys->n_dim();
  const RealArray2 x = random_array<double>(n, 1, 10);
  RealArray3 dpsi(n, 1, 3);
  sys->row_pdist.l_n = 2;  // ion 3 is then held elsewhere
  EXPECT_DEATH(dh_psi_fast(dpsi, sys->ham, x, 3), "not held by this process");
}

}  // namespace
}  // namespace korv::test
