// Lookups of template nodes by id, shared by the scope functions and the
// dependency order so that large templates are not scanned again per query.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kavro_template/def.h"

namespace kavro_template::detail {

using Scope = std::optional<std::string>;

// Node ids as dense numbers: the n-th distinct id in document order is n.
// Resolved once, they let per-run tables be plain vectors.
using Id = std::uint32_t;
inline constexpr Id kNoId = UINT32_MAX;

class NodeIndex {
 public:
  explicit NodeIndex(const def::Template& t);
  // The first node in document order with exactly this id, or nullptr.
  const def::Node* find(std::string_view id) const;
  const def::Template& tmpl() const { return t_; }

  // The number of an id, kNoId when no node has it.
  Id id_of(std::string_view id) const;
  // The number of the id of the node at this document position.
  Id id_at(std::size_t position) const { return at_[position]; }
  // The first node in document order with this id number.
  const def::Node& first(Id id) const { return *first_[id]; }
  std::size_t ids() const { return first_.size(); }
  std::size_t position(const def::Node& n) const {
    return static_cast<std::size_t>(&n - t_.nodes.data());
  }

 private:
  const def::Template& t_;
  std::unordered_map<std::string_view, Id> ids_;
  std::vector<const def::Node*> first_;
  std::vector<Id> at_;
};

std::vector<std::string> ancestors(const NodeIndex& index, std::string_view id);
std::optional<std::string> lift(const NodeIndex& index, std::string_view id, const Scope& scope);

}  // namespace kavro_template::detail
