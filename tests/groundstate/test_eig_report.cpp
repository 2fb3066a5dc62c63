// The eigenvalue report: golden text for two k-points, with and without smearing, overflowing
// fields, and appending to a named file.
#include <gtest/gtest.h>

#include <numbers>
#include <string>
#include <vector>

#include "eig_test_util.hpp"

namespace korv {
namespace {

using test::EigStateTest;
using test::read_lines;

constexpr double two_pi = 2.0 * std::numbers::pi;

class EigReport : public EigStateTest {
 protected:
  /// Orthorhombic cell 2 x 3 x 4 Angstrom; k-points Gamma and (1/2, 1/4, 0)
  /// in reciprocal-lattice units, given as Cartesian vectors 2 pi (f1/2, f2/3, f3/4).
  void make_two_kpoints(double sigma) {
    make(3, 3, 4.0, {0.5, 0.5}, sigma, false, 'V', /*gamma=*/true);
    kpt->k(1, 2) = two_pi * 0.5 / 2.0;
    kpt->k(2, 2) = two_pi * 0.25 / 3.0;
    kpt->k(3, 2) = 0.0;
  }
  double a[9] = {2.0, 0.0, 0.0, 0.0, 3.0, 0.0, 0.0, 0.0, 4.0};
  Mat3View av() { return Mat3View{a}; }
};

TEST_F(EigReport, WithoutSmearingAndOverflowingFields) {
  make_two_kpoints(0.0);
  // 99999 just fits the field, without a blank before it.
  set_levels(1, {-12.5, -3.25, 99999.0});
  // -12345 needs 17 characters with ten decimals, 123456.5 as many.
  set_levels(2, {-12345.0, 0.125, 123456.5});
  es->e_fermi = -3.25;
  es->gap = 3.375;
  ASSERT_TRUE(open_unit(eig_unit, "EIG", OpenStatus::replace));
  eig_print_eigen_energies(*es, av(), eig_unit);
  EXPECT_TRUE(unit_connected(eig_unit));
  close_unit(eig_unit);
  const std::vector<std::string> golden = {
      "fermi level :    -3.2500000000",
      "energy gap  :     3.3750000000",
      "eigenvalue range  : ********************************",
      "K-point #     1    0.0000000000    0.0000000000    0.0000000000",
      "    1  -12.5000000000",
      "    2   -3.2500000000",
      "    399999.0000000000",  // fills its sixteen characters exactly
      "K-point #     2    0.5000000000    0.2500000000    0.0000000000",
      "    1****************",
      "    2    0.1250000000",
      "    3****************",
      "",
  };
  EXPECT_EQ(read_lines("EIG"), golden);
}

TEST_F(EigReport, WithSmearingAppendedTwiceToANamedFile) {
  make_two_kpoints(0.1);
  set_levels(1, {-2.5, 0.75, 1.5});
  set_levels(2, {-2.0, 0.5, 3.0});
  const double occ[2][3] = {{1.0, 0.25, 0.0}, {1.0, 0.75, 0.0078125}};
  for (int k = 1; k <= 2; ++k)
    for (int i = 1; i <= 3; ++i) es->occ(i, k) = occ[k - 1][i - 1];
  es->e_fermi = 0.625;
  es->gap = 0.25;
  eig_print_eigen_energies(*es, av(), eig_unit, "EIG   ");
  EXPECT_FALSE(unit_connected(eig_unit));
  eig_print_eigen_energies(*es, av(), eig_unit, "EIG");
  const std::vector<std::string> report = {
      "fermi level :     0.6250000000",
      "energy gap  :     0.2500000000",
      "eigenvalue range  :    -2.5000000000    3.0000000000",
      "K-point #     1    0.0000000000    0.0000000000    0.0000000000",
      "    1   -2.5000000000    1.0000000000",
      "    2    0.7500000000    0.2500000000",
      "    3    1.5000000000    0.0000000000",
      "K-point #     2    0.5000000000    0.2500000000    0.0000000000",
      "    1   -2.0000000000    1.0000000000",
      "    2    0.5000000000    0.7500000000",
      "    3    3.0000000000    0.0078125000",
      "",
  };
  std::vector<std::string> golden = report;
  golden.insert(golden.end(), report.begin(), report.end());
  EXPECT_EQ(read_lines("EIG"), golden);
}

TEST_F(EigReport, FractionalCoordinatesDoNotDependOnTheCell) {
  // A sheared cell: k = 2 pi (a^-T) f for f = (0.5, 0, 0) prints f again.
  make(2, 2, 2.0, {1.0}, 0.0);
  double sheared[9] = {3.0, 0.0, 0.0, 1.0, 2.0, 0.0, 0.5, 0.25, 5.0};
  // a^-T f with a upper triangular: solve a^T k' = f.
  const double f[3] = {0.5, 0.0, 0.0};
  double kk[3];
  kk[0] = f[0] / 3.0;
  kk[1] = (f[1] - 1.0 * kk[0]) / 2.0;
  kk[2] = (f[2] - 0.5 * kk[0] - 0.25 * kk[1]) / 5.0;
  for (int c = 0; c < 3; ++c) kpt->k(c + 1, 1) = two_pi * kk[c];
  set_levels(1, {-1.0, 1.0});
  ASSERT_TRUE(open_unit(eig_unit, "EIG", OpenStatus::replace));
  eig_print_eigen_energies(*es, Mat3View{sheared}, eig_unit);
  close_unit(eig_unit);
  const std::vector<std::string> lines = read_lines("EIG");
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[3], "K-point #     1    0.5000000000    0.0000000000    0.0000000000");
}

}  // namespace
}  // namespace korv
