// Tests of the Hamiltonian record: sizing from the neighbour lists, refresh per ionic step, the
// fixed capacity, the reference energy and the release.
#include <gtest/gtest.h>

#include "core/error_module.hpp"
#include "ham_test_support.hpp"
#include "hamiltonian/hamiltonian_module.hpp"

namespace korv::test {
namespace {

/// Two species (sp and s) in a skewed cell with several neighbours per ion.
Geometry two_species_cell() {
  // The cell is skewed and types alternate 1, 2, 1, so sp and s ions meet in the neighbour lists
  // and blocks of different sizes occur within one record.
  Geometry g;
  g.lat = {Vec{4.1, 0.0, 0.0}, Vec{1.2, 3.9, 0.0}, Vec{0.7, 0.9, 4.3}};
  g.pos = {{0.2, 0.1, 0.3}, {2.1, 1.7, 1.9}, {3.3, 2.9, 3.1}};
  g.type = {1, 2, 1};
  g.r_cut = 3.6;
  return g;
}

// Each test builds the box, and with it the neighbour lists, before hamiltonian_init, because the
// block pattern is derived from those lists.
class HamRecordTest : public HamFiles {};

TEST_F(HamRecordTest, InitSizesThePatternFromTheLists) {
  auto model = make_model({mask_sp, mask_s}, true);
  TestSystem s;
  build_box(s, *model, two_species_cell());
  hamiltonian_init(s.ham, s.ions(), *model, s.row_pdist);
  const ham_type& h = s.ham;
  const ions_type& ions = s.ions();
  EXPECT_EQ(h.model, model.get());
  // Ions 1 and 3 are of the sp species with 4 orbitals each, ion 2 of the s species with 1, which
  // gives 9.
  EXPECT_EQ(h.desc.n_dim, 4 + 1 + 4);
  // The extra slot is for the ion's own block, which comes before its neighbours.
  EXPECT_EQ(h.desc.max_n_blocks, ions.ub_n_nn + 1);
  // The descriptor points at the caller's distributions instead of copying them, so both must
  // outlive the record.
  EXPECT_EQ(h.desc.row_dist, &s.row_pdist);
  EXPECT_EQ(h.desc.col_dist, &ions.pdist);
  for (int i = 1; i <= 3; ++i) {
    const nn_list_type& nl = ions.nn_list(i);
    ASSERT_GT(nl.n, 0);
    EXPECT_EQ(h.desc.n_blocks(i), nl.n + 1);
    // Block 1 is the ion itself, so neighbour k sits in block k + 1. Slots past the last neighbour
    // hold 0, which is no valid ion index.
    EXPECT_EQ(h.desc.block_index(1, i), i);
    for (int k = 1; k <= nl.n; ++k) EXPECT_EQ(h.desc.block_index(k + 1, i), nl.index(k));
    for (int k = nl.n + 2; k <= h.desc.max_n_blocks; ++k) EXPECT_EQ(h.desc.block_index(k, i), 0);
  }
  // Each ion has one column in the block store. Its own block comes first and takes 16 rows for an
  // sp ion but 1 for the s ion, so the column length has to cover the largest need.
  EXPECT_EQ(h.h_ab.extent(1), h.desc.u_n_dim);
  EXPECT_EQ(h.h_ab.extent(2), 3);
  EXPECT_EQ(h.s_ab.extent(1), h.desc.u_n_dim);
  EXPECT_EQ(h.im_ds_ab.extent(3), 3);
  EXPECT_EQ(h.dh_aa.extent(1), h.desc.s_n_dim);
  EXPECT_FALSE(h.u_ab.allocated());
  const double e_ref = 2.0 * model->e_atom(1) + 1.0 * model->e_atom(2);
  EXPECT_DOUBLE_EQ(h.e_ref, e_ref);
}

TEST_F(HamRecordTest, OrthogonalModelWithoutStore) {
  auto model = make_model({mask_sp, mask_s}, false);
  TestSystem s;
  build_box(s, *model, two_species_cell());
  // The last argument switches off the H and S block stores only. The H derivatives are still
  // allocated, while the S derivatives are absent because the model is orthogonal.
  hamiltonian_init(s.ham, s.ions(), *model, s.row_pdist, false);
  EXPECT_FALSE(s.ham.h_ab.allocated());
  EXPECT_FALSE(s.ham.s_ab.allocated());
  EXPECT_FALSE(s.ham.ds_ab.allocated());
  EXPECT_TRUE(s.ham.dh_ab.allocated());
  EXPECT_TRUE(s.ham.im_dh_ab.allocated());
  EXPECT_NO_THROW(hamiltonian_reinit(s.ham, s.ions()));
  EXPECT_NO_THROW(hamiltonian_free(s.ham));
  EXPECT_FALSE(s.ham.dh_ab.allocated());
}

TEST_F(HamRecordTest, ClassicalModelKeepsOnlyTheReferenceEnergy) {
  auto model = make_model({mask_sp, mask_s}, false);
  // The flag has to be set before hamiltonian_init, which then skips the block pattern as well as
  // the stores. Refresh and release must cope with such an empty record.
  model->classical_only = true;
  TestSystem s;
  build_box(s, *model, two_species_cell());
  hamiltonian_init(s.ham, s.ions(), *model, s.row_pdist);
  EXPECT_FALSE(s.ham.dh_ab.allocated());
  EXPECT_FALSE(s.ham.desc.n_blocks.allocated());
  EXPECT_DOUBLE_EQ(s.ham.e_ref, 2.0 * model->e_atom(1) + model->e_atom(2));
  EXPECT_NO_THROW(hamiltonian_reinit(s.ham, s.ions()));
  EXPECT_NO_THROW(hamiltonian_free(s.ham));
}

TEST_F(HamRecordTest, SpeciesWithoutIonsAddsNothing) {
  auto model = make_model({mask_sp, mask_s}, false);
  Geometry g = two_species_cell();
  // Species 2 stays in the model but has no ions, so its atomic energy enters the reference sum
  // zero times.
  g.type = {1, 1, 1};
  TestSystem s;
  build_box(s, *model, g);
  hamiltonian_init(s.ham, s.ions(), *model, s.row_pdist);
  EXPECT_DOUBLE_EQ(s.ham.e_ref, 3.0 * model->e_atom(1));
}

TEST_F(HamRecordTest, IonWithoutNeighboursHasOnlyItsOwnBlock) {
  auto model = make_model({mask_sp}, false);
  Geometry g;
  g.periodic = false;
  g.pos = {{0.0, 0.0, 0.0}, {2.0, 0.0, 0.0}, {9.0, 0.0, 0.0}};
  g.type = {1, 1, 1};
  TestSystem s;
  build_box(s, *model, g);
  hamiltonian_init(s.ham, s.ions(), *model, s.row_pdist);
  // Ion 3 lies 7 Angstrom from its nearest partner and keeps just block 1; ions 1 and 2 see each
  // other and have two blocks.
  EXPECT_EQ(s.ham.desc.n_blocks(3), 1);
  EXPECT_EQ(s.ham.desc.n_blocks(1), 2);
}

TEST_F(HamRecordTest, ReinitFollowsNewListsInPlace) {
  auto model = make_model({mask_sp}, false);
  Geometry g;
  g.periodic = false;
  g.pos = {{0.0, 0.0, 0.0}, {2.0, 0.0, 0.0}, {4.0, 0.0, 0.0}};
  g.type = {1, 1, 1};
  // The end ions are 4.0 apart, inside this cutoff, so each of the three ions starts with two
  // neighbours and three blocks.
  g.r_cut = 4.5;
  TestSystem s;
  build_box(s, *model, g);
  hamiltonian_init(s.ham, s.ions(), *model, s.row_pdist);
  const double* store = s.ham.h_ab.data();
  const int u = s.ham.desc.u_n_dim;
  ASSERT_EQ(s.ham.desc.n_blocks(1), 3);
  // Ion 1 loses its far neighbour.
  ions_type& ions = s.ions();
  // Ions 1 and 3 are each other's far neighbour, so both lists are cut to keep the pairs mutual.
  // The positions stay as they are; hamiltonian_reinit looks at the lists.
  ions.nn_list(1).n = 1;
  ions.nn_list(3).n = 1;
  hamiltonian_reinit(s.ham, ions);
  EXPECT_EQ(s.ham.desc.n_blocks(1), 2);
  // The slot that held the lost neighbour is cleared, otherwise a stale ion index would remain
  // behind the last valid block.
  EXPECT_EQ(s.ham.desc.block_index(3, 1), 0);
  EXPECT_EQ(s.ham.desc.u_n_dim, u);
  // An unchanged data pointer shows that the refresh reused the allocation although fewer blocks
  // are now in use.
  EXPECT_EQ(s.ham.h_ab.data(), store);
}

TEST_F(HamRecordTest, ListsLongerThanTheBoundAreFatal) {
  auto model = make_model({mask_sp}, false);
  Geometry g;
  g.periodic = false;
  g.pos = {{0.0, 0.0, 0.0}, {2.0, 0.0, 0.0}, {4.0, 0.0, 0.0}};
  g.type = {1, 1, 1};
  TestSystem s;
  build_box(s, *model, g);
  ions_type& ions = s.ions();
  ASSERT_EQ(ions.ub_n_nn, 2);
  // Exactly ub_n_nn entries are accepted.
  EXPECT_NO_THROW(hamiltonian_init(s.ham, ions, *model, s.row_pdist));
  // A step whose list grew past the bound fixed at start-up stops the run.
  const double r[3] = {-2.0, 0.0, 0.0};
  const int tr[3] = {0, 0, 0};
  // The entry repeats ion 1 at its true displacement from ion 2, 0 - 2 = -2. Only the count
  // matters here: the list grows from 2 to 3 entries against a bound of 2.
  nn_add_is(ions.nn_list(2), 1, 2.0, r, tr);
  try {
    hamiltonian_reinit(s.ham, ions);
    ADD_FAILURE();
  } catch (const ProgramStop& e) {
    EXPECT_STREQ(e.what(), "ions%nn_list(i)%n_nn > ions%ub_n_nn");
    // The stop carries the offending list length, 3.
    EXPECT_EQ(e.number, 3);
  }
}

TEST_F(HamRecordTest, RaisedBoundNeedsReallocationAndIsFatal) {
  auto model = make_model({mask_sp}, false);
  Geometry g;
  g.periodic = false;
  g.pos = {{0.0, 0.0, 0.0}, {2.0, 0.0, 0.0}};
  g.type = {1, 1};
  TestSystem s;
  build_box(s, *model, g);
  hamiltonian_init(s.ham, s.ions(), *model, s.row_pdist);
  // Only the bound changes and the lists still fit. The record was sized for the old bound plus
  // one block per ion, so the refresh has to refuse instead of resizing.
  s.ions().ub_n_nn += 1;
  try {
    hamiltonian_reinit(s.ham, s.ions());
    ADD_FAILURE();
  } catch (const ProgramStop& e) {
    EXPECT_STREQ(e.what(), "hamiltonian has to be reallocated, shouldn't happen!");
  }
}

TEST_F(HamRecordTest, FreeReleasesTheRecordButNotTheDistributions) {
  auto model = make_model({mask_sp, mask_s}, true);
  TestSystem s;
  build_box(s, *model, two_species_cell());
  hamiltonian_init(s.ham, s.ions(), *model, s.row_pdist);
  hamiltonian_free(s.ham);
  EXPECT_FALSE(s.ham.h_ab.allocated());
  EXPECT_FALSE(s.ham.im_s_ab.allocated());
  EXPECT_FALSE(s.ham.dh_aa.allocated());
  // The descriptor only borrowed these two distributions, so their index tables must survive the
  // release for their owners to go on using.
  EXPECT_TRUE(s.ions().pdist.l2g.allocated());
  EXPECT_TRUE(s.row_pdist.l2g.allocated());
  EXPECT_EQ(s.ions().pdist.n, 3);
}

}  // namespace
}  // namespace korv::test
