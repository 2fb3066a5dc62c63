// Tests of the ion initialisation: masses, degrees of freedom, derived time-step and thermostat
// coefficients, the start-velocity policy, the random start, rescaling and the centre-of-mass correction.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "core/error_module.hpp"
#include "core/io_module.hpp"
#include "core/random_module.hpp"
#include "core/settings_module.hpp"
#include "ions_test_util.hpp"
#include "neighbours/box_module.hpp"
#include "run_setup.hpp"
#include "structure/atomic_type_module.hpp"
#include "structure/ions_module.hpp"

namespace korv {
namespace {

/// Boltzmann constant, eV/K (the program's value).
constexpr double k_boltzmann = 8.617346718945237e-05;
/// Energies and momenta of a handful of ions near 300 K are of order 0.1 to 10;
/// the checks allow a few hundred roundings of such values.
constexpr double tol = 1e-10;

// Two species (silicon and carbon masses) of four and two ions.
constexpr double mass_si = 28.0855 * amu_to_internal;
constexpr double mass_c = 12.011 * amu_to_internal;

struct IonsInitTest : test::IonsFiles {
  void SetUp() override {
    random_reset();
    IonsFiles::SetUp();
    make({4, 2});
    ia.algorithm = 0;
    ia.n_steps = 10;
    ia.temperature = 300.0;
  }

  // A record with the given species counts (masses of Si, then C, then Si...)
  // and positions spread out along x.
  void make(const std::vector<int>& counts) {
    int n = 0;
    for (const int c : counts) n += c;
    ions_allocate_physical(box.ions, n, static_cast<int>(counts.size()));
    int i = 0;
    for (int s = 1; s <= box.ions.n_species; ++s) {
      box.ions.species(s).mass = s % 2 == 1 ? mass_si : mass_c;
      box.ions.n_ions(s) = counts[s - 1];
      for (int c = 0; c < counts[s - 1]; ++c) {
        box.ions.type(++i) = s;
        box.ions.r(1, i) = 1.5 * i;
      }
    }
    cell_allocate(box.cell);
    cell_init_a(box.cell, {10, 0, 0}, {0, 10, 0}, {0, 0, 10});
  }

  ions_type& ions() { return box.ions; }
  int n() { return box.ions.total_n_ions; }
  double m(int i) { return box.ions.species(box.ions.type(i)).mass; }

  // 0.5 sum m v^2 of level 1 over every component, from the test's own sum.
  double kinetic() {
    double e = 0.0;
    for (int i = 1; i <= n(); ++i)
      for (int k = 1; k <= 3; ++k) e += 0.5 * m(i) * ions().v(k, i) * ions().v(k, i);
    return e;
  }
  // Momentum of axis k over the free components of level t.
  double momentum(int k, int t = 1) {
    double p = 0.0;
    for (int i = 1; i <= n(); ++i)
      if (!ions().frozen(k, i)) p += m(i) * ions().v_of_t(k, i, t);
    return p;
  }
  int free_components() {
    int c = 0;
    for (int i = 1; i <= n(); ++i)
      for (int k = 1; k <= 3; ++k) c += ions().frozen(k, i) ? 0 : 1;
    return c;
  }
  double target_kinetic(double temperature) { return free_components() * 0.5 * temperature * k_boltzmann; }

