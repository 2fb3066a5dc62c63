// The image translations of a periodic box that can bring a vector within a distance.
#include "structure/image_module.hpp"

#include <algorithm>

namespace korv {

namespace {

/// Grows a to at least n entries (by a quarter at least), keeping nothing.
void grow_to(IntArray1& a, int n) {
  if (a.allocated() && a.extent(1) >= n) return;
  const std::int64_t have = a.allocated() ? a.extent(1) : 0;
  a = IntArray1(std::max<std::int64_t>({n, have + have / 4, 16}));
}

/// x = G^{-1} for the symmetric positive definite m x m Gram matrix g (m <= 3); false when it is
/// singular to working precision.
bool invert_gram(int m, const double g[3][3], double x[3][3]) {
  double a[3][6] = {};
  for (int i = 0; i < m; ++i) {
    for (int j = 0; j < m; ++j) a[i][j] = g[i][j];
    a[i][m + i] = 1.0;
  }
  for (int c = 0; c < m; ++c) {
    int p = c;
    for (int i = c + 1; i < m; ++i)
      if (std::abs(a[i][c]) > std::abs(a[p][c])) p = i;
    if (!(std::abs(a[p][c]) > 1.0e-12 * std::abs(g[c][c]))) return false;
    for (int j = 0; j < 2 * m; ++j) std::swap(a[c][j], a[p][j]);
    const double d = a[c][c];
    for (int j = 0; j < 2 * m; ++j) a[c][j] /= d;
    for (int i = 0; i < m; ++i) {
      if (i == c) continue;
      const double f = a[i][c];
      for (int j = 0; j < 2 * m; ++j) a[i][j] -= f * a[c][j];
    }
  }
  for (int i = 0; i < m; ++i)
    for (int j = 0; j < m; ++j) x[i][j] = a[i][m + j];
  return true;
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
    const int e = 1 + (unit[0] - g.lo[0]) + g.n[0] * ((unit[1] - g.lo[1]) + g.n[1] * (unit[2] - g.lo[2]));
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
  auto index_of = [&g](int i, int j, int k) {
    return 1 + (i - g.lo[0]) + g.n[0] * ((j - g.lo[1]) + g.n[1] * (k - g.lo[2]));
  };

  // The lattice vectors of the axes with more than one offset, read off the list, and the
  // dual vectors of their span: b_c = sum_d (G^-1)_cd a_d, with G the Gram matrix.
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
    const int e = index_of(unit[0], unit[1], unit[2]);
    for (int x = 0; x < 3; ++x) {
      a[q][x] = ic.r_ij(x + 1, e);
      g.a[static_cast<std::size_t>(axes[q])][static_cast<std::size_t>(x)] = a[q][x];
    }
  }
  double gram[3][3] = {}, inv[3][3] = {};
  for (int p = 0; p < m; ++p)
    for (int q = 0; q < m; ++q) gram[p][q] = a[p][0] * a[q][0] + a[p][1] * a[q][1] + a[p][2] * a[q][2];
  if (!invert_gram(m, gram, inv)) return g;
  for (int p = 0; p < m; ++p) {
    std::array<double, 3>& b = g.b[static_cast<std::size_t>(axes[p])];
    for (int x = 0; x < 3; ++x) {
      b[static_cast<std::size_t>(x)] = 0.0;
      for (int q = 0; q < m; ++q) b[static_cast<std::size_t>(x)] += inv[p][q] * a[q][x];
    }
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
