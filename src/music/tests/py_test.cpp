/*
 * Checks helpers that treat JSON values as Python would: printing them, judging them true or
 * false, and listing integers in the order of a small Python set. The printing and truth helpers
 * meet in one function that gives empty text for a false value and the printed form for any other.
 * The set order depends on the order of insertion as well as on the values.
 */
#include "kavro_music/py.h"

#include <gtest/gtest.h>

#include <limits>

namespace py = kavro_music::py;
using Json = kavro_base::json::Value;

namespace {

TEST(Py, ReprOfValues) {
  struct Case {
    const char* what;
    Json value;
    // Whether the value sits inside a container: text is then quoted, while top-level text is
    // printed bare.
    bool nested;
    std::string text;
  } cases[] = {
      {"null", Json(), false, "None"},
      {"true", Json(true), false, "True"},
      {"false", Json(false), false, "False"},
      {"integer", Json(7), false, "7"},
      {"negative integer", Json(-12), false, "-12"},
      {"integral float", Json(7.0), false, "7.0"},
      {"negative integral float", Json(-2.0), false, "-2.0"},
      {"negative zero", Json(-0.0), false, "-0.0"},
      {"half", Json(0.5), false, "0.5"},
      {"tenth", Json(0.1), false, "0.1"},
      {"1e16 without exponent", Json(1e16), false, "10000000000000000"},
      {"small float without exponent", Json(1e-7), false, "0.0000001"},
      {"unsigned beyond the signed range", Json(18446744073709551615ull), false,
       "18446744073709552000"},
      {"largest signed", Json(9223372036854775807ull), false, "9223372036854775807"},
      {"top-level text", Json("1=C"), false, "1=C"},
      {"nested text", Json("1=C"), true, "'1=C'"},
      {"list", Json::array({"a", 1, true}), false, "['a', 1, True]"},
      {"object in key order", Json::object({{"b", 1.5}, {"a", Json()}}), false,
       "{'a': None, 'b': 1.5}"},
      {"nested list", Json::array({Json::array({}), Json::object()}), false, "[[], {}]"},
      {"not a number", Json(std::numeric_limits<double>::quiet_NaN()), false, "nan"},
  };
  // An unsigned value beyond the signed range is printed as a double, so its last digits are
  // rounded: 18446744073709551615 ends in 2000. Large floats such as 1e16 lose the .0 that 7.0
  // keeps.
  for (const auto& c : cases) EXPECT_EQ(py::repr(c.value, c.nested), c.text) << c.what;
}

TEST(Py, StrOrEmptyFollowsTruthiness) {
  Json falsy[] = {Json(),     Json(false), Json(0),       Json(0.0),
                  Json(-0.0), Json(""),    Json::array(), Json::object()};
  // A null pointer gives empty text, just as a false value does.
  EXPECT_EQ(py::str_or_empty(nullptr), "");
  for (const auto& v : falsy) {
    EXPECT_FALSE(py::truthy(v)) << py::repr(v);
    EXPECT_EQ(py::str_or_empty(&v), "") << py::repr(v);
  }
  // A list holding just 0 is true, because a list is judged by being non-empty and not by its
  // elements.
  Json t(true), s(" x "), n(2), l = Json::array({0});
  EXPECT_EQ(py::str_or_empty(&t), "True");
  EXPECT_EQ(py::str_or_empty(&s), " x ");
  EXPECT_EQ(py::str_or_empty(&n), "2");
  EXPECT_EQ(py::str_or_empty(&l), "[0]");
}

TEST(Py, SetOrder) {
  using V = std::vector<std::int32_t>;
  struct Case {
    const char* what;
    V in, out;
  } cases[] = {
      {"slots by value", {7, 4, 0, 4}, {0, 4, 7}},
      {"collision probes to the next slot", {8, 0}, {8, 0}},
      {"no collision", {0, 8}, {0, 8}},
      {"chained probes", {2, 10, 3}, {3, 2, 10}},
      {"probe wraps to slot 0", {11, 3, 7}, {3, 11, 7}},
      {"five values sort", {0, 4, 7, 11, 2}, {0, 2, 4, 7, 11}},
      {"a negative value sorts", {-1, 5}, {-1, 5}},
      {"one negative value", {-3, -3}, {-3}},
      {"large value perturbs the probe", {0, 64}, {0, 64}},
      {"empty", {}, {}},
  };
  // A value goes to slot value mod 8, and the slots are then read in order. If slot i is taken,
  // the next is (5 * i + 1 + perturb) mod 8, where perturb is the value shifted right by 5 bits.
  // For 2, 10, 3: 10 moves from slot 2 to 3, then 3 moves from slot 3 to 0, giving 3, 2, 10. For
  // 64 perturb is 2, so it lands in slot 3. The cases with five values or a negative one come out
  // ascending instead.
  for (const auto& c : cases) EXPECT_EQ(py::set_order(c.in), c.out) << c.what;
}

}  // namespace
