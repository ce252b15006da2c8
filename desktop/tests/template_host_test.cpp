// The local host against a fake service on loopback and the real ffmpeg:
// dispatch, generation calls (polling, giving up, cancelling on stop, the
// call cache), uploads of local inputs, outputs downloaded into the call
// folder and probed, and the end node's records in the asset library.
#include "kavro_desktop/template/host.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "kavro_base/crypto.h"
#include "kavro_base/runtime.h"
#include "kavro_desktop/files/ref_media.h"
#include "kavro_desktop/service/session.h"
#include "kavro_desktop/shell/jobs.h"
#include "kavro_desktop/template/cache.h"
#include "kavro_template/def.h"
#include "kavro_test/fake_service.h"
#include "support.h"

namespace kavro_desktop {
namespace {

namespace json = kavro_base::json;
namespace runtime = kavro_base::runtime;
namespace tt = template_;
namespace th = template_::host;
namespace fs = std::filesystem;
namespace value = kavro_template::value;
namespace engine = kavro_template::engine;
using kavro_template::value::Item;
using kavro_template::value::Kind;
using kavro_template::value::PortMap;
using kavro_test::FakeService;
using Reply = FakeService::Reply;

using test::make_media;

// What the hosts of tests whose work never starts ffmpeg are given: a path
// where nothing is, so that a start would fail and show (those tests are
// not named in desktop/tests/ffmpeg_tests.txt and do not run again for each
// version of ffmpeg).
fs::path no_ffmpeg() {
  return "/nonexistent/ffmpeg";
}

// One temporary folder, one fake service and one run control per test. The hosts a test makes
// share the control and the cache folder, so a second host or call sees what the first one stored.
class Host : public ::testing::Test {
 protected:
  // The session and the polling pause are not held by the fixture, and some tests point the
  // session at a service of their own or lengthen the pause. Setting both here keeps such a change
  // out of the next test. The run id goes into the requests, the template id into the cache's
  // paths.
  void SetUp() override {
    service::set_session(fake_.url("/"), "tok");
    th::poll_pause = std::chrono::milliseconds(20);
    ctl_->run_id = "r1";
    ctl_->template_id = "t1";
  }

  // A host that starts `ffmpeg` for the media it must read; the generation
  // calls and uploads of most tests here start none.
  std::unique_ptr<th::LocalHost> make_host(const fs::path& ffmpeg = no_ffmpeg()) {
    return std::make_unique<th::LocalHost>(ctl_, dir_.path() / "cache", ffmpeg);
  }

  // Node, kind and parameters are fixed, so two calls differ just in the key and inputs a test
  // passes. "rewrite" is a node the service runs, not this computer.
  engine::Call cloud_call(std::string key, PortMap inputs = {}) {
    engine::Call call;
    call.node = "n1";
    call.kind = "rewrite";
    call.key = std::move(key);
    call.params = json::Value::object({{"prompt", "短一点"}});
    call.inputs = std::move(inputs);
    return call;
  }

  // Runs the call to its end on the test's thread, so the host and the call need to live no longer
  // than this line.
  kavro_base::Result<PortMap> invoke(th::LocalHost& host, const engine::Call& call) {
    return runtime::block_on(host.invoke(call));
  }

