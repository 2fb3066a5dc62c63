// The threads of the run: the count from the environment or the cores the process may use, and a
// pool of worker threads, started once and kept for the run, that share out independent tasks.
#include "core/threads_module.hpp"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "core/error_module.hpp"
#include "core/huge_pages_module.hpp"
#include "core/io_module.hpp"

// Thread count and kernel set of the OpenBLAS build the program is linked with.
extern "C" void openblas_set_num_threads(int n);
extern "C" char* openblas_get_corename(void);

namespace korv {

namespace {

constexpr std::string_view module_name = "threads_module";

/// Cores this process may be scheduled on (at least 1).
int usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) return std::max(1, CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

std::mutex count_mutex;
int configured_count = 0;

// OpenBLAS sizes a pool of its own threads from the environment when it is
// set up (all cores unless "OPENBLAS_NUM_THREADS" or "OMP_NUM_THREADS" says
// otherwise), and once started they spin for a while.
// Linked into the program, it is set up after this constructor, which has
// the earlier priority: it starts with one thread unless the user chose a
// count for it, and grows when a BlasThreads scope asks for more. Its
// threads spin after each call for 2^n cycles ("OPENBLAS_THREAD_TIMEOUT" n,
// 28 unless set: about 0.1 s) before they sleep; the calls of one solve follow
// each other within microseconds, so 2^20 cycles (some 0.3 ms) keep them warm
// through a solve, while after it they no longer spin on the cores the force
// step's threads take (on 216 atoms at the zone centre on 8 threads the
// process's processor time fell to 0.66 of the default's at the same wall
// time, medians of 15 runs in turns at a load of 9).
__attribute__((constructor(101))) void blas_pool_starts_small() {
  setenv("OPENBLAS_NUM_THREADS", "1", 0);
  setenv("OPENBLAS_THREAD_TIMEOUT", "20", 0);
}

// OpenBLAS runs every call on the calling thread unless a BlasThreads scope
// says otherwise: the k-point tasks call it at the same time, and a call that
// runs on one thread gives the same digits whatever the thread count. Set on
// first use of the threads (the thread count, a BlasThreads scope, or the
// question which solves ask first), not while the program is set up:
// OpenBLAS may not be set up yet then.
void blas_on_caller() {
  static const bool once = (openblas_set_num_threads(1), blas_buffers_on_huge_pages(1), true);
  (void)once;
}

/// Parts of one task shared with the other threads of its batch (share_parts).
struct PartSet {
  /// number of parts; the function that runs part p (1 .. n)
  int n = 0;
  const TaskRef<void(int)>* f = nullptr;
  /// next part to take (1 .. n + 1) and parts that have ended, under the pool's mutex
  int next = 1;
  int ended = 0;
  /// the exception of the lowest part that threw and its number (0: none yet)
  std::exception_ptr error;
  int error_part = 0;

  /// Keeps e when part p is the lowest that threw so far.
  void failed(int p, std::exception_ptr e) {
    if (error_part == 0 || p < error_part) {
      error = std::move(e);
      error_part = p;
    }
  }
};

class Pool;

/// The pool whose batch the calling thread is running a task of, if any.
thread_local Pool* batch_of_thread = nullptr;

/// Worker threads 1 .. n - 1 of the pool (slot 0 is the caller). One batch of
/// tasks runs at a time; tasks are taken in order under the pool's mutex. Only
/// the workers of the batch's slots are woken, and the batch ends when its
/// last task ends: a worker that wakes late (on a machine whose cores are
/// busy elsewhere) finds the tasks taken and is not waited for. A thread with
/// no task left helps with the parts that running tasks share (share_parts)
/// until every task of the batch has ended.
class Pool {
 public:
  ~Pool() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
      for (std::unique_ptr<Worker>& w : workers_) ++w->calls;
    }
    for (std::unique_ptr<Worker>& w : workers_) w->wake.notify_one();
    for (std::unique_ptr<Worker>& w : workers_) w->thread.join();
  }

