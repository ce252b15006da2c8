// The ffmpeg node's processing plan and the seeded picture operations: exact
// argument lists and filter texts, and the refusals.
#include "kavro_desktop/template/plan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace kavro_desktop::template_::process;
using Json = kavro_base::json::Value;
using Args = std::vector<std::string>;

// Wraps a braced list, so that a table row can hold its parameters inline. The keys carry the
// prefix of their kind, as in v_op, i_op and a_op, and a value need not be a string: one row
// passes the number 60 to see it ignored.
Json params(std::initializer_list<std::pair<std::string_view, Json>> members) {
  return Json::object(members);
}

// Zeros stand for what could not be read: width or height 0 is an unknown size, secs 0 an unknown
// length. The seed is not set here and keeps the default of Facts; the random filters expected
// further down are those of seed 0, so a different default would break them.
Facts video_facts(std::uint32_t w, std::uint32_t h, double secs = 10, bool audio = true) {
  Facts f;
  f.width = w;
  f.height = h;
  f.secs = secs;
  f.has_audio = audio;
  return f;
}

// The tail of a video plan at its default quality, written once because it closes the expected
// list of every video row but "compress low", which spells out its own with -crf 33. H.264 in
// yuv420p needs even sides, which is why the expected video filters also force the size to even
// numbers.
const Args kX264{"-c:v", "libx264",  "-preset", "veryfast",  "-crf",
                 "18",   "-pix_fmt", "yuv420p", "-movflags", "+faststart"};

