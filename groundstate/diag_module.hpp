// Dense eigen-solver wrappers: the standard and generalised Hermitian (k-point) and real
// symmetric (Gamma-point) eigenproblems handed to LAPACK; matrix checks and the report of the
// distributed eigen-solver.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/threads_module.hpp"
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
// b-orthonormal eigenvectors. A failure of the solver (fewer eigenpairs found
// than asked for among them), an illegal argument (n < 1 among them), a
// non-finite element in the upper triangle of a or b, a non-finite eigenvalue
// or a b that is not positive definite is fatal: "error occured in Xsyev" /
// "error occured in Xsygv".
//
// The work arrays of the solver are kept in the caller's diag_work_type
// from call to call and grow only when a larger problem comes; d is part of
// the interface of the distributed form and is not read.

/// The arrays of a diag_work_type, of types private to the solver.
struct diag_work_arrays;

/// Work storage of the dense eigen-solvers, owned by the caller and handed
/// to every solve: the LAPACK workspaces (queried once per size and kept),
/// the matrix copy of the copying forms, the tridiagonal form, reflector
/// factors and column work of the in-place forms, real and complex. A solve
/// of a size seen before allocates nothing. Solves that run at the same time
/// need records of their own; one record is not copied.
struct diag_work_type {
  /// the solver's arrays, made on the first solve
  std::shared_ptr<diag_work_arrays> arrays;
  /// the explanation of bit 1 of the distributed solver's return code (a
  /// failed reorthogonalisation) has been written, which it is only once
  bool reorthogonalisation_shown = false;

  diag_work_type() = default;
  diag_work_type(const diag_work_type&) = delete;
  diag_work_type& operator=(const diag_work_type&) = delete;
  diag_work_type(diag_work_type&&) = default;
  diag_work_type& operator=(diag_work_type&&) = default;
};

/// The real workspaces of the in-place solves kept in `work` (of the real and
/// of the complex solves; null where none is made): they hold nothing from
/// one solve to the next, so their storage may serve other work between
/// solves, given back shaped as it was before the next solve.
std::array<RealArray1*, 2> diag_idle_storage(diag_work_type& work);

/// Smallest order whose standard step of an eigenvector solve (the
/// generalised problem after its Cholesky reduction) uses the MRRR driver,
/// for the real and for the complex solves; smaller orders use the
/// divide-and-conquer driver, the faster one there. Both give residuals and
/// orthonormality near machine precision, and either falls back to the QR
/// driver when it fails. A setting holds for every thread from the next
/// solve on; orders below 1 are taken as 1 (MRRR everywhere).
struct diag_mrrr_orders {
  /// smallest order of a real symmetric solve handed to MRRR
  int real = 0;
  /// smallest order of a complex Hermitian solve handed to MRRR
  int complex = 0;
  /// smallest order of a real solve in place (the lowest eigenpairs only,
  /// see calc_eigen_real_as_complex_in_place) handed to MRRR on the
  /// tridiagonal form; smaller orders use divide and conquer on the whole
  /// matrix, faster there but with n^2 reals more of workspace (2 n^2 for a
  /// standard problem whose z cannot hold the n^2 reals of the tridiagonal
  /// eigenvectors)
  int real_in_place = 0;
  /// the same for a complex solve in place (calc_eigen_complex_in_place)
  int complex_in_place = 0;
};
diag_mrrr_orders diag_mrrr_min_order();
void set_diag_mrrr_min_order(diag_mrrr_orders orders);

/// Smallest orders whose solves in place carry their eigenvectors back
/// through the reflectors of the tridiagonal reduction in blocks of 64 and of
/// 128 reflectors (32 below): a larger block passes over the vectors fewer
/// times, which pays once they no longer fit in the caches. The block depends
/// on the order alone, never on the thread count, so the digits of a result
/// do not either. A setting holds for every thread from the next solve on.
struct diag_reflector_orders {
  /// smallest order with blocks of 64 reflectors
  int block_64 = 0;
  /// smallest order with blocks of 128 reflectors
  int block_128 = 0;
};
diag_reflector_orders diag_reflector_block_orders();
void set_diag_reflector_block_orders(diag_reflector_orders orders);

