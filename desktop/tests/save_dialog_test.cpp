// Save dialogs answered as a user would, in this process: the folder they
// open in, the suggested name, its filter and the extension added to a bare
// name; texts and bytes saved where the user chose, with nothing left beside
// them; and a page that hands 50 MB to `save_file_as` through the bridge and
// follows a download's progress events.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <deque>
#include <functional>

#include "kavro_base/crypto.h"
#include "kavro_base/json.h"
#include "kavro_base/runtime.h"
#include "kavro_desktop/files/download.h"
#include "kavro_desktop/platform/platform.h"
#include "kavro_desktop/shell/dispatch.h"
#include "kavro_test/fake_service.h"
#include "support.h"

namespace kavro_desktop {
namespace {

namespace fs = std::filesystem;
namespace json = kavro_base::json;
using kavro_base::Result;
using kavro_test::FakeService;
using test::error_of;
using test::read_file;

// What a dialog showed.
struct Shown {
  std::string title;
  std::string name;    // the suggested file name
  std::string folder;  // the folder it opened in
  std::vector<std::string> filters;
  bool had_parent = false;
};

// The user's answer to one dialog: a name to save under in `folder`, or
// none to cancel.
struct Answer {
  std::optional<std::string> name;
};

// Answers the save dialogs that appear, one after another, from the main
// loop: first looks at the dialog and types the answer, then (a moment
// later, once the chooser has taken it) presses the button.
class User {
 public:
  explicit User(fs::path folder) : folder_(std::move(folder)) {}
  void expect(Answer answer) { answers_.push_back(std::move(answer)); }
  const std::vector<Shown>& shown() const { return shown_; }
  void start() { platform::post_to_main_after(std::chrono::milliseconds(100), [this] { tick(); }); }

 private:
  static GtkWidget* visible_chooser() {
    GList* windows = gtk_window_list_toplevels();
    GtkWidget* found = nullptr;
    for (GList* w = windows; w && !found; w = w->next)
      if (gtk_widget_get_visible(GTK_WIDGET(w->data)) && GTK_IS_FILE_CHOOSER_DIALOG(w->data))
        found = GTK_WIDGET(w->data);
    g_list_free(windows);
    return found;
  }

  void tick() {
    GtkWidget* dialog = visible_chooser();
    if (pressing_ && (!pressed_ || !gtk_widget_get_visible(pressed_))) {
      // The dialog took the answer and is gone (the weak pointer is cleared
      // when it is destroyed, so a new dialog at the same address is new).
      if (pressed_) g_object_remove_weak_pointer(G_OBJECT(pressed_), reinterpret_cast<gpointer*>(&pressed_));
      answers_.pop_front();
      pressed_ = nullptr;
      pressing_ = false;
      typed_ = false;
      dialog = visible_chooser();
    }
    if (dialog && !answers_.empty()) {
      auto* chooser = GTK_FILE_CHOOSER(dialog);
      char* folder = typed_ ? nullptr : gtk_file_chooser_get_current_folder(chooser);
      // A chooser names its folder once it has looked the folder up (the
      // first one of a process takes longest).
      if (!typed_ && !folder && ++unnamed_ < 100) {
        platform::post_to_main_after(std::chrono::milliseconds(150), [this] { tick(); });
        return;
      }
      if (!typed_) {
        Shown s;
        s.folder = folder ? folder : "";
        g_free(folder);
        unnamed_ = 0;
        const char* title = gtk_window_get_title(GTK_WINDOW(dialog));
        s.title = title ? title : "";
        char* name = gtk_file_chooser_get_current_name(chooser);
        s.name = name ? name : "";
        g_free(name);
        GSList* filters = gtk_file_chooser_list_filters(chooser);
        for (GSList* f = filters; f; f = f->next) {
          const char* n = gtk_file_filter_get_name(GTK_FILE_FILTER(f->data));
          s.filters.emplace_back(n ? n : "");
        }
        g_slist_free(filters);
        s.had_parent = gtk_window_get_transient_for(GTK_WINDOW(dialog)) != nullptr;
        shown_.push_back(std::move(s));
        if (answers_.front().name) {
          gtk_file_chooser_set_current_folder(chooser, folder_.c_str());
          gtk_file_chooser_set_current_name(chooser, answers_.front().name->c_str());
        }
        typed_ = true;
      } else {
        // Pressed again until the dialog takes it (a chooser still loading
        // the folder may ignore a press).
        if (!pressing_) {
          pressing_ = true;
          pressed_ = dialog;
          g_object_add_weak_pointer(G_OBJECT(dialog), reinterpret_cast<gpointer*>(&pressed_));
        }
        bool save = answers_.front().name.has_value();
        gtk_dialog_response(GTK_DIALOG(dialog), save ? GTK_RESPONSE_ACCEPT : GTK_RESPONSE_CANCEL);
      }
    }
    platform::post_to_main_after(std::chrono::milliseconds(150), [this] { tick(); });
  }

