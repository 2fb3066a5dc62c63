// Saving and loading the state of the electronic solver in use through the wave-function file.
#pragma once

#include <string_view>

namespace korv {

struct elec_type;
struct elec_algo_type;

/// Writes the state of the solver of the current algorithm (elec_algo.current)
/// to the wave-function file `file_name` on `unit`: the orbital-minimisation
/// form for the algorithms 0 and 1, the diagonalisation form for 2 and above.
/// An absent solver record is fatal.
void elec_save_state(elec_type& elec, const elec_algo_type& elec_algo, int unit, std::string_view file_name);

/// Reads the state of the solver of the current algorithm back from the
/// wave-function file; the same choice and failures as elec_save_state, plus
/// those of the file read.
void elec_load_state(elec_type& elec, const elec_algo_type& elec_algo, int unit, std::string_view file_name);

}  // namespace korv
