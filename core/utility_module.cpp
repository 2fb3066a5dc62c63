// Small general-purpose utilities shared by the whole program, and the keyword-file reader.
#include "core/utility_module.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <system_error>

#include "core/dlexlib.hpp"
#include "core/error_module.hpp"
#include "core/format_module.hpp"
#include "core/freemem.hpp"
#include "core/io_module.hpp"
#include "core/sched_module.hpp"

namespace korv {

// ===========================================================================
// Keyword files
// ===========================================================================

namespace {

constexpr std::size_t record_length = 500;
constexpr std::size_t keyword_length = 255;
constexpr char escape = '\\';

enum class LineRead { ok, end, error };

// Where the records of a keyword file come from: a stream or an open unit.
struct RecordSource {
  /// the stream, or nullptr to read the unit
  std::istream* in = nullptr;
  /// unit of the unit table, when there is no stream
  int unit = -1;
  /// I/O status of the last failed read, for the fatal report
  int io_status = 0;

  LineRead next(std::string& line) {
    if (!in) {
      errno = 0;
      if (read_line(unit, line)) return LineRead::ok;
      if (!unit_read_failed(unit)) return LineRead::end;
      io_status = errno != 0 ? errno : 1;
      return LineRead::error;
    }
    errno = 0;
    if (read_text_line(*in, line)) return LineRead::ok;
    if (in->bad()) {
      io_status = errno != 0 ? errno : 1;
      return LineRead::error;
    }
    return LineRead::end;
  }
};

std::string without_blanks(std::string_view s) {
  std::string t(s);
  strip(t, 'A');
  return t;
}

// Blank-free, upper-cased statement text used for keyword matching.
std::string match_text(std::string_view s) {
  std::string t = without_blanks(s);
  upper(t);
  return t;
}

// One record as the reader sees it: cut to the record length, tabs as blanks.
void normalise_record(std::string& rec) {
  if (rec.size() > record_length) rec.resize(record_length);
  for (char& c : rec)
    if (c == '\t') c = ' ';
}

// Removes leading blanks and the comment; the comment starts at the first
// comment character that is not escaped (a comment character in the first
// position makes the whole line a comment).
std::string line_without_comment(std::string_view text, char comment) {
  const std::size_t first = text.find_first_not_of(' ');
  if (first == std::string_view::npos) return {};
  std::string_view line = text.substr(first);
  if (line.front() == comment) return {};
  for (std::size_t k = 1; k < line.size(); ++k)
    if (line[k] == comment && line[k - 1] != escape) return std::string(line.substr(0, k));
  return std::string(line);
}

// Splits a line at its unescaped separators.
std::vector<std::string_view> statements(std::string_view line, char separator) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (std::size_t k = 0; k < line.size(); ++k) {
    if (line[k] == separator && (k == 0 || line[k - 1] != escape)) {
      out.push_back(line.substr(start, k - start));
      start = k + 1;
    }
  }
  out.push_back(line.substr(start));
  return out;
}

// The text after the first assignment character whose preceding text, blanks
// ignored, does not end in the escape character.
std::string value_text(std::string_view stmt, char assign) {
  for (std::size_t k = 0; k < stmt.size(); ++k) {
    if (stmt[k] != assign) continue;
    const int before = length(stmt.substr(0, k));
    if (before == 0 || stmt[static_cast<std::size_t>(before) - 1] != escape)
      return std::string(stmt.substr(k + 1));
  }
  return {};
}

// Number of backslashes that end a text (after its last non-blank character).
std::size_t trailing_escapes(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t k = static_cast<std::size_t>(length(text)); k > 0 && text[k - 1] == escape; --k) ++n;
  return n;
}

