// The template engine: runs a template graph in dependency order through a
// host that performs the node invocations.
#pragma once

#include <cstdint>
#include <string>

#include "kavro_base/json.h"
#include "kavro_template/value.h"

namespace kavro_template::engine {

// One invocation of a node as the engine hands it to the host.
struct Call {
  std::string node;
  std::string kind;
  std::string key;
  std::uint64_t index = 0;
  std::uint64_t total = 0;
  kavro_base::json::Value params = kavro_base::json::Value::object();
  value::PortMap inputs;
};

}  // namespace kavro_template::engine
