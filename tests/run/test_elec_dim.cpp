// Tests of the electron and state counts: basis size, neutral electron count, state counts with
// and without smearing, the basis-size cap, the refused counts and the net-charge line.
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "core/error_module.hpp"
#include "core/io_module.hpp"
#include "model/tb_model_module.hpp"
#include "run/system_def_module.hpp"
#include "scratch_dir.hpp"
#include "structure/ao_module.hpp"
#include "structure/ions_module.hpp"
#include "structure/kpt_module.hpp"

namespace korv {
namespace {

using test::read_file;
using test::ScratchDir;

struct Species {
  /// orbital count of the species
  int orbitals;
  /// valence electrons s, p, d
  std::array<double, 3> electrons;
};

/// A silicon-like species: four orbitals, s2 p2.
const Species si{4, {2.0, 2.0, 0.0}};
/// A hydrogen-like species: one orbital, one electron.
const Species h{1, {1.0, 0.0, 0.0}};
/// A transition-metal-like species: nine orbitals, s2 d8.
const Species tm{9, {2.0, 0.0, 8.0}};

enum class Outcome { ok, warning, odd_electrons, too_few_states };

struct Case {
  const char* name;
  std::vector<Species> species;
  /// species number of each ion
  std::vector<int> types;
  double sigma;
  double n_electrons_in;
  int n_states_in;
  Outcome outcome;
  int n_dim = 0;
  double n_electrons = 0.0;
  int n_states = 0;
  /// signed net charge reported (positive: fewer electrons than neutral), 0 for no line
  double charge = 0.0;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

std::vector<int> all(int n, int type) { return std::vector<int>(static_cast<std::size_t>(n), type); }

class ElecDim : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    trace_reset();
    debug = 0;
    ASSERT_TRUE(open_unit(out_unit, "OUTKORV", OpenStatus::replace));
    ASSERT_TRUE(open_unit(err_unit, "ERRKORV", OpenStatus::replace));
  }
  void TearDown() override {
    close_all_units();
    trace_reset();
  }

  /// Ions of the given species and types, and a model whose same-species
  /// records (1..n) carry the orbital sets.
  void build(const std::vector<Species>& species, const std::vector<int>& types) {
    const int ns = static_cast<int>(species.size());
    const int n = static_cast<int>(types.size());
    ions_allocate_physical(ions, n, ns);
    for (int i = 1; i <= n; ++i) {
      ions.type(i) = types[static_cast<std::size_t>(i - 1)];
      ++ions.n_ions(ions.type(i));
    }
    model.n_species = ns;
    model.n_pairs = ns * ns;
    model.param = Array<tb_param_type, 1>(ns * ns);
    for (int s = 1; s <= ns; ++s) {
      const Species& sp = species[static_cast<std::size_t>(s - 1)];
      for (int k = 1; k <= 3; ++k)
        ions.species(s).elec_struct(k) = sp.electrons[static_cast<std::size_t>(k - 1)];
      ao_init(model.param(s).ao_i, ao_no_to_ao(sp.orbitals));
      ao_init(model.param(s).ao_j, ao_no_to_ao(sp.orbitals));
    }
  }

