#include "kavro_render/gl.h"

#include <string_view>

#include "kavro_base/log.h"

namespace kavro_embedded {
std::string_view gl_transitions_json();
}

namespace kavro_render::gl {

namespace json = kavro_base::json;

const std::vector<GlTransition>& ALL() {
  static const std::vector<GlTransition> all = [] {
    auto text = kavro_embedded::gl_transitions_json();
    auto parsed = json::parse(text);
    if (!parsed.ok() || !parsed->is_array())
      kavro_base::detail::must_failed("gl::ALL", "gl-transitions.json");
    std::vector<GlTransition> out;
    for (const auto& e : *parsed->as_array()) {
      GlTransition t;
      const auto* name = e["name"].as_string();
      t.id = "gl:" + (name ? *name : std::string());
      const auto* glsl = e["glsl"].as_string();
      t.glsl = glsl ? *glsl : std::string();
      t.params = e["defaultParams"];
      t.types = e["paramsTypes"];
      out.push_back(std::move(t));
    }
    return out;
  }();
  return all;
}

}  // namespace kavro_render::gl
