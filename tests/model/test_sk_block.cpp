// Slater-Koster blocks and their direction-cosine derivatives against independent constructions.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <random>

#include "asserts.hpp"
#include "model/sk_module.hpp"
#include "model_test_util.hpp"

namespace korv {
namespace {

using Mat3 = std::array<std::array<double, 3>, 3>;
using Full = std::array<std::array<double, 9>, 9>;  // the nine orbitals s px py pz dxy dyz dzx dx2-y2 d3z2-r2

// Rounding of sums of a few products of numbers of order 1.
constexpr double block_tol = 1e-12;
// Central differences with step 1e-6 of polynomials of degree <= 4.
constexpr double fd_step = 1e-6;
constexpr double fd_tol = 1e-8;

ao_type make_set(int count) {
  ao_type a;
  ao_init(a, ao_no_to_ao(count));
  return a;
}

// Forward integrals with distinct values, and distinct reversed ones.
sk_param_type sample_sk(double base) {
  sk_param_type sk;
  int k = 0;
  for (auto e : sk_array_order) {
    ++k;
    sk.*e = base + 0.37 * k * (k % 2 ? 1.0 : -1.0);
  }
  return sk;
}

// An orthonormal frame whose third column is u; the first column is turned
// by the angle phi about u, which must not change any block.
Mat3 frame(const std::array<double, 3>& u, double phi) {
  std::array<double, 3> a =
      std::fabs(u[0]) < 0.9 ? std::array<double, 3>{1, 0, 0} : std::array<double, 3>{0, 1, 0};
  const double dot = a[0] * u[0] + a[1] * u[1] + a[2] * u[2];
  std::array<double, 3> e1{a[0] - dot * u[0], a[1] - dot * u[1], a[2] - dot * u[2]};
  const double n1 = std::sqrt(e1[0] * e1[0] + e1[1] * e1[1] + e1[2] * e1[2]);
  for (double& x : e1) x /= n1;
  const std::array<double, 3> e2{u[1] * e1[2] - u[2] * e1[1], u[2] * e1[0] - u[0] * e1[2],
                                 u[0] * e1[1] - u[1] * e1[0]};
  Mat3 r{};
  for (int k = 0; k < 3; ++k) {
    r[k][0] = std::cos(phi) * e1[k] + std::sin(phi) * e2[k];
    r[k][1] = -std::sin(phi) * e1[k] + std::cos(phi) * e2[k];
    r[k][2] = u[k];
  }
  return r;
}

// The five real d functions as quadratic forms r^T Q r on the unit sphere:
// sqrt3 xy, sqrt3 yz, sqrt3 zx, sqrt3/2 (x^2 - y^2), z^2 - (x^2 + y^2)/2.
std::array<Mat3, 5> d_forms() {
  const double h = std::sqrt(3.0) / 2.0;
  std::array<Mat3, 5> q{};
  q[0][0][1] = q[0][1][0] = h;
  q[1][1][2] = q[1][2][1] = h;
  q[2][2][0] = q[2][0][2] = h;
  q[3][0][0] = h;
  q[3][1][1] = -h;
  q[4][0][0] = q[4][1][1] = -0.5;
  q[4][2][2] = 1.0;
  return q;
}

// Orbital transformation D of the frame R (lab = R bond): a lab orbital
// alpha is sum_gamma D(gamma, alpha) times the bond-frame orbital gamma.
Full orbital_rotation(const Mat3& r) {
  Full d{};
  d[0][0] = 1.0;
  for (int c = 0; c < 3; ++c)
    for (int a = 0; a < 3; ++a) d[1 + c][1 + a] = r[a][c];
  const auto q = d_forms();
  for (int b = 0; b < 5; ++b) {
    Mat3 t{};  // R^T Q_b R
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j)
        for (int k = 0; k < 3; ++k)
          for (int l = 0; l < 3; ++l) t[i][j] += r[k][i] * q[b][k][l] * r[l][j];
    for (int g = 0; g < 5; ++g) {
      double s = 0.0;
      for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) s += q[g][i][j] * t[i][j];
      d[4 + g][4 + b] = s / 1.5;  // every form has Frobenius norm^2 3/2
    }
  }
  return d;
}

