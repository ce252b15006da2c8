// Bytes between the page and native code, in this process: a 100 MB body
// reaches a command byte for byte, and a command's 100 MB answer and a
// 100 MB answer of the fetch module reach the page byte for byte, while this
// process's memory stays bounded; a frame of another origin and a call
// without the key are refused before any command runs.
#include <gtest/gtest.h>
#include <httplib.h>

#include <asio/post.hpp>
#include <atomic>
#include <fstream>
#include <mutex>
#include <random>

#include "kavro_base/crypto.h"
#include "kavro_base/json.h"
#include "kavro_base/runtime.h"
#include "kavro_desktop/platform/platform.h"
#include "kavro_desktop/service/fetch.h"
#include "support.h"

namespace kavro_desktop {
namespace {

namespace json = kavro_base::json;
namespace fs = std::filesystem;
using test::TempDir;

// The page's script spells the same size out as 100 * 1024 * 1024, so the two must change
// together. It has to stay a multiple of 8 as well, because film_bytes fills the film in whole
// 8-byte words.
constexpr std::size_t kFilmSize = 100 * 1024 * 1024;

// The script awaits its steps one after another and collects the results in out. It sends out with
// the report command even after an exception, so a failed step still ends the run. The message
// listener is set up before the first transfer, because the frame may post its statuses long
// before the script awaits them. Each memory_reset directly precedes the transfer it measures, and
// memory_peak is read before the hash of the result is taken.
constexpr const char* kPage =
    R"(<!doctype html><html><body><iframe src="http://127.0.0.1:PORT/frame"></iframe><script>
const K = window.__KAVRO__;
const hex = (buffer) => Array.from(new Uint8Array(buffer), (b) => b.toString(16).padStart(2, "0")).join("");
const fromFrame = new Promise((resolve) => window.addEventListener("message", (e) => resolve(e.data)));
(async () => {
  const out = {};
  try {
    const bytes = new Uint8Array(100 * 1024 * 1024);
    const words = new Uint32Array(bytes.buffer);
    let x = 2463534242;
    for (let i = 0; i < words.length; i++) { x ^= x << 13; x ^= x >>> 17; x ^= x << 5; words[i] = x >>> 0; }
    out.sent_sha256 = hex(await crypto.subtle.digest("SHA-256", bytes));

    // Page to native: a film's bytes to a command, with its name in a header.
    out.upload_base = await K.invoke("memory_reset");
    out.received = await K.invoke("sink_body", bytes, { headers: { "x-filename": encodeURIComponent("成片 1.mp4") } });
    out.upload_peak = await K.invoke("memory_peak");

    // Two large bodies sent at once: their pieces interleave and stay apart.
    const first = bytes.subarray(0, 9 * 1024 * 1024 + 1), second = bytes.subarray(5, 5 + 13 * 1024 * 1024);
    const [a, b] = await Promise.all([K.invoke("sink_body", first), K.invoke("sink_body", second)]);
    out.pair = [a.size, b.size, a.sha256 === hex(await crypto.subtle.digest("SHA-256", first)),
                b.sha256 === hex(await crypto.subtle.digest("SHA-256", second))];

    // Native to page: a film read through the fetch module.
    out.download_base = await K.invoke("memory_reset");
    const response = await K.http.fetch("http://127.0.0.1:PORT/film");
    const film = await response.arrayBuffer();
    out.download_peak = await K.invoke("memory_peak");
    out.download_size = film.byteLength;
    out.download_sha256 = hex(await crypto.subtle.digest("SHA-256", film));

    // Native to page: a command's answers of bytes, around the size of the
    // pieces a long answer goes in, and a whole film.
    out.answers = [];
    for (const size of [4 * 1024 * 1024, 4 * 1024 * 1024 + 1, 9 * 1024 * 1024 + 3, 100 * 1024 * 1024]) {
      const answer = await K.invoke("answer_film", new TextEncoder().encode(String(size)));
      out.answers.push([answer.byteLength, hex(await crypto.subtle.digest("SHA-256", answer))]);
    }

    // A request body of the fetch module, larger than what stays in memory.
    const part = bytes.subarray(7, 7 + 10 * 1024 * 1024 + 3);
    out.part_sha256 = hex(await crypto.subtle.digest("SHA-256", part));
    const posted = await K.http.fetch("http://127.0.0.1:PORT/upload", { method: "POST", body: part });
    out.posted = await posted.text();

    out.small = await K.invoke("sink_body", new Uint8Array([0, 1, 2, 255]));
    out.empty = await K.invoke("sink_body", new Uint8Array(0));
    out.error = await K.invoke("refuse_body", new Uint8Array([1])).then(() => "resolved", (e) => e);
    out.json_call_gets_no_bytes = await K.invoke("answer_bytes").then(() => "resolved", (e) => e);

    // The page's own request without the key.
    out.keyless = await fetch("ipc://localhost/call?k=0123456789abcdef&t=cmd&n=sink_body&b=1",
                              { method: "POST", body: new Uint8Array(10) }).then((r) => r.status, () => "refused");
    out.frame = await fromFrame;
  } catch (e) {
    out.exception = String((e && e.stack) || e);
  }
  await K.invoke("report", out);
})();
</script></body></html>)";

// A page of another origin inside the main page: it posts to the bridge's
// scheme as the main page would, with a key of its own: a call, a piece of a
// body, and a request for the rest of an answer.
constexpr const char* kFrame = R"(<!doctype html><script>
const call = "ipc://localhost/call?k=0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const post = (query, body) =>
  fetch(call + query, { method: "POST", body }).then((r) => r.status, () => "refused");
Promise.all([post("&t=cmd&n=sink_body&b=1", new Uint8Array(1000)),
             post("&t=part&u=abc&b=1", new Uint8Array(1000)),
             post("&t=more&u=abc")])
  .then((statuses) => parent.postMessage(statuses, "*"));
</script>)";

