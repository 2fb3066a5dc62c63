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
