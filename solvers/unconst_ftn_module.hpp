// The unconstrained orbital energy functional: its value and gradient, local energies, the exact
// polynomial along a search line and the step along it, and the ionic forces of the functional.
#pragma once

#include "core/types_module.hpp"
#include "structure/ions_module.hpp"

namespace korv {

struct ham_type;
struct scc_type;
struct cg_state_type;
struct sparse_1d_matrix_desc_type;

/// E(C) = 2 Tr[(2I - C'SC)(C'HC)] + get_scc_detot(scc, eta) at the current
/// coefficients, H being scc.heff (with charges on, rebuilt here from the
/// charges of C); leaves Ss, Q, Hs, the products and the gradient
/// G = 2 (S C Hs - H C Q) in the record. eV.
double calc_gradient(ham_type& ham, cg_state_type& cg, scc_type& scc, double eta);

/// Local energies of the ions, eV, into eloc (cleared first):
/// 2 sum over the ion's rows of C (H C Q), which add up to the first term of
/// E, plus each ion's share of the charge and shift terms. Uses the products
/// of the last calc_gradient at the current C; without charges it also sets
/// the ions' net charges qion.
void calc_elocal_cg(const ham_type& ham, cg_state_type& cg, scc_type& scc, double eta, RealArray1& eloc);

/// The coefficients of E(C + l d) = poly(0) + sum_k poly(k) l^k along the
/// search direction: poly(1) .. poly(4) and, with charges on, up to poly(8)
/// (poly is indexed from 0; poly(0), E(C), is the caller's). Needs the
/// products of the last calc_gradient at the same C; afterwards h_wf_q and
/// s_wf_hs hold H d and S d. eta is not used.
void calc_line_poly(const ham_type& ham, cg_state_type& cg, scc_type& scc, double eta, RealArray1& poly);

/// The step along the line: the smallest positive stationary point of the
/// line polynomial at which it lies below its value at 0, when it is at most
/// 10; otherwise 0. roots (indexed from 0) is work space
/// with room for the degree - 1 stationary points.
void solve_line_min(const RealArray1& poly, RealArray1& roots, double& lambda);

/// The real stationary points of the polynomial c(0) + c(1) x + ... + c(n) x^n
/// (c indexed from 0), ascending, in roots(lbound ..); returns their number.
/// Vanishing leading coefficients lower the degree first, so a polynomial
/// without a slope has none. Real roots of the derivative are isolated
/// between the stationary points of its own derivative and refined by
/// bisection; a slope that touches zero without changing sign there (a double
/// root, no extremum) is returned only when it is exactly zero.
int line_poly_extrema(const RealArray1& c, RealArray1& roots);

/// Adds the forces of the functional at the current coefficients to
/// ions.f(): 2 Tr[C Q C' dH] and, for a non-orthogonal model, the overlap
/// terms of the shift and of C Hs C', contracted with the derivative blocks
/// dh_ab and ds_ab of ham (with charges on in a non-orthogonal model, dh_ab
/// first gains the charge potentials). scale and boost are the boost factor
/// and mask of the force kernel. Fatal for a model with environment-dependent
/// on-site energies, whose derivatives this contraction does not hold.
void forces_cg_min(ham_type& ham, ions_type& ions, cg_state_type& cg, scc_type& scc, double eta, double scale,
                   const LogArray1& boost);

/// f(c, i) -= factor sum_m [psi1(rows of i, m)' X_c psi2(:, m) + psi2(rows of i, m)'
/// X_c psi1(:, m)] over the neighbour blocks X of row i in dx and, with dx_aa,
/// the on-site term factor dx_aa psi1 psi2 over every block of the row. The
/// fixed-size forms serve uniform models of 4, 5, 6 or 9 orbitals per ion.
void acum_unconst(const sparse_1d_matrix_desc_type& sd, const IntArray1& list, int n_list,
                  const RealArray2& psi1, const RealArray2& psi2, int no_max, bool uniform, double factor,
                  Level3View<double> f, const RealArray3& dx, const RealArray3* dx_aa = nullptr);

/// C := C (3I - C'SC) / 2, one step towards S-orthonormal columns; wf_old
/// keeps the C before.
void purify_cg_state(cg_state_type& cg, const ham_type& ham);

}  // namespace korv
