/*
 * Exercises how the updater words its errors, verifies signatures, picks an update and installs
 * it, with a local update host giving the answers. A `Client` makes a temporary home and points
 * the process-wide channel, settings and data folder at it, so it has to exist before the updater
 * is called. A test then registers answers by path, runs the asynchronous call to its end with
 * `block_on`, and compares the answer text, the paths the host saw and the files left on disk. The
 * lookup tests also swap the resolver, and the last test runs the platform's event loop around an
 * installation.
 */
#include "kavro_desktop/update/updater.h"

#include <gtest/gtest.h>

#include <netdb.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "kavro_base/runtime.h"
#include "kavro_desktop/platform/platform.h"
#include "kavro_desktop/shell/frontend.h"
#include "kavro_desktop/shell/tray.h"
#include "update_fixture.h"

namespace kavro_desktop {
namespace {

using test::Answer;
using test::Entry;
using test::SigningKey;
using test::TempDir;
using test::UpdateHost;
using test::write_file;
namespace fs = std::filesystem;
namespace json = kavro_base::json;
namespace runtime = kavro_base::runtime;

TEST(UpdaterFriendlyError, MapsRawTextsToTheUsersSentences) {
  constexpr const char* kWrite = "没有写入权限，请以管理员身份运行或重新安装";
  constexpr const char* kVerify = "更新包校验失败";
  // The rows fix precedence as well as wording. "sha256 mismatch after a timeout" also speaks of a
  // timeout, yet it has to come out as a verification failure, and "os error 50" must not be taken
  // for "os error 5", which would blame missing write permission.
  struct Case {
    std::string text;
    const char* installing;
    const char* checking;
  } cases[] = {
      {"没有可安装的更新", "没有可安装的更新", "没有可安装的更新"},
      {"另一个下载任务正在进行中", "另一个下载任务正在进行中", "另一个下载任务正在进行中"},
      {"failed to write /x: PERMISSION DENIED", kWrite, kWrite},
      {"拒绝访问", kWrite, kWrite},
      {"需要权限", kWrite, kWrite},
      {"Access is denied. (os error 5)", kWrite, kWrite},
      {"rename failed: os error 5", kWrite, kWrite},
      {"os error 50", "更新失败，请稍后再试", "检查更新失败，请稍后再试"},
      {"清单 sha256 不合法", kVerify, kVerify},
      {"更新包校验失败", kVerify, kVerify},
      {"signature check failed: the package does not match its signature", kVerify, kVerify},
      {"sha256 mismatch after a timeout", kVerify, kVerify},
      {"Failed to connect to 127.0.0.1 port 1: Connection refused", "网络连接失败，更新没有下载完成",
       "网络连接失败，请检查网络"},
      {"Operation timed out", "网络连接失败，更新没有下载完成", "网络连接失败，请检查网络"},
      {"SSL certificate problem: unable to get local issuer certificate",
       "网络连接失败，更新没有下载完成", "网络连接失败，请检查网络"},
      {"清单请求失败：HTTP 500", "更新失败，请稍后再试", "检查更新失败，请稍后再试"},
      {"更新包下载失败：HTTP 404", "更新失败，请稍后再试", "检查更新失败，请稍后再试"},
      {"主窗口不存在", "更新失败，请稍后再试", "检查更新失败，请稍后再试"},
      {"更新包缺少 index.html", "更新失败，请稍后再试", "检查更新失败，请稍后再试"},
      {"更新包里有不安全的路径：../evil.js", "更新失败，请稍后再试", "检查更新失败，请稍后再试"},
      // Full Unicode lower-casing: the Kelvin sign becomes a plain "k".
      {"NETWOR\u212A UNREACHABLE", "网络连接失败，更新没有下载完成", "网络连接失败，请检查网络"},
      {"TCP RESET", "网络连接失败，更新没有下载完成", "网络连接失败，请检查网络"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(updater::friendly_error(c.text, true), c.installing) << c.text;
    EXPECT_EQ(updater::friendly_error(c.text, false), c.checking) << c.text;
  }
}

TEST(UpdaterSignature, MinisignSignaturesAreCheckedWithTheBuildsKey) {
  SigningKey key, other;
  TempDir dir;
  fs::path file = dir.path() / "package.zip";
  // 100,003 bytes; the changed file below has the same length and differs only in its last letter,
  // so neither a size comparison nor a check of the beginning could tell them apart.
  write_file(file, std::string(100'000, 'k') + "end");
  std::string prehashed = key.sign(file);
  std::string legacy = key.sign(file, true);
  // A valid signature over the same unchanged file, so the only thing wrong with it is the key.
  std::string foreign = other.sign(file);
  fs::path changed = dir.path() / "changed.zip";
  write_file(changed, std::string(100'000, 'k') + "enD");

  // Signatures whose comments were edited after signing: only the trusted
  // one is signed.
  auto edit = [&](std::string_view marker) {
    // The signature travels as Base64 around a text of several lines, so an edit has to decode it,
    // put an "x" right behind the marker and encode it again. The marker must occur in the text,
    // as the result of `find` is used directly.
    auto text = kavro_base::crypto::base64_decode(prehashed).value();
    text.insert(text.find(marker) + marker.size(), "x");
    return kavro_base::crypto::base64_encode(text);
  };
  // The leading newline matters: "trusted comment: " is also the tail of "untrusted comment: ",
  // which stands earlier, and without the newline the edit would land in the unsigned line.
  std::string edited_comment = edit("\ntrusted comment: ");
  std::string edited_untrusted = edit("untrusted comment: ");

  struct Case {
    const char* name;
    fs::path file;
    std::string signature;
    std::string key;
    std::string error;  // empty: verified
  } cases[] = {
      {"prehashed", file, prehashed, key.public_key, ""},
      {"legacy, whole file", file, legacy, key.public_key, ""},
      {"edited untrusted comment", file, edited_untrusted, key.public_key, ""},
      {"changed file", changed, prehashed, key.public_key,
       "signature check failed: the package does not match its signature"},
      {"other key", file, foreign, key.public_key,
       "signature check failed: the package was signed with another key"},
      {"edited trusted comment", file, edited_comment, key.public_key,
       "signature check failed: the trusted comment does not match its signature"},
      {"no key in this build", file, prehashed, "",
       "signature check impossible: this build has no update public key"},
      {"key that is not Base64", file, prehashed, "not base64!",
       "signature check failed: the public key is not Base64"},
      {"signature that is not minisign", file, kavro_base::crypto::base64_encode("hello\n"),
       key.public_key, "signature check failed: not a minisign signature"},
  };
  for (const auto& c : cases) {
    auto r = updater::verify_signature(c.file, c.signature, c.key);
    // The streamed message is evaluated only when the expectation fails, so `error()` is not
    // called on a successful result.
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok()) << c.name << ": " << r.error().chain();
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().chain(), c.error) << c.name;
      // Whatever the technical reason, the user sees one sentence. A new error text in the
      // verification has to keep a word that `friendly_error` recognises.
      EXPECT_EQ(updater::friendly_error(r.error().chain(), true), "更新包校验失败") << c.name;
    }
  }
}

// ---- checks against the update host --------------------------------------------

std::string frontend_manifest(const std::string& version, const std::string& min_shell = "") {
  // An empty `min_shell` leaves the field out altogether instead of writing an empty string. The
  // checksum has the right length but belongs to no package, which is enough for checks, since
  // they offer an update without downloading it.
  return R"({"format":"kavro-frontend-v1","version":")" + version +
         R"(","url":"https://127.0.0.1/p.zip","sha256":")" + std::string(64, 'a') +
         R"(","notes":"前端说明")" + (min_shell.empty() ? "" : R"(,"min_shell":")" + min_shell + "\"") +
         "}";
}

std::string release_manifest(const std::string& version, const std::string& url = "https://x/p.zip",
                             const std::string& signature = "c2ln") {
  // The single platform entry has to carry the same name as the target in the settings `Client`
  // makes, "linux-x86_64". The default address and signature serve tests that stop at the offer;
  // an installation passes real ones.
  return R"({"version":")" + version + R"(","notes":"新版本","platforms":{"linux-x86_64":{"url":")" +
         url + R"(","signature":")" + signature + R"("}}})";
}

