// The sign-in record kept opaque in "config.json".
#include "kavro_desktop/shell/auth.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "kavro_base/json_record.h"
#include "kavro_base/runtime.h"
#include "kavro_desktop/platform/platform.h"
#include "kavro_desktop/shell/dispatch.h"
#include "kavro_desktop/shell/logger.h"

namespace kavro_desktop::auth {

namespace json = kavro_base::json;
using kavro_base::Result;

Result<DesktopConfig> json_read(json::Input in, json::Tag<DesktopConfig>);

namespace {

// A file without "auth" still reads, and leaves DesktopConfig::auth unset.
constexpr auto config_record = json::record<DesktopConfig>(
    "struct DesktopConfig", json::optional("auth", &DesktopConfig::auth));

// Saves and clears are a read followed by a write: one at a time, so two
// overlapping calls never mix their files.
std::mutex g_write_mutex;

using kavro_base::os_error_text;

}  // namespace

Result<DesktopConfig> json_read(json::Input in, json::Tag<DesktopConfig>) {
  return config_record.read(in);
}

Result<std::filesystem::path> config_path() {
  auto dir = TRY(platform::data_dir());
  return dir / "config.json";
}

// A missing file and one that does not parse both give an empty config; other open and read errors
// fail. The difference matters to save_auth and clear_auth: on a failure they stop before writing,
// so a file that could not be read is not replaced.
Result<DesktopConfig> read_config(const std::filesystem::path& dir) {
  auto path = dir / "config.json";
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return DesktopConfig{};
    return kavro_base::fail("读取配置失败：" + os_error_text(errno));
  }
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // Copied before close, which may set errno itself and hide the reason of the failed read.
      int error = errno;
      ::close(fd);
      return kavro_base::fail("读取配置失败：" + os_error_text(error));
    }
    // Zero bytes mean the end of the file; an empty file therefore leaves the text empty and goes
    // to the parser like the rest.
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  auto parsed = json::from_text<DesktopConfig>(text);
  if (!parsed.ok()) {
    logger::warn("auth", "config.json 无法解析，按空处理：" + parsed.error().chain());
    return DesktopConfig{};
  }
  return parsed.release_value();
}

// Builds the whole text first, writes it to a temporary file in the same folder and renames that
// over config.json. The new file comes from the config alone: keys of the old file that
// DesktopConfig does not hold are not carried over.
Result<void> write_config(const std::filesystem::path& dir, const DesktopConfig& config) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return kavro_base::fail("创建配置目录失败：" + ec.message());
  // The folder holds the sign-in tokens: the user's alone.
  ::chmod(dir.c_str(), 0700);
  json::Value object = json::Value::object();
  // An unset record leaves the key out, so read_config finds it unset again.
  if (config.auth) object["auth"] = *config.auth;
  std::string text = json::write(object, json::WriteOptions{.pretty = true});

  auto tmp = dir / "config.json.tmp";
  // O_TRUNC empties a file left by an interrupted save. The 0600 mode given here counts for a
  // newly created file alone, so the fchmod below sets it on a leftover one too.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return kavro_base::fail("写入配置失败：" + os_error_text(errno));
  ::fchmod(fd, 0600);
  // One write may take fewer bytes than asked: of 300 bytes, a first call that takes 200 sets done
  // to 200, and the next starts there with 100 left.
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      // A signal came before a byte was written; done is unchanged, so the same part is tried
      // again.
      if (errno == EINTR) continue;
      int error = errno;
      ::close(fd);
      return kavro_base::fail("写入配置失败：" + os_error_text(error));
    }
    done += static_cast<std::size_t>(n);
  }
  // Close can report a write error that came late. It is checked before the rename, so config.json
  // keeps its old content then.
  if (::close(fd) != 0) return kavro_base::fail("写入配置失败：" + os_error_text(errno));
  // The rename swaps the file in one step. get_auth reads without g_write_mutex and relies on this
  // to see the old record or the new one, never half of one.
  if (::rename(tmp.c_str(), (dir / "config.json").c_str()) != 0)
    return kavro_base::fail("替换配置失败：" + os_error_text(errno));
  return {};
}

Result<json::Value> get_auth(const std::filesystem::path& dir) {
  auto config = TRY(read_config(dir));
  return config.auth ? *config.auth : json::Value();
}

// Stores the record as given, without looking at its shape. The lock spans the read and the write.
Result<void> save_auth(const std::filesystem::path& dir, json::Value record) {
  std::lock_guard lock(g_write_mutex);
  auto config = TRY(read_config(dir));
  config.auth = std::move(record);
  return write_config(dir, config);
}

Result<void> clear_auth(const std::filesystem::path& dir) {
  std::lock_guard lock(g_write_mutex);
  auto config = TRY(read_config(dir));
  // Nothing is stored, so nothing is written: clearing without a config file does not create one.
  if (!config.auth) return {};
  config.auth.reset();
  return write_config(dir, config);
}

void install_commands() {
  // Turns a function of folder and call into a task handler. The folder is looked up anew for each
  // call, inside the blocking job, and a failed lookup becomes the command's answer.
  auto in_data_dir = [](auto fn) {
    return [fn](dispatch::Call call) -> asio::awaitable<Result<json::Value>> {
      // Named values only around the co_await: g++ 12 may destroy
      // temporaries of an awaited expression twice.
      auto job = [fn, call = std::move(call)]() -> Result<json::Value> {
        auto dir = platform::data_dir();
        if (!dir.ok()) return dir.release_error();
        return fn(dir.value(), call);
      };
      auto pending = kavro_base::runtime::spawn_blocking(std::move(job));
      auto result = co_await std::move(pending);
      co_return result;
    };
  };
  dispatch::implement(
      "get_auth",
      dispatch::TaskHandler(in_data_dir(
          [](const std::filesystem::path& dir, const dispatch::Call&) { return get_auth(dir); })));
  dispatch::implement(
      "save_auth",
      dispatch::TaskHandler(in_data_dir(
          [](const std::filesystem::path& dir, const dispatch::Call& call) -> Result<json::Value> {
            // The argument table marks "auth" as required, so read_call has already refused a call
            // without it and the pointer can be followed. A JSON null passes that check and is
            // stored like other values.
            TRY(save_auth(dir, *call.arg("auth")));
            return json::Value();
          })));
  dispatch::implement(
      "clear_auth",
      dispatch::TaskHandler(in_data_dir(
          [](const std::filesystem::path& dir, const dispatch::Call&) -> Result<json::Value> {
            TRY(clear_auth(dir));
            return json::Value();
          })));
}

}  // namespace kavro_desktop::auth
