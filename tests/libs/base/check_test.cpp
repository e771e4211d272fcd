#include "base/check.h"

#include <gtest/gtest.h>

namespace {

int sum(int a, int b) { return a + b; }

// The check stops the process in every build, the ones made without asserts included, and
// says what failed; a check that holds costs nothing more.
TEST(FatalCheck, StopsTheProcessInEveryBuildAndSaysWhy) {
  RUVO_CHECK(sum(1, 1) == 2, "adding");
  EXPECT_DEATH(RUVO_CHECK(sum(1, 1) == 3, "adding"), "internal error: adding: sum\\(1, 1\\) == 3");
  EXPECT_DEATH(base::fatal("a visible index past the end"), "internal error: a visible index past the end\n");
}

}  // namespace
