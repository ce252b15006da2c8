/*
 * Feeds small JSON templates to the validator and compares the complete, ordered list of issues it
 * returns. Most templates come from doc, which supplies a start node and an end node around the
 * parts a case cares about; the text then goes through fixture::tmpl to validate::validate inside
 * run. The cases move from document-level checks to nodes and wires, reachability of the end node,
 * the shape of values on wires, and parameters with their {{...}} slots. Issue text and order are
 * part of the expected result, so rewording a message or reordering checks in the validator fails
 * these tests.
 */
#include "kavro_template/validate.h"

#include <gtest/gtest.h>

#include "fixture.h"

namespace {

using namespace kavro_template;
using validate::Issue;
using Issues = std::vector<Issue>;

// A template named "t" with a start node "s", an end node "e" and the given
// inputs, further nodes and wires.
std::string doc(std::string inputs, std::string nodes, std::string edges) {
  // The edges argument is wrapped in one pair of brackets here, so a caller passes the inside of
  // the first wire and joins further wires with "]], [[". For example ["s", "v"], ["e", "items"]
  // becomes one wire from port v of s to port items of e. Nodes are passed without a leading
  // comma, and an empty string for nodes or edges adds nothing, which keeps the JSON well formed.
  return R"({"name": "t", "inputs": [)" + inputs +
         R"(], "nodes": [{"id": "s", "type": "start"}, {"id": "e", "type": "end"})" +
         (nodes.empty() ? "" : ", " + nodes) + R"(], "edges": [)" +
         (edges.empty() ? "" : "[" + edges + "]") + "]}";
}

// The three helpers differ in how precisely an issue is located. This one leaves node and port
// unset, which is not equal to an issue holding empty strings there.
Issue general(const char* message) {
  return Issue{std::nullopt, std::nullopt, message};
}
Issue at(const char* node, const char* message) {
  return Issue{node, std::nullopt, message};
}
Issue at_port(const char* node, const char* port, const char* message) {
  return Issue{node, port, message};
}

// An input's key doubles as an output port of the start node, so this input is wired as ["s",
// "v"].
constexpr const char* kVideo = R"({"key": "v", "type": "video"})";
// The label matters to message text: an input with a label is named by it in messages, and one
// without is named by its key.
constexpr const char* kTopic = R"({"key": "topic", "type": "text", "label": "主题"})";
// A group is one value with several members. Wired to a port that takes a single item, it makes
// the receiving node run once per member, which the shape and reference cases rely on.
constexpr const char* kPics = R"({"key": "pics", "type": "group"})";
constexpr const char* kNotToEnd = "这个节点没连到「存进素材库」，产出用不上";

struct Case {
  const char* name;
  std::string text;
  Issues expected;
};

// A mismatch is reported under the case name and the loop goes on, so one run shows every failing
// case in the table.
void run(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    // The vectors are compared in order and in full: a missing issue, an extra one or a swapped
    // pair fails the case.
    EXPECT_EQ(validate::validate(fixture::tmpl(c.text)), c.expected) << c.name;
  }
}

