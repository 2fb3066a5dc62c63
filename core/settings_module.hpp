// The settings records that the modules below the run control read: the electronic and ionic
// settings, the bits of the status-file mask, and the state of the run handed to every step.
#pragma once

#include <array>

#include "core/types_module.hpp"

namespace korv {

struct ions_type;
struct box_type;
struct cell_type;

/// Electronic settings (variable `elec_algo`). A default record holds the
/// values that an empty keyword file gives (lo_rad excepted, which defaults to
/// the model's cut-off radius when the file is read).
struct elec_algo_type {
  /// electronic algorithm of the current ground-state step (0..4); set by the ionic loops, 0 before
  int current = 0;
  /// ground-state algorithm: 0 Car-Parrinello-like, 1 orbital-minimisation CG, 2 or 3 diagonalisation, 4
  /// kernel polynomials
  int gs = 2;
  /// algorithm of the later ground-state steps of a run, same numbers as gs
  int md = 2;
  /// energy tolerance of the electronic iterations, eV
  double elec_energy_tol = 1.0e-6;
  /// charge tolerance of the electronic iterations, electrons
  double elec_charge_tol = 1.0e-8;
  /// largest number of electronic iterations
  int max_elec_iter = 10000;
  /// smallest number of electronic iterations
  int min_elec_iter = 3;
  /// amount of electronic output (above 2: one line per electronic pass)
  int output_level = 1;
  /// eigenvectors are computed (needed for forces)
  bool eigen_vect = true;
  /// above 0: the wave functions are written at the end of the run
  int save_wfs = 0;
  /// 1: stored wave functions are read at start-up
  int elec_start = 0;
  /// extra states of the orbital-minimisation solver
  int ns_extra = 0;
  /// step parameter of the orbital-minimisation solver
  double eta = 50.0;
  /// orbital-minimisation step control: steps between changes of eta
  int eta_mod_freq = 10;
  /// orbital-minimisation step control: steps before the first change of eta
  int eta_mod_delay = 5;
  /// orbital-minimisation step control: fraction by which eta changes
  double eta_mod_frac = 0.5;
  /// orbital-minimisation step control: failures allowed
  int eta_mod_fail_max = 3;
  /// copy of the ionic time step for the Car-Parrinello-like step, fs
  double dt = 1.0;
  /// fictitious electron mass of the Car-Parrinello-like step
  double emass = 10.0;
  /// second radius of the box and localisation radius of the orbital-minimisation state, Angstrom
  double lo_rad = 0.0;
  /// passed to the orbital-minimisation state
  int nh = -1;
  /// self-consistent charges are switched on
  bool scc_used = false;
  /// linear mixing factor of the self-consistent-charge loop
  double charge_mixing = 0.1;
  /// number of Chebyshev moments
  int n_moments = 100;
  /// lower spectral bound given to the kernel-polynomial solver, eV
  double kpm_emin = 0.0;
  /// upper spectral bound given to the kernel-polynomial solver, eV
  double kpm_emax = 0.0;
  /// block size of the kernel-polynomial solver
  int kpm_block_size = 2;
  /// damping kernel of the kernel-polynomial solver, one character
  char kernel = 'J';
  /// kernel-polynomial option
  bool no_ex = false;
};

/// Bits of the status-file mask (`ions_algo_type::status_file_mask`).
inline constexpr int status_pos_bit = 1;
inline constexpr int status_ene_bit = 2;
inline constexpr int status_vel_bit = 4;
inline constexpr int status_for_bit = 8;
inline constexpr int status_eig_bit = 16;
inline constexpr int status_eloc_bit = 32;

/// Ionic settings (variable `i_algo`). The fields read from the keyword file
/// default to the values an empty file gives; the derived fields (dt2 to
/// half_dt, K0, the Langevin coefficients and noise arrays, c0 to c2) are
/// filled by the ion initialisation, eta and eta_dot by the Nose-Hoover step.
struct ions_algo_type {
  /// ionic algorithm: 0 MD, 1 CG relaxation, 2 none, 3 fixed velocities, 4 force test, 5 stress test
  int algorithm = 0;
  /// MD integrator: 1 Stoermer (position) Verlet, 2 velocity Verlet
  int eom = 1;
  /// number of ionic steps; below 1 a single static calculation (an input of 0 is stored as -1)
  int n_steps = -1;
  /// thermostat: 0 none, 1 Nose-Hoover, 2 Langevin
  int thermostat = 0;
  /// forces are computed
  bool calc_forces = true;
  /// the stress is computed
  bool calc_stress = false;
  /// per-ion energies and charges are computed
  bool calc_elocal = false;
  /// stored; nothing reads it
  int ions_dyn_mode = 14;
  /// status files and status blocks every this many steps, at least 1
  int status_output_freq = 1;
  /// selected status files, sum of the status_*_bit values; POS and ENE always
  int status_file_mask = status_pos_bit | status_ene_bit;
  /// 1 (not 0): continue from the restart block of the positions file
  int start = 0;
  /// start-velocity policy (keyword "veloc_start"), 0 to 4
  int init_vel = 1;
  /// time step, fs
  double dt = 1.0;
  /// dt * dt, fs^2 (derived)
  double dt2 = 0.0;
  /// 1 / dt, 1/fs (derived)
  double inv_dt = 0.0;
  /// 0.5 / dt, 1/fs (derived)
  double half_inv_dt = 0.0;
  /// 0.5 * dt, fs (derived)
  double half_dt = 0.0;
  /// relaxation stops when the largest force component is below this, eV/Angstrom
  double ions_max_force = 1.0e-4;
  /// relaxation stops when the energy change is below this, eV
  double ions_delta_e = 1.0e-10;
  /// target temperature, K
  double temperature = 300.0;
  /// target kinetic energy n_dof * 0.5 * kB * temperature, eV (derived)
  double K0 = 0.0;
  /// first seed of the random start velocities, 0 to 31328
  int temperature_seed_1 = 0;
  /// second seed of the random start velocities, 0 to 30081
  int temperature_seed_2 = 0;
  /// Langevin friction coefficient, 1/fs
  double friction = 0.0;
  /// the relaxation restarts its conjugate directions every this many steps, at least 1
  int cg_restart_freq = 10;
  /// Nose mass of the ions, eV fs^2
  double q_nose_ions = 0.0;
  /// Nose-Hoover variable at t, t-dt, t-2dt, (3)
  std::array<double, 3> eta = {0.0, 0.0, 0.0};
  /// rate of the Nose-Hoover variable, 1/fs
  double eta_dot = 0.0;
  /// friction of the current Stoermer move under Nose-Hoover: the rate eta_dot
  /// at the current time, before the thermostat's update, 1/fs (derived)
  double nose_friction = 0.0;
  /// Langevin: random force (eom 1) or position increment (eom 2) width per species, (n_species) (derived)
  RealArray1 sigma_1;
  /// Langevin eom 2: random velocity increment width per species, Angstrom/fs, (n_species) (derived)
  RealArray1 sigma_v;
  /// Langevin eom 2: correlation of the position and velocity increments per species, (n_species) (derived)
  RealArray1 rho_rv;
  /// Langevin eom 2: sqrt(1 - rho_rv^2) per species, (n_species) (derived)
  RealArray1 rho_rv_c;
  /// Langevin eom 2: random position increments of the current step, Angstrom, (3, n_ions)
  RealArray2 noise_r;
  /// Langevin eom 2: random velocity increments of the current step, Angstrom/fs, (3, n_ions)
  RealArray2 noise_v;
  /// Langevin eom 2: exp(-friction dt) (derived)
  double c0 = 0.0;
  /// Langevin eom 2: (1 - c0) / (friction dt) (derived)
  double c1 = 0.0;
  /// Langevin eom 2: (1 - c1) / (friction dt) (derived)
  double c2 = 0.0;
  /// hyper-dynamics boost is switched on
  bool hyper_md = false;
  /// parameter of the boost function
  double a_boost = 20.0;
  /// boost energy, eV
  double e_boost = -100.0;
  /// stored; nothing reads it
  bool non_orth_exact = true;
};

/// State of the run passed to every step. Energies in eV, time in fs,
/// temperature in K.
struct system_state_type {
  ions_type* ions = nullptr;     ///< the ions of the box
  box_type* box = nullptr;       ///< the box
  cell_type* cell = nullptr;     ///< the cell of the box (box->cell), for the modules below the box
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

}  // namespace korv
