// Tests of the block-sparse product kernels and of the products of the stored H and S with vector
// blocks, against dense matrix-vector products of the same matrices.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <vector>

#include "asserts.hpp"
#include "ham_test_support.hpp"
#include "hamiltonian/hamiltonian_module.hpp"
#include "hamiltonian/hs_psi_module.hpp"
#include "hamiltonian/tb_hs_module.hpp"
#include "hamiltonian/x_psi_module.hpp"

namespace korv::test {
namespace {

/// Products of a few hundred terms of order 10.
constexpr double tol_prod = 1e-12;

// Away from k = 0 the Bloch phases are complex, so im_h_ab and im_s_ab hold non-zero values. At
// the zone centre those stores are zero, and the products with them would be compared with zero
// matrices.
const Vec k_general = {0.21, -0.37, 0.12};

// One model and ion arrangement. masks holds one orbital set per species, and types gives the
// 1-based species of each of the three ions. In mixed_four_one the types {1, 2, 1} pick 4, 1 and 4
// orbitals, so n = 9.
struct ProductCase {
  const char* name;
  std::vector<int> masks;
  std::vector<int> types;
  /// orbitals of every ion when the model is uniform, 0 for a mixed model
  int fixed;
};

// GoogleTest finds the function by argument-dependent lookup and prints the case name in its
// messages instead of the raw bytes of the struct.
void PrintTo(const ProductCase& c, std::ostream* os) { *os << c.name; }

std::vector<ProductCase> product_cases() {
  return {{"four", {mask_sp}, {1, 1, 1}, 4},
          {"five", {mask_d}, {1, 1, 1}, 5},
          {"six", {mask_sd}, {1, 1, 1}, 6},
          {"nine", {mask_spd}, {1, 1, 1}, 9},
          {"mixed_four_one", {mask_sp, mask_s}, {1, 2, 1}, 0},
          {"mixed_nine_four", {mask_spd, mask_sp}, {2, 1, 2}, 0}};
}

/// y0 + alpha M x - w (w optional) with a dense M.
template <class M, class T>
Array<T, 2> dense_product(const Array<M, 2>& m, const Array<T, 2>& x, const Array<T, 2>& y0, T alpha,
                          const Array<T, 2>* w = nullptr) {
  // Works on a copy, so y0 stays usable as the starting value of further products.
  Array<T, 2> y = y0;
  // Takes n from the columns of m and uses it for the rows too, so m must be square and x and y0
  // need at least n rows.
  const std::int64_t n = m.extent(1);
  for (std::int64_t c = 1; c <= x.extent(2); ++c)
    for (std::int64_t i = 1; i <= n; ++i) {
      T s = T(0);
      for (std::int64_t j = 1; j <= n; ++j) s += m(i, j) * x(j, c);
      y(i, c) += alpha * s;
      // w is subtracted once per element and is not scaled by alpha.
      if (w) y(i, c) -= (*w)(i, c);
    }
  return y;
}

// Largest absolute difference, taken over the flat storage. Both arrays must have the same shape,
// because only the size of a bounds the loop; empty arrays give 0.
template <class T>
double diff_all(const Array<T, 2>& a, const Array<T, 2>& b) {
  double d = 0.0;
  for (std::int64_t q = 0; q < a.size(); ++q) d = std::max(d, std::abs(a.data()[q] - b.data()[q]));
  return d;
}

class ProductTest : public HamFiles, public ::testing::WithParamInterface<ProductCase> {
 protected:
  // The order matters: the system is made from the model, calc_hs_complex fills the block stores,
  // and only then can get_hs_ij_complex unfold them into dense form.
  void SetUp() override {
    HamFiles::SetUp();
    const ProductCase& c = GetParam();
    model = make_model(c.masks, true, 11);
    sys = make_system(*model, three_ion_cell(c.types), {k_general});
    calc_hs_complex(sys->ham, sys->ions(), sys->box, sys->kpt, 1);
    n = sys->n_dim();
    h = ComplexArray2(n, n);
    s = ComplexArray2(n, n);
    // The dense references come from the same stores that the kernels read. The tests therefore
    // check the multiplication, not the values of H and S.
    get_hs_ij_complex(sys->ham, sys->kpt, 1, &h, &s);
    h_re = RealArray2(n, n);
    h_im = RealArray2(n, n);
    // The kernels apply h_ab and im_h_ab as two separate real matrices, so each needs its own
    // dense reference.
    for (int j = 1; j <= n; ++j)
      for (int i = 1; i <= n; ++i) {
        h_re(i, j) = h(i, j).real();
        h_im(i, j) = h(i, j).imag();
      }
    // Ion numbers count from 1; the full list makes a kernel cover every block row.
    list = {1, 2, 3};
  }
  const sparse_1d_matrix_desc_type& desc() const { return sys->ham.desc; }
  int no_max() const { return model->no_max; }
  bool uniform() const { return model->uniform_size; }

