// The eigen-solution of the diagonalisation solver: eigenvalues, occupations, eigenvectors per
// k-point, the dense work matrices, the Fermi level and band energy, the "WFS" file and the
// eigenvalue report.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "core/pdist_module.hpp"
#include "core/types_module.hpp"
#include "hamiltonian/matrix_module.hpp"
#include "neighbours/blacs_module.hpp"
#include "structure/cell_module.hpp"
#include "structure/kpt_module.hpp"

namespace korv {

/// Work storage of the ground-state step (secular_module) and of the force
/// step (eig_forces_module), private to those modules.
struct secular_work_type;
struct force_work_type;

/// The solution record of the diagonalisation solver. One instance lives for
/// the whole run. `desc` refers to `row_pdist` and `states_pdist`, every
/// `psi`(k) refers to `desc` and `psi_k` to one element of `psi`, so the
/// record is neither copied nor moved.
///
/// Occupations: `occ` is the weight of every state in the band energy, the
/// charges, the local energies and the forces (each state holds 2 occ
/// electrons). Without smearing it is 1 for the lowest n_occ =
/// min(INT(n_electrons / 2), n_states) states of each k-point and 0 above.
struct eig_state_type {
  /// basis size: orbitals of the system, rows of H(k), S(k) and of every eigenvector
  int n_dim = 0;
  /// number of states (lowest eigenpairs) kept per k-point
  int n_states = 0;
  /// number of electrons
  double n_electrons = 0.0;
  /// the record was built for eigenvectors (vectors 'V' or 'v' at eig_state_allocate)
  bool with_vectors = false;
  /// number of k-points whose eigenvectors are held in memory; all of them after eig_state_allocate
  int n_psi_mem = 0;
  /// the k-point set (not owned): count n, weights weight(n), smearing width sigma
  kpt_type* kpt = nullptr;
  /// eigenvectors of the k-point being worked on: one element of psi
  ri_matrix_type* psi_k = nullptr;
  /// eigenvectors per k-point, rmat/imat (n_dim, n_states): real and imaginary parts, (n_kpt);
  /// imat is left unallocated at a k-point at the zone centre, whose eigenvectors are real
  Array<ri_matrix_type, 1> psi;
  /// contiguous single-process distribution of the n_dim rows, referenced by desc
  pdist_type row_pdist;
  /// the one descriptor shared by every psi(k): n_dim rows by n_states columns
  matrix_desc_type desc;
  /// band energy of the last pass, eV
  double e_band = 0.0;
  /// electronic energy of the ground-state step: e_band, with self-consistent
  /// charges plus the double-counting term of the mixed charges of the last pass, eV
  double e_electronic = 0.0;
  /// twice the weighted sum of the lowest (occupied at zero temperature) eigenvalues, eV
  double e_sum = 0.0;
  /// Fermi level, eV
  double e_fermi = 0.0;
  /// band gap, eV, never negative
  double gap = 0.0;
  /// eigenvalues in ascending order, eV, (n_states, n_kpt)
  RealArray2 en_i;
  /// occupation f of each state per spin, 0 .. 1, (n_states, n_kpt)
  RealArray2 occ;
  /// f (f - 1) of each state, (n_states, n_kpt)
  RealArray2 docc;
  /// per-state force weights, (n_states, n_kpt)
  RealArray2 alpha;
  /// per-state overlap weights of the force step, (n_states, n_kpt)
  RealArray2 beta;
  /// the "n_states is too small" warning has been written in this ground-state
  /// step (its charge passes warn once); cleared at the start of each step
  bool top_state_warned = false;
  /// sum over k-points and states of weight(k) docc
  double docc_sum = 0.0;
  /// sum over k-points and states of weight(k) docc en_i, divided by sigma
  double docc_e_sum = 0.0;
  // The dense matrices below and the eigenvector buffer x hold nothing once
  // the k-points are solved (each step builds them afresh); the force step
  // keeps its density matrices in their storage meanwhile and gives it back.