  test::TempDir dir_;
  FakeService fake_;
  // Shared with the hosts, so a test can raise the stop flag or look at the open calls while one
  // of them is at work.
  tt::Ctl ctl_ = std::make_shared<tt::RunCtl>();
};

// There are two refusals: a kind the catalog does not know, and a known kind that has no local
// implementation.
TEST_F(Host, DispatchRefusesWhatThisComputerCannotRun) {
  auto host = make_host();
  struct Case {
    const char* kind;
    std::string error;
  } cases[] = {
      {"no_such_node", "不认识的节点：no_such_node"},
      {"start", "本机还不能跑「"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    engine::Call call;
    call.kind = c.kind;
    auto out = invoke(*host, call);
    ASSERT_FALSE(out.ok());
    // rfind with position 0 matches at the start alone, so it tests for a prefix; the second
    // message goes on after the opening bracket.
    EXPECT_EQ(out.error().chain().rfind(c.error, 0), 0u) << out.error().chain();
  }
  EXPECT_EQ(host->parallel(*kavro_template::catalog::catalog().node("rewrite")), 3u);
  EXPECT_EQ(host->parallel(*kavro_template::catalog::catalog().node("end")), 1u);
}

// A call that runs for two polls, whose output port is named "../x": the
// file lands in the call folder, and the same call again is answered from
// the cache without any request.
TEST_F(Host, PollsUntilDoneAndKeepsOutputsInsideTheCallFolder) {
  auto host = make_host();
  // The create answer says "running", so nothing may be taken from it and polling has to begin.
  fake_.on("POST", "/api/template-calls",
           Reply::json(R"({"call": {"id": "c1", "status": "running"}})"));
  // One answer holds three outputs: a picture to download, a text to take over as it is, and a
  // kind the host does not know, which is left out without failing the call.
  std::string done = R"({"call": {"id": "c1", "status": "done", "outputs": {
      "../x": {"kind": "image", "url": ")" +
                     fake_.url("/files/p.png") + R"(", "width": 8, "height": 8},
      "text": {"kind": "text", "text": "好"},
      "odd": {"kind": "sticker"}}}})";
  // The first answer has no status and counts as still running. The second is done, which makes
  // the two polls checked below.
  fake_.on("GET", "/api/template-calls/c1", Reply::json(R"({"call": {"id": "c1"}})"))
      .then(Reply::json(done));
  fake_.on("GET", "/files/p.png", Reply::json("png bytes"));

  auto out = invoke(*host, cloud_call("k1", {{"text", Item::of_text("原文")}}));
  ASSERT_TRUE(out.ok()) << out.error().chain();
  EXPECT_EQ(fake_.seen("GET", "/api/template-calls/c1").size(), 2u);
  auto create = MUST(json::parse(fake_.seen("POST", "/api/template-calls")[0].body));
  // The body is compared as written text, so an extra or renamed field would show as well as a
  // wrong value.
  EXPECT_EQ(
      json::write(create),
      R"({"inputs":{"text":{"kind":"text","text":"原文"}},"key":"k1","kind":"rewrite","node":"n1","params":{"prompt":"短一点"},"run_id":"r1"})");
  auto call_dir = tt::cache::call_dir(host->flow(), "k1");
  const auto* picture = out.value().at("../x").media();
  ASSERT_TRUE(picture);
  fs::path file = std::get<value::Local>(picture->loc).path;
  // A name used as a path would have put the file one level up, in the folder that holds all
  // calls.
  EXPECT_EQ(file.parent_path(), call_dir);
  EXPECT_EQ(test::read_file(file), "png bytes");
  // The media key is the call key, a dot and the port name as the service sent it: "k1" + "." +
  // "../x". Making the name fit for a file does not change the key.
  EXPECT_EQ(picture->key, "k1.../x");
  EXPECT_EQ(picture->width, 8u);
  EXPECT_FALSE(picture->secs) << "a picture is never probed for a duration";
  EXPECT_EQ(*out.value().at("text").text(), "好");
  EXPECT_FALSE(out.value().count("odd"));
  // A call is listed here while it is open, so that a stop can cancel it, and must be gone once it
  // has ended.
  EXPECT_TRUE(ctl_->calls.empty());

  auto requests = fake_.seen().size();
  auto again = invoke(*host, cloud_call("k1", {{"text", Item::of_text("原文")}}));
  ASSERT_TRUE(again.ok()) << again.error().chain();
  // The stored answer must be equal in full, including the path of the downloaded picture.
  EXPECT_EQ(again.value(), out.value());
  EXPECT_EQ(fake_.seen().size(), requests) << "a cached call sends nothing";
  EXPECT_FALSE(tt::cache::entries(dir_.path() / "cache", "t1", "n1").empty()) << "noted";

  // Inputs and parameters are the same as before; the new key alone makes this a new call.
  auto other = invoke(*host, cloud_call("k2", {{"text", Item::of_text("原文")}}));
  EXPECT_EQ(fake_.seen("POST", "/api/template-calls").size(), 2u) << "another key is a new call";
  (void)other;
}

