// Test helper: whether the library's asserts (KORV_ASSERT, with the array bounds checks) are
// compiled into this build, for the tests of what they refuse.
#pragma once

namespace korv::test {

/// True when KORV_ASSERT checks its condition: in the checked build and in any
/// build with asserts (Debug); false in an optimised build without checks,
/// such as a plain Release build.
#ifdef NDEBUG
inline constexpr bool asserts_checked = false;
#else
inline constexpr bool asserts_checked = true;
#endif

}  // namespace korv::test
