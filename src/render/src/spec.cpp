/*
 * Turns the loosely typed text and seconds of a render spec into enums, frame numbers and a list
 * of warnings. Name lookups trim their input and fall back to a default when nothing matches,
 * except Progress::parse, which reports the miss to its caller. Timing starts from frame_bounds,
 * which rounds running sums of clip lengths; total_secs and transition_frames build on its result.
 * validate ties these together: it returns an Error for input it refuses and collects a warning
 * where a value is ignored or replaced. Its checks on fps and durations must come before
 * total_secs, which divides by fps.
 */
#include "kavro_render/spec.h"

#include <fmt/format.h>
#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "kavro_base/text.h"
#include "kavro_render/caption/color.h"
#include "kavro_render/caption/effects.h"
#include "kavro_render/caption/pack.h"
#include "kavro_render/gl.h"

namespace kavro_render::spec {

using kavro_base::Error;
namespace tu = kavro_base::text;

namespace {

// "fade" is in this table too, so code that searches or walks it has to deal with that name first,
// as Transition::from_name and transition_names do.
constexpr std::array<std::string_view, 58> XFADE_NAMES = {
    "fade",     "wipeleft",   "wiperight",   "wipeup",    "wipedown",   "slideleft",  "slideright",
    "slideup",  "slidedown",  "circlecrop",  "rectcrop",  "distance",   "fadeblack",  "fadewhite",
    "radial",   "smoothleft", "smoothright", "smoothup",  "smoothdown", "circleopen", "circleclose",
    "vertopen", "vertclose",  "horzopen",    "horzclose", "dissolve",   "pixelize",   "diagtl",
    "diagtr",   "diagbl",     "diagbr",      "hlslice",   "hrslice",    "vuslice",    "vdslice",
    "hblur",    "fadegrays",  "wipetl",      "wipetr",    "wipebl",     "wipebr",     "squeezeh",
    "squeezev", "zoomin",     "fadefast",    "fadeslow",  "hlwind",     "hrwind",     "vuwind",
    "vdwind",   "coverleft",  "coverright",  "coverup",   "coverdown",  "revealleft", "revealright",
    "revealup", "revealdown"};

// The position of a name is the numeric value of its Role: name() indexes the table with the value
// and from_name casts the index back. Reordering the table without the enum would silently swap
// roles.
constexpr std::array<std::string_view, 6> ROLE_NAMES = {"subtitle", "quote", "headline",
                                                        "number",   "list",  "title"};
// Motion::from_name casts the index found here to the enum value, so the order must match the
// enum.
constexpr std::array<std::string_view, 7> MOTION_NAMES = {
    "push_in", "pull_out", "pan_left", "pan_right", "pan_up", "pan_down", "none"};
// Indexed by Progress::name and cast back by Progress::parse, so the order must match the enum.
// The names stay in lower case because parse lowers its input before comparing.
constexpr std::array<std::string_view, 5> PROGRESS_NAMES = {"none", "word", "karaoke", "item",
                                                            "count"};

// Exact, case-sensitive match; callers trim the text first.
template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& names, std::string_view t) {
  return std::find(names.begin(), names.end(), t) != names.end();
}

// Same test for a short list written at the call. The list lives until the call ends, which is
// long enough because nothing here keeps it.
bool in_list(std::initializer_list<std::string_view> names, std::string_view t) {
  return std::find(names.begin(), names.end(), t) != names.end();
}

// Limits a single clip as well as the whole film in validate.
constexpr double LONGEST_FILM_SECS = 600;

// Rounds half away from zero to an unsigned frame number (negative gives 0).
std::uint64_t round_u64(double v) {
  // std::round takes halves away from zero, so 2.5 gives 3.
  double r = std::round(v);
  // Written as a negated comparison so that NaN also ends up as 0.
  if (!(r > 0)) return 0;
  // The literal rounds up to 2^64 as a double. Casting a value that large to 64 bits would be
  // undefined, so it saturates here.
  if (r >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(r);
}

// Treats an absent value and a blank one alike, so a blank option falls to its default without a
// warning.
bool given_not_blank(const std::optional<std::string>& s) {
  return s && !tu::is_blank(*s);
}

// Says whether a progress mode makes sense for a role. None suits them all; counting belongs to
// numbers, item steps to lists, and word or karaoke to the remaining roles.
bool fits(Role role, Progress mode) {
  switch (role) {
    case Role::Number: return mode == Progress::None || mode == Progress::Count;
    case Role::List: return mode == Progress::None || mode == Progress::Item;
    default: return mode == Progress::None || mode == Progress::Word || mode == Progress::Karaoke;
  }
}

}  // namespace

// ---- name tables ----

const std::vector<std::string>& xfade_names() {
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid.
  static const std::vector<std::string> names(XFADE_NAMES.begin(), XFADE_NAMES.end());
  return names;
}

// The full set of names validate accepts for transition_out. A transition that from_name learns
// must be added here as well, or validate will warn about a name that works.
const std::vector<std::string>& transition_names() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out{"cut", "fade"};
    // "fade" already stands second in the list, so it is skipped here to avoid a duplicate.
    for (auto n : XFADE_NAMES)
      if (n != "fade") out.emplace_back(n);
    out.insert(out.end(), {"flash", "whip_left", "whip_right"});
    for (const auto& g : gl::ALL()) out.push_back(g.id);
    return out;
  }();
  return names;
}

