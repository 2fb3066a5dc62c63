// Tests of the uniform and normal random numbers and the constant table.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include "core/constants_module.hpp"
#include "core/error_module.hpp"
#include "core/random_module.hpp"

namespace {

// This is 2^24. Scaling a double by a power of two only changes its exponent, so the products
// below can be compared exactly.
constexpr double two24 = 16777216.0;

// Each call advances the one generator shared by the whole program, so the order of draws and
// seedings matters in every test here.
std::vector<double> draw(int n) {
  std::vector<double> v(static_cast<std::size_t>(n));
  for (double& x : v) x = korv::random();
  return v;
}

// The generator keeps its state between tests, so it is reset on both sides of each one; otherwise
// results would depend on which tests ran before.
class RandomTest : public ::testing::Test {
 protected:
  void SetUp() override { korv::random_reset(); }
  void TearDown() override { korv::random_reset(); }
};

// Check values published with the generator by Marsaglia and Zaman: seeds 1802
// and 9373, 20000 draws, then these six values times 2^24.
TEST_F(RandomTest, PublishedCheckValues) {
  korv::init_random(1802, 9373);
  draw(20000);
  const std::array<double, 6> expected = {6533892.0, 14220222.0, 7275067.0, 6172232.0, 8354498.0, 10633180.0};
  for (double e : expected) EXPECT_EQ(korv::random() * two24, e);
}

TEST_F(RandomTest, UnseededGeneratorStartsFromDefaultSeeds) {
  // These draws must come before the seeding below, while the generator is still in the state the
  // fixture's reset left it in.
  const std::vector<double> first = draw(50);
  korv::init_random(1802, 9373);
  EXPECT_EQ(first, draw(50));
}

TEST_F(RandomTest, ReseedingRestartsTheSequence) {
  korv::init_random(0, 0);
  const std::vector<double> a = draw(30);
  // Extra draws move the state past the end of the first sample, so the match below can only come
  // from seeding again.
  draw(7);
  korv::init_random(0, 0);
  EXPECT_EQ(a, draw(30));
  korv::init_random(1802, 9373);
  EXPECT_NE(a, draw(30));
}

TEST_F(RandomTest, ClockSeedsChangeBetweenCalls) {
  korv::init_random();
  const std::vector<double> a = draw(8);
  korv::init_random();
  const std::vector<double> b = draw(8);
  EXPECT_NE(a, b);
  for (double x : b) {
    EXPECT_GE(x, 0.0);
    EXPECT_LT(x, 1.0);
  }
}

struct SeedCase {
  int seed1;
  int seed2;
  bool valid;
};

void PrintTo(const SeedCase& c, std::ostream* os) {
  *os << "seeds " << c.seed1 << " and " << c.seed2 << (c.valid ? "" : " (refused)");
}

// RandomTest already derives from the GoogleTest base class, so only the parameter interface is
// added; TestWithParam would bring in that base a second time.
class RandomSeedTest : public RandomTest, public ::testing::WithParamInterface<SeedCase> {};

TEST_P(RandomSeedTest, RangeOfSeeds) {
  const SeedCase c = GetParam();
  if (c.valid) {
    korv::init_random(c.seed1, c.seed2);
    for (double x : draw(2000)) {
      ASSERT_GE(x, 0.0);
      ASSERT_LT(x, 1.0);
      // A value equal to its own floor after scaling is a whole number, which shows that the
      // uniforms lie on a grid of step 2^-24.
      ASSERT_EQ(x * two24, std::floor(x * two24)) << "not a multiple of 2^-24: " << x;
    }
    return;
  }
  ::testing::internal::CaptureStdout();
  EXPECT_THROW(korv::init_random(c.seed1, c.seed2), korv::ProgramStop);
  const std::string out = ::testing::internal::GetCapturedStdout();
  // Both lines are expected whichever of the two seeds is out of range.
  EXPECT_EQ(out,
            " The first random number seed must have a value between 0 and 31328\n"
            " The second seed must have a value between 0 and 30081\n");
}

// Both ends of each seed range are accepted, and the values one step outside are refused, one seed
// at a time.
INSTANTIATE_TEST_SUITE_P(Seeds, RandomSeedTest,
                         ::testing::Values(SeedCase{0, 0, true}, SeedCase{31328, 30081, true},
                                           SeedCase{31329, 0, false}, SeedCase{-1, 0, false},
                                           SeedCase{0, 30082, false}, SeedCase{0, -1, false}),
                         [](const ::testing::TestParamInfo<SeedCase>& info) {
                           // A minus sign is not allowed in a test name, so -1 becomes "m1".
                           auto name = [](int s) {
                             return s < 0 ? "m" + std::to_string(-s) : std::to_string(s);
                           };
                           return "seeds_" + name(info.param.seed1) + "_" + name(info.param.seed2);
                         });

// The polar method rebuilt from the uniform stream of the same seeds: the
// deviates of the first accepted pair and the number of uniforms it used.
struct PolarPair {
  double g1, g2;
  // Uniforms consumed, those of rejected pairs included; 0 means that no pair was accepted.
  std::size_t used;
};
PolarPair polar_from(const std::vector<double>& u) {
  // Uniforms are taken two at a time, and the bound n + 1 leaves out a last one without a partner.
  for (std::size_t n = 0; n + 1 < u.size(); n += 2) {
    const double x = 2.0 * u[n] - 1.0;
    const double y = 2.0 * u[n + 1] - 1.0;
    const double r = x * x + y * y;
    // Points outside the unit circle are rejected, and so is r = 0, where the logarithm and the
    // division below would not be finite.
    if (r < 1.0 && r > 0.0) {
      // For uniforms 0.8 and 0.5, x = 0.6, y = 0 and r = 0.36, so f is about 2.38 and the deviates
      // are about 1.43 and 0.
      const double f = std::sqrt(-2.0 * std::log(r) / r);
      return {x * f, y * f, n + 2};
    }
  }
  return {0.0, 0.0, 0};
}

// Seeds whose first uniform pair lies outside the unit circle (rejected) or
// inside it, found by a search over the first seed.
int first_seed_with(bool rejected_first) {
  for (int s = 0; s <= korv::max_seed1; ++s) {
    korv::init_random(s, 0);
    const double x = 2.0 * korv::random() - 1.0;
    const double y = 2.0 * korv::random() - 1.0;
    if ((x * x + y * y >= 1.0) == rejected_first) return s;
  }
  return -1;
}

TEST_F(RandomTest, NormalDeviatesComeInPairs) {
  for (bool rejected_first : {false, true}) {
    SCOPED_TRACE(rejected_first ? "first pair rejected" : "first pair accepted");
    // The previous pass ends after an odd number of normal deviates, in the middle of a pair, so
    // the next one begins from a fresh state.
    korv::random_reset();
    const int seed = first_seed_with(rejected_first);
    ASSERT_GE(seed, 0);
    korv::init_random(seed, 0);
    const std::vector<double> u = draw(40);
    const PolarPair ref = polar_from(u);
    // With the first pair rejected, 4 also requires that the second pair is accepted; the index
    // into u below relies on this count.
    ASSERT_EQ(ref.used, rejected_first ? 4u : 2u);

    korv::init_random(seed, 0);
    EXPECT_DOUBLE_EQ(korv::random_norm(), ref.g1);
    EXPECT_DOUBLE_EQ(korv::random_norm(), ref.g2);
    // The second call of the pair drew no uniform.
    EXPECT_EQ(korv::random(), u[ref.used]);
    // The call after a pair starts a new pair from the following uniforms.
    korv::init_random(seed, 0);
    korv::random_norm();
    korv::random_norm();
    // The reference for the second pair is built from the uniforms left after the first, again
    // skipping any rejected ones.
    const PolarPair next = polar_from(std::vector<double>(u.begin() + static_cast<long>(ref.used), u.end()));
    ASSERT_GT(next.used, 0u);
    EXPECT_DOUBLE_EQ(korv::random_norm(), next.g1);
  }
}

TEST_F(RandomTest, NormalDeviatesHaveUnitVariance) {
  // Fixed seeds make this statistical test repeatable: it either passes on each run or fails on
  // each run.
  korv::init_random(12, 34);
  constexpr int n = 200000;
  double sum = 0.0, sum2 = 0.0, sum4 = 0.0;
  for (int i = 0; i < n; ++i) {
    const double g = korv::random_norm();
    sum += g;
    sum2 += g * g;
    sum4 += g * g * g * g;
  }
  const double mean = sum / n;
  const double var = sum2 / n - mean * mean;
  // Five standard errors of the sample mean, variance and fourth moment (3).
  EXPECT_NEAR(mean, 0.0, 5.0 / std::sqrt(n));
  EXPECT_NEAR(var, 1.0, 5.0 * std::sqrt(2.0 / n));
  // The fourth power of a unit normal has variance 105 - 9 = 96, so for 200000 draws the tolerance
  // is about 0.11; that of the variance is about 0.016.
  EXPECT_NEAR(sum4 / n, 3.0, 5.0 * std::sqrt(96.0 / n));
}

TEST_F(RandomTest, CorrelatedPairs) {
  korv::init_random(5, 6);
  constexpr int n = 100000;
  const double s1 = 2.0, s2 = 0.5, c = 0.6;
  double sxx = 0.0, syy = 0.0, sxy = 0.0;
  for (int i = 0; i < n; ++i) {
    double x1 = 0.0, x2 = 0.0;
    korv::random_pair(x1, x2, s1, s2, c);
    sxx += x1 * x1;
    syy += x2 * x2;
    sxy += x1 * x2;
  }
  EXPECT_NEAR(std::sqrt(sxx / n), s1, 0.02 * s1);
  EXPECT_NEAR(std::sqrt(syy / n), s2, 0.02 * s2);
  // The standard error of a sample correlation is about (1 - c * c) / sqrt(n), here 0.002, so the
  // tolerance is five of them.
  EXPECT_NEAR(sxy / std::sqrt(sxx * syy), c, 0.01);

  // Full correlation makes the second deviate a multiple of the first.
  double x1 = 0.0, x2 = 0.0;
  korv::random_pair(x1, x2, s1, s2, 1.0);
  EXPECT_DOUBLE_EQ(x2 / s2, x1 / s1);
}

TEST_F(RandomTest, VectorAndMatrixFillInIndexOrder) {
  korv::init_random(7, 8);
  // Four uniforms serve the vector and eight the 2 by 4 matrix, drawn from the same seeds as the
  // fills below.
  const std::vector<double> u = draw(12);

  korv::init_random(7, 8);
  korv::RealArray1 v;
  // The lower bounds differ from 1 here and in the matrix to show that filling starts at the
  // array's own first element.
  v.allocate({0}, {3});
  korv::random_vec(v);
  korv::RealArray2 m;
  m.allocate({-1, 1}, {0, 4});
  korv::random_mat(m);
  for (int i = 0; i <= 3; ++i) EXPECT_EQ(v(i), u[static_cast<std::size_t>(i)]);
  std::size_t n = 4;
  // The first index runs fastest: m(-1,1) is u[4], m(0,1) is u[5] and m(-1,2) is u[6].
  for (int j = 1; j <= 4; ++j)
    for (int i = -1; i <= 0; ++i) EXPECT_EQ(m(i, j), u[n++]) << "m(" << i << "," << j << ")";
}

TEST(ConstantsTest, InverseMultiplesOfPi) {
  // The table must be set up before its bounds and values are read.
  korv::constants_init();
  ASSERT_EQ(korv::inv_k_pi.lbound(1), 1);
  ASSERT_EQ(korv::inv_k_pi.ubound(1), 10000);
  EXPECT_DOUBLE_EQ(korv::inv_k_pi(1), 1.0 / std::numbers::pi);
  EXPECT_DOUBLE_EQ(korv::inv_k_pi(10000), 1.0 / (10000.0 * std::numbers::pi));
  // Multiplying back by k and pi rounds several times, so each product may differ from 1 by a few
  // units of the last place.
  for (int k = 1; k <= 10000; ++k)
    ASSERT_NEAR(korv::inv_k_pi(k) * k * std::numbers::pi, 1.0, 4.0 * std::numeric_limits<double>::epsilon())
        << "k = " << k;
}

}  // namespace
