/*
 * Tests the search for GStreamer's GL plugin on made-up folders, then compares it with the
 * registry of the GStreamer on this machine. `plugin_folders` turns environment variables into the
 * list that `gl_plugin_in` searches, and `ScopedEnv` keeps changes to those variables within one
 * test.
 */
#include "kavro_desktop/platform/video_sink.h"

#include <gst/gst.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support.h"

namespace kavro_desktop {
namespace {

namespace sink = platform::video_sink;
using test::TempDir;
using test::write_file;

// Sets an environment variable for one scope and puts back what was there.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // Copied before the variable is overwritten, as the old pointer may not survive that. An unset
    // variable leaves `old_` empty and is unset again later.
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value, 1);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  // Not a copy: the name has to outlive the object, as a literal does.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(VideoSink, TheGlPluginIsFoundInAnyPluginFolder) {
  TempDir dir;
  const auto empty = dir.path() / "empty";
  const auto with_gl = dir.path() / "with-gl";
  std::filesystem::create_directories(empty);
  write_file(with_gl / "libgstopengl.so", "");
  write_file(dir.path() / "a-file", "");
  struct Case {
    const char* name;
    std::vector<std::filesystem::path> folders;
    bool found;
  };
  // Missing folders and plain files count as "not here", and the search goes on past them.
  const Case cases[] = {
      {"no folders", {}, false},
      {"a folder without it", {empty}, false},
      {"a folder that does not exist", {dir.path() / "missing"}, false},
      {"a file where a folder should be", {dir.path() / "a-file"}, false},
      {"the last of several folders", {empty, dir.path() / "missing", with_gl}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(sink::gl_plugin_in(c.folders), c.found) << c.name;
}

// The folders read off the environment lead to the answer GStreamer itself
// gives when it has built its plugin list.
TEST(VideoSink, AgreesWithGStreamersOwnPluginList) {
  ASSERT_TRUE(gst_init_check(nullptr, nullptr, nullptr));
  GstPluginFeature* gl = gst_registry_lookup_feature(gst_registry_get(), "glsinkbin");
  const bool gstreamer_has_it = gl != nullptr;
  // The lookup hands over a reference, so the answer is noted first and the reference given back.
  if (gl) gst_object_unref(gl);
  EXPECT_EQ(sink::gl_plugin_in(sink::plugin_folders()), gstreamer_has_it);
}

TEST(VideoSink, PluginFoldersFollowGStreamersVariables) {
  ScopedEnv system("GST_PLUGIN_SYSTEM_PATH_1_0", "/sys-a:/sys-b");
  ScopedEnv extra("GST_PLUGIN_PATH", "/extra::/more");
  // The extra folders come before the system ones, and the empty piece in "/extra::/more" is
  // dropped.
  const std::vector<std::filesystem::path> expected = {"/extra", "/more", "/sys-a", "/sys-b"};
  EXPECT_EQ(sink::plugin_folders(), expected);
}

}  // namespace
}  // namespace kavro_desktop
