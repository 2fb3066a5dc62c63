// The formatting layer: free-form lines, edit-descriptor formats and the free-form reader.
#pragma once

#include <complex>
#include <cstdint>
#include <functional>
#include <istream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korv {

/// One value handed to a write: a text, an integer, a double, a single-precision
/// real, a logical or a complex number.
struct FmtItem {
  enum class Kind { text, integer, real, single, logical, complex };
  Kind kind = Kind::text;
  std::string_view text;
  std::int64_t i = 0;
  double r = 0.0;
  double im = 0.0;
  bool l = false;

  FmtItem(std::string_view s) : kind(Kind::text), text(s) {}
  FmtItem(const std::string& s) : kind(Kind::text), text(s) {}
  FmtItem(const char* s) : kind(Kind::text), text(s) {}
  FmtItem(char) = delete;
  FmtItem(int v) : kind(Kind::integer), i(v) {}
  FmtItem(long v) : kind(Kind::integer), i(v) {}
  FmtItem(long long v) : kind(Kind::integer), i(v) {}
  FmtItem(unsigned v) : kind(Kind::integer), i(v) {}
  FmtItem(unsigned long v) : kind(Kind::integer), i(static_cast<std::int64_t>(v)) {}
  FmtItem(double v) : kind(Kind::real), r(v) {}
  FmtItem(float v) : kind(Kind::single), r(v) {}
  FmtItem(bool v) : kind(Kind::logical), l(v) {}
  FmtItem(std::complex<double> v) : kind(Kind::complex), r(v.real()), im(v.imag()) {}
};

using FmtItems = std::vector<FmtItem>;

/// Appends the elements of a range of values to an item list, so arrays can be
/// written element by element: add_items(items, std::span(v)).
template <class T>
void add_items(FmtItems& items, std::span<const T> values) {
  for (const T& v : values) items.emplace_back(v);
}
template <class T>
void add_items(FmtItems& items, std::span<T> values) {
  for (const T& v : values) items.emplace_back(static_cast<const T&>(v));
}

/// Free-form layout: the lines (without line ends) of one free-form write.
std::vector<std::string> format_free_lines(const FmtItems& items);

/// Free-form layout of the items as one string; continuation lines are joined
/// with '\n'.
std::string format_free(const FmtItems& items);

/// Edit-descriptor layout of the items under a format such as "(a,i5,3f16.10)":
/// one string per record. A format that runs out of items stops at its next
/// data descriptor; items left over at the end of the format start a new
/// record at the last top-level group (or the whole format).
std::vector<std::string> format_records(std::string_view format, const FmtItems& items);

/// The records of format_records joined with '\n'.
std::string format_edit(std::string_view format, const FmtItems& items);

template <class... A>
std::string fmt(std::string_view format, const A&... a) {
  return format_edit(format, FmtItems{FmtItem(a)...});
}
template <class... A>
std::string free_str(const A&... a) {
  return format_free(FmtItems{FmtItem(a)...});
}

/// The single fields, for callers that lay out a line themselves.
std::string fmt_int(std::int64_t v, int w, int m = -1);
std::string fmt_fixed(double v, int w, int d);
std::string fmt_exp(double v, int w, int d, int e = 2);
/// The same field as fmt_exp appended to `out`, for lines built field by field.
void append_exp(std::string& out, double v, int w, int d, int e = 2);

/// Status of a free-form read.
enum class ReadStatus { ok = 0, end_of_file = -1, error = 1 };

/// One target of a free-form read.
struct ReadTarget {
  enum class Kind { integer, integer64, real, logical, text, complex };
  Kind kind;
  void* p;
  ReadTarget(int& v) : kind(Kind::integer), p(&v) {}
  ReadTarget(std::int64_t& v) : kind(Kind::integer64), p(&v) {}
  ReadTarget(double& v) : kind(Kind::real), p(&v) {}
  ReadTarget(bool& v) : kind(Kind::logical), p(&v) {}
  ReadTarget(std::string& v) : kind(Kind::text), p(&v) {}
  ReadTarget(std::complex<double>& v) : kind(Kind::complex), p(&v) {}
};

/// Free-form reader of data lines: values separated by blanks, commas or line
/// ends (tabs count as blanks, a trailing carriage return is dropped); "r*v"
/// repeats v r times and "r*" leaves r targets unchanged; a "/" ends the read
/// leaving the remaining targets unchanged; reals take E, D or Q exponents and
/// the exponent form without a letter (1.5-3); complex values are "(re,im)";
/// logicals are T, .TRUE., F, .FALSE. (any case, first letter decides). A read
/// takes what it needs from the current line and the following ones and drops
/// the rest of its last line.
class FreeReader {
 public:
  using LineSource = std::function<bool(std::string&)>;
  explicit FreeReader(LineSource next_line) : next_line_(std::move(next_line)) {}
  explicit FreeReader(std::istream& is);

  ReadStatus read(std::span<const ReadTarget> targets);
  template <class... A>
  ReadStatus operator()(A&... a) {
    const ReadTarget t[] = {ReadTarget(a)...};
    return read(t);
  }
  /// Number of lines taken from the source so far.
  int lines_read() const { return lines_; }

 private:
  LineSource next_line_;
  int lines_ = 0;
};

/// A reader over one line of text: the line, then the end of the data.
FreeReader text_reader(std::string line);

/// Reads one value from a text with the free-form rules; false when the text
/// holds no valid value of that kind. Used for numbers inside keyword values.
bool parse_free_int(std::string_view s, int& v);
bool parse_free_real(std::string_view s, double& v);
bool parse_free_logical(std::string_view s, bool& v);

/// Reads a line and drops its trailing carriage return.
bool read_text_line(std::istream& is, std::string& line);

}  // namespace korv
