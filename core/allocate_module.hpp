// Guarded allocation of the arrays owned by records, with a running count.
#pragma once

#include <cstdint>
#include <limits>
#include <new>
#include <stdexcept>
#include <string_view>
#include <type_traits>

#include "core/error_module.hpp"
#include "core/types_module.hpp"

namespace korv {

/// Running count of allocated storage: 2 per integer or logical element, 8 per
/// real and 16 per complex element.
std::int64_t get_allocated_memory();
void add_allocated_memory(std::int64_t count);

template <class T>
constexpr std::int64_t allocation_weight() {
  if constexpr (std::is_same_v<T, double>) return 8;
  else if constexpr (std::is_same_v<T, complex_t>) return 16;
  else return 2;
}

[[noreturn]] void allocate_error(std::int64_t count, std::string_view name, std::string_view procedure,
                                 std::string_view module);
[[noreturn]] void deallocate_error(int status, std::string_view name, std::string_view procedure,
                                   std::string_view module);

/// Allocates `a` with the given bounds, zeroed or (zero false, arrays of
/// numbers only) left unset; a failure of the allocator is fatal.
template <class T, int R>
void guarded_allocate(Array<T, R>& a, const std::array<std::int64_t, R>& lb, const std::array<std::int64_t, R>& ub,
                      bool zero, std::string_view name, std::string_view procedure, std::string_view module) {
  // The weighted count in 64 bits; a size whose count overflows them cannot
  // be held and is refused as a failed allocation.
  std::int64_t count = allocation_weight<T>();
  for (int d = 0; d < R; ++d)
    if (__builtin_mul_overflow(count, std::max<std::int64_t>(0, ub[d] - lb[d] + 1), &count))
      allocate_error(std::numeric_limits<std::int64_t>::max(), name, procedure, module);
  try {
    if constexpr (std::is_trivially_copyable_v<T>) {
      if (!zero) {
        a.allocate_uninitialised(lb, ub);
      } else {
        a.allocate(lb, ub);
      }
    } else {
      a.allocate(lb, ub);
    }
  } catch (const std::bad_alloc&) {
    allocate_error(count, name, procedure, module);
  } catch (const std::length_error&) {
    allocate_error(count, name, procedure, module);
  }
  add_allocated_memory(count);
}

/// Allocates `a` with the given bounds, zeroed; a failure of the allocator is fatal.
template <class T, int R>
void ca_array(Array<T, R>& a, const std::array<std::int64_t, R>& lb, const std::array<std::int64_t, R>& ub,
              std::string_view name, std::string_view procedure, std::string_view module) {
  guarded_allocate<T, R>(a, lb, ub, true, name, procedure, module);
}

/// ca_array without zeroing, for an array of numbers that is written in full
/// before it is read.
template <class T, int R>
void ca_array_unset(Array<T, R>& a, const std::array<std::int64_t, R>& lb, const std::array<std::int64_t, R>& ub,
                    std::string_view name, std::string_view procedure, std::string_view module) {
  guarded_allocate<T, R>(a, lb, ub, false, name, procedure, module);
}

/// Allocates an array of records (bounds 1..n, each record default-made);
/// a failure of the allocator is fatal as in ca_array. Records do not enter
/// the running count.
template <class T>
void ca_records(Array<T, 1>& a, std::int64_t n, std::string_view name, std::string_view procedure,
                std::string_view module) {
  try {
    a.allocate({1}, {n});
  } catch (const std::bad_alloc&) {
    allocate_error(n, name, procedure, module);
  } catch (const std::length_error&) {
    allocate_error(n, name, procedure, module);
  }
}

/// Releases `a`; releasing an array that is not allocated is fatal.
template <class T, int R>
void cd_array(Array<T, R>& a, std::string_view name, std::string_view procedure, std::string_view module) {
  if (!a.allocated()) deallocate_error(1, name, procedure, module);
  const std::int64_t count = a.size() * allocation_weight<T>();
  a.deallocate();
  add_allocated_memory(-count);
}

#define KORV_GUARDED_FAMILY(tname, T)                                                                 \
  inline void ca_##tname##_1d(Array<T, 1>& a, std::int64_t l1, std::int64_t u1, std::string_view n,   \
                              std::string_view p, std::string_view m) {                               \
    ca_array<T, 1>(a, {l1}, {u1}, n, p, m);                                                           \
  }                                                                                                   \
  inline void ca_##tname##_2d(Array<T, 2>& a, std::int64_t l1, std::int64_t u1, std::int64_t l2,      \
                              std::int64_t u2, std::string_view n, std::string_view p,                \
                              std::string_view m) {                                                   \
    ca_array<T, 2>(a, {l1, l2}, {u1, u2}, n, p, m);                                                   \
  }                                                                                                   \
  inline void ca_##tname##_3d(Array<T, 3>& a, std::int64_t l1, std::int64_t u1, std::int64_t l2,      \
                              std::int64_t u2, std::int64_t l3, std::int64_t u3, std::string_view n,  \
                              std::string_view p, std::string_view m) {                               \
    ca_array<T, 3>(a, {l1, l2, l3}, {u1, u2, u3}, n, p, m);                                           \
  }                                                                                                   \
  inline void cd_##tname##_1d(Array<T, 1>& a, std::string_view n, std::string_view p,                 \
                              std::string_view m) {                                                   \
    cd_array(a, n, p, m);                                                                             \
  }                                                                                                   \
  inline void cd_##tname##_2d(Array<T, 2>& a, std::string_view n, std::string_view p,                 \
                              std::string_view m) {                                                   \
    cd_array(a, n, p, m);                                                                             \
  }                                                                                                   \
  inline void cd_##tname##_3d(Array<T, 3>& a, std::string_view n, std::string_view p,                 \
                              std::string_view m) {                                                   \
    cd_array(a, n, p, m);                                                                             \
  }

KORV_GUARDED_FAMILY(integer, int)
KORV_GUARDED_FAMILY(logical, bool)
KORV_GUARDED_FAMILY(real, double)
KORV_GUARDED_FAMILY(complex, complex_t)

#undef KORV_GUARDED_FAMILY

}  // namespace korv
