/*
 * Exercises the store that keeps a login record under the "auth" key of config.json in a given
 * folder. Each test works in its own temporary folder and calls get_auth, save_auth and
 * clear_auth, then looks at both the returned value and the exact bytes on disk. Together they
 * separate three states of the file: missing or corrupt reads as null, while unreadable is an
 * error for all three calls. Saving goes by way of config.json.tmp, which the tests use to force a
 * write failure and to check that nothing is left behind.
 */
#include "kavro_desktop/shell/auth.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "support.h"

namespace kavro_desktop {
namespace {

namespace json = kavro_base::json;
namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

json::Value parse(std::string_view text) {
  return MUST(json::parse(text));
}

// Masks out the file type and keeps the nine permission bits. If stat fails, the zeroed struct
// gives 0, which matches neither mode expected below.
int mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

TEST(AuthStore, FreshInstallThenSaveAndGetWithSortedKeys) {
  TempDir home;
  // Neither folder level exists yet, so the save below has to create both.
  auto dir = home.path() / "data" / "app";
  auto got = auth::get_auth(dir);
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(got.value().is_null());
  // Reading a fresh install must not leave a file behind.
  EXPECT_FALSE(fs::exists(dir / "config.json"));

  ASSERT_TRUE(
      auth::save_auth(dir, parse(R"({"token":"t1","user":{"z":1,"a":[{"y":2,"b":3}]}})")).ok());
  // Keys are sorted at every depth, even in objects inside an array: "user" was given as z, a and
  // comes out as a, z, and y, b as b, y. The file has two-space indents and no final newline.
  EXPECT_EQ(read_file(dir / "config.json"),
            "{\n  \"auth\": {\n    \"token\": \"t1\",\n    \"user\": {\n      \"a\": [\n        "
            "{\n          \"b\": 3,\n"
            "          \"y\": 2\n        }\n      ],\n      \"z\": 1\n    }\n  }\n}");
  EXPECT_EQ(json::write(auth::get_auth(dir).value()),
            R"({"token":"t1","user":{"a":[{"b":3,"y":2}],"z":1}})");
  // The record is the user's alone.
  EXPECT_EQ(mode_of(dir / "config.json"), 0600);
  EXPECT_EQ(mode_of(dir), 0700);
  EXPECT_FALSE(fs::exists(dir / "config.json.tmp"));
}

TEST(AuthStore, NullRecordAndClear) {
  TempDir home;
  auto dir = home.path();
  // A saved null is written as an explicit key, yet it reads back the same as no record. That is
  // why the clear after it finds nothing to remove.
  ASSERT_TRUE(auth::save_auth(dir, json::Value()).ok());
  EXPECT_EQ(read_file(dir / "config.json"), "{\n  \"auth\": null\n}");
  EXPECT_TRUE(auth::get_auth(dir).value().is_null());
  // Nothing stored: clear writes nothing.
  ASSERT_TRUE(auth::clear_auth(dir).ok());
  EXPECT_EQ(read_file(dir / "config.json"), "{\n  \"auth\": null\n}");

  ASSERT_TRUE(auth::save_auth(dir, parse(R"({"token":"x"})")).ok());
  ASSERT_TRUE(auth::clear_auth(dir).ok());
  // Clearing a real record removes the key itself instead of setting it to null.
  EXPECT_EQ(read_file(dir / "config.json"), "{}");
}

TEST(AuthStore, ExtraKeysAreDroppedOnTheNextWrite) {
  TempDir home;
  write_file(home.path() / "config.json", R"({"theme":"dark","auth":{"token":"a"}})");
  EXPECT_EQ(json::write(auth::get_auth(home.path()).value()), R"({"token":"a"})");
  ASSERT_TRUE(auth::save_auth(home.path(), parse(R"({"token":"b"})")).ok());
  EXPECT_EQ(read_file(home.path() / "config.json"),
            "{\n  \"auth\": {\n    \"token\": \"b\"\n  }\n}");
}

TEST(AuthStore, CorruptFileReadsAsEmptyWithAWarningUntilReplaced) {
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"not JSON", "{\"auth\": "},
      {"wrong shape", "[1, 2, 3]"},
      {"auth given twice", R"({"auth":1,"auth":2})"},
  };
  for (const auto& c : cases) {
    TempDir home;
    write_file(home.path() / "config.json", c.text);
    // The warning goes to standard output, so capture has to start before the call and be
    // collected before the checks.
    testing::internal::CaptureStdout();
    auto got = auth::get_auth(home.path());
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(got.ok()) << c.name;
    EXPECT_TRUE(got.value().is_null()) << c.name;
    EXPECT_NE(out.find("[warn] [auth] config.json 无法解析，按空处理："), std::string::npos)
        << c.name << out;
    // Reading must leave the corrupt text as it was; only the save further down may replace it.
    EXPECT_EQ(read_file(home.path() / "config.json"), c.text) << c.name;
    testing::internal::CaptureStdout();
    ASSERT_TRUE(auth::clear_auth(home.path()).ok()) << c.name;
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(read_file(home.path() / "config.json"), c.text)
        << c.name << ": clear leaves the bad file";
    testing::internal::CaptureStdout();
    ASSERT_TRUE(auth::save_auth(home.path(), parse(R"({"token":"n"})")).ok()) << c.name;
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(json::write(auth::get_auth(home.path()).value()), R"({"token":"n"})") << c.name;
  }
}

