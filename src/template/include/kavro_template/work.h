// Titles, body texts and topic tags of the works an end node saves.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kavro_base/json.h"
#include "kavro_base/json_record.h"
#include "kavro_template/engine.h"

namespace kavro_template::work {

// Tags in order, duplicates kept: the text split at white space, "#", ",",
// "，" and "、", pieces trimmed, empty ones dropped.
std::vector<std::string> parse_tags(std::string_view text);

struct Split {
  std::string body;
  std::vector<std::string> tags;
};
// Splits a last line of "#tag" words off the trimmed text.
Split split_tags(std::string_view text);
// The trimmed body followed by a blank line and the "#tag" line.
std::string with_tags(std::string_view body, const std::vector<std::string>& tags);
// The call's "label" parameter (or "成品"), numbered when the node has
// several invocations.
std::string fallback_title(const engine::Call& call);

// Metadata wired into an end node.
struct Wired {
  std::optional<std::string> title;
  std::optional<std::string> text;
  std::optional<std::vector<std::string>> tags;

  static Wired of(const engine::Call& call);
  // Final title and body text of a work, from what it carries itself.
  std::pair<std::string, std::string> apply(std::string_view own_title,
                                            std::string_view own_text) const;

  bool operator==(const Wired&) const = default;
};

// {"title": .., "text": .., "tags": [..]}, absent fields left out.
std::string write_wired(const Wired& wired);
kavro_base::json::Value to_json(const Wired& wired);
void json_write(kavro_base::json::Writer& out, const Wired& wired);

}  // namespace kavro_template::work
