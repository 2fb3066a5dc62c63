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
inline sk_param_type exchanged(const sk_param_type& a) {
  sk_param_type b = a;
  std::swap(b.sps, b.pss);
  std::swap(b.sds, b.dss);
  std::swap(b.pds, b.dps);
  std::swap(b.pdp, b.dpp);
  return b;
}

inline void random_set(sk_param_type& sk, Numbers& rnd, double lo, double hi) {
  for (auto m : sk_array_order) sk.*m = rnd(lo, hi);
}

/// A model with one species per mask. The record of (j, i) is that of (i, j)
/// with the forward and reversed integrals exchanged, so that the block of
/// (j, i) at -R is the transpose of that of (i, j) at R; same-species records
/// have reversed entries equal to the forward ones. Overlap integrals are
/// small so that S stays positive definite.
inline std::unique_ptr<tb_model_type> make_model(const std::vector<int>& masks, bool non_orthogonal,
                                                 unsigned seed = 7, double r0 = 4.2, double l0 = 0.25) {
  auto model = std::make_unique<tb_model_type>();
  tb_model_type& m = *model;
  Numbers rnd(seed);
  const int n = static_cast<int>(masks.size());
  m.n_species = n;
  m.n_pairs = n * n;
  m.non_orthogonal = non_orthogonal;
  m.env_onsite = true;
  m.pair_index = IntArray2(n, n);
  m.param = Array<tb_param_type, 1>(n * n);
  m.e_atom = RealArray1(n);
  int k = n;
  for (int i = 1; i <= n; ++i) m.pair_index(i, i) = i;
  for (int i = 1; i <= n; ++i)
    for (int j = 1; j <= n; ++j)
      if (i != j) m.pair_index(i, j) = ++k;
  m.no_max = 1;
  for (int s = 0; s < n; ++s) m.no_max = std::max(m.no_max, ao_get_no_id(masks[static_cast<std::size_t>(s)]));
  m.uniform_size = true;
  for (int s = 0; s < n; ++s)
    m.uniform_size = m.uniform_size && ao_get_no_id(masks[static_cast<std::size_t>(s)]) == m.no_max;

  auto onsite = [&](onsite_param_type& o, bool own) {
    o.a = own ? rnd(-8.0, -1.0) : 0.3;
    o.b = rnd(-0.6, 0.6);
    o.c = rnd(-0.2, 0.2);
    o.d = rnd(-0.05, 0.05);
  };
  for (int i = 1; i <= n; ++i)
    for (int j = i; j <= n; ++j) {
      tb_param_type& p = m.param(m.pair_index(i, j));
      random_set(p.h_a, rnd, -3.0, 3.0);
      random_set(p.h_b, rnd, -0.5, 0.5);
      random_set(p.h_c, rnd, -0.1, 0.1);
      random_set(p.h_d, rnd, 0.4, 0.9);
      random_set(p.s_a, rnd, -0.12, 0.12);
      random_set(p.s_b, rnd, -0.02, 0.02);
      random_set(p.s_c, rnd, -0.005, 0.005);
      random_set(p.s_d, rnd, 0.5, 0.9);
      p.r0 = r0;
      p.l0 = l0;
      p.rc = r0 + 5 * l0;
      if (i == j) {
        for (sk_param_type* set : {&p.h_a, &p.h_b, &p.h_c, &p.h_d, &p.s_a, &p.s_b, &p.s_c, &p.s_d}) {
          set->pss = set->sps;
          set->dss = set->sds;
          set->dps = set->pds;
          set->dpp = set->pdp;
        }
      } else {
        tb_param_type& q = m.param(m.pair_index(j, i));
        q.h_a = exchanged(p.h_a);
        q.h_b = exchanged(p.h_b);
        q.h_c = exchanged(p.h_c);
        q.h_d = exchanged(p.h_d);
        q.s_a = exchanged(p.s_a);
        q.s_b = exchanged(p.s_b);
        q.s_c = exchanged(p.s_c);
        q.s_d = exchanged(p.s_d);
        q.r0 = r0;
        q.l0 = l0;
        q.rc = p.rc;
      }
    }
  for (int i = 1; i <= n; ++i)
    for (int j = 1; j <= n; ++j) {
      tb_param_type& p = m.param(m.pair_index(i, j));
      ao_init(p.ao_i, masks[static_cast<std::size_t>(i - 1)]);
      ao_init(p.ao_j, masks[static_cast<std::size_t>(j - 1)]);
      p.species_i = i;
      p.species_j = j;
      p.spin = 1;
      p.lambda = rnd(0.7, 1.0);
      p.lambda2 = p.lambda * p.lambda;
      onsite(p.onsite_s, i == j);
      onsite(p.onsite_p, i == j);
      onsite(p.onsite_t2g, i == j);
      onsite(p.onsite_eg, i == j);
    }
  for (int s = 1; s <= n; ++s) m.e_atom(s) = rnd(-20.0, -5.0);
  return model;
}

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
inline Geometry three_ion_cell(const std::vector<int>& types) {
  Geometry g;
  g.lat = {Vec{3.2, 0.0, 0.0}, Vec{0.8, 3.0, 0.0}, Vec{0.5, 0.6, 3.4}};
  g.pos = {{0.1, 0.2, 0.1}, {1.7, 1.2, 1.6}, {2.7, 2.3, 2.5}};
  g.type = types;
  g.r_cut = 4.3;
  return g;
}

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
inline Lattice reciprocal(const Lattice& a) {
  const double vol = dot3(a[0], cross3(a[1], a[2]));
  Lattice b{};
  for (int k = 0; k < 3; ++k) {
    const Vec c = cross3(a[(k + 1) % 3], a[(k + 2) % 3]);
    for (int l = 0; l < 3; ++l) b[k][l] = c[l] / vol;
  }
  return b;
}

