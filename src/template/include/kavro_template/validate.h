// Validation of a template into a list of issues, and the dependency order
// of its nodes.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kavro_template/catalog.h"
#include "kavro_template/def.h"

namespace kavro_template::validate {

// One finding: node, port and a complete Chinese message.
struct Issue {
  std::optional<std::string> node;
  std::optional<std::string> port;
  std::string message;
  bool operator==(const Issue&) const = default;
};

Issue issue(std::string node, std::string port, std::string message);
Issue issue(std::optional<std::string> node, std::optional<std::string> port,
            std::string_view message);
// Drops every issue equal to an earlier one.
std::vector<Issue> dedup(std::vector<Issue> issues);

// Everything wrong with the template, in phase order; empty means runnable.
std::vector<Issue> validate(const def::Template& t);

// ---- dependency order

// (A, B): node B needs node A.
using Dep = std::pair<std::string, std::string>;

// Dependencies from {{node.port}} references in parameter texts.
std::vector<Dep> param_refs(const def::Template& t);
// Wires first, then parameter references.
std::vector<Dep> deps(const def::Template& t);
// Members of the scope in dependency order, or nothing on a cycle.
std::optional<std::vector<std::string>> scope_order(const def::Template& t,
                                                    const std::optional<std::string>& scope);
// Every node, each container's inside right after it, or nothing.
std::optional<std::vector<std::string>> topo_order(const def::Template& t);
// The number at the end of a text ("items2" gives 2), 1 when there is none
// or it does not fit.
std::uint64_t instance_no(std::string_view text);

}  // namespace kavro_template::validate
