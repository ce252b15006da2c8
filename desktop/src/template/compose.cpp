#include "kavro_desktop/template/compose.h"

#include <algorithm>
#include <cmath>

namespace kavro_desktop::template_::compose {

namespace {

// Rounds to whole milliseconds, halves away from zero.
double round_ms(double secs) {
  return std::round(secs * 1000) / 1000;
}

}  // namespace

Window cut_window(std::string_view from, std::optional<double> source_secs, double at,
                  double length, double speed) {
  const double s = std::isfinite(speed) ? std::clamp(speed, 0.5, 2.0) : 1.0;
  // fmax drops a length that is not a number in favour of the floor.
  const double need = std::fmax(length, 0.5) * s;
  Window w;
  if (source_secs && *source_secs > 0) {
    const double source = *source_secs;
    const double room = std::max(source - need, 0.0);
    if (from == "at")
      w.start = std::isnan(at) ? 0 : std::clamp(at, 0.0, room);
    else if (from == "end")
      w.start = room;
    else if (from == "middle")
      w.start = room / 2;
    w.length = std::min(need, source - w.start);
  } else {
    if (from == "at" && at > 0) w.start = at;
    w.length = need;
  }
  w.start = round_ms(w.start);
  w.length = round_ms(w.length);
  return w;
}

}  // namespace kavro_desktop::template_::compose
