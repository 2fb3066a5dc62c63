// Tests of the dense and block-sparse matrix descriptors, the matrix records and the trace products.
#include <cblas.h>
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "core/allocate_module.hpp"
#include "core/error_module.hpp"
#include "core/pdist_module.hpp"
#include "ham_test_support.hpp"
#include "hamiltonian/matrix_module.hpp"
#include "hamiltonian/matrix_operation_module.hpp"

namespace korv::test {
namespace {

// Copies a zero-based vector into a library array, whose first element has index 1, so v[i] lands
// in a(i + 1). An empty vector gives an array of extent 0.
IntArray1 ints(const std::vector<int>& v) {
  IntArray1 a(static_cast<int>(v.size()));
  for (std::size_t i = 0; i < v.size(); ++i) a(static_cast<int>(i) + 1) = v[i];
  return a;
}

// The reverse of ints(): walks the indices 1 to extent(1), so an array of extent 0 gives an empty
// vector and whole tables can be compared in one expectation.
std::vector<int> values(const IntArray1& a) {
  std::vector<int> v;
  for (std::int64_t i = 1; i <= a.extent(1); ++i) v.push_back(a(i));
  return v;
}

/// Row k of the block table `t` for item i, the first n blocks.
std::vector<int> column(const IntArray2& t, int i, int n) {
  std::vector<int> v;
  for (int k = 1; k <= n; ++k) v.push_back(t(k, i));
  return v;
}

// Distributes n items over one process with rank 0, so local and global counts agree. Descriptors
// keep the address of the distribution they are given, so the result must be stored in a variable
// that lives as long as the descriptor.
pdist_type all_local(int n) {
  pdist_type p;
  pdist_init(p, n, 1, 1, 0, "BL");
  return p;
}

class MatrixDescTest : public HamFiles {};

TEST_F(MatrixDescTest, EigenvectorLayoutWithUnitBlocks) {
  pdist_type rows = all_local(6), cols = all_local(4);
  matrix_desc_type desc;
  ri_matrix_type m;
  m.desc = &desc;
  // Offsets are one-based running sums of the block sizes. With six blocks of size 1 they are
  // simply 1 to 6, and the allocation further down takes its 6 x 4 shape from the descriptor
  // filled here.
  matrix_desc_init(desc, 6, 4, rows, cols, ints({1, 1, 1, 1, 1, 1}), ints({1, 1, 1, 1}));
  EXPECT_EQ(values(desc.row_block_offset), (std::vector<int>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(desc.l_n_row, 6);
  EXPECT_EQ(desc.l_n_col, 4);
  EXPECT_EQ(desc.row_dist, &rows);
  ri_matrix_allocate_only(m);
  EXPECT_EQ(m.rmat.extent(1), 6);
  EXPECT_EQ(m.rmat.extent(2), 4);
  EXPECT_EQ(m.imat.extent(1), 6);
  EXPECT_EQ(m.imat.extent(2), 4);
}

TEST_F(MatrixDescTest, MixedBlocksReinitAndReset) {
  pdist_type rows = all_local(3), cols = all_local(2);
  matrix_desc_type desc;
  matrix_desc_init(desc, 14, 2, rows, cols, ints({4, 1, 9}), ints({1, 1}));
  // Sizes 4, 1, 9 start at 1, 1 + 4 = 5 and 5 + 1 = 6, and the last block ends at row 14. As
  // everything is local, the local tables must equal the global ones.
  EXPECT_EQ(values(desc.row_block_offset), (std::vector<int>{1, 5, 6}));
  EXPECT_EQ(desc.l_n_row, 14);
  EXPECT_EQ(desc.n_row_alloc, 14);
  EXPECT_EQ(values(desc.lrow_block_offset), values(desc.row_block_offset));
  EXPECT_EQ(values(desc.lrow_block_dim), values(desc.row_block_dim));

  // Keeps the distributions and the number of blocks but changes their sizes: 2, 2, 2 start at 1,
  // 3, 5 and give 6 local rows instead of 14.
  matrix_desc_reinit(desc, ints({2, 2, 2}), ints({1, 1}));
  EXPECT_EQ(values(desc.row_block_offset), (std::vector<int>{1, 3, 5}));
  EXPECT_EQ(desc.l_n_row, 6);

  matrix_desc_reset(desc);
  EXPECT_EQ(desc.n_row, 0);
  EXPECT_EQ(desc.n_col, 0);
  EXPECT_EQ(desc.l_n_row, 0);
  EXPECT_EQ(desc.l_n_col, 0);
  EXPECT_FALSE(desc.row_block_dim.allocated());
  // The distributions belong to the caller and survive.
  EXPECT_EQ(rows.n, 3);
  EXPECT_TRUE(rows.l2g.allocated());
}

TEST_F(MatrixDescTest, DistributionWithoutLocalItemsGivesNoRows) {
  pdist_type rows;
  pdist_init(rows, 1, 1, 2, 1, "BL");  // one item, held by the other process
  // Precondition of the test: if this process held the item, the zero extents expected below would
  // not apply.
  ASSERT_EQ(rows.l_n, 0);
  pdist_type cols = all_local(2);
  matrix_desc_type desc;
  r_matrix_type m;
  m.desc = &desc;
  // The global row count stays 3 while the local one is 0. The column side is fully local, so the
  // allocation must accept a 0 x 2 shape.
  matrix_desc_init(desc, 3, 2, rows, cols, ints({3}), ints({1, 1}));
  EXPECT_EQ(desc.l_n_row, 0);
  EXPECT_EQ(desc.lrow_block_dim.extent(1), 0);
  r_matrix_allocate_only(m);
  EXPECT_EQ(m.mat.extent(1), 0);
  EXPECT_EQ(m.mat.extent(2), 2);
}

TEST_F(MatrixDescTest, RecordsSharingADescriptorReleaseSafely) {
  pdist_type rows = all_local(2), cols = all_local(3);
  matrix_desc_type desc;
  r_matrix_type a, b;
  a.desc = &desc;
  b.desc = &desc;
  // Fills the shared descriptor through a and allocates a. The record b then needs only its
  // storage, because the descriptor already knows the 5 x 3 shape.
  r_matrix_init_allocate(a, 5, 3, rows, cols, ints({4, 1}), ints({1, 1, 1}));
  r_matrix_allocate_only(b);
  EXPECT_EQ(a.mat.extent(1), 5);
  EXPECT_EQ(b.mat.extent(2), 3);
  // Releasing a also resets the shared descriptor, which is why n_row is 0 while b still holds its
  // array. The release of b must therefore work with a descriptor that is already empty.
  r_matrix_deallocate(a);
  EXPECT_EQ(desc.n_row, 0);
  EXPECT_NO_THROW(r_matrix_deallocate(b));
  EXPECT_FALSE(b.mat.allocated());
}

// ---------------------------------------------------------------------------
// Block-sparse descriptor
// ---------------------------------------------------------------------------

/// Three atoms with 4, 1, 4 orbitals; atom 1 has the blocks of atoms 1, 3, 2.
struct Example {
  // Descriptors built by init() point at this member, so an Example has to outlive them. The tests
  // declare it before the descriptor for that reason, since locals are destroyed in reverse order.
  pdist_type dist = all_local(3);
  IntArray1 dims = ints({4, 1, 4});
  IntArray1 n_blocks = ints({3, 2, 1});
  // Column i lists the partners of atom i, and only the first n_blocks(i) rows count. Entries
  // beyond that are not set here.
  IntArray2 index = IntArray2(3, 3);
  Example() {
    index(1, 1) = 1;
    index(2, 1) = 3;
    index(3, 1) = 2;
    index(1, 2) = 2;
    index(2, 2) = 1;
    index(1, 3) = 3;
  }
  // Uses the same sizes and distribution for rows and columns, 4 + 1 + 4 = 9 on both sides, so the
  // pattern is valid in either orientation.
  void init(sparse_1d_matrix_desc_type& sd, std::string_view orient = "R") {
    sparse_1d_matrix_desc_init(sd, 9, 9, dist, dist, dims, dims, n_blocks, index, orient);
  }
};

class SparseDescTest : public HamFiles {};

TEST_F(SparseDescTest, WorkedExampleTables) {
  Example ex;
  sparse_1d_matrix_desc_type sd;
  ex.init(sd);
  EXPECT_EQ(sd.orient, 'R');
  EXPECT_EQ(values(*sd.block_offset), (std::vector<int>{1, 5, 6}));
  EXPECT_EQ(sd.n_dim, 9);
  EXPECT_EQ(sd.l_n_dim, 9);
  EXPECT_EQ(sd.max_n_blocks, 3);
  // Both capacities are per atom and use the largest block size, 4, and the three rows of the
  // index table: 4 * 3 = 12 for the s layout and 4 * 4 * 3 = 48 for the u layout.
  EXPECT_EQ(sd.s_n_dim, 12);
  EXPECT_EQ(sd.u_n_dim, 48);
  // Atom 1 has partners 1, 3, 2 with 4, 4, 1 orbitals. The p offsets add these sizes up, 1, 5, 9,
  // while the u offsets add up the full blocks of 4 * 4, 4 * 4 and 4 * 1 elements, 1, 17, 33.
  EXPECT_EQ(column(sd.pblock_dim, 1, 3), (std::vector<int>{4, 4, 1}));
  EXPECT_EQ(column(sd.pblock_offset, 1, 3), (std::vector<int>{1, 5, 9}));
  EXPECT_EQ(column(sd.ublock_dim, 1, 3), (std::vector<int>{16, 16, 4}));
  EXPECT_EQ(column(sd.ublock_offset, 1, 3), (std::vector<int>{1, 17, 33}));
  // Unlike the p and u offsets, these are positions in the whole matrix: partners 1, 3, 2 start at
  // 1, 6, 5, so the list need not ascend.
  EXPECT_EQ(column(sd.sblock_offset, 1, 3), (std::vector<int>{1, 6, 5}));
  EXPECT_EQ(column(sd.sblock_dim, 1, 3), (std::vector<int>{4, 4, 1}));
  // Atom 2 (one orbital): its blocks with atoms 2 and 1.
  EXPECT_EQ(column(sd.ublock_dim, 2, 2), (std::vector<int>{1, 4}));
  EXPECT_EQ(column(sd.ublock_offset, 2, 2), (std::vector<int>{1, 2}));
  // Entries past a count are cleared.
  EXPECT_EQ(column(sd.block_index, 3, 3), (std::vector<int>{3, 0, 0}));
  EXPECT_EQ(sd.major_block_dim(3), 4);
  EXPECT_EQ(sd.block_dim(2), 1);
}

TEST_F(SparseDescTest, CopiesKeepTheirOwnAliases) {
  Example ex;
  sparse_1d_matrix_desc_type sd;
  ex.init(sd);
  sparse_1d_matrix_desc_type copy(sd);
  // The alias is a pointer to a sibling member. A plain member-wise copy would leave it pointing
  // into sd, so the copy has to aim it at its own table.
  EXPECT_EQ(copy.block_offset.table, &copy.row_block_offset);
  EXPECT_EQ(copy.block_offset(3), 6);
  sparse_1d_matrix_desc_type moved(std::move(copy));
  // The same rule holds after a move: the alias must not go on pointing into the object that was
  // moved from.
  EXPECT_EQ(moved.major_block_dim.table, &moved.row_block_dim);
  EXPECT_EQ(moved.major_block_dim(1), 4);

  // Assigned onto a descriptor of the same pattern again, every table keeps
  // its storage and takes the values.
  sparse_1d_matrix_desc_type assigned;
  assigned = sd;
  // The raw addresses are kept so that a reallocation during the second assignment would show up
  // as a changed pointer.
  const int* index_storage = assigned.block_index.data();
  const int* offset_storage = assigned.row_block_offset.data();
  // A marker that is no valid partner. It must be gone after the next assignment, which proves
  // that the values are copied again even though the storage is kept.
  assigned.block_index(1, 1) = -7;
  assigned = sd;
  EXPECT_EQ(assigned.block_index.data(), index_storage);
  EXPECT_EQ(assigned.row_block_offset.data(), offset_storage);
  EXPECT_EQ(column(assigned.block_index, 3, 3), column(sd.block_index, 3, 3));
  EXPECT_EQ(assigned.block_index(1, 1), sd.block_index(1, 1));
  EXPECT_EQ(column(assigned.ublock_offset, 1, 3), (std::vector<int>{1, 17, 33}));
  EXPECT_EQ(assigned.block_offset.table, &assigned.row_block_offset);
  // The distribution lies outside the descriptor, so here the pointer itself is copied, in
  // contrast to the aliases, which are redirected.
  EXPECT_EQ(assigned.major_dist, sd.major_dist);
  EXPECT_EQ(assigned.u_n_dim, 48);
}

TEST_F(SparseDescTest, OrientationByFirstCharacter) {
  struct Case {
    const char* orient;
    char expected;
  };
  // An r of either case selects rows and the rest of the word is ignored. The other letters tried,
  // c and even x, give columns and not an error.
  for (const Case c : {Case{"r", 'R'}, Case{"Rows", 'R'}, Case{"c", 'C'}, Case{"x", 'C'}}) {
    Example ex;
    sparse_1d_matrix_desc_type sd;
    ex.init(sd, c.orient);
    EXPECT_EQ(sd.orient, c.expected) << c.orient;
    EXPECT_EQ(sd.major_dist, &ex.dist);
  }
}

TEST_F(SparseDescTest, ItemWithoutBlocksRestartsOffsets) {
  pdist_type dist = all_local(2);
  IntArray2 index(2, 2);
  index(1, 2) = 2;
  index(2, 2) = 1;
  sparse_1d_matrix_desc_type sd;
  // Item 1 has no blocks, so its index column is left unset. Item 2 must still start at 1: its
  // blocks with partners 2 and 1 hold 1 * 1 and 1 * 4 elements, giving offsets 1 and 2.
  sparse_1d_matrix_desc_init(sd, 5, 5, dist, dist, ints({4, 1}), ints({4, 1}), ints({0, 2}), index, "R");
  EXPECT_EQ(sd.n_blocks(1), 0);
  EXPECT_EQ(column(sd.ublock_offset, 2, 2), (std::vector<int>{1, 2}));
  EXPECT_EQ(column(sd.pblock_offset, 2, 2), (std::vector<int>{1, 2}));
}

TEST_F(SparseDescTest, MixedBlockSizesSizeTheCapacityByTheLargest) {
  pdist_type dist = all_local(2);
  IntArray2 index(3, 2);
  index(1, 1) = 1;
  index(1, 2) = 2;
  sparse_1d_matrix_desc_type sd;
  sparse_1d_matrix_desc_init(sd, 13, 13, dist, dist, ints({4, 9}), ints({4, 9}), ints({1, 1}), index, "R");
  // The largest size, 9, sets the capacity for both items, and the factor 3 comes from the rows of
  // the index table, not from the largest count, which is 1: 9 * 9 * 3 = 243 and 9 * 3 = 27.
  EXPECT_EQ(sd.u_n_dim, 81 * 3);
  EXPECT_EQ(sd.s_n_dim, 27);
}

TEST_F(SparseDescTest, InitErrors) {
  struct Case {
    const char* name;
    std::vector<int> n_blocks;
    int index_rows, index_cols;
    int n_row;
    int bad_partner;  // > 0: put this partner into block 2 of item 1
    const char* message;
    long long number;
  };
  // Each case spoils one input and leaves the others valid, so the message identifies the check
  // that fired. For example, the sizes 4, 1, 4 add up to 9, which contradicts a row count of 10,
  // and the error carries the 9.
  const std::vector<Case> cases = {
      {"more counts", {1, 1, 1, 1}, 3, 3, 9, 0, "size of sd%n_blocks incorrect", -1},
      {"fewer counts", {1, 1}, 3, 3, 9, 0, "The dimension of n_blocks is too small", 2},
      {"fewer columns", {1, 1, 1}, 3, 2, 9, 0, "The dimension of index_blocks is too small", 3},
      {"more columns", {1, 1, 1}, 3, 4, 9, 0, "size of sd%block_index incorrect", -1},
      {"count over capacity", {3, 1, 1}, 2, 3, 9, 0, "sd%max_n_blocks < maxval(n_blocks)", 2},
      {"sizes do not add up", {1, 1, 1}, 3, 3, 10, 0, "Error in calculating sd%n_dim", 9},
      {"partner out of range", {2, 1, 1}, 3, 3, 9, 4, "block index exceeded maximum !", 4},
  };
  for (const Case& c : cases) {
    pdist_type dist = all_local(3);
    IntArray2 index(c.index_rows, c.index_cols);
    // Each item gets itself as its only partner. The bound follows the table, since one case has
    // just two columns.
    for (int i = 1; i <= std::min(3, c.index_cols); ++i) index(1, i) = i;
    // Only blocks 1 to 3 exist, so partner 4 is out of range. The count of item 1 is 2 in this
    // case, which makes the entry part of its list.
    if (c.bad_partner > 0) index(2, 1) = c.bad_partner;
    sparse_1d_matrix_desc_type sd;
    try {
      sparse_1d_matrix_desc_init(sd, c.n_row, c.n_row, dist, dist, ints({4, 1, 4}), ints({4, 1, 4}),
                                 ints(c.n_blocks), index, "R");
      // Reached only when the call returns normally. It records a failure without leaving the
      // loop, so the remaining cases still run.
      ADD_FAILURE() << c.name << ": no error";
    } catch (const ProgramStop& e) {
      EXPECT_STREQ(e.what(), c.message) << c.name;
      EXPECT_EQ(e.number, c.number) << c.name;
    }
  }
}

// The row count 9 matches the sizes but the column count 10 does not. With orientation C the sum
// of 9 is held against the columns, so the call must stop.
TEST_F(SparseDescTest, ColumnOrientationComparesWithColumnCount) {
  Example ex;
  sparse_1d_matrix_desc_type sd;
  EXPECT_THROW(
      sparse_1d_matrix_desc_init(sd, 9, 10, ex.dist, ex.dist, ex.dims, ex.dims, ex.n_blocks, ex.index, "C"),
      ProgramStop);
}

TEST_F(SparseDescTest, ReinitShorterListsClearStaleEntries) {
  Example ex;
  sparse_1d_matrix_desc_type sd;
  ex.init(sd);
  IntArray2 index(3, 3);
  index(1, 1) = 1;
  index(1, 2) = 2;
  index(2, 2) = 3;
  index(1, 3) = 3;
  index(2, 3) = 2;
  // Starts as true so that the false expected below proves that the call wrote it.
  bool grew = true;
  sparse_1d_matrix_desc_reinit(sd, ints({1, 2, 2}), index, grew);
  EXPECT_FALSE(grew);
  EXPECT_EQ(sd.u_n_dim, 48);
  // Atom 1 drops from partners 1, 3, 2 to partner 1 alone. The old 3 and 2 must become 0, not
  // linger behind the shorter count.
  EXPECT_EQ(column(sd.block_index, 1, 3), (std::vector<int>{1, 0, 0}));
  EXPECT_EQ(column(sd.block_index, 2, 3), (std::vector<int>{2, 3, 0}));
  // Atom 3 now has partners 3 and 2. The first block takes 4 * 4 = 16 elements, so the second
  // starts at 17, and in the whole matrix the partners start at 6 and 5.
  EXPECT_EQ(column(sd.ublock_offset, 3, 2), (std::vector<int>{1, 17}));
  EXPECT_EQ(column(sd.sblock_offset, 3, 2), (std::vector<int>{6, 5}));
}

TEST_F(SparseDescTest, ReinitCapacityGrowsButNeverShrinks) {
  Example ex;
  sparse_1d_matrix_desc_type sd;
  ex.init(sd);
  bool grew = false;
  // Five rows raise the capacity although each item uses one block: 4 * 5 = 20 and 4 * 4 * 5 = 80.
  IntArray2 wide(5, 3);
  for (int i = 1; i <= 3; ++i) wide(1, i) = i;
  sparse_1d_matrix_desc_reinit(sd, ints({1, 1, 1}), wide, grew);
  EXPECT_TRUE(grew);
  EXPECT_EQ(sd.max_n_blocks, 5);
  EXPECT_EQ(sd.s_n_dim, 20);
  EXPECT_EQ(sd.u_n_dim, 80);
  IntArray2 narrow(2, 3);
  for (int i = 1; i <= 3; ++i) narrow(1, i) = i;
  // A table with two rows fits into the capacity of 5, so the sizes stay as they are and no growth
  // is reported.
  sparse_1d_matrix_desc_reinit(sd, ints({1, 1, 1}), narrow, grew);
  EXPECT_FALSE(grew);
  EXPECT_EQ(sd.max_n_blocks, 5);
  EXPECT_EQ(sd.u_n_dim, 80);
}

TEST_F(SparseDescTest, ReinitErrors) {
  Example ex;
  sparse_1d_matrix_desc_type sd;
  ex.init(sd);
  bool grew = false;
  try {
    sparse_1d_matrix_desc_reinit(sd, ints({1, 1}), ex.index, grew);
    ADD_FAILURE();
  } catch (const ProgramStop& e) {
    EXPECT_STREQ(e.what(), "The dimension of n_blocks is too incorrect");
    EXPECT_EQ(e.number, 2);
  }
  try {
    sparse_1d_matrix_desc_reinit(sd, ints({1, 1, 1}), IntArray2(3, 2), grew);
    ADD_FAILURE();
  } catch (const ProgramStop& e) {
    EXPECT_STREQ(e.what(), "The dimension of index_blocks is incorrect");
  }
  try {
    // Four blocks exceed both the capacity of 3 from the first init and the two rows of this
    // table.
    sparse_1d_matrix_desc_reinit(sd, ints({4, 1, 1}), IntArray2(2, 3), grew);
    ADD_FAILURE();
  } catch (const ProgramStop& e) {
    EXPECT_STREQ(e.what(), "max(sd%n_blocks) > sd%max_n_blocks");
    EXPECT_EQ(e.number, -1);
  }
}

TEST_F(SparseDescTest, ResetLeavesTheDistributionsToTheirOwner) {
  Example ex;
  sparse_1d_matrix_desc_type sd;
  ex.init(sd);
  sparse_1d_matrix_desc_reset(sd);
  EXPECT_FALSE(sd.n_blocks.allocated());
  EXPECT_EQ(sd.u_n_dim, 0);
  EXPECT_EQ(ex.dist.n, 3);
  EXPECT_TRUE(ex.dist.l2g.allocated());
  // The descriptor can be built again.
  ex.init(sd);
  EXPECT_EQ(sd.u_n_dim, 48);
}

TEST_F(SparseDescTest, BlockSparseRecordLayouts) {
  Example ex;
  matrix_desc_type gen;
  matrix_desc_init(gen, 9, 9, ex.dist, ex.dist, ex.dims, ex.dims);
  sparse_1d_matrix_desc_type sd;
  s1dr_matrix_type m;
  // The record refers to a descriptor it is given, so this must be set before the call that fills
  // and uses it.
  m.sd = &sd;
  s1dr_matrix_init_allocate(m, gen, ex.n_blocks, ex.index, "R");
  EXPECT_EQ(m.mat.extent(1), 9);
  EXPECT_EQ(m.mat.extent(2), 12);
  s1dr_matrix_deallocate(m);
  EXPECT_FALSE(m.mat.allocated());
  s1dr_matrix_init_allocate(m, gen, ex.n_blocks, ex.index, "R");
  // Frees the array alone. The descriptor stays filled, and the next allocation reads its other
  // layout from it: 48 elements for each of 3 atoms instead of 9 x 12.
  cd_real_2d(m.mat, "mat%mat", "test", "test");
  s1dr_matrix_allocate_only(m);
  EXPECT_EQ(m.mat.extent(1), 48);
  EXPECT_EQ(m.mat.extent(2), 3);
}

// ---------------------------------------------------------------------------
// Trace products
// ---------------------------------------------------------------------------

RealArray2 filled(int rows, int cols, double seed) {
  RealArray2 a(rows, cols);
  for (int j = 1; j <= cols; ++j)
    for (int i = 1; i <= rows; ++i) a(i, j) = std::sin(seed * i + 0.37 * j) + 0.1 * i;
  return a;
}

// Sums in long double, converting before the multiplication, so where that type is wider than
// double the reference adds hardly any rounding of its own.
double reference_trace(const RealArray2& a, const RealArray2& b) {
  long double s = 0.0L;
  for (std::int64_t j = 1; j <= a.extent(2); ++j)
    for (std::int64_t i = 1; i <= a.extent(1); ++i) s += static_cast<long double>(a(i, j)) * b(i, j);
  return static_cast<double>(s);
}

TEST(TraceTest, AllMembersGiveTheElementWiseSum) {
  constexpr double tol = 1e-13;
  // Row counts 1 to 9 leave every remainder on division by 2 and by 4, so the leftover rows of a
  // loop taken in such steps would be covered too.
  for (int rows : {1, 2, 3, 4, 5, 6, 7, 8, 9}) {
    const RealArray2 a = filled(rows, 3, 1.3), b = filled(rows, 3, -0.7);
    const double ref = reference_trace(a, b);
    EXPECT_NEAR(trace_ab_mat(a, b), ref, tol) << rows;
    EXPECT_NEAR(trace_ab_hand(a, b), ref, tol) << rows;
    EXPECT_NEAR(trace_ab_4(a, b), ref, tol) << rows;
    EXPECT_NEAR(trace_ab_2(a, b), ref, tol) << rows;
  }
}

TEST(TraceTest, EmptyArraysAndFrobeniusNorm) {
  EXPECT_EQ(trace_ab_mat(RealArray2(0, 3), RealArray2(0, 3)), 0.0);
  EXPECT_EQ(trace_ab_hand(RealArray2(4, 0), RealArray2(4, 0)), 0.0);
  EXPECT_EQ(trace_ab_vec(RealArray1(0), RealArray1(0)), 0.0);
  RealArray2 a(2, 2);
  a(1, 1) = 1.0;
  a(2, 1) = -2.0;
  a(1, 2) = 3.0;
  a(2, 2) = 0.5;
  // The trace of a matrix with itself is the sum of its squared elements, here 14.25.
  EXPECT_DOUBLE_EQ(trace_ab_mat(a, a), 1.0 + 4.0 + 9.0 + 0.25);
  RealArray1 v(3), w(3);
  for (int i = 1; i <= 3; ++i) {
    v(i) = i;
    w(i) = 2.0 * i;
  }
  // 1 * 2 + 2 * 4 + 3 * 6 = 28.
  EXPECT_DOUBLE_EQ(trace_ab_vec(v, w), 28.0);
}

TEST_F(MatrixDescTest, TraceOfMismatchedShapesIsFatal) {
  // The second factor is once shorter and once longer than the first, so the check cannot be a
  // one-sided comparison.
  EXPECT_THROW(trace_ab_mat(filled(3, 3, 1.0), filled(2, 3, 1.0)), ProgramStop);
  EXPECT_THROW(trace_ab_hand(filled(3, 3, 1.0), filled(4, 3, 1.0)), ProgramStop);
}

/// The ring product against A^T B by BLAS, over shapes k x n with the
/// edge cases of one column and of no rows.
TEST(RingProductTest, GivesTheTransposedProductAndLeavesTheFactorsAlone) {
  struct Shape {
    int k, n;
  };
  for (const Shape sh : {Shape{3, 1}, Shape{0, 4}, Shape{5, 4}, Shape{7, 6}, Shape{2, 9}}) {
    // The seed depends on the shape, which keeps the numbers repeatable and different for each
    // shape.
    Numbers rnd(static_cast<unsigned>(31 * sh.k + sh.n));
    RealArray2 a(sh.k, sh.n), b(sh.k, sh.n), c(sh.n, sh.n), ref(sh.n, sh.n);
    for (double& v : a.flat()) v = rnd(-1.0, 1.0);
    for (double& v : b.flat()) v = rnd(-1.0, 1.0);
    c.fill(99.0);  // every element is written
    const RealArray2 a0 = a, b0 = b;
    // BLAS wants a leading dimension of at least 1 even for matrices without rows, hence the max.
    // With beta 0 the old content of ref is ignored, and for k = 0 the result is all zeros, which
    // c must match in place of its 99.
    cblas_dgemm(CblasColMajor, CblasTrans, CblasNoTrans, sh.n, sh.n, sh.k, 1.0, a.data(), std::max(1, sh.k),
                b.data(), std::max(1, sh.k), 0.0, ref.data(), sh.n);
    ring_matmul_trans(c, a, b);
    for (int j = 1; j <= sh.n; ++j)
      for (int i = 1; i <= sh.n; ++i) EXPECT_NEAR(c(i, j), ref(i, j), 1e-14) << sh.k << " x " << sh.n;
    // Compared exactly, not within a tolerance: the factors have to come back unchanged to the
    // last bit. Both have the same size, so one loop serves them.
    for (std::int64_t q = 0; q < a.size(); ++q) {
      EXPECT_EQ(a.data()[q], a0.data()[q]);
      EXPECT_EQ(b.data()[q], b0.data()[q]);
    }
  }
}

TEST_F(MatrixDescTest, RingProductOfFactorsOfDifferentShapesStopsWithoutAFatalReport) {
  struct Shape {
    int ka, na, kb, nb;
  };
  // The factors differ in columns, then in rows, then in both. The last pair, 3 x 4 and 4 x 3, has
  // equal element counts, so comparing sizes alone would not catch it.
  for (const Shape sh : {Shape{3, 4, 3, 5}, Shape{3, 4, 2, 4}, Shape{3, 4, 4, 3}}) {
    RealArray2 a(sh.ka, sh.na), b(sh.kb, sh.nb), c(sh.na, sh.na);
    EXPECT_THROW(ring_matmul_trans(c, a, b), ProgramStop);
    const std::string err = read_file("ERRKORV");
    EXPECT_NE(err.find("ring_matmul : a and b should be conformable"), std::string::npos) << err;
    EXPECT_EQ(err.find("FATAL ERROR"), std::string::npos) << err;
    open_units();
  }
}

}  // namespace
}  // namespace korv::test
