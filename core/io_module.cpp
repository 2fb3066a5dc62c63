// The unit table: fixed unit numbers of the run files, opening, writing and closing them.
#include "core/io_module.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <system_error>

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
  bool written = false;    // something has been written since the unit was opened
  bool owned = true;       // false for the standard streams
  int lines_read = 0;      // lines read since the file was opened or rewound
  int error = 0;           // errno of the first write, flush or close that failed; 0 while none has
  long append_start = -1;  // length of a file opened for appending at its opening; -1 otherwise
};

constexpr std::string_view module_name = "io_module";

/// Above 0 while a fatal report is written: a failed write is then kept on
/// its unit instead of being reported.
std::atomic<int> failures_kept{0};

/// The test hook of the layer: a full disk after a number of bytes, and a
/// kill at a chosen file operation.
struct FaultHook {
  /// bytes that files still take before their writes fail with ENOSPC; negative: no limit
  std::int64_t bytes_left = -1;
  /// the file that the limit applies to; empty: every file
  std::string file;
  /// bytes handed to the streams of files so far
  std::int64_t bytes = 0;
  /// file operations made so far: opens, lines and records written, closes, renames, removals
  std::int64_t operations = 0;
  /// the operation at which the process kills itself; 0: never
  std::int64_t kill_at = 0;
};

FaultHook& fault_hook() {
  static FaultHook hook;
  return hook;
}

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
  u.written = u.written || write;
}

// One more file operation; the test hook may end the process here.
void count_operation() {
  FaultHook& hook = fault_hook();
  if (++hook.operations == hook.kill_at) std::raise(SIGKILL);
}

// Hands n bytes to the stream of a unit; false, with errno set, when the
// stream does not take them all. The test hook's limit acts here, as a full
// disk would: the bytes within it are taken, the rest refused.
bool put_bytes(Unit& u, const char* p, std::size_t n) {
  FaultHook& hook = fault_hook();
  if (u.owned) hook.bytes += static_cast<std::int64_t>(n);
  if (hook.bytes_left >= 0 && u.owned && (hook.file.empty() || hook.file == u.name)) {
    if (static_cast<std::int64_t>(n) > hook.bytes_left) {
      std::fwrite(p, 1, static_cast<std::size_t>(hook.bytes_left), u.fp);
      hook.bytes_left = 0;
      errno = ENOSPC;
      return false;
    }
    hook.bytes_left -= static_cast<std::int64_t>(n);
  }
  return std::fwrite(p, 1, n, u.fp) == n;
}

// Keeps the cause of a failed write, flush or close on its unit (the first
// one counts) and returns it.
int note_failure(Unit& u) {
  const int err = errno != 0 ? errno : EIO;
  if (u.error == 0) u.error = err;
  return err;
}

// What a message calls the file of a unit.
std::string unit_label(const Unit& u, int unit) {
  if (u.owned) return "the file " + u.name;
  return unit == stdout_unit ? "standard output" : "standard error";
}

// A write, flush or close that failed ends the run, naming the file and the
// system's reason; while a fatal report is written the failure is only kept
// on its unit, and the report writes what it still can.
void report_failure(const std::string& what, int err, std::string_view procedure) {
  if (failures_kept.load() > 0) return;
  fatal_error("could not write " + what + ": " + error_text(err), err, procedure, module_name);
}

