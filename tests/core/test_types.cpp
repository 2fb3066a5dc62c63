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

// Storage handed from one array to another of another shape, element type
// or rank: taken when it holds the new shape (the same storage, bounds and
// element order of the new shape, the giver left empty), refused otherwise
// with both arrays as they were; handed back whole, with the values written
// meanwhile. Heap and mapped blocks alike.
TEST(ArrayStorage, StorageChangesHandsWhereItHoldsTheNewShape) {
  using korv::complex_t;
  using korv::ComplexArray2;
  using korv::RealArray2;
  struct Case {
    std::int64_t n1, n2;
    bool fits;
  };
  for (const std::int64_t n : {std::int64_t{30}, std::int64_t{1000}}) {
    // A complex n x (n + 2) matrix holds 2 n (n + 2) reals.
    const std::int64_t reals = 2 * n * (n + 2);
    const Case cases[] = {{n, n, true}, {2 * n, n + 2, true},      {3, reals / 3, true},
                          {0, 5, true}, {2 * n + 1, n + 2, false}, {reals + 1, 1, false}};
    ComplexArray2 h;
    h.allocate_uninitialised({1, 1}, {n, n + 2});
    const void* storage = h.data();
    for (const Case& c : cases) {
      RealArray2 dm;
      const bool taken = dm.take_storage(h, {1, 1}, {c.n1, c.n2});
      EXPECT_EQ(taken, c.fits) << n << ": " << c.n1 << " x " << c.n2;
      if (!taken) {
        EXPECT_FALSE(dm.allocated());
        EXPECT_EQ(h.data(), storage);
        EXPECT_EQ(h.extent(2), n + 2);
        continue;
      }
      EXPECT_FALSE(h.allocated());
      EXPECT_EQ(static_cast<const void*>(dm.data()), storage);
      EXPECT_EQ(dm.extent(1), c.n1);
      EXPECT_EQ(dm.extent(2), c.n2);
      EXPECT_EQ(dm.capacity(), reals);
      if (c.n1 * c.n2 > 0) {
        EXPECT_EQ(dm.ptr(c.n1, c.n2) - dm.data(), c.n1 * c.n2 - 1);
        EXPECT_EQ(dm.ptr(1, c.n2) - dm.data(), (c.n2 - 1) * c.n1);
      }
      // The first two reals are the first complex element once handed back.
      if (c.n1 * c.n2 > 1) {
        dm.data()[0] = 0.25;
        dm.data()[1] = -0.5;
      }
      // An allocated array takes nothing; the storage goes back whole.
      RealArray2 other(2, 2);
      EXPECT_FALSE(other.take_storage(dm, {1, 1}, {1, 1}));
      ASSERT_TRUE(h.take_storage(dm, {1, 1}, {n, n + 2}));
      EXPECT_FALSE(dm.allocated());
      EXPECT_EQ(dm.capacity(), 0);
      EXPECT_EQ(h.data(), storage);
      EXPECT_EQ(h.capacity(), n * (n + 2));
      if (c.n1 * c.n2 > 1) {
        EXPECT_EQ(h(1, 1), complex_t(0.25, -0.5));
      }
    }
    // A move carries the storage's size, a copy has its own.
    RealArray2 part;
    ASSERT_TRUE(part.take_storage(h, {1, 1}, {2, 3}));
    RealArray2 moved = std::move(part);
    EXPECT_EQ(moved.capacity(), reals);
    EXPECT_EQ(part.capacity(), 0);
    const RealArray2 copy = moved;
    EXPECT_EQ(copy.capacity(), 6);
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
