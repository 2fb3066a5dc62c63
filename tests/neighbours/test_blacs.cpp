// The block-cyclic layer in its single-process form: layouts, eigen-solver workspaces, process grids.
#include <gtest/gtest.h>

#include "core/allocate_module.hpp"
#include "core/error_module.hpp"
#include "neighbours/blacs_module.hpp"

namespace korv {
namespace {

// One process holds every block of the layout.
TEST(Blacs, LayoutOfOneProcess) {
  blacs_distr_type d;
  init_blacs_distr(10, 10, 4, 4, 2, "C", d);
  EXPECT_EQ(d.nprow, 1);
  EXPECT_EQ(d.npcol, 1);
  EXPECT_EQ(d.m_blocks, 2);
  EXPECT_EQ(d.n_blocks, 2);
}

// What the eigen-state record relies on from step to step: the workspaces
// follow the matrix order, a larger matrix replaces them rather than adding
// to them, and setting the layout up again gives them back, so that repeated
// ionic steps hold one set and the allocation count returns to its start.
TEST(Blacs, WorkspacesFollowTheMatrixAndAreGivenBack) {
  for (char type : {'N', 'c', 'C'}) {
    SCOPED_TRACE(type);
    const bool complex_work = type != 'N';
    const auto before = get_allocated_memory();
    blacs_distr_type d;
    init_blacs_distr(12, 12, 3, 3, 1, "C", d);
    allocate_work_arrays(d, type);
    EXPECT_TRUE(d.work.allocated());
    EXPECT_EQ(d.cwork.allocated(), complex_work);
    const auto held = [&] { return 8 * d.work.size() + 16 * (d.cwork.allocated() ? d.cwork.size() : 0); };
    EXPECT_EQ(get_allocated_memory() - before, held());
    const auto small = d.work.size();
    d.n = 20;
    allocate_work_arrays(d, type);
    EXPECT_GT(d.work.size(), small);
    EXPECT_EQ(d.cwork.allocated(), complex_work);
    EXPECT_EQ(get_allocated_memory() - before, held());
    init_blacs_distr(5, 5, 1, 1, 1, "C", d);
    EXPECT_EQ(get_allocated_memory(), before);
  }
}

TEST(Blacs, ProcessGrid) {
  struct Case {
    int n_proc, nprow, npcol;
  };
  for (const Case& c : {Case{1, 1, 1}, Case{12, 3, 4}, Case{7, 1, 7}, Case{16, 4, 4}, Case{8, 2, 4}}) {
    int r = 0, q = 0;
    set_proc_grid(c.n_proc, r, q);
    EXPECT_EQ(r, c.nprow) << c.n_proc;
    EXPECT_EQ(q, c.npcol) << c.n_proc;
  }
}

TEST(Blacs, DistributedOperationsStop) {
  blacs_distr_type d;
  init_blacs_distr(4, 4, 2, 2, 1, "C", d);
  RealArray2 m;
  ComplexArray2 z;
  alloc_matrix_bc_distr_r(m, d);
  alloc_matrix_bc_distr_c(z, d);
  EXPECT_EQ(m.extent(1), 2);
  EXPECT_EQ(z.extent(2), 2);
  testing::internal::CaptureStderr();
  EXPECT_THROW(free_blacs_distr(d), ProgramStop);
  EXPECT_THROW(report_matrix_bc_distr(d), ProgramStop);
  EXPECT_THROW(print_matrix_bc_distr_r(m, d, 6), ProgramStop);
  EXPECT_THROW(print_matrix_bc_distr_c(z, d, 6), ProgramStop);
  EXPECT_THROW(init_blacs_distr(4, 4, 0, 2, 1, "C", d), ProgramStop);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("NO BLACS ..."), std::string::npos);
  cd_real_2d(m, "mat", "test", "test");
  cd_complex_2d(z, "mat", "test", "test");
}

}  // namespace
}  // namespace korv
