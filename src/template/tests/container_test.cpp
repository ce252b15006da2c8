/*
 * Checks the box-nesting helpers in `container` and the messages that `check` gives for badly
 * nested or badly wired templates. Templates are written as JSON, turned into a `def::Template` by
 * `tmpl`, and queried by node id. The first two tests work mainly on the tree in kNested, while
 * the last gives each row a template of its own. Lists of ids and of issues are compared as
 * vectors, so their order is part of what is checked.
 */
#include "kavro_template/container.h"

#include <gtest/gtest.h>

#include "fixture.h"

namespace {

using namespace kavro_template;
using container::Scope;
using fixture::tmpl;
using Strings = std::vector<std::string>;

// top: a, box (foreach) holding x and inner (repeat) holding y; side (foreach)
// holding z.
const char* kNested = R"({"nodes": [
  {"id": "a", "type": "text_concat"},
  {"id": "box", "type": "foreach"},
  {"id": "x", "type": "text_concat", "parent": "box"},
  {"id": "inner", "type": "repeat", "parent": "box"},
  {"id": "y", "type": "text_concat", "parent": "inner"},
  {"id": "side", "type": "foreach"},
  {"id": "z", "type": "text_concat", "parent": "side"}]})";

TEST(Container, Ancestors) {
  // The rows below keep pointers to these four locals, so they have to stay alive until the loop
  // at the end has run.
  auto nested = tmpl(kNested);
  auto missing = tmpl(R"({"nodes": [{"id": "a", "type": "x", "parent": "ghost"}]})");
  auto loop = tmpl(R"({"nodes": [{"id": "p", "type": "foreach", "parent": "q"},
                                  {"id": "q", "type": "foreach", "parent": "p"}]})");
  auto self = tmpl(R"({"nodes": [{"id": "s", "type": "foreach", "parent": "s"}]})");
  struct Case {
    const char* name;
    const def::Template* t;
    const char* id;
    // Nearest box first: y sits in inner, which sits in box, giving {"inner", "box"}. A parent id
    // without a node is still listed, and then the climb ends. A cycle ends when the starting id
    // comes round again: p goes to q, then back to p, giving {"q", "p"}.
    Strings expected;
  } cases[] = {
      {"top_level", &nested, "a", {}},
      {"two_deep", &nested, "y", {"inner", "box"}},
      {"unknown_node", &nested, "nobody", {}},
      {"missing_parent_listed", &missing, "a", {"ghost"}},
      {"parent_cycle_ends_with_self", &loop, "p", {"q", "p"}},
      {"own_parent", &self, "s", {"s"}},
  };
  for (const auto& c : cases) EXPECT_EQ(container::ancestors(*c.t, c.id), c.expected) << c.name;
}