bool convert(std::string_view v, int& x) { return parse_free_int(v, x); }
bool convert(std::string_view v, double& x) { return parse_free_real(v, x); }
bool convert(std::string_view v, bool& x) { return parse_free_logical(v, x); }
bool convert(std::string_view v, std::complex<double>& x) {
  if (v.size() < 5 || v.front() != '(' || v.back() != ')') return false;
  const std::size_t comma = v.find(',');
  if (comma == std::string_view::npos) return false;
  double re = 0.0, im = 0.0;
  if (!parse_free_real(v.substr(1, comma - 1), re) ||
      !parse_free_real(v.substr(comma + 1, v.size() - comma - 2), im))
    return false;
  x = {re, im};
  return true;
}

// Reads the first m values of a typed value text, word by word; a word "r*v"
// gives r copies of v. Writes the destination only when all m values were read.
template <class T, class Vec>
bool read_values(std::string_view text, std::size_t m, Vec& dest) {
  std::vector<T> got;
  std::size_t p = 0;
  while (got.size() < m) {
    p = text.find_first_not_of(' ', p);
    if (p == std::string_view::npos) return false;
    std::size_t e = text.find(' ', p);
    if (e == std::string_view::npos) e = text.size();
    const std::string_view word = text.substr(p, e - p);
    p = e;
    int repeat = 1;
    std::string_view v = word;
    if (const std::size_t star = word.find('*'); star != std::string_view::npos) {
      if (!parse_free_int(word.substr(0, star), repeat) || repeat < 1) return false;
      v = word.substr(star + 1);
    }
    T x{};
    if (!convert(v, x)) return false;
    for (int k = 0; k < repeat && got.size() < m; ++k) got.push_back(x);
  }
  if (dest.size() < m) dest.resize(m);
  for (std::size_t k = 0; k < m; ++k) dest[k] = got[k];
  return true;
}

// Stores the value of the taken statement; returns the outcome.
KeywordResult take_value(std::string_view stmt, const KeywordChars& chars, char type, KeywordValues& values,
                         int max_items) {
  std::string value = value_text(stmt, chars.assign);
  if (type == 'S') {
    const std::string esc(1, escape);
    for (const char c : {chars.assign, chars.comment, chars.separator, escape}) {
      int mode = 1;
      replac(value, esc + c, std::string(1, c), mode, 0);
    }
    const int n = length(value);
    const int stored = (max_items > 0 && max_items <= n) ? max_items : n;
    values.sval = value.substr(0, static_cast<std::size_t>(stored));
    return {keyword_found, n};
  }
  const int count = nitems(std::string_view(value), type);
  if (count == 0) return {keyword_bad_value, 0};
  const std::size_t m = static_cast<std::size_t>((max_items > 0 && max_items <= count) ? max_items : count);
  bool ok = false;
  switch (type) {
    case 'I':
      ok = read_values<int>(value, m, values.ivals);
      break;
    case 'F':
      ok = read_values<double>(value, m, values.rvals);
      break;
    case 'C':
      ok = read_values<std::complex<double>>(value, m, values.cvals);
      break;
    case 'L':
      ok = read_values<bool>(value, m, values.lvals);
      break;
    default:
      break;
  }
  if (!ok) return {keyword_bad_value, 0};
  return {keyword_found, count};
}

// How a walk over the statements ended.
struct WalkEnd {
  /// a visit stopped the walk
  bool stopped = false;
  /// the file ended on a continuation: the text held back and the number of its last record
  std::string dangling;
  int dangling_line = 0;
};

// Calls visit(statement, line) for each non-blank statement of the records of
// a source, in file order, until it returns true; `line` is the number of the
// record the statement ends on.
template <class Visit>
WalkEnd walk_statements(RecordSource& src, std::string_view file_name, const KeywordChars& chars, Visit&& visit) {
  std::string pending;
  bool continued = false;
  std::string rec;
  int line_no = 0;
  while (true) {
    const LineRead r = src.next(rec);
    if (r == LineRead::error)
      fatal_error("Problem reading from file " + std::string(file_name) + "IO STATUS CODE = \n" +
                      std::string(file_name) + fmt("(a,i0,a)", ": line ", line_no + 1, ": ") +
                      system_reason(src.io_status),
                  src.io_status, "get_keyword", "utility_module");
    if (r == LineRead::end) {
      // A pending continuation is dropped.
      WalkEnd end;
      if (continued) {
        end.dangling = pending;
        end.dangling_line = line_no;
      }
      return end;
    }
    ++line_no;
    normalise_record(rec);
    std::string text = continued ? pending + rec : rec;
    if (text.size() > record_length) text.resize(record_length);
    continued = false;
    if (trailing_escapes(text) % 2 == 1) {
      pending = text.substr(0, static_cast<std::size_t>(length(text)) - 1);
      continued = true;
      continue;
    }
    const std::string line = line_without_comment(text, chars.comment);
    if (length(line) == 0) continue;
    for (const std::string_view stmt : statements(line, chars.separator)) {
      if (length(stmt) == 0) continue;
      if (visit(stmt, line_no)) return WalkEnd{true, {}, 0};
    }
  }
}

