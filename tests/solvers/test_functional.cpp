// The unconstrained orbital functional of two real models: its minimum against the diagonalisation,
// its gradient, line polynomial and forces against finite differences, and the exact line step
// against a scan of the functional along the line.
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <ostream>
#include <string>

#include "cg_test_util.hpp"
#include "core/settings_module.hpp"
#include "solvers/min_module.hpp"

namespace korv {
namespace {

using namespace test;

/// A model and a cluster with the settings of one calculation.
struct Case {
  std::string label;
  bool silicon = false;  // Si5 with the non-orthogonal model, else Ti4C4 with the orthogonal one
  bool scc = false;
  double eta = 0.0;        // energy shift of the functional, eV
  double scc_shift = 0.0;  // the charge record's own shift, eV
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.label; }

ClusterSetup setup_of(const Case& c, bool fixed_onsite = false) {
  ClusterSetup s = c.silicon ? si5_setup() : ti4c4_setup();
  s.scc = c.scc;
  s.hubbard_u = 2.5;
  s.fixed_onsite = fixed_onsite;
  return s;
}

std::string label_of(const ::testing::TestParamInfo<Case>& info) { return info.param.label; }

class Functional : public RunFilesTest, public ::testing::WithParamInterface<Case> {
 protected:
  void SetUp() override {
    RunFilesTest::SetUp();
    cl = make_cluster(setup_of(GetParam()));
    cl->scc.shift = GetParam().scc_shift;
  }
  std::unique_ptr<Cluster> cl;
};

const Case functional_cases[] = {
    {"OrthogonalTiC", false, false, 4.0, 0.0},
    {"OrthogonalTiCCharges", false, true, 4.0, 0.0},
    {"NonOrthogonalSi", true, false, 3.0, 0.0},
    {"NonOrthogonalSiCharges", true, true, 3.0, 0.0},
    {"NonOrthogonalSiChargesOwnShift", true, true, 3.0, 0.7},
};

// The gradient G is minus half the derivative of E with respect to C: along
// any direction D, dE/dt (C + t D) = -2 sum(G D).
TEST_P(Functional, GradientMatchesFiniteDifferences) {
  const double eta = GetParam().eta;
  RealArray2 c = cl->cg.wf.mat;
  for (unsigned seed : {5u, 6u, 7u}) {
    RealArray2 d = c;
    fill_random(d, seed);
    const double e0 = energy_at(*cl, c, eta);
    const RealArray2 g = cl->cg.grad.mat;
    double analytic = 0.0;
    for (std::int64_t k = 0; k < g.size(); ++k) analytic -= 2.0 * g.data()[k] * d.data()[k];
    constexpr double h = 1e-5;
    RealArray2 cp = c, cm = c;
    for (std::int64_t k = 0; k < c.size(); ++k) {
      cp.data()[k] += h * d.data()[k];
      cm.data()[k] -= h * d.data()[k];
    }
    const double fd = (energy_at(*cl, cp, eta) - energy_at(*cl, cm, eta)) / (2.0 * h);
    EXPECT_NEAR(analytic, fd, 1e-6 * (std::abs(fd) + std::abs(e0))) << "seed " << seed;
  }
}

// E(C + l d) is a polynomial in l (degree 4, or 8 with charges): the line
// polynomial must give it at every l, and its slope at 0 must be the
// finite-difference slope.
TEST_P(Functional, LinePolynomialIsTheFunctionalAlongTheLine) {
  const double eta = GetParam().eta;
  const RealArray2 c = cl->cg.wf.mat;
  RealArray2 d = c;
  fill_random(d, 9);
  for (double& v : d.flat()) v *= 0.6;

  RealArray1 poly;
  poly.allocate({0}, {GetParam().scc ? 8 : 4});
  poly.fill(0.0);
  poly(0) = energy_at(*cl, c, eta);
  std::copy(d.data(), d.data() + d.size(), cl->cg.dir.mat.data());
  calc_line_poly(cl->ham, cl->cg, cl->scc, eta, poly);

  auto along = [&](double l) {
    RealArray2 x = c;
    for (std::int64_t k = 0; k < x.size(); ++k) x.data()[k] += l * d.data()[k];
    return energy_at(*cl, x, eta);
  };
  double scale = 0.0;
  for (std::int64_t k = 0; k <= poly.ubound(1); ++k) scale += std::abs(poly(k));
  for (double l : {-0.4, 0.15, 0.5, 0.85, 1.3}) {
    double p = 0.0;
    for (std::int64_t k = poly.ubound(1); k >= 0; --k) p = p * l + poly(k);
    EXPECT_NEAR(p, along(l), 1e-11 * scale * std::pow(1.0 + std::abs(l), 8)) << "l = " << l;
  }
  constexpr double h = 1e-5;
  const double slope = (along(h) - along(-h)) / (2.0 * h);
  EXPECT_NEAR(poly(1), slope, 1e-6 * scale);
  if (GetParam().scc) {
    // The charge energy reaches the top degree: the terms above four are there.
    EXPECT_NE(poly(8), 0.0);
  }
}

// The exact line step along the steepest-descent direction is the first
// minimum of E along the line, found here by scanning E itself.
TEST_P(Functional, LineStepIsTheFirstMinimumOfAScan) {
  const double eta = GetParam().eta;
  const RealArray2 c = cl->cg.wf.mat;
  const int degree = GetParam().scc ? 8 : 4;
  RealArray1 poly, roots;
  poly.allocate({0}, {degree});
  roots.allocate({0}, {degree - 2});
  poly.fill(0.0);
  reset_cg_state(cl->cg);
  setup_heff(cl->ham, cl->scc, eta);
  poly(0) = calc_gradient(cl->ham, cl->cg, cl->scc, eta);
  update_cg_state(cl->cg, 0.0, 0);
  const RealArray2 d = cl->cg.dir.mat;
  calc_line_poly(cl->ham, cl->cg, cl->scc, eta, poly);
  double lambda = -1.0;
  solve_line_min(poly, roots, lambda);
  ASSERT_GT(lambda, 0.0);

  auto along = [&](double l) {
    RealArray2 x = c;
    for (std::int64_t k = 0; k < x.size(); ++k) x.data()[k] += l * d.data()[k];
    return energy_at(*cl, x, eta);
  };
  // Scan until the functional rises again.
  const double step = lambda / 200.0;
  double best_l = 0.0, best_e = along(0.0);
  for (int k = 1; k <= 1000; ++k) {
    const double e = along(k * step);
    if (e > best_e) break;
    best_l = k * step;
    best_e = e;
  }
  EXPECT_NEAR(lambda, best_l, step);
  EXPECT_LE(along(lambda), best_e + 1e-10 * std::abs(best_e));
  EXPECT_LT(along(lambda), poly(0));
}

INSTANTIATE_TEST_SUITE_P(Models, Functional, ::testing::ValuesIn(functional_cases), label_of);

// ---------------------------------------------------------------------------
// The minimum
// ---------------------------------------------------------------------------

struct MinimumCase {
  std::string label;
  bool silicon;
  double eta;  // eV; above every level of H, so the functional is bounded below
};

void PrintTo(const MinimumCase& c, std::ostream* os) { *os << c.label; }

class Minimum : public RunFilesTest, public ::testing::WithParamInterface<MinimumCase> {};

// At its minimum the functional is 2 Tr(Ss (Hs - eta Ss)) + eta N0 with C'SC
// = I spanning the lowest states: twice the sum of the lowest n_states levels
// of H c = e S c for the neutral cluster (N0 = 2 n_states).
TEST_P(Minimum, IsTwiceTheSumOfTheLowestLevels) {
  Case c;
  c.silicon = GetParam().silicon;
  auto cl = make_cluster(setup_of(c));
  const std::vector<double> levels = dense_levels(cl->ham);
  ASSERT_LT(levels.back(), GetParam().eta);
  ASSERT_GT(
      levels[static_cast<std::size_t>(cl->n_states)] - levels[static_cast<std::size_t>(cl->n_states - 1)],
      0.05)
      << "the cluster needs a gap above its occupied levels";
  const double reference = 2.0 * std::accumulate(levels.begin(), levels.begin() + cl->n_states, 0.0);

  elec_algo_type ea;
  ea.current = 1;
  ea.eta = GetParam().eta;
  ea.max_elec_iter = 4000;
  ea.elec_energy_tol = 1e-14;
  ea.elec_charge_tol = 1e-12;
  RealArray1 eloc(cl->ions().total_n_ions);
  const double e = min_cg_wf(cl->ham, cl->cg, cl->scc, ea, true, false, eloc);
  EXPECT_NEAR(e, reference, 1e-8 * std::abs(reference)) << "levels sum " << reference;

  // The minimising orbitals are S-orthonormal and carry the electrons.
  double defect = 0.0;
  for (int j = 1; j <= cl->n_states; ++j)
    for (int i = 1; i <= cl->n_states; ++i)
      defect = std::max(defect, std::abs(cl->cg.dm_s.mat(i, j) - (i == j ? 1.0 : 0.0)));
  EXPECT_LT(defect, 1e-5);
  EXPECT_NEAR(charge_total(cl->cg, cl->scc), cl->scc.n0, 1e-8);
}

INSTANTIATE_TEST_SUITE_P(Models, Minimum,
                         ::testing::Values(MinimumCase{"OrthogonalTi4C4", false, 50.0},
                                           MinimumCase{"NonOrthogonalSi5", true, 50.0}),
                         [](const auto& info) { return info.param.label; });

// ---------------------------------------------------------------------------
// Forces
// ---------------------------------------------------------------------------

class Forces : public RunFilesTest, public ::testing::WithParamInterface<Case> {};

// The forces of the functional at fixed coefficients are minus the
// derivatives of E with respect to the ion positions; any C will do.
TEST_P(Forces, MatchFiniteDifferencesOfTheFunctional) {
  auto cl = make_cluster(setup_of(GetParam(), true));
  cl->scc.shift = GetParam().scc_shift;
  const double eta = GetParam().eta;
  ions_type& ions = cl->ions();
  const int n = ions.total_n_ions;
  const RealArray2 c = cl->cg.wf.mat;

  energy_at(*cl, c, eta);
  calc_hs_grad_real(cl->ham, ions, cl->box);
  ions.f_of_t.fill(0.0);
  const LogArray1 boost(n);
  forces_cg_min(cl->ham, ions, cl->cg, cl->scc, eta, 1.0, boost);
  RealArray2 f(3, n);
  double f_max = 0.0;
  for (int i = 1; i <= n; ++i)
    for (int k = 1; k <= 3; ++k) {
      f(k, i) = ions.f(k, i);
      f_max = std::max(f_max, std::abs(f(k, i)));
    }
  ASSERT_GT(f_max, 0.1);

  constexpr double h = 1e-4;
  for (int i = 1; i <= n; ++i)
    for (int k = 1; k <= 3; ++k) {
      const double r0 = ions.r(k, i);
      ions.r(k, i) = r0 + h;
      cl->rebuild();
      const double ep = energy_at(*cl, c, eta);
      ions.r(k, i) = r0 - h;
      cl->rebuild();
      const double em = energy_at(*cl, c, eta);
      ions.r(k, i) = r0;
      EXPECT_NEAR(f(k, i), -(ep - em) / (2.0 * h), 2e-6 * f_max) << "ion " << i << " component " << k;
    }
  cl->rebuild();
}

INSTANTIATE_TEST_SUITE_P(Models, Forces, ::testing::ValuesIn(functional_cases), label_of);

TEST_F(RunFilesTest, ForcesRefuseEnvironmentDependentOnSiteEnergies) {
  Case c;
  auto cl = make_cluster(setup_of(c));
  ASSERT_TRUE(cl->model.env_onsite);
  energy_at(*cl, cl->cg.wf.mat, 0.0);
  const LogArray1 boost(cl->ions().total_n_ions);
  EXPECT_THROW(forces_cg_min(cl->ham, cl->ions(), cl->cg, cl->scc, 0.0, 1.0, boost), ProgramStop);
  const std::string err = error_file();
  EXPECT_NE(err.find("ON-SITE ENV DEPENDANT NOT IMPLEMENTED YET"), std::string::npos) << err;
  EXPECT_NE(err.find("Occured in procedure forces_cg_min in module unconst_ftn_module"), std::string::npos);
}

}  // namespace
}  // namespace korv
