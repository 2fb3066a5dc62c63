// The formatting layer: free-form lines, edit-descriptor formats and the free-form reader.
#include "core/format_module.hpp"

#include <algorithm>
#include <cassert>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace korv {

namespace {

// A negative width means the format gave none, so an overflow without a width comes out as an
// empty string and not as an error.
std::string stars(int w) { return std::string(static_cast<std::size_t>(std::max(w, 0)), '*'); }

// Pads on the left but does not cut: text already `w` or longer comes back whole. Callers whose
// field must not overflow test the size first and return stars.
std::string right(std::string s, int w) {
  if (static_cast<int>(s.size()) >= w) return s;
  return std::string(static_cast<std::size_t>(w) - s.size(), ' ') + s;
}

// Mantissa digits and decimal exponent of |x| rounded to `sig` significant
// digits: |x| = 0.d1d2...dsig * 10^exp10.
// The digits come from std::to_chars, rounded as printf's "%.*e" rounds them
// and several times faster (the status output writes thousands per step).
void decimal_digits(double x, int sig, std::string& digits, int& exp10) {
  // The text has the form "1.25e+01", so for 12.5 and sig 3 the digits are "125". At least one
  // digit is produced even when `sig` is below 1.
  char buf[400];
  const std::to_chars_result r =
      std::to_chars(buf, buf + sizeof buf, std::fabs(x), std::chars_format::scientific, std::max(sig - 1, 0));
  assert(r.ec == std::errc());
  const char* epos = std::find(buf, r.ptr, 'e');
  digits.clear();
  for (const char* c = buf; c != epos; ++c)
    if (*c != '.') digits += *c;
  int e = 0;
  // from_chars does not accept a leading '+', so a plus sign is stepped over while a minus sign is
  // left for it to read.
  std::from_chars(epos + (epos[1] == '+' ? 2 : 1), r.ptr, e);
  // The conversion puts the point after the first digit and this layer puts it before, hence the
  // extra one: 12.5 is 1.25e+01 but 0.125 * 10^2. A rounding carry is already included: 9.996 to
  // three digits is 1.00e+01, which gives 2.
  exp10 = e + 1;
  if (x == 0.0) exp10 = 0;
}

// Pads the exponent with zeros to `e_digits` but does not shorten a longer one; -5 with three
// digits and the letter gives "E-005". Callers with a fixed exponent width check the range
// beforehand.
std::string exponent_text(int exp10, int e_digits, bool with_letter, char letter = 'E') {
  std::string digits = std::to_string(std::abs(exp10));
  if (static_cast<int>(digits.size()) < e_digits)
    digits = std::string(static_cast<std::size_t>(e_digits) - digits.size(), '0') + digits;
  std::string out;
  if (with_letter) out += letter;
  out += exp10 < 0 ? '-' : '+';
  return out + digits;
}

std::string nonfinite_text(double v) {
  if (std::isnan(v)) return "NaN";
  return v < 0 ? "-Infinity" : "Infinity";
}

// General form of a double in a free-form line: 25 characters.
std::string free_real(double v) {
  if (!std::isfinite(v)) return right(nonfinite_text(v), 25);
  const double a = std::fabs(v);
  if (a == 0.0) return right("0.0000000000000000", 20) + "     ";
  std::string digits;
  int e10 = 0;
  decimal_digits(v, 16, digits, e10);
  // The exponent is tested after rounding to 16 digits, so the choice of form matches what is
  // printed. Decimals shrink as the integer part grows, which keeps 16 significant digits: 12.5
  // has e10 = 2 and gets 14 decimals.
  if (a >= 0.1 && e10 >= 0 && e10 <= 16) {
    const int decimals = 16 - e10;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    std::string t(buf);
    // printf writes no point when asked for zero decimals; adding it keeps the number recognisable
    // as a real.
    if (decimals == 0) t += '.';
    // The five blanks stand where the exponent form has its exponent, such as "E+003", so both
    // forms fill 25 characters.
    return right(t, 20) + "     ";
  }
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.16e", v);
  std::string s(buf);
  const auto epos = s.find('e');
  const int ex = std::atoi(s.c_str() + epos + 1);
  return right(s.substr(0, epos) + exponent_text(ex, 3, true), 25);
}

// General form of a single-precision real: 15 characters.
std::string free_single(double v) {
  // Narrowing comes first so that the digits and the finite test belong to the single-precision
  // value, not to the double that carries it.
  const float f = static_cast<float>(v);
  if (!std::isfinite(f)) return right(nonfinite_text(f), 15);
  const double a = std::fabs(static_cast<double>(f));
  std::string digits;
  int e10 = 0;
  decimal_digits(f, 7, digits, e10);
  if (a == 0.0 || (a >= 0.1 && e10 >= 0 && e10 <= 7)) {
    const int decimals = a == 0.0 ? 7 : 7 - e10;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, static_cast<double>(f));
    return right(buf, 11) + "    ";
  }
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.6e", static_cast<double>(f));
  std::string s(buf);
  const auto epos = s.find('e');
  const int ex = std::atoi(s.c_str() + epos + 1);
  // Two exponent digits are enough here because finite single-precision values stay well inside
  // 10^-99 to 10^99.
  return right(s.substr(0, epos) + exponent_text(ex, 2, true), 15);
}