// The search of one keyword over the records of a source.
KeywordResult search(RecordSource& src, std::string_view file_name, std::string_view keyword,
                     const KeywordChars& chars, char type, KeywordValues& values, int max_items,
                     std::optional<int> occurrence) {
  const std::string key = match_text(keyword.substr(0, std::min(keyword.size(), keyword_length)));
  int matches = 0;
  KeywordResult result{keyword_absent, 0};
  walk_statements(src, file_name, chars, [&](std::string_view stmt, int line_no) {
    const std::string blank_free = without_blanks(stmt);
    if (match_text(stmt).compare(0, key.size(), key) != 0) return false;
    if (type != 'K' && (blank_free.size() <= key.size() || blank_free[key.size()] != chars.assign))
      return false;
    ++matches;
    if (occurrence && matches != *occurrence) return false;
    result = type == 'K' ? KeywordResult{keyword_found, 1} : take_value(stmt, chars, type, values, max_items);
    result.line = line_no;
    if (type != 'K') result.value = value_text(stmt, chars.assign);
    return true;
  });
  result.type = type;
  return result;
}

// What a value of each type looks like, for the report of an unreadable one.
std::string_view value_kind(char type) {
  switch (type) {
    case 'I':
      return "an integer from -2147483648 to 2147483647";
    case 'F':
      return "a finite real number";
    case 'C':
      return "a complex number (re,im) of finite reals";
    case 'L':
      return "a logical: T or F, .TRUE. or .FALSE. (upper case)";
    default:
      return "a value of its type";
  }
}

bool known_type(char t) { return t == 'I' || t == 'F' || t == 'C' || t == 'S' || t == 'K' || t == 'L'; }

char upper_type(char t) { return (t >= 'a' && t <= 'z') ? static_cast<char>(t - 'a' + 'A') : t; }

}  // namespace

void check_input_error(std::string_view keyword, const KeywordResult& result, std::string_view file,
                       std::string_view procedure, std::string_view module) {
  if (result.status == keyword_found || result.status == keyword_absent) return;
  std::string detail;
  if (result.status == keyword_bad_value) {
    std::string value = result.value;
    strip(value, 'B');
    if (value.size() > 80) value = value.substr(0, 77) + "...";
    detail = fmt("(a,i0,a)", "line ", result.line, ": the value \"") + value + "\" is not " +
             std::string(value_kind(result.type));
  } else if (result.status == keyword_file_error) {
    detail = "the file cannot be opened";
  } else {
    detail = "the value type " + std::string(1, result.type) + " is not one of I, F, C, S, K and L";
  }
  fatal_error("error reading keyword " + std::string(keyword) + " from file " + std::string(file) +
                  " error number \n" + detail,
              100LL * result.status + result.n_items, procedure, module);
}

