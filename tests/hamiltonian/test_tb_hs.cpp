// Tests of the builders of H(k) and S(k): block store and dense forms against an independent
// brute-force lattice sum, Hermiticity, gauge and time-reversal symmetry, the k = 0 twin, the charge
// shift, the option letters and checks, and the same numbers on any number of threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <string_view>
#include <vector>

#define lapack_complex_float std::complex<float>
#define lapack_complex_double std::complex<double>
#include <lapack.h>

#include "core/error_module.hpp"
#include "core/threads_module.hpp"
#include "ham_test_support.hpp"
#include "hamiltonian/hamiltonian_module.hpp"
#include "hamiltonian/tb_hs_module.hpp"
#include "model/scc_model_module.hpp"

namespace korv::test {
namespace {

/// Rounding of sums of a few hundred terms of order 10 eV.
constexpr double tol_sum = 1e-11;
/// Two computations of the same sums in the same order.
constexpr double tol_same = 1e-12;

/// General k-point, 1/Angstrom.
const Vec k_general = {0.31, -0.17, 0.23};

struct SystemCase {
  const char* name;
  std::vector<int> masks;
  bool non_orthogonal;
  Geometry geo;
};

void PrintTo(const SystemCase& c, std::ostream* os) { *os << c.name; }

/// Two species (sp and spd) in a skewed cell smaller than the cut-off: each
/// ion sees its own images and several images of the other ions.
Geometry skewed_two_species() {
  Geometry g;
  g.lat = {Vec{3.1, 0.0, 0.0}, Vec{0.9, 2.9, 0.0}, Vec{0.6, 0.7, 3.3}};
  g.pos = {{0.1, 0.2, 0.1}, {1.6, 1.3, 1.5}, {2.6, 2.2, 2.4}};
  g.type = {1, 2, 1};
  g.r_cut = 4.4;
  return g;
}

/// One s+p+d ion in a skewed cell.
Geometry one_atom_cell() {
  Geometry g;
  g.lat = {Vec{2.6, 0.0, 0.0}, Vec{0.8, 2.5, 0.0}, Vec{0.4, 0.5, 2.7}};
  g.pos = {{0.3, 0.2, 0.1}};
  g.type = {1};
  g.r_cut = 4.1;
  return g;
}

/// An isolated cluster of two species.
Geometry cluster() {
  Geometry g;
  g.periodic = false;
  g.pos = {{0.0, 0.0, 0.0}, {1.9, 0.4, -0.3}, {0.6, 2.1, 0.8}, {-1.2, 0.9, 1.7}, {8.0, 8.0, 8.0}};
  g.type = {1, 2, 2, 1, 2};
  g.r_cut = 3.2;
  return g;
}

std::vector<SystemCase> system_cases() {
  return {
      {"skewed_two_species_nonorth", {mask_sp, mask_spd}, true, skewed_two_species()},
      {"skewed_two_species_orth", {mask_spd, mask_sp}, false, skewed_two_species()},
      {"one_atom_cell", {mask_spd}, true, one_atom_cell()},
      {"cluster", {mask_sp, mask_s}, true, cluster()},
  };
}

/// Number of images of ion j within the cut-off of ion i (R /= 0).
int images_within(const Geometry& g, int i, int j) {
  int count = 0;
  for_each_image(g, static_cast<std::size_t>(i), static_cast<std::size_t>(j), [&](const Vec& r) {
    const double d2 = dot3(r, r);
    if (d2 > 1e-12 && d2 <= g.r_cut * g.r_cut) ++count;
  });
  return count;
}

class HsBuildTest : public HamFiles, public ::testing::WithParamInterface<SystemCase> {
 protected:
  /// Store road: calc_hs_complex then get_hs_ij_complex.
  void store_road(TestSystem& s, int ik, ComplexArray2& h, ComplexArray2& sm, const scc_type* scc = nullptr) {
    const int n = s.n_dim();
    h = ComplexArray2(n, n);
    sm = ComplexArray2(n, n);
    calc_hs_complex(s.ham, s.ions(), s.box, s.kpt, ik);
    get_hs_ij_complex(s.ham, s.kpt, ik, &h, s.model->non_orthogonal ? &sm : nullptr, scc);
  }
  /// Direct road: calc_hs_ij_complex.
  void direct_road(TestSystem& s, int ik, ComplexArray2& h, ComplexArray2& sm,
                   const scc_type* scc = nullptr) {
    const int n = s.n_dim();
    h = ComplexArray2(n, n);
    sm = ComplexArray2(n, n);
    calc_hs_ij_complex(s.ham, s.ions(), s.box, s.kpt, ik, scc, &h, s.model->non_orthogonal ? &sm : nullptr);
  }
};

TEST_P(HsBuildTest, GeometryHasTheIntendedImages) {
  const SystemCase& c = GetParam();
  const Geometry& g = c.geo;
  if (std::string(c.name).starts_with("skewed")) {
    EXPECT_GT(images_within(g, 0, 0), 0) << "own images inside the cut-off";
    EXPECT_GE(images_within(g, 0, 1), 2) << "several images of one neighbour";
  }
  if (std::string(c.name) == "one_atom_cell") {
    EXPECT_GT(images_within(g, 0, 0), 6);
  }
}

TEST_P(HsBuildTest, BothRoadsMatchTheBruteForceSumAndAreHermitian) {
  const SystemCase& c = GetParam();
  auto model = make_model(c.masks, c.non_orthogonal);
  auto s = make_system(*model, c.geo, {k_general});
  const int n = s->n_dim();
  ComplexArray2 hb, sb, h1, s1, h2, s2;
  brute_force_hk(*model, c.geo, k_general, hb, sb);
  store_road(*s, 1, h1, s1);
  direct_road(*s, 1, h2, s2);
  ASSERT_GT(max_abs(hb, n), 0.1);
  EXPECT_LT(max_diff(h1, hb, n), tol_sum);
  EXPECT_LT(max_diff(h2, hb, n), tol_sum);
  EXPECT_LT(hermitian_defect(h1, n), tol_sum);
  EXPECT_LT(hermitian_defect(h2, n), tol_sum);
  // The k-point is general: H(k) is not real.
  double im = 0.0;
  for (int j = 1; j <= n; ++j)
    for (int i = 1; i <= n; ++i) im = std::max(im, std::abs(h1(i, j).imag()));
  if (c.geo.pos.size() > 1 || c.geo.periodic) {
    EXPECT_GT(im, 1e-3);
  }
  if (c.non_orthogonal) {
    EXPECT_LT(max_diff(s1, sb, n), tol_sum);
    EXPECT_LT(max_diff(s2, sb, n), tol_sum);
    EXPECT_LT(hermitian_defect(s1, n), tol_sum);
    EXPECT_LT(hermitian_defect(s2, n), tol_sum);
  }
}

TEST_P(HsBuildTest, StoreAndDirectRoadsAgreeWithAndWithoutChargeShift) {
  const SystemCase& c = GetParam();
  auto model = make_model(c.masks, c.non_orthogonal);
  auto s = make_system(*model, c.geo, {k_general});
  const int n = s->n_dim();
  scc_type scc;
  scc.qaux = RealArray1(static_cast<int>(c.geo.pos.size()));
  for (int i = 1; i <= scc.qaux.extent(1); ++i) scc.qaux(i) = 0.7 * std::sin(1.3 * i) - 0.2;

  ComplexArray2 h1, s1, h2, s2, h0, s0;
  store_road(*s, 1, h0, s0);
  direct_road(*s, 1, h2, s2);
  // Without a shift both roads give the same digits: the ground-state step
  // builds some k-points on one road and some on the other.
  EXPECT_EQ(max_diff(h0, h2, n), 0.0);
  if (c.non_orthogonal) {
    EXPECT_EQ(max_diff(s0, s2, n), 0.0);
  }
  store_road(*s, 1, h1, s1, &scc);
  direct_road(*s, 1, h2, s2, &scc);
  EXPECT_LT(max_diff(h1, h2, n), tol_same);
  EXPECT_LT(hermitian_defect(h1, n), tol_sum);
  if (c.non_orthogonal) {
    EXPECT_LT(max_diff(s1, s2, n), tol_same);
  }

  // The shift itself, element by element, on the store road.
  std::vector<int> atom_of(static_cast<std::size_t>(n) + 1);
  for (int i = 1; i <= s->ions().total_n_ions; ++i)
    for (int r = 0; r < s->ham.desc.block_dim(i); ++r)
      atom_of[static_cast<std::size_t>(s->ham.desc.block_offset(i) + r)] = i;
  for (int col = 1; col <= n; ++col)
    for (int row = 1; row <= n; ++row) {
      const int ia = atom_of[static_cast<std::size_t>(row)], ja = atom_of[static_cast<std::size_t>(col)];
      complex_t expected = h0(row, col);
      // orthogonal: the potential on the diagonal; non-orthogonal: half the sum of
      // the two potentials times the overlap on every block, the own block with
      // its image overlaps included
      if (!c.non_orthogonal && ia == ja && row == col) expected += scc.qaux(ia);
      if (c.non_orthogonal) expected += 0.5 * (scc.qaux(ia) + scc.qaux(ja)) * s0(row, col);
      EXPECT_LT(std::abs(h1(row, col) - expected), tol_same) << row << " " << col;
    }
}

// Every argument combination of the dense builders of both roads, complex
// and at k = 0 real, against the brute-force H(k) and S(k) with the charge
// shift written out: H built alone takes V_i on the diagonal of each own
// block (the overlap is not at hand), H built with S takes 0.5 (V_i + V_j)
// S_ab(k) on every block, the own block with its image overlaps.
TEST_P(HsBuildTest, EveryArgumentCombinationGivesTheShiftedBruteForceMatrices) {
  const SystemCase& c = GetParam();
  auto model = make_model(c.masks, c.non_orthogonal);
  for (const Vec& kv : {k_general, Vec{0.0, 0.0, 0.0}}) {
    const bool gamma = kv == Vec{0.0, 0.0, 0.0};
    SCOPED_TRACE(gamma ? "k = 0" : "general k");
    auto s = make_system(*model, c.geo, {kv});
    const int n = s->n_dim();
    ComplexArray2 hb, sb;
    brute_force_hk(*model, c.geo, kv, hb, sb);
    scc_type scc;
    scc.qaux = RealArray1(static_cast<int>(c.geo.pos.size()));
    for (int i = 1; i <= scc.qaux.extent(1); ++i) scc.qaux(i) = 0.7 * std::sin(1.3 * i) - 0.2;
    std::vector<int> atom_of(static_cast<std::size_t>(n) + 1);
    for (int i = 1; i <= s->ions().total_n_ions; ++i)
      for (int r = 0; r < s->ham.desc.block_dim(i); ++r)
        atom_of[static_cast<std::size_t>(s->ham.desc.block_offset(i) + r)] = i;

    struct Combo {
      bool s, scc;
    };
    for (const Combo& m : {Combo{false, false}, Combo{false, true}, Combo{true, false}, Combo{true, true}}) {
      if (m.s && !c.non_orthogonal) continue;
      SCOPED_TRACE(std::string(m.s ? "H and S" : "H alone") + (m.scc ? " with charges" : ""));
      ComplexArray2 want(n, n);
      double shift = 0.0;
      for (int col = 1; col <= n; ++col)
        for (int row = 1; row <= n; ++row) {
          const int ia = atom_of[static_cast<std::size_t>(row)], ja = atom_of[static_cast<std::size_t>(col)];
          complex_t v = 0.0;
          if (m.scc && m.s) v = 0.5 * (scc.qaux(ia) + scc.qaux(ja)) * sb(row, col);
          if (m.scc && !m.s && row == col) v = scc.qaux(ia);
          want(row, col) = hb(row, col) + v;
          shift = std::max(shift, std::abs(v));
        }
      if (m.scc) {
        ASSERT_GT(shift, 0.1);
      }
      const scc_type* charges = m.scc ? &scc : nullptr;
      ComplexArray2 h1(n, n), s1(n, n), h2(n, n), s2(n, n);
      calc_hs_complex(s->ham, s->ions(), s->box, s->kpt, 1);
      get_hs_ij_complex(s->ham, s->kpt, 1, &h1, m.s ? &s1 : nullptr, charges);
      calc_hs_ij_complex(s->ham, s->ions(), s->box, s->kpt, 1, charges, &h2, m.s ? &s2 : nullptr);
      EXPECT_LT(max_diff(h1, want, n), tol_sum) << "store road";
      EXPECT_LT(max_diff(h2, want, n), tol_sum) << "direct road";
      if (m.s) {
        EXPECT_LT(max_diff(s1, sb, n), tol_sum);
        EXPECT_LT(max_diff(s2, sb, n), tol_sum);
      }
      if (!gamma) continue;
      RealArray2 hr1(n, n), sr1(n, n), hr2(n, n), sr2(n, n);
      calc_hs_real(s->ham, s->ions(), s->box);
      get_hs_ij_real(s->ham, &hr1, m.s ? &sr1 : nullptr, charges);
      calc_hs_ij_real(s->ham, s->ions(), s->box, charges, &hr2, m.s ? &sr2 : nullptr);
      for (int col = 1; col <= n; ++col)
        for (int row = 1; row <= n; ++row) {
          ASSERT_NEAR(hr1(row, col), want(row, col).real(), tol_sum) << row << " " << col;
          ASSERT_NEAR(hr2(row, col), want(row, col).real(), tol_sum) << row << " " << col;
          if (m.s) {
            ASSERT_NEAR(sr1(row, col), sb(row, col).real(), tol_sum) << row << " " << col;
            ASSERT_NEAR(sr2(row, col), sb(row, col).real(), tol_sum) << row << " " << col;
          }
        }
    }
  }
}

TEST_P(HsBuildTest, TimeReversalAndGaugeSymmetry) {
  const SystemCase& c = GetParam();
  auto model = make_model(c.masks, c.non_orthogonal);
  // G: a reciprocal lattice vector (any vector for the cluster).
  Vec g{};
  if (c.geo.periodic) {
    const Lattice b = reciprocal(c.geo.lat);
    for (int k = 0; k < 3; ++k) g[k] = 2.0 * M_PI * (b[0][k] - 2.0 * b[2][k]);
  } else {
    g = {1.7, -0.4, 2.2};
  }
  const Vec minus_k = {-k_general[0], -k_general[1], -k_general[2]};
  const Vec k_plus_g = {k_general[0] + g[0], k_general[1] + g[1], k_general[2] + g[2]};
  auto s = make_system(*model, c.geo, {k_general, minus_k, k_plus_g});
  const int n = s->n_dim();
  ComplexArray2 h1, s1, hm, sm, hg, sg;
  store_road(*s, 1, h1, s1);
  store_road(*s, 2, hm, sm);
  store_road(*s, 3, hg, sg);

  double tr = 0.0;
  for (int j = 1; j <= n; ++j)
    for (int i = 1; i <= n; ++i) {
      tr = std::max(tr, std::abs(hm(i, j) - std::conj(h1(i, j))));
      if (c.non_orthogonal) tr = std::max(tr, std::abs(sm(i, j) - std::conj(s1(i, j))));
    }
  EXPECT_LT(tr, tol_sum);

  // H(k+G) = D^* H(k) D with D = diag(exp(i G.r_a)) over the orbitals of ion a.
  std::vector<complex_t> d(static_cast<std::size_t>(n) + 1);
  for (int i = 1; i <= s->ions().total_n_ions; ++i)
    for (int r = 0; r < s->ham.desc.block_dim(i); ++r)
      d[static_cast<std::size_t>(s->ham.desc.block_offset(i) + r)] =
          std::exp(complex_t(0.0, dot3(g, c.geo.pos[static_cast<std::size_t>(i - 1)])));
  double gauge = 0.0;
  for (int j = 1; j <= n; ++j)
    for (int i = 1; i <= n; ++i) {
      const complex_t t = std::conj(d[static_cast<std::size_t>(i)]) * d[static_cast<std::size_t>(j)];
      gauge = std::max(gauge, std::abs(hg(i, j) - t * h1(i, j)));
      if (c.non_orthogonal) gauge = std::max(gauge, std::abs(sg(i, j) - t * s1(i, j)));
    }
  EXPECT_LT(gauge, tol_sum);

  // Equal eigenvalues of the (generalised) problems at k and k+G.
  auto eigenvalues = [&](ComplexArray2 a, ComplexArray2 b) {
    std::vector<double> w(static_cast<std::size_t>(n)), rwork(static_cast<std::size_t>(3 * n));
    std::vector<complex_t> work(static_cast<std::size_t>(4 * n));
    const int lwork = 4 * n, lda = n, itype = 1;
    int info = 0;
    const char jobz = 'N', uplo = 'U';
    if (c.non_orthogonal)
      LAPACK_zhegv(&itype, &jobz, &uplo, &n, a.data(), &lda, b.data(), &lda, w.data(), work.data(), &lwork,
                   rwork.data(), &info);
    else
      LAPACK_zheev(&jobz, &uplo, &n, a.data(), &lda, w.data(), work.data(), &lwork, rwork.data(), &info);
    EXPECT_EQ(info, 0);
    return w;
  };
  const std::vector<double> e1 = eigenvalues(h1, s1), eg = eigenvalues(hg, sg);
  for (int m = 0; m < n; ++m)
    EXPECT_NEAR(e1[static_cast<std::size_t>(m)], eg[static_cast<std::size_t>(m)], 1e-9) << m;
}

TEST_P(HsBuildTest, AtGammaTheImaginaryPartsVanishAndTheRealTwinAgrees) {
  const SystemCase& c = GetParam();
  auto model = make_model(c.masks, c.non_orthogonal);
  auto s = make_system(*model, c.geo, {Vec{0.0, 0.0, 0.0}});
  ham_type& ham = s->ham;
  calc_hs_complex(ham, s->ions(), s->box, s->kpt, 1);
  for (double v : ham.im_h_ab.flat()) {
    ASSERT_EQ(v, 0.0);
  }
  if (c.non_orthogonal) {
    for (double v : ham.im_s_ab.flat()) {
      ASSERT_EQ(v, 0.0);
    }
  }
  const RealArray2 h_c = ham.h_ab;
  const RealArray2 s_c = ham.s_ab;
  const RealArray2 im_h = ham.im_h_ab;
  // The real twin leaves the imaginary stores alone.
  ham.im_h_ab.fill(5.0);
  calc_hs_real(ham, s->ions(), s->box);
  EXPECT_EQ(ham.im_h_ab(1, 1), 5.0);
  for (std::int64_t j = 1; j <= h_c.extent(2); ++j)
    for (std::int64_t i = 1; i <= h_c.extent(1); ++i) {
      EXPECT_NEAR(ham.h_ab(i, j), h_c(i, j), 1e-14);
      if (c.non_orthogonal) {
        EXPECT_NEAR(ham.s_ab(i, j), s_c(i, j), 1e-14);
        EXPECT_EQ(ham.im_s_ab(i, j), 0.0);
      }
    }
  // Dense real twins agree with the real parts of the complex matrices.
  const int n = s->n_dim();
  ComplexArray2 hc(n, n), sc(n, n);
  RealArray2 hr(n, n), sr(n, n), hd(n, n), sd(n, n);
  ham.im_h_ab = im_h;
  get_hs_ij_complex(ham, s->kpt, 1, &hc, c.non_orthogonal ? &sc : nullptr);
  get_hs_ij_real(ham, &hr, c.non_orthogonal ? &sr : nullptr);
  calc_hs_ij_real(ham, s->ions(), s->box, nullptr, &hd, c.non_orthogonal ? &sd : nullptr);
  for (int j = 1; j <= n; ++j)
    for (int i = 1; i <= n; ++i) {
      EXPECT_EQ(hc(i, j).imag(), 0.0);
      EXPECT_NEAR(hr(i, j), hc(i, j).real(), 1e-14);
      // The direct real road gives the store road's digits (see above).
      EXPECT_EQ(hd(i, j), hr(i, j));
      if (c.non_orthogonal) {
        EXPECT_EQ(sd(i, j), sr(i, j));
      }
    }
}

// The imaginary stores of a fresh record start unset (here: NaN). Whichever
// store build comes first, real or complex, of H and S or of S alone, leaves
// every imaginary element it does not build at zero, so a complex copy at the
// zone centre after a real build is the real matrix.
TEST_P(HsBuildTest, TheFirstStoreBuildClearsTheImaginaryStoresItDoesNotFill) {
  const SystemCase& c = GetParam();
  auto model = make_model(c.masks, c.non_orthogonal);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct First {
    bool complex;
    const char* which;
  };
  for (const First& first : {First{false, ""}, First{false, "S"}, First{true, "S"}, First{true, "H"}}) {
    if (!c.non_orthogonal && std::string_view(first.which) == "S") continue;
    SCOPED_TRACE(testing::Message() << (first.complex ? "complex " : "real ") << '"' << first.which << '"');
    auto s = make_system(*model, c.geo, {Vec{0.0, 0.0, 0.0}, k_general});
    ham_type& ham = s->ham;
    ASSERT_TRUE(ham.im_h_ab.allocated());
    ham.im_h_ab.fill(nan);
    if (ham.im_s_ab.allocated()) ham.im_s_ab.fill(nan);
    if (first.complex)
      calc_hs_complex(ham, s->ions(), s->box, s->kpt, 2, first.which);
    else
      calc_hs_real(ham, s->ions(), s->box, first.which);
    const bool h_built = first.complex && std::string_view(first.which) != "S";
    const bool s_built = first.complex && std::string_view(first.which) != "H";
    for (double v : ham.im_h_ab.flat()) {
      ASSERT_TRUE(h_built ? std::isfinite(v) : v == 0.0);
    }
    if (ham.im_s_ab.allocated())
      for (double v : ham.im_s_ab.flat()) {
        ASSERT_TRUE(s_built ? std::isfinite(v) : v == 0.0);
      }
  }
  // After a real build the complex copy at the zone centre is the real matrix.
  auto s = make_system(*model, c.geo, {Vec{0.0, 0.0, 0.0}, k_general});
  s->ham.im_h_ab.fill(nan);
  if (s->ham.im_s_ab.allocated()) s->ham.im_s_ab.fill(nan);
  calc_hs_real(s->ham, s->ions(), s->box);
  const int n = s->n_dim();
  ComplexArray2 hc(n, n), sc(n, n);
  RealArray2 hr(n, n), sr(n, n);
  get_hs_ij_complex(s->ham, s->kpt, 1, &hc, c.non_orthogonal ? &sc : nullptr);
  get_hs_ij_real(s->ham, &hr, c.non_orthogonal ? &sr : nullptr);
  for (int j = 1; j <= n; ++j)
    for (int i = 1; i <= n; ++i) {
      EXPECT_EQ(hc(i, j), complex_t(hr(i, j), 0.0));
      if (c.non_orthogonal) {
        EXPECT_EQ(sc(i, j), complex_t(sr(i, j), 0.0));
      }
    }
}

INSTANTIATE_TEST_SUITE_P(Systems, HsBuildTest, ::testing::ValuesIn(system_cases()),
                         [](const ::testing::TestParamInfo<SystemCase>& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// Edge cases, options and checks
// ---------------------------------------------------------------------------

class HsOptionTest : public HamFiles {};

TEST_F(HsOptionTest, ImageExactlyAtTheCutOffCounts) {
  auto model = make_model({mask_sp}, true);
  Geometry g;
  g.lat = {Vec{3.0, 0.0, 0.0}, Vec{0.0, 3.0, 0.0}, Vec{0.0, 0.0, 3.0}};
  g.pos = {{0.0, 0.0, 0.0}};
  g.type = {1};
  g.r_cut = 3.0;
  auto s = make_system(*model, g, {k_general});
  ComplexArray2 h(4, 4), sm(4, 4), hb, sb;
  calc_hs_complex(s->ham, s->ions(), s->box, s->kpt, 1);
  get_hs_ij_complex(s->ham, s->kpt, 1, &h, &sm);
  brute_force_hk(*model, g, k_general, hb, sb);
  EXPECT_LT(max_diff(h, hb, 4), tol_sum);
  EXPECT_LT(max_diff(sm, sb, 4), tol_sum);
  sk_param_type v;
  calc_s_ij_sk_param(model->param(1), v, 3.0);
  // Six images at exactly r_cut; the s-s element sums their phases.
  complex_t sum = 0.0;
  for (int k = 0; k < 3; ++k) sum += 2.0 * std::cos(3.0 * k_general[static_cast<std::size_t>(k)]);
  EXPECT_NEAR(std::abs(sm(1, 1) - (1.0 + sum * v.sss)), 0.0, 1e-13);
  EXPECT_GT(std::abs(sm(1, 1) - 1.0), 1e-3);
}

TEST_F(HsOptionTest, LargeCellGivesDiagonalOwnBlocks) {
  auto model = make_model({mask_sp}, true);
  Geometry g;
  g.lat = {Vec{12.0, 0.0, 0.0}, Vec{0.0, 12.0, 0.0}, Vec{0.0, 0.0, 12.0}};
  g.pos = {{0.0, 0.0, 0.0}, {2.0, 0.5, 0.3}};
  g.type = {1, 1};
  g.r_cut = 3.0;
  auto s = make_system(*model, g, {k_general});
  ComplexArray2 h(8, 8), sm(8, 8);
  calc_hs_ij_complex(s->ham, s->ions(), s->box, s->kpt, 1, nullptr, &h, &sm);
  for (int b = 1; b <= 4; ++b)
    for (int a = 1; a <= 4; ++a) {
      if (a != b) {
        EXPECT_EQ(h(a, b), complex_t(0.0));
      }
      EXPECT_EQ(sm(a, b), complex_t(a == b ? 1.0 : 0.0));
    }
}

TEST_F(HsOptionTest, OptionLettersBuildOnlyWhatTheyAsk) {
  auto model = make_model({mask_sp, mask_s}, true);
  auto s = make_system(*model, cluster(), {k_general});
  ham_type& ham = s->ham;
  calc_hs_complex(ham, s->ions(), s->box, s->kpt, 1);
  const RealArray2 h = ham.h_ab, im_s = ham.im_s_ab;
  ham.h_ab.fill(7.0);
  calc_hs_complex(ham, s->ions(), s->box, s->kpt, 1, "s");
  EXPECT_EQ(ham.h_ab(1, 1), 7.0);
  EXPECT_EQ(max_diff(ham.im_s_ab, im_s, 1), 0.0);
  ham.s_ab.fill(9.0);
  calc_hs_complex(ham, s->ions(), s->box, s->kpt, 1, "Hamiltonian");
  EXPECT_EQ(ham.s_ab(1, 1), 9.0);
  EXPECT_EQ(ham.h_ab(1, 1), h(1, 1));
  calc_hs_complex(ham, s->ions(), s->box, s->kpt, 1, "x");
  EXPECT_NE(ham.s_ab(1, 1), 9.0);
}

TEST_F(HsOptionTest, OrthogonalModelBuildsHOnlyAndRefusesS) {
  auto model = make_model({mask_sp, mask_s}, false);
  auto s = make_system(*model, cluster(), {k_general});
  EXPECT_FALSE(s->ham.s_ab.allocated());
  EXPECT_NO_THROW(calc_hs_complex(s->ham, s->ions(), s->box, s->kpt, 1));
  try {
    calc_hs_complex(s->ham, s->ions(), s->box, s->kpt, 1, "S");
    ADD_FAILURE();
  } catch (const ProgramStop& e) {
    EXPECT_STREQ(e.what(), "Trying to calculate S for an orthogonal TB model !");
    EXPECT_EQ(e.number, -1);
  }
  const int n = s->n_dim();
  ComplexArray2 h(n, n), sm(n, n);
  EXPECT_THROW(get_hs_ij_complex(s->ham, s->kpt, 1, &h, &sm), ProgramStop);
  EXPECT_THROW(calc_hs_ij_complex(s->ham, s->ions(), s->box, s->kpt, 1, nullptr, &h, &sm), ProgramStop);
}

TEST_F(HsOptionTest, DenseArgumentChecks) {
  auto model = make_model({mask_sp, mask_s}, true);
  auto s = make_system(*model, cluster(), {k_general});
  const int n = s->n_dim();
  ComplexArray2 h(n, n), sm(n, n), small(n - 1, n);
  scc_type scc;
  scc.qaux = RealArray1(5);
  calc_hs_complex(s->ham, s->ions(), s->box, s->kpt, 1);
  struct Case {
    ComplexArray2* h;
    ComplexArray2* s;
    const scc_type* scc;
    const char* message;
  };
  for (const Case& c : {Case{nullptr, nullptr, nullptr, "Routine called without arguments !"},
                        Case{nullptr, &sm, &scc, "SCC used but H is absent from arguments"},
                        Case{&small, nullptr, nullptr, "Dense matrix smaller than n_dim x n_dim"}}) {
    try {
      get_hs_ij_complex(s->ham, s->kpt, 1, c.h, c.s, c.scc);
      ADD_FAILURE() << c.message;
    } catch (const ProgramStop& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
    EXPECT_THROW(calc_hs_ij_complex(s->ham, s->ions(), s->box, s->kpt, 1, c.scc, c.h, c.s), ProgramStop);
  }
  // Larger matrices: the extra rows and columns come back zero.
  ComplexArray2 big(n + 2, n + 2);
  big.fill(complex_t(3.0, 1.0));
  get_hs_ij_complex(s->ham, s->kpt, 1, &big, nullptr);
  EXPECT_EQ(big(n + 1, 1), complex_t(0.0));
  EXPECT_EQ(big(1, n + 2), complex_t(0.0));
  // A second call gives the same matrix; k is not read.
  ComplexArray2 h2(n, n);
  get_hs_ij_complex(s->ham, s->kpt, 1, &h, nullptr);
  get_hs_ij_complex(s->ham, s->kpt, 7, &h2, nullptr);
  EXPECT_EQ(max_diff(h, h2, n), 0.0);
}

TEST_F(HsOptionTest, StaleDescriptorIsFatal) {
  auto model = make_model({mask_sp, mask_s}, true);
  auto s = make_system(*model, cluster(), {k_general});
  ions_type& ions = s->ions();
  // Ion 5 is far away: give it a neighbour the descriptor does not know.
  const double r[3] = {-8.0, -8.0, -8.0};
  const int tr[3] = {0, 0, 0};
  nn_add_is(ions.nn_list(5), 1, 13.9, r, tr);
  try {
    calc_hs_complex(s->ham, ions, s->box, s->kpt, 1);
    ADD_FAILURE();
  } catch (const ProgramStop& e) {
    EXPECT_STREQ(e.what(), "ham%n_blocks(ig) /= n_neigh+1");
    EXPECT_EQ(e.number, 1);
  }
  const int n = s->n_dim();
  ComplexArray2 h(n, n);
  EXPECT_THROW(calc_hs_ij_complex(s->ham, ions, s->box, s->kpt, 1, nullptr, &h, nullptr), ProgramStop);
}

TEST_F(HsOptionTest, BlockSizesThatDisagreeWithThePairRecordAreFatal) {
  auto model = make_model({mask_sp, mask_s}, true);
  auto s = make_system(*model, cluster(), {k_general});
  // Ion 2 (one orbital in the descriptor) now is of the four-orbital species.
  s->ions().type(2) = 1;
  try {
    calc_hs_complex(s->ham, s->ions(), s->box, s->kpt, 1);
    ADD_FAILURE();
  } catch (const ProgramStop& e) {
    EXPECT_STREQ(e.what(), "Unrolled block size/=no1*no2");
  }
}

TEST_F(HsOptionTest, StoreTooShortForABlockIsFatal) {
  auto model = make_model({mask_sp, mask_s}, true);
  auto s = make_system(*model, cluster(), {k_general});
  ham_type& ham = s->ham;
  // Room for the on-site block of a four-orbital ion and one more value.
  ham.h_ab = RealArray2(17, static_cast<int>(ham.h_ab.extent(2)));
  try {
    calc_hs_complex(ham, s->ions(), s->box, s->kpt, 1, "H");
    ADD_FAILURE();
  } catch (const ProgramStop& e) {
    EXPECT_STREQ(e.what(), "l > l_max");
    EXPECT_EQ(e.number, 17);
  }
}

TEST_F(HsOptionTest, EveryBuildWritesATimingLine) {
  auto model = make_model({mask_sp, mask_s}, true);
  auto s = make_system(*model, cluster(), {k_general});
  const int n = s->n_dim();
  ComplexArray2 h(n, n);
  calc_hs_complex(s->ham, s->ions(), s->box, s->kpt, 1);
  calc_hs_ij_complex(s->ham, s->ions(), s->box, s->kpt, 1, nullptr, &h, nullptr);
  close_all_units();
  const std::string t = read_file("timings");
  EXPECT_NE(t.find("calc_hs_complex"), std::string::npos);
  EXPECT_NE(t.find("calc_hs_ij_complex"), std::string::npos);
}

/// A simple cubic cell of 6 x 6 x 6 ions 2.5 Angstrom apart, each moved a
/// little off its site, with the 18 neighbours within 3.8 Angstrom: some 4000
/// blocks, enough work for the builders to share the ions out over four threads.
Geometry cubic_cell_of_216() {
  constexpr double a = 2.5;
  Geometry g;
  g.lat = {Vec{6 * a, 0.0, 0.0}, Vec{0.0, 6 * a, 0.0}, Vec{0.0, 0.0, 6 * a}};
  Numbers rnd(11);
  for (int x = 0; x < 6; ++x)
    for (int y = 0; y < 6; ++y)
      for (int z = 0; z < 6; ++z) {
        g.pos.push_back({a * x + rnd(-0.05, 0.05), a * y + rnd(-0.05, 0.05), a * z + rnd(-0.05, 0.05)});
        g.type.push_back(1 + (x + y + z) % 2);
      }
  g.r_cut = 3.8;
  return g;
}

// Every ion's blocks are built once, by whichever thread takes its range:
// dense and stored H and S, at the zone centre and at a general k-point, with
// the charge shift, are the same bit for bit on one and on four threads.
TEST_F(HsOptionTest, BuildsOnSeveralThreadsGiveTheNumbersOfOneThread) {
  auto model = make_model({mask_sp, mask_s}, true, 7, 3.0, 0.1);
  auto s = make_system(*model, cubic_cell_of_216(), {Vec{0.0, 0.0, 0.0}, k_general});
  ASSERT_EQ(s->ions().nn_list(1).n, 18);
  const int n = s->n_dim();
  scc_type scc;
  scc.qaux = RealArray1(s->ions().total_n_ions);
  for (int a = 1; a <= s->ions().total_n_ions; ++a) scc.qaux(a) = 0.01 * (a % 7) - 0.03;
  struct Built {
    RealArray2 h_re, s_re, h_ab, s_ab, im_h_ab, im_s_ab;
    ComplexArray2 h, sm, h_shift;
  };
  const auto build = [&](int threads) {
    set_thread_count(threads);
    Built b{RealArray2(n, n), RealArray2(n, n), {}, {}, {}, {}, ComplexArray2(n, n), ComplexArray2(n, n),
            ComplexArray2(n, n)};
    calc_hs_ij_real(s->ham, s->ions(), s->box, nullptr, &b.h_re, &b.s_re);
    calc_hs_ij_complex(s->ham, s->ions(), s->box, s->kpt, 2, nullptr, &b.h, &b.sm);
    calc_hs_ij_complex(s->ham, s->ions(), s->box, s->kpt, 2, &scc, &b.h_shift, nullptr);
    calc_hs_complex(s->ham, s->ions(), s->box, s->kpt, 2);
    b.h_ab = s->ham.h_ab;
    b.s_ab = s->ham.s_ab;
    b.im_h_ab = s->ham.im_h_ab;
    b.im_s_ab = s->ham.im_s_ab;
    return b;
  };
  const Built one = build(1), four = build(4);
  const auto same = [](const auto& x, const auto& y) {
    return x.size() == y.size() && std::equal(x.data(), x.data() + x.size(), y.data());
  };
  EXPECT_TRUE(same(one.h_re, four.h_re));
  EXPECT_TRUE(same(one.s_re, four.s_re));
  EXPECT_TRUE(same(one.h, four.h));
  EXPECT_TRUE(same(one.sm, four.sm));
  EXPECT_TRUE(same(one.h_shift, four.h_shift));
  EXPECT_TRUE(same(one.h_ab, four.h_ab));
  EXPECT_TRUE(same(one.s_ab, four.s_ab));
  EXPECT_TRUE(same(one.im_h_ab, four.im_h_ab));
  EXPECT_TRUE(same(one.im_s_ab, four.im_s_ab));
  // Not a trivial agreement: the general k-point's H has imaginary parts.
  EXPECT_TRUE(std::any_of(four.im_h_ab.data(), four.im_h_ab.data() + four.im_h_ab.size(),
                          [](double v) { return v != 0.0; }));
}

}  // namespace
}  // namespace korv::test
