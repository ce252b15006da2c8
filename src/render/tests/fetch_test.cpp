/*
 * Tests how clip addresses become local files. classify tells remote addresses from local paths,
 * cache_path names the cached file, and fetch_inputs downloads what is absent and replaces each
 * clip's url with a local path. Most download tests run against a loopback Server that counts
 * requests and overlap, with a fresh TempDir as the cache. They check reuse, concurrency, the size
 * cap, cleanup of partial files, error texts and the refusal of link-local redirects.
 */
#include "kavro_render/fetch.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "kavro_base/crypto.h"
#include "render_test_util.h"

namespace {

namespace fs = std::filesystem;
using namespace kavro_render::fetch;
using kavro_render::spec::Clip;
using kavro_render::spec::RenderSpec;
using kavro_render::test::TempDir;

TEST(Fetch, Classify) {
  struct Case {
    const char* address;
    // nullopt means the address is remote; a string is the local path to use.
    std::optional<std::string> want;
  } cases[] = {
      {"  HTTPS://x.test/a.mp4 ", std::nullopt},
      {"http://x", std::nullopt},
      {"file:///Users/me/My%20Clip.mov", "/Users/me/My Clip.mov"},
      {"file:///tmp/100%.mp4", "/tmp/100%.mp4"},
      {"file:///tmp/a%+5b",
       "/tmp/a\x05"
       "b"},
      {"file:///tmp/%ff.mp4", "/tmp/\uFFFD.mp4"},
      {"FILE:///tmp/a.mp4", "FILE:///tmp/a.mp4"},
      {"http:/", "http:/"},
      {"file://", ""},
      {"", ""},
      {" /tmp/a.mp4 ", "/tmp/a.mp4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(classify(c.address), c.want);
  }
  // The cut is at whichever of '#' and '?' comes first.
  EXPECT_EQ(strip_query("a#b?c"), "a");
  EXPECT_EQ(strip_query("abc"), "abc");
}

TEST(Fetch, CachePath) {
  // The digest covers the address without its query or fragment, so a link signed anew still finds
  // the same cached file.
  auto sha = [](std::string_view s) { return kavro_base::crypto::sha256_hex(s); };
  struct Case {
    const char* name;
    // nullopt is a clip without a key. A key that is blank or only dots is treated the same way
    // and the digest names the file.
    std::optional<std::string_view> key;
    const char* address;
    std::string want;
  } cases[] = {
      {"key gets address extension", "Clip 01", "https://h/p/v.MP4?sig=abc", "Clip_01.mp4"},
      {"key keeps its own extension", "a/b.Mov", "https://h/x.mp4", "a_b.Mov"},
      {"dots trimmed", "..x..", "https://h/y.jpg", "x.jpg"},
      {"blank key uses digest", "  ", "https://h/y.jpg?s=1", sha("https://h/y.jpg") + ".jpg"},
      {"digest ignores the query", std::nullopt, "https://h/c.webm#t=3",
       sha("https://h/c.webm") + ".webm"},
      {"six letters is no extension", std::nullopt, "https://h/archive.backup",
       sha("https://h/archive.backup")},
      {"host extension", std::nullopt, "https://example.com", sha("https://example.com") + ".com"},
      {"key of dots only falls back", "...", "https://h/y.png", sha("https://h/y.png") + ".png"},
      {"non-ascii key", "视频", "https://h/y.png", "__.png"},
  };
  // Characters such as '/' and blanks in a key become '_', one for each character rather than each
  // byte, so two Chinese characters give "__". An extension taken from the address is lower-cased,
  // while one already in the key keeps its case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cache_path("/cache", c.key, c.address), fs::path("/cache") / c.want);
  }
}

// A loopback file server that records how many requests ran at once.
class Server {
 public:
  // Sets up the routes, then returns only when the server is listening, so a test can send
  // requests at once.
  Server() {
    server_.Get(R"(/f/(.*))", [this](const httplib::Request& req, httplib::Response& res) {
      {
        // A unique_lock is needed because the wait below must release the mutex for other requests
        // to get in and raise running_.
        std::unique_lock lock(mu_);
        ++running_;
        ++started_;
        max_running_ = std::max(max_running_, running_);
        // Only the /f/ route records paths, so requests() does not count the other routes.
        paths_.push_back(req.path);
        // Wakes the held requests so they check running_ again. Their wait ends after 20 s at the
        // latest, so too little overlap gives a failed expectation and not a hang.
        changed_.notify_all();
        // The first `hold_for_` requests wait until that many run at once, so
        // that the overlap does not depend on the machine's speed.
        if (started_ <= hold_for_)
          changed_.wait_for(lock, std::chrono::seconds(20), [&] { return running_ >= hold_for_; });
      }
      // Room for a request beyond the limit to show up while these run.
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
      {
        // Leaving is counted after the sleep, so requests that overlap during it show in
        // max_running_.
        std::lock_guard lock(mu_);
        --running_;
      }
      // The body repeats the file name without the query, which lets a test tell which download
      // ended up in which file.
      res.set_content("data:" + req.matches[1].str(), "application/octet-stream");
    });
    // A body that never ends, sent in chunks without a length.
    server_.Get("/endless", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/octet-stream",
                                       [](std::size_t, httplib::DataSink& sink) {
                                         std::string block(16384, 'x');
                                         // write returns false once the client has gone, and
                                         // passing that on ends the stream.
                                         return sink.write(block.data(), block.size());
                                       });
    });
    // A body whose announced length is over the cap.
    server_.Get("/large", [](const httplib::Request&, httplib::Response& res) {
      // set_content sends the length in a header, so the client can know the size before the body
      // arrives.
      res.set_content(std::string(200000, 'y'), "application/octet-stream");
    });
    server_.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("nope", "text/plain");
    });
    // A redirect to the address in the query's `to`.
    server_.Get("/redirect", [](const httplib::Request& req, httplib::Response& res) {
      res.set_redirect(req.get_param_value("to"), 302);
    });
    // The port is bound before the thread starts, so url() has its final value when the
    // constructor returns.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ~Server() {
    // stop() makes listen_after_bind return; without it the join would wait forever.
    server_.stop();
    thread_.join();
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  int max_running() {
    // Handlers run on the server's threads, so reading their counters needs the lock too.
    std::lock_guard lock(mu_);
    return max_running_;
  }
  std::size_t requests() {
    std::lock_guard lock(mu_);
    return paths_.size();
  }
  // Makes the first n requests wait for each other.
  void hold_first(int n) {
    std::lock_guard lock(mu_);
    // Call this before the requests start, since those already past the check are not held.
    hold_for_ = n;
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  // Guards the counters and paths_ below. changed_ signals that running_ has risen.
  std::mutex mu_;
  std::condition_variable changed_;
  int running_ = 0;
  // Never goes down, so requests after the first hold_for_ ones pass without waiting.
  int started_ = 0;
  // Zero holds nothing, as started_ is at least 1 when it is compared.
  int hold_for_ = 0;
  int max_running_ = 0;
  std::vector<std::string> paths_;
};

