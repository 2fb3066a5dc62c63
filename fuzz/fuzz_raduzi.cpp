// Fuzz target of the main keyword file reader: the input is read as "RADUZI" by read_input.
#include <array>
#include <cstdint>
#include <string>

#include "run/input_module.hpp"
#include "fuzz_support.hpp"
#include "model/tb_model_module.hpp"
#include "structure/kpt_module.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korv;
  const std::string file = fuzz::write_input("RADUZI", data, size);
  fuzz::run_reader([&file] {
    // The model as a parameter file without pairs leaves it: the cut-off
    // radius and the pair-potential flag are the defaults of their keywords.
    tb_model_type model;
    model.r_cut_max = 4.0;
    model.file_name = "TBPARAM";
    kpt_type kpt;
    elec_algo_type elec_algo;
    ions_algo_type i_algo;
    std::string system_name;
    double n_electrons = 0.0;
    int n_states = 0, n_h_dup = 0, debug_level = 0;
    std::array<std::string, 6> status_names;
    read_input(file, elec_algo, i_algo, model, kpt, system_name, n_electrons, n_states, n_h_dup,
               debug_level, status_names);
  });
  return 0;
}
