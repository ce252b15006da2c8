/*
 * Checks how a template is read from JSON and what the resulting `Template` answers about its
 * outputs, post request, ports and nodes. Most tests go through `read`, which parses the text into
 * a JSON value first and then converts that; `parse_template` goes straight from the text and is
 * used where the error should say where it happened. Records can be written as objects or as
 * positional arrays, and much of the reading tests is about keeping the two forms, their defaults
 * and their error messages exact.
 */
#include "kavro_template/def.h"

#include <gtest/gtest.h>

namespace {

using namespace kavro_template::def;
using kavro_template::value::Item;
using kavro_template::value::Kind;
namespace json = kavro_base::json;

// Bad JSON marks the test as failed but still returns a default value, so the caller can go on
// without touching a failed result.
Json parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? v.value() : Json();
}

// Errors from this route carry no line or column, as the text is gone by the time the value is
// converted. That is why the table in MemberForms can compare whole messages.
Result<Template> read(std::string_view text) {
  return read_template(parse(text));
}

// Turns success into "<ok>" so that accepted and rejected inputs fit in one table.
std::string error_of(std::string_view text) {
  auto r = read(text);
  return r.ok() ? "<ok>" : r.error().message();
}

TEST(TemplateRead, EmptyObjectIsCompleteTemplate) {
  auto t = read("{}");
  // No top-level field is required: each one left out takes its default, and the layout stays JSON
  // null.
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->format, "kavro.template");
  EXPECT_EQ(t->format, format());
  EXPECT_EQ(t->version, 1u);
  EXPECT_EQ(t->name, "");
  EXPECT_EQ(t->description, "");
  EXPECT_EQ(t->icon, "");
  EXPECT_TRUE(t->inputs.empty() && t->nodes.empty() && t->edges.empty());
  EXPECT_TRUE(t->knowledge.empty() && t->skills.empty());
  EXPECT_TRUE(t->layout.is_null());
}

TEST(TemplateRead, FullDocument) {
  // Mixes both record forms in one document: the first input and edge are objects, the second ones
  // arrays. Unknown keys such as "extra", "unknown", "zzz" and "note" are scattered through it and
  // must not stop the reading.
  auto t = read(R"({
    "format": "kavro.template", "version": 1, "name": "猫片", "icon": "i", "extra": {"x": 1},
    "inputs": [{"key": "topic", "label": "主题", "type": "text", "required": true, "min": 3,
                "default": null, "unknown": 5},
               ["photo", "", "", "group", ["image", "image"], "asset"]],
    "nodes": [{"id": "s", "type": "start", "position": [1.5, -2], "zzz": null},
              {"id": "e", "type": "end", "params": {"label": "x", "n": 2}, "position": [3, 4],
               "parent": null, "on_error": [2, true], "size": null, "fresh": true}],
    "edges": [{"from": ["s", "topic"], "to": ["e", "title"], "note": "skip"}, [["s", "photo"], ["e", "items"]]],
    "knowledge": ["kb1"], "skills": ["sk1", "sk2"], "layout": {"viewport": [0, 0, 1]}
  })");
  ASSERT_TRUE(t.ok()) << t.error().message();
  EXPECT_EQ(t->name, "猫片");
  ASSERT_EQ(t->inputs.size(), 2u);
  // Written as the integer 3 in the JSON but held as a floating-point number; position does the
  // same with 3 and 4.
  EXPECT_EQ(t->inputs[0].min, 3.0);
  // An explicit null reads as no default at all, not as a default whose value is null.
  EXPECT_FALSE(t->inputs[0].default_.has_value());
  EXPECT_TRUE(t->inputs[0].required);
  // In the positional form the type is the fourth element, followed by accept and source, so the
  // two empty strings before "group" are needed to reach it.
  EXPECT_EQ(t->inputs[1].type, "group");
  EXPECT_EQ(t->inputs[1].accept, (std::vector<Kind>{Kind::image, Kind::image}));
  EXPECT_EQ(t->inputs[1].source, "asset");
  ASSERT_EQ(t->nodes.size(), 2u);
  EXPECT_EQ(t->nodes[0].position, (std::array<double, 2>{1.5, -2.0}));
  EXPECT_EQ(t->nodes[1].position, (std::array<double, 2>{3.0, 4.0}));
  EXPECT_FALSE(t->nodes[1].parent.has_value());
  // Given as [2, true]: retry first, then stop_run.
  ASSERT_TRUE(t->nodes[1].on_error.has_value());
  EXPECT_EQ(t->nodes[1].on_error->retry, 2);
  EXPECT_TRUE(t->nodes[1].on_error->stop_run);
  EXPECT_TRUE(t->nodes[1].fresh);
  EXPECT_EQ(t->nodes[1].params.size(), 2u);
  ASSERT_EQ(t->edges.size(), 2u);
  EXPECT_EQ(t->edges[1].from, (End{"s", "photo"}));
  EXPECT_EQ(t->edges[1].to, (End{"e", "items"}));
  EXPECT_EQ(t->skills.size(), 2u);
  // The layout is kept as plain JSON and comes back with the same content, without the spaces.
  EXPECT_EQ(json::write(t->layout), R"({"viewport":[0,0,1]})");
}

