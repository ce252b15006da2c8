// The page node's page record, its assets bound to input files or web
// addresses, and its one-clip render job.
#include "kavro_desktop/template/mg.h"

#include <gtest/gtest.h>

namespace kavro_desktop::template_::mg {
namespace {

namespace json = kavro_base::json;
namespace value = kavro_template::value;

// MUST covers the JSON syntax only, so the texts in these tests have to be well formed; what
// parse_page thinks of them is checked separately.
json::Value parse(std::string_view text) { return MUST(json::parse(text)); }

// Turns success and failure into one string, so a table can list accepted and refused pages side
// by side. "(ok)" marks acceptance.
std::string page_error(std::string_view text) {
  auto r = parse_page(parse(text));
  return r.ok() ? std::string("(ok)") : r.error().chain();
}

// The rows sit on both sides of the limits: sides of 16 and 4096 pass while 8 and 4098 fail, and
// 600 seconds pass while 601 fail. Types are strict too: a width of 100.0 is refused although it
// is a whole number, and so is a length given as the string "8". An odd side within the range gets
// its own message with the size in it.
TEST(MgPage, Checks) {
  struct Case {
    const char* page;
    // The complete error chain, or "(ok)". Asset names appear trimmed in it, so " logo " is
    // reported as logo.
    const char* error;
  } cases[] = {
      {R"({"html": "<p>", "width": 1080, "height": 1920, "secs": 8})", "(ok)"},
      {R"({"html": "<p>", "width": 16, "height": 4096, "secs": 600})", "(ok)"},
      {R"({"width": 1080, "height": 1920, "secs": 8})", "页面没有 html"},
      {R"({"html": "  ", "width": 1080, "height": 1920, "secs": 8})", "页面没有 html"},
      {R"({"html": 1, "width": 1080, "height": 1920, "secs": 8})", "页面没有 html"},
      {R"({"html": "<p>", "width": 1081, "height": 1920, "secs": 8})", "页面宽高要是偶数：1081x1920"},
      {R"({"html": "<p>", "width": 8, "height": 8, "secs": 8})", "页面尺寸不对"},
      {R"({"html": "<p>", "width": 4098, "height": 100, "secs": 8})", "页面尺寸不对"},
      {R"({"html": "<p>", "width": 100.0, "height": 100, "secs": 8})", "页面尺寸不对"},
      {R"({"html": "<p>", "width": -100, "height": 100, "secs": 8})", "页面尺寸不对"},
      {R"({"html": "<p>", "height": 100, "secs": 8})", "页面尺寸不对"},
      {R"({"html": "<p>", "width": 100, "height": 100, "secs": 0})", "页面没有时长"},
      {R"({"html": "<p>", "width": 100, "height": 100, "secs": -1})", "页面没有时长"},
      {R"({"html": "<p>", "width": 100, "height": 100, "secs": 601})", "页面没有时长"},
      {R"({"html": "<p>", "width": 100, "height": 100, "secs": "8"})", "页面没有时长"},
      {R"({"html": "<p>", "width": 100, "height": 100, "secs": 8, "assets": {" logo ": {}}})",
       "页面素材「logo」没写从哪来"},
      {R"({"html": "<p>", "width": 100, "height": 100, "secs": 8,
           "assets": {"a": {"input": " ", "url": " "}}})",
       "页面素材「a」没写从哪来"},
      {R"({"html": "<p>", "width": 100, "height": 100, "secs": 8,
           "assets": {"a": {"url": "/etc/passwd"}}})",
       "页面素材「a」只能用网址或节点的输入：/etc/passwd"},
      {R"({"html": "<p>", "width": 100, "height": 100, "secs": 8,
           "assets": {"a": {"url": "file:///home/u/secret.png"}}})",
       "页面素材「a」只能用网址或节点的输入：file:///home/u/secret.png"},
      {R"({"html": "<p>", "width": 100, "height": 100, "secs": 8, "assets": []})", "(ok)"},
      {"[]", "页面没有 html"},
  };
  // The page text is printed on failure because the rows have no names of their own.
  for (const auto& c : cases) EXPECT_EQ(page_error(c.page), c.error) << c.page;
}

