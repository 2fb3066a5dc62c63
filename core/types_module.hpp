// Column-major arrays with per-dimension lower bounds, the one array type of the program.
#pragma once

#include <algorithm>
#include <array>
#include <cassert>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <span>
#include <stdexcept>
#include <type_traits>

#include <sys/mman.h>

namespace korv {

using complex_t = std::complex<double>;

// Shape and bounds asserts: on in the checked build and in any build with
// asserts (a Debug build), off in an optimised build without checks.
#if defined(KORV_BOUNDS_CHECK) || !defined(NDEBUG)
#define KORV_ASSERT(cond) assert(cond)
#else
#define KORV_ASSERT(cond) ((void)0)
#endif

namespace detail {

/// Storage of plain element types (numbers, flags): raw memory, so that an
/// array about to be overwritten need not be zeroed first. A block of less
/// than 1 MB comes from the C heap. A larger one is mapped on its own,
/// aligned to 2 MB and offered huge pages, whose first touch costs a
/// fraction of that of 4 KB pages; being mapped, it never lies in the heap
/// between small blocks, and its pages go back to the system when it is
/// freed. A tail of less than 1 MB past the block's last whole huge page
/// stays on 4 KB pages; a longer one is rounded up to a huge page. So no
/// block is resident by more than 1 MB beyond its size.
struct raw_block {
  void* p = nullptr;
  /// bytes mapped at p; 0 for a block of the heap
  std::size_t mapped = 0;
};

/// Largest block raw_allocate serves, bytes; a larger request fails with
/// std::bad_alloc, as one the system cannot serve does. Unlimited in the
/// program; the fuzz targets lower it to the limit they set for every single
/// request, before any array is made.
inline std::size_t max_block_bytes = SIZE_MAX;

inline raw_block raw_allocate(std::size_t bytes) {
  constexpr std::size_t huge = std::size_t{2} << 20, half = huge / 2;
  if (bytes > max_block_bytes) throw std::bad_alloc();
  if (bytes == 0) bytes = 1;
  if (bytes < half) {
    void* p = std::malloc(bytes);
    if (p == nullptr) throw std::bad_alloc();
    return {p, 0};
  }
  const std::size_t whole = bytes / huge * huge;
  const std::size_t advised = bytes - whole >= half ? whole + huge : whole;
#if defined(__SANITIZE_ADDRESS__)
  // Under the address sanitizer the block comes from its allocator, which
  // guards the bytes past each block, laid out the same way.
  void* a = nullptr;
  if (posix_memalign(&a, huge, std::max(bytes, advised)) != 0) throw std::bad_alloc();
#ifdef MADV_HUGEPAGE
  madvise(a, advised, MADV_HUGEPAGE);
#endif
  return {a, 0};
#else
  constexpr std::size_t page = 4096;
  const std::size_t length = std::max(advised, (bytes + page - 1) / page * page);
  if (length > SIZE_MAX - huge) throw std::bad_alloc();
  // Mapped with a huge page of room, of which the part before the first
  // 2 MB boundary and the part past the block are given back at once.
  void* m = mmap(nullptr, length + huge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (m == MAP_FAILED) throw std::bad_alloc();
  const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(m);
  const std::uintptr_t aligned = (start + huge - 1) / huge * huge;
  if (aligned > start) munmap(m, aligned - start);
  const std::size_t after = start + length + huge - (aligned + length);
  if (after > 0) munmap(reinterpret_cast<void*>(aligned + length), after);
  void* p = reinterpret_cast<void*>(aligned);
#ifdef MADV_HUGEPAGE
  if (advised > 0) madvise(p, advised, MADV_HUGEPAGE);
#endif
  return {p, length};
#endif
}

inline void raw_free(void* p, std::size_t mapped) noexcept {
  if (p == nullptr) return;
  if (mapped > 0)
    munmap(p, mapped);
  else
    std::free(p);
}

}  // namespace detail

/// Owning column-major array of rank R with lower bounds (default 1). The
/// storage is one contiguous block, so data() and the leading dimension can be
/// handed to BLAS and LAPACK directly. Elements are zeroed on allocation
/// (allocate_uninitialised leaves plain elements as they come).
template <class T, int R>
class Array {
  static_assert(R >= 1 && R <= 4, "ranks 1 to 4");
  /// Elements that live in raw memory: numbers and flags (implicit-lifetime types).
  static constexpr bool plain = std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>;

 public:
  using value_type = T;
  using index = std::int64_t;

  Array() = default;

