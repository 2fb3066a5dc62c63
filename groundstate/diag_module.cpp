// Dense eigen-solver wrappers: the one place where dense matrices are handed to LAPACK.
//
// Drivers. With eigenvectors the standard problem (the generalised one after
// its reduction) is solved by the divide-and-conquer driver (dsyevd/zheevd)
// below a set order and by the MRRR driver (dsyevr/zheevr, Dhillon and
// Parlett, "Multiple representations to compute orthogonal eigenvectors of
// symmetric tridiagonal matrices", LAA 387 (2004)) from there on, each set
// apart for the real and the complex solves (diag_mrrr_min_order). Both are
// several times faster than the QR driver (zheev/dsyev) at a few thousand
// rows and meet its accuracy. The generalised problem is reduced as zhegv does
// it: Cholesky factor U of b (potrf), a -> U^-H a U^-1 (hegst; a real a on
// several library threads by two triangular solves, see reduce_to_standard),
// the standard solve, back-substitution x = U^-1 y (trtrs). Without eigenvectors the
// complex problem uses the two-stage tridiagonal reduction (zheevd_2stage),
// the real one dsyevd, whose eigenvalue-only path is the QR driver's own
// algorithm with the optimal workspace.
//
// The orders come from the generalised solve of the real H and S of diamond
// silicon supercells (sp model, a = 5.431 Angstrom; real at Gamma, complex at
// the k-point (0.3, 0.1, 0.2)): whole solve (potrf, hegst, driver, trtrs) in
// seconds, fastest of 3 repeats (2 for the real ones from 3072, 1 for the
// complex ones from 3072), on an 8-core machine shared with other builds
// (1-minute load average in the last column). Residuals |H x - e S x| /
// (|H| + |e| |S|) were 4e-16 to 9e-16 and |X^H S X - 1| 3e-15 to 3e-11 for
// both drivers at every size (largest for complex MRRR at 4096).
//
//   order  threads   real D&C   real MRRR   complex D&C   complex MRRR   load
//     512        1      0.035       0.111         0.140          0.168      6-7
//    1024        1      0.209       0.388         1.159          1.008     8-15
//    2048        1      1.889       2.113        14.36           6.689     8-15
//    3072        1      6.313       6.776        47.93          22.62      7-17
//    4096        1     16.03       18.01        112.3           55.49      7-11
//    2048        4      3.197       4.536         3.617          6.280     8-10
//    3072        4      3.102       3.850        13.67          11.90       6-10
//    4096        4      6.459       8.167        64.68          29.99       4-13
//
// Real: divide and conquer is the faster at every order and thread count
// measured (7 to 12 per cent on one thread from 2048 on, 24 to 42 per cent on
// four, three times at 512); MRRR is kept from 6000 on, beyond the
// measurements, where the divide-and-conquer workspace (2 n^2 reals more,
// 576 MB at n = 6000) weighs more than the 12 per cent it gains at 4096. Complex: divide and conquer wins at
// 512, MRRR from 1024 on (twice as fast from 2048 on one thread); the switch is put between them, at 768.
// With four library threads complex divide and conquer was the faster at 2048 (3.6 s against 6.3 s), but the
// one-thread choice is kept: single k-point solves of that size are real, and the threaded figures were the
// most disturbed by the load.
//
// When the fast driver fails, the QR driver (zheev/dsyev on the same matrix,
// reduced again for the generalised problem) is tried before the failure is fatal; a Cholesky failure of
// b is reported at once with the number zhegv/dsygv gives it (n + order of the
// failing minor), since the QR path factorises b the same way.
//
// The copying forms reduce the matrix in a copy kept by this module, so a
// itself is never overwritten; the in-place forms (the ground-state step's)
// overwrite a and b and return only the lowest eigenpairs asked for. Workspaces are queried once per problem
// size and kept, growing only when a larger problem comes; a call of the same size allocates nothing.

#include "groundstate/diag_module.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cassert>
#include <cmath>
#include <complex>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/allocate_module.hpp"
#include "core/error_module.hpp"
#include "core/format_module.hpp"
#include "core/io_module.hpp"
#include "core/lapack_module.hpp"
#include "core/mpi_module.hpp"
#include "core/sched_module.hpp"
#include "core/threads_module.hpp"
#include "core/utility_module.hpp"
#include "groundstate/tridiag_module.hpp"

namespace korv {

namespace {

constexpr std::string_view module_name = "diag_module";

/// Status of a driver that returned without all the eigenpairs asked for.
constexpr int missing_eigenpairs = lapack_missing_eigenpairs;

double real_part(double v) { return v; }
double real_part(const complex_t& v) { return v.real(); }

// ---------------------------------------------------------------------------
// Workspaces kept from call to call.
// ---------------------------------------------------------------------------

/// Grows a kept work array to at least n elements (never shrinks it).
template <class T>
void grow(Array<T, 1>& a, std::int64_t n, std::string_view name) {
  n = std::max<std::int64_t>(n, 1);
  if (a.allocated() && a.size() >= n) return;
  if (a.allocated()) cd_array(a, name, "diag_workspace", module_name);
  // Zeroed on the run's threads: for a large workspace this is its first touch.
  ca_array_unset<T, 1>(a, {1}, {n}, name, "diag_workspace", module_name);
  fill_on_threads(a.data(), a.size(), T{});
}

enum class Driver { vectors_mrrr, vectors_dc, values, qr };

/// The work arrays of the solvers of one scalar type, with the lengths the
/// drivers asked for at the last size seen.
template <class T>
struct diag_workspace {
  /// the matrix being reduced: a copy of a (n*n + slack)
  Array<T, 1> scratch;
  /// scalar workspace, (lwork + slack)
  Array<T, 1> work;
  /// real workspace of the complex drivers, (lrwork)
  RealArray1 rwork;
  /// integer workspace, (liwork)
  IntArray1 iwork;
  /// support of the eigenvectors of the MRRR driver, (2n)
  IntArray1 isuppz;
  /// workspace lengths for the size and driver last queried
  int lwork = 0, lrwork = 0, liwork = 0;
  /// size and driver of the last query; -1 before the first
  int n_queried = -1;
  Driver queried = Driver::qr;

  /// Sizes the arrays for driver `drv` on an n x n problem (n >= 1); a query
  /// is made only when the size or the driver changed since the last call.
  void prepare(Driver drv, int n) {
    if (n == n_queried && drv == queried) return;
    using L = lapack_calls<T>;
    T wq{};
    double rq = 0.0, wdummy = 0.0;
    int iq = 0, idummy = 0;
    T adummy{};
    int info = 0;
    switch (drv) {
      case Driver::vectors_mrrr:
        info = L::evr(n, &adummy, n, &wdummy, &adummy, n, &idummy, &wq, -1, &rq, -1, &iq, -1);
        break;
      case Driver::vectors_dc:
        info = L::evd(n, &adummy, n, &wdummy, &wq, -1, &rq, -1, &iq, -1);
        break;
      case Driver::values:
        info = L::evn(n, &adummy, n, &wdummy, &wq, -1, &rq, -1, &iq, -1);
        break;
      case Driver::qr:
        info = L::ev_qr('V', n, &adummy, n, &wdummy, &wq, -1, &rq);
        rq = std::max(1, 3 * n - 2);
        iq = 1;
        break;
    }
    if (info != 0) {
      // The query itself cannot fail for n >= 1; fall back to generous sizes.
      wq = T(static_cast<double>(std::max(1, 66 * n)));
      rq = std::max(1, 24 * n);
      iq = std::max(1, 10 * n);
    }
    lwork = std::max(1, static_cast<int>(real_part(wq)));
    lrwork = lapack_calls<T>::has_rwork ? std::max(1, static_cast<int>(rq)) : 1;
    liwork = std::max(1, iq);
    grow(work, lwork + diag_overread_slack(n), "diag_workspace%work");
    if (lapack_calls<T>::has_rwork) grow(rwork, lrwork, "diag_workspace%rwork");
    grow(iwork, liwork, "diag_workspace%iwork");
    grow(isuppz, 2 * static_cast<std::int64_t>(n), "diag_workspace%isuppz");
    n_queried = n;
    queried = drv;
  }

  /// The matrix copy, grown for an n x n problem; only the solves that work
  /// on a copy hold one.
  void grow_scratch(int n) {
    grow(scratch, static_cast<std::int64_t>(n) * n + diag_overread_slack(n), "diag_workspace%scratch");
  }

