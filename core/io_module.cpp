// The unit table: fixed unit numbers of the run files, opening, writing and closing them.
#include "core/io_module.hpp"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <mutex>

#include "core/error_module.hpp"
#include "core/mpi_module.hpp"
#include "core/settings_module.hpp"

namespace korv {

int debug = keyword_defaults::debug;
std::array<std::string, 6> status_file_names = {"POS", "VEL", "FOR", "ENE", "EIG", "ELOC"};

namespace {

struct Unit {
  std::FILE* fp = nullptr;
  std::string name;
  Access access = Access::sequential;
  Form form = Form::formatted;
  int recl = 0;
  std::string pending;  // text of a line not yet ended (non-advancing writes)
  bool last_write = false;
  bool owned = true;  // false for the standard streams
};

/// Held while a unit is opened, written or closed: tasks on other threads may
/// write timing lines or a fatal report while the calling thread writes.
std::recursive_mutex& unit_mutex() {
  static std::recursive_mutex m;
  return m;
}

std::array<Unit, max_unit + 1>& units() {
  static std::array<Unit, max_unit + 1> table = [] {
    std::array<Unit, max_unit + 1> t{};
    t[stderr_unit].fp = stderr;
    t[stderr_unit].owned = false;
    t[stdin_unit].fp = stdin;
    t[stdin_unit].owned = false;
    t[stdout_unit].fp = stdout;
    t[stdout_unit].owned = false;
    return t;
  }();
  return table;
}

Unit* unit_ptr(int unit) {
  if (unit < 0 || unit > max_unit) return nullptr;
  Unit& u = units()[static_cast<std::size_t>(unit)];
  return u.fp ? &u : nullptr;
}

// Switching between reading and writing on one stream needs a seek.
void prepare(Unit& u, bool write) {
  if (u.owned && u.last_write != write) std::fseek(u.fp, 0, SEEK_CUR);
  u.last_write = write;
}

// Where a write to a unit that is not connected goes: the error stream, so
// that nothing written is lost silently.
std::FILE* write_stream(int unit, Unit*& u) {
  u = unit_ptr(unit);
  if (u) {
    prepare(*u, true);
    return u->fp;
  }
  return stderr;
}

void put_line(int unit, std::string_view text) {
  std::lock_guard<std::recursive_mutex> lock(unit_mutex());
  Unit* u = nullptr;
  std::FILE* fp = write_stream(unit, u);
  if (u && !u->pending.empty()) {
    std::fwrite(u->pending.data(), 1, u->pending.size(), fp);
    u->pending.clear();
  }
  std::fwrite(text.data(), 1, text.size(), fp);
  std::fputc('\n', fp);
  if (u && !u->owned) std::fflush(fp);
}

std::string two_digits(int v) {
  std::string s = std::to_string(v % 100);
  return s.size() < 2 ? "0" + s : s;
}

const char* run_file_name(int unit) {
  switch (unit) {
    case out_unit:
      return "OUTKORV";
    case err_unit:
      return "ERRKORV";
    default:
      return "timings";
  }
}

// Block letters of the banner, seven rows each.
using Glyph = std::array<const char*, 7>;
constexpr Glyph glyph_K = {"#     #", "#    # ", "#   #  ", "####   ", "#   #  ", "#    # ", "#     #"};
constexpr Glyph glyph_O = {" ##### ", "#     #", "#     #", "#     #", "#     #", "#     #", " ##### "};
constexpr Glyph glyph_R = {"###### ", "#     #", "#     #", "###### ", "#   #  ", "#    # ", "#     #"};
constexpr Glyph glyph_V = {"#     #", "#     #", "#     #", "#     #", " #   # ", "  # #  ", "   #   "};
constexpr Glyph glyph_1 = {"   #   ", "  ##   ", " # #   ", "   #   ", "   #   ", "   #   ", " ##### "};
constexpr Glyph glyph_dot = {"   ", "   ", "   ", "   ", "   ", "###", "###"};

void write_banner(int unit, std::initializer_list<const Glyph*> glyphs, int indent) {
  for (int row = 0; row < 7; ++row) {
    std::string line(static_cast<std::size_t>(indent), ' ');
    bool first = true;
    for (const Glyph* g : glyphs) {
      if (!first) line += ' ';
      line += (*g)[static_cast<std::size_t>(row)];
      first = false;
    }
    write_line(unit, line);
  }
}

}  // namespace

std::tm local_now() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

bool open_unit(int unit, std::string_view file_name, OpenStatus status, Access access, Form form, int recl) {
  std::lock_guard<std::recursive_mutex> lock(unit_mutex());
  if (unit < 0 || unit > max_unit || unit == stderr_unit || unit == stdin_unit || unit == stdout_unit)
    return false;
  close_unit(unit);
  const std::string name(file_name);
  const bool binary = access == Access::direct || form == Form::unformatted;
  std::FILE* fp = nullptr;
  const bool exists = std::filesystem::exists(name);
  switch (status) {
    case OpenStatus::replace:
    case OpenStatus::scratch:
      fp = std::fopen(name.c_str(), binary ? "w+b" : "w+");
      break;
    case OpenStatus::old:
      if (exists) fp = std::fopen(name.c_str(), binary ? "r+b" : "r+");
      break;
    case OpenStatus::unknown:
      fp = std::fopen(name.c_str(), exists ? (binary ? "r+b" : "r+") : (binary ? "w+b" : "w+"));
      break;
    case OpenStatus::append:
      fp = std::fopen(name.c_str(), binary ? "a+b" : "a+");
      break;
  }
  if (!fp) return false;
  Unit& u = units()[static_cast<std::size_t>(unit)];
  u = Unit{};
  u.fp = fp;
  u.name = name;
  u.access = access;
  u.form = form;
  u.recl = recl;
  u.owned = true;
  u.last_write = false;
  return true;
}

bool open_unit_read(int unit, std::string_view file_name) {
  std::lock_guard<std::recursive_mutex> lock(unit_mutex());
  if (unit < 0 || unit > max_unit || unit == stderr_unit || unit == stdin_unit || unit == stdout_unit)
    return false;
  close_unit(unit);
  const std::string name(file_name);
  // A directory opens for reading but yields no lines: it would read as an
  // empty file.
  std::error_code ec;
  if (std::filesystem::is_directory(name, ec)) {
    errno = EISDIR;
    return false;
  }
  std::FILE* fp = std::fopen(name.c_str(), "r");
  if (!fp) return false;
  Unit& u = units()[static_cast<std::size_t>(unit)];
  u = Unit{};
  u.fp = fp;
  u.name = name;
  return true;
}

void close_unit(int unit) {
  std::lock_guard<std::recursive_mutex> lock(unit_mutex());
  Unit* u = unit_ptr(unit);
  if (!u || !u->owned) return;
  if (!u->pending.empty()) {
    prepare(*u, true);
    std::fwrite(u->pending.data(), 1, u->pending.size(), u->fp);
    std::fputc('\n', u->fp);
  }
  std::fclose(u->fp);
  *u = Unit{};
}

bool unit_connected(int unit) { return unit_ptr(unit) != nullptr; }

std::string unit_file_name(int unit) {
  const Unit* u = unit_ptr(unit);
  return u ? u->name : std::string();
}

void rewind_unit(int unit) {
  Unit* u = unit_ptr(unit);
  if (!u || !u->owned) return;
  u->pending.clear();
  std::rewind(u->fp);
}

void write_line(int unit, std::string_view line) { put_line(unit, line); }

void write_partial(int unit, std::string_view text) {
  std::lock_guard<std::recursive_mutex> lock(unit_mutex());
  Unit* u = unit_ptr(unit);
  if (!u) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    return;
  }
  u->pending += text;
}

