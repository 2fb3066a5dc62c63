// The message-passing layer in its single-process form: the process record.
#include "core/mpi_module.hpp"

namespace korv {

void init_mpi() {
  n_proc = 1;
  my_proc = 0;
  is_root = (my_proc == root);
}

void close_mpi() {}

void barrier(mpi_comm /*comm*/) {}

}  // namespace korv