// The fixed seed gives the same film on every run. The loop makes 104857600 / 8 = 13107200 draws,
// and since the size divides evenly the last memcpy ends exactly at the end of the string.
std::string film_bytes() {
  std::string film(kFilmSize, '\0');
  std::mt19937_64 random(7);
  for (std::size_t i = 0; i < film.size(); i += 8) {
    std::uint64_t value = random();
    std::memcpy(film.data() + i, &value, 8);
  }
  return film;
}

// Reads one number in KiB from this process's status file. The field is passed with its colon, so
// for "VmRSS:" the number is parsed from position 7, after the separator; stoull skips further
// blanks and stops before the unit. A field that is not found gives 0, which the test rejects for
// the base values.
std::uint64_t status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(field, 0) == 0) return std::stoull(line.substr(std::strlen(field) + 1));
  return 0;
}

// What the command handler and the test share: command is a free function without captures, so it
// reaches this state through g_harness.
struct Harness {
  test::PageReport report;
  // Goes up as soon as sink_body is entered, before the body is looked at, so a refused request
  // that got as far as the handler would show in the count.
  std::atomic<int> sink_calls{0};
  // Not owned: it points at the test's local film and is set before the page runs, because
  // answer_film reads through it.
  const std::string* film = nullptr;
};
Harness g_harness;