// Strips spaces only; the reader's trim_field also strips tabs.
std::string trim_blanks(const std::string& s) {
  const auto b = s.find_first_not_of(' ');
  if (b == std::string::npos) return "";
  const auto e = s.find_last_not_of(' ');
  return s.substr(b, e - b + 1);
}

std::string free_item(const FmtItem& it) {
  switch (it.kind) {
    case FmtItem::Kind::text:
      return std::string(it.text);
    case FmtItem::Kind::integer:
      // Twelve is a minimum width: a longer 64-bit integer widens the line and is not replaced by
      // stars.
      return right(std::to_string(it.i), 12);
    case FmtItem::Kind::real:
      return free_real(it.r);
    case FmtItem::Kind::single:
      return free_single(it.r);
    case FmtItem::Kind::logical:
      return it.l ? " T" : " F";
    case FmtItem::Kind::complex:
      return "(" + trim_blanks(free_real(it.r)) + "," + trim_blanks(free_real(it.im)) + ")";
  }
  return {};
}

// ---------------------------------------------------------------------------
// Edit-descriptor formats

struct Node {
  // `data` uses up one item for each repeat; the other types write, move or control without taking
  // an item. Only a group fills `children`.
  enum class Type { data, text, blanks, slash, colon, group };
  Type type = Type::data;
  char code = 0;  // A I F E D G L S(ES)
  // -1 means "not given", which edit_item must tell apart from an explicit 0. For `blanks`, `w`
  // holds the number of blanks.
  int w = -1, d = -1, e = -1, m = -1;
  int repeat = 1;
  std::string text;
  std::vector<Node> children;
};

struct ParsedFormat {
  Node root;                // group of the whole format
  int reversion_index = 0;  // child of root where reversion restarts
  bool has_data = false;
};

// Recursive-descent parser for one format text. It keeps a view, so the text has to outlive the
// parser, but the resulting tree owns its strings. Syntax is not reported: an unknown letter
// becomes a data node, which edit_item answers with stars.
class FormatParser {
 public:
  explicit FormatParser(std::string_view f) : f_(f) {}

  ParsedFormat parse() {
    ParsedFormat pf;
    pf.root.type = Node::Type::group;
    skip_blanks();
    // The outer parentheses are optional. With them, parsing ends at the matching one and whatever
    // follows is ignored; without them the whole text is the list.
    if (pos_ < f_.size() && f_[pos_] == '(') {
      ++pos_;
      parse_list(pf.root, ')');
    } else {
      parse_list(pf.root, '\0');
    }
    // Reversion restarts at the last top-level group, or at the start.
    pf.reversion_index = 0;
    // Searching from the end finds the last top-level group. In "(A,2(I3),F5.1)" that is child 1,
    // so left-over items run through 2(I3) and F5.1 again, but not through A.
    for (int k = static_cast<int>(pf.root.children.size()) - 1; k >= 0; --k) {
      if (pf.root.children[static_cast<std::size_t>(k)].type == Node::Type::group) {
        pf.reversion_index = k;
        break;
      }
    }
    // Without a data descriptor items cannot be used up, so the runner needs this flag to stop
    // after one pass.
    pf.has_data = contains_data(pf.root);
    return pf;
  }

 private:
  static bool contains_data(const Node& n) {
    if (n.type == Node::Type::data) return true;
    for (const Node& c : n.children)
      if (contains_data(c)) return true;
    return false;
  }

  void skip_blanks() {
    while (pos_ < f_.size() && (f_[pos_] == ' ' || f_[pos_] == '\t')) ++pos_;
  }

  // Returns -1 when no digit follows, which lets callers tell a missing number from a zero. Blanks
  // before the number are skipped, so "I 5" reads like "I5".
  int read_int() {
    skip_blanks();
    int v = -1;
    if (pos_ < f_.size() && std::isdigit(static_cast<unsigned char>(f_[pos_]))) {
      v = 0;
      while (pos_ < f_.size() && std::isdigit(static_cast<unsigned char>(f_[pos_])))
        v = v * 10 + (f_[pos_++] - '0');
    }
    return v;
  }

