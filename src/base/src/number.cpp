/*
 * Turns doubles into decimal text that uses the fewest digits that read back as the same value.
 * shortest_digits splits a number into sign, digits and a power of ten, and the two formatters lay
 * those parts out. NaN, infinities and zero are handled before that, since their digits carry no
 * usable value.
 */
#include "kavro_base/number.h"

#include <charconv>
#include <cmath>
#include <cstring>

namespace kavro_base::number {

Digits shortest_digits(double x) {
  Digits d;
  d.negative = std::signbit(x);
  double a = std::fabs(x);
  // Zero, NaN and infinities all come back as the digit 0, so callers must tell them apart
  // themselves.
  if (a == 0 || !std::isfinite(a)) {
    d.digits[0] = '0';
    d.count = 1;
    d.exponent = 1;
    return d;
  }
  // Scientific form of the shortest round-trip digits: "d.ddde±XX".
  char buf[40];
  auto res = std::to_chars(buf, buf + sizeof buf, a, std::chars_format::scientific);
  const char* p = buf;
  const char* end = res.ptr;
  while (p < end && *p != 'e') {
    if (*p != '.') d.digits[d.count++] = *p;
    ++p;
  }
  while (d.count > 1 && d.digits[d.count - 1] == '0') --d.count;
  int e = 0;
  // from_chars accepts a minus but not a plus, so the plus is skipped. The added one moves the
  // point before the first digit: 123.45 prints as 1.2345e+02, giving digits 12345 and exponent 3.
  std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), end, e);
  d.exponent = e + 1;
  return d;
}

namespace {

void append_zeros(std::string& out, int n) {
  if (n > 0) out.append(static_cast<std::size_t>(n), '0');
}

bool append_special(std::string& out, double x) {
  if (std::isnan(x)) {
    out += "NaN";
    return true;
  }
  if (std::isinf(x)) {
    out += x < 0 ? "-inf" : "inf";
    return true;
  }
  return false;
}

}  // namespace

namespace {

// Writes the digits without an exponent: 0.000ddd, ddd000 followed by
// `whole_suffix`, or dd.ddd.
void append_positional(std::string& out, const Digits& d, std::string_view whole_suffix) {
  const int n = d.count;
  const int k = d.exponent;  // |x| = 0.digits × 10^k
  // For 0.05 the digit is 5 and k is -1, so one zero goes between the point and the 5.
  if (k <= 0) {
    out += "0.";
    append_zeros(out, -k);
    out.append(d.digits, n);
  } else if (k >= n) {
    out.append(d.digits, n);
    append_zeros(out, k - n);
    out += whole_suffix;
  } else {
    out.append(d.digits, k);
    out += '.';
    out.append(d.digits + k, n - k);
  }
}

}  // namespace

std::string plain_decimal(double x) {
  std::string out;
  if (append_special(out, x)) return out;
  Digits d = shortest_digits(x);
  if (d.negative) out += '-';
  if (x == 0) {
    out += '0';
    return out;
  }
  append_positional(out, d, "");
  return out;
}

void append_float_text(std::string& out, double x, Exponent exponent) {
  if (append_special(out, x)) return;
  if (x == 0) {
    out += std::signbit(x) ? "-0.0" : "0.0";
    return;
  }
  Digits d = shortest_digits(x);
  if (d.negative) out += '-';
  const int n = d.count;
  const int k = d.exponent;  // |x| = 0.digits × 10^k
  if (k > -5 && k <= 16) {
    // Positional: 1e-5 <= |x| < 1e16.
    append_positional(out, d, ".0");
    return;
  }
  out += d.digits[0];
  if (n > 1) {
    out += '.';
    out.append(d.digits + 1, n - 1);
  }
  out += 'e';
  // The text has one digit before the point, so its exponent is one less than k: 1e16 has k = 17
  // and gives 1e16, or 1e+16 with the sign.
  int e = k - 1;
  if (e >= 0 && exponent == Exponent::with_sign) out += '+';
  char buf[8];
  auto res = std::to_chars(buf, buf + sizeof buf, e);
  out.append(buf, static_cast<std::size_t>(res.ptr - buf));
}

std::string float_text(double x, Exponent exponent) {
  std::string out;
  append_float_text(out, x, exponent);
  return out;
}

}  // namespace kavro_base::number
