// Child processes: a command description, starting a child at lowered
// priority, killing it, and running a command to its end.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kavro_base/result.h"

namespace kavro_render::proc {

enum class Stdio { Inherit, Null, Pipe };

struct Command {
  std::string program;
  std::vector<std::string> args;
  Stdio in = Stdio::Inherit;
  Stdio out = Stdio::Inherit;
  Stdio err = Stdio::Inherit;

  Command& arg(std::string a) {
    args.push_back(std::move(a));
    return *this;
  }
  Command& add(const std::vector<std::string>& more) {
    args.insert(args.end(), more.begin(), more.end());
    return *this;
  }
};

// How a child ended.
struct ExitStatus {
  bool exited = false;  // true: `code` holds the exit code; false: killed by `signal`
  int code = 0;
  int signal = 0;
  bool core_dumped = false;

  bool success() const { return exited && code == 0; }
  // "exit status: 1", "signal: 9 (SIGKILL)", with " (core dumped)" appended.
  std::string text() const;
  static ExitStatus from_wait(int status);
};

// An owned file descriptor (closed when it goes).
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  void reset();
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// A started child. Pipe ends exist for the streams set to `Stdio::Pipe`.
struct Child {
  pid_t pid = -1;
  Fd stdin_pipe;
  Fd stdout_pipe;
  Fd stderr_pipe;
  bool reaped = false;

  // Non-blocking: the exit status once the child has ended, nothing while it
  // runs, or the operating-system error of asking.
  kavro_base::Result<std::optional<ExitStatus>> try_wait();
  kavro_base::Result<ExitStatus> wait();
};

// What tells a running process apart from a later one with the same id: its
// id and start time ("{pid} {start}"); nothing when no such process runs (a
// zombie counts as gone).
std::optional<std::string> identity(pid_t pid);

// The processor time a running process has used so far, all its threads
// together (user and system, in clock ticks); nothing when no such process
// is there.
std::optional<std::uint64_t> cpu_ticks(pid_t pid);

// A command for the program with no arguments and inherited standard streams.
Command command(std::string program);

// Starts the child at nice 10 (set before the program runs). The start error
// is the operating system's text.
kavro_base::Result<Child> spawn(const Command& cmd);

// Kills the child and reaps it; never fails.
void kill(Child& child);

// Runs the command at normal priority to its end, collecting the streams set
// to `Stdio::Pipe`.
struct Output {
  ExitStatus status;
  std::string out;
  std::string err;
};
kavro_base::Result<Output> output(const Command& cmd);

// Starts a child without lowering its priority (one-shot probes).
kavro_base::Result<Child> spawn_normal(const Command& cmd);

}  // namespace kavro_render::proc
