// The matrix operations of the orbital solver against plain dense loops: the state-matrix products,
// the moves of the driver, the per-ion projections against dense Mulliken sums, the density-matrix
// blocks against the dense product, and the block-sparse product against the dense H.
#include <gtest/gtest.h>

#include <string>

#include "cg_test_util.hpp"

namespace korv {
namespace {

using namespace test;

/// The non-orthogonal Si5 cluster, with random coefficients and work matrices.
class CgMatrix : public RunFilesTest {
 protected:
  // The start coefficients of make_cluster are overwritten here. Each matrix gets its own seed, so
  // a routine that reads the wrong operand or swaps two of them gives a visibly different result.
  void SetUp() override {
    RunFilesTest::SetUp();
    ClusterSetup s = si5_setup();
    s.extra_states = 2;
    cl = make_cluster(s);
    fill_random(cl->cg.wf.mat, 1);
    fill_random(cl->cg.dir.mat, 2);
    fill_random(cl->cg.grad.mat, 3);
    fill_random(cl->cg.wf_old.mat, 4);
    fill_random(cl->cg.dm_h.mat, 5);
  }
  cg_state_type& cg() { return cl->cg; }
  int nd() const { return cl->n_dim; }
  int ns() const { return cl->n_states; }
  /// (A' B)(i, j) by a plain loop.
  static double at_b(const RealArray2& a, const RealArray2& b, int i, int j) {
    double s = 0.0;
    // Array indices run from 1, and the sum runs over the rows of A, so the same helper serves
    // matrices of any row count.
    for (int k = 1; k <= a.extent(1); ++k) s += a(k, i) * b(k, j);
    return s;
  }
  std::unique_ptr<Cluster> cl;
};

constexpr double tol = 1e-13;

TEST_F(CgMatrix, StateMatrixOfTwoOrbitalMatricesWithAndWithoutSymmetrisation) {
  const RealArray2& a = cg().wf.mat;
  const RealArray2& b = cg().dir.mat;
  // Only "S" and "s" ask for the symmetrised form; the empty flag and an unknown letter such as
  // "X" must both give the plain product A'B.
  for (const std::string flag : {"", "S", "s", "X"}) {
    SCOPED_TRACE(flag);
    const bool symm = flag == "S" || flag == "s";
    // The same target is reused for every flag, so a routine that added to dm_s1 instead of
    // overwriting it would fail from the second pass on.
    calc_dm_ab(cg(), cg().wf, cg().dir, cg().dm_s1, flag);
    for (int j = 1; j <= ns(); ++j)
      for (int i = 1; i <= ns(); ++i)
        EXPECT_NEAR(cg().dm_s1.mat(i, j), at_b(a, b, i, j) + (symm ? at_b(b, a, i, j) : 0.0), tol);
  }
  // With A = B the symmetrised product is twice A'A.
  calc_dm_ab(cg(), cg().wf, cg().wf, cg().dm_s1, "S");
  calc_dm_aa(cg(), cg().wf, cg().dm_s2);
  for (int j = 1; j <= ns(); ++j)
    for (int i = 1; i <= ns(); ++i) {
      // Compared without tolerance: the two triangles have to be equal to the last bit, not just
      // computed to similar accuracy.
      EXPECT_EQ(cg().dm_s2.mat(i, j), cg().dm_s2.mat(j, i));  // exactly symmetric
      EXPECT_NEAR(cg().dm_s2.mat(i, j), at_b(a, a, i, j), tol);
      EXPECT_NEAR(cg().dm_s1.mat(i, j), 2.0 * at_b(a, a, i, j), tol);
    }
}

TEST_F(CgMatrix, OrbitalTimesStateMatrix) {
  // A copy, because the last of the three products below overwrites wf; dm_h is only read, so a
  // reference is enough for it.
  const RealArray2 a = cg().wf.mat;
  const RealArray2& d = cg().dm_h.mat;
  auto ad = [&](int r, int j) {
    double s = 0.0;
    for (int k = 1; k <= ns(); ++k) s += a(r, k) * d(k, j);
    return s;
  };
  wf_mult_dm_ab(cg(), cg().wf, cg().dm_h, cg().h_wf);
  constexpr double x = -0.35;
  // A mix whose weights add up to one: with x = -0.35 the result is 1.35 A - 0.35 A D, so the
  // negative x extrapolates away from A D.
  wf_mult_dm_ab_xx(cg(), cg().wf, cg().dm_h, cg().s_wf, x);
  // Has to come last: it replaces wf by A D, while the two calls before it still need the original
  // A.
  wf_mult_dm_aa(cg(), cg().wf, cg().dm_h);
  for (int j = 1; j <= ns(); ++j)
    for (int r = 1; r <= nd(); ++r) {
      EXPECT_NEAR(cg().h_wf.mat(r, j), ad(r, j), tol);
      EXPECT_NEAR(cg().s_wf.mat(r, j), (1.0 - x) * a(r, j) + x * ad(r, j), tol);
      EXPECT_NEAR(cg().wf.mat(r, j), ad(r, j), tol);  // in place
    }
}

TEST_F(CgMatrix, QOfTheIdentityIsTheIdentity) {
  // Q = 2I - S maps the identity onto itself: 2 - 1 = 1 on the diagonal and 0 - 0 = 0 elsewhere,
  // with no rounding, hence the zero tolerance.
  cg().dm_s.mat.fill(0.0);
  for (int i = 1; i <= ns(); ++i) cg().dm_s.mat(i, i) = 1.0;
  calc_q_dm(cg(), cg().dm_s, cg().dm_q);
  EXPECT_EQ(max_abs_diff(cg().dm_q.mat, cg().dm_s.mat), 0.0);
  // In place: Q = 2I - S of a general S.
  fill_random(cg().dm_s.mat, 8);
  // Source and target are the same matrix in the next call, so the expected values need a copy
  // taken beforehand.
  const RealArray2 s = cg().dm_s.mat;
  calc_q_dm(cg(), cg().dm_s, cg().dm_s);
  for (int j = 1; j <= ns(); ++j)
    for (int i = 1; i <= ns(); ++i) EXPECT_EQ(cg().dm_s.mat(i, j), (i == j ? 2.0 : 0.0) - s(i, j));
}

TEST_F(CgMatrix, DriverMoves) {
  // Copies of the starting matrices: the moves below overwrite these members in turn, and each
  // expected value is built from the originals.
  const RealArray2 c = cg().wf.mat, d = cg().dir.mat, g = cg().grad.mat, c_old = cg().wf_old.mat;
  constexpr double x = 0.37;
  // Line step.
  update_cg_state(cg(), x, -1);
  // With -1 as last argument the call is a line step: C is first kept in wf_old, then moved by x
  // along the direction.
  EXPECT_EQ(max_abs_diff(cg().wf_old.mat, c), 0.0);
  for (std::int64_t k = 0; k < c.size(); ++k) EXPECT_EQ(cg().wf.mat.data()[k], c.data()[k] + x * d.data()[k]);
  // Conjugate direction, and with x = 0 the first direction.
  std::copy(d.data(), d.data() + d.size(), cg().dir.mat.data());
  // A last argument of 0 or more updates the direction instead. For 3 it becomes G + x D, and G is
  // kept in grad_old for the next step.
  update_cg_state(cg(), x, 3);
  for (std::int64_t k = 0; k < d.size(); ++k)
    EXPECT_EQ(cg().dir.mat.data()[k], g.data()[k] + x * d.data()[k]);
  EXPECT_EQ(max_abs_diff(cg().grad_old.mat, g), 0.0);
  update_cg_state(cg(), 0.0, 1);
  EXPECT_EQ(max_abs_diff(cg().dir.mat, g), 0.0);
  fill_random(cg().dir.mat, 9);
  // With 0 as last argument the direction restarts from the gradient: although x is 5.0 and dir
  // holds fresh random values, neither may enter the result.
  update_cg_state(cg(), 5.0, 0);
  EXPECT_EQ(max_abs_diff(cg().dir.mat, g), 0.0);
  EXPECT_EQ(max_abs_diff(cg().grad_old.mat, g), 0.0);

  // Verlet step from (C_old, C) with gradient G.
  std::copy(c.data(), c.data() + c.size(), cg().wf.mat.data());
  std::copy(c_old.data(), c_old.data() + c_old.size(), cg().wf_old.mat.data());
  // The step computes 2 C - C_old + 0.25 G and shifts the history by one: wf_old takes C, and dir
  // ends up holding the former C_old. Both matrices are restored first because the line step above
  // changed them.
  update_cp_state(cg(), 0.25);
  for (std::int64_t k = 0; k < c.size(); ++k)
    EXPECT_EQ(cg().wf.mat.data()[k], 2.0 * c.data()[k] - c_old.data()[k] + 0.25 * g.data()[k]);
  EXPECT_EQ(max_abs_diff(cg().wf_old.mat, c), 0.0);
  EXPECT_EQ(max_abs_diff(cg().dir.mat, c_old), 0.0);
  // At rest and without a force the coefficients stay.
  std::copy(c.data(), c.data() + c.size(), cg().wf_old.mat.data());
  std::copy(c.data(), c.data() + c.size(), cg().wf.mat.data());
  // With C_old = C and a zero factor the step is 2 C - C, which is exact in floating point, so the
  // comparison needs no tolerance.
  update_cp_state(cg(), 0.0);
  EXPECT_EQ(max_abs_diff(cg().wf.mat, c), 0.0);
  EXPECT_EQ(max_abs_diff(cg().wf_old.mat, c), 0.0);

  // The reset clears both gradients and the direction but keeps the coefficients in wf_old. The
  // sums below depend on this state.
  reset_cg_state(cg());
  EXPECT_EQ(max_abs_diff(cg().wf_old.mat, c), 0.0);
  for (const r_matrix_type* m : {&cg().grad, &cg().grad_old, &cg().dir})
    for (double v : m->mat.flat()) EXPECT_EQ(v, 0.0);

  // Equal operands cancel to zero. With the direction just cleared as second operand the result is
  // -2 C, which fits 2 (B - A) for operands A and B, and fixes both the sign and the factor.
  sum_gradient(cg(), cg().wf, cg().wf_old);
  for (double v : cg().grad.mat.flat()) EXPECT_EQ(v, 0.0);
  sum_gradient(cg(), cg().wf, cg().dir);
  for (std::int64_t k = 0; k < c.size(); ++k) EXPECT_EQ(cg().grad.mat.data()[k], -2.0 * c.data()[k]);
}

TEST_F(CgMatrix, BlockSparseProductIsTheDenseOne) {
  RealArray2 h, s;
  dense_hs(cl->ham, h, s);
  // The same routine applies either operator; the block array passed in decides whether S or H
  // acts on the coefficients.
  hs_psi_cg(cl->ham, cg(), cg().wf, cl->ham.s_ab, cg().s_wf);
  hs_psi_cg(cl->ham, cg(), cg().wf, cl->ham.h_ab, cg().h_wf);
  for (int j = 1; j <= ns(); ++j)
    for (int r = 1; r <= nd(); ++r) {
      double hs = 0.0, ss = 0.0;
      for (int k = 1; k <= nd(); ++k) {
        hs += h(r, k) * cg().wf.mat(k, j);
        ss += s(r, k) * cg().wf.mat(k, j);
      }
      EXPECT_NEAR(cg().h_wf.mat(r, j), hs, 1e-12);
      EXPECT_NEAR(cg().s_wf.mat(r, j), ss, 1e-13);
    }
}

// Mulliken populations of P = A B' + B A': q_i = sum over the ion's rows a of (P S)_aa.
TEST_F(CgMatrix, ProjectionsAreMullikenSumsOfTheSymmetrisedProduct) {
  RealArray2 h, s;
  dense_hs(cl->ham, h, s);
  const RealArray2& a = cg().wf.mat;
  const RealArray2& b = cg().dir.mat;
  const int n = cl->ions().total_n_ions;
  auto mulliken = [&](const RealArray2& sm, int ion) {
    double q = 0.0;
    // Every ion has four orbitals, so ion 2 owns rows 5 to 8. For each of these rows the inner
    // loops form P(r, k) and contract it with S(k, r), which gives the diagonal element of P S.
    for (int r = 4 * ion - 3; r <= 4 * ion; ++r)
      for (int k = 1; k <= nd(); ++k) {
        double p = 0.0;
        for (int j = 1; j <= ns(); ++j) p += a(r, j) * b(k, j) + b(r, j) * a(k, j);
        q += p * sm(k, r);
      }
    return q;
  };
  RealArray1 q(n);
  // The logical argument selects the overlap: true uses the stored S, false treats the basis as
  // orthogonal and is compared with the unit matrix below.
  project_on_atom_gen(cl->ham, cg(), true, cg().wf, cg().dir, q);
  RealArray2 unit(nd(), nd());
  for (int i = 1; i <= nd(); ++i) unit(i, i) = 1.0;
  RealArray1 qo(n);
  project_on_atom_gen(cl->ham, cg(), false, cg().wf, cg().dir, qo);
  for (int i = 1; i <= n; ++i) {
    EXPECT_NEAR(q(i), mulliken(s, i), 1e-12) << "ion " << i;
    EXPECT_NEAR(qo(i), mulliken(unit, i), 1e-12) << "ion " << i;
  }
  // The orthogonal form doubles what the vector held before.
  RealArray1 q2 = qo;
  project_on_atom_orth(cg(), cg().wf, cg().dir, q2);
  // The vector enters holding qo, is doubled to 2 qo and then receives the projection qo once
  // more, hence the factor 3.
  for (int i = 1; i <= n; ++i) EXPECT_NEAR(q2(i), 3.0 * qo(i), 1e-12);

  // With the overlap of an orthogonal basis both forms agree.
  RealArray2 s_unit = cl->ham.s_ab;
  s_unit.fill(0.0);
  // A 4 x 4 block is stored by columns, so its diagonal sits at elements 1, 6, 11 and 16. The
  // ion's own block is taken as the first one in its column of the store; all other blocks stay
  // zero.
  for (int i = 1; i <= n; ++i)
    for (int k = 1; k <= 4; ++k) s_unit(1 + (k - 1) * 5, i) = 1.0;
  RealArray1 qn(n);
  project_on_atom_nonorth(cl->ham, cg(), cg().wf, cg().dir, s_unit, qn);
  for (int i = 1; i <= n; ++i) EXPECT_NEAR(qn(i), qo(i), 1e-12);

  // The per-ion charges of C Q against S C: the electron count 2 Tr(Q Ss).
  hs_psi_cg(cl->ham, cg(), cg().wf, cl->ham.s_ab, cg().s_wf);
  // The order matters from here on: dm_s = C'SC needs s_wf, dm_q needs dm_s, wf_q = C Q needs
  // dm_q, and the charges are then taken from wf_q and s_wf.
  calc_dm_ab(cg(), cg().wf, cg().s_wf, cg().dm_s);
  calc_q_dm(cg(), cg().dm_s, cg().dm_q);
  wf_mult_dm_ab(cg(), cg().wf, cg().dm_q, cg().wf_q);
  RealArray1 qa(n);
  calc_atomic_charge(cl->ham, cg(), qa);
  double total = 0.0;
  for (int i = 1; i <= n; ++i) total += qa(i);
  EXPECT_NEAR(total, 2.0 * trace_abdm(cg(), cg().dm_q, cg().dm_s), 1e-11);
  // Follows from Q = 2I - S: each of the ns() diagonal elements contributes 2 less its own S
  // value.
  EXPECT_NEAR(trace_dm(cg(), cg().dm_q), 2.0 * ns() - trace_dm(cg(), cg().dm_s), 1e-12);
}

TEST_F(CgMatrix, DensityMatrixBlocksAreTheDenseProductOnThePattern) {
  // The copy supplies an array of the right block layout. Its old H values must not survive, since
  // the check below expects the bare product.
  RealArray2 x = cl->ham.h_ab;
  setup_dh_dm(cl->ham, cg(), cg().wf, cg().dir, x);
  const sparse_1d_matrix_desc_type& sd = cl->ham.desc;
  const RealArray2& a = cg().wf.mat;
  const RealArray2& b = cg().dir.mat;
  for (int i = 1; i <= cl->ions().total_n_ions; ++i)
    for (int k = 1; k <= sd.n_blocks(i); ++k)
      for (int bb = 0; bb < 4; ++bb)
        for (int aa = 0; aa < 4; ++aa) {
          // r is a row of ion i and c a row of its k-th neighbour. The block holds B A', the
          // second matrix times the transpose of the first, without symmetrisation, and runs
          // fastest over r: aa = 1, bb = 2 lies 9 elements after the block's start.
          const int r = sd.block_offset(i) + aa, c = sd.sblock_offset(k, i) + bb;
          double ba = 0.0;
          for (int j = 1; j <= ns(); ++j) ba += b(r, j) * a(c, j);
          EXPECT_NEAR(x(sd.ublock_offset(k, i) + bb * 4 + aa, i), ba, tol);
        }
}

}  // namespace
}  // namespace korv
