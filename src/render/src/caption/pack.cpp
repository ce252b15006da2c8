/*
 * Turns the built-in catalog into typed caption styles and settles which one a caption uses. PACKS
 * and TIERS each parse their part of the catalog on first use and keep it for the life of the
 * program; a malformed entry ends in fatal. Look::make combines a caller's optional wishes with
 * the pack that get chooses, and the Look's other methods then answer per role by weighing a
 * request against the tier's or the pack's defaults. An unknown wish falls back instead of
 * failing.
 */
#include "kavro_render/caption/pack.h"

#include <algorithm>
#include <set>

#include "kavro_render/catalog.h"
#include "kavro_base/text.h"

namespace kavro_render::caption::pack {

namespace json = kavro_base::json;
namespace tu = kavro_base::text;

namespace {

[[noreturn]] void fatal(const char* what, const char* message) {
  kavro_base::detail::must_failed(what, message);
}

// Null stands for both a missing key and a value of another type, so callers reject the two alike.
const std::string* get_string(const json::Object& o, std::string_view k) {
  const auto* v = o.find(k);
  return v ? v->as_string() : nullptr;
}

// A list of strings; false when the value is not an array of strings.
bool read_strings(const json::Value& v, std::vector<std::string>& out) {
  const auto* arr = v.as_array();
  if (!arr) return false;
  out.clear();
  for (const auto& e : *arr) {
    const auto* s = e.as_string();
    if (!s) return false;
    out.push_back(*s);
  }
  return true;
}

// Accepts exactly three strings. They are read into a temporary first, so a list of two or four
// leaves out unchanged. The slots are entrance, idle and exit, the order in which motion_of
// indexes them.
bool read_triple(const json::Value& v, std::array<std::string, 3>& out) {
  std::vector<std::string> xs;
  if (!read_strings(v, xs) || xs.size() != 3) return false;
  std::copy(xs.begin(), xs.end(), out.begin());
  return true;
}

}  // namespace

// key, name, accent, motion, fonts and progress must be there; use, plates, sfx and sfx_gap may be
// absent and then keep the Pack's initial values. An optional entry of the wrong type still
// rejects the whole pack.
std::optional<Pack> read_pack(const json::Value& v) {
  const auto* o = v.as_object();
  if (!o) return std::nullopt;
  Pack p;
  const std::string *key = get_string(*o, "key"), *name = get_string(*o, "name"),
                    *accent = get_string(*o, "accent"), *motion = get_string(*o, "motion");
  if (!key || !name || !accent || !motion) return std::nullopt;
  p.key = *key, p.name = *name, p.accent = *accent, p.motion = *motion;
  if (const auto* use = o->find("use")) {
    if (!use->is_string()) return std::nullopt;
    p.use = *use->as_string();
  }
  const auto* fonts = o->find("fonts");
  if (!fonts || !read_strings(*fonts, p.fonts)) return std::nullopt;
  if (const auto* plates = o->find("plates")) {
    const auto* po = plates->as_object();
    if (!po) return std::nullopt;
    for (const auto& m : *po) {
      if (!m.value.is_string()) return std::nullopt;
      p.plates[m.name] = *m.value.as_string();
    }
  }
  const auto* prog = o->find("progress");
  if (!prog || !prog->is_object()) return std::nullopt;
  const std::string *sub = get_string(*prog->as_object(), "subtitle"),
                    *big = get_string(*prog->as_object(), "big");
  if (!sub || !big) return std::nullopt;
  p.progress = {*sub, *big};
  if (const auto* sfx = o->find("sfx"))
    if (!read_strings(*sfx, p.sfx)) return std::nullopt;
  if (const auto* gap = o->find("sfx_gap")) {
    auto g = gap->as_f64();
    if (!g) return std::nullopt;
    p.sfx_gap = *g;
  }
  return p;
}

std::optional<Tier> read_tier(const json::Value& v) {
  const auto* o = v.as_object();
  if (!o) return std::nullopt;
  Tier t;
  const auto *en = o->find("enters"), *id = o->find("idles"), *ex = o->find("exits"),
             *sub = o->find("subtitle"), *big = o->find("big");
  if (!en || !id || !ex || !sub || !big) return std::nullopt;
  if (!read_strings(*en, t.enters) || !read_strings(*id, t.idles) || !read_strings(*ex, t.exits) ||
      !read_triple(*sub, t.subtitle) || !read_triple(*big, t.big))
    return std::nullopt;
  return t;
}

namespace all {
// The vector is built once and not changed afterwards, which lets get hand out references and a
// Look keep a plain pointer to its pack. One unreadable entry fails the whole list.
const std::vector<Pack>& PACKS() {
  static const std::vector<Pack> packs = [] {
    std::vector<Pack> out;
    const auto* arr = catalog::CATALOG()["packs"].as_array();
    if (!arr) fatal("pack::all::PACKS", "catalog.json 的 packs 格式不对");
    for (const auto& e : *arr) {
      auto p = read_pack(e);
      if (!p) fatal("pack::all::PACKS", "catalog.json 的 packs 格式不对");
      out.push_back(std::move(*p));
    }
    return out;
  }();
  return packs;
}
}  // namespace all

namespace tiers {
const std::map<std::string, Tier>& TIERS() {
  static const std::map<std::string, Tier> tiers = [] {
    std::map<std::string, Tier> out;
    const auto* o = catalog::CATALOG()["caption_motion"].as_object();
    if (!o) fatal("pack::tiers::TIERS", "catalog.json 的 caption_motion 格式不对");
    for (const auto& m : *o) {
      auto t = read_tier(m.value);
      if (!t) fatal("pack::tiers::TIERS", "catalog.json 的 caption_motion 格式不对");
      out.emplace(m.name, std::move(*t));
    }
    return out;
  }();
  return tiers;
}
}  // namespace tiers

// Tries the trimmed name, then the catalog's default pack, then the first pack listed; an empty
// list is fatal. A missing or blank name counts as the default. The match is exact, so "Business"
// does not find "business".
const Pack& get(std::optional<std::string_view> name) {
  const auto& packs = all::PACKS();
  const auto* dp = catalog::CATALOG()["default_pack"].as_string();
  std::string default_key = dp ? *dp : "business";
  std::string wanted = name ? std::string(tu::trim(*name)) : std::string();
  if (wanted.empty()) wanted = default_key;
  for (const auto& p : packs)
    if (p.key == wanted) return p;
  for (const auto& p : packs)
    if (p.key == default_key) return p;
  if (packs.empty()) fatal("pack::get", "catalog.json 的 packs 格式不对");
  return packs.front();
}

bool is_known(std::string_view name) {
  auto t = tu::trim(name);
  const auto& packs = all::PACKS();
  return std::any_of(packs.begin(), packs.end(), [&](const Pack& p) { return p.key == t; });
}

bool is_font(std::string_view name) {
  auto t = tu::trim(name);
  const auto& fonts = catalog::fonts();
  return std::find(fonts.begin(), fonts.end(), t) != fonts.end();
}

// Settings are resolved independently: an unreadable accent falls back to the pack's and then to
// opaque white, without touching motion or fonts. With pack fonts A and B and no valid request,
// body text uses A and display text B; with one font both use it.
Look Look::make(std::optional<std::string_view> pack_name, std::optional<std::string_view> accent,
                std::optional<std::string_view> motion, std::optional<std::string_view> font) {
  Look look;
  look.pack = &get(pack_name);
  const Pack& p = *look.pack;
  std::optional<color::Rgba> a;
  if (accent) a = color::Rgba::parse(*accent);
  if (!a) a = color::Rgba::parse(p.accent);
  look.accent = a.value_or(color::Rgba{255, 255, 255, 255});
  look.body_font = p.fonts.empty() ? std::string() : p.fonts[0];
  if (font && is_font(*font))
    look.display_font = std::string(tu::trim(*font));
  else if (p.fonts.size() >= 2)
    look.display_font = p.fonts[1];
  else
    look.display_font = look.body_font;
  // make leaves look.motion as one of these three names, compared with case, whatever the caller
  // or the pack says.
  auto tier_name = [](std::string_view t) { return t == "calm" || t == "normal" || t == "lively"; };
  if (motion && tier_name(tu::trim(*motion)))
    look.motion = std::string(tu::trim(*motion));
  else if (tier_name(tu::trim(p.motion)))
    look.motion = std::string(tu::trim(p.motion));
  else
    look.motion = "calm";
  return look;
}

// The catalog may lack a table for the chosen motion; then "calm" serves, then the first table in
// name order.
const Tier& Look::tier() const {
  const auto& tiers = tiers::TIERS();
  if (auto it = tiers.find(motion); it != tiers.end()) return it->second;
  if (auto it = tiers.find("calm"); it != tiers.end()) return it->second;
  if (tiers.empty()) fatal("Look::tier", "catalog.json 缺 caption_motion");
  return tiers.begin()->second;
}

// A role the pack does not list, or a value other than the two words below, gets no plate.
Plate Look::plate(spec::Role role) const {
  auto it = pack->plates.find(std::string(role.name()));
  if (it == pack->plates.end()) return Plate::None;
  auto v = tu::trim(it->second);
  if (v == "accent") return Plate::Accent;
  if (v == "dark") return Plate::Dark;
  return Plate::None;
}

CaptionMotion Look::motion_of(spec::Role role, std::optional<std::string_view> enter,
                              std::optional<std::string_view> idle,
                              std::optional<std::string_view> exit) const {
  const Tier& t = tier();
  const auto& defaults = role == spec::Role::Subtitle ? t.subtitle : t.big;
  // An asked name counts when it matches the tier's list regardless of case, and is passed on as
  // the caller spelled it. An empty list admits nothing, so the default applies.
  auto choose = [](std::optional<std::string_view> asked, const std::vector<std::string>& allowed,
                   const std::string& fallback) -> std::string {
    if (asked) {
      auto a = tu::trim(*asked);
      if (!a.empty() && !allowed.empty() &&
          std::any_of(allowed.begin(), allowed.end(),
                      [&](const std::string& n) { return tu::equals_ignore_case(n, a); }))
        return std::string(a);
    }
    return fallback;
  };
  CaptionMotion m;
  m.enter = effects::Entrance::from_name(choose(enter, t.enters, defaults[0]));
  m.idle = effects::Idle::from_name(choose(idle, t.idles, defaults[1]));
  m.exit = effects::Exit::from_name(choose(exit, t.exits, defaults[2]));
  return m;
}

// An explicit None wins for every role. Otherwise Number counts and List goes item by item,
// whatever was asked. A Title follows a request for Word or Karaoke and is None without one, while
// the remaining roles fall back to the pack's default.
spec::Progress Look::progress(spec::Role role, std::optional<std::string_view> text) const {
  using P = spec::Progress;
  std::optional<P> mode = text ? P::parse(*text) : std::nullopt;
  auto pack_default = [&]() -> P {
    const std::string& d =
        role == spec::Role::Subtitle ? pack->progress.subtitle : pack->progress.big;
    auto m = P::parse(d);
    // A pack value that cannot be parsed, or is a mode such as Count that belongs to another role,
    // ends as None.
    if (m && (*m == P::None || *m == P::Word || *m == P::Karaoke)) return *m;
    return P::None;
  };
  if (mode && *mode == P::None) return P::None;
  switch (role) {
    case spec::Role::Number: return P::Count;
    case spec::Role::List: return P::Item;
    case spec::Role::Title:
      if (mode && (*mode == P::Word || *mode == P::Karaoke)) return *mode;
      return P::None;
    default:
      if (mode && (*mode == P::Word || *mode == P::Karaoke)) return *mode;
      return pack_default();
  }
}

}  // namespace kavro_render::caption::pack
