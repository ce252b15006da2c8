/*
 * Checks how validation derives dependencies from a template, orders its nodes by them and numbers
 * its ids. Wires and placeholder references form the dependencies, scope_order sorts one nesting
 * level, and topo_order covers the whole template with containers unfolded in place. In both
 * orders no value means the nodes cannot be ordered, while an empty list is a valid answer.
 * NodeIndex is tested on generated templates with repeated ids.
 */
#include <gtest/gtest.h>

#include "fixture.h"
#include "kavro_template/validate.h"
#include "node_index.h"

namespace {

using namespace kavro_template;
using fixture::tmpl;
using validate::Dep;
using Strings = std::vector<std::string>;
using Order = std::optional<Strings>;

// Of these placeholders only a.text names another existing node. The run input, names without a
// dot, the unknown ghost, a node's own id and the empty node name in .p add no dependency.
TEST(Deps, WiresThenParameterReferences) {
  auto t = tmpl(R"({"nodes": [
    {"id": "a", "type": "text_concat"},
    {"id": "b", "type": "text_concat", "params": {"format": "{{a.text}} {{input.topic}} {{index}} {{template}} {{text}} {{ghost.x}} {{b.text}}",
                                                    "z": ["{{a.text}}"], "n": 3}},
    {"id": "split", "type": "text_split", "params": {"by": "{{split.text}}", "x": "{{.p}}"}}],
    "edges": [{"from": ["a", "text"], "to": ["b", "a"]}, {"from": ["b", "text"], "to": ["b", "b"]}]})");
  EXPECT_EQ(validate::param_refs(t), (std::vector<Dep>{{"a", "b"}}));
  // Wires come first in recorded order, then references. Nothing is merged: a to b appears once
  // from each source, and a self-wire stays although a self-reference is dropped.
  EXPECT_EQ(validate::deps(t), (std::vector<Dep>{{"a", "b"}, {"b", "b"}, {"a", "b"}}));
}

// A wire into a container counts for the container on the level outside: a to x, with x in c, puts
// a before c although c is written first. Inside a container, wires from outside are ignored.
TEST(ScopeOrder, Cases) {
  struct Case {
    const char* name;
    const char* text;
    // No value sorts the nodes without a parent, an id the nodes inside that one. A plain node has
    // none inside, which gives an empty list.
    std::optional<std::string> scope;
    // No value means a cycle. Independent nodes keep document order, but successors follow their
    // edges: a wired to c, then to b, gives a, c, b. A wire and a reference between the same two
    // nodes must count as one dependency, or the target could wait for a second release.
    Order expected;
  } cases[] = {
      {"reverse_document_order",
       R"({"nodes": [{"id": "c", "type": "x"}, {"id": "b", "type": "x"}, {"id": "a", "type": "x"}],
           "edges": [{"from": ["a", "o"], "to": ["b", "i"]}, {"from": ["b", "o"], "to": ["c", "i"]}]})",
       std::nullopt, Strings{"a", "b", "c"}},
      {"independent_in_document_order",
       R"({"nodes": [{"id": "q", "type": "x"}, {"id": "p", "type": "x"}]})", std::nullopt,
       Strings{"q", "p"}},
      {"successors_in_recorded_order",
       R"({"nodes": [{"id": "a", "type": "x"}, {"id": "b", "type": "x"}, {"id": "c", "type": "x"}],
           "edges": [{"from": ["a", "o"], "to": ["c", "i"]}, {"from": ["a", "o"], "to": ["b", "i"]}]})",
       std::nullopt, Strings{"a", "c", "b"}},
      {"wire_and_reference_count_once",
       R"({"nodes": [{"id": "b", "type": "x", "params": {"p": "{{a.text}}"}}, {"id": "a", "type": "x"}, {"id": "c", "type": "x"}],
           "edges": [{"from": ["a", "o"], "to": ["b", "i"]}, {"from": ["c", "o"], "to": ["a", "i"]}]})",
       std::nullopt, Strings{"c", "a", "b"}},
      {"two_node_cycle",
       R"({"nodes": [{"id": "a", "type": "x"}, {"id": "b", "type": "x"}],
           "edges": [{"from": ["a", "o"], "to": ["b", "i"]}, {"from": ["b", "o"], "to": ["a", "i"]}]})",
       std::nullopt, std::nullopt},
      {"self_wire_not_a_cycle",
       R"({"nodes": [{"id": "a", "type": "x"}], "edges": [{"from": ["a", "o"], "to": ["a", "i"]}]})",
       std::nullopt, Strings{"a"}},
      {"wire_into_box_lifts_to_container",
       R"({"nodes": [{"id": "c", "type": "foreach"}, {"id": "x", "type": "x", "parent": "c"}, {"id": "a", "type": "x"}],
           "edges": [{"from": ["a", "o"], "to": ["x", "i"]}]})",
       std::nullopt, Strings{"a", "c"}},
      {"outside_source_ignored_inside",
       R"({"nodes": [{"id": "c", "type": "foreach"}, {"id": "y", "type": "x", "parent": "c"}, {"id": "x", "type": "x", "parent": "c"},
                     {"id": "a", "type": "x"}],
           "edges": [{"from": ["a", "o"], "to": ["y", "i"]}, {"from": ["x", "o"], "to": ["y", "i"]}]})",
       "c", Strings{"x", "y"}},
      {"inner_wires_ignored_at_top",
       R"({"nodes": [{"id": "c", "type": "foreach"}, {"id": "y", "type": "x", "parent": "c"}, {"id": "x", "type": "x", "parent": "c"}],
           "edges": [{"from": ["y", "o"], "to": ["x", "i"]}, {"from": ["x", "o"], "to": ["y", "i"]}]})",
       std::nullopt, Strings{"c"}},
      {"empty_scope", R"({"nodes": [{"id": "a", "type": "x"}]})", "a", Strings{}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(validate::scope_order(tmpl(c.text), c.scope), c.expected) << c.name;
}

