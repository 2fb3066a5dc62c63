// The stand-alone wave-function holder: creation with and without sizes, emptying and release.
#include <gtest/gtest.h>

#include <memory>

#include "core/allocate_module.hpp"
#include "run_files.hpp"
#include "solvers/wf_module.hpp"

namespace korv {
namespace {

using WfHolder = test::RunFilesTest;

TEST_F(WfHolder, CreatedWithBothSizesHoldsTheCoefficients) {
  std::unique_ptr<wf_type> wf;
  wf_create(wf, 6, 3);
  ASSERT_TRUE(wf);
  EXPECT_EQ(wf->n_dim, 6);
  EXPECT_EQ(wf->n_states, 3);
  ASSERT_TRUE(wf->coef.mat.allocated());
  EXPECT_EQ(wf->coef.mat.extent(1), 6);
  EXPECT_EQ(wf->coef.mat.extent(2), 3);
  EXPECT_EQ(wf->coef.desc->n_row, 6);
  EXPECT_EQ(wf->coef.desc->n_col, 3);
  // Row 6 of column 3 is the last element, so this write reaches the far corner of the allocated
  // array.
  wf->coef.mat(6, 3) = 1.5;
  wf_destroy(wf);
  EXPECT_FALSE(wf);
}

// One count alone sizes nothing: the 4 is dropped in either position, both counts read 0, and the
// array exists only once wf_allocate gets both extents.
TEST_F(WfHolder, CreatedWithOneSizeIsEmptyUntilSized) {
  for (bool dim_given : {true, false}) {
    std::unique_ptr<wf_type> wf;
    if (dim_given)
      wf_create(wf, 4);
    else
      wf_create(wf, std::nullopt, 4);
    ASSERT_TRUE(wf);
    EXPECT_EQ(wf->n_dim, 0);
    EXPECT_EQ(wf->n_states, 0);
    EXPECT_FALSE(wf->coef.mat.allocated());
    wf_allocate(*wf, 5, 2);
    EXPECT_EQ(wf->coef.mat.extent(1), 5);
    EXPECT_EQ(wf->coef.mat.extent(2), 2);
    wf_destroy(wf);
  }
}

// The memory count is read before wf is created, so a later match shows that wf_destroy on an
// emptied holder does not subtract the 8 x 4 array again.
TEST_F(WfHolder, DestroyAfterEmptyingReleasesNothingTwice) {
  const std::int64_t before = get_allocated_memory();
  std::unique_ptr<wf_type> wf;
  wf_create(wf, 8, 4);
  wf_deallocate(*wf);
  EXPECT_EQ(wf->n_dim, 0);
  EXPECT_EQ(wf->n_states, 0);
  EXPECT_FALSE(wf->coef.mat.allocated());
  wf_destroy(wf);
  EXPECT_FALSE(wf);
  EXPECT_EQ(get_allocated_memory(), before);
  // Sizing twice replaces the coefficients.
  wf_create(wf, 2, 2);
  // A 2 x 2 array is already held here; if it stayed counted after the 3 x 5 one replaced it, the
  // last comparison would fail.
  wf_allocate(*wf, 3, 5);
  EXPECT_EQ(wf->coef.mat.extent(2), 5);
  wf_destroy(wf);
  EXPECT_EQ(get_allocated_memory(), before);
}

}  // namespace
}  // namespace korv
