/*
 * Checks which local files the asset scope lets through, and how an encoded request path becomes a
 * file path. The first test builds a folder tree in a temporary home, admits one folder, and asks
 * about paths in and around it before admitting a single file. The scope is state behind free
 * functions, so what one call admits holds for later calls and the order of steps matters. The
 * second test touches no files and compares decoded paths, or nullopt for a refusal, with a table.
 */
#include <gtest/gtest.h>

#include "kavro_desktop/platform/platform.h"
#include "support.h"

namespace kavro_desktop {
namespace {

namespace fs = std::filesystem;

TEST(AssetScope, FoldersFilesAndLinksOut) {
  test::TempDir home;
  auto templates = home.path() / "cache" / "templates";
  test::write_file(templates / "t1" / "out.mp4", "v");
  test::write_file(home.path() / "cache" / "films" / "film.mp4", "f");
  test::write_file(home.path() / "Videos" / "mine.mp4", "m");
  // The link's own path lies under the admitted folder while its target lies in Videos, so a check
  // of the path's spelling alone would wrongly let it through.
  fs::create_symlink(home.path() / "Videos" / "mine.mp4", templates / "t1" / "link.mp4");
  platform::asset_scope_allow_directory(templates);

  struct Case {
    const char* name;
    fs::path file;
    bool allowed;
  };
  const Case cases[] = {
      {"file below the folder", templates / "t1" / "out.mp4", true},
      {"file not yet written below the folder", templates / "t2" / "later.png", true},
      {"sibling folder", home.path() / "cache" / "films" / "film.mp4", false},
      {"climbing out with ..", templates / ".." / "films" / "film.mp4", false},
      {"folder name as a prefix only", home.path() / "cache" / "templates-old" / "x.png", false},
      {"link inside leading outside", templates / "t1" / "link.mp4", false},
      {"user file before it is admitted", home.path() / "Videos" / "mine.mp4", false},
  };
  // The whole table must run before the single file is admitted, because its last row expects that
  // same file to be refused.
  for (const auto& c : cases) EXPECT_EQ(platform::asset_scope_allows(c.file), c.allowed) << c.name;

  // Admitting one file at run time widens the scope by that file alone.
  platform::asset_scope_allow_file(home.path() / "Videos" / "mine.mp4");
  EXPECT_TRUE(platform::asset_scope_allows(home.path() / "Videos" / "mine.mp4"));
  EXPECT_FALSE(platform::asset_scope_allows(home.path() / "Videos" / "other.mp4"));
}

TEST(AssetScope, PathToFile) {
  using namespace std::string_literals;
  struct Case {
    const char* name;
    std::string encoded;
    std::optional<fs::path> file;
  };
  // The s suffix on the raw NUL row keeps the bytes after the NUL. A plain literal would stop
  // there and become the valid path /home/u/a.mp4.
  const Case cases[] = {
      {"plain path", "/home/u/a.mp4", fs::path("/home/u/a.mp4")},
      {"escapes are decoded, plus stays", "/home/u/my%20film+1.mp4",
       fs::path("/home/u/my film+1.mp4")},
      {"UTF-8 escapes", "/home/u/%E5%BD%B1.mp4", fs::path("/home/u/\xE5\xBD\xB1.mp4")},
      {"escaped slash decodes to a slash", "/home%2Fu/a.mp4", fs::path("/home/u/a.mp4")},
      {"escaped NUL", "/home/u/a.mp4%00.html", std::nullopt},
      {"raw NUL", "/home/u/a.mp4\0.html"s, std::nullopt},
      {"escaped line feed", "/home/u/a%0A.mp4", std::nullopt},
      {"raw carriage return", "/home/u/a\r.mp4", std::nullopt},
      {"escaped DEL", "/home/u/a%7f.mp4", std::nullopt},
      {"bad escape", "/home/u/a%zz.mp4", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::asset_file_for(c.encoded), c.file) << c.name;
}

}  // namespace
}  // namespace kavro_desktop
