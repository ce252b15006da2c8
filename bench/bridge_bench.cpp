// Speed of the command bridge in a real web view: the round trip of a 1 MiB
// JSON argument of mixed CJK and ASCII text (and its parts, and JSON answers
// of several sizes each way they can travel), 100 MB of raw
// bytes page -> native (a command's body) and native -> page (a command's
// answer of bytes, and a film read through the fetch module from a loopback
// server), and a 20 MB file of the front-end scheme. Prints each with the
// program's peak memory. Needs a display (xvfb-run); the first argument
// picks the parts ("json,up,answer,down,asset", all by default).
#include <httplib.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include "kavro_base/json.h"
#include "kavro_desktop/platform/platform.h"
#include "kavro_desktop/service/fetch.h"
#include "platform/internal.h"
#include "support.h"

namespace {

namespace fs = std::filesystem;
namespace json = kavro_base::json;
namespace platform = kavro_desktop::platform;

// The page script's FILM has to hold the same number: it compares the length of each film it
// receives with its own constant and throws on a difference, which fails the whole run.
constexpr std::size_t kFilm = 100 * 1024 * 1024;

// main fills in @PARTS@ and @PORT@ before the page is served. The script runs the chosen parts one
// after the other in the order written here, not in the order of the argument, and gathers the
// figures in `out`. A throw in one part skips the parts after it and leaves its text in
// `out.error`; the "report" call stands outside the try, so it is still made and ends the
// program's main loop.
constexpr const char* kPage = R"(<!doctype html><html><body><script>
const K = window.__KAVRO__;
const PARTS = "@PARTS@".split(",");
const median = (xs) => xs.slice().sort((a, b) => a - b)[xs.length >> 1];
const FILM = 100 * 1024 * 1024;
const JSON_SIZES = [4096, 65536, 262144, 1048576, 4194304, 16777216];
const ROUND_TRIP_SIZES = [4096, 65536, 131072, 262144, 524288, 1048576, 4194304, 16777216];
(async () => {
  const out = {};
  try {
    if (PARTS.includes("json")) {
      // 1 MiB of mixed text: CJK (3 bytes each in UTF-8), ASCII and escapes.
      const line = "第一幕 scene 1 \"quote\" 字幕\n";
      const lineBytes = new TextEncoder().encode(line).length;
      const text = line.repeat(Math.ceil((1024 * 1024) / lineBytes));
      const mib = new TextEncoder().encode(text).length / (1024 * 1024);
      const time = async (f, size = mib) => {
        // The page's clock counts whole milliseconds here: each sample is a
        // run of calls of at least 50 ms.
        const times = [];
        for (let i = 0; i < 9; i++) {
          const t0 = performance.now();
          let calls = 0;
          do {
            await f();
            calls++;
          } while (performance.now() - t0 < 50);
          times.push((performance.now() - t0) / calls);
        }
        return median(times) / size;
      };
      const roundTrip = async () => {
        const back = await K.invoke("echo", { text });
        if (back.text !== text) throw "echo differs";
      };
      // Once unmeasured: the first calls pay for the memory the page and the
      // shell grow into.
      await time(roundTrip);
      out.json_ms_per_mib = await time(roundTrip);
      // Its parts: each way alone, and the page's own JSON work.
      out.json_to_native_ms_per_mib = await time(() => K.invoke("json_sink", { text }));
      out.json_to_page_ms_per_mib = await time(async () => {
        if (typeof (await K.invoke("json_source", {})).text !== "string") throw "no text";
      });
      out.json_in_page_ms_per_mib = await time(async () => JSON.parse(JSON.stringify({ text })));
      // WebKit's own share: the same text carried one way as a bare script
      // message, which the bridge refuses at once (no key).
      const handler = window.webkit.messageHandlers.kavro;
      const wire = JSON.stringify({ text });
      out.json_bare_ms_per_mib = await time(() => handler.postMessage(wire).catch(() => {}));
      // The round trip of each size with both ways as script messages, and
      // as one call on the byte transport (the arguments its body, the answer
      // its response, read by Response.json()), whichever the bridge would
      // pick (sent here as the bridge script sends them, with the window's
      // key). Answers go as script values here, not held as bytes.
      const key = await K.invoke("bridge_key");
      const encoder = new TextEncoder();
      await K.invoke("json_way", { way: "value" });
      out.round_trip_sizes = [];
      for (const size of ROUND_TRIP_SIZES) {
        const part = line.repeat(Math.ceil(size / lineBytes));
        const row = { size };
        row.value = await time(async () => {
          const reply = await handler.postMessage({ k: key, t: "cmd", n: "echo", a: JSON.stringify({ text: part }) });
          if (JSON.parse(reply).text !== part) throw "echo differs";
        }, size / (1024 * 1024));
        row.bytes = await time(async () => {
          const body = encoder.encode(JSON.stringify({ text: part }));
          const r = await fetch("ipc://localhost/call?k=" + key + "&t=cmd&n=echo&j=1&b=1",
                                { method: "POST", body, cache: "no-store", credentials: "omit" });
          if (r.status !== 200) throw "echo: " + (await r.text());
          if ((await r.json()).text !== part) throw "echo differs";
        }, size / (1024 * 1024));
        out.round_trip_sizes.push(row);
      }
      // The round trip with both ways as script messages, as the bridge
      // sent every JSON call before it sent long ones as bytes.
      out.json_messages_ms_per_mib = await time(async () => {
        const reply = await handler.postMessage({ k: key, t: "cmd", n: "echo", a: JSON.stringify({ text }) });
        if (JSON.parse(reply).text !== text) throw "echo differs";
      });
      // The round trip with the arguments as a script message and the
      // answer as bytes.
      await K.invoke("json_way", { way: "bytes" });
      out.json_answer_bytes_ms_per_mib = await time(async () => {
        const reply = await handler.postMessage({ k: key, t: "cmd", n: "echo", a: JSON.stringify({ text }) });
        let back;
        if (typeof reply === "string") back = JSON.parse(reply);
        else {
          const r = await fetch("ipc://localhost/call?k=" + key + "&t=more&u=" + reply.bytes, { method: "POST", cache: "no-store", credentials: "omit" });
          back = JSON.parse(await r.text());
        }
        if (back.text !== text) throw "echo differs";
      });
      // An answer of each size as a script value and as bytes on the byte
      // transport, whichever the bridge would pick.
      out.answer_sizes = [];
      for (const size of JSON_SIZES) {
        const row = { size };
        for (const way of ["value", "bytes"]) {
          await K.invoke("json_way", { way });
          row[way] = await time(async () => {
            if (typeof (await K.invoke("json_source", { size })).text !== "string") throw "no text";
          }, size / (1024 * 1024));
        }
        out.answer_sizes.push(row);
      }
      await K.invoke("json_way", { way: "default" });
    }
    if (PARTS.includes("up")) {
      const bytes = new Uint8Array(FILM);
      for (let i = 0; i < bytes.length; i += 4096) bytes[i] = i & 255;
      const up = [];
      for (let i = 0; i < 3; i++) {
        const t0 = performance.now();
        const answer = await K.invoke("sink", bytes);
        up.push(performance.now() - t0);
        if (answer !== bytes.length) throw "sink got " + answer;
      }
      out.upload_ms = median(up);
    }
    if (PARTS.includes("answer")) {
      const down = [];
      for (let i = 0; i < 3; i++) {
        const t0 = performance.now();
        const film = await K.invoke("source", new Uint8Array(0));
        down.push(performance.now() - t0);
        if (film.byteLength !== FILM) throw "answer of " + film.byteLength;
      }
      out.answer_ms = median(down);
    }
    if (PARTS.includes("asset")) {
      const times = [];
      for (let i = 0; i < 5; i++) {
        const t0 = performance.now();
        const got = await (await fetch("/asset.bin", { cache: "no-store" })).arrayBuffer();
        times.push(performance.now() - t0);
        if (got.byteLength !== 20 * 1024 * 1024) throw "asset of " + got.byteLength;
      }
      out.asset_ms = median(times);
    }
    if (PARTS.includes("down")) {
      const down = [];
      for (let i = 0; i < 3; i++) {
        const t0 = performance.now();
        const response = await K.http.fetch("http://127.0.0.1:@PORT@/film");
        const film = await response.arrayBuffer();
        down.push(performance.now() - t0);
        if (film.byteLength !== FILM) throw "film of " + film.byteLength;
      }
      out.download_ms = median(down);
    }
  } catch (e) {
    out.error = String(e);
  }
  await K.invoke("report", out);
})();
</script></body></html>)";

