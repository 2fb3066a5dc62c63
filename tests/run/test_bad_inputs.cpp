// Bad input files run end to end, each in its own scratch directory: the program must stop with a
// non-zero status within seconds, with a fatal report in "ERRKORV" that names the file and the
// offending item, and write nothing outside its directory.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "scratch_dir.hpp"

namespace korv {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::read_lines;
using test::write_file;

// The table bad_inputs is filled while the namespace-scope objects are initialised, and helpers
// such as with_restart_block read example files through this path at that moment. Objects of one
// translation unit are initialised in the order of their definitions, so this one must stay above
// the table.
const fs::path examples_dir = fs::path(KORV_SOURCE_DIR) / "examples";

/// Longest run of one case, seconds (a sanitizer build runs several times slower).
constexpr double max_seconds = 20.0;

/// One change to the input files of an example.
struct Edit {
  // What each kind needs from the fields below differs: remove and directory take the file name
  // alone, link puts its target into text, and replace_line and cut_after are the two that read
  // line. A new kind also needs a case in apply.
  enum class Kind { replace, prepend, append, remove, directory, replace_line, cut_after, link };
  Kind kind;
  // Relative name: run_case has changed into the run directory by the time apply opens it, so the
  // edit hits the copy and not the example in the source tree.
  std::string file;
  std::string text;  // new contents, text to add, or the new line
  int line = 0;      // replace_line: the line (from 1); cut_after: lines kept
};

// Discards the old contents altogether; an empty text gives a file of zero bytes, as in the cases
// with empty files.
Edit replace(std::string file, std::string text) { return {Edit::Kind::replace, std::move(file), std::move(text)}; }
Edit prepend(std::string file, std::string text) { return {Edit::Kind::prepend, std::move(file), std::move(text)}; }
// Adds the text as it stands, without a line break before or after it. To start a new line the old
// file must end in a line break, and the text has to bring its own at the end.
Edit append(std::string file, std::string text) { return {Edit::Kind::append, std::move(file), std::move(text)}; }
// Puts an empty directory where the file was, so that the name exists but cannot be read as a
// file.
Edit directory(std::string file) { return {Edit::Kind::directory, std::move(file), ""}; }
Edit replace_line(std::string file, int line, std::string text) {
  return {Edit::Kind::replace_line, std::move(file), std::move(text), line};
}
// Keeps the first `lines` lines; 0 leaves an empty file.
Edit cut_after(std::string file, int lines) { return {Edit::Kind::cut_after, std::move(file), "", lines}; }
// The file replaced by a symbolic link to `target` (a device, say).
Edit link(std::string file, std::string target) {
  // With /dev/zero as the target the reader meets an endless stream without a line break, so the
  // program can stop only through its own limit on the length of a line.
  return {Edit::Kind::link, std::move(file), std::move(target)};
}

std::vector<std::string> lines_of(const fs::path& p) { return read_lines(p); }

// Puts a line break after each line it keeps, the last one included, even where the source file
// ended without one. An n beyond the number of lines means the whole list.
std::string joined(const std::vector<std::string>& lines, std::size_t n) {
  std::string t;
  for (std::size_t i = 0; i < n && i < lines.size(); ++i) t += lines[i] + "\n";
  return t;
}

// Returns void because the ASSERT_LE below needs it: a failed ASSERT leaves the enclosing function
// by a plain return. It marks the test as failed but leaves only apply, so run_case still goes on
// with the remaining edits and the run.
void apply(const Edit& e) {
  switch (e.kind) {
    case Edit::Kind::replace:
      write_file(e.file, e.text);
      break;
    case Edit::Kind::prepend:
      // The right-hand side reads the old contents completely before write_file replaces them, so
      // the same name can serve as source and target.
      write_file(e.file, e.text + "\n" + read_file(e.file));
      break;
    case Edit::Kind::append:
      write_file(e.file, read_file(e.file) + e.text);
      break;
    case Edit::Kind::remove:
      fs::remove(e.file);
      break;
    case Edit::Kind::directory:
      // The copied regular file has to go first, since a directory cannot be created under a name
      // that is already taken by a file.
      fs::remove(e.file);
      fs::create_directory(e.file);
      break;
    case Edit::Kind::replace_line: {
      std::vector<std::string> l = lines_of(e.file);
      ASSERT_LE(e.line, static_cast<int>(l.size())) << e.file;
      l[static_cast<std::size_t>(e.line - 1)] = e.text;
      write_file(e.file, joined(l, l.size()));
      break;
    }
    case Edit::Kind::cut_after:
      write_file(e.file, joined(lines_of(e.file), static_cast<std::size_t>(e.line)));
      break;
    case Edit::Kind::link:
      // create_symlink fails on an existing name, so the copy is removed before the link takes its
      // place.
      fs::remove(e.file);
      fs::create_symlink(e.text, e.file);
      break;
  }
}

/// A bad input: an example with edits, and the texts the fatal report must hold.
struct BadInput {
  // Ends up as the last part of the test's name, so it must be unique in the table and consist of
  // letters and digits, without spaces or dashes; GoogleTest refuses other names.
  std::string name;
  // Name of a subdirectory of examples_dir whose files are copied before the edits.
  std::string example;
  std::vector<Edit> edits;
  // Separate fragments rather than one message, so that parts which may vary, such as the number
  // after "iostat=", can be left out between them.
  std::vector<std::string> report;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case name in its
// messages, where it would otherwise dump the bytes of the struct.
void PrintTo(const BadInput& c, std::ostream* os) { *os << c.name; }

/// What one run left.
struct Outcome {
  // Starts at a value that expect_refused does not accept, so an outcome without a run cannot pass
  // as a proper stop.
  int status = -1;
  // Wall-clock time of the command, including the start of the shell and of the process.
  double seconds = 0.0;
  std::string errkorv;
  std::vector<std::string> outside;  // entries of the case directory other than the run directory
};

/// Runs the program on the case in run/ below a directory of its own and
/// lists what else appeared in that directory.
Outcome run_case(const std::string& example, const std::vector<Edit>& edits) {
  // The caller's working directory is the case directory and must be fresh: copy_file refuses to
  // overwrite an existing file, and leftovers would show up in the final listing. current_path
  // gives an absolute path, so root and run stay valid after the directory changes below.
  const fs::path root = fs::current_path();
  const fs::path run = root / "run";
  fs::create_directories(run);
  // Copies one level and regular files only; a subdirectory inside an example would make copy_file
  // throw. The copying comes before the change of directory, and the edits after it, so the edits
  // touch the copies.
  for (const auto& e : fs::directory_iterator(examples_dir / example))
    fs::copy_file(e.path(), run / e.path().filename());
  // Both the edits and the program use bare file names, which from here on resolve inside run/.
  fs::current_path(run);
  for (const Edit& e : edits) apply(e);
  Outcome o;
  std::string out;
  const auto t0 = std::chrono::steady_clock::now();
  // The limit of 120 s lies well above max_seconds. A run that is merely slow still ends by itself
  // and fails on its time, with its status and report intact, while one that hangs is ended by
  // timeout with status 124 and cannot block the suite.
  o.status = test::run_command("timeout 120 " + std::string(KORV_EXE), out);
  o.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // Has to be read before the directory changes back, as the name is relative to run/.
  o.errkorv = read_file("ERRKORV");
  fs::current_path(root);
  // Looks at the direct entries of root. A status file named "../escape" and opened from run/
  // would appear here as "escape".
  for (const auto& e : fs::directory_iterator(root))
    if (e.path().filename() != "run") o.outside.push_back(e.path().filename().string());
  return o;
}

// The first three checks are EXPECTs, so a failing case still shows its wrong status, its time and
// its stray files together with what is missing from the report.
void expect_refused(const Outcome& o, const std::vector<std::string>& report) {
  // A fatal stop exits with 1; a crash, a sanitizer report or the time limit
  // (status 124) give other codes.
  EXPECT_EQ(o.status, 1);
  EXPECT_LT(o.seconds, max_seconds);
  // The streamed message is evaluated only when the check fails, that is when the list has an
  // entry; front() is therefore not called on an empty vector.
  EXPECT_TRUE(o.outside.empty()) << "written outside the run directory: " << o.outside.front();
  // Position from which the texts are sought, so that a warning printed before the fatal report
  // cannot satisfy them.
  const std::size_t at = o.errkorv.find(" FATAL ERROR No ");
  // Must be an ASSERT: with npos as the starting point each search below would fail too and bury
  // the real finding, that there is no fatal report at all.
  ASSERT_NE(at, std::string::npos) << o.errkorv;
  // Each search starts at the same position, so the order of the texts in the list does not matter
  // and two of them may match overlapping parts of the report.
  for (const std::string& r : report) EXPECT_NE(o.errkorv.find(r, at), std::string::npos) << r << "\n" << o.errkorv;
}

// One table row per test; the rows come from the instantiation below the table.
class BadInputs : public ::testing::TestWithParam<BadInput> {};

TEST_P(BadInputs, StopNamingTheFileAndTheItem) {
  // Declared first so that the scratch directory is in place when run_case asks for the current
  // path, and lives until the checks are done.
  test::ScratchDir dir;
  expect_refused(run_case(GetParam().example, GetParam().edits), GetParam().report);
}

// Binary contents: every byte value, the NUL among them.
std::string binary_bytes() {
  std::string b;
  for (int k = 0; k < 512; ++k) b += static_cast<char>((k * 37 + 11) % 256);
  return b;
}

// The si8 example's files with CR alone as line end.
std::string with_cr_line_ends(const std::string& file) {
  // Reads from the source tree, because the table calls this before a run directory exists. Each
  // line break is exchanged in place, so the length stays the same and a reader that splits at
  // "\n" sees the whole file as one line.
  std::string t = read_file(examples_dir / "si8" / file);
  for (char& c : t)
    if (c == '\n') c = '\r';
  return t;
}

// The si8 example's positions file followed by a restart block of the
// Stoermer integrator at `step`: three levels of the cell and the positions
// as the main part gives them, forces of level 1 zero.
std::string with_restart_block(long long step) {
  // The one restart case passes 2147483640 and asks for 20 more steps: the start value still fits
  // a 32-bit int, but the sum 2147483660 is above its maximum of 2147483647.
  const std::vector<std::string> lines = read_lines(examples_dir / "si8" / "POSKORV");
  std::string positions;
  for (std::size_t k = 7; k < 15; ++k) positions += lines[k] + "\n";
  // joined ends the main part with a line break, so the marker of the restart block starts on a
  // line of its own.
  std::string t = joined(lines, lines.size()) +
                  "!=== Restart information below ===\nstep = " + std::to_string(step) + "\n";
  for (const char* level : {"_0", "_1", "_2"}) {
    const std::string l(level);
    // Repeats the cubic cell of the example under suffixed keywords. With identical cells and
    // positions on all three levels, the step number is what sets the block apart from an ordinary
    // restart.
    t += "a0" + l + " = 5.431\na_1" + l + " = 1 0 0\na_2" + l + " = 0 1 0\na_3" + l + " = 0 0 1\n";
    t += "positions" + l + " = unit\n" + positions;
  }
  // Forces are given for one level only, one line per ion, eight in all.
  t += "forces_0\n";
  for (int i = 0; i < 8; ++i) t += " 0 0 0\n";
  return t;
}

// The si8 example's positions file with a velocity block of `velocity` (Angstrom/fs along x) on every ion.
std::string with_velocities(const std::string& velocity) {
  std::string t = read_file(examples_dir / "si8" / "POSKORV") + "velocities = cartesian\n";
  for (int i = 0; i < 8; ++i) t += " " + velocity + " 0 0\n";
  return t;
}

// Line numbers in the expected texts refer to the files after the edits. Several values sit right
// at a limit and should stay there: 1048577 characters is one above the 1048576 allowed; a grid of
// 268435455 cells with 8 ions gives 2147483640, which still fits an int, so that case has to fail
// on memory instead of the count; 2147483647 steps overflow once n_steps + 1 is formed. A
// separation of 0.05 in units of 5.431 gives the 0.271550 Angstrom quoted for the overlap case.
const std::vector<BadInput> bad_inputs = {
    // Empty and binary files.
    {"EmptyPositionsFile", "si8", {replace("POSKORV", "")}, {"number_of_ions in file POSKORV"}},
    {"EmptyParameterFile", "si8", {replace("TBPARAM", "")}, {"TBPARAM ends after line 0: the header line"}},
    {"EmptyKpointFile",
     "si8",
     {replace("KPTS", "")},
     {"Could not read k-point file KPTS", "the file is empty"}},
    {"BinaryKeywordFile", "si8", {replace("RADUZI", binary_bytes())}, {"file RADUZI", "line 1"}},
    {"BinaryPositionsFile", "si8", {replace("POSKORV", binary_bytes())}, {"POSKORV"}},
    {"BinaryParameterFile", "si8", {replace("TBPARAM", binary_bytes())}, {"parameter file TBPARAM"}},
    {"BinaryKpointFile", "si8", {replace("KPTS", binary_bytes())}, {"k-point file KPTS"}},
    {"KeywordFileIsADirectory",
     "si8",
     {directory("RADUZI")},
     {"problems opening file RADUZIiostat=", "RADUZI: Is a directory"}},
    {"MissingKeywordFile",
     "si8",
     {{Edit::Kind::remove, "RADUZI", ""}},
     {"problems opening file RADUZIiostat=", "RADUZI: No such file or directory"}},
    {"MissingPositionsFile",
     "si8",
     {{Edit::Kind::remove, "POSKORV", ""}},
     {"Problems opening file POSKORV iostat=", "POSKORV: No such file or directory"}},
    {"MissingParameterFile",
     "si8",
     {{Edit::Kind::remove, "TBPARAM", ""}},
     {"problems opening file TBPARAMiostat=", "TBPARAM: No such file or directory"}},
    {"MissingKpointFile",
     "si8",
     {{Edit::Kind::remove, "KPTS", ""}},
     {"Could not open k-point file KPTS", "KPTS: No such file or directory"}},
    // Files without line ends.
    {"KeywordFileWithoutLineEnds",
     "si8",
     {link("RADUZI", "/dev/zero")},
     {"line 1 of file RADUZI is longer than 1048576 characters"}},
    {"PositionsFileWithoutLineEnds",
     "si8",
     {link("POSKORV", "/dev/zero")},
     {"line 1 of file POSKORV is longer than 1048576 characters"}},
    {"KpointFileWithoutLineEnds",
     "si8",
     {link("KPTS", "/dev/zero")},
     {"line 1 of file KPTS is longer than 1048576 characters"}},
    {"LineBeyondTheLimitAfterOthers",
     "si8",
     {append("POSKORV", std::string(1048577, '0') + "\n")},
     {"line 16 of file POSKORV is longer than 1048576 characters"}},
    // Non-numbers.
    {"KeywordNotANumber",
     "si8",
     {prepend("RADUZI", "sigma = abc")},
     {"error reading keyword sigma from file RADUZI error number",
      "line 1: the value \"abc\" is not a finite real number"}},
    {"LogicalInLowerCase",
     "si8",
     {prepend("RADUZI", "calc_stress = true")},
     {"error reading keyword calc_stress from file RADUZI error number",
      "line 1: the value \"true\" is not a logical"}},
    {"PositionsKeywordNotANumber",
     "si8",
     {replace_line("POSKORV", 3, "a0 = five")},
     {"error reading keyword a0 from file POSKORV error number",
      "line 3: the value \"five\" is not a finite real number"}},
    {"PositionNotANumber",
     "si8",
     {replace_line("POSKORV", 9, " 0.00 0.5O 0.50")},
     {"line 9, ion 2 of block positions of file POSKORV: \"0.5O\" is not a number"}},
    {"ParameterNotANumber",
     "si8",
     {replace_line("TBPARAM", 8, "   .1103566x5153E+01   0   1     lambda")},
     {"lambda of pair 1-1 on line 8 of TBPARAM"}},
    {"KpointCountNotANumber",
     "si8",
     {replace("KPTS", "A\n2 two 2\n")},
     {"Could not read k-point file KPTS",
      "line 2: the grid counts q1 q2 q3 cannot be read from \"2 two 2\""}},
    // NaN, Inf and 1e308.
    {"NaNSmearing",
     "si8",
     {prepend("RADUZI", "sigma = NaN")},
     {"error reading keyword sigma from file RADUZI error number"}},
    {"InfiniteCutOff",
     "si8",
     {prepend("RADUZI", "r_cut = Inf")},
     {"error reading keyword r_cut from file RADUZI error number"}},
    {"HugeSmearing",
     "si8",
     {prepend("RADUZI", "sigma = 1e308")},
     {"sigma = ", "in file RADUZI is out of range"}},
    {"HugeCutOff",
     "si8",
     {prepend("RADUZI", "r_cut = 1e6")},
     {"The cut-off radius r_cut = 1.0000E+06 Angstrom needs an image-cell grid of 368259 x 368259 x 368259"}},
    {"HugeElectronCount",
     "si8",
     {prepend("RADUZI", "number_of_electrons = 1e308")},
     {"number_of_electrons (n_electrons) = 1.0000000000000000E+308 of the keyword file is out of range"}},
    {"ElectronCountBeyondTheIntegers",
     "si8",
     {prepend("RADUZI", "number_of_electrons = 1e19")},
     {"number_of_electrons (n_electrons) = 1.0000000000000000E+019 of the keyword file is out of range"}},
    {"HugeElectronCountInTheParameterFile",
     "si8",
     {replace_line("TBPARAM", 7, " 2.0  1e19  0.0")},
     {"the electron line of species 1 on line 7 of TBPARAM gives 1.0000000000000000E+019 p electrons"}},
    {"HugeParameter",
     "si8",
     {replace_line("TBPARAM", 25, "   1e308   0  18     e_{ss sigma}")},
     {"a Hamiltonian coefficient of pair 1-1 in TBPARAM is out of range"}},
    {"HugeKpoint",
     "si8",
     {replace("KPTS", "1\n1e308 0.0 0.0 1.0\n")},
     {"K-point 1 (Cartesian", "of the k-point file KPTS is out of range"}},
    {"TinyParameterCutOff",
     "si8",
     {replace_line("TBPARAM", 4, "1e-300   0.5")},
     {"The cut-off radius r_cut =", "sub-box grid"}},
    // Negative and zero counts.
    {"NegativeIonCount",
     "si8",
     {replace_line("POSKORV", 2, "number_of_ions = -8")},
     {"number_of_ions in file POSKORV holds a negative count"}},
    {"ZeroIonCount",
     "si8",
     {replace_line("POSKORV", 2, "number_of_ions = 0")},
     {"number_of_ions in file POSKORV gives no ion"}},
    {"ZeroSpeciesInTheParameterFile",
     "si8",
     {replace_line("TBPARAM", 3, "0")},
     {"# of species in TBPARAM inconsistent with POSKORV"}},
    {"NegativeElectronsInTheParameterFile",
     "si8",
     {replace_line("TBPARAM", 7, "-2 -2 0")},
     {"the electron line of species 1 on line 7 of TBPARAM gives -2.000000000000000 s electrons"}},
    {"NegativeKpointCount",
     "si8",
     {replace("KPTS", "-1\n0 0 0 1\n")},
     {"Negative number of k-points in k-point file KPTS"}},
    {"ZeroKpointCount", "si8", {replace("KPTS", "0\n")}, {"Sum of weights is <= 0.0", "KPTS"}},
    {"ZeroKpointGrid",
     "si8",
     {replace("KPTS", "A\n0 2 2\n")},
     {"Sum of weights is <= 0.0", "the automatic grid on line 2 of k-point file KPTS has the counts 0 2 2"}},
    {"KpointCountBeyondTheSet",
     "si8",
     {replace("KPTS", "2000000000\n0 0 0 1\n")},
     {"K-point set too large in k-point file KPTS: 2000000000 k-points on line 1"}},
    {"KpointLineShort",
     "si8",
     {replace("KPTS", "2\n0 0 0 1\n0.5 0.5\n")},
     {"Could not read k-point file KPTS", "the file ends after line 3, before k-point 2 of 2"}},
    {"AbsurdKpointGrid",
     "si8",
     {replace("KPTS", "A\n100000 100000 100000\n")},
     {"K-point grid too large in k-point file KPTS: 100000 x 100000 x 100000"}},
    // Structures that cannot be held or computed.
    {"CoincidentIons",
     "si8",
     {replace_line("POSKORV", 9, " 0.00 0.00 0.00")},
     {"Ions ", "1 and", "2", "POSKORV"}},
    {"IonsTooCloseForTheOverlap",
     "si8",
     {replace_line("POSKORV", 9, " 0.00 0.00 0.05")},
     {"error occured in Xsygv", "the closest ions are 1 and 2, 0.271550 Angstrom apart"}},
    {"ZeroVolumeCell",
     "si8",
     {replace_line("POSKORV", 6, "a_3 = 1.0 0.0 0.0")},
     {"error reading file POSKORV: the lattice vectors span no volume"}},
    {"FewerIonsThanDeclared",
     "si8",
     {cut_after("POSKORV", 14)},
     {"the file ends after line 14 with 7 of the 8 ions of block positions of file POSKORV"}},
    {"MoreIonsThanDeclared",
     "si8",
     {replace_line("POSKORV", 2, "number_of_ions = 6")},
     {"line 14 reads as one more ion than the 6 declared of block positions of file POSKORV"}},
    {"GridBeyondTheIonNumbers",
     "si8",
     {prepend("POSKORV", "unit_cell_grid = 1000 1000 1000")},
     {"unit_cell_grid = 1000 1000 1000 in file POSKORV replicates 8 basis ions"}},
    {"GridWrappingAround",
     "si8",
     {prepend("POSKORV", "unit_cell_grid = 100000 100000 100000")},
     {"unit_cell_grid = 100000 100000 100000 in file POSKORV"}},
    // 2147483640 ions: their arrays alone take more than a terabyte.
    {"GridBeyondTheMemory",
     "si8",
     {prepend("POSKORV", "unit_cell_grid = 268435455 1 1")},
     {"unit_cell_grid = 268435455 1 1 in file POSKORV replicates 8 basis ions into 2147483640 ions",
      "more memory than the machine can give"}},
    {"FewerLinesThanIonsWithoutPositions",
     "si8",
     {cut_after("POSKORV", 6)},
     {"could not find keyword positions !!"}},
    {"FewerLinesThanIonsWithTwoItems",
     "si8",
     {cut_after("POSKORV", 8), replace_line("POSKORV", 8, " 0.00 0.00")},
     {"only 3 or 4 enrties expected",
      "line 8 of block positions of file POSKORV holds 2 items: \"0.00 0.00\""}},
    // Velocities and steps.
    {"VelocitiesBeyondTheSpeedOfLight",
     "si8",
     {replace("POSKORV", with_velocities("1e300")),
      prepend("RADUZI", "number_of_ionic_steps = 3\nveloc_start = 2")},
     {"line 17, ion 1 of block velocities of file POSKORV: the speed 1.",
      "E+300 Angstrom/fs is above the speed of light"}},
    {"RestartStepBeyondTheIntegers",
     "si8",
     {replace("POSKORV", with_restart_block(2147483640)),
      prepend("RADUZI", "number_of_ionic_steps = 20\nstart = 1")},
     {"step = 2147483640 in the restart block of file POSKORV and number_of_ionic_steps (n_steps) = 20"}},
    {"FixedVelocityStepsBeyondTheIntegers",
     "si8",
     {prepend("RADUZI", "ionic_algo = 3\nnumber_of_ionic_steps = 2147483647")},
     {"number_of_ionic_steps (n_steps) = 2147483647", "counts n_steps + 1 moves"}},
    {"StressTestStepsBeyondTheIntegers",
     "si8",
     {prepend("RADUZI", "ionic_algo = 5\nnumber_of_ionic_steps = 1073741824\ndt = 0.001")},
     {"number_of_ionic_steps (n_steps) = 1073741824", "pass the largest count"}},
    {"ForceTestWithTooFewPoints",
     "si8",
     {prepend("RADUZI", "ionic_algo = 4\nnumber_of_ionic_steps = 4\ndt = 0.01")},
     {"number_of_ionic_steps (n_steps) = 4 in file RADUZI gives too few points for the force test",
      "(n_steps = 5)"}},
    {"StressTestWithTooFewStrains",
     "si8",
     {prepend("RADUZI", "ionic_algo = 5\nnumber_of_ionic_steps = 1\ndt = 0.001")},
     {"number_of_ionic_steps (n_steps) = 1 in file RADUZI gives too few strains for the stress test",
      "(n_steps = 2)"}},
    {"ForceTestWithoutDisplacement",
     "si8",
     {prepend("RADUZI", "ionic_algo = 4\nnumber_of_ionic_steps = 5\ndt = 0")},
     {"dt = ", "the force test (ionic_algo = 4) moves each ion by dt"}},
    // Physical settings of the dynamics.
    {"ZeroTimeStep",
     "si8",
     {prepend("RADUZI", "number_of_ionic_steps = 3\ndt = 0")},
     {"dt = 0.0000000000000000 in file RADUZI is out of range", "time step from 1.0E-06 to 1.0E+03 fs"}},
    {"TinyTimeStep",
     "si8",
     {prepend("RADUZI", "number_of_ionic_steps = 3\ndt = 1e-300")},
     {"dt = 1.0000000000000000E-300 in file RADUZI is out of range"}},
    {"ZeroTimeStepOfTheFixedVelocityRun",
     "si8",
     {prepend("RADUZI", "ionic_algo = 3\nnumber_of_ionic_steps = 3\ndt = 0")},
     {"dt = 0.0000000000000000 in file RADUZI is out of range"}},
    {"NegativeTemperature",
     "si8",
     {prepend("RADUZI", "number_of_ionic_steps = 3\ntemperature = -10")},
     {"temperature = -10.00000000000000 in file RADUZI is negative"}},
    {"NegativeNoseMass",
     "si8",
     {prepend("RADUZI", "number_of_ionic_steps = 3\nthermostat = 1\nq_nose_ions = -5")},
     {"q_nose_ions = -5.000000000000000 is negative"}},
    {"UnknownVelocityStart",
     "si8",
     {prepend("RADUZI", "veloc_start = 7")},
     {"veloc_start = 7 in file RADUZI is not a start-velocity policy (0 to 4)"}},
    {"MillionMoments",
     "si8",
     {prepend("RADUZI", "elec_gs_algo = 4\nnumber_of_moments = 1000000")},
     {"number_of_moments (n_moments) = 1000000 is above the largest moment count, 9999"}},
    {"MomentsAtTheIntegerLimit",
     "si8",
     {prepend("RADUZI", "elec_gs_algo = 4\nnumber_of_moments = 2147483647")},
     {"number_of_moments (n_moments) = 2147483647 is above the largest moment count"}},
    {"TooFewStates",
     "si8",
     {prepend("RADUZI", "number_of_states = 3")},
     {"number of states given is too small to accomodate the number of electrons.",
      "number_of_states (n_states) = 3 of the keyword file gives 3 states, which hold 6 electrons; the "
      "system has "
      "32.00000000000000 electrons"}},
    // Long lines, CR line ends, unbalanced escapes.
    {"LongNumberInTheKeywordFile",
     "si8",
     {prepend("RADUZI", "number_of_states = " + std::string(2000, '9'))},
     {"error reading keyword number_of_states from file RADUZI error number"}},
    {"LongLineInTheKpointFile",
     "si8",
     {replace("KPTS", std::string(100000, '7') + "\n0 0 0 1\n")},
     {"Could not read k-point file KPTS"}},
    {"CarriageReturnsInTheKeywordFile",
     "si8",
     {replace("RADUZI", with_cr_line_ends("RADUZI"))},
     {"file RADUZI", "line 1"}},
    {"CarriageReturnsInThePositionsFile",
     "si8",
     {replace("POSKORV", with_cr_line_ends("POSKORV"))},
     {"POSKORV"}},
    {"ContinuationAtTheEndOfTheKeywordFile",
     "si8",
     {append("RADUZI", "calc_stress = F \\\n")},
     {"file RADUZI", "calc_stress = F"}},
    // Status-file names that leave the working directory.
    {"StatusFileInTheParentDirectory",
     "si8",
     {prepend("RADUZI", "save_to_file = VEL ../escape")},
     {"save_to_file = VEL ../escape", "not \"../escape\""}},
    {"StatusFileWithAPath",
     "si8",
     {prepend("RADUZI", "save_to_file = FOR /tmp/korv_escape")},
     {"not \"/tmp/korv_escape\""}},
    {"StatusFileUp", "si8", {prepend("RADUZI", "save_to_file = EIG ..")}, {"not \"..\""}},
    {"StatusFileOverTheTemporaryConfiguration",
     "si8",
     {prepend("RADUZI", "save_to_file = FOR POSCONT.tmp")},
     {"save_to_file = FOR POSCONT.tmp on line 1 of file RADUZI",
      "POS, VEL, FOR, ENE, EIG and ELOC, not \"POSCONT.tmp\""}},
    {"StatusFileOfNoKind",
     "si8",
     {prepend("RADUZI", "save_to_file = XYZ")},
     {"save_to_file = XYZ on line 1 of file RADUZI selects no status file"}},
};

// The generator names each test after its row, so a single case can be picked with a filter and
// keeps its name when rows are inserted before it.
INSTANTIATE_TEST_SUITE_P(Table, BadInputs, ::testing::ValuesIn(bad_inputs),
                         [](const auto& info) { return info.param.name; });

// The parameter file of the si8 example cut after every one of its lines:
// each cut names the parameter file and the line after which it ends.
class TruncatedParameterFile : public ::testing::TestWithParam<int> {};

TEST_P(TruncatedParameterFile, StopsNamingTheLastLine) {
  test::ScratchDir dir;
  // Also the number the report must quote, since cutting after line k makes k the last line that
  // exists; 0 stands for an empty file.
  const int kept = GetParam();
  const Outcome o = run_case("si8", {cut_after("TBPARAM", kept)});
  expect_refused(o, {"TBPARAM ends after line " + std::to_string(kept) + ": "});
}

// The upper bound is exclusive, so the cuts keep 0 to 103 lines and each of them must still be
// refused. The range is tied to the length of the example's TBPARAM and has to change with it.
// Without a name generator the tests are numbered from 0, which here equals the number of lines
// kept.
INSTANTIATE_TEST_SUITE_P(EveryLine, TruncatedParameterFile, ::testing::Range(0, 104));

}  // namespace
}  // namespace korv
