// The one place where the program calls the BLAS and LAPACK library: typed
// wrappers of the routines the eigen-solvers, the matrix products, the basis
// changes and the least-squares fits use. Every matrix is column-major; the
// wrappers pass their arguments on unchanged and return LAPACK's info.
#pragma once

#include <string_view>

#include "core/types_module.hpp"

namespace korv {

/// Status of an eigenvector driver that returned without all the eigenpairs
/// asked for (with a NaN in the matrix MRRR reports success with fewer).
inline constexpr int lapack_missing_eigenpairs = 1 << 30;

/// The LAPACK routines of the eigen-solvers for one scalar type: complex_t
/// (the Hermitian z routines) and double (the symmetric d routines). Every
/// matrix is the upper triangle of an n x n array; `lwork` = -1 makes a
/// workspace query, whose lengths come back in the first element of work,
/// rwork and iwork.
template <class T>
struct lapack_calls;

template <>
struct lapack_calls<complex_t> {
  static constexpr bool has_rwork = true;
  /// Names of the routines behind potrf, gst, back_substitute, ev_qr and gv_qr.
  static constexpr std::string_view potrf_name = "zpotrf", gst_name = "zhegst", trtrs_name = "ztrtrs",
                                    qr_name = "zheev", gv_name = "zhegv";

  /// MRRR, all eigenpairs (zheevr); a destroyed, eigenvectors into z.
  static int evr(int n, complex_t* a, int lda, double* w, complex_t* z, int ldz, int* isuppz, complex_t* work,
                 int lwork, double* rwork, int lrwork, int* iwork, int liwork);
  /// Divide and conquer, all eigenpairs (zheevd); the eigenvectors overwrite a.
  static int evd(int n, complex_t* a, int lda, double* w, complex_t* work, int lwork, double* rwork,
                 int lrwork, int* iwork, int liwork);
  /// Eigenvalues only, two-stage reduction (zheevd_2stage); a destroyed.
  static int evn(int n, complex_t* a, int lda, double* w, complex_t* work, int lwork, double* rwork,
                 int lrwork, int* iwork, int liwork);
  /// The QR driver (zheev), job 'V' or 'N'.
  static int ev_qr(char jobz, int n, complex_t* a, int lda, double* w, complex_t* work, int lwork,
                   double* rwork);
  /// The generalised QR driver of type 1 (zhegv).
  static int gv_qr(char jobz, int n, complex_t* a, int lda, complex_t* b, int ldb, double* w, complex_t* work,
                   int lwork, double* rwork);
  /// Cholesky factor U of b (zpotrf).
  static int potrf(int n, complex_t* b, int ldb);
  /// a := U^-H a U^-1 (zhegst, type 1).
  static int gst(int n, complex_t* a, int lda, const complex_t* b, int ldb);
  /// x := U^-1 x for the m columns of x (ztrtrs).
  static int back_substitute(int n, int m, const complex_t* u, int ldu, complex_t* x, int ldx);
  /// Tridiagonal reduction of the upper triangle of a, in place (zhetrd).
  static int trd(int n, complex_t* a, double* d, double* e, complex_t* tau, complex_t* work, int lwork);
  /// The triangular factor t (leading dimension ldt) of the block of k
  /// reflectors in the columns of v (rows 1 .. m, the last k of them the unit
  /// triangle), H = H(k) ... H(1), stored backward as trd leaves them (zlarft).
  static void larft(int m, int k, const complex_t* v, int ldv, const complex_t* tau, complex_t* t, int ldt);
  /// c := H c for the m x nc matrix c, H the block reflector of v and t;
  /// work holds nc x k elements; v and t are only read (zlarfb).
  static void larfb(int m, int nc, int k, const complex_t* v, int ldv, const complex_t* t, int ldt,
                    complex_t* c, int ldc, complex_t* work);
  /// z := Q z for the m columns of z, Q the reflectors trd left in a (zunmtr).
  static int mtr(int n, int m, const complex_t* a, const complex_t* tau, complex_t* z, complex_t* work,
                 int lwork);
  /// Pairs 1 .. m by MRRR (zheevr, or zheevr_2stage with `two_stage`): a
  /// destroyed, every eigenvalue found into w, the vectors into z
  /// (leading dimension n); `found` the number found.
  static int evr_lowest(bool two_stage, int n, int m, complex_t* a, int& found, double* w, complex_t* z,
                        int* isuppz, complex_t* work, int lwork, double* rwork, int lrwork, int* iwork,
                        int liwork);
  /// Pairs 1 .. m by bisection and inverse iteration (zheevx or
  /// zheevx_2stage); rwork 7 n, iwork 5 n, ifail n.
  static int evx_lowest(bool two_stage, int n, int m, complex_t* a, int& found, double* w, complex_t* z,
                        complex_t* work, int lwork, double* rwork, int* iwork, int* ifail);
  /// Every eigenpair after the two-stage reduction (zheevd_2stage), vectors into a.
  static int evd_two_stage(int n, complex_t* a, double* w, complex_t* work, int lwork, double* rwork,
                           int lrwork, int* iwork, int liwork);
};

template <>
struct lapack_calls<double> {
  static constexpr bool has_rwork = false;
  static constexpr std::string_view potrf_name = "dpotrf", gst_name = "dsygst", trtrs_name = "dtrtrs",
                                    qr_name = "dsyev", gv_name = "dsygv";

