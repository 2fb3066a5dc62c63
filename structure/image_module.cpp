// The image translations of a periodic box that can bring a vector within a distance.
#include "structure/image_module.hpp"

#include <algorithm>

#include "core/utility_module.hpp"

namespace korv {

namespace {

/// Grows a to at least n entries (by a quarter at least), keeping nothing.
void grow_to(IntArray1& a, int n) {
  if (a.allocated() && a.extent(1) >= n) return;
  const std::int64_t have = a.allocated() ? a.extent(1) : 0;
  a = IntArray1(std::max<std::int64_t>({n, have + have / 4, 16}));
}

/// Whether grid g, made of an image-cell list, still fits list ic: the same count, corner offsets
/// and lattice vectors.
bool grid_fits(const image_grid_type& g, const nn_list_type& ic) {
  if (!g.whole || g.n_images != ic.n || ic.n < 1) return false;
  for (int c = 0; c < 3; ++c)
    if (ic.trans(c + 1, 1) != g.lo[c] || ic.trans(c + 1, ic.n) != g.hi[c]) return false;
  for (int c = 0; c < 3; ++c) {
    if (g.n[c] < 2) continue;
    int unit[3] = {0, 0, 0};
    unit[c] = 1;
    const int e = image_index(g, unit[0], unit[1], unit[2]);
    for (int x = 0; x < 3; ++x)
      if (ic.r_ij(x + 1, e) != g.a[static_cast<std::size_t>(c)][static_cast<std::size_t>(x)]) return false;
  }
  return true;
}

}  // namespace

image_grid_type image_grid_of(const nn_list_type& ic, const image_grid_type* known) {
  if (known != nullptr && grid_fits(*known, ic)) return *known;
  image_grid_type g;
  g.n_images = ic.n;
  if (ic.n < 1) return g;
  for (int c = 0; c < 3; ++c) {
    g.lo[c] = ic.trans(c + 1, 1);
    g.hi[c] = ic.trans(c + 1, ic.n);
    g.n[c] = g.hi[c] - g.lo[c] + 1;
    // The zero translation and a unit step along every axis with more than one offset.
    if (g.n[c] < 1 || g.lo[c] > 0 || g.hi[c] < 0 || (g.n[c] > 1 && g.hi[c] < 1)) return g;
  }
  if (static_cast<std::int64_t>(g.n[0]) * g.n[1] * g.n[2] != ic.n) return g;
  // Every entry where the layout puts it.
  int it = 0;
  for (int k = g.lo[2]; k <= g.hi[2]; ++k)
    for (int j = g.lo[1]; j <= g.hi[1]; ++j)
      for (int i = g.lo[0]; i <= g.hi[0]; ++i) {
        ++it;
        if (ic.trans(1, it) != i || ic.trans(2, it) != j || ic.trans(3, it) != k) return g;
      }
  // The lattice vectors of the axes with more than one offset, read off the list, and the
  // dual vectors of their span.
  int axes[3], m = 0;
  for (int c = 0; c < 3; ++c)
    if (g.n[c] > 1) axes[m++] = c;
  if (m == 0) {
    g.whole = true;
    return g;
  }
  double a[3][3];
  for (int q = 0; q < m; ++q) {
    int unit[3] = {0, 0, 0};
    unit[axes[q]] = 1;
    const int e = image_index(g, unit[0], unit[1], unit[2]);
    for (int x = 0; x < 3; ++x) {
      a[q][x] = ic.r_ij(x + 1, e);
      g.a[static_cast<std::size_t>(axes[q])][static_cast<std::size_t>(x)] = a[q][x];
    }
  }
  // With three axes the rows of the inverse of the lattice (the cell's own inverse is taken the
  // same way); with fewer, b_p = sum_q (G^-1)_pq a_q from the Gram matrix G of their vectors.
  if (m == 3) {
    std::array<double, 9> lattice{}, inverse{};
    for (int q = 0; q < 3; ++q)
      for (int x = 0; x < 3; ++x) lattice[static_cast<std::size_t>(x + 3 * q)] = a[q][x];
    inverse_matrix_3by3(inverse, lattice);
    for (int p = 0; p < 3; ++p)
      for (int x = 0; x < 3; ++x)
        g.b[static_cast<std::size_t>(p)][static_cast<std::size_t>(x)] =
            inverse[static_cast<std::size_t>(p + 3 * x)];
  } else {
    double inv[2][2] = {};
    auto dot = [&a](int p, int q) { return a[p][0] * a[q][0] + a[p][1] * a[q][1] + a[p][2] * a[q][2]; };
    if (m == 1) {
      inv[0][0] = 1.0 / dot(0, 0);
    } else {
      const double gram[4] = {dot(0, 0), dot(1, 0), dot(0, 1), dot(1, 1)};
      const double det = det_2by2(gram);
      if (!(det > 1.0e-12 * gram[0] * gram[3])) return g;
      inv[0][0] = gram[3] / det;
      inv[0][1] = inv[1][0] = -gram[1] / det;
      inv[1][1] = gram[0] / det;
    }
    for (int p = 0; p < m; ++p)
      for (int x = 0; x < 3; ++x) {
        double& b = g.b[static_cast<std::size_t>(axes[p])][static_cast<std::size_t>(x)];
        b = 0.0;
        for (int q = 0; q < m; ++q) b += inv[p][q] * a[q][x];
      }
  }
  for (int p = 0; p < m; ++p) {
    const std::array<double, 3>& b = g.b[static_cast<std::size_t>(axes[p])];
    g.b_len[static_cast<std::size_t>(axes[p])] = std::sqrt(b[0] * b[0] + b[1] * b[1] + b[2] * b[2]);
  }
  g.whole = true;
  return g;
}

void image_pairs(const image_grid_type& g, const nn_list_type& nl, double r_cut, image_pairs_type& pairs) {
  const int n_t = g.n_images;
  grow_to(pairs.count, n_t + 1);
  grow_to(pairs.first, n_t + 2);
  if (n_t == 1) {
    grow_to(pairs.entry, std::max(1, nl.n));
    pairs.first(1) = 1;
    pairs.first(2) = nl.n + 1;
    for (int jn = 1; jn <= nl.n; ++jn) pairs.entry(jn) = jn;
    return;
  }
  for (int it = 1; it <= n_t + 1; ++it) pairs.count(it) = 0;
  // Counted per translation, then placed in the order of the entries.
  int total = 0;
  for (int jn = 1; jn <= nl.n; ++jn) {
    const double r[3] = {nl.r_ij(1, jn), nl.r_ij(2, jn), nl.r_ij(3, jn)};
    for (int it : images_near(g, r, r_cut)) {
      ++pairs.count(it);
      ++total;
    }
  }
  pairs.first(1) = 1;
  for (int it = 1; it <= n_t; ++it) pairs.first(it + 1) = pairs.first(it) + pairs.count(it);
  grow_to(pairs.entry, std::max(1, total));
  for (int it = 1; it <= n_t; ++it) pairs.count(it) = pairs.first(it);
  for (int jn = 1; jn <= nl.n; ++jn) {
    const double r[3] = {nl.r_ij(1, jn), nl.r_ij(2, jn), nl.r_ij(3, jn)};
    for (int it : images_near(g, r, r_cut)) pairs.entry(pairs.count(it)++) = jn;
  }
}

}  // namespace korv
