// The force step and the electronic forces and stress of the diagonalisation solver: force
// weights of the states, block density matrices on the pattern of H, their contraction with the
// derivative blocks of H and S, and the eigenvector routes of the same contractions.
//
// Band energy E = sum_k sum_j 2 w_k f_j e_j. With the force weights alpha_j
// (which carry the change of the occupations at a fixed electron count) its
// derivative along any parameter x is sum_j alpha_j psi_j^H (dH/dx - e_j dS/dx)
// psi_j. Contracted block by block: with D_ab = sum_j alpha_j conj(psi_aj)
// psi_bj, the derivative is Re sum_ab D_ab dH_ab - the same with the beta =
// -e alpha density and dS. A neighbour block of row i and its Hermitian
// partner in row j both move with ion i, which gives the factor 2 of the
// force; a strain moves every block once, own block and own images included.
#include "groundstate/eig_forces_module.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/allocate_module.hpp"
#include "core/error_module.hpp"
#include "core/format_module.hpp"
#include "core/io_module.hpp"
#include "core/lapack_module.hpp"
#include "core/mpi_module.hpp"
#include "core/sched_module.hpp"
#include "core/settings_module.hpp"
#include "core/threads_module.hpp"
#include "core/timing_module.hpp"
#include "groundstate/acum_delem_module.hpp"
#include "groundstate/diag_module.hpp"
#include "groundstate/eig_state_module.hpp"
#include "groundstate/electrons_module.hpp"
#include "groundstate/forces_module.hpp"
#include "groundstate/secular_module.hpp"
#include "hamiltonian/hamiltonian_module.hpp"
#include "hamiltonian/matrix_module.hpp"
#include "hamiltonian/tb_hs_module.hpp"
#include "model/scc_model_module.hpp"
#include "model/tb_model_module.hpp"
#include "neighbours/box_module.hpp"
#include "structure/kpt_module.hpp"

