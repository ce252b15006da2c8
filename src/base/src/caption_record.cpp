/*
 * Writes a caption record as one JSON object with its members in a fixed order. The text, start,
 * end and role are written every time, while an empty list or an unset optional leaves out its key
 * altogether. `to_text` runs `write` on a fresh writer, so both give the same members.
 */
#include "kavro_base/caption_record.h"

namespace kavro_base {

namespace {

void put_floats(json::Writer& w, std::string_view key, const std::vector<double>& xs) {
  if (xs.empty()) return;
  w.key(key);
  w.begin_array();
  for (double x : xs) w.floating(x);
  w.end_array();
}

// A string that is set but empty is still written, unlike an empty list.
void put_text(json::Writer& w, std::string_view key, const std::optional<std::string>& s) {
  if (!s) return;
  w.key(key);
  w.string(*s);
}

}  // namespace

void CaptionRecord::write(json::Writer& w) const {
  w.begin_object();
  w.key("text");
  w.string(text);
  w.key("start");
  w.floating(start);
  w.key("end");
  w.floating(end);
  w.key("role");
  w.string(role);
  if (!emphasis.empty()) {
    w.key("emphasis");
    w.begin_array();
    for (const auto& [a, b] : emphasis) {
      // Each pair becomes an array of its own, so (0, 4) is written as [0,4].
      w.begin_array();
      w.unsigned_integer(a);
      w.unsigned_integer(b);
      w.end_array();
    }
    w.end_array();
  }
  put_text(w, "progress", progress);
  put_floats(w, "times", times);
  if (!items.empty()) {
    w.key("items");
    w.begin_array();
    for (const auto& i : items) w.string(i);
    w.end_array();
  }
  put_floats(w, "item_times", item_times);
  put_text(w, "note", note);
  put_text(w, "enter", enter);
  put_text(w, "idle", idle);
  put_text(w, "exit", exit);
  w.end_object();
}

std::string CaptionRecord::to_text() const {
  json::Writer w;
  write(w);
  return w.take();
}

}  // namespace kavro_base
