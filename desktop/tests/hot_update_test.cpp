/*
 * Follows a hot update from manifest text to the page a window is served: the manifest is parsed
 * and judged, the zip is unpacked into a version folder, the record of the version in use is
 * switched, and install does all of this against a local host. The steps share state on disk under
 * the "frontend" folder of a data directory: "versions", "current.json", "rejected" and "staging".
 * Install takes only the data directory, so the channel naming its host must be set before it is
 * called. Checks read the folder tree and the served page, so leftovers count as failures too.
 */
#include "kavro_desktop/update/hot_update.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "kavro_base/runtime.h"
#include "kavro_desktop/shell/frontend.h"
#include "update_fixture.h"

namespace kavro_desktop {
namespace {

using test::Answer;
using test::Entry;
using test::TempDir;
using test::UpdateHost;
using test::write_file;
namespace fs = std::filesystem;
namespace runtime = kavro_base::runtime;

// Well formed, with 64 hex digits, so it passes the manifest check, yet it is the hash of no
// package built here. Dropping its first digit gives the 63-digit case, and serving it with a real
// package gives the mismatch case.
constexpr const char* kDigest = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Pastes the values in without escaping, so they must not contain quotes or backslashes. The extra
// text goes straight before the closing brace and therefore has to begin with its own comma, as in
// ,"x":1.
std::string manifest_json(const std::string& version, const std::string& url,
                          const std::string& sha256, const std::string& extra = "") {
  return R"({"format":"kavro-frontend-v1","version":")" + version + R"(","url":")" + url +
         R"(","sha256":")" + sha256 + "\"" + extra + "}";
}

// Most bad rows break later fields as well, which pins the order format, version, address, digest.
// " 0.2.0" comes with an http address and the digest "0", and still the version is named; with a
// good version the same address and digest give the address error. The valid row also shows that a
// null "notes" and an unknown field are accepted.
TEST(HotUpdateManifest, ChecksInOrderAndNamesTheFirstFailure) {
  struct Case {
    const char* name;
    std::string json;
    std::string error;  // empty: valid
  } cases[] = {
      {"valid, digest in upper case", manifest_json("0.2.0", "https://h/p.zip",
                                                     "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF",
                                                     R"(,"notes":null,"min_shell":"0.1.70","x":1)"),
       ""},
      {"wrong format, every other field wrong too",
       R"({"format":"kavro-frontend-v2","version":" 1.2","url":"http://h","sha256":"00"})",
       "清单格式不对：kavro-frontend-v2"},
      {"version with a leading blank", manifest_json(" 0.2.0", "http://h/p.zip", "0"),
       "清单版本号不合法： 0.2.0"},
      {"version with two numbers", manifest_json("0.2", "https://h/p.zip", kDigest),
       "清单版本号不合法：0.2"},
      {"version with a plus sign", manifest_json("+0.2.0", "https://h/p.zip", kDigest),
       "清单版本号不合法：+0.2.0"},
      {"plain http package address", manifest_json("0.2.0", "http://h/p.zip", "0"),
       "更新包地址必须是 https"},
      {"upper-case scheme", manifest_json("0.2.0", "HTTPS://h/p.zip", kDigest),
       "更新包地址必须是 https"},
      {"digest of 63 digits", manifest_json("0.2.0", "https://h/p.zip", std::string(kDigest).substr(1)),
       "清单 sha256 不合法"},
      {"digest with a letter past f", manifest_json("0.2.0", "https://h/p.zip",
                                                    "g" + std::string(kDigest).substr(1)),
       "清单 sha256 不合法"},
  };
  for (const auto& c : cases) {
    auto m = hot_update::parse_manifest(c.json);
    if (c.error.empty()) {
      EXPECT_TRUE(m.ok()) << c.name << ": " << (m.ok() ? "" : m.error().chain());
    } else {
      // Stops the test when a bad manifest parses, because the next line reads an error that would
      // not exist.
      ASSERT_FALSE(m.ok()) << c.name;
      EXPECT_EQ(m.error().chain(), c.error) << c.name;
    }
  }
  // What is not a manifest at all names the reader's complaint.
  auto missing = hot_update::parse_manifest(R"({"format":"kavro-frontend-v1"})");
  ASSERT_FALSE(missing.ok());
  // The format is right here, so the complaint is about a field that is absent. Only the start is
  // compared, which leaves the name of the field and the reader's further wording open.
  EXPECT_TRUE(missing.error().chain().starts_with("清单解析失败：missing field"))
      << missing.error().chain();
  // Besides the number in "notes", the required fields are absent. The check accepts either
  // complaint, since both carry the same leading text.
  auto wrong_type = hot_update::parse_manifest(R"({"notes":5})");
  ASSERT_FALSE(wrong_type.ok());
  EXPECT_TRUE(wrong_type.error().chain().starts_with("清单解析失败：")) << wrong_type.error().chain();
}

// Versions compare number by number: 0.1.9 is older than the built-in 0.1.70, although as text it
// would sort after it. A shell limit that does not parse counts as no limit. A version that is not
// newer than the current one never asks for a newer shell, even with the limit 0.9.0, so the user
// is not told to upgrade for nothing.
TEST(HotUpdateManifest, InstallableAndNeedsNewerShell) {
  TempDir home;
  const fs::path& data = home.path();
  struct Case {
    const char* name;
    std::optional<std::string> active;    // hot-updated version in use
    // Blocks exactly the version it names, after blanks are trimmed: with "0.2.0" rejected, 0.2.1
    // can still be installed.
    std::optional<std::string> rejected;  // content of "rejected"
    std::string version;
    std::optional<std::string> min_shell;
    bool installable;
    bool needs_newer_shell;
  } cases[] = {
      {"the built-in version itself", {}, {}, "0.1.70", {}, false, false},
      {"older than the built-in one", {}, {}, "0.1.9", {}, false, false},
      {"newer, no shell limit", {}, {}, "0.1.71", {}, true, false},
      {"shell one patch too new", {}, {}, "0.2.0", "0.1.71", false, true},
      {"shell exactly this one", {}, {}, "0.2.0", "0.1.70", true, false},
      {"shell limit that does not parse", {}, {}, "0.2.0", "next", true, false},
      {"equal to the active version", "0.3.0", {}, "0.3.0", {}, false, false},
      {"older than the active version, needs a shell", "0.3.0", {}, "0.2.0", "0.9.0", false, false},
      {"the rejected version", {}, "0.2.0", "0.2.0", {}, false, false},
      {"rejected with blanks around it", {}, " 0.2.0\n", "0.2.0", {}, false, false},
      {"another version than the rejected one", {}, "0.2.0", "0.2.1", {}, true, false},
  };
  for (const auto& c : cases) {
    // All rows share one data directory, so the record and the "rejected" file of the row before
    // must go, or they would decide this row as well.
    fs::remove_all(data / "frontend");
    if (c.active) {
      write_file(data / "frontend" / "versions" / *c.active / "index.html", "page");
      // The record is written by hand rather than through switch_to, so this test depends only on
      // how the record is read.
      write_file(data / "frontend" / "current.json",
                 R"({"relative_path":"versions/)" + *c.active + R"(","version":")" + *c.active +
                     "\"}");
    }
    if (c.rejected) write_file(data / "frontend" / "rejected", *c.rejected);
    // Filled by position: address, version, format, digest, an empty fifth member, shell limit.
    // Several of these are strings, so reordering the struct would still compile and silently swap
    // them.
    hot_update::Manifest m{"https://h/p.zip", c.version, "kavro-frontend-v1", kDigest, {},
                           c.min_shell};
    EXPECT_EQ(hot_update::installable(data, m), c.installable) << c.name;
    // The current version and the shell's version are passed in, while installable finds what it
    // needs from the data directory. Both answers may be false, as for an old version, but no row
    // has both true.
    EXPECT_EQ(m.needs_newer_shell(frontend::current_version(data), "0.1.70"), c.needs_newer_shell)
        << c.name;
  }
}

