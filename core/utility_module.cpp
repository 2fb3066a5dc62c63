// Small general-purpose utilities shared by the whole program, and the keyword-file reader.
#include "core/utility_module.hpp"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "core/dlexlib.hpp"
#include "core/error_module.hpp"
#include "core/format_module.hpp"
#include "core/io_module.hpp"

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
    if (!in) return read_line(unit, line) ? LineRead::ok : LineRead::end;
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

// The search of one keyword over the records of a source.
KeywordResult search(RecordSource& src, std::string_view file_name, std::string_view keyword,
                     const KeywordChars& chars, char type, KeywordValues& values, int max_items,
                     std::optional<int> occurrence) {
  const std::string key = match_text(keyword.substr(0, std::min(keyword.size(), keyword_length)));
  int matches = 0;
  std::string pending;
  bool continued = false;
  std::string rec;
  while (true) {
    const LineRead r = src.next(rec);
    if (r == LineRead::error)
      fatal_error("Problem reading from file " + std::string(file_name) + " IO STATUS CODE = ", src.io_status,
                  "get_keyword", "utility_module");
    if (r == LineRead::end) break;  // a pending continuation is dropped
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
      const std::string blank_free = without_blanks(stmt);
      if (match_text(stmt).compare(0, key.size(), key) != 0) continue;
      if (type != 'K' && (blank_free.size() <= key.size() || blank_free[key.size()] != chars.assign))
        continue;
      ++matches;
      if (occurrence && matches != *occurrence) continue;
      if (type == 'K') return {keyword_found, 1};
      return take_value(stmt, chars, type, values, max_items);
    }
  }
  return {keyword_absent, 0};
}

bool known_type(char t) { return t == 'I' || t == 'F' || t == 'C' || t == 'S' || t == 'K' || t == 'L'; }

char upper_type(char t) { return (t >= 'a' && t <= 'z') ? static_cast<char>(t - 'a' + 'A') : t; }

}  // namespace

KeywordResult get_keyword(bool open_flag, std::string_view file_name, int unit, std::string_view keyword,
                          const KeywordChars& chars, char type, KeywordValues& values, int max_items,
                          std::optional<int> occurrence) {
  type = upper_type(type);
  if (!known_type(type)) return {keyword_bad_type, 0};
  if (!open_flag) {
    rewind_unit(unit);
    RecordSource src{nullptr, unit};
    return search(src, file_name, keyword, chars, type, values, max_items, occurrence);
  }
  const std::string name = without_blanks(file_name.substr(0, std::min(file_name.size(), record_length)));
  if (name.empty()) {
    write_line(err_unit, "File name for input is empty ...");
    return {keyword_file_error, 0};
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
    return {keyword_file_error, 0};
  }
  RecordSource src{&in};
  return search(src, file_name, keyword, chars, type, values, max_items, occurrence);
}

KeywordResult get_keyword(std::istream& in, std::string_view file_name, std::string_view keyword,
                          const KeywordChars& chars, char type, KeywordValues& values, int max_items,
                          std::optional<int> occurrence) {
  type = upper_type(type);
  if (!known_type(type)) return {keyword_bad_type, 0};
  in.clear();
  in.seekg(0, std::ios::beg);
  RecordSource src{&in};
  return search(src, file_name, keyword, chars, type, values, max_items, occurrence);
}

}  // namespace korv
