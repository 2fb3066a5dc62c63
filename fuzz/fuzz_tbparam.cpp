// Fuzz target of the tight-binding parameter file reader: the input is read as "TBPARAM" by
// tb_model_read_param, with as many species records as the file's species line asks for.
#include <cstdint>
#include <string>

#include "core/format_module.hpp"
#include "fuzz_support.hpp"
#include "model/tb_model_module.hpp"
#include "structure/atomic_type_module.hpp"

namespace {

/// The species count on the third line of the file when it is 1 to 10 (the
/// counts a positions file can hold), otherwise 1; the reader refuses a file
/// whose count differs from the number of species records.
int species_count(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::size_t start = 0;
  for (int line = 1; line < 3; ++line) {
    start = text.find('\n', start);
    if (start == std::string::npos) return 1;
    ++start;
  }
  const std::size_t end = text.find('\n', start);
  const std::string third = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
  int n = 0;
  korv::FreeReader reader = korv::text_reader(third);
  if (reader(n) != korv::ReadStatus::ok || n < 1 || n > 10) return 1;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korv;
  const std::string file = fuzz::write_input("TBPARAM", data, size);
  const int n_species = species_count(data, size);
  fuzz::run_reader([&file, n_species] {
    Array<atomic_type, 1> species(n_species);
    tb_model_type model;
    tb_model_read_param(species, model, file);
  });
  return 0;
}