// The raw JSON arguments of the page's "report" command. The command handler sets it before asking
// the loop to end, and main parses it once platform::run() has returned.
std::string g_report;

// VmHWM is the highest resident size this process has had, in kB. stoull skips the blanks before
// the number and stops at the unit after it. Child processes are not in the figure, and 0 means
// that the line was not found.
std::uint64_t peak_kib() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The parts to measure, e.g. "json,up": all by default.
  std::string parts = argc > 1 ? argv[1] : "json,up,answer,down,asset";
  // mkdtemp writes the final name over the X's in place, so the pattern has to be a string of its
  // own that can be changed.
  std::string pattern = (fs::temp_directory_path() / "kavro-bridge-bench-XXXXXX").string();
  fs::path home = ::mkdtemp(pattern.data());
  // Set before platform::build, so that whatever looks up these folders from then on gets the
  // temporary home, which is removed after the run.
  setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);

  // The server's handler refers to this string from another thread, so it has to outlive the
  // `serving` thread, which main joins before returning.
  std::string film(kFilm, 'f');
  httplib::Server server;
  server.Get("/film", [&film](const httplib::Request&, httplib::Response& res) {
    // httplib calls the provider again with a growing offset until the full size has been written,
    // so each call may write less than the length it is given.
    res.set_content_provider(film.size(), "application/octet-stream",
                             [&film](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                               // At most 1 MiB a call: with the whole film left to send,
                               // 104,857,600 bytes go out in 100 writes of 1,048,576.
                               sink.write(film.data() + offset, std::min<std::size_t>(length, 1 << 20));
                               return true;
                             });
  });
  // The port is bound here and not on the thread, because its number has to be known when the page
  // text is filled in below. Listening blocks until stop(), hence a thread of its own: this one
  // goes on to run the platform's loop.
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&server] { server.listen_after_bind(); });

  std::string page = kPage;
  // The search starts again from the beginning after each replacement. It ends because a port
  // number never contains the mark; 6 is the length of "@PORT@".
  for (auto at = page.find("@PORT@"); at != std::string::npos; at = page.find("@PORT@"))
    page.replace(at, 6, std::to_string(port));
  // The mark stands once in the page, inside a string that the script splits at the commas; 7 is
  // its length.
  page.replace(page.find("@PARTS@"), 7, parts);

  platform::Builder builder;
  // The lambda takes its own copy of the page, so both marks have to be replaced before this
  // point. Any path but /asset.bin is answered with the page.
  builder.schemes.emplace_back("kavro-frontend", [page](const platform::SchemeRequest& request) {
    platform::SchemeResponse r;
    if (request.path == "/asset.bin") {
      r.headers = {{"Content-Type", "application/octet-stream"}};
      // The body is filled anew for each request, so the asset time includes writing these 20 MiB.
      // The page checks the same size.
      r.body.assign(20 * 1024 * 1024, 'a');
      return r;
    }
    r.headers = {{"Content-Type", "text/html; charset=utf-8"},
                 {"Content-Security-Policy", "default-src 'self' 'unsafe-inline'; connect-src 'self' ipc:"}};
    r.body = page;
    return r;
  });
  // The port is a wildcard because the system picks it anew on each run; no host but the loopback
  // address is allowed.
  builder.modules.emplace_back("http", kavro_desktop::fetch::module({"http://127.0.0.1:*"}));
  // Each answer of bytes is a film of its own made before, so that the time
  // is the bridge's and not that of copying the film for the answer.
  std::vector<std::string> answers;
  // Three copies for the three "source" calls of the page's answer part; a change of that loop's
  // count has to be made here too. They are made only if the part is asked for, as they add 300
  // MiB to the peak memory printed at the end.
  if (parts.find("answer") != std::string::npos) answers.assign(3, film);
  // JSON texts of mixed text for the page: 1 MiB, or the size asked for.
  auto json_of = [](std::size_t size) {
    // The pieces are already escaped as JSON. The 2 leaves room for the closing quote and brace,
    // and the result is at least `size` bytes long, over it by less than one piece of 36 bytes.
    // For 4096 the loop adds 114 pieces: 9 + 114 * 36 + 2 = 4115 bytes.
    std::string text = "{\"text\":\"";
    while (text.size() + 2 < size) text += "第一幕 scene 1 \\\"quote\\\" 字幕\\n";
    return text + "\"}";
  };
  // Each size is built on its first request and kept, so the building weighs on one call alone and
  // the median of the page's samples leaves it out.
  std::map<std::size_t, std::string> json_texts;
  // The handler refers to locals of main, which is sound because main stays in platform::run()
  // while commands arrive.
  builder.command_handler = [&answers, &json_texts, &json_of](platform::Invocation call,
                                                              platform::Responder responder) {
    // The arguments go back as the text they came in, without being parsed, so the native side
    // adds no JSON work of its own to the round trip.
    if (call.command == "echo") return responder.resolve(std::move(call.args));
    if (call.command == "json_sink") return responder.resolve("null");
    if (call.command == "json_source") {
      // The page calls this with {} for the 1 MiB text, or with a size in bytes. Arguments that do
      // not parse, or a size that is no unsigned number, also give 1 MiB.
      auto args = json::parse(call.args);
      std::size_t size = 1u << 20;
      if (args.ok())
        if (auto asked = args.value()["size"].as_u64()) size = *asked;
      auto [at, added] = json_texts.try_emplace(size);
      if (added) at->second = json_of(size);
      // Not moved out: the same text has to serve the later calls for this size.
      return responder.resolve(at->second);
    }
    // The page needs the window's key to post messages and byte requests itself, past K.invoke,
    // and so to force one way or the other.
    if (call.command == "bridge_key")
      return responder.resolve("\"" + platform::detail::find_window("main")->key + "\"");
    if (call.command == "json_way") {
      // Which way JSON answers take: "value", "bytes" or the bridge's own choice.
      auto way = json::parse(call.args);
      // An empty name, as from arguments that cannot be read, counts as the bridge's own choice,
      // and so does any name but the two below.
      std::string name = way.ok() && way.value()["way"].as_string() ? *way.value()["way"].as_string() : "";
      // This is the length from which an answer goes as bytes: SIZE_MAX keeps answers as script
      // values, 0 sends them as bytes. The setting holds for every later answer until the next
      // "json_way", which is why the page ends its JSON part with "default".
      platform::detail::json_answer_as_bytes = name == "value"   ? SIZE_MAX
                                               : name == "bytes" ? 0
                                                                 : platform::detail::kJsonAnswerAsBytes;
      return responder.resolve("null");
    }
    // The count is a valid JSON number, which the page compares with the length it sent; a call
    // without a body gives 0.
    if (call.command == "sink")
      return responder.resolve(std::to_string(call.body ? call.body->size() : 0));
    if (call.command == "source") {
      // Reached on a fourth call, or when the answer part was not asked for at the start.
      if (answers.empty()) return responder.reject("no answer left");
      // Moved and not copied, so that the 100 MiB are not written once more within the measured
      // time.
      std::string answer = std::move(answers.back());
      answers.pop_back();
      return responder.resolve_bytes(std::move(answer));
    }
    if (call.command == "report") {
      // Stored before the loop is told to end, because main reads it as soon as run() returns with
      // code 0.
      g_report = call.args;
      responder.resolve("null");
      return platform::exit_now(0);
    }
    // Still answered, so that a mistyped command in the page becomes an error in its report and
    // not a wait up to the time limit.
    responder.reject("unknown command");
  };
  if (!platform::build(kavro_desktop::test::bridge_app(), std::move(builder)).ok()) {
    std::fprintf(stderr, "no display\n");
    return 1;
  }
  // A page that hangs or never loads would keep run() going for ever. After 15 minutes this ends
  // it with a code other than 0, which main reports as a missing report.
  platform::post_to_main_after(std::chrono::seconds(900), [] { platform::exit_now(3); });
  int code = platform::run();
  // Stop comes before join, since the thread sits in listen_after_bind until the server is
  // stopped.
  server.stop();
  serving.join();
  // With an error code remove_all does not throw, so a file that cannot be removed does not cost
  // the results. It runs before the checks below so that failed runs clean up too.
  std::error_code ec;
  fs::remove_all(home, ec);
  if (code != 0) {
    std::fprintf(stderr, "the page did not report\n");
    return 1;
  }
  auto report = json::parse(g_report);
  // One failed part fails the run: the whole report goes to stderr, with the figures of the parts
  // that ended before it.
  if (!report.ok() || report.value()["error"].is_string()) {
    std::fprintf(stderr, "failed: %s\n", g_report.c_str());
    return 1;
  }
  const auto& r = report.value();
  // A figure missing from the report, because its part was not asked for, prints nothing. Each
  // format has to take exactly one double.
  auto print = [&r](const char* key, const char* format) {
    if (auto value = r[key].as_f64()) std::printf(format, *value);
  };
  // The goal is worked out from figures of the same run, so it moves with the machine's speed: 4
  // ms for the bare message and 6 ms for the page's JSON work give 1.5 * (4 + 6) = 15 ms.
  if (auto round = r["json_ms_per_mib"].as_f64()) {
    double goal = 1.5 * (r["json_bare_ms_per_mib"].as_f64().value_or(0) +
                         r["json_in_page_ms_per_mib"].as_f64().value_or(0));
    std::printf("JSON argument round trip:         %.2f ms per MiB (goal at most %.2f: 1.5 x (WebKit's "
                "one-way message + the page's JSON work) below)\n",
                *round, goal);
  }
  print("json_messages_ms_per_mib", "  with both ways as script messages: %.2f ms per MiB\n");
  print("json_answer_bytes_ms_per_mib", "  with only the answer as bytes:     %.2f ms per MiB\n");
  print("json_to_native_ms_per_mib", "  page -> native alone:           %.2f ms per MiB\n");
  print("json_to_page_ms_per_mib", "  native -> page alone:           %.2f ms per MiB\n");
  print("json_in_page_ms_per_mib", "  the page's JSON text and parse: %.2f ms per MiB\n");
  print("json_bare_ms_per_mib", "  WebKit alone, one way:          %.2f ms per MiB\n");
  // Prints nothing if the JSON part did not run. The size of a row is the one asked for, and the
  // page divides by it; the text itself may be slightly longer.
  auto ways = [&r](const char* key, const char* title, const std::string& rule) {
    const auto* sizes = r[key].as_array();
    if (!sizes) return;
    std::printf("  %s, ms per MiB (%s):\n", title, rule.c_str());
    for (const auto& row : *sizes)
      std::printf("    %8llu bytes: as script messages %7.2f, as bytes %7.2f\n",
                  static_cast<unsigned long long>(row["size"].as_u64().value_or(0)),
                  row["value"].as_f64().value_or(0), row["bytes"].as_f64().value_or(0));
  };
  // The limit of 128 Ki is plain text here, so it has to be changed by hand along with the bridge
  // script. The one for answers below is read from the bridge's constant.
  ways("round_trip_sizes", "JSON round trip by size",
       "the bridge script sends a call as bytes from 128 Ki characters of arguments on");
  ways("answer_sizes", "JSON answer native -> page",
       "the bridge sends bytes from " + std::to_string(platform::detail::kJsonAnswerAsBytes) + " bytes on");
  // The targets are only printed: a slower run still returns 0.
  print("upload_ms", "100 MB raw page -> native:        %.0f ms (target at most 1000)\n");
  print("answer_ms", "100 MB raw answer native -> page: %.0f ms (target at most 1000; a command's answer from memory)\n");
  print("download_ms", "100 MB fetched native -> page:    %.0f ms (target at most 1000)\n");
  print("asset_ms", "20 MB front-end file:             %.0f ms\n");
  // Read last, so the peak covers all the parts that ran, with the film and the prepared answers
  // held by this program.
  std::printf("peak memory of the program: %llu MiB\n",
              static_cast<unsigned long long>(peak_kib() / 1024));
  return 0;
}
