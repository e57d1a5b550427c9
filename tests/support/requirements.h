// What a test does when the machine lacks something it needs (a GL context, a Debian package's files, a
// tool): it skips with the reason, or, when TRV_REQUIRE_ALL is set (CI sets it), it fails with that reason,
// so no such test can quietly stop running where everything should be installed.
#pragma once

#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

namespace tarvi::testing {

// Whether a value of TRV_REQUIRE_ALL makes missing requirements failures: any value but unset, empty or
// "0" does.
inline bool RequirementsMandatory(const char* value) {
  return value != nullptr && value[0] != '\0' && std::strcmp(value, "0") != 0;
}

// The decision for this process, read from the environment at each call.
inline bool RequirementsMandatory() {
  return RequirementsMandatory(std::getenv("TRV_REQUIRE_ALL"));
}

}  // namespace tarvi::testing

// Ends the current test (or SetUp) for a missing requirement: a skip naming reason, or under
// TRV_REQUIRE_ALL a fatal failure with the same text. reason is anything a gtest message streams. Like
// GTEST_SKIP() and FAIL(), it returns from the enclosing void function.
#define TRV_SKIP_OR_FAIL(reason)                     \
  do {                                               \
    if (::tarvi::testing::RequirementsMandatory()) { \
      FAIL() << (reason);                            \
    } else {                                         \
      GTEST_SKIP() << (reason);                      \
    }                                                \
  } while (false)
