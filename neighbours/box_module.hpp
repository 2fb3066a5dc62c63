// The periodic box: cell, ions, cut-off radii, image cells, the sub-box partition and folding of the ions.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <optional>

#include "core/types_module.hpp"
#include "neighbours/grid_module.hpp"
#include "structure/cell_module.hpp"
#include "structure/image_module.hpp"
#include "structure/ions_module.hpp"
#include "structure/nn_module.hpp"

namespace korv {

struct box_type;

/// One sub-box (bin) of the cell with its stencil of neighbouring sub-boxes.
struct sb_type {
  /// the owning box (not owned)
  box_type* box = nullptr;
  /// indices of the sub-box in box%sb_grid, each 1..n_k, (3)
  std::array<int, 3> ijk{0, 0, 0};
  /// number of stencil entries: 1, 3, 9 or 27
  int n_nn_sb = 0;
  /// one entry per stencil offset: neighbouring sub-box, its image offset and lattice translation
  nn_list_type nn_sb_list;
  /// number of ions in the sub-box
  int n_particles = 0;
  /// member ions, the first n_particles in increasing ion number; capacity kept when emptied, (capacity)
  IntArray1 particles;
};

/// Work arrays of the binned neighbour search (pbc_module).
struct neighbour_search_type;

/// The periodic simulation box: the cell and the ions with everything periodic geometry needs.
struct box_type {
  /// the simulation cell (current lattice a, inverse b, volume; histories)
  cell_type cell;
  /// cell volume when box_init ran, Angstrom^3
  double vol = 0.0;
  /// cut-off radius, Angstrom
  double r_cut = 0.0;
  /// r_cut squared, Angstrom^2; neighbours satisfy d^2 < r_cut2
  double r_cut2 = 0.0;
  /// second radius, Angstrom; r_cut unless given
  double lo_rad = 0.0;
  /// lo_rad squared, Angstrom^2
  double lo_rad2 = 0.0;
  /// the ionic system, with its process distribution
  ions_type ions;
  /// grid of image cells, -ic_k..ic_k on axis k
  grid_type ic_grid;
  /// the image cells of ic_grid: index, lattice translation r_ij, its length dist, offsets trans
  nn_list_type ic_list;
  /// ic_list seen as a grid of translations, made with it (image_grid_of)
  image_grid_type ic_images;
  /// number of sub-boxes n_1 n_2 n_3
  int n_sb = 0;
  /// sub-box grid, 1..n_k on axis k
  grid_type sb_grid;
  /// stencil of neighbouring sub-boxes: -1..1 on axes with more than one sub-box, 0..0 otherwise
  grid_type nn_sb_grid;
  /// the sub-boxes, (1..n_sb); sub-box s is the point of sb_grid with linear number s
  Array<sb_type, 1> sb;
  /// work arrays of the neighbour search, made by its first use and kept between rebuilds; a copy
  /// or a move of the box keeps its own
  std::shared_ptr<neighbour_search_type> search;

  box_type() = default;
  /// Copies rebind the sub-boxes' back references to the new box.
  box_type(const box_type& o);
  box_type& operator=(const box_type& o);
  box_type(box_type&& o) noexcept;
  box_type& operator=(box_type&& o) noexcept;
  ~box_type() = default;

