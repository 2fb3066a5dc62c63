// The tight-binding model: its records, the parameter file reader and echo, the free-atom
// energies, the environment-dependent on-site terms and their gradients, and the model broadcast.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "core/types_module.hpp"
#include "structure/ao_module.hpp"
#include "structure/atomic_type_module.hpp"
#include "structure/image_module.hpp"

namespace korv {

struct ions_type;
struct nn_list_type;

// ===========================================================================
// Records
// ===========================================================================

/// Coefficients of the on-site energy of one orbital class as a function of
/// the environment density rho: a + b rho^(2/3) + c rho^(4/3) + d rho^2.
struct onsite_param_type {
  /// constant term, eV
  double a = 0.0;
  /// coefficient of rho^(2/3), eV
  double b = 0.0;
  /// coefficient of rho^(4/3), eV
  double c = 0.0;
  /// coefficient of rho^2, eV
  double d = 0.0;
};

/// Number of two-centre integrals of an integral record.
inline constexpr int n_sk_param = 14;

/// Fourteen two-centre values, one per integral. First letter: shell on the
/// first ion of the pair (rows of a block); second: shell on the second ion;
/// third: bond symmetry. Unit: that of the set holding the record.
struct sk_param_type {
  /// s-s sigma
  double sss = 0.0;
  /// s-p sigma
  double sps = 0.0;
  /// p-s sigma (reversed)
  double pss = 0.0;
  /// p-p sigma
  double pps = 0.0;
  /// p-p pi
  double ppp = 0.0;
  /// s-d sigma
  double sds = 0.0;
  /// d-s sigma (reversed)
  double dss = 0.0;
  /// p-d sigma
  double pds = 0.0;
  /// p-d pi
  double pdp = 0.0;
  /// d-p sigma (reversed)
  double dps = 0.0;
  /// d-p pi (reversed)
  double dpp = 0.0;
  /// d-d sigma
  double dds = 0.0;
  /// d-d pi
  double ddp = 0.0;
  /// d-d delta
  double ddd = 0.0;
};

/// The fourteen integrals in array order (grouped by the shell of the first
/// ion): sss sps sds pss pps ppp pds pdp dss dps dpp dds ddp ddd.
inline constexpr std::array<double sk_param_type::*, n_sk_param> sk_array_order = {
    &sk_param_type::sss, &sk_param_type::sps, &sk_param_type::sds, &sk_param_type::pss, &sk_param_type::pps,
    &sk_param_type::ppp, &sk_param_type::pds, &sk_param_type::pdp, &sk_param_type::dss, &sk_param_type::dps,
    &sk_param_type::dpp, &sk_param_type::dds, &sk_param_type::ddp, &sk_param_type::ddd};

/// The parameters of one ordered species pair (i, j): i owns the rows of a
/// two-centre block, j its columns.
struct tb_param_type {
  /// orbital set of species i
  ao_type ao_i;
  /// orbital set of species j
  ao_type ao_j;
  /// first species i, 1..n_species
  int species_i = 0;
  /// second species j, 1..n_species
  int species_j = 0;
  /// 1: overlap integrals in the cubic form (same-species records only); 0: standard form
  int overlap_form = 0;
  /// spin channel, always 1
  int spin = 1;
  /// density exponent root, Angstrom^-1/2 (for i /= j that of the same-species record of j)
  double lambda = 0.0;
  /// lambda squared, Angstrom^-1
  double lambda2 = 0.0;
  /// on-site coefficients of the s class of species i next to species j, eV
  onsite_param_type onsite_s;
  /// on-site coefficients of the p class, eV
  onsite_param_type onsite_p;
  /// on-site coefficients of the d orbitals of t2g symmetry, eV
  onsite_param_type onsite_t2g;
  /// on-site coefficients of the d orbitals of eg symmetry, eV
  onsite_param_type onsite_eg;
  /// Hamiltonian coefficients a, eV
  sk_param_type h_a;
  /// Hamiltonian coefficients b, eV/Angstrom
  sk_param_type h_b;
  /// Hamiltonian coefficients c, eV/Angstrom^2
  sk_param_type h_c;
  /// Hamiltonian exponents d, Angstrom^-1
  sk_param_type h_d;
  /// overlap coefficients a: 1 (standard form) or Angstrom^-1 (cubic form)
  sk_param_type s_a;
  /// overlap coefficients b: Angstrom^-1 (standard) or Angstrom^-2 (cubic)
  sk_param_type s_b;
  /// overlap coefficients c: Angstrom^-2 (standard) or Angstrom^-3 (cubic)
  sk_param_type s_c;
  /// overlap exponents d, Angstrom^-1
  sk_param_type s_d;
  /// centre of the Fermi cut-off, rc - 5 l0, Angstrom
  double r0 = 0.0;
  /// width of the cut-off, Angstrom
  double l0 = 0.0;
  /// inner radius of the pair potential, Angstrom (0 unless the file gives it)
  double core_ri = 0.0;
  /// outer radius of the pair potential, Angstrom (0 unless the file gives it)
  double core_ro = 0.0;
  /// cut-off radius of the pair, Angstrom
  double rc = 0.0;
};

/// The tight-binding model of the run.
struct tb_model_type {
  /// largest orbital count of any orbital set, at least 1
  int no_max = 1;
  /// overlap parameters are given (header column 1 'N')
  bool non_orthogonal = false;
  /// the repulsive pair potential is in use (header column 6 '1', keyword pair_pot_used)
  bool pair_pot_used = false;
  /// classical forces only; false after reading
  bool classical_only = false;
  /// every species has no_max orbitals
  bool uniform_size = false;
  /// the environment-dependent on-site terms are in use; true after reading
  bool env_onsite = true;
  /// number of species n
  int n_species = 0;
  /// number of ordered species pairs, n^2
  int n_pairs = 0;
  /// record number of the ordered pair (i, j), (n, n)
  IntArray2 pair_index;
  /// largest pair cut-off radius, Angstrom (keyword r_cut may replace it)
  double r_cut_max = 0.0;
  /// parameter records, indexed by pair_index, (n^2)
  Array<tb_param_type, 1> param;
  /// species records of the ions (not owned), (n)
  Array<atomic_type, 1>* species = nullptr;
  /// free-atom energy of each species, eV, (n)
  RealArray1 e_atom;
  /// the parameter file gave the pair-potential radii (header column 6 '1')
  bool core_radii_read = false;
  /// name of the parameter file the model was read from
  std::string file_name;
};

// ===========================================================================
// Operations on integral records
// ===========================================================================

/// Copies the fourteen values into `a` in array order.
void sk_param_map_p2a(const sk_param_type& sk, std::array<double, n_sk_param>& a);
/// Copies `a` (array order) into the record; inverse of sk_param_map_p2a.
void sk_param_map_a2p(const std::array<double, n_sk_param>& a, sk_param_type& sk);
/// Sets all fourteen values to `value`.
void sk_param_set(sk_param_type& sk, double value);
/// Multiplies all fourteen values by `factor`.
void sk_param_scale(sk_param_type& sk, double factor);
/// Replaces each value by its square.
void sk_param_square(sk_param_type& sk);

// ===========================================================================
// Parameter file
// ===========================================================================

/// Angstrom per bohr.
inline constexpr double bohr_to_angstrom = 0.529177;
/// eV per Rydberg.
inline constexpr double rydberg_to_ev = 13.6058;

/// Reads the parameter file `file_name` into the model, completes the species
/// records (element, valence counts, Hubbard parameter) and converts every
/// value to eV and Angstrom. Every failure is fatal.
void tb_model_read_param(Array<atomic_type, 1>& species, tb_model_type& model, std::string_view file_name);

/// Converts one pair record in place from Rydberg and bohr to eV and Angstrom;
/// `pair_pot_radii` tells whether the file gave the core radii.
void correct_units(tb_param_type& param, bool pair_pot_radii);
/// Multiplies a, b, c and d by `factor`.
void scale_onsite(onsite_param_type& onsite, double factor);

/// Free-atom energy of every species from the constant on-site terms and the
/// valence counts of the species records.
void tb_init_atm_energies(tb_model_type& model);

/// A pair potential switched on (keyword pair_pot_used) for a model whose file
/// gave no core radii is fatal. Called after the keyword file is read.
void tb_model_check_pair_pot(const tb_model_type& model);

/// Largest cut-off radius of the pair records, Angstrom.
double tb_model_max_rc(const tb_model_type& model);

/// Warns when the cut-off radius `r_cut` chosen by keyword lies below the
/// largest cut-off radius of the model's pairs.
void tb_model_check_r_cut(const tb_model_type& model, double r_cut);

/// Writes the model (radii, on-site terms, free-atom energies, Hamiltonian and
/// overlap coefficients) on `unit`.
void tb_model_print_param(const tb_model_type& model, int unit);

// ===========================================================================
// Environment-dependent on-site energies
// ===========================================================================

/// The environment densities of the on-site energies for one configuration
/// and their derivatives. The builders of H and of its derivatives own one
/// (in the Hamiltonian record) and refresh it for the positions they build
/// for; the on-site terms read only what is handed to them.
/// Work storage of one pass of the density sums over the ions: the image
/// translations as a grid, for each whether it is one of the ion's own images
/// within the cut-off (the same for every ion), and the (translation,
/// neighbour) pairs of the ion at hand that can lie within the cut-off.
struct density_images_type {
  /// the image translations of the pass as a grid
  image_grid_type grid;
  /// 1 where translation t is an own image within the cut-off, else 0, (n_translations)
  IntArray1 own;
  /// pairs of the ion at hand, grown to the largest ion of the pass
  image_pairs_type pairs;
};

struct onsite_density_type {
  /// density of each species seen by each ion, rho(species, ion, spin), (n_species, n_ions, 1)
  RealArray3 rho;
  /// position derivatives of the densities, (3, ub_n_nn + n_species + 1, n_ions, 1): slots 1..S the
  /// gradient of rho(s, i) in the position of i; slot S + jn that of rho(species of i, neighbour jn)
  Array<double, 4> drho;
  /// strain terms of the densities, sum of w R_a R_b / R over the terms of rho(s, i), components xx yy
  /// zz xy yz xz, (6, n_species, n_ions, 1)
  Array<double, 4> sig_rho;
  /// number of species S at the last init_on_site_grad: the offset of the neighbour slots of drho
  int n_species = 0;
  /// work storage of the passes that fill rho, drho and sig_rho
  density_images_type images;
};

/// Recomputes density.rho for all ions from their neighbour lists and own
/// images (image translations `ic_list`, cut-off radius `r_cut`, Angstrom). `images`: a grid
/// made of ic_list before (image_grid_of), used while it still fits the list.
void init_on_site(const tb_model_type& model, const ions_type& ions, const nn_list_type& ic_list,
                  double r_cut, onsite_density_type& density, const image_grid_type* images = nullptr);

/// Adds the on-site terms of record `param` (species of ion i, species s) to
/// the diagonal `h_diag` of ion i's block, indexed by orbital slot from 1,
/// from the densities of `density`.
void calc_h_ii_sk_param(const tb_param_type& param, const onsite_density_type& density, double* h_diag,
                        int i);

/// Does nothing; kept as an entry point.
void calc_on_site_density(const tb_param_type& param, const RealArray1& dist, int n, double& rho_out);

/// Recomputes drho and sig_rho for the current positions, and with them rho
/// (from the same distances, in the order init_on_site takes them), so that
/// the derivative rows need no earlier H build.
void init_on_site_grad(const tb_model_type& model, const ions_type& ions, const nn_list_type& ic_list,
                       double r_cut, onsite_density_type& density, const image_grid_type* images = nullptr);

/// Adds derivative rows of an on-site block to dh (orbital slot, 3 columns,
/// leading dimension ld) from the densities of `density`: n < 1 strain
/// components -n .. -n+2 of ion i; n >= 1 and i == j the position of ion i;
/// n >= 1 and i /= j the position of ion i acting on neighbour j, n the slot
/// of j in i's list.
void calc_dh_ii_sk_param(const tb_param_type& param, const onsite_density_type& density, double* dh, int ld,
                         int i, int j, int n);

/// Density of one record from a list of distances and its gradient.
void calc_on_site_density_grad(const tb_param_type& param, const RealArray1& dist, const RealArray2& r, int n,
                               double& rho_out, std::array<double, 3>& grad);
/// Gradient of one density term at distance d along the vector r.
void calc_off_site_density_grad(const tb_param_type& param, double d, const double r[3],
                                std::array<double, 3>& grad);

// ===========================================================================
// Broadcast of the model to all processes
// ===========================================================================

/// Sends one pair record from the root to all processes, in place.
void tb_model_bcast(tb_param_type& param);

/// Packs the reals of a pair record into buffer(1..) (on-site, Hamiltonian and
/// overlap sets, then the seven scalars); returns their number, the length the
/// broadcast sends.
int pack_param_reals(const tb_param_type& param, RealArray1& buffer);
/// Unpacks what pack_param_reals wrote into the same fields.
void unpack_param_reals(tb_param_type& param, const RealArray1& buffer);
void pack_integer(int item, IntArray1& buffer, int& pos);
void unpack_integer(int& item, const IntArray1& buffer, int& pos);
void pack_real(double item, RealArray1& buffer, int& pos);
void unpack_real(double& item, const RealArray1& buffer, int& pos);
void pack_onsite(const onsite_param_type& item, RealArray1& buffer, int& pos);
void unpack_onsite(onsite_param_type& item, const RealArray1& buffer, int& pos);
void pack_sk_param(const sk_param_type& item, RealArray1& buffer, int& pos);
void unpack_sk_param(sk_param_type& item, const RealArray1& buffer, int& pos);
/// The four sets a, b, c, d of one kind in turn.
void pack_offsite(const sk_param_type& a, const sk_param_type& b, const sk_param_type& c,
                  const sk_param_type& d, RealArray1& buffer, int& pos);
void unpack_offsite(sk_param_type& a, sk_param_type& b, sk_param_type& c, sk_param_type& d,
                    const RealArray1& buffer, int& pos);

}  // namespace korv
