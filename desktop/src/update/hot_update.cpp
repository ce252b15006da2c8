// Hot update of the web front end: manifest, download, digest check, unpacking.
#include "kavro_desktop/update/hot_update.h"

#include <curl/curl.h>
#include <sys/stat.h>
#include <zip.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <limits>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "kavro_base/crypto.h"
#include "kavro_base/json_record.h"
#include "kavro_base/runtime.h"
#include "kavro_base/text.h"
#include "kavro_desktop/shell/frontend.h"
#include "kavro_desktop/shell/logger.h"

namespace kavro_desktop::hot_update {

using kavro_base::fail;
using kavro_base::Result;
namespace fs = std::filesystem;
namespace json = kavro_base::json;
namespace runtime = kavro_base::runtime;

Result<Manifest> json_read(json::Input in, json::Tag<Manifest>);

namespace {

// The first four keys must be present, while notes and min_shell may be missing. This checks the
// shape alone; the values are checked by Manifest::validate.
constexpr auto manifest_record = json::record<Manifest>(
    "struct Manifest", json::required("url", &Manifest::url),
    json::required("version", &Manifest::version), json::required("format", &Manifest::format),
    json::required("sha256", &Manifest::sha256), json::optional("notes", &Manifest::notes),
    json::optional("min_shell", &Manifest::min_shell));

// Guards g_channel. channel() hands out a copy, so callers work without holding the lock.
std::mutex g_channel_mutex;
// Empty until set_channel is called; until then channel() builds the default from
// KAVRO_UPDATE_HOST.
std::optional<Channel> g_channel;

std::optional<frontend::Version> version_of(std::string_view text) {
  return frontend::parse_version(text);
}

// a > b, both parsed; false when either does not parse.
bool newer(std::string_view a, std::string_view b) {
  auto va = version_of(a), vb = version_of(b);
  return va && vb && *va > *vb;
}

// Errors are dropped on purpose of the signature: this is cleanup after a result is already
// decided, and it must not replace that result.
void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
}

std::string io_error(std::string_view what, const fs::path& path, int err) {
  return std::string(what) + " " + path.string() + ": " + std::strerror(err);
}

// ---- unpacking --------------------------------------------------------------

struct ZipCloser {
  // zip_discard closes without writing anything back, which suits an archive opened read-only.
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

// The safe relative path of an entry name: "/" and "\" separate pieces, "."
// and empty pieces are skipped, ".." steps back but never above the top. A
// NUL, an absolute name or a drive prefix makes the name unsafe.
std::optional<fs::path> safe_relative(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return std::nullopt;
  if (!name.empty() && (name.front() == '/' || name.front() == '\\')) return std::nullopt;
  if (name.size() >= 2 && name[1] == ':') return std::nullopt;
  // Holds the path resolved so far. "a/./b/../c" ends as a, c and gives a/c, while "a/../../b"
  // fails at the second ".." because the list is then empty.
  std::vector<std::string> pieces;
  std::string piece;
  auto flush = [&]() -> bool {
    if (piece.empty() || piece == ".") {
    } else if (piece == "..") {
      if (pieces.empty()) return false;
      pieces.pop_back();
    } else {
      pieces.push_back(piece);
    }
    piece.clear();
    return true;
  };
  for (char c : name) {
    if (c == '/' || c == '\\') {
      if (!flush()) return std::nullopt;
    } else {
      piece += c;
    }
  }
  // The last piece has no separator after it and is handled here. A name such as "a/.." passes but
  // yields an empty path, which unpack_entries refuses for files.
  if (!flush()) return std::nullopt;
  fs::path out;
  for (const auto& p : pieces) out /= p;
  return out;
}

bool is_directory_name(std::string_view name) {
  return !name.empty() && (name.back() == '/' || name.back() == '\\');
}

// The Unix mode an entry's attributes give, when it has one.
std::optional<mode_t> unix_mode(zip_t* archive, zip_uint64_t index) {
  zip_uint8_t system = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(archive, index, 0, &system, &attributes) != 0)
    return std::nullopt;
  if (system != ZIP_OPSYS_UNIX) return std::nullopt;
  // Unix archivers keep the mode in the upper 16 bits: 0x81ED0000 gives 0x81ED, octal 0100755, a
  // regular file with mode 0755.
  mode_t mode = static_cast<mode_t>(attributes >> 16);
  // Without file type bits the whole mode counts as absent, so the entry is judged by its name and
  // gets no execute permission either.
  if ((mode & S_IFMT) == 0) return std::nullopt;
  return mode;
}

Result<void> write_whole(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return fail(io_error("failed to create", path, errno));
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // The stream buffers, so a full disk may show up only when close flushes; the state is therefore
  // tested after it as well.
  out.close();
  if (!out) return fail(io_error("failed to write", path, errno));
  return {};
}

Result<void> unpack_entries(zip_t* archive, const fs::path& work) {
  zip_int64_t count = zip_get_num_entries(archive, 0);
  if (count < 0) return fail("failed to read the package directory");
  if (static_cast<std::uint64_t>(count) > MAX_ENTRIES)
    return fail("更新包的条目太多：" + std::to_string(count));
  // Holds resolved paths and not raw names, so "a/b" and "a/./b" count as the same file.
  std::set<std::string> seen;
  std::uint64_t total = 0;
  for (zip_uint64_t i = 0; i < static_cast<zip_uint64_t>(count); ++i) {
    const char* raw = zip_get_name(archive, i, ZIP_FL_ENC_RAW);
    if (!raw) return fail(zip_strerror(archive));
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(archive, i, ZIP_FL_ENC_RAW, &st) != 0) return fail(zip_strerror(archive));
    std::string name(raw);
    auto relative = safe_relative(name);
    if (!relative) return fail("更新包里有不安全的路径：" + name);
    bool directory = is_directory_name(name);
    auto mode = unix_mode(archive, i);
    auto type = mode ? std::optional<mode_t>(*mode & S_IFMT) : std::nullopt;
    // Links and special files are refused: a package holds folders and
    // plain files only.
    if (type && *type != S_IFREG && *type != S_IFDIR)
      return fail("更新包里有不是普通文件的条目：" + name);
    // Either a trailing separator or the mode can mark a folder, since an archive need not supply
    // both.
    if (type && *type == S_IFDIR) directory = true;
    fs::path target = work / *relative;
    // Folders leave the loop here, before the duplicate and size checks, so a folder listed twice
    // is accepted.
    if (directory) {
      std::error_code ec;
      fs::create_directories(target, ec);
      if (ec) return fail(ec.message());
      continue;
    }
    // The empty test comes first: a file entry needs a name of its own, and an empty path would
    // point at the work folder itself.
    if (relative->empty() || !seen.insert(relative->generic_string()).second)
      return fail("更新包里有重复的条目：" + name);
    // Sizes are checked as declared, before any memory is allocated. The entry limit is tested
    // before the sum, so both addends are already bounded when they are added.
    if (!(st.valid & ZIP_STAT_SIZE) || st.size > MAX_ENTRY_BYTES ||
        total + st.size > MAX_TOTAL_BYTES)
      return fail("更新包的条目太大：" + name);
    if ((st.valid & ZIP_STAT_COMP_METHOD) && st.comp_method != ZIP_CM_STORE &&
        st.comp_method != ZIP_CM_DEFLATE)
      return fail("更新包的压缩方法不受支持：" + name);
    total += st.size;
    std::error_code ec;
    // An archive may list a file without listing its folder, so the parents are created here too.
    fs::create_directories(target.parent_path(), ec);
    if (ec) return fail(ec.message());
    std::unique_ptr<zip_file_t, ZipFileCloser> file(zip_fopen_index(archive, i, 0));
    if (!file) return fail(zip_strerror(archive));
    // The buffer has exactly the declared size, so an entry that unpacks to more cannot grow it;
    // the one-byte read below detects the surplus.
    std::string bytes(static_cast<std::size_t>(st.size), '\0');
    zip_int64_t got = bytes.empty() ? 0 : zip_fread(file.get(), bytes.data(), bytes.size());
    if (got < 0) return fail(zip_file_strerror(file.get()));
    // Reading to the end checks the entry's CRC-32.
    char extra;
    zip_int64_t more = zip_fread(file.get(), &extra, 1);
    if (more < 0) return fail(zip_file_strerror(file.get()));
    if (static_cast<std::uint64_t>(got) != st.size || more != 0)
      return fail("更新包条目的长度不对：" + name);
    // A file planted where a folder of the same name already is fails here.
    TRY(write_whole(target, bytes));
    // Programs stay executable; every other permission is the default.
    if (mode && (*mode & S_IXUSR)) ::chmod(target.c_str(), 0755);
  }
  return {};
}

