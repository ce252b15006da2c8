// Composition: render job descriptions from compose nodes, films and their texts.
#include "kavro_desktop/template/compose.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <exception>
#include <system_error>
#include <utility>

#include "kavro_base/runtime.h"
#include "kavro_base/text.h"
#include "kavro_desktop/shell/jobs.h"
#include "kavro_desktop/shell/logger.h"
#include "kavro_desktop/template/beats.h"
#include "kavro_desktop/template/cache.h"
#include "kavro_desktop/template/captions.h"
#include "kavro_render/fetch.h"
#include "kavro_template/work.h"

namespace kavro_desktop::template_::compose {

namespace json = kavro_base::json;
namespace text = kavro_base::text;
namespace runtime = kavro_base::runtime;
namespace spec = kavro_render::spec;
namespace cues = kavro_template::cues;
namespace value = kavro_template::value;
using kavro_base::Error;
using kavro_base::Result;
using kavro_template::engine::Call;
using value::Kind;

namespace {

// pick takes a hash modulo the table size, so adding, removing or reordering entries here or in
// kMotions changes which effects existing keys get.
const std::vector<std::string> kTransitions = {"dissolve",  "fade",       "hblur",
                                               "slideleft", "slideright", "zoomin"};
const std::vector<std::string> kMotions = {"push_in", "pull_out", "pan_left", "pan_right"};

// Times are cut to whole milliseconds: 5 seconds over 3 clips becomes 1.667.
double round_ms(double x) {
  return std::round(x * 1000) / 1000;
}

// Rounds to the nearest integer, then moves an odd result up by one: 1080 at a ratio of 2.39:1 is
// 2581.2, which becomes 2581 and then 2582.
std::uint32_t even(double x) {
  auto n = static_cast<std::uint32_t>(std::llround(x));
  return n % 2 == 1 ? n + 1 : n;
}

// Twelve hex digits are 48 bits, so the value cannot overflow the integer. A shorter digest is
// read to its end.
std::uint64_t hex12(std::string_view digest) {
  std::uint64_t n = 0;
  std::from_chars(digest.data(), digest.data() + std::min<std::size_t>(12, digest.size()), n, 16);
  return n;
}

// ---- parameters

const std::string* string_param(const json::Value& params, std::string_view name) {
  // Returns null both for an absent parameter and for one of another type; the pointer refers into
  // params and must not outlive it.
  const auto* v = params.find(name);
  return v == nullptr ? nullptr : v->as_string();
}

// The trimmed text when the parameter is a string that is not blank, else the
// default.
std::string word_param(const json::Value& params, std::string_view name, std::string_view dflt) {
  const auto* s = string_param(params, name);
  if (s == nullptr) return std::string(dflt);
  auto t = text::trim(*s);
  return t.empty() ? std::string(dflt) : std::string(t);
}

// A boolean, or a string that trims to "1" or "true"; other types give the
// default.
bool flag_param(const json::Value& params, std::string_view name, bool dflt) {
  const auto* v = params.find(name);
  if (v == nullptr) return dflt;
  if (auto b = v->as_bool()) return *b;
  if (const auto* s = v->as_string()) {
    auto t = text::trim(*s);
    // Any other string, even a blank one, means false here and not the default.
    return t == "1" || t == "true";
  }
  return dflt;
}

// A number written as a string is not converted; it gives the default, as do infinite and NaN
// values. Callers can therefore clamp the result directly.
double number_param(const json::Value& params, std::string_view name, double dflt) {
  const auto* v = params.find(name);
  if (v == nullptr || !v->is_number()) return dflt;
  auto x = v->as_f64();
  return x && std::isfinite(*x) ? *x : dflt;
}

// The trimmed text of an optional setting: nothing when blank or "auto".
std::optional<std::string> choice_param(const json::Value& params, std::string_view name) {
  const auto* s = string_param(params, name);
  if (s == nullptr) return std::nullopt;
  auto t = text::trim(*s);
  if (t.empty() || t == "auto") return std::nullopt;
  return std::string(t);
}

std::optional<double> parse_number(std::string_view t) {
  t = text::trim(t);
  double x = 0;
  // from_chars stops at the first character it cannot use, so the end check is what rejects input
  // such as "9x". It also accepts "inf" and "nan", hence the finite test.
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), x);
  if (ec != std::errc() || end != t.data() + t.size() || t.empty() || !std::isfinite(x))
    return std::nullopt;
  return x;
}

