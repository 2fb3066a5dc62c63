// Tests of the energy side of the kernel polynomial method: band energy and Fermi level of a gapped
// cluster against its diagonalisation as the moment count grows, the closed forms and their
// coefficients against each other and against finite differences, the Fermi-angle search, the
// bounds line, the convergence table, the density of states and the refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <sstream>
#include <string>
#include <vector>

#include "core/error_module.hpp"
#include "core/io_module.hpp"
#include "kpm_test_util.hpp"
#include "solvers/lanczos_module.hpp"
#include "solvers/moments_module.hpp"
#include "text_patterns.hpp"

namespace korv::test {
namespace {

/// The cluster's model: sp and s species, orthogonal, with environment-dependent on-site terms.
std::unique_ptr<tb_model_type> cluster_model() { return make_model({mask_sp, mask_s}, false, 11); }

/// Diagonalisation of the cluster: eigenvalues, and the filling of the
/// largest gap among the middle states, so that the system is gapped.
struct Gapped {
  std::vector<double> w;
  int n_occ = 0;
  double n_electrons() const { return 2.0 * n_occ; }
  double homo() const { return w[static_cast<std::size_t>(n_occ - 1)]; }
  double lumo() const { return w[static_cast<std::size_t>(n_occ)]; }
  /// band energy of both spins, eV
  double e_band() const {
    double e = 0.0;
    for (int i = 0; i < n_occ; ++i) e += 2.0 * w[static_cast<std::size_t>(i)];
    return e;
  }
};

Gapped gapped(KpmSystem& s) {
  Gapped g;
  g.w = dense_eigenvalues(s.dense_h());
  const int n = static_cast<int>(g.w.size());
  double best = -1.0;
  for (int i = n / 4; i <= 3 * n / 4; ++i)
    if (g.w[static_cast<std::size_t>(i)] - g.w[static_cast<std::size_t>(i - 1)] > best) {
      best = g.w[static_cast<std::size_t>(i)] - g.w[static_cast<std::size_t>(i - 1)];
      g.n_occ = i;
    }
  return g;
}

/// A state with moments of the cluster's scaled H and Jackson factors for N.
struct Moments {
  std::unique_ptr<KpmSystem> s;
  Gapped g;
};

Moments cluster_moments(const tb_model_type& model, int n) {
  Moments m;
  m.s = make_kpm_system(model, kpm_cluster());
  m.g = gapped(*m.s);
  KpmSystem& s = *m.s;
  kpm_state_alloc(s.ks, n);
  kpm_state_init(s.ks, s.ham(), 'J', s.elec, m.g.n_electrons(), false, 2, m.g.w.front() - 0.5,
                 m.g.w.back() + 0.5);
  scale_h_ab(s.ham(), s.ks.kpm_emin, s.ks.kpm_emax, s.ks.scale_a, s.ks.shift_b, false);
  calc_mu(s.ham(), s.ks.pdist, s.ks.mu, n, false);
  rescale_h_ab(s.ham(), s.ks.scale_a, s.ks.shift_b, false);
  return m;
}

// ---------------------------------------------------------------------------
// Energy and Fermi level against the diagonalisation
// ---------------------------------------------------------------------------

using KpmEnergy = KpmFiles;

TEST_F(KpmEnergy, GappedClusterApproachesTheDiagonalisation) {
  const auto model = cluster_model();
  const Gapped ref = gapped(*make_kpm_system(*model, kpm_cluster()));
  ASSERT_GT(ref.lumo() - ref.homo(), 0.5) << "the cluster is not gapped";

  double last_error = 1e300;
  for (int n : {10, 20, 40, 80, 160, 320}) {
    auto s = make_kpm_system(*model, kpm_cluster(), n, ref.n_electrons());
    double e_band = 0.0, e_fermi = 0.0;
    kpm_calc_energy(s->ks, s->ham(), e_band, e_fermi);
    const double error = std::abs(e_band - ref.e_band());
    // The error falls by well over half with every doubling of the moments.
    EXPECT_LT(error, last_error / 3.0) << "N = " << n << ": " << e_band << " against " << ref.e_band();
    last_error = error;
    if (n >= 40) {
      EXPECT_GT(e_fermi, ref.homo()) << n;
      EXPECT_LT(e_fermi, ref.lumo()) << n;
    }
    // H is restored and the Fermi angle is that of the level.
    EXPECT_NEAR(e_fermi, s->ks.scale_a * std::cos(s->ks.phi_f) + s->ks.shift_b, 1e-12);
    EXPECT_NEAR(kpm_get_nelec_sf(s->ks.phi_f, s->ks), 0.5 * ref.n_electrons(), 1e-10);
  }
  EXPECT_LT(last_error, 1e-4);
}

TEST_F(KpmEnergy, UniformModelTakesTheFixedSizeMoments) {
  // Four orbitals on every ion: the energy step takes the fixed-size
  // routine, passes of two ions; the general routine gives the same energy.
  auto model = make_model({mask_sp}, false, 13);
  ASSERT_TRUE(model->uniform_size);
  double e_fixed = 0.0, e_general = 0.0, ef = 0.0;
  {
    auto s = make_kpm_system(*model, helix(7), 60, 12.0, 'J', -25.0, 20.0);
    kpm_calc_energy(s->ks, s->ham(), e_fixed, ef);
  }
  flush_unit(timings_unit);
  int rates = 0;
  for (const std::string& l : read_lines("timings")) rates += l.find("calc_mu_new_XNB") != std::string::npos;
  EXPECT_EQ(rates, 4);
  model->uniform_size = false;
  {
    auto s = make_kpm_system(*model, helix(7), 60, 12.0, 'J', -25.0, 20.0);
    kpm_calc_energy(s->ks, s->ham(), e_general, ef);
  }
  EXPECT_NEAR(e_fixed, e_general, 1e-10 * std::abs(e_general));
}

TEST_F(KpmEnergy, StoredHamiltonianIsRestored) {
  const auto model = cluster_model();
  auto s = make_kpm_system(*model, kpm_cluster(), 40, 10.0);
  const RealArray2 h = s->ham().h_ab;
  double e_band = 0.0, e_fermi = 0.0;
  kpm_calc_energy(s->ks, s->ham(), e_band, e_fermi);
  for (std::int64_t k = 0; k < h.size(); ++k)
    EXPECT_NEAR(s->ham().h_ab.data()[k], h.data()[k], 1e-14 * (1.0 + std::abs(h.data()[k])));
}

// ---------------------------------------------------------------------------
// Closed forms and coefficients
// ---------------------------------------------------------------------------

TEST_F(KpmEnergy, CountRunsFromAllStatesToNone) {
  const auto model = cluster_model();
  Moments m = cluster_moments(*model, 30);
  const kpm_state_type& ks = m.s->ks;
  EXPECT_NEAR(kpm_get_nelec_sf(0.0, ks), ks.g(0) * ks.mu(0), 1e-12);
  EXPECT_NEAR(kpm_get_nelec_sf(0.0, ks), m.s->n_dim(), 1e-12);
  EXPECT_NEAR(kpm_get_nelec_sf(std::numbers::pi, ks), 0.0, 1e-12);
  for (double phi : {0.0, 0.3, 1.2, 2.0, 3.0}) {
    EXPECT_NEAR(kpm_get_energy_sd(phi, ks), kpm_get_energy_ai(phi, ks), 1e-12) << phi;
  }
}

TEST_F(KpmEnergy, CoefficientsAreTheDerivativesOfTheClosedForms) {
  const auto model = cluster_model();
  Moments m = cluster_moments(*model, 30);
  kpm_state_type& ks = m.s->ks;
  const int n = ks.n_moments;
  for (double phi : {0.4, 1.3, 2.6}) {
    kpm_calc_sf_coeff(phi, ks);
    EXPECT_NEAR(kpm_get_nelec_c(ks), kpm_get_nelec_sf(phi, ks), 1e-12);
    EXPECT_NEAR(kpm_get_energy_c(ks), kpm_get_energy_sf(phi, ks), 1e-12);
    // c and d are linear in the moments: each one's derivative by a change of mu_k.
    for (int k : {0, 1, 2, 9, n}) {
      const double mu_k = ks.mu(k), h = 0.01;
      ks.mu(k) = mu_k + h;
      const double ep = kpm_get_energy_sf(phi, ks), np = kpm_get_nelec_sf(phi, ks);
      ks.mu(k) = mu_k - h;
      const double em = kpm_get_energy_sf(phi, ks), nm = kpm_get_nelec_sf(phi, ks);
      ks.mu(k) = mu_k;
      EXPECT_NEAR(ks.c(k), (ep - em) / (2.0 * h), 1e-11) << k;
      EXPECT_NEAR(ks.d(k), (np - nm) / (2.0 * h), 1e-11) << k;
    }
    // cp and dp are the derivatives of c and d with respect to the angle.
    kpm_state_type plus = ks, minus = ks;
    const double h = 1e-6;
    kpm_calc_sf_coeff(phi + h, plus);
    kpm_calc_sf_coeff(phi - h, minus);
    for (int k = 0; k <= n; ++k) {
      EXPECT_NEAR(ks.cp(k), (plus.c(k) - minus.c(k)) / (2.0 * h), 1e-8) << k;
      EXPECT_NEAR(ks.dp(k), (plus.d(k) - minus.d(k)) / (2.0 * h), 1e-8) << k;
    }
  }
  // The term of mu_(N+1), which E(phi) reads and c leaves out.
  const double phi = 1.1;
  kpm_calc_sf_coeff(phi, ks);
  ks.mu(n + 1) = 0.37;
  EXPECT_NEAR(kpm_get_energy_sf(phi, ks) - kpm_get_energy_c(ks),
              -ks.g(n) * 0.37 * std::sin(n * phi) / (n * std::numbers::pi), 1e-13);
  ks.mu(n + 1) = 0.0;
  // The damped-moment form: its coefficients give the integral of x rho.
  kpm_calc_sd_coeff(phi, ks);
  EXPECT_NEAR(kpm_get_energy_c(ks), kpm_get_energy_sd(phi, ks), 1e-12);
  EXPECT_NEAR(kpm_get_nelec_c(ks), kpm_get_nelec_sf(phi, ks), 1e-12);
}

/// The scaled band energy per spin at the Fermi angle of `target` states.
double energy_at_fixed_count(kpm_state_type& ks, double target) {
  double phi = 1.2;
  kpm_find_phi_f(ks, phi, target, 1e-12, kpm_get_nelec_sf);
  return kpm_get_energy_sf(phi, ks);
}

TEST_F(KpmEnergy, EnergyAtFixedCountMovesWithTheMomentsAsDeDmuSays) {
  const auto model = cluster_model();
  Moments m = cluster_moments(*model, 30);
  kpm_state_type& ks = m.s->ks;
  // A count that puts the Fermi level on the states above the gap, where the
  // density of states is large and the angle follows the moments smoothly.
  const double target = 0.5 * m.g.n_electrons() + 0.4;
  double phi = 1.2;
  kpm_find_phi_f(ks, phi, target, 1e-12, kpm_get_nelec_sf);
  kpm_calc_sf_coeff(phi, ks);
  kpm_calc_de_dmu(ks);
  const RealArray1 de_dmu = ks.de_dmu;
  for (int k : {1, 2, 5, 17, 30}) {
    const double mu_k = ks.mu(k), h = 1e-4;
    ks.mu(k) = mu_k + h;
    const double ep = energy_at_fixed_count(ks, target);
    ks.mu(k) = mu_k - h;
    const double em = energy_at_fixed_count(ks, target);
    ks.mu(k) = mu_k;
    EXPECT_NEAR(de_dmu(k), (ep - em) / (2.0 * h), 1e-7) << k;
  }
}

TEST_F(KpmEnergy, OneLevelGivesAStepAtItsAngle) {
  // mu_k = cos(k theta_0): a single level at x_0 = cos(theta_0).
  kpm_state_type ks;
  kpm_state_alloc(ks, 400);
  calc_gibbs_factors('J', ks.g, 400);
  const double theta_0 = 1.0;
  for (int k = 0; k <= 400; ++k) ks.mu(k) = std::cos(k * theta_0);
  EXPECT_NEAR(kpm_get_nelec_sf(theta_0 - 0.1, ks), 1.0, 1e-3);
  EXPECT_NEAR(kpm_get_nelec_sf(theta_0 + 0.1, ks), 0.0, 1e-3);
  EXPECT_NEAR(kpm_get_nelec_sf(theta_0, ks), 0.5, 0.05);
  // Its energy below the top of the interval is x_0 once the step is passed.
  EXPECT_NEAR(kpm_get_energy_sf(theta_0 - 0.1, ks), std::cos(theta_0), 1e-3);
  EXPECT_NEAR(kpm_get_energy_sd(theta_0 - 0.1, ks), std::cos(theta_0), 1e-3);
}

TEST_F(KpmEnergy, OrdersBeyondTheTableOfReciprocals) {
  // 1/(k pi) is tabulated to k = 10000; higher orders take it computed.
  const int n = 10050;
  kpm_state_type ks;
  kpm_state_alloc(ks, n);
  calc_gibbs_factors('J', ks.g, n);
  const double theta_0 = 2.0;
  for (int k = 0; k <= n; ++k) ks.mu(k) = std::cos(k * theta_0);
  EXPECT_NEAR(kpm_get_nelec_sf(theta_0 - 0.01, ks), 1.0, 1e-4);
  EXPECT_NEAR(kpm_get_nelec_sf(theta_0 + 0.01, ks), 0.0, 1e-4);
  EXPECT_NEAR(kpm_get_energy_sd(theta_0 - 0.01, ks), kpm_get_energy_ai(theta_0 - 0.01, ks), 1e-12);
  kpm_calc_sf_coeff(theta_0 - 0.01, ks);
  EXPECT_NEAR(kpm_get_nelec_c(ks), kpm_get_nelec_sf(theta_0 - 0.01, ks), 1e-12);
}

TEST_F(KpmEnergy, VanishingDensityAtTheFermiLevelLeavesNoForceWeights) {
  kpm_state_type ks;
  kpm_state_alloc(ks, 20);
  calc_gibbs_factors('J', ks.g, 20);
  kpm_calc_sf_coeff(1.0, ks);
  EXPECT_THROW(kpm_calc_de_dmu(ks), ProgramStop);
  EXPECT_NE(error_file().find("density of states vanishes at the Fermi level"), std::string::npos);
}

// ---------------------------------------------------------------------------
// Fermi-angle search
// ---------------------------------------------------------------------------

std::vector<double> angles_tried;

/// A decreasing count 2 - phi that records where it is evaluated.
double recorded_count(double phi, const kpm_state_type&) {
  angles_tried.push_back(phi);
  return 2.0 - phi;
}

TEST(KpmFermiAngle, StepsHalveFromAQuarterOfPi) {
  kpm_state_type ks;
  angles_tried.clear();
  double phi = 1.2;
  // Target 0.7: the count at 1.2 is above it, so the angle moves up first.
  kpm_find_phi_f(ks, phi, 0.7, 1e-10, recorded_count);
  ASSERT_GE(angles_tried.size(), 3u);
  EXPECT_EQ(angles_tried[0], 1.2);
  EXPECT_DOUBLE_EQ(angles_tried[1], 1.2 + std::numbers::pi / 4.0);
  EXPECT_DOUBLE_EQ(angles_tried[2], 1.2 + std::numbers::pi / 4.0 - std::numbers::pi / 8.0);
  EXPECT_NEAR(phi, 1.3, 1e-10);
}

TEST_F(KpmEnergy, ZeroDampingFactorsFindNoFermiLevel) {
  const auto model = cluster_model();
  auto s = make_kpm_system(*model, kpm_cluster(), 30, 10.0, 'X', -25.0, 15.0);
  double e_band = 0.0, e_fermi = 0.0;
  EXPECT_THROW(kpm_calc_energy(s->ks, s->ham(), e_band, e_fermi), ProgramStop);
  EXPECT_NE(error_file().find("Could not locate ef"), std::string::npos) << error_file();
}

// ---------------------------------------------------------------------------
// Bounds, refusals
// ---------------------------------------------------------------------------

TEST_F(KpmEnergy, BoundsAreSearchedOnceAndReported) {
  const auto model = cluster_model();
  auto s = make_kpm_system(*model, kpm_cluster(), 40, 10.0);
  double e1 = 0.0, e2 = 0.0, ef = 0.0;
  kpm_calc_energy(s->ks, s->ham(), e1, ef);
  EXPECT_TRUE(s->ks.bounds_found);
  const double emin = s->ks.kpm_emin, emax = s->ks.kpm_emax;
  kpm_calc_energy(s->ks, s->ham(), e2, ef);
  EXPECT_EQ(s->ks.kpm_emin, emin);
  EXPECT_EQ(s->ks.kpm_emax, emax);
  EXPECT_NEAR(e2, e1, 1e-12 * std::abs(e1));
  // Given bounds are used as they are and not reported.
  auto given = make_kpm_system(*model, kpm_cluster(), 40, 10.0, 'J', emin - 1.0, emax + 1.0);
  kpm_calc_energy(given->ks, given->ham(), e2, ef);
  EXPECT_FALSE(given->ks.bounds_found);
  EXPECT_EQ(given->ks.kpm_emin, emin - 1.0);

  const std::vector<std::string> out = file_lines("OUTKORV");
  int lines = 0;
  for (const std::string& l : out)
    if (l.rfind("eigenvalue interval from Lanczos = [", 0) == 0) {
      ++lines;
      EXPECT_TRUE(test::matches(l,
                                "^eigenvalue interval from Lanczos = \\[[ -]0?\\.\\d{4}E[-+]\\d\\d:"
                                "[ -]0?\\.\\d{4}E[-+]\\d\\d\\] found in  50 iterations$"))
          << l;
    }
  EXPECT_EQ(lines, 1);
}

TEST_F(KpmEnergy, BoundsThatCutTheSpectrumAreRefused) {
  const auto model = cluster_model();
  const Gapped ref = gapped(*make_kpm_system(*model, kpm_cluster()));
  const double mid = 0.5 * (ref.w.front() + ref.w.back());
  auto s = make_kpm_system(*model, kpm_cluster(), 40, ref.n_electrons(), 'J', mid - 1.0, mid + 1.0);
  double e_band = 0.0, e_fermi = 0.0;
  EXPECT_THROW(kpm_calc_energy(s->ks, s->ham(), e_band, e_fermi), ProgramStop);
  EXPECT_NE(error_file().find("Rescaling of Hamiltonian failed"), std::string::npos) << error_file();
  EXPECT_NE(read_file("OUTKORV").find("eigenvalue interval from Lanczos = ["), std::string::npos);
}

TEST_F(KpmEnergy, NonOrthogonalModelIsRefused) {
  const auto model = make_model({mask_sp, mask_s}, true, 11);
  auto s = make_kpm_system(*model, kpm_cluster(), 40, 10.0);
  double e_band = 0.0, e_fermi = 0.0;
  EXPECT_THROW(kpm_calc_energy(s->ks, s->ham(), e_band, e_fermi), ProgramStop);
  EXPECT_NE(error_file().find("KPM doesn't work with non-orthogonal TB models"), std::string::npos);
}

class KpmNoMoments : public KpmFiles, public ::testing::WithParamInterface<int> {};

TEST_P(KpmNoMoments, EveryDriverRefusesARecordWithoutMoments) {
  const auto model = cluster_model();
  auto s = make_kpm_system(*model, kpm_cluster());
  kpm_state_alloc(s->ks, 0);
  kpm_state_init(s->ks, s->ham(), 'J', s->elec, 10.0, false, 2, -25.0, 15.0);
  double e = 0.0, ef = 0.0;
  switch (GetParam()) {
    case 0:
      EXPECT_THROW(kpm_calc_energy(s->ks, s->ham(), e, ef), ProgramStop);
      break;
    case 1:
      EXPECT_THROW(kpm_test_conv(s->ks, s->ham(), 5, 0, 5, 0.0, stdout_unit), ProgramStop);
      break;
    default:
      EXPECT_THROW(kpm_calc_forces(s->ks, s->ham(), s->ions().f()), ProgramStop);
  }
  EXPECT_NE(error_file().find("Number of moments must be non-zero"), std::string::npos) << error_file();
}

INSTANTIATE_TEST_SUITE_P(Drivers, KpmNoMoments, ::testing::Values(0, 1, 2));

// ---------------------------------------------------------------------------
// Convergence table and density of states
// ---------------------------------------------------------------------------

struct ConvCase {
  int n_last;
  /// rows of the table
  int rows;
};

void PrintTo(const ConvCase& c, std::ostream* os) {
  *os << "moments up to " << c.n_last << ", " << c.rows << " rows";
}

class KpmConvergence : public KpmFiles, public ::testing::WithParamInterface<ConvCase> {};

TEST_P(KpmConvergence, TableRowsAndTheEnergyOfTheLastOrder) {
  const ConvCase& c = GetParam();
  const auto model = cluster_model();
  const Gapped ref = gapped(*make_kpm_system(*model, kpm_cluster()));
  auto s = make_kpm_system(*model, kpm_cluster(), c.n_last, ref.n_electrons());
  const std::vector<std::string> rows = unit_lines(
      "conv.dat", [&](int unit) { kpm_test_conv(s->ks, s->ham(), 5, c.n_last, 5, ref.e_band(), unit); });
  ASSERT_EQ(rows.size(), static_cast<std::size_t>(c.rows));
  const int last = 5 * c.rows;
  EXPECT_EQ(s->ks.n_moments, last);
  EXPECT_TRUE(s->ks.bounds_found);
  double e_sf = 0.0;
  for (int r = 0; r < c.rows; ++r) {
    const std::string& row = rows[static_cast<std::size_t>(r)];
    ASSERT_EQ(row.size(), 5u + 4u * 17u) << row;
    EXPECT_EQ(std::stoi(row.substr(0, 5)), 5 * (r + 1));
    const double sd = std::stod(row.substr(5, 17)), sf = std::stod(row.substr(22, 17));
    EXPECT_NEAR(std::stod(row.substr(39, 17)), std::abs(sd - ref.e_band()), 1e-6 * std::abs(sd));
    EXPECT_NEAR(std::stod(row.substr(56, 17)), std::abs(sf - ref.e_band()), 1e-6 * std::abs(sf));
    e_sf = sf;
  }
  // The energy step with the order and the bounds the table left gives its
  // last row when that is the order of the moments (below it the table's
  // E(phi) also reads the computed moment N + 1).
  if (last == c.n_last) {
    double e_band = 0.0, e_fermi = 0.0;
    kpm_calc_energy(s->ks, s->ham(), e_band, e_fermi);
    EXPECT_NEAR(e_band, e_sf, 1e-7 * std::abs(e_sf));
  }
  flush_unit(out_unit);
  EXPECT_NE(read_file("OUTKORV").find("app.   eigenvalue interval = ["), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Orders, KpmConvergence, ::testing::Values(ConvCase{100, 20}, ConvCase{12, 2}));

TEST_F(KpmEnergy, DensityOfStatesIntegratesToTheCount) {
  const auto model = cluster_model();
  auto s = make_kpm_system(*model, kpm_cluster(), 60, 10.0);
  double e_band = 0.0, e_fermi = 0.0;
  kpm_calc_energy(s->ks, s->ham(), e_band, e_fermi);
  unit_lines("dos.dat", [&](int unit) { kpm_print_dos(s->ks, 2000, unit); });
  // Four values a record: energy, density, count below, energy integral.
  std::istringstream in(read_file("dos.dat"));
  std::vector<std::array<double, 4>> rows;
  for (std::array<double, 4> r{}; in >> r[0] >> r[1] >> r[2] >> r[3];) rows.push_back(r);
  ASSERT_EQ(rows.size(), 1999u);
  for (std::size_t i = 1; i < rows.size(); ++i) {
    ASSERT_GT(rows[i][0], rows[i - 1][0]);
    // Trapezoid of the density between two rows against the change of the count.
    const double area = 0.5 * (rows[i][1] + rows[i - 1][1]) * (rows[i][0] - rows[i - 1][0]);
    EXPECT_NEAR(rows[i][2] - rows[i - 1][2], area, 2e-3) << i;
  }
  EXPECT_NEAR(rows.front()[2], 0.0, 1e-2);
  EXPECT_NEAR(rows.back()[2], s->n_dim(), 1e-2);
}

}  // namespace
}  // namespace korv::test
