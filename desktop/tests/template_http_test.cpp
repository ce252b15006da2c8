// The template runtime's service client against a fake service on
// loopback: session choice, body kinds, the refused-token retry, percent
// encoding and downloads into the cache through a temporary file.
#include "kavro_desktop/template/http.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "kavro_base/runtime.h"
#include "kavro_desktop/service/session.h"
#include "kavro_test/fake_service.h"
#include "support.h"

namespace kavro_desktop {
namespace {

namespace json = kavro_base::json;
namespace runtime = kavro_base::runtime;
namespace th = template_::http;
namespace fs = std::filesystem;
using kavro_test::FakeService;

// Gives an assertion something to print in both directions: the status if the request went
// through, the whole error chain if it did not.
std::string error_of(const kavro_base::Result<service::Answer>& r) {
  return r.ok() ? "(answered " + std::to_string(r.value().status) + ")" : r.error().chain();
}

// The second half of a picked pair tells where the session came from: true for the one set through
// service::set_session, false for the slot's own copy. Both halves are checked at each step, since
// the slot is rewritten along the way.
TEST(TemplateHttp, PicksTheRenderNodeSessionFirstAndRefreshesTheSlot) {
  th::SessionSlot slot;
  // A null slot and an empty one are both allowed and give no session. This holds while no session
  // is set through service::set_session, because pick_session finds that one without being handed
  // it.
  EXPECT_FALSE(th::pick_session(nullptr));
  EXPECT_FALSE(th::pick_session(&slot));

  slot.session = service::Session{"http://run", "run-token"};
  auto own = th::pick_session(&slot);
  ASSERT_TRUE(own);
  EXPECT_EQ(own->first, (service::Session{"http://run", "run-token"}));
  EXPECT_FALSE(own->second);

  service::set_session("http://node", "node-token");
  auto node = th::pick_session(&slot);
  ASSERT_TRUE(node);
  EXPECT_EQ(node->first, (service::Session{"http://node", "node-token"}));
  EXPECT_TRUE(node->second);
  // Picking has a side effect on the slot: run-token is overwritten by node-token. The sign-out
  // step below depends on it, as it expects node-token back and not the token the slot began with.
  EXPECT_EQ(slot.session, (service::Session{"http://node", "node-token"}));
  EXPECT_TRUE(th::pick_session(nullptr));

  // After a sign-out the run keeps working with the token it last saw.
  service::set_session(std::nullopt, std::nullopt);
  auto kept = th::pick_session(&slot);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->first.token, "node-token");
  EXPECT_FALSE(kept->second);
}

// Sends an empty, a file and a JSON body first, then reads back what the fake service received, so
// that headers and bytes are checked as they arrived.
TEST(TemplateHttp, SendsEachBodyKind) {
  FakeService fake;
  fake.on("POST", "/api/template-runs/r%201/cancel", FakeService::Reply::json("", 204));
  fake.on("PUT", "/api/assets/upload", FakeService::Reply::json(R"({"id":"a1"})"));
  fake.on("POST", "/api/templates/t/runs", FakeService::Reply::json(R"({"run_id":"r"})", 201));
  // The base address ends in a slash here and each request path starts with one, so joining the
  // two is covered as well.
  service::set_session(fake.url("/"), "tok");
  test::TempDir dir;
  std::string content;
  // Multiplying by 13 runs through the 256 byte values before repeating, zero bytes included, so a
  // body cut at a zero or altered as text would show. The 3 MiB come to 3145728 bytes, and i * 13
  // stays well inside an int.
  for (int i = 0; i < 3 * 1024 * 1024; ++i) content += static_cast<char>(i * 13);
  test::write_file(dir.path() / "clip.mp4", content);

  auto none = runtime::block_on(
      th::request(nullptr, "POST", "/api/template-runs/" + th::q("r 1") + "/cancel?force=1",
                  th::Body{th::Body::None{}}));
  ASSERT_TRUE(none.ok()) << error_of(none);
  EXPECT_EQ(none.value().status, 204);
  // An answer without content becomes a null JSON value, not a parse error.
  EXPECT_TRUE(none.value().body.is_null());

  auto file = runtime::block_on(
      th::request(nullptr, "PUT", "/api/assets/upload",
                  th::Body{th::Body::File{dir.path() / "clip.mp4", "video/mp4"}}));
  ASSERT_TRUE(file.ok()) << error_of(file);
  EXPECT_EQ(json::write(file.value().body), R"({"id":"a1"})");

  auto body = json::Value::object({{"inputs", json::Value::object({{"n", 1}})}});
  auto made = runtime::block_on(
      th::request(nullptr, "POST", "/api/templates/t/runs", th::Body{th::Body::Json{body}}));
  ASSERT_TRUE(made.ok()) << error_of(made);
  EXPECT_EQ(made.value().status, 201);

  auto cancel = fake.seen("POST", "/api/template-runs/r%201/cancel");
  ASSERT_EQ(cancel.size(), 1u);
  // The fake service files a request under its path alone, still in escaped form; the query string
  // is kept apart from it.
  EXPECT_EQ(cancel[0].query, "force=1");
  EXPECT_EQ(cancel[0].header("Authorization"), "Bearer tok");
  EXPECT_FALSE(cancel[0].has_header("Content-Type"));
  EXPECT_EQ(cancel[0].body, "");

  auto upload = fake.seen("PUT", "/api/assets/upload");
  ASSERT_EQ(upload.size(), 1u);
  EXPECT_EQ(upload[0].header("Content-Type"), "video/mp4");
  EXPECT_EQ(upload[0].header("Content-Length"), std::to_string(content.size()));
  // Compared inside EXPECT_TRUE on purpose: EXPECT_EQ would print both 3 MiB strings on a
  // mismatch.
  EXPECT_TRUE(upload[0].body == content) << "uploaded bytes differ";

  auto runs = fake.seen("POST", "/api/templates/t/runs");
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].header("Content-Type"), "application/json");
  EXPECT_EQ(runs[0].body, R"({"inputs":{"n":1}})");
}

