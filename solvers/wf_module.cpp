// A stand-alone holder of one set of real wave functions: creation, sizing, emptying and release.
#include "solvers/wf_module.hpp"

#include "core/types_module.hpp"

namespace korv {

namespace {

/// Releases the coefficients (with their layout) when they hold storage.
void release_coef(wf_type& wf) {
  if (!wf.coef.mat.allocated()) return;
  r_matrix_deallocate(wf.coef);  // resets the layout too
  pdist_deallocate(wf.row_dist);
  pdist_deallocate(wf.col_dist);
}

}  // namespace

void wf_create(std::unique_ptr<wf_type>& wf, std::optional<int> n_dim, std::optional<int> n_states) {
  wf = std::make_unique<wf_type>();
  if (n_dim && n_states) wf_allocate(*wf, *n_dim, *n_states);
}

void wf_allocate(wf_type& wf, int n_dim, int n_states) {
  if (wf.coef.mat.allocated()) wf_deallocate(wf);
  wf.n_dim = n_dim;
  wf.n_states = n_states;
  pdist_init(wf.row_dist, n_dim, 1, 1, 0, "bl");
  pdist_init(wf.col_dist, n_states, 1, 1, 0, "bl");
  IntArray1 rows(n_dim), cols(n_states);
  rows.fill(1);
  cols.fill(1);
  matrix_desc_init(wf.desc, n_dim, n_states, wf.row_dist, wf.col_dist, rows, cols);
  wf.coef.desc = &wf.desc;
  r_matrix_allocate_only(wf.coef);
}

void wf_deallocate(wf_type& wf) {
  wf.n_dim = 0;
  wf.n_states = 0;
  release_coef(wf);
}

void wf_destroy(std::unique_ptr<wf_type>& wf) {
  if (!wf) return;
  release_coef(*wf);
  wf.reset();
}

}  // namespace korv
