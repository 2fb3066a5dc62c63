// Test support of the orbital-minimisation solver, compiled once for the test units that use it.
#include "cg_test_util.hpp"

namespace korv::test {

std::filesystem::path ti_c_model() {
  return std::filesystem::path(KORV_SOURCE_DIR) / "examples/cluster/TBPARAM";
}

std::filesystem::path si_model() { return test_data_dir() / "Si_sp.par"; }

std::vector<Pos> ti4c4_positions() {
  return {{9.0600, 8.9700, 9.0200},   {11.1650, 11.1650, 9.0000}, {11.1650, 9.0000, 11.1650},
          {9.0000, 11.1650, 11.1650}, {11.1650, 9.0000, 9.0000},  {8.9600, 11.2150, 9.0300},
          {9.0000, 9.0000, 11.1650},  {11.1950, 11.1850, 11.1150}};
}

std::vector<int> ti4c4_types() { return {1, 1, 1, 1, 2, 2, 2, 2}; }

std::vector<Pos> si5_positions() {
  return {{15.02, 14.97, 15.01},
          {16.38, 16.35, 16.33},
          {13.62, 13.70, 16.41},
          {13.66, 16.30, 13.58},
          {16.40, 13.57, 13.69}};
}

// Leaves fields such as scc, extra_states and elec_start at the defaults of ClusterSetup, so a
// test changes them before it calls make_cluster.
ClusterSetup ti4c4_setup() {
  ClusterSetup s;
  s.param = ti_c_model();
  s.pos = ti4c4_positions();
  s.type = ti4c4_types();
  s.n_species = 2;
  return s;
}

ClusterSetup si5_setup() {
  ClusterSetup s;
  s.param = si_model();
  s.pos = si5_positions();
  s.type.assign(s.pos.size(), 1);
  return s;
}

// Builds the run by hand in dependency order: cell, ions, model parameters, radius, k-point, state
// count, then set_up_run and the real-space Hamiltonian. The caller owns the result.
std::unique_ptr<Cluster> make_cluster(const ClusterSetup& set) {
  auto c = std::make_unique<Cluster>();
  run_type& run = *c->run;
  set_run_cell(run, {cluster_cell, 0.0, 0.0}, {0.0, cluster_cell, 0.0}, {0.0, 0.0, cluster_cell});
  // An empty type list makes every ion species 1.
  const std::vector<int> type = set.type.empty() ? std::vector<int>(set.pos.size(), 1) : set.type;
  // The element of each species comes from the mass in the parameter file.
  set_run_ions(run, set.pos, type, std::vector<int>(static_cast<std::size_t>(set.n_species), 1));
  ions_type& ions = run.box.ions;
  tb_model_read_param(ions.species, run.model, set.param.string());
  if (set.fixed_onsite) {
    // With b, c and d zeroed in each pair's s, p, t2g and eg terms, those terms keep just their
    // remaining coefficients as read.
    for (int p = 1; p <= run.model.n_pairs; ++p)
      for (onsite_param_type* o : {&run.model.param(p).onsite_s, &run.model.param(p).onsite_p,
                                   &run.model.param(p).onsite_t2g, &run.model.param(p).onsite_eg})
        o->b = o->c = o->d = 0.0;
    run.model.env_onsite = false;
  }
  if (set.scc)
    for (int s = 1; s <= set.n_species; ++s) ions.species(s).hubbard_u = set.hubbard_u;
  set_run_radius(run, run.model.r_cut_max);
  set_run_kpoints(run, {Vec3{0.0, 0.0, 0.0}});

  // This sum needs the species data, so it comes after the parameter file is read.
  double n0 = 0.0;
  for (int s = 1; s <= ions.n_species; ++s) {
    const RealArray1& es = ions.species(s).elec_struct;
    n0 += ions.n_ions(s) * (es(1) + es(2) + es(3));
  }
  // Two electrons fill a state: a sum of 32 gives 16 states plus extra_states. The cast drops a
  // fraction, so 33 also gives 16.
  run.n_states_given = static_cast<int>(n0 / 2) + set.extra_states;
  run.elec_algo.gs = 1;
  run.elec_algo.md = 1;
  run.elec_algo.scc_used = set.scc;
  run.elec_algo.elec_start = set.elec_start;
  set_up_run(run);
  calc_hs_real(run.ham, ions, run.box);
  // The start-up seeds the random sequence from the clock; the tests start
  // from a fixed one.
  if (set.elec_start != 1) {
    // Seeding must come before cg_state_init, so that the start is the same in every run.
    init_random(11, 23);
    cg_state_init(c->cg, set.elec_start);
  }
  return c;
}

void dense_hs(const ham_type& ham, RealArray2& h, RealArray2& s) {
  const int n = ham.desc.n_dim;
  h = RealArray2(n, n);
  s = RealArray2(n, n);
  if (ham.model->non_orthogonal) {
    get_hs_ij_real(ham, &h, &s);
  } else {
    get_hs_ij_real(ham, &h, nullptr);
    // An orthogonal model supplies no overlap; the unit diagonal lets dense_levels use one
    // generalised solver for both kinds.
    for (int i = 1; i <= n; ++i) s(i, i) = 1.0;
  }
}

// Solves H x = e S x directly, giving all n eigenvalues in ascending order as a reference
// independent of the minimiser.
std::vector<double> dense_levels(const ham_type& ham) {
  RealArray2 h, s;
  dense_hs(ham, h, s);
  const int n = static_cast<int>(h.extent(1));
  std::vector<double> e(static_cast<std::size_t>(n));
  // The solver overwrites h and s, which are local copies here.
  const int info = LAPACKE_dsygv(LAPACK_COL_MAJOR, 1, 'N', 'U', n, h.data(), n, s.data(), n, e.data());
  EXPECT_EQ(info, 0);
  return e;
}

void fill_random(RealArray2& m, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(-0.5, 0.5);
  for (double& v : m.flat()) v = u(rng);
}

// Overwrites the cluster's coefficients with c, which must not hold more elements than wf.mat. The
// effective Hamiltonian is set up for eta before the gradient pass that uses it and returns the
// energy.
double energy_at(Cluster& cl, const RealArray2& c, double eta) {
  std::copy(c.data(), c.data() + c.size(), cl.cg.wf.mat.data());
  setup_heff(cl.ham, cl.scc, eta);
  return calc_gradient(cl.ham, cl.cg, cl.scc, eta);
}

// Compares in storage order over the size of a, so b needs the same shape.
double max_abs_diff(const RealArray2& a, const RealArray2& b) {
  double m = 0.0;
  for (std::int64_t k = 0; k < a.size(); ++k) m = std::max(m, std::abs(a.data()[k] - b.data()[k]));
  return m;
}

RealArray1 poly_of(const std::vector<double>& c) {
  RealArray1 p;
  // Bounds start at 0 so that the index is the power: {2, 0, 5} gives p(0) = 2, p(1) = 0 and p(2)
  // = 5.
  p.allocate({0}, {static_cast<std::int64_t>(c.size()) - 1});
  for (std::size_t k = 0; k < c.size(); ++k) p(static_cast<std::int64_t>(k)) = c[k];
  return p;
}

}  // namespace korv::test
