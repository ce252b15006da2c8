// Typed JSON: reading and writing records, enumerations and standard types
// declaratively, with the fixed error texts:
//   "missing field `{}`", "duplicate field `{}`", "invalid type: {}, expected {}",
//   "invalid value: {}, expected {}", "unknown variant `{}`, expected {}",
//   "invalid length {}, expected {}"
// each followed by " at line {} column {}" when read from JSON text.
//
// A record is described once, next to its reader and writer:
//
//   struct Media { Kind kind; Loc loc; std::string key; std::string name;
//                  std::optional<double> secs; ... Value meta; };
//
//   constexpr auto media_record = json::record<Media>("struct Media",
//       json::required("kind", &Media::kind),
//       json::required("loc", &Media::loc),
//       json::required("key", &Media::key),
//       json::optional("name", &Media::name).omit_empty(),
//       json::optional("secs", &Media::secs),
//       json::optional("meta", &Media::meta).omit_empty());
//
//   // in Media's namespace, found by argument-dependent lookup:
//   Result<Media> json_read(json::Input in, json::Tag<Media>) { return media_record.read(in); }
//   void json_write(json::Writer& out, const Media& m) { media_record.write(out, m); }
//
// Members absent from the JSON keep the value they have in a value-initialised
// record (`T{}`), so defaults live in the struct's member initialisers.
// `std::optional<U>` members read null as absent; for every other member null
// is a wrong type (a `Value` member takes null as its value). Members may come
// in any order; unknown members are skipped; a record may also be given as an
// array of its members in declaration order, where trailing optional members
// may be left off.
//
// Read and written without further declarations (wanted text in brackets):
// bool ("a boolean"), std::string ("a string"), integers of every width
// ("u8" .. "u64", "i8" .. "i64"; range-checked, a float token is a wrong
// type), double ("f64"; integers taken as the nearest double),
// std::optional<U>, std::vector<U> ("a sequence"), std::map<std::string, U>
// ("a map"; a repeated name keeps the later value), std::array<U, N> ("an
// array of length N"), std::pair / std::tuple ("a tuple of size N"), Value
// (anything) and Object ("a map"). Any other type needs `json_read` /
// `json_write` overloads; enumerations are described with
// `json::enumeration`, tagged unions read with `read_adjacent` or
// `read_internal` + `read_form`.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "kavro_base/json.h"
#include "kavro_base/result.h"

namespace kavro_base::json {

// Selects the reader of T in `json_read(Input, Tag<T>)` overloads.
template <class T>
struct Tag {};

template <class T>
Result<T> read(Input in, std::string_view expecting = {});
template <class T>
void write(Writer& out, const T& value);

// Typed value from JSON text; errors carry " at line {} column {}".
template <class T>
Result<T> from_text(std::string_view text);
// Typed value from a generic value; the same messages without a position.
template <class T>
Result<T> from_value(const Value& value);
// JSON text of a typed value (compact unless options say pretty).
template <class T>
std::string to_text(const T& value, WriteOptions options = {});
// A typed value as a generic value (objects then in ascending byte order).
template <class T>
Value to_value(const T& value);
// The same with the record's objects keeping the order they are written in.
template <class T>
Value to_value_in_order(const T& value);

// "one of `a`, `b`" (or "`a`" for one name).
std::string one_of(std::span<const std::string_view> names);

namespace detail {

Result<void> parse_text(std::string_view text, Result<void> (*reader)(Input, void*), void* out);

Result<bool> read_bool(Input in, std::string_view expecting);
Result<std::string> read_string(Input in, std::string_view expecting);
Result<std::int64_t> read_signed(Input in, std::int64_t min, std::int64_t max,
                                 std::string_view expecting);
Result<std::uint64_t> read_unsigned(Input in, std::uint64_t max, std::string_view expecting);
Result<double> read_double(Input in, std::string_view expecting);
// "{prefix} {n}", e.g. "an array of length 2".
std::string length_text(std::string_view prefix, std::size_t n);

template <class T>
struct is_optional : std::false_type {};
template <class U>
struct is_optional<std::optional<U>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class U, class A>
struct is_vector<std::vector<U, A>> : std::true_type {};
template <class T>
struct is_string_map : std::false_type {};
template <class U, class C, class A>
struct is_string_map<std::map<std::string, U, C, A>> : std::true_type {};
template <class T>
struct is_std_array : std::false_type {};
template <class U, std::size_t N>
struct is_std_array<std::array<U, N>> : std::true_type {};
template <class T>
struct is_tuple : std::false_type {};
template <class A, class B>
struct is_tuple<std::pair<A, B>> : std::true_type {};
template <class... A>
struct is_tuple<std::tuple<A...>> : std::true_type {};

template <class T>
constexpr std::string_view integer_name() {
  if constexpr (std::is_same_v<T, std::int8_t>)
    return "i8";
  else if constexpr (std::is_same_v<T, std::int16_t>)
    return "i16";
  else if constexpr (std::is_same_v<T, std::int32_t>)
    return "i32";
  else if constexpr (std::is_same_v<T, std::int64_t> || std::is_same_v<T, long long>)
    return "i64";
  else if constexpr (std::is_same_v<T, std::uint8_t>)
    return "u8";
  else if constexpr (std::is_same_v<T, std::uint16_t>)
    return "u16";
  else if constexpr (std::is_same_v<T, std::uint32_t>)
    return "u32";
  else
    return "u64";
}

template <class T>
bool is_empty_value(const T& v) {
  if constexpr (is_optional<T>::value)
    return !v.has_value();
  else if constexpr (std::is_same_v<T, Value>)
    return v.is_null();
  else if constexpr (requires { v.empty(); })
    return v.empty();
  else
    return false;
}

template <class Tuple, std::size_t... I>
Result<Tuple> read_tuple(Input in, std::index_sequence<I...>);

}  // namespace detail

// ---------------------------------------------------------------- records

enum class Omit {
  automatic,  // std::optional members when absent; nothing else
  never,      // always written (an absent optional as null)
  empty,      // when absent, empty (text, list, map) or null
};

template <class T, class M>
struct Field {
  std::string_view name;
  M T::*member;
  bool is_required = true;
  std::string_view expecting_text{};  // wanted text in errors; empty: the member type's own
  Omit omit = Omit::automatic;

