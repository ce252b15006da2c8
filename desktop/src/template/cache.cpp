// The template cache's folder tree, its records and the cache commands' maintenance.
#include "kavro_desktop/template/cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <limits>
#include <mutex>
#include <utility>

#include "kavro_base/runtime.h"
#include "kavro_base/text.h"
#include "kavro_desktop/platform/platform.h"
#include "kavro_desktop/shell/dispatch.h"
#include "kavro_desktop/shell/jobs.h"

namespace kavro_desktop::template_::cache {

namespace json = kavro_base::json;
namespace proc = kavro_render::proc;
namespace runtime = kavro_base::runtime;
using kavro_base::fail;
using kavro_base::Result;
using Clock = std::chrono::system_clock;

namespace {

constexpr std::string_view kMeta = "meta.json";
constexpr std::string_view kMetaTmp = "meta.json.tmp";
constexpr std::string_view kBusyAll = "有创作流正在运行，结束后再清";
constexpr std::string_view kBusyFlow = "创作流正在运行，结束后再清";

constexpr auto meta_record =
    json::record<Meta>("struct Meta", json::required("outputs", &Meta::outputs));
constexpr auto entry_record = json::record<Entry>(
    "struct Entry", json::required("key", &Entry::key), json::required("at", &Entry::at),
    json::required("outputs", &Entry::outputs));
constexpr auto usage_record = json::record<Usage>(
    "struct Usage", json::required("bytes", &Usage::bytes), json::required("calls", &Usage::calls),
    json::required("local", &Usage::local), json::required("assets", &Usage::assets));

std::mutex g_mutex;
ActiveRuns g_active;
std::function<void()> g_before_rename;

std::string os_error(int error) {
  return std::error_code(error, std::generic_category()).message();
}

// A path as text for records and answers; invalid UTF-8 replaced.
std::string path_text(const fs::path& path) {
  return kavro_base::text::to_valid_utf8(path.native());
}

// The failure of a write to the cache.
Result<void> write_failed(int error) {
  return fail("写缓存失败：" + os_error(error));
}

// Closes a file written to; a failed close is a failed write.
Result<void> close_written(proc::Fd fd) {
  if (::close(fd.release()) != 0) return write_failed(errno);
  return {};
}

Result<void> make_dirs(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail("创建缓存目录失败：" + ec.message());
  return {};
}

Result<void> remove_file(const fs::path& path) {
  // A file that is gone already is what the caller wanted.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return fail("清理缓存失败：" + os_error(errno));
  return {};
}

bool is_dir_no_follow(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() == fs::file_type::directory;
}

// Links inside the cache are never followed: a folder or a record below the
// root that is a link could lead to any place, so the cache neither reads
// nor writes nor deletes through one. The root itself may be a link (it is
// whatever the user's cache folder is).

// A folder `levels` steps up (a trailing separator is no step).
fs::path up(fs::path path, int levels) {
  path = path.lexically_normal();
  if (!path.has_filename()) path = path.parent_path();
  for (int i = 0; i < levels; ++i) path = path.parent_path();
  return path;
}

// The root of a call folder or of a flow folder, by the layout
// root / "flows" / flow / "calls" / call.
fs::path root_of_call(const fs::path& call) {
  return up(call, 4);
}
fs::path root_of_flow(const fs::path& flow) {
  return up(flow, 2);
}

// The direct sub-folders of a folder (links and files left out); nothing
// when the folder itself is a link.
std::vector<fs::path> subdirs(const fs::path& folder) {
  std::vector<fs::path> out;
  if (!is_dir_no_follow(folder)) return out;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec))
    if (is_dir_no_follow(it->path())) out.push_back(it->path());
  return out;
}

// The direct entries of a folder whose extension is exactly "json"; nothing
// when the folder itself is a link.
std::vector<fs::path> json_files(const fs::path& folder) {
  std::vector<fs::path> out;
  if (!is_dir_no_follow(folder)) return out;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec))
    if (it->path().extension() == ".json") out.push_back(it->path());
  return out;
}

std::optional<Entry> read_entry(const fs::path& path) {
  auto text = read_whole(path);
  if (!text) return std::nullopt;
  auto entry = json::from_text<Entry>(*text);
  if (!entry.ok()) return std::nullopt;
  return entry.release_value();
}

