// Run inputs: the values a user filled in for a template's inputs, checked
// and planned (local files and library assets still to fetch), then prepared
// into the start node's items (files hashed and probed).
#pragma once

#include <asio/awaitable.hpp>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "kavro_base/json.h"
#include "kavro_base/result.h"
#include "kavro_desktop/template/http.h"
#include "kavro_template/def.h"
#include "kavro_template/value.h"

namespace kavro_desktop::template_::inputs {

using kavro_template::value::Item;
using kavro_template::value::Kind;

// One media entry as the front end gave it: a local path or a library asset.
struct Given {
  struct Path {
    std::string path;
  };
  struct Asset {
    std::string id;
  };
  std::variant<Path, Asset> value;
};

// One media source of a planned input.
struct Source {
  struct Local {
    std::string path;
    Kind kind = Kind::image;
  };
  struct Asset {
    std::string id;
  };
  std::variant<Local, Asset> value;
};

// A media file on this computer.
struct LocalFile {
  std::string path;
  std::string name;                // shown as the item's name
  std::optional<std::string> key;  // the media key when already known
  Kind kind = Kind::image;
};

// One planned input.
struct Planned {
  // Media whose library assets are not fetched yet.
  struct Sources {
    std::vector<Source> sources;
    std::vector<Kind> accept;
    std::string label;
    bool group = false;
  };
  // Media whose files are all on this computer.
  struct Files {
    std::vector<LocalFile> files;
    bool group = false;
  };
  std::variant<Item, Sources, Files> value;
};

using Plan = std::vector<std::pair<std::string, Planned>>;

// The input's label when it is not blank, else its key.
std::string label(const kavro_template::def::InputSpec& spec);
// A non-blank string as a path, an object with a non-blank `asset` string as
// an asset; nothing for anything else.
std::optional<Given> media_of(const kavro_base::json::Value& value);
// The media kind of a path by its extension, from the media-type table.
std::optional<Kind> kind_of(std::string_view path);

// Checks the inputs object against the template's inputs, in their order.
// "「{}」没填", "「{}」要填数字", "「{}」不收这种文件：{}", "找不到文件：{}".
kavro_base::Result<Plan> plan(const kavro_template::def::Template& t,
                              const kavro_base::json::Value& inputs);

// The file's SHA-256 in lower-case hexadecimal, read in 1 MiB pieces.
// "打不开文件：{}", "读取文件失败：{}". Blocking.
kavro_base::Result<std::string> sha256_file(const std::filesystem::path& path);

// Fills a media item's duration (not for pictures) and size (not for sound)
// from a probe of its local file; a failed probe leaves it as it was.
// Blocking.
void probe_into(const std::filesystem::path& ffmpeg, kavro_template::value::Media& media);

// The media item of one local file: its key (hashed when not known), its
// duration and size from the probe. Blocking.
kavro_base::Result<Item> media_item(const std::filesystem::path& ffmpeg, const LocalFile& file);

// Turns a fetched plan into the engine's run inputs. "素材还没下载",
// "没有文件", and the texts of `media_item`. Blocking.
kavro_base::Result<std::map<std::string, Item>> prepare(const std::filesystem::path& ffmpeg,
                                                        const Plan& plan);

// The kind of a library asset's media type, and the extension its file gets.
std::optional<Kind> asset_kind(std::string_view mime);
std::string asset_ext(std::string_view mime, Kind kind);

// Downloads one library asset into root/"assets" (a fresh copy is reused).
asio::awaitable<kavro_base::Result<LocalFile>> fetch_asset(http::SessionSlot* slot,
                                                           std::filesystem::path root,
                                                           std::string id, std::vector<Kind> accept,
                                                           std::optional<std::string> label);
// The plan with every library asset fetched: each media input becomes files.
asio::awaitable<kavro_base::Result<Plan>> fetch_assets(http::SessionSlot* slot,
                                                       std::filesystem::path root, Plan plan);

}  // namespace kavro_desktop::template_::inputs
