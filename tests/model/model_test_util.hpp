// Test helpers of the model: parameter files made from a description, small ionic systems with
// brute-force neighbour lists, and a fixture that runs in a scratch directory with the run files open.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <string>
#include <vector>

#include "core/format_module.hpp"
#include "core/pdist_module.hpp"
#include "model/tb_model_module.hpp"
#include "run_files.hpp"
#include "structure/ions_module.hpp"
#include "structure/nn_module.hpp"

namespace korv::test {

/// Runs in a scratch directory with "OUTKORV", "ERRKORV" and the timings file open.
using ModelFiles = RunFilesTest;

/// One species line block of a parameter file.
struct SpeciesSpec {
  /// orbital code
  int code = 4;
  /// mass, amu
  double mass = 28.0855;
  /// the electron line
  std::string electrons = "2.0 2.0 0.0";
};

/// A parameter file as values; text() lays it out one value per line.
struct ParamSpec {
  std::string header = "NN00000";
  std::vector<SpeciesSpec> species;
  /// rc and l0 of each unordered pair in pair-index order, bohr
  std::vector<std::array<double, 2>> cut;
  /// core_ri and core_ro, same order, bohr (written when header column 6 is '1')
  std::vector<std::array<double, 2>> core;
  /// on-site groups of every record in pair-index order (17 or 12 values), Rydberg
  std::vector<std::vector<double>> onsite;
  /// Hamiltonian groups of the unordered pairs (40 or 56 values)
  std::vector<std::vector<double>> ham;
  /// overlap groups (written when header column 1 is 'N')
  std::vector<std::vector<double>> ovl;

  int n() const { return static_cast<int>(species.size()); }
  bool pair_pot() const { return header.size() >= 6 && header[5] == '1'; }
  bool overlap() const { return !header.empty() && (header[0] == 'N' || header[0] == 'n'); }

  std::string text() const {
    std::string t = header + "\n" + "test parameters\n" + std::to_string(n()) + "   species\n";
    auto num = [](double v) { return fmt("(es24.16)", v); };
    for (const auto& c : cut) t += num(c[0]) + " " + num(c[1]) + "   rc l0\n";
    if (pair_pot())
      for (const auto& c : core) t += num(c[0]) + " " + num(c[1]) + "   core radii\n";
    for (const auto& s : species)
      t += std::to_string(s.code) + "\n" + num(s.mass) + "\n" + s.electrons + "\n";
    for (const auto& g : onsite)
      for (double v : g) t += num(v) + "   on-site\n";
    for (const auto& g : ham)
      for (double v : g) t += num(v) + "   hamiltonian\n";
    if (overlap())
      for (const auto& g : ovl)
        for (double v : g) t += num(v) + "   overlap\n";
    return t;
  }