std::optional<PortMap> map_outputs(const PortMap& outputs, const PathMap& fn) {
  PortMap out;
  for (const auto& [port, item] : outputs) {
    auto mapped = map_paths(item, fn);
    if (!mapped) return std::nullopt;
    out.emplace(port, std::move(*mapped));
  }
  return out;
}

// Whether `path` lies inside `folder`, compared by whole components after
// removing "." and "..".
bool is_inside(const fs::path& folder, const fs::path& path) {
  auto base = folder.lexically_normal();
  auto full = path.lexically_normal();
  auto b = base.begin();
  auto f = full.begin();
  for (; b != base.end(); ++b, ++f) {
    if (b->empty() && std::next(b) == base.end()) break;  // a trailing separator
    if (f == full.end() || *f != *b) return false;
  }
  return true;
}

std::uint64_t seconds_now() {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(Clock::now().time_since_epoch());
  return secs.count() < 0 ? 0 : static_cast<std::uint64_t>(secs.count());
}

// The modification time of a regular file that is not a link.
std::optional<Clock::time_point> modified(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

std::vector<jobs::ListedFile> files_below(const fs::path& folder) {
  std::vector<jobs::ListedFile> files;
  jobs::walk_files(folder, files);
  return files;
}

// The files below a folder of the cache (a folder reached through a link has none).
std::vector<jobs::ListedFile> files_in(const fs::path& root, const fs::path& folder) {
  if (!no_link_below(root, folder)) return {};
  return files_below(folder);
}

// Removes a folder of the cache; one reached through a link stays where it
// is (a link in its own place is removed, not what it leads to).
Result<void> clear_in(const fs::path& root, const fs::path& folder) {
  if (!no_link_below(root, folder.parent_path())) return {};
  return clear(folder);
}

// ---- commands ---------------------------------------------------------------

std::vector<std::string> active_template_ids() {
  ActiveRuns active;
  {
    std::lock_guard lock(g_mutex);
    active = g_active;
  }
  return active ? active() : std::vector<std::string>();
}

// Runs the file work on the blocking pool; an abnormal end of the task is
// answered with its text.
template <class F>
asio::awaitable<Result<json::Value>> on_blocking_pool(F work) {
  std::string failure;
  try {
    auto pending = runtime::spawn_blocking(std::move(work));
    auto answer = co_await std::move(pending);
    co_return answer;
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown error";
  }
  co_return fail(failure);
}

template <class T>
Result<json::Value> answer(Result<T> result) {
  if (!result.ok()) return result.error();
  return json::to_value(result.value());
}

asio::awaitable<Result<json::Value>> info_command(dispatch::Call) {
  auto folder = CO_TRY(root());
  auto work = [folder] { return Result<json::Value>(json::to_value_in_order(usage(folder))); };
  co_return co_await on_blocking_pool(std::move(work));
}

asio::awaitable<Result<json::Value>> entries_command(dispatch::Call call) {
  auto folder = CO_TRY(root());
  auto template_id = call.string_arg("template_id").value_or("");
  auto node = call.string_arg("node").value_or("");
  auto work = [folder, template_id, node] {
    return answer(Result<std::vector<Entry>>(entries(folder, template_id, node)));
  };
  co_return co_await on_blocking_pool(std::move(work));
}

asio::awaitable<Result<json::Value>> forget_command(dispatch::Call call) {
  auto template_id = call.string_arg("template_id").value_or("");
  for (const auto& running : active_template_ids())
    if (running == template_id) co_return fail(std::string(kBusyFlow));
  auto folder = CO_TRY(root());
  auto node = call.string_arg("node");
  auto key = call.string_arg("key");
  auto work = [folder, template_id, node, key] {
    if (node && key) return answer(forget_key(folder, template_id, *node, *key));
    std::optional<std::string_view> node_id;
    if (node) node_id = *node;
    return answer(forget(folder, template_id, node_id));
  };
  co_return co_await on_blocking_pool(std::move(work));
}

asio::awaitable<Result<json::Value>> prune_command(dispatch::Call call) {
  if (!active_template_ids().empty()) co_return fail(std::string(kBusyAll));
  auto folder = CO_TRY(root());
  const json::Value* days_arg = call.arg("days");
  std::uint64_t days = days_arg ? days_arg->as_u64().value_or(0) : 0;
  auto cutoff = prune_cutoff(Clock::now(), days);
  auto work = [folder, cutoff] { return answer(prune(folder, cutoff)); };
  co_return co_await on_blocking_pool(std::move(work));
}

asio::awaitable<Result<json::Value>> clear_command(dispatch::Call) {
  if (!active_template_ids().empty()) co_return fail(std::string(kBusyAll));
  auto folder = CO_TRY(root());
  auto work = [folder]() -> Result<json::Value> {
    TRY(clear(folder));
    return json::Value();
  };
  co_return co_await on_blocking_pool(std::move(work));
}

}  // namespace

