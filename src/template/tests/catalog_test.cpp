/*
 * Checks the embedded catalog of node types, the ports a type shows for given wires, and the
 * reader of the catalog text. Some tests pin exact counts, labels and orders, so an edit to the
 * catalog data usually needs a matching edit here. `Consistency` instead holds rules that any new
 * type must meet. The port tests hand `ports` a predicate built by `wired`, and the reader tests
 * feed small texts to `parse_catalog` and compare the start of the error message.
 */
#include "kavro_template/catalog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "catalog_internal.h"

namespace {

using namespace kavro_template::catalog;
using kavro_template::value::Kind;

// Keeps the order of the ports, so the comparisons below check order as well as content.
std::vector<std::string> keys(const std::vector<PortSpec>& ports) {
  std::vector<std::string> out;
  for (const auto& p : ports) out.push_back(p.key);
  return out;
}

// The returned predicate owns its set by move capture, so it may outlive the argument. The key is
// copied into a string because a plain `std::set<std::string>` cannot look up a `string_view`.
auto wired(std::set<std::string> keys) {
  return [keys = std::move(keys)](std::string_view k) { return keys.count(std::string(k)) > 0; };
}

TEST(Catalog, EmbeddedContents) {
  const Catalog& c = catalog();
  // Repeated calls must return the same object, which lets callers compare or keep pointers to its
  // nodes.
  EXPECT_EQ(&c, &catalog());
  EXPECT_EQ(c.version, 1u);
  std::vector<std::string> categories;
  for (const auto& cat : c.categories) categories.push_back(cat.key);
  // Order counts here; the label check below relies on "audio" being at index 3.
  EXPECT_EQ(categories, (std::vector<std::string>{"io", "flow", "create", "audio", "text",
                                                  "understand", "edit", "organize"}));
  EXPECT_EQ(c.categories[3].label, "配音与口播");
  // Stops the test on a mismatch. The counts by place below must add up to the same number: 11 + 1
  // + 14 + 7 = 33.
  ASSERT_EQ(c.nodes.size(), 33u);
  EXPECT_EQ(c.nodes.front().type, "start");
  EXPECT_EQ(c.nodes.back().type, "filter");

  // Indexed by the value of `Place`, so the array needs one slot per enumerator; adding a place
  // means enlarging it.
  int by_place[4] = {};
  for (const auto& n : c.nodes) ++by_place[static_cast<int>(n.place)];
  EXPECT_EQ(by_place[static_cast<int>(Place::builtin)], 11);
  EXPECT_EQ(by_place[static_cast<int>(Place::io)], 1);
  EXPECT_EQ(by_place[static_cast<int>(Place::cloud)], 14);
  EXPECT_EQ(by_place[static_cast<int>(Place::local)], 7);

  std::vector<std::string> containers, flattens, manys;
  for (const auto& n : c.nodes) {
    if (n.container) containers.push_back(n.type);
    // A type is added once per flagged port, so the expected lists also prove that each named type
    // has exactly one such port.
    for (const auto& p : n.inputs)
      if (p.flatten) flattens.push_back(n.type);
    for (const auto& p : n.outputs)
      if (p.many) manys.push_back(n.type);
    EXPECT_FALSE(n.hidden) << n.type;
  }
  EXPECT_EQ(containers, (std::vector<std::string>{"foreach", "repeat"}));
  EXPECT_EQ(flattens, (std::vector<std::string>{"merge"}));
  EXPECT_EQ(manys, (std::vector<std::string>{"random_pick"}));
}

TEST(Catalog, NodeLookup) {
  const Catalog& c = catalog();
  ASSERT_NE(c.node("start"), nullptr);
  EXPECT_EQ(c.node("start")->label, "开始");
  // Lookup is case-sensitive, and a type that is not there gives null.
  EXPECT_EQ(c.node("Start"), nullptr);
  EXPECT_EQ(c.node(""), nullptr);
  EXPECT_EQ(c.node("nope"), nullptr);
  // Compares addresses, not contents: the lookup must return the element stored in `nodes`, and
  // two nodes with the same type would fail here.
  for (const auto& n : c.nodes) EXPECT_EQ(c.node(n.type), &n) << n.type;
}

// The descriptions the palette shows for the local editing nodes, byte for byte.
TEST(Catalog, LocalEditDescriptions) {
  const Catalog& c = catalog();
  EXPECT_EQ(c.node("split_shots")->description, "按画面变化把一段视频切成几个镜头");
  EXPECT_EQ(c.node("ffmpeg")->description,
            "用 FFmpeg 处理一个视频、图片或音频：按接进来的类型选操作，出同一类；"
            "「随机」的每个素材各不一样，同一个素材每次一样");
}

TEST(Catalog, FlagsAndValuesOfSomeTypes) {
  const Catalog& c = catalog();
  struct Case {
    const char* type;
    bool refs, fresh, cache_toggle, copy_refs;
    // Null means the type must have no `fresh_without` at all, which is different from an empty
    // string.
    const char* fresh_without;
  } cases[] = {
      {"ai_copy", true, true, false, false, nullptr},
      {"ai_video", true, false, true, false, "image"},
      {"avatar", false, false, true, false, nullptr},
      {"rewrite", true, true, false, false, nullptr},
      {"mg_page", true, false, false, false, nullptr},
      {"compose", false, false, false, true, nullptr},
      {"highlight", false, false, false, false, nullptr},
  };
  for (const auto& k : cases) {
    const NodeSpec* n = c.node(k.type);
    ASSERT_NE(n, nullptr) << k.type;
    EXPECT_EQ(n->refs, k.refs) << k.type;
    EXPECT_EQ(n->fresh, k.fresh) << k.type;
    EXPECT_EQ(n->cache_toggle, k.cache_toggle) << k.type;
    EXPECT_EQ(n->copy_refs, k.copy_refs) << k.type;
    EXPECT_EQ(n->fresh_without.has_value(), k.fresh_without != nullptr) << k.type;
    if (k.fresh_without) {
      EXPECT_EQ(*n->fresh_without, k.fresh_without);
    }
  }

  // Option values stay strings; labels differ from values where given.
  auto param = [&](const char* type, const char* key) -> const ParamSpec& {
    // The type and the key must both be in the catalog, as the result of each lookup is
    // dereferenced directly.
    const auto& ps = c.node(type)->params;
    return *std::find_if(ps.begin(), ps.end(), [&](const ParamSpec& p) { return p.key == key; });
  };
  EXPECT_EQ(param("ai_copy", "images").options[1].value, "0");
  EXPECT_EQ(param("ai_copy", "images").options[1].label, "不配图");
  EXPECT_EQ(param("ai_film", "speed").options[3].value, "1.15");
  EXPECT_EQ(param("ai_film", "speaker").show_when[0].param, "narration");
  // Rule values are strings even for a switch, so the condition is the text "true", not a boolean.
  EXPECT_EQ(param("ai_film", "speaker").show_when[0].in, std::vector<std::string>{"true"});
  EXPECT_EQ(param("ffmpeg", "v_resolution").options[3].value, "1440p");
  EXPECT_EQ(param("ffmpeg", "v_resolution").options[3].label, "2K");
  EXPECT_EQ(param("compose", "fit_voice").show_when[0].input, std::vector<std::string>{"voice"});
  // `connected` has three states: unset, true and false. This rule goes by the input alone and
  // leaves it unset.
  EXPECT_FALSE(param("compose", "fit_voice").show_when[0].connected.has_value());
  // An unset optional does not equal false, so this passes only if the rule states false
  // explicitly.
  EXPECT_EQ(param("compose", "intro_title").show_when[0].connected, false);
  EXPECT_EQ(param("end", "folder").default_, kavro_base::json::Value("{{template}}"));
  EXPECT_TRUE(param("end", "folder").templated);

  const NodeSpec* ff = c.node("ffmpeg");
  ASSERT_EQ(ff->params.size(), 35u);
  int video = 0, image = 0, audio = 0;
  for (const auto& p : ff->params) {
    // Each bool adds 0 or 1. The three totals, 17 + 12 + 6, make up the 35 parameters, so no key
    // lacks one of these prefixes.
    video += p.key.starts_with("v_");
    image += p.key.starts_with("i_");
    audio += p.key.starts_with("a_");
    bool op = p.key == "v_op" || p.key == "i_op" || p.key == "a_op";
    // The three operation selectors have one display rule; each other parameter has two, so a new
    // one needs both.
    EXPECT_EQ(p.show_when.size(), op ? 1u : 2u) << p.key;
  }
  EXPECT_EQ(video, 17);
  EXPECT_EQ(image, 12);
  EXPECT_EQ(audio, 6);
}

// Every default is among its choices and within its bounds, keys are unique
// per type, every type sits in one known category, and show_when rules name
// parameters and inputs of the same type.
TEST(Catalog, Consistency) {
  // Runs over whatever the catalog holds, so new types are covered without a change here.
  const Catalog& c = catalog();
  std::set<std::string> categories;
  for (const auto& cat : c.categories) EXPECT_TRUE(categories.insert(cat.key).second) << cat.key;
  std::set<std::string> types;
  for (const auto& n : c.nodes) {
    EXPECT_TRUE(types.insert(n.type).second) << n.type;
    EXPECT_TRUE(categories.count(n.category)) << n.type;
    EXPECT_FALSE(n.description.empty()) << n.type;
    // Keys must be unique within a list, not across lists: `repeat` has "items" both as an input
    // and as an inner output.
    for (const auto* list : {&n.inputs, &n.outputs, &n.inner_inputs, &n.inner_outputs}) {
      std::set<std::string> port_keys;
      for (const auto& p : *list)
        EXPECT_TRUE(port_keys.insert(p.key).second) << n.type << "." << p.key;
    }
    // Collected before the parameters are checked, since their `show_when` rules may name any
    // input of the type.
    std::set<std::string> param_keys, input_keys;
    for (const auto& p : n.inputs) input_keys.insert(p.key);
    for (const auto& p : n.params)
      EXPECT_TRUE(param_keys.insert(p.key).second) << n.type << "." << p.key;
    for (const auto& p : n.params) {
      // A parameter whose choices come from elsewhere can have neither fixed options nor a
      // default, because a default could not be checked against them.
      if (p.options_from) {
        EXPECT_TRUE(p.options.empty()) << n.type << "." << p.key;
        EXPECT_FALSE(p.default_.has_value()) << n.type << "." << p.key;
      }
      if (p.type == "select" && !p.options.empty() && p.default_) {
        // Ends the test if the default is not a string, since the lambda below dereferences
        // `as_string`.
        ASSERT_TRUE(p.default_->is_string()) << n.type << "." << p.key;
        bool found = std::any_of(p.options.begin(), p.options.end(), [&](const Choice& ch) {
          return ch.value == *p.default_->as_string();
        });
        EXPECT_TRUE(found) << n.type << "." << p.key;
      }
      if (p.type == "number" && p.default_) {
        double d = *p.default_->as_f64();
        // A missing bound passes; one that is present is inclusive, so a default equal to the
        // minimum or maximum is fine.
        EXPECT_TRUE(!p.min || d >= *p.min) << n.type << "." << p.key;
        EXPECT_TRUE(!p.max || d <= *p.max) << n.type << "." << p.key;
      }
      // A rule may go by inputs alone, so one without `param` passes the first check. The inputs
      // it names must be declared by the type itself; numbered copies do not count.
      for (const auto& rule : p.show_when) {
        bool names_param =
            !rule.param || std::any_of(n.params.begin(), n.params.end(),
                                       [&](auto& q) { return q.key == *rule.param; });
        EXPECT_TRUE(names_param) << n.type << "." << p.key;
        for (const auto& i : rule.input) EXPECT_TRUE(input_keys.count(i)) << n.type << "." << p.key;
      }
    }
    for (const auto* list : {&n.outputs, &n.inner_outputs}) {
      for (const auto& p : *list) {
        // `of` ties an output to the port it follows, which may be an outer or an inner input: the
        // results of `foreach` follow its inner input "collect". Outputs without it are skipped.
        if (!p.of) continue;
        bool names_copy_source = std::any_of(n.inputs.begin(), n.inputs.end(),
                                             [&](auto& q) { return q.key == *p.of; }) ||
                                 std::any_of(n.inner_inputs.begin(), n.inner_inputs.end(),
                                             [&](auto& q) { return q.key == *p.of; });
        EXPECT_TRUE(names_copy_source) << n.type << "." << p.key;
      }
    }
  }
}

// A variadic port is shown from its plain key up to its highest wired copy, filling gaps: wiring
// "items3" shows items, items2 and items3. Copies are numbered 2 to 20 without leading zeros, so
// "items1", "items02" and "items21" add nothing. Wiring just the plain key adds no spare copy.
// Apart from `start`, each type here ends its inputs with "when", even `music`, which shows no
// other wire.
TEST(CatalogPorts, VariadicCopies) {
  const Catalog& c = catalog();
  struct Case {
    const char* name;
    const char* type;
    std::set<std::string> wires;
    // The cases are filled by position, with the inner outputs before the inner inputs; swapping
    // these names would silently exchange the expected lists.
    std::vector<std::string> inputs, outputs, inner_outputs, inner_inputs;
  } cases[] = {
      {"start_has_no_ports", "start", {"x"}, {}, {}, {}, {}},
      {"no_inputs_still_when", "music", {}, {"text", "when"}, {"score"}, {}, {}},
      {"plain_type_unchanged",
       "compose",
       {"clips2", "voice"},
       {"clips", "voice", "voices", "subtitle", "cues", "intro_title", "bgm", "when"},
       {"video", "title", "text", "tags"},
       {},
       {}},
      {"variadic_unwired", "merge", {}, {"items", "when"}, {"group"}, {}, {}},
      {"variadic_plain_key_only", "merge", {"items"}, {"items", "when"}, {"group"}, {}, {}},
      {"variadic_gap_allowed",
       "merge",
       {"items", "items3"},
       {"items", "items2", "items3", "when"},
       {"group"},
       {},
       {}},
      {"beyond_20_ignored", "merge", {"items21"}, {"items", "when"}, {"group"}, {}, {}},
      {"copy_20_counts",
       "merge",
       {"items20"},
       {"items",   "items2",  "items3",  "items4",  "items5",  "items6",  "items7",
        "items8",  "items9",  "items10", "items11", "items12", "items13", "items14",
        "items15", "items16", "items17", "items18", "items19", "items20", "when"},
       {"group"},
       {},
       {}},
      {"items1_and_items02_not_copies",
       "merge",
       {"items1", "items02"},
       {"items", "when"},
       {"group"},
       {},
       {}},
      {"foreach_example",
       "foreach",
       {"items", "items3", "collect2"},
       {"items", "items2", "items3", "when"},
       {"results", "results2"},
       {"item", "item2", "item3", "index"},
       {"collect", "collect2"}},
      {"repeat_inner_outputs_single",
       "repeat",
       {"collect3"},
       {"items", "when"},
       {"results", "results2", "results3"},
       {"items", "index"},
       {"collect", "collect2", "collect3"}},
  };
  for (const auto& k : cases) {
    const NodeSpec* spec = c.node(k.type);
    ASSERT_NE(spec, nullptr) << k.name;
    // The wires are one flat set of keys for outer and inner ports. In the `foreach` example
    // "items3" extends the inputs to three and the inner outputs to item3, with "index" kept last,
    // while "collect2" extends the inner inputs and, through `of`, the results.
    Ports p = spec->ports(wired(k.wires));
    EXPECT_EQ(keys(p.inputs), k.inputs) << k.name;
    EXPECT_EQ(keys(p.outputs), k.outputs) << k.name;
    EXPECT_EQ(keys(p.inner_outputs), k.inner_outputs) << k.name;
    EXPECT_EQ(keys(p.inner_inputs), k.inner_inputs) << k.name;
  }
}

// A copy takes the label of its port plus its number and keeps `group` and `variadic`, but it is
// not required: only the plain port must be wired.
TEST(CatalogPorts, CopyMembers) {
  Ports p = catalog().node("foreach")->ports(wired({"items2", "collect2"}));
  EXPECT_EQ(p.inputs[0].label, "一组");
  EXPECT_TRUE(p.inputs[0].required);
  EXPECT_EQ(p.inputs[1].label, "一组 2");
  EXPECT_FALSE(p.inputs[1].required);
  EXPECT_TRUE(p.inputs[1].group);
  EXPECT_TRUE(p.inputs[1].variadic);
  EXPECT_EQ(p.outputs[1].label, "结果 2");
  // The copied output still refers to the plain key "collect", not to "collect2".
  EXPECT_EQ(p.outputs[1].of, "collect");
  const PortSpec& when = p.inputs.back();
  EXPECT_EQ(when.key, "when");
  EXPECT_EQ(when.label, "条件");
  // The condition port has no kind, no accepted kinds and no source port, and it may stay unwired.
  EXPECT_TRUE(when.accept.empty() && when.kind.empty() && !when.of && !when.required &&
              !when.group);

  // An output whose `of` names a port that is not variadic stays single.
  NodeSpec custom;
  custom.type = "custom";
  auto port = [](const char* key, std::optional<std::string> of) {
    PortSpec p;
    p.key = key;
    p.label = key;
    p.of = std::move(of);
    return p;
  };
  // Port "a" is not marked variadic and "missing" is not a port of this type, so the wires "a2"
  // and "missing2" must add no output copies.
  custom.inputs = {port("a", std::nullopt)};
  custom.outputs = {port("o", "a"), port("m", "missing")};
  Ports q = custom.ports(wired({"a2", "missing2"}));
  EXPECT_EQ(keys(q.outputs), (std::vector<std::string>{"o", "m"}));
}

TEST(CatalogRead, MalformedTexts) {
  // Wraps one node in an otherwise complete catalog, so that an error can only come from the node.
  auto with_node = [](std::string node) {
    return R"({"version": 1, "categories": [{"key": "io", "label": "x"}], "nodes": [)" + node +
           "]}";
  };
  // The accepted forms include a place written as {"io": null} and a node written as an array in
  // the order type, label, category, place. Null counts as absent for `default` but is an error
  // for a flag such as `refs`. Unknown members are skipped whatever they contain, while a repeated
  // known member is an error.
  struct Case {
    const char* name;
    std::string text;
    const char* message;  // prefix; "<ok>" when it reads
  } cases[] = {
      {"minimal", with_node(R"({"type": "a", "label": "A", "category": "io", "place": "cloud"})"),
       "<ok>"},
      {"unknown_members_skipped",
       with_node(R"({"type": "a", "label": "A", "category": "io", "place": "local", "zz": 1,
                   "inputs": [{"key": "k", "label": "K", "show_when": [1]}]})"),
       "<ok>"},
      {"place_as_unit_object",
       with_node(R"({"type": "a", "label": "A", "category": "io", "place": {"io": null}})"),
       "<ok>"},
      {"positional_node", with_node(R"(["a", "A", "io", "builtin"])"), "<ok>"},
      {"default_null_is_absent",
       with_node(R"({"type": "a", "label": "A", "category": "io", "place": "cloud",
                   "params": [{"key": "p", "label": "P", "type": "text", "default": null}]})"),
       "<ok>"},
      {"missing_place", with_node(R"({"type": "a", "label": "A", "category": "io"})"),
       "missing field `place`"},
      {"remote_place",
       with_node(R"({"type": "a", "label": "A", "category": "io", "place": "remote"})"),
       "unknown variant `remote`, expected one of `builtin`, `io`, `cloud`, `local`"},
      {"bad_kind", with_node(R"({"type": "a", "label": "A", "category": "io", "place": "cloud",
                   "inputs": [{"key": "k", "label": "K", "accept": ["pdf"]}]})"),
       "unknown variant `pdf`"},
      {"numeric_choice",
       with_node(R"({"type": "a", "label": "A", "category": "io", "place": "cloud",
                   "params": [{"key": "p", "label": "P", "type": "select", "options": [{"value": 0, "label": "x"}]}]})"),
       "invalid type: integer `0`, expected a string"},
      {"duplicate_member",
       with_node(R"({"type": "a", "type": "b", "label": "A", "category": "io", "place": "cloud"})"),
       "duplicate field `type`"},
      {"null_flag",
       with_node(
           R"({"type": "a", "label": "A", "category": "io", "place": "cloud", "refs": null})"),
       "invalid type: null, expected a boolean"},
      {"fractional_version", R"({"version": 1.5, "categories": [], "nodes": []})",
       "invalid type: floating point `1.5`"},
      {"missing_nodes", R"({"version": 1, "categories": []})", "missing field `nodes`"},
      {"not_json", "{", "EOF while parsing"},
  };
  for (const auto& k : cases) {
    auto r = parse_catalog(k.text);
    // Converted to a string first, because comparing a `const char*` with a literal would compare
    // addresses.
    if (std::string(k.message) == "<ok>") {
      // The streamed part runs only when the check fails, so `error()` is not called on a good
      // result.
      EXPECT_TRUE(r.ok()) << k.name << ": " << r.error().message();
    } else {
      // Must stop here on an unexpected success, as the next lines read the error.
      ASSERT_FALSE(r.ok()) << k.name;
      EXPECT_TRUE(r.error().message().starts_with(k.message))
          << k.name << ": " << r.error().message();
      // The prefix leaves out the position, so this checks separately that each message names a
      // line, including the one for text that ends too early.
      EXPECT_NE(r.error().message().find(" at line "), std::string::npos) << k.name;
    }
  }
}

TEST(CatalogReadDeathTest, UnreadableTextIsFatal) {
  // The call runs in a child process whose error output must match this regular expression, hence
  // the escaped dot. The text lacks both lists, and "categories" is the one reported.
  EXPECT_DEATH(kavro_template::catalog::detail::load_or_die(R"({"version": 1})"),
               "catalog\\.json: missing field `categories` at line 1");
}

}  // namespace
