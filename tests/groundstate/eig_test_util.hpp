// Test support: a k-point set and an eigen-state record built from plain numbers, in a scratch
// directory with the run files open.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "groundstate/eig_state_module.hpp"
#include "run_files.hpp"
#include "structure/kpt_module.hpp"

namespace korv::test {

/// A fixture owning a k-point set and one eigen-state record, with "OUTKORV",
/// "ERRKORV" and "timings" open in a scratch directory.
class EigStateTest : public RunFilesTest {
 protected:
  /// Builds the k-point set (weights as given) and the record. The k-vectors
  /// lie off the zone centre, (0.1 k, 0, 0), so that every eigenvector has an
  /// imaginary part, or, with `gamma`, are all zero (eigenvectors held real).
  void make(int n_dim, int n_states, double n_electrons, const std::vector<double>& weights, double sigma,
            bool non_orthogonal = false, char vectors = 'V', bool gamma = false) {
    kpt = std::make_unique<kpt_type>();
    kpt_allocate(*kpt, static_cast<int>(weights.size()));
    for (int k = 1; k <= kpt->n; ++k) {
      kpt->weight(k) = weights[static_cast<std::size_t>(k - 1)];
      for (int c = 1; c <= 3; ++c) kpt->k(c, k) = c == 1 && !gamma ? 0.1 * k : 0.0;
    }
    kpt->sigma = sigma;
    es = std::make_unique<eig_state_type>();
    eig_state_allocate(*es, n_dim, n_states, n_electrons, 2, 4, non_orthogonal, vectors, *kpt);
  }

  /// Sets the eigenvalues of k-point k (ascending, n_states of them).
  void set_levels(int k, const std::vector<double>& e) {
    ASSERT_EQ(static_cast<int>(e.size()), es->n_states);
    for (int i = 1; i <= es->n_states; ++i) es->en_i(i, k) = e[static_cast<std::size_t>(i - 1)];
  }

  /// Electrons per spin held by the occupations.
  double electrons_per_spin() const {
    double n = 0.0;
    for (int k = 1; k <= kpt->n; ++k)
      for (int i = 1; i <= es->n_states; ++i) n += kpt->weight(k) * es->occ(i, k);
    return n;
  }

  std::unique_ptr<kpt_type> kpt;
  std::unique_ptr<eig_state_type> es;
};

}  // namespace korv::test
