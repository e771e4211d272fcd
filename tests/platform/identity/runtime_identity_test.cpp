/*
 * Loading the Unix runtime identity must fail, with an error saying that no such facility exists.
 */
#include "identity/runtime_identity.h"

#include <gtest/gtest.h>

namespace {

TEST(RuntimeIdentity, UnixHasNoFacility) {
  auto identity = runtime_identity::unix::load();
  ASSERT_FALSE(identity);
  EXPECT_EQ(identity.error(), "no runtime identity facility on this system");
}

}  // namespace
