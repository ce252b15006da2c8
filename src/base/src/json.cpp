/*
 * Parses, holds, inspects and writes JSON. One parser feeds two forms: a tree of `Value`s, or a
 * flat array of text nodes that remember their byte offsets. `Input` reads either form through the
 * same calls, and its errors carry a line and column when the data came from text. `Writer` builds
 * output call by call, with a stack of open containers deciding commas and indentation, and it
 * also takes whole `Value`s. Inputs and string views do not own what they point at, so the text,
 * document or value must outlive them.
 */
#include "kavro_base/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <deque>
#include <limits>
#include <unordered_map>

namespace kavro_base::json {

// ---------------------------------------------------------------- Object

Object::Object(std::initializer_list<std::pair<std::string_view, Value>> members) {
  // Going through `insert` means that a name listed twice keeps its later value.
  for (const auto& [name, value] : members) insert(name, value);
}

namespace {

// Compares a member with a bare name, so that a binary search needs no temporary `Member`.
struct NameLess {
  bool operator()(const Member& m, std::string_view name) const {
    return std::string_view(m.name) < name;
  }
};

}  // namespace

// The place of the member `name`, or where it would go (the end for an
// object that keeps its order).
std::vector<Member>::const_iterator Object::place(std::string_view name) const {
  // Members in their given order cannot be searched by halves, so each lookup here is a linear
  // scan.
  if (in_order_)
    return std::find_if(members_.begin(), members_.end(),
                        [name](const Member& m) { return m.name == name; });
  // This finds the first name not less than `name`: with members "a" and "c", a search for "b"
  // lands on "c". Callers must therefore compare the name found before they use the place.
  return std::lower_bound(members_.begin(), members_.end(), name, NameLess{});
}

const Value* Object::find(std::string_view name) const {
  auto it = place(name);
  if (it != members_.end() && it->name == name) return &it->value;
  return nullptr;
}

Value* Object::find(std::string_view name) {
  // The cast only takes back the const added on this line; the object itself was reached through a
  // non-const call.
  return const_cast<Value*>(static_cast<const Object*>(this)->find(name));
}

// Replaces the value of an existing member in its place, or adds a member where `place` says,
// which keeps a sorted object sorted. The reference returned points into the vector, so a later
// insertion or removal can invalidate it.
Value& Object::insert(std::string_view name, Value value) {
  // `place` returns a const iterator; the distance from the start turns it into a mutable one.
  auto it = members_.begin() + (place(name) - members_.cbegin());
  if (it != members_.end() && it->name == name) {
    it->value = std::move(value);
    return it->value;
  }
  it = members_.insert(it, Member{std::string(name), std::move(value)});
  return it->value;
}

// A missing name is added with a null value, so even a read through this overload can grow the
// object.
Value& Object::operator[](std::string_view name) {
  auto it = members_.begin() + (place(name) - members_.cbegin());
  if (it != members_.end() && it->name == name) return it->value;
  it = members_.insert(it, Member{std::string(name), Value()});
  return it->value;
}

bool Object::erase(std::string_view name) {
  auto it = place(name);
  if (it == members_.end() || it->name != name) return false;
  members_.erase(it);
  return true;
}

// The order of the members is not part of the contents.
bool Object::operator==(const Object& other) const {
  // Two sorted objects with the same contents have the same member sequence, so comparing the
  // vectors is enough.
  if (!in_order_ && !other.in_order_) return members_ == other.members_;
  if (members_.size() != other.members_.size()) return false;
  // Names are unique within an object, so equal sizes together with every member found in the
  // other side mean equal contents. The lookup in `other` works whichever order it keeps.
  return std::all_of(members_.begin(), members_.end(), [&other](const Member& m) {
    const Value* v = other.find(m.name);
    return v && *v == m.value;
  });
}

// Builds an object that keeps its members as given. A repeated name stays at its first place with
// its last value: b=1, a=2, b=3 becomes b=3, a=2.
Object Object::in_order(std::vector<Member> members) {
  Object o;
  o.in_order_ = true;
  o.members_.reserve(members.size());
  // For a few members the linear scan inside `insert` is enough, and no hash table has to be
  // built.
  if (members.size() <= 16) {
    for (auto& m : members) o.insert(m.name, std::move(m.value));
    return o;
  }
  // The place of each name kept so far, so that a repeat finds its first
  // place without a scan of the members: linear in the number of members.
  // The views point into `o.members_`, which was reserved whole and so
  // never moves its names.
  std::unordered_map<std::string_view, std::size_t> places;
  places.reserve(members.size());
  for (auto& m : members) {
    if (auto seen = places.find(m.name); seen != places.end()) {
      o.members_[seen->second].value = std::move(m.value);
      continue;
    }
    // The name is moved into the object first and the key for `places` is then taken from its new
    // home. A view of `m.name` would refer to a moved-from string.
    o.members_.push_back(Member{std::move(m.name), std::move(m.value)});
    places.emplace(o.members_.back().name, o.members_.size() - 1);
  }
  return o;
}

// Builds a sorted object in which the last of several equal names wins. Input that is already
// strictly ascending is taken over without sorting.
Object Object::from_members(std::vector<Member> members) {
  Object o;
  bool ordered = true;
  for (std::size_t i = 1; i < members.size(); ++i) {
    // Strictly less, so that two equal neighbours count as unordered and go through the step that
    // drops repeats.
    if (!(members[i - 1].name < members[i].name)) {
      ordered = false;
      break;
    }
  }
  if (!ordered) {
    // Stable, so that among equal names the later one is last; keep it.
    std::stable_sort(members.begin(), members.end(),
                     [](const Member& a, const Member& b) { return a.name < b.name; });
    std::size_t out = 0;
    for (std::size_t i = 0; i < members.size(); ++i) {
      // Skips a member when the next one has the same name, so only the last of a run survives.
      // For a=1, a=2, b=3 the first is skipped, a=2 moves to index 0 and b=3 to index 1, and the
      // resize leaves two.
      if (i + 1 < members.size() && members[i + 1].name == members[i].name) continue;
      // The test avoids moving a member onto itself when nothing has been dropped yet.
      if (out != i) members[out] = std::move(members[i]);
      ++out;
    }
    members.resize(out);
  }
  o.members_ = std::move(members);
  return o;
}

// ---------------------------------------------------------------- Value

Value::Value(long long v) {
  if (v < 0)
    data_.emplace<std::int64_t>(v);
  else
    data_.emplace<std::uint64_t>(static_cast<std::uint64_t>(v));
}

Value Value::array(std::initializer_list<Value> elements) {
  return Value(Array(elements));
}

Value Value::object(std::initializer_list<std::pair<std::string_view, Value>> members) {
  return Value(Object(members));
}

bool Value::is_number() const {
  return is_number_type(type());
}

bool Value::is_integer() const {
  return is_integer_type(type());
}

// True when the number fits in a signed 64-bit integer, whichever way it is stored; an unsigned
// value above 9223372036854775807 does not.
bool Value::is_i64() const {
  if (type() == Type::signed_integer) return true;
  if (type() == Type::unsigned_integer)
    return std::get<std::uint64_t>(data_) <=
           static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return false;
}

std::optional<bool> Value::as_bool() const {
  if (auto* b = std::get_if<bool>(&data_)) return *b;
  return std::nullopt;
}

std::optional<std::int64_t> Value::as_i64() const {
  if (auto* i = std::get_if<std::int64_t>(&data_)) return *i;
  // `is_i64` is true here only for the unsigned alternative, since the signed one has already
  // returned, so the `get` cannot throw.
  if (is_i64()) return static_cast<std::int64_t>(std::get<std::uint64_t>(data_));
  return std::nullopt;
}

// Gives nothing for the signed alternative, which the integer constructor uses for negative
// numbers only.
std::optional<std::uint64_t> Value::as_u64() const {
  if (auto* u = std::get_if<std::uint64_t>(&data_)) return *u;
  return std::nullopt;
}

// Accepts each kind of number. Integers beyond 2^53 in size may be rounded, as a double has 53
// bits of precision.
std::optional<double> Value::as_f64() const {
  switch (type()) {
    case Type::signed_integer: return static_cast<double>(std::get<std::int64_t>(data_));
    case Type::unsigned_integer: return static_cast<double>(std::get<std::uint64_t>(data_));
    case Type::floating: return std::get<double>(data_);
    default: return std::nullopt;
  }
}

const std::string* Value::as_string() const {
  return std::get_if<std::string>(&data_);
}
std::string* Value::as_string() {
  return std::get_if<std::string>(&data_);
}
const Array* Value::as_array() const {
  return std::get_if<Array>(&data_);
}
Array* Value::as_array() {
  return std::get_if<Array>(&data_);
}
const Object* Value::as_object() const {
  return std::get_if<Object>(&data_);
}
Object* Value::as_object() {
  return std::get_if<Object>(&data_);
}

const Value* Value::find(std::string_view name) const {
  if (auto* o = as_object()) return o->find(name);
  return nullptr;
}

namespace {
// One shared null that failed const lookups can refer to, so that chained lookups such as
// v["a"]["b"] need no test in between.
const Value& null_value() {
  static const Value null;
  return null;
}
}  // namespace

// A missing name and a value that is not an object both give the shared null; use `find` to tell a
// missing member from one that is null.
const Value& Value::operator[](std::string_view name) const {
  const Value* v = find(name);
  return v ? *v : null_value();
}

const Value& Value::operator[](std::size_t index) const {
  if (auto* a = as_array(); a && index < a->size()) return (*a)[index];
  return null_value();
}

// Turns a value that is not an object into an empty one first, which discards a number, string or
// array held before. A missing name is then added as null.
Value& Value::operator[](std::string_view name) {
  if (!is_object()) data_.emplace<Object>();
  return std::get<Object>(data_)[name];
}

// As with the mutable lookup by name, anything that is not an array is replaced by an empty one.
// The reference returned lasts until the array next reallocates.
Value& Value::push_back(Value element) {
  if (!is_array()) data_.emplace<Array>();
  auto& a = std::get<Array>(data_);
  a.push_back(std::move(element));
  return a.back();
}

std::size_t Value::size() const {
  if (auto* a = as_array()) return a->size();
  if (auto* o = as_object()) return o->size();
  return 0;
}

// Compares the kind as well as the contents, so the integer 1 and the float 1.0 are not equal.
bool Value::operator==(const Value& other) const {
  return data_ == other.data_;
}

// ---------------------------------------------------------------- text nodes

namespace detail {

// One value of a parsed text. Nodes lie in the order in which their values begin, a container
// directly before its contents, and `after` jumps over a subtree. For [1,[2,3]] node 0 is the
// outer array, 1 is the 1, 2 is the inner array, and 3 and 4 are its elements; `after` is 2 for
// node 1 and 5 for nodes 0 and 2.
struct TextNode {
  Type type = Type::null;
  bool boolean = false;
  std::uint32_t count = 0;   // elements or members
  std::size_t after = 0;     // index of the node after this subtree
  std::size_t begin = 0;     // offset of the first character
  std::size_t end = 0;       // offset after the last character
  std::size_t name_end = 0;  // member value: offset after its name's closing quote
  std::string_view name;     // member value: its name
  std::string_view str;
  // `type` says which of the three was written; nothing else records it.
  union {
    std::int64_t i;
    std::uint64_t u;
    double d;
  } num{};
};

// The nodes of one text together with the storage their views need. `text` may view `owned` or
// memory of the caller, which must then outlive this object.
struct TextDocument {
  std::string owned;
  std::string_view text;
  std::vector<TextNode> nodes;
  // A deque, because appending to it leaves earlier strings where they are, and nodes hold views
  // of them. A vector would move short strings when it grows.
  std::deque<std::string> strings;  // texts that held escapes

