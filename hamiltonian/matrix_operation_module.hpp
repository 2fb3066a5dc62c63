// Operations on whole dense matrices: element-wise trace products and the ring product A^T B.
#pragma once

#include <cstdint>

#include "core/types_module.hpp"

namespace korv {

/// Sum over all elements of A(i, j) B(i, j) (the trace of A^T B), by one BLAS
/// dot product over the storage of both arrays. B must have the shape of A.
double trace_ab_mat(const RealArray2& a, const RealArray2& b);

/// Sum of a(i) b(i) over the elements of a, by one BLAS dot product; b must be
/// at least as long as a.
double trace_ab_vec(const RealArray1& a, const RealArray1& b);

/// Sum of a[i] b[i] over n consecutive values of each (a slab of a larger
/// array), by one BLAS dot product; 0 for n <= 0.
double trace_ab_n(std::int64_t n, const double* a, const double* b);

/// The sum of trace_ab_mat, unrolled by hand over groups of four rows with
/// four separate partial sums; the remaining rows of a column go to the first
/// partial sums in order.
double trace_ab_hand(const RealArray2& a, const RealArray2& b);

/// The same sum with four partial sums over groups of four rows; rows past the
/// last row of A in the final group contribute nothing.
double trace_ab_4(const RealArray2& a, const RealArray2& b);

/// The same sum with two partial sums over pairs of rows; a row past the last
/// row of A in the final pair contributes nothing.
double trace_ab_2(const RealArray2& a, const RealArray2& b);

/// C := A^T B (C n x n, A and B k x n) by the schedule of a ring of n
/// positions: at step p position j meets column 1 + ((j + p - 2) mod n) of A,
/// the column a ring shift brings it, with its own column j of B, and fills
/// C(q, j) of the p-th cyclic diagonal, each element one dot product summed
/// from row 1 up. A and B of different shapes stop the program with a line on
/// "ERRKORV" and no fatal report.
void ring_matmul_trans(RealArray2& c, const RealArray2& a, const RealArray2& b);

}  // namespace korv