TEST(AuthStore, UnreadableFileFailsEveryCommand) {
  TempDir home;
  // A folder under the file's name exists but cannot be read as a file, which sets this case apart
  // from a missing or corrupt one. Save and clear fail with the reading message too, since they
  // read before they write.
  fs::create_directories(home.path() / "config.json");
  auto get = auth::get_auth(home.path());
  auto save = auth::save_auth(home.path(), parse("{}"));
  auto clear = auth::clear_auth(home.path());
  ASSERT_FALSE(get.ok());
  ASSERT_FALSE(save.ok());
  ASSERT_FALSE(clear.ok());
  // rfind with position 0 can match only at the start, so a result of 0 means the chain begins
  // with this prefix.
  for (const auto* e : {&get.error(), &save.error(), &clear.error()})
    EXPECT_EQ(e->chain().rfind("读取配置失败：", 0), 0u) << e->chain();
}

TEST(AuthStore, WriteFailuresNameTheirStep) {
  TempDir home;
  // Reading finds nothing there, but the folder cannot be made: a link that
  // leads nowhere stands in its way.
  fs::create_symlink(home.path() / "missing" / "target", home.path() / "dangling");
  auto folder = auth::save_auth(home.path() / "dangling" / "sub", parse("{}"));
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error().chain().rfind("创建配置目录失败：", 0), 0u) << folder.error().chain();

  // A folder under the temporary name blocks the write, while config.json itself is simply missing
  // and reads as empty.
  fs::create_directories(home.path() / "config.json.tmp");
  auto tmp = auth::save_auth(home.path(), parse("{}"));
  ASSERT_FALSE(tmp.ok());
  EXPECT_EQ(tmp.error().chain().rfind("写入配置失败：", 0), 0u) << tmp.error().chain();
}

TEST(AuthStore, ConcurrentSavesNeverMixTheirFiles) {
  TempDir home;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        // Each thread writes its own letter and length, from 2000 characters for thread 0 to 2700
        // for thread 7. A short text written over a longer one would leave a tail that no longer
        // parses, and get_auth would then give null instead of an object.
        std::string token(2000 + t * 100, static_cast<char>('a' + t));
        ASSERT_TRUE(
            auth::save_auth(home.path(), json::Value::object({{"token", token}, {"n", i}})).ok());
        auto got = auth::get_auth(home.path());
        ASSERT_TRUE(got.ok());
        ASSERT_TRUE(got.value().is_object());
      }
    });
  for (auto& th : threads) th.join();
  auto last = auth::get_auth(home.path()).value();
  ASSERT_TRUE(last.is_object());
  // Whichever thread saves last, its final save has i = 24, so the file must end with that number
  // although the winning token is unknown.
  EXPECT_EQ(last["n"].as_u64(), 24u);
}

}  // namespace
}  // namespace kavro_desktop
