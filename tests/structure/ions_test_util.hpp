// Test support of the ion records: a fixture owning a box, the system state and the ionic settings,
// in a scratch directory with "ERRKORV" open and the velocities-read flag cleared.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "core/io_module.hpp"
#include "neighbours/box_module.hpp"
#include "run/input_module.hpp"
#include "run/system_def_module.hpp"
#include "run_files.hpp"
#include "structure/ions_module.hpp"

namespace korv::test {

/// The records of the ionic part of a run, with "ERRKORV" open in a scratch
/// directory; a derived fixture fills the box.
struct IonsFiles : ::testing::Test {
  ScratchDir dir;
  box_type box;
  system_state_type sys;
  ions_algo_type ia;

  void SetUp() override {
    velocities_found = false;
    open_unit(err_unit, "ERRKORV", OpenStatus::replace);
  }
  void TearDown() override {
    close_unit(err_unit);
    velocities_found = false;
  }
  /// The error file as written so far.
  static std::string errkorv() { return error_file_text(); }
};

}  // namespace korv::test
