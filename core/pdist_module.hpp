// Distribution of numbered items over the processes, with local-to-global and global-to-local maps.
#pragma once

#include <string>
#include <string_view>

#include "core/types_module.hpp"

namespace korv {

/// Which of n items belong to which process. Process-major order: the items
/// of process 0 in its local order, then those of process 1, and so on.
struct pdist_type {
  /// number of processes the items are spread over
  int n_proc = 0;
  /// number of this process, 0 .. n_proc-1
  int my_proc = 0;
  /// number of items; global numbers 1..n
  int n = 0;
  /// number of items of this process
  int l_n = 0;
  /// largest item count of any process (first extent of l2g_on_pe)
  int max_l_n = 0;
  /// "BL" (contiguous ranges) or "BC" (block-cyclic), 2 characters, upper case
  std::string method = "  ";
  /// item count of each process, (0 .. n_proc-1)
  IntArray1 l_n_on_pe;
  /// global number of each local item, (1 .. l_n)
  IntArray1 l2g;
  /// global number at each position of the process-major order, (1 .. n)
  IntArray1 map;
  /// local number of each global item on this process, 0 for other processes' items, (1 .. n)
  IntArray1 g2l;
  /// column p: global numbers of process p's items in p's local order, 0-padded, (1 .. max_l_n, 0 ..
  /// n_proc-1)
  IntArray2 l2g_on_pe;
  /// owning process of each global item, (1 .. n)
  IntArray1 pe_map;
};

/// Distribution of n items in blocks of nb over n_proc processes, seen from
/// my_proc; method "BC" (case ignored, first two characters) deals blocks
/// cyclically, anything else gives contiguous ranges.
void pdist_init(pdist_type& pdist, int n, int nb, int n_proc, int my_proc, std::string_view method);

/// Distribution of sub-items following `base`: base item g owns sizes(g)
/// consecutive sub-items. When given, first(k) and count(k) (k = 1 .. base
/// l_n) receive the local number of the first sub-item of local base item k
/// and its number of sub-items; unallocated arrays are sized 1 .. base l_n.
void pdist_generate(pdist_type& new_pdist, const pdist_type& base, const IntArray1& sizes,
                    IntArray1* first = nullptr, IntArray1* count = nullptr);

/// Distribution whose local items are the global numbers index(1 .. sizes(g), g)
/// of the local base items g, sorted; with `unique` repeated numbers are removed.
void pdist_generate_indexed(pdist_type& new_pdist, const pdist_type& base, const IntArray1& sizes,
                            const IntArray2& index, bool unique = false);

/// l_index(k) = index(l2g(k)), k = 1 .. l_n; when index_map is given,
/// index_map(q) = index(map(q)), q = 1 .. n. Both are allocated here (guarded).
void pdist_dist_index(const pdist_type& pdist, const IntArray1& index, IntArray1& l_index,
                      IntArray1* index_map = nullptr);

/// Empties the record: counts 0, method blank, arrays released (max_l_n kept).
void pdist_deallocate(pdist_type& pdist);

/// Writes the record to an output unit.
void pdist_print(const pdist_type& pdist, int unit);

/// Diagnostic: builds and prints distributions for 8, 4 and 1 processes.
void pdist_test_module(int unit);

}  // namespace korv
