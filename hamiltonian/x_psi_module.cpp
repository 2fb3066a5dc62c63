// Products of a stored block-sparse matrix with blocks of vectors on the rows of a list of atoms:
// dispatchers to the fixed-size kernels, the general kernel for any block sizes, and zeroing.
#include "hamiltonian/x_psi_module.hpp"

#include <algorithm>

namespace korv {

// Forwards each product unchanged to a kernel in xpsi_detail, with no checks at this level, so
// whatever the kernels require of list, no_max and the array shapes is up to the caller. The _r
// and _c entries differ only in the element type of the vectors; h is real in both, and the
// argument types select the kernel instance. The zeroing helpers work on raw arrays, independently
// of the products.
void x_psi_77_r(const sparse_1d_matrix_desc_type& desc, int n_list, const int* list, int no_max, bool uniform,
                const RealArray2& h, const RealArray2& x, RealArray2& y, double alpha) {
  xpsi_detail::x_psi_plain(desc, n_list, list, no_max, uniform, h, x, y, alpha);
}

void x_psi_77_c(const sparse_1d_matrix_desc_type& desc, int n_list, const int* list, int no_max, bool uniform,
                const RealArray2& h, const ComplexArray2& x, ComplexArray2& y, double alpha) {
  xpsi_detail::x_psi_plain(desc, n_list, list, no_max, uniform, h, x, y, alpha);
}

// Here w is a reference and so must exist, and no alpha can be passed, unlike in x_psi_gen_r.
void x_psi_cheby_77_r(const sparse_1d_matrix_desc_type& desc, int n_list, const int* list, int no_max,
                      bool uniform, const RealArray2& h, const RealArray2& x, const RealArray2& w,
                      RealArray2& y) {
  xpsi_detail::x_psi_cheby(desc, n_list, list, no_max, uniform, h, x, w, y);
}

void x_psi_cheby_77_c(const sparse_1d_matrix_desc_type& desc, int n_list, const int* list, int no_max,
                      bool uniform, const RealArray2& h, const ComplexArray2& x, const ComplexArray2& w,
                      ComplexArray2& y) {
  xpsi_detail::x_psi_cheby(desc, n_list, list, no_max, uniform, h, x, w, y);
}

// The uniform flag is dropped here, so it cannot affect the result; w goes on as a pointer, null
// included.
void x_psi_gen_r(const sparse_1d_matrix_desc_type& desc, int n_list, const int* list, int no_max,
                 bool /*uniform*/, const RealArray2& h, const RealArray2& x, RealArray2& y,
                 const RealArray2* w, double alpha) {
  xpsi_detail::x_psi_general(desc, n_list, list, no_max, h, x, y, w, alpha);
}

void x_psi_gen_c(const sparse_1d_matrix_desc_type& desc, int n_list, const int* list, int no_max,
                 bool /*uniform*/, const RealArray2& h, const ComplexArray2& x, ComplexArray2& y,
                 const ComplexArray2* w, double alpha) {
  xpsi_detail::x_psi_general(desc, n_list, list, no_max, h, x, y, w, alpha);
}

// n counts elements, not bytes; zero or negative n leaves a untouched.
void setzero_r(double* a, std::int64_t n) {
  if (n > 0) std::fill(a, a + n, 0.0);
}

// n counts complex elements: n = 3 clears six doubles.
void setzero_c(complex_t* a, std::int64_t n) {
  if (n > 0) std::fill(a, a + n, complex_t(0.0, 0.0));
}

}  // namespace korv
