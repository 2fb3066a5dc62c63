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
