// The lowest eigenpairs of a symmetric tridiagonal matrix T of order n (see tridiag_module.hpp).
//
// T is torn between rows n1 - 1 and n1 (n1 = n / 2) into two tridiagonal
// halves and a rank-one term: with beta = e(n1 - 1),
//   T = diag(T1, T2) + |beta| u u^T,  u = e(n1 - 1) + sign(beta) e(n1),
// where T1 and T2 have |beta| taken off their diagonal elements next to the
// tear. Divide and conquer (dstedc) gives T1 = Q1 D1 Q1^T and T2 = Q2 D2 Q2^T,
// so that T = Q (D + rho v v^T) Q^T with Q = diag(Q1, Q2), v = Q^T u / sqrt(2)
// (the last row of Q1 and the first row of Q2, a unit vector) and
// rho = 2 |beta|. The rank-one problem is deflated first: a pole whose
// component of v is negligible is an eigenvalue as it stands, and of two
// poles closer than the tolerance a plane rotation of their columns leaves
// one of them an eigenvalue. The poles left (d_k, v_k; k = 1 .. K, ascending)
// give the K roots lambda_j of the secular equation
//   1 + rho sum_k v_k^2 / (d_k - lambda) = 0
// (dlaed4, one root at a time, which also gives the differences d_k -
// lambda_j). The eigenvector of root j is the vector with components
// vh_k / (d_k - lambda_j), normalised, where vh is the vector of the
// rank-one problem whose exact eigenvalues the computed roots are (Gu and
// Eisenstat):
//   vh_k^2 = -(d_k - lambda_k) prod_{j != k} (d_k - lambda_j) / (d_k - d_j),
// with the sign of v_k; this keeps the eigenvectors orthogonal to working
// precision however close the roots are. Only the eigenvectors of the m
// lowest levels are formed and multiplied by Q, in groups of columns, which
// halves the products of the last merge for the lowest half of the levels and
// needs no n^2 workspace beside Q and z.
#include "groundstate/tridiag_module.hpp"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <limits>

#include "core/lapack_module.hpp"
#include "core/sched_module.hpp"
#include "core/threads_module.hpp"

namespace korv {
namespace {

/// Roots of the secular equation in one task of the merge: at least
/// min_group_roots, and at most max_groups groups (each keeps a product and a
/// difference vector of its own). The products over the roots are kept per
/// group and multiplied in the order of the groups, so the grouping is fixed
/// by the number of roots, never by the threads.
constexpr int min_group_roots = 64;
constexpr int max_groups = 16;
/// Eigenvectors per product with the halves' eigenvectors.
constexpr int vectors_per_product = 64;
/// Estimated work of the secular equation per pole and root (dlaed4 and the
/// products), in the units of for_each_range.
constexpr double root_work_per_pole = 30.0;

int group_roots(int count) { return std::max(min_group_roots, (count + max_groups - 1) / max_groups); }
int groups_of(int count) { return (count + group_roots(count) - 1) / group_roots(count); }

/// Reals and integers of dstedc's work for all pairs of order h (compz 'I').
std::int64_t half_work_reals(int h) {
  return 1 + 4 * static_cast<std::int64_t>(h) + static_cast<std::int64_t>(h) * h;
}
int half_work_ints(int h) { return 3 + 5 * h; }

/// Runs group(0 .. count - 1), each of about `work` operations, in ranges of
/// groups on the run's threads (for_each_range).
void for_groups(int count, double work, TaskRef<void(int)> group) {
  for_each_range(count, work, [group](std::int64_t first, std::int64_t last) {
    for (std::int64_t g = first; g < last; ++g) group(static_cast<int>(g));
  });
}

/// The two halves' eigenvectors and, once a rotation mixed the halves, the
/// parts of their columns outside their own half: column c < n1 is
/// (q1 column c over m1 column c), column c >= n1 (m2 column c - n1 over q2
/// column c - n1); m1 and m2 hold zeros until `mixed`.
struct merge_columns {
  /// orders of the first and the second half
  int n1 = 0, n2 = 0;
  /// the first half's eigenvectors, (n1 x n1)
  double* q1 = nullptr;
  /// the second half's eigenvectors, (n2 x n2)
  double* q2 = nullptr;
  /// lower parts of the first half's columns, (n2 x n1)
  double* m1 = nullptr;
  /// upper parts of the second half's columns, (n1 x n2)
  double* m2 = nullptr;
  /// whether m1 and m2 are in use (and were zeroed)
  bool mixed = false;

