// Tests of the main keyword file reader: defaults, aliases, chained defaults, status files and
// the checks of the settings.
#include <gtest/gtest.h>

#include <filesystem>

#include <array>
#include <functional>
#include <string>

#include "core/error_module.hpp"
#include "core/io_module.hpp"
#include "model/tb_model_module.hpp"
#include "run/input_module.hpp"
#include "run_files.hpp"
#include "structure/kpt_module.hpp"

namespace korv {
namespace {

using test::read_file;
using test::ScratchDir;
using test::write_file;

/// Everything read_input writes.
struct Settings {
  elec_algo_type elec;
  ions_algo_type ions;
  tb_model_type model;
  kpt_type kpt;
  // The presets from here down differ from the values an empty file must give ("unknown", -1.0,
  // -1, 1, 0 and the six standard names). A setting that read_input fails to write therefore shows
  // up as 99, "preset" or a single letter instead of passing by chance. Keep that difference when
  // a default changes.
  std::string system_name = "preset";
  double n_electrons = 99.0;
  int n_states = 99;
  int n_h_dup = 99;
  int debug_level = 99;
  std::array<std::string, 6> names = {"a", "b", "c", "d", "e", "f"};
};

// Fixture that gives each test its own error file and its own keyword file. A test passes the text
// of RADUZI to read(), which returns the settings, and then looks up the messages in ERRKORV. Both
// files are named by relative paths, so they lie in the current directory.
class ReadInput : public ::testing::Test {
 protected:
  void SetUp() override {
    // The trace, the debug level and the table of open units live outside the fixture and outlast
    // a single test. They are put into a known state here so that the result of a test does not
    // depend on which tests ran before it in the same process.
    trace_reset();
    debug = 0;
    // The reader reports its warnings and fatal errors through this unit, so it has to be open
    // before the first read. The replace status starts the file afresh. ASSERT is used because
    // googletest skips the test body when SetUp fails fatally, and without the file the searches
    // for messages would mean nothing.
    ASSERT_TRUE(open_unit(err_unit, "ERRKORV", OpenStatus::replace));
  }
  void TearDown() override {
    // This also runs after tests in which read_input stopped with an exception. Closing the units
    // frees err_unit, which the SetUp of the next test opens again.
    close_all_units();
    trace_reset();
  }

  /// A model as the parameter file leaves it: one pair with a 4.5 Angstrom
  /// cut-off and core radii, pair potential off.
  static tb_model_type parameter_file_model() {
    tb_model_type m;
    m.n_species = 1;
    m.n_pairs = 1;
    // Arrays of this type count from 1 here, so the single pair is param(1).
    m.param = Array<tb_param_type, 1>(1);
    m.param(1).rc = 4.5;
    // This must agree with the rc of the only pair. It is also the value that r_cut, and through
    // it lo_rad, takes when the keyword file gives neither, which is why the default tests expect
    // 4.5 for both.
    m.r_cut_max = 4.5;
    // With the radii marked as read, a file may switch the pair potential on.
    // PairPotentialWithoutCoreRadiiIsFatal clears this flag to reach the refusal.
    m.core_radii_read = true;
    // This is the default of pair_pot_used as well as a property of the model, so a test that
    // needs the other default has to change the flag before it reads.
    m.pair_pot_used = false;
    return m;
  }

  /// Reads RADUZI into the settings.
  static void read_into(Settings& s) {
    // The model goes in as well as out: its cut-off, pair potential flag and core radii flag must
    // be set before the call, because the reader takes defaults from them and checks the keywords
    // against them.
    read_input("RADUZI", s.elec, s.ions, s.model, s.kpt, s.system_name, s.n_electrons, s.n_states, s.n_h_dup,
               s.debug_level, s.names);
  }

  /// Writes RADUZI with `text` and reads it.
  Settings read(const std::string& text) {
    // Each call overwrites RADUZI and starts from new Settings, so a second read in the same test
    // inherits nothing from the first. ERRKORV is different: it keeps growing through a test, and
    // a search in it also finds the messages of earlier reads.
    write_file("RADUZI", text);
    Settings s;
    // This has to come before read_into, since the reader uses the model for its defaults. Tests
    // that need another model write the file and call read_into themselves.
    s.model = parameter_file_model();
    read_into(s);
    return s;
  }

  /// The text of ERRKORV so far.
  static std::string errkorv() { return test::error_file_text(); }

