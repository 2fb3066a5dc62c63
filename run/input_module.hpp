// The reader of the main keyword file "RADUZI" into the settings records of the run.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "core/settings_module.hpp"

namespace korv {

struct tb_model_type;
struct kpt_type;

/// Reads the main keyword file `file_name` ("RADUZI") into the two settings
/// records and the other run-wide destinations: the model's cut-off radius
/// `r_cut_max` and pair-potential flag `pair_pot_used` (their values on entry,
/// from the parameter file, are the defaults), the smearing width `kpt.sigma`,
/// the system name, the electron and state counts (-1 when not given), the
/// number of process groups, the trace level and the names of the status
/// files (order POS, VEL, FOR, ENE, EIG, ELOC). A missing keyword keeps its
/// default; an unreadable file or value and a setting the run cannot use are
/// fatal.
void read_input(std::string_view file_name, elec_algo_type& elec_algo, ions_algo_type& i_algo,
                tb_model_type& model, kpt_type& kpt, std::string& system_name, double& n_electrons,
                int& n_states, int& n_h_dup, int& debug_level, std::array<std::string, 6>& status_names);

/// One setting of the main keyword file as the reader's table holds it: its
/// keyword, then its aliases in reading order, and its value type (S string,
/// I integer, F real, L logical).
struct input_keyword_type {
  /// the keyword, then its aliases
  std::vector<std::string_view> names;
  /// value type: S, I, F or L
  char type = 'S';
};

/// The settings of the main keyword file, in reading order.
std::vector<input_keyword_type> input_keywords();

}  // namespace korv
