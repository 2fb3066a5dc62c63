// Small general-purpose utilities shared by the whole program, and the keyword-file reader.
#pragma once

#include <array>
#include <complex>
#include <cstdint>
#include <functional>
#include <istream>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korv {

// ===========================================================================
// Keyword files
// ===========================================================================
//
// A keyword file is read record by record (at most 500 characters each; tabs
// count as blanks, a trailing carriage return is dropped). A record ending in
// an odd number of backslashes continues on the next one. Leading blanks are
// ignored, a comment runs from an unescaped comment character to the end of
// the line, and unescaped separators split a line into statements. A
// statement "keyword = value" matches a keyword regardless of blanks and case.

/// Special characters of a keyword file (the backslash is always the escape).
struct KeywordChars {
  /// assignment character
  char assign = '=';
  /// comment character
  char comment = '!';
  /// statement separator
  char separator = ';';
};

/// Destinations of a keyword lookup; only the one of the requested type is
/// written, and only when the lookup succeeds. For the arrays the first m
/// elements are written (the vector grows to m when shorter, later elements
/// keep their values, so a caller can preset defaults).
struct KeywordValues {
  /// integers, type I, (m)
  std::vector<int> ivals;
  /// reals, type F, (m)
  std::vector<double> rvals;
  /// complex numbers, type C, (m)
  std::vector<std::complex<double>> cvals;
  /// logicals, type L, (m)
  std::vector<bool> lvals;
  /// text value after escape replacement, type S, at most max_items characters
  std::string sval;
};

/// Status codes of a keyword lookup.
inline constexpr int keyword_found = 0;
inline constexpr int keyword_file_error = 2;
inline constexpr int keyword_absent = 3;
inline constexpr int keyword_bad_type = 4;
inline constexpr int keyword_bad_value = 5;

/// Outcome of a keyword lookup.
struct KeywordResult {
  /// keyword_found, keyword_file_error, keyword_absent, keyword_bad_type or keyword_bad_value
  int status = keyword_found;
  /// I, F, C, L: items counted; S: length of the value; K: 1; 0 when nothing was stored
  int n_items = 0;
  /// number (from 1) of the record on which the taken statement ends; 0 when none was taken
  int line = 0;
  /// type of the lookup, upper case
  char type = ' ';
  /// value text of the taken statement as the file has it, for messages; empty when none was taken
  std::string value{};
};

/// Looks up `keyword` in a keyword file and stores the value of its first (or
/// occurrence-th) statement as `type`: I integers, F reals, C complex, L
/// logicals, S one text, K a block keyword that only has to be present (case
/// of the type ignored). At most `max_items` values (characters for S) are
/// stored, all when it is 0 or less; n_items is not reduced by it.
///
/// With `open_flag` the file `file_name` is opened for this call and closed on
/// every return; otherwise `unit` is an open unit of the unit table, which is
/// rewound first and, after a block keyword is found, stays positioned after
/// the record holding the statement, so the caller can read the block's lines.
/// A read error of the file is fatal.
KeywordResult get_keyword(bool open_flag, std::string_view file_name, int unit, std::string_view keyword,
                          const KeywordChars& chars, char type, KeywordValues& values, int max_items,
                          std::optional<int> occurrence = std::nullopt);

/// A lookup status other than found and absent is fatal: "error reading
/// keyword <keyword> from file <file> error number " with the number 100
/// times the status plus the item count, followed by a line naming the line
/// of the statement, its value and the kind of value the lookup asked for.
void check_input_error(std::string_view keyword, const KeywordResult& result, std::string_view file,
                       std::string_view procedure, std::string_view module);

/// The same lookup on a seekable text stream, which is rewound first and, after
/// a block keyword is found, stays positioned after its record. `file_name`
/// only names the text in messages.
KeywordResult get_keyword(std::istream& in, std::string_view file_name, std::string_view keyword,
                          const KeywordChars& chars, char type, KeywordValues& values, int max_items,
                          std::optional<int> occurrence = std::nullopt);

/// A continuation left open at the end of a keyword file.
struct KeywordDangling {
  /// the text held back for the continuation (empty when there is none)
  std::string text;
  /// number (from 1) of the last record, 0 when there is no continuation
  int line = 0;
};