// ---- transfers ----------------------------------------------------------------

struct Transfer {
  const Sink* sink = nullptr;
  CURL* curl = nullptr;
  bool started = false;
  long status = 0;
  // libcurl can report only that the write callback stopped the transfer, so the sink's own error
  // is kept here for https_get to return.
  std::optional<kavro_base::Error> failure;
  // Set when the callback stops on a status outside 200 to 299, which https_get returns as a plain
  // status and not as an error.
  bool refused_status = false;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t n = size * count;
  // Status and length are read at the first body bytes, so head runs once and before any chunk. A
  // refused status reaches neither.
  if (!t->started) {
    t->started = true;
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &t->status);
    if (t->status < 200 || t->status > 299) {
      t->refused_status = true;
      return CURL_WRITEFUNC_ERROR;
    }
    curl_off_t length = -1;
    // libcurl gives -1 when the length is unknown, which becomes an empty total and not a huge
    // unsigned number.
    curl_easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    std::optional<std::uint64_t> total;
    if (length >= 0) total = static_cast<std::uint64_t>(length);
    if (t->sink->head)
      if (auto r = t->sink->head(t->status, total); !r.ok()) {
        t->failure = r.release_error();
        return CURL_WRITEFUNC_ERROR;
      }
  }
  if (n == 0) return 0;
  if (t->sink->chunk)
    if (auto r = t->sink->chunk(std::string_view(data, n)); !r.ok()) {
      t->failure = r.release_error();
      return CURL_WRITEFUNC_ERROR;
    }
  // Returning the full count tells libcurl that the data was taken; a different count would abort
  // the transfer.
  return n;
}

}  // namespace

