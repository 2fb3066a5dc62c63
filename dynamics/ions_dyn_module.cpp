// The ionic main loop: the choice between a single static calculation and an ionic algorithm with
// steps, and the static step itself.
#include "dynamics/ions_dyn_module.hpp"

#include <string>
#include <string_view>

#include "core/error_module.hpp"
#include "core/format_module.hpp"
#include "core/io_module.hpp"
#include "core/settings_module.hpp"
#include "groundstate/eig_forces_module.hpp"
#include "groundstate/electrons_module.hpp"
#include "groundstate/gs_module.hpp"
#include "hamiltonian/hamiltonian_module.hpp"
#include "neighbours/box_module.hpp"
#include "neighbours/pbc_module.hpp"
#include "structure/ions_module.hpp"
#include "structure/kpt_module.hpp"

namespace korv {

namespace {

constexpr std::string_view module_name = "ions_dyn_module";

/// The run that an ionic algorithm code with steps stands for; empty for
/// code 2, which runs no step. A code outside the table, or molecular
/// dynamics with an integrator other than 1 and 2, is bad input: it would
/// silently run nothing.
std::string_view algorithm_with_steps(const ions_algo_type& i_algo) {
  switch (i_algo.algorithm) {
    case 0:
      if (i_algo.eom == 1) return "molecular dynamics with the Stoermer Verlet integrator";
      if (i_algo.eom == 2) return "molecular dynamics with the velocity Verlet integrator";
      fatal_error("ionic_eom_algo = " + fmt_int(i_algo.eom, 0) +
                      " is not an integrator of molecular dynamics (1 Stoermer Verlet, 2 velocity Verlet)",
                  i_algo.eom, "ions_main_loop", module_name);
    case 1:
      return "conjugate-gradient relaxation";
    case 2:
      return {};
    case 3:
      return "motion with fixed velocities";
    case 4:
      return "finite-difference test of the forces";
    case 5:
      return "finite-strain test of the stress";
    default:
      fatal_error("ionic_algo = " + fmt_int(i_algo.algorithm, 0) + " is not an ionic algorithm (0 to 5)",
                  i_algo.algorithm, "ions_main_loop", module_name);
  }
}

}  // namespace

void ions_main_loop(box_type& box, system_state_type& sys, ions_algo_type& i_algo, elec_type& elec,
                    elec_algo_type& elec_algo, ham_type& ham, status_output_type status_output) {
  TraceScope trace("ions_main_loop", module_name);

  if (i_algo.n_steps < 1) {
    ions_static(box, sys, i_algo, elec, elec_algo, ham, status_output);
    return;
  }

  sys.final_call = false;
  sys.first_status = true;

  const std::string_view run = algorithm_with_steps(i_algo);
  if (!run.empty())
    fatal_error("ionic algorithm ionic_algo = " + fmt_int(i_algo.algorithm, 0) + " (" + std::string(run) +
                    ") is not available in this version",
                i_algo.algorithm, "ions_main_loop", module_name);

  // Code 2 runs no step: only the closing status output, which reports the
  // configuration and energies as the state holds them.
  sys.final_call = true;
  status_output(box, box.ions, sys, i_algo, elec, elec_algo, *ham.model, out_unit);
}

void ions_static(box_type& box, system_state_type& sys, ions_algo_type& i_algo, elec_type& elec,
                 elec_algo_type& elec_algo, ham_type& ham, status_output_type status_output) {
  TraceScope trace("ions_static", module_name);
  ions_type& ions = box.ions;

  // Evaluation of the configuration: fold, neighbour lists, phases.
  box_ions_fill_sb(box);
  pbc_calc_nn_lists(box);
  if (debug > 1) pbc_print(box, out_unit);
  kpt_reinit_phase(*elec.kpt, ions.total_n_ions, ions.ub_n_nn, box.ic_list.n);
  kpt_calc_phase_factors(*elec.kpt, ions.nn_list, ions.pdist.l_n, ions.pdist.l2g, box.ic_list);

  elec_algo.current = elec_algo.gs;
  gs_calc(box, sys, elec, elec_algo, ham, i_algo.calc_elocal);
  if (i_algo.calc_forces) forces_calc(ham, ions, box, i_algo, elec, elec_algo);

  ions_calc_energies(sys, i_algo);
  status_output(box, ions, sys, i_algo, elec, elec_algo, *ham.model, out_unit);
}

}  // namespace korv