 private:
  void rebind_sb();
};

/// Triangular factor of a lattice for searches of lattice points: with the
/// lattice vectors as columns, a = Q R (Gram-Schmidt, R upper triangular with
/// a positive diagonal), so that |a y|^2 = |R y|^2 for every reduced vector y.
struct lattice_factor_type {
  /// R(i, j), zero below the diagonal, Angstrom, (3, 3)
  std::array<std::array<double, 3>, 3> r{};
};

/// The factor of the lattice whose vectors are the columns of a.
void lattice_factor(lattice_factor_type& f, ConstMat3View a);

/// Visits every integer triple o with |R (d + o)|^2 <= bound2 (up to a relative
/// 1e-10 kept for rounding), in increasing order of o3, then o2, then o1.
/// visit(o) returns the bound for the rest of the search, so a search for the
/// shortest vector can shrink it as it goes; a larger value is ignored.
template <class Visit>
void lattice_search(const lattice_factor_type& f, const Vec3& d, double bound2, Visit&& visit) {
  const auto& r = f.r;
  auto margin = [](double b) { return b * (1.0 + 1e-10) + 1e-300; };
  auto lo_hi = [](double centre, double half, double dk, long& lo, long& hi) {
    lo = static_cast<long>(std::ceil(centre - half - dk));
    hi = static_cast<long>(std::floor(centre + half - dk));
  };
  double b = margin(bound2);
  long lo3, hi3;
  lo_hi(0.0, std::sqrt(b) / r[2][2], d[2], lo3, hi3);
  for (long o3 = lo3; o3 <= hi3; ++o3) {
    const double y3 = d[2] + static_cast<double>(o3);
    const double rem3 = b - (r[2][2] * y3) * (r[2][2] * y3);
    if (rem3 < 0.0) continue;
    long lo2, hi2;
    lo_hi(-r[1][2] * y3 / r[1][1], std::sqrt(rem3) / r[1][1], d[1], lo2, hi2);
    for (long o2 = lo2; o2 <= hi2; ++o2) {
      const double y2 = d[1] + static_cast<double>(o2);
      const double t2 = r[1][1] * y2 + r[1][2] * y3;
      const double rem2 = b - (r[2][2] * y3) * (r[2][2] * y3) - t2 * t2;
      if (rem2 < 0.0) continue;
      long lo1, hi1;
      lo_hi(-(r[0][1] * y2 + r[0][2] * y3) / r[0][0], std::sqrt(rem2) / r[0][0], d[0], lo1, hi1);
      for (long o1 = lo1; o1 <= hi1; ++o1) {
        const double nb = margin(
            visit(std::array<int, 3>{static_cast<int>(o1), static_cast<int>(o2), static_cast<int>(o3)}));
        if (nb < b) b = nb;
      }
    }
  }
}

/// Sets the volume, the radii, the sub-box grid and the image-cell grid from
/// the current cell. sb_div (sub-boxes per axis) replaces the computed counts.
void box_init(box_type& box, double r_cut, std::optional<double> lo_rad = std::nullopt,
              const std::optional<std::array<int, 3>>& sb_div = std::nullopt);
/// Rebuilds box%ic_list over ic_grid with the translations of the current lattice.
void box_calc_ic_list(box_type& box);
/// Creates the sub-boxes with their stencil lists.
void box_init_sb_list(box_type& box);
/// Fills the stencil list of one sub-box.
void box_sb_init_nn_sb_list(box_type& box, sb_type& sb);
/// Folds every ion into the cell and sorts the ions into their sub-boxes: an
/// ion whose reduced coordinates lie in [0, 1) keeps its position unchanged,
/// the position of any other is rewritten from its folded reduced coordinates.
void box_ions_fill_sb(box_type& box);
/// Keeps the reduced coordinates of every ion while the lattice changes from
/// cell level t_old to level t_new (folded into the cell).
void box_rescale_ions(box_type& box, int t_new = 1, int t_old = 2);
/// rp = b r (current inverse lattice); no folding.
void box_r_to_rp(const box_type& box, const Vec3& r, Vec3& rp);
/// r = a rp (current lattice); no folding.
void box_rp_to_r(const box_type& box, const Vec3& rp, Vec3& r);
/// Folds every component of a reduced vector into [0, 1).
void box_rp_to_unit_box(const Vec3& rp, Vec3& rp_unit);
/// Sub-box indices of a reduced vector in [0, 1).
void box_sb_rp_to_ijk(const box_type& box, const Vec3& rp, std::array<int, 3>& ijk);
/// Number of the sub-box (i, j, k), wrapped periodically into the grid.
int box_sb_ijk_to_index(const box_type& box, int i, int j, int k);
/// Number of the sub-box holding a reduced vector.
int box_sb_rp_to_index(const box_type& box, const Vec3& rp);
/// Appends ion i to the members of a sub-box (growing the member array by 5 spare places when full).
void box_sb_add_particle(sb_type& sb, int i);
void box_sb_add_particle_ijk(box_type& box, int i, int j, int k, int ion);
void box_sb_add_particle_index(box_type& box, int index, int ion);
/// Releases the sub-boxes and the image-cell list.
void box_reset(box_type& box);
/// Writes the cell, the cut-off radius and the grids; level > 0 adds every sub-box.
void box_print(const box_type& box, int unit, int level = 0);
void box_sb_print(const sb_type& sb, int unit);
/// Self-check of the module on its own test boxes, or on `box` when given.
void box_test_module(int unit, box_type* box = nullptr);

}  // namespace korv
