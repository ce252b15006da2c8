/*
 * Parses the JSON catalog embedded in the program once, on first use, and shares that one document
 * and its font list by reference.
 */
#include "kavro_render/catalog.h"

#include <string_view>

namespace kavro_embedded {
std::string_view caption_catalog_json();
}

namespace kavro_render::catalog {

namespace json = kavro_base::json;

const json::Value& CATALOG() {
  static const json::Value doc = [] {
    auto parsed = json::parse(kavro_embedded::caption_catalog_json());
    // The document is part of the program: only a faulty build gets here.
    if (!parsed.ok())
      kavro_base::detail::must_failed("catalog::CATALOG", "catalog.json 不是合法 JSON");
    return parsed.release_value();
  }();
  return doc;
}

// A missing fonts entry gives an empty list, and elements that are not strings are skipped rather
// than treated as errors.
const std::vector<std::string>& fonts() {
  static const std::vector<std::string> list = [] {
    std::vector<std::string> out;
    if (const auto* arr = CATALOG()["fonts"].as_array())
      for (const auto& f : *arr)
        if (const auto* s = f.as_string()) out.push_back(*s);
    return out;
  }();
  return list;
}

}  // namespace kavro_render::catalog
