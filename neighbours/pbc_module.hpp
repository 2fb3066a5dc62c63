// Minimum-image vectors of the periodic box and the neighbour lists of the ions, rebuilt every ionic step.
#pragma once

#include <array>
#include <optional>

#include "neighbours/box_module.hpp"
#include "structure/nn_module.hpp"

namespace korv {

/// Minimum-image distance below which two ions count as coincident, Angstrom.
inline constexpr double pbc_min_ion_distance = 1e-4;

// ---------------------------------------------------------------------------
// Minimum image

/// r_ij := the shortest periodic image of the vector from r_i to r_j (any
/// positions, folded or not, any cell shape); trans receives the lattice
/// offsets of that image, r_j + a trans - r_i = r_ij. Among images of equal
/// length the one with the smallest (o3, o2, o1), compared in that order, wins.
void pbc_min_vec(Vec3& r_ij, const box_type& box, const Vec3& r_i, const Vec3& r_j,
                 std::array<int, 3>* trans = nullptr);
/// Squared length of the minimum-image vector, Angstrom^2.
double pbc_min_dist_sq(const box_type& box, const Vec3& r_i, const Vec3& r_j);
/// Length of the minimum-image vector, Angstrom.
double pbc_min_dist(const box_type& box, const Vec3& r_i, const Vec3& r_j);
/// The same results as pbc_min_vec, by way of the box's coordinate conversions.
void pbc_min_vec_old(Vec3& r_ij, const box_type& box, const Vec3& r_i, const Vec3& r_j,
                     std::array<int, 3>* trans = nullptr);
/// Independent minimum image for the diagnostic: folded reduced difference and
/// a search over the image range that the cell widths bound.
void min_vec(Vec3& r_ij, const box_type& box, const Vec3& r_i, const Vec3& r_j);
/// Folds each reduced component into [0, 1]: v - aint(v), plus 1 when v < 0.
void pbc_trans_vec(Vec3& v);
/// Diagnostic: compares pbc_min_vec with min_vec for every ordered pair of ions.
void pbc_test_min_vec(const box_type& box, int unit);

// ---------------------------------------------------------------------------
// Neighbour lists

/// Sizes the lists: ions%max_n_nn = the most neighbours of any local ion,
/// ions%ub_n_nn = min(2 max_n_nn, N - 1).
void pbc_calc_max_nn(box_type& box);
/// count = number of ions j /= i whose minimum image lies within r_cut of ion i.
void pbc_count_ion_nn(const box_type& box, int i, int& count);
/// Rebuilds nn_list and nn_hi_list of every ion for the current positions.
/// With max_nn the lists are first reallocated with that capacity; with check
/// the mirror entries are verified. Two ions closer than pbc_min_ion_distance
/// are a fatal error; a list longer than ub_n_nn is a fatal error.
void pbc_calc_nn_lists(box_type& box, std::optional<int> max_nn = std::nullopt, bool check = true);
/// Appends the pairs (i, j), j = i+1..N, within r_cut to the lists of ion i
/// and the mirror entries to the lists of the ions j (all-pairs form).
void pbc_calc_ion_nn(box_type& box, int i, nn_list_type& nn_list, nn_list_type& nn_hi_list);
/// Writes both lists of every ion to the unit.
void pbc_print(const box_type& box, int unit);
/// Builders over the stencil of the box's sub-boxes (no minimum-image search).
/// They are exact only when every sub-box is at least r_cut wide and every
/// axis has at least three sub-boxes.
void pbc_calc_sb_ion_nn(box_type& box, const sb_type& sb, int i, nn_list_type& nn_list,
                        nn_list_type& nn_hi_list);
void pbc_calc_sb_ion_nn_old(box_type& box, const sb_type& sb, int i, nn_list_type& nn_list,
                            nn_list_type& nn_hi_list);
/// All j /= i by minimum image into the list of i (and its high list for j > i), no mirror entries.
void pbc_calc_ion_nn_old(box_type& box, int i, nn_list_type& nn_list, nn_list_type& nn_hi_list);
/// Diagnostic: lists and checks the neighbour lists of the box's ions.
void pbc_test_module(const box_type& box, int unit);

}  // namespace korv
