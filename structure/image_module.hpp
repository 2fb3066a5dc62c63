// The image translations of a periodic box that can bring a vector within a distance: found from
// the reduced coordinates of the vector along the lattice of the image-cell list, so that the
// sums over images of the Hamiltonian, the forces and the on-site densities try a handful of
// translations per pair instead of all of them.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>

#include "structure/nn_module.hpp"

namespace korv {

/// An image-cell list seen as the grid of lattice translations n1 a1 + n2 a2 + n3 a3 it was made
/// of, entries in order with n1 fastest: the offsets lo .. hi on each axis and, for the axes with
/// more than one offset, the dual vectors of their lattice vectors (b_c . a_d = delta_cd) with
/// their lengths. `whole` is false when the list is not such a grid; every translation is then a
/// candidate.
struct image_grid_type {
  bool whole = false;
  int n_images = 0;
  std::array<int, 3> lo{}, hi{}, n{};
  /// dual vector of each axis, zero on an axis with one offset
  std::array<std::array<double, 3>, 3> b{};
  /// |b_c|
  std::array<double, 3> b_len{};
  /// the lattice vector of each axis with more than one offset, as the list holds it
  std::array<std::array<double, 3>, 3> a{};
};

/// The position in the list of the translation with offsets (i, j, k) of grid g.
inline int image_index(const image_grid_type& g, int i, int j, int k) {
  return 1 + (i - g.lo[0]) + g.n[0] * ((j - g.lo[1]) + g.n[1] * (k - g.lo[2]));
}

/// The grid of the image-cell list ic (its translations r_ij and integer offsets trans). With
/// `known`, a grid made of the list before, that grid when the list still has its size, corners
/// and lattice vectors, without going through every entry again.
image_grid_type image_grid_of(const nn_list_type& ic, const image_grid_type* known = nullptr);

/// The translations it of a grid with which r + T(it) can lie within r_cut, in increasing order
/// (`for (int it : images_near(g, r, r_cut))`): every translation that brings r within r_cut is
/// among them, with a few that do not, so the caller keeps its own distance test. Along each axis
/// c the reduced coordinate b_c . (r + T) = n_c + b_c . r of a vector within r_cut is at most
/// r_cut |b_c| in size. A list that is not a grid gives every translation.
class images_near {
 public:
  images_near(const image_grid_type& g, const double r[3], double r_cut) {
    if (!g.whole || g.n_images == 1) {
      // Every translation, as a row of them.
      lo_ = {1, 0, 0};
      hi_ = {g.n_images, 0, 0};
      return;
    }
    lo_ = g.lo;
    hi_ = g.hi;
    row_ = g.n[0];
    plane_ = g.n[0] * g.n[1];
    first_ = image_index(g, 0, 0, 0);
    for (int c = 0; c < 3; ++c) {
      if (g.lo[c] == g.hi[c]) continue;
      const double s = g.b[c][0] * r[0] + g.b[c][1] * r[1] + g.b[c][2] * r[2];
      const double w = r_cut * g.b_len[c];
      if (!std::isfinite(s) || !std::isfinite(w)) {
        lo_ = g.lo;
        hi_ = g.hi;
        return;
      }
      // A margin far above the rounding of the lattice, its dual and the products.
      const double slack = 1.0e-9 * (1.0 + std::abs(s) + w + (g.hi[c] - g.lo[c]));
      const double first = std::ceil(-s - w - slack), last = std::floor(-s + w + slack);
      if (first > g.hi[c] || last < g.lo[c]) {
        hi_[0] = lo_[0] - 1;  // none
        return;
      }
      lo_[c] = std::max(g.lo[c], static_cast<int>(first));
      hi_[c] = std::min(g.hi[c], static_cast<int>(last));
    }
  }

  class iterator {
   public:
    int operator*() const { return it_; }
    iterator& operator++() {
      if (i_ < r_->hi_[0]) {
        ++i_;
        ++it_;
        return *this;
      }
      i_ = r_->lo_[0];
      if (++j_ > r_->hi_[1]) {
        j_ = r_->lo_[1];
        ++k_;
      }
      it_ = r_->index(i_, j_, k_);
      return *this;
    }
    bool operator!=(const iterator& o) const { return k_ != o.k_; }

   private:
    friend class images_near;
    iterator(const images_near* r, int k) : r_(r), i_(r->lo_[0]), j_(r->lo_[1]), k_(k) {
      it_ = r->index(i_, j_, k_);
    }
    const images_near* r_;
    int i_, j_, k_, it_;
  };

  iterator begin() const { return iterator(this, lo_[0] > hi_[0] ? hi_[2] + 1 : lo_[2]); }
  iterator end() const { return iterator(this, hi_[2] + 1); }

 private:
  int index(int i, int j, int k) const { return first_ + i + row_ * j + plane_ * k; }
  std::array<int, 3> lo_{}, hi_{};
  int row_ = 0, plane_ = 0, first_ = 0;
};

/// The pairs (translation it, entry jn) of a neighbour list with which r_ij(jn) + T(it) can lie
/// within r_cut, in the order of the translations and within one translation of the entries:
/// entries entry(first(it)) .. entry(first(it + 1) - 1) go with translation it. The arrays are
/// grown, never shrunk, so that one record serves every ion of a pass.
struct image_pairs_type {
  IntArray1 first;
  IntArray1 entry;
  IntArray1 count;
};

/// The pairs of list nl on grid g (see image_pairs_type).
void image_pairs(const image_grid_type& g, const nn_list_type& nl, double r_cut, image_pairs_type& pairs);

}  // namespace korv