Result<Manifest> json_read(json::Input in, json::Tag<Manifest>) {
  return manifest_record.read(in);
}

Channel channel() {
  std::lock_guard lock(g_channel_mutex);
  if (g_channel) return *g_channel;
  return Channel{std::string("https://") + KAVRO_UPDATE_HOST, {}};
}

void set_channel(Channel c) {
  std::lock_guard lock(g_channel_mutex);
  g_channel = std::move(c);
}

Result<void> Manifest::validate() const {
  if (format != FORMAT) return fail("清单格式不对：" + format);
  // The version becomes a folder name in unpack and a file name in install, so path separators and
  // letters are kept out here, besides the parse check.
  bool digits_and_dots = !version.empty();
  for (char c : version)
    if (!(c == '.' || (c >= '0' && c <= '9'))) digits_and_dots = false;
  if (!digits_and_dots || !version_of(version)) return fail("清单版本号不合法：" + version);
  if (!url.starts_with("https://")) return fail("更新包地址必须是 https");
  // A SHA-256 digest is 32 bytes, hence 64 hex digits. Both letter cases pass, as install compares
  // without regard to case.
  bool hex_digest = sha256.size() == 64;
  for (char c : sha256)
    if (!std::isxdigit(static_cast<unsigned char>(c))) hex_digest = false;
  if (!hex_digest) return fail("清单 sha256 不合法");
  return {};
}

bool Manifest::needs_newer_shell(std::string_view current, std::string_view shell) const {
  // True only when the update is newer than the current front end and its min_shell is newer than
  // this shell. Without min_shell, or when a version does not parse, the answer is false.
  return min_shell && newer(version, current) && newer(*min_shell, shell);
}

Result<Manifest> parse_manifest(std::string_view bytes) {
  auto manifest = json::from_text<Manifest>(bytes);
  if (!manifest.ok()) return fail("清单解析失败：" + manifest.error().chain());
  // Validation is part of parsing, so callers that get a manifest from here need not repeat the
  // field checks.
  TRY(manifest->validate());
  return manifest;
}

bool installable(const std::optional<fs::path>& data_dir, const Manifest& manifest) {
  std::optional<std::string> refused;
  if (data_dir) refused = frontend::rejected(*data_dir);
  std::string current = frontend::current_version(data_dir);
  // An equal version is refused too, because newer is strict; a downgrade therefore cannot be
  // installed by this path.
  if (!newer(manifest.version, current)) return false;
  if (manifest.min_shell && newer(*manifest.min_shell, frontend::BUILTIN_VERSION)) return false;
  // One refused version is compared by its exact text, so a later release is still offered.
  if (refused && *refused == manifest.version) return false;
  return true;
}

std::string manifest_url(std::int64_t unix_seconds) {
  // The time makes the address differ from one second to the next, so a cache keyed by the full
  // address does not answer with an old manifest.
  return channel().origin + std::string(MANIFEST_PATH) + "?t=" + std::to_string(unix_seconds);
}

std::string hex(std::string_view bytes) {
  return kavro_base::crypto::hex(bytes);
}

