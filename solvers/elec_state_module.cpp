// Saving and loading the state of the electronic solver in use through the wave-function file.
#include "solvers/elec_state_module.hpp"

#include <string>

#include "core/error_module.hpp"
#include "core/format_module.hpp"
#include "core/settings_module.hpp"
#include "groundstate/eig_state_module.hpp"
#include "groundstate/electrons_module.hpp"
#include "solvers/cg_state_module.hpp"

namespace korv {

namespace {

/// The dispatchers belong to the electrons record and trace under its module.
constexpr std::string_view module_name = "electrons_module";

/// The record of the solver that the current algorithm selects; an absent one is fatal.
template <class State>
State& state_of(State* state, std::string_view solver, const elec_algo_type& elec_algo,
                std::string_view proc) {
  if (state == nullptr)
    fatal_error("no " + std::string(solver) +
                    " state exists for the wave functions of electronic algorithm " +
                    fmt_int(elec_algo.current, 0),
                elec_algo.current, proc, module_name);
  return *state;
}

/// Hands the record of the current algorithm's solver to its file operation:
/// the orbital-minimisation state below 2, the diagonalisation state above.
template <class CgOp, class EigOp>
void through_solver(elec_type& elec, const elec_algo_type& elec_algo, std::string_view proc, CgOp cg_op,
                    EigOp eig_op) {
  TraceScope trace(proc, module_name);
  if (elec_algo.current < 2)
    cg_op(state_of(elec.cg_state, "orbital-minimisation", elec_algo, proc));
  else
    eig_op(state_of(elec.eig_state, "diagonalisation", elec_algo, proc));
}

}  // namespace

void elec_save_state(elec_type& elec, const elec_algo_type& elec_algo, int unit, std::string_view file_name) {
  through_solver(
      elec, elec_algo, "elec_save_state", [&](cg_state_type& cg) { cg_state_write(cg, unit, file_name); },
      [&](eig_state_type& es) { eig_state_write(es, unit, file_name); });
}

void elec_load_state(elec_type& elec, const elec_algo_type& elec_algo, int unit, std::string_view file_name) {
  through_solver(
      elec, elec_algo, "elec_load_state", [&](cg_state_type& cg) { cg_state_read(cg, unit, file_name); },
      [&](eig_state_type& es) { eig_state_read(es, unit, file_name); });
}

}  // namespace korv
