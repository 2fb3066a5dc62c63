// The lattice generator against independent geometry: volumes, lengths, angles, centring, strains and errors.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <sstream>

#include "core/error_module.hpp"
#include "core/io_module.hpp"
#include "run_files.hpp"
#include "structure/setlat.hpp"

namespace korv {
namespace {

using Mat = std::array<double, 9>;  // column-major 3 x 3

// Volume checks multiply this by the expected value, so the allowed error follows the size of the
// cell: for 6.75 it is 6.75e-12. Lengths and matrix elements are compared with absolute tolerances
// instead.
constexpr double rel_tol = 1e-12;
const double deg = 180.0 / std::numbers::pi;

// Indices are one-based, row first, and the columns are the lattice vectors. So el(m, 2, 1) reads
// m[1], the y component of the first vector, and el(m, 1, 2) reads m[3], the x component of the
// second.
double el(const Mat& m, int i, int j) { return m[static_cast<std::size_t>((i - 1) + 3 * (j - 1))]; }

// Expansion along the first row. The result carries a sign, negative for a left-handed set of
// vectors, so comparisons with a reported volume take the absolute value first.
double det(const Mat& m) {
  return el(m, 1, 1) * (el(m, 2, 2) * el(m, 3, 3) - el(m, 2, 3) * el(m, 3, 2)) -
         el(m, 1, 2) * (el(m, 2, 1) * el(m, 3, 3) - el(m, 2, 3) * el(m, 3, 1)) +
         el(m, 1, 3) * (el(m, 2, 1) * el(m, 3, 2) - el(m, 2, 2) * el(m, 3, 1));
}

// Dot product of columns i and j, that is, of two lattice vectors. With i equal to j it gives the
// squared length, which is how len uses it.
double dotc(const Mat& m, int i, int j) {
  double s = 0.0;
  for (int k = 1; k <= 3; ++k) s += el(m, k, i) * el(m, k, j);
  return s;
}
double len(const Mat& m, int i) { return std::sqrt(dotc(m, i, i)); }
// Both vectors must have nonzero length, otherwise the quotient is not a number. Dividing the
// result by deg gives back radians, the unit in which lattice 12 takes its angle.
double angle_deg(const Mat& m, int i, int j) {
  return std::acos(dotc(m, i, j) / (len(m, i) * len(m, j))) * deg;
}

// Solves m x = c column by column (Cramer's rule).
Mat solve(const Mat& m, const Mat& c) {
  Mat x{};
  // The determinant must be nonzero, since each element of x is divided by it. The tests pass only
  // matrices built from cells that span a volume.
  const double d = det(m);
  for (int col = 1; col <= 3; ++col)
    for (int k = 1; k <= 3; ++k) {
      // A fresh copy for each k is needed because Cramer's rule replaces one column at a time; a
      // column replaced earlier must be back in place before the next determinant.
      Mat mk = m;
      for (int i = 1; i <= 3; ++i) mk[static_cast<std::size_t>((i - 1) + 3 * (k - 1))] = el(c, i, col);
      x[static_cast<std::size_t>((k - 1) + 3 * (col - 1))] = det(mk) / d;
    }
  return x;
}

Mat diag(double a, double b, double c) { return {a, 0, 0, 0, b, 0, 0, 0, c}; }

struct Result {
  Mat a{};
  double vol = 0.0;
  // Starts at -1, so a check for 0 passes only if the generator has really set the code.
  int ierr = -1;
  std::vector<std::string> echo;  // lines written on the output unit
};

class Setlat : public ::testing::Test {
 protected:
  void SetUp() override { trace_reset(); }
  // Runs before the member dir is destroyed, so units still open on files in the scratch directory
  // are closed while that directory object is alive.
  void TearDown() override { close_all_units(); }

  // Runs the generator on a block of text, the echo going to a file.
  Result run(const std::string& block) {
    Result r;
    std::istringstream in(block);
    FreeReader rd(in);
    // The generator fills a, vol and ierr through references while unit_lines runs the lambda; the
    // lines it returns are stored in echo after that.
    r.echo = test::unit_lines("lattice.out",
                              [&](int unit) { setlat(Mat3View{r.a.data()}, r.vol, rd, unit, r.ierr); });
    return r;
  }

