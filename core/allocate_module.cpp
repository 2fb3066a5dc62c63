// Guarded allocation: the running count and the failure reports.
#include "core/allocate_module.hpp"

#include <atomic>
#include <cstdint>
#include <string>

namespace korv {

namespace {
// Atomic: the k-point threads allocate their work storage at the same time.
std::atomic<std::int64_t> allocated_memory{0};
}

std::int64_t get_allocated_memory() { return allocated_memory.load(); }
void add_allocated_memory(std::int64_t count) { allocated_memory.fetch_add(count); }

void allocate_error(std::int64_t count, std::string_view name, std::string_view procedure,
                    std::string_view module) {
  fatal_error("Attempt to allocate " + std::string(name) + "has failed.", count, procedure, module);
}

void deallocate_error(int, std::string_view name, std::string_view procedure, std::string_view module) {
  fatal_error("While attempting to deallocate " + std::string(name) + ".", -1, procedure, module);
}

}  // namespace korv