// Covers failures found before anything is sent, then one in the connection itself. Texts are
// compared by their beginning, since what follows may hold a path or a system message.
TEST(TemplateHttp, FailureTexts) {
  FakeService fake;
  test::TempDir dir;
  struct Case {
    const char* name;
    bool session;
    th::Body body;
    std::string starts_with;
  };
  const Case cases[] = {
      {"no session anywhere", false, th::Body{th::Body::None{}}, "未登录"},
      {"file that does not exist", true,
       th::Body{th::Body::File{dir.path() / "missing.mp4", "video/mp4"}}, "找不到文件："},
      {"a folder in place of the file", true, th::Body{th::Body::File{dir.path(), "video/mp4"}},
       "找不到文件："},
  };
  for (const auto& c : cases) {
    // The session outlives a single request, so each case sets or clears it explicitly and does
    // not inherit the previous one.
    if (c.session)
      service::set_session(fake.url(), "tok");
    else
      service::set_session(std::nullopt, std::nullopt);
    auto r = runtime::block_on(th::request(nullptr, "PUT", "/api/assets/upload", c.body));
    ASSERT_FALSE(r.ok()) << c.name;
    // Searching backwards from position 0 can match only at the very start, so a result of 0 means
    // "starts with".
    EXPECT_EQ(r.error().chain().rfind(c.starts_with, 0), 0u) << c.name << ": " << r.error().chain();
  }
  // Nothing was sent for any of them.
  EXPECT_TRUE(fake.seen().empty());

  // A transport failure, and the slot refreshed although the request failed.
  int closed_port = 0;
  {
    // Opened just to obtain a port number. When the block ends the service is gone, so the request
    // below has a port with no listener behind it.
    FakeService gone;
    closed_port = gone.port();
  }
  th::SessionSlot slot;
  slot.session = service::Session{"http://old", "old"};
  service::set_session("http://127.0.0.1:" + std::to_string(closed_port), "fresh");
  auto r = runtime::block_on(th::request(&slot, "GET", "/api/x", th::Body{th::Body::None{}}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().chain().rfind("网络请求失败：", 0), 0u) << r.error().chain();
  // The slot went from "old" to "fresh" although no answer came, so the session is written back
  // when it is picked, not after a success.
  EXPECT_EQ(slot.session->token, "fresh");
}

// The same refusal is met twice, first with the slot's own session and then with the one from
// service::set_session. Just the second is worth waiting for, as a new token can be handed over
// there.
TEST(TemplateHttp, RefusedTokenIsRetriedOnlyOnTheRenderNodesSession) {
  FakeService fake;
  fake.on("GET", "/api/template-runs/claim",
          FakeService::Reply::json(R"({"error":"expired"})", 401))
      .then(FakeService::Reply::json(R"({"run":null})"));

  // The run's own copy (the node has none): the 401 comes back at once.
  th::SessionSlot slot;
  slot.session = service::Session{fake.url(), "run-token"};
  auto own = runtime::block_on(
      th::request(&slot, "GET", "/api/template-runs/claim", th::Body{th::Body::None{}}));
  ASSERT_TRUE(own.ok()) << error_of(own);
  EXPECT_EQ(own.value().status, 401);
  EXPECT_EQ(fake.seen().size(), 1u);

  // The node's session: a new token handed over meanwhile is used.
  fake.on("GET", "/api/template-runs/claim",
          FakeService::Reply::json(R"({"error":"expired"})", 401))
      .then(FakeService::Reply::json(R"({"run":null})"));
  service::set_session(fake.url(), "old");
  // The new token has to come from another thread, because block_on holds this one until the
  // request finishes.
  std::thread front_end([&] {
    // The count includes the request already made with run-token, so 2 stands for the first
    // attempt with "old".
    fake.wait_for("GET", "/api/template-runs/claim", 2);
    // The pause gives the 401 time to travel back, so that the token changes while the request is
    // already dealing with the refusal.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    service::set_session(fake.url(), "new");
  });
  auto node = runtime::block_on(
      th::request(&slot, "GET", "/api/template-runs/claim", th::Body{th::Body::None{}}));
  // Joined before the first assertion: a failing ASSERT returns from the test, and destroying a
  // thread that is still joinable ends the process.
  front_end.join();
  ASSERT_TRUE(node.ok()) << error_of(node);
  EXPECT_EQ(node.value().status, 200);
  auto seen = fake.seen("GET", "/api/template-runs/claim");
  // Three requests in order: run-token from the first half, then "old" and its repeat with "new".
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1].header("Authorization"), "Bearer old");
  EXPECT_EQ(seen[2].header("Authorization"), "Bearer new");
  EXPECT_EQ(slot.session->token, "new");
}

