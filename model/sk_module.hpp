// Two-centre terms of the model: the Fermi cut-off, the radial forms of the integrals and their
// derivatives, the repulsive pair potential, and the Slater-Koster blocks with their derivatives.
#pragma once

#include <array>

#include "core/types_module.hpp"
#include "model/tb_model_module.hpp"

namespace korv {

// ===========================================================================
// Radial forms
// ===========================================================================

/// Fermi cut-off 1 / (1 + exp((r - r0) / l0)).
double f_cut(double r, double r0, double l0);
/// 1 / (l0 (1 + exp((r0 - r) / l0))), so that d f_cut / dr = -f_cut df_cut.
double df_cut(double r, double r0, double l0);
/// (a + b r + c r^2) exp(-d r) f_cut(r).
double sk_param_of_r(double a, double b, double c, double d, double r0, double l0, double r);
/// (delta + a r + b r^2 + c r^3) exp(-d r) f_cut(r).
double sk_param_of_r_insul(double delta, double a, double b, double c, double d, double r0, double l0,
                           double r);
/// sk_param_of_r with its intermediate values written on standard output.
double bsk_param_of_r(double a, double b, double c, double d, double r0, double l0, double r);

/// The integrals at distance r whose shells both orbital sets hold, with the
/// quadratic form and the coefficient sets a, b, c, d; other entries of `out`
/// keep their values.
void calc_x_ij_sk_param(sk_param_type& out, const sk_param_type& a, const sk_param_type& b,
                        const sk_param_type& c, const sk_param_type& d, double r0, double l0, double r,
                        const ao_type& ao_i, const ao_type& ao_j);
/// The same with the cubic form (like-shell integrals start from 1).
void calc_x_ij_sk_param_insul(sk_param_type& out, const sk_param_type& a, const sk_param_type& b,
                              const sk_param_type& c, const sk_param_type& d, double r0, double l0, double r,
                              const ao_type& ao_i, const ao_type& ao_j);
/// d/dr of the entries that calc_x_ij_sk_param fills.
void calc_dx_ij_sk_param(sk_param_type& dout, const sk_param_type& a, const sk_param_type& b,
                         const sk_param_type& c, const sk_param_type& d, double r0, double l0, double r,
                         const ao_type& ao_i, const ao_type& ao_j);
/// d/dr of the entries that calc_x_ij_sk_param_insul fills.
void calc_dx_ij_sk_param_insul(sk_param_type& dout, const sk_param_type& a, const sk_param_type& b,
                               const sk_param_type& c, const sk_param_type& d, double r0, double l0, double r,
                               const ao_type& ao_i, const ao_type& ao_j);

/// Hamiltonian integrals of the pair at distance r, eV.
void calc_h_ij_sk_param(const tb_param_type& param, sk_param_type& out, double r);
/// Overlap integrals of the pair at distance r (cubic form when overlap_form is 1).
void calc_s_ij_sk_param(const tb_param_type& param, sk_param_type& out, double r);
/// Radial derivatives of the Hamiltonian integrals, eV/Angstrom.
void calc_dh_ij_sk_param(const tb_param_type& param, sk_param_type& dout, double r);
/// Radial derivatives of the overlap integrals, 1/Angstrom.
void calc_ds_ij_sk_param(const tb_param_type& param, sk_param_type& dout, double r);

// ===========================================================================
// Pair potential
// ===========================================================================

/// Repulsive pair energy exp(D/(r - ri) + D/(r - ro)), D = ro - ri, eV; 0 from
/// ro - 1e-5 on. A distance at or inside the inner radius ri, or one so close
/// to it that the energy is not representable, is fatal; the message names
/// ions ion_i and ion_j when they are given.
double pair_pot(const tb_param_type& param, double r, int ion_i = 0, int ion_j = 0);
/// d pair_pot / dr, eV/Angstrom, with the same margin and checks.
double pair_pot_derivative(const tb_param_type& param, double r, int ion_i = 0, int ion_j = 0);
/// Energy of an ion from its summed pair potential x: x / 2.
double sum_pair_pot(const tb_param_type& param, double x);
/// d sum_pair_pot / dx = 1/2.
double sum_pair_pot_derivative(const tb_param_type& param, double x);

// ===========================================================================
// Slater-Koster blocks
// ===========================================================================

/// Two-centre block between the orbitals of ion i (rows, set ao_i) and ion j
/// (columns, set ao_j) for the bond direction cosines `dircos` and the
/// integrals `sk` (Slater and Koster, Phys. Rev. 94, 1498 (1954), Table I).
/// The leading no_i x no_j part of the column-major block at `block` (leading
/// dimension ld) is written, nothing else. `hetero` takes the p-s, d-s and d-p
/// parts from the reversed integrals pss, dss, dps, dpp; otherwise they follow
/// from the forward ones by parity (ao_i and ao_j must then be the same set).
void calc_sk_block(const std::array<double, 3>& dircos, const sk_param_type& sk, double* block, int ld,
                   const ao_type& ao_i, const ao_type& ao_j, bool hetero);
void calc_sk_block(const std::array<double, 3>& dircos, const sk_param_type& sk, RealArray2& block,
                   const ao_type& ao_i, const ao_type& ao_j, bool hetero);

/// Partial derivatives of the block of calc_sk_block with respect to one
/// direction cosine, the other two and the integrals held fixed; the whole
/// leading no_i x no_j part is written.
void calc_sk_block_derivative_l(const std::array<double, 3>& dircos, const sk_param_type& sk, double* block,
                                int ld, const ao_type& ao_i, const ao_type& ao_j, bool hetero);
void calc_sk_block_derivative_m(const std::array<double, 3>& dircos, const sk_param_type& sk, double* block,
                                int ld, const ao_type& ao_i, const ao_type& ao_j, bool hetero);
void calc_sk_block_derivative_n(const std::array<double, 3>& dircos, const sk_param_type& sk, double* block,
                                int ld, const ao_type& ao_i, const ao_type& ao_j, bool hetero);
void calc_sk_block_derivative_l(const std::array<double, 3>& dircos, const sk_param_type& sk,
                                RealArray2& block, const ao_type& ao_i, const ao_type& ao_j, bool hetero);
void calc_sk_block_derivative_m(const std::array<double, 3>& dircos, const sk_param_type& sk,
                                RealArray2& block, const ao_type& ao_i, const ao_type& ao_j, bool hetero);
void calc_sk_block_derivative_n(const std::array<double, 3>& dircos, const sk_param_type& sk,
                                RealArray2& block, const ao_type& ao_i, const ao_type& ao_j, bool hetero);

}  // namespace korv
