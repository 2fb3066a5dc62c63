// Test helpers of the Hamiltonian: hand-made tight-binding models with consistent pair records,
// small periodic or isolated systems with brute-force neighbour lists and image translations,
// k-point phase tables, and an independent brute-force construction of dense H(k) and S(k).
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <complex>
#include <cstdint>
#include <memory>
#include <random>
#include <type_traits>
#include <vector>

#include "core/error_module.hpp"
#include "core/io_module.hpp"
#include "core/pdist_module.hpp"
#include "core/settings_module.hpp"
#include "core/types_module.hpp"
#include "hamiltonian/hamiltonian_module.hpp"
#include "model/sk_module.hpp"
#include "model/tb_model_module.hpp"
#include "neighbours/box_module.hpp"
#include "run_files.hpp"
#include "structure/ao_module.hpp"
#include "structure/ions_module.hpp"
#include "structure/kpt_module.hpp"
#include "structure/nn_module.hpp"

namespace korv::test {

/// Orbital masks of the shells used in the tests.
inline constexpr int mask_s = 1, mask_p = 14, mask_sp = 15, mask_d = 496, mask_sd = 497, mask_spd = 511;

using Vec = std::array<double, 3>;
/// Lattice vectors as columns: lat[c][k] is component k of vector c.
using Lattice = std::array<Vec, 3>;

/// Runs in a scratch directory with the run files open, so timing lines and
/// fatal reports go to files.
using HamFiles = RunFilesTest;

/// Deterministic numbers in [lo, hi).
class Numbers {
 public:
  explicit Numbers(unsigned seed) : rng_(seed) {}
  double operator()(double lo, double hi) {
    return lo + (hi - lo) * (static_cast<double>(rng_()) / 4294967296.0);
  }

