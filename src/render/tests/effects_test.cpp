/*
 * Checks that compute_timed turns an entrance, an idle and an exit effect into opacity, offset,
 * scale, rotation and wave values for one moment. Its numbers are the time, the caption's length,
 * the frame unit, then the entrance and exit lengths, in seconds apart from the unit. The entrance
 * runs from 0, the idle starts when the entrance ends, and the exit ends with the caption. The
 * last test covers the name lookup that selects the effects.
 */
#include "kavro_render/caption/effects.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using namespace kavro_render::caption::effects;

// Half the frame's width. Offsets scale with it: the 54 expected below is 0.1 * 540.
constexpr float kUnit = 540;  // a 1080 x 1920 frame

TEST(Effects, SlideUpStartsTransparentAndLow) {
  auto s = compute_timed(Entrance::SlideUp, Idle::None, Exit::None, 0, 3, kUnit, 0.2, 0.15);
  EXPECT_FLOAT_EQ(s.opacity, 0);
  EXPECT_FLOAT_EQ(s.offset_y, 54);
}

TEST(Effects, PopBackOvershootsThenSettles) {
  // 0.21 s of a 0.35 s entrance is p = 0.6, where the scale is already past its target.
  auto mid =
      compute_timed(Entrance::PopBack, Idle::None, Exit::None, 0.6 * 0.35, 3, kUnit, 0.35, 0.25);
  EXPECT_GT(mid.scale_x, 1);
  EXPECT_EQ(mid.scale_x, mid.scale_y);
  auto end = compute_timed(Entrance::PopBack, Idle::None, Exit::None, 0.35, 3, kUnit, 0.35, 0.25);
  EXPECT_FLOAT_EQ(end.scale_x, 1);
  EXPECT_FLOAT_EQ(end.opacity, 1);
}

// At p = 1 every entrance leaves the resting state.
TEST(Effects, EveryEntranceEndsAtRest) {
  for (int i = 0; i < Entrance::COUNT; ++i) {
    Entrance e(static_cast<Entrance::Value>(i));
    auto s = compute_timed(e, Idle::None, Exit::None, 0.35, 3, kUnit, 0.35, 0.25);
    SCOPED_TRACE(std::string(e.name()));
    // Offsets get a wider tolerance than scale and opacity because they are multiples of kUnit, so
    // float rounding is larger.
    EXPECT_NEAR(s.opacity, 1, 1e-6);
    EXPECT_NEAR(s.offset_x, 0, 1e-4);
    EXPECT_NEAR(s.offset_y, 0, 1e-4);
    EXPECT_NEAR(s.scale_x, 1, 1e-6);
    EXPECT_NEAR(s.scale_y, 1, 1e-6);
    EXPECT_NEAR(s.rotation, 0, 1e-4);
    EXPECT_NEAR(s.blur, 0, 1e-6);
  }
}

