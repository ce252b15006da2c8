/*
 * Answers questions about a template's nodes, wires and nested containers by numbering ids and
 * scopes once and working on the numbers. The constructor resolves wire ends, scopes and depths;
 * wire lists, ports, contents and orders are worked out on first use and kept, so const methods
 * write to members too. depend files each dependency under a scope, order sorts one scope, and
 * walk joins the scope orders into one for the whole template. Pointers into the template are
 * kept, so it must outlive the Graph and stay unchanged.
 */
#include "graph.h"

#include <algorithm>
#include <deque>
#include <functional>

#include "kavro_template/params.h"
#include "kavro_template/validate.h"

namespace kavro_template::detail {

namespace {

const std::vector<const def::Edge*>& none() {
  // Static, so that lookups without a result can return a reference that stays valid.
  static const std::vector<const def::Edge*> empty;
  return empty;
}

bool has_port(const std::vector<catalog::PortSpec>& ports, std::string_view key) {
  return std::any_of(ports.begin(), ports.end(), [&](const auto& p) { return p.key == key; });
}

}  // namespace

// Reports each placeholder in a string parameter that names another node, as the id read and the
// position of the reading node. The id is the part before the first dot: "a.text" reads a. Names
// without a dot, self references and unknown ids are passed over. The same pair is reported again
// for a second placeholder, so callers must put up with repeats.
void each_param_ref(const NodeIndex& index,
                    const std::function<void(Id ref, std::size_t position)>& each) {
  const auto& nodes = index.tmpl().nodes;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const def::Node& n = nodes[i];
    for (const auto& [key, value] : n.params) {
      const std::string* text = value.as_string();
      if (!text) continue;
      for (const auto& name : params::placeholders(*text)) {
        if (name.starts_with("input.")) continue;
        auto dot = name.find('.');
        if (dot == std::string::npos) continue;
        std::string_view ref = std::string_view(name).substr(0, dot);
        if (ref == n.id) continue;
        if (const Id r = index.id_of(ref); r != kNoId) each(r, i);
      }
    }
  }
}

Graph::Graph(const def::Template& t) : t_(t), index_(t) {
  const std::size_t ids = index_.ids();
  // Both ends of every wire (from, to, from, ...), their table reads
  // overlapped a few ends ahead.
  edge_from_.resize(t.edges.size());
  edge_to_.resize(t.edges.size());
  index_.each_hashed(
      2 * t.edges.size(),
      [&](std::size_t i) -> std::string_view {
        const def::Edge& e = t.edges[i / 2];
        return i % 2 ? e.to.first : e.from.first;
      },
      [&](std::size_t i, std::size_t hash) {
        // i = 5 is the "to" end of edge 2. An end naming no node stores kNoId, which wire_lists
        // and depend leave out.
        const def::Edge& e = t.edges[i / 2];
        (i % 2 ? edge_to_ : edge_from_)[i / 2] = index_.id_of(i % 2 ? e.to.first : e.from.first, hash);
      });
  ports_.assign(t.nodes.size(), nullptr);
  // Every node's scope by number, and the parents' id numbers.
  tree_ = ids == t.nodes.size();
  // tree_ stays true only with unique ids, parents that all exist and no circle; forest_ asks only
  // for no circle. The quick paths below depend on one or the other.
  up_.assign(ids, kNoId);
  scope_at_.reserve(t.nodes.size());
  for (std::size_t i = 0; i < t.nodes.size(); ++i) {
    const def::Node& n = t.nodes[i];
    if (!n.parent) {
      scope_at_.push_back(kTopScope);
      continue;
    }
    const Id p = index_.id_of(*n.parent);
    if (p != kNoId) {
      scope_at_.push_back(1 + p);
      // Where an id repeats, only its first node sets the parent link; the others keep just their
      // own entry in scope_at_.
      if (&index_.first(index_.id_at(i)) == &n) up_[index_.id_at(i)] = p;
      continue;
    }
    tree_ = false;
    // A parent that names no node still makes a scope. These are numbered after the containers:
    // with 3 ids, containers take 1 to 3 and the first such name takes 4. scope_name counts on
    // this match between number and place in phantom_names_.
    auto [it, added] =
        phantoms_.try_emplace(*n.parent, static_cast<ScopeNo>(1 + ids + phantom_names_.size()));
    if (added) phantom_names_.push_back(*n.parent);
    scope_at_.push_back(it->second);
  }
  // Depths by the parent links of each id's first node, unless a chain of
  // them runs in a circle. With unique ids and every parent naming a node
  // this is the container tree.
  constexpr std::size_t unknown = SIZE_MAX, on_path = SIZE_MAX - 1;
  depth_.assign(ids, unknown);
  std::vector<Id> path;
  // Each id's depth is worked out once. For c inside b inside a, starting at c, path is c, b, a,
  // and filling it backwards gives a 0, b 1, c 2; a later child of b stops at b and starts from 2.
  for (Id n = 0; n < ids; ++n) {
    path.clear();
    Id x = n;
    std::size_t base = 0;
    while (x != kNoId) {
      // Finished paths hold real depths by now, so this mark can only come from the current climb:
      // the links have come back to it.
      if (depth_[x] == on_path) {
        tree_ = false;
        forest_ = false;
        // depth_ is empty from here on, so test tree_ or forest_ before reading it.
        depth_.clear();
        return;
      }
      if (depth_[x] != unknown) {
        base = depth_[x] + 1;
        break;
      }
      depth_[x] = on_path;
      path.push_back(x);
      x = parent_of(x);
    }
    // path runs from n up to the outermost node whose depth was unknown.
    for (auto it = path.rbegin(); it != path.rend(); ++it) depth_[*it] = base++;
  }
}

