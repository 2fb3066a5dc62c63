// The settings records of the run and the reader of the main keyword file "RADUZI".
#include "run/input_module.hpp"

#include <algorithm>
#include <cerrno>
#include <limits>
#include <optional>
#include <span>
#include <type_traits>
#include <vector>

#include "core/allocate_module.hpp"
#include "core/constants_module.hpp"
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
  int unit() const { return unit_; }

  /// A status other than found and absent is fatal; the number tells the
  /// status (hundreds) and the item count (units).
  KeywordResult lookup(std::string_view keyword, char type, KeywordValues& v,
                       std::optional<int> occurrence) const {
    const int max_items = type == 'S' ? string_value_length : 1;
    const KeywordResult r =
        get_keyword(false, file_, unit_, keyword, input_chars, type, v, max_items, occurrence);
    check_input_error(keyword, r, file_, proc_name, module_name);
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

/// The status files are written under their own names only: a name read
/// from the keyword file that were a path, or a file the run writes or reads
/// otherwise (a temporary file of the configuration, say), would have the
/// status records overwrite it or be overwritten by it.
bool is_status_file_name(std::string_view name) {
  for (const StatusKind& k : status_kinds)
    if (name == k.default_name) return true;
  return false;
}

/// The keyword "save_to_file", read at each of its occurrences: the first
/// three characters of the value select a status file, an optional second
/// word gives it another of the status-file names. POS and ENE are always
/// selected; a value that selects no status file is refused.
void read_status_files(const KeywordFile& f, ions_algo_type& i_algo, std::array<std::string, 6>& names) {
  int mask = status_pos_bit | status_ene_bit;
  if (is_root) {
    for (const StatusKind& k : status_kinds)
      names[static_cast<std::size_t>(k.slot)] = std::string(k.default_name);
    for (int occurrence = 1;; ++occurrence) {
      KeywordValues v;
      const KeywordResult res = f.lookup("save_to_file", 'S', v, occurrence);
      if (res.status != keyword_found) break;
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
      const std::string where = " on line " + value_text(res.line) + " of file " + f.file();
      if (!kind)
        input_fatal("save_to_file = " + value + where +
                    " selects no status file: its value begins with POS, ENE, VEL, FOR, EIG or ELO");
      if (name.empty()) name = std::string(kind->default_name);
      if (!is_status_file_name(name))
        input_fatal("save_to_file = " + value + where +
                    ": a status file takes one of the names POS, VEL, FOR, ENE, EIG and ELOC, not \"" + name +
                    "\"");
      // Per-ion energies are only written when they are computed.
      if (kind->bit == status_eloc_bit && !i_algo.calc_elocal) continue;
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

// Molecular dynamics is the one run that applies a thermostat.
bool thermostat_used(const ions_algo_type& i_algo) { return i_algo.algorithm == 0 && i_algo.n_steps >= 1; }

// A Langevin run needs a friction. The Langevin steps divide by the friction
// and the time step and take square roots of the friction, the time step and
// the temperature (both checked before); the velocity-Verlet form also
// divides by the widths of the random increments, which vanish at zero
// temperature. Those further settings are checked only for a run that
// applies the thermostat.
void check_langevin(const ions_algo_type& i_algo) {
  if (i_algo.thermostat != 2) return;
  if (i_algo.friction == 0.0)
    fatal_error(
        "you are using langevin dynamics but the ionic friction coeffcient is undefined.set ionic_friction.",
        -1, proc_name, module_name);
  if (!thermostat_used(i_algo)) return;
  if (i_algo.friction < 0.0)
    input_fatal("ionic_friction = " + value_text(i_algo.friction) +
                " is negative; langevin dynamics (thermostat = 2) needs a positive friction");
  if (i_algo.eom == 2 && i_algo.temperature == 0.0)
    input_fatal(
        "temperature = " + value_text(i_algo.temperature) +
        " : langevin dynamics with the velocity Verlet integrator (ionic_eom_algo = 2) needs a positive "
        "temperature");
}

/// Largest moment count: the closed forms read the table of 1/(k pi) up to
/// the order n_moments + 1.
constexpr int max_moments = n_inv_k_pi - 1;

// The kernel-polynomial solver, when selected, needs a moment to expand in,
// damping factors that are not all zero (the Fermi level is found from the
// damped electron count, the forces divide by its slope), at least one ion
// per pass of its moment routines and bounds in order.
void check_kpm(const elec_algo_type& elec_algo) {
  if (elec_algo.gs != 4 && elec_algo.md != 4) return;
  check_at_least_one("number_of_moments (n_moments)", elec_algo.n_moments);
  if (elec_algo.n_moments > max_moments)
    input_fatal("number_of_moments (n_moments) = " + value_text(elec_algo.n_moments) +
                " is above the largest moment count, " + value_text(max_moments) +
                " (the closed forms of the kernel-polynomial solver read 1/(k pi) from a table of " +
                value_text(n_inv_k_pi) + " orders)");
  if (std::string_view("JjLl").find(elec_algo.kernel) == std::string_view::npos)
    input_fatal("kernel = " + std::string(1, elec_algo.kernel) +
                " is not a damping kernel; use J (Jackson) or L (Lanczos)");
  check_at_least_one("kpm_block_size", elec_algo.kpm_block_size);
  if (elec_algo.kpm_emin > elec_algo.kpm_emax)
    input_fatal("kpm_emin = " + value_text(elec_algo.kpm_emin) + " lies above kpm_emax = " +
                value_text(elec_algo.kpm_emax) + "; give the spectral bounds in order, or neither");
}

// The Nose-Hoover step divides by the Nose mass and by the time step (checked
// before), and it exists only for the Stoermer integrator; a negative mass
// would drive the kinetic energy away from its target. A run that applies no
// thermostat only gets the warning on a missing Nose mass.
void check_nose_hoover(const ions_algo_type& i_algo) {
  if (i_algo.thermostat != 1) return;
  if (!thermostat_used(i_algo)) {
    if (i_algo.q_nose_ions == 0.0)
      warning_error("Nose mass for the ions is zero.Set q_nose_ions.", proc_name, module_name);
    return;
  }
  if (i_algo.eom == 2) fatal_error("No Nose with velocity verlet !", -1, proc_name, module_name);
  if (i_algo.q_nose_ions == 0.0)
    fatal_error("Nose mass for the ions is zero.Set q_nose_ions.", -1, proc_name, module_name);
  if (i_algo.q_nose_ions < 0.0)
    input_fatal("q_nose_ions = " + value_text(i_algo.q_nose_ions) +
                " is negative; Nose-Hoover dynamics (thermostat = 1) needs a positive Nose mass");
}

/// Time steps of molecular dynamics and of the fixed-velocity run, fs: from
/// a zeptosecond (velocities taken from position differences divide their
/// rounding by dt) to a picosecond (some tens of the periods of the fastest
/// ionic vibrations).
constexpr double min_dt = 1.0e-6;
constexpr double max_dt = 1.0e3;

// Molecular dynamics and the fixed-velocity run advance the ions and the
// time by dt; the integrators divide by it and square it.
void check_time_step(const ions_algo_type& i_algo, std::string_view file) {
  const bool stepped = (i_algo.algorithm == 0 || i_algo.algorithm == 3) && i_algo.n_steps >= 1;
  if (!stepped || (i_algo.dt >= min_dt && i_algo.dt <= max_dt)) return;
  input_fatal(
      "dt = " + value_text(i_algo.dt) + " in file " + std::string(file) +
      " is out of range: molecular dynamics (ionic_algo = 0) and the fixed-velocity run (ionic_algo = 3) "
      "need a time step from " +
      fmt("(ES7.1)", min_dt) + " to " + fmt("(ES7.1)", max_dt) + " fs");
}

// The steps a run counts must stay step numbers: the fixed-velocity run
// counts n_steps + 1 moves. (A continued molecular-dynamics run is checked
// with the step of its restart block.)
void check_step_count(const ions_algo_type& i_algo) {
  if (i_algo.algorithm == 3 && i_algo.n_steps == std::numeric_limits<int>::max())
    input_fatal(
        "number_of_ionic_steps (n_steps) = " + value_text(i_algo.n_steps) +
        " : the fixed-velocity run (ionic_algo = 3) counts n_steps + 1 moves, more than the largest step "
        "number");
}

// The force test fits a quartic (5 coefficients) to the energies of n_steps
// points along each axis, the ion moved by dt (Angstrom) from point to point
// and the abscissa its distance from the start; the stress test fits a
// cubic (4 coefficients) to 2 n_steps + 1 strains of each path, dt apart.
// Too few points, or points that coincide, leave the fit without a
// solution; it would be found only after every evaluation of the first axis
// or path. The points of a test are held in three arrays.
void check_finite_difference_test(const ions_algo_type& i_algo, std::string_view file) {
  if (i_algo.n_steps < 1 || (i_algo.algorithm != 4 && i_algo.algorithm != 5)) return;
  const bool forces = i_algo.algorithm == 4;
  const std::string steps =
      "number_of_ionic_steps (n_steps) = " + value_text(i_algo.n_steps) + " in file " + std::string(file);
  const std::string test = forces ? "the force test (ionic_algo = 4)" : "the stress test (ionic_algo = 5)";
  if (forces && i_algo.n_steps < 5)
    input_fatal(steps + " gives too few points for " + test +
                ": its polynomial of degree 4 along each axis needs at least 5 points (n_steps = 5)");
  if (!forces && i_algo.n_steps < 2)
    input_fatal(steps + " gives too few strains for " + test +
                ": its cubic along each path needs at least 4 of the 2 n_steps + 1 strains (n_steps = 2)");
  if (!forces && i_algo.n_steps > (std::numeric_limits<int>::max() - 1) / 2)
    input_fatal(steps + " : the 2 n_steps + 1 strains of each path of " + test + " pass the largest count, " +
                value_text(std::numeric_limits<int>::max()));
  if (forces && !(i_algo.dt > 0.0))
    input_fatal("dt = " + value_text(i_algo.dt) + " in file " + std::string(file) + " : " + test +
                " moves each ion by dt (Angstrom) from point to point and needs a positive displacement");
  if (!forces && i_algo.dt == 0.0)
    input_fatal("dt = " + value_text(i_algo.dt) + " in file " + std::string(file) + " : " + test +
                " strains the cell by dt from point to point and needs a strain step other than 0");
  const double points = forces ? i_algo.n_steps : 2.0 * i_algo.n_steps + 1.0;
  const double need = 3.0 * sizeof(double) * points;
  if (need > static_cast<double>(machine_memory_bytes()))
    input_fatal(steps + " : the points of " + test + " need " + memory_text(need) +
                ", more memory than the machine can give, " +
                memory_text(static_cast<double>(machine_memory_bytes())));
}

// Molecular dynamics draws its start velocities at the temperature and
// thermostats towards it; there is no temperature below 0 K.
void check_temperature(const ions_algo_type& i_algo, std::string_view file) {
  if (thermostat_used(i_algo) && i_algo.temperature < 0.0)
    input_fatal("temperature = " + value_text(i_algo.temperature) + " in file " + std::string(file) +
                " is negative; molecular dynamics (ionic_algo = 0) needs a temperature of 0 K or more");
}

/// Start-velocity policies of "veloc_start": 0 draw, 1 from the positions
/// file or drawn, 2 from the positions file, 3 rescaled on a restart, 4
/// rescaled.
constexpr int max_init_vel = 4;

void check_init_vel(const ions_algo_type& i_algo, std::string_view file) {
  if (i_algo.init_vel < 0 || i_algo.init_vel > max_init_vel)
    input_fatal("veloc_start = " + value_text(i_algo.init_vel) + " in file " + std::string(file) +
                " is not a start-velocity policy (0 to " + value_text(max_init_vel) + ")");
}

// Hyper-dynamics sums the local energies of the boosted ions and divides by
// the smoothing factor and by the temperature; it boosts molecular dynamics only.
void check_hyper_md(const ions_algo_type& i_algo) {
  if (!i_algo.hyper_md || i_algo.algorithm != 0 || i_algo.n_steps < 1) return;
  if (!i_algo.calc_elocal)
    input_fatal("hyper_md = T needs the local energies of the boosted ions: set calc_elocal = T");
  if (!(i_algo.temperature > 0.0))
    input_fatal("temperature = " + value_text(i_algo.temperature) +
                " : hyper_md = T needs a positive temperature (the boost factor is exp(dV / kT))");
  if (!(i_algo.a_boost > 0.0))
    input_fatal("a_boost = " + value_text(i_algo.a_boost) +
                " : hyper_md = T needs a positive smoothing factor of the boost potential");
}

// Code 2 with steps would be a steepest-descent relaxation, which this
// program does not have: it would report the unevaluated start as its result.
void check_relaxation(const ions_algo_type& i_algo) {
  if (i_algo.algorithm == 2 && i_algo.n_steps >= 1)
    input_fatal("ionic_algo = 2 with number_of_ionic_steps (n_steps) = " + value_text(i_algo.n_steps) +
                ": the steepest-descent relaxation is not available; relax with ionic_algo = 1 (conjugate "
                "gradients)");
}

// ---------------------------------------------------------------------------
// The keyword table
// ---------------------------------------------------------------------------

/// The destinations of the keyword file.
struct Reading {
  KeywordFile& f;
  elec_algo_type& elec_algo;
  ions_algo_type& i_algo;
  tb_model_type& model;
  kpt_type& kpt;
  std::string& system_name;
  double& n_electrons;
  int& n_states;
  int& n_h_dup;
  int& debug_level;
  std::array<std::string, 6>& status_names;
};

/// One setting of the keyword file: its keyword and the aliases, in reading
/// order (unused places empty), the value type (S string, I integer, F real,
/// L logical) and the reading of the setting with the checks that follow it.
struct KeywordRow {
  std::array<std::string_view, 4> names;
  char type;
  void (*read)(const KeywordRow&, Reading&);

  std::span<const std::string_view> aliases() const {
    std::size_t n = 0;
    while (n < names.size() && !names[n].empty()) ++n;
    return {names.data(), n};
  }
};

/// Reads the names of a row in order into one variable: the first with the
/// default (when given), each later one with the current value as its
/// default, so that the last name present wins. True when any was present.
template <class T>
bool read_row(const KeywordRow& k, Reading& r, T& var,
              std::type_identity_t<std::optional<T>> def = std::nullopt) {
  bool found = false;
  for (std::size_t n = 0; n < k.aliases().size(); ++n) {
    const std::string_view name = k.aliases()[n];
    const std::optional<T> d = n == 0 ? def : std::nullopt;
    if constexpr (std::is_same_v<T, int>)
      found = r.f.read_int(name, var, d) || found;
    else if constexpr (std::is_same_v<T, double>)
      found = r.f.read_real(name, var, d) || found;
    else
      found = r.f.read_logical(name, var, d) || found;
  }
  return found;
}

/// Largest smearing width accepted, eV (about 1e7 K): wider smearing has no
/// physical meaning and makes the occupations and the entropy term overflow.
constexpr double max_sigma = 1.0e3;

// The settings in reading order; the keyword check of the file uses the same
// names.
const std::array<KeywordRow, 62> keyword_table = {{
    {{"system_name"}, 'S',
     [](const KeywordRow& k, Reading& r) {
       r.f.read_string(k.names[0], r.system_name, system_name_length, keyword_defaults::system_name);
     }},
    {{"r_cut"}, 'F',
     [](const KeywordRow& k, Reading& r) {
       if (read_row(k, r, r.model.r_cut_max, std::optional(r.model.r_cut_max)))
         tb_model_check_r_cut(r.model, r.model.r_cut_max);
     }},
    {{"lo_rad"}, 'F',
     [](const KeywordRow& k, Reading& r) { read_row(k, r, r.elec_algo.lo_rad, std::optional(r.model.r_cut_max)); }},
    {{"nh"}, 'I',
     [](const KeywordRow& k, Reading& r) { read_row(k, r, r.elec_algo.nh, keyword_defaults::nh); }},
    {{"elec_gs_algo"}, 'I',
     [](const KeywordRow& k, Reading& r) {
       read_row(k, r, r.elec_algo.gs, keyword_defaults::elec_gs_algo);
       check_elec_algorithm(k.names[0], r.elec_algo.gs);
     }},
    {{"number_of_electrons", "n_electrons"}, 'F',
     [](const KeywordRow& k, Reading& r) { read_row(k, r, r.n_electrons, keyword_defaults::number_of_electrons); }},
    {{"number_of_states", "n_states"}, 'I',
     [](const KeywordRow& k, Reading& r) { read_row(k, r, r.n_states, keyword_defaults::number_of_states); }},
    {{"ns_extra"}, 'I',
     [](const KeywordRow& k, Reading& r) { read_row(k, r, r.elec_algo.ns_extra, keyword_defaults::ns_extra); }},
    {{"elec_md_algo"}, 'I',
     [](const KeywordRow& k, Reading& r) {
       read_row(k, r, r.elec_algo.md, std::optional(r.elec_algo.gs));
       check_elec_algorithm(k.names[0], r.elec_algo.md);
     }},
    {{"ionic_algo", "ions_algo"}, 'I',
     [](const KeywordRow& k, Reading& r) { read_row(k, r, r.i_algo.algorithm, keyword_defaults::ionic_algo); }},
    {{"ionic_eom_algo", "ions_eom_algo"}, 'I',
     [](const KeywordRow& k, Reading& r) { read_row(k, r, r.i_algo.eom, keyword_defaults::ionic_eom_algo); }},
    {{"elec_energy_tol"}, 'F',
     [](const KeywordRow& k, Reading& r) { read_row(k, r, r.elec_algo.elec_energy_tol, keyword_defaults::elec_energy_tol); }},
    {{"elec_charge_tol"}, 'F',
     [](const KeywordRow& k, Reading& r) { read_row(k, r, r.elec_algo.elec_charge_tol, keyword_defaults::elec_charge_tol); }},
    {{"max_elec_iter"}, 'I',
     [](const KeywordRow& k, Reading& r) { read_row(k, r, r.elec_algo.max_elec_iter, keyword_defaults::max_elec_iter); }},
    {{"min_elec_iter"}, 'I',
     [](const KeywordRow& k, Reading& r) { read_row(k, r, r.elec_algo.min_elec_iter, keyword_defaults::min_elec_iter); }},
    {{"sigma"}, 'F',
     [](const KeywordRow& k, Reading& r) {
       read_row(k, r, r.kpt.sigma, keyword_defaults::sigma);
       if (r.kpt.sigma < 0.0)
         input_fatal("sigma = " + value_text(r.kpt.sigma) + " is negative; the smearing width must be 0 or more");
       if (r.kpt.sigma > max_sigma)
         input_fatal("sigma = " + value_text(r.kpt.sigma) + " in file " + r.f.file() +
                     " is out of range; the smearing width must be at most " + value_text(max_sigma) + " eV");
     }},
    {{"cg_restart_freq"}, 'I',
     [](const KeywordRow& k, Reading& r) {
       read_row(k, r, r.i_algo.cg_restart_freq, keyword_defaults::cg_restart_freq);
       check_at_least_one(k.names[0], r.i_algo.cg_restart_freq);
     }},
    {{"elec_start"}, 'I',
     [](const KeywordRow& k, Reading& r) { read_row(k, r, r.elec_algo.elec_start, keyword_defaults::elec_start); }},
    {{"save_wfs"}, 'I',
     [](const KeywordRow& k, Reading& r) { read_row(k, r, r.elec_algo.save_wfs, keyword_defaults::save_wfs); }},
    {{"ions_delta_e"}, 'F',
     [](const KeywordRow& k, Reading& r) { read_row(k, r, r.i_algo.ions_delta_e, keyword_defaults::ions_delta_e); }},
    {{"ions_max_force"}, 'F',
     [](const KeywordRow& k, Reading& r) { read_row(k, r, r.i_algo.ions_max_force, keyword_defaults::ions_max_force); }},
    {{"output_level"}, 'I',
     [](const KeywordRow& k, Reading& r) { read_row(k, r, r.elec_algo.output_level, keyword_defaults::output_level); }},
    {{"eta"}, 'F',
     [](const KeywordRow& k, Reading& r) { read_row(k, r, r.elec_algo.eta, keyword_defaults::eta); }},
    {{"eta_mod_freq"}, 'I',
     [](const KeywordRow& k, Reading& r) { read_row(k, r, r.elec_algo.eta_mod_freq, keyword_defaults::eta_mod_freq); }},
    {{"eta_mod_delay"}, 'I',
     [](const KeywordRow& k, Reading& r) { read_row(k, r, r.elec_algo.eta_mod_delay, keyword_defaults::eta_mod_delay); }},
    {{"eta_mod_frac"}, 'F',
     [](const KeywordRow& k, Reading& r) { read_row(k, r, r.elec_algo.eta_mod_frac, keyword_defaults::eta_mod_frac); }},
    {{"eta_mod_fail_max"}, 'I',
     [](const KeywordRow& k, Reading& r) { read_row(k, r, r.elec_algo.eta_mod_fail_max, keyword_defaults::eta_mod_fail_max); }},
    {{"scc_used"}, 'L',
     [](const KeywordRow& k, Reading& r) { read_row(k, r, r.elec_algo.scc_used, keyword_defaults::scc_used); }},
    {{"charge_mixing"}, 'F',
     [](const KeywordRow& k, Reading& r) { read_row(k, r, r.elec_algo.charge_mixing, keyword_defaults::charge_mixing); }},
    {{"number_of_ionic_steps", "n_steps"}, 'I',
     [](const KeywordRow& k, Reading& r) {
       read_row(k, r, r.i_algo.n_steps, keyword_defaults::number_of_ionic_steps);
       r.i_algo.n_steps = stored_ionic_steps(r.i_algo.n_steps);
       check_relaxation(r.i_algo);
       check_step_count(r.i_algo);
     }},
    {{"dt"}, 'F',
     [](const KeywordRow& k, Reading& r) {
       read_row(k, r, r.i_algo.dt, keyword_defaults::dt);
       r.elec_algo.dt = r.i_algo.dt;
       check_time_step(r.i_algo, r.f.file());
       check_finite_difference_test(r.i_algo, r.f.file());
     }},
    {{"start"}, 'I',
     [](const KeywordRow& k, Reading& r) { read_row(k, r, r.i_algo.start, keyword_defaults::start); }},
    {{"veloc_start"}, 'I',
     [](const KeywordRow& k, Reading& r) {
       read_row(k, r, r.i_algo.init_vel, keyword_defaults::veloc_start);
       check_init_vel(r.i_algo, r.f.file());
     }},
    {{"non_orth_exact"}, 'L',
     [](const KeywordRow& k, Reading& r) { read_row(k, r, r.i_algo.non_orth_exact, keyword_defaults::non_orth_exact); }},
    {{"calc_forces"}, 'L',
     [](const KeywordRow& k, Reading& r) { read_row(k, r, r.i_algo.calc_forces, keyword_defaults::calc_forces); }},
    {{"calc_stress"}, 'L',
     [](const KeywordRow& k, Reading& r) { read_row(k, r, r.i_algo.calc_stress, keyword_defaults::calc_stress); }},
    {{"calc_elocal"}, 'L',
     [](const KeywordRow& k, Reading& r) {
       read_row(k, r, r.i_algo.calc_elocal, keyword_defaults::calc_elocal);
       if (r.i_algo.calc_stress && !r.i_algo.calc_forces) {
         warning_error("calc_forces is forced to T, because calc_stress is", proc_name, module_name);
         r.i_algo.calc_forces = true;
       }
     }},
    {{"ions_dyn_mode", "ionic_dyn_mode", "dyn_mode"}, 'I',
     [](const KeywordRow& k, Reading& r) { read_row(k, r, r.i_algo.ions_dyn_mode, keyword_defaults::ions_dyn_mode); }},
    {{"eigen_vect"}, 'L',
     [](const KeywordRow& k, Reading& r) {
       read_row(k, r, r.elec_algo.eigen_vect, std::optional(r.i_algo.calc_forces));
       if (r.i_algo.n_steps > 0) {
         r.elec_algo.eigen_vect = true;
         r.i_algo.calc_forces = true;
       }
     }},
    {{"number_of_moments", "n_moments"}, 'I',
     [](const KeywordRow& k, Reading& r) { read_row(k, r, r.elec_algo.n_moments, keyword_defaults::number_of_moments); }},
    {{"kpm_emin"}, 'F',
     [](const KeywordRow& k, Reading& r) { read_row(k, r, r.elec_algo.kpm_emin, keyword_defaults::kpm_emin); }},
    {{"kpm_emax"}, 'F',
     [](const KeywordRow& k, Reading& r) { read_row(k, r, r.elec_algo.kpm_emax, keyword_defaults::kpm_emax); }},
    {{"kpm_block_size"}, 'I',
     [](const KeywordRow& k, Reading& r) { read_row(k, r, r.elec_algo.kpm_block_size, keyword_defaults::kpm_block_size); }},
    {{"no_ex"}, 'L',
     [](const KeywordRow& k, Reading& r) { read_row(k, r, r.elec_algo.no_ex, keyword_defaults::no_ex); }},
    {{"kernel"}, 'S',
     [](const KeywordRow& k, Reading& r) {
       std::string kernel(1, r.elec_algo.kernel);
       r.f.read_string(k.names[0], kernel, 1, keyword_defaults::kernel);
       r.elec_algo.kernel = kernel.empty() ? ' ' : kernel[0];
       check_kpm(r.elec_algo);
     }},
    {{"n_h_dup"}, 'I',
     [](const KeywordRow& k, Reading& r) { read_row(k, r, r.n_h_dup, std::optional(n_proc)); }},
    {{"status_output_freq", "save_freq"}, 'I',
     [](const KeywordRow& k, Reading& r) {
       read_row(k, r, r.i_algo.status_output_freq, keyword_defaults::status_output_freq);
       check_at_least_one("status_output_freq (save_freq)", r.i_algo.status_output_freq);
     }},
    {{"pair_pot_used"}, 'L',
     [](const KeywordRow& k, Reading& r) {
       read_row(k, r, r.model.pair_pot_used, std::optional(r.model.pair_pot_used));
       if (is_root) tb_model_check_pair_pot(r.model);
     }},
    {{"ionic_thermostat", "ions_thermostat", "thermostat"}, 'I',
     [](const KeywordRow& k, Reading& r) { read_row(k, r, r.i_algo.thermostat, keyword_defaults::ionic_thermostat); }},
    {{"temperature_seed_1"}, 'I',
     [](const KeywordRow& k, Reading& r) { read_row(k, r, r.i_algo.temperature_seed_1, keyword_defaults::temperature_seed_1); }},
    {{"temperature_seed_2"}, 'I',
     [](const KeywordRow& k, Reading& r) { read_row(k, r, r.i_algo.temperature_seed_2, keyword_defaults::temperature_seed_2); }},
    {{"temp_seed_1"}, 'I',
     [](const KeywordRow& k, Reading& r) {
       read_row(k, r, r.i_algo.temperature_seed_1, std::optional(r.i_algo.temperature_seed_1));
     }},
    {{"temp_seed_2"}, 'I',
     [](const KeywordRow& k, Reading& r) {
       read_row(k, r, r.i_algo.temperature_seed_2, std::optional(r.i_algo.temperature_seed_2));
       check_seed("temperature_seed_1 (temp_seed_1)", r.i_algo.temperature_seed_1, max_seed1);
       check_seed("temperature_seed_2 (temp_seed_2)", r.i_algo.temperature_seed_2, max_seed2);
     }},
    {{"temperature", "temp"}, 'F',
     [](const KeywordRow& k, Reading& r) {
       read_row(k, r, r.i_algo.temperature, keyword_defaults::temperature);
       check_temperature(r.i_algo, r.f.file());
     }},
    {{"ionic_friction", "ions_friction", "friction", "gamma"}, 'F',
     [](const KeywordRow& k, Reading& r) {
       read_row(k, r, r.i_algo.friction, keyword_defaults::ionic_friction);
       check_langevin(r.i_algo);
     }},
    {{"q_nose_ions"}, 'F',
     [](const KeywordRow& k, Reading& r) {
       read_row(k, r, r.i_algo.q_nose_ions, keyword_defaults::q_nose_ions);
       check_nose_hoover(r.i_algo);
     }},
    {{"save_to_file"}, 'S',
     [](const KeywordRow&, Reading& r) { read_status_files(r.f, r.i_algo, r.status_names); }},
    {{"emass"}, 'F',
     [](const KeywordRow& k, Reading& r) { read_row(k, r, r.elec_algo.emass, keyword_defaults::emass); }},
    {{"debug"}, 'I',
     [](const KeywordRow& k, Reading& r) { read_row(k, r, r.debug_level, keyword_defaults::debug); }},
    {{"e_boost"}, 'F',
     [](const KeywordRow& k, Reading& r) { read_row(k, r, r.i_algo.e_boost, keyword_defaults::e_boost); }},
    {{"a_boost"}, 'F',
     [](const KeywordRow& k, Reading& r) { read_row(k, r, r.i_algo.a_boost, keyword_defaults::a_boost); }},
    {{"hyper_md"}, 'L',
     [](const KeywordRow& k, Reading& r) {
       read_row(k, r, r.i_algo.hyper_md, keyword_defaults::hyper_md);
       check_hyper_md(r.i_algo);
     }},
}};

/// A statement as it appears in a message: runs of blanks reduced to one, at
/// most 80 characters.
std::string statement_text(std::string_view statement) {
  std::string t(statement);
  strip(t, 'B');
  if (t.size() > 80) t = t.substr(0, 77) + "...";
  return t;
}

/// A keyword file is text: a control character other than the tab (a NUL of
/// a binary file, a carriage return of a file with CR line ends, which reads
/// as one long line) is refused, naming its line and column.
void check_text(const KeywordFile& f) {
  rewind_unit(f.unit());
  std::string line;
  for (int n = 1; read_line(f.unit(), line); ++n)
    for (std::size_t c = 0; c < line.size(); ++c) {
      const auto code = static_cast<unsigned char>(line[c]);
      if ((code < 32 && code != '\t') || code == 127)
        input_fatal(fmt("(a,i0,a,i0,a,i0,a)", "line ", n, " of file " + f.file() + " holds the control character ",
                        static_cast<int>(code), " at column ", static_cast<int>(c + 1),
                        ": a keyword file is text with LF or CR LF line ends"));
    }
  rewind_unit(f.unit());
}

/// The reading takes only statements that assign a keyword of the table; a
/// statement without "=" or naming another keyword (a typo, say) is ignored,
/// with a warning naming it and its line. A continuation backslash on the
/// last line leaves a statement without its end, which is refused.
void check_statements(const KeywordFile& f) {
  check_text(f);
  std::vector<std::string> known;
  for (const KeywordRow& row : keyword_table)
    for (std::string_view name : row.aliases()) known.push_back(keyword_match_text(name));
  const KeywordDangling dangling =
      for_each_keyword_statement(f.file(), f.unit(), input_chars, [&](std::string_view stmt, int line) {
    const std::string where = fmt("(a,i0,a)", " on line ", line, " of file ") + f.file();
    const std::optional<std::string> keyword = statement_keyword(stmt, input_chars.assign);
    if (!keyword) {
      warning_error("the statement \"" + statement_text(stmt) + "\"" + where +
                        " assigns nothing (no \"=\"); it is ignored",
                    proc_name, module_name);
      return;
    }
    if (std::find(known.begin(), known.end(), *keyword) != known.end()) return;
    const std::string name = statement_text(stmt.substr(0, stmt.find(input_chars.assign)));
    warning_error("unknown keyword \"" + name + "\"" + where + "; the statement is ignored", proc_name,
                  module_name);
  });
  if (dangling.line > 0)
    input_fatal(fmt("(a,i0,a)", "the last line ", dangling.line, " of file ") + f.file() +
                " ends in a continuation backslash: the statement \"" + statement_text(dangling.text) +
                "\" has no end");
}

}  // namespace

std::vector<input_keyword_type> input_keywords() {
  std::vector<input_keyword_type> out;
  for (const KeywordRow& row : keyword_table) {
    const std::span<const std::string_view> names = row.aliases();
    out.push_back({{names.begin(), names.end()}, row.type});
  }
  return out;
}

void read_input(std::string_view file_name, elec_algo_type& elec_algo, ions_algo_type& i_algo,
                tb_model_type& model, kpt_type& kpt, std::string& system_name, double& n_electrons,
                int& n_states, int& n_h_dup, int& debug_level, std::array<std::string, 6>& status_names) {
  TraceScope trace(proc_name, module_name);
  int unit = -1;
  if (is_root) {
    unit = next_free_unit();
    errno = 0;
    if (unit < 0 || !open_unit_read(unit, file_name)) {
      const int io_status = errno != 0 ? errno : EMFILE;
      fatal_error("problems opening file " + std::string(file_name) + "iostat=\n" + std::string(file_name) +
                      ": " + system_reason(io_status),
                  io_status, proc_name, module_name);
    }
  }
  barrier();
  KeywordFile f(file_name, unit);
  if (is_root) check_statements(f);

  Reading r{f, elec_algo, i_algo, model, kpt, system_name, n_electrons, n_states, n_h_dup, debug_level,
            status_names};
  for (const KeywordRow& row : keyword_table) row.read(row, r);

  if (is_root) close_unit(unit);
  barrier();
}

}  // namespace korv
