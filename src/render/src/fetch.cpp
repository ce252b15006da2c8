/*
 * Replaces the media addresses in a render spec with local file paths, downloading http and https
 * ones through libcurl into a cache folder. fetch_inputs uses classify to tell local paths from
 * remote addresses, asks cache_path for a file name, and hands what is not yet cached to up to
 * four threads running download_one. A download writes to a temporary sibling and renames it when
 * complete, so a non-empty file at a cache path counts as finished. The threads share a work
 * index, a result queue and a `failed` flag, which curl's progress callback polls to end transfers
 * once one has failed. Link-local targets are refused by two curl callbacks that guard_link_local
 * must install before the transfer starts.
 */
#include "kavro_render/fetch.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <cstdint>
#include <condition_variable>
#include <cstring>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "kavro_base/crypto.h"
#include "kavro_base/text.h"
#include "kavro_render/proc.h"

namespace kavro_render::fetch {

namespace fs = std::filesystem;
using kavro_base::Error;
using kavro_base::Result;
namespace tu = kavro_base::text;

std::string_view strip_query(std::string_view address) {
  auto cut = address.find_first_of("?#");
  return cut == std::string_view::npos ? address : address.substr(0, cut);
}

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Malformed escapes are copied through unchanged rather than rejected: "%zz", and a "%" with fewer
// than two characters after it, stay as they are. The result is raw bytes and may not be valid
// UTF-8, so classify repairs it afterwards.
std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      // Two characters read as an unsigned base-16 number ("+5" reads as 5).
      char a = s[i + 1], b = s[i + 2];
      int v = -1;
      if (a == '+' && hex_value(b) >= 0)
        v = hex_value(b);
      else if (hex_value(a) >= 0 && hex_value(b) >= 0)
        v = hex_value(a) * 16 + hex_value(b);
      if (v >= 0) {
        out += static_cast<char>(v);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

// The extension of a text's last path segment: 1 to 5 ASCII letters or
// digits after its last ".", lower-cased.
std::optional<std::string> extension_of(std::string_view text) {
  auto slash = text.rfind('/');
  auto seg = slash == std::string_view::npos ? text : text.substr(slash + 1);
  auto dot = seg.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  auto ext = seg.substr(dot + 1);
  // A longer ending is taken as part of the name, not as an extension: "a.download" has none,
  // while "a.JPEG" gives "jpeg".
  if (ext.empty() || ext.size() > 5) return std::nullopt;
  for (char c : ext)
    if (!std::isalnum(static_cast<unsigned char>(c))) return std::nullopt;
  return tu::ascii_lower(ext);
}

bool is_nonempty_file(const fs::path& p) {
  std::error_code ec;
  // On an error file_size returns the largest possible value, which passes the "> 0" test, so `ec`
  // has to be checked after it.
  return fs::is_regular_file(p, ec) && fs::file_size(p, ec) > 0 && !ec;
}

// The temporary sibling of a cache file: its own extension is kept inside the
// name so that two cache files never share one temporary file.
fs::path temp_path(const fs::path& final_path) {
  // The process id keeps two processes apart, but threads of one process get the same name for the
  // same final path. fetch_inputs therefore plans each path once.
  return fs::path(final_path.string() + ".part" + std::to_string(::getpid()));
}

std::string show(std::string_view address) {
  return std::string(strip_query(address));
}

struct Download {
  std::string url;
  fs::path path;
};

// The temporary file of a download and the bytes it may take.
struct Sink {
  std::FILE* file;
  std::uint64_t written = 0;
  std::uint64_t cap;
  bool over = false;
};

// curl treats a return value other than the chunk's size as a write error, so a short fwrite (a
// full disk, say) ends the transfer as well.
size_t write_cb(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const std::uint64_t bytes = std::uint64_t{size} * n;
  // `written` never exceeds `cap`, so the subtraction cannot wrap; adding first could overflow.
  // With a cap of 100 and 90 written, a chunk of 10 passes and one of 11 is refused whole.
  if (bytes > sink->cap - sink->written) {
    // Returning short aborts the transfer; nothing past the cap is written.
    sink->over = true;
    return 0;
  }
  sink->written += bytes;
  return std::fwrite(data, 1, bytes, sink->file);
}

// Uses the largest unit that divides the number exactly, so nothing is rounded: 1536 MiB stays
// "1536 MiB" instead of becoming 1.5 GiB, and 1500 is shown in plain bytes.
std::string show_bytes(std::uint64_t n) {
  if (n >= (1ull << 30) && n % (1ull << 30) == 0) return fmt::format("{} GiB", n >> 30);
  if (n >= (1ull << 20) && n % (1ull << 20) == 0) return fmt::format("{} MiB", n >> 20);
  if (n >= (1ull << 10) && n % (1ull << 10) == 0) return fmt::format("{} KiB", n >> 10);
  return fmt::format("{} 字节", n);
}

// What ends a transfer early: the caller's cancel flag, which may be null, and the flag that
// another download has failed, which must not be.
struct Abort {
  const std::atomic<bool>* cancel;
  const std::atomic<bool>* failed;
};

int progress_cb(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* a = static_cast<Abort*>(user);
  // A non-zero return makes curl end with CURLE_ABORTED_BY_CALLBACK for either flag; download_one
  // looks at `cancel` again to tell them apart.
  return ((a->cancel && a->cancel->load()) || a->failed->load()) ? 1 : 0;
}

// Link-local addresses (169.254.0.0/16, fe80::/10, and the former as
// IPv4-mapped IPv6) answer for the machine's own network, cloud metadata
// services among them; the unspecified addresses (0.0.0.0/8, ::) reach the
// machine itself. Nothing is ever fetched from or sent to one, also not after
// a redirect or through a name that resolves to one.
bool link_local_v4(const unsigned char* a) {
  // The bytes are in network order, so a[0] is the first number of the dotted form.
  return (a[0] == 169 && a[1] == 254) || a[0] == 0;
}

bool link_local_v6(const unsigned char* a) {
  static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  static const unsigned char unspecified[16] = {};
  // The /10 prefix covers the first byte and the top two bits of the second, hence the mask: fe80
  // to febf match, fec0 does not.
  if (a[0] == 0xfe && (a[1] & 0xc0) == 0x80) return true;
  if (std::memcmp(a, unspecified, sizeof unspecified) == 0) return true;
  return std::memcmp(a, mapped, sizeof mapped) == 0 && link_local_v4(a + 12);
}

// Whether a literal address (IPv4, or IPv6 with or without brackets and
// zone) is link-local; names are not.
bool link_local_literal(std::string_view host) {
  if (host.starts_with("[") && host.ends_with("]")) host = host.substr(1, host.size() - 2);
  // inet_pton takes no zone, so "fe80::1%eth0" is cut to "fe80::1"; without a "%", find gives npos
  // and the whole host stays.
  host = host.substr(0, host.find('%'));
  const std::string text(host);
  unsigned char bytes[16];
  if (::inet_pton(AF_INET, text.c_str(), bytes) == 1) return link_local_v4(bytes);
  if (::inet_pton(AF_INET6, text.c_str(), bytes) == 1) return link_local_v6(bytes);
  return false;
}

// The host of an address as libcurl reads it (numeric IPv4 forms such as
// "0xa9fea9fe" come out normalised).
std::string host_of(const char* url) {
  // Stays empty when curl cannot parse the address; link_local_literal then answers false, as it
  // does for a name.
  std::string out;
  CURLU* u = curl_url();
  if (!u) return out;
  char* host = nullptr;
  if (curl_url_set(u, CURLUPART_URL, url, 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK && host)
    out = host;
  // curl allocated the host string, so it is copied into `out` before being freed here.
  curl_free(host);
  curl_url_cleanup(u);
  return out;
}

// curl calls this with an address already resolved, so a name pointing to a link-local address is
// caught before any connection is made.
curl_socket_t open_socket(void* user, curlsocktype purpose, struct curl_sockaddr* address) {
  auto* guard = static_cast<LinkLocalGuard*>(user);
  if (purpose == CURLSOCKTYPE_IPCXN) {
    char text[INET6_ADDRSTRLEN] = {0};
    bool refuse = false;
    if (address->family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(&address->addr);
      const auto* bytes = reinterpret_cast<const unsigned char*>(&in->sin_addr);
      refuse = link_local_v4(bytes);
      ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    } else if (address->family == AF_INET6) {
      const auto* in = reinterpret_cast<const sockaddr_in6*>(&address->addr);
      refuse = link_local_v6(in->sin6_addr.s6_addr);
      ::inet_ntop(AF_INET6, &in->sin6_addr, text, sizeof text);
    }
    if (refuse) {
      // curl itself would report just a failed connection; the address is kept so that
      // download_one can give the real reason.
      guard->refused = text;
      return CURL_SOCKET_BAD;
    }
  }
  // Close-on-exec keeps a program started meanwhile by another thread from inheriting the socket.
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// Runs once a connection is ready but before the request is sent, again for each redirect. It
// checks the host in the current address as well as the connected peer: behind a proxy,
// open_socket sees the proxy's address and not the target's.
int before_request(void* user, char* primary_ip, char*, int, int) {
  auto* guard = static_cast<LinkLocalGuard*>(user);
  char* url = nullptr;
  curl_easy_getinfo(static_cast<CURL*>(guard->curl), CURLINFO_EFFECTIVE_URL, &url);
  std::string host = url ? host_of(url) : std::string();
  if (link_local_literal(host)) {
    guard->refused = host;
    return CURL_PREREQFUNC_ABORT;
  }
  if (primary_ip && link_local_literal(primary_ip)) {
    guard->refused = primary_ip;
    return CURL_PREREQFUNC_ABORT;
  }
  return CURL_PREREQFUNC_OK;
}

}  // namespace

bool link_local_address(std::string_view url) {
  return link_local_literal(host_of(std::string(url).c_str()));
}

// curl stores the address of `guard`, so the guard must stay in place and outlive every transfer
// on this handle. before_request needs `guard.curl` to ask for the current address.
void guard_link_local(void* curl, LinkLocalGuard& guard) {
  guard.curl = curl;
  auto* easy = static_cast<CURL*>(curl);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, open_socket);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, &guard);
  curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, before_request);
  curl_easy_setopt(easy, CURLOPT_PREREQDATA, &guard);
}

