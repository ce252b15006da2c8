// The authorised folders and the file tools, on real folders: settings in
// the configuration folder, paths resolved inside the roots, listings,
// reads, writes and moves to the freedesktop trash of the test's own data
// folder.
#include "kavro_desktop/files/local_files.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "kavro_base/runtime.h"
#include "kavro_base/text.h"
#include "kavro_desktop/platform/platform.h"
#include "kavro_desktop/shell/dispatch.h"
#include "support.h"

namespace kavro_desktop {
namespace {

namespace fs = std::filesystem;
namespace lf = local_files;
namespace json = kavro_base::json;
using kavro_base::Result;
using test::read_file;
using test::write_file;

// One home per process: GIO keeps the data folder (and so the trash) it saw
// first, and the trash must lie on the file system of the test folders.
const fs::path& home() {
  return test::process_home();
}

// Every test goes through this one path, so it has to match what the tools derive from
// XDG_CONFIG_HOME and the application id. A test that changes either of them must put it back
// before the next use.
fs::path settings_file() {
  return home() / "config" / "app.kavro.desktop" / "local-files.json";
}

// Writes the text as it stands and bypasses roots_set. This is how a test gets settings that
// saving would refuse, drop or normalise, such as broken JSON, missing folders or a path with a
// trailing slash.
void store_settings(std::string_view json_text) {
  write_file(settings_file(), json_text);
}

// Authorises `folders` (and nothing else).
void authorise(const std::vector<fs::path>& folders, bool all = false) {
  // The paths go into the file as given, without the resolving that roots_set does, so callers
  // pass canonical folders. Folder makes its own path canonical for this reason. The file is
  // replaced as a whole, so no root of an earlier test remains.
  json::Value roots = json::Value::array();
  for (const auto& f : folders) {
    json::Value root = json::Value::object();
    root["name"] = json::Value("");
    root["path"] = json::Value(f.string());
    roots.push_back(root);
  }
  json::Value config = json::Value::object();
  config["enabled"] = json::Value(true);
  config["roots"] = roots;
  config["all"] = json::Value(all);
  store_settings(json::write(config));
}

using test::error_of;
using test::run;

// A folder of the test's own below the home, canonical.
class Folder {
 public:
  Folder() : dir_(home() / ("work-" + std::to_string(counter()++))) {
    // The folder has to exist before it is made canonical, because fs::canonical fails on a
    // missing path. Without the canonical form, a home reached through a link would make the
    // expected strings differ from the resolved paths the tools answer with.
    fs::create_directories(dir_);
    dir_ = fs::canonical(dir_);
  }
  ~Folder() {
    std::error_code ec;
    // The overload with an error code keeps the destructor from throwing. What cannot be removed
    // is left behind, and the next Folder still starts empty because its number is a new one.
    fs::remove_all(dir_, ec);
  }
  const fs::path& path() const { return dir_; }
  fs::path operator/(std::string_view name) const { return dir_ / name; }

 private:
  // One counter for the whole process: the first Folder is work-0, the next work-1, and two that
  // live at the same time never share a directory.
  static int& counter() {
    static int n = 0;
    return n;
  }
  fs::path dir_;
};

std::vector<std::string> names_of(const lf::ListResult& r) {
  std::vector<std::string> out;
  for (const auto& e : r.entries) out.push_back(e.name);
  return out;
}

// The root user passes permission checks, so a folder or file with no permissions would still
// open. The tests that rely on such a refusal ask this first and leave that part out.
bool is_root_user() {
  return ::geteuid() == 0;
}

// ---- settings -----------------------------------------------------------------

TEST(LocalFilesSettings, NoFileMeansAccessOffAndEveryToolSaysSo) {
  home();
  // The tests share one home, so an earlier one may have left settings here. Removing a file that
  // does not exist is no error for fs::remove, so this also works when this test runs first.
  fs::remove(settings_file());
  auto got = run(lf::roots_get());
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got.value(), lf::LocalFilesConfig{});
  // The value form writes its keys in alphabetical order, while the settings file keeps enabled,
  // roots, all. The two texts are therefore checked separately and are not interchangeable.
  EXPECT_EQ(json::write(json::to_value(got.value())),
            R"({"all":false,"enabled":false,"roots":[]})");
  EXPECT_EQ(error_of(run(lf::list({"/tmp", {}, {}}))), "用户未开启本地文件访问");
  EXPECT_EQ(error_of(run(lf::read_text({"/tmp/x", {}}))), "用户未开启本地文件访问");
  EXPECT_EQ(error_of(run(lf::write_text({"/tmp/x", "a", {}}))), "用户未开启本地文件访问");
  EXPECT_EQ(error_of(run(lf::delete_entry({"/tmp/x"}))), "用户未开启本地文件访问");
}

TEST(LocalFilesSettings, UnreadableSettingsAreOffWithOneWarningPerRead) {
  home();
  store_settings(R"({"enabled": tru)");
  testing::internal::CaptureStdout();
  auto first = run(lf::roots_get());
  // active_roots reads the file again and keeps nothing from roots_get before it. That is why the
  // log must hold two warnings, one for each read, although both calls see the same broken text.
  auto second = lf::active_roots();
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(first.ok());
  EXPECT_FALSE(first.value().enabled);
  EXPECT_EQ(error_of(second), "用户未开启本地文件访问");
  std::size_t warnings = 0;
  for (const auto& line : test::lines_of(out))
    if (line.find("[warn] [local-files] local-files.json 无法解析，按关闭处理：") !=
        std::string::npos)
      ++warnings;
  EXPECT_EQ(warnings, 2u) << out;
}

TEST(LocalFilesSettings, ActiveRootsSkipWhatIsMissingOrNoFolder) {
  Folder f;
  write_file(f / "file.txt", "x");
  fs::create_directories(f / "a");
  // Missing folders and files are skipped; repeats are kept; names play no part.
  store_settings(R"({"enabled":true,"roots":[{"path":")" + (f / "gone").string() +
                 R"("},{"name":"文件","path":")" + (f / "file.txt").string() +
                 R"("},{"name":"A","path":")" + (f / "a").string() + R"(/"},{"path":")" +
                 (f / "a").string() + R"("}]})");
  // Four entries give two roots. The missing folder and the plain file drop out, and "a/" and "a"
  // both come back as the same path without the slash. Duplicates are removed when settings are
  // saved, not when they are read.
  auto roots = lf::active_roots();
  ASSERT_TRUE(roots.ok()) << error_of(roots);
  EXPECT_EQ(roots.value(), (lf::Roots{f / "a", f / "a"}));

  // Every configured folder missing: no root, but the service still sees them.
  std::string missing = R"({"enabled":true,"roots":[{"name":"旧盘","path":"/nowhere/disk"}]})";
  store_settings(missing);
  EXPECT_EQ(error_of(lf::active_roots()), "用户还没有授权任何文件夹");
  // effective_roots answers with the configured entries and does not look at the disk, so a folder
  // on an unplugged drive stays visible by name and path. active_roots keeps only folders that
  // exist now and fails when none is left.
  auto effective = run(lf::effective_roots());
  ASSERT_TRUE(effective.ok());
  EXPECT_EQ(effective.value(), (std::vector<lf::LocalRoot>{{"旧盘", "/nowhere/disk"}}));

  // The whole disk: "/" is the one root, for the tools and for the service.
  store_settings(R"({"enabled":true,"all":true,"roots":[{"path":"/nowhere/disk"}]})");
  // With "all" set the configured list is replaced, not extended: /nowhere/disk appears in neither
  // answer.
  EXPECT_EQ(lf::active_roots().value(), (lf::Roots{"/"}));
  EXPECT_EQ(run(lf::effective_roots()).value(), (std::vector<lf::LocalRoot>{{"/", "/"}}));
  // Switched off: effective roots are still answered, the tools stop.
  store_settings(R"({"enabled":false,"roots":[{"path":"/a"}]})");
  EXPECT_EQ(run(lf::effective_roots()).value(), (std::vector<lf::LocalRoot>{{"", "/a"}}));
  EXPECT_EQ(error_of(lf::active_roots()), "用户未开启本地文件访问");
}

