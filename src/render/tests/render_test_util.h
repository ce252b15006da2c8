// Helpers for the renderer's tests: temporary folders, the ffmpeg path and
// small media made by ffmpeg itself.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "kavro_render/spec.h"
#include "kavro_test/ffmpeg_guard.h"

namespace kavro_render::test {

// A caption record with its text, times and role.
inline spec::CaptionItem caption(std::string text, double start, double end,
                                 std::string role = "") {
  spec::CaptionItem c;
  c.text = std::move(text);
  c.start = start;
  c.end = end;
  c.role = std::move(role);
  return c;
}

class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    path_ = std::filesystem::temp_directory_path() /
            ("kavro-render-test-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The ffmpeg the tests give the renderer: KAVRO_TEST_FFMPEG when set (the
// renderer's tests run once more against another version of ffmpeg), else
// the one the build links into its resources. The tests that run ffmpeg are
// named in their library's ffmpeg_tests.txt (this folder's, the desktop's),
// and those alone run against the other versions: a test that asks for
// ffmpeg without being named there fails (kavro_test/ffmpeg_guard.h).
inline std::string ffmpeg_path() {
  kavro_test::ffmpeg_asked();
  if (const char* other = std::getenv("KAVRO_TEST_FFMPEG"); other && *other) return other;
  std::filesystem::path built =
      std::filesystem::path(KAVRO_BINARY_DIR) / "resources" / "ffmpeg" / "ffmpeg";
  if (std::filesystem::exists(built)) return built.string();
  return "ffmpeg";
}

inline std::string quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

// Runs an ffmpeg quietly with the arguments; the exit code.
inline int ffmpeg_quietly(const std::string& ffmpeg, const std::vector<std::string>& args) {
  std::string cmd = quote(ffmpeg) + " -hide_banner -loglevel error -nostdin -y";
  for (const auto& a : args) cmd += " " + quote(a);
  int st = std::system(cmd.c_str());
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// A file drawn from lavfi's generated sources alone, with no input file,
// comes out the same every time from one ffmpeg. Every test makes its own
// media, and the renderer's tests run once more for each other version of
// ffmpeg, so the same few files would be encoded by hundreds of tests: such
// a file is kept in a folder of the build, one per ffmpeg file and
// arguments, made once and copied into each test's folder. Where it is kept
// (the name ends in the output's own suffix, which tells ffmpeg the
// format), or nothing for a run that is not such a file: an input that is
// a file, an output without a suffix of a single file (a pattern, a
// playlist, `-`), or an ffmpeg whose file cannot be read.
inline std::filesystem::path kept_fixture(const std::string& ffmpeg,
                                          const std::vector<std::string>& args) {
  namespace fs = std::filesystem;
  if (args.size() < 4) return {};
  for (std::size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == "-i" && (i < 2 || args[i - 2] != "-f" || args[i - 1] != "lavfi")) return {};
  const fs::path out = args.back();
  const auto suffix = out.extension().string();
  static constexpr std::array<std::string_view, 10> single_files = {
      ".mp4", ".mkv", ".mov", ".png", ".wav", ".mp3", ".ts", ".m2ts", ".webm", ".m4a"};
  if (out.string().find('%') != std::string::npos ||
      std::find(single_files.begin(), single_files.end(), suffix) == single_files.end())
    return {};
  std::error_code ec;
  const auto exe = fs::canonical(ffmpeg, ec);
  if (ec) return {};
  const auto size = fs::file_size(exe, ec);
  if (ec) return {};
  const auto written = fs::last_write_time(exe, ec);
  if (ec) return {};
  std::string key = exe.string() + '\n' + std::to_string(size) + '\n' +
                    std::to_string(written.time_since_epoch().count());
  for (std::size_t i = 0; i + 1 < args.size(); ++i) key += '\n' + args[i];
  std::uint64_t hash = 14695981039346656037ull;  // FNV-1a
  for (unsigned char c : key) hash = (hash ^ c) * 1099511628211ull;
  char name[17];
  std::snprintf(name, sizeof name, "%016llx", static_cast<unsigned long long>(hash));
  return fs::path(KAVRO_BINARY_DIR) / "Testing" / "fixture-cache" / (name + suffix);
}

// Runs ffmpeg quietly with the arguments, the output file last; the exit
// code. A file from generated sources alone is copied from where it is kept
// (`kept_fixture`), and made there first when it is not yet: under a name
// of this process's own, then renamed into place, so that tests running at
// once never see half a file (two that make it at once keep the same
// bytes). A run that fails keeps nothing, and says why as it would have.
inline int run_ffmpeg(const std::vector<std::string>& args) {
  namespace fs = std::filesystem;
  const auto ffmpeg = ffmpeg_path();
  const auto kept = kept_fixture(ffmpeg, args);
  if (kept.empty()) return ffmpeg_quietly(ffmpeg, args);
  std::error_code ec;
  if (!fs::exists(kept, ec)) {
    fs::create_directories(kept.parent_path(), ec);
    auto made = kept;
    made.replace_extension(".part-" + std::to_string(::getpid()) + "-" +
                           std::to_string(std::random_device{}()) + kept.extension().string());
    auto own = args;
    own.back() = made.string();
    if (const int rc = ffmpeg_quietly(ffmpeg, own); rc != 0) {
      fs::remove(made, ec);
      return rc;
    }
    fs::rename(made, kept, ec);
    if (ec) fs::remove(made, ec);
  }
  if (fs::copy_file(kept, args.back(), fs::copy_options::overwrite_existing, ec)) return 0;
  // Not kept after all (a folder that cannot be written): made in place.
  return ffmpeg_quietly(ffmpeg, args);
}

// Standard output of a shell command.
inline std::string capture(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  std::array<char, 4096> buf;
  std::size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  ::pclose(p);
  return out;
}

// The mean grey of each of a film's frames (scaled down to 8x8, full range),
// or of the part of each that `crop` (a filter) leaves.
inline std::vector<double> frame_levels(const std::filesystem::path& film,
                                        const std::string& crop = "null") {
  const auto raw = capture(quote(ffmpeg_path()) + " -v error -i " + quote(film.string()) + " -vf " +
                           crop + ",scale=8:8 -f rawvideo -pix_fmt gray -");
  std::vector<double> out;
  for (std::size_t at = 0; at + 64 <= raw.size(); at += 64) {
    double sum = 0;
    for (std::size_t k = 0; k < 64; ++k) sum += static_cast<unsigned char>(raw[at + k]);
    out.push_back(sum / 64);
  }
  return out;
}

// A film's sound as 48 kHz mono samples.
inline std::vector<float> sound_samples(const std::filesystem::path& film) {
  auto raw = capture(quote(ffmpeg_path()) + " -v error -i " + quote(film.string()) +
                     " -vn -ac 1 -ar 48000 -f f32le -");
  std::vector<float> out(raw.size() / sizeof(float));
  std::memcpy(out.data(), raw.data(), out.size() * sizeof(float));
  return out;
}

// How far two sounds differ: the ratio of the first's power to the power of
// their difference, in dB.
inline double sound_snr(const std::vector<float>& a, const std::vector<float>& b) {
  double signal = 0, noise = 0;
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
    signal += static_cast<double>(a[i]) * a[i];
    noise += static_cast<double>(a[i] - b[i]) * (a[i] - b[i]);
  }
  return noise > 0 ? 10 * std::log10(signal / noise) : 1000;
}

// Decoded video frames of a file (ffprobe).
inline long probe_frames(const std::string& file) {
  auto out = capture(
      "ffprobe -v error -select_streams v:0 -count_frames -show_entries "
      "stream=nb_read_frames -of default=nokey=1:noprint_wrappers=1 " +
      quote(file));
  return std::atol(out.c_str());
}

// The processes whose parent is `parent`, only those running the program
// `name` when one is given.
inline std::vector<pid_t> children(pid_t parent, const std::string& name = {}) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const auto pid = e.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::FILE* f = std::fopen((e.path() / "stat").c_str(), "r");
    if (!f) continue;
    char buf[1024] = {0};
    const std::size_t got = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    const std::string stat(buf, got);
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    if (!name.empty() && stat.find("(" + name + ")") == std::string::npos) continue;
    char state = 0;
    long ppid = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %ld", &state, &ppid) == 2 && ppid == parent)
      out.push_back(std::stoi(pid));
  }
  return out;
}

