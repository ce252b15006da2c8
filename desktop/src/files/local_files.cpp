// Authorised folders, path resolution inside them and the local file tools built on it.
#include "kavro_desktop/files/local_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <gio/gio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>

#include "kavro_base/runtime.h"
#include "kavro_base/text.h"
#include "kavro_desktop/files/download.h"
#include "kavro_desktop/platform/media_types.h"
#include "kavro_desktop/platform/platform.h"
#include "kavro_desktop/service/http.h"
#include "kavro_desktop/shell/dialog.h"
#include "kavro_desktop/shell/dispatch.h"
#include "kavro_desktop/shell/logger.h"

namespace kavro_desktop::local_files {

using kavro_base::fail;
using kavro_base::Result;
namespace text = kavro_base::text;
namespace runtime = kavro_base::runtime;

namespace {

// These records tie JSON keys to struct members. The json_read and json_write overloads further
// down only hand over to them, so a key is renamed or made optional here and nowhere else.
constexpr auto root_record =
    json::record<LocalRoot>("struct LocalRoot", json::optional("name", &LocalRoot::name),
                            json::required("path", &LocalRoot::path));
constexpr auto config_record = json::record<LocalFilesConfig>(
    "struct LocalFilesConfig", json::optional("enabled", &LocalFilesConfig::enabled),
    json::optional("roots", &LocalFilesConfig::roots),
    json::optional("all", &LocalFilesConfig::all));
constexpr auto list_args_record =
    json::record<ListArgs>("struct ListArgs", json::required("path", &ListArgs::path),
                           json::optional("pattern", &ListArgs::pattern),
                           json::optional("recursive", &ListArgs::recursive));
constexpr auto read_args_record =
    json::record<ReadArgs>("struct ReadArgs", json::required("path", &ReadArgs::path),
                           json::optional("max_chars", &ReadArgs::max_chars));
constexpr auto write_args_record =
    json::record<WriteArgs>("struct WriteArgs", json::required("path", &WriteArgs::path),
                            json::required("content", &WriteArgs::content),
                            json::optional("overwrite", &WriteArgs::overwrite));
constexpr auto delete_args_record =
    json::record<DeleteArgs>("struct DeleteArgs", json::required("path", &DeleteArgs::path));
constexpr auto entry_record = json::record<LocalEntry>(
    "struct LocalEntry", json::required("name", &LocalEntry::name),
    json::required("path", &LocalEntry::path), json::required("is_dir", &LocalEntry::is_dir),
    json::required("size", &LocalEntry::size),
    json::optional("modified", &LocalEntry::modified).always());
constexpr auto list_result_record =
    json::record<ListResult>("struct ListResult", json::required("entries", &ListResult::entries),
                             json::required("truncated", &ListResult::truncated));
constexpr auto read_result_record = json::record<ReadResult>(
    "struct ReadResult", json::required("text", &ReadResult::text),
    json::required("truncated", &ReadResult::truncated), json::required("size", &ReadResult::size));
constexpr auto write_result_record =
    json::record<WriteResult>("struct WriteResult", json::required("path", &WriteResult::path),
                              json::required("bytes", &WriteResult::bytes));
constexpr auto path_result_record =
    json::record<PathResult>("struct PathResult", json::required("path", &PathResult::path));

constexpr auto upload_args_record =
    json::record<UploadArgs>("struct UploadArgs", json::required("paths", &UploadArgs::paths),
                             json::optional("folder_id", &UploadArgs::folder_id));
constexpr auto save_asset_args_record = json::record<SaveAssetArgs>(
    "struct SaveAssetArgs", json::optional("asset_id", &SaveAssetArgs::asset_id),
    json::required("dir", &SaveAssetArgs::dir),
    json::optional("filename", &SaveAssetArgs::filename));
constexpr auto uploaded_record = json::record<UploadedAsset>(
    "struct UploadedAsset", json::required("id", &UploadedAsset::id),
    json::required("kind", &UploadedAsset::kind), json::required("path", &UploadedAsset::path),
    json::required("title", &UploadedAsset::title));
constexpr auto upload_error_record =
    json::record<UploadError>("struct UploadError", json::required("error", &UploadError::error),
                              json::required("path", &UploadError::path));
constexpr auto upload_result_record = json::record<UploadResult>(
    "struct UploadResult", json::required("assets", &UploadResult::assets),
    json::required("errors", &UploadResult::errors));

// Used as a prefix with the offending path appended. A path that cannot be resolved gets this same
// text, so the caller cannot tell the two cases apart.
constexpr std::string_view kOutside = "路径不在用户授权的文件夹里：";

// Writers of the settings file take turns, so two saves never mix.
std::mutex g_config_lock;

using kavro_base::os_error_text;

// The components of an absolute path without empty and "." ones.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  // "/a//./b/" gives a and b. A ".." is kept as an ordinary name, so callers that must not accept
  // it have to look for it. The views point into `path`, whose text must outlive the result.
  for (auto piece : text::split(path, "/"))
    if (!piece.empty() && piece != ".") out.push_back(piece);
  return out;
}

// The counterpart of components(): an empty list gives "/", and a and b give "/a/b".
fs::path join_components(std::span<const std::string_view> parts) {
  fs::path out("/");
  for (auto p : parts) out /= fs::path(std::string(p));
  return out;
}

// Needs every component to exist, since fs::canonical fails on a missing one. That is why paths
// still to be created go through existing_part instead.
std::optional<fs::path> canonical_of(const fs::path& path) {
  std::error_code ec;
  auto out = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  return out;
}

// Looks at the entry itself, so a link leading nowhere counts as existing. Any failure of lstat,
// not just a missing entry, gives false.
bool exists_no_follow(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// The longest path the system takes, in bytes.
constexpr std::size_t kLongestPath = 4096;

// Why a path text cannot name a file: longer than the system takes, or
// holding a NUL byte (the system would read only the text before it, so the
// path reported back would name another file than the one used).
std::optional<std::string> unusable_path(std::string_view path) {
  if (path.size() > kLongestPath)
    return "路径太长：超过 " + std::to_string(kLongestPath) + " 字节";
  if (path.find('\0') != std::string_view::npos) return std::string("路径里不能有空字符");
  return std::nullopt;
}

// The path an open folder or file has now.
std::optional<fs::path> path_of_fd(int fd) {
  // The kernel shows the object behind a descriptor as a link in /proc. Objects without a place in
  // the file system show up as text such as "pipe:[123]", which the check for an absolute path
  // turns away.
  std::error_code ec;
  auto p = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
  if (ec || !p.is_absolute()) return std::nullopt;
  return p;
}

// The longest leading part of the components that exists, made canonical,
// and the number of components it covers; nothing when that part cannot be
// made canonical (it ends in a link leading nowhere or in a loop of links).
// One walk over the components: each name is opened (without reading it)
// relative to the entry reached before it, so the work grows with the
// path's length only, and links are followed as the system follows them.
std::optional<std::pair<fs::path, std::size_t>> existing_part(
    std::span<const std::string_view> parts) {
  // O_PATH gives a handle that serves as a starting point for openat and for path_of_fd without
  // needing read permission on the folder.
  int fd = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::size_t reached = 0;
  bool canonical = true;
  // On leaving the loop `fd` is the deepest entry reached and `reached` counts the names used.
  // With link leading to /data/work, the names home, u, link, new.txt stop at new.txt with reached
  // = 3 and a handle on /data/work.
  for (; reached < parts.size(); ++reached) {
    const std::string name(parts[reached]);
    int next = ::openat(fd, name.c_str(), O_PATH | O_CLOEXEC);
    if (next >= 0) {
      ::close(fd);
      fd = next;
      continue;
    }
    // A name that is there but cannot be followed (a dangling link) ends the
    // existing part without a canonical form.
    struct stat st {};
    // A zero result means the name exists although it could not be opened. A name below a plain
    // file, as in a.txt/b, fails here as well, so the part up to a.txt still counts as canonical
    // and b is left as the missing rest.
    canonical = ::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0;
    break;
  }
  std::optional<fs::path> base;
  if (canonical) {
    // Must come before the close below, because the /proc entry vanishes with the descriptor.
    base = path_of_fd(fd);
    // Without /proc: the same through the path text.
    if (!base) base = canonical_of(join_components(parts.first(reached)));
  }
  ::close(fd);
  if (!base) return std::nullopt;
  return std::pair{std::move(*base), reached};
}

// Follows links, so a link to a folder counts as a folder. A path that cannot be examined does
// not.
bool is_folder(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Compares whole paths as they are written, so both sides have to be canonical: "/w/" or a link to
// /w would not equal the root /w.
bool is_root(const fs::path& path, const Roots& roots) {
  return std::find(roots.begin(), roots.end(), path) != roots.end();
}

// Component-wise: /a/b lies below /a, /a/bc does not lie below /a/b.
bool is_within(const fs::path& path, const fs::path& base) {
  // Purely textual, with no look at the disk: links and ".." are not resolved, so both paths must
  // be canonical already. A path lies within itself, and "/" has no components, so everything lies
  // within it.
  auto p = components(path.native());
  auto b = components(base.native());
  // Needed before std::equal, which takes no end for the second range and would read past a
  // shorter `p`.
  if (b.size() > p.size()) return false;
  return std::equal(b.begin(), b.end(), p.begin());
}

// The candidates of the never-reachable list, before canonicalisation.
std::vector<fs::path> denied_candidates() {
  std::vector<fs::path> out;
  // A directory the platform cannot name is left out, and the rest of the list still stands.
  for (auto dir : {platform::config_dir(), platform::data_dir(), platform::cache_dir()})
    if (dir.ok()) out.push_back(dir.value());
  if (auto data = platform::data_dir(); data.ok()) out.push_back(data.value() / "logs");
  auto home = platform::home_dir();
  if (home)
    for (const char* name : {".ssh", ".gnupg", ".aws", ".azure", ".kube", ".docker",
                             ".config/gcloud", ".local/share/keyrings", ".password-store", ".pki"})
      out.push_back(*home / name);
  // The list mixes places of several systems. Those absent here do no harm, since denied() also
  // accepts paths that do not exist.
  for (const char* system :
       {"/System", "/Library", "/usr", "/bin", "/sbin", "/private", "/etc", "/var", "/dev", "/proc",
        "/sys", "/boot", "/run", "/root", "/lib", "/lib32", "/lib64", "/libx32"})
    out.emplace_back(system);
  if (home) out.push_back(*home / "Library/Keychains");
  return out;
}

// Builds the message from two views, which have no operator+ of their own.
std::string shown(std::string_view prefix, std::string_view path) {
  return std::string(prefix) + std::string(path);
}

// The sort key for listings, lower case beyond ASCII too. g_utf8_strdown requires valid UTF-8,
// while a file name on disk may hold any bytes, hence the conversion first.
std::string lower_key(std::string_view name) {
  std::string valid = text::to_valid_utf8(name);
  gchar* lower = g_utf8_strdown(valid.c_str(), static_cast<gssize>(valid.size()));
  std::string out = lower ? lower : valid;
  g_free(lower);
  return out;
}

std::optional<std::string> modified_of(const struct stat& st) {
  return local_time_text(st.st_mtim.tv_sec, static_cast<std::uint32_t>(st.st_mtim.tv_nsec));
}

// `missing` is set only when the open fails with ENOENT, so read_config can tell settings that
// were never saved from ones that cannot be read.
Result<std::string> read_whole(const fs::path& path, bool& missing) {
  missing = false;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    missing = errno == ENOENT;
    return fail(os_error_text(errno));
  }
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Kept before the close, which may overwrite errno.
      int error = errno;
      ::close(fd);
      return fail(os_error_text(error));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// A single write may take fewer bytes than offered, so the loop carries on from `done`. Empty data
// succeeds without a system call. The descriptor stays open and belongs to the caller.
Result<void> write_all(int fd, std::string_view data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// Sole owner of a descriptor, with -1 meaning none. Moving leaves -1 in the source, so a
// descriptor is closed once, and early returns in the functions below need no close of their own.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    // Without this check a self-move would close the descriptor and then keep nothing.
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  // May be called repeatedly: after the first call fd_ is -1 and nothing is closed again.
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Gives up ownership without closing. write_file_text uses it so that it can look at the result
  // of close itself, which the destructor drops.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Opens `folder` (canonical) one component at a time without following any
// link, creating the folders that are missing. A link planted on the way
// after the checks makes this fail instead of leading elsewhere.
Result<Fd> open_folder_creating(const fs::path& folder) {
  Fd dir(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir.ok()) return fail("创建文件夹失败：" + os_error_text(errno));
  // For "/" the loop does not run and the handle on the root is returned. For deeper folders the
  // handle moves down one name at a time, so a rename higher up cannot redirect the later steps.
  for (auto name : components(folder.native())) {
    std::string n(name);
    // O_NOFOLLOW together with O_DIRECTORY makes a link or a plain file at this name an error
    // other than ENOENT, so it is not mistaken for a missing folder and the walk ends.
    Fd next(::openat(dir.get(), n.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.ok() && errno == ENOENT) {
      // EEXIST is tolerated because someone else may have created the name since the open above.
      // Whatever is there now still has to pass the second open, under the same flags. Folders
      // made before a later failure stay on disk.
      if (::mkdirat(dir.get(), n.c_str(), 0777) != 0 && errno != EEXIST)
        return fail("创建文件夹失败：" + os_error_text(errno));
      next = Fd(::openat(dir.get(), n.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
    if (!next.ok()) return fail("创建文件夹失败：" + os_error_text(errno));
    // The move closes the handle of the parent, so at most two are open at a time whatever the
    // depth.
    dir = std::move(next);
  }
  return dir;
}


// The trimmed text of a pattern, none when blank.
std::optional<std::string_view> pattern_text(const std::optional<std::string>& pattern) {
  // The returned view points into the string held by `pattern`, which the caller must keep alive
  // while using it.
  if (!pattern) return std::nullopt;
  auto t = text::trim(*pattern);
  if (t.empty()) return std::nullopt;
  return t;
}

// An exception_ptr can only be looked at by throwing it again. It must not be null. Exceptions not
// derived from std::exception have no text to offer and get a fixed one.
std::string exception_text(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

// Folds A to Z only: 65 becomes 97, while É stays as it is. Pattern matching therefore ignores
// case for ASCII letters alone.
char32_t ascii_fold(char32_t c) {
  return (c >= U'A' && c <= U'Z') ? c + 32 : c;
}
// Used for sets, where the ends of a range cannot be folded without changing what lies between
// them, so the character is tried in both cases instead.
char32_t ascii_other_case(char32_t c) {
  if (c >= U'A' && c <= U'Z') return c + 32;
  if (c >= U'a' && c <= U'z') return c - 32;
  return c;
}

// The move of an entry to the freedesktop trash.
Result<void> trash(const fs::path& path) {
  // Creating the GFile does not touch the disk. The move happens in g_file_trash, and the object
  // is released straight after it on both outcomes.
  GFile* file = g_file_new_for_path(path.c_str());
  GError* error = nullptr;
  gboolean done = g_file_trash(file, nullptr, &error);
  g_object_unref(file);
  if (done) return {};
  // The message is copied before g_error_free releases the text it came from.
  std::string message = error ? error->message : "unknown error";
  if (error) g_error_free(error);
  return fail("移到回收站失败：" + message);
}

}  // namespace

// ---- JSON forms -------------------------------------------------------------------

Result<LocalRoot> json_read(json::Input in, json::Tag<LocalRoot>) {
  return root_record.read(in);
}
void json_write(json::Writer& out, const LocalRoot& v) {
  root_record.write(out, v);
}
Result<LocalFilesConfig> json_read(json::Input in, json::Tag<LocalFilesConfig>) {
  return config_record.read(in);
}
void json_write(json::Writer& out, const LocalFilesConfig& v) {
  config_record.write(out, v);
}
// The argument types have just a reader and the result types just a writer. LocalFilesConfig and
// LocalRoot have both, because they are stored on disk and also travel to and from the commands.
Result<ListArgs> json_read(json::Input in, json::Tag<ListArgs>) {
  return list_args_record.read(in);
}
Result<ReadArgs> json_read(json::Input in, json::Tag<ReadArgs>) {
  return read_args_record.read(in);
}
Result<WriteArgs> json_read(json::Input in, json::Tag<WriteArgs>) {
  return write_args_record.read(in);
}
Result<DeleteArgs> json_read(json::Input in, json::Tag<DeleteArgs>) {
  return delete_args_record.read(in);
}
void json_write(json::Writer& out, const LocalEntry& v) {
  entry_record.write(out, v);
}
void json_write(json::Writer& out, const ListResult& v) {
  list_result_record.write(out, v);
}
void json_write(json::Writer& out, const ReadResult& v) {
  read_result_record.write(out, v);
}
void json_write(json::Writer& out, const WriteResult& v) {
  write_result_record.write(out, v);
}
void json_write(json::Writer& out, const PathResult& v) {
  path_result_record.write(out, v);
}
Result<UploadArgs> json_read(json::Input in, json::Tag<UploadArgs>) {
  return upload_args_record.read(in);
}
Result<SaveAssetArgs> json_read(json::Input in, json::Tag<SaveAssetArgs>) {
  return save_asset_args_record.read(in);
}
void json_write(json::Writer& out, const UploadedAsset& v) {
  uploaded_record.write(out, v);
}
void json_write(json::Writer& out, const UploadError& v) {
  upload_error_record.write(out, v);
}
void json_write(json::Writer& out, const UploadResult& v) {
  upload_result_record.write(out, v);
}

// ---- settings and roots -----------------------------------------------------------

Result<fs::path> config_path() {
  auto dir = platform::config_dir();
  if (!dir.ok()) return fail("找不到配置目录：" + dir.error().chain());
  return dir.value() / "local-files.json";
}

// Three outcomes: no file gives the default settings, a file that cannot be read is an error, and
// one that cannot be parsed is logged and treated as defaults. No lock is taken, because
// save_config replaces the file by rename, so a reader sees either the old or the new content
// whole.
Result<LocalFilesConfig> read_config() {
  auto path = TRY(config_path());
  bool missing = false;
  auto content = read_whole(path, missing);
  if (!content.ok()) {
    if (missing) return LocalFilesConfig{};
    return fail("读取本地文件设置失败：" + content.error().chain());
  }
  auto parsed = json::from_text<LocalFilesConfig>(content.value());
  if (!parsed.ok()) {
    logger::warn("local-files", "local-files.json 无法解析，按关闭处理：" + parsed.error().chain());
    return LocalFilesConfig{};
  }
  return parsed.release_value();
}

// The roots for the `all` setting. As "/" contains every absolute path, the denied list is then
// the one remaining limit in root_of.
std::vector<LocalRoot> drive_roots() {
  return {LocalRoot{"/", "/"}};
}

// Reads the settings anew on every call, so a change takes effect with the next command. Commands
// that touch files start here and hand the result to the resolve functions.
Result<Roots> active_roots() {
  auto config = TRY(read_config());
  if (!config.enabled) return fail("用户未开启本地文件访问");
  auto source = config.all ? drive_roots() : config.roots;
  Roots out;
  // A stored folder that does not resolve now, such as one on a drive that is not mounted, is
  // skipped and not an error. It counts again once it is back. The canonical form is what is_root
  // and is_within rely on.
  for (const auto& root : source) {
    auto c = canonical_of(root.path);
    if (c && is_folder(*c)) out.push_back(*c);
  }
  if (out.empty()) return fail("用户还没有授权任何文件夹");
  return out;
}

// Rebuilt from the disk at each call, so a folder that has since become a link is denied under its
// present target. list_dir therefore asks once and keeps the answer for its whole walk.
std::vector<fs::path> denied() {
  std::vector<fs::path> out;
  for (const auto& candidate : denied_candidates()) {
    std::error_code ec;
    // The existing part canonical, the missing rest appended: the form the
    // folder will have once it is created.
    auto c = fs::weakly_canonical(candidate, ec);
    // A candidate that fails to resolve or is still relative is dropped, as is_within could not
    // compare it meaningfully.
    if (!ec && c.is_absolute()) out.push_back(c.lexically_normal());
  }
  // std::unique removes neighbours only, hence the sort. Duplicates arise when candidates lead to
  // the same folder through links.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// An empty list contains nothing, so the answer is then false.
bool is_within_any(const fs::path& path, const std::vector<fs::path>& places) {
  return std::any_of(places.begin(), places.end(),
                     [&](const fs::path& place) { return is_within(path, place); });
}

// For text that leaves as JSON. System calls keep using the fs::path itself, whose bytes need not
// be valid UTF-8.
std::string display_path(const fs::path& path) {
  return text::to_valid_utf8(path.native());
}

// The denied list is asked first and therefore wins over any root, even one lying inside a denied
// place. With nested roots the first match in list order is returned. `path` must be canonical.
std::optional<fs::path> root_of(const fs::path& path, const Roots& roots) {
  if (is_within_any(path, denied())) return std::nullopt;
  for (const auto& root : roots)
    if (is_within(path, root)) return root;
  return std::nullopt;
}

// Turns text from a caller into the real path the tools work on, which need not exist yet. Checks
// on the text come first, then links are resolved, and only the resolved form is compared with the
// denied places and the roots, so a link inside a root cannot lead out of it.
Result<fs::path> resolve_in_roots(std::string_view path, const Roots& roots) {
  auto trimmed = text::trim(path);
  if (trimmed.empty()) return fail("路径为空");
  if (auto why = unusable_path(trimmed)) return fail(*why);
  if (trimmed.front() != '/') return fail(shown("需要绝对路径：", trimmed));
  auto parts = components(trimmed);
  // Refused even where it would stay inside. The missing names are appended as plain text later,
  // and is_within would take /w/new/../../etc to lie below /w.
  if (std::find(parts.begin(), parts.end(), "..") != parts.end())
    return fail(shown("路径里不能有 ..：", trimmed));
  // The longest leading part that exists (a dangling link counts, and
  // cannot be resolved), then the missing names as given.
  auto existing = existing_part(parts);
  if (!existing) return fail(shown(kOutside, trimmed));
  // From /home/u/link/sub/new.txt, with link leading to /data/work and sub missing, this starts as
  // /data/work with three names used. The loop adds sub and new.txt, giving
  // /data/work/sub/new.txt.
  std::string target_text = existing->first.native();
  for (std::size_t i = existing->second; i < parts.size(); ++i) {
    // Skipped when the existing part is "/", which already ends in a separator.
    if (target_text.back() != '/') target_text += '/';
    target_text += parts[i];
  }
  fs::path target(std::move(target_text));
  // root_of below would refuse these places as well. Asking here first gives the caller the more
  // specific message.
  if (is_within_any(target, denied())) return fail(shown("这个位置不允许 AI 访问：", trimmed));
  if (!root_of(target, roots)) return fail(shown(kOutside, trimmed));
  return target;
}

// Resolves an entry that is to be removed. Unlike in resolve_in_roots, the last name is not
// followed, so for a link the result names the link and not what it points to.
Result<fs::path> resolve_entry_in_roots(std::string_view path, const Roots& roots) {
  auto trimmed = text::trim(path);
  if (auto why = unusable_path(trimmed)) return fail(*why);
  auto parts = components(trimmed);
  // "/", "." and blank text have no last name. Stopping here also makes the later uses of
  // parts.back() and trimmed.front() valid.
  if (parts.empty() || parts.back() == "..") return fail(shown("不能删除这个路径：", path));
  std::string name(parts.back());
  // The parent's text: what comes before the last name, without the
  // separators that end it ("/" itself stays).
  std::string_view parent_text = trimmed.substr(0, trimmed.rfind(parts.back()));
  while (parent_text.size() > 1 && parent_text.back() == '/') parent_text.remove_suffix(1);
  // "/w/docs/old.txt/" has the parent text "/w/docs". The parent passes through all the checks of
  // resolve_in_roots, including those for a relative path and for "..", so they are not repeated
  // here.
  auto parent = resolve_in_roots(parent_text, roots);
  if (!parent.ok()) {
    // With the root /home/u/w, deleting that same path has the parent /home/u, which lies outside.
    // The request is refused either way. This just picks the message that fits.
    if (trimmed.front() == '/')
      if (auto itself = canonical_of(std::string(trimmed)); itself && is_root(*itself, roots))
        return fail("不能删除授权文件夹本身");
    return parent.release_error();
  }
  fs::path target = parent.value() / name;
  // Reached with nested roots: if both /w and /w/sub are authorised, the parent of /w/sub
  // resolves, yet /w/sub is itself a root. The next check does the same for a link that leads to a
  // root.
  if (is_root(target, roots)) return fail("不能删除授权文件夹本身");
  if (auto c = canonical_of(target); c && is_root(*c, roots)) return fail("不能删除授权文件夹本身");
  // The entry itself may be a place that is never reachable (a credential
  // folder right inside an authorised one).
  if (is_within_any(target, denied())) return fail(shown("这个位置不允许 AI 访问：", trimmed));
  // Comes last, so a denied entry gets the same answer whether or not it exists. It does not
  // follow links, so one that leads nowhere can still be deleted.
  if (!exists_no_follow(target)) return fail(shown("文件不存在：", path));
  return target;
}

// ---- patterns, listing, decoding --------------------------------------------------

Result<Pattern> Pattern::compile(std::string_view source) {
  // Works on code points, so "?" stands for one character and not for one byte of it.
  auto chars = text::decode(source);
  Pattern out;
  for (std::size_t i = 0; i < chars.size(); ++i) {
    char32_t c = chars[i];
    Token token;
    if (c == U'?') {
      token.kind = Token::any_one;
    } else if (c == U'*') {
      // A run of stars means the same as one: "a**b" compiles to the tokens of "a*b".
      if (!out.tokens_.empty() && out.tokens_.back().kind == Token::any_run) continue;
      token.kind = Token::any_run;
    } else if (c == U'[') {
      // Kept for the messages, which count characters from 1: in "ab[x" the unclosed bracket is
      // reported as character 3.
      std::size_t start = i;
      std::size_t j = i + 1;
      token.kind = Token::set;
      if (j < chars.size() && chars[j] == U'!') {
        token.negated = true;
        ++j;
      }
      // A "]" directly after "[" or "[!" is a member of the set and does not close it: "[]a]"
      // holds "]" and "a", while "[]" alone is unclosed.
      bool first = true;
      bool closed = false;
      while (j < chars.size()) {
        char32_t lo = chars[j];
        if (lo == U']' && !first) {
          closed = true;
          break;
        }
        first = false;
        char32_t hi = lo;
        // A hyphen makes a range only with an end after it that is not "]". In "[a-f0]" the range
        // is a to f followed by 0. In "[a-]" both a and the hyphen are single members.
        if (j + 2 < chars.size() && chars[j + 1] == U'-' && chars[j + 2] != U']') {
          hi = chars[j + 2];
          if (hi < lo)
            return fail("第 " + std::to_string(start + 1) + " 个字符起的范围 " +
                        text::encode(std::u32string{lo, U'-', hi}) + " 前后颠倒了");
          // Moves to the end of the range; the ++j below then steps past it, just as for a single
          // character.
          j += 2;
        }
        // A single character is stored as a range from itself to itself, so matching needs one
        // rule only.
        token.ranges.emplace_back(lo, hi);
        ++j;
      }
      if (!closed) return fail("第 " + std::to_string(start + 1) + " 个字符的 [ 没有配对的 ]");
      // Leaves i on the closing "]", which the loop's own ++i then skips.
      i = j;
    } else {
      token.kind = Token::literal;
      token.ch = c;
    }
    out.tokens_.push_back(std::move(token));
  }
  return out;
}

bool Pattern::match_from(std::size_t token, const std::u32string& name, std::size_t at) const {
  auto one = [&](const Token& t, char32_t c) {
    switch (t.kind) {
      case Token::literal: return ascii_fold(t.ch) == ascii_fold(c);
      case Token::any_one: return true;
      case Token::set: {
        bool in = false;
        for (auto [lo, hi] : t.ranges) {
          // For "[a-f]" the character C fails as itself but its other case c lies inside, so it
          // matches. Characters other than ASCII letters give the same value twice.
          char32_t other = ascii_other_case(c);
          if ((c >= lo && c <= hi) || (other >= lo && other <= hi)) in = true;
        }
        // Negation applies after both cases were tried, so "[!a]" rejects A as well as a.
        return in != t.negated;
      }
      // Stars are dealt with by the loop below, since they do not stand for a single character.
      case Token::any_run: return false;
    }
    return false;
  };
  // Greedy matching that returns to the last star on a mismatch: no
  // exponential backtracking, whatever the pattern.
  std::size_t t = token, n = at;
  std::optional<std::size_t> star_token, star_name;
  while (n < name.size()) {
    if (t < tokens_.size() && tokens_[t].kind == Token::any_run) {
      // The star first takes no characters. Its place in the pattern and in the name is remembered
      // so that it can take more later, and a further star replaces this memory, since the earlier
      // ones never need to be revisited.
      star_token = t++;
      star_name = n;
    } else if (t < tokens_.size() && one(tokens_[t], name[n])) {
      ++t;
      ++n;
    } else if (star_token) {
      // The last star takes one more character and matching resumes right after it. With "*.txt"
      // and "a.b.txt" the first dot matches, then t meets b, so the star grows to "a." and then
      // "a.b", after which ".txt" fits.
      t = *star_token + 1;
      n = ++*star_name;
    } else {
      return false;
    }
  }
  while (t < tokens_.size() && tokens_[t].kind == Token::any_run) ++t;
  // The name was used up, so the pattern must be too, apart from trailing stars, which match
  // nothing. A pattern thus covers the whole name: "a" does not match "ab".
  return t == tokens_.size();
}

bool Pattern::matches(std::string_view name) const {
  return match_from(0, text::decode(name), 0);
}

ListResult list_dir(const fs::path& folder, const Pattern* pattern, bool recursive,
                    const Roots& roots) {
  // Asked for once per listing, because denied() resolves its whole list on disk.
  const auto places = denied();
  // The same rule as root_of, but with the denied places fetched above in place of a new lookup
  // per entry.
  auto inside = [&](const fs::path& p) {
    if (is_within_any(p, places)) return false;
    return std::any_of(roots.begin(), roots.end(),
                       [&](const fs::path& root) { return is_within(p, root); });
  };
  struct Candidate {
    std::string name;
    fs::path path;
    bool is_dir;
    bool walk;
    std::uint64_t size;
    std::optional<std::string> modified;
    std::string key;
  };
  ListResult out;
  std::vector<std::pair<fs::path, int>> stack{{folder, 0}};
  while (!stack.empty()) {
    auto [dir_path, level] = std::move(stack.back());
    stack.pop_back();
    DIR* dir = ::opendir(dir_path.c_str());
    // A folder that cannot be opened contributes no entries and does not fail the listing. This
    // holds for the starting folder too, which then gives an empty result.
    if (!dir) continue;
    std::vector<Candidate> found;
    while (dirent* e = ::readdir(dir)) {
      std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      fs::path path = dir_path / name;
      struct stat st {};
      // Examines the entry relative to the open folder and without following links. One that
      // vanished after readdir named it is skipped.
      if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      // is_dir and walk start as false and size as 0; the branches below fill in what applies.
      // `walk` is separate from is_dir because a link to a folder is shown as a folder but not
      // entered.
      Candidate c{text::to_valid_utf8(name), path, false, false, 0, std::nullopt, {}};
      if (S_ISLNK(st.st_mode)) {
        auto target = canonical_of(path);
        // A link leading nowhere, outside the roots or into a denied place is left out of the
        // listing altogether.
        if (!target || !inside(*target)) continue;
        struct stat ts {};
        if (::stat(target->c_str(), &ts) != 0) continue;
        // Type, size and time are those of the target. `walk` stays false, so links forming a
        // circle cannot make the walk endless.
        c.is_dir = S_ISDIR(ts.st_mode);
        c.size = static_cast<std::uint64_t>(ts.st_size);
        c.modified = modified_of(ts);
      } else {
        // An ordinary entry lies below a folder already accepted, so only the denied places need
        // checking here.
        if (is_within_any(path, places)) continue;
        c.is_dir = S_ISDIR(st.st_mode);
        c.walk = c.is_dir;
        c.size = static_cast<std::uint64_t>(st.st_size);
        c.modified = modified_of(st);
      }
      if (c.is_dir) c.size = 0;
      c.key = lower_key(name);
      found.push_back(std::move(c));
    }
    ::closedir(dir);
    // Folders first, then by lower-case name. Names that differ only in case have equal keys and
    // keep the order in which readdir gave them.
    std::stable_sort(found.begin(), found.end(), [](const Candidate& a, const Candidate& b) {
      if (a.is_dir != b.is_dir) return a.is_dir;
      return a.key < b.key;
    });
    std::vector<std::pair<fs::path, int>> deeper;
    for (auto& c : found) {
      // The pattern decides what is reported, not where the walk goes: "*.txt" leaves the folder
      // docs out of the result but its content is still searched.
      if (!pattern || pattern->matches(c.name)) {
        // Set only when one more matching entry turns up after the list is full, so exactly
        // MAX_ENTRIES matches are not reported as truncated.
        if (out.entries.size() == MAX_ENTRIES) {
          out.truncated = true;
          return out;
        }
        out.entries.push_back(
            LocalEntry{c.name, display_path(c.path), c.is_dir, c.size, std::move(c.modified)});
      }
      // The starting folder has level 0, so at most MAX_LEVELS levels are read. If the limit were
      // 2, that would be the folder and its direct subfolders.
      if (recursive && c.walk && level + 1 < MAX_LEVELS) deeper.emplace_back(c.path, level + 1);
    }
    // Pushed after the folder is done, so its own entries come before those of its subfolders. The
    // stack hands back the last one pushed first, so among siblings the last in order is walked
    // first.
    for (auto& d : deeper) stack.push_back(std::move(d));
  }
  return out;
}

// `cut_short` tells that the bytes are the start of a longer file. Only then is an unfinished last
// character dropped; at the real end of a file it makes the text invalid.
Result<std::string> decode_text(std::string_view bytes, bool cut_short) {
  if (bytes.find('\0') != std::string_view::npos) return fail("这是二进制文件，不能按文本读取");
  // A byte order mark is removed, so it neither appears in the text nor counts as a character.
  if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
  if (text::is_valid_utf8(bytes)) return std::string(bytes);
  if (cut_short) {
    // The only fault may be a character that the cap cut through: the
    // bytes after the last whole character begin a valid sequence.
    for (std::size_t keep = 1; keep <= 3 && keep <= bytes.size(); ++keep) {
      auto head = bytes.substr(0, bytes.size() - keep);
      auto tail = bytes.substr(bytes.size() - keep);
      // Moves the cut back until the head is valid. Three bytes are enough, because a character
      // has at most four and at least one of them is missing.
      if (!text::is_valid_utf8(head)) continue;
      auto lead = static_cast<unsigned char>(tail[0]);
      // The sequence length promised by the lead byte. The 0 covers bytes that cannot begin a
      // multi-byte character and leads to the break below.
      std::size_t need = lead >= 0xF0 && lead <= 0xF4   ? 4
                         : lead >= 0xE0 && lead <= 0xEF ? 3
                         : lead >= 0xC2 && lead <= 0xDF ? 2
                                                        : 0;
      // The tail already has all the bytes its lead byte asks for, so the fault is not the cut and
      // the text is refused.
      if (need <= keep) break;
      // Complete the sequence with the smallest continuation bytes that
      // keep it valid and check it.
      std::string probe(tail);
      // After E0 and F0 a second byte of 80 would be an overlong form and invalid. Their smallest
      // valid ones are A0 and 90.
      auto second_min = [&]() -> char {
        if (lead == 0xE0) return '\xA0';
        if (lead == 0xF0) return '\x90';
        return '\x80';
      };
      while (probe.size() < need) probe.push_back(probe.size() == 1 ? second_min() : '\x80');
      // With E2 82 left of E2 82 AC, the head is valid at keep = 2, the probe becomes E2 82 80 and
      // passes, and the head is returned. With E2 41 the probe fails, so the text counts as not
      // UTF-8.
      if (text::is_valid_utf8(probe)) return std::string(head);
      break;
    }
  }
  return fail("不是 UTF-8 文本文件，不能按文本读取");
}

// Gives local time with its offset from UTC, as in 2024-01-02T03:04:05.500+08:00. The fraction is
// left out when `nanoseconds` is 0.
std::string local_time_text(std::int64_t seconds, std::uint32_t nanoseconds) {
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  if (nanoseconds != 0) {
    char frac[16];
    // Uses the shortest of 3, 6 or 9 digits that loses nothing: 500000000 gives .500, 1000 gives
    // .000001 and 1500 gives .000001500.
    if (nanoseconds % 1000000 == 0)
      std::snprintf(frac, sizeof frac, ".%03u", nanoseconds / 1000000);
    else if (nanoseconds % 1000 == 0)
      std::snprintf(frac, sizeof frac, ".%06u", nanoseconds / 1000);
    else
      std::snprintf(frac, sizeof frac, ".%09u", nanoseconds);
    out += frac;
  }
  long offset = tm.tm_gmtoff;
  // Taken before dividing, because an offset of -1800 seconds has 0 whole hours and would lose its
  // sign there. It comes out as -00:30, and -12600 as -03:30.
  char sign = offset < 0 ? '-' : '+';
  if (offset < 0) offset = -offset;
  char zone[48];
  std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", sign, offset / 3600, (offset % 3600) / 60);
  return out + zone;
}

// ---- commands ---------------------------------------------------------------------

namespace {

Result<LocalFilesConfig> save_config(LocalFilesConfig given) {
  // Held until the rename, since all saves use the same temporary file name.
  std::lock_guard lock(g_config_lock);
  LocalFilesConfig record{given.enabled, {}, given.all};
  std::vector<fs::path> kept;
  for (auto& entry : given.roots) {
    auto trimmed = text::trim(entry.path);
    // Empty text is kept away from canonical_of and shares the "no folder" branch, which drops it.
    auto folder = trimmed.empty() ? std::nullopt : canonical_of(std::string(trimmed));
    if (!folder) {
      if (trimmed.empty()) continue;
      bool repeat = std::any_of(record.roots.begin(), record.roots.end(),
                                [&](const LocalRoot& r) { return r.path == entry.path; });
      // A folder that cannot be found now is stored as given, once, so a drive that is unplugged
      // while settings are saved does not lose its entry. active_roots ignores it until it
      // resolves.
      if (!repeat) record.roots.push_back(entry);
      continue;
    }
    // Ends the whole save before anything is written, so the stored settings stay as they were.
    if (!is_folder(*folder)) return fail("不是文件夹：" + entry.path);
    // Compared in canonical form, so two spellings of one folder, or a link and its target, become
    // one entry. The first one keeps its name.
    if (std::find(kept.begin(), kept.end(), *folder) != kept.end()) continue;
    std::string name(text::trim(entry.name));
    // A blank name becomes the last part of the path. For "/" that part is empty, and the next
    // line falls back to the whole path.
    if (name.empty()) name = display_path(folder->filename());
    if (name.empty()) name = display_path(*folder);
    record.roots.push_back(LocalRoot{std::move(name), display_path(*folder)});
    kept.push_back(*folder);
  }
  auto path = TRY(config_path());
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return fail("创建配置目录失败：" + ec.message());
  std::string content = json::to_text(record, json::WriteOptions{.pretty = true});
  // The temporary file lies next to the real one, so the rename stays within one file system and
  // replaces the settings in one step.
  auto tmp = path;
  // Turns local-files.json into local-files.json.tmp.
  tmp.replace_extension("json.tmp");
  // O_TRUNC clears what an interrupted save may have left. A newly created file is readable and
  // writable by its owner only, and the rename carries that over to the settings file.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail("写入本地文件设置失败：" + os_error_text(errno));
  auto written = write_all(fd, content);
  // close can be the first to report a failed write, so it is checked before the rename. An error
  // from write_all is kept in preference to it.
  if (::close(fd) != 0 && written.ok()) written = fail(os_error_text(errno));
  if (!written.ok()) return fail("写入本地文件设置失败：" + written.error().chain());
  if (::rename(tmp.c_str(), path.c_str()) != 0)
    return fail("写入本地文件设置失败：" + os_error_text(errno));
  // Returns the cleaned-up record, with repeats gone and paths made canonical, so the caller sees
  // what was stored and not what was sent.
  return record;
}

// The checks of a listing before the walk: the folder and the pattern.
Result<std::pair<fs::path, std::optional<Pattern>>> prepare_list(const ListArgs& args,
                                                                 const Roots& roots) {
  // resolve_in_roots also accepts paths that do not exist yet, so the check for a folder has to
  // follow it.
  auto folder = TRY(resolve_in_roots(args.path, roots));
  if (!is_folder(folder)) return fail("不是文件夹：" + args.path);
  std::optional<Pattern> pattern;
  if (auto source = pattern_text(args.pattern)) {
    auto compiled = Pattern::compile(*source);
    if (!compiled.ok()) return fail("匹配模式写得不对：" + compiled.error().chain());
    pattern = compiled.release_value();
  }
  return std::pair{std::move(folder), std::move(pattern)};
}

Result<ReadResult> read_file_text(const ReadArgs& args) {
  auto roots = TRY(active_roots());
  auto path = TRY(resolve_in_roots(args.path, roots));
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail("文件不存在：" + args.path);
  if (!S_ISREG(st.st_mode)) return fail("不是文件：" + args.path);
  // A request for 0 characters becomes 1, and one above MAX_CHARS is brought down to it.
  std::uint64_t limit =
      std::clamp<std::uint64_t>(args.max_chars.value_or(DEFAULT_MAX_CHARS), 1, MAX_CHARS);
  // A character takes up to 4 bytes. For a limit of 10 this allows 44: after a 3-byte mark and up
  // to 3 bytes of a cut character, 38 are left, which nine characters cannot fill, so ten are
  // still there.
  std::uint64_t cap = 4 * limit + 4;
  // The resolved path is canonical: a link found there now was planted after
  // the checks and is not followed. Non-blocking, so a pipe put there
  // cannot hold the call.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.ok()) return fail("打不开文件：" + os_error_text(errno));
  struct stat opened {};
  // Checks the file actually opened, because the path may have come to name something else since
  // the stat above.
  if (::fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode))
    return fail("不是文件：" + args.path);
  std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(std::min(cap, size)));
  char buf[65536];
  while (bytes.size() < cap) {
    // Never asks for more than is left up to `cap`, so `bytes` cannot exceed it even if the file
    // grows while being read.
    std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buf, cap - bytes.size()));
    ssize_t n = ::read(fd.get(), buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("读取失败：" + os_error_text(errno));
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  // Compares with the size taken before opening, so it is true when the cap stopped the reading.
  // decode_text needs it to accept a cut last character.
  bool cut_short = bytes.size() < size;
  auto decoded = TRY(decode_text(bytes, cut_short));
  // `size` is the length of the file in bytes, whatever part of it the text holds.
  ReadResult out{std::move(decoded), cut_short, size};
  // A second limit, in characters. With a limit of 10, a file of 12 ASCII letters is read whole,
  // so cut_short is false, yet the text is cut to 10 and marked truncated here.
  if (text::char_count(out.text) > limit) {
    out.text = std::string(text::take_chars(out.text, static_cast<std::size_t>(limit)));
    out.truncated = true;
  }
  return out;
}

Result<WriteResult> write_file_text(const WriteArgs& args) {
  auto roots = TRY(active_roots());
  auto target = TRY(resolve_in_roots(args.path, roots));
  if (is_root(target, roots)) return fail("不能覆盖授权文件夹本身");
  bool overwrite = args.overwrite.value_or(false);
  struct stat st {};
  // Gives clear messages for the common cases before any folder is created. It does not settle the
  // matter: the flags of the open below decide again at the moment of writing.
  if (::lstat(target.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return fail("这是文件夹，不能写入：" + args.path);
    if (!overwrite) return fail("文件已存在：" + args.path + "（要覆盖需 overwrite=true）");
  }
  if (!target.has_parent_path() || target == target.root_path())
    return fail(shown(kOutside, args.path));
  // The handle is kept and the file opened relative to it, so the file lands in the folder that
  // was checked even if the path is changed meanwhile.
  auto dir = TRY(open_folder_creating(target.parent_path()));
  // The parent again, as it is now that it exists.
  auto parent = path_of_fd(dir.get());
  // The folder's present path must be exactly the one resolved earlier and still lie in a root. If
  // the handle's path cannot be read, the write is refused.
  if (!parent || *parent != target.parent_path() || !root_of(*parent, roots))
    return fail(shown(kOutside, args.path));
  // Never through a link: a new file is created only when nothing is there,
  // an overwrite replaces the content of a plain file only.
  int flags =
      O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (overwrite ? O_TRUNC : O_EXCL);
  std::string name = target.filename().string();
  // With O_EXCL an existing name is an error, while with O_TRUNC it is emptied, or created if
  // absent. O_NONBLOCK makes opening a pipe without a reader fail at once instead of waiting. The
  // umask reduces the mode 0666.
  Fd fd(::openat(dir.get(), name.c_str(), flags, 0666));
  if (!fd.ok()) {
    // Reached when the file appeared after the lstat above. The caller gets the same message as
    // for one that was there from the start.
    if (errno == EEXIST) return fail("文件已存在：" + args.path + "（要覆盖需 overwrite=true）");
    return fail("写入失败：" + os_error_text(errno));
  }
  auto written = write_all(fd.get(), args.content);
  // Released first, so the destructor does not close the same number again, which might by then
  // belong to another file. close is checked because it can report a late write error.
  if (::close(fd.release()) != 0 && written.ok()) written = fail(os_error_text(errno));
  if (!written.ok()) return fail("写入失败：" + written.error().chain());
  return WriteResult{display_path(target), args.content.size()};
}

// Runs `fn` on the blocking pool; `failed` turns an abnormal end into the
// command's text.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> on_blocking_pool(F fn, std::string_view failed) {
  using R = std::invoke_result_t<F&>;
  // Errors that `fn` returns in its Result pass through unchanged. Only an exception, including
  // one from starting the job, gets the `failed` prefix. R must be constructible from fail(), and
  // the text behind `failed` must last until the coroutine ends, which the literals passed here
  // do.
  std::exception_ptr error;
  try {
    auto pending = runtime::spawn_blocking(std::move(fn));
    R result = co_await std::move(pending);
    co_return result;
  } catch (...) {
    error = std::current_exception();
  }
  co_return R(fail(std::string(failed) + exception_text(error)));
}

// A record argument read into its type, failing in the bridge's wording.
template <class T>
Result<T> record_arg(const dispatch::Call& call, std::string_view key) {
  const json::Value* value = call.arg(key);
  auto read = value ? json::from_value<T>(*value) : Result<T>(fail("missing field `args`"));
  if (!read.ok())
    return fail("invalid argument `" + std::string(key) + "` for command `" + call.command +
                "`: " + read.error().chain());
  return read.release_value();
}

template <class T>
Result<json::Value> as_json(Result<T> result) {
  // An error passes through as it is, and only a value is turned into JSON.
  if (!result.ok()) return result.release_error();
  // The settings answer with their keys in the order they are written.
  if constexpr (std::is_same_v<T, LocalFilesConfig>) return json::to_value_in_order(result.value());
  return json::to_value(result.value());
}

// A command whose one record argument `key` is handed to `run`.
template <class Args, class Run>
dispatch::TaskHandler with_record(std::string_view key, Run run) {
  // The handler keeps `key` as a view, so its text must live as long as the handler.
  // install_commands passes string literals.
  return [key, run](dispatch::Call call) -> asio::awaitable<Result<json::Value>> {
    // A record that cannot be read ends the command here, before `run` is called.
    auto args = CO_TRY(record_arg<Args>(call, key));
    auto pending = run(std::move(args));
    auto result = co_await std::move(pending);
    co_return as_json(std::move(result));
  };
}

// A command without arguments.
template <class Run>
dispatch::TaskHandler without_args(Run run) {
  return [run](dispatch::Call) -> asio::awaitable<Result<json::Value>> {
    auto pending = run();
    auto result = co_await std::move(pending);
    co_return as_json(std::move(result));
  };
}

}  // namespace

asio::awaitable<Result<LocalFilesConfig>> roots_get() {
  auto job = [] { return read_config(); };
  co_return co_await on_blocking_pool(std::move(job), "读取本地文件设置失败：");
}

asio::awaitable<Result<LocalFilesConfig>> roots_set(LocalFilesConfig config) {
  // The lambda is not mutable, so its config is const and save_config works on a copy of its own.
  auto job = [config = std::move(config)] { return save_config(config); };
  co_return co_await on_blocking_pool(std::move(job), "写入本地文件设置失败：");
}

asio::awaitable<Result<std::vector<LocalRoot>>> effective_roots() {
  // Reports the folders as stored: unlike active_roots it neither looks at `enabled` nor drops
  // folders that do not resolve.
  auto job = []() -> Result<std::vector<LocalRoot>> {
    auto config = TRY(read_config());
    if (config.all) return drive_roots();
    return config.roots;
  };
  co_return co_await on_blocking_pool(std::move(job), "读取本地文件设置失败：");
}

// Returns the chosen path and leaves the settings alone. The folder becomes a root only once it is
// saved through roots_set.
asio::awaitable<Result<std::optional<std::string>>> pick_folder() {
  platform::FileDialog dialog;
  dialog.title = "选择文件夹";
  dialog.directory = true;
  dialog.parent = "main";
  auto pending = dialog::ask(std::move(dialog));
  auto answer = co_await std::move(pending);
  if (!answer) co_return fail("选择文件夹失败");
  // An empty answer means nothing was chosen. That is a success without a value, distinct from the
  // failure above, where there is no answer at all.
  if (answer->empty()) co_return std::optional<std::string>();
  fs::path chosen = answer->front();
  if (!chosen.is_absolute()) co_return fail("选择文件夹失败：不是本地路径：" + answer->front());
  co_return std::optional<std::string>(display_path(chosen));
}

asio::awaitable<Result<ListResult>> list(ListArgs args) {
  // The settings, the folder and the pattern are checked before the job starts, so their errors
  // come back with their own text. Just the walk over the folders goes to the pool.
  auto roots = CO_TRY(active_roots());
  auto prepared = CO_TRY(prepare_list(args, roots));
  fs::path folder = std::move(prepared.first);
  std::optional<Pattern> pattern = std::move(prepared.second);
  bool recursive = args.recursive.value_or(false);
  // Captures copies, so the job refers to nothing in this coroutine. The pointer passed on is to
  // the captured pattern, which lives as long as the job.
  auto job = [folder, pattern, recursive, roots]() -> Result<ListResult> {
    return list_dir(folder, pattern ? &*pattern : nullptr, recursive, roots);
  };
  co_return co_await on_blocking_pool(std::move(job), "列目录失败：");
}

asio::awaitable<Result<ReadResult>> read_text(ReadArgs args) {
  auto job = [args = std::move(args)] { return read_file_text(args); };
  co_return co_await on_blocking_pool(std::move(job), "读取失败：");
}

asio::awaitable<Result<WriteResult>> write_text(WriteArgs args) {
  auto job = [args = std::move(args)] { return write_file_text(args); };
  co_return co_await on_blocking_pool(std::move(job), "写入失败：");
}

asio::awaitable<Result<PathResult>> delete_entry(DeleteArgs args) {
  auto roots = CO_TRY(active_roots());
  // Resolved without following the last name, so deleting a link moves the link to the trash and
  // leaves its target in place.
  auto target = CO_TRY(resolve_entry_in_roots(args.path, roots));
  auto job = [target]() -> Result<PathResult> {
    TRY(trash(target));
    return PathResult{display_path(target)};
  };
  co_return co_await on_blocking_pool(std::move(job), "删除失败：");
}

// ---- uploads and saved assets ---------------------------------------------------------

std::string pick_filename(const std::optional<std::string>& wished, std::string_view fallback) {
  // The fallback serves twice: as the name when none was wished for, and as the source of an
  // extension. Both names go through the same sanitising.
  std::string base = download::sanitize_filename(fallback);
  auto trimmed = wished ? text::trim(*wished) : std::string_view();
  if (trimmed.empty()) return base;
  std::string name = download::sanitize_filename(trimmed);
  // A dot at the very start does not count, so ".env" has no extension.
  auto has_extension = [](std::string_view n) {
    auto dot = n.rfind('.');
    return dot != std::string_view::npos && dot != 0;
  };
  // "report" with the fallback "img.png" goes on to become "report.png", while "photo.jpg" is
  // kept. Past this point `base` is known to have a dot, so the rfind below finds one.
  if (has_extension(name) || !has_extension(base)) return name;
  // The default's extension, and the whole cut to fit again.
  return download::sanitize_filename(name + base.substr(base.rfind('.')));
}

// Takes its arguments by value, as the coroutine still uses them after it has been suspended
// during the transfer.
asio::awaitable<Result<UploadedAsset>> upload_one(std::string path, Roots roots,
                                                  std::string api_base, std::string token,
                                                  std::optional<std::string> folder_id) {
  // An error here concerns one file only. local_upload records it and goes on with the next path.
  auto resolved = CO_TRY(resolve_in_roots(path, roots));
  struct stat st;
  if (::stat(resolved.c_str(), &st) != 0) co_return fail("文件不存在");
  if (!S_ISREG(st.st_mode)) co_return fail("不是文件");
  if (static_cast<std::uint64_t>(st.st_size) > MAX_UPLOAD_BYTES) co_return fail("文件超过 500 MB");
  std::string name = text::to_valid_utf8(resolved.filename().native());
  auto dot = name.rfind('.');
  // The title drops the last extension only: "a.tar.gz" gives "a.tar", and ".env" stays whole.
  std::string title = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
  while (!api_base.empty() && api_base.back() == '/') api_base.pop_back();
  // Title and file name are percent-encoded, because a "&" or "#" in a name would otherwise end
  // the parameter early.
  std::string url = api_base + "/api/assets/upload?title=" + text::percent_encode(title) +
                    "&filename=" + text::percent_encode(name);
  if (folder_id && !folder_id->empty()) url += "&folder_id=" + text::percent_encode(*folder_id);
  std::string type(media_types::for_path(resolved.filename().native())
                       .value_or("application/octet-stream"));
  {
    // Opened just to learn whether it can be read, so a permission problem is reported as such and
    // not as a failed upload. O_NONBLOCK keeps a pipe put there meanwhile from holding the call.
    int fd = ::open(resolved.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) co_return fail("打不开文件：" + os_error_text(errno));
    ::close(fd);
  }
  http::Request request;
  request.method = "PUT";
  request.url = std::move(url);
  request.headers = {{"Authorization", "Bearer " + token}, {"Content-Type", type}};
  // The request carries the path and not the content, so the file is not loaded into memory here.
  request.file = resolved;
  auto pending = http::shared().send(std::move(request));
  auto sent = co_await std::move(pending);
  if (!sent.ok()) co_return fail("上传失败：" + sent.error().chain());
  const auto& response = sent.value();
  auto parsed = json::parse(http::body_text(response));
  // A reply that is not JSON becomes an empty value, and the status code still decides the
  // outcome.
  json::Value reply = parsed.ok() ? parsed.value() : json::Value();
  int status = response.head.status;
  if (status >= 200 && status <= 299)
    co_return UploadedAsset{reply["id"], reply["kind"], display_path(resolved), reply["title"]};
  // The server's own explanation is preferred. Without one the status number is all there is to
  // report.
  if (reply["error"].is_string()) co_return fail(*reply["error"].as_string());
  co_return fail("上传失败 (" + std::to_string(status) + ")");
}

asio::awaitable<Result<UploadResult>> local_upload(UploadArgs args, std::string api_base,
                                                   std::string token) {
  auto roots = CO_TRY(active_roots());
  if (args.paths.empty()) co_return fail("没有要上传的文件");
  if (args.paths.size() > MAX_UPLOAD_FILES)
    co_return fail("一次最多上传 " + std::to_string(MAX_UPLOAD_FILES) + " 个文件");
  UploadResult result;
  // Files go up one after another. A failure is noted with the path as it was given and the rest
  // continue, so the command can succeed even when no file did.
  for (const auto& path : args.paths) {
    auto pending = upload_one(path, roots, api_base, token, args.folder_id);
    auto one = co_await std::move(pending);
    if (one.ok())
      result.assets.push_back(std::move(one).value());
    else
      result.errors.push_back({one.error().chain(), path});
  }
  co_return result;
}

asio::awaitable<Result<PathResult>> local_save_asset(SaveAssetArgs args, std::string url,
                                                     std::string default_filename) {
  auto roots = CO_TRY(active_roots());
  auto folder = CO_TRY(resolve_in_roots(args.dir, roots));
  std::error_code ec;
  // `folder` may name something that does not exist yet, as resolve_in_roots allows. It is created
  // only when nothing at all is there.
  if (fs::symlink_status(folder, ec).type() == fs::file_type::not_found) {
    fs::create_directories(folder, ec);
    if (ec) co_return fail("创建文件夹失败：" + os_error_text(ec.value()));
  }
  // Resolved and checked a second time now that the folder exists, because what lies on disk may
  // differ from what was resolved before. From here on only this canonical form is used.
  auto canonical = canonical_of(folder);
  if (!canonical || !is_folder(*canonical) || !root_of(*canonical, roots))
    co_return fail(std::string(kOutside) + args.dir);
  std::string name = pick_filename(args.filename, default_filename);
  // The download goes to a part path and gets its final name from settle_unique after it has
  // succeeded, so an unfinished file does not appear under that name.
  fs::path part = download::part_path(*canonical, name);
  auto pending = download::fetch_to(std::move(url), part);
  auto fetched = co_await std::move(pending);
  if (!fetched.ok()) {
    // The result of the removal is ignored on purpose of the flow: the caller gets the download's
    // error, not one from tidying up.
    fs::remove(part, ec);
    std::string id = args.asset_id ? *args.asset_id + " " : std::string();
    logger::warn("local-files", "save asset " + id + "failed: " + fetched.error().chain());
    co_return fetched.release_error();
  }
  // Reports the path that settle_unique returns, which is what the caller should use in place of
  // the name it asked for.
  auto target = CO_TRY(download::settle_unique(part, *canonical, name));
  co_return PathResult{display_path(target)};
}

// Connects the command names to the functions above. Their arguments come as one record, under
// "config" for local_roots_set and under "args" for the others that take any.
void install_commands() {
  dispatch::implement("local_roots_get", without_args(roots_get));
  dispatch::implement("local_roots_set", with_record<LocalFilesConfig>("config", roots_set));
  dispatch::implement("local_effective_roots", without_args(effective_roots));
  dispatch::implement("local_pick_folder", without_args(pick_folder));
  dispatch::implement("local_list", with_record<ListArgs>("args", list));
  dispatch::implement("local_read_text", with_record<ReadArgs>("args", read_text));
  dispatch::implement("local_write_text", with_record<WriteArgs>("args", write_text));
  dispatch::implement("local_delete", with_record<DeleteArgs>("args", delete_entry));
  // Written out because with_record passes on the record alone, while this command and
  // local_save_asset also take plain string arguments beside it. Absent ones become empty text.
  dispatch::implement(
      "local_upload", dispatch::TaskHandler([](dispatch::Call call) -> asio::awaitable<Result<json::Value>> {
        auto args = CO_TRY(record_arg<UploadArgs>(call, "args"));
        auto pending = local_upload(std::move(args), call.string_arg("apiBase").value_or(""),
                                    call.string_arg("token").value_or(""));
        auto result = co_await std::move(pending);
        co_return as_json(std::move(result));
      }));
  dispatch::implement(
      "local_save_asset", dispatch::TaskHandler([](dispatch::Call call) -> asio::awaitable<Result<json::Value>> {
        auto args = CO_TRY(record_arg<SaveAssetArgs>(call, "args"));
        auto pending = local_save_asset(std::move(args), call.string_arg("url").value_or(""),
                                        call.string_arg("defaultFilename").value_or(""));
        auto result = co_await std::move(pending);
        co_return as_json(std::move(result));
      }));
}

}  // namespace kavro_desktop::local_files
