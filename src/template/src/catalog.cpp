/*
 * Turns the embedded catalog JSON into typed node specifications and works out which ports a node
 * has for a given wiring. The record tables pair JSON member names with struct fields, and the
 * json_read hooks offer them to the typed reader, which descends from Catalog through its nodes
 * into ports and parameters. catalog() loads the text once, on first use, and ends the process if
 * it doesn't parse, while parse_catalog hands the same failure back as a Result. NodeSpec::ports
 * then expands variadic ports according to the wires its caller reports.
 */
#include "kavro_template/catalog.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "catalog_internal.h"
#include "kavro_base/json_record.h"

namespace kavro_embedded {
std::string_view template_catalog();
}

namespace kavro_template::catalog {

namespace {

namespace json = kavro_base::json;

// place_name indexes this array with the enum's numeric value, so the order must follow the
// enumerators of Place.
constexpr std::string_view kPlaceNames[] = {"builtin", "io", "cloud", "local"};
constexpr auto place_enum = json::enumeration<Place>(kPlaceNames);

constexpr auto category_record =
    json::record<Category>("struct Category", json::required("key", &Category::key),
                           json::required("label", &Category::label));

constexpr auto port_record = json::record<PortSpec>(
    "struct PortSpec", json::required("key", &PortSpec::key),
    json::required("label", &PortSpec::label), json::optional("accept", &PortSpec::accept),
    json::optional("kind", &PortSpec::kind), json::optional("group", &PortSpec::group),
    json::optional("many", &PortSpec::many), json::optional("variadic", &PortSpec::variadic),
    json::optional("of", &PortSpec::of), json::optional("flatten", &PortSpec::flatten),
    json::optional("required", &PortSpec::required));

constexpr auto choice_record =
    json::record<Choice>("struct Choice", json::required("value", &Choice::value),
                         json::required("label", &Choice::label));

// The strings are the JSON spellings. "not" is a reserved word in C++, hence the field not_;
// "default" in the next table is the same case.
constexpr auto show_when_record = json::record<ShowWhen>(
    "struct ShowWhen", json::optional("param", &ShowWhen::param),
    json::optional("in", &ShowWhen::in), json::optional("not", &ShowWhen::not_),
    json::optional("input", &ShowWhen::input), json::optional("connected", &ShowWhen::connected),
    json::optional("kind", &ShowWhen::kind));

constexpr auto param_record = json::record<ParamSpec>(
    "struct ParamSpec", json::required("key", &ParamSpec::key),
    json::required("label", &ParamSpec::label), json::required("type", &ParamSpec::type),
    json::optional("default", &ParamSpec::default_), json::optional("min", &ParamSpec::min),
    json::optional("max", &ParamSpec::max), json::optional("options", &ParamSpec::options),
    json::optional("options_from", &ParamSpec::options_from),
    json::optional("templated", &ParamSpec::templated),
    json::optional("required", &ParamSpec::required),
    json::optional("show_when", &ParamSpec::show_when));

// A field added to NodeSpec is read from the catalog only once it is listed here too.
constexpr auto node_record = json::record<NodeSpec>(
    "struct NodeSpec", json::required("type", &NodeSpec::type),
    json::required("label", &NodeSpec::label), json::required("category", &NodeSpec::category),
    json::required("place", &NodeSpec::place),
    json::optional("description", &NodeSpec::description),
    json::optional("inputs", &NodeSpec::inputs), json::optional("outputs", &NodeSpec::outputs),
    json::optional("params", &NodeSpec::params), json::optional("container", &NodeSpec::container),
    json::optional("inner_outputs", &NodeSpec::inner_outputs),
    json::optional("inner_inputs", &NodeSpec::inner_inputs),
    json::optional("hidden", &NodeSpec::hidden), json::optional("refs", &NodeSpec::refs),
    json::optional("fresh", &NodeSpec::fresh),
    json::optional("fresh_without", &NodeSpec::fresh_without),
    json::optional("cache_toggle", &NodeSpec::cache_toggle),
    json::optional("copy_refs", &NodeSpec::copy_refs));

constexpr auto catalog_record = json::record<Catalog>(
    "struct Catalog", json::required("version", &Catalog::version),
    json::required("categories", &Catalog::categories), json::required("nodes", &Catalog::nodes));

// Highest numbered copy (2..20) that has a wire, else 1. Walks down from 20
// so gaps are allowed; copy 1 is never probed by number.
int copy_count(std::string_view key, const std::function<bool(std::string_view)>& connected) {
  for (int n = 20; n >= 2; --n) {
    // With wires at "items2" and "items5" this returns 5, so the unwired "items3" and "items4"
    // appear as well. run_merge in builtin.cpp counts to the same 20, and the two limits have to
    // move together.
    if (connected(std::string(key) + std::to_string(n))) return n;
  }
  return 1;
}

// Appends the port itself, then its numbered copies: "items" with a count of 3 gives "items",
// "items2" and "items3". A count of 1 adds no copies.
void append_copies(std::vector<PortSpec>& out, const PortSpec& port, int count) {
  out.push_back(port);
  for (int n = 2; n <= count; ++n) {
    PortSpec copy = port;
    copy.key = port.key + std::to_string(n);
    copy.label = port.label + " " + std::to_string(n);
    // Only the first port can be mandatory; otherwise a gap below the highest wired copy would
    // count as a missing input.
    copy.required = false;
    out.push_back(std::move(copy));
  }
}

}  // namespace

// These overloads are how the typed reader finds the tables above, by argument-dependent lookup on
// the Tag type. A struct nested in another record needs its own overload.
Result<Place> json_read(json::Input in, json::Tag<Place>) {
  return place_enum.read(in);
}
Result<Category> json_read(json::Input in, json::Tag<Category>) {
  return category_record.read(in);
}
Result<PortSpec> json_read(json::Input in, json::Tag<PortSpec>) {
  return port_record.read(in);
}
Result<Choice> json_read(json::Input in, json::Tag<Choice>) {
  return choice_record.read(in);
}
Result<ShowWhen> json_read(json::Input in, json::Tag<ShowWhen>) {
  return show_when_record.read(in);
}
Result<ParamSpec> json_read(json::Input in, json::Tag<ParamSpec>) {
  return param_record.read(in);
}
Result<NodeSpec> json_read(json::Input in, json::Tag<NodeSpec>) {
  return node_record.read(in);
}

Result<Catalog> json_read(json::Input in, json::Tag<Catalog>) {
  return catalog_record.read(in);
}

Result<Catalog> parse_catalog(std::string_view text) {
  return json::from_text<Catalog>(text);
}

std::string_view place_name(Place place) {
  return kPlaceNames[static_cast<int>(place)];
}

// Builds the effective ports from the declared ones; connected tells whether the port of a given
// key has a wire. Variadic inputs grow to their highest wired copy, and an output whose "of" names
// such an input grows with it: if "items" is wired up to "items3", an output "out" following it
// becomes "out", "out2" and "out3".
Ports NodeSpec::ports(const std::function<bool(std::string_view)>& connected) const {
  // The copy sources, before any copying: inputs, then inner inputs.
  auto variadic_source = [&](const std::string& key) -> const PortSpec* {
    for (const auto& p : inputs)
      if (p.key == key && p.variadic) return &p;
    for (const auto& p : inner_inputs)
      if (p.key == key && p.variadic) return &p;
    return nullptr;
  };
  auto copy_inputs = [&](const std::vector<PortSpec>& declared) {
    std::vector<PortSpec> out;
    for (const auto& p : declared) {
      append_copies(out, p, p.variadic ? copy_count(p.key, connected) : 1);
    }
    return out;
  };
  auto copy_followers = [&](const std::vector<PortSpec>& declared) {
    std::vector<PortSpec> out;
    for (const auto& p : declared) {
      // The wires of the source decide the count, not those of the follower. An "of" that names no
      // variadic input leaves the port single.
      const PortSpec* source = p.of ? variadic_source(*p.of) : nullptr;
      append_copies(out, p, source ? copy_count(source->key, connected) : 1);
    }
    return out;
  };

  Ports ports;
  ports.inputs = copy_inputs(inputs);
  // Every node type but "start" takes this extra input, placed after the declared ones and their
  // copies.
  if (type != "start") {
    PortSpec when;
    when.key = "when";
    when.label = "条件";
    ports.inputs.push_back(std::move(when));
  }
  ports.outputs = copy_followers(outputs);
  ports.inner_outputs = copy_followers(inner_outputs);
  ports.inner_inputs = copy_inputs(inner_inputs);
  return ports;
}

// Returns the first match, or nullptr for an unknown type. The pointer leads into nodes, so it
// lasts only as long as this Catalog and its vector stay unchanged.
const NodeSpec* Catalog::node(std::string_view type) const {
  for (const auto& spec : nodes)
    if (spec.type == type) return &spec;
  return nullptr;
}

namespace detail {

Catalog load_or_die(std::string_view text) {
  auto parsed = parse_catalog(text);
  if (!parsed.ok()) {
    // A defect of the build, not a runtime condition: no fallback catalog.
    std::fprintf(stderr, "catalog.json: %s\n", parsed.error().message().c_str());
    // abort need not flush open streams, so the message is pushed out first.
    std::fflush(stderr);
    std::abort();
  }
  return parsed.release_value();
}

}  // namespace detail

const Catalog& catalog() {
  // A function-local static: the first caller parses, concurrent callers
  // wait for it, and later calls are plain reads.
  static const Catalog instance = detail::load_or_die(kavro_embedded::template_catalog());
  return instance;
}

}  // namespace kavro_template::catalog