TEST(LocalFilesSettings, SaveNormalisesAndWritesThroughATemporaryFile) {
  Folder f;
  fs::create_directories(f / "Docs");
  fs::create_symlink(f / "Docs", f / "docs-link");
  lf::LocalFilesConfig given{
      true,
      {{"  文档 ", (f / "docs-link").string() + " "},  // through a link, name trimmed
       {"again", (f / "Docs").string()},               // the same folder: dropped
       {" ", (f / "Docs").string() + "/."},            // once more
       {"u盘", "/media/usb/photos"},                   // missing: kept as sent
       {"dup", "/media/usb/photos"},                   // same missing text: dropped
       {"blank", "  "},                                // empty path: dropped
       {"", f.path().string()}},                       // blank name: the folder's own
      false};
  auto saved = run(lf::roots_set(given));
  ASSERT_TRUE(saved.ok()) << error_of(saved);
  // Seven entries become three. Duplicates are found by the resolved path, so the link, Docs and
  // Docs/. are one folder, and the first entry keeps its place and its trimmed name. The missing
  // path cannot be resolved and is compared by its text.
  lf::LocalFilesConfig expected{true,
                                {{"文档", (f / "Docs").string()},
                                 {"u盘", "/media/usb/photos"},
                                 {f.path().filename().string(), f.path().string()}},
                                false};
  EXPECT_EQ(saved.value(), expected);
  EXPECT_EQ(run(lf::roots_get()).value(), expected);
  std::string stored = read_file(settings_file());
  // The exact bytes are part of the check: two spaces of indent, keys in the order enabled, roots,
  // all, and no line break at the end.
  EXPECT_EQ(stored,
            "{\n  \"enabled\": true,\n  \"roots\": [\n    {\n      \"name\": \"文档\",\n"
            "      \"path\": \"" +
                (f / "Docs").string() +
                "\"\n    },\n    {\n      \"name\": \"u盘\",\n      \"path\": "
                "\"/media/usb/photos\"\n    },\n    {\n      \"name\": \"" +
                f.path().filename().string() + "\",\n      \"path\": \"" + f.path().string() +
                "\"\n    }\n  ],\n  \"all\": false\n}");
  // A leftover temporary file would mean the new text was copied and not moved into place.
  EXPECT_FALSE(fs::exists(settings_file().string() + ".tmp"));

  // The file-system root gets its display text as its name.
  auto whole = run(lf::roots_set({false, {{"", "/"}}, true}));
  ASSERT_TRUE(whole.ok());
  EXPECT_EQ(whole.value().roots, (std::vector<lf::LocalRoot>{{"/", "/"}}));

  // A file instead of a folder: refused, the stored settings stay.
  std::string before = read_file(settings_file());
  write_file(f / "notes.txt", "x");
  // The first folder is valid and only the second entry is a file. One bad entry refuses the whole
  // save, and the comparison below shows that nothing of the valid part reached the disk.
  auto refused = run(
      lf::roots_set({true, {{"a", f.path().string()}, {"n", (f / "notes.txt").string()}}, false}));
  EXPECT_EQ(error_of(refused), "不是文件夹：" + (f / "notes.txt").string());
  EXPECT_EQ(read_file(settings_file()), before);
}

TEST(LocalFilesSettings, FailuresOfTheSettingsFile) {
  Folder f;
  // The settings file is a folder: it can be neither read nor replaced.
  fs::remove(settings_file());
  // A directory in place of the file is an error to report, unlike a missing file, which just
  // means access is off.
  fs::create_directories(settings_file());
  // rfind with position 0 matches only at the start of the text, so this tests a prefix. What
  // follows it is the detail of the failure, which the test leaves open.
  EXPECT_EQ(error_of(run(lf::roots_get())).rfind("读取本地文件设置失败：", 0), 0u);
  auto replace = run(lf::roots_set({}));
  EXPECT_EQ(error_of(replace).rfind("写入本地文件设置失败：", 0), 0u) << error_of(replace);
  fs::remove_all(settings_file());
  // The failed replacement may have left its temporary file behind. Without this cleanup the next
  // step could start from an unexpected state; remove_all does nothing when the path is missing.
  fs::remove_all(settings_file().string() + ".tmp");

  // The temporary file cannot be written: the old settings stay.
  store_settings(R"({"enabled":true})");
  // A directory under the temporary name makes opening that file for writing fail. This works for
  // the root user too, which taking away permissions would not.
  fs::create_directories(settings_file().string() + ".tmp");
  EXPECT_EQ(error_of(run(lf::roots_set({}))).rfind("写入本地文件设置失败：", 0), 0u);
  EXPECT_EQ(read_file(settings_file()), R"({"enabled":true})");
  fs::remove_all(settings_file().string() + ".tmp");

  // The configuration folder cannot be created.
  const char* saved = std::getenv("XDG_CONFIG_HOME");
  // The value is copied before setenv is called, because the pointer that getenv returned may no
  // longer be valid once the variable changes.
  std::string config_home = saved ? saved : "";
  write_file(f / "plain-file", "x");
  // The configuration home now names a plain file, so no folder can be created below it, whoever
  // runs the test.
  setenv("XDG_CONFIG_HOME", (f / "plain-file").c_str(), 1);
  EXPECT_EQ(error_of(run(lf::roots_set({}))).rfind("创建配置目录失败：", 0), 0u);
  setenv("XDG_CONFIG_HOME", config_home.c_str(), 1);

  // No application folders known at all.
  platform::set_app_id("");
  EXPECT_EQ(error_of(run(lf::roots_get())), "找不到配置目录：application id not set");
  // The id is state of the whole process. Left empty, it would make every later test that needs
  // the settings fail with the error checked above.
  platform::set_app_id("app.kavro.desktop");
}

// ---- resolution ---------------------------------------------------------------

// A root with a file, a folder, a link leading out and a dangling link, and
// a folder outside it.
struct Tree {
  // The helper write_file creates missing parent folders, so root, sub and outside exist once the
  // three files are written. The links come last. The dangling one points to a name inside the
  // root, so only its missing target sets it apart from a good link.
  explicit Tree(const Folder& f) : R(f / "root"), O(f / "outside") {
    write_file(R / "doc.txt", "d");
    write_file(R / "sub" / "a.txt", "a");
    write_file(O / "secret.txt", "s");
    fs::create_symlink(O, R / "link_out");
    fs::create_symlink(R / "nothing", R / "dangling");
  }
  fs::path R, O;
};

// A path and what resolving it gives: `resolved`, or when that is empty the
// failure `error`.
struct Resolution {
  const char* name;
  std::string path;
  std::string resolved;
  std::string error;
};

// A resolution that gives `resolved`, or fails with `error` when that is empty.
void expect_resolution(const char* name, const Result<fs::path>& got, const std::string& resolved,
                       const std::string& error) {
  if (resolved.empty()) {
    EXPECT_EQ(error_of(got), error) << name;
  } else {
    // A failed ASSERT leaves only this helper, not the calling test, so the loop there goes on
    // with the next case. The case name in the message is what tells them apart.
    ASSERT_TRUE(got.ok()) << name << ": " << error_of(got);
    EXPECT_EQ(got.value().string(), resolved) << name;
  }
}

TEST(LocalFilesResolve, PathsInsideAndOutsideTheRoots) {
  Folder f;
  Tree tree(f);
  auto R = tree.R, O = tree.O;
  // The name begins with the same letters as "root". A comparison of plain text prefixes would
  // take rootx for a part of the root, so the check has to compare whole path components.
  fs::create_directories(f / "rootx");
  fs::create_symlink(O / "secret.txt", R / "file_out");
  fs::create_symlink(R / "sub", R / "link_in");
  fs::create_symlink(R, f / "alias");
  // Names on Linux are bytes, not necessarily UTF-8. Resolving must hand these bytes on unchanged,
  // while display_path turns each of the two invalid bytes into one replacement character.
  write_file(R / "\xff\xfe.txt", "bytes");
  lf::Roots roots{R};
  std::string r = R.string(), o = O.string();
  const std::string outside = "路径不在用户授权的文件夹里：";
  using Case = Resolution;
  // The errors quote the path as asked for, after trimming, and not where it leads: the refusal of
  // root/link_out/secret.txt does not reveal the target of the link. A ".." is refused before
  // anything is resolved, even where it would stay inside the root, as in sub/../doc.txt.
  const Case cases[] = {
      {"empty", "", "", "路径为空"},
      {"blank", " \t\u3000", "", "路径为空"},
      {"relative", "Doc/x.txt", "", "需要绝对路径：Doc/x.txt"},
      {"blanks around are trimmed", "  " + r + "/doc.txt\n", r + "/doc.txt", ""},
      {"dot-dot inside the root", r + "/sub/../doc.txt", "",
       "路径里不能有 ..：" + r + "/sub/../doc.txt"},
      {"dot-dot escaping", r + "/../outside/secret.txt", "",
       "路径里不能有 ..：" + r + "/../outside/secret.txt"},
      {"dots and double slashes", r + "/./sub//a.txt", r + "/sub/a.txt", ""},
      {"the root itself", r, r, ""},
      {"the root with a slash", r + "/", r, ""},
      {"missing names are appended", r + "/new/deeper/file.txt", r + "/new/deeper/file.txt", ""},
      {"absolute path outside", o + "/secret.txt", "", outside + o + "/secret.txt"},
      {"sibling sharing a prefix", f.path().string() + "/rootx/a", "",
       outside + f.path().string() + "/rootx/a"},
      {"the file-system root", "/", "", outside + "/"},
      {"folder link leading out", r + "/link_out/secret.txt", "",
       outside + r + "/link_out/secret.txt"},
      {"new file through a folder link leading out", r + "/link_out/new.txt", "",
       outside + r + "/link_out/new.txt"},
      {"file link leading out", r + "/file_out", "", outside + r + "/file_out"},
      {"link inside the root", r + "/link_in/a.txt", r + "/sub/a.txt", ""},
      {"dangling link", r + "/dangling", "", outside + r + "/dangling"},
      {"below a dangling link", r + "/dangling/x", "", outside + r + "/dangling/x"},
      {"the root through an alias", f.path().string() + "/alias/doc.txt", r + "/doc.txt", ""},
      {"a name that is not UTF-8", r + "/\xff\xfe.txt", r + "/\xff\xfe.txt", ""},
  };
  for (const auto& c : cases)
    expect_resolution(c.name, lf::resolve_in_roots(c.path, roots), c.resolved, c.error);
  EXPECT_EQ(lf::display_path(R / "\xff\xfe.txt"), r + "/\uFFFD\uFFFD.txt");
  // Both R and R/sub contain this path. The answer is R, the earlier of the two in the list, so a
  // nested root does not win by being the closer match.
  EXPECT_EQ(lf::root_of(R / "sub", {O, R, R / "sub"}), R);
  EXPECT_EQ(lf::root_of(f / "rootx", roots), std::nullopt);
}

