// Tests of the non-orthogonal basis helpers: S^-1 x and the change of basis against dense LAPACK
// solves with the brute-force S(k), at Gamma and at a general k-point, the overlap products, and the
// refusals and reports.
#include <gtest/gtest.h>

#include <complex>

// Both macros must stand before lapacke.h, which otherwise picks its own complex types, and the
// std::complex arrays of the tests could not be passed to it.
#define lapack_complex_float std::complex<float>
#define lapack_complex_double std::complex<double>
#include <lapacke.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "core/allocate_module.hpp"
#include "ham_test_support.hpp"
#include "hamiltonian/no_basis_module.hpp"
#include "hamiltonian/tb_hs_module.hpp"

namespace korv::test {
namespace {

/// Solves with a well-conditioned overlap (off-diagonal elements below 0.12).
constexpr double tol_solve = 1e-12;

// At this point the phase factors are 1 and S(k) is real, which the tests with real vectors depend
// on. The general point below gives a complex Hermitian S(k).
const Vec gamma_point = {0.0, 0.0, 0.0};
const Vec k_general = {0.23, -0.31, 0.17};

// Largest absolute difference, or modulus for complex elements, taken over the storage in order.
// Both arrays must have the same shape, because only the size of a is used.
template <class T>
double max_diff_all(const Array<T, 2>& a, const Array<T, 2>& b) {
  double d = 0.0;
  for (std::int64_t q = 0; q < a.size(); ++q) d = std::max(d, std::abs(a.data()[q] - b.data()[q]));
  return d;
}

class NoBasisTest : public HamFiles {
 protected:
  /// The system with S(k) of the given k-point in the store, and the
  /// brute-force dense S(k).
  void build(const Vec& k) {
    // The same model, geometry and k-point feed the block store and the dense reference, so the
    // two describe one overlap. No factor of S is made here; tests that need it call decompose_s()
    // themselves.
    model = make_model({mask_sp, mask_spd}, true, 21);
    sys = make_system(*model, three_ion_cell({1, 2, 1}), {k});
    calc_hs_complex(sys->ham, sys->ions(), sys->box, sys->kpt, 1);
    n = sys->n_dim();
    ComplexArray2 h;
    brute_force_hk(*model, three_ion_cell({1, 2, 1}), k, h, s_dense);
  }

  /// S^-1 b by a dense LU solve (zgesv) of the brute-force S(k).
  ComplexArray2 dense_solve(const ComplexArray2& b) const {
    // zgesv overwrites the matrix with its LU factors and the right-hand side with the solution,
    // so both are copied and s_dense stays usable for later checks.
    ComplexArray2 a = s_dense, x = b;
    std::vector<lapack_int> piv(static_cast<std::size_t>(n));
    EXPECT_EQ(LAPACKE_zgesv(LAPACK_COL_MAJOR, n, static_cast<lapack_int>(b.extent(2)), a.data(), n,
                            piv.data(), x.data(), n),
              0);
    return x;
  }

  /// The same with the real part of S (dgesv), for real vectors at Gamma.
  RealArray2 dense_solve_real(const RealArray2& b) const {
    // Dropping the imaginary part is exact only where S(k) is real, so this solver belongs to
    // tests built at Gamma.
    RealArray2 a(n, n), x = b;
    for (int j = 1; j <= n; ++j)
      for (int i = 1; i <= n; ++i) a(i, j) = s_dense(i, j).real();
    std::vector<lapack_int> piv(static_cast<std::size_t>(n));
    EXPECT_EQ(LAPACKE_dgesv(LAPACK_COL_MAJOR, n, static_cast<lapack_int>(b.extent(2)), a.data(), n,
                            piv.data(), x.data(), n),
              0);
    return x;
  }

