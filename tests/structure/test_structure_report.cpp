// Tests of the structure report on the main output and of the trajectory and per-ion status files.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "core/format_module.hpp"
#include "core/io_module.hpp"
#include "neighbours/box_module.hpp"
#include "run_files.hpp"
#include "structure/ions_module.hpp"
#include "structure/nn_module.hpp"

namespace korv {
namespace {

// Two ions in a cubic cell of edge 5 Angstrom, written out by hand:
//   ion 1, species 1, at (1.25, 2.5, 0)    reduced (0.25, 0.5, 0),  force (0.1, -0.2, 0.3)
//   ion 2, species 2, at (6, -1, 2.5)      reduced (1.2, -0.2, 0.5), force (-0.1, 0.2, 0.05), frozen in y
// velocities (0.5, 0, -0.25) and (0, 0.05, 0) Angstrom/fs, local energies -1.5 and -2.25 eV, charges 0.1
// and -0.3; each ion is the other's neighbour at 3.25 Angstrom.
struct ReportTest : ::testing::Test {
  test::ScratchDir dir;
  box_type box;

  // Builds the shared state anew before each test. The ion counts are set by hand to match the two
  // species, one ion each, and no neighbours are registered here, so a test that wants them must
  // call link_neighbours itself.
  void SetUp() override {
    ions_type& ions = box.ions;
    ions_allocate_physical(ions, 2, 2);
    ions.type(1) = 1;
    ions.type(2) = 2;
    ions.n_ions(1) = 1;
    ions.n_ions(2) = 1;
    cell_allocate(box.cell);
    cell_init_a(box.cell, {5, 0, 0}, {0, 5, 0}, {0, 0, 5});
    const double r[2][3] = {{1.25, 2.5, 0.0}, {6.0, -1.0, 2.5}};
    const double f[2][3] = {{0.1, -0.2, 0.3}, {-0.1, 0.2, 0.05}};
    const double v[2][3] = {{0.5, 0.0, -0.25}, {0.0, 0.05, 0.0}};
    // The ion arrays count from 1 with the direction first and the ion second, while the literal
    // tables count from 0 with the ion first, hence r[i - 1][k - 1] for ions.r(k, i).
    for (int i = 1; i <= 2; ++i)
      for (int k = 1; k <= 3; ++k) {
        ions.r(k, i) = r[i - 1][k - 1];
        ions.f(k, i) = f[i - 1][k - 1];
        ions.v(k, i) = v[i - 1][k - 1];
      }
    ions.frozen(2, 2) = true;
    // Both energies are negative so that a signed maximum, -1.5, can be told from a largest
    // magnitude, 2.25.
    ions.e_local(1) = -1.5;
    ions.e_local(2) = -2.25;
    // The charges have opposite signs with the larger magnitude on the negative one: a signed
    // maximum would be 0.1, a largest magnitude 0.3.
    ions.qion(1) = 0.1;
    ions.qion(2) = -0.3;
  }

  // Enters each ion in the other's list and sets max_n_nn to match, since the report prints that
  // number. The distance is a chosen value, not one derived from the positions: the nearest images
  // are sqrt(0.25^2 + 1.5^2 + 2.5^2), about 2.93, apart. A printed 3.25 therefore comes from the
  // lists.
  void link_neighbours() {
    const double d[3] = {0, 0, 0};
    const int t[3] = {0, 0, 0};
    nn_add_is(box.ions.nn_list(1), 2, 3.25, d, t);
    nn_add_is(box.ions.nn_list(2), 1, 3.25, d, t);
    box.ions.max_n_nn = 1;
  }

