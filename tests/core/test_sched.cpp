// The schedule of the row passes: every row of every k-point of a batch in exactly one chunk, the
// chunk sums added in chunk order whatever thread ran them, and the batches covering the k-points;
// the ranges of a pass over items or memory, contiguous and each item in exactly one.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "core/sched_module.hpp"
#include "core/threads_module.hpp"

namespace korv {
namespace {

TEST(RowSchedule, EveryRowOfEveryKpointIsInExactlyOneChunkOnASlotOfTheSchedule) {
  set_thread_count(4);
  for (const int n_rows : {1, 5, 31, 32, 33, 100}) {
    for (const int n_kpt : {1, 3, 6}) {
      SCOPED_TRACE(testing::Message() << n_rows << " rows, " << n_kpt << " k-points");
      const row_schedule_type s = row_schedule(n_kpt, n_rows, false);
      EXPECT_EQ(s.n_chunks, std::min(n_rows, row_chunks_per_kpoint));
      std::vector<std::atomic<int>> seen(static_cast<std::size_t>(n_kpt * n_rows));
      std::vector<int> batches;
      for_each_batch(s, [&](int k_first, int n_b) {
        batches.push_back(k_first);
        EXPECT_LE(n_b, s.batch);
        for_each_row_chunk(s, n_b, [&](int place, int chunk, int first, int last, int slot) {
          EXPECT_GE(slot, 0);
          EXPECT_LT(slot, s.n_slots);
          EXPECT_EQ(first, chunk_first_row(s, chunk));
          EXPECT_EQ(last, chunk_last_row(s, chunk));
          for (int il = first; il <= last; ++il)
            ++seen[static_cast<std::size_t>((k_first + place - 1) * n_rows + il - 1)];
        });
      });
      for (std::size_t e = 0; e < seen.size(); ++e) ASSERT_EQ(seen[e].load(), 1) << "row " << e;
      ASSERT_FALSE(batches.empty());
      EXPECT_EQ(batches.front(), 1);
    }
  }
}

// The sums of the chunks added in chunk order, the same on any number of
// threads: values whose sum depends on the order of addition.
TEST(RowSchedule, ChunkSumsAreAddedInChunkOrderOnAnyThreadCount) {
  auto sums_on = [](int threads) {
    set_thread_count(threads);
    const row_schedule_type s = row_schedule(1, 64, false);
    chunk_sums_type c;
    chunk_sums_clear(c, 2, s);
    for_each_row_chunk(s, 1, [&](int place, int chunk, int first, int last, int) {
      double* v = chunk_sums_of(c, s, place, chunk);
      for (int il = first; il <= last; ++il) {
        v[0] += 1.0 / (il + 0.1 * place);
        v[1] += 1.0e16 / il - 1.0e16 / (il + 1);
      }
      chunk_seconds_of(c, s, place, chunk) += 0.5;
    });
    std::vector<double> out(2, 0.0);
    EXPECT_DOUBLE_EQ(chunk_sums_add(c, s, 0, out.data()), 0.5 * s.n_chunks);
    return out;
  };
  const std::vector<double> one = sums_on(1);
  for (const int threads : {2, 3, 8}) {
    const std::vector<double> many = sums_on(threads);
    for (std::size_t e = 0; e < one.size(); ++e) EXPECT_EQ(many[e], one[e]) << threads << " threads, " << e;
  }
}

/// The ranges a pass was cut into, sorted by their first item.
std::vector<std::pair<std::int64_t, std::int64_t>> ranges_of(std::int64_t n_items, double work_per_item) {
  std::mutex m;
  std::vector<std::pair<std::int64_t, std::int64_t>> ranges;
  for_each_range(n_items, work_per_item, [&](std::int64_t first, std::int64_t last) {
    std::lock_guard<std::mutex> lock(m);
    ranges.emplace_back(first, last);
  });
  std::sort(ranges.begin(), ranges.end());
  return ranges;
}

// k-points run at once only on slots that each get kpoint_min_work of their
// solves (and on no more slots than threads and k-points); k-points sharing
// one buffer take turns, and unknown work puts no bound.
TEST(KpointSchedule, SlotsEachGetTheirShareOfTheSolves) {
  struct Case {
    int threads;
    int n_kpt;
    bool in_turns;
    double work;
    int slots;
  };
  for (const Case& c :
       {Case{8, 4, false, solve_work(32, true), 1}, Case{8, 4, false, solve_work(64, true), 1},
        Case{8, 4, false, 0.5 * kpoint_min_work - 1.0, 1}, Case{8, 4, false, 0.5 * kpoint_min_work, 2},
        Case{8, 4, false, solve_work(96, true), 4}, Case{3, 4, false, solve_work(96, true), 3},
        Case{8, 6, false, solve_work(128, true), 6}, Case{8, 4, true, solve_work(128, true), 1},
        Case{8, 4, false, -1.0, 4}, Case{1, 4, false, solve_work(128, true), 1}}) {
    SCOPED_TRACE(testing::Message() << c.threads << " threads, " << c.n_kpt << " k-points of " << c.work
                                    << (c.in_turns ? " in turns" : ""));
    set_thread_count(c.threads);
    const kpoint_schedule_type s = kpoint_schedule(c.n_kpt, c.in_turns, c.work);
    EXPECT_EQ(s.n_kpt, c.n_kpt);
    EXPECT_EQ(s.n_slots, c.slots);
  }
  set_thread_count(4);
}

TEST(ItemRanges, EveryItemIsInExactlyOneRangeAndEachThreadGetsItsShareOfTheWork) {
  struct Case {
    int threads;
    std::int64_t n_items;
    double work_per_item;
    std::size_t ranges;
  };
  // parallel_min_work is 2e6 operations a thread.
  for (const Case& c : {Case{4, 1000, 1.0e5, 4}, Case{4, 3, 1.0e8, 3}, Case{4, 1000, 1.0, 1},
                        Case{1, 1000, 1.0e5, 1}, Case{8, 10, 5.0e5, 2}, Case{8, 1, 1.0e9, 1}}) {
    SCOPED_TRACE(testing::Message() << c.threads << " threads, " << c.n_items << " items of "
                                    << c.work_per_item);
    set_thread_count(c.threads);
    const auto ranges = ranges_of(c.n_items, c.work_per_item);
    ASSERT_EQ(ranges.size(), c.ranges);
    std::int64_t next = 0;
    for (const auto& [first, last] : ranges) {
      EXPECT_EQ(first, next);
      EXPECT_LT(first, last);
      next = last;
    }
    EXPECT_EQ(next, c.n_items);
  }
  set_thread_count(4);
  EXPECT_TRUE(ranges_of(0, 1.0e9).empty());
}

// A pass started by a task of parallel_for (a k-point task) runs whole on
// that task's thread: the pool runs one batch at a time.
TEST(ItemRanges, APassInsideATaskRunsWholeOnTheTasksThread) {
  set_thread_count(4);
  std::atomic<int> whole{0}, same_thread{0};
  parallel_for(4, [&](int, int) {
    const std::thread::id task_thread = std::this_thread::get_id();
    for_each_range(1000, 1.0e6, [&](std::int64_t first, std::int64_t last) {
      if (first == 0 && last == 1000) ++whole;
      if (std::this_thread::get_id() == task_thread) ++same_thread;
    });
  });
  EXPECT_EQ(whole.load(), 4);
  EXPECT_EQ(same_thread.load(), 4);
}

TEST(ItemRanges, AFillOfAnArrayTakesAThreadForEachMebibyteAndSetsEveryElement) {
  set_thread_count(8);
  const auto memory_ranges = [](std::int64_t n, double bytes) {
    std::atomic<int> count{0};
    for_each_memory_range(n, bytes, [&](std::int64_t, std::int64_t) { ++count; });
    return count.load();
  };
  constexpr std::int64_t mib_doubles = (1 << 20) / 8;
  EXPECT_EQ(memory_ranges(mib_doubles, 8.0), 1);
  EXPECT_EQ(memory_ranges(3 * mib_doubles, 8.0), 3);
  EXPECT_EQ(memory_ranges(20 * mib_doubles, 8.0), 8);
  std::vector<double> a(static_cast<std::size_t>(3 * mib_doubles + 5), 1.0);
  fill_on_threads(a.data(), static_cast<std::int64_t>(a.size()), -2.5);
  EXPECT_EQ(std::count(a.begin(), a.end(), -2.5), static_cast<std::ptrdiff_t>(a.size()));
}

}  // namespace
}  // namespace korv
