// The eigen-solution of the diagonalisation solver: construction, occupations and Fermi level,
// band energy and gap, the "WFS" file and the eigenvalue report.
#include "groundstate/eig_state_module.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

#include "core/allocate_module.hpp"
#include "core/error_module.hpp"
#include "core/io_module.hpp"
#include "core/mpi_module.hpp"
#include "groundstate/diag_module.hpp"

namespace korv {

namespace {

constexpr std::string_view module_name = "eig_state_module";

/// Tolerance on the electron count per spin of the Fermi-level bisection,
/// held in single precision.
const double fermi_tol = static_cast<double>(1.0e-8f);
/// Largest occupation of the top state before the state count is too small.
const double top_occ_tol = static_cast<double>(1.0e-10f);
/// Iterations of the Fermi-level bisection.
constexpr int fermi_max_iter = 50;

int n_kpt_of(const eig_state_type& es) { return es.kpt->n; }

/// INT(n_electrons / 2): states filled at zero temperature, before the cap by n_states.
int n_half_of(const eig_state_type& es) { return std::max(0, static_cast<int>(0.5 * es.n_electrons)); }

/// Zero-temperature filling: 1 for the lowest n_occ states of every k-point, 0 above.
void set_zero_temperature_filling(eig_state_type& es) {
  const int n_occ = eig_state_n_occ(es);
  for (int k = 1; k <= n_kpt_of(es); ++k) {
    for (int i = 1; i <= es.n_states; ++i) {
      es.occ(i, k) = i <= n_occ ? 1.0 : 0.0;
      es.docc(i, k) = es.occ(i, k) * (es.occ(i, k) - 1.0);
    }
  }
}

/// Electron count per spin for the trial Fermi level mu; stores the occupations.
double nelec(eig_state_type& es, double mu, double sigma) {
  double n = 0.0;
  for (int k = 1; k <= n_kpt_of(es); ++k) {
    const double w = es.kpt->weight(k);
    for (int i = 1; i <= es.n_states; ++i) {
      es.occ(i, k) = fermi(es.en_i(i, k), mu, sigma);
      n += w * es.occ(i, k);
    }
  }
  return n;
}

/// Bisection on the electron count; e_fermi and occ are left consistent with
/// each other. Returns false when the tolerance was not reached.
bool bisection(eig_state_type& es, double sigma, int max_iter, double tol) {
  const int n_kpt = n_kpt_of(es);
  const int ns = es.n_states;
  double e_max = es.en_i(ns, 1), e_min = es.en_i(1, 1);
  for (int k = 1; k <= n_kpt; ++k) {
    e_max = std::max(e_max, es.en_i(ns, k));
    e_min = std::min(e_min, es.en_i(1, k));
  }
  // Start from the weighted mid-point between the highest state occupied at
  // zero temperature and the one above it, staying among existing states.
  const int n_half = n_half_of(es);
  const int i_lo = std::clamp(n_half, 1, ns);
  const int i_hi = std::clamp(n_half + 1, 1, ns);
  double mu = 0.0;
  for (int k = 1; k <= n_kpt; ++k) mu += es.kpt->weight(k) * 0.5 * (es.en_i(i_hi, k) + es.en_i(i_lo, k));

  const double target = 0.5 * es.n_electrons;
  double lo = e_min, hi = e_max;
  bool converged = false;
  for (int iter = 1; iter <= max_iter; ++iter) {
    const double dn = nelec(es, mu, sigma) - target;
    if (std::abs(dn) < tol) {
      converged = true;
      break;
    }
    if (dn >= 0.0) {
      hi = mu;
    } else {
      lo = mu;
    }
    mu = (hi + lo) * 0.5;
    if (mu > e_max || mu < e_min)
      fatal_error("bisection is getting out of bounds", -1, "eig_find_fermi_energy", module_name);
  }
  // The occupations belong to the Fermi level that is kept.
  if (!converged) nelec(es, mu, sigma);
  es.e_fermi = mu;
  return converged;
}

}  // namespace

// ---------------------------------------------------------------------------
// Construction
// ---------------------------------------------------------------------------

void eig_state_allocate(eig_state_type& es, int n_dim, int n_states, double n_electrons, int n_ions,
                        int no_max, bool non_orthogonal, char vectors, kpt_type& kpt) {
  constexpr std::string_view proc = "eig_state_allocate";
  TraceScope trace(proc, module_name);

  es.kpt = &kpt;
  es.n_dim = n_dim;
  es.n_states = n_states;
  es.n_electrons = n_electrons;
  const int n_kpt = kpt.n;

  if (n_dim < 1) fatal_error("n_dim should be > 0 !!!", n_dim, proc, module_name);
  if (n_kpt < 1) fatal_error("n_kpt should be > 0 !!!", n_kpt, proc, module_name);
  if (n_states < 1) fatal_error("n_states should be > 0 !!!", n_states, proc, module_name);
  // The solver returns n_dim eigenpairs per k-point; more states cannot be kept.
  if (n_states > n_dim) fatal_error("n_states should be <= n_dim !!!", n_states, proc, module_name);

  // Rows: every row on this process; states dealt block-cyclically.
  pdist_init(es.row_pdist, n_dim, 1, 1, 0, "bl");
  pdist_init(es.states_pdist, n_states, 1, n_proc, my_proc, "bc");

  IntArray1 row_dims(n_dim), col_dims(n_states);
  row_dims.fill(1);
  col_dims.fill(1);
  matrix_desc_init(es.desc, n_dim, n_states, es.row_pdist, es.states_pdist, row_dims, col_dims);

  // Per k-point: the eigenvectors (complex away from the zone centre) and the
  // five arrays over the states.
  const double vector_bytes = double(es.desc.n_row_alloc) * es.desc.n_col_alloc * sizeof(double) *
                              (kpt_all_gamma(kpt) ? 1.0 : 2.0);
  kpt_check_memory(kpt, vector_bytes + 5.0 * sizeof(double) * n_states, "their eigenvectors and occupations",
                   proc);

  es.n_psi_mem = n_kpt;
  es.psi.allocate({1}, {n_kpt});
  for (int k = 1; k <= n_kpt; ++k) {
    ri_matrix_type& psi = es.psi(k);
    psi.desc = &es.desc;
    // Written in full by the eigen-solve (or read from "WFS") before anything
    // reads it: first touched there, on the thread of its k-point.
    ca_array_unset<double, 2>(psi.rmat, {1, 1}, {es.desc.n_row_alloc, es.desc.n_col_alloc}, "mat%rmat", proc,
                              module_name);
    if (!kpt_at_gamma(kpt, k)) eig_state_psi_imag(psi);
  }
  es.psi_k = &es.psi(1);

  ca_real_2d(es.en_i, 1, n_states, 1, n_kpt, "eig_state%en_i", proc, module_name);
  ca_real_2d(es.occ, 1, n_states, 1, n_kpt, "eig_state%occ", proc, module_name);
  ca_real_2d(es.docc, 1, n_states, 1, n_kpt, "eig_state%docc", proc, module_name);
  ca_real_2d(es.alpha, 1, n_states, 1, n_kpt, "eig_state%alpha", proc, module_name);
  ca_real_2d(es.beta, 1, n_states, 1, n_kpt, "eig_state%beta", proc, module_name);
  es.en_i.fill(0.0);
  set_zero_temperature_filling(es);

  init_blacs_distr(n_ions, n_ions, 1, 1, 0, "R", es.ion_distr);
  init_blacs_distr(n_dim, n_dim, no_max, no_max, 0, "C", es.diag_distr);
  init_blacs_distr(n_dim, n_dim, n_dim, 1, 0, "C", es.vec_distr);
  allocate_work_arrays(es.diag_distr, 'C');

  // The dense matrices are overwritten in full by the builders and the solver
  // before they are read: their pages are first touched there.
  ca_real_1d(es.ework, 1, n_dim, "eig_state%ework", proc, module_name);
  const bool with_vectors = vectors == 'V' || vectors == 'v';
  es.with_vectors = with_vectors;
  auto square = [&](auto& a, std::int64_t rows, std::string_view name, std::int64_t extra_columns = 0) {
    using T = typename std::remove_reference_t<decltype(a)>::value_type;
    ca_array_unset<T, 2>(a, {1, 1}, {rows, n_dim + extra_columns}, name, proc, module_name);
  };
  if (!kpt_all_gamma(kpt)) {
    // Columns beyond the n_dim x n_dim matrix keep the reads of the in-place
    // reduction past its end inside the array.
    const std::int64_t slack = diag_slack_columns(n_dim);
    square(es.h_ij, n_dim, "eig_state%h_ij", slack);
    if (non_orthogonal) square(es.s_ij, n_dim, "eig_state%s_ij", slack);
    if (with_vectors) square(es.x, 2 * n_dim, "eig_state%x");
  }
  if (kpt_any_gamma(kpt)) {
    square(es.h_re, n_dim, "eig_state%h_re");
    if (non_orthogonal) square(es.s_re, n_dim, "eig_state%s_re");
  }
}

void eig_state_psi_imag(ri_matrix_type& psi) {
  if (psi.imat.allocated()) return;
  // Written in full by the eigen-solve or the "WFS" reader before it is read.
  ca_array_unset<double, 2>(psi.imat, {1, 1}, {psi.desc->n_row_alloc, psi.desc->n_col_alloc}, "mat%imat",
                            "eig_state_psi_imag", module_name);
}

int eig_state_n_occ(const eig_state_type& es) { return std::min(n_half_of(es), es.n_states); }

// ---------------------------------------------------------------------------
// Occupations, Fermi level and energies
// ---------------------------------------------------------------------------

double fermi(double e, double mu, double sigma) {
  const double x = (e - mu) / sigma;
  if (x > 50.0) return 0.0;
  if (x < -50.0) return 1.0;
  return 1.0 / (std::exp(x) + 1.0);
}

int find_homo(std::span<const double> e, double e_fermi) {
  const int ns = static_cast<int>(e.size());
  if (ns == 0) return 0;
  if (e[ns - 1] <= e_fermi) return ns;
  for (int i = ns - 1; i >= 1; --i)
    if (e[i - 1] < e_fermi) return i;
  return 0;
}

void eig_find_fermi_energy(eig_state_type& es) {
  constexpr std::string_view proc = "eig_find_fermi_energy";
  TraceScope trace(proc, module_name);
  const double sigma = es.kpt->sigma;
  const int n_kpt = n_kpt_of(es);

  if (!bisection(es, sigma, fermi_max_iter, fermi_tol))
    warning_error("Fermi level bisection did not reach the electron count within its tolerance", proc,
                  module_name);

  double top = 0.0;
  for (int k = 1; k <= n_kpt; ++k) top = std::max(top, es.occ(es.n_states, k));
  if (top > top_occ_tol && !es.top_state_warned) {
    warning_error("f_i, for i=n_state > 1e-10, n_states is too small", proc, module_name);
    es.top_state_warned = true;
  }

  es.docc_sum = 0.0;
  es.docc_e_sum = 0.0;
  for (int k = 1; k <= n_kpt; ++k) {
    const double w = es.kpt->weight(k);
    for (int i = 1; i <= es.n_states; ++i) {
      const double d = (es.occ(i, k) - 1.0) * es.occ(i, k);
      es.docc(i, k) = d;
      es.docc_sum += w * d;
      es.docc_e_sum += d * es.en_i(i, k) * w;
    }
  }
  es.docc_e_sum /= sigma;
}

void eig_calc_energy(eig_state_type& es) {
  TraceScope trace("eig_calc_energy", module_name);
  const int n_kpt = n_kpt_of(es);
  const int ns = es.n_states;
  const int n_occ = eig_state_n_occ(es);

  // Zero-temperature sum over the states occupied without smearing.
  es.e_sum = 0.0;
  for (int k = 1; k <= n_kpt; ++k) {
    const double w = es.kpt->weight(k);
    for (int i = 1; i <= n_occ; ++i) es.e_sum += es.en_i(i, k) * w;
  }
  es.e_sum *= 2.0;

  if (es.kpt->sigma <= 0.0) {
    // Only the lowest n_occ states of each k-point hold electrons.
    set_zero_temperature_filling(es);
    es.docc_sum = 0.0;
    es.docc_e_sum = 0.0;
    es.e_band = es.e_sum;
    if (n_occ >= 1) {
      // Highest occupied level over all k-points.
      es.e_fermi = es.en_i(n_occ, 1);
      for (int k = 2; k <= n_kpt; ++k) es.e_fermi = std::max(es.e_fermi, es.en_i(n_occ, k));
    } else {
      // No electrons: the lowest level stands for the Fermi level.
      es.e_fermi = es.en_i(1, 1);
      for (int k = 2; k <= n_kpt; ++k) es.e_fermi = std::min(es.e_fermi, es.en_i(1, k));
    }
    es.gap = 0.0;
    if (n_occ >= 1 && n_occ < ns) {
      double lumo = es.en_i(n_occ + 1, 1);
      for (int k = 2; k <= n_kpt; ++k) lumo = std::min(lumo, es.en_i(n_occ + 1, k));
      es.gap = lumo - es.e_fermi;
    }
  } else {
    eig_find_fermi_energy(es);
    es.e_band = 0.0;
    for (int k = 1; k <= n_kpt; ++k) {
      const double w = es.kpt->weight(k);
      for (int i = 1; i <= ns; ++i) es.e_band += es.occ(i, k) * w * es.en_i(i, k);
    }
    es.e_band *= 2.0;

    // Gap between the highest level below the Fermi level and the lowest one
    // above it, over all k-points. A k-point with no level below the Fermi
    // level adds nothing to the lower side; one whose every level lies at or
    // below it has no computed level above, and then no gap is claimed.
    double e_lo = -std::numeric_limits<double>::infinity();
    double e_hi = std::numeric_limits<double>::infinity();
    bool top_missing = false;
    for (int k = 1; k <= n_kpt; ++k) {
      const int h =
          find_homo(std::span<const double>(es.en_i.ptr(1, k), static_cast<std::size_t>(ns)), es.e_fermi);
      if (h >= 1) e_lo = std::max(e_lo, es.en_i(h, k));
      if (h < ns) {
        e_hi = std::min(e_hi, es.en_i(h + 1, k));
      } else {
        top_missing = true;
      }
    }
    es.gap = (top_missing || !std::isfinite(e_lo) || !std::isfinite(e_hi)) ? 0.0 : e_hi - e_lo;
  }
  es.gap = std::max(es.gap, 0.0);
}

// ---------------------------------------------------------------------------
// The "WFS" file: one direct-access record of 16 n_dim bytes per k-point and
// state, record (k - 1) n_states + j, real parts then imaginary parts.
// ---------------------------------------------------------------------------

namespace {

int record_length(const eig_state_type& es) { return 16 * es.n_dim; }

std::int64_t expected_file_size(const eig_state_type& es) {
  return static_cast<std::int64_t>(record_length(es)) * es.n_states * n_kpt_of(es);
}

int io_status() { return errno != 0 ? errno : 1; }

/// Opens the file for reading and checks that its size is that of
/// n_kpt x n_states records of this basis size.
void open_for_read(const eig_state_type& es, int unit, std::string_view file_name, std::string_view proc) {
  errno = 0;
  if (!open_unit(unit, file_name, OpenStatus::old, Access::direct, Form::unformatted, record_length(es)))
    fatal_error("problem opening " + std::string(file_name), io_status(), proc, module_name);
  const std::int64_t size = unit_file_size(unit);
  if (size != expected_file_size(es)) {
    close_unit(unit);
    fatal_error("size of " + std::string(file_name) +
                    " does not match the basis size, the number of states and the number of k-points",
                size, proc, module_name);
  }
}

}  // namespace

void eig_state_write_psi_k(eig_state_type& es, int ik, int unit, std::string_view file_name, bool open) {
  constexpr std::string_view proc = "eig_state_write_psi_k";
  TraceScope trace(proc, module_name);
  if (open && is_root) {
    errno = 0;
    if (!open_unit(unit, file_name, OpenStatus::unknown, Access::direct, Form::unformatted,
                   record_length(es)))
      fatal_error("problem creating" + std::string(file_name) + ": " + error_text(errno), io_status(), proc,
                  module_name);
  }
  const ri_matrix_type& psi = *es.psi_k;
  const std::size_t n = static_cast<std::size_t>(es.n_dim);
  const bool real = !psi.imat.allocated();
  std::vector<double> rec(2 * n, 0.0);
  for (int j = 1; j <= es.n_states; ++j) {
    std::copy_n(psi.rmat.ptr(1, j), n, rec.begin());
    if (!real) std::copy_n(psi.imat.ptr(1, j), n, rec.begin() + static_cast<std::ptrdiff_t>(n));
    const std::int64_t r = static_cast<std::int64_t>(ik - 1) * es.n_states + j;
    if (!write_record(unit, r, rec.data(), rec.size() * sizeof(double)))
      fatal_error("problem writing " + std::string(file_name), r, proc, module_name);
  }
  if (open && is_root) close_unit(unit);
}

void eig_state_read_psi_k(eig_state_type& es, int ik, int unit, std::string_view file_name, bool open) {
  constexpr std::string_view proc = "eig_state_read_psi_k";
  TraceScope trace(proc, module_name);
  if (open && is_root) open_for_read(es, unit, file_name, proc);
  ri_matrix_type& psi = *es.psi_k;
  // A buffer shared by the k-points takes an imaginary part for those off the zone centre.
  if (!kpt_at_gamma(*es.kpt, ik)) eig_state_psi_imag(psi);
  const bool real = !psi.imat.allocated();
  const std::size_t n = static_cast<std::size_t>(es.n_dim);
  std::vector<double> rec(2 * n);
  for (int j = 1; j <= es.n_states; ++j) {
    const std::int64_t r = static_cast<std::int64_t>(ik - 1) * es.n_states + j;
    if (!read_record(unit, r, rec.data(), rec.size() * sizeof(double)))
      fatal_error("problem reading record of " + std::string(file_name), r, proc, module_name);
    std::copy_n(rec.begin(), n, psi.rmat.ptr(1, j));
    if (!real) std::copy_n(rec.begin() + static_cast<std::ptrdiff_t>(n), n, psi.imat.ptr(1, j));
  }
  if (open && is_root) close_unit(unit);
}

void eig_state_write(eig_state_type& es, int unit, std::string_view file_name) {
  constexpr std::string_view proc = "eig_state_write";
  TraceScope trace(proc, module_name);
  if (es.n_psi_mem != n_kpt_of(es)) {
    warning_error("Only one psi(k) is stored in memory, ignoring call.", proc, module_name);
    return;
  }
  // The file is written anew, so that its size describes this system exactly.
  if (is_root) {
    errno = 0;
    if (!open_unit(unit, file_name, OpenStatus::replace, Access::direct, Form::unformatted,
                   record_length(es)))
      fatal_error("problem creating" + std::string(file_name) + ": " + error_text(errno), io_status(), proc,
                  module_name);
  }
  for (int k = 1; k <= n_kpt_of(es); ++k) {
    es.psi_k = &es.psi(k);
    eig_state_write_psi_k(es, k, unit, file_name, false);
  }
  if (is_root) close_unit(unit);
}

void eig_state_read(eig_state_type& es, int unit, std::string_view file_name) {
  constexpr std::string_view proc = "eig_state_read";
  TraceScope trace(proc, module_name);
  if (es.n_psi_mem != n_kpt_of(es)) {
    warning_error("Only one psi(k) is stored in memory, ignoring call.", proc, module_name);
    return;
  }
  if (is_root) open_for_read(es, unit, file_name, proc);
  for (int k = 1; k <= n_kpt_of(es); ++k) {
    es.psi_k = &es.psi(k);
    eig_state_read_psi_k(es, k, unit, file_name, false);
  }
  if (is_root) close_unit(unit);
}

// ---------------------------------------------------------------------------
// Eigenvalue report
// ---------------------------------------------------------------------------

void eig_print_eigen_energies(const eig_state_type& es, ConstMat3View a, int unit,
                              std::optional<std::string_view> file_name) {
  if (file_name) {
    std::string_view name = *file_name;
    while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
    if (!open_unit(unit, name, OpenStatus::append))
      fatal_error("problem opening " + std::string(name) + ": " + error_text(errno), io_status(),
                  "eig_print_eigen_energies", module_name);
  }
  const int n_kpt = n_kpt_of(es);
  const int ns = es.n_states;
  const bool smeared = es.kpt->sigma > 0.0;

  double e_lo = es.en_i(1, 1), e_hi = es.en_i(ns, 1);
  for (int k = 2; k <= n_kpt; ++k) {
    e_lo = std::min(e_lo, es.en_i(1, k));
    e_hi = std::max(e_hi, es.en_i(ns, k));
  }
  write_fmt(unit, "(a,f16.10)", "fermi level : ", es.e_fermi);
  write_fmt(unit, "(a,f16.10)", "energy gap  : ", es.gap);
  write_fmt(unit, "(a,2f16.10)", "eigenvalue range  : ", e_lo, e_hi);

  // 1 / (2 pi): fractional coordinates of the k-point in the reciprocal lattice.
  constexpr double inv_two_pi = 0.15915494309189535;
  for (int k = 1; k <= n_kpt; ++k) {
    double c[3];
    for (int i = 1; i <= 3; ++i) {
      c[i - 1] = 0.0;
      for (int j = 1; j <= 3; ++j) c[i - 1] += a(j, i) * es.kpt->k(j, k);
      c[i - 1] *= inv_two_pi;
    }
    write_fmt(unit, "(a,i5,3f16.10)", "K-point # ", k, c[0], c[1], c[2]);
    for (int i = 1; i <= ns; ++i) {
      if (smeared) {
        write_fmt(unit, "(i5,2f16.10)", i, es.en_i(i, k), es.occ(i, k));
      } else {
        write_fmt(unit, "(i5,f16.10)", i, es.en_i(i, k));
      }
    }
  }
  write_line(unit, "");
  if (file_name) close_unit(unit);
}

}  // namespace korv
