// The processing plan of the ffmpeg node: one edit of an image, a video or an
// audio file as ffmpeg arguments, and the seeded picture operations that
// images and videos share. Pure text building: no input or output.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kavro_base/json.h"
#include "kavro_base/result.h"
#include "kavro_template/value.h"

namespace kavro_desktop::template_::process {

using kavro_template::value::Kind;

// What the probe told of the source.
struct Facts {
  double secs = 0;  // 0 when unknown
  std::uint64_t seed = 0;
  std::uint32_t width = 0;  // rotation applied; 0 when unknown
  std::uint32_t height = 0;
  bool has_audio = false;
};

// The arguments (the caller appends the output path), the output's extension
// and the expected output length in seconds.
struct Plan {
  std::vector<std::string> args;
  std::string_view ext;
  double secs = 0;
  bool operator==(const Plan&) const = default;
};

// The plan for an item of `kind` with the node's parameters. Failures are the
// texts shown to the user ("{}不认识「{}」", "读不出视频的宽高", ...).
kavro_base::Result<Plan> plan(Kind kind, const kavro_base::json::Value& params,
                              const std::string& source, const Facts& facts);

// The string under `key`, trimmed, when it is not blank; else `fallback`.
std::string pick(const kavro_base::json::Value& params, std::string_view key,
                 std::string_view fallback);
// The value when it is one of `allowed`; else "{label}不认识「{value}」".
kavro_base::Result<std::string> one_of(const std::string& value,
                                       const std::vector<std::string_view>& allowed,
                                       std::string_view label);
// A decimal real number (a leading "+" allowed); nothing for other text.
std::optional<double> read_real(std::string_view text);
// "-i" and the source as an absolute path.
std::vector<std::string> input(const std::string& source);
// Width ÷ height of "9:16", "16:9", "1:1", "3:4" or "4:3".
kavro_base::Result<double> ratio_of(const std::string& value);
// The smallest frame of ratio r holding the picture, and the largest inside
// it; both sides even.
std::pair<std::uint32_t, std::uint32_t> padded(std::uint32_t w, std::uint32_t h, double r);
std::pair<std::uint32_t, std::uint32_t> cropped(std::uint32_t w, std::uint32_t h, double r);

// ---- picture operations ------------------------------------------------------

// SplitMix64, started at the seed.
class Rng {
 public:
  explicit Rng(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next();
  double unit();  // [0, 1)
  double range(double lo, double hi);
  // range(lo, hi), negated when the next output is odd.
  double signed_(double lo, double hi);

 private:
  std::uint64_t state_;
};

// The filter of one of turn, tilt, zoom, color, noise, clarity and dedupe
// for the option prefix ("i" or "v"); nothing for any other operation.
kavro_base::Result<std::optional<std::string>> picture(std::string_view op,
                                                       const kavro_base::json::Value& params,
                                                       std::string_view prefix, const Facts& facts,
                                                       bool video);
// Rotates by `angle` degrees (clockwise when positive) and enlarges by
// `zoom` and just enough to crop away the rotation's black corners.
std::string tilt_zoom(std::uint32_t w, std::uint32_t h, double angle, double zoom);
std::string tint(double brightness, double contrast, double saturation, double hue);

}  // namespace kavro_desktop::template_::process
