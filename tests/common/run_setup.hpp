// Test support of the library's start-up path: the inputs of a run (cell, ions, model, k-points)
// filled from plain values instead of the input files, then the run's own set-up of the ions and of
// the electrons.
#pragma once

#include <array>
#include <cassert>
#include <memory>
#include <vector>

#include "run/system_def_module.hpp"
#include "structure/atomic_type_module.hpp"
#include "structure/cell_module.hpp"
#include "structure/ions_module.hpp"
#include "structure/kpt_module.hpp"

namespace korv::test {

/// A fresh run record (it is neither copied nor moved, so it lives on the heap).
inline std::unique_ptr<run_type> new_run() { return std::make_unique<run_type>(); }

/// A run record with its records under the short names the test helpers use.
struct RunRecords {
  std::unique_ptr<run_type> run = new_run();
  box_type& box = run->box;
  tb_model_type& model = run->model;
  ham_type& ham = run->ham;
  kpt_type& kpt = run->kpt;
  scc_type& scc = run->scc;
  eig_state_type* es = &run->eig_state;
  system_state_type& sys = run->sys;
  elec_type& elec = run->elec_record;
  elec_algo_type& elec_algo = run->elec_algo;
  ions_algo_type& i_algo = run->i_algo;
};

/// The cell of the run from its three lattice vectors, Angstrom.
inline void set_run_cell(run_type& run, const Vec3& a1, const Vec3& a2, const Vec3& a3) {
  cell_allocate(run.box.cell);
  cell_init_a(run.box.cell, a1, a2, a3);
}

/// The ions of the run: positions (Angstrom), species numbers from 1 and the
/// atomic number of each species, whose element record (mass, valence
/// electrons) comes from the program's table.
inline void set_run_ions(run_type& run, const std::vector<Vec3>& pos, const std::vector<int>& type,
                         const std::vector<int>& atomic_number) {
  assert(pos.size() == type.size());
  ions_type& ions = run.box.ions;
  const int n = static_cast<int>(pos.size());
  const int n_species = static_cast<int>(atomic_number.size());
  ions_allocate_physical(ions, n, n_species);
  for (int s = 1; s <= n_species; ++s)
    atomic_type_init_num(ions.species(s), atomic_number[static_cast<std::size_t>(s - 1)]);
  for (int i = 1; i <= n; ++i) {
    const int s = type[static_cast<std::size_t>(i - 1)];
    ions.type(i) = s;
    ions.n_ions(s) += 1;
    for (int k = 1; k <= 3; ++k)
      ions.r(k, i) = pos[static_cast<std::size_t>(i - 1)][static_cast<std::size_t>(k - 1)];
  }
}

/// The k-point set of the run: Cartesian k-vectors (1/Angstrom) of equal
/// weights and the smearing width sigma (eV, 0 for none).
inline void set_run_kpoints(run_type& run, const std::vector<Vec3>& k, double sigma = 0.0) {
  kpt_type& kpt = run.kpt;
  const int n = static_cast<int>(k.size());
  kpt_allocate(kpt, n);
  for (int q = 1; q <= n; ++q) {
    for (int c = 1; c <= 3; ++c)
      kpt.k(c, q) = k[static_cast<std::size_t>(q - 1)][static_cast<std::size_t>(c - 1)];
    kpt.weight(q) = 1.0 / n;
  }
  kpt.sigma = sigma;
}

/// The cut-off radius of the box, r_cut (Angstrom): the model's, and the
/// second radius of the box, which the keyword file defaults to it.
inline void set_run_radius(run_type& run, double r_cut) {
  run.model.r_cut_max = r_cut;
  run.elec_algo.lo_rad = r_cut;
}

/// The model of the run: a copy of `model` whose species are the run's and
/// whose cut-off radius (that of the box) is r_cut, Angstrom.
inline void set_run_model(run_type& run, const tb_model_type& model, double r_cut) {
  run.model = model;
  run.model.species = &run.box.ions.species;
  set_run_radius(run, r_cut);
}

/// The run's phase factors of its k-points for the current neighbour lists,
/// which every static step refreshes before its ground state.
inline void refresh_phases(run_type& run) {
  const ions_type& ions = run.box.ions;
  kpt_calc_phase_factors(run.kpt, ions.nn_list, ions.pdist.l_n, ions.pdist.l2g, run.box.ic_list);
}

/// The start-up of the run from the inputs filled above: the set-up of the
/// ions, of the electrons, and the phase factors of the first step.
inline void set_up_run(run_type& run) {
  init_system_ions(run);
  init_system_elec(run);
  refresh_phases(run);
}

/// The potential energy e_pot of the last ground state brought to the exact
/// electron count of the eigen-state, to first order. With smearing the
/// Fermi-level search stops once the count is met within 1e-8 per spin, which
/// moves the energy by up to the Fermi level times that error, far more than a
/// finite difference of 1e-4 Angstrom tolerates:
/// E - e_bar (n - n_electrons), e_bar = dE/dn at fixed geometry =
/// sum w d e / sum w d over the states (d = f (f - 1)).
inline double energy_at_exact_count(double e_pot, const eig_state_type& es) {
  if (es.kpt->sigma <= 0.0) return e_pot;
  double n = 0.0, sd = 0.0, sde = 0.0;
  for (int k = 1; k <= es.kpt->n; ++k)
    for (int j = 1; j <= es.n_states; ++j) {
      const double w = es.kpt->weight(k), f = es.occ(j, k), d = f * (f - 1.0);
      n += 2.0 * w * f;
      sd += w * d;
      sde += w * d * es.en_i(j, k);
    }
  const double e_bar = sd != 0.0 ? sde / sd : 0.0;
  return e_pot - e_bar * (n - es.n_electrons);
}

}  // namespace korv::test