KeywordResult get_keyword(bool open_flag, std::string_view file_name, int unit, std::string_view keyword,
                          const KeywordChars& chars, char type, KeywordValues& values, int max_items,
                          std::optional<int> occurrence) {
  type = upper_type(type);
  if (!known_type(type)) return {keyword_bad_type, 0, 0, type};
  if (!open_flag) {
    rewind_unit(unit);
    RecordSource src{nullptr, unit};
    return search(src, file_name, keyword, chars, type, values, max_items, occurrence);
  }
  const std::string name = without_blanks(file_name.substr(0, std::min(file_name.size(), record_length)));
  if (name.empty()) {
    write_line(err_unit, "File name for input is empty ...");
    return {keyword_file_error, 0, 0, type};
  }
  // The file is private to this call: the stream closes it on every return,
  // including a fatal read error.
  std::error_code ec;
  int io_status = 0;
  std::ifstream in;
  if (std::filesystem::is_directory(name, ec)) {
    io_status = EISDIR;
  } else {
    errno = 0;
    in.open(name);
    if (!in.is_open()) io_status = errno != 0 ? errno : 1;
  }
  if (io_status != 0) {
    write_free(err_unit, "Problem opening file ", name, " IOSTAT=", io_status);
    return {keyword_file_error, 0, 0, type};
  }
  RecordSource src{&in};
  return search(src, file_name, keyword, chars, type, values, max_items, occurrence);
}

KeywordResult get_keyword(std::istream& in, std::string_view file_name, std::string_view keyword,
                          const KeywordChars& chars, char type, KeywordValues& values, int max_items,
                          std::optional<int> occurrence) {
  type = upper_type(type);
  if (!known_type(type)) return {keyword_bad_type, 0, 0, type};
  in.clear();
  in.seekg(0, std::ios::beg);
  RecordSource src{&in};
  return search(src, file_name, keyword, chars, type, values, max_items, occurrence);
}

KeywordDangling for_each_keyword_statement(std::string_view file_name, int unit, const KeywordChars& chars,
                                           const std::function<void(std::string_view, int)>& visit) {
  rewind_unit(unit);
  RecordSource src{nullptr, unit};
  const WalkEnd end = walk_statements(src, file_name, chars, [&](std::string_view stmt, int line_no) {
    visit(stmt, line_no);
    return false;
  });
  rewind_unit(unit);
  return {end.dangling, end.dangling_line};
}

std::optional<std::string> statement_keyword(std::string_view statement, char assign) {
  const std::string blank_free = match_text(statement);
  const std::size_t k = blank_free.find(assign);
  if (k == std::string::npos) return std::nullopt;
  return blank_free.substr(0, k);
}

std::string keyword_match_text(std::string_view keyword) { return match_text(keyword); }

// ===========================================================================
// Numerical and vector utilities
// ===========================================================================

namespace {

constexpr std::string_view utility_module_name = "utility_module";

// Element (i, j) of a 3 x 3 matrix stored by columns.
constexpr std::size_t at3(int i, int j) { return static_cast<std::size_t>((i - 1) + 3 * (j - 1)); }

// Heapsort of a (with the positions p carried along when p is not empty),
// indices from 1 as in the classic formulation.
void heapsort(std::span<int> a, std::span<int> p) {
  const int n = static_cast<int>(a.size());
  if (n < 2) return;
  const bool carry = !p.empty();
  auto A = [&](int k) -> int& { return a[static_cast<std::size_t>(k - 1)]; };
  auto P = [&](int k) -> int& { return p[static_cast<std::size_t>(k - 1)]; };
  int l = n / 2 + 1;
  int ir = n;
  for (;;) {
    int t, tp = 0;
    if (l > 1) {
      --l;
      t = A(l);
      if (carry) tp = P(l);
    } else {
      t = A(ir);
      A(ir) = A(1);
      if (carry) {
        tp = P(ir);
        P(ir) = P(1);
      }
      if (--ir == 1) {
        A(1) = t;
        if (carry) P(1) = tp;
        return;
      }
    }
    int i = l;
    int j = 2 * l;
    while (j <= ir) {
      if (j < ir && A(j) < A(j + 1)) ++j;
      if (t < A(j)) {
        A(i) = A(j);
        if (carry) P(i) = P(j);
        i = j;
        j = 2 * j;
      } else {
        break;
      }
    }
    A(i) = t;
    if (carry) P(i) = tp;
  }
}

// Index of the interval of the table xa that holds x (bisection), with the
// checks of the spline evaluation.
void spline_interval(std::span<const double> xa, double x, std::string_view procedure, int& lo, int& hi) {
  const int n = static_cast<int>(xa.size());
  if (n < 2 || x < xa.front() || x > xa.back())
    fatal_error("X is out of bounds", -1, procedure, utility_module_name);
  lo = 1;
  hi = n;
  while (hi - lo > 1) {
    const int k = (hi + lo) / 2;
    if (xa[static_cast<std::size_t>(k - 1)] > x)
      hi = k;
    else
      lo = k;
  }
  // Two equal abscissas around x leave the spline undefined there.
  if (xa[static_cast<std::size_t>(hi - 1)] - xa[static_cast<std::size_t>(lo - 1)] == 0.0)
    fatal_error("Bad XA input.", -1, procedure, utility_module_name);
}

/// Largest number of steps of the bracket search; the step grows by the
/// golden ratio, so this spans far more than any meaningful search range.
constexpr int mnbrak_max_steps = 500;

}  // namespace

