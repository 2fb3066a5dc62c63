// Test helpers: regular expressions (the ECMAScript grammar of std::regex) matched against lines of
// the program's files, compiled in one support unit so that the test units do not each build the
// regular-expression machinery.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korv::test {

/// A regular expression, compiled once when the pattern is made.
class Pattern {
 public:
  /// Implicit, so that a helper taking a pattern is given the expression itself.
  Pattern(const char* expression);
  Pattern(const std::string& expression);

  /// True when the whole of `text` matches (std::regex_match).
  bool matches(std::string_view text) const;
  /// True when some part of `text` matches (std::regex_search).
  bool found_in(std::string_view text) const;
  /// The groups of a match of the whole of `text`, group 0 the whole; nothing without a match.
  std::optional<std::vector<std::string>> groups_of_match(std::string_view text) const;
  /// The groups of the first match in `text`, group 0 the matched part; nothing without a match.
  std::optional<std::vector<std::string>> groups_of_search(std::string_view text) const;

 private:
  struct Compiled;
  std::shared_ptr<const Compiled> compiled_;
};

/// True when the whole of `text` matches `pattern`.
inline bool matches(std::string_view text, const Pattern& pattern) { return pattern.matches(text); }

/// True when some part of `text` matches `pattern`.
inline bool contains(std::string_view text, const Pattern& pattern) { return pattern.found_in(text); }

/// The number of lines of which some part matches `pattern`.
int count_matching(const std::vector<std::string>& lines, const Pattern& pattern);

}  // namespace korv::test
