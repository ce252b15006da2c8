#include "kavro_render/ffmpeg.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <future>
#include <limits>
#include <map>
#include <mutex>
#include <thread>

#include "kavro_base/log.h"
#include "kavro_base/text.h"
#include "kavro_render/ffmpeg_versions.h"

namespace kavro_render::ffmpeg {

using kavro_base::Error;
using kavro_base::Result;
namespace log = kavro_base::log;

namespace {

constexpr std::string_view TARGET = "render-core";
constexpr std::size_t TAIL_LINES = 30;

// Reads a pipe line by line through an 8 KiB buffer.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}

  // The next line without its line feed; nothing at end of stream or on a
  // read error.
  std::optional<std::string> next() {
    while (true) {
      auto nl = std::find(buf_.begin() + static_cast<long>(pos_), buf_.end(), '\n');
      if (nl != buf_.end()) {
        std::string line(buf_.begin() + static_cast<long>(pos_), nl);
        pos_ = static_cast<std::size_t>(nl - buf_.begin()) + 1;
        return line;
      }
      if (eof_) {
        if (pos_ < buf_.size()) {
          std::string line(buf_.begin() + static_cast<long>(pos_), buf_.end());
          pos_ = buf_.size();
          return line;
        }
        return std::nullopt;
      }
      buf_.erase(buf_.begin(), buf_.begin() + static_cast<long>(pos_));
      pos_ = 0;
      char chunk[8192];
      ssize_t n;
      do {
        n = ::read(fd_, chunk, sizeof chunk);
      } while (n < 0 && errno == EINTR);
      if (n <= 0) {
        eof_ = true;
        continue;
      }
      buf_.insert(buf_.end(), chunk, chunk + n);
      // A line that never ends is cut rather than held without limit.
      if (buf_.size() > (1u << 20) && std::find(buf_.begin(), buf_.end(), '\n') == buf_.end()) {
        std::string line(buf_.begin(), buf_.end());
        buf_.clear();
        return line;
      }
    }
  }

 private:
  int fd_;
  std::vector<char> buf_;
  std::size_t pos_ = 0;
  bool eof_ = false;
};

std::string valid_utf8(std::string_view s) {
  return kavro_base::text::to_valid_utf8(s);
}

std::string_view trim_ascii_end(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' ||
                        s.back() == '\n' || s.back() == '\f' || s.back() == '\v'))
    s.remove_suffix(1);
  return s;
}

std::optional<std::int64_t> parse_i64(std::string_view s) {
  if (s.empty()) return std::nullopt;
  bool neg = false;
  if (s.front() == '+' || s.front() == '-') {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || s.front() == '+' || s.front() == '-') return std::nullopt;
  // Parse as negative when needed so that the smallest value fits.
  std::string text = neg ? "-" + std::string(s) : std::string(s);
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

std::string join(const std::deque<std::string>& lines, std::size_t last_n) {
  std::size_t start = lines.size() > last_n ? lines.size() - last_n : 0;
  std::string out;
  for (std::size_t i = start; i < lines.size(); ++i) {
    if (i > start) out += " | ";
    out += lines[i];
  }
  return out;
}

// The lines of a text, without their line feeds, empty lines skipped and
// trailing white space removed.
std::vector<std::string> text_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto nl = text.find('\n', pos);
    auto line = trim_ascii_end(
        text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos));
    if (!line.empty()) lines.emplace_back(line);
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return lines;
}

// A line without the tags ffmpeg's parts put before it
// ("[in#0 @ 0x55d0c3a0] ...", "[aost#0:1/aac @ 0x...] ..."; from 8.0 on a
// part may add its own after its owner's: "[vost#0:0/h263 @ 0x...]
// [enc:h263 @ 0x...] ...").
std::string_view untagged(std::string_view line) {
  while (line.starts_with('[')) {
    const auto close = line.find("] ");
    if (close == std::string_view::npos || line.substr(0, close).find(" @ 0x") == line.npos)
      return line;
    line.remove_prefix(close + 2);
  }
  return line;
}

// What a run said on its standard error, in the words ffmpeg 5 uses: later
// versions (6 and on) end a failure with lines of each of their parts
// winding down, which say nothing of the cause, note options they will drop
// on every run, and say an input they cannot open in two lines ("Error
// opening input: {why}", then "Error opening input file {path}.") and once
// more in a summary. Those lines are dropped, and the two lines of an input
// are said as ffmpeg 5 says them: "{path}: {why}".
std::deque<std::string> as_said(const std::deque<std::string>& lines) {
  constexpr std::string_view OPENING = "Error opening input: ", PATH = "Error opening input file ";
  const auto winding_down = versions::winding_down();
  std::deque<std::string> out;
  std::optional<std::string> why;  // an input's, until its path follows
  for (const auto& l : lines) {
    const auto line = untagged(l);
    if (line.starts_with(OPENING)) {
      why = std::string(line.substr(OPENING.size()));
      continue;
    }
    if (why && line.starts_with(PATH) && line.ends_with('.')) {
      out.push_back(
          fmt::format("{}: {}", line.substr(PATH.size(), line.size() - PATH.size() - 1), *why));
      why.reset();
      continue;
    }
    if (why) out.push_back(fmt::format("{}{}", OPENING, *std::exchange(why, std::nullopt)));
    const bool note = line.starts_with('-') && line.find(" is deprecated, use ") != line.npos;
    if (!note && std::none_of(winding_down.begin(), winding_down.end(),
                              [&](std::string_view w) { return line.starts_with(w); }))
      out.push_back(l);
  }
  if (why) out.push_back(fmt::format("{}{}", OPENING, *why));
  return out;
}

// The last eight lines of what a failed run said (`as_said`), after the
// line that says its cause (`versions::says_cause`) when that one lies above
// them: the wind-down lines of later versions, or an encoder's summary,
// would push it out of sight.
std::string failure_text(const std::deque<std::string>& tail,
                         const std::optional<std::string>& cause) {
  const auto said = as_said(tail);
  auto text = join(said, 8);
  if (!cause) return text;
  const auto shown = said.size() > 8 ? said.end() - 8 : said.begin();
  if (std::find(shown, said.end(), *cause) != said.end()) return text;
  return text.empty() ? *cause : fmt::format("{} | {}", *cause, text);
}

std::string join_args(const std::vector<std::string>& args) {
  std::string out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i) out += ' ';
    out += args[i];
  }
  return out;
}

}  // namespace

std::string input_arg(const std::string& media) {
  std::error_code ec;
  auto abs = std::filesystem::absolute(media, ec);
  return ec ? media : abs.string();
}

Result<void> write_all(Stdin& in, std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(in.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      return Error("管道写入：" + kavro_base::os_error_text(e));
    }
    if (n == 0) return Error("管道写入：failed to write whole buffer");
    done += static_cast<std::size_t>(n);
  }
  return {};
}

