#include "kavro_render/lib.h"

#include "kavro_render/compose.h"
#include "kavro_render/ffmpeg.h"

namespace kavro_render {

Result<Outcome> render(const spec::RenderSpec& spec, const Env& env,
                       const std::atomic<bool>& cancel, const ProgressFn& progress) {
  return compose::render(spec, env, cancel, progress);
}

std::vector<std::string> probe_encoders(const std::string& ffmpeg) {
  return ffmpeg::probe_encoders(ffmpeg);
}

// No operation of the renderer raises an environment failure: errors carry
// texts only, so there is never one to find.
std::optional<EnvError> env_error(const kavro_base::Error&) {
  return std::nullopt;
}

}  // namespace kavro_render