// ---- paths --------------------------------------------------------------------

Result<fs::path> root() {
  auto dir = platform::cache_dir();
  if (!dir.ok()) return fail("找不到缓存目录：" + dir.error().chain());
  return dir.value() / "templates";
}

fs::path flow_root(const fs::path& root, std::string_view template_id) {
  return root / "flows" / safe(template_id);
}

fs::path call_dir(const fs::path& flow, std::string_view key) {
  return flow / "calls" / safe(key);
}

fs::path local_path(const fs::path& flow, std::string_view key, std::string_view extension) {
  return flow / "local" / (safe(key) + "." + std::string(extension));
}

bool no_link_to(const fs::path& flow, const fs::path& path) {
  return no_link_below(root_of_flow(flow), path);
}

bool no_link_below(const fs::path& root, const fs::path& path) {
  auto rel = path.lexically_normal().lexically_relative(root.lexically_normal());
  if (rel.empty() || *rel.begin() == "..") return false;
  fs::path at = root;
  for (const auto& part : rel) {
    if (part.empty() || part == ".") continue;
    at /= part;
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0) return errno == ENOENT || errno == ENOTDIR;
    if (S_ISLNK(st.st_mode)) return false;
  }
  return true;
}

Result<void> link_in_the_way() {
  return write_failed(ELOOP);
}

// ---- files written without following a link ----------------------------------

Result<void> make_dirs_in(const fs::path& root, const fs::path& dir) {
  if (!no_link_below(root, dir)) return link_in_the_way();
  TRY(make_dirs(dir));
  if (!no_link_below(root, dir)) return link_in_the_way();
  return {};
}

// A record of the cache is never read through a link, which could name any file.
std::optional<std::string> read_whole(const fs::path& path) {
  proc::Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string text;
  char buffer[16384];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return text;
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

Result<void> clear_name(const fs::path& path) {
  // unlink never follows a link; a folder in the way stays (and the file
  // that was to take its name then cannot be made).
  if (::unlink(path.c_str()) != 0 && errno != ENOENT && errno != EISDIR) return write_failed(errno);
  return {};
}

Result<proc::Fd> create_fresh(const fs::path& path) {
  TRY(clear_name(path));
  proc::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!fd) return write_failed(errno).release_error();
  return fd;
}

Result<void> write_all(int fd, std::string_view bytes) {
  for (std::size_t done = 0; done < bytes.size();) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return write_failed(errno);
    done += static_cast<std::size_t>(n);
  }
  return {};
}

namespace {

// Writes the bytes whole to a new file and closes it; `durable` waits until
// they are on the disk. "写缓存失败：{}".
Result<void> fill(proc::Fd fd, std::string_view bytes, bool durable) {
  TRY(write_all(fd.get(), bytes));
  if (durable && ::fsync(fd.get()) != 0) return write_failed(errno);
  return close_written(std::move(fd));
}

}  // namespace

Result<void> write_fresh(const fs::path& path, std::string_view bytes) {
  auto fd = TRY(create_fresh(path));
  return fill(std::move(fd), bytes, false);
}

