/*
 * Maps effect names to enum values and computes how a caption looks at one moment of its life. The
 * entrance sets the starting values from its eased progress, the idle motion is added once the
 * entrance is over, and the exit is laid on top during the last seconds. No state is kept between
 * calls, so frames can be computed in any order.
 */
#include "kavro_render/caption/effects.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

#include "kavro_base/text.h"

namespace kavro_render::caption::effects {

namespace {

// The position in each table is the enum value: name() indexes by it and from_name() casts the
// index back. Reordering a table or its enum alone would swap effects silently.
constexpr std::array<std::string_view, Entrance::COUNT> ENTRANCE_NAMES = {
    "None",       "Fade",        "SlideUp",    "SlideDown",     "SlideLeft", "SlideRight",
    "PopBack",    "ZoomInSmall", "ZoomInBig",  "RotateIn",      "SwingIn",   "BlurIn",
    "DropBounce", "Unfold",      "Typewriter", "ExpandSpacing", "ZoomInSoft"};
constexpr std::array<std::string_view, Idle::COUNT> IDLE_NAMES = {
    "None", "Breathe", "FloatY", "Wobble",  "Shake",     "GlowPulse", "ColorCycle",
    "Sway", "Wave",    "Jump",   "Rainbow", "Heartbeat", "Tilt"};
constexpr std::array<std::string_view, Exit::COUNT> EXIT_NAMES = {
    "None",      "Fade",    "SlideUpOut", "SlideDownOut", "ZoomOut",
    "ShrinkOut", "BlurOut", "FallOut",    "PuffOut"};

// Returns the index of the first name equal to the trimmed text, ignoring case, or -1.
template <std::size_t N>
int find_name(const std::array<std::string_view, N>& names, std::string_view text) {
  auto t = kavro_base::text::trim(text);
  for (std::size_t i = 0; i < N; ++i)
    if (kavro_base::text::equals_ignore_case(names[i], t)) return static_cast<int>(i);
  return -1;
}

}  // namespace

std::string_view Entrance::name() const {
  return ENTRANCE_NAMES[v_];
}
// Needed beside from_name, which returns None both for the text "None" and for an unknown name;
// only this tells them apart.
bool Entrance::is_known(std::string_view text) {
  return find_name(ENTRANCE_NAMES, text) >= 0;
}
Entrance Entrance::from_name(std::string_view text) {
  int i = find_name(ENTRANCE_NAMES, text);
  return i < 0 ? None : static_cast<Value>(i);
}

std::string_view Idle::name() const {
  return IDLE_NAMES[v_];
}
bool Idle::is_known(std::string_view text) {
  return find_name(IDLE_NAMES, text) >= 0;
}
Idle Idle::from_name(std::string_view text) {
  int i = find_name(IDLE_NAMES, text);
  return i < 0 ? None : static_cast<Value>(i);
}

std::string_view Exit::name() const {
  return EXIT_NAMES[v_];
}
bool Exit::is_known(std::string_view text) {
  return find_name(EXIT_NAMES, text) >= 0;
}
Exit Exit::from_name(std::string_view text) {
  int i = find_name(EXIT_NAMES, text);
  return i < 0 ? None : static_cast<Value>(i);
}

EffectState compute_timed(Entrance enter, Idle idle, Exit exit, double elapsed, double duration,
                          float unit_f, double enter_secs, double exit_secs) {
  const double unit = unit_f;
  // The floor of 0.01 s avoids a division by zero. With a zero entrance time the effect still
  // starts at p = 0 and finishes after 0.01 s.
  const double e = std::max(enter_secs, 0.01);
  const double x = std::max(exit_secs, 0.01);
  const double p = std::clamp(elapsed / e, 0.0, 1.0);
  // C eases out without overshoot: at p = 0.5 it is already 0.875. B also runs from 0 to 1 but
  // peaks at about 1.1 near p = 0.58, which gives PopBack, RotateIn and DropBounce their swing
  // past the target.
  const double C = 1 - std::pow(1 - p, 3);
  const double B = 1 + 2.70158 * std::pow(p - 1, 3) + 1.70158 * std::pow(p - 1, 2);
  const double U = 0.1 * unit;

  double opacity = 1, ox = 0, oy = 0, sx = 1, sy = 1, rot = 0, blur = 0;
  EffectState st;

  auto scale = [&](double s) { sx = s, sy = s; };
  // Each entrance reaches the neutral pose at p = 1, with offsets, rotation and blur at 0 and
  // scales at 1, so the idle motion takes over without a jump from the entrance. PopBack, for
  // example, grows from 0.6 to about 1.04 and settles at 1.
  switch (enter) {
    case Entrance::None: break;
    case Entrance::Fade: opacity = C; break;
    case Entrance::SlideUp: opacity = C, oy = U * (1 - C); break;
    case Entrance::SlideDown: opacity = C, oy = -U * (1 - C); break;
    case Entrance::SlideLeft: opacity = C, ox = 1.5 * U * (1 - C); break;
    case Entrance::SlideRight: opacity = C, ox = -1.5 * U * (1 - C); break;
    case Entrance::PopBack: opacity = std::min(2 * p, 1.0), scale(0.6 + 0.4 * B); break;
    case Entrance::ZoomInSmall: opacity = C, scale(0.2 + 0.8 * C); break;
    case Entrance::ZoomInBig: opacity = C, scale(1.8 - 0.8 * C); break;
    case Entrance::RotateIn: opacity = C, rot = -35 * (1 - B), scale(0.7 + 0.3 * C); break;
    case Entrance::SwingIn:
      // One full sine cycle that dies out, so the rotation is zero at both ends.
      opacity = C, rot = 18 * (1 - p) * std::sin(2 * std::numbers::pi * p);
      break;
    case Entrance::BlurIn: opacity = C, blur = 0.02 * unit * (1 - C); break;
    case Entrance::DropBounce: opacity = std::min(2.5 * p, 1.0), oy = -1.4 * U * (1 - B); break;
    case Entrance::Unfold: opacity = std::min(2 * p, 1.0), sy = C; break;
    case Entrance::Typewriter:
      // The reveal share grows linearly with p, not eased, and opacity stays 1.
      st.reveal = static_cast<float>(p);
      st.per_glyph = true;
      break;
    case Entrance::ExpandSpacing:
      opacity = C;
      // The extra spacing starts at its widest and closes to zero.
      st.letter_spacing = static_cast<float>(0.04 * unit * (1 - C));
      break;
    case Entrance::ZoomInSoft: opacity = C, scale(0.88 + 0.12 * C); break;
  }

  // The idle clock t starts at 0 when the entrance time is over, so a sine such as Breathe begins
  // at rest. This wait of e seconds applies to Entrance::None too.
  if (p >= 1) {
    const double t = elapsed - e;
    switch (idle) {
      case Idle::None: break;
      case Idle::Breathe: {
        double k = 1 + 0.025 * std::sin(7 * t);
        sx *= k, sy *= k;
        break;
      }
      case Idle::FloatY: oy += 0.012 * unit * std::sin(3 * t); break;
      case Idle::Wobble: rot += 3.5 * std::sin(5 * t); break;
      case Idle::Shake:
        ox += 0.006 * unit * std::sin(27 * t);
        oy += 0.004 * unit * std::cos(31 * t);
        break;
      case Idle::GlowPulse: st.glow = static_cast<float>(0.5 + 0.5 * std::sin(5 * t)); break;
      case Idle::ColorCycle: {
        double h = 0.4 * t;
        // Keeps only the fraction, so the hue wraps every 2.5 s: t = 3 gives 1.2 and then 0.2.
        st.hue = static_cast<float>(h - std::floor(h));
        break;
      }
      case Idle::Sway: {
        double s = std::sin(2.5 * t);
        ox += 0.015 * unit * s;
        rot += 2 * s;
        break;
      }
      case Idle::Wave:
        st.wave_amplitude = static_cast<float>(0.014 * unit);
        st.wave_step = 0.7f;
        st.wave_phase = static_cast<float>(6 * t);
        break;
      case Idle::Jump:
        st.wave_amplitude = static_cast<float>(0.022 * unit);
        st.wave_step = 0.9f;
        st.wave_phase = static_cast<float>(7 * t);
        st.wave_bounce = true;
        break;
      case Idle::Rainbow:
        st.hue_step = 36;
        st.hue_offset = static_cast<float>(80 * t);
        break;
      case Idle::Heartbeat: {
        // Dropping the negative half and raising to the sixth power leaves short beats with
        // pauses: a sine of 0.5 yields only about 0.016, while the peak scales by 1.1.
        double k = std::pow(std::max(std::sin(4 * t), 0.0), 6);
        sx *= 1 + 0.1 * k, sy *= 1 + 0.1 * k;
        st.glow = static_cast<float>(k);
        break;
      }
      case Idle::Tilt: rot += 5 * std::sin(1.8 * t); break;
    }
  }

  // r is the time left. With duration 3, exit time 0.5 and elapsed 2.75, r is 0.25 and q is 0.5,
  // so Fade halves the opacity. Past the end r is negative and q stays at 1.
  const double r = duration - elapsed;
  if (r < x) {
    const double q = std::clamp(1 - r / x, 0.0, 1.0);
    // Exits multiply or add instead of assigning, because a short caption can start leaving while
    // its entrance still runs, and the idle motion is still active.
    switch (exit) {
      case Exit::None: break;
      case Exit::Fade: opacity *= 1 - q; break;
      case Exit::SlideUpOut: opacity *= 1 - q, oy -= U * q; break;
      case Exit::SlideDownOut: opacity *= 1 - q, oy += U * q; break;
      case Exit::ZoomOut: opacity *= 1 - q, sx *= 1 - 0.4 * q, sy *= 1 - 0.4 * q; break;
      case Exit::ShrinkOut: opacity *= 1 - 0.5 * q, sx *= 1 - q, sy *= 1 - q; break;
      case Exit::BlurOut: opacity *= 1 - q, blur += 0.02 * unit * q; break;
      case Exit::FallOut: opacity *= 1 - q, oy += 1.5 * U * q, rot += 25 * q; break;
      case Exit::PuffOut:
        opacity *= 1 - q, sx *= 1 + 0.4 * q, sy *= 1 + 0.4 * q, blur += 0.01 * unit * q;
        break;
    }
  }

  st.opacity = static_cast<float>(opacity);
  st.offset_x = static_cast<float>(ox);
  st.offset_y = static_cast<float>(oy);
  st.scale_x = static_cast<float>(sx);
  st.scale_y = static_cast<float>(sy);
  st.rotation = static_cast<float>(rot);
  st.blur = static_cast<float>(blur);
  return st;
}

}  // namespace kavro_render::caption::effects
