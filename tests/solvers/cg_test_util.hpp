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
std::filesystem::path ti_c_model();
/// The published non-orthogonal silicon sp model.
std::filesystem::path si_model();

/// A slightly distorted rock-salt Ti4C4 cube with edge 2.165 Angstrom (the
/// cluster example), species 1 Ti, 2 C.
std::vector<Pos> ti4c4_positions();
std::vector<int> ti4c4_types();

/// A distorted Si5 cluster: a centre and four neighbours near 2.35 Angstrom.
std::vector<Pos> si5_positions();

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
ClusterSetup ti4c4_setup();

/// The Si5 cluster with the non-orthogonal silicon model.
ClusterSetup si5_setup();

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
std::unique_ptr<Cluster> make_cluster(const ClusterSetup& set);

/// Dense H and S (identity for an orthogonal model) of the block store.
void dense_hs(const ham_type& ham, RealArray2& h, RealArray2& s);

/// Eigenvalues of H c = e S c, ascending, by LAPACK's own drivers.
std::vector<double> dense_levels(const ham_type& ham);

/// Deterministic values in [-0.5, 0.5) for every element of m.
void fill_random(RealArray2& m, unsigned seed);

/// The functional at coefficients c, eV: copies c into wf and evaluates.
double energy_at(Cluster& cl, const RealArray2& c, double eta);

/// Largest |a - b| over two arrays of the same shape.
double max_abs_diff(const RealArray2& a, const RealArray2& b);

/// Line polynomial coefficients, indexed 0 .. degree.
RealArray1 poly_of(const std::vector<double>& c);

}  // namespace korv::test
