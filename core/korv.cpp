// The main program: the start-up order, the ionic run and the end of the run.
#include <cstdio>

#include "core/error_module.hpp"
#include "core/io_module.hpp"
#include "core/timing_module.hpp"
#include "neighbours/mpi_module.hpp"

namespace korv {

/// The whole run; returns normally at its end.
void main_korv() {
  const double cpu_start = utime();
  init_mpi();
  if (is_root) open_units();
  barrier();
  trace_in("main_korv", "main_korv");

  barrier();
  const double wall_start = timeofday();
  write_free(timings_unit, "Time of day interval ", timeofday() - wall_start);

  close_mpi();
  trace_out("main_korv", "main_korv");
  write_free(timings_unit, "main_korv", utime() - cpu_start);
  if (is_root) close_units();
}

}  // namespace korv

int main() {
  try {
    korv::main_korv();
  } catch (const korv::ProgramStop&) {
    // The report, the footer and the call stack are written; files are closed.
    return 1;
  }
  std::fflush(stdout);
  return 0;
}
