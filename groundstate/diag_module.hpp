// Dense eigen-solver wrappers: the standard and generalised Hermitian (k-point) and real
// symmetric (Gamma-point) eigenproblems handed to LAPACK.
#pragma once

#include "core/types_module.hpp"
#include "neighbours/blacs_module.hpp"

namespace korv {

// Every wrapper reads the upper triangle and the diagonal of the n x n
// matrices a (and b), returns the eigenvalues in ascending order in w(1 .. n)
// and, for the vector forms, the eigenvectors as the columns of z: complex z
// is real(2n, n) with row 2i-1 the real and row 2i the imaginary part of
// component i (the storage of a complex n x n matrix), real z is real(n, n).
// a is left unchanged (the solver works on a copy). Generalised forms
// (a x = E b x) replace b's upper triangle by its Cholesky factor and return
// b-orthonormal eigenvectors. A failure of the solver, an illegal argument
// (n < 1 among them) or a b that is not positive definite is fatal:
// "error occured in Xsyev" / "error occured in Xsygv".
//
// The work arrays of the solver are kept by this module from call to call
// and grow only when a larger problem comes; d is part of the interface of
// the distributed form and is not read.

void calc_eigen_values_complex(ComplexArray2& a, int n, RealArray1& w, blacs_distr_type& d);
void calc_eigen_vectors_complex(ComplexArray2& a, int n, RealArray1& w, RealArray2& z, blacs_distr_type& d);
void calc_gen_eigen_values_complex(ComplexArray2& a, ComplexArray2& b, int n, RealArray1& w,
                                   blacs_distr_type& d);
void calc_gen_eigen_vectors_complex(ComplexArray2& a, ComplexArray2& b, int n, RealArray1& w, RealArray2& z,
                                    blacs_distr_type& d);
/// Standard problem; jobz 'V'/'v' eigenvectors into z, 'N'/'n' eigenvalues
/// only (z not touched), any other job is an illegal argument.
void calc_eigen_complex_lp(ComplexArray2& a, int n, RealArray1& w, RealArray2& z, blacs_distr_type& d,
                           char jobz);
/// Generalised problem of type 1 (a x = E b x), jobz as above.
void calc_gen_eigen_complex_lp(ComplexArray2& a, ComplexArray2& b, int n, RealArray1& w, RealArray2& z,
                               blacs_distr_type& d, char jobz);

void calc_eigen_values_real(RealArray2& a, int n, RealArray1& w, blacs_distr_type& d);
void calc_eigen_vectors_real(RealArray2& a, int n, RealArray1& w, RealArray2& z, blacs_distr_type& d);
void calc_gen_eigen_values_real(RealArray2& a, RealArray2& b, int n, RealArray1& w, blacs_distr_type& d);
void calc_gen_eigen_vectors_real(RealArray2& a, RealArray2& b, int n, RealArray1& w, RealArray2& z,
                                 blacs_distr_type& d);
void calc_eigen_real_lp(RealArray2& a, int n, RealArray1& w, RealArray2& z, blacs_distr_type& d, char jobz);
void calc_gen_eigen_real_lp(RealArray2& a, RealArray2& b, int n, RealArray1& w, RealArray2& z,
                            blacs_distr_type& d, char jobz);

}  // namespace korv
