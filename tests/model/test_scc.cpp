// The self-consistent-charge record: creation, potentials, energy terms and release.
#include <gtest/gtest.h>

#include "core/allocate_module.hpp"
#include "core/settings_module.hpp"
#include "model/scc_model_module.hpp"
#include "model_test_util.hpp"

namespace korv {
namespace {

// Three ions: two of species 1 (4 valence electrons, U = 2 eV), one of
// species 2 (1 electron, no Hubbard value).
class Scc : public test::ModelFiles {
 protected:
  // The charges 0.5 and -0.25 are exact in binary, so their products can be compared with
  // EXPECT_EQ. Ion 3 has a charge but no Hubbard value: it counts in the electron numbers and
  // leaves the potential terms unchanged.
  void SetUp() override {
    test::ModelFiles::SetUp();
    sys.build({{0, 0, 0}, {2, 0, 0}, {0, 2, 0}}, {1, 1, 2}, 2);
    atomic_type_init_num(sys.ions.species(1), 14);
    atomic_type_init_num(sys.ions.species(2), 1);
    sys.ions.species(1).hubbard_u = 2.0;
    sys.ions.qion(1) = 0.5;
    sys.ions.qion(2) = -0.25;
    sys.ions.qion(3) = 0.1;
  }
  // The record keeps pointers to sys.ions and state, so both are declared before scc and outlive
  // it when the fixture is destroyed.
  test::TestSystem sys;
  system_state_type state;
  scc_type scc;
};

TEST_F(Scc, CreationFromTheSpecies) {
  // With the correction on, a third argument of 2 leaves the history arrays unallocated, while 1
  // requests them.
  scc_model_init(sys.ions, state, 2, true, 0.1, scc);
  EXPECT_EQ(scc.ions, &sys.ions);
  EXPECT_EQ(scc.sys, &state);
  EXPECT_EQ(scc.qi0(1), 4.0);
  EXPECT_EQ(scc.qi0(3), 1.0);
  EXPECT_EQ(scc.uu(2), 2.0);
  EXPECT_EQ(scc.uu(3), 0.0);
  EXPECT_EQ(scc.n0, 9.0);
  EXPECT_TRUE(scc.on);
  EXPECT_FALSE(scc.history);
  EXPECT_TRUE(scc.qi_1.allocated() && scc.qi_2.allocated() && scc.qaux_1.allocated());
  EXPECT_FALSE(scc.qi_3.allocated() || scc.qi_4.allocated() || scc.qaux_2.allocated() ||
               scc.qaux_4.allocated());
  EXPECT_EQ(scc.heff, nullptr);
  // The counter is read after creation and before release; the difference must be six arrays of
  // three 8-byte values, 144 bytes.
  const auto before = get_allocated_memory();
  scc_model_fine(scc);
  EXPECT_FALSE(scc.qi0.allocated() || scc.qi_1.allocated());
  EXPECT_EQ(get_allocated_memory(), before - 6 * 3 * 8);
}

TEST_F(Scc, HistoryFlagAllocatesEveryWorkArray) {
  scc_model_init(sys.ions, state, 1, true, 0.0, scc);
  EXPECT_TRUE(scc.history);
  EXPECT_TRUE(scc.qi_3.allocated() && scc.qi_4.allocated() && scc.qaux_2.allocated() &&
              scc.qaux_3.allocated() && scc.qaux_4.allocated());
  scc_model_fine(scc);
  EXPECT_FALSE(scc.qaux_4.allocated());
}

TEST_F(Scc, CorrectionOffIsTheChemicalPotentialTerm) {
  scc_model_init(sys.ions, state, 1, false, 0.0, scc);
  EXPECT_FALSE(scc.qi_1.allocated());
  EXPECT_EQ(get_scc_detot(scc, 0.0), 0.0);
  // The total uses the neutral electron count, 0.5 * 9 = 4.5, whereas the local shares below use
  // each ion's qi0 + qion, such as 4 - 0.25 = 3.75 for ion 2.
  EXPECT_EQ(get_scc_detot(scc, 0.5), 4.5);
  RealArray1 e(3);
  get_scc_deloc(scc, 0.0, e);
  for (double v : e.flat()) EXPECT_EQ(v, 0.0);
  get_scc_deloc(scc, 2.0, e);
  EXPECT_EQ(e(1), 2.0 * 4.5);
  EXPECT_EQ(e(2), 2.0 * 3.75);
  EXPECT_EQ(e(3), 2.0 * 1.1);
}

TEST_F(Scc, PotentialsAndEnergyByHand) {
  scc_model_init(sys.ions, state, 2, true, 0.0, scc);
  // The energy routines read the potentials stored in scc.qaux, so these must be computed from the
  // charges first.
  cal_charge_aux(scc, sys.ions.qion, scc.qaux);
  EXPECT_EQ(scc.qaux(1), 1.0);  // U 2 times q 0.5
  EXPECT_EQ(scc.qaux(2), -0.5);
  EXPECT_EQ(scc.qaux(3), 0.0);  // no Hubbard value
  // mu N0 - sum qaux (q/2 + qi0): ion 1 -(0.25 + 4), ion 2 +0.5 (-0.125 + 4)
  const double want = 0.3 * 9.0 - 1.0 * (0.25 + 4.0) + 0.5 * (-0.125 + 4.0);
  // In numbers this is 2.7 - 4.25 + 1.9375 = 0.3875; the local shares add up to 0.3 * 0.35 = 0.105
  // more.
  EXPECT_DOUBLE_EQ(get_scc_detot(scc, 0.3), want);
  RealArray1 e(3);
  get_scc_deloc(scc, 0.3, e);
  // the local shares count the ions' electrons, qion + qi0, with mu
  EXPECT_DOUBLE_EQ(e(1) + e(2) + e(3), want + 0.3 * (0.5 - 0.25 + 0.1));
  EXPECT_DOUBLE_EQ(e(1), 4.5 * 0.3 - 4.25);
  // the single-ion case: U 2, q 0.5, qi0 4 and mu 0 give -4.25
  EXPECT_DOUBLE_EQ(-scc.qaux(1) * (0.5 * 0.5 + 4.0), -4.25);
}

TEST_F(Scc, NeutralIonsHaveNoPotential) {
  // The charges are cleared before the potentials are computed, so only the chemical potential
  // term, 0.7 * 9, is left.
  for (int i = 1; i <= 3; ++i) sys.ions.qion(i) = 0.0;
  scc_model_init(sys.ions, state, 2, true, 0.0, scc);
  cal_charge_aux(scc, sys.ions.qion, scc.qaux);
  for (double v : scc.qaux.flat()) EXPECT_EQ(v, 0.0);
  EXPECT_EQ(get_scc_detot(scc, 0.7), 0.7 * 9.0);
}

TEST_F(Scc, EntryPointsWithoutEffect) {
  scc_model_init(sys.ions, state, 2, true, 0.0, scc);
  RealArray2 f(3, 3);
  // A nonzero fill reveals a reset to zero as well as an added force.
  f.fill(1.5);
  RealArray1 w(3);
  calc_gamma(scc);
  add_forces_scc(scc, f, 3, w);
  for (double v : f.flat()) EXPECT_EQ(v, 1.5);
}

}  // namespace
}  // namespace korv
