// Spectral bounds of the stored Hamiltonian (conjugate-gradient minimisation of the Rayleigh
// quotient, and a Lanczos search) and the linear map of H and its derivatives into the Chebyshev
// interval of the kernel polynomial method.
#pragma once

#include <array>

#include "core/types_module.hpp"

namespace korv {

struct ham_type;

// ---------------------------------------------------------------------------
// Spectral bounds. Every search works on the real blocks h_ab through
// h_psi_one and ignores the imaginary parts.
// ---------------------------------------------------------------------------

/// emin and emax: lowest and highest eigenvalue estimates of factor x H, by
/// two conjugate-gradient searches (the second on -H, limited by the
/// iteration count the first one returned). Writes "n_iter=", count, "/",
/// n_iter on standard output after each search; h_ab is negated twice and so
/// left as it was.
void find_energy_bounds(ham_type& ham, int n_iter, double& emin, double& emax, double factor);

/// e: lowest eigenvalue estimate of factor x H by Polak-Ribiere conjugate
/// gradients on the Rayleigh quotient from a random start, with the exact
/// line minimum of the quotient along each direction; at most n_iter + 1
/// line searches. On return n_iter holds the number of the iteration in
/// which the search ended. The search ends when the quotient falls by less
/// than 1e-10 (single precision), or when the start or an iterate is an
/// eigenvector to rounding (no direction left). A rise of the quotient in the
/// last line search at rounding level is taken as convergence (e keeps the
/// lower value); a larger rise stops the program with "eps < 0.0".
void find_energy_bounds_cg(ham_type& ham, int& n_iter, double& e, double factor);

/// (a0 + a1 lambda + a2 lambda^2) / (b0 + b1 lambda + b2 lambda^2): the
/// Rayleigh quotient along a search line.
double eps_of_x(const std::array<double, 3>& a, const std::array<double, 3>& b, double lambda);

/// lambda on return: the step that minimises eps_of_x, bracketed from 0 and
/// the given lambda (mnbrak) and found by golden-section search with
/// fractional tolerance 1e-6.
void line_min(const std::array<double, 3>& a, const std::array<double, 3>& b, double& lambda);

/// emin and emax of factor x H (of factor x S^-1 H for a non-orthogonal model
/// with no_ex) by the Lanczos method: eigenvalues of the tridiagonal matrix
/// (LAPACK dsterf) from iteration max(n_iter, 10) - 9 on, converged when
/// both bounds move by less than 1e-10 between iterations, at most 99
/// iterations. A basis smaller than that is exhausted after n - 1 iterations
/// (or earlier, when the Krylov space closes): the bounds of the tridiagonal
/// matrix then are the extreme eigenvalues, and the search ends converged.
/// Not converged: the warning "Lanczos failed to converge for m=100 !" and the
/// last bounds (the values on entry when none was computed). A failure of
/// dsterf is fatal ("error in xsterf info="). Debug lines go to the error
/// file at debug levels above 1.
void find_energy_bounds_lan(ham_type& ham, int n_iter, double& emin, double& emax, double factor, bool no_ex);

// ---------------------------------------------------------------------------
// Scaling into the Chebyshev interval. With a = 1.1 (emax - emin) / 2 and b =
// (emin + emax) / 2 the spectrum of H~ = (H - b) / a lies within [-1/1.1,
// 1/1.1]. The operations work in place on the whole allocated stores.
// ---------------------------------------------------------------------------

/// Computes a and b and replaces h_ab by 2 (H - b) / a (2 (H - b S) / a with
/// no_ex for a non-orthogonal model; for an orthogonal one S is the unit
/// matrix and the diagonal shift gives the same). Fatal: a non-orthogonal
/// model without no_ex ("calc_hbar not yet available"); bounds that do not
/// span an interval (emax not above emin), which leave no scaling.
void scale_h_ab(ham_type& ham, double emin, double emax, double& a, double& b, bool no_ex);

/// Inverse of scale_h_ab with the a and b it returned: H := (a / 2) H' + b
/// (+ b S with no_ex for a non-orthogonal model).
void rescale_h_ab(ham_type& ham, double a, double b, bool no_ex);

/// Computes a and b as scale_h_ab does and replaces dh_ab by dH / a ((dH - b
/// dS) / a with no_ex for a non-orthogonal model) and, when the model has
/// environment-dependent on-site terms, dh_aa by dh_aa / a: the derivatives
/// of H~ (not doubled). The same refusals as scale_h_ab.
void scale_dh_ab(ham_type& ham, double emin, double emax, double& a, double& b, bool no_ex);

/// Inverse of scale_dh_ab: dH := a dH' (+ b dS), dh_aa := a dh_aa.
void rescale_dh_ab(ham_type& ham, double a, double b, bool no_ex);

}  // namespace korv
