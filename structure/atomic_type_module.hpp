// Element records of the species and the element and valence tables they are filled from.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "core/types_module.hpp"

namespace korv {

/// Factor from amu to the internal mass unit (mass x (Angstrom/fs)^2 = eV).
inline constexpr double amu_to_internal = 103.6437626;

/// Number of rows of the element table (atomic numbers 1 to 105).
inline constexpr int n_elements = 105;

/// The element record of one species.
struct atomic_type {
  /// mass, internal units (amu x 103.6437626), scalar
  double mass = 0.0;
  /// valence electrons in the s, p and d shells, electrons, (3)
  RealArray1 elec_struct = RealArray1(3);
  /// atomic number, 1 to 105
  int z = 0;
  /// total valence electrons of the valence table (s + p + d), electrons
  double valence = 0.0;
  /// Hubbard parameter of the species, eV; 0 unless the parameter file gives it
  double hubbard_u = 0.0;
  /// chemical symbol, 2 characters, one-letter symbols end with a blank
  std::string symbol = "  ";
};

/// One row of the element table.
struct element_row {
  /// chemical symbol, 2 characters, blank-padded
  std::string_view symbol;
  /// element name, 13 characters, blank-padded
  std::string_view name;
  /// mass, amu
  double mass;
};

/// The element table, row z-1 for atomic number z.
extern const std::array<element_row, n_elements> atomic_table;

/// Row of the element table for atomic number z (1 to 105).
const element_row& atomic_table_row(int z);

/// Fills the record for atomic number z from the tables (hubbard_u untouched).
void atomic_type_init_num(atomic_type& atom, int z);
/// Atomic number of the first element, in order of atomic number, whose table
/// mass lies within 0.1 amu of `mass` (amu); 0 when none does. Of two elements
/// that close to one mass the one of lower atomic number is taken (Bi for
/// 209.0, Ar for 40.03).
int atomic_num_from_mass(double mass);
/// Fills the record for atomic_num_from_mass(mass); 105 when no element is
/// that close.
void atomic_type_init_mass(atomic_type& atom, double mass);
/// Fills the record for the element with the given symbol (case-insensitive); 105 when none.
void atomic_type_init_sym(atomic_type& atom, std::string_view symbol);
/// Atomic number of the first element whose name starts with the same four
/// letters (case-insensitive); -1 when none.
int atomic_name_to_num(std::string_view name);
/// Valence s, p and d counts of element z; elements without a row (f
/// electrons) are fatal with z as error number.
std::array<double, 3> atomic_elec_struct(int z);
/// Writes the four-line report of the record on a unit.
void atomic_type_print(const atomic_type& atom, int unit);

}  // namespace korv
