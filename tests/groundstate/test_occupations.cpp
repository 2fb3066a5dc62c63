// Construction of the eigen-state record, occupations, Fermi level, band energy and gap, with and
// without smearing, and the derivatives of the occupations the force step uses.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "eig_test_util.hpp"

namespace korv {
namespace {

using test::EigStateTest;

constexpr double eps = std::numeric_limits<double>::epsilon();
/// Sums of a handful of eigenvalues.
constexpr double sum_tol = 64 * eps;
/// The bisection meets the electron count per spin to 1e-8.
constexpr double count_tol = 1e-8;

// ---------------------------------------------------------------------------
// Construction
// ---------------------------------------------------------------------------

using EigStateAllocate = EigStateTest;

TEST_F(EigStateAllocate, ZeroTemperatureFillingAndShapes) {
  struct Case {
    double n_electrons;
    int n_states;
    int n_occ;
  };
  for (const Case c : {Case{7.0, 10, 3}, Case{20.0, 6, 6}, Case{0.0, 2, 0}}) {
    make(12, c.n_states, c.n_electrons, {0.5, 0.5}, 0.0);
    EXPECT_EQ(eig_state_n_occ(*es), c.n_occ);
    ASSERT_EQ(es->occ.extent(1), c.n_states);
    ASSERT_EQ(es->occ.extent(2), 2);
    for (int k = 1; k <= 2; ++k)
      for (int i = 1; i <= c.n_states; ++i) {
        EXPECT_EQ(es->occ(i, k), i <= c.n_occ ? 1.0 : 0.0) << i << "," << k;
        EXPECT_EQ(es->docc(i, k), 0.0);
        EXPECT_EQ(es->en_i(i, k), 0.0);
      }
  }
}

TEST_F(EigStateAllocate, EigenvectorsShareOneDescriptor) {
  make(6, 4, 4.0, {0.25, 0.75}, 0.0, /*non_orthogonal=*/true, 'v');
  ASSERT_EQ(es->psi.extent(1), 2);
  EXPECT_EQ(es->n_psi_mem, 2);
  EXPECT_EQ(es->psi_k, &es->psi(1));
  for (int k = 1; k <= 2; ++k) {
    EXPECT_EQ(es->psi(k).desc, &es->desc);
    EXPECT_EQ(es->psi(k).rmat.extent(1), 6);
    EXPECT_EQ(es->psi(k).rmat.extent(2), 4);
    EXPECT_EQ(es->psi(k).imat.extent(2), 4);
  }
  EXPECT_EQ(es->desc.n_row, 6);
  EXPECT_EQ(es->desc.n_col, 4);
  EXPECT_EQ(es->states_pdist.l_n, 4);
  EXPECT_TRUE(es->s_ij.allocated());
  EXPECT_EQ(es->x.extent(1), 12);
  EXPECT_EQ(es->x.extent(2), 6);
  EXPECT_EQ(es->h_ij.extent(1), 6);
  EXPECT_EQ(es->ework.extent(1), 6);
  EXPECT_GE(es->diag_distr.lcwork, 1);
}

TEST_F(EigStateAllocate, OrthogonalModelWithoutVectorsHasNoSOrX) {
  make(6, 3, 4.0, {1.0}, 0.0, /*non_orthogonal=*/false, 'N');
  EXPECT_FALSE(es->s_ij.allocated());
  EXPECT_FALSE(es->x.allocated());
  EXPECT_TRUE(es->h_ij.allocated());
}

TEST_F(EigStateAllocate, ZoneCentreHoldsRealMatricesOnly) {
  // Two k-points at k = 0: real H, S and eigenvectors, no complex n x n array.
  make(6, 6, 4.0, {0.5, 0.5}, 0.0, /*non_orthogonal=*/true, 'v', /*gamma=*/true);
  EXPECT_FALSE(es->h_ij.allocated());
  EXPECT_FALSE(es->s_ij.allocated());
  EXPECT_FALSE(es->x.allocated());
  EXPECT_EQ(es->h_re.extent(1), 6);
  EXPECT_EQ(es->s_re.extent(2), 6);
  for (int k = 1; k <= 2; ++k) {
    EXPECT_EQ(es->psi(k).rmat.extent(2), 6);
    EXPECT_FALSE(es->psi(k).imat.allocated());
  }
  make(6, 3, 4.0, {1.0}, 0.0, /*non_orthogonal=*/false, 'v', /*gamma=*/true);
  EXPECT_EQ(es->h_re.extent(1), 6);
  EXPECT_FALSE(es->s_re.allocated());
}

TEST_F(EigStateAllocate, MixedSetHoldsBothKinds) {
  make(6, 4, 4.0, {0.5, 0.5}, 0.0, /*non_orthogonal=*/true, 'v', /*gamma=*/true);
  // The eigen-state record is built before the second point is moved, so
  // build it again on a set with one point off the zone centre.
  kpt->k(1, 2) = 0.3;
  es = std::make_unique<eig_state_type>();
  eig_state_allocate(*es, 6, 4, 4.0, 2, 4, true, 'v', *kpt);
  EXPECT_TRUE(es->h_ij.allocated());
  EXPECT_TRUE(es->s_ij.allocated());
  EXPECT_TRUE(es->x.allocated());
  EXPECT_TRUE(es->h_re.allocated());
  EXPECT_TRUE(es->s_re.allocated());
  EXPECT_FALSE(es->psi(1).imat.allocated());
  EXPECT_EQ(es->psi(2).imat.extent(2), 4);
}

TEST_F(EigStateAllocate, BadCountsAreFatalInOrder) {
  struct Case {
    int n_dim, n_kpt, n_states;
    const char* message;
    long long number;
  };
  const Case cases[] = {
      {0, 0, 0, "n_dim should be > 0 !!!", 0},
      {4, 0, 0, "n_kpt should be > 0 !!!", 0},
      {4, 1, 0, "n_states should be > 0 !!!", 0},
      {4, 1, 5, "n_states should be <= n_dim !!!", 5},
  };
  for (const Case& c : cases) {
    open_units();
    kpt_type k;
    kpt_allocate(k, c.n_kpt);
    eig_state_type e;
    try {
      eig_state_allocate(e, c.n_dim, c.n_states, 2.0, 1, 4, false, 'V', k);
      ADD_FAILURE() << "no fatal error for " << c.message;
    } catch (const ProgramStop& stop) {
      EXPECT_EQ(std::string(stop.what()), c.message);
      EXPECT_EQ(stop.number, c.number);
    }
    const std::string err = test::read_file("ERRKORV");
    EXPECT_NE(err.find("Occured in procedure eig_state_allocate in module eig_state_module"),
              std::string::npos);
  }
}

// Eigenvectors of 100000 k-points that no machine holds (1.6e14 bytes) are
// refused before any is made, naming the k-point file and the count.
TEST_F(EigStateAllocate, EigenvectorsBeyondTheMemoryAreRefusedBeforeTheyAreMade) {
  open_units();
  kpt_type k;
  kpt_allocate(k, 100000);
  eig_state_type e;
  try {
    eig_state_allocate(e, 20000, 10000, 2.0, 1, 4, false, 'V', k);
    FAIL() << "no fatal error";
  } catch (const ProgramStop& stop) {
    const std::string message = stop.what();
    EXPECT_EQ(message.rfind("The 100000 k-points of the k-point file KPTS need ", 0), 0u) << message;
    EXPECT_NE(message.find(" for their eigenvectors and occupations: more memory than the machine can give, "),
              std::string::npos)
        << message;
  }
  EXPECT_FALSE(e.psi.allocated());
  EXPECT_FALSE(e.en_i.allocated());
}

// ---------------------------------------------------------------------------
// Without smearing
// ---------------------------------------------------------------------------

struct ColdCase {
  const char* name;
  double n_electrons;
  std::vector<double> weights;
  std::vector<std::vector<double>> levels;  // per k-point
  double e_band, e_fermi, gap;
};

void PrintTo(const ColdCase& c, std::ostream* os) { *os << c.name; }

class ColdFilling : public EigStateTest, public ::testing::WithParamInterface<ColdCase> {};

TEST_P(ColdFilling, OnlyTheLowestStatesHoldElectrons) {
  const ColdCase& c = GetParam();
  const int ns = static_cast<int>(c.levels[0].size());
  make(ns + 2, ns, c.n_electrons, c.weights, 0.0);
  for (int k = 1; k <= kpt->n; ++k) set_levels(k, c.levels[static_cast<std::size_t>(k - 1)]);
  // Occupations left from elsewhere are replaced by the zero-temperature filling.
  es->occ.fill(0.3);
  eig_calc_energy(*es);
  EXPECT_NEAR(es->e_band, c.e_band, sum_tol);
  EXPECT_NEAR(es->e_sum, c.e_band, sum_tol);
  EXPECT_EQ(es->e_fermi, c.e_fermi);
  EXPECT_NEAR(es->gap, c.gap, sum_tol);
  const int n_occ = eig_state_n_occ(*es);
  for (int k = 1; k <= kpt->n; ++k)
    for (int i = 1; i <= ns; ++i) {
      EXPECT_EQ(es->occ(i, k), i <= n_occ ? 1.0 : 0.0);
      EXPECT_EQ(es->docc(i, k), 0.0);
    }
  // Twice the occupations count the electrons whenever the states suffice.
  if (n_occ == static_cast<int>(c.n_electrons / 2)) {
    EXPECT_NEAR(2 * electrons_per_spin(), c.n_electrons, sum_tol);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ColdFilling,
    ::testing::Values(
        // -16 = 2 (-5 - 3); no state is empty, so no gap.
        ColdCase{"all_states_full", 4.0, {1.0}, {{-5.0, -3.0}}, -16.0, -3.0, 0.0},
        // Extra states stay empty: the band energy is that of the two lowest.
        ColdCase{"extra_states_empty", 4.0, {1.0}, {{-5.0, -3.0, -1.0, 2.0}}, -16.0, -3.0, 2.0},
        // The first k-point has the higher top level; the lowest empty level
        // is at the second: an indirect gap of -0.5 - (-1) = 0.5.
        // e_band = 2 (0.25 (-4 - 1) + 0.75 (-6 - 2)) = -14.5
        ColdCase{"indirect_gap_unequal_weights",
                 4.0,
                 {0.25, 0.75},
                 {{-4.0, -1.0, 1.5}, {-6.0, -2.0, -0.5}},
                 -14.5,
                 -1.0,
                 0.5},
        // Overlapping bands: the lowest empty level lies below the highest
        // occupied one, so the gap is 0.
        ColdCase{"overlapping_bands", 2.0, {0.5, 0.5}, {{-1.0, -0.5}, {-0.2, 0.3}}, -1.2, -0.2, 0.0},
        // No electrons: nothing occupied, no band energy, no gap.
        ColdCase{"no_electrons", 0.0, {1.0}, {{-2.0, 1.0}}, 0.0, -2.0, 0.0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(EigStateTest, NegativeSigmaIsNoSmearing) {
  make(4, 3, 4.0, {1.0}, -0.1);
  set_levels(1, {-3.0, -1.0, 2.0});
  eig_calc_energy(*es);
  EXPECT_NEAR(es->e_band, -8.0, sum_tol);
  EXPECT_EQ(es->e_fermi, -1.0);
  EXPECT_EQ(es->gap, 3.0);
  EXPECT_EQ(es->occ(3, 1), 0.0);
}

// ---------------------------------------------------------------------------
// The Fermi-Dirac function and the highest state below the Fermi level
// ---------------------------------------------------------------------------

TEST(Fermi, LimitsAndMidpoint) {
  const double sigma = 0.1;
  EXPECT_EQ(fermi(5.0, 0.0, sigma), 1.0 / (std::exp(50.0) + 1.0));
  EXPECT_EQ(fermi(5.0 + 1e-9, 0.0, sigma), 0.0);
  EXPECT_EQ(fermi(-5.0, 0.0, sigma), 1.0 / (std::exp(-50.0) + 1.0));
  EXPECT_EQ(fermi(-5.0 - 1e-9, 0.0, sigma), 1.0);
  EXPECT_EQ(fermi(0.3, 0.3, sigma), 0.5);
  // f(mu + x) + f(mu - x) = 1
  for (double x : {0.01, 0.2, 1.3}) EXPECT_NEAR(fermi(x, 0.0, sigma) + fermi(-x, 0.0, sigma), 1.0, 4 * eps);
}

TEST(Fermi, DoccIsSigmaTimesTheSlope) {
  // docc = f (f - 1) = sigma df/de, against central differences.
  const double sigma = 0.05, mu = 0.1, h = 1e-6;
  for (double e : {-0.2, 0.0, 0.1, 0.13, 0.3}) {
    const double f = fermi(e, mu, sigma);
    const double slope = (fermi(e + h, mu, sigma) - fermi(e - h, mu, sigma)) / (2 * h);
    EXPECT_NEAR(f * (f - 1.0), sigma * slope, 1e-8) << "e = " << e;
  }
}

TEST(FindHomo, Cases) {
  struct Case {
    std::vector<double> e;
    double e_fermi;
    int homo;
  };
  const Case cases[] = {
      {{-2.0, -1.0, 1.0, 2.0}, 0.0, 2},
      {{-2.0, -1.0, 1.0, 2.0}, 2.0, 4},   // top state at the Fermi level counts
      {{-2.0, -1.0, 1.0, 2.0}, 1.0, 2},   // a lower state at the Fermi level does not
      {{-2.0, -1.0, 1.0, 2.0}, -3.0, 0},  // nothing below
      {{-2.0, -1.0, 1.0, 2.0}, 5.0, 4},
  };
  for (const Case& c : cases) EXPECT_EQ(find_homo(c.e, c.e_fermi), c.homo) << "e_fermi " << c.e_fermi;
}

// ---------------------------------------------------------------------------
// With smearing
// ---------------------------------------------------------------------------

struct WarmCase {
  const char* name;
  double n_electrons;
  double sigma;
  std::vector<double> weights;
  std::vector<std::vector<double>> levels;
  double gap;  // expected gap
};

void PrintTo(const WarmCase& c, std::ostream* os) { *os << c.name; }

class WarmFilling : public EigStateTest, public ::testing::WithParamInterface<WarmCase> {};

TEST_P(WarmFilling, CountsTheElectronsAndFillsTheRecord) {
  const WarmCase& c = GetParam();
  const int ns = static_cast<int>(c.levels[0].size());
  make(ns, ns, c.n_electrons, c.weights, c.sigma);
  for (int k = 1; k <= kpt->n; ++k) set_levels(k, c.levels[static_cast<std::size_t>(k - 1)]);
  eig_calc_energy(*es);

  EXPECT_NEAR(electrons_per_spin(), 0.5 * c.n_electrons, count_tol);
  double e_min = es->en_i(1, 1), e_max = es->en_i(ns, 1);
  for (int k = 1; k <= kpt->n; ++k) {
    e_min = std::min(e_min, es->en_i(1, k));
    e_max = std::max(e_max, es->en_i(ns, k));
  }
  EXPECT_GE(es->e_fermi, e_min);
  EXPECT_LE(es->e_fermi, e_max);

  double band = 0.0, docc_sum = 0.0, docc_e = 0.0;
  for (int k = 1; k <= kpt->n; ++k)
    for (int i = 1; i <= ns; ++i) {
      const double w = kpt->weight(k), e = es->en_i(i, k);
      const double f = fermi(e, es->e_fermi, c.sigma);
      EXPECT_NEAR(es->occ(i, k), f, 1e-14) << "occupation of " << i << "," << k;
      EXPECT_EQ(es->docc(i, k), (es->occ(i, k) - 1.0) * es->occ(i, k));
      band += 2 * w * es->occ(i, k) * e;
      docc_sum += w * es->docc(i, k);
      docc_e += w * es->docc(i, k) * e;
    }
  EXPECT_NEAR(es->e_band, band, sum_tol * 10);
  EXPECT_NEAR(es->docc_sum, docc_sum, sum_tol);
  EXPECT_NEAR(es->docc_e_sum, docc_e / c.sigma, sum_tol / c.sigma);
  EXPECT_NEAR(es->gap, c.gap, sum_tol);
  // Brute force: lowest level at or above the Fermi level minus the highest
  // level below it, over all k-points.
  double above = std::numeric_limits<double>::infinity(), below = -above;
  for (int k = 1; k <= kpt->n; ++k)
    for (int i = 1; i <= ns; ++i) {
      const double e = es->en_i(i, k);
      if (e < es->e_fermi) {
        below = std::max(below, e);
      } else {
        above = std::min(above, e);
      }
    }
  EXPECT_NEAR(es->gap, above - below, sum_tol);
  EXPECT_EQ(error_file().find("WARNING"), std::string::npos) << error_file();
}

INSTANTIATE_TEST_SUITE_P(
    Table, WarmFilling,
    ::testing::Values(
        // Clear gap: the count is met at the start value, the mid-gap point;
        // gap = min(e(h+1)) - max(e(h)) = -0.5 - (-1.5) = 1.
        WarmCase{"insulator", 4.0, 0.01, {0.5, 0.5}, {{-3.0, -2.0, 0.5, 2.0}, {-2.5, -1.5, -0.5, 1.0}}, 1.0},
        // Two degenerate levels at the Fermi level share one pair of electrons;
        // levels exactly at the Fermi level count as above it, so the gap runs
        // from -2 to 0.
        WarmCase{"degenerate_at_fermi", 4.0, 0.05, {1.0}, {{-2.0, 0.0, 0.0, 3.0}}, 2.0},
        // Overlapping bands with unequal weights, a metal: the third level of
        // the last k-point lies above the fourth of the first. The Fermi level
        // falls between 0.5 and 0.7 (near 0.57), the closest levels on either side.
        WarmCase{"metal_unequal_weights",
                 6.0,
                 0.1,
                 {0.125, 0.375, 0.5},
                 {{-2.0, -0.4, 0.1, 0.45, 5.0}, {-1.8, -0.3, 0.0, 0.7, 5.5}, {-1.9, -0.6, 0.5, 0.8, 5.8}},
                 0.2}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(EigStateTest, DegenerateLevelsAtTheFermiLevelAreHalfFull) {
  make(4, 4, 4.0, {1.0}, 0.05);
  set_levels(1, {-2.0, 0.0, 0.0, 3.0});
  eig_calc_energy(*es);
  EXPECT_NEAR(es->e_fermi, 0.0, 1e-9);
  EXPECT_NEAR(es->occ(2, 1), 0.5, 1e-8);
  EXPECT_NEAR(es->occ(3, 1), 0.5, 1e-8);
  EXPECT_NEAR(es->docc(2, 1), -0.25, 1e-8);
  // Far from the Fermi level the occupations are exactly 0 or 1.
  EXPECT_EQ(es->occ(1, 1), 1.0);
  EXPECT_EQ(es->occ(4, 1), 0.0);
  EXPECT_EQ(es->docc(1, 1), 0.0);
  // e_sum keeps the zero-temperature sum of the two lowest levels.
  EXPECT_NEAR(es->e_sum, -4.0, sum_tol);
  EXPECT_NEAR(es->e_band, -4.0, 1e-7);
}

TEST_F(EigStateTest, BandEnergyDerivativeMatchesTheForceWeights) {
  // At a fixed electron count dE_band/de(j,k) = 2 w_k (f + e d / sigma - d ratio)
  // with ratio = docc_e_sum / docc_sum: the weights of the force step. Checked
  // against central differences with the Fermi level found anew. The
  // bisection meets the count only to 1e-8, which moves E_band by
  // 2 e_bar dN to first order (e_bar the docc-weighted mean level); that part
  // is taken off so the differences resolve the derivative.
  const double sigma = 0.1, h = 1e-4;
  const std::vector<double> w = {0.2, 0.3, 0.5};
  const std::vector<std::vector<double>> lv = {
      {-1.5, -0.12, 0.03, 0.21, 1.4}, {-1.2, -0.2, -0.01, 0.15, 1.1}, {-1.7, -0.08, 0.05, 0.3, 1.6}};
  make(5, 5, 4.0, w, sigma);
  auto band_energy = [&](int jj, int kk, double shift) {
    for (int k = 1; k <= 3; ++k) set_levels(k, lv[static_cast<std::size_t>(k - 1)]);
    es->en_i(jj, kk) += shift;
    eig_calc_energy(*es);
    const double e_bar = sigma * es->docc_e_sum / es->docc_sum;
    return es->e_band - 2 * e_bar * (electrons_per_spin() - 2.0);
  };
  for (int k = 1; k <= 3; ++k)
    for (int j = 1; j <= 5; ++j) {
      band_energy(1, 1, 0.0);
      const double ratio = es->docc_e_sum / es->docc_sum;
      const double e = es->en_i(j, k), f = es->occ(j, k), d = es->docc(j, k);
      const double analytic = 2 * w[static_cast<std::size_t>(k - 1)] * (f + e * d / sigma - d * ratio);
      const double fd = (band_energy(j, k, h) - band_energy(j, k, -h)) / (2 * h);
      EXPECT_NEAR(fd, analytic, 1e-6) << "state " << j << " k-point " << k;
    }
}

TEST_F(EigStateTest, TooFewStatesWarnsAndKeepsOccupationsConsistent) {
  // Ten electrons in three states per k-point: the count cannot be met, the
  // bisection ends at its last mid-point with a warning, and the occupations
  // are those of the Fermi level kept.
  make(3, 3, 10.0, {1.0}, 0.1);
  set_levels(1, {-1.0, 0.0, 1.0});
  eig_calc_energy(*es);
  const std::string err = error_file();
  EXPECT_NE(err.find("f_i, for i=n_state > 1e-10, n_states is too small"), std::string::npos) << err;
  EXPECT_NE(err.find("Fermi level bisection did not reach the electron count within its tolerance"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("Occured in procedure eig_find_fermi_energy in module eig_state_module"),
            std::string::npos);
  for (int i = 1; i <= 3; ++i) EXPECT_EQ(es->occ(i, 1), fermi(es->en_i(i, 1), es->e_fermi, 0.1));
  EXPECT_LE(es->e_fermi, 1.0);
  // Every level at or below the Fermi level: no level above was computed, no gap.
  EXPECT_EQ(es->gap, 0.0);
}

TEST_F(EigStateTest, StartValueStaysAmongExistingStates) {
  // n_half = n_states and n_half = 0 would need states n_states + 1 and 0.
  make(2, 2, 4.0, {1.0}, 0.2);
  set_levels(1, {-1.0, -0.5});
  eig_calc_energy(*es);
  EXPECT_LE(es->e_fermi, -0.5);
  make(2, 2, 1.0, {0.5, 0.5}, 0.2);
  set_levels(1, {-1.0, 1.0});
  set_levels(2, {0.0, 2.0});
  eig_calc_energy(*es);
  EXPECT_NEAR(electrons_per_spin(), 0.5, count_tol);
  EXPECT_NEAR(es->e_sum, 0.0, sum_tol);  // n_half = 0: no zero-temperature level
}

}  // namespace
}  // namespace korv
