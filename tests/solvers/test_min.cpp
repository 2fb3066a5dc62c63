// The orbital-minimisation driver: the minimisation and its stop, its progress lines, the
// Car-Parrinello-like step, the local energies, and the self-consistent-charge minimum against the
// eigenstates of the charged Hamiltonian.
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <sstream>
#include <string>

#include "cg_test_util.hpp"
#include "core/settings_module.hpp"
#include "solvers/min_module.hpp"
#include "text_patterns.hpp"

namespace korv {
namespace {

using namespace test;

std::unique_ptr<Cluster> si5(bool scc = false, double u = 0.0) {
  ClusterSetup s = si5_setup();
  s.scc = scc;
  s.hubbard_u = u;
  return make_cluster(s);
}

class MinCgWf : public RunFilesTest {
 protected:
  void SetUp() override {
    RunFilesTest::SetUp();
    cl = si5();
    ea.current = 1;
    ea.eta = 30.0;
    eloc = RealArray1(cl->ions().total_n_ions);
  }
  double run(bool first, bool want_eloc = false) {
    return min_cg_wf(cl->ham, cl->cg, cl->scc, ea, first, want_eloc, eloc);
  }
  /// The electrons of the ions' net charges.
  double electrons() const {
    double n = 0.0;
    for (int i = 1; i <= cl->box.ions.total_n_ions; ++i) n += cl->box.ions.qion(i) + cl->scc.qi0(i);
    return n;
  }
  std::unique_ptr<Cluster> cl;
  elec_algo_type ea;
  RealArray1 eloc;
};

TEST_F(MinCgWf, WithoutIterationsEvaluatesTheStartOnly) {
  ea.max_elec_iter = 0;
  const RealArray2 c = cl->cg.wf.mat;
  const double e = run(true);
  EXPECT_EQ(max_abs_diff(cl->cg.wf.mat, c), 0.0);
  EXPECT_EQ(e, energy_at(*cl, c, ea.eta));
}

TEST_F(MinCgWf, DefaultTolerancesTakeAtLeastOneLineStep) {
  const RealArray2 c = cl->cg.wf.mat;
  const double e0 = energy_at(*cl, c, ea.eta);
  std::copy(c.data(), c.data() + c.size(), cl->cg.wf.mat.data());
  ea.max_elec_iter = 1;
  const double e = run(true);
  EXPECT_GT(max_abs_diff(cl->cg.wf.mat, c), 1e-3);
  EXPECT_LT(e, e0);
}

TEST_F(MinCgWf, ProgressLinesAtOutputLevelThree) {
  ea.max_elec_iter = 4;
  for (int level : {2, 3}) {
    SCOPED_TRACE(level);
    ea.output_level = level;
    ::testing::internal::CaptureStdout();
    run(true);
    flush_unit(stdout_unit);
    const std::string out = ::testing::internal::GetCapturedStdout();
    std::istringstream in(out);
    std::string line;
    int passes = 0, closing = 0;
    while (std::getline(in, line)) {
      if (test::matches(line, "^ +\\d+ +-?\\d.*")) ++passes;
      if (line.rfind(" cg =", 0) == 0) {
        ++closing;
        EXPECT_TRUE(test::contains(line, "^ cg = +4 ")) << line;
      }
    }
    // Passes 0 .. 4: four line steps, then the stop at the iteration limit.
    EXPECT_EQ(passes, level > 2 ? 5 : 0) << out;
    EXPECT_EQ(closing, level > 2 ? 1 : 0) << out;
  }
}

TEST_F(MinCgWf, LocalEnergiesAddUpToTheFunctional) {
  ea.max_elec_iter = 20;
  const double e = run(true, true);
  // Without charges: the band term plus eta times each ion's electrons,
  // while E carries eta times the neutral count.
  const double sum = std::accumulate(eloc.flat().begin(), eloc.flat().end(), 0.0);
  EXPECT_NEAR(sum, e - ea.eta * cl->scc.n0 + ea.eta * electrons(), 1e-10 * std::abs(e));
  EXPECT_NEAR(electrons(), charge_total(cl->cg, cl->scc), 1e-12);
}

TEST_F(MinCgWf, CarParrinelloStepIsOneVerletStepOfTheCoefficients) {
  ea.current = 0;
  ea.dt = 0.5;
  const RealArray2 c = cl->cg.wf.mat;
  energy_at(*cl, c, ea.eta);
  const RealArray2 g = cl->cg.grad.mat;
  std::copy(c.data(), c.data() + c.size(), cl->cg.wf.mat.data());

  const double e = run(true, true);
  EXPECT_DOUBLE_EQ(ea.emass, 10.0 * 103.6437626);
  const double fac = 4.0 * 0.25 / (10.0 * 103.6437626);
  // The first step starts at rest: C_prev = C.
  for (std::int64_t k = 0; k < c.size(); ++k)
    EXPECT_NEAR(cl->cg.wf.mat.data()[k], c.data()[k] + fac * g.data()[k], 1e-15);
  EXPECT_EQ(max_abs_diff(cl->cg.wf_old.mat, c), 0.0);
  // The energy and the local energies are those of the coefficients before the step.
  EXPECT_EQ(e, energy_at(*cl, c, ea.eta));
  const double sum = std::accumulate(eloc.flat().begin(), eloc.flat().end(), 0.0);
  EXPECT_NEAR(sum, e - ea.eta * cl->scc.n0 + ea.eta * electrons(), 1e-10 * std::abs(e));

  // A later step keeps the mass and the factor: C_new = 2 C - C_prev + fac G.
  const RealArray2 c1 = cl->cg.wf_old.mat;
  std::copy(c.data(), c.data() + c.size(), cl->cg.wf.mat.data());  // back to C, with C_prev = C
  cl->cg.wf_old.mat = c1;
  run(false);
  EXPECT_DOUBLE_EQ(ea.emass, 10.0 * 103.6437626);
  for (std::int64_t k = 0; k < c.size(); ++k)
    EXPECT_NEAR(cl->cg.wf.mat.data()[k], c.data()[k] + fac * g.data()[k], 1e-15);
}

TEST_F(MinCgWf, OtherAlgorithmsAreFatal) {
  ea.current = 2;
  EXPECT_THROW(run(true), ProgramStop);
  EXPECT_NE(error_file().find("electronic algorithm 2 is not an orbital-minimisation algorithm"),
            std::string::npos);
}

// With charges the minimum is the self-consistent ground state: its orbitals
// span the lowest eigenstates of H plus the potentials of their own charges,
// and its energy is twice their levels less the double-counted charge term.
TEST_F(RunFilesTest, ChargeMinimumIsTheSelfConsistentGroundState) {
  ClusterSetup set = ti4c4_setup();
  set.scc = true;
  set.hubbard_u = 1.5;
  auto cl = make_cluster(set);
  const int n_ions = 8;
  elec_algo_type ea;
  ea.current = 1;
  ea.eta = 30.0;
  ea.max_elec_iter = 4000;
  ea.elec_energy_tol = 1e-14;
  ea.elec_charge_tol = 1e-12;
  RealArray1 eloc(n_ions);
  const double e = min_cg_wf(cl->ham, cl->cg, cl->scc, ea, true, false, eloc);

  ions_type& ions = cl->ions();
  double q_max = 0.0;
  for (int i = 1; i <= n_ions; ++i) q_max = std::max(q_max, std::abs(ions.qion(i)));
  ASSERT_GT(q_max, 0.01) << "the cluster should carry charges";
  cal_charge_aux(cl->scc, ions.qion, cl->scc.qaux);
  RealArray2 h(cl->n_dim, cl->n_dim), s(cl->n_dim, cl->n_dim);
  get_hs_ij_real(cl->ham, &h, nullptr, &cl->scc);  // an orthogonal model: S = I
  for (int i = 1; i <= cl->n_dim; ++i) s(i, i) = 1.0;
  RealArray2 s_copy = s;
  std::vector<double> w(static_cast<std::size_t>(cl->n_dim));
  ASSERT_EQ(LAPACKE_dsygv(LAPACK_COL_MAJOR, 1, 'V', 'U', cl->n_dim, h.data(), cl->n_dim, s.data(), cl->n_dim,
                          w.data()),
            0);
  const double reference =
      2.0 * std::accumulate(w.begin(), w.begin() + cl->n_states, 0.0) + get_scc_detot(cl->scc, 0.0);
  EXPECT_NEAR(e, reference, 1e-8 * std::abs(reference));

  // Mulliken charges of the lowest eigenvectors: the charges they were made from.
  const sparse_1d_matrix_desc_type& sd = cl->ham.desc;
  for (int i = 1; i <= n_ions; ++i) {
    double n = 0.0;
    for (int a = sd.block_offset(i); a < sd.block_offset(i) + sd.block_dim(i); ++a)
      for (int b = 1; b <= cl->n_dim; ++b) {
        double p = 0.0;
        for (int m = 1; m <= cl->n_states; ++m) p += 2.0 * h(a, m) * h(b, m);
        n += p * s_copy(b, a);
      }
    EXPECT_NEAR(n - cl->scc.qi0(i), ions.qion(i), 1e-6) << "ion " << i;
  }
}

}  // namespace
}  // namespace korv
