// Tests of the configuration file "POSCONT": layout, optional blocks, restart blocks of both
// integrators, widened fields, the safe replacement of the file, and reading it back.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "core/error_module.hpp"
#include "core/io_module.hpp"
#include "core/settings_module.hpp"
#include "core/utility_module.hpp"
#include "ions_test_util.hpp"
#include "neighbours/box_module.hpp"
#include "run_setup.hpp"
#include "structure/atomic_type_module.hpp"
#include "structure/ions_module.hpp"

namespace korv {
namespace {

/// Values of order 10 written with 16 significant digits and transformed to
/// lattice units and back: a few hundred roundings at most.
constexpr double tol = 1e-12;

// A distinct value for component k of ion i at level t of history h.
double marker(int h, int k, int i, int t) {
  // The uneven factors make a swapped index change the value, and t * t spaces the levels unevenly
  // (0.053, 0.212, 0.477). For h = k = i = t = 1 the sum is 0.37 + 0.11 - 0.29 + 0.053 + 0.001 =
  // 0.244.
  return 0.37 * h + 0.11 * k - 0.29 * i + 0.053 * t * t + 0.001 * i * k;
}

bool contains(const std::vector<std::string>& lines, const std::string& l) {
  for (const auto& x : lines)
    if (x == l) return true;
  return false;
}
// rfind with start 0 can match only at the beginning of the line, so "step" inside another line
// does not count. contains, in contrast, compares the whole line, blanks included.
bool has_prefix(const std::vector<std::string>& lines, const std::string& p) {
  for (const auto& x : lines)
    if (x.rfind(p, 0) == 0) return true;
  return false;
}

// Starts each test with five ions of two species and a filled history. A test then sets its
// options in ia, calls save and, where needed, read_back; make may be called again for another
// number of ions.
struct PoscontTest : test::IonsFiles {
  void SetUp() override {
    IonsFiles::SetUp();
    make({3, 2});
  }

  // A skewed cell that differs from level to level, species counts as given,
  // every history level filled, some flags and charges, step and energies.
  void make(const std::vector<int>& counts) {
    int n = 0;
    for (const int c : counts) n += c;
    ions_type& ions = box.ions;
    ions_allocate_physical(ions, n, static_cast<int>(counts.size()));
    // freeze only adds to this count, so it has to start from 0 whenever the ions are set up anew.
    ions.n_frozen = 0;
    int i = 0;
    for (int s = 1; s <= ions.n_species; ++s) {
      ions.n_ions(s) = counts[s - 1];
      for (int c = 0; c < counts[s - 1]; ++c) ions.type(++i) = s;
    }
    // With counts 3 and 2 the species become 2, 1, 1, 2, 1. A reader that assigned species by the
    // counts alone, instead of by the lines, would give 1, 1, 1, 2, 2 and fail the comparison.
    if (ions.n_species > 1) std::swap(ions.type(1), ions.type(n));  // species need not come in runs
    cell_allocate(box.cell);
    for (int t = 1; t <= 3; ++t) {
      const double e = 0.01 * (t - 1);
      const double a[9] = {5.0 + e, 0.1, 0.0, 1.2, 6.0 - e, 0.3 * e, -0.4, 0.7, 7.5 + 2 * e};
      // A level takes nine consecutive numbers, so level 3 starts at offset 18. Since e is 0, 0.01
      // and 0.02, the three cells differ, and a level converted with the cell of another one is
      // noticed.
      for (int j = 0; j < 9; ++j) box.cell.a_of_t.data()[9 * (t - 1) + j] = a[j];
      // The inverse and the volume must belong to the vectors of the same level, because
      // expect_cell_level compares them with what the reader derives from the file. The absolute
      // value keeps the volume positive whatever the handedness of the vectors.
      inverse_matrix_3by3(std::span<double, 9>(box.cell.b_of_t.ptr(1, 1, t), 9),
                          std::span<const double, 9>(box.cell.a_of_t.ptr(1, 1, t), 9));
      box.cell.vol_of_t(t) = std::abs(det_3by3(std::span<const double, 9>(box.cell.a_of_t.ptr(1, 1, t), 9)));
    }
    for (int t = 1; t <= 3; ++t)
      for (int j = 1; j <= n; ++j)
        for (int k = 1; k <= 3; ++k) {
          ions.r_of_t(k, j, t) = 3.0 * marker(1, k, j, t);  // some ions lie outside the cell
          ions.v_of_t(k, j, t) = 0.01 * marker(2, k, j, t);
          ions.f_of_t(k, j, t) = marker(3, k, j, t);
        }
    // 0.125 * j equals 0.3 for no integer j, so no ion has charge zero and a charge that was not
    // written cannot pass for one that was.
    for (int j = 1; j <= n; ++j) ions.qion(j) = 0.125 * j - 0.3;
    sys.step = 42;
    sys.e_kin_0 = 0.123456789012345;
    sys.e_pot_0 = -45.6789012345678;
    sys.e_total_0 = -45.5554444455555;
  }