// Block of the bond along +z in the bond frame. The forward integrals couple
// a lower shell on ion i with a higher one on ion j; `rev` gives the elements
// of the higher shell on ion i with the lower one on ion j: p-s, d-s, d-p
// (sigma) and d-p (pi), as the bond-frame values of those elements.
Full bond_block(const sk_param_type& f, double ps, double ds, double dps, double dpp) {
  Full b{};
  b[0][0] = f.sss;
  b[0][3] = f.sps;
  b[3][0] = ps;
  b[1][1] = b[2][2] = f.ppp;
  b[3][3] = f.pps;
  b[0][8] = f.sds;
  b[8][0] = ds;
  b[3][8] = f.pds;
  b[1][6] = f.pdp;  // px - dzx
  b[2][5] = f.pdp;  // py - dyz
  b[8][3] = dps;
  b[6][1] = dpp;
  b[5][2] = dpp;
  b[4][4] = b[7][7] = f.ddd;
  b[5][5] = b[6][6] = f.ddp;
  b[8][8] = f.dds;
  return b;
}

// Same-species bond block: the reversed elements by parity (odd for s-p, p-d).
Full bond_block_same(const sk_param_type& f) { return bond_block(f, -f.sps, f.sds, -f.pds, -f.pdp); }

Full rotate(const Full& bz, const std::array<double, 3>& u, double phi) {
  const Full d = orbital_rotation(frame(u, phi));
  Full out{};
  for (int a = 0; a < 9; ++a)
    for (int b = 0; b < 9; ++b) {
      double s = 0.0;
      for (int g = 0; g < 9; ++g)
        for (int h = 0; h < 9; ++h) s += d[g][a] * bz[g][h] * d[h][b];
      out[a][b] = s;
    }
  return out;
}

// Positions in the nine-orbital order of the orbitals of a set.
std::vector<int> present(const ao_type& a) {
  std::vector<int> p;
  for (int m = 1; m <= 9; ++m)
    if (a.slot(m) > 0) p.push_back(m - 1);
  return p;
}

std::array<double, 3> random_unit(std::mt19937& g) {
  std::normal_distribution<double> n;
  std::array<double, 3> u{n(g), n(g), n(g)};
  const double s = std::sqrt(u[0] * u[0] + u[1] * u[1] + u[2] * u[2]);
  for (double& x : u) x /= s;
  return u;
}

std::vector<std::array<double, 3>> directions(int n_random) {
  std::vector<std::array<double, 3>> d = {{1, 0, 0},  {0, 1, 0},  {0, 0, 1},
                                          {-1, 0, 0}, {0, -1, 0}, {0, 0, -1}};
  std::mt19937 g(12345);
  for (int k = 0; k < n_random; ++k) d.push_back(random_unit(g));
  return d;
}

constexpr double sentinel = 777.0;

// Checks a block from calc_sk_block against the rotated construction and that
// the elements outside the leading part keep the sentinel.
void expect_block(const RealArray2& blk, const Full& ref, const ao_type& ai, const ao_type& aj,
                  double tol = block_tol) {
  const auto pi = present(ai), pj = present(aj);
  for (int r = 1; r <= blk.extent(1); ++r)
    for (int c = 1; c <= blk.extent(2); ++c) {
      if (r <= static_cast<int>(pi.size()) && c <= static_cast<int>(pj.size())) {
        const double want = ref[static_cast<std::size_t>(pi[static_cast<std::size_t>(r - 1)])]
                               [static_cast<std::size_t>(pj[static_cast<std::size_t>(c - 1)])];
        ASSERT_NEAR(blk(r, c), want, tol) << "element (" << r << "," << c << ")";
      } else {
        ASSERT_EQ(blk(r, c), sentinel) << "element (" << r << "," << c << ") outside the block was written";
      }
    }
}

RealArray2 sentinel_block() {
  RealArray2 b(10, 10);
  b.fill(sentinel);
  return b;
}

// ---------------------------------------------------------------------------

struct SameCase {
  int count;
};

void PrintTo(const SameCase& c, std::ostream* os) { *os << c.count << " orbitals"; }

