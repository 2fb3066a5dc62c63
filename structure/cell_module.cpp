// The simulation cell: lattice vectors, their inverse, stress and volume with time levels, and cell geometry.
#include "structure/cell_module.hpp"

#include <cmath>
#include <span>
#include <string>

#include "core/allocate_module.hpp"
#include "core/io_module.hpp"
#include "core/utility_module.hpp"

namespace korv {

namespace {

// Keeps the current cell in level 1 of four histories and older states in the higher levels, with
// the views a, b, sig and vol pointing into level 1. cell_allocate has to run before the setters,
// because they write through those views. cell_init_a is the common path for new lattice vectors:
// it stores them, then derives volume and inverse from them, and the copy, multiply and divide
// routines all end there. Whatever replaces the storage of a history must call bind_views
// afterwards, or the views keep the old addresses.
constexpr std::string_view module_name = "cell_module";

double dot(const Vec3& a, const Vec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

Vec3 cross(const Vec3& a, const Vec3& b) {
  Vec3 c{};
  cross_product(c, a, b);
  return c;
}

// Both overloads rely on the nine elements of a block lying contiguously, column after column.
std::span<double, 9> span9(Mat3View m) { return std::span<double, 9>(m.data(), 9); }
std::span<const double, 9> span9(ConstMat3View m) { return std::span<const double, 9>(m.data(), 9); }

}  // namespace

// ---------------------------------------------------------------------------
// Record: views follow the storage of their own record.

void cell_type::bind_views() {
  // a_of_t alone decides for all four views, so the histories must be allocated and freed
  // together. The size test covers nt = 0, where no element (1,1,1) exists to point at.
  if (a_of_t.allocated() && a_of_t.size() > 0) {
    a.p_ = a_of_t.ptr(1, 1, 1);
    b.p_ = b_of_t.ptr(1, 1, 1);
    sig.p_ = sig_of_t.ptr(1, 1, 1);
    vol.p_ = vol_of_t.ptr(1);
  } else {
    a.p_ = b.p_ = sig.p_ = nullptr;
    vol.p_ = nullptr;
  }
}

namespace {

// Storage of the four histories as the guarded family counts it; a copy of a
// cell adds its storage to the running count, as an allocation would.
std::int64_t counted_storage(const cell_type& c) {
  // With nt = 3 this is the weight of 27 + 27 + 27 + 3 = 84 reals.
  return allocation_weight<double>() *
         (c.a_of_t.size() + c.b_of_t.size() + c.sig_of_t.size() + c.vol_of_t.size());
}

}  // namespace

// A copy or a move starts from an empty cell and assigns, so both ways share
// the one body of the assignment (the empty cell adds no storage to the count).
cell_type::cell_type(const cell_type& o) { *this = o; }

cell_type& cell_type::operator=(const cell_type& o) {
  if (this != &o) {
    // Taken before the arrays are assigned, while their sizes still describe the storage being
    // given up.
    add_allocated_memory(-counted_storage(*this));
    a_of_t = o.a_of_t;
    b_of_t = o.b_of_t;
    sig_of_t = o.sig_of_t;
    vol_of_t = o.vol_of_t;
    add_allocated_memory(counted_storage(*this));
    bind_views();
  }
  return *this;
}

cell_type::cell_type(cell_type&& o) noexcept { *this = std::move(o); }

// A moved array is left unallocated, so the source keeps no storage; the
// target's own storage is released and leaves the count.
cell_type& cell_type::operator=(cell_type&& o) noexcept {
  if (this != &o) {
    add_allocated_memory(-counted_storage(*this));
    a_of_t = std::move(o.a_of_t);
    b_of_t = std::move(o.b_of_t);
    sig_of_t = std::move(o.sig_of_t);
    vol_of_t = std::move(o.vol_of_t);
    // Nothing is added to the count here: the storage of o was already counted and only changes
    // owner. Both cells need rebinding, since the views of o would otherwise still point into
    // arrays now held by this cell.
    o.bind_views();
    bind_views();
  }
  return *this;
}

// ---------------------------------------------------------------------------

void cell_allocate(cell_type& cell, int nt) {
  constexpr std::string_view proc = "cell_allocate";
  ca_real_3d(cell.a_of_t, 1, 3, 1, 3, 1, nt, "cell%a_of_t", proc, module_name);
  ca_real_3d(cell.b_of_t, 1, 3, 1, 3, 1, nt, "cell%b_of_t", proc, module_name);
  ca_real_3d(cell.sig_of_t, 1, 3, 1, 3, 1, nt, "cell%sig_of_t", proc, module_name);
  ca_real_1d(cell.vol_of_t, 1, nt, "cell%vol_of_t", proc, module_name);
  cell.a_of_t.fill(0.0);
  cell.b_of_t.fill(0.0);
  cell.sig_of_t.fill(0.0);
  cell.vol_of_t.fill(0.0);
  // Until cell_init_a runs, volume and inverse are zero and do not describe a usable cell.
  cell.bind_views();
}

void cell_deallocate(cell_type& cell) {
  constexpr std::string_view proc = "cell_deallocate";
  cd_real_3d(cell.a_of_t, "cell%a_of_t", proc, module_name);
  cd_real_3d(cell.b_of_t, "cell%b_of_t", proc, module_name);
  cd_real_3d(cell.sig_of_t, "cell%sig_of_t", proc, module_name);
  cd_real_1d(cell.vol_of_t, "cell%vol_of_t", proc, module_name);
  cell.bind_views();
}

void cell_init_a(cell_type& cell, const Vec3& a1, const Vec3& a2, const Vec3& a3) {
  const Vec3* v[3] = {&a1, &a2, &a3};
  for (int j = 1; j <= 3; ++j)
    for (int i = 1; i <= 3; ++i) cell.a(i, j) = (*v[j - 1])[i - 1];
  *cell.vol = cell_calc_volume(cell);
  inverse_matrix_3by3(span9(cell.b.view()), span9(cell.a.view()));
}

void cell_init_cell(cell_type& cell, const cell_type& cell_src) {
  // column() returns copies, so passing the same cell as source and target is harmless.
  cell_init_a(cell, cell_src.a.column(1), cell_src.a.column(2), cell_src.a.column(3));
}

void cell_roll(cell_type& cell) {
  const auto nt = cell.a_of_t.extent(3);
  // Runs from the oldest level down so that each level is read before it is overwritten: for nt =
  // 3, level 2 goes to 3, then 1 to 2. Ascending order would spread level 1 over every level.
  // Level 1 keeps its values, and the former level nt is lost.
  for (auto t = nt; t >= 2; --t) {
    for (int j = 1; j <= 3; ++j)
      for (int i = 1; i <= 3; ++i) {
        cell.a_of_t(i, j, t) = cell.a_of_t(i, j, t - 1);
        cell.b_of_t(i, j, t) = cell.b_of_t(i, j, t - 1);
        cell.sig_of_t(i, j, t) = cell.sig_of_t(i, j, t - 1);
      }
    cell.vol_of_t(t) = cell.vol_of_t(t - 1);
  }
}

void cell_multiply(cell_type& cell, int m1, int m2, int m3) {
  const int m[3] = {m1, m2, m3};
  Vec3 v[3];
  for (int j = 0; j < 3; ++j)
    for (int i = 0; i < 3; ++i) v[j][i] = static_cast<double>(m[j]) * cell.a(i + 1, j + 1);
  cell_init_a(cell, v[0], v[1], v[2]);
}

void cell_divide(cell_type& cell, int m1, int m2, int m3) {
  const int m[3] = {m1, m2, m3};
  Vec3 v[3];
  for (int j = 0; j < 3; ++j)
    for (int i = 0; i < 3; ++i) v[j][i] = cell.a(i + 1, j + 1) / static_cast<double>(m[j]);
  cell_init_a(cell, v[0], v[1], v[2]);
}

double cell_calc_volume(const cell_type& cell) {
  // The absolute value keeps the volume positive for left-handed vectors too.
  return std::abs(dot(cell.a.column(3), cross(cell.a.column(1), cell.a.column(2))));
}

void cell_calc_min_distances(Vec3& d, const cell_type& cell) {
  calc_min_distances(d, cell.a.column(1), cell.a.column(2), cell.a.column(3));
}

void calc_min_distances(Vec3& d, const Vec3& a1, const Vec3& a2, const Vec3& a3) {
  // Each call puts the vector that leaves the plane first and the two spanning it after.
  d[0] = calc_interplan_distance(a1, a2, a3);
  d[1] = calc_interplan_distance(a2, a3, a1);
  d[2] = calc_interplan_distance(a3, a1, a2);
}

double calc_interplan_distance(const Vec3& x, const Vec3& y, const Vec3& z) {
  const Vec3 n = cross(y, z);
  // y and z must not be parallel, since n would be zero and the division undefined. For x = (1, 0,
  // 3), y = (1, 0, 0), z = (0, 2, 0), n is (0, 0, 2) and the result 6 / 2 = 3, shorter than x
  // itself.
  return std::abs(dot(x, n)) / abs_vector(n);
}

void cell_latvec_123(Vec3& r, const cell_type& cell, int i, int j, int k) {
  for (int c = 1; c <= 3; ++c) r[c - 1] = i * cell.a(c, 1) + j * cell.a(c, 2) + k * cell.a(c, 3);
}

void cell_latvec_ijk(Vec3& r, const cell_type& cell, const std::array<int, 3>& ijk) {
  cell_latvec_123(r, cell, ijk[0], ijk[1], ijk[2]);
}

void cell_print(const cell_type& cell, int unit) {
  write_fmt(unit, "(A)", "        A1          A2          A3");
  // Prints by Cartesian component, so each vector reads downwards under its heading.
  for (int k = 1; k <= 3; ++k) write_fmt(unit, "(3F12.6)", cell.a(k, 1), cell.a(k, 2), cell.a(k, 3));
}

void cell_init_lattice_type(cell_type& cell, double a0, std::string_view name) {
  while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
  Vec3 v[3];
  if (name == "sc" || name == "SC") {
    v[0] = {a0, 0.0, 0.0};
    v[1] = {0.0, a0, 0.0};
    v[2] = {0.0, 0.0, a0};
  } else if (name == "fcc") {
    // For a0 = 4, h is 2 and the three vectors span a volume of 16, a quarter of the cube.
    const double h = a0 / 2.0;
    v[0] = {0.0, h, h};
    v[1] = {h, 0.0, h};
    v[2] = {h, h, 0.0};
  } else if (name == "bcc") {
    v[0] = {0.0, a0, a0};
    v[1] = {a0, 0.0, a0};
    v[2] = {a0, a0, 0.0};
  } else {
    // An unknown name, including "FCC" in capitals, leaves the cell unchanged and gives no
    // message.
    return;
  }
  for (int j = 1; j <= 3; ++j)
    for (int i = 1; i <= 3; ++i) cell.a(i, j) = v[j - 1][i - 1];
}

void cell_calc_reciprocal(Mat3View b, const cell_type& cell) { inverse_matrix_3by3(span9(b), span9(cell.a)); }

}  // namespace korv