// Plays the program's side for the page. Each branch answers through the responder, and only
// sink_body does so later, from a pool thread.
void command(platform::Invocation call, platform::Responder responder) {
  if (call.command == "sink_body") {
    ++g_harness.sink_calls;
    // An empty body must still count as a body here: the page sends one of 0 bytes and expects a
    // size of 0, not this rejection.
    if (!call.body) return responder.reject("no body");
    std::string filename;
    // The value is kept as it came, still percent-encoded, and the test compares it in that form.
    for (auto& [name, value] : call.headers)
      if (name == "x-filename") filename = value;
    // Hashing 100 MB would hold up the calling thread, so it goes to the pool. The job captures
    // the body, the name and the responder by value, since call is gone once this function
    // returns.
    asio::post(kavro_base::runtime::pool(), [body = *call.body, filename, responder] {
      // A body held in a file is hashed from that file, which avoids loading the film into a
      // string and raising the very peak that the test measures.
      std::string sha = body.file() ? MUST(kavro_base::crypto::sha256_file_hex(*body.file()))
                                    : kavro_base::crypto::sha256_hex(*body.bytes());
      responder.resolve(json::write(json::Value::object(
          {{"size", body.size()}, {"sha256", sha}, {"in_file", body.file() != nullptr},
           {"filename", filename}})));
    });
  } else if (call.command == "refuse_body") {
    responder.reject("保存失败：磁盘已满");
  } else if (call.command == "answer_film") {
    // The first bytes of the film, as many as the body asks for.
    std::size_t size = std::stoull(MUST(call.body->read_all()));
    // The size arrives as decimal text in the body, for example 4194305, and selects that many
    // bytes from the start of the film. The test hashes the same prefixes for comparison.
    responder.resolve_bytes(g_harness.film->substr(0, size));
  } else if (call.command == "answer_bytes") {
    // The page invokes this without a body, so the call does not come on the byte transport and
    // this answer reaches the page as a rejection, whose text the test checks.
    responder.resolve_bytes("abc");
  } else if (call.command == "memory_reset") {
    // Starts a new peak at the present size.
    std::ofstream("/proc/self/clear_refs") << "5";
    // The temporary stream above is closed at the end of its statement, so the reset has reached
    // the kernel before the size is read. The base thus belongs to the new peak.
    responder.resolve(std::to_string(status_kib("VmRSS:")));
  } else if (call.command == "memory_peak") {
    responder.resolve(std::to_string(status_kib("VmHWM:")));
  } else if (call.command == "report") {
    g_harness.report.take(call, responder);
  } else {
    responder.reject("unknown command " + call.command);
  }
}

