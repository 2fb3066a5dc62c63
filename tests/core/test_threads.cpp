// Tests of the thread count and of the tasks shared out over the threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/error_module.hpp"
#include "core/io_module.hpp"
#include "core/lapack_module.hpp"
#include "core/threads_module.hpp"
#include "core/types_module.hpp"

namespace korv {
namespace {

struct CountCase {
  const char* text;
  int value;  // 0: refused
};

TEST(ThreadCount, OnlyPlainPositiveIntegersAreCounts) {
  const CountCase cases[] = {{"1", 1},
                             {"3", 3},
                             {"64", 64},
                             {"0", 0},
                             {"-2", 0},
                             {"2.5", 0},
                             {"abc", 0},
                             {"", 0},
                             {" 4", 0},
                             {"4 ", 0},
                             {"+4", 0},
                             {"4,2", 0},
                             {"99999999999999999999", 0}};
  for (const CountCase& c : cases) EXPECT_EQ(parse_thread_count(c.text), c.value) << '"' << c.text << '"';
  EXPECT_EQ(parse_thread_count(nullptr), 0);
}

/// Restores the thread count and the trace level after each test.
class ParallelFor : public ::testing::Test {
 protected:
  void SetUp() override { debug = 0; }
  void TearDown() override {
    set_thread_count(saved_);
    debug = 0;
  }
  int saved_ = thread_count();
};

// The library threads of one solve: one for the small orders where more only
// wait for each other (an 8-atom or 100-atom run), several from the order of a
// 216-atom cluster on, more for the larger orders, and never more than the
// run's threads.
TEST_F(ParallelFor, LibraryThreadsOfOneSolveFollowTheOrderAndTheThreadCount) {
  struct Case {
    int threads, order, expected;
  };
  const Case cases[] = {{8, 1, 1},    {8, 32, 1},   {8, 400, 1},   {8, 699, 1},   {8, 864, 4},  {8, 1299, 4},
                        {8, 1300, 8}, {8, 2048, 8}, {8, 3000, 8},  {8, 4096, 8},  {16, 2048, 8}, {16, 8000, 8},
                        {3, 864, 3},  {3, 2048, 3}, {2, 4096, 2},  {1, 864, 1},   {1, 4096, 1},  {2, 500, 1}};
  for (const Case& c : cases) {
    set_thread_count(c.threads);
    EXPECT_EQ(blas_threads_for(c.order, false), c.expected) << c.threads << " threads, order " << c.order;
  }
  // A complex solve of the same order does four times the work: it shares it
  // from a lower order on (a 128-atom cell off the zone centre), and over all
  // eight threads from order 700.
  const Case complex_cases[] = {{8, 256, 1}, {8, 449, 1},  {8, 512, 4},  {8, 699, 4}, {8, 700, 8},
                                {8, 864, 8}, {8, 2048, 8}, {3, 864, 3},  {2, 512, 2}, {1, 864, 1}};
  for (const Case& c : complex_cases) {
    set_thread_count(c.threads);
    EXPECT_EQ(blas_threads_for(c.order, true), c.expected)
        << c.threads << " threads, complex order " << c.order;
  }
  // Whatever the order, at least one thread and at most the run's, and a
  // complex solve never on fewer than a real one of its order.
  for (const int threads : {1, 2, 5, 8}) {
    set_thread_count(threads);
    for (int order = 1; order <= 10000; order += 37) {
      const int t = blas_threads_for(order, false);
      EXPECT_TRUE(t >= 1 && t <= threads) << threads << " threads, order " << order << ": " << t;
      EXPECT_GE(blas_threads_for(order, true), t) << threads << " threads, order " << order;
      EXPECT_LE(blas_threads_for(order, true), threads) << threads << " threads, order " << order;
    }
  }
}

TEST_F(ParallelFor, EveryTaskRunsOnceWithAtMostTheThreadCountAtATime) {
  set_thread_count(3);
  constexpr int n = 9;
  std::vector<std::atomic<int>> runs(n);
  std::atomic<int> running{0}, most{0}, arrived{0};
  std::mutex m;
  std::set<std::thread::id> ids;
  parallel_for(n, [&](int task, int slot) {
    const int now = ++running;
    int seen = most.load();
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    EXPECT_GE(slot, 0);
    EXPECT_LT(slot, 3);
    ++runs[static_cast<std::size_t>(task - 1)];
    {
      std::lock_guard<std::mutex> lock(m);
      ids.insert(std::this_thread::get_id());
    }
    // The first three tasks wait for each other: three run at once.
    if (task <= 3) {
      ++arrived;
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (arrived.load() < 3 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    }
    --running;
  });
  for (int t = 0; t < n; ++t) EXPECT_EQ(runs[static_cast<std::size_t>(t)].load(), 1) << "task " << t + 1;
  EXPECT_EQ(most.load(), 3);
  EXPECT_EQ(ids.size(), 3u);
  EXPECT_EQ(parallel_slots(n), 3);
}

// A loop of little work runs on fewer threads, each getting at least
// parallel_min_work of it; unknown work puts no bound. Every task still runs
// once, on the slots the count allows.
TEST_F(ParallelFor, LittleWorkRunsOnFewerThreads) {
  set_thread_count(8);
  struct Case {
    double work;
    int slots;
  };
  for (const Case& c : {Case{-1.0, 8}, Case{0.0, 1}, Case{0.5 * parallel_min_work, 1},
                        Case{3.5 * parallel_min_work, 3}, Case{100.0 * parallel_min_work, 8}}) {
    SCOPED_TRACE(c.work);
    EXPECT_EQ(parallel_slots(16, 1 << 30, c.work), c.slots);
    std::vector<std::atomic<int>> runs(16);
    std::atomic<int> highest_slot{0};
    parallel_for(
        16,
        [&](int task, int slot) {
          ++runs[static_cast<std::size_t>(task - 1)];
          int seen = highest_slot.load();
          while (slot > seen && !highest_slot.compare_exchange_weak(seen, slot)) {
          }
        },
        1 << 30, c.work);
    for (int t = 0; t < 16; ++t) EXPECT_EQ(runs[static_cast<std::size_t>(t)].load(), 1) << "task " << t + 1;
    EXPECT_LT(highest_slot.load(), c.slots);
  }
}

TEST_F(ParallelFor, MoreThreadsThanTasksRunsEveryTaskAtOnce) {
  set_thread_count(8);
  EXPECT_EQ(parallel_slots(2), 2);
  EXPECT_EQ(parallel_slots(20, 4), 4);
  EXPECT_EQ(parallel_slots(1), 1);
  std::vector<int> slot_of(2, -1);
  std::atomic<int> arrived{0};
  parallel_for(2, [&](int task, int slot) {
    slot_of[static_cast<std::size_t>(task - 1)] = slot;
    // Each task waits for the other: both run at the same time.
    ++arrived;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (arrived.load() < 2 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  });
  EXPECT_EQ(arrived.load(), 2);
  EXPECT_NE(slot_of[0], slot_of[1]);
  EXPECT_LT(std::max(slot_of[0], slot_of[1]), 2);
}

TEST_F(ParallelFor, ASlotIsAlwaysTheSameThreadAndSlotZeroTheCaller) {
  set_thread_count(4);
  std::vector<std::thread::id> thread_of_slot(4);
  std::mutex m;
  bool consistent = true;
  for (int round = 0; round < 5; ++round)
    parallel_for(12, [&](int, int slot) {
      std::lock_guard<std::mutex> lock(m);
      std::thread::id& id = thread_of_slot[static_cast<std::size_t>(slot)];
      if (id == std::thread::id()) id = std::this_thread::get_id();
      consistent = consistent && id == std::this_thread::get_id();
    });
  EXPECT_TRUE(consistent);
  if (thread_of_slot[0] != std::thread::id()) {
    EXPECT_EQ(thread_of_slot[0], std::this_thread::get_id());
  }
}

/// One mapping of this process as /proc/self/smaps lists it.
struct Mapping {
  /// its addresses, lo .. hi - 1
  std::uintptr_t lo = 0, hi = 0;
  /// no file or name behind it
  bool anonymous = false;
  /// resident size, kB
  long rss_kb = 0;
  /// its "VmFlags", each between blanks
  std::string flags;
};

std::vector<Mapping> mappings() {
  std::ifstream smaps("/proc/self/smaps");
  std::vector<Mapping> found;
  for (std::string line; std::getline(smaps, line);) {
    std::istringstream fields(line);
    std::string first, perms, offset, device, inode, path;
    fields >> first;
    if (first.find('-') != std::string::npos && first.back() != ':') {
      fields >> perms >> offset >> device >> inode >> path;
      Mapping m;
      m.lo = std::stoull(first.substr(0, first.find('-')), nullptr, 16);
      m.hi = std::stoull(first.substr(first.find('-') + 1), nullptr, 16);
      m.anonymous = path.empty();
      found.push_back(m);
    } else if (!found.empty() && first == "Rss:") {
      fields >> found.back().rss_kb;
    } else if (!found.empty() && first == "VmFlags:") {
      found.back().flags = line.substr(8) + " ";
    }
  }
  return found;
}

/// The "VmFlags" of the mapping of this process that holds address a ("" if none).
std::string vm_flags_at(std::uintptr_t a) {
  for (const Mapping& m : mappings())
    if (m.lo <= a && a < m.hi) return m.flags;
  return "";
}

// OpenBLAS's own work buffers, one per calling thread, are offered huge
// pages for every slot of the pool: "hg" among the flags of the mapping that
// holds each buffer from its first 2 MB boundary on.
extern "C" void* blas_memory_alloc(int) __attribute__((weak));
extern "C" int blas_memory_free(void*) __attribute__((weak));

TEST_F(ParallelFor, LibraryWorkBuffersOfEverySlotAreOfferedHugePages) {
  if (blas_memory_alloc == nullptr || blas_memory_free == nullptr)
    GTEST_SKIP() << "no buffer allocator exported";
  set_thread_count(3);
  parallel_for(3, [](int, int) {});
  std::vector<void*> held;
  for (int i = 0; i < 3; ++i) held.push_back(blas_memory_alloc(0));
  constexpr std::uintptr_t huge = std::uintptr_t{2} << 20;
  for (void* p : held) {
    ASSERT_NE(p, nullptr);
    const std::uintptr_t start = (reinterpret_cast<std::uintptr_t>(p) + huge - 1) & ~(huge - 1);
    EXPECT_NE(vm_flags_at(start).find(" hg "), std::string::npos) << "buffer at " << p;
  }
  for (void* p : held) blas_memory_free(p);
}

/// The anonymous mappings of this process with more than min_kb resident
/// that are not offered huge pages, each by its range (lo, hi).
std::set<std::pair<std::uintptr_t, std::uintptr_t>> resident_on_small_pages(long min_kb) {
  std::set<std::pair<std::uintptr_t, std::uintptr_t>> found;
  for (const Mapping& m : mappings())
    if (m.anonymous && m.rss_kb > min_kb && m.flags.find(" hg ") == std::string::npos)
      found.insert({m.lo, m.hi});
  return found;
}

// The library starts threads of its own the first time a solve asks for more
// than one, and each takes a work buffer for good: those too are offered huge
// pages, so a product on four threads leaves no new mapping resident on 4 KB
// pages (its matrices of 2 MB are arrays offered huge pages whole).
TEST_F(ParallelFor, TheLibrarysOwnThreadsPackIntoBuffersOfferedHugePages) {
  if (blas_memory_alloc == nullptr || blas_memory_free == nullptr)
    GTEST_SKIP() << "no buffer allocator exported";
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator grows mappings of its own on 4 KB pages";
#endif
  set_thread_count(4);
  constexpr int n = 512;
  RealArray2 a(n, n), b(n, n), c(n, n);
  for (int j = 1; j <= n; ++j)
    for (int i = 1; i <= n; ++i) {
      a(i, j) = 1.0 / (i + j);
      b(i, j) = (i == j) ? 2.0 : 0.0;
    }
  const auto before = resident_on_small_pages(256);
  {
    BlasThreads library(4);
    blas_gemm('N', 'N', n, n, n, 1.0, a.data(), n, b.data(), n, 0.0, c.data(), n);
  }
  EXPECT_DOUBLE_EQ(c(3, 5), 2.0 / 8);
  for (const auto& range : resident_on_small_pages(256))
    EXPECT_TRUE(before.contains(range))
        << "mapping " << std::hex << range.first << "-" << range.second << " resident on 4 KB pages";
}

TEST_F(ParallelFor, TheFailureOfTheLowestTaskIsRethrownAfterAllTasksRan) {
  set_thread_count(3);
  std::atomic<int> ran{0};
  try {
    parallel_for(6, [&](int task, int) {
      ++ran;
      if (task == 5 || task == 2) throw ProgramStop("task failed", task);
    });
    FAIL() << "no exception";
  } catch (const ProgramStop& e) {
    EXPECT_EQ(e.number, 2);
  }
  EXPECT_EQ(ran.load(), 6);
}

// Parts shared by a task late in its run: the threads whose tasks ended run
// them beside the task itself, each part once.
TEST_F(ParallelFor, PartsOfATaskRunOnTheThreadsWithNoTaskLeft) {
  set_thread_count(3);
  constexpr int n_parts = 6;
  std::vector<std::atomic<int>> runs(n_parts);
  std::mutex m;
  std::set<std::thread::id> part_threads;
  std::atomic<int> started{0};
  parallel_for(3, [&](int task, int) {
    if (task != 1) return;
    share_parts(n_parts, [&](int part) {
      ++runs[static_cast<std::size_t>(part - 1)];
      {
        std::lock_guard<std::mutex> lock(m);
        part_threads.insert(std::this_thread::get_id());
      }
      // The first parts wait for each other: three threads run parts at once.
      if (++started <= 3) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (started.load() < 3 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
      }
    });
  });
  for (int p = 0; p < n_parts; ++p)
    EXPECT_EQ(runs[static_cast<std::size_t>(p)].load(), 1) << "part " << p + 1;
  EXPECT_EQ(part_threads.size(), 3u);
}

// Two tasks sharing parts at once, with a third still at its own work: every
// part of both runs once and each task returns only after its own parts.
TEST_F(ParallelFor, TasksSharingPartsAtOnceEachWaitForTheirOwn) {
  set_thread_count(3);
  std::vector<std::atomic<int>> runs(2 * 5);
  std::atomic<bool> own_done[2] = {false, false};
  std::atomic<int> sharing{0};
  parallel_for(3, [&](int task, int) {
    if (task == 3) {
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (sharing.load() < 2 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
      return;
    }
    ++sharing;
    share_parts(5, [&](int part) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      ++runs[static_cast<std::size_t>((task - 1) * 5 + part - 1)];
    });
    for (int p = 0; p < 5; ++p) EXPECT_EQ(runs[static_cast<std::size_t>((task - 1) * 5 + p)].load(), 1);
    own_done[task - 1] = true;
  });
  EXPECT_TRUE(own_done[0].load());
  EXPECT_TRUE(own_done[1].load());
  for (int p = 0; p < 10; ++p) EXPECT_EQ(runs[static_cast<std::size_t>(p)].load(), 1) << "part " << p + 1;
}

TEST_F(ParallelFor, PartsOutsideATaskRunInOrderOnTheCaller) {
  set_thread_count(4);
  const std::thread::id caller = std::this_thread::get_id();
  std::vector<int> order;
  share_parts(4, [&](int part) {
    EXPECT_EQ(std::this_thread::get_id(), caller);
    order.push_back(part);
  });
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4}));
  // With one thread the tasks run on the caller, and so do their parts.
  set_thread_count(1);
  order.clear();
  parallel_for(2,
               [&](int task, int) { share_parts(2, [&](int part) { order.push_back(10 * task + part); }); });
  EXPECT_EQ(order, (std::vector<int>{11, 12, 21, 22}));
}

TEST_F(ParallelFor, TheFailureOfTheLowestPartIsRethrownAfterAllPartsRan) {
  for (const int threads : {1, 3}) {
    set_thread_count(threads);
    std::atomic<int> ran{0};
    int caught = 0;
    parallel_for(2, [&](int task, int) {
      if (task != 1) return;
      try {
        share_parts(6, [&](int part) {
          ++ran;
          if (part == 5 || part == 3) throw ProgramStop("part failed", part);
        });
      } catch (const ProgramStop& e) {
        caught = e.number;
      }
    });
    EXPECT_EQ(ran.load(), 6) << threads << " threads";
    EXPECT_EQ(caught, 3) << threads << " threads";
  }
}

TEST_F(ParallelFor, WithTracingOnTasksRunInOrderOnTheCaller) {
  set_thread_count(4);
  debug = 1;
  const std::thread::id caller = std::this_thread::get_id();
  std::vector<int> order;
  parallel_for(5, [&](int task, int slot) {
    EXPECT_EQ(slot, 0);
    EXPECT_EQ(std::this_thread::get_id(), caller);
    order.push_back(task);
  });
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4, 5}));
}

}  // namespace
}  // namespace korv