  // Line and column (1-based line; column = characters of that line up to
  // and including the last consumed one) after `consumed` bytes.
  std::pair<std::size_t, std::size_t> position(std::size_t consumed) const;
  std::string located(std::string message, std::size_t consumed) const;
};

}  // namespace detail

namespace {

std::pair<std::size_t, std::size_t> position_in(std::string_view text, std::size_t consumed) {
  // Offsets past the end are clamped, so the scan stays inside the text.
  consumed = std::min(consumed, text.size());
  std::size_t start_of_line = 0;
  std::size_t line = 1;
  for (std::size_t i = 0; i < consumed; ++i) {
    if (text[i] == '\n') {
      ++line;
      start_of_line = i + 1;
    }
  }
  return {line, consumed - start_of_line};
}

std::string with_position(std::string message, std::string_view text, std::size_t consumed) {
  auto [line, column] = position_in(text, consumed);
  message += " at line ";
  message += std::to_string(line);
  message += " column ";
  message += std::to_string(column);
  return message;
}

}  // namespace

std::pair<std::size_t, std::size_t> detail::TextDocument::position(std::size_t consumed) const {
  return position_in(text, consumed);
}

std::string detail::TextDocument::located(std::string message, std::size_t consumed) const {
  return with_position(std::move(message), text, consumed);
}

// ---------------------------------------------------------------- parser

namespace {

// `enter` fails when the count reaches zero, so 127 nested containers are accepted and the 128th
// is refused. This bounds the recursion of the parser.
constexpr int kDepthLimit = 128;

bool valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    int len;
    std::uint32_t cp;
    // Starting at 0xC2 leaves out 0xC0 and 0xC1, which could only begin overlong forms; two-byte
    // sequences therefore need no range test below.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    // Tested before the continuation bytes are read, so a sequence cut off by the end is refused
    // without reading past it.
    if (end - p < len) return false;
    for (int k = 1; k < len; ++k) {
      if ((p[k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[k] & 0x3F);
    }
    // Refuses overlong forms, surrogates and values past the Unicode range. E0 80 80 decodes to 0,
    // which is below 0x800; ED A0 80 gives 0xD800; F4 90 80 80 gives 0x110000.
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    p += len;
  }
  return true;
}

// Does not check `cp`; the caller must pass a scalar value. 0x20AC takes the three-byte branch:
// 0xE0 | 2, 0x80 | 0x02 and 0x80 | 0x2C give E2 82 AC.
void push_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The result of `parse_number`; `type` tells which of the three number fields holds it.
struct Number {
  Type type = Type::unsigned_integer;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  double d = 0;
};

// A recursive-descent reader that consumes the text byte by byte and, on a
// fault, reports the position of the last byte consumed ("error") or of the
// byte it was looking at ("peek error"), as a streaming reader does.
class Parser {
 public:
  // Keeps only a view, so the text must outlive the parser. The position and the remaining depth
  // are not reset, so one parser reads one document.
  explicit Parser(std::string_view text, bool keep_order = false)
      : text_(text), keep_order_(keep_order) {}

