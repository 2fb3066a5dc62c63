// Memory on huge pages: the C heap of the run and the work buffers of the BLAS library offered
// 2 MB pages, through the allocator controls of the platform where it has them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace korv {

/// The platform's means of arranging memory on huge pages; each is absent
/// (null) where the C library or the BLAS library of the build lacks it, and
/// the part of the arrangement that needs it is then left out: memory comes
/// as the allocators give it.
struct huge_page_platform_type {
  /// glibc's allocator options (mallopt): the size from which blocks are
  /// mapped on their own, the heap's growth at a time, the number of heaps
  int (*malloc_option)(int option, int value) = nullptr;
  /// glibc's option numbers for the three
  int mmap_threshold = 0, top_pad = 0, arena_max = 0;
  /// moves the program break by the given bytes and returns the old one (sbrk)
  void* (*move_break)(std::intptr_t bytes) = nullptr;
  /// free bytes at the top of the heap (mallinfo2's keepcost)
  std::size_t (*heap_top_room)() = nullptr;
  /// OpenBLAS's allocator of its per-thread work buffers and their release
  void* (*blas_buffer_alloc)(int) = nullptr;
  int (*blas_buffer_free)(void*) = nullptr;
};

/// The means this build has: glibc's allocator controls with glibc (none
/// under the address sanitizer, whose allocator replaces it) and OpenBLAS's
/// buffer allocator where the linked library exports it.
huge_page_platform_type huge_page_platform();

/// Small blocks come from the C heap, which grows on 4 KB pages; the first
/// touch of each is a page fault, on some virtual machines a slow one (some
/// 12 microseconds where this was measured, against a fraction of that per
/// 4 KB for a huge page). This reserves the heap's next 64 MB at once, from
/// a 2 MB boundary, and offers it huge pages, so that the program's many
/// small arrays (the neighbour lists, the tables of the blocks) are touched a
/// huge page at a time; its first huge page, into which growing the heap
/// wrote the allocator's headers before the advice, is gathered into one at
/// once where the kernel can (Linux 6.1 and later). Only pages touched
/// become resident; the advice changes how memory is backed, never what it
/// holds. Called once at the start of a run, before the records are built;
/// later calls do nothing.
/// Returns whether the heap was arranged (false where the platform lacks the
/// allocator controls).
bool heap_on_huge_pages(const huge_page_platform_type& platform = huge_page_platform());

/// OpenBLAS packs the panels of its matrix products into a work buffer of
/// its own, one per calling thread, each a large mapping of which a product
/// of order 1000 touches the first few megabytes; on 4 KB pages that is some
/// 800 first touches per thread. Each call, and each thread the library
/// starts for itself, takes the first free buffer. The n buffers free first
/// now are offered huge pages (taken at once, advised where they were not
/// before, and given back); buffers that the library's own threads hold are
/// not among them, so those are advised before the threads start (see
/// BlasThreads). Returns the number of buffers advised so far (0 where the
/// library does not export its buffer allocator).
int blas_buffers_on_huge_pages(int n, const huge_page_platform_type& platform = huge_page_platform());

}  // namespace korv
