// Tests of the search for the image translations that can bring a vector within a distance,
// against trying every translation.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "structure/image_module.hpp"
#include "structure/nn_module.hpp"

namespace korv {
namespace {

using Vec = std::array<double, 3>;

struct ImageCase {
  std::string name;
  std::array<Vec, 3> a;     // lattice vectors
  std::array<int, 3> half;  // offsets -half .. half on each axis
  double r_cut;
};

std::ostream& operator<<(std::ostream& os, const ImageCase& c) { return os << c.name; }

/// The image-cell list of the grid, made as the box makes it: n1 fastest, T = n1 a1 + n2 a2 + n3 a3.
nn_list_type image_list(const ImageCase& c) {
  nn_list_type ic;
  nn_reset_null(ic);
  for (int k = -c.half[2]; k <= c.half[2]; ++k)
    for (int j = -c.half[1]; j <= c.half[1]; ++j)
      for (int i = -c.half[0]; i <= c.half[0]; ++i) {
        double t[3];
        for (int x = 0; x < 3; ++x) t[x] = i * c.a[0][x] + j * c.a[1][x] + k * c.a[2][x];
        const int n[3] = {i, j, k};
        nn_add_is(ic, ic.n + 1, std::sqrt(t[0] * t[0] + t[1] * t[1] + t[2] * t[2]), t, n);
      }
  return ic;
}

double dist2(const nn_list_type& ic, int it, const double r[3]) {
  const double v[3] = {ic.r_ij(1, it) + r[0], ic.r_ij(2, it) + r[1], ic.r_ij(3, it) + r[2]};
  return v[0] * v[0] + v[1] * v[1] + v[2] * v[2];
}

std::vector<int> visited(const image_grid_type& g, const double r[3], double r_cut) {
  std::vector<int> v;
  for (int it : images_near(g, r, r_cut)) v.push_back(it);
  return v;
}

/// Vectors to try: the origin, random ones across a few cells, and vectors with an image exactly
/// at the cut-off along each Cartesian axis and along a lattice vector.
std::vector<Vec> trial_vectors(const ImageCase& c) {
  std::vector<Vec> r{{0.0, 0.0, 0.0}};
  std::mt19937 gen(4477);
  std::uniform_real_distribution<double> u(-2.0, 2.0);
  for (int n = 0; n < 200; ++n) {
    Vec v{};
    const double s[3] = {u(gen), u(gen), u(gen)};
    for (int x = 0; x < 3; ++x) v[x] = s[0] * c.a[0][x] + s[1] * c.a[1][x] + s[2] * c.a[2][x];
    r.push_back(v);
  }
  for (int x = 0; x < 3; ++x) {
    Vec v{};
    v[x] = c.r_cut;
    r.push_back(v);
  }
  const double l = std::sqrt(c.a[0][0] * c.a[0][0] + c.a[0][1] * c.a[0][1] + c.a[0][2] * c.a[0][2]);
  Vec v{};
  for (int x = 0; x < 3; ++x) v[x] = c.a[0][x] * c.r_cut / l - c.a[1][x];
  r.push_back(v);
  return r;
}

class ImageSearch : public ::testing::TestWithParam<ImageCase> {};

TEST_P(ImageSearch, EveryTranslationWithinTheCutOffIsVisitedInIncreasingOrder) {
  const ImageCase& c = GetParam();
  const nn_list_type ic = image_list(c);
  const image_grid_type g = image_grid_of(ic);
  ASSERT_TRUE(g.whole);
  const double rc2 = c.r_cut * c.r_cut;
  for (const Vec& r : trial_vectors(c)) {
    SCOPED_TRACE("r = (" + std::to_string(r[0]) + ", " + std::to_string(r[1]) + ", " + std::to_string(r[2]) +
                 ")");
    const std::vector<int> v = visited(g, r.data(), c.r_cut);
    for (std::size_t p = 1; p < v.size(); ++p) ASSERT_LT(v[p - 1], v[p]);
    std::size_t p = 0;
    for (int it = 1; it <= ic.n; ++it) {
      while (p < v.size() && v[p] < it) ++p;
      if (dist2(ic, it, r.data()) <= rc2) {
        ASSERT_TRUE(p < v.size() && v[p] == it) << "translation " << it;
      }
    }
  }
}

const ImageCase image_cases[] = {
    {"Cubic", {Vec{5.431, 0.0, 0.0}, Vec{0.0, 5.431, 0.0}, Vec{0.0, 0.0, 5.431}}, {4, 4, 4}, 6.6147},
    {"Fcc",
     {Vec{0.0, 2.7155, 2.7155}, Vec{2.7155, 0.0, 2.7155}, Vec{2.7155, 2.7155, 0.0}},
     {5, 5, 5},
     6.6147},
    {"Triclinic", {Vec{4.0, 0.0, 0.0}, Vec{3.5, 2.0, 0.0}, Vec{1.0, 1.5, 3.0}}, {6, 6, 5}, 7.0},
    {"Slab", {Vec{3.8, 0.0, 0.0}, Vec{1.9, 3.3, 0.0}, Vec{0.0, 0.0, 40.0}}, {4, 4, 0}, 6.0},
    {"Wire", {Vec{0.0, 30.0, 0.0}, Vec{2.5, 0.0, 0.4}, Vec{0.0, 0.0, 30.0}}, {0, 5, 0}, 6.0},
    {"OneCell", {Vec{20.0, 0.0, 0.0}, Vec{0.0, 20.0, 0.0}, Vec{0.0, 0.0, 20.0}}, {0, 0, 0}, 6.0},
};

INSTANTIATE_TEST_SUITE_P(Lattices, ImageSearch, ::testing::ValuesIn(image_cases),
                         [](const auto& info) { return info.param.name; });

// On the grids of a hundred translations and more (the three bulk lattices)
// the search from the origin leaves out more than half of them.
class ImageSearchSaving : public ::testing::TestWithParam<ImageCase> {};

TEST_P(ImageSearchSaving, TheOriginTriesFewerTranslationsThanTheGridHolds) {
  const ImageCase& c = GetParam();
  const nn_list_type ic = image_list(c);
  ASSERT_GE(ic.n, 100);
  const double origin[3] = {0.0, 0.0, 0.0};
  EXPECT_LT(visited(image_grid_of(ic), origin, c.r_cut).size(), static_cast<std::size_t>(ic.n) / 2);
}

INSTANTIATE_TEST_SUITE_P(BulkLattices, ImageSearchSaving,
                         ::testing::Values(image_cases[0], image_cases[1], image_cases[2]),
                         [](const auto& info) { return info.param.name; });

TEST(ImageSearchLayout, AListNotLaidOutAsTheGridTriesEveryTranslation) {
  nn_list_type ic = image_list(image_cases[0]);
  // Two entries swapped: the layout no longer gives the offsets from the position.
  std::swap(ic.trans(1, 2), ic.trans(1, 3));
  const image_grid_type g = image_grid_of(ic);
  EXPECT_FALSE(g.whole);
  const double origin[3] = {0.0, 0.0, 0.0};
  const std::vector<int> v = visited(g, origin, 6.6147);
  ASSERT_EQ(v.size(), static_cast<std::size_t>(ic.n));
  for (int it = 1; it <= ic.n; ++it) EXPECT_EQ(v[static_cast<std::size_t>(it - 1)], it);
}

TEST(ImageSearchLayout, AVectorThatIsNotFiniteTriesEveryTranslation) {
  const nn_list_type ic = image_list(image_cases[2]);
  const double r[3] = {std::nan(""), 0.0, 0.0};
  EXPECT_EQ(visited(image_grid_of(ic), r, 7.0).size(), static_cast<std::size_t>(ic.n));
}

TEST(ImageSearchLayout, AGridMadeBeforeServesOnlyWhileItFitsTheList) {
  const nn_list_type cubic = image_list(image_cases[0]);
  const image_grid_type known = image_grid_of(cubic);
  // The same list: the grid made before, as it was.
  const image_grid_type again = image_grid_of(cubic, &known);
  EXPECT_EQ(again.b, known.b);
  // A list of the same size and offsets on a sheared lattice: a grid of its own.
  ImageCase sheared = image_cases[0];
  sheared.a[1] = Vec{1.2, 5.431, 0.0};
  const nn_list_type other = image_list(sheared);
  const image_grid_type fresh = image_grid_of(other);
  const image_grid_type taken = image_grid_of(other, &known);
  EXPECT_EQ(taken.b, fresh.b);
  EXPECT_NE(taken.b, known.b);
  // What was made of a list not laid out as a grid is never taken for another list.
  nn_list_type swapped = image_list(image_cases[0]);
  std::swap(swapped.trans(1, 2), swapped.trans(1, 3));
  const image_grid_type scan = image_grid_of(swapped);
  EXPECT_TRUE(image_grid_of(cubic, &scan).whole);
}

TEST(ImagePairs, ThePairsWithinTheCutOffComeInTheOrderOfTranslationsThenEntries) {
  const ImageCase& c = image_cases[2];
  const nn_list_type ic = image_list(c);
  const image_grid_type g = image_grid_of(ic);
  nn_list_type nl;
  nn_reset_null(nl);
  std::mt19937 gen(62);
  std::uniform_real_distribution<double> u(-6.0, 6.0);
  for (int n = 1; n <= 40; ++n) {
    const double r[3] = {u(gen), u(gen), u(gen)};
    const int zero[3] = {0, 0, 0};
    nn_add_is(nl, n, 0.0, r, zero);
  }
  image_pairs_type pairs;
  for (int pass = 0; pass < 2; ++pass) {  // the second pass reuses the record
    image_pairs(g, nl, c.r_cut, pairs);
    std::vector<std::array<int, 2>> got;
    for (int it = 1; it <= ic.n; ++it) {
      ASSERT_LE(pairs.first(it), pairs.first(it + 1));
      for (int p = pairs.first(it); p < pairs.first(it + 1); ++p) got.push_back({it, pairs.entry(p)});
    }
    for (std::size_t p = 1; p < got.size(); ++p) ASSERT_LT(got[p - 1], got[p]);
    std::size_t p = 0;
    int within = 0;
    for (int it = 1; it <= ic.n; ++it)
      for (int jn = 1; jn <= nl.n; ++jn) {
        const double r[3] = {nl.r_ij(1, jn), nl.r_ij(2, jn), nl.r_ij(3, jn)};
        const std::array<int, 2> key{it, jn};
        while (p < got.size() && got[p] < key) ++p;
        if (dist2(ic, it, r) <= c.r_cut * c.r_cut) {
          ++within;
          ASSERT_TRUE(p < got.size() && got[p] == key) << "translation " << it << ", entry " << jn;
        }
      }
    EXPECT_GT(within, 40);
    EXPECT_LT(got.size(), static_cast<std::size_t>(ic.n) * nl.n / 4);
  }
}

}  // namespace
}  // namespace korv
