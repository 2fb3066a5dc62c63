// The settings summary: the complete text for a small hand-made system, and the account of the
// electronic and ionic settings for a table of runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/format_module.hpp"
#include "output_test_util.hpp"
#include "run/output_module.hpp"

namespace korv {
namespace {

using test::ReportFiles;
using test::SmallSystem;

using Lines = std::vector<std::string>;

// Prints the settings summary for small systems built in memory and compares the text read back
// from OUTKORV with lines written out by hand. The fixture's summary() prints and cuts off the run
// header, and settings_part() narrows that to the lines under the parameters heading. Three kinds
// of check build on them: the complete text of one static run, single lines for special inputs,
// and a table of runs in which a function changes a default system and a list gives the lines
// expected. The text constants must stand above the lists that use them, because objects at
// namespace scope are initialised from top to bottom.
std::string blanks(int n) { return std::string(static_cast<std::size_t>(n), ' '); }
const std::string rule80(80, '=');

using test::concat;

class SettingsSummary : public ReportFiles {
 protected:
  // Prints through out_unit, reads the whole of OUTKORV back and returns the part from the first
  // line that starts with "System :". If there is no such line, the check fails and the result is
  // empty.
  Lines summary(const SmallSystem& s, std::string_view name = "Si pair", int n_h_dup = 1) {
    print_system_def(s.box, s.model, s.elec, s.kpt, s.elec_algo, s.i_algo, name, n_h_dup, out_unit);
    const Lines all = file_lines("OUTKORV");
    // The summary follows the run header, which ends with the last rule of 80 "=".
    const auto first = std::find_if(all.begin(), all.end(),
                                    [](const std::string& l) { return l.rfind("System :", 0) == 0; });
    // EXPECT and not ASSERT, because a fatal assertion returns without a value and so compiles
    // only in functions returning void.
    EXPECT_NE(first, all.end());
    return Lines(first, all.end());
  }

