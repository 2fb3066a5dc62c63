// The table of constants 1/(k pi) used by the kernel-polynomial closed forms.
#pragma once

#include "core/types_module.hpp"

namespace korv {

/// pi as the table uses it.
inline constexpr double constants_pi = 3.141592653589793;
/// Length of the table inv_k_pi.
inline constexpr int n_inv_k_pi = 10000;

/// 1/(k pi) for k = 1..n_inv_k_pi, (n_inv_k_pi); filled by constants_init.
extern RealArray1 inv_k_pi;

/// Allocates and fills inv_k_pi.
void constants_init();

}  // namespace korv
