// The string library (LEXLIB): lengths, words, items with repeat counts, blank removal, case
// conversion, splitting, substring search and replacement, and syntax checks of items.
#include "core/dlexlib.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <utility>
#include <vector>

#include "core/io_module.hpp"

namespace korv {

namespace {

// Text is handled as words separated by blanks or tabs, and items are classified by small
// character grammars. The word functions rest on word_spans, and the search functions on
// occurrences or a single find. Item counting runs from nitems through count_items and
// value_passes to chktyp, which hands numbers to chkint and chkflt; exponent forms go on to chkedq
// and split_exponent. Word numbers and positions exchanged with callers count from 1, internal
// ones from 0. Syntax checks work on a copy without blanks, so the widths in their formats count
// only non-blank characters.
bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_upper_letter(char c) { return c >= 'A' && c <= 'Z'; }
bool is_lower_letter(char c) { return c >= 'a' && c <= 'z'; }
bool is_sign(char c) { return c == '+' || c == '-'; }

char to_upper(char c) { return is_lower_letter(c) ? static_cast<char>(c - 'a' + 'A') : c; }

// The item with every blank removed.
std::string no_blanks(std::string_view item) {
  std::string w;
  w.reserve(item.size());
  for (char c : item)
    if (!is_blank(c)) w += c;
  return w;
}

std::string upper_copy(std::string_view s) {
  std::string u(s);
  upper(u);
  return u;
}

// Start and end (one past) of every word.
std::vector<std::pair<std::size_t, std::size_t>> word_spans(std::string_view s) {
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  std::size_t p = 0;
  while (p < s.size()) {
    while (p < s.size() && is_blank(s[p])) ++p;
    // Trailing blanks can carry the skip to the end; without this exit an empty word would be
    // recorded. "ab  c " gives (0,2) and (4,5).
    if (p >= s.size()) break;
    const std::size_t b = p;
    while (p < s.size() && !is_blank(s[p])) ++p;
    spans.emplace_back(b, p);
  }
  return spans;
}

// Positions (from 0) of the non-overlapping occurrences of `sub` in `text`.
std::vector<std::size_t> occurrences(std::string_view text, std::string_view sub) {
  std::vector<std::size_t> hits;
  // An empty text would match at every position without moving p forward, so the loop below would
  // not end.
  if (sub.empty()) return hits;
  std::size_t p = 0;
  while (p + sub.size() <= text.size()) {
    const std::size_t k = text.find(sub, p);
    if (k == std::string_view::npos) break;
    hits.push_back(k);
    // The search resumes behind the match, which keeps hits from overlapping: "aa" is found in
    // "aaa" once, at 0.
    p = k + sub.size();
  }
  return hits;
}

// An optional sign followed by at least one digit, and nothing else.
bool integer_form(std::string_view w) {
  std::size_t k = (!w.empty() && is_sign(w[0])) ? 1 : 0;
  if (k >= w.size()) return false;
  for (; k < w.size(); ++k)
    if (!is_digit(w[k])) return false;
  return true;
}

// Value of an integer-form text when it lies in the 32-bit range; the range is
// checked digit by digit, so no value outside it is ever converted.
bool int32_value(std::string_view w, std::int64_t& v) {
  // On any failure v keeps the value the caller gave it.
  if (!integer_form(w)) return false;
  const bool neg = w[0] == '-';
  // The negative side reaches one further, so -2147483648 is accepted and 2147483648 is not.
  const std::int64_t limit = neg ? std::int64_t{2147483648} : std::int64_t{2147483647};
  std::int64_t acc = 0;
  for (std::size_t k = is_sign(w[0]) ? 1 : 0; k < w.size(); ++k) {
    acc = acc * 10 + (w[k] - '0');
    // Testing after each digit keeps acc at or below the limit, so the next multiplication by 10
    // cannot overflow 64 bits however long the text is.
    if (acc > limit) return false;
  }
  v = neg ? -acc : acc;
  return true;
}

// A mantissa: first character sign, point or digit, then digits and at most one
// point in all, with at least one digit.
bool mantissa_form(std::string_view m) {
  if (m.empty()) return false;
  int points = 0, digits = 0;
  for (std::size_t k = 0; k < m.size(); ++k) {
    const char c = m[k];
    if (is_digit(c)) {
      ++digits;
    } else if (c == '.') {
      if (++points > 1) return false;
    } else if (!(k == 0 && is_sign(c))) {
      return false;
    }
  }
  // Refuses texts such as "+", "." and "+.", which pass the character tests without holding a
  // digit.
  return digits > 0;
}

// Splits an upper-cased blank-free item into mantissa and exponent for an
// exponent letter, or at its last sign when the letter is absent.
bool split_exponent(std::string_view w, char letter, std::string_view& mant, std::string_view& expo,
                    bool& sign_form) {
  const auto n_letter = std::count(w.begin(), w.end(), letter);
  if (n_letter > 1) return false;
  if (n_letter == 1) {
    const std::size_t k = w.find(letter);
    // Both parts are views into the text behind w, so that text must outlive their use.
    mant = w.substr(0, k);
    expo = w.substr(k + 1);
    sign_form = false;
  } else {
    const auto n_sign = std::count_if(w.begin(), w.end(), is_sign);
    // One sign is the exponent's, as in 1.5-3; a second may belong to the mantissa, as in -1.5-3.
    if (n_sign < 1 || n_sign > 2) return false;
    const std::size_t k = w.find_last_of("+-");
    // A last sign at position 0 is the sign of a plain number such as -15, and one at the end has
    // no exponent digits behind it.
    if (k < 1 || k + 1 >= w.size()) return false;
    mant = w.substr(0, k);
    // The sign stays with the exponent, where integer_form accepts it: "1.5-3" splits into "1.5"
    // and "-3".
    expo = w.substr(k);
    sign_form = true;
  }
  return mantissa_form(mant) && integer_form(expo);
}

std::string fmt_width(char letter, std::size_t w) { return letter + std::to_string(w); }

// Count of the items of a type in a string, word by word; `expand_at`
// receives the index of the first word with a repeat count that passed the
// checks (for the expansion), or stays -1.
struct ItemCount {
  // Held in 64 bits because several large repeat counts can add up beyond an int; saturate cuts
  // the sum at the end.
  std::int64_t count = 0;
  long expand_at = -1;
  std::int64_t repeat = 0;
};

// Whether one value (a word without a star) has the syntax of the type.
bool value_passes(std::string_view v, char type) {
  // Any other type letter turns the syntax check off, so every word counts.
  if (type != 'L' && type != 'I' && type != 'F' && type != 'C') return true;
  const ItemCheck c = chktyp(v, type);
  if (c.flag == 'N') return false;
  // For type I, whole numbers written as 5. or 5E0 still pass, while 5E1, which chkint flags U,
  // does not.
  if (type == 'I' && c.flag == 'U') return false;
  return true;
}

ItemCount count_items(std::string_view s, char type, bool stop_at_repeat) {
  ItemCount out;
  const auto spans = word_spans(s);
  for (std::size_t w = 0; w < spans.size(); ++w) {
    const std::string_view word = s.substr(spans[w].first, spans[w].second - spans[w].first);
    const auto stars = std::count(word.begin(), word.end(), '*');
    if (stars > 1) break;
    if (stars == 0) {
      if (!value_passes(word, type)) break;
      out.count += 1;
      continue;
    }
    const std::size_t k = word.find('*');
    const std::string r_text = no_blanks(word.substr(0, k));
    const std::string_view v = word.substr(k + 1);
    if (!value_passes(v, type)) break;
    std::int64_t r = 0;
    // The repeat count must be a plain 32-bit integer, so 3*7 is accepted while *7 and 2.*7 end
    // the count.
    if (r_text.empty() || chkint(r_text).flag != 'Y' || !int32_value(r_text, r)) break;
    if (r < 1) break;
    // Expansion writes out one repeat at a time, so the scan returns here with count covering only
    // the words before this one.
    if (stop_at_repeat) {
      out.expand_at = static_cast<long>(w);
      out.repeat = r;
      return out;
    }
    // Without expansion a repeat adds its whole count: "2*5 7" gives 3.
    out.count += r;
  }
  return out;
}

int saturate(std::int64_t n) {
  return static_cast<int>(std::min<std::int64_t>(n, std::numeric_limits<int>::max()));
}

}  // namespace

// Only trailing blanks and tabs are left out; leading and inner ones count, so " ab " has length
// 3.
int length(std::string_view string) {
  const std::size_t k = string.find_last_not_of(" \t");
  return k == std::string_view::npos ? 0 : static_cast<int>(k + 1);
}

int nwords(std::string_view string) { return static_cast<int>(word_spans(string).size()); }

int nitems(std::string_view string, char type) { return saturate(count_items(string, type, false).count); }

int nitems(std::string& string, bool expand, char type) {
  if (!expand) return nitems(std::string_view(string), type);
  // The size on entry is the room the expansion may fill, so it must be read before strip shortens
  // the string. A caller provides room by padding with trailing blanks.
  const std::size_t field = string.size();
  strip(string, 'B');
  // Each pass replaces the first remaining repeat. A replaced value holds no star, since words
  // with two stars are refused, so the number of repeats falls with each pass.
  while (true) {
    const ItemCount c = count_items(string, type, true);
    if (c.expand_at < 0) return saturate(c.count);
    const auto spans = word_spans(string);
    const auto [b, e] = spans[static_cast<std::size_t>(c.expand_at)];
    const std::string_view word = std::string_view(string).substr(b, e - b);
    const std::string v(word.substr(word.find('*') + 1));
    const std::string head = string.substr(0, b);
    const std::string tail = string.substr(e);
    // Size of the written-out text, computed before anything is built.
    const std::int64_t needed = static_cast<std::int64_t>(head.size() + tail.size()) +
                                c.repeat * static_cast<std::int64_t>(v.size() + 1) - 1;
    // The r copies need r-1 blanks between them. For "3*12 7" that is 2 + 3*3 - 1 = 10 characters,
    // the size of "12 12 12 7".
    if (needed > static_cast<std::int64_t>(field)) {
      write_line(stdout_unit, "");
      write_line(stdout_unit,
                 "Error LEXLIB routine 'NITEMS': expansion fails, insufficient CHARACTER length.");
      // The string stays stripped, with any earlier repeats already written out, and the result
      // counts only the words before the one that did not fit.
      return saturate(c.count);
    }
    std::string out = head;
    for (std::int64_t k = 0; k < c.repeat; ++k) {
      if (k > 0) out += ' ';
      out += v;
    }
    out += tail;
    string = std::move(out);
  }
}

std::string subwrd(std::string_view string, int first, int count) {
  const auto spans = word_spans(string);
  const int n = static_cast<int>(spans.size());
  // A first word outside 1..n or a count below 1 gives an empty text, whereas a count running past
  // the end is cut to the last word.
  if (first < 1 || first > n || count < 1) return {};
  // The sum is formed in 64 bits so that a very large count cannot overflow an int.
  const int last = static_cast<int>(std::min<std::int64_t>(std::int64_t{first} + count - 1, n));
  const std::size_t b = spans[static_cast<std::size_t>(first - 1)].first;
  const std::size_t e = spans[static_cast<std::size_t>(last - 1)].second;
  // The slice is taken from the original text, so the blanks between the chosen words stay as they
  // were.
  return std::string(string.substr(b, e - b));
}

int strip(std::string& string, char mode) {
  const int len = length(string);
  // An unknown mode empties the string just as an all-blank text does.
  if (len == 0 || (mode != 'L' && mode != 'A' && mode != 'B' && mode != 'I' && mode != 'S')) {
    string.clear();
    return 0;
  }
  const std::string_view s = std::string_view(string).substr(0, static_cast<std::size_t>(len));
  // The loop needs no bound test because len above 0 guarantees a non-blank character.
  std::size_t first = 0;
  while (is_blank(s[first])) ++first;
  std::string out;
  out.reserve(s.size());
  if (mode == 'L') {
    out = s.substr(first);
  } else if (mode == 'A') {
    out = no_blanks(s);
  } else {
    // B, I and S work on the text after the first non-blank character; I and
    // S keep the leading blanks, B drops them.
    if (mode != 'B') out = s.substr(0, first);
    // A gap is only noted here and written as one space before the next character. " a  b" becomes
    // "a b" with B, " a b" with S and " ab" with I.
    bool in_gap = false;
    for (std::size_t k = first; k < s.size(); ++k) {
      if (is_blank(s[k])) {
        in_gap = true;
        continue;
      }
      if (in_gap && mode != 'I') out += ' ';
      in_gap = false;
      out += s[k];
    }
  }
  // s is a view into string, so string may be overwritten only once out is complete.
  string = std::move(out);
  return length(string);
}

void upper(std::string& string) {
  for (char& c : string) c = to_upper(c);
}

void lower(std::string& string) {
  for (char& c : string)
    if (is_upper_letter(c)) c = static_cast<char>(c - 'A' + 'a');
}

void parse(std::string_view string, std::string& before, std::string& after, std::string_view delimiter,
           int trim) {
  std::size_t d = delimiter.size();
  // A negative trim drops the delimiter's trailing blanks but keeps at least one character, so a
  // delimiter of blanks still works as a single one.
  if (trim < 0) d = std::min<std::size_t>(std::max(1, length(delimiter)), delimiter.size());
  const std::string_view text = string.substr(0, static_cast<std::size_t>(length(string)));
  // An empty delimiter counts as not found; a plain find would report it at position 0.
  const std::size_t i = d == 0 ? std::string_view::npos : text.find(delimiter.substr(0, d));
  if (i == std::string_view::npos) {
    before = std::string(text);
    after.clear();
    return;
  }
  // The split is at the first delimiter: "a=b=c" at "=" gives "a" and "b=c". Since before is
  // written while text is still needed for after, string must not view the storage of before.
  before = std::string(text.substr(0, i));
  after = std::string(text.substr(i + d));
}

int noccur(std::string_view string, std::string_view sub, int trim) {
  std::size_t n = sub.size();
  if (trim < 0) n = std::min<std::size_t>(std::max(1, length(sub)), sub.size());
  const std::string_view text = string.substr(0, static_cast<std::size_t>(length(string)));
  return static_cast<int>(occurrences(text, sub.substr(0, n)).size());
}

int indexn(std::string_view string, std::string_view sub, int n) {
  if (n == 0) return 0;
  // A negative n also trims trailing blanks from sub; an all-blank sub then becomes empty and
  // gives 0.
  const std::size_t m = n < 0 ? static_cast<std::size_t>(length(sub)) : sub.size();
  const std::string_view text = string.substr(0, static_cast<std::size_t>(length(string)));
  const auto hits = occurrences(text, sub.substr(0, m));
  // Widened before the sign change, because the lowest int has no positive counterpart.
  const std::size_t want = static_cast<std::size_t>(n < 0 ? -static_cast<std::int64_t>(n) : n);
  // Hits count from 0 and the result from 1, leaving 0 for "not found": the second "ab" in "abcab"
  // is at 4.
  return want <= hits.size() ? static_cast<int>(hits[want - 1] + 1) : 0;
}

void replac(std::string& string, std::string_view old_text, std::string_view new_text, int& mode, int which) {
  // On entry the sign of mode picks the trimming: negative trims both texts, zero only the new
  // one, positive neither.
  const std::size_t lo = mode < 0 ? static_cast<std::size_t>(length(old_text)) : old_text.size();
  const std::size_t ln = mode > 0 ? new_text.size() : static_cast<std::size_t>(length(new_text));
  if (lo == 0) return;
  const std::string_view old_used = old_text.substr(0, lo);
  const std::string_view new_used = new_text.substr(0, ln);
  const int len = length(string);
  // From here mode carries the result length, set before the early returns so that a call
  // replacing nothing still reports it. An empty old text returns earlier and leaves mode alone.
  mode = len;
  if (len == 0) return;
  const std::string_view text = std::string_view(string).substr(0, static_cast<std::size_t>(len));
  const auto hits = occurrences(text, old_used);
  if (hits.empty()) return;

  // Occurrences to replace, as a range of hit numbers [from, to).
  std::size_t from = 0, to = hits.size();
  // A negative which takes the first |which| hits, a positive one only that hit, and zero takes
  // them all.
  if (which < 0) {
    to = std::min<std::size_t>(hits.size(), static_cast<std::size_t>(-static_cast<std::int64_t>(which)));
  } else if (which > 0) {
    if (static_cast<std::size_t>(which) > hits.size()) return;
    from = static_cast<std::size_t>(which) - 1;
    to = from + 1;
  }

  // The occurrences are found in the original text and replaced in one pass,
  // so a replacement text that contains the old text is never replaced again.
  std::string out;
  out.reserve(text.size() + (to - from) * ln);
  std::size_t p = 0;
  for (std::size_t h = from; h < to; ++h) {
    out.append(text.substr(p, hits[h] - p));
    out.append(new_used);
    p = hits[h] + lo;
  }
  out.append(text.substr(p));
  // Each replacement shifts the length by ln - lo: "a-b-c" with "-" turned into "--" gives 5 + 2*1
  // = 7.
  mode = len + static_cast<int>(to - from) * (static_cast<int>(ln) - static_cast<int>(lo));
  // Puts back the trailing blanks that were kept out of the search.
  out.append(std::string_view(string).substr(static_cast<std::size_t>(len)));
  string = std::move(out);
}

ItemCheck chktyp(std::string_view item, char type) {
  const std::string w = no_blanks(item);
  // Returned untouched by the cases below as the failure result.
  ItemCheck r;
  // Character-class checks of A, U, l, H, O and B: every character must pass.
  auto all_of = [&w](auto pred) { return !w.empty() && std::all_of(w.begin(), w.end(), pred); };
  const bool digits_only = all_of(is_digit);
  const std::string a_format = fmt_width('A', w.size());
  switch (type) {
    case 'I':
      return chkint(w);
    case 'F':
      return chkflt(w);
    case 'C': {
      // The shortest complex item, such as (1,2), has five characters.
      if (w.size() < 5 || w.front() != '(' || w.back() != ')' || std::count(w.begin(), w.end(), ',') != 1)
        return r;
      const std::size_t k = w.find(',');
      const ItemCheck re = chkflt(std::string_view(w).substr(1, k - 1));
      const ItemCheck im = chkflt(std::string_view(w).substr(k + 1, w.size() - k - 2));
      if (re.flag == 'N' || im.flag == 'N') return r;
      // Each 1X steps over a parenthesis or the comma: (1.5,2) gives "1X,F3.1,1X,F1.0,1X".
      return {'Y', "1X," + re.format + ",1X," + im.format + ",1X"};
    }
    case 'L': {
      // Only the leading letter is tested, and only in upper case, so TOTAL passes as a logical
      // with format L5.
      const bool tf = !w.empty() && (w[0] == 'T' || w[0] == 'F');
      const bool dot_tf = w.size() >= 2 && w[0] == '.' && (w[1] == 'T' || w[1] == 'F');
      if (tf || dot_tf) return {'Y', fmt_width('L', w.size())};
      return r;
    }
    case 'A': {
      // Type A ignores case by testing an upper-cased copy, while U and l below each accept one
      // case only. Digits alone are flagged P.
      const std::string u = upper_copy(w);
      if (u.empty() ||
          !std::all_of(u.begin(), u.end(), [](char c) { return is_digit(c) || is_upper_letter(c); }))
        return r;
      return {digits_only ? 'P' : 'Y', a_format};
    }
    case 'U':
      if (!all_of([](char c) { return is_digit(c) || is_upper_letter(c); })) return r;
      return {digits_only ? 'P' : 'Y', a_format};
    case 'l':
      if (!all_of([](char c) { return is_digit(c) || is_lower_letter(c); })) return r;
      return {digits_only ? 'P' : 'Y', a_format};
    case 'H': {
      const std::string u = upper_copy(w);
      if (u.empty() ||
          !std::all_of(u.begin(), u.end(), [](char c) { return is_digit(c) || (c >= 'A' && c <= 'F'); }))
        return r;
      return {'Y', a_format};
    }
    case 'O':
      if (!all_of([](char c) { return c >= '0' && c <= '7'; })) return r;
      return {'Y', a_format};
    case 'B':
      if (!all_of([](char c) { return c == '0' || c == '1'; })) return r;
      return {'Y', a_format};
    case 'N':
      if (w.empty()) r.flag = 'Y';
      return r;
    default:
      return r;
  }
}

ItemCheck dattyp(std::string_view item) {
  if (chktyp(item, 'N').flag == 'Y') return {'N', {}};
  if (ItemCheck c = chktyp(item, 'L'); c.flag == 'Y') return {'L', c.format};
  if (ItemCheck c = chktyp(item, 'I'); c.flag == 'Y') return {'I', c.format};
  if (ItemCheck c = chktyp(item, 'C'); c.flag == 'Y') return {'C', c.format};
  if (ItemCheck c = chktyp(item, 'F'); c.flag != 'N') return {'F', c.format};
  if (ItemCheck c = chktyp(item, 'A'); c.flag != 'N') return {'A', c.format};
  // Here the width is that of the item itself, with leading and inner blanks included.
  return {'G', fmt_width('A', static_cast<std::size_t>(length(item)))};
}

ItemCheck chkint(std::string_view item) {
  const std::string w = no_blanks(item);
  std::int64_t v = 0;
  if (int32_value(w, v)) return {'Y', fmt_width('I', w.size())};

  const ItemCheck f = chkflt(w);
  if (f.flag == 'N') return {'N', {}};
  constexpr float int_limit = 2147483648.0f;
  if (f.flag == 'Y' || f.flag == 'I') {
    // A decimal whose point closes it, such as 5.
    if (f.flag == 'Y' && w.back() == '.') {
      const float x = static_cast<float>(std::fabs(std::strtod(w.c_str(), nullptr)));
      if (x < int_limit) return {'F', {}};
    }
    return {'N', {}};
  }
  // Exponent forms: a whole number is flagged E (exponent 0, no decimals) or U.
  const std::string u = upper_copy(w);
  // The letterless form S is split under E, as chkflt found it. The same split has already
  // succeeded there, so its result needs no test.
  const char letter = (f.flag == 'E' || f.flag == 'S') ? 'E' : f.flag;
  std::string_view mant, expo;
  bool sign_form = false;
  split_exponent(u, letter, mant, expo, sign_form);
  // Rewritten with E because strtod does not read D, Q or a missing letter: 1.5D3 becomes 1.5E3
  // and 15+2 becomes 15E+2.
  const std::string number = std::string(mant) + "E" + std::string(expo);
  const float x = static_cast<float>(std::fabs(std::strtod(number.c_str(), nullptr)));
  if (!(x < int_limit)) return {'N', {}};
  // Zero is tested first because the relative distance divides by x.
  const bool whole = x == 0.0f || std::fabs(x - std::nearbyint(x)) / x < 1.0e-10f;
  if (!whole) return {'N', {}};
  // "5.E+00" has a zero exponent and no decimals and gives E; "1.5E1" is also whole, as 15, but
  // gives U.
  const bool zero_exponent = expo.find_first_not_of("+-0") == std::string_view::npos;
  const std::size_t point = mant.find('.');
  const bool no_decimals = point == std::string_view::npos || point + 1 == mant.size();
  return {zero_exponent && no_decimals ? 'E' : 'U', {}};
}

ItemCheck chkflt(std::string_view item) {
  const std::string w = no_blanks(item);
  if (mantissa_form(w)) {
    // The format takes the full width and the digits behind the point, so -1.25 gives F5.2.
    const std::size_t point = w.find('.');
    if (point != std::string::npos)
      return {'Y', fmt_width('F', w.size()) + "." + std::to_string(w.size() - point - 1)};
    return {'I', fmt_width('F', w.size()) + ".0"};
  }
  if (ItemCheck c = chkedq(w, 'E'); c.flag != 'N') return {c.flag == 'S' ? 'S' : 'E', c.format};
  // An item without a letter gives S under any letter, and the E test above has already taken it,
  // so D and Q accept only Y.
  if (ItemCheck c = chkedq(w, 'D'); c.flag == 'Y') return {'D', c.format};
  if (ItemCheck c = chkedq(w, 'Q'); c.flag == 'Y') return {'Q', c.format};
  return {'N', {}};
}

ItemCheck chkedq(std::string_view item, char letter) {
  letter = to_upper(letter);
  if (letter != 'E' && letter != 'D' && letter != 'Q') return {'N', {}};
  const std::string w = upper_copy(no_blanks(item));
  std::string_view mant, expo;
  bool sign_form = false;
  if (!split_exponent(w, letter, mant, expo, sign_form)) return {'N', {}};
  const std::size_t point = mant.find('.');
  const std::size_t d = point == std::string_view::npos ? 0 : mant.size() - point - 1;
  // The format uses E whatever the exponent letter: 1.25D+3 gives E7.2.
  return {sign_form ? 'S' : 'Y', fmt_width('E', w.size()) + "." + std::to_string(d)};
}

int nxtfru() { return next_free_unit(); }

}  // namespace korv