Result<void> replace_with(const fs::path& tmp, const fs::path& path, std::string_view bytes,
                          bool durable, const std::function<void()>& before_rename) {
  auto fd = TRY(create_fresh(tmp));
  auto done = [&]() -> Result<void> {
    TRY(fill(std::move(fd), bytes, durable));
    if (before_rename) before_rename();
    // rename replaces whatever has the name, a link as the link itself.
    if (::rename(tmp.c_str(), path.c_str()) != 0) return write_failed(errno);
    return {};
  }();
  // The temporary file made here is no record; it is not left behind. (One
  // that could not be made may be another writer's and stays.)
  if (!done.ok()) (void)clear_name(tmp);
  return done;
}

fs::path refs_dir(const fs::path& root, std::string_view template_id,
                  std::optional<std::string_view> node) {
  auto dir = root / "refs" / safe(template_id);
  if (node) dir /= safe(*node);
  return dir;
}

std::string safe(std::string_view text) {
  std::string out;
  for (std::size_t pos = 0; pos < text.size();) {
    char c = text[pos];
    bool keep =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    out.push_back(keep ? c : '_');
    // One "_" per character: a character of several bytes is skipped whole
    // (a byte that starts no valid character counts as one).
    auto decoded = kavro_base::text::decode_at(text, pos);
    pos += std::max<std::size_t>(1, decoded.length);
  }
  if (out.empty()) out = "_";
  return out;
}

// ---- records ------------------------------------------------------------------

Result<Meta> json_read(json::Input in, json::Tag<Meta>) {
  return meta_record.read(in);
}
void json_write(json::Writer& out, const Meta& meta) {
  meta_record.write(out, meta);
}
Result<Entry> json_read(json::Input in, json::Tag<Entry>) {
  return entry_record.read(in);
}
void json_write(json::Writer& out, const Entry& entry) {
  entry_record.write(out, entry);
}
void json_write(json::Writer& out, const Usage& usage) {
  usage_record.write(out, usage);
}

// ---- call results -------------------------------------------------------------

Result<void> save_call(const fs::path& dir, const PortMap& outputs) {
  auto bare = map_outputs(outputs, [](const std::string& path) -> std::optional<std::string> {
    auto name = fs::path(path).filename();
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    return path_text(name);
  });
  if (!bare) return fail("产出文件名不对");
  TRY(make_dirs_in(root_of_call(dir), dir));
  std::function<void()> hook;
  {
    std::lock_guard lock(g_mutex);
    hook = g_before_rename;
  }
  return replace_with(dir / kMetaTmp, dir / kMeta, json::to_text(Meta{std::move(*bare)}), true,
                      hook);
}

std::optional<PortMap> load_call(const fs::path& dir) {
  // The folders from the root down to the call folder are folders, not
  // links that could lead out of the cache; "meta.json" is read only as a
  // file of its own.
  if (!is_dir_no_follow(dir) || !no_link_below(root_of_call(dir), dir)) return std::nullopt;
  auto text = read_whole(dir / kMeta);
  if (!text) return std::nullopt;
  auto meta = json::from_text<Meta>(*text);
  if (!meta.ok()) return std::nullopt;
  return map_outputs(
      meta.value().outputs, [&dir](const std::string& name) -> std::optional<std::string> {
        // Only a bare name can lie directly in the call folder, and only a
        // regular file there (never a link, which could name any file) is
        // an output.
        if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
          return std::nullopt;
        auto path = dir / name;
        std::error_code ec;
        if (fs::symlink_status(path, ec).type() != fs::file_type::regular) return std::nullopt;
        return path_text(path);
      });
}

Result<void> note(const fs::path& root, std::string_view template_id, std::string_view node_id,
                  std::string_view key, const PortMap& outputs) {
  auto flow = flow_root(root, template_id);
  std::vector<fs::path> used = {call_dir(flow, key) / kMeta, local_path(flow, key, "json"),
                                local_path(flow, key, "html")};
  for (const auto& [port, item] : outputs) local_files(item, used);
  for (const auto& path : used)
    if (is_inside(root, path) && no_link_below(root, path)) jobs::touch(path);
  auto dir = refs_dir(root, template_id, node_id);
  TRY(make_dirs_in(root, dir));
  Entry entry{std::string(key), seconds_now(), outputs};
  const auto name = safe(key) + ".json";
  return replace_with(dir / (name + ".tmp"), dir / name, json::to_text(entry), false, {});
}

