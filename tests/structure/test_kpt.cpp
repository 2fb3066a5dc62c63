// The k-point set: reading the three forms of the k-point file, its faults,
// the printed set, and the phase tables against directly computed Bloch phases.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <complex>
#include <filesystem>
#include <numbers>
#include <string>
#include <vector>

#include "core/allocate_module.hpp"
#include "core/error_module.hpp"
#include "core/io_module.hpp"
#include "core/pdist_module.hpp"
#include "neighbours/pbc_module.hpp"
#include "run_files.hpp"
#include "structure/cell_module.hpp"
#include "structure/ions_module.hpp"
#include "structure/kpt_module.hpp"
#include "structure/nn_module.hpp"

namespace korv {
namespace {

using test::read_file;
using test::write_file;

constexpr double two_pi = 2.0 * std::numbers::pi;
/// Fractional coordinates recovered from Cartesian ones lose a few ulps in
/// the two 3x3 products.
constexpr double coord_tol = 64 * std::numeric_limits<double>::epsilon();
/// Weights are ratios of small integers normalised once.
constexpr double weight_tol = 16 * std::numeric_limits<double>::epsilon();

/// A lattice matrix with its inverse, held column-major for Mat3View.
struct Lattice {
  double a[9];
  double b[9];

  explicit Lattice(const std::array<double, 9>& cols) {
    std::copy(cols.begin(), cols.end(), a);
    // Inverse by cofactors: b = adj(a) / det(a).
    auto A = [&](int i, int j) { return a[(i - 1) + 3 * (j - 1)]; };
    const double det = A(1, 1) * (A(2, 2) * A(3, 3) - A(2, 3) * A(3, 2)) -
                       A(1, 2) * (A(2, 1) * A(3, 3) - A(2, 3) * A(3, 1)) +
                       A(1, 3) * (A(2, 1) * A(3, 2) - A(2, 2) * A(3, 1));
    for (int i = 1; i <= 3; ++i)
      for (int j = 1; j <= 3; ++j) {
        const int r1 = j % 3 + 1, r2 = (j + 1) % 3 + 1;  // rows of a without row j
        const int c1 = i % 3 + 1, c2 = (i + 1) % 3 + 1;  // columns without column i
        b[(i - 1) + 3 * (j - 1)] = (A(r1, c1) * A(r2, c2) - A(r1, c2) * A(r2, c1)) / det;
      }
  }
  Mat3View av() { return Mat3View{a}; }
  Mat3View bv() { return Mat3View{b}; }
  double col(int j, int c) const { return a[(c - 1) + 3 * (j - 1)]; }
};

/// A skewed cell, so that the Cartesian conversion mixes all components.
Lattice triclinic() { return Lattice({3.1, 0.0, 0.0, 0.7, 2.9, 0.0, -0.4, 0.5, 4.3}); }

/// Fractional coordinate j of a Cartesian k-vector: k . a_j / (2 pi), which is
/// the definition of the reciprocal basis (b_i . a_j = 2 pi delta_ij).
double fractional(const kpt_type& kpt, int ik, const Lattice& lat, int j) {
  double s = 0.0;
  for (int c = 1; c <= 3; ++c) s += kpt.k(c, ik) * lat.col(j, c);
  return s / two_pi;
}

/// A point of the set in fractional coordinates, with its weight.
struct Point {
  double f[3];
  double w;
};

class KptFile : public test::RunFilesTest {
 protected:
  void read(const std::string& text) {
    write_file("KPTS", text);
    kpt_read_and_allocate(kpt, lat.bv(), "KPTS", kpts_unit);
  }

  /// Lines of the printed set.
  std::vector<std::string> print_set() {
    return test::unit_lines(40, "kpts.out", [&](int unit) { kpt_print(kpt, lat.av(), unit); });
  }

  void expect_points(const std::vector<Point>& ref) {
    ASSERT_EQ(kpt.n, static_cast<int>(ref.size()));
    for (int ik = 1; ik <= kpt.n; ++ik) {
      const Point& p = ref[static_cast<std::size_t>(ik - 1)];
      for (int j = 1; j <= 3; ++j)
        EXPECT_NEAR(fractional(kpt, ik, lat, j), p.f[j - 1], coord_tol) << "k-point " << ik << " axis " << j;
      EXPECT_NEAR(kpt.weight(ik), p.w, weight_tol) << "k-point " << ik;
    }
  }