Result<void> write_all(Stdin& in, std::string_view bytes) {
  return write_all(in, std::span<const std::uint8_t>(
                           reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

namespace {

// How the errors of an ffmpeg that cannot start or cannot run begin
// (`program_error` knows them by it).
constexpr std::string_view START_FAILED = "启动 ffmpeg 失败：";
constexpr std::string_view RUN_FAILED = "ffmpeg 无法运行：";

// Failures of the system rather than of a file or of the program: as ffmpeg
// ends what it says of an input it could not read ("{path}: {the system's
// words}") and as a start fails, in a few words.
struct SystemFault {
  int code;
  std::string_view says;  // the system's English, as ffmpeg prints it
  std::string_view words;
};
constexpr SystemFault SYSTEM_FAULTS[] = {
    {EIO, "Input/output error", "读取出错（磁盘或网络连接断开？）"},
    {EMFILE, "Too many open files", "打开的文件过多"},
    {ENFILE, "Too many open files in system", "打开的文件过多"},
    {ENOMEM, "Cannot allocate memory", "内存不足"},
    {ESTALE, "Stale file handle", "文件句柄已失效（网络文件夹断开？）"},
    {ENOTCONN, "Transport endpoint is not connected", "网络文件夹已断开"},
};

// The system's error number of an error made of it (`os_error_text`:
// "... (os error 2)"); nothing for any other (a run ended by its watch).
std::optional<int> os_errno(const Error& e) {
  constexpr std::string_view mark = " (os error ";
  const std::string_view m = e.message();
  const auto at = m.rfind(mark);
  if (at == std::string_view::npos || !m.ends_with(')')) return std::nullopt;
  const char* from = m.data() + at + mark.size();
  const char* to = m.data() + m.size() - 1;
  int code = 0;
  const auto [end, ec] = std::from_chars(from, to, code);
  if (ec != std::errc() || end != to) return std::nullopt;
  return code;
}

// The error of a program the system did not start although its file is
// there and may be run, with why in a few words where they are known.
Error start_failed(const std::string& program, const Error& e) {
  struct Known {
    int code;
    std::string_view words;
  };
  // A script whose "#!" line names a program that is not there, and a
  // program whose loader is not there, both fail with "not found".
  static constexpr Known known[] = {
      {ENOENT, "找不到它所需的解释器"}, {ENOEXEC, "不是可执行程序"},
      {ETXTBSY, "文件正被写入"},        {E2BIG, "参数过长"},
      {EAGAIN, "系统进程数已满"},
  };
  std::string why = e.chain();
  if (const auto code = os_errno(e)) {
    for (const auto& k : known)
      if (k.code == *code) why = k.words;
    for (const auto& f : SYSTEM_FAULTS)
      if (f.code == *code) why = f.words;
  }
  return Error::with_cause(fmt::format("{}{}", START_FAILED, program), Error(why));
}

// The signals of a program that crashed, as opposed to one ended from
// outside (SIGKILL, SIGTERM, ...).
bool crashed(const proc::ExitStatus& s) {
  if (s.exited) return false;
  for (int sig : {SIGSEGV, SIGBUS, SIGILL, SIGABRT, SIGFPE, SIGSYS, SIGTRAP})
    if (s.signal == sig) return true;
  return false;
}

// Whether any of the lines a run printed on its standard error is one that
// ffmpeg prints: an input's or output's description, a line of one of its
// parts ("[mov,mp4,m4a,3gp,3g2,mj2 @ 0x55d0c3a0] ..."), what it says of an
// input it cannot open ("{the input}: {why}", or "Error opening input ..."
// in later versions) or the end of a failed conversion.
bool said_as_ffmpeg(const std::vector<std::string>& lines, const std::vector<std::string>& args) {
  std::vector<std::string_view> inputs;
  for (std::size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == "-i" && !args[i + 1].empty()) inputs.push_back(args[i + 1]);
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
    const auto line = kavro_base::text::trim(l);
    for (std::string_view mark : {"Input #", "Output #", "Stream #", "Stream mapping:"})
      if (line.find(mark) != std::string_view::npos) return true;
    if (line.starts_with('[') && line.find(" @ 0x") != std::string_view::npos) return true;
    if (line.starts_with("Error opening") || line == "Conversion failed!") return true;
    return std::any_of(inputs.begin(), inputs.end(), [&](std::string_view in) {
      return line.starts_with(in) && line.substr(in.size()).starts_with(": ");
    });
  });
}

// Whether a finished run of the program with `args` may have failed for the
// program's own sake, not for what it was given (see `run_fault`).
bool may_be_program(const proc::ExitStatus& s, const std::vector<std::string>& said,
                    const std::vector<std::string>& args) {
  if (!s.exited) return crashed(s);
  return s.code == 126 || s.code == 127 || !said_as_ffmpeg(said, args);
}

}  // namespace

std::optional<Error> cannot_start(const std::string& program) {
  constexpr std::string_view MISSING = "找不到程序";
  // Why the file at `path` cannot be run; nothing when it can.
  auto why = [&](const std::string& path) -> std::optional<std::string_view> {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
      return errno == EACCES ? std::string_view("没有执行权限") : MISSING;
    if (S_ISDIR(st.st_mode)) return "是文件夹";
    if (::access(path.c_str(), X_OK) != 0) return "没有执行权限";
    return std::nullopt;
  };
  std::optional<std::string_view> found = MISSING;
  if (program.find('/') != std::string::npos) {
    found = why(program);
  } else if (!program.empty()) {
    // A name is looked for in each folder of PATH in turn, as the start
    // does: the first file there that runs is the program; a file there
    // that cannot run says why only when no folder has one that can.
    const char* env = std::getenv("PATH");
    const std::string_view dirs = env ? env : "/bin:/usr/bin";
    std::size_t from = 0;
    while (found) {
      const auto colon = dirs.find(':', from);
      const auto dir = dirs.substr(from, colon == std::string_view::npos ? colon : colon - from);
      const auto here = why(fmt::format("{}/{}", dir.empty() ? "." : dir, program));
      if (!here || found == MISSING) found = here;
      if (colon == std::string_view::npos) break;
      from = colon + 1;
    }
  }
  if (!found) return std::nullopt;
  return Error::with_cause(fmt::format("{}{}", START_FAILED, program), Error(std::string(*found)));
}

std::optional<Error> cannot_run(const std::string& program, const proc::Watch& watch) {
  if (auto why = cannot_start(program)) return why;
  auto cmd = proc::command(program);
  cmd.args = {"-hide_banner", "-version"};
  cmd.in = proc::Stdio::Null;
  cmd.out = cmd.err = proc::Stdio::Pipe;
  auto ran = proc::output(cmd, watch);
  if (!ran.ok()) {
    // Ended by the watch (cancelled, stalled): it cannot tell.
    if (!os_errno(ran.error())) return std::nullopt;
    return start_failed(program, ran.error());
  }
  const auto out = valid_utf8(ran->out);
  if (ran->status.success() && out.starts_with("ffmpeg version")) return std::nullopt;
  auto said = text_lines(valid_utf8(ran->err));
  if (said.empty()) said = text_lines(out);
  std::string why;
  if (ran->status.success())
    why = "不是 ffmpeg";
  else if (said.empty())
    why = fmt::format("没有输出（{}）", ran->status.text());
  else
    why = join(std::deque<std::string>(said.begin(), said.end()), 8);
  log::warn(TARGET, "ffmpeg 无法运行",
            {{"program", program}, {"status", ran->status.text()}, {"said", why}});
  return Error::with_cause(fmt::format("{}{}", RUN_FAILED, program), Error(why));
}

std::optional<Error> run_fault(const proc::Command& cmd, const proc::Output& out,
                               const proc::Watch& watch) {
  if (!may_be_program(out.status, text_lines(valid_utf8(out.err)), cmd.args)) return std::nullopt;
  return cannot_run(cmd.program, watch);
}

std::optional<Error> program_error(const Error& error) {
  std::vector<std::string> links{error.message()};
  links.insert(links.end(), error.causes().begin(), error.causes().end());
  for (std::size_t i = 0; i < links.size(); ++i) {
    if (!links[i].starts_with(START_FAILED) && !links[i].starts_with(RUN_FAILED)) continue;
    Error found(links.back());
    for (std::size_t k = links.size() - 1; k-- > i;) found = std::move(found).context(links[k]);
    return found;
  }
  return std::nullopt;
}

namespace {

// Whether a feeder's error is its write into a pipe that ffmpeg had closed
// (`write_all`'s "管道写入：" with EPIPE).
bool broken_pipe(const Error& e) {
  std::vector<std::string> links{e.message()};
  links.insert(links.end(), e.causes().begin(), e.causes().end());
  const auto epipe = kavro_base::os_error_text(EPIPE);
  return std::any_of(links.begin(), links.end(), [&](const std::string& l) {
    return l.starts_with("管道写入：") && l.ends_with(epipe);
  });
}

// What a failed run says when ffmpeg said nothing.
constexpr std::string_view SAID_NOTHING = "ffmpeg 没有说明原因";

// The run's inputs ("-i" arguments) that are among `files`; all its inputs
// without `files`.
std::vector<std::string> inputs_among(const std::vector<std::string>& args,
                                      const std::vector<proc::FileId>* files) {
  std::vector<std::string> found;
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] != "-i") continue;
    const auto id = files ? proc::file_id(args[i + 1]) : std::nullopt;
    if (!files || (id && std::find(files->begin(), files->end(), *id) != files->end()))
      found.push_back(args[i + 1]);
  }
  return found;
}

}  // namespace

Result<void> Run::exec(std::optional<Feeder> feeder) && {
  // The failure `e`, after the words of `blame` on `inputs` where it has any.
  auto blamed = [this](Error e, const std::vector<std::string>& inputs, bool crash) {
    if (!blame || inputs.empty()) return e;
    auto who = blame(inputs, crash);
    return who.empty() ? e : std::move(e).context(std::move(who));
  };
  std::vector<std::string> full{"-hide_banner", "-nostats", "-progress", "pipe:1", "-y"};
  full.insert(full.end(), args.begin(), args.end());
  log::info(TARGET, fmt::format("ffmpeg 开始：{}", join_args(full)));

  auto cmd = proc::command(program);
  cmd.args = full;
  cmd.in = feeder ? proc::Stdio::Pipe : proc::Stdio::Null;
  cmd.out = proc::Stdio::Pipe;
  cmd.err = proc::Stdio::Pipe;
  auto started = proc::spawn(cmd);
  // A run that fails in a way that may be the program's own fault asks
  // whether it runs at all (`cannot_run`) under the run's own watch.
  const proc::Watch watch{cancel, stall_limit};
  if (!started.ok()) {
    if (auto why = cannot_run(program, watch)) return *why;
    return start_failed(program, started.error());
  }
  proc::Child child = started.release_value();

  using Clock = std::chrono::steady_clock;
  std::mutex tail_mu, time_mu;
  std::deque<std::string> tail;
  // The last line that said why the run failed, however many lines
  // followed it.
  std::optional<std::string> cause;
  Clock::time_point last_progress = Clock::now();
  bool repeating = false;
  const double total = std::isfinite(total_secs) ? std::max(total_secs, 0.001) : 0.001;
  auto on_progress = progress;

  std::thread err_reader([&, fd = child.stderr_pipe.get()] {
    LineReader r(fd);
    while (auto line = r.next()) {
      auto text = valid_utf8(trim_ascii_end(*line));
      text = std::string(trim_ascii_end(text));
      if (text.empty()) continue;
      std::lock_guard lock(tail_mu);
      if (versions::says_cause(untagged(text))) cause = text;
      if (tail.size() >= TAIL_LINES) tail.pop_front();
      tail.push_back(std::move(text));
    }
  });

  std::thread out_reader([&, fd = child.stdout_pipe.get()] {
    LineReader r(fd);
    std::string frame, speed;
    std::optional<std::int64_t> out_us;
    // Only a report that moves is progress: a new frame count or a new
    // output time. One that repeats the report before it (an ffmpeg whose
    // graph waits for a frame that never comes goes on reporting the same
    // frame) is none.
    bool moved = false;
    auto advance = [&] {
      moved = true;
      std::lock_guard lock(time_mu);
      last_progress = Clock::now();
      repeating = false;
    };
    auto last_log = Clock::now();
    while (auto line = r.next()) {
      std::string_view l = kavro_base::text::trim(*line);
      if (l.size() < 6) continue;
      if (l.starts_with("out_time_us=")) {
        if (auto v = parse_i64(l.substr(12))) {
          if (v != out_us) advance();
          out_us = *v;
          double f = static_cast<double>(*v) / 1'000'000.0 / total;
          f = std::clamp(f, 0.0, 1.0);
          if (on_progress) on_progress(static_cast<float>(f));
        }
      } else if (l.starts_with("frame=")) {
        if (l.substr(6) != frame) advance();
        frame = std::string(l.substr(6));
      } else if (l.starts_with("speed=")) {
        speed = std::string(l.substr(6));
      } else if (l.starts_with("progress=")) {
        if (!moved) {
          std::lock_guard lock(time_mu);
          repeating = true;
        }
        moved = false;
        if (Clock::now() - last_log >= std::chrono::seconds(15)) {
          last_log = Clock::now();
          log::info(TARGET,
                    fmt::format("ffmpeg 进度：帧 {}，输出到 {:.2f} / {:.2f} 秒，速度 {}", frame,
                                static_cast<double>(out_us.value_or(0)) / 1e6, total, speed));
        }
      }
    }
  });

  std::optional<Result<void>> feeder_result;
  std::thread feeder_thread;
  if (feeder) {
    feeder_thread = std::thread([&, in = std::move(child.stdin_pipe)]() mutable {
      try {
        feeder_result = (*feeder)(std::move(in));
      } catch (...) {
        feeder_result = Result<void>(Error("写入线程崩溃"));
      }
    });
  }

  enum class End { Exited, Cancelled, Stalled, WaitFailed };
  End end = End::Exited;
  proc::ExitStatus status;
  Error wait_error;
  // Reports that move are the child's progress; see `proc::StallWatch` for
  // how a child that works without them is told from a stuck one.
  proc::StallWatch stall(child.pid, stall_limit);
  std::chrono::milliseconds bound{};
  std::vector<proc::FileId> waited;
  while (true) {
    if (cancel && cancel->load()) {
      proc::kill(child);
      end = End::Cancelled;
      break;
    }
    auto polled = child.try_wait();
    if (!polled.ok()) {
      wait_error = polled.release_error();
      proc::kill(child);
      end = End::WaitFailed;
      break;
    }
    if (polled.value()) {
      status = *polled.value();
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    Clock::time_point seen;
    bool repeats = false;
    {
      std::lock_guard lock(time_mu);
      seen = last_progress;
      repeats = repeating;
    }
    if (auto b = stall.stalled(seen, repeats)) {
      bound = *b;
      waited = stall.waited_files();
      proc::kill(child);
      end = End::Stalled;
      break;
    }
  }

  if (feeder_thread.joinable()) feeder_thread.join();
  err_reader.join();
  out_reader.join();

  switch (end) {
    case End::Cancelled: return Error("已取消");
    case End::WaitFailed: return wait_error;
    case End::Stalled: {
      std::string all;
      {
        std::lock_guard lock(tail_mu);
        all = join(tail, TAIL_LINES);
      }
      log::warn(TARGET, fmt::format("ffmpeg {} 秒没有进展，终止；stderr 末尾：{}",
                                    proc::stall_seconds(bound), all));
      return blamed(Error(proc::stall_text(bound)), inputs_among(full, &waited), false);
    }
    case End::Exited: break;
  }

  bool feeder_failed = feeder_result && !feeder_result->ok();
  if (status.success()) {
    if (!feeder_failed) return {};
    if (cancel && cancel->load()) return Error("已取消");
    return feeder_result->release_error().context("向 ffmpeg 写入失败");
  }
  std::string all, last8;
  std::vector<std::string> said;
  {
    std::lock_guard lock(tail_mu);
    all = join(tail, TAIL_LINES);
    last8 = failure_text(tail, cause);
    said.assign(tail.begin(), tail.end());
  }
  log::warn(TARGET, fmt::format("ffmpeg 退出（{}）；stderr 末尾：{}", status.text(), all));
  // An ffmpeg that does not run at all is said to, before what its feeder
  // met (a pipe it closed at once) or its own words (a loader's complaint).
  if (may_be_program(status, said, full))
    if (auto why = cannot_run(program, watch)) return *why;
  // A feeder that found the pipe closed met ffmpeg's failure, which ffmpeg
  // itself says; one that failed for its own reasons (a frame it could not
  // draw) caused it.
  if (feeder_failed && !broken_pipe(feeder_result->error()))
    return Error(feeder_result->error().chain());
  if (!crashed(status)) return Error(fmt::format("ffmpeg 失败（{}）：{}", status.text(), last8));
  // A crash names no file in ffmpeg's words, and often leaves none: it says
  // so, and the run's files are asked about.
  return blamed(Error(fmt::format("ffmpeg 失败（{}）：{}", status.text(),
                                  last8.empty() ? SAID_NOTHING : last8)),
                inputs_among(full, nullptr), true);
}

// ---- encoders ----

const std::vector<std::string>& candidate_encoders() {
  static const std::vector<std::string> c{"h264_nvenc", "h264_qsv"};
  return c;
}

std::vector<std::string> listed_encoders(std::string_view text) {
  std::vector<std::string> names;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    auto nl = text.find('\n', pos);
    auto line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
    std::vector<std::string_view> words;
    std::size_t i = 0;
    while (i < line.size() && words.size() < 2) {
      while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
      std::size_t s = i;
      while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
      if (i > s) words.push_back(line.substr(s, i - s));
    }
    if (words.size() == 2 && words[0].starts_with("V")) names.emplace_back(words[1]);
  }
  return names;
}

