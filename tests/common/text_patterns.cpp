// The regular expressions of the test helpers, on std::regex.
#include "text_patterns.hpp"

#include <regex>

namespace korv::test {

// Wraps std::regex behind a pointer to a type defined only here, so users of the header never
// include <regex>. The constructors compile the expression once, and copies of a Pattern share
// that constant result. Matching and searching then run on the caller's text without copying it,
// and the group functions copy the parts found into strings.
struct Pattern::Compiled {
  std::regex re;
};

Pattern::Pattern(const char* expression) : Pattern(std::string(expression)) {}

// A malformed expression throws std::regex_error here, not at the first match.
Pattern::Pattern(const std::string& expression)
    : compiled_(std::make_shared<const Compiled>(Compiled{std::regex(expression)})) {}

bool Pattern::matches(std::string_view text) const {
  return std::regex_match(text.begin(), text.end(), compiled_->re);
}

bool Pattern::found_in(std::string_view text) const {
  return std::regex_search(text.begin(), text.end(), compiled_->re);
}

namespace {

// A group that took no part yields an empty string, so positions stay fixed: "(a)|(b)" on "b"
// gives "b", "", "b".
std::vector<std::string> groups(const std::match_results<std::string_view::const_iterator>& m) {
  std::vector<std::string> out;
  for (const auto& group : m) out.push_back(group.str());
  return out;
}

}  // namespace

std::optional<std::vector<std::string>> Pattern::groups_of_match(std::string_view text) const {
  std::match_results<std::string_view::const_iterator> m;
  if (!std::regex_match(text.begin(), text.end(), m, compiled_->re)) return std::nullopt;
  return groups(m);
}

std::optional<std::vector<std::string>> Pattern::groups_of_search(std::string_view text) const {
  std::match_results<std::string_view::const_iterator> m;
  if (!std::regex_search(text.begin(), text.end(), m, compiled_->re)) return std::nullopt;
  return groups(m);
}

// Counts a line once, however many times the pattern occurs in it.
int count_matching(const std::vector<std::string>& lines, const Pattern& pattern) {
  int n = 0;
  for (const std::string& line : lines)
    if (pattern.found_in(line)) ++n;
  return n;
}

}  // namespace korv::test
