// A service that reaches up into the model: the floor check must refuse it.
#pragma once

#include "model/tb_model_module.hpp"
