// Typed reading and writing, on records shaped like the ones the template and
// render libraries keep: an enumeration, an internally tagged location, a
// media record, an adjacently tagged item, and a document with defaults,
// fixed-size arrays, pairs and nested records.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kavro_base/json_record.h"

namespace json = kavro_base::json;
using json::Value;
using kavro_base::Result;

namespace fixture {

// The names below pair with the enumerators by position, so a new enumerator needs its name at the
// same place in the list.
enum class Kind { image, video, audio, text, number, json };
constexpr auto kind_names =
    json::enumeration<Kind>({"image", "video", "audio", "text", "number", "json"});
// The Tag argument carries nothing that is used here. It tells this overload from the other
// json_read functions, which all take an Input and could not be told apart by return type alone.
Result<Kind> json_read(json::Input in, json::Tag<Kind>) {
  return kind_names.read(in);
}
void json_write(json::Writer& out, Kind k) {
  kind_names.write(out, k);
}

// `at` decides which strings have a meaning: path for local, file and url for remote, id for
// asset. Reading leaves the others empty, so the defaulted comparison can look at every member.
struct Loc {
  enum class At { local, remote, asset } at = At::local;
  std::string path, file, url, id;
  bool operator==(const Loc&) const = default;
};
constexpr auto loc_forms = json::enumeration<Loc::At>({"local", "remote", "asset"});
// The first argument is the text that messages show after "expected", as in "expected struct
// variant Loc::Local with 1 element". The tag is not a member of the form and is not in that
// count.
constexpr auto local_form =
    json::record<Loc>("struct variant Loc::Local", json::required("path", &Loc::path));
constexpr auto remote_form =
    json::record<Loc>("struct variant Loc::Remote", json::optional("file", &Loc::file).omit_empty(),
                      json::required("url", &Loc::url));
constexpr auto asset_form =
    json::record<Loc>("struct variant Loc::Asset", json::required("id", &Loc::id));

// Splits off the tag first and then reads what is left with the form that the tag selects. The tag
// may stand after the other members, as in {"path":"/a","at":"local"}, or be the first element of
// an array.
Result<Loc> json_read(json::Input in, json::Tag<Loc>) {
  auto parts = TRY(json::read_internal(in, "at", "internally tagged enum Loc"));
  Loc::At at = TRY(loc_forms.read(parts.tag));
  Loc loc;
  switch (at) {
    case Loc::At::local: loc = TRY(json::read_form(local_form, parts)); break;
    case Loc::At::remote: loc = TRY(json::read_form(remote_form, parts)); break;
    case Loc::At::asset: loc = TRY(json::read_form(asset_form, parts)); break;
  }
  // Has to follow the switch: each case replaces the whole Loc with one from a form that knows
  // nothing of the tag, so an earlier assignment would be lost and `at` would fall back to local.
  loc.at = at;
  return loc;
}
// The tag and the members of the form share one object. write_members adds members without braces
// of its own, so the object is opened and closed here.
void json_write(json::Writer& out, const Loc& loc) {
  out.begin_object();
  out.key("at");
  loc_forms.write(out, loc.at);
  switch (loc.at) {
    case Loc::At::local: local_form.write_members(out, loc); break;
    case Loc::At::remote: remote_form.write_members(out, loc); break;
    case Loc::At::asset: asset_form.write_members(out, loc); break;
  }
  out.end_object();
}

// Optional numbers keep a zero apart from an absent value: a width of 0 is written, while an empty
// width leaves the member out.
struct Media {
  Kind kind = Kind::image;
  Loc loc;
  std::string key;
  std::string name;
  std::optional<double> secs;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  Value meta;
  bool operator==(const Media&) const = default;
};
// The order of this list is used three times: for the written members, for the elements of a
// positional record, and for which absent required member is named first. The required members
// stand at the front, so a positional record can leave off its optional tail.
constexpr auto media_record = json::record<Media>(
    "struct Media", json::required("kind", &Media::kind), json::required("loc", &Media::loc),
    json::required("key", &Media::key), json::optional("name", &Media::name).omit_empty(),
    json::optional("secs", &Media::secs), json::optional("width", &Media::width),
    json::optional("height", &Media::height), json::optional("meta", &Media::meta).omit_empty());
Result<Media> json_read(json::Input in, json::Tag<Media>) {
  return media_record.read(in);
}
void json_write(json::Writer& out, const Media& m) {
  media_record.write(out, m);
}

// `tag` selects the one member that holds the value; the others keep their defaults. `group` makes
// the type recursive, which a std::vector allows although Item is still incomplete at that point.
struct Item {
  enum class Tag { media, text, number, json, group } tag = Tag::text;
  Media media;
  std::string text;
  double number = 0;
  Value json;
  std::vector<Item> group;
};
constexpr auto item_tags =
    json::enumeration<Item::Tag>({"media", "text", "number", "json", "group"});
// Tag and value may come in either order, or as a two-element array. Reading a group comes back to
// this function once for each nested item, so groups may hold groups.
Result<Item> json_read(json::Input in, json::Tag<Item>) {
  auto parts = TRY(json::read_adjacent(in, "type", "value", "adjacently tagged enum Item"));
  Item item;
  item.tag = TRY(item_tags.read(parts.tag));
  // Tells an absent value from a null one: {"type":"text"} ends here, while
  // {"type":"json","value":null} goes on and reads null. Passing the whole item lets the message
  // point to its closing brace. The tag has been read by then, so an unknown tag is reported ahead
  // of an absent value.
  if (!parts.content) return json::missing_field(parts.whole, "value");
  json::Input v = *parts.content;
  switch (item.tag) {
    case Item::Tag::media: item.media = TRY(json::read<Media>(v)); break;
    case Item::Tag::text: item.text = TRY(json::read<std::string>(v)); break;
    case Item::Tag::number: item.number = TRY(json::read<double>(v)); break;
    case Item::Tag::json: item.json = TRY(json::read<Value>(v)); break;
    case Item::Tag::group: item.group = TRY(json::read<std::vector<Item>>(v)); break;
  }
  return item;
}

// Both members are optional, so {} is a valid policy with no retry and no stop, and [2,true] gives
// both by position.
struct OnError {
  std::uint8_t retry = 0;
  bool stop_run = false;
};
constexpr auto on_error_record =
    json::record<OnError>("struct OnError", json::optional("retry", &OnError::retry),
                          json::optional("stop_run", &OnError::stop_run));
Result<OnError> json_read(json::Input in, json::Tag<OnError>) {
  return on_error_record.read(in);
}

// A null is treated differently by member. For position, parent and on_error it means absent, but
// label, params and fresh are plain types, for which null is a type error and only leaving the
// member out gives the default.
struct Node {
  std::string id;
  std::string type;
  std::string label;
  json::Object params;
  std::optional<std::array<double, 2>> position;
  std::optional<std::string> parent;
  bool fresh = false;
  std::optional<OnError> on_error;
};
constexpr auto node_record = json::record<Node>(
    "struct Node", json::required("id", &Node::id), json::required("type", &Node::type),
    json::optional("label", &Node::label), json::optional("params", &Node::params),
    json::optional("position", &Node::position), json::optional("parent", &Node::parent),
    json::optional("fresh", &Node::fresh), json::optional("on_error", &Node::on_error));
Result<Node> json_read(json::Input in, json::Tag<Node>) {
  return node_record.read(in);
}

// A pair is read from an array of exactly two elements. The edge may itself be positional, so
// [["b","o"],["c","i"]] is a whole edge.
struct Edge {
  std::pair<std::string, std::string> from, to;
};
constexpr auto edge_record = json::record<Edge>("struct Edge", json::required("from", &Edge::from),
                                                json::required("to", &Edge::to));
Result<Edge> json_read(json::Input in, json::Tag<Edge>) {
  return edge_record.read(in);
}

// These initialisers are the defaults of the format: an absent member leaves its field untouched,
// so reading {} gives version 1 and not 0.
struct Doc {
  std::string format = "kavro.template";
  std::uint32_t version = 1;
  std::vector<Node> nodes;
  std::vector<Edge> edges;
  std::vector<Kind> accept;
  std::uint64_t count = 0;
  Value layout;
};
// expect() changes the wording of errors for count, which then ask for usize. The range is still
// that of the 64-bit field.
constexpr auto doc_record = json::record<Doc>(
    "struct Doc", json::optional("format", &Doc::format), json::optional("version", &Doc::version),
    json::optional("nodes", &Doc::nodes), json::optional("edges", &Doc::edges),
    json::optional("accept", &Doc::accept), json::optional("count", &Doc::count).expect("usize"),
    json::optional("layout", &Doc::layout));
Result<Doc> json_read(json::Input in, json::Tag<Doc>) {
  return doc_record.read(in);
}

// Writer choices per member: always (absent as null), left out when empty.
struct Bgm {
  std::string url;
  double volume = 0.3;
};
// Reading a record without a volume leaves the 0.3 of the initialiser in place.
constexpr auto bgm_record = json::record<Bgm>("struct Bgm", json::required("url", &Bgm::url),
                                              json::optional("volume", &Bgm::volume));
Result<Bgm> json_read(json::Input in, json::Tag<Bgm>) {
  return bgm_record.read(in);
}
void json_write(json::Writer& out, const Bgm& b) {
  bgm_record.write(out, b);
}

struct Film {
  std::uint32_t width = 0;
  std::optional<Bgm> bgm;
  std::optional<std::string> pack;
  std::vector<double> punch;
  std::map<std::string, std::string> assets;
  std::optional<std::string> motion;
};
// Three ways to treat absence meet here. bgm and motion are written as null, an empty pack is left
// out because that is the default for an optional, and punch and assets are left out when they
// hold no elements.
constexpr auto film_record = json::record<Film>(
    "struct Film", json::required("width", &Film::width),
    json::optional("bgm", &Film::bgm).always(), json::optional("pack", &Film::pack),
    json::optional("punch", &Film::punch).omit_empty(),
    json::optional("assets", &Film::assets).omit_empty(),
    json::optional("motion", &Film::motion).always());
Result<Film> json_read(json::Input in, json::Tag<Film>) {
  return film_record.read(in);
}
void json_write(json::Writer& out, const Film& f) {
  film_record.write(out, f);
}

}  // namespace fixture

