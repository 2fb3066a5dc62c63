// Tests of the ionic record: allocation, time levels, release, copies and the energies of the ions.
#include <gtest/gtest.h>

#include "core/allocate_module.hpp"
#include "core/settings_module.hpp"
#include "neighbours/box_module.hpp"
#include "run_setup.hpp"
#include "structure/ions_module.hpp"

namespace korv {
namespace {

// Value of component k of ion i at level t in a test history of kind h.
double marker(int h, int k, int i, int t) { return 1000.0 * h + 100.0 * t + 10.0 * i + k; }

// Gives each component a value that names its place: component 3 of the velocity of ion 1 at level
// 2 gets 2000 + 200 + 10 + 3 = 2213. The values stay distinct only while ion and level numbers are
// below 10, which holds for the small records here. The level count comes from the array, so
// records of one, two or three levels can be filled.
void fill_levels(ions_type& ions) {
  const int levels = static_cast<int>(ions.r_of_t.extent(3));
  for (int t = 1; t <= levels; ++t)
    for (int i = 1; i <= ions.total_n_ions; ++i)
      for (int k = 1; k <= 3; ++k) {
        ions.r_of_t(k, i, t) = marker(1, k, i, t);
        ions.v_of_t(k, i, t) = marker(2, k, i, t);
        ions.f_of_t(k, i, t) = marker(3, k, i, t);
      }
}

// Expects level t of every history to hold the marker of level `from` (0: zero).
void expect_level(const ions_type& ions, int t, int from) {
  SCOPED_TRACE("level " + std::to_string(t) + " from " + std::to_string(from));
  for (int i = 1; i <= ions.total_n_ions; ++i)
    for (int k = 1; k <= 3; ++k) {
      // Exact comparison is right here: the markers are whole numbers that a double holds exactly,
      // and the operations under test move them without arithmetic.
      EXPECT_EQ(ions.r_of_t(k, i, t), from ? marker(1, k, i, from) : 0.0);
      EXPECT_EQ(ions.v_of_t(k, i, t), from ? marker(2, k, i, from) : 0.0);
      EXPECT_EQ(ions.f_of_t(k, i, t), from ? marker(3, k, i, from) : 0.0);
    }
}

TEST(IonsRecord, FreshRecordIsEmptyAndZero) {
  ions_type ions;
  ions.n_dof = 7;  // not touched by the allocation
  // A stale count, unlike n_dof above, must be cleared by the allocation, because the new
  // neighbour lists start empty.
  ions.max_n_nn = 9;
  ions_allocate_physical(ions, 4, 2);
  EXPECT_EQ(ions.total_n_ions, 4);
  EXPECT_EQ(ions.n_species, 2);
  // Without a fourth argument the record gets three time levels; the second record below asks for
  // two.
  EXPECT_EQ(ions.nt, 3);
  EXPECT_EQ(ions.n_dof, 7);
  EXPECT_EQ(ions.max_n_nn, 0);
  EXPECT_EQ(ions.ub_n_nn, 0);
  EXPECT_EQ(ions.species.extent(1), 2);
  EXPECT_EQ(ions.r_of_t.extent(3), 3);
  for (int i = 1; i <= 4; ++i) {
    EXPECT_EQ(ions.type(i), 0);
    EXPECT_FALSE(ions.boost(i));
    EXPECT_EQ(ions.qion(i), 0.0);
    EXPECT_EQ(ions.e_local(i), 0.0);
    EXPECT_EQ(ions.nn_list(i).n, 0);
    // An empty list holds no storage until its first entry is added.
    EXPECT_FALSE(ions.nn_list(i).index.allocated());
    EXPECT_EQ(ions.nn_hi_list(i).n, 0);
    EXPECT_FALSE(ions.nn_hi_list(i).index.allocated());
    for (int k = 1; k <= 3; ++k) {
      EXPECT_FALSE(ions.frozen(k, i));
      EXPECT_EQ(ions.r(k, i), 0.0);
      EXPECT_EQ(ions.v(k, i), 0.0);
      EXPECT_EQ(ions.f(k, i), 0.0);
    }
  }
  ions_type two;
  ions_allocate_physical(two, 3, 1, 2);
  EXPECT_EQ(two.nt, 2);
  EXPECT_EQ(two.f_of_t.extent(3), 2);
}

TEST(IonsRecord, ViewsDesignateLevelOne) {
  ions_type ions;
  ions_allocate_physical(ions, 3, 1);
  fill_levels(ions);
  const auto r = ions.r();
  EXPECT_EQ(r.n, 3);
  EXPECT_EQ(r(2, 3), marker(1, 2, 3, 1));
  EXPECT_EQ(ions.v()(1, 2), marker(2, 1, 2, 1));
  EXPECT_EQ(ions.f(3, 1), marker(3, 3, 1, 1));
  // Writing through the accessor must reach level 1 of the history itself, so the accessors refer
  // to the stored values and are not copies.
  ions.r(1, 1) = -1.0;
  EXPECT_EQ(ions.r_of_t(1, 1, 1), -1.0);
  EXPECT_EQ(ions.level(ions.r_of_t, 2)(3, 2), marker(1, 3, 2, 2));
}

TEST(IonsRecord, RollShiftsLevelsAndKeepsViews) {
  ions_type ions;
  ions_allocate_physical(ions, 3, 1);
  fill_levels(ions);
  // The address is kept to show that rolling moves values between levels and leaves the storage in
  // place, so a view taken before the roll still designates the current level.
  const double* level1 = ions.r().data();
  ions_roll(ions);
  expect_level(ions, 1, 1);
  expect_level(ions, 2, 1);
  // Level 3 must hold the old level 2. Shifting from the lowest level upward would overwrite level
  // 2 first and leave the level 1 values here.
  expect_level(ions, 3, 2);
  EXPECT_EQ(ions.r().data(), level1);
  // Two levels: level 2 takes level 1.
  ions_type two;
  ions_allocate_physical(two, 2, 1, 2);
  fill_levels(two);
  ions_roll(two);
  expect_level(two, 1, 1);
  expect_level(two, 2, 1);
  // One level: nothing happens.
  ions_type one;
  ions_allocate_physical(one, 2, 1, 1);
  fill_levels(one);
  ions_roll(one);
  expect_level(one, 1, 1);
}

TEST(IonsRecord, ChangeNtKeepsCommonLevels) {
  ions_type ions;
  ions_allocate_physical(ions, 2, 1, 2);
  fill_levels(ions);
  const double* storage = ions.r_of_t.data();
  ions_change_nt(ions, 2);  // same count: no reallocation
  EXPECT_EQ(ions.r_of_t.data(), storage);

  // Taken with two levels already allocated, so the difference after the change is the growth
  // alone: 144 bytes.
  const std::int64_t before = get_allocated_memory();
  ions_change_nt(ions, 3);
  EXPECT_EQ(ions.nt, 3);
  EXPECT_EQ(ions.v_of_t.extent(3), 3);
  // Three histories of 3 x 2 reals gain one level each.
  EXPECT_EQ(get_allocated_memory() - before, 3 * 6 * 8);
  expect_level(ions, 1, 1);
  expect_level(ions, 2, 2);
  // A level added by the change has no earlier values to keep and starts at zero.
  expect_level(ions, 3, 0);
  EXPECT_EQ(ions.r(1, 2), marker(1, 1, 2, 1));

  // Level 3 is zero after the growth; refilling gives it markers, so wrong values kept when
  // shrinking would show.
  fill_levels(ions);
  ions_change_nt(ions, 2);
  EXPECT_EQ(ions.f_of_t.extent(3), 2);
  expect_level(ions, 1, 1);
  expect_level(ions, 2, 2);
  EXPECT_EQ(get_allocated_memory(), before);
}

TEST(IonsRecord, DeallocateReleasesEverythingAllocated) {
  const std::int64_t before = get_allocated_memory();
  ions_type ions;
  ions_allocate_physical(ions, 5, 2);
  EXPECT_GT(get_allocated_memory(), before);
  const double r[3] = {1, 2, 3};
  const int t[3] = {0, 0, 0};
  // Gives one neighbour list storage of its own, so the release has to deal with an ion whose list
  // is in use as well as with empty ones.
  nn_add_is(ions.nn_list(2), 3, 1.0, r, t);
  ions_deallocate(ions);
  EXPECT_EQ(get_allocated_memory(), before);
  EXPECT_EQ(ions.total_n_ions, 0);
  EXPECT_EQ(ions.n_species, 0);
  EXPECT_FALSE(ions.nn_list.allocated());
  EXPECT_FALSE(ions.r_of_t.allocated());
  EXPECT_FALSE(ions.boost.allocated());
  EXPECT_EQ(ions.species.extent(1), 2);  // species records are kept
  ions_deallocate(ions);                 // a second release only finds nothing to free
}

TEST(IonsRecord, ResetEmptiesListsKeepingCapacity) {
  ions_type ions;
  ions_allocate_physical(ions, 2, 1);
  const double r[3] = {1, 0, 0};
  const int t[3] = {0, 0, 0};
  nn_add_is(ions.nn_list(1), 2, 1.0, r, t);
  nn_add_is(ions.nn_hi_list(1), 2, 1.0, r, t);
  ions_reset(ions);
  EXPECT_EQ(ions.nn_list(1).n, 0);
  EXPECT_EQ(ions.nn_hi_list(1).n, 0);
  // One entry was added, yet the index array has five slots: resetting sets the count to zero and
  // leaves the array for reuse.
  EXPECT_EQ(ions.nn_list(1).index.extent(1), 5);
}

TEST(IonsRecord, CopyIsIndependentAndLeavesExcludedFields) {
  ions_type src;
  ions_allocate_physical(src, 3, 2);
  fill_levels(src);
  src.type(1) = 2;
  src.mass(2) = 5.0;
  src.frozen(2, 3) = true;
  src.n_dof = 8;
  src.max_n_nn = 2;
  src.boost(1) = true;
  src.qion(1) = 0.5;
  const double r[3] = {1, 0, 0};
  const int t[3] = {0, 0, 0};
  nn_add_is(src.nn_list(1), 2, 1.0, r, t);
  ions_type dest;
  ions_allocate_physical(dest, 3, 2);
  ions_copy(dest, src);
  expect_level(dest, 2, 2);
  EXPECT_EQ(dest.type(1), 2);
  EXPECT_EQ(dest.mass(2), 5.0);
  EXPECT_TRUE(dest.frozen(2, 3));
  EXPECT_EQ(dest.n_dof, 8);
  EXPECT_EQ(dest.max_n_nn, 2);
  EXPECT_EQ(dest.nn_list(1).n, 1);
  // The boost flag and the ionic charge are not copied, so the destination keeps the values from
  // its own allocation although the source has others.
  EXPECT_FALSE(dest.boost(1));
  EXPECT_EQ(dest.qion(1), 0.0);
  // Changing the source after the copy shows that the destination shares neither the histories nor
  // the arrays inside the neighbour lists.
  src.r(1, 1) = -7.0;
  src.nn_list(1).index(1) = 99;
  EXPECT_EQ(dest.r(1, 1), marker(1, 1, 1, 1));
  EXPECT_EQ(dest.nn_list(1).index(1), 2);
}

// Two ions of masses 2 and 3 (internal units) moving with v1 = (1, 0, 0) and
// v2 = (0, 1, 1) Angstrom/fs: e_kin = 0.5 (2 * 1 + 3 * 2) = 4 eV by hand.
struct EnergyFixture : ::testing::Test {
  // Must stay the first member: the references below are bound to parts of this object, and
  // members are initialised in order of declaration.
  std::unique_ptr<run_type> run = test::new_run();
  box_type& box = run->box;
  system_state_type& sys = run->sys;
  ions_algo_type& i_algo = run->i_algo;
  void SetUp() override {
    ions_allocate_physical(box.ions, 2, 2);
    box.ions.type(1) = 1;
    box.ions.type(2) = 2;
    box.ions.mass(1) = 2.0;
    box.ions.mass(2) = 3.0;
    box.ions.n_dof = 6;
    cell_allocate(box.cell);
    sys.e_pot = -10.0;
  }
  // Kept apart from SetUp so that a test can also start from ions at rest.
  void move() {
    box.ions.v(1, 1) = 1.0;
    box.ions.v(2, 2) = 1.0;
    box.ions.v(3, 2) = 1.0;
  }
};

TEST_F(EnergyFixture, HandMadeCase) {
  move();
  sys.pressure = 17.0;
  ions_calc_energies(sys, i_algo);
  EXPECT_DOUBLE_EQ(sys.e_kin, 4.0);
  // The temperature is 2 e_kin / (n_dof k_B), and 23209 is twice 11604.5, the value of 1/k_B in
  // K/eV. With 4 eV and 6 degrees of freedom this is about 15473 K.
  EXPECT_DOUBLE_EQ(sys.ion_temperature, 23209.0 * 4.0 / 6.0);
  EXPECT_DOUBLE_EQ(sys.e_total, -6.0);
  EXPECT_EQ(sys.pressure, 17.0);  // no stress asked for: the pressure keeps its value
}

TEST_F(EnergyFixture, FrozenComponentsStillCountInKineticEnergy) {
  move();
  box.ions.frozen(1, 1) = true;
  // Set by hand, because the energy calculation uses the stored count and does not derive it from
  // the frozen flags. The frozen component still adds its 1 eV to e_kin, so only the divisor of
  // the temperature changes.
  box.ions.n_dof = 5;
  ions_calc_energies(sys, i_algo);
  EXPECT_DOUBLE_EQ(sys.e_kin, 4.0);
  EXPECT_DOUBLE_EQ(sys.ion_temperature, 23209.0 * 4.0 / 5.0);
}

TEST_F(EnergyFixture, AtRestAndWithoutDegreesOfFreedom) {
  ions_calc_energies(sys, i_algo);
  EXPECT_EQ(sys.e_kin, 0.0);
  EXPECT_EQ(sys.ion_temperature, 0.0);
  EXPECT_EQ(sys.e_total, -10.0);
  box.ions.n_dof = 0;
  ions_calc_energies(sys, i_algo);
  EXPECT_EQ(sys.ion_temperature, 0.0);  // no division by zero
}

TEST_F(EnergyFixture, NoseHooverTermAndPressure) {
  move();
  i_algo.thermostat = 1;
  i_algo.q_nose_ions = 2.0;
  i_algo.eta_dot = 0.5;
  i_algo.K0 = 1.5;
  i_algo.eta = {0.1, 7.0, 9.0};  // only the current level counts
  // Asks for the pressure, which is then a third of the trace of the stress: (1 + 2 + 3) / 3 = 2.
  i_algo.calc_stress = true;
  box.cell.sig(1, 1) = 1.0;
  box.cell.sig(2, 2) = 2.0;
  box.cell.sig(3, 3) = 3.0;
  box.cell.sig(1, 2) = 50.0;  // off-diagonal terms do not enter
  ions_calc_energies(sys, i_algo);
  // 0.5 * 2 * 0.5^2 + 2 * 1.5 * 0.1 = 0.25 + 0.3
  EXPECT_DOUBLE_EQ(sys.e_total, -6.0 + 0.55);
  EXPECT_DOUBLE_EQ(sys.pressure, 2.0);
  // The thermostat variables keep their values, so the total returns to -6 only if the extra term
  // depends on the chosen thermostat and the energy is computed afresh on each call.
  i_algo.thermostat = 2;  // Langevin adds nothing
  ions_calc_energies(sys, i_algo);
  EXPECT_DOUBLE_EQ(sys.e_total, -6.0);
}

}  // namespace
}  // namespace korv
