// The Hamiltonian record: the block pattern of H(k) and S(k) from the neighbour lists, the block
// stores of H, S and their derivatives for one k-point, and the free-atom reference energy.
#include "hamiltonian/hamiltonian_module.hpp"

#include <algorithm>
#include <string>

#include "core/allocate_module.hpp"
#include "core/error_module.hpp"
#include "core/io_module.hpp"
#include "core/mpi_module.hpp"
#include "core/pdist_module.hpp"
#include "model/tb_model_module.hpp"
#include "structure/ao_module.hpp"
#include "structure/ions_module.hpp"

namespace korv {

namespace {

constexpr std::string_view module_name = "hamiltonian_module";

/// The block pattern of the current neighbour lists: n_blocks(i) = 1 + list
/// length, block_index(1, i) = i, then the neighbours in list order, 0 after.
/// The row count is the capacity 1 + ub_n_nn; a longer list is fatal.
void build_pattern(const ions_type& ions, IntArray1& n_blocks, IntArray2& block_index,
                   std::string_view proc) {
  const int n = ions.total_n_ions, cap = ions.ub_n_nn + 1;
  ca_integer_1d(n_blocks, 1, n, "n_blocks", proc, module_name);
  ca_integer_2d(block_index, 1, cap, 1, n, "block_index", proc, module_name);
  for (int i = 1; i <= n; ++i) {
    const nn_list_type& list = ions.nn_list(i);
    for (int k = 1; k <= cap; ++k) block_index(k, i) = 0;
    n_blocks(i) = list.n + 1;
    block_index(1, i) = i;
    if (list.n > ions.ub_n_nn) fatal_error("ions%nn_list(i)%n_nn > ions%ub_n_nn", list.n, proc, module_name);
    for (int k = 1; k <= list.n; ++k) block_index(k + 1, i) = list.index(k);
  }
}

/// A real-part block store of rows x m (x 3), left unset: both twins of
/// every builder clear the whole store before they write its blocks, and
/// nothing reads it before a builder has filled it, so its memory is first
/// touched by the builder (or, for a store a run never builds, never). The
/// imaginary stores start unset as well: the real twins leave them as they
/// are and the complex dense copies read them after a real build, so the
/// first store build of either twin clears those of H and S, and the first
/// derivative build those of the derivatives (the force step builds none,
/// reading row buffers instead).
void store_2d(RealArray2& a, int rows, int m, std::string_view name, std::string_view proc) {
  ca_array_unset<double, 2>(a, {1, 1}, {rows, m}, name, proc, module_name);
}
void store_3d(RealArray3& a, int rows, int m, std::string_view name, std::string_view proc) {
  ca_array_unset<double, 3>(a, {1, 1, 1}, {rows, m, 3}, name, proc, module_name);
}

template <class A>
void release_if(A& a, std::string_view name, std::string_view proc) {
  if (a.allocated()) cd_array(a, name, proc, module_name);
}

}  // namespace

void hamiltonian_init(ham_type& ham, const ions_type& ions, const tb_model_type& model,
                      const pdist_type& row_pdist, bool store, bool imaginary) {
  constexpr std::string_view proc = "hamiltonian_init";
  TraceScope trace(proc, module_name);
  ham.model = &model;

  if (!model.classical_only) {
    const int n = ions.total_n_ions;
    IntArray1 block_dim, n_blocks;
    IntArray2 block_index;
    ca_integer_1d(block_dim, 1, n, "block_dim", proc, module_name);
    int n_dim = 0;
    for (int i = 1; i <= n; ++i) {
      block_dim(i) = ao_get_no_type(model.param(ions.type(i)).ao_i);
      n_dim += block_dim(i);
    }
    build_pattern(ions, n_blocks, block_index, proc);

    sparse_1d_matrix_desc_init(ham.desc, n_dim, n_dim, row_pdist, ions.pdist, block_dim, block_dim, n_blocks,
                               block_index, "R");
    cd_integer_1d(block_dim, "block_dim", proc, module_name);
    cd_integer_1d(n_blocks, "n_blocks", proc, module_name);
    cd_integer_2d(block_index, "block_index", proc, module_name);

    const pdist_type& major = *ham.desc.major_dist;
    int m = 0;
    for (int p = 0; p < major.n_proc; ++p) m = std::max(m, major.l_n_on_pe(p));
    const int u = ham.desc.u_n_dim, s = ham.desc.s_n_dim;

    if (store) {
      store_2d(ham.h_ab, u, m, "ham%h_ab", proc);
      if (imaginary) store_2d(ham.im_h_ab, u, m, "ham%im_h_ab", proc);
    } else {
      ham.h_ab = RealArray2();
      ham.im_h_ab = RealArray2();
    }
    if (model.non_orthogonal) {
      if (store) {
        store_2d(ham.s_ab, u, m, "ham%s_ab", proc);
        store_3d(ham.ds_ab, u, m, "ham%ds_ab", proc);
        if (imaginary) {
          store_2d(ham.im_s_ab, u, m, "ham%im_s_ab", proc);
          store_3d(ham.im_ds_ab, u, m, "ham%im_ds_ab", proc);
        }
      } else {
        ham.s_ab = RealArray2();
        ham.im_s_ab = RealArray2();
        ham.ds_ab = RealArray3();
        ham.im_ds_ab = RealArray3();
      }
      ham.u_ab = ComplexArray2();
    }
    store_3d(ham.dh_ab, u, m, "ham%dh_ab", proc);
    if (imaginary) store_3d(ham.im_dh_ab, u, m, "ham%im_dh_ab", proc);
    ham.im_store_cleared = false;
    ham.im_grad_cleared = false;
    if (model.env_onsite) store_3d(ham.dh_aa, s, m, "ham%dh_aa", proc);

    if (debug >= 2) {
      write_free(stdout_unit, "pdist_print");
      const int unit = 80 + my_proc;
      if (open_debug_unit(unit, "pdist")) {
        pdist_print(major, unit);
        close_unit(unit);
      }
      pdist_print(major, stdout_unit);
    }
  }

  ham.e_ref = 0.0;
  for (int s = 1; s <= ions.n_species; ++s)
    ham.e_ref += static_cast<double>(ions.n_ions(s)) * model.e_atom(s);
}

void hamiltonian_reinit(ham_type& ham, const ions_type& ions) {
  constexpr std::string_view proc = "hamiltonian_reinit";
  TraceScope trace(proc, module_name);
  if (ham.model->classical_only) return;

  IntArray1 n_blocks;
  IntArray2 block_index;
  build_pattern(ions, n_blocks, block_index, proc);
  bool grew = false;
  sparse_1d_matrix_desc_reinit(ham.desc, n_blocks, block_index, grew);
  cd_integer_1d(n_blocks, "n_blocks", proc, module_name);
  cd_integer_2d(block_index, "block_index", proc, module_name);

  if (grew) fatal_error("hamiltonian has to be reallocated, shouldn't happen!", -1, proc, module_name);
  if (ham.h_ab.allocated() && ham.h_ab.extent(1) != ham.desc.u_n_dim)
    fatal_error("Inconsistency size(ham%h_ab) /= ham%desc%u_n_dim", ham.h_ab.extent(1), proc, module_name);
}

void hamiltonian_free(ham_type& ham) {
  constexpr std::string_view proc = "hamiltonian_free";
  TraceScope trace(proc, module_name);
  // Only what the record holds is released: a record built without stores or
  // for a classical model has fewer arrays. The distributions stay with
  // their owners.
  if (ham.desc.n_blocks.allocated()) sparse_1d_matrix_desc_reset(ham.desc);
  release_if(ham.h_ab, "ham%h_ab", proc);
  release_if(ham.im_h_ab, "ham%im_h_ab", proc);
  release_if(ham.dh_aa, "ham%dh_aa", proc);
  release_if(ham.dh_ab, "ham%dh_ab", proc);
  release_if(ham.im_dh_ab, "ham%im_dh_ab", proc);
  release_if(ham.u_ab, "ham%u_ab", proc);
  release_if(ham.s_ab, "ham%s_ab", proc);
  release_if(ham.im_s_ab, "ham%im_s_ab", proc);
  release_if(ham.ds_ab, "ham%ds_ab", proc);
  release_if(ham.im_ds_ab, "ham%im_ds_ab", proc);
}

}  // namespace korv