int iscan(int value, std::span<const int> array) {
  for (std::size_t k = 0; k < array.size(); ++k)
    if (array[k] == value) return static_cast<int>(k) + 1;
  return -1;
}

void ucase(std::string& string) { upper(string); }

void lcase(std::string& string) { lower(string); }

void isort(std::span<int> array) { heapsort(array, {}); }

void rsort(std::span<int> array, std::span<int> order) {
  std::vector<int> p(array.size());
  for (std::size_t k = 0; k < p.size(); ++k) p[k] = static_cast<int>(k) + 1;
  heapsort(array, p);
  for (std::size_t k = 0; k < order.size() && k < p.size(); ++k) order[k] = p[k];
}

int free_mem() { return cfree_mem(); }

namespace {

/// Whether any of the n reals from p is an infinity or a NaN: the exponent
/// bits all set. An integer test, so that the loop runs in vector registers.
bool any_non_finite(const double* p, std::int64_t n) {
  constexpr std::uint64_t exponent = 0x7ff0000000000000ULL;
  std::uint64_t hits = 0;
  for (std::int64_t i = 0; i < n; ++i) hits |= (std::bit_cast<std::uint64_t>(p[i]) & exponent) == exponent;
  return hits != 0;
}

/// Column of element e (from 0) of an upper triangle stored column after
/// column: j with j (j + 1) / 2 <= e < (j + 1) (j + 2) / 2.
std::int64_t triangle_column(std::int64_t e) {
  auto j = static_cast<std::int64_t>((std::sqrt(8.0 * static_cast<double>(e) + 1.0) - 1.0) / 2.0);
  while (j > 0 && j * (j + 1) / 2 > e) --j;
  while ((j + 1) * (j + 2) / 2 <= e) ++j;
  return j;
}

/// first_non_finite_upper on `reals` reals per element.
std::array<int, 2> first_non_finite_reals(const double* a, int n, std::int64_t ld, int reals) {
  // The lowest column-major position found: each range holds the elements
  // of the triangle in order, so this is the one a scan in order finds first.
  std::atomic<std::int64_t> first{std::numeric_limits<std::int64_t>::max()};
  const std::int64_t n_upper = static_cast<std::int64_t>(n) * (n + 1) / 2;
  for_each_memory_range(n_upper, 8.0 * reals, [&](std::int64_t e0, std::int64_t e1) {
    for (std::int64_t e = e0; e < e1;) {
      const std::int64_t j = triangle_column(e);
      const std::int64_t i0 = e - j * (j + 1) / 2, i1 = std::min(j + 1, i0 + (e1 - e));
      const double* col = a + j * ld * reals;
      if (any_non_finite(col + i0 * reals, (i1 - i0) * reals)) {
        std::int64_t i = i0;
        while (!any_non_finite(col + i * reals, reals)) ++i;
        const std::int64_t at = j * n + i;
        std::int64_t seen = first.load();
        while (at < seen && !first.compare_exchange_weak(seen, at)) {
        }
        return;
      }
      e += i1 - i0;
    }
  });
  const std::int64_t at = first.load();
  if (at == std::numeric_limits<std::int64_t>::max()) return {0, 0};
  return {static_cast<int>(at % n) + 1, static_cast<int>(at / n) + 1};
}

}  // namespace