  // Runs a block that must stop the run; returns the error number.
  int run_fatal(const std::string& block, std::string* out = nullptr, std::string* err = nullptr) {
    std::istringstream in(block);
    FreeReader rd(in);
    // Unlike in run, the echo goes to stdout_unit here, so the captured standard output may hold
    // echo lines as well as the stop message. Callers therefore search it for a text instead of
    // comparing the whole.
    Mat a{};
    double vol = 0.0;
    int ierr = 0;
    int number = 0;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    try {
      setlat(Mat3View{a.data()}, vol, rd, stdout_unit, ierr);
      // Reached only when setlat returns normally. Number then stays 0, so a block that is wrongly
      // accepted is reported here even if ierr is 0 as well.
      ADD_FAILURE() << "no fatal error for block:\n" << block;
    } catch (const ProgramStop& e) {
      number = e.number;
    }
    // Both captures end after the try block, so they are released whether the generator stopped or
    // returned.
    const std::string o = testing::internal::GetCapturedStdout();
    const std::string e = testing::internal::GetCapturedStderr();
    if (out) *out = o;
    if (err) *err = e;
    // The generator must store its code in ierr before it throws, because the variable is read
    // here after the exception has been caught.
    EXPECT_EQ(ierr, number) << "error code and error number differ";
    return number;
  }

