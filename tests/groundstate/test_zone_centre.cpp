// k-points at the zone centre, solved real: the same ground state, forces, stress and charges as
// the equivalent k-point k = G (a reciprocal-lattice vector), which takes the complex path, and
// no complex dense array nor imaginary block store in a run whose every k-point lies at the zone
// centre.
//
// H(G) = D H(0) D^H and S(G) = D S(0) D^H with D = diag(exp(i G.r_a)) over the orbitals a, so
// the eigenvalues, the Mulliken charges and the energy as a function of the positions and the
// strain are those of k = 0: an independent check of the real path on the complex one.
//
// The charge response of the force step (charges with smearing) is real in such a run as well:
// it holds no complex matrix and gives the forces and stress of its complex route on the same
// system.
#include <gtest/gtest.h>

#include <cmath>
#include <ostream>
#include <string>
#include <vector>

#include "core/allocate_module.hpp"
#include "force_test_util.hpp"
#include "groundstate/eig_forces_module.hpp"

namespace korv::test {
namespace {

struct CentreCase {
  const char* name;
  std::vector<int> masks;
  bool non_orthogonal;
  bool pair_potential;
  /// smearing width, eV
  double sigma;
  bool scc;
  /// states per k-point (0: half the electrons)
  int n_states;
  /// 2 block store, 3 dense matrices built directly
  int algorithm;
};

void PrintTo(const CentreCase& c, std::ostream* os) { *os << c.name; }

std::vector<CentreCase> centre_cases() {
  return {
      {"orth_gapped", {mask_sp, mask_s}, false, false, 0.0, false, 0, 2},
      {"nonorth_gapped_pair", {mask_sp, mask_s}, true, true, 0.0, false, 0, 2},
      {"nonorth_smeared_dense", {mask_sp, mask_sd}, true, false, 0.3, false, 14, 3},
      {"spd_nonorth_all_states", {mask_spd, mask_sp}, true, false, 0.3, false, 22, 2},
      {"orth_scc_pair", {mask_sp, mask_s}, false, true, 0.0, true, 0, 2},
      {"nonorth_scc_smeared", {mask_sp, mask_sd}, true, false, 0.3, true, 14, 2},
  };
}

ElecSetup setup_of(const CentreCase& c, std::vector<Vec> ks) {
  ElecSetup e;
  e.ks = std::move(ks);
  e.sigma = c.sigma;
  e.scc = c.scc;
  e.n_states = c.n_states;
  e.algorithm = c.algorithm;
  return e;
}

/// The Cartesian reciprocal-lattice vector 2 pi B^T f of the calculation's cell.
Vec reciprocal_vector(Calc& c, const Vec& f) {
  Vec k{};
  for (int a = 1; a <= 3; ++a) {
    double s = 0.0;
    for (int j = 1; j <= 3; ++j) s += c.box().cell.b(j, a) * f[static_cast<std::size_t>(j - 1)];
    k[static_cast<std::size_t>(a - 1)] = 2.0 * M_PI * s;
  }
  return k;
}

class ZoneCentre : public HamFiles, public ::testing::WithParamInterface<CentreCase> {};

TEST_P(ZoneCentre, RealPathEqualsTheComplexPathAtAReciprocalLatticeVector) {
  const CentreCase& cc = GetParam();
  auto model = make_model(cc.masks, cc.non_orthogonal);
  if (cc.pair_potential) add_pair_potential(*model);
  const Geometry g = small_cell();

  auto real = make_calc(*model, cc.masks, g, setup_of(cc, {Vec{0.0, 0.0, 0.0}}));
  const Vec kg = reciprocal_vector(*real, {1.0, -1.0, 2.0});
  ASSERT_GT(std::abs(kg[0]) + std::abs(kg[1]) + std::abs(kg[2]), 1.0);
  auto cplx = make_calc(*model, cc.masks, g, setup_of(cc, {kg}));
  forces_of(*real);
  forces_of(*cplx);

  // The zone-centre run holds no complex dense matrix and no imaginary part.
  const eig_state_type& er = *real->es;
  EXPECT_FALSE(er.h_ij.allocated());
  EXPECT_FALSE(er.s_ij.allocated());
  EXPECT_FALSE(er.x.allocated());
  EXPECT_FALSE(er.psi(1).imat.allocated());
  EXPECT_FALSE(real->ham().im_h_ab.allocated());
  EXPECT_FALSE(real->ham().im_dh_ab.allocated());
  EXPECT_FALSE(real->ham().im_s_ab.allocated());
  // The other one went the complex way.
  EXPECT_TRUE(cplx->es->psi(1).imat.allocated());

  EXPECT_NEAR(real->state.e_pot, cplx->state.e_pot, 1e-9);
  for (int j = 1; j <= er.n_states; ++j) EXPECT_NEAR(er.en_i(j, 1), cplx->es->en_i(j, 1), 1e-9) << j;
  EXPECT_NEAR(er.e_fermi, cplx->es->e_fermi, 1e-9);
  const int n_ions = real->ions().total_n_ions;
  for (int i = 1; i <= n_ions; ++i) {
    EXPECT_NEAR(real->ions().qion(i), cplx->ions().qion(i), 1e-9) << "ion " << i;
    for (int c = 1; c <= 3; ++c) EXPECT_NEAR(real->ions().f(c, i), cplx->ions().f(c, i), 1e-8) << "ion " << i;
  }
  for (int a = 1; a <= 3; ++a)
    for (int b = 1; b <= 3; ++b)
      EXPECT_NEAR(real->box().cell.sig(a, b), cplx->box().cell.sig(a, b), 1e-10) << a << "," << b;
  // The forces are not zero by symmetry, so the comparison says something.
  double f_max = 0.0;
  for (int i = 1; i <= n_ions; ++i)
    for (int c = 1; c <= 3; ++c) f_max = std::max(f_max, std::abs(real->ions().f(c, i)));
  EXPECT_GT(f_max, 1e-2);
}

INSTANTIATE_TEST_SUITE_P(Table, ZoneCentre, ::testing::ValuesIn(centre_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

struct ResponseCase {
  const char* name;
  std::vector<int> masks;
  bool non_orthogonal;
  bool pair_potential;
  /// states per k-point
  int n_states;
  /// zone-centre k-points listed
  int n_centres;
};

void PrintTo(const ResponseCase& c, std::ostream* os) { *os << c.name; }

class ZoneCentreResponse : public HamFiles, public ::testing::WithParamInterface<ResponseCase> {};

TEST_P(ZoneCentreResponse, RealMatricesOnlyAndTheForcesOfTheComplexRoute) {
  const ResponseCase& rc = GetParam();
  auto model = make_model(rc.masks, rc.non_orthogonal);
  if (rc.pair_potential) add_pair_potential(*model);
  ElecSetup e;
  e.ks.assign(static_cast<std::size_t>(rc.n_centres), Vec{0.0, 0.0, 0.0});
  e.sigma = 0.3;
  e.scc = true;
  e.n_states = rc.n_states;

  auto cplx = make_calc(*model, rc.masks, small_cell(), e);
  // The first run takes the complex route of the response at the zone centre.
  set_charge_response_complex_at_zone_centre(*cplx->es, true);
  forces_of(*cplx);
  const charge_response_held_type held_c = charge_response_held(*cplx->es);
  auto real = make_calc(*model, rc.masks, small_cell(), e);
  forces_of(*real);
  const charge_response_held_type held_r = charge_response_held(*real->es);

  // Both runs took the response term, each in its own arithmetic; the real
  // one holds its eigenvectors, S C and three work matrices and nothing
  // complex (the first run's complex matrices are its own). Beside them it
  // keeps less real storage than the complex route, which needs a real
  // matrix to solve a zone-centre point into.
  const std::int64_t n = real->es->n_dim;
  const std::int64_t matrices = (rc.n_centres * (rc.non_orthogonal ? 2 : 1) + 3) * n * n;
  ASSERT_TRUE(held_c.active);
  ASSERT_TRUE(held_r.active);
  EXPECT_FALSE(held_c.real);
  EXPECT_TRUE(held_r.real);
  EXPECT_EQ(held_c.complex_elements, matrices);
  EXPECT_EQ(held_r.complex_elements, 0);
  EXPECT_GE(held_r.real_elements, matrices);
  EXPECT_LT(held_r.real_elements - matrices, held_c.real_elements);

  const int n_ions = real->ions().total_n_ions;
  double f_max = 0.0;
  for (int i = 1; i <= n_ions; ++i)
    for (int c = 1; c <= 3; ++c) {
      const double fr = real->ions().f(c, i), fc = cplx->ions().f(c, i);
      f_max = std::max(f_max, std::abs(fr));
      EXPECT_NEAR(fr, fc, 1e-10 * std::max(1.0, std::abs(fc))) << "ion " << i << " component " << c;
    }
  EXPECT_GT(f_max, 1e-2);
  double s_max = 0.0;
  for (int a = 1; a <= 3; ++a)
    for (int b = 1; b <= 3; ++b) s_max = std::max(s_max, std::abs(cplx->box().cell.sig(a, b)));
  ASSERT_GT(s_max, 0.0);
  for (int a = 1; a <= 3; ++a)
    for (int b = 1; b <= 3; ++b)
      EXPECT_NEAR(real->box().cell.sig(a, b), cplx->box().cell.sig(a, b), 1e-10 * s_max) << a << "," << b;

  // Another force step on the same system reuses the response's storage.
  const std::int64_t mem = get_allocated_memory();
  forces_calc(real->ham(), real->ions(), real->box(), real->i_algo, real->elec, real->elec_algo);
  EXPECT_EQ(get_allocated_memory(), mem);
  EXPECT_TRUE(charge_response_held(*real->es).active);
}

INSTANTIATE_TEST_SUITE_P(Table, ZoneCentreResponse,
                         ::testing::Values(ResponseCase{"nonorth", {mask_sp, mask_sd}, true, false, 14, 1},
                                           ResponseCase{"orth_pair", {mask_sp, mask_s}, false, true, 12, 1},
                                           ResponseCase{"nonorth_two_centres", {mask_sp, mask_s}, true, false,
                                                        12, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(HamFiles, MixedSetSolvesEachPointItsOwnWay) {
  // The zone centre twice beside a point off it: the weights of the two
  // zone-centre points add up to the one of a set that lists it once.
  const std::vector<int> masks = {mask_sp, mask_s};
  auto model = make_model(masks, true);
  const Vec k1{0.27, 0.19, -0.33};
  ElecSetup two;
  two.ks = {Vec{0.0, 0.0, 0.0}, k1};
  two.sigma = 0.2;
  two.n_states = 10;
  ElecSetup three = two;
  three.ks = {Vec{0.0, 0.0, 0.0}, k1, Vec{0.0, 0.0, 0.0}, k1};
  auto a = make_calc(*model, masks, small_cell(), two);
  auto b = make_calc(*model, masks, small_cell(), three);
  forces_of(*a);
  forces_of(*b);
  EXPECT_FALSE(b->es->psi(1).imat.allocated());
  EXPECT_TRUE(b->es->psi(2).imat.allocated());
  EXPECT_FALSE(b->es->psi(3).imat.allocated());
  EXPECT_TRUE(b->es->h_ij.allocated());
  EXPECT_TRUE(b->es->h_re.allocated());
  EXPECT_NEAR(a->state.e_pot, b->state.e_pot, 1e-10);
  for (int i = 1; i <= a->ions().total_n_ions; ++i)
    for (int c = 1; c <= 3; ++c) EXPECT_NEAR(a->ions().f(c, i), b->ions().f(c, i), 1e-10);
  for (int x = 1; x <= 3; ++x)
    for (int y = 1; y <= 3; ++y) EXPECT_NEAR(a->box().cell.sig(x, y), b->box().cell.sig(x, y), 1e-12);
}

}  // namespace
}  // namespace korv::test