namespace {

bool test_encode(const std::string& ffmpeg, const std::string& encoder) {
  auto cmd = proc::command(ffmpeg);
  cmd.args = {
      "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", "color=c=black:s=256x256:r=30",
      "-frames:v",    "1"};
  cmd.add(video_codec_args(encoder, 23, 256, 256, 30));
  cmd.add({"-f", "null", "-"});
  cmd.in = cmd.out = cmd.err = proc::Stdio::Null;
  auto started = proc::spawn(cmd);
  if (!started.ok()) return false;
  auto child = started.release_value();
  for (int i = 0; i < 150; ++i) {
    auto r = child.try_wait();
    if (!r.ok()) return false;
    if (r.value()) return r.value()->success();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  proc::kill(child);
  return false;
}

std::mutex cache_mu;
std::map<std::string, std::vector<std::string>>& encoder_cache() {
  static std::map<std::string, std::vector<std::string>> m;
  return m;
}

}  // namespace

std::vector<std::string> probe_encoders(const std::string& ffmpeg) {
  {
    std::lock_guard lock(cache_mu);
    auto it = encoder_cache().find(ffmpeg);
    if (it != encoder_cache().end()) return it->second;
  }
  std::vector<std::string> listed;
  auto cmd = proc::command(ffmpeg);
  cmd.args = {"-hide_banner", "-encoders"};
  cmd.in = proc::Stdio::Null;
  cmd.err = proc::Stdio::Null;
  cmd.out = proc::Stdio::Pipe;
  if (auto out = proc::output(cmd); out.ok()) listed = listed_encoders(valid_utf8(out->out));
  std::vector<std::string> kept;
  for (const auto& c : candidate_encoders())
    if (std::find(listed.begin(), listed.end(), c) != listed.end() && test_encode(ffmpeg, c))
      kept.push_back(c);
  std::string found = "[";
  for (std::size_t i = 0; i < kept.size(); ++i) found += (i ? ", \"" : "\"") + kept[i] + "\"";
  found += "]";
  log::info(TARGET, "硬件编码器探测", {{"found", found}});
  std::lock_guard lock(cache_mu);
  encoder_cache()[ffmpeg] = kept;
  return kept;
}

std::vector<std::string> video_codec_args(std::string_view encoder, std::uint32_t quality,
                                          std::uint32_t width, std::uint32_t height,
                                          std::uint32_t fps) {
  const std::string q = std::to_string(std::min<std::uint32_t>(quality, 51));
  const std::string g = std::to_string(std::max<std::uint64_t>(2ull * fps, 2));
  std::vector<std::string> a;
  if (encoder == "h264_videotoolbox") {
    double b = static_cast<double>(static_cast<std::uint64_t>(width) * height * fps) * 0.15 / 1000;
    b = std::clamp(b, 1500.0, 20000.0);
    a = {"-c:v",       "h264_videotoolbox",
         "-b:v",       std::to_string(static_cast<std::uint64_t>(b)) + "k",
         "-profile:v", "high"};
  } else if (encoder == "h264_nvenc") {
    a = {"-c:v", "h264_nvenc", "-preset", "p4",         "-rc", "vbr", "-cq",
         q,      "-b:v",       "0",       "-profile:v", "high"};
  } else if (encoder == "h264_qsv") {
    a = {"-c:v", "h264_qsv", "-preset", "faster", "-global_quality", q, "-profile:v", "high"};
  } else if (encoder == "h264_amf") {
    a = {"-c:v", "h264_amf", "-quality", "balanced", "-rc", "cqp",        "-qp_i",
         q,      "-qp_p",    q,          "-qp_b",    q,     "-profile:v", "high"};
  } else {
    a = {"-c:v", "libx264", "-preset", "veryfast", "-crf", q, "-profile:v", "high"};
  }
  a.insert(a.end(), {"-pix_fmt", "yuv420p", "-g", g});
  return a;
}

namespace {

// Runs a probe of the real ffmpeg under the watch. A probe that ran to its
// end answers with its output, whatever its exit code (`ffmpeg -i` without
// an output always exits with 1); one that could not start, was ended by
// the watch, or was killed by a signal is an error, never an answer.
Error probe_failed(const proc::Output& out) {
  const auto lines = text_lines(valid_utf8(out.err));
  const auto said = join(as_said(std::deque<std::string>(lines.begin(), lines.end())), 8);
  // A probe killed from outside has said nothing: no separator then.
  if (said.empty()) return Error(fmt::format("ffmpeg 失败（{}）", out.status.text()));
  return Error(fmt::format("ffmpeg 失败（{}）：{}", out.status.text(), said));
}

// A probe that could not run its ffmpeg because the program cannot be
// started says so, whatever the start's own words. A probe ended before its
// end leaves in `seen` (when given) what ffmpeg had written until then.
Result<proc::Output> run_probe(const proc::Command& cmd, const proc::Watch& watch,
                               proc::Output* seen = nullptr) {
  proc::Output partial;
  auto ran = proc::output(cmd, watch, partial);
  if (!ran.ok()) {
    // A start the system refused (not a run ended by the watch) is asked
    // again of the program alone: it may be no file's fault.
    const auto why =
        os_errno(ran.error()) ? cannot_run(cmd.program, watch) : cannot_start(cmd.program);
    if (why) return *why;
    if (seen) *seen = std::move(partial);
    return ran.release_error();
  }
  auto out = ran.release_value();
  // An ffmpeg that does not run at all is said to, never taken for one that
  // could not read its inputs (the loader's "No such file or directory"
  // about a library is no input's).
  if (auto why = run_fault(cmd, out, watch)) return *why;
  if (!out.status.exited) {
    auto failed = probe_failed(out);
    if (seen) *seen = std::move(out);
    return failed;
  }
  return out;
}

// The stream lines ffmpeg prints for an input ("Stream #0:0...").
std::vector<std::string> stream_lines(std::string_view text) {
  std::vector<std::string> lines;
  for (auto& line : text_lines(text))
    if (line.find("Stream #") != std::string::npos) lines.push_back(std::move(line));
  return lines;
}

Result<std::string> input_info(const std::string& ffmpeg, const std::string& media,
                               const proc::Watch& watch) {
  auto cmd = proc::command(ffmpeg);
  cmd.args = {"-hide_banner", "-i", input_arg(media)};
  cmd.in = cmd.out = proc::Stdio::Null;
  cmd.err = proc::Stdio::Pipe;
  auto out = TRY(run_probe(cmd, watch));
  return valid_utf8(out.err);
}

bool has_stream(const std::vector<std::string>& lines, std::string_view kind) {
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& l) { return l.find(kind) != std::string::npos; });
}

}  // namespace