  test::ScratchDir dir;
};

// ---------------------------------------------------------------------------
// Every lattice kind: the conventional cell is an integer combination of the
// generated vectors, and holds exactly `centring` lattice points per cell.

struct KindCase {
  // The number n and the text params become the first two lines of the block. The matrix
  // conventional must describe the same edges as params, and centring is the number of lattice
  // points it holds, for example 4 for fcc.
  int n;
  const char* params;
  Mat conventional;
  int centring;
};

// GoogleTest finds this overload through the namespace of the argument type, so it must stay
// beside KindCase. Without it a failing case would be shown as raw bytes.
void PrintTo(const KindCase& c, std::ostream* os) { *os << "lattice " << c.n << " with " << c.params; }

// These must agree with the numbers written as text in the cases below: "3.0 4.0 5.0" goes with
// diag(A, B, C).
constexpr double A = 3.0, B = 4.0, C = 5.0;

class SetlatKinds : public Setlat, public ::testing::WithParamInterface<KindCase> {};

// Integer coefficients alone would also be found for a lattice that is too fine, so the volume has
// to fix the number of points per cell. For fcc with edge 3 the conventional volume is 27, the
// centring 4 and the expected volume 6.75.
TEST_P(SetlatKinds, CentringAndVolume) {
  const KindCase& k = GetParam();
  const Result r = run(std::to_string(k.n) + "\n" + k.params + "\n0\n");
  ASSERT_EQ(r.ierr, 0);
  // Column j of m holds the coefficients that build conventional edge j from the generated
  // vectors. Whole numbers mean that the edge ends on a lattice point.
  const Mat m = solve(r.a, k.conventional);
  for (double v : m) EXPECT_NEAR(v, std::round(v), 1e-12) << "conventional cell not on the lattice";
  const double expected_vol = std::abs(det(k.conventional)) / k.centring;
  EXPECT_NEAR(r.vol, expected_vol, rel_tol * expected_vol);
  // The returned volume and the returned vectors are checked separately, so a correct vol with
  // wrong vectors still fails.
  EXPECT_NEAR(std::abs(det(r.a)), expected_vol, rel_tol * expected_vol);
}

// Kinds 3 and 12 are not in this list, as their cells are not given by a diagonal matrix; they
// have tests of their own below.
INSTANTIATE_TEST_SUITE_P(
    Kinds, SetlatKinds,
    ::testing::Values(KindCase{1, "3.0", diag(A, A, A), 4}, KindCase{2, "3.0", diag(A, A, A), 2},
                      KindCase{4, "3.0", diag(A, A, A), 1}, KindCase{5, "3.0 5.0", diag(A, A, C), 1},
                      KindCase{6, "3.0 5.0", diag(A, A, C), 2}, KindCase{7, "3.0 4.0 5.0", diag(A, B, C), 1},
                      KindCase{8, "3.0 4.0 5.0", diag(A, B, C), 2}, KindCase{9, "3.0 5.0", diag(A, A, C), 2},
                      KindCase{10, "3.0 5.0", diag(A, A, C), 4}, KindCase{11, "3.0 5.0", diag(A, A, C), 4},
                      KindCase{13, "3.0 5.0", diag(A, A, C), 2}),
    [](const auto& info) { return "n" + std::to_string(info.param.n); });

TEST_F(Setlat, FccAnglesSixty) {
  const Result r = run("1\n4.0\n0\n");
  for (auto [i, j] : {std::pair{1, 2}, {1, 3}, {2, 3}}) EXPECT_NEAR(angle_deg(r.a, i, j), 60.0, 1e-10);
  for (int i = 1; i <= 3; ++i) EXPECT_NEAR(len(r.a, i), 4.0 / std::sqrt(2.0), 1e-12);
  EXPECT_NEAR(r.vol, 16.0, 1e-12);
  // Exact comparison works here because 0 and half the edge, 4 / 2 = 2, have exact binary
  // representations.
  EXPECT_EQ(el(r.a, 1, 1), 0.0);
  EXPECT_EQ(el(r.a, 2, 1), 2.0);
}

TEST_F(Setlat, BccAnglesTetrahedral) {
  const Result r = run("2\n3.0\n0\n");
  const double tetra = std::acos(-1.0 / 3.0) * deg;  // 109.4712...
  for (auto [i, j] : {std::pair{1, 2}, {1, 3}, {2, 3}}) EXPECT_NEAR(angle_deg(r.a, i, j), tetra, 1e-10);
  for (int i = 1; i <= 3; ++i) EXPECT_NEAR(len(r.a, i), 3.0 * std::sqrt(3.0) / 2.0, 1e-12);
}

TEST_F(Setlat, HexagonalAngles) {
  const Result r = run("3\n2.0 3.0\n0\n");
  EXPECT_NEAR(len(r.a, 1), 2.0, 1e-12);
  EXPECT_NEAR(len(r.a, 2), 2.0, 1e-12);
  EXPECT_NEAR(len(r.a, 3), 3.0, 1e-12);
  EXPECT_NEAR(angle_deg(r.a, 1, 2), 120.0, 1e-10);
  EXPECT_NEAR(angle_deg(r.a, 1, 3), 90.0, 1e-10);
  EXPECT_NEAR(angle_deg(r.a, 2, 3), 90.0, 1e-10);
  // The base has area 2 * 2 * sin 120 = 2 sqrt(3), and the height 3 makes it 6 sqrt(3), about
  // 10.392.
  EXPECT_NEAR(r.vol, 6.0 * std::sqrt(3.0), 1e-12);
}

TEST_F(Setlat, RhombohedralEqualEdgesAndAngles) {
  const double a = 3.0, b = 0.7;
  const Result r = run("12\n3.0 0.7\n0\n");
  // The formula belongs to the vectors (a,b,b), (b,a,b) and (b,b,a). With 3 and 0.7 the dot
  // product is 4.2 + 0.49 = 4.69 and the squared length 9 + 0.98 = 9.98, so the cosine is about
  // 0.470 and the angle about 62 degrees.
  const double cos_expected = (2 * a * b + b * b) / (a * a + 2 * b * b);
  for (int i = 1; i <= 3; ++i) EXPECT_NEAR(len(r.a, i), std::sqrt(a * a + 2 * b * b), 1e-12);
  for (auto [i, j] : {std::pair{1, 2}, {1, 3}, {2, 3}})
    EXPECT_NEAR(angle_deg(r.a, i, j), std::acos(cos_expected) * deg, 1e-10);
  EXPECT_NEAR(r.vol, (a - b) * (a - b) * (a + 2 * b), 1e-12);
}

TEST_F(Setlat, RhombohedralFromVolumeAndAngle) {
  // theta = 60 degrees: vectors along (4,1,1), (1,4,1), (1,1,4), unit volume
  const Result r = run("-12\n1.0 " + free_str(std::numbers::pi / 3) + "\n0\n");
  ASSERT_EQ(r.ierr, 0);
  EXPECT_NEAR(r.vol, 1.0, 1e-12);
  // The ratio 4 follows from the angle: (4,1,1) and (1,4,1) have dot product 9 and squared length
  // 18, hence a cosine of one half. Comparing a ratio keeps the check free of the scaling to unit
  // volume.
  EXPECT_NEAR(el(r.a, 1, 1) / el(r.a, 2, 1), 4.0, 1e-12);
  EXPECT_NEAR(el(r.a, 3, 1), el(r.a, 2, 1), 1e-14);
  for (auto [i, j] : {std::pair{1, 2}, {1, 3}, {2, 3}}) EXPECT_NEAR(angle_deg(r.a, i, j), 60.0, 1e-10);
  // an obtuse angle that is still allowed (cos = -0.4)
  const double theta = std::acos(-0.4);
  // Three vectors at equal mutual angles become coplanar at 120 degrees, where the cosine is -0.5.
  // A cosine of -0.4 is about 113.6 degrees, close to that limit but still a real cell.
  const Result s = run("-12\n2.5 " + free_str(theta) + "\n0\n");
  EXPECT_NEAR(s.vol, 2.5, 1e-12);
  EXPECT_NEAR(angle_deg(s.a, 1, 2), theta * deg, 1e-9);
}

// ---------------------------------------------------------------------------
// Volume form against length form: the same cell from the volume and ratios.

struct FormCase {
  int n;
  const char* lengths;
  // Zero means that the volume form takes no such ratio for this lattice, and the test then leaves
  // it out of the parameter line.
  double b_over_a, c_over_a;  // ratios for the volume form (b/a only for n = 7, 8)
};

void PrintTo(const FormCase& c, std::ostream* os) { *os << "lattice " << c.n << " with " << c.lengths; }

class SetlatForms : public Setlat, public ::testing::WithParamInterface<FormCase> {};

// The volume found from the lengths is fed back under the negated lattice number, and the vectors
// must return unchanged. For n = 5 with edges 3, 3 and 5, V is 45 and c/a is 5/3, so a is the cube
// root of 45 / (5/3) = 27, again 3.
TEST_P(SetlatForms, VolumeFormGivesLengthForm) {
  const FormCase& k = GetParam();
  const Result by_len = run(std::to_string(k.n) + "\n" + k.lengths + "\n0\n");
  ASSERT_EQ(by_len.ierr, 0);
  const double v = by_len.vol;
  std::string params = free_str(v);
  if (k.n == 7 || k.n == 8)
    params = free_str(v, k.b_over_a, k.c_over_a);
  else if (k.c_over_a != 0.0)
    params = free_str(v, k.c_over_a);
  // Lattice 12 takes an angle in radians after the volume. It is measured on the vectors of the
  // first run, so it needs no second formula in the case table.
  if (k.n == 12) params = free_str(v, angle_deg(by_len.a, 1, 2) / deg);
  const Result by_vol = run(std::to_string(-k.n) + "\n" + params + "\n0\n");
  ASSERT_EQ(by_vol.ierr, 0);
  // Comparing element by element also fixes the orientation and order of the vectors, which equal
  // lengths and angles would not do.
  for (std::size_t q = 0; q < 9; ++q) EXPECT_NEAR(by_vol.a[q], by_len.a[q], 1e-10) << "element " << q;
  EXPECT_NEAR(by_vol.vol, v, 1e-10 * v);
}

INSTANTIATE_TEST_SUITE_P(
    Forms, SetlatForms,
    ::testing::Values(FormCase{1, "3.0", 0, 0}, FormCase{2, "3.0", 0, 0},
                      FormCase{3, "3.0 5.0", 0, 5.0 / 3.0}, FormCase{4, "3.0", 0, 0},
                      FormCase{5, "3.0 5.0", 0, 5.0 / 3.0}, FormCase{6, "3.0 5.0", 0, 5.0 / 3.0},
                      FormCase{7, "3.0 4.0 5.0", 4.0 / 3.0, 5.0 / 3.0},
                      FormCase{8, "3.0 4.0 5.0", 4.0 / 3.0, 5.0 / 3.0}, FormCase{9, "3.0 5.0", 0, 5.0 / 3.0},
                      FormCase{10, "3.0 5.0", 0, 5.0 / 3.0}, FormCase{11, "3.0 5.0", 0, 5.0 / 3.0},
                      FormCase{12, "3.0 0.7", 0, 0}, FormCase{13, "3.0 5.0", 0, 5.0 / 3.0}),
    [](const auto& info) { return "n" + std::to_string(info.param.n); });

// With V = 12 and c/a = -1.5 the tetragonal edge is the cube root of 12 / 1.5, which is 2, and the
// third vector points down with length 3. The reported volume stays positive. For the hexagonal
// lattice only the size of the ratio counts.
TEST_F(Setlat, NegativeRatioKeepsSignExceptHexagonal) {
  const Result tet = run("-5\n12.0 -1.5\n0\n");
  EXPECT_LT(el(tet.a, 3, 3), 0.0);
  EXPECT_NEAR(el(tet.a, 3, 3), -1.5 * el(tet.a, 1, 1), 1e-12);
  EXPECT_NEAR(tet.vol, 12.0, 1e-12);
  const Result hex = run("-3\n12.0 -1.5\n0\n");
  EXPECT_GT(el(hex.a, 3, 3), 0.0);
  EXPECT_NEAR(el(hex.a, 3, 3), 1.5 * len(hex.a, 1), 1e-12);
  EXPECT_NEAR(hex.vol, 12.0, 1e-12);
}

// ---------------------------------------------------------------------------
// Strains: every one-parameter type keeps the volume; the strain acts as a
// symmetric matrix E = A' A^-1 on the lattice.

struct StrainCase {
  int type;
  // Kept as text because it is used twice: as the parameter line of the block and as part of the
  // test name.
  const char* param;
};

void PrintTo(const StrainCase& c, std::ostream* os) { *os << "lattice " << c.type << " with " << c.param; }

class SetlatStrains : public Setlat, public ::testing::WithParamInterface<StrainCase> {};

// The start of a block: type 0, nine vector components and three zero scale factors, which count
// as one. The strain lines must be appended. The vectors are neither orthogonal nor equal in
// length.
const char* skew_lattice = "0\n3.1 0.2 -0.4 0.7 2.5 0.3 -0.5 0.9 4.2\n0 0 0\n";

TEST_P(SetlatStrains, KeepsVolumeAndIsSymmetric) {
  const StrainCase& k = GetParam();
  const Result plain = run(std::string(skew_lattice) + "0\n");
  const Result strained = run(std::string(skew_lattice) + std::to_string(k.type) + "\n" + k.param + "\n");
  ASSERT_EQ(strained.ierr, 0);
  EXPECT_NEAR(strained.vol / plain.vol, 1.0, 1e-12) << "det E differs from 1";
  // E^T = A^-T A'^T: solve A^T E^T = A'^T
  Mat at{}, apt{};
  // E stands on the left in A' = E A, while solve finds an unknown on the right. Transposing both
  // sides gives A^T E^T = A'^T, which has the form solve needs.
  for (int i = 1; i <= 3; ++i)
    for (int j = 1; j <= 3; ++j) {
      at[static_cast<std::size_t>((i - 1) + 3 * (j - 1))] = el(plain.a, j, i);
      apt[static_cast<std::size_t>((i - 1) + 3 * (j - 1))] = el(strained.a, j, i);
    }
  const Mat et = solve(at, apt);
  for (int i = 1; i <= 3; ++i)
    for (int j = i + 1; j <= 3; ++j) EXPECT_NEAR(el(et, i, j), el(et, j, i), 1e-12);
  // A strain that did nothing would give E as the unit matrix and pass both the volume and the
  // symmetry check, so at least one element must have moved.
  bool changed = false;
  for (std::size_t q = 0; q < 9; ++q) changed = changed || std::abs(strained.a[q] - plain.a[q]) > 1e-6;
  EXPECT_TRUE(changed);
}

INSTANTIATE_TEST_SUITE_P(Strains, SetlatStrains,
                         ::testing::Values(StrainCase{2, "0.0009"}, StrainCase{-2, "0.0009"},
                                           StrainCase{21, "-0.03"}, StrainCase{-21, "0.03"},
                                           StrainCase{3, "0.0004"}, StrainCase{-3, "0.0004"},
                                           StrainCase{4, "0.01"}, StrainCase{4, "-0.2"},
                                           StrainCase{5, "0.02"}, StrainCase{6, "0.0004"},
                                           StrainCase{6, "-0.0004"}),
                         [](const auto& info) {
                           // The parameter is part of the name because types 4 and 6 occur twice.
                           // Signs and points are not allowed in test names, so type -2 with
                           // 0.0009 becomes t_2_0_0009, distinct from t2_0_0009.
                           std::string s = "t" + std::to_string(info.param.type) + "_" + info.param.param;
                           for (char& c : s)
                             if (c == '-' || c == '.') c = '_';
                           return s;
                         });

TEST_F(Setlat, GeneralStrainDeterminant) {
  const Result plain = run(std::string(skew_lattice) + "0\n");
  const double e[6] = {0.01, -0.02, 0.03, 0.04, -0.05, 0.06};
  const Result r = run(std::string(skew_lattice) + "1\n0.01 -0.02 0.03 0.04 -0.05 0.06\n");
  // The first three values are added to the diagonal. The last three are split in halves over the
  // pairs yz, xz and xy, in that order, which keeps E symmetric.
  const Mat E = {1 + e[0], e[5] / 2, e[4] / 2, e[5] / 2, 1 + e[1], e[3] / 2, e[4] / 2, e[3] / 2, 1 + e[2]};
  EXPECT_NEAR(r.vol, plain.vol * det(E), 1e-12 * plain.vol);
}

TEST_F(Setlat, ShearOfCubicCell) {
  const Result r = run("4\n1.0\n1\n0 0 0 0 0 0.02\n");
  EXPECT_NEAR(el(r.a, 1, 1), 1.0, 1e-15);
  // The sixth value, 0.02, is shared by the two xy elements, so each of the first two vectors
  // tilts by 0.01.
  EXPECT_NEAR(el(r.a, 2, 1), 0.01, 1e-15);
  EXPECT_NEAR(el(r.a, 1, 2), 0.01, 1e-15);
  EXPECT_NEAR(el(r.a, 3, 3), 1.0, 1e-15);
  EXPECT_EQ(el(r.a, 3, 1), 0.0);
}

TEST_F(Setlat, UniaxialStrainStretchesThirdAxis) {
  const Result r = run("4\n2.0\n4\n0.01\n");
  // The third axis grows by 1.01^(2/3) and the other two shrink by 1.01^(-1/3) each. The exponents
  // sum to zero, so the volume stays 2 * 2 * 2 = 8.
  EXPECT_NEAR(el(r.a, 3, 3), 2.0 * std::pow(1.01, 2.0 / 3.0), 1e-14);
  EXPECT_NEAR(el(r.a, 1, 1), 2.0 * std::pow(1.01, -1.0 / 3.0), 1e-14);
  EXPECT_NEAR(r.vol, 8.0, 1e-13);
}

TEST_F(Setlat, NegativeSquareGivesNegativeShear) {
  const Result r = run("4\n1.0\n6\n-0.0004\n");
  // e4 = -0.02 couples y and z, e3 = 0.0001
  EXPECT_NEAR(el(r.a, 2, 3), -0.01, 1e-15);
  EXPECT_NEAR(el(r.a, 3, 2), -0.01, 1e-15);
  EXPECT_NEAR(el(r.a, 3, 3), 1.0001, 1e-15);
  ASSERT_GE(r.echo.size(), 1u);
  // The echo shows the square without the sign, although the parameter was -0.0004; the sign
  // survives only in the direction of the shear.
  EXPECT_EQ(r.echo.back(), "x^2 =   0.00040000");
}

TEST_F(Setlat, ScaleFactorsAfterStrainAndZeroMeansOne) {
  const Result r = run("0\n1 0 0 0 1 0 0 0 1\n2 0 3\n1\n0 0 0 0 0 0.02\n");
  // strained first: a1 = (1, 0.01, 0), then x scaled by 2
  EXPECT_NEAR(el(r.a, 1, 1), 2.0, 1e-15);
  // These two elements reveal the order. Scaling x before the strain would give 0.02 here and 0.01
  // in the next check, the reverse of what is expected.
  EXPECT_NEAR(el(r.a, 2, 1), 0.01, 1e-15);
  EXPECT_NEAR(el(r.a, 1, 2), 0.02, 1e-15);
  EXPECT_NEAR(el(r.a, 3, 3), 3.0, 1e-15);
  EXPECT_NEAR(r.vol, 6.0 * (1 - 0.0001), 1e-13);
  ASSERT_GE(r.echo.size(), 7u);
  // Index 6 follows an empty line, the type, the lattice name and three vectors. The factor given
  // as 0 is printed as the 1 that is used.
  EXPECT_EQ(r.echo[6], "Scale factors =    2.00000   1.00000   3.00000");
}

// ---------------------------------------------------------------------------
// Echo, reading and the unit form.

TEST_F(Setlat, EchoOfVolumeForm) {
  // The capture must surround the run, because the type and strain lines also go to standard
  // output while the full echo goes to its own unit.
  testing::internal::CaptureStdout();
  const Result r = run("-1\n16\n0\n");
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "\nLattice type    -1\n\nElastic strain field     0\n");
  const std::vector<std::string> expected = {
      "", "Lattice type    -1", "fcc lattice", " V =     16.00000", "", "Elastic strain field     0"};
  EXPECT_EQ(r.echo, expected);
  // For fcc V = a^3 / 4, so 16 gives a^3 = 64 and a = 4, and the element is half of that.
  EXPECT_NEAR(el(r.a, 2, 1), 2.0, 1e-14);  // a = 4
}

TEST_F(Setlat, EchoOfArbitraryLattice) {
  // The nine components are read as one list: a comma may separate them and they may continue on
  // the next line.
  const Result r = run("0\n1 0 0, 0 2 0\n0 0 3\n0 0 0\n0\n");
  const std::vector<std::string> expected = {"",
                                             "Lattice type     0",
                                             "Arbitrary lattice",
                                             "a(1) =      1.00000     0.00000     0.00000",
                                             "a(2) =      0.00000     2.00000     0.00000",
                                             "a(3) =      0.00000     0.00000     3.00000",
                                             "Scale factors =    1.00000   1.00000   1.00000",
                                             "",
                                             "Elastic strain field     0"};
  EXPECT_EQ(r.echo, expected);
  EXPECT_EQ(r.vol, 6.0);
}

// Covers the overload that takes a unit number for input. Each of the three reads must start on a
// new line, otherwise the words after the numbers would be taken as the next value.
TEST_F(Setlat, ReadsFromUnitAndIgnoresRestOfLines) {
  test::write_file("block", "3 hexagonal\n2.46 6.70 extra words\n0 no strain\n");
  const int in = next_free_unit();
  ASSERT_TRUE(open_unit_read(in, "block"));
  const int out = next_free_unit();
  ASSERT_TRUE(open_unit(out, "echo", OpenStatus::replace));
  Mat a{};
  double vol = 0.0;
  int ierr = -1;
  setlat(Mat3View{a.data()}, vol, in, out, ierr);
  close_unit(in);
  // The echo file is closed before it is read back, so that the written lines are complete.
  close_unit(out);
  EXPECT_EQ(ierr, 0);
  // The hexagonal volume is sqrt(3)/2 * a^2 * c, here about 35.11.
  EXPECT_NEAR(vol, std::sqrt(3.0) / 2 * 2.46 * 2.46 * 6.70, 1e-12);
  const auto lines = test::read_lines("echo");
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[2], "hexagonal lattice");
  EXPECT_EQ(lines[3], " a =      2.46000 c =      6.70000");
}

