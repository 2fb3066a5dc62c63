// Tests of the electronic and total forces: central finite differences of the potential energy of
// the ground-state step over a table of models and systems, the sum rule of an isolated cluster,
// the boost scale, the eigenvector route against the density-matrix route, and the refusals of
// the force step.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "core/allocate_module.hpp"
#include "core/error_module.hpp"
#include "core/huge_pages_module.hpp"
#include "core/threads_module.hpp"
#include "core/timing_module.hpp"
#include "force_test_util.hpp"
#include "groundstate/diag_module.hpp"
#include "neighbours/box_module.hpp"
#include "neighbours/pbc_module.hpp"
#include "silicon_test_util.hpp"
#include "structure/kpt_module.hpp"

namespace korv::test {
namespace {

/// Displacement of the central differences, Angstrom.
constexpr double step = 1e-4;

struct ForceCase {
  const char* name;
  std::vector<int> masks;
  bool non_orthogonal;
  bool pair_potential;
  Geometry geo;
  ElecSetup elec;
  /// largest allowed |analytic - central difference|, eV/Angstrom
  double tol;
  /// displacement of the differences, Angstrom, and whether they take the
  /// fourth-order stencil (energies at +-h and +-2h) instead of +-h alone
  double h = step;
  bool fourth_order = false;
};

void PrintTo(const ForceCase& c, std::ostream* os) { *os << c.name; }

/// A distorted, non-collinear cluster of five ions of two species.
Geometry cluster() {
  Geometry g;
  g.periodic = false;
  g.pos = {
      {0.0, 0.0, 0.0}, {2.05, 0.31, -0.22}, {0.52, 1.93, 0.71}, {-1.17, 0.84, 1.58}, {1.21, 1.47, -1.49}};
  g.type = {1, 2, 1, 2, 1};
  g.r_cut = 4.0;
  return g;
}

const std::vector<Vec> two_k = {Vec{0.27, 0.19, -0.33}, Vec{-0.41, 0.12, 0.52}};
/// The zone centre (solved real) beside a point off it (solved complex).
const std::vector<Vec> mixed_k = {Vec{0.0, 0.0, 0.0}, Vec{0.27, 0.19, -0.33}};

ElecSetup setup(std::vector<Vec> ks, double sigma, bool scc, int n_states = 0, int algorithm = 2,
                double hubbard_u = ElecSetup{}.hubbard_u) {
  ElecSetup e;
  e.hubbard_u = hubbard_u;
  e.ks = std::move(ks);
  e.sigma = sigma;
  e.scc = scc;
  e.n_states = n_states;
  e.algorithm = algorithm;
  return e;
}

constexpr double tol_plain = 2e-6;
constexpr double tol_scc = 2e-5;
/// With charges and smearing the forces carry the term of the occupations'
/// response to the charges; left out, it moves them by 4.6e-4 eV/Angstrom in
/// cell_nonorth_2k_scc_smeared, the smallest of the cases below (up to 0.33
/// elsewhere). The differences check it to 5 %.
constexpr double response_term_min = 4.6e-4;
constexpr double tol_scc_smeared = 0.05 * response_term_min;
/// The energies of these cases jump by up to 1e-8 eV between nearby
/// geometries: each pass of the charge loop meets the electron count only
/// within the 1e-8 of the Fermi-level search, and the charges of the last
/// pass differ from those it was built from by as much. Differences over
/// 1e-4 Angstrom then err by up to 5e-5 eV/Angstrom, over 1e-5 by more; a
/// step of 1e-3 Angstrom with the fourth-order stencil keeps both that noise
/// and the truncation error below 1e-5.
constexpr double scc_smeared_step = 1e-3;

std::vector<ForceCase> force_cases() {
  const Vec gamma{0.0, 0.0, 0.0};
  return {
      {"cluster_orth_gapped",
       {mask_sp, mask_s},
       false,
       false,
       cluster(),
       setup({gamma}, 0.0, false),
       tol_plain},
      {"cluster_nonorth_smeared_pair",
       {mask_sp, mask_s},
       true,
       true,
       cluster(),
       setup({gamma}, 0.25, false, 20),
       tol_plain},
      {"cluster_spd_nonorth_dense",
       {mask_spd, mask_sp},
       true,
       false,
       cluster(),
       setup({gamma}, 0.0, false, 0, 3),
       tol_plain},
      {"cluster_orth_scc_pair",
       {mask_sp, mask_s},
       false,
       true,
       cluster(),
       setup({gamma}, 0.0, true),
       tol_scc},
      {"cluster_nonorth_scc", {mask_sp, mask_s}, true, false, cluster(), setup({gamma}, 0.0, true), tol_scc},
      {"cell_orth_gamma_gapped",
       {mask_sp, mask_s},
       false,
       false,
       small_cell(),
       setup({gamma}, 0.0, false),
       tol_plain},
      {"cell_nonorth_2k_gapped_pair",
       {mask_sp, mask_s},
       true,
       true,
       small_cell(),
       setup(two_k, 0.0, false),
       tol_plain},
      {"cell_orth_2k_smeared",
       {mask_sp, mask_s},
       false,
       false,
       small_cell(),
       setup(two_k, 0.3, false, 12),
       tol_plain},
      {"cell_nonorth_gamma_smeared",
       {mask_sp, mask_sd},
       true,
       false,
       small_cell(),
       setup({gamma}, 0.3, false, 14),
       tol_plain},
      {"cell_orth_2k_scc_pair",
       {mask_sp, mask_s},
       false,
       true,
       small_cell(),
       setup(two_k, 0.0, true),
       tol_scc},
      {"cell_nonorth_2k_scc", {mask_sp, mask_s}, true, false, small_cell(), setup(two_k, 0.0, true), tol_scc},
      // Charges and smearing together: the occupations follow the charges.
      {"cluster_orth_scc_smeared_pair",
       {mask_sp, mask_s},
       false,
       true,
       cluster(),
       setup({gamma}, 0.25, true, 20),
       tol_scc_smeared,
       scc_smeared_step,
       true},
      {"cluster_nonorth_scc_smeared",
       {mask_sp, mask_s},
       true,
       false,
       cluster(),
       setup({gamma}, 0.25, true, 20),
       tol_scc_smeared,
       scc_smeared_step,
       true},
      {"cell_nonorth_2k_scc_smeared",
       {mask_sp, mask_sd},
       true,
       false,
       small_cell(),
       setup(two_k, 0.3, true, 14),
       tol_scc_smeared,
       scc_smeared_step,
       true},
      // The zone centre solved real beside a point solved complex.
      {"cell_orth_mixed_gapped_pair",
       {mask_sp, mask_s},
       false,
       true,
       small_cell(),
       setup(mixed_k, 0.0, false),
       tol_plain},
      {"cell_nonorth_mixed_smeared_dense",
       {mask_sp, mask_sd},
       true,
       false,
       small_cell(),
       setup(mixed_k, 0.3, false, 14, 3),
       tol_plain},
      {"cell_nonorth_mixed_scc_smeared",
       {mask_sp, mask_sd},
       true,
       false,
       small_cell(),
       setup(mixed_k, 0.3, true, 14),
       tol_scc_smeared,
       scc_smeared_step,
       true},
      // A negative Hubbard U makes the charge-response system indefinite.
      {"cluster_nonorth_scc_smeared_negative_u",
       {mask_sp, mask_s},
       true,
       false,
       cluster(),
       setup({gamma}, 0.25, true, 20, 2, -0.3),
       tol_scc_smeared,
       scc_smeared_step,
       true},
      {"cell_orth_2k_scc_smeared_negative_u_pair",
       {mask_sp, mask_sd},
       false,
       true,
       small_cell(),
       setup(two_k, 0.3, true, 14, 2, -0.2),
       tol_scc_smeared,
       scc_smeared_step,
       true},
  };
}

class ForcesFD : public HamFiles, public ::testing::WithParamInterface<ForceCase> {};

TEST_P(ForcesFD, MatchCentralDifferencesOfTheEnergy) {
  const ForceCase& fc = GetParam();
  ASSERT_GT(gap_to_cutoff(fc.geo), 50 * step) << "an image sits at the cut-off";
  auto model = make_model(fc.masks, fc.non_orthogonal);
  if (fc.pair_potential) add_pair_potential(*model);

  auto c = make_calc(*model, fc.masks, fc.geo, fc.elec);
  forces_of(*c);
  // Forces are the derivatives of this energy only when the charge shift of
  // an ion's own block follows the overlap that the Mulliken charges count.
  ASSERT_TRUE(own_block_shift_follows_overlap(*c)) << "the charge shift of the own block leaves out overlaps "
                                                      "that the Mulliken charges count";
  const int n = c->ions().total_n_ions;
  double f_max = 0.0;
  for (int i = 1; i <= n; ++i)
    for (int a = 1; a <= 3; ++a) {
      auto e = [&](double h) { return displaced_energy(*model, fc.masks, fc.geo, fc.elec, i - 1, a - 1, h); };
      const double d1 = e(fc.h) - e(-fc.h);
      const double fd = fc.fourth_order ? -(8.0 * d1 - (e(2.0 * fc.h) - e(-2.0 * fc.h))) / (12.0 * fc.h)
                                        : -d1 / (2.0 * fc.h);
      const double f = c->ions().f(a, i);
      f_max = std::max(f_max, std::abs(f));
      EXPECT_NEAR(f, fd, fc.tol) << "ion " << i << " component " << a << ": analytic " << f << ", central "
                                 << fd << ", difference " << f - fd;
    }
  // The forces must be substantial for the comparison to mean something.
  EXPECT_GT(f_max, 0.1);
}

INSTANTIATE_TEST_SUITE_P(Table, ForcesFD, ::testing::ValuesIn(force_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

class ForceStep : public HamFiles {
 protected:
  std::unique_ptr<tb_model_type> model;
  std::vector<int> masks = {mask_sp, mask_s};

  std::unique_ptr<Calc> calc(bool non_orth, bool pair, const Geometry& g, const ElecSetup& e) {
    model = make_model(masks, non_orth);
    if (pair) add_pair_potential(*model);
    return make_calc(*model, masks, g, e);
  }
};

TEST_F(ForceStep, ClusterForcesSumToZero) {
  for (bool non_orth : {false, true})
    for (bool scc : {false, true}) {
      auto c = calc(non_orth, true, cluster(), setup({Vec{0.0, 0.0, 0.0}}, 0.2, scc, 20));
      forces_of(*c);
      for (int a = 1; a <= 3; ++a) {
        double sum = 0.0, mag = 0.0;
        for (int i = 1; i <= c->ions().total_n_ions; ++i) {
          sum += c->ions().f(a, i);
          mag += std::abs(c->ions().f(a, i));
        }
        EXPECT_GT(mag, 0.1);
        EXPECT_NEAR(sum, 0.0, 1e-10 * mag)
            << "component " << a << (non_orth ? " non-orthogonal" : " orthogonal")
            << (scc ? " with charges" : "");
      }
    }
}

TEST_F(ForceStep, ScaleHalvesOnlyTheElectronicForceOfBoostedIons) {
  const Geometry g = cluster();
  const ElecSetup e = setup({Vec{0.0, 0.0, 0.0}}, 0.0, true);
  auto full = calc(true, true, g, e);
  forces_of(*full);
  // The electronic part alone, from a model without the pair potential.
  std::vector<int> m = masks;
  auto model_el = make_model(m, true);
  auto el = make_calc(*model_el, m, g, e);
  forces_of(*el);

  auto half = calc(true, true, g, e);
  half->ions().boost(2) = true;
  half->ions().boost(4) = true;
  forces_of(*half, 0.5);
  for (int i = 1; i <= full->ions().total_n_ions; ++i) {
    const bool boosted = half->ions().boost(i);
    for (int a = 1; a <= 3; ++a) {
      const double expect = boosted ? full->ions().f(a, i) - 0.5 * el->ions().f(a, i) : full->ions().f(a, i);
      EXPECT_NEAR(half->ions().f(a, i), expect, 1e-12 * (1.0 + std::abs(expect)))
          << "ion " << i << " c " << a;
    }
  }
}

TEST_F(ForceStep, EigenvectorRouteEqualsDensityMatrixRoute) {
  struct Route {
    bool non_orth;
    Geometry geo;
    ElecSetup elec;
    std::vector<int> masks;
  };
  const std::vector<Route> routes = {
      {false, small_cell(), setup(two_k, 0.3, false, 12), {mask_sp, mask_s}},
      {true, small_cell(), setup(two_k, 0.0, false), {mask_sp, mask_sd}},
      // Uniform four-orbital model: the fixed-size kernels.
      {true, cluster(), setup({Vec{0.0, 0.0, 0.0}}, 0.2, false, 20), {mask_sp, mask_sp}},
  };
  for (const Route& r : routes) {
    auto mdl = make_model(r.masks, r.non_orth);
    auto c = make_calc(*mdl, r.masks, r.geo, r.elec);
    energy_of(*c);
    eig_forces_dm(c->ham(), c->ions(), c->box(), *c->es, false, 1.0, c->ions().boost, nullptr);
    const int n = c->ions().total_n_ions;
    std::vector<double> dm(static_cast<std::size_t>(3 * n));
    for (int i = 1; i <= n; ++i)
      for (int a = 1; a <= 3; ++a) dm[static_cast<std::size_t>(3 * (i - 1) + a - 1)] = c->ions().f(a, i);
    eig_forces(c->ham(), c->ions(), c->box(), *c->es);
    for (int i = 1; i <= n; ++i)
      for (int a = 1; a <= 3; ++a) {
        const double x = dm[static_cast<std::size_t>(3 * (i - 1) + a - 1)];
        EXPECT_NEAR(c->ions().f(a, i), x, 1e-11 * (1.0 + std::abs(x))) << "ion " << i << " c " << a;
      }
  }
}

TEST_F(ForceStep, WithoutSmearingStatesAboveTheFillingCarryNoForce) {
  // Extra states beyond half the electrons are empty: the forces equal those
  // of the run that keeps only the occupied states.
  auto a = calc(true, false, cluster(), setup({Vec{0.0, 0.0, 0.0}}, 0.0, false));
  forces_of(*a);
  auto b = calc(true, false, cluster(), setup({Vec{0.0, 0.0, 0.0}}, 0.0, false, 20));
  forces_of(*b);
  for (int i = 1; i <= a->ions().total_n_ions; ++i)
    for (int k = 1; k <= 3; ++k)
      EXPECT_NEAR(a->ions().f(k, i), b->ions().f(k, i), 1e-10) << "ion " << i << " c " << k;
}

TEST_F(ForceStep, RefusalsAndThingsLeftAlone) {
  auto c = calc(false, true, cluster(), setup({Vec{0.0, 0.0, 0.0}}, 0.0, false));
  energy_of(*c);
  struct Refusal {
    int current;
    bool eigen_vect;
    const char* message;
  };
  for (const Refusal& r : std::vector<Refusal>{
           {2, false, "The eigenvectors have not been calculated cannot compute forces"},
           {0, true, "Unconstrained CG minimization is only supported in gamma-point version"},
           {1, true, "Unconstrained CG minimization is only supported in gamma-point version"},
           {4, true, "KPM is only supported in gamma-point version"}}) {
    elec_algo_type ea = c->elec_algo;
    ea.current = r.current;
    ea.eigen_vect = r.eigen_vect;
    EXPECT_THROW(forces_calc(c->ham(), c->ions(), c->box(), c->i_algo, c->elec, ea), ProgramStop);
    trace_reset();
    flush_unit(err_unit);
    EXPECT_NE(read_file("ERRKORV").find(r.message), std::string::npos) << r.message;
    open_units();
  }

  // An unknown algorithm keeps the forces of the step before and adds the
  // repulsive ones to them; without calc_stress the stress is not touched.
  const int n = c->ions().total_n_ions;
  auto snapshot = [&] {
    std::vector<double> f(static_cast<std::size_t>(3 * n));
    for (int i = 1; i <= n; ++i)
      for (int a = 1; a <= 3; ++a) f[static_cast<std::size_t>(3 * (i - 1) + a - 1)] = c->ions().f(a, i);
    return f;
  };
  c->i_algo.calc_stress = false;
  forces_calc(c->ham(), c->ions(), c->box(), c->i_algo, c->elec, c->elec_algo);
  const std::vector<double> before = snapshot();
  c->box().cell.sig(1, 2) = 7.0;
  elec_algo_type ea = c->elec_algo;
  ea.current = 9;
  forces_calc(c->ham(), c->ions(), c->box(), c->i_algo, c->elec, ea);
  const std::vector<double> after = snapshot();
  c->ions().f_of_t.fill(0.0);
  calc_classical_forces(c->box(), c->ions(), *model);
  const std::vector<double> rep = snapshot();
  double rep_max = 0.0;
  for (std::size_t k = 0; k < rep.size(); ++k) {
    rep_max = std::max(rep_max, std::abs(rep[k]));
    EXPECT_NEAR(after[k] - before[k], rep[k], 1e-12);
  }
  EXPECT_GT(rep_max, 0.01);
  EXPECT_EQ(c->box().cell.sig(1, 2), 7.0);
}

TEST_F(ForceStep, EigenvectorsStreamedThroughTheFileGiveTheSameForces) {
  // Off the zone centre only, and a set whose one buffer serves a real
  // (zone-centre) k-point first and then complex ones, and the other way round.
  const std::vector<Vec> centre_last = {Vec{0.27, 0.19, -0.33}, Vec{0.0, 0.0, 0.0}};
  for (const std::vector<Vec>& ks : {two_k, mixed_k, centre_last}) {
    const ElecSetup e = setup(ks, 0.0, false);
    auto a = calc(true, false, small_cell(), e);
    forces_of(*a);
    auto b = calc(true, false, small_cell(), e);
    b->es->n_psi_mem = 1;  // one k-point in memory: the others go through "WFS"
    b->es->psi_k = &b->es->psi(1);
    forces_of(*b);
    for (int i = 1; i <= a->ions().total_n_ions; ++i)
      for (int k = 1; k <= 3; ++k) EXPECT_NEAR(b->ions().f(k, i), a->ions().f(k, i), 1e-12) << "ion " << i;
    for (int x = 1; x <= 3; ++x)
      for (int y = 1; y <= 3; ++y) EXPECT_NEAR(b->box().cell.sig(x, y), a->box().cell.sig(x, y), 1e-14);
  }
}

TEST_F(ForceStep, ClassicalOnlyModelHasOnlyTheRepulsivePart) {
  auto c = calc(false, true, small_cell(), setup({Vec{0.0, 0.0, 0.0}}, 0.0, false));
  forces_of(*c);
  c->run->model.classical_only = true;
  c->ions().f_of_t.fill(3.0);
  c->box().cell.sig(2, 3) = 5.0;
  forces_calc(c->ham(), c->ions(), c->box(), c->i_algo, c->elec, c->elec_algo);
  const int n = c->ions().total_n_ions;
  RealArray2 f(3, n);
  for (int i = 1; i <= n; ++i)
    for (int a = 1; a <= 3; ++a) f(a, i) = c->ions().f(a, i);
  std::array<double, 9> s{};
  c->ions().f_of_t.fill(0.0);
  calc_classical_forces(c->box(), c->ions(), *model, Mat3View{s.data()});
  const double vol = *c->box().cell.vol;
  for (int i = 1; i <= n; ++i)
    for (int a = 1; a <= 3; ++a) EXPECT_NEAR(f(a, i), c->ions().f(a, i), 1e-14);
  for (int y = 1; y <= 3; ++y)
    for (int x = 1; x <= 3; ++x)
      EXPECT_NEAR(c->box().cell.sig(x, y), s[static_cast<std::size_t>(x - 1 + 3 * (y - 1))] / vol, 1e-14);
}

// The force step keeps its density matrices out of the Hamiltonian's block
// stores (in storage of their own or in the dense matrices of the solves,
// dead by then): the stores hold what they held before it, and the
// eigenvalues of the solver are as the ground state left them (the charge
// response, not asked for here, solves again and leaves its own). With a
// non-orthogonal model, on-site terms, smearing and general k-points every
// density-matrix block of the step is in use.
TEST_F(ForceStep, StepLeavesTheHamiltonianAndTheEigenvaluesAlone) {
  auto c = calc(true, true, small_cell(), setup(two_k, 0.2, false, 6));
  c->i_algo.calc_stress = true;
  energy_of(*c);
  ASSERT_TRUE(c->ham().model->env_onsite);
  // A step without charge shift or projections builds its dense matrices
  // straight from the model and leaves the block stores unset: they are given
  // a pattern of their own here, which the force step must leave as it is.
  double mark = 0.5;
  for (RealArray2* a : {&c->ham().h_ab, &c->ham().im_h_ab, &c->ham().s_ab, &c->ham().im_s_ab})
    for (std::int64_t q = 0; q < a->size(); ++q) a->data()[q] = (mark += 0.25);
  const RealArray2 h = c->ham().h_ab, im_h = c->ham().im_h_ab, s = c->ham().s_ab, im_s = c->ham().im_s_ab;
  const RealArray1 ework = c->es->ework;
  forces_calc(c->ham(), c->ions(), c->box(), c->i_algo, c->elec, c->elec_algo);
  const auto same = [](const auto& a, const auto& b) {
    if (a.size() != b.size()) return false;
    for (std::int64_t q = 0; q < a.size(); ++q)
      if (a.data()[q] != b.data()[q]) return false;
    return true;
  };
  EXPECT_TRUE(same(c->ham().h_ab, h));
  EXPECT_TRUE(same(c->ham().im_h_ab, im_h));
  EXPECT_TRUE(same(c->ham().s_ab, s));
  EXPECT_TRUE(same(c->ham().im_s_ab, im_s));
  EXPECT_TRUE(same(c->es->ework, ework));
}

TEST_F(ForceStep, RepeatedStepAllocatesNothing) {
  // The cost of the force step against the eigen-solve is measured by the
  // benchmark (bench/korv_bench); here the second step must reuse its storage.
  SiliconSetup set;
  set.n_cells = 2;
  set.extra_states = 0;
  set.distortion = 0.02;
  auto si = make_silicon(set);
  si->i_algo.calc_stress = true;
  gs_calc(si->box, si->sys, si->elec, si->algo, si->ham, false);
  forces_calc(si->ham, si->box.ions, si->box, si->i_algo, si->elec, si->algo);
  const std::int64_t mem = get_allocated_memory();
  forces_calc(si->ham, si->box.ions, si->box, si->i_algo, si->elec, si->algo);
  EXPECT_EQ(get_allocated_memory(), mem);

  // Diamond under a small distortion: the forces sum to zero.
  for (int c = 1; c <= 3; ++c) {
    double sum = 0.0;
    for (int i = 1; i <= si->box.ions.total_n_ions; ++i) sum += si->box.ions.f(c, i);
    EXPECT_NEAR(sum, 0.0, 1e-8);
  }
}

// The density matrices of the force step formed by the kernels for AVX2
// processors and by the portable ones: the same digits of every force and
// of the stress, at the zone centre (real) and at a k-point off it (complex).
TEST_F(ForceStep, EitherSetOfDensityKernelsGivesTheSameDigits) {
  SiliconSetup set;
  set.n_cells = 2;
  set.distortion = 0.05;
  set.k_frac = {Vec{0.0, 0.0, 0.0}, Vec{0.25, 0.125, 0.0}};
  auto si = make_silicon(set);
  si->i_algo.calc_stress = true;
  gs_calc(si->box, si->sys, si->elec, si->algo, si->ham, false);
  const ions_type& ions = si->box.ions;
  std::vector<double> runs[2];
  for (const bool vectorised : {true, false}) {
    set_density_kernels_vectorised(vectorised);
    forces_calc(si->ham, si->box.ions, si->box, si->i_algo, si->elec, si->algo);
    std::vector<double>& v = runs[vectorised ? 0 : 1];
    for (int i = 1; i <= ions.total_n_ions; ++i)
      for (int c = 1; c <= 3; ++c) v.push_back(ions.f(c, i));
    for (int b = 1; b <= 3; ++b)
      for (int a = 1; a <= 3; ++a) v.push_back(si->box.cell.sig(a, b));
  }
  set_density_kernels_vectorised(true);
  // Where the processor has no AVX2 kernels (or is not x86) the portable ones ran twice.
  if (!density_kernels_vectorised()) std::cout << "note: the AVX2 kernels do not run on this processor\n";
  double largest = 0.0;
  for (double x : runs[1]) largest = std::max(largest, std::abs(x));
  EXPECT_GT(largest, 1e-3);
  ASSERT_EQ(runs[0].size(), runs[1].size());
  for (std::size_t e = 0; e < runs[0].size(); ++e) EXPECT_EQ(runs[0][e], runs[1][e]) << "entry " << e;
}

// As in molecular dynamics: the ions move, the lists are rebuilt and gain
// entries, and the force step reuses (and grows) what it kept from the
// configuration before. Its density matrices lie in the storage of the dense
// matrices of the ground-state step, which the solves leave dead; the step
// gives it back to them, whole, for the next build.
TEST_F(ForceStep, ForcesAfterTheNeighbourListsGrowEqualThoseOfAFreshRun) {
  const std::vector<std::vector<Vec>> k_sets = {{Vec{0.0, 0.0, 0.0}},
                                                {Vec{0.0, 0.0, 0.0}, Vec{0.25, 0.0, 0.0}}};
  for (const std::vector<Vec>& ks : k_sets) {
    SCOPED_TRACE(ks.size() == 1 ? "zone centre" : "zone centre and a point off it");
    SiliconSetup start, moved;
    start.n_cells = moved.n_cells = 2;
    start.k_frac = moved.k_frac = ks;
    start.distortion = 0.0;
    moved.distortion = 0.35;
    auto fresh = make_silicon(moved);
    auto si = make_silicon(start);
    for (Silicon* s : {fresh.get(), si.get()}) s->i_algo.calc_stress = true;

    gs_calc(si->box, si->sys, si->elec, si->algo, si->ham, false);
    // The dense matrices: where their storage lies, and their bounds.
    eig_state_type& es = *si->elec.eig_state;
    const auto dense = [&es] {
      std::vector<std::array<std::int64_t, 3>> d;
      for (const RealArray2* a : {&es.h_re, &es.s_re, &es.x})
        d.push_back({reinterpret_cast<std::intptr_t>(a->data()), a->extent(1), a->extent(2)});
      for (const ComplexArray2* a : {&es.h_ij, &es.s_ij})
        d.push_back({reinterpret_cast<std::intptr_t>(a->data()), a->extent(1), a->extent(2)});
      return d;
    };
    const auto before_step = dense();
    forces_calc(si->ham, si->box.ions, si->box, si->i_algo, si->elec, si->algo);
    EXPECT_EQ(dense(), before_step);
    const auto most_neighbours = [](const ions_type& ions) {
      int m = 0;
      for (int i = 1; i <= ions.total_n_ions; ++i) m = std::max(m, ions.nn_list(i).n);
      return m;
    };
    const int before = most_neighbours(si->box.ions);

    ions_type& ions = si->box.ions;
    for (int i = 1; i <= ions.total_n_ions; ++i)
      for (int c = 1; c <= 3; ++c) ions.r(c, i) = fresh->box.ions.r(c, i);
    box_ions_fill_sb(si->box);
    pbc_calc_nn_lists(si->box);
    kpt_reinit_phase(si->kpt, ions.total_n_ions, ions.ub_n_nn, si->box.ic_list.n);
    kpt_calc_phase_factors(si->kpt, ions.nn_list, ions.pdist.l_n, ions.pdist.l2g, si->box.ic_list);
    ASSERT_GT(most_neighbours(ions), before);

    for (Silicon* s : {fresh.get(), si.get()}) {
      gs_calc(s->box, s->sys, s->elec, s->algo, s->ham, false);
      forces_calc(s->ham, s->box.ions, s->box, s->i_algo, s->elec, s->algo);
    }
    for (int i = 1; i <= ions.total_n_ions; ++i)
      for (int c = 1; c <= 3; ++c) EXPECT_NEAR(ions.f(c, i), fresh->box.ions.f(c, i), 1e-11) << i << " " << c;
    for (int b = 1; b <= 3; ++b)
      for (int a = 1; a <= 3; ++a)
        EXPECT_NEAR(si->box.cell.sig(a, b), fresh->box.cell.sig(a, b), 1e-11) << a << " " << b;
  }
}

// The forces and the stress of a run whose memory was arranged on huge pages
// (heap and library buffers) and of one whose platform offers none of the
// means, each in a process of its own: the same digits.
TEST_F(ForceStep, ResultsDoNotDependOnTheMemoryArrangement) {
  auto run_in_child = [](bool arranged, std::vector<double>& out) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t pid = fork();
    if (pid == 0) {
      close(fds[0]);
      // The parent's worker threads do not live on in the child.
      set_thread_count(1);
      const huge_page_platform_type platform = arranged ? huge_page_platform() : huge_page_platform_type{};
      heap_on_huge_pages(platform);
      blas_buffers_on_huge_pages(4, platform);
      SiliconSetup set;
      set.distortion = 0.04;
      set.k_frac = {Vec{0.0, 0.0, 0.0}, Vec{0.25, 0.125, 0.0}};
      auto si = make_silicon(set);
      si->i_algo.calc_stress = true;
      gs_calc(si->box, si->sys, si->elec, si->algo, si->ham, false);
      forces_calc(si->ham, si->box.ions, si->box, si->i_algo, si->elec, si->algo);
      std::vector<double> v{si->sys.e_pot};
      for (int i = 1; i <= si->box.ions.total_n_ions; ++i)
        for (int c = 1; c <= 3; ++c) v.push_back(si->box.ions.f(c, i));
      for (int b = 1; b <= 3; ++b)
        for (int a = 1; a <= 3; ++a) v.push_back(si->box.cell.sig(a, b));
      const ssize_t bytes = static_cast<ssize_t>(v.size() * sizeof(double));
      std::_Exit(write(fds[1], v.data(), static_cast<std::size_t>(bytes)) == bytes ? 0 : 1);
    }
    close(fds[1]);
    out.assign(1 + 3 * 8 + 9, 0.0);
    const std::size_t want = out.size() * sizeof(double);
    std::size_t got = 0;
    while (got < want) {
      const ssize_t r = read(fds[0], reinterpret_cast<char*>(out.data()) + got, want - got);
      if (r <= 0) break;
      got += static_cast<std::size_t>(r);
    }
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_EQ(got, want);
  };
  std::vector<double> arranged, plain;
  run_in_child(true, arranged);
  run_in_child(false, plain);
  ASSERT_EQ(arranged.size(), plain.size());
  double largest = 0.0;
  for (std::size_t e = 1; e < plain.size(); ++e) largest = std::max(largest, std::abs(plain[e]));
  EXPECT_GT(largest, 1e-3);
  for (std::size_t e = 0; e < plain.size(); ++e) EXPECT_EQ(arranged[e], plain[e]) << "entry " << e;
}

}  // namespace
}  // namespace korv::test