Result<long> https_get(const std::string& url, std::chrono::seconds timeout, const Sink& sink) {
  static std::once_flag init;
  // Global setup must run once before any handle is used, and transfers may start on several
  // threads.
  std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return fail("failed to start an HTTP transfer");
  // A copy taken once, so a set_channel call during the transfer does not affect it.
  Channel trust = channel();
  char errors[CURL_ERROR_SIZE] = {};
  Transfer transfer;
  transfer.sink = &sink;
  transfer.curl = curl.get();
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // Transfers run on worker threads, where libcurl must not use signals for its timeouts.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // Only https, also for every redirect: the package is trusted through the
  // host's certificate and its digest.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  // This limits the whole transfer, body included, not just the idle time, so the value must suit
  // the size of the download.
  curl_easy_setopt(c, CURLOPT_TIMEOUT, static_cast<long>(timeout.count()));
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 30L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errors);
  curl_easy_setopt(c, CURLOPT_USERAGENT, "kavro-desktop-updater");
  // A channel with its own CA file uses it in place of the default bundle; an empty path keeps the
  // default.
  if (!trust.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, trust.ca_file.c_str());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
  CURLcode code = curl_easy_perform(c);
  // The order of these checks matters. A stop from on_body also makes curl_easy_perform return an
  // error, so the sink's failure and the refused status must be looked at before the generic code.
  if (transfer.failure) return std::move(*transfer.failure);
  if (transfer.refused_status) return transfer.status;
  if (code != CURLE_OK)
    return fail(errors[0] ? std::string(errors) : std::string(curl_easy_strerror(code)));
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &transfer.status);
  if (!transfer.started && transfer.status >= 200 && transfer.status <= 299 && sink.head) {
    // An empty body: the head still arrives once.
    curl_off_t length = -1;
    curl_easy_getinfo(c, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    TRY(sink.head(transfer.status,
                  length >= 0 ? std::optional<std::uint64_t>(length) : std::nullopt));
  }
  return transfer.status;
}

Result<long> download_file(const std::string& url, std::chrono::seconds timeout,
                           const fs::path& file, const Progress& progress,
                           const std::function<void(std::string_view)>& observe) {
  std::ofstream out;
  std::uint64_t received = 0;
  std::optional<std::uint64_t> announced;
  Sink sink;
  // The file is opened in head, which runs only for a 2xx answer, so an HTTP error neither creates
  // nor truncates it.
  sink.head = [&](long, std::optional<std::uint64_t> total) -> Result<void> {
    announced = total;
    out.open(file, std::ios::binary | std::ios::trunc);
    if (!out) return fail(io_error("failed to create", file, errno));
    return {};
  };
  sink.chunk = [&](std::string_view chunk) -> Result<void> {
    out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    if (!out) return fail(io_error("failed to write", file, errno));
    // Observers see each chunk after its write was accepted and in file order; install builds its
    // digest this way without reading the file again.
    if (observe) observe(chunk);
    constexpr auto top = std::numeric_limits<std::uint64_t>::max();
    // The sum stops at the maximum instead of wrapping: with 10 left below the top, a chunk of 20
    // sets received to the top.
    received = chunk.size() > top - received ? top : received + chunk.size();
    if (progress) progress(received, announced);
    return {};
  };
  long status = TRY(https_get(url, timeout, sink));
  // Not open when the status was refused. Otherwise closing flushes the last bytes, and a failure
  // there must fail the download.
  if (out.is_open()) {
    out.close();
    if (!out) return fail(io_error("failed to write", file, errno));
  }
  return status;
}

asio::awaitable<Result<Manifest>> fetch_manifest() {
  auto work = []() -> Result<Manifest> {
    std::string url = manifest_url(static_cast<std::int64_t>(std::time(nullptr)));
    std::string body;
    Sink sink;
    sink.chunk = [&body](std::string_view chunk) -> Result<void> {
      // The limit is 16 << 20, or 16777216 bytes, tested before the append so that the body does
      // not grow past it.
      if (body.size() + chunk.size() > (16u << 20)) return fail("清单太大");
      body.append(chunk);
      return {};
    };
    long status = TRY(https_get(url, MANIFEST_TIMEOUT, sink));
    if (status < 200 || status > 299) return fail("清单请求失败：HTTP " + std::to_string(status));
    return parse_manifest(body);
  };
  // https_get blocks until the transfer ends, so it runs on a blocking thread and leaves the
  // coroutine's executor free.
  co_return co_await runtime::spawn_blocking(std::move(work));
}

