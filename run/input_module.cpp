// The settings records of the run and the reader of the main keyword file "RADUZI".
#include "run/input_module.hpp"

#include <cerrno>
#include <optional>

#include "core/dlexlib.hpp"
#include "core/error_module.hpp"
#include "core/format_module.hpp"
#include "core/io_module.hpp"
#include "core/mpi_module.hpp"
#include "core/random_module.hpp"
#include "core/utility_module.hpp"
#include "model/tb_model_module.hpp"
#include "structure/kpt_module.hpp"

namespace korv {

namespace {

constexpr std::string_view module_name = "input_module";
constexpr std::string_view proc_name = "read_input";
const KeywordChars input_chars{'=', '!', ';'};
/// Characters kept of a string value.
constexpr int string_value_length = 40;
/// Length of the system name.
constexpr std::size_t system_name_length = 80;

/// A value as it appears in a message: its free-form text without padding.
template <class T>
std::string value_text(const T& v) {
  return fmt("(a)", v);
}

[[noreturn]] void input_fatal(const std::string& message) {
  fatal_error(message, -1, proc_name, module_name);
}

// The open keyword file and the inner readers. Each reader sets the variable
// to the default when one is given, looks the keyword up (first occurrence),
// stops on an unreadable value and stores the value when it is present; then
// the variable is broadcast from the input/output process. The readers return
// whether the keyword was found (always false away from that process).
class KeywordFile {
 public:
  KeywordFile(std::string_view file, int unit) : file_(file), unit_(unit) {}

  const std::string& file() const { return file_; }

  /// A status other than found and absent is fatal; the number tells the
  /// status (hundreds) and the item count (units).
  void check_input_error(std::string_view keyword, const KeywordResult& r) const {
    if (r.status == keyword_found || r.status == keyword_absent) return;
    fatal_error("error reading keyword " + std::string(keyword) + " from file " + file_ + " error number ",
                100LL * r.status + r.n_items, proc_name, module_name);
  }

  KeywordResult lookup(std::string_view keyword, char type, KeywordValues& v,
                       std::optional<int> occurrence) const {
    const int max_items = type == 'S' ? string_value_length : 1;
    const KeywordResult r =
        get_keyword(false, file_, unit_, keyword, input_chars, type, v, max_items, occurrence);
    check_input_error(keyword, r);
    return r;
  }

  /// The value loses its leading blanks and is cut to `length` characters.
  bool read_string(std::string_view keyword, std::string& var, std::size_t length,
                   std::optional<std::string_view> def = std::nullopt) {
    return read_value(keyword, 'S', var, def, [length](const KeywordValues& v) {
      std::string s = v.sval;
      strip(s, 'L');
      if (s.size() > length) s.resize(length);
      return s;
    });
  }

  bool read_int(std::string_view keyword, int& var, std::optional<int> def = std::nullopt) {
    return read_value(keyword, 'I', var, def, [](const KeywordValues& v) { return v.ivals.at(0); });
  }

  bool read_real(std::string_view keyword, double& var, std::optional<double> def = std::nullopt) {
    return read_value(keyword, 'F', var, def, [](const KeywordValues& v) { return v.rvals.at(0); });
  }

  bool read_logical(std::string_view keyword, bool& var, std::optional<bool> def = std::nullopt) {
    return read_value(keyword, 'L', var, def, [](const KeywordValues& v) { return bool(v.lvals.at(0)); });
  }

 private:
  // The body of the readers: on the input/output process the default (when
  // given), then the value `take` makes of the keyword when it is present;
  // then the variable is broadcast.
  template <class T, class Default, class Take>
  bool read_value(std::string_view keyword, char type, T& var, const std::optional<Default>& def, Take take) {
    bool found = false;
    if (is_root) {
      if (def) var = T(*def);
      KeywordValues v;
      if (lookup(keyword, type, v, std::nullopt).status == keyword_found) {
        var = take(v);
        found = true;
      }
    }
    bcast(var);
    return found;
  }

