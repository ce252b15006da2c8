/*
 * Pins the text forms of template values: how numbers are printed, how an item's key is derived,
 * and how items, media, locations and port maps are written to and read from JSON. Reading is
 * tested along two paths, from an already parsed value through json::Input and straight from text
 * through parse_item or parse_port_map; the second adds a position to its messages. Written text,
 * keys and error messages are compared exactly, so a change of member order or number format shows
 * up here. The last test covers how copies of a media item share their description until one of
 * them is edited.
 */
#include "kavro_template/value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using namespace kavro_template::value;
namespace json = kavro_base::json;

// A parse failure is recorded and a null value returned, so the caller can go on. ASSERT_TRUE
// can't be used here, because it needs a function returning void.
Json parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? v.value() : Json();
}

// Reads from a generic value, so messages carry no position.
std::string read_item_error(std::string_view text) {
  Json v = parse(text);
  auto r = read_item(json::Input(v));
  // The marker equals none of the expected messages, so input that is accepted by mistake shows up
  // as an ordinary mismatch.
  return r.ok() ? "<ok>" : r.error().message();
}

std::string read_media_error(std::string_view text) {
  Json v = parse(text);
  auto r = read_media(json::Input(v));
  return r.ok() ? "<ok>" : r.error().message();
}

std::string read_loc_error(std::string_view text) {
  Json v = parse(text);
  auto r = read_loc(json::Input(v));
  return r.ok() ? "<ok>" : r.error().message();
}

// Numbers are printed in plain decimal at both ends of the range: 1e21 gets all its zeros and 1e-7
// becomes 0.0000001. The digits are the shortest that read back to the same double, hence
// 0.30000000000000004 for 0.1 + 0.2.
TEST(NumberText, Cases) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    double x;
    const char* text;
  } cases[] = {
      {"integer", 3, "3"},
      {"negative_integer", -7, "-7"},
      {"negative_zero_drops_sign", -0.0, "0"},
      {"fraction", 2.5, "2.5"},
      {"largest_integral_below_1e15", 999999999999999, "999999999999999"},
      {"1e15_plain", 1e15, "1000000000000000"},
      {"1e21_plain", 1e21, "1000000000000000000000"},
      {"small_fraction_no_exponent", 1e-7, "0.0000001"},
      {"shortest_round_trip", 0.1 + 0.2, "0.30000000000000004"},
      {"nan", nan, "NaN"},
      {"plus_infinity", inf, "inf"},
      {"minus_infinity", -inf, "-inf"},
  };
  // Negative zero loses its sign in this form, but keeps it in an item key.
  for (const auto& c : cases) EXPECT_EQ(number_text(c.x), c.text) << c.name;
}

