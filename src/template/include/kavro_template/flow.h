// Invocation plans: how the values that arrived at a node's input ports turn
// into the node's invocations.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kavro_base/result.h"
#include "kavro_template/catalog.h"
#include "kavro_template/value.h"

namespace kavro_template::flow {

// One planned run of a node.
struct Invocation {
  std::uint64_t index = 0;
  value::PortMap inputs;
  bool operator==(const Invocation&) const = default;
};

// One slot per invocation (empty when an element of a series was empty);
// `per_item` when at least one port contributed a series.
struct Plan {
  std::vector<std::optional<Invocation>> slots;
  bool per_item = false;
};

// The plan for the node's effective input ports and the values that arrived
// at them, or the error text that refuses it.
kavro_base::Result<Plan> invocations(const std::vector<catalog::PortSpec>& ports,
                                     const std::map<std::string, value::Val>& arrived);

}  // namespace kavro_template::flow