// Long paths are resolved in one walk over their names; a path longer than
// the system takes, or one holding a NUL byte (the system would use the
// text before it), is refused with its own text. How fast a 4 KB path
// resolves is measured by kavro_local_files_bench.
TEST(LocalFilesResolve, LongPathsAndNulBytes) {
  Folder f;
  Tree tree(f);
  auto R = tree.R;
  std::string r = R.string();
  // 1,000 nested folders "up" inside the root, then a link back to the
  // root at the bottom.
  std::string deep = r;
  // The 1,000 names add 3,000 bytes to the root, which leaves the deep path and the link below it
  // short enough for the system calls that create them.
  for (int i = 0; i < 1000; ++i) deep += "/up";
  fs::create_directories(deep);
  fs::create_symlink(R, fs::path(deep) / "back");
  // Builds a path of exactly the given length. With a root of 101 bytes and 4,096 wanted, 1,331
  // times "/up" gives 4,094 bytes and two "x" make the last name "upxx". The first 1,000 names
  // exist on disk and the rest are missing, so one path covers both parts of the walk.
  auto filled = [&](std::size_t bytes) {
    std::string out = r;
    while (out.size() + 3 <= bytes) out += "/up";
    while (out.size() < bytes) out += "x";
    return out;
  };
  const std::string too_long = "路径太长：超过 4096 字节";
  const std::string nul = "路径里不能有空字符";
  using Case = Resolution;
  // The padded case is 4,100 bytes long and still passes, so the length is measured after
  // trimming. The NUL bytes are added through std::string(1, '\0') because a plain literal would
  // end at that byte when converted.
  const Case cases[] = {
      {"1,000 existing folders and a new name", deep + "/new.txt", deep + "/new.txt", ""},
      {"through a link at the bottom", deep + "/back/doc.txt", r + "/doc.txt", ""},
      {"4,096 bytes, existing and missing names", filled(4096), filled(4096), ""},
      {"4,097 bytes", filled(4097), "", too_long},
      {"12 KB", filled(12 * 1024), "", too_long},
      {"blanks around do not count", "  " + filled(4096) + " \n", filled(4096), ""},
      {"a NUL inside a name", r + "/doc.txt" + std::string(1, '\0') + "x", "", nul},
      {"a NUL after an existing file", r + "/doc.txt" + std::string(1, '\0'), "", nul},
      {"a NUL that would cut the path to the root", r + std::string(1, '\0') + "/../../etc", "",
       nul},
      {"a NUL first", std::string(1, '\0') + r, "", nul},
  };
  lf::Roots roots{R};
  for (const auto& c : cases) {
    expect_resolution(c.name, lf::resolve_in_roots(c.path, roots), c.resolved, c.error);
    // Both resolvers must refuse bad text with the same words. Only the failing cases are repeated
    // here, since resolve_entry_in_roots treats a final link differently and its successes need
    // not agree.
    if (c.resolved.empty()) {
      EXPECT_EQ(error_of(lf::resolve_entry_in_roots(c.path, roots)), c.error) << c.name;
    }
  }
}

TEST(LocalFilesResolve, DeniedPlacesAreRefusedAlsoInsideARootAndWhenCreatedLater) {
  Folder f;
  fs::path h = fs::canonical(home());
  // Other tests create these folders in the same home. They are removed so that the first check
  // below really meets a protected place that does not exist yet.
  fs::remove_all(h / ".ssh");
  fs::remove_all(h / ".gnupg");
  lf::Roots roots{h};
  const std::string denied = "这个位置不允许 AI 访问：";
  // Not there yet, still covered; then created after the first checks.
  EXPECT_EQ(error_of(lf::resolve_in_roots((h / ".ssh/id_ed25519").string(), roots)),
            denied + (h / ".ssh/id_ed25519").string());
  write_file(h / ".gnupg" / "key", "k");
  write_file(h / ".local/share/keyrings/login.keyring", "k");
  fs::create_symlink(h / ".gnupg", f / "gpg-link");
  struct Case {
    std::string path;
    std::string shown;
  };
  // Each case has the path asked for and the path shown in the error. For the link into .gnupg the
  // error names the link and not the folder behind it, though the refusal comes from the folder
  // behind it.
  const Case cases[] = {
      {(h / ".gnupg/key").string(), (h / ".gnupg/key").string()},
      {(h / ".gnupg").string(), (h / ".gnupg").string()},
      {(h / ".local/share/keyrings/login.keyring").string(),
       (h / ".local/share/keyrings/login.keyring").string()},
      {(f / "gpg-link/key").string(), (f / "gpg-link/key").string()},
      {settings_file().string(), settings_file().string()},
      {(h / "data/app.kavro.desktop/logs/kavro-desktop.log").string(),
       (h / "data/app.kavro.desktop/logs/kavro-desktop.log").string()},
      {(h / "cache/app.kavro.desktop/films").string(),
       (h / "cache/app.kavro.desktop/films").string()},
  };
  for (const auto& c : cases)
    EXPECT_EQ(error_of(lf::resolve_in_roots(c.path, roots)), denied + c.shown) << c.path;
  // Beside them the home is open.
  EXPECT_TRUE(lf::resolve_in_roots((h / ".sshx/a").string(), roots).ok());
  // Only the application's own folder below data is closed, so a neighbour such as data/other
  // stays open. Widening the rule to the whole parent folder would break this.
  EXPECT_TRUE(lf::resolve_in_roots((h / "data/other").string(), roots).ok());

  // The whole disk: system places and secrets stay out of reach.
  lf::Roots disk{"/"};
  // Not all of these exist on every system, and the refusal does not depend on it. Where one is or
  // passes through a link, such as /proc/self, the error still shows the text as given.
  for (std::string p :
       {"/etc/hostname", "/proc/self/environ", "/run/user", "/usr/bin/env", "/sys/kernel",
        "/dev/null", "/boot", "/root/.bashrc", "/var/lib", "/System/Library/x"})
    EXPECT_EQ(error_of(lf::resolve_in_roots(p, disk)), denied + p) << p;
  // This needs the test home to lie outside the protected places. It shows that the whole disk as
  // a root still gives access to ordinary folders.
  EXPECT_TRUE(lf::resolve_in_roots(f.path().string(), disk).ok());
  auto places = lf::denied();
  EXPECT_TRUE(std::is_sorted(places.begin(), places.end()));
  EXPECT_TRUE(lf::is_within_any(h / ".ssh", places));
}