/// While an object of this type lives, the fatal report of a generalised
/// solve whose b is not positive definite carries the text `note()` as a
/// second line (the caller names, say, the closest pair of ions). Objects nest;
/// the innermost one counts.
class overlap_failure_note {
 public:
  explicit overlap_failure_note(std::function<std::string()> note);
  ~overlap_failure_note();
  overlap_failure_note(const overlap_failure_note&) = delete;
  overlap_failure_note& operator=(const overlap_failure_note&) = delete;

 private:
  std::function<std::string()> note_;
  const std::function<std::string()>* outer_;
};

void calc_eigen_values_complex(ComplexArray2& a, int n, RealArray1& w, blacs_distr_type& d,
                               diag_work_type& work);
void calc_eigen_vectors_complex(ComplexArray2& a, int n, RealArray1& w, RealArray2& z, blacs_distr_type& d,
                                diag_work_type& work);
void calc_gen_eigen_values_complex(ComplexArray2& a, ComplexArray2& b, int n, RealArray1& w,
                                   blacs_distr_type& d, diag_work_type& work);
void calc_gen_eigen_vectors_complex(ComplexArray2& a, ComplexArray2& b, int n, RealArray1& w, RealArray2& z,
                                    blacs_distr_type& d, diag_work_type& work);
/// Standard problem; jobz 'V'/'v' eigenvectors into z, 'N'/'n' eigenvalues
/// only (z not touched), any other job is an illegal argument.
void calc_eigen_complex_lp(ComplexArray2& a, int n, RealArray1& w, RealArray2& z, blacs_distr_type& d,
                           diag_work_type& work, char jobz);
/// Generalised problem of type 1 (a x = E b x), jobz as above.
void calc_gen_eigen_complex_lp(ComplexArray2& a, ComplexArray2& b, int n, RealArray1& w, RealArray2& z,
                               blacs_distr_type& d, diag_work_type& work, char jobz);

void calc_eigen_values_real(RealArray2& a, int n, RealArray1& w, blacs_distr_type& d, diag_work_type& work);
void calc_eigen_vectors_real(RealArray2& a, int n, RealArray1& w, RealArray2& z, blacs_distr_type& d,
                             diag_work_type& work);
void calc_gen_eigen_values_real(RealArray2& a, RealArray2& b, int n, RealArray1& w, blacs_distr_type& d,
                                diag_work_type& work);
void calc_gen_eigen_vectors_real(RealArray2& a, RealArray2& b, int n, RealArray1& w, RealArray2& z,
                                 blacs_distr_type& d, diag_work_type& work);
/// How an in-place solve finishes its eigenvectors: the back transformation
/// from the tridiagonal form (and the back substitution of a generalised
/// problem) of the n_vectors columns runs in `count` groups of consecutive
/// columns (at most one group per column), each on its own, so that the
/// groups can be shared with idle threads of the k-point tasks
/// (share_parts). The last digits of the eigenvectors depend on the grouping
/// (the library's products round differently on other widths), never on
/// which thread finished a group. `(*done)(first, last)`, when done is set,
/// is called for each group as soon as its columns first .. last (1-based)
/// hold their final eigenvectors, on the thread that finished them.
struct in_place_vector_parts {
  /// number of groups of columns (1: all columns at once)
  int count = 1;
  /// the caller's callable for the columns of each finished group, or null;
  /// it must outlive the solve
  const TaskRef<void(int first, int last)>* done = nullptr;
};

/// Groups of columns for the in-place solves of a k-point set with several
/// k-points: about one for each in_place_group_columns columns of the n_vectors
/// eigenvectors, at most in_place_max_groups. A fixed number of the problem's
/// own, not of the threads, so that the results do not depend on them.
inline constexpr int in_place_group_columns = 64;
inline constexpr int in_place_max_groups = 8;
int in_place_groups_for(int n_vectors);

