// Test support of the kernel polynomial method: a small cluster of a hand-made orthogonal model with
// its Hamiltonian record at the Gamma point, the dense H and its eigenvalues from LAPACK directly,
// a kernel-polynomial state built as the set-up builds it, and Chebyshev polynomials evaluated by
// their trigonometric definition.
#pragma once

#include <gtest/gtest.h>
#include <lapacke.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "../hamiltonian/ham_test_support.hpp"
#include "core/constants_module.hpp"
#include "core/random_module.hpp"
#include "groundstate/electrons_module.hpp"
#include "hamiltonian/tb_hs_module.hpp"
#include "solvers/kpm_module.hpp"

namespace korv::test {

/// A distorted, non-collinear cluster of six ions of two species (sp and s).
inline Geometry kpm_cluster() {
  Geometry g;
  g.periodic = false;
  g.pos = {{0.0, 0.0, 0.0},     {2.05, 0.31, -0.22}, {0.52, 1.93, 0.71},
           {-1.17, 0.84, 1.58}, {1.21, 1.47, -1.49}, {2.37, 2.28, 0.95}};
  g.type = {1, 2, 1, 2, 1, 2};
  g.r_cut = 4.0;
  return g;
}

/// n ions of one species on a distorted helix, about 2.2 Angstrom apart.
inline Geometry helix(int n) {
  Geometry g;
  g.periodic = false;
  g.r_cut = 4.0;
  for (int k = 0; k < n; ++k) {
    g.pos.push_back({1.8 * std::cos(1.1 * k) + 0.1 * std::sin(2.3 * k), 1.8 * std::sin(1.1 * k), 0.9 * k});
    g.type.push_back(1);
  }
  return g;
}

/// Eigenvalues (ascending) of a dense real symmetric matrix, by LAPACK's dsyev
/// on a copy.
inline std::vector<double> dense_eigenvalues(const RealArray2& a) {
  const int n = static_cast<int>(a.extent(1));
  RealArray2 c = a;
  std::vector<double> w(static_cast<std::size_t>(n));
  EXPECT_EQ(LAPACKE_dsyev(LAPACK_COL_MAJOR, 'N', 'U', n, c.data(), n, w.data()), 0);
  return w;
}

/// Eigenvalues (ascending) of the generalised problem a x = e b x, by
/// LAPACK's dsygv on copies.
inline std::vector<double> dense_eigenvalues(const RealArray2& a, const RealArray2& b) {
  const int n = static_cast<int>(a.extent(1));
  RealArray2 c = a, d = b;
  std::vector<double> w(static_cast<std::size_t>(n));
  EXPECT_EQ(LAPACKE_dsygv(LAPACK_COL_MAJOR, 1, 'N', 'U', n, c.data(), n, d.data(), n, w.data()), 0);
  return w;
}

/// T_k(x) = cos(k arccos x) on [-1, 1].
inline double chebyshev_t(int k, double x) { return std::cos(k * std::acos(std::clamp(x, -1.0, 1.0))); }

/// Runs in a scratch directory with the run files open, the table 1/(k pi)
/// filled and the random generator seeded alike in every test.
class KpmFiles : public RunFilesTest {
 protected:
  void SetUp() override {
    RunFilesTest::SetUp();
    constants_init();
    init_random(1802, 9373);
  }
};

/// A cluster with its Hamiltonian at the Gamma point in the block store.
struct KpmSystem {
  std::unique_ptr<TestSystem> ts;
  elec_type elec;
  kpm_state_type ks;

  ham_type& ham() { return ts->ham; }
  ions_type& ions() { return ts->ions(); }
  int n_dim() const { return ts->n_dim(); }
  /// the stored H as a dense matrix
  RealArray2 dense_h() const {
    RealArray2 h(n_dim(), n_dim());
    get_hs_ij_real(ts->ham, &h, nullptr);
    return h;
  }
  /// the stored S as a dense matrix (non-orthogonal model)
  RealArray2 dense_s() const {
    RealArray2 s(n_dim(), n_dim());
    get_hs_ij_real(ts->ham, nullptr, &s);
    return s;
  }
};

/// Builds the system, H at k = 0 and, with n_moments > 0, the KPM state for
/// n_electrons electrons with the given kernel and bounds.
inline std::unique_ptr<KpmSystem> make_kpm_system(const tb_model_type& model, const Geometry& g,
                                                  int n_moments = 0, double n_electrons = 0.0,
                                                  char kernel = 'J', double emin = 0.0, double emax = 0.0) {
  auto s = std::make_unique<KpmSystem>();
  s->ts = make_system(model, g, {Vec{0.0, 0.0, 0.0}});
  calc_hs_real(s->ham(), s->ions(), s->ts->box);
  const int n = s->n_dim();
  elec_state_init(s->elec, n, n, n_electrons, s->ts->kpt);
  if (n_moments > 0) {
    kpm_state_alloc(s->ks, n_moments);
    kpm_state_init(s->ks, s->ham(), kernel, s->elec, n_electrons, false, 2, emin, emax);
  }
  return s;
}

}  // namespace korv::test
