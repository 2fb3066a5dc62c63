// Small general-purpose utilities shared by the whole program, and the keyword-file reader.
#pragma once

#include <complex>
#include <istream>
#include <optional>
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

/// The same lookup on a seekable text stream, which is rewound first and, after
/// a block keyword is found, stays positioned after its record. `file_name`
/// only names the text in messages.
KeywordResult get_keyword(std::istream& in, std::string_view file_name, std::string_view keyword,
                          const KeywordChars& chars, char type, KeywordValues& values, int max_items,
                          std::optional<int> occurrence = std::nullopt);

}  // namespace korv