  // Reads descriptors into `group` up to `close` or the end of the text, calling itself for nested
  // groups. Commas are merely skipped, so "I3,F5.1" and "I3F5.1" give the same nodes.
  void parse_list(Node& group, char close) {
    while (true) {
      skip_blanks();
      if (pos_ >= f_.size()) return;
      const char c = f_[pos_];
      if (c == close) {
        ++pos_;
        return;
      }
      if (c == ',') {
        ++pos_;
        continue;
      }
      if (c == '/' || c == ':') {
        ++pos_;
        Node n;
        n.type = c == '/' ? Node::Type::slash : Node::Type::colon;
        group.children.push_back(n);
        continue;
      }
      if (c == '\'' || c == '"') {
        Node n;
        n.type = Node::Type::text;
        ++pos_;
        while (pos_ < f_.size()) {
          if (f_[pos_] == c) {
            // A doubled delimiter stands for one character of the text: 'it''s' yields it's. A
            // text without its closing quote runs to the end of the format.
            if (pos_ + 1 < f_.size() && f_[pos_ + 1] == c) {
              n.text += c;
              pos_ += 2;
              continue;
            }
            ++pos_;
            break;
          }
          n.text += f_[pos_++];
        }
        group.children.push_back(n);
        continue;
      }
      int rep = read_int();
      skip_blanks();
      if (pos_ >= f_.size()) return;
      const char d = static_cast<char>(std::toupper(static_cast<unsigned char>(f_[pos_])));
      if (d == '(') {
        ++pos_;
        Node n;
        n.type = Node::Type::group;
        n.repeat = rep < 0 ? 1 : rep;
        parse_list(n, ')');
        group.children.push_back(std::move(n));
        continue;
      }
      if (d == 'X') {
        ++pos_;
        Node n;
        n.type = Node::Type::blanks;
        // The number in front of X is a count of positions, kept in `w` and not in `repeat`; a
        // bare X counts as one.
        n.w = rep < 0 ? 1 : rep;
        group.children.push_back(n);
        continue;
      }
      if (d == 'P') {  // scale factor: accepted and ignored
        ++pos_;
        continue;
      }
      Node n;
      n.type = Node::Type::data;
      ++pos_;
      n.code = d;
      // This test has to come before the width is read, since the S of "ES12.4" would otherwise
      // start a descriptor of its own.
      if (d == 'E' && pos_ < f_.size() && std::toupper(static_cast<unsigned char>(f_[pos_])) == 'S') {
        n.code = 'S';
        ++pos_;
      }
      n.repeat = rep < 0 ? 1 : rep;
      n.w = read_int();
      skip_blanks();
      if (pos_ < f_.size() && f_[pos_] == '.') {
        ++pos_;
        const int v = read_int();
        // The number after the point is the minimum count of digits for I (I5.3 writes 7 as "
        // 007") and the number of decimals for the other codes.
        if (d == 'I')
          n.m = v;
        else
          n.d = v;
      }
      skip_blanks();
      // Only these codes take an exponent width, as in E12.4E3. After any other code an E begins
      // the next descriptor.
      if ((n.code == 'E' || n.code == 'S' || n.code == 'G' || n.code == 'D') && pos_ < f_.size() &&
          std::toupper(static_cast<unsigned char>(f_[pos_])) == 'E') {
        ++pos_;
        n.e = read_int();
      }
      group.children.push_back(n);
    }
  }

  std::string_view f_;
  std::size_t pos_ = 0;
};

// Parses each distinct format text once and keeps it for the life of the process. The lock covers
// the map only; the returned reference can be read after it is released, because entries are
// neither changed nor erased.
const ParsedFormat& parsed(std::string_view format) {
  static std::unordered_map<std::string, std::unique_ptr<ParsedFormat>> cache;
  static std::mutex mtx;
  std::lock_guard<std::mutex> lock(mtx);
  auto it = cache.find(std::string(format));
  if (it != cache.end()) return *it->second;
  auto pf = std::make_unique<ParsedFormat>(FormatParser(format).parse());
  const ParsedFormat& ref = *pf;
  cache.emplace(std::string(format), std::move(pf));
  return ref;
}

// Lets integer items be written with F, E, D and ES, whose formatting works on a double.
double item_real(const FmtItem& it) {
  if (it.kind == FmtItem::Kind::integer) return static_cast<double>(it.i);
  return it.r;
}

