// Speed of the command bridge in a real web view: the round trip of a 1 MiB
// JSON argument of mixed CJK and ASCII text, and 100 MB of raw bytes page ->
// native (a command's body) and native -> page (a film read through the
// fetch module from a loopback server). Prints each with the program's peak
// memory. Needs a display (xvfb-run).
#include <httplib.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "kavro_base/json.h"
#include "kavro_desktop/fetch.h"
#include "kavro_desktop/platform.h"
#include "support.h"

namespace {

namespace fs = std::filesystem;
namespace json = kavro_base::json;
namespace platform = kavro_desktop::platform;

constexpr std::size_t kFilm = 100 * 1024 * 1024;

constexpr const char* kPage = R"(<!doctype html><html><body><script>
const K = window.__KAVRO__;
const median = (xs) => xs.slice().sort((a, b) => a - b)[xs.length >> 1];
(async () => {
  const out = {};
  try {
    // 1 MiB of mixed text: CJK (3 bytes each in UTF-8), ASCII and escapes.
    let text = "";
    while (new TextEncoder().encode(text).length < 1024 * 1024) text += "第一幕 scene 1 \"quote\" 字幕\n";
    const mib = new TextEncoder().encode(text).length / (1024 * 1024);
    const times = [];
    for (let i = 0; i < 20; i++) {
      const t0 = performance.now();
      const back = await K.invoke("echo", { text });
      times.push(performance.now() - t0);
      if (back.text !== text) throw "echo differs";
    }
    out.json_ms_per_mib = median(times) / mib;

    const bytes = new Uint8Array(100 * 1024 * 1024);
    for (let i = 0; i < bytes.length; i += 4096) bytes[i] = i & 255;
    const up = [];
    for (let i = 0; i < 3; i++) {
      const t0 = performance.now();
      const answer = await K.invoke("sink", bytes);
      up.push(performance.now() - t0);
      if (answer !== bytes.length) throw "sink got " + answer;
    }
    out.upload_ms = median(up);

    const down = [];
    for (let i = 0; i < 3; i++) {
      const t0 = performance.now();
      const response = await K.http.fetch("http://127.0.0.1:PORT/film");
      const film = await response.arrayBuffer();
      down.push(performance.now() - t0);
      if (film.byteLength !== 100 * 1024 * 1024) throw "film of " + film.byteLength;
    }
    out.download_ms = median(down);
  } catch (e) {
    out.error = String(e);
  }
  await K.invoke("report", out);
})();
</script></body></html>)";

std::string g_report;

std::uint64_t peak_kib() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6));
  return 0;
}

}  // namespace

int main() {
  std::string pattern = (fs::temp_directory_path() / "kavro-bridge-bench-XXXXXX").string();
  fs::path home = ::mkdtemp(pattern.data());
  setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);

  std::string film(kFilm, 'f');
  httplib::Server server;
  server.Get("/film", [&film](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(film.size(), "application/octet-stream",
                             [&film](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                               sink.write(film.data() + offset, std::min<std::size_t>(length, 1 << 20));
                               return true;
                             });
  });
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&server] { server.listen_after_bind(); });

  std::string page = kPage;
  page.replace(page.find("PORT"), 4, std::to_string(port));

  platform::Builder builder;
  builder.schemes.emplace_back("kavro-frontend", [page](const platform::SchemeRequest&) {
    platform::SchemeResponse r;
    r.headers = {{"Content-Type", "text/html; charset=utf-8"},
                 {"Content-Security-Policy", "default-src 'self' 'unsafe-inline'; connect-src 'self' ipc:"}};
    r.body = page;
    return r;
  });
  builder.modules.emplace_back("http", kavro_desktop::fetch::module({"http://127.0.0.1:*"}));
  builder.command_handler = [](platform::Invocation call, platform::Responder responder) {
    if (call.command == "echo") return responder.resolve(std::move(call.args));
    if (call.command == "sink")
      return responder.resolve(std::to_string(call.body ? call.body->size() : 0));
    if (call.command == "report") {
      g_report = call.args;
      responder.resolve("null");
      return platform::exit_now(0);
    }
    responder.reject("unknown command");
  };
  if (!platform::build(kavro_desktop::test::bridge_app(), std::move(builder)).ok()) {
    std::fprintf(stderr, "no display\n");
    return 1;
  }
  platform::post_to_main_after(std::chrono::seconds(300), [] { platform::exit_now(3); });
  int code = platform::run();
  server.stop();
  serving.join();
  std::error_code ec;
  fs::remove_all(home, ec);
  if (code != 0) {
    std::fprintf(stderr, "the page did not report\n");
    return 1;
  }
  auto report = json::parse(g_report);
  if (!report.ok() || report.value()["error"].is_string()) {
    std::fprintf(stderr, "failed: %s\n", g_report.c_str());
    return 1;
  }
  const auto& r = report.value();
  std::printf("JSON argument round trip:  %.2f ms per MiB (target at most 5)\n",
              r["json_ms_per_mib"].as_f64().value_or(0));
  std::printf("100 MB raw page -> native: %.0f ms (target at most 1000)\n",
              r["upload_ms"].as_f64().value_or(0));
  std::printf("100 MB raw native -> page: %.0f ms (target at most 1000)\n",
              r["download_ms"].as_f64().value_or(0));
  std::printf("peak memory of the program: %llu MiB\n",
              static_cast<unsigned long long>(peak_kib() / 1024));
  return 0;
}
