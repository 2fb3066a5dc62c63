// Tests of the kernel-polynomial state: the sizes of the moment arrays, the Jackson and Lanczos
// damping factors against their closed forms, the distributions and index tables built from the
// block structure, the debug print of the distributions and the release of the moment arrays.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <numbers>
#include <string>
#include <vector>

#include "core/allocate_module.hpp"
#include "core/io_module.hpp"
#include "kpm_test_util.hpp"
#include "text_patterns.hpp"

namespace korv::test {
namespace {

constexpr double tol = 1e-14;

// ---------------------------------------------------------------------------
// Allocation
// ---------------------------------------------------------------------------

struct SizeCase {
  int n;
  /// upper bound of the moment arrays: 2 (n / 2) + 2
  int ub;
};

void PrintTo(const SizeCase& c, std::ostream* os) { *os << c.n << " moments"; }

class KpmStateSizes : public ::testing::TestWithParam<SizeCase> {};

TEST_P(KpmStateSizes, MomentArraysHoldTwoOrdersBeyondN) {
  kpm_state_type ks;
  const std::int64_t before = get_allocated_memory();
  kpm_state_alloc(ks, GetParam().n);
  EXPECT_EQ(ks.n_moments, GetParam().n);
  for (const RealArray1* a : {&ks.mu, &ks.g, &ks.c, &ks.cp, &ks.d, &ks.dp, &ks.de_dmu}) {
    ASSERT_TRUE(a->allocated());
    EXPECT_EQ(a->lbound(1), 0);
    EXPECT_EQ(a->ubound(1), GetParam().ub);
    for (double v : a->flat()) EXPECT_EQ(v, 0.0);
  }
  EXPECT_EQ(get_allocated_memory() - before, 7 * 8 * (GetParam().ub + 1));
  kpm_state_dealloc(ks);
  EXPECT_FALSE(ks.mu.allocated());
  EXPECT_FALSE(ks.de_dmu.allocated());
  EXPECT_EQ(get_allocated_memory(), before);
}

INSTANTIATE_TEST_SUITE_P(Orders, KpmStateSizes,
                         ::testing::Values(SizeCase{100, 102}, SizeCase{101, 102}, SizeCase{1, 2},
                                           SizeCase{2, 4}, SizeCase{0, 2}));

// ---------------------------------------------------------------------------
// Damping factors
// ---------------------------------------------------------------------------

/// The Jackson kernel of M = n + 1 terms in its closed form (Weisse, Wellein,
/// Alvermann and Fehske, Rev. Mod. Phys. 78, 275 (2006), eq. 71):
/// g_k = [(M - k + 1) cos(pi k / (M + 1)) + sin(pi k / (M + 1)) cot(pi / (M + 1))] / (M + 1).
double jackson_closed_form(int k, int n) {
  const double m = n + 1;
  const double q = std::numbers::pi / (m + 1.0);
  return ((m - k + 1.0) * std::cos(q * k) + std::sin(q * k) / std::tan(q)) / (m + 1.0);
}

/// The Jackson factors by their definition: the autocorrelation of the sine
/// window a_j = sin((j + 1) pi / (n + 2)), j = 0 .. n, divided by its value
/// at k = 0, summed term by term.
double jackson_autocorrelation(int k, int n) {
  const auto a = [n](int j) { return std::sin((j + 1) * std::numbers::pi / (n + 2)); };
  double t = 0.0, s = 0.0;
  for (int j = 0; j <= n; ++j) s += a(j) * a(j);
  for (int j = 0; j <= n - k; ++j) t += a(j) * a(j + k);
  return t / s;
}

/// Factors of a prefilled array, so that clearing is seen too.
RealArray1 factors(char kernel, int n, int ub) {
  RealArray1 g;
  g.allocate({0}, {ub});
  g.fill(7.0);
  calc_gibbs_factors(kernel, g, n);
  return g;
}

class JacksonFactors : public ::testing::TestWithParam<int> {};

TEST_P(JacksonFactors, MatchTheClosedFormAndDecrease) {
  const int n = GetParam();
  const int ub = 2 * (n / 2) + 2;
  for (char kernel : {'J', 'j'}) {
    const RealArray1 g = factors(kernel, n, ub);
    EXPECT_EQ(g(0), 1.0);
    for (int k = 0; k <= n; ++k) {
      EXPECT_NEAR(g(k), jackson_closed_form(k, n), tol) << "k = " << k << ", n = " << n;
      EXPECT_NEAR(g(k), jackson_autocorrelation(k, n), tol) << "k = " << k << ", n = " << n;
      if (k > 0) {
        EXPECT_LT(g(k), g(k - 1)) << k;
      }
    }
    EXPECT_GT(g(n), 0.0);
    for (int k = n + 1; k <= ub; ++k) EXPECT_EQ(g(k), 0.0) << k;
  }
}

INSTANTIATE_TEST_SUITE_P(Orders, JacksonFactors, ::testing::Values(0, 1, 2, 7, 50, 101, 2000));

struct LanczosCase {
  int n;
  int k;
  /// (sin x / x)^3 with x = (k - 1/2) pi / (n + 1), evaluated separately in double precision
  double g;
};

void PrintTo(const LanczosCase& c, std::ostream* os) { *os << "n " << c.n << ", k " << c.k; }

class LanczosFactors : public ::testing::TestWithParam<LanczosCase> {};

TEST_P(LanczosFactors, MatchTheFormulaWithTheHalfStep) {
  const LanczosCase& c = GetParam();
  for (char kernel : {'L', 'l'}) {
    const RealArray1 g = factors(kernel, c.n, c.n + 3);
    EXPECT_EQ(g(0), 1.0);
    EXPECT_NEAR(g(c.k), c.g, tol) << "n = " << c.n << ", k = " << c.k;
    for (int k = c.n + 1; k <= c.n + 3; ++k) EXPECT_EQ(g(k), 0.0);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Values, LanczosFactors,
    ::testing::Values(LanczosCase{1, 1, 0.7297689184443774}, LanczosCase{4, 1, 0.9516943131137787},
                      LanczosCase{4, 2, 0.632498575174575}, LanczosCase{4, 4, 0.04978851757933972},
                      LanczosCase{10, 3, 0.7715343438937609}, LanczosCase{10, 10, 0.0035892539324723065}));

TEST(DampingFactors, AnyOtherLetterGivesZeros) {
  for (char kernel : {'X', ' ', 'G'}) {
    const RealArray1 g = factors(kernel, 6, 8);
    for (double v : g.flat()) EXPECT_EQ(v, 0.0) << kernel;
  }
}

// ---------------------------------------------------------------------------
// Distributions and index tables
// ---------------------------------------------------------------------------

using KpmState = KpmFiles;

TEST_F(KpmState, TwoIonsOfFourAndNineOrbitals) {
  const auto model = make_model({mask_sp, mask_spd}, false, 5);
  Geometry g;
  g.periodic = false;
  g.pos = {{0.0, 0.0, 0.0}, {2.1, 0.4, 0.3}};
  g.type = {1, 2};
  auto s = make_kpm_system(*model, g, 40, 6.0, 'L', -5.0, 7.0);
  const kpm_state_type& ks = s->ks;
  EXPECT_EQ(ks.blk_pdist.l_n, 2);
  EXPECT_EQ(ks.pdist.l_n, 13);
  EXPECT_EQ(ks.pdist.n, 13);
  EXPECT_EQ(ks.blk_offset(1), 1);
  EXPECT_EQ(ks.blk_offset(2), 5);
  EXPECT_EQ(ks.blk_dim(1), 4);
  EXPECT_EQ(ks.blk_dim(2), 9);
  // The settings are kept, the factors filled for the moment count.
  EXPECT_EQ(ks.kernel, 'L');
  EXPECT_EQ(ks.kpm_emin, -5.0);
  EXPECT_EQ(ks.kpm_emax, 7.0);
  EXPECT_EQ(ks.n_dim, 13);
  EXPECT_EQ(ks.n_electrons, 6.0);
  EXPECT_EQ(ks.kpm_block_size, 2);
  EXPECT_FALSE(ks.bounds_found);
  EXPECT_EQ(ks.g(0), 1.0);
  EXPECT_GT(ks.g(40), 0.0);
  EXPECT_EQ(ks.g(41), 0.0);
}

TEST_F(KpmState, TablesListEveryRowAndEveryBlockOfTheDescriptor) {
  const auto model = make_model({mask_sp, mask_s}, false, 11);
  auto s = make_kpm_system(*model, kpm_cluster(), 20, 8.0);
  const kpm_state_type& ks = s->ks;
  const sparse_1d_matrix_desc_type& d = s->ham().desc;
  const int n = s->ions().total_n_ions;

  ASSERT_EQ(ks.ofs_l_n_on_pe.extent(1), 1);
  ASSERT_EQ(ks.ofs_l_n_on_pe(0), n);
  for (int e = 1; e <= n; ++e) {
    EXPECT_EQ(ks.ofs_ig_on_pe(e, 0), e);
    EXPECT_EQ(ks.ofs_blk_ind_on_pe(e, 0), e);
    EXPECT_EQ(ks.ofs_dh_ind_on_pe(e, 0), e);
  }
  // One on-site entry per block of every row, by row and then block number.
  int e = 0;
  for (int i = 1; i <= n; ++i)
    for (int j = 1; j <= d.n_blocks(i); ++j) {
      ++e;
      ASSERT_LE(e, ks.ons_l_n_on_pe(0));
      EXPECT_EQ(ks.ons_ig_on_pe(e, 0), i);
      EXPECT_EQ(ks.ons_blk_ind_on_pe(e, 0), d.block_index(j, i));
      EXPECT_EQ(ks.ons_dh_ind_on_pe(e, 0), i);
      EXPECT_EQ(ks.ons_nn_ind_on_pe(e, 0), j);
    }
  EXPECT_EQ(ks.ons_l_n_on_pe(0), e);
  EXPECT_GT(e, n);
  EXPECT_LE(e, ks.ons_ig_on_pe.extent(1));
  // The orbital distribution follows the ions: consecutive orbitals, in ion order.
  int first = 1;
  for (int i = 1; i <= n; ++i) {
    EXPECT_EQ(ks.blk_offset(i), first);
    EXPECT_EQ(ks.blk_dim(i), d.block_dim(i));
    first += ks.blk_dim(i);
  }
  EXPECT_EQ(first - 1, ks.pdist.l_n);
}

TEST_F(KpmState, ModelWithoutEnvironmentOnSiteTermsHasNoOnSiteTables) {
  auto model = make_model({mask_sp, mask_s}, false, 11);
  model->env_onsite = false;
  auto s = make_kpm_system(*model, kpm_cluster(), 20, 8.0);
  EXPECT_EQ(s->ks.ons_l_n_on_pe(0), 0);
  EXPECT_FALSE(s->ks.ons_ig_on_pe.allocated());
  EXPECT_FALSE(s->ks.ons_blk_ind_on_pe.allocated());
  EXPECT_FALSE(s->ks.ons_dh_ind_on_pe.allocated());
  EXPECT_FALSE(s->ks.ons_nn_ind_on_pe.allocated());
  EXPECT_EQ(s->ks.ofs_l_n_on_pe(0), 6);
}

// The debug stream goes to a file of its own, "kpm.40" in the working
// directory, never to standard error or to another file held on unit 40.
TEST_F(KpmState, DebugLevelTwoPrintsBothDistributionsOnUnit40) {
  const auto model = make_model({mask_sp, mask_s}, false, 11);
  const std::string file = "kpm.40";
  for (int level : {1, 2}) {
    std::filesystem::remove(file);
    auto s = make_kpm_system(*model, kpm_cluster());
    debug = level;
    kpm_state_alloc(s->ks, 20);
    kpm_state_init(s->ks, s->ham(), 'J', s->elec, 8.0, false, 2, 0.0, 0.0);
    debug = 0;
    trace_reset();
    close_unit(40);
    if (level == 1) {
      EXPECT_FALSE(std::filesystem::exists(file));
      continue;
    }
    const std::string text = read_file(file);
    const std::size_t blk = text.find("ks%blk_pdist : ");
    const std::size_t orb = text.find("ks%pdist : ");
    ASSERT_NE(blk, std::string::npos) << text;
    ASSERT_NE(orb, std::string::npos) << text;
    EXPECT_LT(blk, orb);
    // Each distribution with its item count: 6 ions, 15 orbitals.
    const test::Pattern count("pdist%n   = +(\\d+)\n");
    const std::string ions_part = text.substr(blk, orb - blk), orbitals_part = text.substr(orb);
    const auto ions_count = count.groups_of_search(ions_part);
    ASSERT_TRUE(ions_count) << text;
    EXPECT_EQ((*ions_count)[1], "6");
    const auto orbitals_count = count.groups_of_search(orbitals_part);
    ASSERT_TRUE(orbitals_count) << text;
    EXPECT_EQ((*orbitals_count)[1], "15");
  }
}

}  // namespace
}  // namespace korv::test