const catalog::NodeSpec* Graph::spec(std::string_view id) const {
  const def::Node* n = find(id);
  return n ? catalog::catalog().node(n->type) : nullptr;
}

void Graph::wire_lists() const {
  // A filled into_ doubles as the mark that the lists exist. Without ids it would stay empty,
  // hence the second test.
  if (!into_.empty() || index_.ids() == 0) return;
  into_.resize(index_.ids());
  out_of_.resize(index_.ids());
  for (std::size_t e = 0; e < t_.edges.size(); ++e) {
    // Lists keep the wires in document order. A wire with one unknown end is still listed at its
    // known end.
    if (edge_to_[e] != kNoId) into_[edge_to_[e]].push_back(&t_.edges[e]);
    if (edge_from_[e] != kNoId) out_of_[edge_from_[e]].push_back(&t_.edges[e]);
  }
}

const std::vector<const def::Edge*>& Graph::into(Id node) const {
  // The overload by name passes kNoId for an unknown id and relies on this test to get the empty
  // list.
  if (node >= index_.ids()) return none();
  wire_lists();
  return into_[node];
}

const std::vector<const def::Edge*>& Graph::into(std::string_view node) const {
  return into(index_.id_of(node));
}

const std::vector<const def::Edge*>& Graph::out_of(std::string_view node) const {
  const Id n = index_.id_of(node);
  if (n == kNoId) return none();
  wire_lists();
  return out_of_[n];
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
  return ports(node, catalog::catalog().node(node.type));
}

const catalog::Ports& Graph::ports(const def::Node& node, const catalog::NodeSpec* s) const {
  static const catalog::Ports no_ports;
  // Kept by document position; a node of another template (never asked for
  // in practice) gets its ports worked out each time.
  const def::Node* first = t_.nodes.data();
  // std::less gives a total order over pointers even when node lies outside the array, where a
  // plain < promises nothing.
  const bool ours = std::less_equal<>{}(first, &node) && std::less<>{}(&node, first + t_.nodes.size());
  if (ours) {
    if (const catalog::Ports* known = ports_[index_.position(node)]) return *known;
  }
  const catalog::Ports* found = &no_ports;
  if (s) {
    // Only variadic ports depend on the wires; a type without them has the
    // same ports on every node.
    auto variadic = [](const std::vector<catalog::PortSpec>& ports) {
      return std::any_of(ports.begin(), ports.end(), [](const auto& p) { return p.variadic; });
    };
    if (!variadic(s->inputs) && !variadic(s->inner_inputs)) {
      // The shared entry is worked out as if nothing were wired, which makes no difference to a
      // type without variadic ports.
      auto shared = by_type_.find(s);
      if (shared == by_type_.end())
        shared = by_type_.emplace(s, s->ports([](std::string_view) { return false; })).first;
      found = &shared->second;
    } else {
      // ports_ keeps pointers to elements of own_ and by_type_, so both containers must leave
      // their elements in place as they grow.
      own_.push_back(s->ports([&](std::string_view key) { return wired_into(node.id, key); }));
      found = &own_.back();
    }
  }
  // The first call settles the node's ports: a later call with a different s gets this same
  // answer. A null s is kept as no ports.
  if (ours) ports_[index_.position(node)] = found;
  return *found;
}