  // Wanted text in type and value errors, e.g. "usize".
  constexpr Field expect(std::string_view text) const {
    Field f = *this;
    f.expecting_text = text;
    return f;
  }
  // Written even when absent (as null).
  constexpr Field always() const {
    Field f = *this;
    f.omit = Omit::never;
    return f;
  }
  // Left out when absent, empty or null.
  constexpr Field omit_empty() const {
    Field f = *this;
    f.omit = Omit::empty;
    return f;
  }

  bool omitted(const T& record) const {
    const M& v = record.*member;
    switch (omit) {
      case Omit::never: return false;
      case Omit::empty: return detail::is_empty_value(v);
      case Omit::automatic:
        if constexpr (detail::is_optional<M>::value) return !v.has_value();
        return false;
    }
    return false;
  }
};

// A member that must be present (std::optional members are never required:
// use `optional` for them).
template <class T, class M>
constexpr Field<T, M> required(std::string_view name, M T::*member) {
  static_assert(!detail::is_optional<M>::value, "a std::optional member is optional");
  return Field<T, M>{name, member, true};
}
// A member that may be absent: it then keeps its value in `T{}`.
template <class T, class M>
constexpr Field<T, M> optional(std::string_view name, M T::*member) {
  return Field<T, M>{name, member, false};
}

template <class T, class... F>
class Record {
 public:
  static constexpr std::size_t count = sizeof...(F);

  constexpr Record(std::string_view expecting, F... fields)
      : expecting_(expecting), fields_(fields...) {}

  // The wanted text of the positional form, by default
  // "{expecting} with {N} elements" ("... with 1 element").
  constexpr Record positional(std::string_view text) const {
    Record r = *this;
    r.positional_ = text;
    return r;
  }

  std::string_view expecting() const { return expecting_; }

  // An object, or an array of the members in declaration order.
  Result<T> read(Input in) const {
    if (in.is_object()) return read_members(in);
    if (in.is_array()) return read_elements(in, 0);
    return in.invalid_type(expecting_);
  }

  // The members of an object (other members skipped).
  Result<T> read_members(Input in) const {
    if (!in.is_object()) return in.invalid_type(expecting_);
    T out{};
    std::array<bool, count + 1> seen{};
    for (InputMember m : in.members()) {
      std::size_t found = count;
      Result<void> r = read_named(m, out, seen, found, std::index_sequence_for<F...>{});
      if (!r.ok()) return r.release_error();
    }
    std::string_view missing;
    std::size_t i = 0;
    std::apply(
        [&](const auto&... f) {
          ((missing.empty() && f.is_required && !seen[i] ? (void)(missing = f.name) : (void)0, ++i),
           ...);
        },
        fields_);
    if (!missing.empty()) return missing_field(in, missing);
    return out;
  }