namespace {

// Fetches one address to its cache path and returns when the file is in place or the attempt has
// failed. Failure paths remove the temporary file, and their errors name the address without its
// query, except for a cancel.
Result<void> download_one(const Download& d, const std::atomic<bool>* cancel,
                          const std::atomic<bool>& failed, std::uint64_t max_bytes) {
  auto inner = [&]() -> Result<void> {
    fs::path tmp = temp_path(d.path);
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0)
      return Error(std::strerror(errno)).context(fmt::format("写缓存失败：{}", tmp.string()));
    std::FILE* f = ::fdopen(fd, "wb");
    if (!f) {
      // close and remove may overwrite errno, so it is saved first.
      int e = errno;
      ::close(fd);
      std::error_code ec;
      fs::remove(tmp, ec);
      return Error(std::strerror(e)).context(fmt::format("写缓存失败：{}", tmp.string()));
    }
    CURL* curl = curl_easy_init();
    if (!curl) {
      std::fclose(f);
      std::error_code ec;
      fs::remove(tmp, ec);
      return Error("curl 初始化失败");
    }
    char errbuf[CURL_ERROR_SIZE] = {0};
    Abort abort{cancel, &failed};
    LinkLocalGuard guard;
    guard_link_local(curl, guard);
    curl_easy_setopt(curl, CURLOPT_URL, d.url.c_str());
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 20L);
    // A read time-out bounds each wait for data: abort when under one byte
    // per second arrives for 60 s.
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, 60L);
    // Transfers run on several threads, where curl's signal-based time-outs must not be used.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // Makes a status of 400 or above fail the transfer; otherwise the server's error page would be
    // cached as media.
    curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
    Sink sink{f, 0, max_bytes};
    // Lets curl refuse at once when the server announces too large a size; write_cb covers
    // responses that announce none. The clamp is needed because curl_off_t is signed and a larger
    // cap would turn negative.
    curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(std::min<std::uint64_t>(
                                                          max_bytes, INT64_MAX)));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, write_cb);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
    // curl leaves progress callbacks off by default, and without them neither flag in `abort`
    // would be noticed.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, progress_cb);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &abort);
    CURLcode rc = curl_easy_perform(curl);
    long status = 0;
    // The status has to be read before the cleanup destroys the handle.
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(curl);
    // Buffered bytes may fail to reach the disk only here. Both results are stored first so that
    // fclose runs even when the flush failed.
    bool flushed = std::fflush(f) == 0;
    bool closed = std::fclose(f) == 0;
    if (rc != CURLE_OK || !flushed || !closed) {
      std::error_code ec;
      fs::remove(tmp, ec);
      // Tested first because a refusal reaches curl's result code as a plain connection failure or
      // callback abort.
      if (guard.refused) return Error("不能从链路本地地址下载素材：" + *guard.refused);
      // An abort caused by another download's failure falls through to the general text below;
      // fetch_inputs has kept the first error by then and drops this one.
      if (rc == CURLE_ABORTED_BY_CALLBACK && cancel && cancel->load()) return Error("已取消");
      if (sink.over || rc == CURLE_FILESIZE_EXCEEDED)
        return Error(fmt::format("素材超过 {} 的下载上限", show_bytes(max_bytes)));
      if (rc == CURLE_HTTP_RETURNED_ERROR) return Error(fmt::format("HTTP {}", status));
      if (rc != CURLE_OK) {
        // The error text may quote the address: never show its query.
        std::string text = errbuf[0] ? errbuf : curl_easy_strerror(rc);
        auto at = text.find(d.url);
        if (at != std::string::npos) text.replace(at, d.url.size(), show(d.url));
        return Error(text);
      }
      // Reached when the transfer itself succeeded but flushing or closing the file did not.
      return Error("写缓存失败：" + tmp.string());
    }
    std::error_code ec;
    // The temporary file is in the same folder, so the rename replaces the target in one step and
    // no reader sees a half-written cache file.
    fs::rename(tmp, d.path, ec);
    if (ec) {
      fs::remove(tmp, ec);
      // If the target exists despite the failed rename, for example put there by another process,
      // it is accepted as the result.
      if (fs::is_regular_file(d.path, ec)) return {};
      return Error(fmt::format("缓存文件落盘失败：{}", d.path.string()));
    }
    return {};
  };
  auto r = inner();
  if (!r.ok()) {
    // Matched by its text, so this must stay identical to the message returned for a cancel above.
    if (r.error().message() == "已取消") return r;
    return r.release_error().context(fmt::format("下载失败：{}", show(d.url)));
  }
  return r;
}