// Takes the first list by value, so it can grow in place while the shared tail in b stays
// untouched. The order matters: ffmpeg applies options to the output named after them, and the
// test compares the lists item by item.
Args concat(Args a, const Args& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Runs plan() over one table and compares the whole argument list, so a moved, added or missing
// option fails just as a wrong number does. The expected lists end before any output path; the
// extension comes back separately in ext.
TEST(ProcessPlan, ArgumentListsOfTheExamples) {
  struct Case {
    const char* name;
    Kind kind;
    Json params;
    // The extension steers the output format, whatever its case: .JPEG plans jpg, .bmp plans png
    // and .ogg plans m4a. The files need not exist, as the facts are handed in.
    std::string source;
    // Decides between "-c:a aac" and "-an" for a video, and gives the sizes that the filters are
    // computed from. The long side is what an image resize sets: 4000x3000 gives scale=1080:-1,
    // while 1080x1920 gives scale=-1:1080.
    Facts facts;
    Args args;
    std::string_view ext;
    // Length of the result, not of the source. A speed change divides it: 10 s at 2 gives 5, 3 s
    // at 0.75 gives 4, 5 s at 1.25 gives 4. An image counts as 1 whatever its facts say, and an
    // unknown length stays 0.
    double secs;
  };
  // Worked numbers: the delogo box sits 2 pixels from the frame's edges, so on 1920x1080 with
  // w=422 it starts at x = 1920 - 422 - 2 = 1496. On 40x40 the height is held at 8, giving y = 40
  // - 8 - 2 = 30. A fade takes at most half of the file: 3 s asked on 4 s becomes 2 s, and the
  // fade-out starts at 4 - 2 = 2.000. For 720p a portrait video gets its width, the short side,
  // set to 720, and -2 keeps the other side in proportion and even.
  const Case cases[] = {
      {"image defaults: the long side becomes 1080",
       Kind::image,
       Json::object(),
       "/m/a.jpg",
       video_facts(4000, 3000, 0, false),
       {"-i", "/m/a.jpg", "-vf", "scale=1080:-1", "-frames:v", "1", "-q:v", "2"},
       "jpg",
       1},
      {"video fps with audio", Kind::video, params({{"v_op", "fps"}}), "/m/v.mp4",
       video_facts(1920, 1080),
       concat({"-i", "/m/v.mp4", "-vf", "fps=30,scale=trunc(iw/2)*2:trunc(ih/2)*2", "-c:a", "aac",
               "-b:a", "160k"},
              kX264),
       "mp4", 10},
      {"mp3 defaults to loudness normalisation",
       Kind::audio,
       Json::object(),
       "/m/s.mp3",
       video_facts(0, 0, 30, true),
       {"-i", "/m/s.mp3", "-vn", "-af", "loudnorm=I=-16:TP=-1.5:LRA=11", "-c:a", "libmp3lame",
        "-b:a", "192k"},
       "mp3",
       30},
      {"JPEG in capitals plans jpg",
       Kind::image,
       params({{"i_op", "format"}, {"i_format", "jpg"}}),
       "/m/B.JPEG",
       video_facts(10, 10),
       {"-i", "/m/B.JPEG", "-frames:v", "1", "-q:v", "2"},
       "jpg",
       1},
      {"compress of a png plans a medium jpg",
       Kind::image,
       params({{"i_op", "compress"}}),
       "/m/c.png",
       video_facts(10, 10),
       {"-i", "/m/c.png", "-frames:v", "1", "-q:v", "5"},
       "jpg",
       1},
      {"bmp stays png without quality",
       Kind::image,
       params({{"i_op", "turn"}}),
       "/m/d.bmp",
       video_facts(0, 0),
       {"-i", "/m/d.bmp", "-vf", "transpose=1", "-frames:v", "1"},
       "png",
       1},
      {"webp compress low",
       Kind::image,
       params({{"i_op", "compress"}, {"i_quality", "low"}}),
       "/m/e.webp",
       video_facts(0, 0),
       {"-i", "/m/e.webp", "-frames:v", "1", "-quality", "55"},
       "webp",
       1},
      {"portrait resize",
       Kind::image,
       params({{"i_op", "resize"}}),
       "/m/p.png",
       video_facts(1080, 1920),
       {"-i", "/m/p.png", "-vf", "scale=-1:1080", "-frames:v", "1"},
       "png",
       1},
      {"image ratio crops to 3:4",
       Kind::image,
       params({{"i_op", "ratio"}}),
       "/m/r.jpg",
       video_facts(1920, 1080),
       {"-i", "/m/r.jpg", "-vf", "crop=810:1080", "-frames:v", "1", "-q:v", "2"},
       "jpg",
       1},
      {"blurred background on 9:16", Kind::video, Json::object(), "/m/v.mp4",
       video_facts(1920, 1080),
       concat({"-i", "/m/v.mp4", "-filter_complex",
               "[0:v]split[bg][fg];[bg]scale=1920:3414:force_original_aspect_ratio=increase,crop="
               "1920:3414,boxblur=20:2[b];[fg]scale=trunc(iw/2)*2:trunc(ih/2)*2[f];[b][f]overlay=("
               "W-w)/2:(H-h)/2[v]",
               "-map", "[v]", "-map", "0:a?", "-c:a", "aac", "-b:a", "160k"},
              kX264),
       "mp4", 10},
      {"crop to 9:16", Kind::video, params({{"v_op", "ratio"}, {"v_fill", "crop"}}), "/m/v.mp4",
       video_facts(1920, 1080, 10, false),
       concat({"-i", "/m/v.mp4", "-vf", "crop=608:1080,scale=trunc(iw/2)*2:trunc(ih/2)*2", "-an"},
              kX264),
       "mp4", 10},
      {"pad to 1:1", Kind::video,
       params({{"v_op", "ratio"}, {"v_fill", "pad"}, {"v_ratio", "1:1"}}), "/m/v.mp4",
       video_facts(1920, 1080, 10, false),
       concat({"-i", "/m/v.mp4", "-vf",
               "scale=trunc(iw/2)*2:trunc(ih/2)*2,pad=1920:1920:(ow-iw)/2:(oh-ih)/2:black,scale="
               "trunc(iw/2)*2:trunc(ih/2)*2",
               "-an"},
              kX264),
       "mp4", 10},
      {"delogo top right medium", Kind::video, params({{"v_op", "delogo"}}), "/m/v.mp4",
       video_facts(1920, 1080, 10, false),
       concat({"-i", "/m/v.mp4", "-vf",
               "delogo=x=1496:y=2:w=422:h=129,scale=trunc(iw/2)*2:trunc(ih/2)*2", "-an"},
              kX264),
       "mp4", 10},
      {"delogo on a tiny video keeps 8 pixels", Kind::video,
       params({{"v_op", "delogo"}, {"v_area", "bottom_right"}, {"v_area_size", "large"}}),
       "/m/v.mp4", video_facts(40, 40, 10, false),
       concat({"-i", "/m/v.mp4", "-vf",
               "delogo=x=26:y=30:w=12:h=8,scale=trunc(iw/2)*2:trunc(ih/2)*2", "-an"},
              kX264),
       "mp4", 10},
      {"speed 2 with audio halves the length", Kind::video,
       params({{"v_op", "speed"}, {"v_speed", "2"}}), "/m/v.mp4", video_facts(640, 360),
       concat({"-i", "/m/v.mp4", "-vf", "setpts=PTS/2,scale=trunc(iw/2)*2:trunc(ih/2)*2", "-af",
               "atempo=2", "-c:a", "aac", "-b:a", "160k"},
              kX264),
       "mp4", 5},
      {"speed of a silent video drops the tempo filter", Kind::video,
       params({{"v_op", "speed"}, {"v_speed", "0.75"}}), "/m/v.mp4",
       video_facts(640, 360, 3, false),
       concat({"-i", "/m/v.mp4", "-vf", "setpts=PTS/0.75,scale=trunc(iw/2)*2:trunc(ih/2)*2", "-an"},
              kX264),
       "mp4", 4},
      {"mute keeps only the even-size scale", Kind::video, params({{"v_op", "mute"}}), "/m/v.mp4",
       video_facts(640, 360),
       concat({"-i", "/m/v.mp4", "-vf", "scale=trunc(iw/2)*2:trunc(ih/2)*2", "-an"}, kX264), "mp4",
       10},
      {"a video of unknown length can be reversed", Kind::video, params({{"v_op", "reverse"}}),
       "/m/v.mp4", video_facts(640, 360, 0),
       concat({"-i", "/m/v.mp4", "-vf", "reverse,scale=trunc(iw/2)*2:trunc(ih/2)*2", "-af",
               "areverse", "-c:a", "aac", "-b:a", "160k"},
              kX264),
       "mp4", 0},
      {"compress low",
       Kind::video,
       params({{"v_op", "compress"}, {"v_quality", "low"}}),
       "/m/v.mp4",
       video_facts(640, 360, 10, false),
       {"-i", "/m/v.mp4", "-vf", "scale=trunc(iw/2)*2:trunc(ih/2)*2", "-an", "-c:v", "libx264",
        "-preset", "veryfast", "-crf", "33", "-pix_fmt", "yuv420p", "-movflags", "+faststart"},
       "mp4",
       10},
      {"resolution of a portrait video", Kind::video,
       params({{"v_op", "resolution"}, {"v_resolution", "720p"}}), "/m/v.mp4",
       video_facts(1080, 1920, 10, false),
       concat({"-i", "/m/v.mp4", "-vf", "scale=720:-2,scale=trunc(iw/2)*2:trunc(ih/2)*2", "-an"},
              kX264),
       "mp4", 10},
      {"a number parameter counts as absent", Kind::video, params({{"v_op", "fps"}, {"v_fps", 60}}),
       "/m/v.mp4", video_facts(640, 360, 10, false),
       concat({"-i", "/m/v.mp4", "-vf", "fps=30,scale=trunc(iw/2)*2:trunc(ih/2)*2", "-an"}, kX264),
       "mp4", 10},
      {"a blank parameter counts as absent", Kind::video,
       params({{"v_op", "fps"}, {"v_fps", "   "}}), "/m/v.mp4", video_facts(640, 360, 10, false),
       concat({"-i", "/m/v.mp4", "-vf", "fps=30,scale=trunc(iw/2)*2:trunc(ih/2)*2", "-an"}, kX264),
       "mp4", 10},
      {"fade 3 on a 4 s file",
       Kind::audio,
       params({{"a_op", "fade"}, {"a_fade", "3"}}),
       "/m/s.wav",
       video_facts(0, 0, 4),
       {"-i", "/m/s.wav", "-vn", "-af", "afade=t=in:d=2,afade=t=out:st=2.000:d=2", "-c:a",
        "pcm_s16le"},
       "wav",
       4},
      {"audio format m4a, speed keeps its own length",
       Kind::audio,
       params({{"a_op", "format"}, {"a_format", "m4a"}}),
       "/m/s.mp3",
       video_facts(0, 0, 8),
       {"-i", "/m/s.mp3", "-vn", "-c:a", "aac", "-b:a", "192k"},
       "m4a",
       8},
      {"audio speed",
       Kind::audio,
       params({{"a_op", "speed"}}),
       "/m/s.ogg",
       video_facts(0, 0, 5),
       {"-i", "/m/s.ogg", "-vn", "-af", "atempo=1.25", "-c:a", "aac", "-b:a", "192k"},
       "m4a",
       4},
      {"audio denoise strong",
       Kind::audio,
       params({{"a_op", "denoise"}, {"a_strength", "strong"}}),
       "/m/s.mp3",
       video_facts(0, 0, 5),
       {"-i", "/m/s.mp3", "-vn", "-af", "afftdn=nr=30", "-c:a", "libmp3lame", "-b:a", "192k"},
       "mp3",
       5},
  };
  for (const auto& c : cases) {
    auto p = plan(c.kind, c.params, c.source, c.facts);
    // A refused plan has no value to read, so the test stops here instead of dereferencing it. The
    // checks below use EXPECT, so one wrong row does not hide the rows after it.
    ASSERT_TRUE(p.ok()) << c.name << ": " << p.error().message();
    EXPECT_EQ(p->args, c.args) << c.name;
    EXPECT_EQ(p->ext, c.ext) << c.name;
    EXPECT_DOUBLE_EQ(p->secs, c.secs) << c.name;
  }
}

// The messages are compared in full, since they quote the rejected option back to the user.
// Several rows also fix which check comes first when more than one could fail.
TEST(ProcessPlan, Refusals) {
  struct Case {
    const char* name;
    Kind kind;
    Json params;
    Facts facts;
    std::string text;
  };
  // Boundaries to keep: reversing is refused at 61 s against a limit of 60, yet the table above
  // lets an unknown length of 0 through. A fade refuses that same 0, because the start of its
  // fade-out is counted back from the end. One missing side is enough to refuse an image ratio.
  // The unknown fill is rejected without a v_op, as ratio is what a video gets by default.
  const Case cases[] = {
      {"unknown fill", Kind::video, params({{"v_fill", "stretch"}}), video_facts(640, 360),
       "多出的部分不认识「stretch」"},
      {"unknown frame rate", Kind::video, params({{"v_op", "fps"}, {"v_fps", "50"}}),
       video_facts(640, 360), "帧率不认识「50」"},
      {"ratio outside the list", Kind::image, params({{"i_op", "ratio"}, {"i_ratio", "2:1"}}),
       video_facts(640, 360), "比例不认识「2:1」"},
      {"video ratio without size", Kind::video, Json::object(), video_facts(0, 0),
       "读不出视频的宽高"},
      {"image ratio without size", Kind::image, params({{"i_op", "ratio"}}), video_facts(0, 360),
       "读不出图片的宽高"},
      {"reverse of 61 s", Kind::video, params({{"v_op", "reverse"}}), video_facts(640, 360, 61),
       "倒放最长 60 秒"},
      {"volume of a silent video", Kind::video, params({{"v_op", "volume"}}),
       video_facts(640, 360, 10, false), "这个视频没有声音"},
      {"fade of unknown length", Kind::audio, params({{"a_op", "fade"}}), video_facts(0, 0, 0),
       "读不出音频的时长"},
      {"image operation unknown", Kind::image, params({{"i_op", "explode"}}), video_facts(9, 9),
       "图片没有「explode」这种操作"},
      {"video operation unknown", Kind::video, params({{"v_op", "explode"}}), video_facts(9, 9),
       "视频没有「explode」这种操作"},
      {"audio operation unknown", Kind::audio, params({{"a_op", "turn"}}), video_facts(9, 9),
       "音频没有「turn」这种操作"},
      {"text items are not processed", Kind::text, Json::object(), video_facts(9, 9),
       "FFmpeg 处理只收视频、图片、音频"},
      {"tilt without size fails before the option is read", Kind::video,
       params({{"v_op", "tilt"}, {"v_tilt", "99"}}), video_facts(0, 0), "读不出画面的宽高"},
      {"dedupe level unknown", Kind::image, params({{"i_op", "dedupe"}, {"i_dedupe", "max"}}),
       video_facts(100, 100), "力度不认识「max」"},
  };
  for (const auto& c : cases) {
    // The same .mp4 name serves the image, audio and text rows too: the kind passed in selects the
    // operations, not the extension of the file.
    auto p = plan(c.kind, c.params, "/m/x.mp4", c.facts);
    ASSERT_FALSE(p.ok()) << c.name;
    EXPECT_EQ(p.error().message(), c.text) << c.name;
  }
}

// ffmpeg takes the text before a colon as a protocol, and "concat:" would make it join the files
// listed after it. With a leading slash the whole text is read as a path.
TEST(ProcessPlan, SourceReachesFfmpegAsAnAbsolutePath) {
  // A relative name that reads like a protocol stays a file name.
  auto p = plan(Kind::audio, Json::object(), "concat:a.mp3|b.mp3", video_facts(0, 0, 3));
  ASSERT_TRUE(p.ok());
  // Guards the two index reads below, which would be undefined on a shorter list.
  ASSERT_GE(p->args.size(), 2u);
  EXPECT_EQ(p->args[0], "-i");
  // Just the start is checked, because the rest of the path depends on the directory the test runs
  // in.
  EXPECT_TRUE(p->args[1].starts_with("/")) << p->args[1];
}

// Padding keeps one side and enlarges the other, cropping keeps one and shrinks the other; both
// give even sides. For 9:16 from 1920x1080, padding needs 1920 * 16 / 9 = 3413.3 and gets 3414,
// cropping needs 1080 * 9 / 16 = 607.5 and gets 608.
TEST(ProcessPlan, FrameSizes) {
  EXPECT_EQ(padded(1920, 1080, 9.0 / 16), (std::pair<std::uint32_t, std::uint32_t>{1920, 3414}));
  EXPECT_EQ(cropped(1920, 1080, 9.0 / 16), (std::pair<std::uint32_t, std::uint32_t>{608, 1080}));
  EXPECT_EQ(padded(1080, 1920, 16.0 / 9), (std::pair<std::uint32_t, std::uint32_t>{3414, 1920}));
  // The smallest frame: a side of 1 becomes 2, not 0, so the crop filter gets a usable size.
  EXPECT_EQ(cropped(1, 1, 1), (std::pair<std::uint32_t, std::uint32_t>{2, 2}));
}

// Pins the generator bit for bit: these are the first two outputs of SplitMix64 from state 0.
// Changing it, or the number of draws an option takes, would give existing seeds a different
// picture.
TEST(PictureOps, GeneratorAndSeededChoicesOfSeedZero) {
  Rng rng(0);
  EXPECT_EQ(rng.next(), 0xE220A8397B1DCDAFull);
  EXPECT_EQ(rng.next(), 0x6E789E6AA1B965F4ull);
  // A fresh generator for each check, since a draw advances the state. The first output is about
  // 0.88331 of the 64-bit range, so the amount is 1 + 2 * 0.88331 = 2.76662, with a positive sign
  // for this seed.
  Rng tilt(0);
  EXPECT_DOUBLE_EQ(tilt.signed_(1, 3), 2.766621616427285);
  Rng zoom(0);
  // The same first draw mapped onto the range: 1.02 + 0.06 * 0.88331 = 1.0730.
  EXPECT_DOUBLE_EQ(zoom.range(1.02, 1.08), 1.0729986484928187);
}

// Calls picture() directly, so the expected texts lack the even-size scale that plan() appends for
// a video.
TEST(PictureOps, FilterTexts) {
  struct Case {
    const char* name;
    std::string op;
    Json params;
    // Put before the option's name to form its key: "v" with tilt reads v_tilt, "i" reads i_tilt.
    // An option under the other prefix counts as absent and the default applies, as the last row
    // shows.
    std::string prefix;
    Facts facts;
    // Changes the noise filter: a video gets allf=t+u, so the grain varies from frame to frame,
    // while an image gets allf=u.
    bool video;
    std::string filter;
  };
  Facts hd = video_facts(1920, 1080);
  // Odd on both sides, to show the crop of a zoom going to even numbers: 1081x607 becomes
  // 1082x608. The 1.05 enlargement before it gives 1134x636, which still covers that crop.
  Facts odd = video_facts(1081, 607);
  // For operations that must work without a known size, such as turn, noise and colour.
  Facts none = video_facts(0, 0);
  // A tilt enlarges the picture until the rotated frame has no black corners, then crops back to
  // the old size. The factor is cos + (long side / short side) * sin: for 5 degrees on 1920x1080,
  // 0.9962 + 1.7778 * 0.0872 = 1.1511. The sign of the angle does not matter to it, so -3 gives
  // 1.0917 just as 3 would. The angle itself is written in radians, 5 degrees being 0.08727.
  const Case cases[] = {
      {"random colour of seed 0", "color", Json::object(), "v", none, true,
       "eq=brightness=0.036:contrast=0.953:saturation=1.143,hue=h=1.4"},
      {"medium dedupe of seed 0", "dedupe", Json::object(), "v", hd, true,
       "rotate=0.03287:ow=iw:oh=ih:c=black,scale=trunc(iw*1.1010/2)*2:trunc(ih*1.1010/2)*2,crop="
       "1920:1080,eq=brightness=-0.039:contrast=0.986:saturation=0.922,hue=h=-3.5,noise=alls=6:"
       "allf=t+u"},
      {"tilt 5", "tilt", params({{"v_tilt", "5"}}), "v", hd, true,
       "rotate=0.08727:ow=iw:oh=ih:c=black,scale=trunc(iw*1.1511/2)*2:trunc(ih*1.1511/2)*2,crop="
       "1920:1080"},
      {"tilt -3", "tilt", params({{"i_tilt", "-3"}}), "i", hd, false,
       "rotate=-0.05236:ow=iw:oh=ih:c=black,scale=trunc(iw*1.0917/2)*2:trunc(ih*1.0917/2)*2,crop="
       "1920:1080"},
      {"zoom 110 has no rotation", "zoom", params({{"v_zoom", "110"}}), "v", hd, true,
       "scale=trunc(iw*1.1000/2)*2:trunc(ih*1.1000/2)*2,crop=1920:1080"},
      {"zoom 105 crops to even sides", "zoom", params({{"v_zoom", "105"}}), "v", odd, true,
       "scale=trunc(iw*1.0500/2)*2:trunc(ih*1.0500/2)*2,crop=1082:608"},
      {"turn needs no size", "turn", params({{"i_turn", "cw_flip"}}), "i", none, false,
       "transpose=3"},
      {"ccw flip", "turn", params({{"v_turn", "ccw_flip"}}), "v", none, true, "transpose=0"},
      {"half turn", "turn", params({{"v_turn", "180"}}), "v", none, true,
       "transpose=1,transpose=1"},
      {"strong noise on an image", "noise", params({{"i_noise", "strong"}}), "i", none, false,
       "noise=alls=25:allf=u"},
      {"strong noise on a video", "noise", params({{"v_noise", "strong"}}), "v", none, true,
       "noise=alls=25:allf=t+u"},
      {"black and white", "color", params({{"v_color", "bw"}}), "v", none, true, "hue=s=0"},
      {"blur", "clarity", params({{"i_clarity", "blur"}}), "i", none, false, "gblur=sigma=3"},
      {"the option of the other prefix is not read", "clarity", params({{"v_clarity", "blur"}}),
       "i", none, false, "unsharp=5:5:0.6"},
  };
  for (const auto& c : cases) {
    // The result has two layers: an error for a bad option, and inside a success an optional that
    // is empty when the name is no picture operation. Both are checked before the double
    // dereference that reads the text.
    auto f = picture(c.op, c.params, c.prefix, c.facts, c.video);
    ASSERT_TRUE(f.ok()) << c.name << ": " << f.error().message();
    ASSERT_TRUE(f->has_value()) << c.name;
    EXPECT_EQ(**f, c.filter) << c.name;
  }
  // An unknown name is not an error at this level, just an empty optional; the refusal texts for
  // unknown operations are expected from plan() above.
  auto other = picture("explode", Json::object(), "v", hd, true);
  ASSERT_TRUE(other.ok());
  EXPECT_FALSE(other->has_value());
}

// The generator has to start anew from the seed in the facts at each call. If its state lived on
// between calls, the second call with seed 11 would continue the sequence and differ from the
// first.
TEST(PictureOps, SeedsGiveTheirOwnRepeatableValues) {
  // b is copied before the seeds are set, so the seed is the one difference between the two.
  Facts a = video_facts(1280, 720), b = a;
  a.seed = 11;
  b.seed = 12;
  auto first = picture("dedupe", Json::object(), "v", a, true);
  auto again = picture("dedupe", Json::object(), "v", a, true);
  auto other = picture("dedupe", Json::object(), "v", b, true);
  ASSERT_TRUE(first.ok() && again.ok() && other.ok());
  EXPECT_EQ(**first, **again);
  // Neighbouring seeds, 11 and 12, must already give different filter texts, even after the values
  // are rounded to a few decimals.
  EXPECT_NE(**first, **other);
}

}  // namespace
