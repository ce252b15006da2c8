// Indexes of one template, built once per validation or run: nodes by id,
// wires by their ends, each node's effective ports, the container tree and
// the dependency order of every scope. A query costs the size of its answer
// (or the nesting it walks), never a scan of the whole template, so work over
// a template grows with its size rather than with nodes times wires.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <cstdint>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "kavro_template/catalog.h"
#include "kavro_template/def.h"
#include "kavro_template/validate.h"
#include "node_index.h"

namespace kavro_template::detail {

// How deep a node sits: its number of enclosing containers, and whether its
// chain of parents leads back to itself.
struct NestDepth {
  std::size_t depth = 0;
  bool circular = false;
};

// A scope as a number: 0 the top level, 1 + the id number of the node a
// container scope is named after; scopes named after no node come after.
using ScopeNo = std::uint32_t;
inline constexpr ScopeNo kTopScope = 0;
inline constexpr std::uint32_t kNoDepth = UINT32_MAX;

// Calls `each` with (the referred node's id number, the referring node's
// document position) for every parameter slot naming another node's port.
void each_param_ref(const NodeIndex& index,
                    const std::function<void(Id ref, std::size_t position)>& each);

class Graph {
 public:
  explicit Graph(const def::Template& t);
  Graph(const Graph&) = delete;
  Graph& operator=(const Graph&) = delete;

  const def::Template& tmpl() const { return t_; }
  const NodeIndex& index() const { return index_; }
  // The first node in document order with exactly this id, or nullptr.
  const def::Node* find(std::string_view id) const { return index_.find(id); }
  // The catalog entry of that node's type, or nullptr.
  const catalog::NodeSpec* spec(std::string_view id) const;

  // Wires ending at / leaving a node, in document order.
  const std::vector<const def::Edge*>& into(std::string_view node) const;
  const std::vector<const def::Edge*>& into(Id node) const;
  const std::vector<const def::Edge*>& out_of(std::string_view node) const;
  // The id number of a wire's source node (kNoId when no node has it).
  Id source_of(const def::Edge& e) const { return edge_from_[&e - t_.edges.data()]; }
  // The id number of a wire's target node (kNoId when no node has it).
  Id target_of(const def::Edge& e) const { return edge_to_[&e - t_.edges.data()]; }
  bool wired_into(std::string_view node, std::string_view port) const;
  bool wired_out_of(std::string_view node, std::string_view port) const;
  // The node's effective ports (empty lists when its type is unknown); the
  // second form takes the node type's catalog entry already looked up.
  const catalog::Ports& ports(const def::Node& node) const;
  const catalog::Ports& ports(const def::Node& node, const catalog::NodeSpec* spec) const;

  // The nesting of the first node with this node's id.
  NestDepth nesting(const def::Node& node) const;
  // Whether the container scope `outer` (none: the top) holds `inner` or is it.
  bool encloses(const Scope& outer, const Scope& inner) const;
  // The scope that a wire end's value lives in.
  Scope scope_of_source(std::string_view node, std::string_view port) const;
  Scope scope_of_target(std::string_view node, std::string_view port) const;
  bool enters_box(const def::End& from, const def::End& to) const;
  // Every node enclosed by the container, at any depth, in document order.
  const std::vector<const def::Node*>& inside(Id container) const;

  // The scope a node at this document position is a member of.
  ScopeNo scope_at(std::size_t position) const { return scope_at_[position]; }
  // Members of the scope in dependency order, or nothing on a cycle.
  const std::optional<std::vector<std::string>>& scope_order(const Scope& scope) const;
  // The same by number, each member as the id number whose first node runs.
  const std::optional<std::vector<Id>>& order(ScopeNo scope) const;
  // Every node, each container's inside right after it, or nothing.
  std::optional<std::vector<std::string>> topo_order() const;
  // The depth of every scope that walk reaches (the top 0, kNoDepth for
  // the others), by scope number; nothing when topo_order gives nothing.
  std::optional<std::vector<std::uint32_t>> scope_depths() const;

 private:
  // One scope's members and the dependencies among them.
  struct Order {
    std::vector<Id> members;
    // id -> first position, for ids whose first node is in another scope
    // (the others keep theirs in home_slot_).
    std::unordered_map<Id, std::uint32_t> slot;
    // (from, to) positions while planning, in the order they were found.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;
    // Then each member's successors: succ[succ_start[i]] up to
    // succ[succ_start[i + 1]], each once, in the order they were found.
    std::vector<std::uint32_t> succ_start, succ;
    std::vector<std::uint32_t> in_degree;
    std::optional<std::optional<std::vector<Id>>> result;
    std::optional<std::optional<std::vector<std::string>>> names;
  };
  // The dependency walk behind topo_order: node ids in order and the depth
  // of each scope reached, or false on a cycle.
  bool walk(std::vector<Id>* order, std::vector<std::uint32_t>* depths) const;
  std::optional<ScopeNo> scope_no(const Scope& scope) const;
  Scope scope_name(ScopeNo scope) const;
  void plan_orders() const;
  void depend(Id from, Id to) const;
  void depend(ScopeNo scope, Id from, Id to) const;
  Id parent_of(Id n) const { return up_[n]; }
  // The scope of an id's first node.
  ScopeNo label(Id n) const;
  void wire_lists() const;

  const def::Template& t_;
  NodeIndex index_;
  std::vector<Id> edge_from_, edge_to_;  // by edge position
  // By id number, listed on first use (a run reads wires its own way).
  mutable std::vector<std::vector<const def::Edge*>> into_, out_of_;
  mutable std::vector<const catalog::Ports*> ports_;         // by node position
  mutable std::unordered_map<const catalog::NodeSpec*, catalog::Ports> by_type_;
  mutable std::deque<catalog::Ports> own_;  // ports of nodes with variadic ports
  // Scopes named after no node, by name, numbered after the id numbers.
  std::unordered_map<std::string, ScopeNo> phantoms_;
  std::vector<std::string> phantom_names_;
  std::vector<ScopeNo> scope_at_;  // by node position
  // By id number: the position of its first node among the members of that
  // node's scope.
  mutable std::vector<std::uint32_t> home_slot_;
  // Set when ids are unique, every parent names a node and parents form no
  // cycle; the tree queries below then walk parent links by depth.
  bool tree_ = false;
  // Set when the parent links of each id's first node run in no circle.
  bool forest_ = true;
  std::vector<Id> up_;  // by id number: the parent of its first node, if a node
  std::vector<std::size_t> depth_;  // by id number, along up_, unless a circle
  // By id number, listed on first use: the ids whose first node's parent
  // it is (kids_[kid_start_[n]] up to kids_[kid_start_[n + 1]]), and the
  // positions of its nodes (positions_[nodes_of_[n]] up to nodes_of_[n + 1]).
  mutable std::vector<std::uint32_t> kid_start_, kids_, nodes_of_, positions_;
  mutable std::unordered_map<Id, std::vector<const def::Node*>> inside_;
  mutable bool inside_all_ = false;  // every container's inside is listed
  mutable std::unordered_map<ScopeNo, Order> orders_;
  mutable bool planned_ = false;
};

// Nesting, collection and wiring issues of the containers, in that order.
std::vector<validate::Issue> container_issues(const Graph& g);

}  // namespace kavro_template::detail
