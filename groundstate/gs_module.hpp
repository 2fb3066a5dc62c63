// The ground-state step: the energy of the current configuration from the electronic solver and
// the classical repulsive pair energy.
#pragma once

#include "core/types_module.hpp"

namespace korv {

struct box_type;
struct system_state_type;
struct elec_type;
struct elec_algo_type;
struct ham_type;
struct tb_model_type;

/// Energy of the current configuration, once the neighbour lists and the
/// k-point phases are up to date. Refits the Hamiltonian's block pattern,
/// runs the diagonalisation solver of elec_algo.current (2: dense matrices
/// from the block store, 3: built directly), sets elec.energy to the band
/// energy minus the free-atom reference and sys.e_pot to it plus, with a pair
/// potential, the repulsive energy; sys.e_ref receives the reference energy.
/// With calc_elocal the ions' e_local (cleared first) holds each ion's share
/// and qion its net Mulliken charge. The orbital-minimisation (0, 1) and
/// kernel-polynomial (4) solvers and unknown numbers are fatal. Writes one
/// timing line.
void gs_calc(box_type& box, system_state_type& sys, elec_type& elec, const elec_algo_type& elec_algo,
             ham_type& ham, bool calc_elocal);

/// The repulsive energy sum_i F_i(x_i) of the pair potential into sys.e_rep,
/// added to sys.e_pot; with calc_elocal each ion's F_i(x_i) is added to
/// e_local(i).
void gs_calc_classical_energy(const box_type& box, system_state_type& sys, const tb_model_type& model,
                              bool calc_elocal, RealArray1& e_local);

}  // namespace korv