bool stores_floats(const std::vector<std::string>& lines) {
  for (const auto& l : lines) {
    const auto at = l.find("Audio: ");
    if (at == std::string::npos) continue;
    // "Stream #0:0: Audio: pcm_f32le ([3][0][0][0] / 0x0003), 48000 Hz, ..."
    const std::string_view codec = std::string_view(l).substr(at + 7);
    return codec.starts_with("pcm_f") || codec.starts_with("wavpack");
  }
  return false;
}

Result<bool> has_audio(const std::string& ffmpeg, const std::string& media,
                       const proc::Watch& watch) {
  auto info = TRY(input_info(ffmpeg, media, watch));
  return has_stream(stream_lines(info), "Audio:");
}

Result<std::optional<double>> duration(const std::string& ffmpeg, const std::string& media,
                                       const proc::Watch& watch) {
  auto info = TRY(input_info(ffmpeg, media, watch));
  return parse_duration(info);
}

std::optional<double> parse_duration(std::string_view text) {
  for (const auto& line : text_lines(text)) {
    auto at = line.find("Duration: ");
    if (at == std::string::npos) continue;
    unsigned h = 0, m = 0;
    double sec = 0;
    if (std::sscanf(line.c_str() + at + 10, "%u:%u:%lf", &h, &m, &sec) != 3) return std::nullopt;
    return h * 3600.0 + m * 60.0 + sec;
  }
  return std::nullopt;
}

Result<std::uint64_t> video_frames(const std::string& ffmpeg, const std::string& media,
                                   const proc::Watch& watch) {
  // The picture is copied, not decoded, into nothing: the count is the
  // number of the stream's packets, one per frame.
  auto cmd = proc::command(ffmpeg);
  cmd.args = {"-hide_banner", "-nostdin",       "-nostats", "-progress", "pipe:1",
              "-i",           input_arg(media), "-an",      "-sn",       "-dn",
              "-c",           "copy",           "-f",       "null",      "-"};
  cmd.in = proc::Stdio::Null;
  cmd.out = cmd.err = proc::Stdio::Pipe;
  auto out = TRY(run_probe(cmd, watch));
  const auto err = valid_utf8(out.err);
  if (!has_stream(stream_lines(err), "Video:")) return std::uint64_t{0};
  if (!out.status.success()) return probe_failed(out);
  std::uint64_t frames = 0;
  for (const auto& line : text_lines(valid_utf8(out.out))) {
    std::string_view l = kavro_base::text::trim(line);
    if (!l.starts_with("frame=")) continue;
    if (auto v = parse_i64(l.substr(6)); v && *v >= 0) frames = static_cast<std::uint64_t>(*v);
  }
  return frames;
}

namespace {

// The input part of what ffmpeg prints on its standard error: up to the
// output's description or its stream mapping.
std::string_view input_part(std::string_view err) {
  for (std::string_view mark : {"\nOutput #", "\nStream mapping:"})
    if (auto at = err.find(mark); at != std::string_view::npos) err = err.substr(0, at + 1);
  return err;
}

}  // namespace

namespace {

// What one input's description says: its streams.
void describe(StartProbe& p, std::string_view input) {
  const auto streams = stream_lines(input);
  p.read = true;
  // "Input #0, mpegts, from 'clip.ts':"
  if (const auto at = input.find(", "); at != std::string_view::npos) {
    const auto end = input.find(", from '", at);
    if (end != std::string_view::npos) p.format = std::string(input.substr(at + 2, end - at - 2));
  }
  p.audio = has_stream(streams, "Audio:");
  p.float_sound = stores_floats(streams);
  // A cover picture of a sound file is no moving picture to judge.
  p.video = std::any_of(streams.begin(), streams.end(), [](const std::string& l) {
    return l.find("Video:") != std::string::npos && l.find("(attached pic)") == std::string::npos;
  });
  p.size = parse_video_size(input);
}

// The input that each output stream copies, from the "Stream mapping:"
// lines ("  Stream #3:0 -> #0:1 (copy)").
std::map<unsigned, unsigned> stream_sources(std::string_view err) {
  std::map<unsigned, unsigned> from;
  auto at = err.find("\nStream mapping:");
  if (at == std::string_view::npos) return from;
  for (const auto& line : text_lines(err.substr(at + 1))) {
    unsigned in = 0, in_stream = 0, out = 0, out_stream = 0;
    if (std::sscanf(line.c_str(), " Stream #%u:%u -> #%u:%u", &in, &in_stream, &out, &out_stream) ==
            4 &&
        out == 0)
      from[out_stream] = in;
  }
  return from;
}

// Each input's description, from its "Input #k," line to the next; empty
// for an input ffmpeg did not describe.
std::vector<std::string_view> input_sections(std::string_view err, std::size_t count) {
  std::vector<std::string_view> sections(count);
  const auto inputs = input_part(err);
  std::size_t pos = 0;
  while (pos < inputs.size()) {
    const auto at = inputs.find("Input #", pos);
    if (at == std::string_view::npos) break;
    auto next = inputs.find("\nInput #", at);
    const auto section = inputs.substr(at, next == std::string_view::npos ? next : next + 1 - at);
    unsigned k = 0;
    const auto head = std::string(section.substr(0, 32));
    if (std::sscanf(head.c_str(), "Input #%u,", &k) == 1 && k < count) sections[k] = section;
    if (next == std::string_view::npos) break;
    pos = next + 1;
  }
  return sections;
}

// Whether an input's description read from its container's header alone
// (`-nofind_stream_info`) says all a render asks of it. MP4, QuickTime and
// Matroska headers list every stream; a picture's size is there for most
// codecs but not all (MPEG-4 part 2 in QuickTime leaves it to the decoder).
// Other containers (MPEG-TS, FLV, single pictures) need their packets read.
bool header_tells_all(std::string_view section) {
  const auto comma = section.find(", ");
  if (comma == std::string_view::npos) return false;
  const auto format = section.substr(comma + 2);
  if (!format.starts_with("mov,mp4,") && !format.starts_with("matroska,")) return false;
  const auto streams = stream_lines(section);
  return std::all_of(streams.begin(), streams.end(), [](const std::string& l) {
    return l.find("Video:") == std::string::npos || parse_video_size(l).has_value();
  });
}

// The clock an MPEG stream's picture is played by where its stated times
// jump, as where two recordings were joined byte for byte (a cut broadcast
// or camcorder recording rejoined, HLS segments of separate recordings):
// ffmpeg plays such a stream on, the part after the jump following the one
// before it, and so do a clip's reads of it. A packet list copies the
// stated times, each part on its own clock. A jump is what ffmpeg takes
// for one: a decoding time more than 10 s after the one expected next, or
// more than a tenth of a second before the last.
struct JoinedClock {
  static constexpr double AHEAD = 10, BACK = 0.1;
  double shift = 0;     // added to the stated times
  bool joined = false;  // a jump has been met
  std::optional<double> last, next;

  // A packet decoded at `decoded` (as stated) lasting `length`.
  void meet(double decoded, double length) {
    const double at = decoded + shift;
    if (next && (at - *next > AHEAD || at + BACK < *last)) {
      shift -= at - *next;
      joined = true;
    }
    last = decoded + shift;
    next = *last + length;
  }
};

}  // namespace

std::vector<StartProbe> parse_source_probes(std::string_view err, std::string_view out,
                                            std::size_t count) {
  std::vector<StartProbe> probes(count);
  const auto sections = input_sections(err, count);
  for (std::size_t k = 0; k < count; ++k)
    if (!sections[k].empty()) describe(probes[k], sections[k]);
  auto from = stream_sources(err);
  // A single source's first output stream is its own, mapping shown or not.
  if (from.empty() && count == 1) from[0] = 0;
  // framecrc: "#tb 0: 1/15360", then one line per packet:
  // "0, dts, pts, duration, size, checksum[, F=0x0...]".
  std::map<unsigned, double> tbs;
  constexpr std::int64_t NO_TIME = std::numeric_limits<std::int64_t>::min();
  std::vector<JoinedClock> clocks(count);
  for (const auto& line : text_lines(out)) {
    std::string_view l = kavro_base::text::trim(line);
    if (l.starts_with("#tb ")) {
      unsigned stream = 0;
      unsigned long num = 0, den = 0;
      if (std::sscanf(line.c_str(), " #tb %u: %lu/%lu", &stream, &num, &den) == 3 && den)
        tbs[stream] = static_cast<double>(num) / static_cast<double>(den);
      continue;
    }
    if (l.empty() || l.front() == '#') continue;
    std::vector<std::string_view> fields;
    while (fields.size() < 5) {
      auto comma = l.find(',');
      fields.push_back(kavro_base::text::trim(l.substr(0, comma)));
      if (comma == std::string_view::npos) break;
      l.remove_prefix(comma + 1);
    }
    if (fields.size() < 4) continue;
    auto stream = parse_i64(fields[0]);
    if (!stream || *stream < 0) continue;
    const auto s = static_cast<unsigned>(*stream);
    const auto source = from.find(s);
    const auto tb = tbs.find(s);
    if (source == from.end() || source->second >= count || tb == tbs.end() || tb->second <= 0)
      continue;
    auto& p = probes[source->second];
    if (!p.video) continue;
    auto dts = parse_i64(fields[1]), pts = parse_i64(fields[2]), dur = parse_i64(fields[3]);
    if (pts && *pts == NO_TIME) pts = dts;
    if (!pts || *pts == NO_TIME) continue;
    // The packet list counts from the source's beginning (its container's
    // start), as a start does (`packet_list`), on the clock ffmpeg plays it
    // by across a join (`JoinedClock`).
    const double stated = static_cast<double>(*pts) * tb->second;
    const double decoded =
        dts && *dts != NO_TIME ? std::min(stated, static_cast<double>(*dts) * tb->second) : stated;
    const double length = dur && *dur > 0 ? static_cast<double>(*dur) * tb->second : 0;
    auto& clock = clocks[source->second];
    if (times_from_streams_read(p.format)) clock.meet(decoded, length);
    const double at = stated + clock.shift;
    p.frames.push_back({at, at + length});
    // framecrc states a packet's flags only when they are not those of a
    // key frame alone. A key frame after a join is no place to read from: a
    // seek finds a time by the times the file states, and these jumped.
    const auto flags = l.find("F=0x");
    if (!clock.joined &&
        (flags == std::string_view::npos ||
         std::strtoul(std::string(l.substr(flags + 4, 8)).c_str(), nullptr, 16) & 1)) {
      p.key_frames.push_back(at);
      p.key_decodes.push_back(decoded + clock.shift);
    }
  }
  for (auto& p : probes) {
    std::sort(p.key_frames.begin(), p.key_frames.end());
    std::sort(p.key_decodes.begin(), p.key_decodes.end());
    std::sort(p.frames.begin(), p.frames.end());
    // A frame without a stated length lasts until the next one.
    for (std::size_t i = 0; i + 1 < p.frames.size(); ++i)
      if (p.frames[i].end <= p.frames[i].start) p.frames[i].end = p.frames[i + 1].start;
  }
  return probes;
}

