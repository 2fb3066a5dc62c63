// The orbital-minimisation driver: conjugate-gradient minimisation of the unconstrained functional
// with an exact line search, or one Car-Parrinello-like Verlet step of the coefficients.
#pragma once

#include "core/types_module.hpp"

namespace korv {

struct ham_type;
struct scc_type;
struct cg_state_type;
struct elec_algo_type;

/// Electronic solver of the algorithms 0 and 1; returns the functional, eV.
/// The algorithm of the step being run, elec_algo.current, chooses: 1
/// minimises by conjugate gradients (Polak-Ribiere directions, exact line
/// steps) until the relative changes of the energy and of the electron count
/// fall below elec_energy_tol and elec_charge_tol or max_elec_iter passes
/// are done, and returns the functional at the final C; 0 takes one Verlet
/// step C := 2 C - C_prev + fac G and returns the functional at the C before
/// it. With `first` the fictitious mass emass is converted to internal units
/// (in elec_algo), the state reset and fac = 4 dt^2 / emass fixed. With
/// want_eloc the local energies at the C of the returned energy go to eloc.
/// Any other current algorithm is fatal.
double min_cg_wf(ham_type& ham, cg_state_type& cg, scc_type& scc, elec_algo_type& elec_algo, bool first,
                 bool want_eloc, RealArray1& eloc);

}  // namespace korv
