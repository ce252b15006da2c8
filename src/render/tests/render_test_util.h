// Helpers for the renderer's tests: temporary folders, the ffmpeg path and
// small media made by ffmpeg itself.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "kavro_render/spec.h"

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

inline std::string ffmpeg_path() {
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

// Runs ffmpeg quietly with the arguments; the exit code.
inline int run_ffmpeg(const std::vector<std::string>& args) {
  std::string cmd = quote(ffmpeg_path()) + " -hide_banner -loglevel error -nostdin -y";
  for (const auto& a : args) cmd += " " + quote(a);
  int st = std::system(cmd.c_str());
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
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

// Decoded video frames of a file (ffprobe).
inline long probe_frames(const std::string& file) {
  auto out = capture(
      "ffprobe -v error -select_streams v:0 -count_frames -show_entries "
      "stream=nb_read_frames -of default=nokey=1:noprint_wrappers=1 " +
      quote(file));
  return std::atol(out.c_str());
}

}  // namespace kavro_render::test
