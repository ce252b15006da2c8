/*
 * Holds the values that pass between nodes and turns them into JSON and back. Groups and media are
 * kept behind shared pointers: groups are taken apart without recursion on destruction, and media
 * are copied before an edit if shared. Output has two routes, one straight to a writer and one
 * that builds a Json tree, and both must produce the same fields. Reading goes the other way,
 * taking the tag first and then the content that the tag calls for. Each item also has a key,
 * derived from its content or taken from its media.
 */
#include "kavro_template/value.h"

#include <cmath>

#include "kavro_base/crypto.h"
#include "kavro_base/number.h"

namespace kavro_template::value {

Members::Members(Group g) : items_(std::make_shared<Group>(std::move(g))) {}

Members::~Members() {
  // Either there is nothing to free, or another holder remains and dropping the pointer is enough.
  if (!items_ || items_.use_count() != 1) return;
  // The last holder: nested groups that nobody else holds are taken out of
  // their items before those are destroyed, so no destructor recurses.
  std::vector<std::shared_ptr<Group>> doomed;
  // Moving leaves items_ null, so this object's own pointer has nothing left to release.
  doomed.push_back(std::move(items_));
  while (!doomed.empty()) {
    std::shared_ptr<Group> g = std::move(doomed.back());
    doomed.pop_back();
    for (Item& member : *g) {
      // Index 4 must stay the group alternative of Item's data. A group held elsewhere is left in
      // place and just loses one holder; one held only here is moved out, so the emptied Members
      // returns at once from its destructor.
      if (auto* m = std::get_if<4>(&member.data); m && m->items_ && m->items_.use_count() == 1)
        doomed.push_back(std::move(m->items_));
    }
  }
}

// A null pointer reads as an empty group, so callers can loop without a check. The shared static
// is const and lives as long as the program.
const Group& Members::items() const {
  static const Group none;
  return items_ ? *items_ : none;
}

// Two holders of the same group are equal without a look at its members. Otherwise the contents
// decide, so a null pointer equals an empty group.
bool Members::operator==(const Members& other) const {
  return items_ == other.items_ || items() == other.items();
}

// Copies the media first if anyone else shares it, so the others do not see the change. The
// reference is meant for immediate use: a SharedMedia copied afterwards would share later writes
// through it. media_ must not be null.
Media& SharedMedia::edit() {
  if (media_.use_count() > 1) media_ = std::make_shared<Media>(*media_);
  return *media_;
}

namespace json = kavro_base::json;

namespace {

// Indexed by the number of the Kind, as are the labels below, so both lists must follow the order
// of the enum.
constexpr std::string_view kKindNames[] = {"image", "video", "audio", "text", "number", "json"};
constexpr std::string_view kKindLabels[] = {"图片", "视频", "音频", "文本", "数字", "结构数据"};
// Used with the index of the Loc variant as well as with LocTag, so all three must keep the same
// order.
constexpr std::string_view kLocTags[] = {"local", "remote", "asset"};
// Must follow the order of Item::Tag, whose number is the index in to_json().
constexpr std::string_view kItemTags[] = {"media", "text", "number", "json", "group"};

enum class LocTag { local, remote, asset };

constexpr auto kind_enum = json::enumeration<Kind>(kKindNames);
constexpr auto loc_tag_enum = json::enumeration<LocTag>(kLocTags);
constexpr auto item_tag_enum = json::enumeration<Item::Tag>(kItemTags);

constexpr auto local_record =
    json::record<Local>("struct variant Loc::Local", json::required("path", &Local::path));
// An empty file is left out on writing, just as to_json() does for Loc.
constexpr auto remote_record = json::record<Remote>(
    "struct variant Loc::Remote", json::optional("file", &Remote::file).omit_empty(),
    json::required("url", &Remote::url));
constexpr auto asset_record =
    json::record<Asset>("struct variant Loc::Asset", json::required("id", &Asset::id));

// Field names and the rules for leaving them out are repeated by hand in to_json() for Media; a
// new field has to go into both.
constexpr auto media_record = json::record<Media>(
    "struct Media", json::required("kind", &Media::kind), json::required("loc", &Media::loc),
    json::required("key", &Media::key), json::optional("name", &Media::name).omit_empty(),
    json::optional("secs", &Media::secs), json::optional("width", &Media::width),
    json::optional("height", &Media::height), json::optional("meta", &Media::meta).omit_empty());

// JSON has no notation for infinity or NaN, so these become null.
Json finite_or_null(double x) {
  if (!std::isfinite(x)) return Json();
  return Json(x);
}

// Reads the content as the type its tag names; a failed read returns its error through TRY. A json
// item takes its content as it stands, and a group reads its members as items in turn.
Result<Item> read_content(Item::Tag tag, json::Input content) {
  switch (tag) {
    case Item::Tag::media: return Item::of_media(TRY(media_record.read(content)));
    case Item::Tag::text: return Item::of_text(TRY(json::read<std::string>(content)));
    case Item::Tag::number: return Item::of_number(TRY(json::read<double>(content)));
    case Item::Tag::json: return Item::of_json(content.to_value());
    case Item::Tag::group: return Item::of_group(TRY(json::read<Group>(content)));
  }
  // Reached only if the tag is none of the listed values.
  return Item();
}

}  // namespace

// The number of the kind is used as an index without a range check, so the kind must be one of the
// enum's values.
std::string_view kind_name(Kind kind) {
  return kKindNames[static_cast<int>(kind)];
}

std::string_view kind_label(Kind kind) {
  return kKindLabels[static_cast<int>(kind)];
}

// Image and video give "图片、视频"; an empty list gives an empty string.
std::string kind_labels(const std::vector<Kind>& kinds) {
  std::string out;
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    if (i) out += "、";
    out += kind_label(kinds[i]);
  }
  return out;
}

