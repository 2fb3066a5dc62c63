// Test helpers of the reports: a small system (cubic cell, silicon ions, a model with one sp orbital
// set per species, one k-point) set up by the run, in a scratch directory with the run files open.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/settings_module.hpp"
#include "groundstate/eig_state_module.hpp"
#include "groundstate/electrons_module.hpp"
#include "model/tb_model_module.hpp"
#include "neighbours/box_module.hpp"
#include "run_files.hpp"
#include "run_setup.hpp"
#include "structure/ao_module.hpp"
#include "structure/atomic_type_module.hpp"
#include "structure/cell_module.hpp"
#include "structure/ions_module.hpp"
#include "structure/kpt_module.hpp"

namespace korv::test {

/// Lattice constant of the cubic test cell, Angstrom.
inline constexpr double test_a0 = 5.43;

/// The records of one small run, set up through the run's start-up path:
/// n_ions ions spread over n_species species (ion i of species 1 + (i-1) mod
/// n_species, silicon elements) in a cubic cell, a model with one sp orbital
/// set per species and a cut-off radius of 3 Angstrom, one k-point at Gamma.
/// The electrons record starts without a solver state (make_eig_state gives
/// it one).
struct SmallSystem : RunRecords {
  explicit SmallSystem(int n_ions = 2, int n_species = 1) {
    set_run_cell(*run, {test_a0, 0.0, 0.0}, {0.0, test_a0, 0.0}, {0.0, 0.0, test_a0});
    // Four ions along the body diagonal, the next four shifted by 0.3 Angstrom, ...
    std::vector<Vec3> pos;
    std::vector<int> type;
    for (int i = 1; i <= n_ions; ++i) {
      const double x = 0.25 * test_a0 * ((i - 1) % 4) + 0.3 * ((i - 1) / 4);
      pos.push_back({x + 0.1, x + 0.2, x + 0.3});
      type.push_back(1 + (i - 1) % n_species);
    }
    set_run_ions(*run, pos, type, std::vector<int>(static_cast<std::size_t>(n_species), 14));

    model.n_species = n_species;
    model.n_pairs = n_species;
    model.no_max = 4;
    model.species = &box.ions.species;
    model.param = Array<tb_param_type, 1>(n_species);
    model.e_atom = RealArray1(n_species);
    for (int s = 1; s <= n_species; ++s) {
      tb_param_type& p = model.param(s);
      ao_init(p.ao_i, ao_no_to_ao(4));
      ao_init(p.ao_j, ao_no_to_ao(4));
      p.species_i = p.species_j = s;
      p.r0 = 3.5;
      p.l0 = 0.1;
      model.e_atom(s) = -100.0;
    }
    set_run_radius(*run, 3.0);
    set_run_kpoints(*run, {Vec3{0.0, 0.0, 0.0}});

    init_system_ions(*run);
    init_system_elec(*run);
    elec.eig_state = nullptr;
  }

  /// Gives the electrons record its eigen-solution with levels -5, -4, ....
  void make_eig_state() {
    eig_state_type& eig = run->eig_state;
    for (int i = 1; i <= elec.n_states; ++i) eig.en_i(i, 1) = -5.0 + (i - 1);
    eig.e_fermi = -2.5;
    eig.gap = 1.0;
    elec.eig_state = &eig;
  }
};

/// Runs in a scratch directory with "OUTKORV", "ERRKORV" and the timings file
/// open, the status files under their default names.
class ReportFiles : public RunFilesTest {
 protected:
  void SetUp() override {
    status_file_names = {"POS", "VEL", "FOR", "ENE", "EIG", "ELOC"};
    RunFilesTest::SetUp();
  }
  void TearDown() override {
    RunFilesTest::TearDown();
    status_file_names = {"POS", "VEL", "FOR", "ENE", "EIG", "ELOC"};
  }
  /// What `write` puts on a unit of its own, line by line.
  static std::vector<std::string> capture(const std::function<void(int)>& write) {
    return unit_lines(40, "captured_report", write);
  }
};

}  // namespace korv::test
