// The key that the `*_for_tests` setters take as their first argument.
//
// Only declared here: the one definition is in tests/support/test_access.h,
// which tests and benchmarks include and product code never does. Without
// the definition no key can be made, so product code cannot call a setter
// that exists to play a machine's condition in a test.
#pragma once

namespace tarnwick::util {
struct TestAccess;
}  // namespace tarnwick::util
