// The state of the run handed to every ionic step, and the sizes of the electronic problem.
#include "core/system_def_module.hpp"

#include <algorithm>
#include <cmath>

#include "core/error_module.hpp"
#include "core/io_module.hpp"
#include "model/tb_model_module.hpp"
#include "structure/ao_module.hpp"
#include "structure/ions_module.hpp"
#include "structure/kpt_module.hpp"

namespace korv {

namespace {

constexpr std::string_view module_name = "system_def_module";
constexpr std::string_view proc_name = "init_elec_dim";

[[noreturn]] void too_few_states() {
  fatal_error("number of states given is too small to accomodate the number of electrons.", -1, proc_name,
              module_name);
}

}  // namespace

void init_elec_dim(const ions_type& ions, const kpt_type& kpt, const tb_model_type& model, int& n_dim,
                   int& n_states, double& n_electrons) {
  TraceScope trace(proc_name, module_name);
  const int n_ions = ions.total_n_ions;

  // Basis size: the orbital count of a species is that of the first orbital
  // set of its same-species parameter record, which is record s of the model.
  n_dim = 0;
  for (int i = 1; i <= n_ions; ++i) n_dim += ao_get_no_type(model.param(ions.type(i)).ao_i);
  if (n_states > n_dim) n_states = n_dim;

  // Electrons of the neutral system.
  double n0 = 0.0;
  for (int s = 1; s <= ions.n_species; ++s) {
    const RealArray1& es = ions.species(s).elec_struct;
    n0 += ions.n_ions(s) * (es(1) + es(2) + es(3));
  }

  const bool smearing = kpt.sigma != 0.0;
  const bool electrons_given = n_electrons >= 0.0;
  if (!electrons_given) n_electrons = n0;

  // Integer part of the electron count, the states it fills without smearing
  // and the suggested count with smearing.
  const long long ne = static_cast<long long>(std::trunc(n_electrons));
  const long long half = ne / 2;
  const long long t = static_cast<long long>(std::trunc(static_cast<double>(0.6f) * n_electrons));
  const long long suggested = std::max(t, std::max(3LL, static_cast<long long>(n_ions / 2)) + (ne + 1) / 2);

  long long states = n_states;
  if (!smearing) {
    if (ne % 2 != 0)
      fatal_error("uneven number of electrons without electronic smearing.", -1, proc_name, module_name);
    if (states < 0)
      states = half;
    else if (states < half)
      too_few_states();
  } else if (electrons_given) {
    if (states < 0) {
      states = suggested;
    } else {
      if (states < half) too_few_states();
      if (states < suggested) warning_error("number of states might be too small", proc_name, module_name);
    }
  } else {
    if (states < 0)
      states = suggested;
    else if (states < half)
      too_few_states();
  }

  // The basis holds at most n_dim states; when that cannot hold the electrons
  // the count is refused as a given one would be.
  if (states > n_dim) states = n_dim;
  if (states < half) too_few_states();
  n_states = static_cast<int>(states);

  if (n0 > n_electrons)
    write_free(out_unit, "system has net positive charge of +", n0 - n_electrons);
  else if (n0 < n_electrons)
    write_free(out_unit, "system has net negative charge of -", n_electrons - n0);
}

}  // namespace korv
