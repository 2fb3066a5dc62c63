// Test support of the ground-state step: a small system set up through the run's start-up path, its
// secular equation solved, an independent dense eigen-solution of brute-force H(k), S(k) by LAPACK
// directly, and per-ion Mulliken populations and band terms computed densely from eigenvectors.
#pragma once

#include <gtest/gtest.h>

#include <complex>
#include <memory>
#include <string>
#include <vector>

#define lapack_complex_float std::complex<float>
#define lapack_complex_double std::complex<double>
#include <lapacke.h>

#include "../hamiltonian/ham_test_support.hpp"
#include "groundstate/eig_state_module.hpp"
#include "groundstate/electrons_module.hpp"
#include "groundstate/secular_module.hpp"
#include "model/scc_model_module.hpp"
#include "run_setup.hpp"

namespace korv::test {

/// Valence electrons (s, p, d) and Hubbard value of one species.
struct SpeciesElectrons {
  double s = 0.0, p = 0.0, d = 0.0;
  /// eV per electron
  double hubbard_u = 0.0;
};

/// A test system with everything the secular equation and the ground-state
/// step need: the records of one run, under the names the tests use.
struct GsSystem : RunRecords {
  elec_algo_type& algo = elec_algo;

  ions_type& ions() { return box.ions; }
  int n_dim() const { return ham.desc.n_dim; }
  int n_kpt() const { return kpt.n; }
};

/// Neutral electron count of the geometry for the given species data.
double neutral_electrons(const Geometry& g, const std::vector<SpeciesElectrons>& el);

/// The run's inputs from a geometry: its cell (a cluster gets a cube of 30
/// Angstrom, wider than it and its cut-off), the ions, each species an
/// element of the table with the given valence counts, and the model with
/// the geometry's cut-off radius.
void set_run_geometry(run_type& run, const tb_model_type& model, const Geometry& g,
                      const std::vector<std::array<double, 3>>& valence,
                      const std::vector<double>& hubbard_u);

/// Builds the system through the run's start-up path: the species' valence
/// counts and Hubbard values, the charge record (switched on with scc_used),
/// the eigen-state record with eigenvectors and the electrons record. Weights
/// of the k-points are equal.
std::unique_ptr<GsSystem> make_gs_system(const tb_model_type& model, const Geometry& g,
                                         const std::vector<Vec>& ks, const std::vector<SpeciesElectrons>& el,
                                         double n_electrons, int n_states, double sigma = 0.0,
                                         bool scc_used = false);

/// States per k-point: with smearing every state of the basis, so that the top
/// one stays empty; otherwise the occupied ones and `extra` more.
int state_count(const tb_model_type& model, const Geometry& g, double n_electrons, int extra, double sigma);

/// The secular equation of the system with its own charge record and settings;
/// the local energies go to the ions' record.
void solve_secular(GsSystem& gs, char build, char vectors, bool calc_elocal);

/// Eigenvalues (ascending) and eigenvectors (columns) of H c = e S c.
struct DenseEigen {
  std::vector<double> e;
  ComplexArray2 c;
};

/// Solves the dense problem with LAPACK's own drivers (zheev / zhegv), apart
/// from the program's eigen-solver wrappers. h and s are copied.
DenseEigen dense_eigen(const ComplexArray2& h, const ComplexArray2& s, bool non_orthogonal);

/// Brute-force H(k) and S(k) of the geometry at Cartesian k-vector kv.
void brute_hs(const tb_model_type& model, const Geometry& g, const Vec& kv, ComplexArray2& h,
              ComplexArray2& s);

/// Cartesian k-vector of k-point ik of a set.
inline Vec k_vector(const kpt_type& kpt, int ik) { return {kpt.k(1, ik), kpt.k(2, ik), kpt.k(3, ik)}; }

/// Eigenvector j of k-point ik held by the eigen-state record, as one complex column.
std::vector<complex_t> psi_column(const eig_state_type& es, int ik, int j);

/// (M c)_m for a dense matrix.
std::vector<complex_t> mat_vec(const ComplexArray2& m, const std::vector<complex_t>& c);

/// Dense Mulliken populations and the band term sum 2 w f c^H M c of the
/// record's eigenvectors, with S and M = H0 built by brute force per k-point.
struct DenseProjections {
  /// electrons on each ion (gross population), (N)
  std::vector<double> population;
  /// sum over k-points and states of 2 w f c^H H0 c, eV
  double band_h0 = 0.0;
};

DenseProjections dense_projections(const tb_model_type& model, const Geometry& g, const kpt_type& kpt,
                                   const eig_state_type& es);

/// A periodic cell of four ions, two species (sp and s), no lattice vector
/// shorter than the cut-off, so that no ion meets its own images.
Geometry four_ion_cell();

/// Valence electrons of the two species of four_ion_cell: s2 p2 and s1.
inline const std::vector<SpeciesElectrons> sp_s_species = {{2.0, 2.0}, {1.0}};

/// Two general k-points of a cell (Cartesian, 1/Angstrom).
std::vector<Vec> two_kpoints();

/// Lines of a run file that contain `text`.
int count_lines_with(const std::string& file, const std::string& text);

}  // namespace korv::test