StartProbe parse_start_probe(std::string_view err, std::string_view out) {
  return parse_source_probes(err, out, 1).front();
}

namespace {

// The arguments that copy a source's picture packets from a start (with
// their own times, counted from the container's start as a start is) into a
// list of packets, without decoding; the input's description comes on the
// standard error as ever. A copy begins at a key frame, so a seek that gives
// no packet is one that no decoder could start from either. The times are
// shifted to the container's start by ffmpeg itself: a source that states
// no start (a single picture read as a PNG, WebP or BMP stream) then keeps
// its packet within a read's time limit, which without the shift ends
// before any packet.
const std::vector<std::string>& packet_list() {
  static const std::vector<std::string> a{
      "-an", "-sn", "-dn", "-c", "copy", "-copyts", "-start_at_zero", "-f", "framecrc", "-"};
  return a;
}

// The same with the times kept as the source states them, for a source of
// `times_from_streams_read`: ffmpeg 6.0 and later would count a start at
// zero from the first time of the streams copied (here the picture), 5.x
// from the container's start. The container's start is taken off by the
// reader (`container_start`).
const std::vector<std::string>& packet_list_as_stated() {
  static const std::vector<std::string> a{"-an",     "-sn", "-dn",      "-c", "copy",
                                          "-copyts", "-f",  "framecrc", "-"};
  return a;
}

// One source from `at` on, read for a time (`input_limit`, "-t") or for a
// number of packets (`output_limit`, "-frames:v").
Result<StartProbe> probe_one(const std::string& ffmpeg, const std::string& media, double at,
                             const std::vector<std::string>& input_limit,
                             const std::vector<std::string>& output_limit, const proc::Watch& watch,
                             bool container_clock) {
  auto cmd = proc::command(ffmpeg);
  cmd.args = {"-hide_banner", "-nostdin", "-nostats"};
  if (at > 0) cmd.add({"-ss", fmt::format("{:.6f}", at)});
  if (container_clock) cmd.add(CONTAINER_CLOCK);
  cmd.add(input_limit);
  cmd.add({"-i", input_arg(media), "-map", "0:v:0?"});
  cmd.add(output_limit);
  cmd.add(container_clock ? packet_list_as_stated() : packet_list());
  cmd.in = proc::Stdio::Null;
  cmd.out = cmd.err = proc::Stdio::Pipe;
  auto out = TRY(run_probe(cmd, watch));
  const auto err = valid_utf8(out.err);
  auto probe = parse_start_probe(err, valid_utf8(out.out));
  if (!probe.read) probe.unreadable = unreadable_reason(input_part(err));
  if (container_clock) {
    const double start = container_start(input_part(err)).value_or(0);
    for (auto& f : probe.frames) {
      f.start -= start;
      f.end -= start;
    }
    for (auto& k : probe.key_frames) k -= start;
    for (auto& k : probe.key_decodes) k -= start;
  }
  return probe;
}

}  // namespace

Result<StartProbe> probe_start(const std::string& ffmpeg, const std::string& media, double at,
                               double window, const proc::Watch& watch, bool container_clock) {
  return probe_one(ffmpeg, media, at, {"-t", fmt::format("{:.6f}", std::max(window, 0.001))}, {},
                   watch, container_clock);
}

Result<StartProbe> probe_start_frames(const std::string& ffmpeg, const std::string& media,
                                      double at, std::uint64_t frames, const proc::Watch& watch,
                                      bool container_clock) {
  return probe_one(ffmpeg, media, at, {},
                   {"-frames:v", std::to_string(std::max<std::uint64_t>(frames, 1))}, watch,
                   container_clock);
}

std::optional<double> container_start(std::string_view input) {
  for (const auto& line : text_lines(input)) {
    const std::string_view l = kavro_base::text::trim(line);
    if (!l.starts_with("Duration:")) continue;
    const auto at = l.find(", start: ");
    if (at == std::string_view::npos) return std::nullopt;
    const std::string value(l.substr(at + 9, l.find(',', at + 9) - at - 9));
    char* end = nullptr;
    const double v = std::strtod(value.c_str(), &end);
    if (end == value.c_str() || !std::isfinite(v)) return std::nullopt;
    return v;
  }
  return std::nullopt;
}

StreamFirsts parse_stream_firsts(std::string_view err, std::string_view out) {
  StreamFirsts firsts;
  const auto start = container_start(input_part(err));
  if (!start) return firsts;
  firsts.container_start = *start;
  StartProbe described;
  describe(described, input_sections(err, 1).front());
  firsts.format = described.format;
  // framecrc: "#tb 0: 1/90000" and "#media_type 0: video" for each stream,
  // then one line per packet: "0, dts, pts, duration, size, checksum...".
  // A stream's first time is its earliest packet's (a picture's packets
  // come in their decoding order).
  std::map<unsigned, double> tbs;
  std::map<unsigned, bool> picture;
  std::map<unsigned, double> first;
  for (const auto& line : text_lines(out)) {
    const std::string_view l = kavro_base::text::trim(line);
    unsigned stream = 0;
    unsigned long num = 0, den = 0;
    char kind[16] = {};
    if (std::sscanf(line.c_str(), " #tb %u: %lu/%lu", &stream, &num, &den) == 3) {
      if (den) tbs[stream] = static_cast<double>(num) / static_cast<double>(den);
      continue;
    }
    if (std::sscanf(line.c_str(), " #media_type %u: %15s", &stream, kind) == 2) {
      const std::string_view k(kind);
      if (k == "video" || k == "audio") picture[stream] = k == "video";
      continue;
    }
    if (l.empty() || l.front() == '#') continue;
    long long dts = 0, pts = 0;
    if (std::sscanf(line.c_str(), " %u, %lld, %lld,", &stream, &dts, &pts) != 3) continue;
    if (pts == std::numeric_limits<long long>::min()) pts = dts;
    const auto tb = tbs.find(stream);
    if (tb == tbs.end() || pts == std::numeric_limits<long long>::min()) continue;
    const double at = static_cast<double>(pts) * tb->second;
    auto [it, fresh] = first.try_emplace(stream, at);
    if (!fresh) it->second = std::min(it->second, at);
  }
  for (const auto& [stream, at] : first) {
    const auto kind = picture.find(stream);
    if (kind == picture.end()) continue;
    auto& slot = kind->second ? firsts.picture : firsts.sound;
    // To the microsecond, as ffmpeg states the container's start.
    if (!slot) slot = std::max(0.0, std::round((at - *start) * 1e6) / 1e6);
  }
  return firsts;
}

Result<StreamFirsts> stream_firsts(const std::string& ffmpeg, const std::string& media,
                                   double window, const proc::Watch& watch) {
  // Both streams copied with their times kept: no ffmpeg moves the zero of
  // a read whose streams begin with the container.
  auto cmd = proc::command(ffmpeg);
  cmd.args = {"-hide_banner", "-nostdin", "-nostats"};
  cmd.add(CONTAINER_CLOCK);
  cmd.add({"-t", fmt::format("{:.6f}", std::max(window, 0.001)), "-i", input_arg(media), "-map",
           "0:v:0?", "-map", "0:a:0?", "-c", "copy", "-copyts", "-f", "framecrc", "-"});
  cmd.in = proc::Stdio::Null;
  cmd.out = cmd.err = proc::Stdio::Pipe;
  auto out = TRY(run_probe(cmd, watch));
  if (!out.status.success()) return probe_failed(out);
  return parse_stream_firsts(valid_utf8(out.err), valid_utf8(out.out));
}

bool times_from_streams_read(std::string_view format) {
  return format == "mpegts" || format == "mpegtsraw" || format == "mpeg" || format == "hls";
}

bool seeks_to_whole_frames(std::string_view format) {
  return format == "mpegts" || format == "mpegtsraw" || format == "hls";
}

namespace {

// The loudness filter's option that keeps its level of each tenth of a
// second out of the run's messages (they come at the verbose level): only
// its summary is read, and a line of each tenth from a graph on another
// thread may be left unfinished when a summary begins.
constexpr std::string_view QUIET_FRAMES = "framelog=verbose";

// Each measured sound's level is written by its own filter graph into a
// report of its own, not read from the run's messages: ffmpeg 6 and later
// end each output's filter graph on a thread of its own, and the loudness
// filter's summary (which names its filter on its first line only) of one
// graph may then come glued to another's unfinished message without its
// name. The loudness filter puts its integrated level on every frame
// (`metadata=1`, as it stands at that frame, the same figure its summary
// gives at the end) and a metadata printer writes it into a descriptor the
// run keeps open (ffmpeg's "pipe:N", which every version has): a graph set
// up anew writes on after the last, where a named file would be emptied.
class LevelReport {
 public:
  LevelReport() : fd_(::memfd_create("kavro-level", MFD_CLOEXEC)) {}
  bool ok() const { return static_cast<bool>(fd_); }
  int fd() const { return fd_.get(); }
  // The filters that measure the input's sound into this report.
  std::string filters(std::size_t n) const {
    return fmt::format(
        "ebur128@l{0}=metadata=1:{1},ametadata@l{0}=mode=print:key=lavfi.r128.I:file=pipe\\\\:{2}",
        n, QUIET_FRAMES, fd_.get());
  }
  std::string text() const {
    std::string out;
    char buf[65536];
    for (off_t at = 0;;) {
      const auto n = ::pread(fd_.get(), buf, sizeof buf, at);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
      at += n;
    }
    return out;
  }

