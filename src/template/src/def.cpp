/*
 * Ties the template structs to their JSON field tables and answers simple questions about a
 * template once it is read. The json_read overloads hand each struct to its table, and
 * read_template and parse_template reach the template's table from a value or a text. The member
 * functions further down derive ports, outputs and the request text from the fields and change
 * nothing.
 */
#include "kavro_template/def.h"

#include "kavro_base/json_record.h"
#include "kavro_base/text.h"

namespace kavro_template::def {

namespace json = kavro_base::json;
using kavro_base::text::trim;
using value::Kind;

namespace {

constexpr auto on_error_record =
    json::record<OnError>("struct OnError", json::optional("retry", &OnError::retry),
                          json::optional("stop_run", &OnError::stop_run));

constexpr auto edge_record = json::record<Edge>("struct Edge", json::required("from", &Edge::from),
                                                json::required("to", &Edge::to));

constexpr auto input_record = json::record<InputSpec>(
    "struct InputSpec", json::required("key", &InputSpec::key),
    json::optional("label", &InputSpec::label),
    json::optional("description", &InputSpec::description),
    json::required("type", &InputSpec::type), json::optional("accept", &InputSpec::accept),
    json::optional("source", &InputSpec::source), json::optional("required", &InputSpec::required),
    json::optional("advanced", &InputSpec::advanced),
    json::optional("default", &InputSpec::default_), json::optional("min", &InputSpec::min),
    json::optional("max", &InputSpec::max), json::optional("options", &InputSpec::options),
    json::optional("options_from", &InputSpec::options_from));

constexpr auto node_record = json::record<Node>(
    "struct Node", json::required("id", &Node::id), json::required("type", &Node::type),
    json::optional("label", &Node::label), json::optional("params", &Node::params),
    json::optional("position", &Node::position), json::optional("parent", &Node::parent),
    json::optional("fresh", &Node::fresh), json::optional("on_error", &Node::on_error),
    json::optional("size", &Node::size));

// No member is required, so a template without nodes or edges is not refused here for lacking
// them.
constexpr auto template_record = json::record<Template>(
    "struct Template", json::optional("format", &Template::format),
    json::optional("version", &Template::version), json::optional("name", &Template::name),
    json::optional("description", &Template::description), json::optional("icon", &Template::icon),
    json::optional("inputs", &Template::inputs), json::optional("nodes", &Template::nodes),
    json::optional("edges", &Template::edges), json::optional("knowledge", &Template::knowledge),
    json::optional("skills", &Template::skills), json::optional("layout", &Template::layout));

}  // namespace

Result<OnError> json_read(json::Input in, json::Tag<OnError>) {
  return on_error_record.read(in);
}
Result<Edge> json_read(json::Input in, json::Tag<Edge>) {
  return edge_record.read(in);
}
Result<InputSpec> json_read(json::Input in, json::Tag<InputSpec>) {
  return input_record.read(in);
}
Result<Node> json_read(json::Input in, json::Tag<Node>) {
  return node_record.read(in);
}
Result<Template> json_read(json::Input in, json::Tag<Template>) {
  return template_record.read(in);
}

Result<Template> read_template(json::Input in) {
  return template_record.read(in);
}
Result<Template> read_template(const Json& value) {
  return template_record.read(json::Input(value));
}
Result<Template> parse_template(std::string_view text) {
  return json::from_text<Template>(text);
}

std::string_view format() {
  return "kavro.template";
}

// Maps the declared type to the value kinds the input gives. The flag is true for groups alone,
// and a type not named here, such as a misspelt one, ends up as text.
InputPort InputSpec::port() const {
  if (type == "number") return {{Kind::number}, false};
  if (type == "image") return {{Kind::image}, false};
  if (type == "video") return {{Kind::video}, false};
  if (type == "audio") return {{Kind::audio}, false};
  if (type == "group") {
    // An empty accept list means image, video and audio; a filled one is used as it stands.
    if (accept.empty()) return {{Kind::image, Kind::video, Kind::audio}, true};
    return {accept, true};
  }
  return {{Kind::text}, false};
}

// Searches in order, so the first of several nodes with the same id wins, as in NodeIndex. The
// pointer goes into nodes and lasts until that vector changes.
const Node* Template::node(std::string_view id) const {
  for (const auto& n : nodes)
    if (n.id == id) return &n;
  return nullptr;
}

std::vector<OutputSpec> Template::outputs() const {
  std::vector<OutputSpec> out;
  for (const auto& n : nodes) {
    if (n.type != "end") continue;
    // Stays when the label parameter is absent, not a string or blank.
    std::string label = "成品";
    if (auto it = n.params.find("label"); it != n.params.end()) {
      if (auto* s = it->second.as_string()) {
        auto trimmed = trim(*s);
        if (!trimmed.empty()) label = std::string(trimmed);
      }
    }
    out.push_back({n.id, std::move(label), n.id});
  }
  return out;
}

// Writes one entry per filled text input, in the order the template declares them rather than the
// key order of the map. An input labelled 主题 holding " 猫 " and an unlabelled one holding 短一点 give
// "主题：猫" and "短一点" on two lines. Inputs that are absent, hold no text or are blank are left out.
std::string Template::post_request(const std::map<std::string, value::Item>& run_inputs) const {
  std::string out;
  bool first = true;
  for (const auto& input : inputs) {
    if (input.type != "text") continue;
    auto it = run_inputs.find(input.key);
    if (it == run_inputs.end()) continue;
    const std::string* text = it->second.text();
    if (!text) continue;
    auto body = trim(*text);
    if (body.empty()) continue;
    // Reached after the blank checks, so skipped inputs leave no empty lines.
    if (!first) out += '\n';
    first = false;
    auto label = trim(input.label);
    if (!label.empty()) {
      out += label;
      out += "：";
    }
    out += body;
  }
  return out;
}

}  // namespace kavro_template::def