/// The problem of a k-point whose H(k) and S(k) are real (k = 0), solved by
/// the real drivers but under the names of the complex wrappers it stands for:
/// trace lines and fatal reports show calc_eigen_values_complex,
/// calc_eigen_vectors_complex, calc_gen_eigen_values_complex or
/// calc_gen_eigen_vectors_complex and calc_eigen_complex_lp or
/// calc_gen_eigen_complex_lp. b is null for the standard problem, z is null
/// for eigenvalues only (else real(n, n)).
void calc_eigen_real_as_complex(RealArray2& a, RealArray2* b, int n, RealArray1& w, RealArray2* z,
                                blacs_distr_type& d, diag_work_type& work);
/// The same problem solved in place, with no copy of the matrices: a is
/// overwritten by its reduction and b (when given) by its Cholesky factor,
/// so neither holds its matrix afterwards. With z (n rows), the eigenvectors
/// of the lowest n_vectors eigenvalues (1 .. n) go to its first n_vectors
/// columns, by the MRRR algorithm on the tridiagonal form from the order
/// diag_mrrr_min_order().real_in_place on and by divide and conquer on the
/// tridiagonal form below it or whenever the library calls run on several
/// threads (blas_threads_active), and w(1 .. n_vectors) are set; without z all n eigenvalues. When the fast
/// driver fails, `reload` must put a and b back as they came; the QR driver is then tried on them. The
/// eigenvectors are finished in the groups of columns of `parts`. Names, checks and fatal reports as
/// calc_eigen_real_as_complex; with `finite_checked` the caller has already refused a and b with a
/// non-finite element (reporting what it knows of them), and they are not scanned again.
void calc_eigen_real_as_complex_in_place(RealArray2& a, RealArray2* b, int n, RealArray1& w, RealArray2* z,
                                         int n_vectors, TaskRef<void()> reload, blacs_distr_type& d,
                                         diag_work_type& work, const in_place_vector_parts& parts = {},
                                         bool finite_checked = false);
/// Elements past the end of an n x n matrix (or of a workspace) that the
/// library's in-place reductions may read: n + 64.
std::int64_t diag_overread_slack(int n);
/// Columns of n rows to add to an n x n matrix so that at least
/// diag_overread_slack(n) elements lie beyond it.
int diag_slack_columns(int n);

/// The complex problem solved in place in the same way: a (and b) are
/// overwritten, z (2 n rows, eigenvectors interleaved as in
/// calc_eigen_vectors_complex) gets the eigenvectors of the lowest n_vectors
/// eigenvalues in its first n_vectors columns, by MRRR on the tridiagonal form
/// from the order diag_mrrr_min_order().complex_in_place on and by divide and
/// conquer below it or on several library threads; without z all n eigenvalues. Groups of columns as
/// `parts` gives them. Names, fallback, checks and fatal reports as calc_eigen_vectors_complex and
/// calc_gen_eigen_vectors_complex; `finite_checked` as for calc_eigen_real_as_complex_in_place.
/// a and b hold n rows and at least diag_overread_slack(n) elements beyond
/// the n x n matrix (diag_slack_columns(n) extra columns): the complex
/// tridiagonal reduction reads past its matrix.
void calc_eigen_complex_in_place(ComplexArray2& a, ComplexArray2* b, int n, RealArray1& w, RealArray2* z,
                                 int n_vectors, TaskRef<void()> reload, blacs_distr_type& d,
                                 diag_work_type& work, const in_place_vector_parts& parts = {},
                                 bool finite_checked = false);
void calc_eigen_real_lp(RealArray2& a, int n, RealArray1& w, RealArray2& z, blacs_distr_type& d,
                        diag_work_type& work, char jobz);
void calc_gen_eigen_real_lp(RealArray2& a, RealArray2& b, int n, RealArray1& w, RealArray2& z,
                            blacs_distr_type& d, diag_work_type& work, char jobz);

// ---------------------------------------------------------------------------
// Matrix checks and the distributed eigen-solver
// ---------------------------------------------------------------------------

/// Writes every pair (i, j), j >= i, of the n x n matrix a (leading dimension
/// n) with a(i, j) and a(j, i) on "ERRKORV", then each pair that differs, or
/// "matrix is symmetric". A matrix that is not exactly symmetric stops the
/// program without a message.
void check_symmetry(const RealArray2& a, int n);