TEST(Container, EnclosesLiftAndScopes) {
  auto t = tmpl(kNested);
  // std::nullopt stands for the top level, which encloses itself and the boxes, while no box
  // encloses it. Equal scopes count as enclosing, and depth does not matter: "box" encloses
  // "inner" one level down, but not the other way round.
  EXPECT_TRUE(container::encloses(t, std::nullopt, std::nullopt));
  EXPECT_TRUE(container::encloses(t, std::nullopt, Scope("inner")));
  EXPECT_FALSE(container::encloses(t, Scope("box"), std::nullopt));
  EXPECT_TRUE(container::encloses(t, Scope("box"), Scope("box")));
  EXPECT_TRUE(container::encloses(t, Scope("box"), Scope("inner")));
  EXPECT_FALSE(container::encloses(t, Scope("inner"), Scope("box")));
  EXPECT_FALSE(container::encloses(t, Scope("side"), Scope("inner")));

  // lift climbs from a node to the ancestor, or the node itself, that sits directly in the given
  // scope. From y, the top level is reached at box, scope "inner" at y and scope "box" at inner.
  // "side" is not on y's chain, so there is no answer.
  EXPECT_EQ(container::lift(t, "y", std::nullopt), "box");
  EXPECT_EQ(container::lift(t, "y", Scope("inner")), "y");
  EXPECT_EQ(container::lift(t, "y", Scope("box")), "inner");
  EXPECT_EQ(container::lift(t, "y", Scope("side")), std::nullopt);
  // An unknown id has no ancestors, just like a top-level node, so lift has to tell the two apart
  // instead of handing the id back.
  EXPECT_EQ(container::lift(t, "nobody", std::nullopt), std::nullopt);

  EXPECT_TRUE(container::is_container(t, "box"));
  EXPECT_FALSE(container::is_container(t, "x"));
  EXPECT_FALSE(container::is_container(t, "nobody"));

  // A container has ports on both sides of its border. "item" and "index" are read from inside, so
  // their scope is the box itself; "results" comes out in the scope around it, here the top level.
  // A plain node such as x has its ports in its parent's scope.
  EXPECT_EQ(container::scope_of_source(t, "box", "item"), Scope("box"));
  EXPECT_EQ(container::scope_of_source(t, "box", "results"), std::nullopt);
  EXPECT_EQ(container::scope_of_source(t, "inner", "index"), Scope("inner"));
  EXPECT_EQ(container::scope_of_source(t, "x", "text"), Scope("box"));
  // The same value as for the top level, so this result alone does not show that the node is
  // unknown.
  EXPECT_EQ(container::scope_of_source(t, "nobody", "text"), std::nullopt);
  // Targets mirror sources: "collect" takes wires from inside the box, "items" from the scope
  // around it.
  EXPECT_EQ(container::scope_of_target(t, "box", "collect"), Scope("box"));
  EXPECT_EQ(container::scope_of_target(t, "box", "items"), std::nullopt);
  // A numbered copy exists only when wired: unwired "collect2" is no inner input.
  EXPECT_EQ(container::scope_of_target(t, "box", "collect2"), std::nullopt);

  // True when the target lies deeper than the source: a is at the top and y is two boxes down.
  // box.item and x.a are both in scope "box", so no border is crossed, and x to a leads outwards.
  EXPECT_TRUE(container::enters_box(t, {"a", "text"}, {"y", "a"}));
  EXPECT_FALSE(container::enters_box(t, {"box", "item"}, {"x", "a"}));
  EXPECT_FALSE(container::enters_box(t, {"x", "text"}, {"a", "a"}));
}

