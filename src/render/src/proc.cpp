#include "kavro_render/proc.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <vector>

#include "kavro_base/log.h"
#include "kavro_base/text.h"

namespace kavro_render::proc {

using kavro_base::Error;
using kavro_base::Result;
namespace log = kavro_base::log;

namespace {

// Broken pipes are reported as write errors, never as a signal that ends the
// whole program.
void ignore_sigpipe_once() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

Error os_error(int err) {
  return Error(kavro_base::os_error_text(err));
}

bool has_nul(const std::string& s) {
  return s.find('\0') != std::string::npos;
}

// What the child needs between its start and the new program, all made
// before it starts.
struct ChildSetup {
  char* const* argv;
  const Command* cmd;
  int devnull, in_r, out_w, err_w, exec_w;
  pid_t parent;
  bool lower_priority;
};

// The child's side of `start`, run on a stack of its own in the parent's
// memory until the new program replaces it: only system calls, nothing
// that allocates or takes a lock.
int child_main(void* arg) {
  const auto& c = *static_cast<const ChildSetup*>(arg);
  // The child dies with the program that started it: a killed program
  // leaves no ffmpeg encoding on. The signal follows the starting thread,
  // which waits for (or owns) the child until it has ended. A parent that
  // died before this call is seen as a changed parent id.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != c.parent) ::_exit(127);
  auto child_fd = [&](Stdio mode, int pipe_end, int target) {
    if (mode == Stdio::Null) ::dup2(c.devnull, target);
    if (mode == Stdio::Pipe) ::dup2(pipe_end, target);
  };
  child_fd(c.cmd->in, c.in_r, 0);
  child_fd(c.cmd->out, c.out_w, 1);
  child_fd(c.cmd->err, c.err_w, 2);
  // The child's descriptors are its own copies: clearing the close-on-exec
  // flag here leaves the parent's as they are.
  for (const int fd : c.cmd->keep_fds) ::fcntl(fd, F_SETFD, 0);
  // The parent's handlers are the parent's code: a signal taken before the
  // new program starts is taken as by default (signals stay blocked until
  // then), and a broken pipe ends the new program as it would any other.
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction sa;
    if (::sigaction(sig, nullptr, &sa) != 0) continue;
    if (sig == SIGPIPE || (sa.sa_handler != SIG_DFL && sa.sa_handler != SIG_IGN)) {
      sa.sa_handler = SIG_DFL;
      sa.sa_flags = 0;
      ::sigemptyset(&sa.sa_mask);
      ::sigaction(sig, &sa, nullptr);
    }
  }
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (c.lower_priority) ::setpriority(PRIO_PROCESS, 0, 10);
  ::execvp(c.argv[0], c.argv);
  int e = errno;
  [[maybe_unused]] auto n = ::write(c.exec_w, &e, sizeof e);
  ::_exit(127);
}

Result<Child> start(const Command& cmd, bool lower_priority) {
  ignore_sigpipe_once();
  if (has_nul(cmd.program)) return Error("参数里有 NUL 字节");
  for (const auto& a : cmd.args)
    if (has_nul(a)) return Error("参数里有 NUL 字节");

  // Everything the child needs is prepared before it starts.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(cmd.program.c_str()));
  for (const auto& a : cmd.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  int devnull = -1;
  auto need_null = cmd.in == Stdio::Null || cmd.out == Stdio::Null || cmd.err == Stdio::Null;
  if (need_null) {
    devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (devnull < 0) return os_error(errno);
  }
  Fd null_fd(devnull);

  int p_in[2] = {-1, -1}, p_out[2] = {-1, -1}, p_err[2] = {-1, -1}, p_exec[2] = {-1, -1};
  auto make = [](int p[2]) { return ::pipe2(p, O_CLOEXEC) == 0; };
  if ((cmd.in == Stdio::Pipe && !make(p_in)) || (cmd.out == Stdio::Pipe && !make(p_out)) ||
      (cmd.err == Stdio::Pipe && !make(p_err)) || !make(p_exec)) {
    int e = errno;
    for (int* p : {p_in, p_out, p_err, p_exec})
      for (int k = 0; k < 2; ++k)
        if (p[k] >= 0) ::close(p[k]);
    return os_error(e);
  }
  Fd in_r(p_in[0]), in_w(p_in[1]), out_r(p_out[0]), out_w(p_out[1]), err_r(p_err[0]),
      err_w(p_err[1]), exec_r(p_exec[0]), exec_w(p_exec[1]);

  const ChildSetup setup{argv.data(), &cmd,        devnull,       in_r.get(), out_w.get(),
                         err_w.get(), exec_w.get(), ::getpid(), lower_priority};
  // The child shares this process's memory until it runs the new program,
  // with this thread held meanwhile, instead of getting a copy of it: a
  // copy of a large program's memory map costs milliseconds, holds the
  // program's other threads, and is paid again by every page either side
  // writes until the new program starts. No signal handler of this program
  // may run in the child: every signal is held until the child has set
  // them to their defaults.
  constexpr std::size_t STACK = 256 * 1024;
  const auto stack = std::make_unique_for_overwrite<char[]>(STACK);
  sigset_t all, before;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &before);
  const pid_t pid = ::clone(child_main, stack.get() + STACK,
                            CLONE_VM | CLONE_VFORK | SIGCHLD, const_cast<ChildSetup*>(&setup));
  const int clone_errno = errno;
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  if (pid < 0) return os_error(clone_errno);
  exec_w.reset();
  in_r.reset();
  out_w.reset();
  err_w.reset();
  int child_errno = 0;
  ssize_t n;
  do {
    n = ::read(exec_r.get(), &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  if (n == sizeof child_errno) {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return os_error(child_errno);
  }
  Child c;
  c.pid = pid;
  c.stdin_pipe = std::move(in_w);
  c.stdout_pipe = std::move(out_r);
  c.stderr_pipe = std::move(err_r);
  return c;
}

}  // namespace

Fd& Fd::operator=(Fd&& o) noexcept {
  if (this != &o) {
    reset();
    fd_ = o.release();
  }
  return *this;
}

void Fd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::string ExitStatus::text() const {
  std::string s;
  if (exited) {
    s = fmt::format("exit status: {}", code);
  } else {
    const char* abbrev = ::sigabbrev_np(signal);
    s = abbrev ? fmt::format("signal: {} (SIG{})", signal, abbrev)
               : fmt::format("signal: {}", signal);
  }
  if (core_dumped) s += " (core dumped)";
  return s;
}

ExitStatus ExitStatus::from_wait(int status) {
  ExitStatus s;
  if (WIFEXITED(status)) {
    s.exited = true;
    s.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    s.signal = WTERMSIG(status);
    s.core_dumped = WCOREDUMP(status);
  }
  return s;
}

Result<std::optional<ExitStatus>> Child::try_wait() {
  if (reaped) return Error("子进程已经回收");
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return os_error(errno);
  if (r == 0) return std::optional<ExitStatus>();
  reaped = true;
  return std::optional<ExitStatus>(ExitStatus::from_wait(status));
}

Result<ExitStatus> Child::wait() {
  if (reaped) return Error("子进程已经回收");
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid, &status, 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return os_error(errno);
  reaped = true;
  return ExitStatus::from_wait(status);
}

namespace {

// The fields of /proc/{pid}/stat after the process name ("state ppid ..."),
// or nothing when the process is not there. The name may hold blanks and
// parentheses, so the fields begin after its last ")".
std::optional<std::string> stat_fields(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  std::FILE* f = std::fopen(fmt::format("/proc/{}/stat", pid).c_str(), "r");
  if (!f) return std::nullopt;
  char buf[1024];
  std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  buf[n] = 0;
  const char* p = std::strrchr(buf, ')');
  if (!p) return std::nullopt;
  return std::string(p + 1);
}

}  // namespace

std::optional<std::string> identity(pid_t pid) {
  auto fields = stat_fields(pid);
  if (!fields) return std::nullopt;
  char state = 0;
  unsigned long long start = 0;
  if (std::sscanf(
          fields->c_str(),
          " %c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %*d %*d %llu",
          &state, &start) != 2)
    return std::nullopt;
  if (state == 'Z' || state == 'X') return std::nullopt;
  return fmt::format("{} {}", pid, start);
}

std::optional<std::uint64_t> cpu_ticks(pid_t pid) {
  auto fields = stat_fields(pid);
  if (!fields) return std::nullopt;
  unsigned long long user = 0, system = 0;
  if (std::sscanf(fields->c_str(), " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &user,
                  &system) != 2)
    return std::nullopt;
  return user + system;
}

namespace {

// The system calls that read a file's or a pipe's bytes.
bool is_read_call(long call) {
  static constexpr long reads[] = {SYS_read, SYS_readv, SYS_pread64, SYS_preadv,
#ifdef SYS_preadv2
                                   SYS_preadv2
#endif
  };
  return std::find(std::begin(reads), std::end(reads), call) != std::end(reads);
}

}  // namespace

std::optional<std::uint64_t> read_bytes(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  // Thread by thread: the process's own count (/proc/{pid}/io) also takes
  // in what each child it has waited for read, down to the libraries a
  // program loads as it starts.
  const auto dir = fmt::format("/proc/{}/task", pid);
  DIR* d = ::opendir(dir.c_str());
  if (!d) return std::nullopt;
  std::optional<std::uint64_t> read;
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::FILE* f = std::fopen(fmt::format("{}/{}/io", dir, e->d_name).c_str(), "r");
    if (!f) continue;
    char line[128];
    unsigned long long n = 0;
    bool found = false;
    while (!found && std::fgets(line, sizeof line, f))
      found = std::sscanf(line, "rchar: %llu", &n) == 1;
    std::fclose(f);
    if (found) read = read.value_or(0) + n;
  }
  ::closedir(d);
  return read;
}

std::map<pid_t, ThreadTimes> thread_times(pid_t pid) {
  std::map<pid_t, ThreadTimes> out;
  if (pid <= 0) return out;
  const auto dir = fmt::format("/proc/{}/task", pid);
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;
  while (const dirent* e = ::readdir(d)) {
    char* end = nullptr;
    const long tid = std::strtol(e->d_name, &end, 10);
    if (tid <= 0 || *end != 0) continue;
    // A thread that ended since the folder was read has no files left.
    std::FILE* f = std::fopen(fmt::format("{}/{}/schedstat", dir, tid).c_str(), "r");
    if (!f) continue;
    unsigned long long on_cpu = 0, waiting = 0, runs = 0;
    const bool read = std::fscanf(f, "%llu %llu %llu", &on_cpu, &waiting, &runs) == 3;
    std::fclose(f);
    if (!read) continue;
    ThreadTimes t{on_cpu, waiting, runs};
    if (std::FILE* sc = std::fopen(fmt::format("{}/{}/syscall", dir, tid).c_str(), "r")) {
      long call = -1;
      unsigned long fd = 0;
      const int got = std::fscanf(sc, "%ld %lx", &call, &fd);
      t.in_read = got >= 1 && is_read_call(call);
      if (t.in_read && got == 2 && fd <= static_cast<unsigned long>(INT_MAX))
        t.read_fd = static_cast<int>(fd);
      std::fclose(sc);
    }
    if (std::FILE* st = std::fopen(fmt::format("{}/{}/status", dir, tid).c_str(), "r")) {
      char line[256];
      while (std::fgets(line, sizeof line, st)) {
        unsigned long long n = 0;
        char state = 0;
        if (std::sscanf(line, "State: %c", &state) == 1)
          t.runnable = state == 'R';
        else if (std::sscanf(line, "voluntary_ctxt_switches: %llu", &n) == 1)
          t.yielded = n;
        else if (std::sscanf(line, "nonvoluntary_ctxt_switches: %llu", &n) == 1)
          t.preempted = n;
      }
      std::fclose(st);
    }
    out[static_cast<pid_t>(tid)] = t;
  }
  ::closedir(d);
  return out;
}

Command command(std::string program) {
  Command c;
  c.program = std::move(program);
  return c;
}

Result<Child> spawn(const Command& cmd) {
  return start(cmd, true);
}
Result<Child> spawn_normal(const Command& cmd) {
  return start(cmd, false);
}

void kill(Child& child) {
  if (child.pid <= 0 || child.reaped) return;
  ::kill(child.pid, SIGKILL);
  (void)child.wait();
}

StallWatch::StallWatch(pid_t pid, std::chrono::milliseconds limit)
    : pid_(pid),
      limit_(limit),
      // Processor time is read often enough for the limit, at most every
      // second.
      cpu_every_(std::clamp<std::chrono::milliseconds>(limit / 10, std::chrono::milliseconds(40),
                                                       std::chrono::seconds(1))),
      runnable_after_(std::max(cpu_every_ * 2, limit / 4)),
      cpu_seen_(cpu_ticks(pid)),
      read_seen_(read_bytes(pid)),
      threads_seen_(thread_times(pid)),
      cpu_read_(Clock::now()),
      cpu_grew_(cpu_read_),
      work_from_(cpu_read_),
      work_ticks_(cpu_seen_.value_or(0)),
      threads_from_(cpu_read_) {}

std::optional<std::chrono::milliseconds> StallWatch::stalled(Clock::time_point last_progress,
                                                             bool repeating) {
  const auto now = Clock::now();
  if (last_progress != progress_seen_) {
    progress_seen_ = last_progress;
    work_from_ = now;
    work_ticks_ = cpu_seen_.value_or(0);
    threads_from_ = cpu_read_;
    runnable_.clear();
  }
  if (now - cpu_read_ >= cpu_every_) {
    auto cpu = cpu_ticks(pid_);
    auto threads = thread_times(pid_);
    const auto read = read_bytes(pid_);
    // Each thread's time on a processor or waiting for one since the last
    // reading, at most all of it. A wait is in a thread's times only once it
    // gets the processor, so a thread starved for longer than the limit
    // would show nothing: one that was runnable at both readings and got a
    // processor at most once in between was on one or waiting all that time
    // (a thread that sleeps between short runs gets one again and again).
    const double since = std::chrono::duration<double>(now - cpu_read_).count();
    for (const auto& [tid, t] : threads) {
      ThreadTimes before;
      bool known = false;
      // Times that went back belong to another thread under a reused id.
      if (auto it = threads_seen_.find(tid); it != threads_seen_.end() &&
                                             it->second.on_cpu <= t.on_cpu &&
                                             it->second.waiting <= t.waiting &&
                                             it->second.runs <= t.runs) {
        before = it->second;
        known = true;
      }
      double secs = static_cast<double>((t.on_cpu - before.on_cpu) + (t.waiting - before.waiting)) /
                    1e9;
      auto& q = runnable_[tid];
      const bool counted = before.yielded <= t.yielded && before.preempted <= t.preempted;
      const auto slept = counted ? t.yielded - before.yielded : 0;
      const auto taken = counted ? t.preempted - before.preempted : 0;
      if (known && slept + taken > 0) left_asleep_[tid] = slept > taken;
      // Queued through the whole gap after it was taken off the processor,
      // it was kept off it: that counts as being taken off once, so that a
      // thread starved for a whole stretch (which shows no switches at all)
      // still counts as starved work. One queued since it woke from a sleep
      // is waiting to look again for what it sleeps on: on a crowded
      // processor a stuck ffmpeg's thread, which wakes every 10 ms, spends
      // most of its time so.
      if (known && before.runnable && t.runnable && t.runs - before.runs <= 1 &&
          !left_asleep_[tid]) {
        secs = since;
        ++q.preempted;
      }
      q.secs += std::min(secs, since);
      q.yielded += slept;
      q.preempted += taken;
    }
    std::erase_if(runnable_, [&](const auto& r) { return !threads.contains(r.first); });
    std::erase_if(left_asleep_, [&](const auto& r) { return !threads.contains(r.first); });
    if (cpu) {
      // Bytes read since the last reading are work, whatever else it does;
      // none read while a thread was in a read call at both readings is a
      // wait for input.
      const bool read_some = read && read_seen_ && *read > *read_seen_;
      const bool waits_for_input =
          !read_some && std::any_of(threads.begin(), threads.end(), [&](const auto& t) {
            const auto before = threads_seen_.find(t.first);
            return t.second.in_read && before != threads_seen_.end() && before->second.in_read;
          });
      bool working = !cpu_seen_ || read_some;
      if (!working && *cpu > work_ticks_) {
        static const long ticks_per_sec = std::max(1L, ::sysconf(_SC_CLK_TCK));
        const double used = static_cast<double>(*cpu - work_ticks_) / ticks_per_sec;
        const double spent = std::chrono::duration<double>(now - work_from_).count();
        working = (!repeating && !waits_for_input) || used >= WORKING_SHARE * spent;
      }
      // A thread that wanted the processor most of the time is working,
      // however little of it it got, when it left the processor mostly
      // because it was taken off it: one that was mostly queued for brief
      // runs between sleeps is waiting for something, not starved.
      if (!working && now - threads_from_ >= runnable_after_) {
        const double spent = std::chrono::duration<double>(now - threads_from_).count();
        for (const auto& [tid, q] : runnable_)
          working = working || (q.secs >= RUNNABLE_SHARE * spent && q.preempted > q.yielded);
      }
      if (working) {
        cpu_grew_ = now;
        work_from_ = now;
        work_ticks_ = *cpu;
        threads_from_ = now;
        runnable_.clear();
      }
      cpu_seen_ = cpu;
    }
    note_read_waits(threads, read);
    if (read_waits_.empty())
      waiting_since_.reset();
    else if (!waiting_since_)
      waiting_since_ = cpu_read_;
    cpu_read_ = now;
    threads_seen_ = std::move(threads);
    if (read) read_seen_ = read;
  }
  // The idle rule is named when it holds: a child that has stopped is
  // reported by the limit it outlasted, also when it was busy long before.
  if (now - std::max(last_progress, cpu_grew_) > limit_) return limit_;
  if (now - last_progress > limit_ * 10) return limit_ * 10;
  return std::nullopt;
}

void StallWatch::note_read_waits(const std::map<pid_t, ThreadTimes>& threads,
                                 const std::optional<std::uint64_t>& read) {
  read_waits_.clear();
  if (read && read_seen_ && *read > *read_seen_) return;
  for (const auto& [tid, t] : threads) {
    const auto before = threads_seen_.find(tid);
    if (t.in_read && t.read_fd >= 0 && before != threads_seen_.end() && before->second.in_read &&
        before->second.read_fd == t.read_fd &&
        std::find(read_waits_.begin(), read_waits_.end(), t.read_fd) == read_waits_.end())
      read_waits_.push_back(t.read_fd);
  }
}

std::vector<FileId> StallWatch::waited_files() const {
  std::vector<FileId> files;
  for (const int fd : read_waits_)
    if (auto id = file_id(fmt::format("/proc/{}/fd/{}", pid_, fd)))
      if (std::find(files.begin(), files.end(), *id) == files.end()) files.push_back(*id);
  return files;
}

std::optional<FileId> file_id(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileId{st.st_dev, st.st_ino};
}

std::string stall_seconds(std::chrono::milliseconds bound) {
  const double secs = std::chrono::duration<double>(bound).count();
  if (secs >= 10) return fmt::format("{}", static_cast<std::int64_t>(secs));
  return fmt::format("{}", std::floor(secs * 10 + 1e-9) / 10);
}

std::string stall_text(std::chrono::milliseconds bound) {
  return fmt::format("ffmpeg {} 秒没有进展，已终止", stall_seconds(bound));
}

namespace {

// The last `n` non-empty lines of a child's standard error, joined by " | ".
std::string error_tail(std::string_view err, std::size_t n) {
  std::vector<std::string_view> lines;
  std::size_t pos = 0;
  while (pos < err.size()) {
    auto nl = err.find('\n', pos);
    auto line = err.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back())))
      line.remove_suffix(1);
    if (!line.empty()) lines.push_back(line);
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  std::string out;
  for (std::size_t i = lines.size() > n ? lines.size() - n : 0; i < lines.size(); ++i) {
    if (!out.empty()) out += " | ";
    out += lines[i];
  }
  return kavro_base::text::to_valid_utf8(out);
}

