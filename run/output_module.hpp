// The run's reports: the settings summary before the first ionic step, the status output after
// every ionic step with its status files, and the numbered copies of the configuration file.
#pragma once

#include <string_view>

namespace korv {

struct box_type;
struct ions_type;
struct system_state_type;
struct ions_algo_type;
struct elec_algo_type;
struct elec_type;
struct kpt_type;
struct tb_model_type;

/// Writes the settings summary on `unit` once, before the first ionic step:
/// system name and process count, the species and the model's parameter
/// echo, the counts of ions, orbitals, states, electrons, basis functions and
/// k-points, the cell, the ions and the k-points, then an account of the
/// electronic and ionic settings. The ions and the cell are those of `box`;
/// `n_h_dup` is the number of process groups of the Hamiltonian rows. Reads
/// only.
void print_system_def(const box_type& box, const tb_model_type& model, const elec_type& elec,
                      const kpt_type& kpt, const elec_algo_type& elec_algo, const ions_algo_type& i_algo,
                      std::string_view system_name, int n_h_dup, int unit);

/// The report after an ionic step. A static run (n_steps below 1) gets the
/// ion report, the energies, the eigenvalue report and "POSCONT". A run with
/// steps writes the energy line on standard output, rotates the numbered
/// copies of "POSCONT" and rewrites it at every call; at step 0 it creates
/// the selected status files and records the reference energies; every
/// status_output_freq steps it appends one record to each selected status
/// file and writes a status block on `unit`; the final call (sys.final_call)
/// writes the final configuration block. The wave functions are saved to
/// "WFS" when save_wfs asks for it. Changes e_kin_0, e_pot_0, e_total_0 and
/// first_status of `sys`. A status file that cannot be opened is fatal.
void print_system_status(box_type& box, ions_type& ions, system_state_type& sys, const ions_algo_type& i_algo,
                         elec_type& elec, const elec_algo_type& elec_algo, const tb_model_type& model,
                         int unit);

/// Keeps n numbered copies of the file `name` (trailing blanks dropped), the
/// newest with the suffix ".001": name.(i-1) is copied over name.i for i = n
/// down to 2, then name over name.001. A copy whose source is missing is
/// skipped and a failed copy is ignored. With n of 1 or less only the last
/// copy is made. A copy whose source is overwritten by the next copy is made
/// by renaming the source.
void archive_file(std::string_view name, int n);

}  // namespace korv
