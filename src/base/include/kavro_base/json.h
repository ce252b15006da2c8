// JSON: the generic value, the reader with positioned syntax errors and the
// writer (compact or pretty, two exponent styles). Typed records are read and
// written with the declarations of json_record.h on top of `Input` and `Writer`.
//
// Rules kept throughout:
// - integer tokens stay integers: negative ones signed 64-bit, the others
//   unsigned 64-bit; an integer token beyond 64 bits, a token with ".", "e"
//   or "E", and "-0" are floats, and a float is written with a fraction or an
//   exponent (2 -> "2", 2.0 -> "2.0", 1e3 -> "1000.0");
// - generic objects hold each member name once, the later one winning when
//   the text repeats a name, and iterate and write in ascending byte order
//   (except objects made to keep their order: `Object::in_order`,
//   `parse_in_order`);
// - errors found in text end with " at line {} column {}".
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "kavro_base/number.h"
#include "kavro_base/result.h"

namespace kavro_base::json {

class Value;
struct Member;

enum class Type : std::uint8_t {
  null,
  boolean,
  signed_integer,    // negative integers
  unsigned_integer,  // integers >= 0
  floating,
  string,
  array,
  object,
};

constexpr bool is_integer_type(Type t) {
  return t == Type::signed_integer || t == Type::unsigned_integer;
}
constexpr bool is_number_type(Type t) {
  return is_integer_type(t) || t == Type::floating;
}

using Array = std::vector<Value>;

// A generic object: members kept in ascending byte order of their names, each
// name once. An object made by `in_order` keeps its members in the order
// given instead (for texts whose key order is part of their form); members
// added to it later go last.
class Object {
 public:
  using iterator = std::vector<Member>::iterator;
  using const_iterator = std::vector<Member>::const_iterator;

  // `Member` is still incomplete here, so the special members are defined
  // below it (a compiler may instantiate them early otherwise).
  Object();
  Object(const Object&);
  Object(Object&&) noexcept;
  Object& operator=(const Object&);
  Object& operator=(Object&&) noexcept;
  ~Object();
  Object(std::initializer_list<std::pair<std::string_view, Value>> members);

  std::size_t size() const;
  bool empty() const;
  iterator begin();
  iterator end();
  const_iterator begin() const;
  const_iterator end() const;

  const Value* find(std::string_view name) const;
  Value* find(std::string_view name);
  bool contains(std::string_view name) const { return find(name) != nullptr; }
  // Sets a member, replacing one of the same name.
  Value& insert(std::string_view name, Value value);
  // The member of that name, created as null when missing.
  Value& operator[](std::string_view name);
  bool erase(std::string_view name);

  bool operator==(const Object& other) const;

  // Builds from members in any order, with repeats; the later repeat wins.
  static Object from_members(std::vector<Member> members);
  // Keeps the members in the order given; a repeated name keeps its first
  // place and the later value.
  static Object in_order(std::vector<Member> members);
  bool keeps_order() const { return in_order_; }

 private:
  std::vector<Member>::const_iterator place(std::string_view name) const;
  std::vector<Member> members_;
  bool in_order_ = false;
};

class Value {
 public:
  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : data_(b) {}
  Value(int v) : Value(static_cast<long long>(v)) {}
  Value(long v) : Value(static_cast<long long>(v)) {}
  Value(long long v);
  Value(unsigned v) : Value(static_cast<unsigned long long>(v)) {}
  Value(unsigned long v) : Value(static_cast<unsigned long long>(v)) {}
  Value(unsigned long long v) : data_(static_cast<std::uint64_t>(v)) {}
  Value(double v) : data_(v) {}
  Value(const char* s) : data_(std::string(s)) {}
  Value(std::string_view s) : data_(std::string(s)) {}
  Value(std::string s) : data_(std::move(s)) {}
  Value(Array a) : data_(std::move(a)) {}
  Value(Object o) : data_(std::move(o)) {}

  // An array of the given elements; `Value::array()` is the empty array.
  static Value array(std::initializer_list<Value> elements = {});
  // An object of the given members (a later repeat wins); `Value::object()` is {}.
  static Value object(std::initializer_list<std::pair<std::string_view, Value>> members = {});

  Type type() const { return static_cast<Type>(data_.index()); }
  bool is_null() const { return type() == Type::null; }
  bool is_bool() const { return type() == Type::boolean; }
  bool is_number() const;   // any integer or float
  bool is_integer() const;  // an integer token, signed or unsigned
  bool is_i64() const;      // an integer that fits in int64_t
  bool is_u64() const { return type() == Type::unsigned_integer; }
  bool is_float() const { return type() == Type::floating; }
  bool is_string() const { return type() == Type::string; }
  bool is_array() const { return type() == Type::array; }
  bool is_object() const { return type() == Type::object; }