// A data folder of its own and this test's update host, key and prefix.
struct Client {
  TempDir home;
  UpdateHost host;
  // Has to stay in step with the constructor: the folder given as XDG_DATA_HOME followed by the
  // application id.
  fs::path data() const { return home.path() / "data" / "app.kavro.desktop"; }
  fs::path prefix() const { return home.path() / "prefix"; }

  // Everything set here belongs to the whole process and is not put back, so a later `Client`
  // simply takes over from an earlier one. An empty key stands for a build without an update
  // public key.
  explicit Client(std::string brand = "wendrop", std::string key = "") {
    setenv("XDG_DATA_HOME", (home.path() / "data").c_str(), 1);
    platform::set_app_id("app.kavro.desktop");
    host.use_as_channel();
    updater::set_settings({std::move(key), prefix(), std::move(brand), "linux-x86_64"});
  }
  // Puts the page in place first, so that the version exists when `switch_to` makes it the active
  // one. A failed assertion in here ends only this helper, not the test that called it.
  void activate(const std::string& version) {
    write_file(data() / "frontend" / "versions" / version / "index.html", "page");
    ASSERT_TRUE(frontend::switch_to(data(), version).ok());
  }
};

// Folds the three outcomes into one comparable string: a failure with its whole chain, "null" for
// a check that found nothing, or the JSON of the offer. The order counts, because the optional may
// be read only after `ok()`.
std::string answer_text(const kavro_base::Result<std::optional<updater::UpdateInfo>>& r) {
  if (!r.ok()) return "error: " + r.error().chain();
  if (!*r) return "null";
  return json::write(updater::to_json(**r));
}

