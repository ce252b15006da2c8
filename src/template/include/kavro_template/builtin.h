// The node types the engine runs itself, invocation by invocation, without
// the host: if, merge, filter, pick_nth, text_split, text_concat,
// random_pick and shuffle.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kavro_base/json.h"
#include "kavro_template/value.h"

namespace kavro_template::builtin {

// The type is not one of the built-in node types.
struct NotBuiltin {};
// Output values, or the invocation's error text.
using Answer = std::variant<std::map<std::string, value::Val>, std::string, NotBuiltin>;

// Runs one invocation. `seed_name` is the call's key followed by its index;
// `run_seed` the run's seed (both used by random_pick and shuffle).
Answer run(std::string_view type, const kavro_base::json::Value& params,
           const value::PortMap& inputs, std::string_view seed_name, std::uint64_t run_seed);

// The text by which "if" compares an item.
std::string judged_text(const value::Item& item);

// SplitMix64, seeded with the seed XOR the golden-ratio constant.
class SplitMix64 {
 public:
  explicit SplitMix64(std::uint64_t seed) : state_(seed ^ 0x9e3779b97f4a7c15ull) {}
  std::uint64_t next();

 private:
  std::uint64_t state_;
};

// The seed parameter when it is not 0, else derived from the seed name and
// the run seed.
std::uint64_t seed_of(std::string_view seed_name, std::uint64_t run_seed, double seed_param);

// Fisher-Yates from the end: for i = n..2, swap i-1 with next() % i.
template <class T>
void shuffle_with(std::vector<T>& list, SplitMix64& rng) {
  for (std::size_t i = list.size(); i >= 2; --i) {
    std::size_t j = static_cast<std::size_t>(rng.next() % i);
    std::swap(list[i - 1], list[j]);
  }
}

// Draws `groups` groups of min(size, n) items, avoiding overlaps above
// `overlap_max` within 200 candidates per group.
std::vector<value::Item> random_pick(const std::vector<value::Item>& items, std::uint64_t size,
                                     std::uint64_t groups, bool keep_order, std::uint64_t seed,
                                     double overlap_max);

}  // namespace kavro_template::builtin
