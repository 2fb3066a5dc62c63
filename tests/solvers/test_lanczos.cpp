// Tests of the spectral bounds (conjugate-gradient and Lanczos searches) against the eigenvalues of
// LAPACK, and of the scaling of H and its derivatives into the Chebyshev interval and back.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "core/error_module.hpp"
#include "hamiltonian/no_basis_module.hpp"
#include "kpm_test_util.hpp"
#include "solvers/lanczos_module.hpp"

namespace korv::test {
namespace {

/// Isolated ions of one s orbital each (no block but the on-site one), whose
/// stored H is set to the diagonal `values`.
std::unique_ptr<KpmSystem> diagonal_system(const tb_model_type& model, const std::vector<double>& values) {
  Geometry g;
  g.periodic = false;
  for (std::size_t i = 0; i < values.size(); ++i) {
    g.pos.push_back({10.0 * static_cast<double>(i), 0.0, 0.0});
    g.type.push_back(1);
  }
  auto s = make_kpm_system(model, g);
  for (std::size_t i = 0; i < values.size(); ++i) {
    EXPECT_EQ(s->ham().desc.n_blocks(static_cast<int>(i) + 1), 1);
    s->ham().h_ab(1, static_cast<int>(i) + 1) = values[i];
  }
  return s;
}

/// An sp and s cluster of n_side^3 ions on a distorted cubic grid.
Geometry grid_cluster(int n_side) {
  Geometry g;
  g.periodic = false;
  g.r_cut = 3.2;
  int m = 0;
  for (int i = 0; i < n_side; ++i)
    for (int j = 0; j < n_side; ++j)
      for (int k = 0; k < n_side; ++k, ++m) {
        const double d = 0.15 * std::sin(1.3 * m);
        g.pos.push_back({2.3 * i + d, 2.3 * j - 0.5 * d, 2.3 * k + 0.7 * d});
        g.type.push_back(1 + m % 2);
      }
  return g;
}

bool stored_equal(const RealArray2& a, const RealArray2& b) {
  return std::equal(a.data(), a.data() + a.size(), b.data());
}

// ---------------------------------------------------------------------------
// Conjugate-gradient bounds
// ---------------------------------------------------------------------------

using Bounds = KpmFiles;

TEST_F(Bounds, DiagonalMatrixGivesItsExtremesAndIsLeftUnchanged) {
  const auto model = make_model({mask_s}, false, 3);
  auto s = diagonal_system(*model, {-3.0, 1.0, 2.0});
  const RealArray2 h0 = s->ham().h_ab;
  double emin = 0.0, emax = 0.0;
  find_energy_bounds(s->ham(), 50, emin, emax, 1.0);
  EXPECT_NEAR(emin, -3.0, 1e-9);
  EXPECT_NEAR(emax, 2.0, 1e-9);
  EXPECT_TRUE(stored_equal(s->ham().h_ab, h0));
  find_energy_bounds(s->ham(), 50, emin, emax, 0.5);
  EXPECT_NEAR(emin, -1.5, 1e-9);
  EXPECT_NEAR(emax, 1.0, 1e-9);
  EXPECT_TRUE(stored_equal(s->ham().h_ab, h0));
}

TEST_F(Bounds, SearchesFromManyStartsEndOnTheExtremes) {
  // On a small matrix the searches converge to an eigenvector within a few
  // iterations, after which the quotient is flat to rounding along the next
  // direction: the line search must still end there.
  const auto model = make_model({mask_s}, false, 3);
  auto s = diagonal_system(*model, {-3.0, 1.0, 2.0});
  for (int start = 0; start < 200; ++start) {
    double emin = 0.0, emax = 0.0;
    find_energy_bounds(s->ham(), 50, emin, emax, 1.0);
    // The upper search is limited by the count of the lower one.
    EXPECT_NEAR(emin, -3.0, 1e-9) << start;
    EXPECT_NEAR(emax, 2.0, 1e-6) << start;
  }
}

TEST_F(Bounds, RiseAtRoundingLevelEndsTheSearch) {
  // One ion of four orbitals: the searches reach an eigenvector to rounding
  // within four iterations, and the quotient of the last line search often
  // comes out a few units of the last place above the one before. That is
  // convergence, not a failed search.
  const auto model = make_model({mask_sp}, false, 5);
  for (const Geometry& g : {helix(1), helix(2)}) {
    auto s = make_kpm_system(*model, g);
    const std::vector<double> w = dense_eigenvalues(s->dense_h());
    for (int start = 0; start < 20; ++start) {
      double emin = 0.0, emax = 0.0;
      find_energy_bounds(s->ham(), 50, emin, emax, 1.0);
      EXPECT_NEAR(emin, w.front(), 1e-9) << start;
      // The upper search is limited by the count of the lower one.
      EXPECT_LE(emax, w.back() + 1e-12) << start;
      EXPECT_GT(emax, w.back() - 0.05 * (w.back() - w.front())) << start;
    }
  }
}

TEST_F(Bounds, ClusterBoundsLieOnTheExtremeEigenvalues) {
  const auto model = make_model({mask_sp, mask_s}, false, 11);
  auto s = make_kpm_system(*model, kpm_cluster());
  const std::vector<double> w = dense_eigenvalues(s->dense_h());
  // Many random starts, so that a search ending on a rise at rounding level
  // is met as well. The search for the upper bound is limited by the count of
  // the first one, so it may stop short: its estimate lies below the top of
  // the spectrum, well inside the margin of the scaling.
  const double spread = w.back() - w.front();
  for (int start = 0; start < 40; ++start) {
    double emin = 0.0, emax = 0.0;
    find_energy_bounds(s->ham(), 50, emin, emax, 1.0);
    EXPECT_NEAR(emin, w.front(), 1e-7) << start;
    EXPECT_GE(emin, w.front() - 1e-12);
    EXPECT_LE(emax, w.back() + 1e-12);
    EXPECT_GT(emax, w.back() - 0.05 * spread) << start;
  }
}

TEST_F(Bounds, IterationLimitCountsTheLineSearches) {
  const auto model = make_model({mask_sp, mask_s}, false, 11);
  auto s = make_kpm_system(*model, kpm_cluster());
  for (int limit : {0, 1, 3}) {
    int count = limit;
    double e = 0.0;
    find_energy_bounds_cg(s->ham(), count, e, 1.0);
    EXPECT_EQ(count, limit + 1) << limit;
  }
}

TEST_F(Bounds, StartOnAnEigenvectorEndsAtOnce) {
  // H = 1.5 times the unit matrix: every start is an eigenvector, so there is
  // no direction to search along.
  const auto model = make_model({mask_s}, false, 3);
  auto s = diagonal_system(*model, {1.5, 1.5, 1.5, 1.5});
  int count = 50;
  double e = 0.0;
  find_energy_bounds_cg(s->ham(), count, e, 1.0);
  EXPECT_EQ(count, 1);
  EXPECT_NEAR(e, 1.5, 1e-15);
  double emin = 0.0, emax = 0.0;
  find_energy_bounds(s->ham(), 50, emin, emax, 1.0);
  EXPECT_NEAR(emin, 1.5, 1e-15);
  EXPECT_NEAR(emax, 1.5, 1e-15);
}

TEST(LineSearch, FindsTheMinimumOfTheQuotient) {
  // (1 - 2 l + 3 l^2) / (1 + l^2): minimum where 2 l^2 + 4 l - 2 = 0, l = sqrt(2) - 1.
  const std::array<double, 3> a = {1.0, -2.0, 3.0}, b = {1.0, 0.0, 1.0};
  double lambda = 0.1;
  line_min(a, b, lambda);
  EXPECT_NEAR(lambda, std::sqrt(2.0) - 1.0, 1e-6);
  EXPECT_NEAR(eps_of_x(a, b, 0.5), (1.0 - 1.0 + 0.75) / 1.25, 1e-15);
}

// ---------------------------------------------------------------------------
// Lanczos bounds
// ---------------------------------------------------------------------------

struct LanczosCase {
  const char* name;
  /// ions per side of the grid cluster, 0 for the six-ion cluster
  int n_side;
  int n_iter;
};

void PrintTo(const LanczosCase& c, std::ostream* os) { *os << c.name; }

class LanczosBounds : public KpmFiles, public ::testing::WithParamInterface<LanczosCase> {};

TEST_P(LanczosBounds, ConvergeOnTheExtremeEigenvalues) {
  const LanczosCase& c = GetParam();
  const auto model = make_model({mask_sp, mask_s}, false, 11);
  auto s = make_kpm_system(*model, c.n_side > 0 ? grid_cluster(c.n_side) : kpm_cluster());
  const std::vector<double> w = dense_eigenvalues(s->dense_h());
  for (double factor : {1.0, 0.5}) {
    double emin = 0.0, emax = 0.0;
    find_energy_bounds_lan(s->ham(), c.n_iter, emin, emax, factor, false);
    EXPECT_NEAR(emin, factor * w.front(), 1e-8) << "n = " << w.size();
    EXPECT_NEAR(emax, factor * w.back(), 1e-8) << "n = " << w.size();
  }
  EXPECT_EQ(error_file().find("WARNING"), std::string::npos) << error_file();
}

INSTANTIATE_TEST_SUITE_P(Bases, LanczosBounds,
                         ::testing::Values(LanczosCase{"one_ion_of_four_orbitals", 1, 10},
                                           LanczosCase{"grid_of_8", 2, 10}, LanczosCase{"cluster", 0, 10},
                                           LanczosCase{"cluster_iterations_zero", 0, 0},
                                           LanczosCase{"cluster_iterations_above_basis", 0, 60},
                                           LanczosCase{"grid_of_27", 3, 10},
                                           LanczosCase{"grid_of_125", 5, 10}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(LanczosBounds, OverlapFormBoundsTheGeneralisedProblem) {
  const auto model = make_model({mask_sp, mask_s}, true, 11);
  auto s = make_kpm_system(*model, kpm_cluster());
  const std::vector<double> w = dense_eigenvalues(s->dense_h(), s->dense_s());
  decompose_s(s->ham());
  double emin = 0.0, emax = 0.0;
  find_energy_bounds_lan(s->ham(), 10, emin, emax, 1.0, true);
  EXPECT_NEAR(emin, w.front(), 1e-8);
  EXPECT_NEAR(emax, w.back(), 1e-8);
  EXPECT_EQ(error_file().find("WARNING"), std::string::npos) << error_file();
}

TEST_F(LanczosBounds, TinyBasesEndWithTheirEigenvalues) {
  const auto model = make_model({mask_s}, false, 3);
  for (const std::vector<double>& v :
       {std::vector<double>{0.7}, std::vector<double>{-2.0, 4.0}, std::vector<double>{-3.0, 1.0, 2.0}}) {
    auto s = diagonal_system(*model, v);
    double emin = 9.0, emax = 9.0;
    find_energy_bounds_lan(s->ham(), 10, emin, emax, 1.0, false);
    EXPECT_NEAR(emin, v.front(), 1e-12) << v.size();
    EXPECT_NEAR(emax, v.back(), 1e-12) << v.size();
  }
  EXPECT_EQ(error_file().find("WARNING"), std::string::npos) << error_file();
}

TEST_F(LanczosBounds, LateStartOfTheEigenvaluesWarnsAndKeepsTheBounds) {
  // A basis of 540 functions and a budget of 120: the first eigenvalue
  // computation would come after iteration 110, beyond the 99 iterations.
  const auto model = make_model({mask_sp, mask_s}, false, 11);
  auto s = make_kpm_system(*model, grid_cluster(6));
  ASSERT_GE(s->n_dim(), 109);
  double emin = -7.0, emax = 8.0;
  find_energy_bounds_lan(s->ham(), 120, emin, emax, 1.0, false);
  EXPECT_EQ(emin, -7.0);
  EXPECT_EQ(emax, 8.0);
  EXPECT_NE(error_file().find("Lanczos failed to converge for m=100 !"), std::string::npos) << error_file();
}

// ---------------------------------------------------------------------------
// Scaling
// ---------------------------------------------------------------------------

using Scaling = KpmFiles;

/// Sets every stored H value of the cluster: 3 on the diagonal of the on-site
/// blocks, 1 elsewhere (the unused tail of the store included).
void fill_h(KpmSystem& s) {
  ham_type& ham = s.ham();
  ham.h_ab.fill(1.0);
  for (int i = 1; i <= s.ions().total_n_ions; ++i) {
    const int n = ham.desc.block_dim(i);
    for (int k = 0; k < n; ++k) ham.h_ab(1 + k * (n + 1), i) = 3.0;
  }
}

TEST_F(Scaling, MapsTheIntervalAndRoundTrips) {
  const auto model = make_model({mask_sp, mask_s}, false, 11);
  auto s = make_kpm_system(*model, kpm_cluster());
  fill_h(*s);
  ham_type& ham = s->ham();
  double a = 0.0, b = 0.0;
  scale_h_ab(ham, -1.0, 3.0, a, b, false);
  EXPECT_DOUBLE_EQ(a, 2.2);
  EXPECT_DOUBLE_EQ(b, 1.0);
  int diagonal = 0;
  for (int i = 1; i <= s->ions().total_n_ions; ++i) {
    const int n = ham.desc.block_dim(i);
    for (std::int64_t p = 1; p <= ham.h_ab.extent(1); ++p) {
      const bool on_diag = p <= n * n && (p - 1) % (n + 1) == 0;
      diagonal += on_diag;
      EXPECT_NEAR(ham.h_ab(p, i), on_diag ? 20.0 / 11.0 : 10.0 / 11.0, 1e-15) << i << " " << p;
    }
  }
  EXPECT_EQ(diagonal, s->n_dim());
  rescale_h_ab(ham, a, b, false);
  for (int i = 1; i <= s->ions().total_n_ions; ++i) {
    const int n = ham.desc.block_dim(i);
    for (std::int64_t p = 1; p <= ham.h_ab.extent(1); ++p)
      EXPECT_NEAR(ham.h_ab(p, i), p <= n * n && (p - 1) % (n + 1) == 0 ? 3.0 : 1.0, 1e-15);
  }
}

TEST_F(Scaling, ScaledSpectrumLiesInsideTheMargin) {
  const auto model = make_model({mask_sp, mask_s}, false, 11);
  auto s = make_kpm_system(*model, kpm_cluster());
  const RealArray2 h = s->dense_h();
  const std::vector<double> w = dense_eigenvalues(h);
  double a = 0.0, b = 0.0;
  scale_h_ab(s->ham(), w.front(), w.back(), a, b, false);
  // The stored matrix is 2 (H - b) / a: its eigenvalues are those of H mapped.
  const std::vector<double> ws = dense_eigenvalues(s->dense_h());
  for (std::size_t k = 0; k < w.size(); ++k) EXPECT_NEAR(ws[k], 2.0 * (w[k] - b) / a, 1e-12);
  EXPECT_NEAR(ws.front(), -2.0 / 1.1, 1e-12);
  EXPECT_NEAR(ws.back(), 2.0 / 1.1, 1e-12);
  rescale_h_ab(s->ham(), a, b, false);
  const RealArray2 back = s->dense_h();
  EXPECT_LT(max_diff(back, h, s->n_dim()), 1e-13);
}

TEST_F(Scaling, DerivativesAreDividedByTheHalfWidth) {
  for (bool env_onsite : {true, false}) {
    auto model = make_model({mask_sp, mask_s}, false, 11);
    model->env_onsite = env_onsite;
    auto s = make_kpm_system(*model, kpm_cluster());
    ham_type& ham = s->ham();
    calc_hs_grad_real(ham, s->ions(), s->ts->box);
    const RealArray3 dh = ham.dh_ab;
    const RealArray3 daa = ham.dh_aa;
    double a = 0.0, b = 0.0;
    scale_dh_ab(ham, -1.0, 3.0, a, b, false);
    EXPECT_DOUBLE_EQ(a, 2.2);
    EXPECT_DOUBLE_EQ(b, 1.0);
    for (std::int64_t k = 0; k < dh.size(); ++k) EXPECT_DOUBLE_EQ(ham.dh_ab.data()[k], dh.data()[k] / 2.2);
    for (std::int64_t k = 0; k < daa.size(); ++k)
      EXPECT_DOUBLE_EQ(ham.dh_aa.data()[k], env_onsite ? daa.data()[k] / 2.2 : daa.data()[k]);
    rescale_dh_ab(ham, a, b, false);
    for (std::int64_t k = 0; k < dh.size(); ++k) EXPECT_NEAR(ham.dh_ab.data()[k], dh.data()[k], 1e-15);
    for (std::int64_t k = 0; k < daa.size(); ++k) EXPECT_NEAR(ham.dh_aa.data()[k], daa.data()[k], 1e-15);
  }
}

TEST_F(Scaling, OverlapFormOfANonOrthogonalModel) {
  const auto model = make_model({mask_sp, mask_s}, true, 11);
  auto s = make_kpm_system(*model, kpm_cluster());
  ham_type& ham = s->ham();
  const RealArray2 h = ham.h_ab, sm = ham.s_ab;
  double a = 0.0, b = 0.0;
  scale_h_ab(ham, -1.0, 3.0, a, b, true);
  for (std::int64_t k = 0; k < h.size(); ++k)
    EXPECT_NEAR(ham.h_ab.data()[k], 2.0 * (h.data()[k] - b * sm.data()[k]) / a, 1e-15);
  rescale_h_ab(ham, a, b, true);
  for (std::int64_t k = 0; k < h.size(); ++k) EXPECT_NEAR(ham.h_ab.data()[k], h.data()[k], 1e-14);

  calc_hs_grad_real(ham, s->ions(), s->ts->box);
  const RealArray3 dh = ham.dh_ab, ds = ham.ds_ab;
  scale_dh_ab(ham, -1.0, 3.0, a, b, true);
  for (std::int64_t k = 0; k < dh.size(); ++k)
    EXPECT_NEAR(ham.dh_ab.data()[k], (dh.data()[k] - b * ds.data()[k]) / a, 1e-15);
  rescale_dh_ab(ham, a, b, true);
  for (std::int64_t k = 0; k < dh.size(); ++k) EXPECT_NEAR(ham.dh_ab.data()[k], dh.data()[k], 1e-14);
}

TEST_F(Scaling, NonOrthogonalModelWithoutOverlapFormIsRefused) {
  const auto model = make_model({mask_sp, mask_s}, true, 11);
  for (bool derivatives : {false, true}) {
    auto s = make_kpm_system(*model, kpm_cluster());
    double a = 0.0, b = 0.0;
    if (derivatives)
      EXPECT_THROW(scale_dh_ab(s->ham(), -1.0, 3.0, a, b, false), ProgramStop);
    else
      EXPECT_THROW(scale_h_ab(s->ham(), -1.0, 3.0, a, b, false), ProgramStop);
    const std::string err = error_file();
    EXPECT_NE(err.find("calc_hbar not yet available"), std::string::npos) << err;
    EXPECT_NE(err.find(derivatives ? "scale_dh_ab" : "scale_h_ab"), std::string::npos) << err;
    close_all_units();
    open_units();
  }
}

TEST_F(Scaling, BoundsThatSpanNoIntervalAreRefused) {
  const auto model = make_model({mask_sp, mask_s}, false, 11);
  auto s = make_kpm_system(*model, kpm_cluster());
  const RealArray2 h = s->ham().h_ab;
  double a = 0.0, b = 0.0;
  EXPECT_THROW(scale_h_ab(s->ham(), 1.5, 1.5, a, b, false), ProgramStop);
  EXPECT_NE(error_file().find("span no interval"), std::string::npos) << error_file();
  EXPECT_TRUE(stored_equal(s->ham().h_ab, h));
}

}  // namespace
}  // namespace korv::test