// This entry point gives errors as the user's sentence; tests that need the raw text call
// `check_inner` instead.
kavro_base::Result<std::optional<updater::UpdateInfo>> check_now() {
  return runtime::block_on(updater::check_for_update_now());
}

TEST(UpdaterCheck, OffersTheOneUpdateOfTheRightKind) {
  const std::string fe = std::string(hot_update::MANIFEST_PATH);
  struct Case {
    const char* name;
    std::string brand;
    std::optional<std::string> active;
    std::optional<Answer> frontend;  // none: 404
    std::optional<Answer> release;   // none: 404
    std::string answer;              // "{origin}" stands for the host
    bool release_asked;
  } cases[] = {
      {"installable front end; the application updater is not asked", "wendrop", {},
       Answer(200, frontend_manifest("0.2.0")), Answer(200, release_manifest("0.1.71")),
       R"({"kind":"frontend","version":"0.2.0","current":"0.1.70","notes":"前端说明"})", false},
      {"no manifest, an application build", "wendrop", {}, {}, Answer(200, release_manifest("0.1.71")),
       R"({"kind":"installer","version":"0.1.71","current":"0.1.70","notes":"新版本"})", true},
      {"current is the hot-updated version", "wendrop", "0.1.90", {},
       Answer(200, release_manifest("0.1.71")),
       R"({"kind":"installer","version":"0.1.71","current":"0.1.90","notes":"新版本"})", true},
      {"nothing newer anywhere", "wendrop", {}, Answer(200, frontend_manifest("0.1.70")),
       Answer(204), "null", true},
      {"only the application check fails", "wendrop", {}, Answer(200, frontend_manifest("0.1.70")),
       Answer(500), "null", true},
      {"both fail", "wendrop", {}, {}, Answer(500), "error: 检查更新失败，请稍后再试", true},
      {"front end needs a newer shell, no application build", "wendrop", {},
       Answer(200, frontend_manifest("0.2.0", "0.1.71")), Answer(204),
       R"({"kind":"download","version":"0.2.0","current":"0.1.70","notes":null,"url":"{origin}/oem/wendrop/wendrop_aarch64.dmg"})",
       true},
      {"the same, the application check failing, no brand", "", {},
       Answer(200, frontend_manifest("0.2.0", "0.1.71")), Answer(500),
       R"({"kind":"download","version":"0.2.0","current":"0.1.70","notes":null,"url":"{origin}/kavro/kavro_aarch64.dmg"})",
       true},
  };
  // In the case with 0.1.90 active, the offer is 0.1.71 although "current" reads 0.1.90. An
  // application build is therefore not measured against the hot-updated front end, whose version
  // is only reported.
  for (const auto& c : cases) {
    // A new host for each case, so `seen()` holds the requests of this case alone.
    Client client(c.brand);
    if (c.active) client.activate(*c.active);
    std::string endpoint = updater::endpoint_path(c.brand);
    if (c.frontend) client.host.set(fe, *c.frontend);
    if (c.release) client.host.set(endpoint, *c.release);
    std::string expected = c.answer;
    // The host's origin is known only once it runs, so the table holds a placeholder of 8
    // characters that is swapped here.
    if (auto at = expected.find("{origin}"); at != std::string::npos)
      expected.replace(at, 8, client.host.origin());
    EXPECT_EQ(answer_text(check_now()), expected) << c.name;
    auto seen = client.host.seen();
    // Compares the whole path. In the first case an installable front end settles the check, so
    // this path must be missing from the list.
    bool asked = std::find(seen.begin(), seen.end(), endpoint) != seen.end();
    EXPECT_EQ(asked, c.release_asked) << c.name;
    EXPECT_EQ(endpoint, c.brand.empty() ? "/kavro/latest.json" : "/oem/wendrop/latest.json");
  }
}