// Failures of the create request end the call without a poll. While polling, a 404 is final at
// once, but a 502 is taken as a passing fault and tried again until twenty have come in a row. An
// error text from the service is handed on, and an empty one is replaced.
TEST_F(Host, CallFailures) {
  struct Case {
    const char* name;
    Reply create;
    // Left empty where the call must fail before it polls; no poll route is set up then.
    std::optional<Reply> poll;
    std::string error;
    std::size_t polls;
  } cases[] = {
      {"no call in the answer", Reply::json("{}"), std::nullopt, "提交生成失败：没有返回调用", 0},
      {"refused", Reply::json(R"({"error": "余额不足"})", 402), std::nullopt, "余额不足", 0},
      {"failed at once without a text",
       Reply::json(R"({"call": {"id": "c1", "status": "failed", "error": ""}})"), std::nullopt,
       "生成失败", 0},
      {"done without outputs", Reply::json(R"({"call": {"id": "c1", "status": "done"}})"),
       std::nullopt, "没有产出", 0},
      {"gone while polled", Reply::json(R"({"call": {"id": "c1"}})"), Reply::json("{}", 404),
       "查询生成失败（404）", 1},
      {"twenty failed polls in a row", Reply::json(R"({"call": {"id": "c1"}})"),
       Reply::json("{}", 502), "查询生成结果失败，网络不通", 20},
  };
  int n = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own service, so the counted requests start at zero. The session must point
    // to it before the host makes its call.
    FakeService fake;
    service::set_session(fake.url("/"), "tok");
    fake.on("POST", "/api/template-calls", c.create);
    if (c.poll) fake.on("GET", "/api/template-calls/c1", *c.poll);
    auto host = make_host();
    // The keys f0, f1 and so on give each case a call folder of its own.
    auto out = invoke(*host, cloud_call("f" + std::to_string(n++)));
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().chain(), c.error);
    EXPECT_EQ(fake.seen("GET", "/api/template-calls/c1").size(), c.polls);
    EXPECT_TRUE(ctl_->calls.empty());
  }
}

TEST_F(Host, NineteenFailedPollsAreForgivenByOneAnswer) {
  auto host = make_host();
  fake_.on("POST", "/api/template-calls", Reply::json(R"({"call": {"id": "c1"}})"));
  auto route = fake_.on("GET", "/api/template-calls/c1", Reply::json("{}", 503));
  // The count starts at 1 because the route already holds one failure, so this makes 19 in a row,
  // one short of the limit.
  for (int i = 1; i < 19; ++i) route.then(Reply::json("{}", 503));
  route.then(Reply::json(R"({"call": {"id": "c1"}})"));
  for (int i = 0; i < 19; ++i) route.then(Reply::json("{}", 503));
  route.then(Reply::json(
      R"({"call": {"id": "c1", "status": "done", "outputs": {"t": {"kind": "text", "text": "x"}}}})"));
  auto out = invoke(*host, cloud_call("k"));
  ASSERT_TRUE(out.ok()) << out.error().chain();
  // 19 failures, 1 answer, 19 failures and the final answer make 40 polls. Had the answer not
  // reset the count, the call would have ended at the 20th failure, which is poll 21.
  EXPECT_EQ(fake_.seen("GET", "/api/template-calls/c1").size(), 40u);
}

