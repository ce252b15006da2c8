// The tests' remote side of a remote-desktop session as a program of its own,
// for whole-program tests written in another language: one JSON request a
// line on standard input, one JSON answer a line on standard output.
//   {"op":"answer","sdp":offer}  → {"sdp":answer}       (drops a session before)
//   {"op":"drop"}                → {}                    (vanishes without a word)
//   {"op":"vanish"}              → {}                    (later answers lead nowhere)
//   {"op":"status"}              → {"connected","sessions","channel","messages",
//                                   "ended","key_frames","key_requests"}
//   {"op":"send","text":t}       → {"sent":bool}         (on the "ctrl" channel)
//   {"op":"silent","on":bool}    → {}                    (sends no pictures, or again)
//   {"op":"cut","on":bool}       → {}                    (sends no packet at all, or again)
//   {"op":"freeze","on":bool}    → {}                    (also answers no check, or again)
//   {"op":"hangup"}              → {"closed":bool}       (closes its data channel)
//   {"op":"feedback"}            → {"pli","fir"}         (key-frame requests as RTCP)
//   {"op":"sent"}                → {"frames":[[number, µs sent, µs paid], ...]}
// Flags: `--numbered`: each access unit carries its frame number in the
// stream (see test_peer.h) and the times each frame left for the network
// ("sent") and left the payloader ("paid", 0 when not seen) are kept;
// `--colours`: red and blue take turns every second (else green);
// `--key-frames-on-request`: key frames only at the start and when asked;
// `--vp8`: VP8 in place of H.264; `--fir-only`: the answer agrees key-frame
// requests by FIR only; `--drop-rtcp`: no RTCP packet leaves (answers to
// ICE's checks still do).
#include <iostream>
#include <string>

#include "kavro_base/json.h"
#include "test_peer.h"

namespace json = kavro_base::json;

int main(int argc, char** argv) {
  kavro_desktop::test::TestPeer::Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "--numbered") options.numbered = true;
    if (flag == "--key-frames-on-request") options.key_frames_on_request = true;
    if (flag == "--vp8") options.codec = "vp8";
    if (flag == "--fir-only") options.answer_fir_only = true;
    if (flag == "--drop-rtcp") options.drop_rtcp = true;
    if (flag == "--colours") {
      options.colour = 0xffff0000;
      options.more_colours = {0xff0000ff};
    }
  }
  kavro_desktop::test::TestPeer peer(options);
  for (std::string line; std::getline(std::cin, line);) {
    auto parsed = json::parse(line);
    json::Value out = json::Value::object();
    const json::Value* op = parsed.ok() ? parsed.value().find("op") : nullptr;
    std::string name = op && op->is_string() ? *op->as_string() : "";
    auto text = [&](const char* key) {
      const json::Value* v = parsed.value().find(key);
      return v && v->is_string() ? *v->as_string() : std::string();
    };
    if (name == "answer") {
      out = json::Value::object({{"sdp", peer.answer(text("sdp"))}});
    } else if (name == "drop") {
      peer.drop();
    } else if (name == "vanish") {
      peer.vanish_after_answer(true);
    } else if (name == "status") {
      json::Array messages;
      for (const auto& m : peer.messages()) messages.push_back(m);
      out = json::Value::object({{"connected", peer.connected()},
                                 {"sessions", peer.sessions()},
                                 {"channel", peer.channel_open()},
                                 {"messages", json::Value(std::move(messages))},
                                 {"ended", peer.ended()},
                                 {"key_frames", peer.key_frames()},
                                 {"key_requests", peer.key_requests()}});
    } else if (name == "sent") {
      json::Array frames;
      auto paid = peer.paid_times();
      for (const auto& [n, us] : peer.sent_times())
        frames.push_back(
            json::Value::array({json::Value(n), json::Value(static_cast<long long>(us)),
                                json::Value(static_cast<long long>(paid.count(n) ? paid[n] : 0))}));
      out = json::Value::object({{"frames", json::Value(std::move(frames))}});
    } else if (name == "silent") {
      const json::Value* on = parsed.value().find("on");
      peer.set_silent(on && on->as_bool().value_or(false));
    } else if (name == "cut") {
      const json::Value* on = parsed.value().find("on");
      peer.set_cut(on && on->as_bool().value_or(false));
    } else if (name == "freeze") {
      const json::Value* on = parsed.value().find("on");
      peer.set_frozen(on && on->as_bool().value_or(false));
    } else if (name == "hangup") {
      out = json::Value::object({{"closed", peer.hang_up()}});
    } else if (name == "feedback") {
      out = json::Value::object({{"pli", peer.plis()}, {"fir", peer.firs()}});
    } else if (name == "send") {
      out = json::Value::object({{"sent", peer.send(text("text"))}});
    } else {
      out = json::Value::object({{"error", "unknown request: " + line}});
    }
    std::cout << json::write(out) << std::endl;
  }
  return 0;
}
