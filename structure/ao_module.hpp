// Orbital sets of the species: the s, p, d bit mask and the slot of each orbital in an ion's block.
#pragma once

#include "core/types_module.hpp"

namespace korv {

/// The orbital set of one species. Bit values: 1 = s; 2, 4, 8 = p x, y, z;
/// 16, 32, 64, 128, 256 = d xy, yz, zx, x2-y2, 3z2-r2.
struct ao_type {
  /// 9-bit set of the orbitals present, bit mask
  int mask = 0;
  /// slot(m): 1-based position of the orbital of bit 2^(m-1) in the ion's block, 0 when absent, (9)
  IntArray1 slot = IntArray1(9);
};

/// mask := mask; slot(m) := aop(2^(m-1), mask) for m = 1..9.
void ao_init(ao_type& ao, int mask);
/// 0 when bit is not in mask, otherwise its 1-based rank among the set bits, counted from the lowest.
int aop(int bit, int mask);
/// Mask for an orbital count of 1, 3, 4, 5, 6, 8 or 9; any other count is fatal.
int ao_no_to_ao(int count);
/// Number of orbitals in a mask.
int ao_get_no_id(int mask);
/// Number of orbitals of the set: the width of its ions' blocks.
int ao_get_no_type(const ao_type& ao);

bool ao_has_s(const ao_type& ao);
bool ao_has_p(const ao_type& ao);
bool ao_has_d(const ao_type& ao);

// Shell tests of an ordered pair: ao_has_X_Y(ao_i, ao_j) is true when ao_i has
// shell X and ao_j has shell Y.
bool ao_has_s_s(const ao_type& ao_i, const ao_type& ao_j);
bool ao_has_p_p(const ao_type& ao_i, const ao_type& ao_j);
bool ao_has_d_d(const ao_type& ao_i, const ao_type& ao_j);
bool ao_has_s_p(const ao_type& ao_i, const ao_type& ao_j);
bool ao_has_p_s(const ao_type& ao_i, const ao_type& ao_j);
bool ao_has_s_d(const ao_type& ao_i, const ao_type& ao_j);
bool ao_has_d_s(const ao_type& ao_i, const ao_type& ao_j);
bool ao_has_p_d(const ao_type& ao_i, const ao_type& ao_j);
bool ao_has_d_p(const ao_type& ao_i, const ao_type& ao_j);

}  // namespace korv