std::array<int, 2> first_non_finite_upper(const double* a, int n, std::int64_t ld) {
  return first_non_finite_reals(a, n, ld, 1);
}

std::array<int, 2> first_non_finite_upper(const std::complex<double>* a, int n, std::int64_t ld) {
  return first_non_finite_reals(reinterpret_cast<const double*>(a), n, ld, 2);
}

void cross_product(std::span<double, 3> c, std::span<const double, 3> a, std::span<const double, 3> b) {
  const double c1 = a[1] * b[2] - a[2] * b[1];
  const double c2 = a[2] * b[0] - a[0] * b[2];
  const double c3 = a[0] * b[1] - a[1] * b[0];
  c[0] = c1;
  c[1] = c2;
  c[2] = c3;
}

double abs_vector(std::span<const double, 3> v) { return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]); }

double det_2by2_val(double a, double b, double c, double d) { return a * d - b * c; }

double det_2by2(std::span<const double, 4> m) { return m[0] * m[3] - m[1] * m[2]; }

double det_3by3(std::span<const double, 9> m) {
  auto e = [&](int i, int j) { return m[at3(i, j)]; };
  return e(1, 1) * det_2by2_val(e(2, 2), e(2, 3), e(3, 2), e(3, 3)) -
         e(1, 2) * det_2by2_val(e(2, 1), e(2, 3), e(3, 1), e(3, 3)) +
         e(1, 3) * det_2by2_val(e(2, 1), e(2, 2), e(3, 1), e(3, 2));
}

void inverse_matrix_3by3(std::span<double, 9> inv, std::span<const double, 9> a) {
  auto e = [&](int i, int j) { return a[at3(i, j)]; };
  const double det = det_3by3(a);
  // |det| is at most the product of the column lengths (Hadamard); a ratio at
  // round-off level means the columns are linearly dependent.
  double hadamard = 1.0;
  for (int j = 1; j <= 3; ++j)
    hadamard *= std::sqrt(e(1, j) * e(1, j) + e(2, j) * e(2, j) + e(3, j) * e(3, j));
  const double singular_ratio = 8.0 * std::numeric_limits<double>::epsilon();
  if (!std::isfinite(det) || det == 0.0 || std::fabs(det) <= singular_ratio * hadamard)
    fatal_error("singular 3x3 matrix, determinant " + fmt("(a)", det) + ", has no inverse", -1,
                "inverse_matrix_3by3", utility_module_name);
  double c[9];
  c[at3(1, 1)] = det_2by2_val(e(2, 2), e(2, 3), e(3, 2), e(3, 3));
  c[at3(1, 2)] = -det_2by2_val(e(1, 2), e(1, 3), e(3, 2), e(3, 3));
  c[at3(1, 3)] = det_2by2_val(e(1, 2), e(1, 3), e(2, 2), e(2, 3));
  c[at3(2, 1)] = -det_2by2_val(e(2, 1), e(2, 3), e(3, 1), e(3, 3));
  c[at3(2, 2)] = det_2by2_val(e(1, 1), e(1, 3), e(3, 1), e(3, 3));
  c[at3(2, 3)] = -det_2by2_val(e(1, 1), e(1, 3), e(2, 1), e(2, 3));
  c[at3(3, 1)] = det_2by2_val(e(2, 1), e(2, 2), e(3, 1), e(3, 2));
  c[at3(3, 2)] = -det_2by2_val(e(1, 1), e(1, 2), e(3, 1), e(3, 2));
  c[at3(3, 3)] = det_2by2_val(e(1, 1), e(1, 2), e(2, 1), e(2, 2));
  for (std::size_t k = 0; k < 9; ++k) {
    const double v = c[k] / det;
    if (!std::isfinite(v))
      fatal_error("singular 3x3 matrix, determinant " + fmt("(a)", det) + ", has no inverse", -1,
                  "inverse_matrix_3by3", utility_module_name);
    c[k] = v;
  }
  // inv may be the same storage as a: written only after every cofactor is formed.
  for (std::size_t k = 0; k < 9; ++k) inv[k] = c[k];
}