/// Eigenvalues of the overlap s (n >= 1; its upper triangle and diagonal are
/// overwritten): the range on "OUTKORV" and the verdict on "ERRKORV" (a zero
/// eigenvalue counts as positive). When s is not positive definite its
/// eigenvalues follow the verdict; then status is set to 1 when given (0
/// otherwise), or, without status, the program stops without a message.
void check_defpos(RealArray2& s, int n, int* status = nullptr);

/// Result checks of the distributed solver, which this configuration does not
/// have: with a matrix of order d.m >= 1 the report of diagnostic_error is
/// written and the run stops ("an error occured in call to pXheevx" /
/// "... pXsygvx", number 0); order 0 does nothing. Only n and d are read.
void calc_eigen_real_slp(RealArray2& a, int n, RealArray1& w, RealArray2& z, blacs_distr_type& d,
                         diag_work_type& work);
void calc_gen_eigen_real_slp(RealArray2& a, RealArray2& b, int n, RealArray1& w, RealArray2& z,
                             blacs_distr_type& d, diag_work_type& work);
void calc_eigen_complex_slp(ComplexArray2& a, int n, RealArray1& w, RealArray2& z, blacs_distr_type& d,
                            diag_work_type& work);
void calc_gen_eigen_complex_slp(ComplexArray2& a, ComplexArray2& b, int n, RealArray1& w, RealArray2& z,
                                blacs_distr_type& d, diag_work_type& work);

/// Explains the return code info of the distributed solver on "ERRKORV": the
/// code, the first ten failure indices, the tolerance, the workspace sizes the
/// solver asked for (first entries of work and iwork) beside those given, and
/// the meaning of each bit. Workspaces and ifail are read only as far as they
/// reach ("none" stands for an absent first entry). The explanation of bit 1
/// is shown once per record `shown` (its reorthogonalisation_shown).
void diagnostic_error(int n_values, int n_vectors, double abstol, int m, int nz, std::span<const double> work,
                      int lwork, std::span<const int> iwork, int liwork, std::span<const int> ifail, int info,
                      diag_work_type& shown);

/// Eigenvalues of the symmetric tridiagonal matrix of order n with diagonal
/// d(0 .. n-1) and off-diagonal e(0 .. n-2), by the root-free QL/QR method
/// (LAPACK dsterf): d is replaced by them in ascending order, e is destroyed.
/// Returns LAPACK's info (0 on success); the caller reports a failure.
int tridiagonal_eigen_values(int n, double* d, double* e);

// ---------------------------------------------------------------------------
// Bare LAPACK routes to the lowest eigenpairs of a generalised problem
// ---------------------------------------------------------------------------

/// A LAPACK route to the lowest m eigenpairs of a x = E b x, for measuring
/// how fast the library alone solves the problem: the Cholesky factor U of b
/// (potrf), a := U^-H a U^-1 (sygst/hegst), the standard step the route names,
/// and the back substitution x := U^-1 y of the m vectors (trtrs).
enum class lowest_pairs_route {
  /// tridiagonal reduction (sytrd/hetrd), divide and conquer on the
  /// tridiagonal form (dstedc), the m wanted vectors carried back (ormtr/unmtr)
  divide_conquer,
  /// MRRR for the pairs 1 .. m (syevr/heevr)
  mrrr,
  /// bisection and inverse iteration for the pairs 1 .. m (syevx/heevx)
  bisection,
  /// divide and conquer after the two-stage reduction, every vector carried back (syevd_2stage/heevd_2stage)
  divide_conquer_two_stage,
  /// MRRR after the two-stage reduction (syevr_2stage/heevr_2stage)
  mrrr_two_stage,
  /// bisection after the two-stage reduction (syevx_2stage/heevx_2stage)
  bisection_two_stage,
};

