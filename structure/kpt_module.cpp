// The k-point set: the k-point file, the Cartesian k-vectors and weights, and the
// per-k-point tables of Bloch phases of neighbour pairs and image translations.
#include "structure/kpt_module.hpp"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include "core/allocate_module.hpp"
#include "core/dlexlib.hpp"
#include "core/error_module.hpp"
#include "core/format_module.hpp"
#include "core/io_module.hpp"
#include "core/mpi_module.hpp"

namespace korv {

namespace {

constexpr std::string_view module_name = "kpt_module";
constexpr double two_pi = 6.283185307179586;
constexpr double inv_two_pi = 0.15915494309189535;
/// Columns of the first line that select the form of the file.
constexpr std::size_t header_width = 40;
/// Most k-points a set holds (2^20): each one costs a diagonalisation per
/// step and keeps its own phase tables and eigenvectors, so a larger set is a
/// mistake of the file.
constexpr std::int64_t max_kpoints = std::int64_t{1} << 20;

/// One k-point as read from the file: fractional coordinates and weight.
struct RawPoint {
  double k[3];
  double w;
};

std::string trim_right(std::string_view s) {
  std::size_t e = s.size();
  while (e > 0 && (s[e - 1] == ' ' || s[e - 1] == '\0')) --e;
  return std::string(s.substr(0, e));
}

/// The reading of one k-point file; every fault of the file ends in a fatal
/// error naming the file, and, where the reading stopped, its line.
class KptFileReader {
 public:
  KptFileReader(std::string file, int unit)
      : file_(std::move(file)), unit_(unit), in_([this](std::string& line) { return next_line(line); }) {}

  [[noreturn]] void fail(std::string_view what, long long number, const std::string& detail = "") const {
    fatal_error(std::string(what) + file_ + (detail.empty() ? "" : "\n" + detail), number,
                "kpt_read_and_allocate", module_name);
  }

  /// One free-form read of `what` starting on a new line; a failed or
  /// premature read is fatal, naming the line and what was read.
  template <class... A>
  void read(std::string_view what, A&... a) {
    const ReadStatus st = in_(a...);
    if (st == ReadStatus::ok) return;
    if (st == ReadStatus::end_of_file)
      fail("Could not read k-point file ", static_cast<int>(st),
           fmt("(a,i0,a)", "the file ends after line ", line_no_, ", before ") + std::string(what));
    fail("Could not read k-point file ", static_cast<int>(st),
         fmt("(a,i0,a)", "line ", line_no_, ": ") + std::string(what) + " cannot be read from \"" +
             shown(last_) + "\"");
  }

  /// Automatic grid: the Monkhorst-Pack points of a q1 x q2 x q3 grid, each
  /// merged with its negative.
  std::vector<RawPoint> automatic() {
    int q[3] = {0, 0, 0};
    read("the grid counts q1 q2 q3", q[0], q[1], q[2]);
    // A count below 1 gives a grid without points: a set whose weights sum to 0.
    for (int c = 0; c < 3; ++c)
      if (q[c] < 1)
        fatal_error(fmt("(a,i0,a,3(1x,i0),a)", "Sum of weights is <= 0.0\nthe automatic grid on line ",
                        line_no_, " of k-point file " + file_ + " has the counts", q[0], q[1], q[2],
                        ": a count below 1 gives no k-point"),
                    -1, "kpt_read_and_allocate", module_name);
    // Three counts of up to 2^31 - 1 multiply beyond 64 bits: the product is
    // formed only when it fits (q1 q2 < 2^62 always does).
    const std::int64_t q12 = std::int64_t{q[0]} * q[1];
    const bool fits = q12 <= std::numeric_limits<std::int64_t>::max() / q[2];
    if (!fits || q12 * q[2] > 2 * max_kpoints) {
      const std::string total = fits ? fmt("(i0)", q12 * q[2]) : fmt("(a)", static_cast<double>(q12) * q[2]);
      fatal_error("K-point grid too large in k-point file " + file_ +
                      fmt("(a,i0,a,i0,a,i0,a)", ": ", q[0], " x ", q[1], " x ", q[2], " = ") + total +
                      fmt("(a,i0)", " points; at most ", 2 * max_kpoints),
                  0, "kpt_read_and_allocate", module_name);
    }
    const std::int64_t n_grid = q12 * q[2];

    // In grid order (i1 fastest, i3 slowest) the negative of point m is point
    // n_grid-1-m: the coordinate (2i-q-1)/(2q) changes sign under i -> q+1-i
    // on every axis. The first point of each pair in grid order carries the
    // pair's weight 2; the point equal to its own negative (the origin, only
    // when every count is odd) keeps weight 1. So the set is the first half of
    // the grid, up to and including the middle point.
    const std::int64_t n_keep = (n_grid + 1) / 2;
    std::vector<RawPoint> pts;
    try {
      pts.reserve(static_cast<std::size_t>(n_keep));
    } catch (const std::bad_alloc&) {
      fail("K-point grid too large in k-point file ", 0);
    }
    const double inv_n = 1.0 / static_cast<double>(n_grid);
    std::int64_t m = 0;
    for (int i3 = 1; i3 <= q[2] && m < n_keep; ++i3)
      for (int i2 = 1; i2 <= q[1] && m < n_keep; ++i2)
        for (int i1 = 1; i1 <= q[0] && m < n_keep; ++i1, ++m) {
          const int idx[3] = {i1, i2, i3};
          RawPoint p{};
          for (int c = 0; c < 3; ++c) p.k[c] = (2.0 * idx[c] - q[c] - 1.0) / (2.0 * q[c]);
          const bool self_paired = 2 * m == n_grid - 1;
          p.w = (self_paired ? 1.0 : 2.0) * inv_n;
          pts.push_back(p);
        }
    return pts;
  }

