/*
 * Pins how doubles become text in two forms: a plain decimal that never has an exponent, and a
 * float form that switches to an exponent for very large and very small values. Both tests walk a
 * table and compare strings, which lets them check NaN and the sign of zero, where comparing
 * numbers would not help.
 */
#include "kavro_base/number.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

using kavro_base::number::Exponent;
using kavro_base::number::float_text;
using kavro_base::number::plain_decimal;

namespace {

struct PlainCase {
  const char* shows;
  double x;
  // A std::string rather than a char pointer, since the subnormal case assembles its text at run
  // time: 323 zeros and then a 5 put that digit in the 324th decimal place.
  std::string text;
};

TEST(Number, PlainDecimalNeverUsesAnExponent) {
  const double inf = std::numeric_limits<double>::infinity();
  const PlainCase cases[] = {
      {"small integer", 3, "3"},
      {"negative integer", -12, "-12"},
      {"fraction", 2.5, "2.5"},
      {"negative fraction", -2.5, "-2.5"},
      {"zero", 0.0, "0"},
      {"negative zero keeps its sign", -0.0, "-0"},
      {"largest integral below 1e15", 999999999999999.0, "999999999999999"},
      {"1e15", 1e15, "1000000000000000"},
      {"1e21 written out", 1e21, "1000000000000000000000"},
      {"1e-7 written out", 1e-7, "0.0000001"},
      {"shortest digits of 0.1 + 0.2", 0.1 + 0.2, "0.30000000000000004"},
      {"one tenth", 0.1, "0.1"},
      {"digits either side", 123.45, "123.45"},
      {"smallest subnormal", 5e-324, "0." + std::string(323, '0') + "5"},
      {"not a number", std::nan(""), "NaN"},
      {"plus infinity", inf, "inf"},
      {"minus infinity", -inf, "-inf"},
  };
  // The digits are the shortest that read back as the same double, so 0.1 stays "0.1" while 0.1 +
  // 0.2 needs 17 digits.
  for (const auto& c : cases) EXPECT_EQ(plain_decimal(c.x), c.text) << c.shows;
}

struct FloatCase {
  const char* shows;
  double x;
  // The two styles differ only for positive exponents: 1e16 gives "1e+16" here and "1e16" in the
  // bare style, while 1e-6 reads the same in both.
  const char* with_sign;
  const char* bare;
};

TEST(Number, FloatTextInBothExponentStyles) {
  // Positional form covers magnitudes from 1e-5 up to, but not including, 1e16. The rows on either
  // side of each limit hold that range in place: 9.99e-6 and 1e16 already take an exponent.
  const FloatCase cases[] = {
      {"integral float keeps .0", 2.0, "2.0", "2.0"},
      {"1e3 is positional", 1e3, "1000.0", "1000.0"},
      {"zero", 0.0, "0.0", "0.0"},
      {"negative zero", -0.0, "-0.0", "-0.0"},
      {"fraction", 123.45, "123.45", "123.45"},
      {"1e-5 is the smallest positional", 1e-5, "0.00001", "0.00001"},
      {"just below 1e-5", 9.99e-6, "9.99e-6", "9.99e-6"},
      {"1e-6 is exponent form", 1e-6, "1e-6", "1e-6"},
      {"mantissa with a point", 1.5e-7, "1.5e-7", "1.5e-7"},
      {"largest positional power", 1e15, "1000000000000000.0", "1000000000000000.0"},
      {"just below 1e16", 9999999999999998.0, "9999999999999998.0", "9999999999999998.0"},
      {"1e16 is exponent form", 1e16, "1e+16", "1e16"},
      {"negative large", -1.5e300, "-1.5e+300", "-1.5e300"},
      {"beyond 64-bit integers", 18446744073709551616.0, "1.8446744073709552e+19",
       "1.8446744073709552e19"},
      {"smallest subnormal", 5e-324, "5e-324", "5e-324"},
      {"largest double", 1.7976931348623157e308, "1.7976931348623157e+308",
       "1.7976931348623157e308"},
      {"negative small", -0.00001, "-0.00001", "-0.00001"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(float_text(c.x, Exponent::with_sign), c.with_sign) << c.shows;
    EXPECT_EQ(float_text(c.x, Exponent::bare), c.bare) << c.shows;
  }
}

}  // namespace
