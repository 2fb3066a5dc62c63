// Operations on whole dense matrices: element-wise trace products and the ring product A^T B.
#include "hamiltonian/matrix_operation_module.hpp"

#include <limits>

#include "core/error_module.hpp"
#include "core/io_module.hpp"
#include "core/lapack_module.hpp"

namespace korv {

namespace {

constexpr std::string_view module_name = "matrix_operation_module";

/// B must offer every element of A at the same indices.
void check_shapes(const RealArray2& a, const RealArray2& b, std::string_view proc) {
  if (b.extent(1) != a.extent(1) || b.extent(2) < a.extent(2))
    fatal_error("Second matrix does not have the shape of the first", b.extent(1), proc, module_name);
}

double dot(std::int64_t n, const double* x, const double* y) {
  if (n <= 0) return 0.0;
  double sum = 0.0;
  // ddot counts in 32-bit integers; longer products are taken in pieces.
  constexpr std::int64_t chunk = std::numeric_limits<int>::max();
  for (std::int64_t k = 0; k < n; k += chunk) {
    const int m = static_cast<int>(std::min(chunk, n - k));
    sum += blas_dot(m, x + k, 1, y + k, 1);
  }
  return sum;
}

/// Sum of A(i, j) B(i, j) with `P` partial sums over groups of P rows; a
/// group that runs past the last row takes only the rows that exist.
template <int P>
double trace_grouped(const RealArray2& a, const RealArray2& b) {
  double s[P] = {};
  const std::int64_t rows = a.extent(1), cols = a.extent(2);
  for (std::int64_t j = 1; j <= cols; ++j) {
    const double* pa = a.ptr(1, j);
    const double* pb = b.ptr(1, j);
    for (std::int64_t g = 0; g < rows; g += P)
      for (int q = 0; q < P && g + q < rows; ++q) s[q] += pa[g + q] * pb[g + q];
  }
  if constexpr (P == 4)
    return (s[0] + s[1]) + (s[2] + s[3]);
  else
    return s[0] + s[1];
}

}  // namespace

double trace_ab_mat(const RealArray2& a, const RealArray2& b) {
  if (a.size() == 0) return 0.0;
  check_shapes(a, b, "trace_ab_mat");
  return dot(a.size(), a.data(), b.data());
}

double trace_ab_n(std::int64_t n, const double* a, const double* b) { return dot(n, a, b); }

double trace_ab_vec(const RealArray1& a, const RealArray1& b) {
  if (a.size() == 0) return 0.0;
  if (b.size() < a.size())
    fatal_error("Second vector shorter than the first", b.size(), "trace_ab_vec", module_name);
  return dot(a.size(), a.data(), b.data());
}

double trace_ab_hand(const RealArray2& a, const RealArray2& b) {
  if (a.size() == 0) return 0.0;
  check_shapes(a, b, "trace_ab_hand");
  double s1 = 0.0, s2 = 0.0, s3 = 0.0, s4 = 0.0;
  const std::int64_t rows = a.extent(1), cols = a.extent(2);
  const std::int64_t m = rows / 4, q = rows % 4;
  for (std::int64_t j = 1; j <= cols; ++j) {
    const double* pa = a.ptr(1, j);
    const double* pb = b.ptr(1, j);
    for (std::int64_t g = 0; g < 4 * m; g += 4) {
      s1 += pa[g] * pb[g];
      s2 += pa[g + 1] * pb[g + 1];
      s3 += pa[g + 2] * pb[g + 2];
      s4 += pa[g + 3] * pb[g + 3];
    }
    const std::int64_t r0 = rows - q;
    if (q >= 1) s1 += pa[r0] * pb[r0];
    if (q >= 2) s2 += pa[r0 + 1] * pb[r0 + 1];
    if (q >= 3) s3 += pa[r0 + 2] * pb[r0 + 2];
  }
  return (s1 + s2) + (s3 + s4);
}

double trace_ab_4(const RealArray2& a, const RealArray2& b) {
  if (a.size() == 0) return 0.0;
  check_shapes(a, b, "trace_ab_4");
  return trace_grouped<4>(a, b);
}

double trace_ab_2(const RealArray2& a, const RealArray2& b) {
  if (a.size() == 0) return 0.0;
  check_shapes(a, b, "trace_ab_2");
  return trace_grouped<2>(a, b);
}

void ring_matmul_trans(RealArray2& c, const RealArray2& a, const RealArray2& b) {
  if (a.extent(1) != b.extent(1) || a.extent(2) != b.extent(2)) {
    write_free(err_unit, "ring_matmul : a and b should be conformable");
    stop_program("");
  }
  const std::int64_t k = a.extent(1), n = a.extent(2);
  KORV_ASSERT(c.extent(1) == n && c.extent(2) >= n);
  for (std::int64_t p = 1; p <= n; ++p)
    for (std::int64_t j = 1; j <= n; ++j) {
      // The column of A that p - 1 shifts towards lower numbers bring to position j.
      const std::int64_t q = 1 + (j + p - 2) % n;
      const double* aq = a.data() + (q - 1) * k;
      const double* bj = b.data() + (j - 1) * k;
      double sum = 0.0;
      for (std::int64_t r = 0; r < k; ++r) sum += aq[r] * bj[r];
      c(q, j) = sum;
    }
}

}  // namespace korv
