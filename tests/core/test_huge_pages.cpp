// Memory on huge pages: each part of the arrangement is left out where the platform lacks what it
// needs, memory then coming as the allocators give it, and the arrangement happens once.
#include <gtest/gtest.h>

#include <sys/mman.h>

#include <cstddef>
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

/// A stand-in of the library's buffer table: six slots of reserved memory,
/// each handed out as the first free one, as the library does.
struct SlotTable {
  static constexpr int n = 6;
  static constexpr std::size_t bytes = std::size_t{20} << 20;
  char* memory = nullptr;
  bool held[n] = {};
};
SlotTable slots;
void* first_free_slot(int) {
  for (int i = 0; i < SlotTable::n; ++i)
    if (!slots.held[i]) {
      slots.held[i] = true;
      return slots.memory + i * SlotTable::bytes;
    }
  return nullptr;
}
int release_slot(void* p) {
  slots.held[(static_cast<char*>(p) - slots.memory) / static_cast<std::ptrdiff_t>(SlotTable::bytes)] = false;
  return 0;
}

// A thread that holds a buffer for good (one of the library's own) moves the
// buffers the next calls get up a slot: every buffer handed out is advised
// once, whichever slots were advised before, and is counted once.
TEST(HugePages, EveryBufferHandedOutIsAdvisedOnceWhoeverHoldsTheOthers) {
  void* reserved = mmap(nullptr, SlotTable::n * SlotTable::bytes, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(reserved, MAP_FAILED);
  slots.memory = static_cast<char*>(reserved);
  huge_page_platform_type p;
  p.blas_buffer_alloc = &first_free_slot;
  p.blas_buffer_free = &release_slot;
  const int before = blas_buffers_on_huge_pages(0, p);
  EXPECT_EQ(blas_buffers_on_huge_pages(1, p), before + 1);  // slot 0
  void* kept = first_free_slot(0);                            // slot 0, held for good
  EXPECT_EQ(blas_buffers_on_huge_pages(3, p), before + 4);  // slots 1 to 3
  release_slot(kept);
  EXPECT_EQ(blas_buffers_on_huge_pages(4, p), before + 4);  // slots 0 to 3 again
  EXPECT_EQ(blas_buffers_on_huge_pages(5, p), before + 5);  // and slot 4
  for (bool h : slots.held) EXPECT_FALSE(h);
  munmap(reserved, SlotTable::n * SlotTable::bytes);
}

}  // namespace
}  // namespace korv