 private:
  proc::Fd fd_;
};

}  // namespace

ReportedLevel parse_level_report(std::string_view text) {
  ReportedLevel got;
  std::optional<std::int64_t> last_frame;
  std::optional<double> level, frame_time;
  int graphs = 0;
  for (const auto& line : text_lines(text)) {
    const auto l = kavro_base::text::trim(line);
    if (l.starts_with("frame:")) {
      auto rest = l.substr(6);
      const auto sp = rest.find(' ');
      const auto frame = parse_i64(rest.substr(0, sp));
      if (!frame) continue;
      // A graph's frames count from 0: a count that goes back is a graph
      // set up anew after the last had measured sound.
      if (!last_frame || *frame <= *last_frame) ++graphs;
      last_frame = frame;
      frame_time.reset();
      if (const auto at = rest.find("pts_time:"); at != std::string_view::npos) {
        const auto value = kavro_base::text::trim(rest.substr(at + 9));
        double t = 0;
        auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), t);
        if (ec == std::errc() && end == value.data() + value.size()) frame_time = t;
      }
    } else if (l.starts_with("lavfi.r128.I=")) {
      double v = 0;
      const auto value = l.substr(13);
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
      if (ec == std::errc() && end == value.data() + value.size()) {
        level = v;
        if (v > -70.0 && !got.heard_from && frame_time) got.heard_from = std::max(*frame_time, 0.0);
      }
    }
  }
  got.changes_format = graphs > 1;
  // As the summary gives it: written to a tenth as the summary writes it
  // (an exact half goes to the even tenth), and none for a sound too short
  // or too quiet to measure.
  if (level && *level > -70.0) {
    const auto tenth = fmt::format("{:.1f}", *level);
    double v = 0;
    if (std::from_chars(tenth.data(), tenth.data() + tenth.size(), v).ec == std::errc())
      got.lufs = v;
  }
  return got;
}

namespace {

// An ask still to read in a run (by its place among the asks), and whether
// it is read in full.
struct PendingAsk {
  std::size_t k;
  bool full = false;
};

// One run's command, and what it asks of ffmpeg beside describing its
// inputs.
struct SourceRun {
  proc::Command cmd;
  bool copies = false;    // some ask's picture frames are listed
  bool measures = false;  // some ask's sound is measured
  // The reports of the sounds measured (`LevelReport`), and each ask's
  // place among them (SIZE_MAX: none).
  std::vector<std::unique_ptr<LevelReport>> reports;
  std::vector<std::size_t> report_of;
};

// Another run of `SourceReads` beside a run whose reads wait on some of its
// files (`proc::Watch::on_read_wait`): the asks of its other files, each
// read in full, so that should a file stop answering, another that stops
// too is found within the same limit instead of in a run after this one has
// been ended.
class ReadBeside {
 public:
  ReadBeside(const std::string& ffmpeg, const std::vector<SourceAsk>& sources,
             const proc::Watch& watch)
      : ffmpeg_(ffmpeg), sources_(sources), watch_(watch) {}
  ReadBeside(const ReadBeside&) = delete;
  ReadBeside& operator=(const ReadBeside&) = delete;
  ~ReadBeside() {
    if (run_.valid()) {
      cancel_ = true;
      run_.wait();
    }
  }

  // Starts the run beside for the asks of `pending` whose files are not
  // among `waited`; none when every ask's file, or none, is waited on.
  void start(const std::vector<PendingAsk>& pending, const std::vector<proc::FileId>& waited);
  // Ends the run beside: kept (its asks, `asks`, answered by it) only
  // when `keep`, the run it went beside having stalled on files of its
  // own; otherwise cancelled, and nothing.
  std::optional<Result<std::vector<StartProbe>>> finish(bool keep);
  // The asks it read (by their place among the sources), and those that it
  // was reading when it failed (by their place among its own asks).
  const std::vector<PendingAsk>& asks() const { return asks_; }
  const std::vector<std::size_t>& reading() const { return reading_; }

 private:
  const std::string& ffmpeg_;
  const std::vector<SourceAsk>& sources_;
  const proc::Watch& watch_;
  std::vector<PendingAsk> asks_;
  std::vector<std::size_t> reading_;
  std::atomic<bool> cancel_{false};
  std::future<Result<std::vector<StartProbe>>> run_;
};

// `probe_sources`: the runs that read the asks, run one after another until
// every ask is answered. A run that cannot answer some of its asks leaves
// them to runs after it (`settle`); one that failed for good fails the
// whole, saying which asks it was reading (`failed_while_reading`).
class SourceReads {
 public:
  // With `read_full`, every source is read in full (`first_run`).
  SourceReads(const std::string& ffmpeg, const std::vector<SourceAsk>& sources,
              const proc::Watch& watch, std::vector<std::size_t>* reading, bool read_full)
      : ffmpeg_(ffmpeg),
        sources_(sources),
        watch_(watch),
        reading_(reading),
        answers_(sources.size()),
        runs_{first_run(read_full)} {}

  Result<std::vector<StartProbe>> read();

 private:
  std::vector<PendingAsk> first_run(bool read_full) const;
  Result<SourceRun> command(const std::vector<PendingAsk>& pending) const;
  bool waits(const PendingAsk& p) const;
  std::vector<std::size_t> waited_on(const std::vector<PendingAsk>& pending,
                                     const proc::Output& seen) const;
  void after_stall_on_files(const std::vector<PendingAsk>& pending,
                            const std::vector<std::size_t>& waited, Error error,
                            const ReadBeside& beside,
                            std::optional<Result<std::vector<StartProbe>>>& read_beside);
  Error failed_while_reading(const std::vector<PendingAsk>& pending, std::string_view err,
                             Error error);
  void settle(const std::vector<PendingAsk>& pending, const SourceRun& run,
              const proc::Output& out, bool stalled_open);
  Error failed(Error e);