// Maps a name to a transition by exact, case-sensitive match after trimming. Unknown and empty
// names become a cut, and so does "cut" itself, which has no branch of its own.
Transition Transition::from_name(std::string_view text) {
  auto t = tu::trim(text);
  // Must come before the table search below, which would otherwise turn "fade" into an xfade and
  // give it overlap frames in transition_frames.
  if (t == "fade") return fade();
  if (t == "flash") return flash();
  if (t == "whip_left") return whip(Side::Left);
  if (t == "whip_right") return whip(Side::Right);
  // The ids carry the "gl:" prefix themselves, so the whole text is compared. An unknown id ends
  // as a cut without trying the other table.
  if (t.starts_with("gl:")) {
    for (const auto& g : gl::ALL())
      if (g.id == t) return gl(g.id);
    return cut();
  }
  if (one_of(XFADE_NAMES, t)) return xfade(std::string(t));
  return cut();
}

// Used by transition_frames when the clip gives no finite length. Cut and Fade reach the default
// branch and give 0.
double Transition::default_secs() const {
  switch (kind_) {
    case Xfade:
    case Flash:
    case Whip: return 0.4;
    case Gl: return 0.6;
    default: return 0;
  }
}

std::string_view Role::name() const {
  return ROLE_NAMES[v_];
}

// Ignores case, and anything unknown or empty is read as a subtitle.
Role Role::from_name(std::string_view text) {
  auto t = tu::trim(text);
  for (std::size_t i = 0; i < ROLE_NAMES.size(); ++i)
    if (tu::equals_ignore_case(ROLE_NAMES[i], t)) return static_cast<Value>(i);
  return Subtitle;
}

// Unlike roles, motion names must match in case; anything else means no motion.
Motion Motion::from_name(std::string_view text) {
  auto t = tu::trim(text);
  for (std::size_t i = 0; i < MOTION_NAMES.size(); ++i)
    if (MOTION_NAMES[i] == t) return static_cast<Value>(i);
  return None;
}

std::string_view Progress::name() const {
  return PROGRESS_NAMES[v_];
}

// Returns nullopt for an unknown name instead of a default, so validate can tell a bad name from
// an explicit "none".
std::optional<Progress> Progress::parse(std::string_view text) {
  auto t = tu::ascii_lower(tu::trim(text));
  for (std::size_t i = 0; i < PROGRESS_NAMES.size(); ++i)
    if (PROGRESS_NAMES[i] == t) return Progress(static_cast<Value>(i));
  return std::nullopt;
}

// ---- derived values of records ----

bool AssetRef::is_video(std::string_view path) const {
  // A kind that is given and not blank decides alone, whatever the extension says.
  if (given_not_blank(kind)) return tu::trim(*kind) == "video";
  auto dot = path.rfind('.');
  if (dot == std::string_view::npos) return false;
  // Lowered so that "A.MP4" counts as video too.
  auto ext = tu::ascii_lower(path.substr(dot + 1));
  return in_list({"mp4", "mov", "m4v", "mkv", "webm"}, ext);
}

// Gives the first frame and the frame count of the hold, or nullopt if there is none. With fps 30,
// 90 frames and a freeze of (1.0, 0.5), first is 30 and count is 15; 45 is below 90, so the result
// is (30, 15).
std::optional<std::pair<std::uint64_t, std::uint64_t>> Clip::freeze_frames(
    std::uint32_t fps, std::uint64_t frames) const {
  if (!freeze) return std::nullopt;
  if (type) {
    auto t = tu::trim(*type);
    if (t == "image" || t == "mg") return std::nullopt;
  }
  auto [start, length] = *freeze;
  // Must come before the rounding, which would turn NaN or a negative start into frame 0.
  if (!(std::isfinite(start) && start >= 0 && std::isfinite(length) && length > 0))
    return std::nullopt;
  std::uint64_t count = round_u64(length * fps);
  std::uint64_t first = round_u64(start * fps);
  // A hold shorter than half a frame rounds to no frames and is dropped. The strict comparison
  // leaves at least one frame after the hold: in the example above, a clip of 45 frames would get
  // none.
  if (count > 0 && first + count < frames) return std::make_pair(first, count);
  return std::nullopt;
}

