// The HTTP-fetch module: the allow-list, and a page in a web view reading a
// large streamed response from a loopback server.
#include "kavro_desktop/service/fetch.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <fstream>
#include <mutex>

#include "kavro_base/json.h"
#include "kavro_desktop/shell/config.h"
#include "support.h"

namespace kavro_desktop {
namespace {

namespace json = kavro_base::json;
namespace fs = std::filesystem;

// The list comes from build_app_context, the same source the page test below uses, so a change to
// the configured patterns shows up here as a changed answer.
TEST(FetchAllowList, ConfiguredPatterns) {
  auto context = MUST(config::build_app_context({}));
  struct Case {
    const char* url;
    bool allowed;
  };
  const Case cases[] = {
      {"https://api.example.com/x", true},   {"https://api.example.com:8443/x", true},
      {"http://127.0.0.1:18000/api", true},  {"http://127.0.0.1/api", true},
      {"http://localhost:5173/", true},      {"HTTP://LOCALHOST:1/", true},
      {"http://example.com/", false},        {"http://192.168.1.20:18000/", false},
      {"http://10.0.0.1/", false},           {"http://localhost.evil.com/", false},
      {"http://127.0.0.1.nip.io/", false},   {"http://user@evil.com/", false},
      {"http://localhost@evil.com/", false}, {"ftp://localhost/", false},
      {"file:///etc/passwd", false},         {"not a url", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(fetch::allowed(c.url, context.http_allow), c.allowed) << c.url;
}

// 52,428,800 bytes, a multiple of both 256 and the 256 KiB piece size, so the pattern of byte_at
// ends on a full cycle and the body divides into 200 full pieces.
constexpr std::size_t kBig = 50u * 1024 * 1024;

// The content of the big and chunked bodies as a function of the offset, so server and checks
// agree without storing a copy. Offsets 0, 1 and 2 give 3, 10 and 17, and offset 37 wraps to 6. As
// 7 is odd, 256 offsets in a row give each byte value once.
unsigned char byte_at(std::size_t i) {
  return static_cast<unsigned char>((i * 7 + 3) & 255);
}

// VmHWM is the highest resident size this process has reached, in kB. It keeps a peak that has
// already passed, so the difference of two readings shows a short spike that a reading of the
// current size would miss.
long peak_rss_kb() {
  std::ifstream in("/proc/self/status");
  // The number starts after the 6 characters of "VmHWM:"; atol skips the blanks before it and
  // stops at the unit.
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

// PORT is a placeholder that the test replaces before installing the page. Refused fetches are
// turned into strings on the spot, so they don't jump to the catch and skip the later steps.
// "report" is sent after the catch, so a failed script still ends the run.
constexpr const char* kPage = R"(<!doctype html><html><body><script>
const K = window.__KAVRO__;
(async () => {
  const out = {};
  try {
    // Warm up the whole path with a small answer first, then mark the peak.
    await (await K.http.fetch("http://127.0.0.1:PORT/echo")).text();
    await K.invoke("mark");
    const r = await K.http.fetch("http://127.0.0.1:PORT/big");
    out.status = r.status;
    out.type = r.headers.get("content-type");
    const reader = r.body.getReader();
    let bytes = 0, sum = 0;
    for (;;) {
      const { done, value } = await reader.read();
      if (done) break;
      bytes += value.length;
      for (let i = 0; i < value.length; i++) sum = (sum + value[i]) >>> 0;
    }
    out.bytes = bytes;
    out.sum = sum;
    await K.invoke("mark_end");
    const posted = await K.http.fetch("http://127.0.0.1:PORT/echo", { method: "POST", body: "hello 你好", headers: { "x-test": "yes" } });
    out.posted = posted.status + " " + (await posted.text());
    out.lan = await K.http.fetch("http://192.168.1.20:18000/x").then(() => "resolved", (e) => String(e));
    out.public_http = await K.http.fetch("http://example.com/").then(() => "resolved", (e) => String(e));
    out.redirect_to_lan = await K.http.fetch("http://127.0.0.1:PORT/to-lan").then(() => "resolved", (e) => String(e));
    const redirected = await K.http.fetch("http://127.0.0.1:PORT/to-echo");
    out.redirected = redirected.status + " " + redirected.url;
    const missing = await K.http.fetch("http://127.0.0.1:PORT/missing");
    out.missing = missing.status + " " + (await missing.text());

    // Whole-body readers: a body of unknown length, JSON, a blob with its
    // type, and a second read of a used body.
    const chunked = await K.http.fetch("http://127.0.0.1:PORT/chunked");
    const whole = new Uint8Array(await chunked.arrayBuffer());
    let wholeSum = 0;
    for (let i = 0; i < whole.length; i++) wholeSum = (wholeSum + whole[i] * ((i % 5) + 1)) >>> 0;
    out.chunked = [whole.length, wholeSum, chunked.bodyUsed];
    out.again = await chunked.text().then(() => "resolved", (e) => e.constructor.name);
    out.json = await (await K.http.fetch("http://127.0.0.1:PORT/json")).json();
    const blob = await (await K.http.fetch("http://127.0.0.1:PORT/json")).blob();
    out.blob = [blob.type, blob.size, await blob.text()];
    out.empty = (await (await K.http.fetch("http://127.0.0.1:PORT/empty")).arrayBuffer()).byteLength;
  } catch (e) {
    out.exception = String(e);
  }
  await K.invoke("report", out);
})();
</script></body></html>)";

// The page collects its results in one object and sends it with "report", which ends the main
// loop; the checks run only after that, on the parsed report.
TEST(FetchModule, StreamsFiftyMegabytesToAPageAndRefusesOtherAddresses) {
  httplib::Server server;
  server.Get("/big", [](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(kBig, "application/octet-stream",
                             [](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                               // A piece holds at most 256 KiB, whatever length is asked for, and
                               // is filled from offset + i, so the pattern runs on across piece
                               // borders.
                               std::string piece(std::min<std::size_t>(length, 256 * 1024), '\0');
                               for (std::size_t i = 0; i < piece.size(); ++i)
                                 piece[i] = static_cast<char>(byte_at(offset + i));
                               return sink.write(piece.data(), piece.size());
                             });
  });
  // The answer joins the request body and the x-test header, so one string shows that both
  // arrived.
  server.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.body + " " + req.get_header_value("x-test"), "text/plain");
  });
  server.Get("/echo", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("got", "text/plain");
  });
  // The first address is allowed and only the target is not, so this request fails only if the
  // list is applied to redirect targets as well.
  server.Get("/to-lan", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("http://192.168.1.20:18000/secret");
  });
  server.Get("/to-echo",
             [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/echo"); });
  server.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content("nope", "text/plain");
  });
  server.Get("/chunked", [](const httplib::Request&, httplib::Response& res) {
    // 3 MiB + 5 in pieces of 64 KiB, without a length.
    res.set_chunked_content_provider("application/octet-stream",
                                     [sent = std::size_t(0)](std::size_t, httplib::DataSink& sink) mutable {
                                       // 3,145,733 bytes: 48 pieces of 65,536 and a last one of 5.
                                       // The count lives in the lambda, which is made anew for
                                       // each request, so every request starts at 0.
                                       constexpr std::size_t kTotal = 3 * 1024 * 1024 + 5;
                                       // Without a length only done() tells the client that the
                                       // body has ended; it comes in a call of its own, after the
                                       // last piece was written.
                                       if (sent == kTotal) {
                                         sink.done();
                                         return true;
                                       }
                                       std::string piece(std::min<std::size_t>(kTotal - sent, 65536), '\0');
                                       for (std::size_t i = 0; i < piece.size(); ++i)
                                         piece[i] = static_cast<char>(byte_at(sent + i));
                                       sent += piece.size();
                                       return sink.write(piece.data(), piece.size());
                                     });
  });
  server.Get("/json", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"名":"值","n":[1,2]})", "application/json; charset=utf-8");
  });
  server.Get("/empty", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("", "text/plain");
  });
  // Binding comes before the thread starts, because the port the system picks has to be written
  // into the page.
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread thread([&] { server.listen_after_bind(); });

  test::TempDir home;
  // Set before the web view starts, so that data and cache go to the temporary folder; the path in
  // data below must agree with this one.
  setenv("XDG_DATA_HOME", (home.path() / "data").c_str(), 1);
  setenv("XDG_CACHE_HOME", (home.path() / "cache").c_str(), 1);
  fs::path data = home.path() / "data" / "app.kavro.desktop";
  std::string page = kPage;
  // Searching from the start each time still ends, since the digits put in never contain "PORT".
  for (auto at = page.find("PORT"); at != std::string::npos; at = page.find("PORT"))
    page.replace(at, 4, std::to_string(port));
  test::install_page(data, page);

  std::mutex mutex;
  std::string report;
  platform::Builder builder;
  builder.modules.emplace_back("http",
                               fetch::module(MUST(config::build_app_context({})).http_allow));
  long rss_before = 0, rss_after = 0;
  // Runs inside run_bridge_page and writes to this function's locals. Every branch answers,
  // because the page awaits each invoke and would hang without one; an unknown command is rejected
  // and ends up in out.exception.
  builder.command_handler = [&](platform::Invocation call, platform::Responder responder) {
    if (call.command == "mark") {
      rss_before = peak_rss_kb();
      return responder.resolve("null");
    }
    if (call.command == "mark_end") {
      rss_after = peak_rss_kb();
      return responder.resolve("null");
    }
    if (call.command != "report") return responder.reject("unknown");
    std::lock_guard lock(mutex);
    report = call.args;
    responder.resolve("null");
    platform::exit_now(0);
  };
  int code = test::run_bridge_page(data, std::move(builder));
  // Whole megabytes, rounded down: a growth of 81,919 kB counts as 79.
  long rss_growth_mb = (rss_after - rss_before) / 1024;
  // Stop and join come before the first ASSERT: a failed ASSERT returns from the test, and
  // destroying a thread that is still joinable terminates the process.
  server.stop();
  thread.join();
  ASSERT_EQ(code, 0);

  // Wraps at 32 bits just as ">>> 0" does in the page. The bytes add up to 204,800 cycles of
  // 32,640, or 6,684,672,000, which leaves 2,389,704,704 on both sides.
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < kBig; ++i) sum += byte_at(i);
  auto r = MUST(json::parse(report));
  EXPECT_TRUE(r["exception"].is_null()) << report;
  EXPECT_EQ(r["status"].as_u64(), 200u);
  EXPECT_EQ(*r["type"].as_string(), "application/octet-stream");
  EXPECT_EQ(r["bytes"].as_u64(), kBig);
  EXPECT_EQ(r["sum"].as_u64(), sum);
  // The body went through in pieces: holding it whole, with its Base64 text
  // for the page, would take well over 100 MB; in pieces the peak grows by
  // far less (mostly answer texts that the script engine collects later).
  EXPECT_LT(rss_growth_mb, 80) << "peak memory grew by " << rss_growth_mb << " MB";
  EXPECT_EQ(*r["posted"].as_string(), "200 hello 你好 yes");
  EXPECT_EQ(*r["lan"].as_string(), "url not allowed: http://192.168.1.20:18000/x");
  EXPECT_EQ(*r["public_http"].as_string(), "url not allowed: http://example.com/");
  // The message names the redirect target, not the address the page asked for.
  EXPECT_EQ(*r["redirect_to_lan"].as_string(), "url not allowed: http://192.168.1.20:18000/secret");
  EXPECT_EQ(*r["redirected"].as_string(), "200 http://127.0.0.1:" + std::to_string(port) + "/echo");
  EXPECT_EQ(*r["missing"].as_string(), "404 nope");
  // Weights 1 to 5 by position make the sum depend on order, which the plain sum above does not.
  // Since 65,536 leaves 1 when divided by 5, a piece moved by one place gets other weights.
  std::uint32_t weighted = 0;
  for (std::size_t i = 0; i < 3 * 1024 * 1024 + 5; ++i) weighted += byte_at(i) * ((i % 5) + 1);
  EXPECT_EQ(json::write(r["chunked"]), "[3145733," + std::to_string(weighted) + ",true]");
  EXPECT_EQ(*r["again"].as_string(), "TypeError");
  EXPECT_EQ(json::write(r["json"]), json::write(MUST(json::parse(R"({"名":"值","n":[1,2]})"))));
  // The size counts UTF-8 bytes: 19 characters, of which the two Chinese ones take 3 bytes each,
  // give 23.
  EXPECT_EQ(json::write(r["blob"]),
            R"(["application/json; charset=utf-8",23,"{\"名\":\"值\",\"n\":[1,2]}"])");
  EXPECT_EQ(r["empty"].as_u64(), 0u);
}

}  // namespace
}  // namespace kavro_desktop
