// The schedule of the row passes: every row of every k-point of a batch in exactly one chunk, the
// chunk sums added in chunk order whatever thread ran them, and the batches covering the k-points.
#include <gtest/gtest.h>

#include <atomic>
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

}  // namespace
}  // namespace korv
