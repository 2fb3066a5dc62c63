// The lowest eigenpairs of a symmetric tridiagonal matrix by divide and conquer whose last merge
// builds the wanted eigenvectors only.
#pragma once

#include <cstdint>

namespace korv {

/// Order from which the in-place solve takes the pairs of its tridiagonal
/// form from tridiag_lowest_pairs instead of divide and conquer on the whole
/// form (dstedc), which builds all n eigenvectors and needs n^2 reals of
/// workspace beside them.
inline constexpr int tridiag_split_min_order = 64;

/// Reals of work of tridiag_lowest_pairs at order n.
std::int64_t tridiag_work_reals(int n);
/// Integers of work of tridiag_lowest_pairs at order n.
std::int64_t tridiag_work_ints(int n);

/// The lowest m eigenpairs (1 <= m <= n) of the symmetric tridiagonal matrix
/// of order n >= tridiag_split_min_order with diagonal d (n) and off-diagonal
/// e (n - 1); both are destroyed. The matrix is torn in two halves, each
/// solved whole by divide and conquer; their rank-one merge finds every root
/// of its secular equation but forms only the eigenvectors of the m lowest
/// levels, straight into z. Eigenvalues ascending into w (m), unit
/// eigenvectors into the columns of z (n x m, leading dimension ldz >= n,
/// ldz * m reals, also used as work before the vectors are written); zt: n^2
/// reals of work; work and iwork: tridiag_work_reals(n) and
/// tridiag_work_ints(n). Outside the tasks of parallel_for the two halves and
/// the roots are shared by the run's threads; the products over the roots are
/// taken in groups fixed by the number of roots left after deflation alone,
/// so the thread count does not change them. Returns 0, or the info of the
/// library routine that failed.
int tridiag_lowest_pairs(int n, double* d, double* e, int m, double* w, double* z, std::int64_t ldz,
                         double* zt, double* work, int* iwork);

}  // namespace korv
