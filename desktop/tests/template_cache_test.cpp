// The template cache on real folders: its layout and names, call records
// (also when the writer dies between writing and renaming), node records,
// file times, pruning by age, forgetting, and the five commands with their
// refusals while runs are active.
#include "kavro_desktop/template/cache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <functional>
#include <limits>
#include <map>
#include <tuple>

#include "kavro_base/runtime.h"
#include "kavro_desktop/node/render_worker.h"
#include "kavro_desktop/platform/platform.h"
#include "kavro_desktop/shell/dispatch.h"
#include "kavro_desktop/shell/jobs.h"
#include "kavro_template/engine.h"
#include "support.h"

namespace kavro_desktop {
namespace {

namespace fs = std::filesystem;
namespace cache = template_::cache;
namespace json = kavro_base::json;
namespace v = kavro_template::value;
using Clock = std::chrono::system_clock;
using cache::Item;
using cache::PortMap;
using test::read_file;
using test::TempDir;
using test::write_file;

// A duration in whole hours, so products such as 10 * kDay are exact and convert to the clock's
// finer ticks without a cast.
constexpr auto kDay = std::chrono::hours(24);

// The key comes from the file name alone, not from the folder: "/downloads/elsewhere/clip.mp4" and
// a bare "clip.mp4" both get "m:clip.mp4". Items for the same file in different folders therefore
// differ only in their location, and the comparisons below rely on that.
Item local_media(v::Kind kind, const fs::path& path) {
  v::Media media;
  media.kind = kind;
  media.loc = v::Local{path.string()};
  media.key = "m:" + path.filename().string();
  return Item::of_media(std::move(media));
}

// The media item with another local path.
Item with_path(const Item& item, const fs::path& path) {
  // A copy, so the item passed in keeps its own path. The dereference requires an item that holds
  // media; kind and key carry over unchanged.
  auto media = *item.media();
  media.loc = v::Local{path.string()};
  return Item::of_media(std::move(media));
}

// An item with no file on disk, so a record that names it can be loaded without anything to look
// for in the call folder.
Item remote_video(std::string url) {
  v::Media media;
  media.kind = v::Kind::video;
  media.loc = v::Remote{"", std::move(url)};
  media.key = "r";
  return Item::of_media(std::move(media));
}

// Sets a file's access and modification times.
void set_time(const fs::path& path, Clock::time_point when) {
  // Splits the time into the two fields of timespec: 1.5 s after the epoch becomes {1, 500000000}.
  // It needs a time at or after the epoch, because an earlier one would leave a negative
  // remainder, which utimensat does not accept.
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
  const struct timespec times[2] = {{ns / 1000000000, ns % 1000000000},
                                    {ns / 1000000000, ns % 1000000000}};
  // A failed assertion returns from this helper only; the test that called it goes on. With flags
  // 0 a link is followed, so the time lands on its target.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// A file of `bytes` bytes last modified at `when`.
void make_file(const fs::path& path, std::size_t bytes, Clock::time_point when = Clock::now()) {
  // Written first and dated second, since writing sets the modification time to now. Many callers
  // pass folders that do not exist yet and rely on write_file to create them.
  write_file(path, std::string(bytes, 'x'));
  set_time(path, when);
}

// Returns the clock's epoch when the file cannot be examined, so a missing file looks older than
// any time the tests use. Links are followed.
Clock::time_point mtime(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  // Seconds and nanoseconds are joined before the cast, so the fraction survives as far as the
  // clock's own tick allows.
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

// On success it returns a marker that matches no expected message, so comparing the result with an
// error text fails readably instead of reading an error that is not there.
template <class T>
std::string error_of(const kavro_base::Result<T>& r) {
  return r.ok() ? std::string("(succeeded)") : r.error().chain();
}

// ---- layout -----------------------------------------------------------------------

TEST(TemplateCacheLayout, SafeNames) {
  // A key from the engine itself, made from a prompt outside ASCII. The last case requires it to
  // pass unchanged, so folders of real calls carry the exact key.
  json::Value params = json::Value::object();
  params["prompt"] = json::Value("海边");
  std::string engine_key = kavro_template::engine::call_key("gen_video", params, {});
  struct Case {
    const char* name;
    std::string text;
    std::string safe;
  };
  // Traced for "../x/y": two dots and a slash give "___", x stays, the slash gives "_", y stays,
  // so "___x_y". Replacement goes by character, not by byte: the two Chinese characters take six
  // bytes and give "__". Empty text gives "_", so a path part is never empty. The literal with
  // \xff is split because a following b would be read as part of the hex escape.
  const Case cases[] = {
      {"letters, digits and dashes stay", "Ab-09-z", "Ab-09-z"},
      {"an underscore stays", "a_b", "a_b"},
      {"a dot becomes an underscore", "a.b", "a_b"},
      {"separators never reach a name", "../x/y", "___x_y"},
      {"one underscore per character of several bytes", "视频", "__"},
      {"four-byte character", "a😀", "a_"},
      {"only other characters", "/.\\ ", "____"},
      {"empty text", "", "_"},
      {"an invalid byte counts as one character", std::string("a\xff") + "b", "a_b"},
      {"engine key unchanged", engine_key, engine_key},
  };
  for (const auto& c : cases) EXPECT_EQ(cache::safe(c.text), c.safe) << c.name;
}

// Compares names only, so the folders need not exist. Template ids, keys and node names are
// cleaned one by one, and the slashes between the parts come from the layout.
TEST(TemplateCacheLayout, Paths) {
  const fs::path root = "/c/templates";
  const fs::path flow = cache::flow_root(root, "t.1");
  struct Case {
    const char* name;
    fs::path got;
    fs::path want;
  };
  // The extension is added after the key is cleaned, so "k.0" with "mp4" keeps its last dot:
  // "k_0.mp4". The last case shows that cleaning is not reversible: two keys can share a folder,
  // and a key cannot be read back from a folder name.
  const Case cases[] = {
      {"flow folder", flow, "/c/templates/flows/t_1"},
      {"call folder", cache::call_dir(flow, "k/1"), "/c/templates/flows/t_1/calls/k_1"},
      {"local file keeps its extension", cache::local_path(flow, "k.0", "mp4"),
       "/c/templates/flows/t_1/local/k_0.mp4"},
      {"refs of a template", cache::refs_dir(root, "t.1"), "/c/templates/refs/t_1"},
      {"refs of a node", cache::refs_dir(root, "t.1", "n 2"), "/c/templates/refs/t_1/n_2"},
      {"keys a.b and a_b share one folder", cache::call_dir(flow, "a.b"),
       cache::call_dir(flow, "a_b")},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

// ---- call records -------------------------------------------------------------------

TEST(TemplateCacheCalls, SavedOutputsComeBackWithPathsInTheCallFolder) {
  TempDir dir;
  auto call = dir.path() / "calls" / "k";
  make_file(call / "clip.mp4", 10);
  make_file(call / "a.png", 3);
  make_file(call / "b.png", 3);
  // The video's path points into a folder the test never creates. Only its last part, "clip.mp4",
  // is recorded, and the file of that name in the call folder is what a later load finds. The
  // other ports cover a group, text, a number, JSON and a remote item.
  PortMap outputs = {
      {"video", local_media(v::Kind::video, "/downloads/elsewhere/clip.mp4")},
      {"frames", Item::of_group({local_media(v::Kind::image, call / "a.png"),
                                 local_media(v::Kind::image, call / "b.png")})},
      {"caption", Item::of_text("海边 日落")},
      {"score", Item::of_number(0.75)},
      {"data", Item::of_json(MUST(json::parse(R"({"asset":"x","n":[1,2]})")))},
      {"remote", remote_video("https://example.invalid/v.mp4")},
  };
  ASSERT_TRUE(cache::save_call(call, outputs).ok());

  // The record holds bare names, compactly, ports in byte order.
  auto text = read_file(call / "meta.json");
  EXPECT_TRUE(text.starts_with(R"({"outputs":{"caption":)")) << text;
  // The first blank in the whole text must be the one inside the caption, right after its first
  // word, so the writer adds none before it.
  EXPECT_EQ(text.find_first_of(" \n"), text.find("海边 日落") + std::string("海边").size());
  auto meta = MUST(json::from_text<cache::Meta>(text));
  // Only the location was reduced to the bare name; kind and key must still match the saved item.
  EXPECT_EQ(meta.outputs.at("video"), with_path(outputs.at("video"), "clip.mp4"));
  EXPECT_EQ(meta.outputs.at("frames"), Item::of_group({local_media(v::Kind::image, "a.png"),
                                                       local_media(v::Kind::image, "b.png")}));
  // The record is written under the temporary name and then renamed, so a successful save leaves
  // no temporary file behind.
  EXPECT_FALSE(fs::exists(call / "meta.json.tmp"));

  // Loaded: absolute paths inside the call folder, everything else unchanged.
  PortMap want = outputs;
  // The only entry that changes: the frames were already given with paths in the call folder, and
  // text, number, JSON and remote items have no local path to rebuild.
  want["video"] = with_path(outputs.at("video"), call / "clip.mp4");
  EXPECT_EQ(cache::load_call(call), want);

  // A missing file is a miss until it is back.
  fs::remove(call / "b.png");
  // One lost file of a group makes the whole call a miss; the ports that are still intact are not
  // returned on their own.
  EXPECT_FALSE(cache::load_call(call));
  make_file(call / "b.png", 3);
  EXPECT_EQ(cache::load_call(call), want);
}

TEST(TemplateCacheCalls, Misses) {
  // Builds the record's text directly, without save_call, because saving reduces a path to its
  // file name and could not produce names such as "../v.mp4".
  auto named = [](std::string name) {
    return json::to_text(cache::Meta{{{"v", local_media(v::Kind::video, name)}}});
  };
  struct Case {
    const char* name;
    std::string meta;  // the record's text; empty: none
    bool hit;
  };
  // A hit needs a record that parses, has outputs, and names plain files lying directly in the
  // call folder. A link is refused even when its target is a good file in the same folder, so the
  // check concerns the entry itself and not what it leads to.
  const Case cases[] = {
      {"no record", "", false},
      {"record that does not parse", R"({"outputs":{"a":)", false},
      {"record without outputs", R"({"other":1})", false},
      {"a text-only record needs no file", json::to_text(cache::Meta{{{"t", Item::of_text("x")}}}),
       true},
      {"named file lies in the folder", named("v.mp4"), true},
      {"named file missing", named("gone.mp4"), false},
      {"a name that leaves the folder", named("../v.mp4"), false},
      {"an absolute name", named("/etc/hostname"), false},
      {"a link leading out of the cache", named("out.mp4"), false},
      {"a link to a file beside it", named("in.mp4"), false},
      {"a dangling link", named("gone-link.mp4"), false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto call = dir.path() / "c";
    make_file(call / "v.mp4", 4);
    // The same name one level up, so that "../v.mp4" leads to an existing file and its miss is due
    // to the name, not to a missing file.
    make_file(dir.path() / "v.mp4", 4);
    fs::create_symlink("/etc/hostname", call / "out.mp4");
    // A relative link target is resolved from the link's own folder, so this one reaches call /
    // "v.mp4".
    fs::create_symlink("v.mp4", call / "in.mp4");
    // No file "gone.mp4" is ever made, which serves both the missing-file case and this dangling
    // link.
    fs::create_symlink("gone.mp4", call / "gone-link.mp4");
    if (!c.meta.empty()) write_file(call / "meta.json", c.meta);
    EXPECT_EQ(cache::load_call(call).has_value(), c.hit) << c.name;
    // Only records that load directly are tried through the link; a record that already misses
    // would show nothing about the alias.
    if (c.hit) {
      // The same record read through a link to the call folder is no hit.
      fs::create_symlink(call, dir.path() / "alias");
      EXPECT_FALSE(cache::load_call(dir.path() / "alias")) << c.name;
    }
  }
}

// Every file below a folder with its content and modification time (links
// are not followed); nothing for a missing folder.
std::map<fs::path, std::pair<std::string, Clock::time_point>> snapshot(const fs::path& folder) {
  // Keyed by path, so comparing two snapshots reveals added, removed, rewritten and re-dated files
  // alike.
  std::map<fs::path, std::pair<std::string, Clock::time_point>> out;
  if (!fs::exists(folder)) return out;
  // By default the iterator does not descend into linked folders, so the walk stays inside the
  // given one.
  for (const auto& e : fs::recursive_directory_iterator(folder))
    if (e.is_regular_file()) out[e.path()] = {read_file(e.path()), mtime(e.path())};
  return out;
}

// A link anywhere below the cache root, from the "flows" folder down to an
// output file and from "refs" down to a record: the call is a miss, its
// record is not listed, its files are not counted, and no function of the
// cache touches, writes or deletes what the link leads to. Each case moves
// one part of a whole cache entry out of the root and leaves a link to it
// in its place.
TEST(TemplateCacheLinks, ALinkBelowTheRootLeadsNowhere) {
  // Well before the time of the run, so a file whose time is refreshed by mistake shows up as a
  // changed snapshot.
  const auto old = Clock::now() - 10 * kDay;
  struct Case {
    const char* name;
    std::string part;  // below the root; empty: no link (the entry is whole)
    bool hit;
    std::size_t listed;
  };
  // The two results depend on different files. A hit needs meta.json and v.mp4, reached through
  // real folders; a listing needs the refs record and v.mp4. Hence a linked meta.json is a miss
  // but still listed, a linked refs folder is a hit but not listed, and a linked local folder
  // harms neither, as no output lies there.
  const Case cases[] = {
      {"no link", "", true, 1},
      {"the flows folder", "flows", false, 0},
      {"a flow folder", "flows/t", false, 0},
      {"a calls folder", "flows/t/calls", false, 0},
      {"a call folder", "flows/t/calls/k", false, 0},
      {"meta.json", "flows/t/calls/k/meta.json", false, 1},
      {"an output file", "flows/t/calls/k/v.mp4", false, 0},
      {"a local folder", "flows/t/local", true, 1},
      {"a refs folder", "refs/t", true, 0},
      {"a refs record", "refs/t/n/k.json", true, 0},
  };
  const auto call_of = [](const fs::path& root) {
    return cache::call_dir(cache::flow_root(root, "t"), "k");
  };
  const auto outputs_of = [&](const fs::path& root) {
    return PortMap{{"v", local_media(v::Kind::video, call_of(root) / "v.mp4")}};
  };
  // A whole entry of key "k" in flow "t" of node "n", every file old; then
  // `part` moved to `outside` and, when `link`, a link to it left behind.
  const auto make = [&](const fs::path& root, const fs::path& outside, const std::string& part,
                        bool link) {
    // The order matters: the output exists before the records that name it, and ageing comes last,
    // because save_call and note write new files and note also refreshes existing ones.
    make_file(call_of(root) / "v.mp4", 4);
    ASSERT_TRUE(cache::save_call(call_of(root), outputs_of(root)).ok());
    ASSERT_TRUE(cache::note(root, "t", "n", "k", outputs_of(root)).ok());
    make_file(cache::local_path(cache::flow_root(root, "t"), "k", "json"), 2);
    for (const auto& e : fs::recursive_directory_iterator(root))
      if (e.is_regular_file()) set_time(e.path(), old);
    if (part.empty()) return;
    fs::create_directories(outside);
    // The moved part keeps only its last name: "flows/t/calls/k" becomes outside / "k", and the
    // link left at the old place points there. Both folders lie in one temporary folder, so a
    // plain rename suffices.
    fs::rename(root / part, outside / fs::path(part).filename());
    if (link) fs::create_symlink(outside / fs::path(part).filename(), root / part);
  };
  using Op = std::function<void(const fs::path& root)>;
  // The first five results are discarded, since they differ with the linked part and only the
  // files outside count here. The removing functions must also succeed: meeting a link is no error
  // for them.
  const std::pair<const char*, Op> ops[] = {
      {"load", [&](const fs::path& root) { (void)cache::load_call(call_of(root)); }},
      {"entries", [&](const fs::path& root) { (void)cache::entries(root, "t", "n"); }},
      {"usage", [&](const fs::path& root) { (void)cache::usage(root); }},
      {"note",
       [&](const fs::path& root) { (void)cache::note(root, "t", "n", "k", outputs_of(root)); }},
      {"save",
       [&](const fs::path& root) { (void)cache::save_call(call_of(root), outputs_of(root)); }},
      {"prune",
       [&](const fs::path& root) { EXPECT_TRUE(cache::prune(root, Clock::now() + kDay).ok()); }},
      {"forget a key",
       [&](const fs::path& root) { EXPECT_TRUE(cache::forget_key(root, "t", "n", "k").ok()); }},
      {"drop a key",
       [&](const fs::path& root) {
         // This one takes the flow's folder, where the other forgetting functions take the cache
         // root and a template id.
         EXPECT_TRUE(cache::drop_key(cache::flow_root(root, "t"), "k").ok());
       }},
      {"forget a node",
       [&](const fs::path& root) { EXPECT_TRUE(cache::forget(root, "t", "n").ok()); }},
      {"forget the flow",
       [&](const fs::path& root) { EXPECT_TRUE(cache::forget(root, "t", std::nullopt).ok()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // Two copies of the same entry: one with a link in place of the moved part, one with nothing
      // there. Equal sizes for both show that the link adds no bytes.
      TempDir linked;
      TempDir plain;
      make(linked.path() / "templates", linked.path() / "outside", c.part, true);
      make(plain.path() / "templates", plain.path() / "outside", c.part, false);
      EXPECT_EQ(cache::load_call(call_of(linked.path() / "templates")).has_value(), c.hit);
      EXPECT_EQ(cache::entries(linked.path() / "templates", "t", "n").size(), c.listed);
      // The sizes are those of the same cache without the linked part.
      auto with_link = cache::usage(linked.path() / "templates");
      auto without = cache::usage(plain.path() / "templates");
      EXPECT_EQ(std::tie(with_link.bytes, with_link.calls, with_link.local, with_link.assets),
                std::tie(without.bytes, without.calls, without.local, without.assets));
    }
    // Without a link nothing was moved out, so there is no outside folder to watch.
    if (c.part.empty()) continue;
    for (const auto& [op, run] : ops) {
      SCOPED_TRACE(op);
      // A new cache for each operation, so one that removes the link cannot hide what the next
      // would do with it.
      TempDir dir;
      make(dir.path() / "templates", dir.path() / "outside", c.part, true);
      const auto before = snapshot(dir.path() / "outside");
      // Two empty snapshots would be equal whatever the operation did, so there has to be at least
      // one file outside.
      ASSERT_FALSE(before.empty());
      run(dir.path() / "templates");
      // Content and time are both compared: a refreshed time counts as a failure just as a deleted
      // or rewritten file does.
      EXPECT_EQ(snapshot(dir.path() / "outside"), before);
    }
  }
}

TEST(TemplateCacheCalls, AnOutputWithoutAFileNameWritesNothing) {
  TempDir dir;
  auto call = dir.path() / "c";
  ASSERT_TRUE(cache::save_call(call, {{"t", Item::of_text("old")}}).ok());
  auto before = read_file(call / "meta.json");
  // None of these ends in a usable file name: "/" and the empty path have none, and the last part
  // of "/tmp/.." is "..".
  for (const char* path : {"/", "/tmp/..", ""}) {
    // The bad item sits inside a group and after a valid text port, so the names must be checked
    // throughout before the old record is touched.
    PortMap outputs = {{"t", Item::of_text("new")},
                       {"v", Item::of_group({local_media(v::Kind::video, path)})}};
    EXPECT_EQ(error_of(cache::save_call(call, outputs)), "产出文件名不对") << path;
    EXPECT_EQ(read_file(call / "meta.json"), before) << path;
    EXPECT_FALSE(fs::exists(call / "meta.json.tmp")) << path;
  }
  // A call folder that cannot be created.
  make_file(dir.path() / "file", 1);
  EXPECT_TRUE(
      error_of(cache::save_call(dir.path() / "file" / "c", {})).starts_with("创建缓存目录失败："));
}

// The writer is killed after "meta.json.tmp" is written and before the
// rename: readers still find the old record, or none.
TEST(TemplateCacheCallsDeathTest, AWriterKilledBeforeTheRenameLeavesTheOldRecord) {
  for (bool had_record : {true, false}) {
    TempDir dir;
    auto call = dir.path() / "c";
    // The new output exists from the start, so only the missing rename can keep the new record
    // from being found.
    make_file(call / "new.mp4", 5);
    PortMap old_outputs = {{"t", Item::of_text("old")}};
    PortMap new_outputs = {{"v", local_media(v::Kind::video, call / "new.mp4")}};
    if (had_record) {
      ASSERT_TRUE(cache::save_call(call, old_outputs).ok());
    }
    std::string before = had_record ? read_file(call / "meta.json") : "";

    // The statement runs in a child process, so the hook that kills it is never set in the parent,
    // whose own save below goes through. SIGKILL cannot be caught, so no clean-up code runs. If
    // the hook were not called, _exit(0) would end the child normally and the expectation would
    // fail.
    EXPECT_EXIT(
        {
          cache::set_before_rename_hook([] { ::raise(SIGKILL); });
          (void)cache::save_call(call, new_outputs);
          ::_exit(0);
        },
        ::testing::KilledBySignal(SIGKILL), "");

    // Without an earlier record there must still be none: the temporary file alone does not make a
    // record.
    EXPECT_EQ(fs::exists(call / "meta.json"), had_record);
    if (had_record) {
      EXPECT_EQ(read_file(call / "meta.json"), before);
    }
    EXPECT_EQ(cache::load_call(call), had_record ? std::optional(old_outputs) : std::nullopt);
    // The left-over temporary record is whole but never read; the next save
    // goes through.
    EXPECT_TRUE(json::from_text<cache::Meta>(read_file(call / "meta.json.tmp")).ok());
    ASSERT_TRUE(cache::save_call(call, new_outputs).ok());
    EXPECT_EQ(cache::load_call(call), new_outputs);
  }
}

// ---- node records and file times ---------------------------------------------------

TEST(TemplateCacheNote, WritesTheRecordAndRefreshesFilesInsideTheCacheOnly) {
  TempDir dir;
  auto root = dir.path() / "templates";
  auto flow = cache::flow_root(root, "t");
  auto long_ago = Clock::now() - 400 * kDay;
  auto meta = cache::call_dir(flow, "k.1") / "meta.json";
  auto json_out = cache::local_path(flow, "k.1", "json");
  auto video = cache::local_path(flow, "k.1", "mp4");
  auto outside = dir.path() / "user" / "input.mp4";
  // As text this path begins with the cache root, but ".." leads out of it. A plain prefix
  // comparison would wrongly treat the file as part of the cache.
  auto sneaky = root / ".." / "user" / "sneaky.mp4";
  for (const auto& f : {meta, json_out, video, outside, dir.path() / "user" / "sneaky.mp4"})
    make_file(f, 2, long_ago);
  // Covers a file in the cache, one outside it within the same group, one that leaves through
  // "..", and one that does not exist.
  PortMap outputs = {{"a", Item::of_group({local_media(v::Kind::video, video),
                                           local_media(v::Kind::video, outside)})},
                     {"b", local_media(v::Kind::video, sneaky)},
                     {"c", local_media(v::Kind::video, root / "missing.mp4")}};

  // One second of slack, because file times may be coarser than the clock and could otherwise fall
  // slightly before the moment the call began.
  auto start = Clock::now() - std::chrono::seconds(1);
  ASSERT_TRUE(cache::note(root, "t", "node/1", "k.1", outputs).ok());
  // Neither meta.json nor the local JSON file is named in the outputs; they are refreshed because
  // they belong to the key. This keeps a reused call from being pruned by its old record time.
  for (const auto& f : {meta, json_out, video}) EXPECT_GT(mtime(f), start) << f;
  // Both files were given the same old time, so equality here and the next check together show
  // that neither was refreshed.
  EXPECT_EQ(mtime(outside), mtime(dir.path() / "user" / "sneaky.mp4"));
  EXPECT_LT(mtime(outside), start);
  // Refreshing must not create files: neither a missing output nor a local file the key never had.
  EXPECT_FALSE(fs::exists(root / "missing.mp4"));
  EXPECT_FALSE(fs::exists(cache::local_path(flow, "k.1", "html")));

  // Node and key are cleaned for the path, "node_1" and "k_1.json", while the record itself keeps
  // the original "k.1".
  auto record = cache::refs_dir(root, "t", "node/1") / "k_1.json";
  auto text = read_file(record);
  EXPECT_TRUE(text.starts_with(R"({"key":"k.1","at":)")) << text;
  auto entry = MUST(json::from_text<cache::Entry>(text));
  // Unlike meta.json, this record keeps the paths as they were passed in, including those outside
  // the cache.
  EXPECT_EQ(entry.outputs, outputs);
  EXPECT_GE(
      entry.at,
      static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::seconds>(start.time_since_epoch()).count()));

  // A new result of the node rewrites the record; another node's is its own.
  write_file(record, R"({"key":"k.1","at":5,"outputs":{}})");
  ASSERT_TRUE(cache::note(root, "t", "node/1", "k.1", {}).ok());
  ASSERT_TRUE(cache::note(root, "t", "node/2", "k.1", {}).ok());
  EXPECT_GT(MUST(json::from_text<cache::Entry>(read_file(record))).at, 5u);
  EXPECT_TRUE(fs::exists(cache::refs_dir(root, "t", "node/2") / "k_1.json"));

  // A refs folder that cannot be created.
  make_file(root / "refs" / "u", 1);
  EXPECT_TRUE(error_of(cache::note(root, "u", "n", "k", {})).starts_with("创建缓存目录失败："));
}

TEST(TemplateCacheTouch, SetsOnlyTheModificationTimeOfAnExistingFile) {
  TempDir dir;
  auto file = dir.path() / "f";
  // Sets both times 30 days back, so the access time has a known old value that must survive.
  make_file(file, 3, Clock::now() - 30 * kDay);
  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  jobs::touch(file);
  struct stat after {};
  ASSERT_EQ(::stat(file.c_str(), &after), 0);
  // The time should move forward by about 30 days; requiring more than 29, at 86400 seconds each,
  // leaves a day of margin.
  EXPECT_GT(after.st_mtim.tv_sec, before.st_mtim.tv_sec + 29 * 86400);
  EXPECT_EQ(after.st_atim.tv_sec, before.st_atim.tv_sec);
  EXPECT_EQ(after.st_size, 3);
  // Touching a missing file neither fails nor creates it, and a folder is accepted as an argument
  // too.
  jobs::touch(dir.path() / "missing");
  jobs::touch(dir.path());
  EXPECT_FALSE(fs::exists(dir.path() / "missing"));
}

// ---- listing --------------------------------------------------------------------------

TEST(TemplateCacheEntries, NewestFirstAndOnlyWithTheirFiles) {
  TempDir dir;
  auto root = dir.path();
  auto refs = cache::refs_dir(root, "t", "n");
  make_file(root / "kept.mp4", 1);
  // Writes records directly, because note stamps the current time and the order here needs chosen
  // times.
  auto record = [&](const std::string& key, std::uint64_t at, PortMap outputs) {
    write_file(refs / (cache::safe(key) + ".json"),
               json::to_text(cache::Entry{key, at, std::move(outputs)}));
  };
  record("old", 100, {{"t", Item::of_text("a")}});
  record("new", 300, {{"v", local_media(v::Kind::video, root / "kept.mp4")}});
  // The newest of the valid records, yet its file does not exist, so it must be left out rather
  // than come first.
  record("pruned", 400, {{"v", local_media(v::Kind::video, root / "gone.mp4")}});
  record("same-a", 200, {});
  write_file(refs / "broken.json", "{");
  // A record without a time is skipped, just like one that does not parse.
  write_file(refs / "no-at.json", R"({"key":"x","outputs":{}})");
  // The extension is matched by case: with its time of 999 this record would lead the list if it
  // were read.
  write_file(refs / "upper.JSON", R"({"key":"u","at":999,"outputs":{}})");
  // An unknown field does not spoil a record; this one is listed last with time 50.
  write_file(refs / "extra.json", R"({"key":"e","at":50,"outputs":{},"more":1})");

  auto got = cache::entries(root, "t", "n");
  std::vector<std::string> keys;
  for (const auto& e : got) keys.push_back(e.key);
  // Equal times keep the folder's order, so compare those as a set.
  ASSERT_EQ(keys.size(), 4u);
  EXPECT_EQ(keys[0], "new");
  EXPECT_EQ(keys[1], "same-a");
  EXPECT_EQ(keys[2], "old");
  EXPECT_EQ(keys[3], "e");
  EXPECT_EQ(got[0].outputs.at("v"), local_media(v::Kind::video, root / "kept.mp4"));
  EXPECT_TRUE(cache::entries(root, "t", "other").empty());
  EXPECT_TRUE(cache::entries(root / "missing", "t", "n").empty());
}

TEST(TemplateCacheUsage, CountsEachPartAndEverything) {
  TempDir dir;
  auto root = dir.path();
  make_file(root / "flows" / "a" / "calls" / "k" / "v.mp4", 100);
  make_file(root / "flows" / "a" / "calls" / "k" / "meta.json.tmp", 7);
  make_file(root / "flows" / "b" / "calls" / "k" / "meta.json", 10);
  make_file(root / "flows" / "a" / "local" / "k.mp4", 20);
  make_file(root / "flows" / "b" / "local" / "deep" / "k.jpg", 5);
  make_file(root / "assets" / "x.png", 1000);
  make_file(root / "refs" / "a" / "n" / "k.json", 3);
  make_file(root / "flows" / "stray-file", 1);
  fs::create_symlink(root / "assets" / "x.png", root / "flows" / "a" / "local" / "link.png");
  // Calls are 100 + 7 + 10 = 117, local files 20 + 5 = 25, assets 1000. The total adds the 3 bytes
  // of the refs record and the 1 byte of the stray file, which belong to no part: 1146. The link
  // adds nothing, although its target has 1000 bytes.
  EXPECT_EQ(cache::usage(root), (cache::Usage{1146, 117, 25, 1000}));
  EXPECT_EQ(cache::usage(root / "missing"), cache::Usage{});
  EXPECT_EQ(json::to_text(cache::Usage{1, 2, 3, 4}),
            R"({"bytes":1,"calls":2,"local":3,"assets":4})");
}

// ---- pruning -------------------------------------------------------------------------

TEST(TemplateCachePrune, RemovesWhatWasLastUsedBeforeTheCutoff) {
  TempDir dir;
  auto root = dir.path();
  // Taken once, so the file ages and the cutoff are measured from the same moment.
  auto now = Clock::now();
  auto old = now - 10 * kDay;
  auto hour_ago = now - std::chrono::hours(1);
  auto calls = root / "flows" / "t" / "calls";
  // Removed whole, by the time of its record.
  make_file(calls / "old" / "meta.json", 10, old);
  // Newer than the cutoff, but the record decides for the whole call folder, so this file goes
  // too.
  make_file(calls / "old" / "v.mp4", 100, hour_ago);
  // Used an hour ago: kept whole, also a file from a year ago.
  make_file(calls / "used" / "meta.json", 10, hour_ago);
  make_file(calls / "used" / "v.mp4", 1000, now - 365 * kDay);
  // Without a record: judged by the newest file, a left-over temporary record.
  make_file(calls / "tmp-old" / "meta.json.tmp", 7, old);
  // The newest file decides when there is no record, so this one also protects the older video
  // beside it.
  make_file(calls / "tmp-new" / "meta.json.tmp", 7, hour_ago);
  make_file(calls / "tmp-new" / "v.mp4", 7, old);
  // No regular file at all: removed, nothing counted.
  fs::create_directories(calls / "empty" / "sub");
  // Loose files one by one.
  make_file(root / "assets" / "a.png", 50, old);
  make_file(root / "assets" / "a.json", 5, hour_ago);
  make_file(root / "refs" / "t" / "n" / "k.json", 3, old);
  make_file(root / "refs" / "t" / "m" / "k.json", 3, hour_ago);
  make_file(root / "flows" / "t" / "local" / "k.mp4", 20, old);
  make_file(root / "flows" / "u" / "local" / "k.jpg", 2, old);
  fs::create_directories(root / "flows" / "v" / "calls");

  auto freed = cache::prune(root, now - kDay);
  ASSERT_TRUE(freed.ok()) << freed.error().chain();
  // The old call gives 10 + 100 = 110, the old temporary record 7, the asset 50, the refs record 3
  // and the two local files 20 and 2: 192 bytes in all.
  EXPECT_EQ(freed.value(), 110u + 7 + 50 + 3 + 20 + 2);

  struct Case {
    fs::path path;
    bool exists;
  };
  // Emptied folders are treated differently: a node's refs folder disappears with its last record,
  // while the local and calls folders of a flow stay.
  const Case cases[] = {
      {calls / "old", false},
      {calls / "used" / "v.mp4", true},
      {calls / "used" / "meta.json", true},
      {calls / "tmp-old", false},
      {calls / "tmp-new" / "v.mp4", true},
      {calls / "empty", false},
      {root / "assets" / "a.png", false},
      {root / "assets" / "a.json", true},
      {root / "refs" / "t" / "n", false},
      {root / "refs" / "t" / "m" / "k.json", true},
      {root / "flows" / "t" / "local", true},
      {root / "flows" / "t" / "local" / "k.mp4", false},
      {root / "flows" / "u" / "local", true},
      {root / "flows" / "v" / "calls", true},
  };
  for (const auto& c : cases) EXPECT_EQ(fs::exists(c.path), c.exists) << c.path;

  // Empty refs folders go; nothing else is left to free.
  fs::remove(root / "refs" / "t" / "m" / "k.json");
  EXPECT_EQ(cache::prune(root, now - kDay).value(), 0u);
  EXPECT_FALSE(fs::exists(root / "refs" / "t"));
  EXPECT_TRUE(fs::exists(root / "refs"));
  EXPECT_EQ(cache::prune(root / "missing", now).value(), 0u);
}

TEST(TemplateCachePrune, CutoffSaturates) {
  const auto now = Clock::now();
  const auto min = Clock::time_point::min();
  // The distance from the earliest time to now does not fit the clock's
  // signed ticks: it is taken in unsigned ticks.
  const auto day_ticks =
      static_cast<std::uint64_t>(std::chrono::duration_cast<Clock::duration>(kDay).count());
  // Unsigned subtraction wraps correctly here. With 64-bit ticks the earliest time is -2^63, so a
  // present of n ticks gives n + 2^63, beyond the signed range for any time after the epoch.
  const auto span = static_cast<std::uint64_t>(now.time_since_epoch().count()) -
                    static_cast<std::uint64_t>(min.time_since_epoch().count());
  // The division rounds down, and the remainder is what still lies between the earliest time and
  // the furthest reachable cutoff.
  const auto span_days = span / day_ticks;
  // now − span_days days, counted up from the earliest time (the days alone
  // are more ticks than the clock holds).
  const auto farthest = min + Clock::duration(static_cast<Clock::rep>(span % day_ticks));
  struct Case {
    const char* name;
    std::uint64_t days;
    Clock::time_point cutoff;
  };
  // If the span were 10 days and 3 ticks, 10 days would give the earliest time plus 3 ticks and 11
  // days the earliest time itself. 2^50 days exceed 64 bits already when turned into seconds,
  // about 2^66, so the count has to be bounded before it is multiplied.
  const Case cases[] = {
      {"0 days means one", 0, now - kDay},
      {"one day", 1, now - kDay},
      {"a week", 7, now - 7 * kDay},
      {"the most days that fit", span_days, farthest},
      {"one day more", span_days + 1, min},
      {"more days than seconds in a day fit", std::uint64_t{1} << 50, min},
      {"the largest count", std::numeric_limits<std::uint64_t>::max(), min},
  };
  for (const auto& c : cases) EXPECT_EQ(cache::prune_cutoff(now, c.days), c.cutoff) << c.name;
}

TEST(TemplateCachePrune, AFailedRemovalStopsWithItsText) {
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not stop the superuser";
  TempDir dir;
  auto assets = dir.path() / "assets";
  make_file(assets / "a.png", 5, Clock::now() - 10 * kDay);
  // Without write permission the folder can still be listed, so the old file is found, but its
  // entry cannot be removed.
  fs::permissions(assets, fs::perms::owner_read | fs::perms::owner_exec);
  auto freed = cache::prune(dir.path(), Clock::now());
  // Restored before the check, so the temporary folder can be cleaned up whatever the outcome.
  fs::permissions(assets, fs::perms::owner_all);
  EXPECT_EQ(error_of(freed), "清理缓存失败：Permission denied");
}

// ---- forgetting ------------------------------------------------------------------------

// A flow "t" with two nodes: n1 made keys a.1 and b, n2 made key a.1 too.
struct Flow {
  // The order of the members matters: root is built from dir, and flow from root.
  TempDir dir;
  fs::path root = dir.path();
  fs::path flow = cache::flow_root(root, "t");

  Flow() {
    // Key "c" gets files but no node record, so it shows what happens to results that no node
    // claims.
    for (const char* key : {"a.1", "b", "c"}) {
      make_file(cache::call_dir(flow, key) / "v.mp4", 1);
      make_file(cache::local_path(flow, key, "mp4"), 1);
    }
    MUST(cache::note(root, "t", "n1", "a.1", {}));
    MUST(cache::note(root, "t", "n1", "b", {}));
    MUST(cache::note(root, "t", "n2", "a.1", {}));
    // Neither this file nor the next yields a key, so they must not stop a forget or add to its
    // count.
    write_file(cache::refs_dir(root, "t", "n1") / "broken.json", "not json");
    write_file(cache::refs_dir(root, "t", "n1") / "nokey.json",
               R"({"key":"","at":1,"outputs":{}})");
    // Another template with a node of the same name; forgetting "t" must leave it alone.
    make_file(cache::refs_dir(root, "u", "n1") / "x.json", 1);
  }
  bool has_call(const char* key) const { return fs::exists(cache::call_dir(flow, key)); }
};

TEST(TemplateCacheForget, DropKeyRemovesTheCallAndItsLocalFiles) {
  TempDir dir;
  auto local = dir.path() / "local";
  // A local file belongs to the key when the key is followed by "." or "_". That takes abc.mp4,
  // abc_0.mp4 and abc.json, and leaves "abc" without an extension, "abcd.mp4" and "ab.mp4".
  for (const char* name : {"abc.mp4", "abc_0.mp4", "abc.json", "abcd.mp4", "abc", "ab.mp4"})
    make_file(local / name, 1);
  make_file(cache::call_dir(dir.path(), "abc") / "meta.json", 1);
  ASSERT_TRUE(cache::drop_key(dir.path(), "abc").ok());
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(local)) left.push_back(e.path().filename());
  // A folder is listed in no fixed order, so the names are sorted before they are compared.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"ab.mp4", "abc", "abcd.mp4"}));
  EXPECT_FALSE(fs::exists(cache::call_dir(dir.path(), "abc")));
  EXPECT_TRUE(cache::drop_key(dir.path() / "missing", "abc").ok());
  // A folder whose name matches is not removed as a file.
  make_file(local / "abc_1" / "x", 1);
  EXPECT_EQ(error_of(cache::drop_key(dir.path(), "abc")), "清理缓存失败：Is a directory");
}

TEST(TemplateCacheForget, OneKeyOneNodeOrTheWholeFlow) {
  {
    Flow f;
    EXPECT_EQ(cache::forget_key(f.root, "t", "n1", "zzz").value(), 0u);
    // The files of "c" exist, but node n3 has no record of it. Without a record nothing is removed
    // and the count is 0.
    EXPECT_EQ(cache::forget_key(f.root, "t", "n3", "c").value(), 0u);
    EXPECT_TRUE(f.has_call("c"));
    // The call folder is shared by both nodes and goes with the first forget; n2 keeps its record
    // of the key, although the files are gone.
    EXPECT_EQ(cache::forget_key(f.root, "t", "n1", "a.1").value(), 1u);
    EXPECT_FALSE(f.has_call("a.1"));
    EXPECT_FALSE(fs::exists(cache::local_path(f.flow, "a.1", "mp4")));
    EXPECT_FALSE(fs::exists(cache::refs_dir(f.root, "t", "n1") / "a_1.json"));
    EXPECT_TRUE(fs::exists(cache::refs_dir(f.root, "t", "n2") / "a_1.json"));
    EXPECT_TRUE(f.has_call("b"));
  }
  {
    Flow f;
    // Keys a.1 and b make 2. The two records without a usable key are not counted, but go with the
    // node's folder.
    EXPECT_EQ(cache::forget(f.root, "t", "n1").value(), 2u);
    EXPECT_FALSE(f.has_call("a.1"));
    EXPECT_FALSE(f.has_call("b"));
    EXPECT_TRUE(f.has_call("c"));
    EXPECT_FALSE(fs::exists(cache::refs_dir(f.root, "t", "n1")));
    EXPECT_TRUE(fs::exists(cache::refs_dir(f.root, "t", "n2")));
  }
  {
    Flow f;
    // a.1 is named by two records and counted twice.
    EXPECT_EQ(cache::forget(f.root, "t", std::nullopt).value(), 3u);
    EXPECT_FALSE(fs::exists(cache::refs_dir(f.root, "t")));
    EXPECT_FALSE(fs::exists(f.flow));
    EXPECT_TRUE(fs::exists(cache::refs_dir(f.root, "u", "n1")));
    EXPECT_EQ(cache::forget(f.root, "none", std::nullopt).value(), 0u);
  }
}

// ---- commands ---------------------------------------------------------------------------

// The cache below a temporary cache folder of the process.
const fs::path& cache_root() {
  // Static, so the folder lasts for the rest of the process and the set-up below runs once, on the
  // first call. It is declared before root, whose initialiser uses it.
  static TempDir dir;
  static fs::path root = [] {
    // Redirects the process's cache folder before any command asks for it; otherwise the commands
    // would work on the user's own cache.
    setenv("XDG_CACHE_HOME", dir.path().c_str(), 1);
    platform::set_app_id("app.kavro.desktop");
    return dir.path() / "app.kavro.desktop" / "templates";
  }();
  return root;
}

// Takes the same way as a call from a window: the name and JSON text go through dispatch, then the
// command runs to its end before this returns. The arguments must be valid for the command, since
// the checked call is taken out without looking for an error.
kavro_base::Result<json::Value> command(std::string name, std::string args = "{}") {
  platform::Invocation invocation;
  invocation.window = "main";
  invocation.command = std::move(name);
  invocation.args = std::move(args);
  auto call = dispatch::read_call(invocation);
  if (!call) return kavro_base::fail("unknown command");
  auto checked = call->release_value();
  return kavro_base::runtime::block_on(cache::run_command(std::move(checked)));
}

// Puts answers and refusals in one text form, so a single table can expect either; the "error: "
// prefix keeps them apart.
std::string answer_of(const kavro_base::Result<json::Value>& r) {
  return r.ok() ? json::write(r.value()) : "error: " + r.error().chain();
}

TEST(TemplateCacheCommands, AreInstalled) {
  cache::install_commands();
  std::vector<std::string> installed;
  // Collected in the order of the dispatch table, so the comparison below fixes the order of the
  // commands as well as their presence.
  for (const auto& c : dispatch::commands())
    if (c.implemented && std::string_view(c.name).starts_with("template_cache_"))
      installed.emplace_back(c.name);
  EXPECT_EQ(installed, (std::vector<std::string>{"template_cache_info", "template_cache_entries",
                                                 "template_cache_forget", "template_cache_prune",
                                                 "template_cache_clear"}));
}

TEST(TemplateCacheCommands, AnswersAndRefusalsWhileRunsAreActive) {
  const auto& root = cache_root();
  // Must hold before anything else runs: setup deletes this whole folder, and the commands work on
  // the one that cache::root() returns.
  ASSERT_EQ(cache::root().value(), root);
  std::vector<std::string> running;
  // The callback reads the local list by reference, so each case can change what is running
  // without installing it again. It must be removed before the list goes out of scope.
  cache::set_active_runs([&running] { return running; });
  auto setup = [&] {
    fs::remove_all(root);
    make_file(cache::call_dir(cache::flow_root(root, "t"), "k") / "v.mp4", 10);
    MUST(cache::note(root, "t", "n", "k", {{"x", Item::of_text("y")}}));
    // The one file older than a day; its 4 bytes are exactly what the prune case below expects to
    // free.
    make_file(root / "assets" / "old.png", 4, Clock::now() - 3 * kDay);
  };
  setup();
  const std::string busy_all = "error: 有创作流正在运行，结束后再清";
  const std::string busy_flow = "error: 创作流正在运行，结束后再清";
  struct Case {
    const char* name;
    std::vector<std::string> running;
    std::string command;
    std::string args;
    std::string answer;  // a prefix of the answer
  };
  // The cases share one cache and run in order. The refusals change nothing; the prune takes the
  // 4-byte asset, forgetting the flow takes its single record, and clear removes the rest, so the
  // last cases meet a missing cache. An answer is compared by its start, because sizes and times
  // vary.
  const Case cases[] = {
      {"info is never refused", {"t"}, "template_cache_info", "{}", R"({"bytes":)"},
      {"entries are never refused",
       {"t"},
       "template_cache_entries",
       R"({"template_id":"t","node":"n"})",
       R"([{"at":)"},
      {"entries of a node without records",
       {},
       "template_cache_entries",
       R"({"template_id":"t","node":"other"})",
       "[]"},
      {"prune while any run is active",
       {"other"},
       "template_cache_prune",
       R"({"days":0})",
       busy_all},
      {"clear while any run is active", {"other"}, "template_cache_clear", "{}", busy_all},
      {"forget while its flow runs",
       {"other", "t"},
       "template_cache_forget",
       R"({"template_id":"t","node":null,"key":null})",
       busy_flow},
      {"forget a key while its flow runs",
       {"t"},
       "template_cache_forget",
       R"({"template_id":"t","node":"n","key":"k"})",
       busy_flow},
      {"forget while another flow runs",
       {"other"},
       "template_cache_forget",
       R"({"template_id":"t","node":"n","key":"nothing"})",
       "0"},
      {"prune with 0 days is one day", {}, "template_cache_prune", R"({"days":0})", "4"},
      {"a key without a node forgets the flow",
       {},
       "template_cache_forget",
       R"({"template_id":"t","key":"k"})",
       "1"},
      {"clear", {}, "template_cache_clear", "{}", "null"},
      {"clear of a missing cache", {}, "template_cache_clear", "{}", "null"},
      {"prune of a missing cache",
       {},
       "template_cache_prune",
       R"({"days":18446744073709551615})",
       "0"},
      {"info of a missing cache",
       {},
       "template_cache_info",
       "{}",
       R"({"bytes":0,"calls":0,"local":0,"assets":0})"},
  };
  for (const auto& c : cases) {
    running = c.running;
    auto got = answer_of(command(c.command, c.args));
    EXPECT_TRUE(got.starts_with(c.answer)) << c.name << ": " << got;
  }
  // A node without a key forgets that node's results.
  running.clear();
  // The cases above end with the cache cleared, so the entry has to be built again.
  setup();
  EXPECT_EQ(answer_of(command("template_cache_forget", R"({"template_id":"t","node":"n"})")), "1");
  EXPECT_FALSE(fs::exists(cache::call_dir(cache::flow_root(root, "t"), "k")));
  // Removes the callback while the list it refers to still exists, so later calls cannot read a
  // dead variable.
  cache::set_active_runs({});
}

}  // namespace
}  // namespace kavro_desktop