// Lists everything below a folder as relative paths, folders with a trailing slash, so that one
// comparison also catches files nobody expected. Hidden work folders such as ".0.2.0-tmp" are
// listed too.
std::vector<std::string> tree(const fs::path& root) {
  std::vector<std::string> out;
  // A missing folder gives the same empty list as an empty one; iterating over it would throw.
  // Checks for "nothing left" thus hold whether or not the folder was ever created.
  if (!fs::exists(root)) return out;
  for (auto& e : fs::recursive_directory_iterator(root))
    out.push_back(fs::relative(e.path(), root).generic_string() +
                  (fs::is_directory(e.symlink_status()) ? "/" : ""));
  // Directory iteration has no fixed order, so the lists are sorted before they are compared.
  std::sort(out.begin(), out.end());
  return out;
}

// Names are resolved piece by piece, and the depth may not drop below the start. "a/../b.js" goes
// to depth 1, back to 0 and lands as "b.js", with no folder "a" made; "a/../../evil.js" reaches -1
// and is refused. Duplicates are found after resolving, so "a/./b.js" collides with "a/b.js". The
// error quotes the name as it stands in the archive.
TEST(HotUpdateUnpack, EntryNamesAndKindsOfEntries) {
  // Unix mode bits as a zip entry can carry them: the file type together with the permissions. For
  // a link the entry's content is its target.
  constexpr mode_t kLink = S_IFLNK | 0777;
  constexpr mode_t kFifo = S_IFIFO | 0644;
  struct Case {
    const char* name;
    std::vector<Entry> entries;
    std::string error;                // empty: unpacked
    std::vector<std::string> files;  // the version folder afterwards
  } cases[] = {
      {"a page, a folder entry and a climb that stays inside",
       {{"index.html", "page"}, {"assets/", ""}, {"a/../b.js", "b"}, {"./c/./d.css", "d"}},
       "",
       {"assets/", "b.js", "c/", "c/d.css", "index.html"}},
      {"backslashes separate pieces", {{"index.html", "p"}, {"x\\y.js", "y"}}, "", {"index.html", "x/", "x/y.js"}},
      {"climbing out", {{"index.html", "p"}, {"../evil.js", "e"}}, "更新包里有不安全的路径：../evil.js", {}},
      {"climbing out later", {{"index.html", "p"}, {"a/../../evil.js", "e"}},
       "更新包里有不安全的路径：a/../../evil.js", {}},
      {"climbing out with backslashes", {{"index.html", "p"}, {"a\\..\\..\\evil.js", "e"}},
       "更新包里有不安全的路径：a\\..\\..\\evil.js", {}},
      {"absolute", {{"index.html", "p"}, {"/abs.js", "e"}}, "更新包里有不安全的路径：/abs.js", {}},
      {"drive prefix", {{"index.html", "p"}, {"C:evil.js", "e"}}, "更新包里有不安全的路径：C:evil.js", {}},
      {"page only in a subfolder", {{"dist/index.html", "p"}}, "更新包缺少 index.html", {}},
      {"a link", {{"index.html", "p"}, {"up.js", "../../../etc/passwd", kLink}},
       "更新包里有不是普通文件的条目：up.js", {}},
      {"a pipe", {{"index.html", "p"}, {"pipe", "", kFifo}}, "更新包里有不是普通文件的条目：pipe", {}},
      {"one file under two names", {{"index.html", "p"}, {"a/b.js", "1"}, {"a/./b.js", "2"}},
       "更新包里有重复的条目：a/./b.js", {}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    fs::path package = dir.path() / "p.zip";
    test::make_zip(package, c.entries);
    fs::path root = dir.path() / "frontend";
    auto r = hot_update::unpack(package, root, "0.2.0");
    if (c.error.empty()) {
      // An assertion that ends the test, since the result is dereferenced right below.
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().chain();
      EXPECT_EQ(*r, root / "versions" / "0.2.0") << c.name;
      EXPECT_EQ(tree(*r), c.files) << c.name;
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().chain(), c.error) << c.name;
      // Nothing is left in "versions", and nothing escaped the work folder.
      EXPECT_EQ(tree(root / "versions"), std::vector<std::string>{}) << c.name;
      // From a folder inside "versions", one step up would show in the tree above. These two lines
      // look two and three steps up.
      EXPECT_FALSE(fs::exists(dir.path() / "evil.js")) << c.name;
      EXPECT_FALSE(fs::exists(root / "evil.js")) << c.name;
    }
  }
}

