// Memory on huge pages: each part of the arrangement is left out where the platform lacks what it
// needs, memory then coming as the allocators give it, and the arrangement happens once.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "core/huge_pages_module.hpp"
#include "core/types_module.hpp"

namespace korv {
namespace {

/// Arrays of every size from the heap and mapped on their own, written and read back.
bool arrays_usable() {
  std::vector<RealArray1> kept;
  for (int i = 0; i < 60; ++i) {
    const std::int64_t n = 1 + (i * 40999) % 300000;
    kept.emplace_back(n);
    for (std::int64_t e = 1; e <= n; ++e) kept.back()(e) = static_cast<double>(i + e);
  }
  for (std::size_t i = 0; i < kept.size(); ++i)
    for (std::int64_t e = 1; e <= kept[i].extent(1); ++e)
      if (kept[i](e) != static_cast<double>(static_cast<std::int64_t>(i) + e)) return false;
  return true;
}

/// Calls of the stand-in means below.
int calls = 0;
int fake_option(int, int) {
  ++calls;
  return 1;
}
void* fake_break(std::intptr_t) {
  ++calls;
  return reinterpret_cast<void*>(-1);
}
std::size_t fake_room() {
  ++calls;
  return 0;
}
void* fake_buffer(int) {
  ++calls;
  return nullptr;
}
int fake_release(void*) {
  ++calls;
  return 0;
}

/// A platform whose every means is a stand-in that only counts its calls.
huge_page_platform_type counting_platform() {
  huge_page_platform_type p;
  p.malloc_option = &fake_option;
  p.move_break = &fake_break;
  p.heap_top_room = &fake_room;
  p.blas_buffer_alloc = &fake_buffer;
  p.blas_buffer_free = &fake_release;
  return p;
}

// A platform missing one of the means of a part: that part touches none of
// the others and reports that it did nothing, and memory stays usable.
TEST(HugePages, APartIsLeftOutWhereThePlatformLacksOneOfItsMeans) {
  struct Case {
    const char* name;
    void (*remove)(huge_page_platform_type&);
    bool heap_left_out;
    bool buffers_left_out;
  };
  const Case cases[] = {
      {"nothing", [](huge_page_platform_type& p) { p = huge_page_platform_type{}; }, true, true},
      {"no allocator options", [](huge_page_platform_type& p) { p.malloc_option = nullptr; }, true, false},
      {"no program break", [](huge_page_platform_type& p) { p.move_break = nullptr; }, true, false},
      {"no heap statistics", [](huge_page_platform_type& p) { p.heap_top_room = nullptr; }, true, false},
      {"no buffer allocator", [](huge_page_platform_type& p) { p.blas_buffer_alloc = nullptr; }, false, true},
      {"no buffer release", [](huge_page_platform_type& p) { p.blas_buffer_free = nullptr; }, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    huge_page_platform_type p = counting_platform();
    c.remove(p);
    if (c.heap_left_out) {
      calls = 0;
      EXPECT_FALSE(heap_on_huge_pages(p));
      EXPECT_EQ(calls, 0);
    }
    if (c.buffers_left_out) {
      calls = 0;
      const int before = blas_buffers_on_huge_pages(0, huge_page_platform_type{});
      EXPECT_EQ(blas_buffers_on_huge_pages(before + 3, p), before);
      EXPECT_EQ(calls, 0);
    }
    EXPECT_TRUE(arrays_usable());
  }
}

// A break that cannot move: the heap is not arranged and stays usable.
TEST(HugePages, AHeapWhoseBreakDoesNotMoveIsLeftAsItIs) {
  huge_page_platform_type p = counting_platform();
  calls = 0;
  EXPECT_FALSE(heap_on_huge_pages(p));
  EXPECT_GT(calls, 0);
  EXPECT_TRUE(arrays_usable());
}

// With the means this build has, the arrangement is made at most once:
// later calls change nothing, and the buffers advised are counted once.
TEST(HugePages, TheArrangementIsMadeOnce) {
  const huge_page_platform_type full = huge_page_platform();
  heap_on_huge_pages(full);
  EXPECT_FALSE(heap_on_huge_pages(full));
  const int advised = blas_buffers_on_huge_pages(3, full);
  if (full.blas_buffer_alloc != nullptr)
    EXPECT_GE(advised, 3);
  else
    EXPECT_EQ(advised, 0);
  EXPECT_EQ(blas_buffers_on_huge_pages(2, full), advised);
  EXPECT_TRUE(arrays_usable());
}

}  // namespace
}  // namespace korv
