// scripts/run with a second start while the first is still starting: the
// program started directly, or a second scripts/run. Each ends with one
// window and the local service answering for as long as that window runs.
//
// The first scripts/run is held while it starts by the port-18000 lock, which
// the test takes first (the way the tests take turns on that port), so that
// the second start comes while the first has not started its program yet.
//
// A scripts/run killed while it starts leaves nothing that holds the next one
// back: a copy of the script runs beside stand-ins for the steps it starts
// (package check, builds, program), and is killed alone, as `kill -9` does,
// while it waits for the port or while its build runs.
#include <sys/file.h>

#include <deque>

#include "support.h"

namespace kavro_desktop {
namespace {

using test::contains;
using test::wait_for;
namespace fs = std::filesystem;

const std::string kRunScript = std::string(KAVRO_SOURCE_DIR) + "/scripts/run";
const std::string kBuildScript = std::string(KAVRO_SOURCE_DIR) + "/scripts/build";

// The tests' turn on port 18000 (the lock file tests/journeys/run and
// scripts/run take), held until `release`.
class PortTurn {
 public:
  // The lock in `tmp` (the TMPDIR of the scripts/run that it holds back).
  explicit PortTurn(const fs::path& tmp = default_tmp()) {
    const fs::path lock = tmp / "kavro-port-18000.lock";
    fd_ = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd_ >= 0) ::flock(fd_, LOCK_EX);
  }
  static fs::path default_tmp() {
    const char* tmp = std::getenv("TMPDIR");
    return tmp && *tmp ? tmp : "/tmp";
  }
  ~PortTurn() { release(); }
  bool held() const { return fd_ >= 0; }
  void release() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }

 private:
  int fd_ = -1;
};

bool service_answering() {
  httplib::Client client("127.0.0.1", 18000);
  auto res = client.Get("/__fake/requests");
  return res && res->status == 200;
}

// Processes started in one home (one data folder), each in a process group
// of its own, which ends with the test whatever happened (the local service
// that a scripts/run started too).
class Home {
 public:
  struct Started {
    pid_t pid = -1;
    fs::path out;
    std::optional<int> status;
  };

  Home() {
    for (char** e = environ; *e; ++e) env_.emplace_back(*e);
    const auto& h = dir_.path();
    for (const auto& [key, value] :
         std::map<std::string, std::string>{{"HOME", h.string()},
                                            {"XDG_CONFIG_HOME", (h / "config").string()},
                                            {"XDG_DATA_HOME", (h / "data").string()},
                                            {"XDG_CACHE_HOME", (h / "cache").string()},
                                            {"NO_AT_BRIDGE", "1"},
                                            {"KAVRO_BUILD_DIR", KAVRO_BINARY_DIR},
                                            {"KAVRO_JOBS", "1"}})
      set_env(key, value);
  }
  ~Home() {
    // Also the groups whose first process has ended: what it started may
    // still run there.
    for (auto& s : started_)
      if (s.pid > 0) ::kill(-s.pid, SIGTERM);
    for (auto& s : started_) {
      if (s.status) continue;
      if (!wait_for([&] { return ::waitpid(s.pid, nullptr, WNOHANG) == s.pid; },
                    std::chrono::seconds(20))) {
        ::kill(-s.pid, SIGKILL);
        ::waitpid(s.pid, nullptr, 0);
      }
    }
  }

  const fs::path& dir() const { return dir_.path(); }
  // Sets a variable of the environment of the processes started after this.
  void set_env(const std::string& key, const std::string& value) {
    std::erase_if(env_, [&](const std::string& kv) { return kv.starts_with(key + "="); });
    env_.push_back(key + "=" + value);
  }