namespace {

using fixture::Doc;
using fixture::Item;
using fixture::Kind;
using fixture::Loc;
using fixture::Media;

// A bare member without braces or commas, so the tests can place it anywhere inside an object they
// assemble.
const std::string kLoc = R"("loc":{"at":"local","path":"/a"})";

// The message of reading `text` as T, or "ok".
template <class T>
std::string text_error(const std::string& text) {
  auto r = json::from_text<T>(text);
  return r.ok() ? "ok" : r.error().message();
}
// Takes the other route to a T: first a generic value, then the record. Such a value keeps no
// source positions, so its errors lack the "at line" part. A text that does not parse gets its own
// prefix and cannot pass for a record error.
template <class T>
std::string value_error(const std::string& text) {
  auto v = json::parse(text);
  if (!v.ok()) return "unparsable: " + v.error().message();
  auto r = json::from_value<T>(*v);
  return r.ok() ? "ok" : r.error().message();
}

// Column just after the first occurrence of `token` in one-line `text`.
std::string at_end_of(const std::string& text, const std::string& token) {
  // The sum is the 1-based column of the token's last byte: a token at offset 0 with one byte
  // gives column 1. The token must occur in the text, and its first occurrence has to be the
  // intended one, which is why some callers pass a few neighbouring bytes as well.
  return " at line 1 column " + std::to_string(text.find(token) + token.size());
}

struct ErrorCase {
  const char* shows;
  std::string text;
  std::string error;     // message without position
  std::string position;  // " at line .. column .." when read from text
  // From a parsed value, when it differs: a parsed value holds no repeats.
  std::string from_value{};
};

template <class T>
void check_errors(const std::vector<ErrorCase>& cases) {
  // Each case is read by both routes. The text route must give message and position together, the
  // value route the message alone, or from_value where the two routes really differ.
  for (const auto& c : cases) {
    EXPECT_EQ(text_error<T>(c.text), c.error + c.position) << c.shows << "\n  " << c.text;
    EXPECT_EQ(value_error<T>(c.text), c.from_value.empty() ? c.error : c.from_value)
        << c.shows << "\n  " << c.text;
  }
}

TEST(JsonRecord, MediaErrorsWithTheirPositions) {
  // Builds a record that is valid up to the added members, so the one fault under test is the one
  // reported. `members` has to start with a comma.
  auto t = [](std::string members) {
    return "{\"kind\":\"image\"," + kLoc + ",\"key\":\"k\"" + members + "}";
  };
  std::vector<ErrorCase> cases;
  {
    std::string s = "{\"kind\":\"image\"," + kLoc + "}";
    // The token is both braces because the first closing brace belongs to the location; the
    // absence of key is known only when the outer object ends.
    cases.push_back(
        {"missing key, found at the closing brace", s, "missing field `key`", at_end_of(s, "}}")});
  }
  {
    std::string s = R"({"key":"a","key" :"b"})";
    // The space before the second colon makes the token match the repeated name and not the first
    // one. Through a parsed value the repeat is gone, and the first complaint is then about kind,
    // the first required member in the list.
    cases.push_back({"repeated member, found after its name", s, "duplicate field `key`",
                     at_end_of(s, "\"key\" "), "missing field `kind`"});
  }
  {
    std::string s = "{\"kind\":\"image\"," + kLoc + ",\"key\":5}";
    cases.push_back({"number for a string", s, "invalid type: integer `5`, expected a string",
                     at_end_of(s, ":5")});
  }
  {
    std::string s = "{\"kind\":\"image\"," + kLoc + ",\"key\":null}";
    cases.push_back({"null for a required string", s, "invalid type: null, expected a string",
                     at_end_of(s, "null")});
  }
  {
    std::string s = "{\"kind\":\"image\"," + kLoc + ",\"key\": {\"a\":1}}";
    // A list or object of the wrong type is refused before its opening bracket is consumed, so the
    // column is that of the byte before it. A scalar of the wrong type is read first and reported
    // at its end.
    cases.push_back({"map for a string, found before its brace", s,
                     "invalid type: map, expected a string", at_end_of(s, "\"key\": ")});
  }
  {
    std::string s = t(",\"name\":null");
    // An optional member may be left out, but its type still decides about null, and a std::string
    // does not take it.
    cases.push_back({"null for a defaulted string", s, "invalid type: null, expected a string",
                     at_end_of(s, "null")});
  }
  {
    std::string s = t(",\"width\":-1");
    // An integer outside the range is an invalid value, while a number with a fraction is an
    // invalid type. The message shows which of the two checks refused it.
    cases.push_back(
        {"negative width", s, "invalid value: integer `-1`, expected u32", at_end_of(s, "-1")});
  }
  {
    std::string s = t(",\"width\":4294967296");
    // 4294967296 is 2^32, one more than the largest u32.
    cases.push_back({"width beyond 32 bits", s, "invalid value: integer `4294967296`, expected u32",
                     at_end_of(s, "4294967296")});
  }
  {
    std::string s = t(",\"width\":1.5");
    cases.push_back({"fractional width", s, "invalid type: floating point `1.5`, expected u32",
                     at_end_of(s, "1.5")});
  }
  {
    std::string s = t(",\"width\":3.0");
    // A float is not turned into an integer even when it is whole, in line with 2 and 2.0 being
    // different values.
    cases.push_back({"integral float width", s, "invalid type: floating point `3.0`, expected u32",
                     at_end_of(s, "3.0")});
  }
  {
    std::string s = t(",\"height\":1e16");
    // The message shows the exponent without a plus sign, whereas json::write gives 1e+16 for the
    // same number by default.
    cases.push_back({"float in exponent form", s,
                     "invalid type: floating point `1e16`, expected u32", at_end_of(s, "1e16")});
  }
  {
    std::string s = t(",\"secs\":\"3\"");
    cases.push_back({"string of digits for a float", s, "invalid type: string \"3\", expected f64",
                     at_end_of(s, "\"3\"")});
  }
  {
    std::string s = t(",\"secs\":[1]");
    cases.push_back({"sequence for a float", s, "invalid type: sequence, expected f64",
                     at_end_of(s, "\"secs\":")});
  }
  {
    std::string s = "{\"kind\":\"Image\"," + kLoc + ",\"key\":\"k\"}";
    cases.push_back({"kind names match with case", s,
                     "unknown variant `Image`, expected one of `image`, `video`, `audio`, `text`, "
                     "`number`, `json`",
                     at_end_of(s, "\"Image\"")});
  }
  {
    std::string s = R"({"kind":true})";
    cases.push_back({"boolean for a kind", s,
                     "invalid type: boolean `true`, expected string or map", at_end_of(s, "true")});
  }
  {
    std::string s = R"({"kind":{"image":null,"video":null}})";
    // A name may also be given as an object with one member whose value is null. The token matches
    // only the second null, so the surplus member is reported at the closing brace of that object.
    cases.push_back({"kind object with two members", s,
                     "invalid value: map, expected map with a single key", at_end_of(s, "null}")});
  }
  {
    std::string s = R"({"kind":{"gif":null}})";
    cases.push_back({"unknown kind named by an object's member", s,
                     "unknown variant `gif`, expected one of `image`, `video`, `audio`, `text`, "
                     "`number`, `json`",
                     at_end_of(s, "\"gif\"")});
  }
  {
    std::string s = R"({"kind":"image","loc":["local","/a","/b"],"key":"k"})";
    // For a surplus element the length counts the whole array, tag included: three here. For a
    // location that is too short, as in ["local"] further down, it counts only what follows the
    // tag and gives 0.
    cases.push_back({"positional location with a surplus element", s,
                     "invalid length 3, expected fewer elements in array",
                     at_end_of(s, "\"/b\"]")});
  }
  {
    std::string s = R"({"kind":{"image":1}})";
    cases.push_back({"kind object with a value", s, "invalid type: integer `1`, expected unit",
                     at_end_of(s, ":1")});
  }
  {
    std::string s = R"({"kind":"image","loc":{"path":"/a","at":"ftp"},"key":"k"})";
    cases.push_back({"unknown location tag", s,
                     "unknown variant `ftp`, expected one of `local`, `remote`, `asset`",
                     at_end_of(s, "\"ftp\"")});
  }
  {
    std::string s = R"({"kind":"image","loc":{},"key":"k"})";
    cases.push_back({"location without a tag", s, "missing field `at`", at_end_of(s, "{}")});
  }
  {
    std::string s = R"({"kind":"image","loc":{"at":"local"},"key":"k"})";
    cases.push_back(
        {"local location without a path", s, "missing field `path`", at_end_of(s, "\"local\"}")});
  }
  {
    std::string s = R"({"kind":"image","loc":"/a","key":"k"})";
    cases.push_back({"location as a string", s,
                     "invalid type: string \"/a\", expected internally tagged enum Loc",
                     at_end_of(s, "\"/a\"")});
  }
  {
    std::string s = R"({"kind":"image","loc":["local"],"key":"k"})";
    cases.push_back({"positional location too short", s,
                     "invalid length 0, expected struct variant Loc::Local with 1 element",
                     at_end_of(s, "]")});
  }
  {
    std::string s = R"(["image",["local","/a"]])";
    // Stops before key, the third required element. The message counts all eight members of the
    // record, although three would be enough.
    cases.push_back({"positional media without key", s,
                     "invalid length 2, expected struct Media with 8 elements",
                     at_end_of(s, "]]")});
  }
  {
    std::string s = R"([])";
    cases.push_back({"empty positional media", s,
                     "invalid length 0, expected struct Media with 8 elements",
                     at_end_of(s, "[]")});
  }
  {
    std::string s = R"(["image",["local","/a"],"k","",null,null,null,null,9])";
    // The nulls and the empty name fill every optional place, so the 9 is the ninth element of a
    // record of eight.
    cases.push_back({"positional media with a surplus element", s,
                     "invalid length 9, expected fewer elements in array", at_end_of(s, "9]")});
  }
  {
    std::string s = R"("media")";
    cases.push_back({"string for a record", s,
                     "invalid type: string \"media\", expected struct Media",
                     at_end_of(s, "\"media\"")});
  }
  check_errors<Media>(cases);
}

TEST(JsonRecord, TextErrorsFollowSourceOrderAndValueErrorsFollowNameOrder) {
  // Both members are wrong: reading the text meets "width" first; a parsed
  // value visits its members in ascending byte order, "key" first.
  std::string s = "{\"width\":-1,\"kind\":\"image\"," + kLoc + ",\"key\":5}";
  // The same text gives two different messages, so callers must not expect the text route and the
  // value route to agree on which of several faults comes first.
  EXPECT_EQ(text_error<Media>(s), "invalid value: integer `-1`, expected u32" + at_end_of(s, "-1"));
  EXPECT_EQ(value_error<Media>(s), "invalid type: integer `5`, expected a string");
  // A repeated member cannot reach a parsed value: its later copy is read.
  std::string d = "{\"kind\":\"image\"," + kLoc + ",\"key\":\"x\",\"key\":\"k\"}";
  EXPECT_EQ(text_error<Media>(d), "duplicate field `key`" + at_end_of(d, ",\"key\":\"x\",\"key\""));
  EXPECT_EQ(value_error<Media>(d), "ok");
}

TEST(JsonRecord, MediaReadsAnyOrderSkipsUnknownsAndKeepsOptionalsApart) {
  std::string text =
      R"({"zzz":{"deep":[1,{"x":null}]},"meta":{"b":1,"a":[true]},"height":0,"secs":3,)"
      R"("key":"k","loc":{"path":"/a","at":"local","extra":1},"kind":{"video":null},"name":"n"})";
  // Unknown members are skipped whole, nested content included, both in the record and inside the
  // location. The integer 3 is accepted for the floating secs.
  Media m = MUST(json::from_text<Media>(text));
  EXPECT_EQ(m.kind, Kind::video);
  EXPECT_EQ(m.loc, (Loc{Loc::At::local, "/a", "", "", ""}));
  EXPECT_EQ(m.key, "k");
  EXPECT_EQ(m.name, "n");
  EXPECT_EQ(m.secs, 3.0);
  EXPECT_EQ(m.width, std::nullopt);
  // A zero that was given is kept as a value, while the width, never mentioned, stays empty.
  EXPECT_EQ(m.height, 0u);
  EXPECT_EQ(json::write(m.meta), R"({"a":[true],"b":1})");
  // Both routes must give equal records, although the value route visits the members in name
  // order.
  EXPECT_EQ(MUST(json::from_value<Media>(MUST(json::parse(text)))), m);

  // null counts as absence for optional members only.
  Media n = MUST(json::from_text<Media>("{\"kind\":\"image\"," + kLoc +
                                        R"(,"key":"k","secs":null,"meta":null})"));
  EXPECT_EQ(n.secs, std::nullopt);
  EXPECT_TRUE(n.meta.is_null());

  // Positional, with trailing optional members left off.
  Media p = MUST(
      json::from_text<Media>(R"(["audio",["remote","","http://x/a.mp3"],"k","song",null,640])"));
  EXPECT_EQ(p.kind, Kind::audio);
  EXPECT_EQ(p.loc, (Loc{Loc::At::remote, "", "", "http://x/a.mp3", ""}));
  EXPECT_EQ(p.name, "song");
  EXPECT_EQ(p.secs, std::nullopt);
  EXPECT_EQ(p.width, 640u);
  EXPECT_EQ(p.height, std::nullopt);
}

TEST(JsonRecord, MediaWritesDeclaredOrderAndLeavesOutWhatIsAbsent) {
  Media m;
  m.kind = Kind::image;
  m.loc = Loc{Loc::At::local, "/a", "", "", ""};
  m.key = "k";
  // Zero is a present value and has to appear in the output.
  m.width = 0;
  EXPECT_EQ(json::to_text(m),
            R"({"kind":"image","loc":{"at":"local","path":"/a"},"key":"k","width":0})");
  m.name = "n";
  // The optional holds a value, so the member is written, and as JSON has no NaN it becomes null.
  // Reading turns that null into an empty optional, so the record does not survive the round trip
  // unchanged and the test compares chosen members only.
  m.secs = std::nan("");
  m.meta = Value::object({{"b", 1}, {"a", 2}});
  m.loc = Loc{Loc::At::remote, "", "", "http://x", ""};
  EXPECT_EQ(
      json::to_text(m),
      R"({"kind":"image","loc":{"at":"remote","url":"http://x"},"key":"k","name":"n","secs":null,)"
      R"("width":0,"meta":{"a":2,"b":1}})");
  // A remote location without `file` reads back with an empty one, and a
  // non-finite duration reads back as absent.
  Media back = MUST(json::from_text<Media>(json::to_text(m)));
  EXPECT_EQ(back.loc, m.loc);
  EXPECT_EQ(back.secs, std::nullopt);
  // As a generic value the members take ascending byte order.
  EXPECT_EQ(
      json::write(json::to_value(m)),
      R"({"key":"k","kind":"image","loc":{"at":"remote","url":"http://x"},"meta":{"a":2,"b":1},)"
      R"("name":"n","secs":null,"width":0})");
  // The first 21 bytes cover the opening brace, one line indented by two spaces and the line feed
  // after it.
  EXPECT_EQ(json::to_text(m, {.pretty = true}).substr(0, 21), "{\n  \"kind\": \"image\",\n");
}

// The good items cover the accepted spellings: members in either order, an unknown extra member,
// the tag as an object with one null member, and the two-element array.
TEST(JsonRecord, AdjacentlyTaggedItems) {
  auto item = [](const std::string& text) { return MUST(json::from_text<Item>(text)); };
  EXPECT_EQ(item(R"({"value":"abc","type":"text","extra":[1]})").text, "abc");
  EXPECT_EQ(item(R"({"type":{"text":null},"value":"abc"})").text, "abc");
  EXPECT_EQ(item(R"({"type":"number","value":3})").number, 3.0);
  EXPECT_EQ(item(R"(["number",2.5])").number, 2.5);
  EXPECT_TRUE(item(R"({"type":"json","value":null})").json.is_null());
  Item g = item(R"({"type":"group","value":[{"type":"text","value":"x"},["number",1]]})");
  ASSERT_EQ(g.group.size(), 2u);
  EXPECT_EQ(g.group[1].number, 1.0);

  std::vector<ErrorCase> cases;
  // from_value is needed only for a repeated tag. The parsed value holds a single type member, so
  // that route goes on and finds that there is no value.
  auto add = [&](const char* shows, std::string s, std::string error, std::string token,
                 std::string from_value = {}) {
    cases.push_back({shows, s, error, at_end_of(s, token), from_value});
  };
  add("text item without a value", R"({"type":"text"})", "missing field `value`", "}");
  add("tag written with a capital", R"({"type":"Text","value":"a"})",
      "unknown variant `Text`, expected one of `media`, `text`, `number`, `json`, `group`",
      "\"Text\"");
  add("number given as a string", R"({"type":"number","value":"3"})",
      "invalid type: string \"3\", expected f64", "\"3\"");
  add("number given as null", R"({"type":"number","value":null})",
      "invalid type: null, expected f64", "null");
  add("group given as an object", R"({"type":"group","value":{}})",
      "invalid type: map, expected a sequence", "\"value\":");
  add("item without a tag", R"({"value":1})", "missing field `type`", "}");
  add("tag repeated", R"({"type":"text","type":"text"})", "duplicate field `type`", ",\"type\"",
      "missing field `value`");
  add("item as a number", R"(7)", "invalid type: integer `7`, expected adjacently tagged enum Item",
      "7");
  // A short array is reported as a wrong length and not as an absent value, so this error arises
  // while tag and value are split, before json_read looks at the content.
  add("positional item too short", R"(["text"])",
      "invalid length 1, expected adjacently tagged enum Item", "]");
  check_errors<Item>(cases);
}

// The names of a map are data and not fields, so a repeat replaces the earlier entry where a
// record would report a duplicate field.
TEST(JsonRecord, GenericMapsOfRecordsKeepTheLaterRepeat) {
  using Ports = std::map<std::string, Item>;
  std::string text = R"({"b":["text","1"],"a":["text","2"],"b":["text","3"]})";
  Ports ports = MUST(json::from_text<Ports>(text));
  ASSERT_EQ(ports.size(), 2u);
  EXPECT_EQ(ports["b"].text, "3");
  EXPECT_EQ(ports.begin()->first, "a");
  // Column 0 follows from refusing a container before its bracket is consumed: nothing of the text
  // has been read yet.
  EXPECT_EQ(text_error<Ports>("[]"), "invalid type: sequence, expected a map at line 1 column 0");
}

// A generic object as a record member: repeats keep the later value, the
// members come out in ascending byte order, and an empty one may be left out.
struct Step {
  // Step has no json_read of its own; the test below calls its record description directly.
  std::string id;
  json::Object params;
};
constexpr auto step_record =
    json::record<Step>("struct Step", json::required("id", &Step::id),
                       json::optional("params", &Step::params).omit_empty());

struct ObjectCase {
  const char* shows;
  std::string text;
  std::string read_back;  // the record written again, or the error
};

TEST(JsonRecord, GenericObjectMembers) {
  const ObjectCase cases[] = {
      {"members come out in byte order", R"({"params":{"b":1,"a":[2.0]},"id":"x"})",
       R"({"id":"x","params":{"a":[2.0],"b":1}})"},
      {"a repeated name keeps the later value", R"({"id":"x","params":{"a":1,"b":2,"a":{"c":3}}})",
       R"({"id":"x","params":{"a":{"c":3},"b":2}})"},
      {"an empty object is left out", R"({"id":"x","params":{}})", R"({"id":"x"})"},
      {"absent stays empty", R"({"id":"x"})", R"({"id":"x"})"},
      {"positional", R"(["x",{"k":null}])", R"({"id":"x","params":{"k":null}})"},
      {"null is no object", R"({"id":"x","params":null})",
       "invalid type: null, expected a map at line 1 column 23"},
      {"a list is no object", R"({"id":"x","params":[]})",
       "invalid type: sequence, expected a map at line 1 column 19"},
  };
  // An Input can stand for a place in a document or for a generic value, so one function serves
  // both routes. It writes the record again and compares text, which also checks the member order
  // and the omission of empty objects.
  auto read = [](json::Input in) -> std::string {
    auto r = step_record.read(in);
    if (!r.ok()) return r.error().message();
    json::Writer w;
    step_record.write(w, r.value());
    return w.take();
  };
  for (const auto& c : cases) {
    auto doc = MUST(json::Document::parse(c.text));
    EXPECT_EQ(read(doc.root()), c.read_back) << c.shows;
    // A parsed value has already dropped the earlier repeat; errors lose
    // their position.
    Value v = MUST(json::parse(c.text));
    // Cuts the position off an expected error. For a successful case find returns npos, and substr
    // then keeps the whole text.
    std::string expected = c.read_back.substr(0, c.read_back.find(" at line "));
    EXPECT_EQ(read(json::Input(v)), expected) << c.shows;
  }
}

TEST(JsonRecord, DocumentDefaultsAndNestedRecords) {
  // Every member of the document is optional, so an empty object is enough.
  Doc empty = MUST(json::from_text<Doc>("{}"));
  EXPECT_EQ(empty.format, "kavro.template");
  EXPECT_EQ(empty.version, 1u);
  EXPECT_TRUE(empty.nodes.empty());
  EXPECT_TRUE(empty.layout.is_null());

  // The nodes mix both forms. The second one is positional and gives all eight members in order,
  // with null for its position, "a" as parent, true for fresh and an empty policy at the end.
  Doc d = MUST(
      json::from_text<Doc>(R"({"version":2,"accept":["image",{"video":null}],"count":7,"nodes":[
      {"id":"a","type":"t","position":[3,4.5],"parent":null,"on_error":[2,true],"params":{"x":1}},
      ["b","t","",{},null,"a",true,{}],
      {"id":"c","type":"t","on_error":null,"position":null}],
    "edges":[{"from":["a","out"],"to":["b","in"]},[["b","o"],["c","i"]]]})"));
  EXPECT_EQ(d.version, 2u);
  EXPECT_EQ(d.accept, (std::vector<Kind>{Kind::image, Kind::video}));
  EXPECT_EQ(d.count, 7u);
  ASSERT_EQ(d.nodes.size(), 3u);
  EXPECT_EQ(d.nodes[0].position, (std::array<double, 2>{3.0, 4.5}));
  EXPECT_EQ(d.nodes[0].on_error->retry, 2);
  EXPECT_TRUE(d.nodes[0].on_error->stop_run);
  EXPECT_EQ(json::write(Value(d.nodes[0].params)), R"({"x":1})");
  EXPECT_EQ(d.nodes[1].parent, "a");
  EXPECT_TRUE(d.nodes[1].fresh);
  // An empty object gives a policy with default members, whereas null, as in the third node, gives
  // no policy at all.
  EXPECT_EQ(d.nodes[1].on_error->retry, 0);
  EXPECT_FALSE(d.nodes[2].on_error.has_value());
  EXPECT_FALSE(d.nodes[2].position.has_value());
  ASSERT_EQ(d.edges.size(), 2u);
  EXPECT_EQ(d.edges[1].to, (std::pair<std::string, std::string>{"c", "i"}));
}

TEST(JsonRecord, DocumentErrors) {
  std::vector<ErrorCase> cases;
  // None of these cases repeats a member, so both routes must give the same message and no
  // separate from_value is passed.
  auto add = [&](const char* shows, std::string s, std::string error, std::string token) {
    cases.push_back({shows, s, error, at_end_of(s, token)});
  };
  add("null for a defaulted string", R"({"format":null})", "invalid type: null, expected a string",
      "null");
  add("float version", R"({"version":1.0})", "invalid type: floating point `1.0`, expected u32",
      "1.0");
  add("negative version", R"({"version":-1})", "invalid value: integer `-1`, expected u32", "-1");
  add("version beyond 32 bits", R"({"version":4294967296})",
      "invalid value: integer `4294967296`, expected u32", "4294967296");
  add("caller's wanted text", R"({"count":-3})", "invalid value: integer `-3`, expected usize",
      "-3");
  add("node without type", R"({"nodes":[{"id":"a"}]})", "missing field `type`", "}");
  // Both required members are absent; the one declared first is named, whatever the order of the
  // text.
  add("node without id or type names id first", R"({"nodes":[{}]})", "missing field `id`", "{}");
  add("null params", R"({"nodes":[{"id":"a","type":"t","params":null}]})",
      "invalid type: null, expected a map", "null");
  // An array that is too short names the length it needs, while one that is too long only asks for
  // fewer elements.
  add("empty position", R"({"nodes":[{"id":"a","type":"t","position":[]}]})",
      "invalid length 0, expected an array of length 2", "[]");
  add("position of three", R"({"nodes":[{"id":"a","type":"t","position":[1,2,3]}]})",
      "invalid length 3, expected fewer elements in array", "3]");
  add("position as a string", R"({"nodes":[{"id":"a","type":"t","position":"1,2"}]})",
      "invalid type: string \"1,2\", expected an array of length 2", "\"1,2\"");
  add("retry beyond 8 bits", R"({"nodes":[{"id":"a","type":"t","on_error":{"retry":300}}]})",
      "invalid value: integer `300`, expected u8", "300");
  add("positional failure policy too long",
      R"({"nodes":[{"id":"a","type":"t","on_error":[2,true,1]}]})",
      "invalid length 3, expected fewer elements in array", "1]");
  // label and the members after it could be left off, but type is required and has no default, so
  // one element is too few.
  add("positional node stops before a required member", R"({"nodes":[["a"]]})",
      "invalid length 1, expected struct Node with 8 elements", "\"a\"]");
  add("edge end of one string", R"({"edges":[{"from":["a"],"to":["b","i"]}]})",
      "invalid length 1, expected a tuple of size 2", "[\"a\"]");
  // The edge also lacks its to member, but the fault inside from is met first and ends the
  // reading.
  add("edge end of three strings", R"({"edges":[{"from":["a","b","c"]}]})",
      "invalid length 3, expected fewer elements in array", "\"c\"]");
  add("edge end with a number", R"({"edges":[{"from":["a",1]}]})",
      "invalid type: integer `1`, expected a string", ",1");
  add("unknown kind in a list", R"({"accept":["image","gif"]})",
      "unknown variant `gif`, expected one of `image`, `video`, `audio`, `text`, `number`, `json`",
      "\"gif\"");
  add("list given as an object", R"({"nodes":{}})", "invalid type: map, expected a sequence",
      "\"nodes\":");
  add("whole document as null", R"(null)", "invalid type: null, expected struct Doc", "null");
  check_errors<Doc>(cases);
  // Positions count lines from 1 and columns within the line.
  EXPECT_EQ(text_error<Doc>("{\n  \"version\": \"1\"\n}"),
            "invalid type: string \"1\", expected u32 at line 2 column 16");
  EXPECT_EQ(text_error<Doc>("{\n  \"format\": \"x\"\n"),
            "EOF while parsing an object at line 3 column 0");
}

TEST(JsonRecord, WriterChoosesPerMemberWhatAbsenceWrites) {
  fixture::Film f;
  f.width = 1080;
  EXPECT_EQ(json::to_text(f), R"({"width":1080,"bgm":null,"motion":null})");
  f.bgm = fixture::Bgm{"a.mp3", 0.5};
  f.pack = "news";
  f.punch = {1.0, 2.5};
  // The std::map sorts its names, so a is written ahead of b whatever the order given here.
  f.assets = {{"b", "y"}, {"a", "x"}};
  std::string text = json::to_text(f);
  EXPECT_EQ(text,
            R"({"width":1080,"bgm":{"url":"a.mp3","volume":0.5},"pack":"news","punch":[1.0,2.5],)"
            R"("assets":{"a":"x","b":"y"},"motion":null})");
  fixture::Film back = MUST(json::from_text<fixture::Film>(text));
  // Film has no comparison operator; equal output text stands in for equality of the records.
  EXPECT_EQ(json::to_text(back), text);
  // Read through a kept document: positions still reach the messages.
  auto doc = MUST(json::Document::parse(R"({"width":1080,"bgm":{"volume":1}})"));
  // One document is read twice as different types. As a Film, the fault lies in the nested bgm and
  // is found at its brace, column 32. As a Bgm, the outer object is the record, its two members
  // are unknown and skipped, and the fault moves to the last brace, column 33.
  EXPECT_EQ(json::read<fixture::Film>(doc.root()).error().message(),
            "missing field `url` at line 1 column 32");
  EXPECT_EQ(json::read<fixture::Bgm>(doc.root()).error().message(),
            "missing field `url` at line 1 column 33");
}

TEST(JsonRecord, FoundStringsAreShownEscaped) {
  EXPECT_EQ(value_error<std::uint8_t>(R"("a\"b\\c\nd\u0001\u00e9")"),
            "invalid type: string \"a\\\"b\\\\c\\nd\\u{1}\xc3\xa9\", expected u8");
}

}  // namespace