  // Declared before sys, so the system is destroyed first, while the model it was made from still
  // exists.
  std::unique_ptr<tb_model_type> model;
  std::unique_ptr<TestSystem> sys;
  ComplexArray2 s_dense;
  int n = 0;
};

TEST_F(NoBasisTest, AtAGeneralKPointTheWholeComplexOverlapIsInverted) {
  build(k_general);
  decompose_s(sys->ham);
  // U^H U gives back S(k).
  const ComplexArray2& u = sys->ham.u_ab;
  double worst = 0.0;
  for (int j = 1; j <= n; ++j)
    for (int i = 1; i <= n; ++i) {
      complex_t sum = 0.0;
      // U is upper triangular, so terms with k above min(i, j) vanish. Stopping there also means
      // that elements below the diagonal are never read.
      for (int k = 1; k <= std::min(i, j); ++k) sum += std::conj(u(k, i)) * u(k, j);
      worst = std::max(worst, std::abs(sum - s_dense(i, j)));
    }
  EXPECT_LT(worst, tol_solve);

  const ComplexArray2 b = random_array<complex_t>(n, 4, 3);
  const ComplexArray2 ref = dense_solve(b);
  // The basis change works in place, so it gets a copy and b remains available for the
  // single-vector calls below, which are held against the same reference columns.
  ComplexArray2 c = b;
  change_basis_all(sys->ham, c);
  EXPECT_LT(max_diff_all(c, ref), tol_solve);
  for (int j = 1; j <= 4; ++j) {
    ComplexArray1 x(n);
    for (int i = 1; i <= n; ++i) x(i) = b(i, j);
    change_basis(sys->ham, x);
    for (int i = 1; i <= n; ++i) EXPECT_NEAR(std::abs(x(i) - ref(i, j)), 0.0, tol_solve);
  }
}

TEST_F(NoBasisTest, AtGammaRealVectorsAreChangedAsByADenseSolve) {
  build(gamma_point);
  decompose_s(sys->ham);
  // Tested for exact zero: the real solve can use the factor only if it carries no imaginary part
  // at all.
  for (const complex_t& v : sys->ham.u_ab.flat()) ASSERT_EQ(v.imag(), 0.0);
  const RealArray2 b = random_array<double>(n, 3, 5);
  const RealArray2 ref = dense_solve_real(b);
  RealArray2 c = b;
  change_basis_all(sys->ham, c);
  EXPECT_LT(max_diff_all(c, ref), tol_solve);
  RealArray1 x(n);
  for (int i = 1; i <= n; ++i) x(i) = b(i, 2);
  change_basis(sys->ham, x);
  for (int i = 1; i <= n; ++i) EXPECT_NEAR(x(i), ref(i, 2), tol_solve);

  // S y turned back gives y; the overlap products agree with the dense S.
  const RealArray2 y = random_array<double>(n, 2, 6);
  RealArray2 w(n, 2), sy(n, 2);
  RealArray2 a = random_array<double>(n, 2, 7);
  double trace_ref = 0.0;
  // Builds S y element by element from the dense matrix and, in the same pass, the sum of a * (S
  // y), which is the value overlap_all() has to return.
  for (int c2 = 1; c2 <= 2; ++c2)
    for (int i = 1; i <= n; ++i) {
      double s = 0.0;
      for (int j = 1; j <= n; ++j) s += s_dense(i, j).real() * y(j, c2);
      sy(i, c2) = s;
      trace_ref += a(i, c2) * s;
    }
  EXPECT_NEAR(overlap_all(sys->ham, a, y, w), trace_ref, 1e-12);
  // Besides returning the trace, overlap_all() leaves S y in its last argument. This comparison
  // must come before the next call, which overwrites sy.
  EXPECT_LT(max_diff_all(w, sy), 1e-13);
  change_basis_all(sys->ham, sy);
  EXPECT_LT(max_diff_all(sy, y), tol_solve);

  RealArray1 va(n), vb(n);
  for (int i = 1; i <= n; ++i) {
    va(i) = a(i, 1);
    vb(i) = y(i, 1);
  }
  double ab = 0.0;
  for (int i = 1; i <= n; ++i)
    for (int j = 1; j <= n; ++j) ab += va(i) * s_dense(i, j).real() * vb(j);
  EXPECT_NEAR(overlap(sys->ham, va, vb), ab, 1e-12);
  // S is positive definite, so the product of a nonzero vector with itself must be positive.
  EXPECT_GT(overlap(sys->ham, va, va), 0.0);
}

TEST_F(NoBasisTest, BasisChangesBeforeTheFactorExistsAreRefused) {
  build(gamma_point);
  // Left unfilled, because both calls have to stop for want of the factor whatever the vectors
  // hold.
  RealArray1 x(n);
  RealArray2 c(n, 2);
  EXPECT_THROW(change_basis(sys->ham, x), ProgramStop);
  EXPECT_NE(error_file().find("ham%u_ab"), std::string::npos) << error_file();
  EXPECT_THROW(change_basis_all(sys->ham, c), ProgramStop);
}

TEST_F(NoBasisTest, RealVectorsAreRefusedWhereTheOverlapIsComplex) {
  build(k_general);
  decompose_s(sys->ham);
  RealArray2 c = random_array<double>(n, 2, 8);
  // With a complex S, the solution for a real right-hand side is complex in general and would not
  // fit into the real array, so the call must stop and not drop the imaginary part.
  EXPECT_THROW(change_basis_all(sys->ham, c), ProgramStop);
  EXPECT_NE(error_file().find("S^-1 x of a real vector is complex"), std::string::npos) << error_file();
}

TEST_F(NoBasisTest, ASecondFactorisationReusesTheStorage) {
  build(k_general);
  decompose_s(sys->ham);
  // Address and memory count are taken after the first factorisation. The second must change
  // neither, which rules out both a new allocation and a leak.
  const complex_t* first = sys->ham.u_ab.data();
  const std::int64_t memory = get_allocated_memory();
  decompose_s(sys->ham);
  EXPECT_EQ(sys->ham.u_ab.data(), first);
  EXPECT_EQ(get_allocated_memory(), memory);
}

TEST_F(NoBasisTest, AnOverlapThatIsNotPositiveDefiniteIsFatal) {
  build(gamma_point);
  // The s orbital of ion 1 with a negative norm: the first leading minor fails.
  sys->ham.s_ab(sys->ham.desc.ublock_offset(1, 1), 1) = -1.0;
  EXPECT_THROW(decompose_s(sys->ham), ProgramStop);
  const std::string err = error_file();
  EXPECT_NE(err.find("error in Xpotrf info="), std::string::npos) << err;
  const std::size_t p = err.find("FATAL ERROR No");
  ASSERT_NE(p, std::string::npos) << err;
  // The label is 14 characters long, so the number is read right after it. It is 1 because the
  // leading minor of order 1 is already negative.
  EXPECT_EQ(std::stoi(err.substr(p + 14)), 1) << err;
}

TEST_F(NoBasisTest, TheSelfTestAndTheDebugCheckReportRoundingOnly) {
  build(gamma_point);
  decompose_s(sys->ham);
  ::testing::internal::CaptureStdout();
  test_change_basis(sys->ham);
  // Turns on the check inside change_basis_all(). The variable is global, so it is set back to 0
  // right after the call to keep later tests unaffected.
  debug = 2;
  RealArray2 c = random_array<double>(n, 3, 9);
  change_basis_all(sys->ham, c);
  debug = 0;
  // Output still buffered in the unit would miss the capture, so it is flushed before the captured
  // text is taken.
  flush_unit(stdout_unit);
  const std::string out = ::testing::internal::GetCapturedStdout();
  auto value_after = [](const std::string& text, const std::string& label) {
    const std::size_t p = text.find(label);
    EXPECT_NE(p, std::string::npos) << text;
    // A missing label gives 1.0, far above the bounds below, so the expectation fails cleanly and
    // nothing is parsed from a wrong position.
    return p == std::string::npos ? 1.0 : std::stod(text.substr(p + label.size()));
  };
  EXPECT_LT(value_after(out, "check_change_basis"), 1e-12);
  EXPECT_LT(value_after(out, "Check change_basis_all : "), 1e-12);
  EXPECT_LT(value_after(error_file(), "check_change_basis"), 1e-12);
  const std::vector<std::string> timings = file_lines("timings");
  int lines = 0;
  // Each comparison adds 1 or 0, so this counts the lines holding the label. The expected 10
  // covers all such lines in the timings file up to this point.
  for (const std::string& l : timings) lines += l.find("Time to calc S^-1hc_i : ") != std::string::npos;
  EXPECT_EQ(lines, 10);
}

}  // namespace
}  // namespace korv::test
