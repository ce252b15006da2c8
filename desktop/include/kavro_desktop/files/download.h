// Downloads and saving for the front end: web addresses fetched into local
// files through hidden part files with progress events, untrusted names
// turned into safe free file names, native save dialogs, and opening links,
// files and folders with the desktop's applications. Failures are one
// Chinese sentence each, shown by the front end unchanged.
#pragma once

#include <asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kavro_base/result.h"
#include "kavro_desktop/platform/platform.h"

namespace kavro_desktop::download {

namespace fs = std::filesystem;

// The event that follows a download with a progress id.
inline constexpr std::string_view PROGRESS_EVENT = "download-progress";

struct DownloadProgress {
  std::string id;
  std::uint64_t received = 0;
  std::optional<std::uint64_t> total;
};
// {"id","received","total"}, `total` null when the answer announced none.
std::string progress_json(const DownloadProgress& progress);

// At most this many progress events a second reach the windows for all
// downloads together, besides the first and the last event of each
// download, which go at once: a report that has to wait is replaced by a
// newer one of the same progress id. So many downloads at once never flood
// the page, and each still shows its start, its course and its end.
inline constexpr int PROGRESS_EVENTS_PER_SECOND = 20;

// The longest time a download waits for its next byte (also for the answer
// itself) before it gives up: 60 s; tests shorten it.
extern std::atomic<std::chrono::milliseconds> idle_limit;

// ---- names ------------------------------------------------------------------------

// Longest file name produced here, in characters and in UTF-8 bytes, so that
// a part name or a numbered variant still fits the file system's limit.
inline constexpr std::size_t MAX_NAME_CHARS = 200;
inline constexpr std::size_t MAX_NAME_BYTES = 200;

// An http or https address (ASCII case ignored) without control characters
// or double quotes.
bool is_web_url(std::string_view text);
// A name whose extension is one of the executable types, compared in ASCII
// lower case.
bool is_runnable(std::string_view name);
// A name the desktop may run when opened: an executable type, or a file
// whose first bytes say so (an ELF program, a script starting with "#!").
bool is_runnable_file(const fs::path& file);
// The last path component, without reserved characters, surrounding blanks
// and dots, or device names, cut to fit.
std::string sanitize_filename(std::string_view name);
// The name in `folder`, or its first free numbered variant "stem (n).ext".
fs::path unique_path(const fs::path& folder, std::string_view name);
// The hidden part file of a download of `name` into `folder`: the name and
// the process id, plus a number of its own, so that two downloads of one
// name never share a part file.
fs::path part_path(const fs::path& folder, std::string_view name);

// ---- transfers ----------------------------------------------------------------------

using Progress = std::function<void(std::uint64_t received, std::optional<std::uint64_t> total)>;

// GETs the address into `file` (created or truncated), calling `progress`
// with 0, then after each percent (every chunk without a length) or 200 ms,
// and once more at the end. A failure leaves the partly written file. Gives
// up when no byte came for `idle_limit`: "下载失败：{} 秒没有收到数据" before
// the answer, "下载中断：{} 秒没有收到数据" during its body. While it runs, the
// file is a part file in progress (below).

asio::awaitable<kavro_base::Result<void>> fetch_with_progress(std::string url, fs::path file,
                                                              Progress progress);
// The same without progress; the address is used as it is.
asio::awaitable<kavro_base::Result<void>> fetch_to(std::string url, fs::path file);
// Downloads into a part file in `folder` named after `name`, emitting
// progress events under `progress_id`; the complete part file, or the failure
// text with the part file removed.
asio::awaitable<kavro_base::Result<fs::path>> fetch_part(std::string url, fs::path folder,
                                                         std::string name,
                                                         std::optional<std::string> progress_id);
// Renames the part file onto `target` (replacing it); the target's display
// text, or "无法保存文件：{}" with the part file removed.
kavro_base::Result<std::string> settle(const fs::path& part, const fs::path& target);
// Renames `part` to `name` in `folder`, or to the first numbered variant
// that is free at that moment; never replaces a file. The path taken, or
// "无法保存文件：{}" with the part file removed.
kavro_base::Result<fs::path> settle_unique(const fs::path& part, const fs::path& folder,
                                           std::string_view name);

// ---- part files in progress ----------------------------------------------------
//
// Each download's file is recorded while it is being written: in memory, and
// as a small record in the data folder ("downloads", one file per download
// named "{process id}.{number}" that holds the file's path), so that files of
// a process that ended without removing them are found again.

// The files being written now.
std::vector<fs::path> parts_in_progress();
// Removes them with their records; at quit, once no task runs any more.
void remove_parts_in_progress();
// Removes the files that the records of processes no longer running name,
// and those records; at start-up. Only a regular file whose name has the
// part form (".{name}.part") is removed.
void remove_stale_parts();

// ---- dialogs and opening --------------------------------------------------------

// The save dialog for a suggested name, with a filter for its extension,
// starting in the Downloads folder; the extension is added to a chosen name
// without one. Nothing when cancelled.
asio::awaitable<kavro_base::Result<std::optional<fs::path>>> save_dialog(std::string suggested);
// Shows the item in the file manager; "无法打开文件夹：{}".
kavro_base::Result<void> reveal_in_folder(std::string_view path);
// Opens an existing entry with its default application; "无法打开：{}".
kavro_base::Result<void> open_path(const fs::path& path);

// ---- commands -----------------------------------------------------------------------

asio::awaitable<kavro_base::Result<std::string>> download_to_path(
    std::string url, std::string path, std::optional<std::string> progress_id);
asio::awaitable<kavro_base::Result<std::string>> download_into_folder(
    std::string url, std::string dir, std::string filename, std::string suffix,
    std::optional<std::string> progress_id);
asio::awaitable<kavro_base::Result<std::optional<std::string>>> save_text_as(
    std::string filename, std::string content, std::string filter_name,
    std::vector<std::string> extensions);
// The raw body (none when the call carried JSON instead) and the request
// headers, of which `x-filename` names the file. A body that waits in a
// temporary file is moved into place; the temporary file is gone afterwards
// whatever the outcome.
asio::awaitable<kavro_base::Result<std::optional<std::string>>> save_file_as(
    std::optional<platform::RawBody> body, platform::Headers headers);
asio::awaitable<kavro_base::Result<std::optional<std::string>>> pick_save_path(
    std::string filename);
asio::awaitable<kavro_base::Result<void>> open_external(std::string url);
asio::awaitable<kavro_base::Result<std::string>> open_remote_file(std::string url,
                                                                  std::string filename);
asio::awaitable<kavro_base::Result<void>> open_folder(std::string path);

// The file name of a `save_file_as` call: `x-filename` percent-decoded into
// UTF-8 ("+" stays a plus), then made safe; "保存失败：没有文件名" otherwise.
kavro_base::Result<std::string> filename_header(const platform::Headers& headers);
// Writes the bytes to a hidden sibling of `target` and renames it into
// place, so the target is never left half written; "保存失败：{}".
kavro_base::Result<void> write_into_place(std::string_view bytes, const fs::path& target);

// Installs the nine commands into the dispatcher.
void install_commands();

}  // namespace kavro_desktop::download
