// Tests of the growable neighbour-list record.
#include <gtest/gtest.h>

#include <string>

#include "core/allocate_module.hpp"
#include "core/error_module.hpp"
#include "core/io_module.hpp"
#include "structure/nn_module.hpp"

namespace korv {
namespace {

// Exercises one neighbour-list record from empty through growth, copying, takeover of given
// arrays, broadcast and release. add_entry derives the fields of an entry from one integer k and
// expect_entry recomputes them, so an entry lost or shifted by a reallocation shows at its
// position. Positions start at 1. The capacity is read from the length of index and counts as 0
// while that array is unallocated, so that no length is asked of an absent array.
std::int64_t capacity(const nn_list_type& l) { return l.index.allocated() ? l.index.extent(1) : 0; }

// Entry k of a test list: partner 100 + k, distance k / 10, vector (k, -k, 2k), offsets (k, 0, -k).
void add_entry(nn_list_type& l, int k) {
  const double r[3] = {1.0 * k, -1.0 * k, 2.0 * k};
  const int t[3] = {k, 0, -k};
  nn_add_is(l, 100 + k, 0.1 * k, r, t);
}

// Position and k are separate because a refilled list holds other values at the same places: after
// the broadcast, position 1 holds the entry of k = 11. The trace adds the position to a failure
// message, which otherwise would not tell the loop pass.
void expect_entry(const nn_list_type& l, int pos, int k) {
  SCOPED_TRACE("entry " + std::to_string(pos));
  EXPECT_EQ(l.index(pos), 100 + k);
  EXPECT_DOUBLE_EQ(l.dist(pos), 0.1 * k);
  EXPECT_DOUBLE_EQ(l.r_ij(1, pos), 1.0 * k);
  EXPECT_DOUBLE_EQ(l.r_ij(2, pos), -1.0 * k);
  EXPECT_DOUBLE_EQ(l.r_ij(3, pos), 2.0 * k);
  EXPECT_EQ(l.trans(1, pos), k);
  EXPECT_EQ(l.trans(2, pos), 0);
  EXPECT_EQ(l.trans(3, pos), -k);
}

TEST(NnList, FirstAppendCreatesFiveAndSixthGrowsToElevenKeepingEntries) {
  nn_list_type l;
  nn_reset_null(l);
  add_entry(l, 1);
  EXPECT_EQ(l.n, 1);
  // The first append gives length 5; a full allocated list then grows by 6, so 5 becomes 11 here
  // and 40 becomes 46 in the next test.
  EXPECT_EQ(capacity(l), 5);
  EXPECT_EQ(l.dist.extent(1), 5);
  EXPECT_EQ(l.r_ij.extent(2), 5);
  EXPECT_EQ(l.trans.extent(2), 5);
  EXPECT_FALSE(l.index_os.allocated());  // an ordinary append leaves index_os absent
  for (int k = 2; k <= 5; ++k) add_entry(l, k);
  EXPECT_EQ(capacity(l), 5);
  add_entry(l, 6);
  EXPECT_EQ(l.n, 6);
  EXPECT_EQ(capacity(l), 11);
  EXPECT_EQ(l.r_ij.extent(2), 11);
  EXPECT_EQ(l.trans.extent(2), 11);
  for (int k = 1; k <= 6; ++k) expect_entry(l, k, k);
  EXPECT_FALSE(l.index_os.allocated());
}

TEST(NnList, AllocatedListReportsFullLengthAndReusesCapacityAfterReset) {
  nn_list_type l;
  nn_allocate(l, 40, "test%list");
  EXPECT_EQ(l.n, 40);
  EXPECT_EQ(l.n_os, 40);
  EXPECT_EQ(l.index_os.extent(1), 40);
  // nn_allocate leaves both counts at the full length. The reset sets them to 0 and keeps the
  // arrays, so the appends below fill positions 1 to 40.
  nn_reset(l);
  EXPECT_EQ(l.n, 0);
  EXPECT_EQ(l.n_os, 0);
  // The address is kept because an unchanged capacity alone would not reveal a reallocation to the
  // same size.
  const int* storage = l.index.data();
  for (int k = 1; k <= 40; ++k) add_entry(l, k);
  EXPECT_EQ(capacity(l), 40);
  EXPECT_EQ(l.index.data(), storage);  // no reallocation within the capacity
  add_entry(l, 41);
  EXPECT_EQ(capacity(l), 46);
  for (int k = 1; k <= 41; ++k) expect_entry(l, k, k);
  // Growth by appends leaves index_os as it was.
  EXPECT_EQ(l.index_os.extent(1), 40);
  nn_deallocate(l);
}

TEST(NnList, GrowthKeepsIndexOsLengthAndContents) {
  nn_list_type l;
  nn_reset_null(l);
  for (int k = 1; k <= 3; ++k) nn_add_os(l, 7 * k);
  EXPECT_EQ(l.n_os, 3);
  EXPECT_EQ(l.index_os.extent(1), 5);
  // Twelve appends enlarge the entry arrays more than once, at the first and the sixth append
  // among others, while index_os must keep its own length and its three numbers.
  for (int k = 1; k <= 12; ++k) add_entry(l, k);
  EXPECT_EQ(l.n, 12);
  EXPECT_EQ(l.index_os.extent(1), 5);
  for (int k = 1; k <= 3; ++k) EXPECT_EQ(l.index_os(k), 7 * k);
  // index_os grows by the same rule: the sixth number gives length 11.
  for (int k = 4; k <= 6; ++k) nn_add_os(l, 7 * k);
  EXPECT_EQ(l.index_os.extent(1), 11);
  for (int k = 1; k <= 6; ++k) EXPECT_EQ(l.index_os(k), 7 * k);
  EXPECT_EQ(l.n, 12);
}

TEST(NnList, AllocationIsCountedAndNameIsKept) {
  // The counter runs on across tests, so only the difference counts: 20 + 20 + 80 + 240 + 60 =
  // 420, with 2 units for an integer and 8 for a real.
  const std::int64_t before = get_allocated_memory();
  nn_list_type l;
  nn_allocate(l, 10, "box%ions%nn_list(i)");
  // index, index_os: 10 integers each; dist: 10 reals; r_ij: 30 reals; trans: 30 integers.
  EXPECT_EQ(get_allocated_memory() - before, 10 * 2 + 10 * 2 + 10 * 8 + 30 * 8 + 30 * 2);
  // The name has 19 characters and is padded with blanks to 80; a name of 100 characters is cut to
  // 80.
  const std::string expected = "box%ions%nn_list(i)" + std::string(80 - 19, ' ');
  EXPECT_EQ(nn_allocation_name(), expected);
  nn_list_type m;
  nn_allocate(m, 2);  // no name: the kept one stays
  EXPECT_EQ(nn_allocation_name(), expected);
  const std::string longer(100, 'x');
  nn_allocate(m, 2, longer);  // (reallocation after release is the callers' rule; test only)
  EXPECT_EQ(nn_allocation_name(), std::string(80, 'x'));
}

TEST(NnList, DeallocateAndResetNull) {
  nn_list_type l;
  nn_deallocate(l);  // unallocated: only the counts
  EXPECT_EQ(l.n, 0);
  EXPECT_EQ(l.n_os, 0);
  nn_allocate(l, 4);
  nn_deallocate(l);
  EXPECT_FALSE(l.index.allocated());
  EXPECT_FALSE(l.index_os.allocated());
  EXPECT_FALSE(l.dist.allocated());
  EXPECT_FALSE(l.r_ij.allocated());
  EXPECT_FALSE(l.trans.allocated());
  EXPECT_EQ(l.n, 0);
  add_entry(l, 3);  // appending works again from the unallocated state
  EXPECT_EQ(capacity(l), 5);
  expect_entry(l, 1, 3);
  // A count is set by hand while index_os is unallocated, to show that nn_reset_null clears counts
  // as well as arrays.
  l.n_os = 9;
  nn_reset_null(l);
  EXPECT_FALSE(l.index.allocated());
  EXPECT_EQ(l.n, 0);
  EXPECT_EQ(l.n_os, 0);
}

TEST(NnList, CopyIsDeepAndKeepsCounts) {
  nn_list_type src;
  nn_reset_null(src);
  for (int k = 1; k <= 7; ++k) add_entry(src, k);
  nn_add_os(src, 3);
  nn_list_type dest;
  nn_list_copy(dest, src);
  EXPECT_EQ(dest.n, 7);
  EXPECT_EQ(dest.n_os, 1);
  // The copy is as long as the larger count, max(7, 1) = 7, not as long as the source arrays,
  // which have grown to 11.
  EXPECT_EQ(capacity(dest), 7);
  for (int k = 1; k <= 7; ++k) expect_entry(dest, k, k);
  EXPECT_EQ(dest.index_os(1), 3);
  src.index(1) = -5;
  EXPECT_EQ(dest.index(1), 101);

  // A list whose second count exceeds the first keeps all its numbers.
  nn_list_type os_only;
  nn_reset_null(os_only);
  for (int k = 1; k <= 4; ++k) nn_add_os(os_only, k);
  // dest still holds the seven entries of the first copy, so this also shows that copying replaces
  // earlier contents.
  nn_list_copy(dest, os_only);
  EXPECT_EQ(dest.n, 0);
  EXPECT_EQ(dest.n_os, 4);
  for (int k = 1; k <= 4; ++k) EXPECT_EQ(dest.index_os(k), k);
}

TEST(NnList, SetTakesOverGivenArrays) {
  nn_list_type l;
  IntArray1 idx(3);
  idx(2) = 42;
  const int* storage = idx.data();
  RealArray1 d(3);
  d(3) = 1.5;
  // The count 2 is independent of the array length 3, and element 3 stays readable. A null pointer
  // leaves its array unallocated.
  nn_set(l, 2, &idx, &d, nullptr, nullptr, 0);
  EXPECT_EQ(l.n, 2);
  EXPECT_EQ(l.index.data(), storage);  // taken over, not copied
  EXPECT_EQ(l.index(2), 42);
  EXPECT_DOUBLE_EQ(l.dist(3), 1.5);
  EXPECT_FALSE(idx.allocated());
  EXPECT_FALSE(l.r_ij.allocated());
}

TEST(NnList, BroadcastOnOneProcessKeepsEntriesAndZeroesTails) {
  nn_list_type l;
  nn_allocate(l, 8);
  nn_reset(l);
  for (int k = 1; k <= 8; ++k) add_entry(l, k);
  // The first filling left nonzero values at positions 4 to 8. The reset does not touch them, so
  // zeros found there later come from nn_bcast.
  nn_reset(l);
  for (int k = 1; k <= 3; ++k) add_entry(l, k + 10);
  nn_bcast(l, 0);
  EXPECT_EQ(l.n, 3);
  EXPECT_EQ(capacity(l), 8);
  for (int k = 1; k <= 3; ++k) expect_entry(l, k, k + 10);
  for (int k = 4; k <= 8; ++k) {
    EXPECT_EQ(l.index(k), 0);
    EXPECT_EQ(l.dist(k), 0.0);
    EXPECT_EQ(l.r_ij(2, k), 0.0);
    EXPECT_EQ(l.trans(3, k), 0);
  }
}

TEST(NnList, TracesOnlyFromDebugLevelTwo) {
  const int saved = debug;
  nn_list_type l;
  debug = 1;
  testing::internal::CaptureStdout();
  nn_reset(l);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.find("nn_reset"), std::string::npos) << out;
  debug = 2;
  testing::internal::CaptureStdout();
  nn_reset(l);
  out = testing::internal::GetCapturedStdout();
  // debug is global, so it is restored before the checks; later tests in the same process then run
  // at their own level.
  debug = saved;
  EXPECT_NE(out.find("Entering nn_module:nn_reset"), std::string::npos) << out;
  EXPECT_NE(out.find("Leaving nn_module:nn_reset"), std::string::npos) << out;
}

}  // namespace
}  // namespace korv
