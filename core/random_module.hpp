// Uniform and normal random numbers: one generator state for the whole run.
#pragma once

#include <optional>

#include "core/types_module.hpp"

namespace korv {

/// Largest valid first seed of init_random.
inline constexpr int max_seed1 = 31328;
/// Largest valid second seed of init_random.
inline constexpr int max_seed2 = 30081;

/// Seeds the uniform generator (the universal generator of Marsaglia and
/// Zaman). A missing seed is taken from the wall clock; seed1 must lie in
/// 0..max_seed1 and seed2 in 0..max_seed2, otherwise the program stops.
void init_random(std::optional<int> seed1 = std::nullopt, std::optional<int> seed2 = std::nullopt);

/// Next uniform deviate in [0, 1), a multiple of 2^-24. An unseeded generator
/// is first seeded with init_random(1802, 9373).
double random();

/// Fills v with successive uniform deviates in index order.
void random_vec(RealArray1& v);

/// Fills m column by column with successive uniform deviates.
void random_mat(RealArray2& m);

/// Next standard normal deviate (polar method); the deviates come in pairs, so
/// uniforms are drawn only on every other call.
double random_norm();

/// Two normal deviates with standard deviations s1 and s2 and correlation c.
void random_pair(double& x1, double& x2, double s1, double s2, double c);

/// Returns the generator and the normal pairing to their program-start state
/// (unseeded, new pair due): a new run in the same process, as in tests.
void random_reset();

}  // namespace korv
