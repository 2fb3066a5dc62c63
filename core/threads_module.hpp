// The threads of the run: how many there are, and independent tasks (the k-points of one step)
// run on them, each thread with work storage of its own.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

namespace korv {

/// A callable handed to a routine for the length of the call (the routines
/// that schedule work on the run's threads, the solver's reload and its
/// finished columns): it refers to the caller's callable (a lambda, a
/// std::function) and never copies it, so handing it on takes no heap
/// memory, whatever the callable captures. The callable must outlive it: a
/// lambda written in a call's arguments lives until the call returns, but
/// one written where a TaskRef is declared is gone at the end of that line,
/// so a TaskRef kept in a variable refers to a named callable.
template <class Signature>
class TaskRef;

template <class R, class... Args>
class TaskRef<R(Args...)> {
 public:
  /// Refers to f, which must outlive this TaskRef (implicit, so that a
  /// lambda is handed on where a TaskRef is asked for).
  template <class F, std::enable_if_t<!std::is_same_v<std::remove_cvref_t<F>, TaskRef> &&
                                          std::is_invocable_r_v<R, F&, Args...>,
                                      int> = 0>
  TaskRef(F&& f) noexcept
      : callable_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
        call_([](void* c, Args... args) -> R {
          return std::invoke(*static_cast<std::add_pointer_t<std::remove_reference_t<F>>>(c),
                             std::forward<Args>(args)...);
        }) {}

  R operator()(Args... args) const { return call_(callable_, std::forward<Args>(args)...); }

 private:
  void* callable_;
  R (*call_)(void*, Args...);
};

/// Number of threads the run uses: "OMP_NUM_THREADS" when it is set (a
/// positive integer; anything else is a fatal error naming the variable),
/// otherwise the number of cores the process may run on. Read once, on the
/// first call, unless set_thread_count fixed it before.
int thread_count();

/// Fixes the thread count from now on (n >= 1), in place of the environment.
void set_thread_count(int n);

/// Parses a value of "OMP_NUM_THREADS": the positive integer it holds, or 0
/// when it is empty, not a plain decimal integer or not positive.
int parse_thread_count(const char* text);

/// From the matrix order `from` on, an eigen-solve outside the k-point
/// tasks runs on at most `threads` threads of the BLAS and LAPACK library.
struct blas_order_step {
  int from = 1;
  int threads = 1;
};

/// The steps in ascending order, measured on the generalised solve of
/// silicon in place, as the ground-state step calls it (the tables stand
/// beside blas_threads_for in threads_module.cpp): real matrices (the zone
/// centre), and complex ones, whose solve of the same order takes some four
/// times the work and shares it from a lower order on.
inline constexpr blas_order_step blas_threads_by_order[] = {{1, 1}, {700, 4}, {1300, 8}};
inline constexpr blas_order_step blas_threads_by_order_complex[] = {{1, 1}, {450, 4}, {700, 8}};

/// Threads of one eigen-solve of order `order` (complex or real matrices)
/// outside the k-point tasks: the step of blas_threads_by_order(_complex)
/// the order falls in, at most thread_count().
int blas_threads_for(int order, bool complex);

/// Name of the kernel set the BLAS library runs (its processor type).
std::string blas_kernel_name();

/// The threads the library calls run on now: n inside a BlasThreads scope
/// of n > 1 threads, else 1.
int blas_threads_active();

/// For its lifetime the BLAS and LAPACK calls of the calling thread run on n
/// threads (n > 1); otherwise, and after it, every call runs on the thread
/// that makes it.
class BlasThreads {
 public:
  explicit BlasThreads(int n);
  ~BlasThreads();
  BlasThreads(const BlasThreads&) = delete;
  BlasThreads& operator=(const BlasThreads&) = delete;

 private:
  bool active_;
};

/// For its lifetime every BLAS and LAPACK call runs on the thread that makes
/// it, also inside a BlasThreads scope, so that tasks of parallel_for can call
/// the library side by side; the scope's thread count comes back after it.
class BlasOnCallers {
 public:
  BlasOnCallers();
  ~BlasOnCallers();
  BlasOnCallers(const BlasOnCallers&) = delete;
  BlasOnCallers& operator=(const BlasOnCallers&) = delete;

 private:
  int restore_;
};

/// Work that each thread of a parallel_for must get at least, in the units of
/// the callers' estimates (about one floating-point operation each): waking a
/// thread of the pool and waiting for it costs some tens of microseconds, so
/// a loop of less work runs on fewer threads, down to the calling thread
/// alone. Measured on molecular dynamics of silicon (the table stands beside
/// parallel_slots in threads_module.cpp).
inline constexpr double parallel_min_work = 2.0e6;

/// Runs f(task, slot) for task = 1 .. n_tasks on min(max_slots, thread_count(),
/// n_tasks, work / parallel_min_work) threads (at least 1; `work`, the
/// estimated work of all tasks together, negative when unknown, which puts no
/// bound); `slot` (0 .. slots - 1) numbers the thread, slot 0 being
/// the calling thread, so that work storage indexed by slot or kept per thread
/// is never shared by two running tasks. Which thread runs which task is not
/// fixed: a task must write only storage of its own task or slot. Returns when
/// every task has ended; when tasks threw, the exception of the lowest task
/// number is rethrown. With tracing on (debug > 0) the tasks run one after
/// another in order on the calling thread, as with one thread.
void parallel_for(int n_tasks, TaskRef<void(int task, int slot)> f, int max_slots = 1 << 30,
                  double work = -1.0);

/// Whether the calling thread runs a task of parallel_for now (a batch of
/// the pool is running on it); parallel_for may not be called there.
bool in_parallel_task();

/// Number of slots that parallel_for(n_tasks, f, max_slots, work) runs on.
int parallel_slots(int n_tasks, int max_slots = 1 << 30, double work = -1.0);

/// Runs part(p) for p = 1 .. n_parts and returns when every part has ended.
/// Called from a task of parallel_for, the parts are shared with the threads
/// of the same parallel_for that have no task left to take (and with other
/// tasks waiting for parts of their own), so a task whose work splits into
/// independent pieces late in its run need not leave the other threads idle;
/// the calling task runs its own parts as well. Anywhere else the parts run
/// in order on the calling thread. Which thread runs which part is not fixed:
/// a part must write only storage of its own part, and must not call
/// parallel_for. When parts threw, the exception of the lowest part number is
/// rethrown after all of them ran.
void share_parts(int n_parts, TaskRef<void(int part)> part);

}  // namespace korv
