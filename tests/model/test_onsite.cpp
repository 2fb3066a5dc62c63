// Environment-dependent on-site energies and their position and strain gradients.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "model/sk_module.hpp"
#include "model/tb_model_module.hpp"
#include "model_test_util.hpp"

namespace korv {
namespace {

using Pos = std::vector<std::array<double, 3>>;
using Lattice = std::vector<std::array<double, 3>>;

constexpr double fd_step = 1e-5;
// Central differences of energies of order 1 with step 1e-5.
constexpr double fd_tol = 1e-7;

// Two species: 1 with s, p and d orbitals, 2 with s and p; density exponents
// small enough that the densities of a few neighbours are of order 1.
class OnSite : public test::ModelFiles {
 protected:
  void SetUp() override {
    test::ModelFiles::SetUp();
    test::ParamSpec s = test::make_spec("NN00000", {{9, 47.867, "2 0 2"}, {4, 28.0855, "2 2 0"}});
    s.onsite[0][0] = 0.55;
    s.onsite[1][0] = 0.62;
    s.write();
    species = Array<atomic_type, 1>(2);
    tb_model_read_param(species, model, "TBPARAM");
    r_cut = model.r_cut_max;
  }

  // The diagonal of the on-site block of every ion: the sum over species s of
  // the terms of the records (species of i, s).
  std::vector<std::vector<double>> energies(const test::TestSystem& sys) {
    init_on_site(model, sys.ions, sys.ic_list, r_cut, density);
    std::vector<std::vector<double>> e;
    for (int i = 1; i <= sys.ions.total_n_ions; ++i) {
      const int ti = sys.ions.type(i);
      std::vector<double> h(static_cast<std::size_t>(ao_get_no_type(model.param(ti).ao_i)), 0.0);
      for (int s = 1; s <= model.n_species; ++s)
        calc_h_ii_sk_param(model.param(model.pair_index(ti, s)), density, h.data(), i);
      e.push_back(h);
    }
    return e;
  }

  int orbitals(int ion, const test::TestSystem& sys) const {
    return ao_get_no_type(model.param(sys.ions.type(ion)).ao_i);
  }

