#include "kavro_desktop/platform/video_sink.h"

#include <gst/gst.h>

#include <cstdlib>

namespace kavro_desktop::platform::video_sink {

bool plain_when_gl_missing() {
  constexpr const char* VARIABLE = "WEBKIT_GST_DISABLE_GL_SINK";
  if (std::getenv(VARIABLE) != nullptr) return false;
  if (!gst_init_check(nullptr, nullptr, nullptr)) return false;
  // The GL sink bin comes with the rest of the GL elements WebKit looks for.
  if (GstPluginFeature* gl = gst_registry_lookup_feature(gst_registry_get(), "glsinkbin")) {
    gst_object_unref(gl);
    return false;
  }
  ::setenv(VARIABLE, "1", 1);
  return true;
}

}  // namespace kavro_desktop::platform::video_sink
