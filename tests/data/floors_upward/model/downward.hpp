// A model header that includes downward only, in quotes and in angle brackets, and a system
// header.
#pragma once

#include <cmath>
#include <core/settings_module.hpp>

#include "core/types_module.hpp"
