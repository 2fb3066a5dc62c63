// The ionic main loop: the choice between a single static calculation and an ionic algorithm with
// steps, the static step, molecular dynamics (Stoermer and velocity Verlet, thermostats, boost) and
// the fixed-velocity run.
#pragma once

#include <array>
#include <optional>

#include "core/types_module.hpp"

namespace korv {

struct box_type;
struct system_state_type;
struct ions_algo_type;
struct elec_type;
struct elec_algo_type;
struct ham_type;
struct ions_type;
struct tb_model_type;

/// The status output after an ionic step (the run control's print_system_status):
/// the ionic algorithms report through it, since the reports and the status
/// files belong to the run control above them.
using status_output_type = void (*)(box_type& box, ions_type& ions, system_state_type& sys,
                                    const ions_algo_type& i_algo, elec_type& elec,
                                    const elec_algo_type& elec_algo, const tb_model_type& model, int unit);

/// The whole ionic part of a run, called once by the main program. With
/// i_algo.n_steps below 1 one static calculation (ions_static) and nothing
/// else. Otherwise final_call is cleared and first_status set, the algorithm
/// of i_algo.algorithm (molecular dynamics by i_algo.eom) runs, and one
/// closing status output follows with final_call set; code 2 runs no step
/// and has only the closing output. Code 0 runs molecular dynamics (eom 1
/// Stoermer, ions_md_loop_sverlet; 2 velocity Verlet, ions_md_loop_vverlet),
/// code 1 the conjugate-gradient relaxation (ions_cg_loop), 3 the
/// fixed-velocity run (ions_fixvel), 4 the force test (ions_test_forces), 5
/// the stress test (ions_test_stress). A code outside 0..5 and molecular
/// dynamics with an eom other than 1 and 2 are fatal. Every status output
/// goes through `status_output` on the main output unit.
void ions_main_loop(box_type& box, system_state_type& sys, ions_algo_type& i_algo, elec_type& elec,
                    elec_algo_type& elec_algo, ham_type& ham, status_output_type status_output);

/// One evaluation of the configuration in the box: ions folded into the cell,
/// neighbour lists and k-point phases rebuilt, the ground-state step with the
/// ground-state algorithm, the force step when i_algo.calc_forces is set, the
/// ionic energies and the static status output through `status_output`.
void ions_static(box_type& box, system_state_type& sys, ions_algo_type& i_algo, elec_type& elec,
                 elec_algo_type& elec_algo, ham_type& ham, status_output_type status_output);

// ---------------------------------------------------------------------------
// Finite-difference tests of the forces and of the stress
// ---------------------------------------------------------------------------

/// Force test: every ion in turn is moved along each axis by i_algo.dt
/// (Angstrom) at each of i_algo.n_steps points (the status output after each
/// point, step = the point number); the potential energy along the path is
/// fitted by a quartic in the minimum-image distance from the ion's start and
/// the slope of the fit compared with minus the computed force component.
/// Writes one table per ion and axis, the mean squared deviations and the
/// verdict to "test_forces.log" (" Test PASSED " for an overall value up to
/// 1e-6, " Test OK, check Chi^2 for each atom " up to 1e-3, " Test FAILED "
/// above). A fit with chi-squared above 1e-6 stops the run with "fit too
/// poor, reduce dt" (non-zero exit, files closed). The positions are not
/// restored after the last axis of the last ion.
void ions_test_forces(box_type& box, system_state_type& sys, ions_algo_type& i_algo, elec_type& elec,
                      elec_algo_type& elec_algo, ham_type& ham, status_output_type status_output);

/// Stress test: the cell is strained along seven paths (isotropic, three
/// traceless stretches, three shears), each at the 2 n + 1 strains s dt,
/// s = -n .. n (n = i_algo.n_steps, dt = i_algo.dt dimensionless), the ions
/// carried along in reduced coordinates and the k-points kept at their
/// reduced coordinates. The energy along each path is fitted by a cubic and
/// its slope at zero strain compared with the volume times the matching
/// stress term (the mean of the three diagonal elements, sig(a,a), and
/// 2 sig(a,b) on the shear paths, whose strain moves eps(a,b) and eps(b,a)
/// together). The stress tensor of every point goes to standard output; the
/// tables, the summed deviations times 1/6 and the verdict of the force test
/// go to "test_stress.log". A fit with chi-squared above 1e-6 stops the run as
/// in the force test. The cell of the last point is left in the box.
void ions_test_stress(box_type& box, system_state_type& sys, ions_algo_type& i_algo, elec_type& elec,
                      elec_algo_type& elec_algo, ham_type& ham, status_output_type status_output);

// ---------------------------------------------------------------------------
// Conjugate-gradient relaxation
// ---------------------------------------------------------------------------

/// Relaxation of the ionic positions by nonlinear conjugate gradients
/// (Polak-Ribiere directions, a steepest-descent restart every
/// i_algo.cg_restart_freq steps and after a poor line minimum), each line
/// searched with at most five trial energies and a parabola through the start
/// of the line, its slope and the trial energy, every step capped at 0.2
/// Angstrom per component. Frozen components never move and count with zero
/// force. One status output per accepted step. Stops after n_steps lines, or
/// when the largest force is below ions_max_force or the energy change of a
/// line below ions_delta_e, writing "Maximum # of steps reached", "Energy
/// tolerance reached" and "Force tolerance reached" (each that holds) on
/// standard output; a configuration without force stops before its line
/// search with "Force tolerance reached". A failed line search is fatal
/// ("CG min for ions failed", "Lambda", "dE < 0.0 ! CG min for ions
/// failed").
void ions_cg_loop(box_type& box, system_state_type& sys, ions_algo_type& i_algo, elec_type& elec,
                  elec_algo_type& elec_algo, ham_type& ham, status_output_type status_output);

/// The working data of one relaxation and the records it works on.
struct ions_cg_type {
  box_type* box = nullptr;              ///< the box, its ions moved in place
  system_state_type* sys = nullptr;     ///< the state of the run
  ions_algo_type* i_algo = nullptr;     ///< ionic settings
  elec_type* elec = nullptr;            ///< the electrons record
  elec_algo_type* elec_algo = nullptr;  ///< electronic settings (eigen_vect switched per evaluation)
  ham_type* ham = nullptr;              ///< the Hamiltonian
  /// search direction, eV/Angstrom, (3, N)
  RealArray2 h;
  /// 1 for a free component, 0 for a frozen one, (3, N)
  RealArray2 frz;
  /// positions at the start of the current line, Angstrom, (3, N)
  RealArray2 r0;
  /// masked forces at the start of the current line, eV/Angstrom, (3, N)
  RealArray2 g_old;
  /// masked forces of the current positions, eV/Angstrom, (3, N)
  RealArray2 g;
  /// step lengths of the points evaluated on the current line, Angstrom^2/eV, (0:10)
  std::array<double, 11> lambda_tried{};
  /// their energies, eV, (0:10); entry 0 is the start of the line
  std::array<double, 11> e_tried{};
};

/// Sets up the working record of a relaxation of the box's ions: the six
/// records, the arrays (guarded, "h" and "frz" among
/// them) and frz from the frozen flags.
void ions_cg_allocate(ions_cg_type& cg, box_type& box, system_state_type& sys, ions_algo_type& i_algo,
                      elec_type& elec, elec_algo_type& elec_algo, ham_type& ham);

/// Releases the arrays of the working record.
void ions_cg_deallocate(ions_cg_type& cg);

/// Caps a step: max_disp := lambda |d|max (before any change); when it is
/// above 0.2 Angstrom lambda is scaled so that the largest component of
/// lambda d is 0.2 Angstrom.
void check_lambda(double& lambda, double& max_disp, const RealArray2& d);

/// The search direction of a relaxation step from the masked forces g: with
/// `conjugate` the Polak-Ribiere update h := gamma h + g, gamma = (<g, g> -
/// <g, g_old>) / <g_old, g_old> (g_old the forces at the start of the previous
/// line), else steepest descent h := g with gamma = 0. A direction along
/// which the energy does not fall (<g, h> <= 0) is replaced by g. Returns the
/// slope de_dl = -<g, h> of the energy along h; g must not vanish.
double cg_search_direction(RealArray2& h, const RealArray2& g, const RealArray2& g_old, bool conjugate,
                           double& gamma);

/// The step to the minimum of the parabola through the start of the line
/// (energy e0, slope de_dl < 0) and the trial point (lambda_trial, e_trial):
/// lambda_min and the fitted energy e_min there. When the data give no vertex
/// (the energy linear along the line, or a vertex out of range) the step is
/// the capped one, 0.2 Angstrom on the largest component of h, with the
/// linear energy.
void cg_fitted_step(double lambda_trial, double e0, double e_trial, double de_dl, const RealArray2& h,
                    double& lambda_min, double& e_min);

/// The potential energy e at the current positions: ions folded, neighbour
/// lists, k-point phases, the ground-state step and the ionic energies.
/// Eigenvectors are computed when kind is 'F' or 'f' (forces follow) or the
/// self-consistent charges are on, else not.
void calc_ene(ions_cg_type& cg, double& e, std::optional<char> kind = std::nullopt);

/// The energy at r0 + lambda h (eigenvalues only).
double func(ions_cg_type& cg, double lambda);

/// Line minimisation along the current direction from r0: a minimum of func
/// bracketed from 0 and lambda (mnbrak), then found by golden section to the
/// relative tolerance 1e-6 (golden); lambda (in: the second point, out: the
/// minimum) and e_min its energy. The ions are left at the last point
/// evaluated.
void line_min(ions_cg_type& cg, double& lambda, double& e_min);

// ---------------------------------------------------------------------------
// Molecular dynamics and the fixed-velocity run
// ---------------------------------------------------------------------------

/// Unit of the Stoermer loop's configuration report at a debug level above 1
/// (file "md_status.69").
inline constexpr int md_debug_unit = 69;
/// Unit of the Nose-Hoover line at a debug level above 1 (file "nose_hoover.80").
inline constexpr int nose_debug_unit = 80;

/// What the Stoermer integrator keeps from one move to the next.
struct sverlet_state_type {
  /// friction factor of the previous position, 1 - friction dt / 2, of the last move
  double c1 = 1.0;
  /// friction factor of the step, 1 / (1 + friction dt / 2), of the last move
  double c2 = 1.0;
  /// dt^2 c2 / m of each ion, fs^2 / internal mass unit, (N); built at the first regular move
  RealArray1 ddt2m;
  /// ddt2m is still to be built
  bool build_ddt2m = true;
  /// unwrapping vectors: previous minus current position, shortest image, Angstrom, (3, N)
  RealArray2 work;
};

/// What the velocity-Verlet integrator keeps from one move to the next.
struct vverlet_state_type {
  /// position step of the force: dt^2 c2 / m (Langevin) or dt^2 / (2 m) of each ion, (N)
  RealArray1 ddt2m;
  /// velocity step of the forces: dt / m (Langevin) or dt / (2 m) of each ion, (N)
  RealArray1 dtm;
  /// Langevin: dt c1, fs
  double dt_c1 = 0.0;
};

/// Molecular dynamics with the Stoermer (position) Verlet integrator: every
/// step evaluates the configuration (first with the ground-state algorithm,
/// later ones with the dynamics algorithm), sets the boost of a hyper-dynamics
/// run, computes the forces, energies and the status output, then moves the
/// ions with move_eom_sv. n_steps moves, n_steps + 1 evaluations; one timing
/// line per move ("sec for MD step") and one for the loop ("sec for MD loop").
/// At a debug level above 1 every evaluation first writes the neighbour-list
/// report and the positions to unit md_debug_unit.
void ions_md_loop_sverlet(box_type& box, system_state_type& sys, ions_algo_type& i_algo, elec_type& elec,
                          elec_algo_type& elec_algo, ham_type& ham, status_output_type status_output);

/// Molecular dynamics with the velocity Verlet integrator: as the Stoermer
/// loop, with two time levels; after the forces of every step but the first
/// the velocities are completed (calc_velocities_vv), then the energies and
/// the status output follow and move_eom_vv advances the positions.
void ions_md_loop_vverlet(box_type& box, system_state_type& sys, ions_algo_type& i_algo, elec_type& elec,
                          elec_algo_type& elec_algo, ham_type& ham, status_output_type status_output);

/// One Stoermer move. The Nose-Hoover variable first (thermostat 1). At the
/// loop's first step of a fresh start (sys.step == first, i_algo.start 0) a
/// Taylor step r + dt v + dt^2 F / 2m, v + dt F / m without friction or
/// noise. Otherwise the previous position is unwrapped to the image nearest
/// the current one, the levels roll, Langevin noise is added to the forces
/// (thermostat 2), and r(t+dt) = c2 (2 r(t) - c1 r(t-dt)) + dt^2 c2 F(t) / m
/// with the friction factors c1, c2 of the move's friction (nose_friction under
/// Nose-Hoover, else friction); the velocity is the backward difference
/// (3 r(t+dt) - 4 r(t) + r(t-dt)) / (2 dt). Frozen components feel no force.
void move_eom_sv(int first, ions_type& ions, box_type& box, sverlet_state_type& state, system_state_type& sys,
                 ions_algo_type& i_algo);

/// One Verlet step of the Nose-Hoover variable for Q eta'' = 2 (e_kin - K0):
/// nose_friction := the previous eta_dot, then the three levels of eta advance and
/// eta_dot is their backward difference. At a debug level above 1 one line
/// (time, eta, eta_dot, e_kin - K0, the Nose-Hoover energy) goes to unit
/// nose_debug_unit before the update.
void ions_move_nose_eom(system_state_type& sys, ions_algo_type& i_algo);

/// One velocity-Verlet position move: the levels roll, then r(t+dt) = r(t) +
/// dt v(t) + dt^2 F(t) / 2m, or with the Langevin thermostat r(t) + dt c1
/// v(t) + dt^2 c2 F(t) / m plus a random increment, whose velocity partner is
/// kept for calc_velocities_vv (six normal deviates per ion). Nose-Hoover is
/// refused (fatal).
void move_eom_vv(ions_type& ions, box_type& box, ions_algo_type& i_algo, vverlet_state_type& state);

/// Completes the velocities of level 1 from the forces of levels 2 (F(t))
/// and 1 (F(t+dt)): v(t) + dt (F(t) + F(t+dt)) / 2m, or with the Langevin
/// thermostat c0 v(t) + dt (c2 F(t+dt) + (c1 - c2) F(t)) / m plus the random
/// velocity increment. Frozen components keep their velocity.
void calc_velocities_vv(ions_type& ions, const ions_algo_type& i_algo, vverlet_state_type& state);

/// The boosted energy of hyper-dynamics: the sum of e_local over the ions
/// flagged in boost, eV; 0 when none is.
double sum_local_energy(const ions_type& ions);

/// The boost of the energy E = sys.e_boost_local below the threshold e_boost
/// (eV) with the smoothing a_boost (1/eV): with x = E - e_boost, y = a x and
/// s = 1 / (exp(-y) + 1), dV = (s - 1) x + exp(-y^2 / 9) / a goes to
/// sys.e_boost_pot and exp(dV 11604.5 / temperature) to sys.time_boost.
/// Returns 1 + dV'(E), the factor of the electronic forces of the boosted
/// ions. A boost factor beyond the largest double is fatal.
double calc_fboost_factor(system_state_type& sys, double e_boost, double a_boost, double temperature);

/// Motion with fixed velocities: every ion moves by dt v per step (frozen
/// components too), the forces do not act. Every configuration is evaluated
/// (ground state, forces, energies); n_steps + 2 evaluations, n_steps + 1
/// step status outputs and moves; the last configuration is reported only
/// by the closing status output of ions_main_loop.
void ions_fixvel(box_type& box, system_state_type& sys, ions_algo_type& i_algo, elec_type& elec,
                 elec_algo_type& elec_algo, ham_type& ham, status_output_type status_output);

}  // namespace korv