// A link that comes into the cache's way while a call runs (the call folder
// is free when it is submitted): its outputs cannot be kept there, so the
// node fails with the cache's write error, nothing is written where the link
// leads and nothing is noted. Any other failure to write the call's record
// is only logged, and the outputs are handed on.
TEST_F(Host, ACallWhoseRecordMeetsALinkFails) {
  struct Case {
    const char* name;
    const char* part;  // below the cache root, made while the call runs
    bool link;         // a link to an outside folder, else a folder
    bool fails;
  } cases[] = {
      {"a link at the call folder", "flows/t1/calls/k", true, true},
      {"a link at the calls folder", "flows/t1/calls", true, true},
      {"a folder at the record's temporary name", "flows/t1/calls/k/meta.json.tmp", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const fs::path root = dir.path() / "cache";
    const fs::path outside = dir.path() / "outside";
    const fs::path part = root / c.part;
    FakeService fake;
    service::set_session(fake.url("/"), "tok");
    fake.on("POST", "/api/template-calls", Reply::json(R"({"call": {"id": "c1"}})"));
    // The obstacle is put in place inside the poll's answer, because the call is already submitted
    // by then and its result not yet stored.
    fake.on("GET", "/api/template-calls/c1", [&](const FakeService::Seen&) {
      std::error_code ec;
      // symlink_status looks at the link itself and not at where it leads, so a further poll finds
      // the place taken and does not try to make it twice.
      if (fs::symlink_status(part, ec).type() == fs::file_type::not_found) {
        // The outside folder is made in all three cases, since is_empty below throws when the path
        // does not exist.
        fs::create_directories(outside);
        // A link can only be made in a folder that exists, and a part may lie several levels below
        // the root.
        fs::create_directories(part.parent_path());
        if (c.link)
          fs::create_directory_symlink(outside, part);
        else
          fs::create_directories(part);
      }
      return Reply::json(
          R"({"call": {"id": "c1", "status": "done", "outputs": {"t": {"kind": "text", "text": "x"}}}})");
    });
    th::LocalHost host(ctl_, root, no_ffmpeg());
    auto out = invoke(host, cloud_call("k"));
    if (c.fails) {
      ASSERT_FALSE(out.ok());
      // The expected text is taken from the cache's own error, so its wording can change without
      // touching this test.
      EXPECT_EQ(out.error().chain(), tt::cache::link_in_the_way().error().chain());
      EXPECT_TRUE(tt::cache::entries(root, "t1", "n1").empty()) << "a failed node is not noted";
    } else {
      ASSERT_TRUE(out.ok()) << out.error().chain();
      // A folder at the temporary name makes writing the record fail, yet the output still reaches
      // the caller.
      EXPECT_EQ(*out->at("t").text(), "x");
    }
    EXPECT_TRUE(fs::is_empty(outside));
    // The failure comes after the generation was done; it must not lead to a second submission.
    EXPECT_EQ(fake.seen("POST", "/api/template-calls").size(), 1u);
  }
}

TEST_F(Host, StoppingWhilePollingCancelsTheCall) {
  auto host = make_host();
  // The pause is longer than the 2 s allowed below, so the test passes only if a stop breaks into
  // the pause instead of waiting for it to end.
  th::poll_pause = std::chrono::seconds(3);
  // The space in the id shows where it is escaped: the address needs "c%201", while the list of
  // open calls holds "c 1" as it came.
  fake_.on("POST", "/api/template-calls", Reply::json(R"({"call": {"id": "c 1"}})"));
  fake_.on("POST", "/api/template-calls/c%201/cancel", Reply::json("{}"));
  // Kept in a variable so that it outlives the task spawned on the next line.
  auto call = cloud_call("k");
  auto pending = runtime::spawn(host->invoke(call));
  ASSERT_TRUE(fake_.wait_for("POST", "/api/template-calls"));
  // The request reaching the service is not enough: the host learns the id from the answer.
  // Stopping before the id is listed would leave nothing to cancel.
  ASSERT_TRUE(test::wait_for([this] {
    // The host changes the list from another thread while the call runs. After the join below
    // nothing else uses it, so the last check needs no lock.
    std::lock_guard lock(ctl_->calls_mutex);
    return ctl_->calls.count("c 1") == 1;
  }));
  auto stopped_at = std::chrono::steady_clock::now();
  ctl_->stop->store(true);
  auto out = runtime::block_on(pending.join());
  EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, std::chrono::seconds(2));
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().chain(), "已停止");
  auto cancel = fake_.seen("POST", "/api/template-calls/c%201/cancel");
  ASSERT_EQ(cancel.size(), 1u);
  EXPECT_EQ(cancel[0].body, "{}");
  EXPECT_TRUE(ctl_->calls.empty());
}

// A local input is asked for by its digest first and sent only on a 404;
// the same content is not uploaded twice in a run.
TEST_F(Host, UploadsALocalInputOnlyWhenTheServiceLacksIt) {
  auto host = make_host();
  // Two names with the same bytes: the second file must be recognised by its content and not by
  // its path.
  test::write_file(dir_.path() / "a b.png", "picture");
  test::write_file(dir_.path() / "copy.png", "picture");
  std::string digest = kavro_base::crypto::sha256_hex("picture");
  // The first request gets a 404 for the digest, and the second, which carries the bytes, gets the
  // file id.
  fake_.on("PUT", "/api/template-files", Reply::json("{}", 404))
      .then(Reply::json(R"({"file": {"id": "f1"}})"));
  auto media = [&](const char* name) {
    value::Media m;
    m.kind = Kind::image;
    m.loc = value::Local{(dir_.path() / name).string()};
    m.meta = json::Value::object({{"title", "图"}});
    return Item::of_media(m);
  };
  auto wired = runtime::block_on(host->wire_one(media("a b.png")));
  ASSERT_TRUE(wired.ok()) << wired.error().chain();
  // The service is sent the file id, the kind and the meta; the local path does not leave this
  // computer.
  EXPECT_EQ(json::write(wired.value()), R"({"file":"f1","kind":"image","meta":{"title":"图"}})");
  auto again = runtime::block_on(host->wire_one(media("copy.png")));
  ASSERT_TRUE(again.ok());
  auto puts = fake_.seen("PUT", "/api/template-files");
  ASSERT_EQ(puts.size(), 2u) << "the copy with the same content is not sent again";
  // The question and the upload go to the same address. The question has an empty body and carries
  // the name and digest in its query, with the space in the name escaped.
  EXPECT_EQ(puts[0].query, "name=a%20b.png&sha256=" + digest);
  EXPECT_EQ(puts[0].body, "");
  EXPECT_EQ(puts[1].body, "picture");
  EXPECT_EQ(puts[1].header("Content-Type"), "image/png");

  // wire_one takes a member of a group, so a group is refused here even when it is empty. Remote
  // media need a file id, which is the empty first field here; the address alone is not enough.
  // The missing file is checked by the start of its message.
  struct Case {
    const char* name;
    Item item;
    std::string error;
  } failures[] = {
      {"group in a group", Item::of_group({}), "素材组里不能再套素材组"},
      {"remote without a file",
       Item::of_media(
           value::Media{Kind::video, value::Remote{"", "http://x/v.mp4"}, "k", "", {}, {}, {}, {}}),
       "素材位置不对"},
      {"missing file", media("gone.png"), "读取文件失败："},
  };
  for (auto& c : failures) {
    SCOPED_TRACE(c.name);
    auto out = runtime::block_on(host->wire_one(c.item));
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().chain().rfind(c.error, 0), 0u) << out.error().chain();
  }
}

