// The charge terms of the orbital-minimisation solver: its effective Hamiltonian with the energy
// shift and the charge potentials, the electron count of its solution, the charge part of its line
// polynomial and the charge term of its Hamiltonian gradient.
#include "solvers/scc_cg_module.hpp"

#include <algorithm>
#include <cmath>

#include "core/allocate_module.hpp"
#include "core/io_module.hpp"
#include "hamiltonian/hamiltonian_module.hpp"
#include "model/scc_model_module.hpp"
#include "model/tb_model_module.hpp"
#include "solvers/cg_state_module.hpp"
#include "structure/ions_module.hpp"

namespace korv {

namespace {

/// The charge record's arrays keep the allocation names of their own module.
constexpr std::string_view module_name = "scc_model_module";

/// A shift smaller than this in size leaves heff equal to the Hamiltonian.
constexpr double no_shift = 1e-5;

[[maybe_unused]] bool same_shape(const RealArray2& a, const RealArray2& b) {
  return a.allocated() && a.extent(1) == b.extent(1) && a.extent(2) == b.extent(2);
}

/// a as an array of extents (n1, n2), reallocated only when its shape differs.
void shape_as(RealArray2& a, std::int64_t n1, std::int64_t n2, std::string_view name) {
  if (a.allocated() && a.extent(1) == n1 && a.extent(2) == n2) return;
  if (a.allocated()) cd_real_2d(a, name, "setup_heff", module_name);
  ca_real_2d(a, 1, n1, 1, n2, name, "setup_heff", module_name);
}

/// Position of the k-th diagonal element (k from 1) of an own block of nb orbitals.
inline int own_diag(int k, int nb) { return 1 + (k - 1) * (nb + 1); }

/// A per-ion work array of the line polynomial, allocated when the record was
/// built without them (the line search then runs for a ground-state algorithm
/// other than the minimisation).
void ensure_work(RealArray1& a, int n, std::string_view name) {
  if (!a.allocated()) ca_real_1d(a, 1, n, name, "calc_line_poly_scc", module_name);
}

}  // namespace

void setup_heff(ham_type& ham, scc_type& scc, double shift) {
  if (debug > 0) write_free(stdout_unit, "setup_heff");
  const double total = shift + scc.shift;
  const bool shifted = std::abs(total) >= no_shift;

  if (!shifted && !scc.on) {
    // heff follows the Hamiltonian: storage of an earlier shifted call would
    // hold a Hamiltonian that is no longer current.
    if (scc.heff_own.allocated()) cd_real_2d(scc.heff_own, "scc%heff", "setup_heff", module_name);
    if (scc.heff_diag.allocated()) cd_real_2d(scc.heff_diag, "scc%heff_diag", "setup_heff", module_name);
    scc.heff = &ham.h_ab;
    return;
  }

  const sparse_1d_matrix_desc_type& sd = ham.desc;
  const bool orthogonal = !ham.model->non_orthogonal;
  shape_as(scc.heff_own, ham.h_ab.extent(1), ham.h_ab.extent(2), "scc%heff");
  scc.heff = &scc.heff_own;
  RealArray2& heff = scc.heff_own;
  const pdist_type& rows_dist = *sd.major_dist;

  if (orthogonal) {
    int nb_max = 1;
    for (int i = 1; i <= sd.major_dist->n; ++i) nb_max = std::max(nb_max, sd.major_block_dim(i));
    shape_as(scc.heff_diag, nb_max, ham.h_ab.extent(2), "scc%heff_diag");
    std::copy(ham.h_ab.data(), ham.h_ab.data() + ham.h_ab.size(), heff.data());
    for (int l = 1; l <= rows_dist.l_n; ++l) {
      const int nb = sd.major_block_dim(rows_dist.l2g(l));
      for (int k = 1; k <= nb; ++k) {
        heff(own_diag(k, nb), l) -= total;
        scc.heff_diag(k, l) = heff(own_diag(k, nb), l);
      }
    }
  } else if (!scc.on) {
    const auto h = ham.h_ab.flat();
    const auto s = ham.s_ab.flat();
    auto e = heff.flat();
    for (std::size_t p = 0; p < e.size(); ++p) e[p] = h[p] - total * s[p];
  } else {
    heff.fill(0.0);
  }
}

void setup_scc_heff(ham_type& ham, scc_type& scc, std::optional<double> shift) {
  if (debug > 0) write_free(stdout_unit, "setup_scc_heff");
  if (!scc.on) return;
  KORV_ASSERT(scc.heff == &scc.heff_own && same_shape(scc.heff_own, ham.h_ab));
  const double total = shift ? scc.shift + *shift : 0.0;
  cal_charge_aux(scc, scc.ions->qion, scc.qaux);
  const RealArray1& v = scc.qaux;
  const sparse_1d_matrix_desc_type& sd = ham.desc;
  const pdist_type& rows_dist = *sd.major_dist;
  RealArray2& heff = scc.heff_own;

  if (!ham.model->non_orthogonal) {
    for (int l = 1; l <= rows_dist.l_n; ++l) {
      const int ig = rows_dist.l2g(l);
      const int nb = sd.major_block_dim(ig);
      for (int k = 1; k <= nb; ++k) heff(own_diag(k, nb), l) = scc.heff_diag(k, l) + v(ig);
    }
    return;
  }
  // The potentials enter through the Mulliken charges, so every block of H
  // gains 0.5 (V_i + V_j) times its overlap, the ion's own block V_i S_ii.
  for (int l = 1; l <= rows_dist.l_n; ++l) {
    const int ig = rows_dist.l2g(l);
    for (int jb = 1; jb <= sd.n_blocks(ig); ++jb) {
      const double w = 0.5 * (v(ig) + v(sd.block_index(jb, ig))) - total;
      const int e0 = sd.ublock_offset(jb, ig);
      const int e1 = e0 + sd.ublock_dim(jb, ig);
      for (int e = e0; e < e1; ++e) heff(e, l) = ham.h_ab(e, l) + w * ham.s_ab(e, l);
    }
  }
}

double charge_total(const cg_state_type& cg, const scc_type& scc) {
  if (!scc.on) return 2.0 * trace_abdm(cg, cg.dm_q, cg.dm_s);
  double q = scc.n0;
  const RealArray1& qion = scc.ions->qion;
  for (int i = 1; i <= scc.ions->total_n_ions; ++i) q += qion(i);
  return q;
}

void calc_line_poly_scc(const ham_type& ham, cg_state_type& cg, scc_type& scc, RealArray1& poly) {
  if (debug > 0) write_free(stdout_unit, "calc_line_poly_hubbard");
  if (!scc.on) return;
  KORV_ASSERT(poly.lbound(1) == 0 && poly.ubound(1) >= 8);
  const int n = scc.ions->total_n_ions;
  ensure_work(scc.qi_3, n, "qi_3");
  ensure_work(scc.qi_4, n, "qi_4");
  ensure_work(scc.qaux_2, n, "qaux_2");
  ensure_work(scc.qaux_3, n, "qaux_3");
  ensure_work(scc.qaux_4, n, "qaux_4");
  scc.history = true;  // so that the record's release finds them

  check_aux_orbital(cg);
  r_matrix_type &aux1 = cg.aux[0], &aux2 = cg.aux[1], &aux3 = cg.aux[2], &aux4 = cg.aux[3], &aux5 = cg.aux[4];
  wf_mult_dm_ab(cg, cg.wf, cg.dm_s1, aux1);
  wf_mult_dm_ab(cg, cg.dir, cg.dm_q, aux2);
  wf_mult_dm_ab(cg, cg.wf, cg.dm_s2, aux3);
  wf_mult_dm_ab(cg, cg.dir, cg.dm_s1, aux4);
  wf_mult_dm_ab(cg, cg.dir, cg.dm_s2, aux5);

  // The charges of C(l) Q(l) C(l)' along the line, C(l) = C + l d and
  // Q(l) = Q - l S1 - l^2 S2, order by order in l. Each projection goes into
  // a cleared array (qaux_1 serves until the potentials are formed) and is
  // added with its weight.
  const bool non_orth = ham.model->non_orthogonal;
  RealArray1& tmp = scc.qaux_1;
  auto add = [&](RealArray1& q, double weight, const r_matrix_type& a, const r_matrix_type& b) {
    tmp.fill(0.0);
    project_on_atom_gen(ham, cg, non_orth, a, b, tmp);
    for (int i = 1; i <= n; ++i) q(i) += weight * tmp(i);
  };
  RealArray1* q[4] = {&scc.qi_1, &scc.qi_2, &scc.qi_3, &scc.qi_4};
  for (RealArray1* qa : q) qa->fill(0.0);
  add(scc.qi_1, 2.0, cg.dir, cg.wf_q);
  add(scc.qi_1, -1.0, cg.wf, aux1);
  add(scc.qi_2, 1.0, cg.dir, aux2);
  add(scc.qi_2, -1.0, cg.wf, aux3);
  add(scc.qi_2, -2.0, cg.dir, aux1);
  add(scc.qi_3, -1.0, cg.dir, aux4);
  add(scc.qi_3, -2.0, cg.dir, aux3);
  add(scc.qi_4, -1.0, cg.dir, aux5);

  RealArray1* v[4] = {&scc.qaux_1, &scc.qaux_2, &scc.qaux_3, &scc.qaux_4};
  for (int a = 0; a < 4; ++a) cal_charge_aux(scc, *q[a], *v[a]);

  // 0.5 sum_i U_i dq_i^2 = 0.5 sum_{a,b} <q_a, U q_b> l^(a+b).
  for (int a = 0; a < 4; ++a)
    for (int b = 0; b < 4; ++b) poly(a + b + 2) += 0.5 * qsum(cg, *q[a], *v[b]);
}

void modify_dh_ab(const scc_type& scc, const ham_type& ham, double shift, RealArray3& dh) {
  const sparse_1d_matrix_desc_type& sd = ham.desc;
  const pdist_type& rows_dist = *sd.major_dist;
  for (int l = 1; l <= rows_dist.l_n; ++l) {
    const int ig = rows_dist.l2g(l);
    for (int jb = 2; jb <= sd.n_blocks(ig); ++jb) {
      const double w = 0.5 * (scc.qaux(ig) + scc.qaux(sd.block_index(jb, ig))) - shift;
      const int e0 = sd.ublock_offset(jb, ig);
      const int e1 = e0 + sd.ublock_dim(jb, ig);
      for (int c = 1; c <= 3; ++c)
        for (int e = e0; e < e1; ++e) dh(e, l, c) += w * ham.ds_ab(e, l, c);
    }
  }
}

}  // namespace korv