  // The elements of an array from index `first` on, one per member in
  // declaration order.
  Result<T> read_elements(Input in, std::size_t first = 0) const {
    if (!in.is_array()) return in.invalid_type(expecting_);
    T out{};
    std::size_t n = in.size() > first ? in.size() - first : 0;
    auto it = in.elements().begin();
    for (std::size_t k = 0; k < first && k < in.size(); ++k) ++it;
    std::optional<Error> err;
    std::size_t i = 0;
    std::apply(
        [&](const auto&... f) {
          (
              [&] {
                if (err) return;
                if (i < n) {
                  auto r = read_field(f, *it, out);
                  if (!r.ok()) err = r.release_error();
                  ++it;
                } else if (f.is_required) {
                  err = in.invalid_length(i, positional_text());
                }
                ++i;
              }(),
              ...);
        },
        fields_);
    if (err) return std::move(*err);
    if (n > count) return in.invalid_length(in.size(), "fewer elements in array");
    return out;
  }

  // The whole record as an object.
  void write(Writer& out, const T& record) const {
    out.begin_object();
    write_members(out, record);
    out.end_object();
  }

  // The record's members into an object the caller has opened.
  void write_members(Writer& out, const T& record) const {
    std::apply(
        [&](const auto&... f) {
          (
              [&] {
                if (f.omitted(record)) return;
                out.key(f.name);
                json::write(out, record.*(f.member));
              }(),
              ...);
        },
        fields_);
  }

 private:
  std::string positional_text() const {
    if (!positional_.empty()) return std::string(positional_);
    return std::string(expecting_) + " with " + std::to_string(count) +
           (count == 1 ? " element" : " elements");
  }

  template <class Fd>
  static Result<void> read_field(const Fd& f, Input value, T& out) {
    using M = std::remove_cvref_t<decltype(out.*(f.member))>;
    auto r = json::read<M>(value, f.expecting_text);
    if (!r.ok()) return r.release_error();
    out.*(f.member) = r.release_value();
    return {};
  }

  template <std::size_t... I>
  Result<void> read_named(const InputMember& m, T& out, std::array<bool, count + 1>& seen,
                          std::size_t& found, std::index_sequence<I...>) const {
    std::string_view name = m.name();
    ((found == count && std::get<I>(fields_).name == name ? (void)(found = I) : (void)0), ...);
    if (found == count) return {};
    if (seen[found]) return duplicate_field(m);
    seen[found] = true;
    Result<void> r;
    ((I == found ? (void)(r = read_field(std::get<I>(fields_), m.value(), out)) : (void)0), ...);
    return r;
  }

  std::string_view expecting_;
  std::string_view positional_{};
  std::tuple<F...> fields_;
};

// Describes a record type: its wanted text ("struct Media") and members in
// declaration order.
template <class T, class... F>
constexpr Record<T, F...> record(std::string_view expecting, F... fields) {
  return Record<T, F...>(expecting, fields...);
}

// ---------------------------------------------------------------- enumerations

// An enumeration written as one of a fixed list of names. Reads a JSON string
// naming it, or an object whose only member is the name with the value null.
template <class E, std::size_t N>
class Enumeration {
 public:
  constexpr Enumeration(std::array<E, N> values, std::array<std::string_view, N> names,
                        std::string_view expecting)
      : values_(values), names_(names), expecting_(expecting) {}

  std::span<const std::string_view> names() const { return names_; }
  std::string_view name(E value) const {
    for (std::size_t i = 0; i < N; ++i)
      if (values_[i] == value) return names_[i];
    return {};
  }
  std::optional<E> find(std::string_view name) const {
    for (std::size_t i = 0; i < N; ++i)
      if (names_[i] == name) return values_[i];
    return std::nullopt;
  }

  Result<E> read(Input in) const {
    if (in.is_string()) {
      if (auto v = find(in.string())) return *v;
      return in.unknown_variant(in.string(), names_);
    }
    if (in.is_object()) {
      if (in.size() != 1) return in.invalid_value("map with a single key");
      InputMember m = *in.members().begin();
      auto v = find(m.name());
      if (!v) return m.error(unknown_variant_text(m.name()));
      if (!m.value().is_null()) return m.value().invalid_type("unit");
      return *v;
    }
    return in.invalid_type(expecting_);
  }

