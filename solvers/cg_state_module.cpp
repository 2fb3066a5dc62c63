// The state of the orbital-minimisation solver: coefficients, gradients, search direction and the
// small state matrices of the functional, their initial guesses, the orbital-minimisation form of
// the wave-function file, and the matrix operations the solver is written in.
#include "solvers/cg_state_module.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <string>

#include "core/error_module.hpp"
#include "core/format_module.hpp"
#include "core/io_module.hpp"
#include "core/lapack_module.hpp"
#include "core/mpi_module.hpp"
#include "core/random_module.hpp"
#include "hamiltonian/hamiltonian_module.hpp"
#include "hamiltonian/hs_psi_module.hpp"
#include "model/tb_model_module.hpp"
#include "structure/ions_module.hpp"

namespace korv {

namespace {

// Keeps the working matrices of an orbital minimisation and supplies the linear algebra its steps
// are composed of. cg_state_allocate sets up two layouts, basis functions by states for the
// orbitals and states by states for the small matrices, and the other routines work on matrices
// laid out that way. Starting coefficients come from cg_state_init or, through cg_state_read, from
// a file. A caller can then form state matrices from orbital products, multiply orbitals by them,
// build the gradient and let update_cg_state or update_cp_state move the coefficients. The
// products act on the columns this process holds.
constexpr std::string_view module_name = "cg_state_module";

/// The operation's name as one free-form line on standard output at a debug level above 0.
void announce(std::string_view text) {
  if (debug > 0) write_free(stdout_unit, text);
}

// These are the extents of the local array, which can be smaller than the global n_row and n_col
// of the descriptor when the states are distributed.
int rows(const r_matrix_type& m) { return static_cast<int>(m.mat.extent(1)); }
int cols(const r_matrix_type& m) { return static_cast<int>(m.mat.extent(2)); }

/// C := alpha op(A) op(B) + beta C on whole matrices.
void gemm(char ta, char tb, double alpha, const RealArray2& a, const RealArray2& b, double beta,
          RealArray2& c) {
  // The shape of C and the inner dimension of op(A) fix the sizes; the asserts then hold A and B
  // to them, so a matrix of the wrong layout is caught before BLAS reads past its end.
  const int m = static_cast<int>(c.extent(1));
  const int n = static_cast<int>(c.extent(2));
  const int k = static_cast<int>(ta == 'T' ? a.extent(1) : a.extent(2));
  KORV_ASSERT((ta == 'T' ? a.extent(2) : a.extent(1)) == m);
  KORV_ASSERT((tb == 'T' ? b.extent(1) : b.extent(2)) == n);
  KORV_ASSERT((tb == 'T' ? b.extent(2) : b.extent(1)) == k);
  if (m == 0 || n == 0) return;
  // With an empty inner dimension the product vanishes and only beta C remains. It is done here
  // because an empty matrix may have a leading dimension of 0, which BLAS does not accept.
  if (k == 0) {
    for (double& v : c.flat()) v *= beta;
    return;
  }
  const int lda = a.ld(), ldb = b.ld(), ldc = c.ld();
  blas_gemm(ta, tb, m, n, k, alpha, a.data(), lda, b.data(), ldb, beta, c.data(), ldc);
}

/// Points the matrices at a descriptor and allocates them.
template <class... M>
void allocate_on(matrix_desc_type& desc, M&... m) {
  ((m.desc = &desc, r_matrix_allocate_only(m)), ...);
}

// An open can fail without setting errno, so 1 stands in and the reported status is never 0.
// Callers clear errno before the open, otherwise an older error would be reported.
int io_status() { return errno != 0 ? errno : 1; }

/// dst := src element by element (same shapes), without reallocating dst.
void copy_values(const RealArray2& src, RealArray2& dst) {
  // Only the element counts are compared, so the caller must see to it that the shapes agree as
  // well.
  KORV_ASSERT(src.size() == dst.size());
  std::copy(src.data(), src.data() + src.size(), dst.data());
}

/// Every column of wf drawn uniformly from [-0.5, 0.5) and scaled to unit length.
void random_columns(RealArray2& c) {
  // The columns end up with unit length but are not made orthogonal to each other.
  random_mat(c);
  for (double& v : c.flat()) v -= 0.5;
  for (int j = 1; j <= c.extent(2); ++j) {
    double s = 0.0;
    for (int i = 1; i <= c.extent(1); ++i) s += c(i, j) * c(i, j);
    const double f = 1.0 / std::sqrt(s);
    for (int i = 1; i <= c.extent(1); ++i) c(i, j) *= f;
  }
}

/// Calls op(column, record) for every local column of wf and then of wf_old:
/// record j holds column j of wf, record n_states + j column j of wf_old.
template <class State, class Op>
void for_each_record(State& cg, Op op) {
  const matrix_desc_type& d = cg.desc_wf;
  // With n_col = 4, column 3 is record 3 in the first pass and record 4 + 3 = 7 in the second. The
  // number follows the global column, so the place of a state in the file does not depend on how
  // the states are distributed.
  for (int part = 0; part < 2; ++part) {
    auto& m = part == 0 ? cg.wf.mat : cg.wf_old.mat;
    for (int k = 1; k <= d.col_dist->l_n; ++k)
      op(m.ptr(1, d.lcol_block_offset(k)),
         static_cast<std::int64_t>(part) * d.n_col + d.col_block_offset(d.col_dist->l2g(k)));
  }
}

[[noreturn]] void start_too_large(int elec_start, int needed, int n_states, int n_dim) {
  fatal_error("elec_start = " + fmt_int(elec_start, 0) + " needs " + fmt_int(needed, 0) +
                  " basis functions for " + fmt_int(n_states, 0) + " states, but the basis has only " +
                  fmt_int(n_dim, 0),
              elec_start, "cg_state_init", module_name);
}

}  // namespace

// ---------------------------------------------------------------------------
// The record
// ---------------------------------------------------------------------------

void cg_state_allocate(cg_state_type& cg, const ions_type& ions, const ham_type& ham,
                       const pdist_type& states_pdist, int n_dim, int n_states, int /*ns_extra*/, int /*nh*/,
                       double /*lo_rad*/, int elec_start) {
  // Every state is a column block of width 1, so block numbers and column numbers of the states
  // coincide.
  announce("wf_cg_allocate");
  IntArray1 ones(n_states);
  ones.fill(1);

  // The coefficient rows: every ion on this process, in blocks of its orbitals.
  pdist_init(cg.ion_dist, ions.total_n_ions, 1, 1, 0, "bl");
  // The rows are blocked by ion exactly as in the Hamiltonian, which lets the charge and density
  // routines below address the orbitals of an ion through either descriptor.
  matrix_desc_init(cg.desc_wf, n_dim, n_states, cg.ion_dist, states_pdist, ham.desc.row_block_dim, ones);
  allocate_on(cg.desc_wf, cg.wf, cg.wf_old, cg.wf_q, cg.wf_work, cg.grad, cg.grad_old, cg.dir, cg.s_wf,
              cg.h_wf, cg.h_wf_q, cg.s_wf_hs);
  // The auxiliary orbitals get only their descriptor here; check_aux_orbital allocates them on
  // first use.
  for (r_matrix_type& a : cg.aux) a.desc = &cg.desc_wf;

  // State matrices have their rows distributed like the states, while their columns are all kept
  // on this process.
  pdist_init(cg.dm_col_dist, n_states, 1, 1, 0, "bl");
  matrix_desc_init(cg.desc_dm, n_states, n_states, states_pdist, cg.dm_col_dist, ones, ones);
  allocate_on(cg.desc_dm, cg.dm_s, cg.dm_h, cg.dm_q, cg.dm_s1, cg.dm_s2, cg.dm_h1, cg.dm_h2);

  // For elec_start = 1 the coefficients are left unset, and the caller has to fill them with
  // cg_state_read before they are used.
  if (elec_start != 1) cg_state_init(cg, elec_start);
}

// Fills wf only. wf_old, the gradients and the direction keep what they held until reset_cg_state
// or a later step sets them.
void cg_state_init(cg_state_type& cg, int elec_start) {
  RealArray2& c = cg.wf.mat;
  const int n_dim = cg.desc_wf.n_row;
  const int n_states = cg.desc_wf.n_col;
  const int n_loc = cols(cg.wf);
  switch (elec_start) {
    case 0:
      random_columns(c);
      break;
    case 3: {
      // State g starts as basis function g.
      if (n_states > n_dim) start_too_large(elec_start, n_states, n_states, n_dim);
      c.fill(0.0);
      const matrix_desc_type& d = cg.desc_wf;
      // Loops over local columns but places the 1 by the global state number: if local column 2
      // holds state 5, element (5, 2) is set. Distinct states therefore start on distinct basis
      // functions.
      for (int k = 1; k <= d.col_dist->l_n; ++k) {
        const int j = d.lcol_block_offset(k);
        c(d.col_block_offset(d.col_dist->l2g(k)), j) = 1.0;
      }
      break;
    }
    case 4: {
      // Two orthonormal combinations of the s and p orbitals of ion k per pair of states.
      const int pairs = n_loc / 2;
      // Pair k uses rows 4k-3 to 4k, so the last pair needs row 4 * pairs to exist; 6 local
      // columns make 3 pairs and need 12 basis functions.
      if (4 * pairs > n_dim) start_too_large(elec_start, 4 * pairs, n_states, n_dim);
      c.fill(0.0);
      for (int k = 1; k <= pairs; ++k) {
        // For k = 2 this fills rows 5 to 8 of column 3, and the lines below fill the same rows of
        // column 4. Each column has norm 4 * 0.25 = 1, and their product is 0.25 + 0.25 - 0.25 -
        // 0.25 = 0. The rows are taken as four orbitals per ion.
        for (int r = 4 * k - 3; r <= 4 * k; ++r) c(r, 2 * k - 1) = 0.5;
        c(4 * k - 3, 2 * k) = 0.5;
        c(4 * k - 2, 2 * k) = 0.5;
        c(4 * k - 1, 2 * k) = -0.5;
        c(4 * k, 2 * k) = -0.5;
      }
      break;
    }
    default:
      // Without coefficients the functional has a stationary point at C = 0
      // and the minimisation would never leave it.
      fatal_error("elec_start = " + fmt_int(elec_start, 0) +
                      " gives the orbital-minimisation solver no starting coefficients;"
                      " use 0 (random), 1 (file WFS), 3 or 4",
                  elec_start, "cg_state_init", module_name);
  }
}

// Releases only what is allocated, so a record that was never filled, or was already released,
// passes through unchanged.
void cg_state_deallocate(cg_state_type& cg) {
  announce("wf_cg_deallocate");
  for (r_matrix_type* m :
       {&cg.wf, &cg.wf_old, &cg.wf_q, &cg.wf_work, &cg.grad, &cg.grad_old, &cg.dir, &cg.s_wf, &cg.h_wf,
        &cg.h_wf_q, &cg.s_wf_hs, &cg.dm_s, &cg.dm_h, &cg.dm_q, &cg.dm_s1, &cg.dm_s2, &cg.dm_h1, &cg.dm_h2})
    if (m->mat.allocated()) r_matrix_deallocate(*m);
  // These may never have been allocated, since that happens on demand.
  for (r_matrix_type& a : cg.aux)
    if (a.mat.allocated()) r_matrix_deallocate(a);
  // The first release of a matrix resets its descriptor already.
  for (matrix_desc_type* d : {&cg.desc_wf, &cg.desc_dm})
    if (d->row_block_dim.allocated()) matrix_desc_reset(*d);
}

// The auxiliary orbitals are allocated together, so the first one answers for the whole set.
// desc_wf must already be set up by cg_state_allocate, because it gives them their size.
void check_aux_orbital(cg_state_type& cg) {
  if (cg.aux[0].mat.allocated()) return;
  for (r_matrix_type& a : cg.aux) {
    a.desc = &cg.desc_wf;
    r_matrix_allocate_only(a);
  }
}

// ---------------------------------------------------------------------------
// The orbital-minimisation form of "WFS"
// ---------------------------------------------------------------------------

void cg_state_write(const cg_state_type& cg, int unit, std::string_view file_name) {
  constexpr std::string_view proc = "cg_state_write";
  TraceScope trace(proc, module_name);
  const int n_dim = cg.desc_wf.n_row;
  // One record is one full column of n_dim doubles and must equal the record length of 8 * n_dim
  // given to open_unit.
  const std::size_t bytes = sizeof(double) * static_cast<std::size_t>(n_dim);
  // Written anew, so that the file's size describes this system exactly.
  errno = 0;
  if (!open_unit(unit, file_name, OpenStatus::replace, Access::direct, Form::unformatted, 8 * n_dim))
    fatal_error("problem creating " + std::string(file_name) + ": " + error_text(errno), io_status(), proc,
                module_name);
  // Both generations of coefficients are stored, because update_cp_state needs the current and the
  // previous one to continue.
  for_each_record(cg, [&](const double* column, std::int64_t rec) {
    if (!write_record(unit, rec, column, bytes)) {
      close_unit(unit);
      fatal_error("problem writing " + std::string(file_name), rec, proc, module_name);
    }
  });
  close_unit(unit);
}

void cg_state_read(cg_state_type& cg, int unit, std::string_view file_name) {
  constexpr std::string_view proc = "cg_state_read";
  TraceScope trace(proc, module_name);
  const int n_dim = cg.desc_wf.n_row;
  const int n_states = cg.desc_wf.n_col;
  const std::size_t bytes = sizeof(double) * static_cast<std::size_t>(n_dim);
  errno = 0;
  if (!open_unit(unit, file_name, OpenStatus::old, Access::direct, Form::unformatted, 8 * n_dim))
    fatal_error("problem opening " + std::string(file_name), io_status(), proc, module_name);
  const std::int64_t size = unit_file_size(unit);
  // Two sets of n_states columns with 8 bytes per coefficient: 4 states of 8 basis functions give
  // 2 * 4 * 8 * 8 = 512 bytes. The cast comes early so that the product is formed in 64 bits.
  const std::int64_t expected = 2 * static_cast<std::int64_t>(n_states) * 8 * n_dim;
  // Checked before any record is read, so a file of another size is refused while wf and wf_old
  // are still untouched.
  if (size != expected) {
    close_unit(unit);
    fatal_error("record length in " + std::string(file_name) + " not equal to # of dim: the file holds " +
                    fmt_int(size, 0) + " bytes, the orbital-minimisation form for " + fmt_int(n_dim, 0) +
                    " basis functions and " + fmt_int(n_states, 0) + " states " + fmt_int(expected, 0),
                -size, proc, module_name);
  }
  for_each_record(cg, [&](double* column, std::int64_t rec) {
    if (!read_record(unit, rec, column, bytes)) {
      close_unit(unit);
      fatal_error("problem reading record of " + std::string(file_name), rec, proc, module_name);
    }
  });
  close_unit(unit);
}

// ---------------------------------------------------------------------------
// Matrix operations
// ---------------------------------------------------------------------------

void calc_dm_ab(const cg_state_type& /*cg*/, const r_matrix_type& a, const r_matrix_type& b, r_matrix_type& d,
                std::string_view flag) {
  announce("calc_dm_ab");
  // D = A^T B over the local columns; gemm asserts that d has as many rows as a has columns and as
  // many columns as b has. With the flag S the result becomes A^T B + B^T A.
  gemm('T', 'N', 1.0, a.mat, b.mat, 0.0, d.mat);
  if (!flag.empty() && (flag[0] == 'S' || flag[0] == 's')) symm_dm(d);
}

// Replaces D by D + D^T in place, without halving: off-diagonal elements 1 and 3 both become 4,
// and a diagonal 2 becomes 4. Calling it twice therefore doubles the matrix again.
void symm_dm(r_matrix_type& d) {
  announce("symm_dm");
  RealArray2& m = d.mat;
  const int n = cols(d);
  for (int i = 1; i <= n; ++i) {
    m(i, i) *= 2.0;
    for (int j = i + 1; j <= n; ++j) {
      const double s = m(i, j) + m(j, i);
      m(i, j) = s;
      m(j, i) = s;
    }
  }
}

void calc_dm_aa(const cg_state_type& /*cg*/, const r_matrix_type& a, r_matrix_type& d) {
  announce("calc_dm_aa");
  gemm('T', 'N', 1.0, a.mat, a.mat, 0.0, d.mat);
  RealArray2& m = d.mat;
  // The lower triangle is copied over the upper one, so the result is symmetric to the last bit
  // and not just up to rounding.
  for (int j = 1; j <= cols(d); ++j)
    for (int i = j + 1; i <= rows(d); ++i) m(j, i) = m(i, j);
}

void wf_mult_dm_ab(const cg_state_type& /*cg*/, const r_matrix_type& a, const r_matrix_type& d,
                   r_matrix_type& r) {
  announce("wf_mult_dm_ab");
  // BLAS must not write into a matrix it is still reading; wf_mult_dm_aa is the in-place form.
  KORV_ASSERT(&a != &r);
  gemm('N', 'N', 1.0, a.mat, d.mat, 0.0, r.mat);
}

// R = (1 - x) A + x A D, a blend of the unchanged orbitals and the transformed ones: x = 0 gives A
// and x = 1 gives A D. The first term is written into r beforehand and gemm adds the second with
// beta = 1.
void wf_mult_dm_ab_xx(const cg_state_type& /*cg*/, const r_matrix_type& a, const r_matrix_type& d,
                      r_matrix_type& r, double x) {
  announce("wf_mult_dm_ab_xx");
  KORV_ASSERT(&a != &r);
  const auto src = a.mat.flat();
  auto dst = r.mat.flat();
  for (std::size_t k = 0; k < dst.size(); ++k) dst[k] = (1.0 - x) * src[k];
  gemm('N', 'N', x, a.mat, d.mat, 1.0, r.mat);
}

// A := A D by way of a copy in wf_work, whose former contents are lost. Passing wf_work itself as
// a would trip the assert in wf_mult_dm_ab.
void wf_mult_dm_aa(cg_state_type& cg, r_matrix_type& a, const r_matrix_type& d) {
  announce("wf_mult_dm_aa");
  copy_values(a.mat, cg.wf_work.mat);
  wf_mult_dm_ab(cg, cg.wf_work, d, a);
}

// Forgets the history of the minimisation but keeps the coefficients. With wf_old equal to wf, a
// following update_cp_state starts from rest and its first step reduces to wf + fac * grad.
void reset_cg_state(cg_state_type& cg) {
  announce("reset_cg_state");
  copy_values(cg.wf.mat, cg.wf_old.mat);
  cg.grad.mat.fill(0.0);
  cg.grad_old.mat.fill(0.0);
  cg.dir.mat.fill(0.0);
}

// The sign of mode selects the action, and with it the meaning of x: below 0 a step of length x
// along the direction, at 0 a restart with the direction set to the gradient (x unused), above 0 a
// new direction with x as the weight of the old one.
void update_cg_state(cg_state_type& cg, double x, int mode) {
  announce("update_cg_state");
  auto wf = cg.wf.mat.flat();
  auto wf_old = cg.wf_old.mat.flat();
  auto g = cg.grad.mat.flat();
  auto g_old = cg.grad_old.mat.flat();
  auto d = cg.dir.mat.flat();
  if (mode < 0) {
    for (std::size_t k = 0; k < wf.size(); ++k) {
      // wf_old receives the point the step starts from, so a second call moves on from the new
      // coefficients and does not repeat the step from the old ones.
      wf_old[k] = wf[k];
      wf[k] = wf_old[k] + x * d[k];
    }
  } else if (mode == 0) {
    for (std::size_t k = 0; k < g.size(); ++k) {
      g_old[k] = g[k];
      d[k] = g[k];
    }
  } else {
    for (std::size_t k = 0; k < g.size(); ++k) {
      // g_old serves as scratch for the new direction g + x * d and is then set to the gradient.
      // With g = 1, d = 4 and x = 0.5 the direction becomes 3 and g_old ends as 1.
      g_old[k] = g[k] + x * d[k];
      d[k] = g_old[k];
      g_old[k] = g[k];
    }
  }
}

void update_cp_state(cg_state_type& cg, double fac) {
  announce("update_cg_state");
  auto wf = cg.wf.mat.flat();
  auto wf_old = cg.wf_old.mat.flat();
  auto g = cg.grad.mat.flat();
  auto d = cg.dir.mat.flat();
  for (std::size_t k = 0; k < wf.size(); ++k) {
    // dir is used as scratch for the coefficients of two steps ago, so a search direction kept
    // there is lost. The new value is 2 * current - previous + fac * grad: from 1.0 and 1.1 with a
    // zero gradient it is 1.2.
    d[k] = wf_old[k];
    wf_old[k] = wf[k];
    wf[k] = 2.0 * wf_old[k] - d[k] + fac * g[k];
  }
}

void calc_q_dm(const cg_state_type& /*cg*/, const r_matrix_type& s, r_matrix_type& q) {
  announce("calc_Qmatrix (Q=2I - S)");
  const auto src = s.mat.flat();
  auto dst = q.mat.flat();
  // Negates S everywhere first, then adds 2 on the diagonal. For orthonormal orbitals, where S is
  // the identity, Q is the identity too.
  for (std::size_t k = 0; k < dst.size(); ++k) dst[k] = -src[k];
  const int n = std::min(rows(q), cols(q));
  for (int i = 1; i <= n; ++i) q.mat(i, i) += 2.0;
}

// Overwrites grad with 2 (B - A); the order of the arguments fixes its sign, and the previous
// gradient is not kept here but in the update_cg_state calls.
void sum_gradient(cg_state_type& cg, const r_matrix_type& a, const r_matrix_type& b) {
  announce("sum_gradient");
  const auto pa = a.mat.flat();
  const auto pb = b.mat.flat();
  auto g = cg.grad.mat.flat();
  for (std::size_t k = 0; k < g.size(); ++k) g[k] = 2.0 * (pb[k] - pa[k]);
}

// Applies a matrix stored in the sparse block form of ham to the orbitals a. The result goes to a
// different record, since the input is still needed while it is written.
void hs_psi_cg(const ham_type& ham, const cg_state_type& /*cg*/, const r_matrix_type& a, const RealArray2& m,
               r_matrix_type& r) {
  announce("hs_psi_cg");
  KORV_ASSERT(&a != &r);
  hs_psi_rmat(r.mat, ham, m, a.mat);
}

// Needs wf_q and, for a non-orthogonal model, s_wf to belong to the current wf; neither is
// recomputed here. The overlap is already contained in s_wf, so the simple projection serves both
// cases.
void calc_atomic_charge(const ham_type& ham, const cg_state_type& cg, RealArray1& q) {
  q.fill(0.0);
  project_on_atom_orth(cg, cg.wf_q, ham.model->non_orthogonal ? cg.s_wf : cg.wf, q);
}

// Neither branch clears q, so the caller must do so. In the non-orthogonal case b is the bare
// orbital matrix, as the overlap is applied from ham.s_ab.
void project_on_atom_gen(const ham_type& ham, const cg_state_type& cg, bool non_orth, const r_matrix_type& a,
                         const r_matrix_type& b, RealArray1& q) {
  if (non_orth)
    project_on_atom_nonorth(ham, cg, a, b, ham.s_ab, q);
  else
    project_on_atom_orth(cg, a, b, q);
}

void project_on_atom_orth(const cg_state_type& cg, const r_matrix_type& a, const r_matrix_type& b,
                          RealArray1& q) {
  announce("calc_charge_atom");
  const matrix_desc_type& d = cg.desc_wf;
  const pdist_type& ions = *d.row_dist;
  const int n_loc = cols(a);
  for (int j = 1; j <= n_loc; ++j) {
    const double* pa = a.mat.ptr(1, j);
    const double* pb = b.mat.ptr(1, j);
    for (int k = 1; k <= ions.l_n; ++k) {
      // Made zero-based for the raw column pointers: an ion whose orbitals start at row 5 with 4
      // orbitals covers pa[4] to pa[7].
      const int r0 = d.lrow_block_offset(k) - 1;
      double s = 0.0;
      for (int r = r0; r < r0 + d.lrow_block_dim(k); ++r) s += pa[r] * pb[r];
      q(ions.l2g(k)) += s;
    }
  }
  // Two electrons per state. The whole array is doubled, including whatever q held on entry, so it
  // has to start at zero.
  for (double& v : q.flat()) v *= 2.0;
}

// Adds to q the charges with the overlap between ions shared equally by the two ends of each
// block. Only the local columns and local block rows contribute; no sum over processes is made
// here.
void project_on_atom_nonorth(const ham_type& ham, const cg_state_type& /*cg*/, const r_matrix_type& a,
                             const r_matrix_type& b, const RealArray2& s_ab, RealArray1& q) {
  announce("calc_ionic_forces");
  const sparse_1d_matrix_desc_type& sd = ham.desc;
  const pdist_type& rows_dist = *sd.major_dist;
  const int n_loc = cols(a);
  for (int il = 1; il <= rows_dist.l_n; ++il) {
    const int i = rows_dist.l2g(il);
    const int ni = sd.block_dim(i);
    // Block 1 of a row is the ion itself, so its offset is also where the orbitals of ion i begin.
    const int ri = sd.sblock_offset(1, i);
    double t = 0.0;
    // Only the diagonal of the on-site overlap block enters: for ni = 4 these are elements 1, 6,
    // 11 and 16 of the column-wise block.
    for (int j = 1; j <= n_loc; ++j)
      for (int p = 0; p < ni; ++p) t += b.mat(ri + p, j) * a.mat(ri + p, j) * s_ab(1 + p * (ni + 1), il);
    q(i) += 2.0 * t;
    for (int k = 2; k <= sd.n_blocks(i); ++k) {
      const int nk = sd.sblock_dim(k, i);
      const int rk = sd.sblock_offset(k, i);
      const int uk = sd.ublock_offset(k, i);
      double tk = 0.0;
      for (int j = 1; j <= n_loc; ++j) {
        const double* pa = a.mat.ptr(rk, j);
        const double* pb = b.mat.ptr(ri, j);
        for (int c = 0; c < nk; ++c) {
          const double* s = s_ab.ptr(uk + c * ni, il);
          double u = 0.0;
          for (int p = 0; p < ni; ++p) u += pb[p] * s[p];
          tk += u * pa[c];
        }
      }
      // A block value of 0.1 gives 0.1 to each of the two ions, 0.2 in all, which matches the
      // factor 2 of the on-site term.
      q(i) += tk;
      q(sd.block_index(k, i)) += tk;
    }
  }
}

double qsum(const cg_state_type& /*cg*/, const RealArray1& a, const RealArray1& b) {
  announce("qsum");
  double s = 0.0;
  // The length is taken from a, so b must have at least as many elements.
  for (int i = 1; i <= a.extent(1); ++i) s += a(i) * b(i);
  return s;
}

// The sum of elementwise products is Tr(A^T B), obtained without forming the matrix product. It
// equals Tr(A B) if either matrix is symmetric.
double trace_abdm(const cg_state_type& /*cg*/, const r_matrix_type& a, const r_matrix_type& b) {
  announce("trace_abdm");
  const auto pa = a.mat.flat();
  const auto pb = b.mat.flat();
  double s = 0.0;
  for (std::size_t k = 0; k < pa.size(); ++k) s += pa[k] * pb[k];
  return s;
}

double trace_dm(const cg_state_type& /*cg*/, const r_matrix_type& d) {
  announce("trace_dm");
  double s = 0.0;
  // Runs over the global number of states with local indices, so the rows of all states must be
  // held on this process.
  for (int i = 1; i <= d.desc->n_col; ++i) s += d.mat(i, i);
  return s;
}

// Builds the products of b and a summed over the local states, restricted to the blocks of the
// Hamiltonian's sparse pattern. x is cleared first and must be dimensioned like the sparse
// matrices of ham; no factor for double occupation is applied.
void setup_dh_dm(const ham_type& ham, const cg_state_type& /*cg*/, const r_matrix_type& a,
                 const r_matrix_type& b, RealArray2& x) {
  announce("calc_ionic_forces");
  const sparse_1d_matrix_desc_type& sd = ham.desc;
  const pdist_type& rows_dist = *sd.major_dist;
  const int n_loc = cols(a);
  x.fill(0.0);
  for (int il = 1; il <= rows_dist.l_n; ++il) {
    const int i = rows_dist.l2g(il);
    const int ni = sd.block_dim(i);
    const int ri = sd.sblock_offset(1, i);
    for (int k = 1; k <= sd.n_blocks(i); ++k) {
      const int nk = sd.sblock_dim(k, i);
      const int rk = sd.sblock_offset(k, i);
      double* blk = x.ptr(sd.ublock_offset(k, i), il);
      for (int j = 1; j <= n_loc; ++j) {
        const double* pa = a.mat.ptr(rk, j);
        const double* pb = b.mat.ptr(ri, j);
        for (int c = 0; c < nk; ++c) {
          const double ac = pa[c];
          // Blocks are stored column by column with the orbital of ion i running fastest: for ni =
          // 4, p = 1 and c = 2 the element lies 2 * 4 + 1 = 9 places after the block start.
          double* col = blk + c * ni;
          for (int p = 0; p < ni; ++p) col[p] += pb[p] * ac;
        }
      }
    }
  }
}

}  // namespace korv
