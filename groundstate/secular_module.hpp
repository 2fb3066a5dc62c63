// The secular equation of the diagonalisation solver: H(k) and S(k) of every k-point handed to the
// eigen-solver, the optional self-consistent-charge loop around it, and the Mulliken charges and
// local energies formed from the eigenvectors.
#pragma once

#include <array>
#include <span>

#include "core/types_module.hpp"

namespace korv {

struct ham_type;
struct ions_type;
struct box_type;
struct eig_state_type;
struct scc_type;
struct elec_algo_type;

// ---------------------------------------------------------------------------
// Mulliken charges and local energies of one k-point
// ---------------------------------------------------------------------------

/// Adds to q(a) each ion's electron population from k-point ik, whose
/// eigenvectors are held in psi_k: state weights 2 occ(j, ik) weight(ik), left
/// in alpha(:, ik). Nothing is cleared.
void eig_calc_qion(const ham_type& ham, eig_state_type& eig_state, int ik, RealArray1& q);

/// Adds to e_loc(a) each ion's share of the band energy from k-point ik:
/// state weights 2 occ(j, ik) weight(ik) en_i(j, ik), left in alpha(:, ik).
void eig_calc_elocal(const ham_type& ham, eig_state_type& eig_state, int ik, RealArray1& e_loc);

/// Adds to q(a), for every ion a = 1 .. size(q), the sum over states j of
/// w(j) Re(conj(psi) (S psi)) over the rows of ion a, psi being psi_k and
/// S the stored overlap of the same k-point (S = 1 for an orthogonal model).
void eig_calc_local_proj(const ham_type& ham, eig_state_type& eig_state, std::span<const double> w,
                         RealArray1& q);

// ---------------------------------------------------------------------------
// Secular equation
// ---------------------------------------------------------------------------

/// The dense matrices of k-point slot `slot` of the ground-state step (0:
/// those of the eigen-state record): the real H and S, the eigenvector buffer
/// of the complex solves, the complex H(k) and S(k), and the real workspaces
/// of the slot's eigen-solves (diag_idle_storage), each null where the slot
/// has it unallocated (or there is no such slot). Their contents are dead
/// from the end of the slot's solves to its next build, which fills them
/// afresh: the force step may use their storage in between, when it gives it
/// back shaped as it was.
struct secular_dense_type {
  /// the real H and S, eV, (n_dim, n_dim), and the eigenvector buffer x of the complex solves
  std::array<RealArray2*, 3> real{};
  /// the complex H(k) and S(k), eV, (n_dim, n_dim)
  std::array<ComplexArray2*, 2> complex{};
  /// the real workspaces of the slot's real and complex eigen-solves, (their length)
  std::array<RealArray1*, 2> solver{};
};
secular_dense_type secular_dense_storage(eig_state_type& es, int slot);

/// Hook for printing the dense matrices of a k-point at a high debug level; does nothing.
void debug_print_hs();

/// The electronic ground state by diagonalisation. For every k-point the dense
/// H(k) (and S(k)) is built, `build` 'c'/'C' directly from the model, any
/// other character from the block store, and diagonalised; the lowest
/// n_states eigenvalues go to en_i and, with `vectors` 'v'/'V' or when charges
/// are needed, the eigenvectors to psi. Then the occupations and energies are
/// formed and, when asked, the Mulliken charges and local energies. With
/// elec_algo.scc_used this is one pass of a loop of linearly mixed on-site
/// charges, run until the relative change of the total energy stays below
/// elec_energy_tol (between min_elec_iter + 1 and max_elec_iter passes); a
/// loop that runs out of passes is reported by a warning. On return e_band
/// holds the band energy of the last pass and e_electronic the electronic
/// energy (with charges: e_band plus the double-counting term), qion the net
/// charges when they were formed (else 0), and e_local has grown by
/// the ions' energies when calc_elocal is set. `scc` may be null only when
/// neither charges nor local energies are asked for.
void solve_secular_eqn(ham_type& ham, ions_type& ions, const box_type& box, eig_state_type& eig_state,
                       scc_type* scc, const elec_algo_type& elec_algo, char build, char vectors,
                       bool calc_elocal, RealArray1& e_local);

}  // namespace korv