// Removes the temporary files ("{final}.part{pid}") of downloads whose
// process is gone, and any older than a day: a killed download leaves its
// temporary file behind.
void remove_stale_parts(const fs::path& cache) {
  std::error_code ec;
  fs::directory_iterator it(cache, ec);
  // A cache folder that does not exist yet ends up here: fetch_inputs calls this before creating
  // it.
  if (ec) return;
  const auto now = fs::file_time_type::clock::now();
  std::vector<fs::path> stale;
  for (const auto& entry : it) {
    const auto name = entry.path().filename().string();
    // The last ".part" counts, since a cache name may contain one itself: "a.part1.mp4.part4242"
    // gives 4242.
    const auto at = name.rfind(".part");
    if (at == std::string::npos) continue;
    const auto digits = std::string_view(name).substr(at + 5);
    long long pid = 0;
    auto [end, err] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
    // The whole rest must be a positive number; "a.part", "a.part12x" and "a.part-3" are left
    // alone.
    if (digits.empty() || err != std::errc() || end != digits.data() + digits.size() || pid <= 0)
      continue;
    std::error_code e2;
    if (!entry.is_regular_file(e2)) continue;
    const bool gone = !proc::identity(static_cast<pid_t>(pid));
    auto mtime = entry.last_write_time(e2);
    // Age is checked too because a process id may have been given to an unrelated process, which
    // would keep the leftover file forever.
    const bool old = !e2 && now - mtime > std::chrono::hours(24);
    if (gone || old) stale.push_back(entry.path());
  }
  // Removal waits until the listing is done, so the folder is not changed while being iterated.
  for (const auto& p : stale) fs::remove(p, ec);
}

