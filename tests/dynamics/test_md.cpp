// Molecular dynamics through the program's start-up and main loop: energy conservation and its
// order in the time step, the agreement of the two integrators, the Langevin and Nose-Hoover
// thermostats, an ion folded across the cell boundary, and the debug streams.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <numeric>
#include <string>
#include <vector>

#include "md_test_util.hpp"

namespace korv {
namespace {

using test::energy_spread;
using test::max_difference;
using test::MdFrame;
using test::MdRun;
using test::read_lines;
using test::run_recorded;
using test::step_frames;
using test::use_example;

/// Keywords of a molecular-dynamics run with seeded start velocities.
std::string md_keywords(int eom, double dt, int n_steps, double temperature, const std::string& more = "") {
  return "number_of_ionic_steps = " + std::to_string(n_steps) +
         "\nionic_algo = 0\nionic_eom_algo = " + std::to_string(eom) + "\ndt = " + std::to_string(dt) +
         "\ntemperature = " + std::to_string(temperature) +
         "\ntemperature_seed_1 = 1234\ntemperature_seed_2 = 5678\n" + "calc_stress = F\n" + more;
}

std::vector<MdFrame> run_example(const std::string& example, const std::string& keywords) {
  use_example(example, keywords);
  return step_frames(run_recorded());
}

// ---------------------------------------------------------------------------
// Energy conservation and the two integrators
// ---------------------------------------------------------------------------

struct NveCase {
  const char* example;
  double temperature;
  /// the longer time step, fs; the run lasts n_steps of it
  double dt;
  int n_steps;
};

void PrintTo(const NveCase& c, std::ostream* os) { *os << c.example; }

class Nve : public MdRun, public ::testing::WithParamInterface<NveCase> {};

// Verlet integration conserves the energy up to an error of order dt^2: the
// spread of the total energy over the same time falls four times when the
// time step is halved. The position-Verlet and the velocity-Verlet steps
// produce the same positions (r(t+dt) - 2 r(t) + r(t-dt) = dt^2 F(t)/m
// follows from either), so their positions agree to rounding; their
// velocities (a three-point backward difference against the velocity-Verlet
// update) differ by O(dt^2).
TEST_P(Nve, EnergySpreadFallsWithTheSquareOfTheTimeStepAndTheIntegratorsAgree) {
  const NveCase& c = GetParam();
  std::vector<MdFrame> runs[2][2];  // [eom - 1][0: dt, 1: dt / 2]
  for (int eom = 1; eom <= 2; ++eom)
    for (int h = 0; h < 2; ++h) {
      const double dt = h == 0 ? c.dt : 0.5 * c.dt;
      runs[eom - 1][h] = run_example(c.example, md_keywords(eom, dt, c.n_steps << h, c.temperature));
      ASSERT_EQ(runs[eom - 1][h].size(), static_cast<std::size_t>((c.n_steps << h) + 1));
    }

  for (int eom = 1; eom <= 2; ++eom) {
    SCOPED_TRACE("eom " + std::to_string(eom));
    const double coarse = energy_spread(runs[eom - 1][0]);
    const double fine = energy_spread(runs[eom - 1][1]);
    // Small against the energy that moves between the ions' motion and the potential.
    double e_lo = runs[eom - 1][0].front().e_pot, e_hi = e_lo;
    for (const MdFrame& f : runs[eom - 1][0]) {
      e_lo = std::min(e_lo, f.e_pot);
      e_hi = std::max(e_hi, f.e_pot);
    }
    EXPECT_LT(coarse, 0.02 * (e_hi - e_lo)) << "energy not conserved";
    EXPECT_GT(coarse / fine, 3.5) << "coarse " << coarse << " fine " << fine;
    EXPECT_LT(coarse / fine, 4.6) << "coarse " << coarse << " fine " << fine;
  }

  double dv[2] = {0.0, 0.0};
  for (int h = 0; h < 2; ++h) {
    const auto& sv = runs[0][h];
    const auto& vv = runs[1][h];
    for (std::size_t s = 0; s < sv.size(); ++s) {
      EXPECT_EQ(sv[s].step, vv[s].step);
      EXPECT_NEAR(sv[s].time, vv[s].time, 1e-12);
      EXPECT_LT(max_difference(sv[s].r, vv[s].r), 1e-9) << "step " << s;
      dv[h] = std::max(dv[h], max_difference(sv[s].v, vv[s].v));
    }
  }
  EXPECT_GT(dv[0], 0.0);
  EXPECT_GT(dv[0] / dv[1], 3.5) << dv[0] << " " << dv[1];
  EXPECT_LT(dv[0] / dv[1], 4.6) << dv[0] << " " << dv[1];
}

INSTANTIATE_TEST_SUITE_P(Systems, Nve,
                         ::testing::Values(NveCase{"si8", 600.0, 1.0, 20},
                                           NveCase{"cluster", 300.0, 0.5, 30}),
                         [](const auto& info) { return std::string(info.param.example); });

// ---------------------------------------------------------------------------
// Thermostats
// ---------------------------------------------------------------------------

/// Eight silicon ions 20 Angstrom apart in a periodic cell of 40 Angstrom,
/// far beyond the cut-off radius (6.6 Angstrom) of each other and of their
/// images: no force acts on them.
void write_isolated_ions(const std::string& keywords) {
  test::copy_test_data("Si_sp.par", "TBPARAM");
  std::string pos =
      "number_of_ions = 8\na0 = 40.0\na_1 = 1 0 0\na_2 = 0 1 0\na_3 = 0 0 1\npositions = unit\n";
  for (int i = 0; i < 8; ++i)
    pos += std::to_string(0.1 + 0.5 * (i % 2)) + " " + std::to_string(0.1 + 0.5 * ((i / 2) % 2)) + " " +
           std::to_string(0.1 + 0.5 * (i / 4)) + "\n";
  test::write_file("POSKORV", pos);
  test::write_file("KPTS", "1\n0 0 0 1\n");
  test::write_file("RADUZI", keywords + "number_of_states = 20\n");
}

/// Mean of values[from..] and its standard error from the means of `blocks`
/// consecutive blocks, each much longer than the correlation time.
std::pair<double, double> mean_and_error(const std::vector<double>& values, std::size_t from, int blocks) {
  const std::size_t len = (values.size() - from) / static_cast<std::size_t>(blocks);
  std::vector<double> means;
  for (int b = 0; b < blocks; ++b) {
    const auto first = values.begin() + static_cast<std::ptrdiff_t>(from + b * len);
    means.push_back(std::accumulate(first, first + static_cast<std::ptrdiff_t>(len), 0.0) / len);
  }
  const double mean = std::accumulate(means.begin(), means.end(), 0.0) / blocks;
  double var = 0.0;
  for (double m : means) var += (m - mean) * (m - mean);
  var /= blocks - 1;
  return {mean, std::sqrt(var / blocks)};
}

struct LangevinCase {
  const char* name;
  int eom;
};

void PrintTo(const LangevinCase& c, std::ostream* os) { *os << c.name; }

class Langevin : public MdRun, public ::testing::WithParamInterface<LangevinCase> {};

// Free ions under Langevin friction gamma and noise sample the Maxwell
// distribution of the target temperature T. With h = gamma dt: the velocity
// Verlet form propagates the velocity exactly, v' = exp(-h) v + noise of
// variance (kT/m)(1 - exp(-2h)), so its stationary temperature is T. The
// Stoermer form gives the mid-step velocities u_n = (x_{n+1} - x_n)/dt the
// recursion u_n = a u_{n-1} + noise with a = (1 - h/2)/(1 + h/2), variance
// kT/m; its reported velocity (3 u_n - u_{n-1})/2 then has the variance
// (10 - 6a)/4 kT/m, the stationary temperature T (10 - 6a)/4.
TEST_P(Langevin, MeanTemperatureIsTheStationaryOneWithinItsStatisticalError) {
  const LangevinCase& c = GetParam();
  const double target = 300.0, gamma = 0.05, dt = 1.0;
  const int n_steps = 20000;
  write_isolated_ions("number_of_ionic_steps = " + std::to_string(n_steps) +
                      "\nionic_eom_algo = " + std::to_string(c.eom) +
                      "\nthermostat = 2\nfriction = 0.05\ndt = 1.0\ntemperature = 300\n" +
                      "temperature_seed_1 = 4711\ntemperature_seed_2 = 815\n");
  const std::vector<MdFrame> frames = step_frames(run_recorded());
  ASSERT_EQ(frames.size(), static_cast<std::size_t>(n_steps + 1));
  std::vector<double> temperature;
  double f_max = 0.0;
  for (const MdFrame& f : frames) {
    temperature.push_back(f.temperature);
    for (const Vec3& fi : f.f) f_max = std::max({f_max, std::abs(fi[0]), std::abs(fi[1]), std::abs(fi[2])});
  }
  EXPECT_EQ(f_max, 0.0) << "the ions were meant to be free";

  const double h = gamma * dt;
  const double a = (1.0 - 0.5 * h) / (1.0 + 0.5 * h);
  const double expected = c.eom == 2 ? target : target * (10.0 - 6.0 * a) / 4.0;
  // The temperature decorrelates in 1 / (2 gamma) = 10 fs; blocks of 990 fs.
  const auto [mean, error] = mean_and_error(temperature, 200, 20);
  EXPECT_LT(error, 0.01 * target) << "too few samples to tell";
  EXPECT_NEAR(mean, expected, 4.0 * error) << "standard error " << error;
  if (c.eom == 2) return;

  // The Stoermer trajectory itself samples the target: the temperature of
  // its mid-step velocities u_n, scaled from the reported one by sum u^2 /
  // sum v^2 (one species, so the mass cancels), has the mean T. Positions
  // are taken across the periodic boundary of the 40 Angstrom cell.
  std::vector<double> t_mid;
  for (std::size_t n = 0; n + 1 < frames.size(); ++n) {
    double u2 = 0.0, v2 = 0.0;
    for (std::size_t i = 0; i < frames[n].r.size(); ++i)
      for (std::size_t k = 0; k < 3; ++k) {
        double d = frames[n + 1].r[i][k] - frames[n].r[i][k];
        d -= 40.0 * std::round(d / 40.0);
        u2 += d * d / (dt * dt);
        v2 += frames[n].v[i][k] * frames[n].v[i][k];
      }
    t_mid.push_back(frames[n].temperature * u2 / v2);
  }
  const auto [mean_mid, error_mid] = mean_and_error(t_mid, 200, 20);
  EXPECT_NEAR(mean_mid, target, 4.0 * error_mid) << "standard error " << error_mid;
}

INSTANTIATE_TEST_SUITE_P(Integrators, Langevin,
                         ::testing::Values(LangevinCase{"stoermer", 1}, LangevinCase{"velocity_verlet", 2}),
                         [](const auto& info) { return std::string(info.param.name); });

// Nose-Hoover dynamics conserves the extended energy K + V + Q eta_dot^2 / 2
// + 2 K0 eta (the reported total energy) up to an integration error of order
// dt^2, while the thermostat pulls the temperature to the target: a crystal
// started at the target temperature gives half of its kinetic energy to the
// potential and, without the thermostat, settles near half the target; with
// it the mean returns to the target.
TEST_F(MdRun, NoseHooverConservesTheExtendedEnergyAndReachesTheTarget) {
  const double target = 600.0;
  // Thermostat period 2 pi sqrt(Q / (4 K0)) of about 40 fs for the 24 degrees of freedom.
  const std::string nose = "thermostat = 1\nq_nose_ions = 100.0\n";
  const auto run = [&](double dt, int n_steps, const std::string& more) {
    use_example("si8", md_keywords(1, dt, n_steps, target, more));
    return step_frames(run_recorded());
  };
  const std::vector<MdFrame> nh = run(1.0, 300, nose);
  const std::vector<MdFrame> nh_fine = run(0.5, 200, nose);
  const std::vector<MdFrame> nve = run(1.0, 300, "");
  ASSERT_EQ(nh.size(), 301u);

  const auto mean_temperature = [](const std::vector<MdFrame>& frames, std::size_t from) {
    double sum = 0.0;
    for (std::size_t s = from; s < frames.size(); ++s) sum += frames[s].temperature;
    return sum / static_cast<double>(frames.size() - from);
  };
  const double t_nve = mean_temperature(nve, 100);
  const double t_nh = mean_temperature(nh, 100);
  EXPECT_LT(t_nve, 0.7 * target);
  EXPECT_NEAR(t_nh, target, 0.15 * target) << "without the thermostat " << t_nve;

  // Over the first 100 fs: the extended energy keeps to a small part of the
  // energy that the thermostat moves in and out of the crystal, and its spread
  // falls four times with the time step halved.
  const std::vector<MdFrame> nh_100(nh.begin(), nh.begin() + 101);
  double k_lo = nh.front().e_kin + nh.front().e_pot, k_hi = k_lo;
  for (const MdFrame& f : nh_100) {
    k_lo = std::min(k_lo, f.e_kin + f.e_pot);
    k_hi = std::max(k_hi, f.e_kin + f.e_pot);
  }
  const double coarse = energy_spread(nh_100), fine = energy_spread(nh_fine);
  EXPECT_LT(coarse, 0.04 * (k_hi - k_lo)) << "crystal energy range " << k_hi - k_lo;
  EXPECT_GT(coarse / fine, 3.5) << coarse << " " << fine;
  EXPECT_LT(coarse / fine, 5.5) << coarse << " " << fine;
}

// ---------------------------------------------------------------------------
// Folding across the cell boundary
// ---------------------------------------------------------------------------

/// The si8 crystal shifted rigidly by `shift` (Angstrom), the ion at the
/// origin given a velocity that takes it out of the cell at once.
void write_moving_si8(const Vec3& shift, int eom) {
  use_example("si8", md_keywords(eom, 1.0, 20, 0.0));
  const double a0 = 5.431;
  const double basis[8][3] = {{0.0, 0.0, 0.0},    {0.0, 0.5, 0.5},    {0.5, 0.0, 0.5},    {0.5, 0.5, 0.0},
                              {0.25, 0.25, 0.25}, {0.25, 0.75, 0.75}, {0.75, 0.25, 0.75}, {0.75, 0.75, 0.25}};
  std::string pos =
      "number_of_ions = 8\na0 = 5.431\na_1 = 1 0 0\na_2 = 0 1 0\na_3 = 0 0 1\npositions = cartesian\n";
  for (const auto& b : basis)
    pos += test::free_line({b[0] * a0 + shift[0], b[1] * a0 + shift[1], b[2] * a0 + shift[2]});
  pos += "velocities = cartesian\n-0.01 -0.005 -0.007\n";
  for (int i = 2; i <= 8; ++i) pos += "0 0 0\n";
  test::write_file("POSKORV", pos);
}

class Folding : public MdRun, public ::testing::WithParamInterface<int> {};

// The ion leaves the cell at its first move and is folded back to the far
// side. Translating the whole crystal changes nothing physical, so the run of
// the crystal shifted by half an Angstrom, in which no ion crosses, must show
// the same energies and the same motion, up to the shift and whole lattice
// vectors. An integrator that took the folded position as the ion's true one
// would make it jump a whole lattice vector.
TEST_P(Folding, AnIonFoldedAcrossTheBoundaryMovesAsInTheTranslatedCrystal) {
  const int eom = GetParam();
  const double a0 = 5.431;
  const Vec3 shift{0.5, 0.5, 0.5};
  write_moving_si8({0.0, 0.0, 0.0}, eom);
  const std::vector<MdFrame> at_edge = step_frames(run_recorded());
  write_moving_si8(shift, eom);
  const std::vector<MdFrame> inside = step_frames(run_recorded());
  ASSERT_EQ(at_edge.size(), inside.size());

  bool folded = false;
  for (std::size_t s = 0; s < at_edge.size(); ++s) {
    SCOPED_TRACE("step " + std::to_string(s));
    const MdFrame& e = at_edge[s];
    const MdFrame& c = inside[s];
    EXPECT_NEAR(e.e_total, c.e_total, 1e-9);
    EXPECT_NEAR(e.e_pot, c.e_pot, 1e-9);
    EXPECT_LT(max_difference(e.v, c.v), 1e-9);
    for (std::size_t i = 0; i < e.r.size(); ++i)
      for (std::size_t k = 0; k < 3; ++k) {
        EXPECT_GE(e.r[i][k], 0.0);
        EXPECT_LT(e.r[i][k], a0);
        const double d = c.r[i][k] - e.r[i][k] - shift[k];
        EXPECT_NEAR(d - a0 * std::round(d / a0), 0.0, 1e-9) << "ion " << i + 1 << " axis " << k + 1;
      }
    if (e.r[0][0] > 0.5 * a0) folded = true;
  }
  EXPECT_TRUE(folded) << "the ion was meant to cross the boundary";
  // It keeps its velocity: no force is strong enough to turn it in 20 fs.
  EXPECT_LT(at_edge.back().v[0][0], 0.0);
}

INSTANTIATE_TEST_SUITE_P(Integrators, Folding, ::testing::Values(1, 2),
                         [](const auto& info) { return info.param == 1 ? "stoermer" : "velocity_verlet"; });

// ---------------------------------------------------------------------------
// Debug streams
// ---------------------------------------------------------------------------

// At a debug level above 1 the Stoermer loop reports every configuration it
// is about to evaluate on unit 69 and the Nose-Hoover step writes its state
// before each update on unit 80; neither unit is opened elsewhere, so they
// write to files named after them. Unit 80 also carried the row distribution
// of the set-up, which keeps its own file.
TEST_F(MdRun, DebugStreamsGoToFilesNamedAfterTheirUnits) {
  use_example("cluster", md_keywords(1, 1.0, 2, 300.0, "thermostat = 1\nq_nose_ions = 10.0\ndebug = 2\n"));
  testing::internal::CaptureStdout();
  const std::vector<MdFrame> frames = step_frames(run_recorded());
  testing::internal::GetCapturedStdout();
  debug = 0;
  close_all_units();
  ASSERT_EQ(frames.size(), 3u);

  const std::vector<std::string> md_status = read_lines("md_status.69");
  int reports = 0;
  for (const std::string& l : md_status)
    if (l.rfind(" step", 0) == 0) ++reports;
  EXPECT_EQ(reports, 3);
  EXPECT_TRUE(std::filesystem::exists("pdist.80"));

  // "(E13.6,4E18.10)": time, eta, eta_dot, e_kin - K0, Nose-Hoover energy.
  const std::vector<std::string> nose = read_lines("nose_hoover.80");
  ASSERT_EQ(nose.size(), 2u);
  const double k0 = 0.5 * 24 * 300.0 * 8.617346718945237e-05;
  for (std::size_t m = 0; m < 2; ++m) {
    const std::string& l = nose[m];
    ASSERT_EQ(l.size(), 13u + 4u * 18u) << l;
    EXPECT_NEAR(std::stod(l.substr(0, 13)), static_cast<double>(m), 1e-12);
    EXPECT_NEAR(std::stod(l.substr(13 + 2 * 18, 18)), frames[m].e_kin - k0, 1e-9) << l;
  }
  // The first line: the thermostat at rest.
  EXPECT_EQ(std::stod(nose[0].substr(13, 18)), 0.0);
  EXPECT_EQ(std::stod(nose[0].substr(31, 18)), 0.0);
  EXPECT_EQ(std::stod(nose[0].substr(13 + 3 * 18, 18)), 0.0);
}

}  // namespace
}  // namespace korv
