#include "kavro_desktop/shell/config.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

namespace kavro_embedded {
std::string_view platform_bridge_js();
}

namespace kavro_desktop {
namespace {

TEST(Config, DefaultIconAndPackageInformation) {
  auto c = MUST(config::build_app_context({}));
  ASSERT_EQ(c.icon.width, 512);
  ASSERT_EQ(c.icon.height, 512);
  ASSERT_EQ(c.icon.rgba.size(), 1048576u);
  auto pixel = [&](int x, int y) {
    auto at = c.icon.rgba.substr((static_cast<std::size_t>(y) * 512 + x) * 4, 4);
    char text[16];
    std::snprintf(text, sizeof text, "%02x%02x%02x%02x", static_cast<unsigned char>(at[0]),
                  static_cast<unsigned char>(at[1]), static_cast<unsigned char>(at[2]),
                  static_cast<unsigned char>(at[3]));
    return std::string(text);
  };
  // Transparent outside the rounded square, a white letter on an opaque
  // blue-to-violet ground (straight, not premultiplied, colours).
  EXPECT_EQ(pixel(2, 2).substr(6), "00");
  EXPECT_EQ(pixel(180, 256), "ffffffff");
  std::string blue = pixel(60, 60), violet = pixel(450, 450);
  EXPECT_EQ(blue.substr(6), "ff");
  EXPECT_EQ(violet.substr(6), "ff");
  EXPECT_LT(blue.substr(0, 2), "40") << blue;      // little red near the top left
  EXPECT_GT(violet.substr(0, 2), "60") << violet;  // more near the bottom right
  EXPECT_GT(blue.substr(4, 2), "d0") << blue;      // blue throughout
  EXPECT_GT(violet.substr(4, 2), "d0") << violet;

  EXPECT_EQ(c.package.name, "Wendrop起号助手");
  EXPECT_EQ(c.package.version, (frontend::Version{0, 1, 70}));
  EXPECT_EQ(c.package.description, "Kavro桌面客户端");
  EXPECT_EQ(c.package.crate_name, "kavro-desktop");
  EXPECT_EQ(c.icon_files, (std::vector<std::string>{"icons/icon.icns"}));
}

// Every module operation that the page's bridge script calls is granted to
// the main window, and nothing past them: a missing grant breaks the feature
// in the real program only, where the permission check runs.
TEST(Config, BridgeModuleOperationsArePermitted) {
  auto c = MUST(config::build_app_context({}));
  std::string script(kavro_embedded::platform_bridge_js());
  static const std::regex kCall(R"re(module\(\s*"([a-z_]+)",\s*"([a-z_]+)")re");
  int calls = 0;
  for (std::sregex_iterator it(script.begin(), script.end(), kCall), end; it != end; ++it, ++calls)
    EXPECT_TRUE(config::permitted(c, (*it)[1].str(), (*it)[2].str()))
        << (*it)[1].str() << "." << (*it)[2].str();
  EXPECT_GE(calls, 16);
  EXPECT_FALSE(config::permitted(c, "http", "fetch_all"));
  EXPECT_FALSE(config::permitted(c, "window", "destroy"));
}

}  // namespace
}  // namespace kavro_desktop
