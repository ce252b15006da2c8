// The composition's render job description: frame sizes, clip lengths with
// and without segment narration, beat cuts, seeded choices, narration,
// captions and music; and the post text pieces of a composed film.
#include "kavro_desktop/template/compose.h"

#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <string>

#include "kavro_base/text.h"
#include "kavro_desktop/template/beats.h"

namespace kavro_desktop::template_::compose {
namespace {

namespace json = kavro_base::json;
namespace value = kavro_template::value;
using kavro_render::spec::RenderSpec;
using kavro_template::engine::Call;
using value::Kind;

// The text must be valid JSON, because MUST unwraps the parse result on the spot.
json::Value params(std::string_view text) { return MUST(json::parse(text)); }

// Clip i gets the address "/m/c<i>" and the key "c<i>", so a test can work out from an index what
// the spec must hold. The `videos` flag sets the kind of the whole row; tests that mix kinds flip
// `video` on single clips afterwards. With n = 0 there are no clips, which build_spec refuses.
ComposeIn clips(std::size_t n, bool videos = false) {
  ComposeIn in;
  for (std::size_t i = 0; i < n; ++i)
    in.clips.push_back(ClipSrc{"/m/c" + std::to_string(i), "c" + std::to_string(i), videos});
  return in;
}

// An empty `secs` stands for a narration whose length could not be read, which is a different case
// from a length of 0. Address and key are the same for each voice, so tests tell segments apart by
// their start and text.
VoiceSrc voice(std::optional<double> secs, std::string text = {}) {
  VoiceSrc v;
  v.secs = secs;
  v.url = "/m/voice.wav";
  v.key = "voice";
  v.text = std::move(text);
  return v;
}

std::vector<double> durations(const RenderSpec& s) {
  std::vector<double> out;
  for (const auto& c : s.clips) out.push_back(c.duration);
  return out;
}

// A success comes back as "(ok)", so inputs that must pass can stand in the same table as those
// that must fail.
std::string error_of(const json::Value& p, const ComposeIn& in) {
  auto r = build_spec(p, in, "k");
  return r.ok() ? std::string("(ok)") : r.error().chain();
}

// The short side is 1080, or 720 for exactly "720p" ("720P" does not count). The long side is the
// short side times the ratio, rounded and then raised to an even number: 7:11 at 720 gives 720 ×
// 11 / 7 = 1131.4, then 1131, then 1132. Spaces around the two numbers are dropped, and a ratio
// that is no pair of positive numbers, such as "wide" or "0:5", falls back to 9:16.
TEST(ComposeSpec, FrameSizeFollowsRatioAndResolution) {
  struct Case {
    const char* params;
    std::uint32_t width, height;
  } cases[] = {
      {"{}", 1080, 1920},
      {R"({"ratio": "16:9"})", 1920, 1080},
      {R"({"ratio": "1:1"})", 1080, 1080},
      {R"({"ratio": "3:4"})", 1080, 1440},
      {R"({"ratio": "4:3"})", 1440, 1080},
      {R"({"ratio": "9:16", "resolution": "720p"})", 720, 1280},
      {R"({"ratio": " 2 : 1 ", "resolution": "720p"})", 1440, 720},
      {R"({"ratio": "wide"})", 1080, 1920},
      {R"({"ratio": "0:5"})", 1080, 1920},
      {R"({"ratio": "16:9", "resolution": "720P"})", 1920, 1080},
      {R"({"ratio": "21:9", "resolution": "720p"})", 1680, 720},  // 1680 exactly
      {R"({"ratio": "5:7", "resolution": "720p"})", 720, 1008},   // 1008 exactly
      {R"({"ratio": "7:9", "resolution": "720p"})", 720, 926},    // 925.7 rounds to 926
      {R"({"ratio": "3:5", "resolution": "720p"})", 720, 1200},
      {R"({"ratio": "7:11", "resolution": "720p"})", 720, 1132},  // 1131.4 -> 1131 -> even 1132
  };
  for (const auto& c : cases) {
    // One clip is the least build_spec accepts; without it the frame size could not be reached.
    auto s = MUST(build_spec(params(c.params), clips(1), "k"));
    EXPECT_EQ(s.width, c.width) << c.params;
    EXPECT_EQ(s.height, c.height) << c.params;
    EXPECT_EQ(s.fps, 30u);
    EXPECT_EQ(s.crf, 20u);
  }
}

// A narration sets the clip lengths unless fit_voice is off or its length is unknown; then
// clip_secs counts, held between 0.5 and 30 and 2.5 by default. With segments, the clips are first
// shared out among them: five clips over 6 s and 4 s become three of 6 / 3 = 2 s and two of 4 / 2
// = 2 s.
TEST(ComposeSpec, ClipLengths) {
  struct Case {
    const char* name;
    const char* params;
    ComposeIn in;
    std::vector<double> lengths;
    // One start per narration segment, in order; it stays empty when the input has no narration.
    std::vector<double> voice_starts;
  };
  // Takes the input by value, lets `fn` change that copy and hands it back, so a row of the const
  // table can be written as a single expression.
  auto with = [](ComposeIn in, auto fn) {
    fn(in);
    return in;
  };
  // The uneven row shows why rounding must come last: the third segment starts at 1.0004 + 1.0004
  // = 2.0008, which rounds to 2.001. Rounding each length first would give 1 + 1 = 2 and let the
  // error grow with the number of segments.
  const Case cases[] = {
      {"five clips over segments of 6 and 4 s", "{}",
       with(clips(5), [](ComposeIn& in) { in.voices = {voice(6), voice(4)}; }),
       {2, 2, 2, 2, 2},
       {0, 6}},
      {"uneven segments keep their running sum unrounded", "{}",
       with(clips(3), [](ComposeIn& in) { in.voices = {voice(1.0004), voice(1.0004), voice(1)}; }),
       {1, 1, 1},
       {0, 1, 2.001}},
      {"four clips fit a 10 s narration", "{}",
       with(clips(4), [](ComposeIn& in) { in.voice = voice(10); }),
       {2.5, 2.5, 2.5, 2.5},
       {0}},
      {"fit_voice off uses clip_secs, capped at 30", R"({"fit_voice": false, "clip_secs": 40})",
       with(clips(4), [](ComposeIn& in) { in.voice = voice(10); }),
       {30, 30, 30, 30},
       {0}},
      {"fit_voice \"0\" is off", R"({"fit_voice": "0", "clip_secs": 0.1})",
       with(clips(2), [](ComposeIn& in) { in.voice = voice(10); }),
       {0.5, 0.5},
       {0}},
      {"fit_voice as a number counts as on", R"({"fit_voice": 0})",
       with(clips(2), [](ComposeIn& in) { in.voice = voice(3); }),
       {1.5, 1.5},
       {0}},
      {"clip_secs as a string is the default", R"({"clip_secs": "4"})", clips(2), {2.5, 2.5}, {}},
      {"a narration of unknown length does not stretch", R"({"clip_secs": 3})",
       with(clips(2), [](ComposeIn& in) { in.voice = voice(std::nullopt); }),
       {3, 3},
       {0}},
      {"a third of a second rounds to milliseconds", "{}",
       with(clips(3), [](ComposeIn& in) { in.voice = voice(1); }),
       {0.333, 0.333, 0.333},
       {0}},
  };
  for (const auto& c : cases) {
    auto r = build_spec(params(c.params), c.in, "k");
    // The streamed message is evaluated only when the assertion fails, so error() is not asked of
    // a good result.
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().chain();
    // The vectors compare doubles exactly, so the lengths must come out already rounded to
    // milliseconds. Three clips over 1 s are 0.333 each and add up to 0.999, not 1.
    EXPECT_EQ(durations(*r), c.lengths) << c.name;
    std::vector<double> starts;
    for (const auto& v : r->voice) starts.push_back(v.start);
    EXPECT_EQ(starts, c.voice_starts) << c.name;
  }
}

// Each row breaks one rule of build_spec. The three beat_cut rows that fail show which values
// switch it on: true, "true" with spaces around it, and "1". The values "yes" and 1 leave it off,
// so no music is needed. A number leaves a switch at its default: beat_cut stays off with 1, just
// as fit_voice stays on with 0 in the test above.
TEST(ComposeSpec, Failures) {
  // Either narration input would be accepted alone; having both is the error.
  ComposeIn both = clips(2);
  both.voice = voice(3);
  both.voices = {voice(3)};
  ComposeIn too_few = clips(3);
  too_few.voices = {voice(1), voice(1), voice(1), voice(1)};
  // The unreadable length is in the middle, so the expected text also proves that segments are
  // counted from 1. A length of 0, as in `zero` below, is reported in the same way, since no clip
  // can be fitted to it.
  ComposeIn unknown = clips(3);
  unknown.voices = {voice(1), voice(std::nullopt), voice(1)};
  ComposeIn zero = clips(3);
  zero.voices = {voice(0)};
  struct Case {
    const char* params;
    ComposeIn in;
    const char* error;
  } cases[] = {
      {"{}", ComposeIn{}, "没有可用的片段"},
      {"{}", both, "「配音」和「每段配音」只能接一个"},
      {"{}", too_few, "每段配音至少要一个片段：4 段配音只有 3 个片段"},
      {"{}", unknown, "第 2 段配音读不出时长"},
      {"{}", zero, "第 1 段配音读不出时长"},
      {R"({"beat_cut": true})", clips(2), "卡点要接背景音乐"},
      {R"({"beat_cut": " true "})", clips(2), "卡点要接背景音乐"},
      {R"({"beat_cut": "1"})", clips(2), "卡点要接背景音乐"},
      {R"({"beat_cut": "yes"})", clips(2), "(ok)"},
      {R"({"beat_cut": 1})", clips(2), "(ok)"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(params(c.params), c.in), c.error) << c.params;
}

// The same parameters, clips and key must give an equal spec, so that a repeated call describes
// the same film. The expected values are worked out with pick and seed_of from the key, a purpose
// word and the clip's index, which pins those words and the option lists: changing either in
// build_spec changes the look of existing calls.
TEST(ComposeSpec, ChoicesAreSeededByTheCallKey) {
  ComposeIn in = clips(6);
  // Clips 2 and 4 become videos and the other four stay pictures, so the loop below goes through
  // both branches.
  in.clips[2].video = in.clips[4].video = true;
  auto a = MUST(build_spec(params("{}"), in, "key-1"));
  auto again = MUST(build_spec(params("{}"), in, "key-1"));
  EXPECT_EQ(a, again);
  std::set<std::string> transitions, motions;
  for (std::size_t i = 0; i < a.clips.size(); ++i) {
    const auto& c = a.clips[i];
    EXPECT_EQ(c.key, "c" + std::to_string(i));
    EXPECT_EQ(c.url, "/m/c" + std::to_string(i));
    // A transition belongs to the clip before the cut, so six clips have five transitions and the
    // last clip has none.
    if (i + 1 < a.clips.size()) {
      ASSERT_TRUE(c.transition_out);
      EXPECT_EQ(*c.transition_out, pick("key-1", "transition", i,
                                        {"dissolve", "fade", "hblur", "slideleft", "slideright",
                                         "zoomin"}));
      transitions.insert(*c.transition_out);
    } else {
      EXPECT_FALSE(c.transition_out);
    }
    // Motion is for pictures and the audio mode for videos; the field that does not apply stays
    // unset rather than holding a default.
    if (in.clips[i].video) {
      EXPECT_EQ(c.type, "video");
      EXPECT_FALSE(c.motion);
      EXPECT_EQ(c.audio_mode, "mute");
    } else {
      EXPECT_EQ(c.type, "image");
      ASSERT_TRUE(c.motion);
      EXPECT_EQ(*c.motion, pick("key-1", "motion", i, {"push_in", "pull_out", "pan_left", "pan_right"}));
      motions.insert(*c.motion);
      EXPECT_FALSE(c.audio_mode);
    }
  }
  // The choice really depends on the key and the clip.
  auto b = MUST(build_spec(params("{}"), in, "key-2"));
  // One differing transition among the five is enough, since two keys may well pick the same
  // option for some clips.
  bool differs = false;
  for (std::size_t i = 0; i + 1 < a.clips.size(); ++i)
    differs |= a.clips[i].transition_out != b.clips[i].transition_out;
  EXPECT_TRUE(differs);
  EXPECT_NE(a.seed, b.seed);
  EXPECT_EQ(a.seed, seed_of("key-1", "seed"));
  // Twelve hex digits of 4 bits each make 48 bits, so the largest possible seed is 2^48 - 1.
  EXPECT_LT(a.seed, std::uint64_t{1} << 48);
  // seed_of reads the first 12 hex digits of the digest of "a:b".
  EXPECT_EQ(seed_of("a", "b"), std::stoull(value::digest("a:b").substr(0, 12), nullptr, 16));
}

// A fixed choice replaces the seeded one on each clip it applies to, and spaces around "cut" and
// "bold" are dropped. An accent of "auto" and an empty font count as not given and leave their
// fields unset.
TEST(ComposeSpec, FixedChoicesAndSettings) {
  ComposeIn in = clips(3);
  // The video sits between two pictures, so one spec shows the motion on clips 0 and 2 and the
  // audio mode on clip 1.
  in.clips[1].video = true;
  auto s = MUST(build_spec(params(R"({"transition": " cut ", "motion": "none", "original": "duck",
      "text_motion": "lively", "grade": "warm", "pack": " bold ", "accent": "auto", "font": ""})"),
                           in, "k"));
  // Comparing an optional with a plain value is false when the optional is empty, so this also
  // checks that a transition is set.
  EXPECT_EQ(s.clips[0].transition_out, "cut");
  EXPECT_EQ(s.clips[1].transition_out, "cut");
  EXPECT_FALSE(s.clips[2].transition_out);
  EXPECT_EQ(s.clips[0].motion, "none");
  EXPECT_EQ(s.clips[2].motion, "none");
  EXPECT_EQ(s.clips[1].audio_mode, "duck");
  EXPECT_EQ(s.motion, "lively");
  EXPECT_EQ(s.grade, "warm");
  EXPECT_EQ(s.pack, "bold");
  EXPECT_FALSE(s.accent);
  EXPECT_FALSE(s.font);
  EXPECT_TRUE(s.sfx.empty());
  EXPECT_FALSE(s.output);

  // Names are matched with their case: "Lively" leaves the motion unset and "KEEP" falls back to
  // "mute". The grade "natural" also leaves its field unset.
  auto plain = MUST(build_spec(params(R"({"text_motion": "Lively", "grade": "natural",
      "original": "KEEP"})"), in, "k"));
  EXPECT_FALSE(plain.motion);
  EXPECT_FALSE(plain.grade);
  EXPECT_EQ(plain.clips[1].audio_mode, "mute");
}

// Background music comes either as a finished file, which fills `bgm`, or as a request to compose
// a piece, which fills `music`; the other field stays empty. The volume is held between 0 and 1,
// and a value that is not a number, such as "0.9" in quotes, gives the default 0.3.
TEST(ComposeSpec, Music) {
  ComposeIn file_in = clips(2);
  file_in.bgm = BgmFile{"/m/song.mp3", "song"};
  // The beats reach the spec unchanged even though beat_cut is off here.
  file_in.beats = {1.0, 2.0};
  struct Case {
    const char* params;
    double volume;
  } volumes[] = {{R"({"bgm_volume": 1.5})", 1},
                 {R"({"bgm_volume": -1})", 0},
                 {R"({"bgm_volume": "0.9"})", 0.3},
                 {"{}", 0.3},
                 {R"({"bgm_volume": 0.55})", 0.55}};
  for (const auto& c : volumes) {
    auto s = MUST(build_spec(params(c.params), file_in, "k"));
    ASSERT_TRUE(s.bgm);
    EXPECT_EQ(s.bgm->volume, c.volume) << c.params;
    EXPECT_EQ(s.bgm->url, "/m/song.mp3");
    EXPECT_EQ(s.bgm->key, "song");
    EXPECT_EQ(s.bgm->beats, (std::vector<double>{1.0, 2.0}));
    EXPECT_FALSE(s.bgm->duck);  // no narration to duck under
    EXPECT_FALSE(s.music);
  }

  ComposeIn request_in = clips(3);
  request_in.voice = voice(4.5);
  request_in.bgm = params(R"({"genre": "pop"})");
  auto s = MUST(build_spec(params("{}"), request_in, "k"));
  EXPECT_FALSE(s.bgm);
  ASSERT_TRUE(s.music);
  EXPECT_EQ(s.music->score, params(R"({"genre": "pop"})"));
  EXPECT_EQ(s.music->seed, seed_of("k", "music"));
  // The film lasts as long as the narration, 4.5 s, and the piece is asked for 2 s longer: 4.5 + 2
  // = 6.5.
  EXPECT_EQ(s.music->secs, 6.5);
  EXPECT_TRUE(s.music->duck);
  EXPECT_EQ(s.music->volume, 0.3);
}

TEST(ComposeSpec, BeatCutsFollowTheMusic) {
  // A music file: the beats handed in move the cuts.
  ComposeIn in = clips(3);
  in.bgm = BgmFile{"/m/song.mp3", "song"};
  in.beats = {1.9, 4.4};
  auto s = MUST(build_spec(params(R"({"beat_cut": true, "clip_secs": 2})"), in, "k"));
  // Three clips of 2 s plan their cuts at 2 and 4. These move to the beats at 1.9 and 4.4 while
  // the end stays at 6, which gives 1.9, 4.4 - 1.9 = 2.5 and 6 - 4.4 = 1.6.
  EXPECT_EQ(durations(s), (std::vector<double>{1.9, 2.5, 1.6}));
  // Beat cuts off: the same beats leave the cuts alone.
  auto off = MUST(build_spec(params(R"({"clip_secs": 2})"), in, "k"));
  EXPECT_EQ(durations(off), (std::vector<double>{2, 2, 2}));

  // A music request: the cuts follow the beats of the piece composed for the
  // same request and seed, and the film keeps its length.
  ComposeIn req = clips(4);
  req.bgm = params(R"({"genre": "pop"})");
  auto r = MUST(build_spec(params(R"({"beat_cut": true, "clip_secs": 2.2})"), req, "song-key"));
  // The beats are worked out here with the seed and length build_spec must use: four clips of 2.2
  // s are 8.8 s, plus the 2 s the music runs on. A different seed or length could give other beats
  // and so other cuts.
  const auto beat_times = beats::score_beats(params(R"({"genre": "pop"})"),
                                             seed_of("song-key", "music"), 8.8 + 2.0);
  // Without beats the comparison below would say nothing about snapping.
  ASSERT_FALSE(beat_times.empty());
  EXPECT_EQ(durations(r), beats::snap_cuts({2.2, 2.2, 2.2, 2.2}, beat_times));
  double total = 0;
  for (double d : durations(r)) total += d;
  // A tolerance is needed because adding up decimal fractions in doubles leaves a small error.
  EXPECT_NEAR(total, 8.8, 1e-9);
}

// The second narration starts where the first ends, at 2 s, and no caption may reach beyond the 2
// + 3 = 5 s of the film.
TEST(ComposeSpec, NarrationAndCaptions) {
  ComposeIn in = clips(2);
  in.voices = {voice(2, "第一段旁白"), voice(3, "第二段旁白")};
  auto s = MUST(build_spec(params("{}"), in, "k"));
  ASSERT_EQ(s.voice.size(), 2u);
  EXPECT_EQ(s.voice[0].url, "/m/voice.wav");
  EXPECT_EQ(s.voice[0].key, "voice");
  EXPECT_EQ(s.voice[1].start, 2);
  ASSERT_FALSE(s.captions.empty());
  // A narration may be split over several captions, so the texts are joined before each sentence
  // is looked for.
  std::string all;
  for (const auto& c : s.captions) {
    all += c.text;
    EXPECT_GE(c.start, 0);
    EXPECT_LE(c.end, 5 + 1e-9);
  }
  EXPECT_NE(all.find("第一段旁白"), std::string::npos);
  EXPECT_NE(all.find("第二段旁白"), std::string::npos);

  // An opening title from the input wins over the parameter; a blank input
  // falls back to it.
  auto titled = [&](std::optional<std::string> input) {
    ComposeIn t = in;
    t.intro_title = std::move(input);
    auto r = MUST(build_spec(params(R"({"intro_title": "参数标题"})"), t, "k"));
    for (const auto& c : r.captions)
      if (c.role == "title") return c.text;
    return std::string("(none)");
  };
  EXPECT_EQ(titled("输入标题"), "输入标题");
  EXPECT_EQ(titled("  "), "参数标题");
  EXPECT_EQ(titled(std::nullopt), "参数标题");

  // Captions switched off leave no subtitles.
  auto off = MUST(build_spec(params(R"({"captions": "off"})"), in, "k"));
  for (const auto& c : off.captions) EXPECT_NE(c.role, "subtitle") << c.text;
}

// ---- post text ----

value::Item media(Kind kind, std::string path, std::string key, std::string name = {},
                  json::Value meta = {}) {
  // The item is built as a file on this computer; tests that need a library asset build their
  // media by hand.
  value::Media m;
  m.kind = kind;
  m.loc = value::Local{std::move(path)};
  m.key = std::move(key);
  m.name = std::move(name);
  m.meta = std::move(meta);
  return value::Item::of_media(std::move(m));
}

// The spoken words travel in the item's meta under "text", which is where the post text and the
// description find them. The file itself is not opened in these tests.
value::Item narration(std::string text) {
  return media(Kind::audio, "/m/v.wav", "v", {}, json::Value::object({{"text", std::move(text)}}));
}

// A cue points at its lines by index, counted from 0. The first cue carries its words as a list
// and the second as a text with spaces around it, so the description has to join the one and trim
// the other.
const char* kPlan = R"({"lines": ["第一行", "第二行"], "cues": [
  {"lines": [0], "form": "list", "items": ["甲", "乙"]},
  {"lines": [1], "form": "quote", "text": " 一句话 "}]})";

