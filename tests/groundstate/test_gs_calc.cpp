// The ground-state step: band and electronic energies against an independent diagonalisation of
// brute-force H(k), S(k); local energies with a pair potential; the refusals of the other solvers;
// the timing line; a classical-only model; and diamond silicon with a published sp parameter set
// (open gap, electron count, invariance under rigid translation and ion order). A disabled
// benchmark compares the whole step with its eigen-solves for 512 and 216 silicon atoms.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "core/timing_module.hpp"
#include "groundstate/diag_module.hpp"
#include "groundstate/gs_module.hpp"
#include "groundstate/secular_module.hpp"
#include "hamiltonian/tb_hs_module.hpp"
#include "neighbours/pbc_module.hpp"
#include "secular_test_util.hpp"
#include "silicon_test_util.hpp"
#include "text_patterns.hpp"

namespace korv::test {
namespace {

// ---------------------------------------------------------------------------
// Energies against a brute-force diagonalisation
// ---------------------------------------------------------------------------

struct BandCase {
  const char* name;
  bool non_orthogonal;
  int algorithm;
  friend void PrintTo(const BandCase& c, std::ostream* os) { *os << c.name; }
};

class GsBandEnergy : public HamFiles, public ::testing::WithParamInterface<BandCase> {};

TEST_P(GsBandEnergy, MatchesIndependentDiagonalisation) {
  const BandCase& c = GetParam();
  const auto model = make_model({mask_sp, mask_s}, c.non_orthogonal, 31);
  const Geometry g = four_ion_cell();
  const double n_el = neutral_electrons(g, sp_s_species);
  const int n_occ = static_cast<int>(n_el / 2);
  // Two states above the occupied ones: computed, but empty.
  auto gs = make_gs_system(*model, g, two_kpoints(), sp_s_species, n_el, n_occ + 2);
  gs->algo.current = c.algorithm;
  gs_calc(gs->box, gs->sys, gs->elec, gs->algo, gs->ham, false);

  double e_band = 0.0;
  const kpt_type& kpt = gs->kpt;
  for (int k = 1; k <= kpt.n; ++k) {
    ComplexArray2 h, s;
    brute_hs(*model, g, k_vector(kpt, k), h, s);
    const DenseEigen ref = dense_eigen(h, s, c.non_orthogonal);
    for (int i = 1; i <= gs->es->n_states; ++i)
      EXPECT_NEAR(gs->es->en_i(i, k), ref.e[static_cast<std::size_t>(i - 1)], 1e-9)
          << "k " << k << " state " << i;
    for (int i = 1; i <= n_occ; ++i) e_band += 2.0 * kpt.weight(k) * ref.e[static_cast<std::size_t>(i - 1)];
  }
  // The free-atom reference: ion count times free-atom energy, per species.
  double e_ref = 0.0;
  for (int t : g.type) e_ref += model->e_atom(t);

  EXPECT_NEAR(gs->es->e_band, e_band, 1e-9 * std::abs(e_band));
  EXPECT_NEAR(gs->elec.energy, e_band - e_ref, 1e-9 * std::abs(e_band));
  EXPECT_DOUBLE_EQ(gs->sys.e_pot, gs->elec.energy);
  EXPECT_NEAR(gs->sys.e_ref, e_ref, 1e-12 * std::abs(e_ref));
  for (int a = 1; a <= 4; ++a) EXPECT_EQ(gs->ions().qion(a), 0.0);
}

INSTANTIATE_TEST_SUITE_P(Models, GsBandEnergy,
                         ::testing::Values(BandCase{"OrthogonalStore", false, 2},
                                           BandCase{"OrthogonalDense", false, 3},
                                           BandCase{"NonOrthogonalStore", true, 2},
                                           BandCase{"NonOrthogonalDense", true, 3}),
                         [](const auto& info) { return std::string(info.param.name); });

/// The four-ion cell with a pair potential on every pair.
std::unique_ptr<tb_model_type> model_with_pair_potential(bool non_orthogonal) {
  auto m = make_model({mask_sp, mask_s}, non_orthogonal, 31);
  m->pair_pot_used = true;
  m->core_radii_read = true;
  for (int p = 1; p <= m->n_pairs; ++p) {
    m->param(p).core_ri = 0.5;
    m->param(p).core_ro = 3.3;
  }
  return m;
}

TEST_F(HamFiles, LocalEnergiesAddUpToBandAndRepulsiveEnergy) {
  const auto model = model_with_pair_potential(true);
  const Geometry g = four_ion_cell();
  const double n_el = neutral_electrons(g, sp_s_species);
  auto gs = make_gs_system(*model, g, two_kpoints(), sp_s_species, n_el, static_cast<int>(n_el / 2));
  ions_type& ions = gs->ions();
  ions.e_local.fill(99.0);  // cleared by the step
  for (int step = 0; step < 2; ++step) {
    gs_calc(gs->box, gs->sys, gs->elec, gs->algo, gs->ham, true);
    double e_sum = 0.0, electrons = 0.0;
    for (int a = 1; a <= 4; ++a) {
      e_sum += ions.e_local(a);
      electrons += ions.qion(a) + gs->scc.qi0(a);
    }
    ASSERT_GT(gs->sys.e_rep, 0.0);
    EXPECT_NEAR(gs->sys.e_pot, gs->elec.energy + gs->sys.e_rep, 1e-12 * std::abs(gs->sys.e_pot));
    EXPECT_NEAR(e_sum, gs->elec.energy + gs->sys.e_ref + gs->sys.e_rep, 1e-9 * std::abs(e_sum));
    EXPECT_NEAR(electrons, n_el, 1e-9);
  }
}

// ---------------------------------------------------------------------------
// Refusals, timing line, classical-only model
// ---------------------------------------------------------------------------

class GsRefusal : public HamFiles, public ::testing::WithParamInterface<int> {};

TEST_P(GsRefusal, OtherSolversStopTheRun) {
  const auto model = make_model({mask_sp, mask_s}, false, 31);
  const Geometry g = four_ion_cell();
  auto gs = make_gs_system(*model, g, two_kpoints(), sp_s_species, neutral_electrons(g, sp_s_species), 5);
  gs->algo.current = GetParam();
  EXPECT_THROW(gs_calc(gs->box, gs->sys, gs->elec, gs->algo, gs->ham, false), ProgramStop);
  const std::string err = read_file("ERRKORV");
  if (GetParam() >= 0 && GetParam() <= 4) {
    EXPECT_NE(err.find("FIX CALL TO TB_HS_CALC FIRST"), std::string::npos) << err;
  } else {
    EXPECT_NE(err.find("unknown electronic algorithm"), std::string::npos) << err;
  }
  EXPECT_NE(err.find("Occured in procedure gs_calc in module gs_module"), std::string::npos) << err;
}

INSTANTIATE_TEST_SUITE_P(Algorithms, GsRefusal, ::testing::Values(0, 1, 4, 7, -1));

// A model value that is no number (NaN) makes H(k) non-finite; the step stops
// naming the k-point, the pair of ions whose block holds the first such
// element of the upper triangle, and the parameter file, instead of handing
// the matrix to the solver (which returned success with fewer eigenvalues).
TEST_F(HamFiles, NonFiniteHamiltonianNamesTheIonPair) {
  auto si = test::make_silicon({});
  // The p on-site energy enters only the p diagonal of each ion's own block;
  // the orbitals of ion 1 are rows 1 (s) and 2 to 4 (p).
  si->model.param(1).onsite_p.a = std::nan("");
  EXPECT_THROW(gs_calc(si->box, si->sys, si->elec, si->algo, si->ham, false), ProgramStop);
  const std::string err = read_file("ERRKORV");
  EXPECT_NE(err.find("Occured in procedure solve_secular_eqn in module secular_module"), std::string::npos)
      << err;
  EXPECT_NE(
      err.find("H(k) of k-point 1 holds a non-finite element in the block of ions 1 and 1 (row 2, column 2)"),
      std::string::npos)
      << err;
  EXPECT_NE(err.find("a parameter of TBPARAM or a k-point is out of range"), std::string::npos) << err;
}

// At k = 0 the real drivers solve the step, but trace lines (and reports)
// name the complex wrappers the step stands for.
TEST_F(HamFiles, RealSolveAtGammaTracesUnderTheComplexWrapperNames) {
  struct Case {
    bool non_orthogonal;
    char vectors;
    const char* wrapper;
    const char* driver;
  };
  for (const Case& c : {Case{true, 'v', "calc_gen_eigen_vectors_complex", "calc_gen_eigen_complex_lp"},
                        Case{true, 'n', "calc_gen_eigen_values_complex", "calc_gen_eigen_complex_lp"},
                        Case{false, 'v', "calc_eigen_vectors_complex", "calc_eigen_complex_lp"},
                        Case{false, 'n', "calc_eigen_values_complex", "calc_eigen_complex_lp"}}) {
    SCOPED_TRACE(c.wrapper);
    const auto model = make_model({mask_sp, mask_s}, c.non_orthogonal, 31);
    const Geometry g = four_ion_cell();
    auto gs =
        make_gs_system(*model, g, {Vec{0.0, 0.0, 0.0}}, sp_s_species, neutral_electrons(g, sp_s_species), 5);
    debug = 1;
    ::testing::internal::CaptureStdout();
    solve_secular(*gs, 'g', c.vectors, false);
    flush_unit(stdout_unit);
    const std::string out = ::testing::internal::GetCapturedStdout();
    debug = 0;
    EXPECT_NE(out.find(std::string("Entering diag_module:") + c.wrapper + " on PE="), std::string::npos)
        << out;
    EXPECT_NE(out.find(std::string(".Entering diag_module:") + c.driver + " on PE="), std::string::npos)
        << out;
    // The matrices are built by the real builder (straight into the dense
    // matrices: no charge shift, no projections); the solver shows no real name.
    EXPECT_NE(out.find("tb_hs_module:calc_hs_ij_real"), std::string::npos) << out;
    EXPECT_FALSE(test::contains(out, "diag_module:[a-z_]*_real")) << out;
  }
}

TEST_F(HamFiles, EveryStepWritesOneTimingLine) {
  const auto model = make_model({mask_sp, mask_s}, false, 31);
  const Geometry g = four_ion_cell();
  auto gs = make_gs_system(*model, g, two_kpoints(), sp_s_species, neutral_electrons(g, sp_s_species), 5);
  for (int step = 1; step <= 3; ++step) {
    gs_calc(gs->box, gs->sys, gs->elec, gs->algo, gs->ham, step == 2);
    flush_unit(timings_unit);
    EXPECT_EQ(count_lines_with("timings", " gs_calc "), step);
  }
}

TEST_F(HamFiles, ClassicalOnlyModelGivesTheRepulsiveEnergyAlone) {
  auto model = model_with_pair_potential(false);
  model->classical_only = true;
  const Geometry g = four_ion_cell();
  TestSystem ts;
  build_box(ts, *model, g);
  system_state_type& sys = ts.sys;
  sys.e_ref = -4.0;
  elec_type elec;
  elec.energy = 123.0;
  elec_algo_type algo;
  algo.current = 2;
  ts.ions().e_local.fill(5.0);
  ts.ham.model = model.get();
  gs_calc(ts.box, sys, elec, algo, ts.ham, true);
  ASSERT_GT(sys.e_rep, 0.0);
  EXPECT_EQ(sys.e_pot, sys.e_rep);
  EXPECT_EQ(elec.energy, 123.0);
  EXPECT_EQ(sys.e_ref, -4.0);
  double e_sum = 0.0;
  for (int a = 1; a <= 4; ++a) e_sum += ts.ions().e_local(a);
  EXPECT_NEAR(e_sum, sys.e_rep, 1e-12 * sys.e_rep);
  flush_unit(timings_unit);
  EXPECT_EQ(count_lines_with("timings", " gs_calc "), 1);
}

// ---------------------------------------------------------------------------
// Diamond silicon
// ---------------------------------------------------------------------------

const std::vector<Vec> si_kpoints = {Vec{0.0, 0.0, 0.0}, Vec{0.3, 0.1, 0.2}};

TEST_F(HamFiles, SiliconIsABoundSemiconductorWithNeutralAtoms) {
  SiliconSetup set;
  set.k_frac = si_kpoints;
  auto si = make_silicon(set);
  ASSERT_TRUE(si->model.non_orthogonal);
  ASSERT_EQ(si->ham.desc.n_dim, 32);
  gs_calc(si->box, si->sys, si->elec, si->algo, si->ham, true);
  const eig_state_type& es = *si->es;

  // Silicon is a semiconductor: the lowest empty level lies well above the highest filled one.
  EXPECT_GT(es.gap, 0.5);
  EXPECT_LT(es.gap, 5.0);
  double lumo = 1e300, homo = -1e300;
  for (int k = 1; k <= si->kpt.n; ++k) {
    homo = std::max(homo, es.en_i(16, k));
    lumo = std::min(lumo, es.en_i(17, k));
  }
  EXPECT_NEAR(es.gap, lumo - homo, 1e-12);

  // 32 valence electrons, 4 on every (equivalent) atom.
  double electrons = 0.0, e_sum = 0.0;
  for (int a = 1; a <= 8; ++a) {
    electrons += si->box.ions.qion(a) + si->scc.qi0(a);
    EXPECT_NEAR(si->box.ions.qion(a), 0.0, 1e-8) << "ion " << a;
    e_sum += si->box.ions.e_local(a);
  }
  EXPECT_NEAR(electrons, 32.0, 1e-9);
  EXPECT_NEAR(e_sum, es.e_band, 1e-9 * std::abs(es.e_band));
  // Bound relative to the free atoms, every atom the same share.
  EXPECT_LT(si->elec.energy, 0.0);
  for (int a = 2; a <= 8; ++a) EXPECT_NEAR(si->box.ions.e_local(a), si->box.ions.e_local(1), 1e-8);
}

TEST_F(HamFiles, SiliconEnergyIgnoresTranslationIonOrderAndMatrixRoad) {
  SiliconSetup base;
  base.k_frac = si_kpoints;
  auto ref = make_silicon(base);
  gs_calc(ref->box, ref->sys, ref->elec, ref->algo, ref->ham, false);
  const double e0 = ref->elec.energy;

  struct Variant {
    const char* name;
    Vec shift;
    bool reverse;
    int algorithm;
  };
  for (const Variant& v : {Variant{"translated", Vec{0.37, -0.81, 1.23}, false, 2},
                           Variant{"reversed", Vec{0.0, 0.0, 0.0}, true, 2},
                           Variant{"translated and reversed, dense", Vec{-2.1, 0.4, 0.9}, true, 3}}) {
    SiliconSetup set = base;
    set.shift = v.shift;
    set.reverse = v.reverse;
    auto si = make_silicon(set);
    si->algo.current = v.algorithm;
    gs_calc(si->box, si->sys, si->elec, si->algo, si->ham, false);
    EXPECT_NEAR(si->elec.energy, e0, 1e-9 * std::abs(e0)) << v.name;
    for (int k = 1; k <= si->kpt.n; ++k)
      for (int i = 1; i <= si->es->n_states; ++i)
        EXPECT_NEAR(si->es->en_i(i, k), ref->es->en_i(i, k), 1e-9) << v.name << " k " << k << " state " << i;
  }
}

// ---------------------------------------------------------------------------
// Cost of the step over its eigen-solves (run with --gtest_also_run_disabled_tests)
// ---------------------------------------------------------------------------

struct CostCase {
  const char* name;
  int n_cells;
  std::vector<Vec> k_frac;
  friend void PrintTo(const CostCase& c, std::ostream* os) { *os << c.name; }
};

class GsCost : public HamFiles, public ::testing::WithParamInterface<CostCase> {};

TEST_P(GsCost, DISABLED_StepAddsLittleOverEigenSolves) {
  const CostCase& c = GetParam();
  SiliconSetup set;
  set.n_cells = c.n_cells;
  set.k_frac = c.k_frac;
  auto si = make_silicon(set);
  const double t0 = timeofday();
  gs_calc(si->box, si->sys, si->elec, si->algo, si->ham, false);
  const double t_step = timeofday() - t0;

  // The same eigen-solves alone, on the same matrices.
  eig_state_type& es = *si->es;
  double t_solve = 0.0;
  RealArray2 z;
  diag_work_type work;
  for (int k = 1; k <= si->kpt.n; ++k) {
    if (kpt_at_gamma(si->kpt, k)) {
      // The step solves a k-point at the zone centre real.
      calc_hs_real(si->ham, si->box.ions, si->box);
      get_hs_ij_real(si->ham, &es.h_re, &es.s_re);
      if (!z.allocated()) z = RealArray2(es.n_dim, es.n_dim);
      const double t1 = timeofday();
      calc_eigen_real_as_complex(es.h_re, &es.s_re, es.n_dim, es.ework, &z, es.diag_distr, work);
      t_solve += timeofday() - t1;
      continue;
    }
    calc_hs_complex(si->ham, si->box.ions, si->box, si->kpt, k);
    get_hs_ij_complex(si->ham, si->kpt, k, &es.h_ij, &es.s_ij);
    const double t1 = timeofday();
    calc_gen_eigen_vectors_complex(es.h_ij, es.s_ij, es.n_dim, es.ework, es.x, es.diag_distr, work);
    t_solve += timeofday() - t1;
  }
  const double ratio = t_step / t_solve;
  std::printf("%s: n_dim %d, %d k-points: step %.3f s, eigen-solves %.3f s, ratio %.3f\n", c.name, es.n_dim,
              si->kpt.n, t_step, t_solve, ratio);
  EXPECT_LE(ratio, 1.15);
}

INSTANTIATE_TEST_SUITE_P(Silicon, GsCost,
                         ::testing::Values(CostCase{"Si512Gamma", 4, {Vec{0.0, 0.0, 0.0}}},
                                           CostCase{"Si216FourK",
                                                    3,
                                                    {Vec{0.0, 0.0, 0.0}, Vec{0.5, 0.0, 0.0},
                                                     Vec{0.0, 0.5, 0.0}, Vec{0.25, 0.25, 0.25}}}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace korv::test