  void write(const std::string& name = "TBPARAM") const { write_file(name, text()); }
};

/// Species pairs (i, j) in pair-index order.
inline std::vector<std::array<int, 2>> pair_order(int n) {
  std::vector<std::array<int, 2>> p;
  for (int s = 1; s <= n; ++s) p.push_back({s, s});
  for (int i = 1; i <= n; ++i)
    for (int j = i + 1; j <= n; ++j) p.push_back({i, j});
  for (int i = 1; i <= n; ++i)
    for (int j = i + 1; j <= n; ++j) p.push_back({j, i});
  return p;
}

/// A parameter file with distinct values everywhere: value k of the file is
/// a smooth function of k, so a value stored in the wrong place shows.
inline ParamSpec make_spec(const std::string& header, const std::vector<SpeciesSpec>& species) {
  ParamSpec s;
  s.header = header;
  s.species = species;
  const int n = s.n();
  int k = 0;
  auto next = [&k](double scale) {
    ++k;
    return scale * (0.3 + 0.01 * k) * (k % 3 == 0 ? -1.0 : 1.0);
  };
  const auto pairs = pair_order(n);
  const int n_unordered = n * (n + 1) / 2;
  for (int p = 0; p < n_unordered; ++p) {
    s.cut.push_back({9.0 + 0.5 * p, 0.4 + 0.05 * p});
    s.core.push_back({2.0 + 0.1 * p, 4.5 + 0.1 * p});
  }
  for (const auto& [i, j] : pairs) {
    std::vector<double> g;
    if (i == j) g.push_back(1.0 + 0.05 * i);  // lambda
    for (int v = 0; v < (i == j ? 16 : 12); ++v) g.push_back(next(0.2));
    s.onsite.push_back(g);
  }
  for (int set = 0; set < 2; ++set) {
    auto& groups = set == 0 ? s.ham : s.ovl;
    for (int p = 0; p < n_unordered; ++p) {
      const auto [i, j] = pairs[static_cast<std::size_t>(p)];
      std::vector<double> g;
      const int m = i == j ? 40 : 56;
      for (int v = 0; v < m; ++v) {
        // every fourth value is an exponent root: positive
        g.push_back(v % 4 == 3 ? 0.9 + 0.004 * v + 0.01 * p : next(1.0));
      }
      groups.push_back(g);
    }
  }
  return s;
}

/// A small ionic system. Neighbour lists hold every other ion once, with the
/// plain difference of positions; the image translations `ic` make the sum over
/// images complete, so lists built this way need no minimum image.
struct TestSystem {
  ions_type ions;
  nn_list_type ic_list;
  double r_cut = 0.0;

  /// positions (3 per ion, Angstrom), species of each ion, species count,
  /// lattice vectors as columns (empty: a cluster), image range per axis
  void build(const std::vector<std::array<double, 3>>& pos, const std::vector<int>& type, int n_species,
             const std::vector<std::array<double, 3>>& lattice = {}, int images = 0) {
    const int n = static_cast<int>(pos.size());
    ions_allocate_physical(ions, n, n_species);
    for (int i = 1; i <= n; ++i) {
      ions.type(i) = type[static_cast<std::size_t>(i - 1)];
      for (int c = 1; c <= 3; ++c)
        ions.r(c, i) = pos[static_cast<std::size_t>(i - 1)][static_cast<std::size_t>(c - 1)];
    }
    for (int s = 1; s <= n_species; ++s) ions.n_ions(s) = 0;
    for (int i = 1; i <= n; ++i) ions.n_ions(ions.type(i)) += 1;
    nn_deallocate(ic_list);
    const int zero3[3] = {0, 0, 0};
    const int range = lattice.empty() ? 0 : images;
    int count = 0;
    for (int a = -range; a <= range; ++a)
      for (int b = -range; b <= range; ++b)
        for (int c = -range; c <= range; ++c) {
          double t[3] = {0, 0, 0};
          if (!lattice.empty())
            for (int k = 0; k < 3; ++k) t[k] = a * lattice[0][k] + b * lattice[1][k] + c * lattice[2][k];
          const int off[3] = {a, b, c};
          nn_add_is(ic_list, ++count, std::sqrt(t[0] * t[0] + t[1] * t[1] + t[2] * t[2]), t, off);
        }
    for (int i = 1; i <= n; ++i) {
      nn_list_type& l = ions.nn_list(i);
      nn_deallocate(l);
      for (int j = 1; j <= n; ++j) {
        if (j == i) continue;
        const double r[3] = {ions.r(1, j) - ions.r(1, i), ions.r(2, j) - ions.r(2, i),
                             ions.r(3, j) - ions.r(3, i)};
        nn_add_is(l, j, std::sqrt(r[0] * r[0] + r[1] * r[1] + r[2] * r[2]), r, zero3);
      }
    }
    ions.max_n_nn = n - 1;
    ions.ub_n_nn = n - 1;
    pdist_init(ions.pdist, n, 1, 1, 0, "bl");
  }

  /// Slot of neighbour j in the list of ion i.
  int slot_of(int i, int j) const {
    const nn_list_type& l = ions.nn_list(i);
    for (int k = 1; k <= l.n; ++k)
      if (l.index(k) == j) return k;
    return 0;
  }
};

}  // namespace korv::test