std::pair<std::uint32_t, std::uint32_t> frame_size(const json::Value& params) {
  // The resolution names the shorter side, and any word other than "720p" means 1080.
  const double base = word_param(params, "resolution", "1080p") == "720p" ? 720 : 1080;
  const std::string ratio = word_param(params, "ratio", "9:16");
  double w = 9, h = 16;
  // Both halves must parse and be positive, which also rules out a division by zero below;
  // otherwise the ratio stays 9:16.
  if (auto colon = ratio.find(':'); colon != std::string::npos) {
    auto pw = parse_number(std::string_view(ratio).substr(0, colon));
    auto ph = parse_number(std::string_view(ratio).substr(colon + 1));
    if (pw && ph && *pw > 0 && *ph > 0) w = *pw, h = *ph;
  }
  // The shorter side gets the base and the longer one is scaled from it: "9:16" at 1080 gives 1080
  // by 1920, "16:9" at 720 gives 1280 by 720.
  if (w <= h) return {even(base), even(base * h / w)};
  return {even(base * w / h), even(base)};
}

// ---- item helpers

// The media items of an input: a group's media members, or the item itself.
std::vector<const value::Media*> media_of(const Item* item) {
  // The pointers refer into the item, which has to outlive the result. A null item gives an empty
  // list, so callers can pass an unconnected port. Groups inside a group are not searched.
  std::vector<const value::Media*> out;
  if (item == nullptr) return out;
  if (const auto* m = item->media()) out.push_back(m);
  if (const auto* g = item->group())
    for (const auto& member : *g)
      if (const auto* m = member.media()) out.push_back(m);
  return out;
}

// The pointer refers into call.inputs, and null means that nothing is connected to the port.
const Item* input(const Call& call, std::string_view port) {
  auto it = call.inputs.find(std::string(port));
  return it == call.inputs.end() ? nullptr : &it->second;
}

const std::string* input_text(const Call& call, std::string_view port) {
  const auto* item = input(call, port);
  return item == nullptr ? nullptr : item->text();
}

bool is_picture(const value::Media& m) {
  return m.kind == Kind::image || m.kind == Kind::video;
}

// The opening title: the input text, else the parameter; trimmed.
std::string opening_title(const Call& call) {
  // A connected text wins even when it is blank; the parameter is read when the input has no text.
  if (const auto* t = input_text(call, "intro_title")) return std::string(text::trim(*t));
  if (const auto* t = string_param(call.params, "intro_title")) return std::string(text::trim(*t));
  return {};
}

// The narration texts of the voice and voices inputs, trimmed, non-empty.
std::vector<std::string> narration_lines(const Call& call) {
  // The single voice comes before the list, and list order is kept, so the lines read in the order
  // they are spoken.
  std::vector<std::string> out;
  for (const char* port : {"voice", "voices"}) {
    for (const auto* m : media_of(input(call, port))) {
      if (!m->meta.is_object()) continue;
      const auto* t = m->meta.find("text");
      if (t == nullptr || !t->is_string()) continue;
      auto line = text::trim(*t->as_string());
      if (!line.empty()) out.emplace_back(line);
    }
  }
  return out;
}

// The cue plan of the cues input: a JSON item, or (when `texts_too`) a text
// item holding JSON.
std::optional<cues::Cues> cue_plan(const Call& call, bool texts_too) {
  const auto* item = input(call, "cues");
  if (item == nullptr) return std::nullopt;
  // An unreadable or empty plan ends as nullopt too, so callers cannot tell it from an unconnected
  // input.
  if (const auto* j = item->json()) return captions::cues_of(*j);
  if (const auto* t = item->text(); t != nullptr && texts_too)
    return captions::cues_of(json::Value(*t));
  return std::nullopt;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  return text::join(std::span<const std::string>(parts), sep);
}

// A missing port, an item without text and a blank text all become the empty string, which is what
// read_post tests for.
std::string output_text(const PortMap& outputs, std::string_view port) {
  auto it = outputs.find(std::string(port));
  if (it == outputs.end() || it->second.text() == nullptr) return {};
  return std::string(text::trim(*it->second.text()));
}

}  // namespace

// ---- the job description --------------------------------------------------------

std::uint64_t seed_of(std::string_view a, std::string_view b) {
  // The second word separates the seeds drawn from one key: "music" and "seed" give unrelated but
  // repeatable numbers.
  return hex12(value::digest(std::string(a) + ":" + std::string(b)));
}

