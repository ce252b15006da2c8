// Downloads under load and at the program's end: fifty downloads at once
// from a loopback server while the page in a real web view keeps fetching,
// with progress events bounded for the whole window; and the program itself
// leaving no part file behind when it quits during a download, nor after
// it was killed once it starts again.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <atomic>
#include <iostream>
#include <thread>

#include "kavro_base/json.h"
#include "kavro_desktop/files/download.h"
#include "kavro_desktop/service/fetch.h"
#include "kavro_desktop/shell/dispatch.h"
#include "kavro_test/fake_service.h"
#include "support.h"

namespace kavro_desktop {
namespace {

namespace fs = std::filesystem;
namespace json = kavro_base::json;
using kavro_test::FakeService;

constexpr std::size_t kSize = 4u * 1024 * 1024;
constexpr int kDownloads = 50;

// The page: starts the fifty downloads, waits until each has reported its
// start, fetches a small answer meanwhile, then waits for the ends.
constexpr const char* kPage = R"(<!doctype html><html><body><script>
const K = window.__KAVRO__;
const pause = (ms) => new Promise((r) => setTimeout(r, ms));
(async () => {
  const out = {};
  try {
    const last = {};
    let events = 0;
    await K.listen("download-progress", (e) => { events++; last[e.payload.id] = e.payload; });
    await (await K.http.fetch("http://127.0.0.1:PORT/echo")).text();
    const began = performance.now();
    const downloads = [];
    for (let i = 0; i < COUNT; i++)
      downloads.push(K.invoke("download_into_folder", { url: "http://127.0.0.1:PORT/big", dir: DIR,
        filename: "f" + i + ".bin", suffix: "s", progressId: "d" + i }).then(() => "ok", (e) => "rejected: " + e));
    while (Object.keys(last).length < COUNT) await pause(5);
    out.under_way = Object.values(last).filter((p) => p.received < p.total).length;
    const asked = performance.now();
    out.echo = await (await K.http.fetch("http://127.0.0.1:PORT/echo")).text();
    out.fetch_ms = performance.now() - asked;
    out.results = await Promise.all(downloads);
    const ended = () => Object.values(last).filter((p) => p.received === SIZE && p.total === SIZE).length;
    for (let i = 0; i < 1000 && ended() < COUNT; i++) await pause(10);
    out.elapsed_ms = performance.now() - began;
    out.ended = ended();
    out.events = events;
  } catch (e) {
    out.exception = String(e);
  }
  await K.invoke("report", out);
})();
</script></body></html>)";

void replace_all(std::string& text, std::string_view what, std::string_view with) {
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
    text.replace(at, what.size(), with);
}

TEST(DownloadLoad, FiftyDownloadsAtOnceLeaveThePageAnswering) {
  // Each answer streams 4 MiB in pieces of 32 KiB, 10 ms apart: the
  // downloads last over a second, all at the same time.
  httplib::Server server;
  server.new_task_queue = [] { return new httplib::ThreadPool(kDownloads + 8); };
  // The last piece of each answer waits for the page's second fetch (the one
  // made while the downloads run), so on a busy machine no download can end
  // before it.
  std::atomic<int> echoes = 0;
  server.Get("/big", [&echoes](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(kSize, "application/octet-stream",
                             [&echoes](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               std::this_thread::sleep_for(std::chrono::milliseconds(10));
                               std::size_t size = std::min<std::size_t>(32 * 1024, kSize - offset);
                               if (offset + size == kSize)
                                 test::wait_for([&echoes] { return echoes.load() >= 2; });
                               std::string piece(size, 'b');
                               return sink.write(piece.data(), piece.size());
                             });
  });
  server.Get("/echo", [&echoes](const httplib::Request&, httplib::Response& res) {
    ++echoes;
    res.set_header("Access-Control-Allow-Origin", "*");
    res.set_content("echo", "text/plain");
  });
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread thread([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  auto data = test::process_home() / "data" / "app.kavro.desktop";
  test::TempDir dir;
  std::string page = kPage;
  replace_all(page, "PORT", std::to_string(port));
  replace_all(page, "COUNT", std::to_string(kDownloads));
  replace_all(page, "SIZE", std::to_string(kSize));
  replace_all(page, "DIR", json::write(json::Value(dir.path().string())));
  test::install_page(data, page);

  download::install_commands();
  std::string report;
  platform::Builder builder;
  builder.modules.emplace_back("http", fetch::module({"http://127.0.0.1:*"}));
  builder.command_handler = [&report](platform::Invocation call, platform::Responder responder) {
    if (call.command != "report") return dispatch::handle(std::move(call), std::move(responder));
    report = call.args;
    responder.resolve("null");
    platform::exit_now(0);
  };
  int code = test::run_bridge_page(data, std::move(builder));
  server.stop();
  thread.join();
  ASSERT_EQ(code, 0) << "the page did not report";

  auto out = MUST(json::parse(report));
  ASSERT_TRUE(out["exception"].is_null()) << report;
  std::cout << "page fetch during " << *out["under_way"].as_u64() << " downloads: "
            << *out["fetch_ms"].as_f64() << " ms; " << *out["events"].as_u64()
            << " progress events in " << *out["elapsed_ms"].as_f64() << " ms\n";
  EXPECT_EQ(json::write(out["echo"]), R"("echo")");
  ASSERT_TRUE(out["results"].is_array());
  for (const auto& r : *out["results"].as_array()) EXPECT_EQ(json::write(r), R"("ok")");
  // The fetch was made while the downloads ran, and every download showed
  // its end.
  EXPECT_GE(*out["under_way"].as_u64(), static_cast<std::uint64_t>(kDownloads / 2));
  EXPECT_EQ(*out["ended"].as_u64(), static_cast<std::uint64_t>(kDownloads));
  for (int i = 0; i < kDownloads; ++i) {
    auto file = dir.path() / ("f" + std::to_string(i) + ".bin");
    EXPECT_EQ(fs::file_size(file), kSize) << file;
  }
  // Events: the first and the last of each download, and at most one each
  // slot of the shared rate in between (a few more for the page's clock
  // against the program's). Each download alone would send one a percent:
  // 5,000 in all.
  const double slots = *out["elapsed_ms"].as_f64() * download::PROGRESS_EVENTS_PER_SECOND / 1000;
  EXPECT_LE(static_cast<double>(*out["events"].as_u64()), 2 * kDownloads + slots + 10);
  // Generous for a busy machine: the page is not held up behind the events
  // (it took seconds when every report was one).
  EXPECT_LT(*out["fetch_ms"].as_f64(), 2000.0);
}

// ---- the program's end ---------------------------------------------------------

std::vector<std::string> parts_in(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) {
    std::string name = e.path().filename().string();
    if (name.ends_with(".part")) out.push_back(name);
  }
  return out;
}

TEST(DownloadQuit, NoPartFileStaysAfterQuittingNorAfterAKillAndTheNextStart) {
  FakeService fake;
  FakeService::Reply held;
  held.hang = FakeService::Hang::after_headers;
  held.content_type = "application/octet-stream";
  fake.on("GET", "/held", held);
  test::Program program(KAVRO_DESKTOP_EXE);
  const fs::path folder = program.home() / "下载";
  fs::create_directories(folder);
  std::string page = R"(<!doctype html><html><head><meta charset="utf-8"></head><body><script>
window.__KAVRO__.invoke("download_into_folder", { url: URL, dir: DIR, filename: "film.mp4",
  suffix: "x", progressId: "p" });
requestAnimationFrame(() => window.__KAVRO__.invoke("show_main_window"));
</script></body></html>)";
  replace_all(page, "URL", json::write(json::Value(fake.url("/held"))));
  replace_all(page, "DIR", json::write(json::Value(folder.string())));
  test::install_page(program.data_dir(), page);

  // Quitting (a termination signal) during the download.
  program.start();
  ASSERT_TRUE(test::wait_for([&] { return parts_in(folder).size() == 1; }))
      << program.out() << program.err();
  ::kill(program.pid(), SIGTERM);
  ASSERT_TRUE(program.wait_exit(std::chrono::seconds(30))) << "the program did not quit";
  EXPECT_EQ(parts_in(folder), std::vector<std::string>{}) << program.log();

  // Killed during the download: its part file stays until the next start.
  program.start();
  ASSERT_TRUE(test::wait_for([&] { return parts_in(folder).size() == 1; }))
      << program.out() << program.err();
  const std::string killed = parts_in(folder)[0];
  ::kill(program.pid(), SIGKILL);
  ASSERT_TRUE(program.wait_exit(std::chrono::seconds(30)));
  EXPECT_EQ(parts_in(folder), std::vector<std::string>{killed});
  program.start();
  ASSERT_TRUE(test::wait_for([&] {
    auto parts = parts_in(folder);
    return parts.size() == 1 && parts[0] != killed;
  })) << program.log();
  program.stop();
  EXPECT_EQ(parts_in(folder), std::vector<std::string>{});
  fake.release();
}

}  // namespace
}  // namespace kavro_desktop
