// The front end's still frame in the program's own web view, under the
// program's content policy: a service page in a sandboxed frame with an
// opaque origin draws its #stage into a PNG (with the image library the
// front end puts into the frame), and its script can reach neither the page
// around it nor the bridge.
#include <gtest/gtest.h>

#include <mutex>

#include "kavro_base/crypto.h"
#include "kavro_base/json.h"
#include "kavro_desktop/shell/config.h"
#include "support.h"

namespace kavro_desktop {
namespace {

namespace json = kavro_base::json;
namespace fs = std::filesystem;

const fs::path kFrontend = fs::path(KAVRO_SOURCE_DIR) / "frontend";

// The stage is red only while the frame's script can reach neither the
// parent page nor a bridge; the timeline moves the green box to where it is
// sought; the yellow corner is an "assets/" image handed in by the parent.
constexpr const char* kStill = R"(<!doctype html><html><head><style>
html, body { margin: 0; }
#stage { position: relative; width: 64px; height: 36px; background: #000; overflow: hidden; }
#box { position: absolute; left: 0; top: 0; width: 10px; height: 10px; background: #0f0; }
#dot { position: absolute; right: 0; top: 0; width: 8px; height: 8px; }
</style></head><body><div id="stage"><div id="box"></div><img id="dot" src="assets/dot.svg"></div>
<script>
var sealed = typeof window.__KAVRO__ === "undefined";
try { sealed = sealed && !window.parent.document.body; } catch (e) {}
try { sealed = sealed && !window.parent.__KAVRO__; } catch (e) {}
if (sealed) document.getElementById("stage").style.background = "#f00";
window.__timeline = {
  duration: function () { return 2; },
  seek: function (t) { document.getElementById("box").style.left = Math.round(t * 20) + "px"; }
};
</script></body></html>)";

// The parent: the same frame document and messages as the front end's still
// renderer; the outcome goes to the "report" command.
constexpr const char* kParent = R"(<!doctype html><html><body><script>
const inline = (code) => "<script>" + code.replace(/<\/(script)/gi, "<\\/$1") + "</" + "script>";
const frame = document.createElement("iframe");
frame.setAttribute("sandbox", "allow-scripts");
frame.style.cssText = "position:fixed;top:0;left:-1064px;width:64px;height:36px;border:0;";
const nonce = "n-1";
const dot = "data:image/svg+xml;base64," + btoa('<svg xmlns="http://www.w3.org/2000/svg" width="8" height="8"><rect width="8" height="8" fill="#ff0"/></svg>');
const report = (r) => window.__KAVRO__.invoke("report", r);
// What happened, reported when no answer came.
const seen = [];
addEventListener("error", (e) => seen.push("error " + e.message));
document.addEventListener("securitypolicyviolation", (e) => seen.push("csp " + e.violatedDirective + " " + e.blockedURI));
setTimeout(() => report({ type: "timeout", seen }), 90000);
addEventListener("message", (e) => {
  seen.push("message " + JSON.stringify(e.data).slice(0, 80));
  if (e.source !== frame.contentWindow || e.data.nonce !== nonce) return;
  if (e.data.type === "need-assets") frame.contentWindow.postMessage({ type: "assets", nonce, urls: { "dot.svg": dot } }, "*");
  else report({ type: e.data.type, png: e.data.png || null, error: e.data.error || null });
});
frame.addEventListener("load", () => {
  seen.push("load");
  frame.contentWindow.postMessage({ type: "start", nonce, width: 64, height: 36, timelineMs: 30000 }, "*");
});
frame.srcdoc = @PAGE@ + "\n" + inline(@LIBRARY@) + "\n" + inline(@AGENT@);
document.body.appendChild(frame);
</script></body></html>)";

// `text` with the placeholder `name` replaced by a script literal of `value`.
std::string with_literal(std::string text, std::string_view name, const std::string& value) {
  std::string literal = json::write(json::Value(value));
  // Inside the parent's script element no "</" may appear.
  for (auto at = literal.find("</"); at != std::string::npos; at = literal.find("</", at + 3))
    literal.replace(at, 2, "<\\/");
  text.replace(text.find(name), name.size(), literal);
  return text;
}

TEST(StillFrame, CapturesTheStageOfASealedFrameUnderTheProgramsPolicy) {
  fs::path library = kFrontend / "node_modules/html-to-image/dist/html-to-image.js";
  ASSERT_TRUE(fs::exists(library)) << library << " is missing: run npm ci in frontend/";
  std::string page = kParent;
  page = with_literal(page, "@PAGE@", kStill);
  page = with_literal(page, "@LIBRARY@", test::read_file(library));
  page = with_literal(page, "@AGENT@", test::read_file(kFrontend / "src/lib/stillFrame.js"));

  test::TempDir home;
  setenv("XDG_DATA_HOME", (home.path() / "data").c_str(), 1);
  setenv("XDG_CACHE_HOME", (home.path() / "cache").c_str(), 1);
  fs::path data = home.path() / "data" / "app.kavro.desktop";
  test::install_page(data, page);

  std::mutex mutex;
  std::string answer;
  platform::Builder builder;
  builder.command_handler = [&](platform::Invocation call, platform::Responder responder) {
    if (call.command != "report") return responder.reject("unknown");
    {
      std::lock_guard lock(mutex);
      answer = call.args;
    }
    responder.resolve("null");
    platform::exit_now(0);
  };
  test::serve_frontend(builder, data, config::content_security_policy());
  ASSERT_TRUE(platform::build(test::bridge_app(), std::move(builder)).ok());
  platform::post_to_main_after(std::chrono::seconds(120), [] { platform::exit_now(3); });
  ASSERT_EQ(platform::run(), 0) << "the page never reported";

  auto r = MUST(json::parse(answer));
  ASSERT_EQ(*r["type"].as_string(), "done") << answer;
  const std::string& url = *r["png"].as_string();
  const std::string prefix = "data:image/png;base64,";
  ASSERT_EQ(url.rfind(prefix, 0), 0u);
  fs::path png = home.path() / "still.png";
  test::write_file(png, MUST(kavro_base::crypto::base64_decode(url.substr(prefix.size()))));
  EXPECT_EQ(test::image_size(png), "64x36");
  EXPECT_EQ(test::pixel_at(png, 5, 30), "srgba(255,0,0,1)");   // sealed
  EXPECT_EQ(test::pixel_at(png, 44, 5), "srgba(0,255,0,1)");   // the box at the timeline's end
  EXPECT_EQ(test::pixel_at(png, 60, 3), "srgba(255,255,0,1)");  // the handed-in image
}

}  // namespace
}  // namespace kavro_desktop
