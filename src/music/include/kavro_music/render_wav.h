// The music synthesizer's entry point: a composed score to a 16-bit stereo
// 44,100 Hz wave file.
#pragma once

#include <filesystem>

#include "kavro_base/result.h"
#include "kavro_music/score.h"

namespace kavro_music {

// Renders `score` with the sample pack in `samples_dir` and writes the wave
// file `out`; the seconds of audio written, or the error text (nothing is
// written then).
kavro_base::Result<double> render_wav(const score::Score& score,
                                      const std::filesystem::path& samples_dir,
                                      const std::filesystem::path& out);

}  // namespace kavro_music
