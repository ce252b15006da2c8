/*
 * Decides how often a node runs and what it gets each time, from the values that reached its
 * ports. contribute turns a value into either one Item, the same for every run, or a Series with
 * one element per run. invocations copies the Items into each run and reads all the Series side by
 * side by index, so they must agree in length. Values of the wrong shape or length give an Error
 * instead of a plan.
 */
#include "kavro_template/flow.h"

#include <variant>

namespace kavro_template::flow {

using kavro_base::Error;
using value::Item;
using value::Series;
using value::Val;

namespace {

bool is_group(const Item& item) {
  return item.group() != nullptr;
}

// What one port contributes: an item for every invocation, or a series.
using Contribution = std::variant<Item, Series>;

kavro_base::Result<Contribution> contribute(const catalog::PortSpec& port, const Val& val) {
  if (const Item* item = std::get_if<Item>(&val)) {
    if (port.group) {
      if (is_group(*item)) return Contribution(*item);
      // A group port gets a group even from a single item: a group of one.
      return Contribution(Item::of_group({*item}));
    }
    // A group at the condition input is one condition, not one invocation
    // per member: the node's work never sees the value.
    if (const value::Group* g = item->group(); g && port.key != "when") {
      // A group of two gives a series of two; an empty group gives an empty series, and so a plan
      // without slots.
      Series fan;
      for (const auto& member : *g) fan.items.emplace_back(member);
      return Contribution(std::move(fan));
    }
    return Contribution(*item);
  }
  const Series& series = std::get<Series>(val);
  bool any_group = false, any_single = false;
  for (const auto& element : series.items) {
    if (!element) continue;
    (is_group(*element) ? any_group : any_single) = true;
  }
  if (port.group) {
    if (port.flatten) {
      // Groups are spliced and gaps dropped: (a, b), gap, c becomes the one group (a, b, c).
      value::Group all;
      for (const auto& element : series.items) {
        if (!element) continue;
        if (const value::Group* g = element->group()) {
          all.insert(all.end(), g->begin(), g->end());
        } else {
          all.push_back(*element);
        }
      }
      return Contribution(Item::of_group(std::move(all)));
    }
    // An empty or all-gap series ends here too, as an empty group.
    if (!any_group) {
      value::Group present;
      for (const auto& element : series.items)
        if (element) present.push_back(*element);
      return Contribution(Item::of_group(std::move(present)));
    }
    if (any_single) return Error("「" + port.label + "」收到的一串里有素材组也有单个素材");
    // Groups only: one run per group, with the gaps kept in place.
    return Contribution(series);
  }
  if (any_group) return Error("「" + port.label + "」要单个素材，收到的是一串素材组");
  return Contribution(series);
}

}  // namespace

kavro_base::Result<Plan> invocations(const std::vector<catalog::PortSpec>& ports,
                                     const std::map<std::string, Val>& arrived) {
  value::PortMap fixed;
  std::vector<std::pair<const catalog::PortSpec*, Series>> series;
  for (const auto& port : ports) {
    auto it = arrived.find(port.key);
    if (it == arrived.end()) continue;
    Contribution c = TRY(contribute(port, it->second));
    if (Item* item = std::get_if<Item>(&c)) {
      fixed.insert_or_assign(port.key, std::move(*item));
    } else {
      series.emplace_back(&port, std::move(std::get<Series>(c)));
    }
  }
  Plan plan;
  if (series.empty()) {
    plan.slots.push_back(Invocation{0, std::move(fixed)});
    return plan;
  }
  // Lengths must match exactly: a series of one is not stretched to fit a series of three.
  const std::size_t n = series.front().second.items.size();
  for (const auto& [port, s] : series) {
    if (s.items.size() != n) {
      return Error("几个端口收到的一串长度不一样（" + port->label + " 是 " +
                   std::to_string(s.items.size()) + "，" + series.front().first->label + " 是 " +
                   std::to_string(n) + "）");
    }
  }
  plan.per_item = true;
  for (std::size_t i = 0; i < n; ++i) {
    Invocation inv{i, fixed};
    bool empty = false;
    for (const auto& [port, s] : series) {
      // One gap empties the whole slot, but the slot stays, so slot i still belongs to element i.
      if (!s.items[i]) {
        empty = true;
        break;
      }
      inv.inputs.insert_or_assign(port->key, *s.items[i]);
    }
    if (empty) {
      plan.slots.emplace_back();
    } else {
      plan.slots.emplace_back(std::move(inv));
    }
  }
  return plan;
}

}  // namespace kavro_template::flow