// The idle effect starts with t = 0 when the entrance ends.
TEST(Effects, IdleStartsAtRestWhenEntranceEnds) {
  struct Case {
    const char* name;
    Idle idle;
  } cases[] = {{"breathe", Idle::Breathe},
               {"float", Idle::FloatY},
               {"wobble", Idle::Wobble},
               {"sway", Idle::Sway},
               {"tilt", Idle::Tilt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = compute_timed(Entrance::Fade, c.idle, Exit::None, 0.2, 3, kUnit, 0.2, 0.15);
    EXPECT_FLOAT_EQ(s.scale_x, 1);
    EXPECT_FLOAT_EQ(s.offset_y, 0);
    EXPECT_FLOAT_EQ(s.offset_x, 0);
    EXPECT_FLOAT_EQ(s.rotation, 0);
  }
  // Shake stays out of the table because it is not at rest at t = 0: it starts at 0.004 * 540 =
  // 2.16.
  auto shake = compute_timed(Entrance::Fade, Idle::Shake, Exit::None, 0.2, 3, kUnit, 0.2, 0.15);
  EXPECT_FLOAT_EQ(shake.offset_y, 0.004f * kUnit);
  // Before the entrance ends no idle applies.
  auto early = compute_timed(Entrance::None, Idle::Shake, Exit::None, 0.19, 3, kUnit, 0.2, 0.15);
  // Entrance::None still holds the idle back for the whole entrance time, here 0.2 s.
  EXPECT_FLOAT_EQ(early.offset_y, 0);
}

TEST(Effects, ShortCaptionEntersAndExitsAtOnce) {
  // 0.3 s caption, entrance 0.35 s, exit 0.25 s, at 0.2 s: p = 0.571, q = 0.6.
  auto s = compute_timed(Entrance::Fade, Idle::None, Exit::Fade, 0.2, 0.3, kUnit, 0.35, 0.25);
  double p = 0.2 / 0.35;
  double c = 1 - std::pow(1 - p, 3);
  // Both fades multiply: the entrance eases out cubically to about 0.921, the exit is linear and
  // leaves 0.4, giving about 0.369.
  EXPECT_NEAR(s.opacity, c * (1 - 0.6), 1e-6);
}

TEST(Effects, ExitValuesInLastFrame) {
  auto none = compute_timed(Entrance::Fade, Idle::None, Exit::None, 2.99, 3, kUnit, 0.2, 0.15);
  EXPECT_FLOAT_EQ(none.opacity, 1);
  // The time equals the caption's length, so q = 1. ShrinkOut keeps half its opacity there, and
  // the zero scale is what hides the text.
  auto shrink = compute_timed(Entrance::Fade, Idle::None, Exit::ShrinkOut, 3, 3, kUnit, 0.2, 0.15);
  EXPECT_FLOAT_EQ(shrink.scale_x, 0);
  EXPECT_FLOAT_EQ(shrink.scale_y, 0);
  EXPECT_FLOAT_EQ(shrink.opacity, 0.5);
  auto fall = compute_timed(Entrance::None, Idle::None, Exit::FallOut, 3, 3, kUnit, 0.2, 0.15);
  EXPECT_FLOAT_EQ(fall.opacity, 0);
  EXPECT_FLOAT_EQ(fall.offset_y, 1.5f * 54);
  EXPECT_FLOAT_EQ(fall.rotation, 25);
}

TEST(Effects, ZeroDurationsAreRaised) {
  // Entrance 0 s counts as 0.01 s: at 0.005 s the fade is half-way in p.
  auto s = compute_timed(Entrance::Fade, Idle::None, Exit::None, 0.005, 3, kUnit, 0, 0);
  // p = 0.5 gives 1 - 0.125 = 0.875.
  EXPECT_NEAR(s.opacity, 1 - std::pow(0.5, 3), 1e-6);
}

TEST(Effects, WaveIdles) {
  // The entrance takes 0.01 s, so the idle clock reads 1 s and the phase is 7.
  auto jump = compute_timed(Entrance::None, Idle::Jump, Exit::None, 1.01, 3, kUnit, 0.01, 0.15);
  EXPECT_TRUE(jump.wave_bounce);
  EXPECT_FLOAT_EQ(jump.wave_amplitude, 0.022f * kUnit);
  EXPECT_FLOAT_EQ(jump.wave_step, 0.9f);
  EXPECT_NEAR(jump.wave_phase, 7.0, 1e-5);
}

TEST(Effects, NamesMatchIgnoringCaseAndBlanks) {
  struct Case {
    const char* text;
    bool entrance, idle, exit;
  } cases[] = {
      {"SlideUp", true, false, false}, {"  slideup\u3000", true, false, false},
      {"SLIDEUP", true, false, false}, {"", false, false, false},
      {"breathe", false, true, false}, {"none", true, true, true},
      {"PuffOut", false, false, true}, {"Sparkle", false, false, false},
  };
  // A name is known only to its own kind of effect, except "none", which all three accept. The
  // ideographic space U+3000 is trimmed like a blank.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Entrance::is_known(c.text), c.entrance);
    EXPECT_EQ(Idle::is_known(c.text), c.idle);
    EXPECT_EQ(Exit::is_known(c.text), c.exit);
  }
  // An unknown name falls back to None instead of failing.
  EXPECT_EQ(Exit::from_name("nope"), Exit::None);
  EXPECT_EQ(Exit::from_name(" zoomout "), Exit::ZoomOut);
  EXPECT_EQ(Entrance::from_name("zoominsoft"), Entrance::ZoomInSoft);
}

}  // namespace
