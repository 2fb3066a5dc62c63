// The array type's storage: small blocks from the heap, large ones mapped on
// their own, and arrays that move between the two kinds as they are sized,
// copied and moved.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "core/allocate_module.hpp"
#include "core/huge_pages_module.hpp"
#include "core/types_module.hpp"

namespace {

using korv::RealArray1;

/// A value per element that differs between elements and between arrays.
double pattern(std::int64_t i, double seed) { return seed + static_cast<double>(i % 9973) * 0.5; }

void fill_pattern(RealArray1& a, double seed) {
  for (std::int64_t i = a.lbound(1); i <= a.ubound(1); ++i) a(i) = pattern(i, seed);
}

bool holds_pattern(const RealArray1& a, double seed) {
  for (std::int64_t i = a.lbound(1); i <= a.ubound(1); ++i)
    if (a(i) != pattern(i, seed)) return false;
  return true;
}

// Element counts of 8-byte reals on both sides of the 1 MB limit of heap
// blocks, and with tails past the last whole 2 MB page that stay on small
// pages or are rounded up.
const std::vector<std::int64_t> counts = {
    1,                      // a few bytes
    (1 << 17) - 1,          // just under 1 MB: the heap
    1 << 17,                // 1 MB: mapped, all on small pages
    (1 << 18) + 12800,      // 2 MB and a 100 KB tail
    (1 << 18) + (1 << 17),  // 3 MB: the tail rounded up to a huge page
    3 << 18,                // 6 MB: whole huge pages
};

TEST(ArrayStorage, EverySizeStartsZeroedAndKeepsWhatIsWritten) {
  for (const std::int64_t n : counts) {
    RealArray1 a;
    a.allocate({0}, {n - 1});
    bool zero = true;
    for (std::int64_t i = 0; i < n; ++i) zero = zero && a(i) == 0.0;
    EXPECT_TRUE(zero) << n;
    fill_pattern(a, 1.0);
    EXPECT_TRUE(holds_pattern(a, 1.0)) << n;
  }
}

TEST(ArrayStorage, CopiesAndMovesBetweenEverySizeKeepTheirValues) {
  for (const std::int64_t from : counts)
    for (const std::int64_t to : counts) {
      RealArray1 a(from), b(to);
      fill_pattern(a, 2.0);
      fill_pattern(b, 3.0);
      // Assignment over storage of another size (or the same: reused).
      b = a;
      EXPECT_EQ(b.size(), from);
      EXPECT_TRUE(holds_pattern(b, 2.0)) << from << " over " << to;
      // A move takes the storage and how it is freed; the source is empty.
      RealArray1 c(to);
      c = std::move(b);
      EXPECT_FALSE(b.allocated());
      EXPECT_TRUE(holds_pattern(c, 2.0)) << from << " moved over " << to;
      RealArray1 d(c);
      EXPECT_TRUE(holds_pattern(d, 2.0));
      EXPECT_TRUE(holds_pattern(a, 2.0));
    }
}

TEST(ArrayStorage, ResizingSwitchesBetweenHeapAndMappedBlocks) {
  RealArray1 a;
  for (int round = 0; round < 3; ++round)
    for (const std::int64_t n : counts) {
      a.allocate_uninitialised({1}, {n});
      fill_pattern(a, static_cast<double>(round));
      ASSERT_TRUE(holds_pattern(a, static_cast<double>(round))) << n;
    }
  a.deallocate();
  EXPECT_FALSE(a.allocated());
  EXPECT_EQ(a.size(), 0);
}

// An array given other bounds on the storage it holds: a shape of no more
// elements than the storage takes it in place (same storage, bounds and
// element order of the new shape), a larger one is refused and leaves the
// array as it was; the storage's size goes with a move and is the copy's own
// size in a copy. Heap and mapped blocks alike.
TEST(ArrayStorage, ReshapingWithinTheStorageKeepsItAndRefusesMore) {
  using korv::RealArray2;
  struct Case {
    std::int64_t n1, n2;
    bool fits;
  };
  for (const std::int64_t n : {std::int64_t{30}, std::int64_t{1000}}) {
    const Case cases[] = {{n, n, true},      {n / 2, n, true},      {3, n * n / 3, true}, {n * n, 1, true},
                          {n + 1, n, false}, {n * n + 1, 1, false}, {0, 5, true}};
    RealArray2 a;
    a.allocate_uninitialised({1, 1}, {n, n});
    const double* storage = a.data();
    for (const Case& c : cases) {
      ASSERT_TRUE(a.reshape_within({1, 1}, {n, n}));
      const bool done = a.reshape_within({1, 1}, {c.n1, c.n2});
      EXPECT_EQ(done, c.fits) << n << ": " << c.n1 << " x " << c.n2;
      EXPECT_EQ(a.data(), storage);
      EXPECT_EQ(a.capacity(), n * n);
      const std::int64_t e1 = c.fits ? c.n1 : n, e2 = c.fits ? c.n2 : n;
      EXPECT_EQ(a.extent(1), e1);
      EXPECT_EQ(a.extent(2), e2);
      EXPECT_EQ(a.size(), e1 * e2);
      // Column-major in the new shape: element (i, j) at offset (i-1) + (j-1) e1.
      if (e1 * e2 > 0) {
        EXPECT_EQ(a.ptr(e1, e2) - storage, e1 * e2 - 1);
        EXPECT_EQ(a.ptr(1, e2) - storage, (e2 - 1) * e1);
      }
    }
    ASSERT_TRUE(a.reshape_within({1, 1}, {2, 3}));
    RealArray2 moved = std::move(a);
    EXPECT_EQ(moved.capacity(), n * n);
    EXPECT_FALSE(a.reshape_within({1, 1}, {1, 1}));
    EXPECT_EQ(a.capacity(), 0);
    // Back to the full shape after the move: the values written before are kept.
    for (int q = 0; q < 6; ++q) moved.data()[q] = q + 0.5;
    ASSERT_TRUE(moved.reshape_within({1, 1}, {n, n}));
    for (int q = 0; q < 6; ++q) EXPECT_EQ(moved.data()[q], q + 0.5);
    moved.reshape_within({1, 1}, {2, 3});
    const RealArray2 copy = moved;
    EXPECT_EQ(copy.capacity(), 6);
    moved.deallocate();
    EXPECT_EQ(moved.capacity(), 0);
  }
}

TEST(ArrayStorage, TheHeapSetUpLeavesBlocksOfEverySizeUsable) {
  korv::heap_on_huge_pages();
  korv::heap_on_huge_pages();  // a second call changes nothing
  std::vector<RealArray1> kept;
  for (int i = 0; i < 200; ++i) {
    // Small and middle-sized blocks (up to 900 KB) from the heap, kept
    // alive together, and some freed between the others.
    const std::int64_t n = 1 + (i * 4099) % 115200;
    kept.emplace_back(n);
    fill_pattern(kept.back(), static_cast<double>(i));
    if (i % 3 == 0) kept[static_cast<std::size_t>(i / 2)].deallocate();
  }
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (kept[i].allocated()) {
      EXPECT_TRUE(holds_pattern(kept[i], static_cast<double>(i))) << i;
    }
  }
  void* p = std::malloc(500000);
  ASSERT_NE(p, nullptr);
  std::free(p);
}

}  // namespace
