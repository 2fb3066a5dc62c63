// Test support of the ground-state step, compiled once for the test units that use it.
#include "secular_test_util.hpp"

#include <fstream>

namespace korv::test {

// Species numbers in g.type start at 1 while el starts at 0, hence the shift. For four_ion_cell
// (types 1, 2, 1, 2) with sp_s_species the sum is 4 + 1 + 4 + 1 = 10 electrons.
double neutral_electrons(const Geometry& g, const std::vector<SpeciesElectrons>& el) {
  double n = 0.0;
  for (int t : g.type) {
    const SpeciesElectrons& e = el[static_cast<std::size_t>(t - 1)];
    n += e.s + e.p + e.d;
  }
  return n;
}

void set_run_geometry(run_type& run, const tb_model_type& model, const Geometry& g,
                      const std::vector<std::array<double, 3>>& valence,
                      const std::vector<double>& hubbard_u) {
  const Lattice lat =
      g.periodic ? g.lat : Lattice{Vec{30.0, 0.0, 0.0}, Vec{0.0, 30.0, 0.0}, Vec{0.0, 0.0, 30.0}};
  set_run_cell(run, lat[0], lat[1], lat[2]);
  // Every species gets the same number here; the loop below then writes the valence counts and
  // Hubbard value of each one into the ions' record, so it has to follow this call.
  set_run_ions(run, g.pos, g.type, std::vector<int>(static_cast<std::size_t>(model.n_species), 14));
  ions_type& ions = run.box.ions;
  for (int t = 1; t <= ions.n_species; ++t) {
    for (int k = 1; k <= 3; ++k)
      ions.species(t).elec_struct(k) =
          valence[static_cast<std::size_t>(t - 1)][static_cast<std::size_t>(k - 1)];
    ions.species(t).hubbard_u = hubbard_u[static_cast<std::size_t>(t - 1)];
  }
  set_run_model(run, model, g.r_cut);
}

std::unique_ptr<GsSystem> make_gs_system(const tb_model_type& model, const Geometry& g,
                                         const std::vector<Vec>& ks, const std::vector<SpeciesElectrons>& el,
                                         double n_electrons, int n_states, double sigma, bool scc_used) {
  auto s = std::make_unique<GsSystem>();
  run_type& run = *s->run;
  std::vector<std::array<double, 3>> valence;
  std::vector<double> hubbard;
  for (const SpeciesElectrons& e : el) {
    valence.push_back({e.s, e.p, e.d});
    hubbard.push_back(e.hubbard_u);
  }
  // All inputs, from geometry to the charge switch, must be in the run record before set_up_run
  // builds the working records from them.
  set_run_geometry(run, model, g, valence, hubbard);
  set_run_kpoints(run, ks, sigma);
  run.n_electrons_given = n_electrons;
  run.n_states_given = n_states;
  run.elec_algo.scc_used = scc_used;
  set_up_run(run);
  // Chosen after the set-up, so that the block store (2) is current whatever the set-up left
  // there.
  s->algo.current = 2;
  return s;
}

int state_count(const tb_model_type& model, const Geometry& g, double n_electrons, int extra, double sigma) {
  int n_dim = 0;
  dense_offsets(model, g.type, n_dim);
  // The division is followed by truncation: 10 electrons with extra = 2 give 7 states, 9 electrons
  // with extra = 0 give 4. With smearing, extra has no effect.
  return sigma > 0.0 ? n_dim : static_cast<int>(n_electrons / 2) + extra;
}

void solve_secular(GsSystem& gs, char build, char vectors, bool calc_elocal) {
  ions_type& ions = gs.ions();
  // The charge record is handed over even when the system was built with scc_used false.
  solve_secular_eqn(gs.ham, ions, gs.box, *gs.es, &gs.scc, gs.algo, build, vectors, calc_elocal,
                    ions.e_local);
}

DenseEigen dense_eigen(const ComplexArray2& h, const ComplexArray2& s, bool non_orthogonal) {
  const int n = static_cast<int>(h.extent(1));
  DenseEigen r;
  // LAPACK works in place: the eigenvectors replace the matrix in r.c, and zhegv also overwrites
  // the overlap with its Cholesky factor, hence the copy b. Only the upper triangles are read.
  r.c = h;
  ComplexArray2 b = s;
  r.e.assign(static_cast<std::size_t>(n), 0.0);
  const int info =
      non_orthogonal ? LAPACKE_zhegv(LAPACK_COL_MAJOR, 1, 'V', 'U', n, r.c.data(), n, b.data(), n, r.e.data())
                     : LAPACKE_zheev(LAPACK_COL_MAJOR, 'V', 'U', n, r.c.data(), n, r.e.data());
  // A failed expectation does not stop the test, so the caller still receives r, whose contents
  // are then meaningless.
  EXPECT_EQ(info, 0) << "reference eigen-solver failed";
  return r;
}

void brute_hs(const tb_model_type& model, const Geometry& g, const Vec& kv, ComplexArray2& h,
              ComplexArray2& s) {
  brute_force_hk(model, g, kv, h, s);
}

std::vector<complex_t> psi_column(const eig_state_type& es, int ik, int j) {
  std::vector<complex_t> c(static_cast<std::size_t>(es.n_dim));
  // When the eigenvectors are held real, imat is not allocated and must not be read; the imaginary
  // part is then zero.
  for (int i = 1; i <= es.n_dim; ++i)
    c[static_cast<std::size_t>(i - 1)] =
        complex_t(es.psi(ik).rmat(i, j), es.psi(ik).imat.allocated() ? es.psi(ik).imat(i, j) : 0.0);
  return c;
}

std::vector<complex_t> mat_vec(const ComplexArray2& m, const std::vector<complex_t>& c) {
  const int n = static_cast<int>(c.size());
  std::vector<complex_t> y(c.size());
  for (int j = 1; j <= n; ++j)
    for (int i = 1; i <= n; ++i)
      y[static_cast<std::size_t>(i - 1)] += m(i, j) * c[static_cast<std::size_t>(j - 1)];
  return y;
}

DenseProjections dense_projections(const tb_model_type& model, const Geometry& g, const kpt_type& kpt,
                                   const eig_state_type& es) {
  int n_dim = 0;
  const std::vector<int> off = dense_offsets(model, g.type, n_dim);
  DenseProjections r;
  r.population.assign(g.pos.size(), 0.0);
  for (int k = 1; k <= kpt.n; ++k) {
    ComplexArray2 h, s;
    brute_hs(model, g, k_vector(kpt, k), h, s);
    // An orthogonal model needs the unit matrix as S, which turns the population of an orbital
    // into w |c|^2. Only the diagonal is written here.
    if (!model.non_orthogonal)
      for (int i = 1; i <= n_dim; ++i) s(i, i) = 1.0;
    for (int j = 1; j <= es.n_states; ++j) {
      // The 2 counts both spins, since occ is per spin: weight 0.5 and occupation 1 give w = 1.
      // Empty states are skipped before the costly matrix products.
      const double w = 2.0 * kpt.weight(k) * es.occ(j, k);
      if (w == 0.0) continue;
      const std::vector<complex_t> c = psi_column(es, k, j);
      const std::vector<complex_t> sc = mat_vec(s, c), hc = mat_vec(h, c);
      for (std::size_t a = 0; a < g.pos.size(); ++a) {
        const int no = ao_get_no_type(model.param(g.type[a]).ao_i);
        // Offsets are 1-based: an ion with offset 1 and four orbitals covers m = 1 to 4, elements
        // 0 to 3 of c. As eigenvectors satisfy c^H S c = 1, each state spreads exactly w over the
        // ions.
        for (int m = off[a]; m < off[a] + no; ++m)
          r.population[a] += w * std::real(std::conj(c[static_cast<std::size_t>(m - 1)]) *
                                           sc[static_cast<std::size_t>(m - 1)]);
      }
      complex_t e(0.0, 0.0);
      for (int m = 0; m < n_dim; ++m)
        e += std::conj(c[static_cast<std::size_t>(m)]) * hc[static_cast<std::size_t>(m)];
      // For a Hermitian H the sum e is real up to rounding, so dropping the imaginary part loses
      // nothing.
      r.band_h0 += w * std::real(e);
    }
  }
  return r;
}

Geometry four_ion_cell() {
  Geometry g;
  g.lat = {Vec{4.6, 0.0, 0.0}, Vec{0.9, 4.5, 0.0}, Vec{-0.5, 0.7, 4.7}};
  g.pos = {Vec{0.3, 0.4, 0.2}, Vec{2.4, 1.9, 1.5}, Vec{1.1, 3.3, 2.9}, Vec{3.6, 0.6, 3.4}};
  g.type = {1, 2, 1, 2};
  g.periodic = true;
  // The shortest lattice vector is the second, about 4.59 long; raising the cut-off beyond that
  // would make ions neighbours of their own images.
  g.r_cut = 4.0;
  return g;
}

// The two vectors are neither zero nor opposite to each other, so they are not equivalent by time
// reversal.
std::vector<Vec> two_kpoints() { return {Vec{0.21, -0.13, 0.34}, Vec{-0.4, 0.27, 0.05}}; }

// A line holding the text twice counts once, and an empty text matches every line.
int count_lines_with(const std::string& file, const std::string& text) {
  int n = 0;
  for (const std::string& line : read_lines(file))
    if (line.find(text) != std::string::npos) ++n;
  return n;
}

}  // namespace korv::test
