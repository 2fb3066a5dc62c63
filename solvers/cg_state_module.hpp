// The state of the orbital-minimisation solver: coefficients, gradients, search direction and the
// small state matrices of the functional, their initial guesses, the orbital-minimisation form of
// the wave-function file, and the matrix operations the solver is written in.
#pragma once

#include <array>
#include <string_view>

#include "core/pdist_module.hpp"
#include "core/types_module.hpp"
#include "hamiltonian/matrix_module.hpp"

namespace korv {

struct ham_type;
struct ions_type;

/// State of the orbital-minimisation solver (electronic algorithms 0 and 1).
/// Orbital-shaped matrices are n_dim x n_states on desc_wf (rows: basis
/// functions in blocks of the orbitals of each ion; column j: orbital j);
/// state matrices are n_states x n_states on desc_dm. H below is the
/// effective Hamiltonian of the charge record, S the overlap (the identity
/// for an orthogonal model), ' the transpose. The record owns its two
/// distributions and descriptors, to which its matrices point, so it is built
/// in place and never copied.
struct cg_state_type {
  cg_state_type() = default;
  cg_state_type(const cg_state_type&) = delete;
  cg_state_type& operator=(const cg_state_type&) = delete;

  /// every ion on this process, blocks of 1 (the rows of desc_wf)
  pdist_type ion_dist;
  /// every state on this process, blocks of 1 (the columns of desc_dm)
  pdist_type dm_col_dist;
  /// layout of the orbital-shaped matrices, n_dim x n_states
  matrix_desc_type desc_wf;
  /// layout of the state matrices, n_states x n_states
  matrix_desc_type desc_dm;
  /// C, the coefficients, (n_dim, n_states)
  r_matrix_type wf;
  /// the previous C (before the last line step, or the previous Verlet step), (n_dim, n_states)
  r_matrix_type wf_old;
  /// C Q, (n_dim, n_states)
  r_matrix_type wf_q;
  /// work copy of the in-place product wf_mult_dm_aa, (n_dim, n_states)
  r_matrix_type wf_work;
  /// G = 2 (S C Hs - H C Q), minus half the derivative of the functional, eV, (n_dim, n_states)
  r_matrix_type grad;
  /// the previous G; also work space of the direction update, eV, (n_dim, n_states)
  r_matrix_type grad_old;
  /// the search direction d; also work space of the Verlet step, (n_dim, n_states)
  r_matrix_type dir;
  /// S C (non-orthogonal models), (n_dim, n_states)
  r_matrix_type s_wf;
  /// H C, eV, (n_dim, n_states)
  r_matrix_type h_wf;
  /// H C Q in the gradient, H d in the line polynomial, eV, (n_dim, n_states)
  r_matrix_type h_wf_q;
  /// S C Hs (C Hs orthogonal) in the gradient, S d in the line polynomial, (n_dim, n_states)
  r_matrix_type s_wf_hs;
  /// Ss = C'SC, (n_states, n_states)
  r_matrix_type dm_s;
  /// Hs = C'HC, eV, (n_states, n_states)
  r_matrix_type dm_h;
  /// Q = 2I - Ss, (n_states, n_states)
  r_matrix_type dm_q;
  /// S1 = C'Sd + d'SC, (n_states, n_states)
  r_matrix_type dm_s1;
  /// S2 = d'Sd, (n_states, n_states)
  r_matrix_type dm_s2;
  /// H1 = C'Hd + d'HC, eV, (n_states, n_states)
  r_matrix_type dm_h1;
  /// H2 = d'Hd, eV, (n_states, n_states)
  r_matrix_type dm_h2;
  /// aux1 .. aux5, work of the charge part of the line polynomial; unallocated until check_aux_orbital,
  /// (n_dim, n_states) each
  std::array<r_matrix_type, 5> aux;
};

// ---------------------------------------------------------------------------
// The record and its file
// ---------------------------------------------------------------------------

/// Builds the record for n_dim basis functions (the ions' orbital blocks of
/// ham.desc) and n_states states distributed by states_pdist, then makes the
/// initial guess with cg_state_init unless elec_start is 1 (the coefficients
/// then come from the wave-function file). ns_extra, nh and lo_rad are
/// accepted and not used.
void cg_state_allocate(cg_state_type& cg, const ions_type& ions, const ham_type& ham,
                       const pdist_type& states_pdist, int n_dim, int n_states, int ns_extra, int nh,
                       double lo_rad, int elec_start);

/// Initial coefficients by start mode: 0 random columns of unit length
/// (uniform deviates less 0.5, then normalised), 3 state g = basis function g,
/// 4 two orthonormal sp combinations per ion of four orbitals. A mode that
/// needs more basis functions than there are, and any other mode (1 is the
/// wave-function file), is fatal.
void cg_state_init(cg_state_type& cg, int elec_start);

/// Releases every matrix of the record (aux only when allocated) and resets
/// the descriptors.
void cg_state_deallocate(cg_state_type& cg);

/// Allocates the five aux matrices on desc_wf when they are absent.
void check_aux_orbital(cg_state_type& cg);

/// Writes the orbital-minimisation form of the wave-function file: direct
/// access, records of 8 n_dim bytes, record j column j of wf, record
/// n_states + j column j of wf_old. The file is written anew.
void cg_state_write(const cg_state_type& cg, int unit, std::string_view file_name);

/// Reads wf and wf_old back from that form; a missing file or one whose size
/// is not 2 n_states records of 8 n_dim bytes is fatal.
void cg_state_read(cg_state_type& cg, int unit, std::string_view file_name);

// ---------------------------------------------------------------------------
// Matrix operations. A, B, R orbital-shaped; D, S, Q state matrices. The
// result argument never shares storage with an operand.
// ---------------------------------------------------------------------------

/// D = A'B; with flag "S" or "s" then D := D + D'.
void calc_dm_ab(const cg_state_type& cg, const r_matrix_type& a, const r_matrix_type& b, r_matrix_type& d,
                std::string_view flag = "");

/// D := D + D'.
void symm_dm(r_matrix_type& d);

/// D = A'A, exactly symmetric.
void calc_dm_aa(const cg_state_type& cg, const r_matrix_type& a, r_matrix_type& d);

/// R = A D.
void wf_mult_dm_ab(const cg_state_type& cg, const r_matrix_type& a, const r_matrix_type& d, r_matrix_type& r);

/// R = (1 - x) A + x A D.
void wf_mult_dm_ab_xx(const cg_state_type& cg, const r_matrix_type& a, const r_matrix_type& d,
                      r_matrix_type& r, double x);

/// A := A D, through the work copy wf_work.
void wf_mult_dm_aa(cg_state_type& cg, r_matrix_type& a, const r_matrix_type& d);

/// wf_old := wf; grad, grad_old and dir := 0.
void reset_cg_state(cg_state_type& cg);

/// The moves of the conjugate-gradient driver: mode < 0 the line step
/// (wf_old := wf, wf := wf + x dir); mode 0 the first direction (grad_old :=
/// grad, dir := grad); mode > 0 the conjugate direction (dir := grad + x dir,
/// grad_old := grad).
void update_cg_state(cg_state_type& cg, double x, int mode);

/// One Verlet step of the coefficients: wf := 2 wf - wf_old + fac grad, with
/// wf_old then holding the coefficients before the step and dir those of the
/// step before.
void update_cp_state(cg_state_type& cg, double fac);

/// Q = 2I - S.
void calc_q_dm(const cg_state_type& cg, const r_matrix_type& s, r_matrix_type& q);

/// grad := 2 (B - A).
void sum_gradient(cg_state_type& cg, const r_matrix_type& a, const r_matrix_type& b);

/// R = M A for a block store M in the layout of h_ab.
void hs_psi_cg(const ham_type& ham, const cg_state_type& cg, const r_matrix_type& a, const RealArray2& m,
               r_matrix_type& r);

/// q := 0, then the per-ion charges of wf_q against wf (orthogonal model) or
/// s_wf (non-orthogonal).
void calc_atomic_charge(const ham_type& ham, const cg_state_type& cg, RealArray1& q);

/// project_on_atom_orth when non_orth is false, else project_on_atom_nonorth
/// with the overlap blocks s_ab.
void project_on_atom_gen(const ham_type& ham, const cg_state_type& cg, bool non_orth, const r_matrix_type& a,
                         const r_matrix_type& b, RealArray1& q);

/// q(i) += sum over the rows of ion i and all states of A B; then every
/// element of q is doubled (so q must be cleared first).
void project_on_atom_orth(const cg_state_type& cg, const r_matrix_type& a, const r_matrix_type& b,
                          RealArray1& q);

/// Per-ion sums through the overlap blocks s_ab: the own block's diagonal
/// counts twice for the ion, each neighbour block once for both ions of the
/// pair. Adds to q.
void project_on_atom_nonorth(const ham_type& ham, const cg_state_type& cg, const r_matrix_type& a,
                             const r_matrix_type& b, const RealArray2& s_ab, RealArray1& q);

/// sum_i a(i) b(i) over the elements of a.
double qsum(const cg_state_type& cg, const RealArray1& a, const RealArray1& b);

/// sum_ij A(i,j) B(i,j) = Tr(A B').
double trace_abdm(const cg_state_type& cg, const r_matrix_type& a, const r_matrix_type& b);

/// Tr D.
double trace_dm(const cg_state_type& cg, const r_matrix_type& d);

/// X := the blocks of B A' on the block pattern of the Hamiltonian, in the
/// unrolled layout of h_ab (own block included), so that they pair element
/// by element with the derivative blocks.
void setup_dh_dm(const ham_type& ham, const cg_state_type& cg, const r_matrix_type& a, const r_matrix_type& b,
                 RealArray2& x);

}  // namespace korv
