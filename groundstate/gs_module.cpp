// The ground-state step: the energy of the current configuration from the electronic solver and
// the classical repulsive pair energy.
#include "groundstate/gs_module.hpp"

#include "core/error_module.hpp"
#include "core/io_module.hpp"
#include "core/settings_module.hpp"
#include "core/timing_module.hpp"
#include "groundstate/eig_state_module.hpp"
#include "groundstate/electrons_module.hpp"
#include "groundstate/forces_module.hpp"
#include "groundstate/secular_module.hpp"
#include "hamiltonian/hamiltonian_module.hpp"
#include "model/sk_module.hpp"
#include "model/tb_model_module.hpp"
#include "neighbours/box_module.hpp"
#include "structure/ions_module.hpp"

namespace korv {

namespace {
constexpr std::string_view module_name = "gs_module";
}  // namespace

// Overwrites sys.e_rep but adds to sys.e_pot and e_local, so the caller must have set those two to
// their starting values, as gs_calc does.
void gs_calc_classical_energy(const box_type& box, system_state_type& sys, const tb_model_type& model,
                              bool calc_elocal, RealArray1& e_local) {
  TraceScope trace("gs_calc_classical_energy", module_name);
  const ions_type& ions = *sys.ions;
  sys.e_rep = 0.0;
  double e = 0.0;
  const pdist_type& pd = ions.pdist;
  image_pairs_type pairs;
  for (int l = 1; l <= pd.l_n; ++l) {
    const int i = pd.l2g(l);
    const double x = classical_pair_sum(box, ions, model, i, pairs);
    // The embedding function acts on the ion's complete pair sum, so the energy cannot be split
    // into independent pair terms.
    const double e_i = sum_pair_pot(model.param(ions.type(i)), x);
    e += e_i;
    if (calc_elocal) e_local(i) += e_i;
  }
  sys.e_rep = e;
  sys.e_pot += e;
}

// With a classical-only model the electronic stage is skipped, and elec.energy and sys.e_ref keep
// their previous values.
void gs_calc(box_type& box, system_state_type& sys, elec_type& elec, const elec_algo_type& elec_algo,
             ham_type& ham, bool calc_elocal) {
  constexpr std::string_view proc = "gs_calc";
  TraceScope trace(proc, module_name);
  const double t0 = utime();
  ions_type& ions = *sys.ions;
  const tb_model_type& model = *ham.model;
  sys.e_pot = 0.0;
  // Cleared for every model, so that the shares never pile up from step to step.
  if (calc_elocal) ions.e_local.fill(0.0);

  if (!model.classical_only) {
    // Has to precede the solver, which copies this block pattern into its k-point slots.
    hamiltonian_reinit(ham, ions);
    switch (elec_algo.current) {
      case 0:
      case 1:
      case 4:
        fatal_error("FIX CALL TO TB_HS_CALC FIRST", elec_algo.current, proc, module_name);
      case 2:
      case 3: {
        if (elec.eig_state == nullptr)
          fatal_error("diagonalisation asked for, but the run has no eigen-state record", elec_algo.current,
                      proc, module_name);
        // With 'g', a step that has neither charge loop nor local energies still fills the dense
        // matrices straight from the model.
        const char build = elec_algo.current == 3 ? 'c' : 'g';
        // 'n' does not rule out eigenvectors: the solver computes them anyway when charges or
        // local energies are needed.
        const char vectors = elec_algo.eigen_vect ? 'v' : 'n';
        solve_secular_eqn(ham, ions, box, *elec.eig_state, elec.scc, elec_algo, build, vectors, calc_elocal,
                          ions.e_local);
        // With self-consistent charges this is the loop energy, which includes the double-counting
        // term besides the band energy.
        elec.energy = elec.eig_state->e_electronic;
        break;
      }
      default:
        fatal_error("unknown electronic algorithm (0 to 4)", elec_algo.current, proc, module_name);
    }
    sys.e_ref = ham.e_ref;
    // The energy was freshly assigned above, so the reference is subtracted once per step: -50 eV
    // against a reference of -40 eV leaves -10 eV.
    elec.energy -= ham.e_ref;
    sys.e_pot += elec.energy;
  }

  // Runs after the solver, so the repulsive shares land on top of the electronic ones in e_local.
  if (model.pair_pot_used) gs_calc_classical_energy(box, sys, model, calc_elocal, ions.e_local);

  write_timing(proc, utime() - t0);
}

}  // namespace korv