  // Starts `exe` with its standard output and error into a file of its own.
  Started& start(const std::string& exe, const std::string& name) {
    Started& s = started_.emplace_back();
    s.out = dir_.path() / (name + ".txt");
    std::vector<char*> envp;
    for (auto& kv : env_) envp.push_back(kv.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, s.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    std::string path = exe;
    std::vector<char*> argv{path.data(), nullptr};
    if (posix_spawn(&s.pid, path.c_str(), &actions, &attr, argv.data(), envp.data()) != 0)
      s.pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    return s;
  }

  static std::string output(const Started& s) { return test::read_file(s.out); }
  static bool says(const Started& s, std::string_view line) { return contains(output(s), line); }
  static std::optional<int> poll_exit(Started& s) {
    int status = 0;
    if (!s.status && ::waitpid(s.pid, &status, WNOHANG) == s.pid)
      s.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return s.status;
  }
  static std::optional<int> wait_exit(Started& s, std::chrono::seconds limit) {
    wait_for([&] { return poll_exit(s).has_value(); }, limit);
    return poll_exit(s);
  }

 private:
  test::TempDir dir_;
  std::vector<std::string> env_;
  std::deque<Started> started_;
};

// The program a process started (a scripts/run's child); -1 while none runs.
pid_t program_started_by(pid_t parent) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = test::read_file(entry.path() / "stat");
    auto close = stat.rfind(')');
    char state = 0;
    int ppid = 0;
    if (close == std::string::npos ||
        std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2 || ppid != parent ||
        state == 'Z')
      continue;
    std::error_code ec;
    if (fs::read_symlink(entry.path() / "exe", ec) == fs::path(KAVRO_DESKTOP_EXE))
      return std::stoi(name);
  }
  return -1;
}

bool window_shown(pid_t pid) {
  for (const auto& id : test::windows_of(pid))
    if (test::window_viewable(id)) return true;
  return false;
}

constexpr std::string_view kWaitingForPort = "port 18000 is in use by the tests";
constexpr std::string_view kBroughtForward = "is already running: its window was brought forward";
constexpr auto kStart = std::chrono::seconds(240);

// The program started directly while scripts/run waits for the port: the
// direct start takes the data folder first and keeps the window; the program
// that scripts/run starts then brings it forward and ends, and scripts/run
// keeps the local service until the window's program ends.
TEST(RunScriptWithFakeService, ADirectStartDuringTheStartKeepsTheWindowAndTheService) {
  PortTurn turn;
  ASSERT_TRUE(turn.held());
  Home home;
  auto& run = home.start(kRunScript, "run");
  ASSERT_TRUE(
      wait_for([&] { return Home::says(run, kWaitingForPort) || Home::poll_exit(run); }, kStart))
      << Home::output(run);
  ASSERT_FALSE(Home::poll_exit(run)) << Home::output(run);

  auto& direct = home.start(KAVRO_DESKTOP_EXE, "direct");
  ASSERT_TRUE(wait_for([&] { return window_shown(direct.pid); }, kStart)) << Home::output(direct);
  turn.release();

  // The program scripts/run started brought the window forward and ended.
  ASSERT_TRUE(wait_for(
      [&] {
        return Home::says(run, "keeps the window; the local service stays until it ends") ||
               Home::poll_exit(run);
      },
      kStart))
      << Home::output(run);
  EXPECT_TRUE(Home::says(run, kBroughtForward)) << Home::output(run);
  // One window, the direct start's, and the local service answering.
  EXPECT_FALSE(Home::poll_exit(run).has_value()) << Home::output(run);
  EXPECT_EQ(program_started_by(run.pid), -1);
  EXPECT_TRUE(window_shown(direct.pid));
  EXPECT_TRUE(wait_for([] { return service_answering(); })) << Home::output(run);

  // Quitting that window ends scripts/run and its local service.
  ::kill(direct.pid, SIGTERM);
  auto status = Home::wait_exit(run, std::chrono::seconds(60));
  ASSERT_TRUE(status.has_value()) << Home::output(run);
  EXPECT_EQ(*status, 0) << Home::output(run);
  EXPECT_TRUE(wait_for([] { return !service_answering(); }))
      << "the local service outlived scripts/run";
}

