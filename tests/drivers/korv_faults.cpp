// The program with the test hooks of its write layer armed from the command line, for the tests of
// what a run leaves behind when its disk fills up or its process is killed:
//   korv_faults full BYTES [FILE]   the files (FILE alone when given) take BYTES more bytes, then
//                                   their writes fail as on a full disk
//   korv_faults kill STEP N         the process kills itself at the N-th file operation of the
//                                   first status output of step STEP; exit status 3 when that
//                                   status output has fewer operations
//   korv_faults count               the run as it is; at its end the bytes written to files on
//                                   standard error ("bytes written: N")
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/error_module.hpp"
#include "core/io_module.hpp"
#include "run/output_module.hpp"
#include "run/system_def_module.hpp"

namespace {

int kill_step = -1;
long long kill_operation = 0;
bool kill_passed = false;

// The run's status output, with the kill armed for the operations of the chosen one.
void status_output(korv::box_type& box, korv::ions_type& ions, korv::system_state_type& sys,
                   const korv::ions_algo_type& i_algo, korv::elec_type& elec,
                   const korv::elec_algo_type& elec_algo, const korv::tb_model_type& model, int unit) {
  const bool chosen = !kill_passed && sys.step == kill_step;
  if (chosen) korv::io_kill_at_operation(kill_operation);
  korv::print_system_status(box, ions, sys, i_algo, elec, elec_algo, model, unit);
  if (chosen) {
    korv::io_kill_at_operation(0);
    kill_passed = true;
  }
}

int usage() {
  std::fprintf(stderr,
               "usage: korv_faults full BYTES [FILE] | korv_faults kill STEP N | korv_faults count\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string mode = argv[1];
  if (mode == "count") {
  } else if (mode == "full" && argc > 2) {
    korv::io_limit_bytes(std::atoll(argv[2]), argc > 3 ? argv[3] : "");
  } else if (mode == "kill" && argc > 3) {
    kill_step = std::atoi(argv[2]);
    kill_operation = std::atoll(argv[3]);
  } else {
    return usage();
  }
  const int status = korv::run_reporting_failures([] { korv::main_korv(status_output); });
  std::fflush(stdout);
  if (mode == "count")
    std::fprintf(stderr, "bytes written: %lld\n", static_cast<long long>(korv::io_bytes_written()));
  if (mode == "kill" && kill_passed && status == 0) return 3;
  return status;
}
