// Tests of the stress: every component against central finite differences of the potential
// energy under a homogeneous deformation of the cell with the ions carried along, in a two-atom
// cell whose own images lie inside the cut-off; symmetry; the density-matrix contraction against
// the eigenvector route; the repulsive part alone.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "force_test_util.hpp"
#include "hamiltonian/tb_hs_module.hpp"

namespace korv::test {
namespace {

/// Strain of the central differences.
constexpr double step = 1e-4;

/// Two ions in a triclinic cell of edges near 2.9 Angstrom: every ion sees
/// its own images, and those of its partner, inside the cut-off.
Geometry two_atom_cell() {
  Geometry g;
  g.lat = {Vec{2.9, 0.0, 0.0}, Vec{0.6, 2.8, 0.0}, Vec{0.3, 0.5, 3.05}};
  g.pos = {{0.05, 0.1, 0.0}, {1.55, 1.35, 1.6}};
  g.type = {1, 2};
  g.r_cut = 4.14;
  return g;
}

struct StressCase {
  const char* name;
  std::vector<int> masks;
  bool non_orthogonal;
  bool pair_potential;
  ElecSetup elec;
  /// largest allowed |analytic - central difference|, eV/Angstrom^3
  double tol;
  /// keep the split of the d on-site energies into t2g and eg
  bool crystal_field = false;
};

/// The same on-site coefficients for the t2g and the eg orbitals: with them
/// the model is invariant under rotations.
void isotropic_d(tb_model_type& model) {
  for (int p = 1; p <= model.n_pairs; ++p) model.param(p).onsite_eg = model.param(p).onsite_t2g;
}

void PrintTo(const StressCase& c, std::ostream* os) { *os << c.name; }

ElecSetup setup(std::vector<Vec> ks, double sigma, bool scc, int n_states = 0) {
  ElecSetup e;
  e.ks = std::move(ks);
  e.sigma = sigma;
  e.scc = scc;
  e.n_states = n_states;
  return e;
}

const std::vector<Vec> gamma = {Vec{0.0, 0.0, 0.0}};
const std::vector<Vec> two_k = {Vec{0.31, -0.22, 0.17}, Vec{-0.12, 0.45, -0.38}};
/// The zone centre (solved real) beside a point off it (solved complex).
const std::vector<Vec> mixed_k = {Vec{0.0, 0.0, 0.0}, Vec{0.31, -0.22, 0.17}};

std::vector<StressCase> stress_cases() {
  return {
      {"orth_gamma", {mask_sp, mask_s}, false, false, setup(gamma, 0.0, false), 2e-7},
      {"orth_2k_pair", {mask_sp, mask_s}, false, true, setup(two_k, 0.0, false), 2e-7},
      {"nonorth_gamma_pair", {mask_sp, mask_sd}, true, true, setup(gamma, 0.0, false), 2e-7},
      {"nonorth_2k_smeared", {mask_sp, mask_s}, true, false, setup(two_k, 0.3, false, 5), 2e-7},
      {"spd_nonorth_2k", {mask_spd, mask_sp}, true, false, setup(two_k, 0.0, false), 2e-7},
      {"spd_crystal_field_orth_gamma_pair",
       {mask_spd, mask_sp},
       false,
       true,
       setup(gamma, 0.0, false),
       2e-7,
       true},
      {"orth_2k_scc_pair", {mask_sp, mask_s}, false, true, setup(two_k, 0.0, true), 2e-6},
      {"nonorth_2k_scc", {mask_sp, mask_s}, true, false, setup(two_k, 0.0, true), 2e-6},
      {"nonorth_2k_scc_smeared", {mask_sp, mask_s}, true, false, setup(two_k, 0.3, true, 5), 2e-6},
      {"orth_gamma_scc_smeared_pair", {mask_sp, mask_s}, false, true, setup(gamma, 0.3, true, 5), 2e-6},
      {"nonorth_mixed_pair", {mask_sp, mask_sd}, true, true, setup(mixed_k, 0.0, false), 2e-7},
      {"nonorth_mixed_scc_smeared", {mask_sp, mask_s}, true, false, setup(mixed_k, 0.3, true, 5), 2e-6},
  };
}

class StressFD : public HamFiles, public ::testing::WithParamInterface<StressCase> {};

TEST_P(StressFD, EveryComponentMatchesTheStrainDerivative) {
  const StressCase& sc = GetParam();
  const Geometry g = two_atom_cell();
  ASSERT_GT(gap_to_cutoff(g), 0.05) << "an image sits at the cut-off";
  auto model = make_model(sc.masks, sc.non_orthogonal);
  if (sc.pair_potential) add_pair_potential(*model);
  if (!sc.crystal_field) isotropic_d(*model);

  auto c = make_calc(*model, sc.masks, g, sc.elec);
  forces_of(*c);
  // The stress is the strain derivative of this energy only when the charge
  // shift of an ion's own block follows the overlap the Mulliken charges count.
  ASSERT_TRUE(own_block_shift_follows_overlap(*c)) << "the charge shift of the own block leaves out overlaps "
                                                      "that the Mulliken charges count";
  const Mat3View sig = c->box().cell.sig;
  const double vol = *c->box().cell.vol;
  double s_max = 0.0;
  for (int a = 1; a <= 3; ++a)
    for (int b = 1; b <= 3; ++b) {
      EXPECT_NEAR(sig(a, b), sig(b, a), 1e-15);
      // A crystal field ties the d orbitals to the axes, so the energy feels
      // rotations: then only the orderings xy, yz, zx of the strain
      // derivative (the ones the stress is built from) are derivatives.
      if (sc.crystal_field && a != b && b != a % 3 + 1) continue;
      const double ep = strained_energy(*model, sc.masks, g, sc.elec, a - 1, b - 1, step);
      const double em = strained_energy(*model, sc.masks, g, sc.elec, a - 1, b - 1, -step);
      const double fd = -(ep - em) / (2.0 * step) / vol;
      s_max = std::max(s_max, std::abs(sig(a, b)));
      EXPECT_NEAR(sig(a, b), fd, sc.tol) << "component (" << a << ", " << b << "): analytic " << sig(a, b)
                                         << ", central " << fd << ", difference " << sig(a, b) - fd;
    }
  EXPECT_GT(s_max, 1e-3);
}

INSTANTIATE_TEST_SUITE_P(TwoAtomCell, StressFD, ::testing::ValuesIn(stress_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

class StressStep : public HamFiles {};

TEST_F(StressStep, DensityMatrixContractionEqualsEigenvectorRoute) {
  struct Route {
    std::vector<int> masks;
    bool non_orth;
    ElecSetup elec;
  };
  // The sp-sp model is uniform with four orbitals: the fixed-size kernels.
  for (const Route& r : std::vector<Route>{{{mask_sp, mask_s}, true, setup(two_k, 0.3, false, 5)},
                                           {{mask_sp, mask_sp}, true, setup(two_k, 0.0, false)},
                                           {{mask_sd, mask_sd}, false, setup(gamma, 0.2, false, 8)}}) {
    auto model = make_model(r.masks, r.non_orth);
    auto c = make_calc(*model, r.masks, two_atom_cell(), r.elec);
    energy_of(*c);
    eig_stress(c->ham(), c->ions(), c->box(), *c->es);
    const Mat3View sig = c->box().cell.sig;

    // The same sums, state by state, with the eigenvector kernels.
    eig_state_type& es = *c->es;
    ham_type& ham = c->ham();
    std::array<double, 6> s{};
    const int n_loc = es.states_pdist.l_n;
    for (int k = 1; k <= es.kpt->n; ++k) {
      const ri_matrix_type& psi = es.psi(k);
      for (int p : {0, 3}) {
        calc_hs_grad_complex(ham, c->ions(), c->box(), *es.kpt, k, "B", p == 0 ? "D" : "O");
        eig_stress_ri(ham, 0, psi, std::span<double>(s.data() + p, 3),
                      std::span<const double>(es.alpha.ptr(1, k), static_cast<std::size_t>(n_loc)),
                      std::span<const double>(es.beta.ptr(1, k), static_cast<std::size_t>(n_loc)), 1.0);
      }
    }
    const double vol = *c->box().cell.vol;
    const int ia[6] = {1, 2, 3, 1, 2, 1}, ib[6] = {1, 2, 3, 2, 3, 3};
    for (int q = 0; q < 6; ++q) {
      const double ref = s[static_cast<std::size_t>(q)] / vol;
      EXPECT_NEAR(sig(ia[q], ib[q]), ref, 1e-12 * (1.0 + std::abs(ref))) << "entry " << q;
    }
  }
}

TEST_F(StressStep, ElectronicStressReplacesAndRepulsiveStressAdds) {
  const std::vector<int> masks = {mask_sp, mask_s};
  auto model = make_model(masks, true);
  auto c = make_calc(*model, masks, two_atom_cell(), setup(gamma, 0.0, false));
  energy_of(*c);
  Mat3View sig = c->box().cell.sig;
  for (int a = 1; a <= 3; ++a)
    for (int b = 1; b <= 3; ++b) sig(a, b) = 100.0;
  forces_calc(c->ham(), c->ions(), c->box(), c->i_algo, c->elec, c->elec_algo);
  std::array<double, 9> el{};
  for (int b = 1; b <= 3; ++b)
    for (int a = 1; a <= 3; ++a) {
      el[static_cast<std::size_t>(a - 1 + 3 * (b - 1))] = sig(a, b);
      EXPECT_LT(std::abs(sig(a, b)), 50.0);
    }

  // The same model with a pair potential: the difference is the repulsive
  // stress sum over the volume.
  add_pair_potential(*model);
  auto d = make_calc(*model, masks, two_atom_cell(), setup(gamma, 0.0, false));
  forces_of(*d);
  std::array<double, 9> rep{};
  calc_classical_forces(d->box(), d->ions(), *model, Mat3View{rep.data()});
  const double vol = *d->box().cell.vol;
  double rep_max = 0.0;
  for (int b = 1; b <= 3; ++b)
    for (int a = 1; a <= 3; ++a) {
      const std::size_t q = static_cast<std::size_t>(a - 1 + 3 * (b - 1));
      rep_max = std::max(rep_max, std::abs(rep[q]));
      EXPECT_NEAR(d->box().cell.sig(a, b), el[q] + rep[q] / vol, 1e-12);
    }
  EXPECT_GT(rep_max, 1e-3);
}

// The traced force step with the stress: every operation of the forces and
// of the stress traces itself once per call it stands for, whatever route the
// step takes (the derivative blocks are built and contracted row by row, the
// stress from the same density matrices as the forces); at a debug level of 2
// the stress kernels write their partial and running sums, the last running
// sums of each strain pass being the stress of the eigenvector route, which
// must agree with the stress of the step. Tracing changes no result.
TEST_F(StressStep, TracedStepTracesEveryOperationOnceAndChangesNoResult) {
  struct Case {
    const char* name;
    bool non_orth;
    std::vector<Vec> ks;
  };
  for (const Case& tc : {Case{"orth_gamma", false, gamma}, Case{"nonorth_gamma", true, gamma},
                         Case{"orth_2k", false, two_k}, Case{"nonorth_mixed", true, mixed_k}}) {
    SCOPED_TRACE(tc.name);
    const std::vector<int> masks = {mask_sp, mask_s};
    auto model = make_model(masks, tc.non_orth);
    ASSERT_TRUE(model->env_onsite);
    auto quiet = make_calc(*model, masks, two_atom_cell(), setup(tc.ks, 0.0, false));
    forces_of(*quiet);
    auto traced = make_calc(*model, masks, two_atom_cell(), setup(tc.ks, 0.0, false));
    energy_of(*traced);
    debug = 2;
    ::testing::internal::CaptureStdout();
    forces_calc(traced->ham(), traced->ions(), traced->box(), traced->i_algo, traced->elec,
                traced->elec_algo);
    flush_unit(stdout_unit);
    const std::string out = ::testing::internal::GetCapturedStdout();
    debug = 0;

    auto count = [&](const std::string& text) {
      int n = 0;
      for (std::size_t p = out.find(text); p != std::string::npos; p = out.find(text, p + 1)) ++n;
      return n;
    };
    const int n_kpt = static_cast<int>(tc.ks.size());
    int n_gamma = 0, calls = 0, onsite_calls = 0;
    for (const Vec& k : tc.ks) {
      const bool at_gamma = k[0] == 0.0 && k[1] == 0.0 && k[2] == 0.0;
      n_gamma += at_gamma ? 1 : 0;
      // Kernel calls of one strain pass: real and imaginary parts of the
      // eigenvectors off the zone centre, real ones at it; H, and S when non-orthogonal.
      calls += 2 * (at_gamma ? 1 : 4) * (tc.non_orth ? 2 : 1);
      onsite_calls += 2 * (at_gamma ? 1 : 2);
    }
    EXPECT_EQ(count("Entering eig_state_module:eig_forces_dm on"), 1) << out;
    EXPECT_EQ(count("Entering eig_state_module:eig_stress on"), 1) << out;
    EXPECT_EQ(count("Leaving eig_state_module:eig_stress on"), 1) << out;
    EXPECT_EQ(count("Entering eig_state_module:setup_dh_dm_c on"), n_kpt * (tc.non_orth ? 2 : 1)) << out;
    // One build for the forces and one for each strain pass per k-point.
    EXPECT_EQ(count("Entering tb_hs_module:calc_hs_grad_real on"), 3 * n_gamma) << out;
    EXPECT_EQ(count("Entering tb_hs_module:calc_hs_grad_complex on"), 3 * (n_kpt - n_gamma)) << out;
    EXPECT_EQ(count("Entering eig_state_module:eig_stress_ri on"), 2 * n_kpt) << out;
    EXPECT_EQ(count("Entering acum_delem_module:stress_diag_r on"), calls) << out;
    EXPECT_EQ(count("onsite sig"), onsite_calls) << out;
    EXPECT_EQ(count("offsite sig"), calls) << out;
    EXPECT_EQ(count("total sig"), calls) << out;

    // The running sums after the last call of each strain pass (the
    // diagonal passes of every k-point come first) against the stress.
    std::vector<std::array<double, 3>> totals;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);)
      if (line.find("total sig") != std::string::npos && std::getline(lines, line)) {
        std::istringstream v(line);
        std::array<double, 3> t{};
        v >> t[0] >> t[1] >> t[2];
        totals.push_back(t);
      }
    ASSERT_EQ(static_cast<int>(totals.size()), calls);
    const Mat3View sig = traced->box().cell.sig;
    const double vol = *traced->box().cell.vol;
    const std::array<double, 3> diag = totals[static_cast<std::size_t>(calls / 2 - 1)], off = totals.back();
    const int ia[6] = {1, 2, 3, 1, 2, 1}, ib[6] = {1, 2, 3, 2, 3, 3};
    for (int q = 0; q < 6; ++q) {
      const double printed = q < 3 ? diag[static_cast<std::size_t>(q)] : off[static_cast<std::size_t>(q - 3)];
      const double ref = sig(ia[q], ib[q]) * vol;
      // six digits printed
      EXPECT_NEAR(printed, ref, 1e-5 * std::abs(ref) + 1e-9) << "entry " << q;
    }

    // The same forces and stress to the last digit as without the trace.
    for (int i = 1; i <= traced->ions().total_n_ions; ++i)
      for (int c = 1; c <= 3; ++c) EXPECT_EQ(traced->ions().f(c, i), quiet->ions().f(c, i)) << i << "," << c;
    for (int a = 1; a <= 3; ++a)
      for (int b = 1; b <= 3; ++b) EXPECT_EQ(sig(a, b), quiet->box().cell.sig(a, b)) << a << "," << b;
  }
}

}  // namespace
}  // namespace korv::test
