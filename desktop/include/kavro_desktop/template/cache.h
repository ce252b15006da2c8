// The template cache: the folder tree in which template runs keep the results
// of generation calls, the files of local nodes, library assets and, per node,
// records of the results it produced; and the maintenance behind the cache
// commands (size, prune, list, forget, clear).
//
// Layout below the root (names in angle brackets are made with `safe`):
//   flows/<template>/calls/<key>/meta.json     a call's outputs (`Meta`)
//   flows/<template>/local/<key>.<extension>   files of local nodes
//   refs/<template>/<node>/<key>.json          a node's result (`Entry`)
//   assets/                                    library assets of runs
//
// Nothing is kept in memory: every function works on the file system and
// blocks. File modification times are last uses; pruning removes by them.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kavro_base/json_record.h"
#include "kavro_base/result.h"
#include "kavro_desktop/shell/dispatch.h"
#include "kavro_render/proc.h"
#include "kavro_template/value.h"

namespace kavro_desktop::template_::cache {

namespace fs = std::filesystem;
using kavro_template::value::Item;
using kavro_template::value::PortMap;

// ---- paths (they create nothing) --------------------------------------------

// "templates" in the per-user cache folder, or "找不到缓存目录：{}".
kavro_base::Result<fs::path> root();
// root / "flows" / safe template id.
fs::path flow_root(const fs::path& root, std::string_view template_id);
// flow folder / "calls" / safe key.
fs::path call_dir(const fs::path& flow, std::string_view key);
// flow folder / "local" / (safe key + "." + extension).
fs::path local_path(const fs::path& flow, std::string_view key, std::string_view extension);
// Whether `path`, a path inside the flow folder `flow`, is reached from the
// cache root through no link (parts that do not exist yet are no links):
// local outputs are neither reused nor written through a link that could
// lead out of the cache.
bool no_link_to(const fs::path& flow, const fs::path& path);
// Whether no part of `path` below `root` is a link, the last part included
// (parts that do not exist yet are no links); false for a path outside
// `root`. `path` is `root` joined with names.
bool no_link_below(const fs::path& root, const fs::path& path);
// "写缓存失败：" with the system's text for a link in the way.
kavro_base::Result<void> link_in_the_way();

// ---- files written without following a link ----------------------------------

// Creates a folder of the cache with its missing parents; a link between
// `root` and the folder (seen before or after) refuses it with
// `link_in_the_way`. "创建缓存目录失败：{}".
kavro_base::Result<void> make_dirs_in(const fs::path& root, const fs::path& dir);
// The whole content of a regular file that is not a link; nothing otherwise.
std::optional<std::string> read_whole(const fs::path& path);
// Removes what is at the name unless it is a folder: a leftover file, or a
// link as the link itself, never what it leads to. A free name is success.
// "写缓存失败：{}".
kavro_base::Result<void> clear_name(const fs::path& path);
// A new, empty file at `path`, open for writing: the name is cleared as by
// `clear_name`, then the file is created only where the name is free and not
// a link (O_EXCL, O_NOFOLLOW), so a link planted meanwhile is refused too.
// "写缓存失败：{}".
kavro_base::Result<kavro_render::proc::Fd> create_fresh(const fs::path& path);
// Writes the bytes whole to an open file. "写缓存失败：{}".
kavro_base::Result<void> write_all(int fd, std::string_view bytes);
// Writes the bytes as a new file created by `create_fresh`. "写缓存失败：{}".
kavro_base::Result<void> write_fresh(const fs::path& path, std::string_view bytes);
// Writes the bytes as a new file at `tmp` (made by `create_fresh`; `durable`
// waits until they are on the disk), calls `before_rename` when given, then
// renames it to `path`: a reader sees the old content at `path` or the new
// one whole, and whatever had either name (a link too) is replaced, never
// written through. A temporary file made here is removed on failure.
// "写缓存失败：{}".
kavro_base::Result<void> replace_with(const fs::path& tmp, const fs::path& path,
                                      std::string_view bytes, bool durable,
                                      const std::function<void()>& before_rename = {});
// root / "refs" / safe template id [/ safe node id].
fs::path refs_dir(const fs::path& root, std::string_view template_id,
                  std::optional<std::string_view> node = std::nullopt);

// Keeps ASCII letters, digits and "-"; every other character (also one of
// several bytes) becomes one "_". The empty text gives "_".
std::string safe(std::string_view text);

// ---- records ----------------------------------------------------------------

// "meta.json" of a call folder: the outputs with bare file names for local
// media (the files lie in the call folder).
struct Meta {
  PortMap outputs;
  bool operator==(const Meta&) const = default;
};

// A node's result under one key, with absolute local paths.
struct Entry {
  std::string key;
  std::uint64_t at = 0;  // whole seconds since the Unix epoch
  PortMap outputs;
  bool operator==(const Entry&) const = default;
};

kavro_base::Result<Meta> json_read(kavro_base::json::Input in, kavro_base::json::Tag<Meta>);
void json_write(kavro_base::json::Writer& out, const Meta& meta);
kavro_base::Result<Entry> json_read(kavro_base::json::Input in, kavro_base::json::Tag<Entry>);
void json_write(kavro_base::json::Writer& out, const Entry& entry);

// ---- call results -----------------------------------------------------------

// Stores a call's outputs as the call folder's "meta.json", written to
// "meta.json.tmp" and renamed into place, so a reader sees the old or the new
// record whole. "产出文件名不对", "创建缓存目录失败：{}", "写缓存失败：{}".
kavro_base::Result<void> save_call(const fs::path& call_dir, const PortMap& outputs);
// The outputs of a call folder with absolute paths, when the record reads
// and every local file it names lies in the folder; nothing otherwise.
std::optional<PortMap> load_call(const fs::path& call_dir);
// Writes the node's record for the key, to "<key>.json.tmp" renamed into
// place, and refreshes the times of its files inside the root.
// "创建缓存目录失败：{}", "写缓存失败：{}".
kavro_base::Result<void> note(const fs::path& root, std::string_view template_id,
                              std::string_view node_id, std::string_view key,
                              const PortMap& outputs);

// A copy of the item with every local media path replaced by `fn`'s answer;
// nothing when `fn` gives nothing for any of them.
using PathMap = std::function<std::optional<std::string>(const std::string&)>;
std::optional<Item> map_paths(const Item& item, const PathMap& fn);
// Appends the path of every local media location, groups in member order.
void local_files(const Item& item, std::vector<fs::path>& out);
// The path when it names an existing regular file.
std::optional<std::string> present(const std::string& path);
// The bytes of all regular files below the folder (links not followed); a
// missing folder counts 0.
std::uint64_t size(const fs::path& folder);

// ---- maintenance ------------------------------------------------------------

struct Usage {
  std::uint64_t bytes = 0;   // everything below the root
  std::uint64_t calls = 0;   // the "calls" folders of every flow
  std::uint64_t local = 0;   // the "local" folders of every flow
  std::uint64_t assets = 0;  // root / "assets"
  bool operator==(const Usage&) const = default;
};
void json_write(kavro_base::json::Writer& out, const Usage& usage);

Usage usage(const fs::path& root);
// Removes the folder with everything in it; a missing folder is success.
// "清理缓存失败：{}".
kavro_base::Result<void> clear(const fs::path& folder);
// Removes call folders last used before the cutoff (and those without any
// file), then older loose files of assets, refs and local folders, then empty
// refs folders. The freed bytes, or "清理缓存失败：{}".
kavro_base::Result<std::uint64_t> prune(const fs::path& root,
                                        std::chrono::system_clock::time_point cutoff);
// `now` minus max(days, 1) days; the earliest representable time when that
// lies before it.
std::chrono::system_clock::time_point prune_cutoff(std::chrono::system_clock::time_point now,
                                                   std::uint64_t days);
// The node's records whose local files all exist, newest first.
std::vector<Entry> entries(const fs::path& root, std::string_view template_id,
                           std::string_view node_id);
// Forgets a node's results, or with no node the whole flow; the number of
// readable records with a key.
kavro_base::Result<std::uint64_t> forget(const fs::path& root, std::string_view template_id,
                                         std::optional<std::string_view> node_id);
// Forgets one key of a node: 1 when its record was there, else 0.
kavro_base::Result<std::uint64_t> forget_key(const fs::path& root, std::string_view template_id,
                                             std::string_view node_id, std::string_view key);
// Removes the key's call folder and its local files.
kavro_base::Result<void> drop_key(const fs::path& flow, std::string_view key);
// Removes every empty folder below the folder, deepest first; the folder
// itself stays.
void remove_empty_dirs(const fs::path& folder);

// ---- commands ---------------------------------------------------------------

// The template ids of the active runs. The run registry installs its own;
// until then no run is ever active.
using ActiveRuns = std::function<std::vector<std::string>()>;
void set_active_runs(ActiveRuns active);

// Runs one of the cache commands (template_cache_info, _entries, _forget,
// _prune, _clear) with its checked arguments, as the dispatcher does.
asio::awaitable<kavro_base::Result<kavro_base::json::Value>> run_command(dispatch::Call call);
// Installs the five commands.
void install_commands();

// Test hook: called by `save_call` after "meta.json.tmp" is written and
// before it is renamed; empty to remove it.
void set_before_rename_hook(std::function<void()> hook);

}  // namespace kavro_desktop::template_::cache
