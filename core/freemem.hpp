// Low-level probe of the largest block of memory one allocation can obtain.
#pragma once

namespace korv {

/// Kilobytes (1024 bytes) of the largest block, of at most 1,024,000,000 bytes
/// in steps of 1,024,000 bytes, that one allocation obtains now; 0 when none.
int cfree_mem();

}  // namespace korv
