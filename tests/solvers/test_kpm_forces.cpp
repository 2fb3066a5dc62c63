// Tests of the forces of the kernel polynomial method: central finite differences of the KPM band
// energy (at fixed bounds, so at fixed scaling) over a table of moment counts and models, the
// approach to the forces of the diagonalisation, the consistency line and the clearing of the
// force array.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "kpm_test_util.hpp"

namespace korv::test {
namespace {

/// Displacement of the central differences, Angstrom.
constexpr double step = 1e-4;

/// Bounds given to every calculation of a test, so that the scaling of H
/// stays the same at every displaced geometry.
constexpr double e_lo = -11.0, e_hi = 0.0;

/// Electrons of the cluster: three filled states, the Fermi level in a gap of 3 eV.
constexpr double n_electrons = 6.0;

/// The KPM band energy of the geometry, eV. The Fermi-angle search stops
/// once the count per spin is met within 1e-10, which moves the energy by up
/// to 2a E'(phi)/N'(phi) times that miss, more than a central difference of
/// 1e-4 Angstrom tolerates; the energy is brought to the exact count to first
/// order in the miss.
double kpm_energy(const tb_model_type& model, const Geometry& g, int n_moments,
                  double electrons = n_electrons) {
  auto s = make_kpm_system(model, g, n_moments, electrons, 'J', e_lo, e_hi);
  double e_band = 0.0, e_fermi = 0.0;
  kpm_calc_energy(s->ks, s->ham(), e_band, e_fermi);
  kpm_state_type& ks = s->ks;
  kpm_calc_sf_coeff(ks.phi_f, ks);
  double de = 0.0, dn = 0.0;
  for (int k = 0; k <= ks.n_moments; ++k) {
    de += ks.cp(k) * ks.mu(k);
    dn += ks.dp(k) * ks.mu(k);
  }
  const double miss = kpm_get_nelec_sf(ks.phi_f, ks) - 0.5 * electrons;
  return e_band - 2.0 * ks.scale_a * de / dn * miss;
}

/// KPM forces of the geometry (energy call, derivative blocks, force call) in f (3, N).
std::unique_ptr<KpmSystem> kpm_forces(const tb_model_type& model, const Geometry& g, int n_moments,
                                      double electrons = n_electrons) {
  auto s = make_kpm_system(model, g, n_moments, electrons, 'J', e_lo, e_hi);
  double e_band = 0.0, e_fermi = 0.0;
  kpm_calc_energy(s->ks, s->ham(), e_band, e_fermi);
  calc_hs_grad_real(s->ham(), s->ions(), s->ts->box);
  s->ions().f_of_t.fill(123.0);
  kpm_calc_forces(s->ks, s->ham(), s->ions().f());
  return s;
}

/// A model whose on-site energies do not depend on the neighbours.
std::unique_ptr<tb_model_type> fixed_onsite_model() {
  auto model = make_model({mask_sp, mask_s}, false, 11);
  model->env_onsite = false;
  for (int p = 1; p <= model->n_pairs; ++p)
    for (onsite_param_type* o : {&model->param(p).onsite_s, &model->param(p).onsite_p,
                                 &model->param(p).onsite_t2g, &model->param(p).onsite_eg})
      o->b = o->c = o->d = 0.0;
  return model;
}

struct ForceCase {
  const char* name;
  int n_moments;
  /// on-site energies depend on the neighbours
  bool env_onsite;
  /// electrons; off the gap the Fermi level sits on states
  double electrons;
};

void PrintTo(const ForceCase& c, std::ostream* os) { *os << c.name; }

class KpmForces : public KpmFiles, public ::testing::WithParamInterface<ForceCase> {};

TEST_P(KpmForces, AreMinusTheGradientOfTheKpmEnergy) {
  const ForceCase& c = GetParam();
  const auto model = c.env_onsite ? make_model({mask_sp, mask_s}, false, 11) : fixed_onsite_model();
  const Geometry g = kpm_cluster();
  auto s = kpm_forces(*model, g, c.n_moments, c.electrons);
  const ions_type& ions = s->ions();
  double largest = 0.0;
  for (std::size_t i = 0; i < g.pos.size(); ++i)
    for (int x = 0; x < 3; ++x) {
      Geometry gp = g, gm = g;
      gp.pos[i][static_cast<std::size_t>(x)] += step;
      gm.pos[i][static_cast<std::size_t>(x)] -= step;
      const double fd = -(kpm_energy(*model, gp, c.n_moments, c.electrons) -
                          kpm_energy(*model, gm, c.n_moments, c.electrons)) /
                        (2.0 * step);
      const double f = ions.f(x + 1, static_cast<int>(i) + 1);
      largest = std::max(largest, std::abs(f));
      EXPECT_NEAR(f, fd, 5e-7) << "ion " << i + 1 << " component " << x + 1;
    }
  EXPECT_GT(largest, 0.1);
  // H and its derivatives are restored.
  EXPECT_LT(max_diff(s->dense_h(), make_kpm_system(*model, g)->dense_h(), s->n_dim()), 1e-13);
}

INSTANTIATE_TEST_SUITE_P(Cases, KpmForces,
                         ::testing::Values(ForceCase{"one_moment", 1, true, n_electrons},
                                           ForceCase{"two_moments", 2, true, n_electrons},
                                           ForceCase{"three_moments", 3, true, n_electrons},
                                           ForceCase{"odd_order", 25, true, n_electrons},
                                           ForceCase{"even_order", 60, true, n_electrons},
                                           ForceCase{"fixed_onsite", 40, false, n_electrons},
                                           ForceCase{"level_on_states", 40, true, 7.0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(KpmFiles, ManyMomentsGiveTheForcesOfTheDiagonalisation) {
  // The band energy of the filled states from LAPACK at displaced
  // geometries: its central differences are the forces of the
  // diagonalisation, which the KPM forces approach in a gapped system.
  const auto model = make_model({mask_sp, mask_s}, false, 11);
  const Geometry g = kpm_cluster();
  auto band = [&](const Geometry& geo) {
    const std::vector<double> w = dense_eigenvalues(make_kpm_system(*model, geo)->dense_h());
    double e = 0.0;
    for (int k = 0; k < static_cast<int>(n_electrons / 2); ++k) e += 2.0 * w[static_cast<std::size_t>(k)];
    return e;
  };
  const auto s = kpm_forces(*model, g, 400);
  for (std::size_t i = 0; i < g.pos.size(); ++i)
    for (int x = 0; x < 3; ++x) {
      Geometry gp = g, gm = g;
      gp.pos[i][static_cast<std::size_t>(x)] += step;
      gm.pos[i][static_cast<std::size_t>(x)] -= step;
      const double fd = -(band(gp) - band(gm)) / (2.0 * step);
      EXPECT_NEAR(s->ions().f(x + 1, static_cast<int>(i) + 1), fd, 2e-3) << i + 1 << " " << x + 1;
    }
}

TEST_F(KpmFiles, ConsistencyLineGivesHalfTheElectrons) {
  const auto model = make_model({mask_sp, mask_s}, false, 11);
  ::testing::internal::CaptureStdout();
  auto s = kpm_forces(*model, kpm_cluster(), 30);
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::size_t at = out.find(" SF in forces");
  ASSERT_NE(at, std::string::npos) << out;
  std::istringstream in(out.substr(at + 13));
  double e = 0.0, n = 0.0;
  in >> e >> n;
  EXPECT_NEAR(n, 0.5 * n_electrons, 1e-10);
  EXPECT_NEAR(e, kpm_get_energy_sf(s->ks.phi_f, s->ks), 1e-12);
}

TEST_F(KpmFiles, IonWithoutNeighboursGetsNoForce) {
  // An ion far from the cluster: only its own on-site block, no force at
  // all, whatever the force array held before.
  const auto model = make_model({mask_sp, mask_s}, false, 11);
  Geometry g = kpm_cluster();
  g.pos.push_back({30.0, 0.0, 0.0});
  g.type.push_back(2);
  auto s = kpm_forces(*model, g, 30, n_electrons + 1.0);
  ASSERT_EQ(s->ham().desc.n_blocks(7), 1);
  for (int x = 1; x <= 3; ++x) EXPECT_EQ(s->ions().f(x, 7), 0.0);
  for (int x = 1; x <= 3; ++x) EXPECT_NE(s->ions().f(x, 1), 123.0);
}

}  // namespace
}  // namespace korv::test
