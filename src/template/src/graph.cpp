#include "graph.h"

#include <algorithm>
#include <deque>

#include "kavro_template/validate.h"

namespace kavro_template::detail {

namespace {

const std::vector<const def::Edge*>& none() {
  static const std::vector<const def::Edge*> empty;
  return empty;
}

bool has_port(const std::vector<catalog::PortSpec>& ports, std::string_view key) {
  return std::any_of(ports.begin(), ports.end(), [&](const auto& p) { return p.key == key; });
}

}  // namespace

Graph::Graph(const def::Template& t) : t_(t), index_(t) {
  for (const auto& e : t.edges) {
    into_[e.to.first].push_back(&e);
    out_of_[e.from.first].push_back(&e);
  }
  // The container tree: depths by parent links, when ids are unique, every
  // parent names a node and no chain of parents runs in a circle.
  tree_ = true;
  for (const auto& n : t.nodes) {
    if (index_.find(n.id) != &n || (n.parent && !index_.find(*n.parent))) tree_ = false;
  }
  if (!tree_) return;
  depth_.reserve(t.nodes.size());
  std::vector<const def::Node*> path;
  std::unordered_set<const def::Node*> on_path;
  for (const auto& n : t.nodes) {
    path.clear();
    on_path.clear();
    const def::Node* x = &n;
    std::size_t base = 0;
    while (x) {
      if (auto known = depth_.find(x->id); known != depth_.end()) {
        base = known->second + 1;
        break;
      }
      if (!on_path.insert(x).second) {
        tree_ = false;
        depth_.clear();
        return;
      }
      path.push_back(x);
      x = parent_of(x);
    }
    // path runs from n up to the outermost node whose depth was unknown.
    for (auto it = path.rbegin(); it != path.rend(); ++it) depth_[(*it)->id] = base++;
  }
}

const def::Node* Graph::parent_of(const def::Node* n) const {
  return n->parent ? index_.find(*n->parent) : nullptr;
}

const catalog::NodeSpec* Graph::spec(std::string_view id) const {
  const def::Node* n = find(id);
  return n ? catalog::catalog().node(n->type) : nullptr;
}

const std::vector<const def::Edge*>& Graph::into(std::string_view node) const {
  auto it = into_.find(node);
  return it == into_.end() ? none() : it->second;
}

const std::vector<const def::Edge*>& Graph::out_of(std::string_view node) const {
  auto it = out_of_.find(node);
  return it == out_of_.end() ? none() : it->second;
}

bool Graph::wired_into(std::string_view node, std::string_view port) const {
  const auto& edges = into(node);
  return std::any_of(edges.begin(), edges.end(),
                     [&](const def::Edge* e) { return e->to.second == port; });
}

bool Graph::wired_out_of(std::string_view node, std::string_view port) const {
  const auto& edges = out_of(node);
  return std::any_of(edges.begin(), edges.end(),
                     [&](const def::Edge* e) { return e->from.second == port; });
}

const catalog::Ports& Graph::ports(const def::Node& node) const {
  static const catalog::Ports no_ports;
  auto it = ports_.find(&node);
  if (it != ports_.end()) return *it->second;
  const catalog::NodeSpec* s = catalog::catalog().node(node.type);
  const catalog::Ports* found = &no_ports;
  if (s) {
    // Only variadic ports depend on the wires; a type without them has the
    // same ports on every node.
    auto variadic = [](const std::vector<catalog::PortSpec>& ports) {
      return std::any_of(ports.begin(), ports.end(), [](const auto& p) { return p.variadic; });
    };
    if (!variadic(s->inputs) && !variadic(s->inner_inputs)) {
      auto shared = by_type_.find(s);
      if (shared == by_type_.end())
        shared = by_type_.emplace(s, s->ports([](std::string_view) { return false; })).first;
      found = &shared->second;
    } else {
      own_.push_back(s->ports([&](std::string_view key) { return wired_into(node.id, key); }));
      found = &own_.back();
    }
  }
  ports_.emplace(&node, found);
  return *found;
}

NestDepth Graph::nesting(const def::Node& node) const {
  if (tree_) return {depth_.at(node.id), false};
  auto up = ancestors(index_, node.id);
  return {up.size(), std::find(up.begin(), up.end(), node.id) != up.end()};
}

bool Graph::encloses(const Scope& outer, const Scope& inner) const {
  if (!outer) return true;
  if (!inner) return false;
  if (*outer == *inner) return true;
  if (!tree_) {
    auto up = ancestors(index_, *inner);
    return std::find(up.begin(), up.end(), *outer) != up.end();
  }
  const def::Node* x = find(*inner);
  const def::Node* target = find(*outer);
  if (!x || !target) return false;
  const std::size_t want = depth_.at(target->id);
  while (x && depth_.at(x->id) > want) x = parent_of(x);
  return x == target;
}

Scope Graph::scope_of_source(std::string_view node, std::string_view port) const {
  const def::Node* n = find(node);
  if (!n) return std::nullopt;
  if (has_port(ports(*n).inner_outputs, port)) return n->id;
  return n->parent;
}

Scope Graph::scope_of_target(std::string_view node, std::string_view port) const {
  const def::Node* n = find(node);
  if (!n) return std::nullopt;
  if (has_port(ports(*n).inner_inputs, port)) return n->id;
  return n->parent;
}

bool Graph::enters_box(const def::End& from, const def::End& to) const {
  Scope s = scope_of_source(from.first, from.second);
  Scope target = scope_of_target(to.first, to.second);
  if (s == target) return false;
  return encloses(s, target);
}

const std::vector<const def::Node*>& Graph::inside(std::string_view container) const {
  if (!inside_) {
    inside_.emplace();
    for (const auto& n : t_.nodes) {
      if (tree_) {
        for (const def::Node* a = parent_of(&n); a; a = parent_of(a)) (*inside_)[a->id].push_back(&n);
      } else {
        for (const auto& a : ancestors(index_, n.id)) {
          if (const def::Node* up = find(a)) (*inside_)[up->id].push_back(&n);
        }
      }
    }
  }
  static const std::vector<const def::Node*> empty;
  auto it = inside_->find(container);
  return it == inside_->end() ? empty : it->second;
}

void Graph::depend(Order& order, std::string_view from, std::string_view to) const {
  const std::size_t a = order.slot.at(from), b = order.slot.at(to);
  const std::uint64_t pair = static_cast<std::uint64_t>(a) * order.members.size() + b;
  if (!order.seen.insert(pair).second) return;
  ++order.in_degree[b];
  order.successors[a].push_back(b);
}

void Graph::plan_orders() const {
  planned_ = true;
  for (const auto& n : t_.nodes) {
    Order& o = orders_[n.parent];
    o.slot.try_emplace(n.id, o.members.size());
    o.members.push_back(n.id);
  }
  for (auto& [scope, o] : orders_) {
    o.successors.resize(o.members.size());
    o.in_degree.resize(o.members.size());
  }
  for (const auto& [a, b] : validate::deps(t_)) {
    if (!tree_) {
      // Each scope on its own: lift both ends into it.
      for (auto& [scope, o] : orders_) {
        auto la = lift(index_, a, scope);
        if (!la) continue;
        auto lb = lift(index_, b, scope);
        if (!lb || *la == *lb) continue;
        depend(o, *la, *lb);
      }
      continue;
    }
    // In a tree a dependency counts in one scope only: the innermost one
    // holding both ends, between the members that enclose them there.
    const def::Node* x = find(a);
    const def::Node* y = find(b);
    if (!x || !y) continue;
    while (depth_.at(x->id) > depth_.at(y->id)) x = parent_of(x);
    while (depth_.at(y->id) > depth_.at(x->id)) y = parent_of(y);
    while (x->parent != y->parent) {
      x = parent_of(x);
      y = parent_of(y);
    }
    if (x == y) continue;
    depend(orders_[x->parent], x->id, y->id);
  }
  for (auto& [scope, o] : orders_) o.seen = {};  // only needed while counting
}

const std::optional<std::vector<std::string>>& Graph::scope_order(const Scope& scope) const {
  if (!planned_) plan_orders();
  Order& o = orders_[scope];
  if (o.result) return *o.result;
  std::vector<std::size_t> in_degree = o.in_degree;
  std::deque<std::size_t> queue;
  for (std::size_t i = 0; i < o.members.size(); ++i)
    if (in_degree[i] == 0) queue.push_back(i);
  std::vector<std::string> result;
  result.reserve(o.members.size());
  while (!queue.empty()) {
    std::size_t i = queue.front();
    queue.pop_front();
    for (std::size_t j : o.successors[i]) {
      if (--in_degree[j] == 0) queue.push_back(j);
    }
    result.push_back(o.members[i]);
  }
  if (result.size() != o.members.size()) {
    o.result.emplace(std::nullopt);
  } else {
    o.result.emplace(std::move(result));
  }
  return *o.result;
}

std::optional<std::vector<std::string>> Graph::topo_order() const {
  const auto& cat = catalog::catalog();
  std::vector<std::string> out;
  out.reserve(t_.nodes.size());
  std::unordered_set<std::string> walked;
  // Scopes being walked, innermost last, each with its next position.
  struct Frame {
    const std::vector<std::string>* order;
    std::size_t next;
  };
  const auto& top = scope_order(std::nullopt);
  if (!top) return std::nullopt;
  std::vector<Frame> stack{{&*top, 0}};
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.next == f.order->size()) {
      stack.pop_back();
      continue;
    }
    const std::string& id = (*f.order)[f.next++];
    out.push_back(id);
    const def::Node* n = find(id);
    const catalog::NodeSpec* s = n ? cat.node(n->type) : nullptr;
    if (!s || !s->container) continue;
    // Repeated ids can make a container a member of its own inside; never
    // walk one scope twice, so the walk always ends.
    if (!walked.insert(id).second) return std::nullopt;
    const auto& inner = scope_order(id);
    if (!inner) return std::nullopt;
    stack.push_back({&*inner, 0});
  }
  if (out.size() != t_.nodes.size()) return std::nullopt;
  return out;
}

}  // namespace kavro_template::detail
