// The unit table: fixed unit numbers of the run files, opening, writing and closing them.
#pragma once

#include <array>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/format_module.hpp"

namespace korv {

// Fixed unit numbers, never changed at run time.
inline constexpr int stderr_unit = 0;
inline constexpr int stdin_unit = 5;
inline constexpr int stdout_unit = 6;
inline constexpr int out_unit = 12;
inline constexpr int err_unit = 13;
inline constexpr int timings_unit = 14;
inline constexpr int poscont_unit = 15;
inline constexpr int pos_unit = 16;
inline constexpr int vel_unit = 17;
inline constexpr int for_unit = 18;
inline constexpr int ene_unit = 19;
inline constexpr int eig_unit = 20;
inline constexpr int wfs_unit = 21;
inline constexpr int eloc_unit = 22;
inline constexpr int kpts_unit = 23;

inline constexpr int max_unit = 99;

/// Trace level, keyword "debug" of the keyword file.
extern int debug;

/// Names of the status files, in the order POS, VEL, FOR, ENE, EIG, ELOC.
extern std::array<std::string, 6> status_file_names;

enum class OpenStatus { replace, old, unknown, append, scratch };
enum class Access { sequential, direct };
enum class Form { formatted, unformatted };

// Every write, flush and close of a file is checked: one that fails (a full
// disk, an input/output error) is a fatal error naming the file and the
// system's reason ("No space left on device"). The stream's buffer is kept:
// the writes are checked as the stream hands its bytes on, and the close
// checks what it writes out last. Writes to standard output are checked the
// same way; those to standard error cannot be reported anywhere.

/// Opens a file on a unit (closing what the unit held). `replace` creates or
/// empties the file, `old` requires it to exist (read and write, positioned at
/// the start), `unknown` opens it for reading and writing and creates it when
/// missing, `append` positions at the end (created when missing; a file whose
/// writes failed is cut back at its close to the length it had when opened, so
/// that it never ends in a torn record). Direct access uses records of `recl`
/// bytes. Returns false when the file cannot be opened; errno then holds the
/// system's reason.
bool open_unit(int unit, std::string_view file_name, OpenStatus status, Access access = Access::sequential,
               Form form = Form::formatted, int recl = 0);
/// Opens a file for reading only; false when it is missing, unreadable or a
/// directory (errno is then EISDIR).
bool open_unit_read(int unit, std::string_view file_name);
void close_unit(int unit);
bool unit_connected(int unit);
/// Name of the file on a unit, empty when not connected.
std::string unit_file_name(int unit);
void rewind_unit(int unit);

/// Writes one line (a pending non-advancing part comes first).
void write_line(int unit, std::string_view line);
/// Writes text without ending the line; the next write continues it.
void write_partial(int unit, std::string_view text);
/// Free-form write of one record: a leading blank, a blank between items (none
/// between two texts), integers in 12 characters, reals in 25, and a new line
/// before an item that would take the line past 79 characters.
void write_free(int unit, const FmtItems& items);
template <class... A>
void write_free(int unit, const A&... a) {
  write_free(unit, FmtItems{FmtItem(a)...});
}
/// Formatted write with an edit-descriptor format.
void write_fmt(int unit, std::string_view format, const FmtItems& items);
template <class... A>
void write_fmt(int unit, std::string_view format, const A&... a) {
  write_fmt(unit, format, FmtItems{FmtItem(a)...});
}
/// Formatted write that leaves its last record open (non-advancing).
void write_fmt_partial(int unit, std::string_view format, const FmtItems& items);
template <class... A>
void write_fmt_partial(int unit, std::string_view format, const A&... a) {
  write_fmt_partial(unit, format, FmtItems{FmtItem(a)...});
}
/// Flushes what has been written to a unit to the operating system.
void flush_unit(int unit);

/// Longest line the readers take, characters (1 MB): the program's input
/// files are text with lines of some hundred characters at most.
inline constexpr std::size_t max_line_length = std::size_t{1} << 20;

/// The system's text for an errno value ("No space left on device").
std::string error_text(int err);
/// errno of the first write, flush or close of a connected unit that failed
/// while failures were kept (KeepWriteFailures); 0 when none has.
int unit_write_error(int unit);
/// While an object of this type lives, a write, flush or close that fails is
/// kept on its unit (unit_write_error) instead of ending the run: a fatal
/// report in progress writes what it still can.
class KeepWriteFailures {
 public:
  KeepWriteFailures();
  ~KeepWriteFailures();
  KeepWriteFailures(const KeepWriteFailures&) = delete;
  KeepWriteFailures& operator=(const KeepWriteFailures&) = delete;
};

/// Renames a file (std::filesystem::rename, which replaces `to`); ec tells
/// the failure.
void rename_file(const std::filesystem::path& from, const std::filesystem::path& to, std::error_code& ec);
/// Removes a file when it exists (std::filesystem::remove); ec tells the failure.
void remove_file(const std::filesystem::path& file, std::error_code& ec);

// Test hooks of the layer, for the tests of what a failed or killed run
// leaves behind; a run never sets them.

/// From now on the file `file` (every file when empty; the standard streams
/// never) takes `bytes` more bytes, and the writes beyond fail as on a full
/// disk (ENOSPC). A negative count removes the limit.
void io_limit_bytes(std::int64_t bytes, std::string_view file = {});
/// The process kills itself (SIGKILL) at its n-th file operation from now
/// (opening a file, writing a line or a record, closing, renaming or
/// removing a file); 0 or less: never.
void io_kill_at_operation(std::int64_t n);
/// Bytes written to files so far (the standard streams not counted).
std::int64_t io_bytes_written();

/// Reads one text line from a unit (trailing carriage return dropped); false
/// at the end of the file or on a read error. A line longer than
/// max_line_length is fatal, naming the file and the line.
bool read_line(int unit, std::string& line);
/// Whether the last read of a unit failed with a read error (not the end of
/// the file); errno then tells the cause.
bool unit_read_failed(int unit);
/// A free-form reader taking its lines from a unit.
FreeReader unit_reader(int unit);

/// Direct-access records (binary, `recl` bytes each, numbered from 1).
bool write_record(int unit, std::int64_t rec, const void* bytes, std::size_t n);
bool read_record(int unit, std::int64_t rec, void* bytes, std::size_t n);
/// Size of the file on a unit in bytes, -1 when not connected.
std::int64_t unit_file_size(int unit);

/// The lowest unit from 0 to 99, leaving out 0, 5 and 6, that is not
/// connected; -1 when all are.
int next_free_unit();
/// Counts the records of a unit and rewinds it.
int file_count_lines(int unit);
/// Reopens a connected file so that the next write follows its last record.
void flush(int unit);
/// A debug stream that the program writes without opening it elsewhere: a
/// unit that is not connected is connected to the file "<stem>.<unit>" of the
/// working directory, emptied. True when the unit then holds that file; false
/// when it holds another one or the file cannot be created (write nothing then).
bool open_debug_unit(int unit, std::string_view stem);

/// The run files: "OUTKORV", "ERRKORV" and "timings" with their header.
void open_units();
/// Writes the headers of "OUTKORV" and "ERRKORV", both with one reading of the clock.
void write_unit_info();
/// Writes the header of a run file, dated `when`.
void print_header(int unit, const std::tm& when);
void close_units();
void reopen_units();
/// Closes every unit that is still connected, writing pending text, and
/// flushes standard output (used at the end of a run and by the program's
/// stops).
void close_all_units();

/// The local time of the system clock.
std::tm local_now();
/// Date "MM/DD/YY" and time "hh:mm" of a clock reading.
std::string header_date(const std::tm& when);
std::string header_time(const std::tm& when);

/// Appends the timing line of one timed operation: process number, name,
/// seconds and the trailing text ("sec" unless given).
void write_timing(std::string_view name, double seconds, std::string_view trailer = "sec");

}  // namespace korv
