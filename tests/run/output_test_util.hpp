// Test helpers of the reports: a small hand-made system (cubic cell, silicon-like ions, a model
// with one sp orbital set per species, one k-point) in a scratch directory with the run files open.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "groundstate/eig_state_module.hpp"
#include "groundstate/electrons_module.hpp"
#include "model/tb_model_module.hpp"
#include "neighbours/box_module.hpp"
#include "neighbours/grid_module.hpp"
#include "run/input_module.hpp"
#include "run/system_def_module.hpp"
#include "run_files.hpp"
#include "structure/ao_module.hpp"
#include "structure/atomic_type_module.hpp"
#include "structure/cell_module.hpp"
#include "structure/ions_module.hpp"
#include "structure/kpt_module.hpp"

namespace korv::test {

/// Lattice constant of the cubic test cell, Angstrom.
inline constexpr double test_a0 = 5.43;

/// The records of one small run: n_ions ions spread over n_species species
/// (ion i of species 1 + (i-1) mod n_species) in a cubic cell, each species
/// with 4 orbitals and 4 electrons, one k-point at Gamma.
struct SmallSystem {
  box_type box;
  tb_model_type model;
  kpt_type kpt;
  elec_type elec;
  system_state_type sys;
  elec_algo_type elec_algo;
  ions_algo_type i_algo;
  std::unique_ptr<eig_state_type> eig;

  explicit SmallSystem(int n_ions = 2, int n_species = 1) {
    cell_allocate(box.cell);
    cell_init_a(box.cell, {test_a0, 0.0, 0.0}, {0.0, test_a0, 0.0}, {0.0, 0.0, test_a0});
    box.r_cut = 3.0;
    grid_init_range(box.ic_grid, -1, -2, 0, 1, 2, 0);

    ions_type& ions = box.ions;
    ions_allocate_physical(ions, n_ions, n_species);
    for (int s = 1; s <= n_species; ++s) atomic_type_init_num(ions.species(s), 14);
    for (int i = 1; i <= n_ions; ++i) {
      const int s = 1 + (i - 1) % n_species;
      ions.type(i) = s;
      ions.n_ions(s) += 1;
      for (int k = 1; k <= 3; ++k) ions.r(k, i) = 0.25 * test_a0 * (i - 1) + 0.1 * k;
    }
    pdist_init(ions.pdist, n_ions, 1, 1, 0, "bl");

    model.n_species = n_species;
    model.n_pairs = n_species;
    model.no_max = 4;
    model.species = &ions.species;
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

    kpt_allocate(kpt, 1);
    kpt.weight(1) = 1.0;
    elec_state_init(elec, 4 * n_ions, 2 * n_ions, 4.0 * n_ions, kpt);

    sys.ions = &box.ions;
    sys.box = &box;
    sys.cell = &box.cell;
  }

  /// Builds the eigen-solution with levels -5, -4, ... and gives it to the electrons record.
  void make_eig_state() {
    eig = std::make_unique<eig_state_type>();
    eig_state_allocate(*eig, elec.n_dim, elec.n_states, elec.n_electrons, box.ions.total_n_ions, 4, false,
                       'V', kpt);
    for (int i = 1; i <= elec.n_states; ++i) eig->en_i(i, 1) = -5.0 + (i - 1);
    eig->e_fermi = -2.5;
    eig->gap = 1.0;
    elec.eig_state = eig.get();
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
