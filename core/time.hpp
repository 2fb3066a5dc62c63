// Low-level clocks: processor time and wall-clock time in seconds.
#pragma once

namespace korv {

/// Processor time used by the process, seconds.
double cutime();

/// Processor time used by the process, seconds (the same reading as cutime).
double mvtime();

/// Stores one processor-time reading, seconds, into both arguments.
void cvtime(double& t1, double& t2);

/// Wall-clock time, seconds since the epoch with microsecond resolution.
double ctimeofday();

}  // namespace korv
