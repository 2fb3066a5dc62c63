// The classical repulsive part: a dimer against the closed form of its energy, force and stress,
// frozen components, clusters and periodic cells against finite differences of the energy in the
// positions and in a homogeneous strain, a one-atom cell that meets only its own images, the
// refusal of pairs inside the inner core radius, and the force table.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <ostream>
#include <string>
#include <vector>

#include "core/settings_module.hpp"
#include "groundstate/forces_module.hpp"
#include "groundstate/gs_module.hpp"
#include "secular_test_util.hpp"

namespace korv::test {
namespace {

/// Inner and outer core radii of the pair potential, Angstrom.
constexpr double core_ri = 0.6, core_ro = 3.4;
/// Finite-difference step (Angstrom, or strain) and its tolerance.
constexpr double fd_step = 1e-5;
constexpr double fd_tol = 2e-7;

/// The pair potential written out: exp(D / (r - ri) + D / (r - ro)), D = ro - ri, zero from ro on.
double phi(double r) {
  if (r >= core_ro - 1e-5) return 0.0;
  const double d = core_ro - core_ri;
  return std::exp(d / (r - core_ri) + d / (r - core_ro));
}
double dphi(double r) {
  if (r >= core_ro - 1e-5) return 0.0;
  const double d = core_ro - core_ri;
  return -(d / ((r - core_ri) * (r - core_ri)) + d / ((r - core_ro) * (r - core_ro))) * phi(r);
}

/// A model of s ions of n_species species with the pair potential on every pair.
std::unique_ptr<tb_model_type> pair_model(int n_species) {
  auto m = make_model(std::vector<int>(static_cast<std::size_t>(n_species), mask_s), false, 5);
  m->pair_pot_used = true;
  m->core_radii_read = true;
  for (int p = 1; p <= m->n_pairs; ++p) {
    m->param(p).core_ri = core_ri;
    m->param(p).core_ro = core_ro;
  }
  return m;
}

/// Box, ions and a system state of a geometry (no Hamiltonian).
struct Classical {
  TestSystem ts;
  system_state_type& sys = ts.sys;
};

std::unique_ptr<Classical> make_classical(const tb_model_type& model, const Geometry& g) {
  auto c = std::make_unique<Classical>();
  build_box(c->ts, model, g);
  return c;
}

double repulsive_energy(const tb_model_type& model, const Geometry& g) {
  auto c = make_classical(model, g);
  gs_calc_classical_energy(c->ts.box, c->sys, model, false, c->ts.ions().e_local);
  return c->sys.e_rep;
}

/// The geometry under the deformation r -> (1 + h e_a e_b^T) r of positions and lattice.
Geometry strained(const Geometry& g, int a, int b, double h) {
  Geometry s = g;
  auto map = [&](Vec& v) { v[static_cast<std::size_t>(a)] += h * v[static_cast<std::size_t>(b)]; };
  for (Vec& v : s.pos) map(v);
  for (Vec& v : s.lat) map(v);
  return s;
}

/// Forces (3, N) and stress sum of calc_classical_forces.
struct ForcesAndStress {
  std::vector<Vec> f;
  double stress[3][3] = {};
};

ForcesAndStress classical_forces(const tb_model_type& model, const Geometry& g) {
  auto c = make_classical(model, g);
  ions_type& ions = c->ts.ions();
  double sig[9] = {};
  calc_classical_forces(c->ts.box, ions, model, Mat3View{sig});
  ForcesAndStress r;
  for (int i = 1; i <= ions.total_n_ions; ++i) r.f.push_back({ions.f(1, i), ions.f(2, i), ions.f(3, i)});
  for (int a = 0; a < 3; ++a)
    for (int b = 0; b < 3; ++b) r.stress[a][b] = sig[a + 3 * b];
  return r;
}

// ---------------------------------------------------------------------------
// Dimer
// ---------------------------------------------------------------------------

TEST_F(HamFiles, DimerAgainstClosedForm) {
  const auto model = pair_model(1);
  Geometry g;
  g.periodic = false;
  g.r_cut = 4.0;
  const Vec bond = {1.1, -0.9, 1.4};
  g.pos = {Vec{0.2, 0.3, -0.1}, Vec{0.2 + bond[0], 0.3 + bond[1], -0.1 + bond[2]}};
  g.type = {1, 1};
  const double d = std::sqrt(dot3(bond, bond));
  ASSERT_LT(d, core_ro);

  auto c = make_classical(*model, g);
  ions_type& ions = c->ts.ions();
  ions.e_local.fill(0.25);
  c->sys.e_pot = 10.0;
  gs_calc_classical_energy(c->ts.box, c->sys, *model, true, ions.e_local);
  EXPECT_NEAR(c->sys.e_rep, phi(d), 1e-12 * phi(d));
  EXPECT_NEAR(c->sys.e_pot, 10.0 + phi(d), 1e-12 * phi(d));
  EXPECT_NEAR(ions.e_local(1), 0.25 + 0.5 * phi(d), 1e-12);
  EXPECT_NEAR(ions.e_local(2), 0.25 + 0.5 * phi(d), 1e-12);

  const ForcesAndStress fs = classical_forces(*model, g);
  for (int k = 0; k < 3; ++k) {
    // phi' times the unit vector towards the other ion: pushed apart, phi' < 0.
    EXPECT_NEAR(fs.f[0][static_cast<std::size_t>(k)], dphi(d) * bond[static_cast<std::size_t>(k)] / d, 1e-10);
    EXPECT_NEAR(fs.f[1][static_cast<std::size_t>(k)], -dphi(d) * bond[static_cast<std::size_t>(k)] / d,
                1e-10);
    for (int l = 0; l < 3; ++l)
      EXPECT_NEAR(fs.stress[k][l],
                  -dphi(d) * bond[static_cast<std::size_t>(k)] * bond[static_cast<std::size_t>(l)] / d,
                  1e-10);
  }
  EXPECT_GT(fs.stress[0][0], 0.0);

  // Local energies not asked for: e_local untouched.
  ions.e_local.fill(0.25);
  gs_calc_classical_energy(c->ts.box, c->sys, *model, false, ions.e_local);
  EXPECT_EQ(ions.e_local(1), 0.25);
}

TEST_F(HamFiles, FrozenComponentGetsNoForceButStillActs) {
  const auto model = pair_model(1);
  Geometry g;
  g.periodic = false;
  g.pos = {Vec{0.0, 0.0, 0.0}, Vec{1.2, 0.8, -0.5}};
  g.type = {1, 1};
  auto c = make_classical(*model, g);
  ions_type& ions = c->ts.ions();
  ions.frozen(1, 1) = true;
  ions.f(1, 1) = 7.5;
  double sig[9] = {};
  calc_classical_forces(c->ts.box, ions, *model, Mat3View{sig});
  const ForcesAndStress free = classical_forces(*model, g);
  EXPECT_EQ(ions.f(1, 1), 7.5);
  EXPECT_DOUBLE_EQ(ions.f(2, 1), free.f[0][1]);
  for (int k = 1; k <= 3; ++k) EXPECT_DOUBLE_EQ(ions.f(k, 2), free.f[1][static_cast<std::size_t>(k - 1)]);
  for (int a = 0; a < 3; ++a)
    for (int b = 0; b < 3; ++b) EXPECT_DOUBLE_EQ(sig[a + 3 * b], free.stress[a][b]);

  // Without a stress argument only the forces change; the forces are added to what is there.
  const double before = ions.f(2, 2);
  calc_classical_forces(c->ts.box, ions, *model);
  EXPECT_DOUBLE_EQ(ions.f(2, 2), before + free.f[1][1]);
}

TEST_F(HamFiles, PairInsideInnerCoreIsRefused) {
  const auto model = pair_model(1);
  Geometry g;
  g.periodic = false;
  g.pos = {Vec{0.0, 0.0, 0.0}, Vec{0.3, 0.2, 0.1}};
  g.type = {1, 1};
  auto c = make_classical(*model, g);
  EXPECT_THROW(gs_calc_classical_energy(c->ts.box, c->sys, *model, false, c->ts.ions().e_local), ProgramStop);
}

// ---------------------------------------------------------------------------
// Finite differences: clusters and periodic cells
// ---------------------------------------------------------------------------

struct RepulsiveCase {
  const char* name;
  Geometry geo;
  int n_species;
  friend void PrintTo(const RepulsiveCase& c, std::ostream* os) { *os << c.name; }
};

Geometry cluster() {
  Geometry g;
  g.periodic = false;
  g.r_cut = 4.0;
  g.pos = {Vec{0.0, 0.0, 0.0}, Vec{1.5, 0.3, -0.2}, Vec{0.4, 1.7, 0.5}, Vec{-0.9, 0.6, 1.4},
           Vec{2.1, 2.0, 1.1}};
  g.type = {1, 2, 1, 2, 2};
  return g;
}

Geometry periodic_cell() {
  Geometry g;
  g.periodic = true;
  g.r_cut = 4.0;
  g.lat = {Vec{3.3, 0.0, 0.0}, Vec{0.5, 3.1, 0.0}, Vec{-0.3, 0.4, 3.5}};
  g.pos = {Vec{0.1, 0.2, 0.3}, Vec{1.8, 1.2, 0.4}, Vec{0.9, 1.9, 2.1}};
  g.type = {1, 2, 2};
  return g;
}

/// One ion in a small cell: its only partners are its own images.
Geometry one_atom_cell() {
  Geometry g;
  g.periodic = true;
  g.r_cut = 4.0;
  g.lat = {Vec{2.3, 0.0, 0.0}, Vec{0.4, 2.5, 0.0}, Vec{-0.2, 0.3, 2.7}};
  g.pos = {Vec{0.4, 0.5, 0.6}};
  g.type = {1};
  return g;
}

class RepulsiveFd : public HamFiles, public ::testing::WithParamInterface<RepulsiveCase> {};

TEST_P(RepulsiveFd, ForcesAndStressAreDerivativesOfTheEnergy) {
  const RepulsiveCase& c = GetParam();
  const auto model = pair_model(c.n_species);
  const Geometry& g = c.geo;
  ASSERT_GT(repulsive_energy(*model, g), 0.0);
  const ForcesAndStress fs = classical_forces(*model, g);

  for (std::size_t i = 0; i < g.pos.size(); ++i)
    for (int k = 0; k < 3; ++k) {
      Geometry p = g, m = g;
      p.pos[i][static_cast<std::size_t>(k)] += fd_step;
      m.pos[i][static_cast<std::size_t>(k)] -= fd_step;
      const double fd = -(repulsive_energy(*model, p) - repulsive_energy(*model, m)) / (2.0 * fd_step);
      EXPECT_NEAR(fs.f[i][static_cast<std::size_t>(k)], fd, fd_tol)
          << "ion " << i + 1 << " component " << k + 1;
    }
  // The stress sum is minus the strain derivative of the energy.
  for (int a = 0; a < 3; ++a)
    for (int b = 0; b < 3; ++b) {
      const double fd = -(repulsive_energy(*model, strained(g, a, b, fd_step)) -
                          repulsive_energy(*model, strained(g, a, b, -fd_step))) /
                        (2.0 * fd_step);
      EXPECT_NEAR(fs.stress[a][b], fd, fd_tol) << "stress " << a + 1 << b + 1;
    }
}

INSTANTIATE_TEST_SUITE_P(Geometries, RepulsiveFd,
                         ::testing::Values(RepulsiveCase{"Cluster", cluster(), 2},
                                           RepulsiveCase{"PeriodicCell", periodic_cell(), 2},
                                           RepulsiveCase{"OneAtomCell", one_atom_cell(), 1}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(HamFiles, OneAtomCellMeetsOnlyItsOwnImages) {
  const auto model = pair_model(1);
  const Geometry g = one_atom_cell();
  // Lattice sum over every translation within the cut-off, half per ion.
  double e = 0.0;
  const int n = 4;
  for (int i3 = -n; i3 <= n; ++i3)
    for (int i2 = -n; i2 <= n; ++i2)
      for (int i1 = -n; i1 <= n; ++i1) {
        const Vec t = lat_vec(g.lat, i1, i2, i3);
        const double r = std::sqrt(dot3(t, t));
        if (r > 1e-3 && r <= g.r_cut) e += 0.5 * phi(r);
      }
  ASSERT_GT(e, 0.0);
  EXPECT_NEAR(repulsive_energy(*model, g), e, 1e-12 * e);
  const ForcesAndStress fs = classical_forces(*model, g);
  for (int k = 0; k < 3; ++k) EXPECT_EQ(fs.f[0][static_cast<std::size_t>(k)], 0.0);
  EXPECT_GT(fs.stress[0][0] + fs.stress[1][1] + fs.stress[2][2], 0.0);
}

TEST_F(HamFiles, StandAloneStressMatchesTheForceRouteWithoutImages) {
  const auto model = pair_model(2);
  const Geometry g = cluster();
  const ForcesAndStress fs = classical_forces(*model, g);
  auto c = make_classical(*model, g);
  // The higher-numbered neighbours of every ion, each unordered pair once.
  ions_type& ions = c->ts.ions();
  for (int i = 1; i <= ions.total_n_ions; ++i) {
    const nn_list_type& nl = ions.nn_list(i);
    for (int j = 1; j <= nl.n; ++j)
      if (nl.index(j) > i) {
        const double v[3] = {nl.r_ij(1, j), nl.r_ij(2, j), nl.r_ij(3, j)};
        const int t[3] = {0, 0, 0};
        nn_add_is(ions.nn_hi_list(i), nl.index(j), nl.dist(j), v, t);
      }
  }
  double sig[9] = {1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 1.0};
  calc_classical_stress(c->ts.box, c->ts.ions(), *model, Mat3View{sig});
  for (int a = 0; a < 3; ++a)
    for (int b = 0; b < 3; ++b) EXPECT_NEAR(sig[a + 3 * b], fs.stress[a][b] + (a == b ? 1.0 : 0.0), 1e-12);
}

// ---------------------------------------------------------------------------
// Force table
// ---------------------------------------------------------------------------

TEST_F(HamFiles, ForceTableListsIonsAndTheirSum) {
  const auto model = pair_model(1);
  Geometry g;
  g.periodic = false;
  g.pos = {Vec{0.0, 0.0, 0.0}, Vec{1.0, 2.0, 3.0}};
  g.type = {1, 1};
  auto c = make_classical(*model, g);
  ions_type& ions = c->ts.ions();
  ions.f(1, 1) = 0.5;
  ions.f(2, 1) = -1.25;
  ions.f(3, 1) = 2.0;
  ions.f(1, 2) = -0.5;
  ions.f(2, 2) = 0.25;
  ions.f(3, 2) = 1.0;
  print_ionic_forces(ions);
  close_all_units();
  const std::vector<std::string> out = read_lines("OUTKORV");
  auto find = [&](const std::string& s) { return std::find(out.begin(), out.end(), s) != out.end(); };
  EXPECT_TRUE(find(" ionic forces:"));
  EXPECT_TRUE(find("ion:    1  0.5000000000E+00 -0.1250000000E+01  0.2000000000E+01"));
  EXPECT_TRUE(find("ion:    2 -0.5000000000E+00  0.2500000000E+00  0.1000000000E+01"));
  EXPECT_TRUE(find("total force:   0.00000E+00 -0.10000E+01  0.30000E+01"));
}

}  // namespace
}  // namespace korv::test
