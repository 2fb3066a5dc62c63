// Descriptors of block-distributed dense matrices and of block-sparse matrices, and the matrix
// records that pair a descriptor with storage.
#include "hamiltonian/matrix_module.hpp"

#include <algorithm>
#include <utility>

#include "core/allocate_module.hpp"
#include "core/error_module.hpp"

namespace korv {

namespace {

// Works out where each block of a distributed matrix sits and sizes the storage to match. A dense
// descriptor turns block sizes and two distributions into global and local offsets; the sparse
// descriptor extends it with an orientation, a list of stored blocks per major item and three sets
// of block positions. Its major and minor names are aliases of its own row and column tables, so
// they must be bound again after orientation, distributions or owner change. The order of use is
// init, then reinit for new sizes or patterns, then reset. Distributions are held by address and
// must outlive the descriptor.
constexpr std::string_view module_name = "matrix_module";

/// Sum of the block sizes of the local items of a distribution.
int local_size(const pdist_type& dist, const IntArray1& block_dim) {
  // Block sizes are indexed by global number, so each local item goes through l2g. With sizes 4,
  // 9, 4 and local items 1 and 3 the sum is 8.
  int sum = 0;
  for (int il = 1; il <= dist.l_n; ++il) sum += block_dim(dist.l2g(il));
  return sum;
}

/// Running offsets from 1 over all items.
void fill_offsets(const IntArray1& block_dim, IntArray1& offset, int n) {
  // Offsets are 1-based positions of the first element of each block: sizes 4, 9, 4 give 1, 5, 14.
  // The total length is not stored.
  int count = 1;
  for (int i = 1; i <= n; ++i) {
    offset(i) = count;
    count += block_dim(i);
  }
}

/// Sizes and offsets of the local blocks of one side.
void fill_local(const pdist_type& dist, const IntArray1& block_dim, IntArray1& ldim, IntArray1& loffset) {
  // Same running count, but over local items only, so the offsets address the local storage. With
  // sizes 4, 9, 4 and local items 2 and 3 the sizes are 9, 4 and the offsets 1, 10.
  int count = 1;
  for (int il = 1; il <= dist.l_n; ++il) {
    loffset(il) = count;
    ldim(il) = block_dim(dist.l2g(il));
    count += ldim(il);
  }
}

// Skipping unallocated tables lets a reset run on a descriptor that was only partly filled or has
// been reset before.
void release_if(IntArray1& a, std::string_view name, std::string_view proc) {
  if (a.allocated()) cd_integer_1d(a, name, proc, module_name);
}
void release_if(IntArray2& a, std::string_view name, std::string_view proc) {
  if (a.allocated()) cd_integer_2d(a, name, proc, module_name);
}

/// Shared body of the three release operations: reset the descriptor once.
void reset_shared_desc(matrix_desc_type* desc) {
  // Several matrices may point to one descriptor. The first release empties it; the later ones
  // find row_block_dim unallocated and leave it alone, while still freeing their own storage.
  if (desc != nullptr && desc->row_block_dim.allocated()) matrix_desc_reset(*desc);
}

}  // namespace

// ---------------------------------------------------------------------------
// Dense descriptors
// ---------------------------------------------------------------------------

void matrix_desc_init(matrix_desc_type& desc, int n_row, int n_col, const pdist_type& row_dist,
                      const pdist_type& col_dist, const IntArray1& row_block_dim,
                      const IntArray1& col_block_dim) {
  constexpr std::string_view proc = "matrix_desc_init";
  // Longer size tables are accepted; entries beyond the item count of the distribution are
  // ignored.
  KORV_ASSERT(row_block_dim.extent(1) >= row_dist.n && col_block_dim.extent(1) >= col_dist.n);
  // Only the addresses are kept.
  desc.row_dist = &row_dist;
  desc.col_dist = &col_dist;
  desc.n_row = n_row;
  desc.n_col = n_col;

  const int nr = row_dist.n, nc = col_dist.n;
  // The sizes are copied into tables of the descriptor, so the caller may free its own right after
  // the call, as hamiltonian_init does.
  ca_integer_1d(desc.row_block_dim, 1, nr, "row_block_dim", proc, module_name);
  ca_integer_1d(desc.row_block_offset, 1, nr, "row_block_offset", proc, module_name);
  ca_integer_1d(desc.col_block_dim, 1, nc, "col_block_dim", proc, module_name);
  ca_integer_1d(desc.col_block_offset, 1, nc, "col_block_offset", proc, module_name);
  for (int i = 1; i <= nr; ++i) desc.row_block_dim(i) = row_block_dim(i);
  for (int i = 1; i <= nc; ++i) desc.col_block_dim(i) = col_block_dim(i);

  // Reads the copied sizes, so it has to follow the two copy loops.
  desc.l_n_row = local_size(row_dist, desc.row_block_dim);
  desc.l_n_col = local_size(col_dist, desc.col_block_dim);
  // The allocation sizes start equal to the local sizes. They are separate fields because the
  // allocate_only functions use them, whereas the init_allocate functions use the local sizes
  // directly.
  desc.n_col_alloc = desc.l_n_col;
  desc.n_row_alloc = desc.l_n_row;

  fill_offsets(desc.row_block_dim, desc.row_block_offset, nr);
  fill_offsets(desc.col_block_dim, desc.col_block_offset, nc);

  // The local tables have one entry per item held by this process, unlike the global tables above,
  // which cover all items.
  ca_integer_1d(desc.lrow_block_dim, 1, row_dist.l_n, "lrow_block_dim", proc, module_name);
  ca_integer_1d(desc.lrow_block_offset, 1, row_dist.l_n, "lrow_block_offset", proc, module_name);
  ca_integer_1d(desc.lcol_block_dim, 1, col_dist.l_n, "lcol_block_dim", proc, module_name);
  ca_integer_1d(desc.lcol_block_offset, 1, col_dist.l_n, "lcol_block_offset", proc, module_name);
  fill_local(row_dist, desc.row_block_dim, desc.lrow_block_dim, desc.lrow_block_offset);
  fill_local(col_dist, desc.col_block_dim, desc.lcol_block_dim, desc.lcol_block_offset);
}

void matrix_desc_reinit(matrix_desc_type& desc, const IntArray1& row_block_dim,
                        const IntArray1& col_block_dim) {
  // The block counts come from the existing tables: a reinit changes block sizes, not the number
  // of blocks, and allocates nothing.
  const int nr = static_cast<int>(desc.row_block_dim.extent(1));
  const int nc = static_cast<int>(desc.col_block_dim.extent(1));
  KORV_ASSERT(row_block_dim.extent(1) >= nr && col_block_dim.extent(1) >= nc);
  for (int i = 1; i <= nr; ++i) desc.row_block_dim(i) = row_block_dim(i);
  for (int i = 1; i <= nc; ++i) desc.col_block_dim(i) = col_block_dim(i);
  // The local sizes and the offsets depend on the block sizes just copied, so they are recomputed
  // after both loops.
  desc.l_n_row = local_size(*desc.row_dist, desc.row_block_dim);
  desc.l_n_col = local_size(*desc.col_dist, desc.col_block_dim);
  fill_offsets(desc.row_block_dim, desc.row_block_offset, nr);
  fill_offsets(desc.col_block_dim, desc.col_block_offset, nc);
}

// Expects the four global tables to be allocated; both callers in this file test row_block_dim
// first. The distribution pointers are left as they are, and the sparse reset clears them itself.
void matrix_desc_reset(matrix_desc_type& desc) {
  constexpr std::string_view proc = "matrix_desc_reset";
  desc.n_row = 0;
  desc.n_col = 0;
  desc.l_n_row = 0;
  desc.l_n_col = 0;
  cd_integer_1d(desc.row_block_dim, "row_block_dim", proc, module_name);
  cd_integer_1d(desc.col_block_dim, "col_block_dim", proc, module_name);
  cd_integer_1d(desc.row_block_offset, "row_block_offset", proc, module_name);
  cd_integer_1d(desc.col_block_offset, "col_block_offset", proc, module_name);
  // The local tables go too, so that a later init starts from nothing.
  release_if(desc.lrow_block_dim, "lrow_block_dim", proc);
  release_if(desc.lcol_block_dim, "lcol_block_dim", proc);
  release_if(desc.lrow_block_offset, "lrow_block_offset", proc);
  release_if(desc.lcol_block_offset, "lcol_block_offset", proc);
}

// ---------------------------------------------------------------------------
// Dense matrix records
// ---------------------------------------------------------------------------

void r_matrix_allocate_only(r_matrix_type& mat) {
  // The descriptor must already be set up, possibly shared with other matrices; its allocation
  // sizes decide the shape.
  ca_real_2d(mat.mat, 1, mat.desc->n_row_alloc, 1, mat.desc->n_col_alloc, "mat%mat", "r_matrix_allocate_only",
             module_name);
}

void ri_matrix_allocate_only(ri_matrix_type& mat) {
  constexpr std::string_view proc = "ri_matrix_allocate_only";
  // Both parts get the same shape, which the split products rely on when they cross real and
  // imaginary parts.
  ca_real_2d(mat.rmat, 1, mat.desc->n_row_alloc, 1, mat.desc->n_col_alloc, "mat%rmat", proc, module_name);
  ca_real_2d(mat.imat, 1, mat.desc->n_row_alloc, 1, mat.desc->n_col_alloc, "mat%imat", proc, module_name);
}

void c_matrix_allocate_only(c_matrix_type& mat) {
  ca_complex_2d(mat.mat, 1, mat.desc->n_row_alloc, 1, mat.desc->n_col_alloc, "mat%mat",
                "c_matrix_allocate_only", module_name);
}

void r_matrix_init_allocate(r_matrix_type& mat, int n_row, int n_col, const pdist_type& row_dist,
                            const pdist_type& col_dist, const IntArray1& row_block_dim,
                            const IntArray1& col_block_dim) {
  // mat.desc must point to an existing descriptor. It is filled first because the storage is sized
  // from the local sizes that this call computes.
  matrix_desc_init(*mat.desc, n_row, n_col, row_dist, col_dist, row_block_dim, col_block_dim);
  ca_real_2d(mat.mat, 1, mat.desc->l_n_row, 1, mat.desc->l_n_col, "mat%mat", "r_matrix_init_allocate",
             module_name);
}

void ri_matrix_init_allocate(ri_matrix_type& mat, int n_row, int n_col, const pdist_type& row_dist,
                             const pdist_type& col_dist, const IntArray1& row_block_dim,
                             const IntArray1& col_block_dim) {
  constexpr std::string_view proc = "ri_matrix_init_allocate";
  matrix_desc_init(*mat.desc, n_row, n_col, row_dist, col_dist, row_block_dim, col_block_dim);
  ca_real_2d(mat.rmat, 1, mat.desc->l_n_row, 1, mat.desc->l_n_col, "mat%rmat", proc, module_name);
  ca_real_2d(mat.imat, 1, mat.desc->l_n_row, 1, mat.desc->l_n_col, "mat%imat", proc, module_name);
}

void c_matrix_init_allocate(c_matrix_type& mat, int n_row, int n_col, const pdist_type& row_dist,
                            const pdist_type& col_dist, const IntArray1& row_block_dim,
                            const IntArray1& col_block_dim) {
  matrix_desc_init(*mat.desc, n_row, n_col, row_dist, col_dist, row_block_dim, col_block_dim);
  ca_complex_2d(mat.mat, 1, mat.desc->l_n_row, 1, mat.desc->l_n_col, "mat%mat", "c_matrix_init_allocate",
                module_name);
}

void r_matrix_deallocate(r_matrix_type& mat) {
  // Freeing the storage does not need the descriptor, so the descriptor can go first.
  reset_shared_desc(mat.desc);
  cd_real_2d(mat.mat, "mat%mat", "r_matrix_deallocate", module_name);
}

void ri_matrix_deallocate(ri_matrix_type& mat) {
  constexpr std::string_view proc = "ri_matrix_deallocate";
  reset_shared_desc(mat.desc);
  cd_real_2d(mat.rmat, "mat%rmat", proc, module_name);
  cd_real_2d(mat.imat, "mat%imat", proc, module_name);
}

void c_matrix_deallocate(c_matrix_type& mat) {
  reset_shared_desc(mat.desc);
  cd_complex_2d(mat.mat, "mat%mat", "c_matrix_deallocate", module_name);
}

// ---------------------------------------------------------------------------
// Block-sparse descriptor
// ---------------------------------------------------------------------------

void sparse_1d_matrix_desc_type::bind_aliases() {
  // The aliases hold addresses of tables inside this very object. With 'R' the rows are the major
  // side, the one that owns the block lists, and the columns are the minor side that the blocks
  // refer to.
  if (orient == 'R') {
    major_block_dim.table = &row_block_dim;
    minor_block_dim.table = &col_block_dim;
    block_offset.table = &row_block_offset;
    minor_block_offset.table = &col_block_offset;
    major_dist = row_dist;
    minor_dist = col_dist;
  } else {
    // Any orientation other than 'R' makes the columns the major side.
    major_block_dim.table = &col_block_dim;
    minor_block_dim.table = &row_block_dim;
    block_offset.table = &col_block_offset;
    minor_block_offset.table = &row_block_offset;
    major_dist = col_dist;
    minor_dist = row_dist;
  }
  // A second name for the major sizes, set after the branch so that it follows either orientation.
  block_dim.table = major_block_dim.table;
}

namespace {

/// The descriptor's own sizes and tables from `from` (copied, or moved when
/// it is an rvalue); the general part and the aliases are the caller's. A
/// copied table of the size it already has keeps its storage, so a descriptor
/// copied again onto the same pattern (the thread slots' copies, every step)
/// allocates nothing.
template <class From>
void assign_tables(sparse_1d_matrix_desc_type& to, From&& from) {
  // The sizes are plain numbers and are copied in both cases; only the tables below can be moved.
  to.orient = from.orient;
  to.n_dim = from.n_dim;
  to.l_n_dim = from.l_n_dim;
  to.max_n_blocks = from.max_n_blocks;
  to.s_n_dim = from.s_n_dim;
  to.u_n_dim = from.u_n_dim;
  // Each forward touches a single member: for an rvalue source it moves that table alone, so the
  // remaining members of the source can still be read on the following lines.
  to.n_blocks = std::forward<From>(from).n_blocks;
  to.block_index = std::forward<From>(from).block_index;
  to.pblock_dim = std::forward<From>(from).pblock_dim;
  to.pblock_offset = std::forward<From>(from).pblock_offset;
  to.ublock_dim = std::forward<From>(from).ublock_dim;
  to.ublock_offset = std::forward<From>(from).ublock_offset;
  to.sblock_dim = std::forward<From>(from).sblock_dim;
  to.sblock_offset = std::forward<From>(from).sblock_offset;
}

}  // namespace

// The base part is copied first, then the own tables. The aliases come last and point to the
// tables of the new object, not to those of the source.
sparse_1d_matrix_desc_type::sparse_1d_matrix_desc_type(const sparse_1d_matrix_desc_type& o) : matrix_desc_type(o) {
  assign_tables(*this, o);
  bind_aliases();
}

sparse_1d_matrix_desc_type& sparse_1d_matrix_desc_type::operator=(const sparse_1d_matrix_desc_type& o) {
  // With self-assignment there is nothing to copy, and the aliases already point to the right
  // tables.
  if (this != &o) {
    static_cast<matrix_desc_type&>(*this) = static_cast<const matrix_desc_type&>(o);
    assign_tables(*this, o);
    bind_aliases();
  }
  return *this;
}

sparse_1d_matrix_desc_type::sparse_1d_matrix_desc_type(sparse_1d_matrix_desc_type&& o) noexcept
    : matrix_desc_type(std::move(o)) {
  // The base constructor has taken only the general part of o, so the sparse tables of o are still
  // there to be moved.
  assign_tables(*this, std::move(o));
  bind_aliases();
}

sparse_1d_matrix_desc_type& sparse_1d_matrix_desc_type::operator=(sparse_1d_matrix_desc_type&& o) noexcept {
  if (this != &o) {
    // The cast limits this move to the general part; the sparse tables follow in assign_tables.
    static_cast<matrix_desc_type&>(*this) = std::move(static_cast<matrix_desc_type&>(o));
    assign_tables(*this, std::move(o));
    bind_aliases();
  }
  return *this;
}

namespace {

// The reinit and the helpers shared with it report under this name too, so an error that carries
// it can come from either call.
constexpr std::string_view init_name = "sparse_1d_matrix_desc_init";

/// Sum of the major block sizes (all items) and of the local ones.
void major_sizes(sparse_1d_matrix_desc_type& sd) {
  const pdist_type& major = *sd.major_dist;
  // The major block sizes must add up to the matrix dimension of the major side. Sizes 4, 9, 4
  // with orientation 'R' require n_row = 17; any other value is fatal.
  sd.n_dim = 0;
  for (int i = 1; i <= major.n; ++i) sd.n_dim += sd.major_block_dim(i);
  const int expected = sd.orient == 'R' ? sd.n_row : sd.n_col;
  if (sd.n_dim != expected) fatal_error("Error in calculating sd%n_dim", sd.n_dim, init_name, module_name);
  // Recomputed through the distribution's present list of local items, so it follows that list at
  // each reinit.
  sd.l_n_dim = 0;
  for (int il = 1; il <= major.l_n; ++il) sd.l_n_dim += sd.major_block_dim(major.l2g(il));
}

/// Largest block size of either side.
int largest_block(const sparse_1d_matrix_desc_type& sd) {
  // Both sides count, because a stored block has a major and a minor extent and the capacities
  // must hold for either.
  int maxbd = 0;
  for (int i = 1; i <= sd.major_dist->n; ++i) maxbd = std::max(maxbd, sd.major_block_dim(i));
  for (int i = 1; i <= sd.minor_dist->n; ++i) maxbd = std::max(maxbd, sd.minor_block_dim(i));
  return maxbd;
}

void allocate_block_tables(sparse_1d_matrix_desc_type& sd, std::string_view proc) {
  // The tables cover all major items, not only the local ones, with one row for each block an item
  // can hold.
  const int nb = sd.max_n_blocks, n = sd.major_dist->n;
  ca_integer_2d(sd.pblock_dim, 1, nb, 1, n, "sd%pblock_dim", proc, module_name);
  ca_integer_2d(sd.pblock_offset, 1, nb, 1, n, "sd%pblock_offset", proc, module_name);
  ca_integer_2d(sd.ublock_dim, 1, nb, 1, n, "sd%ublock_dim", proc, module_name);
  ca_integer_2d(sd.ublock_offset, 1, nb, 1, n, "sd%ublock_offset", proc, module_name);
  ca_integer_2d(sd.sblock_dim, 1, nb, 1, n, "sd%sblock_dim", proc, module_name);
  ca_integer_2d(sd.sblock_offset, 1, nb, 1, n, "sd%sblock_offset", proc, module_name);
}

void release_block_tables(sparse_1d_matrix_desc_type& sd, std::string_view proc) {
  release_if(sd.pblock_dim, "sd%pblock_dim", proc);
  release_if(sd.pblock_offset, "sd%pblock_offset", proc);
  release_if(sd.ublock_dim, "sd%ublock_dim", proc);
  release_if(sd.ublock_offset, "sd%ublock_offset", proc);
  release_if(sd.sblock_dim, "sd%sblock_dim", proc);
  release_if(sd.sblock_offset, "sd%sblock_offset", proc);
}

/// Copies the counts and the partners of the stored blocks.
void copy_block_lists(sparse_1d_matrix_desc_type& sd, const IntArray1& n_blocks,
                      const IntArray2& index_blocks) {
  // Requires max_n_blocks to be at least the longest list, which both callers check beforehand.
  const int n = sd.major_dist->n;
  for (int i = 1; i <= n; ++i) {
    sd.n_blocks(i) = n_blocks(i);
    for (int k = 1; k <= n_blocks(i); ++k) sd.block_index(k, i) = index_blocks(k, i);
    // Entries past the list are set to 0, so partners of an earlier, longer list do not remain
    // behind the current one.
    for (int k = n_blocks(i) + 1; k <= sd.max_n_blocks; ++k) sd.block_index(k, i) = 0;
  }
}

/// Major offsets, the six block tables and the capacity checks.
void fill_block_tables(sparse_1d_matrix_desc_type& sd) {
  const int n = sd.major_dist->n;
  // Goes through the aliases, so the offsets land in the row or the column table according to the
  // orientation.
  fill_offsets(*sd.major_block_dim, *sd.block_offset, n);
  int u_max = 0, p_max = 0;
  for (int i = 1; i <= n; ++i) {
    // p counts along the minor side of the packed blocks, u counts elements of the blocks laid end
    // to end. For an item of size 4 with partners of sizes 4 and 9, the p offsets are 1 and 5, the
    // u sizes 16 and 36, and the u offsets 1 and 17.
    int p = 1, u = 1;
    for (int k = 1; k <= sd.n_blocks(i); ++k) {
      // Must precede the read of block_index, whose rows end at max_n_blocks.
      if (k > sd.max_n_blocks)
        fatal_error("packed block index exceeded maximum !", k, init_name, module_name);
      const int jb = sd.block_index(k, i);
      if (jb > sd.minor_dist->n) fatal_error("block index exceeded maximum !", jb, init_name, module_name);
      sd.pblock_dim(k, i) = sd.minor_block_dim(jb);
      sd.pblock_offset(k, i) = p;
      p += sd.pblock_dim(k, i);
      sd.sblock_dim(k, i) = sd.minor_block_dim(jb);
      // This offset is the partner's position in the full minor dimension, while pblock_offset is
      // its position among the stored blocks of this item. The two sizes are equal.
      sd.sblock_offset(k, i) = sd.minor_block_offset(jb);
      sd.ublock_dim(k, i) = sd.minor_block_dim(jb) * sd.major_block_dim(i);
      sd.ublock_offset(k, i) = u;
      u += sd.ublock_dim(k, i);
    }
    // u and p stand on the next free position, so the used lengths are one less: 52 elements and
    // 13 minor positions in the example above.
    u_max = std::max(u_max, u - 1);
    p_max = std::max(p_max, p - 1);
  }
  // The stores are allocated from these capacities, so a longer column would run past their end.
  // The test comes after the tables are filled, which is possible because the tables are sized by
  // block count alone.
  if (u_max > sd.u_n_dim) fatal_error("sd%u_n_dim is too small!", sd.u_n_dim, init_name, module_name);
  if (p_max > sd.s_n_dim) fatal_error("sd%s_n_dim is too small!", sd.s_n_dim, init_name, module_name);
}

void set_capacities(sparse_1d_matrix_desc_type& sd) {
  // Assumes that each possible block has the largest size found on either side. With 21 blocks and
  // a largest size of 9, s_n_dim is 189 and u_n_dim is 1701. The actual lists play no part, so the
  // capacities hold while the block count and the sizes stay the same.
  const int maxbd = largest_block(sd);
  sd.s_n_dim = sd.max_n_blocks * maxbd;
  sd.u_n_dim = maxbd * sd.s_n_dim;
}

int max_count(const IntArray1& n_blocks) {
  // Starting from 0 makes an empty table give 0.
  int m = 0;
  for (std::int64_t i = 1; i <= n_blocks.extent(1); ++i) m = std::max(m, n_blocks(i));
  return m;
}

}  // namespace

void sparse_1d_matrix_desc_init(sparse_1d_matrix_desc_type& sd, int n_row, int n_col,
                                const pdist_type& row_dist, const pdist_type& col_dist,
                                const IntArray1& row_block_dim, const IntArray1& col_block_dim,
                                const IntArray1& n_blocks, const IntArray2& index_blocks,
                                std::string_view orient) {
  // Only the first character counts, in either case; an empty string selects columns. Set before
  // bind_aliases, which branches on it.
  sd.orient = (!orient.empty() && (orient[0] == 'R' || orient[0] == 'r')) ? 'R' : 'C';
  matrix_desc_init(sd, n_row, n_col, row_dist, col_dist, row_block_dim, col_block_dim);
  // Needs the orientation and the distributions in place, and everything below reads the major
  // side through the aliases.
  sd.bind_aliases();
  const int n = sd.major_dist->n;

  const auto n_entries = static_cast<long long>(n_blocks.extent(1));
  const auto idx_rows = static_cast<long long>(index_blocks.extent(1));
  const auto idx_cols = static_cast<long long>(index_blocks.extent(2));
  if (n_entries < n) fatal_error("The dimension of n_blocks is too small", n_entries, init_name, module_name);
  if (idx_cols < n)
    fatal_error("The dimension of index_blocks is too small", idx_rows, init_name, module_name);

  // The capacity is the row count of the index table, not the longest present list. A caller
  // leaves room for growth by passing a taller table: with 21 rows and a longest list of 12 the
  // capacity is 21.
  sd.max_n_blocks = static_cast<int>(idx_rows);
  if (max_count(n_blocks) > sd.max_n_blocks)
    fatal_error("sd%max_n_blocks < maxval(n_blocks)", sd.max_n_blocks, init_name, module_name);

  ca_integer_1d(sd.n_blocks, 1, n, "sd%n_blocks", init_name, module_name);
  if (n_entries != n) fatal_error("size of sd%n_blocks incorrect", -1, init_name, module_name);
  ca_integer_2d(sd.block_index, 1, sd.max_n_blocks, 1, n, "sd%block_index", init_name, module_name);
  if (idx_cols != n) fatal_error("size of sd%block_index incorrect", -1, init_name, module_name);

  // The order of the following steps matters: lists and sizes first, then the capacities, then the
  // tables, and last the fill, which writes the tables and checks against the capacities.
  copy_block_lists(sd, n_blocks, index_blocks);
  major_sizes(sd);
  set_capacities(sd);
  allocate_block_tables(sd, init_name);
  fill_block_tables(sd);
}

void sparse_1d_matrix_desc_reinit(sparse_1d_matrix_desc_type& sd, const IntArray1& n_blocks,
                                  const IntArray2& index_blocks, bool& grew) {
  // The number of major items is fixed at init; the new lists must have exactly that many entries.
  const int n = sd.major_dist->n;
  const auto n_entries = static_cast<long long>(n_blocks.extent(1));
  const auto idx_rows = static_cast<long long>(index_blocks.extent(1));
  if (n_entries != n)
    fatal_error("The dimension of n_blocks is too incorrect", n_entries, init_name, module_name);
  if (index_blocks.extent(2) != n)
    fatal_error("The dimension of index_blocks is incorrect", idx_rows, init_name, module_name);

  // Tells the caller that the capacities may have changed, so that stores sized from them need new
  // storage. hamiltonian_reinit treats it as fatal.
  grew = false;
  // The capacity can grow but not shrink. A shorter index table keeps the present one, and
  // copy_block_lists fills the unused rows with 0.
  if (idx_rows > sd.max_n_blocks) {
    sd.max_n_blocks = static_cast<int>(idx_rows);
    cd_integer_2d(sd.block_index, "sd%block_index", init_name, module_name);
    ca_integer_2d(sd.block_index, 1, sd.max_n_blocks, 1, n, "sd%block_index", init_name, module_name);
    grew = true;
  }
  // Checked after a possible growth, so it compares with the capacity now in force.
  if (max_count(n_blocks) > sd.max_n_blocks)
    fatal_error("max(sd%n_blocks) > sd%max_n_blocks", -1, init_name, module_name);

  copy_block_lists(sd, n_blocks, index_blocks);
  major_sizes(sd);
  if (grew) {
    // The block tables have max_n_blocks rows, so a larger capacity needs new ones. Without growth
    // they are reused in place.
    release_block_tables(sd, init_name);
    allocate_block_tables(sd, init_name);
    // Must come before the fill, which compares the used lengths with these values.
    set_capacities(sd);
  }
  // Runs with or without growth, since a new partner order alone already moves the offsets.
  fill_block_tables(sd);
}

void sparse_1d_matrix_desc_reset(sparse_1d_matrix_desc_type& sd) {
  constexpr std::string_view proc = "sparse_1d_matrix_desc_reset";
  // The distributions belong to whoever handed them in (the box, the start-up);
  // the descriptor only lets go of its references to them.
  if (sd.row_block_dim.allocated()) matrix_desc_reset(sd);
  // Each release tests for allocation, so resetting an already empty descriptor does no harm.
  release_if(sd.n_blocks, "sd%n_blocks", proc);
  release_if(sd.block_index, "sd%block_index", proc);
  release_block_tables(sd, proc);
  sd.n_dim = 0;
  sd.l_n_dim = 0;
  sd.max_n_blocks = 0;
  sd.s_n_dim = 0;
  sd.u_n_dim = 0;
  sd.row_dist = nullptr;
  sd.col_dist = nullptr;
  // Runs after the distribution pointers are cleared, so that major_dist and minor_dist become
  // null as well instead of keeping the old addresses.
  sd.bind_aliases();
}

void s1dr_matrix_init_allocate(s1dr_matrix_type& mat, const matrix_desc_type& desc, const IntArray1& n_blocks,
                               const IntArray2& index_blocks, std::string_view orient) {
  // Sizes and distributions are taken from an existing dense descriptor; mat.sd must point to the
  // sparse descriptor that is to be filled.
  sparse_1d_matrix_desc_type& sd = *mat.sd;
  sparse_1d_matrix_desc_init(sd, desc.n_row, desc.n_col, *desc.row_dist, *desc.col_dist, desc.row_block_dim,
                             desc.col_block_dim, n_blocks, index_blocks, orient);
  // The major side is stored by local orbitals and the minor side by packed capacity; the
  // orientation decides which of them forms the rows.
  if (sd.orient == 'R')
    ca_real_2d(mat.mat, 1, sd.l_n_dim, 1, sd.s_n_dim, "mat%mat", "s1dr_matrix_init_allocate", module_name);
  else
    ca_real_2d(mat.mat, 1, sd.s_n_dim, 1, sd.l_n_dim, "mat%mat", "s1dr_matrix_init_allocate", module_name);
}

void s1dr_matrix_allocate_only(s1dr_matrix_type& mat) {
  // A different shape from s1dr_matrix_init_allocate: one column per local major item, holding its
  // blocks end to end as the ublock offsets describe.
  ca_real_2d(mat.mat, 1, mat.sd->u_n_dim, 1, mat.sd->major_dist->max_l_n, "mat%mat",
             "s1dr_matrix_allocate_only", module_name);
}

void s1dr_matrix_deallocate(s1dr_matrix_type& mat) {
  // Called without a test, unlike the dense releases, because the sparse reset itself skips what
  // is no longer allocated.
  sparse_1d_matrix_desc_reset(*mat.sd);
  cd_real_2d(mat.mat, "mat%mat", "s1dr_matrix_deallocate", module_name);
}

}  // namespace korv