void write_free(int unit, const FmtItems& items) {
  for (const std::string& l : format_free_lines(items)) put_line(unit, l);
}

void write_fmt(int unit, std::string_view format, const FmtItems& items) {
  for (const std::string& r : format_records(format, items)) put_line(unit, r);
}

void write_fmt_partial(int unit, std::string_view format, const FmtItems& items) {
  const auto recs = format_records(format, items);
  for (std::size_t k = 0; k + 1 < recs.size(); ++k) put_line(unit, recs[k]);
  if (!recs.empty()) write_partial(unit, recs.back());
}

void flush_unit(int unit) {
  Unit* u = unit_ptr(unit);
  if (u) std::fflush(u->fp);
}

bool read_line(int unit, std::string& line) {
  Unit* u = unit_ptr(unit);
  if (!u) return false;
  prepare(*u, false);
  line.clear();
  int c;
  bool any = false;
  while ((c = std::fgetc(u->fp)) != EOF) {
    any = true;
    if (c == '\n') break;
    line += static_cast<char>(c);
  }
  if (!any) return false;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return true;
}

bool unit_read_failed(int unit) {
  Unit* u = unit_ptr(unit);
  return u && std::ferror(u->fp) != 0;
}

FreeReader unit_reader(int unit) {
  return FreeReader([unit](std::string& l) { return read_line(unit, l); });
}

bool write_record(int unit, std::int64_t rec, const void* bytes, std::size_t n) {
  Unit* u = unit_ptr(unit);
  if (!u || u->access != Access::direct || rec < 1 || static_cast<int>(n) > u->recl) return false;
  prepare(*u, true);
  if (std::fseek(u->fp, static_cast<long>((rec - 1) * u->recl), SEEK_SET) != 0) return false;
  if (std::fwrite(bytes, 1, n, u->fp) != n) return false;
  // A record is always recl bytes long on disk.
  for (std::size_t k = n; k < static_cast<std::size_t>(u->recl); ++k) std::fputc(0, u->fp);
  return true;
}

