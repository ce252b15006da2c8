// Shader transitions: the embedded table of transitions drawn with WebGL.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "kavro_base/json.h"
#include "kavro_base/result.h"

namespace kavro_render::mg {
class Browser;
}

namespace kavro_render::gl {

struct GlTransition {
  std::string id;                  // "gl:" followed by the transition's name
  std::string glsl;                // defines `transition(vec2 uv)`
  kavro_base::json::Value params;  // default parameter values
  kavro_base::json::Value types;   // parameter name -> uniform type
};

// Every shader transition, in table order; built on first use.
const std::vector<GlTransition>& ALL();

// The transition whose id is `id` ("gl:" and a name), or nullptr.
const GlTransition* find(std::string_view id);

// The self-contained page drawing the transition over the frame pairs
// (`images`: the <img> elements, outgoing then incoming frame of each pair).
std::string page(const GlTransition& t, std::uint32_t width, std::uint32_t height,
                 std::uint32_t fps, std::uint64_t frames, std::string_view images);

// Draws the transition between the frames in `folder`/assets (from_000.jpg,
// to_000.jpg, ...) into the film `folder`.mp4; its path.
kavro_base::Result<std::filesystem::path> render_boundary(
    mg::Browser& browser, const GlTransition& t, const std::filesystem::path& folder,
    const std::filesystem::path& ffmpeg, std::uint32_t width, std::uint32_t height,
    std::uint32_t fps, std::uint64_t frames, const std::atomic<bool>& cancel);

}  // namespace kavro_render::gl
