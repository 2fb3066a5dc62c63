// The fixed-velocity run through the program's start-up and main loop: straight-line motion, the
// number of evaluations, and energies and forces equal to static runs of the same geometries.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "md_test_util.hpp"
#include "text_patterns.hpp"

namespace korv {
namespace {

using test::free_line;
using test::max_difference;
using test::MdFrame;
using test::MdRun;
using test::read_lines;
using test::run_recorded;
using test::use_example;

/// The cluster example's ions at `pos` (Angstrom), with velocities `vel`
/// (Angstrom/fs) when given.
void write_cluster(const std::vector<Vec3>& pos, const std::vector<Vec3>& vel, const std::string& keywords) {
  use_example("cluster", keywords);
  std::string text =
      "number_of_ions = 4 4\na_1 = 20 0 0\na_2 = 0 20 0\na_3 = 0 0 20\npositions = cartesian\n";
  for (const Vec3& r : pos) text += free_line(r);
  if (!vel.empty()) {
    text += "velocities = cartesian\n";
    for (const Vec3& v : vel) text += free_line(v);
  }
  test::write_file("POSKORV", text);
}

// Every ion moves by dt v per step whatever the forces; n_steps = n gives
// n + 1 step reports and n + 2 evaluated configurations, the last one shown
// only by the closing report. Each configuration is evaluated as a static
// run of the same geometry would evaluate it.
TEST_F(MdRun, FixedVelocitiesMoveOnStraightLinesAndEvaluateLikeStaticRuns) {
  const int n = 2;
  const double dt = 1.5;
  const std::vector<Vec3> r0 = {{9.06, 8.97, 9.02},    {11.165, 11.165, 9.0},   {11.165, 9.0, 11.165},
                                {9.0, 11.165, 11.165}, {11.165, 9.0, 9.0},      {8.96, 11.215, 9.03},
                                {9.0, 9.0, 11.165},    {11.195, 11.185, 11.115}};
  std::vector<Vec3> v0;
  for (int i = 0; i < 8; ++i) v0.push_back({0.004 * (i % 3 - 1), -0.003 + 0.001 * i, 0.002 * (i % 2)});
  write_cluster(
      r0, v0,
      "number_of_ionic_steps = " + std::to_string(n) + "\nionic_algo = 3\ndt = " + std::to_string(dt));
  const std::vector<MdFrame> frames = run_recorded();
  flush_unit(timings_unit);
  const std::vector<std::string> timings = read_lines("timings");
  ASSERT_EQ(frames.size(), static_cast<std::size_t>(n + 2));
  EXPECT_TRUE(frames.back().final_call);

  int evaluations = 0, steps = 0, loops = 0;
  for (const std::string& l : timings) {
    if (test::contains(l, " gs_calc ")) ++evaluations;
    if (test::contains(l, " ions_fixvel .* sec for MD step$")) ++steps;
    if (test::contains(l, " ions_fixvel .* sec for MD loop$")) ++loops;
  }
  EXPECT_EQ(evaluations, n + 2);
  EXPECT_EQ(steps, n + 1);
  EXPECT_EQ(loops, 1);

  std::vector<std::vector<Vec3>> path;
  for (int k = 0; k <= n + 1; ++k) {
    SCOPED_TRACE("configuration " + std::to_string(k));
    const MdFrame& f = frames[static_cast<std::size_t>(k)];
    EXPECT_EQ(f.step, k);
    EXPECT_NEAR(f.time, k * dt, 1e-12);
    std::vector<Vec3> r;
    for (std::size_t i = 0; i < r0.size(); ++i)
      r.push_back({r0[i][0] + k * dt * v0[i][0], r0[i][1] + k * dt * v0[i][1], r0[i][2] + k * dt * v0[i][2]});
    EXPECT_LT(max_difference(f.r, r), 1e-12);
    EXPECT_LT(max_difference(f.v, v0), 1e-15);
    path.push_back(r);
  }

  for (int k = 0; k <= n + 1; ++k) {
    SCOPED_TRACE("configuration " + std::to_string(k));
    write_cluster(path[static_cast<std::size_t>(k)], {}, "number_of_ionic_steps = 0");
    const std::vector<MdFrame> single = run_recorded();
    ASSERT_EQ(single.size(), 1u);
    const MdFrame& f = frames[static_cast<std::size_t>(k)];
    EXPECT_NEAR(f.e_pot, single[0].e_pot, 1e-10);
    EXPECT_LT(max_difference(f.f, single[0].f), 1e-9);
  }
}

}  // namespace
}  // namespace korv
