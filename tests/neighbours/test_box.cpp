// Tests of the periodic box: grids from the cell, image cells, sub-box stencils, folding and filling.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "box_test_util.hpp"
#include "core/error_module.hpp"
#include "core/io_module.hpp"
#include "core/random_module.hpp"
#include "neighbours/box_module.hpp"
#include "neighbours/grid_module.hpp"
#include "scratch_dir.hpp"

namespace korv {
namespace {

using test::Lattice;

// Checks a periodic box from start-up to refilling. Tests set a lattice and call box_init, then
// add the steps they need: the image list, the sub-box stencils, and the ions folded into the cell
// and sorted; test::build_box runs them all in that order. Expected values come from worked
// numbers or from the brute-force minimum image, so they do not lean on the box's own search.
// Fatal paths throw ProgramStop and leave their text in ERRKORV. Reading that file through
// errkorv() closes the units, so a test that goes on must call open_units() first.
const Lattice cubic(double l) { return {{l, 0, 0}, {0, l, 0}, {0, 0, l}}; }
// A diagonal lattice has widths equal to its edge lengths and a volume of x * y * z, which lets
// the expected grids be worked out by hand for each axis.
const Lattice ortho(double x, double y, double z) { return {{x, 0, 0}, {0, y, 0}, {0, 0, z}}; }

// Every box test runs in a scratch directory with the run files open, so
// warnings and fatal reports land in "ERRKORV".
using BoxTest = test::BoxFiles;

// Drops the blanks that pad a record on the right, so that a padded and an unpadded line compare
// equal; a line of blanks becomes empty.
std::string rstrip(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// ---------------------------------------------------------------------------
// Grids chosen by box_init

struct InitCase {
  const char* name;
  Lattice lat;
  double r_cut;
  // Expected number of sub-boxes along each axis.
  ijk_type n_sb;
  // Expected half-width of the image grid: an axis runs from -ic to ic, so 0 means the home cell
  // alone.
  ijk_type ic;
};

// gtest finds this overload through the argument's namespace and prints the case name in failure
// messages in place of the raw bytes of the struct.
void PrintTo(const InitCase& c, std::ostream* os) { *os << c.name; }

// WithParamInterface adds the parameter to a fixture that already is a gtest test, so the
// parameterised cases keep the scratch directory and open run files.
class BoxInitGrids : public BoxTest, public ::testing::WithParamInterface<InitCase> {};

// The grids depend on the cell and the cut-off alone, so the box gets no ions here.
TEST_P(BoxInitGrids, SubBoxAndImageGridsFollowTheWidthRatio) {
  const InitCase& c = GetParam();
  box_type box;
  test::set_cell(box, c.lat);
  box_init(box, c.r_cut);
  EXPECT_EQ(box.sb_grid.n, c.n_sb);
  EXPECT_EQ(box.sb_grid.org, (ijk_type{1, 1, 1}));
  // For example ortho_5_5_15 has ic = {3, 3, 2}, hence 7 x 7 x 5 image cells with the origin at
  // (-3, -3, -2).
  EXPECT_EQ(box.ic_grid.n, (ijk_type{2 * c.ic[0] + 1, 2 * c.ic[1] + 1, 2 * c.ic[2] + 1}));
  EXPECT_EQ(box.ic_grid.org, (ijk_type{-c.ic[0], -c.ic[1], -c.ic[2]}));
  EXPECT_DOUBLE_EQ(box.r_cut2, c.r_cut * c.r_cut);
  // With no second radius passed, lo_rad takes the value of r_cut.
  EXPECT_DOUBLE_EQ(box.lo_rad, c.r_cut);
  // The product of the diagonal elements is the volume only while every lattice in the table is
  // diagonal; a skewed case would need the triple product here.
  EXPECT_DOUBLE_EQ(box.vol, c.lat.a1[0] * c.lat.a2[1] * c.lat.a3[2]);
}

INSTANTIATE_TEST_SUITE_P(
    Ratios, BoxInitGrids,
    ::testing::Values(InitCase{"ratio1p5", cubic(15.0), 5.0, {3, 3, 3}, {0, 0, 0}},
                      InitCase{"ortho_5_5_15", ortho(5, 5, 15), 11.0, {1, 1, 1}, {3, 3, 2}},
                      InitCase{"ratio1", cubic(10.0), 5.0, {2, 2, 2}, {0, 0, 0}},
                      InitCase{"ratio1p49", cubic(14.9), 5.0, {2, 2, 2}, {0, 0, 0}},
                      InitCase{"ratio2p5", cubic(25.0), 5.0, {4, 4, 4}, {0, 0, 0}},
                      InitCase{"ratio0p99", cubic(9.9), 5.0, {1, 1, 1}, {2, 2, 2}},
                      InitCase{"ratio0p75", cubic(7.5), 5.0, {1, 1, 1}, {2, 2, 2}},
                      InitCase{"ratio0p2", cubic(2.0), 5.0, {1, 1, 1}, {4, 4, 4}},
                      InitCase{"mixed", ortho(20.0, 7.5, 2.0), 5.0, {3, 1, 1}, {0, 2, 4}}),
    [](const auto& info) { return std::string(info.param.name); });

// An explicit second radius replaces the default, and its square is stored along with it: 2.5 *
// 2.5 = 6.25.
TEST_F(BoxTest, SecondRadiusWhenGiven) {
  box_type box;
  test::set_cell(box, cubic(10.0));
  box_init(box, 4.0, 2.5);
  EXPECT_DOUBLE_EQ(box.lo_rad, 2.5);
  EXPECT_DOUBLE_EQ(box.lo_rad2, 6.25);
}

// The volumes 5e-7 and 1e-6 bracket the limit from both sides: the first is refused and the second
// accepted.
TEST_F(BoxTest, DegenerateVolumeIsFatalAndTinyOrLeftHandedPass) {
  {
    box_type box;
    test::set_cell(box, {{1, 0, 0}, {0, 1, 0}, {0, 0, 5e-7}});
    EXPECT_THROW(box_init(box, 0.5), ProgramStop);
  }
  EXPECT_NE(errkorv().find("Cell is degenerate, volume = 0"), std::string::npos);
  // errkorv() has closed the units, and the boxes below need them open again.
  open_units();
  {
    box_type box;
    test::set_cell(box, {{1, 0, 0}, {0, 1, 0}, {0, 0, 1e-6}});
    EXPECT_NO_THROW(box_init(box, 0.5));
  }
  {
    box_type box;
    // Swapping the first two vectors makes the triple product -1000. The sign must not count as a
    // degenerate cell, and the grid is that of the right-handed cube: 10 / 8 = 1.25 gives 2 per
    // axis.
    test::set_cell(box, {{0, 10, 0}, {10, 0, 0}, {0, 0, 10}});
    EXPECT_NO_THROW(box_init(box, 4.0));
    EXPECT_EQ(box.sb_grid.n, (ijk_type{2, 2, 2}));
  }
}

// Cut-off radii whose grids cannot be held are refused before any grid is
// built. On a 5 Angstrom cube the image grid has 2 ic + 1 cells per axis with
// ic = anint(r_cut / 5) + 1: r_cut = 1e6 needs 400003 per axis, r_cut = 635
// needs 257^3 = 16974593 cells, one step beyond the 2^24 = 16777216 held,
// while r_cut = 630 (255^3 = 16581375) is held. A cut-off of 1e-300 (from a
// parameter file) asks for 10^300 sub-boxes, a count no integer holds.
TEST_F(BoxTest, CutOffWhoseGridsCannotBeHeldIsFatal) {
  struct Case {
    double r_cut;
    // Part of the fatal message that tells which of the two grids was too large.
    const char* what;
  };
  // The last case checks the text only up to the count, because the number of sub-boxes it asks
  // for fits no integer.
  for (const Case c : {Case{1e6, "needs an image-cell grid of 400003 x 400003 x 400003"},
                       Case{635.0, "needs an image-cell grid of 257 x 257 x 257 = 16974593"},
                       Case{1e-300, "needs a sub-box grid of"}}) {
    box_type box;
    test::set_cell(box, cubic(5.0));
    EXPECT_THROW(box_init(box, c.r_cut), ProgramStop) << c.r_cut;
    EXPECT_NE(errkorv().find(c.what), std::string::npos) << errkorv();
    EXPECT_NE(errkorv().find("at most 16777216 can be held"), std::string::npos) << errkorv();
    // The next round writes its own report, so the units closed by errkorv() are opened again.
    open_units();
  }
  // The largest accepted case: anint(630 / 5) + 1 = 127, so the axis has 2 * 127 + 1 = 255 cells.
  box_type box;
  test::set_cell(box, cubic(5.0));
  EXPECT_NO_THROW(box_init(box, 630.0));
  EXPECT_EQ(box.ic_grid.n, (ijk_type{255, 255, 255}));
}

TEST_F(BoxTest, NonPositiveCutOffIsFatal) {
  // NaN is listed apart from the negative value because every ordered comparison with it is false,
  // so a plain test for r_cut <= 0 would let it through.
  for (double rc : {0.0, -1.0, std::nan("")}) {
    box_type box;
    test::set_cell(box, cubic(10.0));
    EXPECT_THROW(box_init(box, rc), ProgramStop) << rc;
    EXPECT_NE(errkorv().find("The cut-off radius must be positive and finite, r_cut = "), std::string::npos);
    open_units();
  }
}

// Four sub-boxes on a 10 Angstrom edge are 2.5 wide, and 1.5 * 2.5 = 3.75 lies below the cut-off
// of 8 on all three axes. The given division is kept all the same; the user is only warned.
TEST_F(BoxTest, GivenSubBoxDivisionWarnsOncePerNarrowAxis) {
  box_type box;
  test::set_cell(box, cubic(10.0));
  box_init(box, 8.0, std::nullopt, std::array<int, 3>{4, 4, 4});
  EXPECT_EQ(box.sb_grid.n, (ijk_type{4, 4, 4}));
  // Here 10 / 16 is below 1, so ic = anint(8 / 10) + 1 = 2 and the axis has 5 cells, whatever
  // sub-box division was given.
  EXPECT_EQ(box.ic_grid.n, (ijk_type{5, 5, 5}));  // the image grid keeps its own rule
  const std::string expected =
      "Subbox grid division is too small 1.5*minimum distances = "
      "   3.750   3.750   3.750 should not be smaller than r_cut =    8.000";
  // The lambda runs at once: the units have to be closed before the file is read, and the result
  // can still be const.
  const auto lines = [&] {
    close_all_units();
    return test::read_lines("ERRKORV");
  }();
  int count = 0;
  for (const std::string& l : lines)
    if (l.find("Subbox grid division") != std::string::npos) {
      ++count;
      EXPECT_EQ(rstrip(l), "        " + expected);
      // The text follows eight blanks and may either end there or be padded to 138 characters, so
      // both lengths are accepted.
      EXPECT_TRUE(l.size() == 8 + 138 || l.size() == 8 + expected.size()) << l.size();
    }
  EXPECT_EQ(count, 3);
}

// ---------------------------------------------------------------------------
// Image cells

TEST_F(BoxTest, ImageListRunsOverTheGridWithIFastest) {
  // The half-widths are 3, 3 and 2, so the list has 7 * 7 * 5 = 245 entries.
  box_type box;
  const Lattice lat = ortho(5, 5, 15);
  test::set_cell(box, lat);
  box_init(box, 11.0);
  box_calc_ic_list(box);
  const nn_list_type& l = box.ic_list;
  ASSERT_EQ(l.n, 245);
  EXPECT_EQ(l.n_os, 245);
  // Counts the entries in the order the list must have, with i fastest and k slowest. Other code
  // can then turn an (i, j, k) offset into a list position through the grid index.
  int m = 0;
  for (int k = -2; k <= 2; ++k)
    for (int j = -3; j <= 3; ++j)
      for (int i = -3; i <= 3; ++i) {
        ++m;
        // ASSERT stops at the first wrong entry, since one shift in the order would otherwise
        // report nearly all of them.
        ASSERT_EQ(l.index(m), m);
        ASSERT_EQ(l.trans(1, m), i);
        ASSERT_EQ(l.trans(2, m), j);
        ASSERT_EQ(l.trans(3, m), k);
        const Vec3 t = lat.trans(i, j, k);
        for (int c = 1; c <= 3; ++c) ASSERT_DOUBLE_EQ(l.r_ij(c, m), t[c - 1]);
        ASSERT_DOUBLE_EQ(l.dist(m), test::len3(t));
      }
  EXPECT_EQ(l.trans(1, 1), -3);
  EXPECT_EQ(l.trans(3, 1), -2);
  // The zero translation sits in the middle of the symmetric grid: (245 + 1) / 2 = 123.
  EXPECT_EQ(l.trans(1, 123), 0);
  EXPECT_EQ(l.trans(2, 123), 0);
  EXPECT_EQ(l.trans(3, 123), 0);
  EXPECT_EQ(l.dist(123), 0.0);

  // A wide cell has the zero translation alone.
  box_type wide;
  test::set_cell(wide, cubic(15.0));
  box_init(wide, 5.0);
  box_calc_ic_list(wide);
  ASSERT_EQ(wide.ic_list.n, 1);
  EXPECT_EQ(wide.ic_list.dist(1), 0.0);
}

// A cell shape with its cut-off; the expected images are counted by brute force and need no field
// here.
struct ImageCase {
  const char* name;
  Lattice lat;
  double r_cut;
};

void PrintTo(const ImageCase& c, std::ostream* os) { *os << c.name; }

// The sheared cells are the hard ones, because their widths are far smaller than their edges. In
// small_sheared, a2 - 9 a1 = (0.5, 1, 0) is 1.12 long and lies within 2.5, though it needs nine
// steps along a1; a range taken from the edge length of 1 would miss it. The cluster cell is so
// wide that just the zero translation counts.
const ImageCase image_cases[] = {
    {"cubic", cubic(8.0), 3.0},
    {"fcc_primitive", {{0, 2.0, 2.0}, {2.0, 0, 2.0}, {2.0, 2.0, 0}}, 6.5},
    {"hexagonal", {{3.0, 0, 0}, {-1.5, 2.598076211353316, 0}, {0, 0, 5.0}}, 7.0},
    {"triclinic", {{4.0, 0, 0}, {1.5, 3.5, 0}, {-1.2, 2.0, 4.5}}, 6.0},
    {"sheared", {{2.0, 0, 0}, {19.0, 2.0, 0}, {7.3, -11.1, 2.0}}, 3.0},
    {"small_sheared", {{1.0, 0, 0}, {9.5, 1.0, 0}, {0, 0, 1.0}}, 2.5},
    {"cluster", cubic(60.0), 4.0},
};

// Same pairing of fixture and parameter as above, for the cell shapes.
class BoxImages : public BoxTest, public ::testing::WithParamInterface<ImageCase> {};

// Every lattice translation within the cut-off radius, a periodic self-image
// of an ion, is an entry of the image list with its vector.
TEST_P(BoxImages, EveryTranslationWithinTheCutOffIsListed) {
  const ImageCase& c = GetParam();
  box_type box;
  test::set_cell(box, c.lat);
  box_init(box, c.r_cut);
  box_calc_ic_list(box);
  // The extent is 0 because pure lattice translations are compared, with no offset between two
  // ions to add.
  const auto reach = test::reach_for(c.lat, c.r_cut, 0.0);
  int found = 0;
  for (int k = -reach[2]; k <= reach[2]; ++k)
    for (int j = -reach[1]; j <= reach[1]; ++j)
      for (int i = -reach[0]; i <= reach[0]; ++i) {
        const Vec3 t = c.lat.trans(i, j, k);
        // A translation exactly at the cut-off still has to be listed.
        if (test::len3(t) > c.r_cut) continue;
        ++found;
        // Has to hold before the index is computed: a triple outside the grid has no entry to look
        // up.
        ASSERT_EQ(grid_is_inside(box.ic_grid, i, j, k), 0) << i << " " << j << " " << k;
        const int e = grid_get_index(box.ic_grid, i, j, k);
        EXPECT_EQ(box.ic_list.trans(1, e), i);
        EXPECT_EQ(box.ic_list.trans(2, e), j);
        EXPECT_EQ(box.ic_list.trans(3, e), k);
        for (int d = 1; d <= 3; ++d) EXPECT_NEAR(box.ic_list.r_ij(d, e), t[d - 1], 1e-12);
      }
  // The zero translation is within any cut-off, so a count of 0 would mean that the loop checked
  // nothing.
  EXPECT_GE(found, 1);
}

INSTANTIATE_TEST_SUITE_P(Cells, BoxImages, ::testing::ValuesIn(image_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Sub-boxes

TEST_F(BoxTest, StencilOfThreeSubBoxesPerAxisWrapsWithTranslation) {
  box_type box;
  const Lattice lat = cubic(15.0);
  test::set_cell(box, lat);
  box_init(box, 5.0);
  box_init_sb_list(box);
  ASSERT_EQ(box.n_sb, 27);
  EXPECT_EQ(box.nn_sb_grid.n, (ijk_type{3, 3, 3}));
  for (int s = 1; s <= 27; ++s) {
    EXPECT_EQ(box.sb(s).n_nn_sb, 27);
    EXPECT_EQ(box.sb(s).nn_sb_list.n, 27);
    // Each sub-box points back to the box that owns it.
    EXPECT_EQ(box.sb(s).box, &box);
    ijk_type ijk{};
    grid_get_ijk_indices(ijk, box.sb_grid, s);
    EXPECT_EQ(box.sb(s).ijk, ijk);
  }
  const sb_type& sb = box.sb(1);
  ASSERT_EQ(sb.ijk, (ijk_type{1, 1, 1}));
  // Position of the stencil offset (o1, o2, o3), each from -1 to 1, with o1 fastest: (-1, 1, 0)
  // gives 9 + 6 + 0 + 1 = 16.
  auto entry = [](int o1, int o2, int o3) { return (o3 + 1) * 9 + (o2 + 1) * 3 + (o1 + 1) + 1; };
  const int m1 = entry(-1, 1, 0);
  // From sub-box (1, 1, 1) the offset leads to (0, 2, 1). Axis 1 wraps to 3, and the entry records
  // the wrap as translation -1 with the vector -a1.
  EXPECT_EQ(sb.nn_sb_list.index(m1), grid_get_index(box.sb_grid, 3, 2, 1));
  EXPECT_EQ(sb.nn_sb_list.trans(1, m1), -1);
  EXPECT_EQ(sb.nn_sb_list.trans(2, m1), 0);
  EXPECT_EQ(sb.nn_sb_list.trans(3, m1), 0);
  EXPECT_DOUBLE_EQ(sb.nn_sb_list.r_ij(1, m1), -15.0);
  EXPECT_DOUBLE_EQ(sb.nn_sb_list.r_ij(2, m1), 0.0);
  const int m2 = entry(1, 1, 0);
  // This neighbour is reached without a wrap, so translation and vector are exactly zero.
  EXPECT_EQ(sb.nn_sb_list.index(m2), grid_get_index(box.sb_grid, 2, 2, 1));
  for (int c = 1; c <= 3; ++c) {
    EXPECT_EQ(sb.nn_sb_list.trans(c, m2), 0);
    EXPECT_EQ(sb.nn_sb_list.r_ij(c, m2), 0.0);
  }
}

// Along the axis with two sub-boxes, the steps -1 and +1 from the first both end in the second.
// The two entries are not duplicates: they carry the translations -1 and 0 and so stand for
// different images. The axes with one sub-box add no steps.
TEST_F(BoxTest, StencilWithTwoSubBoxesNamesTheOtherTwice) {
  box_type box;
  test::set_cell(box, ortho(10.0, 4.0, 4.0));
  box_init(box, 5.0);
  box_init_sb_list(box);
  ASSERT_EQ(box.sb_grid.n, (ijk_type{2, 1, 1}));
  EXPECT_EQ(box.nn_sb_grid.n, (ijk_type{3, 1, 1}));
  const sb_type& sb = box.sb(1);
  ASSERT_EQ(sb.n_nn_sb, 3);
  EXPECT_EQ(sb.nn_sb_list.index(1), 2);
  EXPECT_EQ(sb.nn_sb_list.trans(1, 1), -1);
  EXPECT_DOUBLE_EQ(sb.nn_sb_list.r_ij(1, 1), -10.0);
  EXPECT_EQ(sb.nn_sb_list.index(2), 1);
  EXPECT_EQ(sb.nn_sb_list.index(3), 2);
  EXPECT_EQ(sb.nn_sb_list.trans(1, 3), 0);

  // A single sub-box has itself as its only stencil entry.
  box_type one;
  // Periodic images of a single sub-box are left to the image grid, so the stencil must not repeat
  // them.
  test::set_cell(one, ortho(5, 5, 15));
  box_init(one, 11.0);
  box_init_sb_list(one);
  ASSERT_EQ(one.n_sb, 1);
  ASSERT_EQ(one.sb(1).nn_sb_list.n, 1);
  EXPECT_EQ(one.sb(1).nn_sb_list.index(1), 1);
  for (int c = 1; c <= 3; ++c) EXPECT_EQ(one.sb(1).nn_sb_list.trans(c, 1), 0);
}

TEST_F(BoxTest, SubBoxIndicesWrapPeriodically) {
  box_type box;
  test::set_cell(box, cubic(15.0));
  box_init(box, 5.0);
  box_init_sb_list(box);
  ijk_type ijk{};
  // With three sub-boxes per axis, 0.5 * 3 = 1.5 lies in the second and 0.999 * 3 = 2.997 in the
  // third.
  box_sb_rp_to_ijk(box, {0.0, 0.5, 0.999}, ijk);
  EXPECT_EQ(ijk, (ijk_type{1, 2, 3}));
  EXPECT_EQ(box_sb_rp_to_index(box, {0.0, 0.5, 0.999}), grid_get_index(box.sb_grid, 1, 2, 3));
  // Indices outside 1..3 wrap round: 4 becomes 1 and 0 becomes 3.
  EXPECT_EQ(box_sb_ijk_to_index(box, 4, 0, 2), grid_get_index(box.sb_grid, 1, 3, 2));
}

// ---------------------------------------------------------------------------
// Folding

TEST(BoxFold, ReducedComponentsLandInUnitInterval) {
  struct Case {
    double in, out;
  };
  // For -1e-17 the plain x - floor(x) rounds to 1.0, which is outside the half-open interval, so
  // 0.0 is expected. The result for 1.2 is written as 1.2 - 1.0 because that difference is not the
  // double nearest to 0.2.
  const Case cases[] = {{2.25, 0.25}, {-0.25, 0.75},    {1.0, 0.0}, {-1.0, 0.0}, {-3.0, 0.0},   {-1e-17, 0.0},
                        {0.0, 0.0},   {1.2, 1.2 - 1.0}, {0.5, 0.5}, {-2.5, 0.5}, {1e-17, 1e-17}};
  for (const Case& c : cases) {
    Vec3 out{};
    box_rp_to_unit_box({c.in, c.in, c.in}, out);
    for (double x : out) {
      EXPECT_EQ(x, c.out) << "input " << c.in;
      EXPECT_GE(x, 0.0);
      EXPECT_LT(x, 1.0);
    }
  }
}

TEST_F(BoxTest, FillingFoldsIonsWithDistancesUnchanged) {
  const Lattice lat{{6.0, 0, 0}, {1.5, 5.5, 0}, {-1.0, 1.2, 7.0}};
  const std::vector<Vec3> reduced = {
      {-0.25, 1.0, 1.2}, {-1e-17, 0.3, 2.25}, {0.5, -1.0, -3.0}, {1.2, -0.25, -1e-17}, {0.1, 0.6, 0.35}};
  std::vector<Vec3> r;
  for (const Vec3& x : reduced) r.push_back(lat.cart(x));
  box_type box;
  test::build_box(box, lat, r, 2.5);

  // The unfolded ions lie several cells apart, up to 2.25 + 3.0 = 5.25 on the third axis, so the
  // search needs extra offsets: there ceil(8 / 7 + 4) + 1 = 7.
  auto reach = test::reach_for(lat, 8.0, 4.0);
  for (int i = 1; i <= 5; ++i) {
    const Vec3 now = test::ion_pos(box, i);
    Vec3 x{}, expected{};
    box_r_to_rp(box, now, x);
    box_rp_to_unit_box(reduced[i - 1], expected);
    for (int k = 0; k < 3; ++k) {
      EXPECT_GE(x[k], 0.0) << "ion " << i;
      EXPECT_LT(x[k], 1.0) << "ion " << i;
      EXPECT_NEAR(x[k], expected[k], 1e-12) << "ion " << i;
    }
    // moved by a whole lattice translation
    Vec3 d{};
    // The displacement in reduced coordinates must be whole numbers, otherwise the ion was moved
    // to a different point of the crystal.
    box_r_to_rp(box, {now[0] - r[i - 1][0], now[1] - r[i - 1][1], now[2] - r[i - 1][2]}, d);
    for (double c : d) EXPECT_NEAR(c, std::round(c), 1e-12);
    for (int j = 1; j <= 5; ++j) {
      const double before = test::brute_min_image(lat, r[i - 1], r[j - 1], reach).l2;
      const double after = test::brute_min_image(lat, now, test::ion_pos(box, j), reach).l2;
      EXPECT_NEAR(std::sqrt(after), std::sqrt(before), 1e-12);
    }
  }
  // Older levels, velocities and forces are not touched.
  EXPECT_EQ(box.ions.r_of_t(1, 1, 2), 0.0);
}

// A second filling of the box finds every ion inside the cell and leaves
// its position as it is, to the last bit; so does the first filling for an
// ion that starts inside.
TEST_F(BoxTest, FillingAFoldedBoxChangesNoPosition) {
  const Lattice lat{{6.0, 0, 0}, {1.5, 5.5, 0}, {-1.0, 1.2, 7.0}};
  const std::vector<Vec3> reduced = {
      {-0.25, 1.0, 1.2}, {0.3, 0.7, 2.25}, {0.1, 0.6, 0.35}, {0.9, 0.05, 0.77}};
  std::vector<Vec3> r;
  for (const Vec3& x : reduced) r.push_back(lat.cart(x));
  box_type box;
  test::build_box(box, lat, r, 2.5);
  // Compared exactly on purpose: a trip through reduced coordinates and back could change the last
  // bits, so an ion already inside must not be rewritten.
  EXPECT_EQ(test::ion_pos(box, 3), r[2]);
  EXPECT_EQ(test::ion_pos(box, 4), r[3]);
  std::vector<Vec3> once;
  for (int i = 1; i <= 4; ++i) once.push_back(test::ion_pos(box, i));
  box_ions_fill_sb(box);
  for (int i = 1; i <= 4; ++i) EXPECT_EQ(test::ion_pos(box, i), once[static_cast<std::size_t>(i - 1)]) << i;
}

// Ascending order rules out an ion listed twice in one sub-box, and the recomputed triple rules
// out a wrong one. With both, a total of 40 means that every ion is listed once.
TEST_F(BoxTest, FillingSortsIonsIntoTheirSubBoxes) {
  const Lattice lat = cubic(15.0);
  box_type box;
  const auto r = test::random_positions(lat, 40, 0.5, 3);
  test::build_box(box, lat, r, 5.0);
  int total = 0;
  for (int s = 1; s <= box.n_sb; ++s) {
    const sb_type& sb = box.sb(s);
    total += sb.n_particles;
    for (int p = 1; p <= sb.n_particles; ++p) {
      if (p > 1) {
        EXPECT_LT(sb.particles(p - 1), sb.particles(p));
      }
      Vec3 x{};
      box_r_to_rp(box, test::ion_pos(box, sb.particles(p)), x);
      ijk_type ijk{};
      box_sb_rp_to_ijk(box, x, ijk);
      EXPECT_EQ(ijk, sb.ijk);
    }
  }
  EXPECT_EQ(total, 40);
}

// A full array grows to the needed size plus 5: the 1st member gives 6 places, the 7th gives 12
// and the 13th gives 18.
TEST_F(BoxTest, MemberArrayGrowsByFiveSparePlacesAndKeepsCapacity) {
  const Lattice lat = cubic(4.0);
  box_type box;
  std::vector<Vec3> seven;
  for (int i = 0; i < 7; ++i) seven.push_back({0.5 * i, 0.2, 0.3});
  test::build_box(box, lat, seven, 5.0);
  ASSERT_EQ(box.n_sb, 1);
  EXPECT_EQ(box.sb(1).n_particles, 7);
  EXPECT_EQ(box.sb(1).particles.extent(1), 12);
  // Kept to show below that a refill with fewer ions reuses the same memory.
  const int* storage = box.sb(1).particles.data();
  ions_deallocate(box.ions);
  test::set_ions(box, {{1, 1, 1}, {2, 2, 2}, {3, 3, 3}});
  box_ions_fill_sb(box);
  EXPECT_EQ(box.sb(1).n_particles, 3);
  EXPECT_EQ(box.sb(1).particles.extent(1), 12);
  EXPECT_EQ(box.sb(1).particles.data(), storage);

  sb_type fresh;
  for (int i = 1; i <= 13; ++i) {
    box_sb_add_particle(fresh, i);
    const int expected = i <= 6 ? 6 : i <= 12 ? 12 : 18;
    EXPECT_EQ(fresh.particles.extent(1), expected) << i;
  }
  // Growing the array must carry the earlier members over.
  for (int i = 1; i <= 13; ++i) EXPECT_EQ(fresh.particles(i), i);
}

TEST_F(BoxTest, PositionCountMismatchIsFatal) {
  box_type box;
  test::build_box(box, cubic(10.0), {{1, 1, 1}, {2, 2, 2}}, 3.0);
  // The position array still holds two ions, so the count and the array now disagree.
  box.ions.total_n_ions = 3;
  EXPECT_THROW(box_ions_fill_sb(box), ProgramStop);
  EXPECT_NE(errkorv().find("Size of r array :    2/= total_n_ions =    3"), std::string::npos);
}

TEST_F(BoxTest, NonFinitePositionIsFatalNamingTheIon) {
  box_type box;
  test::build_box(box, cubic(10.0), {{1, 1, 1}, {2, 2, 2}}, 3.0);
  // One bad component is enough. Converting a NaN to an integer index is undefined in C++, so the
  // filling has to stop before it picks a sub-box.
  box.ions.r(2, 2) = std::nan("");
  EXPECT_THROW(box_ions_fill_sb(box), ProgramStop);
  const std::string err = errkorv();
  EXPECT_NE(err.find("The position of ion 2 is not finite"), std::string::npos) << err;
}

TEST_F(BoxTest, RescaleKeepsReducedCoordinatesAcrossTheLatticeChange) {
  box_type box;
  test::build_box(box, cubic(10.0), {{3.0, 4.0, 5.0}}, 3.0);
  box.ions.r(1, 1) = 12.0;  // reduced 1.2 under the old lattice
  // The old lattice has to be rolled back a level before the new one is set, as the reduced
  // coordinates belong to it. Read with the new lattice, 12.0 would fold to 1.0; the right result
  // is 1.2 folded to 0.2, times 11 = 2.2.
  cell_roll(box.cell);
  cell_init_a(box.cell, {11.0, 0, 0}, {0, 11.0, 0}, {0, 0, 11.0});
  box_rescale_ions(box);
  EXPECT_NEAR(box.ions.r(1, 1), 0.2 * 11.0, 1e-12);
  EXPECT_NEAR(box.ions.r(2, 1), 0.4 * 11.0, 1e-12);
  EXPECT_NEAR(box.ions.r(3, 1), 0.5 * 11.0, 1e-12);
}

TEST_F(BoxTest, CopiedBoxOwnsItsSubBoxes) {
  box_type box;
  test::build_box(box, cubic(15.0), {{1, 1, 1}}, 5.0);
  // A plain member-by-member copy would leave the back pointers aimed at the source box; copying
  // and moving must both redirect them to the new owner.
  box_type copy(box);
  for (int s = 1; s <= copy.n_sb; ++s) EXPECT_EQ(copy.sb(s).box, &copy);
  box_type moved(std::move(copy));
  for (int s = 1; s <= moved.n_sb; ++s) EXPECT_EQ(moved.sb(s).box, &moved);
}

TEST_F(BoxTest, ResetReleasesSubBoxesAndImageList) {
  box_type box;
  test::build_box(box, cubic(15.0), {{1, 1, 1}}, 5.0);
  box_reset(box);
  EXPECT_FALSE(box.sb.allocated());
  EXPECT_EQ(box.ic_list.n, 0);
  EXPECT_FALSE(box.ic_list.index.allocated());
}

TEST_F(BoxTest, SelfCheckSucceedsOnItsOwnBoxesAndOnAGivenBox) {
  // Fixed seeds make the random numbers of the self-check the same on each run.
  random_reset();
  init_random(101, 202);
  const int unit = next_free_unit();
  ASSERT_TRUE(open_unit(unit, "box_test.txt", OpenStatus::replace));
  EXPECT_NO_THROW(box_test_module(unit));
  box_type box;
  test::build_box(box, {{6.0, 0, 0}, {1.5, 5.5, 0}, {-1.0, 1.2, 7.0}},
                  test::random_positions({{6.0, 0, 0}, {1.5, 5.5, 0}, {-1.0, 1.2, 7.0}}, 10, 0.8, 9), 2.0);
  // The second call checks a skewed box supplied by the caller, after the first has run without
  // one.
  EXPECT_NO_THROW(box_test_module(unit, &box));
  // Closed before reading, so that the whole output is in the file.
  close_unit(unit);
  const std::string out = test::read_file("box_test.txt");
  std::size_t succeeded = 0;
  for (std::size_t p = out.find("TEST OF box_module HAS SUCCEEDED"); p != std::string::npos;
       p = out.find("TEST OF box_module HAS SUCCEEDED", p + 1))
    ++succeeded;
  // One success line from each of the two calls.
  EXPECT_EQ(succeeded, 2u);
  EXPECT_NE(out.find("7) Testing  pbc_init_nn_lists"), std::string::npos);
  EXPECT_EQ(errkorv().find("WARNING"), std::string::npos);
}

}  // namespace
}  // namespace korv
