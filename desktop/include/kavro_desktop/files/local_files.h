// Local files: the folders the user authorised, the places that are never
// reachable, the resolution of a caller's path into a canonical path inside
// an authorised folder, and the file tools on top of it (list, read, write,
// move to the trash). Every path a tool touches passes through
// `active_roots` and a resolve function first; failures are one Chinese
// sentence each, passed to the caller unchanged.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kavro_base/json.h"
#include "kavro_base/json_record.h"
#include "kavro_base/result.h"

namespace kavro_desktop::local_files {

namespace fs = std::filesystem;

// ---- settings -----------------------------------------------------------------

struct LocalRoot {
  std::string name;
  std::string path;
  bool operator==(const LocalRoot&) const = default;
};

struct LocalFilesConfig {
  bool enabled = false;
  std::vector<LocalRoot> roots;
  bool all = false;
  bool operator==(const LocalFilesConfig&) const = default;
};

// Canonical folders, in the order of the settings (repeats kept).
using Roots = std::vector<fs::path>;

// "local-files.json" in the configuration folder, or "找不到配置目录：{}".
kavro_base::Result<fs::path> config_path();
// The stored settings; defaults when the file is missing or does not parse
// (the latter with a warning).
kavro_base::Result<LocalFilesConfig> read_config();
// The canonical folders of the enabled settings that exist now; never empty.
kavro_base::Result<Roots> active_roots();
// The roots that stand for the whole disk.
std::vector<LocalRoot> drive_roots();

// The places that no operation ever reaches (canonical, sorted, no repeats):
// the application's own folders, the credential folders of the home folder
// and the system folders. Worked out afresh at each call, so a folder created
// after start-up is covered as soon as it exists; a missing one is kept in
// the form it will have once created.
std::vector<fs::path> denied();
// Whether `path` equals or lies below one of `places` (by components).
bool is_within_any(const fs::path& path, const std::vector<fs::path>& places);

// The text of a path for people and the service (lossy UTF-8).
std::string display_path(const fs::path& path);

// A path for reading, listing, writing or creating: canonical inside a root
// and outside the denied places; missing last names are appended as given.
kavro_base::Result<fs::path> resolve_in_roots(std::string_view path, const Roots& roots);
// An entry to remove: its parent resolved as above, its last name kept (a
// link names the link); it must exist and must not be a root.
kavro_base::Result<fs::path> resolve_entry_in_roots(std::string_view path, const Roots& roots);
// The first root containing the canonical `path`, none when it lies in no
// root or in a denied place.
std::optional<fs::path> root_of(const fs::path& path, const Roots& roots);

// ---- file tools -------------------------------------------------------------------

struct ListArgs {
  std::string path;
  std::optional<std::string> pattern;
  std::optional<bool> recursive;
};
struct ReadArgs {
  std::string path;
  std::optional<std::uint64_t> max_chars;
};
struct WriteArgs {
  std::string path;
  std::string content;
  std::optional<bool> overwrite;
};
struct DeleteArgs {
  std::string path;
};

struct LocalEntry {
  std::string name;
  std::string path;
  bool is_dir = false;
  std::uint64_t size = 0;
  std::optional<std::string> modified;
};
struct ListResult {
  std::vector<LocalEntry> entries;
  bool truncated = false;
};
struct ReadResult {
  std::string text;
  bool truncated = false;
  std::uint64_t size = 0;
};
struct WriteResult {
  std::string path;
  std::uint64_t bytes = 0;
};
struct PathResult {
  std::string path;
};

struct UploadArgs {
  std::vector<std::string> paths;
  std::optional<std::string> folder_id;
};
struct SaveAssetArgs {
  std::optional<std::string> asset_id;
  std::string dir;
  std::optional<std::string> filename;
};
// One file sent to the asset library: `id`, `kind` and `title` as the
// service answered them (any JSON value), `path` the display text.
struct UploadedAsset {
  kavro_base::json::Value id;
  kavro_base::json::Value kind;
  std::string path;
  kavro_base::json::Value title;
};
struct UploadError {
  std::string error;
  std::string path;  // as the caller gave it
};
struct UploadResult {
  std::vector<UploadedAsset> assets;
  std::vector<UploadError> errors;
};

inline constexpr std::size_t MAX_UPLOAD_FILES = 20;
inline constexpr std::uint64_t MAX_UPLOAD_BYTES = 524288000;  // 500 MiB

inline constexpr std::size_t MAX_ENTRIES = 500;
inline constexpr int MAX_LEVELS = 5;
inline constexpr std::uint64_t DEFAULT_MAX_CHARS = 20000;
inline constexpr std::uint64_t MAX_CHARS = 200000;

// A shell-style wildcard pattern matched against a whole name: ?, *, [set],
// [a-z], [!set]; ASCII letters match in either case.
class Pattern {
 public:
  // The pattern, or the reason it is not valid (an unclosed "[", a reversed
  // range).
  static kavro_base::Result<Pattern> compile(std::string_view text);
  bool matches(std::string_view name) const;

