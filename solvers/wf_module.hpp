// A stand-alone holder of one set of real wave functions: creation, sizing, emptying and release.
#pragma once

#include <memory>
#include <optional>

#include "core/pdist_module.hpp"
#include "hamiltonian/matrix_module.hpp"

namespace korv {

/// One set of real wave functions, n_dim x n_states. The holder builds the
/// single-process layout of its coefficients itself, so it is created on the
/// heap and never copied.
struct wf_type {
  wf_type() = default;
  wf_type(const wf_type&) = delete;
  wf_type& operator=(const wf_type&) = delete;

  /// basis size: rows of the coefficients
  int n_dim = 0;
  /// number of states: columns
  int n_states = 0;
  /// the coefficients, one column per state, (n_dim, n_states)
  r_matrix_type coef;
  /// rows of coef on this process, blocks of 1
  pdist_type row_dist;
  /// columns of coef on this process, blocks of 1
  pdist_type col_dist;
  /// layout of coef
  matrix_desc_type desc;
};

/// Makes wf refer to a new holder; with both sizes given it is sized as by
/// wf_allocate, otherwise it stays empty (sizes 0, no storage).
void wf_create(std::unique_ptr<wf_type>& wf, std::optional<int> n_dim = std::nullopt,
               std::optional<int> n_states = std::nullopt);

/// Stores the sizes, lays coef out as n_dim x n_states and allocates it.
void wf_allocate(wf_type& wf, int n_dim, int n_states);

/// Sizes 0 and coef released with its layout (when it holds storage).
void wf_deallocate(wf_type& wf);

/// Releases coef (when it still holds storage) and the holder; wf is then empty.
void wf_destroy(std::unique_ptr<wf_type>& wf);

}  // namespace korv
