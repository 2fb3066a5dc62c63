// Dense eigen-solver wrappers on matrices with spectra known by construction: standard and
// generalised, real and complex, distinct, degenerate and nearly degenerate levels.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <limits>
#include <new>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "asserts.hpp"
#include "core/allocate_module.hpp"
#include "core/error_module.hpp"
#include "core/io_module.hpp"
#include "core/threads_module.hpp"
#include "groundstate/diag_module.hpp"
#include "run_files.hpp"

#define lapack_complex_float std::complex<float>
#define lapack_complex_double std::complex<double>
#include <lapack.h>

// ---------------------------------------------------------------------------
// The fast eigenvector drivers, seen from the test: this binary is linked with
// --wrap for dsyevr_, zheevr_, dsyevd_, zheevd_ and dstedc_, so that every call
// of them (the program's and LAPACK's own) goes to the __wrap_ definitions
// below, which forward to the library's routine (__real_). They count the
// eigenvector solves of each driver and, while `fail_fast_drivers` is set,
// report a failure after spoiling the results (NaN eigenvalues and vectors),
// so that only a fallback can give eigenpairs. dstedc, divide and conquer on a
// tridiagonal form, fails the same way while `fail_tridiagonal` is set.
// ---------------------------------------------------------------------------

namespace {
std::atomic<int> mrrr_solves{0}, dc_solves{0};
std::atomic<bool> fail_fast_drivers{false}, fail_tridiagonal{false};

template <class T>
void spoil(T* v, std::size_t count) {
  for (std::size_t k = 0; k < count; ++k) v[k] = T(std::nan(""));
}

/// After a driver call: counts a solve (not a workspace query) and injects the failure.
template <class T>
void after_fast_solve(std::atomic<int>& solves, char jobz, int n, int lwork, double* w, T* vectors,
                      int* info) {
  if (lwork == -1 || (jobz != 'V' && jobz != 'v')) return;
  ++solves;
  if (!fail_fast_drivers) return;
  spoil(w, static_cast<std::size_t>(n));
  spoil(vectors, static_cast<std::size_t>(n) * n);
  *info = n;
}
}  // namespace

extern "C" {
// The library's routines, under the names the linker gives them.
decltype(LAPACK_dsyevr_base) __real_dsyevr_;
decltype(LAPACK_zheevr_base) __real_zheevr_;
decltype(LAPACK_dstedc_base) __real_dstedc_;
decltype(LAPACK_dsyevd_base) __real_dsyevd_;
decltype(LAPACK_zheevd_base) __real_zheevd_;

void __wrap_dsyevr_(char const* jobz, char const* range, char const* uplo, lapack_int const* n, double* a,
                    lapack_int const* lda, double const* vl, double const* vu, lapack_int const* il,
                    lapack_int const* iu, double const* abstol, lapack_int* m, double* w, double* z,
                    lapack_int const* ldz, lapack_int* isuppz, double* work, lapack_int const* lwork,
                    lapack_int* iwork, lapack_int const* liwork, lapack_int* info, size_t l1, size_t l2,
                    size_t l3) {
  __real_dsyevr_(jobz, range, uplo, n, a, lda, vl, vu, il, iu, abstol, m, w, z, ldz, isuppz, work, lwork,
                 iwork, liwork, info, l1, l2, l3);
  after_fast_solve(mrrr_solves, *jobz, *n, *lwork, w, z, info);
}

void __wrap_zheevr_(char const* jobz, char const* range, char const* uplo, lapack_int const* n,
                    lapack_complex_double* a, lapack_int const* lda, double const* vl, double const* vu,
                    lapack_int const* il, lapack_int const* iu, double const* abstol, lapack_int* m,
                    double* w, lapack_complex_double* z, lapack_int const* ldz, lapack_int* isuppz,
                    lapack_complex_double* work, lapack_int const* lwork, double* rwork,
                    lapack_int const* lrwork, lapack_int* iwork, lapack_int const* liwork, lapack_int* info,
                    size_t l1, size_t l2, size_t l3) {
  __real_zheevr_(jobz, range, uplo, n, a, lda, vl, vu, il, iu, abstol, m, w, z, ldz, isuppz, work, lwork,
                 rwork, lrwork, iwork, liwork, info, l1, l2, l3);
  after_fast_solve(mrrr_solves, *jobz, *n, *lwork, w, z, info);
}

void __wrap_dstedc_(char const* compz, lapack_int const* n, double* d, double* e, double* z,
                    lapack_int const* ldz, double* work, lapack_int const* lwork, lapack_int* iwork,
                    lapack_int const* liwork, lapack_int* info, size_t l1) {
  __real_dstedc_(compz, n, d, e, z, ldz, work, lwork, iwork, liwork, info, l1);
  if (*lwork == -1 || !fail_tridiagonal) return;
  spoil(d, static_cast<std::size_t>(*n));
  *info = *n + 1;
}

void __wrap_dsyevd_(char const* jobz, char const* uplo, lapack_int const* n, double* a, lapack_int const* lda,
                    double* w, double* work, lapack_int const* lwork, lapack_int* iwork,
                    lapack_int const* liwork, lapack_int* info, size_t l1, size_t l2) {
  __real_dsyevd_(jobz, uplo, n, a, lda, w, work, lwork, iwork, liwork, info, l1, l2);
  after_fast_solve(dc_solves, *jobz, *n, *lwork, w, a, info);
}

void __wrap_zheevd_(char const* jobz, char const* uplo, lapack_int const* n, lapack_complex_double* a,
                    lapack_int const* lda, double* w, lapack_complex_double* work, lapack_int const* lwork,
                    double* rwork, lapack_int const* lrwork, lapack_int* iwork, lapack_int const* liwork,
                    lapack_int* info, size_t l1, size_t l2) {
  __real_zheevd_(jobz, uplo, n, a, lda, w, work, lwork, rwork, lrwork, iwork, liwork, info, l1, l2);
  after_fast_solve(dc_solves, *jobz, *n, *lwork, w, a, info);
}
}

// ---------------------------------------------------------------------------
// Heap allocations seen from the test: every call of the plain operator new
// in this binary is counted (its array, nothrow and sized forms go through
// it). AddressSanitizer keeps operator new to itself, so its build counts
// nothing and the test that reads the count is skipped there.
// ---------------------------------------------------------------------------

namespace {
std::atomic<std::int64_t> new_calls{0};
}  // namespace

#if defined(__SANITIZE_ADDRESS__)
#define KORV_TEST_COUNTS_NEW 0
#else
#define KORV_TEST_COUNTS_NEW 1

void* operator new(std::size_t bytes) {
  new_calls.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(bytes == 0 ? 1 : bytes)) return p;
  throw std::bad_alloc();
}
// Not inlined, so that the compiler does not see free() meet memory of operator new.
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#endif