TEST(UpdaterCheck, BothFailuresAreJoinedInTheRawText) {
  Client client;
  // The front-end manifest is left unregistered and answers 404, so the two halves of the joined
  // text carry different codes and show their order.
  client.host.set("/oem/wendrop/latest.json", Answer(503));
  auto r = runtime::block_on(updater::check_inner());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().chain(), "清单请求失败：HTTP 404；update endpoint answered HTTP 503");
}

// How many times `needle` occurs in `text`.
std::size_t occurrences(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  // Moves on by one character after a hit, so overlapping hits count too: "aa" occurs twice in
  // "aaa".
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// For one scope, the check looks the update host up with `resolve` and waits
// `limit` for its answer (none: the check's own limit), with no proxy in the
// way (through a proxy the proxy looks names up, and the check asks nothing
// itself).
class InjectedLookup {
 public:
  explicit InjectedLookup(std::function<int(const std::string&)> resolve,
                          std::optional<std::chrono::milliseconds> limit = {}) {
    updater::HostLookup lookup;
    lookup.resolve = std::move(resolve);
    // Without a limit the field keeps the default of `HostLookup`, which is how a test asks for
    // the check's own limit.
    if (limit) lookup.limit = *limit;
    updater::set_host_lookup(std::move(lookup));
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
      if (const char* value = std::getenv(name)) {
        // The value is copied before the variable is removed, because the pointer from `getenv`
        // need not stay valid after that. Only variables that were set are remembered, so the
        // destructor does not create new ones.
        proxies_.emplace_back(name, value);
        ::unsetenv(name);
      }
  }
  ~InjectedLookup() {
    // A default `HostLookup` takes the injected one out again, so later tests do not inherit it.
    updater::set_host_lookup({});
    for (const auto& [name, value] : proxies_) ::setenv(name.c_str(), value.c_str(), 1);
  }
  // A copy would undo the injection a second time, and possibly too early.
  InjectedLookup(const InjectedLookup&) = delete;
  InjectedLookup& operator=(const InjectedLookup&) = delete;

 private:
  std::vector<std::pair<std::string, std::string>> proxies_;
};

TEST(UpdaterCheck, AFailedCheckLogsItsCauseOnce) {
  struct Case {
    const char* name;
    std::string origin;  // empty: the test's update host
    std::string cause;   // a text of the cause, once in the log
    std::string answer;
  } cases[] = {
      {"both requests fail", "", "update endpoint answered HTTP 503",
       "error: 检查更新失败，请稍后再试"},
      // A name that does not resolve fails the check before any request.
      {"the update host's name does not resolve", "https://kavro-update.invalid",
       "could not resolve the update host kavro-update.invalid", "error: 网络连接失败，请检查网络"},
  };
  for (const auto& c : cases) {
    Client client;
    client.host.set("/oem/wendrop/latest.json", Answer(503));
    // Empty in the first case, which needs no injected resolver. It is declared outside the `if`
    // so that the injection lasts through the check.
    std::optional<InjectedLookup> no_such_name;
    if (!c.origin.empty()) {
      // Has to follow the construction of `Client`, which points the channel at its own host.
      hot_update::set_channel({c.origin, {}});
      no_such_name.emplace([](const std::string&) { return EAI_NONAME; });
    }
    // Captures the check alone. The expectations come after the capture has ended, so their own
    // failure messages still reach the output.
    testing::internal::CaptureStdout();
    auto answer = answer_text(check_now());
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(answer, c.answer) << c.name;
    EXPECT_EQ(occurrences(log, c.cause), 1u) << c.name << "\n" << log;
    // Counts the report as well as the cause: a second log line further up the call chain would
    // make this 2, even if it left the cause out.
    EXPECT_EQ(occurrences(log, "check failed"), 1u) << c.name << "\n" << log;
    if (!c.origin.empty()) {
      EXPECT_TRUE(client.host.seen().empty()) << c.name;
    }
  }
}

// A resolver that answers only when the test lets it (or never).
struct HeldResolver {
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> asked;
    bool released = false;
  };
  // Shared with the functions that `resolve` hands out. When a check gives up after 300 ms, its
  // lookup is still blocked in the resolver, and the state has to outlive whichever side ends
  // last.
  std::shared_ptr<State> state = std::make_shared<State>();

  std::function<int(const std::string&)> resolve(std::chrono::milliseconds answer_after) const {
    return [state = state, answer_after](const std::string& host) {
      std::unique_lock lock(state->mutex);
      // Recorded before the wait, which gives up the mutex, so `asked()` can see a lookup that is
      // still held.
      state->asked.push_back(host);
      // Ends at the release or after `answer_after`, whichever comes first, and reports success
      // either way. The predicate also covers a release that came before the wait began.
      state->changed.wait_for(lock, answer_after, [&] { return state->released; });
      return 0;
    };
  }
  void release() const {
    std::lock_guard lock(state->mutex);
    state->released = true;
    state->changed.notify_all();
  }
  std::vector<std::string> asked() const {
    std::lock_guard lock(state->mutex);
    return state->asked;
  }
};

