// Process distributions: counts, maps and ownership against brute-force dealing, sub-item distributions,
// printout.
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "core/allocate_module.hpp"
#include "core/error_module.hpp"
#include "core/io_module.hpp"
#include "core/pdist_module.hpp"
#include "run_files.hpp"

namespace korv {
namespace {

// Both ends are inclusive and use the array's own index bounds, so per-process arrays are read
// from 0 and item arrays from 1. With from above to, the result is empty.
std::vector<int> to_vec(const IntArray1& a, int from, int to) {
  std::vector<int> v;
  for (int k = from; k <= to; ++k) v.push_back(a(k));
  return v;
}

// The process is the second index, so this reads one process's entries and stops at count, before
// the zeros that pad shorter columns.
std::vector<int> column(const IntArray2& a, int p, int count) {
  std::vector<int> v;
  for (int k = 1; k <= count; ++k) v.push_back(a(k, p));
  return v;
}

// Owner of item g when blocks of nb are dealt in turn (the short last block
// continues the turn): block index mod n_proc.
int dealt_owner(int g, int nb, int n_proc) { return ((g - 1) / nb) % n_proc; }

struct DistCase {
  int n, nb, n_proc;
  const char* method;
};

// GoogleTest finds this by argument-dependent lookup and uses it to describe the parameter of a
// failing case; without it the struct would be shown as raw bytes.
void PrintTo(const DistCase& c, std::ostream* os) {
  *os << "n " << c.n << ", block " << c.nb << ", " << c.n_proc << " processes, " << c.method;
}

class PdistInvariants : public ::testing::TestWithParam<DistCase> {};

// The records of all processes together partition the items; each agrees with
// the brute-force dealing and keeps its own invariants.
TEST_P(PdistInvariants, RecordsOfAllProcessesPartitionTheItems) {
  const DistCase& c = GetParam();
  // Any other method text, "xx" included, is held to the contiguous layout below.
  const bool cyclic = std::string(c.method) == "bc" || std::string(c.method) == "BC";
  // One extra element lets the 1-based item number index directly. The vector outlives the loop
  // over processes because ownership is collected across all of their records; -1 marks an item
  // nobody has claimed yet.
  std::vector<int> owner(static_cast<std::size_t>(c.n) + 1, -1);
  std::vector<int> dealt_count(static_cast<std::size_t>(c.n_proc), 0);
  // For 45 items in blocks of 2 over 8 processes, item 45 lies in block 22 and 22 % 8 = 6, so
  // process 6 takes the short block.
  for (int g = 1; g <= c.n; ++g) ++dealt_count[static_cast<std::size_t>(dealt_owner(g, c.nb, c.n_proc))];
  // One program plays each process in turn, so no parallel run is needed to compare their records.
  for (int me = 0; me < c.n_proc; ++me) {
    pdist_type d;
    pdist_init(d, c.n, c.nb, c.n_proc, me, c.method);
    EXPECT_EQ(d.n, c.n);
    EXPECT_EQ(d.l_n, d.l_n_on_pe(me));
    int sum = 0, largest = 0;
    for (int p = 0; p < c.n_proc; ++p) {
      // The dealt counts are expected for the contiguous method too: it keeps how many items a
      // process gets and changes only which ones.
      EXPECT_EQ(d.l_n_on_pe(p), dealt_count[static_cast<std::size_t>(p)]) << "process " << p;
      sum += d.l_n_on_pe(p);
      largest = std::max(largest, d.l_n_on_pe(p));
    }
    EXPECT_EQ(sum, c.n);
    EXPECT_EQ(d.max_l_n, largest);
    // A process without items skips this loop; its record is then checked only through the counts,
    // the zeros and the map.
    for (int k = 1; k <= d.l_n; ++k) {
      const int g = d.l2g(k);
      EXPECT_EQ(d.g2l(g), k);
      EXPECT_EQ(d.pe_map(g), me);
      if (k > 1) {
        EXPECT_GT(g, d.l2g(k - 1)) << "local numbering follows global order";
      }
      EXPECT_EQ(d.l2g_on_pe(k, me), g);
      if (cyclic) {
        EXPECT_EQ(dealt_owner(g, c.nb, c.n_proc), me);
      }
      // The reference lets the same element be tested and then claimed, so a second process that
      // lists the item finds a value other than -1.
      int& o = owner[static_cast<std::size_t>(g)];
      EXPECT_EQ(o, -1) << "item " << g << " owned twice";
      o = me;
    }
    int zeros = 0;
    // An item held elsewhere has local number 0. Each comparison adds 0 or 1, so process 6 of the
    // 45-item case must give 45 - 5 = 40 zeros.
    for (int g = 1; g <= c.n; ++g) zeros += d.g2l(g) == 0;
    EXPECT_EQ(zeros, c.n - d.l_n);
    // map lists the columns in process order; every process sees the same owners
    int q = 1;
    // q moves on only for real entries, not for padding, so map is read without gaps. With 45
    // items over 8 processes, process 6 has 5 items in a column of 6, and its sixth entry must be
    // 0 while q stays put.
    for (int p = 0; p < c.n_proc; ++p)
      for (int k = 1; k <= d.max_l_n; ++k) {
        if (k <= d.l_n_on_pe(p)) {
          EXPECT_EQ(d.map(q++), d.l2g_on_pe(k, p));
          EXPECT_EQ(d.pe_map(d.l2g_on_pe(k, p)), p);
        } else {
          EXPECT_EQ(d.l2g_on_pe(k, p), 0);
        }
      }
    // Contiguous ranges joined in process order give back the global order, so map must be the
    // identity.
    if (!cyclic) {
      for (int g = 1; g <= c.n; ++g) EXPECT_EQ(d.map(g), g);
    }
    pdist_deallocate(d);
  }
  // Together with the check for double ownership above, this proves that each item has exactly one
  // owner.
  for (int g = 1; g <= c.n; ++g)
    EXPECT_NE(owner[static_cast<std::size_t>(g)], -1) << "item " << g << " unowned";
}

// The cases cover the uneven edges: 17 items in blocks of 3 over 5 processes bring a short sixth
// block back to process 0 (counts 5, 3, 3, 3, 3), 3 items in blocks of 2 leave processes 2 and 3
// of 4 empty, a block of 9 exceeds all 5 items, and two cases have no items at all.
INSTANTIATE_TEST_SUITE_P(Dists, PdistInvariants,
                         ::testing::Values(DistCase{45, 2, 8, "bc"}, DistCase{45, 2, 8, "bl"},
                                           DistCase{16, 4, 4, "BC"}, DistCase{17, 3, 5, "bc"},
                                           DistCase{17, 3, 5, "xx"}, DistCase{3, 2, 4, "bc"},
                                           DistCase{3, 2, 4, "bl"}, DistCase{22, 4, 1, "bl"},
                                           DistCase{16, 4, 1, "bc"}, DistCase{5, 9, 3, "bc"},
                                           DistCase{0, 1, 3, "bc"}, DistCase{0, 2, 1, "bl"}),
                         [](const auto& info) {
                           // Test names must be unique and hold only letters, digits and
                           // underscores. The method is part of the name because the same three
                           // numbers occur with more than one method.
                           return "n" + std::to_string(info.param.n) + "_nb" + std::to_string(info.param.nb) +
                                  "_p" + std::to_string(info.param.n_proc) + "_" + info.param.method;
                         });

TEST(Pdist, FortyFiveItemsOverEightProcesses) {
  // There are 23 blocks: processes 0 to 6 get three each and process 7 gets two. The last block
  // holds only item 45, so process 6 ends with 5 items.
  const std::vector<int> counts = {6, 6, 6, 6, 6, 6, 5, 4};
  pdist_type bc0, bc6, bc7, bl6, bl7;
  pdist_init(bc0, 45, 2, 8, 0, "BC");
  pdist_init(bc6, 45, 2, 8, 6, "bc");
  pdist_init(bc7, 45, 2, 8, 7, "Bc");
  pdist_init(bl6, 45, 2, 8, 6, "bl");
  pdist_init(bl7, 45, 2, 8, 7, "bl");
  EXPECT_EQ(to_vec(bc0.l_n_on_pe, 0, 7), counts);
  EXPECT_EQ(to_vec(bl6.l_n_on_pe, 0, 7), counts);
  // Process 0 is dealt blocks 0, 8 and 16, which start at items 1, 17 and 33.
  EXPECT_EQ(to_vec(bc0.l2g, 1, 6), (std::vector<int>{1, 2, 17, 18, 33, 34}));
  EXPECT_EQ(to_vec(bc6.l2g, 1, 5), (std::vector<int>{13, 14, 29, 30, 45}));
  EXPECT_EQ(to_vec(bc7.l2g, 1, 4), (std::vector<int>{15, 16, 31, 32}));
  // The first six entries are the items of process 0 and the next six those of process 1, each
  // group in local order.
  EXPECT_EQ(to_vec(bc0.map, 1, 12), (std::vector<int>{1, 2, 17, 18, 33, 34, 3, 4, 19, 20, 35, 36}));
  EXPECT_EQ(bc6.g2l(45), 5);
  EXPECT_EQ(bc6.g2l(1), 0);
  // Six processes with 6 items each come first, so the contiguous range of process 6 starts at 37.
  EXPECT_EQ(to_vec(bl6.l2g, 1, 5), (std::vector<int>{37, 38, 39, 40, 41}));
  EXPECT_EQ(to_vec(bl7.l2g, 1, 4), (std::vector<int>{42, 43, 44, 45}));
  EXPECT_EQ(bc0.method, "BC");
  EXPECT_EQ(bc7.method, "BC");
  EXPECT_EQ(bl7.method, "BL");
  // The loop goes over pointers because an initializer list would copy the records, and the copies
  // would be emptied instead of the originals.
  for (pdist_type* d : {&bc0, &bc6, &bc7, &bl6, &bl7}) pdist_deallocate(*d);
}

TEST(Pdist, OneProcessIsIdentity) {
  for (const char* method : {"bc", "bl"})
    for (int nb : {1, 3, 50}) {
      pdist_type d;
      pdist_init(d, 7, nb, 1, 0, method);
      EXPECT_EQ(d.l_n, 7);
      for (int g = 1; g <= 7; ++g) {
        EXPECT_EQ(d.l2g(g), g);
        EXPECT_EQ(d.g2l(g), g);
        EXPECT_EQ(d.map(g), g);
        EXPECT_EQ(d.pe_map(g), 0);
        EXPECT_EQ(d.l2g_on_pe(g, 0), g);
      }
      EXPECT_EQ(d.l2g_on_pe.extent(2), 1);
      pdist_deallocate(d);
    }
}

// The stored name is the given text in upper case, cut or padded with blanks to two characters.
// Unknown names are kept as they are and give the contiguous layout.
TEST(Pdist, MethodNames) {
  struct Case {
    const char* given;
    const char* stored;
  };
  for (const Case& c : {Case{"bc", "BC"}, Case{"bcx", "BC"}, Case{"Bl", "BL"}, Case{"xx", "XX"},
                        Case{"", "  "}, Case{"b", "B "}}) {
    pdist_type d;
    pdist_init(d, 6, 1, 2, 0, c.given);
    EXPECT_EQ(d.method, c.stored);
    const bool cyclic = std::string(c.stored) == "BC";
    // With blocks of one over two processes, process 0 holds the odd items when dealt in turn and
    // the first half otherwise, so its local list tells which layout was chosen.
    EXPECT_EQ(to_vec(d.l2g, 1, 3), cyclic ? (std::vector<int>{1, 3, 5}) : (std::vector<int>{1, 2, 3}))
        << c.given;
    pdist_deallocate(d);
  }
}

TEST(Pdist, ProcessWithoutItems) {
  pdist_type d;
  // Items 1 and 2 form the block of process 0 and item 3 that of process 1, so process 3 gets
  // nothing.
  pdist_init(d, 3, 2, 4, 3, "bc");
  EXPECT_EQ(d.l_n, 0);
  EXPECT_EQ(d.l2g.size(), 0);
  for (int g = 1; g <= 3; ++g) EXPECT_EQ(d.g2l(g), 0);
  // The owner table covers all items even on a process that holds none.
  EXPECT_EQ(to_vec(d.pe_map, 1, 3), (std::vector<int>{0, 0, 1}));
  pdist_deallocate(d);
}

TEST(Pdist, DeallocateEmptiesAndReleases) {
  // The total is compared with its value at the start, not with zero, so memory held elsewhere in
  // the program does not matter.
  const auto before = get_allocated_memory();
  pdist_type d;
  pdist_init(d, 45, 2, 8, 3, "bc");
  pdist_init(d, 10, 2, 2, 1, "bl");  // building again releases the first arrays
  pdist_deallocate(d);
  EXPECT_EQ(get_allocated_memory(), before);
  EXPECT_EQ(d.n, 0);
  EXPECT_EQ(d.l_n, 0);
  EXPECT_EQ(d.n_proc, 0);
  EXPECT_EQ(d.method, "  ");
  EXPECT_EQ(d.max_l_n, 6);  // kept from the last build (10 items: 6 and 4)
  EXPECT_FALSE(d.l2g.allocated());
  EXPECT_FALSE(d.l2g_on_pe.allocated());
  pdist_deallocate(d);  // an empty record can be emptied again
}

TEST(Pdist, BadArgumentsAreFatal) {
  pdist_type d;
  // The capture keeps error output out of the test log; its text is fetched at the end only to
  // close the capture and is not checked.
  testing::internal::CaptureStderr();
  EXPECT_THROW(pdist_init(d, 5, 0, 1, 0, "bl"), ProgramStop);
  // Processes are numbered from 0, so with two of them the number 2 is already out of range.
  EXPECT_THROW(pdist_init(d, 5, 1, 2, 2, "bl"), ProgramStop);
  EXPECT_THROW(pdist_init(d, -1, 1, 1, 0, "bl"), ProgramStop);
  testing::internal::GetCapturedStderr();
}

// ---------------------------------------------------------------------------
// Sub-item distributions.

TEST(PdistGenerate, OrbitalsOfIonsOnOneProcess) {
  pdist_type ions, orbs;
  pdist_init(ions, 3, 1, 1, 0, "bl");
  // first and count are passed unallocated, and pdist_generate sizes and fills them.
  IntArray1 sizes(3), first, count;
  sizes(1) = 4;
  sizes(2) = 9;
  sizes(3) = 4;
  pdist_generate(orbs, ions, sizes, &first, &count);
  EXPECT_EQ(orbs.n, 17);
  EXPECT_EQ(orbs.l_n, 17);
  for (int k = 1; k <= 17; ++k) {
    EXPECT_EQ(orbs.l2g(k), k);
    EXPECT_EQ(orbs.g2l(k), k);
    EXPECT_EQ(orbs.map(k), k);
  }
  // Each start is one past the sub-items before it: 1, then 1 + 4 = 5, then 5 + 9 = 14.
  EXPECT_EQ(to_vec(first, 1, 3), (std::vector<int>{1, 5, 14}));
  EXPECT_EQ(to_vec(count, 1, 3), (std::vector<int>{4, 9, 4}));
  EXPECT_EQ(orbs.method, "BL");
  pdist_deallocate(orbs);
  pdist_deallocate(ions);
}

// Over several processes every sub-item belongs to the owner of its base item,
// and the local sub-items of a base item are consecutive.
TEST(PdistGenerate, FollowsBaseOverProcesses) {
  const int n_base = 7, n_proc = 3;
  IntArray1 sizes(n_base);
  // Base item 2 has no sub-items, which checks that an empty one does not shift those after it.
  const int sz[] = {2, 0, 3, 1, 4, 2, 5};
  // start[g] is the global number of the first sub-item of base item g. The loop writes up to
  // index n_base + 1, hence two extra elements. The sizes give 1, 3, 3, 6, 7, 11, 13 and finally
  // 18, one past the total of 17.
  std::vector<int> start(n_base + 2, 1);
  for (int g = 1; g <= n_base; ++g) {
    sizes(g) = sz[g - 1];
    start[static_cast<std::size_t>(g + 1)] = start[static_cast<std::size_t>(g)] + sz[g - 1];
  }
  for (int me = 0; me < n_proc; ++me) {
    pdist_type base, sub;
    pdist_init(base, n_base, 2, n_proc, me, "bc");
    IntArray1 first, count;
    pdist_generate(sub, base, sizes, &first, &count);
    EXPECT_EQ(sub.n, 17);
    EXPECT_EQ(sub.method, "BC");
    int total = 0;
    for (int p = 0; p < n_proc; ++p) total += sub.l_n_on_pe(p);
    EXPECT_EQ(total, 17);
    for (int g = 1; g <= n_base; ++g)
      for (int j = 0; j < sz[g - 1]; ++j) {
        const int s = start[static_cast<std::size_t>(g)] + j;
        EXPECT_EQ(sub.pe_map(s), base.pe_map(g)) << "sub-item " << s;
      }
    // first and count are indexed by the local base number k, not by g. Process 0 holds base items
    // 1, 2 and 7 with 2, 0 and 5 sub-items, so first(3) is 3 and points at global sub-item 13.
    for (int k = 1; k <= base.l_n; ++k) {
      const int g = base.l2g(k);
      EXPECT_EQ(count(k), sz[g - 1]);
      for (int j = 0; j < count(k); ++j) {
        EXPECT_EQ(sub.l2g(first(k) + j), start[static_cast<std::size_t>(g)] + j);
        EXPECT_EQ(sub.g2l(start[static_cast<std::size_t>(g)] + j), first(k) + j);
      }
    }
    // A set drops repeats, so a size equal to sub.n means that map lists no sub-item twice.
    std::set<int> in_map;
    for (int q = 1; q <= sub.n; ++q) in_map.insert(sub.map(q));
    EXPECT_EQ(static_cast<int>(in_map.size()), sub.n);
    EXPECT_EQ(column(sub.l2g_on_pe, me, sub.l_n), to_vec(sub.l2g, 1, sub.l_n));
    pdist_deallocate(sub);
    pdist_deallocate(base);
  }
}

TEST(PdistGenerate, SizesMustCoverBase) {
  pdist_type base, sub;
  pdist_init(base, 3, 1, 1, 0, "bl");
  // Two sizes for three base items must be refused.
  IntArray1 sizes(2);
  testing::internal::CaptureStderr();
  EXPECT_THROW(pdist_generate(sub, base, sizes), ProgramStop);
  testing::internal::GetCapturedStderr();
  pdist_deallocate(base);
}

TEST(PdistGenerate, IndexedSortsAndRemovesRepeats) {
  pdist_type base, sub;
  pdist_init(base, 2, 1, 1, 0, "bl");
  IntArray1 sizes(2);
  sizes(1) = 3;
  sizes(2) = 2;
  // Column g lists the sub-items of base item g, and only its first sizes(g) entries count;
  // index(3, 2) is left unset because sizes(2) is 2.
  IntArray2 index(3, 2);
  index(1, 1) = 3;
  index(2, 1) = 1;
  index(3, 1) = 2;
  index(1, 2) = 2;
  index(2, 2) = 1;
  // The five listed entries 3, 1, 2, 2, 1 must come out as 1, 2, 3, since both base items share
  // sub-items 1 and 2.
  pdist_generate_indexed(sub, base, sizes, index, true);
  EXPECT_EQ(sub.l_n, 3);
  EXPECT_EQ(sub.n, 3);
  EXPECT_EQ(to_vec(sub.l2g, 1, 3), (std::vector<int>{1, 2, 3}));
  for (int k = 1; k <= 3; ++k) EXPECT_EQ(sub.g2l(sub.l2g(k)), k);
  pdist_deallocate(sub);
  pdist_deallocate(base);
}

TEST(PdistDistIndex, LocalAndMappedValues) {
  pdist_type d;
  pdist_init(d, 6, 1, 2, 1, "bc");
  IntArray1 index(6), l_index, index_map;
  for (int g = 1; g <= 6; ++g) index(g) = 10 * g;
  // Process 1 holds items 2, 4 and 6, so its local values are 20, 40, 60. The mapped array follows
  // d.map, which is 1, 3, 5, 2, 4, 6, and so lists the values of process 0 first.
  pdist_dist_index(d, index, l_index, &index_map);
  EXPECT_EQ(to_vec(l_index, 1, 3), (std::vector<int>{20, 40, 60}));
  EXPECT_EQ(to_vec(index_map, 1, 6), (std::vector<int>{10, 30, 50, 20, 40, 60}));
  pdist_deallocate(d);
}

// ---------------------------------------------------------------------------
// Printout.

TEST(PdistPrint, Layout) {
  test::ScratchDir dir;
  pdist_type d;
  // Process 0 owns items 1 and 2 and process 1 owns item 3, so the printout shows a 0 in g2l and
  // local lists of different length.
  pdist_init(d, 3, 2, 2, 0, "bc");
  const auto lines = test::unit_lines("pdist.out", [&](int unit) { pdist_print(d, unit); });
  const std::string ruler(40, '-');
  // the items of each free-form line, in order
  const std::vector<std::string> expected = {ruler,
                                             free_str("pdist%n_proc  = ", 2),
                                             free_str("pdist%my_proc = ", 0),
                                             free_str("pdist%method  = ", "BC"),
                                             free_str("pdist%n   = ", 3),
                                             free_str("pdist%l_n = ", 2),
                                             free_str("pdist%l2g = ", 1, 2),
                                             free_str("pdist%map = ", 1, 2, 3),
                                             free_str("pdist%pe_map = ", 0, 0, 1),
                                             free_str("pdist%g2l =", 1, 2, 0),
                                             free_str("pdist%l_n_on_pe(", 0, ") = ", 2),
                                             free_str("pdist%l2g_on_pe(", 0, ") = ", 1, 2),
                                             free_str("pdist%l_n_on_pe(", 1, ") = ", 1),
                                             free_str("pdist%l2g_on_pe(", 1, ") = ", 3),
                                             ruler};
  // The expected lines come from free_str, so this literal also fixes the leading blank and the
  // spacing independently of that formatter.
  EXPECT_EQ(lines[3], " pdist%method  = BC");
  EXPECT_EQ(lines, expected);
  pdist_deallocate(d);
}

TEST(PdistPrint, DiagnosticBuildsAndReleasesAll) {
  test::ScratchDir dir;
  const auto before = get_allocated_memory();
  const auto lines = test::unit_lines("test.out", [](int unit) { pdist_test_module(unit); });
  EXPECT_EQ(get_allocated_memory(), before);
  int rulers = 0;
  for (const auto& l : lines) rulers += l == std::string(40, '-');
  // A printed record is framed by two rulers, as in the layout test, so 26 records give 52.
  EXPECT_EQ(rulers, 2 * (16 + 8 + 2));
}

}  // namespace
}  // namespace korv
