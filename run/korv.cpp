// The main program: the whole run, with every failure reported and a non-zero exit status for a
// run that stops early.
#include <cstdio>

#include "core/error_module.hpp"
#include "core/huge_pages_module.hpp"
#include "run/output_module.hpp"
#include "run/system_def_module.hpp"

int main() {
  // Before the first records are built: their small arrays then come from
  // heap memory on huge pages.
  korv::heap_on_huge_pages();
  const int status = korv::run_reporting_failures([] { korv::main_korv(korv::print_system_status); });
  std::fflush(stdout);
  return status;
}
