// A model header that includes downward only.
#pragma once

#include "core/types_module.hpp"
