// The growable neighbour-list record: allocation with printed names, release, emptying and appends.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/types_module.hpp"

namespace korv {

/// A list of partners of one thing (the neighbours of an ion, the image cells
/// of the box, the stencil of a sub-box). Entries 1..n are valid, in the order
/// they were appended; entries beyond n up to the capacity are stale. The
/// capacity is the length of `index`; `index`, `dist`, `r_ij` and `trans` are
/// either all unallocated or all allocated with that length.
struct nn_list_type {
  /// number of entries in use in index, dist, r_ij and trans
  int n = 0;
  /// number of entries in use in index_os
  int n_os = 0;
  /// partner number of each entry (ion, image-cell or sub-box number), (capacity)
  IntArray1 index;
  /// a second, independent list of numbers with its own count n_os, (capacity of its own)
  IntArray1 index_os;
  /// distance to the partner, Angstrom, (capacity)
  RealArray1 dist;
  /// Cartesian vector of each entry, Angstrom, (3, capacity)
  RealArray2 r_ij;
  /// integer lattice offsets of each entry, (3, capacity)
  IntArray2 trans;
};

/// Length of the kept allocation name.
inline constexpr std::size_t nn_name_length = 80;

/// The allocation name kept by nn_allocate for later calls without a name,
/// blank-padded to 80 characters.
const std::string& nn_allocation_name();

/// Allocates the five arrays with `count` entries through the guarded family
/// (printed names: the kept 80-character name followed by "%index",
/// "%index_os", "%dist", "%r_ij", "%trans") and sets both counts to count. A
/// given name replaces the kept one. Release a list with nn_deallocate before
/// allocating it again.
void nn_allocate(nn_list_type& list, int count, std::optional<std::string_view> name = std::nullopt);

/// Releases the arrays that are allocated and sets both counts to 0.
void nn_deallocate(nn_list_type& list);

/// Empties the list (both counts 0), keeping the arrays and their capacity.
void nn_reset(nn_list_type& list);

/// Puts a list into the defined empty, unallocated state.
void nn_reset_null(nn_list_type& list);

/// Appends one entry: partner number, distance, vector and integer offsets.
/// The first append to an unallocated list creates capacity 5; a full list
/// grows to n + 5 (the old count plus 6). index_os is not touched.
void nn_add_is(nn_list_type& list, int index, double dist, const double r_ij[3], const int trans[3]);

/// Appends one number to index_os with the same growth rule.
void nn_add_os(nn_list_type& list, int index_os);

/// Sets the fields that are given. The arrays given are taken over by the
/// list (moved, not copied); the caller's arrays are left unallocated.
void nn_set(nn_list_type& list, std::optional<int> n = std::nullopt, IntArray1* index = nullptr,
            RealArray1* dist = nullptr, RealArray2* r_ij = nullptr, IntArray2* trans = nullptr,
            std::optional<int> n_os = std::nullopt, IntArray1* index_os = nullptr);

/// Deep copy: releases `dest`, allocates it under the kept name and copies
/// the counts and the valid entries of `src`.
void nn_list_copy(nn_list_type& dest, const nn_list_type& src);

/// Makes every process hold the list of process `from`.
void nn_bcast(nn_list_type& list, int from);

}  // namespace korv
