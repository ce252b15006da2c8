// The tests' remote side of a remote-desktop session as a program of its own,
// for whole-program tests written in another language: one JSON request a
// line on standard input, one JSON answer a line on standard output.
//   {"op":"answer","sdp":offer}  → {"sdp":answer}       (drops a session before)
//   {"op":"drop"}                → {}                    (vanishes without a word)
//   {"op":"vanish"}              → {}                    (later answers lead nowhere)
//   {"op":"status"}              → {"connected","sessions","channel","messages"}
//   {"op":"send","text":t}       → {"sent":bool}         (on the "ctrl" channel)
//   {"op":"sent"}                → {"frames":[[number, µs sent, µs paid], ...]}
// With `--numbered` each access unit carries its frame number in the stream
// (see test_peer.h) and the times each frame left for the network ("sent")
// and left the payloader ("paid", 0 when not seen) are kept.
#include <iostream>
#include <string>

#include "kavro_base/json.h"
#include "test_peer.h"

namespace json = kavro_base::json;

int main(int argc, char** argv) {
  kavro_desktop::test::TestPeer::Options options;
  options.numbered = argc > 1 && std::string(argv[1]) == "--numbered";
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
                                 {"messages", json::Value(std::move(messages))}});
    } else if (name == "sent") {
      json::Array frames;
      auto paid = peer.paid_times();
      for (const auto& [n, us] : peer.sent_times())
        frames.push_back(json::Value::array({json::Value(n), json::Value(static_cast<long long>(us)),
                                             json::Value(static_cast<long long>(paid.count(n) ? paid[n] : 0))}));
      out = json::Value::object({{"frames", json::Value(std::move(frames))}});
    } else if (name == "send") {
      out = json::Value::object({{"sent", peer.send(text("text"))}});
    } else {
      out = json::Value::object({{"error", "unknown request: " + line}});
    }
    std::cout << json::write(out) << std::endl;
  }
  return 0;
}