// Shows which document problems stop validation at once and which are gathered together.
TEST(Validate, DocumentAndInputs) {
  // A wrong format or a newer version is reported alone, although those documents also have a
  // blank name and an unknown node type. The format comparison is exact, so one trailing space is
  // enough to refuse it, while a missing format member passes. Later problems accumulate: a blank
  // name and a wire from a missing node give two issues. Keys are trimmed before they are
  // compared, so "topic" and " topic " collide. The source "text_models" is refused on the text
  // input here, yet the parameter cases accept it on a select; likewise "web" is reported for an
  // image but not for a text input.
  run({
      {"valid_minimal", doc(kVideo, "", R"(["s", "v"], ["e", "items"])"), {}},
      {"format_alone",
       R"({"format": "kavro.template ", "version": 9, "name": "", "nodes": [{"id": "x", "type": "?"}]})",
       {general("不是创作流文件（format 是「kavro.template 」）")}},
      {"newer_version_alone",
       R"({"version": 2, "name": "", "nodes": [{"id": "x", "type": "?"}]})",
       {general("这个创作流来自更新的版本，请先升级客户端")}},
      {"no_format_member_passes",
       R"({"name": "t", "nodes": [{"id": "s", "type": "start"}, {"id": "e", "type": "end"}],
          "inputs": [{"key": "v", "type": "video"}], "edges": [[["s", "v"], ["e", "items"]]]})",
       {}},
      {"blank_name_and_missing_node",
       R"({"name": " ", "nodes": [{"id": "s", "type": "start"}, {"id": "e", "type": "end"}],
           "edges": [[["ghost", "x"], ["e", "items"]]]})",
       {general("创作流还没有名字"), general("有连线接到了不存在的节点")}},
      {"repeated_trimmed_key",
       doc(R"({"key": "topic", "type": "text"}, {"key": " topic ", "type": "text"}, )" +
               std::string(kVideo),
           "", R"(["s", "v"], ["e", "items"])"),
       {general("输入键名「topic」重复了")}},
      {"key_characters_use_label",
       doc(R"({"key": "主题", "label": "主题", "type": "text"}, {"key": "", "label": "标签", "type": "text"}, )" +
               std::string(kVideo),
           "", R"(["s", "v"], ["e", "items"])"),
       {general("输入「主题」的键名只能用字母、数字、下划线"),
        general("输入「标签」的键名只能用字母、数字、下划线")}},
      {"input_checks_all_made",
       doc(R"({"key": "voice", "type": "select", "options_from": "voices"},
              {"key": "t", "type": "text", "options_from": "text_models", "source": "web"},
              {"key": "sel", "type": "select"},
              {"key": "odd", "type": "pdf"},
              {"key": "m", "type": "image", "source": "web"},
              {"key": "ok", "type": "group", "source": "both"}, )" +
               std::string(kVideo),
           "", R"(["s", "v"], ["e", "items"])"),
       {general("输入「voice」的选项来源「voices」不认识"),
        general("输入「t」的选项来源「text_models」不认识"),
        general("输入「sel」是选项，还没有选项"), general("输入「odd」的类型「pdf」不认识"),
        general("输入「m」的来源「web」不认识")}},
  });
}

// Covers identity, number and wiring of nodes, with repeated faults reported once where one
// message says enough.
TEST(Validate, NodesAndWires) {
  // A node of unknown type does not count as existing for wires, so the wire into it yields a
  // second issue. Three start nodes give one issue, and so do three copies of one wire. A document
  // with only a name is still read, its absent lists counting as empty, and both end points are
  // reported missing. The collect port takes a single wire, whereas items of the end node accepts
  // several, as the shape cases show. In the bad port case the output side and the input side have
  // separate messages, each placed on the node that lacks the port.
  run({
      {"unknown_type_and_its_wire",
       doc(kTopic, R"({"id": "u", "type": "mystery"})", R"(["s", "topic"], ["u", "x"])"),
       {at("u", "不认识的节点「mystery」"), general("有连线接到了不存在的节点")}},
      {"repeated_id",
       doc(kVideo, R"({"id": "e", "type": "end"})", R"(["s", "v"], ["e", "items"])"),
       {at("e", "节点 id 重复了")}},
      {"two_starts_one_issue",
       doc(kVideo, R"({"id": "s2", "type": "start"}, {"id": "s3", "type": "start"})",
           R"(["s", "v"], ["e", "items"])"),
       {general("只能有一个开始节点")}},
      {"no_start_no_end",
       R"({"name": "t"})",
       {general("还没有开始节点"), general("还没有「存进素材库」节点，运行完没有产出")}},
      {"bad_ports",
       doc(kVideo, R"({"id": "c", "type": "cut"})",
           R"(["s", "nope"], ["c", "video"]], [["c", "video"], ["c", "bogus"]], [["c", "video"], ["e", "items"])"),
       {at_port("s", "nope", "「开始」没有输出端口「nope」"),
        at_port("c", "bogus", "「截取」没有输入端口「bogus」")}},
      {"same_wire_three_times",
       doc(kVideo, "",
           R"(["s", "v"], ["e", "items"]], [["s", "v"], ["e", "items"]], [["s", "v"], ["e", "items"])"),
       {at_port("e", "items", "同一条线接了两次")}},
      {"two_wires_into_collect",
       doc(kTopic,
           R"({"id": "b", "type": "repeat"}, {"id": "x", "type": "text_concat", "parent": "b"},
              {"id": "y", "type": "text_concat", "parent": "b"})",
           R"(["x", "text"], ["b", "collect"]], [["y", "text"], ["b", "collect"]], [["b", "results"], ["e", "items"])"),
       {at_port("b", "collect", "「收集」只能接一条线")}},
      {"cycle_alone",
       doc(kTopic,
           R"({"id": "a", "type": "rewrite", "params": {"prompt": "x"}}, {"id": "b", "type": "rewrite", "params": {"prompt": "x"}})",
           R"(["a", "text"], ["b", "text"]], [["b", "text"], ["a", "text"]], [["a", "text"], ["e", "title"]], [["b", "text"], ["e", "items"])"),
       {general("连线绕成了一个圈")}},
  });
}