// Gives the number of containers around the node and whether it is its own ancestor. The second
// can only be true outside a tree, where the ancestors are listed by name.
NestDepth Graph::nesting(const def::Node& node) const {
  if (tree_) return {depth_[index_.id_of(node.id)], false};
  auto up = ancestors(index_, node.id);
  return {up.size(), std::find(up.begin(), up.end(), node.id) != up.end()};
}

// An empty Scope is the top level, which encloses everything. A scope also encloses itself, so
// callers wanting strict nesting must rule out equality first, as enters_box does.
bool Graph::encloses(const Scope& outer, const Scope& inner) const {
  if (!outer) return true;
  if (!inner) return false;
  if (*outer == *inner) return true;
  if (!tree_) {
    auto up = ancestors(index_, *inner);
    return std::find(up.begin(), up.end(), *outer) != up.end();
  }
  Id x = index_.id_of(*inner);
  const Id target = index_.id_of(*outer);
  if (x == kNoId || target == kNoId) return false;
  // Climbing to the target's depth is enough: from depth 3 towards a target at depth 1 takes two
  // steps, and then x is either the target or in another branch.
  const std::size_t want = depth_[target];
  while (x != kNoId && depth_[x] > want) x = parent_of(x);
  return x == target;
}

Scope Graph::scope_of_source(std::string_view node, std::string_view port) const {
  const def::Node* n = find(node);
  // An unknown node gives the same answer as a node at the top level; callers can't tell the two
  // apart here.
  if (!n) return std::nullopt;
  // An inner port faces the container's contents, so its wire starts in the scope the node itself
  // makes, not in the one the node sits in.
  if (has_port(ports(*n).inner_outputs, port)) return n->id;
  return n->parent;
}

Scope Graph::scope_of_target(std::string_view node, std::string_view port) const {
  const def::Node* n = find(node);
  if (!n) return std::nullopt;
  if (has_port(ports(*n).inner_inputs, port)) return n->id;
  return n->parent;
}

// True only for a wire going inwards. From a top level node to a member of box the scopes are none
// and box, so true; the reverse way, or between two separate boxes, false.
bool Graph::enters_box(const def::End& from, const def::End& to) const {
  Scope s = scope_of_source(from.first, from.second);
  Scope target = scope_of_target(to.first, to.second);
  if (s == target) return false;
  return encloses(s, target);
}

