// Reference media: facts about local media files read from ffmpeg.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "kavro_base/result.h"

namespace kavro_desktop::ref_media {

// What ffmpeg tells about a media file; a value it does not tell is 0 or
// false. Width and height are those of the first video stream as shown, a
// rotation by 90 or 270 degrees already applied.
struct Probe {
  std::uint64_t duration_ms = 0;
  double fps = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool has_audio = false;
};

// Reads the facts from the text ffmpeg writes about its input.
Probe parse_probe(std::string_view text);

// Runs `ffmpeg -hide_banner -i file` and reads its report. "读取视频失败：{}"
// when ffmpeg cannot be started. Blocking.
kavro_base::Result<Probe> probe(const std::filesystem::path& ffmpeg,
                                const std::filesystem::path& file);

}  // namespace kavro_desktop::ref_media
