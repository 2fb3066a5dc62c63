// The state of the run handed to every ionic step, the single instance of every run-wide record,
// and the set-up of the ions and of the electrons from them.
#pragma once

#include <string>

#include "core/settings_module.hpp"

namespace korv {

struct ions_type;
struct box_type;
struct kpt_type;
struct tb_model_type;
struct ham_type;
struct elec_type;
struct eig_state_type;
struct scc_type;
struct pdist_type;
struct elec_algo_type;
struct ions_algo_type;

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

/// The global system definition: one instance of each run-wide record, alive
/// from program start to exit and never freed. The readers and the two
/// set-up operations below fill them; every other operation receives them as
/// arguments. They live in their own namespace so that the many parameters
/// named box, ions, model, ... elsewhere never meet them by accident.
namespace system_def {

/// the ionic system; refers to box.ions once init_system_ions has run
extern ions_type* ions;
/// the electrons record; set by init_system_elec (null for a classical-only model)
extern elec_type* elec;
/// the periodic box with the cell and the ions
extern box_type box;
/// the state of the run passed to every step
extern system_state_type sys;
/// the tight-binding model
extern tb_model_type model;
/// the Hamiltonian record
extern ham_type ham;
/// the k-point set, with the smearing width sigma
extern kpt_type kpt;
/// state of the diagonalisation solver
extern eig_state_type eig_state;
/// the self-consistent-charge record
extern scc_type scc;
/// number of electronic states: keyword value (-1 not given), then final value
extern int n_states;
/// size of the orbital basis
extern int n_dim;
/// number of process groups over which the rows of the Hamiltonian are spread
extern int n_h_dup;
/// block size of both ion distributions
inline constexpr int ion_block = 1;
/// the ions over n_h_dup processes, method "bl": the rows of the Hamiltonian
extern pdist_type row_pdist;
/// the electronic states block-cyclically over all processes, blocks of 1
extern pdist_type state_pdist;
/// electronic settings
extern elec_algo_type elec_algo;
/// ionic settings, with the fields that the ion initialisation derives
extern ions_algo_type i_algo;
/// name of the system (keyword "system_name")
extern std::string system_name;
/// number of electrons: keyword value (-1 not given), then final value
extern double n_electrons;

}  // namespace system_def

/// Builds the ionic side of the run from the global records, after the
/// keyword file has been read: points ions and sys at the box, seeds the
/// random generator from the clock, builds the box with its image cells and
/// sub-boxes (cut-off radius model.r_cut_max, second radius elec_algo.lo_rad),
/// folds the ions into the cell, distributes them, initialises them
/// (ions_init) and sizes and fills their neighbour lists with room for twice
/// the longest list. Writes "After pbc_calc_max_nn, max_n_nn=" on standard
/// output.
void init_system_ions();

/// Builds the electronic side of the run from the global records, after the
/// k-point file has been read: the row distribution, the Hamiltonian record,
/// the k-point phase tables and, unless the model is classical-only, the
/// electrons record, the electron and state counts, the state distribution,
/// the solver record that elec_algo.gs and elec_algo.md select, the
/// self-consistent-charge record, and the stored wave functions when
/// elec_start is 1 (read by the solver of elec_algo.gs). Fatal: n_h_dup not a
/// divider of the process count; an electronic algorithm other than the
/// diagonalisation ones (2, 3), since the others are not available; charges,
/// local energies or self-consistent charges without eigenvectors.
void init_system_elec();

}  // namespace korv
