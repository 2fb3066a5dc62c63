// Descriptors of block-distributed dense matrices and of block-sparse matrices, and the matrix
// records that pair a descriptor with storage.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/pdist_module.hpp"
#include "core/types_module.hpp"

namespace korv {

// ===========================================================================
// Dense block-distributed matrices
// ===========================================================================

/// Layout of a dense matrix whose rows and columns come in blocks, one block
/// per item of a process distribution; each process stores the blocks of its
/// own items, column-major in local order. Indices and offsets count from 1.
struct matrix_desc_type {
  /// distribution of the row blocks over the processes (referenced, never owned)
  const pdist_type* row_dist = nullptr;
  /// distribution of the column blocks (referenced, never owned)
  const pdist_type* col_dist = nullptr;
  /// global number of rows, as given
  int n_row = 0;
  /// global number of columns, as given
  int n_col = 0;
  /// rows held by this process: sum of the local row block sizes
  int l_n_row = 0;
  /// columns held by this process
  int l_n_col = 0;
  /// row extent of the storage that the allocate_only operations create
  int n_row_alloc = 0;
  /// column extent of the storage that the allocate_only operations create
  int n_col_alloc = 0;
  /// rows of each block, by global block number, (n of row_dist)
  IntArray1 row_block_dim;
  /// columns of each block, (n of col_dist)
  IntArray1 col_block_dim;
  /// global index of the first row of each block, (n of row_dist)
  IntArray1 row_block_offset;
  /// global index of the first column of each block, (n of col_dist)
  IntArray1 col_block_offset;
  /// rows of each local row block, (l_n of row_dist)
  IntArray1 lrow_block_dim;
  /// columns of each local column block, (l_n of col_dist)
  IntArray1 lcol_block_dim;
  /// local index of the first row of each local block, (l_n of row_dist)
  IntArray1 lrow_block_offset;
  /// local index of the first column of each local block, (l_n of col_dist)
  IntArray1 lcol_block_offset;
};

/// Real dense matrix on a descriptor.
struct r_matrix_type {
  /// the layout (not owned; may be shared by several records)
  matrix_desc_type* desc = nullptr;
  /// local storage, (n_row_alloc, n_col_alloc)
  RealArray2 mat;
};

/// Complex dense matrix held as its real and imaginary parts.
struct ri_matrix_type {
  /// the layout (not owned; may be shared by several records)
  matrix_desc_type* desc = nullptr;
  /// real part, (n_row_alloc, n_col_alloc)
  RealArray2 rmat;
  /// imaginary part, (n_row_alloc, n_col_alloc)
  RealArray2 imat;
};

/// Complex dense matrix.
struct c_matrix_type {
  /// the layout (not owned; may be shared by several records)
  matrix_desc_type* desc = nullptr;
  /// local storage, (n_row_alloc, n_col_alloc)
  ComplexArray2 mat;
};

/// Fills `desc` for an n_row x n_col matrix whose row and column blocks follow
/// the two distributions (referenced, not copied); the block sizes (at least n
/// entries of their distribution, from index 1) are copied.
void matrix_desc_init(matrix_desc_type& desc, int n_row, int n_col, const pdist_type& row_dist,
                      const pdist_type& col_dist, const IntArray1& row_block_dim,
                      const IntArray1& col_block_dim);

/// New block sizes for an initialised descriptor whose block counts stay: the
/// global tables and the local sizes are recomputed.
void matrix_desc_reinit(matrix_desc_type& desc, const IntArray1& row_block_dim,
                        const IntArray1& col_block_dim);

/// Zeroes the sizes and releases the tables of the descriptor; the references
/// to the distributions are kept (the distributions themselves are untouched).
void matrix_desc_reset(matrix_desc_type& desc);

/// Allocate the storage of a record with the allocation extents of its descriptor.
void r_matrix_allocate_only(r_matrix_type& mat);
void ri_matrix_allocate_only(ri_matrix_type& mat);
void c_matrix_allocate_only(c_matrix_type& mat);

/// matrix_desc_init on the record's descriptor, then allocate (l_n_row, l_n_col).
void r_matrix_init_allocate(r_matrix_type& mat, int n_row, int n_col, const pdist_type& row_dist,
                            const pdist_type& col_dist, const IntArray1& row_block_dim,
                            const IntArray1& col_block_dim);
void ri_matrix_init_allocate(ri_matrix_type& mat, int n_row, int n_col, const pdist_type& row_dist,
                             const pdist_type& col_dist, const IntArray1& row_block_dim,
                             const IntArray1& col_block_dim);
void c_matrix_init_allocate(c_matrix_type& mat, int n_row, int n_col, const pdist_type& row_dist,
                            const pdist_type& col_dist, const IntArray1& row_block_dim,
                            const IntArray1& col_block_dim);

/// Release the storage of a record. The shared descriptor is reset by the
/// first release that finds it still initialised; later releases of records
/// on the same descriptor leave it alone.
void r_matrix_deallocate(r_matrix_type& mat);
void ri_matrix_deallocate(ri_matrix_type& mat);
void c_matrix_deallocate(c_matrix_type& mat);

// ===========================================================================
// Block-sparse matrices
// ===========================================================================

/// Name of one integer table of the general descriptor part, chosen by the
/// orientation of a block-sparse descriptor (major or minor side). Behaves as
/// the table itself: alias(i) is its element i.
struct int_table_alias {
  /// the table referred to (a member of the same descriptor)
  IntArray1* table = nullptr;