namespace korv {

namespace {

/// Module names of the trace lines and error reports.
constexpr std::string_view force_step_module = "forces_module";
constexpr std::string_view module_name = "eig_state_module";

/// Most orbitals of one ion.
constexpr int max_orbitals = 9;

/// |docc_sum| below which the Fermi-level term of the force weights is dropped.
constexpr double docc_sum_min = 1.0e-8;

/// a grown to at least (n1, n2), never shrunk; left unset, for work arrays
/// whose every element read is written first.
template <class A>
void grow_2d(A& a, std::int64_t n1, std::int64_t n2, std::string_view name, std::string_view proc) {
  if (a.allocated() && a.extent(1) >= n1 && a.extent(2) >= n2) return;
  const std::int64_t e1 = std::max(n1, a.allocated() ? a.extent(1) : std::int64_t{0});
  const std::int64_t e2 = std::max(n2, a.allocated() ? a.extent(2) : std::int64_t{0});
  if (a.allocated()) cd_real_2d(a, name, proc, module_name);
  ca_array_unset<double, 2>(a, {1, 1}, {e1, e2}, name, proc, module_name);
}

/// Last position of the block pattern over the local rows of ham: the rows
/// of the density-matrix blocks that the force step reads (the stores of H
/// hold room for longer neighbour lists beyond it).
std::int64_t pattern_rows(const ham_type& ham) {
  const sparse_1d_matrix_desc_type& d = ham.desc;
  const pdist_type& rd = *d.major_dist;
  std::int64_t rows = 1;
  for (int il = 1; il <= rd.l_n; ++il) {
    const int ig = rd.l2g(il);
    const int nb = d.n_blocks(ig);
    if (nb >= 1) rows = std::max<std::int64_t>(rows, d.ublock_offset(nb, ig) + d.ublock_dim(nb, ig) - 1);
  }
  return rows;
}

/// Density-matrix blocks of the force step: the rows of the pattern
/// (pattern_rows) and the columns of h_ab, never shrunk, and left unset
/// (form_dm_blocks writes every block it is asked for). When the pattern
/// outgrows them they grow by a quarter at least (up to the rows of the H
/// store), so that the neighbour lists of a molecular-dynamics run, which
/// grow by a few entries now and then, do not make each step allocate and
/// touch fresh memory.
void shape_dm(RealArray2& a, const ham_type& ham, std::string_view name, std::string_view proc) {
  const std::int64_t rows = pattern_rows(ham), cols = ham.h_ab.extent(2);
  if (a.allocated() && a.extent(1) >= rows && a.extent(2) == cols) return;
  const std::int64_t old = a.allocated() && a.extent(2) == cols ? a.extent(1) : std::int64_t{0};
  const std::int64_t e1 = old > 0 ? std::max(rows, std::min(old + old / 4, ham.h_ab.extent(1))) : rows;
  if (a.allocated()) cd_real_2d(a, name, proc, module_name);
  ca_array_unset<double, 2>(a, {1, 1}, {e1, cols}, name, proc, module_name);
}

/// The eigenvectors of k-point k: read from the wave-function file when not
/// all k-points are held in memory, else designated in place.
const ri_matrix_type& psi_of_kpoint(eig_state_type& es, int k) {
  if (es.n_psi_mem < es.kpt->n) {
    eig_state_read_psi_k(es, k, wfs_unit, "WFS", true);
  } else {
    es.psi_k = &es.psi(k);
  }
  return *es.psi_k;
}

/// Global ion numbers of the block rows of process i_p, and their count:
/// the row distribution's own list for this process, else a copy into `rows`.
const IntArray1& rows_of(const sparse_1d_matrix_desc_type& sd, int i_p, int& n_list, IntArray1& rows) {
  const pdist_type& rd = *sd.major_dist;
  n_list = rd.l_n_on_pe(i_p);
  if (i_p == rd.my_proc) return rd.l2g;
  ca_integer_1d(rows, 1, std::max(1, rd.max_l_n), "rows", "rows_of", module_name);
  for (int l = 1; l <= n_list; ++l) rows(l) = rd.l2g_on_pe(l, i_p);
  return rows;
}

/// Column k of a (n_states, n_kpt) weight array, local states only.
std::span<const double> weights_of(const RealArray2& w, int k, int n_loc) {
  return {w.ptr(1, k), static_cast<std::size_t>(n_loc)};
}

/// The charge shift of H in a non-orthogonal model is 0.5 (V_i + V_j) S_ij
/// on every block (V_i S_ii on the own block, with the overlaps of the ion's
/// own periodic images): its derivative at fixed potentials is added to the
/// derivative blocks of H of row ion i, held in column col of the row
/// buffers (their imaginary parts when given). In force mode block 1 holds
/// no overlap derivative, so the own block adds nothing there.
void add_charge_shift_row(const sparse_1d_matrix_desc_type& d, const scc_type& scc, int i,
                          hs_grad_row_type& row, bool imaginary) {
  for (int j = 1; j <= d.n_blocks(i); ++j) {
    const double v = 0.5 * (scc.qaux(i) + scc.qaux(d.block_index(j, i)));
    if (v == 0.0) continue;
    const int p0 = d.ublock_offset(j, i);
    const int n = d.ublock_dim(j, i);
    for (int c = 1; c <= 3; ++c) {
      double* hr = row.dh.ptr(p0, 1, c);
      const double* sr = row.ds.ptr(p0, 1, c);
      for (int p = 0; p < n; ++p) hr[p] += v * sr[p];
      if (!imaginary) continue;
      double* hi = row.im_dh.ptr(p0, 1, c);
      const double* si = row.im_ds.ptr(p0, 1, c);
      for (int p = 0; p < n; ++p) hi[p] += v * si[p];
    }
  }
}

bool charge_shift_moves(const tb_model_type& model, const scc_type* scc) {
  return scc != nullptr && scc->on && model.non_orthogonal;
}

/// Block number in row jg of the block whose column ion is ig, 0 when the
/// row holds none.
int partner_block(const sparse_1d_matrix_desc_type& d, int jg, int ig) {
  for (int j = 1; j <= d.n_blocks(jg); ++j)
    if (d.block_index(j, jg) == ig) return j;
  return 0;
}

/// c(o, b) = sum_s a(o, s) psi(c0 + b, states(s)) for o < NO, b < NJ, the
/// sum in state order: a is the weighted row panel of one ion (ld lda, a
/// column per state), psi the real eigenvectors (ld ldp, from element 1),
/// c of leading dimension ldc. The block sits in registers; one state's
/// entries of the block's column orbitals are contiguous.
template <int NO, int NJ>
void real_block(int ns, const double* a, int lda, const double* psi, std::int64_t ldp, const int* states,
                int c0, double* c, int ldc) {
  double acc[NO][NJ] = {};
  for (int s = 0; s < ns; ++s) {
    const double* p = psi + static_cast<std::int64_t>(states[s] - 1) * ldp + (c0 - 1);
    const double* as = a + static_cast<std::int64_t>(s) * lda;
    for (int o = 0; o < NO; ++o)
      for (int b = 0; b < NJ; ++b) acc[o][b] += as[o] * p[b];
  }
  for (int o = 0; o < NO; ++o)
    for (int b = 0; b < NJ; ++b) c[o + b * ldc] = acc[o][b];
}

using RealBlockKernel = void (*)(int, const double*, int, const double*, std::int64_t, const int*, int,
                                 double*, int);

template <int NO, int... NJ>
constexpr std::array<RealBlockKernel, sizeof...(NJ)> real_block_row(std::integer_sequence<int, NJ...>) {
  return {&real_block<NO, NJ + 1>...};
}

/// The kernels by row count (1 to 4) and column count (1 to max_orbitals).
constexpr std::array<std::array<RealBlockKernel, max_orbitals>, 4> real_block_kernels = {
    real_block_row<1>(std::make_integer_sequence<int, max_orbitals>{}),
    real_block_row<2>(std::make_integer_sequence<int, max_orbitals>{}),
    real_block_row<3>(std::make_integer_sequence<int, max_orbitals>{}),
    real_block_row<4>(std::make_integer_sequence<int, max_orbitals>{})};

// The AVX2 kernels exist on x86 processors only (a build may leave them out
// with -DKORV_AVX2_KERNELS=0); elsewhere the portable kernels serve alone.
#ifndef KORV_AVX2_KERNELS
#if defined(__x86_64__) || defined(__i386__)
#define KORV_AVX2_KERNELS 1
#else
#define KORV_AVX2_KERNELS 0
#endif
#endif

#if KORV_AVX2_KERNELS
// The same kernels for processors with AVX2: the rows of the panel (the
// orbitals of the row ion) go four to a vector instead of the columns, so
// eight rows (both weight sets of a four-orbital ion) are one pass over the
// states, and each state's entries of the column orbitals are read once for
// them all. Every element is the same sum of the same products in the same
// order as in the kernels above (multiplications and additions, never fused),
// so the results do not depend on which kernels run.

/// real_block for NO rows, vectorised over the rows.
template <int NO, int NJ>
__attribute__((target("avx2"))) void real_block_avx2(int ns, const double* a, int lda, const double* psi,
                                                     std::int64_t ldp, const int* states, int c0, double* c,
                                                     int ldc) {
  double acc[NJ][NO] = {};
  for (int s = 0; s < ns; ++s) {
    const double* p = psi + static_cast<std::int64_t>(states[s] - 1) * ldp + (c0 - 1);
    const double* as = a + static_cast<std::int64_t>(s) * lda;
    for (int b = 0; b < NJ; ++b) {
      const double pb = p[b];
      for (int o = 0; o < NO; ++o) acc[b][o] += as[o] * pb;
    }
  }
  for (int o = 0; o < NO; ++o)
    for (int b = 0; b < NJ; ++b) c[o + b * ldc] = acc[b][o];
}

template <int NO, int... NJ>
constexpr std::array<RealBlockKernel, sizeof...(NJ)> real_block_avx2_row(std::integer_sequence<int, NJ...>) {
  return {&real_block_avx2<NO, NJ + 1>...};
}

/// The AVX2 kernels of eight and of four rows, by column count.
const std::array<RealBlockKernel, max_orbitals> real_block_avx2_8 =
    real_block_avx2_row<8>(std::make_integer_sequence<int, max_orbitals>{});
const std::array<RealBlockKernel, max_orbitals> real_block_avx2_4 =
    real_block_avx2_row<4>(std::make_integer_sequence<int, max_orbitals>{});

#endif  // KORV_AVX2_KERNELS

/// Whether the AVX2 kernels run: the processor has AVX2, unless a test
/// turned them off (set_density_kernels_vectorised).
std::atomic<bool> avx2_allowed{true};
bool use_avx2() {
#if KORV_AVX2_KERNELS
  static const bool avx2 = __builtin_cpu_supports("avx2");
#else
  // Other processors have the portable kernels alone.
  constexpr bool avx2 = false;
#endif
  return avx2 && avx2_allowed.load(std::memory_order_relaxed);
}

/// The mi x nj block c (ld mi) of the weighted row panel a with the real
/// eigenvectors, four rows at a time (eight at once with AVX2).
void real_block_product(int mi, int nj, int ns, const double* a, int lda, const double* psi, std::int64_t ldp,
                        const int* states, int c0, double* c) {
  KORV_ASSERT(nj >= 1 && nj <= max_orbitals);
#if KORV_AVX2_KERNELS
  if (use_avx2() && mi % 4 == 0) {
    for (int o0 = 0; o0 < mi; o0 += 8) {
      const auto& kernels = mi - o0 >= 8 ? real_block_avx2_8 : real_block_avx2_4;
      kernels[static_cast<std::size_t>(nj - 1)](ns, a + o0, lda, psi, ldp, states, c0, c + o0, mi);
    }
    return;
  }
#endif
  for (int o0 = 0; o0 < mi; o0 += 4) {
    const int no = std::min(4, mi - o0);
    real_block_kernels[static_cast<std::size_t>(no - 1)][static_cast<std::size_t>(nj - 1)](
        ns, a + o0, lda, psi, ldp, states, c0, c + o0, mi);
  }
}

/// The complex twin of real_block: c_re + i c_im (o < NO, b < NJ) = sum_s
/// conj(a(o, s)) psi(c0 + b, states(s)), the real parts of the panel rows
/// at a, their imaginary parts mi rows further, psi = re + i im; with IM
/// false the real part alone.
template <int NO, int NJ, bool IM>
void complex_block(int ns, const double* a, int lda, int mi, const double* re, const double* im,
                   std::int64_t ldp, const int* states, int c0, double* c_re, double* c_im, int ldc) {
  double acc_r[NO][NJ] = {};
  double acc_i[NO][NJ] = {};
  for (int s = 0; s < ns; ++s) {
    const std::int64_t off = static_cast<std::int64_t>(states[s] - 1) * ldp + (c0 - 1);
    const double* rb = re + off;
    const double* ib = im + off;
    const double* ar = a + static_cast<std::int64_t>(s) * lda;
    const double* ai = ar + mi;
    for (int o = 0; o < NO; ++o)
      for (int b = 0; b < NJ; ++b) {
        acc_r[o][b] += ar[o] * rb[b] + ai[o] * ib[b];
        if constexpr (IM) acc_i[o][b] += ar[o] * ib[b] - ai[o] * rb[b];
      }
  }
  for (int o = 0; o < NO; ++o)
    for (int b = 0; b < NJ; ++b) {
      c_re[o + b * ldc] = acc_r[o][b];
      if constexpr (IM) c_im[o + b * ldc] = acc_i[o][b];
    }
}

using ComplexBlockKernel = void (*)(int, const double*, int, int, const double*, const double*, std::int64_t,
                                    const int*, int, double*, double*, int);

template <int NO, bool IM, int... NJ>
constexpr std::array<ComplexBlockKernel, sizeof...(NJ)> complex_block_row(std::integer_sequence<int, NJ...>) {
  return {&complex_block<NO, NJ + 1, IM>...};
}

template <bool IM>
constexpr std::array<std::array<ComplexBlockKernel, max_orbitals>, 4> complex_block_kernels = {
    complex_block_row<1, IM>(std::make_integer_sequence<int, max_orbitals>{}),
    complex_block_row<2, IM>(std::make_integer_sequence<int, max_orbitals>{}),
    complex_block_row<3, IM>(std::make_integer_sequence<int, max_orbitals>{}),
    complex_block_row<4, IM>(std::make_integer_sequence<int, max_orbitals>{})};

#if KORV_AVX2_KERNELS
/// complex_block for four rows, vectorised over the rows (see real_block_avx2).
template <int NJ, bool IM>
__attribute__((target("avx2"))) void complex_block_avx2(int ns, const double* a, int lda, int mi,
                                                        const double* re, const double* im, std::int64_t ldp,
                                                        const int* states, int c0, double* c_re, double* c_im,
                                                        int ldc) {
  constexpr int NO = 4;
  double acc_r[NJ][NO] = {};
  double acc_i[NJ][NO] = {};
  for (int s = 0; s < ns; ++s) {
    const std::int64_t off = static_cast<std::int64_t>(states[s] - 1) * ldp + (c0 - 1);
    const double* rb = re + off;
    const double* ib = im + off;
    const double* ar = a + static_cast<std::int64_t>(s) * lda;
    const double* ai = ar + mi;
    for (int b = 0; b < NJ; ++b) {
      const double rbb = rb[b], ibb = ib[b];
      for (int o = 0; o < NO; ++o) {
        acc_r[b][o] += ar[o] * rbb + ai[o] * ibb;
        if constexpr (IM) acc_i[b][o] += ar[o] * ibb - ai[o] * rbb;
      }
    }
  }
  for (int o = 0; o < NO; ++o)
    for (int b = 0; b < NJ; ++b) {
      c_re[o + b * ldc] = acc_r[b][o];
      if constexpr (IM) c_im[o + b * ldc] = acc_i[b][o];
    }
}

template <bool IM, int... NJ>
constexpr std::array<ComplexBlockKernel, sizeof...(NJ)> complex_block_avx2_row(
    std::integer_sequence<int, NJ...>) {
  return {&complex_block_avx2<NJ + 1, IM>...};
}

template <bool IM>
const std::array<ComplexBlockKernel, max_orbitals> complex_block_avx2_kernels =
    complex_block_avx2_row<IM>(std::make_integer_sequence<int, max_orbitals>{});

#endif  // KORV_AVX2_KERNELS

/// The mi x nj block c_re + i c_im (ld mi) of the weighted complex row
/// panel a with the complex eigenvectors re + i im, four rows at a time;
/// with real_only c_re alone.
void complex_block_product(int mi, int nj, int ns, const double* a, int lda, const double* re,
                           const double* im, std::int64_t ldp, const int* states, int c0, double* c_re,
                           double* c_im, bool real_only) {
  KORV_ASSERT(nj >= 1 && nj <= max_orbitals);
#if KORV_AVX2_KERNELS
  if (use_avx2() && mi % 4 == 0) {
    const auto& kernels = real_only ? complex_block_avx2_kernels<false> : complex_block_avx2_kernels<true>;
    for (int o0 = 0; o0 < mi; o0 += 4)
      kernels[static_cast<std::size_t>(nj - 1)](ns, a + o0, lda, mi, re, im, ldp, states, c0, c_re + o0,
                                                c_im + o0, mi);
    return;
  }
#endif
  const auto& kernels = real_only ? complex_block_kernels<false> : complex_block_kernels<true>;
  for (int o0 = 0; o0 < mi; o0 += 4) {
    const int no = std::min(4, mi - o0);
    kernels[static_cast<std::size_t>(no - 1)][static_cast<std::size_t>(nj - 1)](
        ns, a + o0, lda, mi, re, im, ldp, states, c0, c_re + o0, c_im + o0, mi);
  }
}

/// Block density matrices of one k-point for one or two weight sets (wa into
/// a_re + i a_im, wb into b_re + i b_im), and the diagonal density of wa.
/// The weighted eigenvectors of the row ion are formed once per row and both
/// sets come from one product per block. A block whose partner (the block of
/// the column ion's row that points back) has been formed is its conjugate
/// transpose, D_ji(b, a) = conj(D_ij(a, b)), and is copied instead of formed.
/// With real_only the imaginary parts are left at zero (the caller contracts
/// them with derivative blocks that vanish, as at k = 0).
/// They are formed in three stages: dm_job_start (the diagonal, the states of
/// nonzero weight, the blocks to clear), then dm_job_rows and dm_job_copies
/// over the rows, each row independent of the others within a stage, so that
/// the rows of a stage can be shared out over threads.
struct DmJob {
  const ham_type* ham = nullptr;
  const ri_matrix_type* psi = nullptr;
  std::span<const double> wa, wb;
  RealArray2* a_re = nullptr;
  RealArray2* a_im = nullptr;
  RealArray2* b_re = nullptr;  // nullptr: one weight set
  RealArray2* b_im = nullptr;
  RealArray1* dm_diag = nullptr;
  bool real_only = false;
  bool clear_all = false;
  /// local numbers of the states of nonzero weight, (>= n_loc); ns of them
  IntArray1* states = nullptr;
  int ns = 0;
};

void dm_job_start(DmJob& job) {
  constexpr std::string_view proc = "setup_dh_dm_c";
  const ri_matrix_type& psi = *job.psi;
  const matrix_desc_type& pd = *psi.desc;
  const int n_row = pd.l_n_row;
  const int n_loc = pd.l_n_col;
  const RealArray2& re = psi.rmat;
  const RealArray2& im = psi.imat;
  // Eigenvectors held real (zone centre): no imaginary rows are formed and
  // the imaginary parts of the density matrices are zero.
  const bool real_psi = !im.allocated();
  if (real_psi) job.real_only = true;
  const bool two = job.b_re != nullptr;
  auto weight_b = [&](int j) { return two ? job.wb[static_cast<std::size_t>(j - 1)] : 0.0; };

  if (job.dm_diag) {
    job.dm_diag->fill(0.0);
    double* dd = job.dm_diag->data();
    for (int j = 1; j <= n_loc; ++j) {
      const double wj = job.wa[static_cast<std::size_t>(j - 1)];
      const double* r = re.ptr(1, j);
      if (real_psi) {
        for (int q = 0; q < n_row; ++q) dd[q] += r[q] * r[q] * wj;
        continue;
      }
      const double* i = im.ptr(1, j);
      for (int q = 0; q < n_row; ++q) dd[q] += (r[q] * r[q] + i[q] * i[q]) * wj;
    }
  }
  // A run whose every k-point is at the zone centre keeps no imaginary blocks.
  const bool im_kept = job.a_im->allocated();
  KORV_ASSERT(im_kept || job.real_only);
  IntArray1& states = *job.states;
  if (!states.allocated() || states.extent(1) < std::max(1, n_loc)) {
    if (states.allocated()) cd_integer_1d(states, "states", proc, module_name);
    ca_integer_1d(states, 1, std::max(1, n_loc), "states", proc, module_name);
  }
  job.ns = 0;
  for (int j = 1; j <= n_loc; ++j)
    if (job.wa[static_cast<std::size_t>(j - 1)] != 0.0 || weight_b(j) != 0.0) states(++job.ns) = j;

  // Every block of the pattern is formed or copied by the next stages, the
  // real parts always and the imaginary parts unless real_only; what is not
  // written is cleared (all of it with clear_all, or when no state carries
  // weight, when the next stages do nothing).
  const bool none = job.ns == 0;
  auto clear = [](RealArray2& x) { x.fill(0.0); };
  if (job.clear_all || none) clear(*job.a_re);
  if (im_kept && (job.clear_all || none || job.real_only)) clear(*job.a_im);
  if (two) {
    if (job.clear_all || none) clear(*job.b_re);
    if (im_kept && (job.clear_all || none || job.real_only)) clear(*job.b_im);
  }
}

/// A block of row ig with column ion jg is copied from its partner when the
/// partner's row is local and comes first (jg < ig); the partner is then
/// formed, never copied.
bool dm_block_copied(const sparse_1d_matrix_desc_type& d, int ig, int jg) {
  return jg < ig && d.major_dist->g2l(jg) != 0 && partner_block(d, jg, ig) != 0;
}

/// panel grown for dm_job_rows of job: the weighted eigenvector rows of one
/// ion, a column per state of nonzero weight (the real parts for both weight
/// sets, then for complex eigenvectors the imaginary parts).
void dm_job_panel(const DmJob& job, RealArray2& panel) {
  const sparse_1d_matrix_desc_type& d = job.ham->desc;
  const pdist_type& rd = *d.major_dist;
  int no_max = 1;
  for (int il = 1; il <= rd.l_n; ++il) no_max = std::max(no_max, d.block_dim(rd.l2g(il)));
  KORV_ASSERT(no_max <= max_orbitals);
  const bool real_psi = !job.psi->imat.allocated();
  grow_2d(panel, (real_psi ? 2 : 4) * no_max, std::max(1, job.ns), "panel", "setup_dh_dm_c");
}

/// The blocks of the local rows first .. last that are formed, not copied,
/// with panel grown for the job (dm_job_panel).
void dm_job_rows(const DmJob& job, int first, int last, RealArray2& panel) {
  const int ns = job.ns;
  if (ns == 0) return;
  const ri_matrix_type& psi = *job.psi;
  const RealArray2& re = psi.rmat;
  const RealArray2& im = psi.imat;
  const bool real_psi = !im.allocated();
  const bool real_only = job.real_only;
  const bool two = job.b_re != nullptr;
  const std::span<const double> wa = job.wa;
  auto weight_b = [&](int j) { return two ? job.wb[static_cast<std::size_t>(j - 1)] : 0.0; };
  const IntArray1& states = *job.states;
  RealArray2& a_re = *job.a_re;
  RealArray2& a_im = *job.a_im;
  const sparse_1d_matrix_desc_type& d = job.ham->desc;
  const pdist_type& rd = *d.major_dist;
  // The weighted eigenvector rows are transposed, so that the components of
  // one orbital over the states are contiguous; the eigenvectors are read
  // where they are: one state's entries of a block's column orbitals are
  // contiguous.
  const int ldq = static_cast<int>(panel.extent(1));

  std::array<double, 2 * max_orbitals * max_orbitals> c_re{}, c_im{};
  for (int il = first; il <= last; ++il) {
    const int ig = rd.l2g(il);
    const int ni = d.block_dim(ig);
    const int r0 = d.block_offset(ig);
    const int mi = two ? 2 * ni : ni;
    // panel(o, s) = w(s) psi(r0 + o, s) for the first set, then the second;
    // for complex eigenvectors their real parts, then the imaginary parts.
    double* q = panel.data();
    for (int s = 0; s < ns; ++s) {
      const int j = states(s + 1);
      const double w1 = wa[static_cast<std::size_t>(j - 1)];
      const double w2 = weight_b(j);
      double* qs = q + static_cast<std::int64_t>(s) * ldq;
      const double* r = re.ptr(r0, j);
      for (int o = 0; o < ni; ++o) {
        qs[o] = w1 * r[o];
        if (two) qs[ni + o] = w2 * r[o];
      }
      if (real_psi) continue;
      const double* i = im.ptr(r0, j);
      for (int o = 0; o < ni; ++o) {
        qs[mi + o] = w1 * i[o];
        if (two) qs[mi + ni + o] = w2 * i[o];
      }
    }
    for (int j = 1; j <= d.n_blocks(ig); ++j) {
      if (dm_block_copied(d, ig, d.block_index(j, ig))) continue;
      const int nj = d.sblock_dim(j, ig);
      if (real_psi)
        real_block_product(mi, nj, ns, q, ldq, re.data(), re.extent(1), states.data(), d.sblock_offset(j, ig),
                           c_re.data());
      else
        complex_block_product(mi, nj, ns, q, ldq, re.data(), im.data(), re.extent(1), states.data(),
                              d.sblock_offset(j, ig), c_re.data(), c_im.data(), real_only);
      const int p0 = d.ublock_offset(j, ig);
      for (int b = 0; b < nj; ++b)
        for (int o = 0; o < ni; ++o) {
          const int p = p0 + b * ni + o;
          a_re(p, il) = c_re[static_cast<std::size_t>(o + b * mi)];
          if (!real_only) a_im(p, il) = c_im[static_cast<std::size_t>(o + b * mi)];
          if (two) {
            (*job.b_re)(p, il) = c_re[static_cast<std::size_t>(ni + o + b * mi)];
            if (!real_only) (*job.b_im)(p, il) = c_im[static_cast<std::size_t>(ni + o + b * mi)];
          }
        }
    }
  }
}

/// The blocks of the local rows first .. last left out by dm_job_rows: the
/// conjugate transposes of their partners, formed there.
void dm_job_copies(const DmJob& job, int first, int last) {
  if (job.ns == 0) return;
  RealArray2& a_re = *job.a_re;
  RealArray2& a_im = *job.a_im;
  const bool im_kept = a_im.allocated();
  const bool two = job.b_re != nullptr;
  const sparse_1d_matrix_desc_type& d = job.ham->desc;
  const pdist_type& rd = *d.major_dist;
  for (int il = first; il <= last; ++il) {
    const int ig = rd.l2g(il);
    const int ni = d.block_dim(ig);
    for (int j = 1; j <= d.n_blocks(ig); ++j) {
      const int jg = d.block_index(j, ig);
      if (!dm_block_copied(d, ig, jg)) continue;
      const int jl = rd.g2l(jg);
      const int q0 = d.ublock_offset(partner_block(d, jg, ig), jg);
      const int nj = d.sblock_dim(j, ig);
      const int p0 = d.ublock_offset(j, ig);
      for (int b = 0; b < nj; ++b)
        for (int o = 0; o < ni; ++o) {
          const int p = p0 + b * ni + o, q = q0 + o * nj + b;
          a_re(p, il) = a_re(q, jl);
          if (im_kept) a_im(p, il) = -a_im(q, jl);
          if (two) {
            (*job.b_re)(p, il) = (*job.b_re)(q, jl);
            if (im_kept) (*job.b_im)(p, il) = -(*job.b_im)(q, jl);
          }
        }
    }
  }
}

/// The three stages of a DmJob on the calling thread, over every local row,
/// with work storage of the call's own.
void form_dm_blocks(const ham_type& ham, const ri_matrix_type& psi, std::span<const double> wa,
                    RealArray2& a_re, RealArray2& a_im, std::span<const double> wb, RealArray2* b_re,
                    RealArray2* b_im, RealArray1* dm_diag, bool real_only, bool clear_all) {
  IntArray1 states;
  DmJob job{&ham, &psi, wa, wb, &a_re, &a_im, b_re, b_im, dm_diag, real_only, clear_all, &states, 0};
  dm_job_start(job);
  RealArray2 panel;
  dm_job_panel(job, panel);
  const int n_rows = ham.desc.major_dist->l_n;
  dm_job_rows(job, 1, n_rows, panel);
  dm_job_copies(job, 1, n_rows);
}

/// Storage that a density-matrix array holds for one force step: the dense
/// matrix it came from (one of the two, none when the array's storage is its
/// own) and that matrix's bounds.
struct DenseLoan {
  /// the real dense matrix the storage came from, or null
  RealArray2* real = nullptr;
  /// the complex dense matrix the storage came from, or null
  ComplexArray2* complex = nullptr;
  /// or the real workspace of an eigen-solve, its bounds in lb[0] and ub[0]
  RealArray1* solver = nullptr;
  /// lower and upper bounds of the lender by dimension, (2); only the first for a workspace
  std::array<std::int64_t, 2> lb{}, ub{};
};

/// Density-matrix blocks of one k-point of the force step.
struct DmBlocks {
  /// blocks of the force weights, real and imaginary parts, in the layout of h_ab up to the end
  /// of the pattern, (>= pattern_rows, M)
  RealArray2 alpha_re, alpha_im;
  /// blocks of the overlap weights, the same shape
  RealArray2 beta_re, beta_im;
  /// diagonal of the density matrix of the force weights, (n_dim)
  RealArray1 diag;
  /// the states of nonzero weight of the k-point
  IntArray1 states;
  /// the formation of the blocks of the k-point
  DmJob job;
  /// where the storage of alpha_re, alpha_im, beta_re and beta_im comes from
  /// for the force step (lend_dense); none for storage of their own
  std::array<DenseLoan, 4> loans;

