// Benchmark of the electronic step on diamond silicon supercells with the sp non-orthogonal
// parameter set, the ions displaced from their sites: block-store build and dense assembly of
// H(k) and S(k) against their eigen-solve, the ground-state step against the program's solves of
// its matrices, the step with forces on one and on four threads, the forces with stress against
// the eigen-solve, a molecular-dynamics step, the whole program against the floor of its
// matrices (the fastest accurate solve of their lowest eigenpairs over LAPACK routes and library
// thread counts), and the C++ allocations made on these paths. Ends with a summary table of the
// measured times, ratios and goals.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <new>
#include <numbers>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/error_module.hpp"
#include "core/format_module.hpp"
#include "core/io_module.hpp"
#include "core/pdist_module.hpp"
#include "core/threads_module.hpp"
#include "dynamics/ions_dyn_module.hpp"
#include "groundstate/diag_module.hpp"
#include "groundstate/eig_forces_module.hpp"
#include "groundstate/eig_state_module.hpp"
#include "groundstate/electrons_module.hpp"
#include "groundstate/gs_module.hpp"
#include "hamiltonian/hamiltonian_module.hpp"
#include "hamiltonian/tb_hs_module.hpp"
#include "model/scc_model_module.hpp"
#include "model/tb_model_module.hpp"
#include "neighbours/box_module.hpp"
#include "neighbours/pbc_module.hpp"
#include "run/input_module.hpp"
#include "run/output_module.hpp"
#include "run/system_def_module.hpp"
#include "structure/cell_module.hpp"
#include "structure/ions_module.hpp"
#include "structure/kpt_module.hpp"

// ---------------------------------------------------------------------------
// Allocation counter: every operator new of the binary (korv::Array storage
// included) bumps it. Allocations made by LAPACK and BLAS through malloc are
// not seen.
// ---------------------------------------------------------------------------