  double* rwork_ptr() { return lapack_calls<T>::has_rwork ? rwork.data() : nullptr; }
};

/// The arrays of the copying solves of scalar type T in `work`, made on first use.
template <class T>
diag_workspace<T>& workspace(diag_work_type& work);

/// Copies the n x n matrix src (leading dimension n) to dst.
template <class T>
void copy_matrix(const T* src, T* dst, int n) {
  if (n > 0) std::memcpy(static_cast<void*>(dst), src, sizeof(T) * static_cast<std::size_t>(n) * n);
}

/// The note of the innermost overlap_failure_note alive on this thread, if any.
thread_local const std::function<std::string()>* overlap_note = nullptr;

bool is_vectors(char job) { return job == 'V' || job == 'v'; }
bool is_values(char job) { return job == 'N' || job == 'n'; }

/// See diag_mrrr_min_order(); the measurement behind the defaults stands in
/// the comment at the top of this file.
std::atomic<int> mrrr_min_order_real{6000};
std::atomic<int> mrrr_min_order_complex{768};
// The solves in place reduce to the tridiagonal form, find the lowest m
// pairs there by divide and conquer or MRRR (dstemr, the m pairs only) and
// back-transform those m vectors only. From tridiag_split_min_order on, a
// generalised problem and a real standard one tear the tridiagonal form in
// two halves (tridiag_lowest_pairs): the halves' eigenvectors take the n^2
// reals of the overlap's array (of a kept array in a standard problem),
// their workspace room in z, and only the m wanted vectors of the last merge
// are formed. The 216-atom silicon cluster at Gamma (order 864, 436 states,
// ions displaced), whole runs with forces, medians of 9 in turns at a load
// of 1.2: 0.179 s on one thread and 0.150 s on four with dstedc on the whole
// form, 0.165 s and 0.133 s torn; the peak on one thread 37.5 MiB against
// 33.2 (the n^2 reals of dstedc's workspace; 142.8 against 112.7 MiB at 512
// atoms). Below that order, and for a complex standard problem, dstedc
// finds every pair of the whole form: it needs n^2 reals more for its
// workspace, and another n^2 for the tridiagonal eigenvectors in a standard
// problem whose z cannot hold them (a generalised problem keeps them in the
// overlap's array; a complex one whose z holds them keeps the workspace
// there instead). MRRR cannot split
// the exactly degenerate levels of a perfect crystal: at order 2048 (512
// silicon atoms at Gamma, 1028 states) dstemr spent 0.27 to 0.35 s before it
// failed and bisection with inverse iteration took another 0.21 s; on the
// same crystal with its atoms moved at random by up to 0.04 Angstrom MRRR
// succeeded in 0.65 s, where bisection took 0.90 s.
// Whole korv runs, one thread unless noted (load 4 to 6 unless noted):
//   216 atoms at Gamma (order 864, 436 states, forces): MRRR 0.304 s, the
//     divide-and-conquer driver on the whole matrix 0.224 s (load 1 to 2),
//     divide and conquer on the tridiagonal form 0.19 to 0.20 s;
//   216 atoms, 4 k-points (one real, three complex solves of order 864):
//     divide and conquer 1.42 s, MRRR 1.96 s;
//   512 atoms at Gamma: divide and conquer 1.45 s at 262 MB peak memory,
//     MRRR 1.98 s at 195 MB (before the force step stopped filling the
//     derivative stores, which took the MRRR run to 124 MB at load 1.7);
//     on 4 library threads 0.84 s against 1.49 s (MRRR's tridiagonal step
//     runs on one thread);
//   512 atoms at (1/4, 1/4, 1/4) (complex, order 2048): the ground-state step
//     4.67 s with divide and conquer at 461 MB, 5.03 s with MRRR at 394 MB.
// So divide and conquer up to the largest order measured and whenever the
// library calls run on several threads; MRRR, for its smaller workspace,
// from order 2500 on one thread.
std::atomic<int> mrrr_min_order_in_place{2500};
std::atomic<int> mrrr_min_order_in_place_complex{2500};

template <class T>
int mrrr_min_order() {
  return (std::is_same_v<T, double> ? mrrr_min_order_real : mrrr_min_order_complex)
      .load(std::memory_order_relaxed);
}

/// The QR driver on the matrix in the scratch array (n >= 1); returns info.
template <class T>
int qr_on_scratch(diag_workspace<T>& ws, char job, int n, double* w) {
  ws.prepare(Driver::qr, n);
  return lapack_calls<T>::ev_qr(job, n, ws.scratch.data(), n, w, ws.work.data(), ws.lwork, ws.rwork_ptr());
}

/// Solves the standard problem held in the scratch array (n >= 1): the fast
/// driver, then on its failure the QR driver on the same matrix, rebuilt by
/// `load`. Eigenvectors go to z for job 'V'/'v'. Returns info.
template <class T, class Load>
int solve_scratch(diag_workspace<T>& ws, int n, double* w, T* z, char job, Load load) {
  using L = lapack_calls<T>;
  ws.grow_scratch(n);
  int info = 0;
  if (is_vectors(job)) {
    const bool mrrr = n >= mrrr_min_order<T>();
    ws.prepare(mrrr ? Driver::vectors_mrrr : Driver::vectors_dc, n);
    load();
    if (mrrr) {
      info = L::evr(n, ws.scratch.data(), n, w, z, n, ws.isuppz.data(), ws.work.data(), ws.lwork,
                    ws.rwork_ptr(), ws.lrwork, ws.iwork.data(), ws.liwork);
    } else {
      info = L::evd(n, ws.scratch.data(), n, w, ws.work.data(), ws.lwork, ws.rwork_ptr(), ws.lrwork,
                    ws.iwork.data(), ws.liwork);
      if (info == 0) copy_matrix(ws.scratch.data(), z, n);
    }
    if (info != 0) {
      load();
      info = qr_on_scratch<T>(ws, job, n, w);
      if (info == 0) copy_matrix(ws.scratch.data(), z, n);
    }
  } else {
    ws.prepare(Driver::values, n);
    load();
    info = L::evn(n, ws.scratch.data(), n, w, ws.work.data(), ws.lwork, ws.rwork_ptr(), ws.lrwork,
                  ws.iwork.data(), ws.liwork);
    if (info != 0) {
      load();
      info = qr_on_scratch<T>(ws, job, n, w);
    }
  }
  return info;
}

/// A matrix whose upper triangle (the part the drivers read) holds a NaN or
/// an infinity has no meaningful eigenpairs, and the drivers may still report
/// success: refused, naming the element.
template <class T>
void check_finite_matrix(const T* a, int n, std::string_view routine, std::string_view what,
                         std::string_view procedure) {
  const auto [i, j] = first_non_finite_upper(a, n, n);
  if (i > 0)
    fatal_error("error occured in " + std::string(routine) + ": " + std::string(what) +
                    fmt("(a,i0,a,i0,a)", " holds a non-finite element at row ", i, ", column ", j,
                        " (upper triangle)"),
                i, procedure, module_name);
}

/// Eigenvalues of a successful solve are finite (an overflow inside the
/// solver shows as NaN or infinite values).
void check_finite_eigenvalues(const double* w, int n, std::string_view routine, std::string_view procedure) {
  for (int i = 0; i < n; ++i)
    if (!std::isfinite(w[i]))
      fatal_error(
          "error occured in " + std::string(routine) +
              fmt("(a,i0,a)", ": eigenvalue ", i + 1, " is not finite (the matrix elements overflow)"),
          i + 1, procedure, module_name);
}

/// The line a LAPACK failure adds to the fatal report: the routine and what
/// its return code means.
std::string lapack_meaning(std::string_view routine, int info, std::string_view positive) {
  if (info < 0) return std::string(routine) + ": argument " + std::to_string(-info) + " had an illegal value";
  return std::string(routine) + ": " + std::string(positive);
}

std::string qr_meaning(std::string_view routine, int info) {
  return lapack_meaning(routine, info,
                        std::to_string(info) +
                            " off-diagonal elements of the tridiagonal form did not converge to zero (the QR "
                            "iteration failed)");
}

std::string overlap_meaning(std::string_view routine, int minor) {
  return lapack_meaning(
      routine, minor,
      "the overlap matrix is not positive definite at leading minor " + std::to_string(minor));
}

[[noreturn]] void lapack_failure(std::string_view message, long long number, const std::string& meaning,
                                 std::string_view procedure) {
  fatal_error(std::string(message) + "\n" + meaning, number, procedure, module_name);
}

/// The Cholesky factor U of b (n >= 1) over its upper triangle. A b that is
/// not positive definite is fatal with the number zhegv/dsygv reports (n +
/// order of the failing minor) and the caller's account of the likely cause
/// when it gave one.
template <class T>
void factor_overlap(T* b, int n, std::string_view message, std::string_view procedure) {
  using L = lapack_calls<T>;
  const int info = L::potrf(n, b, n);
  if (info == 0) return;
  std::string meaning = overlap_meaning(L::potrf_name, info);
  if (info > 0 && overlap_note) meaning += "\n" + (*overlap_note)();
  lapack_failure(message, info > 0 ? n + info : info, meaning, procedure);
}

/// Moves the upper triangle (diagonal included) of the n x n array `from`
/// into the lower triangle of `to`, transposed, or back (`back`: the lower
/// triangle of `to` into the upper triangle of `from`). Copied in tiles, so
/// that both arrays are read and written a cache line at a time, on the
/// run's threads: each takes pairs of tile columns, a short one with a long
/// one, so that the ranges hold about equal parts of the triangle.
template <class T>
void move_triangle(T* from, T* to, int n, bool back) {
  constexpr int tile = 64;
  const std::int64_t ld = n;
  const int n_tiles = (n + tile - 1) / tile;
  const auto tile_column = [&](int t) {
    const int j0 = t * tile, j1 = std::min(n, j0 + tile);
    for (int i0 = 0; i0 <= j0; i0 += tile) {
      const int i1 = std::min(n, i0 + tile);
      for (int j = j0; j < j1; ++j)
        for (int i = i0; i < std::min(i1, j + 1); ++i) {
          // Element (i, j) of the upper triangle of `from`, (j, i) of `to`.
          if (back)
            from[i + j * ld] = to[j + i * ld];
          else
            to[j + i * ld] = from[i + j * ld];
        }
    }
  };
  const double pair_bytes = 2.0 * sizeof(T) * tile * static_cast<double>(n);
  for_each_memory_range((n_tiles + 1) / 2, pair_bytes, [&](std::int64_t first, std::int64_t last) {
    for (std::int64_t p = first; p < last; ++p) {
      tile_column(static_cast<int>(p));
      if (n_tiles - 1 - p != p) tile_column(static_cast<int>(n_tiles - 1 - p));
    }
  });
}

/// a -> U^-H a U^-1 with the factor U that factor_overlap left in b; a is
/// read from its upper triangle. A real a on several library threads is
/// reduced by two triangular solves, on its whole array with the lower
/// triangle set from the upper: dsygst, blocked around unblocked diagonal
/// steps, gains less from the library's threads. The reduction alone (best
/// of 7, random a and b, milliseconds, dsygst against the two solves):
///   order  700, 4 threads:  7.2 against  5.0
///   order  864, 4 threads: 11.3 against  8.7
///   order 1152, 4 threads: 21.0 against 19.4; 8 threads: 16.1 against 11.1
///   order 2048, 8 threads:   74 against   56
///   order 4000, 8 threads:  457 against  398
/// On one thread dsygst is the faster (order 864: 19.0 against 30.4; 2048:
/// 252 against 396). The complex twins gain below order 1000 (zhegst against
/// two ztrsm: order 512 on 4 threads 11.1 against 8.2, order 864 on 8 19.8
/// against 17.6) and little or nothing above (order 1152 on 8 threads 40.5
/// against 39.2, order 2048 208.5 against 212.9). Complex matrices keep
/// zhegst: their gain, 2 to 3 ms a solve below order 1000, does not pay for
/// a rule of its own.
template <class T>
void reduce_to_standard(T* a, const T* b, int n, std::string_view message, std::string_view procedure) {
  using L = lapack_calls<T>;
  if constexpr (std::is_same_v<T, double>) {
    if (blas_threads_active() > 1) {
      move_triangle(a, a, n, false);
      L::gst_by_solves(n, a, n, b, n);
      return;
    }
  }
  const int info = L::gst(n, a, n, b, n);
  if (info != 0)
    lapack_failure(message, info,
                   lapack_meaning(L::gst_name, info, "the reduction to the standard form failed"), procedure);
}

/// z := U^-1 z for the first m columns of z: the eigenvectors of the
/// generalised problem from those of its standard form.
template <class T>
void back_substitute_vectors(const T* b, T* z, int n, int m, std::string_view message,
                             std::string_view procedure) {
  using L = lapack_calls<T>;
  const int info = L::back_substitute(n, m, b, n, z, n);
  if (info != 0)
    lapack_failure(message, info,
                   lapack_meaning(L::trtrs_name, info,
                                  "the Cholesky factor of the overlap is singular at diagonal element " +
                                      std::to_string(info)),
                   procedure);
}

/// Standard problem a z = z diag(w).
template <class T>
void eigen_lp(diag_work_type& work, T* a, int n, double* w, T* z, char job, std::string_view procedure) {
  int info = 0;
  if (n >= 1 && (is_vectors(job) || is_values(job))) {
    check_finite_matrix(a, n, "Xsyev", "the matrix", procedure);
    diag_workspace<T>& ws = workspace<T>(work);
    info = solve_scratch<T>(ws, n, w, z, job, [&] { copy_matrix(a, ws.scratch.data(), n); });
  } else {
    // An illegal job or order: the QR driver names the argument before it
    // touches any array.
    T work{};
    double rwork = 0.0;
    info = lapack_calls<T>::ev_qr(job, n, a, n, w, &work, 1, &rwork);
  }
  // A failure left is that of the QR driver, the last one tried.
  if (info != 0)
    lapack_failure("error occured in Xsyev", info, qr_meaning(lapack_calls<T>::qr_name, info), procedure);
  check_finite_eigenvalues(w, n, "Xsyev", procedure);
}

/// Generalised problem a z = b z diag(w), z^H b z = 1.
template <class T>
void gen_eigen_lp(diag_work_type& work, T* a, T* b, int n, double* w, T* z, char job,
                  std::string_view procedure) {
  using L = lapack_calls<T>;
  constexpr std::string_view message = "error occured in Xsygv";
  int info = 0;
  if (n < 1 || !(is_vectors(job) || is_values(job))) {
    T work{};
    double rwork = 0.0;
    info = L::gv_qr(job, n, a, n, b, n, w, &work, 1, &rwork);
    if (info != 0)
      lapack_failure(message, info, lapack_meaning(L::gv_name, info, "the solve failed"), procedure);
    return;
  }
  check_finite_matrix(a, n, "Xsygv", "the matrix", procedure);
  check_finite_matrix(b, n, "Xsygv", "the overlap matrix", procedure);
  factor_overlap(b, n, message, procedure);
  diag_workspace<T>& ws = workspace<T>(work);
  info = solve_scratch<T>(ws, n, w, z, job, [&] {
    copy_matrix(a, ws.scratch.data(), n);
    reduce_to_standard(ws.scratch.data(), b, n, message, procedure);
  });
  if (info != 0) lapack_failure(message, info, qr_meaning(L::qr_name, info), procedure);
  if (is_vectors(job)) back_substitute_vectors(b, z, n, n, message, procedure);
  check_finite_eigenvalues(w, n, "Xsygv", procedure);
}

// ---------------------------------------------------------------------------
// The problem solved in place, the lowest eigenpairs only
// ---------------------------------------------------------------------------

/// Whether the n x m array z of the in-place solve can hold the n^2 reals of
/// every eigenvector of the tridiagonal form: a complex z from m = n/2 on
/// (2 n m reals), a real one only with all n columns.
template <class T>
constexpr bool vectors_fit_in_z(int n, int m) {
  constexpr int reals = std::is_same_v<T, double> ? 1 : 2;
  return reals * static_cast<std::int64_t>(m) >= n;
}

/// Reals of divide and conquer's workspace on the tridiagonal form with its
/// eigenvectors (dstedc, compz 'I'): 1 + 4 n + n^2.
constexpr std::int64_t stedc_work_reals(int n) {
  return 1 + 4 * static_cast<std::int64_t>(n) + static_cast<std::int64_t>(n) * n;
}

/// Whether divide and conquer can take its workspace from the n x n array of
/// the overlap's factor, while the factor waits in the lower triangle of a:
/// where z holds the tridiagonal eigenvectors, and the factor's array holds
/// the workspace (a complex one from n = 5 on).
template <class T>
constexpr bool stedc_work_in_factor(int n, int m) {
  constexpr int reals = std::is_same_v<T, double> ? 1 : 2;
  return vectors_fit_in_z<T>(n, m) && reals * static_cast<std::int64_t>(n) * n >= stedc_work_reals(n);
}

/// See diag_reflector_block_orders(). The back transformation of the
/// n_states vectors of silicon at Gamma (n_states = n/2 + 4, ions displaced
/// at random), on 8 threads, with blocks of 32, 64, 128 and 256 reflectors:
///   order  864:  17.7,  17.2,  22.6,    - ms
///   order 1152:  39.7,  34.9,  35.8,    - ms
///   order 1536:  92.5,  77.7,  73.7,    - ms
///   order 2048:   181,   143,   131,   158 ms
///   order 4000:   756,   539,   452,   472 ms
/// (means of 2 to 5 runs taken in turns within each order, load about 1); on
/// one thread at order 2048 425, 413 and 421 ms with 32, 64 and 128.
std::atomic<int> reflector_64_from{1024};
std::atomic<int> reflector_128_from{1536};

/// Reflectors per block in the back transformation of the in-place solve of
/// order n, which applies the reflectors of the tridiagonal reduction in
/// blocks, as the library's own back transformation does.
int reflector_block_for(int n) {
  if (n >= reflector_128_from.load(std::memory_order_relaxed)) return 128;
  if (n >= reflector_64_from.load(std::memory_order_relaxed)) return 64;
  return 32;
}

/// Work of the in-place solve: the tridiagonal form, the reflectors and the
/// workspaces of the tridiagonal reduction and dstemr, and the triangular
/// factors of the back transformation, queried once per size and kept.
template <class T>
struct in_place_workspace {
  /// diagonal and off-diagonal of the tridiagonal form, (n)
  RealArray1 d, e;
  /// reflector scalars of the tridiagonal form, (n)
  Array<T, 1> tau;
  /// copies of d and e for the bisection retry (MRRR overwrites them), (n)
  RealArray1 d0, e0;
  /// block number of each eigenvalue and the split points of the bisection, (n)
  IntArray1 iblock, isplit;
  /// workspace of the reduction, (lwork)
  Array<T, 1> work;
  /// triangular factors of the blocks of reflectors (reflector_blocks), rb^2 each, (blocks x rb^2)
  Array<T, 1> t_blocks;
  /// real workspace of dstemr and of the bisection retry, (lrwork)
  RealArray1 rwork;
  /// integer workspace of dstemr, (liwork)
  IntArray1 iwork;
  /// support of the eigenvectors, (2 m)
  IntArray1 isuppz;
  /// every eigenvector of the tridiagonal form (divide and conquer), (n * n)
  RealArray1 zt;
  /// real work of the torn divide and conquer (tridiag_lowest_pairs), (tridiag_work_reals(n))
  RealArray1 split_work;
  /// its integer work, (tridiag_work_ints(n))
  IntArray1 split_iwork;
  /// work of the back transformation, a slice for each group of columns, (groups x columns x rb)
  Array<T, 1> columns;
  int lwork = 0, lrwork = 0, liwork = 0;
  /// reflectors per block of the back transformation (reflector_block_for)
  int rb = 32;
  /// size, number of eigenpairs and driver of the last query; -1 before the first
  int n_queried = -1, m_queried = -1;
  bool dc_queried = false;
  /// whether rwork of the last query holds divide and conquer's workspace
  bool stedc_work_queried = false;
  /// whether the last query sized the work of the torn divide and conquer
  bool split_queried = false;

