// The main program: the start-up order, the ionic run and the end of the run.
#include <cstdio>

#include "core/error_module.hpp"
#include "core/io_module.hpp"
#include "core/mpi_module.hpp"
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
  using namespace system_def;
  const double cpu_start = utime();
  init_mpi();
  if (is_root) open_units();
  barrier();
  trace_in("main_korv", "main_korv");

  // The readers, in dependency order: the species of the positions file select
  // the model's records, and the keyword file may replace the model's cut-off
  // radius and pair-potential flag.
  ions_read_in(box.cell, box.ions, "POSKORV");
  tb_model_read_param(box.ions.species, model, "TBPARAM");
  read_input("RADUZI", elec_algo, i_algo, model, kpt, system_name, n_electrons, n_states, n_h_dup, debug,
             status_file_names);
  init_system_ions();
  kpt_read_and_allocate(kpt, box.cell.b, "KPTS", kpts_unit);
  barrier();
  init_system_elec();

  // A classical-only model has no electrons record; the ionic loop and the
  // reports then see an empty one that only refers to the k-point set.
  elec_type no_electrons;
  elec_state_init(no_electrons, 0, 0, 0.0, kpt);
  elec_type& electrons = elec != nullptr ? *elec : no_electrons;

  if (is_root)
    print_system_def(box, model, electrons, kpt, elec_algo, i_algo, system_name, n_h_dup, out_unit);
  barrier();

  const double wall_start = timeofday();
  ions_main_loop(box, sys, i_algo, electrons, elec_algo, ham, print_system_status);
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
    std::fflush(stdout);
    return 1;
  }
  std::fflush(stdout);
  return 0;
}