  // Generic value (repeated members: the later wins).
  bool parse_document(Value& out) {
    if (!parse_value(out)) return false;
    return finish();
  }

  // Text nodes with positions (repeated members kept in order).
  bool parse_document(detail::TextDocument& doc) {
    // Set before parsing because `parse_node` and `keep` store through it. `doc.text` must be the
    // text this parser was built on, since nodes hold views and offsets into it.
    doc_ = &doc;
    doc.nodes.reserve(16);
    if (!parse_node()) return false;
    return finish();
  }

  // Moves the error out, so call it once, after a parse that returned false.
  Error take_error() { return std::move(error_); }

 private:
  // Only white space may follow the document's single value.
  bool finish() {
    if (skip_ws()) return peek_error("trailing characters");
    return true;
  }

  // Returns false so that a caller can record the fault and leave in one statement.
  bool fail_at(std::size_t consumed, const char* message) {
    error_ = Error(with_position(message, text_, consumed));
    return false;
  }
  bool error(const char* message) { return fail_at(pos_, message); }
  // Counts the byte under the cursor as reached, although it has not been consumed. At the end of
  // the text there is no such byte, and the position is the end itself.
  bool peek_error(const char* message) {
    return fail_at(std::min(text_.size(), pos_ + 1), message);
  }

  bool eof() const { return pos_ >= text_.size(); }

  // Skips white space; true when a character follows.
  bool skip_ws() {
    while (pos_ < text_.size()) {
      char c = text_[pos_];
      if (c == ' ' || c == '\n' || c == '\t' || c == '\r')
        ++pos_;
      else
        return true;
    }
    return false;
  }

  // Matches what is left of a literal after its first letter. Each byte is consumed before it is
  // compared, so the error position includes the one that differs.
  bool ident(const char* rest) {
    for (const char* r = rest; *r; ++r) {
      if (eof()) return error("EOF while parsing a value");
      if (text_[pos_++] != *r) return error("expected ident");
    }
    return true;
  }

  bool is_digit_at(std::size_t i) const {
    return i < text_.size() && text_[i] >= '0' && text_[i] <= '9';
  }

  // After an optional '-' (consumed when `negative`).
  bool parse_number(bool negative, Number& out) {
    // Includes the sign, so that the float conversion below sees the whole token.
    const std::size_t start = negative ? pos_ - 1 : pos_;
    if (eof()) return error("EOF while parsing a value");
    char c = text_[pos_++];
    if (c == '0') {
      // JSON allows no leading zeros: "0" and "0.5" pass, "01" is refused.
      if (is_digit_at(pos_)) return peek_error("invalid number");
    } else if (c >= '1' && c <= '9') {
      while (is_digit_at(pos_)) ++pos_;
    } else {
      return error("invalid number");
    }
    const std::size_t int_end = pos_;
    bool is_float = false;
    if (pos_ < text_.size() && text_[pos_] == '.') {
      ++pos_;
      if (!is_digit_at(pos_))
        return eof() ? peek_error("EOF while parsing a value") : peek_error("invalid number");
      while (is_digit_at(pos_)) ++pos_;
      is_float = true;
    }
    if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
      ++pos_;
      // The sign is optional, but at least one digit must follow it.
      if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
      if (eof()) return error("EOF while parsing a value");
      char e = text_[pos_++];
      if (e < '0' || e > '9') return error("invalid number");
      while (is_digit_at(pos_)) ++pos_;
      is_float = true;
    }
    if (!is_float) {
      const std::size_t digits_begin = negative ? start + 1 : start;
      std::uint64_t mag = 0;
      bool overflow = false;
      for (std::size_t i = digits_begin; i < int_end; ++i) {
        unsigned d = static_cast<unsigned>(text_[i] - '0');
        // Tests before multiplying, so `mag` cannot wrap. For 18446744073709551615 the last step
        // has mag 1844674407370955161 and d 5, which is just within the bound. With a final 6 the
        // bound drops by one, and the number is read as a float instead.
        if (mag > (std::numeric_limits<std::uint64_t>::max() - d) / 10) {
          overflow = true;
          break;
        }
        mag = mag * 10 + d;
      }
      if (!overflow) {
        if (!negative) {
          out.type = Type::unsigned_integer;
          out.u = mag;
          return true;
        }
        // "-0" and magnitudes beyond the signed range are floats.
        if (mag != 0 &&
            mag <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
          out.type = Type::signed_integer;
          // Negates in unsigned arithmetic, which is defined even for 2^63, whose signed negation
          // would overflow.
          out.i = static_cast<std::int64_t>(0 - mag);
          return true;
        }
      }
    }
    // Reached by a fraction, an exponent, "-0" or an integer too large for its type.
    out.type = Type::floating;
    const char* first = text_.data() + start;
    const char* last = text_.data() + pos_;
    auto res = std::from_chars(first, last, out.d);
    // `from_chars` reports too large and too small alike and leaves the output unset. Too large is
    // an error, while too small becomes a zero with the sign of the number. 1e400 has magnitude 1
    // + 400 and fails; 1e-400 has 1 - 400 and gives 0.
    if (res.ec == std::errc::result_out_of_range) {
      if (decimal_magnitude(first, last) > 0) return error("number out of range");
      out.d = negative ? -0.0 : 0.0;
    }
    return true;
  }