// The resident sizes of this process's children, sampled from /proc while
// it lives (and whenever `sample` is called, e.g. from a progress report,
// when a child surely runs): the largest sum seen at one moment, and the
// largest peak (VmHWM) of any one child.
class ChildMemory {
 public:
  explicit ChildMemory(std::chrono::milliseconds every) {
    watcher_ = std::thread([this, every] {
      while (!stop_) {
        sample();
        std::this_thread::sleep_for(every);
      }
    });
  }
  ~ChildMemory() { stop(); }
  void stop() {
    stop_ = true;
    if (watcher_.joinable()) watcher_.join();
  }
  long long largest_sum() const { return largest_sum_; }
  long long largest_peak() const { return largest_peak_; }
  int samples() const { return samples_; }
  int busy_samples() const { return busy_samples_; }

  void sample() {
    std::lock_guard lock(mu_);
    long long sum = 0;
    for (const pid_t pid : children(::getpid())) {
      const std::filesystem::path dir = std::filesystem::path("/proc") / std::to_string(pid);
      sum += status_bytes(dir, "VmRSS");
      largest_peak_ = std::max(largest_peak_.load(), status_bytes(dir, "VmHWM"));
    }
    largest_sum_ = std::max(largest_sum_.load(), sum);
    ++samples_;
    if (sum > 0) ++busy_samples_;
  }

