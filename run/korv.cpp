// The main program: the start-up order, the ionic run and the end of the run.
#include <cstdio>
#include <memory>

#include "core/allocate_module.hpp"
#include "core/error_module.hpp"
#include "core/huge_pages_module.hpp"
#include "core/io_module.hpp"
#include "core/mpi_module.hpp"
#include "core/threads_module.hpp"
#include "core/timing_module.hpp"
#include "dynamics/ions_dyn_module.hpp"
#include "groundstate/electrons_module.hpp"
#include "hamiltonian/hamiltonian_module.hpp"
#include "model/tb_model_module.hpp"
#include "neighbours/box_module.hpp"
#include "run/input_module.hpp"
#include "run/output_module.hpp"
#include "run/system_def_module.hpp"
#include "structure/ions_module.hpp"
#include "structure/kpt_module.hpp"

namespace korv {

/// The whole run; returns normally at its end.
void main_korv() {
  const double cpu_start = utime();
  init_mpi();
  if (is_root) open_units();
  barrier();
  trace_in("main_korv", "main_korv");
  // The k-points of every step are shared out over these threads.
  write_free(timings_unit, "Number of threads ", thread_count());

  // The records of the run, alive until it ends; the start-up reads the four
  // input files and builds the ionic and the electronic side from them.
  auto run = std::make_unique<run_type>();
  init_system(*run);

  // A classical-only model has no electrons record; the ionic loop and the
  // reports then see an empty one that only refers to the k-point set.
  elec_type no_electrons;
  elec_state_init(no_electrons, 0, 0, 0.0, run->kpt);
  elec_type& electrons = run->elec != nullptr ? *run->elec : no_electrons;

  if (is_root)
    print_system_def(run->box, run->model, electrons, run->kpt, run->elec_algo, run->i_algo, run->system_name,
                     run->n_h_dup, out_unit);
  barrier();

  const double wall_start = timeofday();
  ions_main_loop(run->box, run->sys, run->i_algo, electrons, run->elec_algo, run->ham, print_system_status);
  write_free(timings_unit, "Time of day interval ", timeofday() - wall_start);

  close_mpi();
  trace_out("main_korv", "main_korv");
  write_free(timings_unit, "main_korv", utime() - cpu_start);
  if (is_root) close_units();
}

}  // namespace korv

int main() {
  // Before the first records are built: their small arrays then come from
  // heap memory on huge pages.
  korv::heap_on_huge_pages();
  const int status = korv::run_reporting_failures(korv::main_korv);
  std::fflush(stdout);
  return status;
}
