/*
 * Reads JSON nodes into plain values, and finds the tag of tagged records, answering with an error
 * built from the node when its shape is wrong. The scalar readers test the node's type first, then
 * the range of integers. The two tag readers accept an object or an array and hand back the tag
 * still unread, together with the whole node, so the caller decides what the tag means.
 */
#include "kavro_base/json_record.h"

namespace kavro_base::json {

namespace detail {

std::string length_text(std::string_view prefix, std::size_t n) {
  std::string s(prefix);
  s += ' ';
  s += std::to_string(n);
  return s;
}

Result<bool> read_bool(Input in, std::string_view expecting) {
  if (!in.is_bool()) return in.invalid_type(expecting);
  return in.boolean();
}

Result<std::string> read_string(Input in, std::string_view expecting) {
  if (!in.is_string()) return in.invalid_type(expecting);
  return std::string(in.string());
}

Result<std::int64_t> read_signed(Input in, std::int64_t min, std::int64_t max,
                                 std::string_view expecting) {
  switch (in.type()) {
    case Type::signed_integer: {
      std::int64_t v = in.signed_integer();
      if (v < min || v > max) return in.invalid_value(expecting);
      return v;
    }
    case Type::unsigned_integer: {
      std::uint64_t v = in.unsigned_integer();
      // A negative max has to be caught before the cast, where -1 would become 2^64-1 and let
      // every value through. With a range of -128 to 127, 100 is returned and 200 is an invalid
      // value.
      if (max < 0 || v > static_cast<std::uint64_t>(max)) return in.invalid_value(expecting);
      return static_cast<std::int64_t>(v);
    }
    default: return in.invalid_type(expecting);
  }
}

Result<std::uint64_t> read_unsigned(Input in, std::uint64_t max, std::string_view expecting) {
  switch (in.type()) {
    // Refused without looking at the number: a value passes only when the input reports it as
    // unsigned.
    case Type::signed_integer: return in.invalid_value(expecting);
    case Type::unsigned_integer: {
      std::uint64_t v = in.unsigned_integer();
      if (v > max) return in.invalid_value(expecting);
      return v;
    }
    default: return in.invalid_type(expecting);
  }
}

Result<double> read_double(Input in, std::string_view expecting) {
  if (!in.is_number()) return in.invalid_type(expecting);
  return in.number();
}

}  // namespace detail

Result<Adjacent> read_adjacent(Input in, std::string_view tag_key, std::string_view content_key,
                               std::string_view expecting) {
  if (in.is_object()) {
    std::optional<Input> tag;
    std::optional<Input> content;
    // The scan runs to the end even after both keys are found, because a later repeat must be an
    // error. Other keys are ignored.
    for (InputMember m : in.members()) {
      if (m.name() == tag_key) {
        if (tag) return duplicate_field(m);
        tag = m.value();
      } else if (m.name() == content_key) {
        if (content) return duplicate_field(m);
        content = m.value();
      }
    }
    if (!tag) return missing_field(in, tag_key);
    // Only the tag is required here; absent content stays an empty optional, which differs from
    // content that is present but null.
    return Adjacent{*tag, content, in};
  }
  if (in.is_array()) {
    std::size_t n = in.size();
    if (n < 2) return in.invalid_length(n, expecting);
    if (n > 2) return in.invalid_length(n, "fewer elements in array");
    auto it = in.elements().begin();
    Input tag = *it;
    ++it;
    return Adjacent{tag, *it, in};
  }
  return in.invalid_type(expecting);
}

Result<Internal> read_internal(Input in, std::string_view tag_key, std::string_view expecting) {
  if (in.is_object()) {
    std::optional<Input> tag;
    for (InputMember m : in.members()) {
      if (m.name() != tag_key) continue;
      if (tag) return duplicate_field(m);
      tag = m.value();
    }
    if (!tag) return missing_field(in, tag_key);
    return Internal{*tag, in, 0};
  }
  if (in.is_array()) {
    if (in.size() == 0) return in.invalid_length(0, expecting);
    // The 1 records that the tag took element 0; the object form passes 0, and its node still
    // contains the tag member.
    return Internal{*in.elements().begin(), in, 1};
  }
  return in.invalid_type(expecting);
}

}  // namespace kavro_base::json
