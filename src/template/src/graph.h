// Indexes of one template, built once per validation or run: nodes by id,
// wires by their ends, each node's effective ports, the container tree and
// the dependency order of every scope. A query costs the size of its answer
// (or the nesting it walks), never a scan of the whole template, so work over
// a template grows with its size rather than with nodes times wires.
#pragma once

#include <deque>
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
  const std::vector<const def::Edge*>& out_of(std::string_view node) const;
  bool wired_into(std::string_view node, std::string_view port) const;
  bool wired_out_of(std::string_view node, std::string_view port) const;
  // The node's effective ports (empty lists when its type is unknown).
  const catalog::Ports& ports(const def::Node& node) const;

  // The nesting of the first node with this node's id.
  NestDepth nesting(const def::Node& node) const;
  // Whether the container scope `outer` (none: the top) holds `inner` or is it.
  bool encloses(const Scope& outer, const Scope& inner) const;
  // The scope that a wire end's value lives in.
  Scope scope_of_source(std::string_view node, std::string_view port) const;
  Scope scope_of_target(std::string_view node, std::string_view port) const;
  bool enters_box(const def::End& from, const def::End& to) const;
  // Every node enclosed by the container, at any depth, in document order.
  const std::vector<const def::Node*>& inside(std::string_view container) const;

  // Members of the scope in dependency order, or nothing on a cycle.
  const std::optional<std::vector<std::string>>& scope_order(const Scope& scope) const;
  // Every node, each container's inside right after it, or nothing.
  std::optional<std::vector<std::string>> topo_order() const;

 private:
  // One scope's members and the dependencies among them.
  struct Order {
    std::vector<std::string> members;
    std::unordered_map<std::string_view, std::size_t> slot;  // id -> first position
    std::vector<std::vector<std::size_t>> successors;
    std::vector<std::size_t> in_degree;
    std::unordered_set<std::uint64_t> seen;  // (from, to) pairs already counted
    std::optional<std::optional<std::vector<std::string>>> result;
  };
  void plan_orders() const;
  void depend(Order& order, std::string_view from, std::string_view to) const;
  const def::Node* parent_of(const def::Node* n) const;

  const def::Template& t_;
  NodeIndex index_;
  std::unordered_map<std::string_view, std::vector<const def::Edge*>> into_, out_of_;
  mutable std::unordered_map<const def::Node*, const catalog::Ports*> ports_;
  mutable std::unordered_map<const catalog::NodeSpec*, catalog::Ports> by_type_;
  mutable std::deque<catalog::Ports> own_;  // ports of nodes with variadic ports
  // Set when ids are unique, every parent names a node and parents form no
  // cycle; the tree queries below then walk parent links by depth.
  bool tree_ = false;
  std::unordered_map<std::string_view, std::size_t> depth_;
  mutable std::optional<std::unordered_map<std::string_view, std::vector<const def::Node*>>>
      inside_;
  mutable std::map<Scope, Order> orders_;
  mutable bool planned_ = false;
};

// Nesting, collection and wiring issues of the containers, in that order.
std::vector<validate::Issue> container_issues(const Graph& g);

}  // namespace kavro_template::detail