namespace korv {
namespace {

using test::read_file;
using test::read_lines;

constexpr double eps = std::numeric_limits<double>::epsilon();
/// Eigenvalues against the constructed spectrum, relative to the largest
/// level; the construction itself loses a few hundred ulps.
constexpr double eig_tol = 1e4 * eps;
/// Residual |A z - w S z| relative to |A| + |w| |S|.
constexpr double resid_tol = 1e4 * eps;
/// |Z^H S Z - 1|: the accuracy the QR driver reaches, with margin.
constexpr double orth_tol = 1e-10;
/// Density matrix of the states below a gap against the constructed one.
constexpr double dm_tol = 1e-9;

double conj_of(double v) { return v; }
complex_t conj_of(const complex_t& v) { return std::conj(v); }

/// Dense n x n matrix in a vector, column-major, for the constructions.
template <class T>
struct Dense {
  int n = 0;
  std::vector<T> v;
  explicit Dense(int n_) : n(n_), v(static_cast<std::size_t>(n_) * n_) {}
  T& operator()(int i, int j) { return v[static_cast<std::size_t>(i) + static_cast<std::size_t>(j) * n]; }
  T operator()(int i, int j) const {
    return v[static_cast<std::size_t>(i) + static_cast<std::size_t>(j) * n];
  }
};

template <class T>
Dense<T> multiply(const Dense<T>& a, const Dense<T>& b) {
  Dense<T> c(a.n);
  for (int j = 0; j < a.n; ++j)
    for (int k = 0; k < a.n; ++k)
      for (int i = 0; i < a.n; ++i) c(i, j) += a(i, k) * b(k, j);
  return c;
}

template <class T>
Dense<T> adjoint(const Dense<T>& a) {
  Dense<T> c(a.n);
  for (int j = 0; j < a.n; ++j)
    for (int i = 0; i < a.n; ++i) c(i, j) = conj_of(a(j, i));
  return c;
}

template <class T>
T random_scalar(std::mt19937_64& g) {
  std::normal_distribution<double> nd;
  if constexpr (std::is_same_v<T, double>) {
    return nd(g);
  } else {
    const double re = nd(g);
    return complex_t(re, nd(g));
  }
}

/// A random unitary (orthogonal) matrix: Gram-Schmidt, done twice, of random columns.
template <class T>
Dense<T> random_unitary(int n, std::mt19937_64& g) {
  Dense<T> q(n);
  for (auto& x : q.v) x = random_scalar<T>(g);
  for (int j = 0; j < n; ++j) {
    for (int pass = 0; pass < 2; ++pass)
      for (int k = 0; k < j; ++k) {
        T d{};
        for (int i = 0; i < n; ++i) d += conj_of(q(i, k)) * q(i, j);
        for (int i = 0; i < n; ++i) q(i, j) -= d * q(i, k);
      }
    double nrm = 0.0;
    for (int i = 0; i < n; ++i) nrm += std::norm(q(i, j));
    nrm = std::sqrt(nrm);
    for (int i = 0; i < n; ++i) q(i, j) /= nrm;
  }
  return q;
}

/// Q diag(d) Q^H.
template <class T>
Dense<T> similar(const Dense<T>& q, const std::vector<double>& d) {
  Dense<T> qd = q;
  for (int j = 0; j < q.n; ++j)
    for (int i = 0; i < q.n; ++i) qd(i, j) *= d[static_cast<std::size_t>(j)];
  return multiply(qd, adjoint(q));
}

/// A problem A x = E S x with known eigenpairs: X = U D V (U, V unitary, D > 0)
/// has S-orthonormal columns for S = (X X^H)^-1 = U D^-2 U^H, and
/// A = X^-H diag(lambda) X^-1 = U D^-1 V diag(lambda) V^H D^-1 U^H. Column j
/// of X is the eigenvector of lambda_j. The standard problem has D = 1, V = 1.
template <class T>
struct Problem {
  Dense<T> a, s, x;
  std::vector<double> lambda;
  Problem(int n) : a(n), s(n), x(n) {}
};

template <class T>
Problem<T> make_problem(const std::vector<double>& lambda, bool generalised, std::mt19937_64& g) {
  const int n = static_cast<int>(lambda.size());
  Problem<T> p(n);
  p.lambda = lambda;
  const Dense<T> u = random_unitary<T>(n, g);
  if (!generalised) {
    p.a = similar(u, lambda);
    p.x = u;
    for (int i = 0; i < n; ++i) p.s(i, i) = 1.0;
    return p;
  }
  const Dense<T> v = random_unitary<T>(n, g);
  std::uniform_real_distribution<double> ud(0.5, 2.0);
  std::vector<double> d(static_cast<std::size_t>(n)), dm2(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    d[static_cast<std::size_t>(i)] = ud(g);
    dm2[static_cast<std::size_t>(i)] =
        1.0 / (d[static_cast<std::size_t>(i)] * d[static_cast<std::size_t>(i)]);
  }
  p.s = similar(u, dm2);
  // U D^-1 V
  Dense<T> ud_inv = u;
  for (int j = 0; j < n; ++j)
    for (int i = 0; i < n; ++i) ud_inv(i, j) /= d[static_cast<std::size_t>(j)];
  p.a = similar(multiply(ud_inv, v), lambda);
  // X = U D V
  Dense<T> udm = u;
  for (int j = 0; j < n; ++j)
    for (int i = 0; i < n; ++i) udm(i, j) *= d[static_cast<std::size_t>(j)];
  p.x = multiply(udm, v);
  return p;
}

// The program's array types for each scalar type and the wrappers under test.
template <class T>
struct Api;

template <>
struct Api<double> {
  using Mat = RealArray2;
  static RealArray2 z_array(int n) { return RealArray2(n, n); }
  static double z(const RealArray2& zz, int i, int j) { return zz(i + 1, j + 1); }
  static void vectors(Mat& a, int n, RealArray1& w, RealArray2& z, blacs_distr_type& d,
                      diag_work_type& work) {
    calc_eigen_vectors_real(a, n, w, z, d, work);
  }
  static void values(Mat& a, int n, RealArray1& w, blacs_distr_type& d, diag_work_type& work) {
    calc_eigen_values_real(a, n, w, d, work);
  }
  static void gen_vectors(Mat& a, Mat& b, int n, RealArray1& w, RealArray2& z, blacs_distr_type& d,
                          diag_work_type& work) {
    calc_gen_eigen_vectors_real(a, b, n, w, z, d, work);
  }
  static void gen_values(Mat& a, Mat& b, int n, RealArray1& w, blacs_distr_type& d, diag_work_type& work) {
    calc_gen_eigen_values_real(a, b, n, w, d, work);
  }
  static void lp(Mat& a, int n, RealArray1& w, RealArray2& z, blacs_distr_type& d, diag_work_type& work,
                 char job) {
    calc_eigen_real_lp(a, n, w, z, d, work, job);
  }
  static void gen_lp(Mat& a, Mat& b, int n, RealArray1& w, RealArray2& z, blacs_distr_type& d,
                     diag_work_type& work, char job) {
    calc_gen_eigen_real_lp(a, b, n, w, z, d, work, job);
  }
};

template <>
struct Api<complex_t> {
  using Mat = ComplexArray2;
  static RealArray2 z_array(int n) { return RealArray2(2 * n, n); }
  static complex_t z(const RealArray2& zz, int i, int j) {
    return {zz(2 * i + 1, j + 1), zz(2 * i + 2, j + 1)};
  }
  static void vectors(Mat& a, int n, RealArray1& w, RealArray2& z, blacs_distr_type& d,
                      diag_work_type& work) {
    calc_eigen_vectors_complex(a, n, w, z, d, work);
  }
  static void values(Mat& a, int n, RealArray1& w, blacs_distr_type& d, diag_work_type& work) {
    calc_eigen_values_complex(a, n, w, d, work);
  }
  static void gen_vectors(Mat& a, Mat& b, int n, RealArray1& w, RealArray2& z, blacs_distr_type& d,
                          diag_work_type& work) {
    calc_gen_eigen_vectors_complex(a, b, n, w, z, d, work);
  }
  static void gen_values(Mat& a, Mat& b, int n, RealArray1& w, blacs_distr_type& d, diag_work_type& work) {
    calc_gen_eigen_values_complex(a, b, n, w, d, work);
  }
  static void lp(Mat& a, int n, RealArray1& w, RealArray2& z, blacs_distr_type& d, diag_work_type& work,
                 char job) {
    calc_eigen_complex_lp(a, n, w, z, d, work, job);
  }
  static void gen_lp(Mat& a, Mat& b, int n, RealArray1& w, RealArray2& z, blacs_distr_type& d,
                     diag_work_type& work, char job) {
    calc_gen_eigen_complex_lp(a, b, n, w, z, d, work, job);
  }
};

template <class T>
typename Api<T>::Mat to_array(const Dense<T>& m) {
  typename Api<T>::Mat a(m.n, m.n);
  for (int j = 0; j < m.n; ++j)
    for (int i = 0; i < m.n; ++i) a(i + 1, j + 1) = m(i, j);
  return a;
}

/// Eigenvectors from the program's z array.
template <class T>
Dense<T> from_z(const RealArray2& z, int n) {
  Dense<T> m(n);
  for (int j = 0; j < n; ++j)
    for (int i = 0; i < n; ++i) m(i, j) = Api<T>::z(z, i, j);
  return m;
}

double max_abs(const std::vector<double>& v) {
  double m = 0.0;
  for (double x : v) m = std::max(m, std::abs(x));
  return m;
}

template <class T>
double max_abs(const Dense<T>& m) {
  double r = 0.0;
  for (const T& x : m.v) r = std::max(r, std::abs(x));
  return r;
}

// ---------------------------------------------------------------------------
// The table of spectra
// ---------------------------------------------------------------------------

enum class Spectrum { distinct, degenerate, clustered };

struct DiagCase {
  const char* name;
  bool complex;
  bool generalised;
  int n;
  Spectrum spectrum;
  /// number of lowest states below a gap, for the density-matrix check
  int n_low;
};

void PrintTo(const DiagCase& c, std::ostream* os) { *os << c.name; }

/// Levels in ascending order. Degenerate: triples of exactly equal levels;
/// clustered: pairs split by 1e-9, as near-degenerate bands give.
std::vector<double> levels(const DiagCase& c) {
  std::vector<double> l(static_cast<std::size_t>(c.n));
  for (int j = 0; j < c.n; ++j) {
    double v = 0.0;
    switch (c.spectrum) {
      case Spectrum::distinct:
        v = -7.0 + 12.0 * j / c.n;
        break;
      case Spectrum::degenerate:
        v = -6.0 + 0.75 * (j / 3);
        break;
      case Spectrum::clustered:
        v = -4.0 + 0.5 * (j / 2) + 1e-9 * (j % 2);
        break;
    }
    l[static_cast<std::size_t>(j)] = v;
  }
  return l;
}

std::string case_name(const ::testing::TestParamInfo<DiagCase>& info) { return info.param.name; }

class DiagSpectrum : public ::testing::TestWithParam<DiagCase> {};

template <class T>
void check_vectors(const DiagCase& c) {
  std::mt19937_64 g(1234 + c.n);
  const Problem<T> p = make_problem<T>(levels(c), c.generalised, g);
  const int n = c.n;
  auto a = to_array(p.a);
  auto b = to_array(p.s);
  const auto a_in = a;
  RealArray1 w(n);
  RealArray2 z = Api<T>::z_array(n);
  blacs_distr_type d;
  diag_work_type work;
  if (c.generalised) {
    Api<T>::gen_vectors(a, b, n, w, z, d, work);
  } else {
    Api<T>::vectors(a, n, w, z, d, work);
  }

  // a survives the vector path bit for bit.
  for (int j = 1; j <= n; ++j)
    for (int i = 1; i <= n; ++i) ASSERT_EQ(a(i, j), a_in(i, j)) << "a changed at " << i << "," << j;

  const double scale = max_abs(p.lambda);
  for (int j = 0; j < n; ++j) {
    EXPECT_NEAR(w(j + 1), p.lambda[static_cast<std::size_t>(j)], eig_tol * scale) << "level " << j + 1;
    if (j > 0) {
      EXPECT_LE(w(j), w(j + 1)) << "not ascending at " << j + 1;
    }
  }

  const Dense<T> zz = from_z<T>(z, n);
  const Dense<T> az = multiply(p.a, zz);
  const Dense<T> sz = multiply(p.s, zz);
  const double a_norm = max_abs(p.a), s_norm = max_abs(p.s);
  double resid = 0.0;
  for (int j = 0; j < n; ++j)
    for (int i = 0; i < n; ++i)
      resid =
          std::max(resid, std::abs(az(i, j) - w(j + 1) * sz(i, j)) / (a_norm + std::abs(w(j + 1)) * s_norm));
  EXPECT_LT(resid, resid_tol);

  const Dense<T> gram = multiply(adjoint(zz), sz);
  double orth = 0.0;
  for (int j = 0; j < n; ++j)
    for (int i = 0; i < n; ++i) orth = std::max(orth, std::abs(gram(i, j) - (i == j ? 1.0 : 0.0)));
  EXPECT_LT(orth, orth_tol);

  // Density matrix of the states below the gap: sum_j z_j z_j^H against the
  // constructed eigenvectors (phases and rotations inside a degenerate level
  // drop out).
  double dm = 0.0;
  for (int col = 0; col < n; ++col)
    for (int row = 0; row < n; ++row) {
      T got{}, ref{};
      for (int j = 0; j < c.n_low; ++j) {
        got += zz(row, j) * conj_of(zz(col, j));
        ref += p.x(row, j) * conj_of(p.x(col, j));
      }
      dm = std::max(dm, std::abs(got - ref));
    }
  EXPECT_LT(dm, dm_tol);

  if (c.generalised) {
    // b now holds the upper Cholesky factor U of S: U^H U = S.
    double chol = 0.0;
    for (int j = 1; j <= n; ++j)
      for (int i = 1; i <= j; ++i) {
        T s{};
        for (int k = 1; k <= i; ++k) s += conj_of(b(k, i)) * b(k, j);
        chol = std::max(chol, std::abs(s - p.s(i - 1, j - 1)));
      }
    EXPECT_LT(chol, 1e3 * eps * s_norm);
  }
}

template <class T>
void check_values(const DiagCase& c) {
  std::mt19937_64 g(99 + c.n);
  const Problem<T> p = make_problem<T>(levels(c), c.generalised, g);
  const int n = c.n;
  auto a = to_array(p.a);
  auto b = to_array(p.s);
  RealArray1 w(n);
  blacs_distr_type d;
  diag_work_type work;
  if (c.generalised) {
    Api<T>::gen_values(a, b, n, w, d, work);
  } else {
    Api<T>::values(a, n, w, d, work);
  }
  const double scale = max_abs(p.lambda);
  for (int j = 0; j < n; ++j)
    EXPECT_NEAR(w(j + 1), p.lambda[static_cast<std::size_t>(j)], eig_tol * scale) << "level " << j + 1;
}

TEST_P(DiagSpectrum, VectorsHaveKnownLevelsResidualsAndOrthonormality) {
  const DiagCase c = GetParam();
  if (c.complex) {
    check_vectors<complex_t>(c);
  } else {
    check_vectors<double>(c);
  }
}

TEST_P(DiagSpectrum, ValuesHaveKnownLevels) {
  const DiagCase c = GetParam();
  if (c.complex) {
    check_values<complex_t>(c);
  } else {
    check_values<double>(c);
  }
}

// Sizes change from case to case so that the kept workspaces are reused,
// grown and used again at a smaller size.
INSTANTIATE_TEST_SUITE_P(
    Table, DiagSpectrum,
    ::testing::Values(DiagCase{"complex_std_distinct", true, false, 40, Spectrum::distinct, 13},
                      DiagCase{"complex_std_degenerate", true, false, 120, Spectrum::degenerate, 60},
                      DiagCase{"complex_std_blocked", true, false, 161, Spectrum::distinct, 80},
                      DiagCase{"complex_std_clustered", true, false, 30, Spectrum::clustered, 14},
                      DiagCase{"complex_gen_distinct", true, true, 50, Spectrum::distinct, 20},
                      DiagCase{"complex_gen_degenerate", true, true, 96, Spectrum::degenerate, 45},
                      DiagCase{"complex_gen_clustered", true, true, 24, Spectrum::clustered, 10},
                      DiagCase{"real_std_distinct", false, false, 45, Spectrum::distinct, 7},
                      DiagCase{"real_std_degenerate", false, false, 90, Spectrum::degenerate, 33},
                      DiagCase{"real_std_clustered", false, false, 20, Spectrum::clustered, 8},
                      DiagCase{"real_gen_distinct", false, true, 60, Spectrum::distinct, 30},
                      DiagCase{"real_gen_degenerate", false, true, 72, Spectrum::degenerate, 36},
                      DiagCase{"real_gen_order_one", false, true, 1, Spectrum::distinct, 1}),
    case_name);

// ---------------------------------------------------------------------------
// The driver of the standard step by order, and the fallback to the QR driver
// ---------------------------------------------------------------------------

enum class Band { mrrr, dc, mrrr_fails, dc_fails };

struct BandCase {
  DiagCase c;
  Band band;
};

void PrintTo(const BandCase& b, std::ostream* os) { *os << b.c.name << "_" << static_cast<int>(b.band); }

std::string band_name(const ::testing::TestParamInfo<BandCase>& info) {
  static const char* const names[] = {"mrrr", "divide_conquer", "mrrr_fails", "divide_conquer_fails"};
  return std::string(info.param.c.name) + "_" + names[static_cast<int>(info.param.band)];
}

/// Sets the order from which MRRR is used for its lifetime, and the failure
/// of the fast drivers; restores both after.
class DriverSetting {
 public:
  DriverSetting(diag_mrrr_orders orders, bool fail) : saved_(diag_mrrr_min_order()) {
    set_diag_mrrr_min_order(orders);
    fail_fast_drivers = fail;
  }
  ~DriverSetting() {
    set_diag_mrrr_min_order(saved_);
    fail_fast_drivers = false;
  }
  DriverSetting(const DriverSetting&) = delete;
  DriverSetting& operator=(const DriverSetting&) = delete;