TEST(LocalFilesResolve, EntriesToRemove) {
  Folder f;
  Tree tree(f);
  auto R = tree.R, O = tree.O;
  std::string r = R.string();
  struct Case {
    const char* name;
    lf::Roots roots;
    std::string path;
    std::string resolved;
    std::string error;
  };
  // The folder part is resolved and the last name is then added back unresolved, so a link is
  // removed and not its target. The errors show that order: sub/a.txt is reported as "sub", and a
  // file outside is reported by its parent. A root must be refused separately, because its parent
  // may itself lie in another root.
  const std::vector<Case> cases = {
      {"file", {R}, r + "/doc.txt", r + "/doc.txt", ""},
      {"folder with a trailing slash", {R}, r + "/sub/", r + "/sub", ""},
      {"a link is the link", {R}, r + "/link_out", r + "/link_out", ""},
      {"a dangling link is the link", {R}, r + "/dangling", r + "/dangling", ""},
      {"the file-system root", {R}, "/", "", "不能删除这个路径：/"},
      {"blank", {R}, "  ", "", "不能删除这个路径：  "},
      {"ends in dot-dot", {R}, r + "/sub/..", "", "不能删除这个路径：" + r + "/sub/.."},
      {"the root, its parent outside", {R}, r, "", "不能删除授权文件夹本身"},
      {"the root, its parent a root too", {f.path(), R}, r, "", "不能删除授权文件夹本身"},
      {"a root inside a root", {R, R / "sub"}, r + "/sub", "", "不能删除授权文件夹本身"},
      {"outside: names the parent",
       {R},
       O.string() + "/secret.txt",
       "",
       "路径不在用户授权的文件夹里：" + O.string()},
      {"missing, as given", {R}, " " + r + "/gone.txt", "", "文件不存在： " + r + "/gone.txt"},
      {"relative", {R}, "sub/a.txt", "", "需要绝对路径：sub"},
  };
  for (const auto& c : cases)
    expect_resolution(c.name, lf::resolve_entry_in_roots(c.path, c.roots), c.resolved, c.error);
  // A credential folder right inside an authorised home is not removable.
  fs::path h = fs::canonical(home());
  // The parent here is the authorised home and passes, so the refusal can come only from checking
  // the entry itself against the protected places.
  fs::create_directories(h / ".ssh");
  EXPECT_EQ(error_of(lf::resolve_entry_in_roots((h / ".ssh").string(), {h})),
            "这个位置不允许 AI 访问：" + (h / ".ssh").string());
}

// ---- listing ------------------------------------------------------------------

TEST(LocalFilesPattern, Wildcards) {
  struct Case {
    const char* pattern;
    const char* name;
    bool matches;
  };
  // The question mark stands for one character, not one byte, so it matches the three bytes of 中.
  // Letter case is ignored for ASCII only, also inside brackets: [abc]* matches Cat, but É does
  // not match é. A closing bracket right after the opening one is an ordinary member of the set.
  const Case cases[] = {
      {"*.TXT", "a.txt", true},
      {"*.TXT", "B.Txt", true},
      {"*.txt", "a.txt.bak", false},
      {"*", ".hidden", true},
      {"?.md", "a.md", true},
      {"?.md", "ab.md", false},
      {"?.md", "中.md", true},
      {"[abc]*", "Cat", true},
      {"[a-c]?", "d1", false},
      {"[!a-c]?", "d1", true},
      {"[!a-c]?", "b1", false},
      {"[]]x", "]x", true},
      {"报告*", "报告2024.docx", true},
      {"报告*", "报告", true},
      {"*a*b*c", "xxaxxbxxc", true},
      {"*a*b*c", "xxaxxcxxb", false},
      {"É*", "é", false},
      {"a*", "", false},
      {"*", "", true},
  };
  for (const auto& c : cases) {
    auto p = lf::Pattern::compile(c.pattern);
    ASSERT_TRUE(p.ok()) << c.pattern;
    EXPECT_EQ(p.value().matches(c.name), c.matches) << c.pattern << " / " << c.name;
  }
  // Many stars on a long name stay quick (no exponential backtracking).
  auto stars = lf::Pattern::compile("*a*a*a*a*a*a*a*a*a*b").value();
  // The name holds 200 times "a" and no "b", so every way of sharing the letters among the stars
  // fails. A matcher that tried them all would practically not return.
  EXPECT_FALSE(stars.matches(std::string(200, 'a')));
  // An unclosed set or a range that runs backwards is an error when compiling, so the user hears
  // of it and does not get an empty listing.
  EXPECT_FALSE(lf::Pattern::compile("[a").ok());
  EXPECT_FALSE(lf::Pattern::compile("x[!").ok());
  EXPECT_FALSE(lf::Pattern::compile("[z-a]").ok());
}

TEST(LocalFilesList, OrderLevelsAndEntryFields) {
  Folder f;
  auto R = f / "root";
  for (std::string d : {"B", "a", "C"}) write_file(R / d / ("in-" + d + ".txt"), "12345");
  write_file(R / "z.txt", "1");
  write_file(R / "Y.md", "12");
  write_file(R / ".hidden", "");
  write_file(R / "C" / "deep" / "x.txt", "x");
  authorise({R});

  auto flat = run(lf::list({R.string(), {}, {}}));
  ASSERT_TRUE(flat.ok()) << error_of(flat);
  // Folders come first, then files, each group sorted without regard to case. By byte order B and
  // C would come before a, and Y.md would still precede z.txt, so it is the folders that prove the
  // rule.
  EXPECT_EQ(names_of(flat.value()),
            (std::vector<std::string>{"a", "B", "C", ".hidden", "Y.md", "z.txt"}));
  EXPECT_FALSE(flat.value().truncated);
  const auto& folder = flat.value().entries[0];
  EXPECT_EQ(folder.path, (R / "a").string());
  EXPECT_TRUE(folder.is_dir);
  // A folder reports zero and not the size the file system gives for the directory itself.
  EXPECT_EQ(folder.size, 0u);
  const auto& file = flat.value().entries[4];
  EXPECT_EQ(file.path, (R / "Y.md").string());
  EXPECT_FALSE(file.is_dir);
  EXPECT_EQ(file.size, 2u);
  ASSERT_TRUE(file.modified);
  struct stat st {};
  ::stat((R / "Y.md").c_str(), &st);
  // The expected text comes from the nanosecond time of the file through the same formatter. This
  // checks that the listing passes on both parts of the time; the format itself has its own test
  // below.
  EXPECT_EQ(*file.modified,
            lf::local_time_text(st.st_mtim.tv_sec, static_cast<std::uint32_t>(st.st_mtim.tv_nsec)));

  // Recursive: this folder's entries, then the subtrees in reverse order,
  // each completely before the next.
  auto deep = run(lf::list({R.string(), std::string("  "), true}));
  ASSERT_TRUE(deep.ok());
  // The order is that of a stack: a, B and C are noted and C is taken first. C gives deep and
  // in-C.txt, then its subtree gives x.txt, and only then do B and a follow. The blank pattern
  // counts as no pattern.
  EXPECT_EQ(names_of(deep.value()),
            (std::vector<std::string>{"a", "B", "C", ".hidden", "Y.md", "z.txt", "deep", "in-C.txt",
                                      "x.txt", "in-B.txt", "in-a.txt"}));
  EXPECT_EQ(deep.value().entries[8].path, (R / "C/deep/x.txt").string());

  // A pattern lists only matches but still walks every folder.
  auto txt = run(lf::list({R.string(), std::string(" *.TXT "), true}));
  ASSERT_TRUE(txt.ok());
  // The pattern is trimmed and matched without regard to case. None of the folder names match it,
  // yet the files inside them are found, so the filter must not decide which folders are entered.
  EXPECT_EQ(names_of(txt.value()),
            (std::vector<std::string>{"z.txt", "in-C.txt", "x.txt", "in-B.txt", "in-a.txt"}));
}

TEST(LocalFilesList, TheDeepestEntriesAreAtLevelFive) {
  Folder f;
  fs::path p = f / "root";
  // Entries directly in the root are at level one, so the folder d1 is at level one and the file
  // f1 inside it at level two. With five levels the last folder is d5 and the last file f4; f5
  // would be at level six.
  for (int level = 1; level <= 7; ++level) {
    p /= "d" + std::to_string(level);
    write_file(p / ("f" + std::to_string(level)), "");
  }
  authorise({f / "root"});
  auto got = run(lf::list({(f / "root").string(), std::string("f*"), true}));
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(names_of(got.value()), (std::vector<std::string>{"f1", "f2", "f3", "f4"}));
  auto folders = run(lf::list({(f / "root").string(), std::string("d?"), true}));
  EXPECT_EQ(names_of(folders.value()), (std::vector<std::string>{"d1", "d2", "d3", "d4", "d5"}));
}

TEST(LocalFilesList, FiveHundredEntriesAtMost) {
  Folder f;
  // Starting at 1000 gives all names the same length, so sorting by text equals sorting by number.
  // The first 500 of the 600 files are then f1000 to f1499.
  for (int i = 0; i < 600; ++i) write_file(f / "many" / ("f" + std::to_string(1000 + i)), "");
  for (int i = 0; i < 500; ++i) write_file(f / "exact" / ("f" + std::to_string(1000 + i)), "");
  authorise({f.path()});
  auto many = run(lf::list({(f / "many").string(), {}, {}}));
  ASSERT_TRUE(many.ok());
  EXPECT_EQ(many.value().entries.size(), 500u);
  EXPECT_TRUE(many.value().truncated);
  EXPECT_EQ(many.value().entries.back().name, "f1499");
  auto exact = run(lf::list({(f / "exact").string(), {}, {}}));
  EXPECT_EQ(exact.value().entries.size(), 500u);
  // Exactly 500 entries are a complete answer. The flag needs a 501st match, so stopping as soon
  // as the limit is reached would set it wrongly here.
  EXPECT_FALSE(exact.value().truncated);
  // The walk ends at the 501st match: the other folder is not reached.
  auto walk = run(lf::list({f.path().string(), {}, true}));
  // Folders count towards the limit too. The entries exact and many take two places, then many is
  // walked first because subtrees come in reverse order, and 498 of its files fill the rest.
  EXPECT_EQ(walk.value().entries.size(), 500u);
  EXPECT_TRUE(walk.value().truncated);
}

