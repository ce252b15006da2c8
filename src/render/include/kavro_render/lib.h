// The renderer's entry points: render a RenderSpec into a film, and the
// encoders this computer offers.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kavro_base/result.h"

namespace kavro_render {

namespace spec {
struct RenderSpec;
}
namespace mg {
class Browser;
}

using kavro_base::Result;

// The folders of one render.
struct Env {
  std::filesystem::path ffmpeg;  // the ffmpeg executable
  std::filesystem::path fonts;   // caption fonts
  std::filesystem::path sounds;  // sound-effect files
  std::filesystem::path music;   // the synthesizer's sample packs
  std::filesystem::path films;   // the input download cache
  std::filesystem::path work;    // job folders and finished films
  // The offscreen browser that draws motion-graphics clips and shader
  // transitions; without one, motion-graphics clips fail and shader
  // transitions become cross-fades.
  mg::Browser* browser = nullptr;
  // Memory for the render, bytes: its ffmpeg processes together and what the
  // process that renders holds itself. A film of many clips is drawn in
  // groups of clips that fit it.
  std::uint64_t memory_budget = std::uint64_t{2} << 30;
  // How long an ffmpeg child of the render, a probe included, may go
  // without progress before it is ended (`proc::StallWatch`).
  std::chrono::milliseconds stall_limit{120000};
};

struct Outcome {
  std::filesystem::path path;
  std::uint64_t duration_ms = 0;
  std::uint64_t size = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Receives a stage name and a fraction; may be called from other threads.
using ProgressFn = std::function<void(std::string_view stage, float fraction)>;

// Renders the RenderSpec (inputs already local) into a film in env.work.
Result<Outcome> render(const spec::RenderSpec& spec, const Env& env,
                       const std::atomic<bool>& cancel, const ProgressFn& progress);

// Hardware encoders that work here ("libx264" is never listed).
std::vector<std::string> probe_encoders(const std::string& ffmpeg);

// An environment failure (a browser that could not start) found in an error.
struct EnvError {
  std::string message;
  std::string browser_log;
};
std::optional<EnvError> env_error(const kavro_base::Error& error);

}  // namespace kavro_render
