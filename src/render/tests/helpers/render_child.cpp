// A program that renders one long film from a clip and waits to be killed:
// tests kill it mid-encode to see what its ffmpeg child and its job folder do.
// Usage: render_child <ffmpeg> <clip file> <work folder>
#include <atomic>
#include <cstdio>

#include "kavro_render/lib.h"
#include "kavro_render/spec.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <ffmpeg> <clip> <work>\n", argv[0]);
    return 2;
  }
  kavro_render::spec::RenderSpec s;
  s.width = 1280;
  s.height = 720;
  kavro_render::spec::Clip c;
  c.url = argv[2];
  c.duration = 120;
  s.clips = {c};
  kavro_render::Env env;
  env.ffmpeg = argv[1];
  env.work = argv[3];
  env.fonts = env.sounds = env.music = env.films = env.work / "none";
  std::atomic<bool> cancel{false};
  auto r = kavro_render::render(s, env, cancel, [](std::string_view, float) {});
  return r.ok() ? 0 : 1;
}