  std::string file_;
  int unit_;
};

// ---------------------------------------------------------------------------
// Status files
// ---------------------------------------------------------------------------

struct StatusKind {
  /// first three characters of the keyword value that select the kind
  std::string_view word;
  /// bit of the status-file mask
  int bit;
  /// position in the table of status-file names (POS, VEL, FOR, ENE, EIG, ELOC)
  int slot;
  /// default file name
  std::string_view default_name;
};

constexpr std::array<StatusKind, 6> status_kinds = {{{"POS", status_pos_bit, 0, "POS"},
                                                     {"ENE", status_ene_bit, 3, "ENE"},
                                                     {"VEL", status_vel_bit, 1, "VEL"},
                                                     {"FOR", status_for_bit, 2, "FOR"},
                                                     {"EIG", status_eig_bit, 4, "EIG"},
                                                     {"ELO", status_eloc_bit, 5, "ELOC"}}};

/// Files the program reads or writes under fixed names; a status file must
/// not take one of these names.
bool is_run_file_name(std::string_view name, std::string_view input_file) {
  static constexpr std::array<std::string_view, 15> fixed = {
      "RADUZI",      "TBPARAM",     "POSKORV",     "KPTS",        "OUTKORV",
      "ERRKORV",     "timings",     "POSCONT",     "POSCONT.001", "POSCONT.002",
      "POSCONT.003", "POSCONT.004", "POSCONT.005", "WFS",         "test_forces.log"};
  if (name == input_file || name == "test_stress.log") return true;
  for (std::string_view f : fixed)
    if (name == f) return true;
  return false;
}

/// A status-file name must name a file of the working directory that the
/// program does not use otherwise.
void check_status_file_name(const std::string& name, const std::string& value, std::string_view input_file) {
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..")
    input_fatal("save_to_file = " + value + ": the status file name \"" + name +
                "\" is not a file name in the working directory");
  if (is_run_file_name(name, input_file))
    input_fatal("save_to_file = " + value + ": the status file name \"" + name +
                "\" is a file of the run itself");
}

/// The keyword "save_to_file", read at each of its occurrences: the first
/// three characters of the value select a status file, an optional second word
/// renames it. POS and ENE are always selected.
void read_status_files(const KeywordFile& f, ions_algo_type& i_algo, std::array<std::string, 6>& names) {
  int mask = status_pos_bit | status_ene_bit;
  if (is_root) {
    for (const StatusKind& k : status_kinds)
      names[static_cast<std::size_t>(k.slot)] = std::string(k.default_name);
    for (int occurrence = 1;; ++occurrence) {
      KeywordValues v;
      if (f.lookup("save_to_file", 'S', v, occurrence).status != keyword_found) break;
      std::string value = v.sval;
      strip(value, 'B');
      std::string word = value.substr(0, 3);
      upper(word);
      std::string name;
      if (nwords(value) >= 2) {
        name = subwrd(value, 2, 1);
        strip(name, 'B');
      }
      const StatusKind* kind = nullptr;
      for (const StatusKind& k : status_kinds)
        if (word == k.word) kind = &k;
      if (!kind) {
        warning_error(
            "save_to_file = " + value + ": unknown status file, ignored (POS, ENE, VEL, FOR, EIG, ELOC)",
            proc_name, module_name);
        continue;
      }
      // Per-ion energies are only written when they are computed.
      if (kind->bit == status_eloc_bit && !i_algo.calc_elocal) continue;
      if (name.empty()) name = std::string(kind->default_name);
      check_status_file_name(name, value, f.file());
      mask |= kind->bit;
      names[static_cast<std::size_t>(kind->slot)] = name;
    }
    // Two selected status files must not share one file.
    for (std::size_t a = 0; a < status_kinds.size(); ++a)
      for (std::size_t b = a + 1; b < status_kinds.size(); ++b) {
        const StatusKind& ka = status_kinds[a];
        const StatusKind& kb = status_kinds[b];
        if (!(mask & ka.bit) || !(mask & kb.bit)) continue;
        const std::string& na = names[static_cast<std::size_t>(ka.slot)];
        if (na == names[static_cast<std::size_t>(kb.slot)])
          input_fatal("save_to_file: the status files " + std::string(ka.word) + " and " +
                      std::string(kb.word) + " are both named \"" + na + "\"");
      }
  }
  bcast_int(mask);
  i_algo.status_file_mask = mask;
}

// ---------------------------------------------------------------------------
// Checks of single settings
// ---------------------------------------------------------------------------

void check_elec_algorithm(std::string_view keyword, int value) {
  if (value < 0 || value > 4)
    input_fatal(std::string(keyword) + " = " + value_text(value) +
                " is not an electronic algorithm (0 to 4)");
}

void check_at_least_one(std::string_view keyword, int value) {
  if (value < 1) input_fatal(std::string(keyword) + " = " + value_text(value) + " must be at least 1");
}

void check_seed(std::string_view keywords, int value, int max) {
  if (value < 0 || value > max)
    input_fatal(std::string(keywords) + " = " + value_text(value) + " must lie between 0 and " +
                value_text(max));
}

// The Langevin coefficients of the ion initialisation divide by the friction
// and the time step and take square roots of the friction, the time step and
// the temperature; the velocity-Verlet form also divides by the widths of the
// random increments, which vanish at zero temperature.
void check_langevin(const ions_algo_type& i_algo) {
  if (i_algo.thermostat != 2) return;
  if (i_algo.friction == 0.0)
    fatal_error(
        "you are using langevin dynamics but the ionic friction coeffcient is undefined.set ionic_friction.",
        -1, proc_name, module_name);
  if (i_algo.friction < 0.0)
    input_fatal("ionic_friction = " + value_text(i_algo.friction) +
                " is negative; langevin dynamics (thermostat = 2) needs a positive friction");
  if (i_algo.dt <= 0.0)
    input_fatal("dt = " + value_text(i_algo.dt) +
                " : langevin dynamics (thermostat = 2) needs a positive time step");
  if (i_algo.temperature < 0.0)
    input_fatal("temperature = " + value_text(i_algo.temperature) +
                " is negative; langevin dynamics (thermostat = 2) needs a temperature of 0 or more");
  if (i_algo.eom == 2 && i_algo.temperature == 0.0)
    input_fatal(
        "temperature = " + value_text(i_algo.temperature) +
        " : langevin dynamics with the velocity Verlet integrator (ionic_eom_algo = 2) needs a positive "
        "temperature");
}

// The kernel-polynomial solver, when selected, needs a moment to expand in,
// damping factors that are not all zero (the Fermi level is found from the
// damped electron count, the forces divide by its slope), at least one ion
// per pass of its moment routines and bounds in order.
void check_kpm(const elec_algo_type& elec_algo) {
  if (elec_algo.gs != 4 && elec_algo.md != 4) return;
  check_at_least_one("number_of_moments (n_moments)", elec_algo.n_moments);
  if (std::string_view("JjLl").find(elec_algo.kernel) == std::string_view::npos)
    input_fatal("kernel = " + std::string(1, elec_algo.kernel) +
                " is not a damping kernel; use J (Jackson) or L (Lanczos)");
  check_at_least_one("kpm_block_size", elec_algo.kpm_block_size);
  if (elec_algo.kpm_emin > elec_algo.kpm_emax)
    input_fatal("kpm_emin = " + value_text(elec_algo.kpm_emin) + " lies above kpm_emax = " +
                value_text(elec_algo.kpm_emax) + "; give the spectral bounds in order, or neither");
}

// The Nose-Hoover step divides by the Nose mass and by the time step.
void check_nose_hoover(const ions_algo_type& i_algo) {
  if (i_algo.thermostat != 1) return;
  if (i_algo.q_nose_ions == 0.0)
    fatal_error("Nose mass for the ions is zero.Set q_nose_ions.", -1, proc_name, module_name);
  if (i_algo.dt == 0.0)
    input_fatal("dt = " + value_text(i_algo.dt) +
                " : Nose-Hoover dynamics (thermostat = 1) needs a time step");
}

}  // namespace

void read_input(std::string_view file_name, elec_algo_type& elec_algo, ions_algo_type& i_algo,
                tb_model_type& model, kpt_type& kpt, std::string& system_name, double& n_electrons,
                int& n_states, int& n_h_dup, int& debug_level, std::array<std::string, 6>& status_names) {
  TraceScope trace(proc_name, module_name);
  int unit = -1;
  if (is_root) {
    unit = next_free_unit();
    errno = 0;
    if (!open_unit_read(unit, file_name)) {
      const int io_status = errno != 0 ? errno : -1;
      fatal_error("problems opening file " + std::string(file_name) + "iostat=", io_status, proc_name,
                  module_name);
    }
  }
  barrier();
  KeywordFile f(file_name, unit);

  f.read_string("system_name", system_name, system_name_length, "unknown");
  if (f.read_real("r_cut", model.r_cut_max, model.r_cut_max)) tb_model_check_r_cut(model, model.r_cut_max);
  f.read_real("lo_rad", elec_algo.lo_rad, model.r_cut_max);
  f.read_int("nh", elec_algo.nh, -1);
  f.read_int("elec_gs_algo", elec_algo.gs, 2);
  check_elec_algorithm("elec_gs_algo", elec_algo.gs);
  f.read_real("number_of_electrons", n_electrons, -1.0);
  f.read_real("n_electrons", n_electrons);
  f.read_int("number_of_states", n_states, -1);
  f.read_int("n_states", n_states);
  f.read_int("ns_extra", elec_algo.ns_extra, 0);
  f.read_int("elec_md_algo", elec_algo.md, elec_algo.gs);
  check_elec_algorithm("elec_md_algo", elec_algo.md);
  f.read_int("ionic_algo", i_algo.algorithm, 0);
  f.read_int("ions_algo", i_algo.algorithm);
  f.read_int("ionic_eom_algo", i_algo.eom, 1);
  f.read_int("ions_eom_algo", i_algo.eom);
  f.read_real("elec_energy_tol", elec_algo.elec_energy_tol, 1.0e-6);
  f.read_real("elec_charge_tol", elec_algo.elec_charge_tol, 1.0e-8);
  f.read_int("max_elec_iter", elec_algo.max_elec_iter, 10000);
  f.read_int("min_elec_iter", elec_algo.min_elec_iter, 3);
  f.read_real("sigma", kpt.sigma, 0.0);
  if (kpt.sigma < 0.0)
    input_fatal("sigma = " + value_text(kpt.sigma) + " is negative; the smearing width must be 0 or more");
  f.read_int("cg_restart_freq", i_algo.cg_restart_freq, 10);
  check_at_least_one("cg_restart_freq", i_algo.cg_restart_freq);
  f.read_int("elec_start", elec_algo.elec_start, 0);
  f.read_int("save_wfs", elec_algo.save_wfs, 0);
  f.read_real("ions_delta_e", i_algo.ions_delta_e, 1.0e-10);
  f.read_real("ions_max_force", i_algo.ions_max_force, 1.0e-4);
  f.read_int("output_level", elec_algo.output_level, 1);
  f.read_real("eta", elec_algo.eta, 50.0);
  f.read_int("eta_mod_freq", elec_algo.eta_mod_freq, 10);
  f.read_int("eta_mod_delay", elec_algo.eta_mod_delay, 5);
  f.read_real("eta_mod_frac", elec_algo.eta_mod_frac, 0.5);
  f.read_int("eta_mod_fail_max", elec_algo.eta_mod_fail_max, 3);
  f.read_logical("scc_used", elec_algo.scc_used, false);
  f.read_real("charge_mixing", elec_algo.charge_mixing, 0.1);
  f.read_int("number_of_ionic_steps", i_algo.n_steps, 0);
  f.read_int("n_steps", i_algo.n_steps);
  if (i_algo.n_steps == 0) i_algo.n_steps = -1;
  f.read_real("dt", i_algo.dt, 1.0);
  elec_algo.dt = i_algo.dt;
  f.read_int("start", i_algo.start, 0);
  f.read_int("veloc_start", i_algo.init_vel, 1);
  f.read_logical("non_orth_exact", i_algo.non_orth_exact, true);
  f.read_logical("calc_forces", i_algo.calc_forces, true);
  f.read_logical("calc_stress", i_algo.calc_stress, false);
  f.read_logical("calc_elocal", i_algo.calc_elocal, false);
  if (i_algo.calc_stress && !i_algo.calc_forces) {
    warning_error("calc_forces is forced to T, because calc_stress is", proc_name, module_name);
    i_algo.calc_forces = true;
  }
  f.read_int("ions_dyn_mode", i_algo.ions_dyn_mode, 14);
  f.read_int("ionic_dyn_mode", i_algo.ions_dyn_mode);
  f.read_int("dyn_mode", i_algo.ions_dyn_mode);
  f.read_logical("eigen_vect", elec_algo.eigen_vect, i_algo.calc_forces);
  if (i_algo.n_steps > 0) {
    elec_algo.eigen_vect = true;
    i_algo.calc_forces = true;
  }
  f.read_int("number_of_moments", elec_algo.n_moments, 100);
  f.read_int("n_moments", elec_algo.n_moments);
  f.read_real("kpm_emin", elec_algo.kpm_emin, 0.0);
  f.read_real("kpm_emax", elec_algo.kpm_emax, 0.0);
  f.read_int("kpm_block_size", elec_algo.kpm_block_size, 2);
  f.read_logical("no_ex", elec_algo.no_ex, false);
  {
    std::string kernel(1, elec_algo.kernel);
    f.read_string("kernel", kernel, 1, "J");
    elec_algo.kernel = kernel.empty() ? ' ' : kernel[0];
  }
  check_kpm(elec_algo);
  f.read_int("n_h_dup", n_h_dup, n_proc);
  f.read_int("status_output_freq", i_algo.status_output_freq, 1);
  f.read_int("save_freq", i_algo.status_output_freq);
  check_at_least_one("status_output_freq (save_freq)", i_algo.status_output_freq);
  f.read_logical("pair_pot_used", model.pair_pot_used, model.pair_pot_used);
  if (is_root) tb_model_check_pair_pot(model);
  f.read_int("ionic_thermostat", i_algo.thermostat, 0);
  f.read_int("ions_thermostat", i_algo.thermostat);
  f.read_int("thermostat", i_algo.thermostat);
  f.read_int("temperature_seed_1", i_algo.temperature_seed_1, 0);
  f.read_int("temperature_seed_2", i_algo.temperature_seed_2, 0);
  f.read_int("temp_seed_1", i_algo.temperature_seed_1, i_algo.temperature_seed_1);
  f.read_int("temp_seed_2", i_algo.temperature_seed_2, i_algo.temperature_seed_2);
  check_seed("temperature_seed_1 (temp_seed_1)", i_algo.temperature_seed_1, max_seed1);
  check_seed("temperature_seed_2 (temp_seed_2)", i_algo.temperature_seed_2, max_seed2);
  f.read_real("temperature", i_algo.temperature, 300.0);
  f.read_real("temp", i_algo.temperature);
  f.read_real("ionic_friction", i_algo.friction, 0.0);
  f.read_real("ions_friction", i_algo.friction);
  f.read_real("friction", i_algo.friction);
  f.read_real("gamma", i_algo.friction);
  check_langevin(i_algo);
  f.read_real("q_nose_ions", i_algo.q_nose_ions, 0.0);
  check_nose_hoover(i_algo);
  read_status_files(f, i_algo, status_names);
  f.read_real("emass", elec_algo.emass, 10.0);
  f.read_int("debug", debug_level, 0);
  f.read_real("e_boost", i_algo.e_boost, -100.0);
  f.read_real("a_boost", i_algo.a_boost, 20.0);
  f.read_logical("hyper_md", i_algo.hyper_md, false);

  if (is_root) close_unit(unit);
  barrier();
}

}  // namespace korv