 private:
  // A field of /proc/PID/status in bytes, 0 when missing.
  static long long status_bytes(const std::filesystem::path& dir, const char* key) {
    std::FILE* f = std::fopen((dir / "status").c_str(), "r");
    if (!f) return 0;
    char line[256];
    long long kb = 0;
    const std::string want = std::string(key) + ":";
    while (std::fgets(line, sizeof line, f))
      if (std::string_view(line).starts_with(want)) {
        std::sscanf(line + want.size(), "%lld", &kb);
        break;
      }
    std::fclose(f);
    return kb * 1024;
  }
  // Samples come from the watcher and from the caller's threads.
  std::mutex mu_;
  std::atomic<bool> stop_{false};
  std::atomic<long long> largest_sum_{0}, largest_peak_{0};
  std::atomic<int> samples_{0}, busy_samples_{0};
  std::thread watcher_;
};

// Writes `text` into `file` as a program its owner may run; its path.
inline std::string write_program(const std::filesystem::path& file, const std::string& text) {
  std::ofstream(file) << text;
  std::filesystem::permissions(file, std::filesystem::perms::owner_all);
  return file.string();
}

// A stand-in for an ffmpeg whose file is there and may be run, but that does
// not run, and the error (its chain) that a run, a probe or a render gives
// for it.
struct BrokenFfmpeg {
  const char* name;
  std::string program;
  std::string says;
};
// Made in `dir`: one whose loader cannot find a library (as after a broken
// upgrade: it prints the loader's line and exits with 127), one that fails
// without a word (/bin/false), and a script whose "#!" line names an
// interpreter that is not there (its start fails with "not found" although
// the script is there).
inline std::vector<BrokenFfmpeg> broken_ffmpegs(const std::filesystem::path& dir) {
  const auto loader = write_program(
      dir / "ffmpeg-without-library",
      "#!/bin/sh\necho \"$0: error while loading shared libraries: libavdevice.so.59: cannot "
      "open shared object file: No such file or directory\" >&2\nexit 127\n");
  const auto orphan =
      write_program(dir / "ffmpeg-without-interpreter", "#!/nonexistent/kavro-sh\nexit 0\n");
  return {
      {"a library the loader cannot find", loader,
       "ffmpeg 无法运行：" + loader + ": " + loader +
           ": error while loading shared libraries: libavdevice.so.59: cannot open shared "
           "object file: No such file or directory"},
      {"a program that fails without a word", "/bin/false",
       "ffmpeg 无法运行：/bin/false: 没有输出（exit status: 1）"},
      {"a script whose interpreter is not there", orphan,
       "启动 ffmpeg 失败：" + orphan + ": 找不到它所需的解释器"},
  };
}

}  // namespace kavro_render::test