// The draw depends on nothing but its arguments, so composing again with the same key repeats the
// same effects. The index gives each clip its own draw, though neighbours may still land on the
// same entry. The empty-table check keeps the modulo from dividing by zero.
std::string pick(std::string_view a, std::string_view b, std::uint64_t index,
                 const std::vector<std::string>& table) {
  if (table.empty()) return {};
  const auto n =
      hex12(value::digest(std::string(a) + ":" + std::string(b) + ":" + std::to_string(index)));
  return table[n % table.size()];
}

// Works in a fixed order: clip lengths and narration starts first, then beat cuts, clips, captions
// and music, each of which builds on the lengths or the total. It does no fetching or rendering
// itself; gather supplies the sources and render_to takes the result.
Result<spec::RenderSpec> build_spec(const json::Value& params, const ComposeIn& in,
                                    std::string_view key) {
  if (in.clips.empty()) return Error("没有可用的片段");
  // Past this check at most one of the two is set, so starts and the voice list further down hold
  // either the single voice or the list.
  if (in.voice && !in.voices.empty()) return Error("「配音」和「每段配音」只能接一个");

  spec::RenderSpec out;
  std::tie(out.width, out.height) = frame_size(params);
  out.fps = 30;
  out.crf = 20;

  // Clip lengths, and where each narration starts.
  const std::size_t n = in.clips.size();
  std::vector<double> lengths;
  std::vector<double> starts;
  if (!in.voices.empty()) {
    const std::size_t s = in.voices.size();
    // Lengths are checked before anything is divided, because a narration without one could not be
    // shared out among its clips. The message counts from 1.
    for (std::size_t j = 0; j < s; ++j)
      if (!in.voices[j].secs || !(*in.voices[j].secs > 0))
        return Error("第 " + std::to_string(j + 1) + " 段配音读不出时长");
    // With fewer clips than narrations, q would be 0 and some narration would have no picture.
    if (n < s)
      return Error("每段配音至少要一个片段：" + std::to_string(s) + " 段配音只有 " +
                   std::to_string(n) + " 个片段");
    // The first r narrations take one extra clip: 7 clips for 3 narrations give q = 2 and r = 1,
    // so the counts are 3, 2 and 2. Clips are used in input order.
    const std::size_t q = n / s, r = n - q * s;
    double running = 0;
    for (std::size_t j = 0; j < s; ++j) {
      const std::size_t count = j < r ? q + 1 : q;
      const double secs = *in.voices[j].secs;
      for (std::size_t c = 0; c < count; ++c)
        lengths.push_back(round_ms(secs / static_cast<double>(count)));
      // The running sum adds the unrounded seconds and is rounded just for output, so rounding
      // errors do not build up over many narrations.
      starts.push_back(round_ms(running));
      running += secs;
    }
  } else {
    // The range of 0.5 to 30 seconds limits the parameter alone. Fitting to the voice replaces the
    // value without that limit: a 12 second voice over 5 clips gives 2.4 seconds per clip.
    double each = std::clamp(number_param(params, "clip_secs", 2.5), 0.5, 30.0);
    if (in.voice && in.voice->secs && *in.voice->secs > 0 && flag_param(params, "fit_voice", true))
      each = *in.voice->secs / static_cast<double>(n);
    lengths.assign(n, round_ms(each));
    if (in.voice) starts.push_back(0);
  }
  double total = 0;
  for (double l : lengths) total += l;

  // One seed serves both the beat search and the music request below, so the cuts are matched to
  // the same music that the film will get.
  const std::uint64_t music_seed = seed_of(key, "music");
  if (flag_param(params, "beat_cut", false)) {
    if (!in.bgm) return Error("卡点要接背景音乐");
    std::vector<double> beat_times;
    // Music described by JSON has its beats worked out from the score, over the film length plus 2
    // seconds. For a music file they must already be in in.beats, where gather puts them when
    // beat_cut is on.
    if (const auto* request = std::get_if<json::Value>(&*in.bgm))
      beat_times = beats::score_beats(*request, music_seed, total + 2.0);
    else
      beat_times = in.beats;
    lengths = beats::snap_cuts(lengths, beat_times);
  }

  const std::string transition = word_param(params, "transition", "auto");
  const std::string motion = word_param(params, "motion", "auto");
  // Anything except "keep" or "duck", including a blank or unknown word, mutes the sound of the
  // video clips.
  const std::string original = [&] {
    const auto* s = string_param(params, "original");
    auto t = s == nullptr ? std::string_view("mute") : text::trim(*s);
    return t == "keep" || t == "duck" ? std::string(t) : std::string("mute");
  }();
  for (std::size_t i = 0; i < n; ++i) {
    const auto& src = in.clips[i];
    spec::Clip clip;
    clip.type = src.video ? "video" : "image";
    clip.url = src.url;
    clip.key = src.key;
    clip.duration = lengths[i];
    // A transition leads to the next clip, so the last clip gets none. A named transition is
    // passed on as given, without a check against kTransitions.
    if (i + 1 < n)
      clip.transition_out =
          transition == "auto" ? pick(key, "transition", i, kTransitions) : transition;
    // Video clips get a sound mode and images get a camera motion; the other field is left unset.
    if (src.video)
      clip.audio_mode = original;
    else
      clip.motion = motion == "auto" ? pick(key, "motion", i, kMotions) : motion;
    out.clips.push_back(std::move(clip));
  }

  // Narration and captions.
  std::vector<const VoiceSrc*> voices;
  // The voice list is built in the same order as starts, so index j means the same narration in
  // both.
  if (in.voice) voices.push_back(&*in.voice);
  for (const auto& v : in.voices) voices.push_back(&v);
  std::vector<cues::Narration> narrations;
  for (std::size_t j = 0; j < voices.size(); ++j) {
    const double start = j < starts.size() ? starts[j] : 0;
    out.voice.push_back(spec::VoiceSeg{voices[j]->key, voices[j]->url, start});
    narrations.push_back(
        cues::Narration{voices[j]->secs, voices[j]->text, voices[j]->words, start});
  }
  const std::string text_motion = word_param(params, "text_motion", "auto");
  // Just these three names fix the text motion. With "auto" or any other word, both motion_fixed
  // and out.motion stay at their defaults.
  const bool motion_fixed =
      text_motion == "calm" || text_motion == "normal" || text_motion == "lively";
  captions::Options opts;
  opts.subtitle = in.subtitle;
  if (auto p = word_param(params, "progress", "auto"); p == "karaoke" || p == "none")
    opts.progress = p;
  // A blank input title does not hide the parameter; it falls through to it.
  if (in.intro_title && !text::is_blank(*in.intro_title))
    opts.title = *in.intro_title;
  else if (const auto* t = string_param(params, "intro_title"))
    opts.title = *t;
  opts.cues = in.cues;
  opts.mode = cues::mode_from_name(word_param(params, "captions", "auto"));
  opts.motion_fixed = motion_fixed;
  out.captions = TRY(captions::captions(narrations, opts, total));

  // Music.
  const double volume = std::clamp(number_param(params, "bgm_volume", 0.3), 0.0, 1.0);
  // Music is marked for ducking as soon as there is a narration, whether or not its length is
  // known.
  const bool duck = !narrations.empty();
  if (in.bgm) {
    if (const auto* file = std::get_if<BgmFile>(&*in.bgm)) {
      out.bgm = spec::Bgm{file->key, file->url, volume, duck, in.beats};
    } else {
      spec::Music music;
      music.score = std::get<json::Value>(*in.bgm);
      music.seed = music_seed;
      // The music is asked for 2 seconds beyond the film, the same span the beat search covered.
      music.secs = round_ms(total + 2.0);
      music.volume = volume;
      music.duck = duck;
      out.music = std::move(music);
    }
  }

  // "natural" is expressed by leaving the grade unset, as choice_param does with "auto" for the
  // three settings below.
  if (auto g = word_param(params, "grade", "natural"); g != "natural") out.grade = g;
  out.seed = seed_of(key, "seed");
  out.pack = choice_param(params, "pack");
  out.accent = choice_param(params, "accent");
  out.font = choice_param(params, "font");
  if (motion_fixed) out.motion = text_motion;
  return out;
}

