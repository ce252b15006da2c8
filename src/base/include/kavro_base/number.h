// Number texts: the shortest decimal digits that read back as the same
// 64-bit float, written positionally (plain decimal) or in the JSON float form.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kavro_base::number {

// The shortest digit string that reads back as |x| (x finite):
// |x| = 0.d1 d2 ... dn × 10^exponent, digits without leading or trailing
// zeros ("0" with exponent 1 for zero).
struct Digits {
  char digits[24];
  int count = 0;
  int exponent = 0;
  bool negative = false;
};
Digits shortest_digits(double x);

// Shortest round-trip digits without an exponent: 3, -12, 2.5, 1e21 as "1"
// and 21 zeros, 1e-7 as "0.0000001", 0.1 + 0.2 as "0.30000000000000004";
// negative zero "-0"; not-a-number "NaN"; infinities "inf" and "-inf".
std::string plain_decimal(double x);

// How the JSON float form writes an exponent.
enum class Exponent {
  with_sign,  // 1e+16, 1.5e-7
  bare,       // 1e16, 1.5e-7
};

// The JSON text of a float: shortest round-trip digits, positional with at
// least one fraction digit when 1e-5 <= |x| < 1e16 ("2.0", "0.00001",
// "123.45"), otherwise mantissa (a decimal point only with more than one
// digit), "e" and the exponent. Zero is "0.0", negative zero "-0.0".
// Not-a-number and the infinities give "NaN", "inf" and "-inf" (the JSON
// writer writes null for them instead).
std::string float_text(double x, Exponent exponent = Exponent::with_sign);
void append_float_text(std::string& out, double x, Exponent exponent = Exponent::with_sign);

}  // namespace kavro_base::number
