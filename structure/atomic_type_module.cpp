// Element records of the species and the element and valence tables they are filled from.
#include "structure/atomic_type_module.hpp"

#include <cmath>
#include <string>

#include "core/dlexlib.hpp"
#include "core/error_module.hpp"
#include "core/io_module.hpp"

namespace korv {

namespace {

// Fills species records from two tables that share one index, the atomic number less one. Mass and
// symbol are first turned into an atomic number by find_element, and both routes then end in
// atomic_type_init_num, which joins the valence electrons of one table with the symbol and mass of
// the other. A mass or symbol that matches nothing is sent on as the last element, whose valence
// row is marked as unsupported, so the record is refused there. The name search stands apart and
// only reports a number.
constexpr std::string_view module_name = "atomic_type_module";

// Valence s, p, d electrons per atomic number; s = -1 marks an element the
// program cannot describe (f electrons: Ce to Lu and Th to Db).
struct valence_row {
  // Whole electrons, turned into doubles by atomic_elec_struct. Only s is tested for the mark, so
  // p and d of a marked row are never handed out.
  int s, p, d;
};

// The position of a row is its atomic number, so rows must not be moved or left out; a row missing
// at the end would be zero-filled and pass the test for s < 0. Zero is a real s count (row 46 is
// 0, 0, 10), which is why the mark has to be negative. A filled d shell is counted up to row 30
// but no longer from row 31 on, where the p shell starts: 2, 0, 10 is followed by 2, 1, 0.
constexpr std::array<valence_row, n_elements> valence_table = {{
    {1, 0, 0},   // 1
    {2, 0, 0},   // 2
    {1, 0, 0},   // 3
    {2, 0, 0},   // 4
    {2, 1, 0},   // 5
    {2, 2, 0},   // 6
    {2, 3, 0},   // 7
    {2, 4, 0},   // 8
    {2, 5, 0},   // 9
    {2, 6, 0},   // 10
    {1, 0, 0},   // 11
    {2, 0, 0},   // 12
    {2, 1, 0},   // 13
    {2, 2, 0},   // 14
    {2, 3, 0},   // 15
    {2, 4, 0},   // 16
    {2, 5, 0},   // 17
    {2, 6, 0},   // 18
    {1, 0, 0},   // 19
    {2, 0, 0},   // 20
    {2, 0, 1},   // 21
    {2, 0, 2},   // 22
    {2, 0, 3},   // 23
    {1, 0, 5},   // 24
    {2, 0, 5},   // 25
    {2, 0, 6},   // 26
    {2, 0, 7},   // 27
    {2, 0, 8},   // 28
    {1, 0, 10},  // 29
    {2, 0, 10},  // 30
    {2, 1, 0},   // 31
    {2, 2, 0},   // 32
    {2, 3, 0},   // 33
    {2, 4, 0},   // 34
    {2, 5, 0},   // 35
    {2, 6, 0},   // 36
    {1, 0, 0},   // 37
    {2, 0, 0},   // 38
    {2, 0, 1},   // 39
    {2, 0, 2},   // 40
    {1, 0, 4},   // 41
    {1, 0, 5},   // 42
    {2, 0, 5},   // 43
    {1, 0, 7},   // 44
    {1, 0, 8},   // 45
    {0, 0, 10},  // 46
    {1, 0, 10},  // 47
    {2, 0, 10},  // 48
    {2, 1, 0},   // 49
    {2, 2, 0},   // 50
    {2, 3, 0},   // 51
    {2, 4, 0},   // 52
    {2, 5, 0},   // 53
    {2, 6, 0},   // 54
    {1, 0, 0},   // 55
    {2, 0, 0},   // 56
    {2, 0, 1},   // 57
    {-1, 0, 0},  // 58
    {-1, 0, 0},  // 59
    {-1, 0, 0},  // 60
    {-1, 0, 0},  // 61
    {-1, 0, 0},  // 62
    {-1, 0, 0},  // 63
    {-1, 0, 0},  // 64
    {-1, 0, 0},  // 65
    {-1, 0, 0},  // 66
    {-1, 0, 0},  // 67
    {-1, 0, 0},  // 68
    {-1, 0, 0},  // 69
    {-1, 0, 0},  // 70
    {-1, 0, 0},  // 71
    {2, 0, 2},   // 72
    {2, 0, 3},   // 73
    {2, 0, 4},   // 74
    {2, 0, 5},   // 75
    {2, 0, 6},   // 76
    {2, 0, 7},   // 77
    {1, 0, 9},   // 78
    {1, 0, 10},  // 79
    {2, 0, 10},  // 80
    {2, 1, 0},   // 81
    {2, 2, 0},   // 82
    {2, 3, 0},   // 83
    {2, 4, 0},   // 84
    {2, 5, 0},   // 85
    {2, 6, 0},   // 86
    {1, 0, 0},   // 87
    {2, 0, 0},   // 88
    {2, 0, 1},   // 89
    {-1, 0, 0},  // 90
    {-1, 0, 0},  // 91
    {-1, 0, 0},  // 92
    {-1, 0, 0},  // 93
    {-1, 0, 0},  // 94
    {-1, 0, 0},  // 95
    {-1, 0, 0},  // 96
    {-1, 0, 0},  // 97
    {-1, 0, 0},  // 98
    {-1, 0, 0},  // 99
    {-1, 0, 0},  // 100
    {-1, 0, 0},  // 101
    {-1, 0, 0},  // 102
    {-1, 0, 0},  // 103
    {-1, 0, 0},  // 104
    {-1, 0, 0},  // 105
}};

// Mass tolerance of the element match: the single-precision value of 0.1 amu.
const double mass_match_tol = static_cast<double>(0.1f);

// Cuts or pads to the two characters of the table's symbols: "H" becomes "H " and "Fe2" becomes
// "Fe". An empty string gives two blanks, which match no row.
std::string pad2(std::string_view s) {
  std::string r(s.substr(0, 2));
  r.resize(2, ' ');
  return r;
}

}  // namespace

// Row order gives the atomic number and must stay in step with valence_table. Masses are in amu
// and do not rise steadily (argon 39.948 stands before potassium 39.0983), so a search by mass has
// to scan and cannot bisect. One-letter symbols carry a trailing blank because the symbol search
// compares both characters exactly.
const std::array<element_row, n_elements> atomic_table = {{
    element_row{"H ", "Hydrogen     ", 1.00794},     // 1
    element_row{"He", "Helium       ", 4.002602},    // 2
    element_row{"Li", "Lithium      ", 6.941},       // 3
    element_row{"Be", "Beryllium    ", 9.012182},    // 4
    element_row{"B ", "Boron        ", 10.811},      // 5
    element_row{"C ", "Carbon       ", 12.011},      // 6
    element_row{"N ", "Nitrogen     ", 14.00674},    // 7
    element_row{"O ", "Oxygen       ", 15.9994},     // 8
    element_row{"F ", "Fluorine     ", 18.9984032},  // 9
    element_row{"Ne", "Neon         ", 20.1797},     // 10
    element_row{"Na", "Sodium       ", 22.989768},   // 11
    element_row{"Mg", "Magnesium    ", 24.305},      // 12
    element_row{"Al", "Aluminium    ", 26.981539},   // 13
    element_row{"Si", "Silicon      ", 28.0855},     // 14
    element_row{"P ", "Phosphorus   ", 30.973762},   // 15
    element_row{"S ", "Sulphur      ", 32.066},      // 16
    element_row{"Cl", "Chlorine     ", 35.4527},     // 17
    element_row{"Ar", "Argon        ", 39.948},      // 18
    element_row{"K ", "Potassium    ", 39.0983},     // 19
    element_row{"Ca", "Calcium      ", 40.078},      // 20
    element_row{"Sc", "Scandium     ", 44.95591},    // 21
    element_row{"Ti", "Titanium     ", 47.867},      // 22
    element_row{"V ", "Vanadium     ", 50.9415},     // 23
    element_row{"Cr", "Chromium     ", 51.9961},     // 24
    element_row{"Mn", "Manganese    ", 54.93805},    // 25
    element_row{"Fe", "Iron         ", 55.845},      // 26
    element_row{"Co", "Cobalt       ", 58.9332},     // 27
    element_row{"Ni", "Nickel       ", 58.6934},     // 28
    element_row{"Cu", "Copper       ", 63.546},      // 29
    element_row{"Zn", "Zinc         ", 65.39},       // 30
    element_row{"Ga", "Gallium      ", 69.723},      // 31
    element_row{"Ge", "Germanium    ", 72.61},       // 32
    element_row{"As", "Arsenic      ", 74.92159},    // 33
    element_row{"Se", "Selenium     ", 78.96},       // 34
    element_row{"Br", "Bromine      ", 79.904},      // 35
    element_row{"Kr", "Krypton      ", 83.8},        // 36
    element_row{"Rb", "Rubidium     ", 85.4678},     // 37
    element_row{"Sr", "Strontium    ", 87.62},       // 38
    element_row{"Y ", "Yttrium      ", 88.90585},    // 39
    element_row{"Zr", "Zirconium    ", 91.224},      // 40
    element_row{"Nb", "Niobium      ", 92.90638},    // 41
    element_row{"Mo", "Molybdenum   ", 95.94},       // 42
    element_row{"Tc", "Technetium   ", 98.0},        // 43
    element_row{"Ru", "Ruthenium    ", 101.07},      // 44
    element_row{"Rh", "Rhodium      ", 102.9055},    // 45
    element_row{"Pd", "Palladium    ", 106.42},      // 46
    element_row{"Ag", "Silver       ", 107.8682},    // 47
    element_row{"Cd", "Cadmium      ", 112.411},     // 48
    element_row{"In", "Indium       ", 114.818},     // 49
    element_row{"Sn", "Tin          ", 118.71},      // 50
    element_row{"Sb", "Antimony     ", 121.76},      // 51
    element_row{"Te", "Tellurium    ", 127.6},       // 52
    element_row{"I ", "Iodine       ", 126.90447},   // 53
    element_row{"Xe", "Xenon        ", 131.29},      // 54
    element_row{"Cs", "Caesium      ", 132.90543},   // 55
    element_row{"Ba", "Barium       ", 137.327},     // 56
    element_row{"La", "Lanthanum    ", 138.9055},    // 57
    element_row{"Ce", "Cerium       ", 140.115},     // 58
    element_row{"Pr", "Praseodymium ", 140.90765},   // 59
    element_row{"Nd", "Neodymium    ", 144.24},      // 60
    element_row{"Pm", "Promethium   ", 145.0},       // 61
    element_row{"Sm", "Samarium     ", 150.36},      // 62
    element_row{"Eu", "Europium     ", 151.965},     // 63
    element_row{"Gd", "Gadolinium   ", 157.25},      // 64
    element_row{"Tb", "Terbium      ", 158.92534},   // 65
    element_row{"Dy", "Dysprosium   ", 162.5},       // 66
    element_row{"Ho", "Holmium      ", 164.93032},   // 67
    element_row{"Er", "Erbium       ", 167.26},      // 68
    element_row{"Tm", "Thulium      ", 168.93421},   // 69
    element_row{"Yb", "Ytterbium    ", 173.04},      // 70
    element_row{"Lu", "Lutetium     ", 174.967},     // 71
    element_row{"Hf", "Hafnium      ", 178.49},      // 72
    element_row{"Ta", "Tantalum     ", 180.9479},    // 73
    element_row{"W ", "Tungsten     ", 183.84},      // 74
    element_row{"Re", "Rhenium      ", 186.207},     // 75
    element_row{"Os", "Osmium       ", 190.23},      // 76
    element_row{"Ir", "Iridium      ", 192.217},     // 77
    element_row{"Pt", "Platinum     ", 195.08},      // 78
    element_row{"Au", "Gold         ", 196.96654},   // 79
    element_row{"Hg", "Mercury      ", 200.59},      // 80
    element_row{"Tl", "Thallium     ", 204.3833},    // 81
    element_row{"Pb", "Lead         ", 207.2},       // 82
    element_row{"Bi", "Bismuth      ", 208.98037},   // 83
    element_row{"Po", "Polonium     ", 209.0},       // 84
    element_row{"At", "Astatine     ", 210.0},       // 85
    element_row{"Rn", "Radon        ", 222.0},       // 86
    element_row{"Fr", "Francium     ", 223.0},       // 87
    element_row{"Ra", "Radium       ", 226.0},       // 88
    element_row{"Ac", "Actinium     ", 227.0},       // 89
    element_row{"Th", "Thorium      ", 232.0381},    // 90
    element_row{"Pa", "Protactinium ", 231.03588},   // 91
    element_row{"U ", "Uranium      ", 238.0289},    // 92
    element_row{"Np", "Neptunium    ", 237.0},       // 93
    element_row{"Pu", "Plutonium    ", 244.0},       // 94
    element_row{"Am", "Americium    ", 243.0},       // 95
    element_row{"Cm", "Curium       ", 247.0},       // 96
    element_row{"Bk", "Berkelium    ", 247.0},       // 97
    element_row{"Cf", "Californium  ", 251.0},       // 98
    element_row{"Es", "Einsteinium  ", 252.0},       // 99
    element_row{"Fm", "Fermium      ", 257.0},       // 100
    element_row{"Md", "Mendelevium  ", 258.0},       // 101
    element_row{"No", "Nobelium     ", 259.0},       // 102
    element_row{"Lr", "Lawrencium   ", 262.0},       // 103
    element_row{"Rf", "Rutherfordium", 261.0},       // 104
    element_row{"Db", "Dubnium      ", 262.0},       // 105
}};

namespace {

// The atomic number of the first row of the element table that matches, or
// not_found when none does.
template <class Match>
int find_element(Match&& match, int not_found) {
  // Rows are tried in ascending atomic number, so the lightest-numbered element wins when several
  // match. k counts from 1 and is itself the result.
  for (int k = 1; k <= n_elements; ++k)
    if (match(atomic_table[static_cast<std::size_t>(k - 1)])) return k;
  // Each caller picks its own value for a miss: 0 for a mass, n_elements for a symbol, -1 for a
  // name. Of these only n_elements is also a valid atomic number.
  return not_found;
}

}  // namespace

// Accepts the f elements too: 58 returns the cerium row here, while atomic_elec_struct refuses it.
// The reference points into the static table and stays valid for the whole run.
const element_row& atomic_table_row(int z) {
  // The range is checked before the cast below, since z = 0 would turn into a huge unsigned index.
  if (z < 1 || z > n_elements)
    fatal_error("Atomic number out of the element table (1 to 105): " + std::to_string(z), z,
                "atomic_table_row", module_name);
  return atomic_table[static_cast<std::size_t>(z - 1)];
}

std::array<double, 3> atomic_elec_struct(int z) {
  // The order of the three tests matters: the table is read only after both range tests have
  // passed, so an atomic number outside the table never becomes an index.
  if (z < 1 || z > n_elements || valence_table[static_cast<std::size_t>(z - 1)].s < 0)
    fatal_error("No valence configuration for atomic number " + std::to_string(z) +
                    ": elements 58 to 71 and 90 to 105 require f electrons, which are not supported",
                z, "atomic_elec_struct", module_name);
  const valence_row& v = valence_table[static_cast<std::size_t>(z - 1)];
  return {static_cast<double>(v.s), static_cast<double>(v.p), static_cast<double>(v.d)};
}

// Both lookups come before the first write, so a refused z leaves atom as it was. The valence
// lookup is the stricter one and decides which elements can be set up at all.
void atomic_type_init_num(atomic_type& atom, int z) {
  const std::array<double, 3> es = atomic_elec_struct(z);
  const element_row& row = atomic_table_row(z);
  atom.z = z;
  atom.symbol = std::string(row.symbol);
  // The table mass is in amu, the record's mass in internal units. atomic_num_from_mass compares
  // in amu, so atom.mass must be converted back before it is passed there.
  atom.mass = row.mass * amu_to_internal;
  // Storage of the right length is kept, so a record can be filled again for another element
  // without a new allocation.
  if (!atom.elec_struct.allocated() || atom.elec_struct.extent(1) != 3) atom.elec_struct = RealArray1(3);
  // es counts from 0 and elec_struct from 1, so elements 1, 2 and 3 hold s, p and d.
  for (int k = 1; k <= 3; ++k) atom.elec_struct(k) = es[static_cast<std::size_t>(k - 1)];
  // The neutral atom's electron count in this model, without the core: 2 + 0 + 6 = 8 for iron.
  atom.valence = es[0] + es[1] + es[2];
}

// mass is in amu and must differ from the table by strictly less than the tolerance: 55.85 is
// 0.005 from 55.845 and gives 26. Where two windows overlap, table order decides: 40.0 is within
// reach of both argon (39.948) and calcium (40.078) and gives 18. Returns 0 when nothing matches,
// as for a NaN, whose comparisons are all false.
int atomic_num_from_mass(double mass) {
  return find_element([&](const element_row& row) { return std::abs(mass - row.mass) < mass_match_tol; }, 0);
}

void atomic_type_init_mass(atomic_type& atom, double mass) {
  const int z = atomic_num_from_mass(mass);
  // 0 is no element, so a miss is replaced by the last row, whose valence mark makes the
  // initialisation fatal; the message then names that atomic number and not the mass.
  atomic_type_init_num(atom, z == 0 ? n_elements : z);
}

// Case and length of the input do not matter: "FE", "fe" and "Fe2" all reach the row "Fe". A
// leading blank is not skipped, so " H" finds nothing.
void atomic_type_init_sym(atomic_type& atom, std::string_view symbol) {
  std::string s = pad2(symbol);
  // The two letters are split because each needs a different case, and the table comparison is
  // exact.
  std::string first = s.substr(0, 1), second = s.substr(1, 1);
  upper(first);
  lower(second);
  s = first + second;
  // A miss yields n_elements, which the next call refuses for lack of a valence configuration,
  // just as it refuses that element when asked for by its own symbol.
  const int z = find_element([&](const element_row& row) { return row.symbol == s; }, n_elements);
  atomic_type_init_num(atom, z);
}

// Only the first four characters count, without regard to case, so "Aluminum" and "Aluminium" both
// give 13. Short names are padded like the table's, which lets "tin" match as "TIN ". Returns -1
// for a miss, an empty name included.
int atomic_name_to_num(std::string_view name) {
  auto key = [](std::string_view t) {
    std::string r(t.substr(0, 4));
    r.resize(4, ' ');
    upper(r);
    return r;
  };
  const std::string wanted = key(name);
  // The key is applied to the table name as well, so both sides are cut, padded and raised to
  // upper case alike.
  return find_element([&](const element_row& row) { return key(row.name) == wanted; }, -1);
}

void atomic_type_print(const atomic_type& atom, int unit) {
  write_fmt(unit, "(A,I3)", "Atomic Number : ", atom.z);
  write_fmt(unit, "(A,A2)", "Symbol        : ", atom.symbol);
  // The range test keeps a record that was never filled from running into the fatal check of
  // atomic_table_row; its table mass is printed as 0.
  const double table_mass = (atom.z >= 1 && atom.z <= n_elements) ? atomic_table_row(atom.z).mass : 0.0;
  // The first number is the record's own mass in internal units, the one in brackets is read
  // afresh from the table, so a mass changed after initialisation shows only in the first.
  write_fmt(unit, "(A,E10.3,A,F8.3,A)", "Mass   : ", atom.mass, " (", table_mass, " amu)");
  // The repeated group takes a label and a number three times, so iron prints as "s 2.0:p 0.0:d
  // 6.0". elec_struct must already hold its three elements.
  write_fmt(unit, "(A,3(A,F4.1))", "Valence Atomic Structure : ", "s", atom.elec_struct(1), ":p",
            atom.elec_struct(2), ":d", atom.elec_struct(3));
}

}  // namespace korv
