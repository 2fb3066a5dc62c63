// Free-memory probe: tries one large allocation and shrinks it until it succeeds.
#include "core/freemem.hpp"

#include <cstddef>
#include <cstdlib>

namespace korv {

namespace {
constexpr std::size_t largest_try = 1024000000;
constexpr std::size_t step = 1024000;

// Called through volatile pointers so that the compiler cannot drop the
// allocation and its release as a pair without effect.
void* (*volatile probe_alloc)(std::size_t) = std::malloc;
void (*volatile probe_free)(void*) = std::free;
}  // namespace

int cfree_mem() {
  // The block is released untouched, so its pages are never committed and the
  // probe stays fast even when the first try succeeds.
  for (std::size_t size = largest_try;; size -= step) {
    if (size == 0) return 0;
    void* p = probe_alloc(size);
    if (p != nullptr) {
      probe_free(p);
      return static_cast<int>(size / 1024);
    }
  }
}

}  // namespace korv