TEST(UpdaterCheck, TheHostLookupIsWaitedForAsLongAsTheManifestRequest) {
  using std::chrono::milliseconds;
  const std::string offered =
      R"({"kind":"frontend","version":"0.2.0","current":"0.1.70","notes":"前端说明"})";
  struct Case {
    const char* name;
    bool no_such_name;                  // answered at once with "no such name"
    milliseconds answer_after;          // otherwise: the resolver's delay
    // With 300 ms given, a resolver that would take an hour has to end in "no answer within 0.3
    // s"; with none, an answer after 3.5 s still has to count.
    std::optional<milliseconds> limit;  // none: the check's own limit
    std::string answer;                 // the check's raw answer
  } cases[] = {
      {"no such name fails at once", true, {}, {},
       "error: could not resolve the update host 127.0.0.1: Name or service not known"},
      // A slow resolver that answers after 3.5 s, well inside the 15 s the
      // manifest request has.
      {"a late answer within the limit", false, milliseconds(3500), {}, offered},
      {"no answer within a shortened limit", false, std::chrono::hours(1), milliseconds(300),
       "error: could not resolve the update host 127.0.0.1: no answer within 0.3 s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client;
    client.host.set(std::string(hot_update::MANIFEST_PATH),
                    Answer(200, frontend_manifest("0.2.0")));
    HeldResolver held;
    std::function<int(const std::string&)> resolve = held.resolve(c.answer_after);
    if (c.no_such_name) resolve = [](const std::string&) { return EAI_NONAME; };
    InjectedLookup lookup(resolve, c.limit);

    const auto start = std::chrono::steady_clock::now();
    auto r = runtime::block_on(updater::check_inner());
    const auto took = std::chrono::steady_clock::now() - start;
    // Lets a resolver that is still waiting return now; in the last case it would otherwise sit
    // there for an hour.
    held.release();
    EXPECT_EQ(answer_text(r), c.answer);
    if (c.no_such_name) {
      // Well below the 15 s limit, so a check that waited out its limit in spite of the immediate
      // answer would fail here.
      EXPECT_LT(took, std::chrono::seconds(5));
    } else {
      // Exactly one lookup, and for the bare host without its port. The "no such name" case
      // replaces the held resolver, so it has nothing to compare.
      EXPECT_EQ(held.asked(), std::vector<std::string>{"127.0.0.1"});
    }
    if (c.limit) {
      // Only a lower bound: the check must not give up early, while a slow machine may take
      // longer.
      EXPECT_GE(took, *c.limit);
    }
    // Only a host whose name resolved is asked anything.
    EXPECT_EQ(client.host.seen().empty(), !r.ok());
    if (!r.ok()) {
      EXPECT_EQ(updater::friendly_error(r.error().chain(), false), "网络连接失败，请检查网络");
    }
  }
}

// ---- installing an application build -----------------------------------------------

constexpr const char* kNewProgram = "#!/bin/sh\necho \"new build $*\"\n";

// Serves a signed build 0.1.71 of the program; answers the package bytes.
std::string serve_build(Client& client, const SigningKey& key, bool tamper = false) {
  fs::path package = client.home.path() / "build.zip";
  // The program's mode is stored in the archive because the installed file has to be executable;
  // the last test runs it through the launcher.
  test::make_zip(package, {Entry("kavro-desktop", kNewProgram, S_IFREG | 0755),
                           Entry("resources/readme.txt", "resources")});
  std::string signature = key.sign(package);
  std::string bytes = test::read_file(package);
  // Flips one bit after the signing, so the signature is genuine but no longer fits what is
  // served. The archive on disk keeps its original bytes.
  if (tamper) bytes.back() ^= 1;
  client.host.set("/builds/0.1.71.zip", Answer(200, bytes));
  // The address is built from the running host's origin, so the download comes back to the same
  // host as the manifest.
  client.host.set("/oem/wendrop/latest.json",
                  Answer(200, release_manifest("0.1.71", client.host.origin() + "/builds/0.1.71.zip",
                                               signature)));
  return bytes;
}

TEST(UpdaterInstall, ABadSignatureInstallsNothing) {
  SigningKey key;
  struct Case {
    const char* name;
    bool tamper;
    bool with_key;
  } cases[] = {{"package changed after signing", true, true}, {"no key in this build", false, false}};
  for (const auto& c : cases) {
    Client client("wendrop", c.with_key ? key.public_key : "");
    serve_build(client, key, c.tamper);
    auto r = runtime::block_on(updater::install_update("installer"));
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().chain(), "更新包校验失败") << c.name;
    // `symlink_status` does not follow the link, so even a "current" that points to a missing
    // folder would be noticed.
    EXPECT_FALSE(fs::exists(fs::symlink_status(client.prefix() / "current"))) << c.name;
    EXPECT_FALSE(fs::exists(client.prefix() / "versions" / "0.1.71")) << c.name;
    // A failed installation has to clear the flag too, or the next attempt would be turned away as
    // a second download.
    EXPECT_FALSE(updater::DOWNLOAD_IN_PROGRESS.load()) << c.name;
  }
}

