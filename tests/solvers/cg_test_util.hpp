// Test support of the orbital-minimisation solver: a small cluster of a model read from a parameter
// file, set up through the run's start-up path at the Gamma point, with its charge record and solver
// state; the dense H and S of the block store; the lowest eigenvalues by LAPACK directly; and the
// functional evaluated at displaced coefficients or ions.
#pragma once

#include <gtest/gtest.h>
#include <lapacke.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/pdist_module.hpp"
#include "core/random_module.hpp"
#include "core/settings_module.hpp"
#include "hamiltonian/hamiltonian_module.hpp"
#include "hamiltonian/matrix_module.hpp"
#include "hamiltonian/tb_hs_module.hpp"
#include "model/scc_model_module.hpp"
#include "model/tb_model_module.hpp"
#include "neighbours/box_module.hpp"
#include "neighbours/pbc_module.hpp"
#include "run_files.hpp"
#include "run_setup.hpp"
#include "solvers/cg_state_module.hpp"
#include "solvers/scc_cg_module.hpp"
#include "solvers/unconst_ftn_module.hpp"
#include "structure/cell_module.hpp"
#include "structure/ions_module.hpp"
#include "structure/kpt_module.hpp"

namespace korv::test {

using Pos = std::array<double, 3>;

/// Edge of the cubic cell around a cluster, Angstrom: no periodic image lies
/// within the cut-off of either model.
inline constexpr double cluster_cell = 30.0;

/// The orthogonal titanium-carbon model of the cluster example (spd Ti, sp C).
inline std::filesystem::path ti_c_model() {
  return std::filesystem::path(KORV_SOURCE_DIR) / "examples/cluster/TBPARAM";
}
/// The published non-orthogonal silicon sp model.
inline std::filesystem::path si_model() { return test_data_dir() / "Si_sp.par"; }

/// A slightly distorted rock-salt Ti4C4 cube with edge 2.165 Angstrom (the
/// cluster example), species 1 Ti, 2 C.
inline std::vector<Pos> ti4c4_positions() {
  return {{9.0600, 8.9700, 9.0200},   {11.1650, 11.1650, 9.0000}, {11.1650, 9.0000, 11.1650},
          {9.0000, 11.1650, 11.1650}, {11.1650, 9.0000, 9.0000},  {8.9600, 11.2150, 9.0300},
          {9.0000, 9.0000, 11.1650},  {11.1950, 11.1850, 11.1150}};
}
inline std::vector<int> ti4c4_types() { return {1, 1, 1, 1, 2, 2, 2, 2}; }

/// A distorted Si5 cluster: a centre and four neighbours near 2.35 Angstrom.
inline std::vector<Pos> si5_positions() {
  return {{15.02, 14.97, 15.01},
          {16.38, 16.35, 16.33},
          {13.62, 13.70, 16.41},
          {13.66, 16.30, 13.58},
          {16.40, 13.57, 13.69}};
}

struct ClusterSetup {
  /// the parameter file
  std::filesystem::path param;
  /// positions, Angstrom
  std::vector<Pos> pos;
  /// species of each ion, from 1
  std::vector<int> type;
  /// number of species of the model
  int n_species = 1;
  /// states beyond half the neutral electron count
  int extra_states = 0;
  /// self-consistent charges with this Hubbard value for every species, eV
  bool scc = false;
  double hubbard_u = 0.0;
  /// on-site energies made independent of the environment (their density
  /// coefficients cleared and the model's flag with them)
  bool fixed_onsite = false;
  /// start mode of the coefficients
  int elec_start = 0;
};

/// The Ti4C4 cluster with the orthogonal titanium-carbon model.
inline ClusterSetup ti4c4_setup() {
  ClusterSetup s;
  s.param = ti_c_model();
  s.pos = ti4c4_positions();
  s.type = ti4c4_types();
  s.n_species = 2;
  return s;
}

/// The Si5 cluster with the non-orthogonal silicon model.
inline ClusterSetup si5_setup() {
  ClusterSetup s;
  s.param = si_model();
  s.pos = si5_positions();
  s.type.assign(s.pos.size(), 1);
  return s;
}

/// Every record of one orbital-minimisation calculation of a cluster: the
/// records of one run, under the names the tests use.
struct Cluster : RunRecords {
  cg_state_type& cg = run->cg_state;
  int& n_dim = run->n_dim;
  int& n_states = run->n_states;

  ions_type& ions() { return box.ions; }