  Lattice lat = triclinic();
  kpt_type kpt;
};

// Phase tables that no machine holds (1.6e15 bytes) are refused before any
// is made, naming the file and the count of its k-points.
TEST_F(KptFile, PhaseTablesBeyondTheMemoryAreRefusedBeforeTheyAreMade) {
  kpt_allocate(kpt, 100000);
  try {
    kpt_init_phase(kpt, 1000000, 1000, 10);
    FAIL() << "no fatal error";
  } catch (const ProgramStop& e) {
    const std::string message = e.what();
    EXPECT_EQ(message.rfind("The 100000 k-points of the k-point file KPTS need ", 0), 0u) << message;
    EXPECT_NE(message.find(" for their phase factors: more memory than the machine can give, "),
              std::string::npos)
        << message;
  }
  EXPECT_FALSE(kpt.phase(1).cos_kl.allocated());
  EXPECT_FALSE(kpt.phase(1).cos_kr.allocated());
  EXPECT_NE(read_file("ERRKORV").find("Occured in procedure kpt_init_phase in module kpt_module"),
            std::string::npos);
}

// ---------------------------------------------------------------------------
// Automatic grid against an independent Monkhorst-Pack construction.

struct GridCase {
  int q1, q2, q3;
};

void PrintTo(const GridCase& c, std::ostream* os) { *os << "grid " << c.q1 << "x" << c.q2 << "x" << c.q3; }

/// Monkhorst-Pack points u_r = (2r - q - 1)/(2q) in grid order (first axis
/// fastest), each merged with any later exact negative by brute force over all
/// pairs; the points that keep a weight, normalised, in grid order.
std::vector<Point> monkhorst_pack_reference(int q1, int q2, int q3) {
  struct Raw {
    double f[3];
    int w;
  };
  std::vector<Raw> pts;
  const int q[3] = {q1, q2, q3};
  for (int r3 = 1; r3 <= q3; ++r3)
    for (int r2 = 1; r2 <= q2; ++r2)
      for (int r1 = 1; r1 <= q1; ++r1) {
        const int r[3] = {r1, r2, r3};
        Raw p{};
        for (int c = 0; c < 3; ++c) p.f[c] = (2.0 * r[c] - q[c] - 1.0) / (2.0 * q[c]);
        p.w = 1;
        pts.push_back(p);
      }
  for (std::size_t i = 0; i < pts.size(); ++i) {
    if (pts[i].w <= 0) continue;
    for (std::size_t j = i + 1; j < pts.size(); ++j) {
      if (pts[j].w <= 0) continue;
      double d2 = 0.0;
      for (int c = 0; c < 3; ++c) d2 += (pts[i].f[c] + pts[j].f[c]) * (pts[i].f[c] + pts[j].f[c]);
      if (d2 < 1e-6) {
        pts[j].w -= 1;
        pts[i].w += 1;
      }
    }
  }
  std::vector<Point> out;
  const double n = static_cast<double>(pts.size());
  for (const Raw& p : pts)
    if (p.w > 0) out.push_back({{p.f[0], p.f[1], p.f[2]}, p.w / n});
  return out;
}

class AutomaticGrid : public KptFile, public ::testing::WithParamInterface<GridCase> {};

TEST_P(AutomaticGrid, MatchesMonkhorstPackWithInversionMerged) {
  const GridCase c = GetParam();
  read("A automatic grid\n" + std::to_string(c.q1) + " " + std::to_string(c.q2) + " " + std::to_string(c.q3) +
       "   ! counts per axis\n");
  const auto ref = monkhorst_pack_reference(c.q1, c.q2, c.q3);
  expect_points(ref);
  // Together with their negatives the points cover the whole grid once.
  double sum = 0.0;
  for (int ik = 1; ik <= kpt.n; ++ik) sum += kpt.weight(ik);
  EXPECT_NEAR(sum, 1.0, weight_tol);
}

INSTANTIATE_TEST_SUITE_P(Grids, AutomaticGrid,
                         ::testing::Values(GridCase{1, 1, 1}, GridCase{2, 1, 1}, GridCase{2, 2, 2},
                                           GridCase{3, 3, 3}, GridCase{4, 4, 4}, GridCase{5, 5, 5},
                                           GridCase{1, 4, 3}, GridCase{2, 3, 4}, GridCase{3, 2, 5},
                                           GridCase{6, 1, 2}, GridCase{7, 1, 1}, GridCase{3, 5, 7}),
                         [](const auto& info) {
                           return std::to_string(info.param.q1) + "x" + std::to_string(info.param.q2) + "x" +
                                  std::to_string(info.param.q3);
                         });

TEST_F(KptFile, AutomaticGridWorkedExamples) {
  // 2x2x2: the layer i3 = 1 pairs with its negatives in the layer i3 = 2.
  read("a\n2 2 2\n");
  expect_points({{{-0.25, -0.25, -0.25}, 0.25},
                 {{0.25, -0.25, -0.25}, 0.25},
                 {{-0.25, 0.25, -0.25}, 0.25},
                 {{0.25, 0.25, -0.25}, 0.25}});
  // 3x3x3: the 13 points before the origin with 2/27, then the origin with 1/27.
  read("A\n3,3,3\n");
  ASSERT_EQ(kpt.n, 14);
  for (int ik = 1; ik <= 13; ++ik) EXPECT_NEAR(kpt.weight(ik), 2.0 / 27.0, weight_tol);
  EXPECT_NEAR(kpt.weight(14), 1.0 / 27.0, weight_tol);
  for (int c = 1; c <= 3; ++c) EXPECT_EQ(kpt.k(c, 14), 0.0);
  EXPECT_NEAR(fractional(kpt, 1, lat, 1), -1.0 / 3.0, coord_tol);
}

// ---------------------------------------------------------------------------
// Integer and explicit forms.

TEST_F(KptFile, IntegerFormDividesAndNormalises) {
  read("F integer form\n2\n4\n1 1 1 1\n-1 1 1 3\n");
  expect_points({{{0.25, 0.25, 0.25}, 0.25}, {{-0.25, 0.25, 0.25}, 0.75}});
  // lower case selects the same form; values may run on to the next line and
  // anything after the last value needed on a line is ignored
  read("f\n3  count\n8  divisor\n2 0\n0 1  extra\n0 -4 0 0\n1 2 3 1 9 9\n");
  expect_points({{{0.25, 0.0, 0.0}, 0.5}, {{0.0, -0.5, 0.0}, 0.0}, {{0.125, 0.25, 0.375}, 0.5}});
}

TEST_F(KptFile, ExplicitListKeepsZeroWeights) {
  read("2 explicit k-points\n0.5 0 0 2\n0.125, -0.25, 0.375, 6\n");
  expect_points({{{0.5, 0.0, 0.0}, 0.25}, {{0.125, -0.25, 0.375}, 0.75}});
  read("3\n0 0 0 1.5\n0.5 0.5 0.5 0\n-0.1 0.2 0.3 0.5\n");
  expect_points({{{0.0, 0.0, 0.0}, 0.75}, {{0.5, 0.5, 0.5}, 0.0}, {{-0.1, 0.2, 0.3}, 0.25}});
}

TEST_F(KptFile, CartesianVectorsOfASimpleCubicCell) {
  lat = Lattice({2, 0, 0, 0, 2, 0, 0, 0, 2});
  read("1\n0.5 0 0 1\n");
  ASSERT_EQ(kpt.n, 1);
  EXPECT_NEAR(kpt.k(1, 1), std::numbers::pi / 2.0, 1e-15);
  EXPECT_EQ(kpt.k(2, 1), 0.0);
  EXPECT_EQ(kpt.k(3, 1), 0.0);
}

TEST_F(KptFile, PrintedSet) {
  lat = Lattice({2, 0, 0, 0, 2, 0, 0, 0, 2});
  read("2\n0.5 0 0 1\n-0.25 0.125 0.375 3\n");
  const auto lines = print_set();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], " k-points:");
  EXPECT_EQ(lines[1], "  Cell units                          Weight     Cartesian units");
  EXPECT_EQ(lines[2], "  0.50000000  0.00000000  0.00000000  0.250000  0.250000  0.000000  0.000000");
  EXPECT_EQ(lines[3], " -0.25000000  0.12500000  0.37500000  0.750000 -0.125000  0.062500  0.187500");

