// Test helpers of the Hamiltonian, compiled once for the test units that use them: the hand-made
// models, the brute-force systems and the brute-force H(k) and S(k).
#include "ham_test_support.hpp"

namespace korv::test {

// Builds small tight-binding models and systems, and sums their dense H(k) and S(k) directly over
// lattice images as a reference. A model from make_model and a Geometry go through make_system,
// where build_box must come first because the Hamiltonian record and the phase tables are sized
// from its ions, lists and translations. The reference path starts from the same model and
// Geometry but never reads those lists: brute_force_hk visits images through for_each_image and
// takes its diagonal from brute_onsite. Both paths find parameters through pair_index, so the
// ordering of the pair records and their exchanged integrals must stay consistent for the results
// to agree.
sk_param_type exchanged(const sk_param_type& a) {
  sk_param_type b = a;
  std::swap(b.sps, b.pss);
  std::swap(b.sds, b.dss);
  std::swap(b.pds, b.dps);
  std::swap(b.pdp, b.dpp);
  return b;
}

// Draws one number per entry in the order of sk_array_order, so changing that order changes every
// model made from a given seed.
void random_set(sk_param_type& sk, Numbers& rnd, double lo, double hi) {
  for (auto m : sk_array_order) sk.*m = rnd(lo, hi);
}

// One generator serves the whole model, so the order of the draws is part of the result: adding or
// moving a draw alters all parameters after it. The first pass over i <= j fills the integrals of
// both directions; the second covers every ordered pair for orbitals, decay and on-site terms.
std::unique_ptr<tb_model_type> make_model(const std::vector<int>& masks, bool non_orthogonal, unsigned seed,
                                          double r0, double l0) {
  auto model = std::make_unique<tb_model_type>();
  tb_model_type& m = *model;
  Numbers rnd(seed);
  const int n = static_cast<int>(masks.size());
  m.n_species = n;
  m.n_pairs = n * n;
  m.non_orthogonal = non_orthogonal;
  m.env_onsite = true;
  m.pair_index = IntArray2(n, n);
  m.param = Array<tb_param_type, 1>(n * n);
  m.e_atom = RealArray1(n);
  // Same-species pairs take the numbers 1 to n, and mixed pairs follow row by row. For n = 2:
  // (1,1) = 1, (2,2) = 2, (1,2) = 3, (2,1) = 4. Code below relies on this when it reads param(t)
  // as the record of species t with itself.
  int k = n;
  for (int i = 1; i <= n; ++i) m.pair_index(i, i) = i;
  for (int i = 1; i <= n; ++i)
    for (int j = 1; j <= n; ++j)
      if (i != j) m.pair_index(i, j) = ++k;
  m.no_max = 1;
  for (int s = 0; s < n; ++s) m.no_max = std::max(m.no_max, ao_get_no_id(masks[static_cast<std::size_t>(s)]));
  // Needs the final no_max, hence a second loop: the flag stays true only if every species has
  // exactly that many orbitals.
  m.uniform_size = true;
  for (int s = 0; s < n; ++s)
    m.uniform_size = m.uniform_size && ao_get_no_id(masks[static_cast<std::size_t>(s)]) == m.no_max;

  auto onsite = [&](onsite_param_type& o, bool own) {
    // Only a same-species record carries a meaningful constant term. Mixed records get 0.3, which
    // brute_onsite leaves out, so a calculation that added it would differ from the reference.
    o.a = own ? rnd(-8.0, -1.0) : 0.3;
    o.b = rnd(-0.6, 0.6);
    o.c = rnd(-0.2, 0.2);
    o.d = rnd(-0.05, 0.05);
  };
  for (int i = 1; i <= n; ++i)
    for (int j = i; j <= n; ++j) {
      tb_param_type& p = m.param(m.pair_index(i, j));
      random_set(p.h_a, rnd, -3.0, 3.0);
      random_set(p.h_b, rnd, -0.5, 0.5);
      random_set(p.h_c, rnd, -0.1, 0.1);
      random_set(p.h_d, rnd, 0.4, 0.9);
      random_set(p.s_a, rnd, -0.12, 0.12);
      random_set(p.s_b, rnd, -0.02, 0.02);
      random_set(p.s_c, rnd, -0.005, 0.005);
      random_set(p.s_d, rnd, 0.5, 0.9);
      p.r0 = r0;
      p.l0 = l0;
      p.rc = r0 + 5 * l0;
      // Swapping two ions of one species gives the same record, so its reversed integrals must
      // equal the forward ones; otherwise the two directions of a bond would disagree and H would
      // not be Hermitian.
      if (i == j) {
        for (sk_param_type* set : {&p.h_a, &p.h_b, &p.h_c, &p.h_d, &p.s_a, &p.s_b, &p.s_c, &p.s_d}) {
          set->pss = set->sps;
          set->dss = set->sds;
          set->dps = set->pds;
          set->dpp = set->pdp;
        }
      } else {
        tb_param_type& q = m.param(m.pair_index(j, i));
        q.h_a = exchanged(p.h_a);
        q.h_b = exchanged(p.h_b);
        q.h_c = exchanged(p.h_c);
        q.h_d = exchanged(p.h_d);
        q.s_a = exchanged(p.s_a);
        q.s_b = exchanged(p.s_b);
        q.s_c = exchanged(p.s_c);
        q.s_d = exchanged(p.s_d);
        q.r0 = r0;
        q.l0 = l0;
        q.rc = p.rc;
      }
    }
  for (int i = 1; i <= n; ++i)
    for (int j = 1; j <= n; ++j) {
      tb_param_type& p = m.param(m.pair_index(i, j));
      ao_init(p.ao_i, masks[static_cast<std::size_t>(i - 1)]);
      ao_init(p.ao_j, masks[static_cast<std::size_t>(j - 1)]);
      p.species_i = i;
      p.species_j = j;
      p.spin = 1;
      // Drawn separately for (i, j) and (j, i): the density that species j makes at an ion of
      // species i need not match the reverse.
      p.lambda = rnd(0.7, 1.0);
      p.lambda2 = p.lambda * p.lambda;
      onsite(p.onsite_s, i == j);
      onsite(p.onsite_p, i == j);
      onsite(p.onsite_t2g, i == j);
      onsite(p.onsite_eg, i == j);
    }
  for (int s = 1; s <= n; ++s) m.e_atom(s) = rnd(-20.0, -5.0);
  return model;
}

Geometry three_ion_cell(const std::vector<int>& types) {
  Geometry g;
  g.lat = {Vec{3.2, 0.0, 0.0}, Vec{0.8, 3.0, 0.0}, Vec{0.5, 0.6, 3.4}};
  g.pos = {{0.1, 0.2, 0.1}, {1.7, 1.2, 1.6}, {2.7, 2.3, 2.5}};
  g.type = types;
  g.r_cut = 4.3;
  return g;
}

// Each vector is the cross product of the other two, taken cyclically, over the signed volume, so
// a left-handed cell works too. The three vectors must be linearly independent, or the division is
// by zero.
Lattice reciprocal(const Lattice& a) {
  const double vol = dot3(a[0], cross3(a[1], a[2]));
  Lattice b{};
  for (int k = 0; k < 3; ++k) {
    const Vec c = cross3(a[(k + 1) % 3], a[(k + 2) % 3]);
    for (int l = 0; l < 3; ++l) b[k][l] = c[l] / vol;
  }
  return b;
}

std::array<int, 3> cell_range(const Lattice& a, double reach) {
  const Lattice b = reciprocal(a);
  std::array<int, 3> n{};
  // For a lattice vector v the k-th coefficient is b_k . v, at most |b_k| |v|, so the rounded-up
  // product is enough and one cell is spare. A cubic cell of edge 3 with reach 8 gives ceil(2.67)
  // + 1 = 4.
  for (int k = 0; k < 3; ++k) n[k] = static_cast<int>(std::ceil(reach * std::sqrt(dot3(b[k], b[k])))) + 1;
  return n;
}

// The system keeps a pointer to the model, which must outlive it, and pointers into its own box,
// so it must stay at its address afterwards.
void build_box(TestSystem& s, const tb_model_type& model, const Geometry& g, int extra_nn) {
  s.model = &model;
  s.geo = g;
  box_type& box = s.box;
  box.r_cut = g.r_cut;
  box.r_cut2 = g.r_cut * g.r_cut;
  std::vector<Vec> trans;
  if (g.periodic) {
    const auto n = cell_range(g.lat, 2.0 * g.r_cut);
    for (int i3 = -n[2]; i3 <= n[2]; ++i3)
      for (int i2 = -n[1]; i2 <= n[1]; ++i2)
        for (int i1 = -n[0]; i1 <= n[0]; ++i1) trans.push_back(lat_vec(g.lat, i1, i2, i3));
  } else {
    trans.push_back({0.0, 0.0, 0.0});
  }
  nn_allocate(box.ic_list, static_cast<int>(trans.size()), "box%ic_list");
  for (std::size_t t = 0; t < trans.size(); ++t) {
    const int it = static_cast<int>(t) + 1;
    box.ic_list.index(it) = it;
    for (int k = 0; k < 3; ++k) box.ic_list.r_ij(k + 1, it) = trans[t][static_cast<std::size_t>(k)];
    box.ic_list.dist(it) = std::sqrt(dot3(trans[t], trans[t]));
  }

  ions_type& ions = box.ions;
  const int n_ions = static_cast<int>(g.pos.size());
  ions_allocate_physical(ions, n_ions, model.n_species);
  for (int i = 1; i <= n_ions; ++i) {
    ions.type(i) = g.type[static_cast<std::size_t>(i - 1)];
    ions.n_ions(ions.type(i)) += 1;
    for (int k = 0; k < 3; ++k)
      ions.r(k + 1, i) = g.pos[static_cast<std::size_t>(i - 1)][static_cast<std::size_t>(k)];
  }
  int max_nn = 0;
  for (int i = 1; i <= n_ions; ++i) {
    for (int j = 1; j <= n_ions; ++j) {
      if (j == i) continue;
      // Searches all translations for the shortest vector from i to j. The comparison is strict,
      // so among equally short images the first in translation order is kept.
      Vec best{};
      double best2 = 1e300;
      for (const Vec& t : trans) {
        Vec r{};
        for (int k = 0; k < 3; ++k) r[k] = g.pos[j - 1][k] - g.pos[i - 1][k] + t[k];
        const double d2 = dot3(r, r);
        if (d2 < best2) {
          best2 = d2;
          best = r;
        }
      }
      if (best2 < box.r_cut2) {
        const int tr[3] = {0, 0, 0};
        nn_add_is(ions.nn_list(i), j, std::sqrt(best2), best.data(), tr);
      }
    }
    max_nn = std::max(max_nn, ions.nn_list(i).n);
  }
  ions.max_n_nn = max_nn;
  // The bound also sizes the phase tables in build_kpt; extra_nn leaves unused places beyond the
  // longest list.
  ions.ub_n_nn = max_nn + extra_nn;
  pdist_init(ions.pdist, n_ions, 1, 1, 0, "BL");
  pdist_init(s.row_pdist, n_ions, 1, 1, 0, "BL");
  s.sys.ions = &ions;
  s.sys.box = &box;
  s.sys.cell = &box.cell;
}

// Call after build_box. The points get equal weights that sum to one, and the phase tables are
// allocated before they are filled.
void build_kpt(TestSystem& s, const std::vector<Vec>& ks) {
  kpt_type& kpt = s.kpt;
  kpt_allocate(kpt, static_cast<int>(ks.size()));
  for (std::size_t q = 0; q < ks.size(); ++q) {
    for (int k = 0; k < 3; ++k) kpt.k(k + 1, static_cast<int>(q) + 1) = ks[q][static_cast<std::size_t>(k)];
    kpt.weight(static_cast<int>(q) + 1) = 1.0 / static_cast<double>(ks.size());
  }
  ions_type& ions = s.ions();
  kpt_init_phase(kpt, ions.total_n_ions, ions.ub_n_nn, s.box.ic_list.n);
  kpt_calc_phase_factors(kpt, ions.nn_list, ions.total_n_ions, ions.pdist.l2g, s.box.ic_list);
}

std::unique_ptr<TestSystem> make_system(const tb_model_type& model, const Geometry& g,
                                        const std::vector<Vec>& ks) {
  // Held on the heap so that the internal pointers stay valid when the returned owner is moved.
  auto s = std::make_unique<TestSystem>();
  build_box(*s, model, g);
  hamiltonian_init(s->ham, s->ions(), model, s->row_pdist);
  build_kpt(*s, ks);
  return s;
}

// Running sum of orbital counts: ions with 4, 1 and 4 orbitals start at 1, 5 and 6, and n_dim ends
// at 9.
std::vector<int> dense_offsets(const tb_model_type& model, const std::vector<int>& type, int& n_dim) {
  std::vector<int> off;
  n_dim = 0;
  for (int t : type) {
    off.push_back(n_dim + 1);
    n_dim += ao_get_no_type(model.param(t).ao_i);
  }
  return off;
}

std::array<int, 3> brute_range(const Geometry& g) {
  if (!g.periodic) return {0, 0, 0};
  // The translation in r = r_j - r_i + L can be as long as r_cut plus the distance between the
  // ions. For two ions inside the cell, that distance is at most the sum of the edge lengths.
  double diag = 0.0;
  for (const Vec& a : g.lat) diag += std::sqrt(dot3(a, a));
  return cell_range(g.lat, g.r_cut + diag);
}

double gap_to_cutoff(const Geometry& g) {
  double gap = 1e300;
  for (std::size_t i = 0; i < g.pos.size(); ++i)
    for (std::size_t j = 0; j < g.pos.size(); ++j)
      for_each_image(g, i, j, [&](const Vec& r) {
        const double d = std::sqrt(dot3(r, r));
        // Leaves out the zero vector of an ion to itself. With no other image the result stays
        // 1e300.
        if (d > 1e-6) gap = std::min(gap, std::abs(d - g.r_cut));
      });
  return gap;
}

// First sums a density per neighbour species, then turns each density into energy shifts. The ion
// number i counts from 0 but species count from 1, so rho[0] is unused.
std::vector<double> brute_onsite(const tb_model_type& model, const Geometry& g, int i) {
  const int ns = model.n_species;
  const int ti = g.type[static_cast<std::size_t>(i)];
  std::vector<double> rho(static_cast<std::size_t>(ns) + 1, 0.0);
  const double rc2 = g.r_cut * g.r_cut;
  for (std::size_t j = 0; j < g.pos.size(); ++j)
    for_each_image(g, static_cast<std::size_t>(i), j, [&](const Vec& r) {
      const double d2 = dot3(r, r);
      // The lower limit is on the squared length, 1e-6 in distance: it drops the ion itself but
      // keeps its periodic images.
      if (d2 < 1e-12 || d2 > rc2) return;
      const int tj = g.type[j];
      const tb_param_type& p = model.param(model.pair_index(ti, tj));
      const double d = std::sqrt(d2);
      rho[static_cast<std::size_t>(tj)] += std::exp(-p.lambda2 * d) * fermi(d, p.r0, p.l0);
    });
  const ao_type& ao = model.param(ti).ao_i;
  std::vector<double> e(static_cast<std::size_t>(ao_get_no_type(ao)), 0.0);
  auto add = [&](const onsite_param_type& o, bool own, double r, int first, int count) {
    // x is the density to the power 2/3, so b, c and d multiply powers 2/3, 4/3 and 2. A density
    // of 8 gives x = 4 and the terms 4 b, 16 c and 64 d.
    const double x = std::cbrt(r * r);
    const double v = (own ? o.a : 0.0) + o.b * x + o.c * x * x + o.d * r * r;
    // Orbitals 1, 2-4, 5-7 and 8-9 are s, p, t2g and eg; those absent from the shell have no
    // positive slot and are skipped.
    for (int m = first; m < first + count; ++m)
      if (ao.slot(m) > 0) e[static_cast<std::size_t>(ao.slot(m) - 1)] += v;
  };
  // Runs over all species, even those with zero density, so that the constant term of the ion's
  // own species is added exactly once.
  for (int s = 1; s <= ns; ++s) {
    const tb_param_type& p = model.param(model.pair_index(ti, s));
    const double r = rho[static_cast<std::size_t>(s)];
    add(p.onsite_s, s == ti, r, 1, 1);
    add(p.onsite_p, s == ti, r, 2, 3);
    add(p.onsite_t2g, s == ti, r, 5, 3);
    add(p.onsite_eg, s == ti, r, 8, 2);
  }
  return e;
}

void brute_force_hk(const tb_model_type& model, const Geometry& g, const Vec& kv, ComplexArray2& h,
                    ComplexArray2& s) {
  int n_dim = 0;
  const std::vector<int> off = dense_offsets(model, g.type, n_dim);
  // Replaces whatever the caller passed in. The sums below accumulate, so several images of one
  // pair add up in the same block; for an orthogonal model s stays the identity.
  h = ComplexArray2(n_dim, n_dim);
  s = ComplexArray2(n_dim, n_dim);
  const double rc2 = g.r_cut * g.r_cut;
  const std::size_t na = g.pos.size();
  for (std::size_t i = 0; i < na; ++i) {
    const std::vector<double> e = brute_onsite(model, g, static_cast<int>(i));
    for (std::size_t a = 0; a < e.size(); ++a) {
      h(off[i] + static_cast<int>(a), off[i] + static_cast<int>(a)) += e[a];
      s(off[i] + static_cast<int>(a), off[i] + static_cast<int>(a)) += 1.0;
    }
  }
  // Room for the largest block, 9 x 9, stored by columns with a fixed stride of 9 even for smaller
  // shells: row 2, column 3 (from 0) is at 2 + 9 * 3 = 29.
  std::array<double, 81> bh{}, bs{};
  for (std::size_t i = 0; i < na; ++i)
    for (std::size_t j = 0; j < na; ++j) {
      const int ti = g.type[i], tj = g.type[j];
      const tb_param_type& p = model.param(model.pair_index(ti, tj));
      const int ni = ao_get_no_type(p.ao_i), nj = ao_get_no_type(p.ao_j);
      for_each_image(g, i, j, [&](const Vec& r) {
        const double d2 = dot3(r, r);
        if (d2 < 1e-12 || d2 > rc2) return;
        const double d = std::sqrt(d2);
        const std::array<double, 3> u = {r[0] / d, r[1] / d, r[2] / d};
        sk_param_type vh, vs;
        calc_h_ij_sk_param(p, vh, d);
        calc_sk_block(u, vh, bh.data(), 9, p.ao_i, p.ao_j, ti != tj);
        if (model.non_orthogonal) {
          calc_s_ij_sk_param(p, vs, d);
          calc_sk_block(u, vs, bs.data(), 9, p.ao_i, p.ao_j, ti != tj);
        }
        // The phase uses the full vector between the ions, not only the lattice translation. The
        // reversed pair meets -R with the conjugate phase and the transposed block, which makes
        // the sum Hermitian.
        const complex_t ph = std::exp(complex_t(0.0, dot3(kv, r)));
        for (int c = 0; c < nj; ++c)
          for (int a = 0; a < ni; ++a) {
            h(off[i] + a, off[j] + c) += ph * bh[static_cast<std::size_t>(a + 9 * c)];
            if (model.non_orthogonal)
              s(off[i] + a, off[j] + c) += ph * bs[static_cast<std::size_t>(a + 9 * c)];
          }
      });
    }
}

// Includes the diagonal, where the difference is twice the imaginary part: an entry 1 + 0.1i gives
// 0.2.
double hermitian_defect(const ComplexArray2& a, int n) {
  double m = 0.0;
  for (int j = 1; j <= n; ++j)
    for (int i = 1; i <= n; ++i) m = std::max(m, std::abs(a(i, j) - std::conj(a(j, i))));
  return m;
}

}  // namespace korv::test