 private:
  struct Token {
    enum Kind { literal, any_one, any_run, set } kind = literal;
    char32_t ch = 0;                                    // literal
    std::vector<std::pair<char32_t, char32_t>> ranges;  // set: inclusive ranges
    bool negated = false;                               // set: [!...]
  };
  bool match_from(std::size_t token, const std::u32string& name, std::size_t at) const;
  std::vector<Token> tokens_;
};

// Walks a canonical folder (recursively down to `MAX_LEVELS` when asked):
// folders before files, by lower-cased name; at most `MAX_ENTRIES` matches,
// with `truncated` when one more matched. Leaves out what it cannot read,
// denied places and links whose target is outside every root.
ListResult list_dir(const fs::path& folder, const Pattern* pattern, bool recursive,
                    const Roots& roots);

// The text of a file's bytes; `cut_short` says they are only its beginning,
// so a character cut at the very end is dropped.
kavro_base::Result<std::string> decode_text(std::string_view bytes, bool cut_short);

// The last modification time in local time, RFC 3339 with the offset.
std::string local_time_text(std::int64_t seconds, std::uint32_t nanoseconds);

// The name an asset is saved under: the wished name made safe, taking the
// default name's extension when it has none of its own; the default name
// made safe when nothing is wished.
std::string pick_filename(const std::optional<std::string>& wished, std::string_view fallback);

// Sends one file inside the roots to the asset library: the new asset, or
// the file's failure sentence.
asio::awaitable<kavro_base::Result<UploadedAsset>> upload_one(std::string path, Roots roots,
                                                              std::string api_base,
                                                              std::string token,
                                                              std::optional<std::string> folder_id);

// ---- commands ---------------------------------------------------------------------

asio::awaitable<kavro_base::Result<LocalFilesConfig>> roots_get();
asio::awaitable<kavro_base::Result<LocalFilesConfig>> roots_set(LocalFilesConfig config);
asio::awaitable<kavro_base::Result<std::vector<LocalRoot>>> effective_roots();
// The chosen folder's display text; none when the user cancelled.
asio::awaitable<kavro_base::Result<std::optional<std::string>>> pick_folder();
asio::awaitable<kavro_base::Result<ListResult>> list(ListArgs args);
asio::awaitable<kavro_base::Result<ReadResult>> read_text(ReadArgs args);
asio::awaitable<kavro_base::Result<WriteResult>> write_text(WriteArgs args);
asio::awaitable<kavro_base::Result<PathResult>> delete_entry(DeleteArgs args);

// Uploads files to the asset library, one after another; every path ends
// in exactly one of the two lists.
asio::awaitable<kavro_base::Result<UploadResult>> local_upload(UploadArgs args,
                                                               std::string api_base,
                                                               std::string token);
// Downloads an asset into a folder inside the roots under a free name.
asio::awaitable<kavro_base::Result<PathResult>> local_save_asset(SaveAssetArgs args,
                                                                 std::string url,
                                                                 std::string default_filename);

// Installs the ten commands into the dispatcher.
void install_commands();

// JSON forms of the records.
namespace json = kavro_base::json;
kavro_base::Result<LocalRoot> json_read(json::Input in, json::Tag<LocalRoot>);
void json_write(json::Writer& out, const LocalRoot& v);
kavro_base::Result<LocalFilesConfig> json_read(json::Input in, json::Tag<LocalFilesConfig>);
void json_write(json::Writer& out, const LocalFilesConfig& v);
kavro_base::Result<ListArgs> json_read(json::Input in, json::Tag<ListArgs>);
kavro_base::Result<ReadArgs> json_read(json::Input in, json::Tag<ReadArgs>);
kavro_base::Result<WriteArgs> json_read(json::Input in, json::Tag<WriteArgs>);
kavro_base::Result<DeleteArgs> json_read(json::Input in, json::Tag<DeleteArgs>);
void json_write(json::Writer& out, const LocalEntry& v);
void json_write(json::Writer& out, const ListResult& v);
void json_write(json::Writer& out, const ReadResult& v);
void json_write(json::Writer& out, const WriteResult& v);
void json_write(json::Writer& out, const PathResult& v);
kavro_base::Result<UploadArgs> json_read(json::Input in, json::Tag<UploadArgs>);
kavro_base::Result<SaveAssetArgs> json_read(json::Input in, json::Tag<SaveAssetArgs>);
void json_write(json::Writer& out, const UploadedAsset& v);
void json_write(json::Writer& out, const UploadError& v);
void json_write(json::Writer& out, const UploadResult& v);

}  // namespace kavro_desktop::local_files
