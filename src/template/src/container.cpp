/*
 * Answers how a template's nodes sit inside container nodes and reports the layouts that break the
 * nesting rules. NodeIndex turns string ids into dense numbers, and ancestors and lift climb
 * parent links through it. The functions in namespace container build what they need for a single
 * call, while container_issues works on a Graph handed in by its caller. The index keeps pointers
 * into the template's nodes, so the template must outlive it unchanged.
 */
#include "kavro_template/container.h"

#include <algorithm>
#include <unordered_set>

#include "graph.h"

namespace kavro_template {

namespace detail {

// Builds an open-addressing table with linear probing. Its size is a power of two and at least
// twice the node count, so a mask can replace the modulo and an empty slot is there to stop each
// probe. Five nodes need ten slots, so 8 doubles to 16 and the mask is 15.
NodeIndex::NodeIndex(const def::Template& t) : t_(t) {
  const std::size_t n = t.nodes.size();
  std::size_t size = 8;
  while (size < 2 * n) size *= 2;
  slots_.assign(size, Slot{0, kNoId});
  mask_ = size - 1;
  at_.reserve(n);
  first_.reserve(n);
  each_hashed(
      n, [&](std::size_t i) -> std::string_view { return t.nodes[i].id; },
      [&](std::size_t i, std::size_t hash) {
        const std::string& id = t.nodes[i].id;
        const auto tag = static_cast<std::uint32_t>(hash >> 32);
        std::size_t k = hash & mask_;
        while (slots_[k].id != kNoId && (slots_[k].tag != tag || first_[slots_[k].id]->id != id))
          k = (k + 1) & mask_;
        // A repeated id finds the slot of its first node. first_ thus holds one node per distinct
        // id, while at_ gets one entry per node and lines up with t.nodes as long as the callback
        // runs in index order.
        if (slots_[k].id == kNoId) {
          slots_[k] = Slot{tag, static_cast<Id>(first_.size())};
          first_.push_back(&t.nodes[i]);
        }
        at_.push_back(slots_[k].id);
      });
}

// The probe has no bound of its own and relies on the empty slots left by the constructor. hash
// must come from the same function as was used there.
Id NodeIndex::id_of(std::string_view id, std::size_t hash) const {
  const auto tag = static_cast<std::uint32_t>(hash >> 32);
  for (std::size_t k = hash & mask_;; k = (k + 1) & mask_) {
    const Slot& s = slots_[k];
    if (s.id == kNoId) return kNoId;
    if (s.tag == tag && first_[s.id]->id == id) return s.id;
  }
}

const def::Node* NodeIndex::find(std::string_view id) const {
  const Id n = id_of(id);
  return n == kNoId ? nullptr : first_[n];
}

// Lists the parents nearest first, without the starting node unless it lies on a cycle. With a
// inside b and b inside a, the ancestors of a are b, then a. A parent id with no node behind it is
// still listed, as the last entry.
std::vector<std::string> ancestors(const NodeIndex& index, std::string_view id) {
  std::vector<std::string> out;
  const def::Node* node = index.find(id);
  if (!node || !node->parent) return out;
  std::string current = *node->parent;
  std::unordered_set<std::string> seen;
  while (true) {
    if (!seen.insert(current).second) break;  // a cycle of parents
    const def::Node* n = index.find(current);
    std::optional<std::string> next = n ? n->parent : std::nullopt;
    out.push_back(current);
    if (!next) break;
    current = std::move(*next);
  }
  return out;
}

// Finds the node itself or its nearest ancestor that sits directly in scope. With x in inner and
// inner in outer, lifting x to outer gives inner. An id without a node never matches.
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

std::vector<std::string> ancestors(const def::Template& t, std::string_view id) {
  return detail::ancestors(detail::NodeIndex(t), id);
}

bool encloses(const def::Template& t, const Scope& outer, const Scope& inner) {
  return detail::Graph(t).encloses(outer, inner);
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

// One-off queries index the template for themselves; validation and runs
// keep one index for all their queries.
Scope scope_of_source(const def::Template& t, std::string_view node, std::string_view port) {
  return detail::Graph(t).scope_of_source(node, port);
}

Scope scope_of_target(const def::Template& t, std::string_view node, std::string_view port) {
  return detail::Graph(t).scope_of_target(node, port);
}

bool enters_box(const def::Template& t, const def::End& from, const def::End& to) {
  return detail::Graph(t).enters_box(from, to);
}

std::optional<std::string> lift(const def::Template& t, std::string_view id, const Scope& scope) {
  return detail::lift(detail::NodeIndex(t), id, scope);
}

std::vector<validate::Issue> check(const def::Template& t) {
  return detail::container_issues(detail::Graph(t));
}

}  // namespace container

namespace detail {

std::vector<validate::Issue> container_issues(const Graph& g) {
  using validate::issue;
  const def::Template& t = g.tmpl();
  const auto& cat = catalog::catalog();
  std::vector<validate::Issue> out;

  // 1. Nesting: the first rule a node breaks.
  for (const auto& n : t.nodes) {
    if (!n.parent) continue;
    const NestDepth up = g.nesting(n);
    const char* message = nullptr;
    const def::Node* parent = g.find(*n.parent);
    const catalog::NodeSpec* parent_spec = parent ? cat.node(parent->type) : nullptr;
    const catalog::NodeSpec* own_spec = cat.node(n.type);
    // The order matters: a missing parent also leaves parent_spec null, so it must be tested
    // before the container test to get its own message. The depth test binds containers alone; a
    // plain node may sit at that depth.
    if (up.circular) {
      message = "框套成了一个圈";
    } else if (!parent) {
      message = "所在的框不存在";
    } else if (!parent_spec || !parent_spec->container) {
      message = "只能放进遍历、循环的框里";
    } else if (n.type == "start" || n.type == "end") {
      message = "开始、存进素材库不能放进框里";
    } else if (own_spec && own_spec->container && up.depth >= 2) {
      message = "框最多套两层";
    }
    if (message) out.push_back(issue(n.id, std::nullopt, message));
  }

  // 2. Every container collects something.
  for (const auto& n : t.nodes) {
    const catalog::NodeSpec* spec = cat.node(n.type);
    if (!spec || !spec->container) continue;
    if (!g.wired_into(n.id, "collect"))
      out.push_back(issue(n.id, "collect", "框里的结果还没接到「收集」"));
  }

  // 3. Wires stay in their scope or lead into a contained frame.
  for (const auto& e : t.edges) {
    Scope s = g.scope_of_source(e.from.first, e.from.second);
    Scope target = g.scope_of_target(e.to.first, e.to.second);
    // Passing inward is allowed, outward is not. A wire from outer into an inner frame passes, the
    // reverse gets the hint about collecting, and one between sibling frames gets the crossing
    // message.
    if (s == target || g.encloses(s, target)) continue;
    const char* message = g.encloses(target, s)
                              ? "框里的结果要接到框右边的「收集」，从「结果」出去"
                              : "这条线跨了两个框";
    out.push_back(issue(e.to.first, e.to.second, message));
  }
  return out;
}

}  // namespace detail
}  // namespace kavro_template