  // Rough decimal exponent of a number token (used to tell overflow from
  // underflow when the exact value is out of range).
  static long decimal_magnitude(const char* p, const char* end) {
    if (p < end && *p == '-') ++p;
    long int_digits = 0;
    long leading_fraction_zeros = 0;
    bool seen_nonzero = false;
    while (p < end && *p >= '0' && *p <= '9') {
      // Leading zeros do not count, so this is the number of significant digits before the point.
      if (*p != '0' || seen_nonzero) {
        seen_nonzero = true;
        ++int_digits;
      }
      ++p;
    }
    if (p < end && *p == '.') {
      ++p;
      while (p < end && *p >= '0' && *p <= '9') {
        if (!seen_nonzero && *p == '0')
          ++leading_fraction_zeros;
        else
          seen_nonzero = true;
        ++p;
      }
    }
    long exp = 0;
    if (p < end && (*p == 'e' || *p == 'E')) {
      ++p;
      bool neg = false;
      if (p < end && (*p == '+' || *p == '-')) neg = *p++ == '-';
      while (p < end && exp < 100000000) exp = exp * 10 + (*p++ - '0');
      if (neg) exp = -exp;
    }
    // With a non-zero integer part its digit count sets the scale; otherwise the zeros after the
    // point lower it. 0.001e-400 gives -2 - 400 = -402.
    return (int_digits > 0 ? int_digits : -leading_fraction_zeros) + exp;
  }

  // Reads four hexadecimal digits into `out`, which stays untouched on a fault.
  bool hex4(std::uint32_t& out) {
    // `pos_` does not exceed the size here, so the subtraction cannot wrap. Fewer than four bytes
    // left counts as the end of the text, and the error points there.
    if (text_.size() - pos_ < 4) {
      pos_ = text_.size();
      return error("EOF while parsing a string");
    }
    std::uint32_t n = 0;
    bool ok = true;
    // Goes through all four even after a bad one, so an invalid escape is reported after its
    // fourth character.
    for (int k = 0; k < 4; ++k) {
      int h = hex_digit(text_[pos_ + k]);
      if (h < 0) ok = false;
      n = (n << 4) | static_cast<std::uint32_t>(h < 0 ? 0 : h);
    }
    pos_ += 4;
    if (!ok) return error("invalid escape");
    out = n;
    return true;
  }

