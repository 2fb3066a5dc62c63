// Orbital sets of the species: the s, p, d bit mask and the slot of each orbital in an ion's block.
#include "structure/ao_module.hpp"

#include <bit>
#include <string>

#include "core/error_module.hpp"

namespace korv {

namespace {

// Describes a species' orbitals as nine bits and derives from them the layout of an ion's block.
// ao_init stores a mask and fills the slot table through aop; ao_no_to_ao leads from an orbital
// count to a mask, and the counting functions lead back. The shell tests read the stored mask
// alone and do not need the slots.
constexpr int s_bits = 1;
constexpr int p_bits = 2 | 4 | 8;
constexpr int d_bits = 16 | 32 | 64 | 128 | 256;

}  // namespace

void ao_init(ao_type& ao, int mask) {
  ao.mask = mask;
  if (!ao.slot.allocated() || ao.slot.extent(1) != 9) ao.slot = IntArray1(9);
  // An sd mask (1 + 496 = 497) gives slot(1) = 1, slots 2 to 4 = 0 and slots 5 to 9 = 2 to 6.
  for (int m = 1; m <= 9; ++m) ao.slot(m) = aop(1 << (m - 1), mask);
}

// bit must be a single power of two, so that bit - 1 covers exactly the lower orbitals. With mask
// 497 and bit 64, 497 & 63 = 49 has three bits set, so the slot is 4.
int aop(int bit, int mask) {
  if ((bit & mask) == 0) return 0;
  // rank of the bit among the set bits of the mask, counted from the lowest
  return std::popcount(static_cast<unsigned>(mask & (bit - 1))) + 1;
}

// Shells come whole, and the sums of 1, 3 and 5 are all different, so a count fixes its mask.
int ao_no_to_ao(int count) {
  switch (count) {
    case 1:
      return s_bits;
    case 3:
      return p_bits;
    case 4:
      return s_bits | p_bits;
    case 5:
      return d_bits;
    case 6:
      return s_bits | d_bits;
    case 8:
      return p_bits | d_bits;
    case 9:
      return s_bits | p_bits | d_bits;
    default:
      fatal_error("Orbital count " + std::to_string(count) +
                      " is not one of 1 (s), 3 (p), 4 (sp), 5 (d), 6 (sd), 8 (pd), 9 (spd)",
                  count, "ao_no_to_ao", "ao_module");
  }
}

int ao_get_no_id(int mask) { return std::popcount(static_cast<unsigned>(mask & (s_bits | p_bits | d_bits))); }

int ao_get_no_type(const ao_type& ao) { return ao_get_no_id(ao.mask); }

bool ao_has_s(const ao_type& ao) { return (ao.mask & s_bits) != 0; }
bool ao_has_p(const ao_type& ao) { return (ao.mask & p_bits) != 0; }
bool ao_has_d(const ao_type& ao) { return (ao.mask & d_bits) != 0; }

bool ao_has_s_s(const ao_type& ao_i, const ao_type& ao_j) { return ao_has_s(ao_i) && ao_has_s(ao_j); }
bool ao_has_p_p(const ao_type& ao_i, const ao_type& ao_j) { return ao_has_p(ao_i) && ao_has_p(ao_j); }
bool ao_has_d_d(const ao_type& ao_i, const ao_type& ao_j) { return ao_has_d(ao_i) && ao_has_d(ao_j); }
bool ao_has_s_p(const ao_type& ao_i, const ao_type& ao_j) { return ao_has_s(ao_i) && ao_has_p(ao_j); }
bool ao_has_p_s(const ao_type& ao_i, const ao_type& ao_j) { return ao_has_p(ao_i) && ao_has_s(ao_j); }
bool ao_has_s_d(const ao_type& ao_i, const ao_type& ao_j) { return ao_has_s(ao_i) && ao_has_d(ao_j); }
bool ao_has_d_s(const ao_type& ao_i, const ao_type& ao_j) { return ao_has_d(ao_i) && ao_has_s(ao_j); }
bool ao_has_p_d(const ao_type& ao_i, const ao_type& ao_j) { return ao_has_p(ao_i) && ao_has_d(ao_j); }
bool ao_has_d_p(const ao_type& ao_i, const ao_type& ao_j) { return ao_has_d(ao_i) && ao_has_p(ao_j); }

}  // namespace korv