// Writes one item under one data descriptor. An item that does not suit the code gives a field of
// stars, or an empty text when the descriptor has no width.
std::string edit_item(const Node& n, const FmtItem& it) {
  switch (n.code) {
    case 'A': {
      std::string s = it.kind == FmtItem::Kind::text ? std::string(it.text) : trim_blanks(free_item(it));
      if (n.w < 0) return s;
      // A text too long for its field keeps its leftmost `w` characters, while a shorter one is
      // right-justified: "abc" is "ab" under A2 and "  abc" under A5.
      if (static_cast<int>(s.size()) >= n.w) return s.substr(0, static_cast<std::size_t>(n.w));
      return right(s, n.w);
    }
    case 'I':
      if (it.kind == FmtItem::Kind::integer) return fmt_int(it.i, n.w, n.m);
      return stars(n.w);
    case 'F':
      return fmt_fixed(item_real(it), n.w, std::max(n.d, 0));
    case 'E':
    case 'D':
      return fmt_exp(item_real(it), n.w, std::max(n.d, 0), n.e);
    case 'S': {  // ES: d.ddd E+xx
      const double v = item_real(it);
      if (!std::isfinite(v)) return right(nonfinite_text(v), n.w);
      char buf[64];
      std::snprintf(buf, sizeof buf, "%.*e", std::max(n.d, 0), v);
      std::string s(buf);
      const auto epos = s.find('e');
      const int ex = std::atoi(s.c_str() + epos + 1);
      const int ed = n.e > 0 ? n.e : 2;
      // An exponent that needs more digits than its field turns the whole field into stars: with
      // the usual two digits, 1.0E+100 does not fit.
      if (std::abs(ex) >= static_cast<int>(std::pow(10, ed))) return stars(n.w);
      s = s.substr(0, epos) + exponent_text(ex, ed, true);
      if (n.w >= 0 && static_cast<int>(s.size()) > n.w) return stars(n.w);
      return n.w < 0 ? s : right(s, n.w);
    }
    case 'G': {
      if (it.kind == FmtItem::Kind::integer) return fmt_int(it.i, n.w, -1);
      if (it.kind == FmtItem::Kind::logical) return right(it.l ? "T" : "F", n.w);
      if (it.kind == FmtItem::Kind::text) {
        // Text under G follows the rules of A, so it is passed back through edit_item with the
        // same width.
        Node a;
        a.code = 'A';
        a.w = n.w;
        return edit_item(a, it);
      }
      const double v = item_real(it);
      const int d = std::max(n.d, 0);
      const double a = std::fabs(v);
      if (std::isfinite(v) && (a == 0.0 || (a >= 0.1 && a < std::pow(10.0, d)))) {
        std::string digits;
        int e10 = 0;
        decimal_digits(v, std::max(d, 1), digits, e10);
        if (a == 0.0) e10 = 0;
        // The range test above uses the unrounded value, and rounding can carry past it. With d =
        // 3, 999.9 is below 1000 but rounds to 0.100 * 10^4; e10 = 4 then sends it to the exponent
        // form.
        if (e10 >= 0 && e10 <= d) {
          // The fixed form leaves blanks where the exponent would stand, so columns mixing both
          // forms line up. G12.4 writes 12.5 as "12.50" right-justified in 8 characters, followed
          // by 4 blanks.
          const int tail = n.e > 0 ? n.e + 2 : 4;
          return fmt_fixed(v, n.w - tail, std::max(d - e10, 0)) +
                 std::string(static_cast<std::size_t>(tail), ' ');
        }
      }
      return fmt_exp(v, n.w, d, n.e);
    }
    case 'L':
      if (it.kind == FmtItem::Kind::logical) return right(it.l ? "T" : "F", std::max(n.w, 1));
      return stars(n.w);
    default:
      return stars(n.w);
  }
}

// Runs a parsed format over the items, appending records to `out`.
class FormatRunner {
 public:
  FormatRunner(const FmtItems& items, std::vector<std::string>& out) : items_(items), out_(out) {}

  // Starts with an empty record, so a format that writes nothing still yields one. `next_` carries
  // on across passes, and each further pass begins at the reversion point in a new record.
  void run(const ParsedFormat& pf) {
    out_.emplace_back();
    bool first = true;
    while (true) {
      const std::size_t start = first ? 0 : static_cast<std::size_t>(pf.reversion_index);
      first = false;
      for (std::size_t c = start; c < pf.root.children.size() && !stopped_; ++c) exec(pf.root.children[c]);
      // Blanks still waiting at the end of a record are dropped, so a trailing nX leaves no
      // trailing blanks.
      pending_blanks_ = 0;
      if (stopped_ || next_ >= items_.size() || !pf.has_data) return;
      out_.emplace_back();  // reversion starts a new record
    }
  }

 private:
  void exec(const Node& n) {
    switch (n.type) {
      case Node::Type::text:
        put(n.text);
        break;
      case Node::Type::blanks:
        // nX moves the position only: blanks appear when text follows them
        pending_blanks_ += static_cast<std::size_t>(n.w);
        break;
      case Node::Type::slash:
        pending_blanks_ = 0;
        out_.emplace_back();
        break;
      case Node::Type::colon:
        // With the items used up, a colon suppresses the text behind it, which would otherwise be
        // written up to the next data descriptor.
        if (next_ >= items_.size()) stopped_ = true;
        break;
      case Node::Type::group:
        for (int r = 0; r < n.repeat && !stopped_; ++r)
          for (const Node& c : n.children) {
            if (stopped_) break;
            exec(c);
          }
        break;
      case Node::Type::data:
        for (int r = 0; r < n.repeat; ++r) {
          // Output ends at the first data descriptor without an item, not right after the last
          // item. For one item, "(I3,' a',I3,' b')" still writes " a" but not " b".
          if (next_ >= items_.size()) {
            stopped_ = true;
            return;
          }
          put(edit_item(n, items_[next_++]));
        }
        break;
    }
  }