  // As a member, the directory is constructed before SetUp opens ERRKORV and destroyed after
  // TearDown has closed the units, so no unit is still open on a file in it when it goes.
  ScratchDir dir;
};

// Pins the whole table of defaults, so a default changed in the reader must be changed here too.
// The real values are compared exactly, without a tolerance, because both sides come from the same
// decimal constant.
TEST_F(ReadInput, EmptyFileGivesEveryDefault) {
  const Settings s = read("");
  // a static calculation with diagonalisation, forces and eigenvectors
  EXPECT_EQ(s.ions.n_steps, -1);
  EXPECT_EQ(s.elec.gs, 2);
  // Not a constant of its own: without elec_md_algo the value of elec_gs_algo is taken, here the
  // default 2. The case md_follows_gs shows the same link with 3.
  EXPECT_EQ(s.elec.md, 2);
  EXPECT_EQ(s.elec.current, 0);
  EXPECT_TRUE(s.ions.calc_forces);
  EXPECT_FALSE(s.ions.calc_stress);
  EXPECT_FALSE(s.ions.calc_elocal);
  // True only because calc_forces is true, whose value is the default of eigen_vect. With
  // "calc_forces = F" alone it becomes false.
  EXPECT_TRUE(s.elec.eigen_vect);
  EXPECT_EQ(s.kpt.sigma, 0.0);
  EXPECT_EQ(s.ions.status_output_freq, 1);
  EXPECT_EQ(s.model.r_cut_max, 4.5);
  EXPECT_FALSE(s.model.pair_pot_used);
  // The end of a chain of defaults: lo_rad takes r_cut, and r_cut takes the 4.5 of the model. With
  // "r_cut = 6.0" in the file lo_rad would be 6.0.
  EXPECT_EQ(s.elec.lo_rad, 4.5);
  EXPECT_EQ(s.system_name, "unknown");
  EXPECT_EQ(s.n_electrons, -1.0);
  EXPECT_EQ(s.n_states, -1);
  EXPECT_EQ(s.n_h_dup, 1);
  EXPECT_EQ(s.debug_level, 0);
  // The positions and the energies are selected without any save_to_file statement. Their two bits
  // together make the 3 that the status file cases below start from.
  EXPECT_EQ(s.ions.status_file_mask, status_pos_bit | status_ene_bit);
  // The position in this array is the slot of a status file and does not follow the bits of the
  // mask. ENE is in slot 3, yet its bit belongs to the lowest two, while VEL in slot 1 has the bit
  // of value 4.
  EXPECT_EQ(s.names, (std::array<std::string, 6>{"POS", "VEL", "FOR", "ENE", "EIG", "ELOC"}));
  // the remaining settings of the keyword table
  EXPECT_EQ(s.elec.nh, -1);
  EXPECT_EQ(s.elec.ns_extra, 0);
  EXPECT_EQ(s.elec.elec_energy_tol, 1.0e-6);
  EXPECT_EQ(s.elec.elec_charge_tol, 1.0e-8);
  EXPECT_EQ(s.elec.max_elec_iter, 10000);
  EXPECT_EQ(s.elec.min_elec_iter, 3);
  EXPECT_EQ(s.elec.elec_start, 0);
  EXPECT_EQ(s.elec.save_wfs, 0);
  EXPECT_EQ(s.elec.output_level, 1);
  EXPECT_EQ(s.elec.eta, 50.0);
  EXPECT_EQ(s.elec.eta_mod_freq, 10);
  EXPECT_EQ(s.elec.eta_mod_delay, 5);
  EXPECT_EQ(s.elec.eta_mod_frac, 0.5);
  EXPECT_EQ(s.elec.eta_mod_fail_max, 3);
  EXPECT_FALSE(s.elec.scc_used);
  EXPECT_EQ(s.elec.charge_mixing, 0.1);
  EXPECT_EQ(s.elec.dt, 1.0);
  EXPECT_EQ(s.elec.emass, 10.0);
  EXPECT_EQ(s.elec.n_moments, 100);
  EXPECT_EQ(s.elec.kpm_emin, 0.0);
  EXPECT_EQ(s.elec.kpm_emax, 0.0);
  EXPECT_EQ(s.elec.kpm_block_size, 2);
  EXPECT_EQ(s.elec.kernel, 'J');
  EXPECT_FALSE(s.elec.no_ex);
  EXPECT_EQ(s.ions.algorithm, 0);
  EXPECT_EQ(s.ions.eom, 1);
  EXPECT_EQ(s.ions.thermostat, 0);
  EXPECT_EQ(s.ions.ions_dyn_mode, 14);
  EXPECT_EQ(s.ions.start, 0);
  EXPECT_EQ(s.ions.init_vel, 1);
  EXPECT_EQ(s.ions.dt, 1.0);
  EXPECT_EQ(s.ions.ions_max_force, 1.0e-4);
  EXPECT_EQ(s.ions.ions_delta_e, 1.0e-10);
  EXPECT_EQ(s.ions.temperature, 300.0);
  EXPECT_EQ(s.ions.temperature_seed_1, 0);
  EXPECT_EQ(s.ions.temperature_seed_2, 0);
  EXPECT_EQ(s.ions.friction, 0.0);
  EXPECT_EQ(s.ions.cg_restart_freq, 10);
  EXPECT_EQ(s.ions.q_nose_ions, 0.0);
  EXPECT_FALSE(s.ions.hyper_md);
  EXPECT_EQ(s.ions.a_boost, 20.0);
  EXPECT_EQ(s.ions.e_boost, -100.0);
  EXPECT_TRUE(s.ions.non_orth_exact);
  // Taking defaults must be silent, so an empty file leaves no warning behind.
  EXPECT_EQ(errkorv().find("WARNING"), std::string::npos);
}

// A default record is what an empty file gives, so other modules can start
// from default records.
TEST_F(ReadInput, DefaultRecordsMatchAnEmptyFile) {
  const Settings s = read("");
  // The defaults exist twice, in the initial values of the records and in the reader, and this
  // test ties the two together for the fields compared below. lo_rad is not among them, because
  // after a read it holds the cut-off of the model. A const object without an initializer compiles
  // only if the type sets its own members.
  const elec_algo_type e;
  const ions_algo_type i;
  EXPECT_EQ(e.gs, s.elec.gs);
  EXPECT_EQ(e.md, s.elec.md);
  EXPECT_EQ(e.eigen_vect, s.elec.eigen_vect);
  EXPECT_EQ(e.n_moments, s.elec.n_moments);
  EXPECT_EQ(e.kernel, s.elec.kernel);
  EXPECT_EQ(i.n_steps, s.ions.n_steps);
  EXPECT_EQ(i.calc_forces, s.ions.calc_forces);
  EXPECT_EQ(i.temperature, s.ions.temperature);
  EXPECT_EQ(i.status_file_mask, s.ions.status_file_mask);
  EXPECT_EQ(i.cg_restart_freq, s.ions.cg_restart_freq);
}

// One row of the value tables: a keyword text, the setting to look at and the value it must have.
// One test body serves settings of several types, because whatever get returns is converted to
// double.
struct ValueCase {
  // Becomes part of the test name through the last argument of INSTANTIATE_TEST_SUITE_P.
  // Googletest accepts letters, digits and underscores there, and the names within one suite must
  // differ.
  const char* name;
  std::string text;
  // The conversion to double loses nothing for the types used: a logical becomes 0 or 1, a 32-bit
  // integer is held exactly, and a character becomes its code, so 'L' can be written as the
  // expected value of the kernel.
  std::function<double(const Settings&)> get;
  double expected;
};

// Googletest finds this overload through the namespace of the argument. Without it a failing case
// would be shown as a dump of the bytes of the struct.
void PrintTo(const ValueCase& c, std::ostream* os) { *os << c.name; }

// Adds the parameter to the common fixture. Both the alias cases and the chained default cases run
// through the single test of this class.
class ReadInputValues : public ReadInput, public ::testing::WithParamInterface<ValueCase> {};

TEST_P(ReadInputValues, TakesTheValue) {
  const ValueCase& c = GetParam();
  // The aliases show that table order decides and file order does not: n_states = 12 beats
  // number_of_states = 10 whichever comes first. The chained cases show the settings that the
  // reader changes afterwards: "n_steps = 5 ; calc_forces = F ; eigen_vect = F" ends with both
  // logicals true, and n_steps = 0 is stored as -1 while -3 stays.
  const Settings s = read(c.text);
  // An exact comparison, also for real values, so the reader must turn "0.1" into the same double
  // as the compiler does. The keyword text is added to a failure because the name of the case
  // alone does not show it.
  EXPECT_EQ(c.get(s), c.expected) << c.text;
}

// Aliases: the names of one row are read in their table order, so the last
// present name of the row wins whatever the order in the file.
INSTANTIATE_TEST_SUITE_P(
    Aliases, ReadInputValues,
    ::testing::Values(ValueCase{"states_both", "number_of_states = 10\nn_states = 12\n",
                                [](const Settings& s) { return s.n_states; }, 12},
                      ValueCase{"states_file_order_irrelevant", "n_states = 12\nnumber_of_states = 10\n",
                                [](const Settings& s) { return s.n_states; }, 12},
                      ValueCase{"states_long_name_alone", "number_of_states = 10\n",
                                [](const Settings& s) { return s.n_states; }, 10},
                      ValueCase{"electrons", "n_electrons = 8 ; number_of_electrons = 6",
                                [](const Settings& s) { return s.n_electrons; }, 8},
                      ValueCase{"seed_1_both", "temperature_seed_1 = 5\ntemp_seed_1 = 7\n",
                                [](const Settings& s) { return s.ions.temperature_seed_1; }, 7},
                      ValueCase{"seed_1_short_alone", "temp_seed_1 = 7\n",
                                [](const Settings& s) { return s.ions.temperature_seed_1; }, 7},
                      ValueCase{"seed_2_long_alone", "temperature_seed_2 = 9\n",
                                [](const Settings& s) { return s.ions.temperature_seed_2; }, 9},
                      ValueCase{"ionic_steps", "n_steps = 4 ; number_of_ionic_steps = 9",
                                [](const Settings& s) { return s.ions.n_steps; }, 4},
                      ValueCase{"algorithm", "ions_algo = 1 ; ionic_algo = 3",
                                [](const Settings& s) { return s.ions.algorithm; }, 1},
                      ValueCase{"eom", "ions_eom_algo = 2 ; ionic_eom_algo = 1",
                                [](const Settings& s) { return s.ions.eom; }, 2},
                      ValueCase{"thermostat_row",
                                "thermostat = 0 ; ions_thermostat = 5 ; ionic_thermostat = 4",
                                [](const Settings& s) { return s.ions.thermostat; }, 0},
                      ValueCase{"dyn_mode_row", "dyn_mode = 3 ; ions_dyn_mode = 2 ; ionic_dyn_mode = 1",
                                [](const Settings& s) { return s.ions.ions_dyn_mode; }, 3},
                      ValueCase{"save_freq", "save_freq = 4 ; status_output_freq = 2",
                                [](const Settings& s) { return s.ions.status_output_freq; }, 4},
                      ValueCase{"moments", "n_moments = 7 ; number_of_moments = 9",
                                [](const Settings& s) { return s.elec.n_moments; }, 7},
                      ValueCase{"temperature", "temp = 10 ; temperature = 20",
                                [](const Settings& s) { return s.ions.temperature; }, 10},
                      ValueCase{"friction_row", "gamma = 0.5 ; friction = 0.3 ; ionic_friction = 0.1",
                                [](const Settings& s) { return s.ions.friction; }, 0.5},
                      ValueCase{"friction_middle", "ions_friction = 0.25 ; ionic_friction = 0.1",
                                [](const Settings& s) { return s.ions.friction; }, 0.25}),
    [](const auto& info) { return std::string(info.param.name); });

// Defaults that are the value of another setting at that moment, and the
// settings derived while reading.
INSTANTIATE_TEST_SUITE_P(
    ChainedDefaults, ReadInputValues,
    ::testing::Values(
        ValueCase{"md_follows_gs", "elec_gs_algo = 3", [](const Settings& s) { return s.elec.md; }, 3},
        ValueCase{"md_given", "elec_gs_algo = 3 ; elec_md_algo = 0",
                  [](const Settings& s) { return s.elec.md; }, 0},
        ValueCase{"md_before_gs_in_file", "elec_md_algo = 1\nelec_gs_algo = 4",
                  [](const Settings& s) { return s.elec.md; }, 1},
        ValueCase{"eigen_vect_follows_forces", "calc_forces = F",
                  [](const Settings& s) { return s.elec.eigen_vect; }, false},
        ValueCase{"eigen_vect_given", "calc_forces = F ; eigen_vect = T",
                  [](const Settings& s) { return s.elec.eigen_vect; }, true},
        ValueCase{"eigen_vect_without_forces", "eigen_vect = F",
                  [](const Settings& s) { return s.elec.eigen_vect; }, false},
        ValueCase{"steps_force_eigen_vect", "n_steps = 5 ; calc_forces = F ; eigen_vect = F",
                  [](const Settings& s) { return s.elec.eigen_vect; }, true},
        ValueCase{"steps_force_forces", "n_steps = 5 ; calc_forces = F ; eigen_vect = F",
                  [](const Settings& s) { return s.ions.calc_forces; }, true},
        ValueCase{"steps_zero_is_static", "n_steps = 0", [](const Settings& s) { return s.ions.n_steps; },
                  -1},
        ValueCase{"steps_negative_kept", "n_steps = -3", [](const Settings& s) { return s.ions.n_steps; },
                  -3},
        ValueCase{"lo_rad_follows_r_cut", "r_cut = 6.0", [](const Settings& s) { return s.elec.lo_rad; },
                  6.0},
        ValueCase{"lo_rad_given", "lo_rad = 2.0 ! r_cut = 6.0",
                  [](const Settings& s) { return s.elec.lo_rad; }, 2.0},
        ValueCase{"r_cut_replaces_model", "r_cut = 6.0", [](const Settings& s) { return s.model.r_cut_max; },
                  6.0},
        ValueCase{"dt_copied", "dt = 0.25", [](const Settings& s) { return s.elec.dt; }, 0.25},
        ValueCase{"sigma_into_kpt", "sigma = 0.1", [](const Settings& s) { return s.kpt.sigma; }, 0.1},
        ValueCase{"debug_level", "debug = 2", [](const Settings& s) { return s.debug_level; }, 2},
        ValueCase{"kernel_first_character", "kernel =   Lorentz",
                  [](const Settings& s) { return s.elec.kernel; }, 'L'},
        ValueCase{"kpm_settings_unchecked_without_kpm", "n_moments = 0 ; kernel = X",
                  [](const Settings& s) { return s.elec.n_moments; }, 0},
        ValueCase{"kpm_lower_case_kernel", "elec_gs_algo = 4 ; kernel = j",
                  [](const Settings& s) { return s.elec.kernel; }, 'j'},
        ValueCase{"n_h_dup", "n_h_dup = 4", [](const Settings& s) { return s.n_h_dup; }, 4},
        ValueCase{"seeds_at_their_limits", "temp_seed_1 = 31328 ; temp_seed_2 = 30081",
                  [](const Settings& s) { return s.ions.temperature_seed_1 + s.ions.temperature_seed_2; },
                  31328 + 30081},
        ValueCase{"langevin_with_gamma", "thermostat = 2 ; gamma = 0.5",
                  [](const Settings& s) { return s.ions.friction; }, 0.5},
        ValueCase{"langevin_stoermer_at_zero_temperature", "thermostat = 2 ; gamma = 0.5 ; temperature = 0",
                  [](const Settings& s) { return s.ions.temperature; }, 0.0},
        ValueCase{"nose_hoover_with_mass", "thermostat = 1 ; q_nose_ions = 50",
                  [](const Settings& s) { return s.ions.q_nose_ions; }, 50.0}),
    [](const auto& info) { return std::string(info.param.name); });

// Stresses need the forces, so the reader overrides calc_forces = F and says so, instead of
// stopping.
TEST_F(ReadInput, StressWithoutForcesSwitchesForcesOnWithAWarning) {
  Settings s = read("calc_stress = T ; calc_forces = F");
  EXPECT_TRUE(s.ions.calc_forces);
  // The file does not give eigen_vect, and its default follows calc_forces. It is true here only
  // because the forces are switched on before that default is taken; in the reverse order it would
  // be false.
  EXPECT_TRUE(s.elec.eigen_vect);
  EXPECT_NE(errkorv().find("calc_forces is forced to T, because calc_stress is"), std::string::npos);
  // An eigen_vect given in the file is a different matter: the stress request leaves an explicit F
  // alone, whereas a positive n_steps overrides it, as the case steps_force_eigen_vect shows.
  s = read("calc_stress = T ; calc_forces = F ; eigen_vect = F");
  EXPECT_TRUE(s.ions.calc_forces);
  EXPECT_FALSE(s.elec.eigen_vect);
}

// Thermostat settings matter only to molecular dynamics: other runs accept
// them, a missing Nose mass with the warning.
TEST_F(ReadInput, ThermostatSettingsOfARunWithoutDynamicsAreAccepted) {
  struct Case {
    const char* text;
    bool warns;
  };
  // Each text but the first two would be refused, or would have a refused setting, in a dynamics
  // run: the third joins Nose-Hoover with velocity Verlet, the fourth has dt = 0, and the last has
  // a negative friction and temperature. What makes them acceptable is a missing step count or
  // ionic_algo = 1.
  for (const Case& c :
       {Case{"thermostat = 1", true}, Case{"thermostat = 1 ; ionic_algo = 1 ; n_steps = 4", true},
        Case{"thermostat = 1 ; ionic_eom_algo = 2 ; q_nose_ions = 5", false},
        Case{"thermostat = 1 ; q_nose_ions = 5 ; dt = 0 ; ionic_algo = 1 ; n_steps = 5", false},
        Case{"thermostat = 2 ; friction = -0.5 ; dt = 0 ; temp = -5", false}}) {
    SCOPED_TRACE(c.text);
    const std::string warning = "Nose mass for the ions is zero.Set q_nose_ions.";
    // Reads ERRKORV again on every call and counts the places where the full warning stands. The
    // search resumes one character after the last hit, so it moves on and ends.
    const auto warnings = [&] {
      const std::string err = errkorv();
      int n = 0;
      for (auto at = err.find(warning); at != std::string::npos; at = err.find(warning, at + 1)) ++n;
      return n;
    };
    // The file keeps the warnings of the earlier cases, so only the difference says what this case
    // did. The third case starts with two warnings from the first two and must end with two, a
    // difference of 0.
    const int before = warnings();
    EXPECT_NO_THROW(read(c.text));
    EXPECT_EQ(errkorv().find("FATAL"), std::string::npos) << errkorv();
    EXPECT_EQ(warnings() - before, c.warns ? 1 : 0) << errkorv();
  }
  // code 2 without steps is the static run
  EXPECT_NO_THROW(read("ionic_algo = 2"));
}

TEST_F(ReadInput, PairPotentialDefaultsToTheModelFlag) {
  // Written by hand instead of through read(), which would put in a model with the flag off. The
  // empty file leaves the setting to the model, and the flag set below must survive.
  write_file("RADUZI", "");
  Settings s;
  s.model = parameter_file_model();
  s.model.pair_pot_used = true;
  read_into(s);
  EXPECT_TRUE(s.model.pair_pot_used);
  // read() starts from a model with the flag off, so a true value here can come only from the
  // keyword.
  s = read("pair_pot_used = T");
  EXPECT_TRUE(s.model.pair_pot_used);
  s = read("pair_pot_used = F");
  EXPECT_FALSE(s.model.pair_pot_used);
}

TEST_F(ReadInput, PairPotentialWithoutCoreRadiiIsFatal) {
  write_file("RADUZI", "pair_pot_used = T");
  Settings s;
  s.model = parameter_file_model();
  // The single difference from the accepted read of the same text in the test above. The pair
  // potential needs the core radii, and asking for it without them stops the program instead of
  // switching it off quietly.
  s.model.core_radii_read = false;
  EXPECT_THROW(read_into(s), ProgramStop);
  EXPECT_NE(read_file("ERRKORV").find("pair_pot_used"), std::string::npos);
}

TEST_F(ReadInput, SystemNameIsCutBeforeItsLeadingBlanksGo) {
  // 40 characters after the assignment character are kept, blanks included
  const Settings s = read("system_name =   Si bulk 0123456789012345678901234567890123456789");
  // The 40 characters are counted from just after the "=": 3 blanks, the 8 characters of "Si bulk
  // " and 29 digits. Then the leading blanks are dropped, which leaves 37 characters. If the
  // blanks went first, three more digits would survive.
  EXPECT_EQ(s.system_name, "Si bulk 01234567890123456789012345678");
  // In the file this reads a\;b. The backslash keeps the semicolon from ending the statement and
  // is itself removed; without it the name would be just "a", as
  // UnknownKeywordsAndStatementsWithoutAssignmentWarn shows.
  EXPECT_EQ(read("system_name = a\\;b").system_name, "a;b");
}

TEST_F(ReadInput, CutOffBelowTheModelWarns) {
  // 3.0 is below the 4.5 that the model brings along. The value is still taken, so the warning is
  // the only sign that the interactions are cut shorter than the parameters provide for.
  Settings s = read("r_cut = 3.0");
  EXPECT_EQ(s.model.r_cut_max, 3.0);
  EXPECT_NE(errkorv().find("r_cut"), std::string::npos);
  EXPECT_NE(errkorv().find("WARNING"), std::string::npos);
}

TEST_F(ReadInput, CutOffAboveTheModelIsQuiet) {
  // Only a cut-off smaller than the 4.5 of the model is worth a warning; 5.0 is larger, and an
  // equal one is quiet too, as the full file test shows.
  read("r_cut = 5.0");
  EXPECT_EQ(errkorv().find("WARNING"), std::string::npos);
}

// ---------------------------------------------------------------------------
// Status files
// ---------------------------------------------------------------------------

struct StatusCase {
  const char* name;
  std::string text;
  // The expected sum of the selection bits. 3 stands for the positions and energies, which stay
  // selected in every case, and further files add to it: 3 + 4 = 7 with the velocities, and 3 | 8
  // | 16 = 27 with the forces and eigenvalues.
  int mask;
  // All six names by slot, including those of files that are not selected, which keep their
  // defaults.
  std::array<std::string, 6> names;
};

void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.name; }

class ReadInputStatus : public ReadInput, public ::testing::WithParamInterface<StatusCase> {};

// Checks selection and naming together, since one save_to_file statement can do both: its first
// word selects the file and an optional second word renames it. A repeated statement starts again
// from the default name, so "vel FOR" followed by "vel" ends as VEL.
TEST_P(ReadInputStatus, SelectsAndNamesTheFiles) {
  const StatusCase& c = GetParam();
  const Settings s = read(c.text);
  EXPECT_EQ(s.ions.status_file_mask, c.mask);
  EXPECT_EQ(s.names, c.names);
  // This holds even for ELOC without calc_elocal: the request is dropped without a message, and
  // the mask stays at 3.
  EXPECT_EQ(errkorv().find("WARNING"), std::string::npos);
}

// The order of the slots, the same as in the names that read_input returns. renamed() and the swap
// case below index into it by position.
const std::array<std::string, 6> default_names = {"POS", "VEL", "FOR", "ENE", "EIG", "ELOC"};

// Gives the default names with one slot replaced: renamed(1, "EIG") is POS, EIG, FOR, ENE, EIG,
// ELOC. A name may then appear twice, which the reader accepts as long as the other file of that
// name is not selected. The slot counts from 0 and must lie in 0 to 5, as the index is not
// checked.
std::array<std::string, 6> renamed(int slot, const std::string& name) {
  std::array<std::string, 6> n = default_names;
  n[static_cast<std::size_t>(slot)] = name;
  return n;
}

// A status file takes one of the six status-file names: its own, or one that
// no other selected status file has.
INSTANTIATE_TEST_SUITE_P(
    Selection, ReadInputStatus,
    ::testing::Values(
        StatusCase{"none", "", 3, default_names},
        StatusCase{"velocities_under_their_name", "save_to_file = vel VEL", 7, default_names},
        StatusCase{"kind_from_first_three_characters", "save_to_file =   Velocities", 7, default_names},
        StatusCase{"every_occurrence", "save_to_file = for\nsave_to_file = EIG", 3 | 8 | 16, default_names},
        StatusCase{"later_name_wins", "save_to_file = vel FOR ; save_to_file = vel EIG", 7,
                   renamed(1, "EIG")},
        StatusCase{"rename_back_to_default", "save_to_file = vel FOR ; save_to_file = vel", 7, default_names},
        StatusCase{"eloc_needs_calc_elocal", "save_to_file = ELOC", 3, default_names},
        StatusCase{"eloc_with_calc_elocal", "calc_elocal = T ; save_to_file = eloc", 3 | 32, default_names},
        StatusCase{"swap_names", "save_to_file = pos ENE ; save_to_file = ene POS", 3,
                   [] {
                     // renamed() changes a single slot, so the second half of the swap is done by
                     // hand. After the first statement alone both selected files would be called
                     // ENE, which is refused in the case pos_renamed_onto_default. The swap passes
                     // only if duplicates are looked for once all statements have been read.
                     auto n = renamed(0, "ENE");
                     n[3] = "POS";
                     return n;
                   }()},
        StatusCase{"unselected_default_name_free", "save_to_file = vel FOR", 7, renamed(1, "FOR")}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Refused settings
// ---------------------------------------------------------------------------

struct BadCase {
  const char* name;
  // A std::string rather than a C string, so that a text can hold a zero byte. The case nul_byte
  // passes its length of 26 explicitly; built from the literal alone, the string would end after
  // 24 characters, before the byte under test.
  std::string text;
  /// texts the fatal report must hold (keyword and value)
  std::vector<std::string> report;
};

void PrintTo(const BadCase& c, std::ostream* os) { *os << c.name; }

class ReadInputRefuses : public ReadInput, public ::testing::WithParamInterface<BadCase> {};

// Common body of all the tables of refused settings. A refusal must both stop the program and
// leave a report that lets the user find the mistake, so the exception alone is not enough.
TEST_P(ReadInputRefuses, WithAFatalReport) {
  const BadCase& c = GetParam();
  EXPECT_THROW(read(c.text), ProgramStop) << c.text;
  const std::string err = read_file("ERRKORV");
  EXPECT_NE(err.find("FATAL ERROR"), std::string::npos) << err;
  // The report has to name the routine that stopped, whatever the setting was.
  EXPECT_NE(err.find("read_input"), std::string::npos) << err;
  // Each text is looked for on its own, so their order in the report is free. A failure prints the
  // missing text together with the whole report.
  for (const std::string& t : c.report) EXPECT_NE(err.find(t), std::string::npos) << t << "\n" << err;
}

INSTANTIATE_TEST_SUITE_P(
    Values, ReadInputRefuses,
    ::testing::Values(
        BadCase{"negative_sigma", "sigma = -0.1", {"sigma", "-0.1"}},
        BadCase{"status_freq_zero", "status_output_freq = 0", {"status_output_freq", "= 0"}},
        BadCase{"save_freq_negative", "save_freq = -2", {"save_freq", "-2"}},
        BadCase{"gs_algo_above", "elec_gs_algo = 5", {"elec_gs_algo", "5"}},
        BadCase{"gs_algo_below", "elec_gs_algo = -1", {"elec_gs_algo", "-1"}},
        BadCase{"md_algo_above", "elec_md_algo = 7", {"elec_md_algo", "7"}},
        BadCase{"cg_restart_zero", "cg_restart_freq = 0", {"cg_restart_freq", "0"}},
        BadCase{"langevin_without_friction", "thermostat = 2", {"ionic_friction"}},
        BadCase{"langevin_negative_friction",
                "n_steps = 5 ; thermostat = 2 ; friction = -0.5",
                {"friction", "-0.5"}},
        BadCase{"langevin_zero_dt", "n_steps = 5 ; thermostat = 2 ; gamma = 0.5 ; dt = 0", {"dt", "0"}},
        BadCase{"langevin_negative_dt", "n_steps = 5 ; thermostat = 2 ; gamma = 0.5 ; dt = -1", {"dt", "-1"}},
        BadCase{"langevin_negative_temperature",
                "n_steps = 5 ; thermostat = 2 ; gamma = 0.5 ; temp = -5",
                {"temperature", "-5"}},
        BadCase{"langevin_vverlet_zero_temperature",
                "n_steps = 5 ; thermostat = 2 ; gamma = 0.5 ; ions_eom_algo = 2 ; temp = 0",
                {"temperature", "0"}},
        BadCase{"nose_hoover_without_mass", "n_steps = 5 ; thermostat = 1", {"q_nose_ions", "zero"}},
        BadCase{
            "nose_hoover_zero_dt", "n_steps = 5 ; thermostat = 1 ; q_nose_ions = 10 ; dt = 0", {"dt", "0"}},
        BadCase{"nose_hoover_velocity_verlet",
                "n_steps = 5 ; thermostat = 1 ; q_nose_ions = 10 ; ionic_eom_algo = 2",
                {"No Nose with velocity verlet !"}},
        BadCase{"steepest_descent_relaxation",
                "ionic_algo = 2 ; number_of_ionic_steps = 3",
                {"ionic_algo = 2", "not available", "ionic_algo = 1 (conjugate gradients)"}},
        BadCase{"seed_1_above", "temperature_seed_1 = 31329", {"temperature_seed_1", "31329"}},
        BadCase{"seed_1_negative", "temp_seed_1 = -1", {"temp_seed_1", "-1"}},
        BadCase{"seed_2_above", "temp_seed_2 = 30082", {"temperature_seed_2", "30082"}},
        BadCase{
            "lower_case_logical",
            "calc_forces = true",
            {"error reading keyword calc_forces from file RADUZI error number \n"
             "        line 1: the value \"true\" is not a logical: T or F, .TRUE. or .FALSE. (upper case)"}},
        BadCase{"real_for_integer",
                "n_states = 5.0",
                {"n_states", "500",
                 "line 1: the value \"5.0\" is not an integer from -2147483648 to 2147483647"}},
        BadCase{"integer_beyond_32_bits",
                "\n\nn_steps = 2147483648",
                {"error reading keyword n_steps from file RADUZI",
                 "line 3: the value \"2147483648\" is not an integer"}},
        BadCase{"kpm_without_moments", "elec_gs_algo = 4 ; n_moments = 0", {"number_of_moments", "= 0"}},
        BadCase{"kpm_negative_moments", "elec_md_algo = 4 ; number_of_moments = -5", {"n_moments", "-5"}},
        BadCase{"kpm_unknown_kernel", "elec_gs_algo = 4 ; kernel = Fejer", {"kernel = F", "J (Jackson)"}},
        BadCase{"kpm_empty_block", "elec_gs_algo = 4 ; kpm_block_size = 0", {"kpm_block_size", "0"}},
        BadCase{"kpm_bounds_reversed",
                "elec_gs_algo = 4 ; kpm_emin = 3.0 ; kpm_emax = -2.0",
                {"kpm_emin", "3.", "kpm_emax", "-2."}},
        BadCase{"smearing_beyond_its_range",
                "sigma = 1e308",
                {"sigma = 1.0000000000000000E+308", "in file RADUZI"}},
        BadCase{"smearing_not_finite", "sigma = 1e400", {"error reading keyword sigma from file RADUZI"}},
        BadCase{"nul_byte",
                std::string("sigma = 0.1\nn_states = 5\0\n", 26),
                {"line 2 of file RADUZI", "character 0"}},
        BadCase{"carriage_return_line_ends",
                "sigma = 0.1\rn_states = 5\r",
                {"line 1 of file RADUZI", "character 13"}},
        BadCase{"continuation_at_the_end",
                "sigma = 0.1\nn_states = 5 \\",
                {"the last line 2 of file RADUZI ends in a continuation backslash", "\"n_states = 5\""}}),
    [](const auto& info) { return std::string(info.param.name); });

// Any other name is refused, naming the value: a path, a file of the run
// itself, a temporary file of the configuration writer, any name at all.
INSTANTIATE_TEST_SUITE_P(
    StatusFileNames, ReadInputRefuses,
    ::testing::Values(
        BadCase{"no_kind",
                "save_to_file = xyz",
                {"save_to_file = xyz on line 1 of file RADUZI selects no status file"}},
        BadCase{"no_kind_later", "save_to_file = vel\nsave_to_file = frc", {"save_to_file = frc on line 2"}},
        BadCase{"plain_name",
                "save_to_file = vel my_velocities",
                {"save_to_file = vel my_velocities on line 1 of file RADUZI: a status file takes one of the "
                 "names POS, "
                 "VEL, FOR, ENE, EIG and ELOC, not \"my_velocities\""}},
        BadCase{"name_in_lower_case", "save_to_file = vel vel", {"not \"vel\""}},
        BadCase{"eloc_name_without_calc_elocal", "save_to_file = eloc local", {"not \"local\""}},
        BadCase{"temporary_configuration", "save_to_file = FOR POSCONT.tmp", {"not \"POSCONT.tmp\""}},
        BadCase{"slash_in_name", "save_to_file = vel a/b", {"save_to_file = vel a/b", "a/b"}},
        BadCase{"absolute_path", "save_to_file = vel /tmp/v", {"/tmp/v"}},
        BadCase{"parent_directory", "save_to_file = for ..", {"\"..\""}},
        BadCase{"input_file", "save_to_file = vel POSKORV", {"POSKORV"}},
        BadCase{"keyword_file", "save_to_file = pos RADUZI", {"RADUZI"}},
        BadCase{"parameter_file", "save_to_file = ene TBPARAM", {"TBPARAM"}},
        BadCase{"kpoint_file", "save_to_file = eig KPTS", {"KPTS"}},
        BadCase{"main_output", "save_to_file = vel OUTKORV", {"OUTKORV"}},
        BadCase{"error_file", "save_to_file = vel ERRKORV", {"ERRKORV"}},
        BadCase{"timings", "save_to_file = vel timings", {"timings"}},
        BadCase{"configuration", "save_to_file = vel POSCONT", {"POSCONT"}},
        BadCase{"configuration_copy", "save_to_file = for POSCONT.003", {"POSCONT.003"}},
        BadCase{"wave_functions", "save_to_file = vel WFS", {"WFS"}},
        BadCase{"force_test_log", "save_to_file = vel test_forces.log", {"test_forces.log"}},
        BadCase{"stress_test_log", "save_to_file = vel test_stress.log", {"test_stress.log"}},
        BadCase{"same_as_energy_file", "save_to_file = vel ENE", {"VEL", "ENE"}},
        BadCase{"two_renamed_alike",
                "save_to_file = vel EIG ; save_to_file = for EIG",
                {"the status files VEL and FOR are both named \"EIG\""}},
        BadCase{"pos_renamed_onto_default", "save_to_file = pos ENE", {"POS", "ENE"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Statements the reading passes over: a keyword not in the table (a typo)
// and a statement without "=". Each is named with its line in a warning, and
// the settings around them are read as without them.
TEST_F(ReadInput, UnknownKeywordsAndStatementsWithoutAssignmentWarn) {
  // The adjacent literals form one file of seven lines, and the line numbers expected below count
  // them, the empty fifth line included. Inserting a line here shifts those numbers.
  const Settings s = read(
      "calc_forces = F\n"
      "calc_froces = T   ! a typo\n"
      "sigma = 0.2 ; n states = 7\n"
      "system_name = a;b\n"
      "\n"
      "number_of_states 12\n"
      " CALC_ STRESS= T\n");
  // Taken from " CALC_ STRESS= T", so case and blanks in a keyword do not matter.
  EXPECT_TRUE(s.ions.calc_stress);
  EXPECT_TRUE(s.ions.calc_forces);  // switched back on for the stress
  EXPECT_EQ(s.kpt.sigma, 0.2);
  // Neither "n states = 7" nor "number_of_states 12" may have any effect. Blanks are dropped from
  // a keyword and do not stand for an underscore, so "n states" does not match n_states.
  EXPECT_EQ(s.n_states, -1);
  // The unescaped semicolon ends the statement after "a". The "b" behind it becomes a statement of
  // its own and is reported as one that assigns nothing.
  EXPECT_EQ(s.system_name, "a");
  const std::string err = errkorv();
  EXPECT_NE(err.find("unknown keyword \"calc_froces\" on line 2 of file RADUZI; the statement is ignored"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("unknown keyword \"n states\" on line 3 of file RADUZI"), std::string::npos) << err;
  EXPECT_NE(err.find("the statement \"b\" on line 4 of file RADUZI assigns nothing (no \"=\"); it is ignored"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("the statement \"number_of_states 12\" on line 6 of file RADUZI assigns nothing"),
            std::string::npos)
      << err;
  // A keyword is known in any case and with blanks, as the reading matches it.
  EXPECT_EQ(err.find("CALC_ STRESS"), std::string::npos) << err;
  std::size_t warnings = 0;
  // Counting every warning, and not only searching for the expected ones, catches a report too
  // many, for example one for a valid statement nearby.
  for (std::size_t at = err.find("WARNING"); at != std::string::npos; at = err.find("WARNING", at + 1)) ++warnings;
  EXPECT_EQ(warnings, 5u) << err;  // four statements and the forces switched back on
}

// The counterpart of the test above: no valid keyword may be reported as unknown. The list is
// written out by hand, so a new keyword is covered only after it has been added here.
TEST_F(ReadInput, EveryKeywordOfAFullFileIsKnown) {
  // The values matter as well, since the test allows no warning from any source. r_cut equals the
  // cut-off of the model, which does not count as below it, and the thermostat is off, so no Nose
  // mass is missed.
  const std::string all =
      "system_name = x\nr_cut = 4.5\nlo_rad = 4.5\nnh = -1\nelec_gs_algo = 2\nnumber_of_electrons = 8\n"
      "n_electrons = 8\nnumber_of_states = 6\nn_states = 6\nns_extra = 0\nelec_md_algo = 2\nionic_algo = 0\n"
      "ions_algo = 0\nionic_eom_algo = 1\nions_eom_algo = 1\nelec_energy_tol = 1e-6\nelec_charge_tol = 1e-8\n"
      "max_elec_iter = 10\nmin_elec_iter = 3\nsigma = 0.1\ncg_restart_freq = 10\nelec_start = 0\nsave_wfs = 0\n"
      "ions_delta_e = 1e-10\nions_max_force = 1e-4\noutput_level = 1\neta = 50\neta_mod_freq = 10\n"
      "eta_mod_delay = 5\neta_mod_frac = 0.5\neta_mod_fail_max = 3\nscc_used = F\ncharge_mixing = 0.1\n"
      "number_of_ionic_steps = 0\nn_steps = 0\ndt = 1\nstart = 0\nveloc_start = 1\nnon_orth_exact = T\n"
      "calc_forces = T\ncalc_stress = F\ncalc_elocal = F\nions_dyn_mode = 14\nionic_dyn_mode = 14\n"
      "dyn_mode = 14\neigen_vect = T\nnumber_of_moments = 100\nn_moments = 100\nkpm_emin = 0\nkpm_emax = 0\n"
      "kpm_block_size = 2\nno_ex = F\nkernel = J\nn_h_dup = 1\nstatus_output_freq = 1\nsave_freq = 1\n"
      "pair_pot_used = F\nionic_thermostat = 0\nions_thermostat = 0\nthermostat = 0\ntemperature_seed_1 = 0\n"
      "temperature_seed_2 = 0\ntemp_seed_1 = 0\ntemp_seed_2 = 0\ntemperature = 300\ntemp = 300\n"
      "ionic_friction = 0\nions_friction = 0\nfriction = 0\ngamma = 0\nq_nose_ions = 0\nsave_to_file = VEL\n"
      "emass = 10\ndebug = 0\ne_boost = -100\na_boost = 20\nhyper_md = F\n";
  read(all);
  EXPECT_EQ(errkorv().find("WARNING"), std::string::npos) << errkorv();
}

TEST_F(ReadInput, DirectoryIsFatalNamingTheFileAndTheReason) {
  // A directory under the name of the keyword file exists but cannot be read as a file. It must
  // lead to an error of its own and not be taken for an empty file, which would run with every
  // default.
  std::filesystem::create_directory("RADUZI");
  Settings s;
  EXPECT_THROW(read_into(s), ProgramStop);
  const std::string err = read_file("ERRKORV");
  // The last part is the system's own text for the error, and the report puts it on a new line
  // after eight blanks. The search covers the line break, so the layout of the message is fixed
  // here too.
  EXPECT_NE(err.find("problems opening file RADUZIiostat=\n        RADUZI: Is a directory"),
            std::string::npos)
      << err;
}

// The settings the integrators divide by or take roots of, the counts the
// loops and the tests build on, and the policy of the start velocities: each
// refused when it cannot give a meaningful run, naming the keyword and value.
INSTANTIATE_TEST_SUITE_P(
    PhysicalSettings, ReadInputRefuses,
    ::testing::Values(
        BadCase{
            "md_zero_dt", "n_steps = 5 ; dt = 0", {"dt = 0.0000000000000000 in file RADUZI is out of range"}},
        BadCase{"md_negative_dt", "n_steps = 5 ; dt = -1", {"dt = -1.000000000000000 in file RADUZI"}},
        BadCase{"md_tiny_dt", "n_steps = 5 ; dt = 1e-300", {"dt = 1.0000000000000000E-300", "out of range"}},
        BadCase{"md_dt_below_the_range", "n_steps = 5 ; dt = 9.99e-7", {"dt = 9.9900000000000009E-007"}},
        BadCase{"md_dt_above_the_range",
                "n_steps = 5 ; dt = 1000.5",
                {"dt = 1000.500000000000", "to 1.0E+03 fs"}},
        BadCase{"velocity_verlet_zero_dt", "n_steps = 5 ; ionic_eom_algo = 2 ; dt = 0", {"dt = 0.0"}},
        BadCase{"fixed_velocities_zero_dt",
                "n_steps = 5 ; ionic_algo = 3 ; dt = 0",
                {"dt = 0.0", "ionic_algo = 3"}},
        BadCase{"fixed_velocities_steps_at_the_limit",
                "ionic_algo = 3 ; n_steps = 2147483647",
                {"number_of_ionic_steps (n_steps) = 2147483647", "n_steps + 1 moves"}},
        BadCase{"md_negative_temperature",
                "n_steps = 5 ; temperature = -1e-3",
                {"temperature = -1.0000000000000000E-003 in file RADUZI is negative"}},
        BadCase{"nose_hoover_negative_mass",
                "n_steps = 5 ; thermostat = 1 ; q_nose_ions = -1",
                {"q_nose_ions = -1.000000000000000 is negative"}},
        BadCase{"velocity_start_below", "veloc_start = -1", {"veloc_start = -1 in file RADUZI"}},
        BadCase{"velocity_start_above", "veloc_start = 5", {"veloc_start = 5", "(0 to 4)"}},
        BadCase{"force_test_one_point",
                "ionic_algo = 4 ; n_steps = 1 ; dt = 0.01",
                {"n_steps) = 1 in file RADUZI gives too few points for the force test", "at least 5 points"}},
        BadCase{"force_test_four_points", "ionic_algo = 4 ; n_steps = 4 ; dt = 0.01", {"n_steps) = 4"}},
        BadCase{"force_test_zero_step",
                "ionic_algo = 4 ; n_steps = 5 ; dt = 0",
                {"dt = 0.0000000000000000 in file RADUZI", "needs a positive displacement"}},
        BadCase{"force_test_negative_step",
                "ionic_algo = 4 ; n_steps = 5 ; dt = -0.01",
                {"dt = -1.0000000000000000E-002"}},
        BadCase{"stress_test_one_step",
                "ionic_algo = 5 ; n_steps = 1 ; dt = 0.001",
                {"n_steps) = 1 in file RADUZI gives too few strains for the stress test", "(n_steps = 2)"}},
        BadCase{"stress_test_zero_step",
                "ionic_algo = 5 ; n_steps = 2 ; dt = 0",
                {"needs a strain step other than 0"}},
        BadCase{"stress_test_strains_beyond_the_integers",
                "ionic_algo = 5 ; n_steps = 1073741824 ; dt = 0.001",
                {"2 n_steps + 1 strains", "pass the largest count, 2147483647"}},
        BadCase{"kpm_moments_above_the_table",
                "elec_gs_algo = 4 ; n_moments = 10000",
                {"number_of_moments (n_moments) = 10000 is above the largest moment count, 9999"}}),
    [](const auto& info) { return std::string(info.param.name); });

// The same settings where the run does not use them, and the edges of the
// ranges where it does.
TEST_F(ReadInput, PhysicalSettingsAreCheckedWhereTheRunUsesThem) {
  // Many entries are the neighbours of refused ones. In dynamics dt may be 1e-6 or 1000, but not
  // 9.99e-7 or 1000.5. A fixed-velocity run makes n_steps + 1 moves: 2147483646 gives 2147483647,
  // which still fits a 32-bit integer, while one step more would not. The stress test takes a
  // negative strain step and refuses only 0. The moment count is limited to 9999 only where
  // elec_gs_algo or elec_md_algo is 4.
  for (const char* text :
       {"dt = 0", "ionic_algo = 1 ; n_steps = 5 ; dt = 0", "n_steps = 5 ; dt = 1e-6",
        "n_steps = 5 ; dt = 1000", "ionic_algo = 3 ; n_steps = 2147483646", "temperature = -5",
        "ionic_algo = 1 ; n_steps = 5 ; temp = -5", "n_steps = 5 ; temperature = 0",
        "thermostat = 1 ; q_nose_ions = -1", "veloc_start = 0", "veloc_start = 4",
        "ionic_algo = 4 ; n_steps = 5 ; dt = 1e-3", "ionic_algo = 5 ; n_steps = 2 ; dt = -1e-3",
        "ionic_algo = 4 ; dt = 0", "elec_gs_algo = 4 ; n_moments = 9999", "n_moments = 2147483647"}) {
    SCOPED_TRACE(text);
    EXPECT_NO_THROW(read(text));
    // ERRKORV is shared by all the texts of the loop, so one fatal report makes this check fail
    // for every later text as well. The first text named in the output is the one to look at.
    EXPECT_EQ(errkorv().find("FATAL"), std::string::npos) << errkorv();
  }
}

// Molecular dynamics: the boost needs the local energies, a temperature and a
// smoothing factor; Nose-Hoover in a Stoermer run needs its mass.
INSTANTIATE_TEST_SUITE_P(
    Dynamics, ReadInputRefuses,
    ::testing::Values(
        BadCase{"hyper_md_without_local_energies", "n_steps = 5 ; hyper_md = T", {"hyper_md", "calc_elocal"}},
        BadCase{"hyper_md_zero_temperature",
                "n_steps = 5 ; hyper_md = T ; calc_elocal = T ; temperature = 0",
                {"temperature", "0", "hyper_md"}},
        BadCase{"hyper_md_zero_smoothing",
                "n_steps = 5 ; hyper_md = T ; calc_elocal = T ; a_boost = 0",
                {"a_boost", "0", "hyper_md"}},
        BadCase{"nose_hoover_stoermer_without_mass",
                "n_steps = 5 ; ionic_eom_algo = 1 ; thermostat = 1 ; q_nose_ions = 0",
                {"q_nose_ions", "zero"}}),
    [](const auto& info) { return std::string(info.param.name); });

// The boost belongs to molecular dynamics, so its needs are checked only there. The first text has
// no steps and the second runs with ionic_algo = 3; both lack calc_elocal, which a boosted run
// would be refused for.
TEST_F(ReadInput, HyperDynamicsChecksOnlyBoostedDynamics) {
  // A static run and a fixed-velocity run never use the boost.
  for (const char* text : {"hyper_md = T ; temperature = 0", "n_steps = 3 ; ionic_algo = 3 ; hyper_md = T"}) {
    SCOPED_TRACE(text);
    EXPECT_NO_THROW(read(text));
  }
  // The boosted run with everything it needs: local energies, a temperature above 0 and a nonzero
  // a_boost. The table above takes these away one at a time and expects a refusal.
  EXPECT_NO_THROW(read("n_steps = 5 ; hyper_md = T ; calc_elocal = T ; a_boost = 5 ; temperature = 100"));
}

TEST_F(ReadInput, MissingFileIsFatal) {
  // The model can stay empty, because the reader has to stop at opening the file, before any
  // setting is read.
  Settings s;
  EXPECT_THROW(read_into(s), ProgramStop);
  // A missing file is an error and does not count as an empty one, although every keyword has a
  // default. The wording after the line break is the system's text for a file that does not exist.
  EXPECT_NE(read_file("ERRKORV").find(
                "problems opening file RADUZIiostat=\n        RADUZI: No such file or directory"),
            std::string::npos)
      << read_file("ERRKORV");
}

TEST_F(ReadInput, LeavesNoUnitOpen) {
  // ERRKORV is already open at this point, so it does not affect the comparison. If the reader
  // left RADUZI open, the next free unit could no longer be the same one.
  const int before = next_free_unit();
  // Asks for steps and an extra status file, so the check also covers a run that will write
  // velocities: reading the settings may only record the selection and must not leave such a file
  // open.
  read("n_steps = 3 ; save_to_file = vel");
  EXPECT_EQ(next_free_unit(), before);
}

}  // namespace
}  // namespace korv
