// The ionic system: species, positions, velocities and forces with time levels, flags, neighbour
// lists, energies of the ions, and the positions file "POSKORV" with its restart block.
#pragma once

#include <array>
#include <optional>
#include <string_view>

#include "core/pdist_module.hpp"
#include "core/types_module.hpp"
#include "core/utility_module.hpp"
#include "structure/atomic_type_module.hpp"
#include "structure/cell_module.hpp"
#include "structure/nn_module.hpp"

namespace korv {

struct system_state_type;
struct ions_algo_type;

/// Non-owning view of one time level of a (3, N, nt) history: a (3, N)
/// column-major block, element (component k, ion i), indices from 1.
template <class T>
struct Level3View {
  /// element (1, 1) of the level; null when the history is unallocated or empty
  T* p = nullptr;
  /// number of ions N (columns)
  int n = 0;

  T& operator()(int k, int i) const { return p[(k - 1) + 3 * (i - 1)]; }
  /// start of column i (the three components of ion i)
  T* col(int i) const { return p + 3 * (i - 1); }
  T* data() const { return p; }
  /// leading dimension for BLAS and LAPACK
  int ld() const { return 3; }
  /// a read-only view of the same level
  operator Level3View<const T>() const { return {p, n}; }
};

/// The ionic system. The current positions, velocities and forces are level 1
/// of their histories, reached through r(), v() and f() (element form
/// r(k, i)); levels never move when they are rolled, so the views stay valid
/// across ions_roll (not across ions_change_nt, which replaces the histories).
struct ions_type {
  /// element record of each species, (n_species)
  Array<atomic_type, 1> species;
  /// number of ions N
  int total_n_ions = 0;
  /// number of species
  int n_species = 0;
  /// species number (1..n_species) of each ion, (N)
  IntArray1 type;
  /// number of ions of each species, (n_species)
  IntArray1 n_ions;
  /// 1 / mass of each species, 1/internal mass unit, (n_species)
  RealArray1 inv_mass;
  /// mass of each species, internal units (amu x 103.6437626, mass x (Angstrom/fs)^2 = eV), (n_species)
  RealArray1 mass;
  /// position history, Angstrom, (3, N, nt); level 1 current, level t+1 the one before level t
  RealArray3 r_of_t;
  /// velocity history, Angstrom/fs, (3, N, nt)
  RealArray3 v_of_t;
  /// force history, eV/Angstrom, (3, N, nt)
  RealArray3 f_of_t;
  /// number of time levels
  int nt = 3;
  /// true where a Cartesian component of an ion is held fixed, (3, N)
  LogArray2 frozen;
  /// degrees of freedom, 3N - n_frozen
  int n_dof = 0;
  /// number of true entries of frozen
  int n_frozen = 0;
  /// length of the longest neighbour list
  int max_n_nn = 0;
  /// upper bound of every list length, min(2 max_n_nn, N - 1)
  int ub_n_nn = 0;
  /// for ion i, its neighbours with a higher number than i, (N)
  Array<nn_list_type, 1> nn_hi_list;
  /// for ion i, all its neighbours, (N)
  Array<nn_list_type, 1> nn_list;
  /// ion takes part in the hyper-dynamics boost, (N)
  LogArray1 boost;
  /// local energy of each ion, eV, (N)
  RealArray1 e_local;
  /// charge of each ion, electrons relative to the neutral atom, (N)
  RealArray1 qion;
  /// the positions file read into this record held a "velocities" block
  bool velocities_read = false;
  /// distribution of the N ions over the processes (method "bl", block size 1)
  pdist_type pdist;

  /// positions, Angstrom, (3, N): level 1 of r_of_t
  Level3View<double> r() { return level(r_of_t); }
  Level3View<const double> r() const { return level(r_of_t); }
  double& r(int k, int i) { return r_of_t(k, i, 1); }
  double r(int k, int i) const { return r_of_t(k, i, 1); }
  /// velocities, Angstrom/fs, (3, N): level 1 of v_of_t
  Level3View<double> v() { return level(v_of_t); }
  Level3View<const double> v() const { return level(v_of_t); }
  double& v(int k, int i) { return v_of_t(k, i, 1); }
  double v(int k, int i) const { return v_of_t(k, i, 1); }
  /// forces, eV/Angstrom, (3, N): level 1 of f_of_t
  Level3View<double> f() { return level(f_of_t); }
  Level3View<const double> f() const { return level(f_of_t); }
  double& f(int k, int i) { return f_of_t(k, i, 1); }
  double f(int k, int i) const { return f_of_t(k, i, 1); }