TEST(LocalFilesList, LinksDeniedPlacesAndOddNames) {
  Folder f;
  fs::path h = fs::canonical(home());
  auto R = f / "root";
  write_file(R / "real" / "inner.txt", "abc");
  write_file(f / "outside" / "o.txt", "o");
  write_file(R / "data.bin", "1234567");
  fs::create_symlink(R / "real", R / "to-real");
  fs::create_symlink(R / "data.bin", R / "to-data");
  fs::create_symlink(f / "outside", R / "to-outside");
  fs::create_symlink(h / ".gnupg", R / "to-gnupg");
  fs::create_symlink(R / "none", R / "to-none");
  write_file(R / "\xff.txt", "x");
  // The folder is made so that the link to it is a working one. Otherwise the link could be left
  // out merely for dangling, and the test would not reach the rule about protected places.
  fs::create_directories(h / ".gnupg");
  authorise({R});

  auto got = run(lf::list({R.string(), {}, true}));
  ASSERT_TRUE(got.ok());
  // Three of the five links are missing from the result: the one leading outside, the one to the
  // protected folder and the one without a target. The link to real is listed as a folder but not
  // entered, as inner.txt appears once. This also keeps a link to a parent from causing an endless
  // walk.
  EXPECT_EQ(names_of(got.value()),
            (std::vector<std::string>{"real", "to-real", "data.bin", "to-data", "\uFFFD.txt",
                                      "inner.txt"}));
  const auto& link_dir = got.value().entries[1];
  EXPECT_TRUE(link_dir.is_dir);
  EXPECT_EQ(link_dir.path, (R / "to-real").string());
  const auto& link_file = got.value().entries[3];
  // Type and size come from the target, seven bytes here, but the path stays that of the link, so
  // a later delete takes the link and not the file behind it.
  EXPECT_EQ(link_file.size, 7u);
  EXPECT_EQ(link_file.path, (R / "to-data").string());
  EXPECT_EQ(got.value().entries[4].path, R.string() + "/\uFFFD.txt");

  // Denied folders inside a root are neither listed nor walked.
  write_file(h / ".ssh" / "id_rsa", "k");
  write_file(h / "notes" / "n.txt", "n");
  authorise({h});
  auto in_home = run(lf::list({h.string(), std::string("*"), true}));
  ASSERT_TRUE(in_home.ok());
  for (const auto& e : in_home.value().entries) {
    EXPECT_EQ(e.path.find(h.string() + "/.ssh"), std::string::npos) << e.path;
    EXPECT_EQ(e.path.find(h.string() + "/config/app.kavro.desktop"), std::string::npos) << e.path;
  }
  auto names = names_of(in_home.value());
  // These two guard against passing by listing too little. The folder config is listed since only
  // the application's folder inside it is protected, and the walk goes on into ordinary folders
  // such as notes.
  EXPECT_NE(std::find(names.begin(), names.end(), "n.txt"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "config"), names.end());
}

TEST(LocalFilesList, Failures) {
  Folder f;
  write_file(f / "file.txt", "x");
  authorise({f.path()});
  auto path = (f / "file.txt").string();
  EXPECT_EQ(error_of(run(lf::list({path, {}, {}}))), "不是文件夹：" + path);
  // Resolving accepts a missing path inside a root, because writing needs that. The listing itself
  // therefore has to notice that there is no folder.
  EXPECT_EQ(error_of(run(lf::list({f.path().string() + "/missing", {}, {}}))),
            "不是文件夹：" + f.path().string() + "/missing");
  auto bad = run(lf::list({f.path().string(), std::string("[a"), {}}));
  EXPECT_EQ(error_of(bad).rfind("匹配模式写得不对：", 0), 0u) << error_of(bad);
  // The folder /etc is both protected and outside the root. The error for protected places takes
  // precedence.
  EXPECT_EQ(error_of(run(lf::list({"/etc", {}, {}}))), "这个位置不允许 AI 访问：/etc");
  auto outside = fs::canonical(home()).string();
  EXPECT_EQ(error_of(run(lf::list({outside, {}, {}}))), "路径不在用户授权的文件夹里：" + outside);
  if (!is_root_user()) {
    fs::create_directories(f / "locked");
    write_file(f / "locked" / "x", "");
    fs::permissions(f / "locked", fs::perms::none);
    auto locked = run(lf::list({(f / "locked").string(), {}, {}}));
    // The permissions are restored before the first ASSERT, which would leave the test at once.
    // Folder could not empty a locked directory when it is destroyed.
    fs::permissions(f / "locked", fs::perms::owner_all);
    ASSERT_TRUE(locked.ok());
    // A folder that cannot be opened counts as empty and is not an error, so one locked folder
    // does not spoil a recursive listing.
    EXPECT_TRUE(locked.value().entries.empty());
    EXPECT_FALSE(locked.value().truncated);
  }
}

TEST(LocalFilesList, ModificationTimesInLocalTime) {
  setenv("TZ", "Asia/Shanghai", 1);
  // The C library takes over a changed TZ reliably only after tzset, so each change of the
  // variable is followed by this call.
  tzset();
  EXPECT_EQ(lf::local_time_text(0, 0), "1970-01-01T08:00:00+08:00");
  // The fraction takes three, six or nine digits, the shortest group that loses nothing, and is
  // left out when it is zero. The time 1700000000 is 22:13:20 UTC on 14 November 2023, and eight
  // hours more move it to the next day.
  EXPECT_EQ(lf::local_time_text(1700000000, 500000000), "2023-11-15T06:13:20.500+08:00");
  EXPECT_EQ(lf::local_time_text(1700000000, 123456000), "2023-11-15T06:13:20.123456+08:00");
  EXPECT_EQ(lf::local_time_text(1700000000, 7), "2023-11-15T06:13:20.000000007+08:00");
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(lf::local_time_text(0, 0), "1970-01-01T00:00:00+00:00");
  setenv("TZ", "America/St_Johns", 1);
  tzset();
  // This zone lies three and a half hours behind UTC, so both the minutes of the offset and its
  // sign are checked, as well as a date before 1970.
  EXPECT_EQ(lf::local_time_text(0, 0), "1969-12-31T20:30:00-03:30");
  unsetenv("TZ");
  tzset();
}

// ---- reading ------------------------------------------------------------------

TEST(LocalFilesRead, Decoding) {
  struct Case {
    const char* name;
    std::string bytes;
    bool cut_short;
    std::string text;  // or the failure
  };
  const std::string not_utf8 = "不是 UTF-8 文本文件，不能按文本读取";
  const std::string binary = "这是二进制文件，不能按文本读取";
  // When the reader cut the bytes itself, an unfinished character at the end is dropped, but only
  // if more bytes could complete it. E0 80 can begin no valid character and is refused even there.
  // Zero bytes are looked for before UTF-8 is checked, so UTF-16 text is called binary. The split
  // literal keeps the b from being read as part of the hex escape.
  const Case cases[] = {
      {"plain", "héllo 你好", false, "héllo 你好"},
      {"empty", "", false, ""},
      {"byte order mark dropped", "\xEF\xBB\xBFtext", false, "text"},
      {"zero byte", std::string("a\0b", 3), false, binary},
      {"UTF-16 Latin text", std::string("\xFF\xFEh\0i\0", 6), false, binary},
      {"cut through a character", "中文\xE5\xAD", true, "中文"},
      {"cut after the lead byte", "ab\xF0", true, "ab"},
      {"cut through a four-byte character", "ab\xF0\x9F\x98", true, "ab"},
      {"incomplete at the end of the whole file", "中文\xE5\xAD", false, not_utf8},
      {"invalid byte before the cut",
       "a\xFF"
       "b\xE5",
       true, not_utf8},
      {"stray continuation at the cut", "ab\x80", true, not_utf8},
      {"overlong start at the cut", "ab\xE0\x80", true, not_utf8},
      {"Latin-1", "caf\xE9!", false, not_utf8},
  };
  for (const auto& c : cases) {
    auto got = lf::decode_text(c.bytes, c.cut_short);
    EXPECT_EQ(got.ok() ? got.value() : got.error().chain(), c.text) << c.name;
  }
}