TEST(UpdaterInstall, OnlyFrontendTakesTheFrontEndPath) {
  struct Case {
    std::optional<std::string> kind;
    std::string error;
  } cases[] = {
      {std::nullopt, "没有可安装的更新"},
      {"installer", "没有可安装的更新"},
      {"Frontend", "没有可安装的更新"},
      // The front-end path asks the front-end manifest, which is missing.
      {"frontend", "更新失败，请稍后再试"},
  };
  // The comparison of the kind is exact: "Frontend" with a capital takes the application path,
  // just as no kind at all does. The one path requested shows which way was taken, since a wrong
  // turn would ask the other manifest.
  for (const auto& c : cases) {
    Client client;
    client.host.set("/oem/wendrop/latest.json", Answer(204));
    auto r = runtime::block_on(updater::install_update(c.kind));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().chain(), c.error) << c.kind.value_or("(none)");
    auto seen = client.host.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], c.kind == "frontend" ? std::string(hot_update::MANIFEST_PATH)
                                            : "/oem/wendrop/latest.json");
  }
}

TEST(UpdaterInstall, ASecondInstallationAndChecksWaitForTheFirst) {
  SigningKey key;
  Client client("wendrop", key.public_key);
  serve_build(client, key);
  std::mutex mutex;
  std::condition_variable changed;
  // Both flags are guarded by `mutex`: the host sets `arrived` when the download is asked for, and
  // the test sets `release` to let it go on.
  bool arrived = false, release = false;
  Answer slow(200, test::read_file(client.home.path() / "build.zip"));
  slow.wait = [&] {
    std::unique_lock lock(mutex);
    arrived = true;
    changed.notify_all();
    changed.wait(lock, [&] { return release; });
  };
  // Replaces the answer that `serve_build` registered with one of the same bytes that blocks, so
  // the signature still fits.
  client.host.set("/builds/0.1.71.zip", slow);
  kavro_base::Result<void> first;
  // `first` is written on this thread and read only after `join`, so it needs no lock.
  std::thread installing([&] { first = runtime::block_on(updater::install_update(std::nullopt)); });
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(60), [&] { return arrived; }));
  }
  // Taken while the first installation hangs in its download. The refused installation and the
  // check must leave this number as it is.
  auto asked = client.host.seen().size();
  auto second = runtime::block_on(updater::install_update("frontend"));
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().chain(), "另一个下载任务正在进行中");
  EXPECT_EQ(answer_text(check_now()), "null");
  EXPECT_EQ(client.host.seen().size(), asked) << "no request while an installation runs";
  {
    std::lock_guard lock(mutex);
    // Set under the mutex, so the change cannot slip in between the host's look at the flag and
    // its going to sleep.
    release = true;
  }
  changed.notify_all();
  installing.join();
  // The first one ran to its end undisturbed.
  EXPECT_TRUE(first.ok()) << first.error().chain();
  EXPECT_TRUE(fs::exists(client.prefix() / "versions" / "0.1.71" / "kavro-desktop"));
  EXPECT_FALSE(updater::DOWNLOAD_IN_PROGRESS.load());
}