/// Calls visit(statement, line) for every non-blank statement of the keyword
/// file open on `unit`, in file order, with the rules of get_keyword (records,
/// continuations, comments, separators); `line` is the number (from 1) of the
/// record the statement ends on. The unit is rewound before and after. A read
/// error of the file is fatal. Returns the continuation that the end of the
/// file left open, which get_keyword drops.
KeywordDangling for_each_keyword_statement(std::string_view file_name, int unit, const KeywordChars& chars,
                                           const std::function<void(std::string_view, int)>& visit);

/// The keyword a statement assigns, as get_keyword matches it: the text before
/// the first assignment character, blanks removed and upper-cased; none when
/// the statement holds no assignment character.
std::optional<std::string> statement_keyword(std::string_view statement, char assign);

/// A keyword as statements are matched against it: blanks removed, upper-cased.
std::string keyword_match_text(std::string_view keyword);

// ===========================================================================
// Numerical and vector utilities
// ===========================================================================
//
// 3 x 3 matrices are nine reals stored by columns, element (row i, column j)
// at position (i - 1) + 3 (j - 1); a 3-vector is three reals. A std::array
// converts to these spans directly, a column of an Array or a matrix view
// through std::span<double, 3>(pointer, 3).

/// Position (from 1) of the first element equal to `value`; -1 when there is
/// none (also for an empty array).
int iscan(int value, std::span<const int> array);

/// Upper-cases the string in place.
void ucase(std::string& string);
/// Lower-cases the string in place.
void lcase(std::string& string);

/// Sorts the array in place into ascending order (heapsort).
void isort(std::span<int> array);

/// The same heapsort; order(k) receives the position (from 1) before sorting
/// of the element that ends at position k, for k up to the length of order.
void rsort(std::span<int> array, std::span<int> order = {});

/// Kilobytes of the largest block one allocation can obtain now (at most
/// 1,000,000).
int free_mem();

/// Row and column (from 1) of the first element, in column order, of the
/// upper triangle (diagonal included) of the n x n column-major matrix a
/// (leading dimension ld, real or complex) that is not finite, or {0, 0} when
/// every one is; the columns are scanned in ranges on the run's threads.
std::array<int, 2> first_non_finite_upper(const double* a, int n, std::int64_t ld);
std::array<int, 2> first_non_finite_upper(const std::complex<double>* a, int n, std::int64_t ld);

/// c = a x b.
void cross_product(std::span<double, 3> c, std::span<const double, 3> a, std::span<const double, 3> b);

/// Euclidean length of v.
double abs_vector(std::span<const double, 3> v);

/// a d - b c.
double det_2by2_val(double a, double b, double c, double d);

/// Determinant of a 2 x 2 matrix stored by columns.
double det_2by2(std::span<const double, 4> m);

/// Determinant of a 3 x 3 matrix (expansion along the first row).
double det_3by3(std::span<const double, 9> m);

/// inv = adj(a) / det(a). A singular matrix (a determinant at round-off level
/// of the product of the column lengths, or an inverse that is not finite) is
/// fatal.
void inverse_matrix_3by3(std::span<double, 9> inv, std::span<const double, 9> a);

/// Second derivatives y2 of the cubic spline through (x(k), y(k)), x
/// ascending, n >= 2. An end slope above 0.99e30 gives a natural end there.
/// The optional outputs receive the smallest and the largest element of x.
void spline(std::span<const double> x, std::span<const double> y, double yp1, double ypn,
            std::span<double> y2, double* x_min = nullptr, double* x_max = nullptr);

/// Value y at x of the spline that spline() built; x outside the table or two
/// equal abscissas around x are fatal.
void splint(std::span<const double> xa, std::span<const double> ya, std::span<const double> y2a, double x,
            double& y);

/// As splint, and dy the derivative of the spline at x.
void splintd(std::span<const double> xa, std::span<const double> ya, std::span<const double> y2a, double x,
             double& y, double& dy);

/// Function of one real for the line searches.
using LineFunction = std::function<double(double)>;

/// From ax and bx, searches downhill for a bracket ax, bx, cx with bx between
/// ax and cx, f(bx) not above f(ax) and below f(cx); fa, fb, fc are the values
/// there. A search that finds no bracket within its step limit (a function
/// that never rises in the search direction) is fatal.
void mnbrak(double& ax, double& bx, double& cx, double& fa, double& fb, double& fc, const LineFunction& func);

/// Golden-section search for the minimum inside the bracket ax, bx, cx to the
/// relative tolerance tol (or until a step no longer narrows the bracket, as
/// for a minimum at 0); xmin receives the abscissa found, the result is
/// func(xmin).
double golden(double ax, double bx, double cx, const LineFunction& func, double tol, double& xmin);

}  // namespace korv