  /// Integer form: count n, divisor d, then n lines i1 i2 i3 iw giving the
  /// point (i1, i2, i3)/d with weight iw/n.
  std::vector<RawPoint> integer_form() {
    int n = 0, d = 0;
    read("the number of k-points", n);
    check_count(n);
    read("the divisor", d);
    if (d == 0)
      fail("K-point divisor of 0 in k-point file ", d,
           fmt("(a,i0,a)", "line ", line_no_, " gives the divisor 0"));
    std::vector<RawPoint> pts;
    for (int ik = 1; ik <= n; ++ik) {
      int i1 = 0, i2 = 0, i3 = 0, iw = 0;
      read(fmt("(a,i0,a,i0,a)", "k-point ", ik, " of ", n, " (four integers i1 i2 i3 iw)"), i1, i2, i3, iw);
      const double dd = static_cast<double>(d);
      pts.push_back({{i1 / dd, i2 / dd, i3 / dd}, static_cast<double>(iw) / static_cast<double>(n)});
    }
    return pts;
  }

  /// Explicit list: the count on the first line, then n lines k1 k2 k3 w.
  std::vector<RawPoint> explicit_list(const std::string& first) {
    int n = 0;
    FreeReader head = text_reader(first);
    const ReadStatus st = head(n);
    if (st != ReadStatus::ok)
      fail("Could not read k-point file ", static_cast<int>(st),
           "line 1: the number of k-points cannot be read from \"" + shown(first) + "\"");
    check_count(n);
    std::vector<RawPoint> pts;
    for (int ik = 1; ik <= n; ++ik) {
      RawPoint p{};
      read(fmt("(a,i0,a,i0,a)", "k-point ", ik, " of ", n, " (four reals k1 k2 k3 w)"), p.k[0], p.k[1],
           p.k[2], p.w);
      pts.push_back(p);
    }
    return pts;
  }

  std::vector<RawPoint> read_all() {
    std::string first;
    if (!next_line(first))
      fail("Could not read k-point file ", static_cast<int>(ReadStatus::end_of_file),
           "the file is empty: its first line selects the form of the file");
    first.resize(header_width, ' ');
    if (first[0] == 'A' || first[0] == 'a') return automatic();
    if (first[0] == 'F' || first[0] == 'f') return integer_form();
    return explicit_list(first);
  }

 private:
  /// The lines of the file, counted, the last one kept for the messages.
  bool next_line(std::string& line) {
    if (!read_line(unit_, line)) return false;
    ++line_no_;
    last_ = line;
    return true;
  }

  /// A line as a message shows it: runs of blanks reduced to one, at most 80 characters.
  static std::string shown(const std::string& line) {
    std::string t = line;
    strip(t, 'B');
    return t.size() > 80 ? t.substr(0, 77) + "..." : t;
  }

  /// The count of the integer and explicit forms: none below 0 (a set
  /// without points, whose weights sum to 0) and no more than a set holds.
  void check_count(int n) const {
    if (n < 0)
      fatal_error(
          fmt("(a,i0,a,i0)",
              "Sum of weights is <= 0.0\nNegative number of k-points in k-point file " + file_ + " on line ",
              line_no_, ": ", n),
          -1, "kpt_read_and_allocate", module_name);
    if (n > max_kpoints)
      fatal_error(fmt("(a,i0,a,i0,a,i0)", "K-point set too large in k-point file " + file_ + ": ", n,
                      " k-points on line ", line_no_, "; at most ", max_kpoints),
                  n, "kpt_read_and_allocate", module_name);
  }

