// Downloads into local files through part files, safe file names, save dialogs, opening links.
#include "kavro_desktop/files/download.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>

#include "kavro_base/json.h"
#include "kavro_base/runtime.h"
#include "kavro_base/text.h"
#include "kavro_desktop/files/local_files.h"
#include "kavro_desktop/service/http.h"
#include "kavro_desktop/shell/dialog.h"
#include "kavro_desktop/shell/dispatch.h"
#include "kavro_desktop/shell/logger.h"

namespace kavro_desktop::download {

using kavro_base::fail;
using kavro_base::Result;
namespace json = kavro_base::json;
namespace text = kavro_base::text;
namespace runtime = kavro_base::runtime;

namespace {

using Clock = std::chrono::steady_clock;

// The size asked for per transfer read. A piece is written out before the next one is requested,
// so a slow disk slows the download down instead of letting pieces pile up here.
constexpr std::size_t kChunk = 256 * 1024;
// A slow download reports after this time even when it has not gained a full step of bytes.
constexpr auto kReportEvery = std::chrono::milliseconds(200);
// Numbered variants tried before a save gives up.
constexpr int kMaxClaims = 100000;

// The executable types of other desktops, then those of Linux: packages,
// launchers, installers and scripts that a click could run.
constexpr std::string_view kRunnable[] = {
    "exe", "com", "bat", "cmd", "msi", "msp", "ps1", "psm1", "vbs", "vbe", "js",
    "jse", "wsf", "wsh", "scr", "lnk", "hta", "reg", "cpl", "jar", "pif", "appx",
    "msix", "sh", "app", "command",
    // Linux.
    "desktop", "appimage", "run", "bin", "elf", "out", "deb", "rpm", "snap", "flatpak",
    "flatpakref", "flatpakrepo", "bash", "zsh", "ksh", "csh", "tcsh", "fish", "py", "pyw",
    "pl", "rb", "php", "lua", "tcl", "x86_64", "so", "ko", "kexe", "exe.so"};

// Device names on Windows, which are reserved there with any extension too. They are avoided so
// that a saved file can also be used on such a system.
constexpr std::string_view kReservedNames[] = {
    "CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7",
    "COM8", "COM9", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9"};

// Tells apart the part files of one process; the process id in the name tells apart those of
// different processes.
std::atomic<std::uint64_t> g_part_counter{0};

using kavro_base::os_error_text;

// Covers the C0 controls, DEL (0x7F) and the C1 controls up to 0x9F.
bool is_control(char32_t c) {
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
}

// The position of the dot that starts a name's extension: the last one, when
// it is not the first character.
std::string_view::size_type extension_dot(std::string_view name) {
  // "a.tar.gz" gives the dot before "gz". ".profile" gives npos, so a hidden file's name is
  // treated as a stem without an extension.
  auto dot = name.rfind('.');
  return dot == 0 ? std::string_view::npos : dot;
}

// The first characters of `name` that fit both limits.
std::string cut(std::string_view name, std::size_t chars, std::size_t bytes) {
  std::string_view out = text::take_chars(name, chars);
  // UTF-8 lengths are read from the front, so each pass walks the text to find where its last
  // character starts. "aé" is 3 bytes; with a limit of 2 the walk stops with last at 1 and leaves
  // "a".
  while (out.size() > bytes) {
    // Drop the last character (never half of one).
    std::size_t at = 0, last = 0;
    while (at < out.size()) {
      last = at;
      at += text::decode_at(out, at).length;
    }
    out = out.substr(0, last);
  }
  return std::string(out);
}

// Shortens the stem and keeps the extension, so that a long name does not lose its file type. With
// ".pdf" the stem may use MAX_NAME_CHARS - 4 characters and MAX_NAME_BYTES - 4 bytes. Both limits
// are needed, as one character can take up to four bytes.
std::string fit(std::string name) {
  if (text::char_count(name) <= MAX_NAME_CHARS && name.size() <= MAX_NAME_BYTES) return name;
  auto dot = extension_dot(name);
  if (dot != std::string::npos) {
    std::string_view ext = std::string_view(name).substr(dot);
    std::size_t ext_chars = text::char_count(ext);
    // An extension longer than a whole name cannot be kept: the name is cut
    // as a whole instead.
    if (ext_chars <= MAX_NAME_CHARS && ext.size() <= MAX_NAME_BYTES)
      return cut(std::string_view(name).substr(0, dot), MAX_NAME_CHARS - ext_chars,
                 MAX_NAME_BYTES - ext.size()) +
             std::string(ext);
  }
  return cut(name, MAX_NAME_CHARS, MAX_NAME_BYTES);
}

// Removes dots at both ends only: "..a.b." becomes "a.b", and ".." becomes empty.
std::string_view trim_dots(std::string_view s) {
  while (!s.empty() && s.front() == '.') s.remove_prefix(1);
  while (!s.empty() && s.back() == '.') s.remove_suffix(1);
  return s;
}

// Closes a descriptor on every path out.
struct Fd {
  // -1 stands for "nothing to close": either the open failed or close() has already run.
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  // Closes now, reporting a failure of the close itself.
  Result<void> close() {
    // The member is cleared before the system call, so the destructor does not close the number
    // again. By then another thread could have been given the same number for a different file.
    int f = fd;
    fd = -1;
    if (f >= 0 && ::close(f) != 0) return fail(os_error_text(errno));
    return {};
  }
};

// Writes everything or fails. A single write() may take only part of the bytes, so the loop goes
// on with the rest.
Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    // A signal interrupted the call before anything was written; the same bytes are tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(os_error_text(errno));
    // Without this a write that accepts nothing would loop forever.
    if (n == 0) return fail("failed to write whole buffer");
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// For cleanup after a failure, where the first error is the one worth reporting. A file that is
// already gone is no problem.
void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

// Uses lstat, so a symbolic link whose target is missing still counts as a taken name.
bool entry_exists(const fs::path& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Renames `from` to `to` unless something is already there: true when the
// name was taken, false when it was not free. Falls back to a hard link on
// file systems without the no-replace rename.
Result<bool> claim(const fs::path& from, const fs::path& to) {
  // The kernel checks and renames in one step, so no other program can slip a file in between, as
  // it could with a separate existence test.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
    return true;
  if (errno == EEXIST) return false;
  // These codes say that the kernel or the file system does not support the no-replace flag; other
  // errors are real failures of the move.
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return fail(os_error_text(errno));
  // link() also refuses an existing name, so the fallback never replaces a file either. The old
  // name is dropped only after the new one stands.
  if (::link(from.c_str(), to.c_str()) != 0) {
    if (errno == EEXIST) return false;
    return fail(os_error_text(errno));
  }
  ::unlink(from.c_str());
  return true;
}

// Gives nullopt when the header is absent or not a plain number; the download then runs with an
// unknown total.
std::optional<std::uint64_t> content_length(const http::Head& head) {
  auto value = head.header("content-length");
  if (!value) return std::nullopt;
  auto digits = text::trim(*value);
  // Nineteen digits reach at most 9,999,999,999,999,999,999, which still fits in 64 unsigned bits,
  // so the sum below cannot overflow.
  if (digits.empty() || digits.size() > 19) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

// Turns a command's typed result into the JSON form the dispatcher takes, passing errors through.
// The two overloads below win over this template for results that have no direct JSON value.
template <class T>
Result<json::Value> as_json(Result<T> result) {
  if (!result.ok()) return result.release_error();
  return json::Value(std::move(result).value());
}

// A missing string becomes JSON null; the save commands use this for a dialog that the user closed
// without choosing.
Result<json::Value> as_json(Result<std::optional<std::string>> result) {
  if (!result.ok()) return result.release_error();
  auto value = std::move(result).value();
  return value ? json::Value(std::move(*value)) : json::Value();
}

Result<json::Value> as_json(Result<void> result) {
  if (!result.ok()) return result.release_error();
  return json::Value();
}

// A missing argument becomes an empty string. The commands that take an address then refuse it
// through is_web_url().
std::string arg(const dispatch::Call& call, std::string_view name) {
  return call.string_arg(name).value_or(std::string());
}

// ---- progress events ----

// The progress events of all downloads: see PROGRESS_EVENTS_PER_SECOND. The
// reports that wait are sent one per slot, oldest first, by a task that
// runs while any waits. Events are posted under the lock, so one download's
// events keep their order.
class ProgressEvents {
 public:
  static ProgressEvents& shared() {
    // Never deleted, so transfers and the flush task can still use it while the program is
    // shutting down.
    static auto* events = new ProgressEvents();
    return *events;
  }

  // A download's first report: at once.
  void now(const std::string& id, std::string payload) {
    std::lock_guard lock(mutex_);
    // Drops a report still waiting under the same id, which would otherwise arrive after this
    // newer one. The slot time is left alone, so a first report does not delay the others.
    drop_locked(id);
    platform::emit(PROGRESS_EVENT, std::move(payload));
  }

  // A report in the course of a download: at once when a slot is free,
  // else it waits (replacing the download's waiting one).
  void later(const std::string& id, std::string payload) {
    std::lock_guard lock(mutex_);
    auto now = Clock::now();
    // A free slot alone is not enough: while others wait, a new report must queue behind them or
    // it would jump ahead of older ones.
    if (waiting_.empty() && now - last_ >= kSlot) {
      last_ = now;
      platform::emit(PROGRESS_EVENT, std::move(payload));
      return;
    }
    // try_emplace leaves payload untouched when the id is already present, so it can still be
    // moved into the existing entry below. That entry keeps its place in the order, so a busy
    // download cannot push itself back or forward.
    auto [it, added] = waiting_.try_emplace(id, std::move(payload));
    if (added)
      order_.push_back(id);
    else
      it->second = std::move(payload);
    // The flag keeps a single flush task running; two would send twice as many events as the rate
    // allows.
    if (!flushing_) {
      flushing_ = true;
      runtime::spawn(flush());
    }
  }

  // The end of a download: its waiting report (its last) goes at once, or
  // is dropped when the download failed.
  void end(const std::string& id, bool send) {
    std::lock_guard lock(mutex_);
    auto it = waiting_.find(id);
    if (it == waiting_.end()) return;
    // Taken out first, because drop_locked() erases the entry that holds it.
    std::string payload = std::move(it->second);
    drop_locked(id);
    if (send) platform::emit(PROGRESS_EVENT, std::move(payload));
  }

 private:
  // Integer division: a rate of 30 would give slots of 33 ms. The rate must be from 1 to 1000, or
  // the slot is undefined or zero.
  static constexpr auto kSlot = std::chrono::milliseconds(1000 / PROGRESS_EVENTS_PER_SECOND);

  // The caller holds mutex_. Removes the id from both containers, which must list the same ids,
  // because flush() looks up in the map what it takes from the deque.
  void drop_locked(const std::string& id) {
    if (waiting_.erase(id) > 0) std::erase(order_, id);
  }

  // Sends one waiting report per slot and ends when none is left.
  asio::awaitable<void> flush() {
    for (;;) {
      // Sleeps before the lock is taken, so the mutex is never held across a suspension and
      // later() can keep replacing reports in the meantime.
      co_await runtime::sleep(kSlot);
      std::lock_guard lock(mutex_);
      if (order_.empty()) {
        // Cleared under the same lock that later() takes, so a report added right after this finds
        // the flag down and starts a new task.
        flushing_ = false;
        co_return;
      }
      std::string id = std::move(order_.front());
      order_.pop_front();
      auto it = waiting_.find(id);
      std::string payload = std::move(it->second);
      waiting_.erase(it);
      last_ = Clock::now();
      platform::emit(PROGRESS_EVENT, std::move(payload));
    }
  }

  std::mutex mutex_;
  std::map<std::string, std::string> waiting_;  // progress id → its latest report
  std::deque<std::string> order_;               // the waiting ids, oldest first
  // When a slot was last used, by later() or flush(). Events sent by now() and end() do not count.
  Clock::time_point last_{};
  bool flushing_ = false;
};

// ---- part files in progress ----

struct PartRecords {
  std::mutex mutex;
  std::map<std::uint64_t, fs::path> live;  // record number → file
  // The last number handed out. It is raised before use, so numbering starts at 1.
  std::uint64_t next = 0;

  static PartRecords& shared() {
    // Never deleted, because a PartRecord may still be destroyed late in the program's exit.
    static auto* records = new PartRecords();
    return *records;
  }
};

// Without a data folder there is no place for records on disk; downloads still work and are
// tracked in memory only.
std::optional<fs::path> records_dir() {
  auto data = platform::data_dir();
  if (!data.ok()) return std::nullopt;
  return data.value() / "downloads";
}

// Process 4321 and number 7 give "4321.7". remove_stale_parts() reads both numbers back out of the
// name, so the two must change together.
fs::path record_path(const fs::path& dir, pid_t pid, std::uint64_t number) {
  return dir / (std::to_string(pid) + "." + std::to_string(number));
}

// Records a file being written for as long as it lives; blocking (a small
// file in the data folder), so made on the blocking pool.
class PartRecord {
 public:
  // Enters the file in memory first, then on disk. In that order remove_stale_parts() finds the
  // number among the live ones and does not take a fresh record for one of an earlier process.
  explicit PartRecord(fs::path file) {
    auto& records = PartRecords::shared();
    {
      std::lock_guard lock(records.mutex);
      number_ = ++records.next;
      records.live.emplace(number_, file);
    }
    if (auto dir = records_dir()) {
      std::error_code ec;
      fs::create_directories(*dir, ec);
      record_ = record_path(*dir, ::getpid(), number_);
      Fd fd(::open(record_->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
      // A record that is missing or only partly written must not stay, as it could name a wrong
      // path. The download goes on without it and only loses the cleanup after a crash.
      if (fd.fd < 0 || !write_all(fd.fd, file.native()).ok()) {
        remove_quietly(*record_);
        record_.reset();
      }
    }
  }
  // A copy would remove the record while the file is still being written.
  PartRecord(const PartRecord&) = delete;
  PartRecord& operator=(const PartRecord&) = delete;
  // Removes the traces of the file, not the file itself: whether a part is kept is for the code
  // that fetched it to decide.
  ~PartRecord() {
    auto& records = PartRecords::shared();
    {
      std::lock_guard lock(records.mutex);
      records.live.erase(number_);
    }
    if (record_) remove_quietly(*record_);
  }

 private:
  std::uint64_t number_ = 0;
  std::optional<fs::path> record_;
};

// A part file's name: ".{name}.part".
bool part_name(const fs::path& file) {
  const std::string name = file.filename().native();
  // The leading dot and ".part" make six characters, so more than six means there is a name in
  // between. This is tested before a path read from a record is deleted.
  return name.size() > 6 && name.front() == '.' && name.ends_with(".part");
}

// Whether a process runs: it exists and has not ended (an ended process
// stays a "zombie" until its parent collects it).
bool process_runs(pid_t pid) {
  // Signal 0 delivers nothing and only tests for the process. A refusal for lack of permission
  // still proves that it exists, so only ESRCH counts as gone.
  if (::kill(pid, 0) != 0 && errno == ESRCH) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  // When the state cannot be read the process counts as running, so in doubt its part file is
  // kept.
  if (!std::getline(stat, line)) return true;
  // "{pid} ({name}) {state} ...": the name may hold blanks and brackets.
  auto close = line.rfind(')');
  // In "12 (a b) S 1" the last bracket is at 7 and the state letter at 9, hence the offset of 2. A
  // line too short to hold a state also counts as running.
  return close == std::string::npos || close + 2 >= line.size() || line[close + 2] != 'Z';
}

std::string idle_text() {
  // Rounds up to whole seconds: 1500 ms gives 2, and 60000 ms gives exactly 60.
  auto secs = (idle_limit.load().count() + 999) / 1000;
  return std::to_string(secs) + " 秒没有收到数据";
}

// The failure text of a transfer: its own, or the idle text.
std::string transfer_text(const kavro_base::Error& error) {
  if (error.message() == http::READ_TIMED_OUT) return idle_text();
  return error.chain();
}

}  // namespace

// How long a transfer may go without receiving data, one minute by default. It is copied into a
// request when that starts, so a change applies to later transfers.
std::atomic<std::chrono::milliseconds> idle_limit{std::chrono::milliseconds(60'000)};

// The "total" key is always present and is null while the size is unknown, so the receiver can
// tell that from a size of zero.
std::string progress_json(const DownloadProgress& p) {
  auto out =
      json::Value::object({{"id", p.id}, {"received", p.received}, {"total", json::Value()}});
  if (p.total) out["total"] = json::Value(*p.total);
  return json::write(out);
}

// ---- names ------------------------------------------------------------------------

bool is_web_url(std::string_view url) {
  // Only the two web schemes pass. This matters in open_external(), where the address goes to the
  // desktop, which would also act on "file:" and other schemes.
  if (!text::starts_with_ignore_case(url, "http://") &&
      !text::starts_with_ignore_case(url, "https://"))
    return false;
  // Checks the whole address, not only its start: a control character or a double quote anywhere
  // refuses it.
  for (char32_t c : text::decode(url))
    if (is_control(c) || c == U'"') return false;
  return true;
}

// Judges by the name alone and by its last extension, ignoring case: "Setup.TAR.SH" counts because
// of "sh". A name without an extension is left to the content check in is_runnable_file().
bool is_runnable(std::string_view name) {
  auto dot = extension_dot(name);
  if (dot == std::string_view::npos) return false;
  std::string ext = text::ascii_lower(name.substr(dot + 1));
  for (auto r : kRunnable)
    if (ext == r) return true;
  // Shared libraries with a version ("libx.so.1") and AppImages with one.
  std::string lower = text::ascii_lower(name);
  // In "libx.so.1" the last extension is "1", which the list above cannot catch, so the marker is
  // searched for inside the name.
  return lower.find(".so.") != std::string::npos || lower.find(".appimage.") != std::string::npos;
}

// Adds a look at the first bytes, since Linux runs scripts and programs whatever they are called.
bool is_runnable_file(const fs::path& file) {
  if (is_runnable(file.filename().native())) return true;
  Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.fd < 0) return false;
  char head[4] = {};
  ssize_t n = ::read(fd.fd, head, sizeof head);
  // The count is tested so that a file of one byte or none is judged only by what was really read.
  if (n >= 2 && head[0] == '#' && head[1] == '!') return true;
  // The literal is split in two because E is a hex digit: written in one piece, the escape would
  // swallow it and no longer mean 0x7F.
  return n == 4 && std::string_view(head, 4) == "\x7F"
                                                 "ELF";
}

// Turns any suggested name into one that can be stored in a single folder. "C:\docs\a:b?.txt"
// first loses everything up to the last separator, of either kind, and then becomes "a_b_.txt".
std::string sanitize_filename(std::string_view name) {
  auto slash = name.find_last_of("/\\");
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  std::u32string chars = text::decode(name);
  for (auto& c : chars)
    if (is_control(c) || std::u32string_view(U"\"*:<>?|").find(c) != std::u32string_view::npos)
      c = U'_';
  std::string cleaned = text::encode(chars);
  // Blanks are trimmed again after the dots, because removing a dot can expose a blank: ". name."
  // becomes " name" and then "name".
  std::string out(text::trim(trim_dots(text::trim(cleaned))));
  // Names such as ".." or "docs/" have nothing left at this point, and an empty name would mean
  // the folder itself.
  if (out.empty()) return "download";
  // Only the part before the first dot counts for a device name, so "con.tar.gz" becomes
  // "_con.tar.gz".
  std::string first = text::ascii_lower(out.substr(0, out.find('.')));
  for (auto reserved : kReservedNames)
    if (text::equals_ignore_case(first, reserved)) {
      out = "_" + out;
      break;
    }
  // Runs last, as the underscore put in front may push the name over the limit.
  return fit(std::move(out));
}

// Finds a name that is free at this moment: "a.pdf", then "a (1).pdf", "a (2).pdf" and so on. It
// reserves nothing, so settle_unique() still has to claim the result.
fs::path unique_path(const fs::path& folder, std::string_view name) {
  fs::path first = folder / std::string(name);
  if (!entry_exists(first)) return first;
  auto dot = extension_dot(name);
  // Without an extension dot is npos, and substr then returns the whole name as the stem.
  std::string_view stem = name.substr(0, dot);
  std::string_view ext = dot == std::string_view::npos ? std::string_view() : name.substr(dot);
  for (std::uint64_t n = 1;; ++n) {
    fs::path candidate =
        folder / (std::string(stem) + " (" + std::to_string(n) + ")" + std::string(ext));
    if (!entry_exists(candidate)) return candidate;
  }
}

// "report.pdf" may become ".report.pdf.4321.7.part". The leading dot hides it, and lying in the
// target's folder keeps the later rename within one file system, where it is a single step.
// part_name() depends on this form.
fs::path part_path(const fs::path& folder, std::string_view name) {
  std::uint64_t n = g_part_counter.fetch_add(1) + 1;
  return folder / ("." + std::string(name) + "." + std::to_string(::getpid()) + "." +
                   std::to_string(n) + ".part");
}

// ---- transfers ----------------------------------------------------------------------

asio::awaitable<Result<void>> fetch_with_progress(std::string url, fs::path file,
                                                  Progress progress) {
  http::Request request;
  request.url = std::move(url);
  // Limits the wait for data and not the total time, so a large file may take as long as it needs
  // while bytes keep coming.
  request.read_timeout = idle_limit.load();
  http::Transfer transfer = http::shared().start(std::move(request));
  // The response head is awaited before the file is created, so a refused or failed request does
  // not leave an empty file behind.
  auto head = co_await transfer.head();
  if (!head.ok()) co_return fail("下载失败：" + transfer_text(head.error()));
  int status = head.value().status;
  if (status < 200 || status > 299) co_return fail("下载失败 (" + std::to_string(status) + ")");
  std::optional<std::uint64_t> total = content_length(head.value());

  // The file is recorded from before its creation until this ends.
  struct Opened {
    // Shared, because jobs on the blocking pool use the descriptor too: it stays open until the
    // last holder is done.
    std::shared_ptr<Fd> fd;
    std::shared_ptr<PartRecord> record;
  };
  auto open = [file]() -> Result<Opened> {
    // The record comes first. If the program dies between the two steps, the record names a file
    // that does not exist, which is harmless; the other way round a part file would be left that
    // nothing knows of.
    auto record = std::make_shared<PartRecord>(file);
    auto fd = std::make_shared<Fd>(
        ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666));
    if (fd->fd < 0) return fail(os_error_text(errno));
    return Opened{std::move(fd), std::move(record)};
  };
  auto opened = co_await runtime::spawn_blocking(std::move(open));
  if (!opened.ok()) co_return fail("无法写入文件：" + opened.error().chain());
  std::shared_ptr<Fd> out = opened.value().fd;
  std::shared_ptr<PartRecord> record = opened.value().record;

  std::uint64_t received = 0, reported = 0;
  // One percent of the total, but at least one byte: 10,000,000 bytes give steps of 100,000, while
  // 50 bytes would round down to 0. With an unknown total each piece is reported.
  std::uint64_t step = total ? std::max<std::uint64_t>(*total / 100, 1) : 1;
  auto last = Clock::now();
  // The report of zero bytes shows the download before any data arrives.
  progress(0, total);
  for (;;) {
    auto piece = co_await transfer.read(kChunk);
    if (!piece.ok()) co_return fail("下载中断：" + transfer_text(piece.error()));
    // A successful read without a value marks the end of the body; an empty piece is merely
    // skipped.
    if (!piece.value()) break;
    std::string bytes = std::move(*piece.value());
    if (bytes.empty()) continue;
    // Read here because the bytes are moved into the write job on the next line.
    std::size_t length = bytes.size();
    auto write = [out, bytes = std::move(bytes)] { return write_all(out->fd, bytes); };
    // Awaited before the next read, so pieces reach the file in order and only one write uses the
    // descriptor at a time.
    auto written = co_await runtime::spawn_blocking(std::move(write));
    if (!written.ok()) co_return fail("无法写入文件：" + written.error().chain());
    received += length;
    auto now = Clock::now();
    if (received - reported >= step || now - last >= kReportEvery) {
      reported = received;
      last = now;
      progress(received, total);
    }
  }
  // Sent regardless of the step and the time, so the last report carries the full count.
  progress(received, total);
  // Closed explicitly, since some file systems report a failed write only at this point, and a
  // destructor could not pass that on. It has to succeed before the caller renames the file.
  auto finish = [out] { return out->close(); };
  auto closed = co_await runtime::spawn_blocking(std::move(finish));
  if (!closed.ok()) co_return fail("无法写入文件：" + closed.error().chain());
  co_return Result<void>();
}

// The same transfer without reports. A partial file stays behind on failure, so the caller has to
// remove it.
asio::awaitable<Result<void>> fetch_to(std::string url, fs::path file) {
  Progress none = [](std::uint64_t, std::optional<std::uint64_t>) {};
  co_return co_await fetch_with_progress(std::move(url), std::move(file), std::move(none));
}

asio::awaitable<Result<fs::path>> fetch_part(std::string url, fs::path folder, std::string name,
                                             std::optional<std::string> progress_id) {
  // Fetches into a fresh part file in the target folder. On success the caller owns that file and
  // must move or remove it; on failure it is already gone.
  std::string address(text::trim(url));
  if (!is_web_url(address)) co_return fail("文件链接不对");
  fs::path part = part_path(folder, name);
  // Held by a shared pointer so that copies of the callback share one flag.
  auto first = std::make_shared<std::atomic<bool>>(true);
  Progress progress = [progress_id, first](std::uint64_t received,
                                           std::optional<std::uint64_t> total) {
    if (!progress_id) return;
    std::string payload = progress_json({*progress_id, received, total});
    // exchange() returns true only on the first call, so the first report goes out at once and the
    // following ones are spaced out.
    if (first->exchange(false))
      ProgressEvents::shared().now(*progress_id, std::move(payload));
    else
      ProgressEvents::shared().later(*progress_id, std::move(payload));
  };
  auto fetched = co_await fetch_with_progress(std::move(address), part, std::move(progress));
  // Done before the result is returned, so a final report still waiting goes out ahead of the
  // command's answer, and none is left over after a failure.
  if (progress_id) ProgressEvents::shared().end(*progress_id, fetched.ok());
  if (!fetched.ok()) {
    remove_quietly(part);
    logger::warn("download", "failed: " + fetched.error().chain());
    co_return fetched.release_error();
  }
  co_return part;
}

// Moves the finished part over the target, replacing a file that is there. The rename is a single
// step, so other programs see either the old file or the complete new one.
Result<std::string> settle(const fs::path& part, const fs::path& target) {
  if (::rename(part.c_str(), target.c_str()) != 0) {
    // Saved at once, because the removal below may overwrite errno.
    int error = errno;
    remove_quietly(part);
    return fail("无法保存文件：" + os_error_text(error));
  }
  return local_files::display_path(target);
}

// Combines the search for a free name with a claim that cannot overwrite. On every way out the
// part file is gone: moved on success, removed on failure.
Result<fs::path> settle_unique(const fs::path& part, const fs::path& folder,
                               std::string_view name) {
  // Another program may take the name between the search and the claim; then the search simply
  // starts again.
  for (int attempt = 0; attempt < kMaxClaims; ++attempt) {
    fs::path target = unique_path(folder, name);
    auto taken = claim(part, target);
    if (!taken.ok()) {
      remove_quietly(part);
      return fail("无法保存文件：" + taken.error().chain());
    }
    if (taken.value()) return target;
  }
  remove_quietly(part);
  return fail("无法保存文件：" + os_error_text(EEXIST));
}

// ---- part files in progress ----------------------------------------------------

std::vector<fs::path> parts_in_progress() {
  // Returns a copy made under the lock, so the caller can go through it while downloads start and
  // end.
  auto& records = PartRecords::shared();
  std::lock_guard lock(records.mutex);
  std::vector<fs::path> out;
  for (const auto& [number, file] : records.live) out.push_back(file);
  return out;
}

void remove_parts_in_progress() {
  auto& records = PartRecords::shared();
  // Held for the whole sweep, so no download can register halfway through. Transfers are not
  // stopped here; when their records are destroyed later, they find nothing left to remove.
  std::lock_guard lock(records.mutex);
  auto dir = records_dir();
  for (const auto& [number, file] : records.live) {
    remove_quietly(file);
    if (dir) remove_quietly(record_path(*dir, ::getpid(), number));
  }
  records.live.clear();
}

// Cleans up after processes that ended without finishing their downloads. It goes through the
// records on disk and touches only part files that these name.
void remove_stale_parts() {
  auto dir = records_dir();
  if (!dir) return;
  std::error_code ec;
  fs::directory_iterator it(*dir, ec);
  // A missing folder sets ec, so the loop does not run; an error while advancing ends it as well.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    // "{process id}.{number}"
    const std::string name = it->path().filename().native();
    auto dot = name.find('.');
    if (dot == std::string::npos) continue;
    pid_t pid = 0;
    std::uint64_t number = 0;
    auto [pid_end, pid_ec] = std::from_chars(name.data(), name.data() + dot, pid);
    // The whole text before the dot must be a number, so "12a.3" is skipped. Ids of zero or less
    // are refused because kill() gives them another meaning, such as a whole process group.
    if (pid_ec != std::errc() || pid_end != name.data() + dot || pid <= 0) continue;
    auto [n_end, n_ec] = std::from_chars(name.data() + dot + 1, name.data() + name.size(), number);
    if (n_ec != std::errc() || n_end != name.data() + name.size()) continue;
    bool stale;
    // The system reuses process ids, so a record with our own id may be left over from an earlier
    // run. The numbers in the live map tell the two apart.
    if (pid == ::getpid()) {
      // An earlier process with this id: stale unless this one wrote it.
      auto& records = PartRecords::shared();
      std::lock_guard lock(records.mutex);
      stale = !records.live.contains(number);
    } else {
      stale = !process_runs(pid);
    }
    if (!stale) continue;
    std::string text;
    {
      Fd fd(::open(it->path().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
      char buf[4096];
      ssize_t n;
      while (fd.fd >= 0 && (n = ::read(fd.fd, buf, sizeof buf)) > 0)
        text.append(buf, static_cast<std::size_t>(n));
    }
    fs::path part(text);
    struct stat st;
    // Deletes only what looks like one of our part files: an absolute path, the part name form,
    // and a regular file rather than a link or a folder. If the process ended before creating the
    // file, lstat fails and only the record goes.
    if (part.is_absolute() && part_name(part) && ::lstat(part.c_str(), &st) == 0 &&
        S_ISREG(st.st_mode)) {
      logger::info("download", "removing the part file of an ended process: " +
                                   local_files::display_path(part));
      remove_quietly(part);
    }
    // Removed even when no file was deleted, or the same record would be looked at on each run.
    remove_quietly(it->path());
  }
}

// ---- dialogs and opening --------------------------------------------------------

namespace {

// Where save dialogs start: the desktop's Downloads folder. A desktop without
// user folders set up names none, and a dialog given a bare name would open
// the folder the program was started from: then ~/Downloads when it exists,
// else the home folder.
std::optional<fs::path> save_folder() {
  std::error_code ec;
  if (auto named = platform::downloads_dir(); named && fs::is_directory(*named, ec)) return named;
  auto home = platform::home_dir();
  if (!home) return std::nullopt;
  if (fs::is_directory(*home / "Downloads", ec)) return *home / "Downloads";
  return home;
}

// A save dialog's default: the suggested name in the folder it starts in.
std::string in_save_folder(const std::string& name) {
  // Without any folder the bare name is used, and the dialog picks where to start.
  auto folder = save_folder();
  return folder ? (*folder / name).string() : name;
}

}  // namespace

asio::awaitable<Result<std::optional<fs::path>>> save_dialog(std::string suggested) {
  auto dot = extension_dot(suggested);
  // Taken without its dot, as it serves both as the filter and to complete the chosen name below.
  std::string ext = dot == std::string::npos ? std::string() : suggested.substr(dot + 1);
  platform::FileDialog dialog;
  dialog.parent = "main";
  dialog.title = "另存为";
  dialog.save = true;
  dialog.default_path = in_save_folder(suggested);
  if (!ext.empty()) {
    // The filter's label: "report.pdf" gives the label "PDF" for the extension "pdf". Only ASCII
    // letters are changed, so other text stays intact.
    std::string upper = ext;
    for (auto& c : upper)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    dialog.filters.push_back({upper, {ext}});
  }
  auto pending = dialog::ask(std::move(dialog));
  auto answer = co_await std::move(pending);
  // No answer at all means that the dialog failed. An empty list means that the user closed it,
  // which is passed on as nullopt and not as an error.
  if (!answer) co_return fail("选择保存位置失败");
  if (answer->empty()) co_return std::optional<fs::path>();
  fs::path chosen = answer->front();
  if (!chosen.is_absolute() || !chosen.has_filename())
    co_return fail("选择保存位置失败：不是本地路径：" + answer->front());
  // A name typed without an extension gets the suggested one: "notes" becomes "notes.pdf", while
  // "notes.txt" stays as typed.
  if (!ext.empty() && extension_dot(chosen.filename().native()) == std::string::npos)
    chosen += "." + ext;
  co_return std::optional<fs::path>(std::move(chosen));
}

Result<void> reveal_in_folder(std::string_view path) {
  auto shown = platform::show_in_file_manager(fs::path(std::string(path)));
  if (!shown.ok()) return fail("无法打开文件夹：" + shown.error().chain());
  return {};
}

Result<void> open_path(const fs::path& path) {
  struct stat st;
  // Tested here so that a missing file gives a clear error from the system instead of whatever the
  // desktop's opener would say.
  if (::stat(path.c_str(), &st) != 0) return fail("无法打开：" + os_error_text(errno));
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  std::string uri = "file://";
  for (const auto& piece : absolute.relative_path()) {
    uri += '/';
    uri += text::percent_encode(piece.native());
  }
  auto opened = platform::open_uri(uri);
  if (!opened.ok()) return fail("无法打开：" + opened.error().chain());
  return {};
}

// Reads the file name that comes with an uploaded body. Header values are limited to ASCII, so the
// name travels percent-encoded: "r%C3%A9sum%C3%A9.pdf" gives "résumé.pdf".
Result<std::string> filename_header(const platform::Headers& headers) {
  const std::string* value = nullptr;
  for (const auto& [name, v] : headers)
    if (text::equals_ignore_case(name, "x-filename")) {
      value = &v;
      break;
    }
  if (!value) return fail("保存失败：没有文件名");
  // A byte outside printable ASCII, blank and tab shows that the name was not encoded as expected,
  // so it is refused and not guessed at.
  for (unsigned char c : *value)
    if (!(c == ' ' || c == '\t' || (c >= 0x21 && c <= 0x7E))) return fail("保存失败：没有文件名");
  std::string decoded = text::percent_decode(*value);
  if (!text::is_valid_utf8(decoded)) return fail("保存失败：没有文件名");
  // Cleaned after decoding, since an encoded separator appears only then: "a%2Fb.txt" gives
  // "b.txt".
  return sanitize_filename(decoded);
}

// Writes beside the target and renames at the end, so a failure halfway leaves an existing file
// untouched.
Result<void> write_into_place(std::string_view bytes, const fs::path& target) {
  fs::path temp = part_path(target.parent_path(), target.filename().native());
  // O_EXCL makes the open fail if the temporary name exists, so the later cleanup can only remove
  // a file created here.
  Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666));
  if (fd.fd < 0) return fail("保存失败：" + os_error_text(errno));
  // A file saved over keeps its permissions.
  struct stat st;
  // The rename puts a new file in place of the old one, so its mode has to be copied beforehand.
  // 07777 keeps the permission bits and drops the file type.
  if (::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::fchmod(fd.fd, st.st_mode & 07777);
  auto written = write_all(fd.fd, bytes);
  // Each step runs only if the one before it succeeded, and the close comes before the rename, so
  // bytes that failed to reach the file never replace the target.
  if (written.ok()) written = fd.close();
  if (written.ok() && ::rename(temp.c_str(), target.c_str()) != 0)
    written = fail(os_error_text(errno));
  if (!written.ok()) {
    remove_quietly(temp);
    return fail("保存失败：" + written.error().chain());
  }
  return {};
}

// ---- commands -----------------------------------------------------------------------

asio::awaitable<Result<std::string>> download_to_path(std::string url, std::string path,
                                                      std::optional<std::string> progress_id) {
  // Saves to exactly the given path, replacing a file there.
  fs::path target(path);
  std::string name = target.filename().native();
  if (!target.has_parent_path() || name.empty() || name == "." || name == "..")
    co_return fail("保存位置不对");
  // Only the part file's name is made valid UTF-8; the target keeps the bytes it was given.
  auto fetched = co_await fetch_part(std::move(url), target.parent_path(),
                                     text::to_valid_utf8(name), std::move(progress_id));
  if (!fetched.ok()) co_return fetched.release_error();
  co_return settle(fetched.value(), target);
}

// Saves under a cleaned name without ever replacing a file; the path actually used is returned.
asio::awaitable<Result<std::string>> download_into_folder(std::string url, std::string dir,
                                                          std::string filename, std::string suffix,
                                                          std::optional<std::string> progress_id) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) co_return fail("文件夹不存在");
  std::string name = sanitize_filename(filename);
  auto fetched = co_await fetch_part(std::move(url), dir, name, std::move(progress_id));
  if (!fetched.ok()) co_return fetched.release_error();
  fs::path part = fetched.value();
  // The name itself when it is free; else the name marked with the suffix.
  auto taken = claim(part, fs::path(dir) / name);
  if (!taken.ok()) {
    remove_quietly(part);
    co_return fail("无法保存文件：" + taken.error().chain());
  }
  if (taken.value()) co_return local_files::display_path(fs::path(dir) / name);
  auto dot = extension_dot(name);
  std::string kept;
  // Only ASCII letters, digits and hyphens of the suffix are kept, so it cannot add a separator or
  // a second extension.
  for (char c : suffix)
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-')
      kept.push_back(c);
  // "a.pdf" with the suffix "x1" becomes "a-x1.pdf"; if that is taken as well, settle_unique()
  // goes on to "a-x1 (1).pdf".
  std::string marked = name.substr(0, dot) + "-" + kept +
                       (dot == std::string::npos ? std::string() : name.substr(dot));
  // Fitted again, because the suffix made the name longer.
  auto target = settle_unique(part, dir, fit(marked));
  if (!target.ok()) co_return target.release_error();
  co_return local_files::display_path(target.value());
}

asio::awaitable<Result<std::optional<std::string>>> save_text_as(
    std::string filename, std::string content, std::string filter_name,
    std::vector<std::string> extensions) {
  platform::FileDialog dialog;
  dialog.parent = "main";
  dialog.title = "另存为";
  dialog.save = true;
  dialog.default_path = in_save_folder(filename);
  if (!extensions.empty()) dialog.filters.push_back({filter_name, extensions});
  auto pending = dialog::ask(std::move(dialog));
  auto answer = co_await std::move(pending);
  if (!answer) co_return fail("保存失败");
  // The user closed the dialog: nothing is written and the caller gets null.
  if (answer->empty()) co_return std::optional<std::string>();
  fs::path chosen = answer->front();
  if (!chosen.is_absolute() || !chosen.has_filename())
    co_return fail("保存失败：不是本地路径：" + answer->front());
  // The content is moved to avoid a copy, while the path is copied because it is needed again for
  // the answer.
  auto write = [chosen, content = std::move(content)] { return write_into_place(content, chosen); };
  auto written = co_await runtime::spawn_blocking(std::move(write));
  if (!written.ok()) co_return written.release_error();
  co_return std::optional<std::string>(local_files::display_path(chosen));
}

namespace {

// Moves a body that waits in a temporary file to `target`; a file saved
// over keeps its permissions.
Result<void> move_into_place(const platform::RawBody& body, const fs::path& target) {
  struct stat st;
  // Looked up before the move, which replaces the old file and its mode with it. The mode in st is
  // used only when this is true.
  bool existed = ::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  auto moved = body.save_to(target);
  if (!moved.ok()) return fail("保存失败：" + moved.error().chain());
  if (existed) ::chmod(target.c_str(), st.st_mode & 07777);
  return {};
}

}  // namespace

// Saves a body sent along with the command. The body and its name are checked before the dialog
// opens, so the user is not asked for a place in vain.
asio::awaitable<Result<std::optional<std::string>>> save_file_as(
    std::optional<platform::RawBody> body, platform::Headers headers) {
  if (!body) co_return fail("保存失败：没有文件内容");
  auto name = CO_TRY(filename_header(headers));
  auto pending = save_dialog(std::move(name));
  auto answer = co_await std::move(pending);
  auto chosen = CO_TRY(std::move(answer));
  if (!chosen) co_return std::optional<std::string>();
  fs::path target = *chosen;
  auto write = [saved = std::move(*body), target] {
    // A small or in-memory body is available as bytes and is written out; otherwise it already
    // lies in a file, which is moved without loading it.
    if (const auto* bytes = saved.bytes()) return write_into_place(*bytes, target);
    return move_into_place(saved, target);
  };
  auto written = co_await runtime::spawn_blocking(std::move(write));
  if (!written.ok()) co_return written.release_error();
  co_return std::optional<std::string>(local_files::display_path(target));
}

// Only asks for a place; nothing is created or reserved there.
asio::awaitable<Result<std::optional<std::string>>> pick_save_path(std::string filename) {
  auto pending = save_dialog(std::move(filename));
  auto answer = co_await std::move(pending);
  auto chosen = CO_TRY(std::move(answer));
  if (!chosen) co_return std::optional<std::string>();
  co_return std::optional<std::string>(local_files::display_path(*chosen));
}

asio::awaitable<Result<void>> open_external(std::string url) {
  std::string address(text::trim(url));
  if (!is_web_url(address)) co_return fail("只能打开网页链接");
  // Opening may have to wait for the desktop, so it runs on the blocking pool.
  auto open = [address] { return platform::open_uri(address); };
  auto opened = co_await runtime::spawn_blocking(std::move(open));
  if (!opened.ok()) co_return fail("无法打开：" + opened.error().chain());
  co_return Result<void>();
}

// Downloads a file into the cache and opens it with the desktop's program for it. The returned
// path is the same whether the file was opened or only shown in its folder.
asio::awaitable<Result<std::string>> open_remote_file(std::string url, std::string filename) {
  std::string address(text::trim(url));
  if (!is_web_url(address)) co_return fail("文件链接不对");
  auto cache = platform::cache_dir();
  if (!cache.ok()) co_return fail("找不到缓存目录：" + cache.error().chain());
  fs::path folder = cache.value() / "opened";
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) co_return fail("无法创建缓存目录：" + os_error_text(ec.value()));
  std::string name = sanitize_filename(filename);
  fs::path part = part_path(folder, name);
  auto fetched = co_await fetch_to(address, part);
  if (!fetched.ok()) {
    // fetch_to() leaves a partial file behind, so it is removed here.
    remove_quietly(part);
    logger::warn("open", "fetch failed: " + fetched.error().chain());
    co_return fetched.release_error();
  }
  // A numbered name is used when needed, so a file opened earlier, which may still be in use, is
  // not replaced.
  auto target = CO_TRY(settle_unique(part, folder, name));
  std::string shown = local_files::display_path(target);
  // Nothing that the desktop could run is opened: it is shown in its folder.
  auto open = [target, shown]() -> Result<void> {
    // Tested on the finished file, because the content counts as well as the name.
    if (is_runnable_file(target)) return reveal_in_folder(shown);
    return open_path(target);
  };
  auto opened = co_await runtime::spawn_blocking(std::move(open));
  if (!opened.ok()) co_return opened.release_error();
  co_return shown;
}

asio::awaitable<Result<void>> open_folder(std::string path) {
  std::error_code ec;
  // Makes sure that the path is a folder, since open_path() would open a file just as well.
  if (!fs::is_directory(path, ec)) co_return fail("文件夹不存在");
  auto open = [path] { return open_path(path); };
  co_return co_await runtime::spawn_blocking(std::move(open));
}

// Connects the command names that the page uses to the functions above. The handlers take the call
// by value, so its arguments stay alive while a handler is suspended.
void install_commands() {
  using Out = Result<json::Value>;
  using dispatch::Call;
  dispatch::implement("download_to_path",
                      dispatch::TaskHandler([](Call call) -> asio::awaitable<Out> {
                        // Without a "progressId" the download runs the same way but sends no
                        // progress events.
                        auto pending = download_to_path(arg(call, "url"), arg(call, "path"),
                                                        call.string_arg("progressId"));
                        auto done = co_await std::move(pending);
                        co_return as_json(std::move(done));
                      }));
  dispatch::implement("download_into_folder",
                      dispatch::TaskHandler([](Call call) -> asio::awaitable<Out> {
                        auto pending = download_into_folder(
                            arg(call, "url"), arg(call, "dir"), arg(call, "filename"),
                            arg(call, "suffix"), call.string_arg("progressId"));
                        auto done = co_await std::move(pending);
                        co_return as_json(std::move(done));
                      }));
  dispatch::implement("save_text_as", dispatch::TaskHandler([](Call call) -> asio::awaitable<Out> {
                        // Entries that are not strings are skipped, and a missing list leaves the
                        // dialog without a filter.
                        std::vector<std::string> extensions;
                        if (const auto* list = call.arg("extensions"); list && list->is_array())
                          for (const auto& e : *list->as_array())
                            if (e.is_string()) extensions.push_back(*e.as_string());
                        auto pending =
                            save_text_as(arg(call, "filename"), arg(call, "content"),
                                         arg(call, "filterName"), std::move(extensions));
                        auto done = co_await std::move(pending);
                        co_return as_json(std::move(done));
                      }));
  dispatch::implement("save_file_as", dispatch::TaskHandler([](Call call) -> asio::awaitable<Out> {
                        // The body and headers are moved, as a body can be large and the call is
                        // not used afterwards.
                        auto pending = save_file_as(std::move(call.body), std::move(call.headers));
                        auto done = co_await std::move(pending);
                        co_return as_json(std::move(done));
                      }));
  dispatch::implement("pick_save_path",
                      dispatch::TaskHandler([](Call call) -> asio::awaitable<Out> {
                        auto pending = pick_save_path(arg(call, "filename"));
                        auto done = co_await std::move(pending);
                        co_return as_json(std::move(done));
                      }));
  dispatch::implement("open_external", dispatch::TaskHandler([](Call call) -> asio::awaitable<Out> {
                        auto pending = open_external(arg(call, "url"));
                        auto done = co_await std::move(pending);
                        co_return as_json(std::move(done));
                      }));
  dispatch::implement("open_remote_file",
                      dispatch::TaskHandler([](Call call) -> asio::awaitable<Out> {
                        auto pending = open_remote_file(arg(call, "url"), arg(call, "filename"));
                        auto done = co_await std::move(pending);
                        co_return as_json(std::move(done));
                      }));
  dispatch::implement("open_folder", dispatch::TaskHandler([](Call call) -> asio::awaitable<Out> {
                        auto pending = open_folder(arg(call, "path"));
                        auto done = co_await std::move(pending);
                        co_return as_json(std::move(done));
                      }));
  dispatch::implement("reveal_in_folder",
                      dispatch::TaskHandler([](Call call) -> asio::awaitable<Out> {
                        auto path = arg(call, "path");
                        // reveal_in_folder() is an ordinary blocking function, so the handler
                        // itself moves it to the blocking pool.
                        auto reveal = [path] { return reveal_in_folder(path); };
                        auto done = co_await runtime::spawn_blocking(std::move(reveal));
                        co_return as_json(std::move(done));
                      }));
}

}  // namespace kavro_desktop::download
