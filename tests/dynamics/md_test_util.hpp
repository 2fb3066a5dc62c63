// Test helpers of the ionic loops: runs set up from input files in a scratch directory through the
// program's start-up and main loop, with every status output recorded instead of written.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "core/error_module.hpp"
#include "core/io_module.hpp"
#include "core/random_module.hpp"
#include "core/settings_module.hpp"
#include "dynamics/ions_dyn_module.hpp"
#include "run/system_def_module.hpp"
#include "run_files.hpp"
#include "run_setup.hpp"
#include "scratch_dir.hpp"
#include "structure/ions_module.hpp"

namespace korv::test {

/// What one status output of an ionic run reports.
struct MdFrame {
  int step = 0;
  bool final_call = false;
  double time = 0.0;
  double e_kin = 0.0;
  double e_pot = 0.0;
  double e_total = 0.0;
  double temperature = 0.0;
  double e_boost_local = 0.0;
  double e_boost_pot = 0.0;
  double time_boost = 0.0;
  double force_scale = 0.0;
  std::vector<Vec3> r, v, f;
  std::vector<double> e_local;
  std::vector<bool> boost;
};

/// The frames recorded since the last run_recorded.
inline std::vector<MdFrame>& md_frames() {
  static std::vector<MdFrame> frames;
  return frames;
}

/// A status output that records the state instead of writing it.
inline void record_frame(box_type&, ions_type& ions, system_state_type& sys, const ions_algo_type&,
                         elec_type&, const elec_algo_type&, const tb_model_type&, int) {
  MdFrame fr;
  fr.step = sys.step;
  fr.final_call = sys.final_call;
  fr.time = sys.time;
  fr.e_kin = sys.e_kin;
  fr.e_pot = sys.e_pot;
  fr.e_total = sys.e_total;
  fr.temperature = sys.ion_temperature;
  fr.e_boost_local = sys.e_boost_local;
  fr.e_boost_pot = sys.e_boost_pot;
  fr.time_boost = sys.time_boost;
  fr.force_scale = sys.force_scale;
  for (int i = 1; i <= ions.total_n_ions; ++i) {
    fr.r.push_back({ions.r(1, i), ions.r(2, i), ions.r(3, i)});
    fr.v.push_back({ions.v(1, i), ions.v(2, i), ions.v(3, i)});
    fr.f.push_back({ions.f(1, i), ions.f(2, i), ions.f(3, i)});
    fr.e_local.push_back(ions.e_local(i));
    fr.boost.push_back(ions.boost(i));
  }
  sys.first_status = false;
  md_frames().push_back(std::move(fr));
}

/// The step frames of a run (the closing one left out).
inline std::vector<MdFrame> step_frames(const std::vector<MdFrame>& frames) {
  std::vector<MdFrame> out;
  for (const MdFrame& f : frames)
    if (!f.final_call) out.push_back(f);
  return out;
}

/// The run whose four input files are in the current directory, through the
/// program's start-up and ionic main loop, with every status output recorded.
/// The run files must be open.
inline std::vector<MdFrame> run_recorded() {
  md_frames().clear();
  trace_reset();
  random_reset();
  auto run = new_run();
  init_system(*run);
  ions_main_loop(run->box, run->sys, run->i_algo, *run->elec, run->elec_algo, run->ham, record_frame);
  return md_frames();
}

/// The input files of an example into the current directory, with `keywords`
/// before those of its "RADUZI" (the first occurrence of a keyword counts).
inline void use_example(const std::string& name, const std::string& keywords) {
  copy_example(name);
  prepend_keywords(keywords);
}

/// One line of three reals in free form, all their digits.
inline std::string free_line(const Vec3& v) {
  char buf[96];
  std::snprintf(buf, sizeof buf, "%.17g %.17g %.17g\n", v[0], v[1], v[2]);
  return buf;
}

/// Largest absolute difference of two lists of vectors.
inline double max_difference(const std::vector<Vec3>& a, const std::vector<Vec3>& b) {
  double d = 0.0;
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i)
    for (std::size_t k = 0; k < 3; ++k) d = std::max(d, std::abs(a[i][k] - b[i][k]));
  return d;
}

/// Largest minus smallest total energy over the step frames.
inline double energy_spread(const std::vector<MdFrame>& frames) {
  double lo = frames.front().e_total, hi = lo;
  for (const MdFrame& f : frames) {
    lo = std::min(lo, f.e_total);
    hi = std::max(hi, f.e_total);
  }
  return hi - lo;
}

/// Runs in a scratch directory with the run files open.
class MdRun : public RunFilesTest {
 protected:
  void TearDown() override {
    RunFilesTest::TearDown();
    debug = 0;
  }
};

}  // namespace korv::test