// ---- the cut window ---------------------------------------------------------------

Window cut_window(std::string_view from, std::optional<double> source_secs, double at,
                  double length, double speed) {
  // A speed that is not finite counts as normal speed; other speeds are held between 0.5 and 2.
  // The result is measured in source seconds, so 3 seconds of film at speed 2 need 6 seconds of
  // source.
  const double s = std::isfinite(speed) ? std::clamp(speed, 0.5, 2.0) : 1.0;
  // fmax drops a length that is not a number in favour of the floor.
  const double need = std::fmax(length, 0.5) * s;
  Window w;
  if (source_secs && *source_secs > 0) {
    const double source = *source_secs;
    // The latest start that still leaves the needed length. A 10 second source that must give 6
    // has 4 seconds of room: "end" starts at 4, "middle" at 2. A source that is too short has no
    // room and starts at 0.
    const double room = std::max(source - need, 0.0);
    if (from == "at")
      w.start = std::isnan(at) ? 0 : std::clamp(at, 0.0, room);
    else if (from == "end")
      w.start = room;
    else if (from == "middle")
      w.start = room / 2;
    // When the source is shorter than needed, the window shrinks to what is there: needing 6
    // seconds from a 4 second source gives 4.
    w.length = std::min(need, source - w.start);
  } else {
    // Without a known source length there is no end to measure from, so "end" and "middle" leave
    // the start at its default. The comparison also rejects NaN.
    if (from == "at" && at > 0) w.start = at;
    w.length = need;
  }
  w.start = round_ms(w.start);
  w.length = round_ms(w.length);
  return w;
}