  // The real twins of the complex routines above; rwork is not read.
  static int evr(int n, double* a, int lda, double* w, double* z, int ldz, int* isuppz, double* work,
                 int lwork, double* rwork, int lrwork, int* iwork, int liwork);
  static int evd(int n, double* a, int lda, double* w, double* work, int lwork, double* rwork, int lrwork,
                 int* iwork, int liwork);
  /// Eigenvalues only (dsyevd, whose eigenvalue path is the QR driver's algorithm).
  static int evn(int n, double* a, int lda, double* w, double* work, int lwork, double* rwork, int lrwork,
                 int* iwork, int liwork);
  static int ev_qr(char jobz, int n, double* a, int lda, double* w, double* work, int lwork, double* rwork);
  static int gv_qr(char jobz, int n, double* a, int lda, double* b, int ldb, double* w, double* work,
                   int lwork, double* rwork);
  static int potrf(int n, double* b, int ldb);
  static int gst(int n, double* a, int lda, const double* b, int ldb);
  /// a := U^-T a U^-1 by two triangular solves (dtrsm) on the whole of a,
  /// both of whose triangles must hold the matrix; U in the upper triangle of b.
  static void gst_by_solves(int n, double* a, int lda, const double* b, int ldb);
  static int back_substitute(int n, int m, const double* u, int ldu, double* x, int ldx);
  static int trd(int n, double* a, double* d, double* e, double* tau, double* work, int lwork);
  static void larft(int m, int k, const double* v, int ldv, const double* tau, double* t, int ldt);
  static void larfb(int m, int nc, int k, const double* v, int ldv, const double* t, int ldt, double* c,
                    int ldc, double* work);
  static int mtr(int n, int m, const double* a, const double* tau, double* z, double* work, int lwork);
  static int evr_lowest(bool two_stage, int n, int m, double* a, int& found, double* w, double* z,
                        int* isuppz, double* work, int lwork, double* rwork, int lrwork, int* iwork,
                        int liwork);
  static int evx_lowest(bool two_stage, int n, int m, double* a, int& found, double* w, double* z,
                        double* work, int lwork, double* rwork, int* iwork, int* ifail);
  static int evd_two_stage(int n, double* a, double* w, double* work, int lwork, double* rwork, int lrwork,
                           int* iwork, int liwork);
};

// ---------------------------------------------------------------------------
// The symmetric tridiagonal matrix of order n, diagonal d(0 .. n-1) and
// off-diagonal e(0 .. n-2)
// ---------------------------------------------------------------------------

/// Eigenvalues by the root-free QL/QR method (dsterf): d replaced by them in ascending order.
int lapack_sterf(int n, double* d, double* e);
/// Every eigenpair by divide and conquer (dstedc, compz 'I'), vectors into z
/// (leading dimension ldz); `lwork` = -1 queries.
int lapack_stedc(int n, double* d, double* e, double* z, int ldz, double* work, int lwork, int* iwork,
                 int liwork);
/// Root i (1 .. n) of the secular equation of the rank-one modification
/// diag(d) + rho z z^T (dlaed4: d strictly ascending, rho > 0): into lambda;
/// for n > 2 delta(j) = d(j) - lambda, for n = 2 delta holds the unit
/// eigenvector of root i, for n = 1 delta(1) = 1.
int lapack_laed4(int n, int i, const double* d, const double* z, double* delta, double rho, double& lambda);
/// Pairs 1 .. m by MRRR (dstemr, range 'I', tryrac on): eigenvalues into w,
/// vectors into z (leading dimension ldz, nzc = m columns); d and e
/// destroyed; `found` the number found; `lwork` = -1 queries.
int lapack_stemr(int n, double* d, double* e, int m, int& found, double* w, double* z, int ldz, int* isuppz,
                 double* work, int lwork, int* iwork, int liwork);
/// Eigenvalues 1 .. m by bisection (dstebz, range 'I', order 'B'): into w,
/// with their blocks and the split points; work 4 n, iwork 3 n.
int lapack_stebz(int n, int m, const double* d, const double* e, int& found, int& n_split, double* w,
                 int* iblock, int* isplit, double* work, int* iwork);
/// Eigenvectors of the m eigenvalues w by inverse iteration (dstein), into z
/// (leading dimension ldz); work 5 n, iwork n, ifail m.
int lapack_stein(int n, const double* d, const double* e, int m, const double* w, const int* iblock,
                 const int* isplit, double* z, int ldz, double* work, int* iwork, int* ifail);

// ---------------------------------------------------------------------------
// Matrix products, triangular solves and least squares
// ---------------------------------------------------------------------------

/// The matrix products of the library: c := alpha op(a) op(b) + beta c, op(x) x
/// for 'N', its transpose for 'T' and (complex) its conjugate transpose for 'C';
/// op(a) is m x k, op(b) k x n.
void blas_gemm(char ta, char tb, int m, int n, int k, double alpha, const double* a, int lda, const double* b,
               int ldb, double beta, double* c, int ldc);
void blas_gemm(char ta, char tb, int m, int n, int k, complex_t alpha, const complex_t* a, int lda,
               const complex_t* b, int ldb, complex_t beta, complex_t* c, int ldc);
/// y := a x for the Hermitian (symmetric) n x n a, upper triangle read, and
/// the n x m x (dsymm/zhemm, side 'L'); leading dimensions n.
void blas_hermitian_product(int n, int m, const double* a, const double* x, double* y);
void blas_hermitian_product(int n, int m, const complex_t* a, const complex_t* x, complex_t* y);
/// The dot product of n elements of x and y with strides incx and incy (ddot).
double blas_dot(int n, const double* x, int incx, const double* y, int incy);
/// x := op(U)^-1 x for the upper triangular n x n U (leading dimension n) and
/// the m columns of x (leading dimension n), op 'N' or 'C' (ztrsv for one
/// column, ztrsm for more).
void blas_upper_solve(char trans, int n, int m, const complex_t* u, complex_t* x);
/// The minimum-norm least-squares solution of the m_rows x n_cols system a x
/// = b by the singular value decomposition (dgelsd, one right-hand side,
/// leading dimensions m_rows and ldb): a and b overwritten, the singular
/// values into s, the effective rank into `rank`; `lwork` = -1 queries
/// (lengths into work[0] and iwork[0]).
int lapack_gelsd(int m_rows, int n_cols, double* a, double* b, int ldb, double* s, double rcond, int& rank,
                 double* work, int lwork, int* iwork);

}  // namespace korv