  Array<atomic_type, 1> species;
  tb_model_type model;
  double r_cut = 0.0;
  /// the densities and their derivatives that the gradient tests read
  onsite_density_type density;
};

// A cluster of five ions of both species, 2 to 4 Angstrom apart.
Pos cluster() {
  return {{0.0, 0.0, 0.0}, {2.1, 0.3, -0.2}, {0.4, 2.3, 0.5}, {-0.6, 0.2, 2.2}, {1.7, 1.9, 1.6}};
}
const std::vector<int> cluster_types = {1, 2, 1, 2, 2};

// A small triclinic cell with two ions: own images and several images of the
// neighbour lie within the cut-off.
Lattice cell() { return {{3.1, 0.1, 0.0}, {0.2, 2.9, 0.15}, {-0.1, 0.3, 3.3}}; }
Pos cell_ions() { return {{0.1, 0.2, 0.3}, {1.6, 1.3, 1.9}}; }
const std::vector<int> cell_types = {1, 2};

TEST_F(OnSite, IsolatedIonHasTheConstantTerms) {
  test::TestSystem sys;
  sys.build({{0, 0, 0}}, {1}, 2);
  const auto e = energies(sys);
  const tb_param_type& p = model.param(1);
  EXPECT_EQ(density.rho(1, 1, 1), 0.0);
  EXPECT_EQ(density.rho(2, 1, 1), 0.0);
  ASSERT_EQ(e[0].size(), 9u);
  EXPECT_EQ(e[0][0], p.onsite_s.a);
  for (int k = 1; k <= 3; ++k) EXPECT_EQ(e[0][static_cast<std::size_t>(k)], p.onsite_p.a);
  for (int k = 4; k <= 6; ++k) EXPECT_EQ(e[0][static_cast<std::size_t>(k)], p.onsite_t2g.a);
  for (int k = 7; k <= 8; ++k) EXPECT_EQ(e[0][static_cast<std::size_t>(k)], p.onsite_eg.a);
}

TEST_F(OnSite, DimerByHand) {
  // ion 1 (species 1) and ion 2 (species 2) 2.5 Angstrom apart along x; the
  // cut-off radius equal to the distance still counts the neighbour
  test::TestSystem sys;
  sys.build({{0, 0, 0}, {2.5, 0, 0}}, {1, 2}, 2);
  r_cut = 2.5;
  const auto e = energies(sys);
  const tb_param_type& p12 = model.param(model.pair_index(1, 2));
  const tb_param_type& p11 = model.param(1);
  const double rho12 = std::exp(-p12.lambda2 * 2.5) * f_cut(2.5, p12.r0, p12.l0);
  EXPECT_DOUBLE_EQ(density.rho(2, 1, 1), rho12);
  EXPECT_EQ(density.rho(1, 1, 1), 0.0);
  const double x = std::cbrt(rho12 * rho12);
  auto term = [&](const onsite_param_type& o) { return o.b * x + o.c * x * x + o.d * rho12 * rho12; };
  EXPECT_NEAR(e[0][0], p11.onsite_s.a + term(p12.onsite_s), 1e-13);
  EXPECT_NEAR(e[0][2], p11.onsite_p.a + term(p12.onsite_p), 1e-13);
  EXPECT_NEAR(e[0][5], p11.onsite_t2g.a + term(p12.onsite_t2g), 1e-13);
  EXPECT_NEAR(e[0][8], p11.onsite_eg.a + term(p12.onsite_eg), 1e-13);
  r_cut = 2.5 - 1e-9;
  energies(sys);
  EXPECT_EQ(density.rho(2, 1, 1), 0.0);
}

TEST_F(OnSite, OwnImagesAddToTheOwnSpeciesOnly) {
  test::TestSystem sys;
  sys.build({{0, 0, 0}}, {2}, 2, cell(), 2);
  energies(sys);
  const tb_param_type& p = model.param(2);
  double want = 0.0;
  for (int t = 1; t <= sys.ic_list.n; ++t) {
    const double d = sys.ic_list.dist(t);
    if (d > 0.0 && d <= r_cut) want += std::exp(-p.lambda2 * d) * f_cut(d, p.r0, p.l0);
  }
  EXPECT_GT(want, 0.0);
  EXPECT_NEAR(density.rho(2, 1, 1), want, 1e-14);
  EXPECT_EQ(density.rho(1, 1, 1), 0.0);
}

TEST_F(OnSite, FreeAtomEnergiesByHand) {
  // e_atom = n_s a_s + n_p a_p + n_d (3/5 a_t2g + 2/5 a_eg) of the same-species records
  const tb_param_type& p1 = model.param(1);
  const tb_param_type& p2 = model.param(2);
  EXPECT_NEAR(model.e_atom(1), 2.0 * p1.onsite_s.a + 2.0 * (0.6 * p1.onsite_t2g.a + 0.4 * p1.onsite_eg.a),
              1e-13);
  EXPECT_NEAR(model.e_atom(2), 2.0 * p2.onsite_s.a + 2.0 * p2.onsite_p.a, 1e-13);
}

TEST_F(OnSite, RotationAndTranslationInvariance) {
  test::TestSystem sys;
  sys.build(cluster(), cluster_types, 2);
  const auto e0 = energies(sys);
  std::mt19937 g(3);
  std::normal_distribution<double> nd;
  for (int trial = 0; trial < 5; ++trial) {
    // a random rotation from the QR factor of a random matrix (Gram-Schmidt)
    std::array<std::array<double, 3>, 3> q{};
    for (int c = 0; c < 3; ++c) {
      std::array<double, 3> v{nd(g), nd(g), nd(g)};
      for (int b = 0; b < c; ++b) {
        const double dot = v[0] * q[b][0] + v[1] * q[b][1] + v[2] * q[b][2];
        for (int k = 0; k < 3; ++k) v[k] -= dot * q[b][k];
      }
      const double n = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
      for (int k = 0; k < 3; ++k) q[c][k] = v[k] / n;
    }
    Pos moved;
    for (const auto& r : cluster()) {
      std::array<double, 3> x{};
      for (int a = 0; a < 3; ++a) x[a] = q[0][a] * r[0] + q[1][a] * r[1] + q[2][a] * r[2] + 10.0 * trial;
      moved.push_back(x);
    }
    test::TestSystem rot;
    rot.build(moved, cluster_types, 2);
    const auto e1 = energies(rot);
    for (std::size_t i = 0; i < e0.size(); ++i)
      for (std::size_t k = 0; k < e0[i].size(); ++k) EXPECT_NEAR(e1[i][k], e0[i][k], 1e-12) << i << " " << k;
  }
}

// Position and strain derivatives against central differences of the energies.
struct GradCase {
  const char* name;
  bool periodic;
};

void PrintTo(const GradCase& c, std::ostream* os) { *os << c.name; }

class OnSiteGradient : public OnSite, public ::testing::WithParamInterface<GradCase> {
 protected:
  Pos positions() const { return GetParam().periodic ? cell_ions() : cluster(); }
  std::vector<int> types() const { return GetParam().periodic ? cell_types : cluster_types; }