  /// Bounds 1..n_k in each dimension.
  template <class... N>
    requires(sizeof...(N) == R)
  explicit Array(N... n) {
    std::array<index, R> lb;
    lb.fill(1);
    allocate(lb, std::array<index, R>{static_cast<index>(n)...});
  }

  Array(const Array& o) { copy_from(o); }
  Array& operator=(const Array& o) {
    if (this != &o) copy_from(o);
    return *this;
  }
  Array(Array&& o) noexcept { take(o); }
  Array& operator=(Array&& o) noexcept {
    if (this != &o) take(o);
    return *this;
  }

  /// Sizes the array to lb_k..ub_k per dimension and zeroes it; an upper bound
  /// of lb-1 gives an empty dimension.
  void allocate(const std::array<index, R>& lb, const std::array<index, R>& ub) { shape(lb, ub, true); }

  /// The same without zeroing, for an array that is written in full before it
  /// is read: the elements are unspecified until then. Plain element types only.
  void allocate_uninitialised(const std::array<index, R>& lb, const std::array<index, R>& ub) {
    static_assert(plain, "only arrays of numbers and flags may start unset");
    shape(lb, ub, false);
  }

  /// Takes the storage of `from` (an array of numbers or flags of any type and
  /// rank) with the bounds lb_k..ub_k, when it holds their element count
  /// (its capacity() in bytes), and returns true: `from` is left unallocated
  /// and the elements are unspecified. Returns false, both arrays left as they
  /// were, when this array is allocated, `from` is not, or its storage is too
  /// small. Plain element types only.
  template <class U, int Q>
  bool take_storage(Array<U, Q>& from, const std::array<index, R>& lb, const std::array<index, R>& ub) {
    static_assert(plain && Array<U, Q>::plain, "only storage of numbers and flags changes hands");
    static_assert(alignof(T) <= alignof(U), "the storage must be aligned for the new elements");
    index n = 1;
    for (int d = 0; d < R; ++d)
      if (__builtin_mul_overflow(n, std::max<index>(0, ub[d] - lb[d] + 1), &n)) return false;
    if (allocated_ || !from.allocated_) return false;
    const index room = from.capacity_ * static_cast<index>(sizeof(U)) / static_cast<index>(sizeof(T));
    if (n > room) return false;
    const std::size_t mapped = from.data_.get_deleter().mapped;
    U* storage = from.data_.release();
    from.deallocate();
    data_.reset(reinterpret_cast<T*>(storage));
    data_.get_deleter().mapped = mapped;
    set_bounds(lb, ub);
    size_ = n;
    capacity_ = room;
    allocated_ = true;
    return true;
  }

 private:
  /// Frees what new_storage gave.
  struct Release {
    /// bytes mapped for a block of its own; 0 for one of the heap
    std::size_t mapped = 0;
    void operator()(T* p) const noexcept {
      if constexpr (plain)
        detail::raw_free(p, mapped);
      else
        delete[] p;
    }
  };

  void shape(const std::array<index, R>& lb, const std::array<index, R>& ub, bool zero) {
    // An element count beyond 64 bits, or storage the allocator cannot give,
    // cannot be allocated; the array is then left as it was.
    index n = 1;
    for (int d = 0; d < R; ++d)
      if (__builtin_mul_overflow(n, std::max<index>(0, ub[d] - lb[d] + 1), &n))
        throw std::length_error("Array: element count overflows");
    Release release;
    T* storage = new_storage(n, release);
    set_bounds(lb, ub);
    data_.reset(storage);
    data_.get_deleter() = release;
    if (zero) clear(data_.get(), n);
    size_ = n;
    capacity_ = n;
    allocated_ = true;
  }

  /// Bounds, extents, strides and offset of the shape lb..ub.
  void set_bounds(const std::array<index, R>& lb, const std::array<index, R>& ub) {
    for (int d = 0; d < R; ++d) {
      lb_[d] = lb[d];
      ext_[d] = std::max<index>(0, ub[d] - lb[d] + 1);
    }
    stride_[0] = 1;
    for (int d = 1; d < R; ++d) stride_[d] = stride_[d - 1] * ext_[d - 1];
    offset_ = 0;
    for (int d = 0; d < R; ++d) offset_ += lb_[d] * stride_[d];
  }

