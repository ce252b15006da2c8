// Caption style packs and the resolved look of a film's captions.
#pragma once

#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "kavro_render/caption/color.h"
#include "kavro_render/caption/effects.h"
#include "kavro_render/spec.h"

namespace kavro_render::caption::pack {

struct PackProgress {
  std::string subtitle;
  std::string big;
};

struct Pack {
  std::string key;
  std::string name;
  std::string use;
  std::string accent;
  std::vector<std::string> fonts;
  std::map<std::string, std::string> plates;
  std::string motion;
  PackProgress progress;
  std::vector<std::string> sfx;
  double sfx_gap = 0;
};

struct Tier {
  std::vector<std::string> enters;
  std::vector<std::string> idles;
  std::vector<std::string> exits;
  std::array<std::string, 3> subtitle;  // entrance, idle, exit
  std::array<std::string, 3> big;
};

namespace all {
// The catalog's packs in document order; built on first use.
const std::vector<Pack>& PACKS();
}  // namespace all

namespace tiers {
// The catalog's motion tiers by name; built on first use.
const std::map<std::string, Tier>& TIERS();
}  // namespace tiers

// Reads one pack or tier record (the catalog's own rules); nothing when the
// record is unreadable.
std::optional<Pack> read_pack(const kavro_base::json::Value& v);
std::optional<Tier> read_tier(const kavro_base::json::Value& v);

const Pack& get(std::optional<std::string_view> name);
bool is_known(std::string_view name);
bool is_font(std::string_view name);

enum class Plate { None, Accent, Dark };

struct CaptionMotion {
  effects::Entrance enter;
  effects::Idle idle;
  effects::Exit exit;
};

class Look {
 public:
  std::string body_font;
  std::string display_font;
  const Pack* pack = nullptr;
  std::string motion;
  color::Rgba accent;

  static Look make(std::optional<std::string_view> pack, std::optional<std::string_view> accent,
                   std::optional<std::string_view> motion, std::optional<std::string_view> font);

  const Tier& tier() const;
  Plate plate(spec::Role role) const;
  CaptionMotion motion_of(spec::Role role, std::optional<std::string_view> enter,
                          std::optional<std::string_view> idle,
                          std::optional<std::string_view> exit) const;
  spec::Progress progress(spec::Role role, std::optional<std::string_view> text) const;
};

}  // namespace kavro_render::caption::pack