  bool unicode_escape(std::string& out) {
    std::uint32_t n = 0;
    if (!hex4(n)) return false;
    if (n >= 0xDC00 && n <= 0xDFFF) return error("lone leading surrogate in hex escape");
    if (n < 0xD800 || n > 0xDBFF) {
      push_utf8(out, n);
      return true;
    }
    if (eof()) return error("EOF while parsing a string");
    if (text_[pos_] != '\\') {
      ++pos_;
      return error("unexpected end of hex escape");
    }
    ++pos_;
    if (eof()) return error("EOF while parsing a string");
    if (text_[pos_] != 'u') {
      ++pos_;
      return error("unexpected end of hex escape");
    }
    ++pos_;
    std::uint32_t n2 = 0;
    if (!hex4(n2)) return false;
    if (n2 < 0xDC00 || n2 > 0xDFFF) return error("lone leading surrogate in hex escape");
    push_utf8(out, (((n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
    return true;
  }

  // After the opening quote. `out` views the text itself when the string has
  // no escapes, else `scratch`.
  bool parse_string(std::string& scratch, std::string_view& out) {
    // Until the first escape nothing is copied. From then on `scratch` holds the decoded text up
    // to `start`, and the bytes from `start` on are a plain run still to be appended.
    bool copied = false;
    bool non_ascii = false;
    std::size_t start = pos_;
    const char* data = text_.data();
    const std::size_t n = text_.size();
    for (;;) {
      std::size_t i = pos_;
      while (i < n) {
        unsigned char c = static_cast<unsigned char>(data[i]);
        if (c == '"' || c == '\\' || c < 0x20) break;
        // Remembers whether there is anything to validate; a pure ASCII string skips the UTF-8
        // check.
        non_ascii |= c >= 0x80;
        ++i;
      }
      pos_ = i;
      if (pos_ >= n) return error("EOF while parsing a string");
      char c = data[pos_];
      if (c == '"') {
        if (copied) {
          scratch.append(data + start, pos_ - start);
          // The view refers to `scratch`, so the next string read into the same buffer invalidates
          // it. Callers copy the text or pass it to `keep` before going on.
          out = scratch;
        } else {
          out = std::string_view(data + start, pos_ - start);
        }
        ++pos_;
        // Runs on the decoded string after the closing quote has been consumed, so the error
        // points past the string and not at the bad byte.
        if (non_ascii && !valid_utf8(out)) return error("invalid unicode code point");
        return true;
      }
      if (c == '\\') {
        if (!copied) {
          scratch.clear();
          copied = true;
        }
        // Flushes the plain run before the backslash. For a\nb this appends "a", the switch
        // appends the line feed, and `start` moves to the "b", which the closing quote flushes.
        scratch.append(data + start, pos_ - start);
        ++pos_;
        if (eof()) return error("EOF while parsing a string");
        char e = data[pos_++];
        switch (e) {
          case '"': scratch += '"'; break;
          case '\\': scratch += '\\'; break;
          case '/': scratch += '/'; break;
          case 'b': scratch += '\b'; break;
          case 'f': scratch += '\f'; break;
          case 'n': scratch += '\n'; break;
          case 'r': scratch += '\r'; break;
          case 't': scratch += '\t'; break;
          case 'u':
            if (!unicode_escape(scratch)) return false;
            break;
          default: return error("invalid escape");
        }
        start = pos_;
        continue;
      }
      // Consumes the control character so that the reported position includes it.
      ++pos_;
      return error("control character (\\u0000-\\u001F) found while parsing a string");
    }
  }

  // Comma and end handling inside an array or object closed by `close`: 1
  // when an element follows (white space skipped), 0 after the closing
  // character, -1 on a fault.
  int step(bool& first, char close, const char* eof, const char* expected) {
    // The comma operator records the fault and then gives -1 as the result. The parameter `eof` is
    // the message and hides the method of that name here.
    if (!skip_ws()) return peek_error(eof), -1;
    char c = text_[pos_];
    if (c == close) {
      ++pos_;
      return 0;
    }
    // No comma is wanted before the first element. In [1,2] the first call returns 1 at the "1",
    // the second consumes the comma and returns 1 at the "2", and the third consumes the bracket
    // and returns 0.
    if (!first) {
      if (c != ',') return peek_error(expected), -1;
      ++pos_;
      if (!skip_ws()) return peek_error("EOF while parsing a value"), -1;
      // Looks past the comma, so that [1,] is reported as a trailing comma and not as a missing
      // value.
      if (text_[pos_] == close) return peek_error("trailing comma"), -1;
    }
    first = false;
    return 1;
  }

  int array_step(bool& first) {
    return step(first, ']', "EOF while parsing a list", "expected `,` or `]`");
  }

  // The same inside an object; on 1 the member's name has been read.
  int object_step(bool& first, std::string& scratch, std::string_view& name) {
    const int s = step(first, '}', "EOF while parsing an object", "expected `,` or `}`");
    if (s != 1) return s;
    if (text_[pos_] != '"') return peek_error("key must be a string"), -1;
    ++pos_;
    // `name` may view `scratch`, so it has to be copied or kept before the member's value is
    // parsed.
    if (!parse_string(scratch, name)) return -1;
    return 1;
  }

  bool colon() {
    if (!skip_ws()) return peek_error("EOF while parsing an object");
    if (text_[pos_] != ':') return peek_error("expected `:`");
    ++pos_;
    return true;
  }

  // Uses up one nesting level and the opening bracket. The caller gives the level back after the
  // closing bracket; a fault does not, which is harmless because parsing stops there.
  bool enter() {
    if (--depth_left_ == 0) return peek_error("recursion limit exceeded");
    ++pos_;
    return true;
  }

  // Parses one value into `out`, which must start out null and has no meaning after a false
  // return.
  bool parse_value(Value& out) {
    if (!skip_ws()) return peek_error("EOF while parsing a value");
    char c = text_[pos_];
    switch (c) {
      // Leaves `out` as it is, which is why callers hand in a fresh null value.
      case 'n': ++pos_; return ident("ull");
      case 't':
        ++pos_;
        out = Value(true);
        return ident("rue");
      case 'f':
        ++pos_;
        out = Value(false);
        return ident("alse");
      case '"': {
        ++pos_;
        std::string_view s;
        if (!parse_string(scratch_, s)) return false;
        out = Value(std::string(s));
        return true;
      }
      case '[': {
        if (!enter()) return false;
        Array a;
        bool first = true;
        for (;;) {
          int step = array_step(first);
          if (step < 0) return false;
          if (step == 0) break;
          // The element is parsed in its final place. Nested calls fill other vectors, so the
          // reference to the last element stays valid meanwhile.
          a.emplace_back();
          if (!parse_value(a.back())) return false;
        }
        ++depth_left_;
        out = Value(std::move(a));
        return true;
      }
      case '{': {
        if (!enter()) return false;
        std::vector<Member> members;
        bool first = true;
        for (;;) {
          std::string_view name;
          int step = object_step(first, scratch_, name);
          if (step < 0) return false;
          if (step == 0) break;
          // The name is copied now because parsing the value may overwrite the shared scratch
          // buffer.
          members.push_back(Member{std::string(name), Value()});
          if (!colon() || !parse_value(members.back().value)) return false;
        }
        ++depth_left_;
        // Both builders let the later of two repeated members win; they differ in the order of the
        // members afterwards.
        out = Value(keep_order_ ? Object::in_order(std::move(members))
                                : Object::from_members(std::move(members)));
        return true;
      }
      default: {
        bool negative = c == '-';
        if (!negative && (c < '0' || c > '9')) return peek_error("expected value");
        // `parse_number` expects the sign to be consumed already and steps back over it for the
        // token's start.
        if (negative) ++pos_;
        Number n;
        if (!parse_number(negative, n)) return false;
        if (n.type == Type::unsigned_integer)
          out = Value(static_cast<unsigned long long>(n.u));
        else if (n.type == Type::signed_integer)
          out = Value(static_cast<long long>(n.i));
        else
          out = Value(n.d);
        return true;
      }
    }
  }

  // Appends the node of the next value (and its subtree); returns its index
  // through `index`.
  bool parse_node(std::size_t* index = nullptr) {
    auto& nodes = doc_->nodes;
    if (!skip_ws()) return peek_error("EOF while parsing a value");
    // The node is addressed by index from here on: parsing children appends to the vector, which
    // may move it and leave a reference dangling.
    const std::size_t at = nodes.size();
    if (index) *index = at;
    nodes.emplace_back();
    nodes[at].begin = pos_;
    char c = text_[pos_];
    switch (c) {
      // The node's type is already null by default, so only the letters have to be checked.
      case 'n':
        ++pos_;
        if (!ident("ull")) return false;
        break;
      case 't':
      case 'f':
        ++pos_;
        nodes[at].type = Type::boolean;
        nodes[at].boolean = c == 't';
        if (!ident(c == 't' ? "rue" : "alse")) return false;
        break;
      case '"': {
        ++pos_;
        std::string_view s;
        if (!parse_string(scratch_, s)) return false;
        nodes[at].type = Type::string;
        nodes[at].str = keep(s);
        break;
      }
      case '[': {
        if (!enter()) return false;
        nodes[at].type = Type::array;
        bool first = true;
        std::uint32_t count = 0;
        for (;;) {
          int step = array_step(first);
          if (step < 0) return false;
          if (step == 0) break;
          if (!parse_node()) return false;
          ++count;
        }
        ++depth_left_;
        nodes[at].count = count;
        break;
      }
      case '{': {
        if (!enter()) return false;
        nodes[at].type = Type::object;
        bool first = true;
        std::uint32_t count = 0;
        for (;;) {
          std::string_view name;
          int step = object_step(first, scratch_, name);
          if (step < 0) return false;
          if (step == 0) break;
          // Must come before the value is parsed, which may overwrite the scratch buffer that the
          // name lies in.
          name = keep(name);
          // Taken straight after the closing quote, before `colon` skips white space.
          std::size_t name_end = pos_;
          std::size_t child;
          if (!colon() || !parse_node(&child)) return false;
          // The name is stored on the value's own node, so an object has no separate nodes for
          // names. Repeated names stay as separate children here.
          nodes[child].name = name;
          nodes[child].name_end = name_end;
          ++count;
        }
        ++depth_left_;
        nodes[at].count = count;
        break;
      }
      default: {
        bool negative = c == '-';
        if (!negative && (c < '0' || c > '9')) return peek_error("expected value");
        if (negative) ++pos_;
        Number n;
        if (!parse_number(negative, n)) return false;
        nodes[at].type = n.type;
        if (n.type == Type::unsigned_integer)
          nodes[at].num.u = n.u;
        else if (n.type == Type::signed_integer)
          nodes[at].num.i = n.i;
        else
          nodes[at].num.d = n.d;
        break;
      }
    }
    // Set last: for a container `pos_` is now past its closing bracket, and all its descendants
    // have been appended, so the size of the vector is the index after the subtree.
    nodes[at].end = pos_;
    nodes[at].after = nodes.size();
    return true;
  }

  // A string that outlives the scratch buffer: a view into the text when it
  // lies there, else a stored copy.
  std::string_view keep(std::string_view s) {
    // A string without escapes lies in the text itself and needs no copy.
    if (s.data() >= text_.data() && s.data() + s.size() <= text_.data() + text_.size()) return s;
    return doc_->strings.emplace_back(s);
  }

  std::string_view text_;
  bool keep_order_ = false;
  std::size_t pos_ = 0;
  int depth_left_ = kDepthLimit;
  std::string scratch_;
  Error error_;
  detail::TextDocument* doc_ = nullptr;
};

}  // namespace

namespace {
// Any value read before a fault is dropped, and only the error is returned.
Result<Value> parse_value_text(std::string_view text, bool keep_order) {
  Parser p(text, keep_order);
  Value v;
  if (!p.parse_document(v)) return p.take_error();
  return v;
}
}  // namespace

Result<Value> parse(std::string_view text) {
  return parse_value_text(text, false);
}

Result<Value> parse_in_order(std::string_view text) {
  return parse_value_text(text, true);
}

namespace detail {
// Expects `doc.text` to be set and `nodes` to be empty, since the root is taken to be node 0.
Result<void> parse_into(TextDocument& doc) {
  Parser p(doc.text);
  if (!p.parse_document(doc)) return p.take_error();
  return {};
}

// Parses the text and hands its root to `reader`, which writes its result through `out`. The nodes
// live only for this call, so the reader must not keep the `Input` or views taken from it.
Result<void> parse_text(std::string_view text, Result<void> (*reader)(Input, void*), void* out) {
  TextDocument doc;
  doc.text = text;
  TRY(parse_into(doc));
  return reader(Input(&doc, 0), out);
}
}  // namespace detail

// ---------------------------------------------------------------- Document

Document::Document() : doc_(std::make_unique<detail::TextDocument>()) {}
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;
Document::~Document() = default;

Result<Document> Document::parse(std::string text) {
  Document d;
  d.doc_->owned = std::move(text);
  // The view must be taken after the move, from the string's final home. The text document lives
  // on the heap, so moving the `Document` later leaves the text, the nodes and their views where
  // they are.
  d.doc_->text = d.doc_->owned;
  TRY(detail::parse_into(*d.doc_));
  return d;
}

// The result points into this document and is valid only while the document lives.
Input Document::root() const {
  return Input(doc_.get(), 0);
}

// ---------------------------------------------------------------- Input

namespace {

// A text quoted the way error messages show found strings: between double
// quotes, with \", \\, \t, \r, \n, \0 and \u{..} for other invisible
// characters.
std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    std::uint32_t cp = c;
    std::size_t len = 1;
    // Reads the lead byte and trusts the rest of the sequence, so it is meant for text already
    // known to be UTF-8. A sequence cut off by the end is taken as a single byte.
    if (c >= 0x80) {
      if (c >= 0xC0 && c < 0xE0 && i + 1 < s.size()) {
        cp = ((c & 0x1Fu) << 6) | (s[i + 1] & 0x3F);
        len = 2;
      } else if (c >= 0xE0 && c < 0xF0 && i + 2 < s.size()) {
        cp = ((c & 0x0Fu) << 12) | ((s[i + 1] & 0x3Fu) << 6) | (s[i + 2] & 0x3F);
        len = 3;
      } else if (c >= 0xF0 && i + 3 < s.size()) {
        len = 4;
        // The real value is not worked out. Any number above the ranges tested below will do, as
        // four-byte characters are copied as they are.
        cp = 0x10000;
      }
    }
    bool hidden = cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp < 0xA0) || cp == 0xAD ||
                  (cp >= 0x200B && cp <= 0x200F) || (cp >= 0x2028 && cp <= 0x202E) ||
                  (cp >= 0x2060 && cp <= 0x206F) || cp == 0xFEFF;
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case 0: out += "\\0"; break;
      default:
        if (hidden) {
          char buf[16];
          auto r = std::to_chars(buf, buf + sizeof buf, cp, 16);
          out += "\\u{";
          out.append(buf, static_cast<std::size_t>(r.ptr - buf));
          out += '}';
        } else {
          out.append(s.substr(i, len));
        }
    }
    i += len;
  }
  out += '"';
  return out;
}

}  // namespace

