// The template runtime's requests to the service: which session a request
// uses, its body kinds, the sign-in recovery after a refused token, and
// downloads of results into the template cache.
#pragma once

#include <asio/awaitable.hpp>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "kavro_base/json.h"
#include "kavro_base/result.h"
#include "kavro_desktop/service/session.h"

namespace kavro_desktop::template_::http {

// What a request carries.
struct Body {
  struct None {};
  struct Json {
    kavro_base::json::Value value;
  };
  // A local file streamed from disk, with the content type to declare.
  struct File {
    std::filesystem::path path;
    std::string content_type;
  };
  std::variant<None, Json, File> kind;
};

// A run's own copy of the session, taken when it was claimed.
struct SessionSlot {
  std::mutex mutex;
  std::optional<service::Session> session;
};

// The render node's session (copied into the slot) with true, else the
// slot's session with false, else nothing.
std::optional<std::pair<service::Session, bool>> pick_session(SessionSlot* slot);

// One request with `method` to `path` (which carries any query): 30 s for a
// JSON or empty body, 1800 s for a file. A 401 on the render node's session
// waits for a new token (10 s at most) and is tried once more; when no
// session is left by then (the front end signed out instead of renewing),
// the 401 itself is the answer. Failures: "未登录", "网络请求失败：{}",
// "找不到文件：{}", "打不开文件：{}".
asio::awaitable<kavro_base::Result<service::Answer>> request(SessionSlot* slot, std::string method,
                                                             std::string path, Body body);

// Percent-encodes one path segment or query value.
std::string q(std::string_view text);

// Downloads `url` into `file`, a file below the cache root `root`, through a
// temporary sibling (the extension replaced by "part"), which replaces the
// file only once complete. No link between the root and the file's folder is
// followed (the download is refused with "写缓存失败：{}"); a link at the
// temporary name is removed as the link, and one at the file's name is
// replaced. Failures: "创建缓存目录失败：{}", "下载产出失败：{}",
// "下载产出失败（{}）", "写缓存失败：{}".
asio::awaitable<kavro_base::Result<void>> download(std::string url, std::filesystem::path file,
                                                   std::filesystem::path root);

}  // namespace kavro_desktop::template_::http
