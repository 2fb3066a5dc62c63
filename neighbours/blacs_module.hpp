// Layout of dense matrices over a block-cyclic process grid (single-process form) and the eigen-solver
// workspaces.
#pragma once

#include <array>
#include <string_view>

#include "core/types_module.hpp"

namespace korv {

/// Block-cyclic layout of one dense matrix and the workspaces of the dense
/// eigen-solver calls that use it.
struct blacs_distr_type {
  /// rows of the process grid; 1
  int nprow = 0;
  /// columns of the process grid; 1
  int npcol = 0;
  /// global number of matrix rows
  int m = 0;
  /// global number of matrix columns
  int n = 0;
  /// row block size
  int mb = 0;
  /// column block size
  int nb = 0;
  /// m div mb
  int m_blocks = 0;
  /// n div nb
  int n_blocks = 0;
  /// descriptor of the distributed matrix; all 0, (9)
  std::array<int, 9> desc{};
  /// length of cwork: 0 until allocate_work_arrays, then 5 n, or -1 without complex workspace
  int lcwork = 0;
  /// length of work: 0 until allocate_work_arrays, then 5 n
  int lwork = 0;
  /// length of an integer workspace: 0 until allocate_work_arrays, then -1 (none exists)
  int liwork = 0;
  /// complex workspace of the eigen-solver, (1 .. lcwork)
  ComplexArray1 cwork;
  /// real workspace of the eigen-solver, (1 .. lwork)
  RealArray1 work;
};

/// Records an m x n matrix in blocks of mb x nb on a 1 x 1 grid; i and type
/// are ignored; workspaces are released and their lengths set to 0.
void init_blacs_distr(int m, int n, int mb, int nb, int i, std::string_view type, blacs_distr_type& d);
/// (Re)allocates the workspaces: with type 'c' or 'C' cwork of 5 n complex
/// elements (lcwork = -1 otherwise), always work of 5 n reals; liwork = -1.
void allocate_work_arrays(blacs_distr_type& d, char type);
/// Squarest process grid nprow x npcol with nprow <= npcol.
void set_proc_grid(int n_proc, int& nprow, int& npcol);
/// Allocates mat with m_blocks rows and n_blocks columns (guarded, "mat").
void alloc_matrix_bc_distr_r(RealArray2& mat, const blacs_distr_type& d);
void alloc_matrix_bc_distr_c(ComplexArray2& mat, const blacs_distr_type& d);
/// Workspace-size getters of the distributed library: 0 in this form.
int get_lwork(const blacs_distr_type& d);
int get_lcwork(const blacs_distr_type& d);
int get_liwork(const blacs_distr_type& d);
/// Does nothing.
void reset_blacs_distr(blacs_distr_type& d);
/// These need a real process grid and stop the run ("NO BLACS ...").
[[noreturn]] void print_matrix_bc_distr_r(const RealArray2& mat, const blacs_distr_type& d, int unit);
[[noreturn]] void print_matrix_bc_distr_c(const ComplexArray2& mat, const blacs_distr_type& d, int unit);
[[noreturn]] void free_blacs_distr(blacs_distr_type& d);
[[noreturn]] void report_matrix_bc_distr(const blacs_distr_type& d);

}  // namespace korv
