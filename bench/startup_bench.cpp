// Start-up speed of the desktop program: starts it N times, each with fresh
// folders of its own, on an X server of the benchmark's own (Xvfb), and
// measures from the moment it is spawned to its log line "reveal main
// window" (the front end has laid out its first screen and asked to be
// shown), and to its first log line (the program itself up, before the web
// view). Prints min and median beside the goal.
//
//   kavro_startup_bench [runs] [program...]
//
// Several programs are started in turn, run by run, so that they meet the
// same machine load; by default the build's own program, 9 runs.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support.h"

namespace {

namespace test = kavro_desktop::test;
using Clock = std::chrono::system_clock;

constexpr double kGoalSeconds = 1.5;

// The time of a log line "[2026-01-02T03:04:05.678Z] [info] ...", in
// milliseconds since the epoch.
std::optional<std::int64_t> line_time(const std::string& line) {
  static const std::regex stamp(R"(^\[(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2})\.(\d{3})Z\])");
  std::smatch m;
  if (!std::regex_search(line, m, stamp)) return std::nullopt;
  std::tm tm{};
  tm.tm_year = std::stoi(m[1]) - 1900;
  tm.tm_mon = std::stoi(m[2]) - 1;
  tm.tm_mday = std::stoi(m[3]);
  tm.tm_hour = std::stoi(m[4]);
  tm.tm_min = std::stoi(m[5]);
  tm.tm_sec = std::stoi(m[6]);
  return static_cast<std::int64_t>(timegm(&tm)) * 1000 + std::stoi(m[7]);
}

struct Run {
  double first_line = 0;  // seconds
  double reveal = 0;
};

std::optional<Run> start_once(const std::string& exe) {
  test::Program program(exe);
  auto started = std::chrono::duration_cast<std::chrono::milliseconds>(
                     Clock::now().time_since_epoch())
                     .count();
  program.start();
  if (program.pid() <= 0) return std::nullopt;
  // Polls the log file often: the figure is read from the line's own time.
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < end) {
    std::string log = program.log();
    if (test::contains(log, "reveal main window")) {
      auto lines = test::lines_of(log);
      auto first = line_time(lines.front());
      auto reveal = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
        return test::contains(l, "reveal main window");
      });
      auto shown = line_time(*reveal);
      if (!first || !shown) return std::nullopt;
      return Run{(*first - started) / 1000.0, (*shown - started) / 1000.0};
    }
    if (program.poll_exit()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  std::fprintf(stderr, "%s did not reveal its window:\n%s%s\n", exe.c_str(), program.out().c_str(),
               program.err().c_str());
  return std::nullopt;
}

double min_of(std::vector<double> xs) { return *std::min_element(xs.begin(), xs.end()); }
double median_of(std::vector<double> xs) {
  std::sort(xs.begin(), xs.end());
  return xs[xs.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
  std::vector<std::string> programs;
  for (int i = 2; i < argc; ++i) programs.emplace_back(argv[i]);
  if (programs.empty()) programs.emplace_back(KAVRO_DESKTOP_EXE);

  test::PrivateDisplay display;
  if (display.name().empty()) {
    std::fprintf(stderr, "Xvfb could not be started\n");
    return 1;
  }
  // One start each first, unmeasured: the disk cache holds the programs.
  for (const auto& exe : programs)
    if (!start_once(exe)) return 1;
  std::vector<std::vector<Run>> results(programs.size());
  for (int i = 0; i < runs; ++i)
    for (std::size_t p = 0; p < programs.size(); ++p) {
      auto run = start_once(programs[p]);
      if (!run) return 1;
      results[p].push_back(*run);
    }
  for (std::size_t p = 0; p < programs.size(); ++p) {
    std::vector<double> first, reveal;
    for (const auto& r : results[p]) {
      first.push_back(r.first_line);
      reveal.push_back(r.reveal);
    }
    std::printf("%s (%d runs)\n", programs[p].c_str(), runs);
    std::printf("  start to \"reveal main window\": %.2f / %.2f s min / median (goal at most %.1f s)\n",
                min_of(reveal), median_of(reveal), kGoalSeconds);
    std::printf("  start to the first log line:   %.2f / %.2f s min / median\n", min_of(first),
                median_of(first));
  }
  return 0;
}