namespace {
std::atomic<std::int64_t> g_alloc_count{0};
std::atomic<std::int64_t> g_alloc_bytes{0};

void* counted_alloc(std::size_t n, std::size_t align) {
  g_alloc_count.fetch_add(1, std::memory_order_relaxed);
  g_alloc_bytes.fetch_add(static_cast<std::int64_t>(n), std::memory_order_relaxed);
  if (n == 0) n = 1;
  void* p = nullptr;
  if (align <= alignof(std::max_align_t)) {
    p = std::malloc(n);
  } else {
    p = std::aligned_alloc(align, (n + align - 1) / align * align);
  }
  return p;
}

void* counted_alloc_or_throw(std::size_t n, std::size_t align) {
  void* p = counted_alloc(n, align);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
}  // namespace

void* operator new(std::size_t n) { return counted_alloc_or_throw(n, 0); }
void* operator new[](std::size_t n) { return counted_alloc_or_throw(n, 0); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return counted_alloc(n, 0); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return counted_alloc(n, 0); }
void* operator new(std::size_t n, std::align_val_t a) {
  return counted_alloc_or_throw(n, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t n, std::align_val_t a) {
  return counted_alloc_or_throw(n, static_cast<std::size_t>(a));
}
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return counted_alloc(n, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return counted_alloc(n, static_cast<std::size_t>(a));
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }

namespace korv::bench {
namespace {

/// Allocations (count and bytes) made since construction.
class AllocWindow {
 public:
  AllocWindow() : count0_(g_alloc_count.load()), bytes0_(g_alloc_bytes.load()) {}
  std::int64_t count() const { return g_alloc_count.load() - count0_; }
  std::int64_t bytes() const { return g_alloc_bytes.load() - bytes0_; }

 private:
  std::int64_t count0_, bytes0_;
};

/// Peak resident memory of this process so far, MiB.
double own_peak_mib() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_maxrss) / 1024.0;
}

/// Wall-clock seconds of one call.
template <class F>
double seconds_of(F&& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// ---------------------------------------------------------------------------
// Diamond silicon with the published sp non-orthogonal parameters
// ---------------------------------------------------------------------------

/// Lattice constant of diamond silicon, Angstrom.
constexpr double si_a0 = 5.431;

using Vec = std::array<double, 3>;

/// A general k-point of the supercell, reduced coordinates of its reciprocal lattice.
const std::vector<Vec> k_general = {Vec{0.3, 0.1, 0.2}};
const std::vector<Vec> k_gamma = {Vec{0.0, 0.0, 0.0}};
/// Four k-points of equal weight with the zone centre among them (solved real there).
const std::vector<Vec> k_four = {Vec{0.0, 0.0, 0.0}, Vec{0.5, 0.0, 0.0}, Vec{0.0, 0.5, 0.0},
                                 Vec{0.25, 0.25, 0.25}};
/// The shifted 2 x 2 x 2 grid (+-1/4, +-1/4, +-1/4), each point paired with its inverse: four
/// k-points of equal weight and equal cost, none at the zone centre.
const std::vector<Vec> k_four_equal = {Vec{0.25, 0.25, 0.25}, Vec{-0.25, 0.25, 0.25}, Vec{0.25, -0.25, 0.25},
                                       Vec{0.25, 0.25, -0.25}};

/// Standard deviation of the displacement of each ion from its lattice site, per Cartesian
/// component, Angstrom: about the thermal displacement of silicon at room temperature, so that
/// no two levels are degenerate by symmetry, as after a few steps of molecular dynamics.
constexpr double thermal_displacement = 0.05;

/// Reduced coordinates (cells[0] x cells[1] x cells[2] supercell) of the ions of diamond
/// silicon, each displaced at random (normal, thermal_displacement, a fixed seed) and
/// rounded to 12 decimals, as written into "POSKORV": the benchmark's own records and the
/// korv runs see the same positions.
std::vector<Vec> silicon_sites(std::array<int, 3> cells) {
  const double basis[8][3] = {{0.0, 0.0, 0.0},    {0.0, 0.5, 0.5},    {0.5, 0.0, 0.5},    {0.5, 0.5, 0.0},
                              {0.25, 0.25, 0.25}, {0.25, 0.75, 0.75}, {0.75, 0.25, 0.75}, {0.75, 0.75, 0.25}};
  std::mt19937_64 gen(1802);
  // Box-Muller from the generator's raw output, the same numbers with every standard library.
  const auto normal = [&gen] {
    const double u1 = (static_cast<double>(gen() >> 11) + 1.0) * 0x1.0p-53;
    const double u2 = static_cast<double>(gen() >> 11) * 0x1.0p-53;
    return std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * std::numbers::pi * u2);
  };
  std::vector<Vec> sites;
  for (int i = 0; i < cells[0]; ++i)
    for (int j = 0; j < cells[1]; ++j)
      for (int k = 0; k < cells[2]; ++k)
        for (const auto& b : basis) {
          const int c[3] = {i, j, k};
          Vec r{};
          for (int x = 0; x < 3; ++x) {
            const double u = (c[x] + b[x] + thermal_displacement / si_a0 * normal()) / cells[x];
            r[static_cast<std::size_t>(x)] = std::round(u * 1e12) / 1e12;
          }
          sites.push_back(r);
        }
  return sites;
}

/// Every record of one electronic calculation on a silicon supercell: the
/// records of one run, under the names the measurements use.
struct Silicon {
  std::unique_ptr<korv::run_type> run = std::make_unique<korv::run_type>();
  box_type& box = run->box;
  tb_model_type& model = run->model;
  ham_type& ham = run->ham;
  kpt_type& kpt = run->kpt;
  scc_type& scc = run->scc;
  eig_state_type* es = &run->eig_state;
  system_state_type& sys = run->sys;
  elec_type& elec = run->elec_record;
  elec_algo_type& algo = run->elec_algo;
  ions_algo_type& i_algo = run->i_algo;
  /// the eigenvectors of es and the block store belong to the ground-state step that ran last
  bool ground_state_done = false;
  /// es.en_i holds the eigenvalues of a ground-state step of this configuration
  bool levels_known = false;
  int n_atoms() const { return box.ions.total_n_ions; }
  int n_dim() const { return ham.desc.n_dim; }
};

/// A run on cells[0] x cells[1] x cells[2] conventional cells, the ions at
/// silicon_sites, at the given reduced k-points (equal weights): the cell, the ions, the model read from the
/// parameter file, the k-points and the settings (diagonalisation with eigenvectors, forces and stress, 2 N +
/// 4 states for the 4 N electrons), then the run's own set-up of the ions and of the electrons and the phase
/// factors of the first step. With md_steps above 0 the run is molecular dynamics of that many Stoermer steps
/// of 1 fs from random velocities at 300 K, without the stress.
std::unique_ptr<Silicon> make_silicon(std::array<int, 3> cells, const std::vector<Vec>& k_frac,
                                      int md_steps = 0) {
  auto si = std::make_unique<Silicon>();
  run_type& run = *si->run;
  cell_allocate(si->box.cell);
  cell_init_a(si->box.cell, {si_a0 * cells[0], 0.0, 0.0}, {0.0, si_a0 * cells[1], 0.0},
              {0.0, 0.0, si_a0 * cells[2]});

  const std::vector<Vec> sites = silicon_sites(cells);
  const int n = static_cast<int>(sites.size());
  ions_type& ions = si->box.ions;
  ions_allocate_physical(ions, n, 1);
  ions.n_ions(1) = n;
  for (int ion = 1; ion <= n; ++ion) {
    ions.type(ion) = 1;
    for (int c = 1; c <= 3; ++c)
      ions.r(c, ion) = sites[static_cast<std::size_t>(ion - 1)][static_cast<std::size_t>(c - 1)] * si_a0 *
                       cells[static_cast<std::size_t>(c - 1)];
  }
  const std::string par = std::string(KORV_SOURCE_DIR) + "/tests/data/Si_sp.par";
  tb_model_read_param(ions.species, si->model, par);
  // The keyword file's default of the box's second radius: the model's cut-off.
  si->algo.lo_rad = si->model.r_cut_max;

  kpt_type& kpt = si->kpt;
  const int nk = static_cast<int>(k_frac.size());
  kpt_allocate(kpt, nk);
  for (int ik = 1; ik <= nk; ++ik) {
    for (int c = 1; c <= 3; ++c) {
      double s = 0.0;
      for (int j = 1; j <= 3; ++j)
        s += si->box.cell.b(j, c) * k_frac[static_cast<std::size_t>(ik - 1)][static_cast<std::size_t>(j - 1)];
      kpt.k(c, ik) = 2.0 * std::numbers::pi * s;
    }
    kpt.weight(ik) = 1.0 / nk;
  }
  kpt.sigma = 0.0;
  run.n_states_given = 2 * n + 4;
  si->algo.gs = si->algo.md = 2;
  si->algo.eigen_vect = true;
  si->i_algo.calc_forces = true;
  si->i_algo.calc_stress = md_steps < 1;
  if (md_steps > 0) {
    si->i_algo.algorithm = 0;
    si->i_algo.eom = 1;
    si->i_algo.n_steps = md_steps;
    si->i_algo.dt = 1.0;
    si->i_algo.temperature = 300.0;
    si->i_algo.temperature_seed_1 = 1802;
    si->i_algo.temperature_seed_2 = 9373;
  }

  init_system_ions(run);
  init_system_elec(run);
  kpt_calc_phase_factors(kpt, ions.nn_list, ions.pdist.l_n, ions.pdist.l2g, si->box.ic_list);
  si->algo.current = 2;
  return si;
}

/// The systems of the run, built on first use and kept.
std::map<std::string, std::unique_ptr<Silicon>>& systems() {
  static std::map<std::string, std::unique_ptr<Silicon>> s;
  return s;
}

Silicon& system_of(const std::string& name, int n_cells, const std::vector<Vec>& k_frac) {
  auto& s = systems()[name];
  if (!s) s = make_silicon({n_cells, n_cells, n_cells}, k_frac);
  return *s;
}

// ---------------------------------------------------------------------------
// Measured values, collected for the summary
// ---------------------------------------------------------------------------

struct Result {
  /// seconds of the fastest iteration (sum over the k-points for the solves); the summary's measure,
  /// least disturbed by other load on the machine
  double best = 0.0;
  /// mean seconds per iteration (what the benchmark table shows)
  double mean = 0.0;
  /// seconds of the first iteration
  double first = 0.0;
  /// number of iterations
  int iterations = 0;
  /// allocations of the last iteration, -1 when not counted
  std::int64_t allocs = -1;
  /// bytes of those allocations
  std::int64_t bytes = 0;
  /// allocations of the first iteration, -1 when not counted
  std::int64_t allocs_first = -1;
  /// largest eigenvalue difference to the ground-state step, eV, -1 when not compared
  double max_de = -1.0;
};

/// One iteration: the seconds of what it measures and the allocations made there.
struct Sample {
  double seconds = 0.0;
  std::int64_t allocs = 0;
  std::int64_t bytes = 0;
};

/// Times one call and counts its allocations.
template <class F>
Sample measure(F&& f) {
  AllocWindow a;
  Sample s;
  s.seconds = seconds_of(f);
  s.allocs = a.count();
  s.bytes = a.bytes();
  return s;
}

/// The iteration count, first, fastest and mean of the seconds t into r.
void summarise(Result& r, const std::vector<double>& t) {
  r.iterations = static_cast<int>(t.size());
  if (t.empty()) return;
  r.first = t.front();
  r.best = *std::min_element(t.begin(), t.end());
  double sum = 0.0;
  for (double v : t) sum += v;
  r.mean = sum / static_cast<double>(t.size());
}

/// The benchmark loop: each iteration runs `body`, which returns its Sample.
template <class Body>
void timed_loop(benchmark::State& state, Result& r, Body&& body) {
  std::vector<double> t;
  for (auto _ : state) {
    const Sample s = body();
    if (t.empty()) r.allocs_first = s.allocs;
    r.allocs = s.allocs;
    r.bytes = s.bytes;
    state.SetIterationTime(s.seconds);
    t.push_back(s.seconds);
  }
  summarise(r, t);
}

std::map<std::string, Result>& results() {
  static std::map<std::string, Result> r;
  return r;
}

std::string key(const std::string& what, const std::string& sys) { return what + "/" + sys; }

void set_counters(benchmark::State& state, Silicon& si, const Result& r) {
  state.counters["atoms"] = si.n_atoms();
  state.counters["n_dim"] = si.n_dim();
  state.counters["kpts"] = si.kpt.n;
  if (r.allocs >= 0) {
    state.counters["allocs"] = static_cast<double>(r.allocs);
    state.counters["alloc_MiB"] = static_cast<double>(r.bytes) / 1048576.0;
  }
  if (r.max_de >= 0.0) state.counters["max_dE_eV"] = r.max_de;
  if (r.allocs_first >= 0) state.counters["allocs_first"] = static_cast<double>(r.allocs_first);
  state.counters["first_s"] = r.first;
  state.counters["peak_RSS_MiB"] = own_peak_mib();
}

// ---------------------------------------------------------------------------
// Eigen-solves of the same matrices
// ---------------------------------------------------------------------------

/// The dense matrices of one k-point and the arrays of its solve, apart from
/// those of the eigen-state record (which keeps the ground-state solution).
struct DenseWork {
  /// complex H(k), S(k) (with the columns past the matrix the solve in
  /// place may read) and eigenvectors (real and imaginary parts interleaved)
  ComplexArray2 h, s;
  RealArray1 w;
  RealArray2 z;
  /// real H, S and eigenvectors at Gamma, allocated on first use
  RealArray2 hr, sr, zr;
  /// work storage of the program's eigen-solves
  diag_work_type diag;
  /// Without `complex` only w is allocated here (the real arrays on first use).
  explicit DenseWork(int n, bool complex = true) : w(n) {
    if (!complex) return;
    h = ComplexArray2(n, n + diag_slack_columns(n));
    s = ComplexArray2(n, n + diag_slack_columns(n));
    z = RealArray2(2 * n, n);
  }
  void make_real(int n) {
    if (!hr.allocated()) {
      hr = RealArray2(n, n);
      sr = RealArray2(n, n);
      zr = RealArray2(n, n);
    }
  }
};

/// H(k) and S(k) of k-point ik from the block store, the road of the ground-state step.
void assemble(Silicon& si, int ik, DenseWork& d) {
  calc_hs_complex(si.ham, si.box.ions, si.box, si.kpt, ik);
  get_hs_ij_complex(si.ham, si.kpt, ik, &d.h, &d.s);
  si.ground_state_done = false;
}

/// Largest difference of the lowest n_states eigenvalues in w to those the
/// ground-state step found at k-point ik (-1 when it has not run).
double compare_levels(const Silicon& si, int ik, const RealArray1& w, bool have_gs) {
  if (!have_gs) return -1.0;
  double m = 0.0;
  for (int i = 1; i <= si.es->n_states; ++i) m = std::max(m, std::abs(w(i) - si.es->en_i(i, ik)));
  return m;
}

/// chosen: the program's solve (in place, the lowest n_states eigenpairs, as
/// the ground-state step solves) on the path the ground-state step takes at
/// each k-point (real H(k) and S(k), as at Gamma, solved real, else
/// complex); chosen_real: real at every k-point.
enum class Solver { chosen, chosen_real };

/// H(k) and S(k) just assembled have no imaginary part: the ground-state
/// step solves them with the real drivers.
bool is_real_pencil(const DenseWork& d, int n) {
  const std::size_t nn = static_cast<std::size_t>(n) * n;
  const complex_t* h = d.h.data();
  const complex_t* s = d.s.data();
  for (std::size_t k = 0; k < nn; ++k)
    if (h[k].imag() != 0.0 || s[k].imag() != 0.0) return false;
  return true;
}

/// One iteration: for every k-point the matrices (neither timed nor counted)
/// and their solve with eigenvectors; the solves' seconds and allocations summed.
Sample solve_all_k(Silicon& si, DenseWork& d, Solver solver, double& max_de, bool have_gs) {
  const int n = si.n_dim();
  Sample total;
  const auto add = [&](const Sample& s) {
    total.seconds += s.seconds;
    total.allocs += s.allocs;
    total.bytes += s.bytes;
  };
  for (int ik = 1; ik <= si.kpt.n; ++ik) {
    bool real = solver == Solver::chosen_real;
    if (!real) {
      // The path of the ground-state step: real matrices are solved real.
      assemble(si, ik, d);
      real = is_real_pencil(d, n);
    }
    if (!real) {
      const auto reload = [&] { get_hs_ij_complex(si.ham, si.kpt, ik, &d.h, &d.s); };
      add(measure([&] {
        calc_eigen_complex_in_place(d.h, &d.s, n, d.w, &d.z, si.es->n_states, reload, si.es->diag_distr,
                                    d.diag);
      }));
    } else {
      d.make_real(n);
      calc_hs_real(si.ham, si.box.ions, si.box);
      get_hs_ij_real(si.ham, &d.hr, &d.sr);
      si.ground_state_done = false;
      const auto reload = [&] { get_hs_ij_real(si.ham, &d.hr, &d.sr); };
      add(measure([&] {
        calc_eigen_real_as_complex_in_place(d.hr, &d.sr, n, d.w, &d.zr, si.es->n_states, reload,
                                            si.es->diag_distr, d.diag);
      }));
    }
    max_de = std::max(max_de, compare_levels(si, ik, d.w, have_gs));
  }
  return total;
}

// ---------------------------------------------------------------------------
// The benchmarks
// ---------------------------------------------------------------------------

struct SystemSpec {
  std::string name;
  int n_cells;
  const std::vector<Vec>* k_frac;
};

const SystemSpec si64_k{"Si64_k", 2, &k_general};
const SystemSpec si216_k{"Si216_k", 3, &k_general};
const SystemSpec si512_k{"Si512_k", 4, &k_general};
const SystemSpec si512_gamma{"Si512_Gamma", 4, &k_gamma};
const SystemSpec si216_4k{"Si216_4k_G", 3, &k_four};

Silicon& system_of(const SystemSpec& spec) { return system_of(spec.name, spec.n_cells, *spec.k_frac); }

/// Block-store build of H(k) and S(k) at k-point 1. The allocations
/// reported are those of one k-point's build plus assembly, first call and
/// repeat, counted before the loop.
void bm_build(benchmark::State& state, const SystemSpec& spec) {
  Silicon& si = system_of(spec);
  DenseWork d(si.n_dim());
  const Sample cold = measure([&] { assemble(si, 1, d); });
  const Sample warm = measure([&] { assemble(si, 1, d); });
  Result r;
  timed_loop(state, r,
             [&] { return measure([&] { calc_hs_complex(si.ham, si.box.ions, si.box, si.kpt, 1); }); });
  r.allocs_first = cold.allocs;
  r.allocs = warm.allocs;
  r.bytes = warm.bytes;
  results()[key("build", spec.name)] = r;
  set_counters(state, si, r);
}

/// Dense assembly of the stored H(k) and S(k) (both triangles).
void bm_assembly(benchmark::State& state, const SystemSpec& spec) {
  Silicon& si = system_of(spec);
  DenseWork d(si.n_dim());
  assemble(si, 1, d);
  Result r;
  timed_loop(state, r, [&] { return measure([&] { get_hs_ij_complex(si.ham, si.kpt, 1, &d.h, &d.s); }); });
  results()[key("assembly", spec.name)] = r;
  set_counters(state, si, r);
}

/// Generalised eigen-solve with eigenvectors of every k-point's matrices,
/// summed over the k-points; the matrices are rebuilt before each solve. The
/// first solve of a new size sizes the driver's kept workspace.
void bm_solve(benchmark::State& state, const SystemSpec& spec, Solver solver, const std::string& what) {
  Silicon& si = system_of(spec);
  const bool have_gs = si.levels_known;
  DenseWork d(si.n_dim());
  double max_de = 0.0;
  Result r;
  timed_loop(state, r, [&] { return solve_all_k(si, d, solver, max_de, have_gs); });
  r.max_de = have_gs ? max_de : -1.0;
  results()[key(what, spec.name)] = r;
  set_counters(state, si, r);
}

/// The ground-state step (eigenvectors computed, no forces, no local energies).
void bm_ground_state(benchmark::State& state, const SystemSpec& spec) {
  Silicon& si = system_of(spec);
  Result r;
  timed_loop(state, r,
             [&] { return measure([&] { gs_calc(si.box, si.sys, si.elec, si.algo, si.ham, false); }); });
  si.ground_state_done = true;
  si.levels_known = true;
  results()[key("gs_calc", spec.name)] = r;
  set_counters(state, si, r);
  state.counters["E_elec_eV"] = si.elec.energy;
  state.counters["gap_eV"] = si.es->gap;
}

/// Forces and stress of the ground state just computed (the step is run
/// first, untimed, when the block store or the eigenvectors are not those of
/// the last step).
void bm_forces_stress(benchmark::State& state, const SystemSpec& spec) {
  Silicon& si = system_of(spec);
  if (!si.ground_state_done) gs_calc(si.box, si.sys, si.elec, si.algo, si.ham, false);
  si.ground_state_done = true;
  si.levels_known = true;
  Result r;
  timed_loop(state, r, [&] {
    return measure([&] { forces_calc(si.ham, si.box.ions, si.box, si.i_algo, si.elec, si.algo); });
  });
  results()[key("forces_stress", spec.name)] = r;
  set_counters(state, si, r);
  // The largest force on the displaced ions.
  double f_max = 0.0;
  const auto f = si.box.ions.f();
  for (int i = 1; i <= si.n_atoms(); ++i)
    for (int c = 1; c <= 3; ++c) f_max = std::max(f_max, std::abs(f(c, i)));
  state.counters["max_abs_F_eV_A"] = f_max;
  // eV/Angstrom^3 to GPa.
  state.counters["pressure_GPa"] =
      -(si.box.cell.sig(1, 1) + si.box.cell.sig(2, 2) + si.box.cell.sig(3, 3)) / 3.0 * 160.21766;
}

/// What a step leaves that must not depend on the thread count: the band
/// energy, the forces and the stress.
std::vector<double> step_numbers(Silicon& si) {
  std::vector<double> v{si.elec.energy};
  const auto f = si.box.ions.f();
  for (int i = 1; i <= si.n_atoms(); ++i)
    for (int c = 1; c <= 3; ++c) v.push_back(f(c, i));
  for (int i = 1; i <= 3; ++i)
    for (int j = 1; j <= 3; ++j) v.push_back(si.box.cell.sig(i, j));
  return v;
}

/// The ground-state step with forces and stress (gs_calc, then forces_calc)
/// on each thread count of `counts`: a first step untimed (it sizes the
/// threads' own work arrays, as the first step of a run does), then the
/// fastest of the iterations. The band energy, forces and stress of every
/// count must equal those of the first count bit for bit.
void bm_step_threads(benchmark::State& state, const SystemSpec& spec, const std::vector<int>& counts) {
  Silicon& si = system_of(spec);
  const auto step = [&] {
    gs_calc(si.box, si.sys, si.elec, si.algo, si.ham, false);
    forces_calc(si.ham, si.box.ions, si.box, si.i_algo, si.elec, si.algo);
  };
  std::vector<double> reference;
  std::map<int, std::vector<double>> t;
  for (auto _ : state) {
    double total = 0.0;
    for (const int n : counts) {
      set_thread_count(n);
      if (!t.contains(n)) step();
      const double s = seconds_of(step);
      t[n].push_back(s);
      total += s;
      const std::vector<double> v = step_numbers(si);
      if (reference.empty()) reference = v;
      if (v != reference)
        fatal_error("the step on " + std::to_string(n) + " threads differs from the step on " +
                        std::to_string(counts.front()),
                    n, "bm_step_threads", "korv_bench");
    }
    state.SetIterationTime(total);
  }
  set_thread_count(1);
  si.ground_state_done = true;
  si.levels_known = true;
  for (const auto& [n, times] : t) {
    Result r;
    summarise(r, times);
    results()[key("step_threads_" + std::to_string(n), spec.name)] = r;
    state.counters["step_s_" + std::to_string(n) + "_threads"] = r.best;
  }
}

// ---------------------------------------------------------------------------
// A molecular-dynamics step beside its ground state and forces
// ---------------------------------------------------------------------------

/// Number of Stoermer steps of the molecular-dynamics measurement.
constexpr int md_steps = 12;

/// The seconds of a timing line "<process> <name> <seconds> <text>" when
/// its name is `name` and its text starts with `text`; -1 otherwise.
double timing_seconds(const std::string& line, const std::string& name, const std::string& text = "sec") {
  std::istringstream in(line);
  int proc = 0;
  std::string n, t;
  double sec = 0.0;
  if (!(in >> proc >> n >> sec >> t) || n != name || t.rfind(text.substr(0, t.size()), 0) != 0) return -1.0;
  std::string rest;
  std::getline(in, rest);
  return (t + rest).rfind(text, 0) == 0 ? sec : -1.0;
}

/// Molecular dynamics of 216 atoms at Gamma through the program's ionic
/// main loop and status output: md_steps Stoermer steps of 1 fs from 300 K.
/// Each step is measured by the loop's own timing line ("sec for MD step":
/// the move, the fold, the neighbour lists, the phases, the ground state, the
/// forces, the energies, the status output and its files) and set beside the
/// timing lines of its own ground state (gs_calc) and forces
/// (calc_ionic_forces), processor seconds of the same step.
void bm_md_step(benchmark::State& state) {
  auto& slot = systems()["Si216_Gamma_md"];
  if (!slot) slot = make_silicon({3, 3, 3}, k_gamma, md_steps);
  Silicon& si = *slot;
  std::int64_t loop_allocs = 0;
  for (auto _ : state) {
    flush_unit(timings_unit);
    const std::uintmax_t start = std::filesystem::file_size("timings");
    AllocWindow a;
    const double whole = seconds_of(
        [&] { ions_main_loop(si.box, si.sys, si.i_algo, si.elec, si.algo, si.ham, print_system_status); });
    loop_allocs = a.count();
    state.SetIterationTime(whole);
    flush_unit(timings_unit);
    std::ifstream in("timings");
    in.seekg(static_cast<std::streamoff>(start));
    std::vector<double> step, gs_forces, lists;
    double gs = 0.0, forces = 0.0, fold = 0.0, nn = 0.0;
    for (std::string l; std::getline(in, l);) {
      if (const double t = timing_seconds(l, "gs_calc"); t >= 0.0) gs = t;
      if (const double t = timing_seconds(l, "calc_ionic_forces"); t >= 0.0) forces = t;
      if (const double t = timing_seconds(l, "box_ions_fill_sb"); t >= 0.0) fold = t;
      if (const double t = timing_seconds(l, "pbc_init_nn_lists"); t >= 0.0) nn = t;
      if (const double t = timing_seconds(l, "ions_md_loop_sverlet", "sec for MD step"); t >= 0.0) {
        step.push_back(t);
        gs_forces.push_back(gs + forces);
        lists.push_back(fold + nn);
      }
    }
    Result r_step, r_ref, r_ratio, r_lists, r_rest;
    std::vector<double> rest;
    for (std::size_t k = 0; k < step.size(); ++k) rest.push_back(step[k] - gs_forces[k] - lists[k]);
    std::vector<double> ratio;
    for (std::size_t k = 0; k < step.size(); ++k) ratio.push_back(step[k] / gs_forces[k]);
    const auto fill = [](Result& r, std::vector<double> v) {
      r.iterations = static_cast<int>(v.size());
      if (v.empty()) return;
      std::sort(v.begin(), v.end());
      r.best = v.front();
      r.first = v[v.size() / 2];  // the median
      double sum = 0.0;
      for (double x : v) sum += x;
      r.mean = sum / static_cast<double>(v.size());
    };
    fill(r_step, step);
    fill(r_ref, gs_forces);
    fill(r_ratio, ratio);
    fill(r_lists, lists);
    fill(r_rest, rest);
    double sum_step = 0.0, sum_ref = 0.0;
    for (std::size_t k = 0; k < step.size(); ++k) {
      sum_step += step[k];
      sum_ref += gs_forces[k];
    }
    r_ratio.max_de = sum_ref > 0.0 ? sum_step / sum_ref : -1.0;  // the ratio of the sums
    r_step.allocs = step.empty() ? -1 : loop_allocs / static_cast<std::int64_t>(step.size() + 1);
    results()[key("md_step", "Si216_Gamma")] = r_step;
    results()[key("md_gs_forces", "Si216_Gamma")] = r_ref;
    results()[key("md_ratio", "Si216_Gamma")] = r_ratio;
    results()[key("md_lists", "Si216_Gamma")] = r_lists;
    results()[key("md_rest", "Si216_Gamma")] = r_rest;
    state.counters["step_over_gs_forces"] = r_ratio.max_de;
  }
  state.counters["atoms"] = si.n_atoms();
  state.counters["T_K"] = si.sys.ion_temperature;
}

// ---------------------------------------------------------------------------
// The floor: the fastest accurate bare LAPACK solve of the lowest n_states
// eigenpairs of the program's own H(k) and S(k), over routes and library
// thread counts
// ---------------------------------------------------------------------------

/// Library thread counts of the floor candidates and of the program's own solve beside them.
const std::vector<int> floor_threads = {1, 2, 4, 8};

/// What a candidate must reach to count: the residual and the S-orthonormality of its
/// eigenpairs (see lowest_pairs_accuracy) and the largest difference of its eigenvalues to
/// those of the program's own solve, eV.
constexpr double floor_residual_tol = 1e-12;
constexpr double floor_orthonormality_tol = 1e-9;
constexpr double floor_levels_tol = 1e-8;

/// After the first round a candidate is timed again only when it is accurate and within this
/// factor of the fastest accurate one of its k-point: the others cannot become the floor.
constexpr double floor_retry_factor = 1.3;

/// One route on one library thread count at one k-point.
struct Candidate {
  lowest_pairs_route route = lowest_pairs_route::divide_conquer;
  int threads = 1;
  /// the library computes eigenvectors on this route
  bool available = false;
  /// fastest seconds of the tries, infinity before the first
  double best = std::numeric_limits<double>::infinity();
  /// accuracy of the first solve
  pencil_accuracy acc;
  /// largest difference of the eigenvalues to the program's, eV
  double max_de = 0.0;
  bool accurate() const {
    return available && acc.residual <= floor_residual_tol &&
           acc.orthonormality <= floor_orthonormality_tol && max_de <= floor_levels_tol;
  }
};

/// The matrices of one k-point (a copy kept for the candidates, real or complex), the
/// program's own eigenvalues and solve times, and the candidates.
struct KpointFloor {
  bool real = true;
  /// order and number of pairs (n_states)
  int n = 0, m = 0;
  /// real H and S, (n, n)
  std::vector<double> h, s;
  /// complex H and S, (n, n) and the elements the complex reduction may read beyond
  std::vector<complex_t> hc, sc;
  /// the program's lowest m eigenvalues (its solve on one thread), eV
  std::vector<double> levels;
  /// the program's own in-place solve, fastest seconds per library thread count, and the
  /// accuracy of its first solve
  std::map<int, double> program;
  pencil_accuracy program_acc;
  std::vector<Candidate> candidates;
  bool program_accurate() const {
    return program_acc.residual <= floor_residual_tol &&
           program_acc.orthonormality <= floor_orthonormality_tol;
  }
};

/// Arrays of the candidates' solves of one scalar type: the matrices solved (n x n and the
/// elements beyond), eigenvalues (n) and eigenvectors (n x m); a route's work each.
template <class T>
struct FloorArrays {
  std::vector<T> a, b, z;
  std::vector<double> ev;
  std::map<lowest_pairs_route, lowest_pairs_work> work;
};

/// The routes the library lacks, found once in the benchmark's run.
lowest_pairs_lacking& lacking_routes() {
  static lowest_pairs_lacking l;
  return l;
}

/// Fastest accurate candidate time at the k-point, on `threads` library threads (0: any);
/// The program's own solve counts as well, being accurate.
double fastest(const KpointFloor& k, int threads = 0) {
  double t = std::numeric_limits<double>::infinity();
  for (const Candidate& c : k.candidates)
    if (c.accurate() && (threads == 0 || c.threads == threads)) t = std::min(t, c.best);
  if (k.program_accurate())
    for (const auto& [n, s] : k.program)
      if (threads == 0 || n == threads) t = std::min(t, s);
  return t;
}

/// One try of candidate c at k-point k (the copies of H and S not timed); on the first try
/// the accuracy is checked against the program's eigenvalues.
template <class T>
void try_candidate(KpointFloor& k, Candidate& c, FloorArrays<T>& f, const std::vector<T>& h,
                   const std::vector<T>& s) {
  lowest_pairs_work& w = f.work[c.route];
  c.available = lowest_pairs_prepare(w, lacking_routes(), c.route, k.n, k.m, !k.real);
  if (!c.available) return;
  std::copy(h.begin(), h.end(), f.a.begin());
  std::copy(s.begin(), s.end(), f.b.begin());
  int info = 0;
  double t = 0.0;
  {
    BlasThreads library(c.threads);
    t = seconds_of([&] { info = lowest_pairs_solve(w, f.a.data(), f.b.data(), f.ev.data(), f.z.data()); });
  }
  if (info != 0) {
    // A failed solve counts as inaccurate.
    c.acc.residual = std::numeric_limits<double>::infinity();
    return;
  }
  const bool first = !std::isfinite(c.best);
  c.best = std::min(c.best, t);
  if (!first) return;
  {
    BlasThreads library(8);
    c.acc = lowest_pairs_accuracy(k.n, k.m, h.data(), s.data(), f.ev.data(), f.z.data());
  }
  for (int i = 0; i < k.m; ++i)
    c.max_de = std::max(c.max_de,
                        std::abs(f.ev[static_cast<std::size_t>(i)] - k.levels[static_cast<std::size_t>(i)]));
}

/// On the first round a route is tried on the next thread count only while its time on the
/// last one is within this factor of the fastest accurate candidate so far: more threads on a
/// busy machine only wait for each other.
constexpr double floor_more_threads_factor = 1.5;

/// One round over the candidates of k-point k: on the first every candidate (but the larger
/// thread counts of a route that more threads made slow), then those that may still be the
/// fastest.
void floor_round(KpointFloor& k, FloorArrays<double>& fr, FloorArrays<complex_t>& fc, bool first) {
  const double best = fastest(k);
  const Candidate* last = nullptr;
  for (Candidate& c : k.candidates) {
    const bool slow_before =
        last != nullptr && last->route == c.route && !(last->best <= floor_more_threads_factor * fastest(k));
    last = &c;
    if (first && slow_before) continue;
    if (!first && (!c.accurate() || c.best > floor_retry_factor * best)) continue;
    if (k.real)
      try_candidate(k, c, fr, k.h, k.s);
    else
      try_candidate(k, c, fc, k.hc, k.sc);
  }
}

/// The program's own solve of k-point k (calc_eigen_real_as_complex_in_place or
/// calc_eigen_complex_in_place, as the ground-state step calls it) on each thread count of
/// `threads`, once each, the fastest of the rounds kept; on the first round the eigenvalues of
/// the solve on the first count are kept as k.levels. The arrays of the solves are kept, one set
/// for the real and one for the complex k-points, from call to call.
void program_solves(KpointFloor& k, Silicon& si, const std::vector<int>& threads, bool first,
                    std::unique_ptr<DenseWork>& real_work, std::unique_ptr<DenseWork>& complex_work) {
  const int n = k.n;
  const std::size_t nn = static_cast<std::size_t>(n) * n;
  std::unique_ptr<DenseWork>& work = k.real ? real_work : complex_work;
  if (!work) work = std::make_unique<DenseWork>(n, !k.real);
  DenseWork& d = *work;
  if (k.real) d.make_real(n);
  const auto load = [&] {
    if (k.real) {
      std::copy_n(k.h.data(), nn, d.hr.data());
      std::copy_n(k.s.data(), nn, d.sr.data());
    } else {
      std::copy_n(k.hc.data(), nn, d.h.data());
      std::copy_n(k.sc.data(), nn, d.s.data());
    }
  };
  double fastest_so_far = std::numeric_limits<double>::infinity();
  for (const int t : threads) {
    // As for the candidates: no more threads after a count that was slow.
    if (!first && (!k.program.contains(t) || k.program[t] > floor_more_threads_factor * fastest_so_far))
      break;
    load();
    BlasThreads library(t);
    const double s = seconds_of([&] {
      if (k.real)
        calc_eigen_real_as_complex_in_place(d.hr, &d.sr, n, d.w, &d.zr, k.m, load, si.es->diag_distr, d.diag);
      else
        calc_eigen_complex_in_place(d.h, &d.s, n, d.w, &d.z, k.m, load, si.es->diag_distr, d.diag);
    });
    k.program[t] = first ? s : std::min(k.program[t], s);
    fastest_so_far = std::min(fastest_so_far, k.program[t]);
    if (first && s > floor_more_threads_factor * fastest_so_far) break;
    if (first && t == threads.front()) {
      k.levels.assign(d.w.data(), d.w.data() + k.m);
      const BlasThreads checks(8);
      k.program_acc = k.real ? lowest_pairs_accuracy(n, k.m, k.h.data(), k.s.data(), d.w.data(), d.zr.data())
                             : lowest_pairs_accuracy(n, k.m, k.hc.data(), k.sc.data(), d.w.data(),
                                                     reinterpret_cast<const complex_t*>(d.z.data()));
    }
  }
}

/// Starts the library's threads for each count of `threads` before anything is timed on them
/// (the first call on a larger count starts its threads and their buffers): products of order
/// 512 on each count, the first time it is asked for.
void warm_up_library_threads(const std::vector<int>& threads) {
  static std::set<int> warm;
  constexpr int n = 512;
  std::vector<double> a(static_cast<std::size_t>(n) * n, 0.0), ev(n, 1.0);
  for (int i = 0; i < n; ++i) a[static_cast<std::size_t>(i) * (n + 1)] = 1.0;
  for (const int t : threads) {
    if (!warm.insert(t).second) continue;
    const BlasThreads library(t);
    for (int rep = 0; rep < 3; ++rep) lowest_pairs_accuracy(n, n, a.data(), a.data(), ev.data(), a.data());
  }
}

/// The matrices of every k-point of si as the ground-state step builds them (real where they
/// are real), each with its candidates on the thread counts `threads`.
std::vector<KpointFloor> kpoint_floors(Silicon& si, const std::vector<int>& threads) {
  const int n = si.n_dim();
  const std::size_t nn = static_cast<std::size_t>(n) * n;
  DenseWork d(n);
  std::vector<KpointFloor> ks;
  for (int ik = 1; ik <= si.kpt.n; ++ik) {
    assemble(si, ik, d);
    KpointFloor k;
    k.n = n;
    k.m = si.es->n_states;
    k.real = is_real_pencil(d, n);
    if (k.real) {
      k.h.resize(nn);
      k.s.resize(nn);
      for (std::size_t e = 0; e < nn; ++e) {
        k.h[e] = d.h.data()[e].real();
        k.s[e] = d.s.data()[e].real();
      }
    } else {
      const std::size_t size = nn + static_cast<std::size_t>(n) + 64;
      k.hc.assign(d.h.data(), d.h.data() + nn);
      k.sc.assign(d.s.data(), d.s.data() + nn);
      k.hc.resize(size);
      k.sc.resize(size);
    }
    for (const lowest_pairs_route r : lowest_pairs_routes)
      for (const int t : threads) {
        Candidate c;
        c.route = r;
        c.threads = t;
        k.candidates.push_back(c);
      }
    ks.push_back(std::move(k));
  }
  return ks;
}

/// Sizes the solve arrays of the candidates for order n and m pairs.
template <class T>
void shape(FloorArrays<T>& f, int n, int m) {
  const std::size_t nn = static_cast<std::size_t>(n) * n;
  f.a.assign(nn + static_cast<std::size_t>(n) + 64, T{});
  f.b.assign(nn + static_cast<std::size_t>(n) + 64, T{});
  f.z.assign(static_cast<std::size_t>(n) * m, T{});
  f.ev.assign(static_cast<std::size_t>(n), 0.0);
}

// ---------------------------------------------------------------------------
// The whole program: the korv binary on a silicon supercell, against the
// floor of the same H and S
// ---------------------------------------------------------------------------

/// Wall time, peak resident memory and exit status of one run of the binary.
struct ProcessFigure {
  double wall = 0.0;
  /// peak resident memory, MiB
  double peak_mib = 0.0;
  int status = -1;
};

/// Writes the input files of a static run with forces (and with `stress` the stress) of the
/// silicon supercell of cells[0] x cells[1] x cells[2] conventional cells, the ions at
/// silicon_sites, at the given reduced k-points (equal weights) into dir: "RADUZI",
/// "POSKORV", "KPTS" and "TBPARAM" (the parameter file of the benchmark, copied).
void write_korv_inputs(const std::filesystem::path& dir, std::array<int, 3> cells,
                       const std::vector<Vec>& k_frac, bool stress) {
  std::filesystem::create_directories(dir);
  const std::vector<Vec> sites = silicon_sites(cells);
  const int n = static_cast<int>(sites.size());
  {
    std::ofstream f(dir / "RADUZI");
    f << "system_name = Si" << n << " benchmark\n"
      << "number_of_ionic_steps = 0\n"
      << "elec_gs_algo = 2\n"
      << "sigma = 0.1\n"
      << "number_of_states = " << 2 * n + 4 << "\n"
      << "calc_forces = T\n"
      << "calc_stress = " << (stress ? "T" : "F") << "\n";
  }
  {
    std::ofstream f(dir / "POSKORV");
    f << "number_of_ions = " << n << "\n"
      << "a0 = 1.0\n"
      << "a_1 = " << fmt("(f12.6)", si_a0 * cells[0]) << " 0.0 0.0\n"
      << "a_2 = 0.0 " << fmt("(f12.6)", si_a0 * cells[1]) << " 0.0\n"
      << "a_3 = 0.0 0.0 " << fmt("(f12.6)", si_a0 * cells[2]) << "\n"
      << "positions = unit\n";
    for (const Vec& r : sites) f << fmt("(3f17.12)", r[0], r[1], r[2]) << "\n";
  }
  {
    std::ofstream f(dir / "KPTS");
    f << k_frac.size() << "\n";
    for (const Vec& k : k_frac) f << fmt("(4f12.6)", k[0], k[1], k[2], 1.0) << "\n";
  }
  std::filesystem::copy_file(std::string(KORV_SOURCE_DIR) + "/tests/data/Si_sp.par", dir / "TBPARAM",
                             std::filesystem::copy_options::overwrite_existing);
}

/// Runs the korv binary (fixed path, no shell) in dir with OMP_NUM_THREADS =
/// threads, its standard output and error into the file "stdout" there. The
/// child is spawned without a copy of this process's page tables, and its end
/// is seen the moment it comes (a pidfd polled between the memory readings),
/// so the wall time is the child's own, not the harness's.
ProcessFigure run_korv(const std::filesystem::path& dir, int threads) {
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e)
    if (!std::string_view(*e).starts_with("OMP_NUM_THREADS=")) env_text.emplace_back(*e);
  env_text.push_back("OMP_NUM_THREADS=" + std::to_string(threads));
  std::vector<char*> env;
  for (std::string& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  const std::string exe = KORV_EXE;
  const std::string out = (dir / "stdout").string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  char* argv[] = {const_cast<char*>("korv"), nullptr};
  ProcessFigure fig;
  pid_t pid = -1;
  const auto t0 = std::chrono::steady_clock::now();
  const int spawned = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, env.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return fig;
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  // The peak resident memory of the child's own image: its "VmHWM", read
  // every 5 ms until it ends (its rusage would count what a child of this
  // large process held before exec).
  const std::string status_file = "/proc/" + std::to_string(pid) + "/status";
  double peak_kb = 0.0;
  for (;;) {
    if (pidfd >= 0) {
      pollfd p{pidfd, POLLIN, 0};
      if (poll(&p, 1, 0) > 0) break;
    } else {
      siginfo_t info{};
      if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
          info.si_pid == pid)
        break;
    }
    // Read only while the child is korv.
    std::ifstream in(status_file);
    bool is_korv = false;
    for (std::string l; std::getline(in, l);) {
      if (l.starts_with("Name:"))
        is_korv = l.substr(5).find_first_not_of(" \t") != std::string::npos &&
                  l.substr(l.find_first_not_of(" \t", 5)) == "korv";
      if (is_korv && l.starts_with("VmHWM:")) peak_kb = std::max(peak_kb, std::atof(l.c_str() + 6));
    }
    if (pidfd >= 0) {
      pollfd p{pidfd, POLLIN, 0};
      if (poll(&p, 1, 5) > 0) break;
    } else {
      usleep(5000);
    }
  }
  fig.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  int status = 0;
  const pid_t done = waitpid(pid, &status, 0);
  if (pidfd >= 0) close(pidfd);
  if (done != pid) {
    fig.wall = 0.0;
    return fig;
  }
  fig.peak_mib = peak_kb / 1024.0;
  fig.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return fig;
}

/// One case of the floor, and of the whole program unless `threads` is empty.
struct WholeCase {
  std::string name;
  std::array<int, 3> cells;
  const std::vector<Vec>* k_frac;
  /// OMP_NUM_THREADS of the korv runs (none: the floor alone)
  std::vector<int> threads;
  /// the korv runs compute the stress as well as the forces
  bool stress = false;
  /// library thread counts of the floor candidates and of the program's own solve
  const std::vector<int>* floor_threads = &korv::bench::floor_threads;
};

struct WholeFigures {
  /// fastest korv run per thread count
  std::map<int, ProcessFigure> runs;
  /// the floor of every k-point (the matrices released once measured)
  std::vector<KpointFloor> kpoints;
  /// order of the matrices and number of states
  int n = 0, m = 0;
  /// the dense minimum: H, S and eigenvectors (n x n) of every k-point, MiB
  double minimum_mib = 0.0;
  /// load average (1 min) before and after the case
  double load_before = 0.0, load_after = 0.0;

