// Tests of the matrix checks and the report of the distributed eigen-solver: symmetry and
// definiteness on a table of matrices with known answers, the decoding of the solver's return code,
// and the result check of the distributed drivers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "core/error_module.hpp"
#include "core/io_module.hpp"
#include "groundstate/diag_module.hpp"
#include "run_files.hpp"

namespace korv::test {
namespace {

/// Runs with the run files open, "ERRKORV" and "OUTKORV" moved to files of
/// their own so that the lines of a check stand alone.
class DiagCheckTest : public RunFilesTest {
 protected:
  // The base class opens the run files first; the two replace-opens then reconnect err_unit and
  // out_unit to fresh files. Calling the base last would undo that redirection. ASSERT_TRUE ends
  // the set-up as soon as one file cannot be opened.
  void SetUp() override {
    RunFilesTest::SetUp();
    ASSERT_TRUE(open_unit(err_unit, "err.txt", OpenStatus::replace));
    ASSERT_TRUE(open_unit(out_unit, "out.txt", OpenStatus::replace));
  }
  // Closes all units before reading, so that buffered lines are on disk. Afterwards nothing is
  // connected any more: a test that goes on to write must call open_units() and reopen its own
  // files.
  static std::vector<std::string> lines_of(const std::string& file) {
    close_all_units();
    return read_lines(file);
  }
};

// Splits at white space, so the comparisons below do not depend on the column widths or padding of
// the free-form output.
std::vector<std::string> words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> w;
  for (std::string x; in >> x;) w.push_back(x);
  return w;
}

// Copies the list straight into storage, so element (i, j) comes from index (j-1)*n + (i-1): with
// n = 3, index 2 is a(3,1) and index 6 is a(1,3). The list must hold at least n*n values, since
// nothing here checks its length.
RealArray2 matrix(int n, const std::vector<double>& column_major) {
  RealArray2 a(n, n);
  for (int q = 0; q < n * n; ++q) a.data()[q] = column_major[static_cast<std::size_t>(q)];
  return a;
}

// One matrix with the verdict expected for it. The name becomes part of the test's name, so it may
// hold only letters, digits and underscores.
struct SymmetryCase {
  const char* name;
  int n;
  std::vector<double> a;
  /// the pairs (i, j) reported as not symmetric
  std::vector<std::pair<int, int>> broken;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case name in messages
// instead of the raw bytes of the struct.
void PrintTo(const SymmetryCase& c, std::ostream* os) { *os << c.name; }

std::vector<SymmetryCase> symmetry_cases() {
  // Two neighbouring doubles: the pair (1, 3) built from them must be reported, which holds
  // check_symmetry to an exact comparison without tolerance.
  const double x = 0.3, x_next = std::nextafter(0.3, 1.0);
  return {{"symmetric", 3, {1, 2, 3, 2, 5, 6, 3, 6, 9}, {}},
          {"last_bit_of_one_pair", 3, {1, 2, x, 2, 5, 6, x_next, 6, 9}, {{1, 3}}},
          {"two_pairs", 3, {1, 2, 3, -2, 5, 6, 3, 7, 9}, {{1, 2}, {2, 3}}},
          {"one_by_one", 1, {4}, {}}};
}

class SymmetryTest : public DiagCheckTest, public ::testing::WithParamInterface<SymmetryCase> {};

// The error file holds one line per pair of the upper triangle, then the verdict. The counter k
// walks through the dump and afterwards marks where the verdict begins.
TEST_P(SymmetryTest, DumpsEveryPairThenTheVerdict) {
  const SymmetryCase& c = GetParam();
  const RealArray2 a = matrix(c.n, c.a);
  if (c.broken.empty()) {
    check_symmetry(a, c.n);
  } else {
    // A matrix with broken pairs ends in ProgramStop, yet its dump and verdict must already be
    // written, as they are read back below.
    EXPECT_THROW(check_symmetry(a, c.n), ProgramStop);
  }
  const std::vector<std::string> lines = lines_of("err.txt");
  std::size_t k = 0;
  // Row by row with j >= i, diagonal included: for n = 3 the order is (1,1), (1,2), (1,3), (2,2),
  // (2,3), (3,3), six lines in all.
  for (int i = 1; i <= c.n; ++i)
    for (int j = i; j <= c.n; ++j, ++k) {
      // Stops the test before lines[k] could run past a dump that is too short.
      ASSERT_LT(k, lines.size());
      const std::vector<std::string> w = words(lines[k]);
      ASSERT_EQ(w.size(), 4u) << lines[k];
      EXPECT_EQ(std::stoi(w[0]), i);
      EXPECT_EQ(std::stoi(w[1]), j);
      // Compares within a few units in the last place, so this line cannot tell 0.3 from its
      // neighbour; that difference is left to the verdict.
      EXPECT_DOUBLE_EQ(std::stod(w[2]), a(i, j));
      EXPECT_DOUBLE_EQ(std::stod(w[3]), a(j, i));
    }
  // After the loop k equals n(n+1)/2, and the assertions above guarantee that this many lines
  // exist, so the range is valid even when the verdict is empty.
  std::vector<std::string> verdict(lines.begin() + static_cast<std::ptrdiff_t>(k), lines.end());
  if (c.broken.empty()) {
    EXPECT_EQ(verdict, std::vector<std::string>{" matrix is symmetric"});
    return;
  }
  // Each broken pair gives two lines, one naming the pair and one showing its two values, in the
  // order of c.broken. Pair b therefore sits at 2b and 2b + 1.
  ASSERT_EQ(verdict.size(), 2 * c.broken.size());
  for (std::size_t b = 0; b < c.broken.size(); ++b) {
    const std::vector<std::string> w = words(verdict[2 * b]);
    // The seven words are "element", "i,j=", the two indices and "is not symetric"; the text is
    // compared letter for letter.
    ASSERT_EQ(w.size(), 7u) << verdict[2 * b];
    EXPECT_EQ(w[0] + " " + w[1], "element i,j=");
    EXPECT_EQ(std::stoi(w[2]), c.broken[b].first);
    EXPECT_EQ(std::stoi(w[3]), c.broken[b].second);
    EXPECT_EQ(w[4] + " " + w[5] + " " + w[6], "is not symetric");
    const std::vector<std::string> v = words(verdict[2 * b + 1]);
    ASSERT_EQ(v.size(), 3u) << verdict[2 * b + 1];
    EXPECT_EQ(v[1], "!=");
  }
}

INSTANTIATE_TEST_SUITE_P(Matrices, SymmetryTest, ::testing::ValuesIn(symmetry_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// One matrix with its known spectrum. The eigenvalues must be listed in ascending order, because
// the test takes front() and back() as the range and compares the list entry by entry.
struct DefposCase {
  const char* name;
  int n;
  std::vector<double> s;
  /// eigenvalues in ascending order, from the construction of s
  std::vector<double> eigenvalues;
};

void PrintTo(const DefposCase& c, std::ostream* os) { *os << c.name; }

// The zero eigenvalue has to pass and -1e-12 has to fail, so the verdict is a plain sign test
// without a threshold. The permuted diagonal shows that the values are sorted before they are
// reported.
std::vector<DefposCase> defpos_cases() {
  // [[2, 1], [1, 2]] has eigenvalues 1 and 3 (vectors (1, -1) and (1, 1));
  // [[1, 2], [2, 1]] has -1 and 3; diagonal matrices have their diagonal,
  // reported in ascending order.
  return {{"diag_with_zero", 3, {2, 0, 0, 0, 0, 0, 0, 0, 1}, {0.0, 1.0, 2.0}},
          {"tiny_negative", 2, {1, 0, 0, -1e-12}, {-1e-12, 1.0}},
          {"coupled_positive", 2, {2, 1, 1, 2}, {1.0, 3.0}},
          {"coupled_indefinite", 2, {1, 2, 2, 1}, {-1.0, 3.0}},
          {"permuted_diagonal", 3, {1, 0, 0, 0, 0.5, 0, 0, 0, 4}, {0.5, 1.0, 4.0}}};
}

class DefposTest : public DiagCheckTest, public ::testing::WithParamInterface<DefposCase> {};

// Each matrix is checked twice. With a status pointer the verdict comes back as 0 or 1 and the
// call returns; without one a negative eigenvalue ends in ProgramStop. The written output must be
// the same in both forms.
TEST_P(DefposTest, ReportsRangeAndVerdictWithAndWithoutStatus) {
  const DefposCase& c = GetParam();
  const bool positive = c.eigenvalues.front() >= 0.0;
  for (const bool with_status : {true, false}) {
    // Built afresh for each pass, so nothing the first call does to s can reach the second.
    RealArray2 s = matrix(c.n, c.s);
    // Neither 0 nor 1, so a call that leaves the status unset is noticed.
    int status = -7;
    if (with_status) {
      check_defpos(s, c.n, &status);
      EXPECT_EQ(status, positive ? 0 : 1);
    } else if (positive) {
      check_defpos(s, c.n);
    } else {
      EXPECT_THROW(check_defpos(s, c.n), ProgramStop);
    }
    // One record; the free-form layout wraps it before column 80.
    const std::vector<std::string> out = lines_of("out.txt");
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out[0].substr(0, 35), " overlap matrix eigenvalue range : ");
    std::string record;
    // The blank between the joined lines keeps the last word of one from running into the first
    // word of the next.
    for (const std::string& l : out) record += l + " ";
    const std::vector<std::string> range = words(record);
    // Five words of heading, the colon counted as one, then the lowest eigenvalue at index 5 and
    // the highest at index 6.
    ASSERT_EQ(range.size(), 7u) << record;
    EXPECT_NEAR(std::stod(range[5]), c.eigenvalues.front(), 1e-14);
    EXPECT_NEAR(std::stod(range[6]), c.eigenvalues.back(), 1e-14);
    const std::vector<std::string> err = lines_of("err.txt");
    if (positive) {
      EXPECT_EQ(err, std::vector<std::string>{" matrix s is definite positive ..."});
    } else {
      // The heading is followed by one line per eigenvalue: "coupled_indefinite" gives three
      // lines, the heading, -1 and 3.
      ASSERT_EQ(err.size(), 1u + static_cast<std::size_t>(c.n));
      EXPECT_EQ(err[0], " matrix s is not definite positive ...");
      for (int i = 0; i < c.n; ++i)
        EXPECT_NEAR(std::stod(err[static_cast<std::size_t>(i) + 1]),
                    c.eigenvalues[static_cast<std::size_t>(i)], 1e-14);
    }
    // lines_of has closed the units, so the next pass needs them connected again. Opening with
    // replace empties both files, and each pass reads its own lines alone.
    open_units();
    ASSERT_TRUE(open_unit(err_unit, "err.txt", OpenStatus::replace));
    ASSERT_TRUE(open_unit(out_unit, "out.txt", OpenStatus::replace));
  }
}

INSTANTIATE_TEST_SUITE_P(Matrices, DefposTest, ::testing::ValuesIn(defpos_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

/// The report lines after its head (info, fail, abstol, workspace sizes; the
/// free-form layout wraps a long fail line).
std::vector<std::string> report_body(const std::vector<std::string>& lines) {
  // The body starts at the first line that begins with either prefix; rfind(prefix, 0) == 0 is a
  // starts-with test. If no line matches, first equals end() and the result is empty.
  auto first = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l.rfind(" mod(", 0) == 0 || l.rfind(" Bad news", 0) == 0;
  });
  return std::vector<std::string>(first, lines.end());
}

const std::vector<std::string> manual_lines = {" The following diagnostic messages are from the",
                                               " Scalapack manual pages, they are shown here to",
                                               " help the diagnostic of the problem ..."};

// Expected opening of the body for a positive code: its five lowest bits, lowest first, then the
// manual-page lines. For info = 2 the printed values are 0, 1, 0, 0, 0; for 16 they are 0, 0, 0,
// 0, 1.
std::vector<std::string> bits(int info) {
  std::vector<std::string> v;
  const char* labels[5] = {
      "mod(info,2)=", "mod(info/2,2)=", "mod(info/4,2)=", "mod(info/8,2)=", "mod(info/16,2)="};
  // For a non-negative code (info >> b) & 1 equals the mod(info/2^b, 2) of the label. Going
  // through format_free lets the expected spacing follow the formatter.
  for (int b = 0; b < 5; ++b) v.push_back(format_free({FmtItem(labels[b]), FmtItem((info >> b) & 1)}));
  v.insert(v.end(), manual_lines.begin(), manual_lines.end());
  return v;
}

TEST_F(DiagCheckTest, ReportDecodesTheReturnCode) {
  const std::vector<double> work = {250.0};
  const std::vector<int> iwork = {40}, ifail = {3, 1, 4, 1, 5, 9, 2, 6, 5, 3, 5, 8};
  // Carried through all the reports below. It remembers that the cluster message has been shown,
  // so the order of the calls matters.
  diag_work_type shown;
  // Points err_unit at an emptied report.txt, so each body holds one report. Since body() closes
  // all units, open_units() has to run before the next report.
  auto report = [&](int info) {
    ASSERT_TRUE(open_unit(err_unit, "report.txt", OpenStatus::replace));
    diagnostic_error(6, 6, 1e-9, 5, 4, work, 300, iwork, 50, ifail, info, shown);
  };
  auto body = [&]() { return report_body(lines_of("report.txt")); };

  report(2);
  std::vector<std::string> expect = bits(2);
  for (const char* l : {" Eigenvectors corresponding", " to one or more clusters of eigenvalues could not be",
                        " reorthogonalized because of insufficient workspace.",
                        " If this happens every now and then you can ignore", " the problem."})
    expect.push_back(l);
  expect.push_back(
      format_free({FmtItem("# of eigenvalues  :"), FmtItem(5), FmtItem(" out of "), FmtItem(6)}));
  expect.push_back(
      format_free({FmtItem("# of eigenvectors :"), FmtItem(4), FmtItem(" out of "), FmtItem(6)}));
  EXPECT_EQ(body(), expect);
  open_units();

  // The second time bit 1 goes on to the other tests.
  report(2);
  expect = bits(2);
  expect.push_back(" Unknown error ...");
  EXPECT_EQ(body(), expect);
  open_units();

  // The message for bit 0 does not end the decoding: with no further bit set, the unknown-error
  // line still follows it.
  report(1);
  expect = bits(1);
  expect.push_back(" One or more eignvectors failed to converge.");
  expect.push_back(" Their indices are stored in ifail.");
  expect.push_back(" Unknown error ...");
  EXPECT_EQ(body(), expect);
  open_units();

  // Here the overlap message is the end of the body, without an unknown-error line.
  report(16);
  expect = bits(16);
  for (const char* l :
       {" The overlap matrix was not positive", " definite.  ifail(1) indicates the order of the",
        " smallest minor which is not positive definite.",
        " Possible problems (check OUTKORV) :", "  * Some inter-atomic distances are too small ",
        "  * The TB parameters have not been read correctly."})
    expect.push_back(l);
  EXPECT_EQ(body(), expect);
  open_units();

  // A negative code is not split into bits: the body is just two lines, and the parameter number
  // is printed with its sign.
  report(-4);
  const std::vector<std::string> bad = body();
  ASSERT_EQ(bad.size(), 2u);
  EXPECT_EQ(bad[0],
            format_free({FmtItem("Bad news, parameter number "), FmtItem(-4), FmtItem("is incorrect.")}));
  // the user is sent to the maintainers of the installation, with no made-up address
  EXPECT_EQ(bad[1], " Please report this problem by e-mail to the maintainers of your KORV installation");
}

// Both workspaces are empty, and the head must print "none" for each instead of reading a first
// element, with the sizes 0 and -1 still shown as passed. Code 8 sets bit 3 alone, which selects
// the closing message.
TEST_F(DiagCheckTest, ReportReadsOnlyWhatItIsGiven) {
  const std::vector<int> ifail = {7, 8, 9};
  diag_work_type shown;
  diagnostic_error(3, 3, 0.5, 3, 3, {}, 0, {}, -1, ifail, 8, shown);
  const std::vector<std::string> lines = lines_of("err.txt");
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[0], format_free({FmtItem("info="), FmtItem(8)}));
  EXPECT_EQ(lines[1], format_free({FmtItem("fail="), FmtItem(7), FmtItem(8), FmtItem(9)}));
  EXPECT_EQ(lines[2], format_free({FmtItem("abstol="), FmtItem(0.5)}));
  EXPECT_EQ(words(lines[3]), (std::vector<std::string>{"none", "(", "0", ")", "none", "(", "-1", ")"}))
      << lines[3];
  EXPECT_EQ(lines.back(), " PSSTEBZ failed to compute eigenvalues.");
}

// Each driver is called with order 0, which must return, and then with order 5, which must write
// the report and stop. The expected message depends on whether the problem is standard or
// generalised, not on real or complex matrices.
TEST_F(DiagCheckTest, DistributedDriversReportAndStopForEveryOrderAboveZero) {
  struct Driver {
    const char* name;
    const char* message;
    std::function<void(blacs_distr_type&)> call;
  };
  RealArray2 ar(5, 5), br(5, 5), z(10, 5);
  ComplexArray2 ac(5, 5), bc(5, 5);
  RealArray1 w(5);
  diag_work_type work;
  // The lambdas hold references to the arrays and the work object above, which must therefore
  // outlive this list.
  const std::vector<Driver> drivers = {
      {"calc_eigen_real_slp", "an error occured in call to pXheevx",
       [&](blacs_distr_type& d) { calc_eigen_real_slp(ar, 5, w, z, d, work); }},
      {"calc_gen_eigen_real_slp", "an error occured in call to pXsygvx",
       [&](blacs_distr_type& d) { calc_gen_eigen_real_slp(ar, br, 5, w, z, d, work); }},
      {"calc_eigen_complex_slp", "an error occured in call to pXheevx",
       [&](blacs_distr_type& d) { calc_eigen_complex_slp(ac, 5, w, z, d, work); }},
      {"calc_gen_eigen_complex_slp", "an error occured in call to pXsygvx",
       [&](blacs_distr_type& d) { calc_gen_eigen_complex_slp(ac, bc, 5, w, z, d, work); }}};
  for (const Driver& drv : drivers) {
    blacs_distr_type d;
    d.m = 0;
    drv.call(d);  // order 0: nothing to check
    d.m = 5;
    // Caught by hand because both the text and the number of the exception are examined;
    // ADD_FAILURE covers a driver that returns normally.
    try {
      drv.call(d);
      ADD_FAILURE() << drv.name << " returned";
    } catch (const ProgramStop& e) {
      EXPECT_EQ(std::string(e.what()), drv.message);
      EXPECT_EQ(e.number, 0);
    }
    // Read without lines_of, so the report must already be on disk when ProgramStop is caught.
    const std::vector<std::string> lines = read_lines("err.txt");
    ASSERT_FALSE(lines.empty()) << drv.name;
    // The report shows a return code of 0, so the drivers stop here although the code itself
    // signals no error.
    EXPECT_EQ(lines[0], format_free({FmtItem("info="), FmtItem(0)})) << drv.name;
    const std::string err = read_file("err.txt");
    EXPECT_NE(err.find("Occured in procedure " + std::string(drv.name) + " in module diag_module"),
              std::string::npos)
        << err;
    // Reconnects the units after the stop and empties err.txt, so that lines[0] belongs to the
    // next driver.
    open_units();
    ASSERT_TRUE(open_unit(err_unit, "err.txt", OpenStatus::replace));
  }
}

}  // namespace
}  // namespace korv::test