// A second scripts/run while the first waits for the port: it neither checks
// nor builds anything, waits for the first's program and brings its window
// forward, and ends; the first's window and local service stay.
TEST(RunScriptWithFakeService, ASecondRunDuringTheStartBringsTheFirstsWindowForward) {
  PortTurn turn;
  ASSERT_TRUE(turn.held());
  Home home;
  auto& first = home.start(kRunScript, "first");
  ASSERT_TRUE(wait_for([&] { return Home::says(first, kWaitingForPort) || Home::poll_exit(first); },
                       kStart))
      << Home::output(first);
  ASSERT_FALSE(Home::poll_exit(first)) << Home::output(first);

  auto& second = home.start(kRunScript, "second");
  ASSERT_TRUE(wait_for(
      [&] {
        return Home::says(second, "another scripts/run is starting the program") ||
               Home::poll_exit(second);
      },
      kStart))
      << Home::output(second);
  EXPECT_FALSE(Home::poll_exit(second).has_value()) << Home::output(second);
  turn.release();

  auto status = Home::wait_exit(second, kStart);
  ASSERT_TRUE(status.has_value()) << Home::output(second);
  EXPECT_EQ(*status, 0) << Home::output(second);
  EXPECT_TRUE(Home::says(second, kBroughtForward)) << Home::output(second);
  EXPECT_FALSE(Home::says(second, "checking the system packages")) << Home::output(second);

  pid_t program = -1;
  ASSERT_TRUE(wait_for([&] { return (program = program_started_by(first.pid)) > 0; }))
      << Home::output(first);
  EXPECT_TRUE(wait_for([&] { return window_shown(program); }, kStart)) << Home::output(first);
  EXPECT_TRUE(service_answering());
  EXPECT_FALSE(Home::poll_exit(first).has_value()) << Home::output(first);

  ::kill(program, SIGTERM);
  status = Home::wait_exit(first, std::chrono::seconds(60));
  ASSERT_TRUE(status.has_value()) << Home::output(first);
  EXPECT_EQ(*status, 0) << Home::output(first);
  EXPECT_TRUE(wait_for([] { return !service_answering(); }))
      << "the local service outlived scripts/run";
}

// ---- a scripts/run killed while it starts ---------------------------------------

// Copies of scripts/run and scripts/build in a folder of their own, beside
// stand-ins for what they start. The package check and the front end's
// build end at once. The build's `cmake --build` prints "build: done", or,
// while the file `hold-build` is there, the first one prints "build: held"
// and stays until it is killed, as a ninja does that outlives its script;
// configuring and ninja's dry run do nothing. The program takes the data
// folder's lock as the program does, prints "program: started" and stays
// until it is ended (or, finding another stand-in holding the lock, ends).
class StandIns {
 public:
  explicit StandIns(Home& home) : root_(home.dir() / "tree") {
    fs::create_directories(root_ / "scripts");
    fs::copy_file(kRunScript, root_ / "scripts" / "run");
    fs::copy_file(kBuildScript, root_ / "scripts" / "build");
    script("scripts/setup", "exit 0\n");
    script("scripts/build-frontend", "echo 'build-frontend: done'\n");
    const std::string root = test::quoted(root_);
    script("bin/cmake",
           "[ \"$1\" = --build ] || exit 0\n"
           "if [ -e " +
               root + "/hold-build ] && mkdir " + root +
               "/build-held 2>/dev/null; then\n"
               "  echo 'build: held'\n"
               "  exec sleep 3600\n"
               "fi\n"
               "echo 'build: done'\n");
    script("bin/ninja", "exit 0\n");
    // Like the program, it hands over only to a program that is there: the
    // lock may be held for a moment by scripts/run looking whether a program
    // runs, and the program then tries again rather than ending.
    script("build/desktop/kavro-desktop",
           "data=\"$XDG_DATA_HOME/app.kavro.desktop\"\n"
           "exec 7>>\"$data/instance.lock\"\n"
           "until flock -n 7; do\n"
           "  if [ -s \"$data/stand-in.pid\" ] && kill -0 \"$(cat \"$data/stand-in.pid\")\" "
           "2>/dev/null; then\n"
           "    echo 'program: brought forward'; exit 0\n"
           "  fi\n"
           "  sleep 0.05\n"
           "done\n"
           "echo $$ >\"$data/stand-in.pid\"\n"
           "echo 'program: started'\n"
           "exec sleep 3600\n");
    home.set_env("KAVRO_BUILD_DIR", (root_ / "build").string());
    const char* path = std::getenv("PATH");
    home.set_env("PATH", (root_ / "bin").string() + ":" + (path ? path : "/usr/bin:/bin"));
    // The port lock of these runs is their own, not the machine's.
    home.set_env("TMPDIR", home.dir().string());
  }
  std::string run() const { return (root_ / "scripts" / "run").string(); }
  void hold_the_first_build() const { test::write_file(root_ / "hold-build", ""); }

 private:
  void script(const std::string& name, const std::string& body) const {
    const fs::path path = root_ / name;
    fs::create_directories(path.parent_path());
    test::write_file(path, "#!/bin/sh\n" + body);
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec,
                    fs::perm_options::replace);
  }

  fs::path root_;
};

