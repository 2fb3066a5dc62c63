// Test helpers for the box and the neighbour lists: a fixture with the run files open, boxes from
// lattice vectors and positions, and an independent brute-force minimum image over many image cells.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "core/pdist_module.hpp"
#include "neighbours/box_module.hpp"
#include "run_files.hpp"
#include "structure/cell_module.hpp"
#include "structure/ions_module.hpp"

namespace korv::test {

inline Vec3 cross3(const Vec3& x, const Vec3& y) {
  return {x[1] * y[2] - x[2] * y[1], x[2] * y[0] - x[0] * y[2], x[0] * y[1] - x[1] * y[0]};
}
inline double dot3(const Vec3& x, const Vec3& y) { return x[0] * y[0] + x[1] * y[1] + x[2] * y[2]; }
inline double len3(const Vec3& x) { return std::sqrt(dot3(x, x)); }

/// A lattice given by its three vectors (Angstrom).
struct Lattice {
  Vec3 a1, a2, a3;
  const Vec3& vec(int k) const { return k == 0 ? a1 : k == 1 ? a2 : a3; }
  /// Cartesian point of reduced coordinates x.
  Vec3 cart(const Vec3& x) const {
    Vec3 r{};
    for (int c = 0; c < 3; ++c) r[c] = a1[c] * x[0] + a2[c] * x[1] + a3[c] * x[2];
    return r;
  }
  /// Lattice translation n1 a1 + n2 a2 + n3 a3.
  Vec3 trans(int n1, int n2, int n3) const { return cart({double(n1), double(n2), double(n3)}); }
  /// Width of the cell across the faces spanned by the other two vectors.
  double width(int k) const {
    const Vec3 n = cross3(vec((k + 1) % 3), vec((k + 2) % 3));
    return std::abs(dot3(vec(k), n)) / len3(n);
  }
};

/// Runs in a scratch directory with the run files open, so that warnings and
/// fatal reports land in "ERRKORV".
class BoxFiles : public RunFilesTest {
 protected:
  /// The error file after closing the units (a test that goes on opens them again).
  static std::string errkorv() {
    close_all_units();
    return read_file("ERRKORV");
  }
};

/// Allocates the cell of the box and sets its lattice.
inline void set_cell(box_type& box, const Lattice& lat) {
  cell_allocate(box.cell);
  cell_init_a(box.cell, lat.a1, lat.a2, lat.a3);
}

/// Creates the ions of the box (one species) at the given Cartesian positions.
inline void set_ions(box_type& box, const std::vector<Vec3>& r) {
  const int n = static_cast<int>(r.size());
  ions_allocate_physical(box.ions, n, 1);
  box.ions.n_ions(1) = n;
  for (int i = 1; i <= n; ++i) {
    box.ions.type(i) = 1;
    for (int c = 1; c <= 3; ++c) box.ions.r(c, i) = r[i - 1][c - 1];
  }
  pdist_init(box.ions.pdist, n, 1, 1, 0, "bl");
}

/// The start-up order of the box: grids, image cells, sub-boxes, folding.
inline void build_box(box_type& box, const Lattice& lat, const std::vector<Vec3>& r, double r_cut) {
  set_cell(box, lat);
  set_ions(box, r);
  box_init(box, r_cut);
  box_calc_ic_list(box);
  box_init_sb_list(box);
  box_ions_fill_sb(box);
}

/// Position of ion i of the box.
inline Vec3 ion_pos(const box_type& box, int i) {
  return {box.ions.r(1, i), box.ions.r(2, i), box.ions.r(3, i)};
}

/// An image of r_j seen from r_i.
struct Image {
  Vec3 v{};
  std::array<int, 3> t{};
  double l2 = HUGE_VAL;
};

/// Brute-force shortest image of r_j - r_i over all offsets |n_k| <= reach_k,
/// the first of equal lengths in (o3, o2, o1) order.
inline Image brute_min_image(const Lattice& lat, const Vec3& ri, const Vec3& rj,
                             const std::array<int, 3>& reach) {
  Image best;
  for (int o3 = -reach[2]; o3 <= reach[2]; ++o3)
    for (int o2 = -reach[1]; o2 <= reach[1]; ++o2)
      for (int o1 = -reach[0]; o1 <= reach[0]; ++o1) {
        const Vec3 t = lat.trans(o1, o2, o3);
        Vec3 v{};
        for (int c = 0; c < 3; ++c) v[c] = (rj[c] - ri[c]) + t[c];
        const double l2 = dot3(v, v);
        if (l2 < best.l2) best = {v, {o1, o2, o3}, l2};
      }
  return best;
}

/// Offsets that reach every image within `radius` of a point, for reduced
/// differences below `extent` cells.
inline std::array<int, 3> reach_for(const Lattice& lat, double radius, double extent = 1.0) {
  std::array<int, 3> m{};
  for (int k = 0; k < 3; ++k) m[k] = static_cast<int>(std::ceil(radius / lat.width(k) + extent)) + 1;
  return m;
}

/// n random positions in the cell (reduced coordinates in [lo, hi) on every
/// axis) no two closer than min_sep by brute-force minimum image.
inline std::vector<Vec3> random_positions(const Lattice& lat, int n, double min_sep, unsigned seed,
                                          double lo = 0.0, double hi = 1.0) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> u(lo, hi);
  const auto reach = reach_for(lat, min_sep);
  std::vector<Vec3> r;
  int tries = 0;
  while (static_cast<int>(r.size()) < n) {
    if (++tries > 200000) ADD_FAILURE() << "cannot place " << n << " ions";
    if (tries > 200000) break;
    const Vec3 p = lat.cart({u(gen), u(gen), u(gen)});
    bool ok = true;
    for (const Vec3& q : r)
      if (brute_min_image(lat, q, p, reach).l2 < min_sep * min_sep) {
        ok = false;
        break;
      }
    if (ok) r.push_back(p);
  }
  return r;
}

}  // namespace korv::test
