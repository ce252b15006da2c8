// The command bridge between a page and native code, in this process: a test
// page from a hot-updated version folder calls test commands that answer from
// worker threads, sends and receives large payloads, and receives events and
// channel messages.
#include <gtest/gtest.h>
#include <httplib.h>

#include <asio/post.hpp>
#include <atomic>
#include <mutex>
#include <utility>

#include "kavro_base/json.h"
#include "kavro_base/runtime.h"
#include "kavro_desktop/platform/platform.h"
#include "kavro_desktop/shell/frontend.h"
#include "platform/internal.h"
#include "support.h"

namespace kavro_desktop {
namespace {

namespace json = kavro_base::json;
namespace fs = std::filesystem;
using test::TempDir;

// The page runs its checks one after another, gathers the results in "out" and sends them with the
// "report" command; a thrown exception is stored there too, so a report still goes out. PORT is
// replaced with the frame server's port before the page is written. wait() polls up to 600 times
// at 50 ms, about 30 seconds. The ipcRequests() calls before and after a step give the number of
// bridge scheme requests it caused; this works only because the counting calls are short and add
// no such request themselves.
constexpr const char* kPage =
    R"(<!doctype html><html><body><iframe id="f" src="about:blank"></iframe>
<iframe src="http://127.0.0.1:PORT/frame" onload="window.frameLoaded = true"></iframe><script>
const K = window.__KAVRO__;
const wait = async (test) => { for (let i = 0; i < 600 && !test(); i++) await new Promise((r) => setTimeout(r, 50)); return test(); };
(async () => {
  const out = {};
  try {
    // A frame of another origin loads (before the navigation below, which
    // would cancel its load).
    out.frame_loaded = await wait(() => window.frameLoaded);
    // The top frame never leaves its origin: the other address's answer does
    // not replace the page.
    location.href = "http://127.0.0.1:PORT/elsewhere";
    await new Promise((r) => setTimeout(r, 700));
    out.stayed = location.href;

    // Hundreds of calls in flight at once, answered from worker threads in any order.
    const calls = [];
    for (let i = 0; i < 600; i++) calls.push(K.invoke("echo", { i, s: "第" + i }));
    const answers = await Promise.all(calls);
    out.concurrent = answers.filter((a, i) => a.i === i && a.s === "第" + i).length;

    // Several megabytes each way.
    const big = "界a\"\\\n".repeat(1024 * 1024);
    const echoed = await K.invoke("echo", { big });
    out.large_args_round_trip = echoed.big === big;
    const made = await K.invoke("make_text", { size: 8 * 1024 * 1024 });
    out.large_answer_length = made.length;
    out.large_answer_tail = made.slice(-3);

    // A long JSON answer (more than one piece of the byte transport) and
    // long JSON arguments travel as bytes; short ones as script messages.
    const ipcRequests = () => K.invoke("ipc_requests");
    const pattern = "第一幕 \"引号\" \\ 字幕\n\u0001";
    let seen = await ipcRequests();
    const small = await K.invoke("make_json", { size: 1000 });
    out.small_json_ipc_requests = (await ipcRequests()) - seen;
    out.small_json_intact = small.text === pattern.repeat(small.count) && small.count > 10;
    seen = await ipcRequests();
    const long = await K.invoke("make_json", { size: 9 * 1024 * 1024 });
    out.long_json_ipc_requests = (await ipcRequests()) - seen;
    out.long_json_intact = long.text === pattern.repeat(long.count) && long.count > 300000;
    seen = await ipcRequests();
    const counted = await K.invoke("count_json", { text: long.text });
    out.long_args_ipc_requests = (await ipcRequests()) - seen;
    out.long_args_counted = counted === long.text.length;
    // Arguments of a few hundred Ki characters: the whole call is one
    // request, and its answer comes back intact as that request's response.
    const medium = long.text.slice(0, 300 * 1024);
    seen = await ipcRequests();
    const mediumEcho = await K.invoke("echo", { medium });
    out.medium_args_ipc_requests = (await ipcRequests()) - seen;
    out.medium_args_intact = mediumEcho.medium === medium;

    // The raw-body form with request headers.
    const bytes = new Uint8Array(6 * 1024 * 1024 + 7);
    let sum = 0;
    for (let i = 0; i < bytes.length; i++) { bytes[i] = (i * 7 + 3) & 255; sum = (sum + bytes[i]) >>> 0; }
    out.body_sum = sum;
    out.body = await K.invoke("echo_body", bytes, { headers: { "x-filename": encodeURIComponent("报告 1.mp4") } });

    // Errors reject with the command's text.
    out.error = await K.invoke("fail").then(() => "resolved", (e) => e);
    out.dropped = await K.invoke("drop").then(() => "resolved", (e) => typeof e);

    // Events arrive in order; after unlisten nothing more arrives.
    const ticks = [];
    const unlisten = await K.listen("tick", (e) => ticks.push(e.payload.n));
    await K.invoke("emit_ticks", { count: 2000 });
    await wait(() => ticks.length >= 2000);
    out.events_in_order = ticks.length === 2000 && ticks.every((v, i) => v === i);
    unlisten();
    await K.invoke("emit_ticks", { count: 5 });
    await new Promise((r) => setTimeout(r, 300));
    out.events_after_unlisten = ticks.length - 2000;

    // A progress channel passed in the arguments.
    const messages = [];
    const channel = K.channel((m) => messages.push(m));
    await K.invoke("progress", { on: channel, count: 300 });
    await wait(() => messages.length >= 300);
    out.channel_in_order = messages.length === 300 && messages.every((m, i) => m.done === i);

    // A frame without the key gets no answer from the bridge.
    const frame = document.getElementById("f").contentWindow;
    const handler = frame.webkit && frame.webkit.messageHandlers && frame.webkit.messageHandlers.kavro;
    out.keyless = handler
      ? await handler.postMessage({ k: "guess", t: "cmd", n: "echo", a: "{}" }).then((r) => "answered " + r, (e) => "refused: " + ((e && e.message) || e))
      : "no handler";
    out.frame_has_bridge = !!frame.__KAVRO__;
  } catch (e) {
    out.exception = String(e);
  }
  await K.invoke("report", out);
})();
</script></body></html>)";

// A loopback server for a frame of another origin inside the page.
class FrameServer {
 public:
  // Serves two small pages: "/frame" is loaded by the page's iframe, and "/elsewhere" is the
  // target of the navigation that must not replace the top page.
  FrameServer() {
    server_.Get("/frame", [this](const httplib::Request&, httplib::Response& res) {
      ++frames;
      res.set_content("<p>frame</p>", "text/html");
    });
    server_.Get("/elsewhere", [this](const httplib::Request&, httplib::Response& res) {
      ++elsewhere;
      res.set_content("<p>elsewhere</p>", "text/html");
    });
    // Binding happens here and not on the thread, so the port is known when the constructor
    // returns and can be written into the page.
    port = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~FrameServer() {
    // listen_after_bind blocks its thread until the server is stopped, so joining first would wait
    // forever.
    server_.stop();
    thread_.join();
  }
  int port = 0;
  // Atomic because the server's handlers run on other threads than the test that reads the count.
  std::atomic<int> frames{0};
  std::atomic<int> elsewhere{0};

 private:
  httplib::Server server_;
  std::thread thread_;
};

struct Harness {
  test::PageReport report;
  std::atomic<int> keyless_calls{0};
  // Requests of the page to the bridge's scheme, as its web view reports them.
  int ipc_requests = 0;
};

// Global because the command handler is a plain function and the signal handler a lambda without
// captures, so neither can carry a pointer to test state. The request count is a plain int, as it
// is both raised and read on the main thread.
Harness g_harness;

// Connects to the web view's signal for starting resources. The window must already exist, so this
// is called from the first command and not before the build.
void count_ipc_requests() {
  static bool counting = false;
  // exchange returns the old value: false on the first call, which goes on to connect, and true
  // afterwards. A second connection would count each request twice.
  if (std::exchange(counting, true)) return;
  // The unary plus turns the lambda into a plain function pointer, which G_CALLBACK can cast.
  g_signal_connect(platform::detail::find_window("main")->view, "resource-load-started",
                   G_CALLBACK(+[](WebKitWebView*, WebKitWebResource* resource, WebKitURIRequest*, gpointer) {
                     // Other loads, such as the page itself and the http frame, raise the same
                     // signal, so only addresses with the bridge's scheme are counted.
                     if (g_str_has_prefix(webkit_web_resource_get_uri(resource), "ipc:"))
                       ++g_harness.ipc_requests;
                   }),
                   nullptr);
}

// Answers the page's test commands by name. Some branches answer at once on the main thread,
// others copy the responder into a pool task and answer from there, which covers both ways a real
// command may finish.
void command(platform::Invocation call, platform::Responder responder) {
  // Commands come on the main thread, the first before any request of the
  // page to the bridge's scheme.
  count_ipc_requests();
  // Tasks take what they need by value, since the call is gone once this function returns while
  // the task may still be waiting in the pool.
  auto on_worker = [](auto fn) { asio::post(kavro_base::runtime::pool(), std::move(fn)); };
  if (call.command == "echo") {
    // The argument text goes back unparsed, so any difference the page sees arose in transport.
    on_worker([args = call.args, responder] { responder.resolve(args); });
  } else if (call.command == "make_text") {
    auto args = MUST(json::parse(call.args));
    auto size = args["size"].as_u64().value_or(0);
    on_worker([size, responder] {
      // The ending replaces the last three characters and keeps the length, so the page can check
      // both that nothing was cut off and that the total is right. The size must be at least 3, as
      // the position would otherwise wrap below zero; the page asks for 8 MiB.
      std::string text(size, 'x');
      text.replace(text.size() - 3, 3, "end");
      responder.resolve(json::write(json::Value(text)));
    });
  } else if (call.command == "make_json") {
    // {"text": the pattern repeated to about `size` bytes, "count": repeats}.
    auto size = MUST(json::parse(call.args))["size"].as_u64().value_or(0);
    // Must stay equal to the pattern in the page, which rebuilds the text from it and compares. It
    // mixes three-byte characters, quotes, a backslash and control characters to exercise
    // escaping.
    const std::string pattern = "第一幕 \"引号\" \\ 字幕\n\x01";
    std::string text;
    std::uint64_t count = 0;
    // Stops before the text would pass the size. The pattern is 29 bytes, so size 1000 gives 34
    // repeats and 986 bytes, and 9 MiB gives 325420 repeats, above the page's lower bound of
    // 300000.
    for (; text.size() + pattern.size() <= size; ++count) text += pattern;
    responder.resolve(json::write(json::Value::object({{"text", text}, {"count", count}})));
  } else if (call.command == "count_json") {
    // The length of the text in UTF-16 units, as the page counts it.
    auto args = MUST(json::parse(call.args));
    std::uint64_t units = 0;
    // Continuation bytes add nothing, and a lead byte adds one unit, or two from 0xf0 up, where
    // the character needs a surrogate pair. For example "第" is three bytes but counts 1, and one
    // whole pattern counts 15, matching the page's text.length.
    for (unsigned char c : *args["text"].as_string())
      if ((c & 0xc0) != 0x80) units += c >= 0xf0 ? 2 : 1;
    responder.resolve(std::to_string(units));
  } else if (call.command == "echo_body") {
    // Unsigned 32-bit arithmetic wraps just as the page's ">>> 0" does, and reading the bytes as
    // unsigned char keeps values above 127 from being added as negative numbers.
    std::uint32_t sum = 0;
    std::string body = call.body ? MUST(call.body->read_all()) : std::string();
    for (unsigned char c : body) sum += c;
    std::string filename;
    for (auto& [name, value] : call.headers)
      if (name == "x-filename") filename = value;
    json::Value answer = json::Value::object(
        {{"size", static_cast<std::uint64_t>(call.body ? call.body->size() : 0)},
         {"sum", sum},
         {"filename", filename}});
    responder.resolve(json::write(answer));
  } else if (call.command == "fail") {
    // Rejects from a worker thread, so an error crosses threads the same way as an answer.
    on_worker([responder] { responder.reject("读取失败：没有这个文件"); });
  } else if (call.command == "drop") {
    // The responder goes without an answer.
  } else if (call.command == "emit_ticks") {
    auto count = MUST(json::parse(call.args))["count"].as_u64().value_or(0);
    // A single task emits all the events in sequence, so the page may expect them in order. It
    // still waits for the last one after the answer, as the answer need not arrive behind the
    // events.
    on_worker([count, responder] {
      for (std::uint64_t i = 0; i < count; ++i)
        platform::emit("tick", "{\"n\":" + std::to_string(i) + "}");
      responder.resolve("null");
    });
  } else if (call.command == "progress") {
    auto args = MUST(json::parse(call.args));
    // The page passes its channel object inside the arguments, where it arrives as a string; the
    // window is needed to find the page that owns it.
    auto channel = platform::channel_from_arg(call.window, *args["on"].as_string());
    auto count = args["count"].as_u64().value_or(0);
    // Checked before the task is posted, because the task dereferences the channel.
    if (!channel) return responder.reject("no channel");
    on_worker([channel = *channel, count, responder] {
      for (std::uint64_t i = 0; i < count; ++i)
        channel.send("{\"done\":" + std::to_string(i) + "}");
      responder.resolve("null");
    });
  } else if (call.command == "ipc_requests") {
    // Answered directly on the main thread, where the signal handler also changes the count, so no
    // lock is needed.
    responder.resolve(std::to_string(g_harness.ipc_requests));
  } else if (call.command == "report") {
    g_harness.report.take(call, responder);
  } else {
    responder.reject("unknown command " + call.command);
  }
}

TEST(Bridge, ConcurrentCallsLargePayloadsEventsAndChannels) {
  TempDir home;
  test::use_home(home.path());
  fs::path data = home.path() / "data" / "app.kavro.desktop";
  // Has to run before the page text is made, which needs its port, and has to outlive
  // platform::run(), while the page loads from it.
  FrameServer frames;
  std::string page = test::with_port(kPage, frames.port);
  // The page is laid out as an installed version: current.json names the folder relative to
  // "frontend", and the protocol handler serves index.html from there.
  test::write_file(data / "frontend" / "versions" / "0.3.1" / "index.html", page);
  test::write_file(data / "frontend" / "current.json",
                   R"({"relative_path":"versions/0.3.1","version":"0.3.1"})");

  platform::Builder builder;
  // The data path is captured by value, as the handler is moved into the platform with the
  // builder. The policy has to admit what the page does: inline script, requests to the bridge's
  // scheme for long payloads, and a frame from a loopback port chosen at run time.
  builder.schemes.emplace_back("kavro-frontend", [data](const platform::SchemeRequest& request) {
    frontend::ServeContext context{
        data, "default-src 'self' 'unsafe-inline'; connect-src 'self' ipc:; frame-src http://127.0.0.1:*", {}};
    return frontend::handle_frontend_protocol(request, context);
  });
  builder.command_handler = command;
  platform::AppConfig app;
  app.app_id = "app.kavro.desktop";
  platform::WindowConfig window;
  window.label = "main";
  window.url = "kavro-frontend://localhost/";
  window.width = 800;
  window.height = 600;
  window.bridge = true;
  // The origin has no trailing slash, unlike the window's address above.
  window.bridge_origin = "kavro-frontend://localhost";
  app.windows.push_back(window);
  ASSERT_TRUE(platform::build(std::move(app), std::move(builder)).ok());
  // Ends a hung page; the page normally reports within seconds, but a busy
  // machine running other web views at the same time can be many times slower.
  platform::post_to_main_after(std::chrono::seconds(300), [] {
    // The address shown tells a page that never loaded from one that loaded and got stuck.
    ADD_FAILURE() << "no report; the page shows " << platform::current_url("main");
    platform::exit_now(3);
  });
  // Stops the test here on failure, since the checks below need a report to parse.
  ASSERT_EQ(platform::run(), 0) << "the page did not report";

  auto report = MUST(json::parse(g_harness.report.text()));
  EXPECT_EQ(*report["stayed"].as_string(), "kavro-frontend://localhost/");
  // A frame of another origin loads (as the captcha frame must).
  EXPECT_EQ(frames.frames.load(), 1);
  // The page sets this key only when something threw, so a missing key, read as null, is the good
  // case.
  EXPECT_TRUE(report["exception"].is_null()) << g_harness.report.text().substr(0, 400);
  // The page counts an answer only if it carries the number and text of its own call, so answers
  // handed to the wrong caller lower the count.
  EXPECT_EQ(report["concurrent"].as_u64(), 600u);
  EXPECT_EQ(report["large_args_round_trip"].as_bool(), true);
  EXPECT_EQ(report["large_answer_length"].as_u64(), 8u * 1024 * 1024);
  EXPECT_EQ(*report["large_answer_tail"].as_string(), "end");
  EXPECT_EQ(report["small_json_intact"].as_bool(), true);
  // A short answer must travel as a script message, without a single request to the bridge's
  // scheme.
  EXPECT_EQ(report["small_json_ipc_requests"].as_u64(), 0u);
  // The 9 MiB of text grows when written as JSON: escapes add 9 bytes to each 29-byte pattern, so
  // 325420 repeats take about 12.37 million bytes. That is just under three pieces of 4 MiB, or
  // 12.58 million.
  EXPECT_EQ(report["long_json_intact"].as_bool(), true);
  // The answer's three pieces of at most 4 MiB.
  EXPECT_EQ(report["long_json_ipc_requests"].as_u64(), 3u);
  EXPECT_EQ(report["long_args_counted"].as_bool(), true);
  // The arguments' pieces of at most 4 MiB (the text grows by its escapes).
  EXPECT_GE(report["long_args_ipc_requests"].as_u64(), 3u);
  // At 300 Ki characters the arguments take the byte route but need no splitting, and the answer
  // returns in the same request, so exactly one is seen.
  EXPECT_EQ(report["medium_args_ipc_requests"].as_u64(), 1u);
  EXPECT_EQ(report["medium_args_intact"].as_bool(), true);
  EXPECT_EQ(report["body"]["size"].as_u64(), 6u * 1024 * 1024 + 7);
  EXPECT_EQ(report["body"]["sum"].as_u64(), report["body_sum"].as_u64());
  // The header value arrives still percent-encoded, as the page sent it; the bridge does not
  // decode it.
  EXPECT_EQ(*report["body"]["filename"].as_string(), "%E6%8A%A5%E5%91%8A%201.mp4");
  EXPECT_EQ(*report["error"].as_string(), "读取失败：没有这个文件");
  // The page stores the type of the rejected value, so "string" means an unanswered call rejects
  // with a text instead of hanging. Had it resolved, the page would have stored "resolved".
  EXPECT_EQ(*report["dropped"].as_string(), "string");
  EXPECT_EQ(report["events_in_order"].as_bool(), true);
  // Five more ticks are emitted after unlisten, and the page allows 300 ms for strays before it
  // counts.
  EXPECT_EQ(report["events_after_unlisten"].as_u64(), 0u);
  EXPECT_EQ(report["channel_in_order"].as_bool(), true);
  // A frame is no place for the bridge: no script object, and a message
  // without the key is turned away.
  EXPECT_EQ(report["frame_has_bridge"].as_bool(), false);
  // A missing value becomes an empty string, which fails the check below with a message instead of
  // dereferencing nothing. Either result there is fine: the frame has no handler at all, or it has
  // one that refuses the wrong key.
  const std::string keyless = report["keyless"].as_string() ? *report["keyless"].as_string() : "";
  EXPECT_TRUE(keyless == "refused: the bridge does not answer this page" || keyless == "no handler")
      << keyless;
}

}  // namespace
}  // namespace kavro_desktop
