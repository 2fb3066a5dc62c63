// Declarations of the message-passing library used by the message-passing
// layer; a single-process build needs none, so the module is empty.
#pragma once

namespace korv {}  // namespace korv