 private:
  diag_mrrr_orders saved_;
};

class DiagDriverBand : public ::testing::TestWithParam<BandCase> {};

// The threshold of the pencil's scalar type is put at its order (MRRR from
// there) or one above it (divide and conquer just below), that of the other
// type the other way: the eigenpairs meet the known levels, the
// eigen-equations and S-orthonormality either way, and the driver of the
// band is the one that ran. With the fast driver failing (its results
// spoilt), the QR fallback gives the same quality.
TEST_P(DiagDriverBand, EigenpairsOfEitherSideOfTheThreshold) {
  const BandCase& b = GetParam();
  const bool mrrr = b.band == Band::mrrr || b.band == Band::mrrr_fails;
  const bool fails = b.band == Band::mrrr_fails || b.band == Band::dc_fails;
  const int own = mrrr ? b.c.n : b.c.n + 1, other = mrrr ? b.c.n + 1 : b.c.n;
  const DriverSetting setting(b.c.complex ? diag_mrrr_orders{other, own} : diag_mrrr_orders{own, other},
                              fails);
  const int mrrr_before = mrrr_solves, dc_before = dc_solves;
  if (b.c.complex) {
    check_vectors<complex_t>(b.c);
  } else {
    check_vectors<double>(b.c);
  }
  EXPECT_EQ(mrrr_solves - mrrr_before, mrrr ? 1 : 0);
  EXPECT_EQ(dc_solves - dc_before, mrrr ? 0 : 1);
}

std::vector<BandCase> band_cases() {
  const DiagCase pencils[] = {DiagCase{"complex_gen", true, true, 50, Spectrum::distinct, 20},
                              DiagCase{"complex_std", true, false, 41, Spectrum::degenerate, 21},
                              DiagCase{"real_gen", false, true, 64, Spectrum::clustered, 30},
                              DiagCase{"real_std", false, false, 33, Spectrum::distinct, 9}};
  std::vector<BandCase> cases;
  for (const DiagCase& c : pencils)
    for (Band band : {Band::mrrr, Band::dc, Band::mrrr_fails, Band::dc_fails}) cases.push_back({c, band});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Bands, DiagDriverBand, ::testing::ValuesIn(band_cases()), band_name);

// ---------------------------------------------------------------------------
// The real problem solved in place, the lowest eigenpairs only
// ---------------------------------------------------------------------------

struct InPlaceCase {
  const char* name;
  bool complex;
  bool generalised;
  int n;
  Spectrum spectrum;
  /// eigenpairs asked for (0: eigenvalues only)
  int m;
};

void PrintTo(const InPlaceCase& c, std::ostream* os) { *os << c.name; }

class DiagInPlace : public ::testing::TestWithParam<InPlaceCase> {};

/// The in-place solve of the real or the complex form, by scalar type.
void solve_in_place(RealArray2& a, RealArray2* b, int n, RealArray1& w, RealArray2* z, int m,
                    TaskRef<void()> reload, blacs_distr_type& d, diag_work_type& work,
                    const in_place_vector_parts& parts) {
  calc_eigen_real_as_complex_in_place(a, b, n, w, z, m, reload, d, work, parts);
}
void solve_in_place(ComplexArray2& a, ComplexArray2* b, int n, RealArray1& w, RealArray2* z, int m,
                    TaskRef<void()> reload, blacs_distr_type& d, diag_work_type& work,
                    const in_place_vector_parts& parts) {
  calc_eigen_complex_in_place(a, b, n, w, z, m, reload, d, work, parts);
}

/// The problem of case c with known eigenpairs, of its scalar type; a test
/// builds it once for all its solves.
struct InPlaceProblem {
  std::optional<Problem<double>> real;
  std::optional<Problem<complex_t>> complex;

