// Test helpers: a fresh scratch directory that the test runs in, files read and written whole or
// line by line, lists of lines joined, the test data files, a command run with its output kept, and
// the address space in use.
#pragma once

#include <filesystem>
#include <initializer_list>
#include <string>
#include <vector>

namespace korv::test {

/// Changes into a new empty directory for the lifetime of the object; the
/// directory is named after the running test and the process (a death
/// test's child works in a directory inside its parent's).
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  const std::filesystem::path& path() const { return dir_; }

 private:
  std::filesystem::path dir_, old_;
};

std::vector<std::string> read_lines(const std::filesystem::path& p);

/// The lines of every part, one part after the other.
std::vector<std::string> concat(std::initializer_list<std::vector<std::string>> parts);

std::string read_file(const std::filesystem::path& p);

void write_file(const std::filesystem::path& p, const std::string& text);

/// The test data files, tests/data of the source tree.
std::filesystem::path test_data_dir();

/// Copies the data file `name` into the current directory as `as`.
void copy_test_data(const std::string& name, const std::string& as);

/// Copies the input files of the example `name` (examples/ of the source
/// tree) into `to`.
void copy_example(const std::string& name, const std::filesystem::path& to = ".");

/// Puts keyword statements in front of those of "RADUZI" in `dir`: the first
/// occurrence of a keyword counts, so they replace the file's own.
void prepend_keywords(const std::string& text, const std::filesystem::path& dir = ".");

/// Runs a command in the current directory; returns its exit status and
/// standard output.
int run_command(const std::string& cmd, std::string& out);

/// The address space the process takes now, bytes (VmSize of
/// /proc/self/status); -1 where it cannot be read.
long address_space_bytes();

}  // namespace korv::test
