// Raw request bodies: what stays in memory, what goes to a temporary file,
// and that the temporary file is gone after every outcome of a save.
#include <gtest/gtest.h>

#include "kavro_desktop/platform/platform.h"
#include "platform/internal.h"
#include "support.h"

namespace kavro_desktop {
namespace {

namespace fs = std::filesystem;
using platform::RawBody;
using platform::detail::BodyWriter;
using test::TempDir;

class RawBodyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::use_home(home.path());
    platform::set_app_id("app.kavro.desktop");
  }
  fs::path bodies() const { return home.path() / "cache" / "app.kavro.desktop" / "bridge-bodies"; }
  std::size_t files_waiting() const {
    std::error_code ec;
    std::size_t n = 0;
    for (fs::directory_iterator it(bodies(), ec), end; !ec && it != end; it.increment(ec)) ++n;
    return n;
  }
  // A body written in pieces through a writer that keeps `limit` bytes in memory.
  static RawBody written(std::size_t limit, const std::vector<std::string>& pieces) {
    BodyWriter writer(limit);
    for (const auto& p : pieces) EXPECT_TRUE(writer.append(p.data(), p.size()).ok());
    return MUST(writer.finish());
  }
  TempDir home;
};

TEST_F(RawBodyTest, SmallBodiesStayInMemoryLargeOnesGoToAFile) {
  struct Case {
    const char* name;
    std::size_t limit;
    std::vector<std::string> pieces;
    bool in_file;
  };
  const Case cases[] = {
      {"empty", 8, {}, false},
      {"exactly the limit", 8, {"abcd", "efgh"}, false},
      {"one byte over, in the second piece", 8, {"abcd", "efghi"}, true},
      {"first piece over", 4, {std::string("\0\1\2\3\4\5", 6), "z"}, true},
  };
  for (const auto& c : cases) {
    std::string all;
    for (const auto& p : c.pieces) all += p;
    {
      RawBody body = written(c.limit, c.pieces);
      EXPECT_EQ(body.size(), all.size()) << c.name;
      EXPECT_EQ(body.file() != nullptr, c.in_file) << c.name;
      EXPECT_EQ(body.bytes() != nullptr, !c.in_file) << c.name;
      EXPECT_EQ(MUST(body.read_all()), all) << c.name;
      RawBody copy = body;  // copies share the file
    }
    EXPECT_EQ(files_waiting(), 0u) << c.name << ": the temporary file outlived the body";
  }
  // A writer dropped before its end leaves nothing behind.
  {
    BodyWriter writer(2);
    ASSERT_TRUE(writer.append("abcdef", 6).ok());
    EXPECT_EQ(files_waiting(), 1u);
  }
  EXPECT_EQ(files_waiting(), 0u);
}

TEST_F(RawBodyTest, SaveMovesTheBodyAndLeavesNoTemporaryFile) {
  const std::string film(300, 'f');
  struct Case {
    const char* name;
    std::size_t limit;      // 0: the body goes to a file
    bool existing;          // a file is already at the destination
    bool missing_folder;    // the destination's folder does not exist
  };
  const Case cases[] = {
      {"file body, new name", 0, false, false},
      {"file body replaces a file", 0, true, false},
      {"memory body, new name", 1024, false, false},
      {"memory body replaces a file", 1024, true, false},
      {"file body, no such folder", 0, false, true},
      {"memory body, no such folder", 1024, false, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    fs::path dest = home.path() / (c.missing_folder ? "gone" : "out") / ("film-" + std::to_string(n++) + ".mp4");
    if (!c.missing_folder) fs::create_directories(dest.parent_path());
    if (c.existing) test::write_file(dest, "an older film");
    {
      RawBody body = written(c.limit, {film.substr(0, 100), film.substr(100)});
      auto saved = body.save_to(dest);
      EXPECT_EQ(saved.ok(), !c.missing_folder) << c.name;
      if (saved.ok()) {
        EXPECT_EQ(test::read_file(dest), film) << c.name;
        EXPECT_EQ(fs::status(dest).permissions() & fs::perms::owner_read, fs::perms::owner_read);
      } else {
        EXPECT_FALSE(saved.error().chain().empty()) << c.name;
        EXPECT_FALSE(fs::exists(dest)) << c.name;
      }
    }
    EXPECT_EQ(files_waiting(), 0u) << c.name;
    if (!c.missing_folder) {
      EXPECT_EQ(test::read_file(dest), film) << c.name << ": the saved file went with the body";
    }
  }
}

}  // namespace
}  // namespace kavro_desktop
