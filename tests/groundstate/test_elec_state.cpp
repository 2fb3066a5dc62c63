// Saving and loading the electronic state through the solver of the current algorithm.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "eig_test_util.hpp"
#include "groundstate/electrons_module.hpp"
#include "run/input_module.hpp"

namespace korv {
namespace {

using test::EigStateTest;

// An electronic state of two k-points, three states and six components, borrowed by elec from the
// fixture's es. The tests switch algo.current to choose the solver that saves or loads it.
class ElecState : public EigStateTest {
 protected:
  void SetUp() override {
    EigStateTest::SetUp();
    make(6, 3, 4.0, {0.25, 0.75}, 0.0);
    elec_state_init(elec, es->n_dim, es->n_states, es->n_electrons, *kpt);
    // A plain pointer: es keeps the ownership and has to outlive each use of elec.
    elec.eig_state = es.get();
  }
  /// A value distinct for every k-point, state, component and part.
  static double value(int k, int j, int i, int part) {
    // For k = 2, j = 3, i = 4 this gives 234.125, and -234.125 for the imaginary part. The eighth
    // is exact in binary, so a round trip can be compared with EXPECT_EQ.
    return (part ? -1.0 : 1.0) * (k * 100 + j * 10 + i + 0.125);
  }
  void fill(bool zero) {
    for (int k = 1; k <= kpt->n; ++k)
      for (int j = 1; j <= es->n_states; ++j)
        for (int i = 1; i <= es->n_dim; ++i) {
          es->psi(k).rmat(i, j) = zero ? 0.0 : value(k, j, i, 0);
          es->psi(k).imat(i, j) = zero ? 0.0 : value(k, j, i, 1);
        }
  }

  elec_type elec;
  elec_algo_type algo;
};

TEST_F(ElecState, DiagonalisationAlgorithmsRoundTripTheWaveFunctionFile) {
  for (int current : {2, 3}) {
    SCOPED_TRACE(current);
    algo.current = current;
    fill(false);
    elec_save_state(elec, algo, wfs_unit, "WFS");
    // The diagonalisation form: one record of 16 n_dim bytes per k-point and state.
    EXPECT_EQ(std::filesystem::file_size("WFS"), 2u * 3u * 16u * 6u);
    // Wiped before loading, so the values compared below can only come from the file.
    fill(true);
    elec_load_state(elec, algo, wfs_unit, "WFS");
    for (int k = 1; k <= kpt->n; ++k)
      for (int j = 1; j <= es->n_states; ++j)
        for (int i = 1; i <= es->n_dim; ++i) {
          EXPECT_EQ(es->psi(k).rmat(i, j), value(k, j, i, 0));
          EXPECT_EQ(es->psi(k).imat(i, j), value(k, j, i, 1));
        }
    // Makes the next algorithm write a file of its own.
    std::filesystem::remove("WFS");
  }
}

TEST_F(ElecState, OrbitalMinimisationAlgorithmsAreRefusedWithoutTouchingTheFile) {
  for (int current : {0, 1}) {
    SCOPED_TRACE(current);
    algo.current = current;
    EXPECT_THROW(elec_save_state(elec, algo, wfs_unit, "WFS"), ProgramStop);
    EXPECT_FALSE(std::filesystem::exists("WFS"));
    EXPECT_THROW(elec_load_state(elec, algo, wfs_unit, "WFS"), ProgramStop);
    EXPECT_NE(test::read_file("ERRKORV").find("orbital-minimisation solver, which is not available"),
              std::string::npos);
    // Restores the trace and the run files after the stops, ready for the next algorithm.
    trace_reset();
    open_units();
  }
}

TEST_F(ElecState, AbsentDiagonalisationStateIsFatal) {
  algo.current = 2;
  elec.eig_state = nullptr;
  EXPECT_THROW(elec_save_state(elec, algo, wfs_unit, "WFS"), ProgramStop);
  EXPECT_NE(test::read_file("ERRKORV").find("no diagonalisation state"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists("WFS"));
}

// A record takes 16 * 6 = 96 bytes, so 100 bytes hold the first one and only four bytes of the
// second.
TEST_F(ElecState, LoadOfAShortFileIsFatal) {
  algo.current = 2;
  test::write_file("WFS", std::string(100, '\0'));
  EXPECT_THROW(elec_load_state(elec, algo, wfs_unit, "WFS"), ProgramStop);
}

}  // namespace
}  // namespace korv
