// The force step and the electronic forces and stress of the diagonalisation solver: force
// weights of the states, block density matrices on the pattern of H, their contraction with the
// derivative blocks of H and S, and the eigenvector routes of the same contractions.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "core/types_module.hpp"
#include "structure/ions_module.hpp"

namespace korv {

struct ham_type;
struct box_type;
struct ions_algo_type;
struct elec_type;
struct elec_algo_type;
struct eig_state_type;
struct scc_type;
struct tb_model_type;
struct sparse_1d_matrix_desc_type;
struct ri_matrix_type;
struct r_matrix_type;
struct c_matrix_type;

// ---------------------------------------------------------------------------
// The force step
// ---------------------------------------------------------------------------

/// Forces on the ions and, with i_algo.calc_stress, the stress of the cell
/// for the configuration whose ground state was just computed: the electronic
/// part of the diagonalisation solver (algorithms 2 and 3) with its charge
/// shift, then the repulsive part when the model has a pair potential. `scale`
/// (1 when absent) multiplies the electronic forces of the ions marked in
/// ions.boost. Fatal when no eigenvectors were computed, and for the
/// orbital-minimisation (0, 1) and kernel-polynomial (4) solvers; another
/// algorithm number leaves the electronic part as it was. Writes one timing
/// line "calc_ionic_forces".
void forces_calc(ham_type& ham, ions_type& ions, box_type& box, const ions_algo_type& i_algo, elec_type& elec,
                 const elec_algo_type& elec_algo, std::optional<double> scale = std::nullopt);

// ---------------------------------------------------------------------------
// Density-matrix route
// ---------------------------------------------------------------------------

/// Force weights of the local states of every k-point: alpha(j, k) =
/// 2 w_k occ without smearing (states above n_occ empty) and 2 w_k (f + e d /
/// sigma - d ratio) with it, ratio = docc_e_sum / docc_sum (0 when |docc_sum|
/// < 1e-8); for a non-orthogonal model also beta = -e alpha. With these,
/// sum_j alpha_j psi_j^H (dH - e_j dS) psi_j is the derivative of the band
/// energy.
void eig_force_weights(eig_state_type& eig_state, bool non_orthogonal);

/// Replaces ions.f by the electronic forces: per k-point the derivative
/// blocks of H and S, the weighted block density matrices (in work blocks of
/// the force step; the stores of ham keep H and S) and their contraction; with
/// self-consistent charges in a non-orthogonal model the derivative of the
/// charge shift 0.5 (V_i + V_j) S_ij enters with the Hamiltonian. The
/// electronic force of an ion marked in boost is multiplied by scale. With
/// calc_stress the same density matrices also give the electronic stress,
/// which replaces the cell's stress as eig_stress does. With self-consistent
/// charges and smearing the occupations also follow the charges' response to
/// the motion: every state of every k-point is solved again at the final
/// potentials and the response term (see the source) is added to the density
/// matrices, for forces and stress alike, for any Hubbard U; a response
/// system that is singular for the system's U is fatal.
void eig_forces_dm(ham_type& ham, ions_type& ions, box_type& box, eig_state_type& eig_state, bool calc_stress,
                   double scale, const LogArray1& boost, const scc_type* scc);

/// What the charge response of the force step holds between steps.
struct charge_response_held_type {
  /// the response term entered the last force step that had charges and smearing
  bool active;
  /// its matrices are real (every k-point at the zone centre)
  bool real;
  /// elements of its real arrays, matrices and vectors, count
  std::int64_t real_elements;
  /// elements of its complex arrays, count
  std::int64_t complex_elements;
};
/// What the charge response kept in the force work of eig_state holds.
charge_response_held_type charge_response_held(eig_state_type& eig_state);

/// For tests: with `on`, a run whose every k-point lies at the zone centre
/// takes the complex route of the charge response of eig_state, as a mixed set does.
void set_charge_response_complex_at_zone_centre(eig_state_type& eig_state, bool on);

/// Whether the density-matrix kernels may use the processor's AVX2 vectors
/// (by default when it has them); for tests, which compare both kernel sets.
/// Either set gives the same digits. The AVX2 kernels exist on x86
/// processors only; elsewhere the portable kernels always run.
void set_density_kernels_vectorised(bool allowed);

/// Whether the density-matrix kernels for AVX2 run now: an x86 processor
/// with AVX2, and not turned off by set_density_kernels_vectorised.
bool density_kernels_vectorised();

/// Block density matrix of one k-point on the pattern of H: for every local
/// block row (ion i) and block j, dm_re + i dm_im = sum_s w(s) conj(psi_a,s)
/// psi_b,s (a an orbital of i, b of the block's ion) in the unrolled layout of
/// h_ab, and, when dm_diag is given, dm_diag(q) = sum_s w(s) |psi_q,s|^2.
/// Everything is cleared first; states of weight 0 are skipped, and a block
/// whose partner block (column ion's row, pointing back) is formed is copied
/// as its conjugate transpose.
void setup_dh_dm_c(const ham_type& ham, const ri_matrix_type& psi, RealArray2& dm_re, RealArray2& dm_im,
                   std::span<const double> w, RealArray1* dm_diag = nullptr);

/// Sets the cell's stress to the electronic stress -(1/V) dE/d(strain)
/// (symmetric, eV/Angstrom^3) from the strain derivatives of H and S, built in
/// two passes per k-point (xx yy zz, then xy yz zx), contracted with the same
/// weighted block density matrices as the forces. With self-consistent
/// charges in a non-orthogonal model (`scc` on) the strain derivative of the
/// charge shift enters too, own block included, and with charges and smearing
/// the charge-response term of eig_forces_dm.
void eig_stress(ham_type& ham, const ions_type& ions, box_type& box, eig_state_type& eig_state,
                const scc_type* scc = nullptr);

// ---------------------------------------------------------------------------
// Eigenvector route (the same contractions without block density matrices)
// ---------------------------------------------------------------------------

/// Adds to sig(1..3) the contribution of the block rows of process i_p for
/// eigenvectors held as real and imaginary parts: per state factor
/// Re(psi^H X psi) with the weights alpha for X = dH (with the on-site rows
/// when the model has environment-dependent on-site energies) and, in a
/// non-orthogonal model, beta for X = dS, the derivative blocks those that
/// ham holds.
void eig_stress_ri(const ham_type& ham, int i_p, const ri_matrix_type& psi, std::span<double> sig,
                   std::span<const double> alpha, std::span<const double> beta, double factor);
/// The same for real eigenvectors (one real matrix).
void eig_stress_r(const ham_type& ham, int i_p, const r_matrix_type& psi, std::span<double> sig,
                  std::span<const double> alpha, std::span<const double> beta, double factor);
/// The same for eigenvectors held as complex values.
void eig_stress_c(const ham_type& ham, int i_p, const c_matrix_type& psi, std::span<double> sig,
                  std::span<const double> alpha, std::span<const double> beta, double factor);

/// Replaces ions.f by the electronic forces formed straight from the
/// eigenvectors (no boost mask, no force scale, no charge-shift or
/// charge-response term: it has no charge record).
void eig_forces(ham_type& ham, ions_type& ions, const box_type& box, eig_state_type& eig_state);

/// Subtracts from f the contribution of the block rows of process i_p, the
/// eigenvectors held as real and imaginary parts; weights and derivative
/// blocks as eig_stress_ri.
void eig_forces_ri(const ham_type& ham, int i_p, const ri_matrix_type& psi, Level3View<double> f,
                   std::span<const double> alpha, std::span<const double> beta, double factor);
/// The same for real eigenvectors.
void eig_forces_r(const ham_type& ham, int i_p, const r_matrix_type& psi, Level3View<double> f,
                  std::span<const double> alpha, std::span<const double> beta, double factor);
/// The same for eigenvectors held as complex values.
void eig_forces_c(const ham_type& ham, int i_p, const c_matrix_type& psi, Level3View<double> f,
                  std::span<const double> alpha, std::span<const double> beta, double factor);

}  // namespace korv