  std::optional<bool> as_bool() const;
  std::optional<std::int64_t> as_i64() const;   // integers in range only
  std::optional<std::uint64_t> as_u64() const;  // integers in range only
  std::optional<double> as_f64() const;  // any number, integers converted to the nearest double
  const std::string* as_string() const;
  std::string* as_string();
  const Array* as_array() const;
  Array* as_array();
  const Object* as_object() const;
  Object* as_object();

  // Member of an object, or nullptr (also when this is not an object).
  const Value* find(std::string_view name) const;
  // Member or element, or a null value when missing or of another type.
  const Value& operator[](std::string_view name) const;
  const Value& operator[](std::size_t index) const;
  const Value& operator[](int index) const { return (*this)[static_cast<std::size_t>(index)]; }
  const Value& operator[](const char* name) const { return (*this)[std::string_view(name)]; }
  // Member of an object, created as null when missing; a null value becomes
  // an empty object first (so does a value of any other type).
  Value& operator[](std::string_view name);
  Value& operator[](const char* name) { return (*this)[std::string_view(name)]; }
  // Elements are read-only through []; change them through as_array().
  const Value& operator[](std::size_t index) { return std::as_const(*this)[index]; }
  const Value& operator[](int index) { return std::as_const(*this)[index]; }
  // Appends to an array; a value of another type (null included) becomes an
  // empty array first.
  Value& push_back(Value element);
  // Elements of an array or members of an object; 0 for other types.
  std::size_t size() const;

  // Equal when of the same type and contents: the integer 2 and the float 2.0
  // differ; floats compare as numbers.
  bool operator==(const Value& other) const;

 private:
  friend class Object;
  std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, std::string, Array,
               Object>
      data_;
};

struct Member {
  std::string name;
  Value value;
  bool operator==(const Member&) const = default;
};

inline Object::Object() = default;
inline Object::Object(const Object&) = default;
inline Object::Object(Object&&) noexcept = default;
inline Object& Object::operator=(const Object&) = default;
inline Object& Object::operator=(Object&&) noexcept = default;
inline Object::~Object() = default;

inline std::size_t Object::size() const {
  return members_.size();
}
inline bool Object::empty() const {
  return members_.empty();
}
inline Object::iterator Object::begin() {
  return members_.begin();
}
inline Object::iterator Object::end() {
  return members_.end();
}
inline Object::const_iterator Object::begin() const {
  return members_.begin();
}
inline Object::const_iterator Object::end() const {
  return members_.end();
}

// ---------------------------------------------------------------- reading

// The JSON text to a generic value. Syntax errors read like
// "expected `,` or `]` at line 3 column 7"; nesting deeper than 127 levels is
// "recursion limit exceeded".
Result<Value> parse(std::string_view text);
// The same with every object keeping the order of its members in the text.
Result<Value> parse_in_order(std::string_view text);

class Input;
class InputMember;
namespace detail {
struct TextDocument;

// The elements of an array or the members of an object being read, each as
// an `Item`: nodes of JSON text, or the `Generic` items of a generic value.
template <class Item, class Generic>
class InputRange {
 public:
  class iterator {
   public:
    using value_type = Item;
    using difference_type = std::ptrdiff_t;
    Item operator*() const;
    iterator& operator++();
    iterator operator++(int) {
      auto copy = *this;
      ++*this;
      return copy;
    }
    bool operator==(const iterator& other) const { return pos_ == other.pos_; }

   private:
    friend class kavro_base::json::Input;
    const TextDocument* doc_ = nullptr;
    const Generic* items_ = nullptr;  // the generic value's items
    std::size_t pos_ = 0;             // node index (text) or item index (generic)
  };
  iterator begin() const { return begin_; }
  iterator end() const { return end_; }
  std::size_t size() const { return size_; }

 private:
  friend class kavro_base::json::Input;
  iterator begin_, end_;
  std::size_t size_ = 0;
};
}  // namespace detail

// One JSON value being read into a typed value: either a node of JSON text
// (errors made here carry its line and column) or a generic value (errors
// carry no position). Cheap to copy; it borrows the document it views.
class Input {
 public:
  // Views a generic value; `value` must outlive the Input.
  explicit Input(const Value& value) : value_(&value) {}

  Type type() const;
  bool is_null() const { return type() == Type::null; }
  bool is_bool() const { return type() == Type::boolean; }
  bool is_number() const;
  bool is_integer() const;
  bool is_string() const { return type() == Type::string; }
  bool is_array() const { return type() == Type::array; }
  bool is_object() const { return type() == Type::object; }

