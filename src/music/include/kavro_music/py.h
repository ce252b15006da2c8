// Text forms and truthiness of request values, and the reproducible order of
// small integer sets used in the composer's analysis.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kavro_base/json.h"

namespace kavro_music::py {

using Json = kavro_base::json::Value;

// null, false, 0, 0.0 and empty strings, lists and objects are false.
bool truthy(const Json& value);

// The text form of a value; `nested` quotes strings (list elements, members).
std::string repr(const Json& value, bool nested = false);

// repr of a present, truthy value; otherwise the empty text.
std::string str_or_empty(const Json* value);

// The distinct values in the iteration order of a small hash set.
std::vector<std::int32_t> set_order(const std::vector<std::int32_t>& values);

}  // namespace kavro_music::py
