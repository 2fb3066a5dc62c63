// Products of the matrices stored in the Hamiltonian record (H, S and their imaginary parts) with
// blocks of vectors, on plain arrays, single vectors and the dense matrix records.
#pragma once

#include <string_view>

#include "core/types_module.hpp"
#include "hamiltonian/matrix_module.hpp"

namespace korv {

struct ham_type;

// ---------------------------------------------------------------------------
// Cores: add into their outputs; only the rows of this process's ions change.
// M is one of the record's block stores (h_ab, im_h_ab, s_ab, im_s_ab) or any
// array of the same layout. Each call writes one timing line.
// ---------------------------------------------------------------------------

/// y1 += alpha M x1 and, when x2 is given (with y2), y2 += beta M x2.
void hs_psi_r(const ham_type& ham, const RealArray2& m, const RealArray2& x1, RealArray2& y1,
              double alpha = 1.0, const RealArray2* x2 = nullptr, RealArray2* y2 = nullptr,
              double beta = 1.0);
/// The same for complex vectors; M, alpha and beta are real, so each part of
/// y receives M times the same part of x.
void hs_psi_c(const ham_type& ham, const RealArray2& m, const ComplexArray2& x1, ComplexArray2& y1,
              double alpha = 1.0, const ComplexArray2* x2 = nullptr, ComplexArray2* y2 = nullptr,
              double beta = 1.0);
/// y1 += M x1 - w1 and, when x2 is given, y2 += M x2 - w2 (one Chebyshev step).
void hs_psi_cheby_r(const ham_type& ham, const RealArray2& m, const RealArray2& x1, const RealArray2& w1,
                    RealArray2& y1, const RealArray2* x2 = nullptr, const RealArray2* w2 = nullptr,
                    RealArray2* y2 = nullptr);
void hs_psi_cheby_c(const ham_type& ham, const RealArray2& m, const ComplexArray2& x1,
                    const ComplexArray2& w1, ComplexArray2& y1, const ComplexArray2* x2 = nullptr,
                    const ComplexArray2* w2 = nullptr, ComplexArray2* y2 = nullptr);

// ---------------------------------------------------------------------------
// Wrappers on arrays: the output is cleared first, so they give the product
// alone. `part` empty, "R" or "r" takes the real store, any other first
// character the imaginary one.
// ---------------------------------------------------------------------------

/// y := H x with h_ab (or im_h_ab).
void h_psi_rmat(RealArray2& y, const ham_type& ham, const RealArray2& x, std::string_view part = "");
/// y := S x with s_ab (or im_s_ab).
void s_psi_rmat(RealArray2& y, const ham_type& ham, const RealArray2& x, std::string_view part = "");
/// Complex vectors: y := H x with one real store.
void h_psi_cmat(ComplexArray2& y, const ham_type& ham, const ComplexArray2& x, std::string_view part = "");
void s_psi_cmat(ComplexArray2& y, const ham_type& ham, const ComplexArray2& x, std::string_view part = "");
/// One vector: y := H x (length of x).
void h_psi_one(RealArray1& y, const ham_type& ham, const RealArray1& x, std::string_view part = "");
/// One vector: y := S x.
void s_psi_one(RealArray1& y, const ham_type& ham, const RealArray1& x, std::string_view part = "");
/// y := M x with the given store.
void hs_psi_rmat(RealArray2& y, const ham_type& ham, const RealArray2& m, const RealArray2& x);
void hs_psi_cmat(ComplexArray2& y, const ham_type& ham, const RealArray2& m, const ComplexArray2& x);
/// y := H x - w (one Chebyshev step from zero).
void h_psi_cheby_rmat(const ham_type& ham, const RealArray2& x, const RealArray2& w, RealArray2& y,
                      std::string_view part = "");
/// Complex vectors: y := (H_re + i H_im) x - w.
void h_psi_cheby_cmat(const ham_type& ham, const ComplexArray2& x, const ComplexArray2& w, ComplexArray2& y);

// ---------------------------------------------------------------------------
// Wrappers on the matrix records; the output storage is cleared first.
// ---------------------------------------------------------------------------

/// hpsi := H_re psi.
void h_psi_rpsi(r_matrix_type& hpsi, const ham_type& ham, const r_matrix_type& psi);
/// hpsi := S_re psi.
void s_psi_rpsi(r_matrix_type& hpsi, const ham_type& ham, const r_matrix_type& psi);
/// hpsi := (H_re + i H_im) psi on split storage: rmat = H_re psi_re - H_im psi_im, imat = H_re psi_im + H_im
/// psi_re. A psi without an imaginary part (real eigenvectors of the zone centre, where H is
/// real) gives rmat = H_re psi_re, and imat, when hpsi has one, zero.
void h_psi_ripsi(ri_matrix_type& hpsi, const ham_type& ham, const ri_matrix_type& psi);
/// The same with S.
void s_psi_ripsi(ri_matrix_type& hpsi, const ham_type& ham, const ri_matrix_type& psi);
/// y := H_re x - w.
void h_psi_cheby_rpsi(const ham_type& ham, const r_matrix_type& x, const r_matrix_type& w, r_matrix_type& y);
/// y := (H_re + i H_im) x - w on split storage.
void h_psi_cheby_ripsi(const ham_type& ham, const ri_matrix_type& x, const ri_matrix_type& w,
                       ri_matrix_type& y);
/// hpsi := (H_re + i H_im) psi on complex storage.
void h_psi_cpsi(c_matrix_type& hpsi, const ham_type& ham, const c_matrix_type& psi);
/// hpsi := (S_re + i S_im) psi on complex storage.
void s_psi_cpsi(c_matrix_type& hpsi, const ham_type& ham, const c_matrix_type& psi);
/// y := (H_re + i H_im) x - w on complex storage.
void h_psi_cheby_cpsi(const ham_type& ham, const c_matrix_type& x, const c_matrix_type& w, c_matrix_type& y);

// ---------------------------------------------------------------------------
// Derivative products for one atom (see dx_psi): dpsi(:, :, d) holds twice the
// off-site derivative blocks of the atom's row applied to x, d = x, y, z.
// ---------------------------------------------------------------------------

/// With dh_ab, plus the on-site derivatives dh_aa when the model has
/// environment-dependent on-site energies.
void dh_psi_fast(RealArray3& dpsi, const ham_type& ham, const RealArray2& x, int atom);
/// With ds_ab; no on-site terms.
void ds_psi_fast(RealArray3& dpsi, const ham_type& ham, const RealArray2& x, int atom);

}  // namespace korv
