// The one place where the program calls the BLAS and LAPACK library (see
// lapack_module.hpp): the raw Fortran symbols are declared here and nowhere
// else.
#include "core/lapack_module.hpp"

#include <complex>

// Both macros have to stand before the include: the header builds its prototypes on them, so
// std::complex pointers pass to the z routines without casts.
#define lapack_complex_float std::complex<float>
#define lapack_complex_double std::complex<double>
#include <lapack.h>

// The BLAS routines of the wrappers below (the LAPACK header declares only LAPACK's own),
// and LAPACK's auxiliary secular-equation solver, which the header leaves out.
extern "C" {
// Fortran takes every argument by address, scalars and option letters included, which is why the
// wrappers below copy options into named locals. These symbols have C linkage and carry no type
// information, so a wrong argument order or type here would still link and fail only at run time.
void dsymm_(const char* side, const char* uplo, const int* m, const int* n, const double* alpha,
            const double* a, const int* lda, const double* b, const int* ldb, const double* beta, double* c,
            const int* ldc);
void zhemm_(const char* side, const char* uplo, const int* m, const int* n, const std::complex<double>* alpha,
            const std::complex<double>* a, const int* lda, const std::complex<double>* b, const int* ldb,
            const std::complex<double>* beta, std::complex<double>* c, const int* ldc);
void dgemm_(const char* transa, const char* transb, const int* m, const int* n, const int* k,
            const double* alpha, const double* a, const int* lda, const double* b, const int* ldb,
            const double* beta, double* c, const int* ldc);
void zgemm_(const char* transa, const char* transb, const int* m, const int* n, const int* k,
            const std::complex<double>* alpha, const std::complex<double>* a, const int* lda,
            const std::complex<double>* b, const int* ldb, const std::complex<double>* beta,
            std::complex<double>* c, const int* ldc);
void dlaed4_(const int* n, const int* i, const double* d, const double* z, double* delta, const double* rho,
             double* dlam, int* info);
// A Fortran function, not a subroutine: the double comes back by value, so there is no output
// argument and no status.
double ddot_(const int* n, const double* x, const int* incx, const double* y, const int* incy);
void ztrsv_(const char* uplo, const char* trans, const char* diag, const int* n,
            const std::complex<double>* a, const int* lda, std::complex<double>* x, const int* incx);
void dtrsm_(const char* side, const char* uplo, const char* transa, const char* diag, const int* m,
            const int* n, const double* alpha, const double* a, const int* lda, double* b, const int* ldb);
void ztrsm_(const char* side, const char* uplo, const char* transa, const char* diag, const int* m,
            const int* n, const std::complex<double>* alpha, const std::complex<double>* a, const int* lda,
            std::complex<double>* b, const int* ldb);
}

