// Distribution of numbered items over the processes, with local-to-global and global-to-local maps.
#include "core/pdist_module.hpp"

#include <algorithm>
#include <span>
#include <string>
#include <vector>

#include "core/allocate_module.hpp"
#include "core/dlexlib.hpp"
#include "core/error_module.hpp"
#include "core/io_module.hpp"
#include "core/utility_module.hpp"

namespace korv {

namespace {

// Works out which of n numbered items each process holds and stores the answer in pdist_type as a
// set of tables that must agree with one another. The builders go through the same stages: counts
// per process, then check_l_n, then allocate_maps, which sizes the tables from those counts, and
// then the maps themselves. pdist_init deals the items out directly, while pdist_generate and
// pdist_generate_indexed derive a new record from the local lists of a finished one. Global and
// local item numbers start at 1, process numbers at 0.
constexpr std::string_view module_name = "pdist_module";

// Releases the arrays a record still holds, so that a record built twice
// keeps the running allocation count right.
void release_arrays(pdist_type& pd, std::string_view proc) {
  // The labels here repeat those passed to the matching ca_ calls; change them in both places.
  if (pd.l_n_on_pe.allocated()) cd_integer_1d(pd.l_n_on_pe, "pdist%l_n_on_pe", proc, module_name);
  if (pd.l2g.allocated()) cd_integer_1d(pd.l2g, "pdist%l2g", proc, module_name);
  if (pd.map.allocated()) cd_integer_1d(pd.map, "pdist%map", proc, module_name);
  if (pd.g2l.allocated()) cd_integer_1d(pd.g2l, "pdist%g2l", proc, module_name);
  if (pd.l2g_on_pe.allocated()) cd_integer_2d(pd.l2g_on_pe, "pdist%l2g_on_pe", proc, module_name);
  if (pd.pe_map.allocated()) cd_integer_1d(pd.pe_map, "pdist%pe_map", proc, module_name);
}

// The consistency check of the local count.
void check_l_n(const pdist_type& pd, std::string_view proc) {
  // pdist_init and pdist_generate sum l_n apart from l_n_on_pe. A difference would give l2g
  // another length than this process's column of l2g_on_pe, so the check comes before
  // allocate_maps.
  if (pd.l_n_on_pe(pd.my_proc) != pd.l_n) {
    write_free(stdout_unit, pd.l_n_on_pe(pd.my_proc), pd.l_n);
    fatal_error("Calculation of l_n is wrong", pd.l_n, proc, module_name);
  }
}

// max_l_n and the arrays sized by the counts.
void allocate_maps(pdist_type& pd, std::string_view proc) {
  // Needs the complete l_n_on_pe. The columns of l2g_on_pe share one length, so the largest count
  // sets it and shorter columns end in padding.
  pd.max_l_n = 0;
  for (int p = 0; p < pd.n_proc; ++p) pd.max_l_n = std::max(pd.max_l_n, pd.l_n_on_pe(p));
  ca_integer_1d(pd.l2g, 1, pd.l_n, "pdist%l2g", proc, module_name);
  ca_integer_1d(pd.pe_map, 1, pd.n, "pdist%pe_map", proc, module_name);
  ca_integer_1d(pd.g2l, 1, pd.n, "pdist%g2l", proc, module_name);
  ca_integer_1d(pd.map, 1, pd.n, "pdist%map", proc, module_name);
  ca_integer_2d(pd.l2g_on_pe, 1, pd.max_l_n, 0, pd.n_proc - 1, "pdist%l2g_on_pe", proc, module_name);
}

// offset(p) = 1 + the counts of the processes before p.
void first_positions(const pdist_type& pd, IntArray1& offset) {
  // Counts 3, 2, 4 give the offsets 1, 4, 6.
  offset(0) = 1;
  for (int p = 1; p < pd.n_proc; ++p) offset(p) = offset(p - 1) + pd.l_n_on_pe(p - 1);
}

// map from the columns of l2g_on_pe; pe_map from the owners.
void fill_map_and_owners(pdist_type& pd, IntArray1& offset) {
  // Needs l_n_on_pe and l2g_on_pe filled for the processes concerned. The caller's offset is
  // scratch space and is overwritten here.
  first_positions(pd, offset);
  for (int p = 0; p < pd.n_proc; ++p)
    for (int k = 1; k <= pd.l_n_on_pe(p); ++k) {
      pd.map(offset(p) + k - 1) = pd.l2g_on_pe(k, p);
      pd.pe_map(pd.l2g_on_pe(k, p)) = p;
    }
}

// Tests that this process is recorded as the owner of its own items. If an item stood in two
// columns, the higher process number would be written last into pe_map, and the lower process
// would stop here.
void check_owners(const pdist_type& pd, std::string_view proc) {
  for (int k = 1; k <= pd.l_n; ++k)
    if (pd.pe_map(pd.l2g(k)) != pd.my_proc) fatal_error("pdist%pe_map is incorrect", -1, proc, module_name);
}

}  // namespace

void pdist_init(pdist_type& pdist, int n, int nb, int n_proc, int my_proc, std::string_view method) {
  constexpr std::string_view proc = "pdist_init";
  // Runs before the old arrays are released and before n / nb, which needs nb to be at least 1. n
  // = 0 is accepted and gives counts of zero.
  if (n < 0 || nb < 1 || n_proc < 1 || my_proc < 0 || my_proc >= n_proc)
    fatal_error("Bad distribution: n = " + std::to_string(n) + ", nb = " + std::to_string(nb) +
                    ", n_proc = " + std::to_string(n_proc) + ", my_proc = " + std::to_string(my_proc),
                -1, proc, module_name);
  release_arrays(pdist, proc);

  pdist.n_proc = n_proc;
  pdist.my_proc = my_proc;
  pdist.n = n;
  ca_integer_1d(pdist.l_n_on_pe, 0, n_proc - 1, "pdist%l_n_on_pe", proc, module_name);
  IntArray1 offset;
  ca_integer_1d(offset, 0, n_proc - 1, "offset_on_pe", proc, module_name);

  // Count: full blocks dealt in turn, the short remainder block to the next process.
  const int n_full = n / nb;
  // With n = 45, nb = 2 and n_proc = 8 there are 22 full blocks and rem = 1. Processes 0 to 5 get
  // three blocks, 6 and 7 get two, and the last item goes to process 6, so the counts are 6, 6, 6,
  // 6, 6, 6, 5, 4.
  const int rem = n - n_full * nb;
  if (n_proc < 2) {
    pdist.l_n = n;
    pdist.l_n_on_pe(0) = n;
  } else {
    pdist.l_n = 0;
    int p = 0;
    for (int blk = 0; blk < n_full; ++blk) {
      // The counts are added to what ca_integer_1d left in the array, so they depend on it
      // starting at zero.
      pdist.l_n_on_pe(p) += nb;
      if (p == my_proc) pdist.l_n += nb;
      p = (p + 1) % n_proc;
    }
    if (rem > 0) {
      pdist.l_n_on_pe(p) += rem;
      if (p == my_proc) pdist.l_n += rem;
    }
  }
  check_l_n(pdist, proc);
  allocate_maps(pdist, proc);

  std::string m(method.substr(0, 2));
  // Pads a one-letter or empty method with blanks, so the stored text has two characters. Anything
  // that is not "BC" after upper-casing takes the contiguous branch.
  m.resize(2, ' ');
  upper(m);
  pdist.method = m;

  first_positions(pdist, offset);
  pdist.g2l.fill(0);
  pdist.l2g_on_pe.fill(0);

  if (pdist.method == "BC") {
    // Deal the blocks again, in the same order as the count; every process
    // makes the same dealing, so each fills every column on its own.
    IntArray1 filled(n_proc);  // entries of each column so far, 0-based process index + 1
    int g = 1, il = 1, p = 0;
    // Hands the next len global numbers to process p. With n = 5, nb = 2 and two processes, items
    // 1, 2 go to process 0, items 3, 4 to process 1 and item 5 to process 0. That gives map = 1,
    // 2, 5, 3, 4.
    auto deal = [&](int len) {
      for (int i = 0; i < len; ++i) {
        pdist.map(offset(p) + i) = g + i;
        pdist.l2g_on_pe(filled(p + 1) + i + 1, p) = g + i;
      }
      // From here offset(p) is the next free position of process p in map, no longer its first
      // one.
      offset(p) += len;
      filled(p + 1) += len;
      // Just this process's blocks enter l2g and g2l; items of other processes keep the 0 from the
      // fill above. In the example, process 1 gets l2g = 3, 4 and g2l = 0, 0, 1, 2, 0.
      if (p == my_proc) {
        for (int i = 0; i < len; ++i) {
          pdist.l2g(il + i) = g + i;
          pdist.g2l(g + i) = il + i;
        }
        il += len;
      }
      g += len;
    };
    for (int blk = 0; blk < n_full; ++blk) {
      deal(nb);
      p = (p + 1) % n_proc;
    }
    if (rem > 0) deal(rem);
    for (int q = 1; q <= n; ++q) pdist.pe_map(q) = 0;
    // The dealing put each item into exactly one column, so this replaces the zeros with the true
    // owners.
    for (int pp = 0; pp < n_proc; ++pp)
      for (int k = 1; k <= pdist.l_n_on_pe(pp); ++k) pdist.pe_map(pdist.l2g_on_pe(k, pp)) = pp;
  } else {
    // Contiguous: process p owns offset(p) .. offset(p)+l_n_on_pe(p)-1.
    for (int k = 1; k <= pdist.l_n; ++k) {
      // The counts come from the same block dealing as for "BC"; just the numbering differs. With
      // n = 5, nb = 2 and two processes, process 0 owns 1 to 3 and process 1 owns 4 and 5.
      pdist.l2g(k) = offset(my_proc) + k - 1;
      pdist.g2l(offset(my_proc) + k - 1) = k;
    }
    // With contiguous ranges the process-major order is the global order, so map is the identity.
    for (int q = 1; q <= n; ++q) pdist.map(q) = q;
    for (int pp = 0; pp < n_proc; ++pp)
      for (int k = 1; k <= pdist.l_n_on_pe(pp); ++k) {
        pdist.l2g_on_pe(k, pp) = offset(pp) + k - 1;
        pdist.pe_map(offset(pp) + k - 1) = pp;
      }
  }
  check_owners(pdist, proc);
  cd_integer_1d(offset, "offset_on_pe", proc, module_name);
}

void pdist_generate(pdist_type& new_pdist, const pdist_type& base, const IntArray1& sizes, IntArray1* first,
                    IntArray1* count) {
  constexpr std::string_view proc = "pdist_generate";
  TraceScope trace(proc, module_name);
  if (!sizes.allocated() || sizes.extent(1) != base.n)
    fatal_error("Sub-item sizes must be given for each of the " + std::to_string(base.n) +
                    " base items, got " + std::to_string(sizes.allocated() ? sizes.extent(1) : 0),
                -1, proc, module_name);
  const auto lb = sizes.lbound(1);
  // sizes may have a lower bound other than 1; base item g is its g-th element. With lower bound
  // 0, item 1 reads sizes(0).
  auto size_of = [&](int g) { return sizes(lb + g - 1); };
  for (int g = 1; g <= base.n; ++g)
    if (size_of(g) < 0)
      fatal_error(
          "Negative sub-item count " + std::to_string(size_of(g)) + " of base item " + std::to_string(g), g,
          proc, module_name);
  // new_pdist must not be the same record as base, whose arrays are still read below.
  release_arrays(new_pdist, proc);

  new_pdist.n_proc = base.n_proc;
  new_pdist.my_proc = base.my_proc;
  IntArray1 offset;
  ca_integer_1d(offset, 0, new_pdist.n_proc - 1, "offset_on_pe", proc, module_name);
  new_pdist.n = 0;
  for (int g = 1; g <= base.n; ++g) new_pdist.n += size_of(g);
  ca_integer_1d(new_pdist.l_n_on_pe, 0, new_pdist.n_proc - 1, "pdist%l_n_on_pe", proc, module_name);

  new_pdist.l_n = 0;
  // l_n is summed through base.l2g and the counts through base.l2g_on_pe, so check_l_n compares
  // two separate tables of base.
  for (int k = 1; k <= base.l_n; ++k) new_pdist.l_n += size_of(base.l2g(k));
  for (int p = 0; p < new_pdist.n_proc; ++p)
    for (int k = 1; k <= base.l_n_on_pe(p); ++k) new_pdist.l_n_on_pe(p) += size_of(base.l2g_on_pe(k, p));
  check_l_n(new_pdist, proc);
  allocate_maps(new_pdist, proc);
  new_pdist.method = base.method;
  new_pdist.g2l.fill(0);
  new_pdist.l2g_on_pe.fill(0);

  // Global sub-items of base item g: start(g) .. start(g)+sizes(g)-1.
  std::vector<int> start(static_cast<std::size_t>(base.n) + 2, 1);
  // A running sum: sizes 2, 0, 3 give start(1) = 1, start(2) = 3, start(3) = 3. An empty base item
  // shares its start with the next one. Index 0 is unused and base.n + 1 is written too, hence the
  // length base.n + 2.
  for (int g = 1; g <= base.n; ++g)
    start[static_cast<std::size_t>(g + 1)] = start[static_cast<std::size_t>(g)] + size_of(g);

  // A caller's array that is long enough is kept with its own lower bound, and entries past
  // base.l_n are left as they were.
  if (first && (!first->allocated() || first->size() < base.l_n)) *first = IntArray1(base.l_n);
  if (count && (!count->allocated() || count->size() < base.l_n)) *count = IntArray1(base.l_n);
  int il = 1;
  for (int k = 1; k <= base.l_n; ++k) {
    const int g = base.l2g(k);
    const int s = size_of(g);
    // If this process owns base items 2 and 3 of sizes 2, 0, 3, then l2g = 3, 4, 5, first = 1, 1
    // and count = 0, 3. For an empty item, first is the number the next sub-item would get, so
    // test count before using it.
    for (int j = 0; j < s; ++j) {
      new_pdist.l2g(il + j) = start[static_cast<std::size_t>(g)] + j;
      new_pdist.g2l(start[static_cast<std::size_t>(g)] + j) = il + j;
    }
    if (first) (*first)(first->lbound(1) + k - 1) = il;
    if (count) (*count)(count->lbound(1) + k - 1) = s;
    il += s;
  }

  for (int p = 0; p < new_pdist.n_proc; ++p) {
    int row = 1;
    // Follows the base items in the column's order, as the loop above does with l2g, so this
    // process's column matches its new l2g.
    for (int k = 1; k <= base.l_n_on_pe(p); ++k) {
      const int g = base.l2g_on_pe(k, p);
      for (int j = 0; j < size_of(g); ++j)
        new_pdist.l2g_on_pe(row++, p) = start[static_cast<std::size_t>(g)] + j;
    }
  }
  fill_map_and_owners(new_pdist, offset);
  check_owners(new_pdist, proc);
  cd_integer_1d(offset, "offset_on_pe", proc, module_name);
}

void pdist_generate_indexed(pdist_type& new_pdist, const pdist_type& base, const IntArray1& sizes,
                            const IntArray2& index, bool unique) {
  constexpr std::string_view proc = "pdist_generate_indexed";
  TraceScope trace(proc, module_name);
  release_arrays(new_pdist, proc);
  new_pdist.n_proc = base.n_proc;
  new_pdist.my_proc = base.my_proc;
  new_pdist.method = base.method;

  // The listed numbers of the local base items, in local order, sorted.
  std::vector<int> list;
  for (int k = 1; k <= base.l_n; ++k) {
    const int g = base.l2g(k);
    // sizes and index are subscripted with g directly here, without the shift used in
    // pdist_generate, so they must be numbered from 1.
    for (int j = 1; j <= sizes(g); ++j) list.push_back(index(j, g));
  }
  const std::size_t before = list.size();
  isort(std::span<int>(list));
  // std::unique drops just neighbouring repeats, so the sort has to come first.
  if (unique) list.erase(std::unique(list.begin(), list.end()), list.end());
  if (list.size() > before) fatal_error("pdist%l_n > l_n", -1, proc, module_name);

  new_pdist.l_n = static_cast<int>(list.size());
  ca_integer_1d(new_pdist.l_n_on_pe, 0, new_pdist.n_proc - 1, "pdist%l_n_on_pe", proc, module_name);
  new_pdist.l_n_on_pe(new_pdist.my_proc) = new_pdist.l_n;
  check_l_n(new_pdist, proc);
  new_pdist.n = 0;
  for (int p = 0; p < new_pdist.n_proc; ++p) new_pdist.n += new_pdist.l_n_on_pe(p);
  // The listed numbers later serve as subscripts of pe_map and g2l, which run from 1 to n, so they
  // are checked first.
  for (int v : list)
    if (v < 1 || v > new_pdist.n)
      fatal_error("Listed item " + std::to_string(v) + " outside 1 .. " + std::to_string(new_pdist.n), v,
                  proc, module_name);
  allocate_maps(new_pdist, proc);
  for (int k = 1; k <= new_pdist.l_n; ++k) new_pdist.l2g(k) = list[static_cast<std::size_t>(k - 1)];
  new_pdist.l2g_on_pe.fill(0);
  for (int k = 1; k <= new_pdist.l_n; ++k) new_pdist.l2g_on_pe(k, new_pdist.my_proc) = new_pdist.l2g(k);
  // Numbers in no column keep the owner -1. On one process the list 1, 1, 3 gives n = 3 and pe_map
  // = 0, -1, 0.
  new_pdist.pe_map.fill(-1);
  new_pdist.g2l.fill(0);
  IntArray1 offset;
  ca_integer_1d(offset, 0, new_pdist.n_proc - 1, "offset_on_pe", proc, module_name);
  fill_map_and_owners(new_pdist, offset);
  // For a repeated number the last local position wins: the list 1, 1, 3 gives g2l = 2, 0, 3.
  for (int k = 1; k <= new_pdist.l_n; ++k) new_pdist.g2l(new_pdist.l2g(k)) = k;
  cd_integer_1d(offset, "offset_on_pe", proc, module_name);
}

void pdist_dist_index(const pdist_type& pdist, const IntArray1& index, IntArray1& l_index,
                      IntArray1* index_map) {
  constexpr std::string_view proc = "pdist_dist_index";
  // index must be a different array from l_index and *index_map, since both are released before
  // the reads from index end.
  if (l_index.allocated()) cd_integer_1d(l_index, "l_index", proc, module_name);
  ca_integer_1d(l_index, 1, pdist.l_n, "l_index", proc, module_name);
  for (int k = 1; k <= pdist.l_n; ++k) l_index(k) = index(pdist.l2g(k));
  if (index_map) {
    if (index_map->allocated()) cd_integer_1d(*index_map, "index_map", proc, module_name);
    ca_integer_1d(*index_map, 1, pdist.n, "index_map", proc, module_name);
    // Follows the process-major order, so each process's l_index appears as one contiguous piece.
    // For index = 10, 20, 30, 40, 50 and map = 1, 2, 5, 3, 4 the result is 10, 20, 50, 30, 40.
    for (int q = 1; q <= pdist.n; ++q) (*index_map)(q) = index(pdist.map(q));
  }
}

void pdist_deallocate(pdist_type& pdist) {
  pdist.n_proc = 0;
  pdist.my_proc = 0;
  pdist.n = 0;
  pdist.l_n = 0;
  pdist.method = "  ";
  // Tests each array itself, so a record that was never built can be passed too.
  release_arrays(pdist, "pdist_deallocate");
}

void pdist_print(const pdist_type& pdist, int unit) {
  auto with_values = [](std::string_view label, const IntArray1& a, int from, int to) {
    // Gathers label and values into one list, so they go out in a single write. An empty range
    // leaves the label alone, and the array is then not read.
    FmtItems items{FmtItem(label)};
    for (int k = from; k <= to; ++k) items.emplace_back(a(k));
    return items;
  };
  write_fmt(unit, "(40('-'))");
  write_free(unit, "pdist%n_proc  = ", pdist.n_proc);
  write_free(unit, "pdist%my_proc = ", pdist.my_proc);
  write_free(unit, "pdist%method  = ", pdist.method);
  write_free(unit, "pdist%n   = ", pdist.n);
  write_free(unit, "pdist%l_n = ", pdist.l_n);
  write_free(unit, with_values("pdist%l2g = ", pdist.l2g, 1, pdist.l_n));
  write_free(unit, with_values("pdist%map = ", pdist.map, 1, pdist.n));
  write_free(unit, with_values("pdist%pe_map = ", pdist.pe_map, 1, pdist.n));
  write_free(unit, with_values("pdist%g2l =", pdist.g2l, 1, pdist.n));
  for (int p = 0; p < pdist.n_proc; ++p) {
    write_free(unit, "pdist%l_n_on_pe(", p, ") = ", pdist.l_n_on_pe(p));
    FmtItems items{FmtItem("pdist%l2g_on_pe("), FmtItem(p), FmtItem(") = ")};
    for (int k = 1; k <= pdist.l_n_on_pe(p); ++k) items.emplace_back(pdist.l2g_on_pe(k, p));
    write_free(unit, items);
  }
  write_fmt(unit, "(40('-'))");
}

void pdist_test_module(int unit) {
  struct Setup {
    int n_proc, n_bl, n_bc, nb;
  };
  const Setup setups[] = {{8, 45, 45, 2}, {4, 16, 16, 4}, {1, 22, 16, 4}};
  for (const Setup& s : setups) {
    std::vector<pdist_type> bl(static_cast<std::size_t>(s.n_proc)), bc(static_cast<std::size_t>(s.n_proc));
    // Plays each process in turn within one run, as pdist_init needs nothing from the others; the
    // printed records can be compared across my_proc.
    for (int p = 0; p < s.n_proc; ++p) {
      pdist_init(bc[static_cast<std::size_t>(p)], s.n_bc, s.nb, s.n_proc, p, "bc");
      pdist_init(bl[static_cast<std::size_t>(p)], s.n_bl, s.nb, s.n_proc, p, "bl");
    }
    for (const pdist_type& d : bl) pdist_print(d, unit);
    for (const pdist_type& d : bc) pdist_print(d, unit);
    for (pdist_type& d : bl) pdist_deallocate(d);
    for (pdist_type& d : bc) pdist_deallocate(d);
  }
}

}  // namespace korv