// An input refers either to a node of a text document or, when `doc_` is null, to a `Value`. The
// other accessors make the same choice.
Type Input::type() const {
  return doc_ ? doc_->nodes[index_].type : value_->type();
}

bool Input::is_number() const {
  return is_number_type(type());
}

bool Input::is_integer() const {
  return is_integer_type(type());
}

// A value of another type gives false. The number and string accessors likewise fall back to zero
// or an empty text, so check `type` first where the difference matters.
bool Input::boolean() const {
  return doc_ ? doc_->nodes[index_].boolean : value_->as_bool().value_or(false);
}

// Follows the same rule as `Value::as_i64`: an unsigned number that fits is accepted, and one that
// does not gives 0.
std::int64_t Input::signed_integer() const {
  if (!doc_) return value_->as_i64().value_or(0);
  const auto& n = doc_->nodes[index_];
  if (n.type == Type::signed_integer) return n.num.i;
  if (n.type == Type::unsigned_integer &&
      n.num.u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return static_cast<std::int64_t>(n.num.u);
  return 0;
}

std::uint64_t Input::unsigned_integer() const {
  if (!doc_) return value_->as_u64().value_or(0);
  const auto& n = doc_->nodes[index_];
  return n.type == Type::unsigned_integer ? n.num.u : 0;
}

// Integers are converted too, so this does not show that the text held a fraction or an exponent.
double Input::floating() const {
  return number();
}

double Input::number() const {
  if (!doc_) return value_->as_f64().value_or(0.0);
  const auto& n = doc_->nodes[index_];
  switch (n.type) {
    case Type::signed_integer: return static_cast<double>(n.num.i);
    case Type::unsigned_integer: return static_cast<double>(n.num.u);
    case Type::floating: return n.num.d;
    default: return 0.0;
  }
}

std::string_view Input::string() const {
  if (doc_) return doc_->nodes[index_].str;
  const std::string* s = value_->as_string();
  return s ? std::string_view(*s) : std::string_view();
}

// The number of direct children, repeated members included for a text document; 0 for a scalar.
std::size_t Input::size() const {
  return doc_ ? doc_->nodes[index_].count : value_->size();
}

// `pos_` is a node index for a text document and an offset into `items_` for a generic array.
template <>
Input Input::Elements::iterator::operator*() const {
  if (doc_) return Input(doc_, pos_);
  return Input(items_[pos_]);
}

// Members of a generic object have no position in a text, so their name end is 0.
template <>
InputMember Input::Members::iterator::operator*() const {
  if (doc_) {
    const auto& n = doc_->nodes[pos_];
    return InputMember(n.name, Input(doc_, pos_), n.name_end);
  }
  const Member& m = items_[pos_];
  return InputMember(m.name, Input(m.value), 0);
}

// In a text document the next sibling is the node after the whole subtree: in [1,[2,3]] the step
// from node 2 goes to 5, which is the end. Generic items are simply adjacent.
template <class Item, class Generic>
typename detail::InputRange<Item, Generic>::iterator&
detail::InputRange<Item, Generic>::iterator::operator++() {
  pos_ = doc_ ? doc_->nodes[pos_].after : pos_ + 1;
  return *this;
}

// The increment is a template defined in this source, so it is instantiated here for the two kinds
// of range.
template class detail::InputRange<Input, Value>;
template class detail::InputRange<InputMember, Member>;

Input::Elements Input::elements() const {
  Elements e;
  if (doc_) {
    const auto& n = doc_->nodes[index_];
    e.begin_.doc_ = e.end_.doc_ = doc_;
    // The first child, if there is one, directly follows its container. An empty array has `after`
    // equal to this index, so begin and end coincide.
    e.begin_.pos_ = index_ + 1;
    // A value that is not an array gets an empty range, so a loop over it does nothing.
    e.end_.pos_ = n.type == Type::array ? n.after : index_ + 1;
    e.size_ = n.type == Type::array ? n.count : 0;
  } else if (const Array* a = value_->as_array()) {
    e.begin_.items_ = e.end_.items_ = a->data();
    e.end_.pos_ = a->size();
    e.size_ = a->size();
  }
  return e;
}

Input::Members Input::members() const {
  Members m;
  if (doc_) {
    const auto& n = doc_->nodes[index_];
    m.begin_.doc_ = m.end_.doc_ = doc_;
    m.begin_.pos_ = index_ + 1;
    m.end_.pos_ = n.type == Type::object ? n.after : index_ + 1;
    m.size_ = n.type == Type::object ? n.count : 0;
  } else if (const Object* o = value_->as_object()) {
    // An empty object has no first member whose address could be taken.
    m.begin_.items_ = m.end_.items_ = o->empty() ? nullptr : &*o->begin();
    m.end_.pos_ = o->size();
    m.size_ = o->size();
  }
  return m;
}

// Makes a deep copy that no longer depends on the text; positions are lost.
Value Input::to_value() const {
  if (!doc_) return *value_;
  switch (type()) {
    case Type::null: return Value();
    case Type::boolean: return Value(boolean());
    case Type::signed_integer: return Value(static_cast<long long>(signed_integer()));
    case Type::unsigned_integer: return Value(static_cast<unsigned long long>(unsigned_integer()));
    case Type::floating: return Value(floating());
    case Type::string: return Value(std::string(string()));
    case Type::array: {
      Array a;
      a.reserve(size());
      for (Input e : elements()) a.push_back(e.to_value());
      return Value(std::move(a));
    }
    case Type::object: {
      std::vector<Member> members;
      members.reserve(size());
      for (InputMember m : this->members())
        members.push_back(Member{std::string(m.name()), m.value().to_value()});
      // The nodes keep repeated members and text order. Here the members are sorted and the last
      // of each repeated name wins, as in `parse`.
      return Value(Object::from_members(std::move(members)));
    }
  }
  return Value();
}

// The wording for a found value inside error messages. Containers are only named, so a message
// does not grow with their contents.
std::string Input::describe() const {
  switch (type()) {
    case Type::null: return "null";
    case Type::boolean: return boolean() ? "boolean `true`" : "boolean `false`";
    case Type::signed_integer: return "integer `" + std::to_string(signed_integer()) + "`";
    case Type::unsigned_integer: return "integer `" + std::to_string(unsigned_integer()) + "`";
    case Type::floating:
      return "floating point `" + number::float_text(floating(), number::Exponent::bare) + "`";
    case Type::string: return "string " + debug_quoted(string());
    case Type::array: return "sequence";
    case Type::object: return "map";
  }
  return {};
}

Error Input::located(std::string message, bool before_value) const {
  if (!doc_) return Error(std::move(message));
  const auto& n = doc_->nodes[index_];
  return Error(doc_->located(std::move(message), before_value ? n.begin : n.end));
}

Error Input::invalid_type(std::string_view expected) const {
  std::string m = "invalid type: " + describe() + ", expected ";
  m += expected;
  // A reader that meets an unwanted container stops before its bracket.
  return located(std::move(m), is_array() || is_object());
}

Error Input::invalid_value(std::string_view expected) const {
  std::string m = "invalid value: " + describe() + ", expected ";
  m += expected;
  return located(std::move(m), false);
}

Error Input::invalid_length(std::size_t found, std::string_view expected) const {
  std::string m = "invalid length " + std::to_string(found) + ", expected ";
  m += expected;
  return located(std::move(m), false);
}

// Declared ahead because `unknown_variant` uses it before its definition.
std::string one_of(std::span<const std::string_view> names);

Error Input::unknown_variant(std::string_view name,
                             std::span<const std::string_view> allowed) const {
  std::string m = "unknown variant `";
  m += name;
  m += "`, expected ";
  m += one_of(allowed);
  return located(std::move(m), false);
}

Error Input::error(std::string message) const {
  return located(std::move(message), false);
}

// Points just past the closing quote of the member's name, not at its value.
Error InputMember::error(std::string message) const {
  if (!value_.doc_) return Error(std::move(message));
  return Error(value_.doc_->located(std::move(message), name_end_));
}

Error missing_field(Input in, std::string_view name) {
  std::string m = "missing field `";
  m += name;
  m += '`';
  return in.error(std::move(m));
}

// Reports the place just before the colon. In {"a":1,"a" :2} the second name ends at offset 10,
// the space is skipped, and the error says column 11.
Error duplicate_field(const InputMember& member) {
  std::string m = "duplicate field `";
  m += member.name();
  m += '`';
  const detail::TextDocument* doc = member.value_.doc_;
  if (!doc) return Error(std::move(m));
  std::size_t at = member.name_end_;
  while (at < doc->text.size() && (doc->text[at] == ' ' || doc->text[at] == '\n' ||
                                   doc->text[at] == '\t' || doc->text[at] == '\r'))
    ++at;
  return Error(doc->located(std::move(m), at));
}

std::string one_of(std::span<const std::string_view> names) {
  std::string s;
  // A single name stands alone as `a`; two give "one of `a`, `b`".
  if (names.size() == 1) {
    s += '`';
    s += names[0];
    s += '`';
    return s;
  }
  s = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) s += ", ";
    s += '`';
    s += names[i];
    s += '`';
  }
  return s;
}