std::string digest(std::string_view text) {
  return kavro_base::crypto::sha256_hex(text);
}

std::string number_text(double x) {
  // Whole numbers are written without a fraction: 3.0 gives "3", while 2.5 goes to
  // plain_decimal(). The bound of 1e15 keeps the cast within 64 bits, and testing for finite first
  // keeps NaN and infinity away from it.
  if (std::isfinite(x) && std::fabs(x) < 1e15 && std::trunc(x) == x) {
    if (x == 0) return "0";  // negative zero too
    return std::to_string(static_cast<std::int64_t>(x));
  }
  return kavro_base::number::plain_decimal(x);
}

// Items with the same type and content get the same key. The type prefix goes into the hash, so
// the text "1" and the JSON value 1 hash different input. Media bring their own key, and numbers
// stay unhashed behind "n:".
std::string Item::key() const {
  switch (tag()) {
    case Tag::media: return media()->key;
    case Tag::text: return digest("text:" + *text());
    case Tag::number: return "n:" + kavro_base::number::plain_decimal(*number());
    case Tag::json: return digest("json:" + json::write(*json()));
    // Built from the members' keys in order, so [a, b] and [b, a] differ. An empty group hashes
    // just "group:". Nested groups recurse through key().
    case Tag::group: {
      std::string joined = "group:";
      bool first = true;
      for (const auto& member : *group()) {
        if (!first) joined += ',';
        first = false;
        joined += member.key();
      }
      return digest(joined);
    }
  }
  return {};
}

// ---- writing

void json_write(json::Writer& out, Kind kind) {
  kind_enum.write(out, kind);
}

// The tag and the fields share one object, as in {"at":"local","path":"a.png"}. Exactly one of the
// three tests below matches.
void json_write(json::Writer& out, const Loc& loc) {
  out.begin_object();
  out.key("at");
  // Works only while LocTag lists its values in the order of the variant's alternatives.
  loc_tag_enum.write(out, static_cast<LocTag>(loc.index()));
  if (auto* l = std::get_if<Local>(&loc)) local_record.write_members(out, *l);
  if (auto* r = std::get_if<Remote>(&loc)) remote_record.write_members(out, *r);
  if (auto* a = std::get_if<Asset>(&loc)) asset_record.write_members(out, *a);
  out.end_object();
}

void json_write(json::Writer& out, const Media& media) {
  // A `secs` that is not finite is written as null by the writer.
  media_record.write(out, media);
}

// The tag stands beside the content, as in {"type":"text","value":"hi"}. For a group the value is
// an array of such objects, written by calling this function again.
void json_write(json::Writer& out, const Item& item) {
  out.begin_object();
  out.key("type");
  item_tag_enum.write(out, item.tag());
  out.key("value");
  switch (item.tag()) {
    case Item::Tag::media: json_write(out, *item.media()); break;
    case Item::Tag::text: out.string(*item.text()); break;
    case Item::Tag::number: out.floating(*item.number()); break;
    case Item::Tag::json: out.value(*item.json()); break;
    case Item::Tag::group:
      out.begin_array();
      for (const auto& member : *item.group()) json_write(out, member);
      out.end_array();
      break;
  }
  out.end_object();
}

std::string write_kind(Kind kind) {
  return json::to_text(kind);
}
std::string write_loc(const Loc& loc) {
  return json::to_text(loc);
}
std::string write_media(const Media& media) {
  return json::to_text(media);
}
std::string write_item(const Item& item) {
  return json::to_text(item);
}
std::string write_port_map(const PortMap& map) {
  return json::to_text(map);
}

