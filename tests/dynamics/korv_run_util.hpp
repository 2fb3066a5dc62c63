// Test helpers of the ionic algorithms run end to end: silicon input sets written into the current
// directory, the program run there, and the energy lines, positions and tables it leaves.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "scratch_dir.hpp"
#include "text_patterns.hpp"

namespace korv::test {

using Lines = std::vector<std::string>;

/// Cut-off radius of the published silicon model, 12.5 bohr, Angstrom.
inline constexpr double si_r_cut = 12.5 * 0.529177;

/// One silicon input set: the positions file, the k-point file and the
/// keyword file; the parameter file is tests/data/Si_sp.par.
struct SiInputs {
  std::string poskorv;
  std::string kpts = "1\n0.0 0.0 0.0 1.0\n";
  std::string raduzi;
};

/// Writes the four input files into the current directory.
inline void write_inputs(const SiInputs& in) {
  std::filesystem::copy_file(test_data_dir() / "Si_sp.par", "TBPARAM",
                             std::filesystem::copy_options::overwrite_existing);
  write_file("POSKORV", in.poskorv);
  write_file("KPTS", in.kpts);
  write_file("RADUZI", in.raduzi);
}

/// What one run of the program leaves.
struct KorvRun {
  int status = -1;
  std::string stdout_text;
  Lines stdout_lines;
};

/// Runs the program in the current directory.
inline KorvRun run_korv_here() {
  KorvRun r;
  r.status = run_command(KORV_EXE, r.stdout_text);
  std::istringstream in(r.stdout_text);
  std::string l;
  while (std::getline(in, l)) r.stdout_lines.push_back(l);
  return r;
}

/// The energy lines "(I5,2E16.8)" of a run without molecular dynamics on
/// standard output: step, potential-energy change and largest force.
struct EnergyLine {
  int step;
  double de;
  double max_force;
};

inline std::vector<EnergyLine> energy_lines(const Lines& out) {
  static const test::Pattern re(R"(^([ 0-9]{5})( [ -]0\.\d{8}E[-+]\d\d)( [ -]0\.\d{8}E[-+]\d\d)$)");
  std::vector<EnergyLine> lines;
  for (const std::string& l : out)
    if (const auto m = re.groups_of_match(l))
      lines.push_back({std::stoi((*m)[1]), std::stod((*m)[2]), std::stod((*m)[3])});
  return lines;
}

/// Number of lines of `lines` that contain `text`.
inline int count_containing(const Lines& lines, const std::string& text) {
  int n = 0;
  for (const std::string& l : lines)
    if (l.find(text) != std::string::npos) ++n;
  return n;
}

/// The reduced positions of the configuration file "POSCONT" (or another
/// file of its format), one triple per ion.
inline std::vector<std::array<double, 3>> poscont_positions(const std::string& file = "POSCONT") {
  const Lines f = read_lines(file);
  std::vector<std::array<double, 3>> pos;
  std::size_t i = 0;
  while (i < f.size() && f[i] != "positions = unit") ++i;
  for (++i; i < f.size(); ++i) {
    std::istringstream in(f[i]);
    int type = 0;
    std::array<double, 3> r{};
    if (!(in >> type >> r[0] >> r[1] >> r[2])) break;
    pos.push_back(r);
  }
  return pos;
}

/// The records "(I5,2E20.12)" of a relaxation's "ENE" file: step, energy change, largest force.
inline std::vector<EnergyLine> ene_records(const std::string& file = "ENE") {
  std::vector<EnergyLine> recs;
  for (const std::string& l : read_lines(file)) {
    if (l.empty() || l[0] == '#') continue;
    std::istringstream in(l);
    EnergyLine e{};
    if (in >> e.step >> e.de >> e.max_force) recs.push_back(e);
  }
  return recs;
}

/// The largest force component of the last ion table with forces in
/// "OUTKORV" (the final configuration block), eV/Angstrom; rows
/// "(i2,3f11.4,3f13.8,1x,3a)".
inline double final_max_force(int n_ions) {
  const Lines out = read_lines("OUTKORV");
  std::size_t h = out.size();
  for (std::size_t i = 0; i < out.size(); ++i)
    if (test::matches(out[i], "^ Type +Cartesian Coordinates +Forces \\(eV/Ang\\) +Frz$")) h = i;
  EXPECT_LT(h + static_cast<std::size_t>(n_ions), out.size()) << "no force table";
  if (h + static_cast<std::size_t>(n_ions) >= out.size()) return NAN;
  double f_max = 0.0;
  for (int i = 1; i <= n_ions; ++i) {
    const std::string& row = out[h + static_cast<std::size_t>(i)];
    for (std::size_t c = 0; c < 3; ++c)
      f_max = std::max(f_max, std::abs(std::stod(row.substr(35 + 13 * c, 13))));
  }
  return f_max;
}

}  // namespace korv::test
