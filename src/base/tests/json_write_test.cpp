/*
 * Pins the exact text that the JSON writer gives for values built by hand or parsed from text.
 * Each test compares whole strings, so a change in escaping, member order, number form or
 * indentation shows up as a mismatch. Plain objects come out sorted by name, while in-order
 * objects keep the order of insertion and still compare equal to the sorted form. The event writer
 * at the end has no object to sort: the sequence of calls alone decides what it writes.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "kavro_base/json.h"

namespace json = kavro_base::json;
using json::Value;

namespace {

TEST(JsonWrite, StringsEscapeOnlyQuotesBackslashesAndControls) {
  std::string s = "\"\\/\b\f\n\r\t\x01\x1f\x7f \xc3\xa9\xe4\xb8\xad";
  // Appended separately because a NUL inside the literal would end the string when it is built
  // from a char pointer.
  s += '\0';
  EXPECT_EQ(json::write(Value(s)),
            "\"\\\"\\\\/\\b\\f\\n\\r\\t\\u0001\\u001f\x7f \xc3\xa9\xe4\xb8\xad\\u0000\"");
}

TEST(JsonWrite, CompactObjectsInAscendingByteOrderOfNames) {
  Value v =
      Value::object({{"b", 1}, {"a", Value::array({true, nullptr})}, {"\xc3\xa9", 1}, {"B", 2.5}});
  // Names compare as bytes: B is 0x42, a is 0x61, b is 0x62, and the accented name starts with
  // 0xc3, so it comes last.
  EXPECT_EQ(json::write(v), "{\"B\":2.5,\"a\":[true,null],\"b\":1,\"\xc3\xa9\":1}");
  // Building the same object in another order gives the same text.
  Value w;
  w["\xc3\xa9"] = 1;
  w["a"] = Value::array({true, nullptr});
  w["B"] = 2.5;
  w["b"] = 1;
  EXPECT_EQ(json::write(w), json::write(v));
}

// Objects made to keep their order write their members as given, also when
// read from text, and stay equal to the sorted form of the same members.
TEST(JsonWrite, ObjectsInOrderKeepTheirOrder) {
  // The repeated "b" keeps its first place but takes its last value, 3. The nested object is a
  // plain one, so it is still written sorted, y before z.
  Value v = json::Object::in_order(
      {{"b", 1}, {"a", 2}, {"b", 3}, {"c", Value::object({{"z", 1}, {"y", 2}})}});
  EXPECT_EQ(json::write(v), R"({"b":3,"a":2,"c":{"y":2,"z":1}})");
  // Equality looks at names and values, not at order, so the in-order object equals the sorted
  // one.
  EXPECT_EQ(v, MUST(json::parse(R"({"a":2,"b":3,"c":{"y":2,"z":1}})")));
  EXPECT_NE(v, MUST(json::parse(R"({"a":2,"b":4,"c":{"y":2,"z":1}})")));
  EXPECT_EQ(v["a"], Value(2));
  // In a sorted object "0" (0x30) would come first, which makes it a good probe for insertion
  // order.
  v["0"] = true;  // a new member goes last
  EXPECT_TRUE(v.as_object()->erase("a"));
  EXPECT_FALSE(v.as_object()->erase("a"));
  EXPECT_EQ(json::write(v), R"({"b":3,"c":{"y":2,"z":1},"0":true})");

  const char* text = R"({"token":"t","name":"n","kind":{"z":[{"y":1,"x":2}],"a":0},"name":"m"})";
  // Order is kept at every depth, also for the object inside the array, and the repeated "name" is
  // merged into its first place.
  auto kept = MUST(json::parse_in_order(text));
  EXPECT_EQ(json::write(kept), R"({"token":"t","name":"m","kind":{"z":[{"y":1,"x":2}],"a":0}})");
  EXPECT_EQ(json::write(MUST(json::parse(text))),
            R"({"kind":{"a":0,"z":[{"x":2,"y":1}]},"name":"m","token":"t"})");
  EXPECT_FALSE(json::parse_in_order(R"({"a":)").ok());
}

// A wide object read in order: 100,000 names, some repeated further on;
// each keeps its first place and takes its last value, as in a small one.
TEST(JsonWrite, AWideObjectInOrderKeepsItsOrderAndRepeats) {
  constexpr int kKeys = 100'000;
  std::string text = "{";
  // Names count down from k100000 to k1, so the text is not in sorted order, and name k(100000 -
  // i) holds the value i.
  for (int i = 0; i < kKeys; ++i)
    text += "\"k" + std::to_string(kKeys - i) + "\":" + std::to_string(i) + ",";
  // The repeats hit a name near the end, the very first one and the very last one. None of them
  // may add a member or move one.
  text += R"("k7":"seven","k100000":"first",)";
  text += R"("k1":{"b":1,"a":2}})";
  auto v = MUST(json::parse_in_order(text));
  const auto& members = *v.as_object();
  ASSERT_EQ(members.size(), static_cast<std::size_t>(kKeys));
  int i = 0;
  for (const auto& m : members) {
    ASSERT_EQ(m.name, "k" + std::to_string(kKeys - i)) << i;
    ++i;
  }
  EXPECT_EQ(v["k100000"], Value("first"));
  EXPECT_EQ(v["k7"], Value("seven"));
  // A name that was not repeated keeps its first value: k8 was written at i = 99992.
  EXPECT_EQ(v["k8"], Value(kKeys - 8));
  EXPECT_EQ(json::write(v["k1"]), R"({"b":1,"a":2})");
  // The same members as the sorted form of the text.
  EXPECT_EQ(v, MUST(json::parse(text)));
}

TEST(JsonWrite, NonFiniteFloatsAreNull) {
  // The last element overflows to infinity during the multiplication, so it is written like the
  // explicit infinities.
  Value v = Value::array({std::nan(""), std::numeric_limits<double>::infinity(),
                          -std::numeric_limits<double>::infinity(), 1e308 * 10});
  EXPECT_EQ(json::write(v), "[null,null,null,null]");
}

TEST(JsonWrite, ExponentStyleIsChosenPerWriter) {
  Value v =
      Value::object({{"big", 1e16}, {"small", 1e-6}, {"tiny", 1.5e-7}, {"mid", 5.0}, {"n", 5}});
  // The double 5.0 keeps its ".0" while the integer 5 has none, so the two kinds stay apart in the
  // text.
  EXPECT_EQ(json::write(v), R"({"big":1e+16,"mid":5.0,"n":5,"small":1e-6,"tiny":1.5e-7})");
  EXPECT_EQ(json::write(v, {.exponent = kavro_base::number::Exponent::bare}),
            R"({"big":1e16,"mid":5.0,"n":5,"small":1e-6,"tiny":1.5e-7})");
}

TEST(JsonWrite, PrettyFormIndentsByTwoSpaces) {
  auto v = MUST(json::parse(R"({"b":[1,{}],"a":{"x":null,"y":"z"},"c":[],"d":{}})"));
  // Empty arrays and objects stay on one line as [] and {} at any depth; only containers with
  // content are broken up.
  EXPECT_EQ(json::write(v, {.pretty = true}),
            "{\n"
            "  \"a\": {\n"
            "    \"x\": null,\n"
            "    \"y\": \"z\"\n"
            "  },\n"
            "  \"b\": [\n"
            "    1,\n"
            "    {}\n"
            "  ],\n"
            "  \"c\": [],\n"
            "  \"d\": {}\n"
            "}");
  EXPECT_EQ(json::write(Value::array(), {.pretty = true}), "[]");
  EXPECT_EQ(json::write(Value(3), {.pretty = true}), "3");
}

TEST(JsonWrite, EventWriterKeepsTheOrderItIsGiven) {
  auto build = [](bool pretty) {
    // Inside an object each value must follow its key, and each begin needs its matching end.
    // take() hands over the finished text.
    json::Writer w({.pretty = pretty});
    w.begin_object();
    w.key("z");
    w.begin_array();
    w.signed_integer(-1);
    w.unsigned_integer(2);
    w.floating(3.0);
    w.begin_object();
    w.end_object();
    w.end_array();
    w.key("a");
    // A complete Value can be placed between events; in the pretty form its members are indented
    // from the current depth.
    w.value(Value::object({{"k", "v"}}));
    w.key("n");
    w.null();
    w.end_object();
    return w.take();
  };
  EXPECT_EQ(build(false), R"({"z":[-1,2,3.0,{}],"a":{"k":"v"},"n":null})");
  EXPECT_EQ(build(true),
            "{\n"
            "  \"z\": [\n"
            "    -1,\n"
            "    2,\n"
            "    3.0,\n"
            "    {}\n"
            "  ],\n"
            "  \"a\": {\n"
            "    \"k\": \"v\"\n"
            "  },\n"
            "  \"n\": null\n"
            "}");
}

}  // namespace
