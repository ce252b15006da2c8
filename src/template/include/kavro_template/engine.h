// The template engine: runs a template graph in dependency order through a
// host that performs the node invocations, reporting progress events.
#pragma once

#include <asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kavro_base/json.h"
#include "kavro_base/result.h"
#include "kavro_template/catalog.h"
#include "kavro_template/def.h"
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

// Performs the invocations of non-builtin nodes. The engine borrows one host
// for a whole run and calls it from the task that drives the run.
class Host {
 public:
  virtual ~Host() = default;
  // Output port -> item, or an error whose message is the failure text.
  virtual asio::awaitable<kavro_base::Result<value::PortMap>> invoke(const Call& call) = 0;
  // How many invocations a new gate for this node type lets run at once.
  virtual std::size_t parallel(const catalog::NodeSpec& spec) {
    return spec.place == catalog::Place::cloud ? 3 : 1;
  }
  // Whether the run has been stopped from outside.
  virtual bool cancelled() = 0;
};

// One progress event.
struct Event {
  enum class Kind { node_started, item_done, node_done };
  Kind kind = Kind::node_started;
  std::string node;
  std::uint64_t total = 0;  // node_started
  std::uint64_t index = 0;  // item_done
  bool ok = false;          // item_done
  std::optional<std::string> error;
  value::PortMap outputs;
  std::uint64_t done = 0;    // node_done
  std::uint64_t failed = 0;  // node_done

  // {"event": "...", ...} with members in ascending order.
  kavro_base::json::Value to_json() const;
};

using Sink = std::function<void(const Event&)>;

struct Failure {
  std::optional<std::uint64_t> index;
  std::string node;  // empty for a failure of the whole run
  std::string message;
  bool operator==(const Failure&) const = default;
};

struct RunOutcome {
  std::vector<Failure> failures;
  std::optional<std::string> halting;
  std::map<std::string, std::vector<value::Item>> outputs;
  std::size_t succeeded = 0;
  bool cancelled = false;
};

// The turn context every node run carries: positions and keys of the
// enclosing container turns, and the series group of a repeat's turn.
struct Turn {
  std::vector<std::uint64_t> positions;
  std::vector<std::string> path;
  std::optional<std::string> group;
  std::uint64_t group_index = 0;
  std::uint64_t group_total = 0;

  Turn enter(std::uint64_t position, std::string key) const;
  Turn enter_repeat(std::uint64_t position, std::string key, std::string_view container,
                    std::uint64_t turns) const;
};

// Runs the template through the host; never fails (problems end up in the
// outcome's failures). The events reach `sink` one at a time, in order.
asio::awaitable<RunOutcome> run(const def::Template& t, std::map<std::string, value::Item> inputs,
                                std::uint64_t seed, Host& host, Sink sink);

// Digest of {"i": input keys, "k": type, "p": params} in compact JSON.
std::string call_key(std::string_view type, const kavro_base::json::Value& params,
                     const value::PortMap& inputs);
// The first 16 hexadecimal digits of digest("seed:" + text) as a number.
std::uint64_t seed_of(std::string_view text);

}  // namespace kavro_template::engine
