// Test support of the library's start-up path: the run's inputs filled from plain values, then the
// run's own set-up of the ions and of the electrons.
#include "run_setup.hpp"

#include <cassert>

namespace korv::test {

// Builds a run in memory instead of from input files. The setters copy plain values into the run
// record, set_up_run then hands that record to the library's start-up routines, and refresh_phases
// derives the phase factors from the k-points and the neighbour lists held with the ions. The
// cell, ions, k-points and model therefore have to be filled before set_up_run.
std::unique_ptr<run_type> new_run() { return std::make_unique<run_type>(); }

void set_run_cell(run_type& run, const Vec3& a1, const Vec3& a2, const Vec3& a3) {
  cell_allocate(run.box.cell);
  cell_init_a(run.box.cell, a1, a2, a3);
}

void set_run_ions(run_type& run, const std::vector<Vec3>& pos, const std::vector<int>& type,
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
    // Counts ions per species: type {1, 2, 1} adds 2 to species 1 and 1 to species 2. The type
    // values index this array, so they must lie between 1 and n_species.
    ions.n_ions(s) += 1;
    for (int k = 1; k <= 3; ++k)
      ions.r(k, i) = pos[static_cast<std::size_t>(i - 1)][static_cast<std::size_t>(k - 1)];
  }
}

void set_run_kpoints(run_type& run, const std::vector<Vec3>& k, double sigma) {
  kpt_type& kpt = run.kpt;
  const int n = static_cast<int>(k.size());
  kpt_allocate(kpt, n);
  for (int q = 1; q <= n; ++q) {
    for (int c = 1; c <= 3; ++c)
      kpt.k(c, q) = k[static_cast<std::size_t>(q - 1)][static_cast<std::size_t>(c - 1)];
    // Equal weights that add up to 1, such as 0.25 each for four k-points.
    kpt.weight(q) = 1.0 / n;
  }
  kpt.sigma = sigma;
}

void set_run_radius(run_type& run, double r_cut) {
  run.model.r_cut_max = r_cut;
  run.elec_algo.lo_rad = r_cut;
}

void set_run_model(run_type& run, const tb_model_type& model, double r_cut) {
  run.model = model;
  // Has to follow the assignment, which overwrites species with the one of the source model. The
  // radius is set afterwards for the same reason.
  run.model.species = &run.box.ions.species;
  set_run_radius(run, r_cut);
}

void refresh_phases(run_type& run) {
  const ions_type& ions = run.box.ions;
  kpt_calc_phase_factors(run.kpt, ions.nn_list, ions.pdist.l_n, ions.pdist.l2g, run.box.ic_list);
}

void set_up_run(run_type& run) {
  init_system_ions(run);
  init_system_elec(run);
  refresh_phases(run);
}

double energy_at_exact_count(double e_pot, const eig_state_type& es) {
  if (es.kpt->sigma <= 0.0) return e_pot;
  double n = 0.0, sd = 0.0, sde = 0.0;
  for (int k = 1; k <= es.kpt->n; ++k)
    for (int j = 1; j <= es.n_states; ++j) {
      // d is zero for a full or an empty state, so only partly filled states enter e_bar.
      const double w = es.kpt->weight(k), f = es.occ(j, k), d = f * (f - 1.0);
      n += 2.0 * w * f;
      sd += w * d;
      sde += w * d * es.en_i(j, k);
    }
  // Two states at 1 and 3 eV, both with f = 0.5 and w = 1, give e_bar = 2 and n = 2; against
  // n_electrons = 1.99 the energy drops by 0.02. With no partly filled state sd is 0, and the test
  // avoids dividing by it.
  const double e_bar = sd != 0.0 ? sde / sd : 0.0;
  return e_pot - e_bar * (n - es.n_electrons);
}

}  // namespace korv::test
