// Builders of the tight-binding matrices of one k-point: block-sparse H(k) and S(k) in the
// Hamiltonian's block store, their dense form with the charge shift (from the store or built
// directly), the derivative blocks of H and S for forces and stress, and debug printers.
#pragma once

#include <string_view>

#include "core/types_module.hpp"

namespace korv {

struct ham_type;
struct ions_type;
struct box_type;
struct kpt_type;
struct scc_type;

// ---------------------------------------------------------------------------
// Block store
// ---------------------------------------------------------------------------

/// Fills the block store of `ham` with H(k) (h_ab, im_h_ab) and S(k) (s_ab,
/// im_s_ab) of k-point ik: per local ion its on-site block (on-site energies
/// plus the sum over its own periodic images) and one block per neighbour,
/// each the sum over the image translations T of box.ic_list within the
/// cut-off of exp(i k.R) times the Slater-Koster block at R = r_ij + T. The
/// first character of `which` selects: 'H'/'h' H only, 'S'/'s' S only (fatal
/// for an orthogonal model), anything else (or empty) H and, for a
/// non-orthogonal model, S. Only the stores built are cleared first.
void calc_hs_complex(ham_type& ham, const ions_type& ions, const box_type& box, const kpt_type& kpt, int ik,
                     std::string_view which = "");

/// The real twin: H and S at k = 0 into h_ab and s_ab only (every image with
/// weight 1); im_h_ab and im_s_ab are not touched.
void calc_hs_real(ham_type& ham, const ions_type& ions, const box_type& box, std::string_view which = "");

// ---------------------------------------------------------------------------
// Dense matrices from the store
// ---------------------------------------------------------------------------

/// Copies the stored H(k) and S(k) into the dense complex matrices h and s
/// (each optional, overwritten entirely; both triangles filled; orbital r of
/// ion i at block_offset(i) + r). With `scc` the charge shift goes into the
/// dense H: with s requested 0.5 (V_i + V_j) S_ij(k) on every block, the own
/// block V_i S_ii(k) with the overlaps of the ion's own images, as the
/// Mulliken charges count them; without s V_i on the diagonal of ion i's own
/// block only. kpt and ik are not read (the store holds one k-point). The
/// store is never changed.
void get_hs_ij_complex(const ham_type& ham, const kpt_type& kpt, int ik, ComplexArray2* h, ComplexArray2* s,
                       const scc_type* scc = nullptr);

/// The real twin: dense real matrices from h_ab and s_ab.
void get_hs_ij_real(const ham_type& ham, RealArray2* h, RealArray2* s, const scc_type* scc = nullptr);

// ---------------------------------------------------------------------------
// Dense matrices built directly
// ---------------------------------------------------------------------------

/// Builds the dense complex H(k) and S(k) of k-point ik straight from the
/// model, with the blocks, images, phases and charge shift of the store road
/// (calc_hs_complex followed by get_hs_ij_complex), without touching the
/// block stores (only the on-site densities of `ham` are refreshed). h and s
/// are optional and overwritten entirely.
void calc_hs_ij_complex(ham_type& ham, const ions_type& ions, const box_type& box, const kpt_type& kpt,
                        int ik, const scc_type* scc, ComplexArray2* h, ComplexArray2* s);

/// The real twin at k = 0 (no phases).
void calc_hs_ij_real(ham_type& ham, const ions_type& ions, const box_type& box, const scc_type* scc,
                     RealArray2* h, RealArray2* s);

/// Block-cyclic variants: entry points only, they leave h and s as they are.
void calc_hs_ij_bc2d_real(const ham_type& ham, const ions_type& ions, const box_type& box,
                          const scc_type* scc, RealArray2* h, RealArray2* s);
void calc_hs_ij_bc2d_complex(const ham_type& ham, const ions_type& ions, const box_type& box,
                             const kpt_type& kpt, int ik, const scc_type* scc, ComplexArray2* h,
                             ComplexArray2* s);

// ---------------------------------------------------------------------------
// Derivative blocks
// ---------------------------------------------------------------------------

/// Fills the derivative arrays of `ham` for k-point ik. Force mode (`stress`
/// empty or any letter but D and O): component c of block b of ion i is
/// -sum_T exp(i k.R) dV(R)/dR_c over the images of the block's ion, the phase
/// held fixed (dh_ab, im_dh_ab; ds_ab, im_ds_ab from the overlap), block 1
/// zero; dh_aa holds the position gradients of the on-site energies of ion i
/// (block 1 rows) and of each neighbour (block b rows). Strain modes "D"
/// (xx, yy, zz) and "O" (xy, yz, zx): -sum_T exp(i k.R) dV/dR_a R_b for every
/// block, own images in block 1, and dh_aa rows 1..no_i the negative strain
/// derivatives of ion i's on-site energies. `which`: 'H' H only, 'S' S only
/// (fatal for an orthogonal model), anything else H and, for a
/// non-orthogonal model, S. Letters are read by their first character in
/// either case. The on-site rows come from densities refreshed here for the
/// current positions, so no H build need come first.
void calc_hs_grad_complex(ham_type& ham, const ions_type& ions, const box_type& box, const kpt_type& kpt,
                          int ik, std::string_view which = "", std::string_view stress = "");

/// The real twin at k = 0: dh_aa, dh_ab and ds_ab only.
void calc_hs_grad_real(ham_type& ham, const ions_type& ions, const box_type& box, std::string_view which = "",
                       std::string_view stress = "");

/// The derivative blocks of one row ion, each array one column of the shape
/// of the matching store (what calc_hs_grad_* would write into column il of
/// dh_ab, ds_ab, im_dh_ab, im_ds_ab and dh_aa), kept from row to row.
struct hs_grad_row_type {
  /// derivative blocks of H, eV/Angstrom (force) or eV (strain), (u_n_dim, 1, 3)
  RealArray3 dh;
  /// derivative blocks of S, 1/Angstrom (force) or 1 (strain), (u_n_dim, 1, 3)
  RealArray3 ds;
  /// imaginary parts of dh, off the zone centre only, (u_n_dim, 1, 3)
  RealArray3 im_dh;
  /// imaginary parts of ds, off the zone centre only, (u_n_dim, 1, 3)
  RealArray3 im_ds;
  /// on-site derivative rows (packed layout), environment-dependent on-site energies only, (s_n_dim, 1, 3)
  RealArray3 dh_aa;
};

/// Refreshes the on-site densities of `ham` (and their derivatives) for the
/// current positions, as calc_hs_grad_* does first: called once before the
/// row builders below, which read them.
void calc_hs_grad_refresh(ham_type& ham, const ions_type& ions, const box_type& box, std::string_view which = "");

/// Shapes the buffers of `row` that the row builders below fill for `which`
/// (the imaginary ones with `imaginary`), as they do on first use; a buffer
/// already of its shape is kept. A pass whose rows run on threads shapes its
/// buffers first, so that no row build allocates.
void hs_grad_row_shape(const ham_type& ham, hs_grad_row_type& row, bool imaginary, std::string_view which = "");

/// The derivative blocks of local row il alone, with the modes, `which` and
/// the values of calc_hs_grad_real, into the row buffers of `row` (sized on
/// first use; the row's part cleared first, so that what the mode leaves out
/// reads zero). The block stores of ham are not touched.
void calc_hs_grad_row_real(const ham_type& ham, const ions_type& ions, const box_type& box, int il,
                           hs_grad_row_type& row, std::string_view which = "", std::string_view stress = "");

/// The complex twin for k-point ik; the imaginary buffers are filled off the
/// zone centre only.
void calc_hs_grad_row_complex(const ham_type& ham, const ions_type& ions, const box_type& box,
                              const kpt_type& kpt, int ik, int il, hs_grad_row_type& row,
                              std::string_view which = "", std::string_view stress = "");

// ---------------------------------------------------------------------------
// Debug printers
// ---------------------------------------------------------------------------

/// Prints the stored real blocks of H ('H'/'h') or of S (any other first
/// character) on `unit` (fatal when that store is empty, as S of an
/// orthogonal model): per local row ion and
/// block a line "(2i4)" with the local ion and the block's column ion, then the
/// block's values in storage order, E11.3, as many per line as the column ion
/// has orbitals.
void tb_hs_print(const ham_type& ham, int unit, std::string_view which);

/// Prints the leading n x n part of a dense matrix on `unit`: a line with the
/// extents on standard output, the (n div nb)^2 square tiles of nb x nb
/// (nb from 1 to 9; a line "(2i4)" with the tile's row and column, then one
/// line per tile column, E11.3), then the lower triangle, one element per line
/// "(2i4,f20.10)". The complex twin writes each element as its real and
/// imaginary parts.
void print_matrix_real(const RealArray2& h, int n, int nb, int unit);
void print_matrix_complex(const ComplexArray2& h, int n, int nb, int unit);

}  // namespace korv
