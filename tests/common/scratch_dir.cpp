// Test helpers of the scratch directory, the files and the commands of a test.
#include "scratch_dir.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace korv::test {

// Gives a test its own working directory, plus helpers for files, commands and memory use. The
// constructor creates the directory and makes it current, so relative paths given to the helpers
// land there while the object lives; the destructor returns to the old directory and deletes the
// new one. The current directory belongs to the whole process, and the name comes from the running
// test, so the object must be made inside a test.
ScratchDir::ScratchDir() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string(info->test_suite_name()) + "_" + info->name();
  // Names of parameterised tests contain slashes, which would otherwise nest directories:
  // "A/B_c/0" becomes "A_B_c_0".
  for (char& c : name)
    if (c == '/') c = '_';
  const auto named = [&name](pid_t pid) {
    return std::filesystem::temp_directory_path() / ("korv_test_" + name + "_" + std::to_string(pid));
  };
  // The child of a death test in the "threadsafe" style runs the test afresh
  // and dies inside it, so its own directory would outlive it: it works in a
  // directory inside its parent's instead, which the parent removes.
  const bool death_test_child = !GTEST_FLAG_GET(internal_run_death_test).empty();
  // Repeats the parent's naming with the parent's process id, which finds its directory without
  // passing the path along.
  const std::filesystem::path parent = named(::getppid());
  dir_ = death_test_child && std::filesystem::is_directory(parent)
             ? parent / ("death_test_" + std::to_string(::getpid()))
             : named(::getpid());
  // Process ids get reused, so a directory left by an earlier run may carry this name.
  std::filesystem::remove_all(dir_);
  std::filesystem::create_directories(dir_);
  old_ = std::filesystem::current_path();
  std::filesystem::current_path(dir_);
}

ScratchDir::~ScratchDir() {
  // Leaves the directory before deleting it. The error_code overload keeps a failed removal from
  // throwing out of the destructor, which would end the program.
  std::filesystem::current_path(old_);
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::vector<std::string> read_lines(const std::filesystem::path& p) {
  // A file that cannot be opened gives an empty list, the same as an empty file.
  std::ifstream in(p);
  std::vector<std::string> lines;
  std::string l;
  while (std::getline(in, l)) lines.push_back(l);
  return lines;
}

std::vector<std::string> concat(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const std::filesystem::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}

std::filesystem::path test_data_dir() { return std::filesystem::path(KORV_SOURCE_DIR) / "tests/data"; }

void copy_test_data(const std::string& name, const std::string& as) {
  // Throws if the target already exists, as no overwrite option is given.
  std::filesystem::copy_file(test_data_dir() / name, as);
}

void copy_example(const std::string& name, const std::filesystem::path& to) {
  namespace fs = std::filesystem;
  fs::create_directories(to);
  for (const auto& e : fs::directory_iterator(fs::path(KORV_SOURCE_DIR) / "examples" / name))
    fs::copy_file(e.path(), to / e.path().filename(), fs::copy_options::overwrite_existing);
}

void prepend_keywords(const std::string& text, const std::filesystem::path& dir) {
  // The old text is read in full while the argument is built, before write_file truncates the same
  // file.
  write_file(dir / "RADUZI", text + "\n" + read_file(dir / "RADUZI"));
}

int run_command(const std::string& cmd, std::string& out) {
  out.clear();
  FILE* p = ::popen((cmd + " 2>/dev/null").c_str(), "r");
  if (!p) return -1;
  std::array<char, 4096> buf{};
  std::size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  const int st = ::pclose(p);
  // An exit status is returned only after a normal exit; -1 also stands for a pipe that could not
  // be opened.
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

long address_space_bytes() {
  std::ifstream status("/proc/self/status");
  std::string key;
  long value = 0;
  while (status >> key) {
    if (key == "VmSize:") {
      status >> value;
      // The kernel gives VmSize in units of 1024 bytes, so 2048 becomes 2097152.
      return value * 1024;
    }
  }
  return -1;
}

}  // namespace korv::test