// ---------------------------------------------------------------- writing

namespace {

const char kHex[] = "0123456789abcdef";

void append_integer(std::string& out, auto v) {
  // The longest 64-bit integer takes 20 characters with its sign, so the conversion cannot run out
  // of room and its error code is not read.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

// `depth` is the number of containers open around the new line, at two spaces each.
void append_indent(std::string& out, std::size_t depth) {
  out += '\n';
  out.append(depth * 2, ' ');
}

}  // namespace

void append_quoted(std::string& out, std::string_view s) {
  out += '"';
  const char* p = s.data();
  const char* end = p + s.size();
  // Start of the bytes not yet written. Plain stretches are appended in one piece, and only the
  // bytes that need an escape break them up.
  const char* run = p;
  while (p < end) {
    unsigned char c = static_cast<unsigned char>(*p);
    // Bytes from 0x80 up pass through unchanged, so the output is valid UTF-8 only when the input
    // is.
    if (c >= 0x20 && c != '"' && c != '\\') {
      ++p;
      continue;
    }
    out.append(run, static_cast<std::size_t>(p - run));
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default: {
        char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(esc, 6);
      }
    }
    ++p;
    run = p;
  }
  out.append(run, static_cast<std::size_t>(p - run));
  out += '"';
}

Writer::Writer(WriteOptions options) : options_(options) {}