TEST(UploadSize, TheLimitIsFiveHundredMebibytes) {
  test::TempDir dir;
  auto file = dir.path() / "big.mp4";
  // resize_file needs an existing file, so the left side of the comma makes an empty one first.
  // The file is then stretched to exactly the limit, which still passes.
  std::filesystem::resize_file((test::write_file(file, ""), file), th::kMaxUpload);
  EXPECT_TRUE(th::check_size(file).ok());
  std::filesystem::resize_file(file, th::kMaxUpload + 1);
  // The size is rounded up: one byte over 500 MB is told as 501, so the message does not claim
  // that a 500 MB file is over a limit of 500.
  EXPECT_EQ(th::check_size(file).error().chain(), "「big.mp4」有 501 MB，单个文件不能超过 500 MB");
}

// The type decides first, without what follows its semicolon. An unknown or missing type leaves it
// to the address, whose query is cut off and whose ending is put in lower case. An ending that is
// too long or has other signs than letters and digits is not used; the kind then gives mp4, mp3 or
// png.
TEST(OutputNames, ExtensionsByTypeAddressAndKind) {
  struct Case {
    const char* mime;
    const char* url;
    Kind kind;
    const char* ext;
  } cases[] = {
      {"image/jpeg; q=1", "http://h/a", Kind::image, "jpg"},
      {"application/x-odd", "http://h/d/clip.MOV?sig=1", Kind::video, "mov"},
      {"", "http://h/d/clip.toolong", Kind::video, "mp4"},
      {"", "http://h/d/clip.m-4", Kind::audio, "mp3"},
      {"", "http://h/d/noext", Kind::image, "png"},
  };
  for (const auto& c : cases) EXPECT_EQ(th::output_ext(c.mime, c.url, c.kind), c.ext) << c.url;
}

