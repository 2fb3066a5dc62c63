// Polynomial fits of the force and stress tests: the linear least-squares fit over LAPACK and the
// polynomial toolkit built on it.
#include "dynamics/fitpoly.hpp"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <limits>
#include <string>
#include <string_view>

#include "core/allocate_module.hpp"
#include "core/error_module.hpp"
#include "core/format_module.hpp"
#include "core/lapack_module.hpp"
#include "dynamics/line_min_module.hpp"

namespace korv {

namespace {

constexpr std::string_view module_name = "fitpoly";

/// Singular values below this fraction of the largest one, times the larger
/// dimension of the system, count as zero (the usual numerical-rank bound of
/// a matrix known to working precision). The columns are scaled to unit
/// length first, so a system is declared rank deficient only when it is so
/// whatever the units of the data.
constexpr double rank_rcond = std::numeric_limits<double>::epsilon();

/// The arrays of one least-squares solve, released when it ends.
struct lfit_workspace {
  lfit_workspace() = default;
  lfit_workspace(const lfit_workspace&) = delete;
  lfit_workspace& operator=(const lfit_workspace&) = delete;
  ~lfit_workspace() { release(); }

  /// design matrix, column-scaled, overwritten by dgelsd, (n, m)
  RealArray2 design;
  /// right-hand side y, solution in its first m elements, (max(n, m))
  RealArray1 rhs;
  /// length of each column of the design matrix, (m)
  RealArray1 scale;
  /// singular values, (min(n, m))
  RealArray1 sv;
  /// basis functions at one point, (m)
  RealArray1 basis;
  /// dgelsd workspaces, (lwork) and (liwork)
  RealArray1 work;
  IntArray1 iwork;
  /// size of the system the arrays were made for; 0 before the first fit
  int n = 0, m = 0;

  void prepare(int n_points, int m_coef) {
    if (n_points == n && m_coef == m) return;
    constexpr std::string_view proc = "lfit";
    release();
    ca_real_2d(design, 1, n_points, 1, m_coef, "lfit%design", proc, module_name);
    ca_real_1d(rhs, 1, std::max(n_points, m_coef), "lfit%rhs", proc, module_name);
    ca_real_1d(scale, 1, m_coef, "lfit%scale", proc, module_name);
    ca_real_1d(sv, 1, std::min(n_points, m_coef), "lfit%sv", proc, module_name);
    ca_real_1d(basis, 1, m_coef, "lfit%basis", proc, module_name);

    // Workspace query.
    double work_size = 0.0;
    int iwork_size = 0, rank = 0;
    const int info = lapack_gelsd(n_points, m_coef, design.data(), rhs.data(), std::max(n_points, m_coef),
                                  sv.data(), rank_rcond, rank, &work_size, -1, &iwork_size);
    if (info != 0)
      fatal_error("dgelsd workspace query failed, info = " + std::to_string(info), info, proc, module_name);
    ca_real_1d(work, 1, std::max(1, static_cast<int>(work_size)), "lfit%work", proc, module_name);
    ca_integer_1d(iwork, 1, std::max(1, iwork_size), "lfit%iwork", proc, module_name);
    n = n_points;
    m = m_coef;
  }

