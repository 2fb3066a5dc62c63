// The state of the run handed to every ionic step, and the run-wide records.
#pragma once

namespace korv {

struct ions_type;
struct box_type;
struct kpt_type;
struct tb_model_type;

/// State of the run passed to every step. Energies in eV, time in fs,
/// temperature in K.
struct system_state_type {
  ions_type* ions = nullptr;     ///< the ions of the box
  box_type* box = nullptr;       ///< the box
  double e_kin = 0.0;            ///< kinetic energy of the ions, eV
  double e_pot = 0.0;            ///< electronic energy relative to the free atoms plus pair energy, eV
  double e_rep = 0.0;            ///< repulsive pair energy, eV
  double e_total = 0.0;          ///< e_kin + e_pot (+ Nose-Hoover term), eV
  double e_ref = 0.0;            ///< free-atom reference energy, eV
  double e_kin_0 = 0.0;          ///< e_kin at the first status output of a run with steps, eV
  double e_pot_0 = 0.0;          ///< e_pot at the first status output, eV
  double e_total_0 = 0.0;        ///< e_total at the first status output, eV
  double max_force = 0.0;        ///< largest force component, eV/Angstrom
  double ion_temperature = 0.0;  ///< temperature of the ions, K
  double pressure = 0.0;         ///< one third of the trace of the stress tensor, eV/Angstrom^3
  int step = 0;                  ///< current ionic step
  int first_step = 0;            ///< value of step when the current ionic loop began
  bool final_call = false;       ///< set before the closing status output of a run with steps
  bool first_status = false;     ///< the next status output records the _0 energies
  double time = 0.0;             ///< simulated time, fs
  double e_boost_local = 0.0;    ///< sum of the local energies of the boosted ions, eV
  double e_boost_pot = 0.0;      ///< boost potential energy (kept at 0), eV
  double time_boost = 0.0;       ///< factor by which a boosted step advances the time
  double force_scale = 1.0;      ///< factor applied to the forces of boosted ions
};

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

}  // namespace korv
