// Composition of a template run's clips, narration, captions and music into a
// render job description, and the window of a cut.
#pragma once

#include <optional>
#include <string_view>

namespace kavro_desktop::template_::compose {

// The piece of a source video that a cut takes, in seconds of the source.
struct Window {
  double start = 0;
  double length = 0;
  bool operator==(const Window&) const = default;
};

// The window of a cut: `from` is "start", "middle", "end" or "at" (any other
// word counts as "start"); `length` is the wanted output length (at least
// 0.5 s), `speed` the playback factor (kept within 0.5 … 2; 1 when not a
// number); `source_secs` the source's known length. The window consumes
// length × speed of the source and stays inside a source of known length.
// Start and length are whole milliseconds.
Window cut_window(std::string_view from, std::optional<double> source_secs, double at,
                  double length, double speed);

}  // namespace kavro_desktop::template_::compose
