/*
 * Turns a shader transition into a short film by drawing it on an HTML page and photographing that
 * page frame by frame. The transitions come from an embedded JSON list that is parsed once and
 * then shared by lookups. For a boundary, the two picture sequences are read from the folder's
 * assets, inlined as base64 images and put into a page template together with the shader and its
 * parameters. That page is written to the folder as index.html, which must happen before
 * mg::capture_film opens the folder and feeds its frames to ffmpeg.
 */
#include "kavro_render/gl.h"

#include <fmt/format.h>

#include <string_view>

#include "kavro_base/crypto.h"
#include "kavro_base/log.h"
#include "kavro_render/mg/mod.h"

namespace kavro_embedded {
std::string_view gl_transitions_json();
std::string_view gl_page_html();
}  // namespace kavro_embedded

namespace kavro_render::gl {

namespace fs = std::filesystem;
namespace json = kavro_base::json;
using kavro_base::Error;
using kavro_base::Result;

namespace {

// Replaces the first `what` in `text`, searching from `from`; the position
// after the replacement.
std::size_t replace_once(std::string& text, std::string_view what, std::string_view with,
                         std::size_t from = 0) {
  const auto at = text.find(what, from);
  if (at == std::string::npos) return from;
  text.replace(at, what.size(), with);
  return at + with.size();
}

}  // namespace

// Built on the first call and kept for the life of the process, so the pointers that find() hands
// out stay valid.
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
      // An entry without a string name still gets the bare id "gl:", and one without a shader gets
      // empty text.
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

const GlTransition* find(std::string_view id) {
  for (const auto& t : ALL())
    if (t.id == id) return &t;
  return nullptr;
}

std::string page(const GlTransition& t, std::uint32_t width, std::uint32_t height,
                 std::uint32_t fps, std::uint64_t frames, std::string_view images) {
  json::Value d = json::Value::object();
  d["fps"] = json::Value(fps);
  d["frames"] = json::Value(frames);
  d["glsl"] = json::Value(t.glsl);
  d["params"] = t.params;
  d["types"] = t.types;
  // A "</script>" in the shader becomes "<\/script>". JSON reads "\/" as a plain slash, so the
  // page gets the same shader text back.
  std::string data = json::write(d);
  // Nothing inside the data may end the page's script element.
  for (auto at = data.find("</"); at != std::string::npos; at = data.find("</", at + 3))
    data.replace(at, 2, "<\\/");
  std::string html(kavro_embedded::gl_page_html());
  const std::string w = std::to_string(width), h = std::to_string(height);
  // Searching from the start each time still ends, because a decimal number can't contain the
  // placeholder.
  for (auto at = html.find("__W__"); at != std::string::npos; at = html.find("__W__"))
    html.replace(at, 5, w);
  for (auto at = html.find("__H__"); at != std::string::npos; at = html.find("__H__"))
    html.replace(at, 5, h);
  // The data goes in before the images, so no search runs through them.
  replace_once(html, "__D__", data);
  replace_once(html, "__IMAGES__", images);
  return html;
}

Result<fs::path> render_boundary(mg::Browser& browser, const GlTransition& t,
                                 const fs::path& folder, const fs::path& ffmpeg,
                                 std::uint32_t width, std::uint32_t height, std::uint32_t fps,
                                 std::uint64_t frames, const std::atomic<bool>& cancel) {
  std::string images;
  for (std::uint64_t i = 0; i < frames; ++i) {
    for (const char* side : {"from", "to"}) {
      // Frame 7 needs from_007.jpg and to_007.jpg. The page receives the images in pairs: from 0,
      // to 0, from 1, to 1 and so on.
      const auto name = fmt::format("{}_{:03}.jpg", side, i);
      auto bytes = mg::read_file(folder / "assets" / name);
      if (!bytes.ok()) return bytes.release_error().context(fmt::format("缺转场画面 {}", name));
      images += "<img src=\"data:image/jpeg;base64,";
      images += kavro_base::crypto::base64_encode(*bytes);
      images += "\">";
    }
  }
  const auto html = page(t, width, height, fps, frames, images);
  TRY(mg::write_file(folder / "index.html", html));
  // Appending to the path puts the film beside the folder, so "job/a" gives "job/a.mp4".
  fs::path film = folder;
  film += ".mp4";
  // The page has no video assets, so the ready script gets an empty list and seeks are not polled
  // for completion.
  auto r = mg::capture_film(browser, folder, mg::ready_js({}, fps), width, height, fps, frames,
                            false, ffmpeg, film, cancel, {});
  if (!r.ok()) return r.release_error().context(fmt::format("{} 渲染失败", t.id));
  return film;
}

}  // namespace kavro_render::gl
