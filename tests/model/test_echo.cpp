// The parameter echo against a golden fragment of "OUTKORV" for a two-species file.
#include <gtest/gtest.h>

#include "model/tb_model_module.hpp"
#include "model_test_util.hpp"

namespace korv {
namespace {

class EchoFile : public test::ModelFiles {};

// tests/data/echo_two_species.out was written by hand from the values of
// tests/data/echo_two_species.par: C (s, p) and H (s), non-orthogonal, pair
// potential, each value converted with Ry = 13.6058 eV and a0 = 0.529177
// Angstrom and laid out in the echo's formats.
TEST_F(EchoFile, EchoOfATwoSpeciesModel) {
  test::copy_test_data("echo_two_species.par", "TBPARAM");
  Array<atomic_type, 1> species(2);
  tb_model_type model;
  tb_model_read_param(species, model, "TBPARAM");
  write_line(out_unit, "-- echo --");
  tb_model_print_param(model, out_unit);
  write_line(out_unit, "-- end --");

  const auto out = file_lines("OUTKORV");
  const auto want = test::read_lines(test::test_data_dir() / "echo_two_species.out");
  ASSERT_EQ(want.size(), 71u);
  const auto begin = std::find(out.begin(), out.end(), "-- echo --");
  ASSERT_NE(begin, out.end());
  const auto end = std::find(begin, out.end(), "-- end --");
  ASSERT_NE(end, out.end());
  const std::vector<std::string> got(begin + 1, end);
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t k = 0; k < want.size(); ++k) EXPECT_EQ(got[k], want[k]) << "line " << k + 1;

  // the reader's own lines before the echo
  const std::vector<std::string> head(out.begin(), begin);
  for (const char* line : {" Using pair potential for core-repulsion hack!!!",
                           " parameter file TBPARAM assumed to be in the new numbered format.",
                           " Element : Carbon       ", " Element : Hydrogen     "})
    EXPECT_NE(std::find(head.begin(), head.end(), line), head.end()) << line;
}

TEST_F(EchoFile, EchoOfAnOrthogonalModelHasNoOverlapSection) {
  test::make_spec("ON00000", {{4, 28.0855, "2 2 0"}}).write();
  Array<atomic_type, 1> species(1);
  tb_model_type model;
  tb_model_read_param(species, model, "TBPARAM");
  write_line(out_unit, "-- echo --");
  tb_model_print_param(model, out_unit);
  const auto out = file_lines("OUTKORV");
  const auto begin = std::find(out.begin(), out.end(), "-- echo --");
  ASSERT_NE(begin, out.end());
  bool overlap = false;
  for (auto it = begin; it != out.end(); ++it) overlap = overlap || it->find("Overlap") != std::string::npos;
  EXPECT_FALSE(overlap);
  // on-site block (1 + 5 + 2 rows + empty), energy, empty, Hamiltonian block (1 + 5 rows + empty), final
  // empty
  ASSERT_GE(out.end() - begin, 20);
  EXPECT_EQ(begin[17], "  ppp :" + fmt("(4E15.6)", model.param(1).h_a.ppp, model.param(1).h_b.ppp,
                                       model.param(1).h_c.ppp, model.param(1).h_d.ppp));
  EXPECT_EQ(begin[18], "");
  EXPECT_EQ(begin[19], "");
  EXPECT_EQ(begin[12], "Hamiltonian off-site parameters Si-Si interactions");
}

}  // namespace
}  // namespace korv