// ---- post text and description --------------------------------------------------

std::string post_basis(const Call& call) {
  // Collects the words that the post is written from. Spoken text comes first; the subtitle and
  // then the cue plan stand in for it when there is none. An empty result is valid and makes
  // post_call send the clips instead.
  std::vector<std::string> lines;
  if (auto title = opening_title(call); !title.empty()) lines.push_back("开场标题：" + title);
  auto spoken = narration_lines(call);
  if (spoken.empty()) {
    if (const auto* t = input_text(call, "subtitle"); t != nullptr && !text::is_blank(*t))
      spoken.emplace_back(text::trim(*t));
    else if (auto plan = cue_plan(call, false))
      spoken = plan->lines;
  }
  if (!spoken.empty()) lines.push_back("旁白：\n" + join(spoken, "\n"));
  return join(lines, "\n");
}

std::string content_of(const Call& call, const Item& film, std::string_view title) {
  // Builds the description section by section and leaves out those with nothing to say, apart from
  // the summary, which always comes first.
  std::vector<std::string> sections;
  std::string header =
      title.empty() ? std::string("合成的视频") : "合成的视频「" + std::string(title) + "」";
  if (const auto* m = film.media()) {
    if (m->secs) header += "，约 " + std::to_string(std::llround(*m->secs)) + " 秒";
    if (m->width && m->height)
      header += "，" + std::to_string(*m->width) + "×" + std::to_string(*m->height);
  }
  sections.push_back("## 概述\n" + header + "。");

  auto spoken = narration_lines(call);
  // Unlike post_basis, this also accepts a plan that arrives as text. The plan is kept because its
  // cues are needed again for the on-screen words.
  const auto plan = cue_plan(call, true);
  if (spoken.empty() && plan) spoken = plan->lines;
  if (!spoken.empty()) sections.push_back("## 旁白\n" + join(spoken, "\n"));

  std::vector<std::string> pictures;
  for (const auto* m : media_of(input(call, "clips"))) {
    if (!is_picture(*m)) continue;
    const std::string word = m->kind == Kind::image ? "图片" : "视频";
    const auto name = text::trim(m->name);
    std::string what;
    // The clip's own name is preferred. Without one, the wording follows from where the media is
    // located.
    if (!name.empty())
      what = word + "「" + std::string(name) + "」";
    else if (std::holds_alternative<value::Asset>(m->loc))
      what = "素材库的" + word;
    else
      what = "AI 生成的" + word;
    // The number comes from the list built so far, so skipped items leave no gaps.
    pictures.push_back(std::to_string(pictures.size() + 1) + ". " + what);
  }
  if (!pictures.empty()) sections.push_back("## 画面\n" + join(pictures, "\n"));

  std::vector<std::string> shown;
  if (auto t = opening_title(call); !t.empty()) shown.push_back("开场标题「" + t + "」");
  if (plan) {
    for (const auto& cue : plan->cues) {
      std::string words =
          cue.items.empty() ? std::string(text::trim(cue.text)) : join(cue.items, "、");
      if (!words.empty()) shown.push_back("「" + words + "」");
    }
  }
  if (!shown.empty()) sections.push_back("## 画面文字\n" + join(shown, "、"));

  // The limit cuts from the end, so a long narration costs the later sections first and the
  // summary survives.
  return std::string(text::take_chars(join(sections, "\n"), 1500));
}

// Turns local copies of library files back into references by their key, so post_call passes on
// the library id in place of a local path. Groups are rebuilt member by member at any depth,
// keeping their order.
Item library_refs(const Item& item) {
  if (const auto* g = item.group()) {
    value::Group out;
    out.reserve(g->size());
    for (const auto& member : *g) out.push_back(library_refs(member));
    return Item::of_group(std::move(out));
  }
  const auto* m = item.media();
  if (m == nullptr || !std::holds_alternative<value::Local>(m->loc)) return item;
  std::string_view key = m->key;
  if (!key.starts_with("asset:")) return item;
  // Six characters are the length of "asset:". The id runs to the next colon or the end:
  // "asset:abc:1" gives "abc". An empty id leaves the item unchanged.
  key.remove_prefix(6);
  const auto id = key.substr(0, key.find(':'));
  if (id.empty()) return item;
  value::Media copy = *m;
  copy.loc = value::Asset{std::string(id)};
  return Item::of_media(std::move(copy));
}