TEST(LocalFilesRead, LimitsAndResults) {
  Folder f;
  authorise({f.path()});
  write_file(f / "short.txt", "你好，世界");
  write_file(f / "empty.txt", "");
  write_file(f / "bom.txt", "\xEF\xBB\xBF第一行\n");
  std::string big(250000, 'a');
  write_file(f / "big.txt", big);
  std::string huge;
  huge.reserve(10 << 20);
  while (huge.size() < (10u << 20)) huge += "十兆的文本 ";
  write_file(f / "huge.txt", huge);
  // Zero bytes right after the cap: reading one byte too many would make the
  // file binary.
  write_file(f / "capped.txt", std::string(80004, 'a') + std::string(8, '\0'));
  // The reader takes at most four bytes per allowed character plus four. The default of 20,000
  // characters gives 80,004 bytes and the ceiling of 200,000 gives 800,004. The zero bytes here
  // start exactly behind those two positions.
  write_file(f / "capped-max.txt", std::string(800004, 'a') + std::string(1, '\0'));
  std::string mixed = "ab";
  for (int i = 0; i < 100; ++i) mixed += "中";
  write_file(f / "mixed.txt", mixed);
  auto read = [&](std::string name, std::optional<std::uint64_t> max) {
    return run(lf::read_text({(f / name).string(), max}));
  };
  struct Case {
    const char* name;
    std::string file;
    std::optional<std::uint64_t> max_chars;
    std::size_t chars;
    bool truncated;
    std::uint64_t size;
  };
  // Sizes are those of the whole file on disk, not of the returned text. bom.txt has 13 bytes,
  // which are three for the mark, nine for the characters and one for the line break, yet it gives
  // four characters. A limit of zero is raised to one.
  const Case cases[] = {
      {"whole file", "short.txt", {}, 5, false, 15},
      {"empty file", "empty.txt", {}, 0, false, 0},
      {"zero reads one character", "short.txt", 0, 1, true, 15},
      {"limit equal to the length", "short.txt", 5, 5, false, 15},
      {"byte order mark", "bom.txt", {}, 4, false, 13},
      {"above the ceiling", "big.txt", 1000000, 200000, true, 250000},
      {"nothing read past the default cap", "capped.txt", {}, 20000, true, 80012},
      {"nothing read past the highest cap", "capped-max.txt", 1000000, 200000, true, 800005},
      {"default limit on ten megabytes", "huge.txt", {}, 20000, true, huge.size()},
      // The cap (4 × 2 + 4 bytes) cuts the fourth character.
      {"cap cuts a character", "mixed.txt", 2, 2, true, 302},
  };
  for (const auto& c : cases) {
    auto got = read(c.file, c.max_chars);
    ASSERT_TRUE(got.ok()) << c.name << ": " << error_of(got);
    EXPECT_EQ(kavro_base::text::char_count(got.value().text), c.chars) << c.name;
    EXPECT_EQ(got.value().truncated, c.truncated) << c.name;
    EXPECT_EQ(got.value().size, c.size) << c.name;
  }
  EXPECT_EQ(read("short.txt", 0).value().text, "你");
  EXPECT_EQ(read("bom.txt", {}).value().text, "第一行\n");
  // With a limit of two, twelve bytes are read: "ab", three whole characters and the first byte of
  // another. That last byte must be forgiven, and the text is then shortened to two characters.
  EXPECT_EQ(read("mixed.txt", 2).value().text, "ab");
  EXPECT_EQ(read("huge.txt", {}).value().text.substr(0, 16), "十兆的文本 ");
}

TEST(LocalFilesRead, Failures) {
  Folder f;
  authorise({f.path()});
  fs::create_directories(f / "folder");
  write_file(f / "utf16.txt", std::string("\xFF\xFEh\0i\0", 6));
  write_file(f / "latin1.txt", "caf\xE9");
  write_file(f / "cut.txt", "中文\xE5\xAD");
  ::mkfifo((f / "pipe").c_str(), 0600);
  auto err = [&](std::string path) { return error_of(run(lf::read_text({path, {}}))); };
  auto p = f.path().string();
  EXPECT_EQ(err(p + "/missing.txt"), "文件不存在：" + p + "/missing.txt");
  EXPECT_EQ(err(p + "/folder"), "不是文件：" + p + "/folder");
  // Nobody writes to this pipe, so an ordinary blocking open for reading would never return. The
  // tool has to recognise the kind of entry without waiting on it.
  EXPECT_EQ(err(p + "/pipe"), "不是文件：" + p + "/pipe");
  EXPECT_EQ(err(p + "/utf16.txt"), "这是二进制文件，不能按文本读取");
  EXPECT_EQ(err(p + "/latin1.txt"), "不是 UTF-8 文本文件，不能按文本读取");
  // The file ends in the middle of a character by itself. The allowance for a cut applies only
  // when the read limit caused it, so a short file with such an end is refused.
  EXPECT_EQ(err(p + "/cut.txt"), "不是 UTF-8 文本文件，不能按文本读取");
  EXPECT_EQ(err("relative.txt"), "需要绝对路径：relative.txt");
  if (!is_root_user()) {
    write_file(f / "locked.txt", "x");
    // Removing a file needs rights on its folder and not on the file, so the cleanup works without
    // restoring these permissions, unlike with the locked folder in the listing test.
    fs::permissions(f / "locked.txt", fs::perms::none);
    EXPECT_EQ(err(p + "/locked.txt").rfind("打不开文件：", 0), 0u);
  }
}

// ---- writing ------------------------------------------------------------------

TEST(LocalFilesWrite, CreatesOverwritesAndRefuses) {
  Folder f;
  auto R = f / "root";
  write_file(R / "old.txt", "old");
  write_file(R / "other.txt", "other");
  fs::create_symlink(R / "other.txt", R / "to-other");
  authorise({R});
  auto r = R.string();
  // Leaving out the overwrite argument and passing false must behave the same, so both are tried
  // on the existing file below.
  auto write = [&](std::string path, std::string content, std::optional<bool> overwrite = {}) {
    return run(lf::write_text({path, content, overwrite}));
  };

  auto made = write(" " + r + "/new/deeper/file.txt", "你好\n");
  ASSERT_TRUE(made.ok()) << error_of(made);
  EXPECT_EQ(made.value().path, r + "/new/deeper/file.txt");
  // Bytes are counted and not characters: two characters of three bytes each and a line break make
  // seven.
  EXPECT_EQ(made.value().bytes, 7u);
  EXPECT_EQ(read_file(R / "new/deeper/file.txt"), "你好\n");

  EXPECT_EQ(error_of(write(r + "/old.txt", "new")),
            "文件已存在：" + r + "/old.txt（要覆盖需 overwrite=true）");
  EXPECT_EQ(error_of(write(r + "/old.txt", "new", false)),
            "文件已存在：" + r + "/old.txt（要覆盖需 overwrite=true）");
  EXPECT_EQ(read_file(R / "old.txt"), "old");
  auto replaced = write(r + "/old.txt", "new", true);
  ASSERT_TRUE(replaced.ok());
  EXPECT_EQ(read_file(R / "old.txt"), "new");
  // An overwrite through a link inside the root writes its target.
  ASSERT_TRUE(write(r + "/to-other", "via link", true).ok());
  EXPECT_EQ(read_file(R / "other.txt"), "via link");
  EXPECT_TRUE(fs::is_symlink(R / "to-other"));

  // The check for the root comes before the general one for folders, so the root gets its own
  // message even with overwriting allowed.
  EXPECT_EQ(error_of(write(r, "x", true)), "不能覆盖授权文件夹本身");
  EXPECT_EQ(error_of(write(r + "/", "x", true)), "不能覆盖授权文件夹本身");
  EXPECT_EQ(error_of(write(r + "/new", "x", true)), "这是文件夹，不能写入：" + r + "/new");
  // One of the parents is a plain file, so the missing folders cannot be created below it. The
  // failure comes from that step, before any writing.
  EXPECT_EQ(error_of(write(r + "/old.txt/x/y.txt", "x")).rfind("创建文件夹失败：", 0), 0u);
  ::mkfifo((R / "pipe").c_str(), 0600);
  // The pipe has no reader, and an ordinary blocking open for writing would wait for one without
  // end. The write must fail instead of hanging, even with overwriting allowed.
  EXPECT_EQ(error_of(write(r + "/pipe", "x", true)).rfind("写入失败：", 0), 0u);
  EXPECT_EQ(error_of(write(f.path().string() + "/outside.txt", "x")),
            "路径不在用户授权的文件夹里：" + f.path().string() + "/outside.txt");
  EXPECT_FALSE(fs::exists(f / "outside.txt"));
}

