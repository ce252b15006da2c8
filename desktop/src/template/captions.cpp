// Captions of a composed film read from node values and built into caption items.
#include "kavro_desktop/template/captions.h"

#include <algorithm>
#include <cmath>

#include "kavro_base/text.h"

namespace kavro_desktop::template_::captions {

namespace json = kavro_base::json;
namespace cues = kavro_template::cues;
using kavro_base::Error;
using kavro_base::Result;

namespace {

// Missing, non-numeric, infinite and NaN values all come back as nullopt, so narration_of needs
// just one check for each time value.
std::optional<double> finite_number(const json::Value* v) {
  if (v == nullptr || !v->is_number()) return std::nullopt;
  auto x = v->as_f64();
  if (!x || !std::isfinite(*x)) return std::nullopt;
  return x;
}

}  // namespace

// Anything but an object gives an empty pair, and text and words are read independently: a bad
// word list still leaves the text usable.
std::pair<std::string, std::vector<Word>> narration_of(const json::Value& value) {
  std::pair<std::string, std::vector<Word>> out;
  if (!value.is_object()) return out;
  if (const auto* t = value.find("text"); t != nullptr && t->is_string()) out.first = *t->as_string();
  const auto* words = value.find("words");
  if (words == nullptr || !words->is_array()) return out;
  for (const auto& w : *words->as_array()) {
    if (!w.is_object()) continue;
    const auto* text = w.find("text");
    auto start = finite_number(w.find("start"));
    auto end = finite_number(w.find("end"));
    // A word without string text or without both finite times is dropped alone; the words around
    // it stay, in their order.
    if (text == nullptr || !text->is_string() || !start || !end) continue;
    out.second.push_back(Word{*text->as_string(), std::max(*start, 0.0), std::max(*end, *start)});
  }
  return out;
}

std::optional<Cues> cues_of(const json::Value& value) {
  // Declared outside the if block because v may point into it until read_cues has run.
  std::optional<json::Value> parsed;
  const json::Value* v = &value;
  if (const auto* s = value.as_string()) {
    auto r = json::parse(*s);
    if (!r) return std::nullopt;
    parsed = r.release_value();
    v = &*parsed;
  }
  auto read = cues::read_cues(*v);
  // A plan without lines counts as no plan, which lets captions fall back to the narration texts.
  if (!read || read->lines.empty()) return std::nullopt;
  return read.release_value();
}

// JSON text is the bridge between the two caption types, so a field that from_json cannot read
// surfaces here as an error.
Result<kavro_render::spec::CaptionItem> item_of(const cues::Caption& caption) {
  auto value = json::parse(caption.to_text());
  if (!value) return Error("文字条目转换失败：" + value.error().chain());
  auto item = kavro_render::spec::CaptionItem::from_json(*value);
  if (!item) return Error("文字条目转换失败：" + item.error().chain());
  return item.release_value();
}

Result<std::vector<kavro_render::spec::CaptionItem>> captions(
    const std::vector<Narration>& narrations, const Options& options, double film_secs) {
  std::vector<std::string> lines;
  std::vector<cues::Cue> cue_list;
  // Sources are tried in order: a subtitle that is not blank, then the cue plan, then the
  // narration texts. With a subtitle, cue_list stays empty even when a plan was given.
  if (options.subtitle && !kavro_base::text::is_blank(*options.subtitle)) {
    lines = cues::sentences(kavro_base::text::trim(*options.subtitle));
  } else if (options.cues) {
    lines = options.cues->lines;
    cue_list = options.cues->cues;
  } else {
    std::string joined;
    for (const auto& n : narrations) {
      auto t = kavro_base::text::trim(n.text);
      if (t.empty()) continue;
      if (!joined.empty()) joined += '\n';
      joined += t;
    }
    lines = cues::sentences(joined);
  }

  // The speech span: from the first timed narration's start to the end of
  // the last one; the whole film when none has a length.
  double t0 = 0, t1 = film_secs;
  bool any = false;
  for (const auto& n : narrations) {
    // The negated test also skips a NaN duration. Narrations starting at 0 and 2.5 and lasting 2.5
    // and 3 seconds give a span of 0 to 5.5.
    if (!n.duration || !(*n.duration > 0)) continue;
    if (!any) t0 = n.start;
    t1 = n.start + *n.duration;
    any = true;
  }

  cues::Options opts;
  opts.progress = options.progress;
  opts.title = options.title;
  opts.width = 14;
  opts.mode = options.mode;
  opts.motion_fixed = options.motion_fixed;
  const auto built = cues::build(cues::timeline(narrations), lines, cue_list, opts, t0, t1,
                                 film_secs);
  std::vector<kavro_render::spec::CaptionItem> out;
  out.reserve(built.size());
  // The first caption that fails to convert ends the whole call with its error.
  for (const auto& c : built) out.push_back(TRY(item_of(c)));
  return out;
}

}  // namespace kavro_desktop::template_::captions