  /// The floor: the fastest accurate candidate of each k-point (any route and thread count), summed.
  double floor() const {
    double t = 0.0;
    for (const KpointFloor& k : kpoints) t += fastest(k);
    return t;
  }
  /// The fastest accurate candidates on `threads` library threads, summed over the k-points.
  double floor_at(int threads) const {
    double t = 0.0;
    for (const KpointFloor& k : kpoints) t += fastest(k, threads);
    return t;
  }
  /// The fastest korv run over its thread counts, and that count.
  std::pair<int, double> best_run() const {
    std::pair<int, double> b{0, std::numeric_limits<double>::infinity()};
    for (const auto& [t, f] : runs)
      if (f.wall < b.second) b = {t, f.wall};
    return b;
  }
};

std::map<std::string, WholeFigures>& whole_results() {
  static std::map<std::string, WholeFigures> r;
  return r;
}

/// The load average of the last minute, from /proc/loadavg (-1 when unreadable).
double load_average() {
  std::ifstream in("/proc/loadavg");
  double l = -1.0;
  in >> l;
  return l;
}

/// Rounds of each case, of which the fastest try counts: the machine may be shared, and the
/// korv runs and the floor candidates take turns within each round.
int rounds_for_order(int n) { return n >= 2000 ? 2 : 3; }

/// A case: its matrices and the program's own solves, then rounds of the korv runs (one on
/// each thread count) and of the floor candidates, so that both sides of each ratio are
/// measured side by side.
void bm_whole_process(benchmark::State& state, const WholeCase& c) {
  WholeFigures& w = whole_results()[c.name];
  for (auto _ : state) {
    w.load_before = load_average();
    const std::filesystem::path dir = std::filesystem::current_path() / ("whole_" + c.name);
    if (!c.threads.empty()) write_korv_inputs(dir, c.cells, *c.k_frac, c.stress);
    std::unique_ptr<Silicon> si = make_silicon(c.cells, *c.k_frac);
    w.n = si->n_dim();
    w.m = si->es->n_states;
    w.kpoints = kpoint_floors(*si, *c.floor_threads);
    std::unique_ptr<DenseWork> real_work, complex_work;
    warm_up_library_threads(*c.floor_threads);
    w.minimum_mib = 0.0;
    for (KpointFloor& k : w.kpoints) {
      program_solves(k, *si, *c.floor_threads, true, real_work, complex_work);
      w.minimum_mib += 3.0 * (k.real ? 8.0 : 16.0) * static_cast<double>(w.n) * w.n / 1048576.0;
    }
    FloorArrays<double> fr;
    FloorArrays<complex_t> fc;
    for (const KpointFloor& k : w.kpoints) {
      if (k.real && fr.a.empty()) shape(fr, w.n, w.m);
      if (!k.real && fc.a.empty()) shape(fc, w.n, w.m);
    }
    for (int round = 0; round < rounds_for_order(w.n); ++round) {
      // As for the floor's candidates: more threads only after a count that was not slow.
      double fastest_run = std::numeric_limits<double>::infinity();
      for (const int t : c.threads) {
        if (round > 0 && !w.runs.contains(t)) break;
        if (round == 0 && !w.runs.empty() &&
            w.runs.rbegin()->second.wall > floor_more_threads_factor * fastest_run)
          break;
        const ProcessFigure f = run_korv(dir, t);
        if (f.status != 0)
          fatal_error("the korv run in " + dir.string() + " failed", f.status, "bm_whole_process",
                      "korv_bench");
        if (!w.runs.contains(t) || f.wall < w.runs[t].wall) w.runs[t] = f;
        fastest_run = std::min(fastest_run, w.runs[t].wall);
      }
      for (KpointFloor& k : w.kpoints) {
        if (round > 0) program_solves(k, *si, *c.floor_threads, false, real_work, complex_work);
        floor_round(k, fr, fc, round == 0);
      }
    }
    for (KpointFloor& k : w.kpoints) {
      k.h = {};
      k.s = {};
      k.hc = {};
      k.sc = {};
    }
    w.load_after = load_average();
    state.SetIterationTime(w.floor());
  }
  state.counters["floor_s"] = w.floor();
  for (const auto& [t, f] : w.runs) {
    state.counters["wall_s_" + std::to_string(t) + "t"] = f.wall;
    state.counters["peak_MiB_" + std::to_string(t) + "t"] = f.peak_mib;
  }
}

/// The cases of the whole program: bare silicon at the zone centre on 1 to 8 threads, and four
/// k-points of equal weight (none at the zone centre, then one there) on 1 and 4 threads.
const WholeCase whole_216_gamma{"Si216_Gamma", {3, 3, 3}, &k_gamma, {1, 2, 4, 8}};
const WholeCase whole_512_gamma{"Si512_Gamma", {4, 4, 4}, &k_gamma, {1, 2, 4, 8}};
const WholeCase whole_1000_gamma{"Si1000_Gamma", {5, 5, 5}, &k_gamma, {1, 2, 4, 8}};
const WholeCase whole_64_4k{"Si64_4k", {2, 2, 2}, &k_four_equal, {1, 4}, true};
const WholeCase whole_216_4k{"Si216_4k", {3, 3, 3}, &k_four_equal, {1, 4}, true};
const WholeCase whole_216_4k_gamma{"Si216_4k_G", {3, 3, 3}, &k_four, {1, 4}, true};
const std::array<const WholeCase*, 6> whole_cases = {&whole_216_gamma, &whole_512_gamma, &whole_1000_gamma,
                                                     &whole_64_4k,     &whole_216_4k,    &whole_216_4k_gamma};

/// Library thread counts of the floor tables.
const std::vector<int> table_threads = {1, 2, 3, 4, 6, 8};

// ---------------------------------------------------------------------------
// Registration and summary
// ---------------------------------------------------------------------------

/// Registers the default set, and with `heavy` (a filter chooses) the floor tables and the
/// 1000-atom case of the whole program too.
void register_all(bool heavy) {
  const auto add = [](const std::string& name, int iterations, std::function<void(benchmark::State&)> f) {
    benchmark::RegisterBenchmark(name.c_str(), f)
        ->Iterations(iterations)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  };
  if (heavy) {
    // 0. The floor tables (minutes each at the larger sizes): the candidates and the program's
    // own solve on 1 to 8 library threads, real at the zone centre and complex at the general
    // k-point; run only when a --benchmark_filter selects them, e.g. --benchmark_filter=floor/real.
    static std::vector<WholeCase> tables;
    if (tables.empty()) {
      const std::array<std::array<int, 3>, 7> sizes = {std::array{2, 2, 2}, {2, 2, 4}, {3, 3, 3}, {2, 4, 4},
                                                       {4, 4, 4},           {4, 4, 6}, {5, 5, 5}};
      for (const bool complex : {false, true})
        for (const auto& z : sizes) {
          const int atoms = 8 * z[0] * z[1] * z[2];
          tables.push_back(
              WholeCase{std::string("floor/") + (complex ? "complex/" : "real/") + std::to_string(atoms),
                        z,
                        complex ? &k_general : &k_gamma,
                        {},
                        false,
                        &table_threads});
        }
    }
    for (const WholeCase& c : tables)
      add(c.name + "/", 1, [&c](benchmark::State& st) { bm_whole_process(st, c); });
  }
  // 1. One general k-point: build, assembly and solve.
  struct Sized {
    const SystemSpec* spec;
    int build_iters;
    int solve_iters;
  };
  for (const Sized& z : {Sized{&si64_k, 50, 5}, Sized{&si216_k, 30, 3}, Sized{&si512_k, 20, 1}}) {
    const SystemSpec& sp = *z.spec;
    add("build_hs/" + sp.name, z.build_iters, [&sp](benchmark::State& st) { bm_build(st, sp); });
    add("assemble_hs/" + sp.name, z.build_iters, [&sp](benchmark::State& st) { bm_assembly(st, sp); });
    add("solve_chosen/" + sp.name, z.solve_iters,
        [&sp](benchmark::State& st) { bm_solve(st, sp, Solver::chosen, "solve_chosen"); });
  }
  // 2. and 3. 512 atoms at Gamma: the step, its forces and stress, then the program's solves.
  const SystemSpec& g = si512_gamma;
  add("gs_calc/" + g.name, 2, [&g](benchmark::State& st) { bm_ground_state(st, g); });
  add("forces_stress/" + g.name, 3, [&g](benchmark::State& st) { bm_forces_stress(st, g); });
  add("solve_chosen/" + g.name, 2,
      [&g](benchmark::State& st) { bm_solve(st, g, Solver::chosen, "solve_chosen"); });
  add("solve_chosen_real/" + g.name, 1,
      [&g](benchmark::State& st) { bm_solve(st, g, Solver::chosen_real, "solve_chosen_real"); });
  // 2. 216 atoms at four k-points, the zone centre among them.
  const SystemSpec& f = si216_4k;
  add("gs_calc/" + f.name, 3, [&f](benchmark::State& st) { bm_ground_state(st, f); });
  add("solve_chosen/" + f.name, 3,
      [&f](benchmark::State& st) { bm_solve(st, f, Solver::chosen, "solve_chosen"); });
  // The same step with forces and stress on one and on four threads.
  add("step_threads/" + f.name, 3, [&f](benchmark::State& st) { bm_step_threads(st, f, {1, 4}); });
  // 4. A molecular-dynamics step of 216 atoms at Gamma.
  add("md_step/Si216_Gamma", 1, [](benchmark::State& st) { bm_md_step(st); });
  // 5. The whole program against the floor of its matrices; the 1000-atom case (some ten minutes
  // on one thread, its floor included) only when a filter selects it.
  for (const WholeCase* c : whole_cases)
    if (c != &whole_1000_gamma || heavy)
      add("whole_process/" + c->name, 1, [c](benchmark::State& st) { bm_whole_process(st, *c); });
}

const Result* find(const std::string& what, const std::string& sys) {
  const auto it = results().find(key(what, sys));
  return it == results().end() ? nullptr : &it->second;
}

std::string secs(const Result* r, int w = 11, int d = 4) {
  if (r == nullptr) return std::string(static_cast<std::size_t>(w - 1), ' ') + "-";
  return fmt_fixed(r->best, w, d);
}

std::string ratio_str(double v, bool ok, int w = 9, int d = 4) {
  if (!ok) return std::string(static_cast<std::size_t>(w - 1), ' ') + "-";
  return fmt_fixed(v, w, d);
}

/// Seconds, or "-" where there are none (infinite: no accurate candidate).
std::string time_str(double v, int w, int d) { return ratio_str(v, std::isfinite(v) && v > 0.0, w, d); }

std::string allocs_str(std::int64_t n, int w) {
  if (n < 0) return std::string(static_cast<std::size_t>(w - 1), ' ') + "-";
  return fmt_int(n, w);
}
std::string allocs_str(const Result* r, int w) { return allocs_str(r ? r->allocs : -1, w); }
std::string allocs_first_str(const Result* r, int w) { return allocs_str(r ? r->allocs_first : -1, w); }

std::string de_str(const Result* r) {
  if (r == nullptr || r->max_de < 0.0) return "         -";
  return fmt("(es10.1)", r->max_de);
}

std::string verdict(bool met) { return met ? "met" : "NOT met"; }

void line(const std::string& s) { write_line(stdout_unit, s); }

/// The title and the neighbour counts of the in-process systems.
void print_header() {
  line("");
  line(
      "KORV benchmark summary: diamond Si, a = 5.431 Angstrom, sp non-orthogonal model "
      "tests/data/Si_sp.par,");
  line(fmt("(a,f5.3,a)", " every ion displaced at random from its site (", thermal_displacement,
           " Angstrom per component, a fixed seed)"));
  line("(wall-clock seconds, one thread unless said otherwise, fastest of the iterations shown above;");
  line(" allocations: C++ operator new calls of the first call / of a repeat; LAPACK's own workspace,");
  line(" taken with malloc, is not seen; memory in MiB, 1048576 bytes)");
  for (const auto& [name, sys] : systems()) {
    if (!sys) continue;
    int nn_min = 1 << 30, nn_max = 0;
    for (int i = 1; i <= sys->n_atoms(); ++i) {
      nn_min = std::min(nn_min, sys->box.ions.nn_list(i).n);
      nn_max = std::max(nn_max, sys->box.ions.nn_list(i).n);
    }
    line(fmt("(a,a,a,f7.4,a,i0,a,i0,a,i0,a,i0)", "  ", name, ": model cut-off ", sys->model.r_cut_max,
             " Angstrom, neighbours per ion ", nn_min, "..", nn_max, ", image cells ", sys->box.ic_list.n,
             ", n_dim ", sys->n_dim()));
  }
}

/// 1. Build, assembly and solve at one general k-point.
void print_kpoint_build() {
  line("");
  line("1. One general k-point (0.3, 0.1, 0.2) of the supercell; solve = the program's solve (in place,");
  line("   the lowest n_states eigenpairs)");
  line(
      "   atoms  n_dim    build s  assembly s     solve s  (b+a)/solve  build us/atom  allocs b+a  allocs "
      "solve");
  const std::array<std::pair<int, const SystemSpec*>, 3> sizes = {
      std::pair{64, &si64_k}, std::pair{216, &si216_k}, std::pair{512, &si512_k}};
  for (const auto& [atoms, spec] : sizes) {
    const Result* b = find("build", spec->name);
    const Result* a = find("assembly", spec->name);
    const Result* s = find("solve_chosen", spec->name);
    const bool all = b && a && s;
    line("  " + fmt_int(atoms, 6) + fmt_int(4 * atoms, 7) + secs(b, 11, 5) + secs(a, 12, 5) + secs(s, 12, 4) +
         ratio_str(all ? (b->best + a->best) / s->best : 0.0, all, 13) +
         ratio_str(b ? b->best / atoms * 1e6 : 0.0, b != nullptr, 15, 2) + allocs_first_str(b, 7) + " /" +
         allocs_str(b, 3) + allocs_str(s, 14));
  }
  const Result* b = find("build", si512_k.name);
  const Result* a = find("assembly", si512_k.name);
  const Result* s = find("solve_chosen", si512_k.name);
  if (b && a && s) {
    const double r = (b->best + a->best) / s->best;
    line(fmt("(a,f7.4,a,a)", "   goal (build+assembly)/solve <= 0.10 at 512 atoms:", r, "  ",
             verdict(r <= 0.10)));
  }
  const Result* b64 = find("build", si64_k.name);
  const Result* b216 = find("build", si216_k.name);
  if (b && b216) {
    const double p = std::log(b->best / b216->best) / std::log(512.0 / 216.0);
    line(fmt("(a,f6.3,a,a)", "   goal build time linear in atoms: exponent 216 -> 512 atoms", p,
             " (1 = linear; met up to 1.15)  ", verdict(p <= 1.15)));
  }
  if (b && b64) {
    const double p = std::log(b->best / b64->best) / std::log(8.0);
    line(fmt("(a,f6.3,a)", "   exponent 64 -> 512 atoms", p,
             " (the 64-atom cell is smaller than the cut-off sphere: several images per pair)"));
  }
}

/// 2. The ground-state step beside the program's solves of its matrices, and the step with
/// forces on one and on four threads.
void print_ground_state() {
  line("");
  line("2. Ground-state step (gs_calc, eigenvectors, no forces) beside the program's solves of the same");
  line("   matrices (in place, the lowest n_states eigenpairs), summed over the k-points, each on the path");
  line("   the step takes (real where H(k) and S(k) are real, as at Gamma); first = the first gs_calc of");
  line("   the run (fresh memory)");
  line("   system       k-pts n_dim  gs_calc s   chosen s  gs/chosen  allocs gs  dE chosen");
  for (const SystemSpec* spec : {&si512_gamma, &si216_4k}) {
    const Result* gs = find("gs_calc", spec->name);
    const Result* ch = find("solve_chosen", spec->name);
    const int n_k = static_cast<int>(spec->k_frac->size());
    const int n_dim = 32 * spec->n_cells * spec->n_cells * spec->n_cells;
    std::string name = spec->name;
    name.resize(13, ' ');
    line("   " + name + fmt_int(n_k, 5) + fmt_int(n_dim, 6) + secs(gs, 11, 3) + secs(ch, 11, 3) +
         ratio_str(gs && ch ? gs->best / ch->best : 0.0, gs && ch, 11) + allocs_first_str(gs, 6) + " /" +
         allocs_str(gs, 3) + de_str(ch));
  }
  for (const SystemSpec* spec : {&si512_gamma, &si216_4k}) {
    const Result* gs = find("gs_calc", spec->name);
    const Result* ch = find("solve_chosen", spec->name);
    if (!gs || !ch) continue;
    line(fmt("(a,a,a,f8.3,a,i0,a,f8.3,a,i0,a,f8.3,a)", "   ", spec->name, ": gs_calc first", gs->first,
             " s, mean of ", gs->iterations, " runs", gs->mean, " s; chosen solves mean of ", ch->iterations,
             " runs", ch->mean, " s"));
    line(fmt("(a,a,a,f6.3,a,a)", "   goal gs_calc <= 1.15 x chosen solves, ", spec->name, ":",
             gs->best / ch->best, "  ", verdict(gs->best / ch->best <= 1.15)));
  }
  if (const Result* cr = find("solve_chosen_real", si512_gamma.name))
    line("   Si512_Gamma as real matrices built by calc_hs_real and get_hs_ij_real: chosen real driver" +
         secs(cr, 8, 3) + " s, dE " + de_str(cr) + " eV");
  const Result* one = find("step_threads_1", si216_4k.name);
  const Result* four = find("step_threads_4", si216_4k.name);
  if (one && four)
    line(fmt("(a,a,a,i0,a,f7.3,a,f7.3,a,f6.3,a)", "   ", si216_4k.name,
             " step with forces and stress in this process (fastest of ", one->iterations,
             ", after a first step on each count): 1 thread", one->best, " s, 4 threads", four->best, " s (",
             one->best / four->best, " x), numbers identical"));
}

/// 3. Forces and stress against the solve.
void print_forces() {
  line("");
  line("3. Forces and stress (forces_calc with calc_stress), 512 atoms at Gamma");
  const Result* fs = find("forces_stress", si512_gamma.name);
  const Result* ch = find("solve_chosen", si512_gamma.name);
  line("   forces+stress s" + secs(fs, 9, 3) + "   chosen solve s" + secs(ch, 9, 3) + "   allocs" +
       allocs_first_str(fs, 5) + " /" + allocs_str(fs, 3));
  if (fs)
    line(fmt("(a,i0,a,f8.3,a,f8.3,a)", "   forces+stress mean of ", fs->iterations, " runs", fs->mean,
             " s; first call", fs->first, " s"));
  if (fs && ch)
    line(fmt("(a,f7.4,a,a)", "   goal forces+stress <= 0.25 x solve:", fs->best / ch->best, "  ",
             verdict(fs->best / ch->best <= 0.25)));
}

/// 4. A molecular-dynamics step beside its ground state and forces.
void print_md_step() {
  line("");
  line("4. Molecular dynamics, 216 atoms at Gamma, Stoermer Verlet, 1 fs, 300 K, " + fmt_int(md_steps, 0) +
       " steps through the ionic main loop");
  line("   and the status output; processor seconds from the program's own timing lines: a whole step");
  line("   (move, fold, neighbour lists, phases, ground state, forces, energies, status output and files)");
  line("   beside the ground state (gs_calc) and forces (calc_ionic_forces) of the same step");
  const Result* st = find("md_step", "Si216_Gamma");
  const Result* gf = find("md_gs_forces", "Si216_Gamma");
  const Result* ra = find("md_ratio", "Si216_Gamma");
  if (st && gf && ra && ra->iterations > 0) {
    line(fmt("(a,f8.4,a,f8.4,a,f8.4,a)", "   MD step s: fastest", st->best, "  median", st->first, "  mean",
             st->mean, ""));
    line(fmt("(a,f8.4,a,f8.4,a,f8.4,a)", "   gs_calc+forces s: fastest", gf->best, "  median", gf->first,
             "  mean", gf->mean, ""));
    line(fmt("(a,f7.4,a,f7.4,a,f7.4)", "   step / (gs_calc+forces) of each step: smallest", ra->best,
             "  median", ra->first, "  of the sums", ra->max_de));
    const Result* li = find("md_lists", "Si216_Gamma");
    const Result* re = find("md_rest", "Si216_Gamma");
    if (li && re)
      line(fmt("(a,f8.5,a,f8.5,a)", "   the rest of a step (median): fold and neighbour lists", li->first,
               " s; phases, energies, status output, move", re->first, " s"));
    line(fmt("(a,f7.4,a,a)", "   goal MD step <= 1.02 x its gs_calc+forces (median):", ra->first, "  ",
             verdict(ra->first <= 1.02)));
    line("   C++ allocations per step (loop, status output included):" + allocs_str(st, 8));
  } else {
    line("   -");
  }
  auto it = systems().find("Si216_Gamma_md");
  if (it != systems().end() && it->second) {
    const int n = it->second->n_atoms();
    // The loop's own storage: the unwrapping vectors (3 N) and dt^2 c2 / m
    // (N); the three time levels of positions, velocities and forces exist
    // from the start (the static step has them too).
    line(fmt("(a,i0,a,f6.1,a,i0,a,f6.1,a)", "   memory beyond the static step: the integrator's ", 4 * n,
             " reals (", 4.0 * n * 8 / 1024.0, " KiB); the time levels of r, v, f: ", 27 * n, " reals (",
             27.0 * n * 8 / 1024.0, " KiB)"));
  }
}

/// The floor of one case: each route's time on each library thread count (summed over the
/// k-points; "-" where it did not reach the accuracy), its accuracy, and the program's own
/// solve beside them.
void print_floor_table(const std::string& name, const WholeFigures& w, const std::vector<int>& threads) {
  if (w.kpoints.empty()) return;
  int n_real = 0;
  for (const KpointFloor& k : w.kpoints) n_real += k.real ? 1 : 0;
  line(fmt("(a,a,a,i0,a,i0,a,i0,a,i0,a,f6.2,a,f6.2)", "   ", name, ": n_dim ", w.n, ", n_states ", w.m, ", ",
           static_cast<int>(w.kpoints.size()), " k-point(s), ", n_real, " real; load", w.load_before, " ->",
           w.load_after));
  std::string head = "     route            ";
  for (const int t : threads) head += fmt_int(t, 6) + " thr";
  line(head + "    resid     orth  dE eV");
  for (const lowest_pairs_route r : lowest_pairs_routes) {
    std::string label = lowest_pairs_route_name(r);
    label.resize(17, ' ');
    std::string row = "     " + label;
    pencil_accuracy acc;
    double de = 0.0;
    bool available = false;
    for (const int t : threads) {
      double sum = 0.0;
      for (const KpointFloor& k : w.kpoints)
        for (const Candidate& c : k.candidates)
          if (c.route == r && c.threads == t) {
            available = available || c.available;
            sum += c.accurate() ? c.best : std::numeric_limits<double>::infinity();
            acc.residual = std::max(acc.residual, c.acc.residual);
            acc.orthonormality = std::max(acc.orthonormality, c.acc.orthonormality);
            de = std::max(de, c.max_de);
          }
      row += time_str(sum, 10, 3);
    }
    if (!available) {
      line("     " + label + "   not available with eigenvectors in this LAPACK");
      continue;
    }
    line(row + fmt("(2es9.1,es7.0)", acc.residual, acc.orthonormality, de));
  }
  std::string prog = "     program's solve  ";
  for (const int t : threads) {
    double sum = 0.0;
    for (const KpointFloor& k : w.kpoints)
      sum += k.program.contains(t) ? k.program.at(t) : std::numeric_limits<double>::infinity();
    prog += time_str(sum, 10, 3);
  }
  pencil_accuracy acc;
  for (const KpointFloor& k : w.kpoints) {
    acc.residual = std::max(acc.residual, k.program_acc.residual);
    acc.orthonormality = std::max(acc.orthonormality, k.program_acc.orthonormality);
  }
  line(prog + fmt("(2es9.1)", acc.residual, acc.orthonormality));
  std::string fl = "     floor            ";
  for (const int t : threads) fl += time_str(w.floor_at(t), 10, 3);
  line(fl + fmt("(a,f8.3,a)", "   best", w.floor(), " s"));
}

/// 5. The whole program against the floor of its matrices, and the floor of each case.
void print_whole_program() {
  line("");
  line("5. The whole program: the korv binary (static run with forces, the stress too with several");
  line("   k-points, sigma 0.1 eV, 2 N + 4 states; OMP_NUM_THREADS as given; fastest of the rounds) against");
  line(
      "   the floor: the fastest accurate solve of the lowest n_states eigenpairs of the same H and S (a "
      "bare");
  line(
      "   LAPACK route of 6. or the program's own solve, any library thread count, summed over the "
      "k-points,");
  line("   real where the matrices are real), the korv runs and the solves taking turns in each round;");
  line("   peak = peak resident memory of the process (its VmHWM, read every 5 ms), minimum = H, S and");
  line("   eigenvectors of every k-point; a thread count runs only while the one before it took at most");
  line(fmt("(a,f3.1,a)", "   ", floor_more_threads_factor, " x the fastest so far"));
  line("   system        threads   wall s  floor s  wall/floor  peak MiB  minimum MiB  peak/minimum");
  for (const auto& [name, w] : whole_results()) {
    if (w.runs.empty()) continue;
    std::string label = name;
    label.resize(14, ' ');
    for (const auto& [t, f] : w.runs)
      line("   " + label + fmt_int(t, 8) + fmt_fixed(f.wall, 9, 3) + time_str(w.floor(), 9, 3) +
           fmt_fixed(f.wall / w.floor(), 12, 3) + fmt_fixed(f.peak_mib, 10, 1) +
           fmt_fixed(w.minimum_mib, 13, 1) + fmt_fixed(f.peak_mib / w.minimum_mib, 14, 2));
  }
  line("");
  line(
      "6. The floor of each case: seconds of each route (Cholesky reduction potrf + sygst/hegst, the "
      "standard");
  line("   step named, back substitution of the n_states vectors) on each library thread count, fastest of");
  line(fmt("(a,es7.0,a,es7.0,a,es7.0,a)", "   the rounds, counted when residual <=", floor_residual_tol,
           ", orthonormality <=", floor_orthonormality_tol, " and eigenvalues within", floor_levels_tol,
           " eV of"));
  line("   the program's; D&C = tridiagonal reduction, divide and conquer, the wanted vectors carried back;");
  line("   MRRR and bisection find the lowest n_states pairs only; 2-stage = the two-stage reduction;");
  line("   - = not accurate, or not tried: a route (and the program's solve) goes on to more threads only");
  line(fmt("(a,f3.1,a)", "   while its time stays within ", floor_more_threads_factor,
           " x the fastest so far, and is timed again only while it may be the floor"));
  for (const auto& [name, w] : whole_results()) {
    const auto c = std::find_if(whole_cases.begin(), whole_cases.end(),
                                [&](const WholeCase* x) { return x->name == name; });
    print_floor_table(name, w, c != whole_cases.end() ? *(*c)->floor_threads : table_threads);
  }
}

/// The goals of the whole program, each stated as met or not.
void print_goals() {
  line("");
  line("7. Goals of the whole program");
  const auto figures = [](const std::string& name) -> const WholeFigures* {
    const auto it = whole_results().find(name);
    return it == whole_results().end() || it->second.runs.empty() ? nullptr : &it->second;
  };
  for (const auto& [name, goal] :
       {std::pair{whole_216_gamma.name, 1.3}, std::pair{whole_512_gamma.name, 1.15},
        std::pair{whole_1000_gamma.name, 1.05}}) {
    const WholeFigures* w = figures(name);
    if (w == nullptr) continue;
    const auto [t, wall] = w->best_run();
    const double r = wall / w->floor();
    line(fmt("(a,a,a,i0,a,f4.2,a,f6.3,a,a)", "   goal ", name, " whole run on its best thread count (", t,
             ") <= ", goal, " x the floor:", r, "  ", verdict(r <= goal)));
  }
  const auto speed_up = [&](const std::string& name, int threads, double goal) {
    const WholeFigures* w = figures(name);
    if (w == nullptr || !w->runs.contains(1)) return;
    if (!w->runs.contains(threads)) {
      line(fmt("(a,a,a,i0,a)", "   goal ", name, " whole run on ", threads,
               " threads: NOT met (not run: fewer threads were already slower than one)"));
      return;
    }
    const double r = w->runs.at(1).wall / w->runs.at(threads).wall;
    line(fmt("(a,a,a,i0,a,f4.2,a,f6.3,a,a)", "   goal ", name, " whole run on ", threads,
             " threads >= ", goal, " x faster than on 1:", r, "  ", verdict(r >= goal)));
  };
  speed_up(whole_216_gamma.name, 4, 1.5);
  speed_up(whole_64_4k.name, 4, 3.2);
  speed_up(whole_216_4k.name, 4, 3.5);
  speed_up(whole_216_4k_gamma.name, 4, 3.0);
  for (const auto& [name, w] : whole_results()) {
    if (w.runs.empty()) continue;
    const double one = w.runs.begin()->second.wall;
    int slower = 0;
    for (const auto& [t, f] : w.runs)
      if (f.wall > one) slower = t;
    if (slower > 0) line(fmt("(a,a,a,i0,a)", "   ", name, ": slower on ", slower, " threads than on one"));
  }
  if (const WholeFigures* w = figures(whole_216_4k.name); w && w->runs.contains(1) && w->runs.contains(4)) {
    const double r = w->runs.at(4).peak_mib / w->runs.at(1).peak_mib;
    line(fmt("(a,a,a,f6.3,a,a)", "   goal ", whole_216_4k.name, " peak memory on 4 threads <= 1.5 x on 1:", r,
             "  ", verdict(r <= 1.5)));
  }
  if (const WholeFigures* w = figures(whole_216_gamma.name); w && w->runs.contains(1)) {
    const double r = w->runs.at(1).peak_mib / w->minimum_mib;
    line(fmt("(a,a,a,f6.3,a,a)", "   goal ", whole_216_gamma.name,
             " one thread: peak memory <= 2 x minimum:", r, "  ", verdict(r <= 2.0)));
  }
}

void print_summary() {
  print_header();
  print_kpoint_build();
  print_ground_state();
  print_forces();
  print_md_step();
  print_whole_program();
  print_goals();
  line(fmt("(a,f9.1,a)", "   peak resident memory of this benchmark process:", own_peak_mib(), " MiB"));
  line(fmt("(a,f6.2)", "   load average (1 min) at the end of the run:", load_average()));
  // The library picks its kernels for the processor unless the environment
  // names them; the figures depend on which.
  const char* asked = std::getenv("OPENBLAS_CORETYPE");
  line(std::string("   OpenBLAS kernels: ") + blas_kernel_name() +
       (asked != nullptr ? std::string(" (OPENBLAS_CORETYPE=") + asked + " in the environment)"
                         : std::string(" (the library's choice for this processor)")));
  flush_unit(stdout_unit);
}

}  // namespace
}  // namespace korv::bench

int main(int argc, char** argv) {
  using namespace korv;
  // The heavy cases are registered only when a filter chooses among them.
  bool filtered = false;
  for (int i = 1; i < argc; ++i)
    filtered = filtered || std::string_view(argv[i]).starts_with("--benchmark_filter");
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // The run files (OUTKORV, ERRKORV, timings) go to a directory of their own.
  const std::filesystem::path run_dir = KORV_BENCH_RUN_DIR;
  std::filesystem::create_directories(run_dir);
  std::filesystem::current_path(run_dir);
  int status = 0;
  try {
    open_units();
    // The measurements inside this process run on one thread, as the bare
    // solves they are set beside (the driver tables and the korv runs set
    // their own thread counts).
    set_thread_count(1);
    bench::register_all(filtered);
    benchmark::RunSpecifiedBenchmarks();
    bench::print_summary();
  } catch (const ProgramStop&) {
    write_line(stdout_unit, "korv_bench stopped: see " + (run_dir / "ERRKORV").string());
    status = 1;
  }
  benchmark::Shutdown();
  close_all_units();
  return status;
}