  // Sets one component flag and keeps n_frozen in step with the flags. The count is of components,
  // not ions, and a second call for the same component would count it twice.
  void freeze(int k, int i) {
    box.ions.frozen(k, i) = true;
    ++box.ions.n_frozen;
  }

  // Writes the state with the options now in ia and returns the file line by line. with_charges
  // asks for the charges even when calc_elocal is off.
  std::vector<std::string> save(bool with_charges = false) {
    ions_save_state(sys, ia, poscont_unit, "POSCONT", with_charges);
    return test::read_lines("POSCONT");
  }

  // Copies POSCONT to POSKORV and reads it as the positions file of a second run.
  static std::unique_ptr<run_type> read_back() {
    // Overwriting is allowed because copy_file would otherwise fail on an existing POSKORV. The
    // new run shares no arrays with the writing one, so what it holds after reading comes from the
    // file. The caller must keep the returned pointer while it uses references into the run.
    std::filesystem::copy_file("POSCONT", "POSKORV", std::filesystem::copy_options::overwrite_existing);
    auto back = test::new_run();
    ions_read_in(back->box.cell, back->box.ions, "POSKORV");
    return back;
  }
};

void expect_history(const RealArray3& got, const RealArray3& want, int t, const char* what) {
  for (std::int64_t i = 1; i <= want.extent(2); ++i)
    for (int k = 1; k <= 3; ++k)
      EXPECT_NEAR(got(k, i, t), want(k, i, t), tol) << what << " ion " << i << " k " << k << " level " << t;
}

// The volume gets a wider tolerance because it is a product of three lengths, 224.1 at level 1,
// and its rounding error is larger in absolute terms than that of a vector component.
void expect_cell_level(const cell_type& got, const cell_type& want, int t) {
  for (int i = 1; i <= 3; ++i)
    for (int j = 1; j <= 3; ++j) {
      EXPECT_NEAR(got.a_of_t(i, j, t), want.a_of_t(i, j, t), tol) << "a level " << t;
      EXPECT_NEAR(got.b_of_t(i, j, t), want.b_of_t(i, j, t), tol) << "b level " << t;
    }
  EXPECT_NEAR(got.vol_of_t(t), want.vol_of_t(t), 1e-10) << "volume level " << t;
}

// ---------------------------------------------------------------------------
// Layout
// ---------------------------------------------------------------------------

TEST_F(PoscontTest, GoldenLinesOfACubicCell) {
  // Replaces the five ions of SetUp by two, one of each species, so that the complete file is
  // short enough to be written out below.
  ions_allocate_physical(box.ions, 2, 2);
  box.ions.type(1) = 1;
  box.ions.type(2) = 2;
  box.ions.n_ions(1) = 1;
  box.ions.n_ions(2) = 1;
  cell_init_a(box.cell, {5, 0, 0}, {0, 5, 0}, {0, 0, 5});
  // Positions are divided by the edge 5: 2.5 and 1.25 appear as 0.5 and 0.25, and -5.0 as -1, so
  // an ion outside the cell is not folded back. The velocity 0.05 likewise appears as 0.01.
  box.ions.r(1, 1) = 2.5;
  box.ions.r(2, 1) = 1.25;
  box.ions.r(3, 2) = -5.0;
  box.ions.v(1, 2) = 0.05;
  freeze(1, 2);
  box.ions.boost(1) = true;
  box.ions.qion(2) = -0.5;
  // hyper_md brings the boost block and calc_elocal the qion block, while n_steps = -1 leaves out
  // the restart block, so the file ends with the charges.
  ia.hyper_md = true;
  ia.calc_elocal = true;
  ia.n_steps = -1;
  const std::vector<std::string> want = {
      "a_1 =   0.5000000000000000E+01   0.0000000000000000E+00   0.0000000000000000E+00",
      "a_2 =   0.0000000000000000E+00   0.5000000000000000E+01   0.0000000000000000E+00",
      "a_3 =   0.0000000000000000E+00   0.0000000000000000E+00   0.5000000000000000E+01",
      "number_of_ions =    1   1",
      "positions = unit",
      "   1   0.5000000000000000E+00   0.2500000000000000E+00   0.0000000000000000E+00",
      "   2   0.0000000000000000E+00   0.0000000000000000E+00  -0.1000000000000000E+01",
      "velocities = unit",
      "   0.0000000000000000E+00   0.0000000000000000E+00   0.0000000000000000E+00",
      "   0.1000000000000000E-01   0.0000000000000000E+00   0.0000000000000000E+00",
      "freeze",
      " F F F",
      " T F F",
      "boost",
      " T",
      " F",
      "qion",
      "   0.0000000000000000E+00",
      "  -0.5000000000000000E+00",
  };
  EXPECT_EQ(save(), want);
}

// One run type with the line beginnings its file must and must not have. last_prefix catches lines
// added after the expected end, and restart_lines fixes the total length.
struct BlockCase {
  const char* name;
  int algorithm;
  int eom;
  int n_steps;
  std::vector<const char*> present;
  std::vector<const char*> absent;
  const char* last_prefix;
  int restart_lines;  // lines after the main part, N = 5 ions
};

void PrintTo(const BlockCase& c, std::ostream* os) { *os << c.name; }

class RestartBlocks : public PoscontTest, public ::testing::WithParamInterface<BlockCase> {};

TEST_P(RestartBlocks, WritesTheBlockOfTheRun) {
  const BlockCase& c = GetParam();
  ia.algorithm = c.algorithm;
  ia.eom = c.eom;
  ia.n_steps = c.n_steps;
  const auto lines = save();
  for (const char* p : c.present) EXPECT_TRUE(has_prefix(lines, p)) << p;
  for (const char* p : c.absent) EXPECT_FALSE(has_prefix(lines, p)) << p;
  // The comparison is anchored at the start of the line. For the static run the prefix is two
  // blanks, which means that the file ends with a line of velocity numbers.
  EXPECT_EQ(lines.back().rfind(c.last_prefix, 0), 0u) << lines.back();
  const int main_lines = 3 + 1 + 6 + 6;  // cell, counts, positions, velocities (no flags here)
  EXPECT_EQ(static_cast<int>(lines.size()), main_lines + c.restart_lines);
}

// The Stoermer block has 2 + 3 * (3 + 6) + 6 + 6 + 2 = 43 lines: separator and step, three levels
// of cell and positions, one block each of forces and velocities, and two closing lines. With the
// 16 main lines the file has 59. Velocity Verlet has two levels of cell, positions, velocities and
// forces, 46 lines in its block.
INSTANTIATE_TEST_SUITE_P(
    Poscont, RestartBlocks,
    ::testing::Values(
        BlockCase{"static", 0, 1, -1, {}, {"!===", "step", "a_1_0", "freeze", "boost", "qion"}, "  ", 0},
        BlockCase{"relaxation",
                  1,
                  1,
                  20,
                  {"!=== Restart information below ===", "step =    42"},
                  {"a_1_0"},
                  "step =    42",
                  2},
        BlockCase{"stoermer",
                  0,
                  1,
                  20,
                  {"a_1_0 =", "a_3_2 =", "positions_0 = cartesian", "positions_1 = cartesian",
                   "positions_2 = cartesian", "forces_0 = cartesian", "velocities_0 = cartesian"},
                  {"velocities_1", "forces_1", "a_1_3", "eta_nose", "eta_dot"},
                  "time =",
                  2 + 3 * (3 + 6) + 6 + 6 + 2},
        BlockCase{"velocity_verlet",
                  0,
                  2,
                  20,
                  {"a_1_1 =", "positions_1 = cartesian", "velocities_0 = cartesian",
                   "velocities_1 = cartesian", "forces_0 = cartesian", "forces_1 = cartesian"},
                  {"a_1_2", "positions_2", "eta_nose"},
                  "time =",
                  2 + 2 * (3 + 3 * 6) + 2},
        BlockCase{"other_integrator", 0, 3, 20, {"step ="}, {"a_1_0"}, "step =", 2}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Reading the file back
// ---------------------------------------------------------------------------

struct OptionCase {
  const char* name;
  bool hyper_md;
  bool calc_elocal;
  bool with_charges;
  bool frozen;
};

void PrintTo(const OptionCase& c, std::ostream* os) { *os << c.name; }

class ReadBack : public PoscontTest, public ::testing::WithParamInterface<OptionCase> {};

TEST_P(ReadBack, GivesTheSameStructureAndFlags) {
  const OptionCase& c = GetParam();
  ia.hyper_md = c.hyper_md;
  ia.calc_elocal = c.calc_elocal;
  // The boost flags are set in all cases but expected back only with hyper_md, so the cases
  // without it show that the block is left out.
  box.ions.boost(2) = true;
  box.ions.boost(5) = true;
  if (c.frozen) {
    freeze(2, 1);
    freeze(1, 4);
    freeze(3, 4);
  }
  save(c.with_charges);
  auto back_run = read_back();
  box_type& back = back_run->box;
  const ions_type& a = box.ions;
  const ions_type& b = back.ions;
  ASSERT_EQ(b.total_n_ions, a.total_n_ions);
  ASSERT_EQ(b.n_species, a.n_species);
  EXPECT_TRUE(b.velocities_read);
  expect_cell_level(back.cell, box.cell, 1);
  expect_history(b.r_of_t, a.r_of_t, 1, "r");
  expect_history(b.v_of_t, a.v_of_t, 1, "v");
  for (int i = 1; i <= a.total_n_ions; ++i) {
    EXPECT_EQ(b.type(i), a.type(i)) << i;
    for (int k = 1; k <= 3; ++k) EXPECT_EQ(b.frozen(k, i), a.frozen(k, i)) << i << " " << k;
    EXPECT_EQ(b.boost(i), c.hyper_md && a.boost(i)) << i;
    // The || binds before the ?:, so the charge is expected when either option asks for it, and
    // 0.0 otherwise.
    EXPECT_NEAR(b.qion(i), c.calc_elocal || c.with_charges ? a.qion(i) : 0.0, 1e-15) << i;
  }
  for (int s = 1; s <= a.n_species; ++s) EXPECT_EQ(b.n_ions(s), a.n_ions(s));
}

INSTANTIATE_TEST_SUITE_P(Poscont, ReadBack,
                         ::testing::Values(OptionCase{"plain", false, false, false, false},
                                           OptionCase{"frozen", false, false, false, true},
                                           OptionCase{"boost", true, false, false, false},
                                           OptionCase{"local_energies", false, true, false, false},
                                           OptionCase{"self_consistent_charges", false, false, true, true},
                                           OptionCase{"everything", true, true, true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

class RestartReadBack : public PoscontTest, public ::testing::WithParamInterface<int> {};

TEST_P(RestartReadBack, GivesEveryLevelTheStepAndTheEnergies) {
  const int eom = GetParam();
  ia.algorithm = 0;
  ia.eom = eom;
  ia.n_steps = 100;
  // The Stoermer block carries the Nose-Hoover variable of a thermostatted run.
  ia.thermostat = eom == 1 ? 1 : 0;
  // The values carry more digits than a short format would keep, so a loss in writing shows in the
  // exact comparisons below.
  ia.eta = {0.0123456789012345, -0.00987654321098765, 3.25e-7};
  ia.eta_dot = -1.2345678901234567e-4;
  sys.time = 41.123456789012345;
  save();
  auto back_run = read_back();
  box_type& back = back_run->box;
  system_state_type& sys2 = back_run->sys;
  // The copy keeps algorithm, integrator and step count, which decide what is read, but its
  // Nose-Hoover values are cleared: nonzero values found later can only come from the file.
  ions_algo_type ia2 = ia;
  ia2.eta = {0.0, 0.0, 0.0};
  ia2.eta_dot = 0.0;
  // The main part has to be read first, as read_back does, because it sets up the ions and the
  // cell whose levels the restart block then fills.
  ions_read_restart(ia2, sys2, "POSKORV");
  // Every value of the restart block comes back unchanged, to the last bit:
  // a continued run then repeats the run that wrote the file.
  EXPECT_EQ(sys2.time, sys.time);
  for (std::size_t t = 0; t < 3; ++t) EXPECT_EQ(ia2.eta[t], eom == 1 ? ia.eta[t] : 0.0) << t;
  EXPECT_EQ(ia2.eta_dot, eom == 1 ? ia.eta_dot : 0.0);
  const auto expect_level = [&](const RealArray3& got, const RealArray3& want, int t, const char* what) {
    for (std::int64_t i = 1; i <= want.extent(2); ++i)
      for (int k = 1; k <= 3; ++k)
        EXPECT_EQ(got(k, i, t), want(k, i, t)) << what << " ion " << i << " level " << t;
  };
  // The Stoermer integrator continues from positions at three levels, velocity Verlet from
  // positions, velocities and forces at two.
  const int levels = eom == 1 ? 3 : 2;
  for (int t = 1; t <= levels; ++t) {
    for (int j = 1; j <= 3; ++j)
      for (int i = 1; i <= 3; ++i) EXPECT_EQ(back.cell.a_of_t(i, j, t), box.cell.a_of_t(i, j, t)) << t;
    // The lattice vectors were compared exactly above. Inverse and volume are not lines of the
    // file but are computed again, so they are compared within a tolerance.
    expect_cell_level(back.cell, box.cell, t);
    expect_level(back.ions.r_of_t, box.ions.r_of_t, t, "r");
    if (eom == 2) {
      expect_level(back.ions.v_of_t, box.ions.v_of_t, t, "v");
      expect_level(back.ions.f_of_t, box.ions.f_of_t, t, "f");
    }
  }
  // The Stoermer block has forces and velocities for the first level alone, so these two checks
  // stand outside the loop and hold for both integrators.
  expect_level(back.ions.f_of_t, box.ions.f_of_t, 1, "f");
  expect_level(back.ions.v_of_t, box.ions.v_of_t, 1, "v");
  EXPECT_EQ(sys2.step, 42);
  EXPECT_EQ(sys2.e_kin_0, sys.e_kin_0);
  EXPECT_EQ(sys2.e_pot_0, sys.e_pot_0);
  EXPECT_EQ(sys2.e_total_0, sys.e_total_0);
}

INSTANTIATE_TEST_SUITE_P(Poscont, RestartReadBack, ::testing::Values(1, 2),
                         [](const auto& info) { return info.param == 1 ? "stoermer" : "velocity_verlet"; });

// A run continued from the file: the ion initialisation reads the restart
// block and keeps its step and velocities.
TEST_F(PoscontTest, ContinuedRunStartsFromTheRestartBlock) {
  ia.algorithm = 0;
  ia.eom = 2;
  ia.n_steps = 100;
  save();
  auto back_run = read_back();
  box_type& back = back_run->box;
  // The positions file names no masses, so the run that continues gets them by hand before
  // ions_init.
  for (int s = 1; s <= back.ions.n_species; ++s) back.ions.species(s).mass = 28.0855 * amu_to_internal;
  system_state_type& sys2 = back_run->sys;
  ions_algo_type cont = ia;
  // The start mode is changed in a copy; the other settings are those of the run that wrote the
  // file. ions_init then finds the restart block in the POSKORV left by read_back.
  cont.start = 1;
  ions_init(sys2, cont);
  EXPECT_EQ(sys2.step, 42);
  expect_history(back.ions.v_of_t, box.ions.v_of_t, 1, "v");
  expect_history(back.ions.v_of_t, box.ions.v_of_t, 2, "v");
  expect_history(back.ions.r_of_t, box.ions.r_of_t, 2, "r");
}

// ---------------------------------------------------------------------------
// Fields that would overflow
// ---------------------------------------------------------------------------

TEST_F(PoscontTest, LargeSpeciesCountIsWidenedAndReadsBack) {
  make({1000, 1});
  ia.n_steps = -1;
  const auto lines = save();
  // The usual field has four columns, in which counts 1 and 1000 would run together as "11000".
  // One count of four digits widens the fields of both species to five. The line has index 3
  // because three lattice vectors precede it.
  EXPECT_EQ(lines[3], "number_of_ions =  1000    1");
  auto back_run = read_back();
  box_type& back = back_run->box;
  ASSERT_EQ(back.ions.n_species, 2);
  EXPECT_EQ(back.ions.n_ions(1), 1000);
  EXPECT_EQ(back.ions.n_ions(2), 1);
  ASSERT_EQ(back.ions.total_n_ions, 1001);
  expect_history(back.ions.r_of_t, box.ions.r_of_t, 1, "r");
  EXPECT_EQ(back.ions.type(1), 2);
}

struct StepCase {
  int step;
  const char* line;
};

void PrintTo(const StepCase& c, std::ostream* os) { *os << "step " << c.step; }

class StepField : public PoscontTest, public ::testing::WithParamInterface<StepCase> {};

// The step is written in six columns right after the equals sign: 0 gets five blanks and 999999
// fills the field. From seven digits on, the number follows one blank instead. The value must read
// back in both forms.
TEST_P(StepField, KeepsSixColumnsUnlessTheStepNeedsMore) {
  sys.step = GetParam().step;
  ia.algorithm = 0;
  ia.eom = 1;
  ia.n_steps = 10;
  const auto lines = save();
  EXPECT_TRUE(contains(lines, GetParam().line));
  auto back_run = read_back();
  system_state_type& sys2 = back_run->sys;
  ions_read_restart(ia, sys2, "POSKORV");
  EXPECT_EQ(sys2.step, GetParam().step);
}

INSTANTIATE_TEST_SUITE_P(Poscont, StepField,
                         ::testing::Values(StepCase{0, "step =     0"}, StepCase{999999, "step =999999"},
                                           StepCase{1000000, "step = 1000000"},
                                           StepCase{123456789, "step = 123456789"}));

// ---------------------------------------------------------------------------
// Replacement of the file
// ---------------------------------------------------------------------------

TEST_F(PoscontTest, ReplacesTheFileWithoutLeavingATemporary) {
  // The old file is far longer than the new one, so writing over it without cutting it would leave
  // a tail of x characters.
  test::write_file("POSCONT", std::string(20000, 'x') + "\n");
  ia.n_steps = -1;
  const auto lines = save();
  EXPECT_EQ(lines.front().rfind("a_1 =", 0), 0u);
  // Three lattice vectors, the counts, and two blocks of a statement and five ions: 3 + 1 + 6 + 6
  // = 16.
  EXPECT_EQ(lines.size(), 16u);
  EXPECT_FALSE(std::filesystem::exists("POSCONT.tmp"));
  // Rewriting is complete every time, never appended.
  EXPECT_EQ(save(), lines);
}

TEST_F(PoscontTest, FailedWriteKeepsThePreviousFile) {
  const std::string old = "a_1 = 1 0 0\n";
  test::write_file("POSCONT", old);
  std::filesystem::create_directory("POSCONT.tmp");  // the temporary cannot be created
  // With a directory in the place of the temporary, the writer must stop while POSCONT still has
  // its old contents, which the next line compares byte for byte.
  EXPECT_THROW(save(), ProgramStop);
  EXPECT_EQ(test::read_file("POSCONT"), old);
}

}  // namespace
}  // namespace korv
