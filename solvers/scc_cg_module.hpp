// The charge terms of the orbital-minimisation solver: its effective Hamiltonian with the energy
// shift and the charge potentials, the electron count of its solution, the charge part of its line
// polynomial and the charge term of its Hamiltonian gradient.
#pragma once

#include <optional>

#include "core/types_module.hpp"

namespace korv {

struct ham_type;
struct scc_type;
struct cg_state_type;

/// Prepares scc.heff for the solver with the total shift t = shift +
/// scc.shift. Without charges and with |t| below 1e-5, heff is the
/// Hamiltonian's own h_ab (any storage of its own is released). Otherwise
/// heff holds storage of the shape of h_ab: h_ab with t taken off the own-block
/// diagonals (orthogonal model; heff_diag keeps those diagonals),
/// h_ab - t s_ab (non-orthogonal, no charges), or zeros that setup_scc_heff
/// fills (non-orthogonal with charges).
void setup_heff(ham_type& ham, scc_type& scc, double shift);

/// Adds the charge potentials V = U qion to heff, after setup_heff; nothing
/// without charges. Orthogonal model: the own-block diagonals become heff_diag
/// + V_i. Non-orthogonal: every block (i, j), the own block included, becomes
/// h_ab + (0.5 (V_i + V_j) - t) s_ab, t = shift + scc.shift when shift is
/// given and 0 when it is absent.
void setup_scc_heff(ham_type& ham, scc_type& scc, std::optional<double> shift = std::nullopt);

/// Electrons of the solver's current solution: 2 Tr(Q Ss) without charges,
/// the sum of the net ion charges plus the neutral count with them.
double charge_total(const cg_state_type& cg, const scc_type& scc);

/// With charges on, adds to poly(2) .. poly(8) the coefficients of the charge
/// energy 0.5 sum_i U_i dq_i(lambda)^2 along wf + lambda dir, dq(lambda) =
/// sum_a q_a lambda^a being the change of the ion charges (kept in qi_1 ..
/// qi_4, their potentials in qaux_1 .. qaux_4). poly is indexed from 0 and
/// has at least nine elements; the state matrices S1 and S2 of the line and
/// wf_q = C Q must be current.
void calc_line_poly_scc(const ham_type& ham, cg_state_type& cg, scc_type& scc, RealArray1& poly);

/// dh(e, l, c) += (0.5 (qaux(i) + qaux(j)) - shift) ds_ab(e, l, c) on every
/// neighbour block (i, j) of the local rows: the charge term of the
/// derivative of the effective Hamiltonian.
void modify_dh_ab(const scc_type& scc, const ham_type& ham, double shift, RealArray3& dh);

}  // namespace korv
