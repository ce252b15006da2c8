/*
 * Computes the results of the branching, merging, filtering, picking, shuffling and text nodes
 * directly from their parameters and inputs. run selects the code by type name; it answers with a
 * map of output ports, with a plain string holding the error text, or with NotBuiltin for a type
 * it doesn't handle. Missing or mistyped parameters fall back to defaults on reading, so the code
 * after that checks ranges rather than types. The random nodes keep no state between calls: each
 * call derives its seed and starts a fresh SplitMix64 from it.
 */
#include "kavro_template/builtin.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "kavro_base/text.h"
#include "kavro_template/text.h"

namespace kavro_template::builtin {

namespace json = kavro_base::json;
using kavro_base::text::trim;
using value::Item;
using value::Val;
using Outputs = std::map<std::string, Val>;

namespace {

std::optional<std::string> text_param(const json::Value& params, std::string_view name) {
  if (const json::Value* v = params.find(name)) {
    if (const std::string* s = v->as_string()) return *s;
  }
  return std::nullopt;
}

// Gives 0 when the parameter is missing or isn't a JSON number. The seed and the filter's bounds
// take 0 as unset, and count_param raises it to 1.
double number_param(const json::Value& params, std::string_view name) {
  if (const json::Value* v = params.find(name)) {
    if (auto x = v->as_f64(); x && v->is_number()) return *x;
  }
  return 0;
}

// A group port read as a list: its members, the single item, or nothing.
std::vector<Item> list_of(const value::PortMap& inputs, const std::string& port) {
  auto it = inputs.find(port);
  if (it == inputs.end()) return {};
  if (const value::Group* g = it->second.group()) return *g;
  return {it->second};
}

// Truncates toward zero to an unsigned count, at least 1 (NaN gives 1).
std::uint64_t count_param(double x) {
  x = std::max(x, 1.0);
  if (std::isnan(x)) return 1;
  // 2^64 is about 1.845e19, and casting a double that large is undefined, so big values saturate a
  // little early.
  if (x >= 1.8e19) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(x);
}

// Reports the chosen branch under "@branch" and sends the value out of the port of the same name,
// "yes" or "no". A missing value is judged as empty text, so "eq" with an empty "to" says yes to
// it.
Answer run_if(const json::Value& params, const value::PortMap& inputs) {
  auto v = inputs.find("value");
  const Item* value = v == inputs.end() ? nullptr : &v->second;
  bool filled = false;
  if (value) {
    // The number 0 counts as filled; blank text, JSON null and a group without members don't.
    switch (value->tag()) {
      case Item::Tag::media:
      case Item::Tag::number: filled = true; break;
      case Item::Tag::text: filled = !trim(*value->text()).empty(); break;
      case Item::Tag::json: filled = !value->json()->is_null(); break;
      case Item::Tag::group: filled = !value->group()->empty(); break;
    }
  }
  std::string judged = value ? judged_text(*value) : std::string();
  std::string cond = text_param(params, "cond").value_or("filled");
  std::string to(trim(text_param(params, "to").value_or("")));
  bool yes;
  if (cond == "empty") {
    yes = !filled;
  } else if (cond == "eq") {
    yes = judged == to;
  } else if (cond == "ne") {
    yes = judged != to;
  } else if (cond == "contains") {
    yes = !to.empty() && judged.find(to) != std::string::npos;
  } else {
    yes = filled;
  }
  std::string branch = yes ? "yes" : "no";
  Outputs out;
  out.emplace("@branch", Val(Item::of_text(branch)));
  // A chosen branch can stay without a value: with "empty", a blank text picks "yes" but sets only
  // "@branch". The test also protects the dereference, since filled implies a value.
  if (filled) out.emplace(branch, Val(*value));
  return out;
}

Answer run_merge(const value::PortMap& inputs) {
  value::Group all;
  // Matches the numbering append_copies gives variadic ports: "items", then "items2" to "items20".
  // Ports without a value add nothing, so gaps are fine. Only the outer level is joined; a group
  // inside a group stays whole.
  for (int n = 1; n <= 20; ++n) {
    auto part = list_of(inputs, n == 1 ? "items" : "items" + std::to_string(n));
    all.insert(all.end(), part.begin(), part.end());
  }
  return Outputs{{"group", Val(Item::of_group(std::move(all)))}};
}

std::optional<std::string_view> kind_name_of(const Item& item) {
  switch (item.tag()) {
    case Item::Tag::media: return value::kind_name(item.media()->kind);
    case Item::Tag::text: return "text";
    case Item::Tag::number: return "number";
    case Item::Tag::json: return "json";
    case Item::Tag::group: return std::nullopt;
  }
  return std::nullopt;
}

Answer run_filter(const json::Value& params, const value::PortMap& inputs) {
  std::string kind = text_param(params, "kind").value_or("all");
  double min_secs = number_param(params, "min_secs");
  double max_secs = number_param(params, "max_secs");
  value::Group kept;
  for (auto& item : list_of(inputs, "items")) {
    if (kind != "all" && kind_name_of(item) != std::optional<std::string_view>(kind)) continue;
    // The bounds apply only to media with a known length; everything else passes. They are
    // inclusive, and one of 0 or less is off: with 3 and 10, lengths 3 and 10 stay and 2.9 goes.
    if (const value::Media* m = item.media(); m && m->secs) {
      if (min_secs > 0 && !(*m->secs >= min_secs)) continue;
      if (max_secs > 0 && !(*m->secs <= max_secs)) continue;
    }
    kept.push_back(std::move(item));
  }
  return Outputs{{"group", Val(Item::of_group(std::move(kept)))}};
}

// Truncates toward zero, saturating at the limits of int64 (NaN gives 0).
std::int64_t truncate_signed(double x) {
  constexpr double two63 = 9223372036854775808.0;  // 2^63, exact as a double
  if (std::isnan(x)) return 0;
  if (x >= two63) return std::numeric_limits<std::int64_t>::max();
  if (x < -two63) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(x);
}

Answer run_pick_nth(const json::Value& params, const value::PortMap& inputs) {
  auto items = list_of(inputs, "items");
  const auto len = static_cast<std::int64_t>(items.size());
  std::int64_t n = truncate_signed(number_param(params, "n"));
  // Counts from 1 at the front and from -1 at the back: of 3 items, 1 gives index 0, -1 gives 2,
  // and -4 gives -1, which is refused. Fractions are cut first, so 0.5 becomes 0 and is refused
  // too.
  std::int64_t index = n >= 1 ? n - 1 : len + n;
  if (n == 0 || index < 0 || index >= len) {
    return "一组只有 " + std::to_string(len) + " 个，取不到第 " + std::to_string(n) + " 个";
  }
  return Outputs{{"item", Val(items[static_cast<std::size_t>(index)])}};
}

Answer run_shuffle(const json::Value& params, const value::PortMap& inputs,
                   std::string_view seed_name, std::uint64_t run_seed) {
  auto items = list_of(inputs, "items");
  SplitMix64 rng(seed_of(seed_name, run_seed, number_param(params, "seed")));
  shuffle_with(items, rng);
  return Outputs{{"group", Val(Item::of_group(std::move(items)))}};
}

Answer run_random_pick(const json::Value& params, const value::PortMap& inputs,
                       std::string_view seed_name, std::uint64_t run_seed) {
  auto items = list_of(inputs, "items");
  // With items present and both counts at least 1, random_pick divides by a nonzero group size and
  // returns at least one group, which groups.front() below relies on.
  if (items.empty()) return std::string("没有可抽的素材");
  auto groups = random_pick(items, count_param(number_param(params, "size")),
                            count_param(number_param(params, "groups")),
                            text_param(params, "order") == std::optional<std::string>("keep"),
                            seed_of(seed_name, run_seed, number_param(params, "seed")),
                            number_param(params, "overlap_max"));
  value::Series series;
  for (const auto& g : groups) series.items.emplace_back(g);
  Outputs out;
  out.emplace("group", Val(groups.front()));
  out.emplace("groups", Val(std::move(series)));
  return out;
}

}  // namespace

// The standard SplitMix64 step, with arithmetic wrapping modulo 2^64. Changing a constant or shift
// changes what existing seeds produce.
std::uint64_t SplitMix64::next() {
  state_ += 0x9e3779b97f4a7c15ull;
  std::uint64_t z = state_;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

// A seed parameter other than 0 wins and is independent of the run; it is truncated, and a
// negative one wraps, so -1 becomes 2^64 - 1. Otherwise the seed is the first 16 hexadecimal
// digits, 64 bits, of a digest over the name and the run's seed.
std::uint64_t seed_of(std::string_view seed_name, std::uint64_t run_seed, double seed_param) {
  if (seed_param != 0 && !std::isnan(seed_param)) {
    return static_cast<std::uint64_t>(truncate_signed(seed_param));
  }
  std::string d = value::digest(std::string(seed_name) + ":" + std::to_string(run_seed));
  return std::stoull(d.substr(0, 16), nullptr, 16);
}

// Draws a group by shuffling all positions and keeping the first k. Its overlap is the largest
// share it has in common with an earlier group: with k = 4 and 2 common positions, 0.5. Up to 200
// draws look for an overlap within the limit; failing that, the lowest one seen is used, so a
// strict limit never leaves a group out.
std::vector<Item> random_pick(const std::vector<Item>& items, std::uint64_t size,
                              std::uint64_t groups, bool keep_order, std::uint64_t seed,
                              double overlap_max) {
  const std::size_t n = items.size();
  const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(size, n));
  // Slack for rounding, so that a share equal to the maximum is accepted even if the doubles
  // differ in their last digits.
  const double limit = overlap_max + 1e-9;
  SplitMix64 rng(seed);
  std::vector<std::vector<std::size_t>> chosen;
  std::vector<Item> out;
  for (std::uint64_t g = 0; g < groups; ++g) {
    std::vector<std::size_t> best;
    double best_overlap = 0;
    for (int attempt = 0; attempt < 200; ++attempt) {
      std::vector<std::size_t> positions(n);
      for (std::size_t i = 0; i < n; ++i) positions[i] = i;
      shuffle_with(positions, rng);
      positions.resize(k);
      double overlap = 0;
      for (const auto& c : chosen) {
        std::size_t shared = 0;
        for (auto p : positions) shared += std::find(c.begin(), c.end(), p) != c.end();
        overlap = std::max(overlap, static_cast<double>(shared) / static_cast<double>(k));
      }
      if (attempt == 0 || overlap < best_overlap) {
        best = positions;
        best_overlap = overlap;
        if (overlap <= limit) break;
      }
    }
    chosen.push_back(best);
    // Sorting positions restores the input order. The copy in chosen can stay unsorted because it
    // is only searched for membership.
    if (keep_order) std::sort(best.begin(), best.end());
    value::Group members;
    for (auto p : best) members.push_back(items[p]);
    out.push_back(Item::of_group(std::move(members)));
  }
  return out;
}

// Group members are judged in turn and joined by line breaks, so the text "a" and the number 2
// give two lines. JSON is compared as written, so a JSON string keeps its quotes.
std::string judged_text(const Item& item) {
  switch (item.tag()) {
    case Item::Tag::media: return item.media()->name;
    case Item::Tag::text: return std::string(trim(*item.text()));
    case Item::Tag::number: return value::number_text(*item.number());
    case Item::Tag::json: return json::write(*item.json());
    case Item::Tag::group: {
      std::string out;
      for (std::size_t i = 0; i < item.group()->size(); ++i) {
        if (i) out += '\n';
        out += judged_text((*item.group())[i]);
      }
      return out;
    }
  }
  return {};
}

Answer run(std::string_view type, const json::Value& params, const value::PortMap& inputs,
           std::string_view seed_name, std::uint64_t run_seed) {
  if (type == "if") return run_if(params, inputs);
  if (type == "merge") return run_merge(inputs);
  if (type == "filter") return run_filter(params, inputs);
  if (type == "pick_nth") return run_pick_nth(params, inputs);
  if (type == "text_concat") {
    return Outputs{{"text", Val(Item::of_text(text_param(params, "format").value_or("")))}};
  }
  if (type == "text_split") {
    std::string source;
    if (auto it = inputs.find("text"); it != inputs.end() && it->second.text())
      source = *it->second.text();
    double max = std::max(number_param(params, "max"), 1.0);
    // Keeps the cast in range: a NaN gets through std::max, which returns its first argument here,
    // and counts as 1, while 1e18 caps the rest.
    std::size_t limit = std::isnan(max) ? 1
                        : max >= 1e18   ? static_cast<std::size_t>(1e18)
                                        : static_cast<std::size_t>(max);
    auto pieces = text::split(source, text_param(params, "by").value_or("sentence"), limit);
    if (pieces.empty()) return std::string("没有可拆的文字");
    value::Group parts;
    for (auto& p : pieces) parts.push_back(Item::of_text(std::move(p)));
    return Outputs{{"parts", Val(Item::of_group(std::move(parts)))}};
  }
  if (type == "shuffle") return run_shuffle(params, inputs, seed_name, run_seed);
  if (type == "random_pick") return run_random_pick(params, inputs, seed_name, run_seed);
  return NotBuiltin{};
}

}  // namespace kavro_template::builtin
