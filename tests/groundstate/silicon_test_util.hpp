// Diamond silicon of n^3 conventional cells with the published sp model (tests/data/Si_sp.par):
// every record of one electronic calculation, set up through the run's start-up path.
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
#include "run_setup.hpp"
#include "secular_test_util.hpp"
#include "structure/kpt_module.hpp"

namespace korv::test {

/// Lattice constant of diamond silicon, Angstrom.
inline constexpr double si_a0 = 5.431;

/// The whole electronic set-up of a silicon crystal of n^3 conventional
/// cells: the records of one run, under the names the tests use.
struct Silicon : RunRecords {
  elec_algo_type& algo = elec_algo;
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

/// The crystal set up through the run's start-up path, with the parameter
/// file as "TBPARAM" in the current directory; the k-points at the given
/// reduced coordinates, 2 N + extra_states states for the 4 N electrons.
inline std::unique_ptr<Silicon> make_silicon(const SiliconSetup& set) {
  if (!std::filesystem::exists("TBPARAM")) copy_test_data("Si_sp.par", "TBPARAM");
  auto si = std::make_unique<Silicon>();
  run_type& run = *si->run;
  const double a = si_a0 * set.n_cells;
  set_run_cell(run, {a, 0.0, 0.0}, {0.0, a, 0.0}, {0.0, 0.0, a});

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
  set_run_ions(run, pos, std::vector<int>(pos.size(), 1), {14});
  tb_model_read_param(run.box.ions.species, run.model, "TBPARAM");
  set_run_radius(run, run.model.r_cut_max);

  // k = 2 pi B^T k_frac with the reciprocal vectors (rows of b) of the cell.
  std::vector<Vec> ks;
  for (const Vec& f : set.k_frac) {
    Vec kc{};
    for (int c = 1; c <= 3; ++c) {
      double s = 0.0;
      for (int j = 1; j <= 3; ++j) s += run.box.cell.b(j, c) * f[static_cast<std::size_t>(j - 1)];
      kc[static_cast<std::size_t>(c - 1)] = 2.0 * M_PI * s;
    }
    ks.push_back(kc);
  }
  set_run_kpoints(run, ks);
  run.n_states_given = 2 * n + set.extra_states;
  set_up_run(run);
  si->algo.current = 2;
  return si;
}

}  // namespace korv::test