  // Runs ions_print on out_unit and returns what it wrote, one string per line, so tests can
  // compare whole reports or index into them.
  std::vector<std::string> report(bool with_forces, bool full_list, bool with_stress, bool with_elocal) {
    return test::unit_lines(out_unit, "report", [&](int unit) {
      ions_print(box.cell, box.ions, unit, with_forces, full_list, with_stress, with_elocal);
    });
  }
};

// The free-form lines are laid out by the formatting layer; these tests fix
// their labels and values.
std::vector<std::string> head(int max_nn, double min_dist, double volume) {
  // These four strings fill indices 0 to 3 of a report, the empty one included, so the geometry
  // starts at index 4. Changing their number shifts the fixed indices used in the tests below.
  return {free_str(" MAX # NN=", max_nn), "", free_str(" MIN DIST=", min_dist),
          free_str(" Volume = ", volume)};
}

using test::concat;

const std::vector<std::string> cubic_geometry = {
    "  Vectors length =      5.000     5.000     5.000",
    "  Vectors angles =     90.000    90.000    90.000",
};

// The fixture assigns no stress, so the cubic cell is expected to report zeros. The block takes
// five lines, indices 6 to 10, when it is requested.
const std::vector<std::string> zero_stress = {
    "  Pressure:  0.00000000E+00 eV/Ang^3 =       0.000000 GPa",
    "  Stress:          Cartesian",
    "  0.00000E+00  0.00000E+00  0.00000E+00",
    "  0.00000E+00  0.00000E+00  0.00000E+00",
    "  0.00000E+00  0.00000E+00  0.00000E+00",
};

// Each value is the Cartesian one divided by the edge 5. Ion 2 lies outside the cell and is not
// folded back: 6 / 5 stays 1.2 and -1 / 5 stays -0.2.
const std::vector<std::string> reduced_block = {
    "Reduced Coordinates of the ions :",
    "       0.250000       0.500000       0.000000",
    "       1.200000      -0.200000       0.500000",
    "",
};

// The line under the dashes is the force sum: x and y cancel, and z gives 0.3 + 0.05 = 0.35. The
// energy maximum is signed, -1.5, whereas the charge maximum is a magnitude, 0.3 from the charge
// -0.3. The sums are -1.5 - 2.25 = -3.75 and 0.1 - 0.3 = -0.2.
TEST_F(ReportTest, FullListWithForcesStressAndLocalEnergies) {
  link_neighbours();
  const std::vector<std::string> want =
      concat({head(1, 3.25, 125.0),
              cubic_geometry,
              zero_stress,
              {
                  "",
                  " Type      Cartesian Coordinates                Forces (eV/Ang)            Frz",
                  " 1     1.2500     2.5000     0.0000   0.10000000  -0.20000000   0.30000000    ",
                  " 2     6.0000    -1.0000     2.5000  -0.10000000   0.20000000   0.05000000  F ",
                  "                                    " + std::string(41, '-'),
                  "                                      0.00000E+00   0.00000E+00   0.35000E+00",
              },
              reduced_block,
              {
                  " Local energy",
                  "  Maximum local energy :   -0.15000E+01",
                  "  Sum of local energy  :   -0.37500E+01",
                  "  Sum atomic charge:   -0.2000000000000000E+00",
                  "  Maximum atomic charge:    0.3000000000000000E+00",
                  "    1  -0.15000E+01   0.10000E+00",
                  "    2  -0.22500E+01  -0.30000E+00",
                  "",
              }});
  const auto got = report(true, true, true, true);
  EXPECT_EQ(got, want);
  // The table lines are 78 characters; the frozen-y marker is in column 77.
  ASSERT_GT(got.size(), 15u);
  // Four head, two geometry and five stress lines put the empty line at index 11, the table header
  // at 12 and the two ions at 13 and 14.
  EXPECT_EQ(got[12].size(), 78u);
  EXPECT_EQ(got[13].size(), 78u);
  // Columns 76 to 78 hold one marker each for x, y and z, blank where the ion is free to move, so
  // a y marker stands in the middle.
  EXPECT_EQ(got[14].substr(75), " F ");
}

// No neighbours are linked here, so the head shows 0 neighbours and the distance 1000000. Without
// forces the table rows stop after the coordinates, with no padding and no sum line, and one empty
// line closes the report.
TEST_F(ReportTest, FullListWithoutForcesAsInTheSettingsSummary) {
  const std::vector<std::string> want = concat({head(0, 1000000.0, 125.0),
                                                cubic_geometry,
                                                {
                                                    "",
                                                    " Type      Cartesian Coordinates",
                                                    " 1     1.2500     2.5000     0.0000",
                                                    " 2     6.0000    -1.0000     2.5000",
                                                },
                                                reduced_block,
                                                {""}});
  EXPECT_EQ(report(false, true, false, false), want);
}

// The force maximum is taken over components, not vector lengths: ion 1 has the length 0.374 but
// 0.3 is printed. Unlike the full list, this form leaves out the sums of energies and charges.
TEST_F(ReportTest, ShortFormEndsAfterTheMaxima) {
  link_neighbours();
  const std::vector<std::string> want =
      concat({head(1, 3.25, 125.0),
              cubic_geometry,
              {
                  "",
                  "  Maximum forces :    0.30000E+00",
                  "  Sum  of forces :    0.00000E+00   0.00000E+00   0.35000E+00",
                  "  Maximum elocal :   -0.15000E+01",
                  "  Maximum atomic charge:    0.3000000000000000E+00",
              }});
  EXPECT_EQ(report(true, false, false, true), want);
  // Without forces and local energies nothing follows the empty line.
  const auto bare = report(false, false, false, false);
  // Four head lines, two geometry lines and the empty line make seven.
  EXPECT_EQ(bare.size(), 7u);
  EXPECT_EQ(bare.back(), "");
}

// A hexagonal cell a1 = (5, 0, 0), a2 = (2.5, 2.5 sqrt 3, 0), a3 = (0, 0, 8):
// lengths 5, 5, 8, angles 90, 90, 60, volume 5 * 5 * sin 60 * 8; a stress
// with trace 0.06 gives the pressure 0.02 eV/Ang^3 = 3.2043798828125 GPa.
TEST_F(ReportTest, GeometryAndStressOfASkewCell) {
  cell_init_a(box.cell, {5, 0, 0}, {2.5, 2.5 * std::sqrt(3.0), 0}, {0, 0, 8});
  const double sig[3][3] = {{0.01, 0.004, 0.0}, {0.004, 0.02, -0.001}, {0.0, -0.001, 0.03}};
  for (int i = 1; i <= 3; ++i)
    for (int j = 1; j <= 3; ++j) box.cell.sig(i, j) = sig[i - 1][j - 1];
  const auto got = report(false, false, true, false);
  ASSERT_GE(got.size(), 11u);
  // The expected text is formatted from the cell's own volume, so rounding in the last digits
  // cannot break the string comparison; the next check ties that volume to 100 sqrt 3 within a
  // tolerance.
  EXPECT_EQ(got[3], free_str(" Volume = ", *box.cell.vol));
  EXPECT_NEAR(*box.cell.vol, 100.0 * std::sqrt(3.0), 1e-12);
  EXPECT_EQ(got[4], "  Vectors length =      5.000     5.000     8.000");
  EXPECT_EQ(got[5], "  Vectors angles =     90.000    90.000    60.000");
  EXPECT_EQ(got[6], "  Pressure:  0.20000000E-01 eV/Ang^3 =       3.204380 GPa");
  EXPECT_EQ(got[7], "  Stress:          Cartesian");
  EXPECT_EQ(got[8], "  0.10000E-01  0.40000E-02  0.00000E+00");
  EXPECT_EQ(got[9], "  0.40000E-02  0.20000E-01 -0.10000E-02");
  EXPECT_EQ(got[10], "  0.00000E+00 -0.10000E-02  0.30000E-01");
}

// ---------------------------------------------------------------------------
// Trajectory frames and per-ion rows
// ---------------------------------------------------------------------------

const std::vector<std::string> cubic_frame_head = {
    "     5.00000000     0.00000000     0.00000000",
    "     0.00000000     5.00000000     0.00000000",
    "     0.00000000     0.00000000     5.00000000",
    "   1   1",
};

// One trajectory writer with its unit and the ion rows it should produce. The rows exclude the
// cell vectors, the count line and the closing empty line, which the test adds for all cases.
struct FrameCase {
  const char* name;
  void (*save)(const cell_type&, const ions_type&, int, std::string_view);
  int unit;
  std::vector<std::string> rows;
};

// GoogleTest finds this overload by argument-dependent lookup, so it must stay in the namespace of
// FrameCase; a failure then shows the case name.
void PrintTo(const FrameCase& c, std::ostream* os) { *os << c.name; }

class Frames : public ReportTest, public ::testing::WithParamInterface<FrameCase> {};

TEST_P(Frames, AppendOneFramePerCall) {
  const FrameCase& c = GetParam();
  const std::vector<std::string> frame = concat({cubic_frame_head, c.rows, {""}});
  c.save(box.cell, box.ions, c.unit, "traj   ");  // trailing blanks of the name are dropped
  EXPECT_EQ(test::read_lines("traj"), frame);
  // The writer closes its unit before returning, so the second call has to reopen the file and
  // append to it.
  EXPECT_FALSE(unit_connected(c.unit));
  c.save(box.cell, box.ions, c.unit, "traj");
  // Both spellings of the name reach the same file, and each call writes a complete frame, head
  // included.
  EXPECT_EQ(test::read_lines("traj"), concat({frame, frame}));
}

// Velocities are divided by the edge like positions: 0.5 / 5 = 0.1 and -0.25 / 5 = -0.05. Forces
// are written unchanged. The last argument turns the case name into the test name, so names must
// be unique and free of blanks.
INSTANTIATE_TEST_SUITE_P(Report, Frames,
                         ::testing::Values(FrameCase{"positions_reduced",
                                                     ions_save_pos,
                                                     pos_unit,
                                                     {"   1   0.250000E+00   0.500000E+00   0.000000E+00",
                                                      "   2   0.120000E+01  -0.200000E+00   0.500000E+00"}},
                                           FrameCase{"velocities_reduced",
                                                     ions_save_vel,
                                                     vel_unit,
                                                     {"   1   0.100000E+00   0.000000E+00  -0.500000E-01",
                                                      "   2   0.000000E+00   0.100000E-01   0.000000E+00"}},
                                           FrameCase{"forces_cartesian",
                                                     ions_save_for,
                                                     for_unit,
                                                     {"   1   0.100000E+00  -0.200000E+00   0.300000E+00",
                                                      "   2  -0.100000E+00   0.200000E+00   0.500000E-01"}}),
                         [](const auto& info) { return std::string(info.param.name); });

// Species counts for a frame head and the count lines expected from them.
struct CountCase {
  std::vector<int> counts;
  std::vector<std::string> lines;
};

void PrintTo(const CountCase& c, std::ostream* os) {
  *os << "counts";
  for (int n : c.counts) *os << " " << n;
}

class FrameCounts : public ReportTest, public ::testing::WithParamInterface<CountCase> {};

TEST_P(FrameCounts, CountLinesOfTenFieldsWidenedOnlyWhenNeeded) {
  const CountCase& c = GetParam();
  const int ns = static_cast<int>(c.counts.size());
  IntArray1 n_ions(ns);
  for (int s = 1; s <= ns; ++s) n_ions(s) = c.counts[s - 1];
  // Only one ion is written whatever the counts say, so a count such as 123456 needs no matching
  // arrays.
  const auto got = test::unit_lines(pos_unit, "frame", [&](int unit) {
    ions_save(box.cell, 1, ns, n_ions, box.ions.r(), box.ions.type, unit, true);
  });
  // For eleven species this is 3 cell vectors, 2 count lines, 1 ion row and 1 empty line, 7 in
  // all.
  ASSERT_EQ(got.size(), 3 + c.lines.size() + 1 + 1);  // 3 + ceiling(ns / 10) + n + 1
  for (std::size_t j = 0; j < c.lines.size(); ++j) EXPECT_EQ(got[3 + j], c.lines[j]);
}

// The fields are 4 wide while that leaves a blank before the largest count, as with 999. Beyond
// that every field grows to the digits of the largest count plus one: 5 for 1000, 7 for 123456.
INSTANTIATE_TEST_SUITE_P(Report, FrameCounts,
                         ::testing::Values(CountCase{{8, 56}, {"   8  56"}},
                                           CountCase{{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11},
                                                     {"   1   2   3   4   5   6   7   8   9  10", "  11"}},
                                           CountCase{{999, 1}, {" 999   1"}},
                                           CountCase{{1000, 1}, {" 1000    1"}},
                                           CountCase{{3, 123456}, {"      3 123456"}}));

TEST_F(ReportTest, ElocAppendsOneRowPerIonPerCall) {
  for (int call = 0; call < 3; ++call) ions_save_eloc(box.ions, eloc_unit, "ELOC");
  const auto got = test::read_lines("ELOC");
  ASSERT_EQ(got.size(), 3u * 2u);
  EXPECT_EQ(got[0], "    1    -1.5000     0.1000");
  EXPECT_EQ(got[1], "    2    -2.2500    -0.3000");
  // Rows follow each other without a head or separator, two per call, so index 4 is ion 1 of the
  // third call.
  EXPECT_EQ(got[4], got[0]);
  EXPECT_FALSE(unit_connected(eloc_unit));
}

}  // namespace
}  // namespace korv