// Builds a small spec with one clip of 1 s for each address. The clips get no key, so a test that
// needs one sets it afterwards.
RenderSpec spec_with(const std::vector<std::string>& urls) {
  RenderSpec s;
  s.width = s.height = 64;
  for (const auto& u : urls) {
    Clip c;
    c.url = u;
    c.duration = 1;
    s.clips.push_back(c);
  }
  return s;
}

TEST(Fetch, SixDownloadsFourAtATime) {
  Server server;
  server.hold_first(4);
  TempDir dir;
  std::vector<std::string> urls;
  for (int i = 0; i < 6; ++i)
    urls.push_back(server.url("/f/" + std::to_string(i) + ".mp4?sig=secret"));
  auto spec = spec_with(urls);
  std::vector<float> seen;
  // Progress is reported once at the start and once after each finished file: 0, 1/6 and so on up
  // to 1.
  auto r = fetch_inputs(spec, dir.path() / "cache", [&](std::string_view stage, float f) {
    EXPECT_EQ(stage, "下载素材");
    seen.push_back(f);
  });
  ASSERT_TRUE(r.ok()) << r.error().chain();
  EXPECT_EQ(seen,
            (std::vector<float>{0.0f, 1 / 6.0f, 2 / 6.0f, 3 / 6.0f, 4 / 6.0f, 5 / 6.0f, 1.0f}));
  // Holding the first four proves that four do run together, and the handler's sleep gives a fifth
  // time to show up if the limit were higher.
  EXPECT_EQ(server.max_running(), 4);
  for (int i = 0; i < 6; ++i) {
    // fetch_inputs has replaced the url with the cached file's path, in the order of the clips
    // whatever order the downloads finished in.
    std::ifstream in(spec.clips[i].url);
    std::string body((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(body, "data:" + std::to_string(i) + ".mp4");
  }
  // A second run reuses the cached files without a request.
  auto again = spec_with(urls);
  // Needs a new spec with the remote addresses, because those in spec are local paths by now.
  ASSERT_TRUE(fetch_inputs(again, dir.path() / "cache", [](std::string_view, float) {}).ok());
  EXPECT_EQ(server.requests(), 6u);
  EXPECT_EQ(again.clips[3].url, spec.clips[3].url);
}

TEST(Fetch, SameKeyDownloadsOnce) {
  Server server;
  TempDir dir;
  auto spec = spec_with({server.url("/f/a.mp4"), server.url("/f/b.mp4")});
  spec.clips[0].key = "same";
  // The key and the extension alone decide the cache file, so these two different addresses share
  // same.mp4 and one download serves both.
  spec.clips[1].key = "same";
  ASSERT_TRUE(fetch_inputs(spec, dir.path(), [](std::string_view, float) {}).ok());
  EXPECT_EQ(server.requests(), 1u);
  EXPECT_EQ(spec.clips[0].url, (dir.path() / "same.mp4").string());
  EXPECT_EQ(spec.clips[1].url, spec.clips[0].url);
}

TEST(Fetch, EmptyCacheFileIsFetchedAgain) {
  Server server;
  TempDir dir;
  auto spec = spec_with({server.url("/f/a.mp4")});
  spec.clips[0].key = "k";
  // The name has to be what cache_path gives for key "k" and this address. An empty file there
  // does not count as cached.
  std::ofstream(dir.path() / "k.mp4").close();
  ASSERT_TRUE(fetch_inputs(spec, dir.path(), [](std::string_view, float) {}).ok());
  EXPECT_EQ(server.requests(), 1u);
  EXPECT_GT(fs::file_size(dir.path() / "k.mp4"), 0u);
}

TEST(Fetch, NotFoundLeavesNoTemporaryFile) {
  Server server;
  TempDir dir;
  auto spec = spec_with({server.url("/missing?token=secret")});
  auto r = fetch_inputs(spec, dir.path(), [](std::string_view, float) {});
  ASSERT_FALSE(r.ok());
  // Error texts carry the address without its query, which may hold a signature or token.
  EXPECT_EQ(r.error().message(), "下载失败：" + server.url("/missing"));
  EXPECT_EQ(r.error().chain().find("secret"), std::string::npos);
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(Fetch, DownloadsOverTheCapFailAndLeaveNothing) {
  Server server;
  // /endless announces no length, so the cap has to act on the bytes received. /large announces
  // 200000 bytes, over the cap of 64 << 10 = 65536.
  for (const char* path : {"/endless", "/large"}) {
    SCOPED_TRACE(path);
    TempDir dir;
    auto spec = spec_with({server.url(path), server.url("/f/small.mp4")});
    auto r = fetch_inputs(spec, dir.path(), [](std::string_view, float) {}, nullptr, 64 << 10);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().chain(), "下载失败：" + server.url(path) + ": 素材超过 64 KiB 的下载上限");
    // The small download may have finished before the failure, so the folder need not be empty;
    // only partial files must be gone.
    for (const auto& e : fs::directory_iterator(dir.path()))
      EXPECT_EQ(e.path().filename().string().find(".part"), std::string::npos) << e.path();
  }
  // Under the cap the same download goes through.
  TempDir dir;
  auto spec = spec_with({server.url("/large")});
  // A body of exactly the cap's size is accepted.
  ASSERT_TRUE(fetch_inputs(spec, dir.path(), [](std::string_view, float) {}, nullptr, 200000).ok());
  EXPECT_EQ(fs::file_size(spec.clips[0].url), 200000u);
}

TEST(Fetch, StaleTemporaryFilesAreRemoved) {
  TempDir dir;
  // The id of a process that has ended.
  pid_t gone = ::fork();
  // _exit ends the child without running the test program's exit handlers or flushing its copied
  // buffers. The waitpid that follows reaps it; until then the id would still belong to a zombie
  // process.
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  const auto me = std::to_string(::getpid());
  // A partial file's name ends in ".part" and the id of the process writing it, which is how
  // leftovers are told from downloads still running.
  auto make = [&](const std::string& name) { std::ofstream(dir.path() / name) << "partial"; };
  make("a.mp4.part" + std::to_string(gone));  // its download was killed
  make("b.mp4.part" + me);                    // a download of this process
  make("c.mp4.part" + me);                    // ... but untouched for two days
  fs::last_write_time(dir.path() / ("c.mp4.part" + me),
                      fs::file_time_type::clock::now() - std::chrono::hours(48));
  make("d.mp4");
  // Has no process id after ".part", so the cleanup leaves it alone.
  make("notes.part");
  auto local = dir.path() / "in.mp4";
  make("in.mp4");
  // The only input is local, which shows that the cleanup runs even when there is nothing to
  // download.
  auto spec = spec_with({local.string()});
  ASSERT_TRUE(fetch_inputs(spec, dir.path(), [](std::string_view, float) {}).ok());
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(dir.path())) left.insert(e.path().filename());
  // a goes because its process has ended, c because of its age although its process is alive. b is
  // recent and its process lives, so it stays.
  EXPECT_EQ(left, (std::set<std::string>{"b.mp4.part" + me, "d.mp4", "notes.part", "in.mp4"}));
}

TEST(Fetch, LocalInputs) {
  TempDir dir;
  auto file = dir.path() / "a b.mp4";
  std::ofstream(file) << "x";
  // Both addresses name the same file, once as a file address with an escaped blank and once as a
  // plain path.
  auto spec = spec_with({"file://" + (dir.path() / "a%20b.mp4").string(), file.string()});
  std::vector<float> seen;
  ASSERT_TRUE(fetch_inputs(spec, dir.path() / "never", [&](std::string_view, float f) {
                seen.push_back(f);
              }).ok());
  // With nothing to download the only report is the final 1, and the cache folder is not even
  // created.
  EXPECT_EQ(seen, std::vector<float>{1.0f});
  EXPECT_EQ(spec.clips[0].url, file.string());
  EXPECT_FALSE(fs::exists(dir.path() / "never"));

  auto missing = spec_with({(dir.path() / "nope.mp4").string()});
  auto r = fetch_inputs(missing, dir.path(), [](std::string_view, float) {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().chain(), "输入文件不存在：" + (dir.path() / "nope.mp4").string());
}

// Redirects to link-local addresses (cloud metadata) are refused before any
// connection is opened to them; the fake server stays the only peer.
TEST(Fetch, RedirectToALinkLocalAddressIsRefused) {
  Server server;
  struct Case {
    const char* target;
    // The address as the error prints it. The single number comes out in dotted form: 169 * 2^24 +
    // 254 * 2^16 + 169 * 256 + 254 = 2852039166.
    std::string refused;
  } cases[] = {
      {"http://169.254.169.254/latest/meta-data", "169.254.169.254"},
      {"http://[fe80::1]/x.mp4", "fe80::1"},
      {"http://[::ffff:169.254.169.254]/x.mp4", "::ffff:169.254.169.254"},
      {"http://2852039166/x.mp4", "169.254.169.254"},  // 169.254.169.254 as one number
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    TempDir dir;
    // The target travels in the query, so the error below names only /redirect and the refused
    // address.
    const std::string from = server.url("/redirect?to=") + c.target;
    auto spec = spec_with({from});
    auto r = fetch_inputs(spec, dir.path(), [](std::string_view, float) {});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().chain(),
              "下载失败：" + server.url("/redirect") + ": 不能从链路本地地址下载素材：" + c.refused);
    EXPECT_TRUE(fs::is_empty(dir.path()));
  }
  // A redirect elsewhere is followed.
  TempDir dir;
  // Loopback is not link-local, so this redirect goes through and the file holds the second
  // address's body.
  auto spec = spec_with({server.url("/redirect?to=") + server.url("/f/moved.mp4")});
  auto r = fetch_inputs(spec, dir.path(), [](std::string_view, float) {});
  ASSERT_TRUE(r.ok()) << r.error().chain();
  std::ifstream in(spec.clips[0].url);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), "data:moved.mp4");
}

