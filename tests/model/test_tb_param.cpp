// The parameter file reader: layout, storage and sign rules, unit conversion, header flags,
// electron lines, element matching, every fatal case, and the checks of the model settings.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include "model/tb_model_module.hpp"
#include "model_test_util.hpp"

namespace korv {
namespace {

using test::ModelFiles;
using test::ParamSpec;
using test::SpeciesSpec;

// The published conversion constants.
constexpr double ry = 13.6058;
// Bohr radius in Angstrom. The file's values are in Rydberg and bohr, the model's in eV and
// Angstrom, so a length is multiplied by a0 and an inverse length divided by it.
constexpr double a0 = 0.529177;
// Values converted by a product of at most three factors.
constexpr double conv_tol = 1e-14;

// The tolerance is relative above 1 and absolute below it: a wanted 3000 allows 3e-11, a wanted
// 0.01 still allows 1e-14. Very small values are therefore checked more loosely in relative terms.
void expect_rel(double value, double want, const std::string& what) {
  EXPECT_NEAR(value, want, conv_tol * std::max(1.0, std::fabs(want))) << what;
}

// ---------------------------------------------------------------------------
// Expected records from a file description, by the storage rules
// ---------------------------------------------------------------------------

double sk_param_type::*const file_order[10] = {
    &sk_param_type::sss, &sk_param_type::sps, &sk_param_type::pps, &sk_param_type::ppp, &sk_param_type::sds,
    &sk_param_type::pds, &sk_param_type::pdp, &sk_param_type::dds, &sk_param_type::ddp, &sk_param_type::ddd};

// Zero-based position of the pair (i, j) in the order of the records, found by search. With three
// species the pair 1-3 is at position 4, which is model index 5. A pair outside the order gives
// -1, which file_sets would turn into a huge index, so pass species numbers from 1 to n.
int pair_position(int n, int i, int j) {
  const auto order = test::pair_order(n);
  for (std::size_t k = 0; k < order.size(); ++k)
    if (order[k][0] == i && order[k][1] == j) return static_cast<int>(k);
  return -1;
}

// The four sets of one kind (file units) of the record (i, j).
std::array<sk_param_type, 4> file_sets(const std::vector<std::vector<double>>& groups, int n, int i, int j) {
  std::array<sk_param_type, 4> x{};
  // The file has coefficient groups for i <= j alone. The record (j, i) is the same bond seen from
  // the other end, so it is built from (i, j) by exchanging the first and second shell; sss, pps,
  // ppp, dds, ddp and ddd are symmetric in the shells and stay as they are.
  if (i > j) {
    const auto y = file_sets(groups, n, j, i);
    for (int c = 0; c < 4; ++c) {
      x[c] = y[c];
      std::swap(x[c].sps, x[c].pss);
      std::swap(x[c].sds, x[c].dss);
      std::swap(x[c].pds, x[c].dps);
      std::swap(x[c].pdp, x[c].dpp);
    }
    return x;
  }
  // The pairs with i <= j come first in the record order, so the position of the pair also indexes
  // the coefficient groups.
  const auto& g = groups[static_cast<std::size_t>(pair_position(n, i, j))];
  for (int c = 0; c < 4; ++c) {
    // Ten coefficients are stored one after another with their a, b, c and d values together, so
    // value c of coefficient k is at 4k + c. For example b of pps (k = 2, c = 1) is g[9]. These
    // take up places 0 to 39.
    for (int k = 0; k < 10; ++k) x[c].*file_order[k] = g[static_cast<std::size_t>(4 * k + c)];
    // Between atoms of one species the two shell orders describe the same integral, so the file
    // gives it once and the record holds a plain copy, without a change of sign.
    if (i == j) {
      x[c].pss = x[c].sps;
      x[c].dss = x[c].sds;
      x[c].dps = x[c].pds;
      x[c].dpp = x[c].pdp;
    } else {
      // A pair of two species has 16 further values at places 40 to 55. The sign is turned for
      // p-s, d-p in both its forms, but not for d-s. For set d the sign has no effect in the end,
      // as converted squares that value.
      x[c].pss = -g[static_cast<std::size_t>(40 + c)];
      x[c].dss = g[static_cast<std::size_t>(44 + c)];
      x[c].dps = -g[static_cast<std::size_t>(48 + c)];
      x[c].dpp = -g[static_cast<std::size_t>(52 + c)];
    }
  }
  return x;
}

// Converts four file sets: a, b, c scaled by the given factors, d squared over a0.
std::array<sk_param_type, 4> converted(std::array<sk_param_type, 4> x, double fa, double fb, double fc) {
  // The factors apply to the sets a, b and c in turn. Set d takes no factor: the file holds the
  // square root of the exponent, so 2.0 in the file becomes 4.0 / a0.
  for (auto e : sk_array_order) {
    x[0].*e *= fa;
    x[1].*e *= fb;
    x[2].*e *= fc;
    x[3].*e = x[3].*e * x[3].*e / a0;
  }
  return x;
}

// Compares the sets a, b, c and d of one record, with got holding them in that order. The 14 names
// must stay in the order of sk_array_order, as they are picked by the same index; a mismatch would
// label a failure with the wrong coefficient.
void expect_sets(const sk_param_type* got[4], const std::array<sk_param_type, 4>& want,
                 const std::string& what) {
  static const char* name[14] = {"sss", "sps", "sds", "pss", "pps", "ppp", "pds",
                                 "pdp", "dss", "dps", "dpp", "dds", "ddp", "ddd"};
  for (int c = 0; c < 4; ++c)
    for (int k = 0; k < n_sk_param; ++k)
      expect_rel(got[c]->*sk_array_order[static_cast<std::size_t>(k)],
                 want[c].*sk_array_order[static_cast<std::size_t>(k)],
                 what + " set " + "abcd"[c] + " " + name[k]);
}

// Every stored value of the model against the file description.
void expect_model_matches(const tb_model_type& m, const ParamSpec& s) {
  const int n = s.n();
  // A failed ASSERT leaves this function at once, so the records below are not indexed with a
  // wrong species count. The calling test goes on.
  ASSERT_EQ(m.n_species, n);
  ASSERT_EQ(m.n_pairs, n * n);
  const auto order = test::pair_order(n);
  // The diagonal records come first in this order, which the lookups by species number further
  // down depend on. k counts from zero, while the model's pair index counts from one.
  for (std::size_t k = 0; k < order.size(); ++k) {
    const auto [i, j] = order[k];
    const tb_param_type& p = m.param(m.pair_index(i, j));
    const std::string what = "record " + std::to_string(i) + "-" + std::to_string(j);
    EXPECT_EQ(m.pair_index(i, j), static_cast<int>(k) + 1) << what;
    EXPECT_EQ(p.species_i, i);
    EXPECT_EQ(p.species_j, j);
    EXPECT_EQ(p.spin, 1);
    EXPECT_EQ(p.ao_i.mask, ao_no_to_ao(s.species[static_cast<std::size_t>(i - 1)].code)) << what;
    EXPECT_EQ(p.ao_j.mask, ao_no_to_ao(s.species[static_cast<std::size_t>(j - 1)].code)) << what;
    // The seventh header character selects the cubic overlap form, and it applies to records of
    // one species with itself. In a file with two species the records 1-2 and 2-1 keep form 0 even
    // when the flag is set. The size test guards against headers shorter than seven characters.
    const bool cubic = i == j && s.header.size() >= 7 && s.header[6] == '1';
    EXPECT_EQ(p.overlap_form, cubic ? 1 : 0) << what;

    // The cut-off data is given once for a pair, so the records (i, j) and (j, i) both look it up
    // under the smaller species number first.
    const int u = pair_position(n, std::min(i, j), std::max(i, j));
    const auto& cut = s.cut[static_cast<std::size_t>(u)];
    expect_rel(p.rc, cut[0] * a0, what + " rc");
    expect_rel(p.l0, cut[1] * a0, what + " l0");
    // The inner radius is not in the file but derived as rc - 5 l0: with rc = 12.5 and l0 = 0.5
    // bohr it is 10 bohr.
    expect_rel(p.r0, cut[0] * a0 - 5.0 * cut[1] * a0, what + " r0");
    if (s.pair_pot()) {
      expect_rel(p.core_ri, s.core[static_cast<std::size_t>(u)][0] * a0, what + " core_ri");
      expect_rel(p.core_ro, s.core[static_cast<std::size_t>(u)][1] * a0, what + " core_ro");
    } else {
      EXPECT_EQ(p.core_ri, 0.0);
      EXPECT_EQ(p.core_ro, 0.0);
    }

    const auto& g = s.onsite[k];
    // A mixed record takes lambda from its second species j, the neighbour. That works by
    // s.onsite[j - 1] because the first n on-site groups belong to the records 1-1 to n-n. Record
    // 2-1 thus has the lambda of species 1.
    const double lambda_file = i == j ? g[0] : s.onsite[static_cast<std::size_t>(j - 1)][0];
    // Lambda is squared in use, and its square is an inverse length. Hence the file value is
    // divided by the root of a0 here and the square by a0 itself.
    expect_rel(p.lambda, lambda_file / std::sqrt(a0), what + " lambda");
    expect_rel(p.lambda2, lambda_file * lambda_file / a0, what + " lambda2");
    const onsite_param_type* cls[4] = {&p.onsite_s, &p.onsite_p, &p.onsite_t2g, &p.onsite_eg};
    for (int c = 0; c < 4; ++c) {
      const std::string cw = what + " on-site class " + std::to_string(c);
      if (i == j) {
        // The group of a diagonal record has 17 values: lambda first, then a, b, c and d for the
        // s, p, t2g and eg classes. The p class (c = 1) starts at g[5].
        const double* v = &g[static_cast<std::size_t>(1 + 4 * c)];
        expect_rel(cls[c]->a, v[0] * ry, cw + " a");
        expect_rel(cls[c]->b, v[1] * ry, cw + " b");
        expect_rel(cls[c]->c, v[2] * ry, cw + " c");
        expect_rel(cls[c]->d, v[3] * ry, cw + " d");
      } else {
        // The group of a mixed record has 12 values, b, c and d for the four classes, without
        // lambda and without a. The constant term belongs to the atom itself, so it must be zero
        // here and not be counted again for a neighbour species.
        const double* v = &g[static_cast<std::size_t>(3 * c)];
        EXPECT_EQ(cls[c]->a, 0.0) << cw;
        expect_rel(cls[c]->b, v[0] * ry, cw + " b");
        expect_rel(cls[c]->c, v[1] * ry, cw + " c");
        expect_rel(cls[c]->d, v[2] * ry, cw + " d");
      }
    }

    const sk_param_type* h[4] = {&p.h_a, &p.h_b, &p.h_c, &p.h_d};
    // Set a is an energy, b an energy per bohr and c an energy per bohr squared, which gives the
    // three factors.
    expect_sets(h, converted(file_sets(s.ham, n, i, j), ry, ry / a0, ry / (a0 * a0)), what + " Hamiltonian");
    const sk_param_type* o[4] = {&p.s_a, &p.s_b, &p.s_c, &p.s_d};
    // In the cubic form the overlap polynomial starts one power of the distance higher, so its
    // factors have one more 1 / a0 than in the usual form. Overlaps have no energy unit, hence no
    // ry.
    if (s.overlap()) {
      const auto want = cubic
                            ? converted(file_sets(s.ovl, n, i, j), 1 / a0, 1 / (a0 * a0), 1 / (a0 * a0 * a0))
                            : converted(file_sets(s.ovl, n, i, j), 1.0, 1 / a0, 1 / (a0 * a0));
      expect_sets(o, want, what + " overlap");
    } else {
      for (const sk_param_type* x : o)
        for (auto e : sk_array_order) EXPECT_EQ(x->*e, 0.0) << what << " orthogonal overlap";
    }
  }
  // The model's cut-off is the largest over the pairs, so no pair is cut short by it.
  double rc_max = 0.0;
  for (const auto& c : s.cut) rc_max = std::max(rc_max, c[0] * a0);
  expect_rel(m.r_cut_max, rc_max, "r_cut_max");
}

// Holds what one run of the reader fills. A test that reads twice uses a fresh one for the second
// run, so nothing is left over from the first.
struct Read {
  Array<atomic_type, 1> species;
  tb_model_type model;
};

// The array size stands for the species count of the positions file. The reader compares it with
// the count in the parameter file and stops if they differ, so a test passes n_species on purpose
// to agree or to disagree.
void read_model(Read& r, int n_species, const char* file = "TBPARAM") {
  r.species = Array<atomic_type, 1>(n_species);
  tb_model_read_param(r.species, r.model, file);
}

// ---------------------------------------------------------------------------
// The published silicon file as it stands
// ---------------------------------------------------------------------------

TEST_F(ModelFiles, SiliconFileAsItStands) {
  test::copy_test_data("Si_sp.par", "TBPARAM");
  Read r;
  read_model(r, 1);
  const tb_model_type& m = r.model;
  const tb_param_type& p = m.param(1);
  EXPECT_TRUE(m.non_orthogonal);
  EXPECT_FALSE(m.pair_pot_used);
  EXPECT_FALSE(m.core_radii_read);
  EXPECT_EQ(p.overlap_form, 1);
  EXPECT_EQ(m.no_max, 4);
  EXPECT_TRUE(m.uniform_size);
  EXPECT_EQ(r.species(1).z, 14);
  EXPECT_EQ(r.species(1).symbol, "Si");
  EXPECT_EQ(r.species(1).elec_struct(1), 2.0);
  EXPECT_EQ(r.species(1).elec_struct(2), 2.0);
  EXPECT_EQ(r.species(1).elec_struct(3), 0.0);
  EXPECT_EQ(r.species(1).hubbard_u, 0.0);

  // values of the file converted by hand
  expect_rel(p.rc, 12.5 * a0, "rc");
  // This is 12.5 - 2.5 = 10 bohr, the same rule that expect_model_matches applies to the generated
  // files.
  expect_rel(p.r0, 12.5 * a0 - 5.0 * 0.5 * a0, "r0");
  expect_rel(m.r_cut_max, 12.5 * a0, "r_cut_max");
  expect_rel(p.lambda, 1.10356625153 / std::sqrt(a0), "lambda");
  expect_rel(p.onsite_s.a, -0.0532334619024 * ry, "a_s");
  expect_rel(p.onsite_p.d, -77.4785508399 * ry, "d_p");
  expect_rel(p.h_a.sss, 219.560813651 * ry, "e_ss");
  expect_rel(p.h_b.sss, -16.2132459618 * ry / a0, "f_ss");
  expect_rel(p.h_c.sss, -15.5048968097 * ry / (a0 * a0), "fbar_ss");
  // The d value is squared before the length conversion, so its sign in the file would not matter.
  expect_rel(p.h_d.sss, 1.26439940008 * 1.26439940008 / a0, "g_ss");
  expect_rel(p.h_a.pss, p.h_a.sps, "pss copies sps");
  expect_rel(p.s_a.sss, 5.15758718641 / a0, "overlap e_ss (cubic form)");
  expect_rel(p.s_b.pps, -1.17013229289 / (a0 * a0), "overlap f_pp sigma");
  expect_rel(p.s_c.ppp, -13.8172106270 / (a0 * a0 * a0), "overlap fbar_pp pi");
  expect_rel(p.s_d.ppp, 1.57248559510 * 1.57248559510 / a0, "overlap g_pp pi");
  // free-atom energy: 2 s and 2 p electrons on the constant on-site terms
  expect_rel(m.e_atom(1), 2.0 * (-0.0532334619024 * ry) + 2.0 * (0.357859715265 * ry), "e_atom");

  // The searches compare whole lines, leading and trailing blanks included, so a change in the
  // output layout fails here too.
  const auto out = file_lines("OUTKORV");
  EXPECT_NE(
      std::find(out.begin(), out.end(), " parameter file TBPARAM assumed to be in the new numbered format."),
      out.end());
  EXPECT_NE(std::find(out.begin(), out.end(), " Element : Silicon      "), out.end());
  for (const auto& l : out) EXPECT_EQ(l.find("pair potential"), std::string::npos);
  for (const auto& l : test::read_lines("ERRKORV")) EXPECT_EQ(l.find("WARNING"), std::string::npos) << l;
}

// ---------------------------------------------------------------------------
// Complete generated files
// ---------------------------------------------------------------------------

struct FileCase {
  // Also becomes the suffix of the test name, so it has to be made of letters and digits and be
  // unique within the suite.
  const char* name;
  const char* header;
  std::vector<SpeciesSpec> species;
};

// GoogleTest finds this function by argument-dependent lookup, so it must stay in the namespace of
// FileCase. Without it a failure would print the raw bytes of the case.
void PrintTo(const FileCase& c, std::ostream* os) { *os << c.name; }

class CompleteFile : public ModelFiles, public ::testing::WithParamInterface<FileCase> {};

// The file and the expected values come from the same description s, so the check covers the path
// from text to converted record for whatever values make_spec chose.
TEST_P(CompleteFile, EveryValueStoredAndConverted) {
  const ParamSpec s = test::make_spec(GetParam().header, GetParam().species);
  s.write();
  Read r;
  read_model(r, s.n());
  expect_model_matches(r.model, s);
}

TEST_P(CompleteFile, ReadsExactlyItsLines) {
  // lines after the last section are never read; without its last line the file is short
  const ParamSpec s = test::make_spec(GetParam().header, GetParam().species);
  {
    test::write_file("TBPARAM", s.text() + "trailing text that is not a number\n");
    Read r;
    read_model(r, s.n());
  }
  std::string t = s.text();
  // Takes off the final newline first. Otherwise rfind would find that one, and the erase after it
  // would remove nothing. What remains ends with the newline of the last line but one.
  t.pop_back();
  t.erase(t.rfind('\n') + 1);
  test::write_file("TBPARAM", t);
  Read r;
  EXPECT_THROW(read_model(r, s.n()), ProgramStop);
}

// The cases cover both overlap forms, the orthogonal model, files with and without core radii, and
// one to three species. Three species are the smallest number at which the order among several
// mixed pairs shows.
INSTANTIATE_TEST_SUITE_P(
    Files, CompleteFile,
    ::testing::Values(FileCase{"OrthogonalSp", "ON00000", {{4, 28.0855, "2 2 0"}}},
                      FileCase{"CubicSpdWithPairPotential", "NN00011", {{9, 47.867, "2 0 2"}}},
                      FileCase{"TwoSpecies", "NN00010", {{4, 28.0855, "2 2 0"}, {9, 12.011, "2 2 0"}}},
                      FileCase{"TwoSpeciesCubic", "NN00001", {{1, 1.00794, "1 0 0"}, {6, 47.867, "2 0 2"}}},
                      FileCase{"ThreeSpecies",
                               "NN00000",
                               {{4, 28.0855, "2 2 0"}, {1, 1.00794, "1 0 0"}, {5, 55.845, "2 0 6"}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ModelFiles, LineCountsOfTheLayout) {
  // one sp species, orthogonal, no pair potential: 64 lines; two species, non-orthogonal: 342
  const std::string one = test::make_spec("ON00000", {{4, 28.0855, "2 2 0"}}).text();
  // The 64 lines are 3 general ones, 1 for rc and l0, 3 for the species, 17 on-site values (lambda
  // and 4 times 4) and 40 Hamiltonian values.
  EXPECT_EQ(std::count(one.begin(), one.end(), '\n'), 64);
  const std::string two = test::make_spec("NN00000", {{4, 28.0855, "2 2 0"}, {4, 12.011, "2 2 0"}}).text();
  // The 342 lines are 3 general ones, 3 for the pairs, 6 for the species, 2 x 17 + 2 x 12 = 58
  // on-site values, and 40 + 40 + 56 = 136 values for the Hamiltonian and again for the overlap.
  EXPECT_EQ(std::count(two.begin(), two.end(), '\n'), 342);
}

TEST_F(ModelFiles, PairTableOfThreeSpecies) {
  test::make_spec("ON00000", {{1, 1.00794, "1 0 0"}, {1, 1.00794, "1 0 0"}, {1, 1.00794, "1 0 0"}}).write();
  Read r;
  read_model(r, 3);
  // Numbering runs along the diagonal (1 to 3), then the upper triangle by rows (4 to 6), then the
  // lower triangle by rows (7 to 9). Code that takes the first n records as the species themselves
  // relies on this.
  const int want[3][3] = {{1, 4, 5}, {7, 2, 6}, {8, 9, 3}};
  for (int i = 1; i <= 3; ++i)
    for (int j = 1; j <= 3; ++j) EXPECT_EQ(r.model.pair_index(i, j), want[i - 1][j - 1]) << i << "," << j;
  EXPECT_EQ(r.model.param(7).species_i, 2);
  EXPECT_EQ(r.model.param(7).species_j, 1);
}

TEST_F(ModelFiles, SizesOfMixedOrbitalSets) {
  test::make_spec("ON00000", {{1, 1.00794, "1 0 0"}, {4, 28.0855, "2 2 0"}}).write();
  Read r;
  read_model(r, 2);
  // The largest orbital count among the species is stored: one s orbital for the first, four sp
  // orbitals for the second. As these differ, the sizes are not uniform.
  EXPECT_EQ(r.model.no_max, 4);
  EXPECT_FALSE(r.model.uniform_size);
}

TEST_F(ModelFiles, FreeAtomEnergiesAndElectronCountsFromTheFile) {
  // Si is 2 2 0 in the element table; the file's counts win with one warning
  ParamSpec s = test::make_spec("ON00000", {{4, 28.0855, "1.5 2.5 0.0 3.7"}, {9, 55.845, "2 0 6"}});
  s.write();
  Read r;
  read_model(r, 2);
  EXPECT_EQ(r.species(1).elec_struct(1), 1.5);
  EXPECT_EQ(r.species(1).elec_struct(2), 2.5);
  EXPECT_EQ(r.species(1).hubbard_u, 3.7);
  EXPECT_EQ(r.species(1).valence, 4.0);  // the table's total stays
  // Within a diagonal group the constant terms a are at places 1, 5, 9 and 13 for s, p, t2g and
  // eg.
  const auto& g1 = s.onsite[0];
  const auto& g2 = s.onsite[1];
  expect_rel(r.model.e_atom(1), 1.5 * g1[1] * ry + 2.5 * g1[5] * ry, "e_atom of Si");
  // The d electrons are spread evenly over the five d orbitals, three t2g and two eg. Six
  // electrons therefore count as 3.6 on the t2g term and 2.4 on the eg term.
  expect_rel(r.model.e_atom(2), 2.0 * g2[1] * ry + 0.6 * 6.0 * g2[9] * ry + 0.4 * 6.0 * g2[13] * ry,
             "e_atom of Fe");
  const auto err = file_lines("ERRKORV");
  // An exact count of one shows that the silicon line is reported once and that the second
  // species, whose counts agree with the element table, is not reported.
  EXPECT_EQ(std::count_if(err.begin(), err.end(),
                          [](const std::string& l) {
                            return l.find("Inconsistency in elec struct") != std::string::npos;
                          }),
            1);
}

// The limits of the shells are inclusive: 2, 6 and 10 electrons pass as well as 0. The values just
// beyond are among the fatal cases.
TEST_F(ModelFiles, FullAndEmptyShellsAreAccepted) {
  ParamSpec s = test::make_spec("ON00000", {{9, 55.845, "2 6 10"}, {1, 1.008, "0 0 0 0.25"}});
  s.write();
  Read r;
  read_model(r, 2);
  EXPECT_EQ(r.species(1).elec_struct(3), 10.0);
  EXPECT_EQ(r.species(2).elec_struct(1), 0.0);
  EXPECT_EQ(r.species(2).hubbard_u, 0.25);
}

// ---------------------------------------------------------------------------
// Header flags
// ---------------------------------------------------------------------------

struct HeaderCase {
  const char* header;
  bool non_orthogonal;
  bool pair_pot;
  int overlap_form;
};

void PrintTo(const HeaderCase& c, std::ostream* os) { *os << "header " << c.header; }

class HeaderFlags : public ModelFiles, public ::testing::WithParamInterface<HeaderCase> {};

TEST_P(HeaderFlags, SetTheModel) {
  const auto c = GetParam();
  ParamSpec s = test::make_spec(c.header, {{4, 28.0855, "2 2 0"}});
  s.write();
  Read r;
  read_model(r, 1);
  EXPECT_EQ(r.model.non_orthogonal, c.non_orthogonal);
  EXPECT_EQ(r.model.pair_pot_used, c.pair_pot);
  // The radii are in the file when its pair potential flag is set, so both settings follow the
  // same header character. They are separate because a later setting can change pair_pot_used
  // alone.
  EXPECT_EQ(r.model.core_radii_read, c.pair_pot);
  EXPECT_EQ(r.model.param(1).overlap_form, c.overlap_form);
  EXPECT_FALSE(r.model.classical_only);
  EXPECT_TRUE(r.model.env_onsite);
  const auto out = file_lines("OUTKORV");
  // Compares presence of the message with the flag, so it fails both when the line is missing and
  // when it appears without a pair potential.
  EXPECT_EQ(
      std::find(out.begin(), out.end(), " Using pair potential for core-repulsion hack!!!") != out.end(),
      c.pair_pot);
}

// Lower case letters count like capitals, and flags absent from a short header such as NN are
// taken as off. The overlap form is recorded even for an orthogonal model, where no overlap is
// read.
INSTANTIATE_TEST_SUITE_P(
    Headers, HeaderFlags,
    ::testing::Values(HeaderCase{"NN00000", true, false, 0}, HeaderCase{"ON00000", false, false, 0},
                      HeaderCase{"NN00010", true, true, 0}, HeaderCase{"NN00001", true, false, 1},
                      HeaderCase{"nn00011", true, true, 1}, HeaderCase{"ON00001", false, false, 1},
                      HeaderCase{"NN", true, false, 0}));

// ---------------------------------------------------------------------------
// Electron lines and elements
// ---------------------------------------------------------------------------

struct ElectronCase {
  const char* line;
  double u;
};

void PrintTo(const ElectronCase& c, std::ostream* os) { *os << "electron line \"" << c.line << "\""; }

class ElectronLine : public ModelFiles, public ::testing::WithParamInterface<ElectronCase> {};

TEST_P(ElectronLine, HubbardParameter) {
  test::make_spec("ON00000", {{4, 28.0855, GetParam().line}}).write();
  Read r;
  read_model(r, 1);
  EXPECT_EQ(r.species(1).hubbard_u, GetParam().u);
  EXPECT_EQ(r.species(1).elec_struct(2), 2.0);
}

// The fourth number is optional. Further numbers are ignored, and a word or remark in its place
// gives zero instead of an error, since such lines often end in a comment. Commas separate like
// blanks, and the exponent letter D is read as E, so 1.5D0 is 1.5.
INSTANTIATE_TEST_SUITE_P(Lines, ElectronLine,
                         ::testing::Values(ElectronCase{"2 2 0", 0.0}, ElectronCase{"2 2 0 4.5", 4.5},
                                           ElectronCase{"2 2 0 4.5 7", 4.5}, ElectronCase{"2 2 0 word", 0.0},
                                           ElectronCase{"2.0,2.0,0.0,1.5D0", 1.5},
                                           ElectronCase{" 2.0  2.0  0.0    (formal spd valence)", 0.0}));

struct ElementCase {
  double mass;
  int z;
};

void PrintTo(const ElementCase& c, std::ostream* os) { *os << "mass " << c.mass; }

class ElementByMass : public ModelFiles, public ::testing::WithParamInterface<ElementCase> {};

TEST_P(ElementByMass, FirstElementWithinTolerance) {
  test::make_spec("ON00000", {{4, GetParam().mass, "2 2 0"}}).write();
  Read r;
  read_model(r, 1);
  EXPECT_EQ(r.species(1).z, GetParam().z);
  // The mass in the file serves to find the element and is then replaced by the table's mass. A
  // file mass of 28.0 still gives the table value of silicon, in internal units.
  EXPECT_EQ(r.species(1).mass, atomic_table_row(GetParam().z).mass * amu_to_internal);
}

// Bi 208.98037 and Po 209.0, Ar 39.948 and Ca 40.078, Ni 58.6934 and Co 58.9332:
// of two elements within 0.1 amu the lighter is taken, even where the heavier
// lies nearer (209.0 is Po's own mass, 40.03 lies 0.048 from Ca and 0.082 from
// Ar); beyond 0.1 amu of the lighter the heavier is found (209.09, 40.05).
INSTANTIATE_TEST_SUITE_P(Masses, ElementByMass,
                         ::testing::Values(ElementCase{28.0855, 14}, ElementCase{28.0, 14},
                                           ElementCase{208.985, 83}, ElementCase{209.0, 83},
                                           ElementCase{209.09, 84}, ElementCase{40.0, 18},
                                           ElementCase{40.03, 18}, ElementCase{40.05, 20},
                                           ElementCase{58.7, 28}, ElementCase{58.9, 27}));

// ---------------------------------------------------------------------------
// Fatal cases
// ---------------------------------------------------------------------------

// Edits of a valid one-species file: line 1 header, 2 title, 3 species count,
// 4 rc and l0, 5 orbital code, 6 mass, 7 electron line, 8 lambda, 9 a_s, 10 b_s,
// 11 c_s, ...
struct FatalCase {
  const char* name;
  // With none the file stays valid, so the stop must come from elsewhere, as in the case where
  // positions_species disagrees with the file.
  enum Edit { replace, drop_last_line, no_file, none } edit;
  // Counted from 1 as in the messages, and 0 for the edits that replace no line.
  int line;               // line replaced
  const char* text;       // its new text
  int positions_species;  // species count of the positions file
  const char* want;       // text the message must hold
  long long number;       // error number, or 0 for any
};

void PrintTo(const FatalCase& c, std::ostream* os) { *os << c.name; }

class FatalFile : public ModelFiles, public ::testing::WithParamInterface<FatalCase> {};

TEST_P(FatalFile, StopsNamingTheCause) {
  const auto c = GetParam();
  // Starts from a valid file of 104 lines and makes one edit, so the stop can be put down to that
  // edit. Dropping the last line leaves 103, the number expected in the EndsEarly case.
  std::istringstream in(test::make_spec("NN00000", {{4, 28.0855, "2 2 0"}}).text());
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  if (c.edit == FatalCase::replace) lines[static_cast<std::size_t>(c.line - 1)] = c.text;
  if (c.edit == FatalCase::drop_last_line) lines.pop_back();
  std::string t;
  for (const auto& l : lines) t += l + "\n";
  if (c.edit != FatalCase::no_file) test::write_file("TBPARAM", t);
  Read r;
  try {
    read_model(r, c.positions_species);
    // Reached when the reader returns normally. FAIL leaves the test at once, so the search of the
    // error file below is not carried out.
    FAIL() << "no fatal error";
  } catch (const ProgramStop& e) {
    EXPECT_NE(std::string(e.what()).find(c.want), std::string::npos) << e.what();
    if (c.number != 0) {
      EXPECT_EQ(e.number, c.number);
    }
  }
  // The message must also have been written to the error file before the exception was thrown, as
  // that is what the user of the program sees.
  const auto err = file_lines("ERRKORV");
  EXPECT_NE(std::find_if(err.begin(), err.end(),
                         [](const std::string& x) { return x.find("FATAL ERROR No") != std::string::npos; }),
            err.end());
}

// Line numbers follow the layout listed above: 25 is a of the first Hamiltonian coefficient and 28
// its d. The mass 28.2 is 0.1145 from silicon's 28.0855, just beyond the tolerance. A leading
// comma makes an empty value, which is reported apart from unreadable text.
INSTANTIATE_TEST_SUITE_P(
    Cases, FatalFile,
    ::testing::Values(
        FatalCase{"MissingFile", FatalCase::no_file, 0, "", 1, "problems opening file TBPARAMiostat=", 0},
        FatalCase{"UnknownFormat", FatalCase::replace, 1, "XN00000", 1,
                  "unrecognised format for the parameter file TBPARAM", -1},
        FatalCase{"SpinPolarised", FatalCase::replace, 1, "NM00000", 1,
                  "TBPARAM contains spin polarized parameters.Trying to run spin-polarized calculation with "
                  "non-spin polarized version. Recompile code with -DSPIN.",
                  -1},
        FatalCase{"SpeciesCount", FatalCase::none, 0, "", 2,
                  "# of species in TBPARAM inconsistent with POSKORV", 1},
        FatalCase{"EndsEarly", FatalCase::drop_last_line, 0, "", 1, "TBPARAM ends after line 103", 103},
        FatalCase{"UnreadableValue", FatalCase::replace, 10, "0.5x", 1,
                  "unreadable value for b of the s on-site terms of pair 1-1 on line 10 of TBPARAM", 10},
        FatalCase{"MissingValue", FatalCase::replace, 11, " , 0.5", 1,
                  "no value for c of the s on-site terms of pair 1-1 on line 11 of TBPARAM", 11},
        FatalCase{"UnreadablePair", FatalCase::replace, 4, "12.0 oops", 1,
                  "rc and l0 of pair 1-1 on line 4 of TBPARAM", 4},
        FatalCase{"NonPositiveWidth", FatalCase::replace, 4, "12.0 0.0", 1,
                  "l0 must be positive in rc and l0 of pair 1-1 on line 4 of TBPARAM", 4},
        FatalCase{"OrbitalCode", FatalCase::replace, 5, "2", 1,
                  "orbital code 2 of species 1 on line 5 of TBPARAM", 2},
        FatalCase{"NoElement", FatalCase::replace, 6, "28.2", 1,
                  "species 1 on line 6 of TBPARAM lies more than 0.1 amu from every element", 6},
        FatalCase{"ShortElectronLine", FatalCase::replace, 7, "2.0 2.0", 1,
                  "the electron line of species 1 on line 7 of TBPARAM holds fewer than three numbers", 7},
        // Electron counts outside the shells (0 to 2 s, 6 p, 10 d electrons).
        FatalCase{"NegativeElectrons", FatalCase::replace, 7, "-2 -2 0", 1,
                  "the electron line of species 1 on line 7 of TBPARAM gives -2.000000000000000 s electrons", 7},
        FatalCase{"MoreElectronsThanTheShellHolds", FatalCase::replace, 7, "2 7 0", 1,
                  "the electron line of species 1 on line 7 of TBPARAM gives 7.000000000000000 p electrons", 7},
        FatalCase{"HugeElectronCount", FatalCase::replace, 7, "2 2 1e19", 1,
                  "on line 7 of TBPARAM gives 1.0000000000000000E+019 d electrons", 7},
        // Values that are finite as written but overflow in the conversion from
        // Rydberg and bohr: 1e308 Ry, and a d coefficient of 1e200 that is squared.
        FatalCase{"ParameterOverflowsInTheConversion", FatalCase::replace, 25, "1e308", 1,
                  "a Hamiltonian coefficient of pair 1-1 in TBPARAM is out of range: it overflows in the "
                  "conversion to eV and Angstrom",
                  -1},
        FatalCase{"SquaredCoefficientOverflows", FatalCase::replace, 28, "1e200", 1,
                  "a Hamiltonian coefficient of pair 1-1 in TBPARAM is out of range", -1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ModelFiles, EmptyFileIsFatal) {
  test::write_file("TBPARAM", "");
  Read r;
  EXPECT_THROW(read_model(r, 1), ProgramStop);
}

// ---------------------------------------------------------------------------
// Unit conversion
// ---------------------------------------------------------------------------

TEST(UnitConversion, KnownFactors) {
  // Runs both overlap forms with the same input of ones, so a result is the bare conversion
  // factor. The form should change the three overlap sets a, b and c and nothing else.
  for (int form : {0, 1}) {
    tb_param_type p;
    p.overlap_form = form;
    for (sk_param_type* x : {&p.h_a, &p.h_b, &p.h_c, &p.h_d, &p.s_a, &p.s_b, &p.s_c, &p.s_d})
      sk_param_set(*x, 1.0);
    // One is its own square, so a value of 2 is needed to see that squaring takes place: the
    // result is 4 / a0, where scaling alone would give 2 / a0.
    p.h_d.sss = p.s_d.sss = 2.0;
    p.onsite_eg = {1.0, 1.0, 1.0, 1.0};
    p.rc = p.r0 = p.l0 = p.core_ri = p.core_ro = 1.0;
    p.lambda = 1.0;
    correct_units(p, false);
    // Compared exactly, without tolerance, so a change in the last digit of the constant or in how
    // the factor is formed is noticed.
    EXPECT_EQ(p.h_d.pps, 1.8897268777743552);  // a file exponent of 1.0, in 1/Angstrom
    expect_rel(p.h_d.sss, 4.0 / a0, "exponent squared before scaling");
    expect_rel(p.h_a.ddd, ry, "eV per Rydberg");
    expect_rel(p.h_b.sps, ry / a0, "Ry/bohr");
    expect_rel(p.h_c.pds, ry / (a0 * a0), "Ry/bohr^2");
    expect_rel(p.onsite_eg.d, ry, "on-site");
    expect_rel(p.rc, a0, "rc");
    expect_rel(p.lambda, 1.0 / std::sqrt(a0), "lambda");
    // The test sets no lambda2, so correct_units has to derive it from lambda.
    expect_rel(p.lambda2, 1.0 / a0, "lambda2");
    EXPECT_EQ(p.core_ri, 1.0);  // no radii in the file: not converted
    expect_rel(p.s_a.sss, form == 1 ? 1 / a0 : 1.0, "overlap a");
    expect_rel(p.s_b.sss, form == 1 ? 1 / (a0 * a0) : 1 / a0, "overlap b");
    expect_rel(p.s_c.sss, form == 1 ? 1 / (a0 * a0 * a0) : 1 / (a0 * a0), "overlap c");
    tb_param_type q;
    // The second argument says whether the radii came from the file. A fresh record is used
    // because p has already been converted, and a second call would scale its values again.
    q.core_ri = q.core_ro = 1.0;
    correct_units(q, true);
    expect_rel(q.core_ro, a0, "core_ro");
  }
}

TEST(SkParamOperations, MapsAndScaling) {
  sk_param_type sk;
  int k = 0;
  // Numbers the members 1 to 14, so that two exchanged members show up in the comparisons below.
  for (auto e : sk_array_order) sk.*e = ++k;
  std::array<double, n_sk_param> a{};
  sk_param_map_p2a(sk, a);
  EXPECT_EQ(a[2], sk.sds);  // array order groups by the first shell
  EXPECT_EQ(a[3], sk.pss);
  EXPECT_EQ(a[8], sk.dss);
  sk_param_type back;
  sk_param_map_a2p(a, back);
  for (auto e : sk_array_order) EXPECT_EQ(back.*e, sk.*e);
  sk_param_square(back);
  sk_param_scale(back, 0.5);
  // Exact equality is fine here because the products are small binary fractions: sds is 3, its
  // square 9 and the scaled value 4.5. Scaling before squaring would give 2.25.
  for (auto e : sk_array_order) EXPECT_EQ(back.*e, 0.5 * sk.*e * sk.*e);
  sk_param_set(back, -2.0);
  for (auto e : sk_array_order) EXPECT_EQ(back.*e, -2.0);
}

// ---------------------------------------------------------------------------
// Checks of the settings read after the model
// ---------------------------------------------------------------------------

TEST_F(ModelFiles, PairPotentialWithoutCoreRadiiIsFatal) {
  test::make_spec("NN00000", {{4, 28.0855, "2 2 0"}}).write();
  Read r;
  read_model(r, 1);
  tb_model_check_pair_pot(r.model);  // off: nothing to check
  // Imitates a later input that turns the potential on although the file was read without radii.
  // The check must therefore run after such settings and look at core_radii_read, not at the
  // header.
  r.model.pair_pot_used = true;      // switched on by the keyword file
  try {
    tb_model_check_pair_pot(r.model);
    FAIL() << "no fatal error";
  } catch (const ProgramStop& e) {
    EXPECT_NE(std::string(e.what()).find("TBPARAM gives no core radii"), std::string::npos) << e.what();
  }
}

TEST_F(ModelFiles, PairPotentialWithCoreRadiiPasses) {
  test::make_spec("NN00010", {{4, 28.0855, "2 2 0"}}).write();
  Read r;
  read_model(r, 1);
  EXPECT_NO_THROW(tb_model_check_pair_pot(r.model));
}

TEST_F(ModelFiles, CutoffBelowTheModelsIsAWarning) {
  test::make_spec("NN00000", {{4, 28.0855, "2 2 0"}, {1, 1.00794, "1 0 0"}}).write();
  Read r;
  read_model(r, 2);
  const double rc = tb_model_max_rc(r.model);
  EXPECT_EQ(rc, r.model.r_cut_max);
  // A cut-off equal to the largest pair radius is allowed and must give no warning. The count of
  // one at the end covers this call as well as the next.
  tb_model_check_r_cut(r.model, rc);
  r.model.r_cut_max = rc - 1.0;  // the keyword replaced it
  // The limit must come from the radii of the pairs: r_cut_max already holds the reduced value,
  // and compared with that no warning would appear.
  tb_model_check_r_cut(r.model, rc - 1.0);
  const auto err = file_lines("ERRKORV");
  int warnings = 0;
  for (const auto& l : err)
    if (l.find("is below the largest cut-off radius") != std::string::npos) ++warnings;
  EXPECT_EQ(warnings, 1);
}

// ---------------------------------------------------------------------------
// Broadcast buffers
// ---------------------------------------------------------------------------

TEST_F(ModelFiles, BroadcastBufferLayoutAndSingleProcessBroadcast) {
  test::make_spec("NN00010", {{9, 47.867, "2 0 2"}, {4, 28.0855, "2 2 0"}}).write();
  Read r;
  read_model(r, 2);
  // Record 3 is the mixed pair 1-2. There the values for p-s and s-p differ, so an exchange of the
  // two in the buffer would be seen.
  tb_param_type& p = r.model.param(3);
  // the broadcast sends exactly the packed reals: 135, in array order within a set
  RealArray1 buf(136);
  // A marker one place behind the packed values. It must still be there afterwards, which shows
  // that the packing does not write past its 135 reals.
  buf(136) = 99.0;
  // The count is 16 on-site values, 8 sets of 14 coefficients and 7 single reals: lambda, lambda2,
  // r0, rc, l0 and the two core radii. A new real in the record has to be added to both the
  // packing and the unpacking.
  EXPECT_EQ(pack_param_reals(p, buf), 135);
  // The Hamiltonian set a follows the 16 on-site values and so starts at 17. Its third member in
  // array order, sds, is at 19, and pss comes next.
  EXPECT_EQ(buf(19), p.h_a.sds);
  EXPECT_EQ(buf(20), p.h_a.pss);
  EXPECT_EQ(buf(135), p.core_ro);
  EXPECT_EQ(buf(136), 99.0);
  // a receiving process rebuilds every real of the record from them
  tb_param_type q;
  unpack_param_reals(q, buf);
  EXPECT_EQ(q.onsite_t2g.c, p.onsite_t2g.c);
  // Samples a set in the middle and the last one, so a shift of the read position between the sets
  // would be found.
  for (auto e : sk_array_order) {
    EXPECT_EQ(q.h_c.*e, p.h_c.*e);
    EXPECT_EQ(q.s_d.*e, p.s_d.*e);
  }
  EXPECT_EQ(q.lambda, p.lambda);
  EXPECT_EQ(q.rc, p.rc);
  EXPECT_EQ(q.core_ri, p.core_ri);
  EXPECT_EQ(q.core_ro, p.core_ro);
  // A copy taken before the call, since tb_model_bcast works on the record in place.
  const tb_param_type before = p;
  tb_model_bcast(p);  // one process: unchanged
  EXPECT_EQ(p.ao_i.mask, before.ao_i.mask);
  EXPECT_EQ(p.rc, before.rc);
  for (auto e : sk_array_order) EXPECT_EQ(p.h_a.*e, before.h_a.*e);
}

}  // namespace
}  // namespace korv
