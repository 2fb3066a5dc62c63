// The charge terms of the orbital-minimisation solver: the effective Hamiltonian in its three states,
// the charge potentials in it, the electron count, the charge part of the line polynomial against the
// charge energy of densely computed Mulliken charges along the line, and the charge term of dH.
#include <gtest/gtest.h>

#include <cmath>
#include <ostream>
#include <string>
#include <vector>

#include "cg_test_util.hpp"
#include "core/allocate_module.hpp"

namespace korv {
namespace {

using namespace test;

std::unique_ptr<Cluster> cluster(bool silicon, bool scc) {
  ClusterSetup s = silicon ? si5_setup() : ti4c4_setup();
  s.scc = scc;
  s.hubbard_u = 3.0;
  return make_cluster(s);
}

/// Net charges for the ions of a cluster, a pattern summing to zero.
void set_charges(Cluster& cl) {
  const int n = cl.ions().total_n_ions;
  for (int i = 1; i <= n; ++i) cl.ions().qion(i) = 0.1 * (i - 0.5 * (n + 1));
}

/// Position of the k-th diagonal element of an own block of nb orbitals.
int own_diag(int k, int nb) { return 1 + (k - 1) * (nb + 1); }

using SccCg = RunFilesTest;

TEST_F(SccCg, WithoutShiftOrChargesHeffIsTheHamiltonianItself) {
  auto cl = cluster(true, false);
  setup_heff(cl->ham, cl->scc, 0.0);
  EXPECT_EQ(cl->scc.heff, &cl->ham.h_ab);
  // A shift gives heff storage of its own and leaves H alone.
  const RealArray2 h = cl->ham.h_ab;
  for (double t : {0.5, -2.0}) {
    SCOPED_TRACE(t);
    setup_heff(cl->ham, cl->scc, t);
    ASSERT_EQ(cl->scc.heff, &cl->scc.heff_own);
    EXPECT_EQ(max_abs_diff(cl->ham.h_ab, h), 0.0);
    for (std::int64_t k = 0; k < h.size(); ++k)
      EXPECT_DOUBLE_EQ(cl->scc.heff_own.data()[k], h.data()[k] - t * cl->ham.s_ab.data()[k]);
  }
  // Back without a shift, heff follows H again (a new H must not meet a stale copy).
  const std::int64_t held = get_allocated_memory();
  setup_heff(cl->ham, cl->scc, 0.0);
  EXPECT_EQ(cl->scc.heff, &cl->ham.h_ab);
  EXPECT_FALSE(cl->scc.heff_own.allocated());
  EXPECT_EQ(held - get_allocated_memory(), 8 * h.size());
  // A shift below the threshold counts as none; the record's own shift adds.
  setup_heff(cl->ham, cl->scc, 5e-6);
  EXPECT_EQ(cl->scc.heff, &cl->ham.h_ab);
  cl->scc.shift = 0.25;
  setup_heff(cl->ham, cl->scc, 0.0);
  EXPECT_EQ(cl->scc.heff, &cl->scc.heff_own);
}

TEST_F(SccCg, OrthogonalModelShiftsAndChargesTheOwnDiagonals) {
  auto cl = cluster(false, true);
  set_charges(*cl);
  constexpr double t = 0.75;
  setup_heff(cl->ham, cl->scc, t);
  const sparse_1d_matrix_desc_type& sd = cl->ham.desc;
  auto check = [&](bool charged) {
    const RealArray2& h = cl->ham.h_ab;
    const RealArray2& e = cl->scc.heff_own;
    for (int i = 1; i <= 8; ++i) {
      const int nb = sd.block_dim(i);
      const double v = charged ? 3.0 * cl->ions().qion(i) : 0.0;
      for (int p = 1; p <= h.extent(1); ++p) {
        bool diag = false;
        for (int k = 1; k <= nb; ++k) diag = diag || p == own_diag(k, nb);
        EXPECT_DOUBLE_EQ(e(p, i), h(p, i) + (diag ? v - t : 0.0)) << "ion " << i << " position " << p;
      }
      for (int k = 1; k <= nb; ++k) EXPECT_DOUBLE_EQ(cl->scc.heff_diag(k, i), h(own_diag(k, nb), i) - t);
    }
  };
  check(false);
  setup_scc_heff(cl->ham, cl->scc, t);
  check(true);
}

TEST_F(SccCg, NonOrthogonalModelAddsThePotentialsThroughTheOverlap) {
  auto cl = cluster(true, true);
  set_charges(*cl);
  cl->scc.shift = 0.2;
  const sparse_1d_matrix_desc_type& sd = cl->ham.desc;
  for (bool with_shift : {true, false}) {
    SCOPED_TRACE(with_shift);
    setup_heff(cl->ham, cl->scc, 1.5);
    for (double v : cl->scc.heff_own.flat()) EXPECT_EQ(v, 0.0);
    if (with_shift)
      setup_scc_heff(cl->ham, cl->scc, 1.5);
    else
      setup_scc_heff(cl->ham, cl->scc);
    // Without the argument no shift at all, not even the record's own.
    const double t = with_shift ? 1.7 : 0.0;
    for (int i = 1; i <= 5; ++i)
      for (int k = 1; k <= sd.n_blocks(i); ++k) {
        const int j = sd.block_index(k, i);
        const double w = 0.5 * 3.0 * (cl->ions().qion(i) + cl->ions().qion(j)) - t;
        for (int e = sd.ublock_offset(k, i); e < sd.ublock_offset(k, i) + 16; ++e)
          EXPECT_NEAR(cl->scc.heff_own(e, i), cl->ham.h_ab(e, i) + w * cl->ham.s_ab(e, i), 1e-14);
      }
  }
}

TEST_F(SccCg, ElectronCountOfTheSolution) {
  auto cl = cluster(true, false);
  setup_heff(cl->ham, cl->scc, 0.0);
  calc_gradient(cl->ham, cl->cg, cl->scc, 0.0);
  EXPECT_NEAR(charge_total(cl->cg, cl->scc), 2.0 * trace_abdm(cl->cg, cl->cg.dm_q, cl->cg.dm_s), 1e-14);
  auto charged = cluster(true, true);
  charged->ions().qion.fill(0.0);
  EXPECT_EQ(charge_total(charged->cg, charged->scc), charged->scc.n0);
  set_charges(*charged);
  charged->ions().qion(1) += 0.3;
  EXPECT_NEAR(charge_total(charged->cg, charged->scc), charged->scc.n0 + 0.3, 1e-14);
}

// ---------------------------------------------------------------------------
// The charge part of the line polynomial
// ---------------------------------------------------------------------------

/// Net ion charges of the coefficients c by dense Mulliken sums:
/// q_i = sum over the ion's rows a of (2 C Q C' S)_aa - qi0, Q = 2I - C'SC.
std::vector<double> dense_charges(const Cluster& cl, const RealArray2& c) {
  RealArray2 h, s;
  dense_hs(cl.ham, h, s);
  const int nd = cl.n_dim, ns = cl.n_states;
  RealArray2 sc(nd, ns), q(ns, ns), p(nd, nd);
  for (int j = 1; j <= ns; ++j)
    for (int r = 1; r <= nd; ++r)
      for (int k = 1; k <= nd; ++k) sc(r, j) += s(r, k) * c(k, j);
  for (int j = 1; j <= ns; ++j)
    for (int i = 1; i <= ns; ++i) {
      double v = 0.0;
      for (int r = 1; r <= nd; ++r) v += c(r, i) * sc(r, j);
      q(i, j) = (i == j ? 2.0 : 0.0) - v;
    }
  for (int b = 1; b <= nd; ++b)
    for (int a = 1; a <= nd; ++a) {
      double v = 0.0;
      for (int i = 1; i <= ns; ++i)
        for (int j = 1; j <= ns; ++j) v += c(a, i) * q(i, j) * c(b, j);
      p(a, b) = 2.0 * v;
    }
  const sparse_1d_matrix_desc_type& sd = cl.ham.desc;
  std::vector<double> out;
  for (int i = 1; i <= cl.box.ions.total_n_ions; ++i) {
    double n = 0.0;
    for (int a = sd.block_offset(i); a < sd.block_offset(i) + sd.block_dim(i); ++a)
      for (int b = 1; b <= nd; ++b) n += p(a, b) * s(b, a);
    out.push_back(n - cl.scc.qi0(i));
  }
  return out;
}

struct LineCase {
  std::string label;
  bool silicon;
  bool history;  // the record was built for the minimisation (all work arrays)
};

void PrintTo(const LineCase& c, std::ostream* os) { *os << c.label; }

class LinePolySccCharge : public RunFilesTest, public ::testing::WithParamInterface<LineCase> {};

// Along C + l d the ion charges change by dq(l), and the charge energy by
// 0.5 sum_i U_i dq_i(l)^2 (the first-order part is in H's potentials): the
// charge coefficients must give that energy at every l.
TEST_P(LinePolySccCharge, IsTheChargeEnergyOfTheChargesAlongTheLine) {
  auto cl = cluster(GetParam().silicon, true);
  if (!GetParam().history) {
    scc_model_fine(cl->scc);
    scc_model_init(cl->ions(), cl->sys, 2, true, 0.0, cl->scc);
  }
  const RealArray2 c = cl->cg.wf.mat;
  RealArray2 d = c;
  fill_random(d, 31);
  for (double& v : d.flat()) v *= 0.5;
  setup_heff(cl->ham, cl->scc, 2.0);
  calc_gradient(cl->ham, cl->cg, cl->scc, 2.0);
  std::copy(d.data(), d.data() + d.size(), cl->cg.dir.mat.data());
  RealArray1 poly;
  poly.allocate({0}, {8});
  poly.fill(0.0);
  calc_line_poly(cl->ham, cl->cg, cl->scc, 2.0, poly);
  RealArray1 charge;  // the charge part alone
  charge.allocate({0}, {8});
  charge.fill(0.0);
  calc_line_poly_scc(cl->ham, cl->cg, cl->scc, charge);
  EXPECT_EQ(charge(0), 0.0);
  EXPECT_EQ(charge(1), 0.0);

  const std::vector<double> q0 = dense_charges(*cl, c);
  auto charge_energy = [&](double l) {
    RealArray2 x = c;
    for (std::int64_t k = 0; k < x.size(); ++k) x.data()[k] += l * d.data()[k];
    const std::vector<double> q = dense_charges(*cl, x);
    double e = 0.0;
    for (std::size_t i = 0; i < q.size(); ++i) e += 0.5 * 3.0 * (q[i] - q0[i]) * (q[i] - q0[i]);
    return e;
  };
  double scale = 0.0;
  for (int k = 2; k <= 8; ++k) scale += std::abs(charge(k));
  ASSERT_GT(scale, 1e-3);
  for (double l : {-0.7, 0.3, 0.8, 1.25}) {
    double p = 0.0;
    for (int k = 8; k >= 0; --k) p = p * l + charge(k);
    EXPECT_NEAR(p, charge_energy(l), 1e-10 * scale * std::pow(1.0 + std::abs(l), 8)) << "l = " << l;
  }
  // The curvature at the start of the line, by finite differences.
  constexpr double h = 1e-4;
  const double curvature = (charge_energy(h) - 2.0 * charge_energy(0.0) + charge_energy(-h)) / (h * h);
  EXPECT_NEAR(2.0 * charge(2), curvature, 1e-5 * std::abs(curvature));

  // Without a direction the charges do not move.
  cl->cg.dir.mat.fill(0.0);
  calc_line_poly(cl->ham, cl->cg, cl->scc, 2.0, poly);
  for (int k = 1; k <= 8; ++k) EXPECT_EQ(poly(k), 0.0);
  scc_model_fine(cl->scc);  // releases the work arrays made on demand too
}

INSTANTIATE_TEST_SUITE_P(Models, LinePolySccCharge,
                         ::testing::Values(LineCase{"OrthogonalTiC", false, true},
                                           LineCase{"NonOrthogonalSi", true, true},
                                           LineCase{"WorkArraysMadeOnDemand", true, false}),
                         [](const auto& info) { return info.param.label; });

TEST_F(SccCg, LinePolynomialWithoutChargesIsLeftAlone) {
  auto cl = cluster(true, false);
  RealArray1 poly;
  poly.allocate({0}, {8});
  for (int k = 0; k <= 8; ++k) poly(k) = k + 0.5;
  calc_line_poly_scc(cl->ham, cl->cg, cl->scc, poly);
  for (int k = 0; k <= 8; ++k) EXPECT_EQ(poly(k), k + 0.5);
}

TEST_F(SccCg, ChargeTermOfTheHamiltonianDerivative) {
  auto cl = cluster(true, true);
  calc_hs_grad_real(cl->ham, cl->ions(), cl->box);
  const RealArray3 dh = cl->ham.dh_ab;
  // No potentials and no shift: nothing changes.
  cl->scc.qaux.fill(0.0);
  modify_dh_ab(cl->scc, cl->ham, 0.0, cl->ham.dh_ab);
  for (std::int64_t k = 0; k < dh.size(); ++k) EXPECT_EQ(cl->ham.dh_ab.data()[k], dh.data()[k]);

  for (int i = 1; i <= 5; ++i) cl->scc.qaux(i) = 0.2 * i;
  constexpr double shift = 0.6;
  modify_dh_ab(cl->scc, cl->ham, shift, cl->ham.dh_ab);
  const sparse_1d_matrix_desc_type& sd = cl->ham.desc;
  for (int i = 1; i <= 5; ++i)
    for (int k = 1; k <= sd.n_blocks(i); ++k) {
      const double w = k == 1 ? 0.0 : 0.5 * (cl->scc.qaux(i) + cl->scc.qaux(sd.block_index(k, i))) - shift;
      for (int c = 1; c <= 3; ++c)
        for (int e = sd.ublock_offset(k, i); e < sd.ublock_offset(k, i) + 16; ++e)
          EXPECT_DOUBLE_EQ(cl->ham.dh_ab(e, i, c), dh(e, i, c) + w * cl->ham.ds_ab(e, i, c));
    }
}

}  // namespace
}  // namespace korv
