// Forces and stress of the ions: the classical repulsive pair part and the force table.
//
// Each ion's summed pair potential x_i = sum_j phi_ij(r_ij) is passed through
// an embedding function F_i, E = sum_i F_i(x_i). The force on ion i is then
// sum_j (F'_i + F'_j) phi'_ij(r) r_ij / r, with r_ij pointing from i to j,
// and the strain derivative of E is sum_i F'_i sum_j phi'_ij(r) r_a r_b / r.
#include "groundstate/forces_module.hpp"

#include <cmath>

#include "core/allocate_module.hpp"
#include "core/error_module.hpp"
#include "core/io_module.hpp"
#include "model/sk_module.hpp"
#include "model/tb_model_module.hpp"
#include "neighbours/box_module.hpp"
#include "structure/image_module.hpp"
#include "structure/ions_module.hpp"

namespace korv {

namespace {

constexpr std::string_view module_name = "forces_module";

/// Squared distance at or below which an image term is the ion itself (the zero translation).
const double min_r2 = static_cast<double>(1.0e-6f);

const tb_param_type& pair_param(const tb_model_type& model, int t, int u) {
  return model.param(model.pair_index(t, u));
}

/// The embedding functions do not depend on the pair; record t_i stands for the ion's species.
const tb_param_type& ion_param(const tb_model_type& model, int t) { return model.param(t); }

/// Visits every pair term of local ion i: f(v, r2, k, own) with v the vector
/// from i to the partner, r2 = |v|^2, k the partner ion and `own` true for the
/// ion's own periodic images. Fewer than two image cells: the neighbour-list
/// entries as they stand (r2 from the stored distance). Otherwise every image
/// translation of the ion and of each neighbour within the cut-off, the
/// pairs that can lie within it found in the caller's `pairs`.
template <class Visit>
void for_each_pair_term(const box_type& box, const ions_type& ions, int i, image_pairs_type& pairs,
                        Visit&& visit) {
  const nn_list_type& nl = ions.nn_list(i);
  const nn_list_type& ic = box.ic_list;
  if (ic.n < 2) {
    for (int j = 1; j <= nl.n; ++j) {
      const double v[3] = {nl.r_ij(1, j), nl.r_ij(2, j), nl.r_ij(3, j)};
      const double d = nl.dist(j);
      visit(v, d, nl.index(j), false);
    }
    return;
  }
  const double rc2 = box.r_cut * box.r_cut;
  // Only the (translation, neighbour) pairs that can lie within the cut-off are tried, in the
  // same order.
  const image_grid_type grid = image_grid_of(ic, &box.ic_images);
  image_pairs(grid, nl, box.r_cut, pairs);
  for (int c = 1; c <= ic.n; ++c) {
    const double t[3] = {ic.r_ij(1, c), ic.r_ij(2, c), ic.r_ij(3, c)};
    const double t2 = t[0] * t[0] + t[1] * t[1] + t[2] * t[2];
    if (t2 > min_r2 && t2 <= rc2) visit(t, std::sqrt(t2), i, true);
    for (int p = pairs.first(c); p < pairs.first(c + 1); ++p) {
      const int j = pairs.entry(p);
      const double v[3] = {t[0] + nl.r_ij(1, j), t[1] + nl.r_ij(2, j), t[2] + nl.r_ij(3, j)};
      const double r2 = v[0] * v[0] + v[1] * v[1] + v[2] * v[2];
      if (r2 > min_r2 && r2 <= rc2) visit(v, std::sqrt(r2), nl.index(j), false);
    }
  }
}

/// dF(i) = F'_i(x_i) for every local ion; the other entries 0.
void embedding_derivatives(const box_type& box, const ions_type& ions, const tb_model_type& model,
                           RealArray1& df, image_pairs_type& pairs) {
  df.fill(0.0);
  const pdist_type& pd = ions.pdist;
  for (int l = 1; l <= pd.l_n; ++l) {
    const int i = pd.l2g(l);
    const double x = classical_pair_sum(box, ions, model, i, pairs);
    df(i) = sum_pair_pot_derivative(ion_param(model, ions.type(i)), x);
  }
}

}  // namespace

double classical_pair_sum(const box_type& box, const ions_type& ions, const tb_model_type& model, int i,
                          image_pairs_type& pairs) {
  const int ti = ions.type(i);
  double x = 0.0;
  for_each_pair_term(box, ions, i, pairs, [&](const double*, double r, int k, bool) {
    x += pair_pot(pair_param(model, ti, ions.type(k)), r, i, k);
  });
  return x;
}

void calc_classical_forces(const box_type& box, ions_type& ions, const tb_model_type& model,
                           std::optional<Mat3View> stress) {
  constexpr std::string_view proc = "calc_classical_forces";
  TraceScope trace(proc, module_name);
  const int n = ions.total_n_ions;
  RealArray1 df;
  RealArray2 fc;
  ca_real_1d(df, 1, n, "dF", proc, module_name);
  ca_real_2d(fc, 1, 3, 1, n, "fc", proc, module_name);

  // Every pair needs F' of both its ions, so all of them come first.
  image_pairs_type pairs;
  embedding_derivatives(box, ions, model, df, pairs);

  fc.fill(0.0);
  const pdist_type& pd = ions.pdist;
  for (int l = 1; l <= pd.l_n; ++l) {
    const int i = pd.l2g(l);
    const int ti = ions.type(i);
    for_each_pair_term(box, ions, i, pairs, [&](const double* v, double r, int k, bool own) {
      const double g = pair_pot_derivative(pair_param(model, ti, ions.type(k)), r, i, k) / r;
      if (g == 0.0) return;
      if (stress) {
        const double c = df(i) * g;
        for (int b = 1; b <= 3; ++b)
          for (int a = 1; a <= 3; ++a) (*stress)(a, b) -= c * v[a - 1] * v[b - 1];
      }
      // An ion's own image pulls it equally from both sides: no force.
      if (own) return;
      const double c = (df(i) + df(k)) * g;
      for (int a = 1; a <= 3; ++a)
        if (!ions.frozen(a, i)) fc(a, i) += c * v[a - 1];
    });
  }

  for (int i = 1; i <= n; ++i)
    for (int a = 1; a <= 3; ++a)
      if (!ions.frozen(a, i)) ions.f(a, i) += fc(a, i);

  cd_real_1d(df, "dF", proc, module_name);
  cd_real_2d(fc, "fc", proc, module_name);
}

void calc_classical_stress(const box_type& /*box*/, const ions_type& ions, const tb_model_type& model,
                           Mat3View stress) {
  constexpr std::string_view proc = "calc_classical_stress";
  TraceScope trace(proc, module_name);
  const int n = ions.total_n_ions;
  RealArray1 df;
  ca_real_1d(df, 1, n, "dF", proc, module_name);
  df.fill(0.0);
  const pdist_type& pd = ions.pdist;
  for (int l = 1; l <= pd.l_n; ++l) {
    const int i = pd.l2g(l);
    const int ti = ions.type(i);
    const nn_list_type& nl = ions.nn_list(i);
    double x = 0.0;
    for (int j = 1; j <= nl.n; ++j)
      x += pair_pot(pair_param(model, ti, ions.type(nl.index(j))), nl.dist(j), i, nl.index(j));
    df(i) = sum_pair_pot_derivative(ion_param(model, ti), x);
  }
  for (int l = 1; l <= pd.l_n; ++l) {
    const int i = pd.l2g(l);
    const int ti = ions.type(i);
    const nn_list_type& hl = ions.nn_hi_list(i);
    for (int j = 1; j <= hl.n; ++j) {
      const int k = hl.index(j);
      const double d = hl.dist(j);
      const double c =
          -(df(i) + df(k)) * pair_pot_derivative(pair_param(model, ti, ions.type(k)), d, i, k) / d;
      for (int b = 1; b <= 3; ++b)
        for (int a = 1; a <= 3; ++a) stress(a, b) += c * hl.r_ij(a, j) * hl.r_ij(b, j);
    }
  }
  cd_real_1d(df, "dF", proc, module_name);
}

void print_ionic_forces(const ions_type& ions) {
  TraceScope trace("print_ionic_forces", module_name);
  double total[3] = {0.0, 0.0, 0.0};
  write_free(out_unit, "ionic forces:");
  for (int i = 1; i <= ions.total_n_ions; ++i) {
    write_fmt(out_unit, "('ion: ',i4,3e18.10)", i, ions.f(1, i), ions.f(2, i), ions.f(3, i));
    for (int a = 1; a <= 3; ++a) total[a - 1] += ions.f(a, i);
  }
  write_free(out_unit);
  write_fmt(out_unit, "('total force: ',3e13.5)", total[0], total[1], total[2]);
}

}  // namespace korv