  void run(int n_tasks, int n_slots, TaskRef<void(int, int)> f) {
    std::lock_guard<std::mutex> batch_lock(batch_mutex_);
    if (static_cast<int>(workers_.size()) < n_slots - 1) {
      while (static_cast<int>(workers_.size()) < n_slots - 1) {
        const int slot = static_cast<int>(workers_.size()) + 1;
        workers_.push_back(std::make_unique<Worker>());
        Worker* w = workers_.back().get();
        w->thread = std::thread([this, slot, w] { work(slot, *w); });
      }
      // A library buffer for every thread of the pool, the caller's included.
      blas_buffers_on_huge_pages(n_slots);
    }
    errors_.assign(static_cast<std::size_t>(n_tasks), nullptr);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      task_ = &f;
      n_tasks_ = n_tasks;
      active_slots_ = n_slots;
      next_ = 1;
      tasks_running_ = 0;
      for (int s = 1; s < n_slots; ++s) ++workers_[static_cast<std::size_t>(s - 1)]->calls;
    }
    for (int s = 1; s < n_slots; ++s) workers_[static_cast<std::size_t>(s - 1)]->wake.notify_one();
    // The caller returns from here when every task has been taken and has ended.
    take_tasks(0);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      task_ = nullptr;
      n_tasks_ = 0;
      active_slots_ = 0;
    }
    for (std::exception_ptr& e : errors_)
      if (e) std::rethrow_exception(e);
  }

  /// Runs the parts of `set` with the other threads of the batch; see share_parts.
  void share(PartSet& set) {
    std::unique_lock<std::mutex> lock(mutex_);
    open_.push_back(&set);
    help_.notify_all();
    // Own parts first, then those of other tasks while ours end elsewhere.
    while (set.ended < set.n) {
      PartSet* s = set.next <= set.n ? &set : open_part_set();
      if (s == nullptr) {
        help_.wait(lock);
        continue;
      }
      run_part(*s, lock);
    }
    open_.erase(std::find(open_.begin(), open_.end(), &set));
  }

 private:
  /// A worker thread and the calls to take part in batches it was given.
  struct Worker {
    std::thread thread;
    std::condition_variable wake;
    /// batches this worker was called to (and the pool's end), under mutex_
    long calls = 0;
  };

  /// An open part set with a part not yet taken, or null; under mutex_.
  PartSet* open_part_set() {
    for (PartSet* s : open_)
      if (s->next <= s->n) return s;
    return nullptr;
  }

  /// Takes the next part of s and runs it with the mutex released.
  void run_part(PartSet& s, std::unique_lock<std::mutex>& lock) {
    const int p = s.next++;
    lock.unlock();
    std::exception_ptr e;
    try {
      (*s.f)(p);
    } catch (...) {
      e = std::current_exception();
    }
    lock.lock();
    if (e) s.failed(p, std::move(e));
    ++s.ended;
    help_.notify_all();
  }

  /// Takes tasks of the running batch, then helps with shared parts, until
  /// every task of the batch has ended; returns at once when no batch runs
  /// on this slot (a worker that woke after its batch ended).
  void take_tasks(int slot) {
    batch_of_thread = this;
    std::unique_lock<std::mutex> lock(mutex_);
    while (task_ != nullptr && slot < active_slots_) {
      if (next_ <= n_tasks_) {
        const int t = next_++;
        ++tasks_running_;
        TaskRef<void(int, int)> f = *task_;
        lock.unlock();
        try {
          f(t, slot);
        } catch (...) {
          errors_[static_cast<std::size_t>(t - 1)] = std::current_exception();
        }
        lock.lock();
        --tasks_running_;
        help_.notify_all();
      } else if (PartSet* s = open_part_set()) {
        run_part(*s, lock);
      } else if (tasks_running_ > 0) {
        help_.wait(lock);
      } else {
        break;
      }
    }
    batch_of_thread = nullptr;
  }

  void work(int slot, Worker& w) {
    long seen = 0;
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(mutex_);
        w.wake.wait(lock, [&] { return w.calls != seen; });
        seen = w.calls;
        if (stop_) return;
      }
      take_tasks(slot);
    }
  }

  std::mutex batch_mutex_;
  std::mutex mutex_;
  /// woken when parts are shared, when a part ends and when a task ends
  std::condition_variable help_;
  /// part sets of the running tasks, under mutex_
  std::vector<PartSet*> open_;
  std::vector<std::unique_ptr<Worker>> workers_;
  std::vector<std::exception_ptr> errors_;
  /// the batch, under mutex_: its tasks (null when none runs), their number,
  /// its slots, the next task to take (1 .. n_tasks_ + 1) and the tasks
  /// taken and not yet ended
  const TaskRef<void(int, int)>* task_ = nullptr;
  int n_tasks_ = 0;
  int active_slots_ = 0;
  int next_ = 1;
  int tasks_running_ = 0;
  bool stop_ = false;
};

