// Beats of background music and cuts moved onto them: decoding a music file
// to samples, estimating a regular beat grid from its onsets, the beats of a
// composed piece, and snapping the cuts between clips to nearby beats.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "kavro_base/json.h"
#include "kavro_base/result.h"

namespace kavro_desktop::template_::beats {

// The sample rate the analysis works at.
inline constexpr std::uint32_t kRate = 11025;

// The first 600 s of the file as mono 16-bit samples at 11,025 Hz.
// "分析背景音乐节奏失败：{}". Blocking.
kavro_base::Result<std::vector<std::int16_t>> decode(const std::filesystem::path& ffmpeg,
                                                     const std::filesystem::path& file);

// Beat times in seconds (ascending, whole milliseconds); empty when there is
// no clear beat or less than two seconds of sound.
std::vector<double> analyze(const std::vector<std::int16_t>& samples, std::uint32_t rate);

// The beats of the piece the composer makes for the request, seed and length;
// empty when it cannot compose one.
std::vector<double> score_beats(const kavro_base::json::Value& request, std::uint64_t seed,
                                double secs);

// The clip lengths with each inner cut moved onto the nearest beat within
// 1 s that leaves at least 0.5 s to both neighbouring cuts; the first and
// last cut stay.
std::vector<double> snap_cuts(const std::vector<double>& lengths, const std::vector<double>& beats);

}  // namespace kavro_desktop::template_::beats
