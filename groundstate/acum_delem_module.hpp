// Accumulation kernels of the electronic forces and stress: density-matrix blocks or eigenvector
// pairs contracted with the derivative blocks of H and S on the block pattern of the Hamiltonian.
#pragma once

#include <span>

#include "core/types_module.hpp"
#include "hamiltonian/matrix_module.hpp"
#include "structure/ions_module.hpp"

namespace korv {

// Shared conventions. Row il (1 .. n_list) of the block arrays belongs to the
// ion i = list(il); il indexes the second dimension of dm, dx and dx_aa, i
// indexes the descriptor, f and boost. Block 1 of a row is the ion's own
// block, blocks 2 .. n_blocks(i) its neighbours. In the unrolled layout
// element (a, b) of block j (orbital a of ion i, orbital b of the column ion)
// stands at ublock_offset(j, i) + (b-1) block_dim(i) + (a-1); the packed
// on-site rows dx_aa hold one value per orbital of each block's column ion
// from pblock_offset(j, i). f is (3, N), column i for ion i. The kernels only
// add: every sign and weight comes from `factor`. no_max and uniform are part
// of the calling convention; the density-matrix kernels do not read them.

// ---------------------------------------------------------------------------
// Density-matrix route
// ---------------------------------------------------------------------------

/// f(:, i) -= s_i (on-site sum) + 2 s_i (sum over the neighbour blocks of the
/// element-wise products of dm and dx), s_i = factor scale for ions marked in
/// boost, factor for the others. The on-site sum, formed only when both
/// dm_diag (per global orbital) and dx_aa are given, runs over every block of
/// the row: dm_diag(sblock_offset(j, i) + k) dx_aa(pblock_offset(j, i) + k, il, c).
void acum_dm_boost_r(const sparse_1d_matrix_desc_type& sd, const IntArray1& list, int n_list, int no_max,
                     bool uniform, double factor, Level3View<double> f, const RealArray2& dm,
                     const RealArray3& dx, double scale, const LogArray1& boost,
                     const RealArray1* dm_diag = nullptr, const RealArray3* dx_aa = nullptr);

/// acum_dm_boost_r for the single row il (ion i): the density blocks from
/// column il of dm, the derivative blocks (and on-site rows) from column
/// dx_col of dx (and dx_aa), as from the one-column row buffers of a row
/// builder. The same operations in the same order as the row's share of
/// acum_dm_boost_r.
void acum_dm_boost_row_r(const sparse_1d_matrix_desc_type& sd, int i, int il, double factor, Level3View<double> f,
                         const RealArray2& dm, const RealArray3& dx, int dx_col, double scale,
                         const LogArray1& boost, const RealArray1* dm_diag = nullptr,
                         const RealArray3* dx_aa = nullptr);

/// The stress sums of acum_dm_stress_r for the single row il (ion i), added
/// to s(0..2) before any factor (acum_dm_stress_r adds factor times the sums
/// of all rows to sig); columns as in acum_dm_boost_row_r.
void acum_dm_stress_row_r(const sparse_1d_matrix_desc_type& sd, int i, int il, double* s, const RealArray2& dm,
                          const RealArray3& dx, int dx_col, const RealArray1* dm_diag = nullptr,
                          const RealArray3* dx_aa = nullptr);

/// acum_dm_boost_r with the weight factor for every ion.
void acum_dm_r(const sparse_1d_matrix_desc_type& sd, const IntArray1& list, int n_list, int no_max,
               bool uniform, double factor, Level3View<double> f, const RealArray2& dm, const RealArray3& dx,
               const RealArray1* dm_diag = nullptr, const RealArray3* dx_aa = nullptr);

/// On-site term straight from real eigenvectors: f(c, i) -= dx_aa(pblock_offset(j, i) + k, il, c)
/// factor w(m) psi(sblock_offset(j, i) + k, m)^2 over every block j of the
/// row, orbital k and state m = 1 .. (columns of psi).
void acum_dm_aa_r(const sparse_1d_matrix_desc_type& sd, const IntArray1& list, int n_list, int no_max,
                  bool uniform, std::span<const double> w, double factor, Level3View<double> f,
                  const RealArray2& psi, const RealArray3& dx_aa);

/// Stress of density-matrix blocks: sig(c) += factor (sum over every block of
/// each row, the own block included, of the element-wise products of dm and
/// slab c of dx) + factor sum_il sum_k dm_diag(block_offset(i) + k - 1)
/// dx_aa(k, il, c) over the ion's own orbitals k = 1 .. block_dim(i), the
/// on-site part only when both dm_diag and dx_aa are given.
void acum_dm_stress_r(const sparse_1d_matrix_desc_type& sd, const IntArray1& list, int n_list, double factor,
                      std::span<double> sig, const RealArray2& dm, const RealArray3& dx,
                      const RealArray1* dm_diag = nullptr, const RealArray3* dx_aa = nullptr);

// ---------------------------------------------------------------------------
// Eigenvector route: stress
// ---------------------------------------------------------------------------

/// Adds to sig(1..3) the off-site term factor sum_m w(m) psi_a(:, m)^T X_c
/// psi_b(:, m) over every block of the listed rows (own block included) and,
/// with dx_aa, the on-site term sum_m w(m) sum_il sum_k dx_aa(k, il, c)
/// psi_a(q, m) psi_b(q, m), q = block_offset(i) + k - 1 over the ion's own
/// orbitals, which factor does not scale: factor weights and signs the
/// off-site term alone. psi_desc gives the row count n_row and the local state count
/// (l_n_col). With uniform set and no_max 4, 5, 6 or 9 the off-site term
/// comes from the fixed-size kernel; otherwise from the general path. At a
/// debug level of 2 or more the partial sums are written to standard output.
void stress_diag_r(const sparse_1d_matrix_desc_type& sd, const matrix_desc_type& psi_desc,
                   const IntArray1& list, int n_list, const RealArray2& psi_a, const RealArray2& psi_b,
                   int no_max, bool uniform, std::span<double> sig, std::span<const double> w, double factor,
                   const RealArray3& dx, const RealArray3* dx_aa = nullptr);

/// The complex twin: the off-site term is factor w(m) Re(psi_a^H X_c psi_b)
/// over every block of the row, the own block included, with X_c = dx_re +
/// i dx_im, the on-site term w(m) Re(conj(psi_a) psi_b) dx_aa on the ion's
/// own orbitals, so that it gives what the four real calls of stress_diag_r
/// give: the strain derivative of the band energy, whose every block (the
/// own block with the strained images of the ion) enters once. uniform is
/// not read.
void stress_diag_c(const sparse_1d_matrix_desc_type& sd, const matrix_desc_type& psi_desc,
                   const IntArray1& list, int n_list, const ComplexArray2& psi_a, const ComplexArray2& psi_b,
                   int no_max, bool uniform, std::span<double> sig, std::span<const double> w, double factor,
                   const RealArray3& dx_re, const RealArray3& dx_im, const RealArray3* dx_aa = nullptr);

// ---------------------------------------------------------------------------
// Eigenvector route: forces
// ---------------------------------------------------------------------------

/// Subtracts from f the off-site term 2 factor sum_m w(m) psi_a(rows of i, m)^T
/// (neighbour blocks of row i) psi_b(:, m) and, with dx_aa, the on-site term
/// factor w(m) psi_a(q, m) psi_b(q, m) dx_aa(pblock_offset(j, i) + k, il, c)
/// over every block j of the row and orbital q = sblock_offset(j, i) + k.
/// Fixed-size kernels as for stress_diag_r.
void acum_diag_r(const sparse_1d_matrix_desc_type& sd, const matrix_desc_type& psi_desc,
                 const IntArray1& list, int n_list, const RealArray2& psi_a, const RealArray2& psi_b,
                 int no_max, bool uniform, Level3View<double> f, std::span<const double> w, double factor,
                 const RealArray3& dx, const RealArray3* dx_aa = nullptr);

/// The general off-site path of acum_diag_r; factor2 is 2 factor, dxc a work
/// array of at least (max block_dim, n_loc, 3).
void acum_diag_gen_r(const sparse_1d_matrix_desc_type& sd, const matrix_desc_type& psi_desc,
                     const IntArray1& list, int n_list, const RealArray2& psi_a, const RealArray2& psi_b,
                     int no_max, bool uniform, Level3View<double> f, std::span<const double> w,
                     double factor2, const RealArray3& dx, RealArray3& dxc);

/// The complex twin of acum_diag_r: f(c, i) -= 2 factor w(m) Re(psi_a^H X_c
/// psi_b) over the neighbour blocks, X_c = dx_re + i dx_im, and the on-site
/// term with Re(conj(psi_a) psi_b). uniform is not read.
void acum_diag_c(const sparse_1d_matrix_desc_type& sd, const matrix_desc_type& psi_desc,
                 const IntArray1& list, int n_list, const ComplexArray2& psi_a, const ComplexArray2& psi_b,
                 int no_max, bool uniform, Level3View<double> f, std::span<const double> w, double factor,
                 const RealArray3& dx_re, const RealArray3& dx_im, const RealArray3* dx_aa = nullptr);

}  // namespace korv