  /// dense H(k) handed to the eigen-solver, eV, (n_dim, n_dim); allocated only
  /// when some k-point lies off the zone centre
  ComplexArray2 h_ij;
  /// dense S(k), (n_dim, n_dim); allocated only for a non-orthogonal model with such a k-point
  ComplexArray2 s_ij;
  /// dense real H of a k-point at the zone centre, eV, (n_dim, n_dim); allocated
  /// only when the set holds one; the solver may overwrite it
  RealArray2 h_re;
  /// dense real S of a k-point at the zone centre, (n_dim, n_dim); non-orthogonal model only
  RealArray2 s_re;
  /// eigenvalues returned by the eigen-solver, eV, (n_dim)
  RealArray1 ework;
  /// eigenvectors returned by the eigen-solver, real and imaginary parts
  /// interleaved (row 2i-1 real, 2i imaginary part of component i), (2 n_dim, n_dim);
  /// allocated only when eigenvectors are wanted and some k-point lies off the zone
  /// centre; the ground-state step writes (and so touches) its first n_states columns only
  RealArray2 x;
  /// block-cyclic distribution of the n_states states, block size 1
  pdist_type states_pdist;
  /// layout of the n_dim x n_dim matrices in no_max blocks, with the eigen-solver workspaces
  blacs_distr_type diag_distr;
  /// layout N x N in 1 x 1 blocks (N ions)
  blacs_distr_type ion_distr;
  /// layout n_dim x n_dim in n_dim x 1 blocks
  blacs_distr_type vec_distr;
  /// work storage of the ground-state step (k-point slots, projection shares),
  /// made on first use and kept from step to step; held by this record alone
  std::shared_ptr<secular_work_type> secular_work;
  /// work storage of the force step (density-matrix blocks, row buffers,
  /// chunk sums, the charge response), made on first use and kept
  std::shared_ptr<force_work_type> force_work;

  eig_state_type() = default;
  eig_state_type(const eig_state_type&) = delete;
  eig_state_type& operator=(const eig_state_type&) = delete;
  eig_state_type(eig_state_type&&) = delete;
  eig_state_type& operator=(eig_state_type&&) = delete;
};

/// Builds the record for n_dim basis functions, n_states states per k-point
/// and n_electrons electrons over the k-point set `kpt` (kept by reference):
/// distributions, descriptor, eigenvectors of every k-point (real part only
/// at the zone centre), the per-state arrays with the zero-temperature
/// filling, the layouts with the solver workspaces, ework, and the dense
/// matrices the k-points need: h_ij, s_ij (non_orthogonal) and x (vectors 'V'
/// or 'v') when some k-point lies off the zone centre, h_re and s_re when
/// some lies at it (its eigenvectors are solved straight into psi). n_dim, the k-point count and n_states
/// below 1 are fatal.
void eig_state_allocate(eig_state_type& eig_state, int n_dim, int n_states, double n_electrons, int n_ions,
                        int no_max, bool non_orthogonal, char vectors, kpt_type& kpt);

/// Gives psi an imaginary part when it has none (a buffer shared by k-points
/// at and off the zone centre); left unset, for its caller writes it in full.
void eig_state_psi_imag(ri_matrix_type& psi);

/// Number of states of each k-point occupied without smearing:
/// min(INT(n_electrons / 2), n_states).
int eig_state_n_occ(const eig_state_type& eig_state);

/// From the eigenvalues en_i of every k-point: occupations (with smearing),
/// Fermi level, band energy e_band, e_sum and the gap.
void eig_calc_energy(eig_state_type& eig_state);

/// With smearing: the Fermi level by bisection on the electron count, the
/// Fermi-Dirac occupations occ, docc = occ (occ - 1), docc_sum and docc_e_sum.
void eig_find_fermi_energy(eig_state_type& eig_state);

/// Fermi-Dirac occupation of a level e for the Fermi level mu and width sigma.
double fermi(double e, double mu, double sigma);

/// Index of the highest state of one k-point strictly below the Fermi level
/// (n_states when the top state is at or below it, 0 when none is below).
int find_homo(std::span<const double> e, double e_fermi);

/// Writes the eigenvectors of every k-point to file_name on unit, one direct
/// access record of 16 n_dim bytes per k-point and state (zero imaginary
/// parts for eigenvectors held real).
void eig_state_write(eig_state_type& eig_state, int unit, std::string_view file_name);

/// Reads the eigenvectors of every k-point back; the file must hold exactly
/// n_kpt x n_states records of 16 n_dim bytes. Eigenvectors held real keep
/// the real parts only.
void eig_state_read(eig_state_type& eig_state, int unit, std::string_view file_name);

/// Writes the records of k-point ik from psi_k; with `open` the file is opened
/// and closed here, otherwise unit must be connected to it already.
void eig_state_write_psi_k(eig_state_type& eig_state, int ik, int unit, std::string_view file_name,
                           bool open);

/// Reads the records of k-point ik into psi_k; with `open` the file is opened,
/// its size checked and closed here, otherwise unit must be connected to it.
void eig_state_read_psi_k(eig_state_type& eig_state, int ik, int unit, std::string_view file_name, bool open);

/// Writes the eigenvalue report (Fermi level, gap, range, one table per
/// k-point) to unit; with file_name the file is opened on unit for appending
/// first and closed afterwards. `a` is the lattice matrix, vectors as columns.
void eig_print_eigen_energies(const eig_state_type& eig_state, ConstMat3View a, int unit,
                              std::optional<std::string_view> file_name = std::nullopt);

}  // namespace korv
