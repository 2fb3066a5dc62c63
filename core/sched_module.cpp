// The schedule of a step's work over k-points, row chunks and threads.
#include "core/sched_module.hpp"

#include <algorithm>

#include "core/allocate_module.hpp"
#include "core/io_module.hpp"
#include "core/threads_module.hpp"

namespace korv {

namespace {
// Decides how many slots and chunks a step's work is split into, and runs loops over k-points,
// rows or plain item ranges accordingly. kpoint_schedule and row_schedule make the decision once;
// the for_each functions then read the schedule and pass the tasks to parallel_for. Row results
// can be gathered in chunk_sums_type, which has a separate column for each chunk of each place in
// a batch. Clear it with chunk_sums_clear before a batch and add it up with chunk_sums_add when
// the chunks are done, using the same schedule throughout.
constexpr std::string_view module_name = "sched_module";

/// Operations of the rows of n_b k-points (negative: unknown).
double batch_work(const row_schedule_type& s, int n_b) {
  return s.work_per_kpoint < 0.0 ? -1.0 : n_b * s.work_per_kpoint;
}
}  // namespace

kpoint_schedule_type kpoint_schedule(int n_kpt, bool in_turns, double work) {
  kpoint_schedule_type s;
  s.n_kpt = n_kpt;
  const double total = work < 0.0 ? -1.0 : n_kpt * work;
  s.n_slots = parallel_slots(n_kpt, in_turns ? 1 : n_kpt, total);
  // Known work also limits the slots to one per kpoint_min_work: a total of 2.5 times that allows
  // at most 2, and a smaller one than that still gets 1. The cap at 1.0e6 keeps the quotient
  // within int before the cast.
  if (total >= 0.0)
    s.n_slots = std::max(1, std::min(s.n_slots, static_cast<int>(std::min(total / kpoint_min_work, 1.0e6))));
  return s;
}

double solve_work(int n, bool complex) {
  // Reduction to tridiagonal form, the tridiagonal solve and the back
  // transformation: some 10 n^3 operations.
  const double n3 = static_cast<double>(n) * n * n;
  // The product is formed in double, because n = 2000 already gives 8e9, too large for int.
  return (complex ? 40.0 : 10.0) * n3;
}

void for_each_kpoint(const kpoint_schedule_type& schedule, TaskRef<void(int k, int slot)> task) {
  parallel_for(schedule.n_kpt, task, schedule.n_slots);
}

int kpoint_solve_threads(const kpoint_schedule_type& schedule, int order, bool complex) {
  // Threads go either to the k-points or into the solver, not both: 8 slots with 8 BLAS threads
  // each would ask for 64.
  return schedule.n_slots == 1 ? blas_threads_for(order, complex) : 1;
}

row_schedule_type row_schedule(int n_kpt, int n_rows, bool in_turns, double work) {
  row_schedule_type s;
  s.n_kpt = n_kpt;
  s.n_rows = n_rows;
  // At least one chunk, even without rows, because the chunk bounds divide by n_chunks. The number
  // does not depend on the slots, so the row split stays the same for any thread count.
  s.n_chunks = std::max(1, std::min(n_rows, row_chunks_per_kpoint));
  s.work_per_kpoint = work;
  if (in_turns)
    s.batch = 1;
  else if (debug > 0)
    s.batch = std::max(1, n_kpt);
  else
    s.batch = parallel_slots(n_kpt, n_kpt, work < 0.0 ? -1.0 : n_kpt * work);
  // Comes last, as it needs batch, n_chunks and work_per_kpoint already set.
  s.n_slots = parallel_slots(s.batch * s.n_chunks, 1 << 30, batch_work(s, s.batch));
  return s;
}

int chunk_first_row(const row_schedule_type& schedule, int c) {
  // Rounding down spreads the remainder: 10 rows in 4 chunks give 1-2, 3-5, 6-7, 8-10. Each chunk
  // starts right after the end of the one before, so this formula and chunk_last_row must change
  // together.
  return (c - 1) * schedule.n_rows / schedule.n_chunks + 1;
}

int chunk_last_row(const row_schedule_type& schedule, int c) {
  return c * schedule.n_rows / schedule.n_chunks;
}

void for_each_batch(const row_schedule_type& schedule, TaskRef<void(int k_first, int n_b)> batch) {
  // The last batch may be short: 10 k-points with batch 4 give (1, 4), (5, 4), (9, 2). A batch of
  // 0 would never advance.
  for (int k_first = 1; k_first <= schedule.n_kpt; k_first += schedule.batch)
    batch(k_first, std::min(schedule.batch, schedule.n_kpt - k_first + 1));
}

void for_each_place(const row_schedule_type& schedule, int n_b, TaskRef<void(int place)> place_task) {
  parallel_for(
      n_b, [&](int t, int) { place_task(t - 1); }, schedule.n_slots);
}

void for_each_row_chunk(const row_schedule_type& schedule, int n_b,
                        TaskRef<void(int place, int chunk, int first, int last, int slot)> rows) {
  const int n_chunks = schedule.n_chunks;
  // Chunk c (1 .. n_chunks) of the k-point at place b is task b * n_chunks + c.
  parallel_for(
      n_b * n_chunks,
      [&](int t, int slot) {
        // Undoes the task numbering: with 4 chunks, task 6 is place 1, chunk 2.
        const int b = (t - 1) / n_chunks;
        const int c = (t - 1) % n_chunks + 1;
        rows(b, c, chunk_first_row(schedule, c), chunk_last_row(schedule, c), slot);
      },
      schedule.n_slots, batch_work(schedule, n_b));
}

void for_each_range(std::int64_t n_items, double work_per_item,
                    TaskRef<void(std::int64_t first, std::int64_t last)> pass) {
  if (n_items < 1) return;
  // Bounds the count before it is narrowed to int.
  const int max_ranges = static_cast<int>(std::min<std::int64_t>(n_items, 1 << 30));
  const int ranges =
      in_parallel_task() ? 1 : parallel_slots(max_ranges, 1 << 30, static_cast<double>(n_items) * work_per_item);
  if (ranges == 1) {
    pass(0, n_items);
    return;
  }
  // Half-open ranges counted from 0: 10 items in 3 ranges start at 0, 3, 6, and first_of(4) = 10
  // closes the last. The product is taken in 64 bits.
  const auto first_of = [n_items, ranges](int r) { return static_cast<std::int64_t>(r - 1) * n_items / ranges; };
  parallel_for(
      ranges, [&](int r, int) { pass(first_of(r), first_of(r + 1)); }, ranges);
}

void for_each_memory_range(std::int64_t n_items, double bytes_per_item,
                           TaskRef<void(std::int64_t first, std::int64_t last)> pass) {
  // Converts bytes to work so that parallel_min_bytes bytes weigh as much as parallel_min_work.
  for_each_range(n_items, bytes_per_item * (parallel_min_work / parallel_min_bytes), pass);
}

void chunk_sums_clear(chunk_sums_type& c, int n_values, const row_schedule_type& schedule) {
  constexpr std::string_view proc = "chunk_sums_clear";
  const std::int64_t n = static_cast<std::int64_t>(schedule.n_chunks) * schedule.batch;
  if (!c.sums.allocated() || c.sums.extent(1) != n_values || c.sums.extent(2) != n) {
    if (c.sums.allocated()) cd_real_2d(c.sums, "chunk%sums", proc, module_name);
    ca_real_2d(c.sums, 1, std::max(1, n_values), 1, n, "chunk%sums", proc, module_name);
  }
  if (!c.seconds.allocated() || c.seconds.extent(1) != n) {
    if (c.seconds.allocated()) cd_real_1d(c.seconds, "chunk%seconds", proc, module_name);
    ca_real_1d(c.seconds, 1, n, "chunk%seconds", proc, module_name);
  }
  // Arrays of the right shape are reused, so the old sums must be wiped.
  c.sums.fill(0.0);
  c.seconds.fill(0.0);
}

double* chunk_sums_of(chunk_sums_type& c, const row_schedule_type& schedule, int place, int chunk) {
  // The column equals the task number in for_each_row_chunk, so concurrent chunks write to
  // separate columns.
  return c.sums.ptr(1, place * schedule.n_chunks + chunk);
}

double& chunk_seconds_of(chunk_sums_type& c, const row_schedule_type& schedule, int place, int chunk) {
  return c.seconds(place * schedule.n_chunks + chunk);
}

double chunk_sums_add(const chunk_sums_type& c, const row_schedule_type& schedule, int place, double* out) {
  const std::int64_t n_values = c.sums.extent(1);
  double seconds = 0.0;
  for (int chunk = 1; chunk <= schedule.n_chunks; ++chunk) {
    const int col = place * schedule.n_chunks + chunk;
    const double* s = c.sums.ptr(1, col);
    // Adds to out without clearing it, so the caller sets its starting values and provides room
    // for n_values numbers. The fixed chunk order keeps the rounding independent of which chunk
    // finished first.
    for (std::int64_t e = 0; e < n_values; ++e) out[e] += s[e];
    seconds += c.seconds(col);
  }
  return seconds;
}

}  // namespace korv
