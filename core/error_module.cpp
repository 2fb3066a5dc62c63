// Fatal errors, warnings, program stops and the call-trace stack.
#include "core/error_module.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <exception>
#include <mutex>
#include <vector>

#include "core/io_module.hpp"
#include "core/mpi_module.hpp"

namespace korv {

namespace {

constexpr int max_depth = 100;
constexpr std::size_t name_len = 32;
constexpr std::size_t com_name_len = 5;

// Levels 1..max_depth hold the names of the running procedures; deeper levels
// are counted in `depth` but not stored, and their exits are not compared.
std::array<std::string, max_depth + 1> p_name;
std::array<std::string, max_depth + 1> m_name;
int depth = 0;

// The dots in front of a trace line: one per level in use.
std::string dots() { return std::string(static_cast<std::size_t>(depth), '.'); }

// Blank-padded (or cut) to the 32 characters of a stack entry.
std::string stack_name(std::string_view s) {
  std::string t(s.substr(0, std::min(s.size(), name_len)));
  t.resize(name_len, ' ');
  return t;
}

std::string head(std::string_view s) {
  std::string t(s.substr(0, std::min(s.size(), com_name_len)));
  t.resize(com_name_len, ' ');
  return t;
}

}  // namespace

void fatal_error(std::string_view message, long long number, std::string_view procedure,
                 std::string_view module) {
  // Two tasks failing at once on different threads report one after the other.
  static std::mutex report_mutex;
  std::lock_guard<std::mutex> lock(report_mutex);
  // A file that fails while the report is written (the one that stopped the
  // run, or the same full disk) is not reported again: the report goes where
  // it can still be written.
  const KeepWriteFailures keep;
  std::vector<std::string> report = format_free_lines({FmtItem("FATAL ERROR No "), FmtItem(number)});
  report.push_back("Occured in procedure " + std::string(procedure) + " in module " + std::string(module));
  // A message of several lines is written line by line, each indented.
  for (std::size_t start = 0;;) {
    const std::size_t end = message.find('\n', start);
    report.push_back("        " + std::string(message.substr(start, end - start)));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  report.push_back(format_free(FmtItems{FmtItem("ABORTING KORV !")}));
  for (const std::string& line : report) write_line(err_unit, line);
  flush_unit(err_unit);
  // An error file that cannot take the report leaves it to standard error (a
  // unit that is not connected writes there already).
  if (const int err = unit_write_error(err_unit); err != 0) {
    for (const std::string& line : report) write_line(stderr_unit, line);
    write_line(stderr_unit, "The report could not be written to the file ERRKORV: " + error_text(err));
  }
  if (unit_connected(out_unit)) close_units();
  trace_print_stack();
  close_all_units();
  throw ProgramStop(std::string(message), static_cast<int>(number));
}

std::string system_reason(int error_number) {
  char buffer[256];
  // The GNU strerror_r returns the text, which need not be in the buffer.
  return ::strerror_r(error_number, buffer, sizeof buffer);
}

void warning_error(std::string_view message, std::string_view procedure, std::string_view module) {
  write_fmt(err_unit, "(A)", " !!! WARNING !!!  ");
  write_fmt(err_unit, "(A)",
            "Occured in procedure " + std::string(procedure) + " in module " + std::string(module));
  write_fmt(err_unit, "(A)", "        " + std::string(message));
}

void stop_program(std::string_view message) {
  if (!message.empty()) write_free(stdout_unit, message);
  close_all_units();
  throw ProgramStop(std::string(message), 0);
}

int run_reporting_failures(const std::function<void()>& body) {
  std::string message;
  try {
    body();
    return 0;
  } catch (const ProgramStop&) {
    return 1;  // the report, the footer and the call stack are written
  } catch (const std::exception& e) {
    message = std::string("Unexpected failure: ") + e.what();
  } catch (...) {
    message = "Unexpected failure of unknown kind";
  }
  try {
    fatal_error(message, 0, "main_korv", "main_korv");
  } catch (const ProgramStop&) {
  }
  return 1;
}

void trace_in(std::string_view procedure, std::string_view module) {
  write_free(stdout_unit,
             dots() + "Entering " + std::string(module) + ":" + std::string(procedure) + " on PE=", my_proc);
  ++depth;
  if (depth <= max_depth) {
    p_name[static_cast<std::size_t>(depth)] = stack_name(procedure);
    m_name[static_cast<std::size_t>(depth)] = stack_name(module);
  }
}

void trace_out(std::string_view procedure, std::string_view module) {
  if (depth == 0) {
    warning_error("trace_out called with empty stack", "trace_out", "error_module");
  } else if (depth > max_depth) {
    --depth;  // a level past the stored ones: nothing to compare
  } else {
    const auto top = static_cast<std::size_t>(depth);
    const std::string pstr = head(p_name[top]);
    const std::string mstr = head(m_name[top]);
    const std::string parg = head(procedure);
    const std::string marg = head(module);
    if (pstr != parg || mstr != marg) {
      write_free(err_unit, "pstr(1:com_name_len)  = " + pstr);
      write_free(err_unit, "p_name(1:com_name_len)= " + parg);
      write_free(err_unit, "mstr(1:com_name_len)  = " + mstr);
      write_free(err_unit, "m_name(1:com_name_len)= " + marg);
      fatal_error("Error stack is corrupted Last p_name = " + p_name[top] + "m_name = " + m_name[top] +
                      "Calling p_name = " + std::string(procedure) + "m_name = " + std::string(module),
                  depth, "trace_out", "error_module");
    }
    p_name[top].assign(name_len, ' ');
    m_name[top].assign(name_len, ' ');
    --depth;
  }
  write_free(stdout_unit,
             dots() + "Leaving " + std::string(module) + ":" + std::string(procedure) + " on PE=", my_proc);
}

void trace_print_stack() {
  write_free(stdout_unit, "Calling stack :");
  // A full stack shows the two marker texts as its last level: the run may be
  // deeper than the stored names.
  const int shown = std::min(depth, max_depth);
  for (int k = 1; k <= shown; ++k) {
    const auto i = static_cast<std::size_t>(k);
    if (k == max_depth)
      write_free(stdout_unit, "   ", k, stack_name("Maxiumm depth of error stack reached"),
                 stack_name("Error could be deeper ..."));
    else
      write_free(stdout_unit, "   ", k, p_name[i], m_name[i]);
  }
}

int trace_depth() { return depth; }

void trace_reset() { depth = 0; }

void TraceScope::enter() {
  exceptions_ = std::uncaught_exceptions();
  trace_in(procedure_, module_);
}

void TraceScope::leave() {
  if (std::uncaught_exceptions() == exceptions_) trace_out(procedure_, module_);
}

}  // namespace korv
