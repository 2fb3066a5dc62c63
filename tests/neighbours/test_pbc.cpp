// Tests of the minimum image and the neighbour lists against brute-force searches over many image cells.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "box_test_util.hpp"
#include "core/error_module.hpp"
#include "core/io_module.hpp"
#include "neighbours/box_module.hpp"
#include "neighbours/grid_module.hpp"
#include "neighbours/pbc_module.hpp"
#include "scratch_dir.hpp"

namespace korv {
namespace {

using test::Image;
using test::Lattice;

Lattice cubic(double l) { return {{l, 0, 0}, {0, l, 0}, {0, 0, l}}; }

// Lengths compared to this relative tolerance: a few roundings of sums of
// products of lattice components.
constexpr double rel_tol = 1e-12;

class PbcTest : public test::BoxFiles {
 protected:
  // The start-up sequence of the lists.
  static void start_lists(box_type& box) {
    pbc_calc_max_nn(box);
    pbc_calc_nn_lists(box, std::min(2 * box.ions.max_n_nn, box.ions.total_n_ions));
  }
};

// ---------------------------------------------------------------------------
// Minimum image

TEST_F(PbcTest, MinimumImageOnOneAxis) {
  box_type box;
  test::set_cell(box, cubic(10.0));
  struct Case {
    Vec3 ri, rj, v;
    std::array<int, 3> t;
  };
  const Case cases[] = {
      {{1, 2, 3}, {5, 2, 3}, {4, 0, 0}, {0, 0, 0}},    // reduced 0.4: direct
      {{1, 2, 3}, {7, 2, 3}, {-4, 0, 0}, {-1, 0, 0}},  // reduced 0.6: through the next cell
      {{0, 0, 0}, {5, 0, 0}, {-5, 0, 0}, {-1, 0, 0}},  // reduced 0.5: the tie goes to offset -1
      {{2, 2, 2}, {2, 2, 2}, {0, 0, 0}, {0, 0, 0}},    // equal positions
      {{9, 1, 9}, {1, 9, 1}, {2, -2, 2}, {1, -1, 1}},  // across three faces
      {{0, 0, 0}, {-37, 0, 0}, {3, 0, 0}, {4, 0, 0}},  // far outside the cell
  };
  for (const Case& c : cases) {
    Vec3 v{};
    std::array<int, 3> t{};
    pbc_min_vec(v, box, c.ri, c.rj, &t);
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(v[k], c.v[k], 1e-12);
    EXPECT_EQ(t, c.t);
    EXPECT_DOUBLE_EQ(pbc_min_dist_sq(box, c.ri, c.rj), test::dot3(c.v, c.v));
    EXPECT_DOUBLE_EQ(pbc_min_dist(box, c.ri, c.rj), test::len3(v));
  }
}

struct CellCase {
  const char* name;
  Lattice lat;
  double r_cut;
  int n_ions;
  double min_sep;
};

void PrintTo(const CellCase& c, std::ostream* os) { *os << c.name; }

const CellCase cell_cases[] = {
    {"cubic", cubic(8.0), 3.0, 40, 0.8},
    {"fcc_primitive", {{0, 4.0, 4.0}, {4.0, 0, 4.0}, {4.0, 4.0, 0}}, 3.0, 14, 1.0},
    {"hexagonal", {{6.0, 0, 0}, {-3.0, 5.196152422706632, 0}, {0, 0, 9.0}}, 3.5, 30, 1.0},
    {"triclinic", {{7.0, 0, 0}, {1.5, 6.5, 0}, {-1.2, 2.0, 7.5}}, 3.2, 35, 1.0},
    {"sheared", {{6.0, 0, 0}, {30.5, 6.0, 0}, {4.1, -18.3, 6.5}}, 3.0, 25, 1.0},
    {"own_images", {{2.2, 0, 0}, {0.7, 2.4, 0}, {0.3, 0.5, 2.6}}, 4.0, 3, 0.7},
    {"small_sheared", {{1.0, 0, 0}, {9.5, 1.0, 0}, {0, 0, 1.2}}, 2.5, 3, 0.5},
    {"cluster", cubic(60.0), 4.0, 60, 1.2},
};

class PbcCells : public PbcTest, public ::testing::WithParamInterface<CellCase> {
 protected:
  /// The box of the case with random ions and its lists started.
  static void build_lists(box_type& box, const CellCase& c) {
    test::build_box(box, c.lat, test::random_positions(c.lat, c.n_ions, c.min_sep, 42), c.r_cut);
    start_lists(box);
  }
};

// Reach of a search for the shortest image of any difference of up to
// `extent` cells: the nearest-integer image is never longer than half the
// summed lengths of the lattice vectors.
std::array<int, 3> shortest_reach(const Lattice& lat, double extent) {
  const double bound = 0.5 * (test::len3(lat.a1) + test::len3(lat.a2) + test::len3(lat.a3));
  return test::reach_for(lat, bound, extent);
}

TEST_P(PbcCells, MinimumImageIsTheShortestOfAllImages) {
  const CellCase& c = GetParam();
  box_type box;
  test::set_cell(box, c.lat);
  std::mt19937 gen(7);
  std::uniform_real_distribution<double> u(-3.0, 4.0);
  const auto reach = shortest_reach(c.lat, 7.0);
  for (int p = 0; p < 60; ++p) {
    const Vec3 ri = c.lat.cart({u(gen), u(gen), u(gen)});
    const Vec3 rj = c.lat.cart({u(gen), u(gen), u(gen)});
    const Image ref = test::brute_min_image(c.lat, ri, rj, reach);
    Vec3 v{};
    std::array<int, 3> t{};
    pbc_min_vec(v, box, ri, rj, &t);
    ASSERT_NEAR(test::dot3(v, v), ref.l2, rel_tol * ref.l2 + 1e-24) << "pair " << p;
    EXPECT_EQ(t, ref.t);
    const Vec3 shift = c.lat.trans(t[0], t[1], t[2]);
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(rj[k] + shift[k] - ri[k], v[k], 1e-10);
    Vec3 v_old{}, v_ref{};
    std::array<int, 3> t_old{};
    pbc_min_vec_old(v_old, box, ri, rj, &t_old);
    EXPECT_NEAR(test::dot3(v_old, v_old), ref.l2, rel_tol * ref.l2 + 1e-24);
    min_vec(v_ref, box, ri, rj);
    EXPECT_NEAR(test::dot3(v_ref, v_ref), ref.l2, 1e-10 * ref.l2 + 1e-24);
  }
}

// The sheared cell of the table needs offsets beyond one cell for folded
// positions: the search over the 27 nearest cells would return longer vectors.
TEST_F(PbcTest, ShearedCellDefeatsTheSearchOverTwentySevenCells) {
  const Lattice lat = cell_cases[4].lat;
  box_type box;
  test::set_cell(box, lat);
  std::mt19937 gen(5);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  int missed = 0;
  for (int p = 0; p < 200; ++p) {
    const Vec3 ri = lat.cart({u(gen), u(gen), u(gen)});
    const Vec3 rj = lat.cart({u(gen), u(gen), u(gen)});
    const Image near27 = test::brute_min_image(lat, ri, rj, {1, 1, 1});
    const double true_l2 = pbc_min_dist_sq(box, ri, rj);
    EXPECT_LE(true_l2, near27.l2 * (1 + rel_tol));
    if (true_l2 < near27.l2 * (1 - 1e-9)) ++missed;
  }
  EXPECT_GT(missed, 20);
}

// ---------------------------------------------------------------------------
// Neighbour lists against brute force

struct Neighbour {
  int j;
  Image im;
};

std::vector<Neighbour> brute_neighbours(const box_type& box, const Lattice& lat, int i, double r_cut) {
  const auto reach = test::reach_for(lat, r_cut, 1.0);
  std::vector<Neighbour> out;
  for (int j = 1; j <= box.ions.total_n_ions; ++j) {
    if (j == i) continue;
    const Image im = test::brute_min_image(lat, test::ion_pos(box, i), test::ion_pos(box, j), reach);
    if (im.l2 < r_cut * r_cut) out.push_back({j, im});
  }
  return out;
}

void expect_lists_match_brute_force(const box_type& box, const Lattice& lat) {
  const ions_type& ions = box.ions;
  const int n = ions.total_n_ions;
  int pairs = 0;
  int longest = 0;
  for (int i = 1; i <= n; ++i) {
    SCOPED_TRACE("ion " + std::to_string(i));
    const auto ref = brute_neighbours(box, lat, i, box.r_cut);
    const nn_list_type& l = ions.nn_list(i);
    ASSERT_EQ(l.n, static_cast<int>(ref.size()));
    longest = std::max(longest, l.n);
    int hi = 0;
    for (int p = 1; p <= l.n; ++p) {
      const Neighbour& e = ref[p - 1];
      ASSERT_EQ(l.index(p), e.j);  // increasing neighbour numbers
      EXPECT_NEAR(l.dist(p), std::sqrt(e.im.l2), rel_tol * box.r_cut);
      for (int c = 1; c <= 3; ++c) {
        EXPECT_NEAR(l.r_ij(c, p), e.im.v[c - 1], 1e-10);
        EXPECT_EQ(l.trans(c, p), e.im.t[c - 1]);
      }
      // mirror entry: opposite vector and offsets, the same distance
      const nn_list_type& lj = ions.nn_list(e.j);
      int q = 0;
      for (int s = 1; s <= lj.n; ++s)
        if (lj.index(s) == i) q = s;
      ASSERT_GT(q, 0);
      EXPECT_EQ(lj.dist(q), l.dist(p));
      for (int c = 1; c <= 3; ++c) {
        EXPECT_EQ(lj.r_ij(c, q), -l.r_ij(c, p));
        EXPECT_EQ(lj.trans(c, q), -l.trans(c, p));
      }
      if (e.j > i) {
        ++hi;
        ++pairs;
        const nn_list_type& h = ions.nn_hi_list(i);
        ASSERT_GE(h.n, hi);
        EXPECT_EQ(h.index(hi), e.j);
        EXPECT_EQ(h.dist(hi), l.dist(p));
        for (int c = 1; c <= 3; ++c) {
          EXPECT_EQ(h.r_ij(c, hi), l.r_ij(c, p));
          EXPECT_EQ(h.trans(c, hi), l.trans(c, p));
        }
      }
    }
    EXPECT_EQ(ions.nn_hi_list(i).n, hi);
    EXPECT_EQ(l.n_os, 0);
  }
  int hi_total = 0;
  for (int i = 1; i <= n; ++i) hi_total += ions.nn_hi_list(i).n;
  EXPECT_EQ(hi_total, pairs);
  EXPECT_EQ(ions.max_n_nn, longest);
}

TEST_P(PbcCells, NeighbourListsMatchBruteForce) {
  const CellCase& c = GetParam();
  box_type box;
  build_lists(box, c);
  expect_lists_match_brute_force(box, c.lat);
  EXPECT_EQ(box.ions.ub_n_nn, std::min(2 * box.ions.max_n_nn, std::max(0, c.n_ions - 1)));

  // The all-pairs builder gives the very same entries.
  box_type ref(box);
  for (int i = 1; i <= c.n_ions; ++i) {
    nn_reset(ref.ions.nn_list(i));
    nn_reset(ref.ions.nn_hi_list(i));
  }
  for (int i = 1; i <= c.n_ions; ++i) pbc_calc_ion_nn(ref, i, ref.ions.nn_list(i), ref.ions.nn_hi_list(i));
  for (int i = 1; i <= c.n_ions; ++i) {
    const nn_list_type& a = box.ions.nn_list(i);
    const nn_list_type& b = ref.ions.nn_list(i);
    ASSERT_EQ(a.n, b.n);
    for (int p = 1; p <= a.n; ++p) {
      EXPECT_EQ(a.index(p), b.index(p));
      EXPECT_EQ(a.dist(p), b.dist(p));
      for (int k = 1; k <= 3; ++k) EXPECT_EQ(a.r_ij(k, p), b.r_ij(k, p));
    }
  }
}

void expect_images_reachable(const box_type& box, const Lattice& lat) {
  const auto reach = test::reach_for(lat, box.r_cut, 1.0);
  int images = 0;
  for (int i = 1; i <= box.ions.total_n_ions; ++i) {
    const nn_list_type& l = box.ions.nn_list(i);
    for (int p = 1; p <= l.n; ++p) {
      const int j = l.index(p);
      const Vec3 ri = test::ion_pos(box, i), rj = test::ion_pos(box, j);
      for (int o3 = -reach[2]; o3 <= reach[2]; ++o3)
        for (int o2 = -reach[1]; o2 <= reach[1]; ++o2)
          for (int o1 = -reach[0]; o1 <= reach[0]; ++o1) {
            const Vec3 t = lat.trans(o1, o2, o3);
            const Vec3 v{rj[0] + t[0] - ri[0], rj[1] + t[1] - ri[1], rj[2] + t[2] - ri[2]};
            if (test::len3(v) > box.r_cut) continue;
            ++images;
            // the translation from the stored image to this one
            const int n1 = o1 - l.trans(1, p), n2 = o2 - l.trans(2, p), n3 = o3 - l.trans(3, p);
            ASSERT_EQ(grid_is_inside(box.ic_grid, n1, n2, n3), 0)
                << "pair " << i << "-" << j << " offset " << n1 << " " << n2 << " " << n3;
          }
    }
  }
  if (box.ions.total_n_ions > 1) {
    EXPECT_GT(images, 0);
  }
}

// Every image of a listed neighbour within the cut-off radius is the stored
// minimum-image vector plus one translation of the box's image list, as the
// readers of the lists form them.
TEST_P(PbcCells, ImageListReachesEveryImageOfEveryNeighbour) {
  const CellCase& c = GetParam();
  box_type box;
  build_lists(box, c);
  expect_images_reachable(box, c.lat);
}

// In a cell much narrower than the cut-off along a strongly sheared axis, a
// neighbour's minimum image reaches far along that axis in reduced
// coordinates; its further images need more image cells than the width alone
// suggests.
TEST_F(PbcTest, ImageListReachesNeighbourImagesInAStronglyShearedCell) {
  const Lattice lat{{1.0, 0, 0}, {9.5, 1.0, 0}, {0, 0, 1.2}};
  box_type box;
  test::build_box(box, lat, {{0, 0, 0}, {0.2, 0.45, 0.3}, {-0.25, -0.48, 0.1}, {0.4, 0.3, -0.5}}, 2.6);
  start_lists(box);
  expect_lists_match_brute_force(box, lat);
  expect_images_reachable(box, lat);
}

TEST_P(PbcCells, DiagnosticsOfTheModuleSucceed) {
  const CellCase& c = GetParam();
  box_type box;
  build_lists(box, c);
  const int unit = next_free_unit();
  ASSERT_TRUE(open_unit(unit, "pbc_test.txt", OpenStatus::replace));
  EXPECT_NO_THROW(pbc_test_module(box, unit));
  EXPECT_NO_THROW(pbc_test_min_vec(box, unit));
  close_unit(unit);
  const std::string out = test::read_file("pbc_test.txt");
  EXPECT_NE(out.find("TEST OF pbc_module HAS SUCCEEDED"), std::string::npos);
  EXPECT_NE(out.find("TEST OF pbc_min_vec HAS SUCCEEDED"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Cells, PbcCells, ::testing::ValuesIn(cell_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Edge cases of the lists

TEST_F(PbcTest, PairExactlyAtTheCutOffIsExcluded) {
  box_type box;
  // Ions 4 and 5 are neighbours throughout, so the lists have room for one more.
  test::build_box(box, cubic(10.0), {{1, 1, 1}, {4, 1, 1}, {8.5, 8.5, 1}, {5, 5, 6}, {5, 5, 7}}, 3.0);
  start_lists(box);
  for (int i = 1; i <= 3; ++i) EXPECT_EQ(box.ions.nn_list(i).n, 0);
  EXPECT_EQ(box.ions.nn_list(4).n, 1);

  // Slightly closer (through the periodic boundary for ions 1 and 3: 10 - 8.5 + 1 = 2.5 on x and y).
  box.ions.r(1, 2) = 3.999999;
  pbc_calc_nn_lists(box);
  ASSERT_EQ(box.ions.nn_list(1).n, 1);
  ASSERT_EQ(box.ions.nn_list(2).n, 1);
  EXPECT_EQ(box.ions.nn_list(1).index(1), 2);
  EXPECT_EQ(box.ions.nn_list(2).index(1), 1);
  EXPECT_NEAR(box.ions.nn_list(1).r_ij(1, 1), 2.999999, 1e-12);
  EXPECT_EQ(box.ions.nn_list(2).r_ij(1, 1), -box.ions.nn_list(1).r_ij(1, 1));
  EXPECT_EQ(box.ions.nn_list(1).dist(1), box.ions.nn_list(2).dist(1));
}

TEST_F(PbcTest, SmallCellListsEachPairOnceThroughItsNearestImage) {
  const Lattice lat = cubic(2.5);
  box_type box;
  test::build_box(box, lat, {{0.2, 0.2, 0.2}, {1.6, 0.3, 0.2}}, 6.0);
  start_lists(box);
  ASSERT_EQ(box.ions.nn_list(1).n, 1);
  ASSERT_EQ(box.ions.nn_list(2).n, 1);
  EXPECT_NEAR(box.ions.nn_list(1).r_ij(1, 1), 1.4 - 2.5, 1e-12);
  EXPECT_EQ(box.ions.nn_list(1).trans(1, 1), -1);
  EXPECT_EQ(box.ions.ub_n_nn, 1);
}

TEST_F(PbcTest, OneIonHasEmptyListsAndWarns) {
  box_type box;
  test::build_box(box, cubic(10.0), {{1, 2, 3}}, 3.0);
  start_lists(box);
  EXPECT_EQ(box.ions.max_n_nn, 0);
  EXPECT_EQ(box.ions.ub_n_nn, 0);
  EXPECT_EQ(box.ions.nn_list(1).n, 0);
  EXPECT_EQ(box.ions.nn_hi_list(1).n, 0);
  EXPECT_NE(errkorv().find("Number of nearest neighbors is zero"), std::string::npos);
}

// Ten ions in a large box: ion 1 with three neighbours, the others isolated.
std::vector<Vec3> ten_ions() {
  std::vector<Vec3> r = {{25, 25, 25}, {27, 25, 25}, {25, 27, 25}, {25, 25, 27}};
  for (int k = 0; k < 6; ++k) r.push_back({5.0 + 7.0 * k, 5.0, 45.0});
  return r;
}

TEST_F(PbcTest, ListLongerThanTheAllowedMaximumIsFatal) {
  box_type box;
  test::build_box(box, cubic(50.0), ten_ions(), 2.5);
  start_lists(box);
  EXPECT_EQ(box.ions.max_n_nn, 3);
  EXPECT_EQ(box.ions.ub_n_nn, 6);
  for (int i = 1; i <= 10; ++i) EXPECT_EQ(box.ions.nn_list(i).index.extent(1), 6);

  // Seven ions crowd around ion 1.
  const Vec3 around[7] = {{2, 0, 0}, {-2, 0, 0}, {0, 2, 0},      {0, -2, 0},
                          {0, 0, 2}, {0, 0, -2}, {1.2, 1.2, 1.1}};
  for (int k = 0; k < 7; ++k)
    for (int c = 1; c <= 3; ++c) box.ions.r(c, k + 2) = 25.0 + around[k][c - 1];
  box_ions_fill_sb(box);
  try {
    pbc_calc_nn_lists(box);
    ADD_FAILURE() << "no fatal error";
  } catch (const ProgramStop& e) {
    EXPECT_EQ(e.number, 6);
  }
  EXPECT_NE(errkorv().find("The maximum # of NN is larger than the maximum allowed!"), std::string::npos);
}

TEST_F(PbcTest, AllowedMaximumIsBoundedByTheIonCount) {
  // Ion 1 with five neighbours, two more isolated ions: N = 8.
  std::vector<Vec3> r = {{25, 25, 25}, {27, 25, 25}, {23, 25, 25}, {25, 27, 25},
                         {25, 23, 25}, {25, 25, 27}, {5, 5, 5},    {45, 45, 45}};
  box_type box;
  test::build_box(box, cubic(50.0), r, 2.5);
  start_lists(box);
  EXPECT_EQ(box.ions.max_n_nn, 5);
  EXPECT_EQ(box.ions.ub_n_nn, 7);
  EXPECT_EQ(box.ions.nn_list(1).index.extent(1), 8);
}

TEST_F(PbcTest, CoincidentIonsAreFatalNamingBoth) {
  // Ions 2 and 5 are 7e-5 Angstrom apart through the periodic boundary.
  const std::vector<Vec3> r = {{1, 1, 1}, {0.00002, 5, 5}, {3, 3, 3}, {6, 6, 6}, {9.99995, 5, 5}};
  for (bool at_start : {true, false}) {
    box_type box;
    test::build_box(box, cubic(10.0), r, 3.0);
    if (!at_start) {
      box.ions.ub_n_nn = 4;
      for (int i = 1; i <= 5; ++i) {
        nn_reset_null(box.ions.nn_list(i));
        nn_reset_null(box.ions.nn_hi_list(i));
      }
    }
    if (at_start)
      EXPECT_THROW(pbc_calc_max_nn(box), ProgramStop);
    else
      EXPECT_THROW(pbc_calc_nn_lists(box), ProgramStop);
    const std::string err = errkorv();
    EXPECT_NE(err.find("Ions 2 and 5 are closer than 1.0E-04 Angstrom: minimum-image distance = 7.0000E-05"),
              std::string::npos)
        << err;
    open_units();
  }
}

TEST_F(PbcTest, RebuildReusesTheListStorageAndNeverLowersTheMaximum) {
  const Lattice lat = cubic(12.0);
  box_type box;
  test::build_box(box, lat, test::random_positions(lat, 60, 1.5, 17), 3.5);
  start_lists(box);
  std::vector<const int*> storage;
  for (int i = 1; i <= 60; ++i) storage.push_back(box.ions.nn_list(i).index.data());
  // A small move: no list grows beyond its start-up capacity.
  box.ions.r(1, 1) += 0.01;
  box_ions_fill_sb(box);
  pbc_calc_nn_lists(box);
  expect_lists_match_brute_force(box, lat);
  for (int i = 1; i <= 60; ++i) EXPECT_EQ(box.ions.nn_list(i).index.data(), storage[i - 1]);

  // Fewer neighbours: the maximum stays.
  box_type one;
  test::build_box(one, lat, {{1, 1, 1}, {2, 1, 1}, {7, 7, 7}}, 3.5);
  start_lists(one);
  EXPECT_EQ(one.ions.max_n_nn, 1);
  one.ions.r(1, 2) = 6.0;
  box_ions_fill_sb(one);
  pbc_calc_nn_lists(one);
  EXPECT_EQ(one.ions.nn_list(1).n, 0);
  EXPECT_EQ(one.ions.max_n_nn, 1);
}

TEST_F(PbcTest, ListsDoNotDependOnWhichImageOfAnIonIsStored) {
  const Lattice lat = cell_cases[3].lat;
  box_type box;
  test::build_box(box, lat, test::random_positions(lat, 30, 1.0, 23), 3.2);
  start_lists(box);
  box_type shifted(box);
  std::mt19937 gen(3);
  std::uniform_int_distribution<int> m(-3, 3);
  for (int i = 1; i <= 30; ++i) {
    const Vec3 t = lat.trans(m(gen), m(gen), m(gen));
    for (int c = 1; c <= 3; ++c) shifted.ions.r(c, i) += t[c - 1];
  }
  pbc_calc_nn_lists(shifted);  // unfolded positions, no refolding
  for (int i = 1; i <= 30; ++i) {
    const nn_list_type& a = box.ions.nn_list(i);
    const nn_list_type& b = shifted.ions.nn_list(i);
    ASSERT_EQ(a.n, b.n);
    for (int p = 1; p <= a.n; ++p) {
      EXPECT_EQ(a.index(p), b.index(p));
      EXPECT_NEAR(a.dist(p), b.dist(p), 1e-10);
      for (int c = 1; c <= 3; ++c) EXPECT_NEAR(a.r_ij(c, p), b.r_ij(c, p), 1e-10);
      // the offsets lead from the stored position of j to the image
      const Vec3 t = lat.trans(b.trans(1, p), b.trans(2, p), b.trans(3, p));
      const int j = b.index(p);
      for (int c = 1; c <= 3; ++c)
        EXPECT_NEAR(shifted.ions.r(c, j) + t[c - 1] - shifted.ions.r(c, i), b.r_ij(c, p), 1e-10);
    }
  }
}

// A system of the size the dynamics handles: the binned rebuild agrees with
// the all-pairs minimum-image builder entry by entry.
TEST_F(PbcTest, LargeSystemAgreesWithAllPairs) {
  const Lattice lat{{30.0, 0, 0}, {4.0, 29.0, 0}, {-3.0, 2.5, 31.0}};
  box_type box;
  std::mt19937 gen(99);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::vector<Vec3> r;
  for (int i = 0; i < 1500; ++i) r.push_back(lat.cart({u(gen), u(gen), u(gen)}));
  // random positions may fall closer than the coincidence limit only by a
  // tiny chance; these seeds are clear of it
  test::build_box(box, lat, r, 4.5);
  start_lists(box);
  box_type ref(box);
  for (int i = 1; i <= 1500; ++i) {
    nn_reset(ref.ions.nn_list(i));
    nn_reset(ref.ions.nn_hi_list(i));
  }
  for (int i = 1; i <= 1500; ++i) pbc_calc_ion_nn(ref, i, ref.ions.nn_list(i), ref.ions.nn_hi_list(i));
  long entries = 0;
  for (int i = 1; i <= 1500; ++i) {
    const nn_list_type& a = box.ions.nn_list(i);
    const nn_list_type& b = ref.ions.nn_list(i);
    ASSERT_EQ(a.n, b.n) << "ion " << i;
    entries += a.n;
    for (int p = 1; p <= a.n; ++p) {
      ASSERT_EQ(a.index(p), b.index(p));
      ASSERT_EQ(a.dist(p), b.dist(p));
      for (int c = 1; c <= 3; ++c) ASSERT_EQ(a.trans(c, p), b.trans(c, p));
    }
  }
  EXPECT_GT(entries, 1500 * 10);
}

TEST_F(PbcTest, CrystalOnTheBinFacesKeepsTheShellAtTheCutOff) {
  // Diamond silicon, 3 x 3 x 3 cells: every ion lies on a face of the search
  // bins, and the shell of neighbours at one lattice constant lies just
  // inside the cut-off, at the edge of the bins searched for it.
  const double a0 = 5.431;
  const Lattice lat = cubic(3 * a0);
  const double basis[8][3] = {{0.0, 0.0, 0.0},    {0.0, 0.5, 0.5},    {0.5, 0.0, 0.5},    {0.5, 0.5, 0.0},
                              {0.25, 0.25, 0.25}, {0.25, 0.75, 0.75}, {0.75, 0.25, 0.75}, {0.75, 0.75, 0.25}};
  std::vector<Vec3> r;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      for (int k = 0; k < 3; ++k)
        for (const auto& b : basis) r.push_back({(i + b[0]) * a0, (j + b[1]) * a0, (k + b[2]) * a0});
  for (const double r_cut : {a0 * (1.0 + 1e-12), a0 * (1.0 - 1e-12)}) {
    SCOPED_TRACE("r_cut " + std::to_string(r_cut));
    box_type box;
    test::build_box(box, lat, r, r_cut);
    start_lists(box);
    expect_lists_match_brute_force(box, lat);
    // 4 + 12 + 12 + 6 neighbours within a lattice constant, the 6 at a0 itself
    EXPECT_EQ(box.ions.nn_list(1).n, r_cut > a0 ? 34 : 28);
  }
}

TEST_F(PbcTest, PrintLayout) {
  box_type box;
  test::build_box(box, cubic(10.0), {{1, 1, 1}, {2, 1, 1}, {7, 7, 7}}, 3.0);
  start_lists(box);
  const auto lines = test::unit_lines("nn.txt", [&](int unit) { pbc_print(box, unit); });
  const std::vector<std::string> expected = {
      " ===== Testing pbc_module =====",
      " The nearest neighbor list :",
      "Ion    1 has    1 nearest neighbors.",
      "   2     1.0000     1.0000     0.0000     0.0000     1.0000",
      "Ion    2 has    1 nearest neighbors.",
      "   1     1.0000    -1.0000     0.0000     0.0000     1.0000",
      "Ion    3 has no neighbors.",
      " ================================",
      " The high nearest neighbor list :",
      "Ion    1 has    1 nearest neighbors.",
      "   2     1.0000     1.0000     0.0000     0.0000     1.0000",
      "Ion    2 has no neighbors.",
      "Ion    3 has no neighbors.",
  };
  EXPECT_EQ(lines, expected);
}

}  // namespace
}  // namespace korv
