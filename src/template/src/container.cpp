#include "kavro_template/container.h"

#include <algorithm>

#include "node_index.h"

namespace kavro_template {

namespace detail {

NodeIndex::NodeIndex(const def::Template& t) : t_(t) {
  first_.reserve(t.nodes.size());
  for (const auto& n : t.nodes) first_.try_emplace(n.id, &n);
}

const def::Node* NodeIndex::find(std::string_view id) const {
  auto it = first_.find(id);
  return it == first_.end() ? nullptr : it->second;
}

std::vector<std::string> ancestors(const NodeIndex& index, std::string_view id) {
  std::vector<std::string> out;
  const def::Node* node = index.find(id);
  if (!node || !node->parent) return out;
  std::string current = *node->parent;
  const std::size_t limit = index.tmpl().nodes.size();
  while (true) {
    if (std::find(out.begin(), out.end(), current) != out.end()) break;  // a cycle of parents
    if (out.size() > limit) break;
    const def::Node* n = index.find(current);
    std::optional<std::string> next = n ? n->parent : std::nullopt;
    out.push_back(current);
    if (!next) break;
    current = std::move(*next);
  }
  return out;
}

std::optional<std::string> lift(const NodeIndex& index, std::string_view id, const Scope& scope) {
  auto matches = [&](std::string_view candidate) {
    const def::Node* n = index.find(candidate);
    return n && n->parent == scope;
  };
  if (matches(id)) return std::string(id);
  for (auto& a : ancestors(index, id)) {
    if (matches(a)) return a;
  }
  return std::nullopt;
}

}  // namespace detail

namespace container {

namespace {

bool has_port(const std::vector<catalog::PortSpec>& ports, std::string_view key) {
  return std::any_of(ports.begin(), ports.end(), [&](const auto& p) { return p.key == key; });
}

}  // namespace

std::vector<std::string> ancestors(const def::Template& t, std::string_view id) {
  return detail::ancestors(detail::NodeIndex(t), id);
}

bool encloses(const def::Template& t, const Scope& outer, const Scope& inner) {
  if (!outer) return true;
  if (!inner) return false;
  if (*outer == *inner) return true;
  auto up = ancestors(t, *inner);
  return std::find(up.begin(), up.end(), *outer) != up.end();
}

bool is_container(const def::Template& t, std::string_view id) {
  const def::Node* n = t.node(id);
  if (!n) return false;
  const catalog::NodeSpec* spec = catalog::catalog().node(n->type);
  return spec && spec->container;
}

catalog::Ports ports(const def::Template& t, const def::Node& node, const catalog::NodeSpec& spec) {
  return spec.ports([&](std::string_view key) {
    return std::any_of(t.edges.begin(), t.edges.end(), [&](const def::Edge& e) {
      return e.to.first == node.id && e.to.second == key;
    });
  });
}

catalog::Ports ports(const def::Template& t, const def::Node& node) {
  const catalog::NodeSpec* spec = catalog::catalog().node(node.type);
  if (!spec) return {};
  return ports(t, node, *spec);
}

Scope scope_of_source(const def::Template& t, std::string_view node, std::string_view port) {
  const def::Node* n = t.node(node);
  if (!n) return std::nullopt;
  if (const catalog::NodeSpec* spec = catalog::catalog().node(n->type)) {
    if (has_port(ports(t, *n, *spec).inner_outputs, port)) return n->id;
  }
  return n->parent;
}

Scope scope_of_target(const def::Template& t, std::string_view node, std::string_view port) {
  const def::Node* n = t.node(node);
  if (!n) return std::nullopt;
  if (const catalog::NodeSpec* spec = catalog::catalog().node(n->type)) {
    if (has_port(ports(t, *n, *spec).inner_inputs, port)) return n->id;
  }
  return n->parent;
}

bool enters_box(const def::Template& t, const def::End& from, const def::End& to) {
  Scope s = scope_of_source(t, from.first, from.second);
  Scope target = scope_of_target(t, to.first, to.second);
  if (s == target) return false;
  return encloses(t, s, target);
}

std::optional<std::string> lift(const def::Template& t, std::string_view id, const Scope& scope) {
  return detail::lift(detail::NodeIndex(t), id, scope);
}

std::vector<validate::Issue> check(const def::Template& t) {
  using validate::issue;
  const auto& cat = catalog::catalog();
  detail::NodeIndex index(t);
  std::vector<validate::Issue> out;

  // 1. Nesting: the first rule a node breaks.
  for (const auto& n : t.nodes) {
    if (!n.parent) continue;
    auto up = detail::ancestors(index, n.id);
    const char* message = nullptr;
    const def::Node* parent = index.find(*n.parent);
    const catalog::NodeSpec* parent_spec = parent ? cat.node(parent->type) : nullptr;
    const catalog::NodeSpec* own_spec = cat.node(n.type);
    if (std::find(up.begin(), up.end(), n.id) != up.end()) {
      message = "框套成了一个圈";
    } else if (!parent) {
      message = "所在的框不存在";
    } else if (!parent_spec || !parent_spec->container) {
      message = "只能放进遍历、循环的框里";
    } else if (n.type == "start" || n.type == "end") {
      message = "开始、存进素材库不能放进框里";
    } else if (own_spec && own_spec->container && up.size() >= 2) {
      message = "框最多套两层";
    }
    if (message) out.push_back(issue(n.id, std::nullopt, message));
  }

  // 2. Every container collects something.
  for (const auto& n : t.nodes) {
    const catalog::NodeSpec* spec = cat.node(n.type);
    if (!spec || !spec->container) continue;
    bool collected = std::any_of(t.edges.begin(), t.edges.end(), [&](const def::Edge& e) {
      return e.to.first == n.id && e.to.second == "collect";
    });
    if (!collected) out.push_back(issue(n.id, "collect", "框里的结果还没接到「收集」"));
  }

  // 3. Wires stay in their scope or lead into a contained frame.
  for (const auto& e : t.edges) {
    Scope s = scope_of_source(t, e.from.first, e.from.second);
    Scope target = scope_of_target(t, e.to.first, e.to.second);
    if (s == target || encloses(t, s, target)) continue;
    const char* message = encloses(t, target, s)
                              ? "框里的结果要接到框右边的「收集」，从「结果」出去"
                              : "这条线跨了两个框";
    out.push_back(issue(e.to.first, e.to.second, message));
  }
  return out;
}

}  // namespace container
}  // namespace kavro_template
