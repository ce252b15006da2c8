// Child processes: a command description, starting a child at lowered
// priority, killing it, and running a command to its end.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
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
  // Descriptors of this process that the child keeps open under the same
  // numbers (every other one is closed at its start), e.g. a file that it
  // writes a report into by the number (ffmpeg's "pipe:N").
  std::vector<int> keep_fds;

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

// Each thread's time so far on a processor and waiting on a run queue for
// one (nanoseconds), how many times it has been put on a processor (from
// /proc/{pid}/task/{tid}/schedstat), how many times it left one of its own
// accord (to sleep or wait) and how many times it was taken off one while it
// could still run, and whether it is on one or waiting for one now (from its
// status); and whether it is inside a read call now (read, readv, pread and
// their kin, from /proc/{pid}/task/{tid}/syscall: false where that may not
// be read, as for another user's process), with the descriptor it reads
// (the call's first argument). By thread id, empty when no such process is
// there. A wait is added to `waiting` only once the thread gets the
// processor.
struct ThreadTimes {
  std::uint64_t on_cpu = 0;
  std::uint64_t waiting = 0;
  std::uint64_t runs = 0;
  std::uint64_t yielded = 0;
  std::uint64_t preempted = 0;
  bool runnable = false;
  bool in_read = false;
  int read_fd = -1;
};
std::map<pid_t, ThreadTimes> thread_times(pid_t pid);

// The bytes a running process has read so far with its own read calls,
// from files, pipes and sockets alike: the `rchar` counts of its threads
// there now (/proc/{pid}/task/{tid}/io) added up. Not what its children
// read, which the process's own count takes in once it has waited for them
// (a program that starts reads its libraries); a thread that has ended
// takes its bytes out of the sum. Nothing when no such process is there or
// its counts may not be read.
std::optional<std::uint64_t> read_bytes(pid_t pid);

// A file as the system knows it: the same through every name, link and
// open descriptor of it, a named pipe included.
struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const FileId&) const = default;
};
// The file at `path` (links followed); nothing when it cannot be looked at
// (not there, a URL).
std::optional<FileId> file_id(const std::string& path);

// Tells a child that has stopped working from one that works without saying
// so. A child that shows no progress is working while it reads (its own
// read calls return bytes: a slow network file that still delivers keeps an
// ffmpeg opening it alive; what the programs it starts read is not its
// reading), and while it keeps using the processor: an
// ffmpeg at nice 10 on a loaded machine may take minutes to open many inputs
// before its first progress line, with a few hundredths of a processor or
// less. So is one that wants the processor and does not get it: one of its
// threads was on a processor or waiting for one for `RUNNABLE_SHARE` of the
// time or more (at nice 10 beside normal-priority work a decoding ffmpeg's
// decoding thread never sleeps), and most of the times it left a processor
// in that stretch it was taken off it, not gone to sleep. A starved working
// thread gets a processor rarely and is taken off it at the end of its
// share; a thread that waits for something wakes, runs briefly and sleeps
// again, many times a second, and on a crowded processor may spend most of
// the time queued for those brief runs. A thread that has not been on a
// processor at all in the stretch shows neither yet and counts once it has.
// The share is judged over a stretch of a quarter of the limit or more, so
// that a few long waits of a sleeping child on a busy machine do not count
// as work.
//
// A child with a thread waiting inside a read call, found there at two
// readings in turn with no byte read in between, waits for its input:
// while it does, its processor time counts only at a real share
// (`WORKING_SHARE` of one, on average since it last counted as working) or
// the runnable share above. An ffmpeg whose input stops answering once it is
// open (a network or synced folder that hangs part way) has its input
// thread wait so, while its main thread wakes every 10 ms to find nothing
// to do: a trickle of processor time (well under a hundredth of one, a few
// hundredths at most) that is no work. Where a child's calls may not be
// seen, every growth counts as before. A child is stalled when it has shown
// no progress and has not worked so for longer than the limit; and, however
// busy it is, when it has shown no progress for longer than ten times the
// limit (a child spinning in a loop uses the processor and never gets
// anywhere).
//
// A child that keeps reporting and says each time that it has got no
// further (an ffmpeg whose filter graph waits for a frame that never comes
// prints the same frame count every half second) tells on itself the same
// way: while it does, the trickle of processor time its reporting loop uses
// is no work, only the real or runnable shares are.
class StallWatch {
 public:
  using Clock = std::chrono::steady_clock;
  // The share of one processor a child that repeats its reports or waits
  // in a read must use to count as working (a stuck ffmpeg uses well under
  // 0.01 while it reports or waits, a few hundredths at most).
  static constexpr double WORKING_SHARE = 0.1;
  // Or the share of the time one of its threads must have been on a
  // processor or waiting for one (a stuck ffmpeg's busiest thread: about 0.35
  // beside twelve busy processes on its processor; a starved decoding one
  // wants the processor all the time).
  static constexpr double RUNNABLE_SHARE = 0.5;
  StallWatch(pid_t pid, std::chrono::milliseconds limit);
  // Called every few tens of milliseconds with the time of the child's last
  // progress (or its start) and whether its latest report repeated the one
  // before: once the child is stalled, the bound of the rule that ended it
  // (the limit for an idle child, ten times the limit for a busy one);
  // nothing while it counts as alive.
  std::optional<std::chrono::milliseconds> stalled(Clock::time_point last_progress,
                                                   bool repeating = false);
  // The files that the child's threads wait on in a read call: each found
  // in a read of the same descriptor at the latest two readings, with no
  // byte read in between (the file a stalled child waits for). Asked of the
  // running child, before it is killed; empty where its calls or its
  // descriptors may not be seen.
  std::vector<FileId> waited_files() const;
  // Since when its reads have waited without a byte read, at every reading
  // since then; nothing while they do not.
  std::optional<Clock::time_point> reads_waiting_since() const { return waiting_since_; }

