// The key of the `*_for_tests` setters (see src/util/test_access.h): tests
// and benchmarks pass `{}`.
#pragma once

#include "util/test_access.h"

namespace tarnwick::util {
struct TestAccess {};
}  // namespace tarnwick::util
