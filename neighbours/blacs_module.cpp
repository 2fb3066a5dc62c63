// Layout of dense matrices over a block-cyclic process grid (single-process form) and the eigen-solver
// workspaces.
#include "neighbours/blacs_module.hpp"

#include <cmath>
#include <string>

#include "core/allocate_module.hpp"
#include "core/error_module.hpp"

namespace korv {

namespace {

constexpr std::string_view module_name = "blacs_module";

[[noreturn]] void no_blacs(std::string_view procedure) {
  fatal_error("NO BLACS ...", -1, procedure, module_name);
}

}  // namespace

void init_blacs_distr(int m, int n, int mb, int nb, int /*i*/, std::string_view /*type*/,
                      blacs_distr_type& d) {
  constexpr std::string_view proc = "init_blacs_distr";
  if (mb <= 0 || nb <= 0)
    fatal_error("Block sizes must be positive: mb = " + std::to_string(mb) + ", nb = " + std::to_string(nb),
                mb <= 0 ? mb : nb, proc, module_name);
  d.nprow = 1;
  d.npcol = 1;
  d.m = m;
  d.n = n;
  d.mb = mb;
  d.nb = nb;
  d.m_blocks = m / mb;
  d.n_blocks = n / nb;
  d.desc.fill(0);
  d.lcwork = 0;
  d.lwork = 0;
  d.liwork = 0;
  // A record set up again gives up its old workspaces (released, so the
  // running allocation count stays right).
  if (d.cwork.allocated()) cd_complex_1d(d.cwork, "d%cwork", proc, module_name);
  if (d.work.allocated()) cd_real_1d(d.work, "d%work", proc, module_name);
}

void allocate_work_arrays(blacs_distr_type& d, char type) {
  constexpr std::string_view proc = "allocate_work_arrays";
  d.liwork = -1;
  if (type == 'c' || type == 'C') {
    d.lcwork = 5 * d.n;
    if (d.cwork.allocated()) cd_complex_1d(d.cwork, "d%cwork", proc, module_name);
    ca_complex_1d(d.cwork, 1, d.lcwork, "d%cwork", proc, module_name);
  } else {
    d.lcwork = -1;
  }
  d.lwork = 5 * d.n;
  if (d.work.allocated()) cd_real_1d(d.work, "d%work", proc, module_name);
  ca_real_1d(d.work, 1, d.lwork, "d%work", proc, module_name);
}

void set_proc_grid(int n_proc, int& nprow, int& npcol) {
  nprow = static_cast<int>(static_cast<float>(std::sqrt(static_cast<double>(n_proc))));
  if (nprow < 1) nprow = 1;
  while (n_proc % nprow != 0) --nprow;
  npcol = n_proc / nprow;
}

void alloc_matrix_bc_distr_r(RealArray2& mat, const blacs_distr_type& d) {
  ca_real_2d(mat, 1, d.m_blocks, 1, d.n_blocks, "mat", "alloc_matrix_bc_distr_r", module_name);
}

void alloc_matrix_bc_distr_c(ComplexArray2& mat, const blacs_distr_type& d) {
  ca_complex_2d(mat, 1, d.m_blocks, 1, d.n_blocks, "mat", "alloc_matrix_bc_distr_c", module_name);
}

int get_lwork(const blacs_distr_type& /*d*/) { return 0; }
int get_lcwork(const blacs_distr_type& /*d*/) { return 0; }
int get_liwork(const blacs_distr_type& /*d*/) { return 0; }

void reset_blacs_distr(blacs_distr_type& /*d*/) {}

void print_matrix_bc_distr_r(const RealArray2& /*mat*/, const blacs_distr_type& /*d*/, int /*unit*/) {
  no_blacs("print_matrix_bc_distr_r");
}
void print_matrix_bc_distr_c(const ComplexArray2& /*mat*/, const blacs_distr_type& /*d*/, int /*unit*/) {
  no_blacs("print_matrix_bc_distr_c");
}
void free_blacs_distr(blacs_distr_type& /*d*/) { no_blacs("free_blacs_distr"); }
void report_matrix_bc_distr(const blacs_distr_type& /*d*/) { no_blacs("report_matrix_bc_distr"); }

}  // namespace korv
