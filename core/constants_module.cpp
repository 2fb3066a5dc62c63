// The table of constants 1/(k pi) used by the kernel-polynomial closed forms.
#include "core/constants_module.hpp"

namespace korv {

RealArray1 inv_k_pi;

void constants_init() {
  inv_k_pi.allocate({1}, {n_inv_k_pi});
  for (int k = 1; k <= n_inv_k_pi; ++k) inv_k_pi(k) = 1.0 / (k * constants_pi);
}

}  // namespace korv