Result<void> extract(const fs::path& package, const fs::path& folder) {
  int error = 0;
  std::unique_ptr<zip_t, ZipCloser> archive(
      zip_open(package.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &error));
  if (!archive) {
    // There is no archive handle to ask for a message when opening fails, so the code is turned
    // into text through a temporary error object. The text is copied before that object is
    // released.
    zip_error_t z;
    zip_error_init_with_code(&z, error);
    std::string text = zip_error_strerror(&z);
    zip_error_fini(&z);
    return fail(text);
  }
  return unpack_entries(archive.get(), folder);
}

Result<fs::path> unpack(const fs::path& package, const fs::path& root, std::string_view version) {
  fs::path versions = root / "versions";
  fs::path target = versions / std::string(version);
  // Version 1.2.3 is built in versions/.1.2.3-tmp and renamed to versions/1.2.3. Both share a
  // parent folder, so the final name appears only once the content is complete.
  fs::path work = versions / fmt::format(".{}-tmp", version);
  std::error_code ec;
  // An earlier attempt may have left this folder behind; its files must not mix with the new ones.
  fs::remove_all(work, ec);
  if (ec) return fail(ec.message());
  fs::create_directories(work, ec);
  if (ec) return fail(ec.message());

  auto entries = extract(package, work);
  if (!entries.ok()) {
    // The kind of failure is told by the text's first characters, so the messages for refused
    // entries in unpack_entries must keep starting with 更新包.
    const std::string& text = entries.error().message();
    // Unsafe, odd or oversized entries leave nothing behind; plain I/O
    // failures leave the work folder for the next attempt to clear.
    if (text.starts_with("更新包")) remove_quietly(work);
    return entries.release_error();
  }
  // symlink_status does not follow links, so index.html has to be a regular file itself.
  if (!fs::is_regular_file(fs::symlink_status(work / "index.html"))) {
    remove_quietly(work);
    return fail("更新包缺少 index.html");
  }
  // A rename cannot replace a folder that has content, so an existing copy of this version goes
  // first, after the new one has been fully checked.
  if (fs::exists(fs::symlink_status(target))) {
    fs::remove_all(target, ec);
    if (ec) return fail(ec.message());
  }
  fs::rename(work, target, ec);
  if (ec) return fail(ec.message());
  return target;
}

asio::awaitable<Result<Manifest>> install(fs::path data_dir, Progress progress) {
  auto fetching = fetch_manifest();
  auto fetched = co_await std::move(fetching);
  if (!fetched.ok()) co_return fetched.release_error();
  Manifest manifest = fetched.release_value();
  // The manifest was fetched just now, so the decision rests on the current state and not on an
  // earlier check by the caller.
  if (!installable(data_dir, manifest)) co_return fail("没有可安装的更新");
  // The captures are copies because the work runs on another thread, apart from this coroutine's
  // variables.
  auto work = [data_dir, manifest, progress]() -> Result<Manifest> {
    fs::path root = data_dir / "frontend";
    fs::path staging = root / "staging";
    std::error_code ec;
    fs::create_directories(staging, ec);
    if (ec) return fail(ec.message());
    fs::path package = staging / (manifest.version + ".zip");

    kavro_base::crypto::Sha256 digest;
    auto observe = [&digest](std::string_view chunk) { digest.update(chunk); };
    long status = TRY(download_file(manifest.url, PACKAGE_TIMEOUT, package, progress, observe));
    // An error status leaves no package to hash, so it is reported before the digest is compared.
    if (status < 200 || status > 299)
      return fail("更新包下载失败：HTTP " + std::to_string(status));
    // Nothing is unpacked until the digest of the downloaded bytes matches the manifest.
    if (!kavro_base::text::equals_ignore_case(digest.finish_hex(), manifest.sha256)) {
      fs::remove(package, ec);
      return fail("更新包校验失败");
    }
    // The result is held back instead of returned at once, so that the staging folder is removed
    // after success and failure alike. switch_to runs only when unpack has put the version in
    // place.
    auto activated = [&]() -> Result<void> {
      TRY(unpack(package, root, manifest.version));
      return frontend::switch_to(data_dir, manifest.version);
    }();
    remove_quietly(staging);
    TRY(std::move(activated));
    logger::info("hot-update", "frontend " + manifest.version + " installed");
    return manifest;
  };
  co_return co_await runtime::spawn_blocking(std::move(work));
}

}  // namespace kavro_desktop::hot_update
