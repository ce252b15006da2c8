// The node catalog: every node type a template may use, with its ports,
// parameters and where its work runs. Parsed once from the embedded text.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kavro_base/json.h"
#include "kavro_base/json_record.h"
#include "kavro_base/result.h"
#include "kavro_template/value.h"

namespace kavro_template::catalog {

using kavro_base::Result;
using value::Kind;

enum class Place : std::uint8_t { builtin, io, cloud, local };
std::string_view place_name(Place place);

struct Category {
  std::string key;
  std::string label;
};

struct PortSpec {
  std::string key;
  std::string label;
  std::vector<Kind> accept;
  std::vector<Kind> kind;
  bool group = false;
  bool many = false;
  bool variadic = false;
  std::optional<std::string> of;
  bool flatten = false;
  bool required = false;

  // What an output produces: `kind`, or `accept` when `kind` is empty.
  const std::vector<Kind>& produces() const { return kind.empty() ? accept : kind; }
};

struct Choice {
  std::string value;
  std::string label;
};

struct ShowWhen {
  std::optional<std::string> param;
  std::vector<std::string> in;
  std::vector<std::string> not_;
  std::vector<std::string> input;
  std::optional<bool> connected;
  std::vector<Kind> kind;
};

struct ParamSpec {
  std::string key;
  std::string label;
  std::string type;
  std::optional<kavro_base::json::Value> default_;
  std::optional<double> min;
  std::optional<double> max;
  std::vector<Choice> options;
  std::optional<std::string> options_from;
  bool templated = false;
  bool required = false;
  std::vector<ShowWhen> show_when;
};

// The effective ports of one node.
struct Ports {
  std::vector<PortSpec> inputs;
  std::vector<PortSpec> outputs;
  std::vector<PortSpec> inner_outputs;
  std::vector<PortSpec> inner_inputs;
};

struct NodeSpec {
  std::string type;
  std::string label;
  std::string category;
  Place place = Place::builtin;
  std::string description;
  std::vector<PortSpec> inputs;
  std::vector<PortSpec> outputs;
  std::vector<ParamSpec> params;
  bool container = false;
  std::vector<PortSpec> inner_outputs;
  std::vector<PortSpec> inner_inputs;
  bool hidden = false;
  bool refs = false;
  bool fresh = false;
  std::optional<std::string> fresh_without;
  bool cache_toggle = false;
  bool copy_refs = false;

  // Declared ports plus the condition input "when" and numbered copies of
  // variadic ports; `connected` says whether a wire ends at a port key.
  Ports ports(const std::function<bool(std::string_view)>& connected) const;
};

struct Catalog {
  std::uint32_t version = 0;
  std::vector<Category> categories;
  std::vector<NodeSpec> nodes;

  // The first node type with exactly this key, or nullptr.
  const NodeSpec* node(std::string_view type) const;
};

// The process-wide catalog, parsed on first use from the embedded text. An
// unreadable text ends the process with "catalog.json: {reason}".
const Catalog& catalog();

// Hooks of the typed JSON reader (found by argument-dependent lookup).
Result<Place> json_read(kavro_base::json::Input in, kavro_base::json::Tag<Place>);
Result<Category> json_read(kavro_base::json::Input in, kavro_base::json::Tag<Category>);
Result<PortSpec> json_read(kavro_base::json::Input in, kavro_base::json::Tag<PortSpec>);
Result<Choice> json_read(kavro_base::json::Input in, kavro_base::json::Tag<Choice>);
Result<ShowWhen> json_read(kavro_base::json::Input in, kavro_base::json::Tag<ShowWhen>);
Result<ParamSpec> json_read(kavro_base::json::Input in, kavro_base::json::Tag<ParamSpec>);
Result<NodeSpec> json_read(kavro_base::json::Input in, kavro_base::json::Tag<NodeSpec>);
Result<Catalog> json_read(kavro_base::json::Input in, kavro_base::json::Tag<Catalog>);

// Reads a catalog from JSON text (errors carry " at line {} column {}").
Result<Catalog> parse_catalog(std::string_view text);

}  // namespace kavro_template::catalog
