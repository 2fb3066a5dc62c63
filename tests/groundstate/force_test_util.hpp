// Test support of the forces and the stress: a complete electronic calculation (box, Hamiltonian,
// k-points, eigen-state, charges) of a hand-made model for one geometry, its potential energy from
// the ground-state step, and central finite differences of that energy under displacement of one
// ion or under a homogeneous deformation of cell and ions.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <memory>
#include <vector>

#include "../hamiltonian/ham_test_support.hpp"
#include "groundstate/eig_forces_module.hpp"
#include "groundstate/eig_state_module.hpp"
#include "groundstate/electrons_module.hpp"
#include "groundstate/forces_module.hpp"
#include "groundstate/gs_module.hpp"
#include "hamiltonian/tb_hs_module.hpp"
#include "model/scc_model_module.hpp"
#include "secular_test_util.hpp"
#include "structure/cell_module.hpp"

namespace korv::test {

/// The electronic settings of a calculation that do not belong to the model.
struct ElecSetup {
  /// Cartesian k-vectors, 1/Angstrom, equal weights (one zero vector: Gamma)
  std::vector<Vec> ks = {Vec{0.0, 0.0, 0.0}};
  /// smearing width, eV (0: none)
  double sigma = 0.0;
  /// states per k-point (0: half the electrons)
  int n_states = 0;
  /// self-consistent charges
  bool scc = false;
  /// Hubbard parameter of every species, eV
  double hubbard_u = 0.6;
  /// electronic algorithm: 2 block store, 3 dense matrices built directly
  int algorithm = 2;
};

/// Valence electrons (s, p, d) of a species with this orbital mask: a
/// half-filled s shell and two p electrons, so the models are neither empty
/// nor full.
inline std::array<double, 3> valence_of(int mask) {
  const bool has_p = (mask & mask_p) != 0, has_d = (mask & mask_d) != 0;
  return {1.0 + (has_p ? 1.0 : 0.0), has_p ? 2.0 : 0.0, has_d ? 1.0 : 0.0};
}

/// Gives every pair record a repulsive pair potential between the radii and
/// switches it on.
inline void add_pair_potential(tb_model_type& model, double core_ri = 0.4, double core_ro = 3.6) {
  for (int p = 1; p <= model.n_pairs; ++p) {
    model.param(p).core_ri = core_ri;
    model.param(p).core_ro = core_ro;
  }
  model.pair_pot_used = true;
  model.core_radii_read = true;
}

/// A small triclinic cell of three ions of two species whose own images lie inside the cut-off.
inline Geometry small_cell() {
  Geometry g;
  g.lat = {Vec{3.3, 0.0, 0.0}, Vec{0.7, 3.1, 0.0}, Vec{0.4, 0.5, 3.5}};
  g.pos = {{0.1, 0.2, 0.1}, {1.8, 1.3, 1.5}, {2.9, 2.4, 2.6}};
  g.type = {1, 2, 1};
  g.r_cut = 4.1;
  return g;
}

/// One complete calculation: the records of the run for one geometry.
struct Calc : private RunRecords {
  using RunRecords::elec;
  using RunRecords::elec_algo;
  using RunRecords::es;
  using RunRecords::i_algo;
  using RunRecords::run;
  using RunRecords::scc;
  system_state_type& state = sys;