// The basis is the opening title followed by the spoken words, with `voice` before `voices` and
// blank segments left out. The subtitle stands in when there is no narration, and so do the lines
// of a cue plan wired as JSON. With none of these the basis is empty, and post_call then sends the
// clips instead.
TEST(ComposePost, Basis) {
  struct Case {
    const char* name;
    json::Value params;
    value::PortMap inputs;
    std::string basis;
  };
  const Case cases[] = {
      {"nothing to say", json::Value::object(), {}, ""},
      {"title parameter and narration of voice then voices",
       params(R"({"intro_title": " 春天 "})"),
       {{"voice", narration(" 一 ")},
        {"voices", value::Item::of_group({narration("二"), narration(""), narration("三")})}},
       "开场标题：春天\n旁白：\n一\n二\n三"},
      {"title input wins; subtitle when there is no narration",
       params(R"({"intro_title": "参数"})"),
       {{"intro_title", value::Item::of_text("输入")}, {"subtitle", value::Item::of_text(" 字幕 ")}},
       "开场标题：输入\n旁白：\n字幕"},
      {"cue plan lines from a JSON input", json::Value::object(),
       {{"cues", value::Item::of_json(params(kPlan))}},
       "旁白：\n第一行\n第二行"},
      {"a cue plan given as text is not read for the basis", json::Value::object(),
       {{"cues", value::Item::of_text(kPlan)}},
       ""},
  };
  for (const auto& c : cases) {
    Call call;
    call.params = c.params;
    call.inputs = c.inputs;
    EXPECT_EQ(post_basis(call), c.basis) << c.name;
  }
}

