// A service that reaches up into the model through the public include directory: the floor check
// must refuse it, and pass over the system header.
#pragma once

#include <vector>
#include <model/tb_model_module.hpp>
