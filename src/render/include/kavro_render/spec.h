// RenderSpec, the render job's record: the complete description of one film, its JSON
// form, the name tables of its choices, its checks and derived frame timing.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kavro_base/caption_record.h"
#include "kavro_base/json.h"
#include "kavro_base/result.h"

namespace kavro_render::spec {

using kavro_base::Result;
using Json = kavro_base::json::Value;

// One named file of a motion-graphics clip.
struct AssetRef {
  std::optional<std::string> key;
  std::string url;
  std::optional<std::string> kind;
  std::optional<double> in;
  std::optional<double> out;

  // True when the asset is a video: by `kind` when given, else by the
  // extension of `path`.
  bool is_video(std::string_view path) const;

  static Result<AssetRef> from_json(const Json& v);
  Json to_json() const;
  bool operator==(const AssetRef&) const = default;
};

enum class ClipAudio { Mute, Keep, Duck };

struct Clip {
  std::optional<std::string> type;
  std::optional<std::string> key;
  std::string url;
  std::map<std::string, AssetRef> assets;
  std::optional<double> in;
  double duration = 0;
  std::optional<std::string> motion;
  std::optional<std::string> transition_out;
  std::optional<double> transition_secs;
  std::optional<double> speed;
  std::optional<std::string> audio_mode;  // JSON key `audio`
  std::optional<double> focus_x;
  std::optional<double> focus_y;
  std::optional<std::string> fit;
  std::vector<double> punch;
  std::optional<std::pair<double, double>> freeze;

  // (first frame, frame count) of the freeze frame, given the number of
  // frames the clip's picture chain produces.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> freeze_frames(std::uint32_t fps,
                                                                       std::uint64_t frames) const;
  ClipAudio audio() const;
  std::vector<double> punches() const;

  static Result<Clip> from_json(const Json& v);
  Json to_json() const;
  bool operator==(const Clip&) const = default;
};

// The caption record (its `to_text` writes the keys in the record's own
// order), with what the renderer asks of it.
struct CaptionItem : kavro_base::CaptionRecord {
  // One flag per character of `text`, and the warnings about the ranges.
  std::pair<std::vector<bool>, std::vector<std::string>> emphasis_mask() const;
  bool times_ok() const;

  static Result<CaptionItem> from_json(const Json& v);
  Json to_json() const;
  bool operator==(const CaptionItem&) const = default;
};

struct VoiceSeg {
  std::optional<std::string> key;
  std::string url;
  double start = 0;

  static Result<VoiceSeg> from_json(const Json& v);
  Json to_json() const;
  bool operator==(const VoiceSeg&) const = default;
};

struct Bgm {
  std::optional<std::string> key;
  std::string url;
  double volume = 0.3;
  bool duck = true;
  std::vector<double> beats;

  static Result<Bgm> from_json(const Json& v);
  Json to_json() const;
  bool operator==(const Bgm&) const = default;
};

struct Music {
  Json score;
  std::uint64_t seed = 0;
  double secs = 0;
  double volume = 0.3;
  bool duck = true;

  static Result<Music> from_json(const Json& v);
  Json to_json() const;
  bool operator==(const Music&) const = default;
};

struct Sfx {
  std::string name;
  double at = 0;
  double volume = 0.8;

  static Result<Sfx> from_json(const Json& v);
  Json to_json() const;
  bool operator==(const Sfx&) const = default;
};

struct Output {
  std::optional<std::string> put_url;
  std::optional<std::string> content_type;

  static Result<Output> from_json(const Json& v);
  Json to_json() const;
  bool operator==(const Output&) const = default;
};

struct RenderSpec {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t fps = 30;
  std::uint32_t crf = 20;
  std::uint64_t seed = 0;
  std::vector<Clip> clips;
  std::vector<VoiceSeg> voice;
  std::optional<Bgm> bgm;
  std::optional<Music> music;
  std::vector<Sfx> sfx;
  std::vector<CaptionItem> captions;
  std::optional<std::string> pack;
  std::optional<std::string> accent;
  std::optional<std::string> motion;
  std::optional<std::string> font;
  std::optional<std::string> grade;
  std::optional<Output> output;

  // The warnings (possibly none), or the first hard error.
  Result<std::vector<std::string>> validate(
      const std::function<bool(std::string_view)>& sfx_exists) const;
  // Frame numbers where each clip starts, and the end of the last one.
  std::vector<std::uint64_t> frame_bounds() const;
  double total_secs() const;
  // Frames of the transition from clip i into clip i + 1.
  std::uint64_t transition_frames(std::size_t i, const std::vector<std::uint64_t>& bounds) const;

  static Result<RenderSpec> from_json(const Json& v);
  // Reads JSON text (errors carry their line and column).
  static Result<RenderSpec> from_text(std::string_view text);
  Json to_json() const;
  // The JSON text with the keys in the record's own order.
  std::string to_text() const;
  bool operator==(const RenderSpec&) const = default;
};

class Transition {
 public:
  enum Kind : std::uint8_t { Cut, Fade, Xfade, Flash, Whip, Gl };
  enum class Side : std::uint8_t { Left, Right };

  Transition() = default;
  static Transition cut() { return Transition(Cut); }
  static Transition fade() { return Transition(Fade); }
  static Transition flash() { return Transition(Flash); }
  static Transition xfade(std::string name) { return Transition(Xfade, std::move(name)); }
  static Transition whip(Side side) {
    Transition t(Whip);
    t.side_ = side;
    return t;
  }
  static Transition gl(std::string id) { return Transition(Gl, std::move(id)); }

  static Transition from_name(std::string_view text);

  Kind kind() const { return kind_; }
  // The cross-fade name of `Xfade`, the shader id ("gl:...") of `Gl`.
  const std::string& name() const { return name_; }
  Side side() const { return side_; }
  // Length used when a clip gives none, seconds.
  double default_secs() const;

  bool operator==(const Transition&) const = default;

 private:
  explicit Transition(Kind k, std::string name = {}) : kind_(k), name_(std::move(name)) {}
  Kind kind_ = Cut;
  std::string name_;
  Side side_ = Side::Left;
};

class Role {
 public:
  enum Value : std::uint8_t { Subtitle, Quote, Headline, Number, List, Title };
  constexpr Role(Value v = Subtitle) : v_(v) {}
  constexpr operator Value() const { return v_; }
  // "subtitle", "quote", ...
  std::string_view name() const;
  static Role from_name(std::string_view text);

 private:
  Value v_;
};

class Motion {
 public:
  enum Value : std::uint8_t { PushIn, PullOut, PanLeft, PanRight, PanUp, PanDown, None };
  constexpr Motion(Value v = None) : v_(v) {}
  constexpr operator Value() const { return v_; }
  static Motion from_name(std::string_view text);

 private:
  Value v_;
};

class Progress {
 public:
  enum Value : std::uint8_t { None, Word, Karaoke, Item, Count };
  constexpr Progress(Value v = None) : v_(v) {}
  constexpr operator Value() const { return v_; }
  std::string_view name() const;
  // Nothing for a blank or unknown text.
  static std::optional<Progress> parse(std::string_view text);

 private:
  Value v_;
};

// The 58 transition names of ffmpeg's cross-fade filter.
const std::vector<std::string>& xfade_names();
// Every accepted transition name (85).
const std::vector<std::string>& transition_names();

}  // namespace kavro_render::spec