class SameSpeciesBlock : public ::testing::TestWithParam<SameCase> {};

TEST_P(SameSpeciesBlock, MatchesRotatedBondFrame) {
  const ao_type a = make_set(GetParam().count);
  const sk_param_type sk = sample_sk(0.5);
  const Full bz = bond_block_same(sk);
  int k = 0;
  for (const auto& u : directions(200)) {
    RealArray2 blk = sentinel_block();
    calc_sk_block(u, sk, blk, a, a, false);
    expect_block(blk, rotate(bz, u, 0.3 + 0.1 * (k++)), a, a);
  }
}

TEST_P(SameSpeciesBlock, ReversedBondGivesTranspose) {
  const ao_type a = make_set(GetParam().count);
  const sk_param_type sk = sample_sk(-0.2);
  const int no = ao_get_no_type(a);
  for (const auto& u : directions(50)) {
    RealArray2 b1(no, no), b2(no, no);
    calc_sk_block(u, sk, b1, a, a, false);
    calc_sk_block({-u[0], -u[1], -u[2]}, sk, b2, a, a, false);
    for (int r = 1; r <= no; ++r)
      for (int c = 1; c <= no; ++c) ASSERT_NEAR(b1(r, c), b2(c, r), block_tol);
  }
}

INSTANTIATE_TEST_SUITE_P(OrbitalSets, SameSpeciesBlock,
                         ::testing::Values(SameCase{1}, SameCase{3}, SameCase{4}, SameCase{5}, SameCase{6},
                                           SameCase{8}, SameCase{9}));

// A heteronuclear pair read from a parameter file: the record (1, 2) against
// the bond frame built from the file's values, and the record (2, 1) against
// the transpose.
struct HeteroCase {
  int code_1;
  int code_2;
};

void PrintTo(const HeteroCase& c, std::ostream* os) {
  *os << "orbital codes " << c.code_1 << " and " << c.code_2;
}

class HeteroBlock : public test::ModelFiles, public ::testing::WithParamInterface<HeteroCase> {};

TEST_P(HeteroBlock, BothOrdersMatchTheFileValues) {
  const auto c = GetParam();
  const test::ParamSpec file =
      test::make_spec("ON00000", {{c.code_1, 28.0855, "2 2 0"}, {c.code_2, 12.011, "2 2 0"}});
  file.write();
  Array<atomic_type, 1> species(2);
  tb_model_type model;
  tb_model_read_param(species, model, "TBPARAM");
  const tb_param_type& p12 = model.param(model.pair_index(1, 2));
  const tb_param_type& p21 = model.param(model.pair_index(2, 1));

  // the file values of the a coefficients of pair (1, 2): group 3 of the Hamiltonian block
  const std::vector<double>& g = file.ham[2];
  sk_param_type f;
  double sk_param_type::*const file_order[10] = {
      &sk_param_type::sss, &sk_param_type::sps, &sk_param_type::pps, &sk_param_type::ppp,
      &sk_param_type::sds, &sk_param_type::pds, &sk_param_type::pdp, &sk_param_type::dds,
      &sk_param_type::ddp, &sk_param_type::ddd};
  for (int k = 0; k < 10; ++k) f.*file_order[k] = g[static_cast<std::size_t>(4 * k)] * rydberg_to_ev;
  const double ps = g[40] * rydberg_to_ev, ds = g[44] * rydberg_to_ev, dps = g[48] * rydberg_to_ev,
               dpp = g[52] * rydberg_to_ev;
  const Full bz = bond_block(f, ps, ds, dps, dpp);

  const int n1 = ao_get_no_type(p12.ao_i), n2 = ao_get_no_type(p12.ao_j);
  int k = 0;
  for (const auto& u : directions(200)) {
    RealArray2 b12 = sentinel_block();
    calc_sk_block(u, p12.h_a, b12, p12.ao_i, p12.ao_j, true);
    ASSERT_NO_FATAL_FAILURE(expect_block(b12, rotate(bz, u, 0.7 * (k++)), p12.ao_i, p12.ao_j, 1e-11));
    RealArray2 b21(n2, n1);
    calc_sk_block({-u[0], -u[1], -u[2]}, p21.h_a, b21, p21.ao_i, p21.ao_j, true);
    for (int r = 1; r <= n1; ++r)
      for (int s = 1; s <= n2; ++s) ASSERT_NEAR(b12(r, s), b21(s, r), 1e-11);
  }
}

