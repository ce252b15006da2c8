// Downloads into real folders from loopback servers: safe names, free names
// claimed without replacing anything, the rhythm of progress reports, part
// files that never outlive a download, and remote files opened with a
// desktop handler of the test or shown in a file manager of the test on the
// session bus.
#include "kavro_desktop/files/download.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "kavro_base/runtime.h"
#include "kavro_base/text.h"
#include "kavro_desktop/platform/platform.h"
#include "kavro_test/fake_service.h"
#include "support.h"

namespace kavro_desktop {
namespace {

namespace fs = std::filesystem;
using kavro_base::Result;
using kavro_test::FakeService;
using test::read_file;
using test::write_file;

// Tests build the expected data, config and cache paths below this folder, so the code under test
// has to resolve its own folders to the same place.
const fs::path& home() {
  return test::process_home();
}

using test::error_of;
using test::run;

// The defaults describe a successful binary download, so a test names a type or a status just
// where the case depends on it.
FakeService::Reply answer(std::string body, std::string type = "application/octet-stream",
                          int status = 200) {
  FakeService::Reply r;
  r.status = status;
  r.body = std::move(body);
  r.content_type = std::move(type);
  return r;
}

// The names in a folder, sorted.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// An answer that sends its head, then nothing until the fake releases it.
FakeService::Reply held_after_head() {
  FakeService::Reply held;
  held.hang = FakeService::Hang::after_headers;
  held.content_type = "application/octet-stream";
  return held;
}

// Byte i is FakeService::pattern(i), the sequence that saved copies of the fake's byte replies are
// compared with.
std::string generated(std::uint64_t n) {
  std::string out(n, '\0');
  for (std::uint64_t i = 0; i < n; ++i) out[i] = FakeService::pattern(i);
  return out;
}

// One call of the progress callback. The time is taken inside the callback, so the gap between two
// reports can be measured afterwards.
struct Report {
  std::uint64_t received;
  std::optional<std::uint64_t> total;
  // A steady clock, because a change of the wall clock during the test would distort the 200 ms
  // comparison.
  std::chrono::steady_clock::time_point at;
};

// How many reports a download has made so far, for a server that sends its
// next piece only once the last one was reported.
class ReportCount {
 public:
  // The count changes under the lock, and the notification follows after the lock is released, so
  // a woken waiter does not block on the mutex at once.
  void add() {
    {
      std::lock_guard lock(mutex_);
      ++count_;
    }
    changed_.notify_all();
  }
  // Waits until `n` reports were made (the limit only ends a hung test).
  void wait(std::size_t n) {
    // The predicate is checked before sleeping, so a report made before this call is not missed. A
    // timeout is not signalled: the caller simply goes on, and the test's expectations have to
    // catch it.
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(60), [&] { return count_ >= n; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t count_ = 0;
};

// Runs one download to its end and returns its reports in the order they were made. The callback
// refers to the local vector and therefore relies on run() coming back only when the download is
// over. The outcome goes through `result`, so callers can check it before they look at the
// reports.
std::vector<Report> fetch_reports(const std::string& url, const fs::path& file,
                                  Result<void>* result, ReportCount* count = nullptr) {
  std::vector<Report> reports;
  download::Progress progress = [&reports, count](std::uint64_t r,
                                                  std::optional<std::uint64_t> t) {
    reports.push_back({r, t, std::chrono::steady_clock::now()});
    // Counted after the report is stored, since the count may release a server thread that sends
    // the next piece.
    if (count) count->add();
  };
  *result = run(download::fetch_with_progress(url, file, progress));
  return reports;
}

// ---- names ------------------------------------------------------------------------

TEST(DownloadNames, SanitizeFilename) {
  // 100 characters of three bytes make 300 bytes, which is over the byte limit although the
  // character count is modest.
  std::string cjk;
  for (int i = 0; i < 100; ++i) cjk += "视";
  // The long cases all aim at 200 bytes. 250 letters plus ".mp4" become 196 + 4; 65 wide
  // characters are 195 bytes, and with the extension 199, where a 66th would give 202. An
  // extension of 300 is itself cut, to 198 after "a.". In the control character case the tab, the
  // quote, the bar and byte 7f each turn into one underscore.
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  } cases[] = {
      {"path pieces and reserved characters", "../dir/re:port?.txt", "re_port_.txt"},
      {"backslash separators", "C:\\Users\\a\\报告.pdf", "报告.pdf"},
      {"blanks and dots only", "  ..  ", "download"},
      {"empty", "", "download"},
      {"device name before an extension", "nul.tar.gz", "_nul.tar.gz"},
      {"device name in any case", "Com1", "_Com1"},
      {"not a device name", "COM10.txt", "COM10.txt"},
      {"control characters and quotes", "a\tb\"c|d\x7f.txt", "a_b_c_d_.txt"},
      {"surrounding blanks and dots", " .hidden. ", "hidden"},
      {"long name keeps its extension", std::string(250, 'a') + ".mp4",
       std::string(196, 'a') + ".mp4"},
      {"long name without extension", std::string(250, 'b'), std::string(200, 'b')},
      // 100 characters of three bytes each: cut to the byte limit on a
      // character boundary, the extension kept.
      {"wide characters fit the byte limit", cjk + ".mp4",
       std::string(kavro_base::text::take_chars(cjk, 65)) + ".mp4"},
      {"an extension longer than a name", "a." + std::string(300, 'x'),
       "a." + std::string(198, 'x')},
  };
  for (const auto& c : cases) {
    std::string got = download::sanitize_filename(c.in);
    EXPECT_EQ(got, c.out) << c.name;
    // Size and encoding are checked apart from the text: a cut in the middle of a wide character
    // could meet the limit and still leave invalid UTF-8.
    EXPECT_LE(got.size(), download::MAX_NAME_BYTES) << c.name;
    EXPECT_TRUE(kavro_base::text::is_valid_utf8(got)) << c.name;
  }
}

TEST(DownloadNames, AddressesAndRunnableFiles) {
  // The scheme is matched in any case and needs both slashes. A blank inside the address is
  // accepted, while a line break, a quote and the control character U+0085 (bytes c2 85) are
  // refused.
  struct Url {
    const char* url;
    bool web;
  } urls[] = {{"HTTPS://EXAMPLE.COM/a", true},   {"http://a b/c", true},
              {"ftp://example.com/a", false},     {"http:/example.com", false},
              {"https://a/\nb", false},           {"https://a/\"b", false},
              {"https://a/\xc2\x85", false},      {"", false},
              {"file:///etc/passwd", false},      {"javascript:alert(1)", false}};
  for (const auto& u : urls) EXPECT_EQ(download::is_web_url(u.url), u.web) << u.url;

  // The extension counts in any case, and "libx.so.1" is runnable although its last piece is "1".
  // ".exe" is a hidden file without an extension, so it is not.
  struct Name {
    const char* name;
    bool runnable;
  } names[] = {{"setup.EXE", true},     {"run.sh", true},        {"app.desktop", true},
               {"tool.AppImage", true}, {"install.run", true},   {"libx.so.1", true},
               {"pkg.deb", true},       {"script.py", true},     {"photo.png", false},
               {".exe", false},         {"archive.tar.gz", false}, {"README", false}};
  for (const auto& n : names) EXPECT_EQ(download::is_runnable(n.name), n.runnable) << n.name;

  // The content decides as well: a program or a script under a harmless name.
  test::TempDir dir;
  // The ELF literal is split after \x7f because the E that follows is a hex digit and would be
  // read as part of the escape. The first four bytes are the ELF magic, and the explicit length of
  // 7 covers those and the three after them.
  struct File {
    const char* name;
    std::string bytes;
    bool runnable;
  } files[] = {{"notes.txt", "#!/bin/sh\nrm -rf ~\n", true},
               {"photo.png", std::string("\x7f" "ELF\x02\x01\x01", 7), true},
               {"plain.txt", "hello", false},
               {"empty.txt", "", false}};
  // is_runnable_file takes a path and looks at the content, so the file has to be on disk first.
  // An empty file offers nothing to recognise and counts as harmless.
  for (const auto& f : files) {
    write_file(dir.path() / f.name, f.bytes);
    EXPECT_EQ(download::is_runnable_file(dir.path() / f.name), f.runnable) << f.name;
  }
}

TEST(DownloadNames, FreeNamesAreClaimedWithoutReplacing) {
  test::TempDir dir;
  auto& d = dir.path();
  // With "photo" and "photo (1)" taken, the search has to pass both and stop at (2).
  write_file(d / "photo", "1");
  write_file(d / "photo (1)", "2");
  EXPECT_EQ(download::unique_path(d, "photo"), d / "photo (2)");
  // A leading dot does not start an extension: the number follows the whole name, giving ".env
  // (1)" and not " (1).env".
  write_file(d / ".env", "3");
  EXPECT_EQ(download::unique_path(d, ".env"), d / ".env (1)");
  EXPECT_EQ(download::unique_path(d, "new.txt"), d / "new.txt");
  // A dangling link is taken as well.
  fs::create_symlink(d / "missing", d / "link.txt");
  // fs::exists follows links and would call this name free, so the check has to look at the link
  // itself. The number goes before the extension.
  EXPECT_EQ(download::unique_path(d, "link.txt"), d / "link (1).txt");

  // Part names differ for one name in one folder.
  auto a = download::part_path(d, "clip.mp4");
  // No file is created between the two calls, so the difference cannot come from finding the first
  // name taken in the folder.
  auto b = download::part_path(d, "clip.mp4");
  EXPECT_NE(a, b);
  // A part name is a dot, the target name, the process id, a varying piece and ".part", for
  // example ".clip.mp4.<pid>.7.part".
  std::string prefix = ".clip.mp4." + std::to_string(::getpid()) + ".";
  for (const auto& p : {a, b}) {
    EXPECT_EQ(p.parent_path(), d);
    EXPECT_EQ(p.filename().string().rfind(prefix, 0), 0u) << p;
    EXPECT_TRUE(p.filename().string().ends_with(".part")) << p;
  }

  // Settling never replaces: several parts of one name get one name each,
  // and a file that exists keeps its content.
  write_file(d / "clip.mp4", "old");
  // Each round writes a fresh part and settles it before the next begins. "clip.mp4" is taken, so
  // "new 0" lands in (1), "new 1" in (2) and "new 2" in (3).
  std::vector<fs::path> taken;
  for (int i = 0; i < 3; ++i) {
    auto part = download::part_path(d, "clip.mp4");
    write_file(part, "new " + std::to_string(i));
    auto target = download::settle_unique(part, d, "clip.mp4");
    ASSERT_TRUE(target.ok()) << error_of(target);
    taken.push_back(target.value());
  }
  EXPECT_EQ(taken, (std::vector<fs::path>{d / "clip (1).mp4", d / "clip (2).mp4",
                                          d / "clip (3).mp4"}));
  EXPECT_EQ(read_file(d / "clip.mp4"), "old");
  EXPECT_EQ(read_file(d / "clip (3).mp4"), "new 2");
}

// ---- progress -----------------------------------------------------------------------

TEST(DownloadProgress, OneReportPerPercentWithAKnownLength) {
  FakeService fake;
  fake.on("GET", "/big", FakeService::Reply::bytes(1000000));
  test::TempDir dir;
  Result<void> result;
  auto reports = fetch_reports(fake.url("/big"), dir.path() / "big.bin", &result);
  ASSERT_TRUE(result.ok()) << error_of(result);
  EXPECT_EQ(read_file(dir.path() / "big.bin"), generated(1000000));
  // With fewer than three reports the loop below would have nothing between the first and the last
  // to check and would pass without testing anything.
  ASSERT_GE(reports.size(), 3u);
  EXPECT_EQ(reports.front().received, 0u);
  EXPECT_EQ(reports.back().received, 1000000u);
  // Between the first and the closing report: only after 10,000 new bytes or
  // 200 ms, so about one report per percent.
  for (std::size_t i = 1; i + 1 < reports.size(); ++i) {
    EXPECT_EQ(reports[i].total, 1000000u);
    // 10,000 bytes are one percent of 1,000,000. The closing report is left out of this check
    // because it may follow the one before it at any distance.
    bool enough = reports[i].received - reports[i - 1].received >= 10000;
    bool late = reports[i].at - reports[i - 1].at >= std::chrono::milliseconds(200);
    EXPECT_TRUE(enough || late) << "report " << i << " at " << reports[i].received;
  }
  // 100 steps of one percent plus the first and the closing report make 102; the rest leaves room
  // for a few reports caused by the 200 ms rule on a slow machine.
  EXPECT_LE(reports.size(), 110u);
}

// A server that streams its body in pieces of 1,000 bytes, each sent once
// the download has reported the bytes before it (the first once it reported
// its start), so that no two pieces arrive as one.
class SlowServer {
 public:
  // The handlers keep a reference to `reports` and use it on server threads, so the counter must
  // outlive the server. The tests declare it first for that reason.
  explicit SlowServer(ReportCount& reports) {
    // One request per connection, so that stopping waits for no idle one.
    server_.set_keep_alive_max_count(1);
    // Length announced: ten pieces out of 10,000,000 bytes (far below one
    // percent each), each at least 250 ms after the last report, then the
    // rest at once.
    server_.Get("/slow", [&reports](const httplib::Request&, httplib::Response& res) {
      // httplib calls the provider again with the advanced offset until the announced length has
      // been written, so the offset alone tells which piece is due.
      res.set_content_provider(
          10000000, "application/octet-stream",
          [&reports](std::size_t offset, std::size_t, httplib::DataSink& sink) {
            if (offset < 10000) {
              // Offset 0 waits for one report (the start), offset 1000 for two, and offset 9000
              // for ten.
              reports.wait(offset / 1000 + 1);
              // 250 ms is more than the 200 ms interval, so the piece is due for a report by time
              // although 1,000 of 10,000,000 bytes are just a hundredth of a percent.
              std::this_thread::sleep_for(std::chrono::milliseconds(250));
              std::string piece(1000, 'a');
              return sink.write(piece.data(), piece.size());
            }
            // The remaining 9,990,000 bytes go out in one write, which keeps the test short.
            std::string rest(10000000 - offset, 'b');
            return sink.write(rest.data(), rest.size());
          });
    });
    // No length: three chunked pieces.
    server_.Get("/chunked", [&reports](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider(
          "text/plain", [&reports](std::size_t offset, httplib::DataSink& sink) {
            // A chunked body has no announced length, so the provider itself has to end it with
            // done(); otherwise it would be called again and again.
            if (offset >= 3000) {
              sink.done();
              return true;
            }
            // Offsets 0, 1000 and 2000 wait for one, two and three reports.
            reports.wait(offset / 1000 + 1);
            std::string piece(1000, 'c');
            return sink.write(piece.data(), piece.size());
          });
    });
    server_.Get("/empty", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("", "application/octet-stream");
    });
    // Binding comes before the thread starts, so the port is known here and url() can be used as
    // soon as the constructor returns.
    port_ = server_.bind_to_any_port("127.0.0.1");
    // The loop that follows holds the constructor until the server runs, so neither a request nor
    // stop() can come before the listening has begun.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // stop() makes the listening call return, and only then can the join finish. A thread still
  // joinable when destroyed would end the process.
  ~SlowServer() {
    server_.stop();
    thread_.join();
  }
  // The path is appended as it is and has to begin with a slash.
  std::string url(const char* path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

// The same `result` serves all three downloads, so it is checked after each one before the next
// overwrites it.
TEST(DownloadProgress, SlowStreamsUnknownLengthsAndEmptyAnswers) {
  test::TempDir dir;
  Result<void> result;

  // A slow stream reports at least every 200 ms although no percent passed:
  // each of its first ten pieces.
  ReportCount slow_reports;
  SlowServer slow_server(slow_reports);
  auto slow = fetch_reports(slow_server.url("/slow"), dir.path() / "slow", &result, &slow_reports);
  ASSERT_TRUE(result.ok()) << error_of(result);
  // The start report with 0 bytes is left out. Received counts of 1000, 2000 and so on to 10000
  // give the ten that are expected.
  std::size_t early = std::count_if(slow.begin(), slow.end(), [](const Report& r) {
    return r.received > 0 && r.received <= 10000;
  });
  EXPECT_GE(early, 10u) << "reports during the slow start";
  EXPECT_EQ(slow.back().received, 10000000u);
  EXPECT_EQ(fs::file_size(dir.path() / "slow"), 10000000u);

  // Without a length every piece reports, with total null.
  ReportCount chunked_reports;
  // The chunked download needs a counter of its own: the one before has passed these numbers
  // already, and waits on it would return at once and let pieces run together.
  SlowServer server(chunked_reports);
  auto chunked =
      fetch_reports(server.url("/chunked"), dir.path() / "chunked", &result, &chunked_reports);
  ASSERT_TRUE(result.ok()) << error_of(result);
  std::vector<std::uint64_t> received;
  for (const auto& r : chunked) {
    // This holds for the start report too, since the missing length is known as soon as the head
    // has arrived.
    EXPECT_EQ(r.total, std::nullopt);
    received.push_back(r.received);
  }
  EXPECT_EQ(received.front(), 0u);
  EXPECT_EQ(received.back(), 3000u);
  // Each piece end is searched for instead of comparing the whole list, so a closing report that
  // repeats 3000 is allowed.
  for (std::uint64_t piece_end : {1000u, 2000u, 3000u})
    EXPECT_NE(std::find(received.begin(), received.end(), piece_end), received.end()) << piece_end;
  EXPECT_EQ(read_file(dir.path() / "chunked"), std::string(3000, 'c'));

  // An empty answer: two reports of 0 and an empty file.
  write_file(dir.path() / "empty", "old content");
  auto empty = fetch_reports(server.url("/empty"), dir.path() / "empty", &result);
  ASSERT_TRUE(result.ok()) << error_of(result);
  ASSERT_EQ(empty.size(), 2u);
  EXPECT_EQ(empty[0].received, 0u);
  EXPECT_EQ(empty[1].received, 0u);
  // The total is 0 and not null: the length was announced, it just happens to be zero.
  EXPECT_EQ(empty[1].total, 0u);
  EXPECT_EQ(fs::file_size(dir.path() / "empty"), 0u);
}

TEST(DownloadProgress, EventsCarryTheProgressId) {
  // The text is compared exactly, so the order of the keys and the null for an unknown total are
  // part of what is pinned here.
  EXPECT_EQ(download::progress_json({"download:abc", 5, 10}),
            R"({"id":"download:abc","received":5,"total":10})");
  EXPECT_EQ(download::progress_json({"x", 0, std::nullopt}),
            R"({"id":"x","received":0,"total":null})");
}

// ---- commands -----------------------------------------------------------------------

TEST(DownloadCommands, FailuresLeaveNoPartFile) {
  home();
  FakeService fake;
  fake.on("GET", "/missing", answer("no", "text/plain", 404));
  // Breaking after 100,000 of 500,000 bytes makes the download fail in the middle of the body,
  // when there is already data to clean up.
  auto broken = FakeService::Reply::bytes(500000);
  broken.break_after = 100000;
  fake.on("GET", "/broken", broken);
  test::TempDir dir;
  auto& d = dir.path();
  // This file is the target of the first case and must survive its failure. It is also the one
  // name the folder may hold after each case.
  write_file(d / "keep.bin", "old");

  // The calls are wrapped in functions so that each runs inside the loop and the folder can be
  // checked right after it.
  struct Case {
    const char* name;
    std::function<Result<std::string>()> call;
    // The beginning of the error chain. Texts that end in a colon are followed by a cause that may
    // differ between systems, so just the prefix is compared.
    std::string error;
  } cases[] = {
      {"not found", [&] { return run(download::download_to_path(fake.url("/missing"), (d / "keep.bin").string(), "p1")); },
       "下载失败 (404)"},
      {"broken off",
       [&] { return run(download::download_into_folder(fake.url("/broken"), d.string(), "b.bin", "x", std::nullopt)); },
       "下载中断："},
      {"no server",
       [&] { return run(download::download_to_path("http://127.0.0.1:1/x", (d / "n.bin").string(), std::nullopt)); },
       "下载失败："},
      {"not a web address",
       [&] { return run(download::download_into_folder("ftp://127.0.0.1/x", d.string(), "f.bin", "x", std::nullopt)); },
       "文件链接不对"},
      {"bare file name",
       [&] { return run(download::download_to_path(fake.url("/missing"), "report.pdf", std::nullopt)); },
       "保存位置不对"},
      {"folder path", [&] { return run(download::download_to_path(fake.url("/missing"), "/", std::nullopt)); },
       "保存位置不对"},
      {"parent step", [&] { return run(download::download_to_path(fake.url("/missing"), (d / "..").string(), std::nullopt)); },
       "保存位置不对"},
      {"missing folder",
       [&] { return run(download::download_into_folder(fake.url("/missing"), (d / "nope").string(), "a", "x", std::nullopt)); },
       "文件夹不存在"},
      {"missing parent of the target",
       [&] { return run(download::download_to_path(fake.url("/broken"), (d / "nope" / "a.bin").string(), std::nullopt)); },
       "无法写入文件："},
  };
  for (const auto& c : cases) {
    auto got = c.call();
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(got.error().chain().rfind(c.error, 0), 0u) << c.name << ": " << got.error().chain();
    // The exact list rules out a part file as well as a half-written target.
    EXPECT_EQ(names_in(d), std::vector<std::string>{"keep.bin"}) << c.name;
  }
  EXPECT_EQ(read_file(d / "keep.bin"), "old");
  // The refused addresses made no request.
  EXPECT_EQ(fake.seen("GET", "/missing").size(), 1u);
}

TEST(DownloadCommands, IntoAFolderUnderFreeNames) {
  home();
  FakeService fake;
  fake.on("GET", "/a", FakeService::Reply::bytes(70000));
  test::TempDir dir;
  auto& d = dir.path();
  std::vector<std::string> saved;
  for (int i = 0; i < 3; ++i) {
    // The blank before the address and the line break after it have to be trimmed, or the address
    // would be refused.
    auto got = run(download::download_into_folder(" " + fake.url("/a") + "\n", d.string(),
                                                  "a.mp4", "3f9c-12_x", "batch"));
    ASSERT_TRUE(got.ok()) << error_of(got);
    saved.push_back(got.value());
  }
  // The first download takes the plain name. The second adds the suffix, from which the underscore
  // is dropped: "3f9c-12_x" becomes "3f9c-12x". The third finds both taken and falls back to a
  // number after the suffix.
  EXPECT_EQ(saved, (std::vector<std::string>{(d / "a.mp4").string(), (d / "a-3f9c-12x.mp4").string(),
                                             (d / "a-3f9c-12x (1).mp4").string()}));
  for (const auto& s : saved) EXPECT_EQ(read_file(s), generated(70000)) << s;

  // The exact target chosen in a dialog is replaced.
  write_file(d / "chosen.bin", "old");
  // Unlike the folder variant, this call gets the full path and keeps it, so the returned path
  // equals the one passed in.
  auto replaced = run(download::download_to_path(fake.url("/a"), (d / "chosen.bin").string(), "p"));
  ASSERT_TRUE(replaced.ok()) << error_of(replaced);
  EXPECT_EQ(replaced.value(), (d / "chosen.bin").string());
  EXPECT_EQ(read_file(d / "chosen.bin"), generated(70000));
}

TEST(DownloadCommands, SimultaneousDownloadsOfOneNameKeepApart) {
  home();
  FakeService fake;
  fake.on("GET", "/held", held_after_head());
  test::TempDir dir;
  auto& d = dir.path();
  // Both slots start as failures, so a download that never ran cannot pass for a success. Each
  // thread writes its own element and the vector is not resized, so no lock is needed before the
  // joins.
  std::vector<Result<std::string>> results(2, Result<std::string>(kavro_base::fail("not run")));
  std::thread first([&] {
    results[0] = run(download::download_into_folder(fake.url("/held"), d.string(), "same.txt", "one", std::nullopt));
  });
  std::thread second([&] {
    results[1] = run(download::download_into_folder(fake.url("/held"), d.string(), "same.txt", "two", std::nullopt));
  });
  // Both are under way, each with a part file of its own.
  ASSERT_TRUE(fake.wait_hanging(2));
  // Two hanging answers show just the server's side; the part files may appear a moment later, so
  // the folder is polled.
  ASSERT_TRUE(test::wait_for([&] { return names_in(d).size() == 2; }));
  auto parts = names_in(d);
  EXPECT_NE(parts[0], parts[1]);
  for (const auto& p : parts) EXPECT_TRUE(p.starts_with(".same.txt.") && p.ends_with(".part")) << p;
  // The release has to come before the joins, because both threads are waiting for the rest of
  // their answers.
  fake.release();
  first.join();
  second.join();
  ASSERT_TRUE(results[0].ok()) << error_of(results[0]);
  ASSERT_TRUE(results[1].ok()) << error_of(results[1]);
  EXPECT_NE(results[0].value(), results[1].value());
  // One took the name, the other the name marked with its suffix.
  auto finals = names_in(d);
  // Which thread wins is a matter of timing, so both results are accepted. The suffixed name sorts
  // first because '-' comes before '.'.
  EXPECT_TRUE(finals == (std::vector<std::string>{"same-one.txt", "same.txt"}) ||
              finals == (std::vector<std::string>{"same-two.txt", "same.txt"}))
      << kavro_base::text::join(finals, " ");
}

// A server whose answers stop sending: before their head, after their head,
// or after the first 1,000 bytes of 100,000; and one that keeps sending
// slowly (a piece every 300 ms). Stalled answers end with the server.
class StallingServer {
 public:
  StallingServer() {
    // A stalled handler keeps its worker until the server ends. Three routes do that, so eight
    // workers leave enough for /slow, which is asked for last.
    server_.new_task_queue = [] { return new httplib::ThreadPool(8); };
    server_.Get("/before-head", [this](const httplib::Request&, httplib::Response& res) {
      // httplib sends the head after the handler has returned, so waiting here holds back the
      // whole answer.
      wait_for_end();
      res.set_content("late", "text/plain");
    });
    server_.Get("/after-head", [this](const httplib::Request&, httplib::Response& res) {
      // The provider is called after the head was written, so the client sees a length of 100,000
      // and then no body byte.
      res.set_content_provider(100000, "application/octet-stream",
                               [this](std::size_t, std::size_t, httplib::DataSink&) {
                                 wait_for_end();
                                 // Returning false ends the transfer instead of asking the
                                 // provider again.
                                 return false;
                               });
    });
    server_.Get("/after-bytes", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(100000, "application/octet-stream",
                               [this](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                 // The first call sends 1,000 bytes; the second arrives with
                                 // offset 1000 and stalls.
                                 if (offset == 0) {
                                   std::string piece(1000, 'a');
                                   return sink.write(piece.data(), piece.size());
                                 }
                                 wait_for_end();
                                 return false;
                               });
    });
    server_.Get("/slow", [](const httplib::Request&, httplib::Response& res) {
      // 5,000 bytes in pieces of 250 are 20 calls of 100 ms. The two seconds are twice the limit
      // the test sets, so the download succeeds only if the limit measures silence and not the
      // whole duration.
      res.set_content_provider(5000, "application/octet-stream",
                               [](std::size_t, std::size_t, httplib::DataSink& sink) {
                                 // Two seconds in all, never more than a tenth of the
                                 // idle limit without a byte, even on a busy machine.
                                 std::this_thread::sleep_for(std::chrono::milliseconds(100));
                                 std::string piece(250, 's');
                                 return sink.write(piece.data(), piece.size());
                               });
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~StallingServer() {
    // The flag comes first: stalled handlers leave their wait because of it, and without that the
    // join would not return while their workers are still busy.
    ended_ = true;
    server_.stop();
    thread_.join();
  }
  std::string url(const char* path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  void wait_for_end() {
    while (!ended_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  httplib::Server server_;
  // Atomic because the destructor sets it while the server's workers poll it.
  std::atomic<bool> ended_{false};
  int port_ = 0;
  std::thread thread_;
};

TEST(DownloadCommands, AServerThatStopsSendingEndsTheDownloadAfterTheIdleTime) {
  home();
  StallingServer server;
  test::TempDir dir;
  auto& d = dir.path();
  // The setting is global to the process, so it is put back at the end of the test. One second
  // keeps the stalls short and is also the number that appears in the expected messages.
  download::idle_limit = std::chrono::milliseconds(1000);
  struct Case {
    const char* path;
    std::string error;  // empty: saved
  };
  // The wording tells how far the download got: without a head it has failed to start, and after
  // the head it was broken off, whether or not body bytes arrived.
  const Case cases[] = {
      {"/before-head", "下载失败：1 秒没有收到数据"},
      {"/after-head", "下载中断：1 秒没有收到数据"},
      {"/after-bytes", "下载中断：1 秒没有收到数据"},
      {"/slow", ""},
  };
  for (const auto& c : cases) {
    auto got = run(download::download_into_folder(server.url(c.path), d.string(), "f.bin", "x",
                                                  std::nullopt));
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << c.path << ": " << error_of(got);
      EXPECT_EQ(read_file(got.value()), std::string(5000, 's'));
      // The saved file is removed so that the check for an empty folder can be the same for all
      // cases.
      fs::remove(got.value());
    } else {
      EXPECT_EQ(error_of(got), c.error) << c.path;
    }
    EXPECT_TRUE(names_in(d).empty()) << c.path << ": no part file stays";
  }
  download::idle_limit = std::chrono::milliseconds(60'000);
}

// The records of downloads under way name their part files; quitting
// removes the part files, and the next start removes those that a process
// which ended without that left behind.
TEST(DownloadCommands, PartFilesGoAtQuitAndThoseOfEndedProcessesAtTheNextStart) {
  const fs::path records = home() / "data" / "app.kavro.desktop" / "downloads";
  FakeService fake;
  fake.on("GET", "/held", held_after_head());
  test::TempDir dir;
  auto& d = dir.path();
  // Set to a failure first; the thread assigns it, and it is read again only after the join.
  Result<std::string> result = kavro_base::fail("not run");
  std::thread user([&] {
    result = run(download::download_into_folder(fake.url("/held"), d.string(), "a.bin", "x", "p"));
  });
  ASSERT_TRUE(fake.wait_hanging(1));
  // The hanging answer is seen by the server, possibly before the client has entered its part file
  // in the list, so the list is polled too.
  ASSERT_TRUE(test::wait_for([&] { return download::parts_in_progress().size() == 1; }));
  const fs::path part = download::parts_in_progress()[0];
  EXPECT_EQ(names_in(d), std::vector<std::string>{part.filename().string()});
  const std::string record = std::to_string(::getpid()) + ".";
  // A record is named by the process id, a dot and a further piece, and its content is the full
  // path of the part file.
  ASSERT_EQ(names_in(records).size(), 1u);
  EXPECT_TRUE(names_in(records)[0].starts_with(record));
  EXPECT_EQ(read_file(records / names_in(records)[0]), part.string());

  // Called while the download is still held, as at quitting. It must clear the part file, its
  // record and the list of parts together.
  download::remove_parts_in_progress();
  EXPECT_TRUE(names_in(d).empty());
  EXPECT_TRUE(names_in(records).empty());
  EXPECT_TRUE(download::parts_in_progress().empty());
  // Released only now, so the download runs on to its end and finds nothing left to settle. It has
  // to report a failure and must not create the target.
  fake.release();
  user.join();
  EXPECT_FALSE(result.ok()) << "its part file was gone";
  EXPECT_TRUE(names_in(d).empty());

  // Records left by processes that ended, one of a process that runs, and
  // one naming a file that is no part file.
  pid_t ended = ::fork();
  // _exit leaves the child at once, without the exit handlers and buffered output it inherited
  // from the test process.
  if (ended == 0) ::_exit(0);
  // After the waitpid that follows, this id belongs to no process, in contrast to the zombie
  // below.
  ASSERT_GT(ended, 0);
  ::waitpid(ended, nullptr, 0);
  // One that ended but was not collected by its parent yet (a zombie).
  pid_t zombie = ::fork();
  if (zombie == 0) ::_exit(0);
  ASSERT_GT(zombie, 0);
  // A zombie keeps its entry in the process table, so a plain check whether the id exists would
  // take it for running. ps marks it with a state that begins with Z, and the exit may take a
  // moment.
  ASSERT_TRUE(test::wait_for([&] {
    return test::command_output("ps -o stat= -p " + std::to_string(zombie)).starts_with("Z");
  }));
  const std::string gone = std::to_string(ended);
  // The parent serves as another process that is running, so its part file and record must both be
  // left alone.
  const std::string alive = std::to_string(::getppid());
  write_file(d / (".a.bin." + gone + ".1.part"), "partly");
  write_file(d / (".b.bin." + alive + ".1.part"), "partly");
  write_file(d / "keep.txt", "mine");
  write_file(d / (".c.bin." + gone + ".3.part"), "partly");
  fs::create_directories(d / (".dir." + gone + ".4.part"));
  // Records .1 to .4 of the ended process name in turn a real part file, an ordinary file, a link
  // and a folder. Just the first of these may be deleted, but all four records are dropped.
  write_file(records / (gone + ".1"), (d / (".a.bin." + gone + ".1.part")).string());
  write_file(records / (alive + ".1"), (d / (".b.bin." + alive + ".1.part")).string());
  write_file(records / (gone + ".2"), (d / "keep.txt").string());
  // The link has a fitting part name and points to an existing part file. Neither the link nor the
  // file behind it may go, so both are expected to remain.
  fs::create_symlink(d / (".c.bin." + gone + ".3.part"), d / (".link." + gone + ".3.part"));
  write_file(records / (gone + ".3"), (d / (".link." + gone + ".3.part")).string());
  write_file(records / (gone + ".4"), (d / (".dir." + gone + ".4.part")).string());
  // A record with this process's own id goes as well, although the process runs: ids are reused,
  // so it can stem from an earlier process. That its file does not exist must not keep the record.
  write_file(records / (std::to_string(::getpid()) + ".999"), "/nowhere/.x.part");
  write_file(records / "not-a-record", "/x");
  // A name of digits without a dot is no record either.
  write_file(records / gone, "/x");
  write_file(d / (".z.bin." + std::to_string(zombie) + ".1.part"), "partly");
  write_file(records / (std::to_string(zombie) + ".1"),
             (d / (".z.bin." + std::to_string(zombie) + ".1.part")).string());
  download::remove_stale_parts();
  ::waitpid(zombie, nullptr, 0);
  // Missing from this list are .a.bin and .z.bin, the parts of the collected process and of the
  // zombie.
  EXPECT_EQ(names_in(d), (std::vector<std::string>{".b.bin." + alive + ".1.part",
                                                   ".c.bin." + gone + ".3.part",
                                                   ".dir." + gone + ".4.part",
                                                   ".link." + gone + ".3.part", "keep.txt"}));
  // Process ids differ from run to run, so the order of these names is not known beforehand and
  // has to be sorted like the folder listing.
  std::vector<std::string> kept = {gone, alive + ".1", "not-a-record"};
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(names_in(records), kept);
}

// ---- opening ------------------------------------------------------------------------

// A file manager of the test on the session bus: records the items it was
// asked to show.
class FakeFileManager {
 public:
  // Returns once serve() has either claimed the bus name or found no bus. Later reads of owned_,
  // loop_ and context_ need no lock, because they are written before ready_ is set under the
  // mutex.
  FakeFileManager() {
    thread_ = std::thread([this] { serve(); });
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [this] { return ready_; });
  }
  ~FakeFileManager() {
    // Without a bus there is no loop, serve() has run through, and the join alone is enough.
    if (loop_) {
      GMainLoop* loop = loop_;
      // The quit is queued on the serving thread's context and so runs inside the loop. Called
      // directly, it could come before g_main_loop_run has started and be lost.
      g_main_context_invoke(context_, [](gpointer l) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(l));
        return G_SOURCE_REMOVE;
      }, loop);
    }
    thread_.join();
  }
  bool owned() const { return owned_; }
  std::vector<std::string> shown() {
    std::lock_guard lock(mutex_);
    return shown_;
  }

 private:
  static void on_call(GDBusConnection*, const char*, const char*, const char*, const char* method,
                      GVariant* params, GDBusMethodInvocation* invocation, gpointer self) {
    // GLib takes a plain function, so the object travels as the user data given at registration.
    auto* me = static_cast<FakeFileManager*>(self);
    if (std::string_view(method) == "ShowItems") {
      GVariantIter* iter = nullptr;
      const char* startup = nullptr;
      // "(ass)" is a list of strings followed by one string. The iterator is allocated here and
      // freed after the loop.
      g_variant_get(params, "(ass)", &iter, &startup);
      const char* uri = nullptr;
      // Calls arrive on the serving thread while the test reads the list through shown(). "&s"
      // lends the text without a copy, and emplace_back makes the copy that is kept.
      std::lock_guard lock(me->mutex_);
      while (g_variant_iter_next(iter, "&s", &uri)) me->shown_.emplace_back(uri);
      g_variant_iter_free(iter);
    }
    // The method returns no values, but an answer is still needed, or a caller waiting for one
    // would run into its timeout.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  void serve() {
    context_ = g_main_context_new();
    // GDBus delivers calls to the context that is the thread's default at registration, so this
    // must come before the object is registered.
    g_main_context_push_thread_default(context_);
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (bus) {
      static const char* xml =
          "<node><interface name='org.freedesktop.FileManager1'>"
          "<method name='ShowItems'><arg type='as' direction='in'/><arg type='s' direction='in'/></method>"
          "</interface></node>";
      GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml, nullptr);
      static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
      // The object is registered before the name is requested, so a call that arrives as soon as
      // the name is owned finds it.
      g_dbus_connection_register_object(bus, "/org/freedesktop/FileManager1", info->interfaces[0],
                                        &vtable, this, nullptr, nullptr);
      GVariant* reply = g_dbus_connection_call_sync(
          bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
          "RequestName", g_variant_new("(su)", "org.freedesktop.FileManager1", 4u),
          G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
      if (reply) {
        guint32 code = 0;
        g_variant_get(reply, "(u)", &code);
        // In D-Bus a reply of 1 means that the caller became the primary owner. If a file manager
        // of the session holds the name already, this stays false and the test stops early.
        owned_ = code == 1;
        g_variant_unref(reply);
      }
      g_dbus_node_info_unref(info);
      loop_ = g_main_loop_new(context_, FALSE);
    }
    {
      std::lock_guard lock(mutex_);
      ready_ = true;
    }
    cv_.notify_all();
    // Blocks until the destructor's quit. The bus reference is given back and the context popped
    // on this same thread afterwards.
    if (loop_) g_main_loop_run(loop_);
    if (bus) g_object_unref(bus);
    g_main_context_pop_thread_default(context_);
  }

  std::thread thread_;
  GMainContext* context_ = nullptr;
  // Stays null when there is no session bus, which is how the destructor knows there is nothing to
  // quit.
  GMainLoop* loop_ = nullptr;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool ready_ = false;
  bool owned_ = false;
  // Guarded by mutex_, in the order the calls came in.
  std::vector<std::string> shown_;
};

// A default application of the test for web pages, text and folders: a
// script that writes what it was asked to open into a file.
fs::path install_opener() {
  auto h = home();
  fs::path log = h / "opened.log";
  fs::path script = h / "opener.sh";
  // "$@" in quotes keeps a path with blanks on one line, and appending keeps the earlier entries,
  // so the log shows everything opened so far in order.
  write_file(script, "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + log.string() + "'\n");
  fs::permissions(script, fs::perms::owner_all);
  // %u hands over one file or address per start. The MimeType list makes the script eligible for
  // these types.
  write_file(h / "data" / "applications" / "kavro-test-opener.desktop",
             "[Desktop Entry]\nType=Application\nName=Opener\nExec=" + script.string() +
                 " %u\nMimeType=text/plain;x-scheme-handler/http;x-scheme-handler/https;inode/"
                 "directory;application/x-executable;\n");
  // Makes the script the default for text, web links and folders, so that no other installed
  // application is chosen for them.
  write_file(h / "config" / "mimeapps.list",
             "[Default Applications]\ntext/plain=kavro-test-opener.desktop\n"
             "x-scheme-handler/http=kavro-test-opener.desktop\n"
             "x-scheme-handler/https=kavro-test-opener.desktop\n"
             "inode/directory=kavro-test-opener.desktop\n");
  return log;
}

TEST(DownloadOpen, RemoteFilesAreOpenedOrShownAndLinksOpened) {
  auto log = install_opener();
  // Started before the first download, because a file that counts as runnable is shown through the
  // bus name it owns.
  FakeFileManager manager;
  ASSERT_TRUE(manager.owned()) << "no session bus for the test's file manager";
  FakeService fake;
  fake.on("GET", "/setup.EXE", answer("MZ program"));
  fake.on("GET", "/notes", answer("just text", "text/plain"));
  fake.on("GET", "/script", answer("#!/bin/sh\necho hi\n", "text/plain"));
  auto opened = home() / "cache" / "app.kavro.desktop" / "opened";

  // Executables, by name or by content, are shown in their folder.
  auto exe = run(download::open_remote_file(fake.url("/setup.EXE"), "setup.EXE"));
  ASSERT_TRUE(exe.ok()) << error_of(exe);
  EXPECT_EQ(exe.value(), (opened / "setup.EXE").string());
  // The same name again gets a number, since the first copy still lies in the folder. The blanks
  // around the address are trimmed.
  auto again = run(download::open_remote_file(" " + fake.url("/setup.EXE") + " ", "setup.EXE"));
  ASSERT_TRUE(again.ok()) << error_of(again);
  EXPECT_EQ(again.value(), (opened / "setup (1).EXE").string());
  // The name ends in .txt and the type says text, but the content begins with "#!", so the file
  // must be shown and not opened.
  auto script = run(download::open_remote_file(fake.url("/script"), "readme.txt"));
  ASSERT_TRUE(script.ok()) << error_of(script);
  // Items arrive as file URIs, so the blank in "setup (1).EXE" is written as %20 while the
  // parentheses stay.
  EXPECT_EQ(manager.shown(), (std::vector<std::string>{"file://" + (opened / "setup.EXE").string(),
                                                       "file://" + (opened / "setup%20(1).EXE").string(),
                                                       "file://" + (opened / "readme.txt").string()}));

  // Other files are opened with their application.
  auto text = run(download::open_remote_file(fake.url("/notes"), "a/../笔记.txt"));
  ASSERT_TRUE(text.ok()) << error_of(text);
  EXPECT_EQ(text.value(), (opened / "笔记.txt").string());
  EXPECT_EQ(read_file(opened / "笔记.txt"), "just text");
  // The application is a separate process that may write after the call has returned, so the log
  // is polled.
  ASSERT_TRUE(test::wait_for([&] { return test::contains(read_file(log), "txt"); }));
  // As the first line of the log, this also proves that none of the three runnable files before it
  // reached the application.
  EXPECT_EQ(test::lines_of(read_file(log)).at(0), (opened / "笔记.txt").string());

  // Failures.
  auto missing = run(download::open_remote_file(fake.url("/none"), "x.txt"));
  EXPECT_EQ(error_of(missing), "下载失败 (404)");
  EXPECT_EQ(error_of(run(download::open_remote_file("file:///etc/passwd", "p"))), "文件链接不对");
  // Covers the two failures just above as well as the successful downloads before them.
  for (const auto& name : names_in(opened)) EXPECT_FALSE(name.ends_with(".part")) << name;

  // Links: only web addresses, trimmed.
  auto link = run(download::open_external("  https://example.com/a?b=1  "));
  ASSERT_TRUE(link.ok()) << error_of(link);
  ASSERT_TRUE(test::wait_for([&] { return test::contains(read_file(log), "https://example.com/a?b=1"); }));
  // The list holds a plain path, two other schemes and a web address with a quote in it; all get
  // the same refusal.
  for (const char* bad : {"/etc/passwd", "mailto:a@b.c", "file:///etc/passwd", "https://a/\"x"})
    EXPECT_EQ(error_of(run(download::open_external(bad))), "只能打开网页链接") << bad;

  // Folders.
  EXPECT_EQ(error_of(run(download::open_folder((opened / "笔记.txt").string()))), "文件夹不存在");
  EXPECT_EQ(error_of(run(download::open_folder((opened / "nope").string()))), "文件夹不存在");
  auto folder = run(download::open_folder(opened.string()));
  ASSERT_TRUE(folder.ok()) << error_of(folder);
  // A local folder reaches the application as its path.
  ASSERT_TRUE(test::wait_for([&] { return test::contains(read_file(log), opened.string() + "\n"); }))
      << read_file(log);
  auto reveal = download::reveal_in_folder((opened / "笔记.txt").string());
  ASSERT_TRUE(reveal.ok()) << error_of(reveal);
  // Three runnable files plus this one. The text file, the link and the folder opened in between
  // did not go to the file manager.
  EXPECT_EQ(manager.shown().size(), 4u);
  EXPECT_EQ(error_of(download::reveal_in_folder((opened / "gone.txt").string())).rfind("无法打开文件夹：", 0), 0u);
}

}  // namespace
}  // namespace kavro_desktop
