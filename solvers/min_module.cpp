// The orbital-minimisation driver: conjugate-gradient minimisation of the unconstrained functional
// with an exact line search, or one Car-Parrinello-like Verlet step of the coefficients.
#include "solvers/min_module.hpp"

#include <cmath>

#include "core/error_module.hpp"
#include "core/format_module.hpp"
#include "core/io_module.hpp"
#include "core/settings_module.hpp"
#include "model/scc_model_module.hpp"
#include "solvers/cg_state_module.hpp"
#include "solvers/scc_cg_module.hpp"
#include "solvers/unconst_ftn_module.hpp"

namespace korv {

namespace {

constexpr std::string_view module_name = "min_module";

/// Internal mass units per amu, as for the ions.
constexpr double mass_unit = 103.6437626;

/// Change of x from x_prev relative to x; the plain change when x is zero.
double relative_change(double x, double x_prev) { return x != 0.0 ? (x - x_prev) / x : x - x_prev; }

double minimise(ham_type& ham, cg_state_type& cg, scc_type& scc, const elec_algo_type& ea) {
  const int max_iter = ea.max_elec_iter;
  const double tol_e = ea.elec_energy_tol;
  const double tol_q = ea.elec_charge_tol;
  const int degree = scc.on ? 8 : 4;
  RealArray1 poly, roots;
  poly.allocate({0}, {degree});
  roots.allocate({0}, {degree - 2});

  reset_cg_state(cg);
  // Energy of the last pass, eV; the first pass is measured against 100.
  double e_prev = 100.0;
  double q_prev = 0.0, q = 0.0, de = 0.0, dq = 0.0, g = 0.0;
  int iter = 0;
  setup_heff(ham, scc, ea.eta);
  for (;;) {
    poly.fill(0.0);
    poly(0) = calc_gradient(ham, cg, scc, ea.eta);
    q = charge_total(cg, scc);
    de = relative_change(poly(0), e_prev);
    dq = relative_change(q, q_prev);
    if (ea.output_level > 2) write_free(stdout_unit, iter, poly(0), q, de, dq);
    if (iter >= max_iter || (std::abs(de) < tol_e && std::abs(dq) < tol_q)) break;

    if (iter == 0) {
      g = trace_abdm(cg, cg.grad, cg.grad);
      update_cg_state(cg, 0.0, 0);
    } else {
      const double g_prev = g;
      g = trace_abdm(cg, cg.grad, cg.grad);
      const double beta = (g - trace_abdm(cg, cg.grad, cg.grad_old)) / g_prev;
      update_cg_state(cg, beta, iter);
    }
    double lambda = 0.0;
    calc_line_poly(ham, cg, scc, ea.eta, poly);
    solve_line_min(poly, roots, lambda);
    update_cg_state(cg, lambda, -1);

    e_prev = poly(0);
    q_prev = q;
    ++iter;
  }
  if (ea.output_level > 2) write_free(stdout_unit, "cg =", iter, e_prev, q, de, dq);
  return poly(0);
}

}  // namespace

double min_cg_wf(ham_type& ham, cg_state_type& cg, scc_type& scc, elec_algo_type& elec_algo, bool first,
                 bool want_eloc, RealArray1& eloc) {
  if (debug > 0) write_free(stdout_unit, "min_cg_wf");
  if (first) {
    elec_algo.emass *= mass_unit;
    reset_cg_state(cg);
  }
  const double eta = elec_algo.eta;
  switch (elec_algo.current) {
    case 0: {
      setup_heff(ham, scc, eta);
      const double e = calc_gradient(ham, cg, scc, eta);
      // The local energies belong to the coefficients of the energy returned,
      // those before the step.
      if (want_eloc) calc_elocal_cg(ham, cg, scc, eta, eloc);
      // Verlet factor of the step; the mass is in internal units from the first call on.
      update_cp_state(cg, elec_algo.dt * elec_algo.dt * 4.0 / elec_algo.emass);
      return e;
    }
    case 1: {
      const double e = minimise(ham, cg, scc, elec_algo);
      if (want_eloc) calc_elocal_cg(ham, cg, scc, eta, eloc);
      return e;
    }
    default:
      fatal_error("electronic algorithm " + fmt_int(elec_algo.current, 0) +
                      " is not an orbital-minimisation algorithm (0 or 1)",
                  elec_algo.current, "min_cg_wf", module_name);
  }
}

}  // namespace korv