 private:
  std::mt19937 rng_;
};

/// A rows x cols block of numbers in [-1, 1) (both parts for complex values).
template <class T>
Array<T, 2> random_array(int rows, int cols, unsigned seed) {
  Numbers rnd(seed);
  Array<T, 2> a(rows, cols);
  for (T& v : a.flat()) {
    if constexpr (std::is_same_v<T, double>) {
      v = rnd(-1.0, 1.0);
    } else {
      const double re = rnd(-1.0, 1.0);
      v = T(re, rnd(-1.0, 1.0));
    }
  }
  return a;
}

/// The reversed-pair entries of an integral record: sps<->pss, sds<->dss, pds<->dps, pdp<->dpp.
sk_param_type exchanged(const sk_param_type& a);

void random_set(sk_param_type& sk, Numbers& rnd, double lo, double hi);

/// A model with one species per mask. The record of (j, i) is that of (i, j)
/// with the forward and reversed integrals exchanged, so that the block of
/// (j, i) at -R is the transpose of that of (i, j) at R; same-species records
/// have reversed entries equal to the forward ones. Overlap integrals are
/// small so that S stays positive definite.
std::unique_ptr<tb_model_type> make_model(const std::vector<int>& masks, bool non_orthogonal,
                                          unsigned seed = 7, double r0 = 4.2, double l0 = 0.25);

/// Geometry of a test system.
struct Geometry {
  /// lattice vectors as columns, Angstrom
  Lattice lat{};
  /// ion positions, Angstrom
  std::vector<Vec> pos;
  /// species of each ion, from 1
  std::vector<int> type;
  /// periodic (false: an isolated cluster, no translation but zero)
  bool periodic = true;
  /// cut-off radius, Angstrom
  double r_cut = 4.0;
};

/// A triclinic cell of three ions with several images of every pair within
/// the cut-off of 4.3 Angstrom and no image near it.
Geometry three_ion_cell(const std::vector<int>& types);

inline Vec lat_vec(const Lattice& a, int n1, int n2, int n3) {
  Vec t{};
  for (int k = 0; k < 3; ++k) t[k] = n1 * a[0][k] + n2 * a[1][k] + n3 * a[2][k];
  return t;
}

inline double dot3(const Vec& a, const Vec& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

inline Vec cross3(const Vec& a, const Vec& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

/// Reciprocal vectors without the 2 pi: b_k . a_l = delta_kl.
Lattice reciprocal(const Lattice& a);

/// Number of cells along each axis that covers every vector of length up to `reach`.
std::array<int, 3> cell_range(const Lattice& a, double reach);

/// A system with its box, ions, Hamiltonian record and k-point set, whose
/// neighbour lists and image translations are built by brute force, apart
/// from the program's box and list code, for the tests of the Hamiltonian
/// and of the pair terms. Built in place (the descriptor refers to the
/// distributions held here, the system state to the box).
struct TestSystem {
  const tb_model_type* model = nullptr;
  Geometry geo;
  box_type box;
  /// the state of a step, referring to the box, its ions and its cell
  system_state_type sys;
  pdist_type row_pdist;
  ham_type ham;
  kpt_type kpt;

  ions_type& ions() { return box.ions; }
  int n_dim() const { return ham.desc.n_dim; }
};

/// Fills the box: translations within 2 r_cut plus the cell (all of them in a
/// symmetric range, zero included), the ions, and neighbour lists of the
/// shortest image of every other ion within the cut-off (increasing ion number).
void build_box(TestSystem& s, const tb_model_type& model, const Geometry& g, int extra_nn = 0);

/// Phase tables of the given k-points for the current lists and translations.
void build_kpt(TestSystem& s, const std::vector<Vec>& ks);

/// A whole system: box, Hamiltonian record and k-points.
std::unique_ptr<TestSystem> make_system(const tb_model_type& model, const Geometry& g,
                                        const std::vector<Vec>& ks);

/// First dense index (from 1) of each ion and the dimension.
std::vector<int> dense_offsets(const tb_model_type& model, const std::vector<int>& type, int& n_dim);

/// Cells along each axis that hold every image within the cut-off of any ion of the cell.
std::array<int, 3> brute_range(const Geometry& g);

/// Calls f(r) for every image of ion j seen from ion i (0-based): r = r_j -
/// r_i + L over the lattice translations L of brute_range, third axis
/// outermost, the zero vector of j == i included.
template <class F>
void for_each_image(const Geometry& g, std::size_t i, std::size_t j, F&& f) {
  const auto n = brute_range(g);
  for (int i3 = -n[2]; i3 <= n[2]; ++i3)
    for (int i2 = -n[1]; i2 <= n[1]; ++i2)
      for (int i1 = -n[0]; i1 <= n[0]; ++i1) {
        const Vec t = lat_vec(g.lat, i1, i2, i3);
        Vec r{};
        for (int k = 0; k < 3; ++k) r[k] = g.pos[j][k] - g.pos[i][k] + t[k];
        f(r);
      }
}

/// Smallest distance of any image of any pair (own images included) to the
/// cut-off radius: a finite difference must not carry an image across it.
double gap_to_cutoff(const Geometry& g);

/// Fermi cut-off of the density terms, written out here for independence.
inline double fermi(double r, double r0, double l0) { return 1.0 / (1.0 + std::exp((r - r0) / l0)); }

/// On-site energies of ion i by brute force over all ions and lattice
/// translations, indexed by orbital slot (0-based).
std::vector<double> brute_onsite(const tb_model_type& model, const Geometry& g, int i);

/// Dense H(k) and S(k) by brute force: on-site energies plus, for every
/// ordered pair of ions (i, j) and every lattice translation L with
/// 0 < |R| <= r_cut, R = r_j - r_i + L, exp(i k.R) times the Slater-Koster
/// block of the pair record (species of i, species of j).
void brute_force_hk(const tb_model_type& model, const Geometry& g, const Vec& kv, ComplexArray2& h,
                    ComplexArray2& s);

/// Largest |a - b| over the leading n x n part.
template <class T>
double max_diff(const Array<T, 2>& a, const Array<T, 2>& b, int n) {
  double m = 0.0;
  for (int j = 1; j <= n; ++j)
    for (int i = 1; i <= n; ++i) m = std::max(m, std::abs(a(i, j) - b(i, j)));
  return m;
}

/// Largest |a(i, j) - conj(a(j, i))| over the full matrix.
double hermitian_defect(const ComplexArray2& a, int n);

/// Largest |a(i, j)| over the leading n x n part.
template <class T>
double max_abs(const Array<T, 2>& a, int n) {
  double m = 0.0;
  for (int j = 1; j <= n; ++j)
    for (int i = 1; i <= n; ++i) m = std::max(m, std::abs(a(i, j)));
  return m;
}

}  // namespace korv::test
