// Builders of the tight-binding matrices of one k-point: block-sparse H(k) and S(k) in the
// Hamiltonian's block store, their dense form with the charge shift (from the store or built
// directly), the derivative blocks of H and S for forces and stress, and debug printers.
#include "hamiltonian/tb_hs_module.hpp"

#include <algorithm>
#include <array>
#include <cassert>
#include <cctype>
#include <cmath>
#include <complex>
#include <cstdint>
#include <type_traits>

#include "core/allocate_module.hpp"
#include "core/error_module.hpp"
#include "core/io_module.hpp"
#include "core/sched_module.hpp"
#include "core/timing_module.hpp"
#include "hamiltonian/hamiltonian_module.hpp"
#include "hamiltonian/x_psi_module.hpp"
#include "model/scc_model_module.hpp"
#include "model/sk_module.hpp"
#include "model/tb_model_module.hpp"
#include "neighbours/box_module.hpp"
#include "structure/ao_module.hpp"
#include "structure/image_module.hpp"
#include "structure/ions_module.hpp"
#include "structure/kpt_module.hpp"

namespace korv {

namespace {

constexpr std::string_view module_name = "tb_hs_module";

/// Squared length below which a translation is the ion itself (the
/// single-precision 1e-6, Angstrom^2).
constexpr double self_image_min2 = static_cast<double>(1.0e-6f);

/// Leading dimension of the work blocks: an ion has at most nine orbitals.
constexpr int ld = max_orbitals_per_atom;
constexpr int blk = ld * ld;

template <class T>
constexpr bool is_complex_v = !std::is_same_v<T, double>;

/// Bloch phase of an image: from the tables of the k-point set, or 1 at k = 0.
template <class T>
T phase_of(const kpt_type* kpt, int ik, int i, int j, int l) {
  if constexpr (is_complex_v<T>)
    return kpt_get_phase(*kpt, ik, i, j, l);
  else
    return 1.0;
}

template <class T>
double re_of(const T& v) {
  if constexpr (is_complex_v<T>)
    return v.real();
  else
    return v;
}
template <class T>
double im_of(const T& v) {
  if constexpr (is_complex_v<T>)
    return v.imag();
  else
    return 0.0;
}

char first_upper(std::string_view s) {
  return s.empty() ? ' ' : static_cast<char>(std::toupper(static_cast<unsigned char>(s[0])));
}

/// Which of H and S an option letter asks for.
struct Build {
  bool h = false;
  bool s = false;
};

Build decode_which(std::string_view which, bool non_orthogonal) {
  switch (first_upper(which)) {
    case 'H':
      return {true, false};
    case 'S':
      return {false, true};
    default:
      return {true, non_orthogonal};
  }
}

/// Squared length in the order (y^2 + x^2) + z^2.
inline double len2(const double r[3]) { return (r[1] * r[1] + r[0] * r[0]) + r[2] * r[2]; }

/// Work blocks of one builder call, on the stack (no allocation per k-point).
template <class T>
struct Work {
  /// on-site energies of the row ion, eV, (no_max)
  std::array<double, ld> h_diag{};
  /// phased sum of the H blocks of one pair, (ld, ld)
  std::array<T, blk> h_blk{};
  /// phased sum of the S blocks of one pair, (ld, ld)
  std::array<T, blk> s_blk{};
  /// one Slater-Koster H block, (ld, ld)
  std::array<double, blk> h_tmp{};
  /// one Slater-Koster S block, (ld, ld)
  std::array<double, blk> s_tmp{};
  /// the image translations of the box, as a grid, and the distance the images are kept within
  image_grid_type images;
  double reach = 0.0;
};

/// On-site block of ion ig (no1 orbitals) into w.h_blk and w.s_blk: the
/// on-site energies (plus the charge potential v on the diagonal) and the sum
/// over the ion's own periodic images within the cut-off, the zero
/// translation excluded.
template <class T>
void onsite_block(const tb_model_type& model, const onsite_density_type& density, const ions_type& ions,
                  const box_type& box, const kpt_type* kpt, int ik, int ig, int no1, Build b, double v,
                  Work<T>& w) {
  const int ti = ions.type(ig);
  // With S built beside H in a non-orthogonal model the shift is v times the
  // own block's overlap (its image overlaps included), as the neighbour
  // blocks take half the two potentials times theirs; H built alone takes v
  // on the diagonal only, as the store road gives it.
  const bool overlap_shift = b.h && b.s && v != 0.0 && model.non_orthogonal;
  if (b.h) {
    w.h_blk.fill(T(0));
    for (int a = 0; a < no1; ++a) w.h_diag[a] = 0.0;
    for (int s = 1; s <= ions.n_species; ++s)
      calc_h_ii_sk_param(model.param(model.pair_index(ti, s)), density, w.h_diag.data(), ig);
    const double v_diag = overlap_shift ? 0.0 : v;
    for (int a = 0; a < no1; ++a) w.h_blk[a + a * ld] = T(w.h_diag[a] + v_diag);
  }
  if (b.s) {
    w.s_blk.fill(T(0));
    for (int a = 0; a < no1; ++a) w.s_blk[a + a * ld] = T(1.0);
  }
  const tb_param_type& p = model.param(model.pair_index(ti, ti));
  const nn_list_type& ic = box.ic_list;
  sk_param_type sk;
  constexpr double origin[3] = {0.0, 0.0, 0.0};
  for (int it : images_near(w.images, origin, w.reach)) {
    const double t[3] = {ic.r_ij(1, it), ic.r_ij(2, it), ic.r_ij(3, it)};
    const double q = len2(t);
    if (!(self_image_min2 < q && q <= box.r_cut2)) continue;
    const double d = std::sqrt(q);
    const std::array<double, 3> u = {t[0] / d, t[1] / d, t[2] / d};
    const T ph = phase_of<T>(kpt, ik, 0, 0, it);
    if (b.h) {
      calc_h_ij_sk_param(p, sk, d);
      calc_sk_block(u, sk, w.h_tmp.data(), ld, p.ao_i, p.ao_i, false);
      for (int c = 0; c < no1; ++c)
        for (int a = 0; a < no1; ++a) w.h_blk[a + c * ld] += ph * w.h_tmp[a + c * ld];
    }
    if (b.s) {
      calc_s_ij_sk_param(p, sk, d);
      calc_sk_block(u, sk, w.s_tmp.data(), ld, p.ao_i, p.ao_i, false);
      for (int c = 0; c < no1; ++c)
        for (int a = 0; a < no1; ++a) w.s_blk[a + c * ld] += ph * w.s_tmp[a + c * ld];
    }
  }
  if (overlap_shift)
    for (int c = 0; c < no1; ++c)
      for (int a = 0; a < no1; ++a) w.h_blk[a + c * ld] += v * w.s_blk[a + c * ld];
}

/// Block of ion ig with its jn-th neighbour into w.h_blk and w.s_blk: the sum
/// over all images within the cut-off (no lower bound). With `shift`, v times
/// the phased overlap is added to H as well (the charge shift of the pair).
/// Kept inline in the block loops, where the call's constants (no charges on
/// the store road) fold away.
template <class T>
[[gnu::always_inline]] inline void neighbour_block(const tb_model_type& model, const ions_type& ions,
                                                   const box_type& box, const kpt_type* kpt, int ik, int ig,
                                                   int jn, int no1, int no2, Build b, bool shift, double v,
                                                   Work<T>& w) {
  const nn_list_type& nl = ions.nn_list(ig);
  const int ti = ions.type(ig), tj = ions.type(nl.index(jn));
  const tb_param_type& p = model.param(model.pair_index(ti, tj));
  const bool hetero = ti != tj;
  for (int c = 0; c < no2; ++c)
    for (int a = 0; a < no1; ++a) {
      if (b.h) w.h_blk[a + c * ld] = T(0);
      if (b.s) w.s_blk[a + c * ld] = T(0);
    }
  const double r[3] = {nl.r_ij(1, jn), nl.r_ij(2, jn), nl.r_ij(3, jn)};
  const nn_list_type& ic = box.ic_list;
  sk_param_type sk;
  for (int it : images_near(w.images, r, w.reach)) {
    const double rr[3] = {ic.r_ij(1, it) + r[0], ic.r_ij(2, it) + r[1], ic.r_ij(3, it) + r[2]};
    const double q = len2(rr);
    if (q > box.r_cut2) continue;
    const double d = std::sqrt(q);
    const std::array<double, 3> u = {rr[0] / d, rr[1] / d, rr[2] / d};
    const T ph = phase_of<T>(kpt, ik, ig, jn, it);
    if (b.h) {
      calc_h_ij_sk_param(p, sk, d);
      calc_sk_block(u, sk, w.h_tmp.data(), ld, p.ao_i, p.ao_j, hetero);
      for (int c = 0; c < no2; ++c)
        for (int a = 0; a < no1; ++a) w.h_blk[a + c * ld] += ph * w.h_tmp[a + c * ld];
    }
    if (b.s) {
      calc_s_ij_sk_param(p, sk, d);
      calc_sk_block(u, sk, w.s_tmp.data(), ld, p.ao_i, p.ao_j, hetero);
      const T phs = ph * v;
      for (int c = 0; c < no2; ++c)
        for (int a = 0; a < no1; ++a) {
          w.s_blk[a + c * ld] += ph * w.s_tmp[a + c * ld];
          if (shift) w.h_blk[a + c * ld] += phs * w.s_tmp[a + c * ld];
        }
    }
  }
}

/// Writes an no1 x no2 work block column-major from position k0 of column il
/// (inline: one copy per block of the hot store loop).
template <class T>
[[gnu::always_inline]] inline void store_block(const std::array<T, blk>& src, int no1, int no2, int k0,
                                               int il, RealArray2& re, RealArray2* im) {
  int pos = k0;
  for (int c = 0; c < no2; ++c)
    for (int a = 0; a < no1; ++a, ++pos) {
      re(pos, il) = re_of(src[a + c * ld]);
      if (im) (*im)(pos, il) = im_of(src[a + c * ld]);
    }
}

/// The two orbital counts of the pair record of a neighbour block must be the
/// row ion's and the neighbour's block sizes of the descriptor.
void check_pair_sizes(const ham_type& ham, const ions_type& ions, int ig, int jn, std::string_view proc) {
  const tb_model_type& model = *ham.model;
  const int ti = ions.type(ig), tj = ions.type(ions.nn_list(ig).index(jn));
  const tb_param_type& p = model.param(model.pair_index(ti, tj));
  const int no1 = ao_get_no_type(p.ao_i), no2 = ao_get_no_type(p.ao_j);
  const sparse_1d_matrix_desc_type& d = ham.desc;
  if (d.ublock_dim(jn + 1, ig) != no1 * no2 || d.major_block_dim(ig) != no1 ||
      d.pblock_dim(jn + 1, ig) != no2)
    fatal_error("Unrolled block size/=no1*no2", d.ublock_dim(jn + 1, ig), proc, module_name);
}

/// The blocks of the local ions il_first .. il_last, see build_blocks.
template <class T, class Sink>
void build_ion_blocks(const ham_type& ham, const ions_type& ions, const box_type& box, const kpt_type* kpt,
                      int ik, Build b, const scc_type* scc, std::string_view proc, int il_first, int il_last,
                      Sink& sink) {
  const tb_model_type& model = *ham.model;
  const sparse_1d_matrix_desc_type& d = ham.desc;
  const pdist_type& major = *d.major_dist;
  Work<T> w;
  w.images = image_grid_of(box.ic_list, &box.ic_images);
  w.reach = std::sqrt(box.r_cut2);
  for (int il = il_first; il <= il_last; ++il) {
    const int ig = major.l2g(il);
    const int no1 = d.major_block_dim(ig);
    KORV_ASSERT(no1 <= ld);
    sink.begin_row(ig, no1);
    onsite_block(model, ham.onsite, ions, box, kpt, ik, ig, no1, b, scc ? scc->qaux(ig) : 0.0, w);
    sink.put_onsite(il, no1, w);

    const nn_list_type& nl = ions.nn_list(ig);
    const int n_neigh = nl.n;
    if (d.n_blocks(ig) != n_neigh + 1)
      fatal_error("ham%n_blocks(ig) /= n_neigh+1", n_neigh, proc, module_name);
    for (int jn = 1; jn <= n_neigh; ++jn) {
      const double v = scc ? 0.5 * (scc->qaux(ig) + scc->qaux(nl.index(jn))) : 0.0;
      const int no2 = sink.column_dim(ig, jn);
      check_pair_sizes(ham, ions, ig, jn, proc);
      neighbour_block(model, ions, box, kpt, ik, ig, jn, no1, no2, b, scc != nullptr, v, w);
      sink.put_neighbour(il, ig, jn, no1, no2, w);
    }
  }
}

/// The block loops shared by the store builder and the direct dense builder:
/// per local ion (column il of the major distribution, global ig, no1
/// orbitals) its on-site block and then one block per neighbour jn, each
/// built into the work blocks and handed to the sink. With `scc` the charge
/// potentials go into H as get_hs_ij_complex puts them (with S 0.5 (V_i +
/// V_j) S_ij on every block, without S V_i on the own block's diagonal). The
/// sink checks the row (begin_row), gives the column
/// size of a neighbour block (column_dim) and takes the blocks (put_onsite,
/// put_neighbour). The local ions run in contiguous ranges on the run's
/// threads, each with a sink and work blocks of its own: every block is
/// written once, by the ion of its row, with the same numbers whatever the
/// thread count.
template <class T, class Sink>
void build_blocks(const ham_type& ham, const ions_type& ions, const box_type& box, const kpt_type* kpt,
                  int ik, Build b, const scc_type* scc, std::string_view proc, const Sink& sink_model) {
  const sparse_1d_matrix_desc_type& d = ham.desc;
  const pdist_type& major = *d.major_dist;
  const std::int64_t n_local = major.l_n;
  // Some 2000 operations per block of H and S: a thread for some hundred
  // ions with the neighbours of a bulk solid.
  double blocks = 0.0;
  for (int il = 1; il <= major.l_n; ++il) blocks += d.n_blocks(major.l2g(il));
  const double work_per_ion = n_local > 0 ? 2000.0 * blocks / static_cast<double>(n_local) : 0.0;
  for_each_range(n_local, work_per_ion, [&](std::int64_t first, std::int64_t last) {
    Sink sink = sink_model;
    build_ion_blocks<T>(ham, ions, box, kpt, ik, b, scc, proc, static_cast<int>(first) + 1,
                        static_cast<int>(last), sink);
  });
}

/// Zeroes an array on the run's threads: the first clear of a large array is
/// its first touch.
template <class A>
void clear_array(A& a) {
  fill_on_threads(a.data(), a.size(), std::remove_pointer_t<decltype(a.data())>{});
}

/// The imaginary stores im_h and im_s (block or derivative stores) start
/// unset: the first build of either twin (`cleared` still false) clears them,
/// but for those it clears and fills itself (fills_h, fills_s), so that they
/// read zero wherever no complex build has written.
template <class A>
void clear_imaginary_once(bool& cleared, A& im_h, bool fills_h, A& im_s, bool fills_s) {
  if (cleared) return;
  if (!fills_h && im_h.allocated()) clear_array(im_h);
  if (!fills_s && im_s.allocated()) clear_array(im_s);
  cleared = true;
}

/// Clears a derivative or block store and, when given, its imaginary part.
template <class A>
void clear_store(A& re, A* im) {
  clear_array(re);
  if (im) clear_array(*im);
}

/// Sink of the store builder: the blocks of column il go unrolled into the
/// H and S stores (real and imaginary parts), the own block from position 1.
template <class T>
struct StoreSink {
  /// the Hamiltonian whose stores are filled
  ham_type& ham;
  /// which of H and S are built
  Build b;
  /// imaginary parts of the stores, nullptr at k = 0
  RealArray2* im_h = nullptr;
  RealArray2* im_s = nullptr;
  /// name of the calling builder, for the error reports
  std::string_view proc;

