// Tests of the positions file reader: cell, units, species, replication, flags and the restart block.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/error_module.hpp"
#include "core/settings_module.hpp"
#include "neighbours/box_module.hpp"
#include "run_setup.hpp"
#include "scratch_dir.hpp"
#include "structure/ions_module.hpp"

namespace korv {
namespace {

// Writes small position files, reads them with ions_read_in and compares the cell, the ions and
// their flags with values worked out by hand. Faulty files must end in a ProgramStop, which
// catch_fatal turns into a value whose message and number can be checked. The restart tests go a
// second step: ions_read_restart reads the same file again and fills the time levels, which works
// only after the main part has been read. One death test lowers the address-space limit in a child
// process to make allocations fail.
constexpr double tol = 1e-12;

// raised has to be checked before number: 0 is both the value when nothing was thrown and the
// number that some cases expect, such as species number 0.
struct Fatal {
  bool raised = false;
  std::string message;
  long long number = 0;
};

// Only ProgramStop is caught. Another exception passes through to the test framework and is
// reported as a failure of the test, not as a fatal stop of the reader.
Fatal catch_fatal(const std::function<void()>& f) {
  Fatal r;
  try {
    f();
  } catch (const ProgramStop& e) {
    r.raised = true;
    r.message = e.what();
    r.number = e.number;
  }
  return r;
}

// Expects b to be the inverse of a (level t of the cell).
void expect_inverse(const cell_type& cell, int t) {
  for (int i = 1; i <= 3; ++i)
    for (int j = 1; j <= 3; ++j) {
      // s is element (i, j) of b times a and must be 1 on the diagonal and 0 elsewhere. For square
      // matrices this one product is enough; a times b need not be checked too.
      double s = 0.0;
      for (int k = 1; k <= 3; ++k) s += cell.b_of_t(i, k, t) * cell.a_of_t(k, j, t);
      EXPECT_NEAR(s, i == j ? 1.0 : 0.0, tol) << "(" << i << "," << j << ") level " << t;
    }
}

void expect_vec(const RealArray3& h, int i, int t, std::array<double, 3> want) {
  for (int k = 1; k <= 3; ++k) EXPECT_NEAR(h(k, i, t), want[k - 1], tol) << "ion " << i << " k " << k;
}

// The order of the members matters: the scratch directory is made first and removed last, and box
// refers into the run, so run must be declared before it.
struct PoskorvTest : ::testing::Test {
  test::ScratchDir dir;
  std::unique_ptr<run_type> run = test::new_run();
  box_type& box = run->box;