  const std::string& ffmpeg_;
  const std::vector<SourceAsk>& sources_;
  const proc::Watch& watch_;
  std::vector<std::size_t>* reading_;
  std::vector<StartProbe> answers_;
  // The runs still to make, each the asks it reads in order.
  std::deque<std::vector<PendingAsk>> runs_;
  // The first stall whose reads waited on files of its asks, and the asks
  // of every such file: the others are read on without them, so that every
  // file that stalls is named, also one that ffmpeg would open only after
  // the stalled one.
  std::optional<Error> stall_;
  std::vector<std::size_t> stalled_;
};

void ReadBeside::start(const std::vector<PendingAsk>& pending,
                       const std::vector<proc::FileId>& waited) {
  for (const auto& p : pending) {
    const auto id = proc::file_id(sources_[p.k].media);
    if (!id || std::find(waited.begin(), waited.end(), *id) == waited.end())
      asks_.push_back({p.k, true});
  }
  if (asks_.empty() || asks_.size() == pending.size()) return asks_.clear();
  std::vector<SourceAsk> asks;
  for (const auto& b : asks_) asks.push_back(sources_[b.k]);
  proc::Watch side{&cancel_, watch_.stall_limit};
  side.deadline = watch_.deadline;
  run_ = std::async(std::launch::async, [this, asks, side] {
    return SourceReads(ffmpeg_, asks, side, &reading_, true).read();
  });
}

std::optional<Result<std::vector<StartProbe>>> ReadBeside::finish(bool keep) {
  if (!run_.valid()) return std::nullopt;
  if (!keep) cancel_ = true;
  while (run_.wait_for(std::chrono::milliseconds(40)) != std::future_status::ready)
    if (watch_.cancel && watch_.cancel->load()) cancel_ = true;
  auto got = run_.get();
  if (!keep) {
    asks_.clear();
    return std::nullopt;
  }
  return got;
}

// The first run: every ask in order. A source only described is read from
// its container's header alone where that can say all (`header_tells_all`):
// ffmpeg's own look into the first frames of every stream costs far more
// than opening the file. A source whose header said too little is read
// again in full (`settle`). A source whose frames are copied is always read
// in full: its start and its frames' times count from the container's
// start, which only that look finds (the first time of any stream, not
// always 0). So is one whose sound is decoded.
std::vector<PendingAsk> SourceReads::first_run(bool read_full) const {
  std::vector<PendingAsk> first;
  for (std::size_t k = 0; k < sources_.size(); ++k)
    first.push_back({k, read_full || sources_[k].at.has_value() || sources_[k].loudness});
  return first;
}

// The command of a run of `pending`: each ask's input, read from its start
// over its window (its picture's packets listed) or no further than its
// start, and each sound to measure through its own level report.
Result<SourceRun> SourceReads::command(const std::vector<PendingAsk>& pending) const {
  SourceRun run{proc::command(ffmpeg_), false, false, {}, {}};
  auto& cmd = run.cmd;
  cmd.args = {"-hide_banner", "-nostdin", "-nostats"};
  run.report_of.assign(pending.size(), SIZE_MAX);
  std::vector<std::string> maps, measured;
  for (std::size_t n = 0; n < pending.size(); ++n) {
    const auto& s = sources_[pending[n].k];
    // Said for every input: ffmpeg keeps this setting from one input to
    // the next.
    cmd.add({pending[n].full ? "-find_stream_info" : "-nofind_stream_info"});
    if (s.at) {
      if (*s.at > 0) cmd.add({"-ss", fmt::format("{:.6f}", *s.at)});
      cmd.add({"-t", fmt::format("{:.6f}", std::max(s.window, 0.001))});
      maps.insert(maps.end(), {"-map", fmt::format("{}:v:0?", n)});
    } else if (!s.loudness) {
      // A source only described is read no further than its start: when
      // no start's picture is found, ffmpeg picks the packet list's stream
      // itself, and would copy a described source whole.
      cmd.add({"-t", "0.001"});
    }
    cmd.add({"-i", input_arg(s.media)});
    if (s.loudness) {
      // Each sound to an output of its own, through a loudness filter in a
      // filter graph of its own: ffmpeg sets a graph up anew when the sound
      // decoded into it changes part way (a file joined from two of other
      // rates), and each filter in that graph starts its measurement over.
      // A graph shared by all the sounds would lose every other file's
      // measurement up to then. Its level and such a change are read from
      // its report (`LevelReport`).
      auto& report = run.reports.emplace_back(std::make_unique<LevelReport>());
      run.report_of[n] = run.reports.size() - 1;
      if (!report->ok()) return Error(kavro_base::os_error_text(errno));
      cmd.keep_fds.push_back(report->fd());
      measured.insert(measured.end(), {"-map", fmt::format("{}:a:0", n), "-af",
                                       report->filters(n), "-f", "null", "-"});
    }
  }
  // Without a start to read or a sound to measure there is no output:
  // ffmpeg describes every input and then ends, saying that it has nothing
  // to write.
  run.copies = !maps.empty();
  run.measures = !measured.empty();
  if (run.copies) {
    cmd.add(maps);
    cmd.add(packet_list());
  }
  cmd.add(measured);
  cmd.in = proc::Stdio::Null;
  cmd.out = cmd.err = proc::Stdio::Pipe;
  return run;
}

// Whether the run waits on the ask: its frames are read or its sound is
// measured (an ask only described is done once its file is open).
bool SourceReads::waits(const PendingAsk& p) const {
  const auto& s = sources_[p.k];
  return s.at.has_value() || s.loudness;
}

// The asks of the files that a failed run's stalled reads waited on.
std::vector<std::size_t> SourceReads::waited_on(const std::vector<PendingAsk>& pending,
                                                const proc::Output& seen) const {
  std::vector<std::size_t> waited;
  for (const auto& p : pending) {
    const auto id = proc::file_id(sources_[p.k].media);
    if (id &&
        std::find(seen.waited_on.begin(), seen.waited_on.end(), *id) != seen.waited_on.end())
      waited.push_back(p.k);
  }
  return waited;
}

// A run that stalled while its reads waited on files of its asks: those
// are named; the asks read beside it are answered by that run, or named
// with the files it was reading when it failed; the rest go again.
void SourceReads::after_stall_on_files(
    const std::vector<PendingAsk>& pending, const std::vector<std::size_t>& waited, Error error,
    const ReadBeside& beside, std::optional<Result<std::vector<StartProbe>>>& read_beside) {
  if (!stall_) stall_ = std::move(error);
  stalled_.insert(stalled_.end(), waited.begin(), waited.end());
  auto held = [](const std::vector<std::size_t>& ks, std::size_t k) {
    return std::find(ks.begin(), ks.end(), k) != ks.end();
  };
  std::vector<std::size_t> read_by_side;
  if (read_beside) {
    for (std::size_t b = 0; b < beside.asks().size(); ++b) {
      const auto k = beside.asks()[b].k;
      if (held(waited, k)) continue;
      read_by_side.push_back(k);
      if (read_beside->ok())
        answers_[k] = std::move((**read_beside)[b]);
      else if (held(beside.reading(), b))
        stalled_.push_back(k);
    }
  }
  std::vector<PendingAsk> rest;
  for (const auto& p : pending)
    if (!held(waited, p.k) && !held(read_by_side, p.k)) rest.push_back(p);
  runs_.push_front(std::move(rest));
}

// The failure of a run that could not finish, leaving in `reading` what it
// was reading when it ended, from what ffmpeg had said (`err`): while it
// opens its inputs in turn (describing each once it is open), the first
// it has not described; once every input is open, those with frames to
// read or a sound to measure (the sources only described are done);
// failing those, all it held.
Error SourceReads::failed_while_reading(const std::vector<PendingAsk>& pending,
                                        std::string_view err, Error error) {
  if (reading_) {
    const auto opened = input_sections(err, pending.size());
    const auto next =
        std::find_if(opened.begin(), opened.end(), [](std::string_view d) { return d.empty(); });
    reading_->clear();
    if (next != opened.end()) {
      reading_->push_back(pending[static_cast<std::size_t>(next - opened.begin())].k);
    } else {
      for (const auto& p : pending)
        if (waits(p)) reading_->push_back(p.k);
    }
    if (reading_->empty())
      for (const auto& p : pending) reading_->push_back(p.k);
  }
  return failed(std::move(error));
}

// The answers of a run that ended (or stalled once every input was open,
// `stalled_open`), and the asks it leaves to runs after it. ffmpeg opens
// its inputs in turn and ends at the first it cannot open: that one is
// answered as not read, and the rest go again (those after it, and those
// before it whose frames were to be read or sound measured: nothing is
// copied or measured before every input is open). A run that opened every
// input and still did not end cleanly copied and measured nothing: when
// some ask had nothing to read (a start in a file without a picture, whose
// packet list then holds no stream; a sound to measure in a file without
// one), those are answered and the rest go again; otherwise each ask that
// waited on the run goes again alone, so that one file's fault costs no
// other its answer, and a run of one ask is answered with what it gave.
// An ask only described whose header said too little goes again in full.
void SourceReads::settle(const std::vector<PendingAsk>& pending, const SourceRun& run,
                         const proc::Output& out, bool stalled_open) {
  const auto err = valid_utf8(out.err);
  auto probes = parse_source_probes(err, valid_utf8(out.out), pending.size());
  const auto sections = input_sections(err, pending.size());
  std::size_t failed = 0;
  while (failed < probes.size() && probes[failed].read) ++failed;
  const bool all_open = failed == probes.size();
  const bool clean = !stalled_open && ((!run.copies && !run.measures) || out.status.success());
  // Asks that had nothing to read, and how many waited on the run.
  std::vector<char> nothing(pending.size(), 0);
  bool any_nothing = false;
  std::size_t waiting = 0;
  for (std::size_t n = 0; n < pending.size(); ++n) {
    const auto& s = sources_[pending[n].k];
    waiting += waits(pending[n]) ? 1 : 0;
    if (!all_open) continue;
    nothing[n] = (s.at && !has_stream(stream_lines(sections[n]), "Video:")) ||
                 (s.loudness && !probes[n].audio);
    any_nothing = any_nothing || nothing[n];
  }
  std::vector<PendingAsk> again;
  for (std::size_t n = 0; n < pending.size(); ++n) {
    const auto& s = sources_[pending[n].k];
    bool answered;
    if (!all_open)
      answered = n < failed && !waits(pending[n]);
    else if (clean || (waiting == 1 && !stalled_open))
      answered = true;
    else
      answered = !waits(pending[n]) || nothing[n];
    if (answered && !pending[n].full && !header_tells_all(sections[n])) {
      again.push_back({pending[n].k, true});
    } else if (answered) {
      if (s.loudness && !nothing[n]) {
        const auto level = parse_level_report(run.reports[run.report_of[n]]->text());
        probes[n].lufs = level.lufs;
        probes[n].heard_from = level.heard_from;
        probes[n].changes_format = level.changes_format;
      }
      answers_[pending[n].k] = std::move(probes[n]);
    } else if (!all_open && n == failed) {
      // What ffmpeg said after the last input it described is about the
      // one it could not open.
      const auto last = err.rfind("\nInput #");
      answers_[pending[n].k].unreadable = unreadable_reason(
          last == std::string::npos ? std::string_view(err) : std::string_view(err).substr(last));
    } else if (all_open && (!any_nothing || stalled_open)) {
      runs_.push_back({pending[n]});
    } else {
      again.push_back(pending[n]);
    }
  }
  runs_.push_front(std::move(again));
}

// A failure of the whole: the first stall on files of its asks, when there
// was one (`reading` then holds the asks of every such file), else `e`.
Error SourceReads::failed(Error e) {
  if (!stall_) return e;
  if (reading_) *reading_ = stalled_;
  return *stall_;
}

Result<std::vector<StartProbe>> SourceReads::read() {
  while (!runs_.empty()) {
    const auto pending = std::move(runs_.front());
    runs_.pop_front();
    if (pending.empty()) continue;
    auto made = command(pending);
    if (!made.ok()) return failed(made.release_error());
    const auto run = made.release_value();
    ReadBeside beside(ffmpeg_, sources_, watch_);
    auto run_watch = watch_;
    if (pending.size() > 1)
      run_watch.on_read_wait = [&](const std::vector<proc::FileId>& files) {
        beside.start(pending, files);
      };
    proc::Output seen;
    auto ran = run_probe(run.cmd, run_watch, &seen);
    const auto waited = ran.ok() ? std::vector<std::size_t>{} : waited_on(pending, seen);
    // The run read beside is kept only when this one stalled on files of
    // its own; otherwise its asks are read as before.
    auto read_beside = beside.finish(!waited.empty());
    bool stalled_open = false;
    if (!ran.ok()) {
      // A run that crashed, with more than one ask, may have crashed on any
      // of them: each goes again alone, so that the one that crashes again
      // is named alone and the others are read.
      if (!seen.stalled && seen.status.signal != 0 && pending.size() > 1) {
        for (const auto& p : pending) runs_.push_back({p});
        continue;
      }
      if (!waited.empty()) {
        after_stall_on_files(pending, waited, ran.release_error(), beside, read_beside);
        continue;
      }
      // Otherwise a run that stalled once every input was open, while more
      // than one ask waited on it, does not tell which input it waited for:
      // a file that stops answering part way holds ffmpeg's reading of it,
      // and with it every other ask's end. Each ask that waited goes again
      // alone (`settle`), so that the one that stalls again is named alone
      // and the others are read; the sources only described are answered
      // from what ffmpeg said.
      const auto err = valid_utf8(seen.err);
      const auto opened = input_sections(err, pending.size());
      const bool all_open = std::none_of(opened.begin(), opened.end(),
                                         [](std::string_view d) { return d.empty(); });
      const auto waiting = std::count_if(pending.begin(), pending.end(),
                                         [&](const PendingAsk& p) { return waits(p); });
      stalled_open = seen.stalled && all_open && waiting > 1;
      if (!stalled_open) return failed_while_reading(pending, err, ran.release_error());
    }
    const proc::Output& out = stalled_open ? seen : *ran;
    settle(pending, run, out, stalled_open);
  }
  if (stall_) return failed(*stall_);
  return std::move(answers_);
}

}  // namespace

Result<std::vector<StartProbe>> probe_sources(const std::string& ffmpeg,
                                              const std::vector<SourceAsk>& sources,
                                              const proc::Watch& watch,
                                              std::vector<std::size_t>* reading) {
  return SourceReads(ffmpeg, sources, watch, reading, false).read();
}

