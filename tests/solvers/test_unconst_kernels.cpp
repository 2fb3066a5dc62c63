// The coefficient-pair force kernel against the density-matrix route of the functional's forces and
// across its fixed-size and general forms, and the one-step orthonormalisation of the coefficients.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "../hamiltonian/ham_test_support.hpp"
#include "cg_test_util.hpp"

namespace korv {
namespace {

using namespace test;

RealArray2 forces_of(const ions_type& ions) {
  RealArray2 f(3, ions.total_n_ions);
  for (int i = 1; i <= ions.total_n_ions; ++i)
    for (int k = 1; k <= 3; ++k) f(k, i) = ions.f(k, i);
  return f;
}

using UnconstKernels = RunFilesTest;

// Without charges in an orthogonal model the functional's forces are the
// pair kernel of C and C Q with weight 2.
TEST_F(UnconstKernels, PairKernelGivesTheForcesOfTheFunctional) {
  ClusterSetup set = ti4c4_setup();
  set.fixed_onsite = true;
  auto cl = make_cluster(set);
  ions_type& ions = cl->ions();
  energy_at(*cl, cl->cg.wf.mat, 2.0);
  calc_hs_grad_real(cl->ham, ions, cl->box);
  const LogArray1 boost(8);
  ions.f_of_t.fill(0.0);
  forces_cg_min(cl->ham, ions, cl->cg, cl->scc, 2.0, 1.0, boost);
  const RealArray2 reference = forces_of(ions);

  ions.f_of_t.fill(0.0);
  const sparse_1d_matrix_desc_type& sd = cl->ham.desc;
  acum_unconst(sd, sd.major_dist->l2g, 8, cl->cg.wf.mat, cl->cg.wf_q.mat, cl->model.no_max,
               cl->model.uniform_size, 2.0, ions.f(), cl->ham.dh_ab);
  EXPECT_LT(max_abs_diff(forces_of(ions), reference), 1e-12);
  ASSERT_GT(max_abs_diff(reference, RealArray2(3, 8)), 0.1);

  // No rows, no change.
  acum_unconst(sd, sd.major_dist->l2g, 0, cl->cg.wf.mat, cl->cg.wf_q.mat, cl->model.no_max,
               cl->model.uniform_size, 2.0, ions.f(), cl->ham.dh_ab, &cl->ham.dh_aa);
  EXPECT_LT(max_abs_diff(forces_of(ions), reference), 1e-12);
}

/// The pair kernel on an ion system of one species with `mask` orbitals,
/// with the fixed-size form (when the count has one) and with the general one.
void expect_forms_agree(ham_type& ham, ions_type& ions, int n_dim, int no_max) {
  const int n = ions.total_n_ions;
  RealArray2 psi1(n_dim, 7), psi2(n_dim, 7);
  fill_random(psi1, 41);
  fill_random(psi2, 42);
  const sparse_1d_matrix_desc_type& sd = ham.desc;
  RealArray2 f_fixed, f_general;
  for (bool uniform : {true, false}) {
    ions.f_of_t.fill(0.0);
    acum_unconst(sd, sd.major_dist->l2g, n, psi1, psi2, no_max, uniform, 1.3, ions.f(), ham.dh_ab,
                 &ham.dh_aa);
    (uniform ? f_fixed : f_general) = forces_of(ions);
  }
  EXPECT_LT(max_abs_diff(f_fixed, f_general), 1e-12);
  EXPECT_GT(max_abs_diff(f_general, RealArray2(3, n)), 1e-3);

  // The on-site term alone: dx_aa psi1 psi2 over every block of each row.
  RealArray3 zero = ham.dh_ab;
  zero.fill(0.0);
  ions.f_of_t.fill(0.0);
  acum_unconst(sd, sd.major_dist->l2g, n, psi1, psi2, no_max, false, 1.3, ions.f(), zero, &ham.dh_aa);
  for (int i = 1; i <= n; ++i)
    for (int c = 1; c <= 3; ++c) {
      double t = 0.0;
      for (int j = 1; j <= sd.n_blocks(i); ++j)
        for (int k = 0; k < sd.sblock_dim(j, i); ++k)
          for (int m = 1; m <= 7; ++m)
            t += ham.dh_aa(sd.pblock_offset(j, i) + k, i, c) * psi1(sd.sblock_offset(j, i) + k, m) *
                 psi2(sd.sblock_offset(j, i) + k, m);
      EXPECT_NEAR(ions.f(c, i), -1.3 * t, 1e-12);
    }
}

TEST_F(UnconstKernels, FixedFourOrbitalFormIsTheGeneralForm) {
  auto cl = make_cluster(si5_setup());
  ASSERT_TRUE(cl->model.uniform_size);
  ASSERT_EQ(cl->model.no_max, 4);
  calc_hs_grad_real(cl->ham, cl->ions(), cl->box);
  expect_forms_agree(cl->ham, cl->ions(), cl->n_dim, 4);
}

TEST_F(UnconstKernels, FixedNineOrbitalFormIsTheGeneralForm) {
  const auto model = make_model({mask_spd}, true, 13);
  Geometry g;
  g.periodic = false;
  g.r_cut = 4.6;
  g.pos = {{0.0, 0.0, 0.0}, {2.1, 0.3, -0.2}, {-0.4, 2.2, 0.5}, {1.1, 1.4, 2.0}};
  g.type = {1, 1, 1, 1};
  auto s = make_system(*model, g, {Vec{0.0, 0.0, 0.0}});
  calc_hs_real(s->ham, s->ions(), s->box);
  calc_hs_grad_real(s->ham, s->ions(), s->box);
  expect_forms_agree(s->ham, s->ions(), s->n_dim(), 9);
}

// ---------------------------------------------------------------------------
// One-step orthonormalisation
// ---------------------------------------------------------------------------

/// Largest |C'SC - I| of the state's coefficients.
double defect(const Cluster& cl) {
  RealArray2 h, s;
  dense_hs(cl.ham, h, s);
  const RealArray2& c = cl.cg.wf.mat;
  double m = 0.0;
  for (int i = 1; i <= cl.n_states; ++i)
    for (int j = 1; j <= cl.n_states; ++j) {
      double v = 0.0;
      for (int a = 1; a <= cl.n_dim; ++a)
        for (int b = 1; b <= cl.n_dim; ++b) v += c(a, i) * s(a, b) * c(b, j);
      m = std::max(m, std::abs(v - (i == j ? 1.0 : 0.0)));
    }
  return m;
}

TEST_F(UnconstKernels, PurificationKeepsOrthonormalColumnsAndSquaresTheDefect) {
  auto cl = make_cluster(si5_setup());
  // S-orthonormal columns: generalised eigenvectors of (H, S).
  RealArray2 h, s;
  dense_hs(cl->ham, h, s);
  std::vector<double> w(static_cast<std::size_t>(cl->n_dim));
  ASSERT_EQ(LAPACKE_dsygv(LAPACK_COL_MAJOR, 1, 'V', 'U', cl->n_dim, h.data(), cl->n_dim, s.data(), cl->n_dim,
                          w.data()),
            0);
  RealArray2& c = cl->cg.wf.mat;
  for (int j = 1; j <= cl->n_states; ++j)
    for (int a = 1; a <= cl->n_dim; ++a) c(a, j) = h(a, j);
  const RealArray2 z = c;
  purify_cg_state(cl->cg, cl->ham);
  EXPECT_LT(max_abs_diff(c, z), 1e-13);
  EXPECT_EQ(max_abs_diff(cl->cg.wf_old.mat, z), 0.0);

  RealArray2 noise = c;
  fill_random(noise, 77);
  for (std::int64_t k = 0; k < c.size(); ++k) c.data()[k] += 2e-3 * noise.data()[k];
  const double d0 = defect(*cl);
  ASSERT_GT(d0, 1e-4);
  purify_cg_state(cl->cg, cl->ham);
  const double d1 = defect(*cl);
  // C'SC = I + E becomes I - 3/4 E^2 + 1/4 E^3: the defect is squared, up to
  // the state count for the largest element of a product.
  EXPECT_LT(d1, 0.75 * cl->n_states * d0 * d0) << "defect " << d0 << " -> " << d1;
  EXPECT_LT(d1, 0.1 * d0);
}

}  // namespace
}  // namespace korv