  fs::path folder_;
  std::deque<Answer> answers_;
  std::vector<Shown> shown_;
  bool typed_ = false;
  int unnamed_ = 0;  // ticks the shown dialog has not named its folder yet
  bool pressing_ = false;
  GtkWidget* pressed_ = nullptr;
};

using Step = std::function<asio::awaitable<void>()>;

// The steps live in the coroutine's own frame while they run.
asio::awaitable<void> run_all(std::vector<Step> steps) {
  for (const auto& step : steps) {
    auto pending = step();
    co_await std::move(pending);
  }
  platform::post_to_main([] { platform::exit_now(0); });
}

// Runs the steps one after another on the shared runtime inside an
// application with a hidden main window, then ends the loop.
void run_steps(User& user, std::vector<Step> steps) {
  setenv("GTK_USE_PORTAL", "0", 1);
  test::process_home();
  platform::Builder builder;
  builder.setup = [&user, steps = std::move(steps)] {
    user.start();
    asio::co_spawn(kavro_base::runtime::executor(), run_all(steps), asio::detached);
  };
  test::run_app(test::blank_hidden_app(), std::move(builder), std::chrono::seconds(240),
                "the dialogs were not answered");
}

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(SaveDialog, SuggestedNamesFiltersAndExtensions) {
  test::TempDir dir;
  fs::path d = dir.path();
  User user(d);
  using Picked = Result<std::optional<std::string>>;
  std::vector<Picked> picked;
  auto pick = [&picked](std::string name) -> Step {
    return [&picked, name]() -> asio::awaitable<void> {
      auto pending = download::pick_save_path(name);
      picked.push_back(co_await std::move(pending));
    };
  };
  user.expect({"final"});
  user.expect({"final.txt"});
  user.expect({std::nullopt});
  user.expect({"plain"});
  run_steps(user, {pick("report.PDF"), pick("report.PDF"), pick(".env"), pick("notes")});

  ASSERT_EQ(picked.size(), 4u);
  EXPECT_EQ(picked[0].ok() ? *picked[0].value() : error_of(picked[0]), (d / "final.PDF").string());
  EXPECT_EQ(picked[1].ok() ? *picked[1].value() : error_of(picked[1]), (d / "final.txt").string());
  ASSERT_TRUE(picked[2].ok()) << error_of(picked[2]);
  EXPECT_EQ(picked[2].value(), std::nullopt);
  EXPECT_EQ(picked[3].ok() ? *picked[3].value() : error_of(picked[3]), (d / "plain").string());
  ASSERT_EQ(user.shown().size(), 4u);
  for (const auto& s : user.shown()) {
    EXPECT_EQ(s.title, "另存为");
    EXPECT_TRUE(s.had_parent);
  }
  EXPECT_EQ(user.shown()[0].name, "report.PDF");
  EXPECT_EQ(user.shown()[0].filters, std::vector<std::string>{"PDF"});
  EXPECT_EQ(user.shown()[2].name, ".env");
  EXPECT_TRUE(user.shown()[2].filters.empty());
  EXPECT_TRUE(user.shown()[3].filters.empty());
  // Picking creates nothing.
  EXPECT_TRUE(names_in(d).empty());
}

TEST(SaveDialog, TextsAndBytesAreSavedWhereTheUserChose) {
  test::TempDir dir;
  fs::path d = dir.path();
  test::write_file(d / "old.md", "old content");
  User user(d);
  std::vector<Result<std::optional<std::string>>> saved;
  auto save_text = [&saved](std::vector<std::string> extensions) -> Step {
    return [&saved, extensions]() -> asio::awaitable<void> {
      auto pending = download::save_text_as("笔记.md", "# 标题\n内容", "Markdown", extensions);
      saved.push_back(co_await std::move(pending));
    };
  };
  auto save_bytes = [&saved](std::optional<platform::RawBody> body, platform::Headers headers) -> Step {
    return [&saved, body, headers]() -> asio::awaitable<void> {
      auto pending = download::save_file_as(body, headers);
      saved.push_back(co_await std::move(pending));
    };
  };
  std::string bytes("\x00\x01\xff binary", 10);
  user.expect({std::nullopt});
  user.expect({"n.md"});
  user.expect({"报告.txt"});
  run_steps(user, {
                      save_text({}),
                      save_text({"md", "markdown"}),
                      save_bytes(bytes, {{"X-Filename", "%E6%8A%A5%E5%91%8A.txt"}}),
                      // Refused before any dialog.
                      save_bytes(std::nullopt, {{"x-filename", "a.txt"}}),
                      save_bytes(bytes, {{"x-filename", "%FF%FE.txt"}}),
                      save_bytes(bytes, {{"x-filename", "a\nb.txt"}}),
                      save_bytes(bytes, {}),
                  });
  ASSERT_EQ(saved.size(), 7u);
  ASSERT_TRUE(saved[0].ok()) << error_of(saved[0]);
  EXPECT_EQ(saved[0].value(), std::nullopt);
  EXPECT_EQ(saved[1].ok() ? *saved[1].value() : error_of(saved[1]), (d / "n.md").string());
  EXPECT_EQ(read_file(d / "n.md"), "# 标题\n内容");
  EXPECT_EQ(saved[2].ok() ? *saved[2].value() : error_of(saved[2]), (d / "报告.txt").string());
  EXPECT_EQ(read_file(d / "报告.txt"), bytes);
  EXPECT_EQ(error_of(saved[3]), "保存失败：没有文件内容");
  for (int i = 4; i < 7; ++i) EXPECT_EQ(error_of(saved[i]), "保存失败：没有文件名") << i;
  ASSERT_EQ(user.shown().size(), 3u);
  EXPECT_TRUE(user.shown()[0].filters.empty());
  EXPECT_EQ(user.shown()[1].filters, std::vector<std::string>{"Markdown"});
  EXPECT_EQ(user.shown()[0].name, "笔记.md");
  EXPECT_EQ(user.shown()[2].name, "报告.txt");
  EXPECT_EQ(user.shown()[2].filters, std::vector<std::string>{"TXT"});
  // Only the saved files: no temporary file is left.
  EXPECT_EQ(names_in(d), (std::vector<std::string>{"n.md", "old.md", "报告.txt"}));
}

// Save dialogs open in the desktop's Downloads folder; where the desktop has
// no user folders set up (or names a folder that is not there), in
// ~/Downloads when it exists, else in the home folder: never in the folder
// the program was started from.
TEST(SaveDialog, DialogsStartInTheDownloadsFolder) {
  test::process_home();
  const fs::path home = g_get_home_dir();
  const fs::path user_dirs = fs::path(g_get_user_config_dir()) / "user-dirs.dirs";
  struct Case {
    const char* name;
    const char* user_dirs;  // the line of "user-dirs.dirs", none: no such file
    bool home_downloads;    // whether ~/Downloads exists
    fs::path expected;
  };
  const Case cases[] = {
      {"no user folders and no ~/Downloads", nullptr, false, home},
      {"no user folders", nullptr, true, home / "Downloads"},
      {"a Downloads folder of the desktop", "XDG_DOWNLOAD_DIR=\"$HOME/下载\"\n", true,
       home / "下载"},
      {"a Downloads folder of the desktop that is not there", "XDG_DOWNLOAD_DIR=\"$HOME/不在\"\n",
       true, home / "Downloads"},
  };
  fs::create_directories(home / "下载");
  // Each case through both kinds of save dialog, each cancelled.
  User user(home);
  std::vector<Step> steps;
  for (const auto& c : cases) {
    steps.push_back([&c, &home, &user_dirs]() -> asio::awaitable<void> {
      std::error_code ec;
      fs::remove(user_dirs, ec);
      if (c.user_dirs) test::write_file(user_dirs, c.user_dirs);
      g_reload_user_special_dirs_cache();
      fs::remove(home / "Downloads", ec);
      if (c.home_downloads) fs::create_directories(home / "Downloads");
      co_return;
    });
    steps.push_back([]() -> asio::awaitable<void> {
      auto pending = download::pick_save_path("片子.mp4");
      (void)co_await std::move(pending);
    });
    steps.push_back([]() -> asio::awaitable<void> {
      auto pending = download::save_text_as("笔记.md", "", "Markdown", {"md"});
      (void)co_await std::move(pending);
    });
    user.expect({std::nullopt});
    user.expect({std::nullopt});
  }
  // Started from a folder of its own, as from a project clone.
  test::TempDir started_in;
  const fs::path was_in = fs::current_path();
  fs::current_path(started_in.path());
  run_steps(user, std::move(steps));
  fs::current_path(was_in);
  fs::remove(user_dirs);
  g_reload_user_special_dirs_cache();

  ASSERT_EQ(user.shown().size(), 2 * std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(user.shown()[2 * i].folder, cases[i].expected.string());
    EXPECT_EQ(user.shown()[2 * i].name, "片子.mp4");
    EXPECT_EQ(user.shown()[2 * i + 1].folder, cases[i].expected.string());
    EXPECT_EQ(user.shown()[2 * i + 1].name, "笔记.md");
  }
}

// A save over a file replaces it whole and keeps its permissions; a write
// that cannot happen leaves what was there as it was.
TEST(SaveDialog, WritesReplaceWholeFilesOrNothing) {
  test::TempDir dir;
  fs::path d = dir.path();
  test::write_file(d / "keep.txt", "keep");
  test::write_file(d / "old.sh", "old content");
  fs::permissions(d / "old.sh", fs::perms::owner_read | fs::perms::owner_write | fs::perms::owner_exec);
  ASSERT_TRUE(download::write_into_place("new", d / "old.sh").ok());
  EXPECT_EQ(read_file(d / "old.sh"), "new");
  EXPECT_EQ(fs::status(d / "old.sh").permissions(),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::owner_exec);
  auto into_missing = download::write_into_place("x", d / "missing" / "a.txt");
  EXPECT_EQ(error_of(into_missing).rfind("保存失败：", 0), 0u);
  fs::create_directories(d / "a-folder");
  auto over_folder = download::write_into_place("x", d / "a-folder");
  EXPECT_EQ(error_of(over_folder).rfind("保存失败：", 0), 0u);
  EXPECT_EQ(names_in(d), (std::vector<std::string>{"a-folder", "keep.txt", "old.sh"}));
  EXPECT_TRUE(names_in(d / "a-folder").empty());
}

// The page's side: 50 MB through the bridge, and progress events.
constexpr const char* kPage = R"(<!doctype html><html><body><script>
const K = window.__KAVRO__;
const settle = (p) => p.then((v) => v, (e) => "rejected: " + e);
const wait = async (test) => { for (let i = 0; i < 1200 && !test(); i++) await new Promise((r) => setTimeout(r, 50)); return test(); };
(async () => {
  const out = {};
  try {
    const bytes = new Uint8Array(50 * 1024 * 1024);
    for (let i = 0; i < bytes.length; i++) bytes[i] = (i * 7 + 3) & 255;
    out.saved = await settle(K.invoke("save_file_as", bytes, { headers: { "x-filename": encodeURIComponent("大文件 1.bin") } }));
    out.json_body = await settle(K.invoke("save_file_as", { name: "a.bin" }));
    const events = [];
    await K.listen("download-progress", (e) => events.push(e.payload));
    out.download = await settle(K.invoke("download_to_path", { url: URL, path: TARGET, progressId: "download:a1" }));
    await wait(() => events.length > 0 && events[events.length - 1].received === 3000000);
    out.events = events;
  } catch (e) {
    out.exception = String(e);
  }
  await K.invoke("report", out);
})();
</script></body></html>)";

TEST(SaveDialog, APageSavesFiftyMegabytesAndFollowsADownload) {
  auto data = test::process_home() / "data" / "app.kavro.desktop";
  test::TempDir dir;
  fs::path d = dir.path();
  FakeService fake;
  fake.on("GET", "/film", FakeService::Reply::bytes(3000000));
  std::string page = kPage;
  page.replace(page.find("URL"), 3, json::write(json::Value(fake.url("/film"))));
  page.replace(page.find("TARGET"), 6, json::write(json::Value((d / "film.mp4").string())));
  test::install_page(data, page);
  setenv("GTK_USE_PORTAL", "0", 1);

  download::install_commands();
  std::string report;
  User user(d);
  user.expect({"大文件 1.bin"});
  platform::Builder builder;
  builder.command_handler = [&report](platform::Invocation call, platform::Responder responder) {
    if (call.command != "report") return dispatch::handle(std::move(call), std::move(responder));
    report = call.args;
    responder.resolve("null");
    platform::exit_now(0);
  };
  builder.setup = [&user] { user.start(); };
  ASSERT_EQ(test::run_bridge_page(data, std::move(builder)), 0) << "the page did not report";

  auto out = MUST(json::parse(report));
  EXPECT_TRUE(out["exception"].is_null()) << report.substr(0, 300);
  EXPECT_EQ(json::write(out["saved"]), json::write(json::Value((d / "大文件 1.bin").string())));
  std::string expected(50u * 1024 * 1024, '\0');
  for (std::size_t i = 0; i < expected.size(); ++i) expected[i] = FakeService::pattern(i);
  EXPECT_EQ(MUST(kavro_base::crypto::sha256_file_hex(d / "大文件 1.bin")),
            kavro_base::crypto::sha256_hex(expected));
  EXPECT_EQ(json::write(out["json_body"]), R"("rejected: 保存失败：没有文件内容")");

  EXPECT_EQ(json::write(out["download"]), json::write(json::Value((d / "film.mp4").string())));
  EXPECT_EQ(fs::file_size(d / "film.mp4"), 3000000u);
  ASSERT_TRUE(out["events"].is_array());
  const auto& events = *out["events"].as_array();
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(json::write(events.front()), R"({"id":"download:a1","received":0,"total":3000000})");
  EXPECT_EQ(json::write(events.back()), R"({"id":"download:a1","received":3000000,"total":3000000})");
  EXPECT_LE(events.size(), 110u);
  // Nothing but the two files: no temporary file on any path.
  EXPECT_EQ(names_in(d), (std::vector<std::string>{"film.mp4", "大文件 1.bin"}));
  auto cache = test::process_home() / "cache";
  if (fs::exists(cache)) {
    for (const auto& e : fs::recursive_directory_iterator(cache)) {
      EXPECT_FALSE(e.path().filename().string().ends_with(".part")) << e.path();
    }
  }
}

}  // namespace
}  // namespace kavro_desktop
