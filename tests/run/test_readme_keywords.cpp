// The keyword table of the README against the reader of the main keyword file: every setting the
// reader knows is a row of the table with its aliases, type and default, and the table holds no
// other. The table is read from README.md of the source tree.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "core/io_module.hpp"
#include "core/mpi_module.hpp"
#include "model/tb_model_module.hpp"
#include "run/input_module.hpp"
#include "run_files.hpp"
#include "structure/kpt_module.hpp"

namespace korv {
namespace {

using test::write_file;

// ---------------------------------------------------------------------------
// The table of the README
// ---------------------------------------------------------------------------

/// One row of the keyword table: | `keyword` | `alias`, ... | type | default | meaning |.
struct ReadmeRow {
  std::vector<std::string> names;  ///< the keyword, then its aliases
  std::string type;                ///< string, integer, real or logical
  std::string default_text;        ///< the default cell as written
  int line = 0;                    ///< line of README.md
};

std::string trim(std::string s) {
  const auto b = s.find_first_not_of(' ');
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(' ') - b + 1);
}

/// The texts between backticks of a cell, in order.
std::vector<std::string> quoted_words(const std::string& cell) {
  std::vector<std::string> out;
  for (std::size_t at = cell.find('`'); at != std::string::npos;) {
    const std::size_t end = cell.find('`', at + 1);
    if (end == std::string::npos) break;
    out.push_back(cell.substr(at + 1, end - at - 1));
    at = cell.find('`', end + 1);
  }
  return out;
}

/// The rows of the keyword tables: the table lines that begin with a quoted
/// keyword, from the heading of the keyword section to the next heading.
std::vector<ReadmeRow> readme_keyword_rows(std::istream& in, std::string_view heading) {
  std::vector<ReadmeRow> rows;
  bool inside = false;
  std::string line;
  for (int n = 1; std::getline(in, line); ++n) {
    if (line.rfind("#", 0) == 0) {
      inside = trim(line) == heading;
      continue;
    }
    if (!inside || line.rfind("| `", 0) != 0) continue;
    std::vector<std::string> cells;
    std::stringstream cs(line.substr(1));
    for (std::string cell; std::getline(cs, cell, '|');) cells.push_back(trim(cell));
    EXPECT_EQ(cells.size(), 5u) << "README.md line " << n << ": " << line;
    if (cells.size() < 4) continue;
    ReadmeRow row;
    row.line = n;
    const std::vector<std::string> keyword = quoted_words(cells[0]);
    EXPECT_EQ(keyword.size(), 1u) << "README.md line " << n << ": one keyword per row";
    row.names = keyword;
    for (const std::string& alias : quoted_words(cells[1])) row.names.push_back(alias);
    row.type = cells[2];
    row.default_text = cells[3];
    rows.push_back(row);
  }
  return rows;
}

constexpr std::string_view keyword_heading = "### RADUZI: the keywords";

std::vector<ReadmeRow> readme_rows() {
  std::ifstream in(std::string(KORV_SOURCE_DIR) + "/README.md");
  EXPECT_TRUE(in.good()) << "README.md not found in " << KORV_SOURCE_DIR;
  return readme_keyword_rows(in, keyword_heading);
}

// ---------------------------------------------------------------------------
// The settings the reader fills
// ---------------------------------------------------------------------------

/// Everything read_input writes.
struct Settings {
  elec_algo_type elec;
  ions_algo_type ions;
  tb_model_type model;
  kpt_type kpt;
  std::string system_name;
  double n_electrons = 0.0;
  int n_states = 0;
  int n_h_dup = 0;
  int debug_level = 0;
  std::array<std::string, 6> names;
};

/// A setting's value; the alternative is the type the README must give.
using Value = std::variant<std::string, int, double, bool>;

/// The type names of the README for the alternatives of Value.
constexpr std::array<std::string_view, 4> type_names = {"string", "integer", "real", "logical"};

std::string text(const Value& v) {
  std::ostringstream s;
  std::visit([&](const auto& x) { s << x; }, v);
  return s.str();
}

/// The value of every setting, by its keyword (the first name of its row).
const std::map<std::string, std::function<Value(const Settings&)>, std::less<>>& settings() {
  using S = const Settings&;
  static const std::map<std::string, std::function<Value(const Settings&)>, std::less<>> m = {
      {"system_name", [](S s) -> Value { return s.system_name; }},
      {"r_cut", [](S s) -> Value { return s.model.r_cut_max; }},
      {"lo_rad", [](S s) -> Value { return s.elec.lo_rad; }},
      {"nh", [](S s) -> Value { return s.elec.nh; }},
      {"elec_gs_algo", [](S s) -> Value { return s.elec.gs; }},
      {"number_of_electrons", [](S s) -> Value { return s.n_electrons; }},
      {"number_of_states", [](S s) -> Value { return s.n_states; }},
      {"ns_extra", [](S s) -> Value { return s.elec.ns_extra; }},
      {"elec_md_algo", [](S s) -> Value { return s.elec.md; }},
      {"ionic_algo", [](S s) -> Value { return s.ions.algorithm; }},
      {"ionic_eom_algo", [](S s) -> Value { return s.ions.eom; }},
      {"elec_energy_tol", [](S s) -> Value { return s.elec.elec_energy_tol; }},
      {"elec_charge_tol", [](S s) -> Value { return s.elec.elec_charge_tol; }},
      {"max_elec_iter", [](S s) -> Value { return s.elec.max_elec_iter; }},
      {"min_elec_iter", [](S s) -> Value { return s.elec.min_elec_iter; }},
      {"sigma", [](S s) -> Value { return s.kpt.sigma; }},
      {"cg_restart_freq", [](S s) -> Value { return s.ions.cg_restart_freq; }},
      {"elec_start", [](S s) -> Value { return s.elec.elec_start; }},
      {"save_wfs", [](S s) -> Value { return s.elec.save_wfs; }},
      {"ions_delta_e", [](S s) -> Value { return s.ions.ions_delta_e; }},
      {"ions_max_force", [](S s) -> Value { return s.ions.ions_max_force; }},
      {"output_level", [](S s) -> Value { return s.elec.output_level; }},
      {"eta", [](S s) -> Value { return s.elec.eta; }},
      {"eta_mod_freq", [](S s) -> Value { return s.elec.eta_mod_freq; }},
      {"eta_mod_delay", [](S s) -> Value { return s.elec.eta_mod_delay; }},
      {"eta_mod_frac", [](S s) -> Value { return s.elec.eta_mod_frac; }},
      {"eta_mod_fail_max", [](S s) -> Value { return s.elec.eta_mod_fail_max; }},
      {"scc_used", [](S s) -> Value { return s.elec.scc_used; }},
      {"charge_mixing", [](S s) -> Value { return s.elec.charge_mixing; }},
      // An absent step count is stored as -1, as a count of 0 is.
      {"number_of_ionic_steps", [](S s) -> Value { return s.ions.n_steps == -1 ? 0 : s.ions.n_steps; }},
      {"dt", [](S s) -> Value { return s.ions.dt; }},
      {"start", [](S s) -> Value { return s.ions.start; }},
      {"veloc_start", [](S s) -> Value { return s.ions.init_vel; }},
      {"non_orth_exact", [](S s) -> Value { return s.ions.non_orth_exact; }},
      {"calc_forces", [](S s) -> Value { return s.ions.calc_forces; }},
      {"calc_stress", [](S s) -> Value { return s.ions.calc_stress; }},
      {"calc_elocal", [](S s) -> Value { return s.ions.calc_elocal; }},
      {"ions_dyn_mode", [](S s) -> Value { return s.ions.ions_dyn_mode; }},
      {"eigen_vect", [](S s) -> Value { return s.elec.eigen_vect; }},
      {"number_of_moments", [](S s) -> Value { return s.elec.n_moments; }},
      {"kpm_emin", [](S s) -> Value { return s.elec.kpm_emin; }},
      {"kpm_emax", [](S s) -> Value { return s.elec.kpm_emax; }},
      {"kpm_block_size", [](S s) -> Value { return s.elec.kpm_block_size; }},
      {"no_ex", [](S s) -> Value { return s.elec.no_ex; }},
      {"kernel", [](S s) -> Value { return std::string(1, s.elec.kernel); }},
      {"n_h_dup", [](S s) -> Value { return s.n_h_dup; }},
      {"status_output_freq", [](S s) -> Value { return s.ions.status_output_freq; }},
      {"pair_pot_used", [](S s) -> Value { return s.model.pair_pot_used; }},
      {"ionic_thermostat", [](S s) -> Value { return s.ions.thermostat; }},
      {"temperature_seed_1", [](S s) -> Value { return s.ions.temperature_seed_1; }},
      {"temperature_seed_2", [](S s) -> Value { return s.ions.temperature_seed_2; }},
      {"temp_seed_1", [](S s) -> Value { return s.ions.temperature_seed_1; }},
      {"temp_seed_2", [](S s) -> Value { return s.ions.temperature_seed_2; }},
      {"temperature", [](S s) -> Value { return s.ions.temperature; }},
      {"ionic_friction", [](S s) -> Value { return s.ions.friction; }},
      {"q_nose_ions", [](S s) -> Value { return s.ions.q_nose_ions; }},
      // The selected status files, by the names of their kinds.
      {"save_to_file",
       [](S s) -> Value {
         std::string kinds;
         constexpr std::array<std::pair<int, std::string_view>, 6> bits = {{{status_pos_bit, "POS"},
                                                                            {status_ene_bit, "ENE"},
                                                                            {status_vel_bit, "VEL"},
                                                                            {status_for_bit, "FOR"},
                                                                            {status_eig_bit, "EIG"},
                                                                            {status_eloc_bit, "ELOC"}}};
         for (const auto& [bit, name] : bits)
           if (s.ions.status_file_mask & bit) kinds += (kinds.empty() ? "" : " ") + std::string(name);
         return kinds;
       }},
      {"emass", [](S s) -> Value { return s.elec.emass; }},
      {"debug", [](S s) -> Value { return s.debug_level; }},
      {"e_boost", [](S s) -> Value { return s.ions.e_boost; }},
      {"a_boost", [](S s) -> Value { return s.ions.a_boost; }},
      {"hyper_md", [](S s) -> Value { return s.ions.hyper_md; }},
  };
  return m;
}

/// The model as the parameter file leaves it before the keyword file is read.
tb_model_type parameter_file_model(double r_cut, bool pair_pot) {
  tb_model_type m;
  m.n_species = 1;
  m.n_pairs = 1;
  m.param = Array<tb_param_type, 1>(1);
  m.param(1).rc = r_cut;
  m.r_cut_max = r_cut;
  m.core_radii_read = true;
  m.pair_pot_used = pair_pot;
  return m;
}

class ReadmeKeywords : public test::RunFilesTest {
 protected:
  /// The settings read from a keyword file of `text`, after a parameter file
  /// with the cut-off radius `r_cut` and the pair-potential flag `pair_pot`.
  static Settings read(const std::string& text, double r_cut = 4.5, bool pair_pot = false) {
    write_file("RADUZI", text);
    Settings s;
    s.model = parameter_file_model(r_cut, pair_pot);
    read_input("RADUZI", s.elec, s.ions, s.model, s.kpt, s.system_name, s.n_electrons, s.n_states, s.n_h_dup,
               s.debug_level, s.names);
    return s;
  }