/// Number of cells along each axis that covers every vector of length up to `reach`.
inline std::array<int, 3> cell_range(const Lattice& a, double reach) {
  const Lattice b = reciprocal(a);
  std::array<int, 3> n{};
  for (int k = 0; k < 3; ++k) n[k] = static_cast<int>(std::ceil(reach * std::sqrt(dot3(b[k], b[k])))) + 1;
  return n;
}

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
inline void build_box(TestSystem& s, const tb_model_type& model, const Geometry& g, int extra_nn = 0) {
  s.model = &model;
  s.geo = g;
  box_type& box = s.box;
  box.r_cut = g.r_cut;
  box.r_cut2 = g.r_cut * g.r_cut;
  std::vector<Vec> trans;
  if (g.periodic) {
    const auto n = cell_range(g.lat, 2.0 * g.r_cut);
    for (int i3 = -n[2]; i3 <= n[2]; ++i3)
      for (int i2 = -n[1]; i2 <= n[1]; ++i2)
        for (int i1 = -n[0]; i1 <= n[0]; ++i1) trans.push_back(lat_vec(g.lat, i1, i2, i3));
  } else {
    trans.push_back({0.0, 0.0, 0.0});
  }
  nn_allocate(box.ic_list, static_cast<int>(trans.size()), "box%ic_list");
  for (std::size_t t = 0; t < trans.size(); ++t) {
    const int it = static_cast<int>(t) + 1;
    box.ic_list.index(it) = it;
    for (int k = 0; k < 3; ++k) box.ic_list.r_ij(k + 1, it) = trans[t][static_cast<std::size_t>(k)];
    box.ic_list.dist(it) = std::sqrt(dot3(trans[t], trans[t]));
  }

  ions_type& ions = box.ions;
  const int n_ions = static_cast<int>(g.pos.size());
  ions_allocate_physical(ions, n_ions, model.n_species);
  for (int i = 1; i <= n_ions; ++i) {
    ions.type(i) = g.type[static_cast<std::size_t>(i - 1)];
    ions.n_ions(ions.type(i)) += 1;
    for (int k = 0; k < 3; ++k)
      ions.r(k + 1, i) = g.pos[static_cast<std::size_t>(i - 1)][static_cast<std::size_t>(k)];
  }
  int max_nn = 0;
  for (int i = 1; i <= n_ions; ++i) {
    for (int j = 1; j <= n_ions; ++j) {
      if (j == i) continue;
      Vec best{};
      double best2 = 1e300;
      for (const Vec& t : trans) {
        Vec r{};
        for (int k = 0; k < 3; ++k) r[k] = g.pos[j - 1][k] - g.pos[i - 1][k] + t[k];
        const double d2 = dot3(r, r);
        if (d2 < best2) {
          best2 = d2;
          best = r;
        }
      }
      if (best2 < box.r_cut2) {
        const int tr[3] = {0, 0, 0};
        nn_add_is(ions.nn_list(i), j, std::sqrt(best2), best.data(), tr);
      }
    }
    max_nn = std::max(max_nn, ions.nn_list(i).n);
  }
  ions.max_n_nn = max_nn;
  ions.ub_n_nn = max_nn + extra_nn;
  pdist_init(ions.pdist, n_ions, 1, 1, 0, "BL");
  pdist_init(s.row_pdist, n_ions, 1, 1, 0, "BL");
  s.sys.ions = &ions;
  s.sys.box = &box;
  s.sys.cell = &box.cell;
}

