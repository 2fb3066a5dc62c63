// Guarded allocation: the running count and the failure reports.
#include "core/allocate_module.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/format_module.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#include <sys/mman.h>
#endif

namespace korv {

namespace {
// Atomic: the k-point threads allocate their work storage at the same time.
std::atomic<std::int64_t> allocated_memory{0};
}

std::int64_t get_allocated_memory() { return allocated_memory.load(); }
void add_allocated_memory(std::int64_t count) { allocated_memory.fetch_add(count); }

std::int64_t machine_memory_bytes() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page_size = sysconf(_SC_PAGESIZE);
  std::int64_t bytes = pages > 0 && page_size > 0 ? std::int64_t{pages} * page_size : INT64_MAX;
  for (const int resource : {RLIMIT_AS, RLIMIT_DATA}) {
    rlimit lim{};
    if (getrlimit(resource, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY)
      bytes =
          std::min<std::int64_t>(bytes, static_cast<std::int64_t>(std::min<rlim_t>(lim.rlim_cur, INT64_MAX)));
  }
  return bytes;
}

std::string memory_text(double bytes) { return fmt("(F0.2,A)", bytes / 1.0e9, " GB"); }

void allocate_error(std::int64_t count, std::string_view name, std::string_view procedure,
                    std::string_view module) {
  fatal_error("Attempt to allocate " + std::string(name) + "has failed.", count, procedure, module);
}

void deallocate_error(int, std::string_view name, std::string_view procedure, std::string_view module) {
  fatal_error("While attempting to deallocate " + std::string(name) + ".", -1, procedure, module);
}

void heap_on_huge_pages() {
#if defined(__GLIBC__) && defined(MADV_HUGEPAGE) && !defined(__SANITIZE_ADDRESS__)
  static bool done = false;
  if (done) return;
  done = true;
  constexpr std::uintptr_t huge = std::uintptr_t{2} << 20;
  constexpr std::size_t reserve = std::size_t{64} << 20, below = std::size_t{1} << 20;
  // Blocks of 128 KB to 1 MB from the heap too, rather than each mapped on
  // 4 KB pages of its own (the larger ones map themselves, see Array); the
  // heap grown by the reserve at a time; and the k-point threads served from
  // it as well, not from heaps of their own on 4 KB pages (they allocate
  // when they first take a k-point, never in the loops of a solve).
  if (mallopt(M_MMAP_THRESHOLD, static_cast<int>(below)) == 0) return;
  if (mallopt(M_TOP_PAD, static_cast<int>(reserve)) == 0) return;
  mallopt(M_ARENA_MAX, 1);
  // The break moved up to a 2 MB boundary, so that the heap grows from there:
  // the allocator takes a break it did not set as the start of new room.
  const auto brk_now = [] { return reinterpret_cast<std::uintptr_t>(sbrk(0)); };
  const std::uintptr_t before = brk_now();
  if (before == static_cast<std::uintptr_t>(-1)) return;
  const std::uintptr_t start = (before + huge - 1) / huge * huge;
  if (start > before && sbrk(static_cast<std::intptr_t>(start - before)) == reinterpret_cast<void*>(-1))
    return;
  // A block larger than the room left at the top grows the heap now (held
  // through a volatile pointer: a block freed unused may be elided).
  const std::size_t room = mallinfo2().keepcost;
  if (room >= below / 2) return;
  void* volatile grown = std::malloc(room + below / 2);
  std::free(grown);
  const std::uintptr_t end = brk_now() / huge * huge;
  if (end > start) madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
#endif
}

}  // namespace korv
