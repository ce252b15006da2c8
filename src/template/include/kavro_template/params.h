// Parameter texts with slots ("{{name}}", "{{a|b}}") and the resolution of a
// node's stored parameters into the values it runs with.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kavro_base/json.h"
#include "kavro_template/catalog.h"
#include "kavro_template/def.h"
#include "kavro_template/value.h"

namespace kavro_template::params {

// What slots of one invocation's parameter texts are filled from.
struct Bindings {
  std::string template_;
  std::map<std::string, value::Item> inputs;
  // Current item of another node's output port, as seen from this invocation.
  std::function<std::optional<value::Item>(std::string_view node, std::string_view port)> ports;
  std::map<std::string, value::Item> own;
  std::uint64_t index = 0;
};

// Trimmed slot texts in order of appearance (empty ones included); an
// unclosed "{{" ends the scan.
std::vector<std::string> slots(std::string_view text);
// Every alternative of every slot, in order, duplicates kept.
std::vector<std::string> placeholders(std::string_view text);
// The text with every complete slot removed.
std::string without_slots(std::string_view text);
// One name's value as text, or nothing.
std::optional<std::string> lookup_one(std::string_view name, const Bindings& bindings);
// The text with its slots filled; lines whose slots all came out blank are
// dropped.
std::string render(std::string_view text, const Bindings& bindings);
// One member per declared parameter, converted by its declared type.
kavro_base::json::Value resolve(const catalog::NodeSpec& spec, const def::Params& stored,
                                const Bindings& bindings);

// Reads a decimal floating-point number: optional sign, digits with an
// optional point, optional exponent, or inf/infinity/nan in any case. The
// whole text must be the number.
std::optional<double> parse_number(std::string_view text);

}  // namespace kavro_template::params
