// The block-cyclic layer in its single-process form: layouts, eigen-solver workspaces, process grids.
#include <gtest/gtest.h>

#include "core/allocate_module.hpp"
#include "core/error_module.hpp"
#include "neighbours/blacs_module.hpp"

namespace korv {
namespace {

TEST(Blacs, LayoutOfOneProcess) {
  blacs_distr_type d;
  init_blacs_distr(10, 10, 4, 4, 2, "C", d);
  EXPECT_EQ(d.nprow, 1);
  EXPECT_EQ(d.npcol, 1);
  EXPECT_EQ(d.m_blocks, 2);
  EXPECT_EQ(d.n_blocks, 2);
  for (int v : d.desc) EXPECT_EQ(v, 0);
  EXPECT_EQ(d.lcwork, 0);
  EXPECT_EQ(d.lwork, 0);
  EXPECT_EQ(d.liwork, 0);
  EXPECT_FALSE(d.cwork.allocated());
  EXPECT_FALSE(d.work.allocated());
}

TEST(Blacs, Workspaces) {
  struct Case {
    char type;
    bool complex_work;
  };
  for (const Case& c : {Case{'N', false}, Case{'c', true}, Case{'C', true}}) {
    const auto before = get_allocated_memory();
    blacs_distr_type d;
    init_blacs_distr(12, 12, 3, 3, 1, "C", d);
    allocate_work_arrays(d, c.type);
    EXPECT_EQ(d.liwork, -1);
    EXPECT_EQ(d.lwork, 60);
    EXPECT_EQ(d.work.size(), 60);
    EXPECT_EQ(d.lcwork, c.complex_work ? 60 : -1);
    EXPECT_EQ(d.cwork.allocated(), c.complex_work);
    if (c.complex_work) {
      EXPECT_EQ(d.cwork.size(), 60);
    }
    // a second call on a larger matrix leaves one workspace of each kind
    d.n = 20;
    allocate_work_arrays(d, c.type);
    EXPECT_EQ(d.work.size(), 100);
    if (c.complex_work) {
      EXPECT_EQ(d.cwork.size(), 100);
    }
    EXPECT_EQ(get_allocated_memory() - before, 8 * 100 + (c.complex_work ? 16 * 100 : 0));
    // setting the record up again gives its workspaces back
    init_blacs_distr(5, 5, 1, 1, 1, "C", d);
    EXPECT_EQ(get_allocated_memory(), before);
  }
}

// The workspaces are large enough for the Hermitian eigen-solvers.
TEST(Blacs, WorkspaceCoversHermitianSolver) {
  for (int n : {1, 2, 7, 50}) {
    blacs_distr_type d;
    init_blacs_distr(n, n, 1, 1, 2, "C", d);
    allocate_work_arrays(d, 'C');
    EXPECT_GE(d.lcwork, 2 * n - 1);
    EXPECT_GE(d.lwork, 3 * n - 2);
    init_blacs_distr(n, n, 1, 1, 2, "C", d);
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
  EXPECT_EQ(get_lwork(d), 0);
  EXPECT_EQ(get_lcwork(d), 0);
  EXPECT_EQ(get_liwork(d), 0);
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
