// Diamond silicon of n^3 conventional cells with the published sp model (tests/data/Si_sp.par):
// every record of one electronic calculation, built in the order of a run.
#pragma once

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <memory>
#include <vector>

#include "groundstate/electrons_module.hpp"
#include "hamiltonian/hamiltonian_module.hpp"
#include "model/scc_model_module.hpp"
#include "model/tb_model_module.hpp"
#include "neighbours/box_module.hpp"
#include "neighbours/pbc_module.hpp"
#include "run/input_module.hpp"
#include "secular_test_util.hpp"
#include "structure/kpt_module.hpp"

namespace korv::test {

/// Lattice constant of diamond silicon, Angstrom.
inline constexpr double si_a0 = 5.431;

/// The whole electronic set-up of a silicon crystal of n^3 conventional cells.
struct Silicon {
  box_type box;
  tb_model_type model;
  pdist_type row_pdist;
  ham_type ham;
  kpt_type kpt;
  scc_type scc;
  std::unique_ptr<eig_state_type> es;
  system_state_type sys;
  elec_type elec;
  elec_algo_type algo;
  ions_algo_type i_algo;
};

struct SiliconSetup {
  /// conventional cells per axis
  int n_cells = 1;
  /// rigid shift of every ion, Angstrom
  Vec shift{0.0, 0.0, 0.0};
  /// ions listed in reverse order
  bool reverse = false;
  /// k-points in reduced coordinates of the reciprocal lattice
  std::vector<Vec> k_frac{Vec{0.0, 0.0, 0.0}};
  /// states beyond the occupied ones
  int extra_states = 4;
  /// amplitude d of the distortion (d, -d/2, 0.3 d) sin(1.7 m) of ion m, Angstrom,
  /// so that the forces do not vanish by symmetry
  double distortion = 0.0;
};

inline std::unique_ptr<Silicon> make_silicon(const SiliconSetup& set) {
  if (!std::filesystem::exists("TBPARAM")) copy_test_data("Si_sp.par", "TBPARAM");
  auto si = std::make_unique<Silicon>();
  const double a = si_a0 * set.n_cells;
  cell_allocate(si->box.cell);
  cell_init_a(si->box.cell, {a, 0.0, 0.0}, {0.0, a, 0.0}, {0.0, 0.0, a});

  const double basis[8][3] = {{0.0, 0.0, 0.0},    {0.0, 0.5, 0.5},    {0.5, 0.0, 0.5},    {0.5, 0.5, 0.0},
                              {0.25, 0.25, 0.25}, {0.25, 0.75, 0.75}, {0.75, 0.25, 0.75}, {0.75, 0.75, 0.25}};
  std::vector<Vec> pos;
  for (int i = 0; i < set.n_cells; ++i)
    for (int j = 0; j < set.n_cells; ++j)
      for (int k = 0; k < set.n_cells; ++k)
        for (const auto& b : basis) {
          const double d = set.distortion * std::sin(1.7 * static_cast<double>(pos.size() + 1));
          pos.push_back({(i + b[0]) * si_a0 + set.shift[0] + d, (j + b[1]) * si_a0 + set.shift[1] - 0.5 * d,
                         (k + b[2]) * si_a0 + set.shift[2] + 0.3 * d});
        }
  if (set.reverse) std::reverse(pos.begin(), pos.end());
  const int n = static_cast<int>(pos.size());

  ions_type& ions = si->box.ions;
  ions_allocate_physical(ions, n, 1);
  ions.n_ions(1) = n;
  for (int i = 1; i <= n; ++i) {
    ions.type(i) = 1;
    for (int c = 1; c <= 3; ++c)
      ions.r(c, i) = pos[static_cast<std::size_t>(i - 1)][static_cast<std::size_t>(c - 1)];
  }
  pdist_init(ions.pdist, n, 1, 1, 0, "bl");
  tb_model_read_param(ions.species, si->model, "TBPARAM");

  box_type& box = si->box;
  box_init(box, si->model.r_cut_max);
  box_calc_ic_list(box);
  box_init_sb_list(box);
  box_ions_fill_sb(box);
  pbc_calc_max_nn(box);
  pbc_calc_nn_lists(box, std::min(2 * ions.max_n_nn, n));

  pdist_init(si->row_pdist, n, 1, 1, 0, "bl");
  hamiltonian_init(si->ham, ions, si->model, si->row_pdist);

  kpt_type& kpt = si->kpt;
  const int nk = static_cast<int>(set.k_frac.size());
  kpt_allocate(kpt, nk);
  for (int ik = 1; ik <= nk; ++ik) {
    for (int c = 1; c <= 3; ++c) {
      double s = 0.0;
      for (int j = 1; j <= 3; ++j)
        s += box.cell.b(j, c) * set.k_frac[static_cast<std::size_t>(ik - 1)][static_cast<std::size_t>(j - 1)];
      kpt.k(c, ik) = 2.0 * M_PI * s;
    }
    kpt.weight(ik) = 1.0 / nk;
  }
  kpt.sigma = 0.0;
  kpt_init_phase(kpt, n, ions.ub_n_nn, box.ic_list.n);
  kpt_calc_phase_factors(kpt, ions.nn_list, ions.pdist.l_n, ions.pdist.l2g, box.ic_list);

  si->sys.ions = &ions;
  si->sys.box = &box;
  si->sys.cell = &box.cell;
  scc_model_init(ions, si->sys, 2, false, 0.0, si->scc);
  const double n_el = 4.0 * n;
  const int n_states = 2 * n + set.extra_states;
  const int n_dim = si->ham.desc.n_dim;
  si->es = std::make_unique<eig_state_type>();
  eig_state_allocate(*si->es, n_dim, n_states, n_el, n, si->model.no_max, si->model.non_orthogonal, 'V', kpt);
  elec_state_init(si->elec, n_dim, n_states, n_el, kpt);
  si->elec.eig_state = si->es.get();
  si->elec.scc = &si->scc;
  si->algo.current = 2;
  return si;
}

}  // namespace korv::test
