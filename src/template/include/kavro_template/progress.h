// The progress tally of a run, folded from engine events, and the verdict on
// its outcome.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kavro_base/json.h"
#include "kavro_template/def.h"
#include "kavro_template/engine.h"
#include "kavro_template/value.h"

namespace kavro_template::progress {

struct ItemLog {
  std::optional<std::string> error;
  value::PortMap outputs;
  bool ok = false;
};

struct NodeState {
  std::deque<std::uint64_t> recent;  // latest logged indexes with outputs (not written)
  std::optional<std::string> error;
  std::string state = "waiting";
  std::uint64_t total = 0;
  std::uint64_t done = 0;
  std::uint64_t failed = 0;
  std::map<std::uint64_t, ItemLog> items;
};

struct Tally {
  std::map<std::string, NodeState> nodes;
  std::uint64_t done = 0;
  std::uint64_t total = 0;

  // One state per node; the start node is done from the beginning.
  static Tally from(const def::Template& t);
  void apply(const engine::Event& event);
  // {"done": .., "nodes": {..}, "total": ..}.
  kavro_base::json::Value body() const;
  // Marks the nodes of the run's failures.
  void settle(const std::vector<engine::Failure>& failures);
};

struct Verdict {
  std::string status;  // "done", "failed" or "cancelled"
  std::optional<std::string> error;
  std::map<std::string, std::vector<std::string>> outputs;
};
Verdict verdict(const engine::RunOutcome& outcome, bool stopped);

// An item made small for the progress document.
value::Item slim(const value::Item& item);
// The first 1,000 characters and "…" when the text is longer.
std::string clip(std::string_view text);

}  // namespace kavro_template::progress