// Each container is followed at once by its whole content, then by its successors. With a to c to
// b at the top and x, y inside c, the result is a, c, x, y, b.
TEST(TopoOrder, Cases) {
  struct Case {
    const char* name;
    const char* text;
    // No value covers more than cycles: a node that cannot be reached from the top, because its
    // parent is missing, is no container or sits in a parent cycle, voids the whole order instead
    // of being left out.
    Order expected;
  } cases[] = {
      {"container_between_two_nodes",
       R"({"nodes": [{"id": "b", "type": "x"}, {"id": "x", "type": "x", "parent": "c"}, {"id": "c", "type": "foreach"},
                     {"id": "y", "type": "x", "parent": "c"}, {"id": "a", "type": "x"}],
           "edges": [{"from": ["a", "o"], "to": ["c", "items"]}, {"from": ["c", "results"], "to": ["b", "i"]}]})",
       Strings{"a", "c", "x", "y", "b"}},
      {"nested_containers",
       R"({"nodes": [{"id": "o", "type": "foreach"}, {"id": "i", "type": "repeat", "parent": "o"},
                     {"id": "n", "type": "x", "parent": "i"}, {"id": "m", "type": "x", "parent": "o"}],
           "edges": [{"from": ["i", "results"], "to": ["m", "a"]}]})",
       Strings{"o", "i", "n", "m"}},
      {"cycle", R"({"nodes": [{"id": "a", "type": "x"}, {"id": "b", "type": "x"}],
           "edges": [{"from": ["a", "o"], "to": ["b", "i"]}, {"from": ["b", "o"], "to": ["a", "i"]}]})",
       std::nullopt},
      {"cycle_inside_container",
       R"({"nodes": [{"id": "c", "type": "foreach"}, {"id": "x", "type": "x", "parent": "c"}, {"id": "y", "type": "x", "parent": "c"}],
           "edges": [{"from": ["y", "o"], "to": ["x", "i"]}, {"from": ["x", "o"], "to": ["y", "i"]}]})",
       std::nullopt},
      {"unreached_node_missing_parent",
       R"({"nodes": [{"id": "a", "type": "x", "parent": "ghost"}]})", std::nullopt},
      {"parent_not_container",
       R"({"nodes": [{"id": "t", "type": "x"}, {"id": "a", "type": "x", "parent": "t"}]})",
       std::nullopt},
      {"parent_cycle",
       R"({"nodes": [{"id": "p", "type": "foreach", "parent": "q"}, {"id": "q", "type": "foreach", "parent": "p"}]})",
       std::nullopt},
      // Repeated ids may make a container a member of its own inside; the walk
      // must end.
      {"repeated_container_id",
       R"({"nodes": [{"id": "c", "type": "foreach"}, {"id": "c", "type": "foreach", "parent": "c"}]})",
       std::nullopt},
      {"empty_template", R"({})", Strings{}},
  };
  for (const auto& c : cases) EXPECT_EQ(validate::topo_order(tmpl(c.text)), c.expected) << c.name;
}

