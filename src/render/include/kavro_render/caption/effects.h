// Caption effects: the entrance, idle and exit effects a caption plays, and
// the effect state computed for one caption at one moment.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace kavro_render::caption::effects {

class Entrance {
 public:
  enum Value : std::uint8_t {
    None,
    Fade,
    SlideUp,
    SlideDown,
    SlideLeft,
    SlideRight,
    PopBack,
    ZoomInSmall,
    ZoomInBig,
    RotateIn,
    SwingIn,
    BlurIn,
    DropBounce,
    Unfold,
    Typewriter,
    ExpandSpacing,
    ZoomInSoft,
  };
  static constexpr int COUNT = 17;
  constexpr Entrance(Value v = None) : v_(v) {}
  constexpr operator Value() const { return v_; }
  std::string_view name() const;
  // The trimmed text names an entrance, ignoring ASCII case.
  static bool is_known(std::string_view text);
  // The entrance named by the trimmed text (ASCII case ignored); `None` when unknown.
  static Entrance from_name(std::string_view text);

 private:
  Value v_;
};

class Idle {
 public:
  enum Value : std::uint8_t {
    None,
    Breathe,
    FloatY,
    Wobble,
    Shake,
    GlowPulse,
    ColorCycle,
    Sway,
    Wave,
    Jump,
    Rainbow,
    Heartbeat,
    Tilt,
  };
  static constexpr int COUNT = 13;
  constexpr Idle(Value v = None) : v_(v) {}
  constexpr operator Value() const { return v_; }
  std::string_view name() const;
  static bool is_known(std::string_view text);
  static Idle from_name(std::string_view text);

 private:
  Value v_;
};

class Exit {
 public:
  enum Value : std::uint8_t {
    None,
    Fade,
    SlideUpOut,
    SlideDownOut,
    ZoomOut,
    ShrinkOut,
    BlurOut,
    FallOut,
    PuffOut,
  };
  static constexpr int COUNT = 9;
  constexpr Exit(Value v = None) : v_(v) {}
  constexpr operator Value() const { return v_; }
  std::string_view name() const;
  static bool is_known(std::string_view text);
  static Exit from_name(std::string_view text);

 private:
  Value v_;
};

// What the caption renderer applies when it draws one caption into a frame.
struct EffectState {
  float opacity = 1;
  float offset_x = 0;
  float offset_y = 0;
  float scale_x = 1;
  float scale_y = 1;
  float rotation = 0;  // degrees, clockwise on screen
  float blur = 0;
  float wave_amplitude = 0;
  float wave_step = 0;
  float wave_phase = 0;
  bool wave_bounce = false;
  // Extra values of effects without a visible form of their own; the
  // renderer may use them.
  float reveal = 1;          // Typewriter: fraction of glyphs shown
  bool per_glyph = false;    // Typewriter: drawn glyph by glyph
  float letter_spacing = 0;  // ExpandSpacing: extra spacing in pixels
  float glow = 0;            // GlowPulse, Heartbeat: glow strength
  float hue = 0;             // ColorCycle: hue position, turns
  float hue_step = 0;        // Rainbow: degrees from glyph to glyph
  float hue_offset = 0;      // Rainbow: degrees
};

// The effect state at `elapsed` seconds into a caption lasting `duration`
// seconds. `unit` is half the shorter side of the frame in pixels.
EffectState compute_timed(Entrance enter, Idle idle, Exit exit, double elapsed, double duration,
                          float unit, double enter_secs, double exit_secs);

}  // namespace kavro_render::caption::effects
