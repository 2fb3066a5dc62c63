// Test support of the library's start-up path: the inputs of a run (cell, ions, model, k-points)
// filled from plain values instead of the input files, then the run's own set-up of the ions and of
// the electrons.
#pragma once

#include <array>
#include <memory>
#include <vector>

#include "run/system_def_module.hpp"
#include "structure/atomic_type_module.hpp"
#include "structure/cell_module.hpp"
#include "structure/ions_module.hpp"
#include "structure/kpt_module.hpp"

namespace korv::test {

/// A fresh run record (it is neither copied nor moved, so it lives on the heap).
std::unique_ptr<run_type> new_run();

/// A run record with its records under the short names the test helpers use.
struct RunRecords {
  std::unique_ptr<run_type> run = new_run();
  box_type& box = run->box;
  tb_model_type& model = run->model;
  ham_type& ham = run->ham;
  kpt_type& kpt = run->kpt;
  scc_type& scc = run->scc;
  eig_state_type* es = &run->eig_state;
  system_state_type& sys = run->sys;
  elec_type& elec = run->elec_record;
  elec_algo_type& elec_algo = run->elec_algo;
  ions_algo_type& i_algo = run->i_algo;
};

/// The cell of the run from its three lattice vectors, Angstrom.
void set_run_cell(run_type& run, const Vec3& a1, const Vec3& a2, const Vec3& a3);

/// The ions of the run: positions (Angstrom), species numbers from 1 and the
/// atomic number of each species, whose element record (mass, valence
/// electrons) comes from the program's table.
void set_run_ions(run_type& run, const std::vector<Vec3>& pos, const std::vector<int>& type,
                  const std::vector<int>& atomic_number);

/// The k-point set of the run: Cartesian k-vectors (1/Angstrom) of equal
/// weights and the smearing width sigma (eV, 0 for none).
void set_run_kpoints(run_type& run, const std::vector<Vec3>& k, double sigma = 0.0);

/// The cut-off radius of the box, r_cut (Angstrom): the model's, and the
/// second radius of the box, which the keyword file defaults to it.
void set_run_radius(run_type& run, double r_cut);

/// The model of the run: a copy of `model` whose species are the run's and
/// whose cut-off radius (that of the box) is r_cut, Angstrom.
void set_run_model(run_type& run, const tb_model_type& model, double r_cut);

/// The run's phase factors of its k-points for the current neighbour lists,
/// which every static step refreshes before its ground state.
void refresh_phases(run_type& run);

/// The start-up of the run from the inputs filled above: the set-up of the
/// ions, of the electrons, and the phase factors of the first step.
void set_up_run(run_type& run);

/// The potential energy e_pot of the last ground state brought to the exact
/// electron count of the eigen-state, to first order. With smearing the
/// Fermi-level search stops once the count is met within 1e-8 per spin, which
/// moves the energy by up to the Fermi level times that error, far more than a
/// finite difference of 1e-4 Angstrom tolerates:
/// E - e_bar (n - n_electrons), e_bar = dE/dn at fixed geometry =
/// sum w d e / sum w d over the states (d = f (f - 1)).
double energy_at_exact_count(double e_pot, const eig_state_type& es);

}  // namespace korv::test