TEST(TemplateRead, MemberForms) {
  struct Case {
    const char* name;
    const char* text;
    // Integers are judged by how they are written and by width: 1.0 is refused for a u32 though it
    // is whole, 4294967296 is one above the u32 maximum, and 300 exceeds the 255 of a u8. Null
    // passes for position and on_error but not for format or params. Version 2 reads, so the
    // reader does not tie itself to version 1. With both id and type lacking, id is the one named.
    const char* expected;  // "<ok>" when it reads
  } cases[] = {
      {"format_null", R"({"format": null})", "invalid type: null, expected a string"},
      {"version_float_token", R"({"version": 1.0})",
       "invalid type: floating point `1.0`, expected u32"},
      {"version_negative", R"({"version": -1})", "invalid value: integer `-1`, expected u32"},
      {"version_too_big", R"({"version": 4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {"version_2_reads", R"({"version": 2})", "<ok>"},
      {"node_without_type", R"({"nodes": [{"id": "a"}]})", "missing field `type`"},
      {"node_without_id_and_type", R"({"nodes": [{"label": "a"}]})", "missing field `id`"},
      {"node_missing_type_in_fifth",
       R"({"nodes": [["a","start"],["b","end"],["c","end"],["d","end"],{"id":"e"}]})",
       "missing field `type`"},
      {"position_empty", R"({"nodes": [{"id": "a", "type": "x", "position": []}]})",
       "invalid length 0, expected an array of length 2"},
      {"position_three", R"({"nodes": [{"id": "a", "type": "x", "position": [1, 2, 3]}]})",
       "invalid length 3, expected fewer elements in array"},
      {"position_null_reads", R"({"nodes": [{"id": "a", "type": "x", "position": null}]})", "<ok>"},
      {"params_null", R"({"nodes": [{"id": "a", "type": "x", "params": null}]})",
       "invalid type: null, expected a map"},
      {"on_error_null_reads", R"({"nodes": [{"id": "a", "type": "x", "on_error": null}]})", "<ok>"},
      {"retry_too_big", R"({"nodes": [{"id": "a", "type": "x", "on_error": {"retry": 300}}]})",
       "invalid value: integer `300`, expected u8"},
      {"on_error_too_long", R"({"nodes": [{"id": "a", "type": "x", "on_error": [2, true, 1]}]})",
       "invalid length 3, expected fewer elements in array"},
      {"on_error_not_record", R"({"nodes": [{"id": "a", "type": "x", "on_error": 3}]})",
       "invalid type: integer `3`, expected struct OnError"},
      {"edge_from_one_string", R"({"edges": [{"from": ["a"], "to": ["b", "c"]}]})",
       "invalid length 1, expected a tuple of size 2"},
      {"edge_from_three_strings", R"({"edges": [{"from": ["a", "b", "c"], "to": ["b", "c"]}]})",
       "invalid length 3, expected fewer elements in array"},
      {"edge_from_string_and_number", R"({"edges": [{"from": ["a", 1], "to": ["b", "c"]}]})",
       "invalid type: integer `1`, expected a string"},
      {"edge_missing_to", R"({"edges": [{"from": ["a", "b"]}]})", "missing field `to`"},
      {"edge_positional_short", R"({"edges": [[["a", "b"]]]})",
       "invalid length 1, expected struct Edge with 2 elements"},
      {"input_only_key", R"({"inputs": [["k"]]})",
       "invalid length 3, expected struct InputSpec with 13 elements"},
      {"input_positional_text", R"({"inputs": [["k", "", "", "text"]]})", "<ok>"},
      {"input_required_string", R"({"inputs": [{"key": "k", "type": "text", "required": "yes"}]})",
       "invalid type: string \"yes\", expected a boolean"},
      {"input_bad_accept_kind", R"({"inputs": [{"key": "k", "type": "group", "accept": ["pdf"]}]})",
       "unknown variant `pdf`, expected one of `image`, `video`, `audio`, `text`, `number`, "
       "`json`"},
      {"nodes_not_array", R"({"nodes": {}})", "invalid type: map, expected a sequence"},
      {"knowledge_numbers", R"({"knowledge": [1]})",
       "invalid type: integer `1`, expected a string"},
      {"template_too_long", R"(["kavro.template", 1, "", "", "", [], [], [], [], [], null, 1])",
       "invalid length 12, expected fewer elements in array"},
      {"template_positional_short", R"(["kavro.template", 1, "名字"])", "<ok>"},
      {"template_not_record", R"("x")", "invalid type: string \"x\", expected struct Template"},
      {"min_string", R"({"inputs": [{"key": "k", "type": "number", "min": "1"}]})",
       "invalid type: string \"1\", expected f64"},
  };
  // In a positional record that is too short, the length in the message is the index of the first
  // element that has no default. ["k"] has one element but reports 3, because the second and third
  // can be defaulted and the type at index 3 cannot; four elements are enough. A template array
  // can stop early, since its remaining fields have defaults, but a twelfth element is one too
  // many.
  for (const auto& c : cases) EXPECT_EQ(error_of(c.text), c.expected) << c.name;

  // Both fields of on_error have defaults, 0 and false, so an empty object and an array holding
  // just the retry count are each enough.
  auto on_error = read(
      R"({"nodes": [{"id": "a", "type": "x", "on_error": {}}, {"id": "b", "type": "x", "on_error": [2]}]})");
  ASSERT_TRUE(on_error.ok());
  EXPECT_EQ(on_error->nodes[0].on_error->retry, 0);
  EXPECT_FALSE(on_error->nodes[0].on_error->stop_run);
  EXPECT_EQ(on_error->nodes[1].on_error->retry, 2);
  EXPECT_FALSE(on_error->nodes[1].on_error->stop_run);
}

TEST(TemplateRead, TextErrorsCarryPosition) {
  auto r = parse_template("{\n  \"version\": -1\n}");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(
      r.error().message().starts_with("invalid value: integer `-1`, expected u32 at line 2"))
      << r.error().message();
  // A repeated key is an error here; neither value silently wins.
  auto dup = parse_template(R"({"name": "a", "name": "b"})");
  ASSERT_FALSE(dup.ok());
  EXPECT_TRUE(dup.error().message().starts_with("duplicate field `name`")) << dup.error().message();
}

TEST(TemplateOutputs, LabelsFromParams) {
  auto t = read(R"({"nodes": [
    {"id": "e1", "type": "end", "params": {"label": " 封面 "}, "label": "ignored"},
    {"id": "x", "type": "ai_copy", "params": {"label": "no"}},
    {"id": "e2", "type": "end", "params": {"label": "   "}},
    {"id": "e3", "type": "end", "params": {"label": 5}},
    {"id": "e4", "type": "end"}]})");
  ASSERT_TRUE(t.ok());
  auto outs = t->outputs();
  // Five nodes but four outputs: x is skipped because its type is not "end", even though it has a
  // label in its params.
  ASSERT_EQ(outs.size(), 4u);
  const char* ids[] = {"e1", "e2", "e3", "e4"};
  // The label comes from params, trimmed, and not from the node's own "label". Blank text, a
  // number or no params at all fall back to 成品.
  const char* labels[] = {"封面", "成品", "成品", "成品"};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(outs[i].key, ids[i]);
    // An output's key is the id of its end node, so both fields hold the same value.
    EXPECT_EQ(outs[i].node, ids[i]);
    EXPECT_EQ(outs[i].label, labels[i]);
  }
  EXPECT_TRUE(read("{}")->outputs().empty());
}