  void put(const std::string& t) {
    // Blanks put off by nX become real characters only now, when something follows them in the
    // same record.
    out_.back().append(pending_blanks_, ' ');
    pending_blanks_ = 0;
    out_.back() += t;
  }

  const FmtItems& items_;
  std::vector<std::string>& out_;
  std::size_t pending_blanks_ = 0;
  std::size_t next_ = 0;
  bool stopped_ = false;
};

// ---------------------------------------------------------------------------
// Free-form reading

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// The text without its leading and trailing blanks.
std::string_view trim_field(std::string_view s) {
  std::size_t p = 0;
  while (p < s.size() && is_blank(s[p])) ++p;
  std::size_t e = s.size();
  while (e > p && is_blank(s[e - 1])) --e;
  return s.substr(p, e - p);
}

}  // namespace

// ---------------------------------------------------------------------------

std::string fmt_int(std::int64_t v, int w, int m) {
  // The smallest 64-bit integer has no positive counterpart, so negating it directly would
  // overflow. Adding one before the negation and one after it, in unsigned arithmetic, gives the
  // right magnitude.
  const unsigned long long mag =
      v < 0 ? static_cast<unsigned long long>(-(v + 1)) + 1ULL : static_cast<unsigned long long>(v);
  std::string digits = std::to_string(mag);
  if (m >= 0 && static_cast<int>(digits.size()) < m)
    digits = std::string(static_cast<std::size_t>(m) - digits.size(), '0') + digits;
  // A minimum of zero digits writes the value 0 as an empty text, which the padding below turns
  // into a blank field.
  if (m == 0 && v == 0) digits.clear();
  const std::string s = (v < 0 ? "-" : "") + digits;
  // A width of zero or less asks for the shortest form: no padding and no stars.
  if (w <= 0) return s;
  if (static_cast<int>(s.size()) > w) return stars(w);
  return right(s, w);
}

std::string fmt_fixed(double v, int w, int d) {
  if (!std::isfinite(v)) {
    const std::string t = nonfinite_text(v);
    return w > 0 && static_cast<int>(t.size()) > w ? stars(w) : right(t, w);
  }
  char buf[512];
  std::snprintf(buf, sizeof buf, "%.*f", d, v);
  std::string s(buf);
  if (w <= 0) return s;
  // The zero before the point is optional and is given up before resorting to stars: 0.25 with w =
  // 3 and d = 2 becomes ".25", and -0.25 with w = 4 becomes "-.25".
  if (static_cast<int>(s.size()) > w) {
    if (s.rfind("0.", 0) == 0)
      s.erase(0, 1);
    else if (s.rfind("-0.", 0) == 0)
      s.erase(1, 1);
  }
  if (static_cast<int>(s.size()) > w) return stars(w);
  return right(s, w);
}