  void release() {
    constexpr std::string_view proc = "lfit";
    if (design.allocated()) cd_real_2d(design, "lfit%design", proc, module_name);
    if (rhs.allocated()) cd_real_1d(rhs, "lfit%rhs", proc, module_name);
    if (scale.allocated()) cd_real_1d(scale, "lfit%scale", proc, module_name);
    if (sv.allocated()) cd_real_1d(sv, "lfit%sv", proc, module_name);
    if (basis.allocated()) cd_real_1d(basis, "lfit%basis", proc, module_name);
    if (work.allocated()) cd_real_1d(work, "lfit%work", proc, module_name);
    if (iwork.allocated()) cd_integer_1d(iwork, "lfit%iwork", proc, module_name);
    n = m = 0;
  }
};

[[noreturn]] void rank_deficient(int n, int m, int rank) {
  fatal_error("Least-squares fit of " + std::to_string(n) + " points to " + std::to_string(m) +
                  " coefficients is rank deficient (rank " + std::to_string(rank) +
                  "): too few distinct abscissas for the degree",
              rank, "lfit", module_name);
}

}  // namespace

double lfit(int n, const RealArray1& x, const RealArray1& y, int m, RealArray1& a, lfit_basis funcs) {
  constexpr std::string_view proc = "lfit";
  TraceScope trace(proc, module_name);
  assert(m >= 1 && a.lbound(1) == 1 && a.ubound(1) >= m);
  assert(n >= 0 && (n == 0 || (x.ubound(1) >= n && y.ubound(1) >= n)));
  if (n < m) rank_deficient(n, m, n);
  for (int i = 1; i <= n; ++i)
    if (!std::isfinite(x(i)) || !std::isfinite(y(i)))
      fatal_error("Least-squares fit: data point " + std::to_string(i) +
                      " is not finite (x = " + free_str(x(i)) + ", y = " + free_str(y(i)) + ")",
                  i, proc, module_name);

  lfit_workspace ws;
  ws.prepare(n, m);
  for (int i = 1; i <= n; ++i) {
    funcs(x(i), ws.basis, m);
    for (int j = 1; j <= m; ++j) ws.design(i, j) = ws.basis(j);
    ws.rhs(i) = y(i);
  }
  for (int j = 1; j <= m; ++j) {
    double s = 0.0;
    for (int i = 1; i <= n; ++i) s += ws.design(i, j) * ws.design(i, j);
    s = std::sqrt(s);
    // A zero column stays as it is; the rank test below reports it.
    ws.scale(j) = s > 0.0 ? s : 1.0;
    for (int i = 1; i <= n; ++i) ws.design(i, j) /= ws.scale(j);
  }

  const double rcond = rank_rcond * std::max(n, m);
  int rank = 0;
  const int info = lapack_gelsd(n, m, ws.design.data(), ws.rhs.data(), std::max(n, m), ws.sv.data(), rcond,
                                rank, ws.work.data(), static_cast<int>(ws.work.size()), ws.iwork.data());
  if (info < 0) fatal_error("dgelsd: illegal argument " + std::to_string(-info), info, proc, module_name);
  if (info > 0)
    fatal_error("dgelsd: the singular value decomposition did not converge (" + std::to_string(info) +
                    " off-diagonal elements)",
                info, proc, module_name);
  if (rank < m) rank_deficient(n, m, rank);

  for (int j = 1; j <= m; ++j) a(j) = ws.rhs(j) / ws.scale(j);

  double chi2 = 0.0;
  for (int i = 1; i <= n; ++i) {
    funcs(x(i), ws.basis, m);
    double fit = 0.0;
    for (int j = 1; j <= m; ++j) fit += a(j) * ws.basis(j);
    chi2 += (y(i) - fit) * (y(i) - fit);
  }
  return chi2;
}

double fitpoly(int n, const RealArray1& x, const RealArray1& y, int degree, RealArray1& a, RealArray1& da) {
  TraceScope trace("fitpoly", module_name);
  const int m = degree + 1;
  assert(degree >= 0 && da.lbound(1) == 1 && da.ubound(1) >= m);
  const double chi2 = lfit(n, x, y, m, a, poly);
  derivatepoly(a, m, da);
  da(m) = 0.0;
  return chi2;
}

double evalpoly(const RealArray1& c, double x, int n) {
  return evalpoly_c(std::span<const double>(c.ptr(1), static_cast<std::size_t>(c.ubound(1))), x, n);
}

double evalpoly_c(std::span<const double> c, double x, int n) {
  const std::size_t used = static_cast<std::size_t>(std::max(n, 1));
  assert(used <= c.size());
  return poly(x, c.first(used));
}

void derivatepoly(const RealArray1& a, int n, RealArray1& da) {
  for (int j = 2; j <= n; ++j) da(j - 1) = static_cast<double>(j - 1) * a(j);
}

void poly(double x, RealArray1& p, int np) {
  if (np < 1) return;
  p(1) = 1.0;
  for (int j = 2; j <= np; ++j) p(j) = p(j - 1) * x;
}

}  // namespace korv