// ---------------------------------------------------------------------------
// Bad blocks stop the run with the error code of the block as error number.

struct BadCase {
  const char* name;
  const char* block;
  // Expected both as error number and as ierr: 1 for the lattice type or volume, 2 for the lattice
  // number input, 3 for the parameters and 4 for the strain.
  int code;
  const char* stdout_text;
  const char* stderr_text;
};

void PrintTo(const BadCase& c, std::ostream* os) { *os << c.name; }

/// The stop messages of the four error codes.
constexpr const char* bad_lattice = "setlat:  bad lattice";
constexpr const char* bad_latnum = "setlat:  error in latnum input";
constexpr const char* bad_parameter = "setlat:  error in lattice parameter input";
constexpr const char* bad_strain = "setlat:  error in strain input";

class SetlatErrors : public Setlat, public ::testing::WithParamInterface<BadCase> {};

TEST_P(SetlatErrors, StopsTheRun) {
  const BadCase& k = GetParam();
  std::string out, err;
  EXPECT_EQ(run_fatal(k.block, &out, &err), k.code);
  EXPECT_NE(out.find(k.stdout_text), std::string::npos) << out;
  // An empty text means that the case makes no claim about standard error.
  if (*k.stderr_text) {
    EXPECT_NE(err.find(k.stderr_text), std::string::npos) << err;
  }
}

