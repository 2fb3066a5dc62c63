// Shared frame of the reader fuzz targets: a private scratch directory for the input files, the
// run files on the null device, and one reader call per input with its fatal stop caught.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/error_module.hpp"
#include "core/io_module.hpp"

namespace korv::fuzz {

/// A fresh directory of the process's own under the temporary directory,
/// made at the first call and removed when the process ends normally. The
/// first call also sends standard output (echoes, call stacks) to the null
/// device. The working directory is left alone, so relative corpus paths
/// given to the fuzzer keep working.
inline const std::string& scratch_dir() {
  static const std::string dir = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "korv_fuzz_XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) {
      std::perror("korv fuzz: scratch directory");
      std::abort();
    }
    std::fflush(stdout);
    const int null_fd = ::open("/dev/null", O_WRONLY);
    if (null_fd >= 0) {
      ::dup2(null_fd, STDOUT_FILENO);
      ::close(null_fd);
    }
    return tmpl;
  }();
  static const bool cleanup = [] {
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(scratch_dir(), ec);
    });
    return true;
  }();
  (void)cleanup;
  return dir;
}

/// Writes the fuzz input as the file `name` of the scratch directory and
/// returns its path, which the reader is given.
inline std::string write_input(const char* name, const std::uint8_t* data, std::size_t size) {
  const std::string path = scratch_dir() + "/" + name;
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) std::abort();
  if (size > 0 && std::fwrite(data, 1, size, f) != size) std::abort();
  std::fclose(f);
  return path;
}

/// Runs one reader call with "ERRKORV" and "OUTKORV" connected to the null
/// device. A fatal error is the reader's refusal of the input: it throws
/// ProgramStop after its report, which ends the call like a normal return.
/// Every unit is closed and the trace stack emptied afterwards, so each input
/// starts from the same state.
template <class Read>
void run_reader(Read&& read) {
  open_unit(err_unit, "/dev/null", OpenStatus::append);
  open_unit(out_unit, "/dev/null", OpenStatus::append);
  debug = 0;
  try {
    read();
  } catch (const ProgramStop&) {
  }
  close_all_units();
  trace_reset();
}

}  // namespace korv::fuzz
