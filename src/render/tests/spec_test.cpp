/*
 * Checks how a film's description is read from JSON, judged, timed and turned into ffmpeg
 * arguments. Most tests are tables of cases: each case starts from a fresh value, applies one
 * change and compares the whole error or warning text, so wording and order of messages are part
 * of what is tested. Reading and validating are separate steps: reading settles types and
 * defaults, while validating either refuses the film or returns a list of warnings. The later
 * tests build a plan by hand from a validated spec and look for pieces of its filter graph, and
 * the last one draws captions frame by frame.
 */
#include "kavro_render/spec.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <optional>

#include "kavro_render/caption/mod.h"
#include "kavro_render/compose.h"
#include "kavro_render/gl.h"
#include "render_test_util.h"

namespace {

using namespace kavro_render::spec;
namespace json = kavro_base::json;

// Parses the text into a JSON value before reading the record, so a malformed test document shows
// up as a failure of its own and not as an error of the spec. Repeated keys are already settled at
// that point, which is why the straight path from text has its own test.
Result<RenderSpec> read(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return RenderSpec::from_json(v.value());
}

// Gives a marker text when reading succeeds, so a case that should fail but does not is reported
// as an ordinary mismatch between two strings.
std::string read_error(std::string_view text) {
  auto r = read(text);
  if (r.ok()) return "(read fine)";
  return r.error().chain();
}

// An empty clip list reads without error because reading checks form only; it is validation that
// refuses a film without clips. The key itself must still be present, as the error table shows.
TEST(SpecRead, MinimalSpecTakesDefaults) {
  auto r = read(R"({"width":1080,"height":1920,"clips":[]})");
  ASSERT_TRUE(r.ok()) << r.error().chain();
  const auto& s = r.value();
  EXPECT_EQ(s.fps, 30u);
  EXPECT_EQ(s.crf, 20u);
  EXPECT_EQ(s.seed, 0u);
  EXPECT_FALSE(s.bgm);
  EXPECT_FALSE(s.music);
  EXPECT_FALSE(s.output);
  EXPECT_TRUE(s.clips.empty() && s.voice.empty() && s.sfx.empty() && s.captions.empty());
  ASSERT_FALSE(s.validate([](std::string_view) { return true; }).ok());
  EXPECT_EQ(s.validate([](std::string_view) { return true; }).error().chain(), "没有画面片段");
}

// Fields are checked in a fixed order, so an empty object reports `width` although `height` and
// `clips` are missing too. An array is read by position: in [1080, "x"] the second element is the
// height, hence the complaint about a string where a u32 belongs. 4294967296 is 2 to the 32nd, one
// more than a u32 holds. A null is refused for fields that have a default, such as `fps` and
// `role`: a default stands in for a missing key, not for null.
TEST(SpecRead, Errors) {
  struct Case {
    const char* name;
    const char* text;
    const char* want;
  } cases[] = {
      {"width missing first", R"({})", "missing field `width`"},
      {"height missing", R"({"width":16,"clips":[]})", "missing field `height`"},
      {"clips missing", R"({"width":16,"height":16})", "missing field `clips`"},
      {"fractional fps", R"({"width":16,"height":16,"clips":[],"fps":29.97})",
       "invalid type: floating point `29.97`, expected u32"},
      {"negative width", R"({"width":-2,"height":16,"clips":[]})",
       "invalid value: integer `-2`, expected u32"},
      {"width too large", R"({"width":4294967296,"height":16,"clips":[]})",
       "invalid value: integer `4294967296`, expected u32"},
      {"whole record of wrong type", R"([1080, "x"])", "invalid type: string \"x\", expected u32"},
      {"spec as string", R"("spec")", "invalid type: string \"spec\", expected struct RenderSpec"},
      {"clip as number", R"({"width":16,"height":16,"clips":[5]})",
       "invalid type: integer `5`, expected struct Clip"},
      {"clip duration missing", R"({"width":16,"height":16,"clips":[{"url":"a"}]})",
       "missing field `duration`"},
      {"clip url before duration", R"({"width":16,"height":16,"clips":[{}]})",
       "missing field `url`"},
      {"freeze of three",
       R"({"width":16,"height":16,"clips":[{"url":"a","duration":1,"freeze":[1,2,3]}]})",
       "invalid length 3, expected a tuple of size 2"},
      {"emphasis of three",
       R"({"width":16,"height":16,"clips":[],"captions":[{"text":"a","start":0,"end":1,"emphasis":[[0,1,2]]}]})",
       "invalid length 3, expected a tuple of size 2"},
      {"role null",
       R"({"width":16,"height":16,"clips":[],"captions":[{"text":"a","start":0,"end":1,"role":null}]})",
       "invalid type: null, expected a string"},
      {"fps null", R"({"width":16,"height":16,"clips":[],"fps":null})",
       "invalid type: null, expected u32"},
      {"caption end missing",
       R"({"width":16,"height":16,"clips":[],"captions":[{"text":"a","start":0}]})",
       "missing field `end`"},
      {"asset array",
       R"({"width":16,"height":16,"clips":[{"url":"a","duration":1,"assets":{"x":[1]}}]})",
       "data did not match any variant of untagged enum AssetRefRepr"},
      {"sfx name missing", R"({"width":16,"height":16,"clips":[],"sfx":[{"at":1}]})",
       "missing field `name`"},
      {"music secs missing", R"({"width":16,"height":16,"clips":[],"music":{"score":{}}})",
       "missing field `secs`"},
      {"bgm duck not bool", R"({"width":16,"height":16,"clips":[],"bgm":{"url":"a","duck":1}})",
       "invalid type: integer `1`, expected a boolean"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The full error chain is compared, so context added around a message would break these cases
    // as well as a changed message.
    EXPECT_EQ(read_error(c.text), c.want);
  }
}

// For an optional part such as `bgm`, null and a missing key read as the same spec, and an unknown
// key is ignored.
TEST(SpecRead, NullAndMissingAndUnknownKeys) {
  auto a = read(R"({"width":16,"height":16,"clips":[],"bgm":null,"extra":{"x":1}})");
  auto b = read(R"({"width":16,"height":16,"clips":[]})");
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a.value(), b.value());
  // Absent parts are written in two ways: `bgm` and `output` appear as null, while `music` is left
  // out altogether. A reader of the written text may depend on either, so the difference is pinned
  // here.
  auto text = a->to_text();
  EXPECT_NE(text.find(R"("bgm":null)"), std::string::npos) << text;
  EXPECT_EQ(text.find("music"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("output":null)"), std::string::npos) << text;
  // A later repeat of a key wins.
  auto c = read(R"({"width":16,"height":16,"clips":[],"fps":24,"fps":25})");
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->fps, 25u);
}

// Read straight from JSON text, a repeated key counts only at its last
// occurrence, as it does once the text is parsed: an earlier bad value is no
// error.
TEST(SpecRead, RepeatedKeysInTextKeepTheLast) {
  // Each repeated key has its bad value first: the width goes from "wide" to 16, the rate from -1
  // to 24, and inside the nested assets `x` goes from an array to a file name. The rule therefore
  // has to hold at depth and not just for the outermost record.
  auto r = RenderSpec::from_text(
      R"({"width":"wide","width":16,"height":16,"fps":-1,"fps":24,)"
      R"("clips":[{"url":"a","duration":1,"assets":{"x":[1],"x":"b.png"}}]})");
  ASSERT_TRUE(r.ok()) << r.error().chain();
  EXPECT_EQ(r->width, 16u);
  EXPECT_EQ(r->fps, 24u);
  EXPECT_EQ(r->clips[0].assets.at("x").url, "b.png");
  // The other way round: a good first value does not rescue a bad last one.
  auto bad_last = RenderSpec::from_text(R"({"width":16,"width":-1,"height":16,"clips":[]})");
  ASSERT_FALSE(bad_last.ok());
  // Only the start of the chain is compared, so whatever may follow the message when reading from
  // text does not matter here.
  EXPECT_TRUE(bad_last.error().chain().starts_with("invalid value: integer `-1`, expected u32"))
      << bad_last.error().chain();
}

// A bare string is short for an object with just a `url`, so both forms must give equal values. An
// object without `url` is accepted with an empty one, and a value that is neither string nor
// object gets a single error that covers both forms.
TEST(SpecRead, AssetForms) {
  auto plain = AssetRef::from_json(json::Value("https://x/a.mp4"));
  auto full = AssetRef::from_json(json::Value::object({{"url", "https://x/a.mp4"}}));
  ASSERT_TRUE(plain.ok() && full.ok());
  EXPECT_EQ(plain.value(), full.value());
  auto empty = AssetRef::from_json(json::Value::object());
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->url, "");
  auto arr = AssetRef::from_json(json::Value::array({"a"}));
  ASSERT_FALSE(arr.ok());
  EXPECT_EQ(arr.error().chain(), "data did not match any variant of untagged enum AssetRefRepr");
}

// Of the unset fields, `in`, `motion`, `transition_out` and `type` are written as null, and the
// others, such as `audio` or `speed`, are left out. The keys come out in alphabetical order on
// this path, unlike the text that the round trip test looks at.
TEST(SpecRead, ClipWrittenBackWithNullsOnly) {
  auto c = Clip::from_json(json::Value::object({{"url", "a.mp4"}, {"duration", 2.5}}));
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(
      kavro_base::json::write(c->to_json()),
      R"({"duration":2.5,"in":null,"motion":null,"transition_out":null,"type":null,"url":"a.mp4"})");
}

// The key is there, so reading does not report a missing field and the null is kept as the score.
// Validation then finds it unusable and gives a warning, not an error: the film is still made,
// without music. The length of 3 s is fine, as a later case with an object for a score shows.
TEST(SpecRead, MusicScoreNullCountsAsPresent) {
  auto r = read(
      R"({"width":16,"height":16,"clips":[{"url":"a","duration":1}],"music":{"score":null,"secs":3}})");
  ASSERT_TRUE(r.ok()) << r.error().chain();
  ASSERT_TRUE(r->music);
  EXPECT_TRUE(r->music->score.is_null());
  auto w = r->validate([](std::string_view) { return true; });
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(w.value(), std::vector<std::string>{"music 的乐谱或时长不对，不配乐"});
}

// The order is name, time, volume. The volume may be left off the end and takes its default of
// 0.8, but the time has no default, so one element is too few; the error still names the full
// count of 3.
TEST(SpecRead, PositionalRecords) {
  auto s = Sfx::from_json(json::Value::array({"叮", 1.5}));
  ASSERT_TRUE(s.ok()) << s.error().chain();
  EXPECT_EQ(s->name, "叮");
  EXPECT_EQ(s->at, 1.5);
  EXPECT_EQ(s->volume, 0.8);
  auto short_one = Sfx::from_json(json::Value::array({"叮"}));
  ASSERT_FALSE(short_one.ok());
  EXPECT_EQ(short_one.error().chain(), "invalid length 1, expected struct Sfx with 3 elements");
}

// Both `bgm` and `music` are given on purpose, since reading does not judge the combination;
// validation does. The spec goes through the value form and the text form separately, because each
// has its own writer and reader.
TEST(SpecRead, RoundTrip) {
  const char* text = R"({"width":1080,"height":1920,"fps":25,"crf":18,"seed":99,
    "clips":[{"type":"video","key":"k1","url":"https://h/a.mp4?sig=1","assets":{"b":"x.png","a":{"url":"y.mp4","kind":"video","in":1,"out":2}},
              "in":0.5,"duration":3,"motion":"push_in","transition_out":"dissolve","transition_secs":0.5,"speed":1.25,
              "audio":"keep","focus_x":0.3,"focus_y":0.6,"fit":"blur","punch":[1,2],"freeze":[1,0.5]}],
    "voice":[{"key":"v","url":"v.mp3","start":0.25}],
    "bgm":{"url":"m.mp3","volume":0.2,"duck":false,"beats":[0.5,1]},
    "music":{"score":{"genre":"pop","tags":[1,2.5]},"seed":7,"secs":12,"volume":0.4,"duck":true},
    "sfx":[{"name":"叮","at":1,"volume":0.5}],
    "captions":[{"text":"你好","start":0,"end":1,"role":"headline","emphasis":[[0,1]],"progress":"word",
                 "times":[0,0.5],"items":["a"],"item_times":[0.1],"note":"n","enter":"Fade","idle":"None","exit":"Fade"}],
    "pack":"news","accent":"#fff","motion":"calm","font":"JinLiHeiTi","grade":"warm",
    "output":{"put_url":"https://up","content_type":"video/mp4"}})";
  auto r = read(text);
  ASSERT_TRUE(r.ok()) << r.error().chain();
  auto again = RenderSpec::from_json(r->to_json());
  ASSERT_TRUE(again.ok()) << again.error().chain();
  EXPECT_EQ(again.value(), r.value());
  auto from_text = RenderSpec::from_text(r->to_text());
  ASSERT_TRUE(from_text.ok());
  EXPECT_EQ(from_text.value(), r.value());
  // The text form keeps the fields in declared order, with `width` first and a clip's `type`
  // before its `key`, and does not sort them by name.
  EXPECT_TRUE(r->to_text().starts_with(
      R"({"width":1080,"height":1920,"fps":25,"crf":18,"seed":99,"clips":[{"type":"video","key":"k1")"));
}