Json to_json(Kind kind) {
  return Json(kind_name(kind));
}

// Builds a tree with the same fields as json_write() for Loc; a change to one needs the same
// change in the other.
Json to_json(const Loc& loc) {
  Json out = Json::object();
  out["at"] = Json(kLocTags[loc.index()]);
  if (auto* l = std::get_if<Local>(&loc)) {
    out["path"] = l->path;
  } else if (auto* r = std::get_if<Remote>(&loc)) {
    if (!r->file.empty()) out["file"] = r->file;
    out["url"] = r->url;
  } else {
    // std::get throws unless the variant holds an Asset, so a fourth alternative would need its
    // own branch above.
    out["id"] = std::get<Asset>(loc).id;
  }
  return out;
}

Json to_json(const Media& m) {
  Json out = Json::object();
  out["kind"] = to_json(m.kind);
  out["loc"] = to_json(m.loc);
  out["key"] = m.key;
  if (!m.name.empty()) out["name"] = m.name;
  // An unset length is left out, but one that is not finite is kept as null.
  if (m.secs) out["secs"] = finite_or_null(*m.secs);
  if (m.width) out["width"] = static_cast<unsigned long long>(*m.width);
  if (m.height) out["height"] = static_cast<unsigned long long>(*m.height);
  if (!m.meta.is_null()) out["meta"] = m.meta;
  return out;
}

// The tree form of json_write() for Item, with members converted recursively. Here numbers that
// are not finite are turned into null by hand.
Json to_json(const Item& item) {
  Json out = Json::object();
  out["type"] = Json(kItemTags[static_cast<int>(item.tag())]);
  switch (item.tag()) {
    case Item::Tag::media: out["value"] = to_json(*item.media()); break;
    case Item::Tag::text: out["value"] = *item.text(); break;
    case Item::Tag::number: out["value"] = finite_or_null(*item.number()); break;
    case Item::Tag::json: out["value"] = *item.json(); break;
    case Item::Tag::group: {
      Json arr = Json::array();
      for (const auto& member : *item.group()) arr.push_back(to_json(member));
      out["value"] = std::move(arr);
      break;
    }
  }
  return out;
}

Json to_json(const PortMap& map) {
  Json out = Json::object();
  for (const auto& [port, item] : map) out[port] = to_json(item);
  return out;
}

// ---- reading

Result<Kind> json_read(json::Input in, json::Tag<Kind>) {
  return kind_enum.read(in);
}

// The tag under "at" is read first and picks the record that reads the remaining fields. An
// unknown tag ends the read with an error.
Result<Loc> json_read(json::Input in, json::Tag<Loc>) {
  auto parts = TRY(json::read_internal(in, "at", "internally tagged enum Loc"));
  switch (TRY(loc_tag_enum.read(parts.tag))) {
    case LocTag::local: return Loc(TRY(json::read_form(local_record, parts)));
    case LocTag::remote: return Loc(TRY(json::read_form(remote_record, parts)));
    case LocTag::asset: return Loc(TRY(json::read_form(asset_record, parts)));
  }
  return Loc();
}

Result<Media> json_read(json::Input in, json::Tag<Media>) {
  return media_record.read(in);
}

Result<Item> json_read(json::Input in, json::Tag<Item>) {
  auto parts = TRY(json::read_adjacent(in, "type", "value", "adjacently tagged enum Item"));
  // The tag is checked before the content, so an unknown type is reported even if the value is
  // missing too.
  Item::Tag tag = TRY(item_tag_enum.read(parts.tag));
  if (!parts.content) return parts.whole.error("missing field `value`");
  return read_content(tag, *parts.content);
}

// The read functions take input that is already JSON; the parse functions further down start from
// text.
Result<Kind> read_kind(json::Input in) {
  return json::read<Kind>(in);
}
Result<Loc> read_loc(json::Input in) {
  return json::read<Loc>(in);
}
Result<Media> read_media(json::Input in) {
  return json::read<Media>(in);
}
Result<Item> read_item(json::Input in) {
  return json::read<Item>(in);
}
Result<PortMap> read_port_map(json::Input in) {
  return json::read<PortMap>(in);
}

Result<Kind> parse_kind(std::string_view text) {
  return json::from_text<Kind>(text);
}
Result<Loc> parse_loc(std::string_view text) {
  return json::from_text<Loc>(text);
}
Result<Media> parse_media(std::string_view text) {
  return json::from_text<Media>(text);
}
Result<Item> parse_item(std::string_view text) {
  return json::from_text<Item>(text);
}
Result<PortMap> parse_port_map(std::string_view text) {
  return json::from_text<PortMap>(text);
}

}  // namespace kavro_template::value
