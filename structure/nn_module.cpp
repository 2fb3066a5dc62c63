// The growable neighbour-list record: allocation with printed names, release, emptying and appends.
#include "structure/nn_module.hpp"

#include <algorithm>

#include "core/allocate_module.hpp"
#include "core/error_module.hpp"
#include "core/mpi_module.hpp"

namespace korv {

namespace {

// Keeps parallel arrays of partner numbers, distances, vectors and lattice offsets under one
// count, and a separate array of numbers under a second count. A list gets its storage either in
// one step at a known size or on its first append, and later appends enlarge it by copying into
// longer arrays. Copying a list releases the target and allocates it afresh before filling it,
// while broadcasting first agrees on sizes, then clears what the root did not supply and sums over
// the processes. The allocation name is state shared by the whole module: it outlives the call
// that set it and labels later allocations.
constexpr std::string_view module_name = "nn_module";
// The list operations trace only from debug level 2 on.
constexpr int trace_level = 1;
// Capacity of a list created by its first append.
constexpr int first_capacity = 5;

// The function-local static starts as 80 blanks and is handed out by reference, so the assignment
// in nn_allocate changes what later calls see.
std::string& kept_name() {
  static std::string name(nn_name_length, ' ');
  return name;
}

// An unallocated array counts as capacity 0, so callers can compare counts with it without testing
// for allocation first.
std::int64_t capacity(const IntArray1& a) { return a.allocated() ? a.extent(1) : 0; }

// Replaces a by an array of length len holding its first keep entries.
template <class T>
void grow_1d(Array<T, 1>& a, std::int64_t len, std::int64_t keep) {
  // len must be at least keep, and a must hold at least keep entries. Nothing is written beyond
  // entry keep here; the append that asked for the growth fills the next one.
  Array<T, 1> b(len);
  for (std::int64_t k = 1; k <= keep; ++k) b(k) = a(k);
  a = std::move(b);
}

// Replaces a (3, *) by an array (3, len) holding its first keep columns.
template <class T>
void grow_2d(Array<T, 2>& a, std::int64_t len, std::int64_t keep) {
  Array<T, 2> b(3, len);
  for (std::int64_t k = 1; k <= keep; ++k)
    for (int d = 1; d <= 3; ++d) b(d, k) = a(d, k);
  a = std::move(b);
}

}  // namespace

const std::string& nn_allocation_name() { return kept_name(); }

void nn_allocate(nn_list_type& list, int count, std::optional<std::string_view> name) {
  TraceScope trace("nn_allocate", module_name, trace_level);
  // A name longer than 80 characters is cut and a shorter one is padded with blanks, so the
  // printed suffixes start at the same column. Without a name the one from an earlier call stays
  // in force.
  if (name) {
    std::string s(name->substr(0, std::min(name->size(), nn_name_length)));
    s.resize(nn_name_length, ' ');
    kept_name() = s;
  }
  const std::string& base = kept_name();
  ca_integer_1d(list.index, 1, count, base + "%index", "nn_allocate", module_name);
  ca_integer_1d(list.index_os, 1, count, base + "%index_os", "nn_allocate", module_name);
  ca_real_1d(list.dist, 1, count, base + "%dist", "nn_allocate", module_name);
  ca_real_2d(list.r_ij, 1, 3, 1, count, base + "%r_ij", "nn_allocate", module_name);
  ca_integer_2d(list.trans, 1, 3, 1, count, base + "%trans", "nn_allocate", module_name);
  // Both counts are set to the full length although no entry has been filled yet, so the caller
  // must fill the entries or set the counts itself, as nn_list_copy does.
  list.n = count;
  list.n_os = count;
}

void nn_deallocate(nn_list_type& list) {
  TraceScope trace("nn_deallocate", module_name, trace_level);
  if (list.index.allocated()) list.index.deallocate();
  if (list.index_os.allocated()) list.index_os.deallocate();
  if (list.dist.allocated()) list.dist.deallocate();
  if (list.trans.allocated()) list.trans.deallocate();
  if (list.r_ij.allocated()) list.r_ij.deallocate();
  list.n = 0;
  list.n_os = 0;
}

void nn_reset(nn_list_type& list) {
  TraceScope trace("nn_reset", module_name, trace_level);
  // Only the counts change, so the next append writes entry 1 again and reuses the storage.
  list.n = 0;
  list.n_os = 0;
}

void nn_reset_null(nn_list_type& list) {
  TraceScope trace("nn_reset_null", module_name, trace_level);
  list.index = IntArray1();
  list.index_os = IntArray1();
  list.dist = RealArray1();
  list.r_ij = RealArray2();
  list.trans = IntArray2();
  list.n = 0;
  list.n_os = 0;
}

void nn_add_is(nn_list_type& list, int index, double dist, const double r_ij[3], const int trans[3]) {
  TraceScope trace("nn_add_is", module_name, trace_level);
  // Testing index alone is enough because the four arrays of the main list are created and
  // enlarged together.
  if (!list.index.allocated()) {
    list.index = IntArray1(first_capacity);
    list.dist = RealArray1(first_capacity);
    list.r_ij = RealArray2(3, first_capacity);
    list.trans = IntArray2(3, first_capacity);
  }
  const std::int64_t cap = capacity(list.index);
  // The count is raised before the capacity test, so list.n is already the position of the new
  // entry and list.n - 1 the number of old entries to keep.
  ++list.n;
  if (list.n > cap) {
    // With capacity 5, the sixth append has n = 6, so the new length is 11 and 5 entries are kept;
    // the next growth comes at the twelfth append, to length 17.
    const std::int64_t len = list.n + first_capacity;
    const std::int64_t keep = list.n - 1;
    grow_1d(list.index, len, keep);
    grow_1d(list.dist, len, keep);
    grow_2d(list.r_ij, len, keep);
    grow_2d(list.trans, len, keep);
  }
  list.index(list.n) = index;
  list.dist(list.n) = dist;
  for (int d = 0; d < 3; ++d) {
    list.r_ij(d + 1, list.n) = r_ij[d];
    list.trans(d + 1, list.n) = trans[d];
  }
}

void nn_add_os(nn_list_type& list, int index_os) {
  TraceScope trace("nn_add_os", module_name, trace_level);
  // index_os has its own capacity and count, so it can be created and grow while the main arrays
  // stay unallocated.
  if (!list.index_os.allocated()) list.index_os = IntArray1(first_capacity);
  const std::int64_t cap = capacity(list.index_os);
  ++list.n_os;
  if (list.n_os > cap) grow_1d(list.index_os, list.n_os + first_capacity, list.n_os - 1);
  list.index_os(list.n_os) = index_os;
}

void nn_set(nn_list_type& list, std::optional<int> n, IntArray1* index, RealArray1* dist, RealArray2* r_ij,
            IntArray2* trans, std::optional<int> n_os, IntArray1* index_os) {
  TraceScope trace("nn_set", module_name, trace_level);
  // The caller's array is left unallocated once the list holds its storage.
  auto take = [](auto& to, auto* from) {
    // A null pointer means the argument was not given, and the list keeps its present array.
    if (!from) return;
    to = std::move(*from);
    from->deallocate();
  };
  // The count is stored as given, without comparing it with the array lengths, so the caller must
  // keep the two consistent.
  if (n) list.n = *n;
  take(list.index, index);
  take(list.dist, dist);
  take(list.r_ij, r_ij);
  take(list.trans, trans);
  if (n_os) list.n_os = *n_os;
  take(list.index_os, index_os);
}

void nn_list_copy(nn_list_type& dest, const nn_list_type& src) {
  TraceScope trace("nn_reset", module_name, trace_level);
  // The release comes first, so src must not be the same list as dest: its entries would be gone
  // before they are copied.
  nn_deallocate(dest);
  // The length covers both counts, so that a list whose second count exceeds
  // its first keeps all its numbers.
  const int len = std::max(src.n, src.n_os);
  nn_allocate(dest, len);
  // nn_allocate has set both counts to len, so the separate counts of src are restored here.
  dest.n = src.n;
  dest.n_os = src.n_os;
  // The bound by the capacity keeps the loop inside the source arrays when the count is larger
  // than what is allocated.
  const std::int64_t n_main = std::min<std::int64_t>(src.n, capacity(src.index));
  for (std::int64_t k = 1; k <= n_main; ++k) {
    dest.index(k) = src.index(k);
    dest.dist(k) = src.dist(k);
    for (int d = 1; d <= 3; ++d) {
      dest.r_ij(d, k) = src.r_ij(d, k);
      dest.trans(d, k) = src.trans(d, k);
    }
  }
  const std::int64_t n_os = std::min<std::int64_t>(src.n_os, capacity(src.index_os));
  for (std::int64_t k = 1; k <= n_os; ++k) dest.index_os(k) = src.index_os(k);
}

void nn_bcast(nn_list_type& list, int from) {
  TraceScope trace("nn_allocate", module_name, trace_level);
  // Sizes are compared by capacity and not by count, so a process reallocates only when its arrays
  // are shorter than the root's. The root itself compares equal and keeps its entries.
  int l_n = static_cast<int>(capacity(list.index));
  int l_n_os = static_cast<int>(capacity(list.index_os));
  int root_n = l_n;
  int root_n_os = l_n_os;
  bcast_int(root_n, from);
  bcast_int(root_n_os, from);
  if (l_n < root_n) {
    warning_error("n > l_n, reallocating nn_list arrays", "nn_allocate", module_name);
    ca_integer_1d(list.index, 1, root_n, "index", "nn_allocate", module_name);
    ca_real_1d(list.dist, 1, root_n, "dist", "nn_allocate", module_name);
    ca_real_2d(list.r_ij, 1, 3, 1, root_n, "r_ij", "nn_allocate", module_name);
    ca_integer_2d(list.trans, 1, 3, 1, root_n, "trans", "nn_allocate", module_name);
  }
  if (l_n_os < root_n_os) {
    warning_error("n_os > l_n_os, reallocating nn_list%index_os", "nn_allocate", module_name);
    ca_integer_1d(list.index_os, 1, root_n_os, "index_os", "nn_allocate", module_name);
  }
  // Only the root keeps non-zero entries, so the sums below equal its entries.
  const int keep_n = (my_proc == from) ? list.n : 0;
  const int keep_os = (my_proc == from) ? list.n_os : 0;
  for (int k = keep_n + 1; k <= root_n; ++k) {
    list.index(k) = 0;
    list.dist(k) = 0.0;
    for (int d = 1; d <= 3; ++d) {
      list.r_ij(d, k) = 0.0;
      list.trans(d, k) = 0;
    }
  }
  for (int k = keep_os + 1; k <= root_n_os; ++k) list.index_os(k) = 0;
  barrier();
  // The counts are sent before the tests below so that the processes agree on whether to enter the
  // collective sums; a process that skipped one would leave the others waiting.
  bcast_int(list.n, from);
  bcast_int(list.n_os, from);
  barrier();
  if (list.n > 0) {
    gsum(list.index);
    gsum(list.dist);
    gsum(list.r_ij);
    gsum(list.trans);
  }
  if (list.n_os > 0) gsum(list.index_os);
}

}  // namespace korv