  ions_type& ions() { return run->box.ions; }
  box_type& box() { return run->box; }
  ham_type& ham() { return run->ham; }
  kpt_type& kpt() { return run->kpt; }
  int n_dim() const { return run->ham.desc.n_dim; }
};

/// Builds the records for the geometry through the run's start-up path: the
/// cell, the ions with valence counts from their orbital masks, the model with
/// the geometry's cut-off radius, the k-points with their smearing, and the
/// settings; then the set-up of the ions (box, neighbour lists) and of the
/// electrons (Hamiltonian record, phase tables, eigen-state record with
/// eigenvectors, charge record).
inline std::unique_ptr<Calc> make_calc(const tb_model_type& model, const std::vector<int>& masks,
                                       const Geometry& g, const ElecSetup& e) {
  auto c = std::make_unique<Calc>();
  run_type& run = *c->run;
  std::vector<std::array<double, 3>> valence;
  for (int mask : masks) valence.push_back(valence_of(mask));
  set_run_geometry(run, model, g, valence, std::vector<double>(masks.size(), e.hubbard_u));
  set_run_kpoints(run, e.ks, e.sigma);

  double n_electrons = 0.0;
  for (int t : g.type) {
    const auto& v = valence[static_cast<std::size_t>(t - 1)];
    n_electrons += v[0] + v[1] + v[2];
  }
  // Without smearing the run takes even electron counts only; one electron
  // fewer fills the same INT(n / 2) states of an odd count.
  if (e.sigma <= 0.0 && static_cast<long long>(n_electrons) % 2 != 0) n_electrons -= 1.0;
  run.n_electrons_given = n_electrons;
  run.n_states_given = e.n_states > 0 ? e.n_states : static_cast<int>(0.5 * n_electrons);

  elec_algo_type& ea = run.elec_algo;
  ea.gs = ea.md = ea.current = e.algorithm;
  ea.eigen_vect = true;
  ea.scc_used = e.scc;
  ea.charge_mixing = 0.3;
  ea.elec_energy_tol = 1e-14;
  ea.min_elec_iter = 3;
  ea.max_elec_iter = 3000;
  run.i_algo.calc_stress = g.periodic;
  set_up_run(run);
  return c;
}

/// Potential energy of the calculation's geometry from the ground-state step,
/// eV. With smearing the Fermi-level search stops once the electron count is
/// met within 1e-8, which moves the energy by up to the level times that
/// count, far more than a finite difference of 1e-4 Angstrom tolerates. The
/// energy is therefore brought to the exact electron count to first order:
/// E - e_bar (n - n_electrons), e_bar = dE/dn at fixed geometry =
/// sum w d e / sum w d over the states (d = f (f - 1)).
inline double energy_of(Calc& c) {
  gs_calc(c.box(), c.state, c.elec, c.elec_algo, c.ham(), false);
  const eig_state_type& es = *c.es;
  if (es.kpt->sigma <= 0.0) return c.state.e_pot;
  double n = 0.0, sd = 0.0, sde = 0.0;
  for (int k = 1; k <= es.kpt->n; ++k)
    for (int j = 1; j <= es.n_states; ++j) {
      const double w = es.kpt->weight(k), f = es.occ(j, k), d = f * (f - 1.0);
      n += 2.0 * w * f;
      sd += w * d;
      sde += w * d * es.en_i(j, k);
    }
  const double e_bar = sd != 0.0 ? sde / sd : 0.0;
  return c.state.e_pot - e_bar * (n - es.n_electrons);
}

/// Ground state, then forces (and the stress when the geometry is periodic).
inline void forces_of(Calc& c, std::optional<double> scale = std::nullopt) {
  energy_of(c);
  forces_calc(c.ham(), c.ions(), c.box(), c.i_algo, c.elec, c.elec_algo, scale);
}

/// Energy after moving ion `ion` (0-based) by h along axis `axis`.
inline double displaced_energy(const tb_model_type& model, const std::vector<int>& masks, Geometry g,
                               const ElecSetup& e, int ion, int axis, double h) {
  g.pos[static_cast<std::size_t>(ion)][static_cast<std::size_t>(axis)] += h;
  auto c = make_calc(model, masks, g, e);
  return energy_of(*c);
}

/// With self-consistent charges in a non-orthogonal model the energy is the
/// derivative-consistent one only when the charge shift of the own block of
/// an ion is V_i S_ii(k), the overlaps with the ion's own periodic images
/// included, just as the Mulliken charges count them. True when the dense H
/// of the last ground state carries that shift (or when the question does
/// not arise: no charges, an orthogonal model, no own-image overlap).
inline bool own_block_shift_follows_overlap(Calc& c) {
  ham_type& ham = c.ham();
  if (!ham.model->non_orthogonal || !c.scc.on) return true;
  const int n = c.n_dim();
  const kpt_type& kpt = c.kpt();
  ComplexArray2 h0(n, n), h1(n, n), s(n, n);
  get_hs_ij_complex(ham, kpt, kpt.n, &h0, &s, nullptr);
  get_hs_ij_complex(ham, kpt, kpt.n, &h1, &s, &c.scc);
  const sparse_1d_matrix_desc_type& d = ham.desc;
  double dev = 0.0;
  for (int i = 1; i <= c.ions().total_n_ions; ++i) {
    const int r0 = d.block_offset(i), ni = d.block_dim(i);
    for (int b = r0; b < r0 + ni; ++b)
      for (int a = r0; a < r0 + ni; ++a)
        dev = std::max(dev, std::abs(h1(a, b) - h0(a, b) - c.scc.qaux(i) * s(a, b)));
  }
  return dev < 1e-12;
}

/// Deformation gradient F = 1 + h E_ab (a, b 0-based).
inline std::array<Vec, 3> deformation(int a, int b, double h) {
  std::array<Vec, 3> f{};
  for (int k = 0; k < 3; ++k) f[static_cast<std::size_t>(k)][static_cast<std::size_t>(k)] = 1.0;
  f[static_cast<std::size_t>(a)][static_cast<std::size_t>(b)] += h;
  return f;
}

/// F v for F stored by rows.
inline Vec deform(const std::array<Vec, 3>& f, const Vec& v) {
  return {dot3(f[0], v), dot3(f[1], v), dot3(f[2], v)};
}

/// Energy of the geometry deformed by F = 1 + h E_ab: lattice vectors and
/// positions carried along, the k-points kept at the same reduced
/// coordinates (k' = F^-T k), so that every phase k.R stays as it was.
inline double strained_energy(const tb_model_type& model, const std::vector<int>& masks, Geometry g,
                              ElecSetup e, int a, int b, double h) {
  const auto f = deformation(a, b, h);
  for (Vec& v : g.lat) v = deform(f, v);
  for (Vec& r : g.pos) r = deform(f, r);
  // F^-T = 1 - h E_ba / (1 + h delta_ab) for a single element.
  for (Vec& k : e.ks) {
    const double d = a == b ? 1.0 + h : 1.0;
    Vec kn = k;
    if (a == b) {
      kn[static_cast<std::size_t>(a)] = k[static_cast<std::size_t>(a)] / d;
    } else {
      kn[static_cast<std::size_t>(b)] = k[static_cast<std::size_t>(b)] - h * k[static_cast<std::size_t>(a)];
    }
    k = kn;
  }
  auto c = make_calc(model, masks, g, e);
  return energy_of(*c);
}

}  // namespace korv::test