  /// Lists and H, S for the current positions.
  void rebuild() {
    box_ions_fill_sb(box);
    pbc_calc_nn_lists(box, std::min(2 * ions().max_n_nn, ions().total_n_ions));
    hamiltonian_reinit(ham, ions());
    calc_hs_real(ham, ions(), box);
  }
};

/// The cluster set up through the run's start-up path at the Gamma point,
/// with the orbital-minimisation solver for both algorithms: the species from
/// the parameter file, half the neutral electron count and extra_states more
/// states, H and S built, and the coefficients started (elec_start) from a
/// fixed seed of the random sequence.
inline std::unique_ptr<Cluster> make_cluster(const ClusterSetup& set) {
  auto c = std::make_unique<Cluster>();
  run_type& run = *c->run;
  set_run_cell(run, {cluster_cell, 0.0, 0.0}, {0.0, cluster_cell, 0.0}, {0.0, 0.0, cluster_cell});
  const std::vector<int> type = set.type.empty() ? std::vector<int>(set.pos.size(), 1) : set.type;
  // The element of each species comes from the mass in the parameter file.
  set_run_ions(run, set.pos, type, std::vector<int>(static_cast<std::size_t>(set.n_species), 1));
  ions_type& ions = run.box.ions;
  tb_model_read_param(ions.species, run.model, set.param.string());
  if (set.fixed_onsite) {
    for (int p = 1; p <= run.model.n_pairs; ++p)
      for (onsite_param_type* o : {&run.model.param(p).onsite_s, &run.model.param(p).onsite_p,
                                   &run.model.param(p).onsite_t2g, &run.model.param(p).onsite_eg})
        o->b = o->c = o->d = 0.0;
    run.model.env_onsite = false;
  }
  if (set.scc)
    for (int s = 1; s <= set.n_species; ++s) ions.species(s).hubbard_u = set.hubbard_u;
  set_run_radius(run, run.model.r_cut_max);
  set_run_kpoints(run, {Vec3{0.0, 0.0, 0.0}});

  double n0 = 0.0;
  for (int s = 1; s <= ions.n_species; ++s) {
    const RealArray1& es = ions.species(s).elec_struct;
    n0 += ions.n_ions(s) * (es(1) + es(2) + es(3));
  }
  run.n_states_given = static_cast<int>(n0 / 2) + set.extra_states;
  run.elec_algo.gs = 1;
  run.elec_algo.md = 1;
  run.elec_algo.scc_used = set.scc;
  run.elec_algo.elec_start = set.elec_start;
  set_up_run(run);
  calc_hs_real(run.ham, ions, run.box);
  // The start-up seeds the random sequence from the clock; the tests start
  // from a fixed one.
  if (set.elec_start != 1) {
    init_random(11, 23);
    cg_state_init(c->cg, set.elec_start);
  }
  return c;
}

/// Dense H and S (identity for an orthogonal model) of the block store.
inline void dense_hs(const ham_type& ham, RealArray2& h, RealArray2& s) {
  const int n = ham.desc.n_dim;
  h = RealArray2(n, n);
  s = RealArray2(n, n);
  if (ham.model->non_orthogonal) {
    get_hs_ij_real(ham, &h, &s);
  } else {
    get_hs_ij_real(ham, &h, nullptr);
    for (int i = 1; i <= n; ++i) s(i, i) = 1.0;
  }
}

/// Eigenvalues of H c = e S c, ascending, by LAPACK's own drivers.
inline std::vector<double> dense_levels(const ham_type& ham) {
  RealArray2 h, s;
  dense_hs(ham, h, s);
  const int n = static_cast<int>(h.extent(1));
  std::vector<double> e(static_cast<std::size_t>(n));
  const int info = LAPACKE_dsygv(LAPACK_COL_MAJOR, 1, 'N', 'U', n, h.data(), n, s.data(), n, e.data());
  EXPECT_EQ(info, 0);
  return e;
}

/// Deterministic values in [-0.5, 0.5) for every element of m.
inline void fill_random(RealArray2& m, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(-0.5, 0.5);
  for (double& v : m.flat()) v = u(rng);
}

/// The functional at coefficients c, eV: copies c into wf and evaluates.
inline double energy_at(Cluster& cl, const RealArray2& c, double eta) {
  std::copy(c.data(), c.data() + c.size(), cl.cg.wf.mat.data());
  setup_heff(cl.ham, cl.scc, eta);
  return calc_gradient(cl.ham, cl.cg, cl.scc, eta);
}

/// Largest |a - b| over two arrays of the same shape.
inline double max_abs_diff(const RealArray2& a, const RealArray2& b) {
  double m = 0.0;
  for (std::int64_t k = 0; k < a.size(); ++k) m = std::max(m, std::abs(a.data()[k] - b.data()[k]));
  return m;
}

/// Line polynomial coefficients, indexed 0 .. degree.
inline RealArray1 poly_of(const std::vector<double>& c) {
  RealArray1 p;
  p.allocate({0}, {static_cast<std::int64_t>(c.size()) - 1});
  for (std::size_t k = 0; k < c.size(); ++k) p(static_cast<std::int64_t>(k)) = c[k];
  return p;
}

}  // namespace korv::test