// Tells a child's output that moves from output that repeats: a line is
// progress only the first time it comes, on either stream. A child that
// prints one warning (or a few) again and again is getting nowhere.
class NewLines {
 public:
  // Takes the next bytes of one stream (0: standard output, 1: standard
  // error): true when they complete a line not seen before, false when all
  // they complete was seen, nothing when they complete no line.
  std::optional<bool> add(int stream, std::string_view bytes) {
    std::optional<bool> fresh;
    auto& part = partial_[stream];
    auto judge = [&] {
      if (part.empty()) return;
      const bool is_new = seen_.insert(std::hash<std::string>{}(part)).second;
      fresh = fresh.value_or(false) || is_new;
      part.clear();
      // Memory stays bounded: a line seen before the clear counts once more.
      if (seen_.size() > MAX_SEEN) seen_.clear();
    };
    for (char c : bytes) {
      if (c == '\n' || c == '\r') {
        judge();
        continue;
      }
      // A line that does not end is judged in pieces.
      if (part.size() == MAX_LINE) judge();
      part += c;
    }
    return fresh;
  }

 private:
  static constexpr std::size_t MAX_LINE = 4096;
  static constexpr std::size_t MAX_SEEN = 1 << 16;
  std::string partial_[2];
  std::unordered_set<std::size_t> seen_;
};