 private:
  // Notes the descriptors of the reads that waited through the stretch up
  // to the reading `threads` (`read`: the bytes read by then).
  void note_read_waits(const std::map<pid_t, ThreadTimes>& threads,
                       const std::optional<std::uint64_t>& read);
  pid_t pid_;
  std::chrono::milliseconds limit_;
  std::chrono::milliseconds cpu_every_;
  // The shortest stretch over which the runnable share is judged.
  std::chrono::milliseconds runnable_after_;
  std::optional<std::uint64_t> cpu_seen_;
  std::optional<std::uint64_t> read_seen_;
  std::map<pid_t, ThreadTimes> threads_seen_;
  Clock::time_point cpu_read_, cpu_grew_;
  // Processor time counts from here: the time and the reading at which the
  // child last counted as working or showed progress.
  Clock::time_point work_from_;
  std::uint64_t work_ticks_ = 0;
  // Likewise, the seconds each thread has been on a processor or waiting
  // for one since the reading made at `threads_from_`.
  Clock::time_point threads_from_;
  struct Queued {
    double secs = 0;  // on a processor or waiting for one
    std::uint64_t yielded = 0, preempted = 0;
  };
  std::map<pid_t, Queued> runnable_;
  // By thread: whether it last left a processor mostly of its own accord
  // (more sleeps than times it was taken off, in the latest stretch between
  // readings that showed either).
  std::map<pid_t, bool> left_asleep_;
  Clock::time_point progress_seen_{};
  // The descriptors of the reads found waiting at the latest reading.
  std::vector<int> read_waits_;
  std::optional<Clock::time_point> waiting_since_;
};

// The error text of a child ended by its stall watch, naming the bound of
// the rule that ended it (`StallWatch::stalled`): whole seconds from 10 s
// up, tenths of a second below ("ffmpeg 120 秒没有进展，已终止").
std::string stall_text(std::chrono::milliseconds bound);
// The bound written as in `stall_text`.
std::string stall_seconds(std::chrono::milliseconds bound);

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
  // For a child ended by its stall watch: the bound of the rule that ended
  // it (`StallWatch::stalled`), and the files its reads waited on then
  // (`StallWatch::waited_files`).
  std::optional<std::chrono::milliseconds> stalled;
  std::vector<FileId> waited_on;
};
kavro_base::Result<Output> output(const Command& cmd);

// What ends a child run by `output` before its end: the owner's cancellation
// flag (read every 40 ms) and a stall watch whose progress is a line on the
// child's standard output or error that it has not printed before; a child
// that only repeats lines it printed before is repeating its report.
struct Watch {
  Watch() = default;
  Watch(const std::atomic<bool>* cancel_flag,
        std::chrono::milliseconds limit = std::chrono::milliseconds(120000))
      : cancel(cancel_flag), stall_limit(limit) {}
  const std::atomic<bool>* cancel = nullptr;
  std::chrono::milliseconds stall_limit{120000};
  // Called once, from the thread that runs the child, when its reads have
  // waited on files without a byte read for an eighth of the limit, with
  // those files: a file that stops answering is known well before the limit
  // ends the child, and work that does not need it can start at once.
  std::function<void(const std::vector<FileId>&)> on_read_wait;
  // A time by which the child is ended whatever it does: the result is then
  // the error `OUT_OF_TIME`.
  std::optional<std::chrono::steady_clock::time_point> deadline;
};
// The error text of a child ended at its watch's deadline.
inline constexpr std::string_view OUT_OF_TIME = "超过时限，已终止";
// As `output`, but a child that is cancelled or stalls is killed and reaped
// at once, and the result is the error "已取消" or `stall_text`.
kavro_base::Result<Output> output(const Command& cmd, const Watch& watch);
// The same, leaving in `seen` what a child ended by the watch had written
// until then (its status unset; `stalled` set when its stall watch ended it).
kavro_base::Result<Output> output(const Command& cmd, const Watch& watch, Output& seen);

// Starts a child without lowering its priority (one-shot probes).
kavro_base::Result<Child> spawn_normal(const Command& cmd);

}  // namespace kavro_render::proc