const std::vector<const def::Node*>& Graph::inside(Id container) const {
  static const std::vector<const def::Node*> empty;
  if (container >= index_.ids()) return empty;
  if (auto it = inside_.find(container); it != inside_.end()) return it->second;
  if (!forest_) {
    // With parents in a circle every node is listed under each of its
    // ancestors, once.
    if (!inside_all_) {
      // Containers with nothing inside get no entry, so a missing entry can't show whether the
      // fill has run. Filling twice would list the nodes twice.
      inside_all_ = true;
      for (const auto& n : t_.nodes) {
        for (const auto& a : ancestors(index_, n.id)) {
          if (const Id up = index_.id_of(a); up != kNoId) inside_[up].push_back(&n);
        }
      }
    }
    auto it = inside_.find(container);
    return it == inside_.end() ? empty : it->second;
  }
  // The ids below the container by the parent links of their first nodes,
  // then every node with one of them, in document order.
  if (kid_start_.empty()) {
    const std::size_t ids = index_.ids();
    // Counts go in two places up, so that after the sums kid_start_[p + 1] is where p's children
    // begin, and placing them moves it on to where they end. With 1 and 2 under 0: 0 0 2 0 0,
    // summed 0 0 2 2 2, after placing 0 2 2 2 2, so 0 owns kids_[0] and kids_[1].
    kid_start_.assign(ids + 2, 0);
    for (Id n = 0; n < ids; ++n)
      if (parent_of(n) != kNoId) ++kid_start_[parent_of(n) + 2];
    for (std::size_t n = 0; n < ids; ++n) kid_start_[n + 2] += kid_start_[n + 1];
    kids_.resize(kid_start_[ids + 1]);
    for (Id n = 0; n < ids; ++n)
      if (parent_of(n) != kNoId) kids_[kid_start_[parent_of(n) + 1]++] = n;
    // kid_start_[p] .. kid_start_[p + 1] now holds the children of p.
    nodes_of_.assign(ids + 1, 0);
    for (std::size_t i = 0; i < t_.nodes.size(); ++i) ++nodes_of_[index_.id_at(i) + 1];
    for (std::size_t n = 0; n < ids; ++n) nodes_of_[n + 1] += nodes_of_[n];
    positions_.resize(t_.nodes.size());
    // The placing moves a copy along, because nodes_of_ must keep the starts for the lookups
    // below.
    std::vector<std::uint32_t> next(nodes_of_.begin(), nodes_of_.end() - 1);
    for (std::size_t i = 0; i < t_.nodes.size(); ++i)
      positions_[next[index_.id_at(i)]++] = static_cast<std::uint32_t>(i);
  }
  std::vector<std::uint32_t> below;
  // Without circles each id below is reached once, through its single parent link, so no visited
  // marks are needed.
  std::vector<Id> pending{container};
  while (!pending.empty()) {
    const Id c = pending.back();
    pending.pop_back();
    for (std::uint32_t k = kid_start_[c]; k < kid_start_[c + 1]; ++k) {
      const Id kid = kids_[k];
      below.insert(below.end(), positions_.begin() + nodes_of_[kid],
                   positions_.begin() + nodes_of_[kid + 1]);
      pending.push_back(kid);
    }
  }
  // The walk goes container by container; sorting the positions brings back document order.
  std::sort(below.begin(), below.end());
  auto& list = inside_[container];
  list.reserve(below.size());
  for (std::uint32_t i : below) list.push_back(&t_.nodes[i]);
  return list;
}

// Empty result: no node has this id and no node names it as parent. A node that holds nothing
// still gets a number.
std::optional<ScopeNo> Graph::scope_no(const Scope& scope) const {
  if (!scope) return kTopScope;
  if (const Id n = index_.id_of(*scope); n != kNoId) return 1 + n;
  auto it = phantoms_.find(*scope);
  if (it == phantoms_.end()) return std::nullopt;
  return it->second;
}

Scope Graph::scope_name(ScopeNo scope) const {
  if (scope == kTopScope) return std::nullopt;
  // The reverse of scope_no: with 3 ids, scope 2 is the id numbered 1 and scope 4 is
  // phantom_names_[0].
  if (scope <= index_.ids()) return index_.first(scope - 1).id;
  return phantom_names_[scope - 1 - index_.ids()];
}

void Graph::depend(ScopeNo scope, Id from, Id to) const {
  Order& o = orders_.at(scope);
  auto slot = [&](Id n) {
    // home_slot_ covers the scope of an id's first node, o.slot the repeats elsewhere. Both ids
    // must be members of the scope, or at() throws.
    return scope_at_[index_.position(index_.first(n))] == scope ? home_slot_[n] : o.slot.at(n);
  };
  o.pairs.emplace_back(slot(from), slot(to));
}

ScopeNo Graph::label(Id n) const {
  return scope_at_[index_.position(index_.first(n))];
}

void Graph::depend(Id a, Id b) const {
  if (a == kNoId || b == kNoId) return;
  if (!forest_) {
    // Each scope on its own: lift both ends into it.
    const std::string& from = index_.first(a).id;
    const std::string& to = index_.first(b).id;
    // With circles the depths are missing, so every scope is tried, and a pair counts wherever the
    // two ends lift to different members.
    for (auto& [scope, o] : orders_) {
      const Scope name = scope_name(scope);
      auto la = lift(index_, from, name);
      if (!la) continue;
      auto lb = lift(index_, to, name);
      if (!lb || *la == *lb) continue;
      depend(scope, index_.id_of(*la), index_.id_of(*lb));
    }
    return;
  }
  // Without circles a dependency counts in one scope only: the innermost
  // one holding both ends, between the members that enclose them there.
  // (Scopes further out hold one member enclosing both.)
  Id x = a, y = b;
  while (depth_[x] > depth_[y]) x = parent_of(x);
  while (depth_[y] > depth_[x]) y = parent_of(y);
  // Both are at the same depth now and climb in step. For a wire from c in box A to d in box B,
  // the scopes differ, so both move up once and A comes before B at the top. Equal depth also
  // means that x and y run out of parents together, so testing x is enough.
  while (label(x) != label(y)) {
    if (parent_of(x) == kNoId) return;  // outermost, in different scopes
    x = parent_of(x);
    y = parent_of(y);
  }
  // One end encloses the other, or both are the same node: there is nothing to order.
  if (x == y) return;
  depend(label(x), x, y);
}