Pool& pool() {
  static Pool p;
  return p;
}

}  // namespace

int parse_thread_count(const char* text) {
  if (text == nullptr || *text == '\0') return 0;
  long v = 0;
  for (const char* c = text; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9') return 0;
    v = v * 10 + (*c - '0');
    if (v > 1 << 20) return 0;
  }
  return static_cast<int>(v);
}

int thread_count() {
  blas_on_caller();
  std::lock_guard<std::mutex> lock(count_mutex);
  if (configured_count > 0) return configured_count;
  const char* env = std::getenv("OMP_NUM_THREADS");
  if (env != nullptr) {
    const int n = parse_thread_count(env);
    if (n < 1)
      fatal_error(
          "OMP_NUM_THREADS = \"" + std::string(env) + "\" is not a positive integer (threads of the run)", -1,
          "thread_count", module_name);
    configured_count = n;
  } else {
    configured_count = usable_cores();
  }
  return configured_count;
}

void set_thread_count(int n) {
  std::lock_guard<std::mutex> lock(count_mutex);
  configured_count = std::max(1, n);
}

// The steps of blas_threads_by_order come from the generalised solve of
// diamond silicon supercells at Gamma (sp model, ions displaced from their
// sites), in place as the ground-state step calls it, on an 8-core machine:
// seconds on 1, 2, 4 and 8 library threads at the quietest times measured
// (the benchmark's floor tables, --benchmark_filter=floor/real, give them
// again beside the bare LAPACK routes):
//
//   order   1 thread      2      4      8   load
//     512     0.035   0.049  0.096  0.284    6
//     864     0.273      -   0.164      -    quiet
//    1024     0.209   0.180  0.184  0.176    8-9
//    2048     1.84       -   0.90   0.69     quiet
//    3072     5.45    3.29   2.08   1.56     quiet
//
// and whole static runs with forces on 8 threads of the machine, the solve on
// 4 and on 8 library threads (quiet):
//
//   order      4      8
//    3072    2.63   1.83
//    4000    4.33   3.09
//    4096    5.43   3.93
//
// Whole static runs with forces of single k-point supercells on 8 threads of
// the machine, the solve on 8 library threads against 4 (the ratio of their
// mean times, 6 to 16 runs of each taken in turns, one figure per series;
// load 2 to 4):
//
//   order   zone centre               (0.25, 0.25, 0.25)
//     512        -                         1.07
//     576        -                         0.97, 1.04, 1.03
//     768        -                         0.93, 0.90
//     864   1.03, 1.05, 0.97               0.91, 0.87
//    1024   1.00, 0.99                     0.86, 0.88
//    1152   0.98, 1.09, 1.02, 0.98         0.84
//    1280   1.00                             -
//    1344   0.95, 0.90                       -
//
// Below about 700 orders more threads are slower (the product sizes are too
// small to share); from the 216-atom cluster (864) on 4 pay, and from about
// 1300 on 8 do, the larger the order the more. A complex
// solve (a single k-point off the zone centre) does some four times the work
// of a real one of its order and pays from a lower order on (the program's
// solve at (0.3, 0.1, 0.2), load 4 to 6):
//
//   order   1 thread      2      3      4      6      8
//     256     0.016   0.014  0.017  0.016  0.024      -
//     512     0.099   0.078  0.072  0.067  0.074  0.101
//     864     0.377   0.234  0.199  0.173  0.220  0.199
//    1024     0.635   0.384  0.331  0.300  0.373  0.336
//
// so complex solves take 4 threads from order 450 (between the 64-atom and
// the 128-atom cell) and 8 from order 700, where the whole runs above gain
// more than that table of a loaded machine showed. On a
// machine whose cores are busy with other work every library thread count
// above one is slower (the threads wait for each other), which no rule of
// the order alone can see: OMP_NUM_THREADS then sets the count.
int blas_threads_for(int order, bool complex) {
  int threads = 1;
  for (const blas_order_step& step : complex ? std::span<const blas_order_step>(blas_threads_by_order_complex)
                                             : std::span<const blas_order_step>(blas_threads_by_order))
    if (order >= step.from) threads = step.threads;
  return std::min(thread_count(), threads);
}