bool read_record(int unit, std::int64_t rec, void* bytes, std::size_t n) {
  Unit* u = unit_ptr(unit);
  if (!u || u->access != Access::direct || rec < 1 || static_cast<int>(n) > u->recl) return false;
  prepare(*u, false);
  if (std::fseek(u->fp, static_cast<long>((rec - 1) * u->recl), SEEK_SET) != 0) return false;
  return std::fread(bytes, 1, n, u->fp) == n;
}

std::int64_t unit_file_size(int unit) {
  Unit* u = unit_ptr(unit);
  if (!u || !u->owned) return -1;
  std::fflush(u->fp);
  std::error_code ec;
  const auto sz = std::filesystem::file_size(u->name, ec);
  return ec ? -1 : static_cast<std::int64_t>(sz);
}

int next_free_unit() {
  for (int k = 0; k <= max_unit; ++k) {
    if (k == stderr_unit || k == stdin_unit || k == stdout_unit) continue;
    if (!unit_connected(k)) return k;
  }
  return -1;
}

int file_count_lines(int unit) {
  rewind_unit(unit);
  int n = 0;
  std::string line;
  while (read_line(unit, line)) ++n;
  rewind_unit(unit);
  return n;
}

void flush(int unit) {
  Unit* u = unit_ptr(unit);
  if (!u || !u->owned || u->name.empty() || u->name.front() == ' ') return;
  const std::string name = u->name;
  const Access access = u->access;
  const Form form = u->form;
  const int recl = u->recl;
  close_unit(unit);
  open_unit(unit, name, OpenStatus::old, access, form, recl);
  Unit* v = unit_ptr(unit);
  if (v) std::fseek(v->fp, 0, SEEK_END);
}

bool open_debug_unit(int unit, std::string_view stem) {
  const std::string file = std::string(stem) + "." + std::to_string(unit);
  if (!unit_connected(unit)) return open_unit(unit, file, OpenStatus::replace);
  return unit_file_name(unit) == file;
}

std::string header_date(const std::tm& tm) {
  return two_digits(tm.tm_mon + 1) + "/" + two_digits(tm.tm_mday) + "/" + two_digits(tm.tm_year);
}

std::string header_time(const std::tm& tm) { return two_digits(tm.tm_hour) + ":" + two_digits(tm.tm_min); }

void print_header(int unit, const std::tm& when) {
  std::string fname = run_file_name(unit);
  fname.resize(10, ' ');
  write_line(unit, "File Name: = " + fname + "   Program Executed on: " + header_date(when) +
                       ",  at: " + header_time(when));
  const std::string rule(80, '=');
  write_line(unit, rule);
  write_banner(unit, {&glyph_K, &glyph_O, &glyph_R, &glyph_V}, 24);
  write_line(unit, std::string(34, ' '));
  write_banner(unit, {&glyph_V, &glyph_1, &glyph_dot, &glyph_1}, 28);
  write_line(unit, rule);
  write_line(unit, "   THIS IS THE SERIAL VERSION");
  write_line(unit, "   COMPILED FOR MULTIPLE K-POINTS");
  write_line(unit, "   ALL WAVE-FUNCTIONS WILL BE KEPT IN MEMORY");
  write_line(unit, "   REAL AND IMAGINARY PARTS OF WAVE-FUNCTIONS STORED SEPARATELY");
  write_line(unit, rule);
}

void open_units() {
  for (int unit : {out_unit, err_unit, timings_unit}) {
    if (!open_unit(unit, run_file_name(unit), OpenStatus::replace)) {
      write_free(stderr_unit, "Cannot open the file ", run_file_name(unit), " for writing");
      stop_program("");
    }
  }
  write_unit_info();
}

void write_unit_info() {
  // one clock reading for both headers, so that they show the same minute
  const std::tm now = local_now();
  print_header(out_unit, now);
  print_header(err_unit, now);
}

void close_units() {
  // a line left open by a non-advancing write is ended before the footer
  Unit* u = unit_ptr(out_unit);
  if (u && !u->pending.empty()) put_line(out_unit, "");
  const std::tm now = local_now();
  write_free(out_unit, "   Program Terminated on: ", header_date(now), ",  at: ", header_time(now));
  write_free(out_unit);
  write_free(out_unit, "-- KORV end --");
  close_unit(out_unit);
  close_unit(err_unit);
  close_unit(timings_unit);
}

void reopen_units() {
  for (int unit : {out_unit, err_unit, timings_unit}) {
    if (!unit_connected(unit)) continue;
    close_unit(unit);
    open_unit(unit, run_file_name(unit), OpenStatus::append);
  }
}

void close_all_units() {
  for (int k = 0; k <= max_unit; ++k) close_unit(k);
  std::fflush(stdout);
  std::fflush(stderr);
}

void write_timing(std::string_view name, double seconds, std::string_view trailer) {
  write_free(timings_unit, my_proc, name, seconds, trailer);
}

}  // namespace korv