  // In a skewed cell the fractional columns still reproduce the file.
  lat = triclinic();
  read("1\n-0.25 0.125 0.375 3\n");
  EXPECT_EQ(print_set().at(2).substr(0, 46), " -0.25000000  0.12500000  0.37500000  1.000000");
}

// ---------------------------------------------------------------------------
// Faults of the k-point file: each is fatal with its own message.

struct FaultCase {
  const char* name;
  const char* text;  // nullptr: no file at all
  const char* message;
  long long number;
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class KptFileFault : public KptFile, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(KptFileFault, IsFatalWithMessage) {
  const FaultCase c = GetParam();
  if (c.text) write_file("KPTS", c.text);
  try {
    kpt_read_and_allocate(kpt, lat.bv(), "KPTS                ", kpts_unit);
    FAIL() << "no fatal error";
  } catch (const ProgramStop& e) {
    EXPECT_EQ(std::string(e.what()), c.message);
    EXPECT_EQ(e.number, c.number);
  }
  // The report holds the message's first line (the specified text), then its details.
  const std::string err = read_file("ERRKORV");
  const std::string first = std::string(c.message).substr(0, std::string(c.message).find('\n'));
  EXPECT_NE(err.find("        " + first + "\n"), std::string::npos) << err;
  EXPECT_NE(err.find("Occured in procedure kpt_read_and_allocate in module kpt_module"), std::string::npos)
      << err;
  // A missing file is never created by the attempt to read it.
  if (!c.text) {
    EXPECT_FALSE(std::filesystem::exists("KPTS"));
  }
}

constexpr const char* cannot_read = "Could not read k-point file KPTS\n";
constexpr const char* sum_le_zero = "Sum of weights is <= 0.0\n";
std::string joined(const char* a, const char* b) { return std::string(a) + b; }

// The messages are kept as strings of their own: the table holds pointers.
const std::string missing_message = "Could not open k-point file KPTS\nKPTS: No such file or directory";
const std::string empty_message =
    joined(cannot_read, "the file is empty: its first line selects the form of the file");
const std::string blank_message =
    joined(cannot_read, "line 1: the number of k-points cannot be read from \"A\"");
const std::string zero_grid = joined(sum_le_zero,
                                     "the automatic grid on line 2 of k-point file KPTS has the counts 0 4 "
                                     "4: a count below 1 gives no k-point");
const std::string negative_grid = joined(sum_le_zero,
                                         "the automatic grid on line 2 of k-point file KPTS has the counts 2 "
                                         "-1 2: a count below 1 gives no k-point");
const std::string counts_missing =
    joined(cannot_read, "the file ends after line 1, before the grid counts q1 q2 q3");
const std::string counts_short =
    joined(cannot_read, "the file ends after line 2, before the grid counts q1 q2 q3");
const std::string counts_bad =
    joined(cannot_read, "line 2: the grid counts q1 q2 q3 cannot be read from \"2 x 2\"");
const std::string divisor_zero = "K-point divisor of 0 in k-point file KPTS\nline 3 gives the divisor 0";
const std::string divisor_missing = joined(cannot_read, "the file ends after line 2, before the divisor");
const std::string integer_line_missing =
    joined(cannot_read, "the file ends after line 4, before k-point 2 of 2 (four integers i1 i2 i3 iw)");
const std::string integer_count_negative =
    joined(sum_le_zero, "Negative number of k-points in k-point file KPTS on line 2: -2");
const std::string integer_weight_negative =
    "Negative k-point weight in k-point file KPTS: k-point 2 has the weight -0.5000000000000000";
const std::string no_weight =
    joined(sum_le_zero, "the weights of the 0 k-points of k-point file KPTS sum to 0.0000000000000000");
const std::string explicit_count_negative =
    joined(sum_le_zero, "Negative number of k-points in k-point file KPTS on line 1: -3");
const std::string explicit_line_missing =
    joined(cannot_read, "the file ends after line 2, before k-point 2 of 2 (four reals k1 k2 k3 w)");
const std::string explicit_value_bad =
    joined(cannot_read, "line 2: k-point 1 of 1 (four reals k1 k2 k3 w) cannot be read from \"0 0 zz 1\"");
const std::string weights_cancel =
    joined(sum_le_zero, "the weights of the 2 k-points of k-point file KPTS sum to 0.0000000000000000");
const std::string explicit_weight_negative =
    "Negative k-point weight in k-point file KPTS: k-point 2 has the weight -1.000000000000000";

INSTANTIATE_TEST_SUITE_P(
    Faults, KptFileFault,
    ::testing::Values(
        FaultCase{"Missing", nullptr, missing_message.c_str(), ENOENT},
        FaultCase{"Empty", "", empty_message.c_str(), -1},
        FaultCase{"BlankBeforeLetter", " A\n2 2 2\n", blank_message.c_str(), 1},
        // A grid with a count below 1 has no point: its weights sum to 0.
        FaultCase{"GridCountZero", "A\n0 4 4\n", zero_grid.c_str(), -1},
        FaultCase{"GridCountNegative", "A\n2 -1 2\n", negative_grid.c_str(), -1},
        FaultCase{"GridTooLarge", "A\n2000 2000 2000\n",
                  "K-point grid too large in k-point file KPTS: 2000 x 2000 x 2000 = 8000000000 points; at "
                  "most 2097152",
                  0},
        // 2^21 + 1 points: one more than a set can hold after the pairing with the negatives.
        FaultCase{"GridOnePointTooLarge", "A\n2097153 1 1\n",
                  "K-point grid too large in k-point file KPTS: 2097153 x 1 x 1 = 2097153 points; at most "
                  "2097152",
                  0},
        // An input of the k-point file fuzzer (fuzz/regressions/kpts): the repeat 5*52535253
        // gives a grid of 52535253^3 points, whose count overflowed 64 bits before it was
        // compared with the limit.
        FaultCase{"GridBeyondSixtyFourBits", "A omat.ic \n5*52535253\n0 0 50g\xD6id \n22 \n",
                  "K-point grid too large in k-point file KPTS: 52535253 x 52535253 x 52535253 = "
                  "1.4499481902446794E+023 points; at most 2097152",  // 52535253^3 = 144994819024467929639277
                  0},
        // An input of the k-point file fuzzer (fuzz/regressions/kpts): a grid of 6 million
        // kept points whose arrays were allocated outside the guarded family.
        FaultCase{"GridOfMillionsOfPoints", "a25 2 a 2  \n\n5525 5  445",
                  "K-point grid too large in k-point file KPTS: 5525 x 5 x 445 = 12293125 points; at most "
                  "2097152",
                  0},
        FaultCase{"GridCountsMissing", "A\n", counts_missing.c_str(), -1},
        FaultCase{"GridCountsShort", "A\n2 2\n", counts_short.c_str(), -1},
        FaultCase{"GridCountNotInteger", "A\n2 x 2\n", counts_bad.c_str(), 1},
        FaultCase{"DivisorZero", "F\n1\n0\n1 1 1 1\n", divisor_zero.c_str(), 0},
        FaultCase{"DivisorMissing", "F\n1\n", divisor_missing.c_str(), -1},
        FaultCase{"IntegerLineMissing", "F\n2\n4\n1 1 1 1\n", integer_line_missing.c_str(), -1},
        // A negative count is a set without points, whose weights sum to 0.
        FaultCase{"IntegerCountNegative", "F\n-2\n4\n", integer_count_negative.c_str(), -1},
        FaultCase{"IntegerCountBeyondTheSet", "F\n1048577\n4\n",
                  "K-point set too large in k-point file KPTS: 1048577 k-points on line 2; at most 1048576",
                  1048577},
        FaultCase{"IntegerWeightNegative", "F\n2\n4\n1 1 1 3\n1 1 1 -1\n", integer_weight_negative.c_str(),
                  2},
        FaultCase{"IntegerEmpty", "F\n0\n4\n", no_weight.c_str(), -1},
        FaultCase{"ExplicitCountNegative", "-3\n", explicit_count_negative.c_str(), -1},
        FaultCase{
            "ExplicitCountBeyondTheSet", "2000000000\n0 0 0 1\n",
            "K-point set too large in k-point file KPTS: 2000000000 k-points on line 1; at most 1048576",
            2000000000},
        FaultCase{"ExplicitLineMissing", "2\n0 0 0 1\n", explicit_line_missing.c_str(), -1},
        FaultCase{"ExplicitValueBad", "1\n0 0 zz 1\n", explicit_value_bad.c_str(), 1},
        // Weights 1 and -1: the sum is refused first, as the set holds no weight at all.
        FaultCase{"ExplicitWeightsCancel", "2\n0 0 0 1\n0.5 0 0 -1\n", weights_cancel.c_str(), -1},
        FaultCase{"ExplicitWeightNegative", "2\n0 0 0 3\n0.5 0 0 -1\n", explicit_weight_negative.c_str(), 2},
        FaultCase{"ExplicitPointOutOfRange", "2\n0 0 0 1\n0 1e308 0 1\n",
                  "K-point out of range in k-point file KPTS: k-point 2 (fractional 0.0000000000000000 "
                  "1.0000000000000000E+308 0.0000000000000000) has Cartesian components that are not finite",
                  2},
        FaultCase{"ExplicitWeightsOverflow", "2\n0 0 0 1e308\n0.5 0 0 1e308\n",
                  "Sum of weights is not finite in k-point file KPTS", -1},
        FaultCase{"ExplicitWeightsZero", "2\n0 0 0 0\n0.5 0 0 0\n", weights_cancel.c_str(), -1},
        FaultCase{"ExplicitEmpty", "0\n", no_weight.c_str(), -1}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Phase tables against exp(i k.(r_ij + L)) computed directly. The neighbour
// lists and the image-cell list are built by hand here (minimum-image pairs
// within a cut-off in a skewed cell, and the 27 translations -1..1).

class PhaseTables : public ::testing::Test {
 protected:
  static constexpr int n_ions = 4;
  static constexpr double r_cut = 3.6;

  void SetUp() override {
    trace_reset();
    debug = 0;
    // Positions in reduced coordinates.
    const double x[n_ions][3] = {{0.1, 0.2, 0.3}, {0.6, 0.1, 0.9}, {0.35, 0.75, 0.5}, {0.9, 0.55, 0.05}};
    nn_list = Array<nn_list_type, 1>(n_ions);
    for (int i = 1; i <= n_ions; ++i) {
      nn_list_type& nl = nn_list(i);
      nl.r_ij = RealArray2(3, n_ions);
      for (int j = 1; j <= n_ions; ++j) {
        if (j == i) continue;
        // Minimum image by search over the neighbouring cells.
        double best[3] = {0, 0, 0}, best2 = 1e300;
        for (int a = -1; a <= 1; ++a)
          for (int b = -1; b <= 1; ++b)
            for (int c = -1; c <= 1; ++c) {
              const double d[3] = {x[j - 1][0] - x[i - 1][0] + a, x[j - 1][1] - x[i - 1][1] + b,
                                   x[j - 1][2] - x[i - 1][2] + c};
              double r[3];
              for (int k = 0; k < 3; ++k)
                r[k] = lat.col(1, k + 1) * d[0] + lat.col(2, k + 1) * d[1] + lat.col(3, k + 1) * d[2];
              const double r2 = r[0] * r[0] + r[1] * r[1] + r[2] * r[2];
              if (r2 < best2) {
                best2 = r2;
                std::copy(r, r + 3, best);
              }
            }
        if (best2 < r_cut * r_cut) {
          ++nl.n;
          for (int k = 1; k <= 3; ++k) nl.r_ij(k, nl.n) = best[k - 1];
        }
      }
      ub_n_nn = std::max(ub_n_nn, nl.n);
    }
    ub_n_nn += 1;  // one spare slot, which must read 0
    ic_list.r_ij = RealArray2(3, 27);
    for (int c = -1; c <= 1; ++c)
      for (int b = -1; b <= 1; ++b)
        for (int a = -1; a <= 1; ++a) {
          ++ic_list.n;
          for (int k = 1; k <= 3; ++k)
            ic_list.r_ij(k, ic_list.n) = a * lat.col(1, k) + b * lat.col(2, k) + c * lat.col(3, k);
        }
    // k-points: the origin, a general point and a large one (several turns of phase).
    const double kv[3][3] = {{0, 0, 0}, {0.31, -0.47, 0.12}, {2.3, 1.7, -3.1}};
    kpt_allocate(kpt, 3);
    for (int ik = 1; ik <= 3; ++ik) {
      kpt.weight(ik) = 1.0 / 3.0;
      for (int c = 1; c <= 3; ++c) kpt.k(c, ik) = kv[ik - 1][c - 1];
    }
    // local order differs from global order, as after a redistribution
    l2g = IntArray1(n_ions);
    const int order[n_ions] = {3, 1, 4, 2};
    for (int p = 1; p <= n_ions; ++p) l2g(p) = order[p - 1];
  }

  double kdot(int ik, const RealArray2& r, int col) const {
    return kpt.k(1, ik) * r(1, col) + kpt.k(2, ik) * r(2, col) + kpt.k(3, ik) * r(3, col);
  }
  complex_t bloch(double x) const { return std::exp(complex_t(0.0, x)); }

  Lattice lat = triclinic();
  Array<nn_list_type, 1> nn_list;
  nn_list_type ic_list;
  IntArray1 l2g;
  int ub_n_nn = 0;
  kpt_type kpt;
};

constexpr double phase_tol = 1e-13;

TEST_F(PhaseTables, AllThreeCasesMatchDirectPhases) {
  ASSERT_GT(ub_n_nn, 2);  // the hand-built lists do have neighbours
  kpt_init_phase(kpt, n_ions, ub_n_nn, ic_list.n);
  kpt_calc_phase_factors(kpt, nn_list, n_ions, l2g, ic_list);
  const int l0 = (ic_list.n + 1) / 2;  // the zero translation
  for (int ik = 1; ik <= kpt.n; ++ik) {
    EXPECT_EQ(kpt_get_phase(kpt, ik, 0, 0, l0), complex_t(1.0, 0.0));
    for (int l = 1; l <= ic_list.n; ++l) {
      const complex_t ref = bloch(kdot(ik, ic_list.r_ij, l));
      EXPECT_LT(std::abs(kpt_get_phase(kpt, ik, 0, 0, l) - ref), phase_tol) << ik << " " << l;
    }
    for (int i = 1; i <= n_ions; ++i) {
      const nn_list_type& nl = nn_list(i);
      for (int j = 1; j <= nl.n; ++j) {
        const double kr = kdot(ik, nl.r_ij, j);
        EXPECT_LT(std::abs(kpt_get_phase(kpt, ik, i, j, 0) - bloch(kr)), phase_tol);
        for (int l = 1; l <= ic_list.n; ++l) {
          const complex_t ref = bloch(kr + kdot(ik, ic_list.r_ij, l));
          const complex_t z = kpt_get_phase(kpt, ik, i, j, l);
          EXPECT_LT(std::abs(z - ref), phase_tol)
              << "ik " << ik << " ion " << i << " slot " << j << " image " << l;
          double re = 0, im = 0;
          kpt_calc_phase(kpt, ik, i, j, l, re, im);
          EXPECT_EQ(complex_t(re, im), z);
        }
      }
      // slots beyond the list hold 0, so the pair phase there is 0, not 1
      for (int j = nl.n + 1; j <= ub_n_nn; ++j) {
        EXPECT_EQ(kpt_get_phase(kpt, ik, i, j, 0), complex_t(0.0, 0.0));
        EXPECT_EQ(kpt_get_phase(kpt, ik, i, j, l0), complex_t(0.0, 0.0));
      }
    }
  }
}

TEST_F(PhaseTables, OnlyLocalIonsAreFilledAndStaleEntriesCleared) {
  kpt_init_phase(kpt, n_ions, ub_n_nn, ic_list.n);
  kpt_calc_phase_factors(kpt, nn_list, n_ions, l2g, ic_list);
  // A second fill with shorter lists, fewer translations and only two local ions.
  const int n_before = nn_list(3).n;
  nn_list(3).n = 1;
  ic_list.n = 5;
  kpt_calc_phase_factors(kpt, nn_list, 2, l2g, ic_list);  // local ions 3 and 1
  const int ik = 2;
  for (int j = 1; j <= ub_n_nn; ++j) {
    const bool valid3 = j <= 1;
    const bool valid1 = j <= nn_list(1).n;
    EXPECT_EQ(kpt_get_phase(kpt, ik, 3, j, 0) == complex_t(0.0, 0.0), !valid3) << j;
    EXPECT_EQ(kpt_get_phase(kpt, ik, 1, j, 0) == complex_t(0.0, 0.0), !valid1) << j;
    EXPECT_EQ(kpt_get_phase(kpt, ik, 2, j, 0), complex_t(0.0, 0.0));
    EXPECT_EQ(kpt_get_phase(kpt, ik, 4, j, 0), complex_t(0.0, 0.0));
  }
  for (int l = 6; l <= 27; ++l) EXPECT_EQ(kpt_get_phase(kpt, ik, 0, 0, l), complex_t(0.0, 0.0));
  nn_list(3).n = n_before;
}

TEST_F(PhaseTables, ResizingGrowsOnlyAndKeepsTheCount) {
  const std::int64_t m0 = get_allocated_memory();
  auto table_bytes = [&](int ub, int nt) { return std::int64_t{8} * kpt.n * (2 * ub * n_ions + 2 * nt); };
  kpt_init_phase(kpt, n_ions, ub_n_nn, ic_list.n);
  EXPECT_EQ(get_allocated_memory() - m0, table_bytes(ub_n_nn, ic_list.n));
  kpt_calc_phase_factors(kpt, nn_list, n_ions, l2g, ic_list);
  const complex_t before = kpt_get_phase(kpt, 3, 2, 1, 4);

  // Equal or smaller sizes change nothing, contents included.
  kpt_reinit_phase(kpt, n_ions, ub_n_nn, ic_list.n);
  kpt_reinit_phase(kpt, n_ions, 1, 3);
  for (int ik = 1; ik <= kpt.n; ++ik) {
    EXPECT_EQ(kpt.phase(ik).cos_kr.extent(1), ub_n_nn);
    EXPECT_EQ(kpt.phase(ik).sin_kl.extent(1), ic_list.n);
  }
  EXPECT_EQ(kpt_get_phase(kpt, 3, 2, 1, 4), before);
  EXPECT_EQ(get_allocated_memory() - m0, table_bytes(ub_n_nn, ic_list.n));

  // Growth replaces the tables; the old storage leaves the count.
  kpt_reinit_phase(kpt, n_ions, ub_n_nn + 3, ic_list.n + 10);
  for (int ik = 1; ik <= kpt.n; ++ik) {
    const kpt_phase_type& p = kpt.phase(ik);
    EXPECT_EQ(p.cos_kr.extent(1), ub_n_nn + 3);
    EXPECT_EQ(p.sin_kr.extent(1), ub_n_nn + 3);
    EXPECT_EQ(p.cos_kr.extent(2), n_ions);
    EXPECT_EQ(p.cos_kl.extent(1), ic_list.n + 10);
    EXPECT_EQ(p.sin_kl.extent(1), ic_list.n + 10);
  }
  EXPECT_EQ(get_allocated_memory() - m0, table_bytes(ub_n_nn + 3, ic_list.n + 10));
  kpt_calc_phase_factors(kpt, nn_list, n_ions, l2g, ic_list);
  EXPECT_EQ(kpt_get_phase(kpt, 3, 2, 1, 4), before);
}

TEST_F(PhaseTables, NoNeighboursLeavesOnlyTranslations) {
  for (int i = 1; i <= n_ions; ++i) nn_list(i).n = 0;
  kpt_init_phase(kpt, n_ions, 0, ic_list.n);
  kpt_calc_phase_factors(kpt, nn_list, n_ions, l2g, ic_list);
  EXPECT_EQ(kpt.phase(1).cos_kr.size(), 0);
  for (int l = 1; l <= ic_list.n; ++l)
    EXPECT_LT(std::abs(kpt_get_phase(kpt, 3, 0, 0, l) - bloch(kdot(3, ic_list.r_ij, l))), phase_tol);
}

// The same tables for lists made by the box and neighbour-list builders of the
// run, with k-points read from an automatic grid of that cell: every entry is
// the directly computed Bloch phase, mirror pairs and opposite translations
// give complex conjugates.
using PhaseTablesFromBuilders = test::RunFilesTest;

TEST_F(PhaseTablesFromBuilders, MatchDirectPhasesAndConjugateSymmetry) {
  box_type box;
  cell_allocate(box.cell);
  cell_init_a(box.cell, {3.1, 0.0, 0.0}, {0.7, 2.9, 0.0}, {-0.4, 0.5, 4.3});
  constexpr int n = 3;
  const double x[n][3] = {{0.1, 0.2, 0.3}, {0.6, 0.1, 0.9}, {0.35, 0.75, 0.5}};
  ions_allocate_physical(box.ions, n, 1);
  for (int i = 1; i <= n; ++i) {
    box.ions.type(i) = 1;
    for (int c = 1; c <= 3; ++c)
      box.ions.r(c, i) =
          box.cell.a(c, 1) * x[i - 1][0] + box.cell.a(c, 2) * x[i - 1][1] + box.cell.a(c, 3) * x[i - 1][2];
  }
  box_init(box, 3.0);
  box_calc_ic_list(box);
  box_init_sb_list(box);
  box_ions_fill_sb(box);
  pdist_init(box.ions.pdist, n, 1, 1, 0, "bl");
  pbc_calc_max_nn(box);
  pbc_calc_nn_lists(box, std::min(2 * box.ions.max_n_nn, n));
  ASSERT_GT(box.ic_list.n, 1);

  kpt_type kpt;
  write_file("KPTS", "A\n3 2 2\n");
  kpt_read_and_allocate(kpt, box.cell.b, "KPTS", kpts_unit);
  const nn_list_type& ic = box.ic_list;
  kpt_init_phase(kpt, n, box.ions.ub_n_nn, ic.n);
  kpt_reinit_phase(kpt, n, box.ions.ub_n_nn, ic.n);
  kpt_calc_phase_factors(kpt, box.ions.nn_list, box.ions.pdist.l_n, box.ions.pdist.l2g, ic);

  auto kdot = [&](int ik, const RealArray2& r, int col) {
    return kpt.k(1, ik) * r(1, col) + kpt.k(2, ik) * r(2, col) + kpt.k(3, ik) * r(3, col);
  };
  // image entry of the opposite translation: the list runs symmetrically about its middle
  auto opposite = [&](int l) { return ic.n + 1 - l; };
  int pairs_seen = 0;
  for (int ik = 1; ik <= kpt.n; ++ik)
    for (int i = 1; i <= n; ++i) {
      const nn_list_type& nl = box.ions.nn_list(i);
      for (int j = 1; j <= nl.n; ++j) {
        // the mirror entry: ion i in the list of its neighbour
        const int jj = nl.index(j);
        const nn_list_type& ml = box.ions.nn_list(jj);
        int back = 0;
        for (int s = 1; s <= ml.n; ++s)
          if (ml.index(s) == i) back = s;
        ASSERT_GT(back, 0);
        for (int l = 1; l <= ic.n; ++l) {
          const complex_t z = kpt_get_phase(kpt, ik, i, j, l);
          const complex_t ref = std::exp(complex_t(0.0, kdot(ik, nl.r_ij, j) + kdot(ik, ic.r_ij, l)));
          EXPECT_LT(std::abs(z - ref), phase_tol);
          EXPECT_LT(std::abs(kpt_get_phase(kpt, ik, jj, back, opposite(l)) - std::conj(z)), phase_tol);
          ++pairs_seen;
        }
      }
    }
  EXPECT_GT(pairs_seen, 0);
}

}  // namespace
}  // namespace korv
