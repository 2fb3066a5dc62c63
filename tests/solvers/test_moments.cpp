// Tests of the Chebyshev moments: the recursion on unit vectors against the exact moments of the
// dense scaled matrix from its LAPACK eigenvalues, the moments from eigenvalues, a one-orbital
// system in closed form, and the progress lines.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "core/io_module.hpp"
#include "hamiltonian/no_basis_module.hpp"
#include "kpm_test_util.hpp"
#include "solvers/lanczos_module.hpp"
#include "solvers/moments_module.hpp"
#include "text_patterns.hpp"

namespace korv::test {
namespace {

/// Exact moments sum_i T_k(x_i), k = 0 .. n, of the points x_i in [-1, 1].
std::vector<double> exact_moments(const std::vector<double>& x, int n) {
  // One slot more than the order, because the moments run from 0 to n inclusive.
  std::vector<double> mu(static_cast<std::size_t>(n) + 1, 0.0);
  for (double xi : x)
    for (int k = 0; k <= n; ++k) mu[static_cast<std::size_t>(k)] += chebyshev_t(k, xi);
  return mu;
}

/// Moment array of order n (bounds of the KPM state), prefilled so that
/// untouched elements show.
RealArray1 moment_array(int n) {
  RealArray1 mu;
  // The upper bound is even and at least n + 1: order 7 gives 2 * 3 + 2 = 8, order 40 gives 42. So
  // there is at least one element past n for the tests to inspect.
  mu.allocate({0}, {2 * (n / 2) + 2});
  mu.fill(-99.0);
  return mu;
}

// KpmFiles is already the fixture, so only the parameter interface is mixed in. The parameter is
// the order n.
class Moments : public KpmFiles, public ::testing::WithParamInterface<int> {};

TEST_P(Moments, RecursionGivesTheTracesOfTheScaledMatrix) {
  const int n = GetParam();
  const auto model = make_model({mask_sp, mask_s}, false, 11);
  auto s = make_kpm_system(*model, kpm_cluster(), 0);
  // Taken before scaling, since scale_h_ab rewrites the stored matrix; calc_mu_exact needs these
  // unscaled levels further down.
  const std::vector<double> w = dense_eigenvalues(s->dense_h());
  double a = 0.0, b = 0.0;
  // The bounds lie 0.3 below and 0.2 above the spectrum, which keeps the scaled eigenvalues
  // strictly inside (-1, 1). The factors a and b come back for the mapping x = (e - b) / a.
  scale_h_ab(s->ham(), w.front() - 0.3, w.back() + 0.2, a, b, false);
  // Independent truth: the eigenvalues of the stored matrix 2 H~ from LAPACK.
  std::vector<double> x = dense_eigenvalues(s->dense_h());
  // The stored matrix is twice the scaled one, so its eigenvalues are halved to give the Chebyshev
  // arguments.
  for (double& v : x) v *= 0.5;
  const std::vector<double> ref = exact_moments(x, n);

  pdist_type orbitals;
  pdist_init(orbitals, s->n_dim(), 1, 1, 0, "bl");
  RealArray1 mu = moment_array(n);
  calc_mu(s->ham(), orbitals, mu, n, false);
  const double tol = 1e-12 * s->n_dim();
  // Compared exactly: T_0 is 1 for each eigenvalue, so the zeroth moment is the dimension, an
  // integer with no rounding.
  EXPECT_EQ(mu(0), s->n_dim());
  for (int k = 0; k <= n; ++k) EXPECT_NEAR(mu(k), ref[static_cast<std::size_t>(k)], tol) << "k = " << k;
  // Elements past the order must be written as zero, not skipped; a skipped one would still hold
  // the -99 prefill. For order 40 these are elements 41 and 42.
  for (int k = n + 1; k <= mu.ubound(1); ++k) EXPECT_EQ(mu(k), 0.0) << "k = " << k;

  // The same moments from the eigenvalues of H and the scale factors.
  RealArray1 mu_e = moment_array(n);
  RealArray1 eig(static_cast<int>(w.size()));
  for (std::size_t i = 0; i < w.size(); ++i) eig(static_cast<int>(i) + 1) = w[i];
  calc_mu_exact(orbitals, mu_e, n, eig, a, b);
  for (int k = 0; k <= n; ++k) EXPECT_NEAR(mu_e(k), ref[static_cast<std::size_t>(k)], tol) << "k = " << k;
}

// These orders run for both TEST_P bodies of this fixture, including the one below. They cover the
// smallest orders and even and odd ends, such as 40 and 41.
INSTANTIATE_TEST_SUITE_P(Orders, Moments, ::testing::Values(1, 2, 3, 4, 7, 40, 41));

TEST_P(Moments, BasisChangeGivesTheMomentsOfTheGeneralisedProblem) {
  // Non-orthogonal model: the stored 2 (H - b S) / a times S^-1 is 2 (S^-1 H -
  // b) / a, whose eigenvalues are those of H x = e S x mapped.
  const int n = GetParam();
  const auto model = make_model({mask_sp, mask_s}, true, 11);
  auto s = make_kpm_system(*model, kpm_cluster(), 0);
  const std::vector<double> w = dense_eigenvalues(s->dense_h(), s->dense_s());
  decompose_s(s->ham());
  double a = 0.0, b = 0.0;
  scale_h_ab(s->ham(), w.front() - 0.3, w.back() + 0.2, a, b, true);
  // The reference maps the generalised eigenvalues directly, because the stored matrix alone,
  // without S^-1, does not have this spectrum.
  std::vector<double> x = w;
  for (double& v : x) v = (v - b) / a;
  const std::vector<double> ref = exact_moments(x, n);
  pdist_type orbitals;
  pdist_init(orbitals, s->n_dim(), 1, 1, 0, "bl");
  RealArray1 mu = moment_array(n);
  calc_mu(s->ham(), orbitals, mu, n, true);
  for (int k = 0; k <= n; ++k) EXPECT_NEAR(mu(k), ref[static_cast<std::size_t>(k)], 1e-11 * s->n_dim()) << k;
}

TEST_F(KpmFiles, OneOrbitalHasTheMomentsOfItsLevel) {
  // One s ion whose stored (scaled) value is h: H~ = h / 2, mu_k = cos(k arccos(h / 2)).
  const auto model = make_model({mask_s}, false, 3);
  Geometry g;
  g.periodic = false;
  g.pos = {{0.0, 0.0, 0.0}};
  g.type = {1};
  auto s = make_kpm_system(*model, g);
  const double h = 0.6;
  // Written straight into the stored matrix in place of a call to scale_h_ab. With 0.6 stored the
  // argument is 0.3, so for example mu_2 = 2 * 0.09 - 1 = -0.82.
  s->ham().h_ab(1, 1) = h;
  pdist_type orbitals;
  pdist_init(orbitals, 1, 1, 1, 0, "bl");
  RealArray1 mu = moment_array(30);
  calc_mu(s->ham(), orbitals, mu, 30, false);
  for (int k = 0; k <= 30; ++k) EXPECT_NEAR(mu(k), std::cos(k * std::acos(0.3)), 1e-13) << k;
}

TEST_F(KpmFiles, EigenvaluesOutsideTheIntervalTakeThePolynomial) {
  // x = 1.5: T_k(x) = cosh(k arccosh x); x = -2: T_k(x) = (-1)^k cosh(k arccosh 2).
  pdist_type items;
  pdist_init(items, 2, 1, 1, 0, "bl");
  RealArray1 eig(2);
  // With a = 2 and b = 1 the levels are 4 and -3, which map back to 1.5 and -2. The arccos form
  // has no real value there.
  eig(1) = 1.0 + 2.0 * 1.5;
  eig(2) = 1.0 + 2.0 * (-2.0);
  RealArray1 mu = moment_array(9);
  calc_mu_exact(items, mu, 9, eig, 2.0, 1.0);
  for (int k = 0; k <= 9; ++k) {
    const double ref = std::cosh(k * std::acosh(1.5)) + (k % 2 ? -1.0 : 1.0) * std::cosh(k * std::acosh(2.0));
    // The tolerance is relative because the moments grow quickly outside the interval: at k = 9
    // the sum is 2889 - 70226 = -67337.
    EXPECT_NEAR(mu(k), ref, 1e-12 * std::abs(ref)) << k;
  }
}

TEST_F(KpmFiles, ProgressLinesNameTheMomentsOfEachProduct) {
  const auto model = make_model({mask_sp, mask_s}, false, 11);
  auto s = make_kpm_system(*model, kpm_cluster(), 0);
  double a = 0.0, b = 0.0;
  // Fixed wide bounds are enough here, since only the printed lines are checked and not the
  // moments.
  scale_h_ab(s->ham(), -30.0, 30.0, a, b, false);
  pdist_type orbitals;
  pdist_init(orbitals, s->n_dim(), 1, 1, 0, "bl");
  for (int n : {100, 7}) {
    RealArray1 mu = moment_array(n);
    ::testing::internal::CaptureStdout();
    calc_mu(s->ham(), orbitals, mu, n, false);
    const std::string out = ::testing::internal::GetCapturedStdout();
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    // "Moments 2i-1 2i" and "... done." per product, then the time.
    const int products = (n + 1) / 2 - 1;
    // Fatal on mismatch, because the loop below indexes into lines. Order 7 has 3 products and 7
    // lines, order 100 has 49 products and 99 lines.
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(2 * products + 1)) << out;
    // Starts at 2 because the first product line names moments 3 and 4; moments 1 and 2 get no
    // line.
    for (int i = 2; i <= products + 1; ++i) {
      const std::string& l = lines[static_cast<std::size_t>(2 * (i - 2))];
      std::istringstream words(l);
      std::string word;
      int first = 0, second = 0;
      words >> word >> first;
      EXPECT_EQ(word, "Moments") << l;
      EXPECT_EQ(first, 2 * i - 1) << l;
      // An odd order leaves the last product with a single moment: for order 7, i = 4 names 7
      // alone, since 8 exceeds the order.
      if (2 * i <= n) {
        words >> second;
        EXPECT_EQ(second, 2 * i) << l;
      } else {
        EXPECT_FALSE(words >> second) << l;
      }
      EXPECT_EQ(lines[static_cast<std::size_t>(2 * (i - 2) + 1)], " ... done.");
    }
    EXPECT_TRUE(test::matches(lines.back(), "^ calc_mu +\\S+ +sec$")) << lines.back();
  }
}

// ---------------------------------------------------------------------------
// Fixed-size routines
// ---------------------------------------------------------------------------

struct FixedCase {
  const char* name;
  int mask;
  int n_ions;
  // Handed to the routine as its last argument: how many ions a full pass takes together.
  int block;
  /// passes (throughput lines)
  int passes;
};

void PrintTo(const FixedCase& c, std::ostream* os) { *os << c.name; }

class FixedSizeMoments : public KpmFiles, public ::testing::WithParamInterface<FixedCase> {};

TEST_P(FixedSizeMoments, MatchTheExactMomentsPassByPass) {
  const FixedCase& c = GetParam();
  const auto model = make_model({c.mask}, false, 13);
  // The routines work on one fixed orbital count per ion, so the model must be uniform before
  // no_max can select among them.
  ASSERT_TRUE(model->uniform_size);
  auto s = make_kpm_system(*model, helix(c.n_ions));
  const std::vector<double> w = dense_eigenvalues(s->dense_h());
  double a = 0.0, b = 0.0;
  scale_h_ab(s->ham(), w.front() - 0.2, w.back() + 0.4, a, b, false);
  std::vector<double> x = dense_eigenvalues(s->dense_h());
  for (double& v : x) v *= 0.5;
  pdist_type ions;
  // Distributes ions, whereas the calc_mu tests distribute orbitals.
  pdist_init(ions, c.n_ions, 1, 1, 0, "bl");
  void (*routine)(const ham_type&, const pdist_type&, RealArray1&, int, int) =
      model->no_max == 4   ? calc_mu_new_four
      : model->no_max == 5 ? calc_mu_new_five
      : model->no_max == 6 ? calc_mu_new_six
                           : calc_mu_new_nine;
  for (int n : {1, 2, 7, 40}) {
    const std::vector<double> ref = exact_moments(x, n);
    RealArray1 mu = moment_array(n);
    // Flushed before counting, so that lines still buffered from an earlier order are not counted
    // as new ones. The file keeps growing across the loop, hence the starting index.
    flush_unit(timings_unit);
    const std::size_t before = read_lines("timings").size();
    routine(s->ham(), ions, mu, n, c.block);
    flush_unit(timings_unit);
    const std::vector<std::string> timings = read_lines("timings");
    int rates = 0;
    for (std::size_t k = before; k < timings.size(); ++k)
      if (test::matches(timings[k], "^ +0 calc_mu_new_XNB +\\S+ +MFLOPS$")) ++rates;
    EXPECT_EQ(rates, c.passes) << "N = " << n;
    EXPECT_EQ(mu(0), s->n_dim());
    for (int k = 0; k <= n; ++k)
      EXPECT_NEAR(mu(k), ref[static_cast<std::size_t>(k)], 1e-12 * s->n_dim()) << n << " " << k;
    for (int k = n + 1; k <= mu.ubound(1); ++k) EXPECT_EQ(mu(k), 0.0) << n << " " << k;
  }
}

// The expected passes are the full blocks plus one for each ion left over. Ten ions in blocks of 4
// give 2 + 2 = 4, seven in blocks of 3 give 2 + 1 = 3, and a block of 12 is never filled by ten
// ions, which leaves 10 single passes.
INSTANTIATE_TEST_SUITE_P(Sizes, FixedSizeMoments,
                         ::testing::Values(FixedCase{"four_blocks_of_four", mask_sp, 10, 4, 4},
                                           FixedCase{"four_block_above_the_ions", mask_sp, 10, 12, 10},
                                           FixedCase{"five_pairs", mask_d, 6, 2, 3},
                                           FixedCase{"six_singles", mask_sd, 5, 1, 5},
                                           FixedCase{"nine_blocks_of_three", mask_spd, 7, 3, 3}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace korv::test
