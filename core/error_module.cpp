// Fatal errors, warnings, program stops and the call-trace stack.
#include "core/error_module.hpp"

#include <array>
#include <exception>

#include "core/io_module.hpp"
#include "core/mpi_module.hpp"

namespace korv {

namespace {

constexpr int max_depth = 100;
constexpr std::size_t name_len = 32;
constexpr std::size_t com_name_len = 5;

std::array<std::string, max_depth + 1> p_name;
std::array<std::string, max_depth + 1> m_name;
int depth = 0;
const std::string dots(max_depth, '.');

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
  write_free(err_unit, "FATAL ERROR No ", number);
  write_fmt(err_unit, "(A)", "Occured in procedure " + std::string(procedure) + " in module " + std::string(module));
  // A message of several lines is written line by line, each indented.
  for (std::size_t start = 0;;) {
    const std::size_t end = message.find('\n', start);
    write_fmt(err_unit, "(A)", "        " + std::string(message.substr(start, end - start)));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  write_free(err_unit, "ABORTING KORV !");
  if (unit_connected(out_unit)) close_units();
  trace_print_stack();
  close_all_units();
  throw ProgramStop(std::string(message), static_cast<int>(number));
}

void warning_error(std::string_view message, std::string_view procedure, std::string_view module) {
  write_fmt(err_unit, "(A)", " !!! WARNING !!!  ");
  write_fmt(err_unit, "(A)", "Occured in procedure " + std::string(procedure) + " in module " + std::string(module));
  write_fmt(err_unit, "(A)", "        " + std::string(message));
}

void stop_program(std::string_view message) {
  if (!message.empty()) write_free(stdout_unit, message);
  close_all_units();
  throw ProgramStop(std::string(message), 0);
}

void trace_in(std::string_view procedure, std::string_view module) {
  write_free(stdout_unit,
             dots.substr(0, static_cast<std::size_t>(depth)) + "Entering " + std::string(module) + ":" +
                 std::string(procedure) + " on PE=",
             my_proc);
  if (depth < max_depth) {
    ++depth;
    if (depth == max_depth) {
      p_name[depth] = stack_name("Maxiumm depth of error stack reached");
      m_name[depth] = stack_name("Error could be deeper ...");
    } else {
      p_name[depth] = stack_name(procedure);
      m_name[depth] = stack_name(module);
    }
  }
}

void trace_out(std::string_view procedure, std::string_view module) {
  if (depth == 0) {
    warning_error("trace_out called with empty stack", "trace_out", "error_module");
  } else {
    const std::string pstr = head(p_name[depth]);
    const std::string mstr = head(m_name[depth]);
    const std::string parg = head(procedure);
    const std::string marg = head(module);
    if (pstr != parg || mstr != marg) {
      write_free(err_unit, "pstr(1:com_name_len)  = " + pstr);
      write_free(err_unit, "p_name(1:com_name_len)= " + parg);
      write_free(err_unit, "mstr(1:com_name_len)  = " + mstr);
      write_free(err_unit, "m_name(1:com_name_len)= " + marg);
      fatal_error("Error stack is corrupted Last p_name = " + p_name[depth] + "m_name = " + m_name[depth] +
                      "Calling p_name = " + std::string(procedure) + "m_name = " + std::string(module),
                  depth, "trace_out", "error_module");
    }
    p_name[depth].assign(name_len, ' ');
    m_name[depth].assign(name_len, ' ');
    --depth;
  }
  write_free(stdout_unit,
             dots.substr(0, static_cast<std::size_t>(depth)) + "Leaving " + std::string(module) + ":" +
                 std::string(procedure) + " on PE=",
             my_proc);
}

void trace_print_stack() {
  write_free(stdout_unit, "Calling stack :");
  for (int k = 1; k <= depth; ++k) write_free(stdout_unit, "   ", k, p_name[k], m_name[k]);
}

int trace_depth() { return depth; }

void trace_reset() { depth = 0; }

TraceScope::TraceScope(std::string_view procedure, std::string_view module, int level)
    : procedure_(procedure), module_(module), active_(debug > level), exceptions_(std::uncaught_exceptions()) {
  if (active_) trace_in(procedure_, module_);
}

TraceScope::~TraceScope() noexcept(false) {
  if (active_ && std::uncaught_exceptions() == exceptions_) trace_out(procedure_, module_);
}

}  // namespace korv
