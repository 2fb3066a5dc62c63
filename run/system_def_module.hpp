// The system definition: the records of one run, the start-up from the input files, and the set-up
// of the ions and of the electrons from them.
#pragma once

#include <string>

#include "core/pdist_module.hpp"
#include "core/settings_module.hpp"
#include "groundstate/eig_state_module.hpp"
#include "groundstate/electrons_module.hpp"
#include "hamiltonian/hamiltonian_module.hpp"
#include "model/scc_model_module.hpp"
#include "model/tb_model_module.hpp"
#include "neighbours/box_module.hpp"
#include "solvers/cg_state_module.hpp"
#include "solvers/kpm_module.hpp"
#include "structure/ions_module.hpp"
#include "structure/kpt_module.hpp"

namespace korv {

/// Fixes the sizes of the electronic problem once at start-up: n_dim, the
/// number of basis orbitals of all ions; n_electrons, the keyword value or,
/// when negative (not given), the neutral count of the species' valence
/// electrons; n_states, the keyword value or, when negative, half the
/// electrons (no smearing, kpt.sigma exactly 0) or a count with room for the
/// smearing, never above n_dim. An odd electron count without smearing and
/// fewer states than half the electrons are fatal. A net charge is reported
/// on the main output.
void init_elec_dim(const ions_type& ions, const kpt_type& kpt, const tb_model_type& model, int& n_dim,
                   int& n_states, double& n_electrons);

/// Block size of both ion distributions.
inline constexpr int ion_block = 1;

/// The system definition of one run: one instance of each run-wide record.
/// The caller owns it (the main program holds one from start to exit); the
/// readers and the two set-up operations below fill it, and every other
/// operation receives its records as arguments. The records refer to each
/// other (the ions to the box, the electrons to the k-points, ...), so the
/// record is neither copied nor moved.
struct run_type {
  /// the periodic box with the cell and the ions
  box_type box;
  /// the ionic system; refers to box.ions
  ions_type* ions = nullptr;
  /// the state of the run passed to every step; refers to the box, its ions and its cell
  system_state_type sys;
  /// the tight-binding model
  tb_model_type model;
  /// the Hamiltonian record
  ham_type ham;
  /// the k-point set, with the smearing width sigma
  kpt_type kpt;
  /// state of the diagonalisation solver
  eig_state_type eig_state;
  /// state of the orbital-minimisation solver
  cg_state_type cg_state;
  /// state of the kernel-polynomial solver
  kpm_state_type kpm_state;
  /// the self-consistent-charge record
  scc_type scc;
  /// the one electrons record of the run, which elec refers to once it is built
  elec_type elec_record;
  /// the electrons record; set by init_system_elec (null for a classical-only model)
  elec_type* elec = nullptr;
  /// number of electronic states of keyword number_of_states (-1: not given)
  int n_states_given = -1;
  /// number of electronic states of the run (init_system_elec)
  int n_states = 0;
  /// size of the orbital basis
  int n_dim = 0;
  /// number of process groups over which the rows of the Hamiltonian are spread
  int n_h_dup = 0;
  /// the ions over n_h_dup processes, method "bl": the rows of the Hamiltonian
  pdist_type row_pdist;
  /// the electronic states block-cyclically over all processes, blocks of 1
  pdist_type state_pdist;
  /// electronic settings
  elec_algo_type elec_algo;
  /// ionic settings, with the fields that the ion initialisation derives
  ions_algo_type i_algo;
  /// name of the system (keyword "system_name")
  std::string system_name;
  /// number of electrons of keyword number_of_electrons (-1: not given)
  double n_electrons_given = -1.0;
  /// number of electrons of the run (init_system_elec)
  double n_electrons = 0.0;

  /// Points ions and the system state at the box, its ions and its cell.
  run_type();
  run_type(const run_type&) = delete;
  run_type& operator=(const run_type&) = delete;
  run_type(run_type&&) = delete;
  run_type& operator=(run_type&&) = delete;
  ~run_type();
};

/// Builds the ionic side of the run from its records, after the keyword file
/// has been read (or the box's cell and ions, the model's cut-off radius and
/// the settings have been filled otherwise): points ions and sys at the box,
/// seeds the
/// random generator from the clock, builds the box with its image cells and
/// sub-boxes (cut-off radius model.r_cut_max, second radius elec_algo.lo_rad),
/// folds the ions into the cell, distributes them, initialises them
/// (ions_init) and sizes and fills their neighbour lists with room for twice
/// the longest list. Writes "After pbc_calc_max_nn, max_n_nn=" on standard
/// output.
void init_system_ions(run_type& run);

/// Builds the electronic side of the run from its records, after the k-point
/// file has been read (or the k-point set filled otherwise): the row distribution, the Hamiltonian record,
/// the k-point phase tables and, unless the model is classical-only, the
/// electrons record, the electron and state counts, the state distribution,
/// the solver records that elec_algo.gs and elec_algo.md select, the
/// self-consistent-charge record, and the stored wave functions when
/// elec_start is 1 (read by the solver of elec_algo.gs). Fatal: n_h_dup not a
/// divider of the process count; a number that is no electronic algorithm;
/// charges, local energies or self-consistent charges without eigenvectors.
void init_system_elec(run_type& run);

/// The start-up of a run from its four input files in the current directory,
/// in the order of the main program: "POSKORV", "TBPARAM" (the species of the
/// positions file select the model's records), "RADUZI" (which may replace the
/// model's cut-off radius and pair-potential flag and names the status files),
/// init_system_ions, "KPTS", init_system_elec. The run files must be open.
void init_system(run_type& run);

}  // namespace korv