// ---- validation ----

RenderSpec base_spec() {
  // A spec that passes with no warning, as the first case below confirms. Whatever verdict a
  // changed copy gets is therefore due to that change alone.
  RenderSpec s;
  s.width = 1080;
  s.height = 1920;
  Clip c;
  c.url = "a.mp4";
  c.duration = 2;
  s.clips = {c};
  return s;
}

// Folds the outcome into one string to compare: empty when the spec passes silently, the warnings
// joined by line breaks in the order they were given, or the refusal behind "error: ". The
// callback knows one sound effect, so any other name counts as unknown.
std::string verdict(const RenderSpec& s) {
  auto r = s.validate([](std::string_view n) { return n == "叮"; });
  if (!r.ok()) return "error: " + r.error().chain();
  std::string out;
  for (const auto& w : r.value()) out += (out.empty() ? "" : "\n") + w;
  return out;
}

// Limits are tried on both sides: a width of 4096 passes and 4097 does not, crf 51 passes and 52
// does not, a clip of 600 s passes and 600.0001 does not. 4097 is odd as well as too large, and
// the expected text shows that the range is judged before evenness. A url holding just an
// ideographic space counts as blank.
TEST(SpecValidate, HardErrorsAndWarnings) {
  struct Case {
    const char* name;
    std::function<void(RenderSpec&)> change;
    std::string want;
  } cases[] = {
      {"base passes", [](RenderSpec&) {}, ""},
      {"largest and smallest sides", [](RenderSpec& s) { s.width = 4096, s.height = 16; }, ""},
      {"too wide", [](RenderSpec& s) { s.width = 4097, s.height = 16; },
       "error: 画面尺寸不合法：4097x16"},
      {"odd width", [](RenderSpec& s) { s.width = 1081; }, "error: 画面宽高要是偶数：1081x1920"},
      {"fps zero", [](RenderSpec& s) { s.fps = 0; }, "error: 帧率不合法：0"},
      {"crf 51", [](RenderSpec& s) { s.crf = 51; }, ""},
      {"crf 52", [](RenderSpec& s) { s.crf = 52; }, "error: crf 不合法：52"},
      {"duration 600", [](RenderSpec& s) { s.clips[0].duration = 600; }, ""},
      {"duration over 600", [](RenderSpec& s) { s.clips[0].duration = 600.0001; },
       "error: 第 1 段时长不合法"},
      {"duration zero", [](RenderSpec& s) { s.clips[0].duration = 0; }, "error: 第 1 段时长不合法"},
      {"blank url", [](RenderSpec& s) { s.clips[0].url = " \u3000"; }, "error: 第 1 段缺素材地址"},
      {"three 200 s clips",
       [](RenderSpec& s) {
         // 3 × 200 s is 600 s, exactly the limit of 10 minutes, which is still allowed.
         s.clips[0].duration = 200;
         s.clips = {s.clips[0], s.clips[0], s.clips[0]};
       },
       ""},
      {"four 200 s clips",
       [](RenderSpec& s) {
         // 4 × 200 s is 800 s. Each clip is well within the limit for one clip, so it is the sum
         // that is refused.
         s.clips[0].duration = 200;
         s.clips = {s.clips[0], s.clips[0], s.clips[0], s.clips[0]};
       },
       "error: 成片超过 10 分钟"},
      {"empty type warns", [](RenderSpec& s) { s.clips[0].type = ""; },
       "clips[0].type 未知：，按 video 处理"},
      {"bad motion", [](RenderSpec& s) { s.clips[0].motion = "spin"; },
       "clips[0].motion 未知：spin"},
      {"unknown gl transition", [](RenderSpec& s) { s.clips[0].transition_out = "gl:Nope"; },
       "clips[0].transition_out 未知：gl:Nope"},
      {"capital Fade", [](RenderSpec& s) { s.clips[0].transition_out = "Fade"; },
       "clips[0].transition_out 未知：Fade"},
      {"cut and blank pass",
       [](RenderSpec& s) {
         // The clip is copied after its transition is set to "cut", so the film covers both
         // spellings of no transition: the name itself and a blank string. A blank transition
         // passes silently, whereas an empty `type` gets a warning.
         s.clips[0].transition_out = "cut";
         s.clips.push_back(s.clips[0]);
         s.clips[1].transition_out = "  ";
       },
       ""},
      {"known gl transition", [](RenderSpec& s) { s.clips[0].transition_out = " gl:cube "; }, ""},
      {"bad audio and fit",
       [](RenderSpec& s) {
         // The messages name the JSON key `audio`, although the member is called `audio_mode`.
         // Each unknown value has its own fallback, mute for the sound and cover for the fit.
         s.clips[0].audio_mode = "loud";
         s.clips[0].fit = "stretch";
       },
       "clips[0].audio 未知：loud，按 mute 处理\nclips[0].fit 未知：stretch，按 cover 处理"},
      {"bgm blank url",
       [](RenderSpec& s) {
         // Music that is given but cannot be fetched from anywhere is an error, unlike an unknown
         // name, which has a fallback and gets a warning.
         s.bgm = Bgm{};
         s.bgm->url = "";
       },
       "error: 背景音乐缺地址"},
      {"bgm and music",
       [](RenderSpec& s) {
         // Giving both is not refused: `bgm` wins, and this is the one warning expected for the
         // pair.
         s.bgm = Bgm{};
         s.bgm->url = "m.mp3";
         s.music = Music{};
       },
       "同时给了 bgm 与 music，用 bgm"},
      {"music fine",
       [](RenderSpec& s) {
         // Any object will do as a score at this stage; its contents are not judged here.
         s.music = Music{};
         s.music->score = json::Value::object();
         s.music->secs = 3;
       },
       ""},
      {"voice start below zero",
       [](RenderSpec& s) {
         s.voice = {VoiceSeg{}};
         s.voice[0].url = "v.mp3";
         s.voice[0].start = -0.1;
       },
       "error: 第 1 段旁白不合法"},
      {"a later hard error drops the warnings",
       [](RenderSpec& s) {
         // An empty type and an unknown grade would each give a warning, but the caption's end is
         // not a number and that is an error. The result holds either warnings or an error, so the
         // expected text has no trace of the first two.
         s.clips[0].type = "";
         s.grade = "sepia";
         s.captions = {CaptionItem{}};
         s.captions[0].end = NAN;
       },
       "error: 第 1 条花字时间不合法"},
      {"voice start negative zero",
       [](RenderSpec& s) {
         s.voice = {VoiceSeg{}};
         s.voice[0].url = "v.mp3";
         // Negative zero compares equal to 0, so it is not below zero and passes. A check on the
         // sign bit would wrongly refuse it.
         s.voice[0].start = -0.0;
       },
       ""},
      {"unknown sfx",
       [](RenderSpec& s) {
         // The second name differs from the known one by a leading space and is reported as
         // unknown: effect names are matched exactly, while grade, pack and transition names are
         // trimmed first.
         s.sfx = {Sfx{"叮", 1, 0.8}, Sfx{" 叮", 2, 0.8}};
       },
       "音效未知： 叮，跳过"},
      {"film choices",
       [](RenderSpec& s) {
         // Five unknown choices give five warnings and no error, in the fixed order grade, pack,
         // accent, motion, font, which is not the order they are set in. "News" and "Lively" fail
         // on their capital letter alone.
         s.grade = "sepia";
         s.pack = "News";
         s.accent = "blue";
         s.motion = "Lively";
         s.font = "Comic";
       },
       "grade 未知：sepia，不调色\npack 未知：News，用默认包\naccent 不是颜色：blue，用包默认色\n"
       "motion 未知：Lively，用包默认的动画强度\nfont 未知：Comic，用包默认的字体"},
      {"known film choices",
       [](RenderSpec& s) {
         // The accepted counterparts of the case above: spaces around the grade and the pack are
         // trimmed away before the names are looked up.
         s.grade = " warm ";
         s.pack = " news ";
         s.accent = "#2F6BFF";
         s.motion = "lively";
         s.font = "JinLiHeiTi";
       },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = base_spec();
    c.change(s);
    EXPECT_EQ(verdict(s), c.want);
  }
}

// Times that are not numbers are refused; so are clip starts no source
// holds. Any number of clips passes.
TEST(SpecValidate, AbsurdTimesAndClipCounts) {
  // These helpers return the change for a case to apply later, so the returned function must hold
  // its numbers by value: the helper's own parameters are gone by the time it is called.
  auto voice_at = [](double t) {
    return [t](RenderSpec& s) {
      s.voice = {VoiceSeg{}};
      s.voice[0].url = "v.mp3";
      s.voice[0].start = t;
    };
  };
  auto caption_at = [](double start, double end) {
    return [start, end](RenderSpec& s) {
      s.captions = {CaptionItem{}};
      s.captions[0].text = "字";
      s.captions[0].start = start;
      s.captions[0].end = end;
    };
  };
  auto clip_in = [](double t) { return [t](RenderSpec& s) { s.clips[0].in = t; }; };
  auto clips = [](std::size_t n, std::uint32_t w, std::uint32_t h) {
    return [=](RenderSpec& s) {
      s.width = w, s.height = h;
      s.clips[0].duration = 0.1;
      s.clips.assign(n, s.clips[0]);
    };
  };
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    std::function<void(RenderSpec&)> change;
    std::string want;
  } cases[] = {
      {"voice at infinity", voice_at(inf), "error: 第 1 段旁白不合法"},
      {"voice at NaN", voice_at(NAN), "error: 第 1 段旁白不合法"},
      {"caption start infinity", caption_at(inf, inf), "error: 第 1 条花字时间不合法"},
      {"caption end minus infinity", caption_at(1, -inf), "error: 第 1 条花字时间不合法"},
      {"clip in an hour", clip_in(3600), ""},
      // Any number of clips: the renderer draws many in groups.
      {"121 clips at 1080x1920", clips(121, 1080, 1920), ""},
      {"1000 small clips", clips(1000, 160, 288), ""},
      {"15 clips at 4096 square", clips(15, 4096, 4096), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = base_spec();
    c.change(s);
    EXPECT_EQ(verdict(s), c.want);
  }
}

// Shortens the shared helper's call for the tables below; an empty role gives a plain caption that
// validation has nothing to say about.
CaptionItem cap(std::string text, double start, double end, std::string role = "") {
  return kavro_render::test::caption(std::move(text), start, end, std::move(role));
}

// A caption is compared with the one before it. From 2 s to 5 s after one that ends at 3 s gives a
// warning with the later caption's start and text, while 2.9995 s against 3 s overlaps by just
// half a millisecond and is tolerated. Titles are left out, so one lasting 10 s may run beside
// others. The quoted text is cut by characters, not bytes: 14 characters come out as 12. An end
// before the start passes when both times are finite.
TEST(SpecValidate, Captions) {
  struct Case {
    const char* name;
    std::vector<CaptionItem> caps;
    std::string want;
  } cases[] = {
      {"nan time", {cap("a", NAN, 1)}, "error: 第 1 条花字时间不合法"},
      {"end before start passes", {cap("a", 2, 1)}, ""},
      {"capital role warns", {cap("a", 0, 1, "Title")}, "captions[0].role 未知：Title，按字幕"},
      {"overlap warns once",
       {cap("一二", 0, 3), cap("三四", 2, 5)},
       "花字 2.00s「三四」与前一条重叠，重叠处只显示后出来的"},
      {"title takes no part", {cap("标题", 0, 10, "title"), cap("a", 1, 2), cap("b", 3, 4)}, ""},
      {"within a millisecond", {cap("a", 0, 3), cap("b", 2.9995, 5)}, ""},
      {"text cut to 12 characters",
       {cap("a", 0, 3), cap("一二三四五六七八九十壹贰叁肆", 1, 5)},
       "花字 1.00s「一二三四五六七八九十壹贰」与前一条重叠，重叠处只显示后出来的"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = base_spec();
    s.captions = c.caps;
    EXPECT_EQ(verdict(s), c.want);
  }
}

TEST(SpecValidate, CaptionFields) {
  struct Case {
    const char* name;
    std::function<void(CaptionItem&)> change;
    std::string want;
  } cases[] = {
      {"number with word", [](CaptionItem& c) { c.role = "number", c.progress = "word"; },
       "captions[0].progress word 不适用于 number，用包默认"},
      {"WORD on subtitle", [](CaptionItem& c) { c.progress = "WORD"; }, ""},
      {"list with item", [](CaptionItem& c) { c.role = "list", c.progress = "item"; }, ""},
      {"unknown progress", [](CaptionItem& c) { c.progress = "fly"; },
       "captions[0].progress 未知：fly，用包默认"},
      {"effects",
       [](CaptionItem& c) {
         // The idle effect is a known name with spaces around it and gives no warning, so two
         // lines are expected for three fields.
         c.enter = "Sparkle";
         c.idle = " breathe ";
         c.exit = "Gone";
       },
       "captions[0].enter 未知：Sparkle，回落默认\ncaptions[0].exit 未知：Gone，回落默认"},
      {"times length",
       [](CaptionItem& c) {
         // There must be one time for each character, and the text has 2. The numbers in the
         // message are the times given and the characters present.
         c.times = {0, 0.1, 0.2};
       },
       "captions[0].times 与字数不等长（3 / 2），按整段出现"},
      {"times fine",
       [](CaptionItem& c) {
         c.times = {0, 0.1};
       },
       ""},
      {"item times",
       [](CaptionItem& c) {
         // Item times follow the same rule against the items. The next case has equal counts, 1
         // and 1, but a time that is not a number; it gets the same message, so equal numbers in
         // that text mean a bad value.
         c.items = {"a", "b"}, c.item_times = {0};
       },
       "captions[0].item_times 与 items 不等长（1 / 2），整张一起出"},
      {"item times nan", [](CaptionItem& c) { c.items = {"a"}, c.item_times = {NAN}; },
       "captions[0].item_times 与 items 不等长（1 / 1），整张一起出"},
      {"emphasis",
       [](CaptionItem& c) {
         // Ranges are half open, so [0, 5) reaches past a text of 2 characters and is cut to [0,
         // 2).
         c.emphasis = {{0, 5}};
       },
       "captions[0].emphasis [0, 5) 超出文字（共 2 字），截到 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = base_spec();
    s.captions = {cap("你好", 0, 1)};
    c.change(s.captions[0]);
    EXPECT_EQ(verdict(s), c.want);
  }
}

// Bounds are rounded from the running sum, not clip by clip, so rounding errors do not pile up.
// Two clips of 0.35 s at 30 fps end at 10.5 and 21 frames, giving bounds 0, 11, 21: the second
// clip gets 10 frames. Rounding each clip alone would give 11 + 11 = 22. There is one more bound
// than there are clips, and the last is the film's length.
TEST(SpecTiming, FrameBounds) {
  struct Case {
    const char* name;
    std::vector<double> durations;
    std::uint32_t fps;
    std::vector<std::uint64_t> want;
  } cases[] = {
      {"thirds", {1.0 / 3, 1.0 / 3, 1.0 / 3}, 30, {0, 10, 20, 30}},
      {"half rounds up on the sum", {0.35, 0.35}, 30, {0, 11, 21}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RenderSpec s;
    s.fps = c.fps;
    for (double d : c.durations) {
      Clip clip;
      clip.duration = d;
      s.clips.push_back(clip);
    }
    EXPECT_EQ(s.frame_bounds(), c.want);
  }
}

// Each clip is 30 frames long, so a transition may take at most 15: 5 s would be 150 frames and is
// cut to that. A length of 0.05 s is raised to 0.15 s, which is 4.5 frames and rounds to 5. A
// length that is not a number counts as absent, giving the 12 frames (0.4 s) of the default.
// "fade" reports 0 although it is a real transition, because it takes no frames from the clips.
TEST(SpecTiming, TransitionFrames) {
  struct Case {
    const char* name;
    std::string transition;
    std::optional<double> secs;
    std::uint64_t want;
  } cases[] = {
      {"default length", "dissolve", std::nullopt, 12},
      {"clamped to half a clip", "dissolve", 5, 15},
      {"raised to 0.15 s", "dissolve", 0.05, 5},
      {"cut", "cut", 0.5, 0},
      {"fade takes nothing", "fade", 0.5, 0},
      {"gl default", "gl:cube", std::nullopt, 15},
      {"whip", "whip_left", std::nullopt, 12},
      {"nan secs uses default", "flash", NAN, 12},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RenderSpec s;
    s.fps = 30;
    Clip a;
    a.duration = 1;
    a.transition_out = c.transition;
    a.transition_secs = c.secs;
    Clip b;
    b.duration = 1;
    s.clips = {a, b};
    auto bounds = s.frame_bounds();
    EXPECT_EQ(s.transition_frames(0, bounds), c.want);
    EXPECT_EQ(s.transition_frames(1, bounds), 0u);  // the last clip
  }
}

// Names are trimmed but their case counts, and what is not recognised becomes a cut, not an error.
// "gl:cube" is known while "gl:Cube" is not.
TEST(SpecNames, Transitions) {
  struct Case {
    const char* text;
    Transition want;
  } cases[] = {
      {"fade", Transition::fade()},
      {" flash ", Transition::flash()},
      {"whip_left", Transition::whip(Transition::Side::Left)},
      {"whip_right", Transition::whip(Transition::Side::Right)},
      {"gl:cube", Transition::gl("gl:cube")},
      {"gl:Cube", Transition::cut()},
      {"gl:", Transition::cut()},
      {"dissolve", Transition::xfade("dissolve")},
      {"Dissolve", Transition::cut()},
      {"cut", Transition::cut()},
      {"", Transition::cut()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Transition::from_name(c.text), c.want);
  }
  const auto& names = transition_names();
  // Asserted, not just expected, because the fixed positions read below would lie outside a
  // shorter list.
  ASSERT_EQ(names.size(), 85u);
  EXPECT_EQ(names[0], "cut");
  EXPECT_EQ(names[1], "fade");
  EXPECT_EQ(names[2], "wipeleft");
  EXPECT_EQ(names[59], "flash");
  EXPECT_EQ(names[62], "gl:BookFlip");
  EXPECT_EQ(names[84], "gl:wind");
  // Positions 62 to 84 of the list are the GL names, 23 in all, so this count and the positions
  // above have to change together when a GL transition is added.
  EXPECT_EQ(kavro_render::gl::ALL().size(), 23u);
}

// The three lookups differ. Roles and progress names ignore case, motions do not; all three trim
// spaces. An unknown role or motion falls back to a value, while an unknown or blank progress
// gives nothing, leaving the choice to the caller.
TEST(SpecNames, Choices) {
  EXPECT_EQ(Role::from_name(" TITLE "), Role::Title);
  EXPECT_EQ(Role::from_name("boss"), Role::Subtitle);
  EXPECT_EQ(Motion::from_name(" pan_left"), Motion::PanLeft);
  EXPECT_EQ(Motion::from_name("Pan_Left"), Motion::None);
  EXPECT_EQ(Progress::parse(" Karaoke "), Progress::Karaoke);
  EXPECT_FALSE(Progress::parse(" "));
  EXPECT_FALSE(Progress::parse("fly"));
}

TEST(SpecClip, DerivedValues) {
  Clip c;
  c.duration = 5;
  c.punch = {2, -1, 0.5, 7, NAN};
  // Of the five times, -1 and 7 lie outside the clip of 5 s and one is not a number, so they are
  // dropped; the rest come back sorted.
  EXPECT_EQ(c.punches(), (std::vector<double>{0.5, 2}));
  c.freeze = std::make_pair(1.0, 0.5);
  // At 30 fps a freeze at 1 s for 0.5 s starts at frame 30 and lasts 15 frames, so it ends at
  // frame 45. A clip of 45 frames has nothing left after it and the freeze is dropped; one more
  // frame is enough to keep it.
  EXPECT_FALSE(c.freeze_frames(30, 45));
  EXPECT_EQ(c.freeze_frames(30, 46), std::make_pair(std::uint64_t{30}, std::uint64_t{15}));
  c.type = " image ";
  // A still image has no motion to stop, so the same freeze gives nothing once the type, after
  // trimming, is an image.
  EXPECT_FALSE(c.freeze_frames(30, 46));

  // The type is looked at as well as the audio word: images and "mg" clips are mute even when
  // "keep" is asked for. Both words are trimmed, but case counts, so "KEEP" falls back to mute.
  struct Case {
    const char* name;
    std::optional<std::string> type, audio;
    ClipAudio want;
  } cases[] = {
      {"absent", std::nullopt, std::nullopt, ClipAudio::Mute},
      {"keep", std::nullopt, " keep", ClipAudio::Keep},
      {"duck", "video", "duck", ClipAudio::Duck},
      {"image is mute", "image", "keep", ClipAudio::Mute},
      {"mg is mute", " mg", "keep", ClipAudio::Mute},
      {"case matters", std::nullopt, "KEEP", ClipAudio::Mute},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Clip x;
    x.type = k.type;
    x.audio_mode = k.audio;
    EXPECT_EQ(x.audio(), k.want);
  }
}

// The mask has one entry for each character of the text. A range given out of order still marks
// its characters and only adds a warning, whereas an empty range, or one that starts at the text's
// end or later, marks nothing. The warnings come without the caption's number, which validation
// puts in front.
TEST(SpecCaption, EmphasisMask) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
    std::vector<bool> mask;
    std::vector<std::string> warnings;
  } cases[] = {
      {"past the end", {{0, 5}}, {true, true}, {"[0, 5) 超出文字（共 2 字），截到 2"}},
      {"out of order", {{1, 2}, {0, 1}}, {true, true}, {"[0, 1) 与前一段重叠或没排序"}},
      {"outside", {{2, 3}}, {false, false}, {"[2, 3) 无效（共 2 字），忽略"}},
      {"empty range", {{1, 1}}, {false, false}, {"[1, 1) 无效（共 2 字），忽略"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto item = cap("你好", 0, 1);
    item.emphasis = c.ranges;
    auto [mask, warnings] = item.emphasis_mask();
    EXPECT_EQ(mask, c.mask);
    EXPECT_EQ(warnings, c.warnings);
  }
}

// An explicit kind wins over the file's extension in both directions. A blank kind counts as
// absent, and then the extension decides, whatever its case; a path without one is not a video.
TEST(SpecAsset, IsVideo) {
  struct Case {
    std::optional<std::string> kind;
    const char* path;
    bool want;
  } cases[] = {
      {std::nullopt, "/x/a.MP4", true},  {std::nullopt, "/x/a.webm", true},
      {std::nullopt, "/x/a.png", false}, {std::nullopt, "/x/noext", false},
      {" video ", "/x/a.png", true},     {"image", "/x/a.mp4", false},
      {"  ", "/x/a.mov", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    AssetRef a;
    a.kind = c.kind;
    EXPECT_EQ(a.is_video(c.path), c.want);
  }
}

// ---- far times and volumes: valid, and placed, dropped or bounded by the plan ----

namespace compose = kavro_render::compose;

// A 2 s film at 30 fps (60 frames) of one clip.
RenderSpec two_seconds() {
  auto s = base_spec();
  s.width = 320, s.height = 240;
  return s;
}

// The graph is the argument right after its option. With no such option the result is an empty
// string.
std::string graph_of(const compose::Plan& plan) {
  auto args = plan.args("libx264", "/w/film.mp4");
  auto at = std::find(args.begin(), args.end(), "-filter_complex");
  return at == args.end() ? std::string() : *(at + 1);
}

// Fills a plan directly from the spec. The plan keeps a pointer to the spec, so the spec must
// outlive it. The lists for clip sound and narration gain run parallel to the clips and the
// narration; clips are taken to have no sound, and a gain of 0 leaves no volume filter in the
// narration's expected chain.
compose::Plan plan_of(const RenderSpec& s, const std::filesystem::path& sounds) {
  compose::Plan p;
  p.spec = &s;
  for (const auto& c : s.clips) p.inputs.emplace_back(c.url);
  p.bounds = s.frame_bounds();
  p.clip_audio.assign(s.clips.size(), false);
  p.effects = compose::plan_effects(s, sounds, s.total_secs());
  p.voice_gains.assign(s.voice.size(), 0);
  return p;
}

// The head of the chain expected for each effect and narration segment: all sounds are brought to
// one rate, sample format and channel layout. The graph is searched for this exact text, so a
// change of the mix format has to be made here too.
constexpr std::string_view AF = "aresample=48000,aformat=sample_fmts=fltp:channel_layouts=stereo";

// An effect plays at its time raised to 0 and is dropped at or after the
// film's end; its volume is clamped to [0, 4]. None of these is an error.
TEST(SpecPlan, SoundEffectTimesAndVolumes) {
  kavro_render::test::TempDir sounds;
  // The file just has to exist under the effect's name with ".wav" added. Its content is no sound,
  // which does not matter as the graph is compared as text.
  std::ofstream(sounds.path() / "叮.wav") << "x";
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    double at, volume;
    // The effect's start (ms) and volume in the mix; dropped when empty.
    std::optional<std::pair<int, std::string>> plays;
  } cases[] = {
      {"ordinary", 1, 0.8, {{1000, "0.8"}}},
      {"volume below zero", 1, -0.1, {{1000, "0"}}},
      {"volume 150", 1, 150, {{1000, "4"}}},
      {"volume 9", 1, 9, {{1000, "4"}}},
      {"volume 1e308", 1, 1e308, {{1000, "4"}}},
      {"volume -1e308", 1, -1e308, {{1000, "0"}}},
      {"volume not a number", 1, NAN, {{1000, "0"}}},
      {"at -2", -2, 1, {{0, "1"}}},
      {"at -1e308", -1e308, 1, {{0, "1"}}},
      {"at minus infinity", -inf, 1, {{0, "1"}}},
      {"at not a number", NAN, 1, {{0, "1"}}},
      {"just before the end", 1.9999, 1, {{1999, "1"}}},
      {"at the film's length", 2, 1, std::nullopt},
      {"at 700 s", 700, 1, std::nullopt},
      {"at 1e308", 1e308, 1, std::nullopt},
      {"at infinity", inf, 1, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = two_seconds();
    s.sfx = {Sfx{"叮", c.at, c.volume}};
    // Even a volume or time that is not a number passes validation without a warning; it is the
    // plan that bounds or drops it.
    EXPECT_EQ(verdict(s), "");
    auto plan = plan_of(s, sounds.path());
    const auto graph = graph_of(plan);
    if (!c.plays) {
      EXPECT_TRUE(plan.effects.empty());
      EXPECT_EQ(graph.find("[sx"), std::string::npos) << graph;
      continue;
    }
    ASSERT_EQ(plan.effects.size(), 1u);
    EXPECT_EQ(plan.effects[0].path, sounds.path() / "叮.wav");
    const auto& [ms, volume] = *c.plays;
    // Input 0 is the clip, so the effect is input 1. The delay is in whole milliseconds, cut down
    // and not rounded: 1.9999 s becomes 1999, since rounding would give 2000, the film's very end.
    EXPECT_NE(graph.find(fmt::format(
                  "[1:a]{},volume={},adelay=delays={}:all=1,asetpts=N/SR/TB[sx0]", AF, volume, ms)),
              std::string::npos)
        << graph;
  }
  // The same from a service's document: it reads, validates and is dropped.
  auto from_service = read(
      R"({"width":16,"height":16,"clips":[{"url":"a.mp4","duration":1}],)"
      R"("sfx":[{"name":"叮","at":1e308,"volume":-1e308},{"name":"叮","at":-1e308,"volume":1e308}]})");
  ASSERT_TRUE(from_service.ok()) << from_service.error().chain();
  EXPECT_EQ(verdict(from_service.value()), "");
  auto effects = compose::plan_effects(from_service.value(), sounds.path(), 1);
  // The film is 1 s long here. The effect at 1e308 s is dropped, and the one at -1e308 s stays
  // with its start raised to 0 and its volume lowered to 4.
  ASSERT_EQ(effects.size(), 1u);
  EXPECT_EQ(effects[0].start, 0);
  EXPECT_EQ(effects[0].volume, 4);
}

// A clip's start in its source is never refused by validation: present and
// above 0 it goes to "-ss" as written, for the picture and for the clip's
// own sound; otherwise (not a number included) the clip starts at 0. A start
// ffmpeg cannot use fails the render with ffmpeg's own text.
TEST(SpecPlan, ClipStartInSource) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    std::optional<double> in;
    std::optional<std::string> ss;  // the text after "-ss"; none: no "-ss"
  } cases[] = {
      {"absent", std::nullopt, std::nullopt},
      {"0", 0.0, std::nullopt},
      {"-1", -1.0, std::nullopt},
      {"minus infinity", -inf, std::nullopt},
      {"not a number", NAN, std::nullopt},
      {"1.5", 1.5, "1.5"},
      {"90000", 90000.0, "90000"},
      {"infinity", inf, "inf"},
      // Written out in full, as ffmpeg reads no exponent.
      {"1e308", 1e308, fmt::format("{:.0f}", 1e308)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = two_seconds();
    s.clips[0].in = c.in;
    s.clips[0].audio_mode = "keep";
    EXPECT_EQ(verdict(s), "");
    auto plan = plan_of(s, "/nonexistent");
    // The plan made above takes clips to have no sound. Marking this one as having it, together
    // with the "keep" mode, gives the sound an input of its own, so a start must appear twice in
    // the arguments.
    plan.clip_audio = {true};
    const auto args = plan.args("libx264", "/w/film.mp4");
    std::vector<std::string> starts;
    for (std::size_t k = 0; k + 1 < args.size(); ++k)
      if (args[k] == "-ss") starts.push_back(args[k + 1]);
    if (!c.ss) {
      EXPECT_TRUE(starts.empty()) << starts.front();
      continue;
    }
    // The picture's input and the sound's.
    EXPECT_EQ(starts, (std::vector<std::string>{*c.ss, *c.ss}));
  }
}

// A narration segment may start at any finite time from 0 on; one that
// starts at or after the film's end is not mixed in.
TEST(SpecPlan, NarrationStarts) {
  // The rules match those for effects at the film's end: 1.9999 s is cut to 1999 ms, and a start
  // of exactly 2 s is already too late. Validation has no complaint about either, so a segment
  // that is left out gives no warning.
  struct Case {
    const char* name;
    double start;
    std::optional<int> delay_ms;  // in the mix; not mixed when empty
  } cases[] = {
      {"at 1.5 s", 1.5, 1500},
      {"just before the end", 1.9999, 1999},
      {"at the film's length", 2, std::nullopt},
      {"at 600 s", 600, std::nullopt},
      {"at 700 s", 700, std::nullopt},
      {"at 1e308", 1e308, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = two_seconds();
    s.voice = {VoiceSeg{}};
    s.voice[0].url = "/m/v.wav";
    s.voice[0].start = c.start;
    EXPECT_EQ(verdict(s), "");
    const auto graph = graph_of(plan_of(s, "/nowhere"));
    if (c.delay_ms)
      EXPECT_NE(graph.find(fmt::format("[1:a]{},adelay=delays={}:all=1,asetpts=N/SR/TB[vo0]", AF,
                                       *c.delay_ms)),
                std::string::npos)
          << graph;
    else
      EXPECT_EQ(graph.find("[vo0]"), std::string::npos) << graph;
  }
}

// A caption may start and end at any finite times: it shows at the frames
// of the film within [start, end) and nowhere else, and drawing it at every
// frame converts no time out of range.
TEST(SpecPlan, CaptionTimesFarFromTheFilm) {
  const std::filesystem::path latin = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
  if (!std::filesystem::exists(latin)) GTEST_SKIP() << "no DejaVu font installed";
  kavro_render::test::TempDir dir;
  // A directory of its own with one linked font keeps the drawing independent of whatever other
  // fonts the machine has.
  std::filesystem::create_symlink(latin, dir.path() / "DejaVuSans.ttf");
  const auto fonts = kavro_render::caption::fonts::FontLib::open(dir.path(), {});
  struct Case {
    const char* name;
    double start, end;
    std::uint64_t from, to;  // the frames it shows at: [from, to)
  } cases[] = {
      {"starts at 700 s", 700, 710, 0, 0},           {"from -700 s to 1 s", -700, 1, 0, 30},
      {"from 1 s on without end", 1, 1e308, 30, 60}, {"from 1e308", 1e308, 1e308, 0, 0},
      {"from -1e308 to -700", -1e308, -700, 0, 0},   {"from -1e308 to 1e308", -1e308, 1e308, 0, 60},
      {"ends before it starts", 1, -1e308, 0, 0},
  };
  for (const auto& c : cases)
    for (const char* idle : {"Wave", "ColorCycle", "Heartbeat"}) {
      SCOPED_TRACE(std::string(c.name) + ", " + idle);
      auto s = two_seconds();
      s.captions = {kavro_render::test::caption("Hi", c.start, c.end)};
      // The entrance and the three idle effects are combined with each time range so that drawing
      // runs at times very far from the caption's start or end, where a conversion to an integer
      // could overflow.
      s.captions[0].enter = "Typewriter";
      s.captions[0].idle = idle;
      EXPECT_EQ(verdict(s), "");
      const std::uint64_t T = s.frame_bounds().back();
      auto r = kavro_render::caption::CaptionRenderer::prepare(
          s.captions, fonts, s.width, s.height, s.fps,
          kavro_render::caption::pack::Look::make(std::nullopt, std::nullopt, std::nullopt,
                                                  std::nullopt));
      const kavro_render::caption::Area whole{0, 0, s.width, s.height};
      // Starts as an empty range turned inside out: the first visible frame lowers `from` and sets
      // `to`. If the caption is never visible, `to` stays 0, which is what the empty cases check.
      std::uint64_t from = T, to = 0;
      std::vector<std::uint8_t> frame(std::size_t{s.width} * s.height * 4);
      for (std::uint64_t k = 0; k < T; ++k) {
        const double t = static_cast<double>(k) / s.fps;
        (void)r.frame_key(t);
        // The buffer is cleared and drawn before visibility is asked, so the drawing code also
        // runs at the frames where nothing should show. The frame key's result is dropped for the
        // same reason: the call is there for its time conversion.
        std::fill(frame.begin(), frame.end(), 0);
        r.render_in(frame, whole, t);
        if (!r.visible_at(t)) continue;
        // One past the frame, as ranges are half open. A caption that ends at 1 s is last seen at
        // frame 29, because frame 30 falls exactly on its end, so the range is [0, 30).
        from = std::min(from, k), to = k + 1;
      }
      // A caption that no frame shows must also leave no drawn frames and an empty extent, so the
      // three ways of asking agree.
      if (c.from == c.to) {
        EXPECT_EQ(to, 0u);
        EXPECT_TRUE(r.drawn_frames(whole, T).empty());
        EXPECT_EQ(r.extent(T), kavro_render::caption::Area{});
        continue;
      }
      EXPECT_EQ(from, c.from);
      EXPECT_EQ(to, c.to);
      // The last frame it shows at draws the caption.
      r.render_in(frame, whole, static_cast<double>(c.to - 1) / s.fps);
      EXPECT_TRUE(std::any_of(frame.begin(), frame.end(), [](std::uint8_t b) { return b != 0; }));
      EXPECT_NE(r.extent(T), kavro_render::caption::Area{});
      EXPECT_FALSE(r.drawn_frames(whole, T).empty());
    }
}

}  // namespace
