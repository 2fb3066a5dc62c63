/* A C-style header of the structure that reaches up into the Hamiltonian: the floor check must
   refuse it. */
#pragma once

#include "hamiltonian/tb_hs_module.hpp"