namespace {
/// Threads of the library calls while a BlasThreads scope is alive, else 1.
std::atomic<int> blas_threads_now{1};
/// The most threads a BlasThreads scope has asked of the library so far.
std::atomic<int> blas_threads_most{1};
}  // namespace

BlasThreads::BlasThreads(int n) : active_(n > 1) {
  blas_on_caller();
  if (!active_) return;
  // The library starts the threads of a count the first time it is asked
  // for, and each takes the first free work buffer for its life: the first n
  // free ones are offered huge pages before, so that the new threads touch
  // their panels a huge page at a time, as the callers' threads do.
  int most = blas_threads_most.load(std::memory_order_relaxed);
  while (n > most && !blas_threads_most.compare_exchange_weak(most, n, std::memory_order_relaxed)) {
  }
  if (n > most) blas_buffers_on_huge_pages(n);
  openblas_set_num_threads(n);
  blas_threads_now.store(n, std::memory_order_relaxed);
}

BlasThreads::~BlasThreads() {
  if (!active_) return;
  openblas_set_num_threads(1);
  blas_threads_now.store(1, std::memory_order_relaxed);
}

BlasOnCallers::BlasOnCallers() : restore_(blas_threads_active()) {
  if (restore_ <= 1) return;
  openblas_set_num_threads(1);
  blas_threads_now.store(1, std::memory_order_relaxed);
}

BlasOnCallers::~BlasOnCallers() {
  if (restore_ <= 1) return;
  openblas_set_num_threads(restore_);
  blas_threads_now.store(restore_, std::memory_order_relaxed);
}

std::string blas_kernel_name() {
  const char* name = openblas_get_corename();
  return name != nullptr ? name : "unknown";
}

int blas_threads_active() {
  blas_on_caller();
  return blas_threads_now.load(std::memory_order_relaxed);
}

// Molecular dynamics at the zone centre, whole runs on 8 threads against 1
// thread, median of 5 to 9 paired runs on this 8-core machine with a load
// average of 20 to 35 from other builds (whole-process wall time; the work of
// one pass over the rows of the force step as estimated by the callers):
//
//   run                          row-pass work   1 thread   8 threads / 1 thread
//                                                           no bound   2e6 per thread
//   Ti4C4 cluster, 300 steps         2.3e5       0.82 s       1.72       0.99
//   Si64, 200 steps                  1.6e7       4.45 s       1.2 (*)    0.99
//
// (*) 1.23 at 40 steps; the eigen-solve of order 256, on one thread either
// way, is most of a step there. Waking the pool for a pass of a few hundred
// microseconds costs more than the pass; from some 2e6 operations a thread
// the passes gain or break even, and the bound keeps the small runs on one.
int parallel_slots(int n_tasks, int max_slots, double work) {
  if (n_tasks <= 1 || debug > 0) return 1;
  int slots = std::max(1, std::min({max_slots, thread_count(), n_tasks}));
  if (work >= 0.0)
    slots = std::max(1, std::min(slots, static_cast<int>(std::min(work / parallel_min_work, 1.0e6))));
  return slots;
}

bool in_parallel_task() { return batch_of_thread != nullptr; }

void share_parts(int n_parts, TaskRef<void(int part)> part) {
  if (n_parts < 1) return;
  PartSet set;
  set.n = n_parts;
  set.f = &part;
  if (batch_of_thread != nullptr && n_parts > 1) {
    batch_of_thread->share(set);
  } else {
    for (int p = 1; p <= n_parts; ++p) {
      try {
        part(p);
      } catch (...) {
        set.failed(p, std::current_exception());
      }
    }
  }
  if (set.error) std::rethrow_exception(set.error);
}

void parallel_for(int n_tasks, TaskRef<void(int task, int slot)> f, int max_slots, double work) {
  if (n_tasks < 1) return;
  const int n_slots = parallel_slots(n_tasks, max_slots, work);
  if (n_slots == 1) {
    for (int t = 1; t <= n_tasks; ++t) f(t, 0);
    return;
  }
  pool().run(n_tasks, n_slots, f);
}

}  // namespace korv