/// Phase tables of the given k-points for the current lists and translations.
inline void build_kpt(TestSystem& s, const std::vector<Vec>& ks) {
  kpt_type& kpt = s.kpt;
  kpt_allocate(kpt, static_cast<int>(ks.size()));
  for (std::size_t q = 0; q < ks.size(); ++q) {
    for (int k = 0; k < 3; ++k) kpt.k(k + 1, static_cast<int>(q) + 1) = ks[q][static_cast<std::size_t>(k)];
    kpt.weight(static_cast<int>(q) + 1) = 1.0 / static_cast<double>(ks.size());
  }
  ions_type& ions = s.ions();
  kpt_init_phase(kpt, ions.total_n_ions, ions.ub_n_nn, s.box.ic_list.n);
  kpt_calc_phase_factors(kpt, ions.nn_list, ions.total_n_ions, ions.pdist.l2g, s.box.ic_list);
}

/// A whole system: box, Hamiltonian record and k-points.
inline std::unique_ptr<TestSystem> make_system(const tb_model_type& model, const Geometry& g,
                                               const std::vector<Vec>& ks) {
  auto s = std::make_unique<TestSystem>();
  build_box(*s, model, g);
  hamiltonian_init(s->ham, s->ions(), model, s->row_pdist);
  build_kpt(*s, ks);
  return s;
}

/// First dense index (from 1) of each ion and the dimension.
inline std::vector<int> dense_offsets(const tb_model_type& model, const std::vector<int>& type, int& n_dim) {
  std::vector<int> off;
  n_dim = 0;
  for (int t : type) {
    off.push_back(n_dim + 1);
    n_dim += ao_get_no_type(model.param(t).ao_i);
  }
  return off;
}

/// Cells along each axis that hold every image within the cut-off of any ion of the cell.
inline std::array<int, 3> brute_range(const Geometry& g) {
  if (!g.periodic) return {0, 0, 0};
  double diag = 0.0;
  for (const Vec& a : g.lat) diag += std::sqrt(dot3(a, a));
  return cell_range(g.lat, g.r_cut + diag);
}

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
inline double gap_to_cutoff(const Geometry& g) {
  double gap = 1e300;
  for (std::size_t i = 0; i < g.pos.size(); ++i)
    for (std::size_t j = 0; j < g.pos.size(); ++j)
      for_each_image(g, i, j, [&](const Vec& r) {
        const double d = std::sqrt(dot3(r, r));
        if (d > 1e-6) gap = std::min(gap, std::abs(d - g.r_cut));
      });
  return gap;
}

/// Fermi cut-off of the density terms, written out here for independence.
inline double fermi(double r, double r0, double l0) { return 1.0 / (1.0 + std::exp((r - r0) / l0)); }

/// On-site energies of ion i by brute force over all ions and lattice
/// translations, indexed by orbital slot (0-based).
inline std::vector<double> brute_onsite(const tb_model_type& model, const Geometry& g, int i) {
  const int ns = model.n_species;
  const int ti = g.type[static_cast<std::size_t>(i)];
  std::vector<double> rho(static_cast<std::size_t>(ns) + 1, 0.0);
  const double rc2 = g.r_cut * g.r_cut;
  for (std::size_t j = 0; j < g.pos.size(); ++j)
    for_each_image(g, static_cast<std::size_t>(i), j, [&](const Vec& r) {
      const double d2 = dot3(r, r);
      if (d2 < 1e-12 || d2 > rc2) return;
      const int tj = g.type[j];
      const tb_param_type& p = model.param(model.pair_index(ti, tj));
      const double d = std::sqrt(d2);
      rho[static_cast<std::size_t>(tj)] += std::exp(-p.lambda2 * d) * fermi(d, p.r0, p.l0);
    });
  const ao_type& ao = model.param(ti).ao_i;
  std::vector<double> e(static_cast<std::size_t>(ao_get_no_type(ao)), 0.0);
  auto add = [&](const onsite_param_type& o, bool own, double r, int first, int count) {
    const double x = std::cbrt(r * r);
    const double v = (own ? o.a : 0.0) + o.b * x + o.c * x * x + o.d * r * r;
    for (int m = first; m < first + count; ++m)
      if (ao.slot(m) > 0) e[static_cast<std::size_t>(ao.slot(m) - 1)] += v;
  };
  for (int s = 1; s <= ns; ++s) {
    const tb_param_type& p = model.param(model.pair_index(ti, s));
    const double r = rho[static_cast<std::size_t>(s)];
    add(p.onsite_s, s == ti, r, 1, 1);
    add(p.onsite_p, s == ti, r, 2, 3);
    add(p.onsite_t2g, s == ti, r, 5, 3);
    add(p.onsite_eg, s == ti, r, 8, 2);
  }
  return e;
}