  void build(test::TestSystem& sys, const Pos& pos, const Lattice& lat) const {
    if (GetParam().periodic)
      sys.build(pos, types(), 2, lat, 3);
    else
      sys.build(pos, types(), 2);
  }

  /// The system of the case with the derivatives of its on-site energies set
  /// up (no energies computed before: the derivative set-up fills the
  /// densities it needs).
  void build_with_gradients(test::TestSystem& sys) {
    build(sys, positions(), cell());
    init_on_site_grad(model, sys.ions, sys.ic_list, r_cut, density);
  }
};

TEST_P(OnSiteGradient, PositionDerivatives) {
  test::TestSystem sys;
  build_with_gradients(sys);
  const int n = sys.ions.total_n_ions;
  // analytic: d E(j) / d r(k) for every ion j and moved ion k
  std::vector<std::vector<RealArray2>> grad(static_cast<std::size_t>(n));
  for (int k = 1; k <= n; ++k)
    for (int j = 1; j <= n; ++j) {
      RealArray2 dh(orbitals(j, sys), 3);
      const int tk = sys.ions.type(k), tj = sys.ions.type(j);
      if (j == k) {
        for (int s = 1; s <= 2; ++s)
          calc_dh_ii_sk_param(model.param(model.pair_index(tk, s)), density, dh.data(), dh.ld(), k, k, 1);
      } else {
        calc_dh_ii_sk_param(model.param(model.pair_index(tj, tk)), density, dh.data(), dh.ld(), k, j,
                            sys.slot_of(k, j));
      }
      grad[static_cast<std::size_t>(k - 1)].push_back(dh);
    }
  for (int k = 1; k <= n; ++k)
    for (int c = 0; c < 3; ++c) {
      Pos up = positions(), dn = positions();
      up[static_cast<std::size_t>(k - 1)][static_cast<std::size_t>(c)] += fd_step;
      dn[static_cast<std::size_t>(k - 1)][static_cast<std::size_t>(c)] -= fd_step;
      test::TestSystem sp, sm;
      build(sp, up, cell());
      build(sm, dn, cell());
      const auto ep = energies(sp), em = energies(sm);
      for (int j = 1; j <= n; ++j)
        for (int o = 1; o <= orbitals(j, sys); ++o) {
          const double fd = (ep[static_cast<std::size_t>(j - 1)][static_cast<std::size_t>(o - 1)] -
                             em[static_cast<std::size_t>(j - 1)][static_cast<std::size_t>(o - 1)]) /
                            (2.0 * fd_step);
          EXPECT_NEAR(grad[static_cast<std::size_t>(k - 1)][static_cast<std::size_t>(j - 1)](o, c + 1), fd,
                      fd_tol)
              << "ion " << j << " orbital " << o << " moving ion " << k << " along " << c;
        }
    }
}

TEST_P(OnSiteGradient, StrainDerivatives) {
  test::TestSystem sys;
  build_with_gradients(sys);
  const int n = sys.ions.total_n_ions;
  // components xx yy zz (pass -1) and xy yz xz (pass -4)
  const int ca[6] = {0, 1, 2, 0, 1, 0}, cb[6] = {0, 1, 2, 1, 2, 2};
  std::vector<RealArray2> diag(static_cast<std::size_t>(n)), off(static_cast<std::size_t>(n));
  for (int i = 1; i <= n; ++i) {
    diag[static_cast<std::size_t>(i - 1)] = RealArray2(orbitals(i, sys), 3);
    off[static_cast<std::size_t>(i - 1)] = RealArray2(orbitals(i, sys), 3);
    const int ti = sys.ions.type(i);
    for (int s = 1; s <= 2; ++s) {
      const tb_param_type& p = model.param(model.pair_index(ti, s));
      calc_dh_ii_sk_param(p, density, diag[static_cast<std::size_t>(i - 1)].data(),
                          diag[static_cast<std::size_t>(i - 1)].ld(), i, i, -1);
      calc_dh_ii_sk_param(p, density, off[static_cast<std::size_t>(i - 1)].data(),
                          off[static_cast<std::size_t>(i - 1)].ld(), i, i, -4);
    }
  }
  for (int m = 0; m < 6; ++m) {
    // strain F = 1 + e E_ab of positions and cell together
    auto strained = [&](double e) {
      auto apply = [&](std::array<double, 3> v) {
        v[static_cast<std::size_t>(ca[m])] += e * v[static_cast<std::size_t>(cb[m])];
        return v;
      };
      Pos p;
      for (const auto& r : positions()) p.push_back(apply(r));
      Lattice l;
      for (const auto& a : cell()) l.push_back(apply(a));
      test::TestSystem s;
      build(s, p, l);
      return energies(s);
    };
    const auto ep = strained(fd_step), em = strained(-fd_step);
    for (int i = 1; i <= n; ++i)
      for (int o = 1; o <= orbitals(i, sys); ++o) {
        const double fd = (ep[static_cast<std::size_t>(i - 1)][static_cast<std::size_t>(o - 1)] -
                           em[static_cast<std::size_t>(i - 1)][static_cast<std::size_t>(o - 1)]) /
                          (2.0 * fd_step);
        const RealArray2& g =
            m < 3 ? diag[static_cast<std::size_t>(i - 1)] : off[static_cast<std::size_t>(i - 1)];
        // the strain terms carry the sign of minus the derivative
        EXPECT_NEAR(-g(o, m % 3 + 1), fd, fd_tol) << "ion " << i << " orbital " << o << " component " << m;
      }
  }
}

// The derivative set-up refreshes the densities it reads: after the energies
// of other positions, its densities are those the energy set-up gives for the
// current ones, to the last bit.
TEST_P(OnSiteGradient, DerivativeSetUpRefreshesTheDensities) {
  Pos moved = positions();
  for (auto& r : moved) r[0] += 0.37;
  moved[0][1] -= 0.41;
  test::TestSystem other, sys;
  build(other, moved, cell());
  build(sys, positions(), cell());
  init_on_site(model, other.ions, other.ic_list, r_cut, density);
  init_on_site_grad(model, sys.ions, sys.ic_list, r_cut, density);
  onsite_density_type fresh;
  init_on_site(model, sys.ions, sys.ic_list, r_cut, fresh);
  ASSERT_EQ(density.rho.size(), fresh.rho.size());
  double total = 0.0;
  for (int i = 1; i <= sys.ions.total_n_ions; ++i)
    for (int s = 1; s <= model.n_species; ++s) {
      EXPECT_EQ(density.rho(s, i, 1), fresh.rho(s, i, 1)) << "species " << s << " ion " << i;
      total += fresh.rho(s, i, 1);
    }
  EXPECT_GT(total, 0.0);
}

INSTANTIATE_TEST_SUITE_P(Systems, OnSiteGradient,
                         ::testing::Values(GradCase{"Cluster", false}, GradCase{"PeriodicCell", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(OnSite, NeighbourSlotIsMinusTheOwnGradientOfThePartner) {
  test::TestSystem sys;
  sys.build({{0, 0, 0}, {1.3, 1.7, -0.9}}, {1, 2}, 2);
  energies(sys);
  init_on_site_grad(model, sys.ions, sys.ic_list, r_cut, density);
  // density.drho(:, S + 1, 1): ion 1 moving the density of species 1 at ion 2
  for (int c = 1; c <= 3; ++c) EXPECT_NEAR(density.drho(c, 2 + 1, 1, 1), -density.drho(c, 1, 2, 1), 1e-15);
}

TEST_F(OnSite, GrowingNeighbourBoundReallocatesWithAWarning) {
  test::TestSystem sys;
  sys.build(cluster(), cluster_types, 2);
  energies(sys);
  density.drho.deallocate();
  density.sig_rho.deallocate();
  init_on_site_grad(model, sys.ions, sys.ic_list, r_cut, density);
  EXPECT_EQ(density.drho.extent(2), 4 + 2 + 1);
  const double before = density.drho(1, 1, 1, 1);
  sys.ions.ub_n_nn = 9;
  init_on_site_grad(model, sys.ions, sys.ic_list, r_cut, density);
  init_on_site_grad(model, sys.ions, sys.ic_list, r_cut, density);
  EXPECT_EQ(density.drho.extent(2), 9 + 2 + 1);
  EXPECT_EQ(density.drho(1, 1, 1, 1), before);
  EXPECT_EQ(density.drho(1, 12, 1, 1), 0.0);
  const auto err = file_lines("ERRKORV");
  EXPECT_EQ(std::count_if(err.begin(), err.end(),
                          [](const std::string& l) {
                            return l.find("drho and sig_rho have been reallocated") != std::string::npos;
                          }),
            1);
}

TEST_F(OnSite, ZeroDensityAddsNoDerivative) {
  test::TestSystem sys;
  sys.build({{0, 0, 0}}, {1}, 2);
  energies(sys);
  init_on_site_grad(model, sys.ions, sys.ic_list, r_cut, density);
  RealArray2 dh(9, 3);
  dh.fill(0.25);
  for (int s = 1; s <= 2; ++s)
    calc_dh_ii_sk_param(model.param(model.pair_index(1, s)), density, dh.data(), dh.ld(), 1, 1, 1);
  for (double v : dh.flat()) EXPECT_EQ(v, 0.25);
}

}  // namespace
}  // namespace korv