  std::string file_;
  int unit_;
  int line_no_ = 0;
  std::string last_;
  FreeReader in_;
};

}  // namespace

void kpt_allocate(kpt_type& kpt, int n) {
  constexpr std::string_view proc = "kpt_allocate";
  kpt.n = n;
  ca_real_2d(kpt.k, 1, 3, 1, n, "kpt%k", proc, module_name);
  ca_real_1d(kpt.weight, 1, n, "kpt%weight", proc, module_name);
  ca_records(kpt.phase, n, "kpt%phase", proc, module_name);
}

void kpt_deallocate(kpt_type& kpt) {
  kpt.n = 0;
  if (kpt.k.allocated()) cd_real_2d(kpt.k, "kpt%k", "kpt_deallocate", module_name);
  if (kpt.weight.allocated()) cd_real_1d(kpt.weight, "kpt%weight", "kpt_deallocate", module_name);
  kpt.phase.deallocate();
}

bool kpt_at_gamma(const kpt_type& kpt, int ik) {
  return kpt.k(1, ik) == 0.0 && kpt.k(2, ik) == 0.0 && kpt.k(3, ik) == 0.0;
}

bool kpt_all_gamma(const kpt_type& kpt) {
  for (int k = 1; k <= kpt.n; ++k)
    if (!kpt_at_gamma(kpt, k)) return false;
  return true;
}

bool kpt_any_gamma(const kpt_type& kpt) {
  for (int k = 1; k <= kpt.n; ++k)
    if (kpt_at_gamma(kpt, k)) return true;
  return false;
}

void kpt_read_and_allocate(kpt_type& kpt, ConstMat3View b, std::string_view file_name, int unit) {
  TraceScope trace("kpt_read_and_allocate", module_name);
  const std::string file = trim_right(file_name);

  if (is_root) {
    errno = 0;
    if (!open_unit_read(unit, file)) {
      const int status = errno != 0 ? errno : EIO;
      fatal_error("Could not open k-point file " + file + "\n" + file + ": " + system_reason(status), status,
                  "kpt_read_and_allocate", module_name);
    }
    KptFileReader reader(file, unit);
    const std::vector<RawPoint> pts = reader.read_all();
    close_unit(unit);

    kpt_allocate(kpt, static_cast<int>(pts.size()));
    kpt.file_name = file;
    for (int ik = 1; ik <= kpt.n; ++ik) {
      const RawPoint& p = pts[static_cast<std::size_t>(ik - 1)];
      for (int c = 1; c <= 3; ++c) kpt.k(c, ik) = p.k[c - 1];
      kpt.weight(ik) = p.w;
    }
  }
  kpt_bcast(kpt);

  // The file gives reduced coordinates.
  const RealArray2 reduced = kpt.k;
  kpt_set_reduced(kpt, b, reduced);
  for (int ik = 1; ik <= kpt.n; ++ik) {
    for (int c = 1; c <= 3; ++c)
      if (!std::isfinite(kpt.k(c, ik)))
        fatal_error("K-point out of range in k-point file " + file +
                        fmt("(a,i0,a,3(1x,a),a)", ": k-point ", ik, " (fractional", reduced(1, ik),
                            reduced(2, ik), reduced(3, ik), ") has Cartesian components that are not finite"),
                    ik, "kpt_read_and_allocate", module_name);
  }

  double sum = 0.0;
  for (int ik = 1; ik <= kpt.n; ++ik) sum += kpt.weight(ik);
  if (!(sum > 0.0))
    fatal_error(
        "Sum of weights is <= 0.0\n" +
            fmt("(a,i0,a)", "the weights of the ", kpt.n, " k-points of k-point file " + file + " sum to ") +
            fmt("(a)", sum),
        -1, "kpt_read_and_allocate", module_name);
  if (!std::isfinite(sum))
    fatal_error("Sum of weights is not finite in k-point file " + file, -1, "kpt_read_and_allocate",
                module_name);
  // Weights that sum to more than 0 may still hold a negative one, which no
  // set of points can carry.
  for (int ik = 1; ik <= kpt.n; ++ik)
    if (kpt.weight(ik) < 0.0)
      fatal_error(fmt("(a,i0,a)", "Negative k-point weight in k-point file " + file + ": k-point ", ik,
                      " has the weight ") +
                      fmt("(a)", kpt.weight(ik)),
                  ik, "kpt_read_and_allocate", module_name);
  for (int ik = 1; ik <= kpt.n; ++ik) kpt.weight(ik) /= sum;
}

void kpt_get_reduced(const kpt_type& kpt, ConstMat3View a, RealArray2& kf) {
  kf = RealArray2(3, kpt.n);
  for (int ik = 1; ik <= kpt.n; ++ik)
    for (int j = 1; j <= 3; ++j) {
      double s = 0.0;
      for (int c = 1; c <= 3; ++c) s += a(c, j) * kpt.k(c, ik);
      kf(j, ik) = s * inv_two_pi;
    }
}

void kpt_set_reduced(kpt_type& kpt, ConstMat3View b, const RealArray2& kf) {
  // Component c is 2 pi sum_j b(j, c) kf_j, the reciprocal vectors being
  // 2 pi times the rows of b.
  for (int ik = 1; ik <= kpt.n; ++ik)
    for (int c = 1; c <= 3; ++c) {
      double s = 0.0;
      for (int j = 1; j <= 3; ++j) s += b(j, c) * kf(j, ik);
      kpt.k(c, ik) = two_pi * s;
    }
}

void kpt_print(const kpt_type& kpt, ConstMat3View a, int unit) {
  write_free(unit, "k-points:");
  write_free(unit, " Cell units                          Weight     Cartesian units");
  RealArray2 reduced;
  kpt_get_reduced(kpt, a, reduced);
  for (int ik = 1; ik <= kpt.n; ++ik) {
    FmtItems items;
    for (int c = 1; c <= 3; ++c) items.emplace_back(reduced(c, ik));
    items.emplace_back(kpt.weight(ik));
    for (int c = 1; c <= 3; ++c) items.emplace_back(kpt.k(c, ik) * inv_two_pi);
    write_fmt(unit, "(3F12.8,F10.6,3F10.6)", items);
  }
}

void kpt_bcast(kpt_type& kpt) {
  // The count goes from the input/output process to the others, which then
  // make room for the set.
  int n = kpt.n;
  bcast_int(n);
  if (!is_root) kpt_allocate(kpt, n);
}

namespace {

constexpr std::string_view name_cos_kr = "kpt%phase(ik)%cos_kr";
constexpr std::string_view name_sin_kr = "kpt%phase(ik)%sin_kr";
constexpr std::string_view name_cos_kl = "kpt%phase(ik)%cos_kl";
constexpr std::string_view name_sin_kl = "kpt%phase(ik)%sin_kl";

void release_if_allocated(RealArray1& a, std::string_view name, std::string_view proc) {
  if (a.allocated()) cd_real_1d(a, name, proc, module_name);
}
void release_if_allocated(RealArray2& a, std::string_view name, std::string_view proc) {
  if (a.allocated()) cd_real_2d(a, name, proc, module_name);
}

void allocate_kl(kpt_type& kpt, int n_trans, std::string_view proc) {
  for (int ik = 1; ik <= kpt.n; ++ik) {
    kpt_phase_type& p = kpt.phase(ik);
    release_if_allocated(p.cos_kl, name_cos_kl, proc);
    ca_real_1d(p.cos_kl, 1, n_trans, name_cos_kl, proc, module_name);
    release_if_allocated(p.sin_kl, name_sin_kl, proc);
    ca_real_1d(p.sin_kl, 1, n_trans, name_sin_kl, proc, module_name);
  }
}

void allocate_kr(kpt_type& kpt, int n_ions, int ub_n_nn, std::string_view proc) {
  for (int ik = 1; ik <= kpt.n; ++ik) {
    kpt_phase_type& p = kpt.phase(ik);
    release_if_allocated(p.cos_kr, name_cos_kr, proc);
    ca_real_2d(p.cos_kr, 1, ub_n_nn, 1, n_ions, name_cos_kr, proc, module_name);
    release_if_allocated(p.sin_kr, name_sin_kr, proc);
    ca_real_2d(p.sin_kr, 1, ub_n_nn, 1, n_ions, name_sin_kr, proc, module_name);
  }
}

/// A k-point so long that k . r overflows has no phase factors.
[[noreturn]] void phase_out_of_range(const kpt_type& kpt, int ik) {
  fatal_error(fmt("(a,i0,a)", "K-point ", ik, " (Cartesian") + free_str(kpt.k(1, ik), kpt.k(2, ik), kpt.k(3, ik)) +
                  " 1/Angstrom) of the k-point file " +
                  kpt.file_name +
                  " is out of range: its phase factors exp(i k . r) overflow",
              ik, "kpt_calc_phase_factors", module_name);
}

}  // namespace

void kpt_check_memory(const kpt_type& kpt, double bytes_per_kpoint, std::string_view what,
                      std::string_view procedure) {
  const double need = bytes_per_kpoint * kpt.n;
  const std::int64_t have = machine_memory_bytes();
  if (need > static_cast<double>(have))
    fatal_error(fmt("(a,i0,a)", "The ", kpt.n, " k-points of the k-point file ") + kpt.file_name + " need " +
                    memory_text(need) + " for " + std::string(what) + ": more memory than the machine can give, " +
                    memory_text(static_cast<double>(have)),
                kpt.n, procedure, module_name);
}

void kpt_init_phase(kpt_type& kpt, int n_ions, int ub_n_nn, int n_trans) {
  TraceScope trace("kpt_init_phase", module_name);
  // Two tables of each kind, cosines and sines, per k-point.
  kpt_check_memory(kpt, 2.0 * sizeof(double) * (static_cast<double>(n_trans) + double(ub_n_nn) * n_ions),
                   "their phase factors", "kpt_init_phase");
  allocate_kl(kpt, n_trans, "kpt_init_phase");
  allocate_kr(kpt, n_ions, ub_n_nn, "kpt_init_phase");
}

void kpt_reinit_phase(kpt_type& kpt, int n_ions, int ub_n_nn, int n_trans) {
  TraceScope trace("kpt_reinit_phase", module_name);
  if (kpt.n < 1) return;
  // All k-points always have tables of equal size.
  const kpt_phase_type& p1 = kpt.phase(1);
  const auto s_r = p1.cos_kr.allocated() ? p1.cos_kr.extent(1) : -1;
  const auto s_l = p1.cos_kl.allocated() ? p1.cos_kl.extent(1) : -1;
  if (s_l < n_trans) allocate_kl(kpt, n_trans, "kpt_reinit_phase");
  if (s_r < ub_n_nn) allocate_kr(kpt, n_ions, ub_n_nn, "kpt_reinit_phase");
}

void kpt_calc_phase_factors(kpt_type& kpt, const Array<nn_list_type, 1>& nn_list, int n_local,
                            const IntArray1& l2g, const nn_list_type& ic_list) {
  TraceScope trace("kpt_calc_phase_factors", module_name);
  for (int ik = 1; ik <= kpt.n; ++ik) {
    kpt_phase_type& p = kpt.phase(ik);
    const double k1 = kpt.k(1, ik), k2 = kpt.k(2, ik), k3 = kpt.k(3, ik);
    p.cos_kl.fill(0.0);
    p.sin_kl.fill(0.0);
    for (int l = 1; l <= ic_list.n; ++l) {
      const double x = k1 * ic_list.r_ij(1, l) + k2 * ic_list.r_ij(2, l) + k3 * ic_list.r_ij(3, l);
      if (!std::isfinite(x)) phase_out_of_range(kpt, ik);
      p.cos_kl(l) = std::cos(x);
      p.sin_kl(l) = std::sin(x);
    }
  }
  for (int ik = 1; ik <= kpt.n; ++ik) {
    kpt_phase_type& p = kpt.phase(ik);
    const double k1 = kpt.k(1, ik), k2 = kpt.k(2, ik), k3 = kpt.k(3, ik);
    p.cos_kr.fill(0.0);
    p.sin_kr.fill(0.0);
    for (int il = 1; il <= n_local; ++il) {
      const int i = l2g(il);
      const nn_list_type& nl = nn_list(i);
      for (int j = 1; j <= nl.n; ++j) {
        const double x = k1 * nl.r_ij(1, j) + k2 * nl.r_ij(2, j) + k3 * nl.r_ij(3, j);
        if (!std::isfinite(x)) phase_out_of_range(kpt, ik);
        p.cos_kr(j, i) = std::cos(x);
        p.sin_kr(j, i) = std::sin(x);
      }
    }
  }
}

void kpt_calc_phase(const kpt_type& kpt, int ik, int i, int j, int l, double& re, double& im) {
  const complex_t z = kpt_get_phase(kpt, ik, i, j, l);
  re = z.real();
  im = z.imag();
}

}  // namespace korv
