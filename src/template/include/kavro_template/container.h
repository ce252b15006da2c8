// Containers and scopes: which frames enclose a node, in which scope the
// value at a wire end lives, and the nesting and wiring rules of frames.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kavro_template/catalog.h"
#include "kavro_template/def.h"
#include "kavro_template/validate.h"

namespace kavro_template::container {

// A scope: absent for the top scope, else the id of the container whose
// inside it is.
using Scope = std::optional<std::string>;

// Container ids enclosing the node, innermost first. Ends on a cycle of
// parents and on a parent id that names no node (listed last).
std::vector<std::string> ancestors(const def::Template& t, std::string_view id);
// True when `outer` contains `inner` or is it.
bool encloses(const def::Template& t, const Scope& outer, const Scope& inner);
bool is_container(const def::Template& t, std::string_view id);
// The node's effective ports (its type must be known to the catalog).
catalog::Ports ports(const def::Template& t, const def::Node& node);
catalog::Ports ports(const def::Template& t, const def::Node& node, const catalog::NodeSpec& spec);
Scope scope_of_source(const def::Template& t, std::string_view node, std::string_view port);
Scope scope_of_target(const def::Template& t, std::string_view node, std::string_view port);
bool enters_box(const def::Template& t, const def::End& from, const def::End& to);
// The member of `scope` that is the node or encloses it, or nothing.
std::optional<std::string> lift(const def::Template& t, std::string_view id, const Scope& scope);
// Nesting, collection and wiring issues, in that order.
std::vector<validate::Issue> check(const def::Template& t);

}  // namespace kavro_template::container