  /// The value of the setting of `keyword`.
  static Value value(const Settings& s, std::string_view keyword) {
    const auto it = settings().find(keyword);
    if (it == settings().end()) {
      ADD_FAILURE() << "no value known for the keyword " << keyword;
      return std::string();
    }
    return it->second(s);
  }
};

/// The literal of a default cell: one quoted word and nothing else.
std::optional<std::string> literal(const std::string& cell) {
  if (cell.size() < 2 || cell.front() != '`' || cell.back() != '`') return std::nullopt;
  const std::string inner = cell.substr(1, cell.size() - 2);
  if (inner.find('`') != std::string::npos) return std::nullopt;
  return inner;
}

/// The keyword of a default written as "value of `keyword`".
std::optional<std::string> chained(const std::string& cell) {
  constexpr std::string_view lead = "value of `";
  if (cell.rfind(lead, 0) != 0 || cell.back() != '`') return std::nullopt;
  return cell.substr(lead.size(), cell.size() - lead.size() - 1);
}

/// A literal of the README as a value of the type of `like`.
Value parse_literal(const std::string& lit, const Value& like) {
  switch (like.index()) {
    case 1:
      return std::stoi(lit);
    case 2:
      return std::stod(lit);
    case 3:
      return lit == "T";
    default:
      return lit;
  }
}

/// A value other than `v` of the same type, as keyword-file text.
std::string other_value(const Value& v) {
  switch (v.index()) {
    case 1:
      return std::to_string(std::get<int>(v) + 1);
    case 2:
      return text(std::get<double>(v) + 1.5);
    case 3:
      return std::get<bool>(v) ? "F" : "T";
    default:
      return "other";
  }
}

/// The names of `of` that are not in `in`, in one line.
std::string missing(const std::vector<std::string>& of, const std::vector<std::string>& in) {
  std::string out;
  for (const std::string& name : of)
    if (std::find(in.begin(), in.end(), name) == in.end()) out += (out.empty() ? "" : " ") + name;
  return out;
}

TEST_F(ReadmeKeywords, TableNamesEverySettingOnce) {
  std::vector<std::string> in_readme;
  for (const ReadmeRow& row : readme_rows()) in_readme.push_back(row.names.front());
  std::vector<std::string> known;
  for (const auto& [keyword, get] : settings()) known.push_back(keyword);
  std::sort(in_readme.begin(), in_readme.end());
  EXPECT_EQ(std::adjacent_find(in_readme.begin(), in_readme.end()), in_readme.end())
      << "a keyword in two rows";
  EXPECT_EQ(missing(known, in_readme), "") << "settings without a row in README.md";
  EXPECT_EQ(missing(in_readme, known), "") << "rows of README.md that name no setting";
}

/// The type names of the README for the value types of the reader's table.
std::string_view type_name(char type) {
  switch (type) {
    case 'I':
      return "integer";
    case 'F':
      return "real";
    case 'L':
      return "logical";
    default:
      return "string";
  }
}

TEST_F(ReadmeKeywords, RowsAreThoseOfTheReadersTable) {
  const std::vector<input_keyword_type> reader = input_keywords();
  const std::vector<ReadmeRow> readme = readme_rows();
  std::vector<std::string> reader_keywords, readme_keywords;
  for (const input_keyword_type& k : reader) reader_keywords.emplace_back(k.names.front());
  for (const ReadmeRow& row : readme) readme_keywords.push_back(row.names.front());
  EXPECT_EQ(missing(reader_keywords, readme_keywords), "")
      << "settings of the reader without a row in README.md";
  EXPECT_EQ(missing(readme_keywords, reader_keywords), "") << "rows of README.md the reader does not know";
  for (const input_keyword_type& k : reader) {
    const auto row = std::find_if(readme.begin(), readme.end(),
                                  [&](const ReadmeRow& r) { return r.names.front() == k.names.front(); });
    if (row == readme.end()) continue;
    SCOPED_TRACE("README.md line " + std::to_string(row->line) + ": " + row->names.front());
    // The same aliases in the order the reader takes them (the last one given wins).
    EXPECT_EQ(row->names, std::vector<std::string>(k.names.begin(), k.names.end()));
    EXPECT_EQ(row->type, type_name(k.type));
  }
}

TEST_F(ReadmeKeywords, AliasesSetTheirSetting) {
  const Settings empty = read("");
  for (const ReadmeRow& row : readme_rows()) {
    const std::string& keyword = row.names.front();
    const std::string given = other_value(value(empty, keyword));
    for (std::size_t a = 1; a < row.names.size(); ++a) {
      SCOPED_TRACE("README.md line " + std::to_string(row.line) + ": " + row.names[a] + " = " + given);
      // A Nose mass, so that a thermostat number of 1 is a setting the reader takes.
      const Settings s = read(row.names[a] + " = " + given + "\nq_nose_ions = 10.0\n");
      EXPECT_NE(value(s, keyword), value(empty, keyword)) << row.names[a] << " does not set " << keyword;
      EXPECT_EQ(text(value(s, keyword)), given);
    }
  }
}

TEST_F(ReadmeKeywords, TypesAndDefaultsAreThoseTheReaderGives) {
  const Settings empty = read("");
  for (const ReadmeRow& row : readme_rows()) {
    const std::string& keyword = row.names.front();
    SCOPED_TRACE("README.md line " + std::to_string(row.line) + ": " + keyword);
    const Value v = value(empty, keyword);
    EXPECT_EQ(row.type, type_names[v.index()]);
    if (const auto lit = literal(row.default_text)) {
      EXPECT_EQ(parse_literal(*lit, v), v) << "README default " << *lit << ", read " << text(v);
    } else if (const auto from = chained(row.default_text)) {
      // The default follows the other setting when that one is given.
      const std::string given = other_value(value(empty, *from));
      const Settings s = read(*from + " = " + given);
      EXPECT_EQ(value(s, keyword), value(s, *from)) << *from << " = " << given;
      EXPECT_NE(value(s, keyword), v) << *from << " = " << given << " leaves " << keyword << " as it was";
    } else if (keyword == "r_cut") {
      // The largest cut-off radius of the parameter file.
      EXPECT_EQ(value(read("", 6.25), keyword), Value(6.25));
    } else if (keyword == "pair_pot_used") {
      // The flag of the parameter file's header.
      EXPECT_EQ(value(read("", 4.5, true), keyword), Value(true));
      EXPECT_EQ(value(read("", 4.5, false), keyword), Value(false));
    } else if (keyword == "n_h_dup") {
      EXPECT_EQ(v, Value(n_proc));
    } else if (keyword == "save_to_file") {
      EXPECT_EQ(quoted_words(row.default_text), (std::vector<std::string>{"POS", "ENE"}));
      EXPECT_EQ(v, Value(std::string("POS ENE")));
    } else {
      ADD_FAILURE() << "the default \"" << row.default_text << "\" is not checked";
    }
  }
}

/// Keywords whose setting is not a field of a settings record: the run's
/// counts and name, the model's radius and flag, the process groups and the
/// trace level.
bool outside_records(std::string_view keyword) {
  constexpr std::array<std::string_view, 7> others = {
      "system_name", "r_cut", "number_of_electrons", "number_of_states", "n_h_dup", "pair_pot_used", "debug"};
  return std::find(others.begin(), others.end(), keyword) != others.end();
}

// The settings records as they start, before any keyword file is read, hold
// the defaults of the README too: the modules that take a record without a
// keyword file behind it (tests, the benchmark) see the settings of an empty
// file.
TEST_F(ReadmeKeywords, SettingsRecordsStartWithTheDefaults) {
  const Settings records;
  const Settings empty = read("");
  for (const ReadmeRow& row : readme_rows()) {
    const std::string& keyword = row.names.front();
    if (outside_records(keyword)) continue;
    SCOPED_TRACE("README.md line " + std::to_string(row.line) + ": " + keyword);
    const Value v = value(records, keyword);
    if (const auto lit = literal(row.default_text)) {
      EXPECT_EQ(parse_literal(*lit, v), v) << "README default " << *lit << ", record " << text(v);
    } else if (const auto from = chained(row.default_text)) {
      // A default that follows a setting of the model is set when the file is read.
      if (outside_records(*from)) continue;
      EXPECT_EQ(v, value(records, *from)) << "the record's " << keyword << " is not its " << *from;
    } else if (keyword == "save_to_file") {
      EXPECT_EQ(v, Value(std::string("POS ENE")));
    } else {
      ADD_FAILURE() << "the default \"" << row.default_text << "\" is not checked";
    }
    EXPECT_EQ(v, value(empty, keyword)) << "the record and an empty keyword file differ";
  }
  // The copy of the time step in the electronic settings.
  EXPECT_EQ(records.elec.dt, records.ions.dt);
  EXPECT_EQ(empty.elec.dt, records.elec.dt);
}

}  // namespace
}  // namespace korv
