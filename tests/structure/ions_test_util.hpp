// Test support of the ion records: a fixture owning a box, the system state and the ionic settings,
// in a scratch directory with "ERRKORV" open and the velocities-read flag cleared.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/io_module.hpp"
#include "core/settings_module.hpp"
#include "neighbours/box_module.hpp"
#include "run_files.hpp"
#include "run_setup.hpp"
#include "structure/ions_module.hpp"

namespace korv::test {

/// The records of the ionic part of a run (the run's own, so that the system
/// state refers to its box, ions and cell), with "ERRKORV" open in a scratch
/// directory; a derived fixture fills the box.
struct IonsFiles : ::testing::Test {
  ScratchDir dir;
  std::unique_ptr<run_type> run = new_run();
  box_type& box = run->box;
  system_state_type& sys = run->sys;
  ions_algo_type& ia = run->i_algo;

  void SetUp() override { open_unit(err_unit, "ERRKORV", OpenStatus::replace); }
  void TearDown() override { close_unit(err_unit); }
  /// The error file as written so far.
  static std::string errkorv() { return error_file_text(); }
};

}  // namespace korv::test