// With an empty basis the service is shown the clips, and with a basis it gets just that text. The
// ratio is dropped from the parameters and "kind": "video" is added.
TEST(ComposePost, CallSendsTheBasisOrTheClips) {
  Call call;
  call.node = "n1";
  call.key = "ck";
  call.params = params(R"({"knowledge": ["kb"], "ratio": "1:1", "request": "轻松"})");
  value::Media from_library;
  from_library.kind = Kind::image;
  from_library.loc = value::Local{"/cache/assets/a.png"};
  from_library.key = "asset:42:abc";
  // A library asset that was fetched to this computer keeps its id in the key, between the first
  // and second colon. Here that is 42, so the clip is sent by reference to asset 42 instead of as
  // the cached file.
  call.inputs["clips"] = value::Item::of_group(
      {value::Item::of_media(from_library), media(Kind::video, "/m/own.mp4", "own"),
       media(Kind::image, "/m/odd.png", "asset::x")});

  auto post = post_call(call, "");
  EXPECT_EQ(post.node, "n1");
  EXPECT_EQ(post.kind, "post");
  EXPECT_EQ(post.params,
            params(R"({"kind": "video", "knowledge": ["kb"], "request": "轻松"})"));
  EXPECT_EQ(post.key, value::digest("ck:post::" + json::write(post.params)));
  ASSERT_EQ(post.inputs.count("text"), 0u);
  const auto& group = *post.inputs.at("clips").group();
  EXPECT_EQ(std::get<value::Asset>(group[0].media()->loc).id, "42");
  EXPECT_EQ(group[0].media()->key, "asset:42:abc");
  EXPECT_EQ(group[1], call.inputs["clips"].group()->at(1));
  EXPECT_EQ(group[2], call.inputs["clips"].group()->at(2));  // "asset:" then ":" stays local

  auto with_text = post_call(call, "开场标题：春");
  EXPECT_EQ(with_text.inputs.size(), 1u);
  EXPECT_EQ(*with_text.inputs.at("text").text(), "开场标题：春");
  // Node and parameters are the same in both calls, so the basis must be part of the key;
  // otherwise an answer written for another text could be reused.
  EXPECT_NE(with_text.key, post.key);
  EXPECT_EQ(post_call(call, "").key, post.key);  // the same composition reuses its answer
}

