// The CPU and wall clocks behind the timing lines, and a stack of nested clocks.
#pragma once

#include "core/time.hpp"

namespace korv {

/// Largest number of nested clocks on the clock stack.
inline constexpr int max_clocks = 100;

/// Processor seconds used by the process.
double utime();

/// Wall-clock seconds (seconds plus microseconds of the system clock).
double timeofday();

/// Seconds of a monotonic clock, to the nanosecond, read without a system
/// call (a reading of the processor clock is one, of a microsecond or more).
/// The difference of two readings on one thread is the time that thread
/// spent between them: the processor time of work it ran alone, as the rows
/// of a pass of the force step, where two processor-clock readings per row
/// would add a few percent and, with several threads, count all of them.
double thread_interval_clock();

/// Writes one processor-time reading, seconds, into both arguments.
void vtime(double& t1, double& t2);

/// Starts a new clock on the stack; more than max_clocks nested clocks write
/// a message on the error file and stop the program.
void start_clock();

/// Stops the innermost running clock; with none running it writes a message on
/// the error file and returns.
void stop_clock();

/// Processor time of the clock stopped last: the current two readings summed,
/// minus its two start readings.
double get_timing();

/// Writes "CPU time : " and the processor seconds of the clock stopped last.
void print_timing(int unit);

}  // namespace korv