void Graph::plan_orders() const {
  planned_ = true;
  home_slot_.assign(index_.ids(), 0);
  // All members must have their slots before the first depend call, which looks them up. A slot is
  // a member's index in o.members, in document order.
  for (std::size_t i = 0; i < t_.nodes.size(); ++i) {
    Order& o = orders_[scope_at_[i]];
    const Id id = index_.id_at(i);
    const auto at = static_cast<std::uint32_t>(o.members.size());
    if (&index_.first(id) == &t_.nodes[i]) {
      home_slot_[id] = at;
    } else if (scope_at_[index_.position(index_.first(id))] != scope_at_[i]) {
      // A repeat in the first node's own scope gets no slot of its own: pairs naming the id go to
      // the first node.
      o.slot.try_emplace(id, at);
    }
    o.members.push_back(id);
  }
  // Wires first, then parameter slots naming other nodes.
  for (std::size_t e = 0; e < t_.edges.size(); ++e) depend(edge_from_[e], edge_to_[e]);
  each_param_ref(index_, [&](Id ref, std::size_t position) { depend(ref, index_.id_at(position)); });
  // Each scope's pairs as successor lists, a pair counted once.
  std::vector<std::uint32_t> last;  // by position: the last member listed before it, + 1
  for (auto& [scope, o] : orders_) {
    const std::size_t n = o.members.size();
    o.succ_start.assign(n + 1, 0);
    for (const auto& [a, b] : o.pairs) ++o.succ_start[a + 1];
    for (std::size_t i = 0; i < n; ++i) o.succ_start[i + 1] += o.succ_start[i];
    std::vector<std::uint32_t> all(o.pairs.size());
    std::vector<std::uint32_t> next(o.succ_start.begin(), o.succ_start.end() - 1);
    for (const auto& [a, b] : o.pairs) all[next[a]++] = b;
    // Frees the pairs; from here on the successor lists stand in for them.
    o.pairs = {};
    o.in_degree.assign(n, 0);
    last.assign(n, 0);
    o.succ.reserve(all.size());
    std::uint32_t kept = 0;
    for (std::size_t a = 0; a < n; ++a) {
      // The lists are packed in place. kept never passes begin, and the next start is still the
      // old one when read here. Pairs 0-1, 0-1, 0-2 have starts 0 3 3 3 and end up as successors
      // 1, 2 with starts 0 2 2 2.
      const std::uint32_t begin = o.succ_start[a], end = o.succ_start[a + 1];
      o.succ_start[a] = kept;
      for (std::uint32_t k = begin; k < end; ++k) {
        const std::uint32_t b = all[k];
        // The + 1 keeps member 0 apart from the initial 0, which means not listed yet. Without
        // this test a repeated wire would count twice in in_degree.
        if (last[b] == a + 1) continue;
        last[b] = static_cast<std::uint32_t>(a + 1);
        o.succ.push_back(b);
        ++o.in_degree[b];
        ++kept;
      }
    }
    o.succ_start[n] = kept;
  }
}