// The assets are written as z, blank, a, m and must come back as a, m, z. The one whose name is
// only blanks is dropped, not refused.
TEST(MgPage, AssetsInNameOrder) {
  auto page = MUST(parse_page(parse(R"({"html": " <div>x</div> ", "width": 320, "height": 240,
      "secs": 2.5, "assets": {
        "z": {"url": " HTTPS://cdn.example/z.png ", "key": " zk ", "in": 1, "out": "2"},
        "  ": {"url": "https://x"},
        "a": {"input": "images", "index": 1, "url": "https://ignored"},
        "m": {"input": " voice ", "index": -1}}})")));
  // Blanks around the html are trimmed, while the markup itself stays as written.
  EXPECT_EQ(page.html, "<div>x</div>");
  EXPECT_EQ(page.secs, 2.5);
  // Fatal on a wrong count, since the lines below index the list directly.
  ASSERT_EQ(page.assets.size(), 3u);
  // When an asset names both an input and a url, the input wins and the url is ignored.
  EXPECT_EQ(page.assets[0], (PageAsset{"a", FromInput{"images", 1}, std::nullopt, std::nullopt}));
  // The input name is trimmed, and the negative index -1 becomes 0, the first item.
  EXPECT_EQ(page.assets[1], (PageAsset{"m", FromInput{"voice", 0}, std::nullopt, std::nullopt}));
  // The scheme is recognised in capitals, yet the address keeps its case and loses only the blanks
  // around it. The number 1 for "in" is taken as 1.0, whereas "out" given as the string "2" counts
  // as not set.
  EXPECT_EQ(page.assets[2],
            (PageAsset{"z", FromUrl{"HTTPS://cdn.example/z.png", "zk"}, 1.0, std::nullopt}));
}

// Builds a single media item. The location may be Local or Remote, which is what decides whether
// an asset can be resolved.
value::Item media(value::Kind kind, value::Loc loc, std::string key) {
  value::Media m;
  m.kind = kind;
  m.loc = std::move(loc);
  m.key = std::move(key);
  return value::Item::of_media(std::move(m));
}

// Puts the given assets into an otherwise valid page and returns the outcome of resolving them.
// Parsing goes through MUST, so the assets passed in have to be acceptable to parse_page; only
// errors from resolve_assets are reported.
std::string resolve_error(const char* assets, const value::PortMap& inputs) {
  auto page = MUST(parse_page(parse(std::string(R"({"html": "<p>", "width": 100, "height": 100,
      "secs": 1, "assets": )") + assets + "}")));
  auto r = resolve_assets(page, inputs);
  return r.ok() ? std::string("(ok)") : r.error().chain();
}

TEST(MgPage, ResolvingAssets) {
  // Covers the shapes an input can take: a group of pictures, a group whose second item is text
  // and not media, a single item outside a group, and a picture that has only a web address.
  const value::PortMap inputs = {
      {"images", value::Item::of_group({media(value::Kind::image, value::Local{"/m/a.png"}, "ka"),
                                        media(value::Kind::image, value::Local{"/m/b.png"}, "kb")})},
      {"videos", value::Item::of_group({media(value::Kind::video, value::Local{"/m/v.mp4"}, "kv"),
                                        value::Item::of_text("x")})},
      {"voice", media(value::Kind::audio, value::Local{"/m/voice.wav"}, "kvo")},
      {"remote", media(value::Kind::image, value::Remote{"", "https://h/x.png"}, "kr")},
  };
  auto page = MUST(parse_page(parse(R"({"html": "<p>", "width": 100, "height": 100, "secs": 1,
      "assets": {"b": {"input": "images", "index": 1}, "clip": {"input": "videos", "in": 0.5},
                 "v": {"input": "voice"}, "web": {"url": "https://h/w.png"}}})")));
  // Resolving needs the parsed page and the node's inputs together, because the page holds just a
  // port name and an index. For example, "b" asks for images at index 1 and gets /m/b.png with the
  // key kb.
  auto resolved = MUST(resolve_assets(page, inputs));
  // Checked before the lookups below, because operator[] on a missing name would quietly add an
  // empty entry.
  ASSERT_EQ(resolved.size(), 4u);
  EXPECT_EQ(resolved["b"].url, "/m/b.png");
  EXPECT_EQ(resolved["b"].key, "kb");
  // A picture leaves the kind unset, while the clip taken from a video input is marked "video".
  EXPECT_FALSE(resolved["b"].kind);
  EXPECT_EQ(resolved["clip"].kind, "video");
  EXPECT_EQ(resolved["clip"].in, 0.5);
  // No index was given, so it is 0, and a single item answers to index 0 just as the first of a
  // group does.
  EXPECT_EQ(resolved["v"].url, "/m/voice.wav");
  EXPECT_EQ(resolved["web"].url, "https://h/w.png");
  // The page gave no key for this address, and none is made up for it.
  EXPECT_FALSE(resolved["web"].key);

  struct Case {
    const char* assets;
    // Places are counted from 1 in the messages: index 2 of the two images reads as the third. A
    // single item has no index 1, and a text item in a group is reported the same way as a missing
    // one. A blank input name falls back to the url.
    const char* error;
  } cases[] = {
      {R"({"p": {"input": "images", "index": 2}})", "页面素材「p」对不上输入（images 第 3 个）"},
      {R"({"p": {"input": "voice", "index": 1}})", "页面素材「p」对不上输入（voice 第 2 个）"},
      {R"({"p": {"input": "videos", "index": 1}})", "页面素材「p」对不上输入（videos 第 2 个）"},
      {R"({"p": {"input": "nothing"}})", "页面素材「p」对不上输入（nothing 第 1 个）"},
      {R"({"p": {"input": "remote"}})", "页面素材「p」不在本机"},
      {R"({"p": {"input": "", "url": "http://h/p.png"}})", "(ok)"},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_error(c.assets, inputs), c.error) << c.assets;
}

TEST(MgPage, OneClipJob) {
  auto page = MUST(parse_page(parse(R"({"html": "<p>", "width": 1080, "height": 1920, "secs": 8})")));
  std::map<std::string, kavro_render::spec::AssetRef> assets;
  assets["a"].url = "https://h/a.png";
  // The arguments after the page are the path of the stored html, the resolved assets, the key and
  // the seed. Passing 77 makes the seed easy to recognise in the result.
  auto spec = page_spec(page, "/cache/k.html", assets, "k", 77);
  EXPECT_EQ(spec.width, 1080u);
  EXPECT_EQ(spec.height, 1920u);
  // Frame rate and quality are not in the page record, so these values come from page_spec itself.
  EXPECT_EQ(spec.fps, 30u);
  EXPECT_EQ(spec.crf, 20u);
  EXPECT_EQ(spec.seed, 77u);
  ASSERT_EQ(spec.clips.size(), 1u);
  EXPECT_EQ(spec.clips[0].type, "mg");
  // The clip key is the job key with ".page" appended, so "k" becomes "k.page".
  EXPECT_EQ(spec.clips[0].key, "k.page");
  EXPECT_EQ(spec.clips[0].url, "/cache/k.html");
  EXPECT_EQ(spec.clips[0].duration, 8);
  // The resolved assets reach the clip unchanged, under the same names.
  EXPECT_EQ(spec.clips[0].assets, assets);
  EXPECT_EQ(spec.frame_bounds().back(), 240u);  // 8 s at 30 frames per second
  // The page is the whole picture: the job adds no captions and no music around its single clip.
  EXPECT_TRUE(spec.captions.empty());
  EXPECT_FALSE(spec.music);
}

}  // namespace
}  // namespace kavro_desktop::template_::mg
