// Mulliken charges and local energies: hand-made eigenvectors with known populations, and charge
// neutrality, per-ion populations against a dense brute-force projection and the sum of the
// local energies over the band energy for orthogonal and non-orthogonal models at complex k-points.
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <ostream>
#include <string>
#include <vector>

#include "groundstate/eig_state_module.hpp"
#include "groundstate/secular_module.hpp"
#include "secular_test_util.hpp"

namespace korv::test {
namespace {

constexpr double tight = 1e-10;

// ---------------------------------------------------------------------------
// Hand-made eigenvectors: two s ions, one orbital each
// ---------------------------------------------------------------------------

class HandMadeStates : public HamFiles {
 protected:
  void SetUp() override {
    HamFiles::SetUp();
    model = make_model({mask_s}, false);
    Geometry g;
    g.periodic = false;
    g.pos = {Vec{0.0, 0.0, 0.0}, Vec{1.3, 1.1, 0.7}};
    g.type = {1, 1};
    g.r_cut = 4.0;
    gs = make_gs_system(*model, g, {Vec{0.0, 0.0, 0.0}}, {SpeciesElectrons{1.0}}, 2.0, 2);
    // State 1 has components 0.6 and 0.8 (real); state 2 is orthogonal to it
    // and, with two electrons, empty.
    eig_state_type& es = *gs->es;
    es.psi(1).rmat(1, 1) = 0.6;
    es.psi(1).rmat(2, 1) = 0.8;
    es.psi(1).rmat(1, 2) = 0.8;
    es.psi(1).rmat(2, 2) = -0.6;
    es.en_i(1, 1) = -3.0;
    es.en_i(2, 1) = 1.0;
    es.psi_k = &es.psi(1);
    q = RealArray1(2);
  }
  std::unique_ptr<tb_model_type> model;
  std::unique_ptr<GsSystem> gs;
  RealArray1 q;
};

TEST_F(HandMadeStates, PopulationsOfTheOccupiedStateOnly) {
  eig_state_type& es = *gs->es;
  // The force weights are the force step's: the projection keeps its state
  // weights elsewhere.
  es.alpha.fill(7.0);
  eig_calc_qion(gs->ham, es, 1, q);
  // 2 x 0.6^2 and 2 x 0.8^2; the empty second state adds nothing.
  EXPECT_NEAR(q(1), 0.72, tight);
  EXPECT_NEAR(q(2), 1.28, tight);
  for (double a : es.alpha.flat()) EXPECT_EQ(a, 7.0);

  // Nothing is cleared: a second call doubles the result.
  eig_calc_qion(gs->ham, es, 1, q);
  EXPECT_NEAR(q(1), 1.44, tight);
  EXPECT_NEAR(q(2), 2.56, tight);
}

TEST_F(HandMadeStates, LocalEnergiesWeighStatesByTheirEnergy) {
  eig_state_type& es = *gs->es;
  es.alpha.fill(7.0);
  eig_calc_elocal(gs->ham, es, 1, q);
  // weight 2 x (-3) on state 1: -6 x 0.36 and -6 x 0.64
  EXPECT_NEAR(q(1), -2.16, tight);
  EXPECT_NEAR(q(2), -3.84, tight);
  for (double a : es.alpha.flat()) EXPECT_EQ(a, 7.0);
}

TEST_F(HandMadeStates, SmearedOccupationsWeighTheStates) {
  eig_state_type& es = *gs->es;
  gs->kpt.sigma = 0.1;
  es.occ(1, 1) = 0.25;
  es.occ(2, 1) = 0.5;
  eig_calc_qion(gs->ham, es, 1, q);
  EXPECT_NEAR(q(1), 2.0 * (0.25 * 0.36 + 0.5 * 0.64), tight);
  EXPECT_NEAR(q(2), 2.0 * (0.25 * 0.64 + 0.5 * 0.36), tight);
  es.occ(1, 1) = 0.0;
  es.occ(2, 1) = 0.0;
  RealArray1 none(2);
  eig_calc_qion(gs->ham, es, 1, none);
  EXPECT_EQ(none(1), 0.0);
  EXPECT_EQ(none(2), 0.0);
}

// ---------------------------------------------------------------------------
// Charge neutrality and populations of solved systems
// ---------------------------------------------------------------------------

struct ChargeCase {
  const char* name;
  bool non_orthogonal;
  /// electrons added to the neutral count
  double extra_electrons;
  /// states beyond the occupied ones (with smearing: all states are kept)
  int extra_states;
  double sigma;
  friend void PrintTo(const ChargeCase& c, std::ostream* os) { *os << c.name; }
};

class ChargeNeutrality : public HamFiles, public ::testing::WithParamInterface<ChargeCase> {};

TEST_P(ChargeNeutrality, ChargesSumToElectronCountAndLocalEnergiesToBandEnergy) {
  const ChargeCase& c = GetParam();
  const auto model = make_model({mask_sp, mask_s}, c.non_orthogonal, 11);
  const Geometry g = four_ion_cell();
  const std::vector<SpeciesElectrons>& el = sp_s_species;
  const double n_el = neutral_electrons(g, el) + c.extra_electrons;
  const int n_states = state_count(*model, g, n_el, c.extra_states, c.sigma);
  auto gs = make_gs_system(*model, g, two_kpoints(), el, n_el, n_states, c.sigma);
  ions_type& ions = gs->ions();
  ions.e_local.fill(0.0);

  solve_secular(*gs, 'g', 'v', true);

  // Net charges: population minus the neutral valence count.
  const int n = ions.total_n_ions;
  double electrons = 0.0, e_sum = 0.0, q_net = 0.0;
  for (int a = 1; a <= n; ++a) {
    electrons += ions.qion(a) + gs->scc.qi0(a);
    q_net += ions.qion(a);
    e_sum += ions.e_local(a);
  }
  const double count_tol = c.sigma > 0.0 ? 1e-7 : 1e-9;
  EXPECT_NEAR(electrons, n_el, count_tol);
  EXPECT_NEAR(q_net, c.extra_electrons, count_tol);
  EXPECT_NEAR(e_sum, gs->es->e_band, 1e-9 * std::abs(gs->es->e_band));

  // Per ion, against the dense projection with a brute-force S(k).
  const DenseProjections ref = dense_projections(*model, g, gs->kpt, *gs->es);
  for (int a = 1; a <= n; ++a)
    EXPECT_NEAR(ions.qion(a) + gs->scc.qi0(a), ref.population[static_cast<std::size_t>(a - 1)], 1e-9)
        << "ion " << a;
  // The charges are not trivially neutral ion by ion.
  double spread = 0.0;
  for (int a = 1; a <= n; ++a) spread = std::max(spread, std::abs(ions.qion(a)));
  EXPECT_GT(spread, 1e-3);
}

INSTANTIATE_TEST_SUITE_P(Models, ChargeNeutrality,
                         ::testing::Values(ChargeCase{"Orthogonal", false, 0.0, 0, 0.0},
                                           ChargeCase{"NonOrthogonal", true, 0.0, 0, 0.0},
                                           ChargeCase{"OrthogonalChargedExtraStates", false, -2.0, 3, 0.0},
                                           ChargeCase{"NonOrthogonalChargedExtraStates", true, 2.0, 2, 0.0},
                                           ChargeCase{"NonOrthogonalSmeared", true, 0.0, 0, 0.15}),
                         [](const auto& info) { return std::string(info.param.name); });

// Without local energies the charges are not formed: qion is 0 and e_local untouched.
TEST_F(HamFiles, NoLocalEnergiesLeaveChargesZero) {
  const auto model = make_model({mask_sp, mask_s}, true, 11);
  const Geometry g = four_ion_cell();
  const std::vector<SpeciesElectrons>& el = sp_s_species;
  auto gs = make_gs_system(*model, g, two_kpoints(), el, neutral_electrons(g, el), 6);
  ions_type& ions = gs->ions();
  ions.qion.fill(0.7);
  ions.e_local.fill(-1.5);
  solve_secular(*gs, 'g', 'v', false);
  for (int a = 1; a <= ions.total_n_ions; ++a) {
    EXPECT_EQ(ions.qion(a), 0.0);
    EXPECT_EQ(ions.e_local(a), -1.5);
  }
}

// Charges need eigenvectors: asked for without them they are solved for anyway.
TEST_F(HamFiles, ChargesWithoutRequestedVectorsStillUseEigenvectors) {
  const auto model = make_model({mask_sp, mask_s}, false, 11);
  const Geometry g = four_ion_cell();
  const std::vector<SpeciesElectrons>& el = sp_s_species;
  const double n_el = neutral_electrons(g, el);
  auto gs = make_gs_system(*model, g, two_kpoints(), el, n_el, 5);
  ions_type& ions = gs->ions();
  solve_secular(*gs, 'g', 'n', true);
  double electrons = 0.0;
  for (int a = 1; a <= ions.total_n_ions; ++a) electrons += ions.qion(a) + gs->scc.qi0(a);
  EXPECT_NEAR(electrons, n_el, 1e-9);
}

}  // namespace
}  // namespace korv::test
