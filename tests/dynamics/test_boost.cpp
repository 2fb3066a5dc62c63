// The hyper-dynamics boost: the bias potential and the force factor at their edge values and
// against a finite difference, the overflow of the boost factor, the boosted energy, and boosted
// runs through the program's start-up and main loop.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "core/error_module.hpp"
#include "md_test_util.hpp"

namespace korv {
namespace {

using test::MdFrame;
using test::MdRun;
using test::run_recorded;
using test::step_frames;
using test::use_example;

/// 1 / k_B in K/eV as the boost factor uses it.
constexpr double inv_kb = 11604.5;

struct BoostEdge {
  const char* name;
  double e_local, e_boost, a_boost, temperature;
  double dv, factor, tol;
};

void PrintTo(const BoostEdge& c, std::ostream* os) { *os << c.name; }

class BoostEdges : public ::testing::TestWithParam<BoostEdge> {};

// dV = (s - 1) x + exp(-y^2/9) / a with x = E - E_b, y = a x and the switch
// s = 1 / (1 + exp(-y)): no boost far above the threshold, the height 1 / a
// at the threshold with half the force, the basin filled up to the
// threshold (dV = E_b - E) and a flat potential far below it.
TEST_P(BoostEdges, PotentialForceFactorAndTimeFactor) {
  const BoostEdge& c = GetParam();
  system_state_type sys;
  sys.e_boost_local = c.e_local;
  const double factor = calc_fboost_factor(sys, c.e_boost, c.a_boost, c.temperature);
  EXPECT_NEAR(sys.e_boost_pot, c.dv, c.tol);
  EXPECT_NEAR(factor, c.factor, c.tol);
  EXPECT_NEAR(std::log(sys.time_boost), c.dv * inv_kb / c.temperature, 1e-12 * (1.0 + c.dv * inv_kb));
}

// The exact values: s = 1/(1 + e^20) and 1 - s for x = -1, a = 20.
const double s_m20 = 1.0 / (1.0 + std::exp(20.0));

INSTANTIATE_TEST_SUITE_P(
    Boost, BoostEdges,
    ::testing::Values(
        // no ion flagged: E = 0 against the default threshold -100 eV
        BoostEdge{"far_above", 0.0, -100.0, 20.0, 300.0, 0.0, 1.0, 0.0},
        BoostEdge{"at_threshold", -3.0, -3.0, 20.0, 300.0, 1.0 / 20.0, 0.5, 1e-15},
        // x = -1: dV = 1 - s + exp(-400/9)/20, factor s - 20 s (1 - s) + (40/9) exp(-400/9)
        BoostEdge{"one_ev_below", -4.0, -3.0, 20.0, 300.0, 1.0 - s_m20 + std::exp(-400.0 / 9.0) / 20.0,
                  s_m20 - 20.0 * s_m20*(1.0 - s_m20) + 40.0 / 9.0 * std::exp(-400.0 / 9.0), 1e-15},
        BoostEdge{"deep_below", -53.0, -3.0, 20.0, 30000.0, 50.0, 0.0, 1e-12}),
    [](const auto& info) { return std::string(info.param.name); });

// The returned factor is 1 + dV'(E): the derivative of the boosted potential
// E + dV(E) that scales the forces, checked by central differences.
TEST(Boost, ForceFactorIsOnePlusTheDerivativeOfTheBoostPotential) {
  const double e_boost = -2.0, a = 8.0, temperature = 500.0, h = 1e-6;
  for (double x : {-0.6, -0.2, -0.05, 0.0, 0.03, 0.15, 0.5}) {
    SCOPED_TRACE(x);
    system_state_type sys;
    const auto dv_at = [&](double e) {
      sys.e_boost_local = e;
      calc_fboost_factor(sys, e_boost, a, temperature);
      return sys.e_boost_pot;
    };
    const double fd = (dv_at(e_boost + x + h) - dv_at(e_boost + x - h)) / (2.0 * h);
    sys.e_boost_local = e_boost + x;
    const double factor = calc_fboost_factor(sys, e_boost, a, temperature);
    EXPECT_NEAR(factor, 1.0 + fd, 1e-8);
    EXPECT_GE(factor, -0.05);
    EXPECT_LE(factor, 1.2);
  }
}

class BoostOverflow : public test::RunFilesTest {};

// A boost factor beyond the largest double would make the simulated time
// infinite: the run stops and says at which step and with which boost energy.
TEST_F(BoostOverflow, IsFatalNamingTheStepAndTheBoostEnergy) {
  system_state_type sys;
  sys.step = 17;
  sys.e_boost_local = -10.0;  // 10 eV below the threshold: exp(10 x 11604.5 / 1) overflows
  EXPECT_THROW(calc_fboost_factor(sys, 0.0, 20.0, 1.0), ProgramStop);
  const std::string err = error_file();
  EXPECT_NE(err.find("overflows at step 17"), std::string::npos) << err;
  EXPECT_NE(err.find("dV =  0.10000000E+02 eV"), std::string::npos) << err;
  EXPECT_NE(err.find("boosted energy E = -0.10000000E+02 eV"), std::string::npos) << err;
  EXPECT_NE(err.find("calc_fboost_factor"), std::string::npos) << err;
}

TEST(Boost, BoostedEnergyIsTheSumOverTheFlaggedIons) {
  ions_type ions;
  ions_allocate_physical(ions, 4, 1);
  for (int i = 1; i <= 4; ++i) ions.e_local(i) = -1.0 * i;
  EXPECT_EQ(sum_local_energy(ions), 0.0);
  ions.boost(2) = true;
  ions.boost(4) = true;
  EXPECT_EQ(sum_local_energy(ions), -6.0);
}

// ---------------------------------------------------------------------------
// Boosted runs
// ---------------------------------------------------------------------------

/// The cluster example as a molecular-dynamics run with local energies, its
/// first four ions (titanium) flagged for the boost; `keywords` come first.
void write_boosted_cluster(int eom, const std::string& keywords) {
  use_example("cluster",
              keywords +
                  "number_of_ionic_steps = 5\nionic_algo = 0\nionic_eom_algo = " + std::to_string(eom) +
                  "\ndt = 1.0\ntemperature = 300\ntemperature_seed_1 = 7\ntemperature_seed_2 = 9\n" +
                  "calc_elocal = T\n");
  std::string pos = test::read_file("POSKORV");
  pos += "boost\nT\nT\nT\nT\nF\nF\nF\nF\n";
  test::write_file("POSKORV", pos);
}

class BoostedRun : public MdRun, public ::testing::WithParamInterface<int> {};

// With the threshold far below the boosted energy the bias vanishes
// exactly: the run is the plain one, step for step, with boost factor 1.
TEST_P(BoostedRun, VeryLowThresholdReproducesThePlainRun) {
  write_boosted_cluster(GetParam(), "");
  const std::vector<MdFrame> plain = step_frames(run_recorded());
  write_boosted_cluster(GetParam(), "hyper_md = T\ne_boost = -1.0e4\n");
  const std::vector<MdFrame> boosted = step_frames(run_recorded());
  ASSERT_EQ(plain.size(), boosted.size());
  for (std::size_t s = 0; s < plain.size(); ++s) {
    SCOPED_TRACE("step " + std::to_string(s));
    EXPECT_EQ(boosted[s].time, plain[s].time);
    EXPECT_EQ(boosted[s].e_total, plain[s].e_total);
    EXPECT_EQ(boosted[s].r, plain[s].r);
    EXPECT_EQ(boosted[s].v, plain[s].v);
    EXPECT_EQ(boosted[s].time_boost, 1.0);
    EXPECT_EQ(boosted[s].force_scale, 1.0);
    EXPECT_EQ(boosted[s].e_boost_pot, 0.0);
  }
}

// With the threshold just above the boosted energy every step is boosted:
// the boosted energy is the sum of the flagged ions' local energies, the
// boost factor exp(dV / kT), and the simulated time the sum of the boost
// factors times dt.
TEST_P(BoostedRun, SimulatedTimeIsTheSumOfTheBoostFactorsTimesDt) {
  write_boosted_cluster(GetParam(), "number_of_ionic_steps = 0\n");
  const std::vector<MdFrame> start = run_recorded();
  ASSERT_EQ(start.size(), 1u);
  double e0 = 0.0;
  for (int i = 0; i < 4; ++i) e0 += start[0].e_local[static_cast<std::size_t>(i)];

  write_boosted_cluster(GetParam(),
                        "hyper_md = T\na_boost = 10.0\ne_boost = " + std::to_string(e0 + 0.05) + "\n");
  const std::vector<MdFrame> frames = step_frames(run_recorded());
  ASSERT_EQ(frames.size(), 6u);
  double time = 0.0;
  for (const MdFrame& f : frames) {
    SCOPED_TRACE("step " + std::to_string(f.step));
    double e = 0.0;
    for (int i = 0; i < 8; ++i)
      if (f.boost[static_cast<std::size_t>(i)]) e += f.e_local[static_cast<std::size_t>(i)];
    EXPECT_NEAR(f.e_boost_local, e, 1e-12);
    EXPECT_GT(f.e_boost_pot, 0.0);
    EXPECT_NEAR(f.time_boost, std::exp(f.e_boost_pot * inv_kb / 300.0), 1e-12 * f.time_boost);
    EXPECT_GT(f.time_boost, 1.0);
    EXPECT_LT(f.force_scale, 1.0);
    EXPECT_NEAR(f.time, time, 1e-12 * (1.0 + time));
    time += f.time_boost * 1.0;
  }
}

// The force step scales the electronic forces of the flagged ions by the
// boost's factor and leaves the others alone; without the pair potential the
// forces are electronic only, so at the first step (same configuration) the
// flagged ions feel the factor times the plain force.
TEST_P(BoostedRun, ScalesTheForcesOfTheFlaggedIonsOnly) {
  write_boosted_cluster(GetParam(), "number_of_ionic_steps = 0\npair_pot_used = F\n");
  const std::vector<MdFrame> start = run_recorded();
  double e0 = 0.0;
  for (int i = 0; i < 4; ++i) e0 += start[0].e_local[static_cast<std::size_t>(i)];
  const std::string boost = "hyper_md = T\na_boost = 10.0\ne_boost = " + std::to_string(e0 + 0.05) + "\n";

  write_boosted_cluster(GetParam(), "pair_pot_used = F\n");
  const MdFrame plain = step_frames(run_recorded()).front();
  write_boosted_cluster(GetParam(), "pair_pot_used = F\n" + boost);
  const MdFrame boosted = step_frames(run_recorded()).front();
  ASSERT_LT(boosted.force_scale, 0.9);
  for (std::size_t i = 0; i < 8; ++i)
    for (std::size_t k = 0; k < 3; ++k) {
      const double want = (i < 4 ? boosted.force_scale : 1.0) * plain.f[i][k];
      EXPECT_NEAR(boosted.f[i][k], want, 1e-12 * (1.0 + std::abs(want))) << "ion " << i + 1;
    }
}

INSTANTIATE_TEST_SUITE_P(Integrators, BoostedRun, ::testing::Values(1, 2),
                         [](const auto& info) { return info.param == 1 ? "stoermer" : "velocity_verlet"; });

}  // namespace
}  // namespace korv
