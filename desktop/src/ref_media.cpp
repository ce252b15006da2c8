/*
 * Learns a video's length, picture size, frame rate and whether it has sound by running ffmpeg on
 * the file and reading the description it prints. The process runs first, then its error text goes
 * line by line through a parser that touches no files. Whatever the text lacks keeps its default
 * in the result, so a success does not prove that a video stream was found.
 */
#include "kavro_desktop/ref_media.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <string>

#include "kavro_render/proc.h"

namespace kavro_desktop::ref_media {
namespace {

// The whole number at the start of `text`, if any.
std::optional<std::uint64_t> leading_number(std::string_view text) {
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end == text.data()) return std::nullopt;
  return v;
}

// "HH:MM:SS.xx" as milliseconds.
std::optional<std::uint64_t> clock_ms(std::string_view text) {
  unsigned h = 0, m = 0;
  double s = 0;
  std::string copy(text.substr(0, text.find(',')));
  // The seconds test is negated so that NaN fails too, as does "N/A". "00:01:02.50, start: 0" is
  // cut at the comma and gives 62500.
  if (std::sscanf(copy.c_str(), "%u:%u:%lf", &h, &m, &s) != 3 || !(s >= 0)) return std::nullopt;
  return static_cast<std::uint64_t>(std::llround((h * 3600.0 + m * 60.0 + s) * 1000.0));
}

// The first "WxH" of a stream line whose sides have at least two digits.
bool picture_size(std::string_view line, std::uint32_t& w, std::uint32_t& h) {
  for (std::size_t x = line.find('x'); x != std::string_view::npos; x = line.find('x', x + 1)) {
    std::size_t b = x;
    while (b > 0 && std::isdigit(static_cast<unsigned char>(line[b - 1]))) --b;
    // Skips the x of a hex tag such as 0x31637661, which has one digit before it, so "avc1 /
    // 0x31637661), yuv420p, 1920x1080" gives 1920 and 1080.
    if (x - b < 2 || (b > 0 && line[b - 1] != ' ')) continue;
    auto width = leading_number(line.substr(b, x - b));
    auto height = leading_number(line.substr(x + 1));
    std::size_t e = x + 1;
    while (e < line.size() && std::isdigit(static_cast<unsigned char>(line[e]))) ++e;
    if (!width || !height || e - x - 1 < 2) continue;
    w = static_cast<std::uint32_t>(*width);
    h = static_cast<std::uint32_t>(*height);
    return true;
  }
  return false;
}

}  // namespace

Probe parse_probe(std::string_view text) {
  Probe p;
  bool in_video = false, seen_video = false;
  int rotation = 0;
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    // The first duration that parses to more than zero wins; an unreadable one leaves 0.
    if (auto d = line.find("Duration: "); d != std::string_view::npos && p.duration_ms == 0) {
      if (auto ms = clock_ms(line.substr(d + 10))) p.duration_ms = *ms;
      continue;
    }
    bool stream = line.find("Stream #") != std::string_view::npos;
    // Each stream line ends the video section, so rotation lines under a sound or later video
    // stream are ignored.
    if (stream) in_video = false;
    if (stream && line.find(": Audio:") != std::string_view::npos) p.has_audio = true;
    if (stream && line.find(": Video:") != std::string_view::npos && !seen_video) {
      seen_video = in_video = true;
      picture_size(line, p.width, p.height);
      if (auto f = line.find(" fps"); f != std::string_view::npos) {
        // f is the space before "fps", so the search starts one earlier to find the space ahead of
        // the number: " 29.97 fps" gives 29.97.
        auto b = line.rfind(' ', f - 1);
        std::string number(line.substr(b + 1, f - b - 1));
        p.fps = std::atof(number.c_str());
      }
      continue;
    }
    if (!in_video) continue;
    // Side data of the video stream: "rotate : 90" or "rotation of -90.00 degrees".
    if (auto r = line.find("rotation of "); r != std::string_view::npos)
      rotation = static_cast<int>(std::lround(std::atof(std::string(line.substr(r + 12)).c_str())));
    else if (auto q = line.find("rotate "); q != std::string_view::npos)
      if (auto c = line.find(':', q); c != std::string_view::npos)
        rotation =
            static_cast<int>(std::lround(std::atof(std::string(line.substr(c + 1)).c_str())));
  }
  // Brings negative angles into 0 to 359: -90 becomes 270, so a 1920x1080 picture is reported as
  // displayed, 1080x1920.
  int quarter = ((rotation % 360) + 360) % 360;
  if (quarter == 90 || quarter == 270) std::swap(p.width, p.height);
  return p;
}

kavro_base::Result<Probe> probe(const std::filesystem::path& ffmpeg,
                                const std::filesystem::path& file) {
  auto cmd = kavro_render::proc::command(ffmpeg.string());
  // The "file:" protocol keeps ffmpeg from reading a name like
  // "http://..." or "concat:..." as anything but a local file.
  std::error_code ec;
  auto absolute = std::filesystem::absolute(file, ec);
  cmd.arg("-hide_banner").arg("-i").arg("file:" + (ec ? file : absolute).string());
  cmd.in = kavro_render::proc::Stdio::Null;
  cmd.out = kavro_render::proc::Stdio::Null;
  // ffmpeg writes its stream description to standard error. With no output file named it also
  // exits with an error, so the exit status is not examined here.
  cmd.err = kavro_render::proc::Stdio::Pipe;
  auto out = kavro_render::proc::output(cmd);
  if (!out.ok()) return kavro_base::fail(fmt::format("读取视频失败：{}", out.error().chain()));
  return parse_probe(out.value().err);
}

}  // namespace kavro_desktop::ref_media