  explicit InPlaceProblem(const InPlaceCase& c) {
    std::mt19937_64 g(77 + c.n);
    const DiagCase dc{c.name, c.complex, c.generalised, c.n, c.spectrum, c.m};
    if (c.complex)
      complex = make_problem<complex_t>(levels(dc), c.generalised, g);
    else
      real = make_problem<double>(levels(dc), c.generalised, g);
  }
};

/// The array of matrix m for an in-place solve. The complex solve is given
/// the columns beyond the matrix it may read, filled with NaN: a read that
/// reached the result would show.
template <class T>
typename Api<T>::Mat in_place_array(const Dense<T>& m) {
  if constexpr (std::is_same_v<T, double>) {
    return to_array(m);
  } else {
    const int n = m.n;
    ComplexArray2 a(n, n + 1 + (64 + n - 1) / n);
    a.fill(complex_t(std::nan(""), std::nan("")));
    for (int j = 0; j < n; ++j)
      for (int i = 0; i < n; ++i) a(i + 1, j + 1) = m(i, j);
    return a;
  }
}

/// The in-place solve of case c (problem p) with its vectors finished in
/// `groups` groups of columns: the pairs against the known ones, and each
/// group reported once, in disjoint ranges that cover the m columns, with its
/// columns final when reported.
template <class T>
void check_in_place(const InPlaceCase& c, const Problem<T>& p, int expected_reloads, int groups) {
  const int n = c.n;
  auto a = in_place_array(p.a);
  auto b = in_place_array(p.s);
  RealArray1 w(n);
  // z has the rows of the program's eigenvector arrays; columns beyond the
  // m asked for hold a marker the solve must leave alone.
  constexpr int rows = std::is_same_v<T, double> ? 1 : 2;
  RealArray2 z(rows * n, std::max(c.m, 1) + 1);
  z.fill(-7.0);
  blacs_distr_type d;
  diag_work_type work;
  int reloads = 0;
  // The matrices put back as they came, in their own storage (the solve
  // holds on to it).
  auto reload = [&] {
    ++reloads;
    const auto a0 = in_place_array(p.a);
    const auto b0 = in_place_array(p.s);
    std::copy_n(a0.data(), a0.size(), a.data());
    std::copy_n(b0.data(), b0.size(), b.data());
  };
  // The columns of each group as reported.
  std::vector<std::pair<int, int>> reported;
  RealArray2 at_report(rows * n, std::max(c.m, 1));
  const auto report = [&](int first, int last) {
    reported.emplace_back(first, last);
    for (int j = first; j <= last; ++j)
      for (int i = 1; i <= rows * n; ++i) at_report(i, j) = z(i, j);
  };
  const TaskRef<void(int, int)> report_ref = report;
  const in_place_vector_parts parts{groups, &report_ref};
  solve_in_place(a, c.generalised ? &b : nullptr, n, w, c.m > 0 ? &z : nullptr, c.m > 0 ? c.m : n, reload, d,
                 work, parts);
  EXPECT_EQ(reloads, expected_reloads);
  if (std::is_same_v<T, complex_t> && c.generalised && 2 * c.m >= n && n >= 20) {
    // Where z holds every eigenvector of the tridiagonal form, divide and
    // conquer works in the overlap's array: the solve keeps no n^2 reals of
    // workspace of its own (at orders where n^2 exceeds the work kept for
    // the other drivers, some 18 n reals).
    const RealArray1* kept = diag_idle_storage(work)[1];
    ASSERT_NE(kept, nullptr);
    EXPECT_LT(kept->size(), static_cast<std::int64_t>(n) * n);
  }
  if (c.m > 0) {
    std::sort(reported.begin(), reported.end());
    ASSERT_EQ(static_cast<int>(reported.size()), std::min(groups, c.m));
    int next = 1;
    for (const auto& [first, last] : reported) {
      EXPECT_EQ(first, next);
      EXPECT_GE(last, first);
      next = last + 1;
    }
    EXPECT_EQ(next, c.m + 1);
    for (int j = 1; j <= c.m; ++j)
      for (int i = 1; i <= rows * n; ++i) ASSERT_EQ(at_report(i, j), z(i, j)) << "column " << j << " changed";
  } else {
    EXPECT_TRUE(reported.empty());
  }
  const double scale = max_abs(p.lambda);
  const int n_levels = c.m > 0 ? c.m : n;
  for (int j = 0; j < n_levels; ++j)
    EXPECT_NEAR(w(j + 1), p.lambda[static_cast<std::size_t>(j)], eig_tol * scale) << "level " << j + 1;
  if (c.m == 0) return;
  for (int i = 1; i <= rows * n; ++i) ASSERT_EQ(z(i, c.m + 1), -7.0) << "row " << i << " past the m columns";
  // A z = w S z and z^H S z = 1 over the m vectors, and the span of the
  // lowest m known eigenvectors: sum_j z_j z_j^H = sum_j x_j x_j^H.
  // The m vectors, read once from the program's array.
  std::vector<T> z_copy(static_cast<std::size_t>(n) * static_cast<std::size_t>(c.m));
  for (int j = 0; j < c.m; ++j)
    for (int i = 0; i < n; ++i)
      z_copy[static_cast<std::size_t>(i) + static_cast<std::size_t>(j) * static_cast<std::size_t>(n)] =
          Api<T>::z(z, i, j);
  const auto zz = [&](int i, int j) {
    return z_copy[static_cast<std::size_t>(i) + static_cast<std::size_t>(j) * static_cast<std::size_t>(n)];
  };
  double res = 0.0, orth = 0.0, span = 0.0;
  // S z of each vector, formed once for the residuals and the overlaps.
  std::vector<T> sz(static_cast<std::size_t>(n) * static_cast<std::size_t>(c.m));
  const auto sz_at = [&](int i, int j) -> T& {
    return sz[static_cast<std::size_t>(i) + static_cast<std::size_t>(j) * static_cast<std::size_t>(n)];
  };
  for (int j = 0; j < c.m; ++j)
    for (int i = 0; i < n; ++i) {
      T az{}, s_z{};
      for (int k = 0; k < n; ++k) {
        az += p.a(i, k) * zz(k, j);
        s_z += p.s(i, k) * zz(k, j);
      }
      sz_at(i, j) = s_z;
      res = std::max(res, std::abs(az - w(j + 1) * s_z));
    }
  for (int j = 0; j < c.m; ++j)
    for (int l = 0; l < c.m; ++l) {
      T o{};
      for (int i = 0; i < n; ++i) o += conj_of(zz(i, j)) * sz_at(i, l);
      orth = std::max(orth, std::abs(o - (j == l ? 1.0 : 0.0)));
    }
  for (int i = 0; i < n; ++i)
    for (int k = 0; k < n; ++k) {
      T pz{}, px{};
      for (int j = 0; j < c.m; ++j) {
        pz += zz(i, j) * conj_of(zz(k, j));
        px += p.x(i, j) * conj_of(p.x(k, j));
      }
      span = std::max(span, std::abs(pz - px));
    }
  EXPECT_LT(res, 1e-10 * scale);
  EXPECT_LT(orth, 1e-10);
  // A count that cuts a group of equal levels leaves the span open.
  const bool cut =
      c.m < n && p.lambda[static_cast<std::size_t>(c.m)] - p.lambda[static_cast<std::size_t>(c.m - 1)] < 1e-6;
  if (!cut) {
    EXPECT_LT(span, 1e-8);
  }
}

void check_in_place(const InPlaceCase& c, const InPlaceProblem& p, int expected_reloads, int groups) {
  if (c.complex)
    check_in_place<complex_t>(c, *p.complex, expected_reloads, groups);
  else
    check_in_place<double>(c, *p.real, expected_reloads, groups);
}

// Both drivers of the in-place solve: MRRR on the tridiagonal form (the
// order at or above its threshold) and divide and conquer (just below it,
// and at the MRRR order when the library calls run on several threads); the
// vectors finished in one group, in three and in a group per column.
TEST_P(DiagInPlace, LowestPairsHaveKnownLevelsResidualsAndSpan) {
  const InPlaceCase c = GetParam();
  const InPlaceProblem problem(c);
  const diag_mrrr_orders orders = diag_mrrr_min_order();
  for (const int mode : {0, 1, 2}) {
    const bool mrrr_order = mode != 1;
    SCOPED_TRACE(mode == 0 ? "MRRR" : mode == 1 ? "divide and conquer" : "library threads");
    const int from = mrrr_order ? c.n : c.n + 1;
    const DriverSetting setting({orders.real, orders.complex, c.complex ? orders.real_in_place : from,
                                 c.complex ? from : orders.complex_in_place},
                                false);
    const BlasThreads library(mode == 2 ? 3 : 1);
    EXPECT_EQ(blas_threads_active(), mode == 2 ? 3 : 1);
    for (const int groups : {1, 3, std::max(c.m, 1)}) {
      SCOPED_TRACE(std::to_string(groups) + " groups of columns");
      check_in_place(c, problem, 0, groups);
    }
  }
  EXPECT_EQ(blas_threads_active(), 1);
}

// The vectors carried back through blocks of 64 reflectors, and of 128 from
// order 100 on, by both drivers (the orders at which the program takes
// them lie beyond the table's): the same quality of pairs.
TEST_P(DiagInPlace, LargerReflectorBlocksKeepThePairs) {
  const InPlaceCase c = GetParam();
  if (c.m == 0) GTEST_SKIP() << "no vectors are carried back";
  const InPlaceProblem problem(c);
  const diag_reflector_orders saved = diag_reflector_block_orders();
  set_diag_reflector_block_orders({1, 100});
  const diag_mrrr_orders orders = diag_mrrr_min_order();
  for (const bool mrrr : {true, false}) {
    SCOPED_TRACE(mrrr ? "MRRR" : "divide and conquer");
    const int from = mrrr ? c.n : c.n + 1;
    const DriverSetting setting({orders.real, orders.complex, c.complex ? orders.real_in_place : from,
                                 c.complex ? from : orders.complex_in_place},
                                false);
    for (const int groups : {1, 3}) {
      SCOPED_TRACE(std::to_string(groups) + " groups of columns");
      check_in_place(c, problem, 0, groups);
    }
  }
  set_diag_reflector_block_orders(saved);
}

// The solves read the upper triangles of the matrix and the overlap only,
// on one library thread and on several (where the real reduction to the
// standard form works on the whole matrix): NaN below the diagonals of both
// changes no level or vector.
TEST(DiagInPlaceUpper, LowerTrianglesAreNotRead) {
  const InPlaceCase c{"gen_three_tiles", false, true, 150, Spectrum::distinct, 41};
  const InPlaceProblem problem(c);
  const Problem<double>& p = *problem.real;
  const int n = c.n;
  for (const int library_threads : {1, 3}) {
    SCOPED_TRACE(std::to_string(library_threads) + " library threads");
    const BlasThreads library(library_threads);
    RealArray2 a = to_array(p.a), b = to_array(p.s), z(n, c.m);
    for (int j = 1; j <= n; ++j)
      for (int i = j + 1; i <= n; ++i) a(i, j) = b(i, j) = std::nan("");
    RealArray1 w(n);
    blacs_distr_type d;
    diag_work_type work;
    calc_eigen_real_as_complex_in_place(a, &b, n, w, &z, c.m, [] {}, d, work);
    const double scale = max_abs(p.lambda);
    for (int j = 1; j <= c.m; ++j)
      EXPECT_NEAR(w(j), p.lambda[static_cast<std::size_t>(j - 1)], eig_tol * scale) << "level " << j;
    // Each vector solves A z = w S z, with A and S whole.
    double res = 0.0;
    for (int j = 1; j <= c.m; ++j)
      for (int i = 0; i < n; ++i) {
        double az = 0.0, sz = 0.0;
        for (int k = 0; k < n; ++k) {
          az += p.a(i, k) * z(k + 1, j);
          sz += p.s(i, k) * z(k + 1, j);
        }
        res = std::max(res, std::abs(az - w(j) * sz));
      }
    EXPECT_LT(res, 1e-10 * scale);
  }
}

// Divide and conquer on the tridiagonal form failing (its results spoilt):
// the matrices are reloaded once and the QR driver gives pairs of the same
// quality. Only the solves with eigenvectors take that driver: the cases of
// the table with m > 0.
class DiagInPlaceFallback : public ::testing::TestWithParam<InPlaceCase> {};

TEST_P(DiagInPlaceFallback, FailedTridiagonalSolveFallsBackToTheQrDriver) {
  const InPlaceCase c = GetParam();
  ASSERT_GT(c.m, 0);
  const InPlaceProblem problem(c);
  const diag_mrrr_orders orders = diag_mrrr_min_order();
  const DriverSetting setting({orders.real, orders.complex, c.complex ? orders.real_in_place : c.n + 1,
                               c.complex ? c.n + 1 : orders.complex_in_place},
                              false);
  struct Failure {
    Failure() { fail_tridiagonal = true; }
    ~Failure() { fail_tridiagonal = false; }
  } failure;
  for (const int groups : {1, 2}) {
    SCOPED_TRACE(std::to_string(groups) + " groups of columns");
    check_in_place(c, problem, 1, groups);
  }
}

const InPlaceCase in_place_cases[] = {
    InPlaceCase{"std_some", false, false, 40, Spectrum::distinct, 13},
    InPlaceCase{"std_all", false, false, 30, Spectrum::distinct, 30},
    InPlaceCase{"std_degenerate_groups", false, false, 60, Spectrum::degenerate, 21},
    InPlaceCase{"std_count_cuts_a_group", false, false, 60, Spectrum::degenerate, 20},
    InPlaceCase{"gen_count_cuts_a_pair", false, true, 40, Spectrum::clustered, 15},
    InPlaceCase{"std_values", false, false, 35, Spectrum::distinct, 0},
    // From order 64 on the tridiagonal form is torn in two halves; a
    // standard problem keeps the halves' eigenvectors in an array of its own.
    InPlaceCase{"std_torn_degenerate_groups", false, false, 100, Spectrum::degenerate, 41},
    InPlaceCase{"gen_some", false, true, 50, Spectrum::distinct, 20},
    InPlaceCase{"gen_one", false, true, 25, Spectrum::distinct, 1},
    InPlaceCase{"gen_clustered_all", false, true, 24, Spectrum::clustered, 24},
    InPlaceCase{"gen_values", false, true, 33, Spectrum::distinct, 0},
    // Orders of several 64 x 64 tiles, whole and cut: the
    // overlap's factor waits in the reduced matrix meanwhile.
    InPlaceCase{"gen_many_tiles", false, true, 150, Spectrum::distinct, 41},
    InPlaceCase{"gen_two_tiles", false, true, 128, Spectrum::clustered, 64},
    InPlaceCase{"complex_std_some", true, false, 40, Spectrum::distinct, 13},
    InPlaceCase{"complex_std_degenerate_groups", true, false, 60, Spectrum::degenerate, 21},
    InPlaceCase{"complex_std_count_cuts_a_group", true, false, 60, Spectrum::degenerate, 20},
    InPlaceCase{"complex_gen_some", true, true, 50, Spectrum::distinct, 20},
    // From m = n/2 on, every eigenvector of the tridiagonal form
    // fits in the m complex columns of z and is written there.
    InPlaceCase{"complex_gen_over_half", true, true, 50, Spectrum::distinct, 27},
    InPlaceCase{"complex_std_half_degenerate", true, false, 40, Spectrum::degenerate, 20},
    InPlaceCase{"complex_gen_clustered_all", true, true, 24, Spectrum::clustered, 24},
    // Too small an order for divide and conquer's workspace to fit in the
    // overlap's array: the solve keeps one of its own.
    InPlaceCase{"complex_gen_tiny_half", true, true, 4, Spectrum::distinct, 2},
    InPlaceCase{"complex_gen_one", true, true, 25, Spectrum::distinct, 1},
    InPlaceCase{"complex_gen_many_tiles", true, true, 150, Spectrum::degenerate, 41},
    InPlaceCase{"complex_gen_values", true, true, 33, Spectrum::distinct, 0}};

/// The cases of the table that ask for eigenvectors.
std::vector<InPlaceCase> in_place_cases_with_vectors() {
  std::vector<InPlaceCase> v;
  for (const InPlaceCase& c : in_place_cases)
    if (c.m > 0) v.push_back(c);
  return v;
}

INSTANTIATE_TEST_SUITE_P(Table, DiagInPlace, ::testing::ValuesIn(in_place_cases),
                         [](const auto& info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(Table, DiagInPlaceFallback, ::testing::ValuesIn(in_place_cases_with_vectors()),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// The 2 x 2 Hermitian matrix with levels -sqrt(2) and sqrt(2), the job
// characters and the paths of a and z
// ---------------------------------------------------------------------------

ComplexArray2 two_by_two() {
  ComplexArray2 a(2, 2);
  a(1, 1) = 1.0;
  a(2, 2) = -1.0;
  a(1, 2) = complex_t(0.0, 1.0);
  a(2, 1) = complex_t(0.0, -1.0);
  return a;
}

TEST(DiagTwoByTwo, LowerCaseJobGivesVectorsAndKeepsA) {
  ComplexArray2 a = two_by_two();
  RealArray1 w(2);
  RealArray2 z(4, 2);
  blacs_distr_type d;
  diag_work_type work;
  calc_eigen_complex_lp(a, 2, w, z, d, work, 'v');
  EXPECT_NEAR(w(1), -std::sqrt(2.0), 4 * eps);
  EXPECT_NEAR(w(2), std::sqrt(2.0), 4 * eps);
  for (int j = 1; j <= 2; ++j) {
    const double nrm = z(1, j) * z(1, j) + z(2, j) * z(2, j) + z(3, j) * z(3, j) + z(4, j) * z(4, j);
    EXPECT_NEAR(nrm, 1.0, 8 * eps);
    // a z_j = w_j z_j
    const complex_t z1(z(1, j), z(2, j)), z2(z(3, j), z(4, j));
    EXPECT_LT(std::abs(a(1, 1) * z1 + a(1, 2) * z2 - w(j) * z1), 16 * eps);
    EXPECT_LT(std::abs(a(2, 1) * z1 + a(2, 2) * z2 - w(j) * z2), 16 * eps);
  }
  const ComplexArray2 ref = two_by_two();
  for (int j = 1; j <= 2; ++j)
    for (int i = 1; i <= 2; ++i) EXPECT_EQ(a(i, j), ref(i, j));
}

TEST(DiagTwoByTwo, ValuesOnlyLeaveAAndZUntouched) {
  for (char job : {'N', 'n'}) {
    ComplexArray2 a = two_by_two();
    RealArray1 w(2);
    RealArray2 z(4, 2);
    z.fill(42.0);
    blacs_distr_type d;
    diag_work_type work;
    calc_eigen_complex_lp(a, 2, w, z, d, work, job);
    EXPECT_NEAR(w(1), -std::sqrt(2.0), 4 * eps);
    EXPECT_NEAR(w(2), std::sqrt(2.0), 4 * eps);
    for (double v : z.flat()) EXPECT_EQ(v, 42.0);
    const ComplexArray2 ref = two_by_two();
    for (int j = 1; j <= 2; ++j)
      for (int i = 1; i <= 2; ++i) EXPECT_EQ(a(i, j), ref(i, j));
  }
}

TEST(DiagWorkspace, RepeatedCallsOfOneSizeAllocateNothing) {
  std::mt19937_64 g(7);
  const int n = 64;
  const Problem<complex_t> p =
      make_problem<complex_t>(levels(DiagCase{"", true, true, n, Spectrum::distinct, 1}), true, g);
  RealArray1 w(n);
  RealArray2 z(2 * n, n);
  blacs_distr_type d;
  diag_work_type work;
  for (char job : {'V', 'N'}) {
    ComplexArray2 a = to_array(p.a), b = to_array(p.s);
    calc_gen_eigen_complex_lp(a, b, n, w, z, d, work, job);
    const std::int64_t before = get_allocated_memory();
    for (int rep = 0; rep < 3; ++rep) {
      b = to_array(p.s);
      calc_gen_eigen_complex_lp(a, b, n, w, z, d, work, job);
    }
    EXPECT_EQ(get_allocated_memory(), before) << "job " << job;
  }
}

// The in-place solves of the ground-state step, real and complex, standard
// and generalised, with vectors (on one thread and on four, in groups of
// columns reported as they finish) and without: once a size has been solved,
// a solve of that size makes no heap allocation. The order is above that of
// the torn divide and conquer.
TEST(DiagWorkspace, RepeatedInPlaceSolvesMakeNoHeapAllocation) {
  if (!KORV_TEST_COUNTS_NEW) {
    GTEST_SKIP() << "operator new is the sanitizer's";
  }
  struct Form {
    const char* name;
    bool complex;
    bool generalised;
  };
  const int n = 160, m = 84;
  for (const Form f : {Form{"real", false, false}, Form{"real generalised", false, true},
                       Form{"complex", true, false}, Form{"complex generalised", true, true}}) {
    const InPlaceCase c{f.name, f.complex, f.generalised, n, Spectrum::distinct, m};
    const InPlaceProblem problem(c);
    const auto check = [&](const auto& p) {
      const auto a0 = in_place_array(p.a), b0 = in_place_array(p.s);
      auto a = a0, b = b0;
      RealArray1 w(n);
      RealArray2 z(f.complex ? 2 * n : n, n);
      blacs_distr_type d;
      diag_work_type work;
      const auto reload = [] {};
      int reported = 0;
      const auto report = [&reported](int, int) { ++reported; };
      const TaskRef<void(int, int)> report_ref = report;
      const in_place_vector_parts parts{3, &report_ref};
      for (const int threads : {1, 4}) {
        set_thread_count(threads);
        for (const int vectors : {m, 0}) {
          SCOPED_TRACE(std::string(f.name) + ", " + std::to_string(threads) + " threads, " +
                       std::to_string(vectors) + " vectors");
          for (int rep = 0; rep < 3; ++rep) {
            std::copy_n(a0.data(), a0.size(), a.data());
            std::copy_n(b0.data(), b0.size(), b.data());
            const std::int64_t before = new_calls.load();
            solve_in_place(a, f.generalised ? &b : nullptr, n, w, vectors > 0 ? &z : nullptr,
                           vectors > 0 ? vectors : n, reload, d, work, parts);
            // The first solve of each kind may set its workspace up.
            if (rep > 0) {
              EXPECT_EQ(new_calls.load() - before, 0) << "solve " << rep + 1;
            }
          }
          EXPECT_NEAR(w(1), p.lambda[0], 1e-10);
        }
      }
      EXPECT_EQ(reported, 2 * 3 * 3);
    };
    if (f.complex)
      check(*problem.complex);
    else
      check(*problem.real);
  }
}

// ---------------------------------------------------------------------------
// Fatal errors
// ---------------------------------------------------------------------------

class DiagFatal : public test::RunFilesTest {
 protected:
  /// The report holds the message and, for a failure of LAPACK, on the next
  /// line the routine and what its return code means.
  template <class F>
  void expect_fatal(F f, const std::string& message, const std::string& procedure, long long* number,
                    const std::string& meaning = "") {
    try {
      f();
      FAIL() << "no fatal error";
    } catch (const ProgramStop& e) {
      EXPECT_EQ(std::string(e.what()), meaning.empty() ? message : message + "\n" + meaning);
      *number = e.number;
    }
    const std::string err = read_file("ERRKORV");
    EXPECT_NE(err.find("Occured in procedure " + procedure + " in module diag_module"), std::string::npos)
        << err;
    const std::string lines = "        " + message + (meaning.empty() ? "" : "\n        " + meaning);
    EXPECT_NE(err.find(lines + "\n ABORTING KORV !"), std::string::npos) << err;
  }
};

TEST_F(DiagFatal, IndefiniteOverlapNamesTheFailingMinor) {
  // S = diag(1, 2, -1, 3): the leading minor of order 3 is the first that is
  // not positive, so the number is n + 3.
  const int n = 4;
  const double s_diag[4] = {1.0, 2.0, -1.0, 3.0};
  {
    ComplexArray2 a(n, n), b(n, n);
    for (int i = 1; i <= n; ++i) {
      a(i, i) = i;
      b(i, i) = s_diag[i - 1];
    }
    RealArray1 w(n);
    RealArray2 z(2 * n, n);
    blacs_distr_type d;
    diag_work_type work;
    long long number = 0;
    expect_fatal([&] { calc_gen_eigen_vectors_complex(a, b, n, w, z, d, work); }, "error occured in Xsygv",
                 "calc_gen_eigen_complex_lp", &number,
                 "zpotrf: the overlap matrix is not positive definite at leading minor 3");
    EXPECT_EQ(number, n + 3);
  }
  // the real family, and the real solve of a k = 0 step, which reports under
  // the complex driver's name
  struct RealEntry {
    std::function<void(RealArray2&, RealArray2&, RealArray1&, RealArray2&)> solve;
    const char* procedure;
  };
  blacs_distr_type d;
  diag_work_type work;
  for (const RealEntry& e : {RealEntry{[&](RealArray2&a, RealArray2&b, RealArray1&w, RealArray2&) {
                                         calc_gen_eigen_values_real(a, b, n, w, d, work);
                                       },
                                       "calc_gen_eigen_real_lp"},
                             RealEntry{[&](RealArray2&a, RealArray2&b, RealArray1&w, RealArray2&z) {
                                         calc_eigen_real_as_complex(a, &b, n, w, &z, d, work);
                                       },
                                       "calc_gen_eigen_complex_lp"}}) {
    open_units();
    RealArray2 a(n, n), b(n, n), z(n, n);
    for (int i = 1; i <= n; ++i) {
      a(i, i) = i;
      b(i, i) = s_diag[i - 1];
    }
    RealArray1 w(n);
    long long number = 0;
    expect_fatal([&] { e.solve(a, b, w, z); }, "error occured in Xsygv", e.procedure, &number,
                 "dpotrf: the overlap matrix is not positive definite at leading minor 3");
    EXPECT_EQ(number, n + 3);
  }
}

// A NaN in the matrix made the MRRR driver report success with fewer
// eigenpairs, an infinity NaN eigenvalues: the wrappers refuse both, naming
// the element of the upper triangle (the part the solvers read).
TEST_F(DiagFatal, NonFiniteElementsAreRefusedNamingThem) {
  const int n = 3;
  long long number = 0;
  {
    ComplexArray2 a(n, n);
    for (int i = 1; i <= n; ++i) a(i, i) = i;
    a(1, 3) = complex_t(std::nan(""), 0.0);
    RealArray1 w(n);
    RealArray2 z(2 * n, n);
    blacs_distr_type d;
    diag_work_type work;
    expect_fatal(
        [&] { calc_eigen_vectors_complex(a, n, w, z, d, work); },
        "error occured in Xsyev: the matrix holds a non-finite element at row 1, column 3 (upper triangle)",
        "calc_eigen_complex_lp", &number);
    EXPECT_EQ(number, 1);
  }
  open_units();
  {
    RealArray2 a(n, n), b(n, n);
    for (int i = 1; i <= n; ++i) {
      a(i, i) = i;
      b(i, i) = 1.0;
    }
    b(2, 3) = HUGE_VAL;
    b(3, 2) = 0.5;  // the lower triangle is not read
    RealArray1 w(n);
    blacs_distr_type d;
    diag_work_type work;
    expect_fatal([&] { calc_gen_eigen_values_real(a, b, n, w, d, work); },
                 "error occured in Xsygv: the overlap matrix holds a non-finite element at row 2, column 3 "
                 "(upper triangle)",
                 "calc_gen_eigen_real_lp", &number);
    EXPECT_EQ(number, 2);
  }
  // The in-place forms scan both matrices themselves unless their caller
  // has: a NaN of the overlap (real) or the matrix (complex) is refused.
  open_units();
  {
    RealArray2 a(n, n), b(n, n), z(n, n);
    for (int i = 1; i <= n; ++i) {
      a(i, i) = i;
      b(i, i) = 1.0;
    }
    b(1, 2) = std::nan("");
    RealArray1 w(n);
    blacs_distr_type d;
    diag_work_type work;
    expect_fatal([&] { calc_eigen_real_as_complex_in_place(a, &b, n, w, &z, 2, [] {}, d, work); },
                 "error occured in Xsygv: the overlap matrix holds a non-finite element at row 1, column 2 "
                 "(upper triangle)",
                 "calc_gen_eigen_complex_lp", &number);
    EXPECT_EQ(number, 1);
  }
  open_units();
  {
    ComplexArray2 a(n, n + diag_slack_columns(n));
    for (int i = 1; i <= n; ++i) a(i, i) = i;
    a(2, 2) = complex_t(0.0, HUGE_VAL);
    RealArray1 w(n);
    RealArray2 z(2 * n, n);
    blacs_distr_type d;
    diag_work_type work;
    expect_fatal(
        [&] { calc_eigen_complex_in_place(a, nullptr, n, w, &z, 2, [] {}, d, work); },
        "error occured in Xsyev: the matrix holds a non-finite element at row 2, column 2 (upper triangle)",
        "calc_eigen_complex_lp", &number);
    EXPECT_EQ(number, 2);
  }
}

// The caller's note on a failed Cholesky factor of S follows the line that
// names the LAPACK routine and the failing minor.
TEST_F(DiagFatal, IndefiniteOverlapCarriesTheCallersNote) {
  const int n = 2;
  RealArray2 a(n, n), b(n, n);
  a(1, 1) = 1.0;
  a(2, 2) = 2.0;
  b(1, 1) = 1.0;
  b(2, 2) = 1.0;
  b(1, 2) = 1.5;  // |b12| > 1: not positive definite
  RealArray1 w(n);
  blacs_distr_type d;
  diag_work_type work;
  {
    const overlap_failure_note note([] { return std::string("ions 1 and 2 are 0.3 Angstrom apart"); });
    try {
      calc_gen_eigen_values_real(a, b, n, w, d, work);
      FAIL() << "no fatal error";
    } catch (const ProgramStop& e) {
      EXPECT_EQ(std::string(e.what()),
                "error occured in Xsygv\n"
                "dpotrf: the overlap matrix is not positive definite at leading minor 2\n"
                "ions 1 and 2 are 0.3 Angstrom apart");
      EXPECT_EQ(e.number, n + 2);
    }
  }
  const std::vector<std::string> err = read_lines("ERRKORV");
  const auto at = std::find(err.begin(), err.end(), "        error occured in Xsygv");
  ASSERT_GE(err.end() - at, 4);
  EXPECT_EQ(*(at + 1), "        dpotrf: the overlap matrix is not positive definite at leading minor 2");
  EXPECT_EQ(*(at + 2), "        ions 1 and 2 are 0.3 Angstrom apart");
  EXPECT_EQ(*(at + 3), " ABORTING KORV !");
}

// The drivers are given n as the leading dimension: an array with more rows
// than n would be read with the wrong stride, and stops at the shape check.
TEST(DiagShapes, LeadingDimensionOtherThanTheOrderStops) {
  if (!test::asserts_checked) GTEST_SKIP() << "the shape checks are asserts, compiled out in this build";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const int n = 3;
  ComplexArray2 a(n + 1, n), b(n + 1, n), a_ok(n, n);
  RealArray2 ra(n + 1, n), z(2 * n, n), z_tall(2 * n + 2, n);
  RealArray1 w(n);
  blacs_distr_type d;
  diag_work_type work;
  EXPECT_DEATH(calc_eigen_values_complex(a, n, w, d, work), "extent");
  EXPECT_DEATH(calc_gen_eigen_vectors_complex(a_ok, b, n, w, z, d, work), "extent");
  EXPECT_DEATH(calc_eigen_vectors_complex(a_ok, n, w, z_tall, d, work), "extent");
  EXPECT_DEATH(calc_eigen_values_real(ra, n, w, d, work), "extent");
}

TEST_F(DiagFatal, OrderZeroIsAnIllegalArgument) {
  ComplexArray2 a(1, 1);
  RealArray1 w(1);
  RealArray2 z(2, 1);
  blacs_distr_type d;
  diag_work_type work;
  long long number = 0;
  expect_fatal([&] { calc_eigen_vectors_complex(a, 0, w, z, d, work); }, "error occured in Xsyev",
               "calc_eigen_complex_lp", &number, "zheev: argument 5 had an illegal value");
  EXPECT_LT(number, 0);
}

TEST_F(DiagFatal, UnknownJobIsAnIllegalArgument) {
  RealArray2 a(2, 2), b(2, 2), z(2, 2);
  a(1, 1) = 1.0;
  a(2, 2) = 2.0;
  b(1, 1) = 1.0;
  b(2, 2) = 1.0;
  RealArray1 w(2);
  blacs_distr_type d;
  diag_work_type work;
  long long number = 0;
  expect_fatal([&] { calc_gen_eigen_real_lp(a, b, 2, w, z, d, work, 'X'); }, "error occured in Xsygv",
               "calc_gen_eigen_real_lp", &number, "dsygv: argument 2 had an illegal value");
  EXPECT_LT(number, 0);
}

// ---------------------------------------------------------------------------
// The bare LAPACK routes to the lowest eigenpairs, and their accuracy check
// ---------------------------------------------------------------------------

struct RouteCase {
  const char* name;
  bool complex;
  int n;
  Spectrum spectrum;
  int m;
};

void PrintTo(const RouteCase& c, std::ostream* os) { *os << c.name; }

class LowestPairsRoute : public ::testing::TestWithParam<RouteCase> {};

/// Every route of case c on a generalised problem with known eigenpairs: a route the library
/// has gives the m lowest levels, S-orthonormal vectors that span the known ones, and an
/// accuracy near rounding (no case's m cuts a group of equal levels); one it lacks is reported unavailable
/// and refuses to solve. The accuracy check itself must see a spoilt vector.
template <class T>
void check_routes(const RouteCase& c) {
  std::mt19937_64 g(311 + c.n);
  const DiagCase dc{c.name, c.complex, true, c.n, c.spectrum, c.m};
  const Problem<T> p = make_problem<T>(levels(dc), true, g);
  const int n = c.n, m = c.m;
  const std::size_t nn = static_cast<std::size_t>(n) * n;
  const double scale = max_abs(p.lambda);
  int solved = 0;
  lowest_pairs_lacking lacking;
  for (const lowest_pairs_route route : lowest_pairs_routes) {
    SCOPED_TRACE(lowest_pairs_route_name(route));
    lowest_pairs_work w;
    const bool available = lowest_pairs_prepare(w, lacking, route, n, m, c.complex);
    // The matrices with the elements beyond them that the complex reduction may read, NaN.
    std::vector<T> a(nn + n + 64, T(std::nan(""))), b(nn + n + 64, T(std::nan("")));
    std::copy(p.a.v.begin(), p.a.v.end(), a.begin());
    std::copy(p.s.v.begin(), p.s.v.end(), b.begin());
    std::vector<double> ev(static_cast<std::size_t>(n), std::nan(""));
    std::vector<T> z(static_cast<std::size_t>(n) * m);
    const int info = lowest_pairs_solve(w, a.data(), b.data(), ev.data(), z.data());
    if (!available) {
      EXPECT_NE(info, 0);
      continue;
    }
    ASSERT_EQ(info, 0);
    ++solved;
    for (int j = 0; j < m; ++j)
      EXPECT_NEAR(ev[static_cast<std::size_t>(j)], p.lambda[static_cast<std::size_t>(j)], 1e-10 * scale)
          << "level " << j + 1;
    const pencil_accuracy acc = lowest_pairs_accuracy(n, m, p.a.v.data(), p.s.v.data(), ev.data(), z.data());
    EXPECT_LT(acc.residual, 1e-12);
    EXPECT_LT(acc.orthonormality, 1e-10);
    // The vectors span the known ones of the m lowest levels: each known vector, projected
    // (in the S inner product) on the computed ones, keeps its S-norm 1.
    for (int k = 0; k < m; ++k) {
      double kept = 0.0;
      for (int j = 0; j < m; ++j) {
        T overlap{};
        for (int r = 0; r < n; ++r)
          for (int q = 0; q < n; ++q)
            overlap += conj_of(z[static_cast<std::size_t>(r) + static_cast<std::size_t>(j) * n]) * p.s(r, q) *
                       p.x(q, k);
        kept += std::norm(overlap);
      }
      EXPECT_NEAR(kept, 1.0, 1e-8) << "known vector " << k + 1;
    }
    // One component of one vector spoilt: both measures of the check see it.
    z[static_cast<std::size_t>(n / 2) + static_cast<std::size_t>(m / 2) * n] += T(1e-3);
    const pencil_accuracy spoilt =
        lowest_pairs_accuracy(n, m, p.a.v.data(), p.s.v.data(), ev.data(), z.data());
    EXPECT_GT(spoilt.residual, 1e-6);
    EXPECT_GT(spoilt.orthonormality, 1e-6);
  }
  // The one-stage routes are always there.
  EXPECT_GE(solved, 3);
}

TEST_P(LowestPairsRoute, EveryAvailableRouteGivesTheKnownLowestPairs) {
  const RouteCase c = GetParam();
  if (c.complex)
    check_routes<complex_t>(c);
  else
    check_routes<double>(c);
}

INSTANTIATE_TEST_SUITE_P(Table, LowestPairsRoute,
                         ::testing::Values(RouteCase{"real_some", false, 60, Spectrum::distinct, 23},
                                           RouteCase{"real_clustered", false, 48, Spectrum::clustered, 20},
                                           RouteCase{"real_all", false, 30, Spectrum::distinct, 30},
                                           RouteCase{"complex_some", true, 60, Spectrum::distinct, 23},
                                           RouteCase{"complex_degenerate", true, 48, Spectrum::degenerate,
                                                     21},
                                           RouteCase{"complex_one", true, 25, Spectrum::distinct, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace korv