  int& operator()(std::int64_t i) const { return (*table)(i); }
  IntArray1& operator*() const { return *table; }
  IntArray1* operator->() const { return table; }
};

/// Block-sparse matrix stored block by block along its major dimension: each
/// major item (an atom) keeps a short list of partner minor items, and only
/// those blocks are stored. Every stored block is found by table lookup in
/// three layouts: unrolled (all elements of an item's blocks one after
/// another), packed (the minor indices of its blocks one after another) and
/// dense (the block's place in the full matrix). The general part comes first,
/// so the descriptor serves wherever a general descriptor is expected.
struct sparse_1d_matrix_desc_type : matrix_desc_type {
  /// 'R': the major dimension is the row dimension; 'C': the column dimension
  char orient = 'R';
  /// global size of the major dimension: the sum of all major block sizes
  int n_dim = 0;
  /// size of the major dimension held by this process
  int l_n_dim = 0;
  /// capacity: most blocks of one major item; leading extent of the block tables
  int max_n_blocks = 0;
  /// capacity of the packed layout of one major item: max_n_blocks x largest block size
  int s_n_dim = 0;
  /// capacity of the unrolled layout of one major item: largest block size x s_n_dim
  int u_n_dim = 0;
  /// row_dist for 'R', col_dist for 'C' (not owned)
  const pdist_type* major_dist = nullptr;
  /// the other distribution (not owned)
  const pdist_type* minor_dist = nullptr;
  /// size of each major item: row_block_dim for 'R', col_block_dim for 'C'
  int_table_alias major_block_dim;
  /// size of each minor item: the other block-size table
  int_table_alias minor_block_dim;
  /// first global index of each major item: row_block_offset for 'R', col_block_offset for 'C'
  int_table_alias block_offset;
  /// first global index of each minor item: the other offset table
  int_table_alias minor_block_offset;
  /// size of each major item under its short name (same table as major_block_dim)
  int_table_alias block_dim;
  /// number of stored blocks of each major item, (n of major_dist)
  IntArray1 n_blocks;
  /// global minor item of block k of major item i, 0 past n_blocks(i), (max_n_blocks, n of major_dist)
  IntArray2 block_index;
  /// minor size of block k of item i, (max_n_blocks, n of major_dist)
  IntArray2 pblock_dim;
  /// first position of block k in the packed layout of item i, (max_n_blocks, n of major_dist)
  IntArray2 pblock_offset;
  /// number of elements of block k of item i, (max_n_blocks, n of major_dist)
  IntArray2 ublock_dim;
  /// first position of block k in the unrolled layout of item i, (max_n_blocks, n of major_dist)
  IntArray2 ublock_offset;
  /// minor size of block k of item i (equal to pblock_dim), (max_n_blocks, n of major_dist)
  IntArray2 sblock_dim;
  /// first minor index of block k in the dense matrix, (max_n_blocks, n of major_dist)
  IntArray2 sblock_offset;

