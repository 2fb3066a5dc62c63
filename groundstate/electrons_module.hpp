// The electrons record handed to the ground-state and force steps: counts, the electronic energy
// and the solver states in use.
#pragma once

#include "structure/kpt_module.hpp"

namespace korv {

struct eig_state_type;
struct cg_state_type;
struct kpm_state_type;
struct scc_type;

/// The electrons of the run. It owns nothing: the records it refers to belong
/// to the global system definition; a null reference is an absent solver state.
struct elec_type {
  /// basis size: orbitals of the system
  int n_dim = 0;
  /// number of states per k-point
  int n_states = 0;
  /// number of electrons
  double n_electrons = 0.0;
  /// electronic energy of the last ground-state step: band energy minus the free-atom reference, eV
  double energy = 0.0;
  /// the diagonalisation state, null when absent
  eig_state_type* eig_state = nullptr;
  /// the orbital-minimisation state, null when absent
  cg_state_type* cg_state = nullptr;
  /// the self-consistent-charge record, null when absent
  scc_type* scc = nullptr;
  /// the kernel-polynomial state, null when absent
  kpm_state_type* kpm_state = nullptr;
  /// the k-point set (not owned)
  kpt_type* kpt = nullptr;
};

/// Copies the three counts, keeps kpt by reference and makes the four solver
/// and charge references absent.
void elec_state_init(elec_type& elec, int n_dim, int n_states, double n_electrons, kpt_type& kpt);

}  // namespace korv
