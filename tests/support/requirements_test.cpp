/*
 * Checks the TRV_REQUIRE_ALL decision directly, then through TRV_SKIP_OR_FAIL. The second test
 * sets the variable with RequireAllVariable and catches the macro's result with a fake gtest
 * reporter, so the skip or failure is recorded in a local array instead of ending this test. It
 * then checks that exactly one result came out, of the expected type and carrying the reason text.
 */
#include "tests/support/requirements.h"

#include <cstdlib>
#include <optional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

namespace tarvi::testing {
namespace {

// Only the exact string "0" turns the requirement off, so "00" gives strcmp != 0 and counts as
// mandatory.
TEST(Requirements, TheVariableMakesThemMandatoryUnlessUnsetEmptyOrZero) {
  const struct {
    const char* value;
    bool mandatory;
  } cases[] = {
      {nullptr, false}, {"", false}, {"0", false}, {"1", true}, {"yes", true}, {"00", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RequirementsMandatory(c.value), c.mandatory) << (c.value != nullptr ? c.value : "(unset)");
  }
}

// Sets TRV_REQUIRE_ALL (or unsets it, for null) for its lifetime and puts back what was there.
class RequireAllVariable {
 public:
  explicit RequireAllVariable(const char* value) {
    // The old value is copied into a string because a later setenv may overwrite the storage
    // getenv pointed to.
    if (const char* old = std::getenv(kName)) old_ = old;
    set(value);
  }
  // If the variable was unset at construction, old_ is empty and the destructor unsets it again.
  ~RequireAllVariable() { set(old_ ? old_->c_str() : nullptr); }
  RequireAllVariable(const RequireAllVariable&) = delete;
  RequireAllVariable& operator=(const RequireAllVariable&) = delete;

 private:
  static void set(const char* value) {
    if (value != nullptr) {
      ::setenv(kName, value, 1);
    } else {
      ::unsetenv(kName);
    }
  }
  static constexpr const char* kName = "TRV_REQUIRE_ALL";
  std::optional<std::string> old_;
};

// The macro returns from this function before the store, so reached_end staying false shows that
// the test would have ended there.
void MissingTool(bool* reached_end) {
  TRV_SKIP_OR_FAIL(std::string("frobnicator not installed (Debian package ") + "frob-tools)");
  *reached_end = true;
}

// The macro's two branches under the variable, with the results caught before they reach this test.
TEST(Requirements, AMissingRequirementSkipsOrFailsWithItsReason) {
  const struct {
    const char* value;
    ::testing::TestPartResult::Type type;
  } cases[] = {
      {nullptr, ::testing::TestPartResult::kSkip},
      {"0", ::testing::TestPartResult::kSkip},
      {"1", ::testing::TestPartResult::kFatalFailure},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value != nullptr ? c.value : "(unset)");
    ::testing::TestPartResultArray results;
    bool reached_end = false;
    {
      // The variable is set before the reporter is installed; at the closing brace the reporter is
      // removed first, then the old value is restored.
      const RequireAllVariable variable(c.value);
      const ::testing::ScopedFakeTestPartResultReporter reporter(
          ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
      MissingTool(&reached_end);
    }
    EXPECT_FALSE(reached_end);
    // One result only: the macro yields a skip or a failure, never both.
    ASSERT_EQ(results.size(), 1);
    EXPECT_EQ(results.GetTestPartResult(0).type(), c.type);
    EXPECT_THAT(results.GetTestPartResult(0).message(),
                ::testing::HasSubstr("frobnicator not installed (Debian package frob-tools)"));
  }
}

}  // namespace
}  // namespace tarvi::testing
