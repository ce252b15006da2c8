/*
 * Turns positions in beats into seconds and writes a finished score out as JSON text. Both time_of
 * and beats take the usable slow-downs from autos through ritards and weigh small steps of a beat
 * with slow_down; when there are none, they use the plain 60 / bpm conversion. The two are meant
 * to give identical numbers, so a change to the step size or the order of summing in one has to be
 * made in the other. to_json does not depend on this timing: it writes times and durations in the
 * values the score stores.
 */
#include "kavro_music/score.h"

#include <algorithm>
#include <cmath>

namespace kavro_music::score {
namespace {

void write_strings(kavro_base::json::Writer& w, const std::vector<std::string>& list) {
  w.begin_array();
  for (const auto& s : list) w.string(s);
  w.end_array();
}

void write_optional(kavro_base::json::Writer& w, const std::optional<double>& v) {
  if (v)
    w.floating(*v);
  else
    w.null();
}

// Writes an object with the named members first, in the order given, then
// any others in byte order. `inner` writes the value of each named member.
template <class Inner>
void write_ordered(kavro_base::json::Writer& w, const kavro_base::json::Object& o,
                   std::initializer_list<std::string_view> order, Inner inner) {
  w.begin_object();
  // Named members that the object lacks are skipped without a placeholder. `inner` has to write
  // exactly one value per call, because the key is already out by then.
  for (auto name : order)
    if (const auto* v = o.find(name)) {
      w.key(name);
      inner(name, *v);
    }
  for (const auto& m : o) {
    if (std::find(order.begin(), order.end(), m.name) != order.end()) continue;
    w.key(m.name);
    w.value(m.value);
  }
  w.end_object();
}

// The analysis is a generic value, whose objects keep their members in byte
// order; its text form lists the members in the composer's order: "chord_at",
// "secs", "parsed", "texture", and in each section "name", "kind", "b0",
// "energy", "trs".
void write_analysis(kavro_base::json::Writer& w, const Json& analysis) {
  const auto* top = analysis.as_object();
  if (top == nullptr) {
    w.value(analysis);
    return;
  }
  write_ordered(w, *top, {"chord_at", "secs", "parsed", "texture"},
                [&](std::string_view name, const Json& v) {
                  // Only an array under "secs" gets the per-section ordering; a "secs" of another
                  // type is written as the generic value it is.
                  if (name != "secs" || !v.is_array()) {
                    w.value(v);
                    return;
                  }
                  w.begin_array();
                  for (const auto& sec : *v.as_array()) {
                    if (const auto* o = sec.as_object())
                      write_ordered(w, *o, {"name", "kind", "b0", "energy", "trs"},
                                    [&](std::string_view, const Json& m) { w.value(m); });
                    else
                      w.value(sec);
                  }
                  w.end_array();
                });
}

}  // namespace

// Entries with a non-numeric parameter, or one that is zero or less, are dropped here, because
// slow_down divides by g. The order of autos is kept, and slow_down relies on it.
std::vector<Ritard> ritards(const std::vector<Auto>& autos) {
  std::vector<Ritard> segments;
  for (const auto& a : autos) {
    if (a.name != "ritard" || !a.params.is_number()) continue;
    double g = *a.params.as_f64();
    if (g > 0) segments.push_back({a.start, a.end, g});
  }
  return segments;
}

// Gives the factor by which a beat at position b is longer than at the base tempo. Inside a
// segment it grows from 1 towards 1 / g along a power curve, and after the end it stays at 1 / g.
// With g = 0.5, halfway through gives (2 - 1) * 0.5^1.3 + 1, about 1.41, and from the end on 2.
// Where several segments have begun by b, the last one in the list decides; the factors are not
// multiplied.
double slow_down(const std::vector<Ritard>& segments, double b) {
  double c = 1;
  for (const auto& s : segments) {
    // The division is defined because start <= b < end can hold only when end is greater than
    // start.
    if (s.start <= b && b < s.end)
      c = (1 / s.g - 1) * std::pow((b - s.start) / (s.end - s.start), 1.3) + 1;
    else if (b >= s.end)
      c = 1 / s.g;
  }
  return c;
}

double Score::time_of(double x) const {
  // Written as a negated comparison so that NaN also gives 0, along with zero and negative
  // positions.
  if (!(x > 0)) return 0;
  auto segments = ritards(autos);
  const double bpm = meta.bpm;
  if (segments.empty()) return x * 60 / bpm;
  double sum = 0;
  // Adds up whole 1/64-beat steps, each at the factor of its left edge, then the remainder. For x
  // = 1.01 that is 64 steps and a rest of 0.01 beat.
  const double steps = std::floor(x * 64);
  for (double i = 0; i < steps; i += 1) sum += 60 / bpm * slow_down(segments, i / 64) / 64;
  double b = steps / 64;
  return sum + 60 / bpm * (x - b) * slow_down(segments, b);
}


std::vector<double> Score::beats() const {
  double end = total_beats + meta.tail;
  std::int64_t last = 0;
  // A negative, infinite or NaN end leaves last at 0, so the result still holds the entry for beat
  // 0 and the cast never sees a value without an integer form.
  if (end >= 0 && std::isfinite(end)) last = static_cast<std::int64_t>(std::floor(end));
  std::vector<double> out;
  out.reserve(static_cast<std::size_t>(last) + 1);
  auto segments = ritards(autos);
  const double bpm = meta.bpm;
  if (segments.empty()) {
    for (std::int64_t i = 0; i <= last; ++i)
      out.push_back(i > 0 ? static_cast<double>(i) * 60 / bpm : 0.0);
    return out;
  }
  // time_of(i) sums the same 1/64-beat steps from the start for every whole
  // beat (its remainder term is zero there), so one running sum gives the
  // very same values without walking from the start each time.
  out.push_back(0.0);
  double sum = 0;
  for (std::int64_t i = 1; i <= last; ++i) {
    for (std::int64_t k = (i - 1) * 64; k < i * 64; ++k)
      sum += 60 / bpm * slow_down(segments, static_cast<double>(k) / 64) / 64;
    out.push_back(sum + 60 / bpm * 0.0 * slow_down(segments, static_cast<double>(i)));
  }
  return out;
}

std::string Score::to_json() const {
  kavro_base::json::Writer w;
  w.begin_object();
  w.key("events");
  w.begin_array();
  for (const auto& e : events) {
    w.begin_object();
    w.key("pitch");
    write_optional(w, e.pitch);
    w.key("tune");
    write_optional(w, e.tune);
    w.key("part");
    w.string(e.part);
    w.key("instrument");
    w.string(e.instrument);
    w.key("time");
    w.floating(e.time);
    w.key("duration");
    w.floating(e.duration);
    w.key("velocity");
    w.floating(e.velocity);
    w.key("keep");
    w.boolean(e.keep);
    w.end_object();
  }
  w.end_array();
  w.key("autos");
  w.begin_array();
  for (const auto& a : autos) {
    w.begin_object();
    w.key("name");
    w.string(a.name);
    w.key("params");
    w.value(a.params);
    w.key("start");
    w.floating(a.start);
    w.key("end");
    w.floating(a.end);
    w.end_object();
  }
  w.end_array();
  w.key("sections");
  w.begin_array();
  for (const auto& s : sections) {
    w.begin_object();
    w.key("name");
    w.string(s.name);
    w.key("transitions");
    write_strings(w, s.transitions);
    w.key("start");
    w.floating(s.start);
    w.key("bars");
    w.unsigned_integer(s.bars);
    w.key("energy");
    w.signed_integer(s.energy);
    w.end_object();
  }
  w.end_array();
  w.key("meta");
  w.begin_object();
  w.key("genre");
  w.string(meta.genre);
  w.key("mode");
  w.string(meta.mode);
  w.key("reverb");
  w.string(meta.reverb);
  w.key("mood");
  w.string(meta.mood);
  w.key("ending");
  w.string(meta.ending);
  w.key("bpm");
  w.floating(meta.bpm);
  w.key("swing");
  w.floating(meta.swing);
  w.key("pump");
  w.floating(meta.pump);
  w.key("lowpass");
  w.floating(meta.lowpass);
  w.key("tail");
  w.floating(meta.tail);
  w.key("parts");
  w.begin_object();
  // Members appear in the iteration order of meta.parts, so the container decides the text order
  // here.
  for (const auto& [part, instrument] : meta.parts) {
    w.key(part);
    w.string(instrument);
  }
  w.end_object();
  w.key("groove");
  w.unsigned_integer(meta.groove);
  w.key("key");
  w.signed_integer(meta.key);
  w.key("tonic");
  w.signed_integer(meta.tonic);
  w.end_object();
  w.key("notes");
  write_strings(w, notes);
  w.key("warnings");
  write_strings(w, warnings);
  w.key("analysis");
  write_analysis(w, analysis);
  w.key("total_beats");
  w.floating(total_beats);
  w.end_object();
  return w.take();
}

}  // namespace kavro_music::score