// The number comes from the digits at the end of the id. Without digits it is 1, but a written 0
// stays 0, and x007 gives 7.
TEST(InstanceNo, Cases) {
  struct Case {
    const char* text;
    // The largest 64-bit value must come back exact; twenty nines do not fit and fall back to 1.
    std::uint64_t n;
  } cases[] = {{"collect", 1},
               {"collect3", 3},
               {"items2", 2},
               {"a0", 0},
               {"x007", 7},
               {"", 1},
               {"item99999999999999999999", 1},
               {"n18446744073709551615", 18446744073709551615ull}};
  for (const auto& c : cases) EXPECT_EQ(validate::instance_no(c.text), c.n) << c.text;
}

}  // namespace

namespace kavro_template::detail {
namespace {

// Id numbers through the open-addressed table: document order, the first
// node of a repeated id, texts no node has (an empty one too), at sizes that
// leave the table nearly empty and that fill it to its limit.
TEST(NodeIndex, NumbersIdsInDocumentOrder) {
  for (const std::size_t ids : {0u, 1u, 4u, 5u, 3000u, 4096u}) {
    def::Template t;
    auto add = [&](std::size_t i) {
      def::Node n;
      n.id = "n" + std::to_string(i);
      n.type = "x";
      t.nodes.push_back(std::move(n));
    };
    for (std::size_t i = 0; i < ids; ++i) add(i);
    // With 5 ids, n0 to n4 take positions 0 to 4, then n0 and n3 come again at 5 and 6.
    for (std::size_t i = 0; i < ids; i += 3) add(i);  // every third id again, after the others
    // Built after the last push_back, because the index hands out pointers into t.nodes and a
    // growing vector may move its elements.
    const NodeIndex index(t);
    ASSERT_EQ(index.ids(), ids);
    for (std::size_t i = 0; i < ids; ++i) {
      const std::string id = "n" + std::to_string(i);
      ASSERT_EQ(index.id_of(id), i) << id;
      // Addresses are compared because a repeated node has equal fields and would pass a
      // comparison by content.
      EXPECT_EQ(&index.first(static_cast<Id>(i)), &t.nodes[i]);
      EXPECT_EQ(index.find(id), &t.nodes[i]);
      EXPECT_EQ(index.id_at(i), i);
    }
    // Repeat k sits at position ids + k and maps to the number of its first node: with 5 ids,
    // position 6 gives 3.
    for (std::size_t k = 0, i = 0; i < ids; i += 3, ++k) EXPECT_EQ(index.id_at(ids + k), i);
    for (const char* absent : {"", "n", "m0", "n-1", "n00"}) {
      EXPECT_EQ(index.id_of(absent), kNoId) << absent;
      EXPECT_EQ(index.find(absent), nullptr);
    }
    EXPECT_EQ(index.id_of("n" + std::to_string(ids)), kNoId);
  }
}

}  // namespace
}  // namespace kavro_template::detail
