/*
 * Feeds JSON texts to two readers, one building generic values and one building positioned
 * documents, and compares results, messages and written output exactly. Several tests run one text
 * through both, so a change of grammar or wording in one reader shows up unless the other changes
 * alike. Where expected results cannot be listed, as for random doubles and damaged texts, the
 * check is that writing and reading give the same value back. The tests share no state, and their
 * generators have fixed seeds, so a failure repeats on the next run.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>

#include "kavro_base/json.h"

namespace json = kavro_base::json;
using json::Type;
using json::Value;

namespace {

// The error text includes the position, so a column that shifts by one fails a case just as
// changed wording does.
struct SyntaxCase {
  const char* shows;
  std::string text;
  std::string error;
};

TEST(JsonRead, SyntaxErrorsNameTheFaultAndItsPosition) {
  const SyntaxCase cases[] = {
      {"empty text", "", "EOF while parsing a value at line 1 column 0"},
      {"only white space", "  \n ", "EOF while parsing a value at line 2 column 1"},
      {"unknown start of a value", "x", "expected value at line 1 column 1"},
      {"second value", "[1] x", "trailing characters at line 1 column 5"},
      {"two top-level values", "1 2", "trailing characters at line 1 column 3"},
      {"truncated null", "nul", "EOF while parsing a value at line 1 column 3"},
      {"misspelt null", "nulx", "expected ident at line 1 column 4"},
      {"misspelt true", "trUe", "expected ident at line 1 column 3"},
      {"open list", "[1,2", "EOF while parsing a list at line 1 column 4"},
      {"list missing a comma", "[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"list ends after a comma", "[1,", "EOF while parsing a value at line 1 column 3"},
      {"trailing comma in a list", "[1,]", "trailing comma at line 1 column 4"},
      {"comma first in a list", "[,1]", "expected value at line 1 column 2"},
      {"open object", "{", "EOF while parsing an object at line 1 column 1"},
      {"object ends after a name", "{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"name not a string", "{1:2}", "key must be a string at line 1 column 2"},
      {"missing colon", "{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"object missing a comma", "{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"object ends after a comma", "{\"a\":1,", "EOF while parsing a value at line 1 column 7"},
      {"trailing comma in an object", "{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"object ends after the colon", "{\"a\":", "EOF while parsing a value at line 1 column 5"},
      {"leading zero", "01", "invalid number at line 1 column 2"},
      {"minus alone", "-", "EOF while parsing a value at line 1 column 1"},
      {"minus before a letter", "-x", "invalid number at line 1 column 2"},
      {"point without digits at the end", "1.", "EOF while parsing a value at line 1 column 2"},
      {"point without digits", "1.x", "invalid number at line 1 column 3"},
      {"exponent without digits at the end", "1e+", "EOF while parsing a value at line 1 column 3"},
      {"exponent without digits", "[1ex]", "invalid number at line 1 column 4"},
      {"float beyond the double range", "[1e400]", "number out of range at line 1 column 6"},
      {"open string", "\"abc", "EOF while parsing a string at line 1 column 4"},
      {"unknown escape", "\"a\\x\"", "invalid escape at line 1 column 4"},
      {"short hex escape at the end", "\"\\u12\"", "EOF while parsing a string at line 1 column 6"},
      {"bad hex digits", "\"\\u12zz\"", "invalid escape at line 1 column 7"},
      {"trailing surrogate first", "\"\\uDC00\"",
       "lone leading surrogate in hex escape at line 1 column 7"},
      {"leading surrogate alone", "\"\\uD800\"", "unexpected end of hex escape at line 1 column 8"},
      {"leading surrogate before another escape", "\"\\uD800\\n\"",
       "unexpected end of hex escape at line 1 column 9"},
      {"leading surrogate before a non-surrogate", "\"\\uD800\\u0041\"",
       "lone leading surrogate in hex escape at line 1 column 13"},
      {"raw tab in a string", "\"a\tb\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"raw line feed in a string", "\"a\nb\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"invalid UTF-8 byte", "[\"a\xff\"]", "invalid unicode code point at line 1 column 5"},
      {"UTF-8 encoded surrogate", "\"\xed\xa0\x80\"",
       "invalid unicode code point at line 1 column 5"},
      {"overlong UTF-8", "\"\xc0\xaf\"", "invalid unicode code point at line 1 column 4"},
      {"fault on a later line", "{\n  \"a\": 1,\n  \"b\" 2\n}", "expected `:` at line 3 column 7"},
  };
  for (const auto& c : cases) {
    auto r = json::parse(c.text);
    // Stops the test if the parse succeeded, since error() is read next and has a meaning only for
    // a failed result.
    ASSERT_FALSE(r.ok()) << c.shows;
    EXPECT_EQ(r.error().message(), c.error) << c.shows;
    // The positioned reader finds the same syntax faults.
    auto d = json::Document::parse(c.text);
    ASSERT_FALSE(d.ok()) << c.shows;
    EXPECT_EQ(d.error().message(), c.error) << c.shows;
  }
}

// At most 127 containers may be open at once. The 128th opening bracket is refused when it is
// read, even if the text closes them all properly later.
TEST(JsonRead, NestingIsBoundedWithoutExhaustingTheStack) {
  std::string ok = std::string(127, '[') + std::string(127, ']');
  EXPECT_TRUE(json::parse(ok).ok());
  std::string deep = std::string(128, '[') + std::string(128, ']');
  EXPECT_EQ(json::parse(deep).error().message(), "recursion limit exceeded at line 1 column 128");
  std::string objects;
  // Each round adds five bytes, so 127 objects take 635 bytes and the brace that goes too deep is
  // byte 636. This shows that objects count towards the same limit as lists.
  for (int i = 0; i < 200; ++i) objects += "{\"a\":";
  EXPECT_EQ(json::parse(objects).error().message(),
            "recursion limit exceeded at line 1 column 636");
  // Far deeper than any stack could recurse.
  std::string huge(1'000'000, '[');
  // Column 128 in a text of a million brackets shows that reading ends at the limit and does not
  // first walk the rest of the input.
  EXPECT_EQ(json::parse(huge).error().message(), "recursion limit exceeded at line 1 column 128");
  EXPECT_FALSE(json::Document::parse(huge).ok());
}

// `written` is what json::write makes of the value and may differ from `text`: 1e3 comes back as
// 1000.0. The spelling is normalised, while the integer or float type is kept.
struct NumberCase {
  const char* shows;
  const char* text;
  Type type;
  const char* written;
};

// A number without fraction or exponent stays an integer while 64 bits hold it, unsigned from zero
// up and signed below. 18446744073709551615 is 2^64-1 and stays exact; one more turns into a float
// and loses its last digits. -0 becomes a float because an integer cannot carry that sign. A float
// too small for a double becomes zero with its sign kept, unlike one too large, which is an error.
TEST(JsonRead, NumbersKeepTheirFormThroughReadAndWrite) {
  const NumberCase cases[] = {
      {"integer", "2", Type::unsigned_integer, "2"},
      {"float with a fraction", "2.0", Type::floating, "2.0"},
      {"exponent makes a float", "1e3", Type::floating, "1000.0"},
      {"capital exponent", "1E2", Type::floating, "100.0"},
      {"negative integer", "-5", Type::signed_integer, "-5"},
      {"negative zero is a float", "-0", Type::floating, "-0.0"},
      {"negative zero float", "-0.0", Type::floating, "-0.0"},
      {"largest unsigned", "18446744073709551615", Type::unsigned_integer, "18446744073709551615"},
      {"beyond 64 bits becomes a float", "18446744073709551616", Type::floating,
       "1.8446744073709552e+19"},
      {"smallest signed", "-9223372036854775808", Type::signed_integer, "-9223372036854775808"},
      {"below the signed range becomes a float", "-9223372036854775809", Type::floating,
       "-9.223372036854776e+18"},
      {"underflow is zero", "1e-400", Type::floating, "0.0"},
      {"negative underflow is negative zero", "-1e-400", Type::floating, "-0.0"},
      {"1e16", "1e16", Type::floating, "1e+16"},
      {"1e-5", "0.00001", Type::floating, "0.00001"},
      {"1e-6", "0.000001", Type::floating, "1e-6"},
      {"1.5e-7", "1.5e-7", Type::floating, "1.5e-7"},
      {"digits either side", "123.45", Type::floating, "123.45"},
      {"subnormal", "5e-324", Type::floating, "5e-324"},
  };
  for (const auto& c : cases) {
    auto v = json::parse(c.text);
    ASSERT_TRUE(v.ok()) << c.shows << ": " << v.error().message();
    EXPECT_EQ(v->type(), c.type) << c.shows;
    // Whole floats are written with a trailing .0 or an exponent, so that reading them again does
    // not turn them into integers. The cases also fix where small numbers switch to exponent form:
    // 0.00001 stays as it is, 0.000001 becomes 1e-6.
    EXPECT_EQ(json::write(*v), c.written) << c.shows;
  }
}

// Random bit patterns reach the whole range of exponents, subnormals included, which evenly spread
// values would hardly touch. One generator runs through both exponent styles, so the second style
// gets different numbers from the first.
TEST(JsonRead, EveryFiniteDoubleSurvivesWriteAndRead) {
  std::mt19937_64 rng(20261213);
  for (auto style : {kavro_base::number::Exponent::with_sign, kavro_base::number::Exponent::bare}) {
    int tried = 0;
    while (tried < 200000) {
      double x = std::bit_cast<double>(rng());
      // JSON has no number form for NaN and the infinities. Skipping them before the count goes up
      // still leaves 200000 finite values for each style.
      if (!std::isfinite(x)) continue;
      ++tried;
      std::string text = json::write(Value(x), {.exponent = style});
      auto back = json::parse(text);
      ASSERT_TRUE(back.ok()) << text;
      ASSERT_TRUE(back->is_float()) << text;
      // Compares bits because == holds 0.0 and -0.0 equal and would miss a lost sign.
      ASSERT_EQ(std::bit_cast<std::uint64_t>(*back->as_f64()), std::bit_cast<std::uint64_t>(x))
          << text;
    }
  }
}

TEST(JsonRead, RepeatedMembersOfGenericObjectsKeepTheLaterOne) {
  auto v = json::parse(R"({"b":1,"a":2,"b":{"x":[3]},"a":null})");
  ASSERT_TRUE(v.ok());
  // Replacing a value does not depend on its type: b goes from a number to an object and a from a
  // number to null. A null member still counts, hence the size of 2.
  EXPECT_EQ(v->size(), 2u);
  EXPECT_TRUE((*v)["a"].is_null());
  EXPECT_EQ(*(*v)["b"]["x"][0].as_u64(), 3u);
  EXPECT_EQ(json::write(*v), R"({"a":null,"b":{"x":[3]}})");
  // The positioned document keeps both in source order; its generic value
  // keeps the later one.
  auto d = json::Document::parse(R"({"b":1,"a":2,"b":3})");
  ASSERT_TRUE(d.ok());
  std::string names;
  for (auto m : d->root().members()) names += std::string(m.name());
  EXPECT_EQ(names, "bab");
  EXPECT_EQ(json::write(d->root().to_value()), R"({"a":2,"b":3})");
}

// Both readers (generic values, positioned documents) share one grammar:
// on damaged texts they accept and reject alike, with the same message, and
// what they accept writes back to text that reads as the same value.
TEST(JsonRead, ReadersAgreeOnDamagedTexts) {
  const std::string base =
      R"({"a":[1,-2,3.5e-3,true,false,null,"x\"y\u00e9\ud83d\ude00"],"b":{"c":{},"d":[]},"e":"中","f":-0})";
  const char alphabet[] = "{}[]\",:\\u0123456789eE+-.tfnrlsa \n\t\x01\xff\xc3\xa9";
  ASSERT_TRUE(json::parse(base).ok());
  std::mt19937 rng(42);
  // Applies one to three edits per round, each of which overwrites, inserts or erases one byte.
  // Some results are still valid JSON, so both the accepting and the refusing path get exercised.
  for (int round = 0; round < 20000; ++round) {
    std::string s = base;
    for (int m = 1 + static_cast<int>(rng() % 3); m > 0; --m) {
      // The position may equal the size, which lets an insertion append at the end. Overwriting
      // and erasing have no byte there and do nothing.
      std::size_t pos = rng() % (s.size() + 1);
      // The array's size includes the terminating NUL of the literal; subtracting one keeps it out
      // of the choice.
      char c = alphabet[rng() % (sizeof(alphabet) - 1)];
      switch (rng() % 3) {
        case 0:
          if (pos < s.size()) s[pos] = c;
          break;
        case 1: s.insert(s.begin() + static_cast<std::ptrdiff_t>(pos), c); break;
        default:
          if (pos < s.size()) s.erase(pos, 1);
      }
    }
    auto value = json::parse(s);
    auto doc = json::Document::parse(s);
    ASSERT_EQ(value.ok(), doc.ok()) << s;
    if (!value.ok()) {
      ASSERT_EQ(value.error().message(), doc.error().message()) << s;
      continue;
    }
    std::string written = json::write(*value);
    // The comparison is with the written form and not with the source text, because writing
    // normalises: the -0 in the base text comes out as -0.0, for example.
    ASSERT_EQ(json::write(doc->root().to_value()), written) << s;
    ASSERT_EQ(json::write(MUST(json::parse(written))), written) << s;
  }
}

struct StringCase {
  const char* shows;
  std::string text;
  std::string value;
};

TEST(JsonRead, StringEscapesDecode) {
  const StringCase cases[] = {
      {"simple escapes", R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {"hex escape", R"("\u00e9\u4e2D")", "\xc3\xa9\xe4\xb8\xad"},
      {"surrogate pair", R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {"escaped NUL", R"("a\u0000b")", std::string("a\0b", 3)},
      {"raw UTF-8 kept", "\"\xe4\xb8\xad\xe6\x96\x87\"", "\xe4\xb8\xad\xe6\x96\x87"},
      {"raw DEL allowed", "\"\x7f\"", "\x7f"},
  };
  for (const auto& c : cases) {
    auto v = json::parse(c.text);
    ASSERT_TRUE(v.ok()) << c.shows << ": " << v.error().message();
    ASSERT_TRUE(v->is_string()) << c.shows;
    EXPECT_EQ(*v->as_string(), c.value) << c.shows;
    auto d = json::Document::parse(c.text);
    ASSERT_TRUE(d.ok()) << c.shows;
    EXPECT_EQ(d->root().string(), c.value) << c.shows;
  }
}

// Number accessors return nullopt where the stored number does not fit the asked type, such as -3
// as unsigned or 1.5 as an integer. An integer may be asked for as a double.
TEST(JsonRead, AccessorsOfGenericValues) {
  auto v = MUST(json::parse(R"({"n":-3,"u":3,"f":1.5,"s":"x","a":[true],"o":{}})"));
  EXPECT_EQ(v["n"].as_i64(), -3);
  EXPECT_EQ(v["n"].as_u64(), std::nullopt);
  EXPECT_EQ(v["u"].as_i64(), 3);
  EXPECT_EQ(v["u"].as_f64(), 3.0);
  EXPECT_EQ(v["f"].as_i64(), std::nullopt);
  EXPECT_EQ(v["f"].as_f64(), 1.5);
  EXPECT_EQ(*v["s"].as_string(), "x");
  EXPECT_EQ(v["a"][0].as_bool(), true);
  // An index past the end gives null and does not fail, and so does a name that is absent. Lookups
  // can therefore be chained without a check at each step.
  EXPECT_TRUE(v["a"][5].is_null());
  EXPECT_TRUE(v["missing"]["deeper"].is_null());
  EXPECT_TRUE(v["o"].is_object());
  // Unlike the index operator, find tells an absent member from one that holds null.
  EXPECT_EQ(v.find("zz"), nullptr);
  // The integer 2 and the float 2.0 are different values.
  EXPECT_NE(Value(2), Value(2.0));
  // Both are stored as unsigned integers, because a signed argument that is not negative takes the
  // unsigned type.
  EXPECT_EQ(Value(2), Value(2u));
  EXPECT_EQ(Value(-2).type(), Type::signed_integer);
  EXPECT_EQ(Value(2).type(), Type::unsigned_integer);
}

}  // namespace