// curl's global set-up may not be thread-safe, so fetch_inputs runs this before starting its
// threads.
void curl_global_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

std::optional<std::string> classify(std::string_view address) {
  auto t = tu::trim(address);
  auto lower = tu::ascii_lower(t);
  if ((lower.size() >= 7 && lower.starts_with("http://")) ||
      (lower.size() >= 8 && lower.starts_with("https://")))
    return std::nullopt;
  if (t.starts_with("file://")) return tu::to_valid_utf8(percent_decode(t.substr(7)));
  return std::string(t);
}

fs::path cache_path(const fs::path& folder, std::optional<std::string_view> key,
                    std::string_view address) {
  auto u = strip_query(address);
  std::string name;
  if (key && !tu::is_blank(*key)) {
    auto k = tu::trim(*key);
    for (char32_t c : tu::decode(k)) {
      // The range test comes first because isalnum is undefined for values beyond a byte. "/"
      // becomes "_", so a key cannot lead into another folder.
      bool ok = c < 0x80 && (std::isalnum(static_cast<int>(c)) || c == '.' || c == '_' || c == '-');
      name += ok ? static_cast<char>(c) : '_';
    }
    // Stripping outer dots keeps "." and ".." from being used as names; a key made of dots alone
    // becomes empty and takes the digest.
    auto first = name.find_first_not_of('.');
    auto last = name.find_last_not_of('.');
    name = first == std::string::npos ? std::string() : name.substr(first, last - first + 1);
    if (!name.empty()) {
      if (extension_of(k)) return folder / name;
      if (auto ext = extension_of(u)) return folder / (name + "." + *ext);
      return folder / name;
    }
    // A key with nothing usable left falls back to the digest name.
  }
  // The digest leaves out the query, so addresses that differ only there share one cached file.
  name = kavro_base::crypto::sha256_hex(u);
  if (auto ext = extension_of(u)) name += "." + *ext;
  return folder / name;
}