// Generated media are probed when the service gives no duration: a film gets
// its length and size, a sound its length only.
TEST_F(Host, DownloadedOutputsAreProbedWhenTheirLengthIsUnknown) {
  auto film = make_media(dir_.path() / "film.mp4",
                         "-f lavfi -i testsrc=size=64x48:rate=10:duration=1 -pix_fmt yuv420p");
  auto sound = make_media(dir_.path() / "sound.m4a", "-f lavfi -i sine=duration=2");
  fake_.on("GET", "/files/film", Reply::json(test::read_file(film)));
  fake_.on("GET", "/files/sound", Reply::json(test::read_file(sound)));
  // This test needs the real ffmpeg, both to make the files and to let the host read their length.
  auto host = make_host(test::ffmpeg());
  auto folder = tt::cache::call_dir(host->flow(), "k");
  // Takes one output as it would stand in the service's answer and stores it in the call folder.
  // The key is "k." and the name, as for a call with the key "k".
  auto take = [&](std::string spec, std::string name) {
    auto v = MUST(json::parse(spec));
    return runtime::block_on(host->take_output(v, folder, "k." + name, name));
  };
  auto video = take(
      R"({"kind": "video", "url": ")" + fake_.url("/files/film") + R"(", "mime": "video/mp4"})",
      "v");
  ASSERT_TRUE(video.ok()) << video.error().chain();
  const auto* v = (*video.value()).media();
  // A missing length becomes 0, which is outside the tolerance, so the check fails instead of
  // reading an empty optional.
  EXPECT_NEAR(v->secs.value_or(0), 1.0, 0.1);
  EXPECT_EQ(v->width, 64u);
  EXPECT_EQ(v->height, 48u);
  auto audio = take(R"({"kind": "audio", "url": ")" + fake_.url("/files/sound") + R"("})", "a");
  ASSERT_TRUE(audio.ok()) << audio.error().chain();
  const auto* a = (*audio.value()).media();
  EXPECT_NEAR(a->secs.value_or(0), 2.0, 0.1);
  EXPECT_FALSE(a->width) << "a sound has no picture size";
  // The film really lasts 1 s, so 7 can only be the length the service gave.
  auto told =
      take(R"({"kind": "video", "url": ")" + fake_.url("/files/film") + R"(", "secs": 7})", "t");
  EXPECT_EQ((*told.value()).media()->secs, 7.0) << "a given length is not probed";
  // The asset id wins over the address, and the spaces around it are dropped. The media then point
  // to the library and their key is built from the asset id, not from the call.
  auto asset = take(
      R"({"kind": "image", "asset": " a9 ", "url": "http://elsewhere/x.png", "name": "图"})", "s");
  EXPECT_EQ((*asset.value()).media()->loc, value::Loc(value::Asset{"a9"}));
  EXPECT_EQ((*asset.value()).media()->key, "asset:a9");
  EXPECT_FALSE(fs::exists(folder / "s.png")) << "a library asset is not downloaded";
}

// The end node uploads a local film with its query in a fixed order, then
// notes its content description; a library asset is recorded by reference.
TEST_F(Host, EndNodeRecordsResultsInTheLibrary) {
  auto host = make_host();
  test::write_file(dir_.path() / "film.mp4", "film");
  fake_.on("PUT", "/api/template-runs/r1/outputs", Reply::json(R"({"asset": {"id": "a 7"}})"));
  fake_.on("PATCH", "/api/assets/a%207", Reply::json("{}"));
  fake_.on("POST", "/api/template-runs/r1/outputs/existing",
           Reply::json(R"({"asset": {"id": "a8"}})"));
  value::Media m;
  m.kind = Kind::video;
  m.loc = value::Local{(dir_.path() / "film.mp4").string()};
  // The film has a title of its own, but the title wired into the node wins. The content is what
  // the PATCH sends afterwards.
  m.meta = json::Value::object({{"title", "自己的"}, {"content", "讲了什么"}});
  engine::Call call;
  // The node id is the record's key in the library. Its space must be escaped in the query of an
  // upload, "e%201", but stays as it is in the JSON body of a reference.
  call.node = "e 1";
  call.kind = "end";
  call.params = json::Value::object({{"folder", " 作品 "}, {"label", "成片"}});
  call.inputs = {{"items", Item::of_media(m)}, {"title", Item::of_text("接进来的")}};
  auto out = invoke(*host, call);
  ASSERT_TRUE(out.ok()) << out.error().chain();
  EXPECT_EQ(*out.value().at("asset").text(), "a 7");
  auto seen = fake_.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method + " " + seen[0].path, "PUT /api/template-runs/r1/outputs");
  // The folder is trimmed before it is sent, and the file name is made from the title and the
  // film's extension, not from film.mp4 on disk.
  EXPECT_EQ(seen[0].query, "key=e%201&title=" + tt::http::q("接进来的") + "&folder=" +
                               tt::http::q("作品") + "&name=" + tt::http::q("接进来的.mp4"));
  EXPECT_EQ(seen[0].body, "film");
  EXPECT_EQ(seen[0].header("Content-Type"), "video/mp4");
  EXPECT_EQ(seen[1].method + " " + seen[1].path, "PATCH /api/assets/a%207");
  EXPECT_EQ(seen[1].body, R"({"content":"讲了什么"})");

  // The copy keeps the title, folder and node and replaces just the item, so both ways of
  // recording can be compared. No file is sent for a reference, and the asset id is trimmed.
  engine::Call by_ref = call;
  by_ref.inputs["items"] = Item::of_json(json::Value::object({{"asset", " x9 "}}));
  auto ref = invoke(*host, by_ref);
  ASSERT_TRUE(ref.ok()) << ref.error().chain();
  auto existing = fake_.seen("POST", "/api/template-runs/r1/outputs/existing");
  ASSERT_EQ(existing.size(), 1u);
  EXPECT_EQ(existing[0].body, R"({"asset":"x9","folder":"作品","key":"e 1","title":"接进来的"})");
  EXPECT_TRUE(tt::cache::entries(dir_.path() / "cache", "t1", "e 1").empty())
      << "the end node is never noted";

  // An item with an empty asset id gets the same message as a text, since neither leads to
  // something the library can hold.
  struct Case {
    const char* name;
    PortMap inputs;
    std::string error;
  } failures[] = {
      {"nothing wired", {}, "没接成品"},
      {"a text",
       {{"items", Item::of_text("字")}},
       "这种成品存不进素材库：要存文字请用「写文案」的文案"},
      {"an empty asset member",
       {{"items", Item::of_json(json::Value::object({{"asset", ""}}))}},
       "这种成品存不进素材库：要存文字请用「写文案」的文案"},
  };
  for (auto& c : failures) {
    SCOPED_TRACE(c.name);
    engine::Call bad = call;
    bad.inputs = c.inputs;
    auto result = invoke(*host, bad);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().chain(), c.error);
  }
}

