// The self-consistent-charge loop: the number of passes set by min_elec_iter, max_elec_iter and the
// tolerance, the warning of a loop that runs out of passes, zero mixing, both matrix builds, and
// the energy of a converged loop against its closed form E = Tr(rho H0) + sum_i U_i q_i^2 / 2
// from brute-force matrices.
#include <gtest/gtest.h>

#include <cmath>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "groundstate/secular_module.hpp"
#include "secular_test_util.hpp"

namespace korv::test {
namespace {

const std::vector<SpeciesElectrons> scc_species = {{2.0, 2.0, 0.0, 1.0}, {1.0, 0.0, 0.0, 0.8}};

class SccLoop : public HamFiles {
 protected:
  std::unique_ptr<GsSystem> make(bool non_orthogonal, int n_kpt = 2, double sigma = 0.0) {
    // Earlier systems of the test keep referring to their own model.
    models.push_back(make_model({mask_sp, mask_s}, non_orthogonal, 23));
    model = models.back().get();
    geo = four_ion_cell();
    std::vector<Vec> ks = two_kpoints();
    ks.resize(static_cast<std::size_t>(n_kpt));
    const double n_el = neutral_electrons(geo, scc_species);
    const int n_states = state_count(*model, geo, n_el, 1, sigma);
    auto gs = make_gs_system(*model, geo, ks, scc_species, n_el, n_states, sigma, true);
    gs->ions().e_local.fill(0.0);
    return gs;
  }
  static void solve(GsSystem& gs, char build, bool calc_elocal = false) {
    solve_secular(gs, build, 'v', calc_elocal);
  }
  /// Passes run: one dense build per k-point and pass.
  int passes(const GsSystem& gs) {
    flush_unit(timings_unit);
    return count_lines_with("timings", "calc_hs_ij_complex") / gs.n_kpt();
  }
  bool warned() {
    flush_unit(err_unit);
    return read_file("ERRKORV").find("self-consistent charges not converged") != std::string::npos;
  }
  std::vector<std::unique_ptr<tb_model_type>> models;
  const tb_model_type* model = nullptr;
  Geometry geo;
};

// ---------------------------------------------------------------------------
// Pass counts
// ---------------------------------------------------------------------------

struct PassCase {
  const char* name;
  int min_iter;
  int max_iter;
  double tol;
  double mixing;
  /// smearing width, eV
  double sigma;
  /// passes expected; 0: converged in fewer than max_iter
  int expected;
  bool warning;
  friend void PrintTo(const PassCase& c, std::ostream* os) { *os << c.name; }
};

class SccPasses : public SccLoop, public ::testing::WithParamInterface<PassCase> {};

TEST_P(SccPasses, MinAndMaxPassesAndTolerance) {
  const PassCase& c = GetParam();
  auto gs = make(false, 2, c.sigma);
  gs->algo.min_elec_iter = c.min_iter;
  gs->algo.max_elec_iter = c.max_iter;
  gs->algo.elec_energy_tol = c.tol;
  gs->algo.charge_mixing = c.mixing;
  solve(*gs, 'c');
  const int n = passes(*gs);
  if (c.expected > 0) {
    EXPECT_EQ(n, c.expected);
  } else {
    EXPECT_GT(n, c.min_iter);
    EXPECT_LT(n, c.max_iter);
  }
  EXPECT_EQ(warned(), c.warning);
}

INSTANTIATE_TEST_SUITE_P(Limits, SccPasses,
                         ::testing::Values(
                             // Any change passes the test, so the minimum decides: min_elec_iter + 1 passes.
                             PassCase{"MinimumDecides", 3, 10000, 1e30, 0.3, 0.0, 4, false},
                             // Unchanged charges: the energy is the same from the second pass on.
                             PassCase{"ZeroMixingStillRunsMinimum", 3, 10000, 1e-6, 0.0, 0.0, 4, false},
                             // A single pass cannot show convergence.
                             PassCase{"SinglePass", 3, 1, 1e-6, 0.3, 0.0, 1, true},
                             // A tolerance of 0 is never met: every allowed pass runs.
                             PassCase{"OutOfPasses", 0, 5, 0.0, 0.3, 0.0, 5, true},
                             PassCase{"Converges", 0, 400, 1e-11, 0.1, 0.1, 0, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// One line per pass on standard output at output level 3: pass, energy, relative change.
TEST_F(SccLoop, OutputLevelThreeWritesOneLinePerPass) {
  auto gs = make(false);
  gs->algo.output_level = 3;
  gs->algo.min_elec_iter = 0;
  gs->algo.max_elec_iter = 3;
  gs->algo.elec_energy_tol = 0.0;
  ::testing::internal::CaptureStdout();
  solve(*gs, 'g');
  flush_unit(stdout_unit);
  const std::string out = ::testing::internal::GetCapturedStdout();
  std::vector<std::vector<std::string>> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string x; words >> x;) w.push_back(x);
    lines.push_back(w);
  }
  ASSERT_EQ(lines.size(), 3u) << out;
  for (std::size_t p = 0; p < 3; ++p) {
    ASSERT_EQ(lines[p].size(), 3u) << out;
    EXPECT_EQ(std::stoi(lines[p][0]), static_cast<int>(p));
  }
  // The first pass is measured against an energy of 0.
  EXPECT_DOUBLE_EQ(std::stod(lines[0][2]), -1.0);
}

// With too few states for the smearing every pass of the charge loop finds the
// top state occupied; the warning is written once per ground-state step.
TEST_F(SccLoop, TooFewStatesWarnOncePerGroundStateStep) {
  models.push_back(make_model({mask_sp, mask_s}, false, 23));
  model = models.back().get();
  geo = four_ion_cell();
  const double n_el = neutral_electrons(geo, scc_species);
  const int n_states = static_cast<int>(std::ceil(n_el / 2.0));
  auto gs = make_gs_system(*model, geo, two_kpoints(), scc_species, n_el, n_states, 1.0, true);
  gs->algo.min_elec_iter = 0;
  gs->algo.max_elec_iter = 5;
  gs->algo.elec_energy_tol = 0.0;
  const auto warnings = [] {
    flush_unit(err_unit);
    return count_lines_with("ERRKORV", "n_states is too small");
  };
  solve(*gs, 'c');
  EXPECT_EQ(passes(*gs), 5);
  EXPECT_EQ(warnings(), 1);
  solve(*gs, 'c');
  EXPECT_EQ(warnings(), 2);
}

// Charges asked for without the record that holds them stop the run with a report.
TEST_F(SccLoop, ChargesWithoutTheirRecordAreRefused) {
  auto gs = make(false);
  EXPECT_THROW(solve_secular_eqn(gs->ham, gs->ions(), gs->box, *gs->es, nullptr, gs->algo, 'g', 'v', false,
                                 gs->ions().e_local),
               ProgramStop);
  EXPECT_NE(read_file("ERRKORV").find("self-consistent charges asked for"), std::string::npos);
}

// ---------------------------------------------------------------------------
// Mixing
// ---------------------------------------------------------------------------

TEST_F(SccLoop, ZeroMixingKeepsTheIncomingCharges) {
  auto gs = make(true);
  ions_type& ions = gs->ions();
  const std::vector<double> q0 = {0.11, -0.05, -0.08, 0.02};
  for (int a = 1; a <= 4; ++a) ions.qion(a) = q0[static_cast<std::size_t>(a - 1)];
  gs->algo.charge_mixing = 0.0;
  gs->algo.max_elec_iter = 6;
  solve(*gs, 'g');
  for (int a = 1; a <= 4; ++a) {
    EXPECT_EQ(ions.qion(a), q0[static_cast<std::size_t>(a - 1)]);
    EXPECT_DOUBLE_EQ(gs->scc.qaux(a), gs->scc.uu(a) * q0[static_cast<std::size_t>(a - 1)]);
  }
}

TEST_F(SccLoop, FullMixingTakesTheNewCharges) {
  auto gs = make(false);
  gs->algo.charge_mixing = 1.0;
  gs->algo.max_elec_iter = 1;
  solve(*gs, 'g');
  // One pass from neutral ions: the charges are the Mulliken charges of the bare Hamiltonian.
  const DenseProjections ref = dense_projections(*model, geo, gs->kpt, *gs->es);
  for (int a = 1; a <= 4; ++a)
    EXPECT_NEAR(gs->ions().qion(a), ref.population[static_cast<std::size_t>(a - 1)] - gs->scc.qi0(a), 1e-9);
}

// ---------------------------------------------------------------------------
// Converged loop
// ---------------------------------------------------------------------------

struct ConvergedCase {
  const char* name;
  bool non_orthogonal;
  char build;
  int n_kpt;
  friend void PrintTo(const ConvergedCase& c, std::ostream* os) { *os << c.name; }
};

class SccConverged : public SccLoop, public ::testing::WithParamInterface<ConvergedCase> {};

TEST_P(SccConverged, EnergyChargesAndLocalEnergiesOfTheFixedPoint) {
  const ConvergedCase& c = GetParam();
  auto gs = make(c.non_orthogonal, c.n_kpt, 0.1);
  gs->algo.charge_mixing = 0.1;
  gs->algo.elec_energy_tol = 1e-14;
  gs->algo.max_elec_iter = 1000;
  solve(*gs, c.build, true);
  ASSERT_FALSE(warned());
  const ions_type& ions = gs->ions();
  const int n = ions.total_n_ions;

  // Self-consistency: the charges of the final eigenvectors are those that made the potentials.
  const DenseProjections ref = dense_projections(*model, geo, gs->kpt, *gs->es);
  double spread = 0.0, q_sum = 0.0, hubbard = 0.0, e_loc = 0.0;
  for (int a = 1; a <= n; ++a) {
    const double q = ions.qion(a);
    EXPECT_NEAR(q, ref.population[static_cast<std::size_t>(a - 1)] - gs->scc.qi0(a), 1e-7) << "ion " << a;
    spread = std::max(spread, std::abs(q));
    q_sum += q;
    hubbard += 0.5 * gs->scc.uu(a) * q * q;
    e_loc += ions.e_local(a);
  }
  EXPECT_GT(spread, 1e-3) << "the charges should move away from neutral";
  // within the electron-count tolerance of the Fermi-level search
  EXPECT_NEAR(q_sum, 0.0, 1e-7);
  // E = band energy + double counting = Tr(rho H0) + sum U q^2 / 2 at the fixed point.
  const eig_state_type& es = *gs->es;
  EXPECT_NEAR(es.e_electronic, ref.band_h0 + hubbard, 1e-7);
  EXPECT_NEAR(e_loc, es.e_electronic, 1e-9 * std::abs(es.e_electronic));
  // e_band keeps the band energy of the last pass: 2 sum w f e over its states.
  double band = 0.0;
  for (int k = 1; k <= gs->kpt.n; ++k)
    for (int j = 1; j <= es.n_states; ++j) band += 2.0 * gs->kpt.weight(k) * es.occ(j, k) * es.en_i(j, k);
  EXPECT_NEAR(es.e_band, band, 1e-9 * std::abs(band));
  EXPECT_NE(es.e_band, es.e_electronic);
}

INSTANTIATE_TEST_SUITE_P(Models, SccConverged,
                         ::testing::Values(ConvergedCase{"OrthogonalStore", false, 'g', 2},
                                           ConvergedCase{"OrthogonalDense", false, 'c', 1},
                                           ConvergedCase{"NonOrthogonalStore", true, 'g', 1},
                                           ConvergedCase{"NonOrthogonalDense", true, 'C', 2}),
                         [](const auto& info) { return std::string(info.param.name); });

// Both roads to the dense matrices give the same loop; with one k-point the
// block store is built once for the whole loop.
TEST_F(SccLoop, StoreAndDenseBuildsAgree) {
  for (int n_kpt : {1, 2}) {
    auto a = make(true, n_kpt);
    auto b = make(true, n_kpt);
    for (GsSystem* s : {a.get(), b.get()}) {
      s->algo.max_elec_iter = 8;
      s->algo.min_elec_iter = 7;
    }
    flush_unit(timings_unit);
    const int store_before = count_lines_with("timings", "calc_hs_complex");
    solve(*a, 'g');
    flush_unit(timings_unit);
    const int store_builds = count_lines_with("timings", "calc_hs_complex") - store_before;
    solve(*b, 'c');
    EXPECT_NEAR(a->es->e_electronic, b->es->e_electronic, 1e-9) << n_kpt << " k-points";
    for (int i = 1; i <= 4; ++i) EXPECT_NEAR(a->ions().qion(i), b->ions().qion(i), 1e-9);
    if (n_kpt == 1) {
      EXPECT_EQ(store_builds, 1);
    }
  }
}

}  // namespace
}  // namespace korv::test