// Whether some process of the group that `s` started still runs.
bool group_alive(const Home::Started& s) {
  return ::kill(-s.pid, 0) == 0;
}

// Killed alone while it waits for the port or while its build runs, a
// scripts/run leaves its children running (the wait on the port's lock, the
// build). Only the build holds a later start back, and only its build: a
// second scripts/run goes on at once past the start's lock, and builds once
// the orphaned build has ended, never beside it in the same folder.
TEST(RunScript, AScriptKilledWhileStartingHoldsNoLaterStart) {
  constexpr std::string_view kBuildWaits = "build: another build is running in";
  struct Case {
    const char* name;
    bool hold_build;
    bool local_service;
    std::string_view first_waits;     // the first's line when it is killed
    std::string_view second_reaches;  // the second's line once it went on
  };
  const Case cases[] = {
      {"killed in its wait for the port", false, true, kWaitingForPort, kWaitingForPort},
      {"killed in its build", true, false, "build: held", "program: started"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Home home;
    StandIns tree(home);
    if (c.hold_build) tree.hold_the_first_build();
    if (!c.local_service) home.set_env("KAVRO_NO_FAKE_SERVICE", "1");
    // Held by the test throughout: the runs that get that far wait for it.
    PortTurn turn(home.dir());
    ASSERT_TRUE(turn.held());

    auto& first = home.start(tree.run(), "first");
    ASSERT_TRUE(wait_for([&] { return Home::says(first, c.first_waits) || Home::poll_exit(first); },
                         kStart))
        << Home::output(first);
    ASSERT_FALSE(Home::poll_exit(first)) << Home::output(first);
    ASSERT_EQ(::kill(first.pid, SIGKILL), 0);
    ASSERT_EQ(Home::wait_exit(first, std::chrono::seconds(20)), 128 + SIGKILL);
    // What it started still runs.
    EXPECT_TRUE(group_alive(first));

    auto& second = home.start(tree.run(), "second");
    if (c.hold_build) {
      // The second waits for the orphaned build, and builds once it is gone.
      ASSERT_TRUE(wait_for(
          [&] {
            return Home::says(second, kBuildWaits) || Home::says(second, "build: done") ||
                   Home::poll_exit(second);
          },
          std::chrono::seconds(60)))
          << Home::output(second);
      EXPECT_TRUE(Home::says(second, kBuildWaits)) << Home::output(second);
      EXPECT_FALSE(Home::says(second, "build: done")) << Home::output(second);
      EXPECT_FALSE(Home::says(second, "program: started")) << Home::output(second);
      EXPECT_TRUE(group_alive(first));
      ::kill(-first.pid, SIGKILL);
    }
    EXPECT_TRUE(
        wait_for([&] { return Home::says(second, c.second_reaches) || Home::poll_exit(second); },
                 std::chrono::seconds(60)))
        << Home::output(second);
    EXPECT_TRUE(Home::says(second, "run: checking the system packages")) << Home::output(second);
    EXPECT_TRUE(Home::says(second, c.second_reaches)) << Home::output(second);
    if (c.hold_build) {
      EXPECT_TRUE(Home::says(second, "build: done")) << Home::output(second);
    }
    EXPECT_FALSE(Home::says(second, "another scripts/run is starting the program"))
        << Home::output(second);
    EXPECT_FALSE(Home::poll_exit(second).has_value()) << Home::output(second);
  }
}

// A build folder whose lock cannot be opened for writing (a folder of
// another user's; here the lock's name is taken by a folder, which root
// cannot write either) ends the build with what to do, not a bare error.
TEST(RunScript, BuildInAFolderItCannotWriteSaysWhatToDo) {
  test::TempDir dir;
  fs::create_directories(dir.path() / ".build.lock");
  const std::string out =
      test::command_output("KAVRO_BUILD_DIR=" + test::quoted(dir.path()) + " " +
                           test::quoted(kBuildScript) + " 2>&1; echo \"rc=$?\"");
  EXPECT_TRUE(contains(out, "build: cannot write in " + dir.path().string())) << out;
  EXPECT_TRUE(contains(out, "set KAVRO_BUILD_DIR to a folder you may write")) << out;
  EXPECT_TRUE(contains(out, "rc=1")) << out;
  EXPECT_FALSE(contains(out, "configuring")) << out;
}

}  // namespace
}  // namespace kavro_desktop