// A status of 200 is not enough: without an asset id the record counts as failed. For 413 the host
// has a text of its own, which gives way to an error text from the service when there is one.
TEST(LibraryRecords, AnswersOfTheService) {
  EXPECT_EQ(th::asset_of(200, MUST(json::parse(R"({"asset": {"id": ""}})"))).error().chain(),
            "存进素材库失败：没有返回素材");
  EXPECT_EQ(th::asset_of(413, json::Value()).error().chain(),
            "存进素材库失败：文件太大，单个文件不能超过 500 MB");
  EXPECT_EQ(th::asset_of(413, MUST(json::parse(R"({"error": "太大了"})"))).error().chain(),
            "太大了");
}

// A quarter turn swaps the stored 1920x1080, because the size must be the one a viewer sees. The
// length is given in milliseconds: 1 min 2.5 s is 62500.
TEST(Probe, ReadsLengthSizeRotationAndSound) {
  auto p = ref_media::parse_probe(
      "Input #0, mov,mp4, from 'x.mp4':\n"
      "  Duration: 00:01:02.50, start: 0.000000, bitrate: 10 kb/s\n"
      "  Stream #0:0[0x1](und): Video: h264 (High), yuv420p(tv, bt709, progressive), 1920x1080 "
      "[SAR 1:1 DAR 16:9], 30 fps, 30 tbr\n"
      "    Side data:\n"
      "      displaymatrix: rotation of -90.00 degrees\n"
      "  Stream #0:1[0x2](und): Audio: aac (LC), 44100 Hz, stereo, fltp, 128 kb/s\n");
  EXPECT_EQ(p.duration_ms, 62500u);
  EXPECT_EQ(p.width, 1080u);
  EXPECT_EQ(p.height, 1920u);
  EXPECT_EQ(p.fps, 30.0);
  EXPECT_TRUE(p.has_audio);
  // An ffmpeg that cannot be started gives an error result, not an exception.
  EXPECT_FALSE(ref_media::probe("/nonexistent/ffmpeg", "/tmp/x").ok());
}

}  // namespace
}  // namespace kavro_desktop

