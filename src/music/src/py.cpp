/*
 * Turns JSON values into text and truth values in Python's style, and orders small integer sets by
 * the slots of a hash table. repr calls itself for array elements and member values with nested
 * set, so that strings inside containers get quotes. str_or_empty asks truthy first and only then
 * calls repr, while set_order stands apart from both. Nothing here keeps state between calls.
 */
#include "kavro_music/py.h"

#include <fmt/format.h>
#include <algorithm>
#include <array>
#include <cmath>

#include "kavro_base/number.h"

namespace kavro_music::py {
namespace {

std::string float_repr(double x) {
  if (std::isnan(x)) return "nan";
  if (std::isinf(x)) return x < 0 ? "-inf" : "inf";
  // Whole numbers below 1e16 keep one decimal so that they still read as floats: 3 gives "3.0".
  if (std::trunc(x) == x && std::fabs(x) < 1e16) return fmt::format("{:.1f}", x);
  return kavro_base::number::plain_decimal(x);
}

}  // namespace

bool truthy(const Json& v) {
  using kavro_base::json::Type;
  switch (v.type()) {
    case Type::null: return false;
    case Type::boolean: return *v.as_bool();
    case Type::signed_integer:
    case Type::unsigned_integer: return *v.as_f64() != 0;
    case Type::floating: return *v.as_f64() != 0.0;
    case Type::string: return !v.as_string()->empty();
    case Type::array:
    case Type::object: return v.size() != 0;
  }
  return false;
}

std::string repr(const Json& v, bool nested) {
  using kavro_base::json::Type;
  switch (v.type()) {
    case Type::null: return "None";
    case Type::boolean: return *v.as_bool() ? "True" : "False";
    case Type::signed_integer: return std::to_string(*v.as_i64());
    case Type::unsigned_integer: {
      auto u = *v.as_u64();
      if (u > static_cast<std::uint64_t>(INT64_MAX)) return float_repr(static_cast<double>(u));
      return std::to_string(u);
    }
    case Type::floating: return float_repr(*v.as_f64());
    case Type::string: return nested ? "'" + *v.as_string() + "'" : *v.as_string();
    case Type::array: {
      std::string out = "[";
      bool first = true;
      for (const auto& e : *v.as_array()) {
        if (!first) out += ", ";
        first = false;
        out += repr(e, true);
      }
      return out + "]";
    }
    case Type::object: {
      std::string out = "{";
      bool first = true;
      for (const auto& m : *v.as_object()) {
        if (!first) out += ", ";
        first = false;
        out += "'" + m.name + "': " + repr(m.value, true);
      }
      return out + "}";
    }
  }
  return {};
}

// Zero, false and empty containers count as absent too, so 0 gives an empty text, not "0".
std::string str_or_empty(const Json* v) {
  if (v == nullptr || !truthy(*v)) return {};
  return repr(*v, false);
}

std::vector<std::int32_t> set_order(const std::vector<std::int32_t>& values) {
  std::vector<std::int32_t> distinct;
  for (auto v : values)
    if (std::find(distinct.begin(), distinct.end(), v) == distinct.end()) distinct.push_back(v);
  bool negative =
      std::any_of(distinct.begin(), distinct.end(), [](std::int32_t v) { return v < 0; });
  // For 9, 1, 8 in this order, 9 takes slot 1, 1 finds it used and moves to (5 * 1 + 1 + 0) % 8 =
  // 6, and 8 takes slot 0, so the result is 8, 9, 1. At most four entries leave slots free, and
  // once perturb is 0 the step visits all eight, so the probe ends.
  if (distinct.size() <= 4 && !negative) {
    std::array<std::int32_t, 8> slots;
    std::array<bool, 8> used{};
    for (auto v : distinct) {
      std::uint64_t slot = static_cast<std::uint64_t>(v) % 8;
      std::uint64_t perturb = static_cast<std::uint64_t>(v);
      while (used[slot]) {
        perturb >>= 5;
        slot = (5 * slot + 1 + perturb) % 8;
      }
      used[slot] = true;
      slots[slot] = v;
    }
    std::vector<std::int32_t> out;
    for (std::size_t i = 0; i < 8; ++i)
      if (used[i]) out.push_back(slots[i]);
    return out;
  }
  if (distinct.size() > 1) std::sort(distinct.begin(), distinct.end());
  return distinct;
}

}  // namespace kavro_music::py