void spline(std::span<const double> x, std::span<const double> y, double yp1, double ypn,
            std::span<double> y2, double* x_min, double* x_max) {
  const int n = static_cast<int>(x.size());
  if (n < 2 || y.size() < x.size() || y2.size() < x.size())
    fatal_error("a spline needs at least two points and as many values", n, "spline", utility_module_name);
  auto X = [&](int k) { return x[static_cast<std::size_t>(k - 1)]; };
  auto Y = [&](int k) { return y[static_cast<std::size_t>(k - 1)]; };
  auto Y2 = [&](int k) -> double& { return y2[static_cast<std::size_t>(k - 1)]; };
  std::vector<double> u(static_cast<std::size_t>(n - 1));
  auto U = [&](int k) -> double& { return u[static_cast<std::size_t>(k - 1)]; };
  const double huge_slope = static_cast<double>(0.99e30f);
  if (yp1 > huge_slope) {
    Y2(1) = 0.0;
    U(1) = 0.0;
  } else {
    Y2(1) = -0.5;
    U(1) = (3.0 / (X(2) - X(1))) * ((Y(2) - Y(1)) / (X(2) - X(1)) - yp1);
  }
  for (int k = 2; k <= n - 1; ++k) {
    const double sig = (X(k) - X(k - 1)) / (X(k + 1) - X(k - 1));
    const double p = sig * Y2(k - 1) + 2.0;
    Y2(k) = (sig - 1.0) / p;
    U(k) = (6.0 * ((Y(k + 1) - Y(k)) / (X(k + 1) - X(k)) - (Y(k) - Y(k - 1)) / (X(k) - X(k - 1))) /
                (X(k + 1) - X(k - 1)) -
            sig * U(k - 1)) /
           p;
  }
  double qn = 0.0, un = 0.0;
  if (ypn <= huge_slope) {
    qn = 0.5;
    un = (3.0 / (X(n) - X(n - 1))) * (ypn - (Y(n) - Y(n - 1)) / (X(n) - X(n - 1)));
  }
  Y2(n) = (un - qn * U(n - 1)) / (qn * Y2(n - 1) + 1.0);
  for (int k = n - 1; k >= 1; --k) Y2(k) = Y2(k) * Y2(k + 1) + U(k);
  if (x_min) *x_min = *std::min_element(x.begin(), x.end());
  if (x_max) *x_max = *std::max_element(x.begin(), x.end());
}

namespace {

// The spline value at x and, when dy is given, its derivative.
void spline_eval(std::span<const double> xa, std::span<const double> ya, std::span<const double> y2a,
                 double x, double& y, double* dy, std::string_view procedure) {
  int lo = 0, hi = 0;
  spline_interval(xa, x, procedure, lo, hi);
  const std::size_t l = static_cast<std::size_t>(lo - 1), h_ = static_cast<std::size_t>(hi - 1);
  const double h = xa[h_] - xa[l];
  const double a = (xa[h_] - x) / h;
  const double b = (x - xa[l]) / h;
  y = a * ya[l] + b * ya[h_] + ((a * a * a - a) * y2a[l] + (b * b * b - b) * y2a[h_]) * (h * h) / 6.0;
  if (dy)
    *dy = (ya[h_] - ya[l]) / h - (3.0 * a * a - 1.0) / 6.0 * h * y2a[l] +
          (3.0 * b * b - 1.0) / 6.0 * h * y2a[h_];
}

}  // namespace

void splint(std::span<const double> xa, std::span<const double> ya, std::span<const double> y2a, double x,
            double& y) {
  spline_eval(xa, ya, y2a, x, y, nullptr, "splint");
}