  /// The lines after "PARAMETERS OF THE CALCULATION" and its empty line.
  Lines settings_part(const SmallSystem& s) {
    const Lines all = summary(s);
    const auto p = std::find(all.begin(), all.end(),
                             std::string(15, '=') + "PARAMETERS OF THE CALCULATION" + std::string(15, '='));
    EXPECT_NE(p, all.end());
    // Both tests are needed before p + 1 is read: the heading may be absent, or it may be the last
    // line. Past this point p + 2 is at most the end, so a heading followed by just its empty line
    // gives an empty list.
    if (p == all.end() || p + 1 == all.end()) return {};
    EXPECT_EQ(*(p + 1), "");
    return Lines(p + 2, all.end());
  }
};

// Two ions of one species with the default settings, which describe a static run. The text is
// compared as a whole, so an added, lost or moved line fails as well as a changed number.
TEST_F(SettingsSummary, CompleteTextOfAStaticRun) {
  SmallSystem s(2, 1);
  const Lines got = summary(s);

  // Two silicon ions at (0.1, 0.2, 0.3) and 1.3575 Angstrom further along each
  // axis, in a cubic cell of 5.43 Angstrom; a model whose integrals are all
  // zero, with r0 = 3.5, l0 = 0.1 and a free-atom energy of -100 eV.
  const std::string zeros = "   0.000000E+00   0.000000E+00   0.000000E+00   0.000000E+00";
  // The counts follow from two silicon ions with four valence electrons and four orbitals each: 2
  // x 4 = 8 electrons, which fill 8 / 2 = 4 states, and 2 x 4 = 8 basis functions. The second
  // ion's first reduced coordinate is 1.4575 / 5.43 = 0.268416.
  const Lines want = concat({
      {"System :Si pair" + blanks(73), "Running on    1 processors", rule80, "Number of species =    1"},
      // 28.0855 amu x 103.6437626 = 2910.89
      {"Atomic Number :  14", "Symbol        : Si", "Mass   :  0.291E+04 (  28.085 amu)",
       "Valence Atomic Structure : s 2.0:p 2.0:d 0.0"},
      {rule80},
      {"On-site terms parameters for Si-Si interactions", "r0      =   3.5000", "l0      =   0.1000",
       "core_ri =   0.0000", "core_ro =   0.0000", "lambda  =   0.0000", "On-site s      : " + zeros,
       "On-site p      : " + zeros, "", "Atomic energy of Si :   -0.100000E+03 eV", "",
       "Hamiltonian off-site parameters Si-Si interactions", "  sss :" + zeros, "  sps :" + zeros,
       "  pss :" + zeros, "  pps :" + zeros, "  ppp :" + zeros, "", ""},
      {
          "Total number of ions    =    2",
          "Number of ions/specie   =    2",
          "Number of orbitals/ion  =    4",
          "Number of states        =    4",
          "Number of electrons     =     8.0000",
          "Number of basis fcts    =      8",
          "Number of k-points      =    1",
          "Hamiltonian duplication =    1",
          "Lattice vectors :",
      },
      {"        A1          A2          A3", "    5.430000    0.000000    0.000000",
       "    0.000000    5.430000    0.000000", "    0.000000    0.000000    5.430000"},
      // 5.43^3 = 160.103007 Angstrom^3. The cell is narrower than twice the
      // cut-off (5.43 < 6 Angstrom), so the box takes NINT(0.5 * 6 / 5.43) + 1 = 2
      // image cells on each side of every axis: 5 per axis.
      {"", "Volume of supercell :       160.10301", "", "NN cut-off radius :     3.0000",
       "Image cell grid :    5   5   5"},
      // One neighbour each at sqrt(3) 1.3575 = 2.3512589712747... Angstrom;
      // reduced coordinates x / 5.43.
      {"  MAX # NN=            1", "", "  MIN DIST=    2.351258971274751     ",
       "  Volume =     160.1030070000000     ", "  Vectors length =      5.430     5.430     5.430",
       "  Vectors angles =     90.000    90.000    90.000", "", " Type      Cartesian Coordinates",
       " 1     0.1000     0.2000     0.3000", " 1     1.4575     1.5575     1.6575",
       "Reduced Coordinates of the ions :", "       0.018416       0.036832       0.055249",
       "       0.268416       0.286832       0.305249", "", ""},
      {rule80},
      {" k-points:", "  Cell units                          Weight     Cartesian units",
       "  0.00000000  0.00000000  0.00000000  1.000000  0.000000  0.000000  0.000000"},
      {rule80, "===============PARAMETERS OF THE CALCULATION===============", "",
       "-------- Electronic part ---------",
       "   The initial electronic groundstate will be calculated using diagonalization.",
       "-------- Ionic part ---------", " Ions will remain fixed.", " Level of output =" + blanks(13) + "1"},
  });

  // The footer of close_all_units is not written: the summary is the end of the file.
  ASSERT_EQ(got.size(), want.size());
  // The sizes were asserted equal just before, so got[k] stays in range. The loop goes on after a
  // mismatch and reports each differing line with its index, counted from 0.
  for (std::size_t k = 0; k < want.size(); ++k) EXPECT_EQ(got[k], want[k]) << "line " << k;
}

// Fourteen ions over twelve species give two ions to the first two species and one to the other
// ten: 2 x 2 + 10 = 14.
TEST_F(SettingsSummary, CountsOfManySpeciesAndLongNames) {
  // Twelve species: ten counts on the first line, the rest under them.
  SmallSystem s(14, 12);
  // The name fills a field of 80 characters: these 90 are cut to 80, while the 7 of "Si pair" in
  // the test above are followed by 73 blanks.
  const std::string long_name(90, 'x');
  const Lines got = summary(s, long_name, 1);
  EXPECT_EQ(got[0], "System :" + std::string(80, 'x'));
  const auto p = std::find(got.begin(), got.end(), "Total number of ions    =   14");
  ASSERT_NE(p, got.end());
  EXPECT_EQ(*(p + 1), "Number of ions/specie   =    2   2   1   1   1   1   1   1   1   1");
  // The 26 blanks are as wide as the label with the blank after its "=", so the two remaining
  // counts, each 4 wide, line up under the first ones.
  EXPECT_EQ(*(p + 2), blanks(26) + "   1   1");
  std::string orbitals = "Number of orbitals/ion  = ";
  for (int k = 0; k < 12; ++k) orbitals += "   4";
  // Unlike the ion counts, the orbital counts are not wrapped: all twelve stand on one line.
  EXPECT_EQ(*(p + 3), orbitals);
}

TEST_F(SettingsSummary, ClassicalModelLeavesOutTheElectronicLines) {
  SmallSystem s;
  s.model.classical_only = true;
  const Lines got = summary(s);
  EXPECT_NE(std::find(got.begin(), got.end(), " This is a classical potential"), got.end());
  for (const std::string& l : got) {
    // Searches for a part of the line, so the text would be found behind any indentation or rule,
    // as in the dashed heading of the electronic part.
    EXPECT_EQ(l.find("Number of states"), std::string::npos);
    EXPECT_EQ(l.find("Electronic part"), std::string::npos);
  }
}

TEST_F(SettingsSummary, HamiltonianDuplicationIsProcessesOverGroups) {
  SmallSystem s;
  // One process: 1 / 1 = 1; a record not yet set up (0 groups) counts as one group.
  for (int groups : {1, 0}) {
    SCOPED_TRACE(groups);
    const Lines got = summary(s, "x", groups);
    EXPECT_NE(std::find(got.begin(), got.end(), "Hamiltonian duplication =    1"), got.end());
    // Opens the report units again for the next pass, as summary() prints to out_unit and then
    // reads OUTKORV from its first "System :" line.
    open_units();
  }
}

// One row of the table: set changes a default system before printing, and want lists the lines
// after the parameters heading and its empty line. The name becomes part of the test's name, so it
// must be unique and made of letters and digits.
struct SettingsCase {
  const char* name;
  std::function<void(SmallSystem&)> set;
  Lines want;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// SettingsCase. Without it a failing case would be shown as raw bytes.
void PrintTo(const SettingsCase& c, std::ostream* os) { *os << c.name; }

// Integers end in a fixed column, in 13 characters with their padding: 11 blanks before "10" here,
// 12 before a single digit in the next two constants.
const std::string for_10_steps = "  for " + blanks(11) + "10 steps.";
const std::string status_every_1 = " System status will be printed every " + blanks(12) + "1 steps.";
const std::string output_level_1 = " Level of output =" + blanks(13) + "1";
const std::string diag_gs = "   The initial electronic groundstate will be calculated using diagonalization.";
const std::string diag_md = "   During MD the groundstate will be calculated using diagonalization.";

/// The electronic part of a run with diagonalisation, also during MD.
const Lines diag_electronic = {"-------- Electronic part ---------", diag_gs, diag_md};
/// The ionic part of 10 steps of molecular dynamics with the Verlet integrator and dt = 1 fs.
const Lines verlet_ionic = {
    "-------- Ionic part ---------", "   molecular dynamics will be performed" + for_10_steps,
    "   the eom will be integrated using the verlet algorithm", "   time step dt = 0.1000E+01 fs"};

// The common start of the cases: 10 steps, algorithm 0 for molecular dynamics and eom 1 for the
// Verlet integrator. The time step keeps its default of 1 fs. Cases call it first and then
// override what they are about.
void md_run(SmallSystem& s) {
  s.i_algo.n_steps = 10;
  s.i_algo.algorithm = 0;
  s.i_algo.eom = 1;
}

std::vector<SettingsCase> settings_cases() {
  return {
      {"DefaultMolecularDynamics", md_run,
       concat({diag_electronic, verlet_ionic, {status_every_1, output_level_1}})},
      {"StressTestHasNoAlgorithmText",
       [](SmallSystem& s) {
         md_run(s);
         // Algorithm 5 has no sentence of its own, so the step count stands alone on its line,
         // while the integrator and time step are still reported.
         s.i_algo.algorithm = 5;
         s.i_algo.eom = 2;
         s.i_algo.dt = 0.5;
       },
       concat({diag_electronic,
               {"-------- Ionic part ---------", for_10_steps,
                "   the eom will be integrated using the velocity-verlet algorithm",
                "   time step dt = 0.5000E+00 fs", status_every_1, output_level_1}})},
      {"RelaxationWithOrbitalMinimisation",
       [](SmallSystem& s) {
         md_run(s);
         s.i_algo.algorithm = 1;
         // With eom 0 the integrator line disappears, but the time step is still printed.
         s.i_algo.eom = 0;
         // Conjugate gradient for the ground state (1) and Car-Parinello during MD (0) bring in
         // the tolerance and the minimisation parameters, which the diagonalisation cases do not
         // print.
         s.elec_algo.gs = 1;
         s.elec_algo.md = 0;
       },
       {"-------- Electronic part ---------",
        "   The initial electronic groundstate will be calculated using conjugate gradient.",
        "   During MD the groundstate will be calculated using Car-Parinello.",
        "   Electronic energy tolerance  = 0.100E-05",
        "   Parameter for unconstrained minimisation : ", "      Starting ucgm parameter eta =    50.000",
        "      Will perform    5 electronic steps with fixed eta.",
        // a free-form line longer than 79 characters goes on in a second line
        free_str("       Changing eta by *", 0.5, " every ", 10), "  steps.",
        " " + std::string("       Max failing in changing eta = ") + blanks(12) + "3",
        "-------- Ionic part ---------", "   ionic positions will be relaxed using cg" + for_10_steps,
        "   time step dt = 0.1000E+01 fs", status_every_1, output_level_1}},
      {"FrictionWithoutThermostat",
       [](SmallSystem& s) {
         md_run(s);
         s.elec_algo.gs = s.elec_algo.md = 4;
         // With no thermostat set, a friction that is not zero gets a line of its own, printed
         // with three decimals.
         s.i_algo.friction = 0.01;
       },
       concat({{"-------- Electronic part ---------",
                "   The initial electronic groundstate will be calculated using KPM.",
                "   During MD the groundstate will be calculated using KPM."},
               verlet_ionic,
               {"a friction coefficient of    0.010 will be used.", status_every_1, output_level_1}})},
      {"LangevinShowsTheFrictionOnce",
       [](SmallSystem& s) {
         md_run(s);
         // Under thermostat 2 the friction appears inside the thermostat block, and the separate
         // line of the case above must not appear as well.
         s.i_algo.thermostat = 2;
         s.i_algo.friction = 0.01;
         s.i_algo.temperature = 300.0;
         // K0 is printed as stored and not worked out from the temperature: two ions at 300 K
         // would give 3/2 x 2 x kT, about 0.078 eV, and not 0.25.
         s.i_algo.K0 = 0.25;
       },
       concat({diag_electronic,
               verlet_ionic,
               {" Thermostat for the ionic degrees of freedom in use.",
                free_str("Target temperature : ", 300.0, " k."),
                free_str("Target ionic kinetic energy : ", 0.25, " ev."), " Langevin dynamics will be used",
                free_str("  friction coefficient : ", 0.01, "1/fs"), status_every_1, output_level_1}})},
      {"NoseHooverAndHyperDynamics",
       [](SmallSystem& s) {
         md_run(s);
         s.i_algo.thermostat = 1;
         s.i_algo.q_nose_ions = 12.5;
         s.i_algo.K0 = 0.25;
         // The threshold of -100 eV and the smoothing factor of 20 in the expected text are
         // defaults, as is the target of 300 K. The threshold is written "-.1000E+03", where the
         // sign takes the place of the leading zero.
         s.i_algo.hyper_md = true;
         s.i_algo.status_output_freq = 5;
         s.elec_algo.output_level = 3;
       },
       concat({diag_electronic,
               verlet_ionic,
               {"   this will be a hyper-md run, with threshold energy = -.1000E+03ev",
                "   potential smoothing factor for boosted potential = 0.2000E+02",
                " Thermostat for the ionic degrees of freedom in use.",
                free_str("Target temperature : ", 300.0, " k."),
                free_str("Target ionic kinetic energy : ", 0.25, " ev."),
                " A Nose-Hoover thermostat will be used",
                free_str("mass of the ionic Nose-Hoover thermostat : ", 12.5),
                " System status will be printed every " + blanks(12) + "5 steps.",
                " Level of output =" + blanks(13) + "3"}})},
      {"StaticRunHasNoDynamicsLines",
       [](SmallSystem& s) {
         // A negative step count means fixed ions. The thermostat and friction are set on purpose,
         // to show that they leave no trace in the text; the lines on MD, the time step and the
         // status output are missing too.
         s.i_algo.n_steps = -1;
         s.i_algo.thermostat = 1;
         s.i_algo.friction = 0.5;
       },
       {"-------- Electronic part ---------", diag_gs, "-------- Ionic part ---------",
        " Ions will remain fixed.", output_level_1}},
  };
}

// Takes WithParamInterface and not TestWithParam, because the fixture already brings in
// ::testing::Test and a second copy of that base would make the class ambiguous.
class SettingsAccount : public SettingsSummary, public ::testing::WithParamInterface<SettingsCase> {};

TEST_P(SettingsAccount, Lines) {
  SmallSystem s;
  GetParam().set(s);
  // Comparing whole lists checks the order and also that nothing else is printed, which is how the
  // cases prove that a line is left out.
  EXPECT_EQ(settings_part(s), GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(Runs, SettingsAccount, ::testing::ValuesIn(settings_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace korv