/// Dense H(k) and S(k) by brute force: on-site energies plus, for every
/// ordered pair of ions (i, j) and every lattice translation L with
/// 0 < |R| <= r_cut, R = r_j - r_i + L, exp(i k.R) times the Slater-Koster
/// block of the pair record (species of i, species of j).
inline void brute_force_hk(const tb_model_type& model, const Geometry& g, const Vec& kv, ComplexArray2& h,
                           ComplexArray2& s) {
  int n_dim = 0;
  const std::vector<int> off = dense_offsets(model, g.type, n_dim);
  h = ComplexArray2(n_dim, n_dim);
  s = ComplexArray2(n_dim, n_dim);
  const double rc2 = g.r_cut * g.r_cut;
  const std::size_t na = g.pos.size();
  for (std::size_t i = 0; i < na; ++i) {
    const std::vector<double> e = brute_onsite(model, g, static_cast<int>(i));
    for (std::size_t a = 0; a < e.size(); ++a) {
      h(off[i] + static_cast<int>(a), off[i] + static_cast<int>(a)) += e[a];
      s(off[i] + static_cast<int>(a), off[i] + static_cast<int>(a)) += 1.0;
    }
  }
  std::array<double, 81> bh{}, bs{};
  for (std::size_t i = 0; i < na; ++i)
    for (std::size_t j = 0; j < na; ++j) {
      const int ti = g.type[i], tj = g.type[j];
      const tb_param_type& p = model.param(model.pair_index(ti, tj));
      const int ni = ao_get_no_type(p.ao_i), nj = ao_get_no_type(p.ao_j);
      for_each_image(g, i, j, [&](const Vec& r) {
        const double d2 = dot3(r, r);
        if (d2 < 1e-12 || d2 > rc2) return;
        const double d = std::sqrt(d2);
        const std::array<double, 3> u = {r[0] / d, r[1] / d, r[2] / d};
        sk_param_type vh, vs;
        calc_h_ij_sk_param(p, vh, d);
        calc_sk_block(u, vh, bh.data(), 9, p.ao_i, p.ao_j, ti != tj);
        if (model.non_orthogonal) {
          calc_s_ij_sk_param(p, vs, d);
          calc_sk_block(u, vs, bs.data(), 9, p.ao_i, p.ao_j, ti != tj);
        }
        const complex_t ph = std::exp(complex_t(0.0, dot3(kv, r)));
        for (int c = 0; c < nj; ++c)
          for (int a = 0; a < ni; ++a) {
            h(off[i] + a, off[j] + c) += ph * bh[static_cast<std::size_t>(a + 9 * c)];
            if (model.non_orthogonal)
              s(off[i] + a, off[j] + c) += ph * bs[static_cast<std::size_t>(a + 9 * c)];
          }
      });
    }
}

/// Largest |a - b| over the leading n x n part.
template <class T>
double max_diff(const Array<T, 2>& a, const Array<T, 2>& b, int n) {
  double m = 0.0;
  for (int j = 1; j <= n; ++j)
    for (int i = 1; i <= n; ++i) m = std::max(m, std::abs(a(i, j) - b(i, j)));
  return m;
}

/// Largest |a(i, j) - conj(a(j, i))| over the full matrix.
inline double hermitian_defect(const ComplexArray2& a, int n) {
  double m = 0.0;
  for (int j = 1; j <= n; ++j)
    for (int i = 1; i <= n; ++i) m = std::max(m, std::abs(a(i, j) - std::conj(a(j, i))));
  return m;
}

/// Largest |a(i, j)| over the leading n x n part.
template <class T>
double max_abs(const Array<T, 2>& a, int n) {
  double m = 0.0;
  for (int j = 1; j <= n; ++j)
    for (int i = 1; i <= n; ++i) m = std::max(m, std::abs(a(i, j)));
  return m;
}

}  // namespace korv::test