  void write(Writer& out, E value) const { out.string(name(value)); }

 private:
  std::string unknown_variant_text(std::string_view found) const {
    std::string s = "unknown variant `";
    s += found;
    s += "`, expected ";
    s += one_of(names_);
    return s;
  }

  std::array<E, N> values_;
  std::array<std::string_view, N> names_;
  std::string_view expecting_;
};

// An enumeration whose enumerators E(0) .. E(N-1) are written as `names`, in
// that order: `json::enumeration<Kind>({"image", "video", ...})`.
template <class E, std::size_t N>
constexpr Enumeration<E, N> enumeration(const std::string_view (&names)[N],
                                        std::string_view expecting = "string or map") {
  std::array<E, N> values{};
  std::array<std::string_view, N> n{};
  for (std::size_t i = 0; i < N; ++i) {
    values[i] = static_cast<E>(i);
    n[i] = names[i];
  }
  return Enumeration<E, N>(values, n, expecting);
}

// ---------------------------------------------------------------- tagged unions

// An adjacently tagged value: {"<tag>": name, "<content>": value} with the
// members in any order (others skipped), or the array [name, value].
struct Adjacent {
  Input tag;
  std::optional<Input> content;  // absent when the object has no content member
  Input whole;                   // the object or array itself
};
Result<Adjacent> read_adjacent(Input in, std::string_view tag_key, std::string_view content_key,
                               std::string_view expecting);

// An internally tagged value: an object holding "<tag>": name among the
// members of its form, or the array [name, member values...].
struct Internal {
  Input tag;
  Input rest;             // the object, or the array
  std::size_t first = 0;  // for an array: index of the first member value (1)
};
Result<Internal> read_internal(Input in, std::string_view tag_key, std::string_view expecting);

// Reads the form's record from what follows the tag.
template <class T, class... F>
Result<T> read_form(const Record<T, F...>& form, const Internal& parts) {
  if (parts.rest.is_array()) return form.read_elements(parts.rest, parts.first);
  return form.read_members(parts.rest);
}

// ---------------------------------------------------------------- dispatch

template <class T>
Result<T> read(Input in, std::string_view expecting) {
  if constexpr (std::is_same_v<T, bool>) {
    return detail::read_bool(in, expecting.empty() ? "a boolean" : expecting);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return detail::read_string(in, expecting.empty() ? "a string" : expecting);
  } else if constexpr (std::is_integral_v<T>) {
    std::string_view exp = expecting.empty() ? detail::integer_name<T>() : expecting;
    if constexpr (std::is_signed_v<T>) {
      auto r = detail::read_signed(in, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
                                   exp);
      if (!r.ok()) return r.release_error();
      return static_cast<T>(r.value());
    } else {
      auto r = detail::read_unsigned(in, std::numeric_limits<T>::max(), exp);
      if (!r.ok()) return r.release_error();
      return static_cast<T>(r.value());
    }
  } else if constexpr (std::is_same_v<T, double>) {
    return detail::read_double(in, expecting.empty() ? "f64" : expecting);

  } else if constexpr (std::is_same_v<T, Value>) {
    return in.to_value();
  } else if constexpr (std::is_same_v<T, Object>) {
    if (!in.is_object()) return in.invalid_type(expecting.empty() ? "a map" : expecting);
    return std::move(*in.to_value().as_object());
  } else if constexpr (detail::is_optional<T>::value) {
    if (in.is_null()) return T{};
    auto r = json::read<typename T::value_type>(in, expecting);
    if (!r.ok()) return r.release_error();
    return T(r.release_value());
  } else if constexpr (detail::is_vector<T>::value) {
    if (!in.is_array()) return in.invalid_type(expecting.empty() ? "a sequence" : expecting);
    T out;
    out.reserve(in.size());
    for (Input e : in.elements()) {
      auto r = json::read<typename T::value_type>(e);
      if (!r.ok()) return r.release_error();
      out.push_back(r.release_value());
    }
    return out;
  } else if constexpr (detail::is_string_map<T>::value) {
    if (!in.is_object()) return in.invalid_type(expecting.empty() ? "a map" : expecting);
    T out;
    for (InputMember m : in.members()) {
      auto r = json::read<typename T::mapped_type>(m.value());
      if (!r.ok()) return r.release_error();
      out.insert_or_assign(std::string(m.name()), r.release_value());
    }
    return out;
  } else if constexpr (detail::is_std_array<T>::value) {
    constexpr std::size_t n = std::tuple_size_v<T>;
    std::string exp =
        expecting.empty() ? detail::length_text("an array of length", n) : std::string(expecting);
    if (!in.is_array()) return in.invalid_type(exp);
    T out{};
    std::size_t i = 0;
    for (Input e : in.elements()) {
      if (i == n) break;
      auto r = json::read<typename T::value_type>(e);
      if (!r.ok()) return r.release_error();
      out[i++] = r.release_value();
    }
    if (in.size() < n) return in.invalid_length(in.size(), exp);
    if (in.size() > n) return in.invalid_length(in.size(), "fewer elements in array");
    return out;
  } else if constexpr (detail::is_tuple<T>::value) {
    return detail::read_tuple<T>(in, std::make_index_sequence<std::tuple_size_v<T>>{});
  } else {
    return json_read(in, Tag<T>{});
  }
}

template <class T>
void write(Writer& out, const T& value) {
  if constexpr (std::is_same_v<T, bool>) {
    out.boolean(value);
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    out.string(std::string_view(value));
  } else if constexpr (std::is_integral_v<T>) {
    if constexpr (std::is_signed_v<T>)
      out.signed_integer(value);
    else
      out.unsigned_integer(value);
  } else if constexpr (std::is_same_v<T, double>) {
    out.floating(value);
  } else if constexpr (std::is_same_v<T, Value>) {
    out.value(value);
  } else if constexpr (std::is_same_v<T, Object>) {
    out.begin_object();
    for (const Member& m : value) {
      out.key(m.name);
      out.value(m.value);
    }
    out.end_object();
  } else if constexpr (detail::is_optional<T>::value) {
    if (value)
      json::write(out, *value);
    else
      out.null();
  } else if constexpr (detail::is_vector<T>::value || detail::is_std_array<T>::value) {
    out.begin_array();
    for (const auto& e : value) json::write(out, e);
    out.end_array();
  } else if constexpr (detail::is_string_map<T>::value) {
    out.begin_object();
    for (const auto& [k, v] : value) {
      out.key(k);
      json::write(out, v);
    }
    out.end_object();
  } else if constexpr (detail::is_tuple<T>::value) {
    out.begin_array();
    std::apply([&](const auto&... e) { (json::write(out, e), ...); }, value);
    out.end_array();
  } else {
    json_write(out, value);
  }
}

// Writes `"name": value` inside an object the caller has opened.
template <class T>
void write_member(Writer& out, std::string_view name, const T& value) {
  out.key(name);
  json::write(out, value);
}

namespace detail {
template <class Tuple, std::size_t... I>
Result<Tuple> read_tuple(Input in, std::index_sequence<I...>) {
  constexpr std::size_t n = sizeof...(I);
  std::string exp = length_text("a tuple of size", n);
  if (!in.is_array()) return in.invalid_type(exp);
  Tuple out{};
  std::optional<Error> err;
  std::size_t i = 0;
  for (Input e : in.elements()) {
    if (i == n || err) break;
    ((I == i ? [&] {
       auto r = json::read<std::tuple_element_t<I, Tuple>>(e);
       if (!r.ok()) err = r.release_error();
       else std::get<I>(out) = r.release_value();
     }()
             : void()),
     ...);
    ++i;
  }
  if (err) return std::move(*err);
  if (in.size() < n) return in.invalid_length(in.size(), exp);
  if (in.size() > n) return in.invalid_length(in.size(), "fewer elements in array");
  return out;
}
}  // namespace detail

template <class T>
Result<T> from_text(std::string_view text) {
  std::optional<T> out;
  auto reader = +[](Input in, void* p) -> Result<void> {
    auto r = json::read<T>(in);
    if (!r.ok()) return r.release_error();
    static_cast<std::optional<T>*>(p)->emplace(r.release_value());
    return {};
  };
  Result<void> r = detail::parse_text(text, reader, &out);
  if (!r.ok()) return r.release_error();
  return std::move(*out);
}

template <class T>
Result<T> from_value(const Value& value) {
  return json::read<T>(Input(value));
}

template <class T>
std::string to_text(const T& value, WriteOptions options) {
  Writer w(options);
  json::write(w, value);
  return w.take();
}

template <class T>
Value to_value(const T& value) {
  return MUST(parse(to_text(value)));
}

template <class T>
Value to_value_in_order(const T& value) {
  return MUST(parse_in_order(to_text(value)));
}

}  // namespace kavro_base::json
