// Minimum-image vectors of the periodic box and the neighbour lists of the ions, rebuilt every ionic step.
#include "neighbours/pbc_module.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/error_module.hpp"
#include "core/format_module.hpp"
#include "core/io_module.hpp"
#include "core/timing_module.hpp"

namespace korv {

namespace {

constexpr std::string_view module_name = "pbc_module";

// Reduced differences beyond this are not searched (no position of a real
// system is that far out); the plain difference is returned for them.
constexpr double max_reduced = 1e6;

// A number as text for messages: formatted, leading blanks dropped.
std::string num_text(std::string_view format, const FmtItem& v) {
  std::string s = format_edit(format, FmtItems{v});
  return s.substr(std::min(s.find_first_not_of(' '), s.size()));
}

// v = dr + a t, with one fixed order of operations, so that every search of
// this module rounds an image vector the same way.
inline void image_vector(ConstMat3View a, const double dr[3], const int t[3], double v[3]) {
  const double t1 = t[0], t2 = t[1], t3 = t[2];
  for (int c = 0; c < 3; ++c) v[c] = dr[c] + (a(c + 1, 1) * t1 + a(c + 1, 2) * t2 + a(c + 1, 3) * t3);
}

inline double norm2(const double v[3]) { return v[0] * v[0] + v[1] * v[1] + v[2] * v[2]; }

// (o3, o2, o1) order: the image found first in a search with o1 fastest.
inline bool offsets_before(const int x[3], const int y[3]) {
  if (x[2] != y[2]) return x[2] < y[2];
  if (x[1] != y[1]) return x[1] < y[1];
  return x[0] < y[0];
}

// Shortest image dr + a o over all integer o, given the reduced difference d
// of dr. The lattice search starts from the nearest-integer image, whose
// length bounds the search, and visits the candidates in (o3, o2, o1) order,
// so the first of equally short images wins.
void min_image(ConstMat3View a, const lattice_factor_type& f, const Vec3& d, const double dr[3], double v[3],
               int t[3]) {
  for (int k = 0; k < 3; ++k) {
    if (!(std::abs(d[k]) < max_reduced)) {
      for (int c = 0; c < 3; ++c) {
        v[c] = dr[c];
        t[c] = 0;
      }
      return;
    }
  }
  int start[3];
  for (int k = 0; k < 3; ++k) start[k] = -static_cast<int>(std::nearbyint(d[k]));
  double w[3];
  image_vector(a, dr, start, w);
  const double bound = norm2(w);
  double best = std::numeric_limits<double>::infinity();
  lattice_search(f, d, bound, [&](const std::array<int, 3>& o) {
    image_vector(a, dr, o.data(), w);
    const double l2 = norm2(w);
    if (l2 < best) {
      best = l2;
      for (int c = 0; c < 3; ++c) {
        v[c] = w[c];
        t[c] = o[c];
      }
    }
    return std::min(best, bound);
  });
}

// The shortest image of dr, whose reduced difference is d, as r_ij and, when
// asked for, its lattice translation.
void shortest_image(ConstMat3View a, const Vec3& d, const double dr[3], Vec3& r_ij,
                    std::array<int, 3>* trans) {
  lattice_factor_type f;
  lattice_factor(f, a);
  double v[3];
  int t[3];
  min_image(a, f, d, dr, v, t);
  r_ij = {v[0], v[1], v[2]};
  if (trans) *trans = {t[0], t[1], t[2]};
}

// Enters the pair (i, j) at distance d, with the image vector v and the
// translation t from i to j: j in both lists of i, i with -v and -t in the
// full list of j.
inline void add_pair(nn_list_type& hi_i, nn_list_type& list_i, nn_list_type& list_j, int i, int j, double d,
                     const double v[3], const int t[3]) {
  const double mv[3] = {0.0 - v[0], 0.0 - v[1], 0.0 - v[2]};
  const int mt[3] = {-t[0], -t[1], -t[2]};
  nn_add_is(hi_i, j, d, v, t);
  nn_add_is(list_i, j, d, v, t);
  nn_add_is(list_j, i, d, mv, mt);
}

// ---------------------------------------------------------------------------
// Binned neighbour search
//
// The ions are sorted into bins of the cell (whole cells along reduced axes,
// each bin at least r_cut / 2 wide across its faces, so a reach of m_k bins
// along axis k covers r_cut). For one ion the bins within reach, including
// their periodic images, hold every image of every other ion that can lie
// within r_cut; the slabs of bins that lie beyond r_cut of the ion across one
// axis are skipped, and the shortest image of each ion is kept. The work
// arrays are kept by the box between rebuilds and only grow, so a rebuild
// allocates nothing once the system size has been seen.

}  // namespace

struct neighbour_search_type {
  /// an image of ion j within the cut-off: its squared length l2, vector v and lattice offsets t
  struct Candidate {
    int j;
    double l2;
    double v[3];
    int t[3];
  };
  /// the box searched (not owned)
  const box_type* box = nullptr;
  /// number of ions N
  int n = 0;
  /// bins along each reduced axis, and the reach of a search in bins along it
  int nb[3] = {1, 1, 1};
  int reach[3] = {1, 1, 1};
  /// distance between the faces of the cell across each reduced axis, Angstrom
  double width[3] = {0.0, 0.0, 0.0};
  /// reduced coordinates of each ion folded into [0, 1), (3, N)
  std::vector<double> frac;
  /// whole cells removed when folding each ion, (3, N)
  std::vector<int> shift;
  /// bin of each ion, (N)
  std::vector<int> bin_of;
  /// first position of each bin in bin_ions, (n_bins + 1)
  std::vector<int> bin_start;
  /// the ions sorted by bin, increasing number within a bin, (N)
  std::vector<int> bin_ions;
  /// position + 1 of ion j among the candidates, 0 when absent, (N + 1)
  std::vector<int> slot;
  /// the images found by the last search of one ion
  std::vector<Candidate> cand;
  /// for each entry of the full list of each ion, in list order, the position of its mirror entry
  /// in the list of the other ion, (N)
  std::vector<std::vector<int>> mirror_at;
};

namespace {

using Candidate = neighbour_search_type::Candidate;

int floor_div(int a, int b) {
  const int q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

/// The box's search work, made at its first use, prepared for a search of its ions now.
neighbour_search_type& prepare_search(box_type& box) {
  if (!box.search) box.search = std::make_shared<neighbour_search_type>();
  neighbour_search_type& s = *box.search;
  const ions_type& ions = box.ions;
  s.box = &box;
  s.n = ions.total_n_ions;
  const int n = s.n;
  ConstMat3View b = box.cell.b;

  Vec3 w{};
  cell_calc_min_distances(w, box.cell);
  const double r_cut = box.r_cut;
  // Bins at least half the cut-off wide: with the bins out of reach of an
  // ion skipped (search_ion), fewer ions are looked at than with bins a
  // whole cut-off wide.
  for (int k = 0; k < 3; ++k) {
    s.width[k] = w[k];
    const double fit = std::floor(2.0 * w[k] / r_cut * (1.0 - 1e-9));
    s.nb[k] = fit >= 1.0 ? static_cast<int>(std::min(fit, 1024.0)) : 1;
  }
  // A box much larger than the system (a cluster) gets no more bins than
  // about twice the number of ions.
  const long limit = std::max<long>(27, 2L * n);
  while (static_cast<long>(s.nb[0]) * s.nb[1] * s.nb[2] > limit) {
    const int k = static_cast<int>(std::max_element(s.nb, s.nb + 3) - s.nb);
    s.nb[k] = (s.nb[k] + 1) / 2;
  }
  for (int k = 0; k < 3; ++k)
    s.reach[k] = std::max(1, static_cast<int>(std::ceil(r_cut * s.nb[k] / w[k] * (1.0 + 1e-10) + 1e-12)));

  const int n_bins = s.nb[0] * s.nb[1] * s.nb[2];
  s.frac.resize(3 * static_cast<std::size_t>(n));
  s.shift.resize(3 * static_cast<std::size_t>(n));
  s.bin_of.resize(n);
  s.bin_start.assign(n_bins + 1, 0);
  s.bin_ions.resize(n);
  s.slot.assign(n + 1, 0);

  for (int i = 1; i <= n; ++i) {
    int q[3];
    for (int k = 0; k < 3; ++k) {
      const double x = b(k + 1, 1) * ions.r(1, i) + b(k + 1, 2) * ions.r(2, i) + b(k + 1, 3) * ions.r(3, i);
      if (!(std::abs(x) < max_reduced))
        fatal_error("The position of ion " + num_text("(I12)", i) +
                        " is not finite or far outside the cell: " +
                        fmt("(3ES12.4)", ions.r(1, i), ions.r(2, i), ions.r(3, i)),
                    i, "pbc_calc_nn_lists", module_name);
      double fl = std::floor(x);
      double frac = x - fl;
      if (frac >= 1.0) {
        frac -= 1.0;
        fl += 1.0;
      }
      s.shift[3 * (i - 1) + k] = static_cast<int>(fl);
      s.frac[3 * (i - 1) + k] = frac;
      q[k] = std::min(s.nb[k] - 1, std::max(0, static_cast<int>(frac * s.nb[k])));
    }
    const int bin = (q[2] * s.nb[1] + q[1]) * s.nb[0] + q[0];
    s.bin_of[i - 1] = bin;
    ++s.bin_start[bin + 1];
  }
  for (int c = 0; c < n_bins; ++c) s.bin_start[c + 1] += s.bin_start[c];
  // Counting sort, stable in the ion number: each ion goes to the next free
  // place of its bin; bin_start is advanced and then shifted back.
  for (int i = 1; i <= n; ++i) s.bin_ions[s.bin_start[s.bin_of[i - 1]]++] = i;
  for (int c = n_bins; c > 0; --c) s.bin_start[c] = s.bin_start[c - 1];
  s.bin_start[0] = 0;
  return s;
}

void close_ions_error(int i, int j, double d) {
  fatal_error("Ions " + num_text("(I12)", i) + " and " + num_text("(I12)", j) + " are closer than " +
                  num_text("(ES9.1)", pbc_min_ion_distance) + " Angstrom: minimum-image distance = " +
                  num_text("(ES11.4)", d) + "; see their positions in the positions file POSKORV",
              i, "pbc_calc_nn_lists", module_name);
}

// Fills s.cand with the shortest image of every ion j (j > i when
// only_higher, else j /= i) within r_cut of ion i, in increasing j.
void search_ion(neighbour_search_type& s, int i, bool only_higher) {
  const box_type& box = *s.box;
  const ions_type& ions = box.ions;
  ConstMat3View a = box.cell.a;
  const double r_cut2 = box.r_cut2;
  const double* ri = &ions.r_of_t(1, i, 1);
  const int* fi = &s.shift[3 * (i - 1)];
  const int bi = s.bin_of[i - 1];
  const int qi[3] = {bi % s.nb[0], (bi / s.nb[0]) % s.nb[1], bi / (s.nb[0] * s.nb[1])};
  const double* ui = &s.frac[3 * (i - 1)];
  // Whether the image e (unwrapped bin number) along reduced axis k lies
  // beyond the cut-off of ion i across that axis alone: the reduced distance
  // of the slab times the distance between the faces of the cell bounds the
  // distance of every position in it from below. With a margin far above
  // rounding, so that no image within the cut-off is ever skipped.
  const double r_far = box.r_cut * (1.0 + 1e-9);
  const auto out_of_reach = [&](int k, int e) {
    const double lo = static_cast<double>(e) / s.nb[k] - ui[k];
    const double hi = static_cast<double>(e + 1) / s.nb[k] - ui[k];
    const double gap = lo > 0.0 ? lo : (hi < 0.0 ? -hi : 0.0);
    return gap * s.width[k] > r_far;
  };

  s.cand.clear();
  for (int o3 = -s.reach[2]; o3 <= s.reach[2]; ++o3) {
    const int e3 = qi[2] + o3;
    if (out_of_reach(2, e3)) continue;
    const int s3 = floor_div(e3, s.nb[2]);
    const int w3 = e3 - s3 * s.nb[2];
    for (int o2 = -s.reach[1]; o2 <= s.reach[1]; ++o2) {
      const int e2 = qi[1] + o2;
      if (out_of_reach(1, e2)) continue;
      const int s2 = floor_div(e2, s.nb[1]);
      const int w2 = e2 - s2 * s.nb[1];
      for (int o1 = -s.reach[0]; o1 <= s.reach[0]; ++o1) {
        const int e1 = qi[0] + o1;
        if (out_of_reach(0, e1)) continue;
        const int s1 = floor_div(e1, s.nb[0]);
        const int w1 = e1 - s1 * s.nb[0];
        const int bin = (w3 * s.nb[1] + w2) * s.nb[0] + w1;
        // A bin lists its ions in increasing number: the higher ones start
        // past i.
        const int* first = s.bin_ions.data() + s.bin_start[bin];
        const int* last = s.bin_ions.data() + s.bin_start[bin + 1];
        if (only_higher) first = std::upper_bound(first, last, i);
        for (const int* p = first; p != last; ++p) {
          const int j = *p;
          if (j == i) continue;
          const double* rj = &ions.r_of_t(1, j, 1);
          const int* fj = &s.shift[3 * (j - 1)];
          const double dr[3] = {rj[0] - ri[0], rj[1] - ri[1], rj[2] - ri[2]};
          const int t[3] = {s1 - fj[0] + fi[0], s2 - fj[1] + fi[1], s3 - fj[2] + fi[2]};
          double v[3];
          image_vector(a, dr, t, v);
          const double l2 = norm2(v);
          if (!(l2 < r_cut2)) continue;
          int& slot = s.slot[j];
          if (slot == 0) {
            s.cand.push_back(Candidate{j, l2, {v[0], v[1], v[2]}, {t[0], t[1], t[2]}});
            slot = static_cast<int>(s.cand.size());
          } else {
            Candidate& c = s.cand[slot - 1];
            if (l2 < c.l2 || (l2 == c.l2 && offsets_before(t, c.t)))
              c = Candidate{j, l2, {v[0], v[1], v[2]}, {t[0], t[1], t[2]}};
          }
        }
      }
    }
  }
  for (const Candidate& c : s.cand) {
    s.slot[c.j] = 0;
    if (c.l2 < pbc_min_ion_distance * pbc_min_ion_distance)
      close_ions_error(std::min(i, c.j), std::max(i, c.j), std::sqrt(c.l2));
  }
  std::sort(s.cand.begin(), s.cand.end(), [](const Candidate& x, const Candidate& y) { return x.j < y.j; });
}

// Position of ion i among the first n entries of a list sorted by number, 0 when absent.
int find_sorted(const nn_list_type& list, int i) {
  const int* first = list.index.data();
  const int* last = first + list.n;
  const int* p = std::lower_bound(first, last, i);
  return (p != last && *p == i) ? static_cast<int>(p - first) + 1 : 0;
}

Vec3 position(const ions_type& ions, int i) { return {ions.r(1, i), ions.r(2, i), ions.r(3, i)}; }

// s_j - s_i for the reduced coordinates s of two positions.
Vec3 reduced_difference(const box_type& box, const Vec3& r_i, const Vec3& r_j) {
  Vec3 s_i{}, s_j{};
  box_r_to_rp(box, r_i, s_i);
  box_r_to_rp(box, r_j, s_j);
  return {s_j[0] - s_i[0], s_j[1] - s_i[1], s_j[2] - s_i[2]};
}

// The minimum image r and translation t from r_i to r_j, with its length d;
// false when it does not lie within r_cut.
bool image_within_cut(const box_type& box, const Vec3& r_i, const Vec3& r_j, Vec3& r, std::array<int, 3>& t,
                      double& d) {
  pbc_min_vec(r, box, r_i, r_j, &t);
  const double d2 = r[0] * r[0] + r[1] * r[1] + r[2] * r[2];
  if (!(d2 < box.r_cut2)) return false;
  d = std::sqrt(d2);
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Minimum image

void pbc_min_vec(Vec3& r_ij, const box_type& box, const Vec3& r_i, const Vec3& r_j,
                 std::array<int, 3>* trans) {
  ConstMat3View a = box.cell.a;
  ConstMat3View b = box.cell.b;
  const double dr[3] = {r_j[0] - r_i[0], r_j[1] - r_i[1], r_j[2] - r_i[2]};
  Vec3 d{};
  for (int k = 0; k < 3; ++k) d[k] = b(k + 1, 1) * dr[0] + b(k + 1, 2) * dr[1] + b(k + 1, 3) * dr[2];
  shortest_image(a, d, dr, r_ij, trans);
}

double pbc_min_dist_sq(const box_type& box, const Vec3& r_i, const Vec3& r_j) {
  Vec3 r{};
  pbc_min_vec(r, box, r_i, r_j);
  return r[0] * r[0] + r[1] * r[1] + r[2] * r[2];
}

double pbc_min_dist(const box_type& box, const Vec3& r_i, const Vec3& r_j) {
  return std::sqrt(pbc_min_dist_sq(box, r_i, r_j));
}

void pbc_min_vec_old(Vec3& r_ij, const box_type& box, const Vec3& r_i, const Vec3& r_j,
                     std::array<int, 3>* trans) {
  const Vec3 d = reduced_difference(box, r_i, r_j);
  const double dr[3] = {r_j[0] - r_i[0], r_j[1] - r_i[1], r_j[2] - r_i[2]};
  shortest_image(box.cell.a, d, dr, r_ij, trans);
}

void pbc_trans_vec(Vec3& v) {
  for (double& x : v) x = (x >= 0.0) ? x - std::trunc(x) : x - std::trunc(x) + 1.0;
}

void min_vec(Vec3& r_ij, const box_type& box, const Vec3& r_i, const Vec3& r_j) {
  Vec3 d = reduced_difference(box, r_i, r_j);
  for (double x : d)
    if (!(std::abs(x) < max_reduced)) {
      r_ij = {r_j[0] - r_i[0], r_j[1] - r_i[1], r_j[2] - r_i[2]};
      return;
    }
  pbc_trans_vec(d);
  // Every image shorter than the folded one has |d_k + o_k| <= |v| / w_k.
  Vec3 v0{};
  box_rp_to_r(box, d, v0);
  const double len = std::sqrt(v0[0] * v0[0] + v0[1] * v0[1] + v0[2] * v0[2]);
  Vec3 w{};
  cell_calc_min_distances(w, box.cell);
  int lo[3], hi[3];
  for (int k = 0; k < 3; ++k) {
    const double h = len / w[k] * (1.0 + 1e-9) + 1e-12;
    lo[k] = static_cast<int>(std::ceil(-d[k] - h));
    hi[k] = static_cast<int>(std::floor(-d[k] + h));
  }
  double best = std::numeric_limits<double>::infinity();
  for (int o1 = lo[0]; o1 <= hi[0]; ++o1)
    for (int o2 = lo[1]; o2 <= hi[1]; ++o2)
      for (int o3 = lo[2]; o3 <= hi[2]; ++o3) {
        Vec3 c{}, r{};
        c = {d[0] + o1, d[1] + o2, d[2] + o3};
        box_rp_to_r(box, c, r);
        const double l2 = r[0] * r[0] + r[1] * r[1] + r[2] * r[2];
        if (l2 < best) {
          best = l2;
          r_ij = r;
        }
      }
}

void pbc_test_min_vec(const box_type& box, int unit) {
  write_free(unit, "===== Testing pbc_min_vec =====");
  const ions_type& ions = box.ions;
  bool failed = false;
  const Vec3 zero{0.0, 0.0, 0.0};
  for (int i = 1; i <= ions.total_n_ions; ++i) {
    for (int j = 1; j <= ions.total_n_ions; ++j) {
      const Vec3 r_j = position(ions, j);
      Vec3 r1{}, r2{};
      pbc_min_vec(r1, box, zero, r_j);
      min_vec(r2, box, zero, r_j);
      const double d1 = std::sqrt(r1[0] * r1[0] + r1[1] * r1[1] + r1[2] * r1[2]);
      const double d2 = std::sqrt(r2[0] * r2[0] + r2[1] * r2[1] + r2[2] * r2[2]);
      if (std::abs(d1 - d2) > static_cast<double>(1e-6f)) {
        failed = true;
        write_free(unit, i, "r_i=", zero[0], zero[1], zero[2]);
        write_free(unit, j, "r_j=", r_j[0], r_j[1], r_j[2]);
        write_free(unit, "r_ij=", r_j[0], r_j[1], r_j[2]);
        write_free(unit, "r_min_1=", r1[0], r1[1], r1[2]);
        write_free(unit, "r_min_2=", r2[0], r2[1], r2[2]);
        write_free(unit, "d_min_1=", d1, "d_min_2=", d2);
      }
    }
  }
  if (failed) fatal_error("The test of pbc_min_vec has failed !", -1, "pbc_test_min_vec", module_name);
  write_free(unit, "TEST OF pbc_min_vec HAS SUCCEEDED");
}

// ---------------------------------------------------------------------------
// Neighbour lists

void pbc_count_ion_nn(const box_type& box, int i, int& count) {
  TraceScope trace("pbc_count_ion_nn", module_name, 1);
  const ions_type& ions = box.ions;
  const Vec3 r_i = position(ions, i);
  count = 0;
  for (int j = 1; j <= ions.total_n_ions; ++j) {
    if (j == i) continue;
    if (pbc_min_dist_sq(box, r_i, position(ions, j)) < box.r_cut2) ++count;
  }
}

void pbc_calc_max_nn(box_type& box) {
  TraceScope trace("pbc_calc_max_nn", module_name);
  const double t0 = utime();
  ions_type& ions = box.ions;
  const int n = ions.total_n_ions;
  neighbour_search_type& s = prepare_search(box);
  int m = 0;
  for (int l = 1; l <= ions.pdist.l_n; ++l) {
    TraceScope trace_ion("pbc_count_ion_nn", module_name, 1);
    search_ion(s, ions.pdist.l2g(l), false);
    m = std::max(m, static_cast<int>(s.cand.size()));
  }
  if (m == 0) warning_error("Number of nearest neighbors is zero", "pbc_calc_max_nn", module_name);
  // The lists and the blocks of H and S built from them are counted with
  // 32-bit integers: n_ions lists of up to ub_n_nn neighbours each must fit.
  const std::int64_t ub = std::max<std::int64_t>(0, std::min<std::int64_t>(2 * std::int64_t{m}, n - 1));
  if (std::int64_t{n} * (ub + 1) > std::numeric_limits<int>::max())
    fatal_error("The cut-off radius r_cut = " + num_text("(ES12.4)", box.r_cut) + " Angstrom gives up to " +
                    num_text("(I12)", m) + " neighbours per ion: " + num_text("(I12)", n) + " lists of " +
                    num_text("(I12)", ub + 1) + " entries are more than can be held",
                m, "pbc_calc_max_nn", module_name);
  ions.max_n_nn = m;
  ions.ub_n_nn = static_cast<int>(ub);
  write_timing("pbc_calc_max_nn", utime() - t0);
}

namespace {

// Entry q of `to` becomes entry p of `from` seen from the other ion: the same
// distance, the opposite vector and translation.
void mirror_entry(nn_list_type& to, int q, const nn_list_type& from, int p) {
  to.dist(q) = from.dist(p);
  for (int c = 1; c <= 3; ++c) {
    to.r_ij(c, q) = 0.0 - from.r_ij(c, p);
    to.trans(c, q) = -from.trans(c, p);
  }
}

}  // namespace

void pbc_calc_nn_lists(box_type& box, std::optional<int> max_nn, bool check) {
  TraceScope trace("pbc_init_nn_lists", module_name);
  const double t0 = utime();
  ions_type& ions = box.ions;
  const int n = ions.total_n_ions;

  if (max_nn) {
    for (int i = 1; i <= n; ++i) {
      nn_deallocate(ions.nn_list(i));
      nn_deallocate(ions.nn_hi_list(i));
      nn_allocate(ions.nn_list(i), *max_nn, "box%ions%nn_list(i)");
      nn_allocate(ions.nn_hi_list(i), *max_nn, "box%ions%nn_hi_list(i)");
    }
  }
  for (int i = 1; i <= n; ++i) {
    nn_reset(ions.nn_list(i));
    nn_reset(ions.nn_hi_list(i));
  }

  neighbour_search_type& s = prepare_search(box);
  std::vector<std::vector<int>>& mirror_at = s.mirror_at;
  if (static_cast<int>(mirror_at.size()) < n) mirror_at.resize(static_cast<std::size_t>(n));
  for (int i = 1; i <= n; ++i) mirror_at[static_cast<std::size_t>(i - 1)].clear();
  for (int i = 1; i <= n; ++i) {
    TraceScope trace_ion("pbc_calc_ion_nn", module_name, 1);
    search_ion(s, i, true);
    nn_list_type& list_i = ions.nn_list(i);
    nn_list_type& hi_i = ions.nn_hi_list(i);
    std::vector<int>& at_i = mirror_at[static_cast<std::size_t>(i - 1)];
    for (const Candidate& c : s.cand) {
      nn_list_type& list_j = ions.nn_list(c.j);
      add_pair(hi_i, list_i, list_j, i, c.j, std::sqrt(c.l2), c.v, c.t);
      at_i.push_back(list_j.n);
      mirror_at[static_cast<std::size_t>(c.j - 1)].push_back(list_i.n);
    }
  }

  if (check) {
    for (int i = 1; i <= n; ++i) {
      nn_list_type& li = ions.nn_list(i);
      const int* at_i = mirror_at[static_cast<std::size_t>(i - 1)].data();
      // Each pair once, from its lower-numbered ion: its higher-numbered
      // neighbours close the list. The pair seen again from the other ion
      // would pass the same test and make the same copy.
      for (int p = li.n - ions.nn_hi_list(i).n + 1; p <= li.n; ++p) {
        const int j = li.index(p);
        nn_list_type& lj = ions.nn_list(j);
        // The position of i in the list of j, as the build left it.
        const int at = at_i[p - 1];
        const int q = at <= lj.n && lj.index(at) == i ? at : find_sorted(lj, i);
        const double d_ij = li.dist(p);
        const double d_ji = q > 0 ? lj.dist(q) : std::numeric_limits<double>::quiet_NaN();
        if (!(std::abs(d_ij - d_ji) <= 1e-10))
          fatal_error("d_ij /= d_ji", static_cast<long long>(i) * 10000 + j, "pbc_init_nn_lists",
                      module_name);
        // The entry of the lower-numbered ion is kept; the other becomes its mirror.
        mirror_entry(lj, q, li, p);
      }
    }
  }

  int m = 0;
  for (int i = 1; i <= n; ++i) m = std::max(m, ions.nn_list(i).n);
  if (m > ions.max_n_nn) ions.max_n_nn = m;
  if (ions.max_n_nn > n)
    fatal_error("The maximum # of NN is larger than # of ions!", ions.max_n_nn, "pbc_init_nn_lists",
                module_name);
  if (ions.max_n_nn > ions.ub_n_nn)
    fatal_error("The maximum # of NN is larger than the maximum allowed!", ions.ub_n_nn, "pbc_init_nn_lists",
                module_name);

  write_timing("pbc_init_nn_lists", utime() - t0);
}

void pbc_calc_ion_nn(box_type& box, int i, nn_list_type& nn_list, nn_list_type& nn_hi_list) {
  TraceScope trace("pbc_calc_ion_nn", module_name, 1);
  ions_type& ions = box.ions;
  const Vec3 r_i = position(ions, i);
  for (int j = i + 1; j <= ions.total_n_ions; ++j) {
    Vec3 r{};
    std::array<int, 3> t{};
    double d = 0.0;
    if (!image_within_cut(box, r_i, position(ions, j), r, t, d)) continue;
    if (d < pbc_min_ion_distance) close_ions_error(i, j, d);
    add_pair(nn_hi_list, nn_list, ions.nn_list(j), i, j, d, r.data(), t.data());
  }
}

void pbc_calc_ion_nn_old(box_type& box, int i, nn_list_type& nn_list, nn_list_type& nn_hi_list) {
  const ions_type& ions = box.ions;
  const Vec3 r_i = position(ions, i);
  for (int j = 1; j <= ions.total_n_ions; ++j) {
    if (j == i) continue;
    Vec3 r{};
    std::array<int, 3> t{};
    double d = 0.0;
    if (!image_within_cut(box, r_i, position(ions, j), r, t, d)) continue;
    nn_add_is(nn_list, j, d, r.data(), t.data());
    if (j > i) nn_add_is(nn_hi_list, j, d, r.data(), t.data());
  }
}

namespace {

// The stencil walk shared by the two sub-box builders.
template <class Visit>
void stencil_walk(const box_type& box, const sb_type& sb, int i, Visit&& visit) {
  const ions_type& ions = box.ions;
  for (int e = 1; e <= sb.nn_sb_list.n; ++e) {
    const sb_type& nb = box.sb(sb.nn_sb_list.index(e));
    const double tr[3] = {sb.nn_sb_list.r_ij(1, e), sb.nn_sb_list.r_ij(2, e), sb.nn_sb_list.r_ij(3, e)};
    const int tt[3] = {sb.nn_sb_list.trans(1, e), sb.nn_sb_list.trans(2, e), sb.nn_sb_list.trans(3, e)};
    for (int p = 1; p <= nb.n_particles; ++p) {
      const int k = nb.particles(p);
      double v[3];
      for (int c = 1; c <= 3; ++c) v[c - 1] = ions.r(c, k) + tr[c - 1] - ions.r(c, i);
      const double d2 = norm2(v);
      if (d2 < box.r_cut2) visit(k, std::sqrt(d2), v, tt);
    }
  }
}

}  // namespace

void pbc_calc_sb_ion_nn(box_type& box, const sb_type& sb, int i, nn_list_type& nn_list,
                        nn_list_type& nn_hi_list) {
  TraceScope trace("pbc_calc_sb_ion_nn", module_name, 1);
  ions_type& ions = box.ions;
  stencil_walk(box, sb, i, [&](int k, double d, const double v[3], const int t[3]) {
    if (k > i) add_pair(nn_hi_list, nn_list, ions.nn_list(k), i, k, d, v, t);
  });
}

void pbc_calc_sb_ion_nn_old(box_type& box, const sb_type& sb, int i, nn_list_type& nn_list,
                            nn_list_type& nn_hi_list) {
  TraceScope trace("pbc_calc_sb_ion_nn", module_name);
  stencil_walk(box, sb, i, [&](int k, double d, const double v[3], const int t[3]) {
    if (k == i) return;
    nn_add_is(nn_list, k, d, v, t);
    if (k > i) nn_add_is(nn_hi_list, k, d, v, t);
  });
}

namespace {

void print_lists(const ions_type& ions, const Array<nn_list_type, 1>& lists, int unit) {
  for (int i = 1; i <= ions.total_n_ions; ++i) {
    const nn_list_type& l = lists(i);
    if (l.n < 1) {
      write_fmt(unit, "(A,I4,A)", "Ion ", i, " has no neighbors.");
      continue;
    }
    write_fmt(unit, "(A,I4,A,I4,A)", "Ion ", i, " has ", l.n, " nearest neighbors.");
    for (int p = 1; p <= l.n; ++p) {
      const double x = l.r_ij(1, p), y = l.r_ij(2, p), z = l.r_ij(3, p);
      write_fmt(unit, "(I4,5F11.4)", l.index(p), l.dist(p), x, y, z, std::sqrt(x * x + y * y + z * z));
    }
  }
}

// Calls bad(i, list, p) for every entry p of the list of every ion i (each
// call, also after a bad entry, so that every bad entry is reported); true
// when any call returned true.
template <class Bad>
bool any_bad_entry(const Array<nn_list_type, 1>& lists, int n, Bad&& bad) {
  bool any = false;
  for (int i = 1; i <= n; ++i) {
    const nn_list_type& l = lists(i);
    for (int p = 1; p <= l.n; ++p) any = bad(i, l, p) || any;
  }
  return any;
}

}  // namespace

void pbc_print(const box_type& box, int unit) {
  write_free(unit, "===== Testing pbc_module =====");
  write_free(unit, "The nearest neighbor list :");
  print_lists(box.ions, box.ions.nn_list, unit);
  write_free(unit, "================================");
  write_free(unit, "The high nearest neighbor list :");
  print_lists(box.ions, box.ions.nn_hi_list, unit);
}

void pbc_test_module(const box_type& box, int unit) {
  pbc_print(box, unit);
  const ions_type& ions = box.ions;
  const int n = ions.total_n_ions;
  bool failed = false;
  auto warn = [&](std::string_view message) {
    warning_error(message, "pbc_test_module", module_name);
    failed = true;
  };

  write_free(unit, "Testing consistency of nn lists index");
  if (any_bad_entry(ions.nn_list, n, [&](int i, const nn_list_type& l, int p) {
        const nn_list_type& lk = ions.nn_list(l.index(p));
        for (int q = 1; q <= lk.n; ++q)
          if (lk.index(q) == i) return false;
        return true;
      }))
    warn("Inconsistency in nn lists");

  write_free(unit, "Testing validity of nn lists index");
  if (any_bad_entry(ions.nn_list, n, [&](int i, const nn_list_type& l, int p) {
        int last = 0, first_from_end = 0;
        for (int q = 1; q <= l.n; ++q)
          if (l.index(q) == l.index(p)) last = q;
        for (int q = l.n; q >= 1; --q)
          if (l.index(q) == l.index(p)) first_from_end = l.n - q + 1;
        if (last == p) return false;
        write_free(unit, i, l.index(p), p, l.n - p + 1, first_from_end);
        return true;
      }))
    warn("Some nn lists contain ions several times.");

  write_free(unit, "Testing validity of high nn lists index");
  if (any_bad_entry(ions.nn_hi_list, n, [&](int i, const nn_list_type& l, int p) {
        if (l.index(p) > i) return false;
        write_free(unit, "ERROR in hi list of ion ", i, " index of NN #", p, "=", l.index(p), " should be >",
                   i);
        return true;
      }))
    warn("An index with k <= i was found in a high list.");

  write_free(unit, "Testing consistency among the r_ij of nn lists");
  if (any_bad_entry(ions.nn_list, n, [&](int i, const nn_list_type& li, int p) {
        const int k = li.index(p);
        const nn_list_type& lk = ions.nn_list(k);
        bool bad = false;
        for (int q = 1; q <= lk.n; ++q) {
          if (lk.index(q) != i) continue;
          double worst = 0.0;
          double s[3];
          for (int c = 1; c <= 3; ++c) {
            s[c - 1] = li.r_ij(c, p) + lk.r_ij(c, q);
            worst = std::max(worst, std::abs(s[c - 1]));
          }
          if (worst > static_cast<double>(1e-8f)) {
            write_free(
                unit, FmtItems{i, k, "r_ij+r_ji=", li.r_ij(1, p), li.r_ij(2, p), li.r_ij(3, p), "+",
                               lk.r_ij(1, q), lk.r_ij(2, q), lk.r_ij(3, q), "=", s[0], s[1], s[2], "/= 0.0"});
            bad = true;
          }
        }
        return bad;
      }))
    warn("The r_ij in the NN list is inconsistent");

  write_free(unit, "Testing validity of nn lists dist");
  if (any_bad_entry(ions.nn_list, n, [&](int i, const nn_list_type& li, int p) {
        const int k = li.index(p);
        const double x = li.r_ij(1, p), y = li.r_ij(2, p), z = li.r_ij(3, p);
        const double d = std::sqrt(x * x + y * y + z * z);
        Vec3 r{};
        pbc_min_vec(r, box, position(ions, i), position(ions, k));
        const double dm = std::sqrt(r[0] * r[0] + r[1] * r[1] + r[2] * r[2]);
        if (!(std::abs(d - dm) > static_cast<double>(1e-4f))) return false;
        write_fmt(unit, "(2I4,3F8.3,A,F8.3,A,4F8.3)", i, k, x, y, z, " d=", d, "/= d=", dm, r[0], r[1], r[2]);
        return true;
      }))
    warn("The r_ij in the NN list is not correct");

  if (failed) fatal_error("The test of pbc_module has failed !", -1, "pbc_test_module", module_name);
  write_free(unit, "TEST OF pbc_module HAS SUCCEEDED");
}

}  // namespace korv