Call post_call(const Call& call, std::string_view basis) {
  Call post;
  post.node = call.node;
  post.kind = "post";
  json::Value params = json::Value::object({{"kind", "video"}});
  // Just these three parameters are carried over; the film's own settings reach the post solely
  // through call.key in the digest.
  for (const char* name : {"knowledge", "skills", "request"})
    if (const auto* v = call.params.find(name)) params[name] = *v;
  // The key covers the film key, the basis and the parameters, so a change in any of them gives
  // the post a key of its own.
  post.key = value::digest(call.key + ":post:" + std::string(basis) + ":" + json::write(params));
  post.params = std::move(params);
  // Words are preferred as the source; the clips are attached only when there are none. With
  // neither, the call goes out without inputs.
  if (!text::is_blank(basis))
    post.inputs.emplace("text", Item::of_text(std::string(basis)));
  else if (const auto* clips = input(call, "clips"))
    post.inputs.emplace("clips", library_refs(*clips));
  return post;
}

Result<Post> read_post(const PortMap& outputs) {
  Post post{output_text(outputs, "title"), output_text(outputs, "text"), {}};
  // No title and no text is accepted as an empty post, and its tags are dropped. Having one
  // without the other is an error.
  if (post.title.empty() && post.text.empty()) return Post{};
  if (post.title.empty() || post.text.empty()) return Error("没有写出标题和正文");
  post.tags = output_text(outputs, "tags");
  return post;
}

// ---- running in a template run ---------------------------------------------------

asio::awaitable<Result<runtime::Semaphore::Permit>> lock(std::shared_ptr<std::atomic<bool>> stop) {
  // Waits in slices of half a second and looks at the stop flag before each, so a stopped run does
  // not stay queued behind a long render. A null flag means the wait cannot be stopped.
  while (true) {
    if (stop && stop->load(std::memory_order_acquire)) co_return Error("已停止");
    auto permit = co_await jobs::render_lock().acquire_for(std::chrono::milliseconds(500));
    if (permit) co_return std::move(*permit);
  }
}

namespace {

const kavro_render::fetch::ProgressFn kIgnoreFetch = [](std::string_view, float) {};
const kavro_render::ProgressFn kIgnoreRender = [](std::string_view, float) {};

// Removes a file on the blocking pool, ignoring failure.
asio::awaitable<void> remove_quietly(fs::path path) {
  // The path is captured by value because the work runs on another thread.
  auto work = [path] {
    std::error_code ec;
    fs::remove(path, ec);
  };
  co_await runtime::spawn_blocking(std::move(work));
}

// Moves the film into place: a rename, else (another file system) a copy to
// a temporary sibling renamed over the target, so the target never holds a
// partial film. The copy is a new file: whatever was at the sibling's name
// goes first (a link as the link, never what it leads to), and a copy that
// would find the name taken again fails instead of writing through it.
Result<void> place(const fs::path& film, const fs::path& target) {
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  if (ec) return Error("创建缓存目录失败：" + ec.message());
  // On the same file system this single step replaces the target, and the copy below is never
  // reached.
  fs::rename(film, target, ec);
  if (!ec) return {};
  fs::path part = target;
  part += ".part";
  if (auto cleared = cache::clear_name(part); !cleared) return cleared;
  fs::copy_file(film, part, fs::copy_options::none, ec);
  if (!ec) fs::rename(part, target, ec);
  // Covers a failed copy as well as a failed second rename. The partial sibling is removed and the
  // rendered film stays where it was.
  if (ec) {
    std::error_code ignored;
    fs::remove(part, ignored);
    return Error("写缓存失败：" + ec.message());
  }
  // The target is complete by now, so failing to delete the source does not fail the call.
  fs::remove(film, ec);
  return {};
}

// An environment problem is shown by its own message alone, without the chain of errors around it.
std::string chain_or_env(const Error& error) {
  if (auto env = kavro_render::env_error(error)) return env->message;
  return error.chain();
}

}  // namespace