// The film and the server come first, because the page needs the server's port. run_bridge_page
// then runs the page until it has reported, and all the checks work on that one report and on the
// counters left in g_harness. The film is declared before the server, so it outlives the handlers
// that refer to it.
TEST(ByteTransport, HundredMegabytesEachWayAndRefusals) {
  TempDir home;
  test::use_home(home.path());
  const std::string film = film_bytes();
  const std::string film_sha = kavro_base::crypto::sha256_hex(film);
  g_harness.film = &film;
  test::ReportServer server([&](httplib::Server& s) {
    s.Get("/frame", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(kFrame, "text/html");
    });
    s.Get("/film", [&film](const httplib::Request&, httplib::Response& res) {
      // The provider is called again with a growing offset until the whole size is sent. At 65536
      // bytes at most for each call, the film takes 1600 writes.
      res.set_content_provider(film.size(), "application/octet-stream",
                               [&film](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                 sink.write(film.data() + offset, std::min<std::size_t>(length, 65536));
                                 return true;
                               });
    });
    s.Post("/upload", [](const httplib::Request& req, httplib::Response& res) {
      // The answer is the hash, a blank and the size, the same form the test builds from
      // part_sha256 further down.
      res.set_content(kavro_base::crypto::sha256_hex(req.body) + " " + std::to_string(req.body.size()),
                      "text/plain");
    });
  });
  std::string page = test::with_port(kPage, server.port());
  fs::path data = home.path() / "data" / "app.kavro.desktop";
  test::install_page(data, page);

  platform::Builder builder;
  builder.command_handler = command;
  builder.modules.emplace_back("http", fetch::module({"http://127.0.0.1:*"}));
  // The policy must let the page connect to ipc:, or its keyless request would fail in the web
  // view and count as refused without ever reaching the bridge. It must also let the loopback
  // frame load, since the script waits for that frame's message.
  ASSERT_EQ(test::run_bridge_page(
                data, std::move(builder),
                "default-src 'self' 'unsafe-inline'; connect-src 'self' ipc:; frame-src http://127.0.0.1:*"),
            0)
      << "the page did not report";

  auto report = MUST(json::parse(g_harness.report.text()));
  // Stops here when the script threw, because the steps after the exception left no values to
  // check.
  ASSERT_TRUE(report["exception"].is_null()) << g_harness.report.text().substr(0, 600);

  // Byte for byte both ways.
  const auto& received = report["received"];
  EXPECT_EQ(received["size"].as_u64(), kFilmSize);
  EXPECT_EQ(*received["sha256"].as_string(), *report["sent_sha256"].as_string());
  EXPECT_EQ(received["in_file"].as_bool(), true);
  EXPECT_EQ(*received["filename"].as_string(), "%E6%88%90%E7%89%87%201.mp4");
  // The sizes are 9 * 1024 * 1024 + 1 and 13 * 1024 * 1024. The second view starts 5 bytes into
  // the buffer, so its hash matches only if the view's own range was sent and not the buffer from
  // its start.
  EXPECT_EQ(json::write(report["pair"]), "[9437185,13631488,true,true]");
  std::string answers = "[";
  // Builds the expected JSON text in the order of the page's own loop, so both lists of sizes must
  // stay alike. The length test puts a comma before each entry but the first.
  for (std::size_t size : {4u << 20, (4u << 20) + 1, (9u << 20) + 3, 100u << 20})
    answers += (answers.size() > 1 ? ",[" : "[") + std::to_string(size) + ",\"" +
               kavro_base::crypto::sha256_hex(film.substr(0, size)) + "\"]";
  EXPECT_EQ(json::write(report["answers"]), answers + "]");
  EXPECT_EQ(report["download_size"].as_u64(), kFilmSize);
  EXPECT_EQ(*report["download_sha256"].as_string(), film_sha);
  EXPECT_EQ(*report["posted"].as_string(),
            *report["part_sha256"].as_string() + " " + std::to_string(10 * 1024 * 1024 + 3));

  // Small and empty bodies stay in memory; errors keep their text.
  EXPECT_EQ(report["small"]["size"].as_u64(), 4u);
  // The length is given because the first byte is zero and would otherwise end the string at once.
  EXPECT_EQ(*report["small"]["sha256"].as_string(),
            kavro_base::crypto::sha256_hex(std::string("\x00\x01\x02\xff", 4)));
  EXPECT_EQ(report["small"]["in_file"].as_bool(), false);
  EXPECT_EQ(report["empty"]["size"].as_u64(), 0u);
  EXPECT_EQ(*report["error"].as_string(), "保存失败：磁盘已满");
  EXPECT_EQ(*report["json_call_gets_no_bytes"].as_string(),
            "this call cannot receive bytes: it did not come on the byte transport");

  // Peak memory of this process (the program's side of the transfer) grows
  // by less than three times the body in each direction.
  for (const char* way : {"upload", "download"}) {
    // A missing value becomes 0, and the check on base below turns that into a failure.
    auto base = report[std::string(way) + "_base"].as_u64().value_or(0);
    auto peak = report[std::string(way) + "_peak"].as_u64().value_or(0);
    std::printf("%s: RSS %llu KiB before, peak %llu KiB\n", way,
                static_cast<unsigned long long>(base), static_cast<unsigned long long>(peak));
    ASSERT_GT(base, 0u) << way;
    // The values are in KiB and the limit is in bytes: 3 * 104857600 bytes is 307200 KiB of
    // growth. The subtraction is unsigned, so a missing peak of 0 wraps to a huge number and fails
    // too.
    EXPECT_LT((peak - base) * 1024, 3 * kFilmSize) << way;
  }

  // Refused before the body is read: the command ran for the page's own
  // calls only.
  auto refused = [](const json::Value& r) {
    // The page records a status when its fetch got an answer and the word "refused" when the fetch
    // itself failed. Either one counts as a refusal.
    return r.as_u64() == 403u || (r.as_string() && *r.as_string() == "refused");
  };
  EXPECT_TRUE(refused(report["keyless"]));
  // An assertion, since the loop below dereferences the array. The three entries are the frame's
  // call, its piece of a body and its request for the rest of an answer.
  ASSERT_EQ(report["frame"].as_array() ? report["frame"].as_array()->size() : 0u, 3u);
  for (const auto& r : *report["frame"].as_array()) EXPECT_TRUE(refused(r)) << json::write(r);
  // The five are the film, the two bodies sent at once, the small one and the empty one.
  EXPECT_EQ(g_harness.sink_calls.load(), 5);
  // No body is left behind in the cache folder.
  std::error_code ec;
  // A folder that was never created sets ec, which is accepted as well; otherwise the iterator
  // must already be at its end.
  auto left = fs::directory_iterator(home.path() / "cache" / "app.kavro.desktop" / "bridge-bodies", ec);
  EXPECT_TRUE(ec || left == fs::directory_iterator());
}

}  // namespace
}  // namespace kavro_desktop