// The code depends on the stage that fails. The strain -1 0 0 0 0 0 is readable but makes the xx
// element 1 - 1 = 0, so the flat cell ends with code 1 and not 4. An edge of 1e300 overflows when
// cubed and also gives 1. An angle of 2.2 radians is about 126 degrees, beyond the 120 degree
// limit, and has its own message under code 3.
INSTANTIATE_TEST_SUITE_P(
    Bad, SetlatErrors,
    ::testing::Values(
        BadCase{"lattice_14", "14\n", 1, bad_lattice, "Unknown lattice type"},
        BadCase{"lattice_minus_14", "-14\n1\n0\n", 1, bad_lattice, "Lattice type -14 is not one of"},
        BadCase{"latnum_text", "fcc\n", 2, bad_latnum, ""}, BadCase{"latnum_missing", "", 2, bad_latnum, ""},
        BadCase{"parameter_text", "1\nabc\n0\n", 3, bad_parameter, ""},
        BadCase{"vectors_short", "0\n1 0 0 0 1 0\n", 3, bad_parameter, ""},
        BadCase{"scale_missing", "0\n1 0 0 0 1 0 0 0 1\n", 3, bad_parameter, ""},
        BadCase{"ratio_zero", "-5\n10.0 0.0\n0\n", 3, bad_parameter, "c/a"},
        BadCase{"ratio_b_zero", "-8\n10.0 0 1.2\n0\n", 3, bad_parameter, "b/a"},
        BadCase{"theta_zero", "-12\n1.0 0.0\n0\n", 3, bad_parameter, "theta"},
        BadCase{"theta_too_large", "-12\n1.0 2.2\n0\n", 3, "Angle to large for lattice 12", "theta"},
        BadCase{"parallel_vectors", "0\n1 0 0 1 0 0 0 0 1\n0 0 0\n0\n", 1, bad_lattice, "Zero Volume"},
        BadCase{"zero_length", "1\n0.0\n0\n", 1, bad_lattice, "Zero Volume"},
        BadCase{"zero_volume", "-1\n0.0\n0\n", 1, bad_lattice, "Zero Volume"},
        BadCase{"overflow", "1\n1e300\n0\n", 1, bad_lattice, ""},
        BadCase{"strain_type_7", "4\n1.0\n7\n", 4, bad_strain, "Unknown strain type"},
        BadCase{"strain_type_minus_1", "4\n1.0\n-1\n0.1\n", 4, bad_strain, "Unknown strain"},
        BadCase{"strain_type_minus_6", "4\n1.0\n-6\n0.1\n", 4, bad_strain, "Unknown strain"},
        BadCase{"strain_type_text", "4\n1.0\nnone\n", 4, bad_strain, ""},
        BadCase{"strain_param_text", "4\n1.0\n2\nx\n", 4, bad_strain, ""},
        BadCase{"strain_general_short", "4\n1.0\n1\n0.1 0.2\n", 4, bad_strain, ""},
        BadCase{"negative_square", "4\n1.0\n2\n-0.01\n", 4, bad_strain, "x^2"},
        BadCase{"negative_square_m3", "4\n1.0\n-3\n-0.01\n", 4, bad_strain, "x^2"},
        BadCase{"square_one", "4\n1.0\n-2\n1.0\n", 4, bad_strain, "x ="},
        BadCase{"x_one", "4\n1.0\n21\n1.0\n", 4, bad_strain, "x ="},
        BadCase{"x_large", "4\n1.0\n-21\n1.5\n", 4, bad_strain, "x ="},
        BadCase{"square_four", "4\n1.0\n-3\n4.0\n", 4, bad_strain, "x^2"},
        BadCase{"uniaxial_collapse", "4\n1.0\n4\n-1.0\n", 4, bad_strain, "x ="},
        BadCase{"trigonal_collapse", "4\n1.0\n5\n-0.4\n", 4, bad_strain, "x ="},
        BadCase{"general_flattens", "4\n1.0\n1\n-1 0 0 0 0 0\n", 1, bad_lattice, "Zero Volume"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace korv