std::string unreadable_reason(std::string_view err) {
  struct Known {
    std::string_view says, reason;
  };
  // The first that ffmpeg said, most telling first: a file that only its
  // name made ffmpeg take for a format ("detected only with low score")
  // fails that format's own checks too, and any reader ends with the
  // general complaint about the input.
  static constexpr Known known[] = {
      {"No such file or directory", "文件不存在"},
      {"Permission denied", "没有读取权限"},
      {"Is a directory", "是文件夹"},
      {"misdetection possible", "不是音视频文件"},
      {"moov atom not found", "文件不完整（没有索引）"},
      {"Invalid data found when processing input", "不是音视频文件"},
  };
  for (const auto& k : known)
    if (err.find(k.says) != std::string_view::npos) return std::string(k.reason);
  // Otherwise ffmpeg's last line, "{the input's path}: {why}": its ending
  // where it is a known one, else a word for any file no reader could make
  // sense of (the path and ffmpeg's English are the log's). A failure of the
  // disk, the network or the system itself is said as such, never as a
  // fault of the file.
  const auto lines = text_lines(err);
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    const auto last = kavro_base::text::trim(*it);
    if (last.empty()) continue;
    log::info(TARGET, "ffmpeg 无法打开输入", {{"said", std::string(last)}});
    auto ends = [&](std::string_view says) {
      return last.ends_with(says) && last.substr(0, last.size() - says.size()).ends_with(": ");
    };
    if (ends("End of file")) return "文件不完整";
    for (const auto& f : SYSTEM_FAULTS)
      if (ends(f.says)) return std::string(f.words);
    return "文件已损坏或格式不支持";
  }
  return std::string(SAID_NOTHING);
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> video_size(const std::string& ffmpeg,
                                                                  const std::string& media,
                                                                  const proc::Watch& watch) {
  auto info = input_info(ffmpeg, media, watch);
  if (!info.ok()) return std::nullopt;
  return parse_video_size(input_part(*info));
}

namespace {

// Whether a line of a stream's side data turns its picture a quarter turn
// ("displaymatrix: rotation of -90.00 degrees"; 9.0 writes "Display
// Matrix"): ffmpeg shows such a picture turned, its width and height
// exchanged.
bool quarter_turn(std::string_view line) {
  constexpr std::string_view mark = "rotation of ";
  const auto at = line.find(mark);
  if (at == std::string_view::npos) return false;
  const std::string rest(line.substr(at + mark.size()));
  char* end = nullptr;
  const double degrees = std::strtod(rest.c_str(), &end);
  if (end == rest.c_str() || !std::isfinite(degrees)) return false;
  return static_cast<long long>(std::llround(std::fabs(degrees))) % 180 == 90;
}

}  // namespace

std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_video_size(std::string_view text) {
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  std::optional<std::pair<std::uint32_t, std::uint32_t>> found;
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto nl = text.find('\n', pos);
    auto line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    const bool stream = line.find("Stream #") != std::string_view::npos;
    if (found) {
      // The lines under the picture's stream line, up to the next stream.
      if (stream) break;
      if (quarter_turn(line)) std::swap(found->first, found->second);
      continue;
    }
    if (!stream) continue;
    auto at = line.find("Video:");
    if (at == std::string_view::npos) continue;
    // The size is the first "{width}x{height}" word after the codec: a word
    // of digits, "x", digits, standing alone (a codec tag such as
    // "0x31637661" reads as width 0 and is passed over).
    for (std::size_t i = at; i < line.size(); ++i) {
      if (!digit(line[i]) ||
          (i > 0 && (digit(line[i - 1]) || std::isalpha(static_cast<unsigned char>(line[i - 1])))))
        continue;
      std::size_t j = i;
      while (j < line.size() && digit(line[j])) ++j;
      if (j >= line.size() || line[j] != 'x') continue;
      std::size_t k = j + 1;
      while (k < line.size() && digit(line[k])) ++k;
      if (k == j + 1 || (k < line.size() && std::isalnum(static_cast<unsigned char>(line[k]))))
        continue;
      std::uint32_t w = 0, h = 0;
      auto r1 = std::from_chars(line.data() + i, line.data() + j, w);
      auto r2 = std::from_chars(line.data() + j + 1, line.data() + k, h);
      if (r1.ec != std::errc() || r2.ec != std::errc() || w == 0 || h == 0) continue;
      found = std::pair{w, h};
      break;
    }
  }
  return found;
}

std::optional<double> parse_loudness(std::string_view text) {
  auto at = text.rfind("Summary:");
  if (at != std::string_view::npos) text = text.substr(at + 8);
  std::size_t pos = 0;
  while (pos <= text.size()) {
    auto nl = text.find('\n', pos);
    auto line = kavro_base::text::trim(
        text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos));
    pos = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
    if (!line.starts_with("I:")) continue;
    auto rest = kavro_base::text::trim(line.substr(2));
    auto lufs = rest.rfind("LUFS");
    rest = lufs == std::string_view::npos ? std::string_view()
                                          : kavro_base::text::trim(rest.substr(0, lufs));
    if (!rest.empty() && rest.front() == '+') rest.remove_prefix(1);
    double v = 0;
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), v);
    if (rest.empty() || ec != std::errc() || end != rest.data() + rest.size()) return std::nullopt;
    if (v > -70.0) return v;
    return std::nullopt;
  }
  return std::nullopt;
}

Result<std::optional<double>> loudness(const std::string& ffmpeg, const std::string& media,
                                       std::string_view filter_prefix, const proc::Watch& watch) {
  auto measured = TRY(measure_loudness(ffmpeg, media, filter_prefix, watch));
  return measured.lufs;
}

Result<HeardSound> heard_sound(const std::string& ffmpeg, const std::string& media,
                              const proc::Watch& watch) {
  // Decoded in one known layout, so that the detector's count of samples
  // (every channel's) gives the length.
  auto cmd = proc::command(ffmpeg);
  cmd.args = {"-hide_banner", "-nostdin", "-nostats", "-i", input_arg(media), "-map", "0:a:0?",
              "-af", "aformat=sample_fmts=fltp:sample_rates=48000:channel_layouts=stereo,volumedetect",
              "-f", "null", "-"};
  cmd.in = cmd.out = proc::Stdio::Null;
  cmd.err = proc::Stdio::Pipe;
  auto out = TRY(run_probe(cmd, watch));
  const auto err = valid_utf8(out.err);
  if (!has_stream(stream_lines(input_part(err)), "Audio:")) return HeardSound{};
  if (!out.status.success()) return probe_failed(out);
  return parse_heard_sound(err);
}

HeardSound parse_heard_sound(std::string_view err) {
  HeardSound got{true, 0, -91};
  for (const auto& line : text_lines(err)) {
    const std::string_view l = line;
    if (const auto at = l.find("n_samples: "); at != std::string_view::npos) {
      if (auto n = parse_i64(kavro_base::text::trim(l.substr(at + 11))); n && *n > 0)
        got.secs = static_cast<double>(*n) / 2 / 48000;
    } else if (const auto at = l.find("max_volume: "); at != std::string_view::npos) {
      auto value = kavro_base::text::trim(l.substr(at + 12));
      if (const auto db = value.find(" dB"); db != std::string_view::npos) value = value.substr(0, db);
      double v = 0;
      if (value.starts_with('+')) value.remove_prefix(1);
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
      if (ec == std::errc() && end == value.data() + value.size()) got.peak_db = v;
    }
  }
  return got;
}

Result<Loudness> measure_loudness(const std::string& ffmpeg, const std::string& media,
                                  std::string_view filter_prefix, const proc::Watch& watch) {
  // Read from a level report as in a run of several sounds, so that a file
  // measures the same alone and beside others.
  LevelReport report;
  if (!report.ok()) return Error(kavro_base::os_error_text(errno));
  auto cmd = proc::command(ffmpeg);
  cmd.args = {"-hide_banner",
              "-nostats",
              "-nostdin",
              "-i",
              input_arg(media),
              "-vn",
              "-af",
              std::string(filter_prefix) + report.filters(0),
              "-f",
              "null",
              "-"};
  cmd.keep_fds = {report.fd()};
  cmd.in = cmd.out = proc::Stdio::Null;
  cmd.err = proc::Stdio::Pipe;
  auto out = TRY(run_probe(cmd, watch));
  const auto err = valid_utf8(out.err);
  // A file without sound has nothing to measure: ffmpeg has described it
  // and ended without a level.
  const auto streams = stream_lines(input_part(err));
  const auto level = parse_level_report(report.text());
  return Loudness{has_stream(streams, "Audio:"), stores_floats(streams), level.lufs,
                  level.heard_from};
}

Result<void> convert_sound(const std::string& ffmpeg, const std::string& media,
                           std::string_view filter, const std::filesystem::path& out,
                           const proc::Watch& watch) {
  auto cmd = proc::command(ffmpeg);
  cmd.args = {"-hide_banner",   "-nostdin",  "-nostats", "-y",  "-i",
              input_arg(media), "-map",      "0:a:0",    "-af", std::string(filter),
              "-c:a",           "pcm_f32le", "-f",       "wav", out.string()};
  cmd.in = cmd.out = proc::Stdio::Null;
  cmd.err = proc::Stdio::Pipe;
  auto ran = TRY(run_probe(cmd, watch));
  if (!ran.status.success()) return probe_failed(ran);
  return {};
}

Result<void> graph_to_script(std::vector<std::string>& args, const std::filesystem::path& file,
                             const std::string& program, const proc::Watch& watch) {
  auto at = std::find(args.begin(), args.end(), "-filter_complex");
  if (at == args.end() || at + 1 == args.end()) return {};
  std::FILE* f = std::fopen(file.c_str(), "wb");
  if (!f)
    return Error(std::strerror(errno)).context(fmt::format("写滤镜脚本失败：{}", file.string()));
  const auto& graph = *(at + 1);
  bool ok = std::fwrite(graph.data(), 1, graph.size(), f) == graph.size();
  ok = std::fclose(f) == 0 && ok;
  if (!ok) return Error("写入不完整").context(fmt::format("写滤镜脚本失败：{}", file.string()));
  *at = versions::graph_file_option(program, watch);
  *(at + 1) = file.string();
  return {};
}

}  // namespace kavro_render::ffmpeg