std::optional<Item> map_paths(const Item& item, const PathMap& fn) {
  if (const auto* media = item.media()) {
    const auto* local = std::get_if<kavro_template::value::Local>(&media->loc);
    if (!local) return item;
    auto path = fn(local->path);
    if (!path) return std::nullopt;
    auto copy = *media;
    copy.loc = kavro_template::value::Local{std::move(*path)};
    return Item::of_media(std::move(copy));
  }
  if (const auto* group = item.group()) {
    kavro_template::value::Group members;
    members.reserve(group->size());
    for (const auto& member : *group) {
      auto mapped = map_paths(member, fn);
      if (!mapped) return std::nullopt;
      members.push_back(std::move(*mapped));
    }
    return Item::of_group(std::move(members));
  }
  return item;
}

void local_files(const Item& item, std::vector<fs::path>& out) {
  if (const auto* media = item.media()) {
    if (const auto* local = std::get_if<kavro_template::value::Local>(&media->loc))
      out.emplace_back(local->path);
  } else if (const auto* group = item.group()) {
    for (const auto& member : *group) local_files(member, out);
  }
}

std::optional<std::string> present(const std::string& path) {
  std::error_code ec;
  if (fs::is_regular_file(path, ec)) return path;
  return std::nullopt;
}

std::uint64_t size(const fs::path& folder) {
  std::uint64_t total = 0;
  for (const auto& file : files_below(folder)) total += file.size;
  return total;
}

// ---- maintenance --------------------------------------------------------------

Usage usage(const fs::path& root) {
  Usage out;
  auto sum = [](const std::vector<jobs::ListedFile>& files) {
    std::uint64_t total = 0;
    for (const auto& file : files) total += file.size;
    return total;
  };
  out.bytes = size(root);
  for (const auto& flow : subdirs(root / "flows")) {
    out.calls += sum(files_in(root, flow / "calls"));
    out.local += sum(files_in(root, flow / "local"));
  }
  out.assets = sum(files_in(root, root / "assets"));
  return out;
}

Result<void> clear(const fs::path& folder) {
  std::error_code ec;
  fs::remove_all(folder, ec);
  if (ec && ec != std::errc::no_such_file_or_directory)
    return fail("清理缓存失败：" + ec.message());
  return {};
}

Clock::time_point prune_cutoff(Clock::time_point now, std::uint64_t days) {
  using Duration = Clock::duration;
  const auto day = std::chrono::duration_cast<Duration>(std::chrono::hours(24)).count();
  days = std::max<std::uint64_t>(days, 1);
  // The distance from the earliest representable time to now, in ticks
  // (unsigned, so it cannot overflow).
  auto span = static_cast<std::uint64_t>(now.time_since_epoch().count()) -
              static_cast<std::uint64_t>(Clock::time_point::min().time_since_epoch().count());
  if (days > span / static_cast<std::uint64_t>(day)) return Clock::time_point::min();
  return now - Duration(static_cast<Duration::rep>(days) * day);
}

Result<std::uint64_t> prune(const fs::path& root, Clock::time_point cutoff) {
  std::uint64_t freed = 0;
  // Call folders, judged whole by their last use.
  for (const auto& flow : subdirs(root / "flows")) {
    for (const auto& call : subdirs(flow / "calls")) {
      auto files = files_below(call);
      bool drop = files.empty();
      if (!drop) {
        // Last used when its record was written or reused; without a record,
        // when its newest file was.
        auto last_use = modified(call / kMeta);
        if (!last_use) {
          last_use = files.front().modified;
          for (const auto& file : files) last_use = std::max(*last_use, file.modified);
        }
        drop = *last_use < cutoff;
      }
      if (!drop) continue;
      TRY(clear(call));
      for (const auto& file : files) freed += file.size;
    }
  }
  // Loose files, one by one.
  std::vector<fs::path> loose = {root / "assets", root / "refs"};
  for (const auto& flow : subdirs(root / "flows")) loose.push_back(flow / "local");
  for (const auto& folder : loose) {
    for (const auto& file : files_in(root, folder)) {
      if (file.modified >= cutoff) continue;
      TRY(remove_file(file.path));
      freed += file.size;
    }
  }
  remove_empty_dirs(root / "refs");
  return freed;
}

