// Run inputs: planning the values a user filled in against the template's
// inputs, library assets fetched into the cache, and preparing the planned
// files into the start node's items.
#include "kavro_desktop/template/inputs.h"

#include <gtest/gtest.h>

#include "kavro_base/crypto.h"
#include "kavro_base/runtime.h"
#include "kavro_desktop/service/session.h"
#include "kavro_test/fake_service.h"
#include "support.h"

namespace kavro_desktop {
namespace {

namespace json = kavro_base::json;
namespace in = template_::inputs;
using kavro_template::value::Item;
using kavro_template::value::Kind;

// Wraps the inputs, a JSON array inserted as it stands, in the smallest template used here: one
// start node. A parse failure marks the test as failed but still returns an empty template,
// because ASSERT cannot be used in a function that returns a value.
kavro_template::def::Template flow(std::string_view inputs) {
  auto t = kavro_template::def::parse_template(R"({"inputs": )" + std::string(inputs) +
                                               R"(, "nodes": [{"id": "s", "type": "start"}]})");
  EXPECT_TRUE(t.ok()) << (t.ok() ? "" : t.error().chain());
  return t.ok() ? std::move(t).value() : kavro_template::def::Template{};
}

// The plan in a short text form: "key=item" or "key=[kind:name,...]".
std::string form(const in::Plan& plan) {
  // Each source is followed by a comma and each entry by a blank, the last ones too, so expected
  // texts end like "p=[image:a.png,] ". A plan holding Files would show the key and "=" alone.
  std::string out;
  for (const auto& [key, planned] : plan) {
    out += key + "=";
    if (const Item* item = std::get_if<Item>(&planned.value)) {
      out += kavro_template::value::write_item(*item);
    } else if (const auto* s = std::get_if<in::Planned::Sources>(&planned.value)) {
      out += s->group ? "group[" : "[";
      for (const auto& src : s->sources) {
        if (const auto* l = std::get_if<in::Source::Local>(&src.value))
          out += std::string(kavro_template::value::kind_name(l->kind)) + ":" +
                 std::filesystem::path(l->path).filename().string() + ",";
        else
          out += "asset:" + std::get<in::Source::Asset>(src.value).id + ",";
      }
      out += "]";
    }
    out += " ";
  }
  return out;
}

// Each case plans one set of values and compares a single text, which is the plan's form on
// success and the error chain on failure.
TEST(RunInputsPlan, ChecksEachInputInTemplateOrder) {
  test::TempDir dir;
  auto d = dir.path().string();
  // The files must exist, since planning reports a missing one. Their one-letter contents are
  // enough because the kind follows from the extension: song.mp3 is refused as sound though it
  // holds no audio.
  test::write_file(dir.path() / "a.png", "a");
  test::write_file(dir.path() / "b.jpg", "b");
  test::write_file(dir.path() / "odd.xyzq", "o");
  test::write_file(dir.path() / "song.mp3", "s");
  // Rules worth knowing before changing a case: an empty list or a blank asset id counts as not
  // filled in, and a blank label gives way to the key. Numbers are trimmed before parsing, so "
  // 12.5 " gives 12.5. Null takes the default just as a missing value does, and a value whose key
  // the template does not declare is ignored. An unknown extension passes for a single picture but
  // not for a group.
  struct Case {
    const char* name;
    std::string inputs;  // the template's declared inputs
    std::string values;  // the run inputs
    std::string result;  // the plan's form, or the failure text
  } cases[] = {
      {"required picture left empty",
       R"([{"key": "p", "label": "封面", "type": "image", "required": true}])", R"({"p": []})",
       "「封面」没填"},
      {"blank label names the key",
       R"([{"key": "p", "label": " ", "type": "image", "required": true}])",
       R"({"p": {"asset": " "}})", "「p」没填"},
      {"a picture takes the first file only", R"([{"key": "p", "type": "image"}])",
       R"({"p": [")" + d + R"(/a.png", ")" + d + R"(/b.jpg"]})", "p=[image:a.png,] "},
      {"a group keeps all", R"([{"key": "g", "type": "group"}])",
       R"({"g": [")" + d + R"(/a.png", {"asset": "x1"}]})", "g=group[image:a.png,asset:x1,] "},
      {"unknown extension is the first accepted kind", R"([{"key": "p", "type": "image"}])",
       R"({"p": ")" + d + R"(/odd.xyzq"})", "p=[image:odd.xyzq,] "},
      {"a group refuses an unknown extension",
       R"([{"key": "g", "label": "素材", "type": "group"}])", R"({"g": [")" + d + R"(/odd.xyzq"]})",
       "「素材」不收这种文件：odd.xyzq"},
      {"a video input refuses sound", R"([{"key": "v", "label": "视频", "type": "video"}])",
       R"({"v": ")" + d + R"(/song.mp3"})", "「视频」不收这种文件：song.mp3"},
      {"a missing file shows only its name", R"([{"key": "v", "type": "video"}])",
       R"({"v": ")" + d + R"(/gone.mp4"})", "找不到文件：gone.mp4"},
      {"number with blanks", R"([{"key": "n", "type": "number"}])", R"({"n": " 12.5 "})",
       R"(n={"type":"number","value":12.5} )"},
      {"number from letters", R"([{"key": "n", "label": "数", "type": "number"}])",
       R"({"n": "abc"})", "「数」要填数字"},
      {"number from a boolean", R"([{"key": "n", "label": "数", "type": "number"}])",
       R"({"n": true})", "「数」要填数字"},
      {"optional blank number left out", R"([{"key": "n", "type": "number"}])", R"({"n": ""})", ""},
      {"required blank number",
       R"([{"key": "n", "label": "数", "type": "number", "required": true}])", R"({"n": ""})",
       "「数」要填数字"},
      {"texts of numbers and booleans",
       R"([{"key": "a", "type": "text"}, {"key": "b", "type": "text"}, {"key": "c", "type": "text"}])",
       R"({"a": 3, "b": 2.5, "c": false})",
       R"(a={"type":"text","value":"3"} b={"type":"text","value":"2.5"} c={"type":"text","value":"false"} )"},
      {"default for missing and null",
       R"([{"key": "a", "type": "text", "default": "甲"}, {"key": "b", "type": "text", "default": "乙"}])",
       R"({"b": null, "other": 1})",
       R"(a={"type":"text","value":"甲"} b={"type":"text","value":"乙"} )"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto planned = in::plan(flow(c.inputs), MUST(json::parse(c.values)));
    // One comparison serves both outcomes, so a plan that unexpectedly succeeds or fails shows
    // what it produced instead.
    EXPECT_EQ(planned.ok() ? form(planned.value()) : planned.error().chain(), c.result);
  }
}

// Starts from plans built by hand, with the files already local, so neither planning nor fetching
// takes part.
TEST(RunInputsPrepare, FilesBecomeItemsKeyedByTheirContent) {
  test::TempDir dir;
  // Two names with equal bytes: the keys must agree while each item may keep its own name.
  test::write_file(dir.path() / "a.png", "same");
  test::write_file(dir.path() / "b.png", "same");
  auto file = [&](const char* name) {
    // The optional field is left empty, and the key expected below is then the digest of the
    // file's bytes.
    return in::LocalFile{(dir.path() / name).string(), name, std::nullopt, Kind::image};
  };
  in::Plan plan;
  plan.emplace_back("one", in::Planned{in::Planned::Files{{file("a.png")}, false}});
  // The flag at the end asks for a group. With it unset, as for "one", the single file becomes a
  // media item of its own.
  plan.emplace_back("two", in::Planned{in::Planned::Files{{file("b.png"), file("a.png")}, true}});
  plan.emplace_back("t", in::Planned{Item::of_text("x")});
  auto prepared = in::prepare(test::ffmpeg(), plan);
  ASSERT_TRUE(prepared.ok()) << prepared.error().chain();
  const auto& items = prepared.value();
  auto digest = kavro_base::crypto::sha256_hex("same");
  EXPECT_EQ(items.at("one").media()->key, digest);
  EXPECT_EQ(items.at("one").media()->name, "a.png");
  // Stops here on a wrong size, as the next check indexes into the group.
  ASSERT_EQ(items.at("two").group()->size(), 2u);
  // Entry 0 is b.png, yet its key equals the one of a.png under "one".
  EXPECT_EQ((*items.at("two").group())[0].media()->key, digest) << "same content, same key";
  EXPECT_EQ(*items.at("t").text(), "x");

  in::Plan unfetched;
  // Sources have to be turned into Files before preparing. This entry is refused for holding
  // Sources at all, even though its list is empty.
  unfetched.emplace_back("a", in::Planned{in::Planned::Sources{{}, {Kind::image}, "a", false}});
  EXPECT_EQ(in::prepare("/usr/bin/ffmpeg", unfetched).error().chain(), "素材还没下载");
  in::Plan empty;
  // An entry with no files is an error too, not an item silently left out.
  empty.emplace_back("a", in::Planned{in::Planned::Files{{}, false}});
  EXPECT_EQ(in::prepare("/usr/bin/ffmpeg", empty).error().chain(), "没有文件");
  EXPECT_EQ(in::sha256_file(dir.path() / "gone").error().chain().rfind("打不开文件：", 0), 0u);
}

}  // namespace
}  // namespace kavro_desktop

namespace kavro_desktop {
namespace {

using kavro_test::FakeService;
using Reply = FakeService::Reply;

// A library asset is downloaded into the cache once with its side record,
// reused while the library's version stands, and downloaded again after it
// changed.
TEST(RunInputsAssets, DownloadedOnceAndAgainWhenChanged) {
  test::TempDir dir;
  FakeService fake;
  service::set_session(fake.url("/"), "tok");
  fake.on("GET", "/api/assets/a%2F1",
          Reply::json(R"({"mime": "video/quicktime", "updated_at": "v1", "title": " 片子 "})"))
      .then(Reply::json(R"({"mime": "video/quicktime", "updated_at": "v1", "title": " 片子 "})"))
      .then(Reply::json(R"({"mime": "video/quicktime", "updated_at": "v2", "title": ""})"));
  // Fetching takes three steps: the asset's record, then this call for the file's address, then
  // the file itself. A reused copy skips the last two.
  fake.on("GET", "/api/assets/a%2F1/url", Reply::json(R"({"url": ")" + fake.url("/f/1") + R"("})"));
  fake.on("GET", "/f/1", Reply::json("movie")).then(Reply::json("movie 2"));
  fake.on("GET", "/api/assets/gone", Reply::json("{}", 404));
  auto root = dir.path();
  auto fetch = [&](std::string id, std::optional<std::string> label) {
    // With a null slot the requests run on the session set above.
    return kavro_base::runtime::block_on(in::fetch_asset(nullptr, root, id, {Kind::video}, label));
  };
  auto first = fetch("a/1", "视频");
  ASSERT_TRUE(first.ok()) << first.error().chain();
  // The slash of the id is dropped for the file name, so no subfolder arises, and .mov comes from
  // the MIME type.
  EXPECT_EQ(first.value().path, (root / "assets" / "a1.mov").string());
  EXPECT_EQ(first.value().name, "片子");
  // Unlike the file name, the key holds the id unchanged along with the version.
  EXPECT_EQ(first.value().key, "asset:a/1:v1");
  // The side record keeps the version of the cached copy, which a later fetch can compare with the
  // library's.
  EXPECT_EQ(test::read_file(root / "assets" / "a1.json"), R"({"updated_at":"v1"})");
  auto again = fetch("a/1", "视频");
  ASSERT_TRUE(again.ok());
  // Still one address request after two fetches.
  EXPECT_EQ(fake.seen("GET", "/api/assets/a%2F1/url").size(), 1u) << "fresh copy reused";
  auto changed = fetch("a/1", "视频");
  ASSERT_TRUE(changed.ok());
  EXPECT_EQ(test::read_file(root / "assets" / "a1.mov"), "movie 2");
  // An empty title falls back to the name of the cached file; the first fetch used the title with
  // its blanks trimmed.
  EXPECT_EQ(changed.value().name, "a1.mov");
  // A 404 on the record means the asset is gone. The label decides the wording: the input is named
  // if there is one, otherwise the text speaks of the library in general.
  EXPECT_EQ(fetch("gone", "视频").error().chain(), "「视频」选的素材已经不在了");
  EXPECT_EQ(fetch("gone", std::nullopt).error().chain(), "素材库里的这份素材已经不在了");
}

}  // namespace
}  // namespace kavro_desktop