// Runs the child to its end collecting its piped streams; with a watch, the
// child is also ended when cancelled or stalled, leaving in `seen` (when
// given) what it had written until then.
Result<Output> collect(const Command& cmd, const Watch* watch, Output* seen = nullptr) {
  using Clock = StallWatch::Clock;
  auto child = TRY(spawn_normal(cmd));
  Output out;
  // Read both pipes together so that neither can fill up and stall the child.
  // A pipe that closes keeps its entry with a negative fd, which poll passes
  // over.
  std::array<pollfd, 2> fds{};
  std::size_t polled = 0;
  if (child.stdout_pipe) fds[polled++] = {child.stdout_pipe.get(), POLLIN, 0};
  if (child.stderr_pipe) fds[polled++] = {child.stderr_pipe.get(), POLLIN, 0};
  std::size_t open_pipes = polled;
  std::optional<StallWatch> stall;
  if (watch) stall.emplace(child.pid, watch->stall_limit);
  // Progress is a line of output not seen before; the latest lines that
  // only repeated earlier ones mark the child as repeating itself.
  auto last_output = Clock::now();
  bool repeating = false;
  bool told_wait = false;
  NewLines lines;
  std::optional<ExitStatus> status;
  std::chrono::milliseconds reap_wait{1};
  char buf[8192];
  // Without a watch the loop ends once both pipes are closed and the child
  // is waited for; with one it also runs until the child has exited, so a
  // child that closed its streams and hangs is still watched.
  while (open_pipes > 0 || (watch && !status)) {
    if (watch) {
      if (watch->cancel && watch->cancel->load()) {
        kill(child);
        if (seen) *seen = std::move(out);
        return Error("已取消");
      }
      if (!status) {
        auto polled = child.try_wait();
        if (!polled.ok()) {
          kill(child);
          return polled.release_error();
        }
        status = *polled;
        // Its id may now be another process's: from here on only output
        // counts.
        if (status) stall.emplace(-1, watch->stall_limit);
      }
      if (watch->deadline && Clock::now() >= *watch->deadline) {
        kill(child);
        if (seen) *seen = std::move(out);
        return Error(std::string(OUT_OF_TIME));
      }
      if (watch->on_read_wait && !told_wait) {
        const auto since = stall->reads_waiting_since();
        if (since && Clock::now() - *since >= watch->stall_limit / 8) {
          told_wait = true;
          watch->on_read_wait(stall->waited_files());
        }
      }
      if (auto bound = stall->stalled(last_output, repeating)) {
        out.waited_on = stall->waited_files();
        kill(child);
        log::warn("render-core", fmt::format("ffmpeg {} 秒没有进展，终止；stderr 末尾：{}",
                                             stall_seconds(*bound), error_tail(out.err, 30)));
        out.stalled = *bound;
        if (seen) *seen = std::move(out);
        return Error(stall_text(*bound));
      }
      if (open_pipes == 0) {
        // Its streams are closed: it is ending. Its exit is asked for again
        // soon, then less often; once it is reaped the loop ends at once.
        if (!status) {
          std::this_thread::sleep_for(reap_wait);
          reap_wait = std::min(reap_wait * 2, std::chrono::milliseconds(40));
        }
        continue;
      }
    }
    int r = ::poll(fds.data(), polled, watch ? 40 : -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      if (!watch) break;
      const int e = errno;
      kill(child);
      return os_error(e);
    }
    for (std::size_t i = 0; i < polled;) {
      if (fds[i].fd < 0 || fds[i].revents == 0) {
        ++i;
        continue;
      }
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        fds[i] = {-1, 0, 0};
        --open_pipes;
        ++i;
        continue;
      }
      const bool is_out = fds[i].fd == child.stdout_pipe.get();
      const std::string_view bytes(buf, static_cast<std::size_t>(n));
      if (auto fresh = lines.add(is_out ? 0 : 1, bytes)) {
        if (*fresh) last_output = Clock::now();
        repeating = !*fresh;
      }
      (is_out ? out.out : out.err).append(bytes);
      fds[i].revents = 0;
      ++i;
    }
  }
  if (!status) status = TRY(child.wait());
  out.status = *status;
  return out;
}

}  // namespace

Result<Output> output(const Command& cmd) {
  return collect(cmd, nullptr);
}

Result<Output> output(const Command& cmd, const Watch& watch) {
  return collect(cmd, &watch);
}

Result<Output> output(const Command& cmd, const Watch& watch, Output& seen) {
  return collect(cmd, &watch, &seen);
}

}  // namespace kavro_render::proc