// A blank title and a blank body together mean that nothing was written: the post is empty,
// without an error, and its tags are dropped. A title without a body is an error. Tags that are
// not a text count as none.
TEST(ComposePost, ReadingTheAnswer) {
  auto answer = [](std::string title, std::string body, value::Item tags) {
    return value::PortMap{{"title", value::Item::of_text(std::move(title))},
                          {"text", value::Item::of_text(std::move(body))},
                          {"tags", std::move(tags)}};
  };
  auto p = MUST(read_post(answer(" 标题 ", " 正文 ", value::Item::of_text(" #春 #花 "))));
  EXPECT_EQ(p.title, "标题");
  EXPECT_EQ(p.text, "正文");
  EXPECT_EQ(p.tags, "#春 #花");
  auto none = MUST(read_post(answer("", " ", value::Item::of_text("#x"))));
  EXPECT_EQ(none.title + none.text + none.tags, "");
  EXPECT_EQ(read_post(answer("标题", "", value::Item::of_text(""))).error().chain(),
            "没有写出标题和正文");
  auto odd_tags = MUST(read_post(answer("标题", "正文", value::Item::of_number(3))));
  EXPECT_EQ(odd_tags.tags, "");
}

// The audio among the clips has no picture and is skipped without using up a number, so the
// library video is number 2. The length is rounded, 12.5 to 13 s. Unlike post_basis, content_of
// also reads a cue plan given as text, for the narration as well as for the words on the picture.
TEST(ComposePost, Description) {
  Call call;
  call.params = params(R"({"intro_title": "开场"})");
  value::Media library;
  library.kind = Kind::video;
  library.loc = value::Asset{"9"};
  call.inputs["clips"] = value::Item::of_group(
      {media(Kind::image, "/m/a.png", "a", " 海边 "), media(Kind::audio, "/m/x.wav", "x"),
       value::Item::of_media(library), media(Kind::video, "/m/b.mp4", "b")});
  call.inputs["cues"] = value::Item::of_text(kPlan);
  value::Media film;
  film.kind = Kind::video;
  film.secs = 12.5;
  film.width = 1080;
  film.height = 1920;
  const auto text = content_of(call, value::Item::of_media(film), "春游");
  EXPECT_EQ(text,
            "## 概述\n合成的视频「春游」，约 13 秒，1080×1920。\n"
            "## 旁白\n第一行\n第二行\n"
            "## 画面\n1. 图片「海边」\n2. 素材库的视频\n3. AI 生成的视频\n"
            "## 画面文字\n开场标题「开场」、「甲、乙」、「一句话」");

  // Without a title or known facts, and cut at 1500 characters.
  Call many;
  value::Group group;
  // Each picture takes at least 12 characters with its line break, so 400 of them make more than
  // 4800 and the text has to be cut.
  for (int i = 0; i < 400; ++i) group.push_back(media(Kind::image, "/m/p.png", "p"));
  many.inputs["clips"] = value::Item::of_group(std::move(group));
  const auto cut = content_of(many, value::Item::of_text(""), "");
  EXPECT_TRUE(cut.starts_with("## 概述\n合成的视频。\n## 画面\n1. AI 生成的图片\n"));
  // The limit counts characters, not bytes; a Chinese character takes three bytes in UTF-8.
  EXPECT_EQ(kavro_base::text::char_count(cut), 1500u);
}

}  // namespace
}  // namespace kavro_desktop::template_::compose