  // File velocities: a distinct value on every component.
  void give_velocities() {
    ions().velocities_read = true;
    for (int i = 1; i <= n(); ++i)
      for (int k = 1; k <= 3; ++k) ions().v(k, i) = 0.001 * (k + 3 * i) * (i % 2 ? 1.0 : -1.0);
  }
  std::vector<double> velocities() {
    std::vector<double> v;
    for (int i = 1; i <= n(); ++i)
      for (int k = 1; k <= 3; ++k) v.push_back(ions().v(k, i));
    return v;
  }
  bool all_zero() {
    for (const double x : velocities())
      if (x != 0.0) return false;
    return true;
  }
};

// ---------------------------------------------------------------------------
// Masses, degrees of freedom and derived fields
// ---------------------------------------------------------------------------

TEST_F(IonsInitTest, MassesDegreesOfFreedomAndDerivedFields) {
  ions().frozen(2, 2) = true;
  for (int k = 1; k <= 3; ++k) ions().frozen(k, 5) = true;
  sys.step = 17;
  sys.time = 4.0;
  ia.dt = 0.5;
  ia.algorithm = 1;  // no dynamics: no velocities drawn, the temperature is dropped after K0
  ions_init(sys, ia);

  EXPECT_DOUBLE_EQ(ions().mass(1), mass_si);
  EXPECT_DOUBLE_EQ(ions().mass(2), mass_c);
  EXPECT_DOUBLE_EQ(ions().inv_mass(1) * mass_si, 1.0);
  EXPECT_EQ(ions().n_frozen, 4);
  EXPECT_EQ(ions().n_dof, 14);
  EXPECT_EQ(sys.step, 0);
  EXPECT_EQ(sys.time, 0.0);
  EXPECT_DOUBLE_EQ(ia.dt2, 0.25);
  EXPECT_DOUBLE_EQ(ia.inv_dt, 2.0);
  EXPECT_DOUBLE_EQ(ia.half_inv_dt, 1.0);
  EXPECT_DOUBLE_EQ(ia.half_dt, 0.25);
  EXPECT_NEAR(ia.K0, 14 * 0.5 * 300.0 * k_boltzmann, tol);
  EXPECT_EQ(ia.temperature, 0.0);
}

TEST_F(IonsInitTest, SpeciesWithoutMassIsFatal) {
  ions().species(2).mass = 0.0;
  EXPECT_THROW(ions_init(sys, ia), ProgramStop);
}

// ---------------------------------------------------------------------------
// Langevin coefficients
// ---------------------------------------------------------------------------

// Simpson's rule on [0, dt] with 2000 intervals.
double simpson(const std::function<double(double)>& f, double dt) {
  const int m = 2000;
  const double h = dt / m;
  double s = f(0.0) + f(dt);
  for (int j = 1; j < m; ++j) s += (j % 2 ? 4.0 : 2.0) * f(j * h);
  return s * h / 3.0;
}

TEST_F(IonsInitTest, LangevinStoermerForceWidth) {
  ia.thermostat = 2;
  ia.eom = 1;
  ia.friction = 0.01;
  ia.dt = 2.0;
  ions_init(sys, ia);
  // Fluctuation-dissipation: variance 2 gamma m k_B T / dt of the random force.
  for (int s = 1; s <= 2; ++s) {
    const double want = std::sqrt(2.0 * 0.01 * ions().mass(s) * 300.0 * k_boltzmann / 2.0);
    EXPECT_NEAR(ia.sigma_1(s) / want, 1.0, 1e-4) << "species " << s;  // 11604.5 is 1/k_B to 5 digits
  }
}

struct LangevinCase {
  double friction;
  double dt;
};

void PrintTo(const LangevinCase& c, std::ostream* os) { *os << "friction " << c.friction << ", dt " << c.dt; }

class LangevinVerlet : public IonsInitTest, public ::testing::WithParamInterface<LangevinCase> {};

// The increments of an Ornstein-Uhlenbeck velocity over one step,
//   dv = sqrt(2 gamma w) int_0^dt exp(-gamma u) dW,  dr = sqrt(2 gamma w) int_0^dt (1 - exp(-gamma u))/gamma
//   dW,
// have the variances and the covariance of the integrals below (w = k_B T / m).
TEST_P(LangevinVerlet, WidthsAndCorrelationMatchTheOrnsteinUhlenbeckIntegrals) {
  const double gamma = GetParam().friction, dt = GetParam().dt;
  ia.thermostat = 2;
  ia.eom = 2;
  ia.friction = gamma;
  ia.dt = dt;
  ions_init(sys, ia);
  ASSERT_EQ(ia.noise_r.extent(1), 3);
  ASSERT_EQ(ia.noise_r.extent(2), n());
  ASSERT_EQ(ia.noise_v.extent(2), n());
  for (int s = 1; s <= 2; ++s) {
    SCOPED_TRACE("species " + std::to_string(s));
    const double w = 300.0 / (ions().mass(s) * 11604.5);
    const double q = 2.0 * gamma * w;
    auto one_minus = [&](double u) { return -std::expm1(-gamma * u); };
    const double var_r = q * simpson([&](double u) { return std::pow(one_minus(u) / gamma, 2); }, dt);
    const double var_v = q * simpson([&](double u) { return std::exp(-2.0 * gamma * u); }, dt);
    const double cov = q * simpson([&](double u) { return std::exp(-gamma * u) * one_minus(u) / gamma; }, dt);
    EXPECT_NEAR(ia.sigma_1(s) * ia.sigma_1(s) / var_r, 1.0, 1e-9);
    EXPECT_NEAR(ia.sigma_v(s) * ia.sigma_v(s) / var_v, 1.0, 1e-9);
    EXPECT_NEAR(ia.rho_rv(s), cov / std::sqrt(var_r * var_v), 1e-9);
    EXPECT_GT(ia.rho_rv(s), 0.0);
    EXPECT_LT(ia.rho_rv(s), 1.0);
    EXPECT_NEAR(ia.rho_rv_c(s), std::sqrt(1.0 - ia.rho_rv(s) * ia.rho_rv(s)), 1e-12);
  }
  const double g = gamma * dt;
  EXPECT_NEAR(ia.c0, std::exp(-g), 1e-15);
  // c1 = (1 - c0)/g and c2 = (1 - c1)/g: the integrals of exp(-g x) and of (1 - x) exp(-g x) over [0, 1].
  EXPECT_NEAR(ia.c1, simpson([&](double x) { return std::exp(-g * x); }, 1.0), 1e-12);
  EXPECT_NEAR(ia.c2, simpson([&](double x) { return (1.0 - x) * std::exp(-g * x); }, 1.0), 1e-12);
}

INSTANTIATE_TEST_SUITE_P(IonsInit, LangevinVerlet,
                         ::testing::Values(LangevinCase{0.01, 1.0}, LangevinCase{0.5, 2.0},
                                           LangevinCase{0.05, 1.9}, LangevinCase{1e-9, 1.0}));

TEST_F(IonsInitTest, LangevinVerletLimitOfSmallFriction) {
  ia.thermostat = 2;
  ia.eom = 2;
  ia.friction = 1e-12;
  ions_init(sys, ia);
  EXPECT_NEAR(ia.rho_rv(1), std::sqrt(3.0) / 2.0, 1e-9);
  EXPECT_NEAR(ia.c0, 1.0, 1e-11);
  EXPECT_NEAR(ia.c1, 1.0, 1e-11);
  EXPECT_NEAR(ia.c2, 0.5, 1e-11);
}

// ---------------------------------------------------------------------------
// Random start
// ---------------------------------------------------------------------------

struct RandomCase {
  const char* name;
  double temperature;
  std::vector<std::array<int, 2>> frozen;  // (component, ion)
};

void PrintTo(const RandomCase& c, std::ostream* os) { *os << c.name; }

class RandomStart : public IonsInitTest, public ::testing::WithParamInterface<RandomCase> {};

TEST_P(RandomStart, TargetEnergyZeroMomentumFrozenAtRest) {
  const RandomCase& c = GetParam();
  for (const auto& [k, i] : c.frozen) ions().frozen(k, i) = true;
  ia.temperature = c.temperature;
  ia.temperature_seed_1 = 11;
  ia.temperature_seed_2 = 29;
  ions_init(sys, ia);

  const double k0 = target_kinetic(c.temperature);
  EXPECT_NEAR(kinetic(), k0, tol);
  EXPECT_NEAR(sys.e_kin, k0, tol);
  EXPECT_NEAR(ia.K0, k0, tol);
  EXPECT_NEAR(sys.ion_temperature, c.temperature, 1e-8 * c.temperature);
  for (int k = 1; k <= 3; ++k) EXPECT_NEAR(momentum(k), 0.0, tol) << "axis " << k;
  for (int i = 1; i <= n(); ++i)
    for (int k = 1; k <= 3; ++k)
      if (ions().frozen(k, i))
        EXPECT_EQ(ions().v(k, i), 0.0) << "ion " << i << " axis " << k;
      else
        EXPECT_NE(ions().v(k, i), 0.0) << "ion " << i << " axis " << k;
}

INSTANTIATE_TEST_SUITE_P(
    IonsInit, RandomStart,
    ::testing::Values(RandomCase{"free", 300.0, {}}, RandomCase{"hot", 5000.0, {}},
                      RandomCase{"some_frozen", 300.0, {{2, 2}, {1, 5}, {2, 5}, {3, 5}}},
                      RandomCase{"z_axis_frozen", 800.0, {{3, 1}, {3, 2}, {3, 3}, {3, 4}, {3, 5}, {3, 6}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(IonsInitTest, SameSeedsGiveSameVelocities) {
  auto run = [&](int s1, int s2) {
    make({4, 2});
    ions_algo_type fresh;
    fresh.n_steps = 10;
    fresh.temperature_seed_1 = s1;
    fresh.temperature_seed_2 = s2;
    init_random(123, 456);  // the clock seed of start-up, replaced by the keyword seeds
    ions_init(sys, fresh);
    return velocities();
  };
  const auto a = run(0, 0);  // the defaults are valid seeds
  random();                  // the generator moved on in between
  EXPECT_EQ(run(0, 0), a);
  EXPECT_NE(run(1, 0), a);
  EXPECT_EQ(run(5, 7), run(5, 7));
}

// The free components are unit normal deviates drawn ion by ion, x before y
// before z, frozen ones skipped; the start subtracts a per-axis, per-species
// constant and scales everything by one factor f. So for two ions i, j of one
// species v(k,i) - v(k,j) = f (g(k,i) - g(k,j)) with the same f on every axis.
TEST_F(IonsInitTest, DrawOrderIsIonByIonSkippingFrozen) {
  ions().frozen(2, 1) = true;
  ions().frozen(1, 3) = true;
  ia.temperature_seed_1 = 3;
  ia.temperature_seed_2 = 4;
  ions_init(sys, ia);

  random_reset();
  init_random(3, 4);
  RealArray2 g(3, n());
  for (int i = 1; i <= n(); ++i)
    for (int k = 1; k <= 3; ++k)
      if (!ions().frozen(k, i)) g(k, i) = random_norm();
  std::vector<double> factors;
  for (int k = 1; k <= 3; ++k)
    for (int i = 1; i <= 4; ++i)  // species 1
      for (int j = i + 1; j <= 4; ++j)
        if (!ions().frozen(k, i) && !ions().frozen(k, j))
          factors.push_back((ions().v(k, i) - ions().v(k, j)) / (g(k, i) - g(k, j)));
  ASSERT_GT(factors.size(), 10u);
  for (const double f : factors) EXPECT_NEAR(f / factors[0], 1.0, 1e-12);
}

// ---------------------------------------------------------------------------
// Start-velocity policy
// ---------------------------------------------------------------------------

enum class Expect { kept, drawn, rescaled, zero, fatal };

struct PolicyCase {
  const char* name;
  int init_vel;
  int start;
  int algorithm;
  int n_steps;
  bool file_velocities;
  double temperature;
  Expect expect;
};

void PrintTo(const PolicyCase& c, std::ostream* os) { *os << c.name; }

class VelocityPolicy : public IonsInitTest, public ::testing::WithParamInterface<PolicyCase> {};

TEST_P(VelocityPolicy, ChoosesTheSourceOfTheStartVelocities) {
  const PolicyCase& c = GetParam();
  ia.init_vel = c.init_vel;
  ia.algorithm = c.algorithm;
  ia.n_steps = c.n_steps;
  ia.temperature = c.temperature;
  if (c.file_velocities) give_velocities();
  const std::vector<double> given = velocities();
  if (c.start != 0) {
    // A restart of a non-dynamics run reads no restart block; the file need not exist.
    ia.start = c.start;
    ASSERT_NE(c.algorithm, 0);
  }
  if (c.expect == Expect::fatal) {
    EXPECT_THROW(ions_init(sys, ia), ProgramStop);
    return;
  }
  ions_init(sys, ia);
  const double k0 = target_kinetic(c.temperature);
  switch (c.expect) {
    case Expect::kept:
      EXPECT_EQ(velocities(), given);
      break;
    case Expect::drawn:
      EXPECT_NE(velocities(), given);
      EXPECT_NEAR(kinetic(), k0, tol);
      break;
    case Expect::rescaled: {
      EXPECT_NEAR(kinetic(), k0, tol);
      const std::vector<double> v = velocities();
      const double f = v[0] / given[0];
      for (std::size_t j = 0; j < v.size(); ++j) EXPECT_NEAR(v[j], f * given[j], 1e-14) << j;
      break;
    }
    case Expect::zero:
      EXPECT_TRUE(all_zero());
      break;
    case Expect::fatal:
      break;
  }
}

INSTANTIATE_TEST_SUITE_P(
    IonsInit, VelocityPolicy,
    ::testing::Values(PolicyCase{"file_kept_by_default", 1, 0, 0, 10, true, 300.0, Expect::kept},
                      PolicyCase{"drawn_without_file", 1, 0, 0, 10, false, 300.0, Expect::drawn},
                      PolicyCase{"always_drawn", 0, 0, 0, 10, true, 300.0, Expect::drawn},
                      PolicyCase{"required_and_present", 2, 0, 0, 10, true, 300.0, Expect::kept},
                      PolicyCase{"required_missing_md", 2, 0, 0, 10, false, 300.0, Expect::fatal},
                      PolicyCase{"required_missing_static", 2, 0, 0, -1, false, 300.0, Expect::fatal},
                      PolicyCase{"required_missing_relax", 2, 0, 1, 10, false, 300.0, Expect::fatal},
                      PolicyCase{"static_not_drawn", 0, 0, 0, -1, true, 300.0, Expect::kept},
                      PolicyCase{"zero_steps_at_rest", 1, 0, 0, 0, true, 300.0, Expect::zero},
                      PolicyCase{"always_rescaled", 4, 0, 0, 10, true, 700.0, Expect::rescaled},
                      PolicyCase{"rescale_needs_restart", 3, 0, 0, 10, true, 700.0, Expect::kept},
                      PolicyCase{"relaxation_at_rest", 1, 0, 1, 10, true, 300.0, Expect::zero},
                      PolicyCase{"force_test_at_rest", 0, 0, 4, 10, true, 300.0, Expect::zero},
                      PolicyCase{"fixed_velocities_kept", 1, 0, 3, 10, true, 300.0, Expect::kept},
                      PolicyCase{"fixed_velocities_rescaled_to_zero", 4, 0, 3, 10, true, 300.0, Expect::zero},
                      PolicyCase{"fixed_velocities_restart_rescaled", 3, 1, 3, 10, true, 300.0, Expect::zero},
                      PolicyCase{"cold_random_start", 0, 0, 0, 10, true, 0.0, Expect::zero},
                      PolicyCase{"cold_rescale", 4, 0, 0, 10, true, 0.0, Expect::zero}),
    [](const auto& info) { return std::string(info.param.name); });

// Velocities given on frozen components are dropped, so the rescaled motion
// has exactly the kinetic energy of the target temperature.
TEST_F(IonsInitTest, FrozenFileVelocitiesDroppedBeforeRescaling) {
  give_velocities();
  ions().frozen(1, 1) = true;
  ions().frozen(3, 4) = true;
  ia.init_vel = 4;
  ions_init(sys, ia);
  EXPECT_EQ(ions().v(1, 1), 0.0);
  EXPECT_EQ(ions().v(3, 4), 0.0);
  EXPECT_NEAR(kinetic(), target_kinetic(300.0), tol);
}

TEST_F(IonsInitTest, RescalingScalesEveryLevelByTheSameFactor) {
  give_velocities();
  for (int i = 1; i <= n(); ++i)
    for (int k = 1; k <= 3; ++k) ions().v_of_t(k, i, 3) = 0.01 * k;
  ions().frozen(2, 3) = true;
  ions().v_of_t(2, 3, 3) = 0.0;
  const double before = ions().v(1, 1), level3 = ions().v_of_t(1, 2, 3);
  ia.init_vel = 4;
  ions_init(sys, ia);
  const double f = ions().v(1, 1) / before;
  EXPECT_NEAR(ions().v_of_t(1, 2, 3), f * level3, 1e-14);
}

// ---------------------------------------------------------------------------
// Requests that cannot be met: no division by zero, a warning, ions at rest
// ---------------------------------------------------------------------------

struct ImpossibleCase {
  const char* name;
  std::vector<int> counts;
  bool freeze_all;
  int init_vel;
  bool file_velocities;
};

void PrintTo(const ImpossibleCase& c, std::ostream* os) { *os << c.name; }

class ImpossibleStart : public IonsInitTest, public ::testing::WithParamInterface<ImpossibleCase> {};

TEST_P(ImpossibleStart, LeavesIonsAtRestWithAWarning) {
  const ImpossibleCase& c = GetParam();
  make(c.counts);
  if (c.freeze_all)
    for (int i = 1; i <= n(); ++i)
      for (int k = 1; k <= 3; ++k) ions().frozen(k, i) = true;
  if (c.file_velocities) give_velocities();
  ia.init_vel = c.init_vel;
  sys.ion_temperature = 99.0;
  ASSERT_NO_THROW(ions_init(sys, ia));
  EXPECT_TRUE(all_zero());
  EXPECT_TRUE(std::isfinite(ia.K0));
  if (c.init_vel == 0) {
    EXPECT_EQ(sys.e_kin, 0.0);
    EXPECT_EQ(sys.ion_temperature, 0.0);
  }
  EXPECT_NE(errkorv().find("WARNING"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(IonsInit, ImpossibleStart,
                         ::testing::Values(ImpossibleCase{"random_all_frozen", {3}, true, 0, false},
                                           ImpossibleCase{"random_single_free_ion", {1}, false, 0, false},
                                           ImpossibleCase{"rescale_all_frozen", {2, 1}, true, 4, true},
                                           ImpossibleCase{"rescale_without_motion", {2, 1}, false, 4, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Centre-of-mass correction and total momentum
// ---------------------------------------------------------------------------

TEST_F(IonsInitTest, TotalMomentumCountsFreeComponentsOfTheLevel) {
  ions_init(sys, ia);  // masses
  for (int i = 1; i <= n(); ++i)
    for (int k = 1; k <= 3; ++k) {
      ions().v_of_t(k, i, 1) = 0.0;
      ions().v_of_t(k, i, 2) = 0.1 * k;
    }
  ions().frozen(1, 6) = true;
  const Vec3 p = ions_total_momentum(ions(), 2);
  EXPECT_NEAR(p[0], 0.1 * (4 * mass_si + mass_c), 1e-12);
  EXPECT_NEAR(p[1], 0.2 * (4 * mass_si + 2 * mass_c), 1e-12);
  EXPECT_EQ(ions_total_momentum(ions())[2], 0.0);
}

TEST_F(IonsInitTest, FixCenterOfMassRemovesMomentumKeepingEnergy) {
  ions_init(sys, ia);
  for (int i = 1; i <= n(); ++i) {
    ions().frozen(3, i) = true;  // nothing free on z
    for (int k = 1; k <= 3; ++k)
      for (int t = 1; t <= 3; ++t) ions().v_of_t(k, i, t) = 0.01 * (k + i * i) / t;
  }
  ions().frozen(1, 2) = true;
  // As after the start, frozen components carry no velocity.
  for (int i = 1; i <= n(); ++i)
    for (int k = 1; k <= 3; ++k)
      for (int t = 1; t <= 3; ++t)
        if (ions().frozen(k, i)) ions().v_of_t(k, i, t) = 0.0;
  const double z_before = ions().v(3, 4), frozen_before = ions().v(1, 2), level3 = ions().v_of_t(2, 5, 3);
  std::array<double, 2> e_before{};
  for (int t = 1; t <= 2; ++t)
    for (int i = 1; i <= n(); ++i)
      for (int k = 1; k <= 3; ++k) e_before[t - 1] += m(i) * std::pow(ions().v_of_t(k, i, t), 2);

  ions_fix_center_of_mass(sys);
  for (int t = 1; t <= 2; ++t) {
    double e = 0.0;
    for (int i = 1; i <= n(); ++i)
      for (int k = 1; k <= 3; ++k) e += m(i) * std::pow(ions().v_of_t(k, i, t), 2);
    EXPECT_NEAR(e, e_before[t - 1], 1e-12) << "level " << t;
    for (int k = 1; k <= 2; ++k) EXPECT_NEAR(momentum(k, t), 0.0, 1e-12) << "level " << t << " axis " << k;
  }
  EXPECT_EQ(ions().v(3, 4), z_before);
  EXPECT_EQ(ions().v(1, 2), frozen_before);
  EXPECT_EQ(ions().v_of_t(2, 5, 3), level3);
}

}  // namespace
}  // namespace korv
