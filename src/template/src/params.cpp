/*
 * Fills `{{ }}` slots in text and turns a node's stored parameters into JSON values of the kinds
 * its catalog entry asks for. `resolve` takes the stored value or the default of each parameter
 * and passes it to `convert`, which sends templated strings through `render`. `render` works line
 * by line, and `slot_value` with `lookup_one` finds the text of each slot in the bindings.
 * `slots`, `placeholders` and `without_slots` read the slot syntax through the same `each_slot`,
 * but need no bindings.
 */
#include "kavro_template/params.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "kavro_base/text.h"

namespace kavro_template::params {

namespace json = kavro_base::json;
using kavro_base::text::trim;
using value::Item;

namespace {

constexpr std::string_view kOpen = "{{";
constexpr std::string_view kClose = "}}";

// Walks `text` in order: `on_text` gets each stretch outside the `{{ }}`
// slots (the rest after the last complete slot included), `on_slot` each
// slot's inner text.
template <class OnText, class OnSlot>
void each_slot(std::string_view text, OnText on_text, OnSlot on_slot) {
  std::size_t pos = 0;
  while (true) {
    // The first `}}` after an opening ends the slot, so `{{a {{b}}` is one slot with the inner
    // text `a {{b`. An opening that is never closed ends the loop and stays ordinary text.
    auto open = text.find(kOpen, pos);
    if (open == std::string_view::npos) break;
    auto close = text.find(kClose, open + kOpen.size());
    if (close == std::string_view::npos) break;
    on_text(text.substr(pos, open - pos));
    on_slot(text.substr(open + kOpen.size(), close - open - kOpen.size()));
    pos = close + kClose.size();
  }
  on_text(text.substr(pos));
}

// Blank pieces are dropped, so `a | | b` gives a and b, and a slot holding only spaces or bars
// gives an empty list.
std::vector<std::string> alternatives(std::string_view slot_text) {
  std::vector<std::string> out;
  for (auto piece : kavro_base::text::split(slot_text, "|")) {
    auto name = trim(piece);
    if (!name.empty()) out.emplace_back(name);
  }
  return out;
}

// Text of a text or number item; nothing for other kinds.
std::optional<std::string> scalar_text(const Item& item) {
  if (auto* t = item.text()) return *t;
  if (auto* n = item.number()) return value::number_text(*n);
  return std::nullopt;
}

// Members that are texts or numbers, non-blank, joined with line feeds.
std::string group_lines(const value::Group& group) {
  std::string out;
  bool first = true;
  for (const auto& member : group) {
    auto text = scalar_text(member);
    // Blankness is judged on the trimmed text, but the member is added below with its own spaces.
    // Nested groups and media are skipped here too, since `scalar_text` gives nothing for them.
    if (!text || trim(*text).empty()) continue;
    if (!first) out += '\n';
    first = false;
    out += *text;
  }
  return out;
}

// Decides whether `slot_value` stops at this alternative or tries the next one. A missing or blank
// value and the exact words "auto" and "自动" count as no choice; the comparison is case-sensitive.
bool usable_alternative(const std::optional<std::string>& v) {
  if (!v) return false;
  auto t = trim(*v);
  return !t.empty() && t != "auto" && t != "自动";
}

// The value of one slot text inside `render`.
std::string slot_value(std::string_view slot_text, const Bindings& bindings) {
  auto names = alternatives(trim(slot_text));
  if (names.empty()) return {};
  // A single name has nothing to fall back on, so its value is used as it is, even "auto"; a
  // missing one becomes empty text.
  if (names.size() == 1) return lookup_one(names[0], bindings).value_or(std::string());
  // The first usable name wins: for `{{style|input.tone}}` with `style` set to "auto", the result
  // is the text of the input `tone`.
  for (const auto& name : names) {
    auto v = lookup_one(name, bindings);
    if (usable_alternative(v)) return *v;
  }
  return {};
}

json::Value number_param(double x, const catalog::ParamSpec& spec) {
  // Raise to min, then lower to max; a NaN gives way to the bound.
  if (spec.min && !(x >= *spec.min)) x = *spec.min;
  // Applied last, so `max` wins if the bounds cross: with min 5 and max 3, 4 is raised to 5 and
  // then lowered to 3.
  if (spec.max && !(x <= *spec.max)) x = *spec.max;
  // Infinity or NaN gets this far only when no bound replaced it; infinity with max 10 has already
  // become 10.
  if (!std::isfinite(x)) return json::Value();
  return json::Value(x);
}

// Branches on the kind of the value first and on the declared type second. Values that are neither
// number nor string come back unchanged whatever the type says.
json::Value convert(const json::Value& v, const catalog::ParamSpec& spec,
                    const Bindings& bindings) {
  const std::string& type = spec.type;
  if (v.is_number()) {
    double x = *v.as_f64();
    if (type == "text" || type == "textarea" || type == "select") {
      return json::Value(value::number_text(x));
    }
    if (type == "number") return number_param(x, spec);
    return v;
  }
  if (const std::string* s = v.as_string()) {
    if (type == "bool") {
      std::string text = spec.templated ? render(*s, bindings) : *s;
      auto t = trim(text);
      if (t == "true" || t == "1" || t == "是") return json::Value(true);
      if (t == "false" || t == "0" || t == "否") return json::Value(false);
      // Text that is none of the known words, such as "True" with a capital, takes the default,
      // but only a default that is itself a bool; otherwise the result is false.
      if (spec.default_ && spec.default_->is_bool()) return *spec.default_;
      return json::Value(false);
    }
    if (type == "number") {
      std::string text = spec.templated ? render(*s, bindings) : *s;
      if (auto x = parse_number(trim(text))) return number_param(*x, spec);
      // The default is returned as stored, without going through `number_param`, so the bounds are
      // not applied to it.
      if (spec.default_) return *spec.default_;
      return json::Value();
    }
    if (type == "select") {
      if (!spec.templated) return v;
      std::string rendered = render(*s, bindings);
      auto t = trim(rendered);
      // A rendered label is exchanged for its option's value: with label "Wide" and value "16:9",
      // "Wide" becomes "16:9". Without such a match the rendered text is returned untrimmed.
      for (const auto& choice : spec.options) {
        if (choice.label == t && choice.value != t) return json::Value(choice.value);
      }
      return json::Value(std::move(rendered));
    }
    if (spec.templated) return json::Value(render(*s, bindings));
    return v;
  }
  return v;
}

bool all_digits(std::string_view s) {
  // An empty exponent must fail, or `parse_number` would let "1e" and "1e+" through.
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

// Gives the trimmed inner texts in order, with duplicates and blank slots kept and alternatives
// not yet separated.
std::vector<std::string> slots(std::string_view text) {
  std::vector<std::string> out;
  each_slot(
      text, [](std::string_view) {}, [&](std::string_view slot) { out.emplace_back(trim(slot)); });
  return out;
}

// Flattens the alternatives of the slots into one list: `{{a|b}} {{c}}` gives a, b, c. Repeated
// names stay repeated.
std::vector<std::string> placeholders(std::string_view text) {
  std::vector<std::string> out;
  for (const auto& slot : slots(text)) {
    for (auto& name : alternatives(slot)) out.push_back(std::move(name));
  }
  return out;
}

// The stretches are joined with nothing between them, so `a{{x}}b` becomes `ab`.
std::string without_slots(std::string_view text) {
  std::string out;
  each_slot(
      text, [&](std::string_view part) { out.append(part); }, [](std::string_view) {});
  return out;
}

// The order of the tests settles which source a name means. "template" and "index" hide own
// parameters of the same name, and `input.` must come before the general dot test, which would
// otherwise read it as a node id.
std::optional<std::string> lookup_one(std::string_view name, const Bindings& bindings) {
  if (name == "template") return bindings.template_;
  // The stored index counts from 0 and the text from 1, so index 0 reads "1".
  if (name == "index") return std::to_string(bindings.index + 1);
  if (name.starts_with("input.")) {
    auto it = bindings.inputs.find(std::string(name.substr(6)));
    if (it == bindings.inputs.end()) return std::nullopt;
    return scalar_text(it->second);
  }
  if (auto dot = name.find('.'); dot != std::string_view::npos) {
    if (!bindings.ports) return std::nullopt;
    // Split at the first dot: `a.b.c` asks node `a` for port `b.c`.
    auto item = bindings.ports(name.substr(0, dot), name.substr(dot + 1));
    if (!item) return std::nullopt;
    // A group from a port is joined into lines, and one without usable members gives empty text
    // rather than nothing. A group under `input.` or an own name gives nothing.
    if (auto* g = item->group()) return group_lines(*g);
    return scalar_text(*item);
  }
  auto it = bindings.own.find(std::string(name));
  if (it == bindings.own.end()) return std::nullopt;
  return scalar_text(it->second);
}

// Lines are split before slots are filled, so a slot must open and close on one line, and line
// feeds or braces inside a value are not interpreted again.
std::string render(std::string_view text, const Bindings& bindings) {
  std::string out;
  bool first_line = true;
  for (auto line : kavro_base::text::split(text, "\n")) {
    std::string built;
    bool had_slot = false;
    bool had_value = false;
    each_slot(
        line, [&](std::string_view part) { built.append(part); },
        [&](std::string_view slot) {
          std::string v = slot_value(slot, bindings);
          had_slot = true;
          if (!trim(v).empty()) had_value = true;
          built += v;
        });
    // A line whose slots all came out blank is dropped with its fixed text: "Style: {{style}}"
    // vanishes when `style` is blank. Lines without slots stay, even empty ones.
    if (had_slot && !had_value) continue;
    // A flag is used because `out` may still be empty after a kept blank line, and that line needs
    // its line feed too.
    if (!first_line) out += '\n';
    first_line = false;
    out += built;
  }
  return out;
}

// Only keys listed in the spec reach the result; other stored keys are left out.
json::Value resolve(const catalog::NodeSpec& spec, const def::Params& stored,
                    const Bindings& bindings) {
  json::Object out;
  for (const auto& param : spec.params) {
    auto it = stored.find(param.key);
    const json::Value* v = it == stored.end() ? nullptr : &it->second;
    json::Value chosen;
    // A stored null counts as unset and gives way to the default, which `convert` then treats like
    // a stored value, slots included.
    if (v && !v->is_null()) {
      chosen = *v;
    } else if (param.default_) {
      chosen = *param.default_;
    }
    out.insert(param.key, convert(chosen, param, bindings));
  }
  return json::Value(std::move(out));
}

// Does not trim, so callers pass trimmed text; a blank gives nothing. The sign is taken off by
// hand because `std::from_chars` rejects a leading plus.
std::optional<double> parse_number(std::string_view text) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  std::string lower = kavro_base::text::ascii_lower(s);
  double x;
  if (lower == "inf" || lower == "infinity") {
    x = std::numeric_limits<double>::infinity();
  } else if (lower == "nan") {
    x = std::numeric_limits<double>::quiet_NaN();
  } else {
    // digits with an optional point (at least one digit), then an optional
    // exponent
    std::size_t i = 0, int_digits = 0, frac_digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++int_digits;
    if (i < s.size() && s[i] == '.') {
      ++i;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++frac_digits;
    }
    // ".5" and "5." pass, while "." alone has no digit and fails.
    if (int_digits + frac_digits == 0) return std::nullopt;
    std::size_t mantissa_end = i;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
      std::size_t j = i + 1;
      if (j < s.size() && (s[j] == '+' || s[j] == '-')) ++j;
      if (!all_digits(s.substr(j))) return std::nullopt;
      i = s.size();
    }
    if (i != s.size()) return std::nullopt;
    auto res = std::from_chars(s.data(), s.data() + s.size(), x);
    if (res.ec == std::errc::result_out_of_range) {
      // Overflow gives infinity, underflow zero.
      bool tiny = false;
      // The leading sign is already removed, so a minus after the mantissa belongs to the
      // exponent: "1e-999" gives 0 and "1e999" infinity.
      if (mantissa_end < s.size()) tiny = s.find('-', mantissa_end) != std::string_view::npos;
      x = tiny ? 0.0 : std::numeric_limits<double>::infinity();
    } else if (res.ec != std::errc() || res.ptr != s.data() + s.size()) {
      return std::nullopt;
    }
  }
  return negative ? -x : x;
}

}  // namespace kavro_template::params