namespace korv {

// ---------------------------------------------------------------------------
// The eigen-solvers' routines
// ---------------------------------------------------------------------------

int lapack_calls<complex_t>::evr(int n, complex_t* a, int lda, double* w, complex_t* z, int ldz, int* isuppz,
                                 complex_t* work, int lwork, double* rwork, int lrwork, int* iwork,
                                 int liwork) {
  // Range 'A' asks for the whole spectrum, so vl, vu, il and iu are not consulted, yet Fortran
  // still needs valid addresses for them. An abstol of zero leaves the tolerance to the driver.
  // Only the upper triangle of a is read.
  const char jobz = 'V', range = 'A', uplo = 'U';
  const double vl = 0.0, vu = 0.0, abstol = 0.0;
  const int il = 0, iu = 0;
  int m = 0, info = 0;
  LAPACK_zheevr(&jobz, &range, &uplo, &n, a, &lda, &vl, &vu, &il, &iu, &abstol, &m, w, z, &ldz, isuppz, work,
                &lwork, rwork, &lrwork, iwork, &liwork, &info);
  // A workspace query finds nothing; a solve must find all n eigenpairs
  // (with a NaN in the matrix the driver reports success with fewer).
  if (info == 0 && lwork != -1 && m != n) info = lapack_missing_eigenpairs;
  // For n = 4, a solve that finds three pairs with info 0 returns 1 << 30 here, far above the
  // small values LAPACK uses. A query leaves m at 0, so without the lwork test each successful
  // query for n > 0 would look like a failed solve.
  return info;
}

int lapack_calls<complex_t>::evd(int n, complex_t* a, int lda, double* w, complex_t* work, int lwork,
                                 double* rwork, int lrwork, int* iwork, int liwork) {
  // Although only the upper triangle is read on entry, the full n x n array must exist, because
  // with 'V' the eigenvectors fill all of it.
  const char jobz = 'V', uplo = 'U';
  int info = 0;
  LAPACK_zheevd(&jobz, &uplo, &n, a, &lda, w, work, &lwork, rwork, &lrwork, iwork, &liwork, &info);
  return info;
}

// Reduces through a band matrix to tridiagonal form, which moves most of the work into
// matrix-matrix operations; with 'N' no vectors are formed and only w is a result. The real twin
// calls the one-stage driver instead, so the two differ in algorithm as well as in scalar type.
int lapack_calls<complex_t>::evn(int n, complex_t* a, int lda, double* w, complex_t* work, int lwork,
                                 double* rwork, int lrwork, int* iwork, int liwork) {
  const char jobz = 'N', uplo = 'U';
  int info = 0;
  LAPACK_zheevd_2stage(&jobz, &uplo, &n, a, &lda, w, work, &lwork, rwork, &lrwork, iwork, &liwork, &info);
  return info;
}

// The caller's job letter decides what is left in a: the eigenvectors with 'V', destroyed contents
// with 'N'. Here rwork has a fixed size, at least max(1, 3 n - 2), and a query on lwork does not
// report it.
int lapack_calls<complex_t>::ev_qr(char jobz, int n, complex_t* a, int lda, double* w, complex_t* work,
                                   int lwork, double* rwork) {
  const char uplo = 'U';
  int info = 0;
  LAPACK_zheev(&jobz, &uplo, &n, a, &lda, w, work, &lwork, rwork, &info);
  return info;
}

// Solves a x = w b x in one call, doing the work of potrf, gst and back_substitute inside the
// driver. On return b holds its Cholesky factor, so a caller that needs b again must keep a copy.
// An info above n points at b: with n = 10, info = 13 means that the leading minor of order 3 is
// not positive definite.
int lapack_calls<complex_t>::gv_qr(char jobz, int n, complex_t* a, int lda, complex_t* b, int ldb, double* w,
                                   complex_t* work, int lwork, double* rwork) {
  const int itype = 1;
  const char uplo = 'U';
  int info = 0;
  LAPACK_zhegv(&itype, &jobz, &uplo, &n, a, &lda, b, &ldb, w, work, &lwork, rwork, &info);
  return info;
}

// Only the upper triangle of b is read and replaced; the strict lower one keeps its old contents.
// A positive info is the order of the first leading minor that is not positive definite: for rows
// (1, 2) and (2, 1), the second pivot is 1 - 2 * 2 = -3, so info is 2 and the factor is unusable.
int lapack_calls<complex_t>::potrf(int n, complex_t* b, int ldb) {
  const char uplo = 'U';
  int info = 0;
  LAPACK_zpotrf(&uplo, &n, b, &ldb, &info);
  return info;
}

// b must already hold the factor U from a successful potrf, not the original matrix. Just the
// upper triangle of a is transformed, so the lower one no longer matches it afterwards. The
// eigenvalues stay those of the generalised problem, while the eigenvectors y become U x and need
// back_substitute.
int lapack_calls<complex_t>::gst(int n, complex_t* a, int lda, const complex_t* b, int ldb) {
  const int itype = 1;
  const char uplo = 'U';
  int info = 0;
  LAPACK_zhegst(&itype, &uplo, &n, a, &lda, b, &ldb, &info);
  return info;
}

// Turns eigenvectors y of the problem reduced by gst into x = U^-1 y. The routine tests the
// diagonal of u first: a zero at position i returns info = i with x left unsolved.
int lapack_calls<complex_t>::back_substitute(int n, int m, const complex_t* u, int ldu, complex_t* x,
                                             int ldx) {
  const char uplo = 'U', trans = 'N', diag = 'N';
  int info = 0;
  LAPACK_ztrtrs(&uplo, &trans, &diag, &n, &m, u, &ldu, x, &ldx, &info);
  return info;
}

// The leading dimension is n, so a must be stored without padding between columns. Besides d and
// e, the result includes the reflectors left in a and their factors in tau; both must stay
// untouched until mtr, or larft and larfb, have applied them.
int lapack_calls<complex_t>::trd(int n, complex_t* a, double* d, double* e, complex_t* tau, complex_t* work,
                                 int lwork) {
  const char uplo = 'U';
  int info = 0;
  LAPACK_zhetrd(&uplo, &n, a, &n, d, e, tau, work, &lwork, &info);
  return info;
}

// Reducing the upper triangle builds Q as H(n-1) ... H(1), hence direction 'B' with the vectors in
// columns. In this layout t is lower triangular, and H = I - V t V^H. The two letters must agree
// with those in larfb, or the block would be read in the wrong shape.
void lapack_calls<complex_t>::larft(int m, int k, const complex_t* v, int ldv, const complex_t* tau,
                                    complex_t* t, int ldt) {
  const char direct = 'B', storev = 'C';
  LAPACK_zlarft(&direct, &storev, &m, &k, v, &ldv, tau, t, &ldt);
}

// The final nc is the leading dimension of work, which from the left holds one row for each column
// of c: 100 columns and 32 reflectors need 3200 elements. With 'N', H itself is applied and not
// its conjugate transpose.
void lapack_calls<complex_t>::larfb(int m, int nc, int k, const complex_t* v, int ldv, const complex_t* t,
                                    int ldt, complex_t* c, int ldc, complex_t* work) {
  const char side = 'L', trans = 'N', direct = 'B', storev = 'C';
  LAPACK_zlarfb(&side, &trans, &direct, &storev, &m, &nc, &k, v, &ldv, t, &ldt, c, &ldc, work, &nc);
}

// The real driver needs no rwork; the unnamed parameters keep the argument list equal to the
// complex one, so code templated on the scalar type can call either.
int lapack_calls<double>::evr(int n, double* a, int lda, double* w, double* z, int ldz, int* isuppz,
                              double* work, int lwork, double* /*rwork*/, int /*lrwork*/, int* iwork,
                              int liwork) {
  const char jobz = 'V', range = 'A', uplo = 'U';
  const double vl = 0.0, vu = 0.0, abstol = 0.0;
  const int il = 0, iu = 0;
  int m = 0, info = 0;
  LAPACK_dsyevr(&jobz, &range, &uplo, &n, a, &lda, &vl, &vu, &il, &iu, &abstol, &m, w, z, &ldz, isuppz, work,
                &lwork, iwork, &liwork, &info);
  // A workspace query finds nothing; a solve must find all n eigenpairs
  // (with a NaN in the matrix the driver reports success with fewer).
  if (info == 0 && lwork != -1 && m != n) info = lapack_missing_eigenpairs;
  return info;
}

int lapack_calls<double>::evd(int n, double* a, int lda, double* w, double* work, int lwork,
                              double* /*rwork*/, int /*lrwork*/, int* iwork, int liwork) {
  const char jobz = 'V', uplo = 'U';
  int info = 0;
  LAPACK_dsyevd(&jobz, &uplo, &n, a, &lda, w, work, &lwork, iwork, &liwork, &info);
  return info;
}

// With 'N' the driver reduces to tridiagonal form and computes the eigenvalues alone; a is
// destroyed and holds no vectors.
int lapack_calls<double>::evn(int n, double* a, int lda, double* w, double* work, int lwork,
                              double* /*rwork*/, int /*lrwork*/, int* iwork, int liwork) {
  const char jobz = 'N', uplo = 'U';
  int info = 0;
  LAPACK_dsyevd(&jobz, &uplo, &n, a, &lda, w, work, &lwork, iwork, &liwork, &info);
  return info;
}

int lapack_calls<double>::ev_qr(char jobz, int n, double* a, int lda, double* w, double* work, int lwork,
                                double* /*rwork*/) {
  const char uplo = 'U';
  int info = 0;
  LAPACK_dsyev(&jobz, &uplo, &n, a, &lda, w, work, &lwork, &info);
  return info;
}

int lapack_calls<double>::gv_qr(char jobz, int n, double* a, int lda, double* b, int ldb, double* w,
                                double* work, int lwork, double* /*rwork*/) {
  const int itype = 1;
  const char uplo = 'U';
  int info = 0;
  LAPACK_dsygv(&itype, &jobz, &uplo, &n, a, &lda, b, &ldb, w, work, &lwork, &info);
  return info;
}

int lapack_calls<double>::potrf(int n, double* b, int ldb) {
  const char uplo = 'U';
  int info = 0;
  LAPACK_dpotrf(&uplo, &n, b, &ldb, &info);
  return info;
}

int lapack_calls<double>::gst(int n, double* a, int lda, const double* b, int ldb) {
  const int itype = 1;
  const char uplo = 'U';
  int info = 0;
  LAPACK_dsygst(&itype, &uplo, &n, a, &lda, b, &ldb, &info);
  return info;
}

// Forms a U^-1 first and then multiplies by U^-T from the left. To dtrsm a is a general matrix, so
// a stale lower triangle would spoil the result, unlike in gst. With n = 1, a = 8 and U = 2, the
// solves give 4 and then 2, which is 8 / (2 * 2). There is no status and no test for a zero
// diagonal, so U must come from a successful potrf.
void lapack_calls<double>::gst_by_solves(int n, double* a, int lda, const double* b, int ldb) {
  const double one = 1.0;
  const char right = 'R', left = 'L', uplo = 'U', no_trans = 'N', trans = 'T', diag = 'N';
  dtrsm_(&right, &uplo, &no_trans, &diag, &n, &n, &one, b, &ldb, a, &lda);
  dtrsm_(&left, &uplo, &trans, &diag, &n, &n, &one, b, &ldb, a, &lda);
}

int lapack_calls<double>::back_substitute(int n, int m, const double* u, int ldu, double* x, int ldx) {
  const char uplo = 'U', trans = 'N', diag = 'N';
  int info = 0;
  LAPACK_dtrtrs(&uplo, &trans, &diag, &n, &m, u, &ldu, x, &ldx, &info);
  return info;
}

int lapack_calls<double>::trd(int n, double* a, double* d, double* e, double* tau, double* work, int lwork) {
  const char uplo = 'U';
  int info = 0;
  LAPACK_dsytrd(&uplo, &n, a, &n, d, e, tau, work, &lwork, &info);
  return info;
}

void lapack_calls<double>::larft(int m, int k, const double* v, int ldv, const double* tau, double* t,
                                 int ldt) {
  const char direct = 'B', storev = 'C';
  LAPACK_dlarft(&direct, &storev, &m, &k, v, &ldv, tau, t, &ldt);
}

void lapack_calls<double>::larfb(int m, int nc, int k, const double* v, int ldv, const double* t, int ldt,
                                 double* c, int ldc, double* work) {
  const char side = 'L', trans = 'N', direct = 'B', storev = 'C';
  LAPACK_dlarfb(&side, &trans, &direct, &storev, &m, &nc, &k, v, &ldv, t, &ldt, c, &ldc, work, &nc);
}

// Takes eigenvectors of the tridiagonal matrix to those of the matrix given to trd, since A = Q T
// Q^H. The letter 'U' must match the one in trd, because it tells where the reflectors lie. The
// last row of z is unchanged, as no reflector of the upper form reaches it.
int lapack_calls<complex_t>::mtr(int n, int m, const complex_t* a, const complex_t* tau, complex_t* z,
                                 complex_t* work, int lwork) {
  const char side = 'L', uplo = 'U', trans = 'N';
  int info = 0;
  LAPACK_zunmtr(&side, &uplo, &trans, &n, &m, a, &n, tau, z, &n, work, &lwork, &info);
  return info;
}

// Range 'I' selects by index counted from 1, so il = 1 and m as the upper index give the m
// smallest eigenvalues. Unlike evr, this does not compare the count with the request: the caller
// must check `found` against m even when info is 0. w needs room for n values, not just m.
int lapack_calls<complex_t>::evr_lowest(bool two_stage, int n, int m, complex_t* a, int& found, double* w,
                                        complex_t* z, int* isuppz, complex_t* work, int lwork, double* rwork,
                                        int lrwork, int* iwork, int liwork) {
  const char jobz = 'V', range = 'I', uplo = 'U';
  const double vl = 0.0, vu = 0.0, abstol = 0.0;
  const int il = 1;
  int info = 0;
  // The two drivers differ in the workspace they require, so a query must use the same flag as the
  // solve it is meant for.
  if (two_stage)
    LAPACK_zheevr_2stage(&jobz, &range, &uplo, &n, a, &n, &vl, &vu, &il, &m, &abstol, &found, w, z, &n,
                         isuppz, work, &lwork, rwork, &lrwork, iwork, &liwork, &info);
  else
    LAPACK_zheevr(&jobz, &range, &uplo, &n, a, &n, &vl, &vu, &il, &m, &abstol, &found, w, z, &n, isuppz, work,
                  &lwork, rwork, &lrwork, iwork, &liwork, &info);
  return info;
}

// A positive info counts the eigenvectors that failed to converge, and ifail lists their indices.
// Only lwork can be queried; rwork, iwork and ifail must be supplied at their full fixed sizes.
int lapack_calls<complex_t>::evx_lowest(bool two_stage, int n, int m, complex_t* a, int& found, double* w,
                                        complex_t* z, complex_t* work, int lwork, double* rwork, int* iwork,
                                        int* ifail) {
  const char jobz = 'V', range = 'I', uplo = 'U';
  const double vl = 0.0, vu = 0.0, abstol = 0.0;
  const int il = 1;
  int info = 0;
  if (two_stage)
    LAPACK_zheevx_2stage(&jobz, &range, &uplo, &n, a, &n, &vl, &vu, &il, &m, &abstol, &found, w, z, &n, work,
                         &lwork, rwork, iwork, ifail, &info);
  else
    LAPACK_zheevx(&jobz, &range, &uplo, &n, a, &n, &vl, &vu, &il, &m, &abstol, &found, w, z, &n, work, &lwork,
                  rwork, iwork, ifail, &info);
  return info;
}

int lapack_calls<complex_t>::evd_two_stage(int n, complex_t* a, double* w, complex_t* work, int lwork,
                                           double* rwork, int lrwork, int* iwork, int liwork) {
  const char jobz = 'V', uplo = 'U';
  int info = 0;
  LAPACK_zheevd_2stage(&jobz, &uplo, &n, a, &n, w, work, &lwork, rwork, &lrwork, iwork, &liwork, &info);
  return info;
}

int lapack_calls<double>::mtr(int n, int m, const double* a, const double* tau, double* z, double* work,
                              int lwork) {
  const char side = 'L', uplo = 'U', trans = 'N';
  int info = 0;
  LAPACK_dormtr(&side, &uplo, &trans, &n, &m, a, &n, tau, z, &n, work, &lwork, &info);
  return info;
}

// As in the complex form, `found` is handed back unchecked and m must lie within 1 .. n for a
// nonempty matrix.
int lapack_calls<double>::evr_lowest(bool two_stage, int n, int m, double* a, int& found, double* w,
                                     double* z, int* isuppz, double* work, int lwork, double* /*rwork*/,
                                     int /*lrwork*/, int* iwork, int liwork) {
  const char jobz = 'V', range = 'I', uplo = 'U';
  const double vl = 0.0, vu = 0.0, abstol = 0.0;
  const int il = 1;
  int info = 0;
  if (two_stage)
    LAPACK_dsyevr_2stage(&jobz, &range, &uplo, &n, a, &n, &vl, &vu, &il, &m, &abstol, &found, w, z, &n,
                         isuppz, work, &lwork, iwork, &liwork, &info);
  else
    LAPACK_dsyevr(&jobz, &range, &uplo, &n, a, &n, &vl, &vu, &il, &m, &abstol, &found, w, z, &n, isuppz, work,
                  &lwork, iwork, &liwork, &info);
  return info;
}

int lapack_calls<double>::evx_lowest(bool two_stage, int n, int m, double* a, int& found, double* w,
                                     double* z, double* work, int lwork, double* /*rwork*/, int* iwork,
                                     int* ifail) {
  const char jobz = 'V', range = 'I', uplo = 'U';
  const double vl = 0.0, vu = 0.0, abstol = 0.0;
  const int il = 1;
  int info = 0;
  if (two_stage)
    LAPACK_dsyevx_2stage(&jobz, &range, &uplo, &n, a, &n, &vl, &vu, &il, &m, &abstol, &found, w, z, &n, work,
                         &lwork, iwork, ifail, &info);
  else
    LAPACK_dsyevx(&jobz, &range, &uplo, &n, a, &n, &vl, &vu, &il, &m, &abstol, &found, w, z, &n, work, &lwork,
                  iwork, ifail, &info);
  return info;
}

int lapack_calls<double>::evd_two_stage(int n, double* a, double* w, double* work, int lwork,
                                        double* /*rwork*/, int /*lrwork*/, int* iwork, int liwork) {
  const char jobz = 'V', uplo = 'U';
  int info = 0;
  LAPACK_dsyevd_2stage(&jobz, &uplo, &n, a, &n, w, work, &lwork, iwork, &liwork, &info);
  return info;
}

// ---------------------------------------------------------------------------
// The symmetric tridiagonal matrix
// ---------------------------------------------------------------------------

int lapack_sterf(int n, double* d, double* e) {
  int info = 0;
  LAPACK_dsterf(&n, d, e, &info);
  return info;
}

int lapack_stedc(int n, double* d, double* e, double* z, int ldz, double* work, int lwork, int* iwork,
                 int liwork) {
  // 'I' makes the routine start z from the identity, so z needs no setting beforehand and receives
  // the eigenvectors of the tridiagonal matrix itself. For those of a matrix reduced by trd, mtr
  // must follow. On return d holds the eigenvalues in ascending order and e is destroyed.
  const char compz = 'I';
  int info = 0;
  LAPACK_dstedc(&compz, &n, d, e, z, &ldz, work, &lwork, iwork, &liwork, &info);
  return info;
}

// The index i counts from 1: root i lies between d[i-1] and d[i], and the last root lies above
// d[n-1]. The solver expects z to have unit norm. For n = 1, with d = 2, z = 1 and rho = 3, lambda
// is 2 + 3 = 5. For n > 2, use delta rather than subtracting lambda from d, which would lose
// digits when a root lies close to an element of d.
int lapack_laed4(int n, int i, const double* d, const double* z, double* delta, double rho, double& lambda) {
  int info = 0;
  dlaed4_(&n, &i, d, z, delta, &rho, &lambda, &info);
  return info;
}

// m is passed twice, as the upper index and as the number of columns z can hold. The array e needs
// n elements although only n - 1 carry data, because the routine uses the last one as workspace.
int lapack_stemr(int n, double* d, double* e, int m, int& found, double* w, double* z, int ldz, int* isuppz,
                 double* work, int lwork, int* iwork, int liwork) {
  const char jobz = 'V', range = 'I';
  const double vl = 0.0, vu = 0.0;
  const int il = 1;
  // tryrac cannot be const: the routine clears it when the matrix does not determine its
  // eigenvalues to high relative accuracy. That answer stays in this local and does not reach the
  // caller.
  int tryrac = 1, info = 0;
  LAPACK_dstemr(&jobz, &range, &n, d, e, &vl, &vu, &il, &m, &found, w, z, &ldz, &m, isuppz, &tryrac, work,
                &lwork, iwork, &liwork, &info);
  return info;
}

// Order 'B' groups the eigenvalues by split-off block, ascending within each, which is the order
// lapack_stein requires. If the matrix splits into blocks with eigenvalues 1, 4 and 2, 3, then w
// is 1, 4, 2, 3, iblock is 1, 1, 2, 2 and n_split is 2, so w need not ascend as a whole.
int lapack_stebz(int n, int m, const double* d, const double* e, int& found, int& n_split, double* w,
                 int* iblock, int* isplit, double* work, int* iwork) {
  const char range = 'I', order = 'B';
  const double vl = 0.0, vu = 0.0, abstol = 0.0;
  const int il = 1;
  int info = 0;
  LAPACK_dstebz(&range, &order, &n, &vl, &vu, &il, &m, &abstol, d, e, &found, &n_split, w, iblock, isplit,
                work, iwork, &info);
  return info;
}

// Takes w, iblock and isplit as lapack_stebz left them, with its `found` as m. Column j of z
// belongs to w[j], so any sorting into ascending order must come afterwards and move both
// together. A positive info counts the vectors that did not converge, listed in ifail.
int lapack_stein(int n, const double* d, const double* e, int m, const double* w, const int* iblock,
                 const int* isplit, double* z, int ldz, double* work, int* iwork, int* ifail) {
  int info = 0;
  LAPACK_dstein(&n, d, e, &m, w, iblock, isplit, z, &ldz, work, iwork, ifail, &info);
  return info;
}

// ---------------------------------------------------------------------------
// Matrix products, triangular solves and least squares
// ---------------------------------------------------------------------------

void blas_gemm(char ta, char tb, int m, int n, int k, double alpha, const double* a, int lda, const double* b,
               int ldb, double beta, double* c, int ldc) {
  // The leading dimensions describe the arrays as stored, not op(a) and op(b): with ta = 'T', a is
  // stored as k x m and lda must be at least k. With beta zero, c may be unset on entry. c must
  // not overlap a or b.
  dgemm_(&ta, &tb, &m, &n, &k, &alpha, a, &lda, b, &ldb, &beta, c, &ldc);
}

void blas_gemm(char ta, char tb, int m, int n, int k, complex_t alpha, const complex_t* a, int lda,
               const complex_t* b, int ldb, complex_t beta, complex_t* c, int ldc) {
  zgemm_(&ta, &tb, &m, &n, &k, &alpha, a, &lda, b, &ldb, &beta, c, &ldc);
}

// A zero beta makes y pure output, so it needs no initial values, but it must not share storage
// with x.
void blas_hermitian_product(int n, int m, const double* a, const double* x, double* y) {
  const char side = 'L', uplo = 'U';
  const double one = 1.0, zero = 0.0;
  dsymm_(&side, &uplo, &n, &m, &one, a, &n, x, &n, &zero, y, &n);
}

void blas_hermitian_product(int n, int m, const complex_t* a, const complex_t* x, complex_t* y) {
  const char side = 'L', uplo = 'U';
  // zhemm takes the imaginary parts of the diagonal of a as zero, whatever is stored there.
  const complex_t one = 1.0, zero = 0.0;
  zhemm_(&side, &uplo, &n, &m, &one, a, &n, x, &n, &zero, y, &n);
}

// A stride equal to the leading dimension walks along a row of a column-major matrix: incx = 5
// reads x[0], x[5], x[10]. The result is 0 when n is not positive.
double blas_dot(int n, const double* x, int incx, const double* y, int incy) {
  return ddot_(&n, x, &incx, y, &incy);
}

void blas_upper_solve(char trans, int n, int m, const complex_t* u, complex_t* x) {
  const char uplo = 'U', diag = 'N';
  // ztrsv takes a stride between elements where ztrsm takes a leading dimension, hence the 1. When
  // m is zero or negative neither branch runs and x stays as it is. Unlike back_substitute, both
  // routines divide by the diagonal without testing it for zero.
  if (m == 1) {
    const int one = 1;
    ztrsv_(&uplo, &trans, &diag, &n, u, &n, x, &one);
  } else if (m > 1) {
    const char side = 'L';
    const complex_t alpha(1.0, 0.0);
    ztrsm_(&side, &uplo, &trans, &diag, &n, &m, &alpha, u, &n, x, &n);
  }
}

// b brings in m_rows values and takes away n_cols, so ldb must cover the larger: a 3 x 5 system
// needs 5. Singular values at or below rcond times the largest count as zero: with s = 10, 1, 1e-9
// and rcond = 1e-6 the limit is 1e-5 and the rank is 2. A negative rcond selects machine
// precision.
int lapack_gelsd(int m_rows, int n_cols, double* a, double* b, int ldb, double* s, double rcond, int& rank,
                 double* work, int lwork, int* iwork) {
  const int nrhs = 1, lda = m_rows;
  int info = 0;
  LAPACK_dgelsd(&m_rows, &n_cols, &nrhs, a, &lda, b, &ldb, s, &rcond, &rank, work, &lwork, iwork, &info);
  return info;
}

}  // namespace korv
