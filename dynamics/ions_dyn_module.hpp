// The ionic main loop: the choice between a single static calculation and an ionic algorithm with
// steps, and the static step itself.
#pragma once

namespace korv {

struct box_type;
struct system_state_type;
struct ions_algo_type;
struct elec_type;
struct elec_algo_type;
struct ham_type;
struct ions_type;
struct tb_model_type;

/// The status output after an ionic step (the run control's print_system_status):
/// the ionic algorithms report through it, since the reports and the status
/// files belong to the run control above them.
using status_output_type = void (*)(box_type& box, ions_type& ions, system_state_type& sys,
                                    const ions_algo_type& i_algo, elec_type& elec,
                                    const elec_algo_type& elec_algo, const tb_model_type& model, int unit);

/// The whole ionic part of a run, called once by the main program. With
/// i_algo.n_steps below 1 one static calculation (ions_static) and nothing
/// else. Otherwise final_call is cleared and first_status set, the algorithm
/// of i_algo.algorithm (molecular dynamics by i_algo.eom) runs, and one
/// closing status output follows with final_call set; code 2 runs no step
/// and has only the closing output. The algorithms with steps (molecular
/// dynamics, conjugate-gradient relaxation, fixed velocities, force and
/// stress tests) are not available in this version: selecting one is fatal,
/// and so are a code outside 0..5 and molecular dynamics with an eom other
/// than 1 and 2. Every status output goes through `status_output` on the
/// main output unit.
void ions_main_loop(box_type& box, system_state_type& sys, ions_algo_type& i_algo, elec_type& elec,
                    elec_algo_type& elec_algo, ham_type& ham, status_output_type status_output);

/// One evaluation of the configuration in the box: ions folded into the cell,
/// neighbour lists and k-point phases rebuilt, the ground-state step with the
/// ground-state algorithm, the force step when i_algo.calc_forces is set, the
/// ionic energies and the static status output through `status_output`.
void ions_static(box_type& box, system_state_type& sys, ions_algo_type& i_algo, elec_type& elec,
                 elec_algo_type& elec_algo, ham_type& ham, status_output_type status_output);

}  // namespace korv
