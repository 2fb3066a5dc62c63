// Forces and stress of the ions: the classical repulsive pair part and the force table.
#pragma once

#include <optional>

#include "structure/cell_module.hpp"
#include "structure/image_module.hpp"

namespace korv {

struct box_type;
struct ions_type;
struct tb_model_type;

/// Summed pair potential x_i of local ion i, eV: phi over the entries of its
/// neighbour list and, when the box has two or more image cells, over every
/// image translation T of those neighbours and of the ion itself with
/// 1e-6 < |r|^2 <= r_cut^2 (r = T + r_ij, or T for the ion's own images).
/// `pairs` is the caller's work storage of the image pairs, reused from ion to ion.
double classical_pair_sum(const box_type& box, const ions_type& ions, const tb_model_type& model, int i,
                          image_pairs_type& pairs);

/// Adds the repulsive forces sum_j (F'_i + F'_j) phi'(r) r_ij / r to ions.f
/// (frozen components untouched) and, when `stress` is given, adds the
/// repulsive stress sum -sum_i F'_i sum_j phi'(r) r_a r_b / r over every pair
/// seen from either side (own images included), not divided by the volume.
void calc_classical_forces(const box_type& box, ions_type& ions, const tb_model_type& model,
                           std::optional<Mat3View> stress = std::nullopt);

/// Adds to `stress` the repulsive stress sum over the higher-numbered
/// neighbour lists (each unordered pair once, no periodic images), not divided
/// by the volume. `box` is not read.
void calc_classical_stress(const box_type& box, const ions_type& ions, const tb_model_type& model,
                           Mat3View stress);

/// Writes the table of the ions' forces and their sum to the main output.
void print_ionic_forces(const ions_type& ions);

}  // namespace korv