  ScratchDir dir;
  ions_type ions;
  tb_model_type model;
  kpt_type kpt;
};

TEST_P(ElecDim, Counts) {
  const Case& c = GetParam();
  build(c.species, c.types);
  kpt.sigma = c.sigma;
  int n_dim = -7;
  int n_states = c.n_states_in;
  double n_electrons = c.n_electrons_in;
  if (c.outcome == Outcome::odd_electrons || c.outcome == Outcome::too_few_states) {
    EXPECT_THROW(init_elec_dim(ions, kpt, model, n_dim, n_states, n_electrons), ProgramStop);
    const std::string err = read_file("ERRKORV");
    EXPECT_NE(err.find(c.outcome == Outcome::odd_electrons
                           ? "uneven number of electrons without electronic smearing."
                           : "number of states given is too small to accomodate the number of electrons."),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("init_elec_dim in module system_def_module"), std::string::npos);
    return;
  }
  init_elec_dim(ions, kpt, model, n_dim, n_states, n_electrons);
  EXPECT_EQ(n_dim, c.n_dim);
  EXPECT_EQ(n_electrons, c.n_electrons);
  EXPECT_EQ(n_states, c.n_states);
  EXPECT_GE(n_states, 0);
  EXPECT_LE(n_states, n_dim);

  close_unit(err_unit);
  const bool warned = read_file("ERRKORV").find("number of states might be too small") != std::string::npos;
  EXPECT_EQ(warned, c.outcome == Outcome::warning);

  close_unit(out_unit);
  const std::string out = read_file("OUTKORV");
  const std::string positive = "system has net positive charge of +";
  const std::string negative = "system has net negative charge of -";
  const auto p = out.find(positive), m = out.find(negative);
  if (c.charge == 0.0) {
    EXPECT_EQ(p, std::string::npos) << out;
    EXPECT_EQ(m, std::string::npos) << out;
  } else if (c.charge > 0.0) {
    ASSERT_NE(p, std::string::npos) << out;
    EXPECT_NEAR(std::stod(out.substr(p + positive.size())), c.charge, 1e-12);
  } else {
    ASSERT_NE(m, std::string::npos) << out;
    EXPECT_NEAR(std::stod(out.substr(m + negative.size())), -c.charge, 1e-12);
  }
}

// Eight silicon-like ions: n_dim = 32, N0 = 32. With smearing the suggested
// count is max(int(0.6 ne), max(3, N/2) + (ne + 1)/2).
INSTANTIATE_TEST_SUITE_P(
    Silicon, ElecDim,
    ::testing::Values(
        Case{"neutral", {si}, all(8, 1), 0.0, -1.0, -1, Outcome::ok, 32, 32.0, 16, 0.0},
        Case{"smearing", {si}, all(8, 1), 0.1, -1.0, -1, Outcome::ok, 32, 32.0, 20, 0.0},
        Case{"negative_sigma_is_smearing", {si}, all(8, 1), -0.1, -1.0, -1, Outcome::ok, 32, 32.0, 20, 0.0},
        Case{"fewer_electrons", {si}, all(8, 1), 0.0, 30.0, -1, Outcome::ok, 32, 30.0, 15, 2.0},
        Case{"fractional_electrons", {si}, all(8, 1), 0.0, 32.7, -1, Outcome::ok, 32, 32.7, 16, -0.7},
        Case{"negative_electrons_not_given", {si}, all(8, 1), 0.0, -5.0, -1, Outcome::ok, 32, 32.0, 16, 0.0},
        Case{"states_lowered_to_basis", {si}, all(8, 1), 0.0, -1.0, 100, Outcome::ok, 32, 32.0, 32, 0.0},
        Case{"states_given_enough", {si}, all(8, 1), 0.0, -1.0, 16, Outcome::ok, 32, 32.0, 16, 0.0},
        Case{"smearing_states_computed_electrons",
             {si},
             all(8, 1),
             0.1,
             -1.0,
             18,
             Outcome::ok,
             32,
             32.0,
             18,
             0.0},
        Case{"smearing_states_given_electrons",
             {si},
             all(8, 1),
             0.1,
             32.0,
             18,
             Outcome::warning,
             32,
             32.0,
             18,
             0.0},
        Case{"smearing_odd_electrons", {si}, all(8, 1), 0.1, 31.0, -1, Outcome::ok, 32, 31.0, 20, 1.0},
        Case{"odd_electrons", {si}, all(8, 1), 0.0, 31.0, -1, Outcome::odd_electrons},
        Case{"odd_integer_part", {si}, all(8, 1), 0.0, 31.5, -1, Outcome::odd_electrons},
        Case{"too_few_states", {si}, all(8, 1), 0.0, -1.0, 10, Outcome::too_few_states},
        Case{"too_few_states_electrons_given", {si}, all(8, 1), 0.0, 32.0, 10, Outcome::too_few_states},
        Case{"too_few_states_smearing", {si}, all(8, 1), 0.1, 32.0, 10, Outcome::too_few_states},
        Case{"too_few_states_smearing_computed", {si}, all(8, 1), 0.1, -1.0, 10, Outcome::too_few_states}),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Other, ElecDim,
    ::testing::Values(
        // two hydrogen-like ions: the suggested 4 states exceed the basis of 2
        Case{"suggested_capped_to_basis", {h}, all(2, 1), 0.1, -1.0, -1, Outcome::ok, 2, 2.0, 2, 0.0},
        // two species in mixed order: n_dim = 2*9 + 3*4, N0 = 2*10 + 3*4
        Case{"mixed_species", {tm, si}, {1, 2, 2, 1, 2}, 0.0, -1.0, -1, Outcome::ok, 30, 32.0, 16, 0.0},
        // more electrons than the basis holds: capped states cannot take them
        Case{"electrons_exceed_basis", {si}, all(2, 1), 0.0, 40.0, -1, Outcome::too_few_states},
        Case{"electrons_exceed_basis_smearing", {si}, all(2, 1), 0.1, 40.0, -1, Outcome::too_few_states},
        // counts beyond the 64-bit integers are refused before any conversion
        Case{"electrons_beyond_the_integers", {si}, all(2, 1), 0.0, 1e19, -1, Outcome::too_few_states},
        Case{"electrons_near_the_largest_real", {si}, all(2, 1), 0.1, 1e308, 10, Outcome::too_few_states},
        // exactly full basis is accepted
        Case{"electrons_fill_basis", {si}, all(2, 1), 0.0, 16.0, -1, Outcome::ok, 8, 16.0, 8, -8.0},
        // no electrons: zero states are left to the solver set-up to refuse
        Case{"no_electrons", {si}, all(2, 1), 0.0, 0.0, -1, Outcome::ok, 8, 0.0, 0, 8.0}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace korv
