// The caption record: one caption as the template engine makes it and the
// renderer draws it, and its JSON text. Both libraries use this one record,
// so the text one writes is the text the other reads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kavro_base/json.h"

namespace kavro_base {

struct CaptionRecord {
  std::string text;
  double start = 0;
  double end = 0;
  std::string role;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> emphasis;
  std::optional<std::string> progress;
  std::vector<double> times;
  std::vector<std::string> items;
  std::vector<double> item_times;
  std::optional<std::string> note;
  std::optional<std::string> enter;
  std::optional<std::string> idle;
  std::optional<std::string> exit;

  // The JSON object with the keys in record order; empty optional values and
  // lists left out.
  void write(json::Writer& w) const;
  std::string to_text() const;
  bool operator==(const CaptionRecord&) const = default;
};

}  // namespace kavro_base