  double* upper(int c) const {
    return c < n1 ? q1 + static_cast<std::int64_t>(c) * n1 : m2 + static_cast<std::int64_t>(c - n1) * n1;
  }
  double* lower(int c) const {
    return c < n1 ? m1 + static_cast<std::int64_t>(c) * n2 : q2 + static_cast<std::int64_t>(c - n1) * n2;
  }

  /// Columns p and j := c p + s j and c j - s p.
  void rotate(int p, int j, double c, double s) {
    const bool same_half = (p < n1) == (j < n1);
    if (!same_half && !mixed) {
      std::fill_n(m1, 2 * static_cast<std::int64_t>(n1) * n2, 0.0);
      mixed = true;
    }
    const auto turn = [c, s](double* x, double* y, int len) {
      for (int i = 0; i < len; ++i) {
        const double xi = x[i], yi = y[i];
        x[i] = c * xi + s * yi;
        y[i] = c * yi - s * xi;
      }
    };
    if (mixed || p < n1) turn(upper(p), upper(j), n1);
    if (mixed || p >= n1) turn(lower(p), lower(j), n2);
  }

  /// Column c into out (n reals).
  void copy(int c, double* out) const {
    if (mixed || c < n1)
      std::copy_n(upper(c), n1, out);
    else
      std::fill_n(out, n1, 0.0);
    if (mixed || c >= n1)
      std::copy_n(lower(c), n2, out + n1);
    else
      std::fill_n(out + n1, n2, 0.0);
  }
};

/// Euclidean norm of x (len), scaled so that no square overflows.
double scaled_norm(const double* x, int len) {
  double big = 0.0;
  for (int i = 0; i < len; ++i) big = std::max(big, std::abs(x[i]));
  if (big == 0.0) return 0.0;
  double sum = 0.0;
  for (int i = 0; i < len; ++i) sum += (x[i] / big) * (x[i] / big);
  return big * std::sqrt(sum);
}

}  // namespace

std::int64_t tridiag_work_reals(int n) {
  const std::int64_t nn = n;
  return 6 * nn + 2 * static_cast<std::int64_t>(max_groups) * nn + nn * vectors_per_product;
}

std::int64_t tridiag_work_ints(int n) {
  return 2 * static_cast<std::int64_t>(half_work_ints(n - n / 2)) + 5 * static_cast<std::int64_t>(n);
}

int tridiag_lowest_pairs(int n, double* d, double* e, int m, double* w, double* z, std::int64_t ldz,
                         double* zt, double* work, int* iwork) {
  assert(n >= tridiag_split_min_order && m >= 1 && m <= n && ldz >= n);
  const int n1 = n / 2, n2 = n - n1;
  const std::int64_t nn = n;
  // Work: the merge vector by pole; the poles left after deflation, their
  // components and the roots; the recomputed components; the deflated
  // values; per group of roots the products and one difference vector; the
  // products of a group of eigenvectors.
  double* v = work;
  double* dk = v + nn;
  double* vk = dk + nn;
  double* lambda = vk + nn;
  double* vh = lambda + nn;
  double* deflated = vh + nn;
  double* products = deflated + nn;
  double* differences = products + max_groups * nn;
  double* formed = differences + max_groups * nn;
  int* half_iwork1 = iwork;
  int* half_iwork2 = half_iwork1 + half_work_ints(n2);
  // The poles in ascending order (later the deflated ones by value), the pole
  // of each pole left, the pole of each deflated value, the source of each
  // of the m lowest levels (root j as j, deflated value i as -1 - i), and the
  // level of each root wanted.
  int* order = half_iwork2 + half_work_ints(n2);
  int* pole_k = order + n;
  int* pole_deflated = pole_k + n;
  int* source = pole_deflated + n;
  int* level_of_root = source + n;

  merge_columns q;
  q.n1 = n1;
  q.n2 = n2;
  q.q1 = zt;
  q.q2 = zt + static_cast<std::int64_t>(n1) * n1;
  q.m1 = q.q2 + static_cast<std::int64_t>(n2) * n2;
  q.m2 = q.m1 + static_cast<std::int64_t>(n1) * n2;

  // The tear, and the halves solved whole: side by side on two threads (each
  // library call on its own thread) when z can hold the first half's work
  // while the second's is held where m1 and m2 will be, unless more than
  // four library threads would share each half's products. Both halves of
  // random tridiagonal forms (from dense symmetric matrices), milliseconds,
  // side by side against one after the other on the library threads:
  //   order  864, 4 threads:  10 against  17
  //   order 2048, 4 threads:  64 against  86;  8 threads: 69 to 84 against 81 to 85
  //   order 4000, 4 threads: 330 against 390; 8 threads: 355 against 311 to 323
  const double beta = e[n1 - 1];
  d[n1 - 1] -= std::abs(beta);
  d[n1] -= std::abs(beta);
  int half_info[2] = {0, 0};
  const auto solve_half = [&](int half, double* half_work) {
    if (half == 0)
      half_info[0] = lapack_stedc(n1, d, e, q.q1, n1, half_work, static_cast<int>(half_work_reals(n1)),
                                  half_iwork1, half_work_ints(n1));
    else
      half_info[1] = lapack_stedc(n2, d + n1, e + n1, q.q2, n2, half_work,
                                  static_cast<int>(half_work_reals(n2)), half_iwork2, half_work_ints(n2));
  };
  if (!in_parallel_task() && thread_count() > 1 && blas_threads_active() <= 4 &&
      ldz * m >= half_work_reals(n1)) {
    BlasOnCallers on_callers;
    parallel_for(
        2, [&](int task, int) { solve_half(task - 1, task == 1 ? z : q.m1); }, 2);
  } else {
    solve_half(0, q.m1);
    solve_half(1, q.m1);
  }
  if (half_info[0] != 0) return half_info[0];
  if (half_info[1] != 0) return half_info[1];

  // The merge vector and the poles in ascending order (each half's are).
  const double half_root = 1.0 / std::sqrt(2.0);
  for (int i = 0; i < n1; ++i) v[i] = q.q1[(n1 - 1) + static_cast<std::int64_t>(i) * n1] * half_root;
  const double lower_sign = beta < 0.0 ? -half_root : half_root;
  for (int i = 0; i < n2; ++i) v[n1 + i] = q.q2[static_cast<std::int64_t>(i) * n2] * lower_sign;
  const double rho = 2.0 * std::abs(beta);
  for (int k = 0, a = 0, b = n1; k < n; ++k) order[k] = (b >= n || (a < n1 && d[a] <= d[b])) ? a++ : b++;

  // Deflation, in ascending order of the poles.
  double d_max = 0.0, v_max = 0.0;
  for (int i = 0; i < n; ++i) {
    d_max = std::max(d_max, std::abs(d[i]));
    v_max = std::max(v_max, std::abs(v[i]));
  }
  const double tol = 8.0 * (std::numeric_limits<double>::epsilon() / 2.0) * std::max(d_max, v_max);
  int n_left = 0, n_deflated = 0;
  const auto deflate = [&](int pole, double value) {
    deflated[n_deflated] = value;
    pole_deflated[n_deflated++] = pole;
  };
  const auto keep = [&](int pole) {
    dk[n_left] = d[pole];
    vk[n_left] = v[pole];
    pole_k[n_left++] = pole;
  };
  if (rho * v_max <= tol) {
    for (int k = 0; k < n; ++k) deflate(order[k], d[order[k]]);
  } else {
    int pending = -1;
    for (int k = 0; k < n; ++k) {
      const int j = order[k];
      if (rho * std::abs(v[j]) <= tol) {
        deflate(j, d[j]);
        continue;
      }
      if (pending < 0) {
        pending = j;
        continue;
      }
      // The rotation that takes the pending pole's component to pole j.
      const double r = std::hypot(v[pending], v[j]);
      const double c = v[j] / r, s = -v[pending] / r;
      if (std::abs((d[j] - d[pending]) * c * s) <= tol) {
        v[j] = r;
        v[pending] = 0.0;
        q.rotate(pending, j, c, s);
        const double dp = d[pending] * c * c + d[j] * s * s;
        d[j] = d[pending] * s * s + d[j] * c * c;
        d[pending] = dp;
        deflate(pending, dp);
      } else {
        keep(pending);
      }
      pending = j;
    }
    if (pending >= 0) keep(pending);
  }
  const int n_k = n_left;

  // The roots, the differences of the lowest min(K, m) kept in z (column j
  // at z + j n, K reals) and the products over each group of roots.
  if (n_k > 0) {
    const double norm = scaled_norm(vk, n_k);
    for (int k = 0; k < n_k; ++k) vk[k] /= norm;
    const double rho_k = rho * norm * norm;
    const int kept = std::min(n_k, m);
    const int root_groups = groups_of(n_k), per_group = group_roots(n_k);
    int* group_info = source;
    for_groups(root_groups, root_work_per_pole * n_k * per_group, [&](int g) {
      double* product = products + g * nn;
      double* scratch = differences + g * nn;
      std::fill_n(product, n_k, 1.0);
      group_info[g] = 0;
      const int last = std::min(n_k, (g + 1) * per_group);
      for (int j = g * per_group; j < last; ++j) {
        double* delta = j < kept ? z + j * nn : scratch;
        const int info = lapack_laed4(n_k, j + 1, dk, vk, delta, rho_k, lambda[j]);
        if (info != 0) {
          group_info[g] = info;
          return;
        }
        if (n_k < 3) continue;
        for (int k = 0; k < n_k; ++k) product[k] *= k == j ? delta[k] : delta[k] / (dk[k] - dk[j]);
      }
    });
    for (int g = 0; g < root_groups; ++g)
      if (group_info[g] != 0) return group_info[g];
    if (n_k >= 3)
      for (int k = 0; k < n_k; ++k) {
        double p = products[k];
        for (int g = 1; g < root_groups; ++g) p *= products[g * nn + k];
        vh[k] = std::copysign(std::sqrt(std::max(-p, 0.0)), vk[k]);
      }
  }

  // The m lowest levels: the roots (ascending) merged with the deflated
  // values (sorted by value, then pole).
  for (int i = 0; i < n_deflated; ++i) order[i] = i;
  std::sort(order, order + n_deflated, [&](int a, int b) {
    return deflated[a] < deflated[b] || (deflated[a] == deflated[b] && pole_deflated[a] < pole_deflated[b]);
  });
  int n_roots = 0;
  for (int level = 0, b = 0; level < m; ++level) {
    if (b >= n_deflated || (n_roots < n_k && lambda[n_roots] <= deflated[order[b]])) {
      level_of_root[n_roots] = level;
      w[level] = lambda[n_roots];
      source[level] = n_roots++;
    } else {
      w[level] = deflated[order[b]];
      source[level] = -1 - order[b++];
    }
  }

  // The eigenvectors of the wanted roots in the poles' numbering (column j
  // at z + j n, n reals).
  const int vector_group = group_roots(n_roots);
  for_groups(groups_of(n_roots), 4.0 * n * vector_group, [&](int g) {
    double* u = differences + g * nn;
    const int last = std::min(n_roots, (g + 1) * vector_group);
    for (int j = g * vector_group; j < last; ++j) {
      double* col = z + j * nn;
      if (n_k == 1) {
        u[0] = 1.0;
      } else if (n_k == 2) {
        u[0] = col[0];
        u[1] = col[1];
      } else {
        for (int k = 0; k < n_k; ++k) u[k] = vh[k] / col[k];
        const double norm = scaled_norm(u, n_k);
        for (int k = 0; k < n_k; ++k) u[k] /= norm;
      }
      std::fill_n(col, n, 0.0);
      for (int k = 0; k < n_k; ++k) col[pole_k[k]] = u[k];
    }
  });

  // Q times them, the last group first: the product of root j goes to the
  // column of its level, at or after column j, whose storage holds only the
  // vectors of roots j and later.
  for (int last = n_roots; last > 0; last -= vectors_per_product) {
    const int first = std::max(0, last - vectors_per_product);
    const int cols = last - first;
    const double* u = z + first * nn;
    blas_gemm('N', 'N', n1, cols, n1, 1.0, q.q1, n1, u, n, 0.0, formed, n);
    blas_gemm('N', 'N', n2, cols, n2, 1.0, q.q2, n2, u + n1, n, 0.0, formed + n1, n);
    if (q.mixed) {
      blas_gemm('N', 'N', n1, cols, n2, 1.0, q.m2, n1, u + n1, n, 1.0, formed, n);
      blas_gemm('N', 'N', n2, cols, n1, 1.0, q.m1, n2, u, n, 1.0, formed + n1, n);
    }
    for (int j = first; j < last; ++j) std::copy_n(formed + (j - first) * nn, n, z + level_of_root[j] * ldz);
  }
  // The deflated levels' eigenvectors are columns of Q as they stand.
  for (int level = 0; level < m; ++level)
    if (source[level] < 0) q.copy(pole_deflated[-1 - source[level]], z + level * ldz);
  return 0;
}

}  // namespace korv
