// Integer three-dimensional index grids: ranges of triples with a linear numbering and periodic wrapping.
#include "neighbours/grid_module.hpp"

#include <cmath>
#include <string>

#include "core/error_module.hpp"
#include "core/format_module.hpp"
#include "core/io_module.hpp"
#include "core/random_module.hpp"

namespace korv {

// Turns triples of integer indices into single numbers and back, for rectangular ranges that may
// start at any integer, negative ones included. A grid is only a count and a lowest index per
// axis, so one of the two init functions must set it before the queries mean anything. Indexing
// and its inverse share the same numbering, from 1 with the first axis fastest, and must be
// changed together. Neither checks its range, so callers wrap or test a triple first. The
// self-test exercises all this on two small grids.
void grid_init_range(grid_type& grid, int imin, int jmin, int kmin, int imax, int jmax, int kmax) {
  grid.n = {imax - imin + 1, jmax - jmin + 1, kmax - kmin + 1};
  grid.org = {imin, jmin, kmin};
}

// Indices run from 0 to n-1 here; a grid meant to run 1..n has to be made with grid_init_range.
void grid_init_def(grid_type& grid, int ni, int nj, int nk) {
  grid.n = {ni, nj, nk};
  grid.org = {0, 0, 0};
}

// Also the highest valid linear number. The product is formed in int, so it has to fit that type.
int grid_get_n_pts(const grid_type& grid) { return grid.n[0] * grid.n[1] * grid.n[2]; }

void grid_get_ijk_min(ijk_type& ijk, const grid_type& grid) { ijk = grid.org; }

void grid_get_ijk_max(ijk_type& ijk, const grid_type& grid) {
  for (int d = 0; d < 3; ++d) ijk[d] = grid.org[d] + grid.n[d] - 1;
}

// Subtracting the origin gives offsets from 0, and the final 1 makes the numbering start at 1.
// With origin (-1,-2,-3) and n = (3,5,7), the triple (0,1,-1) has offsets (1,3,2) and number 2*15
// + 3*3 + 1 + 1 = 41.
int grid_get_index(const grid_type& grid, int i, int j, int k) {
  return (k - grid.org[2]) * grid.n[0] * grid.n[1] + (j - grid.org[1]) * grid.n[0] + (i - grid.org[0]) + 1;
}

// Undoes grid_get_index by peeling off whole planes, then whole rows. Number 41 on a 3 x 5 x 7
// grid gives m = 40, kp = 2, r = 10, jp = 3, ip = 1. The number must lie in 1..n_pts, and no axis
// may be empty, or the divisions fail.
void grid_get_ijk_indices(ijk_type& ijk, const grid_type& grid, int index) {
  const int m = index - 1;
  const int plane = grid.n[0] * grid.n[1];
  const int kp = m / plane;
  const int r = m - kp * plane;
  const int jp = r / grid.n[0];
  const int ip = r - jp * grid.n[0];
  ijk = {grid.org[0] + ip, grid.org[1] + jp, grid.org[2] + kp};
}

void grid_get_ijk_modulo(ijk_type& ijk, const grid_type& grid, const ijk_type& ijk_in) {
  for (int d = 0; d < 3; ++d) {
    // C++ % truncates towards zero, so a point below the origin leaves a remainder that is
    // negative or zero. With origin -1 and n = 3, index -3 gives -2, raised to 1, hence 0. Each
    // component is read before it is written, so ijk and ijk_in may be the same object.
    int m = (ijk_in[d] - grid.org[d]) % grid.n[d];
    if (m < 0) m += grid.n[d];  // the remainder takes the sign of the divisor
    ijk[d] = grid.org[d] + m;
  }
}

// Each axis sets its own bit, so the sum identifies every axis that is out of range: 5 means the
// first and third.
int grid_is_inside(const grid_type& grid, int i, int j, int k) {
  const int v[3] = {i, j, k};
  int flag = 0;
  for (int d = 0; d < 3; ++d)
    if (v[d] < grid.org[d] || v[d] > grid.org[d] + grid.n[d] - 1) flag += 1 << d;
  return flag;
}

void grid_print(const grid_type& grid, std::string_view name, int unit) {
  write_fmt(unit, "(3X,A)", "Name of grid_type variable :" + std::string(name));
  write_fmt(unit, "(3X,A,3I5)", "Number of point of the grid : ", grid_get_n_pts(grid));
  write_fmt(unit, "(3X,A,3I5)", "Dimension of the grid : ", grid.n[0], grid.n[1], grid.n[2]);
  write_fmt(unit, "(3X,A,3I5)", "Origin point of the grid : ", grid.org[0], grid.org[1], grid.org[2]);
  write_fmt(unit, "(3X,A,I5,A,I5,A)", "Intervals of the grid    : [", grid.org[0], ":",
            grid.org[0] + grid.n[0] - 1, "]");
  // The 30 blanks equal the 3 blanks and 27 label characters before the first bracket, which lines
  // up the three intervals.
  for (int d = 1; d < 3; ++d)
    write_fmt(unit, "(30X,A,I5,A,I5,A)", "[", grid.org[d], ":", grid.org[d] + grid.n[d] - 1, "]");
}

namespace {

constexpr std::string_view module_name = "grid_module";

// The items of a free-form line: an optional leading text and a triple.
FmtItems triple_items(std::string_view head, const ijk_type& v) {
  FmtItems items;
  // An empty head adds no item, so the line then starts with the triple itself.
  if (!head.empty()) items.emplace_back(head);
  for (int x : v) items.emplace_back(x);
  return items;
}

// A random linear number of the grid, uniform deviate taken in single precision.
int random_index(const grid_type& grid) {
  const float u = static_cast<float>(random());
  // The modulo keeps the number in 1..n_pts even if the cast to float rounds the deviate up to 1.
  return static_cast<int>(10000.0f * u) % grid_get_n_pts(grid) + 1;
}

// A random point spread around the centre of the grid over five times its size.
ijk_type random_point(const grid_type& grid) {
  ijk_type p{};
  for (int d = 0; d < 3; ++d) {
    const float u = static_cast<float>(random());
    // Truncation comes before the factor 5, so points move in steps of 5. For n = 5 and origin 0
    // the centre is 2 and the possible values are -8, -3, 2, 7 and 12, which mixes inside and
    // outside points.
    p[d] = grid.n[d] / 2 + grid.org[d] + 5 * static_cast<int>(std::trunc((u - 0.5f) * grid.n[d]));
  }
  return p;
}

}  // namespace

void grid_test_module(int unit) {
  bool failed = false;
  // Records the failure without stopping, so the later sections still run and report; the flag is
  // read once at the very end.
  auto warn = [&](std::string_view message) {
    warning_error(message, "grid_test_module", module_name);
    failed = true;
  };

  write_free(unit, "========================================");
  write_free(unit, "  Test grid_module");
  write_free(unit, "========================================");
  write_free(unit, "1) Testing unit initialization");
  write_free(unit, "1.1) Initialization using grid_init_def implicitely");
  grid_type grids[2];
  grid_init_def(grids[0], 5, 3, 2);
  write_free(unit, triple_items(" grid1%org = ", grids[0].org));
  write_free(unit, triple_items(" grid1%n   = ", grids[0].n));
  write_free(unit, "1.2) Initialization using grid_init_range implicitely");
  // Negative origins make this 3 x 5 x 7 grid exercise the origin shifts that the first grid,
  // starting at 0, leaves at zero.
  grid_init_range(grids[1], -1, -2, -3, 1, 2, 3);
  write_free(unit, triple_items(" grid2%org = ", grids[1].org));
  write_free(unit, triple_items(" grid2%n   = ", grids[1].n));

  write_free(unit, "2) Testing the grid_print routine");
  grid_print(grids[0], "grid1", unit);
  grid_print(grids[1], "grid2", unit);

  write_free(unit, "3) Testing the grid_get_n_pts routine");
  const char* names[2] = {" grid1 has ", " grid2 has "};
  for (int g = 0; g < 2; ++g) {
    const int n = grid_get_n_pts(grids[g]);
    write_free(unit, names[g], n, " points.");
    if (n != grids[g].n[0] * grids[g].n[1] * grids[g].n[2]) warn("Error testing grid_n_pts");
  }

  write_free(unit, "4) Testing get_index and get_ijk_indices");
  const char* on_grid[2] = {" On grid 1: ", " On grid 2: "};
  for (int g = 0; g < 2; ++g) {
    write_free(unit, on_grid[g]);
    for (int t = 0; t < 10; ++t) {
      const int index = random_index(grids[g]);
      ijk_type ijk{};
      grid_get_ijk_indices(ijk, grids[g], index);
      FmtItems items{FmtItem(" ijk indices of subbox "), FmtItem(index), FmtItem(" : ")};
      for (int x : ijk) items.emplace_back(x);
      write_free(unit, items);
      const int back = grid_get_index(grids[g], ijk);
      write_free(unit, " index_no from grid_get_index : ", back);
      if (back != index) warn("Inconsitency between get_index and get_ijk_indices");
    }
  }

  write_free(unit, "5) Testing grid_is_inside");
  for (const grid_type& grid : grids) {
    for (int t = 0; t < 10; ++t) {
      const ijk_type p = random_point(grid);
      const int flag = grid_is_inside(grid, p[0], p[1], p[2]);
      FmtItems items = triple_items("", p);
      if (flag == 0) {
        items.emplace_back(" is inside the grid");
        write_free(unit, items);
        continue;
      }
      items.emplace_back(" is outside the grid flag=");
      items.emplace_back(flag);
      // The masked values print as 0 or the bit's weight, so flag 6 shows as 0 2 4.
      items.emplace_back(flag & 1);
      items.emplace_back(flag & 2);
      items.emplace_back(flag & 4);
      write_free(unit, items);
      // Picks the lowest flagged axis and compares it with the bounds directly; flag 6 selects
      // axis 1, counted from 0.
      const int axis = (flag & 1) ? 0 : (flag & 2) ? 1 : 2;
      if (p[axis] >= grid.org[axis] && p[axis] <= grid.org[axis] + grid.n[axis] - 1) {
        warn("Problem with grid_is_inside");
        FmtItems bad = triple_items("", p);
        bad.emplace_back(" should be outside the grid flag=");
        bad.emplace_back(flag);
        write_free(unit, bad);
      }
    }
  }

  write_free(unit, "6) Testing grid_get_ijk_modulo");
  for (const grid_type& grid : grids) {
    for (int t = 0; t < 10; ++t) {
      const ijk_type p = random_point(grid);
      ijk_type w{};
      grid_get_ijk_modulo(w, grid, p);
      FmtItems items = triple_items("ijk_vec=", p);
      items.emplace_back(" -> ");
      for (int x : w) items.emplace_back(x);
      write_free(unit, items);
      if (grid_is_inside(grid, w[0], w[1], w[2]) != 0) {
        FmtItems bad = triple_items("", w);
        bad.emplace_back(" should be is intside the grid, flag=");
        bad.emplace_back(grid_is_inside(grid, p[0], p[1], p[2]));
        write_free(unit, bad);
      }
    }
  }

  if (failed) fatal_error("The test of grid_module has failed !", -1, "grid_test_module", module_name);
}

}  // namespace korv