  /// The four block arrays, in the order of `loans`.
  std::array<RealArray2*, 4> arrays() { return {&alpha_re, &alpha_im, &beta_re, &beta_im}; }
};

// ---------------------------------------------------------------------------
// Charge response of the smeared band energy
// ---------------------------------------------------------------------------
//
// With self-consistent charges the eigenvalues depend on the potentials
// V_i = U_i q_i, and with smearing the band energy E = sum 2 w f e depends on
// the eigenvalues through the occupations as well. At fixed potentials the
// force weights give dE/dx exactly; what they miss is (dE/dV) . dV/dx, and
// dE/dV = g is not zero once the occupations move (without smearing it is).
// With N_i(x, V) the Mulliken populations and chi = dN/dV at fixed electron
// count, self-consistency q = N - q0 gives dV/dx = U (1 - chi U)^-1 dN/dx, so
// the missing term is lambda . dN/dx|_V with (1 - U chi) lambda = U g. dN/dx
// at fixed V is a first-order change of the density matrix; written as
// traces it is Re tr(Gamma dH) - Re tr(Omega dS) + the change of the
// Mulliken operators 0.5 (P_i S + S P_i) themselves, where
//   Gamma = C G C^H, G_nm = 2w [F_nm A_nm - delta_nm f'_n dmu],
//   Omega = C K C^H, K_nm = 2w [E_nm A_nm - delta_nm f'_n e_n dmu],
// with A = C^H M_lambda C, F_nm the divided difference of f and E_nm that of
// f e over the pair (n, m), and dmu the Fermi-level shift that keeps the
// electron count. These dense matrices are added to the density-matrix
// blocks of the force weights, so forces and stress take the term through
// the same contractions. All n_dim states of every k-point are needed (an
// occupied state mixes with every empty one), so they are solved for again.

// In a run whose every k-point lies at the zone centre, H, S and the
// eigenvectors are real and so is every matrix of the response: it is then
// kept and multiplied in real arithmetic (half the storage of the complex
// form, a quarter of its work), conjugate transposes becoming transposes.

/// Eigenvectors and work matrices of the charge response in one scalar type
/// T (double or complex_t), kept from call to call.
template <class T>
struct ResponseMatrices {
  /// all eigenvectors of each k-point, C^H S C = 1, (n_kpt) matrices of (n_dim, n_dim)
  Array<Array<T, 2>, 1> c;
  /// S C of each k-point, non-orthogonal models only, (n_kpt) matrices of (n_dim, n_dim)
  Array<Array<T, 2>, 1> sc;
  /// work matrices, (n_dim, n_dim)
  Array<T, 2> t1, t2, t3;
};

/// Eigen-states and work matrices of the charge response, kept from call to
/// call and reshaped when another problem comes.
struct ChargeResponse {
  /// the response term is in use for the current force step
  bool active = false;
  /// the matrices are the real ones (every k-point at the zone centre)
  bool real = false;
  /// basis size and number of states that carry occupations
  int n = 0, ns = 0;
  /// matrices of a run whose every k-point lies at the zone centre
  ResponseMatrices<double> re;
  /// matrices of any other run
  ResponseMatrices<complex_t> cx;
  /// all eigenvalues of each k-point, eV, (n_dim, n_kpt)
  RealArray2 e;
  /// real eigenvectors of a zone-centre k-point of a complex run, (n_dim, n_dim)
  RealArray2 zr;
  /// potential of each orbital's ion, work, (n_dim)
  RealArray1 v_orb;
  /// per-state weights of g and m, work, (n_dim)
  RealArray1 wg, wm;
  /// per-ion vectors: dE/dV, Fermi-level weights m, the solution lambda and
  /// the work vectors of the MINRES iteration, (n_ions)
  RealArray1 g, m, lambda, y, w, r1, r2, v, av, d, d1, d2;
  /// sum over k-points and states of 2 w df/de, per eV
  double s_f = 0.0;
  /// Fermi-level shift of the response to lambda, eV per unit of lambda
  double dmu = 0.0;
  /// a run whose every k-point lies at the zone centre takes the complex route (tests)
  bool complex_at_zone_centre = false;
  /// work storage of the response's eigen-solves
  diag_work_type diag;
};

template <class T>
ResponseMatrices<T>& matrices_of(ChargeResponse& r) {
  if constexpr (std::is_same_v<T, double>)
    return r.re;
  else
    return r.cx;
}

/// Force and stress shares of every k-point of the force step, added up in
/// k-point order.
struct ForceShares {
  /// forces of each k-point, eV/Angstrom, (3, n_ions, n_kpt)
  RealArray3 f;
  /// stress sums of each k-point: xx, yy, zz, xy, yz, xz, (6, n_kpt)
  RealArray2 s;
};

}  // namespace

/// Work storage of the force step, kept in the eigen-state record from step
/// to step: grown when a larger problem comes and never shrunk, so the loops
/// over k-points and ions allocate nothing.
struct force_work_type {
  /// density-matrix blocks of each place of a batch of k-points
  std::vector<DmBlocks> sets;
  /// the weighted eigenvector rows of one ion (dm_job_panel), one panel per thread of a row pass
  std::vector<RealArray2> slot_panels;
  /// derivative blocks of one row ion, one buffer per thread of a row pass
  Array<hs_grad_row_type, 1> slot_rows;
  /// sums of each chunk of rows of a batch: the forces (3 n_ions), and the
  /// four stress contractions of one strain pass (4 x 3)
  chunk_sums_type force_chunks, stress_chunks;
  /// force and stress shares of every k-point
  ForceShares shares;
  /// eigen-states and work matrices of the charge response
  ChargeResponse response;
};

namespace {

force_work_type& force_work(eig_state_type& es) {
  if (!es.force_work) es.force_work = std::make_shared<force_work_type>();
  return *es.force_work;
}

/// c := op(a) op(b) for n x n matrices ("N" or "C", the conjugate transpose).
void gemm_n(const char* ta, const char* tb, int n, const complex_t* a, const complex_t* b, complex_t* c) {
  blas_gemm(ta[0], tb[0], n, n, n, complex_t(1.0, 0.0), a, n, b, n, complex_t(0.0, 0.0), c, n);
}

/// The same for real matrices, whose conjugate transpose is the transpose.
void gemm_n(const char* ta, const char* tb, int n, const double* a, const double* b, double* c) {
  auto op = [](const char* t) { return t[0] == 'C' ? 'T' : t[0]; };
  blas_gemm(op(ta), op(tb), n, n, n, 1.0, a, n, b, n, 0.0, c, n);
}

/// conj(x); a real x is its own (std::conj would turn it complex).
double conj_of(double x) { return x; }
complex_t conj_of(const complex_t& x) { return std::conj(x); }

/// Re(x conj(y)).
double re_dot(double x, double y) { return x * y; }
double re_dot(const complex_t& x, const complex_t& y) { return x.real() * y.real() + x.imag() * y.imag(); }

/// a shaped to 1..ub; kept when it has that shape already, else allocated
/// zeroed or, when `zero` is false (an array whose every element is written
/// before it is read), unset.
template <class T, int R>
void ensure_shape(Array<T, R>& a, const std::array<std::int64_t, R>& ub, std::string_view name,
                  bool zero = true) {
  constexpr std::string_view proc = "eig_charge_response";
  bool same = a.allocated();
  for (int d = 0; same && d < R; ++d) same = a.extent(d + 1) == ub[static_cast<std::size_t>(d)];
  if (same) return;
  if (a.allocated()) cd_array(a, name, proc, module_name);
  std::array<std::int64_t, R> lb;
  lb.fill(1);
  if (zero)
    ca_array<T, R>(a, lb, ub, name, proc, module_name);
  else
    ca_array_unset<T, R>(a, lb, ub, name, proc, module_name);
}

template <class T, int R>
void release(Array<T, R>& a, std::string_view name) {
  if (a.allocated()) cd_array(a, name, "eig_charge_response", module_name);
}

template <class T>
void release_matrices(Array<Array<T, 2>, 1>& m, std::string_view name) {
  if (!m.allocated()) return;
  for (int k = 1; k <= static_cast<int>(m.extent(1)); ++k) release(m(k), name);
  m.deallocate();
}

/// One unset (n, n) matrix per k-point: each is written in full before it is read.
template <class T>
void ensure_matrices(Array<Array<T, 2>, 1>& m, int n, int n_kpt, std::string_view name) {
  if (!m.allocated() || m.extent(1) != n_kpt) {
    release_matrices(m, name);
    ca_records(m, n_kpt, name, "eig_charge_response", module_name);
  }
  for (int k = 1; k <= n_kpt; ++k) ensure_shape(m(k), {n, n}, name, false);
}

template <class T>
void release(ResponseMatrices<T>& m) {
  release_matrices(m.c, "response%c");
  release_matrices(m.sc, "response%sc");
  release(m.t1, "response%t1");
  release(m.t2, "response%t2");
  release(m.t3, "response%t3");
}

template <class T>
std::int64_t elements_of(const ResponseMatrices<T>& m) {
  std::int64_t count = m.t1.size() + m.t2.size() + m.t3.size();
  for (const auto* set : {&m.c, &m.sc})
    if (set->allocated())
      for (int k = 1; k <= static_cast<int>(set->extent(1)); ++k) count += (*set)(k).size();
  return count;
}

/// Divided difference (f(x) - f(y)) / (x - y), or the mean of the two
/// derivatives when x and y are closer than `close`.
double divided(double fx, double fy, double dfx, double dfy, double x, double y, double close) {
  const double d = x - y;
  return std::abs(d) > close ? (fx - fy) / d : 0.5 * (dfx + dfy);
}

/// Occupation f and df/de of state n of k-point k; the states above
/// n_states hold no electrons.
void occupation_of(const eig_state_type& es, int n, int k, double& f, double& df) {
  if (n > es.n_states) {
    f = df = 0.0;
    return;
  }
  f = es.occ(n, k);
  df = es.docc(n, k) / es.kpt->sigma;
}

/// sum over the orbitals a of ion i of Re sum_n x(a, n) conj(y(a, n)) w(n),
/// added to out(i); x and y are n x n, w is absent (all 1) or one per state.
template <class T>
void project_rows(const sparse_1d_matrix_desc_type& d, int n, int n_cols, const T* x, const T* y,
                  const double* w, RealArray1& out) {
  const int n_ions = static_cast<int>(out.extent(1));
  for (int i = 1; i <= n_ions; ++i) {
    const int a0 = d.block_offset(i) - 1, na = d.block_dim(i);
    double s = 0.0;
    for (int col = 0; col < n_cols; ++col) {
      const T* xc = x + static_cast<std::int64_t>(col) * n;
      const T* yc = y + static_cast<std::int64_t>(col) * n;
      double sc = 0.0;
      for (int a = a0; a < a0 + na; ++a) sc += re_dot(xc[a], yc[a]);
      s += w ? w[col] * sc : sc;
    }
    out(i) += s;
  }
}

/// A = C^H M_v C, M_v = 0.5 (P_v S + S P_v) (P_v: the ion potentials v on the
/// diagonal), into t1, for k-point k.
template <class T>
void mulliken_operator(ChargeResponse& r, const sparse_1d_matrix_desc_type& d, const RealArray1& v, int k) {
  ResponseMatrices<T>& mat = matrices_of<T>(r);
  const int n = r.n;
  for (int i = 1; i <= static_cast<int>(v.extent(1)); ++i)
    for (int a = d.block_offset(i); a < d.block_offset(i) + d.block_dim(i); ++a) r.v_orb(a) = v(i);
  const T* c = mat.c(k).data();
  const T* sc = mat.sc.allocated() ? mat.sc(k).data() : c;
  T* t2 = mat.t2.data();
  for (int col = 0; col < n; ++col)
    for (int a = 0; a < n; ++a) {
      const std::int64_t p = a + static_cast<std::int64_t>(col) * n;
      t2[p] = r.v_orb(a + 1) * sc[p];
    }
  T* a = mat.t1.data();
  gemm_n("C", "N", n, c, t2, a);
  // The Hermitian part: C^H P_v S C and its conjugate transpose C^H S P_v C.
  for (int col = 0; col < n; ++col)
    for (int row = 0; row <= col; ++row) {
      const std::int64_t p = row + static_cast<std::int64_t>(col) * n;
      const std::int64_t q = col + static_cast<std::int64_t>(row) * n;
      const T h = 0.5 * (a[p] + conj_of(a[q]));
      a[p] = h;
      a[q] = conj_of(h);
    }
}

/// a(n, m) *= 2 w pair(n, m) over every pair of states of k-point k, then
/// a(m, m) += 2 w diag(m); pair and diag take an occupation, its derivative
/// and the eigenvalue of each state (n first).
template <class T, class Pair, class Diag>
void weight_state_pairs(const ChargeResponse& r, const eig_state_type& es, int k, T* a, Pair pair,
                        Diag diag) {
  const int n = r.n;
  const double w2 = 2.0 * es.kpt->weight(k);
  for (int col = 1; col <= n; ++col) {
    double fm, dfm;
    occupation_of(es, col, k, fm, dfm);
    const double em = r.e(col, k);
    for (int row = 1; row <= n; ++row) {
      double fn, dfn;
      occupation_of(es, row, k, fn, dfn);
      a[(row - 1) + static_cast<std::int64_t>(col - 1) * n] *= w2 * pair(fn, dfn, r.e(row, k), fm, dfm, em);
    }
    a[(col - 1) + static_cast<std::int64_t>(col - 1) * n] += w2 * diag(fm, dfm, em);
  }
}

/// t1 := 2 w (F o A) - diag(2 w f' dmu), the state-space change of the
/// density matrix for the perturbation whose operator is A = t1.
template <class T>
void density_response(ChargeResponse& r, const eig_state_type& es, int k, double dmu) {
  const double close = 1.0e-6 * es.kpt->sigma;
  weight_state_pairs(
      r, es, k, matrices_of<T>(r).t1.data(),
      [&](double fn, double dfn, double en, double fm, double dfm, double em) {
        return divided(fn, fm, dfn, dfm, en, em, close);
      },
      [&](double, double dfm, double) { return -dfm * dmu; });
}

/// out := chi v, the change of the Mulliken populations per change of the
/// ion potentials at a fixed electron count.
template <class T>
void apply_chi(ChargeResponse& r, const sparse_1d_matrix_desc_type& d, const eig_state_type& es,
               const RealArray1& v, RealArray1& out) {
  ResponseMatrices<T>& mat = matrices_of<T>(r);
  const int n = r.n;
  out.fill(0.0);
  for (int k = 1; k <= es.kpt->n; ++k) {
    mulliken_operator<T>(r, d, v, k);
    density_response<T>(r, es, k, 0.0);
    const T* c = mat.c(k).data();
    const T* sc = mat.sc.allocated() ? mat.sc(k).data() : c;
    gemm_n("N", "N", n, c, mat.t1.data(), mat.t2.data());
    project_rows(d, n, n, mat.t2.data(), sc, nullptr, out);
  }
  if (r.s_f != 0.0) {
    double mv = 0.0;
    for (int i = 1; i <= static_cast<int>(v.extent(1)); ++i) mv += r.m(i) * v(i);
    for (int i = 1; i <= static_cast<int>(v.extent(1)); ++i) out(i) -= r.m(i) * mv / r.s_f;
  }
}

/// Every state of every k-point at the potentials the forces use, into the
/// response matrices C (and S C); a k-point at the zone centre is built and
/// solved real. The k-points share the eigen-state record's dense matrices,
/// so they take turns.
template <class T>
void response_eigenstates(ChargeResponse& r, ham_type& ham, const ions_type& ions, const box_type& box,
                          eig_state_type& es, const scc_type& scc) {
  constexpr bool real = std::is_same_v<T, double>;
  ResponseMatrices<T>& mat = matrices_of<T>(r);
  const kpt_type& kpt = *es.kpt;
  const bool non_orth = ham.model->non_orthogonal;
  const int n = es.n_dim;
  const std::int64_t nn = static_cast<std::int64_t>(n) * n;
  for_each_kpoint(kpoint_schedule(kpt.n, true), [&](int k, int) {
    Array<T, 2>& ck = mat.c(k);
    if (kpt_at_gamma(kpt, k)) {
      RealArray2* s_re = non_orth ? &es.s_re : nullptr;
      auto fetch = [&] { calc_hs_ij_real(ham, ions, box, &scc, &es.h_re, s_re); };
      fetch();
      if (non_orth) std::copy(es.s_re.data(), es.s_re.data() + nn, mat.t3.data());
      if constexpr (real) {
        calc_eigen_real_as_complex_in_place(es.h_re, s_re, n, es.ework, &ck, n, fetch, es.diag_distr, r.diag);
      } else {
        calc_eigen_real_as_complex_in_place(es.h_re, s_re, n, es.ework, &r.zr, n, fetch, es.diag_distr,
                                            r.diag);
        std::copy(r.zr.data(), r.zr.data() + nn, ck.data());
      }
    } else {
      if constexpr (real) {
        KORV_ASSERT(false);  // the real route is taken only when every k-point is at the zone centre
      } else {
        ComplexArray2* s_dense = non_orth ? &es.s_ij : nullptr;
        calc_hs_ij_complex(ham, ions, box, kpt, k, &scc, &es.h_ij, s_dense);
        if (non_orth) {
          std::copy(es.s_ij.data(), es.s_ij.data() + nn, mat.t3.data());
          calc_gen_eigen_vectors_complex(es.h_ij, es.s_ij, n, es.ework, es.x, es.diag_distr, r.diag);
        } else {
          calc_eigen_vectors_complex(es.h_ij, n, es.ework, es.x, es.diag_distr, r.diag);
        }
        const complex_t* x = reinterpret_cast<const complex_t*>(es.x.data());
        std::copy(x, x + nn, ck.data());
      }
    }
    for (int j = 1; j <= n; ++j) r.e(j, k) = es.ework(j);
    if (non_orth) gemm_n("N", "N", n, mat.t3.data(), ck.data(), mat.sc(k).data());
  });
}

/// g_i = sum over the states of (alpha - 2 w f) times the population on ion
/// i (dE/dV), m_i the same with 2 w f', and s_f = sum 2 w f'.
template <class T>
void response_gradient(ChargeResponse& r, const ham_type& ham, const eig_state_type& es) {
  ResponseMatrices<T>& mat = matrices_of<T>(r);
  const kpt_type& kpt = *es.kpt;
  const sparse_1d_matrix_desc_type& d = ham.desc;
  const bool non_orth = ham.model->non_orthogonal;
  const int n = es.n_dim, n_kpt = kpt.n;
  r.g.fill(0.0);
  r.m.fill(0.0);
  r.s_f = 0.0;
  for (int k = 1; k <= n_kpt; ++k) {
    const double w2 = 2.0 * kpt.weight(k);
    for (int j = 1; j <= r.ns; ++j) {
      double f, df;
      occupation_of(es, j, k, f, df);
      r.wg(j) = es.alpha(j, k) - w2 * f;
      r.wm(j) = w2 * df;
      r.s_f += w2 * df;
    }
    const T* c = mat.c(k).data();
    const T* sc = non_orth ? mat.sc(k).data() : c;
    project_rows(d, n, r.ns, c, sc, r.wg.data(), r.g);
    project_rows(d, n, r.ns, c, sc, r.wm.data(), r.m);
  }
  // The Fermi-level terms are dropped together with those of the force weights.
  if (std::abs(es.docc_sum) < docc_sum_min) r.s_f = 0.0;
}

/// MINRES on (sigma - R chi R) y = R g for lambda = R y (see
/// charge_response_solve); fatal when the system is singular.
template <class T>
void response_minres(ChargeResponse& r, const sparse_1d_matrix_desc_type& d, const eig_state_type& es,
                     const scc_type& scc, int n_ions) {
  constexpr std::string_view proc = "eig_charge_response";
  // MINRES on K y = b, K = sigma - R chi R, b = R g.
  auto root_u = [&](int i) { return std::sqrt(std::abs(scc.uu(i))); };
  auto sign_u = [&](int i) { return scc.uu(i) < 0.0 ? -1.0 : 1.0; };
  auto apply_k = [&](const RealArray1& x, RealArray1& out) {
    for (int i = 1; i <= n_ions; ++i) r.w(i) = root_u(i) * x(i);
    apply_chi<T>(r, d, es, r.w, out);
    for (int i = 1; i <= n_ions; ++i) out(i) = sign_u(i) * x(i) - root_u(i) * out(i);
  };
  auto dot = [&](const RealArray1& a, const RealArray1& b) {
    double s = 0.0;
    for (int i = 1; i <= n_ions; ++i) s += a(i) * b(i);
    return s;
  };
  for (int i = 1; i <= n_ions; ++i) {
    r.y(i) = 0.0;
    r.r1(i) = r.r2(i) = root_u(i) * r.g(i);
    r.d(i) = r.d1(i) = r.d2(i) = 0.0;
  }
  const double beta1 = std::sqrt(dot(r.r2, r.r2));
  const double tol = 1.0e-12;
  double beta = beta1, beta_old = 0.0, dbar = 0.0, eps_ln = 0.0, phibar = beta1, cs = -1.0, sn = 0.0;
  const int max_iter = 4 * n_ions + 50;
  int iter = 0;
  while (iter < max_iter && phibar > tol * beta1 && beta > 0.0) {
    ++iter;
    // Lanczos step: v = r2 / beta, av = K v - (beta / beta_old) r1 - (alfa / beta) r2.
    for (int i = 1; i <= n_ions; ++i) r.v(i) = r.r2(i) / beta;
    apply_k(r.v, r.av);
    if (iter > 1)
      for (int i = 1; i <= n_ions; ++i) r.av(i) -= (beta / beta_old) * r.r1(i);
    const double alfa = dot(r.v, r.av);
    for (int i = 1; i <= n_ions; ++i) {
      r.av(i) -= (alfa / beta) * r.r2(i);
      r.r1(i) = r.r2(i);
      r.r2(i) = r.av(i);
    }
    beta_old = beta;
    beta = std::sqrt(dot(r.r2, r.r2));
    // Givens rotation of the tridiagonal column, then the update of y.
    const double eps_old = eps_ln;
    const double delta = cs * dbar + sn * alfa;
    const double gbar = sn * dbar - cs * alfa;
    eps_ln = sn * beta;
    dbar = -cs * beta;
    const double gamma = std::hypot(gbar, beta);
    if (!(gamma > 1.0e-14 * beta1)) break;  // the Krylov space holds a null vector of K
    cs = gbar / gamma;
    sn = beta / gamma;
    const double phi = cs * phibar;
    phibar = sn * phibar;
    for (int i = 1; i <= n_ions; ++i) {
      r.d1(i) = r.d2(i);
      r.d2(i) = r.d(i);
      r.d(i) = (r.v(i) - eps_old * r.d1(i) - delta * r.d2(i)) / gamma;
      r.y(i) += phi * r.d(i);
    }
  }
  // The true residual decides: a system MINRES leaves unsolved is singular.
  apply_k(r.y, r.av);
  double res = 0.0;
  for (int i = 1; i <= n_ions; ++i) res += std::pow(root_u(i) * r.g(i) - r.av(i), 2);
  res = std::sqrt(res) / beta1;
  if (!(res <= 1.0e-6))
    fatal_error(fmt("(a,es12.4,a,i0,a)",
                    "the charge-response system of the forces (1 - U chi) lambda = U g is singular for the "
                    "Hubbard parameters of this system: relative residual ",
                    res, " after ", iter, " MINRES iterations"),
                iter, proc, module_name);
  if (res > 1.0e-9)
    warning_error(fmt("(a,i0,a,es12.4)", "charge response of the forces not converged in ", iter,
                      " iterations: relative residual ", res),
                  proc, module_name);

  double ml = 0.0;
  for (int i = 1; i <= n_ions; ++i) {
    r.lambda(i) = root_u(i) * r.y(i);
    ml += r.m(i) * r.lambda(i);
  }
  r.dmu = r.s_f != 0.0 ? ml / r.s_f : 0.0;
  r.active = true;
}

/// All eigen-states of every k-point at the final potentials, dE/dV = g and
/// the response weights lambda from (1 - U chi) lambda = U g, the matrices
/// of scalar type T. With U = R sigma R (R = |U|^1/2, sigma the signs) the
/// system takes the symmetric form (sigma - R chi R) y = R g, lambda = R y,
/// solved by MINRES (Paige and Saunders, SIAM J. Numer. Anal. 12, 617
/// (1975)): positive definite for U >= 0 (chi <= 0), indefinite when some U
/// is negative. A system that MINRES cannot solve is singular and fatal.
/// Leaves r.active false when the term vanishes.
template <class T>
void charge_response_solve(ChargeResponse& r, ham_type& ham, const ions_type& ions, const box_type& box,
                           eig_state_type& es, const scc_type& scc) {
  constexpr bool real = std::is_same_v<T, double>;
  ResponseMatrices<T>& mat = matrices_of<T>(r);
  const kpt_type& kpt = *es.kpt;
  const sparse_1d_matrix_desc_type& d = ham.desc;
  const bool non_orth = ham.model->non_orthogonal;
  const int n = es.n_dim, n_kpt = kpt.n, n_ions = ions.total_n_ions;

  // Every array below is written in full before it is read.
  ensure_matrices(mat.c, n, n_kpt, "response%c");
  if (non_orth)
    ensure_matrices(mat.sc, n, n_kpt, "response%sc");
  else
    release_matrices(mat.sc, "response%sc");
  ensure_shape(r.e, {n, n_kpt}, "response%e", false);
  ensure_shape(mat.t1, {n, n}, "response%t1", false);
  ensure_shape(mat.t2, {n, n}, "response%t2", false);
  ensure_shape(mat.t3, {n, n}, "response%t3", false);
  for (RealArray1* x : {&r.v_orb, &r.wg, &r.wm}) ensure_shape(*x, {n}, "response%state_vector", false);
  for (RealArray1* x : {&r.g, &r.m, &r.lambda, &r.y, &r.w, &r.r1, &r.r2, &r.v, &r.av, &r.d, &r.d1, &r.d2})
    ensure_shape(*x, {n_ions}, "response%ion_vector", false);
  // A zone-centre k-point of a complex run is solved real into zr and widened.
  if (!real && kpt_any_gamma(kpt))
    ensure_shape(r.zr, {n, n}, "response%zr", false);
  else
    release(r.zr, "response%zr");

  response_eigenstates<T>(r, ham, ions, box, es, scc);
  response_gradient<T>(r, ham, es);
  double g_max = 0.0;
  for (int i = 1; i <= n_ions; ++i) g_max = std::max(g_max, std::abs(scc.uu(i) * r.g(i)));
  if (g_max == 0.0) return;
  response_minres<T>(r, d, es, scc, n_ions);
}

/// The charge response of the force step (see charge_response_solve), in
/// real arithmetic when every k-point lies at the zone centre and in complex
/// arithmetic otherwise; the matrices of the other type are released.
void charge_response_prepare(ChargeResponse& r, ham_type& ham, const ions_type& ions, const box_type& box,
                             eig_state_type& es, const scc_type& scc) {
  // With a single k-point the library's own threads share the response's solves and products.
  r.real = kpt_all_gamma(*es.kpt) && !r.complex_at_zone_centre;
  const BlasThreads library(es.kpt->n == 1 ? blas_threads_for(es.n_dim, !r.real) : 1);
  r.active = false;
  r.n = es.n_dim;
  r.ns = es.n_states;
  if (r.real) {
    release(r.cx);
    charge_response_solve<double>(r, ham, ions, box, es, scc);
  } else {
    release(r.re);
    charge_response_solve<complex_t>(r, ham, ions, box, es, scc);
  }
}

/// add_charge_response_blocks in the scalar type of the response matrices.
template <class T>
void add_response_blocks(ChargeResponse& r, const ham_type& ham, const eig_state_type& es, int k,
                         RealArray2& h_re, RealArray2& h_im, RealArray2* b_re, RealArray2* b_im,
                         RealArray1* dm_diag) {
  ResponseMatrices<T>& mat = matrices_of<T>(r);
  const sparse_1d_matrix_desc_type& d = ham.desc;
  const pdist_type& rd = *d.major_dist;
  const int n = r.n;
  const bool non_orth = b_re != nullptr;
  const T* c = mat.c(k).data();
  const double w2 = 2.0 * es.kpt->weight(k);

  // The imaginary parts are zero in real arithmetic, where im is not held.
  auto gather = [&](const T* x, RealArray2& re, RealArray2& im, RealArray1* diag) {
    for (int il = 1; il <= rd.l_n; ++il) {
      const int ig = rd.l2g(il);
      const int ni = d.block_dim(ig), r0 = d.block_offset(ig);
      for (int j = 1; j <= d.n_blocks(ig); ++j) {
        const int nj = d.sblock_dim(j, ig), c0 = d.sblock_offset(j, ig), p0 = d.ublock_offset(j, ig);
        for (int b = 0; b < nj; ++b)
          for (int o = 0; o < ni; ++o) {
            const T v = x[(r0 - 1 + o) + static_cast<std::int64_t>(c0 - 1 + b) * n];
            const int p = p0 + b * ni + o;
            re(p, il) += std::real(v);
            if (im.allocated()) im(p, il) -= std::imag(v);
          }
      }
    }
    if (diag)
      for (int a = 1; a <= n; ++a) (*diag)(a) += std::real(x[(a - 1) + static_cast<std::int64_t>(a - 1) * n]);
  };

  // Gamma = C G C^H.
  mulliken_operator<T>(r, d, r.lambda, k);
  std::copy(mat.t1.data(), mat.t1.data() + static_cast<std::int64_t>(n) * n, mat.t3.data());
  density_response<T>(r, es, k, r.dmu);
  gemm_n("N", "N", n, c, mat.t1.data(), mat.t2.data());
  gemm_n("N", "C", n, mat.t2.data(), c, mat.t1.data());
  gather(mat.t1.data(), h_re, h_im, dm_diag);
  if (!non_orth) return;

  // -Omega = -C K C^H, K = 2 w (E o A) - diag(2 w f' e dmu), from A kept in t3.
  const double close = 1.0e-6 * es.kpt->sigma;
  weight_state_pairs(
      r, es, k, mat.t3.data(),
      [&](double fn, double dfn, double en, double fm, double dfm, double em) {
        return -divided(fn * en, fm * em, dfn * en + fn, dfm * em + fm, en, em, close);
      },
      [&](double, double dfm, double em) { return dfm * em * r.dmu; });
  gemm_n("N", "N", n, c, mat.t3.data(), mat.t2.data());
  gemm_n("N", "C", n, mat.t2.data(), c, mat.t1.data());
  // The Mulliken operators move with S: 0.5 (lambda_a + lambda_b) rho_ab enters
  // with dS, rho = C diag(2 w f) C^H (into t3).
  T* t2 = mat.t2.data();
  for (int col = 1; col <= n; ++col) {
    double f, df;
    occupation_of(es, col, k, f, df);
    for (int q = 0; q < n; ++q) {
      const std::int64_t p = q + static_cast<std::int64_t>(col - 1) * n;
      t2[p] = w2 * f * c[p];
    }
  }
  gemm_n("N", "C", n, t2, c, mat.t3.data());
  for (int i = 1; i <= static_cast<int>(r.lambda.extent(1)); ++i)
    for (int q = d.block_offset(i); q < d.block_offset(i) + d.block_dim(i); ++q) r.v_orb(q) = r.lambda(i);
  T* omega = mat.t1.data();
  const T* rho = mat.t3.data();
  for (int col = 0; col < n; ++col)
    for (int row = 0; row < n; ++row) {
      const std::int64_t p = row + static_cast<std::int64_t>(col) * n;
      omega[p] += 0.5 * (r.v_orb(row + 1) + r.v_orb(col + 1)) * rho[p];
    }
  gather(omega, *b_re, *b_im, nullptr);
}

/// Adds the response blocks of k-point k to the density-matrix blocks of the
/// force weights (h_re + i h_im, with the diagonal dm_diag) and, in a
/// non-orthogonal model, of the overlap weights (b_re + i b_im). The blocks
/// hold conj(X_ab) of the orbital-space matrices X.
void add_charge_response_blocks(ChargeResponse& r, const ham_type& ham, const eig_state_type& es, int k,
                                RealArray2& h_re, RealArray2& h_im, RealArray2* b_re, RealArray2* b_im,
                                RealArray1* dm_diag) {
  if (r.real)
    add_response_blocks<double>(r, ham, es, k, h_re, h_im, b_re, b_im, dm_diag);
  else
    add_response_blocks<complex_t>(r, ham, es, k, h_re, h_im, b_re, b_im, dm_diag);
}

/// The passes of the derivative blocks: the forces (x, y, z) and the two
/// strain passes of the stress (xx, yy, zz and xy, yz, zx).
enum class DerivativePass { forces, strain_diagonal, strain_off_diagonal };

/// The builders' letters for a pass: `which` ("B" both H and S for the
/// stress, as the stress asks; the force mode builds what the model has) and
/// the strain mode.
std::string_view which_of(DerivativePass p) { return p == DerivativePass::forces ? "" : "B"; }
std::string_view mode_of(DerivativePass p) {
  return p == DerivativePass::forces ? "" : p == DerivativePass::strain_diagonal ? "D" : "O";
}

/// One force step as the tasks of its batches see it.
struct ForcePass {
  ham_type& ham;
  const ions_type& ions;
  box_type& box;
  eig_state_type& es;
  force_work_type& work;
  const scc_type* scc;
  /// the batches of k-points and the chunks of rows of each
  row_schedule_type schedule;
  bool non_orth = false;
  /// environment-dependent on-site energies: the diagonal density and the on-site rows enter
  bool onsite = false;
  /// the charge shift of a non-orthogonal model with self-consistent charges moves with the ions
  bool shift = false;
  /// imaginary blocks: a set with k-points off the zone centre
  bool im_blocks = false;
  /// the k-points share one buffer (response matrices, eigenvectors on file)
  bool in_turns = false;
  double scale = 1.0;
  const LogArray1* boost = nullptr;
  /// processor seconds of the on-site refresh, charged to the first timing line
  double t_refresh = 0.0;
  /// trace of the stress while the run is traced, opened at the first strain pass
  std::optional<TraceScope> stress_trace;
  bool stress_traced_by_caller = false;
};

/// The builder's timing line of k-point k: the seconds of its row builds.
void write_grad_timing(ForcePass& fp, int k, double t) {
  write_timing(kpt_at_gamma(*fp.es.kpt, k) ? "calc_hs_grad_real" : "calc_hs_grad_complex", t + fp.t_refresh);
  fp.t_refresh = 0.0;
}

/// The trace lines of an operation run as part of the combined pass of the
/// rows: it is entered and left once per k-point, as by its own call.
void trace_done(std::string_view procedure, std::string_view module) { TraceScope trace(procedure, module); }

/// The dense matrices of the ground-state step are dead once the k-points
/// are solved (each build fills them afresh): the density-matrix arrays of the
/// k-point at `place` of a batch that have no storage of their own take that
/// of the dense matrices of k-point slot `place`, each the next one that
/// holds its blocks, so the step touches no fresh memory for them (the
/// threads of a batch each take from a slot of their own). give_back_dense
/// returns the storage at the end of the step.
void lend_dense(DmBlocks& dm, eig_state_type& es, int place, const ham_type& ham, bool im_blocks,
                bool non_orth) {
  const std::int64_t rows = pattern_rows(ham), cols = ham.h_ab.extent(2);
  const secular_dense_type dense = secular_dense_storage(es, place);
  const std::array<bool, 4> wanted = {true, im_blocks, non_orth, non_orth && im_blocks};
  const std::array<RealArray2*, 4> arrays = dm.arrays();
  std::size_t next_real = 0, next_complex = 0, next_solver = 0;
  const auto take = [rows, cols](RealArray2& a, auto* from, DenseLoan& loan) {
    if (from == nullptr) return false;
    std::array<std::int64_t, 2> lb{}, ub{};
    lb[0] = from->lbound(1);
    ub[0] = from->ubound(1);
    if constexpr (!std::is_same_v<decltype(from), RealArray1*>) {
      lb[1] = from->lbound(2);
      ub[1] = from->ubound(2);
    }
    if (!a.take_storage(*from, {1, 1}, {rows, cols})) return false;
    if constexpr (std::is_same_v<decltype(from), RealArray2*>)
      loan.real = from;
    else if constexpr (std::is_same_v<decltype(from), ComplexArray2*>)
      loan.complex = from;
    else
      loan.solver = from;
    loan.lb = lb;
    loan.ub = ub;
    return true;
  };
  for (std::size_t i = 0; i < arrays.size(); ++i) {
    if (!wanted[i] || arrays[i]->allocated()) continue;
    bool taken = false;
    while (!taken && next_real < dense.real.size())
      taken = take(*arrays[i], dense.real[next_real++], dm.loans[i]);
    while (!taken && next_complex < dense.complex.size())
      taken = take(*arrays[i], dense.complex[next_complex++], dm.loans[i]);
    while (!taken && next_solver < dense.solver.size())
      taken = take(*arrays[i], dense.solver[next_solver++], dm.loans[i]);
  }
}

/// The storage lent by lend_dense back to its dense matrices, shaped as they were.
void give_back_dense(DmBlocks& dm) {
  const std::array<RealArray2*, 4> arrays = dm.arrays();
  for (std::size_t i = 0; i < arrays.size(); ++i) {
    DenseLoan& loan = dm.loans[i];
    [[maybe_unused]] bool back = true;
    if (loan.real != nullptr) back = loan.real->take_storage(*arrays[i], loan.lb, loan.ub);
    if (loan.complex != nullptr) back = loan.complex->take_storage(*arrays[i], loan.lb, loan.ub);
    if (loan.solver != nullptr) back = loan.solver->take_storage(*arrays[i], {loan.lb[0]}, {loan.ub[0]});
    KORV_ASSERT(back);
    loan = {};
  }
}

/// Starts the density-matrix blocks of the k-point k at `place` of a batch:
/// its blocks shaped and its states of nonzero weight found.
void start_kpoint_dm(ForcePass& fp, int k, int place) {
  constexpr std::string_view proc = "eig_forces_dm";
  DmBlocks& dm = fp.work.sets[static_cast<std::size_t>(place)];
  const ham_type& ham = fp.ham;
  eig_state_type& es = fp.es;
  lend_dense(dm, es, place, ham, fp.im_blocks, fp.non_orth);
  shape_dm(dm.alpha_re, ham, "alpha_re", proc);
  if (fp.im_blocks)
    shape_dm(dm.alpha_im, ham, "alpha_im", proc);
  else if (dm.alpha_im.allocated())
    cd_real_2d(dm.alpha_im, "alpha_im", proc, module_name);
  if (fp.non_orth) {
    shape_dm(dm.beta_re, ham, "beta_re", proc);
    if (fp.im_blocks)
      shape_dm(dm.beta_im, ham, "beta_im", proc);
    else if (dm.beta_im.allocated())
      cd_real_2d(dm.beta_im, "beta_im", proc, module_name);
  }
  if (fp.onsite && (!dm.diag.allocated() || dm.diag.extent(1) != es.n_dim)) {
    if (dm.diag.allocated()) cd_real_1d(dm.diag, "dm_diag", proc, module_name);
    ca_real_1d(dm.diag, 1, es.n_dim, "dm_diag", proc, module_name);
  }
  const int n_loc = es.states_pdist.l_n;
  const ri_matrix_type& psi = fp.in_turns ? psi_of_kpoint(es, k) : es.psi(k);
  dm.job = DmJob{&ham,
                 &psi,
                 weights_of(es.alpha, k, n_loc),
                 fp.non_orth ? weights_of(es.beta, k, n_loc) : std::span<const double>{},
                 &dm.alpha_re,
                 &dm.alpha_im,
                 fp.non_orth ? &dm.beta_re : nullptr,
                 fp.non_orth ? &dm.beta_im : nullptr,
                 fp.onsite ? &dm.diag : nullptr,
                 kpt_at_gamma(*es.kpt, k),
                 false,
                 &dm.states,
                 0};
  dm_job_start(dm.job);
}

/// The density-matrix blocks of the k-points of a batch: started, their rows
/// formed and completed from their partners in chunks on the threads, and
/// with self-consistent charges and smearing the response blocks added.
void form_batch_dm(ForcePass& fp, int k_first, int n_b) {
  force_work_type& work = fp.work;
  for_each_place(fp.schedule, n_b, [&](int place) { start_kpoint_dm(fp, k_first + place, place); });
  // A panel for each thread of the pass, grown for every k-point first.
  const int slots = fp.schedule.n_slots;
  if (static_cast<int>(work.slot_panels.size()) < slots)
    work.slot_panels.resize(static_cast<std::size_t>(slots));
  for (int t = 0; t < slots; ++t)
    for (int b = 0; b < n_b; ++b)
      dm_job_panel(work.sets[static_cast<std::size_t>(b)].job, work.slot_panels[static_cast<std::size_t>(t)]);
  for_each_row_chunk(fp.schedule, n_b, [&](int place, int, int first, int last, int slot) {
    dm_job_rows(work.sets[static_cast<std::size_t>(place)].job, first, last,
                work.slot_panels[static_cast<std::size_t>(slot)]);
  });
  for_each_row_chunk(fp.schedule, n_b, [&](int place, int, int first, int last, int) {
    dm_job_copies(work.sets[static_cast<std::size_t>(place)].job, first, last);
  });
  for (int b = 0; b < n_b; ++b) {
    DmBlocks& dm = work.sets[static_cast<std::size_t>(b)];
    if (work.response.active)
      add_charge_response_blocks(work.response, fp.ham, fp.es, k_first + b, dm.alpha_re, dm.alpha_im,
                                 dm.job.b_re, dm.job.b_im, dm.job.dm_diag);
    // The blocks of the force weights and, in a non-orthogonal model, of the overlap weights.
    trace_done("setup_dh_dm_c", module_name);
    if (fp.non_orth) trace_done("setup_dh_dm_c", module_name);
  }
}

/// The derivative blocks of local row il of k-point k for the pass into
/// `row`, with the charge shift; returns the seconds of the build, read on
/// the thread that runs it (see thread_interval_clock).
double build_row(const ForcePass& fp, int k, int il, DerivativePass pass, hs_grad_row_type& row) {
  const double t0 = thread_interval_clock();
  const kpt_type& kpt = *fp.es.kpt;
  if (kpt_at_gamma(kpt, k))
    calc_hs_grad_row_real(fp.ham, fp.ions, fp.box, il, row, which_of(pass), mode_of(pass));
  else
    calc_hs_grad_row_complex(fp.ham, fp.ions, fp.box, kpt, k, il, row, which_of(pass), mode_of(pass));
  if (fp.shift)
    add_charge_shift_row(fp.ham.desc, *fp.scc, fp.ham.desc.major_dist->l2g(il), row, !kpt_at_gamma(kpt, k));
  return thread_interval_clock() - t0;
}

/// Row buffers for every thread of a row pass, shaped before the pass so
/// that no row build allocates.
void shape_row_buffers(ForcePass& fp, int k_first, int n_b) {
  bool any_complex = false;
  for (int b = 0; b < n_b; ++b) any_complex = any_complex || !kpt_at_gamma(*fp.es.kpt, k_first + b);
  Array<hs_grad_row_type, 1>& rows = fp.work.slot_rows;
  const int slots = fp.schedule.n_slots;
  if (!rows.allocated() || rows.extent(1) < slots) {
    if (rows.allocated()) rows.deallocate();
    ca_records(rows, slots, "force%slot_rows", "eig_forces_dm", module_name);
  }
  for (int t = 1; t <= slots; ++t) hs_grad_row_shape(fp.ham, rows(t), any_complex);
}

// The derivative blocks are built one row ion at a time into row buffers and
// contracted at once, so the block stores of the derivatives are never
// filled; the operations on each force and stress sum are those of building
// every row first and contracting after.

/// The forces of the k-points of a batch into their shares.
void batch_forces(ForcePass& fp, int k_first, int n_b) {
  const sparse_1d_matrix_desc_type& d = fp.ham.desc;
  const kpt_type& kpt = *fp.es.kpt;
  const int n_ions = fp.ions.total_n_ions;
  chunk_sums_type& chunks = fp.work.force_chunks;
  chunk_sums_clear(chunks, 3 * n_ions, fp.schedule);
  for_each_row_chunk(fp.schedule, n_b, [&](int place, int chunk, int first, int last, int slot) {
    DmBlocks& dm = fp.work.sets[static_cast<std::size_t>(place)];
    const int k = k_first + place;
    const bool real_only = kpt_at_gamma(kpt, k);
    hs_grad_row_type& row = fp.work.slot_rows(slot + 1);
    const RealArray3* row_aa = fp.onsite ? &row.dh_aa : nullptr;
    Level3View<double> fc{chunk_sums_of(chunks, fp.schedule, place, chunk), n_ions};
    const LogArray1& boost = *fp.boost;
    for (int il = first; il <= last; ++il) {
      const int ig = d.major_dist->l2g(il);
      chunk_seconds_of(chunks, fp.schedule, place, chunk) +=
          build_row(fp, k, il, DerivativePass::forces, row);
      acum_dm_boost_row_r(d, ig, il, 1.0, fc, dm.alpha_re, row.dh, 1, fp.scale, boost,
                          fp.onsite ? &dm.diag : nullptr, row_aa);
      if (!real_only) acum_dm_boost_row_r(d, ig, il, -1.0, fc, dm.alpha_im, row.im_dh, 1, fp.scale, boost);
      if (fp.non_orth) {
        acum_dm_boost_row_r(d, ig, il, 1.0, fc, dm.beta_re, row.ds, 1, fp.scale, boost);
        if (!real_only) acum_dm_boost_row_r(d, ig, il, -1.0, fc, dm.beta_im, row.im_ds, 1, fp.scale, boost);
      }
    }
  });
  const std::int64_t ion_reals = 3 * static_cast<std::int64_t>(n_ions);
  for (int b = 0; b < n_b; ++b) {
    const int k = k_first + b;
    double* fk = fp.work.shares.f.ptr(1, 1, k);
    std::fill(fk, fk + ion_reals, 0.0);
    write_grad_timing(fp, k, chunk_sums_add(chunks, fp.schedule, b, fk));
    trace_done(kpt_at_gamma(kpt, k) ? "calc_hs_grad_real" : "calc_hs_grad_complex", "tb_hs_module");
  }
}

/// While the run is traced, the stress of k-point k for one strain pass also
/// goes the eigenvector route of the stress kernels, into sums of its own that
/// no result reads: the builder fills the block stores, and each kernel call
/// traces itself and, at a debug level of 2 or more, writes its partial and
/// running sums, as the stress formed that way does.
void trace_stress_route(ForcePass& fp, int k, DerivativePass pass, const ri_matrix_type& psi,
                        std::array<double, 6>& traced) {
  if (debug <= 0) return;
  ham_type& ham = fp.ham;
  eig_state_type& es = fp.es;
  const kpt_type& kpt = *es.kpt;
  if (kpt_at_gamma(kpt, k))
    calc_hs_grad_real(ham, fp.ions, fp.box, "B", mode_of(pass));
  else
    calc_hs_grad_complex(ham, fp.ions, fp.box, kpt, k, "B", mode_of(pass));
  const int p = pass == DerivativePass::strain_diagonal ? 0 : 3;
  const int n_loc = es.states_pdist.l_n;
  const pdist_type& rd = *ham.desc.major_dist;
  for (int n = 0; n < rd.n_proc; ++n)
    eig_stress_ri(ham, (rd.my_proc + n) % rd.n_proc, psi, std::span<double>(traced.data() + p, 3),
                  weights_of(es.alpha, k, n_loc), weights_of(es.beta, k, n_loc), 1.0);
}

/// The stress sums of one strain pass of the k-points of a batch, added to
/// their shares: the four contractions (H and S, real and imaginary parts)
/// summed over all rows chunk by chunk, each added with its sign at the end.
void batch_stress(ForcePass& fp, int k_first, int n_b, DerivativePass pass, std::array<double, 6>& traced) {
  const sparse_1d_matrix_desc_type& d = fp.ham.desc;
  const kpt_type& kpt = *fp.es.kpt;
  if (debug > 0 && !fp.stress_traced_by_caller && !fp.stress_trace)
    fp.stress_trace.emplace("eig_stress", module_name);
  chunk_sums_type& chunks = fp.work.stress_chunks;
  chunk_sums_clear(chunks, 12, fp.schedule);
  for_each_row_chunk(fp.schedule, n_b, [&](int place, int chunk, int first, int last, int slot) {
    DmBlocks& dm = fp.work.sets[static_cast<std::size_t>(place)];
    const int k = k_first + place;
    const bool real_only = kpt_at_gamma(kpt, k);
    hs_grad_row_type& row = fp.work.slot_rows(slot + 1);
    const RealArray3* row_aa = fp.onsite ? &row.dh_aa : nullptr;
    double* s_c = chunk_sums_of(chunks, fp.schedule, place, chunk);
    for (int il = first; il <= last; ++il) {
      const int ig = d.major_dist->l2g(il);
      chunk_seconds_of(chunks, fp.schedule, place, chunk) += build_row(fp, k, il, pass, row);
      acum_dm_stress_row_r(d, ig, il, s_c, dm.alpha_re, row.dh, 1, fp.onsite ? &dm.diag : nullptr, row_aa);
      if (!real_only) acum_dm_stress_row_r(d, ig, il, s_c + 3, dm.alpha_im, row.im_dh, 1);
      if (fp.non_orth) {
        acum_dm_stress_row_r(d, ig, il, s_c + 6, dm.beta_re, row.ds, 1);
        if (!real_only) acum_dm_stress_row_r(d, ig, il, s_c + 9, dm.beta_im, row.im_ds, 1);
      }
    }
  });
  const int p = pass == DerivativePass::strain_diagonal ? 0 : 3;
  for (int b = 0; b < n_b; ++b) {
    const int k = k_first + b;
    const bool real_only = kpt_at_gamma(kpt, k);
    double* sk = fp.work.shares.s.ptr(1, k);
    // s_h, s_hi, s_s, s_si: the sums of the four contractions.
    std::array<double, 12> sums{};
    write_grad_timing(fp, k, chunk_sums_add(chunks, fp.schedule, b, sums.data()));
    const double* s_h = sums.data();
    const double* s_hi = sums.data() + 3;
    const double* s_s = sums.data() + 6;
    const double* s_si = sums.data() + 9;
    for (int c = 0; c < 3; ++c) sk[p + c] += 1.0 * s_h[c];
    if (!real_only)
      for (int c = 0; c < 3; ++c) sk[p + c] += -1.0 * s_hi[c];
    if (fp.non_orth) {
      for (int c = 0; c < 3; ++c) sk[p + c] += 1.0 * s_s[c];
      if (!real_only)
        for (int c = 0; c < 3; ++c) sk[p + c] += -1.0 * s_si[c];
    }
    trace_stress_route(fp, k, pass, *fp.work.sets[static_cast<std::size_t>(b)].job.psi, traced);
  }
}

/// Operations of the rows of one k-point in a pass, about: per element of the
/// blocks of the local rows, the density matrix over the states and the
/// derivative blocks of its images (some 100 operations), twice for complex
/// blocks.
double row_pass_work(const ham_type& ham, const eig_state_type& es, bool complex) {
  const sparse_1d_matrix_desc_type& d = ham.desc;
  const pdist_type& rd = *d.major_dist;
  double elements = 0.0;
  for (int il = 1; il <= rd.l_n; ++il) {
    const int ig = rd.l2g(il);
    for (int j = 1; j <= d.n_blocks(ig); ++j) elements += d.ublock_dim(j, ig);
  }
  return elements * (2.0 * es.n_states + 100.0) * (complex ? 2.0 : 1.0);
}

/// Forces (replacing f) and the stress (replacing the cell's stress) from the
/// weighted block density matrices, which are formed once per k-point for
/// both, into work blocks of their own (the Hamiltonian's stores keep H and S).
///
/// The k-points go in batches, each k-point of a batch with density-matrix
/// blocks of its own (those of its place in the batch), into force and stress
/// shares of its own that are added up in k-point order afterwards; all of
/// them only read the run's Hamiltonian. A batch runs on the threads in
/// passes over the rows of all its k-points in chunks, each chunk into sums
/// of its own that are added per k-point in chunk order, so the results do
/// not depend on which thread ran what. The charge-response blocks share one
/// work record, and eigenvectors kept on file share one buffer: there the
/// k-points take turns.
void dm_forces_and_stress(ham_type& ham, const ions_type& ions, Level3View<double> f, box_type& box,
                          eig_state_type& es, bool want_forces, bool want_stress, double scale,
                          const LogArray1* boost, const scc_type* scc) {
  const tb_model_type& model = *ham.model;
  const kpt_type& kpt = *es.kpt;
  const int n_kpt = kpt.n;
  const int n_ions = ions.total_n_ions;
  force_work_type& work = force_work(es);

  eig_force_weights(es, model.non_orthogonal);
  work.response.active = false;
  if (scc != nullptr && scc->on && kpt.sigma > 0.0)
    charge_response_prepare(work.response, ham, ions, box, es, *scc);

  const bool in_turns = work.response.active || es.n_psi_mem < n_kpt;
  ForcePass fp{.ham = ham,
               .ions = ions,
               .box = box,
               .es = es,
               .work = work,
               .scc = scc,
               .schedule = row_schedule(n_kpt, ham.desc.major_dist->l_n, in_turns,
                                        row_pass_work(ham, es, !kpt_all_gamma(kpt))),
               .non_orth = model.non_orthogonal,
               .onsite = model.env_onsite,
               .shift = charge_shift_moves(model, scc),
               .im_blocks = !kpt_all_gamma(kpt),
               .in_turns = in_turns,
               .scale = scale,
               .boost = boost,
               .t_refresh = 0.0,
               .stress_trace = std::nullopt,
               .stress_traced_by_caller = !want_forces};
  if (static_cast<int>(work.sets.size()) < fp.schedule.batch)
    work.sets.resize(static_cast<std::size_t>(fp.schedule.batch));
  // Storage lent to the density-matrix blocks goes back however the step ends.
  struct GiveBack {
    std::vector<DmBlocks>& sets;
    ~GiveBack() {
      for (DmBlocks& dm : sets) give_back_dense(dm);
    }
  } give_back{work.sets};
  if (want_forces) ensure_shape(work.shares.f, {3, n_ions, n_kpt}, "force%f_shares");
  ensure_shape(work.shares.s, {6, n_kpt}, "force%s_shares");
  work.shares.s.fill(0.0);

  // The on-site derivatives, the same for every k-point, once for the call;
  // their processor seconds go with the first k-point's timing line.
  fp.t_refresh = utime();
  calc_hs_grad_refresh(ham, ions, box);
  fp.t_refresh = utime() - fp.t_refresh;

  std::array<double, 6> traced{};
  for_each_batch(fp.schedule, [&](int k_first, int n_b) {
    form_batch_dm(fp, k_first, n_b);
    shape_row_buffers(fp, k_first, n_b);
    if (want_forces) batch_forces(fp, k_first, n_b);
    if (!want_stress) return;
    batch_stress(fp, k_first, n_b, DerivativePass::strain_diagonal, traced);
    batch_stress(fp, k_first, n_b, DerivativePass::strain_off_diagonal, traced);
  });
  if (es.n_psi_mem == n_kpt) es.psi_k = &es.psi(n_kpt);

  if (want_forces) {
    for (int i = 1; i <= n_ions; ++i)
      for (int c = 1; c <= 3; ++c) f(c, i) = 0.0;
    for (int k = 1; k <= n_kpt; ++k)
      for (int i = 1; i <= n_ions; ++i)
        for (int c = 1; c <= 3; ++c) f(c, i) += work.shares.f(c, i, k);
  }
  if (want_stress) {
    std::array<double, 6> s{};
    for (int k = 1; k <= n_kpt; ++k)
      for (int c = 0; c < 6; ++c) s[static_cast<std::size_t>(c)] += work.shares.s(c + 1, k);
    const double vol = *box.cell.vol;
    for (double& x : s) x /= vol;
    gsum(s);
    Mat3View sig = box.cell.sig;
    sig(1, 1) = s[0];
    sig(2, 2) = s[1];
    sig(3, 3) = s[2];
    sig(1, 2) = sig(2, 1) = s[3];
    sig(2, 3) = sig(3, 2) = s[4];
    sig(1, 3) = sig(3, 1) = s[5];
  }
}
}  // namespace

// ---------------------------------------------------------------------------
// The force step
// ---------------------------------------------------------------------------

void forces_calc(ham_type& ham, ions_type& ions, box_type& box, const ions_algo_type& i_algo, elec_type& elec,
                 const elec_algo_type& elec_algo, std::optional<double> scale) {
  constexpr std::string_view proc = "calc_ionic_forces";
  TraceScope trace(proc, force_step_module);
  const double t0 = utime();
  const double f_scale = scale.value_or(1.0);
  const tb_model_type& model = *ham.model;

  if (!elec_algo.eigen_vect)
    fatal_error("The eigenvectors have not been calculated cannot compute forces", -1, proc,
                force_step_module);

  if (!model.classical_only) {
    switch (elec_algo.current) {
      case 0:
      case 1:
        fatal_error("Unconstrained CG minimization is only supported in gamma-point version", -1, proc,
                    force_step_module);
      case 2:
      case 3:
        if (elec.eig_state == nullptr)
          fatal_error("diagonalisation forces asked for, but the run has no eigen-state record",
                      elec_algo.current, proc, force_step_module);
        // With calc_stress the same density matrices also give the stress.
        eig_forces_dm(ham, ions, box, *elec.eig_state, i_algo.calc_stress, f_scale, ions.boost, elec.scc);
        break;
      case 4:
        fatal_error("KPM is only supported in gamma-point version", -1, proc, force_step_module);
      default:
        break;
    }
  }

  if (model.classical_only || model.pair_pot_used) {
    Mat3View sig = box.cell.sig;
    if (model.classical_only) {
      Level3View<double> f = ions.f();
      for (int i = 1; i <= ions.total_n_ions; ++i)
        for (int c = 1; c <= 3; ++c) f(c, i) = 0.0;
      for (int b = 1; b <= 3; ++b)
        for (int a = 1; a <= 3; ++a) sig(a, b) = 0.0;
    }
    if (!i_algo.calc_stress) {
      calc_classical_forces(box, ions, model);
    } else {
      std::array<double, 9> s{};
      calc_classical_forces(box, ions, model, Mat3View{s.data()});
      const double vol = *box.cell.vol;
      for (int b = 1; b <= 3; ++b)
        for (int a = 1; a <= 3; ++a) sig(a, b) += s[static_cast<std::size_t>((a - 1) + 3 * (b - 1))] / vol;
    }
  }

  write_timing(proc, utime() - t0);
}

// ---------------------------------------------------------------------------
// Density-matrix route
// ---------------------------------------------------------------------------

charge_response_held_type charge_response_held(eig_state_type& es) {
  const ChargeResponse& r = force_work(es).response;
  std::int64_t real = elements_of(r.re) + r.e.size() + r.zr.size();
  for (const RealArray1* x : {&r.v_orb, &r.wg, &r.wm, &r.g, &r.m, &r.lambda, &r.y, &r.w, &r.r1, &r.r2, &r.v,
                              &r.av, &r.d, &r.d1, &r.d2})
    real += x->size();
  return {r.active, r.real, real, elements_of(r.cx)};
}

void set_charge_response_complex_at_zone_centre(eig_state_type& es, bool on) {
  force_work(es).response.complex_at_zone_centre = on;
}

void set_density_kernels_vectorised(bool allowed) { avx2_allowed.store(allowed, std::memory_order_relaxed); }

bool density_kernels_vectorised() { return use_avx2(); }

void eig_force_weights(eig_state_type& es, bool non_orthogonal) {
  const kpt_type& kpt = *es.kpt;
  const pdist_type& states = es.states_pdist;
  const double sigma = kpt.sigma;
  const int n_occ = eig_state_n_occ(es);
  const double ratio = std::abs(es.docc_sum) >= docc_sum_min ? es.docc_e_sum / es.docc_sum : 0.0;
  for (int k = 1; k <= kpt.n; ++k) {
    const double wk = kpt.weight(k);
    for (int jl = 1; jl <= states.l_n; ++jl) {
      const int j = states.l2g(jl);
      const double e = es.en_i(j, k);
      double a;
      if (sigma <= 0.0) {
        // Without smearing only the lowest n_occ states hold electrons.
        a = j <= n_occ ? 2.0 * wk : 0.0;
      } else {
        const double f = es.occ(j, k), d = es.docc(j, k);
        a = 2.0 * wk * (f + e * d / sigma - d * ratio);
      }
      es.alpha(jl, k) = a;
      if (non_orthogonal) es.beta(jl, k) = -e * a;
    }
  }
}

void setup_dh_dm_c(const ham_type& ham, const ri_matrix_type& psi, RealArray2& dm_re, RealArray2& dm_im,
                   std::span<const double> w, RealArray1* dm_diag) {
  TraceScope trace("setup_dh_dm_c", module_name);
  form_dm_blocks(ham, psi, w, dm_re, dm_im, {}, nullptr, nullptr, dm_diag, false, true);
}

void eig_forces_dm(ham_type& ham, ions_type& ions, box_type& box, eig_state_type& es, bool calc_stress,
                   double scale, const LogArray1& boost, const scc_type* scc) {
  TraceScope trace("eig_forces_dm", module_name);
  dm_forces_and_stress(ham, ions, ions.f(), box, es, true, calc_stress, scale, &boost, scc);
}

void eig_stress(ham_type& ham, const ions_type& ions, box_type& box, eig_state_type& es,
                const scc_type* scc) {
  TraceScope trace("eig_stress", module_name);
  dm_forces_and_stress(ham, ions, Level3View<double>{}, box, es, false, true, 1.0, nullptr, scc);
}

// ---------------------------------------------------------------------------
// Eigenvector route
// ---------------------------------------------------------------------------

namespace {

/// The accumulator of the stress: sig(1..3) by stress_diag_r / stress_diag_c.
struct StressInto {
  std::span<double> sig;
  void real(const sparse_1d_matrix_desc_type& sd, const matrix_desc_type& pd, const IntArray1& list,
            int n_list, const RealArray2& a, const RealArray2& b, const tb_model_type& model,
            std::span<const double> w, double factor, const RealArray3& dx, const RealArray3* dx_aa) const {
    stress_diag_r(sd, pd, list, n_list, a, b, model.no_max, model.uniform_size, sig, w, factor, dx, dx_aa);
  }
  void complex(const sparse_1d_matrix_desc_type& sd, const matrix_desc_type& pd, const IntArray1& list,
               int n_list, const ComplexArray2& a, const tb_model_type& model, std::span<const double> w,
               double factor, const RealArray3& dx_re, const RealArray3& dx_im,
               const RealArray3* dx_aa) const {
    stress_diag_c(sd, pd, list, n_list, a, a, model.no_max, model.uniform_size, sig, w, factor, dx_re, dx_im,
                  dx_aa);
  }
};

/// The accumulator of the forces: f by acum_diag_r / acum_diag_c.
struct ForcesInto {
  Level3View<double> f;
  void real(const sparse_1d_matrix_desc_type& sd, const matrix_desc_type& pd, const IntArray1& list,
            int n_list, const RealArray2& a, const RealArray2& b, const tb_model_type& model,
            std::span<const double> w, double factor, const RealArray3& dx, const RealArray3* dx_aa) const {
    acum_diag_r(sd, pd, list, n_list, a, b, model.no_max, model.uniform_size, f, w, factor, dx, dx_aa);
  }
  void complex(const sparse_1d_matrix_desc_type& sd, const matrix_desc_type& pd, const IntArray1& list,
               int n_list, const ComplexArray2& a, const tb_model_type& model, std::span<const double> w,
               double factor, const RealArray3& dx_re, const RealArray3& dx_im,
               const RealArray3* dx_aa) const {
    acum_diag_c(sd, pd, list, n_list, a, a, model.no_max, model.uniform_size, f, w, factor, dx_re, dx_im,
                dx_aa);
  }
};

/// The eigenvector route of the block rows of process i_p, one body for the
/// three storages of the eigenvectors and the two accumulators: per state
/// factor Re(psi^H X psi) with the weights alpha for X = dH (the on-site rows
/// included when the model has environment-dependent on-site energies) and,
/// in a non-orthogonal model, beta for X = dS, the derivative blocks those
/// of the Hamiltonian record. Eigenvectors held as real and imaginary parts,
/// psi = re + i im, give Re(psi^* D psi) = re D_re re + im D_re im - re D_im im
/// + im D_im re for D = D_re + i D_im.
template <class Psi, class Acc>
void eig_route(const ham_type& ham, int i_p, const Psi& psi, std::span<const double> alpha,
               std::span<const double> beta, double factor, const Acc& acc) {
  const tb_model_type& model = *ham.model;
  const sparse_1d_matrix_desc_type& sd = ham.desc;
  int n_list = 0;
  IntArray1 other_rows;
  const IntArray1& list = rows_of(sd, i_p, n_list, other_rows);
  const matrix_desc_type& pd = *psi.desc;
  const RealArray3* aa = model.env_onsite ? &ham.dh_aa : nullptr;
  auto real = [&](const RealArray2& a, const RealArray2& b, std::span<const double> w, double fac,
                  const RealArray3& dx, const RealArray3* dx_aa) {
    acc.real(sd, pd, list, n_list, a, b, model, w, fac, dx, dx_aa);
  };
  if constexpr (std::is_same_v<Psi, ri_matrix_type>) {
    const RealArray2 &re = psi.rmat, &im = psi.imat;
    if (!im.allocated()) {
      // Eigenvectors held real (zone centre): the real products alone.
      real(re, re, alpha, factor, ham.dh_ab, aa);
      if (model.non_orthogonal) real(re, re, beta, factor, ham.ds_ab, nullptr);
      return;
    }
    real(re, re, alpha, factor, ham.dh_ab, aa);
    real(im, im, alpha, factor, ham.dh_ab, aa);
    real(re, im, alpha, -factor, ham.im_dh_ab, nullptr);
    real(im, re, alpha, factor, ham.im_dh_ab, nullptr);
    if (model.non_orthogonal) {
      real(re, re, beta, factor, ham.ds_ab, nullptr);
      real(im, im, beta, factor, ham.ds_ab, nullptr);
      real(re, im, beta, -factor, ham.im_ds_ab, nullptr);
      real(im, re, beta, factor, ham.im_ds_ab, nullptr);
    }
  } else if constexpr (std::is_same_v<Psi, r_matrix_type>) {
    real(psi.mat, psi.mat, alpha, factor, ham.dh_ab, aa);
    if (model.non_orthogonal) real(psi.mat, psi.mat, beta, factor, ham.ds_ab, nullptr);
  } else {
    static_assert(std::is_same_v<Psi, c_matrix_type>);
    acc.complex(sd, pd, list, n_list, psi.mat, model, alpha, factor, ham.dh_ab, ham.im_dh_ab, aa);
    if (model.non_orthogonal)
      acc.complex(sd, pd, list, n_list, psi.mat, model, beta, factor, ham.ds_ab, ham.im_ds_ab, nullptr);
  }
}

}  // namespace

void eig_stress_ri(const ham_type& ham, int i_p, const ri_matrix_type& psi, std::span<double> sig,
                   std::span<const double> alpha, std::span<const double> beta, double factor) {
  TraceScope trace("eig_stress_ri", module_name);
  eig_route(ham, i_p, psi, alpha, beta, factor, StressInto{sig});
}

void eig_stress_r(const ham_type& ham, int i_p, const r_matrix_type& psi, std::span<double> sig,
                  std::span<const double> alpha, std::span<const double> beta, double factor) {
  TraceScope trace("eig_stress_r", module_name);
  eig_route(ham, i_p, psi, alpha, beta, factor, StressInto{sig});
}

void eig_stress_c(const ham_type& ham, int i_p, const c_matrix_type& psi, std::span<double> sig,
                  std::span<const double> alpha, std::span<const double> beta, double factor) {
  TraceScope trace("eig_stress_c", module_name);
  eig_route(ham, i_p, psi, alpha, beta, factor, StressInto{sig});
}

void eig_forces_ri(const ham_type& ham, int i_p, const ri_matrix_type& psi, Level3View<double> f,
                   std::span<const double> alpha, std::span<const double> beta, double factor) {
  TraceScope trace("eig_forces_ri", module_name);
  eig_route(ham, i_p, psi, alpha, beta, factor, ForcesInto{f});
}

void eig_forces_r(const ham_type& ham, int i_p, const r_matrix_type& psi, Level3View<double> f,
                  std::span<const double> alpha, std::span<const double> beta, double factor) {
  TraceScope trace("eig_forces_r", module_name);
  eig_route(ham, i_p, psi, alpha, beta, factor, ForcesInto{f});
}

void eig_forces_c(const ham_type& ham, int i_p, const c_matrix_type& psi, Level3View<double> f,
                  std::span<const double> alpha, std::span<const double> beta, double factor) {
  TraceScope trace("eig_forces_c", module_name);
  eig_route(ham, i_p, psi, alpha, beta, factor, ForcesInto{f});
}

void eig_forces(ham_type& ham, ions_type& ions, const box_type& box, eig_state_type& es) {
  TraceScope trace("eig_forces", module_name);
  const tb_model_type& model = *ham.model;
  const kpt_type& kpt = *es.kpt;
  const int n_loc = es.states_pdist.l_n;
  const pdist_type& rd = *ham.desc.major_dist;

  eig_force_weights(es, model.non_orthogonal);
  Level3View<double> f = ions.f();
  for (int i = 1; i <= ions.total_n_ions; ++i)
    for (int c = 1; c <= 3; ++c) f(c, i) = 0.0;

  for (int k = 1; k <= kpt.n; ++k) {
    if (debug > 0) write_partial(stdout_unit, ".");
    if (kpt_at_gamma(kpt, k))
      calc_hs_grad_real(ham, ions, box);
    else
      calc_hs_grad_complex(ham, ions, box, kpt, k);
    const ri_matrix_type& psi = psi_of_kpoint(es, k);
    for (int n = 0; n < rd.n_proc; ++n) {
      const int i_p = (rd.my_proc + n) % rd.n_proc;
      eig_forces_ri(ham, i_p, psi, f, weights_of(es.alpha, k, n_loc), weights_of(es.beta, k, n_loc), 1.0);
    }
  }
  if (debug > 0) write_free(stdout_unit, "done!");
  gsum(f);
}

}  // namespace korv
