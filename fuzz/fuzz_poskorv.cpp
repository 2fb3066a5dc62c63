// Fuzz target of the positions file reader: the input is read as "POSKORV" by ions_read_in.
#include <cstdint>
#include <string>

#include "fuzz_support.hpp"
#include "structure/cell_module.hpp"
#include "structure/ions_module.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korv;
  const std::string file = fuzz::write_input("POSKORV", data, size);
  fuzz::run_reader([&file] {
    cell_type cell;
    ions_type ions;
    ions_read_in(cell, ions, file);
  });
  return 0;
}
