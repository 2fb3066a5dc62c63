// The kernel polynomial method: its state with the damping kernels and the index tables of the force
// contraction, the closed forms of the electron count and band energy over the damped Chebyshev
// moments, the Fermi angle, the energy and force drivers, the convergence test and the density of
// states.
#pragma once

#include "core/pdist_module.hpp"
#include "core/types_module.hpp"
#include "structure/ions_module.hpp"

namespace korv {

struct ham_type;
struct elec_type;

// Scaled units: with the half-width a (scale_a) and the centre b (shift_b) of
// the scaling of H, an energy E is x = (E - b) / a and x = cos(phi) defines
// the angle phi in [0, pi] (0 the top of the interval, pi its bottom). The
// damped density of states per spin is
//   rho(x) = [g_0 mu_0 + 2 sum_(k >= 1) g_k mu_k T_k(x)] / (pi sqrt(1 - x^2)),
// and every sum of the closed forms runs over the orders 0 .. N = n_moments.

/// The state of the kernel polynomial method, one instance for the run.
/// M = 2 (N / 2) + 2 below, so the moment arrays hold the orders N + 1 and
/// N + 2; S is the largest number of on-site entries of a process step and L
/// the local ion count of blk_pdist; P the number of processes. Column r of
/// the index tables describes the ions of process (my_proc + r) mod P of the
/// Hamiltonian's row distribution, so column 0 is this process.
struct kpm_state_type {
  /// N, highest Chebyshev order of the closed forms; rewritten by the convergence test
  int n_moments = 0;
  /// moments mu_k = Tr T_k(H~) of the scaled Hamiltonian, (0:M)
  RealArray1 mu;
  /// damping factors g_k of the kernel, (0:M)
  RealArray1 g;
  /// derivative of the scaled band energy per spin with respect to mu_k at the Fermi angle, (0:M)
  RealArray1 c;
  /// derivative of c(k) with respect to the Fermi angle, 1/radian, (0:M)
  RealArray1 cp;
  /// derivative of the number of states per spin below the Fermi angle with respect to mu_k, (0:M)
  RealArray1 d;
  /// derivative of d(k) with respect to the Fermi angle, 1/radian, (0:M)
  RealArray1 dp;
  /// derivative of the scaled band energy per spin with respect to mu_k at fixed electron count, (0:M)
  RealArray1 de_dmu;
  /// Fermi angle phi_F, radian; the scaled Fermi level is cos(phi_F)
  double phi_f = 0.0;
  /// half-width a of the scaling, eV
  double scale_a = 0.0;
  /// centre b of the scaling, eV
  double shift_b = 0.0;
  /// lower spectral bound of H, eV; equal to kpm_emax when no bounds were given
  double kpm_emin = 0.0;
  /// upper spectral bound of H, eV
  double kpm_emax = 0.0;
  /// damping kernel: 'J' or 'j' Jackson, 'L' or 'l' Lanczos; any other letter gives zero factors
  char kernel = 'J';
  /// basis size: orbitals of the system
  int n_dim = 0;
  /// number of ions whose unit vectors the fixed-size moment routines propagate together
  int kpm_block_size = 0;
  /// number of electrons
  double n_electrons = 0.0;
  /// Fermi level of the last energy call, eV
  double e_fermi = 0.0;
  /// the scaling uses S (2 (H - b S) / a) and the convergence test changes the basis by S^-1
  bool no_ex = false;
  /// kpm_emin and kpm_emax hold the bounds of a search
  bool bounds_found = false;
  /// the orbitals over the processes, following blk_pdist
  pdist_type pdist;
  /// the ions over the processes, contiguous ranges ("BL"), one ion per block
  pdist_type blk_pdist;
  /// local number in pdist of the first orbital of each local ion of blk_pdist, (L)
  IntArray1 blk_offset;
  /// orbital count of each local ion of blk_pdist, (L)
  IntArray1 blk_dim;
  /// number of on-site entries of each process step, (0:P-1)
  IntArray1 ons_l_n_on_pe;
  /// on-site entry: global number of the ion whose block row holds the derivative, (S, 0:P-1)
  IntArray2 ons_ig_on_pe;
  /// on-site entry: position in blk_pdist of the block's column ion, (S, 0:P-1)
  IntArray2 ons_blk_ind_on_pe;
  /// on-site entry: local number of the row ion in the Hamiltonian's row distribution (column of dh_aa),
  /// (S, 0:P-1)
  IntArray2 ons_dh_ind_on_pe;
  /// on-site entry: block number of the column ion in the row of the row ion, 1 for itself, (S, 0:P-1)
  IntArray2 ons_nn_ind_on_pe;
  /// number of off-site entries of each process step, (0:P-1)
  IntArray1 ofs_l_n_on_pe;
  /// off-site entry: global number of an ion held as a Hamiltonian row there and local in blk_pdist,
  /// (L, 0:P-1)
  IntArray2 ofs_ig_on_pe;
  /// off-site entry: position of the ion in blk_pdist, (L, 0:P-1)
  IntArray2 ofs_blk_ind_on_pe;
  /// off-site entry: local number of the ion in the Hamiltonian's row distribution (column of dh_ab),
  /// (L, 0:P-1)
  IntArray2 ofs_dh_ind_on_pe;
};

// ---------------------------------------------------------------------------
// State and damping kernels
// ---------------------------------------------------------------------------

/// n_moments := n; the seven moment arrays with bounds 0 .. 2 (n / 2) + 2, zeroed.
void kpm_state_alloc(kpm_state_type& ks, int n);

/// Copies the settings, fills the damping factors for n_moments, builds the
/// distributions of the ions and of their orbitals and the index tables of the
/// force contraction from the block structure of `ham` (the on-site tables
/// only for a model with environment-dependent on-site energies). n_dim comes
/// from `elec`. At a debug level of 2 or more both distributions are written
/// to unit 40 (the file "kpm.40" when the unit is free). Requires kpm_state_alloc before it.
void kpm_state_init(kpm_state_type& ks, const ham_type& ham, char kernel, const elec_type& elec,
                    double n_electrons, bool no_ex, int kpm_block_size, double kpm_emin, double kpm_emax);

/// Releases the seven moment arrays; the distributions and tables stay.
void kpm_state_dealloc(kpm_state_type& ks);

/// g := 0 over its whole extent, then the damping factors of n moments:
/// Jackson ('J', 'j'), the autocorrelation of the sine window a_j = sin((j +
/// 1) pi / (n + 2)), j = 0 .. n, normalised to g_0 = 1; Lanczos ('L', 'l'),
/// g_0 = 1 and g_k = (sin x / x)^3 with x = (k - 0.5) pi / (n + 1). Any other
/// letter leaves g zero.
void calc_gibbs_factors(char kernel, RealArray1& g, int n);

// ---------------------------------------------------------------------------
// Closed forms, per spin in scaled units
// ---------------------------------------------------------------------------

/// N(phi) = (1 - phi/pi) g_0 mu_0 - 2 sum_(k=1..N) g_k mu_k sin(k phi) / (k pi):
/// the states below x = cos(phi).
double kpm_get_nelec_sf(double phi, const kpm_state_type& ks);
/// E(phi) = (1 - phi/pi) g_0 mu_1 - sum_(k=1..N) g_k (mu_(k+1) + mu_(k-1)) sin(k phi) / (k pi):
/// the integral of x rho below cos(phi), x rho expanded and its coefficients damped.
double kpm_get_energy_sf(double phi, const kpm_state_type& ks);
/// The integral of x times the damped density below cos(phi).
double kpm_get_energy_sd(double phi, const kpm_state_type& ks);
/// kpm_get_energy_sd rearranged; the two agree to rounding.
double kpm_get_energy_ai(double phi, const kpm_state_type& ks);
/// With s_k = g_k sin(k phi) / (k pi): 2 mu_1 sum s_k - sum_(j=0..N-1) mu_j s_(j+1) - sum_(k=2..N) mu_k
/// s_(k-1).
double kpm_get_energy_ia(double phi, const kpm_state_type& ks);
/// 2 sum_(k=1..N) g_k (mu_0 - mu_k) sin(k phi) / (k pi).
double kpm_get_nelec_ia(double phi, const kpm_state_type& ks);
/// sum_(k=0..N) c(k) mu_k.
double kpm_get_energy_c(const kpm_state_type& ks);
/// sum_(k=0..N) d(k) mu_k.
double kpm_get_nelec_c(const kpm_state_type& ks);

/// c, cp, d, dp at angle phi for k = 0 .. N: the derivatives of E(phi) and
/// N(phi) with respect to mu_k (E without its mu_(N+1) term) and their
/// derivatives with respect to phi.
void kpm_calc_sf_coeff(double phi, kpm_state_type& ks);
/// The same with the damping applied to the moment instead of the window.
void kpm_calc_sd_coeff(double phi, kpm_state_type& ks);
/// de_dmu(k) = c(k) - d(k) S_cp / S_dp, S_cp = sum cp(k) mu_k, S_dp = sum
/// dp(k) mu_k: the derivative of the band energy with respect to mu_k when the
/// Fermi angle moves to keep the electron count. A density of states that
/// vanishes at the Fermi angle (S_dp = 0) leaves no such derivative and is
/// fatal.
void kpm_calc_de_dmu(kpm_state_type& ks);

/// An electron-count form (kpm_get_nelec_sf or kpm_get_nelec_ia).
using kpm_count_form = double (*)(double, const kpm_state_type&);

/// Searches phi (in and out) with |f(phi, ks) - target| < tol: from the step
/// pi/2, the step is halved before each move, down for f above the target,
/// up otherwise, at most 50 evaluations; then "Could not locate ef" is fatal.
void kpm_find_phi_f(const kpm_state_type& ks, double& phi, double target, double tol, kpm_count_form f);

// ---------------------------------------------------------------------------
// Drivers
// ---------------------------------------------------------------------------

/// Band energy e_band (eV, both spins) and Fermi level e_fermi (eV) of the
/// stored H: the bounds (searched once when none were given, with the line
/// "eigenvalue interval from Lanczos = [" on the main output), the scaling of
/// H, a check of the scaled bounds, the moments, the Fermi angle from 1.2
/// (tolerance 1e-10 on the electron count per spin), then H is restored.
/// Leaves phi_f, scale_a, shift_b and mu for the forces. Fatal: a
/// non-orthogonal model, n_moments below 1, scaled bounds outside [-1, 1]
/// ("Rescaling of Hamiltonian failed"), no Fermi angle.
void kpm_calc_energy(kpm_state_type& ks, ham_type& ham, double& e_band, double& e_fermi);

/// Table of the band energy against the number of moments N = n_first,
/// n_first + n_step, .. <= n_last on `unit` ("(I5,4E17.8)": N, E_sd, E_sf,
/// |E_sd - e_ref|, |E_sf - e_ref|), the moments computed once for n_last.
/// n_moments and g stay at the last N. n_last must not exceed the order the
/// record was allocated for.
void kpm_test_conv(kpm_state_type& ks, ham_type& ham, int n_first, int n_last, int n_step, double e_ref,
                   int unit);

/// Density of states from the current moments at n_points - 1 energies,
/// ascending, on `unit`: energy (eV), states per spin per eV, states per spin
/// below and their energy integral (eV).
void kpm_print_dos(const kpm_state_type& ks, int n_points, int unit);

/// Forces f (3, N) of the band energy at fixed electron count from the
/// moments and Fermi angle of the last kpm_calc_energy on the same H: f is
/// cleared and receives F_i = -2a sum_(k=1..N) k de_dmu(k) Tr[U_(k-1)(H~) dH~/dR_i].
/// The derivative stores must hold the displacement derivatives of H (force
/// mode); H and its derivatives are scaled for the call and restored. Fatal:
/// n_moments below 1, scaled bounds outside [-1, 1].
void kpm_calc_forces(kpm_state_type& ks, ham_type& ham, Level3View<double> f);

/// f := 0, then the contractions of U_(k-1)(H~) e, k = 1 .. N, weighted by
/// k de_dmu(k), with the stored derivatives (only k = 1 for N = 1: the
/// energy of one moment does not depend on mu_2). h_ab must hold 2 H~ and
/// the derivative stores dH~.
void calc_dmu(const ham_type& ham, Level3View<double> f, const kpm_state_type& ks);

/// Contracts the vector block c with weight w into f: the on-site term (a
/// model with environment-dependent on-site energies) and the off-site term,
/// with the tables of process step 0.
void calc_acum(const RealArray2& c, double w, const ham_type& ham, Level3View<double> f,
               const kpm_state_type& ks);

}  // namespace korv