TEST(TemplateHttp, PercentEncoding) {
  struct Case {
    std::string text, expected;
  };
  // Letters, digits and "-._~" pass unchanged; other bytes become % and two upper-case hex digits.
  // Encoding works on UTF-8 bytes, so one Chinese character yields three escapes. The slash is
  // escaped too, which keeps an id within a single path segment.
  const Case cases[] = {
      {"a b/c", "a%20b%2Fc"},
      {"AZaz09-._~", "AZaz09-._~"},
      {"字", "%E5%AD%97"},
      {"?&=#%+", "%3F%26%3D%23%25%2B"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(th::q(c.text), c.expected) << c.text;
}

// Reads the highest resident memory the process has reached so far, in kB. Returns 0 if the file
// or the line is not there.
long peak_rss_kb() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

TEST(TemplateDownload, TwoHundredMegabytesWithBoundedMemory) {
  constexpr std::uint64_t kSize = 200ull * 1024 * 1024;
  FakeService fake;
  fake.on("GET", "/files/film.mp4", FakeService::Reply::bytes(kSize));
  service::set_session(fake.url(), "tok");
  test::TempDir dir;
  auto target = dir.path() / "cache" / "call" / "film.mp4";
  // The peak never falls, so growth has to be measured against a reading taken right before the
  // download.
  long before = peak_rss_kb();
  auto done =
      runtime::block_on(th::download(fake.url("/files/film.mp4?sig=abc"), target, dir.path()));
  long growth_mb = (peak_rss_kb() - before) / 1024;
  ASSERT_TRUE(done.ok()) << done.error().chain();
  // Holding the 200 MB body in memory would go far beyond this limit, so the data must reach the
  // disk piece by piece.
  EXPECT_LT(growth_mb, 48) << "peak memory grew by " << growth_mb << " MB";
  ASSERT_EQ(fs::file_size(target), kSize);
  // The temporary file sits beside the target with its extension replaced, and is gone once the
  // download has succeeded.
  EXPECT_FALSE(fs::exists(dir.path() / "cache" / "call" / "film.part"));
  std::ifstream in(target, std::ios::binary);
  std::string piece(4096, '\0');
  // Samples the start, an offset that is not a multiple of 4096 (69905066), and the last 4096
  // bytes, which end exactly at the end of the file.
  for (std::uint64_t at : {std::uint64_t{0}, kSize / 3, kSize - 4096}) {
    in.seekg(static_cast<std::streamoff>(at));
    in.read(piece.data(), 4096);
    for (std::size_t i = 0; i < 4096; ++i)
      ASSERT_EQ(piece[i], FakeService::pattern(at + i)) << "byte " << at + i;
  }
  // A download carries no credentials.
  auto seen = fake.seen("GET", "/files/film.mp4");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_FALSE(seen[0].has_header("Authorization"));
}

TEST(TemplateDownload, FailuresLeaveTheTargetAsItWas) {
  FakeService fake;
  FakeService::Reply broken = FakeService::Reply::bytes(4 * 1024 * 1024);
  // Breaks off after 1 MiB of 4 MiB, so some data has already arrived when the failure occurs.
  broken.break_after = 1024 * 1024;
  fake.on("GET", "/missing", FakeService::Reply::json("nope", 404));
  fake.on("GET", "/broken", broken);
  FakeService::Reply to_file;
  to_file.status = 302;
  to_file.headers = {{"Location", "file:///etc/passwd"}};
  fake.on("GET", "/to-file", to_file);
  test::TempDir dir;
  // A plain file in the place of a parent folder makes creating the cache folder fail.
  test::write_file(dir.path() / "blocker", "a file where a folder should be");

  struct Case {
    const char* name;
    std::string url;
    fs::path target;
    std::string starts_with;
    bool part_left;  // the temporary file stays after the failure
    fs::path part;
  };
  // The part name replaces an extension (clip.mp4 gives clip.part) or adds one where there is none
  // (out gives out.part). It is left behind just in the cases that break off midway; a 404 or a
  // refused address ends without one.
  const Case cases[] = {
      {"answer 404", fake.url("/missing"), dir.path() / "a" / "clip.mp4", "下载产出失败（404）",
       false, dir.path() / "a" / "clip.part"},
      {"breaks off midway", fake.url("/broken"), dir.path() / "b" / "clip.mp4", "下载产出失败：",
       true, dir.path() / "b" / "clip.part"},
      {"breaks off, target without extension", fake.url("/broken"), dir.path() / "c" / "out",
       "下载产出失败：", true, dir.path() / "c" / "out.part"},
      {"folder cannot be made", fake.url("/broken"), dir.path() / "blocker" / "x.mp4",
       "创建缓存目录失败：", false, dir.path() / "blocker" / "x.part"},
      {"not a web address", "file:///etc/passwd", dir.path() / "d" / "p.txt",
       "下载产出失败：refused address (only http and https)", false, dir.path() / "d" / "p.part"},
      {"redirect to a file", fake.url("/to-file"), dir.path() / "e" / "p.txt",
       "下载产出失败：redirect refused (only http and https)", false, dir.path() / "e" / "p.part"},
  };
  for (const auto& c : cases) {
    // Nothing can be written below "blocker", so that case has no earlier version to compare.
    bool had_target = c.target.parent_path().filename() != "blocker";
    if (had_target) test::write_file(c.target, "previous version");
    auto r = runtime::block_on(th::download(c.url, c.target, dir.path()));
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().chain().rfind(c.starts_with, 0), 0u) << c.name << ": " << r.error().chain();
    if (had_target) {
      EXPECT_EQ(test::read_file(c.target), "previous version") << c.name;
    }
    EXPECT_EQ(fs::exists(c.part), c.part_left) << c.name;
  }
}

}  // namespace
}  // namespace kavro_desktop
