/*
 * Runs one table of environment states, unset, set to empty and set with blanks around a letter,
 * through GetEnv and GetEnvOr, changing the real process environment before each row and clearing
 * the variable at the end.
 */
#include "src/platform/env.h"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace tessaline::platform {
namespace {

constexpr const char* kName = "TESSALINE_ENV_TEST_VALUE";

TEST(EnvTest, UnsetEmptyAndSet) {
  struct Case {
    const char* value;  // nullptr: unset
    const char* get;
    const char* getOr;
  };
  // Empty counts as unset for the fallback, while surrounding blanks are returned untrimmed.
  const Case cases[] = {
      {nullptr, "", "fallback"},
      {"", "", "fallback"},
      {" x ", " x ", " x "},
  };
  for (const Case& c : cases) {
    if (c.value == nullptr) {
      ::unsetenv(kName);
    } else {
      ::setenv(kName, c.value, 1);
    }
    EXPECT_EQ(GetEnv(kName), c.get) << (c.value ? c.value : "(unset)");
    EXPECT_EQ(GetEnvOr(kName, "fallback"), c.getOr) << (c.value ? c.value : "(unset)");
  }
  ::unsetenv(kName);
}

}  // namespace
}  // namespace tessaline::platform
