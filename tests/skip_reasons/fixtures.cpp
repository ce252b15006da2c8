// Suites that the test main's skip reasons are checked on (see `check`
// beside this file): a fixture that cannot be made, tests skipped on
// purpose, and a test that asks for ffmpeg. Not run by ctest itself.
#include <gtest/gtest.h>

#include "kavro_test/ffmpeg_guard.h"

namespace {

class BrokenFixture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ADD_FAILURE() << "the fixture's media could not be made"; }
};

TEST_F(BrokenFixture, First) {}
TEST_F(BrokenFixture, Second) {}

TEST(SkippedOnPurpose, NeedsAnotherUser) {
  GTEST_SKIP() << "needs a user other than root\nto be refused";
}
TEST(SkippedOnPurpose, WithoutReason) {
  GTEST_SKIP();
}
TEST(SkippedOnPurpose, Runs) {
  SUCCEED();
}

TEST(FailedThenSkipped, IsAFailure) {
  ADD_FAILURE() << "checked and failed";
  GTEST_SKIP() << "then gave up";
}

}  // namespace

// Asks the tests' helpers for ffmpeg, as a test that runs it does.
TEST(AsksForFfmpeg, Once) {
  kavro_test::ffmpeg_asked();
}
