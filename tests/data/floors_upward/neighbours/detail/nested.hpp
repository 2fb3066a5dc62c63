// A header in a subfolder of the neighbour lists that reaches up into the ground state: the floor
// check must refuse it.
#pragma once

#include "groundstate/gs_module.hpp"