// Through an HTTP proxy the connection goes to the proxy, so the redirect
// target's own host is checked before the request is sent there.
TEST(Fetch, RedirectThroughAProxyToALinkLocalHostIsNotSent) {
  httplib::Server proxy;
  std::mutex mu;
  std::vector<std::string> targets;
  proxy.Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
    {
      // The handler runs on a server thread, while targets belongs to the test.
      std::lock_guard lock(mu);
      targets.push_back(req.target);
    }
    res.set_redirect("http://169.254.169.254/latest/meta-data", 302);
  });
  int port = proxy.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { proxy.listen_after_bind(); });
  while (!proxy.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ::setenv("http_proxy", ("http://127.0.0.1:" + std::to_string(port)).c_str(), 1);
  ::unsetenv("no_proxy");
  ::unsetenv("NO_PROXY");

  TempDir dir;
  // The .example domain is reserved and has no real host, so the request can only get an answer
  // through the proxy.
  auto spec = spec_with({"http://media.example/a.mp4"});
  auto r = fetch_inputs(spec, dir.path(), [](std::string_view, float) {});
  ::unsetenv("http_proxy");
  // Stop and join come before the assertions: a failed ASSERT returns at once, and destroying a
  // thread that is still joinable ends the program.
  proxy.stop();
  serving.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().chain(),
            "下载失败：http://media.example/a.mp4: 不能从链路本地地址下载素材：169.254.169.254");
  // The proxy saw the first request alone, so the redirect was refused before anything was sent
  // for its target.
  EXPECT_EQ(targets, std::vector<std::string>{"http://media.example/a.mp4"});
}

}  // namespace
