// Saving and loading the electronic state through the solver of the current algorithm: the
// orbital-minimisation form of the wave-function file for the algorithms 0 and 1, the
// diagonalisation form for 2 and 3.
#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>
#include <string>

#include "../groundstate/eig_test_util.hpp"
#include "cg_test_util.hpp"
#include "core/settings_module.hpp"
#include "groundstate/electrons_module.hpp"
#include "solvers/elec_state_module.hpp"

namespace korv {
namespace {

using test::EigStateTest;

class ElecState : public EigStateTest {
 protected:
  void SetUp() override {
    EigStateTest::SetUp();
    make(6, 3, 4.0, {0.25, 0.75}, 0.0);
    elec_state_init(elec, es->n_dim, es->n_states, es->n_electrons, *kpt);
    elec.eig_state = es.get();
    // An orbital-minimisation state of the same sizes: six ions of one orbital.
    IntArray1 one(6);
    one.fill(1);
    pdist_init(ions, 6, 1, 1, 0, "bl");
    pdist_init(states, 3, 1, 1, 0, "bc");
    ham.desc.row_block_dim = one;
    box.ions.total_n_ions = 6;
    cg_state_allocate(cg, box.ions, ham, states, 6, 3, 0, -1, 0.0, 1);
    elec.cg_state = &cg;
  }
  /// A value distinct for every k-point, state, component and part.
  static double value(int k, int j, int i, int part) {
    return (part ? -1.0 : 1.0) * (k * 100 + j * 10 + i + 0.125);
  }
  void fill(bool zero) {
    for (int k = 1; k <= kpt->n; ++k)
      for (int j = 1; j <= es->n_states; ++j)
        for (int i = 1; i <= es->n_dim; ++i) {
          es->psi(k).rmat(i, j) = zero ? 0.0 : value(k, j, i, 0);
          es->psi(k).imat(i, j) = zero ? 0.0 : value(k, j, i, 1);
          cg.wf.mat(i, j) = zero ? 0.0 : value(3, j, i, 0);
          cg.wf_old.mat(i, j) = zero ? 0.0 : value(4, j, i, 1);
        }
  }
  void expect_filled() {
    for (int j = 1; j <= 3; ++j)
      for (int i = 1; i <= 6; ++i) {
        EXPECT_EQ(cg.wf.mat(i, j), value(3, j, i, 0));
        EXPECT_EQ(cg.wf_old.mat(i, j), value(4, j, i, 1));
        for (int k = 1; k <= kpt->n; ++k) {
          EXPECT_EQ(es->psi(k).rmat(i, j), value(k, j, i, 0));
          EXPECT_EQ(es->psi(k).imat(i, j), value(k, j, i, 1));
        }
      }
  }

  box_type box;
  ham_type ham;
  pdist_type ions, states;
  cg_state_type cg;
  elec_type elec;
  elec_algo_type algo;
};

struct DispatchCase {
  int current;
  /// bytes of the file: records of 16 n_dim bytes per k-point and state, or
  /// of 8 n_dim bytes for the current and the previous coefficients
  std::uintmax_t size;
  /// the solver whose data the file holds
  bool orbital;
};

void PrintTo(const DispatchCase& c, std::ostream* os) { *os << "current " << c.current; }

class Dispatch : public ElecState, public ::testing::WithParamInterface<DispatchCase> {};

TEST_P(Dispatch, CurrentAlgorithmChoosesTheFormAndTheRoundTripRestoresIt) {
  const DispatchCase& c = GetParam();
  algo.current = c.current;
  fill(false);
  elec_save_state(elec, algo, wfs_unit, "WFS");
  EXPECT_EQ(std::filesystem::file_size("WFS"), c.size);
  // Only the state written is read back; the other one keeps what it holds.
  fill(true);
  elec_load_state(elec, algo, wfs_unit, "WFS");
  if (c.orbital) {
    EXPECT_EQ(cg.wf.mat(6, 3), value(3, 3, 6, 0));
    EXPECT_EQ(cg.wf_old.mat(1, 1), value(4, 1, 1, 1));
    EXPECT_EQ(es->psi(1).rmat(1, 1), 0.0);
  } else {
    EXPECT_EQ(es->psi(2).imat(6, 3), value(2, 3, 6, 1));
    EXPECT_EQ(cg.wf.mat(1, 1), 0.0);
  }
}

INSTANTIATE_TEST_SUITE_P(Algorithms, Dispatch,
                         ::testing::Values(DispatchCase{0, 2u * 3u * 8u * 6u, true},
                                           DispatchCase{1, 2u * 3u * 8u * 6u, true},
                                           DispatchCase{2, 2u * 3u * 16u * 6u, false},
                                           DispatchCase{3, 2u * 3u * 16u * 6u, false}));

TEST_F(ElecState, BothFormsRoundTripExactly) {
  fill(false);
  algo.current = 1;
  elec_save_state(elec, algo, wfs_unit, "WFS");
  std::filesystem::rename("WFS", "WFS.cg");
  algo.current = 2;
  elec_save_state(elec, algo, wfs_unit, "WFS");
  fill(true);
  elec_load_state(elec, algo, wfs_unit, "WFS");
  std::filesystem::rename("WFS.cg", "WFS");
  algo.current = 0;
  elec_load_state(elec, algo, wfs_unit, "WFS");
  expect_filled();
}

TEST_F(ElecState, AbsentSolverStateIsFatal) {
  for (int current : {1, 2}) {
    SCOPED_TRACE(current);
    algo.current = current;
    elec_type bare;
    elec_state_init(bare, 6, 3, 4.0, *kpt);
    EXPECT_THROW(elec_save_state(bare, algo, wfs_unit, "WFS"), ProgramStop);
    EXPECT_NE(test::read_file("ERRKORV").find(current < 2 ? "no orbital-minimisation state"
                                                          : "no diagonalisation state"),
              std::string::npos);
    EXPECT_FALSE(std::filesystem::exists("WFS"));
    trace_reset();
    open_units();
  }
}

TEST_F(ElecState, LoadOfAShortFileIsFatal) {
  for (int current : {1, 2}) {
    SCOPED_TRACE(current);
    algo.current = current;
    test::write_file("WFS", std::string(100, '\0'));
    EXPECT_THROW(elec_load_state(elec, algo, wfs_unit, "WFS"), ProgramStop);
    trace_reset();
    open_units();
  }
}

}  // namespace
}  // namespace korv
