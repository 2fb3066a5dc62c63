// The k-point set: the k-point file, the Cartesian k-vectors and weights, and the
// per-k-point tables of Bloch phases of neighbour pairs and image translations.
#pragma once

#include <cmath>
#include <string>
#include <string_view>

#include "core/settings_module.hpp"
#include "core/types_module.hpp"
#include "structure/cell_module.hpp"
#include "structure/nn_module.hpp"

namespace korv {

/// Cosines and sines of k.r for every neighbour slot of every ion and of k.L
/// for every image translation of the box, at one k-point.
struct kpt_phase_type {
  /// cos(k.r_ij), r_ij the vector from ion i to its j-th neighbour, (1:ub_n_nn, 1:n_ions) as (j, i)
  RealArray2 cos_kr;
  /// sin(k.r_ij), (1:ub_n_nn, 1:n_ions) as (j, i)
  RealArray2 sin_kr;
  /// cos(k.L), L the lattice translation of image cell l, (1:n_trans)
  RealArray1 cos_kl;
  /// sin(k.L), (1:n_trans)
  RealArray1 sin_kl;
};

/// The k-point set of the run.
struct kpt_type {
  /// number of k-points
  int n = 0;
  /// Cartesian k-vectors, 1/Angstrom, (1:3, 1:n); column ik is k-point ik
  RealArray2 k;
  /// weights, summing to 1 once the k-point file has been read, (1:n)
  RealArray1 weight;
  /// width of the Fermi-Dirac smearing of the occupations, eV (keyword "sigma")
  double sigma = keyword_defaults::sigma;
  /// phase tables of each k-point, (1:n)
  Array<kpt_phase_type, 1> phase;
  /// name of the k-point file the set was read from, for messages
  std::string file_name = "KPTS";
};

/// Sets the count to n and sizes k(1:3,1:n), weight(1:n) and phase(1:n); the
/// tables inside the phase records are left unallocated.
void kpt_allocate(kpt_type& kpt, int n);

/// Sets the count to 0 and releases k, weight and phase.
void kpt_deallocate(kpt_type& kpt);

/// k-point ik is the zone centre (its vector is exactly zero): every phase is
/// 1, so H(k) and S(k) are real and its eigenvectors can be chosen real.
bool kpt_at_gamma(const kpt_type& kpt, int ik);

/// Every k-point of the set is at the zone centre.
bool kpt_all_gamma(const kpt_type& kpt);

/// Some k-point of the set is at the zone centre.
bool kpt_any_gamma(const kpt_type& kpt);

/// Reads the k-point file `file_name` on `unit` (automatic grid, integer form
/// or explicit list), converts the points to Cartesian vectors with the
/// inverse lattice matrix b of the cell (cell%b) and
/// normalises the weights to sum 1. Every fault of the file is fatal.
void kpt_read_and_allocate(kpt_type& kpt, ConstMat3View b, std::string_view file_name, int unit);

/// Reduced coordinates of the k-points in the reciprocal lattice of the cell
/// with lattice vectors a (columns): kf(j, ik) = a_j . k / (2 pi), (3, n).
void kpt_get_reduced(const kpt_type& kpt, ConstMat3View a, RealArray2& kf);

/// Cartesian k-points from reduced coordinates kf (3, n) in the reciprocal
/// lattice of the cell whose inverse lattice matrix is b: k = 2 pi b^T kf.
/// A cell that changes shape keeps its k-points this way.
void kpt_set_reduced(kpt_type& kpt, ConstMat3View b, const RealArray2& kf);

/// Writes the set on `unit`: fractional coordinates (with the lattice matrix
/// a of the cell), weight and Cartesian coordinates in units of 2 pi / Angstrom.
void kpt_print(const kpt_type& kpt, ConstMat3View a, int unit);

/// Makes every process hold a record of the root's size (no data are sent
/// with one process).
void kpt_bcast(kpt_type& kpt);

/// Allocates the phase tables of every k-point: cos_kl, sin_kl (1:n_trans),
/// then cos_kr, sin_kr (1:ub_n_nn, 1:n_ions).
void kpt_init_phase(kpt_type& kpt, int n_ions, int ub_n_nn, int n_trans);

/// Refuses, before they are made, arrays of `bytes_per_kpoint` bytes for
/// each k-point of the set when together they need more memory than the
/// machine can give: the fatal report names the k-point file, the count of
/// its k-points and `what` the arrays hold.
void kpt_check_memory(const kpt_type& kpt, double bytes_per_kpoint, std::string_view what,
                      std::string_view procedure);

/// Enlarges the phase tables when the neighbour-slot bound or the number of
/// image translations has grown; they never shrink and their contents are not
/// kept.
void kpt_reinit_phase(kpt_type& kpt, int n_ions, int ub_n_nn, int n_trans);

/// Fills the tables of every k-point for the current neighbour lists and
/// image translations: nn_list(1:N) the lists of all ions, l2g(1:n_local) the
/// global numbers of this process's ions, ic_list the image-cell list of the
/// box. Entries beyond the valid ones are set to 0.
void kpt_calc_phase_factors(kpt_type& kpt, const Array<nn_list_type, 1>& nn_list, int n_local,
                            const IntArray1& l2g, const nn_list_type& ic_list);

/// Phase factor at k-point ik:
///  i >= 1 and l >= 1: exp(i k.(r_ij + L_l)), neighbour j of ion i seen through image l;
///  l < 1:             exp(i k.r_ij), the pair alone;
///  i < 1 and l >= 1:  exp(i k.L_l), the translation alone (j not read).
inline complex_t kpt_get_phase(const kpt_type& kpt, int ik, int i, int j, int l) {
  const kpt_phase_type& p = kpt.phase(ik);
  if (i >= 1 && l >= 1) {
    const double cr = p.cos_kr(j, i), sr = p.sin_kr(j, i);
    const double cl = p.cos_kl(l), sl = p.sin_kl(l);
    return {cl * cr - sl * sr, sl * cr + cl * sr};
  }
  if (l < 1) return {p.cos_kr(j, i), p.sin_kr(j, i)};
  return {p.cos_kl(l), p.sin_kl(l)};
}

/// kpt_get_phase split into its real and imaginary parts.
void kpt_calc_phase(const kpt_type& kpt, int ik, int i, int j, int l, double& re, double& im);

}  // namespace korv
