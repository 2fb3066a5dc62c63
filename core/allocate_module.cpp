// Guarded allocation: the running count and the failure reports.
#include "core/allocate_module.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string>

#include "core/format_module.hpp"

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

}  // namespace korv