// Repeatedly takes a member with nothing left before it, first come first served, so free members
// start in document order: a, b, c with c before a gives b, c, a. An empty optional means the
// scope has a cycle. walk holds pointers to these results while asking for more, so orders_ must
// not move its entries.
const std::optional<std::vector<Id>>& Graph::order(ScopeNo scope) const {
  if (!planned_) plan_orders();
  Order& o = orders_[scope];
  if (o.result) return *o.result;
  std::vector<std::uint32_t> in_degree = o.in_degree;
  std::deque<std::size_t> queue;
  for (std::size_t i = 0; i < o.members.size(); ++i)
    if (in_degree[i] == 0) queue.push_back(i);
  std::vector<Id> result;
  result.reserve(o.members.size());
  while (!queue.empty()) {
    std::size_t i = queue.front();
    queue.pop_front();
    for (std::uint32_t k = o.succ_start[i]; k < o.succ_start[i + 1]; ++k) {
      const std::uint32_t j = o.succ[k];
      if (--in_degree[j] == 0) queue.push_back(j);
    }
    result.push_back(o.members[i]);
  }
  // Members on a cycle, or behind one, never drop to zero and are left out.
  if (result.size() != o.members.size()) {
    // emplace fills the outer optional with an empty inner one: worked out, no order. Plain
    // assignment of nullopt would clear the outer one and look like not worked out yet.
    o.result.emplace(std::nullopt);
  } else {
    o.result.emplace(std::move(result));
  }
  return *o.result;
}

const std::optional<std::vector<std::string>>& Graph::scope_order(const Scope& scope) const {
  static const std::optional<std::vector<std::string>> no_members{std::vector<std::string>{}};
  const auto no = scope_no(scope);
  // An unknown scope has an empty order, not a missing one, which would mean a cycle.
  if (!no) return no_members;
  const auto& ids = order(*no);
  Order& o = orders_[*no];
  if (o.names) return *o.names;
  if (!ids) {
    o.names.emplace(std::nullopt);
  } else {
    std::vector<std::string> names;
    names.reserve(ids->size());
    for (Id n : *ids) names.push_back(index_.first(n).id);
    o.names.emplace(std::move(names));
  }
  return *o.names;
}

// Lists a container right before its members: a, box, z with p and q in box gives a, box, p, q, z.
// depths is indexed by scope number, here 0 for the top and 1 for box, with kNoDepth for scopes
// not entered. When it returns false, depths may be half filled and out is untouched.
bool Graph::walk(std::vector<Id>* out, std::vector<std::uint32_t>* depths) const {
  const auto& cat = catalog::catalog();
  std::vector<Id> order;
  order.reserve(t_.nodes.size());
  depths->assign(1 + index_.ids(), kNoDepth);
  std::vector<bool> walked(index_.ids(), false);
  // Scopes being walked, innermost last, each with its next position.
  struct Frame {
    const std::vector<Id>* order;
    std::size_t next;
    std::uint32_t depth;
  };
  // A circle of parents can never be walked through: some node of it is
  // always left out or its scope met twice.
  if (!forest_) return false;
  const auto& top = this->order(kTopScope);
  if (!top) return false;
  (*depths)[kTopScope] = 0;
  std::vector<Frame> stack{{&*top, 0, 0}};
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.next == f.order->size()) {
      stack.pop_back();
      continue;
    }
    // The position moves on before the container's frame is pushed, so this scope resumes after
    // the container. The push may also move the frames, so f must not be used after it.
    const Id id = (*f.order)[f.next++];
    order.push_back(id);
    const catalog::NodeSpec* s = cat.node(index_.first(id).type);
    if (!s || !s->container) continue;
    // Repeated ids can make a container a member of its own inside; never
    // walk one scope twice, so the walk always ends.
    if (walked[id]) return false;
    walked[id] = true;
    const auto& inner = this->order(1 + id);
    if (!inner) return false;
    const std::uint32_t depth = f.depth + 1;
    (*depths)[1 + id] = depth;
    stack.push_back({&*inner, 0, depth});
  }
  // Nodes under an unknown parent, or under a node whose type is no container, are never reached;
  // the count shows it.
  if (order.size() != t_.nodes.size()) return false;
  if (out) *out = std::move(order);
  return true;
}

// Ids shared by several nodes appear once per node. Fails whenever walk does, not only on a cycle.
std::optional<std::vector<std::string>> Graph::topo_order() const {
  std::vector<Id> ids;
  std::vector<std::uint32_t> depths;
  if (!walk(&ids, &depths)) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(ids.size());
  for (Id n : ids) out.push_back(index_.first(n).id);
  return out;
}

std::optional<std::vector<std::uint32_t>> Graph::scope_depths() const {
  std::vector<std::uint32_t> depths;
  if (!walk(nullptr, &depths)) return std::nullopt;
  return depths;
}

}  // namespace kavro_template::detail