// Appends `v` as 0.ddd with an exponent, filling exactly `w` characters when `w` is positive. Text
// already in `out` is kept, also when the field ends up as stars.
void append_exp(std::string& out, double v, int w, int d, int e) {
  const std::size_t at = out.size();
  const auto put_stars = [&] {
    out.resize(at);
    out.append(static_cast<std::size_t>(std::max(w, 0)), '*');
  };
  if (!std::isfinite(v)) {
    const std::string t = nonfinite_text(v);
    if (w > 0 && static_cast<int>(t.size()) > w) return put_stars();
    out += right(t, w);
    return;
  }
  // Built in place: the status output writes thousands of these per step.
  const int sig = std::max(d, 1);
  // Even for d = 0 one digit is converted, because the exponent is taken from this text; the digit
  // itself is then not written.
  char conv[400];
  const std::to_chars_result r =
      std::to_chars(conv, conv + sizeof conv, std::fabs(v), std::chars_format::scientific, sig - 1);
  assert(r.ec == std::errc());
  const char* epos = std::find(conv, r.ptr, 'e');
  int e10 = 0;
  std::from_chars(epos + (epos[1] == '+' ? 2 : 1), r.ptr, e10);
  e10 += 1;
  // Zero converts with exponent 0, which the added one would turn into E+01.
  if (v == 0.0) e10 = 0;

  int e_digits = e;
  bool letter = true;
  if (e <= 0) {
    if (std::abs(e10) <= 99) {
      e_digits = 2;
    } else if (std::abs(e10) <= 999) {
      // A three-digit exponent drops its letter, so the part keeps its four characters: "E+99" and
      // then "+100". 1e150 is thus written as 0.1...+151.
      e_digits = 3;
      letter = false;
    } else {
      return put_stars();
    }
  } else if (e < 10) {
    static constexpr int powers[10] = {1,      10,      100,      1000,      10000,
                                       100000, 1000000, 10000000, 100000000, 1000000000};
    // An explicit exponent width is binding: `e` digits hold magnitudes below 10^e. Widths of ten
    // and more need no test, as the exponent of a double has at most three digits.
    if (std::abs(e10) >= powers[e]) return put_stars();
  }

  // Sign, "0.", the digits, the exponent; the leading zero is dropped when
  // the field is one short, and the field padded on the left.
  const int n_digits = d;
  // Counts sign, "0.", digits, letter, exponent sign and exponent digits. For 12.5 with d = 4 this
  // is 10: w = 12 gives two blanks in front, w = 9 gives ".1250E+02" without the zero, and w = 8
  // gives stars.
  const int len = (v < 0 ? 1 : 0) + 2 + n_digits + (letter ? 1 : 0) + 1 + std::max(e_digits, 1);
  const bool drop_zero = w > 0 && len > w;
  if (w > 0 && len - (drop_zero ? 1 : 0) > w) return put_stars();
  if (w > 0 && len < w) out.append(static_cast<std::size_t>(w - len), ' ');
  // The number itself is laid out in a buffer and appended at once.
  char num[sizeof conv + 32];
  char* p = num;
  if (v < 0) *p++ = '-';
  if (!drop_zero) *p++ = '0';
  *p++ = '.';
  if (v == 0.0) {
    // As many zeros as the field asks for, whatever the size of the buffer.
    out.append(num, static_cast<std::size_t>(p - num));
    out.append(static_cast<std::size_t>(d), '0');
    // What was in `num` has just been appended, so the buffer starts over and the last append adds
    // only the exponent.
    p = num;
  } else if (d > 0) {
    for (const char* c = conv; c != epos; ++c)
      if (*c != '.') *p++ = *c;
  }
  if (letter) *p++ = 'E';
  *p++ = e10 < 0 ? '-' : '+';
  char expo[16];
  const std::to_chars_result x = std::to_chars(expo, expo + sizeof expo, std::abs(e10));
  for (int k = static_cast<int>(x.ptr - expo); k < e_digits; ++k) *p++ = '0';
  p = std::copy(expo, x.ptr, p);
  out.append(num, static_cast<std::size_t>(p - num));
}

std::string fmt_exp(double v, int w, int d, int e) {
  std::string s;
  // Purely a saving: one allocation usually covers the field, and a longer result still grows the
  // string.
  s.reserve(static_cast<std::size_t>(std::max(w, 24)));
  append_exp(s, v, w, d, e);
  return s;
}

// Builds lines that start with a blank and hold at most 79 characters, unless a single item is
// longer: items are not split. No items at all give one empty line.
std::vector<std::string> format_free_lines(const FmtItems& items) {
  std::vector<std::string> lines;
  std::string line = " ";
  bool has_items = false;
  bool prev_text = false;
  for (const FmtItem& it : items) {
    const std::string s = free_item(it);
    const bool is_text = it.kind == FmtItem::Kind::text;
    // Neighbouring texts are joined without a gap, so a message can be put together from pieces;
    // other neighbours are parted by one blank.
    const std::string sep = (has_items && !(prev_text && is_text)) ? " " : "";
    // The first item is exempt, otherwise a very long one would leave a line with nothing but the
    // leading blank before it. On a break the separator is dropped.
    if (has_items && line.size() + sep.size() + s.size() > 79) {
      lines.push_back(line);
      line = " " + s;
    } else {
      line += sep + s;
    }
    has_items = true;
    prev_text = is_text;
  }
  lines.push_back(has_items ? line : std::string());
  return lines;
}

std::string format_free(const FmtItems& items) {
  const auto lines = format_free_lines(items);
  std::string s;
  for (std::size_t k = 0; k < lines.size(); ++k) {
    if (k) s += '\n';
    s += lines[k];
  }
  return s;
}

std::vector<std::string> format_records(std::string_view format, const FmtItems& items) {
  std::vector<std::string> out;
  // The runner lives for this call only; the parsed format comes from the shared cache, so
  // repeated formats cost one lookup.
  FormatRunner(items, out).run(parsed(format));
  return out;
}

std::string format_edit(std::string_view format, const FmtItems& items) {
  const auto recs = format_records(format, items);
  std::string s;
  for (std::size_t k = 0; k < recs.size(); ++k) {
    if (k) s += '\n';
    s += recs[k];
  }
  return s;
}

// ---------------------------------------------------------------------------

