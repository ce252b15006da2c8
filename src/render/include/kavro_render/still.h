// Still-image clips with camera motion or punch-ins, pre-rendered into short
// videos drawn frame by frame.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "kavro_base/result.h"
#include "kavro_render/spec.h"

namespace kavro_render::still {

// An image clip with camera motion or punch-ins.
bool needs(const spec::Clip& clip);

// The enlarged source size for an output of w x h (even, at least 2).
std::pair<std::uint32_t, std::uint32_t> source_size(const spec::Clip& clip, std::uint32_t w,
                                                    std::uint32_t h);

// Zoom Z and offsets (fractions of the zoomed picture) of frame k of `frames`.
struct View {
  double zoom = 1;
  double ox = 0;
  double oy = 0;
};
View view_at(spec::Motion motion, const std::vector<double>& punches, std::uint64_t k,
             std::uint64_t frames, std::uint32_t fps);

// Writes "still{index}.mp4" in the job folder; its path.
kavro_base::Result<std::filesystem::path> render_clip(
    const spec::Clip& clip, const std::filesystem::path& picture, std::size_t index,
    std::uint32_t width, std::uint32_t height, std::uint32_t fps, std::uint64_t frames,
    const std::filesystem::path& ffmpeg, const std::filesystem::path& job,
    const std::atomic<bool>& cancel);

}  // namespace kavro_render::still
