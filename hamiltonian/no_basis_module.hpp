// Helpers for a non-orthogonal basis: products in the overlap metric, the Cholesky factor of the
// overlap S(k) and the change of vectors x to S^-1 x.
#pragma once

#include "core/types_module.hpp"

namespace korv {

struct ham_type;

/// Factorises the dense overlap S(k) of the k-point last built in the store
/// (real and imaginary parts, s_ab and im_s_ab) as S = U^H U into ham.u_ab,
/// allocated on the first call. At Gamma the factor is real. An overlap that
/// is not positive definite is fatal ("error in Xpotrf info=").
void decompose_s(ham_type& ham);

/// a^T S b with the real overlap s_ab.
double overlap(const ham_type& ham, const RealArray1& a, const RealArray1& b);

/// w := S b with the real overlap s_ab; returns the sum over all elements of a w.
double overlap_all(const ham_type& ham, const RealArray2& a, const RealArray2& b, RealArray2& w);

/// x := S^-1 x with the factor of decompose_s (x has n_dim elements); one
/// timing line. Fatal before decompose_s has run. A real vector is refused
/// where S^-1 x is not real (S(k) complex): use complex vectors there.
void change_basis(const ham_type& ham, RealArray1& x);
void change_basis(const ham_type& ham, ComplexArray1& x);

/// c := S^-1 c for every column of c (n_dim rows); refused as change_basis.
/// At a debug level above 1 the deviation |S (S^-1 c) - c| is printed.
void change_basis_all(const ham_type& ham, RealArray2& c);
void change_basis_all(const ham_type& ham, ComplexArray2& c);

/// Compares change_basis_all with ten change_basis calls on random vectors and
/// writes the largest difference on "ERRKORV" and standard output.
void test_change_basis(const ham_type& ham);

}  // namespace korv