bool parse_free_int(std::string_view s, int& v) {
  // Blanks around the number are allowed, but none inside it. `v` is written only on success, so a
  // failed read leaves the caller's value alone.
  s = trim_field(s);
  if (s.empty()) return false;
  bool neg = false;
  std::size_t k = 0;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    k = 1;
  }
  if (k >= s.size()) return false;
  // Exact range check before conversion: accumulate in 64 bits with a bound.
  std::int64_t acc = 0;
  // The negative side reaches one further, to 2147483648, so the smallest int is accepted while
  // +2147483648 is refused.
  const std::int64_t limit = neg ? -static_cast<std::int64_t>(std::numeric_limits<int>::min())
                                 : static_cast<std::int64_t>(std::numeric_limits<int>::max());
  for (; k < s.size(); ++k) {
    if (!std::isdigit(static_cast<unsigned char>(s[k]))) return false;
    acc = acc * 10 + (s[k] - '0');
    // Testing after each digit keeps `acc` within 32-bit size before the next multiplication by
    // ten, so the 64-bit sum cannot overflow however long the input is.
    if (acc > limit) return false;
  }
  v = static_cast<int>(neg ? -acc : acc);
  return true;
}

// Checks the syntax by hand and rebuilds the number in a form strtod understands, since strtod
// knows neither D nor Q exponents nor an exponent without a letter. `v` changes only on success.
bool parse_free_real(std::string_view s, double& v) {
  s = trim_field(s);
  if (s.empty()) return false;
  std::string t;
  std::size_t k = 0;
  if (s[k] == '+' || s[k] == '-') t += s[k++];
  int mant_digits = 0;
  while (k < s.size() && std::isdigit(static_cast<unsigned char>(s[k]))) {
    t += s[k++];
    ++mant_digits;
  }
  if (k < s.size() && s[k] == '.') {
    t += s[k++];
    while (k < s.size() && std::isdigit(static_cast<unsigned char>(s[k]))) {
      t += s[k++];
      ++mant_digits;
    }
  }
  // One digit on either side of the point is enough: "5." and ".5" pass, a lone "." or sign does
  // not.
  if (mant_digits == 0) return false;
  if (k < s.size()) {
    const char c = static_cast<char>(std::toupper(static_cast<unsigned char>(s[k])));
    if (c == 'E' || c == 'D' || c == 'Q') {
      // Only a letter is stepped over. A sign in this place is itself the start of the exponent
      // and is copied below, so "1.5-3" becomes "1.5e-3".
      ++k;
    } else if (!(c == '+' || c == '-')) {
      return false;
    }
    t += 'e';
    if (k < s.size() && (s[k] == '+' || s[k] == '-')) t += s[k++];
    int exp_digits = 0;
    while (k < s.size() && std::isdigit(static_cast<unsigned char>(s[k]))) {
      t += s[k++];
      ++exp_digits;
    }
    if (exp_digits == 0) return false;
  }
  if (k != s.size()) return false;
  char* end = nullptr;
  const double r = std::strtod(t.c_str(), &end);
  // A number too large for a double, such as 1e999, comes back from strtod as infinity and is
  // refused here.
  if (end != t.c_str() + t.size() || !std::isfinite(r)) return false;
  v = r;
  return true;
}

bool parse_free_logical(std::string_view s, bool& v) {
  std::size_t p = 0;
  while (p < s.size() && is_blank(s[p])) ++p;
  if (p < s.size() && s[p] == '.') ++p;
  if (p >= s.size()) return false;
  // After an optional point the first letter alone decides, in either case: "T", ".true." and
  // "False" are read, and the characters behind it are not looked at.
  const char c = static_cast<char>(std::toupper(static_cast<unsigned char>(s[p])));
  if (c == 'T')
    v = true;
  else if (c == 'F')
    v = false;
  else
    return false;
  return true;
}

bool read_text_line(std::istream& is, std::string& line) {
  if (!std::getline(is, line)) return false;
  // Drops the carriage return of a line ended by CR LF, which would otherwise cling to the last
  // value.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return true;
}

// The reader holds a reference to the stream, so the stream must outlive it.
FreeReader::FreeReader(std::istream& is)
    : next_line_([&is](std::string& l) { return read_text_line(is, l); }) {}

FreeReader text_reader(std::string line) {
  // The line is moved into the closure, so the reader owns it. The flag makes it available once; a
  // read that wants more gets end_of_file.
  return FreeReader([line = std::move(line), given = false](std::string& l) mutable {
    if (given) return false;
    given = true;
    l = line;
    return true;
  });
}