// Images and "mg" clips are mute whatever audio_mode says. For the rest, a missing or unknown mode
// also means mute.
ClipAudio Clip::audio() const {
  if (type) {
    auto t = tu::trim(*type);
    if (t == "mg" || t == "image") return ClipAudio::Mute;
  }
  if (!audio_mode) return ClipAudio::Mute;
  auto a = tu::trim(*audio_mode);
  if (a == "keep") return ClipAudio::Keep;
  if (a == "duck") return ClipAudio::Duck;
  return ClipAudio::Mute;
}

// Returns a sorted copy and leaves the punch list as given. A time equal to the duration is
// dropped, since it lies past the clip's last moment.
std::vector<double> Clip::punches() const {
  std::vector<double> out;
  for (double p : punch)
    if (std::isfinite(p) && p >= 0 && p < duration) out.push_back(p);
  std::sort(out.begin(), out.end());
  return out;
}

// Builds one flag per character from half-open ranges [from, to), with a warning for each odd
// range. For 5 characters, [1, 3) marks 1 and 2; then [2, 9) is cut to 5, marks 2 to 4, and warns
// twice, for running past the text and for the overlap with covered = 3.
std::pair<std::vector<bool>, std::vector<std::string>> CaptionItem::emphasis_mask() const {
  const std::uint64_t n = tu::char_count(text);
  std::vector<bool> mask(n, false);
  std::vector<std::string> warnings;
  std::uint64_t covered = 0;
  for (auto [from, to] : emphasis) {
    if (from < to && from < n) {
      if (to > n)
        warnings.push_back(fmt::format("[{}, {}) 超出文字（共 {} 字），截到 {}", from, to, n, n));
      if (from < covered)
        warnings.push_back(fmt::format("[{}, {}) 与前一段重叠或没排序", from, to));
      std::uint64_t stop = std::min(to, n);
      for (std::uint64_t i = from; i < stop; ++i) mask[i] = true;
      // Keeps the furthest end so far, so a short range inside a long one doesn't hide a later
      // overlap.
      covered = std::max(covered, stop);
    } else {
      warnings.push_back(fmt::format("[{}, {}) 无效（共 {} 字），忽略", from, to, n));
    }
  }
  return {std::move(mask), std::move(warnings)};
}

// An empty list gives false, so callers that allow missing times must test for emptiness first, as
// validate does.
bool CaptionItem::times_ok() const {
  if (times.empty() || times.size() != tu::char_count(text)) return false;
  return std::all_of(times.begin(), times.end(), [](double t) { return std::isfinite(t); });
}

// ---- frame timing ----

std::vector<std::uint64_t> RenderSpec::frame_bounds() const {
  // Holds one more entry than there are clips: clip i covers frames b[i] up to, but not including,
  // b[i + 1].
  std::vector<std::uint64_t> b{0};
  b.reserve(clips.size() + 1);
  double sum = 0;
  for (const auto& c : clips) {
    sum += c.duration;
    // Rounds the running sum and not each clip, so errors don't add up. Four clips of 0.25 s at 30
    // fps end at 8, 15, 23 and 30; rounding 7.5 frames per clip would end at 32.
    b.push_back(round_u64(sum * fps));
  }
  return b;
}

// Length after rounding to frames, which can differ slightly from the sum of durations. Needs a
// nonzero fps.
double RenderSpec::total_secs() const {
  auto b = frame_bounds();
  return static_cast<double>(b.back()) / fps;
}