// Comparing with fixed digests, not recomputed ones, catches a change of algorithm or letter case,
// either of which would alter the keys derived from it.
TEST(Digest, IsLowerHexSha256) {
  EXPECT_EQ(digest(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(digest("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// A key identifies the content of an item. Media carry their own key unchanged, numbers become
// readable text after "n:", and text, JSON and groups are digested behind a prefix naming the
// type. A group's key is built from the keys of its members joined by commas, so the text x and
// the number 1 give digest("group:" + digest("text:x") + ",n:1"), and nested groups work the same
// way from the inside out.
TEST(ItemKey, Cases) {
  Media m;
  m.kind = Kind::video;
  m.loc = Local{"/tmp/a.mp4"};
  m.key = "file:abc";
  struct Case {
    const char* name;
    Item item;
    std::string key;
  } cases[] = {
      {"media_key_unchanged", Item::of_media(m), "file:abc"},
      {"number_integer", Item::of_number(3), "n:3"},
      {"number_negative_zero_keeps_sign", Item::of_number(-0.0), "n:-0"},
      {"number_shortest_digits", Item::of_number(0.1 + 0.2), "n:0.30000000000000004"},
      {"number_large_plain", Item::of_number(1e21), "n:1000000000000000000000"},
      {"text_digested_with_prefix", Item::of_text("abc"), digest("text:abc")},
      {"json_string_quoted", Item::of_json(Json("abc")), digest("json:\"abc\"")},
      {"json_object_sorted_compact", Item::of_json(parse(R"({"b": 1, "a": [true, null]})")),
       digest(R"(json:{"a":[true,null],"b":1})")},
      {"json_integer", Item::of_json(parse("2")), digest("json:2")},
      {"json_float", Item::of_json(parse("2.0")), digest("json:2.0")},
      {"json_exponent_forms_signed", Item::of_json(parse("[1e16, 0.00000015, 0.00001]")),
       digest("json:[1e+16,1.5e-7,0.00001]")},
      {"number_large_never_exponent", Item::of_number(1e16), "n:10000000000000000"},
      {"empty_group", Item::of_group({}), digest("group:")},
      {"group_of_text_and_number", Item::of_group({Item::of_text("x"), Item::of_number(1)}),
       digest("group:" + digest("text:x") + ",n:1")},
      {"nested_group", Item::of_group({Item::of_group({})}), digest("group:" + digest("group:"))},
  };
  // Two number formats meet in these cases: 1e16 as a number item is spelled out in full, but
  // inside JSON it is 1e+16. JSON also keeps 2 and 2.0 apart, so they get different keys.
  for (const auto& c : cases) EXPECT_EQ(c.item.key(), c.key) << c.name;

  // Same object with members in the other order has the same key.
  EXPECT_EQ(Item::of_json(parse(R"({"a": [true, null], "b": 1})")).key(),
            Item::of_json(parse(R"({"b": 1, "a": [true, null]})")).key());
  // The type prefix keeps equal content of different types apart; without it a text and a JSON
  // value could share a key.
  EXPECT_NE(Item::of_text("abc").key(), Item::of_json(Json("abc")).key());
}

TEST(ValueWrite, Cases) {
  // Kind, location and key are the required part of a media description. The variants below add
  // optional members to this base, so each expected string shows what one addition changes.
  Media bare;
  bare.kind = Kind::image;
  bare.loc = Asset{"a1"};
  bare.key = "k";
  Media sized = bare;
  // Zero is a set value and has to be written; a test for truth in the writer in place of one for
  // presence would drop it.
  sized.width = 0;
  sized.height = 720;
  Media full = bare;
  full.name = "猫.png";
  full.secs = 3;
  // The members are given out of order to show that meta is written sorted, a before z.
  full.meta = parse(R"({"z": 1, "a": 2})");
  Media nan_secs = bare;
  // JSON has no NaN, so secs appears as null. It is not left out, unlike a member that was not
  // set.
  nan_secs.secs = std::numeric_limits<double>::quiet_NaN();

  struct Case {
    const char* name;
    std::string written;
    const char* text;
  } cases[] = {
      {"kind", write_kind(Kind::json), R"("json")"},
      {"local", write_loc(Local{"/a b"}), R"({"at":"local","path":"/a b"})"},
      {"remote_empty_file_left_out", write_loc(Remote{"", "http://x/y"}),
       R"({"at":"remote","url":"http://x/y"})"},
      {"remote_with_file", write_loc(Remote{"f.mp4", "http://x/y"}),
       R"({"at":"remote","file":"f.mp4","url":"http://x/y"})"},
      {"asset", write_loc(Asset{"a1"}), R"({"at":"asset","id":"a1"})"},
      {"media_bare", write_media(bare),
       R"({"kind":"image","loc":{"at":"asset","id":"a1"},"key":"k"})"},
      {"media_zero_width_written", write_media(sized),
       R"({"kind":"image","loc":{"at":"asset","id":"a1"},"key":"k","width":0,"height":720})"},
      {"media_full_order", write_media(full),
       R"({"kind":"image","loc":{"at":"asset","id":"a1"},"key":"k","name":"猫.png","secs":3.0,"meta":{"a":2,"z":1}})"},
      {"media_nan_secs_null", write_media(nan_secs),
       R"({"kind":"image","loc":{"at":"asset","id":"a1"},"key":"k","secs":null})"},
      {"text_item", write_item(Item::of_text("a\"b")), R"({"type":"text","value":"a\"b"})"},
      {"number_item_float_form", write_item(Item::of_number(3)),
       R"({"type":"number","value":3.0})"},
      {"number_item_not_finite",
       write_item(Item::of_number(std::numeric_limits<double>::infinity())),
       R"({"type":"number","value":null})"},
      {"json_item_keeps_integer", write_item(Item::of_json(parse("[2, 2.0, 1e3]"))),
       R"({"type":"json","value":[2,2.0,1000.0]})"},
      {"json_item_null", write_item(Item::of_json(Json())), R"({"type":"json","value":null})"},
      {"json_item_exponent_and_zero_forms",
       write_item(Item::of_json(parse("[1e16, 0.00000015, 0.00001, 123.45, -0.0, 0.0]"))),
       R"({"type":"json","value":[1e+16,1.5e-7,0.00001,123.45,-0.0,0.0]})"},
      {"number_item_exponent_form", write_item(Item::of_number(1e16)),
       R"({"type":"number","value":1e+16})"},
      {"group_item", write_item(Item::of_group({Item::of_number(1), Item::of_text("x")})),
       R"({"type":"group","value":[{"type":"number","value":1.0},{"type":"text","value":"x"}]})"},
      {"port_map_sorted", write_port_map({{"b", Item::of_text("1")}, {"a", Item::of_number(2)}}),
       R"({"a":{"type":"number","value":2.0},"b":{"type":"text","value":"1"}})"},
      {"generic_item_sorted_members", json::write(to_json(Item::of_media(full))),
       R"({"type":"media","value":{"key":"k","kind":"image","loc":{"at":"asset","id":"a1"},"meta":{"a":2,"z":1},"name":"猫.png","secs":3.0}})"},
  };
  // The media writer uses a fixed member order, kind, loc, key and so on, while the same item sent
  // through to_json comes out with sorted members, key before kind. Number items are written as
  // floats, 3 becoming 3.0, but a JSON item keeps the integer 2 next to 2.0. An empty file of a
  // remote location is left out.
  for (const auto& c : cases) EXPECT_EQ(c.written, c.text) << c.name;
}

TEST(ValueRead, RoundTrips) {
  const char* texts[] = {
      R"({"type":"text","value":""})",
      R"({"type":"number","value":2.5})",
      R"({"type":"json","value":{"a":[1,2.0,"x"],"b":null}})",
      R"({"type":"json","value":null})",
      R"({"type":"media","value":{"kind":"video","loc":{"at":"remote","url":"http://h/v"},"key":"k","name":"n","secs":1.5,"width":1920,"height":1080,"meta":{"fps":30}}})",
      R"({"type":"group","value":[{"type":"group","value":[]},{"type":"text","value":"x"}]})",
  };
  // The texts are already in the form the writer produces, with its member order and with number
  // items holding a fraction, because the comparison is on exact text and not on meaning.
  for (const char* text : texts) {
    auto item = parse_item(text);
    // The check has to stop the test here, since the next line uses the value, which exists only
    // on success.
    ASSERT_TRUE(item.ok()) << text << ": " << item.error().message();
    EXPECT_EQ(write_item(item.value()), text);
  }
  // This input is not in written form: its keys are out of order and 2 is an integer. Writing it
  // back gives a before b and 2.0.
  auto map = parse_port_map(R"({"b":{"type":"text","value":"1"},"a":{"type":"number","value":2}})");
  ASSERT_TRUE(map.ok());
  EXPECT_EQ(write_port_map(map.value()),
            R"({"a":{"type":"number","value":2.0},"b":{"type":"text","value":"1"}})");
}

// Other spellings the reader accepts: members in any order, unknown members, the type tag as an
// object with a null member, and an array giving type and value by position.
TEST(ValueRead, AcceptedForms) {
  struct Case {
    const char* name;
    const char* text;
    Item expected;
  } cases[] = {
      {"value_before_type", R"({"value": "hi", "type": "text"})", Item::of_text("hi")},
      {"extra_member_ignored", R"({"type": "text", "value": "hi", "x": [1]})", Item::of_text("hi")},
      {"integer_number_as_float", R"({"type": "number", "value": 3})", Item::of_number(3.0)},
      {"tag_as_unit_object", R"({"type": {"text": null}, "value": "a"})", Item::of_text("a")},
      {"positional_item", R"(["number", 4])", Item::of_number(4)},
  };
  for (const auto& c : cases) {
    Json v = parse(c.text);
    auto r = read_item(json::Input(v));
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message();
    EXPECT_EQ(r.value(), c.expected) << c.name;
  }
}

TEST(ValueRead, MediaAndLocForms) {
  // The tag may come after the data it selects, here path before at, so the reader can't rely on
  // seeing at first. A null secs counts as not set.
  Json v =
      parse(R"({"loc": {"path": "/p", "at": "local"}, "key": "k", "kind": "audio", "secs": null})");
  auto m = read_media(json::Input(v));
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_EQ(std::get<Local>(m->loc).path, "/p");
  EXPECT_FALSE(m->secs.has_value());
  // Meta has no separate unset state: when the member is absent it is a null JSON value.
  EXPECT_TRUE(m->meta.is_null());

  Json v2 = parse(R"({"kind": "image", "loc": {"at": "asset", "id": "x"}, "key": "k", "secs": 3})");
  auto m2 = read_media(json::Input(v2));
  ASSERT_TRUE(m2.ok());
  EXPECT_EQ(m2->secs, 3.0);

  // In array form the members follow a fixed order, kind, location, key, name, then secs, so the 2
  // lands in secs. The array may end early once the required members are given; this one stops
  // after five of eight.
  Json v3 = parse(R"(["image", ["remote", "f", "http://u"], "k", "", 2])");
  auto m3 = read_media(json::Input(v3));
  ASSERT_TRUE(m3.ok()) << m3.error().message();
  EXPECT_EQ(std::get<Remote>(m3->loc), (Remote{"f", "http://u"}));
  EXPECT_EQ(m3->secs, 2.0);

  // The counterpart of the writer leaving out an empty file: its absence reads as an empty string,
  // so the location survives a round trip.
  Json v4 = parse(R"({"at": "remote", "url": "http://u"})");
  auto l = read_loc(json::Input(v4));
  ASSERT_TRUE(l.ok());
  EXPECT_EQ(std::get<Remote>(l.value()).file, "");
}

// Expected messages name both what was found and what was wanted. For a width, -1 is an invalid
// value since it is an integer out of range, while 1.5 and even 3.0 are invalid types. Tags are
// case sensitive. The length in a location message leaves out the tag: ["remote", "f"] has two
// elements but is reported as length 1. Null is refused for a number, so a number item written
// from infinity does not read back.
TEST(ValueRead, Errors) {
  struct Case {
    const char* name;
    std::string message;
    const char* expected;
  } cases[] = {
      {"item_missing_value", read_item_error(R"({"type": "text"})"), "missing field `value`"},
      {"item_missing_type", read_item_error(R"({"value": "x"})"), "missing field `type`"},
      {"item_tag_case", read_item_error(R"({"type": "Text", "value": "x"})"),
       "unknown variant `Text`, expected one of `media`, `text`, `number`, `json`, `group`"},
      {"number_from_string", read_item_error(R"({"type": "number", "value": "3"})"),
       "invalid type: string \"3\", expected f64"},
      {"number_from_null", read_item_error(R"({"type": "number", "value": null})"),
       "invalid type: null, expected f64"},
      {"text_from_number", read_item_error(R"({"type": "text", "value": 1})"),
       "invalid type: integer `1`, expected a string"},
      {"group_from_object", read_item_error(R"({"type": "group", "value": {}})"),
       "invalid type: map, expected a sequence"},
      {"item_not_object", read_item_error("3"),
       "invalid type: integer `3`, expected adjacently tagged enum Item"},
      {"media_missing_key",
       read_media_error(R"({"kind": "image", "loc": {"at": "asset", "id": "a"}})"),
       "missing field `key`"},
      {"media_negative_width",
       read_media_error(R"({"kind": "image", "loc": ["asset", "a"], "key": "k", "width": -1})"),
       "invalid value: integer `-1`, expected u32"},
      {"media_fraction_width",
       read_media_error(R"({"kind": "image", "loc": ["asset", "a"], "key": "k", "width": 1.5})"),
       "invalid type: floating point `1.5`, expected u32"},
      {"media_float_token_width",
       read_media_error(R"({"kind": "image", "loc": ["asset", "a"], "key": "k", "width": 3.0})"),
       "invalid type: floating point `3.0`, expected u32"},
      {"media_null_key",
       read_media_error(R"({"kind": "image", "loc": ["asset", "a"], "key": null})"),
       "invalid type: null, expected a string"},
      {"media_bad_kind",
       read_media_error(R"({"kind": "Image", "loc": ["asset", "a"], "key": "k"})"),
       "unknown variant `Image`, expected one of `image`, `video`, `audio`, `text`, `number`, "
       "`json`"},
      {"media_too_long",
       read_media_error(R"(["image", ["asset", "a"], "k", "", 1, 2, 3, null, 9])"),
       "invalid length 9, expected fewer elements in array"},
      {"media_too_short", read_media_error(R"(["image", ["asset", "a"]])"),
       "invalid length 2, expected struct Media with 8 elements"},
      {"media_not_object", read_media_error(R"("x")"),
       "invalid type: string \"x\", expected struct Media"},
      {"loc_empty_object", read_loc_error("{}"), "missing field `at`"},
      {"loc_local_without_path", read_loc_error(R"({"at": "local"})"), "missing field `path`"},
      {"loc_unknown_tag", read_loc_error(R"({"at": "ftp", "url": "x"})"),
       "unknown variant `ftp`, expected one of `local`, `remote`, `asset`"},
      {"loc_remote_short", read_loc_error(R"(["remote", "f"])"),
       "invalid length 1, expected struct variant Loc::Remote with 2 elements"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.message, c.expected) << c.name;
}

TEST(ValueRead, TextErrorsCarryPosition) {
  // The line break puts the 5 on the second line, and the message must say so. Only the start is
  // compared, which leaves the column open.
  auto r = parse_item("{\"type\": \"text\",\n \"value\": 5}");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(
      r.error().message().starts_with("invalid type: integer `5`, expected a string at line 2"))
      << r.error().message();
  // Text that ends early must come back as an error; its wording is not fixed here.
  auto bad = parse_item("{\"type\": ");
  EXPECT_FALSE(bad.ok());
}

TEST(ValueRead, PortMapLaterRepeatWins) {
  // A repeated key is no error. The later entry replaces the earlier one, leaving a single a with
  // text 2.
  auto map = parse_port_map(
      R"({"a": {"type": "text", "value": "1"}, "a": {"type": "text", "value": "2"}})");
  ASSERT_TRUE(map.ok()) << map.error().message();
  ASSERT_EQ(map->size(), 1u);
  EXPECT_EQ(*map->at("a").text(), "2");
  // Items and media may be given as arrays, but a port map may not.
  Json v = parse("[1]");
  auto not_map = read_port_map(json::Input(v));
  ASSERT_FALSE(not_map.ok());
  EXPECT_EQ(not_map.error().message(), "invalid type: sequence, expected a map");
}

// Copies of a media item share one description; changing one copy leaves
// the others as they were, and equality looks at the descriptions.
TEST(MediaItem, CopiesShareAndChangeApart) {
  Media m;
  m.kind = Kind::video;
  m.loc = Remote{"", "https://example.test/a.mp4"};
  m.key = "k";
  m.meta = parse(R"({"title": "a"})");
  Item original = Item::of_media(m);
  Item copy = original;
  // These are pointers, so the comparison shows that both items hold the very same description and
  // not merely equal ones.
  EXPECT_EQ(original.media(), copy.media());
  // Asking to edit gives the copy a description of its own before the change, since the original
  // still holds the shared one. Without that step the original would gain secs as well.
  copy.edit_media()->secs = 2.5;
  EXPECT_FALSE(original.media()->secs.has_value());
  EXPECT_EQ(copy.media()->secs, 2.5);
  EXPECT_NE(original, copy);
  // The separated description starts as a full copy, so members that were not edited, such as
  // meta, are still there.
  EXPECT_EQ(copy.media()->meta, m.meta);
  // A sole holder changes its description in place.
  const Media* before = copy.media();
  // By now copy is the only holder, so the edit keeps the address, and the pointer taken before it
  // still matches.
  copy.edit_media()->name = "b";
  EXPECT_EQ(copy.media(), before);
  // Equal descriptions held apart compare equal.
  EXPECT_EQ(Item::of_media(m), original);
  // An item that is not media has no description to edit and yields null, so a caller unsure of
  // the type has to check before writing through the pointer.
  EXPECT_EQ(Item::of_text("x").edit_media(), nullptr);
}

}  // namespace