  void begin_row(int, int) {}

  int column_dim(int ig, int jn) const { return ham.desc.pblock_dim(jn + 1, ig); }

  void put_onsite(int il, int no1, const Work<T>& w) {
    if (b.h) store_block(w.h_blk, no1, no1, 1, il, ham.h_ab, im_h);
    if (b.s) store_block(w.s_blk, no1, no1, 1, il, ham.s_ab, im_s);
  }

  void put_neighbour(int il, int ig, int jn, int no1, int no2, const Work<T>& w) {
    const int k0 = ham.desc.ublock_offset(jn + 1, ig);
    const int last = k0 + no1 * no2 - 1;
    auto put = [&](const std::array<T, blk>& src, RealArray2& re, RealArray2* im) {
      const std::int64_t lmax = re.extent(1);
      if (last > lmax) {
        write_free(stdout_unit, il, jn, k0 + no1 * no2, lmax);
        fatal_error("l > l_max", k0, proc, module_name);
      }
      store_block(src, no1, no2, k0, il, re, im);
    };
    if (b.h) put(w.h_blk, ham.h_ab, im_h);
    if (b.s) put(w.s_blk, ham.s_ab, im_s);
  }
};

/// Block store builder, complex (k-point) or real (k = 0).
template <class T>
void calc_hs_store(ham_type& ham, const ions_type& ions, const box_type& box, const kpt_type* kpt, int ik,
                   std::string_view which, std::string_view proc) {
  const double t0 = utime();
  TraceScope trace(proc, module_name);
  const tb_model_type& model = *ham.model;
  const Build b = decode_which(which, model.non_orthogonal);
  if (b.s && !model.non_orthogonal)
    fatal_error("Trying to calculate S for an orthogonal TB model !", -1, proc, module_name);
  // A record built for the zone centre alone holds no imaginary stores; its
  // blocks are real there, so only the real parts are kept.
  const bool im = is_complex_v<T> && (b.h ? ham.im_h_ab.allocated() : ham.im_s_ab.allocated());
  KORV_ASSERT(!is_complex_v<T> || im || kpt_at_gamma(*kpt, ik));
  StoreSink<T> sink{ham, b, im ? &ham.im_h_ab : nullptr, im ? &ham.im_s_ab : nullptr, proc};
  clear_imaginary_once(ham.im_store_cleared, ham.im_h_ab, b.h && sink.im_h, ham.im_s_ab, b.s && sink.im_s);
  if (b.h) clear_store(ham.h_ab, sink.im_h);
  if (b.s) clear_store(ham.s_ab, sink.im_s);
  if (b.h) init_on_site(model, ions, box.ic_list, box.r_cut, ham.onsite, &box.ic_images);
  build_blocks<T>(ham, ions, box, kpt, ik, b, nullptr, proc, sink);
  write_timing(proc, utime() - t0);
}

/// The argument checks shared by the dense builders.
void check_dense_args(const ham_type& ham, bool has_h, bool has_s, bool has_scc, std::string_view proc) {
  if (!has_h && !has_s) fatal_error("Routine called without arguments !", -1, proc, module_name);
  if (!has_h && has_s && has_scc)
    fatal_error("SCC used but H is absent from arguments", -1, proc, module_name);
  if (has_s && !ham.model->non_orthogonal)
    fatal_error("Trying to calculate S for an orthogonal TB model !", -1, proc, module_name);
}

/// A dense matrix must hold every orbital of the system.
template <class T>
void check_dense_size(const Array<T, 2>* a, int n_dim, std::string_view proc) {
  if (a && (a->extent(1) < n_dim || a->extent(2) < n_dim))
    fatal_error("Dense matrix smaller than n_dim x n_dim", std::min(a->extent(1), a->extent(2)), proc,
                module_name);
}

template <class T>
T make_value(double re, double im) {
  if constexpr (is_complex_v<T>)
    return T(re, im);
  else
    return re;
}

/// Dense H and S from the block store, with the charge shift.
template <class T>
void get_hs_dense(const ham_type& ham, Array<T, 2>* h, Array<T, 2>* s, const scc_type* scc,
                  std::string_view proc) {
  TraceScope trace(proc, module_name);
  check_dense_args(ham, h != nullptr, s != nullptr, scc != nullptr, proc);
  const sparse_1d_matrix_desc_type& d = ham.desc;
  check_dense_size(h, d.n_dim, proc);
  check_dense_size(s, d.n_dim, proc);
  if (h) clear_array(*h);
  if (s) clear_array(*s);
  const std::int64_t lmax_h = h ? ham.h_ab.extent(1) : 0;
  const std::int64_t lmax_s = s ? ham.s_ab.extent(1) : 0;
  // Without imaginary stores (a record for the zone centre alone) the blocks are real.
  const bool cplx = is_complex_v<T> && (ham.im_h_ab.allocated() || ham.im_s_ab.allocated());

  const pdist_type& major = *d.major_dist;
  for (int il = 1; il <= major.l_n; ++il) {
    const int ig = major.l2g(il);
    const int ni = d.major_block_dim(ig);
    const int row0 = d.block_offset(ig);
    for (int j = 1; j <= d.n_blocks(ig); ++j) {
      const int jg = d.block_index(j, ig);
      const int nj = d.pblock_dim(j, ig);
      const int l0 = d.ublock_offset(j, ig);
      const int col0 = d.sblock_offset(j, ig);
      // Copies the stored block (re, im) into the dense matrix a.
      auto copy = [&](Array<T, 2>& a, const RealArray2& re, const RealArray2& im, std::int64_t lmax) {
        if (l0 + ni * nj - 1 > lmax) {
          write_free(stdout_unit, (row0 - 1) / ni + 1, (col0 - 1) / ni + 1, j, l0, l0 + ni * nj, lmax);
          fatal_error("l > l_max", l0, proc, module_name);
        }
        for (int c = 0; c < nj; ++c) {
          T* ac = a.ptr(row0, col0 + c);
          const double* xr = re.ptr(l0 + c * ni, il);
          const double* xi = cplx ? im.ptr(l0 + c * ni, il) : nullptr;
          for (int r = 0; r < ni; ++r) ac[r] = make_value<T>(xr[r], cplx ? xi[r] : 0.0);
        }
      };
      if (h) {
        copy(*h, ham.h_ab, ham.im_h_ab, lmax_h);
        if (scc && jg == ig && !s)
          for (int r = 0; r < ni; ++r) (*h)(row0 + r, col0 + r) += scc->qaux(ig);
      }
      if (s) {
        copy(*s, ham.s_ab, ham.im_s_ab, lmax_s);
        if (scc && h) {
          const double v = 0.5 * (scc->qaux(ig) + scc->qaux(jg));
          for (int c = 0; c < nj; ++c) {
            T* hc = h->ptr(row0, col0 + c);
            const T* sc = s->ptr(row0, col0 + c);
            for (int r = 0; r < ni; ++r) hc[r] += v * sc[r];
          }
        }
      }
    }
  }
}

/// Copies an ni x nj work block into a dense matrix at (row0, col0).
template <class T>
void assign_dense(const std::array<T, blk>& src, int ni, int nj, int row0, int col0, Array<T, 2>& a) {
  for (int c = 0; c < nj; ++c) {
    T* ac = a.ptr(row0, col0 + c);
    for (int r = 0; r < ni; ++r) ac[r] = src[r + c * ld];
  }
}

/// Sink of the direct dense builder: the blocks of ion ig go to the rows
/// from block_offset(ig) of the dense H and S, each at its column ion's
/// block offset.
template <class T>
struct DenseSink {
  /// block descriptor of the Hamiltonian
  const sparse_1d_matrix_desc_type& d;
  /// dense H and S, either may be absent
  Array<T, 2>* h = nullptr;
  Array<T, 2>* s = nullptr;
  /// name of the calling builder, for the error reports
  std::string_view proc;
  /// first row of the current ion
  int io = 0;