// Rewrites the addresses in `spec` as it plans, before anything is downloaded. After an error some
// already name cache files that may not exist, so the spec must not be rendered then. `progress`
// is called on the calling thread.
Result<void> fetch_inputs(spec::RenderSpec& spec, const fs::path& cache, const ProgressFn& progress,
                          const std::atomic<bool>* cancel, std::uint64_t max_bytes) {
  remove_stale_parts(cache);
  struct Input {
    std::string* url;
    const std::optional<std::string>* key;
  };
  // These point into `spec`, so its containers must not grow or shrink while the list is in use.
  std::vector<Input> inputs;
  for (auto& c : spec.clips) {
    inputs.push_back({&c.url, &c.key});
    for (auto& [name, a] : c.assets) inputs.push_back({&a.url, &a.key});
  }
  for (auto& v : spec.voice) inputs.push_back({&v.url, &v.key});
  if (spec.bgm) inputs.push_back({&spec.bgm->url, &spec.bgm->key});

  std::vector<Download> planned;
  for (const auto& in : inputs) {
    if (auto local = classify(*in.url)) {
      std::error_code ec;
      if (!fs::is_regular_file(*local, ec)) return Error(fmt::format("输入文件不存在：{}", *local));
      *in.url = *local;
      continue;
    }
    std::optional<std::string_view> key;
    if (*in.key) key = **in.key;
    auto path = cache_path(cache, key, *in.url);
    // Compared by path, not address: two threads on one path would write the same temporary file.
    // When two addresses share a key, the first is the one downloaded.
    bool dup = std::any_of(planned.begin(), planned.end(),
                           [&](const Download& d) { return d.path == path; });
    if (!dup) planned.push_back({*in.url, path});
    *in.url = tu::to_valid_utf8(path.string());
  }
  // Runs after the rewriting, since cached inputs need their local path too. An empty file is
  // fetched again.
  std::erase_if(planned, [](const Download& d) { return is_nonempty_file(d.path); });

  if (planned.empty()) {
    progress("下载素材", 1.0f);
    return {};
  }
  progress("下载素材", 0.0f);
  std::error_code ec;
  fs::create_directories(cache, ec);
  if (ec) return Error(ec.message()).context(fmt::format("建缓存目录失败：{}", cache.string()));
  curl_global_once();

  // Four workers take the downloads in order; results come back in the
  // order they end.
  std::mutex mu;
  std::condition_variable cv;
  std::size_t next = 0;
  std::deque<Result<void>> finished;
  // Atomic because progress_cb reads it without holding `mu`, which guards `next` and `finished`.
  std::atomic<bool> failed{false};
  const std::size_t workers = std::min<std::size_t>(4, planned.size());
  std::vector<std::thread> threads;
  for (std::size_t w = 0; w < workers; ++w) {
    threads.emplace_back([&] {
      while (true) {
        std::size_t i;
        {
          std::lock_guard lock(mu);
          // A thread stops here only between downloads, having queued a result for each index it
          // took; the waiting loop below depends on that to get one result per download.
          if (next >= planned.size() || failed.load()) return;
          i = next++;
        }
        auto r = download_one(planned[i], cancel, failed, max_bytes);
        std::lock_guard lock(mu);
        finished.push_back(std::move(r));
        cv.notify_all();
      }
    });
  }
  Result<void> outcome;
  std::size_t done = 0;
  while (done < planned.size()) {
    Result<void> r;
    {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return !finished.empty(); });
      r = std::move(finished.front());
      finished.pop_front();
    }
    if (!r.ok()) {
      // Set before the join, so that running transfers abort at their next progress call and
      // waiting threads take no more work.
      failed = true;
      outcome = std::move(r);
      break;
    }
    ++done;
    progress("下载素材", static_cast<float>(done) / static_cast<float>(planned.size()));
  }
  // The threads use this function's locals by reference, so they must end before it returns, also
  // after a failure.
  for (auto& t : threads) t.join();
  return outcome;
}

}  // namespace kavro_render::fetch