// An unpack must replace a version folder, not merge into it: "stale.js" would otherwise stay
// beside the new page. A work folder left by an interrupted run must not block the next one or
// survive it.
TEST(HotUpdateUnpack, ReplacesAnEarlierFolderAndClearsAnInterruptedOne) {
  TempDir dir;
  fs::path root = dir.path() / "frontend";
  write_file(root / "versions" / "0.2.0" / "stale.js", "old");
  write_file(root / "versions" / ".0.2.0-tmp" / "half.js", "half");
  fs::path package = dir.path() / "p.zip";
  test::make_zip(package, {{"index.html", "new page"}});
  auto r = hot_update::unpack(package, root, "0.2.0");
  ASSERT_TRUE(r.ok()) << r.error().chain();
  // The extra parentheses keep the commas inside the braces from being taken as separators of
  // macro arguments.
  EXPECT_EQ(tree(root / "versions"), (std::vector<std::string>{"0.2.0/", "0.2.0/index.html"}));
  EXPECT_EQ(test::read_file(root / "versions" / "0.2.0" / "index.html"), "new page");
}

TEST(HotUpdateUnpack, DamagedEntriesAndTooManyEntriesFail) {
  TempDir dir;
  fs::path root = dir.path() / "frontend";
  // A stored entry whose bytes were changed after packing fails its CRC.
  fs::path damaged = dir.path() / "damaged.zip";
  // The last member stores the entry uncompressed, so the marker stands literally in the archive
  // and can be found there. Compressed, its bytes would not be searchable.
  std::string bytes = test::make_zip(
      damaged, {{"index.html", "p"}, {"app.js", std::string(64, 'A') + "MARKER", {}, true}});
  auto at = bytes.find("MARKER");
  ASSERT_NE(at, std::string::npos);
  // Swapping one byte keeps every length and offset valid, so the archive still opens and only the
  // checksum of the entry can reveal the change.
  bytes[at] = 'N';
  write_file(damaged, bytes);
  auto r = hot_update::unpack(damaged, root, "0.2.0");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().chain().find("CRC"), std::string::npos) << r.error().chain();
  // The damaged entry comes after an intact page, so this shows that a partly good package does
  // not become a version folder.
  EXPECT_FALSE(fs::exists(root / "versions" / "0.2.0"));

  // Not an archive at all.
  write_file(dir.path() / "text.zip", "just text");
  EXPECT_FALSE(hot_update::unpack(dir.path() / "text.zip", root, "0.2.0").ok());

  // The page plus MAX_ENTRIES more files is exactly one entry over the limit, which is why the
  // error below names 20001 for a limit of 20000.
  std::vector<Entry> many{{"index.html", "p"}};
  for (std::uint64_t i = 0; i < hot_update::MAX_ENTRIES; ++i)
    many.push_back({"f/" + std::to_string(i), ""});
  test::make_zip(dir.path() / "many.zip", many);
  auto too_many = hot_update::unpack(dir.path() / "many.zip", root, "0.2.0");
  ASSERT_FALSE(too_many.ok());
  EXPECT_EQ(too_many.error().chain(), "更新包的条目太多：20001");
  // The three failed unpacks used the same root, so an empty tree also proves that none of them
  // left a work folder behind.
  EXPECT_EQ(tree(root / "versions"), std::vector<std::string>{});
}

