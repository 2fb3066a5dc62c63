// The program run end to end on the examples in scratch directories: start-up order, output
// files and their layout, the printed forces and stress against central differences of the printed
// energy, reruns and the fatal paths.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <iomanip>
#include <sstream>
#include <string>
#include <vector>

#include "core/error_module.hpp"
#include "core/io_module.hpp"
#include "core/pdist_module.hpp"
#include "groundstate/eig_forces_module.hpp"
#include "groundstate/eig_state_module.hpp"
#include "groundstate/electrons_module.hpp"
#include "hamiltonian/hamiltonian_module.hpp"
#include "model/scc_model_module.hpp"
#include "model/tb_model_module.hpp"
#include "neighbours/box_module.hpp"
#include "neighbours/pbc_module.hpp"
#include "run/input_module.hpp"
#include "run/system_def_module.hpp"
#include "run_setup.hpp"
#include "scratch_dir.hpp"
#include "structure/ions_module.hpp"
#include "structure/kpt_module.hpp"
#include "text_patterns.hpp"

namespace korv {
namespace {

namespace fs = std::filesystem;
using test::copy_example;
using test::count_matching;
using test::prepend_keywords;
using test::read_file;
using test::read_lines;
using test::run_command;
using test::ScratchDir;
using test::write_file;

using Lines = std::vector<std::string>;

const fs::path examples_dir = fs::path(KORV_SOURCE_DIR) / "examples";

int run_korv(std::string& out) { return run_command(KORV_EXE, out); }

/// Index of the only line matching `re`; fails the test when there is not exactly one.
std::size_t only_line(const Lines& lines, const test::Pattern& re, const std::string& what) {
  std::size_t found = lines.size();
  int n = 0;
  for (std::size_t i = 0; i < lines.size(); ++i)
    if (test::contains(lines[i], re)) {
      found = i;
      ++n;
    }
  EXPECT_EQ(n, 1) << what;
  return found;
}

/// The value of the free-form line "<label>   Energy = <value>  eV" of the main output.
double energy_line(const Lines& lines, const std::string& label) {
  const test::Pattern re("^  " + label + " +Energy = +(\\S+) +eV$");
  const std::size_t i = only_line(lines, re, label);
  if (i >= lines.size()) return std::nan("");
  return std::stod(re.groups_of_search(lines[i]).value()[1]);
}

/// Values of one run as printed in "OUTKORV".
struct Printed {
  double e_pot = 0.0;
  double e_ref = 0.0;
  std::vector<Vec3> forces;
  std::vector<double> stress;  // row by row, empty without stress
};

Printed parse_outkorv(const Lines& out, int n_ions, bool with_stress) {
  Printed p;
  p.e_pot = energy_line(out, "Potential");
  p.e_ref = energy_line(out, "Atomic");
  const std::size_t h =
      only_line(out, "^ Type +Cartesian Coordinates +Forces \\(eV/Ang\\) +Frz$", "force table");
  if (h >= out.size()) return p;
  // Rows "(i2,3f11.4,3f13.8,1x,3a)".
  for (int i = 1; i <= n_ions; ++i) {
    const std::string& row = out[h + static_cast<std::size_t>(i)];
    EXPECT_TRUE(test::matches(row, "^[ 0-9]{2}( {0,5}-?\\d+\\.\\d{4}){3}( {0,4}-?\\d+\\.\\d{8}){3} [ F]{3}$"))
        << row;
    p.forces.push_back(
        {std::stod(row.substr(35, 13)), std::stod(row.substr(48, 13)), std::stod(row.substr(61, 13))});
  }
  if (with_stress) {
    const std::size_t s = only_line(out, "^  Stress: +Cartesian$", "stress block");
    for (std::size_t r = 1; r <= 3 && s + r < out.size(); ++r) {
      std::istringstream in(out[s + r]);
      double v;
      while (in >> v) p.stress.push_back(v);
    }
    EXPECT_EQ(p.stress.size(), 9u);
  }
  return p;
}

/// What a run of the program leaves: exit status, standard output and the main files.
struct RunResult {
  int status = -1;
  std::string stdout_text;
  Lines outkorv, errkorv, timings;
};

RunResult run_here() {
  RunResult r;
  r.status = run_korv(r.stdout_text);
  r.outkorv = read_lines("OUTKORV");
  r.errkorv = read_lines("ERRKORV");
  r.timings = read_lines("timings");
  return r;
}

/// Copies the example into the current directory, puts `keywords` (when
/// given) before its own and runs the program there.
RunResult run_example(const std::string& name, const std::string& keywords = "") {
  copy_example(name);
  if (!keywords.empty()) prepend_keywords(keywords);
  return run_here();
}

constexpr int header_lines = 23;

void expect_header(const Lines& f, const std::string& name) {
  ASSERT_GE(f.size(), static_cast<std::size_t>(header_lines)) << name;
  std::string padded = name;
  padded.resize(10, ' ');
  EXPECT_TRUE(test::matches(
      f[0], "File Name: = " + padded + "   Program Executed on: \\d\\d/\\d\\d/\\d\\d,  at: \\d\\d:\\d\\d"))
      << f[0];
  EXPECT_EQ(f[1], std::string(80, '='));
  EXPECT_EQ(f[17], std::string(80, '='));
  EXPECT_EQ(f[18], "   THIS IS THE SERIAL VERSION");
  EXPECT_EQ(f[22], std::string(80, '='));
}

/// The footer; its first line may follow text that a stop left unfinished.
void expect_footer(const Lines& f) {
  ASSERT_GE(f.size(), 3u);
  EXPECT_TRUE(
      test::contains(f[f.size() - 3], "    Program Terminated on: \\d\\d/\\d\\d/\\d\\d,  at: \\d\\d:\\d\\d$"))
      << f[f.size() - 3];
  EXPECT_EQ(f[f.size() - 2], "");
  EXPECT_EQ(f.back(), " -- KORV end --");
}

// ---------------------------------------------------------------------------
// Start-up order
// ---------------------------------------------------------------------------

struct TraceEvent {
  bool entering;
  int depth;
  std::string name;  // module:procedure
};

std::vector<TraceEvent> trace_events(const std::string& text, std::vector<std::string>* plain = nullptr) {
  std::vector<TraceEvent> ev;
  std::istringstream in(text);
  std::string line;
  const test::Pattern re("(\\.*)(Entering|Leaving) (\\S+) on PE= +0$");
  while (std::getline(in, line)) {
    if (const auto m = re.groups_of_search(line))
      ev.push_back({(*m)[2] == "Entering", static_cast<int>((*m)[1].length()), (*m)[3]});
    else if (plain)
      plain->push_back(line);
  }
  return ev;
}

TEST(EndToEnd, StartUpOrderTracesWithDebugOne) {
  ScratchDir dir;
  const RunResult r = run_example("si8", "debug = 1");
  ASSERT_EQ(r.status, 0) << read_file("ERRKORV");
  const std::string& out = r.stdout_text;
  const std::vector<TraceEvent> ev = trace_events(out);
  ASSERT_FALSE(ev.empty());

  // Every entry has its exit at the same depth, nested properly; the main
  // program's pair is outermost.
  std::vector<std::string> stack;
  for (const TraceEvent& e : ev) {
    if (e.entering) {
      EXPECT_EQ(e.depth, static_cast<int>(stack.size())) << e.name;
      stack.push_back(e.name);
    } else {
      ASSERT_FALSE(stack.empty()) << e.name;
      EXPECT_EQ(stack.back(), e.name);
      stack.pop_back();
      EXPECT_EQ(e.depth, static_cast<int>(stack.size())) << e.name;
    }
  }
  EXPECT_TRUE(stack.empty());
  EXPECT_EQ(ev.front().name, "main_korv:main_korv");
  EXPECT_EQ(ev.back().name, "main_korv:main_korv");

  // The start-up order, each step at its depth: (depth, module:procedure) as a
  // subsequence of the entries. The positions file and the parameter file are
  // read before the keyword file sets the trace level, so they do not trace.
  const std::vector<std::pair<int, std::string>> order = {
      {1, "system_def_module:init_system_ions"},   {2, "box_module:box_init"},
      {2, "box_module:box_calc_ic_list"},          {2, "box_module:box_calc_sb_list"},
      {2, "box_module:box_ions_fill_sb"},          {2, "ions_module:ions_init"},
      {2, "pbc_module:pbc_calc_max_nn"},           {2, "pbc_module:pbc_init_nn_lists"},
      {1, "kpt_module:kpt_read_and_allocate"},     {1, "system_def_module:init_system_elec"},
      {2, "hamiltonian_module:hamiltonian_init"},  {2, "kpt_module:kpt_init_phase"},
      {2, "system_def_module:init_elec_dim"},      {2, "eig_state_module:eig_state_allocate"},
      {1, "tb_model_module:tb_model_print_param"}, {1, "ions_dyn_module:ions_main_loop"},
      {2, "ions_dyn_module:ions_static"},          {3, "box_module:box_ions_fill_sb"},
      {3, "pbc_module:pbc_init_nn_lists"},         {3, "kpt_module:kpt_reinit_phase"},
      {3, "kpt_module:kpt_calc_phase_factors"},    {3, "gs_module:gs_calc"},
      {3, "forces_module:calc_ionic_forces"},      {3, "ions_module:ions_calc_energies"},
      {3, "output_module:print_system_status"},
  };
  std::size_t next = 0;
  for (const TraceEvent& e : ev)
    if (next < order.size() && e.entering && e.depth == order[next].first && e.name == order[next].second)
      ++next;
  EXPECT_EQ(next, order.size()) << "start-up step not found in order: "
                                << (next < order.size() ? order[next].second : "");
  // Nothing else runs at the main program's level but the steps above, the
  // reports of the settings summary and the ionic loop.
  for (const TraceEvent& e : ev)
    if (e.entering && e.depth == 1) {
      const bool known = std::any_of(order.begin(), order.end(),
                                     [&](const auto& o) { return o.first == 1 && o.second == e.name; }) ||
                         e.name == "ions_module:ions_print" || e.name == "kpt_module:kpt_print";
      EXPECT_TRUE(known) << e.name;
    }

  // The neighbour-list size line comes between the sizing and the filling of
  // the lists, and goes to standard output only.
  const std::size_t max_nn = out.find("..Leaving pbc_module:pbc_calc_max_nn");
  const std::size_t line = out.find(" After pbc_calc_max_nn, max_n_nn=            7\n");
  const std::size_t fill = out.find("..Entering pbc_module:pbc_init_nn_lists");
  ASSERT_NE(line, std::string::npos) << out;
  EXPECT_LT(max_nn, line);
  EXPECT_LT(line, fill);
  EXPECT_EQ(read_file("OUTKORV").find("After pbc_calc_max_nn"), std::string::npos);
}

// The kernel-polynomial state is built at set-up when either algorithm
// selects it; its ground-state step is refused, the diagonalisation one runs.
TEST(EndToEnd, KernelPolynomialStateIsSetUpWhenSelected) {
  struct Case {
    std::string keywords;
    bool diagonalisation;
  };
  for (const Case& c :
       {Case{"elec_gs_algo = 4\ndebug = 1", false}, Case{"elec_md_algo = 4\ndebug = 1", true}}) {
    ScratchDir dir;
    const RunResult r = run_example("cluster", c.keywords);
    const std::vector<TraceEvent> ev = trace_events(r.stdout_text);
    std::vector<std::string> set_up;
    for (const TraceEvent& e : ev)
      if (e.entering && e.depth == 2 &&
          (e.name.rfind("kpm_module:", 0) == 0 || e.name == "eig_state_module:eig_state_allocate"))
        set_up.push_back(e.name);
    std::vector<std::string> expected = {"kpm_module:kpm_state_alloc", "kpm_module:kpm_state_init"};
    if (c.diagonalisation) expected.insert(expected.begin(), "eig_state_module:eig_state_allocate");
    EXPECT_EQ(set_up, expected) << c.keywords;
    if (c.diagonalisation) {
      EXPECT_EQ(r.status, 0) << read_file("ERRKORV");
    } else {
      EXPECT_NE(r.status, 0);
      const std::string err = read_file("ERRKORV");
      EXPECT_NE(err.find("FIX CALL TO TB_HS_CALC FIRST"), std::string::npos) << err;
    }
  }
}

TEST(EndToEnd, DefaultTraceLevelPrintsOnlyTheMainProgramPair) {
  ScratchDir dir;
  const RunResult r = run_example("cluster");
  ASSERT_EQ(r.status, 0) << read_file("ERRKORV");
  const std::vector<TraceEvent> ev = trace_events(r.stdout_text);
  ASSERT_EQ(ev.size(), 2u) << r.stdout_text;
  EXPECT_EQ(ev[0].name, "main_korv:main_korv");
  EXPECT_EQ(ev[0].depth, 0);
  EXPECT_EQ(ev[1].name, "main_korv:main_korv");
  EXPECT_FALSE(ev[1].entering);
}

// ---------------------------------------------------------------------------
// Output files and their layout
// ---------------------------------------------------------------------------

struct ExampleCase {
  std::string name;
  int n_species;
  int n_ions;
  int n_orbitals;  // summed over the ions
  int n_states;
  double n_electrons;
  int n_kpt;
  bool smeared;
  bool stress;    // calc_stress
  bool elocal;    // calc_elocal
  bool pair_pot;  // the model has a repulsive pair potential
};

void PrintTo(const ExampleCase& c, std::ostream* os) { *os << c.name; }

const ExampleCase examples[] = {
    // 8 Si with s and p orbitals, 4 valence electrons each; a 2x2x2 grid keeps 4 points.
    {"si8", 1, 8, 32, 24, 32.0, 4, true, true, false, false},
    // 4 Ti (s, p, d: 9 orbitals, 4 electrons) and 4 C (s, p: 4 orbitals, 4 electrons); Gamma only.
    {"cluster", 2, 8, 52, 20, 32.0, 1, false, false, true, true},
};

class Example : public ::testing::TestWithParam<ExampleCase> {};

TEST_P(Example, RunFilesAndTheirLayout) {
  const ExampleCase& c = GetParam();
  ScratchDir dir;
  const RunResult r = run_example(c.name);
  ASSERT_EQ(r.status, 0) << read_file("ERRKORV");

  // A static run writes the run files and the configuration, no status files
  // and no wave functions.
  for (const char* f : {"OUTKORV", "ERRKORV", "timings", "POSCONT"}) EXPECT_TRUE(fs::exists(f)) << f;
  for (const char* f : {"POS", "ENE", "VEL", "FOR", "EIG", "ELOC", "WFS", "POSCONT.001"})
    EXPECT_FALSE(fs::exists(f)) << f;

  // Header and footer; the error file holds its header and nothing else.
  expect_header(r.outkorv, "OUTKORV");
  expect_footer(r.outkorv);
  expect_header(r.errkorv, "ERRKORV");
  EXPECT_EQ(r.errkorv.size(), static_cast<std::size_t>(header_lines)) << read_file("ERRKORV");

  // Settings summary.
  const Lines& o = r.outkorv;
  auto has = [&](const std::string& text) { return std::find(o.begin(), o.end(), text) != o.end(); };
  EXPECT_EQ(count_matching(o, "^ Element : "), c.n_species);
  auto i4 = [](int v, int w = 4) {
    std::ostringstream s;
    s << std::setw(w) << v;
    return s.str();
  };
  EXPECT_TRUE(has("Running on    1 processors"));
  EXPECT_TRUE(has("Number of species = " + i4(c.n_species)));
  EXPECT_TRUE(has("Total number of ions    = " + i4(c.n_ions)));
  EXPECT_TRUE(has("Number of states        = " + i4(c.n_states)));
  {
    std::ostringstream s;
    s << "Number of electrons     = " << std::fixed << std::setprecision(4) << std::setw(10) << c.n_electrons;
    EXPECT_TRUE(has(s.str())) << s.str();
  }
  EXPECT_TRUE(has("Number of basis fcts    = " + i4(c.n_orbitals, 6)));
  EXPECT_TRUE(has("Number of k-points      = " + i4(c.n_kpt)));
  EXPECT_TRUE(has("Hamiltonian duplication =    1"));
  EXPECT_TRUE(has(" Ions will remain fixed."));
  EXPECT_TRUE(has("   The initial electronic groundstate will be calculated using diagonalization."));
  EXPECT_EQ(count_matching(o, "During MD"), 0);
  const std::size_t summary = only_line(o, "^={15}PARAMETERS OF THE CALCULATION={15}$", "parameters banner");

  // Static status output after the summary: the energies once each, the
  // repulsive and tight-binding lines only with a pair potential.
  const std::size_t pot = only_line(o, "^  Potential +Energy = ", "potential energy");
  EXPECT_LT(summary, pot);
  for (const char* label : {"^  Fermi +Energy = ", "^  Energy gap +=", "^  Atomic +Energy = "})
    EXPECT_EQ(count_matching(o, label), 1) << label;
  for (const char* label : {"^  Repulsive +Energy = ", "^  Tight-binding +Energy = "})
    EXPECT_EQ(count_matching(o, label), c.pair_pot ? 1 : 0) << label;
  if (c.pair_pot) {
    const double e_tb = energy_line(o, "Tight-binding");
    const double e_rep = energy_line(o, "Repulsive");
    EXPECT_NEAR(e_tb + e_rep, energy_line(o, "Potential"), 1e-9);
  }

  // Eigenvalue report: one table per k-point with one row per state.
  EXPECT_EQ(count_matching(o, "^fermi level :  "), 1);
  const test::Pattern row(c.smeared ? "^ *\\d+ +-?\\d+\\.\\d{10} +\\d\\.\\d{10}$"
                                    : "^ *\\d+ +-?\\d+\\.\\d{10}$");
  int tables = 0;
  for (std::size_t i = 0; i < o.size(); ++i)
    if (o[i].rfind("K-point # ", 0) == 0) {
      ++tables;
      for (int s = 1; s <= c.n_states; ++s) {
        ASSERT_LT(i + static_cast<std::size_t>(s), o.size());
        EXPECT_TRUE(test::matches(o[i + static_cast<std::size_t>(s)], row))
            << o[i + static_cast<std::size_t>(s)];
      }
      const std::string& after = o[i + static_cast<std::size_t>(c.n_states) + 1];
      EXPECT_TRUE(after.rfind("K-point # ", 0) == 0 || after.empty()) << after;
    }
  EXPECT_EQ(tables, c.n_kpt);

  // Force table of every ion, stress and local energies as asked.
  const Printed p = parse_outkorv(o, c.n_ions, c.stress);
  EXPECT_EQ(static_cast<int>(p.forces.size()), c.n_ions);
  EXPECT_EQ(count_matching(o, "^  Pressure: "), c.stress ? 1 : 0);
  EXPECT_EQ(count_matching(o, "^ Local energy$"), c.elocal ? 1 : 0);
  // Without an external force the forces sum to zero.
  for (int k = 0; k < 3; ++k) {
    double sum = 0.0;
    for (const Vec3& f : p.forces) sum += f[static_cast<std::size_t>(k)];
    EXPECT_NEAR(sum, 0.0, 1e-6 * c.n_ions);
  }

  // Timing file: the thread count, one line per timed operation, one
  // ground-state and one force step, then the wall time of the ionic loop and
  // the CPU time of the run.
  const Lines& t = r.timings;
  ASSERT_GE(t.size(), 5u);
  EXPECT_TRUE(test::matches(t[0], "^ Number of threads +[1-9][0-9]*$")) << t[0];
  for (std::size_t i = 1; i + 2 < t.size(); ++i)
    EXPECT_TRUE(test::matches(t[i], "^ {12}0 \\S+ +\\S+ +sec$")) << t[i];
  EXPECT_EQ(count_matching(t, "^ {12}0 gs_calc "), 1);
  EXPECT_EQ(count_matching(t, "^ {12}0 calc_ionic_forces "), 1);
  EXPECT_TRUE(test::matches(t[t.size() - 2], "^ Time of day interval  +\\S+ *$")) << t[t.size() - 2];
  EXPECT_TRUE(test::matches(t.back(), "^ main_korv +\\S+ *$")) << t.back();
}

TEST_P(Example, PoscontReadsBackToTheSameStructure) {
  const ExampleCase& c = GetParam();
  ScratchDir dir;
  const RunResult r = run_example(c.name);
  ASSERT_EQ(r.status, 0) << read_file("ERRKORV");
  const Lines lines = read_lines("POSCONT");
  const Lines& o = r.outkorv;
  // Layout: the cell, the species counts, the positions with their species
  // and the velocities, all in lattice units; charges only with local
  // energies; no restart block after a static run.
  const std::string real = " +-?0\\.\\d{16}E[+-]\\d\\d";
  ASSERT_GT(lines.size(), static_cast<std::size_t>(5 + 2 * c.n_ions));
  for (int k = 0; k < 3; ++k)
    EXPECT_TRUE(test::matches(lines[static_cast<std::size_t>(k)],
                              "a_" + std::to_string(k + 1) + " =(" + real + "){3}"))
        << lines[static_cast<std::size_t>(k)];
  EXPECT_TRUE(test::matches(lines[3], "number_of_ions =( +\\d+){" + std::to_string(c.n_species) + "}"))
      << lines[3];
  for (const std::string block : {"positions = unit", "velocities = unit"}) {
    const std::size_t at = only_line(lines, "^" + block + "$", block);
    ASSERT_LT(at + static_cast<std::size_t>(c.n_ions), lines.size());
    const test::Pattern row(block[0] == 'p' ? "^ +\\d+(" + real + "){3}$" : "^(" + real + "){3}$");
    for (int i = 1; i <= c.n_ions; ++i)
      EXPECT_TRUE(test::matches(lines[at + static_cast<std::size_t>(i)], row))
          << lines[at + static_cast<std::size_t>(i)];
  }
  EXPECT_EQ(count_matching(lines, "^qion$"), c.elocal ? 1 : 0);
  EXPECT_EQ(count_matching(lines, "Restart information"), 0);

  // The program's own reader on the input and on the configuration it wrote.
  trace_reset();
  debug = 0;
  open_units();
  cell_type cell_in, cell_out;
  ions_type ions_in, ions_out;
  ions_read_in(cell_in, ions_in, "POSKORV");
  ions_read_in(cell_out, ions_out, "POSCONT");
  close_all_units();

  ASSERT_EQ(ions_out.total_n_ions, c.n_ions);
  ASSERT_EQ(ions_out.n_species, c.n_species);
  for (int s = 1; s <= c.n_species; ++s) EXPECT_EQ(ions_out.n_ions(s), ions_in.n_ions(s));
  for (int i = 1; i <= 3; ++i)
    for (int j = 1; j <= 3; ++j) EXPECT_NEAR(cell_out.a(i, j), cell_in.a(i, j), 1e-12);
  // The example positions lie inside the cell, so folding leaves them as given.
  for (int i = 1; i <= c.n_ions; ++i) {
    EXPECT_EQ(ions_out.type(i), ions_in.type(i));
    for (int k = 1; k <= 3; ++k) EXPECT_NEAR(ions_out.r(k, i), ions_in.r(k, i), 1e-11) << i << " " << k;
  }
  if (c.elocal) {
    // The charges kept in the configuration are those the local-energy table shows.
    const std::size_t h = only_line(o, "^ Local energy$", "local energies");
    ASSERT_LT(h + 4 + static_cast<std::size_t>(c.n_ions), o.size());
    double total = 0.0;
    for (int i = 1; i <= c.n_ions; ++i) {
      std::istringstream row(o[h + 4 + static_cast<std::size_t>(i)]);
      int n;
      double e, q;
      row >> n >> e >> q;
      EXPECT_EQ(n, i);
      EXPECT_NEAR(ions_out.qion(i), q, 1e-5 * std::max(1.0, std::abs(q)));
      total += ions_out.qion(i);
    }
    // A neutral system: the net charges sum to zero.
    EXPECT_NEAR(total, 0.0, 1e-8);
  }
}

INSTANTIATE_TEST_SUITE_P(Examples, Example, ::testing::ValuesIn(examples),
                         [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// The printed forces and stress are derivatives of the printed energy
// ---------------------------------------------------------------------------

/// The si8 example with two ions moved off their lattice sites, so that the
/// forces do not vanish by symmetry.
void displace_si8() {
  std::string text = read_file("POSKORV");
  const auto swap = [&](const std::string& from, const std::string& to) {
    const std::size_t at = text.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    text.replace(at, from.size(), to);
  };
  swap(" 0.00 0.00 0.00\n", " 0.02 0.01 0.015\n");
  swap(" 0.25 0.75 0.75\n", " 0.24 0.77 0.745\n");
  write_file("POSKORV", text);
}

/// The "POSKORV" of the current directory as its text up to the line
/// "positions = ..." and the positions of its data lines, in the file's units.
struct Configuration {
  std::string head;
  std::vector<Vec3> r;
};

Configuration read_configuration() {
  Configuration c;
  std::istringstream in(read_file("POSKORV"));
  std::string line;
  bool data = false;
  while (std::getline(in, line)) {
    if (data) {
      std::istringstream v(line);
      Vec3 x;
      if (v >> x[0] >> x[1] >> x[2]) c.r.push_back(x);
      continue;
    }
    c.head += line + "\n";
    if (line.rfind("positions", 0) == 0) data = true;
  }
  return c;
}

struct GradientCase {
  std::string name;
  /// keywords put before the example's own
  std::string keywords;
  /// Angstrom per unit of the positions (Cartesian positions: 1; lattice
  /// units of a cubic cell: its edge)
  double unit;
  bool displace;
};

void PrintTo(const GradientCase& c, std::ostream* os) { *os << c.name; }

class PrintedForces : public ::testing::TestWithParam<GradientCase> {};

// Central differences of the printed energy (16 digits): with h = 1e-4 the
// truncation error is about h^2 |E'''| ~ 1e-7 and the rounding error
// 1e-14 / h ~ 1e-10 eV/Angstrom. Without smearing the printed energy of si8 is
// the band energy whose derivative the forces are.
TEST_P(PrintedForces, AreMinusTheGradientOfThePrintedEnergy) {
  const GradientCase& c = GetParam();
  ScratchDir dir;
  copy_example(c.name);
  if (c.displace) displace_si8();
  if (!c.keywords.empty()) prepend_keywords(c.keywords);
  const Configuration conf = read_configuration();
  ASSERT_EQ(conf.r.size(), 8u);
  std::string out;
  ASSERT_EQ(run_korv(out), 0) << read_file("ERRKORV");
  const Printed p = parse_outkorv(read_lines("OUTKORV"), 8, false);
  ASSERT_EQ(p.forces.size(), 8u);

  // The printed potential energy with ion `ion` moved by h Angstrom along axis k.
  auto energy = [&](int ion, int k, double h) {
    std::ostringstream pos;
    pos << conf.head << std::setprecision(17);
    for (std::size_t i = 0; i < conf.r.size(); ++i) {
      Vec3 x = conf.r[i];
      if (static_cast<int>(i) + 1 == ion) x[static_cast<std::size_t>(k)] += h / c.unit;
      pos << ' ' << x[0] << ' ' << x[1] << ' ' << x[2] << '\n';
    }
    write_file("POSKORV", pos.str());
    std::string o;
    EXPECT_EQ(run_korv(o), 0) << read_file("ERRKORV");
    return energy_line(read_lines("OUTKORV"), "Potential");
  };
  constexpr double h = 1e-4;
  double largest = 0.0;
  for (int ion : {1, 6})
    for (int k = 0; k < 3; ++k) {
      const double fd = -(energy(ion, k, h) - energy(ion, k, -h)) / (2.0 * h);
      largest = std::max(largest, std::abs(fd));
      EXPECT_NEAR(p.forces[static_cast<std::size_t>(ion - 1)][static_cast<std::size_t>(k)], fd, 2e-5)
          << "ion " << ion << " axis " << k + 1;
    }
  EXPECT_GT(largest, 0.05) << "the configuration should have forces to compare";
}

INSTANTIATE_TEST_SUITE_P(Examples, PrintedForces,
                         ::testing::Values(GradientCase{"cluster", "", 1.0, false},
                                           GradientCase{"si8", "sigma = 0.0\nnumber_of_states = 16", 5.431,
                                                        true}),
                         [](const auto& info) { return info.param.name; });

/// The displaced si8 configuration in a cell strained by t in the symmetric
/// component (i, j) of the strain (both (i, j) and (j, i) for i != j); the
/// positions are in lattice units and follow the cell.
void write_strained_si8(const std::string& original, int i, int j, double t) {
  constexpr double a = 5.431;
  double m[3][3] = {{a, 0, 0}, {0, a, 0}, {0, 0, a}};  // row: Cartesian axis, column: lattice vector
  m[i][j] += a * t;
  if (i != j) m[j][i] += a * t;
  std::ostringstream cell;
  cell << std::setprecision(17) << "a0 = 1.0\n";
  for (int c = 0; c < 3; ++c)
    cell << "a_" << c + 1 << " = " << m[0][c] << ' ' << m[1][c] << ' ' << m[2][c] << "\n";
  std::string text = original;
  const std::size_t from = text.find("a0 = ");
  const std::size_t to = text.find("positions");
  ASSERT_NE(from, std::string::npos);
  ASSERT_NE(to, std::string::npos);
  text.replace(from, to - from, cell.str());
  write_file("POSKORV", text);
}

TEST(EndToEnd, Si8StressIsTheStrainDerivativeOfThePrintedEnergy) {
  ScratchDir dir;
  copy_example("si8");
  displace_si8();
  // Without smearing the printed energy is the band energy whose derivative
  // the stress is; -(1/V) dE/d(strain), with half the derivative for a shear
  // strain that enters two components.
  prepend_keywords("sigma = 0.0\nnumber_of_states = 16");
  const std::string original = read_file("POSKORV");
  write_strained_si8(original, 0, 0, 0.0);
  std::string out;
  ASSERT_EQ(run_korv(out), 0) << read_file("ERRKORV");
  const Printed p = parse_outkorv(read_lines("OUTKORV"), 8, true);
  ASSERT_EQ(p.stress.size(), 9u);

  constexpr double h = 1e-4;
  const double volume = 5.431 * 5.431 * 5.431;
  auto energy = [&](int i, int j, double t) {
    write_strained_si8(original, i, j, t);
    std::string o;
    EXPECT_EQ(run_korv(o), 0) << read_file("ERRKORV");
    return energy_line(read_lines("OUTKORV"), "Potential");
  };
  for (const auto& [i, j] : {std::pair{0, 0}, std::pair{1, 1}, std::pair{2, 2}, std::pair{0, 1},
                             std::pair{1, 2}, std::pair{0, 2}}) {
    const double derivative = (energy(i, j, h) - energy(i, j, -h)) / (2.0 * h);
    const double fd = -derivative / volume / (i == j ? 1.0 : 2.0);
    const double printed = p.stress[static_cast<std::size_t>(3 * i + j)];
    // The stress is printed with 5 significant digits.
    EXPECT_NEAR(printed, fd, 6e-5 * std::abs(fd) + 2e-8) << "component " << i + 1 << j + 1;
  }
}

// ---------------------------------------------------------------------------
// Reruns, runs without steps, stored wave functions
// ---------------------------------------------------------------------------

TEST(EndToEnd, RerunInTheSameDirectoryReplacesTheFiles) {
  ScratchDir dir;
  // A relaxation of one line search: the status files are created at step 0
  // and the closing status output follows.
  const RunResult first = run_example("si8", "number_of_ionic_steps = 1\nionic_algo = 1");
  ASSERT_EQ(first.status, 0) << read_file("ERRKORV");
  const std::string poscont = read_file("POSCONT");
  const Lines ene = read_lines("ENE");
  ASSERT_GE(ene.size(), 2u);
  EXPECT_EQ(ene[0], "#Step  dEpot ions (eV)    Max force (eV)");
  EXPECT_TRUE(fs::exists("POS"));

  const RunResult second = run_here();
  ASSERT_EQ(second.status, 0) << read_file("ERRKORV");
  // OUTKORV, ERRKORV and timings are emptied at start-up, POSCONT is
  // rewritten and the status files are created anew at step 0.
  for (const auto& [name, f] : {std::pair{"OUTKORV", second.outkorv}, std::pair{"ERRKORV", second.errkorv}})
    EXPECT_EQ(count_matching(f, "^File Name: = "), 1) << name;
  EXPECT_EQ(second.outkorv.size(), first.outkorv.size());
  EXPECT_EQ(count_matching(second.outkorv, "^ -- KORV end --$"), 1);
  EXPECT_EQ(second.timings.size(), first.timings.size());
  EXPECT_EQ(count_matching(second.timings, "^ main_korv "), 1);
  EXPECT_EQ(read_file("POSCONT"), poscont);
  EXPECT_EQ(read_lines("ENE"), ene);
}

TEST(EndToEnd, NonPositiveHamiltonianDuplicationRunsAsOne) {
  ScratchDir dir;
  const RunResult r = run_example("cluster", "n_h_dup = -3");
  ASSERT_EQ(r.status, 0) << read_file("ERRKORV");
  EXPECT_EQ(count_matching(r.outkorv, "^Hamiltonian duplication =    1$"), 1);
}

TEST(EndToEnd, OrbitalMinimisationStateIsSetUpBesideTheDiagonalisation) {
  // A dynamics algorithm of the orbital solver builds its state; the static
  // step runs with the ground-state algorithm and gives the plain energy.
  ScratchDir dir;
  const RunResult plain = run_example("cluster");
  ASSERT_EQ(plain.status, 0) << read_file("ERRKORV");
  const RunResult both = run_example("cluster", "elec_md_algo = 1");
  ASSERT_EQ(both.status, 0) << read_file("ERRKORV");
  EXPECT_EQ(energy_line(both.outkorv, "Potential"), energy_line(plain.outkorv, "Potential"));
}

TEST(EndToEnd, OrbitalWaveFunctionsAreReadAtStartUp) {
  // 2 x 20 states of the Ti4C4 cluster, records of 8 x 52 bytes: read at
  // start-up, before the ground-state step refuses the solver.
  ScratchDir dir;
  copy_example("cluster");
  write_file("WFS", std::string(2 * 20 * 8 * 52, '\0'));
  prepend_keywords("elec_gs_algo = 1\nelec_start = 1");
  const RunResult r = run_here();
  EXPECT_NE(r.status, 0);
  EXPECT_EQ(count_matching(r.outkorv, "^reading wave-functions from WFS\\.\\.\\.done!$"), 1);
  EXPECT_EQ(count_matching(r.errkorv, "Reading wave-function only make sense"), 0);
  EXPECT_EQ(count_matching(r.errkorv, "FIX CALL TO TB_HS_CALC FIRST"), 1);
}

TEST(EndToEnd, StoredWaveFunctionsAreReadThroughTheGroundStateSolver) {
  ScratchDir dir;
  const RunResult save = run_example("si8", "save_wfs = 1");
  ASSERT_EQ(save.status, 0) << read_file("ERRKORV");
  // 4 k-points x 24 states, records of 16 x 32 bytes.
  ASSERT_TRUE(fs::exists("WFS"));
  EXPECT_EQ(fs::file_size("WFS"), 4u * 24u * 16u * 32u);
  EXPECT_EQ(count_matching(save.outkorv, "saving wave-functions to WFS\\.\\.\\.done!"), 1);

  prepend_keywords("elec_start = 1");
  const RunResult load = run_here();
  ASSERT_EQ(load.status, 0) << read_file("ERRKORV");
  EXPECT_EQ(count_matching(load.outkorv, "^reading wave-functions from WFS\\.\\.\\.done!$"), 1);
  // The diagonalisation state takes the file, after the warning that stored
  // wave functions are meant for the orbital-minimisation solvers.
  EXPECT_EQ(count_matching(load.errkorv, "Reading wave-function only make sense when "
                                         "elec_algo%gs/md <= 1"),
            1);
  EXPECT_EQ(count_matching(load.errkorv, "init_system_elec.*system_def_module"), 1);
  const double e_saved = energy_line(save.outkorv, "Potential");
  EXPECT_NEAR(energy_line(load.outkorv, "Potential"), e_saved, 1e-12 * std::abs(e_saved));

  // With an orbital-minimisation dynamics algorithm beside it, the file still
  // goes to the diagonalisation state and the other starts on its own.
  prepend_keywords("elec_md_algo = 1");
  const RunResult both = run_here();
  ASSERT_EQ(both.status, 0) << read_file("ERRKORV");
  EXPECT_NEAR(energy_line(both.outkorv, "Potential"), e_saved, 1e-12 * std::abs(e_saved));
}

// With self-consistent charges "POSCONT" carries the converged charges and a
// run continued from it starts its charge loop there: with a mixing of 0 the
// charges never move from where the loop starts, so the continued run gives
// the converged energy only when it starts from the stored charges.
TEST(EndToEnd, ContinuedChargeLoopStartsFromTheStoredCharges) {
  ScratchDir dir;
  // The cluster's model with Hubbard parameters (fourth number of the
  // electron lines, Rydberg): the charges then change the energy.
  const auto with_hubbard = [] {
    copy_example("cluster");
    std::string par = read_file("TBPARAM");
    for (const auto& [from, to] :
         {std::pair<std::string, std::string>{" 2.0  0.0  2.0 ", " 2.0  0.0  2.0  0.4 "},
          std::pair<std::string, std::string>{" 2.0  2.0  0.0 ", " 2.0  2.0  0.0  0.6 "}}) {
      const std::size_t at = par.find(from);
      ASSERT_NE(at, std::string::npos) << from;
      par.replace(at, from.size(), to);
    }
    write_file("TBPARAM", par);
  };
  const std::string scc = "scc_used = T\ncalc_elocal = F\nelec_energy_tol = 1e-13\ncharge_mixing = 0.3";
  with_hubbard();
  prepend_keywords(scc);
  const RunResult first = run_here();
  ASSERT_EQ(first.status, 0) << read_file("ERRKORV");
  const double e_converged = energy_line(first.outkorv, "Potential");
  const std::string stored = read_file("POSCONT");
  const Lines poscont = read_lines("POSCONT");
  const auto block = std::find(poscont.begin(), poscont.end(), "qion");
  ASSERT_NE(block, poscont.end()) << read_file("POSCONT");
  ASSERT_GE(poscont.end() - block, 9);
  double largest = 0.0;
  for (int i = 1; i <= 8; ++i) largest = std::max(largest, std::abs(std::stod(block[i])));
  EXPECT_GT(largest, 1e-3) << "the cluster's ions carry charges";

  const std::string frozen =
      "scc_used = T\ncalc_elocal = F\ncharge_mixing = 0\nmin_elec_iter = 0\nmax_elec_iter = 2";
  with_hubbard();
  prepend_keywords(frozen);
  const RunResult fresh = run_here();
  ASSERT_EQ(fresh.status, 0) << read_file("ERRKORV");
  EXPECT_GT(std::abs(energy_line(fresh.outkorv, "Potential") - e_converged), 1e-4) << "neutral start differs";

  with_hubbard();
  write_file("POSKORV", stored);
  prepend_keywords(frozen);
  const RunResult continued = run_here();
  ASSERT_EQ(continued.status, 0) << read_file("ERRKORV");
  EXPECT_NEAR(energy_line(continued.outkorv, "Potential"), e_converged, 1e-8 * std::abs(e_converged));
}

// ---------------------------------------------------------------------------
// Fatal paths
// ---------------------------------------------------------------------------

struct FatalCase {
  std::string label;
  std::string example;
  std::string keywords;   // put before the example's keywords
  std::string remove;     // input file to delete
  std::string replace;    // input file to overwrite ...
  std::string contents;   // ... with this text
  std::string message;    // text of the report's message line
  std::string procedure;  // procedure named by the report
};

void PrintTo(const FatalCase& c, std::ostream* os) { *os << c.label; }

const FatalCase fatal_cases[] = {
    {"MissingPositionsFile", "si8", "", "POSKORV", "", "",
     "Problems opening file POSKORV iostat=", "ions_read_file"},
    {"MissingParameterFile", "si8", "", "TBPARAM", "", "",
     "problems opening file TBPARAMiostat=", "tb_model_read_param"},
    {"MissingKeywordFile", "si8", "", "RADUZI", "", "", "problems opening file RADUZI", "read_input"},
    {"MissingKpointFile", "si8", "", "KPTS", "", "", "Could not open k-point file KPTS",
     "kpt_read_and_allocate"},
    {"LogicalInLowerCase", "si8", "calc_forces = true", "", "", "",
     "error reading keyword calc_forces from file RADUZI error number", "read_input"},
    {"ParameterFileFormat", "si8", "", "", "TBPARAM", "XN00001\nnot a model\n1\n",
     "unrecognised format for the parameter file TBPARAM", "tb_model_read_param"},
    {"ParameterFileSpeciesCount", "cluster", "", "", "TBPARAM", "",
     "# of species in TBPARAM inconsistent with POSKORV", "tb_model_read_param"},
    // The orbital-minimisation solvers are set up; their ground-state step is not available.
    {"OrbitalMinimisationGroundState", "si8", "elec_gs_algo = 1", "", "", "", "FIX CALL TO TB_HS_CALC FIRST",
     "gs_calc"},
    {"CarParrinelloGroundState", "cluster", "elec_gs_algo = 0", "", "", "", "FIX CALL TO TB_HS_CALC FIRST",
     "gs_calc"},
    {"OrbitalWaveFunctionsMissing", "si8", "elec_gs_algo = 1\nelec_start = 1", "", "", "",
     "problem opening WFS", "cg_state_read"},
    // The diagonalisation form of si8 (4 k-points, 24 states, 32 basis functions).
    {"OrbitalWaveFunctionsOfAnotherForm", "si8", "elec_gs_algo = 1\nelec_start = 1", "", "WFS",
     std::string(4 * 24 * 16 * 32, '\0'),
     "record length in WFS not equal to # of dim: the file holds 49152 bytes", "cg_state_read"},
    {"OrbitalStartWithoutCoefficients", "si8", "elec_gs_algo = 1\nelec_start = 2", "", "", "",
     "elec_start = 2 gives the orbital-minimisation solver no starting coefficients", "cg_state_init"},
    {"KernelPolynomials", "cluster", "elec_gs_algo = 4", "", "", "", "FIX CALL TO TB_HS_CALC FIRST",
     "gs_calc"},
    {"KernelPolynomialsWithoutMoments", "cluster", "elec_gs_algo = 4\nnumber_of_moments = 0", "", "", "",
     "number_of_moments (n_moments) = 0 must be at least 1", "read_input"},
    {"UnknownElectronicAlgorithm", "si8", "elec_gs_algo = 7", "", "", "", "elec_gs_algo", "read_input"},
    {"LocalEnergiesWithoutEigenvectors", "cluster", "eigen_vect = F", "", "", "",
     "calc_elocal = T (local energies and charges) needs the eigenvectors", "init_system_elec"},
    {"ChargesWithoutEigenvectors", "si8", "eigen_vect = F\nscc_used = T", "", "", "",
     "scc_used = T (self-consistent charges) needs the eigenvectors", "init_system_elec"},
    {"WaveFunctionFileWithoutEigenvectors", "si8", "eigen_vect = F\nsave_wfs = 1", "", "", "",
     "save_wfs > 0 (the wave-function file) needs the eigenvectors", "init_system_elec"},
    {"HamiltonianDuplication", "si8", "n_h_dup = 2", "", "", "",
     "n_h_dup should be a divider of the # of processors", "init_system_elec"},
    {"BoostWithoutLocalEnergies", "si8", "number_of_ionic_steps = 2\nionic_algo = 0\nhyper_md = T", "", "",
     "", "hyper_md = T needs the local energies of the boosted ions", "read_input"},
    // Code 2 with steps would report the unevaluated start as a result.
    {"SteepestDescentRelaxation", "cluster", "number_of_ionic_steps = 1\nionic_algo = 2", "", "", "",
     "the steepest-descent relaxation is not available; relax with ionic_algo = 1 (conjugate gradients)",
     "read_input"},
    {"NoseHooverWithVelocityVerlet", "cluster",
     "number_of_ionic_steps = 2\nionic_algo = 0\nionic_eom_algo = 2\nthermostat = 1\nq_nose_ions = 10", "",
     "", "", "No Nose with velocity verlet !", "read_input"},
    {"UnknownIonicAlgorithm", "cluster", "number_of_ionic_steps = 1\nionic_algo = 9", "", "", "",
     "ionic_algo = 9 is not an ionic algorithm (0 to 5)", "ions_main_loop"},
    {"UnknownIntegrator", "cluster", "number_of_ionic_steps = 1\nionic_algo = 0\nionic_eom_algo = 3", "", "",
     "", "ionic_eom_algo = 3 is not an integrator", "ions_main_loop"},
    {"WaveFunctionsMissing", "si8", "elec_start = 1", "", "", "", "WFS", "eig_state_read"},
};

class Fatal : public ::testing::TestWithParam<FatalCase> {};

TEST_P(Fatal, ReportFooterAndNonZeroExit) {
  const FatalCase& c = GetParam();
  ScratchDir dir;
  copy_example(c.example);
  if (!c.keywords.empty()) prepend_keywords(c.keywords);
  if (!c.remove.empty()) fs::remove(c.remove);
  if (!c.replace.empty()) {
    // An empty replacement means the parameter file of the other example.
    if (c.contents.empty())
      fs::copy_file(examples_dir / "si8" / c.replace, c.replace, fs::copy_options::overwrite_existing);
    else
      write_file(c.replace, c.contents);
  }
  std::string out;
  const int status = run_korv(out);
  EXPECT_NE(status, 0);

  // The report: number, procedure and module, the message (its first line,
  // then any lines of details, each indented), the abort line.
  const Lines err = read_lines("ERRKORV");
  expect_header(err, "ERRKORV");
  std::size_t at = err.size();
  for (std::size_t i = 0; i < err.size(); ++i)
    if (err[i].rfind(" FATAL ERROR No ", 0) == 0) at = i;
  ASSERT_LT(at + 3, err.size()) << read_file("ERRKORV");
  EXPECT_TRUE(test::matches(err[at], "^ FATAL ERROR No  +-?\\d+$")) << err[at];
  EXPECT_EQ(err[at + 1].rfind("Occured in procedure " + c.procedure + " in module ", 0), 0u) << err[at + 1];
  EXPECT_EQ(err[at + 2].rfind("        ", 0), 0u);
  EXPECT_NE(err[at + 2].find(c.message), std::string::npos) << err[at + 2];
  std::size_t end = at + 3;
  while (end < err.size() && err[end].rfind("        ", 0) == 0) ++end;
  ASSERT_LT(end, err.size());
  EXPECT_EQ(err[end], " ABORTING KORV !");
  EXPECT_EQ(end + 1, err.size());

  // The main output is closed with its footer, and the call stack is printed.
  expect_footer(read_lines("OUTKORV"));
  EXPECT_NE(out.find(" Calling stack :"), std::string::npos) << out;
}

INSTANTIATE_TEST_SUITE_P(Inputs, Fatal, ::testing::ValuesIn(fatal_cases),
                         [](const auto& info) { return info.param.label; });

}  // namespace
}  // namespace korv
