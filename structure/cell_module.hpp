// The simulation cell: lattice vectors, their inverse, stress and volume with time levels, and cell geometry.
#pragma once

#include <array>
#include <string_view>
#include <type_traits>

#include "core/types_module.hpp"

namespace korv {

/// A Cartesian or reduced 3-vector, components 0..2 for x, y, z.
using Vec3 = std::array<double, 3>;

/// Non-owning view of a 3 x 3 column-major block (for the cell: one time level
/// of a (3, 3, nt) history). Indices from 1, element (row i, column j). With T
/// = double the view writes (Mat3View); with T = const double it reads only
/// (ConstMat3View), and every view converts to its read-only form.
template <class T>
struct Mat3ViewOf {
  /// first element (1,1) of the block; null when unbound
  T* p = nullptr;

  T& operator()(int i, int j) const { return p[(i - 1) + 3 * (j - 1)]; }
  /// start of column j (for the cell: lattice vector a_j)
  T* col(int j) const { return p + 3 * (j - 1); }
  /// copy of column j
  Vec3 column(int j) const { return {p[3 * (j - 1)], p[3 * (j - 1) + 1], p[3 * (j - 1) + 2]}; }
  T* data() const { return p; }
  bool bound() const { return p != nullptr; }
  /// a read-only view of the same block
  operator Mat3ViewOf<const T>() const requires(!std::is_const_v<T>) { return {p}; }
};

/// A view that writes the block it designates.
using Mat3View = Mat3ViewOf<double>;
/// A view that only reads the block it designates.
using ConstMat3View = Mat3ViewOf<const double>;

struct cell_type;

/// A field of the cell designating level 1 of one of its (3, 3, nt)
/// histories. The constness of the cell carries through it: a const cell
/// hands out const elements and read-only views, a mutable cell writable ones.
class Mat3Level {
 public:
  double& operator()(int i, int j) { return p_[(i - 1) + 3 * (j - 1)]; }
  const double& operator()(int i, int j) const { return p_[(i - 1) + 3 * (j - 1)]; }
  /// start of column j (lattice vector a_j)
  double* col(int j) { return p_ + 3 * (j - 1); }
  const double* col(int j) const { return p_ + 3 * (j - 1); }
  /// copy of column j
  Vec3 column(int j) const { return view().column(j); }
  double* data() { return p_; }
  const double* data() const { return p_; }
  bool bound() const { return p_ != nullptr; }
  Mat3View view() { return {p_}; }
  ConstMat3View view() const { return {p_}; }
  operator Mat3View() { return {p_}; }
  operator ConstMat3View() const { return {p_}; }

 private:
  friend struct cell_type;
  double* p_ = nullptr;
};

/// A field of the cell designating level 1 of its volume history: read
/// through a const cell, written through a mutable one.
class RealLevel {
 public:
  double& operator*() { return *p_; }
  const double& operator*() const { return *p_; }
  double* data() { return p_; }
  const double* data() const { return p_; }
  bool bound() const { return p_ != nullptr; }

 private:
  friend struct cell_type;
  double* p_ = nullptr;
};

/// The periodic simulation cell. The fields a, b, sig and vol always designate
/// level 1 of their histories; copying or moving a cell rebinds them to the
/// copy's own storage.
struct cell_type {
  /// lattice vectors a1, a2, a3 as columns, Angstrom, (3, 3); level 1 of a_of_t
  Mat3Level a;
  /// inverse of a (rows: reciprocal vectors without 2 pi), 1/Angstrom, (3, 3); level 1 of b_of_t
  Mat3Level b;
  /// stress tensor, eV/Angstrom^3, (3, 3); level 1 of sig_of_t
  Mat3Level sig;
  /// volume, Angstrom^3, scalar; designates vol_of_t(1)
  RealLevel vol;
  /// history of the lattice vectors, Angstrom, (3, 3, nt); level 1 current
  RealArray3 a_of_t;
  /// history of the inverses, 1/Angstrom, (3, 3, nt)
  RealArray3 b_of_t;
  /// history of the stress, eV/Angstrom^3, (3, 3, nt)
  RealArray3 sig_of_t;
  /// history of the volume, Angstrom^3, (nt)
  RealArray1 vol_of_t;

  cell_type() = default;
  cell_type(const cell_type& o);
  cell_type& operator=(const cell_type& o);
  cell_type(cell_type&& o) noexcept;
  cell_type& operator=(cell_type&& o) noexcept;
  ~cell_type() = default;

  /// Points the four views at level 1 of the histories (null when unallocated).
  void bind_views();
};

/// Allocates the four histories with nt levels (guarded), zeroes them and
/// binds the views to level 1.
void cell_allocate(cell_type& cell, int nt = 3);
/// Frees the four histories (guarded) and resets the views to null.
void cell_deallocate(cell_type& cell);
/// Sets column i of a to a_i at level 1, then the volume and the inverse.
void cell_init_a(cell_type& cell, const Vec3& a1, const Vec3& a2, const Vec3& a3);
/// Copies the current lattice vectors of cell_src and recomputes volume and inverse.
void cell_init_cell(cell_type& cell, const cell_type& cell_src);
/// Shifts every history one level older (level t := level t-1 for t = nt..2).
void cell_roll(cell_type& cell);
/// The supercell of m1 x m2 x m3 cells.
void cell_multiply(cell_type& cell, int m1, int m2, int m3);
/// The cell of one sub-box: a_i divided by m_i.
void cell_divide(cell_type& cell, int m1, int m2, int m3);
/// |a3 . (a1 x a2)| of level 1, Angstrom^3.
double cell_calc_volume(const cell_type& cell);
/// Widths of the cell across its three pairs of faces, Angstrom.
void cell_calc_min_distances(Vec3& d, const cell_type& cell);
/// d(1..3) = widths across the planes (a2,a3), (a3,a1), (a1,a2).
void calc_min_distances(Vec3& d, const Vec3& a1, const Vec3& a2, const Vec3& a3);
/// Distance between neighbouring lattice planes spanned by y and z: |x . n| / |n|, n = y x z.
double calc_interplan_distance(const Vec3& x, const Vec3& y, const Vec3& z);
/// r = i a1 + j a2 + k a3 (level 1): the translation of image cell (i, j, k).
void cell_latvec_123(Vec3& r, const cell_type& cell, int i, int j, int k);
/// As cell_latvec_123 with the triple ijk.
void cell_latvec_ijk(Vec3& r, const cell_type& cell, const std::array<int, 3>& ijk);
/// Writes the header line and the three rows of the lattice vectors of level 1.
void cell_print(const cell_type& cell, int unit);
/// Sets the columns of a for the test lattices "sc"/"SC", "fcc", "bcc"; leaves b and vol alone.
void cell_init_lattice_type(cell_type& cell, double a0, std::string_view name);
/// b := the inverse of a (level 1); b is caller storage of 9 reals.
void cell_calc_reciprocal(Mat3View b, const cell_type& cell);

}  // namespace korv
