// Lookups of template nodes by id, shared by the scope functions and the
// dependency order so that large templates are not scanned again per query.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kavro_template/def.h"

namespace kavro_template::detail {

using Scope = std::optional<std::string>;

class NodeIndex {
 public:
  explicit NodeIndex(const def::Template& t);
  // The first node in document order with exactly this id, or nullptr.
  const def::Node* find(std::string_view id) const;
  const def::Template& tmpl() const { return t_; }

 private:
  const def::Template& t_;
  std::unordered_map<std::string_view, const def::Node*> first_;
};

std::vector<std::string> ancestors(const NodeIndex& index, std::string_view id);
std::optional<std::string> lift(const NodeIndex& index, std::string_view id, const Scope& scope);

}  // namespace kavro_template::detail