TEST(UpdaterInstall, AGoodBuildIsInstalledAndTheApplicationRestarts) {
  SigningKey key;
  Client client("wendrop", key.public_key);
  // An earlier installed build stays until the next installation; older ones go.
  write_file(client.prefix() / "versions" / "0.1.60" / "kavro-desktop", "old");
  write_file(client.prefix() / "versions" / "0.1.65" / "kavro-desktop", "older");
  // A relative target, resolved from the prefix itself. The installation has to leave a link of
  // the same form, which is compared as text below.
  fs::create_directory_symlink("versions/0.1.65", client.prefix() / "current");
  serve_build(client, key);

  std::optional<int> asked;
  // Starts as a failure, so a run that ends without the installation having finished cannot pass.
  kavro_base::Result<void> result = kavro_base::fail("did not end");
  platform::Builder builder;
  std::thread installing;
  builder.setup = [&] {
    // The event loop takes up the test's own thread, so the installation needs another one to be
    // able to ask the running application to restart.
    installing = std::thread([&] {
      result = runtime::block_on(updater::install_update("installer"));
    });
  };
  // The shell's quit protocol decides, as in the program.
  builder.on_run_event = [&](platform::RunEvent, std::optional<int> code) {
    // Notes the code before the quit protocol decides, so the test can tell that the restart code
    // went through the normal exit request.
    asked = code;
    return tray::on_exit_requested(code);
  };
  platform::AppConfig app;
  app.app_id = "app.kavro.desktop";
  ASSERT_TRUE(platform::build(std::move(app), std::move(builder)).ok());
  // A way out if no restart is ever asked for: after two minutes the loop is told to exit with 3,
  // and the comparison below fails instead of the test hanging.
  platform::post_to_main_after(std::chrono::seconds(120), [] { platform::exit_now(3); });
  EXPECT_EQ(platform::run(), updater::RESTART_EXIT_CODE);
  // The thread exists only if `setup` was called, and `result` may be read only once it has ended.
  if (installing.joinable()) installing.join();
  EXPECT_EQ(asked, updater::RESTART_EXIT_CODE);
  EXPECT_TRUE(result.ok()) << result.error().chain();

  // The launcher runs the new build; "current" names it.
  EXPECT_EQ(fs::read_symlink(client.prefix() / "current"), fs::path("versions/0.1.71"));
  // Runs the launcher in the prefix, not the versioned file. The " --x" in the output shows that
  // arguments are passed on to the new build.
  EXPECT_EQ(test::command_output((client.prefix() / "kavro-desktop").string() + " --x"),
            "new build --x\n");
  EXPECT_EQ(test::read_file(client.prefix() / "versions" / "0.1.71" / "resources" / "readme.txt"),
            "resources");
  // 0.1.65 was current until now and is kept, while 0.1.60 is removed.
  EXPECT_TRUE(fs::exists(client.prefix() / "versions" / "0.1.65"));
  EXPECT_FALSE(fs::exists(client.prefix() / "versions" / "0.1.60"));
  EXPECT_FALSE(fs::exists(client.prefix() / "staging"));
}

}  // namespace
}  // namespace kavro_desktop