INSTANTIATE_TEST_SUITE_P(OrbitalSets, HeteroBlock,
                         ::testing::Values(HeteroCase{9, 9}, HeteroCase{4, 9}, HeteroCase{9, 4},
                                           HeteroCase{1, 5}, HeteroCase{3, 6}, HeteroCase{6, 3},
                                           HeteroCase{8, 1}));

TEST(SkBlock, HeteroWithEqualReversedIntegralsIsTheSameSpeciesBlock) {
  const ao_type a = make_set(9);
  sk_param_type sk = sample_sk(0.1);
  sk.pss = sk.sps;
  sk.dss = sk.sds;
  sk.dps = sk.pds;
  sk.dpp = sk.pdp;
  for (const auto& u : directions(20)) {
    RealArray2 b1(9, 9), b2(9, 9);
    calc_sk_block(u, sk, b1, a, a, false);
    calc_sk_block(u, sk, b2, a, a, true);
    for (int r = 1; r <= 9; ++r)
      for (int c = 1; c <= 9; ++c) ASSERT_DOUBLE_EQ(b1(r, c), b2(r, c));
  }
}

TEST(SkBlock, DirectionCosinesAreUsedAsGiven) {
  // (px, px) = l^2 pps + (1 - l^2) ppp whatever m and n are
  const ao_type a = make_set(3);
  const sk_param_type sk = sample_sk(0.4);
  RealArray2 b(3, 3);
  calc_sk_block({0.5, 2.0, -3.0}, sk, b, a, a, false);
  EXPECT_NEAR(b(1, 1), 0.25 * sk.pps + 0.75 * sk.ppp, block_tol);
}

TEST(SkBlockDeathTest, SitesAtTheSamePositionAreRefused) {
  if (!test::asserts_checked) GTEST_SKIP() << "the refusal is an assert, compiled out in this build";
  const ao_type a = make_set(4);
  const sk_param_type sk = sample_sk(0.4);
  RealArray2 b(4, 4);
  EXPECT_DEATH(calc_sk_block({0.0, 0.0, 0.0}, sk, b, a, a, false), "same position");
  const double nan = std::nan("");
  EXPECT_DEATH(calc_sk_block_derivative_l({nan, nan, nan}, sk, b, a, a, false), "same position");
}

// ---------------------------------------------------------------------------
// Derivatives in the direction cosines
// ---------------------------------------------------------------------------

using DerivFn = void (*)(const std::array<double, 3>&, const sk_param_type&, RealArray2&, const ao_type&,
                         const ao_type&, bool);

struct DerivCase {
  int code_i;
  int code_j;
  bool hetero;
};

void PrintTo(const DerivCase& c, std::ostream* os) {
  *os << "orbital codes " << c.code_i << " and " << c.code_j
      << (c.hetero ? ", two species" : ", one species");
}

class SkBlockDerivative : public ::testing::TestWithParam<DerivCase> {};

