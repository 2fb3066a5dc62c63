// Fatal errors, warnings, program stops and the call-trace stack.
#pragma once

#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/io_module.hpp"

namespace korv {

/// Thrown after a fatal report or a program stop has been written and the
/// files closed; only the main program catches it and exits non-zero.
struct ProgramStop : std::runtime_error {
  int number;
  ProgramStop(const std::string& what, int n) : std::runtime_error(what), number(n) {}
};

/// Writes the fatal report on "ERRKORV", closes the run files with the footer,
/// prints the call stack and ends the run (throws ProgramStop).
[[noreturn]] void fatal_error(std::string_view message, long long number, std::string_view procedure,
                              std::string_view module);

/// The system's reason for a failure with the error number `error_number`
/// (errno), as the C library words it ("No such file or directory").
std::string system_reason(int error_number);

/// Writes the warning report on "ERRKORV" and returns.
void warning_error(std::string_view message, std::string_view procedure, std::string_view module);

/// Ends the run at once after `message` (a line on standard output, when
/// not empty): closes every open file and throws ProgramStop, with no fatal
/// report. Used by the few checks that stop the program directly.
[[noreturn]] void stop_program(std::string_view message);

/// Runs the whole program `body` and returns its exit status: 0 when it
/// returns, 1 when it stops through a fatal error or a program stop, and 1
/// after the fatal report for any other exception (a standard container out
/// of memory, a file-system error, ...).
int run_reporting_failures(const std::function<void()>& body);

void trace_in(std::string_view procedure, std::string_view module);
void trace_out(std::string_view procedure, std::string_view module);
void trace_print_stack();
/// Number of levels in use on the trace stack.
int trace_depth();
/// Empties the trace stack (a new run in the same process, as in tests).
void trace_reset();

/// trace_in on construction and trace_out on leaving the scope, both only when
/// the trace level `debug` is above `level` at construction. A scope left by a
/// fatal error keeps its level on the stack, as the fatal report shows it.
/// Inline, so that a scope with tracing off costs one comparison: the small
/// routines of the neighbour lists and the blocks open thousands a step.
class TraceScope {
 public:
  TraceScope(std::string_view procedure, std::string_view module, int level = 0)
      : procedure_(procedure), module_(module), active_(debug > level) {
    if (active_) enter();
  }
  ~TraceScope() noexcept(false) {
    if (active_) leave();
  }
  TraceScope(const TraceScope&) = delete;
  TraceScope& operator=(const TraceScope&) = delete;

 private:
  void enter();
  void leave();
  std::string_view procedure_, module_;
  bool active_;
  int exceptions_ = 0;
};

}  // namespace korv
