// Cut-off, radial forms of the two-centre integrals and their derivatives, and the pair potential.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "model/sk_module.hpp"
#include "model_test_util.hpp"

namespace korv {
namespace {

// Checks closed forms against values worked out by hand, and analytic derivatives against central
// differences of the matching value functions. The radial tests build a pair record from two
// orbital codes, pass it to the Hamiltonian or overlap routines and visit the integrals through
// sk_array_order, so an entry wrongly filled or left out shows up. The pair potential tests need
// only the two core radii and run from the inner radius, where a call must stop the run, to beyond
// the outer one, where energy and slope are exactly zero. No state passes from one test to
// another.
constexpr double fd_step = 1e-6;
// Relative tolerance of a central difference of smooth functions of order 1.
constexpr double fd_tol = 1e-7;

// The truncation error goes with the square of the step, about 1e-12, and rounding adds about
// 1e-16 / 1e-6 = 1e-10, so for values of order 1 both stay well below fd_tol.
template <class F>
double central(F f, double x) {
  return (f(x + fd_step) - f(x - fd_step)) / (2.0 * fd_step);
}

// The code is the number of orbitals: 1 is s, 3 is p, 4 is s and p, 6 is s and d, 8 is p and d, 9
// is all three shells.
ao_type make_set(int count) {
  ao_type a;
  ao_init(a, ao_no_to_ao(count));
  return a;
}

// A pair record with distinct coefficients in every set.
tb_param_type sample_param(int code_i, int code_j, int overlap_form) {
  tb_param_type p;
  p.ao_i = make_set(code_i);
  p.ao_j = make_set(code_j);
  p.overlap_form = overlap_form;
  p.r0 = 4.0;
  p.l0 = 0.3;
  // k runs on from set to set, so one integral gets different a, b and c values: 0.1, -0.2, 0.3
  // and so on.
  int k = 0;
  for (sk_param_type* set : {&p.h_a, &p.h_b, &p.h_c, &p.s_a, &p.s_b, &p.s_c})
    for (auto e : sk_array_order) {
      ++k;
      set->*e = 0.1 * k * (k % 2 ? 1.0 : -1.0);
    }
  // Positive decay constants make exp(-d r) fall with distance; the remainder keeps them between
  // 0.8 and 1.1.
  for (sk_param_type* set : {&p.h_d, &p.s_d})
    for (auto e : sk_array_order) set->*e = 0.8 + 0.05 * (++k % 7);
  return p;
}

TEST(Cutoff, ValuesAtTheCentre) {
  EXPECT_EQ(f_cut(3.0, 3.0, 0.25), 0.5);
  EXPECT_EQ(df_cut(3.0, 3.0, 0.25), 1.0 / (2.0 * 0.25));
}

TEST(Cutoff, DerivativeIsMinusFcutTimesDfcut) {
  for (double r : {0.0, 1.0, 2.9, 3.0, 3.4, 6.0}) {
    const double fd = central([](double x) { return f_cut(x, 3.0, 0.4); }, r);
    EXPECT_NEAR(-f_cut(r, 3.0, 0.4) * df_cut(r, 3.0, 0.4), fd, fd_tol) << r;
  }
}

// The distance in units of the width is about 1e7, while exp overflows a double above about 709,
// so a plain quotient of exponentials could end as infinity over infinity.
TEST(Cutoff, FarBeyondTheCentreIsZeroNotNan) {
  EXPECT_EQ(f_cut(1e6, 3.0, 0.1), 0.0);
  EXPECT_EQ(df_cut(-1e6, 3.0, 0.1), 0.0);
}

TEST(RadialForms, ScalarFormsByHand) {
  const double r = 1.7;
  const double fc = f_cut(r, 4.0, 0.3);
  EXPECT_NEAR(sk_param_of_r(0.5, -0.2, 0.03, 0.9, 4.0, 0.3, r),
              (0.5 - 0.2 * r + 0.03 * r * r) * std::exp(-0.9 * r) * fc, 1e-15);
  EXPECT_NEAR(sk_param_of_r_insul(1.0, 0.5, -0.2, 0.03, 0.9, 4.0, 0.3, r),
              (1.0 + 0.5 * r - 0.2 * r * r + 0.03 * r * r * r) * std::exp(-0.9 * r) * fc, 1e-15);
}

// Both forms and their derivatives, for orbital-set pairs that exercise every
// presence test.
struct FormCase {
  int code_i;
  int code_j;
  int overlap_form;
};

void PrintTo(const FormCase& c, std::ostream* os) {
  *os << "orbital codes " << c.code_i << " and " << c.code_j << ", overlap form " << c.overlap_form;
}

class RadialDerivative : public ::testing::TestWithParam<FormCase> {};

TEST_P(RadialDerivative, MatchesCentralDifferences) {
  const auto c = GetParam();
  const tb_param_type p = sample_param(c.code_i, c.code_j, c.overlap_form);
  using Fn = void (*)(const tb_param_type&, sk_param_type&, double);
  const std::pair<Fn, Fn> kinds[2] = {{calc_h_ij_sk_param, calc_dh_ij_sk_param},
                                      {calc_s_ij_sk_param, calc_ds_ij_sk_param}};
  // Three of the distances lie around r0 = 4.0, where the cut-off of width 0.3 changes fastest and
  // its share of the derivative is largest.
  for (const auto& [value, deriv] : kinds)
    for (double r : {0.5, 2.0, 3.9, 4.0, 4.7}) {
      sk_param_type d, up, dn;
      deriv(p, d, r);
      value(p, up, r + fd_step);
      value(p, dn, r - fd_step);
      // Entries of absent shells are compared too. The routines leave them alone, so the check
      // relies on all three records starting from matching values, with zero in d.
      for (auto e : sk_array_order) {
        const double fd = (up.*e - dn.*e) / (2.0 * fd_step);
        EXPECT_NEAR(d.*e, fd, fd_tol * std::max(1.0, std::fabs(fd))) << "r = " << r;
      }
    }
}

INSTANTIATE_TEST_SUITE_P(Forms, RadialDerivative,
                         ::testing::Values(FormCase{9, 9, 0}, FormCase{9, 9, 1}, FormCase{4, 6, 0},
                                           FormCase{6, 4, 1}, FormCase{8, 1, 0}));

// The value 42 marks an entry as unwritten; with these coefficients no integral at r = 2 comes
// near it.
TEST(RadialForms, OnlyEntriesOfPresentShellsAreWritten) {
  const tb_param_type p = sample_param(1, 1, 0);
  sk_param_type out, dout;
  sk_param_set(out, 42.0);
  sk_param_set(dout, 42.0);
  calc_h_ij_sk_param(p, out, 2.0);
  calc_dh_ij_sk_param(p, dout, 2.0);
  EXPECT_NE(out.sss, 42.0);
  EXPECT_NE(dout.sss, 42.0);
  for (auto e : sk_array_order)
    if (e != &sk_param_type::sss) {
      EXPECT_EQ(out.*e, 42.0);
      EXPECT_EQ(dout.*e, 42.0);
    }
  // p only on the first ion, s and d on the second: pss, pds, pdp
  const tb_param_type q = sample_param(3, 6, 0);
  sk_param_set(out, 42.0);
  calc_s_ij_sk_param(q, out, 2.0);
  for (auto e : sk_array_order) {
    // The first letter of a name is the shell on the first ion, so p against s fills pss and not
    // sps.
    const bool filled = e == &sk_param_type::pss || e == &sk_param_type::pds || e == &sk_param_type::pdp;
    EXPECT_EQ(out.*e != 42.0, filled);
  }
}

TEST(RadialForms, CubicOverlapAtZeroDistance) {
  const tb_param_type p = sample_param(9, 9, 1);
  sk_param_type s, h;
  calc_s_ij_sk_param(p, s, 0.0);
  calc_h_ij_sk_param(p, h, 0.0);
  // At r = 0 the powers of r vanish and the exponential is exactly 1, leaving the constant term
  // times f_cut(0), hence the exact comparisons. That constant is 1 between equal shells and 0
  // between different ones.
  const double f0 = f_cut(0.0, p.r0, p.l0);
  for (auto e : {&sk_param_type::sss, &sk_param_type::pps, &sk_param_type::ppp, &sk_param_type::dds,
                 &sk_param_type::ddp, &sk_param_type::ddd})
    EXPECT_EQ(s.*e, f0);
  for (auto e : {&sk_param_type::sps, &sk_param_type::pss, &sk_param_type::sds, &sk_param_type::dss,
                 &sk_param_type::pds, &sk_param_type::pdp, &sk_param_type::dps, &sk_param_type::dpp})
    EXPECT_EQ(s.*e, 0.0);
  // the Hamiltonian keeps the quadratic form: a f_cut(0)
  EXPECT_EQ(h.sss, p.h_a.sss * f0);
}

// ---------------------------------------------------------------------------
// Pair potential
// ---------------------------------------------------------------------------

tb_param_type core(double ri, double ro) {
  tb_param_type p;
  p.core_ri = ri;
  p.core_ro = ro;
  return p;
}

TEST(PairPotential, ByHandAndZeroFromTheMargin) {
  const tb_param_type p = core(1.0, 3.0);
  // The exponent is 2 / (2 - 1) + 2 / (2 - 3) = 0, so the energy halfway between the radii is 1.
  EXPECT_NEAR(pair_pot(p, 2.0), std::exp(2.0 / 1.0 + 2.0 / -1.0), 1e-15);
  EXPECT_EQ(pair_pot(p, 3.0 - 1e-5), 0.0);
  EXPECT_EQ(pair_pot_derivative(p, 3.0 - 1e-5), 0.0);
  EXPECT_EQ(pair_pot(p, 7.0), 0.0);
  EXPECT_EQ(pair_pot_derivative(p, 7.0), 0.0);
  // no radii: off at every distance
  EXPECT_EQ(pair_pot(core(0.0, 0.0), 0.0), 0.0);
  EXPECT_EQ(pair_pot(core(0.0, 0.0), 2.5), 0.0);
}

TEST(PairPotential, DerivativeMatchesCentralDifferences) {
  const tb_param_type p = core(1.2, 3.1);
  for (double r : {1.6, 2.0, 2.5, 3.0}) {
    const double fd = central([&](double x) { return pair_pot(p, x); }, r);
    EXPECT_NEAR(pair_pot_derivative(p, r), fd, fd_tol * std::max(1.0, std::fabs(fd))) << r;
  }
}

TEST(PairPotential, Embedding) {
  const tb_param_type p = core(1.0, 2.0);
  EXPECT_EQ(sum_pair_pot(p, 2.0), 1.0);
  EXPECT_EQ(sum_pair_pot_derivative(p, 123.0), 0.5);
}

// A pair at or inside the inner radius, or so close to it that the energy
// overflows, stops the run with a message naming both ions and the distance.
struct CloseCase {
  double r;
  bool derivative;
};

void PrintTo(const CloseCase& c, std::ostream* os) {
  *os << "r = " << c.r << (c.derivative ? ", derivative" : ", value");
}

// WithParamInterface adds only the parameter; TestWithParam would bring in a second testing::Test
// base beside the one of the model fixture.
class PairTooClose : public test::ModelFiles, public ::testing::WithParamInterface<CloseCase> {};

TEST_P(PairTooClose, IsFatalNamingTheIons) {
  const tb_param_type p = core(1.0, 3.0);
  const auto c = GetParam();
  try {
    const double v = c.derivative ? pair_pot_derivative(p, c.r, 4, 17) : pair_pot(p, c.r, 4, 17);
    FAIL() << "no error, value " << v;
  } catch (const ProgramStop& e) {
    const std::string m = e.what();
    EXPECT_NE(m.find("ions 4 and 17"), std::string::npos) << m;
    EXPECT_NE(m.find(fmt("(f0.6)", c.r)), std::string::npos) << m;
  }
}

// The last two distances lie outside the inner radius but overflow: the leading exponent is 2 /
// 1e-4 = 20000 and 2 / 2e-3 = 1000.
INSTANTIATE_TEST_SUITE_P(Distances, PairTooClose,
                         ::testing::Values(CloseCase{1.0, false}, CloseCase{0.5, false}, CloseCase{0.0, true},
                                           CloseCase{1.0 + 1e-4, false}, CloseCase{1.0 + 2e-3, true}));

TEST(PairPotential, NearTheInnerRadiusStaysFinite) {
  // the largest finite energies just outside the inner radius
  const tb_param_type p = core(1.0, 3.0);
  // At 1.003 the exponent is about 2 / 0.003 - 1 = 666, still below 709; the derivative's factor
  // of about 2.2e5 adds only 12 to it.
  for (double r : {1.01, 1.003}) {
    EXPECT_TRUE(std::isfinite(pair_pot(p, r)));
    EXPECT_TRUE(std::isfinite(pair_pot_derivative(p, r)));
  }
}

}  // namespace
}  // namespace korv
