// The electrons record: its initialisation.
#include "groundstate/electrons_module.hpp"

namespace korv {

// Leaves elec.energy untouched, so a reused record keeps its old value. Only the address of kpt is
// stored, so it must outlive elec.
void elec_state_init(elec_type& elec, int n_dim, int n_states, double n_electrons, kpt_type& kpt) {
  elec.n_dim = n_dim;
  elec.n_states = n_states;
  elec.n_electrons = n_electrons;
  elec.kpt = &kpt;
  elec.eig_state = nullptr;
  elec.cg_state = nullptr;
  elec.scc = nullptr;
  elec.kpm_state = nullptr;
}

}  // namespace korv