// A node whose output never arrives at the end node is reported, and the path may run through more
// than wires.
TEST(Validate, ReachingAnEndNode) {
  // In the first case outline has no outgoing wire; the slot {{outline.text}} in the prompt of
  // film is its link, and film is wired to the end. In the second, d reaches the end by way of r,
  // the collect port of its container b and then the results port of b, so the walk has to cross
  // the container border. Node x has its input wired but its output unused, which is what gets
  // reported.
  run({
      {"reference_counts_as_link",
       doc(R"({"key": "v", "type": "video"}, {"key": "topic", "type": "text"})",
           R"({"id": "outline", "type": "rewrite", "params": {"prompt": "大纲"}},
              {"id": "film", "type": "ai_video", "params": {"prompt": "按 {{outline.text}} 拍"}})",
           R"(["s", "topic"], ["outline", "text"]], [["film", "video"], ["e", "items"])"),
       {}},
      {"container_chain_connected",
       doc(kPics,
           R"({"id": "b", "type": "foreach"}, {"id": "d", "type": "describe_image", "parent": "b"},
              {"id": "r", "type": "rewrite", "parent": "b", "params": {"prompt": "改"}})",
           R"(["s", "pics"], ["b", "items"]], [["b", "item"], ["d", "image"]], [["d", "text"], ["r", "text"]],
              [["r", "text"], ["b", "collect"]], [["b", "results"], ["e", "title"]], [["s", "pics"], ["e", "items"])"),
       {}},
      {"dangling_node",
       doc(kVideo, R"({"id": "x", "type": "extract_audio"})",
           R"(["s", "v"], ["x", "video"]], [["s", "v"], ["e", "items"])"),
       {at("x", kNotToEnd)}},
  });
}

