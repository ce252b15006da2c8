// Validation of templates and the dependency order of their nodes.
#include <algorithm>
#include <charconv>
#include <deque>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include "kavro_base/text.h"

#include "kavro_template/container.h"
#include "kavro_template/params.h"
#include "kavro_template/validate.h"
#include "graph.h"

namespace kavro_template::validate {

// Overload for an issue that names both a node and a port; the strings are moved in, so the caller
// gives them up.
Issue issue(std::string node, std::string port, std::string message) {
  return Issue{std::move(node), std::move(port), std::move(message)};
}

// Overload for issues where the node, the port or both may be absent, as with a fault of the whole
// template. The message is copied, so the view only has to live through the call.
Issue issue(std::optional<std::string> node, std::optional<std::string> port,
            std::string_view message) {
  return Issue{std::move(node), std::move(port), std::string(message)};
}

// Drops repeated issues and keeps the first of each, in the order they were found. Node, port and
// message must all match for two issues to count as the same.
std::vector<Issue> dedup(std::vector<Issue> issues) {
  // Each issue as one text: whether node and port are present, then their
  // lengths, so that different issues never give the same text.
  auto text_of = [](const Issue& i) {
    // Node "a" without a port and with message "m" gives "1:a|-|m". An empty port gives "0:"
    // instead of "-", so an absent part and an empty one stay different.
    std::string k;
    for (const auto* part : {&i.node, &i.port}) {
      k += *part ? std::to_string((*part)->size()) + ":" + **part : "-";
      k += '|';
    }
    return k + i.message;
  };
  std::unordered_set<std::string> seen;
  std::vector<Issue> kept;
  kept.reserve(issues.size());
  for (auto& i : issues) {
    // The text is built before the issue is moved from, and insert() reports true only the first
    // time that text is seen.
    if (seen.insert(text_of(i)).second) kept.push_back(std::move(i));
  }
  return kept;
}

// Each pair is (referenced node, node whose parameter holds the reference). That is the same
// source-first direction as an edge, so deps() can append these pairs to the wires.
std::vector<Dep> param_refs(const def::Template& t) {
  detail::NodeIndex index(t);
  std::vector<Dep> out;
  detail::each_param_ref(index, [&](detail::Id ref, std::size_t position) {
    out.emplace_back(index.first(ref).id, t.nodes[position].id);
  });
  return out;
}

// Wires come first, then parameter references. Pairs are not deduplicated: a node that is both
// wired and referenced appears twice, which the search in validate() tolerates because it marks
// visited nodes.
std::vector<Dep> deps(const def::Template& t) {
  std::vector<Dep> out;
  out.reserve(t.edges.size());
  for (const auto& e : t.edges) out.emplace_back(e.from.first, e.to.first);
  for (auto& d : param_refs(t)) out.push_back(std::move(d));
  return out;
}

// Builds a graph for this one call and returns the order by value, so the result outlives the
// temporary. validate() keeps its own Graph and asks that one instead.
std::optional<std::vector<std::string>> scope_order(const def::Template& t,
                                                    const std::optional<std::string>& scope) {
  return detail::Graph(t).scope_order(scope);
}

// An empty optional means that no order exists; validate() reports it as a circle of wires. An
// empty template is a different matter from a missing order.
std::optional<std::vector<std::string>> topo_order(const def::Template& t) {
  return detail::Graph(t).topo_order();
}

// Reads the decimal digits at the end of the text: "image3" gives 3, "a12" gives 12 and "x0" gives
// 0. Text without trailing digits counts as instance 1.
std::uint64_t instance_no(std::string_view text) {
  std::size_t start = text.size();
  while (start > 0 && text[start - 1] >= '0' && text[start - 1] <= '9') --start;
  // Also covers empty text, where the scan above has nothing to step over.
  if (start == text.size()) return 1;
  std::uint64_t n = 0;
  auto res = std::from_chars(text.data() + start, text.data() + text.size(), n);
  // Only digits reach from_chars, so the failure left is a number too large for 64 bits; that too
  // falls back to 1.
  if (res.ec != std::errc()) return 1;
  return n;
}

// ---- validation

namespace {

using kavro_base::text::trim;
using value::Kind;
using End = def::End;

// Used by the last step of validate(), for nodes from which no end node can be reached.
constexpr std::string_view kNotConnectedToEnd = "这个节点没连到「存进素材库」，产出用不上";

// What validation expects to flow from one output end.
struct Shape {
  // The possible kinds of a value; a wire is accepted if at least one of them is in the input's
  // accept list.
  std::vector<Kind> kinds;
  // True if the output gives several values one after another, as when its node runs once per
  // item.
  bool series = false;
  // True if each single value is a group. With series also set, the output is a run of groups,
  // which an input for single values refuses.
  bool group = false;
};

std::string in_corner_quotes(std::string_view label) {
  return "「" + std::string(label) + "」";
}

// An empty key fails. The ranges are written out, so only ASCII letters, digits and the underscore
// pass, whatever the locale.
bool key_chars_ok(std::string_view key) {
  if (key.empty()) return false;
  return std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

bool one_of(std::string_view s, std::initializer_list<std::string_view> list) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

bool has_key(const std::vector<catalog::PortSpec>& ports, std::string_view key) {
  return std::any_of(ports.begin(), ports.end(), [&](const auto& p) { return p.key == key; });
}

// True if the lists share at least one kind. An empty list meets nothing, so scope() tests for an
// empty accept list before calling this.
bool meets(const std::vector<Kind>& a, const std::vector<Kind>& b) {
  return std::any_of(a.begin(), a.end(),
                     [&](Kind k) { return std::find(b.begin(), b.end(), k) != b.end(); });
}

// What the checks of one validation share.
struct Cx {
  const def::Template& t;
  const detail::Graph& g;
  // Filled in step 5 of validate() for nodes of a known, visible type only. A missing id is how
  // the wire check recognizes an unusable node.
  std::unordered_map<std::string, const catalog::NodeSpec*> specs;
  // Points at what Graph::ports() returned, so the graph must outlive this object.
  std::unordered_map<std::string, const catalog::Ports*> node_ports;
  // Wires by the end they arrive at, in template order. The pointers lead into t.edges, which must
  // not change during validation.
  std::map<End, std::vector<const def::Edge*>> incoming;
  // Filled by scope() as it goes, with the nodes of all scopes in one map. A reader must therefore
  // check scopes itself, and must cope with an end that has no entry.
  std::map<End, Shape> shapes;
  // A reference to the list in validate(), so issues added here and those of the whole template
  // stay in one order.
  std::vector<Issue>& issues;

  void add(const std::string& node, std::optional<std::string> port, std::string message) {
    issues.push_back(Issue{node, std::move(port), std::move(message)});
  }

  void scope(const std::optional<std::string>& scope_id);
  void check_params(const std::string& id, const def::Node& node, const catalog::NodeSpec& spec,
                    const std::vector<catalog::PortSpec>& inputs);
  void check_binding(const std::string& id, const catalog::ParamSpec& d, const std::string& text);
};

// Returns the rest of a message if the options of a select input do not fit the parameter bound to
// it, or nothing if they do. The caller puts the parameter's label in front.
std::optional<std::string> bad_bound_choice(const def::InputSpec& input,
                                            const catalog::ParamSpec& param, bool fallback) {
  const std::string& name = input.label.empty() ? input.key : input.label;
  // Options that come from a named source are not listed in the template, so the two sides can
  // only be compared by the source's name.
  if (input.options_from) {
    if (!param.options_from || *param.options_from != *input.options_from) {
      return "接的输入" + in_corner_quotes(name) + "的选项和它的对不上";
    }
    return std::nullopt;
  }
  if (param.options_from) return std::nullopt;
  std::vector<std::string> bad;
  for (const auto& option : input.options) {
    // With a further alternative in the slot, blank and automatic options need no counterpart in
    // the parameter. For {{input.style|auto}}, an option "auto" is skipped while an unknown "x" is
    // still reported.
    if (fallback) {
      auto o = trim(option);
      if (o.empty() || o == "自动" || o == "auto") continue;
    }
    // Either the value or the label of a choice will do here, whereas literal text in
    // check_params() must equal a value.
    bool known = std::any_of(param.options.begin(), param.options.end(),
                             [&](const auto& c) { return c.value == option || c.label == option; });
    if (!known) bad.push_back(option);
  }
  if (bad.empty()) return std::nullopt;
  return "接的输入" + in_corner_quotes(name) + "里有它没有的选项：" + kavro_base::text::join(bad, "、");
}

// Visits the nodes of one scope in dependency order, so the shapes of sources are in place before
// a node reads them. For each node it checks the wires, records the output shapes and then checks
// the parameters; a container calls this again for its inside. Every node must have entries in
// specs and node_ports, since at() throws otherwise.
void Cx::scope(const std::optional<std::string>& scope_id) {
  const auto& order = g.scope_order(scope_id);
  if (!order) return;
  for (const auto& id : *order) {
    const def::Node& n = *g.find(id);
    const catalog::NodeSpec& spec = *specs.at(id);
    const catalog::Ports& ports = *node_ports.at(id);

    // The start node has one output per run input, named by the input's key. None is a series,
    // though an input may give a group.
    if (spec.type == "start") {
      for (const auto& input : t.inputs) {
        auto port = input.port();
        shapes[{id, input.key}] = Shape{port.kinds, false, port.group};
      }
      continue;
    }

    // Set when a wire brings more than an input takes at once. The node then runs once per item
    // and its outputs become series.
    bool per_item = false;
    // Kinds of the first wire with a known shape at each input; a container hands them on to its
    // inner outputs.
    std::map<std::string, std::vector<Kind>> source_kinds;
    for (const auto& q : ports.inputs) {
      auto wires = incoming.find({id, q.key});
      if (wires == incoming.end() || wires->second.empty()) {
        if (!q.required) continue;
        // A parameter with the same key as the port can replace the wire, if the node holds
        // non-blank text for it. A required input with neither is reported.
        bool stands_in = false;
        if (std::any_of(spec.params.begin(), spec.params.end(),
                        [&](const auto& p) { return p.key == q.key; })) {
          auto v = n.params.find(q.key);
          if (v != n.params.end() && v->second.is_string() &&
              !trim(*v->second.as_string()).empty()) {
            stands_in = true;
          }
        }
        if (!stands_in) add(id, q.key, in_corner_quotes(q.label) + "还没接上");
        continue;
      }
      for (const def::Edge* e : wires->second) {
        auto found = shapes.find(e->from);
        // No shape is known if, for example, the source is a container output whose collecting
        // input has no wire. Nothing can be compared then.
        if (found == shapes.end()) continue;
        const Shape& x = found->second;
        source_kinds.try_emplace(q.key, x.kinds);
        // An empty accept list takes any kind. After a mismatch the series and group rules are
        // skipped for this wire, so it gives one issue.
        if (!q.accept.empty() && !meets(x.kinds, q.accept)) {
          add(id, q.key, in_corner_quotes(q.label) + "收不了" + value::kind_labels(x.kinds));
          continue;
        }
        // A wire from outside a container to a node inside may carry one value or one group. A
        // series is reported and then treated as no series, so it does not also make the node run
        // per item.
        bool box = g.enters_box(e->from, {id, q.key});
        bool base;
        if (box && x.series) {
          add(id, q.key, "框外接进框里的只能是单个值或一组，一串要先收成一组");
          base = false;
        } else {
          base = x.series && !box;
        }
        // A group input gathers a series of single values in one run. A series of groups makes the
        // node run once per group, unless the port flattens them.
        if (q.group) {
          if (base && x.group && !q.flatten) per_item = true;
        } else if (base && x.group) {
          add(id, q.key, in_corner_quotes(q.label) + "要单个素材，接进来的是一串素材组");
        } else if (base || (x.group && q.key != "when")) {
          // A group at the condition input is one condition (see flow).
          per_item = true;
        }
      }
    }

    // The order matters here: inner outputs get shapes first, the inside is checked with them, and
    // only then can the container's own outputs be derived from what was collected.
    if (spec.container) {
      for (const auto& r : ports.inner_outputs) {
        std::vector<Kind> kinds = r.produces();
        if (r.of) {
          std::string k = *r.of;
          // The numbered copy of an inner output follows the input with the same number: with of =
          // "in", key "out3" looks up "in3", while key "out" looks up plain "in".
          if (auto n_copy = instance_no(r.key); n_copy >= 2) k += std::to_string(n_copy);
          if (auto sk = source_kinds.find(k); sk != source_kinds.end()) kinds = sk->second;
        }
        // Within one pass the inside sees one item, so this is no series even if the container
        // runs per item.
        shapes[{id, r.key}] = Shape{std::move(kinds), false, r.group};
      }
      // The inner nodes read the shapes just stored, and the loop below reads the shapes this call
      // stores.
      scope(id);
      // Outputs and collecting inputs belong together by position; the shorter list sets the
      // limit.
      std::size_t pairs = std::min(ports.outputs.size(), ports.inner_inputs.size());
      for (std::size_t i = 0; i < pairs; ++i) {
        const auto& o = ports.outputs[i];
        const auto& c = ports.inner_inputs[i];
        auto wires = incoming.find({id, c.key});
        if (wires == incoming.end() || wires->second.empty()) continue;
        // Taking the first wire is enough, because validate() stops earlier if a collecting input
        // has more than one.
        auto found = shapes.find(wires->second.front()->from);
        if (found == shapes.end()) continue;
        Shape y = found->second;
        if ((y.series || y.group) && per_item) {
          add(id, c.key, "框在逐组跑，「收集」每一遍又收到一组，收不下来；先在框里收成单个的");
        }
        // What is collected leaves as a group. A single inner value and one run give one group; if
        // the container runs per item, or each pass yields a series or group, the result is a
        // series of groups.
        shapes[{id, o.key}] = Shape{y.kinds, y.series || y.group || per_item, true};
      }
    } else {
      for (const auto& o : ports.outputs) {
        // Running per item would turn an output that already gives many values into a series of
        // series, which Shape cannot express. It is reported only if something is wired to it.
        if (o.many && per_item) {
          if (g.wired_out_of(id, o.key))
            add(id, o.key,
                in_corner_quotes(spec.label) + "已经在逐项执行，" + in_corner_quotes(o.label) + "不能再往外接");
        }
        shapes[{id, o.key}] = Shape{o.produces(), o.many || per_item, o.group};
      }
    }

    check_params(id, n, spec, ports.inputs);
  }
}

// Checks the values the node holds, then looks for required ones that are missing. It relies on
// scope() having stored the shapes of earlier nodes, and it ignores keys the catalog entry does
// not list.
void Cx::check_params(const std::string& id, const def::Node& node, const catalog::NodeSpec& spec,
                      const std::vector<catalog::PortSpec>& inputs) {
  const std::optional<std::string>& own_scope = node.parent;
  for (const auto& [key, v] : node.params) {
    auto d_it = std::find_if(spec.params.begin(), spec.params.end(),
                             [&, &key = key](const auto& p) { return p.key == key; });
    if (d_it == spec.params.end()) continue;
    const catalog::ParamSpec& d = *d_it;
    const std::string label = in_corner_quotes(d.label);
    if (v.is_number() && d.type == "number") {
      double x = *v.as_f64();
      // Both limits are inclusive: with min 1 and max 10, the value 10 passes and 10.5 does not.
      // An absent limit is not checked.
      if ((d.min && x < *d.min) || (d.max && x > *d.max)) add(id, std::nullopt, label + "超出范围");
      continue;
    }
    const std::string* text = v.as_string();
    if (!text) continue;
    auto names = params::placeholders(*text);
    // Which names are fallback words: "auto" or "自动" after the first
    // alternative of a slot ({{input.style|auto}}) only say "else leave it to
    // the default"; anywhere else they are ordinary names.
    std::vector<bool> fallback;
    // The flags are pushed slot by slot and read later by the index of the name.
    // {{input.style|auto}} adds false, true; a lone {{auto}} adds false, as it is the first
    // alternative.
    for (const auto& slot : params::slots(*text)) {
      auto alternatives = params::placeholders("{{" + slot + "}}");
      for (std::size_t a = 0; a < alternatives.size(); ++a)
        fallback.push_back(a > 0 && (alternatives[a] == "auto" || alternatives[a] == "自动"));
    }
    for (std::size_t i = 0; i < names.size(); ++i) {
      const std::string& name = names[i];
      if (!d.templated) {
        add(id, std::nullopt, label + "不能写 {{" + name + "}}");
        continue;
      }
      const char* problem = nullptr;
      // These names need no lookup, so the branch is empty and no problem is set.
      if (name == "index" || name == "template" || (i < fallback.size() && fallback[i])) {
      } else if (name.starts_with("input.")) {
        std::string_view k = std::string_view(name).substr(6);
        bool known = std::any_of(t.inputs.begin(), t.inputs.end(),
                                 [&](const auto& i) { return i.key == k; });
        if (!known) problem = "没有这个输入";
      } else if (auto dot = name.find('.'); dot != std::string::npos) {
        // The split is at the first dot, so "a.b.c" means port "b.c" of node "a".
        std::string m = name.substr(0, dot), port = name.substr(dot + 1);
        auto source_scope = g.scope_of_source(m, port);
        auto shape = shapes.find({m, port});
        // This must come before the shape lookup: a container's inside has already been visited
        // when later outer nodes are checked, so its shapes would be found although they are out
        // of reach.
        if (g.find(m) && !g.encloses(source_scope, own_scope)) {
          problem = "框里的值只能在框里引用";
        } else if (shape == shapes.end()) {
          problem = "找不到这个上游端口（要在本节点之前）";
        } else if (shape->second.series && source_scope != own_scope) {
          problem = "外层的一串不能在框里引用，要先收成一组";
        } else if (!meets(shape->second.kinds, {Kind::text, Kind::number})) {
          problem = "只能引用文本或数字";
        }
      } else if (!has_key(inputs, name)) {
        // A name without a dot must be one of the node's own input ports.
        problem = "认不出";
      }
      if (problem) add(id, std::nullopt, label + "里的 {{" + name + "}}：" + problem);
    }
    // Only literal text is compared with the choices; text with placeholders goes to
    // check_binding(). Empty text passes here and is left to the required check below.
    if (d.type == "select" && !d.options.empty() && names.empty()) {
      bool known = std::any_of(d.options.begin(), d.options.end(),
                               [&](const auto& c) { return c.value == *text; });
      if (!text->empty() && !known)
        add(id, std::nullopt, label + "没有" + in_corner_quotes(*text) + "这个选项");
    } else if ((d.type == "select" || d.type == "bool") && !names.empty()) {
      check_binding(id, d, *text);
    }
  }

  // A required parameter that is also an input port is left out, since scope() has already checked
  // that it is wired or filled.
  for (const auto& d : spec.params) {
    if (!d.required || has_key(inputs, d.key)) continue;
    const kavro_base::json::Value* v = nullptr;
    // An explicit null counts as unset and lets the default apply. A blank string does not: it
    // hides the default and is reported as empty. The number 0 and false count as filled.
    if (auto it = node.params.find(d.key); it != node.params.end() && !it->second.is_null()) {
      v = &it->second;
    } else if (d.default_) {
      v = &*d.default_;
    }
    bool empty = !v || (v->is_string() && trim(*v->as_string()).empty());
    if (empty) add(id, std::nullopt, in_corner_quotes(d.label) + "还没填");
  }
}

// A select or switch must be bound to one run input and nothing else. {{input.mode|auto}} is
// accepted; "x{{input.mode}}", two slots, or a slot that starts with a node's output are not.
void Cx::check_binding(const std::string& id, const catalog::ParamSpec& d,
                       const std::string& text) {
  const std::string label = in_corner_quotes(d.label);
  auto slot_texts = params::slots(text);
  std::vector<std::string> alternatives;
  if (slot_texts.size() == 1) alternatives = params::placeholders("{{" + slot_texts[0] + "}}");
  if (slot_texts.size() != 1 || !trim(params::without_slots(text)).empty() ||
      alternatives.empty() || !alternatives[0].starts_with("input.")) {
    add(id, std::nullopt, label + "只能选开始节点的一个输入");
    return;
  }
  std::string_view k = std::string_view(alternatives[0]).substr(6);
  auto input =
      std::find_if(t.inputs.begin(), t.inputs.end(), [&](const auto& i) { return i.key == k; });
  // The placeholder loop in check_params() has already reported this name, so a second issue would
  // add nothing.
  if (input == t.inputs.end()) return;
  std::optional<std::string> message;
  if (d.type == "bool") {
    if (input->type != "bool") message = "只能接开关类的输入";
  } else if (input->type == "select") {
    // Any second alternative counts as a fallback here, not only "auto". A text input gets no such
    // check, as the template holds no list of its possible values.
    message = bad_bound_choice(*input, d, alternatives.size() > 1);
  } else if (input->type != "text") {
    message = "只能接下拉或文本类的输入";
  }
  if (message) add(id, std::nullopt, label + *message);
}

}  // namespace

// Runs in stages, because later checks depend on earlier ones: format and version, then structure,
// then the absence of circles, then shapes and reachability. An empty result means that no check
// found anything.
std::vector<Issue> validate(const def::Template& t) {
  std::vector<Issue> issues;
  auto general = [&](std::string message) {
    issues.push_back(Issue{std::nullopt, std::nullopt, std::move(message)});
  };

  // 1-2. Format and version end validation at once.
  if (t.format != def::format())
    return {Issue{std::nullopt, std::nullopt, "不是创作流文件（format 是「" + t.format + "」）"}};
  // Version 1 and anything lower go on to the other checks.
  if (t.version > 1)
    return {Issue{std::nullopt, std::nullopt, "这个创作流来自更新的版本，请先升级客户端"}};

  // 3. Name.
  if (trim(t.name).empty()) general("创作流还没有名字");

  // 4. Run inputs.
  std::vector<std::string_view> seen_keys;
  for (const auto& input : t.inputs) {
    auto key = trim(input.key);
    if (!key_chars_ok(key))
      general("输入" + in_corner_quotes(input.label) + "的键名只能用字母、数字、下划线");
    // Keys are compared after trimming, so "a" and "a " count as the same key.
    if (std::find(seen_keys.begin(), seen_keys.end(), key) != seen_keys.end()) {
      general("输入键名" + in_corner_quotes(key) + "重复了");
    }
    seen_keys.push_back(key);
    if (!one_of(input.type,
                {"text", "bool", "number", "select", "image", "video", "audio", "group"})) {
      general("输入" + in_corner_quotes(key) + "的类型" + in_corner_quotes(input.type) + "不认识");
    }
    // A select needs its own options unless it names a source for them.
    if (!input.options_from && input.type == "select" && input.options.empty()) {
      general("输入" + in_corner_quotes(key) + "是选项，还没有选项");
    }
    // An options source is allowed on select inputs only, and only by one of these three names.
    if (input.options_from &&
        (input.type != "select" ||
         !one_of(*input.options_from, {"text_models", "image_models", "video_models"}))) {
      general("输入" + in_corner_quotes(key) + "的选项来源" + in_corner_quotes(*input.options_from) + "不认识");
    }
    // An absent source is fine, and on the other input types the field is not looked at.
    if (one_of(input.type, {"image", "video", "audio", "group"}) && input.source &&
        !one_of(*input.source, {"both", "local_file", "asset"})) {
      general("输入" + in_corner_quotes(key) + "的来源" + in_corner_quotes(*input.source) + "不认识");
    }
  }

  // 5. Nodes.
  const detail::Graph g(t);
  // The four empty braces are the maps specs, node_ports, incoming and shapes. The first three are
  // filled below, the last by scope().
  Cx cx{t, g, {}, {}, {}, {}, issues};
  const auto& cat = catalog::catalog();
  std::unordered_set<std::string_view> seen_ids;
  for (const auto& n : t.nodes) {
    if (!seen_ids.insert(n.id).second) cx.add(n.id, std::nullopt, "节点 id 重复了");
    const catalog::NodeSpec* spec = cat.node(n.type);
    // Hidden types are reported as unknown. Without an entry in specs, wires at such a node are
    // reported in step 9 too.
    if (!spec || spec->hidden) {
      cx.add(n.id, std::nullopt, "不认识的节点" + in_corner_quotes(n.type));
      continue;
    }
    cx.specs[n.id] = spec;
    cx.node_ports[n.id] = &g.ports(n);
  }

  // 6-7. One start node, at least one end node.
  auto starts = std::count_if(t.nodes.begin(), t.nodes.end(),
                              [](const auto& n) { return n.type == "start"; });
  if (starts == 0) general("还没有开始节点");
  if (starts > 1) general("只能有一个开始节点");
  auto outputs = t.outputs();
  if (outputs.empty()) general("还没有「存进素材库」节点，运行完没有产出");

  // 8. Containers.
  for (auto& i : detail::container_issues(g)) issues.push_back(std::move(i));

  // 9. Wires.
  for (const auto& e : t.edges) {
    auto from_spec = cx.specs.find(e.from.first);
    auto to_spec = cx.specs.find(e.to.first);
    // This also catches nodes that exist but have an unknown type. The at() calls below would
    // throw for them, hence the continue.
    if (from_spec == cx.specs.end() || to_spec == cx.specs.end()) {
      general("有连线接到了不存在的节点");
      continue;
    }
    const auto& from_ports = *cx.node_ports.at(e.from.first);
    const auto& to_ports = *cx.node_ports.at(e.to.first);
    bool source_ok;
    // The start node's outputs are the template's run inputs, so they are looked up there and not
    // among the catalog's ports.
    if (from_spec->second->type == "start") {
      source_ok = std::any_of(t.inputs.begin(), t.inputs.end(),
                              [&](const auto& i) { return i.key == e.from.second; });
    } else {
      // A container also gives values to its inside, so its inner outputs count as sources; inner
      // inputs count as targets in the same way below.
      source_ok = has_key(from_ports.outputs, e.from.second) ||
                  has_key(from_ports.inner_outputs, e.from.second);
    }
    if (!source_ok) {
      cx.add(e.from.first, e.from.second,
             in_corner_quotes(from_spec->second->label) + "没有输出端口" + in_corner_quotes(e.from.second));
    }
    if (!has_key(to_ports.inputs, e.to.second) && !has_key(to_ports.inner_inputs, e.to.second)) {
      cx.add(e.to.first, e.to.second,
             in_corner_quotes(to_spec->second->label) + "没有输入端口" + in_corner_quotes(e.to.second));
    }
    auto& group = cx.incoming[e.to];
    // Several wires may meet at an ordinary input if they come from different ends. A collecting
    // input takes one.
    bool repeated = std::any_of(group.begin(), group.end(),
                                [&](const def::Edge* g) { return g->from == e.from; });
    if (repeated) {
      cx.add(e.to.first, e.to.second, "同一条线接了两次");
    } else if (!group.empty() && has_key(to_ports.inner_inputs, e.to.second)) {
      cx.add(e.to.first, e.to.second, "「收集」只能接一条线");
    }
    group.push_back(&e);
  }

  // 10-11. Structure first, then the order must exist.
  if (!issues.empty()) return dedup(std::move(issues));
  if (!g.topo_order()) return {Issue{std::nullopt, std::nullopt, "连线绕成了一个圈"}};

  // 12. Shapes, wires and parameters, scope by scope.
  cx.scope(std::nullopt);

  // 13. Every node must lead to an end node through wires or references.
  std::map<std::string, std::vector<std::string>> feeders;  // B -> the A of every (A, B)
  // Turning the pairs around lets the search walk backwards from the end nodes. Since deps()
  // includes references, a node used only through a placeholder counts as connected.
  for (auto& [a, b] : deps(t)) feeders[b].push_back(a);
  std::unordered_set<std::string> reaching;
  std::vector<std::string> stack;
  for (const auto& o : outputs) {
    if (reaching.insert(o.node).second) stack.push_back(o.node);
  }
  // With wires a to b, b to end and c to d, the search reaches end, b and a, so c and d are
  // reported. A node is pushed only when first marked, so repeated pairs do no extra work.
  while (!stack.empty()) {
    // The id is moved out before the pop, because the pushes below may reallocate the stack.
    std::string b = std::move(stack.back());
    stack.pop_back();
    if (auto f = feeders.find(b); f != feeders.end()) {
      for (const auto& a : f->second)
        if (reaching.insert(a).second) stack.push_back(a);
    }
  }
  for (const auto& n : t.nodes) {
    if (n.type != "start" && !reaching.count(n.id))
      cx.add(n.id, std::nullopt, std::string(kNotConnectedToEnd));
  }

  // Repeats are expected: the same bad placeholder written twice in one text gives two equal
  // issues.
  return dedup(std::move(issues));
}

}  // namespace kavro_template::validate