// Fills the targets in order from as many lines as they need. Line and position are local, so each
// call starts on a fresh line and the unread rest of the last one is lost. Targets filled before
// an error or the end of the input keep their new values.
ReadStatus FreeReader::read(std::span<const ReadTarget> targets) {
  std::string line;
  std::size_t pos = 0;
  bool have_line = false;
  std::size_t t = 0;
  int repeat_left = 0;       // copies of repeat_value still to hand out
  std::string repeat_value;  // empty: null values
  bool repeat_null = false;

  auto next_line = [&]() -> bool {
    if (!next_line_(line)) return false;
    ++lines_;
    // Turning tabs into blanks here lets the scanning below test for one blank character only;
    // tabs inside quoted texts change as well.
    for (char& c : line)
      if (c == '\t') c = ' ';
    pos = 0;
    have_line = true;
    return true;
  };

  auto assign = [&](const ReadTarget& tg, const std::string& tok) -> bool {
    switch (tg.kind) {
      case ReadTarget::Kind::integer:
        return parse_free_int(tok, *static_cast<int*>(tg.p));
      case ReadTarget::Kind::integer64: {
        int v = 0;
        if (!parse_free_int(tok, v)) return false;
        *static_cast<std::int64_t*>(tg.p) = v;
        return true;
      }
      case ReadTarget::Kind::real:
        return parse_free_real(tok, *static_cast<double*>(tg.p));
      case ReadTarget::Kind::logical:
        return parse_free_logical(tok, *static_cast<bool*>(tg.p));
      case ReadTarget::Kind::text: {
        std::string v = tok;
        if (v.size() >= 2 && (v.front() == '\'' || v.front() == '"') && v.back() == v.front())
          v = v.substr(1, v.size() - 2);
        *static_cast<std::string*>(tg.p) = v;
        return true;
      }
      case ReadTarget::Kind::complex: {
        // Five characters is the shortest complex value, "(1,2)". The scanner has already taken
        // out the blanks between the parentheses.
        if (tok.size() < 5 || tok.front() != '(' || tok.back() != ')') return false;
        const auto comma = tok.find(',');
        if (comma == std::string::npos) return false;
        double re = 0, im = 0;
        if (!parse_free_real(tok.substr(1, comma - 1), re)) return false;
        if (!parse_free_real(tok.substr(comma + 1, tok.size() - comma - 2), im)) return false;
        *static_cast<std::complex<double>*>(tg.p) = {re, im};
        return true;
      }
    }
    return false;
  };

  bool after_value = false;  // a value was just read; its separating comma is still to come
  while (t < targets.size()) {
    // Copies of a repeated value are served before more input is looked at, so "3*1.5" fills three
    // targets from one token. Copies beyond the last target are discarded.
    if (repeat_left > 0) {
      if (!repeat_null && !assign(targets[t], repeat_value)) return ReadStatus::error;
      ++t;
      --repeat_left;
      continue;
    }
    if (!have_line || pos >= line.size()) {
      // line end: a separator
      if (!next_line()) return ReadStatus::end_of_file;
      // The line end has already closed the value, so a comma at the start of the next line counts
      // as a null value.
      after_value = false;
      continue;
    }
    while (pos < line.size() && line[pos] == ' ') ++pos;
    if (pos >= line.size()) continue;
    char c = line[pos];
    if (c == ',') {
      ++pos;
      // The first comma after a value just ends it; another one skips a target. In "1,,3" the
      // second target keeps its old value and 3 goes to the third.
      if (after_value) {
        after_value = false;
      } else {
        ++t;  // null value: target unchanged
      }
      continue;
    }
    if (c == '/') {
      have_line = false;  // the rest of the line is dropped
      // A slash ends the read successfully, and the targets not yet reached keep their values.
      return ReadStatus::ok;
    }
    // a value token
    std::string tok;
    if (c == '\'' || c == '"') {
      const char q = c;
      // The quotes stay on the token so that the repeat test below leaves a quoted '2*x' alone;
      // `assign` removes them for text targets.
      tok += line[pos++];
      while (pos < line.size()) {
        if (line[pos] == q) {
          if (pos + 1 < line.size() && line[pos + 1] == q) {
            tok += q;
            pos += 2;
            continue;
          }
          ++pos;
          break;
        }
        tok += line[pos++];
      }
      // Added also when the line ended before the closing quote, so an unfinished text is accepted
      // up to the line end.
      tok += q;
    } else if (c == '(') {
      while (pos < line.size() && line[pos] != ')') {
        if (line[pos] != ' ') tok += line[pos];
        ++pos;
      }
      if (pos < line.size()) tok += line[pos++];
    } else {
      // An unquoted value ends at a blank, a comma or a slash, so a text containing one of these
      // has to be quoted.
      while (pos < line.size() && line[pos] != ' ' && line[pos] != ',' && line[pos] != '/')
        tok += line[pos++];
    }
    after_value = true;
    // repeat count r*v or r*
    const auto star = tok.find('*');
    if (star != std::string::npos && star > 0 && tok.front() != '\'' && tok.front() != '"') {
      int r = 0;
      // Only a positive integer before the star makes a repeat count. Other tokens, such as a*b,
      // go on whole and can still fill a text target.
      if (parse_free_int(tok.substr(0, star), r) && r > 0) {
        repeat_left = r;
        repeat_value = tok.substr(star + 1);
        repeat_null = repeat_value.empty();
        continue;
      }
    }
    if (!assign(targets[t], tok)) return ReadStatus::error;
    ++t;
  }
  return ReadStatus::ok;
}

}  // namespace korv
