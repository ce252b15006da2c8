// Shader transitions: the embedded table of transitions drawn with WebGL.
#pragma once

#include <string>
#include <vector>

#include "kavro_base/json.h"

namespace kavro_render::gl {

struct GlTransition {
  std::string id;                  // "gl:" followed by the transition's name
  std::string glsl;                // defines `transition(vec2 uv)`
  kavro_base::json::Value params;  // default parameter values
  kavro_base::json::Value types;   // parameter name -> uniform type
};

// Every shader transition, in table order; built on first use.
const std::vector<GlTransition>& ALL();

}  // namespace kavro_render::gl