  // Replaces POSKORV and reads it into the same box, so a test can read several texts in turn and
  // see whether anything of an earlier one remains.
  void read(const std::string& text) {
    test::write_file("POSKORV", text);
    ions_read_in(box.cell, box.ions, "POSKORV");
  }
  Fatal read_fatal(const std::string& text) {
    return catch_fatal([&] { read(text); });
  }
};

// A non-orthogonal cell, scaled by a0 = 1.5: a1 = (3, 0, 0), a2 = (1.5, 4.5, 0),
// a3 = (0, 0, 6); volume 1.5^3 * 24 = 81.
const std::string skew_cell = "a0 = 1.5\na_1 = 2 0 0\na_2 = 1 3 0\na_3 = 0 0 4\n";

// ---------------------------------------------------------------------------
// Units of the position block
// ---------------------------------------------------------------------------

struct UnitCase {
  const char* statement;
  bool lattice_units;
};

void PrintTo(const UnitCase& c, std::ostream* os) { *os << "\"" << c.statement << "\""; }

class PositionUnits : public PoskorvTest, public ::testing::WithParamInterface<UnitCase> {};

// The same three numbers are read under different unit statements. As lattice units they are
// factors of the scaled vectors; otherwise they are taken as they stand, and a0 does not scale
// them.
TEST_P(PositionUnits, ConvertsLatticeUnitsWithTheCell) {
  read("number_of_ions = 1\n" + skew_cell + GetParam().statement + "\n  0.5  0.25 0.5\n");
  const ions_type& ions = box.ions;
  if (GetParam().lattice_units)
    // 0.5 a1 + 0.25 a2 + 0.5 a3 = (1.5 + 0.375, 1.125, 3)
    expect_vec(ions.r_of_t, 1, 1, {1.875, 1.125, 3.0});
  else
    expect_vec(ions.r_of_t, 1, 1, {0.5, 0.25, 0.5});
  EXPECT_NEAR(*box.cell.vol, 81.0, tol);
  EXPECT_NEAR(box.cell.a(1, 2), 1.5, tol);
  EXPECT_NEAR(box.cell.a(2, 2), 4.5, tol);
  expect_inverse(box.cell, 1);
  // Three time levels are allocated although this file fills only the first; the restart tests
  // rely on the other two being there.
  EXPECT_EQ(box.cell.a_of_t.extent(3), 3);
  EXPECT_EQ(ions.r_of_t.extent(3), 3);
}

// A missing value means lattice units, a single letter is enough, and neither case nor additional
// blanks matter.
INSTANTIATE_TEST_SUITE_P(Poskorv, PositionUnits,
                         ::testing::Values(UnitCase{"positions", true}, UnitCase{"positions = unit", true},
                                           UnitCase{"POSITIONS = U", true},
                                           UnitCase{"positions =    u", true},
                                           UnitCase{"positions = cartesian", false},
                                           UnitCase{"positions = Angstrom", false}));

// ---------------------------------------------------------------------------
// Species of the ions
// ---------------------------------------------------------------------------

struct SpeciesCase {
  const char* counts;
  std::vector<int> types;
};

void PrintTo(const SpeciesCase& c, std::ostream* os) { *os << "counts " << c.counts; }

class DefaultSpecies : public PoskorvTest, public ::testing::WithParamInterface<SpeciesCase> {};

// The lines have three items, so the species come from the counts. The z coordinate of ion i is
// written as i - 1, which shows that the ions keep the order of the file.
TEST_P(DefaultSpecies, ConsecutiveRunsInTheOrderOfTheCounts) {
  const auto& c = GetParam();
  std::string text = std::string("number_of_ions = ") + c.counts + "\n" + skew_cell + "positions = A\n";
  for (std::size_t i = 0; i < c.types.size(); ++i) text += "0.0 0.0 " + std::to_string(i) + "\n";
  read(text);
  const ions_type& ions = box.ions;
  ASSERT_EQ(ions.total_n_ions, static_cast<int>(c.types.size()));
  for (int i = 1; i <= ions.total_n_ions; ++i) {
    EXPECT_EQ(ions.type(i), c.types[i - 1]) << "ion " << i;
    EXPECT_DOUBLE_EQ(ions.r(3, i), i - 1.0);
  }
}

// A count of 0 is allowed and still uses up a species number, so "0 2" gives two ions of species
// 2. Ten species are the most the reader accepts; eleven are among the fatal cases below.
INSTANTIATE_TEST_SUITE_P(
    Poskorv, DefaultSpecies,
    ::testing::Values(SpeciesCase{"2 3", {1, 1, 2, 2, 2}}, SpeciesCase{"2 2 2", {1, 1, 2, 2, 3, 3}},
                      SpeciesCase{"0 2", {2, 2}},
                      SpeciesCase{"1 1 1 1 1 1 1 1 1 1", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}}));

TEST_F(PoskorvTest, FourItemLinesOverrideTheSpeciesButNotTheCounts) {
  // The counts alone would give species 1, 1, 2; the first item of the lines gives 2, 1, 1
  // instead. Commas separate items as blanks do. The first line fixes the form at four items, so
  // further words on a later line are ignored, whereas a first line with five items is fatal.
  read("number_of_ions = 2 1\n" + skew_cell +
       "positions = cartesian\n 2  0.1 0.2 0.3\n 1, 1.0, 2.0, 3.0\n 1 4 5 6  extra ignored\n");
  const ions_type& ions = box.ions;
  EXPECT_EQ(ions.n_species, 2);
  EXPECT_EQ(ions.type(1), 2);
  EXPECT_EQ(ions.type(2), 1);
  EXPECT_EQ(ions.type(3), 1);
  EXPECT_EQ(ions.n_ions(1), 2);
  EXPECT_EQ(ions.n_ions(2), 1);
  expect_vec(ions.r_of_t, 1, 1, {0.1, 0.2, 0.3});
  expect_vec(ions.r_of_t, 2, 1, {1.0, 2.0, 3.0});
  expect_vec(ions.r_of_t, 3, 1, {4.0, 5.0, 6.0});
}

// A "!" comment counts on no line of the block: not on the first, which
// decides the form of every line, and not on a line split over two records.
TEST_F(PoskorvTest, CommentsOnCoordinateLinesAreNoItems) {
  // The three comments stand after a blank, hold several words, and touch the last number. If
  // their words counted, the second line would have eight items and be refused.
  for (const char* first : {" 0.1 0.2 0.3 ! ion 1\n", " 0.1 0.2 0.3 !a b c d e\n", " 0.1 0.2 0.3!\n"}) {
    SCOPED_TRACE(first);
    // The third ion is split over two records with a comment after its second number, so the
    // reader has to drop the comment and go on to the next line for the value 6.0.
    read("number_of_ions = 3\n" + skew_cell + "positions = cartesian\n" + first +
         " 1.0 2.0 3.0 ! ion 2, 4 words\n 4.0 5.0 ! split\n 6.0\n");
    expect_vec(box.ions.r_of_t, 1, 1, {0.1, 0.2, 0.3});
    expect_vec(box.ions.r_of_t, 2, 1, {1.0, 2.0, 3.0});
    expect_vec(box.ions.r_of_t, 3, 1, {4.0, 5.0, 6.0});
  }
  // The same for the four-item form: the comment must not turn the species line into one of more
  // than four items.
  read("number_of_ions = 1 1\n" + skew_cell +
       "positions = cartesian\n 2 0.1 0.2 0.3 ! species 2\n 1 4 5 6\n");
  EXPECT_EQ(box.ions.type(1), 2);
  EXPECT_EQ(box.ions.type(2), 1);
}

// ---------------------------------------------------------------------------
// Velocities and per-ion flags
// ---------------------------------------------------------------------------

TEST_F(PoskorvTest, VelocitiesAndFlags) {
  read("number_of_ions = 2\n" + skew_cell +
       "positions = unit\n0 0 0\n0.5 0.5 0.5\n"
       "velocities = unit\n1 0 0\n0 1 0\n"
       "freeze\nT F T\nF F F\n"
       "boost\nF\nT\n"
       "qion\n0.25\n-0.5\n");
  const ions_type& ions = box.ions;
  EXPECT_TRUE(box.ions.velocities_read);
  // Lattice-unit velocities are the lattice vectors a1 and a2 themselves.
  expect_vec(ions.v_of_t, 1, 1, {3.0, 0.0, 0.0});
  expect_vec(ions.v_of_t, 2, 1, {1.5, 4.5, 0.0});
  // The freeze block has three flags for an ion, one for each component, so the first ion can
  // still move along the second direction.
  EXPECT_TRUE(ions.frozen(1, 1));
  EXPECT_FALSE(ions.frozen(2, 1));
  EXPECT_TRUE(ions.frozen(3, 1));
  for (int k = 1; k <= 3; ++k) EXPECT_FALSE(ions.frozen(k, 2));
  EXPECT_FALSE(ions.boost(1));
  EXPECT_TRUE(ions.boost(2));
  EXPECT_DOUBLE_EQ(ions.qion(1), 0.25);
  EXPECT_DOUBLE_EQ(ions.qion(2), -0.5);

  // With "A" the velocities are taken unchanged, in contrast to the lattice units of the first
  // text.
  read("number_of_ions = 1\n" + skew_cell + "positions\n0 0 0\nvelocities = A\n0.1 -0.2 0.3\n");
  EXPECT_TRUE(box.ions.velocities_read);
  expect_vec(box.ions.v_of_t, 1, 1, {0.1, -0.2, 0.3});

  // The box still holds velocities and flags from the two earlier texts. A file without these
  // blocks must bring back zero velocities, false flags and velocities_read = false.
  read("number_of_ions = 1\n" + skew_cell + "positions\n0 0 0\n");
  EXPECT_FALSE(box.ions.velocities_read);
  expect_vec(box.ions.v_of_t, 1, 1, {0.0, 0.0, 0.0});
  EXPECT_FALSE(box.ions.frozen(1, 1));
  EXPECT_FALSE(box.ions.boost(1));
}

// ---------------------------------------------------------------------------
// The cell from the lattice generator
// ---------------------------------------------------------------------------

TEST_F(PoskorvTest, LatticeBlockReplacesTheLatticeVectors) {
  // Simple cubic lattice with a = 2, no strain; a_1 .. a_3 are not needed.
  read("number_of_ions = 1\nlattice\n4\n2.0\n0\npositions\n0.5 0.5 0.25\n");
  for (int i = 1; i <= 3; ++i)
    for (int j = 1; j <= 3; ++j) EXPECT_NEAR(box.cell.a(i, j), i == j ? 2.0 : 0.0, tol);
  EXPECT_NEAR(*box.cell.vol, 8.0, tol);
  expect_inverse(box.cell, 1);
  // The fractions 0.5, 0.5 and 0.25 times the edge 2 give 1.0, 1.0 and 0.5, so the positions use
  // the cell of the lattice block.
  expect_vec(box.ions.r_of_t, 1, 1, {1.0, 1.0, 0.5});
}

// ---------------------------------------------------------------------------
// Replication over a grid
// ---------------------------------------------------------------------------

TEST_F(PoskorvTest, ReplicationOrdersCopiesAndMultipliesTheCell) {
  const int g1 = 2, g2 = 3, g3 = 2, n_basis = 2;
  read("number_of_ions = 1 1\nunit_cell_grid = 2 3 2\n" + skew_cell +
       "positions = A\n0.1 0.2 0.3\n1 2 1\n"
       "velocities = A\n0.5 0 0\n0 0 -0.5\n"
       "freeze\nF T F\nT T T\nboost\nT\nF\nqion\n0.3\n0.4\n");
  const ions_type& ions = box.ions;
  // The basis ions are repeated 2 * 3 * 2 = 12 times, which gives 24 ions, 12 of each species.
  ASSERT_EQ(ions.total_n_ions, n_basis * g1 * g2 * g3);
  EXPECT_EQ(ions.n_ions(1), 12);
  EXPECT_EQ(ions.n_ions(2), 12);
  const Vec3 a1{3.0, 0.0, 0.0}, a2{1.5, 4.5, 0.0}, a3{0.0, 0.0, 6.0};
  const std::array<Vec3, 2> basis{Vec3{0.1, 0.2, 0.3}, Vec3{1.0, 2.0, 1.0}};
  // One element more than there are ions, because ion numbers start at 1 and element 0 stays
  // unused.
  std::vector<int> seen(ions.total_n_ions + 1, 0);
  for (int i3 = 0; i3 < g3; ++i3)
    for (int i2 = 0; i2 < g2; ++i2)
      for (int i1 = 0; i1 < g1; ++i1)
        for (int j = 1; j <= n_basis; ++j) {
          // The basis ion runs fastest, then the first grid direction, then the second and the
          // third. The last copy, i1 = 1, i2 = 2, i3 = 1 with j = 2, gives 2 * (1 + 2 * (2 + 3 *
          // 1)) + 2 = 24, the last ion.
          const int k = n_basis * (i1 + g1 * (i2 + g2 * i3)) + j;
          ++seen[k];
          SCOPED_TRACE("ion " + std::to_string(k));
          for (int d = 0; d < 3; ++d)
            EXPECT_NEAR(ions.r(d + 1, k), basis[j - 1][d] + i1 * a1[d] + i2 * a2[d] + i3 * a3[d], tol);
          // Each basis ion is a species of its own here, so the species of a copy equals its basis
          // number. Velocities, freeze flags and boost flags are passed on to the copies in the
          // same way.
          EXPECT_EQ(ions.type(k), j);
          EXPECT_EQ(ions.v(1, k), j == 1 ? 0.5 : 0.0);
          EXPECT_EQ(ions.v(3, k), j == 1 ? 0.0 : -0.5);
          EXPECT_EQ(ions.frozen(1, k), j == 2);
          EXPECT_TRUE(ions.frozen(2, k));
          EXPECT_EQ(ions.boost(k), j == 1);
          // Charges stay with the basis ions only.
          const bool basis_ion = i1 == 0 && i2 == 0 && i3 == 0;
          EXPECT_EQ(ions.qion(k), basis_ion ? (j == 1 ? 0.3 : 0.4) : 0.0);
        }
  // Shows that the formula reaches the numbers 1 to 24 once each; otherwise an ion could have been
  // left unchecked in the loops above.
  for (int k = 1; k <= ions.total_n_ions; ++k) EXPECT_EQ(seen[k], 1) << k;
  for (int d = 1; d <= 3; ++d) {
    EXPECT_NEAR(box.cell.a(d, 1), g1 * a1[d - 1], tol);
    EXPECT_NEAR(box.cell.a(d, 2), g2 * a2[d - 1], tol);
    EXPECT_NEAR(box.cell.a(d, 3), g3 * a3[d - 1], tol);
  }
  // The volume is 81 * 12 = 972, so the absolute tolerance is wider than the one for lengths.
  EXPECT_NEAR(*box.cell.vol, 81.0 * g1 * g2 * g3, 1e-9);
  // The inverse has to follow the enlarged vectors; one kept from the basis cell would fail here.
  expect_inverse(box.cell, 1);
}

TEST_F(PoskorvTest, ReplicationWithOneValueAndWithUnitGrid) {
  // A single grid value applies to the first direction and the other two count as 1. The second
  // ion is therefore the first one shifted by a1, from 0.1 to 3.1, and the volume doubles from 81
  // to 162.
  read("number_of_ions = 1\nunit_cell_grid = 2\n" + skew_cell + "positions = A\n0.1 0.2 0.3\n");
  ASSERT_EQ(box.ions.total_n_ions, 2);
  EXPECT_EQ(box.ions.n_ions(1), 2);
  expect_vec(box.ions.r_of_t, 2, 1, {3.1, 0.2, 0.3});
  EXPECT_NEAR(box.cell.a(1, 1), 6.0, tol);
  EXPECT_NEAR(box.cell.a(2, 2), 4.5, tol);
  EXPECT_NEAR(*box.cell.vol, 162.0, 1e-9);

  // A grid of 1 1 1 must leave ions, cell and volume as they would be without the statement.
  read("number_of_ions = 2\nunit_cell_grid = 1 1 1\n" + skew_cell + "positions = A\n0 0 0\n1 1 1\n");
  EXPECT_EQ(box.ions.total_n_ions, 2);
  EXPECT_NEAR(box.cell.a(1, 1), 3.0, tol);
  EXPECT_NEAR(*box.cell.vol, 81.0, tol);
  expect_inverse(box.cell, 1);
}

// ---------------------------------------------------------------------------
// Faulty files
// ---------------------------------------------------------------------------

struct FatalCase {
  // The name also becomes part of the test name, so it must be unique in the table and consist of
  // letters, digits or underscores.
  const char* name;
  std::string text;
  const char* message;
  long long number;  // checked unless it is 12345
};

void PrintTo(const FatalCase& c, std::ostream* os) { *os << c.name; }

// Stands for a number that is not compared, for instance one that depends on the failing read. No
// case can expect 12345 itself, since that check would be skipped.
constexpr long long any_number = 12345;

class PoskorvFatal : public PoskorvTest, public ::testing::WithParamInterface<FatalCase> {};

TEST_P(PoskorvFatal, StopsWithItsMessage) {
  const Fatal f = read_fatal(GetParam().text);
  // Stops the test when the file was accepted, because an empty message and number 0 would say
  // nothing about the reader.
  ASSERT_TRUE(f.raised);
  EXPECT_NE(f.message.find(GetParam().message), std::string::npos) << f.message;
  if (GetParam().number != any_number) {
    EXPECT_EQ(f.number, GetParam().number);
  }
}

// Built from skew_cell, which must stay defined above it in this file: strings at namespace scope
// are initialised in the order of their definitions.
const std::string one_ion = "number_of_ions = 1\n" + skew_cell;

// For range faults the number is the offending value, such as 3 for species 3 of 2 or -1 for a
// negative count. Several cases aim at overflow: two counts of 2000000000 add up to 4000000000,
// beyond 2147483647, and a grid of 100000 in three directions gives 10^15 copies, so the products
// need more than 32 bits. In the real range, 1e300 times an edge of 2e100 exceeds what a double
// can hold. FlatCell has a_2 = 2 a_1, hence volume 0.
INSTANTIATE_TEST_SUITE_P(
    Poskorv, PoskorvFatal,
    ::testing::Values(
        FatalCase{"TwoItems", one_ion + "positions\n0.1 0.2\n0.3\n", "only 3 or 4 enrties expected",
                  any_number},
        FatalCase{"FiveItems", one_ion + "positions\n1 0.1 0.2 0.3 0.4\n", "only 3 or 4 enrties expected",
                  any_number},
        FatalCase{"SpeciesZero", "number_of_ions = 1 1\n" + skew_cell + "positions\n1 0 0 0\n0 0 0 1\n",
                  "species number outside", 0},
        FatalCase{"SpeciesTooLarge", "number_of_ions = 1 1\n" + skew_cell + "positions\n1 0 0 0\n3 0 0 1\n",
                  "species number outside", 3},
        FatalCase{"SpeciesOnVelocityLine", one_ion + "positions\n0 0 0\nvelocities\n2 0 0 0\n",
                  "species number outside", 2},
        FatalCase{"ElevenSpecies",
                  "number_of_ions = 1 1 1 1 1 1 1 1 1 1 1\n" + skew_cell + "positions\n0 0 0\n",
                  "more than 10 species", 11},
        FatalCase{"NegativeCount", "number_of_ions = 2 -1\n" + skew_cell + "positions\n0 0 0\n",
                  "negative count", -1},
        FatalCase{"GridZero", "number_of_ions = 1\nunit_cell_grid = 0\n" + skew_cell + "positions\n0 0 0\n",
                  "replication count below 1", 0},
        FatalCase{"GridNegative",
                  "number_of_ions = 1\nunit_cell_grid = 2 -1 1\n" + skew_cell + "positions\n0 0 0\n",
                  "replication count below 1", -1},
        FatalCase{"NoNumberOfIons", skew_cell + "positions\n0 0 0\n",
                  "Could not find key word number_of_ions in file POSKORV", -1},
        FatalCase{"NoPositions", one_ion + "velocities\n0 0 0\n", "could not find keyword positions !!", -1},
        FatalCase{"NoA2", "number_of_ions = 1\na_1 = 1 0 0\na_3 = 0 0 1\npositions\n0 0 0\n",
                  "error reading file POSKORV: lattice vector a_2 not found !", -1},
        FatalCase{"ShortA1", "number_of_ions = 1\na_1 = 1 0\na_2 = 0 1 0\na_3 = 0 0 1\npositions\n0 0 0\n",
                  "lattice vector a_1 needs three values", 2},
        FatalCase{"FlatCell", "number_of_ions = 1\na_1 = 1 0 0\na_2 = 2 0 0\na_3 = 0 0 1\npositions\n0 0 0\n",
                  "span no volume", -1},
        FatalCase{"BadA0",
                  "number_of_ions = 1\na0 = abc\na_1 = 1 0 0\na_2 = 0 1 0\na_3 = 0 0 1\npositions\n0 0 0\n",
                  "error reading keyword a0 from file POSKORV error number ", 500},
        FatalCase{"TooFewLines", "number_of_ions = 3\n" + skew_cell + "positions\n0 0 0\n1 1 1\n",
                  "an error occured while reading ionic coordinates iostat=", -1},
        // Faults named by file, block, line and item. one_ion ends on line 5, so
        // the block statement stands on line 6 and its first data line is line 7.
        FatalCase{"FewerIonsThanDeclared", "number_of_ions = 3\n" + skew_cell + "positions\n0 0 0\n1 1 1\n",
                  "the file ends after line 8 with 2 of the 3 ions of block positions of file POSKORV",
                  -1},
        FatalCase{"FewerIonsBeforeTheNextBlock",
                  "number_of_ions = 3\n" + skew_cell + "positions\n0 0 0\n1 1 1\nvelocities\n0 0 0\n",
                  "line 9, ion 3 of block positions of file POSKORV: \"velocities\" is not a number", 1},
        FatalCase{"MoreIonsThanDeclared", one_ion + "positions\n0 0 0\n0.5 0.5 0.5\n1 1 1\n",
                  "line 8 reads as one more ion than the 1 declared of block positions of file POSKORV",
                  8},
        FatalCase{"MoreIonsAfterABlankLine", one_ion + "positions = cartesian\n1 0 0 0\n\n1 0.5 0.5 0.5\n",
                  "line 9 reads as one more ion than the 1 declared of block positions of file POSKORV",
                  9},
        FatalCase{"NonNumberInAPosition", "number_of_ions = 2\n" + skew_cell + "positions\n0 0 0\n0.5 O.5 0.5\n",
                  "line 8, ion 2 of block positions of file POSKORV: \"O.5\" is not a number", 1},
        FatalCase{"NonIntegerSpecies", "number_of_ions = 1 1\n" + skew_cell + "positions\n1 0 0 0\n2.5 0 0 1\n",
                  "line 8, ion 2 of block positions of file POSKORV: species number \"2.5\" is not an integer",
                  1},
        FatalCase{"InfinityInAVelocity", one_ion + "positions\n0 0 0\nvelocities\n0 Inf 0\n",
                  "line 9, ion 1 of block velocities of file POSKORV: \"Inf\" is not a number", 1},
        FatalCase{"PositionBeyondTheRealRange",
                  "number_of_ions = 1\na0 = 1e100\na_1 = 2 0 0\na_2 = 0 2 0\na_3 = 0 0 2\npositions\n1e300 0 0\n",
                  "line 7, ion 1 of block positions of file POSKORV: the vector is out of range", 1},
        FatalCase{"MoreIonsThanTheFileHasLines", "number_of_ions = 4000000000\n" + skew_cell + "positions\n0 0 0\n",
                  "error reading keyword number_of_ions from file POSKORV error number ", 500},
        FatalCase{"DeclaredIonsBeyondTheFile", "number_of_ions = 7777777\n" + skew_cell + "positions\n0 0 0\n",
                  "number_of_ions in file POSKORV declares 7777777 ions, but the file has only 7 lines", 7777777},
        FatalCase{"CountsBeyondTheIonNumbers",
                  "number_of_ions = 2000000000 2000000000\n" + skew_cell + "positions\n0 0 0\n",
                  "number_of_ions in file POSKORV gives 4000000000 ions, more than the program can hold: at "
                  "most 2147483647",
                  any_number},
        // The grid of the probe: 8 x 10^9 ions overflowed 32 bits before anything was allocated.
        FatalCase{"GridBeyondTheIonNumbers",
                  "number_of_ions = 8\nunit_cell_grid = 1000 1000 1000\n" + skew_cell +
                      "positions\n0 0 0\n0 0 0\n0 0 0\n0 0 0\n0 0 0\n0 0 0\n0 0 0\n0 0 0\n",
                  "unit_cell_grid = 1000 1000 1000 in file POSKORV replicates 8 basis ions 1000000000 times, "
                  "more ions than the program can hold: at most 2147483647",
                  1000000000},
        FatalCase{"GridWrappingAround",
                  "number_of_ions = 1\nunit_cell_grid = 100000 100000 100000\n" + skew_cell + "positions\n0 0 0\n",
                  "unit_cell_grid = 100000 100000 100000 in file POSKORV replicates 1 basis ions "
                  "1000000000000000 times",
                  any_number},
        FatalCase{"BadFreeze", one_ion + "positions\n0 0 0\nfreeze\nT X T\n",
                  "An error occured while reading freezing flags", any_number},
        FatalCase{"ShortBoost", "number_of_ions = 2\n" + skew_cell + "positions\n0 0 0\n1 1 1\nboost\nT\n",
                  "An error occured while reading boost flags", -1},
        FatalCase{"BadQion", one_ion + "positions\n0 0 0\nqion\nabc\n", "An error occured while reading qion",
                  any_number}),
    [](const auto& info) { return std::string(info.param.name); });

// An input of the positions-file fuzzer (fuzz/regressions/poskorv): 7777777
// ions declared in a file of a dozen lines had their arrays allocated and zeroed
// before the reader found no room for them.
TEST_F(PoskorvTest, FuzzInputDeclaringMoreIonsThanLinesIsRefusedAtOnce) {
  const std::string text = test::read_file(std::filesystem::path(KORV_SOURCE_DIR) /
                                           "fuzz/regressions/poskorv/declared_ions_beyond_the_file");
  // Without this check, a regression file that was missing or empty would be reported as a wrong
  // message of the reader.
  ASSERT_FALSE(text.empty());
  const Fatal f = read_fatal(text);
  ASSERT_TRUE(f.raised);
  EXPECT_NE(f.message.find("number_of_ions in file POSKORV declares 7777777 ions, but the file has only"),
            std::string::npos)
      << f.message;
  // The box is new and nothing was read into it before, so an unallocated array shows that the
  // count was refused before memory was requested for it.
  EXPECT_FALSE(box.ions.r_of_t.allocated());
}

#if !defined(__SANITIZE_ADDRESS__)
// An input of the positions-file fuzzer (fuzz/regressions/poskorv) replicated
// two ions 240000 times; the records of the neighbour lists of so many ions
// were allocated outside the guarded family, so an allocator that could not
// serve them ended the program without a report. Here the address space is
// limited so that the per-ion arrays (some 240 bytes an ion) fit and the
// neighbour-list records (336 bytes an ion) do not: the reader stops with the
// fatal report of the guarded allocation. The fuzzer's input is read as it
// was found, beside a plain file of a million ions and a later input whose
// positions alone do not fit. read_under_limit returns 0 when the report
// names `array`. (AddressSanitizer ends a process whose operator new fails,
// so this test does not run under it.)
int read_under_limit(const std::string& text, long headroom_mb,
                     const std::string& array = "ions%nn_hi_list") {
  test::write_file("POSKORV", text);
  // The limit is set relative to the address space already in use, so the headroom means the same
  // for programs of different size.
  const long used = test::address_space_bytes();
  rlimit lim{};
  if (used < 0 || getrlimit(RLIMIT_AS, &lim) != 0) return 2;
  // Only the soft limit is lowered and it is not raised again, so the function must run in a
  // process that ends afterwards, as the child of a death test does.
  lim.rlim_cur = static_cast<rlim_t>(used + headroom_mb * 1024 * 1024);
  if (setrlimit(RLIMIT_AS, &lim) != 0) return 2;
  box_type box;
  try {
    ions_read_in(box.cell, box.ions, "POSKORV");
  } catch (const ProgramStop& e) {
    // The whole text is compared, so a report about another array gives 3. A limit that could not
    // be measured or set gives 2, and a read that succeeded gives 4; the exit code thus tells the
    // outcomes apart.
    return std::string(e.what()) == "Attempt to allocate " + array + "has failed." ? 0 : 3;
  }
  return 4;
}

TEST(PoskorvDeathTest, RecordArraysThatCannotBeAllocatedAreFatal) {
  test::ScratchDir dir;
  // In this style the child starts the test program anew and runs this test again up to the
  // statement concerned, instead of going on from a forked copy of the parent.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A million ions: 240 MB of per-ion arrays fit, 336 MB of records do not.
  EXPECT_EXIT(std::exit(read_under_limit("number_of_ions = 1\nunit_cell_grid = 100 100 100\n"
                                         "a_1 = 1 0 0\na_2 = 0 1 0\na_3 = 0 0 1\npositions\n0 0 0\n",
                                         400)),
              ::testing::ExitedWithCode(0), "");
  // The fuzzer's 480000 ions: 115 MB of per-ion arrays fit, 161 MB of records do not.
  const std::string found = test::read_file(std::filesystem::path(KORV_SOURCE_DIR) /
                                            "fuzz/regressions/poskorv/neighbour_list_records_beyond_the_allocator");
  ASSERT_FALSE(found.empty());
  // The two groups need 115 + 161 = 276 MB together. The headroom of 200 MB lies between the first
  // group and the sum, so the positions still fit and the records are what fails.
  EXPECT_EXIT(std::exit(read_under_limit(found, 200)), ::testing::ExitedWithCode(0), "");
  // A later input: two ions replicated 8.8 million times, whose positions
  // alone (3 time levels) take 1.27 GB.
  const std::string huge = test::read_file(std::filesystem::path(KORV_SOURCE_DIR) /
                                           "fuzz/regressions/poskorv/ion_arrays_beyond_the_allocator");
  ASSERT_FALSE(huge.empty());
  // 17.6 million ions with 3 components, 3 levels and 8 bytes a value make 1.27 GB, far above the
  // headroom of 400 MB. The report therefore names the positions, not the neighbour lists.
  EXPECT_EXIT(std::exit(read_under_limit(huge, 400, "ions%r_of_t")), ::testing::ExitedWithCode(0), "");
}
#endif

TEST_F(PoskorvTest, MissingFileIsFatal) {
  // read() is not called first, so the new scratch directory holds no POSKORV.
  const Fatal f = catch_fatal([&] { ions_read_in(box.cell, box.ions, "POSKORV"); });
  ASSERT_TRUE(f.raised);
  EXPECT_NE(f.message.find("Problems opening file POSKORV iostat="), std::string::npos) << f.message;
}

// ---------------------------------------------------------------------------
// Restart block
// ---------------------------------------------------------------------------

struct RestartTest : PoskorvTest {
  system_state_type& sys = run->sys;
  ions_algo_type& i_algo = run->i_algo;
  void SetUp() override {
    i_algo.algorithm = 0;
    i_algo.n_steps = 5;
  }
  // The main part is read first because it allocates the ions and their levels. ions_read_in is
  // not given sys or i_algo, so values a test puts there beforehand last until the restart block
  // replaces them.
  void restart(int eom, const std::string& text) {
    i_algo.eom = eom;
    read(text);
    ions_read_restart(i_algo, sys, "POSKORV");
  }
};

// Two ions in a cubic cell of edge 2; levels with cubic cells of edge 3, 4 and 5.
const std::string restart_head =
    "number_of_ions = 1 1\na_1 = 2 0 0\na_2 = 0 2 0\na_3 = 0 0 2\n"
    "positions = unit\n0 0 0\n0.5 0.5 0.5\n"
    "velocities = unit\n0 0 0\n0 0 0\n";

// Level t has the suffix t - 1 in the file, so level 1 writes a0_0 and a_1_0. The vectors are unit
// vectors and a0 carries the edge; the edges used here are whole numbers, which the six decimals
// of to_string keep exactly.
std::string cubic_level(int t, double edge) {
  const std::string s = "_" + std::to_string(t - 1);
  return "a0" + s + " = " + std::to_string(edge) + "\na_1" + s + " = 1 0 0\na_2" + s + " = 0 1 0\na_3" + s +
         " = 0 0 1\n";
}

TEST_F(RestartTest, StoermerRestartFillsThreeLevels) {
  // A value unlike the one in the file, so that 42 afterwards can only have been read.
  sys.step = 7;
  restart(1, restart_head + cubic_level(1, 3.0) + cubic_level(2, 4.0) + cubic_level(3, 5.0) +
                 "positions_0 = unit\n0.1 0.2 0.3\n0.5 0.5 0.5\n"
                 "positions_1 = cartesian\n2 1 2 3\n1 4 6 0\n"
                 "positions_2 = unit\n0.5 0 0\n0 0.5 0\n"
                 "forces_0 = cartesian\n0.5 -0.5 0\n0 0 1\n"
                 "step = 42\nenergies = 1.5 -2.5 -1.0\n");
  const ions_type& ions = box.ions;
  const cell_type& cell = box.cell;
  // Element 0 is a filler that lets the edge be looked up by the level number, which starts at 1.
  const double edge[4] = {0, 3.0, 4.0, 5.0};
  for (int t = 1; t <= 3; ++t) {
    for (int i = 1; i <= 3; ++i)
      for (int j = 1; j <= 3; ++j) EXPECT_NEAR(cell.a_of_t(i, j, t), i == j ? edge[t] : 0.0, tol);
    EXPECT_NEAR(cell.vol_of_t(t), std::pow(edge[t], 3), 1e-9);
    expect_inverse(cell, t);
  }
  // Each level converts with its own cell.
  expect_vec(ions.r_of_t, 1, 1, {0.3, 0.6, 0.9});
  // 0.5 times the edge 3 of the first level; the main cell with edge 2 would give 1.0.
  expect_vec(ions.r_of_t, 2, 1, {1.5, 1.5, 1.5});
  expect_vec(ions.r_of_t, 1, 2, {1.0, 2.0, 3.0});
  expect_vec(ions.r_of_t, 2, 2, {4.0, 6.0, 0.0});  // 4-item lines: the species number first
  // The main part gave species 1 and 2. The four-item lines of positions_1 changed them to 2 and
  // 1, and the three-item lines of positions_2, read for the next level, do not set them back.
  EXPECT_EQ(ions.type(1), 2);
  EXPECT_EQ(ions.type(2), 1);
  // 0.5 times the edge 5 of the third level.
  expect_vec(ions.r_of_t, 1, 3, {2.5, 0.0, 0.0});
  expect_vec(ions.r_of_t, 2, 3, {0.0, 2.5, 0.0});
  expect_vec(ions.f_of_t, 1, 1, {0.5, -0.5, 0.0});
  expect_vec(ions.f_of_t, 2, 1, {0.0, 0.0, 1.0});
  EXPECT_EQ(sys.step, 42);
  EXPECT_DOUBLE_EQ(sys.e_kin_0, 1.5);
  EXPECT_DOUBLE_EQ(sys.e_pot_0, -2.5);
  EXPECT_DOUBLE_EQ(sys.e_total_0, -1.0);
  EXPECT_EQ(ions.nt, 3);  // the level count stays as read
}

TEST_F(RestartTest, TimeAndNoseHooverVariableAreTakenWhenPresent) {
  // The blocks that a Stoermer restart needs, without time and Nose-Hoover lines, so that both
  // readings differ in those lines alone.
  const std::string levels = restart_head + cubic_level(1, 3.0) + cubic_level(2, 4.0) + cubic_level(3, 5.0) +
                             "positions_0\n0 0 0\n0 0 0\npositions_1\n0 0 0\n0 0 0\n"
                             "positions_2\n0 0 0\n0 0 0\nforces_0\n0 0 0\n0 0 0\n";
  // Without the keywords the state keeps what it holds (0 after the ion initialisation).
  sys.time = 0.0;
  restart(1, levels);
  EXPECT_EQ(sys.time, 0.0);
  EXPECT_EQ(i_algo.eta, (std::array<double, 3>{0.0, 0.0, 0.0}));
  EXPECT_EQ(i_algo.eta_dot, 0.0);

  restart(1, levels + "time = 12.5\neta_nose = 0.25 -0.5 0.125\neta_dot = -0.0625\n");
  // The numbers are sums of powers of two and have exact binary forms, so they can be compared
  // without a tolerance.
  EXPECT_EQ(sys.time, 12.5);
  EXPECT_EQ(i_algo.eta, (std::array<double, 3>{0.25, -0.5, 0.125}));
  EXPECT_EQ(i_algo.eta_dot, -0.0625);
}

TEST_F(RestartTest, VelocityVerletRestartFillsTwoLevels) {
  restart(2, restart_head + cubic_level(1, 3.0) + cubic_level(2, 4.0) +
                 "positions_0 = unit\n0.1 0.2 0.3\n0 0 0\n"
                 "velocities_0 = cartesian\n0.01 0.02 0.03\n0 0 0\n"
                 "forces_0 = unit\n1 0 0\n0 0 0\n"
                 "positions_1 = unit\n0.1 0.2 0.3\n0 0 0\n"
                 "velocities_1 = unit\n0.01 0 0\n0 0 0\n"
                 "forces_1 = cartesian\n0 0 2\n0 0 0\n");
  const ions_type& ions = box.ions;
  expect_vec(ions.r_of_t, 1, 1, {0.3, 0.6, 0.9});
  // The same fractions as in positions_0, now with the edge 4 instead of 3: 0.1 gives 0.4 where
  // the first level has 0.3. Likewise the velocity 0.01 becomes 0.04.
  expect_vec(ions.r_of_t, 1, 2, {0.4, 0.8, 1.2});
  expect_vec(ions.v_of_t, 1, 1, {0.01, 0.02, 0.03});
  expect_vec(ions.v_of_t, 1, 2, {0.04, 0.0, 0.0});
  // forces_0 is in lattice units, so 1 becomes 3, the edge of its level; the Cartesian forces_1
  // keep their value 2.
  expect_vec(ions.f_of_t, 1, 1, {3.0, 0.0, 0.0});
  expect_vec(ions.f_of_t, 1, 2, {0.0, 0.0, 2.0});
  EXPECT_NEAR(box.cell.vol_of_t(2), 64.0, 1e-9);
  EXPECT_EQ(box.cell.vol_of_t(3), 0.0);  // the third level is not part of this restart
}

TEST_F(RestartTest, MissingLevelIsFatalAndMissingStepKeepsState) {
  // Has cells for three levels but positions for two, so the Stoermer restart must stop at
  // positions_2.
  const std::string two_levels = restart_head + cubic_level(1, 3.0) + cubic_level(2, 4.0) +
                                 cubic_level(3, 5.0) +
                                 "positions_0\n0 0 0\n0 0 0\npositions_1\n0 0 0\n0 0 0\n"
                                 "forces_0\n0 0 0\n0 0 0\n";
  Fatal f = catch_fatal([&] { restart(1, two_levels); });
  ASSERT_TRUE(f.raised);
  EXPECT_NE(f.message.find("could not find keyword positions_2 !!"), std::string::npos) << f.message;
  EXPECT_EQ(f.number, -1);

  // Velocity Verlet also needs velocities at its second level. The positions of that level are
  // there, so the message must name velocities_1.
  f = catch_fatal([&] {
    restart(2, restart_head + cubic_level(1, 3.0) + cubic_level(2, 4.0) +
                   "positions_0\n0 0 0\n0 0 0\nvelocities_0\n0 0 0\n0 0 0\n"
                   "forces_0\n0 0 0\n0 0 0\npositions_1\n0 0 0\n0 0 0\n");
  });
  ASSERT_TRUE(f.raised);
  EXPECT_NE(f.message.find("could not find keyword velocities_1 !!"), std::string::npos) << f.message;

  sys.step = 7;
  sys.e_pot_0 = -3.0;
  // With the third positions block the restart is complete. The text has no step or energies line,
  // and the values set just above must remain.
  restart(1, two_levels + "positions_2\n0 0 0\n0 0 0\n");
  EXPECT_EQ(sys.step, 7);
  EXPECT_EQ(sys.e_pot_0, -3.0);
}

// Each combination differs from a readable restart (positive step count, algorithm 0, eom 1 or 2)
// in one value, so each condition is tested by itself.
struct SkipCase {
  int n_steps, algorithm, eom;
};

void PrintTo(const SkipCase& c, std::ostream* os) {
  *os << "n_steps " << c.n_steps << ", ionic_algo " << c.algorithm << ", eom " << c.eom;
}

class RestartSkipped : public RestartTest, public ::testing::WithParamInterface<SkipCase> {};

TEST_P(RestartSkipped, ReadsNothing) {
  i_algo.n_steps = GetParam().n_steps;
  i_algo.algorithm = GetParam().algorithm;
  sys.step = 7;
  // No restart block at all: reading one would be fatal.
  restart(GetParam().eom, restart_head + "step = 3\n");
  // The file does hold "step = 3", so a step of 7 shows that not even this line was taken.
  EXPECT_EQ(sys.step, 7);
  // The cell of the second level comes with the restart block; a volume of 0 means that none was
  // set.
  EXPECT_EQ(box.cell.vol_of_t(2), 0.0);
}

INSTANTIATE_TEST_SUITE_P(Poskorv, RestartSkipped,
                         ::testing::Values(SkipCase{0, 0, 1}, SkipCase{-1, 0, 2}, SkipCase{5, 1, 1},
                                           SkipCase{5, 3, 2}, SkipCase{5, 0, 3}));

TEST_F(RestartTest, LatticeBlockGivesEveryLevelItsCell) {
  // The text has no a_1_0 or similar vectors, so the cell of each level has to come from the
  // lattice block, whose edge is 2.
  restart(1,
          "number_of_ions = 1\nlattice\n4\n2.0\n0\npositions\n0 0 0\n"
          "positions_0\n0.5 0 0\npositions_1\n0 0.5 0\npositions_2\n0 0 0.5\nforces_0\n0 0 0\n");
  for (int t = 1; t <= 3; ++t) EXPECT_NEAR(box.cell.vol_of_t(t), 8.0, 1e-12);
  // The fraction 0.5 times the edge 2 at the second level.
  expect_vec(box.ions.r_of_t, 1, 2, {0.0, 1.0, 0.0});
}

TEST_F(RestartTest, LatticeBlockWithReplicationIsFatal) {
  // The restart blocks list two ions, as many as the grid 2 1 1 makes of one, so the refusal is
  // due to the combination of statements and not to missing lines.
  const Fatal f = catch_fatal([&] {
    restart(1,
            "number_of_ions = 1\nunit_cell_grid = 2 1 1\nlattice\n4\n2.0\n0\npositions\n0 0 0\n"
            "positions_0\n0 0 0\n0.5 0 0\npositions_1\n0 0 0\n0.5 0 0\npositions_2\n0 0 0\n0.5 0 0\n"
            "forces_0\n0 0 0\n0 0 0\n");
  });
  ASSERT_TRUE(f.raised);
  EXPECT_NE(f.message.find("cannot be read with lattice and unit_cell_grid"), std::string::npos) << f.message;
  // The replicated cell itself was read correctly before the restart was refused.
  EXPECT_NEAR(box.cell.a(1, 1), 4.0, 1e-12);
}

}  // namespace
}  // namespace korv