void splintd(std::span<const double> xa, std::span<const double> ya, std::span<const double> y2a, double x,
             double& y, double& dy) {
  spline_eval(xa, ya, y2a, x, y, &dy, "splintd");
}

void mnbrak(double& ax, double& bx, double& cx, double& fa, double& fb, double& fc,
            const LineFunction& func) {
  constexpr double gold = 1.618034;
  constexpr double glimit = 100.0;
  constexpr double tiny = 1.0e-20;
  auto sign = [](double m, double s) { return s >= 0.0 ? std::fabs(m) : -std::fabs(m); };
  fa = func(ax);
  fb = func(bx);
  if (fb > fa) {
    std::swap(ax, bx);
    std::swap(fa, fb);
  }
  cx = bx + gold * (bx - ax);
  fc = func(cx);
  int steps = 0;
  while (fb >= fc) {
    if (++steps > mnbrak_max_steps || !std::isfinite(cx) || !std::isfinite(fc))
      fatal_error("no minimum bracketed: the function does not rise in the search direction", steps, "mnbrak",
                  utility_module_name);
    const double r = (bx - ax) * (fb - fc);
    const double q = (bx - cx) * (fb - fa);
    double u = bx - ((bx - cx) * q - (bx - ax) * r) / (2.0 * sign(std::max(std::fabs(q - r), tiny), q - r));
    const double ulim = bx + glimit * (cx - bx);
    double fu;
    if ((bx - u) * (u - cx) > 0.0) {
      fu = func(u);
      if (fu < fc) {
        ax = bx;
        fa = fb;
        bx = u;
        fb = fu;
        return;
      }
      if (fu > fb) {
        cx = u;
        fc = fu;
        return;
      }
      u = cx + gold * (cx - bx);
      fu = func(u);
    } else if ((cx - u) * (u - ulim) > 0.0) {
      fu = func(u);
      if (fu < fc) {
        bx = cx;
        cx = u;
        u = cx + gold * (cx - bx);
        fb = fc;
        fc = fu;
        fu = func(u);
      }
    } else if ((u - ulim) * (ulim - cx) >= 0.0) {
      u = ulim;
      fu = func(u);
    } else {
      u = cx + gold * (cx - bx);
      fu = func(u);
    }
    ax = bx;
    bx = cx;
    cx = u;
    fa = fb;
    fb = fc;
    fc = fu;
  }
}

double golden(double ax, double bx, double cx, const LineFunction& func, double tol, double& xmin) {
  // The two weights sum to exactly 1, so that every new point is a convex
  // combination of two points of the bracket and stays inside it (weights of
  // 0.61803399 and 0.38196602 overshoot by 1e-8 of the abscissa, and a search
  // to a tolerance of that size can leave the bracket and never end).
  constexpr double r = 0.61803399;
  constexpr double c = 1.0 - r;
  double x0 = ax, x1, x2, x3 = cx;
  if (std::fabs(cx - bx) > std::fabs(bx - ax)) {
    x1 = bx;
    x2 = bx + c * (cx - bx);
  } else {
    x2 = bx;
    x1 = bx - c * (bx - ax);
  }
  double f1 = func(x1);
  double f2 = func(x2);
  // A minimum at 0 leaves the relative tolerance no scale: the bracket then
  // shrinks until no representable point lies inside it, and the search ends
  // when a step no longer narrows it.
  double width = std::numeric_limits<double>::infinity();
  while (std::fabs(x3 - x0) > tol * (std::fabs(x1) + std::fabs(x2)) && std::fabs(x3 - x0) < width) {
    width = std::fabs(x3 - x0);
    if (f2 < f1) {
      x0 = x1;
      x1 = x2;
      x2 = r * x1 + c * x3;
      f1 = f2;
      f2 = func(x2);
    } else {
      x3 = x2;
      x2 = x1;
      x1 = r * x2 + c * x0;
      f2 = f1;
      f1 = func(x1);
    }
  }
  if (f1 < f2) {
    xmin = x1;
    return f1;
  }
  xmin = x2;
  return f2;
}

}  // namespace korv