TEST_P(SkBlockDerivative, MatchesCentralDifferences) {
  const auto c = GetParam();
  const ao_type ai = make_set(c.code_i), aj = make_set(c.code_j);
  const int ni = ao_get_no_type(ai), nj = ao_get_no_type(aj);
  const sk_param_type sk = sample_sk(0.3);
  const DerivFn deriv[3] = {calc_sk_block_derivative_l, calc_sk_block_derivative_m,
                            calc_sk_block_derivative_n};
  std::mt19937 g(99);
  std::uniform_real_distribution<double> len(0.5, 1.5);
  auto dirs = directions(30);
  for (auto& u : dirs) {
    const double s = len(g);  // also direction cosines that are not of unit length
    for (double& x : u) x *= s;
  }
  for (const auto& u : dirs)
    for (int k = 0; k < 3; ++k) {
      RealArray2 d = sentinel_block();
      deriv[k](u, sk, d, ai, aj, c.hetero);
      auto up = u, dn = u;
      up[static_cast<std::size_t>(k)] += fd_step;
      dn[static_cast<std::size_t>(k)] -= fd_step;
      RealArray2 bp(ni, nj), bm(ni, nj);
      calc_sk_block(up, sk, bp, ai, aj, c.hetero);
      calc_sk_block(dn, sk, bm, ai, aj, c.hetero);
      for (int r = 1; r <= 10; ++r)
        for (int s = 1; s <= 10; ++s) {
          if (r <= ni && s <= nj) {
            const double fd = (bp(r, s) - bm(r, s)) / (2.0 * fd_step);
            ASSERT_NEAR(d(r, s), fd, fd_tol) << "cosine " << k << " element (" << r << "," << s << ")";
          } else {
            ASSERT_EQ(d(r, s), sentinel);
          }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(OrbitalSets, SkBlockDerivative,
                         ::testing::Values(DerivCase{1, 1, false}, DerivCase{4, 4, false},
                                           DerivCase{9, 9, false}, DerivCase{6, 6, false},
                                           DerivCase{9, 9, true}, DerivCase{4, 6, true},
                                           DerivCase{3, 6, true}, DerivCase{8, 1, true}));

TEST(SkBlockDerivative, TangentDerivativeOfTheUnitBond) {
  // t . grad_u B equals d/de B((u + e t)/|u + e t|) for t perpendicular to u
  const ao_type a = make_set(9);
  const sk_param_type sk = sample_sk(0.2);
  std::mt19937 g(7);
  for (int trial = 0; trial < 20; ++trial) {
    const auto u = random_unit(g);
    auto t = random_unit(g);
    const double dot = t[0] * u[0] + t[1] * u[1] + t[2] * u[2];
    for (int k = 0; k < 3; ++k) t[static_cast<std::size_t>(k)] -= dot * u[static_cast<std::size_t>(k)];
    RealArray2 dl(9, 9), dm(9, 9), dn(9, 9);
    calc_sk_block_derivative_l(u, sk, dl, a, a, true);
    calc_sk_block_derivative_m(u, sk, dm, a, a, true);
    calc_sk_block_derivative_n(u, sk, dn, a, a, true);
    auto moved = [&](double e) {
      std::array<double, 3> v{u[0] + e * t[0], u[1] + e * t[1], u[2] + e * t[2]};
      const double s = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
      for (double& x : v) x /= s;
      RealArray2 b(9, 9);
      calc_sk_block(v, sk, b, a, a, true);
      return b;
    };
    const RealArray2 bp = moved(fd_step), bm = moved(-fd_step);
    for (int r = 1; r <= 9; ++r)
      for (int c = 1; c <= 9; ++c) {
        const double analytic = t[0] * dl(r, c) + t[1] * dm(r, c) + t[2] * dn(r, c);
        ASSERT_NEAR(analytic, (bp(r, c) - bm(r, c)) / (2.0 * fd_step), fd_tol);
      }
  }
}

TEST(SkBlockDerivative, BondAlongZ) {
  const ao_type a = make_set(4);
  const sk_param_type sk = sample_sk(0.6);
  RealArray2 dl(4, 4), dn(4, 4);
  calc_sk_block_derivative_l({0, 0, 1}, sk, dl, a, a, false);
  calc_sk_block_derivative_n({0, 0, 1}, sk, dn, a, a, false);
  const double dp = sk.pps - sk.ppp;
  // p-p part in slots 2..4
  for (int r = 2; r <= 4; ++r)
    for (int c = 2; c <= 4; ++c) {
      const bool xz = (r == 2 && c == 4) || (r == 4 && c == 2);
      EXPECT_NEAR(dl(r, c), xz ? dp : 0.0, block_tol) << r << "," << c;
      EXPECT_NEAR(dn(r, c), (r == 4 && c == 4) ? 2.0 * dp : 0.0, block_tol) << r << "," << c;
    }
  EXPECT_EQ(dl(1, 1), 0.0);
  EXPECT_EQ(dn(1, 1), 0.0);
}

}  // namespace
}  // namespace korv
