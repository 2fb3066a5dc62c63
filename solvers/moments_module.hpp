// Chebyshev moments mu_k = Tr T_k(H~) of the scaled Hamiltonian for the kernel polynomial method:
// from the stored matrix by a recursion on unit vectors with the doubling identities, and from
// eigenvalues.
#pragma once

#include "core/types_module.hpp"

namespace korv {

struct ham_type;
struct pdist_type;

// The stored h_ab holds 2 H~ = 2 (H - b) / a (scale_h_ab), so one product with
// it is one step of the recursion T_(k+1) = 2 H~ T_k - T_(k-1). From the unit
// vectors e of the orbitals, c_k = T_k(H~) e, and
//   mu_(2k)   = 2 sum_e <c_k|c_k>     - mu_0,
//   mu_(2k-1) = 2 sum_e <c_(k-1)|c_k> - mu_1,
// so that about n/2 products give the moments up to order n. Every routine
// called with order n writes mu(0) .. mu(n), each a moment of H~, and sets
// mu(n+1) .. to 0, so that no moment of an earlier call or order is left
// behind; h_ab is read, never changed.

/// The moments from dense blocks of vectors: all orbitals x the local
/// orbitals of `pdist`, products through h_psi_rmat. With `basis` set and a
/// non-orthogonal model every product is followed by S^-1 (the moments of
/// S^-1 H). Writes "Moments ", 2i-1, 2i before each product and "... done."
/// after it on standard output, and at the end "calc_mu", the CPU seconds and
/// "sec".
void calc_mu(const ham_type& ham, const pdist_type& pdist, RealArray1& mu, int n, bool basis);

/// The moments of a uniform model of 4, 5, 6 or 9 orbitals per ion by the
/// fixed-size kernels: the local ions of `blk_pdist` in passes of
/// kpm_block_size ions (the ions left over one per pass), all levels T_k e of
/// a pass in one array so that the recursion kernel runs over them in one
/// call. Each pass writes its throughput, "calc_mu_new_XNB", the rate and
/// " MFLOPS", to the timings file. kpm_block_size must be at least 1.
void calc_mu_new_four(const ham_type& ham, const pdist_type& blk_pdist, RealArray1& mu, int n,
                      int kpm_block_size);
void calc_mu_new_five(const ham_type& ham, const pdist_type& blk_pdist, RealArray1& mu, int n,
                      int kpm_block_size);
void calc_mu_new_six(const ham_type& ham, const pdist_type& blk_pdist, RealArray1& mu, int n,
                     int kpm_block_size);
void calc_mu_new_nine(const ham_type& ham, const pdist_type& blk_pdist, RealArray1& mu, int n,
                      int kpm_block_size);

/// mu(k) = sum_i T_k((eig(i) - b) / a) over the n items of `pdist` for k = 0
/// .. n: cos(k theta_i), theta_i = arccos((eig_i - b) / a), for eigenvalues
/// inside [b - a, b + a], and the Chebyshev polynomial itself (three-term
/// recursion) outside.
void calc_mu_exact(const pdist_type& pdist, RealArray1& mu, int n, const RealArray1& eig, double a, double b);

}  // namespace korv