TEST(LocalFilesWrite, ALinkPlantedBetweenTheChecksAndTheWriteIsNotFollowed) {
  Folder f;
  auto R = f / "root";
  fs::create_directories(R / "real");
  write_file(f / "victim.txt", "keep");
  authorise({R});
  // Another process keeps swapping the file's name and its folder between
  // plain entries and links to the file outside while the writes run.
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    // The folder outside is the one that holds victim.txt. While sub is a link to it, the path
    // sub/victim.txt leads to the very file that must not change.
    auto name = (R / "t").string(), sub = (R / "sub").string(), real = (R / "real").string();
    auto victim = (f / "victim.txt").string(), outside = f.path().string();
    // Each round makes t a link and removes it, then makes sub the real folder and later a link
    // leading outside. Results are ignored, since a call may fail when the main thread has just
    // created something under the same name. Even then the rounds go on.
    while (!stop) {
      ::symlink(victim.c_str(), name.c_str());
      ::unlink(name.c_str());
      ::rename(real.c_str(), sub.c_str());
      ::rename(sub.c_str(), real.c_str());
      ::symlink(outside.c_str(), sub.c_str());
      ::unlink(sub.c_str());
    }
  });
  int written = 0;
  for (int i = 0; i < 200; ++i) {
    for (bool overwrite : {false, true}) {
      // Whether a single write succeeds depends on the moment it meets the swapper, so results are
      // only counted, up to 800. The one firm demand is that the file outside keeps its text.
      written += run(lf::write_text({(R / "t").string(), "x", overwrite})).ok();
      written += run(lf::write_text({(R / "sub/victim.txt").string(), "x", overwrite})).ok();
      std::error_code ec;
      // The swapper may have removed the name already, and the error code keeps that from
      // throwing. Removing the name frees it for the next link and takes away a link, not its
      // target.
      fs::remove(R / "t", ec);
    }
  }
  stop = true;
  // The thread uses local variables by reference and must have ended before they go. Destroying a
  // std::thread that has not been joined would end the whole process.
  swapper.join();
  EXPECT_EQ(read_file(f / "victim.txt"), "keep") << written << " writes went through";
}

// ---- deleting -----------------------------------------------------------------

TEST(LocalFilesDelete, MovesToTheTrash) {
  Folder f;
  auto R = f / "root";
  write_file(R / "note.txt", "note");
  write_file(R / "album" / "a.txt", "a");
  write_file(R / "album" / "b" / "c.txt", "c");
  write_file(f / "target.txt", "target");
  fs::create_symlink(f / "target.txt", R / "link.txt");
  authorise({R});
  auto trash = home() / "data" / "Trash" / "files";
  auto r = R.string();

  auto note = run(lf::delete_entry({r + "/note.txt"}));
  ASSERT_TRUE(note.ok()) << error_of(note);
  EXPECT_EQ(note.value().path, r + "/note.txt");
  EXPECT_FALSE(fs::exists(R / "note.txt"));
  // The trash keeps a small record beside each moved entry, and its Path line is what a file
  // manager needs to put the entry back. The plain name note.txt is expected because nothing of
  // that name was in the trash before.
  auto info = read_file(home() / "data" / "Trash" / "info" / "note.txt.trashinfo");
  EXPECT_NE(info.find("Path=" + r + "/note.txt"), std::string::npos) << info;
  EXPECT_EQ(read_file(trash / "note.txt"), "note");

  auto album = run(lf::delete_entry({r + "/album"}));
  ASSERT_TRUE(album.ok()) << error_of(album);
  EXPECT_FALSE(fs::exists(R / "album"));
  EXPECT_EQ(read_file(trash / "album" / "b" / "c.txt"), "c");

  auto link = run(lf::delete_entry({r + "/link.txt"}));
  ASSERT_TRUE(link.ok()) << error_of(link);
  // symlink_status looks at the link itself. Following the link would answer for its target, and
  // the check is about the entry that was to be moved.
  EXPECT_FALSE(fs::exists(fs::symlink_status(R / "link.txt")));
  EXPECT_TRUE(fs::is_symlink(trash / "link.txt"));
  EXPECT_EQ(read_file(f / "target.txt"), "target");

  EXPECT_EQ(error_of(run(lf::delete_entry({r}))), "不能删除授权文件夹本身");
  EXPECT_EQ(error_of(run(lf::delete_entry({r + "/note.txt"}))), "文件不存在：" + r + "/note.txt");

  // The trash cannot be made: the entry stays where it is.
  write_file(R / "kept.txt", "k");
  fs::remove_all(home() / "data" / "Trash");
  // A plain file takes the place of the trash folder, so the folder cannot be created there. The
  // tool must then report the failure and must not fall back to deleting for good.
  write_file(home() / "data" / "Trash", "not a folder");
  auto refused = run(lf::delete_entry({r + "/kept.txt"}));
  // Removed before the checks, so that a failing one does not leave the home without a usable
  // trash for later tests.
  fs::remove(home() / "data" / "Trash");
  EXPECT_EQ(error_of(refused).rfind("移到回收站失败：", 0), 0u) << error_of(refused);
  EXPECT_EQ(read_file(R / "kept.txt"), "k");
}

// ---- commands -----------------------------------------------------------------

TEST(LocalFilesCommands, AreInstalled) {
  lf::install_commands();
  std::vector<std::string> installed;
  for (const auto& c : dispatch::commands())
    if (c.implemented && std::string_view(c.name).starts_with("local_"))
      installed.emplace_back(c.name);
  // The comparison covers the order as well, which is that of the dispatch table. A command that
  // is listed but has no implementation is filtered out above and would show up here as missing.
  EXPECT_EQ(installed,
            (std::vector<std::string>{"local_roots_get", "local_roots_set", "local_effective_roots",
                                      "local_pick_folder", "local_list", "local_read_text",
                                      "local_write_text", "local_delete", "local_upload",
                                      "local_save_asset"}));
}

TEST(LocalFilesCommands, ArgumentRecords) {
  struct Case {
    const char* name;
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"all optional members absent", R"({"path":"/a"})", ""},
      {"nulls count as absent", R"({"path":"/a","pattern":null,"recursive":null})", ""},
      {"unknown keys ignored", R"({"path":"/a","depth":3})", ""},
      {"path missing", R"({"pattern":"*"})", "missing field `path`"},
      {"wrong type", R"({"path":"/a","recursive":"yes"})",
       "invalid type: string \"yes\", expected a boolean"},
  };
  for (const auto& c : cases) {
    auto got = json::from_value<lf::ListArgs>(MUST(json::parse(c.text)));
    // Success is turned into an empty text, so one column can stand for both outcomes, and an
    // unexpected success shows as a difference too.
    EXPECT_EQ(got.ok() ? std::string() : got.error().chain(), c.error) << c.name;
  }
  auto read = json::from_value<lf::ReadArgs>(MUST(json::parse(R"({"path":"/a","max_chars":-1})")));
  EXPECT_EQ(error_of(read), "invalid value: integer `-1`, expected u64");
  auto config = json::from_value<lf::LocalFilesConfig>(
      MUST(json::parse(R"({"roots":[{"path":"/x","extra":1}],"other":true})")));
  ASSERT_TRUE(config.ok());
  // Only the path of a root is required. A missing name becomes empty and missing switches become
  // false, so settings that do not mention access leave it off.
  EXPECT_EQ(config.value(), (lf::LocalFilesConfig{false, {{"", "/x"}}, false}));
  EXPECT_EQ(error_of(json::from_value<lf::LocalFilesConfig>(
                MUST(json::parse(R"({"roots":[{"name":"x"}]})")))),
            "missing field `path`");
}

// The folder picker, answered as a user would: first cancelled, then a
// folder chosen.
struct PickerRun {
  // Counts the calls that found a visible dialog, not the dialogs themselves, and so serves as the
  // step the test has reached.
  int shown = 0;
  std::vector<std::string> titles;
  bool had_parent = true;
  fs::path folder;
};
// Global because answer_picker is posted as a plain function without any captured state. It runs
// on the main thread, and the test reads the findings after the program has ended.
PickerRun g_picker;