  // Scalar contents, meant for the matching type (another type gives false,
  // 0 or the empty text).
  bool boolean() const;
  std::int64_t signed_integer() const;     // integers that fit in int64_t
  std::uint64_t unsigned_integer() const;  // integers >= 0
  double floating() const;                 // any number as the nearest double
  double number() const;                   // the same
  std::string_view string() const;

  // Elements of an array or members of an object.
  std::size_t size() const;

  using Elements = detail::InputRange<Input, Value>;
  using Members = detail::InputRange<InputMember, Member>;
  // Elements of an array, in order.
  Elements elements() const;
  // Members of an object: from text, in source order with repeats; from a
  // generic value, in ascending byte order of names.
  Members members() const;

  // The value as a generic value (a later repeated member wins).
  Value to_value() const;

  // "null", "boolean `true`", "integer `-1`", "floating point `1.5`",
  // "string \"abc\"", "map", "sequence".
  std::string describe() const;

  // "invalid type: {describe()}, expected {expected}".
  Error invalid_type(std::string_view expected) const;
  // "invalid value: {describe()}, expected {expected}".
  Error invalid_value(std::string_view expected) const;
  // "invalid length {found}, expected {expected}", at the end of this value.
  Error invalid_length(std::size_t found, std::string_view expected) const;
  // "unknown variant `{name}`, expected {one of `a`, `b`}", at the end of this value.
  Error unknown_variant(std::string_view name, std::span<const std::string_view> allowed) const;
  // Any message, positioned where a streaming reader detects a fault in this
  // value: after its last character (after the closing bracket of a
  // container).
  Error error(std::string message) const;

  // True when this views JSON text (errors carry positions).
  bool from_text() const { return doc_ != nullptr; }

 private:
  friend struct detail::TextDocument;
  friend class InputMember;
  friend Error duplicate_field(const InputMember& member);

 public:
  // Node `index` of parsed text (made by the reader itself).
  Input(const detail::TextDocument* doc, std::size_t index) : doc_(doc), index_(index) {}

 private:
  Error located(std::string message, bool before_value) const;

  const detail::TextDocument* doc_ = nullptr;
  std::size_t index_ = 0;
  const Value* value_ = nullptr;
};

// One member of an object being read.
class InputMember {
 public:
  std::string_view name() const { return name_; }
  Input value() const { return value_; }
  // A message positioned right after the member's name, e.g. an unknown
  // variant named by the only member of an object.
  Error error(std::string message) const;

 private:
  friend class Input;
  friend Error duplicate_field(const InputMember& member);

 public:
  // `name_end`: offset after the name's closing quote (text only).
  InputMember(std::string_view name, Input value, std::size_t name_end)
      : name_(name), value_(value), name_end_(name_end) {}

 private:
  std::string_view name_;
  Input value_;
  std::size_t name_end_;  // offset in the text (only from text)
};

// "missing field `{name}`", positioned after the object `in`.
Error missing_field(Input in, std::string_view name);
// "duplicate field `{name}`", positioned after the repeated name and the
// white space that follows it.
Error duplicate_field(const InputMember& member);

// Parsed JSON text kept with the positions of its tokens, read through
// `Input`. Syntax errors are found when the document is made; typed reading
// errors later carry the line and column of the fault.
class Document {
 public:
  static Result<Document> parse(std::string text);
  Input root() const;

  Document(Document&&) noexcept;
  Document& operator=(Document&&) noexcept;
  ~Document();

 private:
  Document();
  std::unique_ptr<detail::TextDocument> doc_;
};

// ---------------------------------------------------------------- writing

struct WriteOptions {
  // Two-space indentation, one member or element per line, ": " after names.
  bool pretty = false;
  // How floats outside 1e-5 <= |x| < 1e16 write their exponent.
  number::Exponent exponent = number::Exponent::with_sign;
};

// Writes JSON text event by event: records in the order their writer emits
// members, generic objects in ascending byte order. Floats that are not
// finite are written as null.
class Writer {
 public:
  explicit Writer(WriteOptions options = {});

  void null();
  void boolean(bool b);
  void signed_integer(std::int64_t v);
  void unsigned_integer(std::uint64_t v);
  void floating(double v);
  void string(std::string_view s);
  void value(const Value& v);

  void begin_object();
  void key(std::string_view name);
  void end_object();
  void begin_array();
  void end_array();

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void before_value();
  void write_value(const Value& v, int depth);

  WriteOptions options_;
  std::string out_;
  std::vector<bool> first_;  // per open container: nothing written in it yet
  bool after_key_ = false;
};

// The compact (or pretty) text of a generic value.
std::string write(const Value& value, WriteOptions options = {});
// Appends a JSON string literal of `s` to `out`.
void append_quoted(std::string& out, std::string_view s);

}  // namespace kavro_base::json