// Number of frames for the transition from clip i to the next. b must come from frame_bounds on
// the same clips, and i must be a valid clip index.
std::uint64_t RenderSpec::transition_frames(std::size_t i,
                                            const std::vector<std::uint64_t>& b) const {
  const auto& clip = clips[i];
  auto t = Transition::from_name(clip.transition_out.value_or(""));
  // The last clip has no successor, and returning here also keeps b[i + 2] below within range.
  if (i + 1 >= clips.size() || t.kind() == Transition::Cut || t.kind() == Transition::Fade)
    return 0;
  double secs = (clip.transition_secs && std::isfinite(*clip.transition_secs))
                    ? *clip.transition_secs
                    : t.default_secs();
  secs = std::clamp(secs, 0.15, 1.0);
  std::uint64_t f = round_u64(secs * fps);
  // Takes at most half of the shorter neighbour, so the transitions at both ends of a clip can't
  // overlap. At 30 fps, 0.4 s is 12 frames, but beside a 15-frame clip it becomes 7.
  std::uint64_t half = std::min(b[i + 2] - b[i + 1], b[i + 1] - b[i]) / 2;
  return std::min(half, f);
}

// ---- validation ----

Result<std::vector<std::string>> RenderSpec::validate(
    const std::function<bool(std::string_view)>& sfx_exists) const {
  // Gathers warnings in order; an error returns at once and drops those found so far.
  std::vector<std::string> w;
  if (width < 16 || width > 4096 || height < 16 || height > 4096)
    return Error(fmt::format("画面尺寸不合法：{}x{}", width, height));
  if (width % 2 != 0 || height % 2 != 0)
    return Error(fmt::format("画面宽高要是偶数：{}x{}", width, height));
  if (fps < 1 || fps > 60) return Error(fmt::format("帧率不合法：{}", fps));
  if (crf > 51) return Error(fmt::format("crf 不合法：{}", crf));
  if (clips.empty()) return Error("没有画面片段");

  for (std::size_t i = 0; i < clips.size(); ++i) {
    const auto& c = clips[i];
    // Negated so that NaN fails too. This has to pass for the clips before total_secs adds them
    // up.
    if (!(std::isfinite(c.duration) && c.duration > 0 && c.duration <= LONGEST_FILM_SECS))
      return Error(fmt::format("第 {} 段时长不合法", i + 1));
    if (tu::is_blank(c.url)) return Error(fmt::format("第 {} 段缺素材地址", i + 1));
    if (c.type && !in_list({"mg", "video", "image"}, tu::trim(*c.type)))
      w.push_back(fmt::format("clips[{}].type 未知：{}，按 video 处理", i, *c.type));
    if (given_not_blank(c.motion) && !one_of(MOTION_NAMES, tu::trim(*c.motion)))
      w.push_back(fmt::format("clips[{}].motion 未知：{}", i, *c.motion));
    if (given_not_blank(c.transition_out)) {
      const auto& names = transition_names();
      if (std::find(names.begin(), names.end(), tu::trim(*c.transition_out)) == names.end())
        w.push_back(fmt::format("clips[{}].transition_out 未知：{}", i, *c.transition_out));
    }
    if (given_not_blank(c.audio_mode) &&
        !in_list({"mute", "keep", "duck"}, tu::trim(*c.audio_mode)))
      w.push_back(fmt::format("clips[{}].audio 未知：{}，按 mute 处理", i, *c.audio_mode));
    if (given_not_blank(c.fit) && !in_list({"blur", "cover"}, tu::trim(*c.fit)))
      w.push_back(fmt::format("clips[{}].fit 未知：{}，按 cover 处理", i, *c.fit));
  }

  if (!(total_secs() <= LONGEST_FILM_SECS)) return Error("成片超过 10 分钟");

  if (!bgm) {
    // Faulty music only costs a warning, while a bgm without an address below is an error.
    if (music && (!music->score.is_object() || !std::isfinite(music->secs) || !(music->secs > 0)))
      w.push_back("music 的乐谱或时长不对，不配乐");
  } else {
    if (tu::is_blank(bgm->url)) return Error("背景音乐缺地址");
    if (music) w.push_back("同时给了 bgm 与 music，用 bgm");
  }

  // A segment or effect that starts after the film's end is left out by the
  // mix, and an effect's time and volume are bounded there: neither is an
  // error here.
  for (std::size_t i = 0; i < voice.size(); ++i) {
    const auto& v = voice[i];
    if (tu::is_blank(v.url) || !std::isfinite(v.start) || v.start < 0)
      return Error(fmt::format("第 {} 段旁白不合法", i + 1));
  }

  for (const auto& s : sfx)
    if (!sfx_exists(s.name)) w.push_back(fmt::format("音效未知：{}，跳过", s.name));

  if (given_not_blank(grade) &&
      !in_list({"warm", "film", "clean", "vivid", "natural"}, tu::trim(*grade)))
    w.push_back(fmt::format("grade 未知：{}，不调色", *grade));
  if (given_not_blank(pack) && !caption::pack::is_known(*pack))
    w.push_back(fmt::format("pack 未知：{}，用默认包", *pack));
  if (given_not_blank(accent) && !caption::color::Rgba::parse(*accent))
    w.push_back(fmt::format("accent 不是颜色：{}，用包默认色", *accent));
  if (given_not_blank(motion) && !in_list({"calm", "normal", "lively"}, tu::trim(*motion)))
    w.push_back(fmt::format("motion 未知：{}，用包默认的动画强度", *motion));
  if (given_not_blank(font) && !caption::pack::is_font(*font))
    w.push_back(fmt::format("font 未知：{}，用包默认的字体", *font));

  for (std::size_t i = 0; i < captions.size(); ++i) {
    const auto& c = captions[i];
    if (!std::isfinite(c.start) || !std::isfinite(c.end))
      return Error(fmt::format("第 {} 条花字时间不合法", i + 1));
    if (!tu::is_blank(c.role) && !one_of(ROLE_NAMES, tu::trim(c.role)))
      w.push_back(fmt::format("captions[{}].role 未知：{}，按字幕", i, c.role));
    // Pairs a caption option with the lookup that knows its names, so the three share one check.
    // The reference points into c and is used within this pass of the loop.
    struct Slot {
      const char* key;
      const std::optional<std::string>& value;
      bool (*known)(std::string_view);
    };
    for (const Slot& s : {Slot{"enter", c.enter, &caption::effects::Entrance::is_known},
                          Slot{"idle", c.idle, &caption::effects::Idle::is_known},
                          Slot{"exit", c.exit, &caption::effects::Exit::is_known}}) {
      if (given_not_blank(s.value) && !s.known(*s.value))
        w.push_back(fmt::format("captions[{}].{} 未知：{}，回落默认", i, s.key, *s.value));
    }
    if (given_not_blank(c.progress)) {
      auto mode = Progress::parse(*c.progress);
      // An unknown role is read as a subtitle here, so the mode is judged against the role that
      // will apply.
      Role role = Role::from_name(c.role);
      if (!mode)
        w.push_back(fmt::format("captions[{}].progress 未知：{}，用包默认", i, *c.progress));
      else if (!fits(role, *mode))
        w.push_back(fmt::format("captions[{}].progress {} 不适用于 {}，用包默认", i, *c.progress,
                                role.name()));
    }
    // An empty list means no times were given and passes quietly.
    if (!c.times.empty() && !c.times_ok())
      w.push_back(fmt::format("captions[{}].times 与字数不等长（{} / {}），按整段出现", i,
                              c.times.size(), tu::char_count(c.text)));
    if (!c.item_times.empty() && (c.item_times.size() != c.items.size() ||
                                  !std::all_of(c.item_times.begin(), c.item_times.end(),
                                               [](double t) { return std::isfinite(t); })))
      w.push_back(fmt::format("captions[{}].item_times 与 items 不等长（{} / {}），整张一起出", i,
                              c.item_times.size(), c.items.size()));
    for (const auto& e : c.emphasis_mask().second)
      w.push_back(fmt::format("captions[{}].emphasis {}", i, e));
  }

  // Looks for captions that overlap in time, leaving titles out. Pointers are sorted so that the
  // captions keep the order of the spec.
  std::vector<const CaptionItem*> order;
  for (const auto& c : captions)
    if (Role::from_name(c.role) != Role::Title) order.push_back(&c);
  // strong_order ranks doubles totally, and the stable sort keeps the spec order for equal starts.
  std::stable_sort(order.begin(), order.end(), [](const CaptionItem* a, const CaptionItem* b) {
    return std::strong_order(a->start, b->start) < 0;
  });
  // Minus infinity keeps the first caption from being flagged.
  double max_end = -std::numeric_limits<double>::infinity();
  for (const auto* c : order) {
    // Compares with the latest end so far, not the previous one. With [0, 5], [1, 2] and [3, 4],
    // the third is flagged because 3 is below 5. The millisecond of slack lets captions touch
    // despite rounding.
    if (c->start < max_end - 0.001) {
      // Decoded first so that the cut to 12 counts characters and can't split a multi-byte one.
      auto cs = tu::decode(c->text);
      if (cs.size() > 12) cs.resize(12);
      w.push_back(fmt::format("花字 {:.2f}s「{}」与前一条重叠，重叠处只显示后出来的", c->start,
                              tu::encode(cs)));
    }
    max_end = std::max(max_end, c->end);
  }
  return w;
}

}  // namespace kavro_render::spec
