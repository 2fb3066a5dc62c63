// Fuzz target of the k-point file reader: the input is read as "KPTS" by kpt_read_and_allocate
// for the cubic eight-atom silicon cell (a = 5.431 Angstrom).
#include <array>
#include <cstdint>
#include <string>

#include "core/io_module.hpp"
#include "fuzz_support.hpp"
#include "structure/cell_module.hpp"
#include "structure/kpt_module.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korv;
  const std::string file = fuzz::write_input("KPTS", data, size);
  fuzz::run_reader([&file] {
    // Inverse of the lattice matrix 5.431 * 1, rows the reciprocal vectors without 2 pi.
    constexpr double inv_a = 1.0 / 5.431;
    std::array<double, 9> b = {inv_a, 0.0, 0.0, 0.0, inv_a, 0.0, 0.0, 0.0, inv_a};
    kpt_type kpt;
    kpt_read_and_allocate(kpt, Mat3View{b.data()}, file, kpts_unit);
  });
  return 0;
}
