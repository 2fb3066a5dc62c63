// Memory on huge pages: each part of the arrangement is left out where the platform lacks what it
// needs, memory then coming as the allocators give it, and the arrangement happens once.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "core/huge_pages_module.hpp"
#include "core/types_module.hpp"

namespace korv {
namespace {

/// Runs body in a child process (the arrangement is made once per process)
/// and returns its exit status: 0 when every check of body held.
template <class F>
int in_child(F body) {
  const pid_t pid = fork();
  if (pid == 0) {
    const bool ok = body();
    std::_Exit(ok ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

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

int no_option(int, int) { return 1; }
void* no_break(std::intptr_t) { return reinterpret_cast<void*>(-1); }
std::size_t no_room() { return 0; }

// A platform missing one of the means of each part: that part does nothing
// and reports so, the other parts are unaffected, and memory stays usable.
TEST(HugePages, APartIsLeftOutWhereThePlatformLacksItsMeans) {
  const huge_page_platform_type full = huge_page_platform();
  struct Case {
    const char* name;
    huge_page_platform_type platform;
    bool heap_possible;
    bool buffers_possible;
  };
  std::vector<Case> cases;
  cases.push_back({"nothing", huge_page_platform_type{}, false, false});
  huge_page_platform_type no_mallopt = full;
  no_mallopt.malloc_option = nullptr;
  cases.push_back({"no allocator options", no_mallopt, false, full.blas_buffer_alloc != nullptr});
  huge_page_platform_type no_sbrk = full;
  no_sbrk.move_break = nullptr;
  cases.push_back({"no program break", no_sbrk, false, full.blas_buffer_alloc != nullptr});
  huge_page_platform_type no_room_query = full;
  no_room_query.heap_top_room = nullptr;
  cases.push_back({"no heap statistics", no_room_query, false, full.blas_buffer_alloc != nullptr});
  huge_page_platform_type no_blas = full;
  no_blas.blas_buffer_alloc = nullptr;
  cases.push_back({"no buffer allocator", no_blas, full.malloc_option != nullptr, false});
  // The break cannot move: the options are set, the heap is not advised.
  huge_page_platform_type stuck = full;
  stuck.malloc_option = &no_option;
  stuck.move_break = &no_break;
  stuck.heap_top_room = &no_room;
  cases.push_back({"break that does not move", stuck, false, full.blas_buffer_alloc != nullptr});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(in_child([&] {
                const bool heap = heap_on_huge_pages(c.platform);
                const int buffers = blas_buffers_on_huge_pages(3, c.platform);
                if (heap && !c.heap_possible) return false;
                if (!c.buffers_possible && buffers != 0) return false;
                if (c.buffers_possible && buffers != 3) return false;
                return arrays_usable();
              }),
              0);
  }
}

// With the means this build has, the heap is arranged once and the buffers
// of three threads are advised once; later calls change nothing.
TEST(HugePages, TheArrangementIsMadeOnce) {
  const huge_page_platform_type full = huge_page_platform();
  EXPECT_EQ(in_child([&] {
              const bool first = heap_on_huge_pages(full);
              if (first != (full.malloc_option != nullptr)) return false;
              if (heap_on_huge_pages(full)) return false;
              const int expected = full.blas_buffer_alloc != nullptr ? 3 : 0;
              if (blas_buffers_on_huge_pages(3, full) != expected) return false;
              if (blas_buffers_on_huge_pages(2, full) != expected) return false;
              return arrays_usable();
            }),
            0);
}

}  // namespace
}  // namespace korv
