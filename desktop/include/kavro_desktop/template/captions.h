// Captions of a composed film: reading a narration's text and word timings
// and a cue plan out of node values, and turning them into the renderer's
// caption items through the cue builder.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kavro_base/json.h"
#include "kavro_base/result.h"
#include "kavro_render/spec.h"
#include "kavro_template/cues.h"

namespace kavro_desktop::template_::captions {

using kavro_template::cues::Cues;
using kavro_template::cues::Narration;
using kavro_template::cues::Word;

// The text of a narration item's metadata and its well-formed timed words
// (start lifted to 0, end lifted to the original start).
std::pair<std::string, std::vector<Word>> narration_of(const kavro_base::json::Value& value);

// A cue plan from a JSON value or from a text holding one; nothing when it
// does not read or has no lines.
std::optional<Cues> cues_of(const kavro_base::json::Value& value);

// The caption as the renderer's item, through their shared JSON form.
// "文字条目转换失败：{}".
kavro_base::Result<kavro_render::spec::CaptionItem> item_of(
    const kavro_template::cues::Caption& caption);

struct Options {
  std::optional<std::string> subtitle;
  std::optional<std::string> progress;  // "karaoke" or "none"
  std::optional<std::string> title;     // the opening title
  std::optional<Cues> cues;
  kavro_template::cues::Mode mode = kavro_template::cues::Mode::Default;
  bool motion_fixed = false;  // a text motion was chosen explicitly
};

// The film's caption items in start order: from the subtitle text, else the
// cue plan, else the narration texts, timed by the narrations' words over
// their speech span.
kavro_base::Result<std::vector<kavro_render::spec::CaptionItem>> captions(
    const std::vector<Narration>& narrations, const Options& options, double film_secs);

}  // namespace kavro_desktop::template_::captions