// Checks kind and nesting of the value on a wire: a single item, a group, a series of items, or a
// series of groups.
TEST(Validate, ScopeWireShapes) {
  // A series of videos may enter a single-item port, since the node then runs per item and its
  // output becomes a series. One level can be spread this way: a series of groups still leaves a
  // whole group for describe_image, which is refused. The same series suits pick_nth, which takes
  // one group per run, and merge, which flattens it into one group. That is also why, with rp2
  // feeding both merge and shuffle, shuffle's result is refused at the end node and merge's is
  // not. The two wires leaving rp2 share one issue.
  run({
      {"kind_mismatch",
       doc(kVideo, R"({"id": "c", "type": "cut"}, {"id": "d", "type": "describe_image"})",
           R"(["s", "v"], ["c", "video"]], [["c", "video"], ["d", "image"]], [["d", "text"], ["e", "title"]], [["c", "video"], ["e", "items"])"),
       {at_port("d", "image", "「图片」收不了视频")}},
      {"series_of_groups_into_single",
       doc(kPics, R"({"id": "rp", "type": "random_pick"}, {"id": "d", "type": "describe_image"})",
           R"(["s", "pics"], ["rp", "items"]], [["rp", "groups"], ["d", "image"]], [["d", "text"], ["e", "title"]], [["s", "pics"], ["e", "items"])"),
       {at_port("d", "image", "「图片」要单个素材，接进来的是一串素材组")}},
      {"series_of_groups_into_group_and_flatten",
       doc(kPics,
           R"({"id": "rp", "type": "random_pick"}, {"id": "pn", "type": "pick_nth"}, {"id": "m", "type": "merge"})",
           R"(["s", "pics"], ["rp", "items"]], [["rp", "groups"], ["pn", "items"]], [["rp", "groups"], ["m", "items"]],
              [["pn", "item"], ["e", "items"]], [["m", "group"], ["e", "items"])"),
       {}},
      {"per_item_series_into_box",
       doc(kVideo,
           R"({"id": "ss", "type": "split_shots"}, {"id": "uv", "type": "understand_video"},
              {"id": "b", "type": "foreach"}, {"id": "tc", "type": "text_concat", "parent": "b"})",
           R"(["s", "v"], ["ss", "video"]], [["ss", "shots"], ["uv", "video"]], [["ss", "shots"], ["b", "items"]],
              [["uv", "text"], ["tc", "a"]], [["tc", "text"], ["b", "collect"]], [["b", "results"], ["e", "text"]],
              [["ss", "shots"], ["e", "items"])"),
       {at_port("tc", "a", "框外接进框里的只能是单个值或一组，一串要先收成一组")}},
      {"required_input_unwired",
       doc(kVideo, R"({"id": "d", "type": "describe_image"})",
           R"(["d", "text"], ["e", "title"]], [["s", "v"], ["e", "items"])"),
       {at_port("d", "image", "「图片」还没接上")}},
      {"required_input_replaced_by_param",
       doc(kVideo, R"({"id": "d", "type": "describe_image", "params": {"image": " "}})",
           R"(["d", "text"], ["e", "text"]], [["s", "v"], ["e", "items"])"),
       {at_port("d", "image", "「图片」还没接上")}},
      {"box_per_group_collects_group",
       doc(kPics,
           R"({"id": "rp", "type": "random_pick"}, {"id": "b", "type": "foreach"}, {"id": "sh", "type": "shuffle", "parent": "b"})",
           R"(["s", "pics"], ["rp", "items"]], [["rp", "groups"], ["b", "items"]], [["b", "item"], ["sh", "items"]],
              [["sh", "group"], ["b", "collect"]], [["b", "results"], ["e", "items"])"),
       {at_port("b", "collect",
                "框在逐组跑，「收集」每一遍又收到一组，收不下来；先在框里收成单个的"),
        at_port("e", "items", "「成品」要单个素材，接进来的是一串素材组")}},
      {"many_output_of_per_item_node_once",
       doc(kPics, R"({"id": "rp1", "type": "random_pick"}, {"id": "rp2", "type": "random_pick"},
                     {"id": "m", "type": "merge"}, {"id": "sh", "type": "shuffle"})",
           R"(["s", "pics"], ["rp1", "items"]], [["rp1", "groups"], ["rp2", "items"]], [["rp2", "groups"], ["m", "items"]],
              [["rp2", "groups"], ["sh", "items"]], [["m", "group"], ["e", "items"]], [["sh", "group"], ["e", "items"])"),
       {at_port("rp2", "groups", "「随机抽取」已经在逐项执行，「抽出的几组」不能再往外接"),
        at_port("e", "items", "「成品」要单个素材，接进来的是一串素材组")}},
      // A group at the condition input is one condition: the node does not
      // run per member, so its series output may leave it.
      {"group_at_when_is_one_condition",
       doc(kPics, R"({"id": "rp", "type": "random_pick"}, {"id": "pn", "type": "pick_nth"})",
           R"(["s", "pics"], ["rp", "items"]], [["s", "pics"], ["rp", "when"]], [["rp", "groups"], ["pn", "items"]],
              [["pn", "item"], ["e", "items"])"),
       {}},
      // A series at the condition input still runs the node per item.
      {"series_at_when_runs_per_item",
       doc(kPics, R"({"id": "c", "type": "if"}, {"id": "rp", "type": "random_pick"}, {"id": "pn", "type": "pick_nth"})",
           R"(["s", "pics"], ["c", "value"]], [["s", "pics"], ["rp", "items"]], [["c", "yes"], ["rp", "when"]],
              [["rp", "groups"], ["pn", "items"]], [["pn", "item"], ["e", "items"])"),
       {at_port("rp", "groups", "「随机抽取」已经在逐项执行，「抽出的几组」不能再往外接")}},
  });
}

// The builders below keep the rest of the document valid, so an issue can come only from the
// parameter being tried.
TEST(Validate, Parameters) {
  // The text of times is pasted into the JSON unquoted, so the caller picks its type: 0 is a
  // number out of range, while "0" with its quotes is a string and passes. The upper bound is
  // inclusive: 100 passes and 101 does not.
  auto rep = [](const char* times) {
    return doc(
        kTopic,
        std::string(R"({"id": "r", "type": "repeat", "params": {"times": )") + times +
            R"(}}, {"id": "x", "type": "pick_nth", "parent": "r"})",
        R"(["r", "items"], ["x", "items"]], [["x", "item"], ["r", "collect"]], [["r", "results"], ["e", "items"])");
  };
  // Here params is a whole JSON object, and extra_inputs has to begin with a comma because it is
  // appended directly after the topic input.
  auto img = [](const char* params, const char* extra_inputs = "") {
    return doc(std::string(kTopic) + extra_inputs,
               std::string(R"({"id": "ai", "type": "ai_image", "params": )") + params + "}",
               R"(["ai", "images"], ["e", "items"])");
  };
  // The option auto is not among the choices of the ratio parameter, and 1:1 is. Binding ratio to
  // this input therefore passes only when the slot itself supplies auto as its fallback, as in
  // {{input.r|auto}}.
  const char* style_select =
      R"(, {"key": "r", "label": "风格", "type": "select", "options": ["auto", "1:1"]})";
  // This select has no options of its own but names a list. Binding it to text_model passes
  // because both use the same list, and binding it to image_model fails.
  const char* model_select =
      R"(, {"key": "m", "label": "模型", "type": "select", "options_from": "text_models"})";
  // The cut parameter takes no slots, so {{input.a}} and the undeclared {{input.b}} get the same
  // message without a name lookup. In prompts the names are resolved: a video port is refused, and
  // a value inside a box can't be read from outside it, though top may be declared after the node
  // using it. In {{input.topic|x|auto}} only x is reported, since auto is accepted after the first
  // alternative; alone or in front it is unknown. A required parameter counts as unfilled when
  // missing, null or blank, but the number 0 fills it.
  run({
      {"times_zero", rep("0"), {at("r", "「次数」超出范围")}},
      {"times_hundred", rep("100"), {}},
      {"times_101", rep("101"), {at("r", "「次数」超出范围")}},
      {"times_string_zero", rep(R"("0")"), {}},
      {"slots_in_untemplated",
       doc(std::string(kVideo) + R"(, {"key": "a", "type": "text"})",
           R"({"id": "c", "type": "cut", "params": {"at": "{{input.a}} {{input.b}}"}})",
           R"(["s", "v"], ["c", "video"]], [["c", "video"], ["e", "items"])"),
       {at("c", "「起点（秒）」不能写 {{input.a}}"), at("c", "「起点（秒）」不能写 {{input.b}}")}},
      {"names_checked",
       doc(std::string(kTopic) + "," + kVideo,
           R"({"id": "c", "type": "cut"},
              {"id": "ai", "type": "ai_image", "params": {"prompt": "{{index}}{{template}}{{input.nope}}{{c.nope}}{{c.video}}{{refs}}{{bogus}}"}})",
           R"(["s", "v"], ["c", "video"]], [["c", "video"], ["e", "items"]], [["ai", "images"], ["e", "items"])"),
       {at("ai", "「要求」里的 {{input.nope}}：没有这个输入"),
        at("ai", "「要求」里的 {{c.nope}}：找不到这个上游端口（要在本节点之前）"),
        at("ai", "「要求」里的 {{c.video}}：只能引用文本或数字"),
        at("ai", "「要求」里的 {{bogus}}：认不出")}},
      {"references_across_frames",
       doc(std::string(kPics) + "," + kTopic,
           R"({"id": "d", "type": "describe_image"}, {"id": "b", "type": "foreach"},
              {"id": "inner", "type": "ai_image", "parent": "b", "params": {"prompt": "{{d.text}}"}},
              {"id": "ok", "type": "ai_image", "parent": "b", "params": {"prompt": "{{top.text}} {{b.index}}"}},
              {"id": "top", "type": "ai_image", "params": {"prompt": "x"}},
              {"id": "late", "type": "ai_image", "params": {"prompt": "{{inner.text}}"}})",
           R"(["s", "pics"], ["d", "image"]], [["s", "pics"], ["b", "items"]], [["inner", "text"], ["b", "collect"]],
              [["ok", "text"], ["b", "collect2"]], [["b", "results"], ["e", "text"]], [["top", "text"], ["e", "title"]],
              [["late", "images"], ["e", "items"])"),
       {at("inner", "「要求」里的 {{d.text}}：外层的一串不能在框里引用，要先收成一组"),
        at("late", "「要求」里的 {{inner.text}}：框里的值只能在框里引用")}},
      {"select_choice_by_value",
       img(R"({"prompt": "p", "ratio": "2:1"})"),
       {at("ai", "「比例」没有「2:1」这个选项")}},
      {"select_empty_and_label_text",
       img(R"({"prompt": "p", "ratio": "", "visual": "自动"})"),
       {at("ai", "「画面」没有「自动」这个选项")}},
      {"bool_bound_to_text_input",
       doc(kTopic,
           R"({"id": "v", "type": "ai_video", "params": {"prompt": "p", "audio": "{{input.topic}}"}},
                      {"id": "v2", "type": "ai_video", "params": {"prompt": "p", "audio": "{{input.topic}} x"}})",
           R"(["v", "video"], ["e", "items"]], [["v2", "video"], ["e", "items"])"),
       {at("v", "「带声音」只能接开关类的输入"), at("v2", "「带声音」只能选开始节点的一个输入")}},
      {"fallback_word_only_after_first_alternative",
       img(R"({"prompt": "{{input.topic|自动}} {{input.topic|x|auto}} {{auto}} {{自动|input.topic}}"})"),
       {at("ai", "「要求」里的 {{x}}：认不出"), at("ai", "「要求」里的 {{auto}}：认不出"),
        at("ai", "「要求」里的 {{自动}}：认不出")}},
      {"select_bound_with_fallback",
       img(R"({"prompt": "p", "ratio": "{{input.r|auto}}"})", style_select),
       {}},
      {"select_bound_without_fallback",
       img(R"({"prompt": "p", "ratio": "{{input.r}}"})", style_select),
       {at("ai", "「比例」接的输入「风格」里有它没有的选项：auto")}},
      {"select_bound_to_text_input", img(R"({"prompt": "p", "ratio": "{{input.topic}}"})"), {}},
      {"select_bound_to_number_input",
       img(R"({"prompt": "p", "ratio": "{{input.n}}"})", R"(, {"key": "n", "type": "number"})"),
       {at("ai", "「比例」只能接下拉或文本类的输入")}},
      {"select_bound_lists_differ",
       img(R"({"prompt": "p", "image_model": "{{input.m}}"})", model_select),
       {at("ai", "「图片模型」接的输入「模型」的选项和它的对不上")}},
      {"select_bound_lists_equal",
       img(R"({"prompt": "p", "text_model": "{{input.m}}"})", model_select),
       {}},
      {"required_blank", img(R"({"prompt": "   "})"), {at("ai", "「要求」还没填")}},
      {"required_null_without_default", img(R"({"prompt": null})"), {at("ai", "「要求」还没填")}},
      {"required_missing", img(R"({})"), {at("ai", "「要求」还没填")}},
      {"required_number_counts_filled", img(R"({"prompt": 0})"), {}},
  });
}

// Repeats need not be adjacent: five entries shrink to two, in order of first appearance.
TEST(Validate, Dedup) {
  // The two differ in the port alone, so the test fails if equality or dedup ignores it.
  Issue a{"n", "p", "m"}, b{"n", std::nullopt, "m"};
  EXPECT_EQ(validate::dedup({a, b, a, b, a}), (Issues{a, b}));
  // The builder accepts plain strings as well as optionals, and both forms must equal the directly
  // built issue.
  EXPECT_EQ(validate::issue(std::string("n"), std::string("p"), std::string("m")), a);
  EXPECT_EQ(validate::issue(std::optional<std::string>("n"), std::nullopt, "m"), b);
}

}  // namespace
