// The template document: run inputs, nodes, wires, reference lists and the
// editor's view state, read from its JSON form.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kavro_base/json.h"
#include "kavro_base/json_record.h"
#include "kavro_base/result.h"
#include "kavro_template/value.h"

namespace kavro_template::def {

using kavro_base::Result;
using Json = kavro_base::json::Value;

// "kavro.template".
std::string_view format();

// What a run input delivers through the start node.
struct InputPort {
  std::vector<value::Kind> kinds;
  bool group = false;
};

struct InputSpec {
  std::string key;
  std::string label;
  std::string description;
  std::string type;
  std::vector<value::Kind> accept;
  std::optional<std::string> source;
  bool required = false;
  bool advanced = false;
  std::optional<Json> default_;
  std::optional<double> min;
  std::optional<double> max;
  std::vector<std::string> options;
  std::optional<std::string> options_from;

  InputPort port() const;
};

struct OnError {
  std::uint8_t retry = 0;
  bool stop_run = false;
};

// A node's stored parameters, by key (ascending byte order).
using Params = std::map<std::string, Json>;

struct Node {
  std::string id;
  std::string type;
  std::string label;
  Params params;
  std::optional<std::array<double, 2>> position;
  std::optional<std::string> parent;
  bool fresh = false;
  std::optional<OnError> on_error;
  std::optional<std::array<double, 2>> size;
};

// One end of a wire: node id and port key.
using End = std::pair<std::string, std::string>;

struct Edge {
  End from;
  End to;
};

// One end node as a run collects its products.
struct OutputSpec {
  std::string key;
  std::string label;
  std::string node;
};

struct Template {
  std::string format = "kavro.template";
  std::uint32_t version = 1;
  std::string name;
  std::string description;
  std::string icon;
  std::vector<InputSpec> inputs;
  std::vector<Node> nodes;
  std::vector<Edge> edges;
  std::vector<std::string> knowledge;
  std::vector<std::string> skills;
  Json layout;

  // The first node with exactly this id, or nullptr.
  const Node* node(std::string_view id) const;
  // One entry per end node, in document order.
  std::vector<OutputSpec> outputs() const;
  // The run's non-blank text inputs as "label：text" lines.
  std::string post_request(const std::map<std::string, value::Item>& inputs) const;
};

// Hooks of the typed JSON reader (found by argument-dependent lookup).
Result<OnError> json_read(kavro_base::json::Input in, kavro_base::json::Tag<OnError>);
Result<Edge> json_read(kavro_base::json::Input in, kavro_base::json::Tag<Edge>);
Result<InputSpec> json_read(kavro_base::json::Input in, kavro_base::json::Tag<InputSpec>);
Result<Node> json_read(kavro_base::json::Input in, kavro_base::json::Tag<Node>);
Result<Template> json_read(kavro_base::json::Input in, kavro_base::json::Tag<Template>);

// Reads a template; a failure carries the first fault's message.
Result<Template> read_template(kavro_base::json::Input in);
Result<Template> read_template(const Json& value);
// From JSON text (errors carry " at line {} column {}").
Result<Template> parse_template(std::string_view text);

}  // namespace kavro_template::def