TEST(ContainerCheck, Issues) {
  using Issues = std::vector<validate::Issue>;
  // A std::nullopt port marks an issue about the node as a whole; wiring issues name the port too.
  auto I = [](const char* node, std::optional<std::string> port, const char* message) {
    return validate::Issue{node, std::move(port), message};
  };
  const char* inside_out = "框里的结果要接到框右边的「收集」，从「结果」出去";
  struct Case {
    const char* name;
    const char* text;
    // Boxes in rows about other faults have "collect" wired, often straight from their own "item"
    // or "index", because an uncollected box would add an issue of its own. Wires may go inwards
    // through several borders, as a to deep does in "wires_fine". A bad wire is reported at its
    // target end, so x.text to y.a gives an issue on y, port "a".
    Issues expected;
  } cases[] = {
      {"missing_parent",
       R"({"nodes": [{"id": "a", "type": "text_concat", "parent": "ghost"}]})",
       {I("a", std::nullopt, "所在的框不存在")}},
      {"parent_cycle_reported_once_each",
       R"({"nodes": [{"id": "p", "type": "foreach", "parent": "q"}, {"id": "q", "type": "foreach", "parent": "p"}],
           "edges": [{"from": ["p", "item"], "to": ["p", "collect"]}, {"from": ["q", "item"], "to": ["q", "collect"]}]})",
       {I("p", std::nullopt, "框套成了一个圈"), I("q", std::nullopt, "框套成了一个圈")}},
      {"parent_not_container",
       R"({"nodes": [{"id": "t", "type": "text_concat"}, {"id": "s", "type": "start", "parent": "t"}]})",
       {I("s", std::nullopt, "只能放进遍历、循环的框里")}},
      {"start_end_in_box",
       R"({"nodes": [{"id": "b", "type": "foreach"}, {"id": "s", "type": "start", "parent": "b"},
                     {"id": "e", "type": "end", "parent": "b"}],
           "edges": [{"from": ["b", "item"], "to": ["b", "collect"]}]})",
       {I("s", std::nullopt, "开始、存进素材库不能放进框里"),
        I("e", std::nullopt, "开始、存进素材库不能放进框里")}},
      {"third_level_container",
       R"({"nodes": [{"id": "b1", "type": "foreach"}, {"id": "b2", "type": "repeat", "parent": "b1"},
                     {"id": "b3", "type": "foreach", "parent": "b2"}, {"id": "n", "type": "text_concat", "parent": "b3"}],
           "edges": [{"from": ["b1", "item"], "to": ["b1", "collect"]}, {"from": ["b2", "index"], "to": ["b2", "collect"]},
                     {"from": ["b3", "item"], "to": ["b3", "collect"]}]})",
       {I("b3", std::nullopt, "框最多套两层")}},
      {"no_edges_every_container_uncollected",
       R"({"nodes": [{"id": "b1", "type": "foreach"}, {"id": "b2", "type": "repeat"}]})",
       {I("b1", "collect", "框里的结果还没接到「收集」"),
        I("b2", "collect", "框里的结果还没接到「收集」")}},
      {"only_collect2_wired",
       R"({"nodes": [{"id": "b", "type": "foreach"}, {"id": "n", "type": "text_concat", "parent": "b"}],
           "edges": [{"from": ["n", "text"], "to": ["b", "collect2"]}]})",
       {I("b", "collect", "框里的结果还没接到「收集」")}},
      {"wires_fine",
       R"({"nodes": [{"id": "a", "type": "text_concat"}, {"id": "b", "type": "foreach"},
                     {"id": "n", "type": "text_concat", "parent": "b"}, {"id": "r", "type": "repeat", "parent": "b"},
                     {"id": "deep", "type": "text_concat", "parent": "r"}],
           "edges": [{"from": ["b", "item"], "to": ["n", "a"]}, {"from": ["n", "text"], "to": ["b", "collect"]},
                     {"from": ["a", "text"], "to": ["deep", "a"]}, {"from": ["deep", "text"], "to": ["r", "collect"]},
                     {"from": ["a", "text"], "to": ["b", "items"]}]})",
       {}},
      {"wire_out_of_box",
       R"({"nodes": [{"id": "a", "type": "text_concat"}, {"id": "b", "type": "foreach"},
                     {"id": "n", "type": "text_concat", "parent": "b"}],
           "edges": [{"from": ["n", "text"], "to": ["b", "collect"]}, {"from": ["n", "text"], "to": ["a", "b"]}]})",
       {I("a", "b", inside_out)}},
      {"wire_between_sibling_boxes",
       R"({"nodes": [{"id": "b1", "type": "foreach"}, {"id": "b2", "type": "foreach"},
                     {"id": "x", "type": "text_concat", "parent": "b1"}, {"id": "y", "type": "text_concat", "parent": "b2"}],
           "edges": [{"from": ["x", "text"], "to": ["b1", "collect"]}, {"from": ["y", "text"], "to": ["b2", "collect"]},
                     {"from": ["x", "text"], "to": ["y", "a"]}]})",
       {I("y", "a", "这条线跨了两个框")}},
  };
  // The whole list is compared, so an extra issue fails a row as surely as a lacking one.
  for (const auto& c : cases) EXPECT_EQ(container::check(tmpl(c.text)), c.expected) << c.name;
}

}  // namespace