  sparse_1d_matrix_desc_type() { bind_aliases(); }
  /// Copies and moves rebind the aliases to the tables of the new descriptor.
  sparse_1d_matrix_desc_type(const sparse_1d_matrix_desc_type& o);
  sparse_1d_matrix_desc_type& operator=(const sparse_1d_matrix_desc_type& o);
  sparse_1d_matrix_desc_type(sparse_1d_matrix_desc_type&& o) noexcept;
  sparse_1d_matrix_desc_type& operator=(sparse_1d_matrix_desc_type&& o) noexcept;
  ~sparse_1d_matrix_desc_type() = default;

  /// Points the aliases and the two distribution references at the side that
  /// `orient` selects.
  void bind_aliases();
};

/// Real block-sparse matrix on a descriptor.
struct s1dr_matrix_type {
  /// the descriptor (not owned)
  sparse_1d_matrix_desc_type* sd = nullptr;
  /// storage, packed or unrolled layout
  RealArray2 mat;
};

/// Fills the block-sparse descriptor: the general part from the sizes, the two
/// distributions (referenced) and the block sizes, then the block lists
/// (n_blocks(i) blocks of major item i with partners index_blocks(1..n_blocks(i), i))
/// and the six block tables. The row count of index_blocks becomes the
/// capacity max_n_blocks. Only the first character of `orient` is read ('R' or
/// 'r' gives rows as the major side, anything else columns).
void sparse_1d_matrix_desc_init(sparse_1d_matrix_desc_type& sd, int n_row, int n_col,
                                const pdist_type& row_dist, const pdist_type& col_dist,
                                const IntArray1& row_block_dim, const IntArray1& col_block_dim,
                                const IntArray1& n_blocks, const IntArray2& index_blocks,
                                std::string_view orient);

/// New block lists for an initialised descriptor (same distributions and block
/// sizes). `grew` is set when the capacity had to grow to the row count of
/// index_blocks; the capacity never shrinks. Entries of block_index past an
/// item's new block count are cleared.
void sparse_1d_matrix_desc_reinit(sparse_1d_matrix_desc_type& sd, const IntArray1& n_blocks,
                                  const IntArray2& index_blocks, bool& grew);

/// Releases the tables of the descriptor and zeroes its sizes. The process
/// distributions it refers to belong to their owners and are left untouched.
void sparse_1d_matrix_desc_reset(sparse_1d_matrix_desc_type& sd);

/// sparse_1d_matrix_desc_init on mat.sd with the sizes, distributions and block
/// sizes of `desc`, then storage in the packed layout: (l_n_dim, s_n_dim) for
/// 'R', (s_n_dim, l_n_dim) for 'C'.
void s1dr_matrix_init_allocate(s1dr_matrix_type& mat, const matrix_desc_type& desc, const IntArray1& n_blocks,
                               const IntArray2& index_blocks, std::string_view orient);

/// Storage in the unrolled layout of the Hamiltonian stores: (u_n_dim, max_l_n of major_dist).
void s1dr_matrix_allocate_only(s1dr_matrix_type& mat);

/// Resets the descriptor and releases the storage.
void s1dr_matrix_deallocate(s1dr_matrix_type& mat);

}  // namespace korv
