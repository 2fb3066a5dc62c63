// The self-consistent-charge record: per-ion neutral charges, Hubbard values, potentials and the energy
// terms.
#pragma once

#include "core/types_module.hpp"

namespace korv {

struct ions_type;
struct system_state_type;

/// Self-consistent-charge correction: each ion gets the on-site potential
/// V_i = U_i q_i of its excess charge q_i. Energies eV, U eV per electron,
/// charges in electrons.
struct scc_type {
  /// the ionic system (not owned)
  ions_type* ions = nullptr;
  /// the system state (not owned)
  system_state_type* sys = nullptr;
  /// the ground-state algorithm is the orbital-minimisation solver: all work arrays exist
  bool history = false;
  /// the correction is in use (keyword scc_used)
  bool on = false;
  /// iteration counter of the users, 0 at creation
  int counter = 0;
  /// total neutral valence charge, sum of qi0, electrons
  double n0 = 0.0;
  /// energy shift added by the orbital-minimisation solver, eV
  double shift = 0.0;
  /// neutral valence electron count of each ion, (n_ions)
  RealArray1 qi0;
  /// on-site potential V of each ion, eV, (n_ions)
  RealArray1 qaux;
  /// Hubbard value of each ion's species, eV per electron, (n_ions)
  RealArray1 uu;
  /// per-ion work arrays of the charge loop and the line search, (n_ions)
  RealArray1 qi_1;
  /// per-ion work array, (n_ions)
  RealArray1 qi_2;
  /// per-ion work array, history only, (n_ions)
  RealArray1 qi_3;
  /// per-ion work array, history only, (n_ions)
  RealArray1 qi_4;
  /// potentials of the work charges, eV, (n_ions)
  RealArray1 qaux_1;
  /// potentials of the work charges, history only, eV, (n_ions)
  RealArray1 qaux_2;
  /// potentials of the work charges, history only, eV, (n_ions)
  RealArray1 qaux_3;
  /// potentials of the work charges, history only, eV, (n_ions)
  RealArray1 qaux_4;
  /// effective Hamiltonian of the orbital-minimisation solver: null (absent),
  /// the Hamiltonian's own block store, or heff_own
  RealArray2* heff = nullptr;
  /// storage of heff when it holds its own, eV, (block store shape)
  RealArray2 heff_own;
  /// diagonal of the own blocks before the potentials, orthogonal model only, eV, (no_max, local ions)
  RealArray2 heff_diag;
};

/// Fills the record for the ions: neutral charges, Hubbard values, the work
/// arrays the settings ask for. `gs_algorithm` is the ground-state algorithm,
/// `scc_used` switches the correction on; `sigma` is not used.
void scc_model_init(ions_type& ions, system_state_type& sys, int gs_algorithm, bool scc_used, double sigma,
                    scc_type& scc);

/// Releases the arrays of the record.
void scc_model_fine(scc_type& scc);

/// qaux(i) := U_i q(i) on the locally owned ions, 0 elsewhere.
void cal_charge_aux(const scc_type& scc, const RealArray1& q, RealArray1& qaux);

/// Double-counting correction of the total energy, eV: mu N0, less
/// sum_i qaux(i) (qion(i)/2 + qi0(i)) when the correction is on.
double get_scc_detot(const scc_type& scc, double mu);

/// Adds each locally owned ion's share of the correction to e_loc.
void get_scc_deloc(const scc_type& scc, double mu, RealArray1& e_loc);

/// Does nothing: the on-site model needs no interaction matrix.
void calc_gamma(scc_type& scc);

/// Does nothing: the correction contributes no force term.
void add_forces_scc(scc_type& scc, RealArray2& f, int n, RealArray1& w);

}  // namespace korv
