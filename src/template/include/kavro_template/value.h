// Values that flow between template nodes: kinds, media locations and
// records, items with their stable keys, and their JSON forms.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kavro_base/json.h"
#include "kavro_base/json_record.h"
#include "kavro_base/result.h"

namespace kavro_template::value {

using kavro_base::Result;
using Json = kavro_base::json::Value;

enum class Kind : std::uint8_t { image, video, audio, text, number, json };

// "image", "video", ...
std::string_view kind_name(Kind kind);
// "图片", "视频", "音频", "文本", "数字", "结构数据".
std::string_view kind_label(Kind kind);
// The labels joined with "、".
std::string kind_labels(const std::vector<Kind>& kinds);

// Where a media file lives.
struct Local {
  std::string path;
  bool operator==(const Local&) const = default;
};
struct Remote {
  std::string file;  // may be empty
  std::string url;
  bool operator==(const Remote&) const = default;
};
struct Asset {
  std::string id;
  bool operator==(const Asset&) const = default;
};
using Loc = std::variant<Local, Remote, Asset>;

struct Media {
  Kind kind = Kind::image;
  Loc loc;
  std::string key;
  std::string name;
  std::optional<double> secs;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  Json meta;
  bool operator==(const Media&) const = default;
};

// A media description held once and shared by the copies of an item (an
// item is copied into every scope, call and event that carries it), so that
// an item is small whatever it holds. Changing it through `edit` gives this
// holder a copy of its own first when others share it.
class SharedMedia {
 public:
  explicit SharedMedia(Media m) : media_(std::make_shared<Media>(std::move(m))) {}

  const Media& get() const { return *media_; }
  Media& edit();
  bool operator==(const SharedMedia& other) const {
    return media_ == other.media_ || *media_ == *other.media_;
  }

 private:
  std::shared_ptr<Media> media_;  // never null
};

struct Item;
using Group = std::vector<Item>;

// The members of a group item, shared by the copies of the item (a group is
// never changed once made): copying a group costs the same however deeply
// groups nest in it, and the last copy takes nested groups apart one by one
// rather than by recursion.
class Members {
 public:
  Members() = default;
  explicit Members(Group g);
  Members(const Members&) = default;
  Members(Members&&) noexcept = default;
  Members& operator=(const Members&) = default;
  Members& operator=(Members&&) noexcept = default;
  ~Members();

  const Group& items() const;
  bool operator==(const Members& other) const;

 private:
  std::shared_ptr<Group> items_;  // none: no members
};

// One value of the engine: media, text, number, JSON or a group of items.
struct Item {
  enum class Tag : std::uint8_t { media, text, number, json, group };

  Item() : data(std::string()) {}
  static Item of_media(Media m) {
    return Item(Data(std::in_place_index<0>, SharedMedia(std::move(m))));
  }
  static Item of_text(std::string t) { return Item(Data(std::in_place_index<1>, std::move(t))); }
  static Item of_number(double x) { return Item(Data(std::in_place_index<2>, x)); }
  static Item of_json(Json j) { return Item(Data(std::in_place_index<3>, std::move(j))); }
  static Item of_group(Group g) { return Item(Data(std::in_place_index<4>, Members(std::move(g)))); }

  Tag tag() const { return static_cast<Tag>(data.index()); }
  const Media* media() const {
    const SharedMedia* m = std::get_if<0>(&data);
    return m ? &m->get() : nullptr;
  }
  // The media description to change in place, nullptr when not media.
  Media* edit_media() {
    SharedMedia* m = std::get_if<0>(&data);
    return m ? &m->edit() : nullptr;
  }
  const std::string* text() const { return std::get_if<1>(&data); }
  const double* number() const { return std::get_if<2>(&data); }
  const Json* json() const { return std::get_if<3>(&data); }
  const Group* group() const {
    const Members* m = std::get_if<4>(&data);
    return m ? &m->items() : nullptr;
  }

  // The stable identity of the item, from which cache keys are built.
  std::string key() const;

  bool operator==(const Item&) const = default;

  using Data = std::variant<SharedMedia, std::string, double, Json, Members>;
  Data data;

 private:
  explicit Item(Data d) : data(std::move(d)) {}
};

// The value of one output port during a run: one item, or a series with one
// optional item per invocation of the producing node.
struct Series {
  std::vector<std::optional<Item>> items;
  bool operator==(const Series&) const = default;
};
using Val = std::variant<Item, Series>;

// Port name to item, ascending byte order of the names.
using PortMap = std::map<std::string, Item>;

// Lower-case hexadecimal SHA-256 of the text's bytes (64 characters).
std::string digest(std::string_view text);

// A number as text: integral values below 1e15 in magnitude as plain digits
// (negative zero "0"), everything else in plain decimal form.
std::string number_text(double x);

// ---- JSON forms

std::string write_kind(Kind kind);
std::string write_loc(const Loc& loc);
std::string write_media(const Media& media);
std::string write_item(const Item& item);
std::string write_port_map(const PortMap& map);

// The same as generic values (objects then take ascending member order).
Json to_json(Kind kind);
Json to_json(const Loc& loc);
Json to_json(const Media& media);
Json to_json(const Item& item);
Json to_json(const PortMap& map);

Result<Kind> read_kind(kavro_base::json::Input in);
Result<Loc> read_loc(kavro_base::json::Input in);
Result<Media> read_media(kavro_base::json::Input in);
Result<Item> read_item(kavro_base::json::Input in);
Result<PortMap> read_port_map(kavro_base::json::Input in);

// Hooks of the typed JSON reader and writer (found by argument-dependent
// lookup), so that these types can sit inside other records.
Result<Kind> json_read(kavro_base::json::Input in, kavro_base::json::Tag<Kind>);
Result<Loc> json_read(kavro_base::json::Input in, kavro_base::json::Tag<Loc>);
Result<Media> json_read(kavro_base::json::Input in, kavro_base::json::Tag<Media>);
Result<Item> json_read(kavro_base::json::Input in, kavro_base::json::Tag<Item>);
void json_write(kavro_base::json::Writer& out, Kind kind);
void json_write(kavro_base::json::Writer& out, const Loc& loc);
void json_write(kavro_base::json::Writer& out, const Media& media);
void json_write(kavro_base::json::Writer& out, const Item& item);

// Readers of JSON text (errors carry " at line {} column {}").
Result<Kind> parse_kind(std::string_view text);
Result<Loc> parse_loc(std::string_view text);
Result<Media> parse_media(std::string_view text);
Result<Item> parse_item(std::string_view text);
Result<PortMap> parse_port_map(std::string_view text);

}  // namespace kavro_template::value