asio::awaitable<Result<void>> render_to(const Services& services, spec::RenderSpec spec,
                                        fs::path target) {
  // The environment is resolved before queuing, so a broken setup is reported without waiting for
  // the render lock.
  auto env_result = services.env ? services.env() : jobs::resolve_env();
  if (!env_result) co_return env_result.release_error();
  const kavro_render::Env env = env_result.release_value();
  // A flag is created when the caller has none, because the render task below dereferences it
  // without a check.
  const auto stop = services.stop ? services.stop : std::make_shared<std::atomic<bool>>(false);

  // The permit lives until this coroutine ends, so the lock spans the download, the render and the
  // move into place.
  auto permit = co_await lock(stop);
  if (!permit) co_return permit.release_error();

  // The description is shared with the pool tasks, which run to their end
  // even when this operation is dropped.
  auto job = std::make_shared<spec::RenderSpec>(std::move(spec));
  auto fetch = [job, films = env.films, stop]() -> Result<void> {
    return kavro_render::fetch::fetch_inputs(*job, films, kIgnoreFetch, stop.get());
  };
  // Result needs a value to start with; this empty error is overwritten on both paths below.
  Result<void> fetched = Error("");
  try {
    fetched = co_await runtime::spawn_blocking(std::move(fetch));
  } catch (const std::exception& e) {
    fetched = Error(std::string("下载任务异常：") + e.what());
  }
  if (!fetched) co_return Error(fetched.error().chain());

  auto work = [job, env, stop]() { return kavro_render::render(*job, env, *stop, kIgnoreRender); };
  std::optional<Result<kavro_render::Outcome>> rendered;
  // Exceptions from the pool task become ordinary errors here, so the caller has one way of
  // failing to handle.
  try {
    rendered.emplace(co_await runtime::spawn_blocking(std::move(work)));
  } catch (const std::exception& e) {
    co_return Error(std::string("合成线程异常：") + e.what());
  }
  if (!rendered->ok()) co_return Error(chain_or_env(rendered->error()));
  const fs::path film = rendered->value().path;

  // A stop can arrive when the render has just finished. The film is then discarded before it
  // reaches the target, where compose_node would take it for a finished one.
  if (stop->load(std::memory_order_acquire)) {
    co_await remove_quietly(film);
    co_return Error("已停止");
  }
  auto move = [film, target] { return place(film, target); };
  auto placed = co_await runtime::spawn_blocking(std::move(move));
  if (!placed) co_return placed.release_error();
  co_return Result<void>();
}

namespace {

// The composition's input record from the invocation's (local) inputs.
asio::awaitable<Result<ComposeIn>> gather(const Services& services, const Call& call,
                                          const PortMap& inputs) {
  // Expects inputs that on_disk_inputs has already made local. Media that is still elsewhere ends
  // the call with an error, since the clip and music records hold a file path.
  ComposeIn in;
  auto find = [&inputs](std::string_view port) -> const Item* {
    auto it = inputs.find(std::string(port));
    return it == inputs.end() ? nullptr : &it->second;
  };
  for (const auto* m : media_of(find("clips"))) {
    // Other kinds of media are skipped silently; it is an error only when no picture is left.
    if (!is_picture(*m)) continue;
    const auto* local = std::get_if<value::Local>(&m->loc);
    if (local == nullptr) co_return Error("素材不在本机");
    in.clips.push_back(ClipSrc{local->path, m->key, m->kind == Kind::video});
  }
  if (in.clips.empty()) co_return Error("没接片段");

  if (const auto* voice = find("voice"); voice != nullptr && voice->media() != nullptr) {
    value::Media media = *voice->media();
    auto src = co_await services.voice_src(std::move(media));
    if (!src) co_return src.release_error();
    in.voice = src.release_value();
  }
  // Sources are awaited one after another, which keeps the narrations in input order, and the
  // first failure ends the gathering.
  for (const auto* m : media_of(find("voices"))) {
    value::Media media = *m;
    auto src = co_await services.voice_src(std::move(media));
    if (!src) co_return src.release_error();
    in.voices.push_back(src.release_value());
  }

  if (const auto* bgm = find("bgm")) {
    // The type of the item decides how the music is treated: JSON is kept as a score request,
    // media as a file.
    if (const auto* j = bgm->json()) {
      in.bgm = *j;
    } else if (const auto* m = bgm->media()) {
      const auto* local = std::get_if<value::Local>(&m->loc);
      if (local == nullptr) co_return Error("素材不在本机");
      in.bgm = BgmFile{local->path, m->key};
      // Decoding the music is needed just for beat cuts, so it is skipped otherwise and in.beats
      // stays empty.
      if (flag_param(call.params, "beat_cut", false)) {
        fs::path ffmpeg = services.ffmpeg;
        // A configured ffmpeg path wins; the environment is resolved only when there is none.
        if (ffmpeg.empty()) {
          auto env = services.env ? services.env() : jobs::resolve_env();
          if (!env) co_return env.release_error();
          ffmpeg = env->ffmpeg;
        }
        auto analyse = [ffmpeg, file = fs::path(local->path)]() -> Result<std::vector<double>> {
          auto samples = TRY(beats::decode(ffmpeg, file));
          return beats::analyze(samples, beats::kRate);
        };
        Result<std::vector<double>> found = Error("");
        try {
          found = co_await runtime::spawn_blocking(std::move(analyse));
        } catch (const std::exception& e) {
          co_return Error(e.what());
        }
        if (!found) co_return found.release_error();
        in.beats = found.release_value();
        // Finding no beat is not a failure: the empty list goes on to build_spec and the log line
        // tells why the cuts did not move.
        if (in.beats.empty())
          logger::info("template",
                       "beat cut: no clear beat in the background music, cuts unchanged");
      }
    }
  }
  if (const auto* t = find("subtitle"); t != nullptr && t->text() != nullptr)
    in.subtitle = *t->text();
  // A plan that cannot be read is left unset without an error, so the captions come from the
  // subtitle or the narrations.
  if (const auto* c = find("cues")) {
    if (const auto* j = c->json())
      in.cues = captions::cues_of(*j);
    else if (const auto* t = c->text())
      in.cues = captions::cues_of(json::Value(*t));
  }
  if (const auto* t = find("intro_title"); t != nullptr && t->text() != nullptr)
    in.intro_title = *t->text();
  co_return in;
}

asio::awaitable<Result<void>> compose_video(const Services& services, const Call& call,
                                            fs::path film) {
  // Works on a copy, so call.inputs keeps its original locations for content_of and library_refs.
  PortMap inputs = call.inputs;
  auto local = co_await services.on_disk_inputs(std::move(inputs));
  if (!local) co_return local.release_error();
  auto in = co_await gather(services, call, local.value());
  if (!in) co_return in.release_error();
  auto built = build_spec(call.params, in.value(), call.key);
  if (!built) co_return built.release_error();
  co_return co_await render_to(services, built.release_value(), std::move(film));
}

}  // namespace