// Writes what must stand between the previous output and the next item. `first_` has one entry per
// open container, true until something is written in it. A value after a key needs nothing, as the
// key has already placed the comma and the line break.
void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  // Outside a container nothing is put between values.
  if (first_.empty()) return;
  if (!first_.back()) out_ += ',';
  first_.back() = false;
  if (options_.pretty) append_indent(out_, first_.size());
}

void Writer::null() {
  before_value();
  out_ += "null";
}

void Writer::boolean(bool b) {
  before_value();
  out_ += b ? "true" : "false";
}

void Writer::signed_integer(std::int64_t v) {
  before_value();
  append_integer(out_, v);
}

void Writer::unsigned_integer(std::uint64_t v) {
  before_value();
  append_integer(out_, v);
}

void Writer::floating(double v) {
  before_value();
  // JSON has no form for infinities and NaN, so they are written as null.
  if (std::isfinite(v))
    number::append_float_text(out_, v, options_.exponent);
  else
    out_ += "null";
}

void Writer::string(std::string_view s) {
  before_value();
  append_quoted(out_, s);
}

void Writer::begin_object() {
  before_value();
  out_ += '{';
  first_.push_back(true);
}

// A key counts as the item of its object, so the comma comes from here. For a=1, b=2 the first key
// writes no comma, its value only clears `after_key_`, and the second key writes the comma.
void Writer::key(std::string_view name) {
  before_value();
  append_quoted(out_, name);
  out_ += options_.pretty ? ": " : ":";
  after_key_ = true;
}

// Needs a matching `begin_object`; the stack must not be empty. It is popped before indenting, so
// the brace lines up with the line that opened the object, and an empty object stays "{}".
void Writer::end_object() {
  bool empty = first_.back();
  first_.pop_back();
  if (options_.pretty && !empty) append_indent(out_, first_.size());
  out_ += '}';
}

void Writer::begin_array() {
  before_value();
  out_ += '[';
  first_.push_back(true);
}

void Writer::end_array() {
  bool empty = first_.back();
  first_.pop_back();
  if (options_.pretty && !empty) append_indent(out_, first_.size());
  out_ += ']';
}

namespace {

// An upper estimate of the compact text's size, so that the output grows
// once rather than by repeated doubling (fresh pages are costly).
std::size_t estimate_size(const Value& v) {
  // The estimate only guides a reserve, so the output is the same whatever it says. String escapes
  // are not counted, and the buffer still grows if they need more room.
  switch (v.type()) {
    case Type::null:
    case Type::boolean: return 5;
    case Type::signed_integer:
    case Type::unsigned_integer: return 20;
    case Type::floating: return 24;
    case Type::string: return v.as_string()->size() + 2;
    case Type::array: {
      std::size_t n = 2;
      for (const Value& e : *v.as_array()) n += estimate_size(e) + 1;
      return n;
    }
    case Type::object: {
      std::size_t n = 2;
      // The 4 covers two quotes, the colon and the comma: {"a":1} is estimated at 2 + 1 + 4 + 20 =
      // 27.
      for (const Member& m : *v.as_object()) n += m.name.size() + 4 + estimate_size(m.value);
      return n;
    }
  }
  return 0;
}

}  // namespace

void Writer::value(const Value& v) {
  before_value();
  if (!options_.pretty && (v.is_array() || v.is_object())) {
    // Still geometric, so that many small values in a row cost linear time.
    std::size_t needed = out_.size() + estimate_size(v);
    // Reserving just `needed` each time could reallocate for every value, as `reserve` may
    // allocate exactly what is asked for. Doubling keeps the number of copies small.
    if (needed > out_.capacity()) out_.reserve(std::max(needed, 2 * out_.capacity()));
  }
  // The separator has been written already, and the open containers give the starting depth, so a
  // value nested in calls to this writer is indented to match.
  write_value(v, static_cast<int>(first_.size()));
}

// Writes a value and its contents recursively without touching `first_`; commas are tracked by a
// local flag in each container. The dereferences rely on the type just tested.
void Writer::write_value(const Value& v, int depth) {
  switch (v.type()) {
    case Type::null: out_ += "null"; return;
    case Type::boolean: out_ += *v.as_bool() ? "true" : "false"; return;
    case Type::signed_integer: append_integer(out_, *v.as_i64()); return;
    case Type::unsigned_integer: append_integer(out_, *v.as_u64()); return;
    case Type::floating: {
      double d = *v.as_f64();
      if (std::isfinite(d))
        number::append_float_text(out_, d, options_.exponent);
      else
        out_ += "null";
      return;
    }
    case Type::string: append_quoted(out_, *v.as_string()); return;
    case Type::array: {
      const Array& a = *v.as_array();
      out_ += '[';
      bool first = true;
      for (const Value& e : a) {
        if (!first) out_ += ',';
        first = false;
        if (options_.pretty) append_indent(out_, depth + 1);
        write_value(e, depth + 1);
      }
      // The closing bracket goes on its own line at the depth of the container; an empty one stays
      // on one line.
      if (options_.pretty && !a.empty()) append_indent(out_, depth);
      out_ += ']';
      return;
    }
    case Type::object: {
      const Object& o = *v.as_object();
      out_ += '{';
      bool first = true;
      for (const Member& m : o) {
        if (!first) out_ += ',';
        first = false;
        if (options_.pretty) append_indent(out_, depth + 1);
        append_quoted(out_, m.name);
        out_ += options_.pretty ? ": " : ":";
        write_value(m.value, depth + 1);
      }
      if (options_.pretty && !o.empty()) append_indent(out_, depth);
      out_ += '}';
      return;
    }
  }
}

// One value with a writer of its own, so indentation starts at depth 0 and no separator precedes
// it.
std::string write(const Value& value, WriteOptions options) {
  Writer w(options);
  w.value(value);
  return w.take();
}

}  // namespace kavro_base::json