  void begin_row(int ig, int ni) {
    io = d.block_offset(ig);
    const int iu = io + ni - 1;
    if (iu > d.n_dim) {
      if constexpr (is_complex_v<T>)
        stop_program("iu > n_dim");
      else
        fatal_error("iu > n_dim", iu, proc, module_name);
    }
  }

  int column_dim(int ig, int jn) const {
    const int nj = d.sblock_dim(jn + 1, ig);
    const int ku = d.sblock_offset(jn + 1, ig) + nj - 1;
    if (ku > d.n_dim) {
      if constexpr (is_complex_v<T>)
        fatal_error("ku > n_dim", ku, proc, module_name);
      else
        stop_program("ku > n_dim");
    }
    return nj;
  }

  void put_onsite(int, int ni, const Work<T>& w) {
    if (h) assign_dense(w.h_blk, ni, ni, io, io, *h);
    if (s) assign_dense(w.s_blk, ni, ni, io, io, *s);
  }

  void put_neighbour(int, int ig, int jn, int ni, int nj, const Work<T>& w) {
    const int ko = d.sblock_offset(jn + 1, ig);
    if (h) assign_dense(w.h_blk, ni, nj, io, ko, *h);
    if (s) assign_dense(w.s_blk, ni, nj, io, ko, *s);
  }
};

/// Dense H and S built directly from the model.
template <class T>
void calc_hs_dense(ham_type& ham, const ions_type& ions, const box_type& box, const kpt_type* kpt, int ik,
                   const scc_type* scc, Array<T, 2>* h, Array<T, 2>* s, std::string_view proc) {
  const double t0 = utime();
  TraceScope trace(proc, module_name);
  check_dense_args(ham, h != nullptr, s != nullptr, scc != nullptr, proc);
  const tb_model_type& model = *ham.model;
  check_dense_size(h, ham.desc.n_dim, proc);
  check_dense_size(s, ham.desc.n_dim, proc);
  if (h) clear_array(*h);
  if (s) clear_array(*s);
  if (h) init_on_site(model, ions, box.ic_list, box.r_cut, ham.onsite, &box.ic_images);
  DenseSink<T> sink{ham.desc, h, s, proc};
  build_blocks<T>(ham, ions, box, kpt, ik, Build{h != nullptr, s != nullptr}, scc, proc, sink);
  write_timing(proc, utime() - t0);
}

// ---------------------------------------------------------------------------
// Derivative blocks
// ---------------------------------------------------------------------------

/// Work storage of the derivative builder, on the stack.
template <class T>
struct GradWork {
  /// H derivative blocks, three components, (ld, ld, 3)
  std::array<T, 3 * blk> dh_blk{};
  /// S derivative blocks, (ld, ld, 3)
  std::array<T, 3 * blk> ds_blk{};
  /// radial part and the three direction-cosine parts of one H block
  std::array<double, blk> hr{}, hl{}, hm{}, hn{};
  /// the same for one S block
  std::array<double, blk> sr{}, sl{}, sm{}, sn{};
  /// on-site derivative rows, (ld, 3)
  std::array<double, 3 * ld> dh_aa_blk{};
  /// the image translations of the box, as a grid, and the distance the images are kept within
  image_grid_type images;
  double reach = 0.0;
};

/// Derivative blocks of the images of one pair of ion i with the block's ion
/// (jn = 0: its own images) into the work blocks, for the components of the
/// mode: strain pair p (0-based, nullptr in force mode).
template <class T>
void grad_pair(const tb_param_type& pp, bool hetero, const ions_type& ions, const box_type& box,
               const kpt_type* kpt, int ik, int i, int jn, int no_i, int no_b, Build b, const int* pair,
               GradWork<T>& w) {
  const nn_list_type& nl = ions.nn_list(i);
  const nn_list_type& ic = box.ic_list;
  const double r0[3] = {jn > 0 ? nl.r_ij(1, jn) : 0.0, jn > 0 ? nl.r_ij(2, jn) : 0.0,
                        jn > 0 ? nl.r_ij(3, jn) : 0.0};
  sk_param_type v, dv;
  for (int it : images_near(w.images, r0, w.reach)) {
    const double rr[3] = {ic.r_ij(1, it) + r0[0], ic.r_ij(2, it) + r0[1], ic.r_ij(3, it) + r0[2]};
    const double d2 = rr[0] * rr[0] + rr[1] * rr[1] + rr[2] * rr[2];
    if (!(d2 <= box.r_cut2 && d2 > self_image_min2)) continue;
    const double d = std::sqrt(d2);
    const std::array<double, 3> u = {rr[0] / d, rr[1] / d, rr[2] / d};
    const T ph = jn > 0 ? phase_of<T>(kpt, ik, i, jn, it) : phase_of<T>(kpt, ik, 0, 0, it);
    // Derivatives of the direction cosines: (delta_kc - u_k u_c) / d.
    double dl[3], dm[3], dn[3];
    for (int c = 0; c < 3; ++c) {
      dl[c] = ((c == 0 ? 1.0 : 0.0) - u[0] * u[c]) / d;
      dm[c] = ((c == 1 ? 1.0 : 0.0) - u[1] * u[c]) / d;
      dn[c] = ((c == 2 ? 1.0 : 0.0) - u[2] * u[c]) / d;
    }
    auto accumulate = [&](const std::array<double, blk>& br, const std::array<double, blk>& bl,
                          const std::array<double, blk>& bm, const std::array<double, blk>& bn,
                          std::array<T, 3 * blk>& out) {
      for (int c = 0; c < 3; ++c) {
        const double f = pair ? rr[pair[c]] : 1.0;
        T* oc = out.data() + c * blk;
        for (int s = 0; s < no_b; ++s)
          for (int r = 0; r < no_i; ++r) {
            const int e = r + s * ld;
            const double g = (br[e] * u[c] + bl[e] * dl[c] + bm[e] * dm[c] + bn[e] * dn[c]) * f;
            oc[e] -= ph * g;
          }
      }
    };
    if (b.h) {
      calc_h_ij_sk_param(pp, v, d);
      calc_dh_ij_sk_param(pp, dv, d);
      calc_sk_block(u, dv, w.hr.data(), ld, pp.ao_i, pp.ao_j, hetero);
      calc_sk_block_derivative_l(u, v, w.hl.data(), ld, pp.ao_i, pp.ao_j, hetero);
      calc_sk_block_derivative_m(u, v, w.hm.data(), ld, pp.ao_i, pp.ao_j, hetero);
      calc_sk_block_derivative_n(u, v, w.hn.data(), ld, pp.ao_i, pp.ao_j, hetero);
      accumulate(w.hr, w.hl, w.hm, w.hn, w.dh_blk);
    }
    if (b.s) {
      calc_s_ij_sk_param(pp, v, d);
      calc_ds_ij_sk_param(pp, dv, d);
      calc_sk_block(u, dv, w.sr.data(), ld, pp.ao_i, pp.ao_j, hetero);
      calc_sk_block_derivative_l(u, v, w.sl.data(), ld, pp.ao_i, pp.ao_j, hetero);
      calc_sk_block_derivative_m(u, v, w.sm.data(), ld, pp.ao_i, pp.ao_j, hetero);
      calc_sk_block_derivative_n(u, v, w.sn.data(), ld, pp.ao_i, pp.ao_j, hetero);
      accumulate(w.sr, w.sl, w.sm, w.sn, w.ds_blk);
    }
  }
}

/// Stores the three components of a derivative work block from position l0.
template <class T>
void store_grad(const std::array<T, 3 * blk>& src, int no_i, int no_b, int l0, int ia, RealArray3& re,
                RealArray3* im) {
  for (int c = 0; c < 3; ++c) {
    int l = l0;
    for (int s = 0; s < no_b; ++s)
      for (int r = 0; r < no_i; ++r, ++l) {
        const T& x = src[r + s * ld + c * blk];
        re(l, ia, c + 1) = re_of(x);
        if (im) (*im)(l, ia, c + 1) = im_of(x);
      }
  }
}

/// Strain pairs (a, b) of the components, 0-based: "D" xx yy zz, "O" xy yz zx;
/// nullptr in force mode.
const int* strain_pairs(char mode) {
  static constexpr int pair_d[3] = {0, 1, 2};
  static constexpr int pair_o[3] = {1, 2, 0};
  return mode == 'D' ? pair_d : mode == 'O' ? pair_o : nullptr;
}

/// Where the derivative builder puts the blocks of local row ia: column
/// ia - shift of each array given (the stores themselves, or one-column row
/// buffers); the imaginary parts only when given.
struct GradTarget {
  RealArray3* dh = nullptr;
  RealArray3* ds = nullptr;
  RealArray3* im_dh = nullptr;
  RealArray3* im_ds = nullptr;
  RealArray3* dh_aa = nullptr;
  int shift = 0;
};

/// The derivative blocks of the local rows ia0 .. ia1 into `t`, every
/// position the builder sets written (block 1 only in strain mode; the
/// on-site rows of the neighbour blocks only in force mode). The on-site
/// densities of ham must be those of the current positions.
template <class T>
void grad_rows(const ham_type& ham, const ions_type& ions, const box_type& box, const kpt_type* kpt, int ik,
               Build b, char mode, int ia0, int ia1, const GradTarget& t, std::string_view proc) {
  const tb_model_type& model = *ham.model;
  const int* pair = strain_pairs(mode);
  const bool strain = pair != nullptr;
  const int onsite_case = mode == 'D' ? -1 : mode == 'O' ? -4 : 1;
  const bool onsite = b.h && model.env_onsite;
  const sparse_1d_matrix_desc_type& d = ham.desc;
  const pdist_type& major = *d.major_dist;
  GradWork<T> w;
  w.images = image_grid_of(box.ic_list, &box.ic_images);
  w.reach = std::sqrt(box.r_cut2);
  for (int ia = ia0; ia <= ia1; ++ia) {
    const int col = ia - t.shift;
    const int i = major.l2g(ia);
    const int ti = ions.type(i);
    const int no_i = d.major_block_dim(i);
    if (no_i != d.pblock_dim(1, i)) fatal_error("no1 /= ham%desc%pblock_dim(1,ig)", no_i, proc, module_name);

    if (onsite) {
      for (int k = 0; k < 3 * ld; ++k) w.dh_aa_blk[k] = 0.0;
      for (int s = 1; s <= ions.n_species; ++s)
        calc_dh_ii_sk_param(model.param(model.pair_index(ti, s)), ham.onsite, w.dh_aa_blk.data(), ld, i, i,
                            onsite_case);
      for (int c = 0; c < 3; ++c)
        for (int r = 0; r < no_i; ++r) (*t.dh_aa)(r + 1, col, c + 1) = w.dh_aa_blk[r + c * ld];
    }

    const nn_list_type& nl = ions.nn_list(i);
    for (int jn = strain ? 0 : 1; jn <= nl.n; ++jn) {
      const int j = jn == 0 ? i : nl.index(jn);
      const int tj = ions.type(j);
      const tb_param_type& pp = model.param(model.pair_index(ti, tj));
      const tb_param_type& qq = model.param(model.pair_index(tj, ti));
      const bool hetero = ti != tj;
      const int bb = jn + 1;
      const int no_b = d.pblock_dim(bb, i);
      const int poff = d.pblock_offset(bb, i);
      const int pend = poff + no_b - 1;

      if (!strain && jn >= 1 && onsite) {
        for (int k = 0; k < 3 * ld; ++k) w.dh_aa_blk[k] = 0.0;
        calc_dh_ii_sk_param(qq, ham.onsite, w.dh_aa_blk.data(), ld, i, j, jn);
        if (pend > t.dh_aa->extent(1)) {
          write_free(stdout_unit, ia, jn, poff, pend, t.dh_aa->extent(1));
          fatal_error("ju > size(ham%dh_aa,1)", pend, proc, module_name);
        }
        for (int c = 0; c < 3; ++c)
          for (int r = 0; r < no_b; ++r) (*t.dh_aa)(poff + r, col, c + 1) = w.dh_aa_blk[r + c * ld];
      }

      for (int c = 0; c < 3; ++c)
        for (int s = 0; s < no_b; ++s)
          for (int r = 0; r < no_i; ++r) {
            if (b.h) w.dh_blk[r + s * ld + c * blk] = T(0);
            if (b.s) w.ds_blk[r + s * ld + c * blk] = T(0);
          }
      grad_pair(pp, hetero, ions, box, kpt, ik, i, jn, no_i, no_b, b, pair, w);

      const int l0 = d.ublock_offset(bb, i);
      auto check = [&](const RealArray3& a) {
        if (l0 + no_i * no_b - 1 > a.extent(1)) {
          write_free(stdout_unit, ia, jn, poff, l0 + no_i * no_b, a.extent(1));
          fatal_error("l > l_max", l0, proc, module_name);
        }
      };
      if (b.h) {
        check(*t.dh);
        store_grad(w.dh_blk, no_i, no_b, l0, col, *t.dh, t.im_dh);
      }
      if (b.s) {
        check(*t.ds);
        store_grad(w.ds_blk, no_i, no_b, l0, col, *t.ds, t.im_ds);
      }
    }
  }
}

/// Which of H and S the derivative builders make, with the refusal of S for
/// an orthogonal model.
Build grad_build(const tb_model_type& model, std::string_view which, std::string_view proc) {
  const Build b = decode_which(which, model.non_orthogonal);
  if (b.s && !model.non_orthogonal)
    fatal_error("Trying to calculate dS_ab for an orthogonal TB model !", -1, proc, module_name);
  return b;
}

template <class T>
void calc_hs_grad(ham_type& ham, const ions_type& ions, const box_type& box, const kpt_type* kpt, int ik,
                  std::string_view which, std::string_view stress, std::string_view proc) {
  const double t0 = utime();
  TraceScope trace(proc, module_name);
  const tb_model_type& model = *ham.model;
  const Build b = grad_build(model, which, proc);

  // No imaginary stores (a record for the zone centre alone): real parts only.
  const bool im = is_complex_v<T> && ham.im_dh_ab.allocated();
  KORV_ASSERT(!is_complex_v<T> || im || kpt_at_gamma(*kpt, ik));
  GradTarget t{&ham.dh_ab, &ham.ds_ab, im ? &ham.im_dh_ab : nullptr, im ? &ham.im_ds_ab : nullptr, &ham.dh_aa, 0};
  clear_imaginary_once(ham.im_grad_cleared, ham.im_dh_ab, b.h && t.im_dh, ham.im_ds_ab, b.s && t.im_ds);
  if (b.h) {
    if (model.env_onsite) clear_array(ham.dh_aa);
    clear_store(ham.dh_ab, t.im_dh);
  }
  if (b.s) clear_store(ham.ds_ab, t.im_ds);
  if (b.h) init_on_site_grad(model, ions, box.ic_list, box.r_cut, ham.onsite, &box.ic_images);
  grad_rows<T>(ham, ions, box, kpt, ik, b, first_upper(stress), 1, ham.desc.major_dist->l_n, t, proc);
  write_timing(proc, utime() - t0);
}

/// The buffers of `row` for the builds b, the imaginary ones with im, each
/// of the shape of one store column; a buffer of that shape is kept.
void shape_grad_row(const ham_type& ham, const Build& b, bool im, hs_grad_row_type& row, std::string_view proc) {
  const sparse_1d_matrix_desc_type& d = ham.desc;
  auto shape = [&](RealArray3& a, std::int64_t rows, std::string_view name) {
    if (!a.allocated() || a.extent(1) != rows)
      ca_array_unset<double, 3>(a, {1, 1, 1}, {rows, 1, 3}, name, proc, module_name);
  };
  if (b.h) shape(row.dh, d.u_n_dim, "row%dh");
  if (b.h && im) shape(row.im_dh, d.u_n_dim, "row%im_dh");
  if (b.s) shape(row.ds, d.u_n_dim, "row%ds");
  if (b.s && im) shape(row.im_ds, d.u_n_dim, "row%im_ds");
  if (b.h && ham.model->env_onsite) shape(row.dh_aa, d.s_n_dim, "row%dh_aa");
}

/// One row of the derivative blocks into the row buffers: the row's part of
/// each buffer (up to the end of its last block) is cleared first, so that
/// the positions the mode does not set read zero, as in the stores.
template <class T>
void calc_hs_grad_row(const ham_type& ham, const ions_type& ions, const box_type& box, const kpt_type* kpt,
                      int ik, int il, hs_grad_row_type& row, std::string_view which, std::string_view stress,
                      std::string_view proc) {
  const tb_model_type& model = *ham.model;
  const Build b = grad_build(model, which, proc);
  const sparse_1d_matrix_desc_type& d = ham.desc;
  const int ig = d.major_dist->l2g(il);
  const int nb = d.n_blocks(ig);
  const std::int64_t u_end = d.ublock_offset(nb, ig) + d.ublock_dim(nb, ig) - 1;
  const std::int64_t p_end = d.pblock_offset(nb, ig) + d.pblock_dim(nb, ig) - 1;
  const bool im = is_complex_v<T> && !kpt_at_gamma(*kpt, ik);
  shape_grad_row(ham, b, im, row, proc);
  // The row's first n positions of a buffer cleared.
  auto cleared = [](RealArray3& a, std::int64_t n) {
    for (int c = 1; c <= 3; ++c) std::fill(a.ptr(1, 1, c), a.ptr(1, 1, c) + n, 0.0);
    return &a;
  };
  GradTarget t;
  t.shift = il - 1;
  if (b.h) t.dh = cleared(row.dh, u_end);
  if (b.h && im) t.im_dh = cleared(row.im_dh, u_end);
  if (b.s) t.ds = cleared(row.ds, u_end);
  if (b.s && im) t.im_ds = cleared(row.im_ds, u_end);
  if (b.h && model.env_onsite) t.dh_aa = cleared(row.dh_aa, p_end);
  grad_rows<T>(ham, ions, box, kpt, ik, b, first_upper(stress), il, il, t, proc);
}

}  // namespace

void calc_hs_complex(ham_type& ham, const ions_type& ions, const box_type& box, const kpt_type& kpt, int ik,
                     std::string_view which) {
  calc_hs_store<complex_t>(ham, ions, box, &kpt, ik, which, "calc_hs_complex");
}

void calc_hs_real(ham_type& ham, const ions_type& ions, const box_type& box, std::string_view which) {
  calc_hs_store<double>(ham, ions, box, nullptr, 0, which, "calc_hs_real");
}

void get_hs_ij_complex(const ham_type& ham, const kpt_type& /*kpt*/, int /*ik*/, ComplexArray2* h,
                       ComplexArray2* s, const scc_type* scc) {
  get_hs_dense(ham, h, s, scc, "get_hs_ij_complex");
}

void get_hs_ij_real(const ham_type& ham, RealArray2* h, RealArray2* s, const scc_type* scc) {
  get_hs_dense(ham, h, s, scc, "get_hs_ij_real");
}

void calc_hs_ij_complex(ham_type& ham, const ions_type& ions, const box_type& box, const kpt_type& kpt,
                        int ik, const scc_type* scc, ComplexArray2* h, ComplexArray2* s) {
  calc_hs_dense(ham, ions, box, &kpt, ik, scc, h, s, "calc_hs_ij_complex");
}

void calc_hs_ij_real(ham_type& ham, const ions_type& ions, const box_type& box, const scc_type* scc,
                     RealArray2* h, RealArray2* s) {
  calc_hs_dense(ham, ions, box, nullptr, 0, scc, h, s, "calc_hs_ij_real");
}

void calc_hs_ij_bc2d_real(const ham_type& /*ham*/, const ions_type& /*ions*/, const box_type& /*box*/,
                          const scc_type* /*scc*/, RealArray2* /*h*/, RealArray2* /*s*/) {
  TraceScope trace("calc_hs_ij_bc2d_real", module_name);
}

void calc_hs_ij_bc2d_complex(const ham_type& /*ham*/, const ions_type& /*ions*/, const box_type& /*box*/,
                             const kpt_type& /*kpt*/, int /*ik*/, const scc_type* /*scc*/,
                             ComplexArray2* /*h*/, ComplexArray2* /*s*/) {
  TraceScope trace("calc_hs_ij_bc2d_complex", module_name);
}

void calc_hs_grad_complex(ham_type& ham, const ions_type& ions, const box_type& box, const kpt_type& kpt,
                          int ik, std::string_view which, std::string_view stress) {
  calc_hs_grad<complex_t>(ham, ions, box, &kpt, ik, which, stress, "calc_hs_grad_complex");
}

void calc_hs_grad_real(ham_type& ham, const ions_type& ions, const box_type& box, std::string_view which,
                       std::string_view stress) {
  calc_hs_grad<double>(ham, ions, box, nullptr, 0, which, stress, "calc_hs_grad_real");
}

void calc_hs_grad_refresh(ham_type& ham, const ions_type& ions, const box_type& box, std::string_view which) {
  const tb_model_type& model = *ham.model;
  if (grad_build(model, which, "calc_hs_grad_refresh").h)
    init_on_site_grad(model, ions, box.ic_list, box.r_cut, ham.onsite, &box.ic_images);
}

void hs_grad_row_shape(const ham_type& ham, hs_grad_row_type& row, bool imaginary, std::string_view which) {
  constexpr std::string_view proc = "hs_grad_row_shape";
  shape_grad_row(ham, grad_build(*ham.model, which, proc), imaginary, row, proc);
}

void calc_hs_grad_row_real(const ham_type& ham, const ions_type& ions, const box_type& box, int il,
                           hs_grad_row_type& row, std::string_view which, std::string_view stress) {
  calc_hs_grad_row<double>(ham, ions, box, nullptr, 0, il, row, which, stress, "calc_hs_grad_real");
}

void calc_hs_grad_row_complex(const ham_type& ham, const ions_type& ions, const box_type& box,
                              const kpt_type& kpt, int ik, int il, hs_grad_row_type& row, std::string_view which,
                              std::string_view stress) {
  calc_hs_grad_row<complex_t>(ham, ions, box, &kpt, ik, il, row, which, stress, "calc_hs_grad_complex");
}

void tb_hs_print(const ham_type& ham, int unit, std::string_view which) {
  const bool print_h = !which.empty() && (which[0] == 'H' || which[0] == 'h');
  const RealArray2& store = print_h ? ham.h_ab : ham.s_ab;
  // An orthogonal model, or a record built without stores, has nothing to print.
  if (!store.allocated())
    fatal_error(print_h ? "No block store ham%h_ab to print" : "No block store ham%s_ab to print", -1,
                "tb_hs_print", module_name);
  const sparse_1d_matrix_desc_type& d = ham.desc;
  const pdist_type& major = *d.major_dist;
  FmtItems values;
  for (int il = 1; il <= major.l_n; ++il) {
    const int ig = major.l2g(il);
    for (int j = 1; j <= d.n_blocks(ig); ++j) {
      write_fmt(unit, "(2i4)", il, d.block_index(j, ig));
      // One line per no2 values, whatever the orbital count of the row ion.
      const std::string row_format = "(" + fmt("(i2)", d.pblock_dim(j, ig)) + "e11.3)";
      values.clear();
      const double* v = store.ptr(d.ublock_offset(j, ig), il);
      add_items(values, std::span<const double>(v, static_cast<std::size_t>(d.ublock_dim(j, ig))));
      write_fmt(unit, row_format, values);
    }
  }
}

namespace {

/// The square tiles of nb x nb, one line per tile column, then the lower
/// triangle element by element. Complex elements take two fields each.
template <class T>
void print_matrix(const Array<T, 2>& h, int n, int nb, int unit) {
  assert(nb >= 1 && nb <= 9 && "the tile size is written as one digit");
  assert(n <= h.extent(1) && n <= h.extent(2));
  constexpr bool cplx = is_complex_v<T>;
  const std::string digit = fmt("(i1)", nb);
  const std::string tile_format = cplx ? "(" + digit + "(2e11.3))" : "(" + digit + "e11.3)";
  if constexpr (cplx)
    write_free(stdout_unit, "SIZE(H,1)=", h.extent(1), "SIZE(H,2)=", h.extent(2));
  else
    write_free(stdout_unit, "SIZE(H,1)=", h.extent(1), "SIZE(H,2)=", h.extent(2), tile_format);
  auto add = [](FmtItems& items, const T& v) {
    if constexpr (cplx) {
      items.emplace_back(v.real());
      items.emplace_back(v.imag());
    } else {
      items.emplace_back(v);
    }
  };
  const int t = n / nb;
  FmtItems items;
  for (int p = 1; p <= t; ++p)
    for (int q = 1; q <= t; ++q) {
      write_fmt(unit, "(2i4)", p, q);
      items.clear();
      for (int c = (q - 1) * nb + 1; c <= q * nb; ++c)
        for (int r = (p - 1) * nb + 1; r <= p * nb; ++r) add(items, h(r, c));
      write_fmt(unit, tile_format, items);
    }
  for (int i = 1; i <= n; ++i)
    for (int j = 1; j <= i; ++j) {
      items = {FmtItem(i), FmtItem(j)};
      add(items, h(i, j));
      write_fmt(unit, cplx ? "(2i4,2f20.10)" : "(2i4,f20.10)", items);
    }
}

}  // namespace

void print_matrix_real(const RealArray2& h, int n, int nb, int unit) { print_matrix(h, n, nb, unit); }

void print_matrix_complex(const ComplexArray2& h, int n, int nb, int unit) { print_matrix(h, n, nb, unit); }

}  // namespace korv