  // Members are destroyed in reverse order, so sys goes before the model it was built from. Keep
  // this declaration order.
  std::unique_ptr<tb_model_type> model;
  std::unique_ptr<TestSystem> sys;
  int n = 0;
  ComplexArray2 h, s;
  RealArray2 h_re, h_im;
  std::vector<int> list;
};

TEST_P(ProductTest, ModelIsUniformExactlyForTheFixedSizes) {
  // fixed = 0 marks a mixed model; the largest orbital count is then left unchecked.
  EXPECT_EQ(uniform(), GetParam().fixed > 0);
  if (GetParam().fixed > 0) {
    EXPECT_EQ(no_max(), GetParam().fixed);
  }
}

TEST_P(ProductTest, RealKernelsMatchDenseProducts) {
  const ham_type& ham = sys->ham;
  const RealArray2 x = random_array<double>(n, 3, 1), y0 = random_array<double>(n, 3, 2),
                   w = random_array<double>(n, 3, 3);
  // The kernels add into their output, so both copies must start from the same y0 before they can
  // be compared.
  RealArray2 y = y0, yg = y0;
  x_psi_77_r(desc(), 3, list.data(), no_max(), uniform(), ham.h_ab, x, y, -0.7);
  EXPECT_LT(diff_all(y, dense_product(h_re, x, y0, -0.7)), tol_prod);
  x_psi_gen_r(desc(), 3, list.data(), no_max(), uniform(), ham.h_ab, x, yg, nullptr, -0.7);
  EXPECT_LT(diff_all(y, yg), 1e-14);

  y = y0;
  x_psi_77_r(desc(), 3, list.data(), no_max(), uniform(), ham.im_h_ab, x, y, 1.0);
  EXPECT_LT(diff_all(y, dense_product(h_im, x, y0, 1.0)), tol_prod);

  y = y0;
  yg = y0;
  // The Chebyshev form computes y0 + H x - w and takes no factor; the reference uses alpha = 1.
  x_psi_cheby_77_r(desc(), 3, list.data(), no_max(), uniform(), ham.h_ab, x, w, y);
  EXPECT_LT(diff_all(y, dense_product(h_re, x, y0, 1.0, &w)), tol_prod);
  // The factor is left out here. As yg must agree with y, the default has to act as 1.
  x_psi_gen_r(desc(), 3, list.data(), no_max(), uniform(), ham.h_ab, x, yg, &w);
  EXPECT_LT(diff_all(y, yg), 1e-14);
}

// A real store multiplies complex vectors here, so the real matrix acts on the real and imaginary
// parts separately. The factor 1.3 is real as well.
TEST_P(ProductTest, ComplexKernelsMatchDenseProducts) {
  const ham_type& ham = sys->ham;
  const ComplexArray2 x = random_array<complex_t>(n, 2, 4), y0 = random_array<complex_t>(n, 2, 5),
                      w = random_array<complex_t>(n, 2, 6);
  ComplexArray2 y = y0, yg = y0;
  x_psi_77_c(desc(), 3, list.data(), no_max(), uniform(), ham.h_ab, x, y, 1.3);
  EXPECT_LT(diff_all(y, dense_product(h_re, x, y0, complex_t(1.3))), tol_prod);
  x_psi_gen_c(desc(), 3, list.data(), no_max(), uniform(), ham.h_ab, x, yg, nullptr, 1.3);
  EXPECT_LT(diff_all(y, yg), 1e-14);

  y = y0;
  yg = y0;
  x_psi_cheby_77_c(desc(), 3, list.data(), no_max(), uniform(), ham.im_h_ab, x, w, y);
  EXPECT_LT(diff_all(y, dense_product(h_im, x, y0, complex_t(1.0), &w)), tol_prod);
  x_psi_gen_c(desc(), 3, list.data(), no_max(), uniform(), ham.im_h_ab, x, yg, &w);
  EXPECT_LT(diff_all(y, yg), 1e-14);

  // The real part of y depends on the real part of x only.
  ComplexArray2 xr = x, yr(n, 2), yx(n, 2);
  for (complex_t& v : xr.flat()) v = complex_t(v.real(), 0.0);
  x_psi_77_c(desc(), 3, list.data(), no_max(), uniform(), ham.h_ab, xr, yr, 1.0);
  x_psi_77_c(desc(), 3, list.data(), no_max(), uniform(), ham.h_ab, x, yx, 1.0);
  for (std::int64_t q = 0; q < yr.size(); ++q) {
    // Exact zero is required: real coefficients times zero imaginary parts leave nothing to round.
    EXPECT_EQ(yr.data()[q].imag(), 0.0);
    EXPECT_NEAR(yr.data()[q].real(), yx.data()[q].real(), 1e-14);
  }
}

TEST_P(ProductTest, PartialListsAndEmptyCallsTouchOnlyTheirRows) {
  const ham_type& ham = sys->ham;
  const RealArray2 x = random_array<double>(n, 2, 7), y0 = random_array<double>(n, 2, 8);
  RealArray2 y = y0;
  // With a count of 0 the list is not to be used, and y must keep its exact values.
  x_psi_77_r(desc(), 0, list.data(), no_max(), uniform(), ham.h_ab, x, y, 1.0);
  EXPECT_EQ(diff_all(y, y0), 0.0);
  // A block of zero columns has no values to compare; the call only has to return normally.
  RealArray2 none(n, 0), ynone(n, 0);
  x_psi_77_r(desc(), 3, list.data(), no_max(), uniform(), ham.h_ab, none, ynone, 1.0);
  // Ion 2 alone: column 1 of its store is passed as the first column.
  RealArray2 h2(static_cast<int>(ham.h_ab.extent(1)), 1);
  // Store columns follow the position in the ion list, not the ion number. With the list {2}, the
  // kernel looks for the blocks of ion 2 in column 1.
  for (std::int64_t l = 1; l <= ham.h_ab.extent(1); ++l) h2(l, 1) = ham.h_ab(l, 2);
  const int two[1] = {2};
  x_psi_77_r(desc(), 1, two, no_max(), uniform(), h2, x, y, 1.0);
  const RealArray2 full = dense_product(h_re, x, y0, 1.0);
  // First and last row of ion 2, both inclusive and 1-based. In mixed_four_one, ion 2 has one
  // orbital after the four of ion 1, so r0 = r1 = 5 and the other eight rows must stay untouched.
  const int r0 = desc().block_offset(2), r1 = r0 + desc().block_dim(2) - 1;
  for (int c = 1; c <= 2; ++c)
    for (int i = 1; i <= n; ++i) {
      if (i >= r0 && i <= r1) {
        EXPECT_NEAR(y(i, c), full(i, c), tol_prod);
      } else {
        EXPECT_EQ(y(i, c), y0(i, c));
      }
    }
}

// With S = A + iB and psi = u + iv, the real part of S psi is A u - B v and the imaginary part is
// A v + B u. The first call adds both A terms, the second both B terms with factors -1 and 1. Both
// calls add, so sr and si must start at zero.
TEST_P(ProductTest, OverlapOfComplexEigenvectorsBySplitStorage) {
  const ham_type& ham = sys->ham;
  const RealArray2 psi_r = random_array<double>(n, 4, 9), psi_i = random_array<double>(n, 4, 10);
  RealArray2 sr(n, 4), si(n, 4);
  hs_psi_r(ham, ham.s_ab, psi_r, sr, 1.0, &psi_i, &si, 1.0);
  hs_psi_r(ham, ham.im_s_ab, psi_i, sr, -1.0, &psi_r, &si, 1.0);
  ComplexArray2 psi(n, 4);
  for (int c = 1; c <= 4; ++c)
    for (int i = 1; i <= n; ++i) psi(i, c) = complex_t(psi_r(i, c), psi_i(i, c));
  const ComplexArray2 ref = dense_product(s, psi, ComplexArray2(n, 4), complex_t(1.0));
  double d = 0.0;
  for (int c = 1; c <= 4; ++c)
    for (int i = 1; i <= n; ++i) d = std::max(d, std::abs(complex_t(sr(i, c), si(i, c)) - ref(i, c)));
  EXPECT_LT(d, tol_prod);
}

TEST_P(ProductTest, ComplexMatrixProductsOnRecordsAndArrays) {
  const ham_type& ham = sys->ham;
  const ComplexArray2 x = random_array<complex_t>(n, 3, 12), w = random_array<complex_t>(n, 3, 13);
  const ComplexArray2 zero(n, 3);
  const ComplexArray2 hx = dense_product(h, x, zero, complex_t(1.0));
  // The Chebyshev reference is H x - w, without any starting y.
  const ComplexArray2 hxw = dense_product(h, x, zero, complex_t(1.0), &w);
  const ComplexArray2 sx = dense_product(s, x, zero, complex_t(1.0));

  c_matrix_type cx, cw, cy;
  cx.mat = x;
  cw.mat = w;
  cy.mat = random_array<complex_t>(n, 3, 14);  // old values must not survive
  // The output comes first in the plain products but last in the Chebyshev ones. Swapping records
  // of the same type would still compile.
  h_psi_cpsi(cy, ham, cx);
  EXPECT_LT(diff_all(cy.mat, hx), tol_prod);
  s_psi_cpsi(cy, ham, cx);
  EXPECT_LT(diff_all(cy.mat, sx), tol_prod);
  // cy still holds S x from the call before, so agreement with H x - w also shows that the old
  // content is replaced.
  h_psi_cheby_cpsi(ham, cx, cw, cy);
  EXPECT_LT(diff_all(cy.mat, hxw), tol_prod);
  ComplexArray2 y = random_array<complex_t>(n, 3, 15);
  h_psi_cheby_cmat(ham, x, w, y);
  EXPECT_LT(diff_all(y, hxw), tol_prod);

  // The same three products on split storage, with real and imaginary parts in separate arrays,
  // against the same complex references.
  ri_matrix_type rx, rw, ry;
  rx.rmat = RealArray2(n, 3);
  rx.imat = RealArray2(n, 3);
  rw.rmat = RealArray2(n, 3);
  rw.imat = RealArray2(n, 3);
  for (int c = 1; c <= 3; ++c)
    for (int i = 1; i <= n; ++i) {
      rx.rmat(i, c) = x(i, c).real();
      rx.imat(i, c) = x(i, c).imag();
      rw.rmat(i, c) = w(i, c).real();
      rw.imat(i, c) = w(i, c).imag();
    }
  ry.rmat = random_array<double>(n, 3, 16);
  ry.imat = random_array<double>(n, 3, 17);
  // Joins the two parts again before taking the modulus, so an error in either part shows up.
  auto split_diff = [&](const ri_matrix_type& r, const ComplexArray2& ref) {
    double d = 0.0;
    for (int c = 1; c <= 3; ++c)
      for (int i = 1; i <= n; ++i)
        d = std::max(d, std::abs(complex_t(r.rmat(i, c), r.imat(i, c)) - ref(i, c)));
    return d;
  };
  // Kept to prove that the product leaves its input unchanged, bit for bit.
  const RealArray2 xr_copy = rx.rmat;
  h_psi_ripsi(ry, ham, rx);
  EXPECT_LT(split_diff(ry, hx), tol_prod);
  EXPECT_EQ(diff_all(rx.rmat, xr_copy), 0.0);
  s_psi_ripsi(ry, ham, rx);
  EXPECT_LT(split_diff(ry, sx), tol_prod);
  h_psi_cheby_ripsi(ham, rx, rw, ry);
  EXPECT_LT(split_diff(ry, hxw), tol_prod);
}

TEST_P(ProductTest, RealWrappersGiveTheProductAlone) {
  const ham_type& ham = sys->ham;
  const RealArray2 x = random_array<double>(n, 2, 18), w = random_array<double>(n, 2, 19), zero(n, 2);
  RealArray2 y = random_array<double>(n, 2, 20);
  struct Part {
    const char* part;
    const RealArray2* dense;
  };
  for (const Part p : {Part{"", &h_re}, Part{"R", &h_re}, Part{"r", &h_re}, Part{"I", &h_im},
                       Part{"i", &h_im}, Part{"x", &h_im}}) {
    h_psi_rmat(y, ham, x, p.part);
    EXPECT_LT(diff_all(y, dense_product(*p.dense, x, zero, 1.0)), tol_prod) << p.part;
    h_psi_cheby_rmat(ham, x, w, y, p.part);
    EXPECT_LT(diff_all(y, dense_product(*p.dense, x, zero, 1.0, &w)), tol_prod) << p.part;
  }
  RealArray2 y1(n, 2), y2(n, 2);
  hs_psi_rmat(y1, ham, ham.s_ab, x);
  s_psi_rmat(y2, ham, x);
  // Exact equality: s_psi_rmat must do the same arithmetic as hs_psi_rmat given s_ab directly.
  EXPECT_EQ(diff_all(y1, y2), 0.0);
  // One vector through the one-column block.
  RealArray1 v(n), hv(n);
  for (int i = 1; i <= n; ++i) v(i) = x(i, 1);
  h_psi_one(hv, ham, v);
  h_psi_rmat(y, ham, x);
  for (int i = 1; i <= n; ++i) EXPECT_EQ(hv(i), y(i, 1));
  // hv still holds H v here, so the comparison below also shows that the one-vector form
  // overwrites its output.
  s_psi_one(hv, ham, v, "I");
  s_psi_rmat(y, ham, x, "I");
  for (int i = 1; i <= n; ++i) EXPECT_EQ(hv(i), y(i, 1));
  // Record forms.
  r_matrix_type rx, ry;
  rx.mat = x;
  ry.mat = random_array<double>(n, 2, 21);
  h_psi_rpsi(ry, ham, rx);
  EXPECT_LT(diff_all(ry.mat, dense_product(h_re, x, zero, 1.0)), tol_prod);
  r_matrix_type rw;
  rw.mat = w;
  h_psi_cheby_rpsi(ham, rx, rw, ry);
  EXPECT_LT(diff_all(ry.mat, dense_product(h_re, x, zero, 1.0, &w)), tol_prod);
}

// Unlike the wrappers, the cores keep what is in y. Adding H x and then -H x must lead back to y0
// up to rounding, which an overwriting core would fail.
TEST_P(ProductTest, CoresAddIntoTheirOutputs) {
  const ham_type& ham = sys->ham;
  const ComplexArray2 x = random_array<complex_t>(n, 2, 22), y0 = random_array<complex_t>(n, 2, 23);
  ComplexArray2 y = y0;
  hs_psi_c(ham, ham.h_ab, x, y);
  hs_psi_c(ham, ham.h_ab, x, y, -1.0);
  EXPECT_LT(diff_all(y, y0), 1e-13);
  const ComplexArray2 w = random_array<complex_t>(n, 2, 24);
  ComplexArray2 y2 = y0;
  y = y0;
  // The optional second set of x, w and output gets the same inputs as the first, so y and y2 must
  // be identical to the last bit.
  hs_psi_cheby_c(ham, ham.h_ab, x, w, y, &x, &w, &y2);
  EXPECT_LT(diff_all(y, dense_product(h_re, x, y0, complex_t(1.0), &w)), tol_prod);
  EXPECT_EQ(diff_all(y, y2), 0.0);
}

// The case names become part of the test names, so they must be unique and use only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Models, ProductTest, ::testing::ValuesIn(product_cases()),
                         [](const ::testing::TestParamInfo<ProductCase>& info) { return info.param.name; });

TEST(SetZeroTest, ClearsExactlyTheFirstElements) {
  std::vector<double> a = {1.0, 2.0, 3.0};
  setzero_r(a.data(), 2);
  EXPECT_EQ(a, (std::vector<double>{0.0, 0.0, 3.0}));
  // Counts of 0 and -1 must clear nothing, so the 3.0 under the pointer survives.
  setzero_r(a.data() + 2, 0);
  setzero_r(a.data() + 2, -1);
  EXPECT_EQ(a[2], 3.0);
  std::vector<complex_t> c = {{1.0, 1.0}, {2.0, 2.0}};
  setzero_c(c.data(), 1);
  EXPECT_EQ(c[0], complex_t(0.0));
  EXPECT_EQ(c[1], complex_t(2.0, 2.0));
}

using ProductDeathTest = ProductTest;

// x has n rows and y has n + 3. The fixed-size kernel must stop on the mismatch instead of writing
// with the wrong column stride.
TEST_P(ProductDeathTest, FixedKernelRefusesVectorsOfAnotherLeadingDimension) {
  // Without asserts nothing would end the process, and the death expectation would fail.
  if (!asserts_checked) GTEST_SKIP() << "the array bounds checks are asserts, compiled out in this build";
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  const ham_type& ham = sys->ham;
  const RealArray2 x = random_array<double>(n, 2, 25);
  RealArray2 y(n + 3, 2);
  EXPECT_DEATH(x_psi_77_r(desc(), 3, list.data(), no_max(), uniform(), ham.h_ab, x, y, 1.0), "");
}

/// The fixed-size models; the general kernel takes each array's own row count.
std::vector<ProductCase> fixed_cases() {
  // Filters on fixed > 0, which leaves the cases with 4, 5, 6 and 9 orbitals.
  std::vector<ProductCase> v;
  for (const ProductCase& c : product_cases())
    if (c.fixed > 0) v.push_back(c);
  return v;
}

// The alias gives the death test a suite name of its own, so it can run on the uniform models
// alone while ProductTest keeps all six.
INSTANTIATE_TEST_SUITE_P(Models, ProductDeathTest, ::testing::ValuesIn(fixed_cases()),
                         [](const ::testing::TestParamInfo<ProductCase>& info) { return info.param.name; });

}  // namespace
}  // namespace korv::test