inline constexpr lowest_pairs_route lowest_pairs_routes[] = {
    lowest_pairs_route::divide_conquer, lowest_pairs_route::mrrr,
    lowest_pairs_route::bisection,      lowest_pairs_route::divide_conquer_two_stage,
    lowest_pairs_route::mrrr_two_stage, lowest_pairs_route::bisection_two_stage};

/// Short name of a route ("D&C", "MRRR", "bisection", with " 2-stage" for the two-stage ones).
std::string lowest_pairs_route_name(lowest_pairs_route route);

/// Work of one route on problems of one order and scalar type, sized by
/// lowest_pairs_prepare; a solve of that size allocates nothing.
struct lowest_pairs_work {
  /// the route, whether complex, the order and the number of pairs sized for (n = 0: not sized)
  lowest_pairs_route route = lowest_pairs_route::divide_conquer;
  bool complex = false;
  int n = 0, m = 0;
  /// whether the library computes eigenvectors on this route (the two-stage drivers may not)
  bool available = false;
  /// scalar workspace of the real routes, (lwork)
  std::vector<double> work;
  /// scalar workspace of the complex routes, (lwork)
  std::vector<complex_t> cwork;
  /// real workspace of the complex drivers and of dstedc, (lrwork)
  std::vector<double> rwork;
  /// integer workspace, (liwork)
  std::vector<int> iwork;
  /// diagonal and off-diagonal of the tridiagonal form, (n)
  std::vector<double> d, e;
  /// reflector scalars of the tridiagonal reduction, real and complex, (n)
  std::vector<double> tau;
  std::vector<complex_t> ctau;
  /// every eigenvalue the drivers return, (n)
  std::vector<double> w;
  /// every eigenvector of the tridiagonal form (divide and conquer), (n * n)
  std::vector<double> zt;
  /// eigenvector support (MRRR, 2 m) and failed vectors (bisection, n)
  std::vector<int> isuppz, ifail;
  int lwork = 1, lrwork = 1, liwork = 1;
};

/// The routes the library was found to lack with eigenvectors, by their
/// place in lowest_pairs_routes: each is asked once per record (a route the
/// library lacks rejects the job and says so on the standard output).
struct lowest_pairs_lacking {
  /// the library rejected the route's eigenvector job
  std::array<bool, std::size(lowest_pairs_routes)> route{};
};

/// Sizes w for `route` on problems of order n (>= 1) with m (1 .. n) pairs,
/// real or complex; returns whether the library has the route with
/// eigenvectors (w.available), asking it only when `lacking` does not
/// already say.
bool lowest_pairs_prepare(lowest_pairs_work& w, lowest_pairs_lacking& lacking, lowest_pairs_route route,
                          int n, int m, bool complex);

/// The lowest w.m eigenpairs of the problem of order w.n sized by
/// lowest_pairs_prepare: a and b (n x n, leading dimension n, upper triangle
/// read, each with n + 64 elements beyond the matrix that the complex
/// reduction may read) are overwritten, the eigenvalues go to ev(1 .. m) in
/// ascending order and the b-orthonormal eigenvectors to the m columns of z
/// (leading dimension n; a complex z is n x m complex elements).
/// Returns LAPACK's info (0 on success; another value also when fewer
/// than m pairs were found or the route is not available).
int lowest_pairs_solve(lowest_pairs_work& w, double* a, double* b, double* ev, double* z);
int lowest_pairs_solve(lowest_pairs_work& w, complex_t* a, complex_t* b, double* ev, complex_t* z);

/// Accuracy of m eigenpairs (ev, z) of the problem h x = E s x of order n
/// (upper triangles read, leading dimension n): the residual max over j and
/// i of |(h x_j - e_j s x_j)_i| / (max|h| + |e_j| max|s|) and the
/// orthonormality max |(X^H s X - 1)_ij|.
struct pencil_accuracy {
  double residual = 0.0;
  double orthonormality = 0.0;
};
pencil_accuracy lowest_pairs_accuracy(int n, int m, const double* h, const double* s, const double* ev,
                                      const double* z);
pencil_accuracy lowest_pairs_accuracy(int n, int m, const complex_t* h, const complex_t* s, const double* ev,
                                      const complex_t* z);

}  // namespace korv
