/*
 * Checks that asking for a busy guard with neither D-Bus bus reachable fails softly: the guards
 * hold nothing, and each failed attempt leaves one warning on standard output.
 */
#include "kavro_desktop/shell/power.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace kavro_desktop {
namespace {

TEST(Power, NoBusAnsweringWarnsAndTheWorkGoesOn) {
  // Neither logind nor a screen saver can be reached.
  setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/kavro-test-system-bus", 1);
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/kavro-test-session-bus", 1);
  testing::internal::CaptureStdout();
  {
    auto first = power::BusyGuard::make();
    auto second = power::BusyGuard::make();
    EXPECT_FALSE(first.holds());
    EXPECT_FALSE(second.holds());
    // Moving a guard makes no new attempt, so the two make() calls give two warnings, not three.
    auto moved = std::move(first);
    EXPECT_FALSE(moved.holds());
  }
  std::string out = testing::internal::GetCapturedStdout();
  std::size_t warnings = 0;
  for (auto at = out.find("[warn] [power] IOPMAssertionCreateWithName failed");
       at != std::string::npos;
       at = out.find("[warn] [power] IOPMAssertionCreateWithName failed", at + 1))
    ++warnings;
  EXPECT_EQ(warnings, 2u) << out;
}

}  // namespace
}  // namespace kavro_desktop
