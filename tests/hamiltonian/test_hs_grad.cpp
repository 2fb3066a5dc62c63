// Tests of the derivative blocks of H and S: force mode and both strain modes against central
// finite differences of the block store (Bloch phases held at the reference geometry), and the
// option letters and checks of the derivative builder.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "core/error_module.hpp"
#include "ham_test_support.hpp"
#include "hamiltonian/hamiltonian_module.hpp"
#include "hamiltonian/tb_hs_module.hpp"

namespace korv::test {
namespace {

/// Central-difference step, Angstrom or strain.
constexpr double step = 1e-5;
/// Agreement of an analytic derivative with its central difference: the
/// truncation error (step^2 times third derivatives of order 10) plus the
/// rounding of the differences (1e-15 / step).
constexpr double tol_fd = 2e-7;

const Vec k_general = {0.27, 0.19, -0.33};

struct GradCase {
  const char* name;
  std::vector<int> masks;
  bool non_orthogonal;
  Geometry geo;
};

void PrintTo(const GradCase& c, std::ostream* os) { *os << c.name; }

std::vector<GradCase> grad_cases() {
  const Geometry cell = three_ion_cell({1, 2, 1});
  Geometry clus;
  clus.periodic = false;
  clus.pos = {{0.0, 0.0, 0.0}, {1.9, 0.4, -0.3}, {0.6, 2.1, 0.8}, {-1.2, 0.9, 1.7}};
  clus.type = {1, 2, 2, 1};
  clus.r_cut = 3.2;
  return {{"cell_sp_spd_nonorth", {mask_sp, mask_spd}, true, cell},
          {"cell_spd_s_orth", {mask_spd, mask_s}, false, cell},
          {"cluster_sp_sd_nonorth", {mask_sp, mask_sd}, true, clus}};
}

/// The block store of a displaced or strained geometry, built with the phase
/// tables of the reference system (the phase is held fixed).
struct Store {
  RealArray2 h, im_h, s, im_s;
};

Store store_of(const tb_model_type& model, const Geometry& g, const TestSystem& ref) {
  TestSystem s;
  build_box(s, model, g);
  hamiltonian_init(s.ham, s.ions(), model, s.row_pdist);
  s.kpt = ref.kpt;
  EXPECT_EQ(s.ham.desc.u_n_dim, ref.ham.desc.u_n_dim);
  for (int i = 1; i <= s.ions().total_n_ions; ++i)
    EXPECT_EQ(s.ions().nn_list(i).n, ref.box.ions.nn_list(i).n);
  calc_hs_complex(s.ham, s.ions(), s.box, s.kpt, 1);
  Store st{s.ham.h_ab, s.ham.im_h_ab, RealArray2(), RealArray2()};
  if (model.non_orthogonal) {
    st.s = s.ham.s_ab;
    st.im_s = s.ham.im_s_ab;
  }
  return st;
}

/// (plus - minus) / (2 step), element by element.
RealArray2 central(const RealArray2& plus, const RealArray2& minus) {
  RealArray2 d(static_cast<int>(plus.extent(1)), static_cast<int>(plus.extent(2)));
  for (std::int64_t j = 1; j <= plus.extent(2); ++j)
    for (std::int64_t i = 1; i <= plus.extent(1); ++i) d(i, j) = (plus(i, j) - minus(i, j)) / (2.0 * step);
  return d;
}

/// Largest |a - b| over all elements.
double diff3(const RealArray3& a, const RealArray3& b) {
  double m = 0.0;
  for (std::int64_t q = 0; q < a.size(); ++q) m = std::max(m, std::abs(a.data()[q] - b.data()[q]));
  return m;
}

class HsGradTest : public HamFiles, public ::testing::WithParamInterface<GradCase> {};

TEST_P(HsGradTest, ForceModeMatchesFiniteDifferences) {
  const GradCase& c = GetParam();
  ASSERT_GT(gap_to_cutoff(c.geo), 1e-2);
  auto model = make_model(c.masks, c.non_orthogonal);
  auto ref = make_system(*model, c.geo, {k_general});
  ham_type& ham = ref->ham;
  const ions_type& ions = ref->ions();
  const sparse_1d_matrix_desc_type& d = ham.desc;
  calc_hs_complex(ham, ions, ref->box, ref->kpt, 1);
  calc_hs_grad_complex(ham, ions, ref->box, ref->kpt, 1);

  double largest = 0.0;
  for (int i = 1; i <= ions.total_n_ions; ++i) {
    const int no_i = d.block_dim(i);
    // Block 1 is zero in force mode.
    for (int l = 1; l <= no_i * no_i; ++l)
      for (int cc = 1; cc <= 3; ++cc) {
        EXPECT_EQ(ham.dh_ab(l, i, cc), 0.0);
        EXPECT_EQ(ham.im_dh_ab(l, i, cc), 0.0);
      }
    for (int cc = 1; cc <= 3; ++cc) {
      Geometry gp = c.geo, gm = c.geo;
      gp.pos[static_cast<std::size_t>(i - 1)][static_cast<std::size_t>(cc - 1)] += step;
      gm.pos[static_cast<std::size_t>(i - 1)][static_cast<std::size_t>(cc - 1)] -= step;
      const Store sp = store_of(*model, gp, *ref), sm = store_of(*model, gm, *ref);
      const RealArray2 dh = central(sp.h, sm.h), dhi = central(sp.im_h, sm.im_h);
      // Neighbour blocks of ion i.
      for (int b = 2; b <= d.n_blocks(i); ++b)
        for (int l = d.ublock_offset(b, i); l < d.ublock_offset(b, i) + d.ublock_dim(b, i); ++l) {
          EXPECT_NEAR(ham.dh_ab(l, i, cc), dh(l, i), tol_fd) << "ion " << i << " block " << b << " c " << cc;
          EXPECT_NEAR(ham.im_dh_ab(l, i, cc), dhi(l, i), tol_fd) << "ion " << i << " block " << b;
          largest = std::max(largest, std::abs(dh(l, i)));
        }
      if (c.non_orthogonal) {
        const RealArray2 ds = central(sp.s, sm.s), dsi = central(sp.im_s, sm.im_s);
        for (int b = 2; b <= d.n_blocks(i); ++b)
          for (int l = d.ublock_offset(b, i); l < d.ublock_offset(b, i) + d.ublock_dim(b, i); ++l) {
            EXPECT_NEAR(ham.ds_ab(l, i, cc), ds(l, i), tol_fd) << "ion " << i << " block " << b;
            EXPECT_NEAR(ham.im_ds_ab(l, i, cc), dsi(l, i), tol_fd) << "ion " << i << " block " << b;
          }
      }
      // On-site energies: ion i's own (block 1 rows) and each neighbour's
      // (block b rows) against the change of the diagonal of their own block.
      for (int a = 1; a <= no_i; ++a)
        EXPECT_NEAR(ham.dh_aa(a, i, cc), dh(a + (a - 1) * no_i, i), tol_fd) << "own on-site, ion " << i;
      for (int b = 2; b <= d.n_blocks(i); ++b) {
        const int j = d.block_index(b, i), no_j = d.block_dim(j);
        for (int a = 1; a <= no_j; ++a)
          EXPECT_NEAR(ham.dh_aa(d.pblock_offset(b, i) + a - 1, i, cc), dh(a + (a - 1) * no_j, j), tol_fd)
              << "neighbour on-site, ion " << i << " neighbour " << j;
      }
    }
  }
  EXPECT_GT(largest, 0.1);
}

/// Strain pairs (a, b), 0-based, of the three components of each mode.
struct StrainMode {
  const char* letter;
  std::array<std::array<int, 2>, 3> pairs;
};

TEST_P(HsGradTest, StrainModesMatchFiniteDifferences) {
  const GradCase& c = GetParam();
  ASSERT_GT(gap_to_cutoff(c.geo), 1e-2);
  auto model = make_model(c.masks, c.non_orthogonal);
  auto ref = make_system(*model, c.geo, {k_general});
  ham_type& ham = ref->ham;
  const ions_type& ions = ref->ions();
  const sparse_1d_matrix_desc_type& d = ham.desc;

  for (const StrainMode& mode :
       {StrainMode{"D", {{{0, 0}, {1, 1}, {2, 2}}}}, StrainMode{"O", {{{0, 1}, {1, 2}, {2, 0}}}}}) {
    calc_hs_complex(ham, ions, ref->box, ref->kpt, 1);
    calc_hs_grad_complex(ham, ions, ref->box, ref->kpt, 1, "B", mode.letter);
    for (int cc = 1; cc <= 3; ++cc) {
      const int pa = mode.pairs[static_cast<std::size_t>(cc - 1)][0];
      const int pb = mode.pairs[static_cast<std::size_t>(cc - 1)][1];
      // R_a -> R_a + e R_b for every position and lattice vector.
      auto strained = [&](double e) {
        Geometry g = c.geo;
        for (Vec& v : g.pos) v[static_cast<std::size_t>(pa)] += e * v[static_cast<std::size_t>(pb)];
        for (Vec& v : g.lat) v[static_cast<std::size_t>(pa)] += e * v[static_cast<std::size_t>(pb)];
        return g;
      };
      const Store sp = store_of(*model, strained(step), *ref), sm = store_of(*model, strained(-step), *ref);
      const RealArray2 dh = central(sp.h, sm.h), dhi = central(sp.im_h, sm.im_h);
      for (int i = 1; i <= ions.total_n_ions; ++i) {
        const int no_i = d.block_dim(i);
        const int end = d.ublock_offset(d.n_blocks(i), i) + d.ublock_dim(d.n_blocks(i), i);
        for (int l = 1; l < end; ++l) {
          // Block 1 changes through its own images and its on-site energies.
          double onsite = 0.0;
          if (l <= no_i * no_i && (l - 1) % (no_i + 1) == 0)
            onsite = ham.dh_aa((l - 1) / (no_i + 1) + 1, i, cc);
          EXPECT_NEAR(-ham.dh_ab(l, i, cc) - onsite, dh(l, i), tol_fd)
              << mode.letter << cc << " ion " << i << " l " << l;
          EXPECT_NEAR(-ham.im_dh_ab(l, i, cc), dhi(l, i), tol_fd)
              << mode.letter << cc << " ion " << i << " l " << l;
        }
        if (c.non_orthogonal) {
          const RealArray2 ds = central(sp.s, sm.s), dsi = central(sp.im_s, sm.im_s);
          for (int l = 1; l < end; ++l) {
            EXPECT_NEAR(-ham.ds_ab(l, i, cc), ds(l, i), tol_fd) << mode.letter << cc << " ion " << i;
            EXPECT_NEAR(-ham.im_ds_ab(l, i, cc), dsi(l, i), tol_fd) << mode.letter << cc << " ion " << i;
          }
        }
        // Only the ion's own on-site rows are written in a strain mode.
        for (int r = no_i + 1; r <= ham.dh_aa.extent(1); ++r) EXPECT_EQ(ham.dh_aa(r, i, cc), 0.0);
      }
    }
  }
}

// The derivative build works on its own: without an H build before it (whose
// on-site densities it would otherwise depend on) every derivative array is
// the one it gives after an H build of the same positions.
TEST_P(HsGradTest, DerivativeBuildNeedsNoHBuildFirst) {
  const GradCase& c = GetParam();
  auto model = make_model(c.masks, c.non_orthogonal);
  for (const char* mode : {"", "D", "O"}) {
    SCOPED_TRACE(mode);
    auto alone = make_system(*model, c.geo, {k_general});
    auto after_h = make_system(*model, c.geo, {k_general});
    calc_hs_grad_complex(alone->ham, alone->ions(), alone->box, alone->kpt, 1, "", mode);
    calc_hs_complex(after_h->ham, after_h->ions(), after_h->box, after_h->kpt, 1);
    calc_hs_grad_complex(after_h->ham, after_h->ions(), after_h->box, after_h->kpt, 1, "", mode);
    EXPECT_EQ(diff3(alone->ham.dh_aa, after_h->ham.dh_aa), 0.0);
    EXPECT_EQ(diff3(alone->ham.dh_ab, after_h->ham.dh_ab), 0.0);
    EXPECT_EQ(diff3(alone->ham.im_dh_ab, after_h->ham.im_dh_ab), 0.0);
    double largest = 0.0;
    for (double v : alone->ham.dh_aa.flat()) largest = std::max(largest, std::abs(v));
    EXPECT_GT(largest, 0.0) << "the on-site rows should carry the density derivatives";
  }
}

TEST_P(HsGradTest, AtGammaTheRealTwinAgrees) {
  const GradCase& c = GetParam();
  auto model = make_model(c.masks, c.non_orthogonal);
  auto ref = make_system(*model, c.geo, {Vec{0.0, 0.0, 0.0}});
  ham_type& ham = ref->ham;
  calc_hs_complex(ham, ref->ions(), ref->box, ref->kpt, 1);
  for (const char* mode : {"", "D", "O"}) {
    calc_hs_grad_complex(ham, ref->ions(), ref->box, ref->kpt, 1, "", mode);
    const RealArray3 dh = ham.dh_ab, ds = ham.ds_ab, daa = ham.dh_aa;
    for (double v : ham.im_dh_ab.flat()) {
      ASSERT_EQ(v, 0.0);
    }
    ham.im_dh_ab.fill(4.0);
    calc_hs_grad_real(ham, ref->ions(), ref->box, "", mode);
    EXPECT_EQ(ham.im_dh_ab(1, 1, 1), 4.0);
    for (std::int64_t q = 0; q < dh.size(); ++q) EXPECT_NEAR(ham.dh_ab.data()[q], dh.data()[q], 1e-14);
    for (std::int64_t q = 0; q < daa.size(); ++q) EXPECT_EQ(ham.dh_aa.data()[q], daa.data()[q]);
    if (c.non_orthogonal) {
      for (std::int64_t q = 0; q < ds.size(); ++q) EXPECT_NEAR(ham.ds_ab.data()[q], ds.data()[q], 1e-14);
    }
  }
}

// The imaginary derivative stores start unset (here: NaN, as unset memory
// may hold); the first real build clears them, so that a force route reading
// them with eigenvectors of zero imaginary part gets zero, not NaN.
TEST_P(HsGradTest, UnsetImaginaryStoresReadZeroAfterTheFirstRealBuild) {
  const GradCase& c = GetParam();
  auto model = make_model(c.masks, c.non_orthogonal);
  auto sys = make_system(*model, c.geo, {Vec{0.0, 0.0, 0.0}});
  ham_type& ham = sys->ham;
  ASSERT_TRUE(ham.im_dh_ab.allocated());
  const double nan = std::numeric_limits<double>::quiet_NaN();
  ham.im_dh_ab.fill(nan);
  if (c.non_orthogonal) ham.im_ds_ab.fill(nan);
  calc_hs_grad_real(ham, sys->ions(), sys->box, "H");
  for (double v : ham.im_dh_ab.flat()) ASSERT_EQ(v, 0.0);
  if (c.non_orthogonal) {
    for (double v : ham.im_ds_ab.flat()) ASSERT_EQ(v, 0.0);
  }
}

// The row builders give, row by row into their one-column buffers, exactly
// the columns the store builders write, in every mode, off the zone centre
// (complex, imaginary parts included) and at it (real); the stores are left
// as they were.
TEST_P(HsGradTest, RowBuildersGiveTheColumnsOfTheStores) {
  const GradCase& c = GetParam();
  auto model = make_model(c.masks, c.non_orthogonal);
  for (const bool gamma : {false, true}) {
    auto ref = make_system(*model, c.geo, {gamma ? Vec{0.0, 0.0, 0.0} : k_general});
    ham_type& ham = ref->ham;
    const sparse_1d_matrix_desc_type& d = ham.desc;
    for (const char* mode : {"", "D", "O"}) {
      SCOPED_TRACE(std::string(gamma ? "gamma " : "k ") + mode);
      if (gamma)
        calc_hs_grad_real(ham, ref->ions(), ref->box, "", mode);
      else
        calc_hs_grad_complex(ham, ref->ions(), ref->box, ref->kpt, 1, "", mode);
      const RealArray3 dh = ham.dh_ab, ds = ham.ds_ab, im_dh = ham.im_dh_ab, im_ds = ham.im_ds_ab;
      const RealArray3 daa = ham.dh_aa;
      hs_grad_row_type row;
      // Stale values from an earlier row or mode must not show through.
      calc_hs_grad_refresh(ham, ref->ions(), ref->box);
      for (int il = 1; il <= d.major_dist->l_n; ++il) {
        const int i = d.major_dist->l2g(il);
        if (gamma)
          calc_hs_grad_row_real(ham, ref->ions(), ref->box, il, row, "", mode);
        else
          calc_hs_grad_row_complex(ham, ref->ions(), ref->box, ref->kpt, 1, il, row, "", mode);
        const int nb = d.n_blocks(i);
        const int end = d.ublock_offset(nb, i) + d.ublock_dim(nb, i) - 1;
        const int p_end = d.pblock_offset(nb, i) + d.pblock_dim(nb, i) - 1;
        for (int cc = 1; cc <= 3; ++cc) {
          for (int l = 1; l <= end; ++l) {
            ASSERT_EQ(row.dh(l, 1, cc), dh(l, il, cc)) << "ion " << i << " l " << l;
            if (!gamma) {
              ASSERT_EQ(row.im_dh(l, 1, cc), im_dh(l, il, cc)) << "ion " << i << " l " << l;
            }
            if (c.non_orthogonal) {
              ASSERT_EQ(row.ds(l, 1, cc), ds(l, il, cc)) << "ion " << i << " l " << l;
              if (!gamma) {
                ASSERT_EQ(row.im_ds(l, 1, cc), im_ds(l, il, cc)) << "ion " << i << " l " << l;
              }
            }
          }
          for (int r = 1; r <= p_end; ++r) ASSERT_EQ(row.dh_aa(r, 1, cc), daa(r, il, cc)) << "ion " << i;
        }
      }
      EXPECT_EQ(diff3(ham.dh_ab, dh), 0.0);
      EXPECT_FALSE(gamma && row.im_dh.allocated());
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Systems, HsGradTest, ::testing::ValuesIn(grad_cases()),
                         [](const ::testing::TestParamInfo<GradCase>& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// Options and checks
// ---------------------------------------------------------------------------

class HsGradOptionTest : public HamFiles {
 protected:
  void SetUp() override {
    HamFiles::SetUp();
    const GradCase c = grad_cases()[0];
    model = make_model(c.masks, c.non_orthogonal);
    sys = make_system(*model, c.geo, {k_general});
    calc_hs_complex(sys->ham, sys->ions(), sys->box, sys->kpt, 1);
  }
  void grad(std::string_view which, std::string_view stress) {
    calc_hs_grad_complex(sys->ham, sys->ions(), sys->box, sys->kpt, 1, which, stress);
  }
  std::unique_ptr<tb_model_type> model;
  std::unique_ptr<TestSystem> sys;
};

TEST_F(HsGradOptionTest, LettersAreReadByTheirFirstCharacterInEitherCase) {
  ham_type& ham = sys->ham;
  grad("", "D");
  const RealArray3 upper = ham.dh_ab;
  grad("both", "diagonal");
  EXPECT_EQ(diff3(ham.dh_ab, upper), 0.0);
  grad("", "");
  const RealArray3 force = ham.dh_ab;
  for (const char* other : {"B", "X", "force"}) {
    grad("", other);
    EXPECT_EQ(diff3(ham.dh_ab, force), 0.0) << other;
  }
  // "H" leaves the S derivatives, "s" the H derivatives as they were.
  ham.ds_ab.fill(3.0);
  grad("h", "");
  EXPECT_EQ(ham.ds_ab(1, 1, 1), 3.0);
  ham.dh_ab.fill(2.0);
  ham.dh_aa.fill(2.0);
  grad("s", "");
  EXPECT_EQ(ham.dh_ab(1, 1, 1), 2.0);
  EXPECT_EQ(ham.dh_aa(1, 1, 1), 2.0);
  EXPECT_EQ(ham.ds_ab(1, 1, 1), 0.0);
}

TEST_F(HsGradOptionTest, OverlapDerivativesOfAnOrthogonalModelAreRefused) {
  auto orth = make_model({mask_sp, mask_spd}, false);
  auto s = make_system(*orth, grad_cases()[0].geo, {k_general});
  calc_hs_complex(s->ham, s->ions(), s->box, s->kpt, 1);
  s->ham.dh_ab.fill(1.0);
  try {
    calc_hs_grad_complex(s->ham, s->ions(), s->box, s->kpt, 1, "S");
    ADD_FAILURE();
  } catch (const ProgramStop& e) {
    EXPECT_STREQ(e.what(), "Trying to calculate dS_ab for an orthogonal TB model !");
    EXPECT_EQ(e.number, -1);
  }
  EXPECT_EQ(s->ham.dh_ab(1, 1, 1), 1.0);
  EXPECT_NO_THROW(calc_hs_grad_complex(s->ham, s->ions(), s->box, s->kpt, 1));
}

TEST_F(HsGradOptionTest, WithoutEnvironmentTermsTheOnSiteRowsAreLeftAlone) {
  model->env_onsite = false;
  sys->ham.dh_aa.fill(6.0);
  grad("", "");
  EXPECT_EQ(sys->ham.dh_aa(1, 1, 1), 6.0);
  EXPECT_EQ(sys->ham.dh_aa(sys->ham.dh_aa.extent(1), 3, 3), 6.0);
}

TEST_F(HsGradOptionTest, DescriptorThatDisagreesWithTheIonIsFatal) {
  sys->ham.desc.pblock_dim(1, 2) = 1;
  try {
    grad("", "");
    ADD_FAILURE();
  } catch (const ProgramStop& e) {
    EXPECT_STREQ(e.what(), "no1 /= ham%desc%pblock_dim(1,ig)");
    EXPECT_EQ(e.number, 9);
  }
}

TEST_F(HsGradOptionTest, StoresTooShortAreFatal) {
  ham_type& ham = sys->ham;
  const int m = static_cast<int>(ham.dh_ab.extent(2));
  ham.dh_ab = RealArray3(17, m, 3);
  try {
    grad("H", "");
    ADD_FAILURE();
  } catch (const ProgramStop& e) {
    EXPECT_STREQ(e.what(), "l > l_max");
    EXPECT_EQ(e.number, 17);
  }
  ham.dh_aa = RealArray3(5, m, 3);
  EXPECT_THROW(grad("H", ""), ProgramStop);
}

}  // namespace
}  // namespace korv::test