void put_line(int unit, std::string_view text) {
  int err = 0;
  std::string what;
  {
    std::lock_guard<std::recursive_mutex> lock(unit_mutex());
    Unit* u = unit_ptr(unit);
    if (!u) {
      // A unit that is not connected writes on the error stream, so that
      // nothing written is lost silently.
      std::fwrite(text.data(), 1, text.size(), stderr);
      std::fputc('\n', stderr);
      return;
    }
    prepare(*u, true);
    if (u->owned) count_operation();
    errno = 0;
    bool ok = true;
    if (!u->pending.empty()) {
      ok = put_bytes(*u, u->pending.data(), u->pending.size());
      u->pending.clear();
    }
    ok = ok && put_bytes(*u, text.data(), text.size()) && put_bytes(*u, "\n", 1);
    if (ok && !u->owned) ok = std::fflush(u->fp) == 0;
    // Nothing can report a failure of the error stream itself.
    if (!ok && unit != stderr_unit) {
      err = note_failure(*u);
      what = unit_label(*u, unit);
    }
  }
  if (err != 0) report_failure(what, err, "write_line");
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
  count_operation();
  const std::string name(file_name);
  const bool binary = access == Access::direct || form == Form::unformatted;
  std::FILE* fp = nullptr;
  std::error_code exists_ec;
  const bool exists = std::filesystem::exists(name, exists_ec);
  errno = 0;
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
  if (!fp) {
    // An old file that does not exist was not tried.
    if (errno == 0 || (status == OpenStatus::old && !exists)) errno = ENOENT;
    return false;
  }
  Unit& u = units()[static_cast<std::size_t>(unit)];
  u = Unit{};
  u.fp = fp;
  u.name = name;
  u.access = access;
  u.form = form;
  u.recl = recl;
  u.owned = true;
  u.last_write = false;
  if (status == OpenStatus::append && std::fseek(fp, 0, SEEK_END) == 0) u.append_start = std::ftell(fp);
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
  int err = 0;
  std::string what;
  {
    std::lock_guard<std::recursive_mutex> lock(unit_mutex());
    Unit* u = unit_ptr(unit);
    if (!u || !u->owned) return;
    count_operation();
    errno = 0;
    if (!u->pending.empty()) {
      prepare(*u, true);
      if (!put_bytes(*u, u->pending.data(), u->pending.size()) || !put_bytes(*u, "\n", 1))
        err = note_failure(*u);
    }
    // The stream keeps a failure of its own writes (a switch between reading
    // and writing flushes); the close writes out what it still holds.
    if (err == 0 && u->written && std::ferror(u->fp)) err = u->error != 0 ? u->error : EIO;
    errno = 0;
    if (std::fclose(u->fp) != 0 && err == 0) err = errno != 0 ? errno : EIO;
    // What a failed append wrote is cut off again: a record is in the file
    // whole or not at all, and a run continued later appends after complete
    // records.
    if ((err != 0 || u->error != 0) && u->append_start >= 0) {
      std::error_code ec;
      std::filesystem::resize_file(u->name, static_cast<std::uintmax_t>(u->append_start), ec);
    }
    what = unit_label(*u, unit);
    *u = Unit{};
  }
  if (err != 0) report_failure(what, err, "close_unit");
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
  u->lines_read = 0;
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
  int err = 0;
  std::string what;
  {
    std::lock_guard<std::recursive_mutex> lock(unit_mutex());
    Unit* u = unit_ptr(unit);
    if (!u) return;
    errno = 0;
    if (std::fflush(u->fp) != 0 && unit != stderr_unit) {
      err = note_failure(*u);
      what = unit_label(*u, unit);
    }
  }
  if (err != 0) report_failure(what, err, "flush_unit");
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
    // A file without line ends (a binary file, a device such as /dev/zero)
    // would otherwise be read into one line without bound.
    if (line.size() >= max_line_length)
      fatal_error(fmt("(a,i0,a,i0,a)", "line ", u->lines_read + 1, " of file " + u->name + " is longer than ",
                      static_cast<long long>(max_line_length),
                      " characters: the file is not a text file of this program"),
                  u->lines_read + 1, "read_line", "io_module");
    line += static_cast<char>(c);
  }
  if (!any) return false;
  ++u->lines_read;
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
  int err = 0;
  std::string what;
  {
    std::lock_guard<std::recursive_mutex> lock(unit_mutex());
    Unit* u = unit_ptr(unit);
    if (!u || u->access != Access::direct || rec < 1 || static_cast<int>(n) > u->recl) return false;
    prepare(*u, true);
    count_operation();
    errno = 0;
    // A seek flushes what the stream holds, so its failure is a failed write too.
    bool ok = std::fseek(u->fp, static_cast<long>((rec - 1) * u->recl), SEEK_SET) == 0 &&
              put_bytes(*u, static_cast<const char*>(bytes), n);
    // A record is always recl bytes long on disk.
    static constexpr char zeros[512] = {};
    for (std::size_t k = n; ok && k < static_cast<std::size_t>(u->recl); k += sizeof zeros)
      ok = put_bytes(*u, zeros, std::min(sizeof zeros, static_cast<std::size_t>(u->recl) - k));
    if (!ok) {
      err = note_failure(*u);
      what = unit_label(*u, unit);
    }
  }
  if (err != 0) report_failure(what, err, "write_record");
  return err == 0;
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
  if (!open_unit(unit, name, OpenStatus::old, access, form, recl)) {
    const int err = errno;
    fatal_error("could not reopen the file " + name + ": " + error_text(err), err, "flush", module_name);
  }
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
      const int err = errno;
      write_free(stderr_unit, "Cannot open the file ", run_file_name(unit),
                 " for writing: ", error_text(err));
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
    // A run file that cannot be reopened would lose the rest of the run's
    // output to the error stream.
    if (!open_unit(unit, run_file_name(unit), OpenStatus::append)) {
      const int err = errno;
      fatal_error(std::string("could not reopen the file ") + run_file_name(unit) + ": " + error_text(err),
                  err, "reopen_units", module_name);
    }
  }
}

void close_all_units() {
  for (int k = 0; k <= max_unit; ++k) close_unit(k);
  flush_unit(stdout_unit);
  std::fflush(stderr);
}

std::string error_text(int err) { return std::error_code(err, std::generic_category()).message(); }

int unit_write_error(int unit) {
  std::lock_guard<std::recursive_mutex> lock(unit_mutex());
  const Unit* u = unit_ptr(unit);
  return u ? u->error : 0;
}

KeepWriteFailures::KeepWriteFailures() { ++failures_kept; }
KeepWriteFailures::~KeepWriteFailures() { --failures_kept; }

void rename_file(const std::filesystem::path& from, const std::filesystem::path& to, std::error_code& ec) {
  std::lock_guard<std::recursive_mutex> lock(unit_mutex());
  count_operation();
  std::filesystem::rename(from, to, ec);
}

void remove_file(const std::filesystem::path& file, std::error_code& ec) {
  std::lock_guard<std::recursive_mutex> lock(unit_mutex());
  count_operation();
  std::filesystem::remove(file, ec);
}

void io_limit_bytes(std::int64_t bytes, std::string_view file) {
  std::lock_guard<std::recursive_mutex> lock(unit_mutex());
  fault_hook().bytes_left = bytes;
  fault_hook().file = std::string(file);
}

void io_kill_at_operation(std::int64_t n) {
  std::lock_guard<std::recursive_mutex> lock(unit_mutex());
  FaultHook& hook = fault_hook();
  hook.kill_at = n > 0 ? hook.operations + n : 0;
}

std::int64_t io_bytes_written() {
  std::lock_guard<std::recursive_mutex> lock(unit_mutex());
  return fault_hook().bytes;
}

void write_timing(std::string_view name, double seconds, std::string_view trailer) {
  write_free(timings_unit, my_proc, name, seconds, trailer);
}

}  // namespace korv