  /// View of level t of a history of this record.
  Level3View<double> level(RealArray3& h, int t = 1) {
    return {h.size() > 0 ? h.ptr(1, 1, t) : nullptr, h.allocated() ? static_cast<int>(h.extent(2)) : 0};
  }
  Level3View<const double> level(const RealArray3& h, int t = 1) const {
    return {h.size() > 0 ? h.ptr(1, 1, t) : nullptr, h.allocated() ? static_cast<int>(h.extent(2)) : 0};
  }
};

// ---------------------------------------------------------------------------
// The record
// ---------------------------------------------------------------------------

/// Creates every field of an empty record for N ions of n_species species
/// with nt time levels (3 when absent): arrays zeroed, flags false, every
/// neighbour list empty and unallocated, max_n_nn = ub_n_nn = 0. n_dof and
/// n_frozen are left as they were.
void ions_allocate_physical(ions_type& ions, int total_n_ions, int n_species,
                            std::optional<int> nt = std::nullopt);

/// Changes the number of time levels to nt, keeping levels 1..min(old, nt)
/// and zeroing new ones; nothing happens when nt is the current count.
void ions_change_nt(ions_type& ions, int nt);

/// Makes room for a new current level: level t := level t-1 for t = nt..2 of
/// the position, velocity and force histories; level 1 is unchanged.
void ions_roll(ions_type& ions);

/// Releases the neighbour lists and the arrays of the record (species and
/// pdist are kept); the counts become 0.
void ions_deallocate(ions_type& ions);

/// Empties both neighbour lists of every ion, keeping their capacity.
void ions_reset(ions_type& ions);

/// Sets total_n_ions and allocates the position history alone, (3, N, 1).
void ions_allocate_simple(ions_type& ions, int total_n_ions);

/// Copies species, counts, types, masses, the three histories, flags of
/// freezing, degrees of freedom, list sizes, pdist and the neighbour lists of
/// ions_src into ions, which has the same sizes. nt, boost, e_local and qion
/// are not copied. Every array is copied, so the two records share nothing.
void ions_copy(ions_type& ions, const ions_type& ions_src);

/// Kinetic energy, temperature, total energy (with the Nose-Hoover term for
/// thermostat 1) and, with calc_stress, the pressure of the current state,
/// written into sys. With no degree of freedom the temperature is 0.
void ions_calc_energies(system_state_type& sys, const ions_algo_type& i_algo);

// ---------------------------------------------------------------------------
// The positions file
// ---------------------------------------------------------------------------

/// Reads the positions file into the cell (allocated with 3 levels) and the
/// ions (allocated here), then replicates the basis when the file has
/// "unit_cell_grid".
void ions_read_in(cell_type& cell, ions_type& ions, std::string_view file);

/// Reads one cell level from the open unit: the "lattice" block through the
/// lattice generator, otherwise "a0" + suffix and "a_1" to "a_3" + suffix;
/// then vol = |a3 . (a1 x a2)| and b = the inverse of a.
void read_cell(Mat3View a, Mat3View b, double& vol, std::string_view suffix, std::string_view file, int unit);

/// Reads the block `keyword` of n ions into x (3, n): 3-item lines hold the
/// vector, 4-item lines the species number (stored in type, which must lie in
/// 1..n_species) and the vector. Lattice units (value starting with u or U,
/// or no value) are converted with a. status: 0 read, 3 keyword absent.
void ions_read_coord(ConstMat3View a, Level3View<double> x, IntArray1& type, int n, int n_species,
                     std::string_view keyword, std::string_view file, int unit, int& status);

/// A keyword status other than found (0) and absent (3) is fatal.
void check_input_error(std::string_view keyword, const KeywordResult& result, std::string_view file,
                       std::string_view procedure, std::string_view module);

/// Replicates the n_basis basis ions over the grid g1 x g2 x g3 (types,
/// velocities, freeze and boost flags; positions shifted by the lattice
/// translation; charges are not copied) and multiplies the cell.
void ions_generate_lattice(cell_type& cell, ions_type& ions, const std::array<int, 3>& grid, int n_basis);

/// For a molecular-dynamics run with steps, reads the restart block of the
/// integrator (eom 1 Stoermer: 3 levels; eom 2 velocity Verlet: 2 levels),
/// the step, the reference energies and the simulated time ("time") into sys
/// and the Nose-Hoover variable ("eta_nose", three levels, and "eta_dot")
/// into i_algo; the Stoermer block's "velocities_0" replace the velocities of
/// the main part. Each of the step, energies, time, eta_nose, eta_dot and the
/// Stoermer "velocities_0" that the file lacks leaves its value as it was.
void ions_read_restart(ions_algo_type& i_algo, system_state_type& sys, std::string_view file);

// ---------------------------------------------------------------------------
// Ion initialisation and velocities
// ---------------------------------------------------------------------------

/// Prepares the ions for the run, once, after the box exists: masses of the
/// species, frozen components and degrees of freedom, the quantities derived
/// from the time step, the target kinetic energy K0 and the Langevin
/// coefficients; then the start velocities (random draw, those of the
/// positions file, or the restart block of "POSKORV" when i_algo.start is not
/// 0), their rescaling to the target temperature, and zero velocities for the
/// algorithms that start at rest. Velocities given on frozen components are
/// set to 0. For a non-dynamics algorithm i_algo.temperature becomes 0 after
/// K0 has been computed from it. sys.step and sys.time start at 0 unless the
/// restart block sets the step.
void ions_init(system_state_type& sys, ions_algo_type& i_algo);

/// New random velocities at the target temperature: unit normal deviates on
/// the free components (seeded from the two keyword seeds, drawn ion by ion,
/// x before y before z), the total momentum of every axis removed, then
/// scaled to the kinetic energy K0. Sets sys.e_kin and sys.ion_temperature. A
/// temperature of 0 or below gives zero velocities. When the free components
/// cannot carry both zero momentum and a positive kinetic energy (no degree
/// of freedom, or at most one free component per axis) the velocities stay 0,
/// the temperature is 0 and a warning is written.
void ions_init_velocities(system_state_type& sys, const ions_algo_type& i_algo);

/// Scales the free components of every time level of the velocities so that
/// level 1 has the kinetic energy K0. A temperature of 0 or below zeroes
/// level 1; velocities without kinetic energy cannot be scaled and are left
/// as they are, with a warning.
void ions_rescale_velocities(system_state_type& sys, const ions_algo_type& i_algo);

/// Removes the total momentum of time levels 1 and 2 of the velocities and
/// gives each level back its kinetic energy. An axis without a free
/// component is left alone.
void ions_fix_center_of_mass(system_state_type& sys);

/// Total momentum of the free components at time level t (1 when absent),
/// internal mass unit x Angstrom/fs.
Vec3 ions_total_momentum(const ions_type& ions, int t = 1);

/// Broadcasts the scalar fields of the state after a restart (e_kin to
/// pressure, step, final_call, first_status, time) from the root.
void ions_bcast_state(system_state_type& sys);

/// Broadcasts the cell and the ionic record from the root. With allocate the
/// other processes create their records first; otherwise they must already
/// hold records of the same counts.
void ions_bcast_ions(cell_type& cell, ions_type& ions, bool allocate);

// ---------------------------------------------------------------------------
// Structure report and trajectory files
// ---------------------------------------------------------------------------

/// Writes the structure report on an open unit: neighbour-list size and
/// shortest distance, volume, lengths and angles of the lattice vectors,
/// optionally pressure and stress, then either the largest and summed forces
/// (and local energies) or, with full_list, the table of positions (with
/// forces and frozen markers), the reduced coordinates and the local energies.
void ions_print(const cell_type& cell, const ions_type& ions, int unit, bool with_forces = true,
                bool full_list = false, bool with_stress = false, bool with_elocal = false);

/// Appends one frame of the reduced positions to `file` ("POS"), opened on unit.
void ions_save_pos(const cell_type& cell, const ions_type& ions, int unit, std::string_view file);
/// Appends one frame of the velocities in lattice vectors per fs to `file` ("VEL").
void ions_save_vel(const cell_type& cell, const ions_type& ions, int unit, std::string_view file);
/// Appends one frame of the Cartesian forces to `file` ("FOR").
void ions_save_for(const cell_type& cell, const ions_type& ions, int unit, std::string_view file);

/// Writes one frame of the (3, n) vectors x on the open unit: the lattice
/// vectors, the species counts, one line per ion with its species and the
/// vector (b . x when reduced), and an empty line.
void ions_save(const cell_type& cell, int n, int n_species, const IntArray1& n_ions,
               Level3View<const double> x, const IntArray1& type, int unit, bool reduced);

/// Appends one line per ion (number, local energy, charge) to `file` ("ELOC").
void ions_save_eloc(const ions_type& ions, int unit, std::string_view file);

// ---------------------------------------------------------------------------
// The configuration file
// ---------------------------------------------------------------------------

/// Rewrites `file` ("POSCONT") in the positions-file format: cell, species
/// counts, positions and velocities in lattice units, the freeze
/// block when a component is frozen, boost flags with hyper-dynamics, charges
/// with local energies or with_charges (self-consistent charges), and for a
/// run with steps the restart block of the integrator (with the simulated
/// time, and under Nose-Hoover the thermostat's variable and rate), its
/// vectors Cartesian and every real with 17 digits, so that a run continued
/// from the file repeats the run that wrote it exactly. The file is written
/// under a temporary name in the same directory and renamed over `file`, so
/// it is never left half written.
void ions_save_state(const system_state_type& sys, const ions_algo_type& i_algo, int unit,
                     std::string_view file, bool with_charges = false);

}  // namespace korv
