// The self-consistent-charge record: per-ion neutral charges, Hubbard values, potentials and the energy
// terms.
#include "model/scc_model_module.hpp"

#include <cassert>

#include "core/allocate_module.hpp"
#include "core/io_module.hpp"
#include "core/settings_module.hpp"
#include "structure/ions_module.hpp"

namespace korv {

namespace {
// Sets up, evaluates and releases the on-site charge correction, in which an ion's excess charge
// times its Hubbard value gives its potential. Initialisation stores pointers to the ions and
// system state, so both must outlive the record, and derives the neutral charges that the energy
// functions read later. Potentials come from cal_charge_aux, which has to run on the current
// charges before either energy function is called with the correction on. Release repeats the
// allocation branches in the same shape.
constexpr std::string_view module_name = "scc_model_module";
}  // namespace

void scc_model_init(ions_type& ions, system_state_type& sys, int gs_algorithm, bool scc_used,
                    double /*sigma*/, scc_type& scc) {
  constexpr std::string_view proc = "scc_model_init";
  // the locally owned ions come from the ions' distribution, set up before
  assert(ions.pdist.n == ions.total_n_ions);
  const int n = ions.total_n_ions;
  scc.ions = &ions;
  scc.sys = &sys;
  ca_real_1d(scc.qi0, 1, n, "qi0", proc, module_name);
  ca_real_1d(scc.qaux, 1, n, "qaux", proc, module_name);
  ca_real_1d(scc.uu, 1, n, "uu", proc, module_name);
  scc.n0 = 0.0;
  for (int i = 1; i <= n; ++i) {
    const atomic_type& atom = ions.species(ions.type(i));
    scc.qi0(i) = atom.elec_struct(1) + atom.elec_struct(2) + atom.elec_struct(3);
    scc.uu(i) = atom.hubbard_u;
    scc.n0 += scc.qi0(i);
  }
  scc.on = scc_used;
  // Set even when the correction is off, so history alone does not prove that the extra arrays
  // exist; they need both flags.
  scc.history = gs_algorithm == 1;
  if (scc.on) {
    ca_real_1d(scc.qi_1, 1, n, "qi_1", proc, module_name);
    ca_real_1d(scc.qi_2, 1, n, "qi_2", proc, module_name);
    ca_real_1d(scc.qaux_1, 1, n, "qaux_1", proc, module_name);
    if (scc.history) {
      ca_real_1d(scc.qi_3, 1, n, "qi_3", proc, module_name);
      ca_real_1d(scc.qi_4, 1, n, "qi_4", proc, module_name);
      ca_real_1d(scc.qaux_2, 1, n, "qaux_2", proc, module_name);
      ca_real_1d(scc.qaux_3, 1, n, "qaux_3", proc, module_name);
      ca_real_1d(scc.qaux_4, 1, n, "qaux_4", proc, module_name);
    }
  }
  scc.heff = nullptr;
  scc.shift = 0.0;
  scc.counter = 0;
}

void scc_model_fine(scc_type& scc) {
  constexpr std::string_view proc = "scc_model_fine";
  if (debug > 0) write_free(stdout_unit, "scc_model_fine");
  cd_real_1d(scc.qi0, "qi0", proc, module_name);
  cd_real_1d(scc.qaux, "qaux", proc, module_name);
  cd_real_1d(scc.uu, "uu", proc, module_name);
  // on and history must still hold their values from initialisation, since they alone decide which
  // work arrays are released here.
  if (scc.on) {
    cd_real_1d(scc.qi_1, "qi_1", proc, module_name);
    cd_real_1d(scc.qi_2, "qi_2", proc, module_name);
    cd_real_1d(scc.qaux_1, "qaux_1", proc, module_name);
    if (scc.history) {
      cd_real_1d(scc.qi_3, "qi_3", proc, module_name);
      cd_real_1d(scc.qi_4, "qi_4", proc, module_name);
      cd_real_1d(scc.qaux_2, "qaux_2", proc, module_name);
      cd_real_1d(scc.qaux_3, "qaux_3", proc, module_name);
      cd_real_1d(scc.qaux_4, "qaux_4", proc, module_name);
    }
  }
  // heff that refers to the Hamiltonian's blocks is only detached
  if (scc.heff == &scc.heff_own && scc.heff_own.allocated())
    cd_real_2d(scc.heff_own, "scc%heff", proc, module_name);
  scc.heff = nullptr;
  // Initialisation does not allocate this array, hence the test before releasing it.
  if (scc.heff_diag.allocated()) cd_real_2d(scc.heff_diag, "scc%heff_diag", proc, module_name);
}

void cal_charge_aux(const scc_type& scc, const RealArray1& q, RealArray1& qaux) {
  if (debug > 0) write_free(stdout_unit, "cal_charge_aux");
  // Clearing comes before q is read, so q and qaux must be different arrays.
  qaux.fill(0.0);
  const pdist_type& pd = scc.ions->pdist;
  for (int l = 1; l <= pd.l_n; ++l) {
    const int i = pd.l2g(l);
    qaux(i) = scc.uu(i) * q(i);
  }
}

double get_scc_detot(const scc_type& scc, double mu) {
  if (debug > 0) write_free(stdout_unit, "get_scc_energy");
  double e = mu * scc.n0;
  if (!scc.on) return e;
  const RealArray1& qion = scc.ions->qion;
  // Runs over all ions, so qaux needs valid entries beyond the locally owned ones that
  // cal_charge_aux fills. With mu = 0, qaux = 1, qion = 0.1 and qi0 = 4, one ion contributes
  // -(0.05 + 4) = -4.05.
  for (int i = 1; i <= scc.ions->total_n_ions; ++i) e -= scc.qaux(i) * (0.5 * qion(i) + scc.qi0(i));
  return e;
}

void get_scc_deloc(const scc_type& scc, double mu, RealArray1& e_loc) {
  const RealArray1& qion = scc.ions->qion;
  if (!scc.on) {
    for (int i = 1; i <= scc.ions->total_n_ions; ++i) e_loc(i) += (qion(i) + scc.qi0(i)) * mu;
    return;
  }
  const pdist_type& pd = scc.ions->pdist;
  for (int l = 1; l <= pd.l_n; ++l) {
    const int i = pd.l2g(l);
    // Summed over all ions, these shares equal get_scc_detot when the excess charges add up to
    // zero, because the mu terms then reduce to mu times n0.
    e_loc(i) += (qion(i) + scc.qi0(i)) * mu - (0.5 * qion(i) + scc.qi0(i)) * scc.qaux(i);
  }
}

void calc_gamma(scc_type& /*scc*/) {}

void add_forces_scc(scc_type& /*scc*/, RealArray2& /*f*/, int /*n*/, RealArray1& /*w*/) {}

}  // namespace korv