  /// Sizes the arrays for the lowest m pairs at order n by divide and
  /// conquer (`dc`) or MRRR; rwork holds divide and conquer's workspace
  /// only with `stedc_work` (otherwise the solve finds it room elsewhere);
  /// with `split` divide and conquer is torn (tridiag_lowest_pairs).
  void prepare(int n, int m, bool dc, bool stedc_work, bool split) {
    stedc_work = dc && stedc_work && !split;
    split = dc && split;
    const int block = reflector_block_for(n);
    if (n == n_queried && m == m_queried && dc == dc_queried && stedc_work == stedc_work_queried &&
        split == split_queried && block == rb)
      return;
    rb = block;
    using L = lapack_calls<T>;
    const int query = -1;
    T q_trd{}, tdummy{};
    double q_mr = 0.0, dummy = 0.0;
    int iq = 0, found = 0, idummy = 0;
    L::trd(n, &tdummy, &dummy, &dummy, &tdummy, &q_trd, query);
    lapack_stemr(n, &dummy, &dummy, m, found, &dummy, &dummy, n, &idummy, &q_mr, query, &iq, query);
    lwork = std::max(1, static_cast<int>(real_part(q_trd)));
    // The bisection retry needs 5 n reals (dstein) and 3 n integers (dstebz)
    // beside what the MRRR driver asks for.
    lrwork = std::max({1, static_cast<int>(q_mr), 18 * n});
    liwork = std::max({1, iq, 10 * n});
    if (dc && !split) {
      // Divide and conquer on the tridiagonal form with its eigenvectors
      // (dstedc, compz 'I'): stedc_work_reals(n) reals, unless they are
      // found elsewhere, and 3 + 5 n integers; the n^2 reals of those
      // eigenvectors find room of their own (see lowest_pairs_in_place).
      if (stedc_work) lrwork = static_cast<int>(std::max<std::int64_t>(lrwork, stedc_work_reals(n)));
      liwork = std::max(liwork, 3 + 5 * n);
    }
    if (split) {
      grow(split_work, tridiag_work_reals(n), "in_place%split_work");
      grow(split_iwork, tridiag_work_ints(n), "in_place%split_iwork");
    }
    grow(d, n, "in_place%d");
    grow(e, n, "in_place%e");
    grow(d0, n, "in_place%d0");
    grow(e0, n, "in_place%e0");
    grow(iblock, n, "in_place%iblock");
    grow(isplit, n, "in_place%isplit");
    grow(tau, n, "in_place%tau");
    grow(work, lwork + diag_overread_slack(n), "in_place%work");
    grow(rwork, lrwork, "in_place%rwork");
    grow(iwork, liwork, "in_place%iwork");
    grow(isuppz, 2 * static_cast<std::int64_t>(std::max(m, 1)), "in_place%isuppz");
    const std::int64_t blocks = (std::max(n - 1, 1) + rb - 1) / rb;
    grow(t_blocks, blocks * rb * rb, "in_place%t_blocks");
    n_queried = n;
    m_queried = m;
    dc_queried = dc;
    stedc_work_queried = stedc_work;
    split_queried = split;
  }
};

}  // namespace

/// The arrays of a diag_work_type: those of the copying and of the in-place
/// solves, real and complex.
struct diag_work_arrays {
  diag_workspace<double> real;
  diag_workspace<complex_t> complex;
  in_place_workspace<double> in_place_real;
  in_place_workspace<complex_t> in_place_complex;
};

namespace {

diag_work_arrays& arrays_of(diag_work_type& work) {
  if (!work.arrays) work.arrays = std::make_shared<diag_work_arrays>();
  return *work.arrays;
}

template <class T>
diag_workspace<T>& workspace(diag_work_type& work) {
  if constexpr (std::is_same_v<T, double>)
    return arrays_of(work).real;
  else
    return arrays_of(work).complex;
}

template <class T>
in_place_workspace<T>& in_place_work(diag_work_type& work) {
  if constexpr (std::is_same_v<T, double>)
    return arrays_of(work).in_place_real;
  else
    return arrays_of(work).in_place_complex;
}

/// The lowest m eigenpairs of the tridiagonal form held in ws.d0, ws.e0 by
/// bisection and inverse iteration, into w and the columns of the real z
/// (leading dimension ldz), eigenvalues ascending. Returns info
/// (missing_eigenpairs when the count found is not m).
template <class T>
int bisection_pairs(in_place_workspace<T>& ws, int n, double* w, double* z, int ldz, int m) {
  int found = 0, n_split = 0;
  int info = lapack_stebz(n, m, ws.d0.data(), ws.e0.data(), found, n_split, w, ws.iblock.data(),
                          ws.isplit.data(), ws.rwork.data(), ws.iwork.data());
  if (info != 0) return info;
  if (found != m) return missing_eigenpairs;
  int* ifail = ws.iwork.data() + n;
  info = lapack_stein(n, ws.d0.data(), ws.e0.data(), m, w, ws.iblock.data(), ws.isplit.data(), z, ldz,
                      ws.rwork.data(), ws.iwork.data(), ifail);
  if (info != 0) return info;
  // Ordered by block: sorted ascending, the vectors with their values.
  for (int j = 0; j < m - 1; ++j) {
    int lo = j;
    for (int i = j + 1; i < m; ++i)
      if (w[i] < w[lo]) lo = i;
    if (lo == j) continue;
    std::swap(w[j], w[lo]);
    std::swap_ranges(z + static_cast<std::int64_t>(j) * ldz, z + static_cast<std::int64_t>(j) * ldz + n,
                     z + static_cast<std::int64_t>(lo) * ldz);
  }
  return 0;
}

/// The lowest m eigenpairs of the tridiagonal form of the Hermitian a (n >=
/// 1, upper triangle; a is overwritten by the reduction, its reflectors above
/// the first superdiagonal and their scalars in the workspace's tau): the m
/// pairs by divide and conquer (every pair, `dc`) or by MRRR (the m pairs
/// only), their vectors into z (leading dimension n), still to be back
/// transformed (back_transform_columns). `factor`, when given, is an n x n
/// array whose upper triangle (the Cholesky factor of the overlap) must hold
/// the same on return; the rest of it may be overwritten. Returns info
/// (missing_eigenpairs when fewer than m pairs were found).
template <class T>
int lowest_pairs_in_place(in_place_workspace<T>& ws, int n, T* a, double* w, T* z, int m, bool dc,
                          T* factor) {
  using L = lapack_calls<T>;
  constexpr int reals = std::is_same_v<T, double> ? 1 : 2;
  // Divide and conquer torn in two halves where the n^2 reals of the
  // tridiagonal eigenvectors have room beside z: the factor's array, or the
  // kept array of a real standard problem (a complex one keeps them in z).
  const bool split = dc && n >= tridiag_split_min_order && (factor != nullptr || reals == 1);
  // Otherwise divide and conquer's workspace in the factor's array where it fits.
  const bool work_in_factor = dc && !split && factor != nullptr && stedc_work_in_factor<T>(n, m);
  ws.prepare(n, m, dc, !work_in_factor, split);
  // The real eigenvectors of the tridiagonal form are written into the
  // storage of z: a complex column holds 2 n reals, so the real column j
  // takes the first n reals of complex column j and is widened in place.
  // Divide and conquer into a z that holds all n of them writes them packed
  // instead (real column j at real offset j n): widened from the last column
  // down, complex column j reads real column j before any column widened
  // after it reaches that storage.
  double* zr = reinterpret_cast<double*>(z);
  const int ldz = reals * n;
  const bool packed = dc && !split && vectors_fit_in_z<T>(n, m);
  const std::int64_t src_ld = packed ? n : ldz;
  int info = L::trd(n, a, ws.d.data(), ws.e.data(), ws.tau.data(), ws.work.data(), ws.lwork);
  if (info != 0) return info;
  if (split) {
    // The factor waits in the lower triangle of a, as below, while its
    // array holds the halves' eigenvectors.
    double* zt = nullptr;
    if (factor != nullptr) {
      move_triangle(factor, a, n, false);
      zt = reinterpret_cast<double*>(factor);
    } else {
      grow(ws.zt, static_cast<std::int64_t>(n) * n, "in_place%zt");
      zt = ws.zt.data();
    }
    info = tridiag_lowest_pairs(n, ws.d.data(), ws.e.data(), m, w, zr, ldz, zt, ws.split_work.data(),
                                ws.split_iwork.data());
    if (factor != nullptr) move_triangle(factor, a, n, true);
    if (info != 0) return info;
  } else if (dc) {
    // Divide and conquer finds all n eigenvectors of the tridiagonal form.
    // Where z cannot hold them, the factor's array can: the reduction leaves
    // the diagonal and the lower triangle of a unused (its reflectors lie
    // above the diagonal, and neither the back transformation nor the
    // divide and conquer reads there), so the factor waits there, transposed,
    // while its own array holds the n^2 reals. Without a factor they go to
    // a kept array of the workspace. Where z holds them, the factor's array
    // waits the same way and holds divide and conquer's workspace instead.
    double* zt = zr;
    double* stedc_work = ws.rwork.data();
    int stedc_lwork = ws.lrwork;
    const bool parked = (!packed || work_in_factor) && factor != nullptr;
    if (parked) move_triangle(factor, a, n, false);
    if (work_in_factor) {
      stedc_work = reinterpret_cast<double*>(factor);
      stedc_lwork = static_cast<int>(stedc_work_reals(n));
    } else if (parked) {
      zt = reinterpret_cast<double*>(factor);
    } else if (!packed) {
      grow(ws.zt, static_cast<std::int64_t>(n) * n, "in_place%zt");
      zt = ws.zt.data();
    }
    info = lapack_stedc(n, ws.d.data(), ws.e.data(), zt, n, stedc_work, stedc_lwork, ws.iwork.data(),
                        ws.liwork);
    if (info == 0) {
      std::copy_n(ws.d.data(), m, w);
      // Column by column on the run's threads: the first touch of z.
      if (!packed)
        for_each_memory_range(m, 8.0 * n, [zt, zr, n, ldz](std::int64_t first, std::int64_t last) {
          for (std::int64_t j = first; j < last; ++j) std::copy_n(zt + j * n, n, zr + j * ldz);
        });
    }
    if (parked) move_triangle(factor, a, n, true);
    if (info != 0) return info;
  } else {
    std::copy_n(ws.d.data(), n, ws.d0.data());
    std::copy_n(ws.e.data(), n, ws.e0.data());
    int found = 0;
    info = lapack_stemr(n, ws.d.data(), ws.e.data(), m, found, w, zr, ldz, ws.isuppz.data(), ws.rwork.data(),
                        ws.lrwork, ws.iwork.data(), ws.liwork);
    if (info != 0 || found != m) {
      // MRRR cannot always split a group of (nearly) equal eigenvalues that
      // the m-th one cuts through, as a crystal's degenerate bands give:
      // bisection and inverse iteration on the same tridiagonal form instead.
      info = bisection_pairs(ws, n, w, zr, ldz, m);
      if (info != 0) return info;
    }
  }
  if constexpr (reals == 2) {
    // Widened from the last column and element down, so no real is
    // overwritten before it is read.
    for (int j = m - 1; j >= 0; --j) {
      const double* src = zr + j * src_ld;
      double* col = zr + static_cast<std::int64_t>(j) * ldz;
      for (int i = n - 1; i >= 0; --i) {
        col[2 * i] = src[i];
        col[2 * i + 1] = 0.0;
      }
    }
  }
  return 0;
}

/// The triangular factors of the blocks of reflectors left in a (n x n) by
/// the tridiagonal reduction, into the workspace's t_blocks: block i holds
/// reflectors i ws.rb + 1 .. of the n - 1, stored in the columns
/// from 2 on, H(j) acting on rows 1 .. j.
template <class T>
void reflector_blocks(int n, const T* a, in_place_workspace<T>& ws) {
  const int k = n - 1;
  const std::int64_t ld = n;
  const int rb = ws.rb;
  for (int i = 0, b = 0; i < k; i += rb, ++b) {
    const int ib = std::min(rb, k - i);
    lapack_calls<T>::larft(i + ib, ib, a + (i + 1) * ld, n, ws.tau.data() + i,
                           ws.t_blocks.data() + static_cast<std::int64_t>(b) * rb * rb, rb);
  }
}

/// z := Q z for the nc columns of z (leading dimension n), Q = H(n-1) ...
/// H(1) the product of the reflectors of the tridiagonal reduction in a, with
/// the factors t_blocks of reflector_blocks: blocks applied in turn, from the
/// first, as the library's back transformation does. Reads a and t_blocks
/// only, so several groups of columns can be transformed at once, each with
/// a work array of its own of nc x rb elements (rb reflectors per block).
template <class T>
void back_transform_columns(int n, const T* a, const T* t_blocks, int rb, T* z, int nc, T* work) {
  const int k = n - 1;
  if (k < 1 || nc < 1) return;
  const std::int64_t ld = n;
  for (int i = 0, b = 0; i < k; i += rb, ++b) {
    const int ib = std::min(rb, k - i);
    lapack_calls<T>::larfb(i + ib, nc, ib, a + (i + 1) * ld, n, t_blocks + static_cast<std::int64_t>(b) * rb * rb,
                           rb, z, n, work);
  }
}

/// The problem a z = b z diag(w) (b null: the standard one) in place, see
/// calc_eigen_real_as_complex_in_place; m eigenvectors into z (leading
/// dimension n), or with z null all n eigenvalues. MRRR on the tridiagonal
/// form from the order `mrrr_from` on, divide and conquer below it. The back
/// transformation and back substitution of the m vectors run in the groups of
/// columns of `parts`.
template <class T>
void eigen_in_place(diag_work_type& work, T* a, T* b, int n, double* w, T* z, int m, int mrrr_from,
                    TaskRef<void()> reload, const in_place_vector_parts& parts, bool finite_checked,
                    std::string_view procedure) {
  using L = lapack_calls<T>;
  const bool gen = b != nullptr;
  const std::string_view routine = gen ? "Xsygv" : "Xsyev";
  // Literals, so that a solve builds no string unless it fails.
  const std::string_view message = gen ? "error occured in Xsygv" : "error occured in Xsyev";
  if (!finite_checked) {
    check_finite_matrix(a, n, routine, "the matrix", procedure);
    if (gen) check_finite_matrix(b, n, routine, "the overlap matrix", procedure);
  }
  // The Cholesky factor of b and the reduction of a to the standard form.
  auto reduce = [&] {
    if (!gen) return;
    factor_overlap(b, n, message, procedure);
    reduce_to_standard(a, b, n, message, procedure);
  };
  reduce();
  diag_workspace<T>& ws = workspace<T>(work);
  in_place_workspace<T>& ip = in_place_work<T>(work);
  int info = 0;
  if (z != nullptr) {
    // MRRR on the tridiagonal form runs on one thread whatever the library's
    // count; divide and conquer merges by matrix products, which the
    // library's threads share: with several, it is the faster at every order.
    info = lowest_pairs_in_place(ip, n, a, w, z, m, n < mrrr_from || blas_threads_active() > 1, b);
  } else {
    ws.prepare(Driver::values, n);
    info =
        L::evn(n, a, n, w, ws.work.data(), ws.lwork, ws.rwork_ptr(), ws.lrwork, ws.iwork.data(), ws.liwork);
  }
  // Whether the vectors in z still wait for the back transformation.
  bool tridiagonal = z != nullptr;
  if (info != 0) {
    // The QR driver on the matrix as it came, its first m vectors kept.
    reload();
    reduce();
    ws.prepare(Driver::qr, n);
    info = L::ev_qr(z != nullptr ? 'V' : 'N', n, a, n, w, ws.work.data(), ws.lwork, ws.rwork_ptr());
    if (info != 0) lapack_failure(message, info, qr_meaning(L::qr_name, info), procedure);
    if (z != nullptr) std::memcpy(static_cast<void*>(z), a, sizeof(T) * static_cast<std::size_t>(n) * m);
    tridiagonal = false;
  }
  if (z != nullptr) {
    if (tridiagonal) reflector_blocks(n, a, ip);
    const T* t_blocks = ip.t_blocks.data();
    const int groups = std::clamp(parts.count, 1, m);
    // Each group transforms at most this many columns, in a work slice of its own.
    const std::int64_t slice = static_cast<std::int64_t>((m + groups - 1) / groups) * ip.rb;
    if (tridiagonal) grow(ip.columns, groups * slice, "in_place%columns");
    share_parts(groups, [&](int p) {
      const int first = (p - 1) * m / groups, last = p * m / groups;
      T* zc = z + static_cast<std::int64_t>(first) * n;
      if (tridiagonal)
        back_transform_columns(n, a, t_blocks, ip.rb, zc, last - first, ip.columns.data() + (p - 1) * slice);
      if (gen) back_substitute_vectors(b, zc, n, last - first, message, procedure);
      if (parts.done != nullptr) (*parts.done)(first + 1, last);
    });
  }
  check_finite_eigenvalues(w, z != nullptr ? m : n, routine, procedure);
}

/// The storage of a real(2n, n) array as a complex n x n matrix.
complex_t* as_complex(RealArray2& z) { return reinterpret_cast<complex_t*>(z.data()); }

/// The drivers get n as the leading dimension of a (and b): an n x n array
/// at least, and exactly n rows.
template <class A>
void check_shapes(const A& a, std::int64_t w_size, int n) {
  KORV_ASSERT(n < 1 || a.size() >= static_cast<std::int64_t>(n) * n);
  KORV_ASSERT(n < 1 || a.extent(1) == n);
  KORV_ASSERT(n < 1 || w_size >= n);
  (void)a;
  (void)w_size;
  (void)n;
}

/// z of the eigenvectors: n x n (real(2n, n) for the complex forms), with
/// the leading dimension the drivers are given.
void check_vectors(const RealArray2& z, int n, int rows_per_element) {
  KORV_ASSERT(n < 1 || z.size() >= static_cast<std::int64_t>(rows_per_element) * n * n);
  KORV_ASSERT(n < 1 || z.extent(1) == static_cast<std::int64_t>(rows_per_element) * n);
  (void)z;
  (void)n;
  (void)rows_per_element;
}

}  // namespace

diag_mrrr_orders diag_mrrr_min_order() {
  return {mrrr_min_order<double>(), mrrr_min_order<complex_t>(),
          mrrr_min_order_in_place.load(std::memory_order_relaxed),
          mrrr_min_order_in_place_complex.load(std::memory_order_relaxed)};
}

std::array<RealArray1*, 2> diag_idle_storage(diag_work_type& work) {
  std::array<RealArray1*, 2> idle{};
  if (!work.arrays) return idle;
  if (work.arrays->in_place_real.rwork.allocated()) idle[0] = &work.arrays->in_place_real.rwork;
  if (work.arrays->in_place_complex.rwork.allocated()) idle[1] = &work.arrays->in_place_complex.rwork;
  return idle;
}

int in_place_groups_for(int n_vectors) {
  return std::clamp(n_vectors / in_place_group_columns, 1, in_place_max_groups);
}

diag_reflector_orders diag_reflector_block_orders() {
  return {reflector_64_from.load(std::memory_order_relaxed), reflector_128_from.load(std::memory_order_relaxed)};
}

void set_diag_reflector_block_orders(diag_reflector_orders orders) {
  reflector_64_from.store(orders.block_64, std::memory_order_relaxed);
  reflector_128_from.store(orders.block_128, std::memory_order_relaxed);
}

void set_diag_mrrr_min_order(diag_mrrr_orders orders) {
  mrrr_min_order_real.store(std::max(1, orders.real), std::memory_order_relaxed);
  mrrr_min_order_complex.store(std::max(1, orders.complex), std::memory_order_relaxed);
  mrrr_min_order_in_place.store(std::max(1, orders.real_in_place), std::memory_order_relaxed);
  mrrr_min_order_in_place_complex.store(std::max(1, orders.complex_in_place), std::memory_order_relaxed);
}

overlap_failure_note::overlap_failure_note(std::function<std::string()> note)
    : note_(std::move(note)), outer_(overlap_note) {
  overlap_note = &note_;
}

overlap_failure_note::~overlap_failure_note() { overlap_note = outer_; }

// ---------------------------------------------------------------------------
// Complex family
// ---------------------------------------------------------------------------

void calc_eigen_complex_lp(ComplexArray2& a, int n, RealArray1& w, RealArray2& z, blacs_distr_type& /*d*/,
                           diag_work_type& work, char jobz) {
  TraceScope trace("calc_eigen_complex_lp", module_name);
  check_shapes(a, w.size(), n);
  if (is_vectors(jobz)) check_vectors(z, n, 2);
  eigen_lp<complex_t>(work, a.data(), n, w.data(), as_complex(z), jobz, "calc_eigen_complex_lp");
}

void calc_gen_eigen_complex_lp(ComplexArray2& a, ComplexArray2& b, int n, RealArray1& w, RealArray2& z,
                               blacs_distr_type& /*d*/, diag_work_type& work, char jobz) {
  TraceScope trace("calc_gen_eigen_complex_lp", module_name);
  check_shapes(a, w.size(), n);
  check_shapes(b, w.size(), n);
  if (is_vectors(jobz)) check_vectors(z, n, 2);
  gen_eigen_lp<complex_t>(work, a.data(), b.data(), n, w.data(), as_complex(z), jobz,
                          "calc_gen_eigen_complex_lp");
}

void calc_eigen_values_complex(ComplexArray2& a, int n, RealArray1& w, blacs_distr_type& d,
                               diag_work_type& work) {
  TraceScope trace("calc_eigen_values_complex", module_name);
  RealArray2 none;  // z of the eigenvalue-only forms, never read
  calc_eigen_complex_lp(a, n, w, none, d, work, 'N');
}

void calc_eigen_vectors_complex(ComplexArray2& a, int n, RealArray1& w, RealArray2& z, blacs_distr_type& d,
                                diag_work_type& work) {
  TraceScope trace("calc_eigen_vectors_complex", module_name);
  calc_eigen_complex_lp(a, n, w, z, d, work, 'V');
}

void calc_gen_eigen_values_complex(ComplexArray2& a, ComplexArray2& b, int n, RealArray1& w,
                                   blacs_distr_type& d, diag_work_type& work) {
  TraceScope trace("calc_gen_eigen_values_complex", module_name);
  RealArray2 none;  // z of the eigenvalue-only forms, never read
  calc_gen_eigen_complex_lp(a, b, n, w, none, d, work, 'N');
}

void calc_gen_eigen_vectors_complex(ComplexArray2& a, ComplexArray2& b, int n, RealArray1& w, RealArray2& z,
                                    blacs_distr_type& d, diag_work_type& work) {
  TraceScope trace("calc_gen_eigen_vectors_complex", module_name);
  calc_gen_eigen_complex_lp(a, b, n, w, z, d, work, 'V');
}

// ---------------------------------------------------------------------------
// Real family
// ---------------------------------------------------------------------------

void calc_eigen_real_lp(RealArray2& a, int n, RealArray1& w, RealArray2& z, blacs_distr_type& /*d*/,
                        diag_work_type& work, char jobz) {
  TraceScope trace("calc_eigen_real_lp", module_name);
  check_shapes(a, w.size(), n);
  if (is_vectors(jobz)) check_vectors(z, n, 1);
  eigen_lp<double>(work, a.data(), n, w.data(), z.data(), jobz, "calc_eigen_real_lp");
}

void calc_gen_eigen_real_lp(RealArray2& a, RealArray2& b, int n, RealArray1& w, RealArray2& z,
                            blacs_distr_type& /*d*/, diag_work_type& work, char jobz) {
  TraceScope trace("calc_gen_eigen_real_lp", module_name);
  check_shapes(a, w.size(), n);
  check_shapes(b, w.size(), n);
  if (is_vectors(jobz)) check_vectors(z, n, 1);
  gen_eigen_lp<double>(work, a.data(), b.data(), n, w.data(), z.data(), jobz, "calc_gen_eigen_real_lp");
}

void calc_eigen_values_real(RealArray2& a, int n, RealArray1& w, blacs_distr_type& d, diag_work_type& work) {
  TraceScope trace("calc_eigen_values_real", module_name);
  RealArray2 none;  // z of the eigenvalue-only forms, never read
  calc_eigen_real_lp(a, n, w, none, d, work, 'N');
}

void calc_eigen_vectors_real(RealArray2& a, int n, RealArray1& w, RealArray2& z, blacs_distr_type& d,
                             diag_work_type& work) {
  TraceScope trace("calc_eigen_vectors_real", module_name);
  calc_eigen_real_lp(a, n, w, z, d, work, 'V');
}

void calc_gen_eigen_values_real(RealArray2& a, RealArray2& b, int n, RealArray1& w, blacs_distr_type& d,
                                diag_work_type& work) {
  TraceScope trace("calc_gen_eigen_values_real", module_name);
  RealArray2 none;  // z of the eigenvalue-only forms, never read
  calc_gen_eigen_real_lp(a, b, n, w, none, d, work, 'N');
}

void calc_gen_eigen_vectors_real(RealArray2& a, RealArray2& b, int n, RealArray1& w, RealArray2& z,
                                 blacs_distr_type& d, diag_work_type& work) {
  TraceScope trace("calc_gen_eigen_vectors_real", module_name);
  calc_gen_eigen_real_lp(a, b, n, w, z, d, work, 'V');
}

namespace {

/// The complex wrapper and driver a zone-centre solve reports under.
std::string_view wrapper_name(bool gen, bool vectors) {
  if (gen) return vectors ? "calc_gen_eigen_vectors_complex" : "calc_gen_eigen_values_complex";
  return vectors ? "calc_eigen_vectors_complex" : "calc_eigen_values_complex";
}

std::string_view driver_name(bool gen) { return gen ? "calc_gen_eigen_complex_lp" : "calc_eigen_complex_lp"; }

/// The real problem on a copy of a, reported under `driver`.
void real_on_copy(diag_work_type& work, RealArray2& a, RealArray2* b, int n, RealArray1& w, RealArray2* z,
                  std::string_view driver) {
  RealArray2 none;  // z of the eigenvalue-only forms, never read
  RealArray2& zz = z != nullptr ? *z : none;
  const char jobz = z != nullptr ? 'V' : 'N';
  if (z != nullptr) check_vectors(zz, n, 1);
  if (b != nullptr)
    gen_eigen_lp<double>(work, a.data(), b->data(), n, w.data(), zz.data(), jobz, driver);
  else
    eigen_lp<double>(work, a.data(), n, w.data(), zz.data(), jobz, driver);
}

}  // namespace

void calc_eigen_real_as_complex(RealArray2& a, RealArray2* b, int n, RealArray1& w, RealArray2* z,
                                blacs_distr_type& /*d*/, diag_work_type& work) {
  const std::string_view driver = driver_name(b != nullptr);
  TraceScope outer(wrapper_name(b != nullptr, z != nullptr), module_name);
  TraceScope inner(driver, module_name);
  check_shapes(a, w.size(), n);
  if (b != nullptr) check_shapes(*b, w.size(), n);
  real_on_copy(work, a, b, n, w, z, driver);
}

void calc_eigen_real_as_complex_in_place(RealArray2& a, RealArray2* b, int n, RealArray1& w, RealArray2* z,
                                         int n_vectors, TaskRef<void()> reload, blacs_distr_type& /*d*/,
                                         diag_work_type& work, const in_place_vector_parts& parts,
                                         bool finite_checked) {
  const std::string_view driver = driver_name(b != nullptr);
  TraceScope outer(wrapper_name(b != nullptr, z != nullptr), module_name);
  TraceScope inner(driver, module_name);
  check_shapes(a, w.size(), n);
  if (b != nullptr) check_shapes(*b, w.size(), n);
  if (n < 1) {
    // An illegal order: the drivers of the copying form name the argument.
    real_on_copy(work, a, b, n, w, z, driver);
    return;
  }
  KORV_ASSERT(z == nullptr ||
              (n_vectors >= 1 && n_vectors <= n && z->extent(1) == n && z->extent(2) >= n_vectors));
  eigen_in_place<double>(work, a.data(), b != nullptr ? b->data() : nullptr, n, w.data(),
                         z != nullptr ? z->data() : nullptr, n_vectors,
                         mrrr_min_order_in_place.load(std::memory_order_relaxed), reload, parts,
                         finite_checked, driver);
}

void calc_eigen_complex_in_place(ComplexArray2& a, ComplexArray2* b, int n, RealArray1& w, RealArray2* z,
                                 int n_vectors, TaskRef<void()> reload, blacs_distr_type& d,
                                 diag_work_type& work, const in_place_vector_parts& parts,
                                 bool finite_checked) {
  const bool gen = b != nullptr;
  if (n < 1) {
    // An illegal order: the drivers of the copying form name the argument.
    RealArray2 none;  // z of the eigenvalue-only forms, never read
    RealArray2& zz = z != nullptr ? *z : none;
    const char jobz = z != nullptr ? 'V' : 'N';
    if (gen)
      calc_gen_eigen_complex_lp(a, *b, n, w, zz, d, work, jobz);
    else
      calc_eigen_complex_lp(a, n, w, zz, d, work, jobz);
    return;
  }
  const std::string_view driver = driver_name(gen);
  TraceScope outer(wrapper_name(gen, z != nullptr), module_name);
  TraceScope inner(driver, module_name);
  check_shapes(a, w.size(), n);
  if (gen) check_shapes(*b, w.size(), n);
  // Room for the reads of the tridiagonal reduction past the matrix.
  KORV_ASSERT(a.size() >= static_cast<std::int64_t>(n) * n + diag_overread_slack(n));
  KORV_ASSERT(!gen || b->size() >= static_cast<std::int64_t>(n) * n + diag_overread_slack(n));
  KORV_ASSERT(z == nullptr ||
              (n_vectors >= 1 && n_vectors <= n && z->extent(1) == 2 * n && z->extent(2) >= n_vectors));
  eigen_in_place<complex_t>(work, a.data(), gen ? b->data() : nullptr, n, w.data(),
                            z != nullptr ? as_complex(*z) : nullptr, n_vectors,
                            mrrr_min_order_in_place_complex.load(std::memory_order_relaxed), reload, parts,
                            finite_checked, driver);
}

// ---------------------------------------------------------------------------
// Matrix checks and the distributed eigen-solver
// ---------------------------------------------------------------------------

void check_symmetry(const RealArray2& a, int n) {
  KORV_ASSERT(a.extent(1) == n && a.extent(2) >= n);
  for (int i = 1; i <= n; ++i)
    for (int j = i; j <= n; ++j) write_free(err_unit, i, j, a(i, j), a(j, i));
  bool symmetric = true;
  for (int i = 1; i <= n; ++i)
    for (int j = i; j <= n; ++j)
      if (a(j, i) != a(i, j)) {
        symmetric = false;
        write_free(err_unit, "element i,j=", i, j, " is not symetric");
        write_free(err_unit, "            ", a(i, j), "!=", a(j, i));
      }
  if (!symmetric) stop_program("");
  write_free(err_unit, "matrix is symmetric");
}

void check_defpos(RealArray2& s, int n, int* status) {
  constexpr std::string_view proc = "check_defpos";
  assert(n >= 1 && "an overlap matrix has at least one row");
  KORV_ASSERT(s.extent(1) == n && s.extent(2) >= n);
  RealArray1 work, e;
  ca_real_1d(work, 1, 5 * static_cast<std::int64_t>(n), "work", proc, module_name);
  ca_real_1d(e, 1, n, "e", proc, module_name);
  const int info = lapack_calls<double>::ev_qr('N', n, s.data(), n, e.data(), work.data(), 5 * n, nullptr);
  // Eigenvalues of a failed solve would be no verdict at all.
  if (info != 0) fatal_error("error occured in Xsyev", info, proc, module_name);
  bool positive = true;
  for (int i = 1; i <= n; ++i) positive = positive && !(e(i) < 0.0);
  write_free(out_unit, "overlap matrix eigenvalue range : ", e(1), e(n));
  if (positive) {
    write_free(err_unit, "matrix s is definite positive ...");
  } else {
    write_free(err_unit, "matrix s is not definite positive ...");
    for (int i = 1; i <= n; ++i) write_free(err_unit, e(i));
  }
  if (status) *status = positive ? 0 : 1;
  cd_real_1d(e, "e", proc, module_name);
  cd_real_1d(work, "work", proc, module_name);
  if (!positive && !status) stop_program("");
}

namespace {

/// What a distributed driver returns: the solver's return code, the
/// eigenvalues and eigenvectors it found and its tolerance. This
/// configuration has no distributed solver, so they keep their defaults.
struct slp_result {
  int info = 0;
  int m = 0;
  int nz = 0;
  double abstol = 0.0;
};

/// The result check of a distributed driver for a matrix of order d.m.
void slp_check(int n, const blacs_distr_type& d, diag_work_type& work, std::string_view message,
               std::string_view proc) {
  const slp_result r;
  IntArray1 ifail;
  ca_integer_1d(ifail, 1, n, "ifail", proc, module_name);
  TraceScope trace(proc, module_name);
  // The distributed solve would stand here.
  const int order = d.m;
  if (r.info != 0 || r.m != order) {
    diagnostic_error(order, order, r.abstol, r.m, r.nz, d.work.flat(), d.lwork, {}, d.liwork, ifail.flat(),
                     r.info, work);
    if (!(r.m == order && r.info >= 0 && r.info <= order && r.nz == order))
      fatal_error(message, r.info, proc, module_name);
  }
  cd_integer_1d(ifail, "ifail", proc, module_name);
}

}  // namespace

void calc_eigen_real_slp(RealArray2& /*a*/, int n, RealArray1& /*w*/, RealArray2& /*z*/, blacs_distr_type& d,
                         diag_work_type& work) {
  slp_check(n, d, work, "an error occured in call to pXheevx", "calc_eigen_real_slp");
}

void calc_gen_eigen_real_slp(RealArray2& /*a*/, RealArray2& /*b*/, int n, RealArray1& /*w*/,
                             RealArray2& /*z*/, blacs_distr_type& d, diag_work_type& work) {
  slp_check(n, d, work, "an error occured in call to pXsygvx", "calc_gen_eigen_real_slp");
}

void calc_eigen_complex_slp(ComplexArray2& /*a*/, int n, RealArray1& /*w*/, RealArray2& /*z*/,
                            blacs_distr_type& d, diag_work_type& work) {
  slp_check(n, d, work, "an error occured in call to pXheevx", "calc_eigen_complex_slp");
}

void calc_gen_eigen_complex_slp(ComplexArray2& /*a*/, ComplexArray2& /*b*/, int n, RealArray1& /*w*/,
                                RealArray2& /*z*/, blacs_distr_type& d, diag_work_type& work) {
  slp_check(n, d, work, "an error occured in call to pXsygvx", "calc_gen_eigen_complex_slp");
}

void diagnostic_error(int n_values, int n_vectors, double abstol, int m, int nz, std::span<const double> work,
                      int lwork, std::span<const int> iwork, int liwork, std::span<const int> ifail, int info,
                      diag_work_type& shown) {
  if (!is_root) return;
  auto say = [](const auto&... items) { write_free(err_unit, items...); };
  say("info=", info);
  FmtItems fail{FmtItem("fail=")};
  add_items(fail, ifail.first(std::min<std::size_t>(10, ifail.size())));
  write_free(err_unit, fail);
  say("abstol=", abstol);
  // An absent first entry is shown as "none" (blank-separated from the
  // neighbouring texts, which the free-form layout joins).
  FmtItems sizes;
  if (work.empty())
    sizes.emplace_back(" none ");
  else
    sizes.emplace_back(work[0]);
  sizes.insert(sizes.end(), {FmtItem("("), FmtItem(lwork), FmtItem(")")});
  if (iwork.empty())
    sizes.emplace_back(" none ");
  else
    sizes.emplace_back(iwork[0]);
  sizes.insert(sizes.end(), {FmtItem("("), FmtItem(liwork), FmtItem(")")});
  write_free(err_unit, sizes);
  if (info < 0) {
    say("Bad news, parameter number ", info, "is incorrect.");
    say("Please report this problem by e-mail to the maintainers of your KORV installation");
    return;
  }
  say("mod(info,2)=", info % 2);
  say("mod(info/2,2)=", (info / 2) % 2);
  say("mod(info/4,2)=", (info / 4) % 2);
  say("mod(info/8,2)=", (info / 8) % 2);
  say("mod(info/16,2)=", (info / 16) % 2);
  say("The following diagnostic messages are from the");
  say("Scalapack manual pages, they are shown here to");
  say("help the diagnostic of the problem ...");
  if (info % 2 == 1) {
    say("One or more eignvectors failed to converge.");
    say("Their indices are stored in ifail.");
  }
  // The explanation of bit 1 (reorthogonalisation) is shown once per record.
  if ((info / 2) % 2 == 1 && !shown.reorthogonalisation_shown) {
    say("Eigenvectors corresponding");
    say("to one or more clusters of eigenvalues could not be");
    say("reorthogonalized because of insufficient workspace.");
    say("If this happens every now and then you can ignore");
    say("the problem.");
    say("# of eigenvalues  :", m, " out of ", n_values);
    say("# of eigenvectors :", nz, " out of ", n_vectors);
    shown.reorthogonalisation_shown = true;
  } else if ((info / 4) % 2 == 1) {
    say("Space limitations prevented");
    say("PSSYGVX from computing all of the eigenvectors");
    say("between vl and vu.  The number of eigenvectors");
    say("computed is returned in nZ.");
  } else if ((info / 8) % 2 == 1) {
    say("PSSTEBZ failed to compute eigenvalues.");
  } else if ((info / 16) % 2 == 1) {
    say("The overlap matrix was not positive");
    say("definite.  ifail(1) indicates the order of the");
    say("smallest minor which is not positive definite.");
    say("Possible problems (check OUTKORV) :");
    say(" * Some inter-atomic distances are too small ");
    say(" * The TB parameters have not been read correctly.");
  } else {
    say("Unknown error ...");
  }
}

int tridiagonal_eigen_values(int n, double* d, double* e) { return lapack_sterf(n, d, e); }

// ---------------------------------------------------------------------------
// Bare LAPACK routes to the lowest eigenpairs of a generalised problem
// ---------------------------------------------------------------------------

namespace {

/// The scalar workspace of the route's scalar type.
template <class T>
std::vector<T>& scalar_work(lowest_pairs_work& w) {
  if constexpr (std::is_same_v<T, double>)
    return w.work;
  else
    return w.cwork;
}

template <class T>
std::vector<T>& reflector_scalars(lowest_pairs_work& w) {
  if constexpr (std::is_same_v<T, double>)
    return w.tau;
  else
    return w.ctau;
}

/// The standard step of `route` on the n x n matrix a (upper triangle,
/// overwritten): pairs 1 .. m, eigenvalues into w.w, vectors into z (leading
/// dimension n). With lwork = -1 a workspace query: the lengths asked for go
/// to q (scalar, real, integer). Returns info.
template <class T>
int standard_step(lowest_pairs_work& w, lowest_pairs_route route, int n, int m, T* a, T* z, int lwork,
                  std::array<double, 3>& q) {
  using L = lapack_calls<T>;
  constexpr bool real = std::is_same_v<T, double>;
  const bool query = lwork == -1;
  T* work = query ? nullptr : scalar_work<T>(w).data();
  T wq{};
  double rq = 0.0;
  int iq = 0, found = 0, info = 0;
  T* work_arg = query ? &wq : work;
  double* rwork_arg = query ? &rq : w.rwork.data();
  int* iwork_arg = query ? &iq : w.iwork.data();
  const int lrwork = query ? -1 : w.lrwork, liwork = query ? -1 : w.liwork;
  double* ev = w.w.data();
  switch (route) {
    case lowest_pairs_route::mrrr:
    case lowest_pairs_route::mrrr_two_stage:
      info = L::evr_lowest(route == lowest_pairs_route::mrrr_two_stage, n, m, a, found, ev, z,
                           w.isuppz.data(), work_arg, lwork, rwork_arg, lrwork, iwork_arg, liwork);
      break;
    case lowest_pairs_route::bisection:
    case lowest_pairs_route::bisection_two_stage:
      // The integer (5 n) and, complex, real (7 n) workspaces have fixed lengths.
      iq = 5 * n;
      rq = real ? 1.0 : 7.0 * n;
      info = L::evx_lowest(route == lowest_pairs_route::bisection_two_stage, n, m, a, found, ev, z, work_arg,
                           lwork, w.rwork.data(), w.iwork.data(), w.ifail.data());
      break;
    case lowest_pairs_route::divide_conquer_two_stage:
      // Every vector, into a itself.
      info = L::evd_two_stage(n, a, ev, work_arg, lwork, rwork_arg, lrwork, iwork_arg, liwork);
      found = n;
      if (!query && info == 0) std::copy_n(a, static_cast<std::int64_t>(n) * m, z);
      break;
    case lowest_pairs_route::divide_conquer: {
      // Reduction, every pair of the tridiagonal form, the m wanted vectors carried back.
      T* tau = query ? &wq : reflector_scalars<T>(w).data();
      double* d = query ? &rq : w.d.data();
      double* e = query ? &rq : w.e.data();
      if (query) {
        T q_trd{}, q_mtr{};
        double q_dc = 0.0;
        int iq_dc = 0;
        L::trd(n, a, d, e, tau, &q_trd, -1);
        L::mtr(n, m, a, tau, z, &q_mtr, -1);
        info = lapack_stedc(n, d, e, nullptr, n, &q_dc, -1, &iq_dc, -1);
        q = {std::max(real_part(q_trd), real_part(q_mtr)), q_dc, static_cast<double>(iq_dc)};
        return info;
      }
      info = L::trd(n, a, d, e, tau, work, lwork);
      if (info != 0) return info;
      info = lapack_stedc(n, d, e, w.zt.data(), n, w.rwork.data(), w.lrwork, w.iwork.data(), w.liwork);
      if (info != 0) return info;
      std::copy_n(d, m, ev);
      for (int j = 0; j < m; ++j)
        std::copy_n(w.zt.data() + static_cast<std::int64_t>(j) * n, n, z + static_cast<std::int64_t>(j) * n);
      return L::mtr(n, m, a, tau, z, work, lwork);
    }
  }
  if (query) {
    q = {real_part(wq), rq, static_cast<double>(iq)};
    return info;
  }
  if (info == 0 && found < m) info = missing_eigenpairs;
  return info;
}

template <class T>
bool prepare_route(lowest_pairs_work& w, lowest_pairs_lacking& lacking, lowest_pairs_route route, int n,
                   int m) {
  w.route = route;
  w.complex = !std::is_same_v<T, double>;
  w.n = n;
  w.m = m;
  w.w.assign(static_cast<std::size_t>(n), 0.0);
  w.isuppz.assign(2 * static_cast<std::size_t>(m), 0);
  w.ifail.assign(static_cast<std::size_t>(n), 0);
  // Whether the library has the route with eigenvectors, asked once per route and record of
  // the caller's: a route it lacks rejects the job at once and says so on the standard output.
  bool& lacks = lacking.route[static_cast<std::size_t>(route)];
  w.available = !lacks;
  if (!w.available) return false;
  std::array<double, 3> q{};
  T a{}, z{};
  const int info = standard_step<T>(w, route, n, m, &a, &z, -1, q);
  w.available = info == 0;
  if (!w.available) {
    lacks = true;
    return false;
  }
  w.lwork = std::max(1, static_cast<int>(q[0]));
  w.lrwork = std::max(1, static_cast<int>(q[1]));
  w.liwork = std::max({1, static_cast<int>(q[2]), 5 * n});
  // The complex reduction may read a little past its workspace, as past its matrix.
  scalar_work<T>(w).assign(static_cast<std::size_t>(w.lwork + diag_overread_slack(n)), T{});
  w.rwork.assign(static_cast<std::size_t>(w.lrwork), 0.0);
  w.iwork.assign(static_cast<std::size_t>(w.liwork), 0);
  if (route == lowest_pairs_route::divide_conquer) {
    w.d.assign(static_cast<std::size_t>(n), 0.0);
    w.e.assign(static_cast<std::size_t>(n), 0.0);
    reflector_scalars<T>(w).assign(static_cast<std::size_t>(n), T{});
    w.zt.assign(static_cast<std::size_t>(n) * n, 0.0);
  }
  return true;
}

template <class T>
int solve_route(lowest_pairs_work& w, T* a, T* b, double* ev, T* z) {
  using L = lapack_calls<T>;
  KORV_ASSERT((w.n >= 1 && w.complex == !std::is_same_v<T, double>));
  if (!w.available) return -1;
  const int n = w.n, m = w.m;
  int info = L::potrf(n, b, n);
  if (info != 0) return info;
  info = L::gst(n, a, n, b, n);
  if (info != 0) return info;
  std::array<double, 3> q{};
  info = standard_step<T>(w, w.route, n, m, a, z, w.lwork, q);
  if (info != 0) return info;
  std::copy_n(w.w.data(), m, ev);
  return L::back_substitute(n, m, b, n, z, n);
}

template <class T>
pencil_accuracy accuracy_of(int n, int m, const T* h, const T* s, const double* ev, const T* z) {
  const std::size_t nm = static_cast<std::size_t>(n) * m;
  std::vector<T> hx(nm), sx(nm), g(static_cast<std::size_t>(m) * m);
  blas_hermitian_product(n, m, h, z, hx.data());
  blas_hermitian_product(n, m, s, z, sx.data());
  // g := z^H (s z).
  blas_gemm(std::is_same_v<T, double> ? 'T' : 'C', 'N', m, m, n, T(1.0), z, n, sx.data(), n, T(0.0), g.data(),
            m);
  // The largest elements of the upper triangles (the lower ones are not read).
  double h_max = 0.0, s_max = 0.0;
  for (int j = 0; j < n; ++j)
    for (int i = 0; i <= j; ++i) {
      const std::size_t k = static_cast<std::size_t>(i) + static_cast<std::size_t>(j) * n;
      h_max = std::max(h_max, std::abs(h[k]));
      s_max = std::max(s_max, std::abs(s[k]));
    }
  pencil_accuracy acc;
  for (int j = 0; j < m; ++j) {
    const double scale = h_max + std::abs(ev[j]) * s_max;
    for (int i = 0; i < n; ++i) {
      const std::size_t k = static_cast<std::size_t>(i) + static_cast<std::size_t>(j) * n;
      acc.residual = std::max(acc.residual, std::abs(hx[k] - ev[j] * sx[k]) / scale);
    }
    for (int i = 0; i < m; ++i) {
      const std::size_t k = static_cast<std::size_t>(i) + static_cast<std::size_t>(j) * m;
      acc.orthonormality = std::max(acc.orthonormality, std::abs(g[k] - (i == j ? 1.0 : 0.0)));
    }
  }
  return acc;
}

}  // namespace

std::string lowest_pairs_route_name(lowest_pairs_route route) {
  switch (route) {
    case lowest_pairs_route::divide_conquer:
      return "D&C";
    case lowest_pairs_route::mrrr:
      return "MRRR";
    case lowest_pairs_route::bisection:
      return "bisection";
    case lowest_pairs_route::divide_conquer_two_stage:
      return "D&C 2-stage";
    case lowest_pairs_route::mrrr_two_stage:
      return "MRRR 2-stage";
    case lowest_pairs_route::bisection_two_stage:
      return "bisection 2-stage";
  }
  return "?";
}

bool lowest_pairs_prepare(lowest_pairs_work& w, lowest_pairs_lacking& lacking, lowest_pairs_route route,
                          int n, int m, bool complex) {
  KORV_ASSERT(n >= 1 && m >= 1 && m <= n);
  if (w.n == n && w.m == m && w.route == route && w.complex == complex) return w.available;
  return complex ? prepare_route<complex_t>(w, lacking, route, n, m)
                 : prepare_route<double>(w, lacking, route, n, m);
}

int lowest_pairs_solve(lowest_pairs_work& w, double* a, double* b, double* ev, double* z) {
  return solve_route<double>(w, a, b, ev, z);
}

int lowest_pairs_solve(lowest_pairs_work& w, complex_t* a, complex_t* b, double* ev, complex_t* z) {
  return solve_route<complex_t>(w, a, b, ev, z);
}

pencil_accuracy lowest_pairs_accuracy(int n, int m, const double* h, const double* s, const double* ev,
                                      const double* z) {
  return accuracy_of<double>(n, m, h, s, ev, z);
}

pencil_accuracy lowest_pairs_accuracy(int n, int m, const complex_t* h, const complex_t* s, const double* ev,
                                      const complex_t* z) {
  return accuracy_of<complex_t>(n, m, h, s, ev, z);
}

// The complex tridiagonal reduction of the OpenBLAS build in use reads one
// element past the end of a row of the matrix or of its panel workspace (a
// read at distance up to one leading dimension, plus a few elements, beyond
// the last element; seen with valgrind), which faults when the array ends at
// a page boundary; the slack keeps that read inside the array.
std::int64_t diag_overread_slack(int n) { return static_cast<std::int64_t>(std::max(n, 1)) + 64; }

int diag_slack_columns(int n) {
  const std::int64_t rows = std::max(n, 1);
  return static_cast<int>((diag_overread_slack(n) + rows - 1) / rows);
}

}  // namespace korv