asio::awaitable<Result<PortMap>> compose_node(const Services& services, const Call& call) {
  // The path follows from the flow and the key, so a later run with the same key finds the film
  // that an earlier one made.
  const fs::path film = cache::local_path(services.flow, call.key, "mp4");
  // The film is kept in the flow folder: it is neither reused nor written
  // through a link on the way there.
  if (!cache::no_link_to(services.flow, film.parent_path()))
    co_return cache::link_in_the_way().release_error();
  std::error_code ec;
  // Rendering is skipped when a regular file is already there. A link at that name does not count
  // as a film, even if it leads to one.
  if (!cache::no_link_to(services.flow, film) || !fs::is_regular_file(film, ec)) {
    auto made = co_await compose_video(services, call, film);
    if (!made) co_return made.release_error();
  }
  auto outputs = co_await services.single("video", film, call.key, Kind::video);
  if (!outputs) co_return outputs.release_error();
  PortMap out = outputs.release_value();

  const std::string basis = post_basis(call);
  Call post = post_call(call, basis);
  auto answer = co_await services.cloud(std::move(post));
  // A failed call and an unusable answer are folded into one result, so both get the same message.
  Result<Post> read = answer ? read_post(answer.value()) : Result<Post>(answer.release_error());
  // The node fails without post text, but the film is already in place, so another run with this
  // key goes straight to the text.
  if (!read) co_return Error("配发布文案失败：" + read.error().chain());
  const Post& p = read.value();

  auto video = out.find("video");
  if (video != out.end()) {
    if (value::Media* m = video->second.edit_media()) {
      json::Value meta = json::Value::object();
      // read_post lets title and text be empty only together, so testing the title covers both.
      if (!p.title.empty()) {
        meta["title"] = p.title;
        meta["text"] =
            kavro_template::work::with_tags(p.text, kavro_template::work::parse_tags(p.tags));
      }
      // The description is written even for an empty post. It must be built before the assignment
      // below, which replaces the old meta as a whole.
      meta["content"] = content_of(call, video->second, p.title);
      m->meta = std::move(meta);
    }
  }
  // The three text ports are always set, with empty strings when the post is empty.
  out["title"] = Item::of_text(p.title);
  out["text"] = Item::of_text(p.text);
  out["tags"] = Item::of_text(p.tags);
  co_return out;
}

}  // namespace kavro_desktop::template_::compose
