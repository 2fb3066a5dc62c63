// The simulation cell: inverse, volume, widths, lattice translations, time levels and printout.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/allocate_module.hpp"
#include "core/error_module.hpp"
#include "core/io_module.hpp"
#include "run_files.hpp"
#include "structure/cell_module.hpp"

namespace korv {
namespace {

// Absolute tolerance, suited to the lengths of order one used in these cells.
constexpr double tol = 1e-12;

// A cell of three levels with the given lattice vectors at level 1.
cell_type make_cell(const Vec3& a1, const Vec3& a2, const Vec3& a3) {
  // Storage has to exist before cell_init_a writes level 1 and derives the inverse and volume from
  // it. The caller releases the returned cell with cell_deallocate.
  cell_type c;
  cell_allocate(c);
  cell_init_a(c, a1, a2, a3);
  return c;
}

// Volume from the Gram determinant sqrt(det(a^T a)), independent of the triple product.
double gram_volume(const cell_type& c) {
  double g[3][3];
  for (int i = 1; i <= 3; ++i)
    for (int j = 1; j <= 3; ++j) {
      g[i - 1][j - 1] = 0.0;
      for (int k = 1; k <= 3; ++k) g[i - 1][j - 1] += c.a(k, i) * c.a(k, j);
    }
  // Cofactor expansion along the first row. The determinant of a^T a is the square of that of a,
  // so the root is positive whatever the handedness; an edge of 2 gives diagonal entries 4,
  // determinant 64 and volume 8.
  const double det = g[0][0] * (g[1][1] * g[2][2] - g[1][2] * g[2][1]) -
                     g[0][1] * (g[1][0] * g[2][2] - g[1][2] * g[2][0]) +
                     g[0][2] * (g[1][0] * g[2][1] - g[1][1] * g[2][0]);
  return std::sqrt(det);
}

struct SkewCase {
  // Becomes the suffix of the test name, so it may hold only letters, digits and underscores.
  const char* name;
  Vec3 a1, a2, a3;
};

void PrintTo(const SkewCase& c, std::ostream* os) { *os << c.name; }

class CellGeometry : public ::testing::TestWithParam<SkewCase> {};

// b a = a b = identity; volume agrees with the Gram determinant; the width
// across the planes (a_j, a_k) is 1 / |row i of b| (reciprocal-vector length).
TEST_P(CellGeometry, InverseVolumeAndWidths) {
  const SkewCase& c = GetParam();
  cell_type cell = make_cell(c.a1, c.a2, c.a3);
  for (int i = 1; i <= 3; ++i)
    for (int j = 1; j <= 3; ++j) {
      double ba = 0.0, ab = 0.0;
      for (int k = 1; k <= 3; ++k) {
        ba += cell.b(i, k) * cell.a(k, j);
        ab += cell.a(i, k) * cell.b(k, j);
      }
      EXPECT_NEAR(ba, i == j ? 1.0 : 0.0, tol) << i << "," << j;
      EXPECT_NEAR(ab, i == j ? 1.0 : 0.0, tol) << i << "," << j;
    }
  // The tolerance scales with the volume, so that large and small cells are held to the same
  // relative accuracy.
  EXPECT_NEAR(*cell.vol, gram_volume(cell), 1e-10 * gram_volume(cell));
  EXPECT_DOUBLE_EQ(*cell.vol, cell_calc_volume(cell));
  Vec3 d{};
  cell_calc_min_distances(d, cell);
  for (int i = 1; i <= 3; ++i) {
    const double rb =
        std::sqrt(cell.b(i, 1) * cell.b(i, 1) + cell.b(i, 2) * cell.b(i, 2) + cell.b(i, 3) * cell.b(i, 3));
    EXPECT_NEAR(d[i - 1], 1.0 / rb, 1e-12) << "width " << i;
  }
  // reciprocal cell from the same lattice
  std::array<double, 9> rec{};
  // The view lays a 3 x 3 matrix over the plain array column by column: element (i, j) sits at i -
  // 1 + 3 (j - 1), so (2, 3) is entry 7.
  cell_calc_reciprocal(Mat3View{rec.data()}, cell);
  for (int i = 1; i <= 3; ++i)
    for (int j = 1; j <= 3; ++j)
      EXPECT_DOUBLE_EQ(rec[static_cast<std::size_t>(i - 1 + 3 * (j - 1))], cell.b(i, j));
  cell_deallocate(cell);
}

// The left-handed lattice has the triple product -9, while the stored volume must match the
// positive Gram value 9. The triclinic one has no zero components, so a transposed index shows up.
INSTANTIATE_TEST_SUITE_P(
    Cells, CellGeometry,
    ::testing::Values(SkewCase{"cubic", {2, 0, 0}, {0, 2, 0}, {0, 0, 2}},
                      SkewCase{"hexagonal", {1, 0, 0}, {-0.5, std::sqrt(3.0) / 2, 0}, {0, 0, 1.6}},
                      SkewCase{"triclinic", {3.1, 0.2, -0.4}, {0.7, 2.5, 0.3}, {-0.5, 0.9, 4.2}},
                      SkewCase{"left_handed", {0, 0, 1.5}, {0, 2, 0}, {3, 0, 0}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Cell, CubicEdgeTwo) {
  cell_type cell = make_cell({2, 0, 0}, {0, 2, 0}, {0, 0, 2});
  EXPECT_DOUBLE_EQ(*cell.vol, 8.0);
  for (int i = 1; i <= 3; ++i)
    for (int j = 1; j <= 3; ++j) EXPECT_DOUBLE_EQ(cell.b(i, j), i == j ? 0.5 : 0.0);
  Vec3 d{};
  cell_calc_min_distances(d, cell);
  for (double w : d) EXPECT_DOUBLE_EQ(w, 2.0);
  cell_deallocate(cell);
}

// The vectors a1 and a2 have length 1 but meet at 120 degrees, so the planes are only sin 120 =
// 0.866 apart. A width is therefore not the length of a lattice vector.
TEST(Cell, HexagonalWidths) {
  const double c = 2.7;
  cell_type cell = make_cell({1, 0, 0}, {-0.5, std::sqrt(3.0) / 2, 0}, {0, 0, c});
  Vec3 d{};
  cell_calc_min_distances(d, cell);
  EXPECT_NEAR(d[0], std::sqrt(3.0) / 2, tol);
  EXPECT_NEAR(d[1], std::sqrt(3.0) / 2, tol);
  EXPECT_NEAR(d[2], c, tol);
  cell_deallocate(cell);
}

TEST(Cell, MultiplyAndDivide) {
  cell_type cell = make_cell({3.1, 0.2, -0.4}, {0.7, 2.5, 0.3}, {-0.5, 0.9, 4.2});
  // The copy owns its storage and keeps the original lattice while cell is scaled.
  cell_type orig = cell;
  Vec3 d0{}, d1{};
  cell_calc_min_distances(d0, cell);
  // Doubling the first vector scales column 1 of a by 2 and row 1 of b by 1/2, which keeps b a =
  // 1. The first width doubles with it, and the other directions stay as they were.
  cell_multiply(cell, 2, 1, 1);
  cell_calc_min_distances(d1, cell);
  for (int i = 1; i <= 3; ++i) {
    EXPECT_DOUBLE_EQ(cell.a(i, 1), 2 * orig.a(i, 1));
    EXPECT_DOUBLE_EQ(cell.a(i, 2), orig.a(i, 2));
    EXPECT_NEAR(cell.b(1, i), orig.b(1, i) / 2, tol);
    EXPECT_NEAR(cell.b(2, i), orig.b(2, i), tol);
  }
  EXPECT_NEAR(*cell.vol, 2 * *orig.vol, 1e-12);
  EXPECT_NEAR(d1[0], 2 * d0[0], tol);
  EXPECT_NEAR(d1[1], d0[1], tol);
  // Dividing by the same factors undoes the multiplication up to rounding. The supercell check
  // below relies on this, since it starts from the restored lattice.
  cell_divide(cell, 2, 1, 1);
  for (int i = 1; i <= 3; ++i)
    for (int j = 1; j <= 3; ++j) {
      EXPECT_NEAR(cell.a(i, j), orig.a(i, j), tol);
      EXPECT_NEAR(cell.b(i, j), orig.b(i, j), tol);
    }
  // a 2 x 3 x 4 supercell has 24 times the volume
  cell_multiply(cell, 2, 3, 4);
  EXPECT_NEAR(*cell.vol, 24 * *orig.vol, 1e-10);
  cell_deallocate(cell);
  cell_deallocate(orig);
}

TEST(Cell, LatticeTranslations) {
  cell_type cell = make_cell({3.1, 0.2, -0.4}, {0.7, 2.5, 0.3}, {-0.5, 0.9, 4.2});
  Vec3 r{}, s{};
  // The integers multiply the lattice vectors in order, so (-1, 0, 1) is a3 - a1, with x component
  // -0.5 - 3.1 = -3.6.
  cell_latvec_123(r, cell, -1, 0, 1);
  for (int i = 1; i <= 3; ++i) EXPECT_DOUBLE_EQ(r[i - 1], cell.a(i, 3) - cell.a(i, 1));
  cell_latvec_123(r, cell, 2, -3, 5);
  cell_latvec_ijk(s, cell, {2, -3, 5});
  for (int i = 1; i <= 3; ++i) {
    EXPECT_DOUBLE_EQ(r[i - 1], s[i - 1]);
    // reduced coordinates of a lattice translation are its integers
    double x = 0.0;
    // With r = a n and b a = 1, the product b r returns n, here (2, -3, 5).
    for (int k = 1; k <= 3; ++k) x += cell.b(i, k) * r[k - 1];
    EXPECT_NEAR(x, (i == 1 ? 2.0 : i == 2 ? -3.0 : 5.0), 1e-12);
  }
  cell_deallocate(cell);
}

TEST(Cell, RollShiftsLevelsAndKeepsViews) {
  cell_type cell;
  cell_allocate(cell);
  // Kept to show that rolling copies values between levels and leaves the storage in place, so
  // views of the current level stay valid.
  double* const a_view = cell.a.data();
  EXPECT_EQ(a_view, cell.a_of_t.ptr(1, 1, 1));
  cell_roll(cell);
  for (double v : cell.a_of_t.flat()) EXPECT_EQ(v, 0.0);
  for (double v : cell.vol_of_t.flat()) EXPECT_EQ(v, 0.0);

  cell_init_a(cell, {1, 0, 0}, {0, 2, 0}, {0, 0, 3});
  cell.sig(1, 2) = 0.25;
  // Level 1 is copied to level 2 and remains the current cell. Level 3 receives the former level
  // 2, which was still zero, so it stays zero until the next roll.
  cell_roll(cell);
  for (int i = 1; i <= 3; ++i)
    for (int j = 1; j <= 3; ++j) {
      EXPECT_EQ(cell.a_of_t(i, j, 2), cell.a_of_t(i, j, 1));
      EXPECT_EQ(cell.b_of_t(i, j, 2), cell.b_of_t(i, j, 1));
      EXPECT_EQ(cell.sig_of_t(i, j, 2), cell.sig_of_t(i, j, 1));
      EXPECT_EQ(cell.a_of_t(i, j, 3), 0.0);
    }
  EXPECT_EQ(cell.vol_of_t(2), 6.0);
  EXPECT_EQ(cell.vol_of_t(3), 0.0);

  // a new current cell, rolled again: the oldest level holds the first cell
  cell_init_a(cell, {2, 0, 0}, {0, 2, 0}, {0, 0, 3});
  // Level 2 has to move to level 3 before level 1 overwrites it: a(1,1) then reads 2, 2, 1 from
  // the newest level to the oldest, and the volume at level 3 is the first cell's 6. The 0.25
  // arrives there too, passed on from level 2.
  cell_roll(cell);
  EXPECT_EQ(cell.a_of_t(1, 1, 3), 1.0);
  EXPECT_EQ(cell.a_of_t(1, 1, 2), 2.0);
  EXPECT_EQ(cell.a_of_t(1, 1, 1), 2.0);
  EXPECT_EQ(cell.vol_of_t(3), 6.0);
  EXPECT_EQ(cell.vol_of_t(1), 12.0);
  EXPECT_EQ(cell.sig_of_t(1, 2, 3), 0.25);
  EXPECT_EQ(cell.a.data(), a_view);
  EXPECT_EQ(cell.vol.data(), cell.vol_of_t.ptr(1));
  cell_deallocate(cell);
}

// With a single level there is nothing to shift, and the roll must leave the current cell
// unchanged.
TEST(Cell, LevelCountAndOneLevelRoll) {
  cell_type cell;
  cell_allocate(cell, 1);
  cell_init_a(cell, {1, 0, 0}, {0, 1, 0}, {0, 0, 1});
  cell_roll(cell);
  EXPECT_EQ(cell.a_of_t.extent(3), 1);
  EXPECT_EQ(*cell.vol, 1.0);
  cell_deallocate(cell);
}

TEST(Cell, InitCellCopiesOnlyCurrentLattice) {
  cell_type src = make_cell({3.1, 0.2, -0.4}, {0.7, 2.5, 0.3}, {-0.5, 0.9, 4.2});
  // The stress entry and the older level are given marker values that must not reach dst, whose
  // own entries are still zero from allocation.
  src.sig(1, 1) = 7.0;
  src.a_of_t(1, 1, 2) = 9.0;
  cell_type dst;
  cell_allocate(dst);
  cell_init_cell(dst, src);
  for (int i = 1; i <= 3; ++i)
    for (int j = 1; j <= 3; ++j) {
      EXPECT_EQ(dst.a(i, j), src.a(i, j));
      EXPECT_NEAR(dst.b(i, j), src.b(i, j), tol);
    }
  EXPECT_NEAR(*dst.vol, *src.vol, 1e-12);
  EXPECT_EQ(dst.sig(1, 1), 0.0);
  EXPECT_EQ(dst.a_of_t(1, 1, 2), 0.0);
  cell_deallocate(dst);
  cell_deallocate(src);
}

// A const cell hands out const elements and read-only views only; a view
// that writes turns into a read-only one, never the other way round.
TEST(Cell, ConstCellReadsOnly) {
  using CellRef = const cell_type&;
  // These checks run at compile time. Since declval appears only in unevaluated operands, no cell
  // is needed, and a broken const rule stops the build instead of failing the test.
  static_assert(std::is_same_v<decltype(std::declval<CellRef>().a(1, 1)), const double&>);
  static_assert(std::is_same_v<decltype(std::declval<CellRef>().sig.view()), ConstMat3View>);
  static_assert(std::is_same_v<decltype(*std::declval<CellRef>().vol), const double&>);
  static_assert(std::is_same_v<decltype(std::declval<CellRef>().b.col(1)), const double*>);
  static_assert(!std::is_convertible_v<CellRef, Mat3View> &&
                !std::is_convertible_v<const Mat3Level&, Mat3View>);
  static_assert(std::is_convertible_v<const Mat3Level&, ConstMat3View>);
  static_assert(std::is_convertible_v<Mat3Level&, Mat3View>);
  static_assert(std::is_convertible_v<Mat3View, ConstMat3View> &&
                !std::is_convertible_v<ConstMat3View, Mat3View>);
  static_assert(std::is_same_v<decltype(std::declval<const ConstMat3View&>()(1, 1)), const double&>);

  cell_type cell;
  cell_allocate(cell);
  cell_init_a(cell, {2.0, 0.0, 0.0}, {0.0, 3.0, 0.0}, {0.0, 0.0, 4.0});
  const cell_type& ro = cell;
  // The view refers to level 1 of the cell's own array and copies nothing, as the pointer
  // comparison shows.
  const ConstMat3View a = ro.a;
  EXPECT_EQ(a.data(), cell.a_of_t.ptr(1, 1, 1));
  EXPECT_EQ(a(2, 2), 3.0);
  EXPECT_EQ(*ro.vol, 24.0);
  // Through the mutable cell the same level is written.
  Mat3View w = cell.sig;
  // ro is the same object as cell, so a write through the mutable view is seen through the const
  // reference and in the level array.
  w(1, 2) = 0.5;
  EXPECT_EQ(ro.sig(1, 2), 0.5);
  EXPECT_EQ(cell.sig_of_t(1, 2, 1), 0.5);
}

TEST(Cell, CopiesOwnTheirLevels) {
  const auto before = get_allocated_memory();
  cell_type a = make_cell({1, 0, 0}, {0, 1, 0}, {0, 0, 1});
  // The views of a copy must point into the copy's own arrays. If the pointers were merely
  // duplicated, setting b.a(1, 1) to 5 would change a as well.
  cell_type b = a;
  EXPECT_NE(b.a.data(), a.a.data());
  EXPECT_EQ(b.a.data(), b.a_of_t.ptr(1, 1, 1));
  EXPECT_EQ(b.vol.data(), b.vol_of_t.ptr(1));
  b.a(1, 1) = 5.0;
  EXPECT_EQ(a.a(1, 1), 1.0);
  // The move hands the storage to c, whose views must follow it, and leaves b unbound. Only a and
  // c are therefore released below.
  cell_type c = std::move(b);
  EXPECT_EQ(c.a(1, 1), 5.0);
  EXPECT_EQ(c.sig.data(), c.sig_of_t.ptr(1, 1, 1));
  EXPECT_FALSE(b.a.bound());
  cell_deallocate(a);
  cell_deallocate(c);
  EXPECT_EQ(get_allocated_memory(), before);
}

TEST(Cell, MovingOntoAnAllocatedCellReleasesItsStorage) {
  const auto before = get_allocated_memory();
  cell_type a = make_cell({1, 0, 0}, {0, 1, 0}, {0, 0, 1});
  cell_type b = make_cell({2, 0, 0}, {0, 2, 0}, {0, 0, 2});
  // b already holds arrays of its own, which must be released and taken off the count before it
  // takes over those of a. Otherwise the single deallocation below could not bring the count back
  // to before.
  b = std::move(a);
  EXPECT_EQ(b.a(1, 1), 1.0);
  cell_deallocate(b);
  EXPECT_EQ(get_allocated_memory(), before);
}

TEST(Cell, AllocationIsCountedAndReleased) {
  const auto before = get_allocated_memory();
  cell_type cell;
  cell_allocate(cell);
  // The count is in bytes: three arrays of 3 x 3 x 3 doubles for a, b and sig, plus one volume for
  // each of the 3 levels, make 84 doubles or 672 bytes.
  EXPECT_EQ(get_allocated_memory() - before, 8 * (3 * 27 + 3));
  cell_deallocate(cell);
  EXPECT_EQ(get_allocated_memory(), before);
  EXPECT_FALSE(cell.a.bound());
  EXPECT_FALSE(cell.b.bound());
  EXPECT_FALSE(cell.sig.bound());
  EXPECT_EQ(cell.vol.data(), nullptr);
}

TEST(Cell, SingularLatticeIsFatal) {
  cell_type cell;
  cell_allocate(cell);
  testing::internal::CaptureStderr();
  // The second vector is twice the first, so the determinant is exactly zero and no inverse
  // exists. The storage remains allocated after the stop and still has to be released.
  EXPECT_THROW(cell_init_a(cell, {1, 0, 0}, {2, 0, 0}, {0, 0, 1}), ProgramStop);
  testing::internal::GetCapturedStderr();
  cell_deallocate(cell);
}

TEST(Cell, TestLattices) {
  cell_type cell;
  cell_allocate(cell);
  // Trailing blanks in the name are ignored. For fcc the nonzero components are half the edge, 4 /
  // 2 = 2. The inverse and volume are not derived here, unlike with cell_init_a.
  cell_init_lattice_type(cell, 4.0, "fcc  ");
  EXPECT_EQ(cell.a.column(1), (Vec3{0, 2, 2}));
  EXPECT_EQ(cell.a.column(3), (Vec3{2, 2, 0}));
  EXPECT_EQ(*cell.vol, 0.0);  // only a is written
  cell_init_lattice_type(cell, 1.5, "bcc");
  EXPECT_EQ(cell.a.column(2), (Vec3{1.5, 0, 1.5}));
  cell_init_lattice_type(cell, 3.0, "SC");
  EXPECT_EQ(cell.a.column(2), (Vec3{0, 3, 0}));
  // An unknown name stops nothing and changes nothing: the lattice still has the edge 3 of the SC
  // call, not 9.
  cell_init_lattice_type(cell, 9.0, "hcp");
  EXPECT_EQ(cell.a.column(2), (Vec3{0, 3, 0}));
  cell_deallocate(cell);
}

/// Lines of the printout of the cell.
std::vector<std::string> printed(const cell_type& cell) {
  return test::unit_lines("cell.out", [&](int unit) { cell_print(cell, unit); });
}

TEST(Cell, PrintLayout) {
  test::ScratchDir dir;
  cell_type cell = make_cell({2, 0, 0}, {0, 2, 0}, {0, 0, 2});
  const auto lines = printed(cell);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "        A1          A2          A3");
  // Each component takes 12 characters with 6 decimals, and the exact comparison includes the
  // leading blanks.
  EXPECT_EQ(lines[1], "    2.000000    0.000000    0.000000");
  EXPECT_EQ(lines[2], "    0.000000    2.000000    0.000000");
  EXPECT_EQ(lines[3], "    0.000000    0.000000    2.000000");
  cell_deallocate(cell);
}

// Rows of the printout are Cartesian components, columns the vectors.
TEST(Cell, PrintColumnsAreVectors) {
  test::ScratchDir dir;
  // The last component is 10 because 9 would make the three vectors linearly dependent, and
  // cell_init_a stops on a singular lattice. Distinct entries also let a transposed printout be
  // told apart.
  cell_type cell = make_cell({1, 2, 3}, {4, 5, 6}, {7, 8, 10});
  const auto lines = printed(cell);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[1], "    1.000000    4.000000    7.000000");
  EXPECT_EQ(lines[3], "    3.000000    6.000000   10.000000");
  cell_deallocate(cell);
}

}  // namespace
}  // namespace korv
