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
  s += '\0';
  EXPECT_EQ(json::write(Value(s)),
            "\"\\\"\\\\/\\b\\f\\n\\r\\t\\u0001\\u001f\x7f \xc3\xa9\xe4\xb8\xad\\u0000\"");
}

TEST(JsonWrite, CompactObjectsInAscendingByteOrderOfNames) {
  Value v =
      Value::object({{"b", 1}, {"a", Value::array({true, nullptr})}, {"\xc3\xa9", 1}, {"B", 2.5}});
  EXPECT_EQ(json::write(v), "{\"B\":2.5,\"a\":[true,null],\"b\":1,\"\xc3\xa9\":1}");
  // Building the same object in another order gives the same text.
  Value w;
  w["\xc3\xa9"] = 1;
  w["a"] = Value::array({true, nullptr});
  w["B"] = 2.5;
  w["b"] = 1;
  EXPECT_EQ(json::write(w), json::write(v));
}

TEST(JsonWrite, NonFiniteFloatsAreNull) {
  Value v = Value::array({std::nan(""), std::numeric_limits<double>::infinity(),
                          -std::numeric_limits<double>::infinity(), 1e308 * 10});
  EXPECT_EQ(json::write(v), "[null,null,null,null]");
}

TEST(JsonWrite, ExponentStyleIsChosenPerWriter) {
  Value v =
      Value::object({{"big", 1e16}, {"small", 1e-6}, {"tiny", 1.5e-7}, {"mid", 5.0}, {"n", 5}});
  EXPECT_EQ(json::write(v), R"({"big":1e+16,"mid":5.0,"n":5,"small":1e-6,"tiny":1.5e-7})");
  EXPECT_EQ(json::write(v, {.exponent = kavro_base::number::Exponent::bare}),
            R"({"big":1e16,"mid":5.0,"n":5,"small":1e-6,"tiny":1.5e-7})");
}

TEST(JsonWrite, PrettyFormIndentsByTwoSpaces) {
  auto v = MUST(json::parse(R"({"b":[1,{}],"a":{"x":null,"y":"z"},"c":[],"d":{}})"));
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
