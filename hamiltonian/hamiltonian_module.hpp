// The Hamiltonian record: the block pattern of H(k) and S(k) from the neighbour lists, the block
// stores of H, S and their derivatives for one k-point, and the free-atom reference energy.
#pragma once

#include "core/types_module.hpp"
#include "hamiltonian/matrix_module.hpp"
#include "model/tb_model_module.hpp"

namespace korv {

struct ions_type;
struct tb_model_type;
struct pdist_type;

/// H(k), S(k) and their derivatives of the current ionic configuration, one
/// k-point at a time. Row ion ig held locally as il (its local number in the
/// row distribution) owns column il of every block store; the column holds the
/// on-site block first and then one block per neighbour in neighbour-list
/// order, each column-major with the row ion's orbitals fastest (positions
/// from desc.ublock_offset). M below is the largest local ion count of the
/// row distribution.
struct ham_type {
  /// free-atom reference energy: sum over species of n_ions(s) e_atom(s), eV
  double e_ref = 0.0;
  /// the model the record was built for (not owned)
  const tb_model_type* model = nullptr;
  /// block-sparse descriptor, rows = ions (orientation 'R'); refers to the row and column distributions,
  /// never owns them
  sparse_1d_matrix_desc_type desc;
  /// real part of the stored H(k) blocks, eV, (u_n_dim, M)
  RealArray2 h_ab;
  /// real part of the stored S(k) blocks, (u_n_dim, M); non-orthogonal models only
  RealArray2 s_ab;
  /// dense upper Cholesky factor U of the overlap S(k) = U^H U of the k-point last built, strictly lower
  /// triangle the lower triangle of S(k), (n_dim, n_dim); written by decompose_s only, empty until then
  ComplexArray2 u_ab;
  /// derivative rows of the environment-dependent on-site energies (packed layout), eV/Angstrom or eV,
  /// (s_n_dim, M, 3)
  RealArray3 dh_aa;
  /// real part of the derivative blocks of H, eV/Angstrom (force) or eV (strain), (u_n_dim, M, 3)
  RealArray3 dh_ab;
  /// real part of the derivative blocks of S, 1/Angstrom (force) or 1 (strain), (u_n_dim, M, 3)
  RealArray3 ds_ab;
  /// imaginary part of the stored H(k) blocks, eV, (u_n_dim, M)
  RealArray2 im_h_ab;
  /// imaginary part of the stored S(k) blocks, (u_n_dim, M)
  RealArray2 im_s_ab;
  /// imaginary part of the derivative blocks of H, (u_n_dim, M, 3)
  RealArray3 im_dh_ab;
  /// imaginary part of the derivative blocks of S, (u_n_dim, M, 3)
  RealArray3 im_ds_ab;
  /// the imaginary stores of H and S have been cleared since they were allocated (they start
  /// unset, and the first store build of either twin clears them)
  bool im_store_cleared = false;
  /// the imaginary derivative stores have been cleared since they were allocated (they start
  /// unset, and the first derivative build of either twin clears them)
  bool im_grad_cleared = false;
  /// environment densities of the on-site energies (and their derivatives) for the positions of the
  /// last H build (or derivative build), which refreshes them
  onsite_density_type onsite;
};

/// Builds the record once at start-up: keeps the model, sizes the descriptor
/// from the orbital counts of the species and the neighbour lists of `ions`
/// (capacity 1 + ions.ub_n_nn blocks per row, fixed for the run), allocates
/// the block stores and sums the reference energy. The rows follow
/// `row_pdist`, the columns the ions' own distribution ions.pdist; both are
/// referenced, never owned. With `store` false the H stores stay empty; with
/// `imaginary` false (every k-point at the zone centre, where H, S and their
/// derivatives are real) the imaginary stores im_* do.
void hamiltonian_init(ham_type& ham, const ions_type& ions, const tb_model_type& model,
                      const pdist_type& row_pdist, bool store = true, bool imaginary = true);

/// Refreshes the block pattern for the current neighbour lists, in place: the
/// stores keep their sizes, and a list longer than the bound fixed at
/// start-up is fatal.
void hamiltonian_reinit(ham_type& ham, const ions_type& ions);

/// Releases the stores and the descriptor tables that the record holds.
void hamiltonian_free(ham_type& ham);

}  // namespace korv
