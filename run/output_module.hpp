// The run's reports: the settings summary before the first ionic step, the status output after
// every ionic step with its status files, and the numbered copies of the configuration file.
#pragma once

#include <filesystem>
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
/// steps writes the energy line on standard output at every call; at step 0
/// it creates the selected status files and records the reference energies;
/// every status_output_freq steps it appends one record to each selected
/// status file and writes a status block on `unit`; then, at every call, it
/// writes "POSCONT" under a temporary name and moves it into place with the
/// numbered copies (archive_file), after the records, so that a run continued
/// from "POSCONT" misses none; the final call (sys.final_call) writes the
/// final configuration block. The wave functions are saved to "WFS" when
/// save_wfs asks for it. Changes e_kin_0, e_pot_0, e_total_0 and first_status
/// of `sys`. A step whose numbers are not finite (ions_check_finite) is fatal
/// before anything of it is written; so is a status file that cannot be
/// opened or written.
void print_system_status(box_type& box, ions_type& ions, system_state_type& sys, const ions_algo_type& i_algo,
                         elec_type& elec, const elec_algo_type& elec_algo, const tb_model_type& model,
                         int unit);

/// Puts the complete file `new_file` in the place of the file `name`
/// (trailing blanks dropped) and keeps n numbered copies of the earlier ones,
/// the newest with the suffix ".001": name.(i-1) is moved to name.i for i = n
/// down to 2, name to name.001, then new_file to name. A copy whose source is
/// missing is skipped (the older copy stays) and a move that fails is
/// ignored; with n of 1 or less only name.001 is kept. Every step is a
/// rename, so that each file is complete or absent at every moment and a run
/// stopped anywhere leaves the last complete file in name or name.001. A
/// failure of the last rename is fatal.
void archive_file(std::string_view name, int n, const std::filesystem::path& new_file);

}  // namespace korv