// Runs every 200 milliseconds and does one step if a picker is visible. The picker appears at some
// time after the request, so looking again and again replaces a signal.
void answer_picker() {
  GList* windows = gtk_window_list_toplevels();
  GtkWidget* dialog = nullptr;
  for (GList* w = windows; w && !dialog; w = w->next)
    if (gtk_widget_get_visible(GTK_WIDGET(w->data)) && GTK_IS_FILE_CHOOSER_DIALOG(w->data))
      dialog = GTK_WIDGET(w->data);
  // The list belongs to the caller but the windows in it do not, so only the list is freed.
  g_list_free(windows);
  if (dialog) {
    auto* chooser = GTK_FILE_CHOOSER(dialog);
    // The counter rises on each visit. The first finds 0 and cancels. The second visit, with the
    // next dialog, finds 1, leaves 2 and so takes the second branch, which opens the folder. From
    // the third on the dialog is accepted, again each time until it is gone.
    if (g_picker.shown++ == 0) {
      const char* title = gtk_window_get_title(GTK_WINDOW(dialog));
      g_picker.titles.emplace_back(title ? title : "");
      g_picker.had_parent &= gtk_window_get_transient_for(GTK_WINDOW(dialog)) != nullptr;
      EXPECT_EQ(gtk_file_chooser_get_action(chooser), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER);
      gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
    } else if (g_picker.shown == 2) {
      const char* title = gtk_window_get_title(GTK_WINDOW(dialog));
      g_picker.titles.emplace_back(title ? title : "");
      // Open the folder, then accept it once the chooser shows it.
      gtk_file_chooser_set_current_folder(chooser, g_picker.folder.c_str());
    } else {
      gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
    }
  }
  // Posted again in every case, also when no dialog was found. The chain ends only with the main
  // loop, which pick_twice stops.
  platform::post_to_main_after(std::chrono::milliseconds(200), answer_picker);
}

asio::awaitable<void> pick_twice(std::vector<Result<std::optional<std::string>>>* answers) {
  for (int i = 0; i < 2; ++i) {
    auto pending = lf::pick_folder();
    // Each answer is awaited before the next picker is asked for, so two dialogs are never open
    // together and the steps counted in answer_picker stay in order.
    answers->push_back(co_await std::move(pending));
  }
  // The exit is posted to the main thread because this coroutine runs on the runtime's executor.
  // It comes after the second answer is stored, so the test finds both.
  platform::post_to_main([] { platform::exit_now(0); });
}

TEST(LocalFilesPicker, CancelledThenChosen) {
  Folder f;
  fs::create_directories(f / "选中的");
  g_picker.folder = f / "选中的";
  // Makes GTK show its own dialog inside this process. A dialog drawn by the desktop portal
  // belongs to another process, and answer_picker would never find it among the windows.
  setenv("GTK_USE_PORTAL", "0", 1);
  platform::Builder builder;
  std::vector<Result<std::optional<std::string>>> answers;
  builder.setup = [&answers] {
    platform::post_to_main_after(std::chrono::milliseconds(200), answer_picker);
    asio::co_spawn(kavro_base::runtime::executor(), pick_twice(&answers), asio::detached);
  };
  // Returns once the program has ended, and only then are the answers read. The vector is local to
  // the test and is filled through a pointer, so it has to outlive this call.
  test::run_app(test::blank_hidden_app(), std::move(builder), std::chrono::seconds(120),
                "the picker was not answered");
  ASSERT_EQ(answers.size(), 2u);
  ASSERT_TRUE(answers[0].ok()) << error_of(answers[0]);
  // Cancelling is a success without a value and not an error, so callers can tell a change of mind
  // from a failure.
  EXPECT_EQ(answers[0].value(), std::nullopt);
  ASSERT_TRUE(answers[1].ok()) << error_of(answers[1]);
  EXPECT_EQ(answers[1].value(), (f / "选中的").string());
  EXPECT_EQ(g_picker.titles, (std::vector<std::string>{"选择文件夹", "选择文件夹"}));
  EXPECT_TRUE(g_picker.had_parent);
}

// The program itself: a page of the front end uses the commands through the
// bridge as the service's tool calls do, and leaves its findings in a file
// that it writes with the same tools.
TEST(LocalFilesProgram, ThePageUsesTheToolsThroughTheBridge) {
  test::Program program(KAVRO_DESKTOP_EXE);
  auto root = program.home() / "工作区";
  write_file(root / "旧.txt", "旧的内容");
  auto version = program.data_dir() / "frontend" / "versions" / "0.2.0";
  std::string page = R"(<!doctype html><html><head><meta charset="utf-8"></head><body><script>
const K = window.__KAVRO__;
const root = ROOT;
const settle = (p) => p.then((v) => v, (e) => "rejected: " + e);
(async () => {
  const out = {};
  out.off = await settle(K.invoke("local_list", { args: { path: root } }));
  out.set = await settle(K.invoke("local_roots_set", { config: { enabled: true, roots: [{ name: " ", path: root + "/" }] } }));
  out.get = await settle(K.invoke("local_roots_get"));
  out.effective = await settle(K.invoke("local_effective_roots"));
  out.write = await settle(K.invoke("local_write_text", { args: { path: root + "/笔记/今天.md", content: "# 今天\n" } }));
  out.again = await settle(K.invoke("local_write_text", { args: { path: root + "/笔记/今天.md", content: "x" } }));
  out.read = await settle(K.invoke("local_read_text", { args: { path: root + "/笔记/今天.md", max_chars: null } }));
  out.list = await settle(K.invoke("local_list", { args: { path: root, recursive: true, pattern: "*.md" } }));
  out.bad = await settle(K.invoke("local_read_text", { args: { path: 5 } }));
  out.trash = await settle(K.invoke("local_delete", { args: { path: root + "/旧.txt" } }));
  await K.invoke("local_write_text", { args: { path: root + "/report.json", content: JSON.stringify(out) } });
})();
</script></body></html>)";
  // Replaces the first occurrence of the four letters, which is the one in the script's constant.
  // Writing the path as JSON gives a quoted and escaped string that JavaScript accepts as it
  // stands.
  page.replace(page.find("ROOT"), 4, json::write(json::Value(root.string())));
  write_file(version / "index.html", page);
  // Names the version folder from which the page is served. It and the page have to be in place
  // before the program starts, or the page with the script would not be the one loaded.
  write_file(program.data_dir() / "frontend" / "current.json",
             R"({"relative_path":"versions/0.2.0","version":"0.2.0"})");
  program.start();
  auto report_file = root / "report.json";
  ASSERT_TRUE(test::wait_for([&] {
    // The file may exist for a moment before it has content, so the size is checked too. The
    // script writes it last, which means all the other calls have been answered by then.
    return fs::exists(report_file) && fs::file_size(report_file) > 0;
  })) << program.out()
      << program.err();
  program.stop();
  // Read in the order the page received the keys.
  auto out = MUST(json::parse_in_order(read_file(report_file)));
  auto r = root.string();
  EXPECT_EQ(json::write(out["off"]), R"("rejected: 用户未开启本地文件访问")");
  std::string roots =
      R"({"enabled":true,"roots":[{"name":"工作区","path":")" + r + R"("}],"all":false})";
  // The page sent a blank name and a path ending in a slash. The answer has the folder's own name
  // and no slash, so the page gets what was stored and not what it sent.
  EXPECT_EQ(json::write(out["set"]), roots);
  EXPECT_EQ(json::write(out["get"]), roots);
  EXPECT_EQ(json::write(out["effective"]), R"([{"name":"工作区","path":")" + r + R"("}])");
  // Nine bytes: two for the mark and the blank, six for two characters and one for the line break.
  EXPECT_EQ(json::write(out["write"]), R"({"bytes":9,"path":")" + r + R"(/笔记/今天.md"})");
  EXPECT_EQ(json::write(out["again"]),
            R"("rejected: 文件已存在：)" + r + R"(/笔记/今天.md（要覆盖需 overwrite=true）")");
  EXPECT_EQ(json::write(out["read"]), R"({"size":9,"text":"# 今天\n","truncated":false})");
  ASSERT_TRUE(out["list"]["entries"].is_array()) << json::write(out["list"]);
  // The recursive listing leaves out the folder 笔记 and the old text file, as neither matches *.md.
  // The report does not exist yet at that moment.
  ASSERT_EQ(out["list"]["entries"].as_array()->size(), 1u) << json::write(out["list"]);
  const auto& entry = (*out["list"]["entries"].as_array())[0];
  EXPECT_EQ(*entry["path"].as_string(), r + "/笔记/今天.md");
  EXPECT_EQ(entry["size"].as_u64(), 9u);
  EXPECT_EQ(entry["is_dir"].as_bool(), false);
  EXPECT_TRUE(entry["modified"].is_string());
  EXPECT_EQ(
      json::write(out["bad"]),
      R"("rejected: invalid argument `args` for command `local_read_text`: invalid type: integer `5`, expected a string")");
  EXPECT_EQ(json::write(out["trash"]), R"({"path":")" + r + R"(/旧.txt"})");
  // The program runs with a home of its own, so its trash and settings are looked up there and not
  // in the home the other tests share.
  EXPECT_EQ(read_file(program.home() / "data" / "Trash" / "files" / "旧.txt"), "旧的内容");
  EXPECT_EQ(read_file(program.home() / "config" / "app.kavro.desktop" / "local-files.json"),
            "{\n  \"enabled\": true,\n  \"roots\": [\n    {\n      \"name\": \"工作区\",\n      "
            "\"path\": \"" +
                r + "\"\n    }\n  ],\n  \"all\": false\n}");
}

}  // namespace
}  // namespace kavro_desktop