// Switching does more than write the record: it also removes every other folder in "versions",
// both the earlier version and an abandoned work folder. The second switch is given one of each to
// clear.
TEST(HotUpdateSwitch, OneLineRecordOnlyTheNewVersionAndNoMomentWithoutIt) {
  TempDir dir;
  fs::path root = dir.path() / "frontend";
  write_file(root / "versions" / "0.2.0" / "index.html", "old");
  ASSERT_TRUE(frontend::switch_to(dir.path(), "0.2.0").ok());
  write_file(root / "versions" / ".0.3.0-tmp" / "half", "x");
  write_file(root / "versions" / "0.3.0" / "index.html", "new");
  ASSERT_TRUE(frontend::switch_to(dir.path(), "0.3.0").ok());
  // Compared as exact text, so the order of the keys and the absence of blanks and of a final line
  // break are fixed as well.
  EXPECT_EQ(test::read_file(root / "current.json"),
            R"({"relative_path":"versions/0.3.0","version":"0.3.0"})");
  EXPECT_EQ(tree(root / "versions"), (std::vector<std::string>{"0.3.0/", "0.3.0/index.html"}));
  EXPECT_FALSE(fs::exists(root / "current.json.tmp"));

  // A reader never finds the record missing or half written while versions
  // are switched over and over.
  std::atomic<bool> done{false};
  // Counted in the reader thread and asserted only after the join, when no more reads can happen.
  std::atomic<int> bad{0};
  std::thread reader([&] {
    while (!done.load()) {
      auto text = test::read_file(root / "current.json");
      if (!frontend::parse_current_file(text).ok()) ++bad;
    }
  });
  // Even rounds pick 0.3.1 and odd ones 0.3.0, so every round changes the record, the first one
  // included. No folder is made for 0.3.1: switching does not demand one.
  for (int i = 0; i < 300; ++i)
    ASSERT_TRUE(frontend::switch_to(dir.path(), i % 2 ? "0.3.0" : "0.3.1").ok());
  done = true;
  reader.join();
  EXPECT_EQ(bad.load(), 0);
}