std::vector<Entry> entries(const fs::path& root, std::string_view template_id,
                           std::string_view node_id) {
  std::vector<Entry> out;
  auto dir = refs_dir(root, template_id, node_id);
  if (!no_link_below(root, dir)) return out;
  for (const auto& path : json_files(dir)) {
    auto entry = read_entry(path);
    if (!entry) continue;
    // A file of the cache counts only when it is reached without a link.
    auto here = [&root](const std::string& path) -> std::optional<std::string> {
      if (is_inside(root, path) && !no_link_below(root, path)) return std::nullopt;
      return present(path);
    };
    bool whole = true;
    for (const auto& [port, item] : entry->outputs) whole = whole && map_paths(item, here);
    if (whole) out.push_back(std::move(*entry));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const Entry& a, const Entry& b) { return a.at > b.at; });
  return out;
}

Result<std::uint64_t> forget(const fs::path& root, std::string_view template_id,
                             std::optional<std::string_view> node_id) {
  auto flow = flow_root(root, template_id);
  auto refs = refs_dir(root, template_id, node_id);
  std::vector<fs::path> node_dirs;
  if (no_link_below(root, refs)) node_dirs = node_id ? std::vector<fs::path>{refs} : subdirs(refs);
  std::uint64_t count = 0;
  for (const auto& dir : node_dirs) {
    for (const auto& path : json_files(dir)) {
      auto entry = read_entry(path);
      if (!entry || entry->key.empty()) continue;
      TRY(drop_key(flow, entry->key));
      ++count;
    }
  }
  TRY(clear_in(root, refs));
  if (!node_id) TRY(clear_in(root, flow));
  return count;
}

Result<std::uint64_t> forget_key(const fs::path& root, std::string_view template_id,
                                 std::string_view node_id, std::string_view key) {
  auto record = refs_dir(root, template_id, node_id) / (safe(key) + ".json");
  std::error_code ec;
  if (!no_link_below(root, record) || !fs::is_regular_file(record, ec)) return std::uint64_t{0};
  TRY(drop_key(flow_root(root, template_id), key));
  TRY(remove_file(record));
  return std::uint64_t{1};
}

Result<void> drop_key(const fs::path& flow, std::string_view key) {
  const auto cache_root = root_of_flow(flow);
  TRY(clear_in(cache_root, call_dir(flow, key)));
  if (!no_link_below(cache_root, flow / "local")) return {};
  auto prefix = safe(key);
  std::error_code ec;
  fs::directory_iterator it(flow / "local", ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    auto name = path_text(it->path().filename());
    if (name.size() > prefix.size() && name.starts_with(prefix) &&
        (name[prefix.size()] == '_' || name[prefix.size()] == '.'))
      TRY(remove_file(it->path()));
  }
  return {};
}

void remove_empty_dirs(const fs::path& folder) {
  for (const auto& sub : subdirs(folder)) {
    remove_empty_dirs(sub);
    ::rmdir(sub.c_str());
  }
}

// ---- commands -----------------------------------------------------------------

void set_active_runs(ActiveRuns active) {
  std::lock_guard lock(g_mutex);
  g_active = std::move(active);
}

void set_before_rename_hook(std::function<void()> hook) {
  std::lock_guard lock(g_mutex);
  g_before_rename = std::move(hook);
}

namespace {

using Command = asio::awaitable<Result<json::Value>> (*)(dispatch::Call);
constexpr std::pair<std::string_view, Command> kCommands[] = {
    {"template_cache_info", info_command},     {"template_cache_entries", entries_command},
    {"template_cache_forget", forget_command}, {"template_cache_prune", prune_command},
    {"template_cache_clear", clear_command},
};

}  // namespace

asio::awaitable<Result<json::Value>> run_command(dispatch::Call call) {
  for (const auto& [name, command] : kCommands)
    if (name == call.command) {
      auto pending = command(std::move(call));
      co_return co_await std::move(pending);
    }
  co_return fail("command `" + call.command + "` is not a cache command");
}

void install_commands() {
  for (const auto& [name, command] : kCommands)
    dispatch::implement(name, dispatch::TaskHandler(command));
}

}  // namespace kavro_desktop::template_::cache
