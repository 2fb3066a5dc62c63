// Integer three-dimensional index grids: ranges of triples with a linear numbering and periodic wrapping.
#pragma once

#include <array>
#include <string_view>

namespace korv {

/// A rectangular range of integer triples; axis k covers org(k) .. org(k)+n(k)-1.
/// Points are numbered from 1 with i fastest, then j, then k.
struct grid_type {
  /// number of points along each axis, (3)
  std::array<int, 3> n{1, 1, 1};
  /// lowest index along each axis, (3)
  std::array<int, 3> org{0, 0, 0};
};

using ijk_type = std::array<int, 3>;

/// The grid imin..imax, jmin..jmax, kmin..kmax.
void grid_init_range(grid_type& grid, int imin, int jmin, int kmin, int imax, int jmax, int kmax);
/// The grid of ni x nj x nk points from origin (0, 0, 0).
void grid_init_def(grid_type& grid, int ni, int nj, int nk);
/// Number of points n(1) n(2) n(3).
int grid_get_n_pts(const grid_type& grid);
/// Lowest index on each axis.
void grid_get_ijk_min(ijk_type& ijk, const grid_type& grid);
/// Highest index on each axis.
void grid_get_ijk_max(ijk_type& ijk, const grid_type& grid);
/// Linear number of (i, j, k); no range check.
int grid_get_index(const grid_type& grid, int i, int j, int k);
inline int grid_get_index(const grid_type& grid, const ijk_type& ijk) {
  return grid_get_index(grid, ijk[0], ijk[1], ijk[2]);
}
/// The triple with the given linear number.
void grid_get_ijk_indices(ijk_type& ijk, const grid_type& grid, int index);
/// ijk_in wrapped periodically into the grid on every axis.
void grid_get_ijk_modulo(ijk_type& ijk, const grid_type& grid, const ijk_type& ijk_in);
/// 0 inside the grid; otherwise 1 (axis 1 outside) + 2 (axis 2) + 4 (axis 3).
int grid_is_inside(const grid_type& grid, int i, int j, int k);
/// Writes the seven-line description of the grid under `name` to `unit`.
void grid_print(const grid_type& grid, std::string_view name, int unit);
/// Self-check of the module, reported on `unit`.
void grid_test_module(int unit);

}  // namespace korv