// ---- installing from the update host ------------------------------------------

std::string serve_package(UpdateHost& host, const fs::path& scratch, const std::string& version,
                          const std::vector<Entry>& entries, const std::string& digest = "",
                          bool chunked = false) {
  // Puts a matching pair on the host: the zip, and a manifest pointing at it with its true
  // SHA-256, unless a digest is passed to force another. A later set for the same path replaces
  // the answer, which the failure cases use to spoil one half. The returned bytes let a caller
  // compare sizes.
  std::string bytes = test::make_zip(scratch / (version + ".zip"), entries);
  host.set("/pkg/" + version + ".zip", Answer{200, bytes, "", chunked});
  host.set(std::string(hot_update::MANIFEST_PATH),
           Answer{200,
                  manifest_json(version, host.origin() + "/pkg/" + version + ".zip",
                                digest.empty() ? kavro_base::crypto::sha256_hex(bytes) : digest,
                                R"(,"notes":"更快了")")});
  return bytes;
}

// Records each progress call as the bytes so far and the announced total, if there is one. The
// callback holds a pointer to this object, so the object must outlive the install. The lock allows
// calls from another thread; the tests read the list only after install has returned.
struct Progress {
  std::mutex mutex;
  std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>> calls;
  hot_update::Progress callback() {
    return [this](std::uint64_t n, std::optional<std::uint64_t> total) {
      std::lock_guard lock(mutex);
      calls.emplace_back(n, total);
    };
  }
};

// Runs the asynchronous install to its end on the calling thread. Without a recorder a
// default-constructed callback is passed, so this also covers callers that do not watch progress.
kavro_base::Result<hot_update::Manifest> install(const fs::path& data, Progress* progress = nullptr) {
  return runtime::block_on(hot_update::install(data, progress ? progress->callback()
                                                              : hot_update::Progress()));
}

frontend::ServeContext serve_context(const fs::path& data) {
  // Static, so the array still exists after the return whether or not the context copies it. Its
  // text differs from that of every update, which makes a fall back to the built-in page visible.
  static const frontend::Asset assets[] = {{"/index.html", "built-in page"}};
  return {data, "default-src 'self'", assets};
}

// Asks the protocol handler directly, with no window involved. The answer carries its text in one
// of two members, so the static one is taken when set and the ordinary body otherwise.
std::string page_served(const fs::path& data) {
  platform::SchemeRequest request;
  request.method = "GET";
  request.path = "/";
  auto r = frontend::handle_frontend_protocol(request, serve_context(data));
  return r.static_body ? std::string(*r.static_body) : r.body;
}

// An earlier hot update, active and served.
void with_earlier_update(const fs::path& data) {
  // 0.1.80 lies between the built-in 0.1.70 and the 0.2.0 that the tests offer: new enough to be
  // in use, old enough to be replaced.
  write_file(data / "frontend" / "versions" / "0.1.80" / "index.html", "earlier update");
  ASSERT_TRUE(frontend::switch_to(data, "0.1.80").ok());
  ASSERT_EQ(page_served(data), "earlier update");
}

