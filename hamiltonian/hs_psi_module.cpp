// Products of the matrices stored in the Hamiltonian record (H, S and their imaginary parts) with
// blocks of vectors, on plain arrays, single vectors and the dense matrix records.
#include "hamiltonian/hs_psi_module.hpp"

#include "core/error_module.hpp"
#include "core/io_module.hpp"
#include "core/timing_module.hpp"
#include "hamiltonian/fast_module.hpp"
#include "hamiltonian/hamiltonian_module.hpp"
#include "hamiltonian/x_psi_module.hpp"
#include "model/tb_model_module.hpp"

namespace korv {

namespace {

// Applies the stored block matrices to blocks of vectors. The wrappers clear their output, pick a
// store of the record and call an accumulating core; the core goes through plain or cheby, which
// add the ion list of this process and the model's size data and hand over to the x_psi kernels.
// Because the cores add, clearing belongs to the wrappers, and input and output must be different
// arrays. Complex matrices are applied in two passes, one for the real store and one for the
// imaginary store. The record is only read here, so its stores must be filled before a call.
constexpr std::string_view module_name = "hs_psi_module";
const complex_t imag_unit(0.0, 1.0);

/// The ions of this process, in the order of the store columns.
struct AtomList {
  int n = 0;
  // Points into the distribution's own table and is not owned; stays null for a process without
  // ions.
  const int* list = nullptr;
};

// The ions come from the major distribution, which is the row distribution for the orientation 'R'
// that the record uses. The order matters: entry il of the list belongs to column il of the store.
AtomList local_atoms(const ham_type& ham) {
  const pdist_type& major = *ham.desc.major_dist;
  const int p = major.my_proc;
  AtomList a;
  a.n = major.l_n_on_pe(p);
  // The address of the first entry is formed only when there is one, so an empty process does not
  // index the table.
  if (a.n > 0) a.list = major.l2g_on_pe.ptr(1, p);
  return a;
}

// The empty test must come first, since part[0] may not be read on an empty view.
bool real_part(std::string_view part) { return part.empty() || part[0] == 'R' || part[0] == 'r'; }

const RealArray2& h_store(const ham_type& ham, std::string_view part) {
  return real_part(part) ? ham.h_ab : ham.im_h_ab;
}
const RealArray2& s_store(const ham_type& ham, std::string_view part) {
  return real_part(part) ? ham.s_ab : ham.im_s_ab;
}

/// y += alpha M x with any scalar alpha (real, or i for the imaginary store).
template <class T, class A>
void plain(const ham_type& ham, const RealArray2& m, const Array<T, 2>& x, Array<T, 2>& y, A alpha) {
  // The model pointer of the record is followed here and in cheby, so hamiltonian_init must have
  // run.
  const AtomList a = local_atoms(ham);
  xpsi_detail::x_psi_plain(ham.desc, a.n, a.list, ham.model->no_max, ham.model->uniform_size, m, x, y, alpha);
}

// Adds M x - w into y. The kernel takes w off once per call, so a product made of two stores may
// use this for one of them only.
template <class T>
void cheby(const ham_type& ham, const RealArray2& m, const Array<T, 2>& x, const Array<T, 2>& w,
           Array<T, 2>& y) {
  const AtomList a = local_atoms(ham);
  xpsi_detail::x_psi_cheby(ham.desc, a.n, a.list, ham.model->no_max, ham.model->uniform_size, m, x, w, y);
}

/// Core body of the plain products.
template <class T>
void hs_psi_core(const ham_type& ham, const RealArray2& m, const Array<T, 2>& x1, Array<T, 2>& y1,
                 double alpha, const Array<T, 2>* x2, Array<T, 2>* y2, double beta, std::string_view proc) {
  TraceScope trace(proc, module_name);
  const double t0 = utime();
  // Later code tests x2 alone, so a second input without its output has to be stopped here.
  KORV_ASSERT((x2 == nullptr) == (y2 == nullptr));
  plain(ham, m, x1, y1, alpha);
  if (x2) plain(ham, m, *x2, *y2, beta);
  write_timing(proc, utime() - t0);
}

template <class T>
void hs_psi_cheby_core(const ham_type& ham, const RealArray2& m, const Array<T, 2>& x1, const Array<T, 2>& w1,
                       Array<T, 2>& y1, const Array<T, 2>* x2, const Array<T, 2>* w2, Array<T, 2>* y2,
                       std::string_view proc) {
  TraceScope trace(proc, module_name);
  const double t0 = utime();
  // The second set is complete or absent: x2, w2 and y2 are given together or all left null.
  KORV_ASSERT((x2 == nullptr) == (y2 == nullptr) && (x2 == nullptr) == (w2 == nullptr));
  cheby(ham, m, x1, w1, y1);
  if (x2) cheby(ham, m, *x2, *w2, *y2);
  write_timing(proc, utime() - t0);
}

/// y := (M_re + i M_im) x, optionally minus w, on complex vectors: the real
/// store as it is, the imaginary store with weight i, w subtracted once.
void complex_product(const ham_type& ham, const RealArray2& m_re, const RealArray2& m_im,
                     const ComplexArray2& x, const ComplexArray2* w, ComplexArray2& y) {
  // Example with M_re = 2, M_im = 3, x = 1 + i and w = 1: the first pass gives 2 + 2i - 1 = 1 +
  // 2i, the second adds 3i(1 + i) = -3 + 3i, and y ends as -2 + 5i.
  const bool with_w = w != nullptr;
  // These are also the names the public complex cores report, so the timing lines of both paths
  // share a label.
  const std::string_view proc = with_w ? "hs_psi_cheby_c" : "hs_psi_c";
  TraceScope trace(proc, module_name);
  const double t0 = utime();
  y.fill(complex_t(0.0, 0.0));
  if (with_w)
    cheby(ham, m_re, x, *w, y);
  else
    plain(ham, m_re, x, y, 1.0);
  // Takes plain even when w is given, because the pass over the real store has already subtracted
  // it. Unlike ri_product there is no shortcut for real vectors: the imaginary store takes part in
  // each call.
  plain(ham, m_im, x, y, imag_unit);
  write_timing(proc, utime() - t0);
}

/// Copies a vector into a one-column block, applies `op` and copies the column back.
template <class Op>
void one_vector(RealArray1& y, const RealArray1& x, Op op) {
  // The length of x sets the size of both temporary columns. The result reaches y only after the
  // product is finished, through yb.
  const std::int64_t n = x.extent(1);
  RealArray2 xb(n, 1), yb(n, 1);
  for (std::int64_t k = 1; k <= n; ++k) xb(k, 1) = x(k);
  op(yb, xb);
  // y may be longer than x; its elements beyond n keep their old values.
  KORV_ASSERT(y.extent(1) >= n);
  for (std::int64_t k = 1; k <= n; ++k) y(k) = yb(k, 1);
}

}  // namespace

void hs_psi_r(const ham_type& ham, const RealArray2& m, const RealArray2& x1, RealArray2& y1, double alpha,
              const RealArray2* x2, RealArray2* y2, double beta) {
  hs_psi_core(ham, m, x1, y1, alpha, x2, y2, beta, "hs_psi_r");
}

void hs_psi_c(const ham_type& ham, const RealArray2& m, const ComplexArray2& x1, ComplexArray2& y1,
              double alpha, const ComplexArray2* x2, ComplexArray2* y2, double beta) {
  hs_psi_core(ham, m, x1, y1, alpha, x2, y2, beta, "hs_psi_c");
}

void hs_psi_cheby_r(const ham_type& ham, const RealArray2& m, const RealArray2& x1, const RealArray2& w1,
                    RealArray2& y1, const RealArray2* x2, const RealArray2* w2, RealArray2* y2) {
  hs_psi_cheby_core(ham, m, x1, w1, y1, x2, w2, y2, "hs_psi_cheby_r");
}

void hs_psi_cheby_c(const ham_type& ham, const RealArray2& m, const ComplexArray2& x1,
                    const ComplexArray2& w1, ComplexArray2& y1, const ComplexArray2* x2,
                    const ComplexArray2* w2, ComplexArray2* y2) {
  hs_psi_cheby_core(ham, m, x1, w1, y1, x2, w2, y2, "hs_psi_cheby_c");
}

void h_psi_rmat(RealArray2& y, const ham_type& ham, const RealArray2& x, std::string_view part) {
  TraceScope trace("h_psi_rmat", module_name);
  y.fill(0.0);
  // With the imaginary part chosen this yields H_im x as plain real numbers; the factor i and its
  // sign are left to the caller.
  hs_psi_r(ham, h_store(ham, part), x, y);
}

void s_psi_rmat(RealArray2& y, const ham_type& ham, const RealArray2& x, std::string_view part) {
  TraceScope trace("s_psi_rmat", module_name);
  y.fill(0.0);
  hs_psi_r(ham, s_store(ham, part), x, y);
}

void h_psi_cmat(ComplexArray2& y, const ham_type& ham, const ComplexArray2& x, std::string_view part) {
  TraceScope trace("h_psi_cmat", module_name);
  y.fill(complex_t(0.0, 0.0));
  // A single real store acts on both parts of x, so this is not the full complex H x; h_psi_cpsi
  // combines the two stores.
  hs_psi_c(ham, h_store(ham, part), x, y);
}

void s_psi_cmat(ComplexArray2& y, const ham_type& ham, const ComplexArray2& x, std::string_view part) {
  TraceScope trace("s_psi_cmat", module_name);
  y.fill(complex_t(0.0, 0.0));
  hs_psi_c(ham, s_store(ham, part), x, y);
}

void h_psi_one(RealArray1& y, const ham_type& ham, const RealArray1& x, std::string_view part) {
  TraceScope trace("h_psi_one", module_name);
  one_vector(y, x, [&](RealArray2& yb, const RealArray2& xb) { h_psi_rmat(yb, ham, xb, part); });
}

void s_psi_one(RealArray1& y, const ham_type& ham, const RealArray1& x, std::string_view part) {
  TraceScope trace("s_psi_one", module_name);
  one_vector(y, x, [&](RealArray2& yb, const RealArray2& xb) { s_psi_rmat(yb, ham, xb, part); });
}

void hs_psi_rmat(RealArray2& y, const ham_type& ham, const RealArray2& m, const RealArray2& x) {
  TraceScope trace("hs_psi_rmat", module_name);
  y.fill(0.0);
  hs_psi_r(ham, m, x, y);
}

void hs_psi_cmat(ComplexArray2& y, const ham_type& ham, const RealArray2& m, const ComplexArray2& x) {
  TraceScope trace("hs_psi_cmat", module_name);
  y.fill(complex_t(0.0, 0.0));
  hs_psi_c(ham, m, x, y);
}

void h_psi_cheby_rmat(const ham_type& ham, const RealArray2& x, const RealArray2& w, RealArray2& y,
                      std::string_view part) {
  TraceScope trace("h_psi_cheby_rmat", module_name);
  y.fill(0.0);
  hs_psi_cheby_r(ham, h_store(ham, part), x, w, y);
}

void h_psi_cheby_cmat(const ham_type& ham, const ComplexArray2& x, const ComplexArray2& w, ComplexArray2& y) {
  TraceScope trace("h_psi_cheby_cmat", module_name);
  complex_product(ham, ham.h_ab, ham.im_h_ab, x, &w, y);
}

void h_psi_rpsi(r_matrix_type& hpsi, const ham_type& ham, const r_matrix_type& psi) {
  hpsi.mat.fill(0.0);
  hs_psi_r(ham, ham.h_ab, psi.mat, hpsi.mat);
}

void s_psi_rpsi(r_matrix_type& hpsi, const ham_type& ham, const r_matrix_type& psi) {
  hpsi.mat.fill(0.0);
  hs_psi_r(ham, ham.s_ab, psi.mat, hpsi.mat);
}

namespace {

/// y = (M_re + i M_im) x for vectors held as real and imaginary parts. Real
/// vectors (no imaginary part: the zone centre, where M is real) take the
/// real product alone; y's imaginary part, when it has one, is zero then.
void ri_product(ri_matrix_type& y, const ham_type& ham, const RealArray2& m_re, const RealArray2& m_im,
                const ri_matrix_type& x) {
  // Both parts are cleared before either pass, because each of them collects a term from both
  // stores.
  y.rmat.fill(0.0);
  if (y.imat.allocated()) y.imat.fill(0.0);
  if (!x.imat.allocated()) {
    hs_psi_r(ham, m_re, x.rmat, y.rmat);
    return;
  }
  // Example with M_re = 2, M_im = 3 and x = 4 + 5i: this call leaves rmat = 8 and imat = 10. It
  // needs y.imat allocated whenever x has an imaginary part.
  hs_psi_r(ham, m_re, x.rmat, y.rmat, 1.0, &x.imat, &y.imat, 1.0);
  // The outputs are crossed here: x.rmat feeds y.imat with +1 and x.imat feeds y.rmat with -1, the
  // sign of i squared. The example goes on to imat = 10 + 12 = 22 and rmat = 8 - 15 = -7.
  hs_psi_r(ham, m_im, x.rmat, y.imat, 1.0, &x.imat, &y.rmat, -1.0);
}

}  // namespace

void h_psi_ripsi(ri_matrix_type& hpsi, const ham_type& ham, const ri_matrix_type& psi) {
  ri_product(hpsi, ham, ham.h_ab, ham.im_h_ab, psi);
}

void s_psi_ripsi(ri_matrix_type& hpsi, const ham_type& ham, const ri_matrix_type& psi) {
  ri_product(hpsi, ham, ham.s_ab, ham.im_s_ab, psi);
}

void h_psi_cheby_rpsi(const ham_type& ham, const r_matrix_type& x, const r_matrix_type& w, r_matrix_type& y) {
  y.mat.fill(0.0);
  hs_psi_cheby_r(ham, ham.h_ab, x.mat, w.mat, y.mat);
}

void h_psi_cheby_ripsi(const ham_type& ham, const ri_matrix_type& x, const ri_matrix_type& w,
                       ri_matrix_type& y) {
  y.rmat.fill(0.0);
  // Cleared without asking whether it is allocated: this step expects x, w and y to hold both
  // parts.
  y.imat.fill(0.0);
  // Each part of w is subtracted in this call, which is why the imaginary store below goes through
  // the plain core.
  hs_psi_cheby_r(ham, ham.h_ab, x.rmat, w.rmat, y.rmat, &x.imat, &w.imat, &y.imat);
  hs_psi_r(ham, ham.im_h_ab, x.imat, y.rmat, -1.0, &x.rmat, &y.imat, 1.0);
}

void h_psi_cpsi(c_matrix_type& hpsi, const ham_type& ham, const c_matrix_type& psi) {
  complex_product(ham, ham.h_ab, ham.im_h_ab, psi.mat, nullptr, hpsi.mat);
}

void s_psi_cpsi(c_matrix_type& hpsi, const ham_type& ham, const c_matrix_type& psi) {
  complex_product(ham, ham.s_ab, ham.im_s_ab, psi.mat, nullptr, hpsi.mat);
}

void h_psi_cheby_cpsi(const ham_type& ham, const c_matrix_type& x, const c_matrix_type& w, c_matrix_type& y) {
  TraceScope trace("h_psi_cheby_cpsi", module_name);
  complex_product(ham, ham.h_ab, ham.im_h_ab, x.mat, &w.mat, y.mat);
}

void dh_psi_fast(RealArray3& dpsi, const ham_type& ham, const RealArray2& x, int atom) {
  TraceScope trace("dh_psi_fast", module_name);
  const pdist_type& rows = *ham.desc.row_dist;
  const tb_model_type& model = *ham.model;
  // The on-site rows are passed only when the model has them, the same condition under which
  // hamiltonian_init allocates dh_aa.
  dx_psi(dpsi, ham.desc, rows.l_n, rows.l2g.data(), model.no_max, model.uniform_size, x, atom, ham.dh_ab,
         model.env_onsite ? &ham.dh_aa : nullptr);
}

void ds_psi_fast(RealArray3& dpsi, const ham_type& ham, const RealArray2& x, int atom) {
  TraceScope trace("ds_psi_fast", module_name);
  const pdist_type& rows = *ham.desc.row_dist;
  // No on-site argument is given. ds_ab has storage only for non-orthogonal models whose record
  // was built with stores.
  dx_psi(dpsi, ham.desc, rows.l_n, rows.l2g.data(), ham.model->no_max, ham.model->uniform_size, x, atom,
         ham.ds_ab);
}

}  // namespace korv
