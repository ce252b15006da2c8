// The template runtime's service requests, sign-in recovery and cached downloads.
#include "kavro_desktop/template/http.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "kavro_base/runtime.h"
#include "kavro_base/text.h"
#include "kavro_desktop/service/session.h"
#include "kavro_desktop/template/cache.h"

namespace kavro_desktop::template_::http {
namespace {

namespace json = kavro_base::json;
namespace runtime = kavro_base::runtime;
namespace fs = std::filesystem;
using kavro_base::fail;
using kavro_base::Result;

constexpr auto kJsonLimit = std::chrono::seconds(30);
constexpr auto kFileLimit = std::chrono::seconds(1800);

using kavro_base::os_error_text;

// Checks that a file body can be sent: its size can be read and it opens.
Result<void> check_file(const fs::path& path) {
  std::error_code ec;
  (void)fs::file_size(path, ec);
  if (ec) return fail("找不到文件：" + ec.message());
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return fail("打不开文件：" + os_error_text(errno));
  std::fclose(f);
  return {};
}

// The temporary file of a download, closed at the end or when dropped.
struct OpenFile {
  // Null once the download has closed the file itself, so the destructor does not close it a
  // second time.
  std::FILE* f = nullptr;
  ~OpenFile() {
    if (f) std::fclose(f);
  }
};
using FilePtr = std::shared_ptr<OpenFile>;

}  // namespace

// The flag is true for the live session and false for the copy kept in the slot; request() waits
// for a new token only in the first case. A null slot means there is no copy to fall back on.
std::optional<std::pair<service::Session, bool>> pick_session(SessionSlot* slot) {
  if (auto current = service::session()) {
    if (slot) {
      std::lock_guard lock(slot->mutex);
      // Copied before the move below empties current; later calls can use this copy when
      // service::session() has nothing to give.
      slot->session = *current;
    }
    return std::pair{std::move(*current), true};
  }
  if (slot) {
    std::lock_guard lock(slot->mutex);
    if (slot->session) return std::pair{*slot->session, false};
  }
  return std::nullopt;
}

asio::awaitable<Result<service::Answer>> request(SessionSlot* slot, std::string method,
                                                 std::string path, Body body) {
  std::optional<service::Answer> refused;
  for (int attempt = 0;; ++attempt) {
    auto picked = pick_session(slot);
    // Signed out instead of renewed while this request waited: the service's
    // refusal is the answer, not a missing sign-in.
    if (!picked && refused) co_return std::move(*refused);
    if (!picked) co_return service::no_session();
    bool from_node = picked->second;
    kavro_desktop::http::Request r;
    r.method = method;
    r.url = path;
    r.timeout = kJsonLimit;
    if (const auto* file = std::get_if<Body::File>(&body.kind)) {
      auto check = [path = file->path] { return check_file(path); };
      // Goes through spawn_blocking so that the disk calls do not hold up the coroutine's own
      // thread.
      auto checked = co_await runtime::spawn_blocking(std::move(check));
      if (!checked.ok()) co_return checked.release_error();
      r.headers.emplace_back("Content-Type", file->content_type);
      r.file = file->path;
      r.timeout = kFileLimit;
    } else if (const auto* value = std::get_if<Body::Json>(&body.kind)) {
      r.headers.emplace_back("Content-Type", "application/json");
      r.body = json::write(value->value);
    }
    auto answer = co_await service::send(picked->first, std::move(r));
    // One retry at most: a 401 on attempt 0 with the live session waits for a new token and goes
    // round again; a second 401, or one met with the slot's copy, is returned to the caller as the
    // answer.
    if (answer.ok() && answer.value().status == 401 && attempt == 0 && from_node) {
      refused = std::move(answer).value();
      co_await service::wait_new_token();
      continue;
    }
    co_return answer;
  }
}

std::string q(std::string_view text) {
  return kavro_base::text::percent_encode(text);
}

// Streams the body into a neighbouring .part file and renames it at the end, so a broken transfer
// does not appear under the final name. The URL goes to the client directly, with no session
// passed.
asio::awaitable<Result<void>> download(std::string url, fs::path file, fs::path root) {
  // Neither the folder nor the temporary file is reached through a link,
  // which would put the download outside the cache.
  if (auto made = cache::make_dirs_in(root, file.parent_path()); !made.ok())
    co_return made.release_error();

  kavro_desktop::http::Request r;
  r.url = std::move(url);
  r.timeout = kFileLimit;
  auto transfer = service::client().start(std::move(r));
  auto head = co_await transfer.head();
  if (!head.ok()) co_return fail("下载产出失败：" + head.error().chain());
  int status = head.value().status;
  // Checked before the temporary file is created, so an error page is not stored as content.
  if (status < 200 || status > 299)
    co_return fail("下载产出失败（" + std::to_string(status) + "）");

  fs::path part = file;
  // clip.mp4 becomes clip.part in the same folder, which keeps the final rename within one
  // directory.
  part.replace_extension("part");
  auto open = [part]() -> Result<FilePtr> {
    auto fd = TRY(cache::create_fresh(part));
    std::FILE* f = ::fdopen(fd.get(), "wb");
    if (!f) return fail("写缓存失败：" + os_error_text(errno));
    // The FILE owns the descriptor once fdopen has succeeded; giving it up here leaves fclose as
    // the only close.
    fd.release();
    auto held = std::make_shared<OpenFile>();
    held->f = f;
    return held;
  };
  auto opened = co_await runtime::spawn_blocking(std::move(open));
  if (!opened.ok()) co_return opened.release_error();
  FilePtr out = std::move(opened).value();
  for (;;) {
    auto piece = co_await transfer.read(1024 * 1024);
    if (!piece.ok()) co_return fail("下载产出失败：" + piece.error().chain());
    if (!piece.value()) break;
    // Each closure shares ownership of the file, so it stays open while a write is running
    // elsewhere. A write is awaited before the next read, which keeps the pieces in order.
    auto write = [out, data = std::move(*piece.value())]() -> Result<void> {
      if (std::fwrite(data.data(), 1, data.size(), out->f) != data.size())
        return fail("写缓存失败：" + os_error_text(errno));
      return {};
    };
    auto written = co_await runtime::spawn_blocking(std::move(write));
    if (!written.ok()) co_return written.release_error();
  }
  // Flush and close come before the rename because buffered bytes may fail to be written only
  // then; renaming first could publish a truncated file.
  auto finish = [out = std::move(out), part, file]() -> Result<void> {
    if (std::fflush(out->f) != 0) return fail("写缓存失败：" + os_error_text(errno));
    int closed = std::fclose(std::exchange(out->f, nullptr));
    if (closed != 0) return fail("写缓存失败：" + os_error_text(errno));
    std::error_code ec;
    fs::rename(part, file, ec);
    if (ec) return fail("写缓存失败：" + ec.message());
    return {};
  };
  co_return co_await runtime::spawn_blocking(std::move(finish));
}

}  // namespace kavro_desktop::template_::http
