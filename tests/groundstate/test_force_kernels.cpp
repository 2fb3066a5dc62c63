// Tests of the force and stress accumulation kernels on random data over real block patterns:
// every fixed-size kernel against the general path, the density-matrix route against the
// eigenvector route, the complex twins against their four real calls, the boost mask, and the
// edge cases of empty lists.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "../hamiltonian/ham_test_support.hpp"
#include "groundstate/acum_delem_module.hpp"
#include "groundstate/eig_forces_module.hpp"
#include "hamiltonian/matrix_module.hpp"

namespace korv::test {
namespace {

/// Agreement of two orders of summation of the same products.
constexpr double tol_round = 1e-11;

/// A block pattern with random derivative blocks, random eigenvectors and weights.
struct KernelData {
  std::unique_ptr<tb_model_type> model;
  std::unique_ptr<TestSystem> sys;
  pdist_type row_dist, col_dist;
  // psi.desc points at this member, so a copied or moved KernelData would still refer to the old
  // object. make_data therefore builds it on the heap and hands out the pointer.
  matrix_desc_type desc;
  ri_matrix_type psi;
  std::vector<double> w;
  int n_ions = 0;

  ham_type& ham() { return sys->ham; }
  const sparse_1d_matrix_desc_type& sd() { return sys->ham.desc; }
  // Global ion numbers of the local block rows, indexed from 1. The kernels take it together with
  // n_list(), and a length of 0 makes them do nothing.
  const IntArray1& list() { return sys->ham.desc.major_dist->l2g; }
  int n_list() { return sys->ham.desc.major_dist->l_n; }
};

void fill_random(RealArray3& a, Numbers& rnd) {
  for (double& x : a.flat()) x = rnd(-1.0, 1.0);
}

/// Five ions of two species in a triclinic cell.
Geometry five_ions() {
  Geometry g;
  g.lat = {Vec{4.1, 0.0, 0.0}, Vec{0.9, 3.8, 0.0}, Vec{0.6, 0.4, 4.4}};
  g.pos = {{0.1, 0.2, 0.1}, {1.8, 1.3, 1.5}, {2.9, 2.4, 2.6}, {0.7, 2.9, 3.3}, {3.2, 0.6, 1.9}};
  g.type = {1, 2, 1, 1, 2};
  g.r_cut = 3.6;
  return g;
}

/// Eighteen ions of two species on a shaken 3 x 3 x 2 grid: many rows of
/// blocks, each ion with neighbours shared with some of the others and not
/// with the rest.
Geometry eighteen_ions() {
  Geometry g;
  g.lat = {Vec{7.3, 0.0, 0.0}, Vec{0.8, 6.9, 0.0}, Vec{0.5, 0.7, 7.6}};
  // The fixed seed gives the same shaken grid in each run.
  Numbers rnd(5);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      for (int k = 0; k < 2; ++k) {
        // Fractional coordinates, turned into Cartesian ones with the lattice vectors below. For i
        // = j = k = 0 they are 1/12, 1/12 and 1/8, which puts the ion at (0.7375, 0.6625, 0.95)
        // before the shift of up to 0.3 along each axis.
        const double a = (i + 0.25) / 3.0, b = (j + 0.25) / 3.0, c = (k + 0.25) / 2.0;
        g.pos.push_back(Vec{a * 7.3 + b * 0.8 + c * 0.5 + rnd(-0.3, 0.3), b * 6.9 + c * 0.7 + rnd(-0.3, 0.3),
                            c * 7.6 + rnd(-0.3, 0.3)});
      }
  // Indices 0, 3, 6 and so on become species 2: six ions of the eighteen.
  for (std::size_t i = 0; i < g.pos.size(); ++i) g.type.push_back(i % 3 == 0 ? 2 : 1);
  g.r_cut = 3.6;
  return g;
}

// Builds a system at the single k-point zero, keeps its block pattern and overwrites the
// derivative blocks with random numbers. The kernels only sum products, so the data need not be
// physical, and random values leave no symmetry that could hide a misplaced index. Equal arguments
// give equal data.
std::unique_ptr<KernelData> make_data(const std::vector<int>& masks, bool non_orth, int n_states,
                                      unsigned seed, const Geometry& g = five_ions()) {
  auto d = std::make_unique<KernelData>();
  d->model = make_model(masks, non_orth, seed);
  d->sys = make_system(*d->model, g, {Vec{0.0, 0.0, 0.0}});
  d->n_ions = static_cast<int>(g.pos.size());
  const int n_dim = d->sys->n_dim();
  Numbers rnd(seed + 11);
  ham_type& ham = d->ham();
  fill_random(ham.dh_ab, rnd);
  fill_random(ham.im_dh_ab, rnd);
  fill_random(ham.dh_aa, rnd);
  // The overlap derivatives are filled for non-orthogonal models alone; tests on orthogonal ones
  // must not count on them.
  if (non_orth) {
    fill_random(ham.ds_ab, rnd);
    fill_random(ham.im_ds_ab, rnd);
  }
  pdist_init(d->row_dist, n_dim, 1, 1, 0, "bl");
  pdist_init(d->col_dist, n_states, 1, 1, 0, "bc");
  IntArray1 rows(n_dim), cols(n_states);
  rows.fill(1);
  cols.fill(1);
  // The descriptor has to be attached before ri_matrix_init_allocate is called on psi.
  d->psi.desc = &d->desc;
  ri_matrix_init_allocate(d->psi, n_dim, n_states, d->row_dist, d->col_dist, rows, cols);
  for (double& x : d->psi.rmat.flat()) x = rnd(-1.0, 1.0);
  for (double& x : d->psi.imat.flat()) x = rnd(-1.0, 1.0);
  d->w.resize(static_cast<std::size_t>(n_states));
  // Strictly positive weights, so that each state contributes unless a test sets its weight to
  // zero.
  for (double& x : d->w) x = rnd(0.1, 2.0);
  return d;
}

using Forces = std::vector<double>;

/// A zeroed (3, N) force array and its view.
struct ForceArray {
  RealArray2 a;
  explicit ForceArray(int n) : a(3, n) {}
  // The view points into a, so it is valid only while this ForceArray lives.
  Level3View<double> view() { return {a.data(), static_cast<int>(a.extent(2))}; }
};

// Runs over the size of x, so y must be at least as large. Two empty arrays give 0.
double max_abs_diff(const RealArray2& x, const RealArray2& y) {
  double m = 0.0;
  for (std::int64_t k = 0; k < x.size(); ++k) m = std::max(m, std::abs(x.data()[k] - y.data()[k]));
  return m;
}

// Used mainly to show that a reference result is clearly non-zero, since two routes that both
// yield zero would agree trivially. It also sets the scale of the relative tolerances.
double max_abs(const RealArray2& x) {
  double m = 0.0;
  for (std::int64_t k = 0; k < x.size(); ++k) m = std::max(m, std::abs(x.data()[k]));
  return m;
}

// Both species get the same mask, which makes the orbital count uniform. no_max is the count this
// gives: 4 for sp, 5 for d, 6 for sd and 9 for spd.
struct SizeCase {
  const char* name;
  std::vector<int> masks;
  int no_max;
};

void PrintTo(const SizeCase& c, std::ostream* os) { *os << c.name; }

class FixedSize : public HamFiles, public ::testing::WithParamInterface<SizeCase> {};

// Each kernel runs twice on the same data, differing only in the flag after no_max: true for the
// fixed-size path, false for the general one.
TEST_P(FixedSize, KernelsAgreeWithTheGeneralPath) {
  const SizeCase& sc = GetParam();
  auto d = make_data(sc.masks, true, 7, 3);
  // Fixed sizes apply only when all ions have equally many orbitals. If the model were not
  // uniform, the comparison would not be the intended one.
  ASSERT_TRUE(d->model->uniform_size);
  ASSERT_EQ(d->model->no_max, sc.no_max);
  ham_type& ham = d->ham();
  const RealArray2 &re = d->psi.rmat, &im = d->psi.imat;
  const std::span<const double> w(d->w);

  // The Hamiltonian and the overlap derivatives are taken in turn, each time with the same on-site
  // blocks.
  for (const RealArray3* dx : {&ham.dh_ab, &ham.ds_ab}) {
    std::array<double, 3> s_fixed{}, s_gen{};
    stress_diag_r(d->sd(), d->desc, d->list(), d->n_list(), re, im, sc.no_max, true, s_fixed, w, 0.7, *dx,
                  &ham.dh_aa);
    stress_diag_r(d->sd(), d->desc, d->list(), d->n_list(), re, im, sc.no_max, false, s_gen, w, 0.7, *dx,
                  &ham.dh_aa);
    for (int c = 0; c < 3; ++c) {
      // Keeps the comparison from passing on two vanishing sums.
      EXPECT_GT(std::abs(s_gen[c]), 1e-3);
      // The tolerance is absolute for small components and relative for large ones, since only the
      // order of summation may differ.
      EXPECT_NEAR(s_fixed[c], s_gen[c], tol_round * (1.0 + std::abs(s_gen[c]))) << "stress component " << c;
    }

    ForceArray f_fixed(d->n_ions), f_gen(d->n_ions);
    acum_diag_r(d->sd(), d->desc, d->list(), d->n_list(), re, im, sc.no_max, true, f_fixed.view(), w, 0.7,
                *dx, &ham.dh_aa);
    acum_diag_r(d->sd(), d->desc, d->list(), d->n_list(), re, im, sc.no_max, false, f_gen.view(), w, 0.7, *dx,
                &ham.dh_aa);
    EXPECT_GT(max_abs(f_gen.a), 1e-3);
    EXPECT_LT(max_abs_diff(f_fixed.a, f_gen.a), tol_round * (1.0 + max_abs(f_gen.a)));
  }
}

INSTANTIATE_TEST_SUITE_P(OrbitalCounts, FixedSize,
                         ::testing::Values(SizeCase{"four", {mask_sp, mask_sp}, 4},
                                           SizeCase{"five", {mask_d, mask_d}, 5},
                                           SizeCase{"six", {mask_sd, mask_sd}, 6},
                                           SizeCase{"nine", {mask_spd, mask_spd}, 9}),
                         [](const auto& info) { return std::string(info.param.name); });

class Kernels : public HamFiles {};

TEST_F(Kernels, DensityMatrixRouteEqualsEigenvectorRoute) {
  // A mixed model (four and one orbitals) and a uniform one (fixed kernels).
  for (const std::vector<int>& masks :
       {std::vector<int>{mask_sp, mask_s}, std::vector<int>{mask_sp, mask_sp}}) {
    auto d = make_data(masks, true, 6, 5);
    ham_type& ham = d->ham();
    const tb_model_type& model = *d->model;
    const std::span<const double> w(d->w);
    std::vector<double> beta(d->w.size());
    // Weights for the overlap terms, deliberately not a multiple of w: 0.1 maps to 0.013 and 2.0
    // to -0.69. Using w in place of beta, or a wrong sign, would change the result.
    for (std::size_t k = 0; k < beta.size(); ++k) beta[k] = -0.37 * d->w[k] + 0.05;

    // Eigenvector route: the eight real calls.
    ForceArray f_vec(d->n_ions);
    eig_forces_ri(ham, 0, d->psi, f_vec.view(), w, beta, 1.0);
    std::array<double, 3> s_vec{};
    eig_stress_ri(ham, 0, d->psi, s_vec, w, beta, 1.0);

    // Density-matrix route.
    RealArray2 dm_re(ham.h_ab), dm_im(ham.h_ab), db_re(ham.h_ab), db_im(ham.h_ab);
    RealArray1 diag(d->sys->n_dim());
    // Only the call with w asks for the diagonal, because the on-site term belongs to the
    // Hamiltonian part.
    setup_dh_dm_c(ham, d->psi, dm_re, dm_im, w, &diag);
    setup_dh_dm_c(ham, d->psi, db_re, db_im, beta);
    ForceArray f_dm(d->n_ions);
    const int no = model.no_max;
    const bool u = model.uniform_size;
    // The four calls add up the real part of density times derivative: Re((x + iy)(u + iv)) = xu -
    // yv, hence the factor -1 for the imaginary blocks. The on-site pair goes to the first call
    // alone, otherwise that term would be counted again.
    acum_dm_r(d->sd(), d->list(), d->n_list(), no, u, 1.0, f_dm.view(), dm_re, ham.dh_ab, &diag, &ham.dh_aa);
    acum_dm_r(d->sd(), d->list(), d->n_list(), no, u, -1.0, f_dm.view(), dm_im, ham.im_dh_ab);
    acum_dm_r(d->sd(), d->list(), d->n_list(), no, u, 1.0, f_dm.view(), db_re, ham.ds_ab);
    acum_dm_r(d->sd(), d->list(), d->n_list(), no, u, -1.0, f_dm.view(), db_im, ham.im_ds_ab);
    EXPECT_GT(max_abs(f_vec.a), 1e-2);
    EXPECT_LT(max_abs_diff(f_dm.a, f_vec.a), tol_round * (1.0 + max_abs(f_vec.a)));

    std::array<double, 3> s_dm{};
    // Same signs and same single on-site term as for the forces, summed into three stress
    // components.
    acum_dm_stress_r(d->sd(), d->list(), d->n_list(), 1.0, s_dm, dm_re, ham.dh_ab, &diag, &ham.dh_aa);
    acum_dm_stress_r(d->sd(), d->list(), d->n_list(), -1.0, s_dm, dm_im, ham.im_dh_ab);
    acum_dm_stress_r(d->sd(), d->list(), d->n_list(), 1.0, s_dm, db_re, ham.ds_ab);
    acum_dm_stress_r(d->sd(), d->list(), d->n_list(), -1.0, s_dm, db_im, ham.im_ds_ab);
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(s_dm[c], s_vec[c], tol_round * (1.0 + std::abs(s_vec[c])));
  }
}

// Every block is the weighted outer product summed over the states, for
// complex eigenvectors and for real ones (the zone centre, whose blocks come
// from their own products: ions of 1, 4, 6 and 9 orbitals in turn, the
// imaginary blocks zero), and the diagonal the weighted densities.
TEST_F(Kernels, DensityMatrixBlocksAreTheWeightedOuterProducts) {
  struct Case {
    std::vector<int> masks;
    bool real;
    int ions = 5;
  };
  for (const Case& c : {Case{{mask_sp, mask_s}, false}, Case{{mask_sp, mask_s}, true}, Case{{mask_sd, mask_spd}, true},
                        Case{{mask_sp, mask_spd}, false, 18}, Case{{mask_sp, mask_spd}, true, 18}}) {
    SCOPED_TRACE(std::string(c.real ? "real" : "complex") + ", " + std::to_string(c.ions) + " ions");
    auto d = make_data(c.masks, false, 5, 9, c.ions == 18 ? eighteen_ions() : five_ions());
    ham_type& ham = d->ham();
    // Without an imaginary array the eigenvectors count as real, which sends setup_dh_dm_c down
    // its separate route for real vectors.
    if (c.real) d->psi.imat.deallocate();
    RealArray2 dm_re(ham.h_ab), dm_im(ham.h_ab);
    // A non-zero start value exposes block entries that are not written, including imaginary
    // blocks that should become zero.
    dm_re.fill(7.0);
    dm_im.fill(7.0);
    RealArray1 diag(d->sys->n_dim());
    std::vector<double> w = d->w;
    w[2] = 0.0;  // a state without weight is skipped
    // The portable kernels first, then those for AVX2 processors (where the
    // processor has AVX2): the same digits.
    set_density_kernels_vectorised(false);
    setup_dh_dm_c(ham, d->psi, dm_re, dm_im, w, &diag);
    const RealArray2 portable_re = dm_re, portable_im = dm_im;
    // The switch lies outside the data and stays on after the last case. The second run reuses the
    // same arrays, which is why the portable result is copied first.
    set_density_kernels_vectorised(true);
    setup_dh_dm_c(ham, d->psi, dm_re, dm_im, w, &diag);
    for (std::int64_t e = 0; e < dm_re.size(); ++e) {
      // Exact equality, not a tolerance: both kernel sets must perform the same rounding.
      ASSERT_EQ(dm_re.data()[e], portable_re.data()[e]) << "element " << e;
      ASSERT_EQ(dm_im.data()[e], portable_im.data()[e]) << "element " << e;
    }
    const sparse_1d_matrix_desc_type& sd = d->sd();
    const RealArray2& re = d->psi.rmat;
    // Supplies a zero imaginary part for real vectors, whose imat has been deallocated and must
    // not be read.
    auto psi = [&](int q, int m1) {
      return complex_t(re(q, m1), c.real ? 0.0 : d->psi.imat(q, m1));
    };
    double m = 0.0, largest = 0.0;
    // il is the local column of the density blocks and i the ion it belongs to; block offsets and
    // dimensions are looked up by i, the stored values by il.
    for (int il = 1; il <= d->n_list(); ++il) {
      const int i = d->list()(il);
      for (int j = 1; j <= sd.n_blocks(i); ++j) {
        // Start of block j within the column. The inner loop over a moves p fastest, so a block of
        // 4 by 6 orbitals stores its 24 values in six runs of four.
        int p = sd.ublock_offset(j, i);
        for (int b = 0; b < sd.sblock_dim(j, i); ++b)
          for (int a = 0; a < sd.block_dim(i); ++a, ++p) {
            complex_t z = 0.0;
            for (std::size_t s = 0; s < w.size(); ++s) {
              const int m1 = static_cast<int>(s) + 1;
              // The reference value is the sum over states of w conj(psi_a) psi_b, with a on ion i
              // and b on its neighbour j. States are numbered from 1 in psi but from 0 in w.
              z += w[s] * std::conj(psi(sd.block_offset(i) + a, m1)) * psi(sd.sblock_offset(j, i) + b, m1);
            }
            m = std::max(m, std::abs(complex_t(dm_re(p, il), dm_im(p, il)) - z));
            largest = std::max(largest, std::abs(z));
          }
      }
    }
    // Makes sure that the small error is measured against blocks that are not themselves close to
    // zero.
    EXPECT_GT(largest, 1e-2);
    EXPECT_LT(m, 1e-13);
    for (int q = 1; q <= d->sys->n_dim(); ++q) {
      double t = 0.0;
      // std::norm is the squared modulus, so this sums w |psi|^2 without a square root.
      for (std::size_t s = 0; s < w.size(); ++s) t += w[s] * std::norm(psi(q, static_cast<int>(s) + 1));
      EXPECT_NEAR(diag(q), t, 1e-13);
    }
  }
}

TEST_F(Kernels, ComplexTwinsEqualTheirFourRealCalls) {
  auto d = make_data({mask_sp, mask_sd}, false, 4, 13);
  ham_type& ham = d->ham();
  const std::span<const double> w(d->w);
  c_matrix_type cpsi;
  cpsi.desc = &d->desc;
  c_matrix_allocate_only(cpsi);
  // Joins the two real arrays into one complex array element by element, so both routes start from
  // identical eigenvectors.
  for (int j = 1; j <= d->desc.l_n_col; ++j)
    for (int q = 1; q <= d->desc.l_n_row; ++q)
      cpsi.mat(q, j) = complex_t(d->psi.rmat(q, j), d->psi.imat(q, j));
  // Zero weights for the overlap terms, as this model is orthogonal and has no overlap derivatives
  // filled.
  std::vector<double> beta(d->w.size(), 0.0);

  ForceArray f_ri(d->n_ions), f_c(d->n_ions);
  eig_forces_ri(ham, 0, d->psi, f_ri.view(), w, beta, 0.8);
  eig_forces_c(ham, 0, cpsi, f_c.view(), w, beta, 0.8);
  EXPECT_GT(max_abs(f_ri.a), 1e-2);
  EXPECT_LT(max_abs_diff(f_ri.a, f_c.a), tol_round * (1.0 + max_abs(f_ri.a)));

  std::array<double, 3> s_ri{}, s_c{};
  eig_stress_ri(ham, 0, d->psi, s_ri, w, beta, 0.8);
  eig_stress_c(ham, 0, cpsi, s_c, w, beta, 0.8);
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(s_c[c], s_ri[c], tol_round * (1.0 + std::abs(s_ri[c])));
}

TEST_F(Kernels, RealRoutesAndOnSiteTerms) {
  auto d = make_data({mask_sp, mask_s}, true, 5, 17);
  ham_type& ham = d->ham();
  // Set to zero but kept allocated, so the real-and-imaginary drivers still have an array to work
  // on while the vectors equal those of rpsi.
  d->psi.imat.fill(0.0);
  const std::span<const double> w(d->w);
  std::vector<double> beta(d->w.size());
  for (std::size_t k = 0; k < beta.size(); ++k) beta[k] = 0.3 - d->w[k];
  r_matrix_type rpsi;
  rpsi.desc = &d->desc;
  rpsi.mat = d->psi.rmat;

  // Real eigenvectors: the real drivers equal the real-and-imaginary ones.
  ForceArray f_ri(d->n_ions), f_r(d->n_ions);
  eig_forces_ri(ham, 0, d->psi, f_ri.view(), w, beta, 1.0);
  eig_forces_r(ham, 0, rpsi, f_r.view(), w, beta, 1.0);
  EXPECT_LT(max_abs_diff(f_ri.a, f_r.a), tol_round * (1.0 + max_abs(f_ri.a)));
  std::array<double, 3> s_ri{}, s_r{};
  eig_stress_ri(ham, 0, d->psi, s_ri, w, beta, 1.0);
  eig_stress_r(ham, 0, rpsi, s_r, w, beta, 1.0);
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(s_r[c], s_ri[c], tol_round * (1.0 + std::abs(s_ri[c])));

  // The on-site term straight from the eigenvectors equals that of the
  // diagonal density, and the eigenvector kernel's on-site term alike.
  RealArray2 dm_re(ham.h_ab), dm_im(ham.h_ab);
  RealArray1 diag(d->sys->n_dim());
  setup_dh_dm_c(ham, d->psi, dm_re, dm_im, w, &diag);
  // A zero density removes the two-centre part of acum_dm_r, leaving the on-site term from diag
  // for comparison.
  RealArray2 zero(ham.h_ab);
  zero.fill(0.0);
  ForceArray f_aa(d->n_ions), f_diag(d->n_ions), f_vec(d->n_ions);
  // Needs no density matrix: it forms the on-site term from the eigenvectors and weights directly.
  // Ions have four or one orbitals here, hence the maximum 4 and the flag false.
  acum_dm_aa_r(d->sd(), d->list(), d->n_list(), 4, false, w, 1.3, f_aa.view(), d->psi.rmat, ham.dh_aa);
  acum_dm_r(d->sd(), d->list(), d->n_list(), 4, false, 1.3, f_diag.view(), zero, ham.dh_ab, &diag,
            &ham.dh_aa);
  // The counterpart for the eigenvector kernel, which has no density to zero: vanishing pair
  // derivatives leave its on-site term alone.
  RealArray3 dx_zero(ham.dh_ab);
  dx_zero.fill(0.0);
  acum_diag_r(d->sd(), d->desc, d->list(), d->n_list(), d->psi.rmat, d->psi.rmat, 4, false, f_vec.view(), w,
              1.3, dx_zero, &ham.dh_aa);
  EXPECT_GT(max_abs(f_aa.a), 1e-2);
  EXPECT_LT(max_abs_diff(f_aa.a, f_diag.a), tol_round * (1.0 + max_abs(f_aa.a)));
  EXPECT_LT(max_abs_diff(f_aa.a, f_vec.a), tol_round * (1.0 + max_abs(f_aa.a)));
}

TEST_F(Kernels, BoostMaskScalesOnlyMarkedIons) {
  auto d = make_data({mask_sp, mask_s}, false, 5, 21);
  ham_type& ham = d->ham();
  RealArray2 dm_re(ham.h_ab), dm_im(ham.h_ab);
  RealArray1 diag(d->sys->n_dim());
  setup_dh_dm_c(ham, d->psi, dm_re, dm_im, d->w, &diag);
  // Marks ions 2 and 5; the loop at the end expects the others to keep their plain force.
  LogArray1 boost(d->n_ions);
  boost(2) = true;
  boost(5) = true;
  ForceArray f_plain(d->n_ions), f_half(d->n_ions), f_zero(d->n_ions);
  acum_dm_r(d->sd(), d->list(), d->n_list(), 4, false, 1.0, f_plain.view(), dm_re, ham.dh_ab, &diag,
            &ham.dh_aa);
  // The same sum as f_plain, with factor 0.5 for marked ions; the next call uses 0.0. Both the
  // pair and the on-site terms of a marked ion must be scaled.
  acum_dm_boost_r(d->sd(), d->list(), d->n_list(), 4, false, 1.0, f_half.view(), dm_re, ham.dh_ab, 0.5, boost,
                  &diag, &ham.dh_aa);
  acum_dm_boost_r(d->sd(), d->list(), d->n_list(), 4, false, 1.0, f_zero.view(), dm_re, ham.dh_ab, 0.0, boost,
                  &diag, &ham.dh_aa);
  for (int i = 1; i <= d->n_ions; ++i)
    for (int c = 1; c <= 3; ++c) {
      const double x = f_plain.a(c, i);
      // A vanishing component would satisfy any factor, so each must be non-zero before its
      // scaling is compared.
      EXPECT_NE(x, 0.0);
      EXPECT_DOUBLE_EQ(f_half.a(c, i), boost(i) ? 0.5 * x : x);
      // Exact on purpose: factor 0 must leave nothing behind, and unmarked ions must not change in
      // any digit.
      EXPECT_EQ(f_zero.a(c, i), boost(i) ? 0.0 : x);
    }
  // One of the on-site pair alone forms no on-site term.
  ForceArray f_off(d->n_ions), f_one(d->n_ions);
  acum_dm_r(d->sd(), d->list(), d->n_list(), 4, false, 1.0, f_off.view(), dm_re, ham.dh_ab);
  // The diagonal is given without its derivative blocks, so the result has to equal the pair terms
  // alone, digit for digit.
  acum_dm_r(d->sd(), d->list(), d->n_list(), 4, false, 1.0, f_one.view(), dm_re, ham.dh_ab, &diag, nullptr);
  EXPECT_EQ(max_abs_diff(f_off.a, f_one.a), 0.0);
}

TEST_F(Kernels, EmptyListsAndNoStatesChangeNothing) {
  auto d = make_data({mask_sp, mask_sp}, true, 4, 25);
  ham_type& ham = d->ham();
  ForceArray f(d->n_ions);
  // A non-zero start value tells "left alone" apart from "reset to zero".
  f.a.fill(2.5);
  RealArray2 before = f.a;
  std::array<double, 3> s = {1.0, 2.0, 3.0};
  const std::span<const double> w(d->w);
  // The list length 0 makes this call and the next two return without adding anything, even though
  // the arrays passed along are full.
  acum_dm_r(d->sd(), d->list(), 0, 4, true, 1.0, f.view(), ham.h_ab, ham.dh_ab);
  acum_diag_r(d->sd(), d->desc, d->list(), 0, d->psi.rmat, d->psi.rmat, 4, true, f.view(), w, 1.0, ham.dh_ab,
              &ham.dh_aa);
  stress_diag_r(d->sd(), d->desc, d->list(), 0, d->psi.rmat, d->psi.rmat, 4, true, s, w, 1.0, ham.dh_ab,
                &ham.dh_aa);
  RealArray2 no_states;
  // One row per orbital and zero columns, so the next call has ions to visit but no states to sum,
  // although w still holds four weights.
  no_states.allocate({1, 1}, {d->sys->n_dim(), 0});
  acum_dm_aa_r(d->sd(), d->list(), d->n_list(), 4, true, w, 1.0, f.view(), no_states, ham.dh_aa);
  EXPECT_EQ(max_abs_diff(f.a, before), 0.0);
  EXPECT_EQ(s[0], 1.0);
  EXPECT_EQ(s[1], 2.0);
  EXPECT_EQ(s[2], 3.0);
}

}  // namespace
}  // namespace korv::test
