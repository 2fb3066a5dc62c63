// Element table and orbital sets: element from mass or symbol, valence counts, report, masks, slots and shell
// tests.
#include <gtest/gtest.h>

#include <map>

#include "core/error_module.hpp"
#include "core/io_module.hpp"
#include "run_files.hpp"
#include "structure/ao_module.hpp"
#include "structure/atomic_type_module.hpp"

namespace korv {
namespace {

// Error number of a call that must stop the run.
template <class F>
long long stop_number(F&& f) {
  // The fatal error's message is captured to keep it out of the test log. The capture has to be
  // ended again below, because GoogleTest allows only one stderr capture at a time.
  testing::internal::CaptureStderr();
  long long number = 0;
  try {
    f();
    // Reached only when f returns normally. ADD_FAILURE records the failure and goes on, so the
    // capture still ends and the function returns 0; a caller that expects 0 therefore still fails
    // if nothing stopped.
    ADD_FAILURE() << "no fatal error";
  } catch (const ProgramStop& e) {
    number = e.number;
  }
  testing::internal::GetCapturedStderr();
  return number;
}

// ---------------------------------------------------------------------------
// Element from a mass.

struct MassCase {
  // Given in amu; the record stores it multiplied by 103.6437626.
  double mass;
  int z;  // expected element, or the error number when `fatal`
  bool fatal;
};

void PrintTo(const MassCase& c, std::ostream* os) {
  *os << "mass " << c.mass << (c.fatal ? " (refused)" : "");
}

class ElementByMass : public ::testing::TestWithParam<MassCase> {};

// In a refused case z holds the stop number: 105 when no element matches the mass, or the atomic
// number of the matched element when it has no valence configuration, as for 247.0 with 96 and
// 140.1 with 58.
TEST_P(ElementByMass, FirstElementWithinTolerance) {
  const MassCase& c = GetParam();
  atomic_type atom;
  if (c.fatal) {
    EXPECT_EQ(stop_number([&] { atomic_type_init_mass(atom, c.mass); }), c.z);
    return;
  }
  atomic_type_init_mass(atom, c.mass);
  EXPECT_EQ(atom.z, c.z);
  // the record holds the table mass, not the given one
  EXPECT_DOUBLE_EQ(atom.mass, atomic_table_row(c.z).mass * 103.6437626);
}

INSTANTIATE_TEST_SUITE_P(Masses, ElementByMass,
                         ::testing::Values(MassCase{28.0855, 14, false}, MassCase{28.0, 14, false},
                                           MassCase{28.17, 14, false}, MassCase{28.2, 105, true},
                                           MassCase{58.7, 28, false}, MassCase{58.9, 27, false},
                                           MassCase{58.8, 105, true}, MassCase{209.0, 83, false},
                                           MassCase{40.0, 18, false}, MassCase{40.03, 18, false},
                                           MassCase{40.078, 20, false}, MassCase{209.09, 84, false},
                                           MassCase{1.0, 1, false}, MassCase{247.0, 96, true},
                                           MassCase{140.1, 58, true}, MassCase{-1.0, 105, true}));

// Every element is found from its own table mass, except where a lighter
// element lies within 0.1 amu (Po -> Bi, Bk -> Cm, Db -> Lr), and
// elements without valence configuration stop with their atomic number.
TEST(ElementTable, OwnMassFindsElement) {
  const std::map<int, int> shadowed = {{84, 83}, {97, 96}, {105, 103}};
  // True for elements with a valence configuration; 58 to 71 and everything from 90 up have none.
  auto has_row = [](int z) { return !((z >= 58 && z <= 71) || z >= 90); };
  for (int z = 1; z <= n_elements; ++z) {
    const auto it = shadowed.find(z);
    const int expected = it == shadowed.end() ? z : it->second;
    atomic_type atom;
    // The test is on the element found, not on z: the mass of 97 is matched to 96, so the run
    // stops with 96. The mass of 84 is matched to 83, which has a configuration and passes.
    if (!has_row(expected)) {
      EXPECT_EQ(stop_number([&] { atomic_type_init_mass(atom, atomic_table_row(z).mass); }), expected) << z;
      continue;
    }
    atomic_type_init_mass(atom, atomic_table_row(z).mass);
    EXPECT_EQ(atom.z, expected) << atomic_table_row(z).name;
    EXPECT_EQ(atom.symbol, atomic_table_row(expected).symbol);
    EXPECT_EQ(atom.valence, atom.elec_struct(1) + atom.elec_struct(2) + atom.elec_struct(3));
  }
}

// Symbols are blank-padded to 2 characters and names to 13, the length of Rutherfordium, so
// comparisons against table text must include the trailing blanks.
TEST(ElementTable, RowsAreOrderedAndPadded) {
  for (int z = 1; z <= n_elements; ++z) {
    const element_row& r = atomic_table_row(z);
    EXPECT_EQ(r.symbol.size(), 2u) << z;
    EXPECT_EQ(r.name.size(), 13u) << z;
    EXPECT_NE(r.name[0], ' ');
  }
  EXPECT_EQ(atomic_table_row(1).symbol, "H ");
  EXPECT_EQ(atomic_table_row(14).name, "Silicon      ");
  EXPECT_EQ(atomic_table_row(104).name, "Rutherfordium");
}

TEST(ElementTable, ValenceCounts) {
  struct Case {
    int z;
    double s, p, d;
  };
  // Most of these depart from simple shell filling, such as 46 with an empty s shell and ten d
  // electrons. 89 is the last element before the range without configurations.
  for (const Case& c : {Case{14, 2, 2, 0}, Case{1, 1, 0, 0}, Case{10, 2, 6, 0}, Case{46, 0, 0, 10},
                        Case{41, 1, 0, 4}, Case{78, 1, 0, 9}, Case{29, 1, 0, 10}, Case{89, 2, 0, 1}}) {
    // This array counts s, p, d from 0, while elec_struct in the record counts them from 1.
    const auto e = atomic_elec_struct(c.z);
    EXPECT_EQ(e[0], c.s) << c.z;
    EXPECT_EQ(e[1], c.p) << c.z;
    EXPECT_EQ(e[2], c.d) << c.z;
  }
  // the noble gases have full s and p shells: 8 valence electrons after helium
  for (int z : {10, 18, 36, 54, 86}) {
    const auto e = atomic_elec_struct(z);
    EXPECT_EQ(e[0] + e[1] + e[2], 8.0) << z;
  }
  // Both ends of the range 58 to 71, two elements from 90 up, and 0 and 106 outside the table all
  // stop with the number that was passed in.
  for (int z : {58, 71, 90, 105, 0, 106}) EXPECT_EQ(stop_number([&] { atomic_elec_struct(z); }), z);
}

TEST(ElementTable, SiliconRecord) {
  atomic_type atom;
  // Set before the call, so that an initialisation which reset the whole record would be noticed.
  atom.hubbard_u = 1.5;
  atomic_type_init_mass(atom, 28.0855);
  EXPECT_EQ(atom.z, 14);
  EXPECT_EQ(atom.symbol, "Si");
  EXPECT_DOUBLE_EQ(atom.mass, 28.0855 * 103.6437626);
  EXPECT_EQ(atom.elec_struct(1), 2.0);
  EXPECT_EQ(atom.elec_struct(2), 2.0);
  EXPECT_EQ(atom.elec_struct(3), 0.0);
  EXPECT_EQ(atom.valence, 4.0);
  EXPECT_EQ(atom.hubbard_u, 1.5);  // untouched
}

// Letter case is ignored, and a one-letter symbol matches with or without its padding blank. An
// unknown symbol stops with 105, the same number as a mass without a match.
TEST(ElementTable, FromSymbol) {
  for (const char* s : {"si", "SI", "Si", "sI"}) {
    atomic_type atom;
    atomic_type_init_sym(atom, s);
    EXPECT_EQ(atom.z, 14) << s;
  }
  atomic_type h;
  atomic_type_init_sym(h, "h");
  EXPECT_EQ(h.z, 1);
  atomic_type_init_sym(h, "C ");
  EXPECT_EQ(h.z, 6);
  atomic_type x;
  EXPECT_EQ(stop_number([&] { atomic_type_init_sym(x, "Xx"); }), 105);
}

TEST(ElementTable, FromName) {
  EXPECT_EQ(atomic_name_to_num("Ruthenium"), 44);
  EXPECT_EQ(atomic_name_to_num("Rutherfordium"), 44);
  EXPECT_EQ(atomic_name_to_num("silicon"), 14);
  EXPECT_EQ(atomic_name_to_num("IRON"), 26);
  EXPECT_EQ(atomic_name_to_num("Tin"), 50);
  // Unlike the symbol lookup, an unknown or empty name does not stop the run; the caller has to
  // check for -1.
  EXPECT_EQ(atomic_name_to_num("Unobtainium"), -1);
  EXPECT_EQ(atomic_name_to_num(""), -1);
}

TEST(ElementTable, PrintedReport) {
  test::ScratchDir dir;
  atomic_type atom;
  atomic_type_init_mass(atom, 28.0855);
  const auto lines = test::unit_lines("atom.out", [&](int unit) { atomic_type_print(atom, unit); });
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "Atomic Number :  14");
  EXPECT_EQ(lines[1], "Symbol        : Si");
  // The first number is the stored mass, 28.0855 * 103.6437626 = 2910.9, and the second is that
  // value back in amu. 28.0855 lies halfway between two three-decimal values, so the last printed
  // digit depends on the rounding of the double.
  EXPECT_EQ(lines[2], "Mass   :  0.291E+04 (  28.085 amu)");
  EXPECT_EQ(lines[3], "Valence Atomic Structure : s 2.0:p 2.0:d 0.0");
}

// ---------------------------------------------------------------------------
// Orbital sets.

struct SetCase {
  int count;
  // Bit m - 1 stands for orbital m: bit 0 is s, bits 1 to 3 are p, bits 4 to 8 are d. For example
  // 497 = 1 + 496 is s with d.
  int mask;
  // Position of each orbital in the compact block, counted from 1, with 0 for an absent orbital.
  std::array<int, 9> slots;
  bool s, p, d;
};

void PrintTo(const SetCase& c, std::ostream* os) { *os << c.count << " orbitals, mask " << c.mask; }

class OrbitalSets : public ::testing::TestWithParam<SetCase> {};

TEST_P(OrbitalSets, MaskSlotsAndShells) {
  const SetCase& c = GetParam();
  EXPECT_EQ(ao_no_to_ao(c.count), c.mask);
  ao_type ao;
  ao_init(ao, ao_no_to_ao(c.count));
  EXPECT_EQ(ao.mask, c.mask);
  for (int m = 1; m <= 9; ++m)
    EXPECT_EQ(ao.slot(m), c.slots[static_cast<std::size_t>(m - 1)]) << "orbital " << m;
  EXPECT_EQ(ao_get_no_type(ao), c.count);
  EXPECT_EQ(ao_get_no_id(c.mask), c.count);
  EXPECT_EQ(ao_has_s(ao), c.s);
  EXPECT_EQ(ao_has_p(ao), c.p);
  EXPECT_EQ(ao_has_d(ao), c.d);
  // the present orbitals fill the block's slots 1..count in bit order
  int next = 1;
  for (int m = 1; m <= 9; ++m)
    if (c.mask & (1 << (m - 1))) {
      // For mask 497, orbital 1 gets slot 1 and orbitals 5 to 9 get slots 2 to 6, leaving next at
      // 7. The increment may stand inside the macro because EXPECT_EQ evaluates its arguments
      // once.
      EXPECT_EQ(ao.slot(m), next++);
    }
  EXPECT_EQ(next - 1, c.count);
}

INSTANTIATE_TEST_SUITE_P(Sets, OrbitalSets,
                         ::testing::Values(SetCase{1, 1, {1, 0, 0, 0, 0, 0, 0, 0, 0}, true, false, false},
                                           SetCase{3, 14, {0, 1, 2, 3, 0, 0, 0, 0, 0}, false, true, false},
                                           SetCase{4, 15, {1, 2, 3, 4, 0, 0, 0, 0, 0}, true, true, false},
                                           SetCase{5, 496, {0, 0, 0, 0, 1, 2, 3, 4, 5}, false, false, true},
                                           SetCase{6, 497, {1, 0, 0, 0, 2, 3, 4, 5, 6}, true, false, true},
                                           SetCase{8, 510, {0, 1, 2, 3, 4, 5, 6, 7, 8}, false, true, true},
                                           SetCase{9, 511, {1, 2, 3, 4, 5, 6, 7, 8, 9}, true, true, true}),
                         [](const auto& info) { return "n" + std::to_string(info.param.count); });

TEST(OrbitalSets, PairTestsFollowArgumentOrder) {
  ao_type s, p;
  ao_init(s, ao_no_to_ao(1));
  ao_init(p, ao_no_to_ao(3));
  EXPECT_TRUE(ao_has_s_p(s, p));
  EXPECT_FALSE(ao_has_p_s(s, p));
  EXPECT_TRUE(ao_has_p_s(p, s));

  using PairTest = bool (*)(const ao_type&, const ao_type&);
  using ShellTest = bool (*)(const ao_type&);
  // A pair test must equal first on the left atom and second on the right one. Counts 1 and 3
  // expose swapped arguments, since an s-only and a p-only set give different answers in the two
  // orders.
  struct Pair {
    PairTest f;
    ShellTest first, second;
  };
  const Pair pairs[] = {
      {ao_has_s_s, ao_has_s, ao_has_s}, {ao_has_p_p, ao_has_p, ao_has_p}, {ao_has_d_d, ao_has_d, ao_has_d},
      {ao_has_s_p, ao_has_s, ao_has_p}, {ao_has_p_s, ao_has_p, ao_has_s}, {ao_has_s_d, ao_has_s, ao_has_d},
      {ao_has_d_s, ao_has_d, ao_has_s}, {ao_has_p_d, ao_has_p, ao_has_d}, {ao_has_d_p, ao_has_d, ao_has_p}};
  const int counts[] = {1, 3, 4, 5, 6, 8, 9};
  for (int ci : counts)
    for (int cj : counts) {
      ao_type ai, aj;
      ao_init(ai, ao_no_to_ao(ci));
      ao_init(aj, ao_no_to_ao(cj));
      for (const Pair& t : pairs) EXPECT_EQ(t.f(ai, aj), t.first(ai) && t.second(aj)) << ci << " " << cj;
    }
}

// The rank is the position of the bit among the set bits of the mask, or 0 if it is not set. In
// 497, bit 16 has only bit 1 below it, hence 2.
TEST(OrbitalSets, RankOfBit) {
  EXPECT_EQ(aop(16, 497), 2);
  EXPECT_EQ(aop(2, 497), 0);
  EXPECT_EQ(aop(256, 511), 9);
  EXPECT_EQ(aop(1, 14), 0);
}

// 2 and 7 lie within 1 to 9 but are no sum of distinct shells of 1, 3 and 5 orbitals. The stop
// number is the refused count itself, even 0 or -1.
TEST(OrbitalSets, UnknownOrbitalCountIsFatal) {
  for (int n : {0, 2, 7, 10, -1}) EXPECT_EQ(stop_number([&] { ao_no_to_ao(n); }), n);
}

}  // namespace
}  // namespace korv