TEST(TemplatePostRequest, JoinsNonBlankTextInputs) {
  auto t = read(R"({"inputs": [
    {"key": "topic", "type": "text", "label": "主题"},
    {"key": "style", "type": "text", "label": ""},
    {"key": "photo", "type": "image"},
    {"key": "note", "type": "text"},
    {"key": "count", "type": "text", "label": "数量"},
    {"key": "missing", "type": "text"}]})");
  ASSERT_TRUE(t.ok());
  // Each entry tests a reason to keep or drop a value. "photo" holds text but is declared as an
  // image, "note" is blank, "count" is declared as text but holds a number, and "missing" has no
  // entry at all; none of them reaches the request.
  std::map<std::string, Item> inputs = {
      {"topic", Item::of_text(" 猫 ")},
      {"style", Item::of_text("可爱")},
      {"photo", Item::of_text("not used: image input")},
      {"note", Item::of_text("  ")},
      {"count", Item::of_number(3)},
  };
  // Values are trimmed and joined by line breaks, with the label in front when there is one. The
  // order is that of the declared inputs: the map itself would put "style" before "topic".
  EXPECT_EQ(t->post_request(inputs), "主题：猫\n可爱");
  EXPECT_EQ(read("{}")->post_request(inputs), "");
}

TEST(InputSpecPort, ByType) {
  using K = std::vector<Kind>;
  struct Case {
    const char* name;
    const char* type;
    // What the input itself accepts. For a group, an empty list means image, video and audio,
    // while a filled one is used as it stands, repeats included.
    K accept;
    // Types that are not a number, a medium or a group become text. The match is case-sensitive,
    // so "Image" ends up as text too.
    K kinds;
    bool group;
  } cases[] = {
      {"number", "number", {}, {Kind::number}, false},
      {"image", "image", {}, {Kind::image}, false},
      {"video", "video", {}, {Kind::video}, false},
      {"audio", "audio", {}, {Kind::audio}, false},
      {"group_default_media", "group", {}, {Kind::image, Kind::video, Kind::audio}, true},
      {"group_accept_kept_with_repeats",
       "group",
       {Kind::image, Kind::image},
       {Kind::image, Kind::image},
       true},
      {"select_is_text", "select", {}, {Kind::text}, false},
      {"bool_is_text", "bool", {}, {Kind::text}, false},
      {"capitalised_is_text", "Image", {}, {Kind::text}, false},
  };
  for (const auto& c : cases) {
    // Built by hand instead of read from JSON, so port() is tested on exactly these fields.
    InputSpec spec;
    spec.key = "k";
    spec.type = c.type;
    spec.accept = c.accept;
    auto port = spec.port();
    EXPECT_EQ(port.kinds, c.kinds) << c.name;
    EXPECT_EQ(port.group, c.group) << c.name;
  }
}

TEST(TemplateNode, FirstExactMatch) {
  // Two nodes with the same id still read without an error, so the lookup has to settle which one
  // counts: the first in document order.
  auto t = read(R"({"nodes": [{"id": "a", "type": "first"}, {"id": "a", "type": "second"}]})");
  ASSERT_TRUE(t.ok());
  ASSERT_NE(t->node("a"), nullptr);
  EXPECT_EQ(t->node("a")->type, "first");
  // No match gives a null pointer, so callers must test it before use. Ids are compared with case,
  // and an empty id finds nothing here.
  EXPECT_EQ(t->node("A"), nullptr);
  EXPECT_EQ(t->node(""), nullptr);
}

}  // namespace
