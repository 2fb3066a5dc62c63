// The secular equation of the diagonalisation solver: H(k) and S(k) of every k-point handed to the
// eigen-solver, the optional self-consistent-charge loop around it, and the Mulliken charges and
// local energies formed from the eigenvectors.
#include "groundstate/secular_module.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "core/allocate_module.hpp"
#include "core/error_module.hpp"
#include "core/format_module.hpp"
#include "core/io_module.hpp"
#include "core/sched_module.hpp"
#include "core/settings_module.hpp"
#include "core/threads_module.hpp"
#include "core/utility_module.hpp"
#include "groundstate/diag_module.hpp"
#include "groundstate/eig_state_module.hpp"
#include "hamiltonian/hamiltonian_module.hpp"
#include "hamiltonian/hs_psi_module.hpp"
#include "hamiltonian/tb_hs_module.hpp"
#include "model/scc_model_module.hpp"
#include "model/tb_model_module.hpp"
#include "neighbours/box_module.hpp"
#include "structure/ions_module.hpp"
#include "structure/kpt_module.hpp"

namespace korv {

namespace {

constexpr std::string_view module_name = "secular_module";
/// The charge and local-energy projections belong to the eigen-solution.
constexpr std::string_view proj_module_name = "eig_state_module";

/// Work of the projections of one k-point slot, kept from call to call and
/// resized only when its shape changes, so a projection allocates nothing in
/// a run.
struct ProjectionWork {
  /// S psi of the k-point being projected, real part, shaped like the eigenvector storage
  RealArray2 sr;
  /// S psi, imaginary part
  RealArray2 si;
  /// weight of every state in the projection of one k-point, (n_states)
  RealArray1 w;
};

/// The weights of the n states of one projection, in storage of their own.
std::span<double> projection_weights(ProjectionWork& work, int n) {
  constexpr std::string_view proc = "eig_calc_local_proj";
  RealArray1& w = work.w;
  if (!w.allocated() || w.extent(1) != n) {
    if (w.allocated()) cd_real_1d(w, "eig_state%proj_weights", proc, proj_module_name);
    ca_real_1d(w, 1, n, "eig_state%proj_weights", proc, proj_module_name);
  }
  return {w.data(), static_cast<std::size_t>(n)};
}

void shape_like(RealArray2& a, const RealArray2& like, std::string_view name) {
  constexpr std::string_view proc = "eig_calc_local_proj";
  if (a.allocated() && a.extent(1) == like.extent(1) && a.extent(2) == like.extent(2)) return;
  if (a.allocated()) cd_real_2d(a, name, proc, proj_module_name);
  ca_real_2d(a, 1, like.extent(1), 1, like.extent(2), name, proc, proj_module_name);
}

/// q(a) += sum over the local states j of w(state) sum over the rows m of ion
/// a of A(m, j) B(m, j).
void do_loop(const ham_type& ham, const eig_state_type& es, const RealArray2& a, const RealArray2& b,
             std::span<const double> w, double* q, int n_ions) {
  const sparse_1d_matrix_desc_type& d = ham.desc;
  const pdist_type& states = es.states_pdist;
  for (int j = 1; j <= states.l_n; ++j) {
    const double wj = w[static_cast<std::size_t>(states.l2g(j) - 1)];
    if (wj == 0.0) continue;
    const double* ac = a.ptr(1, j);
    const double* bc = b.ptr(1, j);
    for (int ion = 1; ion <= n_ions; ++ion) {
      const int m0 = d.block_offset(ion) - 1;
      const int nm = d.block_dim(ion);
      double s = 0.0;
      for (int m = m0; m < m0 + nm; ++m) s += ac[m] * bc[m];
      q[ion - 1] += wj * s;
    }
  }
}

/// The ion whose block of rows holds row `row` (from 1) of the dense matrix.
int ion_of_row(const sparse_1d_matrix_desc_type& d, int n_ions, int row) {
  for (int a = 1; a <= n_ions; ++a)
    if (row >= d.block_offset(a) && row < d.block_offset(a) + d.block_dim(a)) return a;
  return 0;
}

/// A dense H(k) or S(k) must be finite before it is solved: a parameter of
/// the model or a k-point out of range overflows in the integrals or the
/// phases. The first non-finite element of the upper triangle (the part the
/// solver reads) is reported with the pair of ions whose block holds it.
template <class T>
void check_finite_hs(const Array<T, 2>& m, int n_dim, const ham_type& ham, int n_ions, int k,
                     std::string_view name) {
  const auto [i, j] = first_non_finite_upper(m.data(), n_dim, m.extent(1));
  if (i == 0) return;
  const int a = ion_of_row(ham.desc, n_ions, i), b = ion_of_row(ham.desc, n_ions, j);
  fatal_error(std::string(name) +
                  fmt("(a,i0,a,i0,a,i0,a,i0,a,i0,a)", "(k) of k-point ", k,
                      " holds a non-finite element in the block of ions ", a, " and ", b, " (row ", i,
                      ", column ", j, "): a parameter of ") +
                  ham.model->file_name + " or a k-point is out of range",
              k, "solve_secular_eqn", module_name);
}

/// The closest pair of ions in the neighbour lists and its distance, for the
/// report of an overlap matrix that is not positive definite (ions that
/// overlap too strongly are its usual cause).
std::string closest_pair_note(const ions_type& ions, int k) {
  int best_i = 0, best_j = 0;
  double best = 0.0;
  for (int i = 1; i <= ions.total_n_ions; ++i) {
    const nn_list_type& l = ions.nn_list(i);
    for (int p = 1; p <= l.n; ++p)
      if (best_i == 0 || l.dist(p) < best) {
        best = l.dist(p);
        best_i = std::min(i, l.index(p));
        best_j = std::max(i, l.index(p));
      }
  }
  const std::string head = fmt("(a,i0,a)", "S(k) of k-point ", k, " is not positive definite; ");
  if (best_i == 0) return head + "no pair of ions lies within the cut-off radius";
  return head + fmt("(a,i0,a,i0,a,f0.6,a)", "the closest ions are ", best_i, " and ", best_j, ", ", best,
                    " Angstrom apart");
}

/// The dense matrices and solver results of one k-point being worked on, and
/// the Hamiltonian whose block stores it builds from. Slot 0 works in the
/// eigen-state record and the run's Hamiltonian, every other slot in storage
/// of its own, sized once and kept.
struct KpointSlot {
  /// copy of the run's Hamiltonian (slots above 0)
  ham_type ham;
  /// dense H(k) and S(k), (n_dim, n_dim)
  ComplexArray2 h, s;
  /// dense real H and S at the zone centre, (n_dim, n_dim)
  RealArray2 h_re, s_re;
  /// eigenvalues, (n_dim)
  RealArray1 ework;
  /// eigenvectors, real and imaginary parts interleaved, (2 n_dim, n_dim)
  RealArray2 x;
  /// work of the charge and local-energy projections of the slot (slot 0 too)
  ProjectionWork proj;
  /// work storage of the slot's eigen-solves (slot 0 too)
  diag_work_type diag;
};

template <class A>
void shape_as(A& a, const A& like, std::string_view name) {
  constexpr std::string_view proc = "solve_secular_eqn";
  if (!like.allocated()) {
    if (a.allocated()) cd_array(a, name, proc, module_name);
    return;
  }
  if (a.allocated() && a.size() == like.size() && a.extent(1) == like.extent(1)) return;
  if (a.allocated()) cd_array(a, name, proc, module_name);
  // Every element is written by the builder or the solver before it is read.
  if constexpr (std::is_same_v<A, RealArray1>) {
    ca_array_unset<double, 1>(a, {1}, {like.extent(1)}, name, proc, module_name);
  } else {
    ca_array_unset<typename A::value_type, 2>(a, {1, 1}, {like.extent(1), like.extent(2)}, name, proc,
                                              module_name);
  }
}

/// Buffers of one slot: the record's own for slot 0.
struct KpointBuffers {
  ham_type* ham;
  ComplexArray2* h;
  ComplexArray2* s;
  RealArray1* ework;
  RealArray2* x;
  RealArray2* h_re;
  RealArray2* s_re;
  ProjectionWork* proj;
  diag_work_type* diag;
};

}  // namespace

/// Work storage of the ground-state step, kept in the eigen-state record from
/// step to step: the k-point slots and the per-k-point shares of the
/// projections, (n_ions, n_kpt) each, added up in k-point order afterwards.
struct secular_work_type {
  std::vector<std::unique_ptr<KpointSlot>> slots;
  RealArray2 q1, q2;
  /// gross Mulliken population of each ion without self-consistent charges, electrons, (n_ions)
  RealArray1 population;
};

namespace {

secular_work_type& secular_work(eig_state_type& es) {
  if (!es.secular_work) es.secular_work = std::make_shared<secular_work_type>();
  return *es.secular_work;
}

KpointSlot& kpoint_slot(secular_work_type& work, int slot) {
  auto& slots = work.slots;
  while (static_cast<int>(slots.size()) <= slot) slots.push_back(std::make_unique<KpointSlot>());
  return *slots[static_cast<std::size_t>(slot)];
}

KpointBuffers kpoint_buffers(secular_work_type& work, int slot, ham_type& ham, eig_state_type& es,
                             bool non_orthogonal) {
  KpointSlot& w = kpoint_slot(work, slot);
  if (slot == 0)
    return {&ham,   &es.h_ij, non_orthogonal ? &es.s_ij : nullptr, &es.ework,
            &es.x,  &es.h_re, non_orthogonal ? &es.s_re : nullptr, &w.proj,
            &w.diag};
  shape_as(w.h, es.h_ij, "secular%h_slot");
  if (non_orthogonal) shape_as(w.s, es.s_ij, "secular%s_slot");
  shape_as(w.ework, es.ework, "secular%ework_slot");
  shape_as(w.x, es.x, "secular%x_slot");
  shape_as(w.h_re, es.h_re, "secular%h_re_slot");
  if (non_orthogonal) shape_as(w.s_re, es.s_re, "secular%s_re_slot");
  return {&w.ham, &w.h,    non_orthogonal ? &w.s : nullptr,    &w.ework,
          &w.x,   &w.h_re, non_orthogonal ? &w.s_re : nullptr, &w.proj,
          &w.diag};
}

void shape_shares(RealArray2& a, int n_ions, int n_kpt, std::string_view name) {
  constexpr std::string_view proc = "solve_secular_eqn";
  if (a.allocated() && a.extent(1) == n_ions && a.extent(2) == n_kpt) return;
  if (a.allocated()) cd_real_2d(a, name, proc, module_name);
  ca_real_2d(a, 1, n_ions, 1, n_kpt, name, proc, module_name);
}

/// Relative change of the loop energy, (E_prev - E) / E; an energy of
/// exactly zero is measured against the previous one instead.
double relative_change(double e_prev, double e) {
  if (e != 0.0) return (e_prev - e) / e;
  if (e_prev == 0.0) return 0.0;
  return (e_prev - e) / std::abs(e_prev);
}

/// dst shaped like src, its contents left as they are when the shape is the
/// same and unset when it is new (every builder overwrites the blocks it
/// stores, so a store is first touched by the build that fills it, on the
/// thread of its k-point); returns whether it is new.
template <class T, int R>
bool shape_store(Array<T, R>& dst, const Array<T, R>& src) {
  if (!src.allocated()) {
    if (dst.allocated()) dst.deallocate();
    return false;
  }
  bool same = dst.allocated();
  std::array<std::int64_t, R> lb{}, ub{};
  for (int d = 1; d <= R; ++d) {
    same = same && dst.lbound(d) == src.lbound(d) && dst.extent(d) == src.extent(d);
    lb[static_cast<std::size_t>(d - 1)] = src.lbound(d);
    ub[static_cast<std::size_t>(d - 1)] = src.ubound(d);
  }
  if (!same) dst.allocate_uninitialised(lb, ub);
  return !same;
}

/// Makes the copies of slots 1 .. n_slots - 1 equal to `ham` (pattern, stores
/// and on-site densities); their storage is kept from call to call. With
/// `no_stores` the copies hold the pattern and on-site densities alone.
void kpoint_hams_refresh(secular_work_type& work, const ham_type& ham, int n_slots, bool no_stores) {
  for (int slot = 1; slot < n_slots; ++slot) {
    ham_type& copy = kpoint_slot(work, slot).ham;
    // The pattern and the on-site densities are copied; the block stores of
    // H and S only take the shape of the run's, since every build refills
    // them. The force step reads the run's Hamiltonian alone: the copies
    // hold no derivative stores.
    copy.e_ref = ham.e_ref;
    copy.model = ham.model;
    copy.desc = ham.desc;
    copy.desc.bind_aliases();
    copy.onsite = ham.onsite;
    if (no_stores) {
      for (RealArray2* a : {&copy.h_ab, &copy.s_ab, &copy.im_h_ab, &copy.im_s_ab})
        if (a->allocated()) a->deallocate();
      if (copy.u_ab.allocated()) copy.u_ab.deallocate();
      continue;
    }
    shape_store(copy.h_ab, ham.h_ab);
    shape_store(copy.s_ab, ham.s_ab);
    shape_store(copy.u_ab, ham.u_ab);
    // Imaginary stores shaped afresh are unset until a build clears them.
    const bool im_h_new = shape_store(copy.im_h_ab, ham.im_h_ab);
    const bool im_s_new = shape_store(copy.im_s_ab, ham.im_s_ab);
    if (im_h_new || im_s_new) copy.im_store_cleared = false;
  }
}

}  // namespace

secular_dense_type secular_dense_storage(eig_state_type& es, int slot) {
  secular_dense_type d;
  KpointSlot* w = es.secular_work && slot >= 0 && slot < static_cast<int>(es.secular_work->slots.size())
                      ? es.secular_work->slots[static_cast<std::size_t>(slot)].get()
                      : nullptr;
  if (slot == 0) d = {{&es.h_re, &es.s_re, &es.x}, {&es.h_ij, &es.s_ij}};
  if (slot > 0 && w != nullptr) d = {{&w->h_re, &w->s_re, &w->x}, {&w->h, &w->s}};
  if (w != nullptr) d.solver = diag_idle_storage(w->diag);
  for (RealArray2*& a : d.real)
    if (a != nullptr && !a->allocated()) a = nullptr;
  for (ComplexArray2*& a : d.complex)
    if (a != nullptr && !a->allocated()) a = nullptr;
  return d;
}

// ---------------------------------------------------------------------------
// Mulliken charges and local energies
// ---------------------------------------------------------------------------

namespace {

/// The projection of eig_calc_local_proj on the eigenvectors psi, into q(1 .. n_q).
void local_proj(const ham_type& ham, const eig_state_type& es, const ri_matrix_type& psi,
                std::span<const double> w, double* q, int n_q, ProjectionWork& work) {
  TraceScope trace("eig_calc_local_proj", proj_module_name);
  // Eigenvectors held real (zone centre) have no imaginary part, and S is real there.
  const bool real = !psi.imat.allocated();
  if (!ham.model->non_orthogonal) {
    // S = 1: the population of a state on an ion is the squared modulus of
    // its components there.
    do_loop(ham, es, psi.rmat, psi.rmat, w, q, n_q);
    if (!real) do_loop(ham, es, psi.imat, psi.imat, w, q, n_q);
    return;
  }
  if (real) {
    shape_like(work.sr, psi.rmat, "eig_state%sr");
    work.sr.fill(0.0);
    hs_psi_r(ham, ham.s_ab, psi.rmat, work.sr);
    do_loop(ham, es, psi.rmat, work.sr, w, q, n_q);
    return;
  }
  // sr + i si = (S_re + i S_im)(psi_r + i psi_i), both products adding.
  shape_like(work.sr, psi.rmat, "eig_state%sr");
  shape_like(work.si, psi.imat, "eig_state%si");
  work.sr.fill(0.0);
  work.si.fill(0.0);
  hs_psi_r(ham, ham.s_ab, psi.rmat, work.sr, 1.0, &psi.imat, &work.si, 1.0);
  hs_psi_r(ham, ham.im_s_ab, psi.imat, work.sr, -1.0, &psi.rmat, &work.si, 1.0);
  do_loop(ham, es, psi.rmat, work.sr, w, q, n_q);
  do_loop(ham, es, psi.imat, work.si, w, q, n_q);
}

/// State weights 2 occ(j, ik) weight(ik), times en_i(j, ik) with `energy`.
std::span<const double> state_weights(const eig_state_type& es, int ik, bool energy, ProjectionWork& work) {
  const double wk = es.kpt->weight(ik);
  const std::span<double> w = projection_weights(work, es.n_states);
  // occ carries the filling with and without smearing: each state holds 2 occ electrons.
  for (int j = 1; j <= es.n_states; ++j)
    w[static_cast<std::size_t>(j - 1)] = 2.0 * es.occ(j, ik) * wk * (energy ? es.en_i(j, ik) : 1.0);
  return w;
}

}  // namespace

void eig_calc_local_proj(const ham_type& ham, eig_state_type& es, std::span<const double> w, RealArray1& q) {
  local_proj(ham, es, *es.psi_k, w, q.data(), static_cast<int>(q.extent(1)),
             kpoint_slot(secular_work(es), 0).proj);
}

void eig_calc_qion(const ham_type& ham, eig_state_type& es, int ik, RealArray1& q) {
  TraceScope trace("eig_calc_qion", proj_module_name);
  ProjectionWork& work = kpoint_slot(secular_work(es), 0).proj;
  local_proj(ham, es, *es.psi_k, state_weights(es, ik, false, work), q.data(), static_cast<int>(q.extent(1)),
             work);
}

void eig_calc_elocal(const ham_type& ham, eig_state_type& es, int ik, RealArray1& e_loc) {
  TraceScope trace("eig_calc_elocal", proj_module_name);
  ProjectionWork& work = kpoint_slot(secular_work(es), 0).proj;
  local_proj(ham, es, *es.psi_k, state_weights(es, ik, true, work), e_loc.data(),
             static_cast<int>(e_loc.extent(1)), work);
}

// ---------------------------------------------------------------------------
// Secular equation
// ---------------------------------------------------------------------------

void debug_print_hs() {}

namespace {

/// One ground-state step as the k-point tasks see it: the records they read,
/// what the step asks for, and the pass of the charge loop.
struct SecularStep {
  ham_type& ham;
  ions_type& ions;
  const box_type& box;
  eig_state_type& es;
  secular_work_type& work;
  /// the k-points on the threads
  kpoint_schedule_type schedule;
  /// the charge record whose shift the builders add (self-consistent charges only)
  scc_type* shift = nullptr;
  bool non_orthogonal = false;
  /// dense H and S built straight from the model ('c'), not from the block store
  bool dense_build = false;
  /// every slot builds its dense H and S straight from the model, and the
  /// slots above 0 hold no block stores: a step without charge shift or
  /// projections reads the stores only to fill the dense matrices, which the
  /// direct build fills with the same numbers (the run's stores stay untouched)
  bool build_direct = false;
  bool solve_vectors = false;
  bool psi_in_memory = true;
  /// groups of columns in which the eigenvectors of a k-point are finished
  int vector_groups = 1;
  /// pass of the charge loop (from 0)
  int iter = 0;
  /// the k-point whose S(k) the block store of each slot holds (0: none)
  std::vector<int> s_store_k;
};

/// The fatal checks of a step before anything is built.
void check_secular_step(const ham_type& ham, const eig_state_type& es, const scc_type* scc, bool use_scc,
                        bool calc_elocal, bool solve_vectors, bool need_projections) {
  constexpr std::string_view proc = "solve_secular_eqn";
  if (es.n_dim != ham.desc.n_dim)
    fatal_error("the eigen-state basis size differs from that of the Hamiltonian", es.n_dim, proc,
                module_name);
  if (solve_vectors && !es.with_vectors)
    fatal_error(need_projections
                    ? "charges and local energies need eigenvectors, which the eigen-state "
                      "record was built without (keyword eigen_vect)"
                    : "eigenvectors asked for, but the eigen-state record was built without them",
                -1, proc, module_name);
  if (ham.model->non_orthogonal && !es.s_ij.allocated() && !es.s_re.allocated())
    fatal_error("non-orthogonal model, but the eigen-state record holds no overlap matrix", -1, proc,
                module_name);
  if (use_scc && (scc == nullptr || !scc->on || !scc->qi_1.allocated() || !scc->qi_2.allocated()))
    fatal_error("self-consistent charges asked for without a self-consistent-charge record in use", -1, proc,
                module_name);
  if (calc_elocal && scc == nullptr)
    fatal_error("local energies need the neutral charges of the self-consistent-charge record", -1, proc,
                module_name);
}

/// A k-point at the zone centre: H and S built real, solved by the real
/// drivers (in place: nothing reads the dense matrices after the solve) and
/// its eigenvectors written real into psi.
void solve_gamma(SecularStep& st, int k, int slot, const KpointBuffers& b) {
  eig_state_type& es = st.es;
  const int n_dim = es.n_dim;
  ham_type& h = *b.ham;
  RealArray2* s_re = st.non_orthogonal ? b.s_re : nullptr;
  const bool direct = st.dense_build || st.build_direct;
  if (!direct && (st.schedule.n_kpt > 1 || st.iter == 0)) {
    calc_hs_real(h, st.ions, st.box);
    if (st.non_orthogonal) st.s_store_k[static_cast<std::size_t>(slot)] = k;
  }
  // The dense matrices from the model or the block store; called again
  // should the solver need the matrices a second time.
  auto fetch = [&] {
    if (direct)
      calc_hs_ij_real(h, st.ions, st.box, st.shift, b.h_re, s_re);
    else
      get_hs_ij_real(h, b.h_re, s_re, st.shift);
  };
  fetch();
  if (debug > 2) debug_print_hs();
  // Checked here, naming the ions of the element; the solver does not scan them again.
  const int n_ions = st.ions.total_n_ions;
  check_finite_hs(*b.h_re, n_dim, h, n_ions, k, "H");
  if (st.non_orthogonal) check_finite_hs(*s_re, n_dim, h, n_ions, k, "S");
  const ions_type& ions = st.ions;
  const overlap_failure_note note([&ions, k] { return closest_pair_note(ions, k); });
  if (!st.solve_vectors) {
    calc_eigen_real_as_complex_in_place(*b.h_re, s_re, n_dim, *b.ework, nullptr, n_dim, fetch, es.diag_distr,
                                        *b.diag, {}, true);
    for (int i = 1; i <= es.n_states; ++i) es.en_i(i, k) = (*b.ework)(i);
    return;
  }
  // Every state is kept on this process: the solver writes the lowest
  // n_states eigenvectors straight into psi.
  ri_matrix_type& psi = st.psi_in_memory ? es.psi(k) : *es.psi_k;
  KORV_ASSERT(es.states_pdist.l_n == es.n_states && psi.rmat.extent(1) == n_dim);
  calc_eigen_real_as_complex_in_place(*b.h_re, s_re, n_dim, *b.ework, &psi.rmat, es.n_states, fetch,
                                      es.diag_distr, *b.diag, {st.vector_groups, {}}, true);
  for (int i = 1; i <= es.n_states; ++i) es.en_i(i, k) = (*b.ework)(i);
  // A buffer shared with k-points off the zone centre has an imaginary part.
  if (psi.imat.allocated()) psi.imat.fill(0.0);
  if (!st.psi_in_memory) eig_state_write_psi_k(es, k, wfs_unit, "WFS", true);
}

/// The eigenvalues (and eigenvectors) of k-point k in the buffers of `slot`.
void solve_kpoint(SecularStep& st, int k, int slot) {
  eig_state_type& es = st.es;
  const int n_dim = es.n_dim;
  const kpt_type& kpt = *es.kpt;
  const KpointBuffers b = kpoint_buffers(st.work, slot, st.ham, es, st.non_orthogonal);
  ham_type& h = *b.ham;
  if (debug > 0) write_partial(stdout_unit, ".");
  if (kpt_at_gamma(kpt, k)) {
    solve_gamma(st, k, slot, b);
    return;
  }
  // With one k-point the block store keeps H and S from the first pass;
  // later passes only change the charge shift.
  const bool direct = st.dense_build || st.build_direct;
  if (!direct && (st.schedule.n_kpt > 1 || st.iter == 0)) {
    calc_hs_complex(h, st.ions, st.box, kpt, k);
    if (st.non_orthogonal) st.s_store_k[static_cast<std::size_t>(slot)] = k;
  }
  // The dense matrices from the model or the block store; called again
  // should the solver need the matrices a second time.
  auto fetch = [&] {
    if (direct)
      calc_hs_ij_complex(h, st.ions, st.box, kpt, k, st.shift, b.h, b.s);
    else
      get_hs_ij_complex(h, kpt, k, b.h, b.s, st.shift);
  };
  fetch();
  if (debug > 2) debug_print_hs();
  // Checked here, naming the ions of the element; the solver does not scan them again.
  const int n_ions = st.ions.total_n_ions;
  check_finite_hs(*b.h, n_dim, h, n_ions, k, "H");
  if (st.non_orthogonal) check_finite_hs(*b.s, n_dim, h, n_ions, k, "S");
  const ions_type& ions = st.ions;
  const overlap_failure_note note([&ions, k] { return closest_pair_note(ions, k); });

  // Solved in place (nothing reads the dense matrices after the solve): the
  // lowest n_states eigenvectors go to the first columns of x and from
  // there, split, into psi, each group of columns as soon as it is final.
  KORV_ASSERT(!st.solve_vectors || es.states_pdist.l_n == es.n_states);
  if (!st.solve_vectors) {
    calc_eigen_complex_in_place(*b.h, b.s, n_dim, *b.ework, nullptr, n_dim, fetch, es.diag_distr, *b.diag, {},
                                true);
    for (int i = 1; i <= es.n_states; ++i) es.en_i(i, k) = (*b.ework)(i);
    return;
  }
  ri_matrix_type& psi = st.psi_in_memory ? es.psi(k) : *es.psi_k;
  eig_state_psi_imag(psi);
  const RealArray2& x = *b.x;
  auto split = [&x, &psi, n_dim](int first, int last) {
    for (int j = first; j <= last; ++j) {
      const double* xc = x.ptr(1, j);
      double* re = psi.rmat.ptr(1, j);
      double* im = psi.imat.ptr(1, j);
      for (int i = 0; i < n_dim; ++i) {
        re[i] = xc[2 * i];
        im[i] = xc[2 * i + 1];
      }
    }
  };
  const TaskRef<void(int, int)> to_psi = split;
  calc_eigen_complex_in_place(*b.h, b.s, n_dim, *b.ework, b.x, es.n_states, fetch, es.diag_distr, *b.diag,
                              {st.vector_groups, &to_psi}, true);
  for (int i = 1; i <= es.n_states; ++i) es.en_i(i, k) = (*b.ework)(i);
  if (!st.psi_in_memory) eig_state_write_psi_k(es, k, wfs_unit, "WFS", true);
}

/// Charges (q1) and band-energy shares (q2) of k-point k, from zero, into
/// the k-point's column of the shares.
void project_kpoint(SecularStep& st, int k, int slot) {
  eig_state_type& es = st.es;
  const kpt_type& kpt = *es.kpt;
  const KpointBuffers b = kpoint_buffers(st.work, slot, st.ham, es, st.non_orthogonal);
  ham_type& h = *b.ham;
  int& stored = st.s_store_k[static_cast<std::size_t>(slot)];
  if (st.non_orthogonal && stored != k) {
    if (kpt_at_gamma(kpt, k))
      calc_hs_real(h, st.ions, st.box, "S");
    else
      calc_hs_complex(h, st.ions, st.box, kpt, k, "S");
    stored = k;
  }
  if (!st.psi_in_memory) eig_state_read_psi_k(es, k, wfs_unit, "WFS", true);
  const ri_matrix_type& psi = st.psi_in_memory ? es.psi(k) : *es.psi_k;
  const int n_ions = st.ions.total_n_ions;
  double* q1 = st.work.q1.ptr(1, k);
  double* q2 = st.work.q2.ptr(1, k);
  std::fill(q1, q1 + n_ions, 0.0);
  std::fill(q2, q2 + n_ions, 0.0);
  {
    TraceScope trace_q("eig_calc_qion", proj_module_name);
    local_proj(h, es, psi, state_weights(es, k, false, *b.proj), q1, n_ions, *b.proj);
  }
  {
    TraceScope trace_e("eig_calc_elocal", proj_module_name);
    local_proj(h, es, psi, state_weights(es, k, true, *b.proj), q2, n_ions, *b.proj);
  }
}

/// One pass of the step: every k-point solved, the occupations and energies,
/// and (when asked) the charges and band-energy shares of every k-point added
/// in k-point order to q1 and q2.
void secular_pass(SecularStep& st, bool need_projections, RealArray1& q1, RealArray1& q2) {
  eig_state_type& es = st.es;
  const int n_kpt = st.schedule.n_kpt;
  {
    // A single k-point at a time: the library's own threads share each solve.
    BlasThreads blas(kpoint_solve_threads(st.schedule, es.n_dim, !kpt_all_gamma(*es.kpt)));
    for_each_kpoint(st.schedule, [&st](int k, int slot) { solve_kpoint(st, k, slot); });
  }
  if (st.psi_in_memory) es.psi_k = &es.psi(n_kpt);

  eig_calc_energy(es);
  if (!need_projections) return;
  for_each_kpoint(st.schedule, [&st](int k, int slot) { project_kpoint(st, k, slot); });
  const int n_ions = st.ions.total_n_ions;
  for (int k = 1; k <= n_kpt; ++k)
    for (int a = 1; a <= n_ions; ++a) {
      q1(a) += st.work.q1(a, k);
      q2(a) += st.work.q2(a, k);
    }
  if (st.psi_in_memory) es.psi_k = &es.psi(n_kpt);
}

/// The step's view of the records, its k-point schedule and its work
/// storage made ready: the copies of the Hamiltonian of every slot and, when
/// charges or local energies are formed, the shares of the projections.
SecularStep secular_step(ham_type& ham, ions_type& ions, const box_type& box, eig_state_type& es,
                         scc_type* shift, bool dense_build, bool solve_vectors, bool need_projections) {
  const int n_kpt = es.kpt->n;
  // The k-points are solved and projected on threads of their own, each
  // with its own Hamiltonian stores and dense matrices; everything summed over
  // k-points is added up in k-point order afterwards, so the results do not
  // depend on the number of threads. With the eigenvectors kept on file the
  // k-points take turns in one buffer.
  const bool psi_in_memory = es.n_psi_mem == n_kpt;
  const double kpoint_work = solve_work(es.n_dim, !kpt_all_gamma(*es.kpt));
  const kpoint_schedule_type schedule = kpoint_schedule(n_kpt, !psi_in_memory, kpoint_work);
  SecularStep st{.ham = ham,
                 .ions = ions,
                 .box = box,
                 .es = es,
                 .work = secular_work(es),
                 .schedule = schedule,
                 .shift = shift,
                 .non_orthogonal = ham.model->non_orthogonal,
                 .dense_build = dense_build,
                 .build_direct = shift == nullptr && !need_projections,
                 .solve_vectors = solve_vectors,
                 .psi_in_memory = psi_in_memory,
                 // With several k-points the eigenvectors of each are finished in
                 // groups of columns that idle threads share; the grouping depends on
                 // the problem only, so the results do not depend on the threads.
                 .vector_groups = n_kpt > 1 ? in_place_groups_for(es.n_states) : 1,
                 .iter = 0,
                 .s_store_k = std::vector<int>(static_cast<std::size_t>(schedule.n_slots), 0)};
  // Every slot exists before the tasks take them.
  kpoint_slot(st.work, schedule.n_slots - 1);
  kpoint_hams_refresh(st.work, ham, schedule.n_slots, st.build_direct);
  if (need_projections) {
    const int n_ions = ions.total_n_ions;
    shape_shares(st.work.q1, n_ions, n_kpt, "secular%q_shares");
    shape_shares(st.work.q2, n_ions, n_kpt, "secular%e_shares");
  }
  return st;
}

void shape_population(RealArray1& population, int n_ions) {
  constexpr std::string_view proc = "solve_secular_eqn";
  if (population.allocated() && population.extent(1) == n_ions) return;
  if (population.allocated()) cd_real_1d(population, "secular%population", proc, module_name);
  ca_real_1d(population, 1, n_ions, "secular%population", proc, module_name);
}

/// The populations of a pass (scc.qi_1) made net charges and mixed into
/// qion, mix parts new to 1 - mix old, and the potentials of the mixed
/// charges; returns the loop energy of the pass, the band energy e_band plus
/// the double-counting term of the mixed charges.
double mix_charges(scc_type& scc, RealArray1& qion, double mix, double e_band, int iter) {
  const int n_ions = static_cast<int>(qion.extent(1));
  for (int a = 1; a <= n_ions; ++a) {
    scc.qi_1(a) -= scc.qi0(a);
    qion(a) = mix * scc.qi_1(a) + (1.0 - mix) * qion(a);
  }
  cal_charge_aux(scc, qion, scc.qaux);
  const double e = get_scc_detot(scc, 0.0) + e_band;
  if (!std::isfinite(e))
    fatal_error("the energy of the self-consistent-charge loop is not finite", iter, "solve_secular_eqn",
                module_name);
  return e;
}

}  // namespace

void solve_secular_eqn(ham_type& ham, ions_type& ions, const box_type& box, eig_state_type& es, scc_type* scc,
                       const elec_algo_type& elec_algo, char build, char vectors, bool calc_elocal,
                       RealArray1& e_local) {
  constexpr std::string_view proc = "solve_secular_eqn";
  TraceScope trace(proc, module_name);
  es.top_state_warned = false;

  const int n_ions = ions.total_n_ions;
  const bool use_scc = elec_algo.scc_used;
  // Charges and local energies are projections of the eigenvectors, so they
  // are solved for whenever either is needed.
  const bool need_projections = use_scc || calc_elocal;
  const bool want_vectors = vectors == 'v' || vectors == 'V';
  check_secular_step(ham, es, scc, use_scc, calc_elocal, want_vectors || need_projections, need_projections);

  SecularStep st = secular_step(ham, ions, box, es, use_scc ? scc : nullptr, build == 'c' || build == 'C',
                                want_vectors || need_projections, need_projections);

  const double tol = elec_algo.elec_energy_tol;
  double e_tot = 0.0, e_prev = 0.0, rel = 1.0;
  int max_iter = 1, min_iter = 1;
  RealArray1& qion = ions.qion;
  // Without self-consistent charges the gross populations of the ions, whose
  // net charges go to qion at the end.
  RealArray1& population = st.work.population;
  if (!use_scc) {
    qion.fill(0.0);
    if (calc_elocal) {
      shape_population(population, n_ions);
      population.fill(0.0);
    }
  } else {
    calc_gamma(*scc);
    cal_charge_aux(*scc, qion, scc->qaux);
    max_iter = std::max(1, elec_algo.max_elec_iter);
    min_iter = elec_algo.min_elec_iter;
  }

  for (;;) {
    if (use_scc) {
      scc->qi_1.fill(0.0);
      scc->qi_2.fill(0.0);
    }
    secular_pass(st, need_projections, use_scc ? scc->qi_1 : population, use_scc ? scc->qi_2 : e_local);

    e_prev = e_tot;
    if (!use_scc) {
      e_tot = es.e_band;
      rel = 0.0;
    } else {
      e_tot = mix_charges(*scc, qion, elec_algo.charge_mixing, es.e_band, st.iter);
      rel = relative_change(e_prev, e_tot);
      if (elec_algo.output_level > 2) write_free(stdout_unit, st.iter, e_tot, rel);
    }
    if (debug > 0) write_free(stdout_unit, "done!");

    if (st.iter >= min_iter && std::abs(rel) < tol) break;
    ++st.iter;
    if (st.iter >= max_iter) {
      if (use_scc && std::abs(rel) >= tol)
        warning_error(fmt("(a,i0,a,es12.4,a,es12.4)", "self-consistent charges not converged in ", st.iter,
                          " passes: relative energy change ", rel, " is not below elec_energy_tol = ", tol),
                      proc, module_name);
      break;
    }
  }

  es.e_electronic = e_tot;
  if (!use_scc) {
    if (calc_elocal)
      for (int a = 1; a <= n_ions; ++a) qion(a) = population(a) - scc->qi0(a);
  } else {
    if (calc_elocal) {
      for (int a = 1; a <= n_ions; ++a) e_local(a) += scc->qi_2(a);
      get_scc_deloc(*scc, 0.0, e_local);
    }
  }
}

}  // namespace korv
