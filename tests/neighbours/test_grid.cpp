// Tests of the integer index grids: numbering, wrapping, inside flags and the printed description.
#include <gtest/gtest.h>

#include <string>

#include "core/error_module.hpp"
#include "core/io_module.hpp"
#include "core/random_module.hpp"
#include "neighbours/grid_module.hpp"
#include "run_files.hpp"

namespace korv {
namespace {

// Checks the integer index grids that number the points of a three-dimensional block from 1, with
// the first axis fastest. A grid is its origin and its number of points per axis, set either from
// inclusive ranges or from sizes alone; the other calls derive from these two. The tests take
// triples to linear numbers and back, wrap or flag triples that lie outside, and compare the
// printed description line by line. The last one runs the module's own self-check and looks for
// complaints in its output.
TEST(Grid, RangeGridNumbersPointsWithIFastest) {
  grid_type g;
  grid_init_range(g, -1, -2, -3, 1, 2, 3);
  EXPECT_EQ(g.n, (ijk_type{3, 5, 7}));
  EXPECT_EQ(g.org, (ijk_type{-1, -2, -3}));
  EXPECT_EQ(grid_get_n_pts(g), 105);
  struct Case {
    ijk_type ijk;
    int index;
  };
  // The number is 1 + (i + 1) + 3 (j + 2) + 15 (k + 3) on this grid, so (0, 0, 0) gives 1 + 1 + 6
  // + 45 = 53.
  const Case cases[] = {{{-1, -2, -3}, 1},  {{0, -2, -3}, 2}, {{-1, -1, -3}, 4},
                        {{-1, -2, -2}, 16}, {{0, 0, 0}, 53},  {{1, 2, 3}, 105}};
  for (const Case& c : cases) {
    EXPECT_EQ(grid_get_index(g, c.ijk[0], c.ijk[1], c.ijk[2]), c.index);
    ijk_type back{};
    grid_get_ijk_indices(back, g, c.index);
    EXPECT_EQ(back, c.ijk) << "index " << c.index;
  }
  ijk_type lo{}, hi{};
  grid_get_ijk_min(lo, g);
  grid_get_ijk_max(hi, g);
  EXPECT_EQ(lo, (ijk_type{-1, -2, -3}));
  EXPECT_EQ(hi, (ijk_type{1, 2, 3}));
}

// Every linear number maps to a distinct triple inside the grid and back.
TEST(Grid, IndicesAndTriplesAreInverseOnEveryPoint) {
  // A zero-based grid, one with a negative origin and a single point on axis 2, and one with a
  // single point in all.
  grid_type grids[3];
  grid_init_def(grids[0], 5, 3, 2);
  grid_init_range(grids[1], -2, 0, 4, 2, 0, 6);
  grid_init_range(grids[2], 1, 1, 1, 1, 1, 1);
  for (const grid_type& g : grids) {
    int expected = 0;
    for (int k = g.org[2]; k < g.org[2] + g.n[2]; ++k)
      for (int j = g.org[1]; j < g.org[1] + g.n[1]; ++j)
        for (int i = g.org[0]; i < g.org[0] + g.n[0]; ++i) {
          ++expected;
          ASSERT_EQ(grid_get_index(g, i, j, k), expected);
          ijk_type t{};
          grid_get_ijk_indices(t, g, expected);
          ASSERT_EQ(t, (ijk_type{i, j, k}));
          ASSERT_EQ(grid_is_inside(g, i, j, k), 0);
        }
    EXPECT_EQ(expected, grid_get_n_pts(g));
  }
}

// The arguments are sizes and not upper bounds, so the last point is one below each of them.
TEST(Grid, DefaultGridStartsAtZero) {
  grid_type g;
  grid_init_def(g, 5, 3, 2);
  ijk_type hi{};
  grid_get_ijk_max(hi, g);
  EXPECT_EQ(g.org, (ijk_type{0, 0, 0}));
  EXPECT_EQ(hi, (ijk_type{4, 2, 1}));
  EXPECT_EQ(grid_get_n_pts(g), 30);
}

TEST(Grid, ModuloWrapsEveryValueIntoTheRange) {
  grid_type g;
  grid_init_range(g, 1, 1, 1, 3, 3, 3);
  struct Case {
    int in, out;
  };
  // The C++ remainder of a negative number is negative, so values below the origin need care: -301
  // is 302 below the origin, which wraps to offset 1 and gives 2.
  const Case cases[] = {{0, 3}, {-1, 2}, {-3, 3}, {4, 1}, {7, 1}, {2, 2}, {-301, 2}, {300, 3}};
  for (const Case& c : cases) {
    ijk_type w{};
    grid_get_ijk_modulo(w, g, {c.in, c.in, c.in});
    EXPECT_EQ(w, (ijk_type{c.out, c.out, c.out})) << "input " << c.in;
  }
  // A negative origin: the image grid -2..2.
  grid_type ic;
  grid_init_range(ic, -2, -2, 0, 2, 2, 0);
  ijk_type w{};
  // The offset is taken from the origin: 3 + 2 = 5 wraps to 0 and gives -2, while -3 + 2 = -1
  // wraps to 4 and gives 2.
  grid_get_ijk_modulo(w, ic, {3, -3, 17});
  EXPECT_EQ(w, (ijk_type{-2, 2, 0}));  // one point on axis 3 maps everything to org
}

TEST(Grid, InsideFlagNamesTheAxesOutside) {
  grid_type g;
  grid_init_range(g, 1, 1, 1, 3, 3, 3);
  EXPECT_EQ(grid_is_inside(g, 1, 2, 3), 0);
  // The flag adds 1, 2 and 4 for axes 1, 2 and 3, so being outside on axes 1 and 3 gives 5; 0
  // means inside.
  EXPECT_EQ(grid_is_inside(g, 0, 2, 4), 5);
  EXPECT_EQ(grid_is_inside(g, 2, 4, 2), 2);
  EXPECT_EQ(grid_is_inside(g, 9, -9, 9), 7);
}

using GridFiles = test::RunFilesTest;

TEST_F(GridFiles, PrintLayout) {
  grid_type g;
  grid_init_range(g, -2, -2, 0, 2, 2, 0);
  const auto lines = test::unit_lines("grid.txt", [&](int unit) { grid_print(g, "box%ic_grid", unit); });
  const std::vector<std::string> expected = {
      "   Name of grid_type variable :box%ic_grid",  "   Number of point of the grid :    25",
      "   Dimension of the grid :     5    5    1",  "   Origin point of the grid :    -2   -2    0",
      "   Intervals of the grid    : [   -2:    2]", "                              [   -2:    2]",
      "                              [    0:    0]",
  };
  EXPECT_EQ(lines, expected);
  // The opening brackets of the three interval lines must stand in one column.
  for (int l = 4; l < 7; ++l) EXPECT_EQ(lines[l].find('['), 30u);
}

TEST_F(GridFiles, SelfCheckPassesWithoutWarnings) {
  random_reset();
  // Fixed seeds keep the random triples the same on every run.
  init_random(11, 17);
  const int unit = next_free_unit();
  ASSERT_TRUE(open_unit(unit, "grid_test.txt", OpenStatus::replace));
  EXPECT_NO_THROW(grid_test_module(unit));
  close_unit(unit);
  // ERRKORV has to be closed before it is read back.
  close_units();
  const std::string err = test::read_file("ERRKORV");
  EXPECT_EQ(err.find("WARNING"), std::string::npos) << err;
  const std::string out = test::read_file("grid_test.txt");
  EXPECT_NE(out.find("6) Testing grid_get_ijk_modulo"), std::string::npos);
  EXPECT_EQ(out.find("should be"), std::string::npos) << out;
}

}  // namespace
}  // namespace korv