namespace kavro_desktop {
namespace {

// Reruns of a flow through the engine and the local host: nothing changed
// makes no call; a changed parameter re-runs that node and the node fed by
// its output, and leaves the others cached.
TEST(HostReruns, OnlyChangedNodesAndTheirDependantsCallAgain) {
  test::TempDir dir;
  FakeService fake;
  service::set_session(fake.url("/"), "tok");
  // The service's answers are made on other threads, and nodes may call at the same time, so the
  // list of kinds needs a lock.
  std::mutex mutex;
  std::vector<std::string> kinds;
  std::string audio_url = fake.url("/files/voice.mp3");
  fake.on("POST", "/api/template-calls", [&](const FakeService::Seen& seen) {
    auto body = MUST(json::parse(seen.body));
    std::string kind = *body["kind"].as_string();
    {
      std::lock_guard lock(mutex);
      kinds.push_back(kind);
    }
    std::string outputs =
        kind == "voice"
            ? R"({"audio": {"kind": "audio", "url": ")" + audio_url + R"(", "secs": 1}})"
        : kind == "highlight" ? R"({"cues": {"kind": "json", "json": {"lines": []}}})"
                              : R"({"text": {"kind": "text", "text": "字"}})";
    return Reply::json(R"({"call": {"id": "c", "status": "done", "outputs": )" + outputs + "}}");
  });
  fake.on("GET", "/files/voice.mp3", Reply::json("sound"));
  // The voice's sound is stored on this computer, so transcribing it takes an upload first; this
  // answer gives it a file id at once.
  fake.on("PUT", "/api/template-files", Reply::json(R"({"file": {"id": "f1"}})"));

  // The text feeds "v" and "h", and the audio of "v" feeds "tr". The speed is a parameter of "v"
  // alone, so changing it must reach "tr" but not "h".
  auto flow = [](std::string speed) {
    return MUST(kavro_template::def::parse_template(R"({"inputs": [{"key": "t", "type": "text"}],
      "nodes": [{"id": "s", "type": "start"},
                {"id": "v", "type": "voice", "params": {"speed": )" +
                                                    speed + R"(}},
                {"id": "h", "type": "highlight"},
                {"id": "tr", "type": "transcribe"}],
      "edges": [[["s", "t"], ["v", "text"]], [["s", "t"], ["h", "text"]],
                [["v", "audio"], ["tr", "media"]]]})"));
  };
  // Each run has a new control and a new host; what carries over is the cache folder and the
  // template id. The function returns the kinds called during this run and clears the list for the
  // next.
  auto run = [&](const kavro_template::def::Template& t, std::string run_id) {
    auto ctl = std::make_shared<tt::RunCtl>();
    ctl->run_id = run_id;
    ctl->template_id = "t1";
    th::LocalHost host(ctl, dir.path() / "cache", no_ffmpeg());
    std::map<std::string, Item> inputs{{"t", Item::of_text("你好")}};
    engine::Sink sink = [](const engine::Event&) {};
    // The seed comes from the run id and so differs between runs. The second run below still makes
    // no call, so the seed is no part of what these nodes are cached by.
    auto outcome = runtime::block_on(engine::run(t, inputs, engine::seed_of(run_id), host, sink));
    EXPECT_TRUE(outcome.failures.empty())
        << (outcome.failures.empty() ? "" : outcome.failures[0].message);
    std::lock_guard lock(mutex);
    auto out = kinds;
    kinds.clear();
    // Nodes that do not depend on each other may call in either order, so the kinds are sorted
    // before they are compared.
    std::sort(out.begin(), out.end());
    return out;
  };
  using Kinds = std::vector<std::string>;
  EXPECT_EQ(run(flow("1"), "r1"), (Kinds{"highlight", "transcribe", "voice"}));
  EXPECT_EQ(run(flow("1"), "r2"), Kinds{}) << "nothing changed: no call";
  // The sound that comes back has the same bytes as before, yet "transcribe" runs again: it
  // follows the key of the voice call and not the content of the file.
  EXPECT_EQ(run(flow("1.2"), "r3"), (Kinds{"transcribe", "voice"}));
}

TEST(HostLock, AStoppedRunGivesUpWaitingForTheRenderLock) {
  test::TempDir dir;
  auto ctl = std::make_shared<tt::RunCtl>();
  ctl->template_id = "t";
  th::LocalHost host(ctl, dir.path(), no_ffmpeg());
  // The test holds the render lock itself, so the host has to queue for it.
  auto held = jobs::render_lock().try_acquire();
  ASSERT_TRUE(held);
  auto waiting = runtime::spawn(host.lock());
  // Waits until the host is really in the queue; otherwise the stop could come before the wait it
  // is meant to end.
  ASSERT_TRUE(test::wait_for([] { return jobs::render_lock().waiting() == 1; }));
  EXPECT_FALSE(waiting.finished()) << "waits while a render holds the lock";
  auto stopped_at = std::chrono::steady_clock::now();
  ctl->stop->store(true);
  auto result = runtime::block_on(waiting.join());
  EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, std::chrono::milliseconds(1500));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().chain(), "已停止");
  // The lock is given back and the stop flag cleared, since the same host is used again below and
  // either would keep its work from starting.
  held.reset();
  ctl->stop->store(false);
  // Work that throws must end as an error result made of the given name and the exception's text.
  // The exception may not escape from the worker thread, and the render lock must be given back on
  // this way out too.
  auto free = runtime::block_on(
      host.blocking("测试", [](const fs::path&, auto) -> kavro_base::Result<PortMap> {
        throw std::runtime_error("boom");
      }));
  EXPECT_FALSE(free.ok());
  EXPECT_EQ(free.error().chain(), "测试线程异常：boom") << "and the lock is free again";
  EXPECT_TRUE(jobs::render_lock().try_acquire());
}

}  // namespace
}  // namespace kavro_desktop
