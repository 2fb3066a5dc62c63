// The kernel polynomial method: its state with the damping kernels and the index tables of the force
// contraction, the closed forms of the electron count and band energy over the damped Chebyshev
// moments, the Fermi angle, the energy and force drivers, the convergence test and the density of
// states.
#include "solvers/kpm_module.hpp"

#include <algorithm>
#include <cmath>
#include <span>
#include <utility>
#include <vector>

#include "core/allocate_module.hpp"
#include "core/constants_module.hpp"
#include "core/error_module.hpp"
#include "core/io_module.hpp"
#include "core/mpi_module.hpp"
#include "groundstate/acum_delem_module_1.hpp"
#include "groundstate/electrons_module.hpp"
#include "hamiltonian/hamiltonian_module.hpp"
#include "hamiltonian/hs_psi_module.hpp"
#include "model/tb_model_module.hpp"
#include "solvers/lanczos_module.hpp"
#include "solvers/moments_module.hpp"

namespace korv {

namespace {

constexpr std::string_view module_name = "kpm_module";
constexpr double pi = constants_pi;
/// 1/pi as the closed forms use it.
constexpr double inv_pi = 0.3183098861837907;

/// Budget of the bound searches of the energy and force drivers.
constexpr int bound_iterations = 50;
/// Start of the Fermi-angle search and its tolerance on the electron count
/// per spin, both held in single precision.
const double phi_start = static_cast<double>(1.2f);
const double phi_tol = static_cast<double>(1.0e-10f);
/// Evaluations of the Fermi-angle search.
constexpr int phi_max_evaluations = 50;
/// Unit of the distributions written at set-up.
constexpr int kpm_debug_unit = 40;

/// 1/(k pi): the constants table up to its length, computed beyond it.
inline double inv_kpi(int k) { return k <= n_inv_k_pi ? inv_k_pi(k) : 1.0 / (k * pi); }

bool jackson(char kernel) { return kernel == 'J' || kernel == 'j'; }
bool lanczos(char kernel) { return kernel == 'L' || kernel == 'l'; }

/// The seven moment arrays with their labels.
std::array<std::pair<RealArray1*, std::string_view>, 7> moment_arrays(kpm_state_type& ks) {
  // The pointers lead into ks itself, so the list must not outlive the record. Allocation and
  // release both walk it, which keeps each array under the same label in both.
  return {{{&ks.mu, "kpm_state%mu"},
           {&ks.g, "kpm_state%g"},
           {&ks.c, "kpm_state%c"},
           {&ks.cp, "kpm_state%cp"},
           {&ks.d, "kpm_state%d"},
           {&ks.dp, "kpm_state%dp"},
           {&ks.de_dmu, "kpm_state%de_dmu"}}};
}

// The closed forms and calc_dmu read entry 1 of the moment tables without a test of their own, so
// a driver has to call this before it uses them.
void require_moments(const kpm_state_type& ks, std::string_view proc) {
  if (ks.n_moments < 1) fatal_error("Number of moments must be non-zero", ks.n_moments, proc, module_name);
}

/// The line of the spectral bounds on the main output.
void write_interval(double lo, double hi) {
  write_fmt(out_unit, "(A,E10.4,A,E10.4,A,I3,A)", "eigenvalue interval from Lanczos = [", lo, ":", hi,
            "] found in ", bound_iterations, " iterations");
}

/// Bounds of H from a search when none were given and none were found yet.
void ensure_bounds(kpm_state_type& ks, ham_type& ham) {
  // Equal limits, for example 0 and 0, mean that none were given. A search result is kept and
  // reused by later energy and force steps until kpm_state_init clears bounds_found;
  // check_scaled_bounds then tests whether the kept interval still fits the current matrix.
  if (ks.kpm_emin != ks.kpm_emax || ks.bounds_found) return;
  find_energy_bounds(ham, bound_iterations, ks.kpm_emin, ks.kpm_emax, 1.0);
  ks.bounds_found = true;
  write_interval(ks.kpm_emin, ks.kpm_emax);
}

/// The bounds of the scaled matrix (h_ab = 2 H~, read with factor 0.5) must
/// lie in [-1, 1]; `print` writes them before the stop.
void check_scaled_bounds(ham_type& ham, int n_iter, bool print, std::string_view proc) {
  double lo = 0.0, hi = 0.0;
  find_energy_bounds(ham, n_iter, lo, hi, 0.5);
  // On [-1, 1] the Chebyshev polynomials are cosines and stay bounded by 1. Outside it they grow
  // rapidly with the order, so a single eigenvalue beyond the interval could swamp the high
  // moments.
  if (lo < -1.0 || hi > 1.0) {
    if (print) write_interval(lo, hi);
    fatal_error("Rescaling of Hamiltonian failed", -1, proc, module_name);
  }
}

/// The moments of the energy step: by the fixed-size routine of a uniform
/// model of 4, 5, 6 or 9 orbitals per ion, else by the general routine.
void calc_moments(kpm_state_type& ks, const ham_type& ham) {
  const tb_model_type& model = *ham.model;
  const int n = ks.n_moments, block = ks.kpm_block_size;
  if (model.uniform_size) {
    switch (model.no_max) {
      case 4:
        return calc_mu_new_four(ham, ks.blk_pdist, ks.mu, n, block);
      case 5:
        return calc_mu_new_five(ham, ks.blk_pdist, ks.mu, n, block);
      case 6:
        return calc_mu_new_six(ham, ks.blk_pdist, ks.mu, n, block);
      case 9:
        return calc_mu_new_nine(ham, ks.blk_pdist, ks.mu, n, block);
      default:
        break;
    }
  }
  // The general routine takes the distribution of orbital rows, the fixed-size ones that of ions.
  // A uniform model with another orbital count, such as 1, leaves the switch through its default
  // and arrives here too.
  calc_mu(ham, ks.pdist, ks.mu, n, model.non_orthogonal);
}

}  // namespace

// ---------------------------------------------------------------------------
// State and damping kernels
// ---------------------------------------------------------------------------

void kpm_state_alloc(kpm_state_type& ks, int n) {
  constexpr std::string_view proc = "kpm_state_alloc";
  TraceScope trace(proc, module_name);
  ks.n_moments = n;
  // The upper bound is even and at least n + 1: n = 4 and n = 5 both give 6. The extra entry is
  // needed because kpm_get_energy_sf reads mu(n + 1) and kpm_calc_sf_coeff reads g(n + 1).
  const int m = 2 * (n / 2) + 2;
  for (const auto& [a, name] : moment_arrays(ks)) ca_real_1d(*a, 0, m, name, proc, module_name);
}

void kpm_state_dealloc(kpm_state_type& ks) {
  constexpr std::string_view proc = "kpm_state_dealloc";
  TraceScope trace(proc, module_name);
  for (const auto& [a, name] : moment_arrays(ks)) cd_real_1d(*a, name, proc, module_name);
}

void calc_gibbs_factors(char kernel, RealArray1& g, int n) {
  // Clearing the whole array leaves zeros above n. kpm_calc_sf_coeff relies on g(n + 1) = 0, also
  // after kpm_test_conv has gone from one order to another. A kernel letter that matches neither
  // branch leaves every factor zero.
  g.fill(0.0);
  if (n < 0 || g.size() == 0) return;
  KORV_ASSERT(g.lbound(1) == 0 && g.ubound(1) >= n);
  if (lanczos(kernel)) {
    g(0) = 1.0;
    for (int k = 1; k <= n; ++k) {
      // The half-step shift keeps x above zero for k >= 1, so the quotient is defined; k = 0 is
      // set apart. For n = 1, x = pi/4, the quotient is 0.9003 and g(1) is about 0.730.
      const double x = (k - 0.5) * pi / (n + 1);
      const double s = std::sin(x) / x;
      g(k) = s * s * s;
    }
  } else if (jackson(kernel)) {
    // The autocorrelation of the sine window a_j = sin((j + 1) t), t = pi /
    // (n + 2), j = 0 .. n, normalised by its value at k = 0, in closed form:
    // with sin A sin B = (cos(A - B) - cos(A + B)) / 2 the sum over j of
    // a_j a_(j+k) is ((n - k + 1) cos(k t) + sin((k + 1) t) / sin t) / 2, and
    // at k = 0 it is (n + 2) / 2.
    // The quotient of the sines is 1 exactly at k = 0, and so is g_0.
    const double t = pi / (n + 2);
    const double sin_t = std::sin(t);
    // For n = 2, t = pi/4 and the factors are 1, 0.7071 and 0.25, falling smoothly towards the
    // cut-off.
    for (int k = 0; k <= n; ++k)
      g(k) = ((n - k + 1) * std::cos(k * t) + std::sin((k + 1) * t) / sin_t) / (n + 2);
  }
}

// kpm_state_alloc has to come first, because the damping factors are written into g for its
// n_moments. The index tables are derived from the block pattern in ham.desc, so they hold only as
// long as that pattern does.
void kpm_state_init(kpm_state_type& ks, const ham_type& ham, char kernel, const elec_type& elec,
                    double n_electrons, bool no_ex, int kpm_block_size, double kpm_emin, double kpm_emax) {
  constexpr std::string_view proc = "kpm_state_init";
  TraceScope trace(proc, module_name);
  const sparse_1d_matrix_desc_type& desc = ham.desc;
  const pdist_type& rows = *desc.major_dist;

  ks.kernel = kernel;
  ks.kpm_block_size = kpm_block_size;
  calc_gibbs_factors(ks.kernel, ks.g, ks.n_moments);

  pdist_init(ks.blk_pdist, rows.n, 1, n_proc, my_proc, "bl");
  const int l = ks.blk_pdist.l_n;
  ca_integer_1d(ks.blk_offset, 1, l, "ks%blk_offset", proc, module_name);
  ca_integer_1d(ks.blk_dim, 1, l, "ks%blk_dim", proc, module_name);
  // Turns the distribution of ions into one of orbital rows and records the offset and size of
  // each local ion's block. Two ions of 4 and 9 orbitals are two entries of blk_pdist but 13 rows
  // of pdist.
  pdist_generate(ks.pdist, ks.blk_pdist, *desc.major_block_dim, &ks.blk_offset, &ks.blk_dim);
  if (debug >= 2 && open_debug_unit(kpm_debug_unit, "kpm")) {
    write_free(kpm_debug_unit, "ks%blk_pdist : ");
    pdist_print(ks.blk_pdist, kpm_debug_unit);
    write_free(kpm_debug_unit, "ks%pdist : ");
    pdist_print(ks.pdist, kpm_debug_unit);
  }

  ks.kpm_emin = kpm_emin;
  ks.kpm_emax = kpm_emax;
  ks.no_ex = no_ex;
  ks.n_dim = elec.n_dim;
  ks.n_electrons = n_electrons;
  ks.bounds_found = false;

  // Entries per process step r, whose ions are those of process (my_proc +
  // r) mod P of the row distribution; a block (on-site) or a row (off-site)
  // enters when its ion is local in blk_pdist. The tables are sized to the
  // largest count of a step.
  const int p = rows.n_proc;
  const bool onsite = ham.model->env_onsite;
  // Step 0 is this process itself. With p = 4 and my_proc = 2 the steps 0 to 3 visit processes 2,
  // 3, 0 and 1.
  auto process_of = [&](int r) { return (rows.my_proc + r) % p; };
  auto local = [&](int ig) { return ks.blk_pdist.g2l(ig); };
  int s = 0;
  // This pass only counts, to size the on-site tables before they are allocated. It must apply the
  // same test as the filling loop below; if the two drift apart, the check of n against s stops
  // the run.
  if (onsite) {
    for (int r = 0; r < p; ++r) {
      const int pe = process_of(r);
      int count = 0;
      for (int il = 1; il <= rows.l_n_on_pe(pe); ++il) {
        const int ig = rows.l2g_on_pe(il, pe);
        for (int j = 1; j <= desc.n_blocks(ig); ++j)
          if (local(desc.block_index(j, ig)) > 0) ++count;
      }
      s = std::max(s, count);
    }
  }

  ca_integer_1d(ks.ons_l_n_on_pe, 0, p - 1, "ks%ons_l_n_on_pe", proc, module_name);
  if (onsite) {
    ca_integer_2d(ks.ons_blk_ind_on_pe, 1, s, 0, p - 1, "ks%ons_blk_ind_on_pe", proc, module_name);
    ca_integer_2d(ks.ons_ig_on_pe, 1, s, 0, p - 1, "ks%ons_ig_on_pe", proc, module_name);
    ca_integer_2d(ks.ons_dh_ind_on_pe, 1, s, 0, p - 1, "ks%ons_dh_ind_on_pe", proc, module_name);
    ca_integer_2d(ks.ons_nn_ind_on_pe, 1, s, 0, p - 1, "ks%ons_nn_ind_on_pe", proc, module_name);
  }
  ca_integer_1d(ks.ofs_l_n_on_pe, 0, p - 1, "ks%ofs_l_n_on_pe", proc, module_name);
  // Width l is enough for the off-site tables: each ion has one owner in the row distribution, so
  // a step can meet a local ion of blk_pdist at most once.
  ca_integer_2d(ks.ofs_blk_ind_on_pe, 1, l, 0, p - 1, "ks%ofs_blk_ind_on_pe", proc, module_name);
  ca_integer_2d(ks.ofs_ig_on_pe, 1, l, 0, p - 1, "ks%ofs_ig_on_pe", proc, module_name);
  ca_integer_2d(ks.ofs_dh_ind_on_pe, 1, l, 0, p - 1, "ks%ofs_dh_ind_on_pe", proc, module_name);
  ks.ons_l_n_on_pe.fill(0);
  ks.ofs_l_n_on_pe.fill(0);

  for (int r = 0; r < p; ++r) {
    const int pe = process_of(r);
    for (int il = 1; il <= rows.l_n_on_pe(pe); ++il) {
      const int ig = rows.l2g_on_pe(il, pe);
      if (onsite) {
        for (int j = 1; j <= desc.n_blocks(ig); ++j) {
          // An on-site entry is chosen by the ion at the far end of block j, not by ig, so one ion
          // ig can give several entries in a step. Entry n of the four tables together describes
          // one block: the ion, the local position of its neighbour, the ion's index on its owner,
          // and the block number.
          const int pos = local(desc.block_index(j, ig));
          if (pos <= 0) continue;
          const int n = ++ks.ons_l_n_on_pe(r);
          if (n > s) fatal_error("l_n > size(ks%ks%ons_blk_ind_on_pe,1)", n, proc, module_name);
          ks.ons_ig_on_pe(n, r) = ig;
          ks.ons_blk_ind_on_pe(n, r) = pos;
          ks.ons_dh_ind_on_pe(n, r) = il;
          ks.ons_nn_ind_on_pe(n, r) = j;
        }
      }
      // The off-site entry is chosen by ig itself and is made once per ion, whatever the number of
      // its blocks.
      const int pos = local(ig);
      if (pos <= 0) continue;
      const int n = ++ks.ofs_l_n_on_pe(r);
      if (n > l) fatal_error("l_n > ks%blk_pdist%l_n", n, proc, module_name);
      ks.ofs_ig_on_pe(n, r) = ig;
      ks.ofs_blk_ind_on_pe(n, r) = pos;
      ks.ofs_dh_ind_on_pe(n, r) = il;
    }
  }
}

// ---------------------------------------------------------------------------
// Closed forms
// ---------------------------------------------------------------------------

double kpm_get_nelec_sf(double phi, const kpm_state_type& ks) {
  // Integrates the Chebyshev density over angles from phi to pi, that is over scaled energies from
  // -1 to cos(phi). Each cos(k t) integrates to -sin(k phi)/k. At phi = pi the count is 0, at phi
  // = 0 it is g(0) mu(0), the full spectrum.
  const int n = ks.n_moments;
  double s = 0.0;
  for (int k = 1; k <= n; ++k) s += ks.g(k) * ks.mu(k) * std::sin(k * phi) * inv_kpi(k);
  return (1.0 - phi * inv_pi) * ks.g(0) * ks.mu(0) - 2.0 * s;
}

double kpm_get_energy_sf(double phi, const kpm_state_type& ks) {
  const int n = ks.n_moments;
  double s = 0.0;
  // The energy factor x turns T_k into (T_(k+1) + T_(k-1))/2, hence the two neighbouring moments
  // and no factor 2 in front of the sum. The last term reads mu(n + 1).
  for (int k = 1; k <= n; ++k) s += ks.g(k) * (ks.mu(k + 1) + ks.mu(k - 1)) * std::sin(k * phi) * inv_kpi(k);
  return (1.0 - phi * inv_pi) * ks.g(0) * ks.mu(1) - s;
}

double kpm_get_energy_sd(double phi, const kpm_state_type& ks) {
  const int n = ks.n_moments;
  double s = 0.0;
  // Here the damping stays with the moment it multiplies, so mu(n + 1) is not needed. The sum
  // starts at 2 because the term in 1/(k - 1) has no value at k = 1; the integral of 2 cos(t)^2
  // supplies that order separately below.
  for (int k = 2; k <= n; ++k)
    s += ks.g(k) * ks.mu(k) *
         (std::sin((k + 1) * phi) * inv_kpi(k + 1) + std::sin((k - 1) * phi) * inv_kpi(k - 1));
  return -inv_pi * ks.g(0) * ks.mu(0) * std::sin(phi) -
         inv_pi * ks.g(1) * ks.mu(1) * (phi - pi + 0.5 * std::sin(2.0 * phi)) - s;
}

double kpm_get_energy_ai(double phi, const kpm_state_type& ks) {
  // The same quantity as kpm_get_energy_sd with the terms regrouped: s1 gathers the sines of (j +
  // 1) phi from order 0 on, s2 those of (k - 1) phi, and the linear term in phi comes from order
  // 1.
  const int n = ks.n_moments;
  double s1 = 0.0, s2 = 0.0;
  for (int j = 0; j <= n; ++j) s1 += ks.g(j) * ks.mu(j) * std::sin((j + 1) * phi) * inv_kpi(j + 1);
  for (int k = 2; k <= n; ++k) s2 += ks.g(k) * ks.mu(k) * std::sin((k - 1) * phi) * inv_kpi(k - 1);
  return (1.0 - phi * inv_pi) * ks.g(1) * ks.mu(1) - s1 - s2;
}

double kpm_get_energy_ia(double phi, const kpm_state_type& ks) {
  const int n = ks.n_moments;
  auto s = [&](int k) { return ks.g(k) * std::sin(k * phi) * inv_kpi(k); };
  double s_all = 0.0, s_up = 0.0, s_down = 0.0;
  for (int k = 1; k <= n; ++k) s_all += s(k);
  // Both sums are those of kpm_get_energy_sf with the index moved from the sine to the moment. The
  // downward one ends at mu(n), so no moment above n is read.
  for (int j = 0; j <= n - 1; ++j) s_up += ks.mu(j) * s(j + 1);
  for (int k = 2; k <= n; ++k) s_down += ks.mu(k) * s(k - 1);
  return 2.0 * ks.mu(1) * s_all - s_up - s_down;
}

double kpm_get_nelec_ia(double phi, const kpm_state_type& ks) {
  // This is kpm_get_nelec_sf less mu(0) times the count of a spectrum whose moments are all 1. The
  // term linear in phi cancels in the difference, and moments all equal to mu(0) give zero.
  const int n = ks.n_moments;
  double s = 0.0;
  for (int k = 1; k <= n; ++k) s += ks.g(k) * (ks.mu(0) - ks.mu(k)) * std::sin(k * phi) * inv_kpi(k);
  return 2.0 * s;
}

double kpm_get_energy_c(const kpm_state_type& ks) {
  // Needs c from kpm_calc_sf_coeff or kpm_calc_sd_coeff at the wanted angle. The sum ends at
  // mu(n), whereas kpm_get_energy_sf also takes in mu(n + 1).
  double s = 0.0;
  for (int k = 0; k <= ks.n_moments; ++k) s += ks.c(k) * ks.mu(k);
  return s;
}

double kpm_get_nelec_c(const kpm_state_type& ks) {
  double s = 0.0;
  for (int k = 0; k <= ks.n_moments; ++k) s += ks.d(k) * ks.mu(k);
  return s;
}

namespace {

/// c, cp, d, dp from the tables A_k (k = 0 .. N+1) and B_k = dA_k/dphi, each
/// term times w_k (1 for the window form, g_k for the moment form).
template <class W>
void coefficients(kpm_state_type& ks, const std::vector<double>& a, const std::vector<double>& b, W w) {
  const int n = ks.n_moments;
  auto at = [](const std::vector<double>& v, int k) { return v[static_cast<std::size_t>(k)]; };
  // Order 0 stands apart because x T_0 = T_1 has a single neighbour and its density term lacks the
  // factor 2 of the higher orders. The minus signs arise because the table entries are integrals
  // taken with the opposite sign.
  ks.c(0) = -w(0) * at(a, 1);
  ks.cp(0) = -w(0) * at(b, 1);
  ks.d(0) = -w(0) * at(a, 0);
  ks.dp(0) = -w(0) * at(b, 0);
  for (int k = 1; k <= n; ++k) {
    ks.c(k) = -w(k) * (at(a, k + 1) + at(a, k - 1));
    ks.cp(k) = -w(k) * (at(b, k + 1) + at(b, k - 1));
    ks.d(k) = -2.0 * w(k) * at(a, k);
    ks.dp(k) = -2.0 * w(k) * at(b, k);
  }
}

}  // namespace

void kpm_calc_sf_coeff(double phi, kpm_state_type& ks) {
  const int n = ks.n_moments;
  std::vector<double> a(static_cast<std::size_t>(n) + 2), b(a.size());
  // The linear term takes the place of sin(k phi)/(k pi), which is undefined at k = 0. Its sign is
  // turned so that d(0) becomes (1 - phi/pi) g(0), as in kpm_get_nelec_sf.
  a[0] = (phi * inv_pi - 1.0) * ks.g(0);
  b[0] = ks.g(0) * inv_pi;
  for (int k = 1; k <= n + 1; ++k) {
    a[static_cast<std::size_t>(k)] = ks.g(k) * std::sin(k * phi) * inv_kpi(k);
    b[static_cast<std::size_t>(k)] = ks.g(k) * std::cos(k * phi) * inv_pi;
  }
  // The damping is already inside the tables, attached to the order of the window, so c(k) mixes
  // g(k + 1) and g(k - 1). A further weight would damp twice.
  coefficients(ks, a, b, [](int) { return 1.0; });
}

void kpm_calc_sd_coeff(double phi, kpm_state_type& ks) {
  const int n = ks.n_moments;
  std::vector<double> a(static_cast<std::size_t>(n) + 2), b(a.size());
  a[0] = phi * inv_pi - 1.0;
  b[0] = inv_pi;
  for (int k = 1; k <= n + 1; ++k) {
    a[static_cast<std::size_t>(k)] = std::sin(k * phi) * inv_kpi(k);
    b[static_cast<std::size_t>(k)] = std::cos(k * phi) * inv_pi;
  }
  // The tables are undamped here and g(k) multiplies the whole coefficient of mu(k), which
  // reproduces kpm_get_energy_sd.
  coefficients(ks, a, b, [&ks](int k) { return ks.g(k); });
}

void kpm_calc_de_dmu(kpm_state_type& ks) {
  double s_cp = 0.0, s_dp = 0.0;
  for (int k = 0; k <= ks.n_moments; ++k) {
    s_cp += ks.cp(k) * ks.mu(k);
    s_dp += ks.dp(k) * ks.mu(k);
  }
  if (s_dp == 0.0)
    fatal_error(
        "the damped density of states vanishes at the Fermi level, so the band energy at fixed electron count"
        " has no derivative with respect to the moments",
        -1, "kpm_calc_de_dmu", module_name);
  // A changed moment shifts the Fermi angle so that the count stays fixed: dphi/dmu(k) =
  // -d(k)/s_dp. Carrying that through E = sum c(k) mu(k) gives c(k) - d(k) s_cp/s_dp. The
  // coefficient tables must therefore belong to the current angle.
  const double ratio = s_cp / s_dp;
  for (int k = 0; k <= ks.n_moments; ++k) ks.de_dmu(k) = ks.c(k) - ks.d(k) * ratio;
}

void kpm_find_phi_f(const kpm_state_type& ks, double& phi, double target, double tol, kpm_count_form f) {
  // The step is halved before use, so the first move is pi/4 and all moves together stay below
  // pi/2 from the starting angle.
  double step = 0.5 * pi;
  for (int evaluation = 1; evaluation <= phi_max_evaluations; ++evaluation) {
    const double v = f(phi, ks) - target;
    if (std::abs(v) < tol) return;
    step *= 0.5;
    // The count falls as phi grows, so too few electrons call for a smaller angle. From 1.2 with a
    // count below the target, the next trial is 1.2 - 0.785 = 0.415.
    phi += v <= 0.0 ? -step : step;
  }
  fatal_error("Could not locate ef", -1, "kpm_find_phi_f", module_name);
}

// ---------------------------------------------------------------------------
// Drivers
// ---------------------------------------------------------------------------

void kpm_calc_energy(kpm_state_type& ks, ham_type& ham, double& e_band, double& e_fermi) {
  constexpr std::string_view proc = "kpm_calc_energy";
  TraceScope trace(proc, module_name);
  const tb_model_type& model = *ham.model;
  if (model.non_orthogonal)
    fatal_error("KPM doesn't work with non-orthogonal TB models", -1, proc, module_name);
  require_moments(ks, proc);

  ensure_bounds(ks, ham);
  scale_h_ab(ham, ks.kpm_emin, ks.kpm_emax, ks.scale_a, ks.shift_b, ks.no_ex);
  check_scaled_bounds(ham, bound_iterations, true, proc);

  calc_moments(ks, ham);

  ks.phi_f = phi_start;
  // The moments describe one spin, so the target is half the electrons: 8 electrons search for a
  // count of 4.
  kpm_find_phi_f(ks, ks.phi_f, 0.5 * ks.n_electrons, phi_tol, kpm_get_nelec_sf);
  const double a = ks.scale_a, b = ks.shift_b;
  // With H = a H~ + b each electron carries the shift b, and the scaled energy of one spin is
  // multiplied by a and by 2 for both spins.
  e_band = ks.n_electrons * b + 2.0 * a * kpm_get_energy_sf(ks.phi_f, ks);
  e_fermi = a * std::cos(ks.phi_f) + b;

  // Gives the caller h_ab back in its own units. The scale, shift, moments and Fermi angle remain
  // in ks, where kpm_calc_forces and kpm_print_dos read them.
  rescale_h_ab(ham, ks.scale_a, ks.shift_b, ks.no_ex);
}

void kpm_test_conv(kpm_state_type& ks, ham_type& ham, int n_first, int n_last, int n_step, double e_ref,
                   int unit) {
  constexpr std::string_view proc = "kpm_test_conv";
  TraceScope trace(proc, module_name);
  require_moments(ks, proc);
  KORV_ASSERT(ks.mu.ubound(1) >= n_last + 1);

  const int budget = ks.n_dim / 2;
  if (!ks.bounds_found) {
    find_energy_bounds(ham, budget, ks.kpm_emin, ks.kpm_emax, 1.0);
    write_free(out_unit, "app.   eigenvalue interval = [", ks.kpm_emin, ":", ks.kpm_emax, "]");
    ks.bounds_found = true;
  }
  scale_h_ab(ham, ks.kpm_emin, ks.kpm_emax, ks.scale_a, ks.shift_b, ks.no_ex);
  check_scaled_bounds(ham, budget, false, proc);

  // A moment does not depend on where the series is cut, so one calculation up to n_last serves
  // every shorter expansion; only the damping factors and the Fermi angle are redone for each
  // order.
  calc_mu(ham, ks.pdist, ks.mu, n_last, ks.no_ex);

  const double a = ks.scale_a, b = ks.shift_b;
  // A step of zero or less skips the loop, which would otherwise not end. The loop overwrites
  // n_moments, g and phi_f: with 20, 50 and a step of 20 it tests 20 and 40 and leaves the record
  // at 40.
  for (int n = n_first; n_step > 0 && n <= n_last; n += n_step) {
    ks.n_moments = n;
    calc_gibbs_factors(ks.kernel, ks.g, n);
    ks.phi_f = phi_start;
    kpm_find_phi_f(ks, ks.phi_f, 0.5 * ks.n_electrons, phi_tol, kpm_get_nelec_sf);
    const double e_sf = 2.0 * a * kpm_get_energy_sf(ks.phi_f, ks) + ks.n_electrons * b;
    const double e_sd = 2.0 * a * kpm_get_energy_sd(ks.phi_f, ks) + ks.n_electrons * b;
    write_fmt(unit, "(I5,4E17.8)", n, e_sd, e_sf, std::abs(e_sd - e_ref), std::abs(e_sf - e_ref));
  }

  rescale_h_ab(ham, ks.scale_a, ks.shift_b, ks.no_ex);
}

void kpm_print_dos(const kpm_state_type& ks, int n_points, int unit) {
  // The scale is set when a driver scales H, so one must have run before; the moments come from
  // the same run.
  KORV_ASSERT(ks.scale_a > 0.0);
  const double a = ks.scale_a, b = ks.shift_b;
  const double dphi = pi / n_points;
  // Counting down makes the energies rise. The ends phi = 0 and pi are left out because sin(phi),
  // a divisor below, vanishes there. Four intervals give three lines, at b - 0.707 a, b and b +
  // 0.707 a.
  for (int i = n_points - 1; i >= 1; --i) {
    const double phi = i * dphi;
    double s = 0.0;
    for (int k = 1; k <= ks.n_moments; ++k) s += ks.g(k) * ks.mu(k) * std::cos(k * phi);
    const double r = inv_pi * (ks.g(0) * ks.mu(0) + 2.0 * s);
    const double n_below = kpm_get_nelec_sf(phi, ks);
    write_free(unit, a * std::cos(phi) + b, r / (a * std::sin(phi)), n_below,
               b * n_below + a * kpm_get_energy_sf(phi, ks));
  }
}

void calc_acum(const RealArray2& c, double w, const ham_type& ham, Level3View<double> f,
               const kpm_state_type& ks) {
  // Passes the first column of a table, which is step r = 0, the ions this process owns in the row
  // distribution. The on-site tables are not allocated without on-site terms, and an empty span
  // then stands for them.
  auto column = [](const IntArray2& t) {
    return std::span<const int>(t.data(), static_cast<std::size_t>(t.allocated() ? t.extent(1) : 0));
  };
  if (ham.model->env_onsite)
    acum_dmu_dr_ons(ham.desc, column(ks.ons_ig_on_pe), ks.blk_offset, ks.blk_dim, ks.ons_l_n_on_pe(0),
                    column(ks.ons_blk_ind_on_pe), column(ks.ons_dh_ind_on_pe), column(ks.ons_nn_ind_on_pe), f,
                    c, w, ham.dh_aa);
  acum_dmu_dr(ham.desc, column(ks.ofs_ig_on_pe), ks.blk_offset, ks.blk_dim, ks.ofs_l_n_on_pe(0),
              column(ks.ofs_blk_ind_on_pe), column(ks.ofs_dh_ind_on_pe), f, c, w, ham.dh_ab);
}

void calc_dmu(const ham_type& ham, Level3View<double> f, const kpm_state_type& ks) {
  constexpr std::string_view proc = "calc_dmu";
  TraceScope trace(proc, module_name);
  const int n = ks.n_moments;
  const pdist_type& pdist = ks.pdist;
  const int rows = pdist.n, l = pdist.l_n;
  // Each order adds its share to f through calc_acum, so f has to start from zero.
  std::fill(f.data(), f.data() + 3 * static_cast<std::size_t>(f.n), 0.0);

  RealArray2 c0, c1, c2;
  ca_real_2d(c0, 1, rows, 1, l, "c0", proc, module_name);
  ca_real_2d(c1, 1, rows, 1, l, "c1", proc, module_name);
  ca_real_2d(c2, 1, rows, 1, l, "c2", proc, module_name);

  // U_0 e, U_1 e = 2 H~ e, then U_(k-1) e = 2 H~ U_(k-2) e - U_(k-3) e.
  c0.fill(0.0);
  for (int j = 1; j <= l; ++j) c0(pdist.l2g(j), j) = 1.0;
  // The derivative of the trace of T_k(H~) is k times the trace of U_(k-1)(H~) dH~. Order k
  // therefore pairs U_(k-1) with the weight k de_dmu(k), and the constant moment mu(0) gives
  // nothing.
  calc_acum(c0, 1.0 * ks.de_dmu(1), ham, f, ks);
  if (n >= 2) {
    // Since h_ab holds 2 H~, a plain product already yields U_1; no factor 2 is to be added.
    h_psi_rmat(c1, ham, c0);
    calc_acum(c1, 2.0 * ks.de_dmu(2), ham, f, ks);
  }
  for (int k = 3; k <= n; ++k) {
    h_psi_cheby_rmat(ham, c1, c0, c2);
    calc_acum(c2, k * ks.de_dmu(k), ham, f, ks);
    // After the two swaps c0 and c1 hold the last two polynomials, and c2 holds the oldest, which
    // the next step overwrites.
    std::swap(c0, c1);
    std::swap(c1, c2);
  }

  cd_real_2d(c0, "c0", proc, module_name);
  cd_real_2d(c1, "c1", proc, module_name);
  cd_real_2d(c2, "c2", proc, module_name);
}

void kpm_calc_forces(kpm_state_type& ks, ham_type& ham, Level3View<double> f) {
  constexpr std::string_view proc = "kpm_calc_forces";
  TraceScope trace(proc, module_name);
  require_moments(ks, proc);

  // The moments and phi_f are not computed here but taken from ks, so kpm_calc_energy has to run
  // first for the same Hamiltonian.
  ensure_bounds(ks, ham);
  scale_h_ab(ham, ks.kpm_emin, ks.kpm_emax, ks.scale_a, ks.shift_b, ks.no_ex);
  scale_dh_ab(ham, ks.kpm_emin, ks.kpm_emax, ks.scale_a, ks.shift_b, ks.no_ex);
  check_scaled_bounds(ham, bound_iterations, true, proc);

  // The order is fixed: the coefficients at phi_f feed kpm_calc_de_dmu, whose result weights the
  // orders in calc_dmu.
  kpm_calc_sf_coeff(ks.phi_f, ks);
  kpm_calc_de_dmu(ks);
  // A check on the main numbers: the second value is the count per spin and should match half of
  // n_electrons within the search tolerance.
  write_free(stdout_unit, "SF in forces", kpm_get_energy_c(ks), kpm_get_nelec_c(ks));

  calc_dmu(ham, f, ks);
  // The same factor 2 a that turns the scaled energy into e_band. The shift term n_electrons b
  // adds nothing while b is held fixed.
  const double two_a = 2.0 * ks.scale_a;
  std::for_each(f.data(), f.data() + 3 * static_cast<std::size_t>(f.n), [two_a](double& v) { v *= two_a; });

  rescale_h_ab(ham, ks.scale_a, ks.shift_b, ks.no_ex);
  rescale_dh_ab(ham, ks.scale_a, ks.shift_b, ks.no_ex);
}

}  // namespace korv
