// The schedule of a step's work over k-points, row chunks and threads: which k-points run at
// once, in which slots of work storage, how the rows of a pass are cut into chunks, and the sums
// of each chunk added in a fixed order, so that no result depends on the thread count.
#pragma once

#include <algorithm>
#include <cstdint>

#include "core/threads_module.hpp"
#include "core/types_module.hpp"

namespace korv {

/// The k-points of a pass and the threads they run on. k-points that run at
/// once use work storage of distinct slots 0 .. n_slots - 1 (slot 0 being
/// the calling thread's and the run's own records).
struct kpoint_schedule_type {
  /// k-points of the set
  int n_kpt = 0;
  /// k-points that run at once, 1 .. n_kpt
  int n_slots = 1;
};

/// Work that each slot of a k-point pass must get at least, in the units of
/// solve_work: a slot of its own costs a k-point more than the wake of a
/// thread (its copy of the Hamiltonian's pattern, its dense matrices and
/// solver workspaces, their first touch), so a pass of small solves runs on
/// fewer slots, down to one. Measured on diamond silicon at 4 k-points
/// (complex solves; static runs with forces and stress and 30-step molecular
/// dynamics), time on 8 threads over that on one, the k-points on their own
/// threads against one slot:
///    8 atoms (order  32, 1.3e6 a k-point): static 1.22 against 1.03,
///                                          300 steps 0.98 against 1.00
///   16 atoms (order  64, 1.0e7):           static 1.11 against 1.04,
///                                          30 steps 1.12 against 1.01
///   24 atoms (order  96, 3.5e7):           static 0.88 against 0.90,
///                                          30 steps 0.52 against 0.82
///   32 atoms (order 128, 8.4e7):           static 0.75 against 0.85,
///                                          30 steps 0.45 against 0.73
/// (means of 8 to 30 runs taken in turns, load below 1).
inline constexpr double kpoint_min_work = 3.0e7;

/// The schedule of n_kpt k-points on the run's threads, each k-point of
/// about `work` operations (negative: unknown), so that every thread gets at
/// least parallel_min_work and every slot at least kpoint_min_work; with
/// `in_turns` (the k-points share one buffer) they take turns on the calling
/// thread.
kpoint_schedule_type kpoint_schedule(int n_kpt, bool in_turns, double work = -1.0);

/// Operations of one dense eigen-solve of order n with eigenvectors (real, or
/// complex at four times the count), for kpoint_schedule.
double solve_work(int n, bool complex);

/// Runs task(k, slot) for k = 1 .. n_kpt, the k-points of the schedule at
/// once on its slots; returns when all have ended (the lowest failing
/// k-point's exception is rethrown).
void for_each_kpoint(const kpoint_schedule_type& schedule, TaskRef<void(int k, int slot)> task);

/// Threads of the library for one solve of order `order` (complex or real
/// matrices): its own threads when the k-points run one at a time, else 1
/// (the k-points take the threads).
int kpoint_solve_threads(const kpoint_schedule_type& schedule, int order, bool complex);

/// The k-points of a pass over rows in batches, and the local rows of each
/// k-point cut into chunks; a task is one chunk of one k-point of a batch.
struct row_schedule_type {
  /// k-points of the set
  int n_kpt = 0;
  /// k-points of one batch (those whose work storage exists at once)
  int batch = 1;
  /// local rows of one k-point, and the chunks they are cut into
  int n_rows = 0;
  int n_chunks = 1;
  /// threads that run the chunks of a batch
  int n_slots = 1;
  /// operations of the rows of one k-point, about (negative: unknown)
  double work_per_kpoint = -1.0;
};

/// Rows of a pass are cut into this many chunks (fewer with fewer rows),
/// whatever the thread count: each chunk sums into storage of its own.
inline constexpr int row_chunks_per_kpoint = 32;

/// The schedule of the rows of n_kpt k-points with n_rows local rows each:
/// batches of as many k-points as there are threads (one with `in_turns`;
/// all of them when the run is traced, where everything runs in order on the
/// calling thread and the trace follows the k-points pass by pass).
/// Every thread of a pass gets at least parallel_min_work of the `work`
/// operations of the rows of each k-point (negative: unknown).
row_schedule_type row_schedule(int n_kpt, int n_rows, bool in_turns, double work = -1.0);

/// First and last local row of chunk c (1 .. n_chunks).
int chunk_first_row(const row_schedule_type& schedule, int c);
int chunk_last_row(const row_schedule_type& schedule, int c);

/// Runs batch(k_first, n_b) for the batches in order: k-points k_first ..
/// k_first + n_b - 1, at places 0 .. n_b - 1 of the batch.
void for_each_batch(const row_schedule_type& schedule, TaskRef<void(int k_first, int n_b)> batch);

/// Runs place_task(place) for the n_b places of a batch at once.
void for_each_place(const row_schedule_type& schedule, int n_b, TaskRef<void(int place)> place_task);

/// Runs rows(place, chunk, first, last, slot) for every chunk of the k-points
/// at places 0 .. n_b - 1 of a batch, on the schedule's slots; `slot` numbers
/// the thread (0 .. n_slots - 1) for work storage of its own.
void for_each_row_chunk(const row_schedule_type& schedule, int n_b,
                        TaskRef<void(int place, int chunk, int first, int last, int slot)> rows);

/// Sums of every chunk of every place of a batch, and the processor seconds
/// spent in each chunk, kept apart so that they are added in chunk order.
struct chunk_sums_type {
  /// values summed by each chunk, (n_values, n_chunks x batch)
  RealArray2 sums;
  /// seconds timed in each chunk, s, (n_chunks x batch)
  RealArray1 seconds;
};

/// Shapes the chunk sums for n_values values per chunk of the schedule and
/// sets every sum and time to zero.
void chunk_sums_clear(chunk_sums_type& c, int n_values, const row_schedule_type& schedule);

/// The n_values sums of chunk `chunk` of the k-point at `place`, and its seconds.
double* chunk_sums_of(chunk_sums_type& c, const row_schedule_type& schedule, int place, int chunk);
double& chunk_seconds_of(chunk_sums_type& c, const row_schedule_type& schedule, int place, int chunk);

/// out(0 .. n_values - 1) += the sums of the chunks of `place` in chunk
/// order; returns the sum of their seconds.
double chunk_sums_add(const chunk_sums_type& c, const row_schedule_type& schedule, int place, double* out);

/// Bytes of an array that each thread of a pass over it (a fill, a copy) must
/// get at least. The pass pays for waking a thread (some tens of
/// microseconds) when the array is fresh: the first touch of its pages has
/// the kernel zero them, some 0.07 ms per MiB where this was measured once
/// the memory had been in use, and 0.8 to 1.8 ms per MiB on one core where
/// the virtual machine's host backs memory only when it is first touched
/// (which it does on several cores at once: 0.3 ms per MiB on eight).
inline constexpr double parallel_min_bytes = 1 << 20;

/// Runs pass(first, last) over contiguous ranges [first, last) that together
/// cover the items 0 .. n_items - 1, of about work_per_item operations each:
/// on the run's threads, as many ranges as they are (each thread with at
/// least parallel_min_work operations), or in one range on the calling thread
/// when the work is small, when the run is traced or when the caller is
/// itself a task of parallel_for (the k-point tasks). A pass must write only
/// storage of its own items.
void for_each_range(std::int64_t n_items, double work_per_item,
                    TaskRef<void(std::int64_t first, std::int64_t last)> pass);

/// for_each_range over the items of an array of bytes_per_item bytes each, a
/// thread for at least parallel_min_bytes of them.
void for_each_memory_range(std::int64_t n_items, double bytes_per_item,
                           TaskRef<void(std::int64_t first, std::int64_t last)> pass);

/// Sets a[0 .. n - 1] to v, the ranges of for_each_memory_range on the run's threads.
template <class T>
void fill_on_threads(T* a, std::int64_t n, const T& v) {
  for_each_memory_range(n, static_cast<double>(sizeof(T)),
                        [a, &v](std::int64_t first, std::int64_t last) { std::fill(a + first, a + last, v); });
}

}  // namespace korv
