// The periodic box: cell, ions, cut-off radii, image cells, the sub-box partition and folding of the ions.
#include "neighbours/box_module.hpp"

#include <cmath>
#include <string>

#include "core/allocate_module.hpp"
#include "core/error_module.hpp"
#include "core/format_module.hpp"
#include "core/io_module.hpp"
#include "core/random_module.hpp"
#include "core/timing_module.hpp"

namespace korv {

namespace {

constexpr std::string_view module_name = "box_module";

// The single-precision 1e-6 of the degenerate-volume test, widened.
constexpr double min_volume = static_cast<double>(1e-6f);

// Blank-padded (or cut) to n characters.
std::string padded(std::string s, std::size_t n) {
  s.resize(n, ' ');
  return s;
}

// A number as text for messages: formatted, leading blanks dropped.
std::string num_text(std::string_view format, const FmtItem& v) {
  std::string s = format_edit(format, FmtItems{v});
  return s.substr(std::min(s.find_first_not_of(' '), s.size()));
}

// Anint: nearest whole number, halves away from zero.
double anint(double x) { return std::round(x); }

// Upper bound of the covering radius of the lattice (the largest distance of
// any point from its nearest lattice point): half the root of the summed
// squared Gram-Schmidt lengths, the smallest over the six orders of the
// lattice vectors (nearest-plane rounding in that order reaches it).
double covering_radius_bound(ConstMat3View a) {
  static constexpr int orders[6][3] = {{1, 2, 3}, {1, 3, 2}, {2, 1, 3}, {2, 3, 1}, {3, 1, 2}, {3, 2, 1}};
  double best = HUGE_VAL;
  for (const auto& ord : orders) {
    double ca[3][3];
    for (int k = 0; k < 3; ++k)
      for (int c = 0; c < 3; ++c) ca[k][c] = a(c + 1, ord[k]);
    // Gram-Schmidt lengths of the columns in this order.
    double q[3][3];
    double sum = 0.0;
    for (int k = 0; k < 3; ++k) {
      double v[3] = {ca[k][0], ca[k][1], ca[k][2]};
      for (int l = 0; l < k; ++l) {
        const double p = v[0] * q[l][0] + v[1] * q[l][1] + v[2] * q[l][2];
        for (int c = 0; c < 3; ++c) v[c] -= p * q[l][c];
      }
      const double len = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
      sum += len * len;
      for (int c = 0; c < 3; ++c) q[k][c] = v[c] / len;
    }
    best = std::min(best, 0.5 * std::sqrt(sum));
  }
  return best;
}

// Largest |n_k| of the lattice translations T = n1 a1 + n2 a2 + n3 a3 shorter
// than `radius`.
std::array<int, 3> lattice_max_offsets(ConstMat3View a, double radius) {
  lattice_factor_type f;
  lattice_factor(f, a);
  std::array<int, 3> m{0, 0, 0};
  const double bound2 = radius * radius;
  lattice_search(f, Vec3{0.0, 0.0, 0.0}, bound2, [&](const std::array<int, 3>& o) {
    double t[3];
    for (int c = 1; c <= 3; ++c) t[c - 1] = a(c, 1) * o[0] + a(c, 2) * o[1] + a(c, 3) * o[2];
    if (t[0] * t[0] + t[1] * t[1] + t[2] * t[2] < bound2)
      for (int k = 0; k < 3; ++k) m[k] = std::max(m[k], std::abs(o[k]));
    return bound2;
  });
  return m;
}

/// Most points of the image-cell grid and of the sub-box grid a box takes on
/// (2^24): their lists take some hundred bytes a point and every neighbour
/// search walks them, so a cut-off radius that needs more is far outside what
/// the box can hold.
constexpr double max_grid_points = 16777216.0;
/// Most lattice translations the set-up searches (2^27, some seconds).
constexpr double max_search_points = 134217728.0;

// A grid of n1 x n2 x n3 points as text, the counts in fixed or exponent form.
std::string grid_text(const std::array<double, 3>& n) {
  auto count = [](double x) { return x < 1e9 ? num_text("(I12)", static_cast<long long>(x)) : num_text("(ES10.3)", x); };
  const double total = n[0] * n[1] * n[2];
  return count(n[0]) + " x " + count(n[1]) + " x " + count(n[2]) + " = " +
         (total < 1e15 ? num_text("(I18)", static_cast<long long>(total)) : num_text("(ES10.3)", total));
}

// The sizes the box set-up derives from the cut-off radius, counted in
// floating point before anything is built or converted to an integer: the
// image-cell grid (half-widths from the cell widths), the sub-box division
// (unless given) and the lattice translations searched up to r_cut plus the
// covering radius. A cut-off that needs more than max_grid_points of one of
// them is refused, naming it and the counts.
void check_grid_sizes(const Vec3& w, double r_cut, double covering, bool sb_given) {
  std::array<double, 3> images{}, subboxes{}, search{};
  const double reach = r_cut + std::min(r_cut, covering);
  for (int k = 0; k < 3; ++k) {
    const double ratio = w[k] / (2.0 * r_cut);
    subboxes[k] = ratio >= 1.0 ? anint(ratio) + 1.0 : 1.0;
    images[k] = 2.0 * (ratio >= 1.0 ? 0.0 : anint(0.5 / ratio) + 1.0) + 1.0;
    search[k] = 2.0 * std::floor(reach / w[k]) + 1.0;
  }
  auto refuse = [&](const std::string& what, const std::array<double, 3>& n, double limit) {
    fatal_error("The cut-off radius r_cut = " + num_text("(ES12.4)", r_cut) + " Angstrom needs " + what + " of " +
                    grid_text(n) + " for a cell with widths " + fmt("(3F12.4)", w[0], w[1], w[2]) +
                    " Angstrom; at most " + num_text("(I12)", static_cast<long long>(limit)) +
                    " can be held",
                -1, "box_init", module_name);
  };
  const auto total = [](const std::array<double, 3>& n) { return n[0] * n[1] * n[2]; };
  if (!(total(images) <= max_grid_points)) refuse("an image-cell grid", images, max_grid_points);
  if (!(total(search) <= max_search_points))
    refuse("a search of lattice translations", search, max_search_points);
  if (!sb_given && !(total(subboxes) <= max_grid_points)) refuse("a sub-box grid", subboxes, max_grid_points);
}

// Calls visit(i, j, k) for every point of the grid, i fastest and k slowest.
template <class Visit>
void for_each_point(const grid_type& grid, Visit&& visit) {
  ijk_type lo{}, hi{};
  grid_get_ijk_min(lo, grid);
  grid_get_ijk_max(hi, grid);
  for (int k = lo[2]; k <= hi[2]; ++k)
    for (int j = lo[1]; j <= hi[1]; ++j)
      for (int i = lo[0]; i <= hi[0]; ++i) visit(i, j, k);
}

void release_sb(box_type& box) {
  if (!box.sb.allocated()) return;
  for (int s = 1; s <= static_cast<int>(box.sb.extent(1)); ++s) nn_deallocate(box.sb(s).nn_sb_list);
  box.sb.deallocate();
}

}  // namespace

// ---------------------------------------------------------------------------
// Record

namespace {

// The one member-wise assignment of copies and moves: the members that own
// storage (cell, ions, image list, sub-boxes) are moved when `o` is an rvalue
// and copied otherwise; the sizes and grids are always copied.
template <class Box>
void assign_box(box_type& to, Box&& o) {
  to.cell = std::forward<Box>(o).cell;
  to.vol = o.vol;
  to.r_cut = o.r_cut;
  to.r_cut2 = o.r_cut2;
  to.lo_rad = o.lo_rad;
  to.lo_rad2 = o.lo_rad2;
  to.ions = std::forward<Box>(o).ions;
  to.ic_grid = o.ic_grid;
  to.ic_list = std::forward<Box>(o).ic_list;
  to.ic_images = o.ic_images;
  to.n_sb = o.n_sb;
  to.sb_grid = o.sb_grid;
  to.nn_sb_grid = o.nn_sb_grid;
  to.sb = std::forward<Box>(o).sb;
}

}  // namespace

// A copy or a move starts from an empty box and assigns.
box_type::box_type(const box_type& o) { *this = o; }

box_type& box_type::operator=(const box_type& o) {
  if (this != &o) {
    assign_box(*this, o);
    rebind_sb();
  }
  return *this;
}

box_type::box_type(box_type&& o) noexcept { *this = std::move(o); }

box_type& box_type::operator=(box_type&& o) noexcept {
  if (this != &o) {
    assign_box(*this, std::move(o));
    rebind_sb();
  }
  return *this;
}

void box_type::rebind_sb() {
  if (!sb.allocated()) return;
  for (int s = 1; s <= static_cast<int>(sb.extent(1)); ++s) sb(s).box = this;
}

// ---------------------------------------------------------------------------
// Lattice searches

void lattice_factor(lattice_factor_type& f, ConstMat3View a) {
  double q[3][3];
  for (auto& row : f.r) row.fill(0.0);
  for (int k = 0; k < 3; ++k) {
    double v[3] = {a(1, k + 1), a(2, k + 1), a(3, k + 1)};
    for (int l = 0; l < k; ++l) {
      const double p = a(1, k + 1) * q[l][0] + a(2, k + 1) * q[l][1] + a(3, k + 1) * q[l][2];
      f.r[l][k] = p;
      for (int c = 0; c < 3; ++c) v[c] -= p * q[l][c];
    }
    const double len = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    f.r[k][k] = len;
    for (int c = 0; c < 3; ++c) q[k][c] = v[c] / len;
  }
}

// ---------------------------------------------------------------------------
// Set-up

void box_init(box_type& box, double r_cut, std::optional<double> lo_rad,
              const std::optional<std::array<int, 3>>& sb_div) {
  TraceScope trace("box_init", module_name);

  box.vol = *box.cell.vol;
  if (std::abs(box.vol) < min_volume)
    fatal_error("Cell is degenerate, volume = 0", -1, "box_init", module_name);
  if (!(r_cut > 0.0) || !std::isfinite(r_cut))
    fatal_error("The cut-off radius must be positive and finite, r_cut = " + num_text("(ES12.4)", r_cut), -1,
                "box_init", module_name);

  box.r_cut = r_cut;
  box.r_cut2 = r_cut * r_cut;
  box.lo_rad = lo_rad.value_or(r_cut);
  box.lo_rad2 = box.lo_rad * box.lo_rad;

  Vec3 w{};
  cell_calc_min_distances(w, box.cell);
  check_grid_sizes(w, r_cut, covering_radius_bound(box.cell.a), sb_div.has_value());

  // The image grid must hold every lattice translation T that can bring an
  // ion within r_cut of another ion or of itself: |T| <= |v| + |r| with the
  // image v within r_cut and the minimum image r, whose length is below both
  // r_cut and the covering radius of the lattice. The half-widths from the
  // cell widths below cover this for ordinary cells; strongly sheared cells
  // need the wider reach found by the lattice search.
  const double reach = r_cut + std::min(r_cut, covering_radius_bound(box.cell.a));
  const std::array<int, 3> needed = lattice_max_offsets(box.cell.a, reach);

  std::array<int, 3> n_div{};
  std::array<int, 3> ic{};
  for (int k = 0; k < 3; ++k) {
    const double ratio = w[k] / (2.0 * r_cut);
    if (ratio >= 1.0) {
      n_div[k] = static_cast<int>(anint(ratio) + 1.0);
      ic[k] = 0;
    } else {
      n_div[k] = 1;
      ic[k] = static_cast<int>(anint(0.5 / ratio) + 1.0);
    }
    ic[k] = std::max(ic[k], needed[k]);
  }
  if (sb_div) n_div = *sb_div;

  grid_init_range(box.sb_grid, 1, 1, 1, n_div[0], n_div[1], n_div[2]);
  grid_init_range(box.ic_grid, -ic[0], -ic[1], -ic[2], ic[0], ic[1], ic[2]);

  cell_type scratch;
  cell_allocate(scratch);
  cell_init_cell(scratch, box.cell);
  cell_divide(scratch, n_div[0], n_div[1], n_div[2]);
  Vec3 ws{};
  cell_calc_min_distances(ws, scratch);
  cell_deallocate(scratch);

  for (int k = 0; k < 3; ++k) {
    if (n_div[k] > 1 && 1.5 * ws[k] < r_cut) {
      const std::string values = fmt("(3F8.3,A,F8.3)", 1.5 * ws[0], 1.5 * ws[1], 1.5 * ws[2],
                                     " should not be smaller than r_cut = ", r_cut);
      warning_error("Subbox grid division is too small 1.5*minimum distances = " + padded(values, 80),
                    "box_init", module_name);
    }
  }
}

void box_calc_ic_list(box_type& box) {
  TraceScope trace("box_calc_ic_list", module_name);
  nn_deallocate(box.ic_list);

  const int n = grid_get_n_pts(box.ic_grid);
  nn_list_type tmp;
  nn_allocate(tmp, n, "tmp_ic_list:box_calc_ic_list:box_module");
  int m = 0;
  for_each_point(box.ic_grid, [&](int i, int j, int k) {
    ++m;
    Vec3 t{};
    cell_latvec_123(t, box.cell, i, j, k);
    tmp.index(m) = m;
    for (int c = 1; c <= 3; ++c) tmp.r_ij(c, m) = t[c - 1];
    tmp.dist(m) = std::sqrt(t[0] * t[0] + t[1] * t[1] + t[2] * t[2]);
    tmp.trans(1, m) = i;
    tmp.trans(2, m) = j;
    tmp.trans(3, m) = k;
  });

  nn_allocate(box.ic_list, n, "box%ic_list");
  for (int e = 1; e <= n; ++e) {
    box.ic_list.index(e) = tmp.index(e);
    box.ic_list.dist(e) = tmp.dist(e);
    for (int c = 1; c <= 3; ++c) {
      box.ic_list.r_ij(c, e) = tmp.r_ij(c, e);
      box.ic_list.trans(c, e) = tmp.trans(c, e);
    }
  }
  box.ic_list.n = n;
  box.ic_list.n_os = n;
  nn_deallocate(tmp);
  box.ic_images = image_grid_of(box.ic_list);
}

void box_init_sb_list(box_type& box) {
  TraceScope trace("box_calc_sb_list", module_name);
  release_sb(box);

  box.n_sb = grid_get_n_pts(box.sb_grid);
  ca_records(box.sb, box.n_sb, "box%sb", "box_init_sb_list", module_name);

  int stencil = 1;
  ijk_type slo{}, shi{};
  for (int k = 0; k < 3; ++k) {
    if (box.sb_grid.n[k] > 1) {
      slo[k] = -1;
      shi[k] = 1;
      stencil *= 3;
    }
  }
  grid_init_range(box.nn_sb_grid, slo[0], slo[1], slo[2], shi[0], shi[1], shi[2]);

  int s = 0;
  for_each_point(box.sb_grid, [&](int i, int j, int k) {
    sb_type& b = box.sb(++s);
    b.box = &box;
    b.ijk = {i, j, k};
    b.n_particles = 0;
    b.particles.deallocate();
    b.n_nn_sb = stencil;
    box_sb_init_nn_sb_list(box, b);
  });
}

void box_sb_init_nn_sb_list(box_type& box, sb_type& sb) {
  TraceScope trace("box_sb_init_nn_sb_list", module_name);
  nn_allocate(sb.nn_sb_list, grid_get_n_pts(box.nn_sb_grid),
              "sb%nn_sb_list:box_sb_init_nn_sb_list:box_module");
  int m = 0;
  for_each_point(box.nn_sb_grid, [&](int o1, int o2, int o3) {
    ++m;
    const ijk_type nb{sb.ijk[0] + o1, sb.ijk[1] + o2, sb.ijk[2] + o3};
    ijk_type w{};
    grid_get_ijk_modulo(w, box.sb_grid, nb);
    sb.nn_sb_list.index(m) = grid_get_index(box.sb_grid, w);
    int t[3];
    for (int k = 0; k < 3; ++k) t[k] = (nb[k] - w[k]) / box.sb_grid.n[k];
    Vec3 r{};
    cell_latvec_123(r, box.cell, t[0], t[1], t[2]);
    for (int c = 1; c <= 3; ++c) {
      sb.nn_sb_list.trans(c, m) = t[c - 1];
      sb.nn_sb_list.r_ij(c, m) = r[c - 1];
    }
  });
}

// ---------------------------------------------------------------------------
// Folding and conversions

void box_r_to_rp(const box_type& box, const Vec3& r, Vec3& rp) {
  ConstMat3View b = box.cell.b;
  Vec3 out{};
  for (int i = 1; i <= 3; ++i) out[i - 1] = b(i, 1) * r[0] + b(i, 2) * r[1] + b(i, 3) * r[2];
  rp = out;
}

void box_rp_to_r(const box_type& box, const Vec3& rp, Vec3& r) {
  ConstMat3View a = box.cell.a;
  Vec3 out{};
  for (int i = 1; i <= 3; ++i) out[i - 1] = a(i, 1) * rp[0] + a(i, 2) * rp[1] + a(i, 3) * rp[2];
  r = out;
}

void box_rp_to_unit_box(const Vec3& rp, Vec3& rp_unit) {
  for (int k = 0; k < 3; ++k) {
    const double x = rp[k];
    double y = (x >= 0.0) ? x - std::trunc(x) : (x - std::trunc(x)) + 1.0;
    if (y == 1.0) y = 0.0;
    rp_unit[k] = y;
  }
}

void box_sb_rp_to_ijk(const box_type& box, const Vec3& rp, std::array<int, 3>& ijk) {
  for (int k = 0; k < 3; ++k)
    ijk[k] = box.sb_grid.org[k] + static_cast<int>(std::trunc(box.sb_grid.n[k] * rp[k]));
}

int box_sb_ijk_to_index(const box_type& box, int i, int j, int k) {
  ijk_type w{};
  grid_get_ijk_modulo(w, box.sb_grid, {i, j, k});
  return grid_get_index(box.sb_grid, w);
}

int box_sb_rp_to_index(const box_type& box, const Vec3& rp) {
  ijk_type ijk{};
  box_sb_rp_to_ijk(box, rp, ijk);
  return box_sb_ijk_to_index(box, ijk[0], ijk[1], ijk[2]);
}

void box_sb_add_particle(sb_type& sb, int i) {
  ++sb.n_particles;
  const int capacity = sb.particles.allocated() ? static_cast<int>(sb.particles.extent(1)) : 0;
  if (capacity < sb.n_particles) {
    IntArray1 grown(sb.n_particles + 5);
    for (int p = 1; p < sb.n_particles; ++p) grown(p) = sb.particles(p);
    sb.particles = std::move(grown);
  }
  sb.particles(sb.n_particles) = i;
}

void box_sb_add_particle_ijk(box_type& box, int i, int j, int k, int ion) {
  box_sb_add_particle(box.sb(box_sb_ijk_to_index(box, i, j, k)), ion);
}

void box_sb_add_particle_index(box_type& box, int index, int ion) { box_sb_add_particle(box.sb(index), ion); }

void box_ions_fill_sb(box_type& box) {
  TraceScope trace("box_ions_fill_sb", module_name);
  const double t0 = utime();
  ions_type& ions = box.ions;

  const int n = ions.r_of_t.allocated() ? static_cast<int>(ions.r_of_t.extent(2)) : 0;
  if (n != ions.total_n_ions)
    fatal_error(
        padded(fmt("(A,I4,A,I4)", "Size of r array : ", n, "/= total_n_ions = ", ions.total_n_ions), 80), -1,
        "box_ions_fill_sb", module_name);
  if (!box.sb.allocated() || box.sb.extent(1) != box.n_sb || box.n_sb < 1)
    fatal_error("The sub-boxes of the box have not been set up", -1, "box_ions_fill_sb", module_name);

  for (int s = 1; s <= box.n_sb; ++s) box.sb(s).n_particles = 0;

  for (int i = 1; i <= n; ++i) {
    const Vec3 r{ions.r(1, i), ions.r(2, i), ions.r(3, i)};
    Vec3 rp{};
    box_r_to_rp(box, r, rp);
    if (!std::isfinite(rp[0]) || !std::isfinite(rp[1]) || !std::isfinite(rp[2]))
      fatal_error("The position of ion " + num_text("(I12)", i) +
                      " is not finite: " + fmt("(3ES12.4)", r[0], r[1], r[2]),
                  i, "box_ions_fill_sb", module_name);
    Vec3 folded{};
    box_rp_to_unit_box(rp, folded);
    box_sb_add_particle(box.sb(box_sb_rp_to_index(box, folded)), i);
    // An ion inside the cell keeps its position to the last bit, so that
    // folding a folded position changes nothing (a continued run then repeats
    // the run it continues exactly); the others are rewritten from their
    // folded reduced coordinates.
    if (folded == rp) continue;
    Vec3 back{};
    box_rp_to_r(box, folded, back);
    for (int c = 1; c <= 3; ++c) ions.r(c, i) = back[c - 1];
  }

  write_timing("box_ions_fill_sb", utime() - t0);
}

void box_rescale_ions(box_type& box, int t_new, int t_old) {
  TraceScope trace("box_ions_fill_sb", module_name);
  ions_type& ions = box.ions;
  const int n = ions.r_of_t.allocated() ? static_cast<int>(ions.r_of_t.extent(2)) : 0;
  const RealArray3& a = box.cell.a_of_t;
  const RealArray3& b = box.cell.b_of_t;
  for (int i = 1; i <= n; ++i) {
    Vec3 rp{};
    for (int k = 1; k <= 3; ++k)
      rp[k - 1] =
          b(k, 1, t_old) * ions.r(1, i) + b(k, 2, t_old) * ions.r(2, i) + b(k, 3, t_old) * ions.r(3, i);
    Vec3 folded{};
    box_rp_to_unit_box(rp, folded);
    for (int k = 1; k <= 3; ++k)
      ions.r(k, i) = a(k, 1, t_new) * folded[0] + a(k, 2, t_new) * folded[1] + a(k, 3, t_new) * folded[2];
  }
}

// ---------------------------------------------------------------------------
// Release and prints

void box_reset(box_type& box) {
  TraceScope trace("box_reset", module_name);
  release_sb(box);
  nn_deallocate(box.ic_list);
  box.ic_images = image_grid_type{};
}

void box_print(const box_type& box, int unit, int level) {
  write_free(unit, "Cell :");
  cell_print(box.cell, unit);
  write_free(unit, "Cut-off radius r_cut=", box.r_cut);
  write_free(unit, "Image cell grid : ");
  grid_print(box.ic_grid, "box%ic_grid", unit);
  write_free(unit, "Subbox grid : ");
  grid_print(box.sb_grid, "box%sb_grid", unit);
  write_free(unit, "Number of subboxes : ", box.n_sb);
  if (level > 0 && box.sb.allocated())
    for (int s = 1; s <= box.n_sb; ++s) box_sb_print(box.sb(s), unit);
}

void box_sb_print(const sb_type& sb, int unit) {
  write_free(unit, "  Subbox index : ", sb.ijk[0], sb.ijk[1], sb.ijk[2]);
  write_free(unit, "  Number of ions in the subbox : ", sb.n_particles);
  write_free(unit, "  Ions in the subbox : ");
  FmtItems members;
  for (int p = 1; p <= sb.n_particles; ++p) members.emplace_back(sb.particles(p));
  write_fmt(unit, "(10I5)", members);
  write_free(unit, "  Number of neighboring subboxes : ", sb.nn_sb_list.n);
  write_free(unit, "  Indices of neighboring subboxes : ");
  for (int m = 1; m <= sb.nn_sb_list.n; ++m)
    write_free(unit, sb.nn_sb_list.index(m), sb.nn_sb_list.trans(1, m), sb.nn_sb_list.trans(2, m),
               sb.nn_sb_list.trans(3, m));
}

// ---------------------------------------------------------------------------
// Self-check

namespace {

// Steps 2 to 6 of the self-check on one box; false when a check failed.
bool box_check_steps(box_type& box, int unit) {
  bool ok = true;
  auto warn = [&](std::string_view message, bool counts = true) {
    warning_error(message, "box_test_module", module_name);
    if (counts) ok = false;
  };
  auto random_rp = [] {
    Vec3 rp{};
    for (double& x : rp) x = random();
    return rp;
  };

  write_free(unit, "2) Testing  box_calc_ic_list");
  box_calc_ic_list(box);
  write_free(unit, "3) Testing  box_init_sb_list");
  box_init_sb_list(box);

  write_free(unit, "4) Testing indexing routines");
  write_free(unit, "4.1) Testing  box_sb_ijk_to_index");
  for (int t = 0; t < 10; ++t) {
    const int s = static_cast<int>(10000.0 * random()) % box.n_sb + 1;
    const auto& ijk = box.sb(s).ijk;
    if (box_sb_ijk_to_index(box, ijk[0], ijk[1], ijk[2]) != s) warn("Error with box_sb_ijk_to_index");
  }
  write_free(unit, "4.2) Testing  box_sb_rp_to_ijk and box_sb_rp_to_index");
  for (int t = 0; t < 10; ++t) {
    const Vec3 rp = random_rp();
    ijk_type ijk{};
    box_sb_rp_to_ijk(box, rp, ijk);
    const int s = box_sb_rp_to_index(box, rp);
    write_free(unit, "  ", rp[0], rp[1], rp[2], s, ijk[0], ijk[1], ijk[2]);
    if (grid_is_inside(box.sb_grid, ijk[0], ijk[1], ijk[2]) != 0) warn("Error with box_sb_rp_ijk", false);
    if (s != box_sb_ijk_to_index(box, ijk[0], ijk[1], ijk[2])) warn("Error with box_sb_rp_ijk_to_index");
  }

  write_free(unit, "5) Testing  box_r_to_rp and box_rp_to_r");
  for (int t = 0; t < 10; ++t) {
    const Vec3 rp = random_rp();
    Vec3 r{}, back{};
    box_rp_to_r(box, rp, r);
    box_r_to_rp(box, r, back);
    double worst = 0.0;
    for (int k = 0; k < 3; ++k) worst = std::max(worst, std::abs(back[k] - rp[k]));
    if (worst > static_cast<double>(0.01f)) warn("Inconsistency between rp_to_r and r_to_rp");
  }

  write_free(unit, "6) Testing  box_sb_ions_fill");
  if (box.ions.total_n_ions == 0) {
    ions_allocate_physical(box.ions, 20, 1);
    box.ions.n_ions(1) = 20;
    for (int i = 1; i <= 20; ++i) {
      box.ions.type(i) = 1;
      Vec3 r{};
      box_rp_to_r(box, random_rp(), r);
      for (int c = 1; c <= 3; ++c) box.ions.r(c, i) = r[c - 1];
    }
  }
  box_ions_fill_sb(box);
  int total = 0;
  for (int s = 1; s <= box.n_sb; ++s) total += box.sb(s).n_particles;
  if (total != box.ions.total_n_ions) warn("Sum of ions in each sb is not total_n_ions.");
  for (int s = 1; s <= box.n_sb; ++s) {
    const sb_type& b = box.sb(s);
    for (int p = 1; p <= b.n_particles; ++p) {
      const int i = b.particles(p);
      Vec3 rp{};
      box_r_to_rp(box, {box.ions.r(1, i), box.ions.r(2, i), box.ions.r(3, i)}, rp);
      ijk_type ijk{};
      box_sb_rp_to_ijk(box, rp, ijk);
      if (ijk != b.ijk)
        warn("Problem in test with box_ions_fill_sb " +
             padded(fmt("(A,4I4,A,I4,A,3I4)", "Subbox No ", p, b.ijk[0], b.ijk[1], b.ijk[2], " Ion", i,
                        "should be in subbox ", ijk[0], ijk[1], ijk[2]),
                    80));
    }
  }
  return ok;
}

}  // namespace

void box_test_module(int unit, box_type* box) {
  write_free(unit, "========================================");
  write_free(unit, "  Test box_module");
  write_free(unit, "========================================");
  bool ok = true;

  if (box != nullptr) {
    ok = box_check_steps(*box, unit);
    box_print(*box, unit, 1);
  } else {
    struct TestBox {
      const char* lattice;
      double a0;
      std::array<int, 3> mult;
      double r_cut;
      bool nn_title;
    };
    const TestBox tests[3] = {{"sc", 5.0, {3, 3, 3}, 5.0, true},
                              {"sc", 5.0, {1, 1, 3}, 11.0, false},
                              {"fcc", 3.0, {1, 1, 1}, 8.0, true}};
    for (const TestBox& t : tests) {
      box_type b;
      cell_allocate(b.cell);
      cell_init_lattice_type(b.cell, t.a0, t.lattice);
      // The test lattice sets only the lattice vectors; the multiplication
      // (also by 1 x 1 x 1) sets the inverse and the volume the box needs.
      cell_multiply(b.cell, t.mult[0], t.mult[1], t.mult[2]);
      write_free(unit, "1) Testing box_init");
      box_init(b, t.r_cut);
      ok = box_check_steps(b, unit) && ok;
      if (t.nn_title) write_free(unit, "7) Testing  pbc_init_nn_lists");
      box_print(b, unit, 1);
      box_reset(b);
      ions_deallocate(b.ions);
      cell_deallocate(b.cell);
    }
  }

  if (ok)
    write_free(unit, "TEST OF box_module HAS SUCCEEDED");
  else
    fatal_error("The test of box_module has failed !", -1, "box_test_module", module_name);
}

}  // namespace korv