TEST(HotUpdateInstall, AGoodPackageIsActivatedAndServed) {
  UpdateHost host;
  host.use_as_channel();
  TempDir home, scratch;
  const fs::path& data = home.path();
  with_earlier_update(data);

  // Stored uncompressed, so the package stays above 300 KiB and arrives in several pieces.
  // Compressed, a run of one letter would shrink to almost nothing and might bring a single
  // progress call.
  std::string big(300 * 1024, 'x');
  std::string bytes = serve_package(
      host, scratch.path(), "0.2.0",
      {{"index.html", "new page"}, {"assets/app-1.js", big, {}, true}}, "", /*chunked=*/true);
  Progress progress;
  auto m = install(data, &progress);
  ASSERT_TRUE(m.ok()) << m.error().chain();
  EXPECT_EQ(m->version, "0.2.0");
  EXPECT_EQ(m->notes, "更快了");

  EXPECT_EQ(page_served(data), "new page");
  EXPECT_EQ(frontend::current_version(data), "0.2.0");
  EXPECT_EQ(test::read_file(data / "frontend" / "current.json"),
            R"({"relative_path":"versions/0.2.0","version":"0.2.0"})");
  // The folder of 0.1.80 is gone as well: a successful install leaves only the version in use.
  EXPECT_EQ(tree(data / "frontend" / "versions"),
            (std::vector<std::string>{"0.2.0/", "0.2.0/assets/", "0.2.0/assets/app-1.js",
                                      "0.2.0/index.html"}));
  EXPECT_FALSE(fs::exists(data / "frontend" / "staging"));
  // Progress after every chunk, growing to the whole package; a chunked
  // answer announces no size.
  ASSERT_GE(progress.calls.size(), 2u);
  EXPECT_EQ(progress.calls.back().first, bytes.size());
  EXPECT_EQ(progress.calls.back().second, std::nullopt);
  for (std::size_t i = 1; i < progress.calls.size(); ++i)
    EXPECT_GT(progress.calls[i].first, progress.calls[i - 1].first);
  // The manifest address carries the time.
  auto seen = host.seen();
  ASSERT_FALSE(seen.empty());
  // The first request is for the manifest; the package address is known only from its content.
  EXPECT_EQ(seen.front(), hot_update::MANIFEST_PATH);
}

