// The electrons record: its initialisation, and saving and loading the state of the solver in use.
#include "groundstate/electrons_module.hpp"

#include <string>

#include "core/error_module.hpp"
#include "core/format_module.hpp"
#include "core/settings_module.hpp"
#include "groundstate/eig_state_module.hpp"

namespace korv {

namespace {

constexpr std::string_view module_name = "electrons_module";

/// The diagonalisation state of the current algorithm; the orbital-minimisation
/// algorithms (below 2) and an absent record are refused.
eig_state_type& state_of_current(elec_type& elec, const elec_algo_type& elec_algo, std::string_view proc) {
  if (elec_algo.current < 2)
    fatal_error("the wave functions of electronic algorithm " + fmt_int(elec_algo.current, 0) +
                    " belong to the orbital-minimisation solver, which is not available in this version",
                elec_algo.current, proc, module_name);
  if (elec.eig_state == nullptr)
    fatal_error("no diagonalisation state exists for the wave functions of electronic algorithm " +
                    fmt_int(elec_algo.current, 0),
                elec_algo.current, proc, module_name);
  return *elec.eig_state;
}

}  // namespace

void elec_state_init(elec_type& elec, int n_dim, int n_states, double n_electrons, kpt_type& kpt) {
  elec.n_dim = n_dim;
  elec.n_states = n_states;
  elec.n_electrons = n_electrons;
  elec.kpt = &kpt;
  elec.eig_state = nullptr;
  elec.cg_state = nullptr;
  elec.scc = nullptr;
  elec.kpm_state = nullptr;
}

void elec_save_state(elec_type& elec, const elec_algo_type& elec_algo, int unit, std::string_view file_name) {
  constexpr std::string_view proc = "elec_save_state";
  TraceScope trace(proc, module_name);
  eig_state_write(state_of_current(elec, elec_algo, proc), unit, file_name);
}

void elec_load_state(elec_type& elec, const elec_algo_type& elec_algo, int unit, std::string_view file_name) {
  constexpr std::string_view proc = "elec_load_state";
  TraceScope trace(proc, module_name);
  eig_state_read(state_of_current(elec, elec_algo, proc), unit, file_name);
}

}  // namespace korv
