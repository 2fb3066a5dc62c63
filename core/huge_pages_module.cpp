// Memory on huge pages: the heap arranged through glibc's allocator controls and OpenBLAS's work
// buffers advised, each only where the platform has the means.
#include "core/huge_pages_module.hpp"

#include <sys/mman.h>
#if __has_include(<linux/mman.h>)
#include <linux/mman.h>
#endif

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#include <unistd.h>
#endif

// OpenBLAS's buffer allocator, internal to the library: weak, so that a
// library without it leaves these null.
extern "C" void* blas_memory_alloc(int) __attribute__((weak));
extern "C" int blas_memory_free(void*) __attribute__((weak));

namespace korv {

namespace {

constexpr std::uintptr_t huge_page = std::uintptr_t{2} << 20;

#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__)
std::size_t glibc_top_room() { return mallinfo2().keepcost; }
void* glibc_move_break(std::intptr_t bytes) { return sbrk(bytes); }
#endif

/// The arrangement is made once per process: the heap's, and the library
/// buffers advised so far, by address (the library hands out the first free
/// one, and its own threads hold theirs for good, so which buffers a call
/// gets depends on who holds the others).
std::mutex arrangement_mutex;
bool heap_arranged_once = false;
std::vector<void*> advised_buffers;

/// The kernel's advice on memory, -1 where the platform's headers lack it:
/// offer a range huge pages at its first touch, and gather a range of which
/// some 4 KB pages were touched before the advice into huge pages now (Linux
/// 6.1 and later). Without the second those pages keep the rest of their 2 MB
/// on 4 KB pages, fault by fault; where no huge page is free the range stays
/// as it is.
#ifdef MADV_HUGEPAGE
constexpr int offer_huge = MADV_HUGEPAGE;
#else
constexpr int offer_huge = -1;
#endif
#ifdef MADV_COLLAPSE
constexpr int gather_huge = MADV_COLLAPSE;
#else
constexpr int gather_huge = -1;
#endif

void advise(std::uintptr_t start, std::size_t bytes, int advice) {
  if (advice >= 0) madvise(reinterpret_cast<void*>(start), bytes, advice);
}

}  // namespace

huge_page_platform_type huge_page_platform() {
  huge_page_platform_type p;
#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__) && defined(MADV_HUGEPAGE)
  p.malloc_option = &mallopt;
  p.mmap_threshold = M_MMAP_THRESHOLD;
  p.top_pad = M_TOP_PAD;
  p.arena_max = M_ARENA_MAX;
  p.move_break = &glibc_move_break;
  p.heap_top_room = &glibc_top_room;
#endif
#ifdef MADV_HUGEPAGE
  if (blas_memory_alloc != nullptr && blas_memory_free != nullptr) {
    p.blas_buffer_alloc = &blas_memory_alloc;
    p.blas_buffer_free = &blas_memory_free;
  }
#endif
  return p;
}

bool heap_on_huge_pages(const huge_page_platform_type& platform) {
  std::lock_guard<std::mutex> lock(arrangement_mutex);
  if (heap_arranged_once) return false;
  if (platform.malloc_option == nullptr || platform.move_break == nullptr ||
      platform.heap_top_room == nullptr)
    return false;
  heap_arranged_once = true;
  constexpr std::size_t reserve = std::size_t{64} << 20, below = std::size_t{1} << 20;
  // Blocks of 128 KB to 1 MB from the heap too, rather than each mapped on
  // 4 KB pages of its own (the larger ones map themselves, see Array); the
  // heap grown by the reserve at a time; and the k-point threads served from
  // it as well, not from heaps of their own on 4 KB pages (they allocate
  // when they first take a k-point, never in the loops of a solve).
  if (platform.malloc_option(platform.mmap_threshold, static_cast<int>(below)) == 0) return false;
  if (platform.malloc_option(platform.top_pad, static_cast<int>(reserve)) == 0) return false;
  platform.malloc_option(platform.arena_max, 1);
  // The break moved up to a 2 MB boundary, so that the heap grows from there:
  // the allocator takes a break it did not set as the start of new room.
  const auto brk_now = [&] { return reinterpret_cast<std::uintptr_t>(platform.move_break(0)); };
  const std::uintptr_t before = brk_now();
  if (before == static_cast<std::uintptr_t>(-1)) return false;
  const std::uintptr_t start = (before + huge_page - 1) / huge_page * huge_page;
  if (start > before &&
      platform.move_break(static_cast<std::intptr_t>(start - before)) == reinterpret_cast<void*>(-1))
    return false;
  // A block larger than the room left at the top grows the heap now (held
  // through a volatile pointer: a block freed unused may be elided).
  const std::size_t room = platform.heap_top_room();
  if (room >= below / 2) return true;
  void* volatile grown = std::malloc(room + below / 2);
  std::free(grown);
  const std::uintptr_t end = brk_now() / huge_page * huge_page;
  if (end > start) {
    advise(start, end - start, offer_huge);
    // Growing the heap wrote the allocator's headers into its first huge
    // page, where the program's first small arrays go.
    advise(start, huge_page, gather_huge);
  }
  return true;
}

int blas_buffers_on_huge_pages(int n, const huge_page_platform_type& platform) {
  std::lock_guard<std::mutex> lock(arrangement_mutex);
  if (n <= 0 || platform.blas_buffer_alloc == nullptr || platform.blas_buffer_free == nullptr)
    return static_cast<int>(advised_buffers.size());
  // The part of a buffer the products reach: the panels of both operands.
  constexpr std::size_t reached = std::size_t{16} << 20;
  std::vector<void*> held;
  for (int i = 0; i < n; ++i) {
    void* p = platform.blas_buffer_alloc(0);
    if (p == nullptr) break;
    held.push_back(p);
  }
  for (void* p : held)
    if (std::find(advised_buffers.begin(), advised_buffers.end(), p) == advised_buffers.end()) {
      advise((reinterpret_cast<std::uintptr_t>(p) + huge_page - 1) & ~(huge_page - 1), reached, offer_huge);
      advised_buffers.push_back(p);
    }
  for (void* p : held) platform.blas_buffer_free(p);
  return static_cast<int>(advised_buffers.size());
}

}  // namespace korv