TEST(HotUpdateInstall, AnnouncedSizeAndUpperCaseDigest) {
  UpdateHost host;
  host.use_as_channel();
  TempDir home, scratch;
  // The digest is needed before the package is served, so the same zip is built twice. This works
  // only while make_zip gives identical bytes for identical entries; a time stamp inside would
  // turn the test into a digest mismatch.
  std::string bytes = test::make_zip(scratch.path() / "p.zip", {{"index.html", "page"}});
  std::string digest = kavro_base::crypto::sha256_hex(bytes);
  for (auto& c : digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  serve_package(host, scratch.path(), "0.2.0", {{"index.html", "page"}}, digest);
  Progress progress;
  auto m = install(home.path(), &progress);
  ASSERT_TRUE(m.ok()) << m.error().chain();
  ASSERT_FALSE(progress.calls.empty());
  // An absent total compares unequal to any number, so this also proves that the size was
  // announced.
  EXPECT_EQ(progress.calls.back().second, progress.calls.back().first);
}

// Each row breaks one stage, from the manifest request to unpacking, and then the same state is
// demanded: the earlier update is still served, its folder is the only one, and the downloaded zip
// is gone.
TEST(HotUpdateInstall, FailuresKeepTheFrontEndInUse) {
  // Where a redirect to plain http would lead: a plain HTTP server that
  // counts what it is asked.
  std::atomic<int> plain_requests{0};
  test::ReportServer plain([&plain_requests](httplib::Server& server) {
    // Matches every path, so a followed redirect is counted wherever it leads.
    server.Get(".*", [&plain_requests](const httplib::Request&, httplib::Response& response) {
      ++plain_requests;
      response.set_content("PK", "application/zip");
    });
  });
  struct Case {
    const char* name;
    std::function<void(UpdateHost&, const fs::path& scratch)> serve;
    std::string error;  // exact text, or the start of a client's text when `prefix`
    bool prefix = false;
  } cases[] = {
      {"digest mismatch",
       [](UpdateHost& h, const fs::path& s) {
         // The well-formed but wrong digest gets past the manifest check, so the failure comes
         // only after the download.
         serve_package(h, s, "0.2.0", {{"index.html", "p"}}, kDigest);
       },
       "更新包校验失败"},
      {"plain http package address",
       [](UpdateHost& h, const fs::path&) {
         // Nothing has to listen at this address, because the manifest is turned down before any
         // download starts.
         h.set(std::string(hot_update::MANIFEST_PATH),
               Answer{200, manifest_json("0.2.0", "http://127.0.0.1:1/p.zip", kDigest)});
       },
       "更新包地址必须是 https"},
      {"an entry climbing out",
       [](UpdateHost& h, const fs::path& s) {
         // The digest is the true one here, so the package passes the checksum and it is the
         // unpacking that must refuse it.
         serve_package(h, s, "0.2.0", {{"index.html", "p"}, {"../evil.js", "e"}});
       },
       "更新包里有不安全的路径：../evil.js"},
      {"package missing on the host",
       [](UpdateHost& h, const fs::path& s) {
         serve_package(h, s, "0.2.0", {{"index.html", "p"}});
         h.set("/pkg/0.2.0.zip", Answer{404});
       },
       "更新包下载失败：HTTP 404"},
      {"manifest answered 500",
       [](UpdateHost& h, const fs::path&) {
         h.set(std::string(hot_update::MANIFEST_PATH), Answer{500, "oops"});
       },
       "清单请求失败：HTTP 500"},
      {"manifest not JSON",
       [](UpdateHost& h, const fs::path&) {
         h.set(std::string(hot_update::MANIFEST_PATH), Answer{200, "<html>"});
       },
       "清单解析失败：",
       true},
      {"nothing newer",
       [](UpdateHost& h, const fs::path& s) { serve_package(h, s, "0.1.70", {{"index.html", "p"}}); },
       "没有可安装的更新"},
      {"the package redirects to plain http",
       [&plain](UpdateHost& h, const fs::path& s) {
         // The manifest names an https address and passes its check; only the redirect leaves
         // https. This tests the rule inside the download, not the one for the manifest.
         serve_package(h, s, "0.2.0", {{"index.html", "p"}});
         h.set("/pkg/0.2.0.zip",
               Answer{302, "", "http://127.0.0.1:" + std::to_string(plain.port()) + "/plain.zip"});
       },
       // curl's words for the refused scheme differ between its versions
       // ("not supported", "disabled (in redirect)"); the scheme leads.
       "Protocol \"http\" ", true},
  };
  for (const auto& c : cases) {
    UpdateHost host;
    host.use_as_channel();
    TempDir home, scratch;
    const fs::path& data = home.path();
    // Must come before the install: without an earlier update, a failure that lost the record
    // could not be told from one that kept it.
    with_earlier_update(data);
    c.serve(host, scratch.path());
    auto m = install(data);
    ASSERT_FALSE(m.ok()) << c.name;
    if (c.prefix)
      EXPECT_TRUE(m.error().chain().starts_with(c.error)) << c.name << ": " << m.error().chain();
    else
      EXPECT_EQ(m.error().chain(), c.error) << c.name;
    EXPECT_EQ(page_served(data), "earlier update") << c.name;
    EXPECT_EQ(tree(data / "frontend" / "versions"),
              (std::vector<std::string>{"0.1.80/", "0.1.80/index.html"}))
        << c.name;
    EXPECT_FALSE(fs::exists(data / "frontend" / "staging" / "0.2.0.zip")) << c.name;
    EXPECT_FALSE(fs::exists(data / "evil.js")) << c.name;
  }
  EXPECT_EQ(plain_requests, 0) << "the redirect to plain http was followed";
}

TEST(HotUpdateInstall, AHostWithoutATrustedCertificateIsRefused) {
  UpdateHost host;
  // The host's authority is not trusted: only the system's are.
  hot_update::set_channel({host.origin(), ""});
  TempDir home, scratch;
  // Manifest, digest and package are all in order, so the connection itself is the only thing left
  // to fail.
  serve_package(host, scratch.path(), "0.2.0", {{"index.html", "p"}});
  auto m = install(home.path());
  ASSERT_FALSE(m.ok());
  EXPECT_NE(m.error().chain().find("certificate"), std::string::npos) << m.error().chain();
  EXPECT_FALSE(fs::exists(home.path() / "frontend" / "current.json"));
}

}  // namespace
}  // namespace kavro_desktop