  /// Storage for n elements, and in `release` how to free it.
  static T* new_storage(index n, Release& release) {
    if constexpr (plain) {
      const std::size_t count = static_cast<std::size_t>(n);
      if (count > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
      const detail::raw_block b = detail::raw_allocate(count * sizeof(T));
      release.mapped = b.mapped;
      return static_cast<T*>(b.p);
    } else {
      return new T[static_cast<std::size_t>(n)]();
    }
  }

  static void clear(T* p, index n) {
    if constexpr (plain) {
      // All-zero bytes are the value zero of every plain element type used.
      std::memset(static_cast<void*>(p), 0, static_cast<std::size_t>(n) * sizeof(T));
    }
  }

 public:

  /// Releases the storage; the array is then unallocated.
  void deallocate() {
    data_.reset();
    size_ = 0;
    capacity_ = 0;
    ext_.fill(0);
    allocated_ = false;
  }

  bool allocated() const { return allocated_; }
  index size() const { return size_; }
  /// Elements the storage holds: size(), or more for storage taken from a larger array (take_storage).
  index capacity() const { return capacity_; }
  index extent(int d) const { return ext_[d - 1]; }
  index lbound(int d) const { return lb_[d - 1]; }
  index ubound(int d) const { return lb_[d - 1] + ext_[d - 1] - 1; }
  /// Leading dimension for BLAS/LAPACK.
  int ld() const { return static_cast<int>(std::max<index>(1, ext_[0])); }

  T* data() { return data_.get(); }
  const T* data() const { return data_.get(); }
  std::span<T> flat() { return {data_.get(), static_cast<std::size_t>(size_)}; }
  std::span<const T> flat() const { return {data_.get(), static_cast<std::size_t>(size_)}; }

  template <class... I>
    requires(sizeof...(I) == R)
  T& operator()(I... i) {
    return data_[linear(static_cast<index>(i)...)];
  }
  template <class... I>
    requires(sizeof...(I) == R)
  const T& operator()(I... i) const {
    return data_[linear(static_cast<index>(i)...)];
  }

  /// Pointer to the element at the given indices (a column start, say).
  template <class... I>
    requires(sizeof...(I) == R)
  T* ptr(I... i) {
    return data_.get() + linear(static_cast<index>(i)...);
  }
  template <class... I>
    requires(sizeof...(I) == R)
  const T* ptr(I... i) const {
    return data_.get() + linear(static_cast<index>(i)...);
  }

  void fill(const T& v) { std::fill(data_.get(), data_.get() + size_, v); }

 private:
  template <class... I>
  index linear(I... i) const {
    const index idx[R] = {i...};
    index p = -offset_;
    for (int d = 0; d < R; ++d) {
      KORV_ASSERT(idx[d] >= lb_[d] && idx[d] < lb_[d] + ext_[d]);
      p += idx[d] * stride_[d];
    }
    return p;
  }

  // Bounds, extents, strides and size of o, without the storage.
  void copy_shape(const Array& o) noexcept {
    lb_ = o.lb_;
    ext_ = o.ext_;
    stride_ = o.stride_;
    offset_ = o.offset_;
    size_ = o.size_;
    allocated_ = o.allocated_;
  }

  // Moves the storage of o here and leaves o unallocated.
  void take(Array& o) noexcept {
    data_ = std::move(o.data_);
    copy_shape(o);
    capacity_ = o.capacity_;
    o.deallocate();
  }

  // Storage of the same size is reused, so a copy refreshed step after step
  // allocates nothing.
  void copy_from(const Array& o) {
    const bool reuse = allocated_ && o.allocated_ && size_ == o.size_;
    // New storage comes first: if it cannot be had, the array is left as it was.
    if (o.allocated_ && !reuse) {
      Release release;
      T* storage = new_storage(o.size_, release);
      data_.reset(storage);
      data_.get_deleter() = release;
      capacity_ = o.size_;
    }
    copy_shape(o);
    if (o.allocated_) {
      std::copy(o.data_.get(), o.data_.get() + size_, data_.get());
    } else {
      data_.reset();
      capacity_ = 0;
    }
  }

  template <class, int>
  friend class Array;

  std::unique_ptr<T[], Release> data_;
  std::array<index, R> lb_{};
  std::array<index, R> ext_{};
  std::array<index, R> stride_{};
  index offset_ = 0;
  index size_ = 0;
  /// elements the storage holds (>= size_)
  index capacity_ = 0;
  bool allocated_ = false;
};

using IntArray1 = Array<int, 1>;
using IntArray2 = Array<int, 2>;
using IntArray3 = Array<int, 3>;
using LogArray1 = Array<bool, 1>;
using LogArray2 = Array<bool, 2>;
using LogArray3 = Array<bool, 3>;
using RealArray1 = Array<double, 1>;
using RealArray2 = Array<double, 2>;
using RealArray3 = Array<double, 3>;
using ComplexArray1 = Array<complex_t, 1>;
using ComplexArray2 = Array<complex_t, 2>;
using ComplexArray3 = Array<complex_t, 3>;

}  // namespace korv
