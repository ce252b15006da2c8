// The remote desktop's WebRTC peer module: sessions the page drives, queued video units.
#include "kavro_desktop/service/peer.h"

#include <algorithm>
#include <asio/post.hpp>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "kavro_base/json.h"
#include "kavro_base/runtime.h"
#include "kavro_desktop/platform/webrtc.h"

namespace kavro_desktop::peer {
namespace {

namespace json = kavro_base::json;

// Units the page has not read yet. Beyond these limits (a page that stopped
// reading) the queue is emptied and refilled from the next key frame, which
// the sender is asked for, so the decoder never sees a picture whose
// references it missed.
constexpr std::size_t kQueueUnits = 90;
constexpr std::size_t kQueueBytes = 32 * 1024 * 1024;
// The longest a page may ask the offer to wait for ICE gathering.
constexpr std::uint64_t kMaxWaitMs = 10'000;

struct Session {
  std::string id;
  std::string window;
  std::uint64_t page = 0;  // the page that created it
  std::unique_ptr<webrtc::Peer> peer;

  std::mutex mutex;
  std::deque<webrtc::AccessUnit> queue;
  std::size_t queued_bytes = 0;
  bool need_key = true;
  bool closed = false;
  std::optional<platform::Responder> reader;
};

using SessionPtr = std::shared_ptr<Session>;

struct Registry {
  std::mutex mutex;
  std::map<std::string, SessionPtr, std::less<>> sessions;
  std::uint64_t next = 1;
  std::vector<std::string> local_addresses;
  // By window, the newest page that is gone (page numbers only grow).
  std::map<std::string, std::uint64_t, std::less<>> gone;

  bool is_gone(const Session& s) const {
    auto it = gone.find(s.window);
    return it != gone.end() && s.page <= it->second;
  }
};

Registry& registry() {
  static Registry r;
  return r;
}

void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
void put_u64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// The queued units as one answer of bytes (the session's lock is held).
std::string take_units(Session& s) {
  std::size_t size = 0;
  for (const auto& u : s.queue) size += UNIT_HEADER + u.bytes.size();
  std::string out;
  out.reserve(size);
  for (const auto& u : s.queue) {
    put_u32(out, static_cast<std::uint32_t>(u.bytes.size()));
    put_u32(out, (u.key ? 1u : 0u) | (static_cast<std::uint32_t>(u.codec) << 8));
    put_u64(out, u.timestamp_us);
    put_u64(out, u.arrived_us);
    out += u.bytes;
  }
  s.queue.clear();
  s.queued_bytes = 0;
  return out;
}

void on_unit(const SessionPtr& s, webrtc::AccessUnit unit) {
  std::optional<platform::Responder> reader;
  std::string bytes;
  bool dropped = false;
  {
    std::lock_guard lock(s->mutex);
    if (s->closed) return;
    if (s->need_key && !unit.key) {
      dropped = true;
    } else {
      s->need_key = false;
      s->queued_bytes += unit.bytes.size();
      s->queue.push_back(std::move(unit));
      if (s->queue.size() > kQueueUnits || s->queued_bytes > kQueueBytes) {
        s->queue.clear();
        s->queued_bytes = 0;
        s->need_key = true;
        dropped = true;
      }
    }
    if (!dropped && s->reader) {
      reader = std::move(s->reader);
      s->reader.reset();
      bytes = take_units(*s);
    }
  }
  // Asked on every dropped picture; the peer spaces the requests out.
  if (dropped) return s->peer->request_key_frame();
  if (reader) reader->resolve_bytes(std::move(bytes));
}

void emit(const Session& s, std::string_view kind, const std::string& value) {
  json::Value payload = json::Value::object({{"id", s.id}, {"kind", kind}, {"value", value}});
  platform::emit_to(s.window, EVENT, json::write(payload));
}

// The page's session named in `args`; a session of another page is none.
SessionPtr find(const platform::Invocation& call, const json::Value& args) {
  const auto* id = args.find("id");
  if (!id || !id->is_string()) return nullptr;
  std::lock_guard lock(registry().mutex);
  auto it = registry().sessions.find(*id->as_string());
  if (it == registry().sessions.end() || it->second->window != call.window ||
      it->second->page != call.page)
    return nullptr;
  return it->second;
}

std::string id_json(const std::string& id) {
  return json::write(json::Value::object({{"id", id}}));
}

// The codecs a "create" names: a list of texts (others are skipped).
std::vector<std::string> codecs_of(const json::Value& args) {
  std::vector<std::string> out;
  if (const auto* list = args.find("codecs"); list && list->as_array())
    for (const auto& v : *list->as_array())
      if (v.is_string()) out.push_back(*v.as_string());
  return out;
}

// Ends a session taken out of the registry: a waiting read ends empty, and
// the peer is closed off the calling thread (stopping the pipeline joins its
// threads); `done` runs once it is.
void shut(const SessionPtr& s, std::function<void()> done) {
  std::optional<platform::Responder> reader;
  {
    std::lock_guard lock(s->mutex);
    s->closed = true;
    reader = std::move(s->reader);
    s->reader.reset();
    s->queue.clear();
    s->queued_bytes = 0;
  }
  if (reader) reader->resolve("null");
  asio::post(kavro_base::runtime::blocking_pool(), [s, done = std::move(done)] {
    s->peer->close();
    if (done) done();
  });
}

void create(const platform::Invocation& call, const json::Value& args,
            const platform::Responder& responder) {
  auto session = std::make_shared<Session>();
  std::vector<std::string> addresses;
  {
    std::lock_guard lock(registry().mutex);
    session->id = "peer-" + std::to_string(registry().next++);
    addresses = registry().local_addresses;
  }
  session->window = call.window;
  session->page = call.page;
  // Starting the pipeline (the first time also GStreamer itself) blocks.
  asio::post(kavro_base::runtime::blocking_pool(),
             [session, responder, addresses, codecs = codecs_of(args)] {
               std::weak_ptr<Session> weak = session;
               webrtc::Events events;
               events.on_state = [weak](const std::string& state) {
                 if (auto s = weak.lock()) emit(*s, "state", state);
               };
               events.on_channel = [weak](const std::string& state) {
                 if (auto s = weak.lock()) emit(*s, "channel", state);
               };
               events.on_message = [weak](const std::string& text) {
                 if (auto s = weak.lock()) emit(*s, "message", text);
               };
               events.on_access_unit = [weak](webrtc::AccessUnit unit) {
                 if (auto s = weak.lock()) on_unit(s, std::move(unit));
               };
               webrtc::Options options;
               options.local_addresses = addresses;
               options.codecs = codecs;
               auto made = webrtc::Peer::create(std::move(events), std::move(options));
               if (!made.ok()) return responder.reject(made.error().chain());
               session->peer = std::move(made).value();
               bool gone = false;
               {
                 std::lock_guard lock(registry().mutex);
                 gone = registry().is_gone(*session);
                 if (!gone) registry().sessions.emplace(session->id, session);
               }
               // The page went away while its session was being made.
               if (gone) {
                 session->peer->close();
                 return responder.reject("the page is gone");
               }
               responder.resolve(id_json(session->id));
             });
}

void offer(const SessionPtr& s, const json::Value& args, const platform::Responder& responder) {
  std::uint64_t wait = kMaxWaitMs;
  if (const auto* w = args.find("wait_ms"); w && w->as_u64())
    wait = std::min(*w->as_u64(), kMaxWaitMs);
  s->peer->offer(std::chrono::milliseconds(wait), [responder](kavro_base::Result<std::string> sdp) {
    if (!sdp.ok()) return responder.reject(sdp.error().chain());
    responder.resolve(json::write(json::Value::object({{"sdp", sdp.value()}})));
  });
}

void answer(const SessionPtr& s, const json::Value& args, const platform::Responder& responder) {
  const auto* sdp = args.find("sdp");
  if (!sdp || !sdp->is_string()) return responder.reject("the answer is not a session description");
  s->peer->answer(*sdp->as_string(), [responder](kavro_base::Result<void> done) {
    if (!done.ok()) return responder.reject(done.error().chain());
    responder.resolve("null");
  });
}

void send(const SessionPtr& s, const json::Value& args, const platform::Responder& responder) {
  const auto* text = args.find("text");
  if (!text || !text->is_string()) return responder.reject("the message is not a text");
  auto sent = s->peer->send(*text->as_string());
  if (!sent.ok()) return responder.reject(sent.error().chain());
  responder.resolve("null");
}

void read(const SessionPtr& s, const platform::Responder& responder) {
  std::optional<platform::Responder> replaced;
  std::string bytes;
  {
    std::lock_guard lock(s->mutex);
    if (s->closed) return responder.resolve("null");
    if (s->queue.empty()) {
      // One read waits at a time; an older one ends empty-handed.
      replaced = std::move(s->reader);
      s->reader = responder;
    } else {
      bytes = take_units(*s);
    }
  }
  if (replaced) replaced->resolve("null");
  if (!bytes.empty()) responder.resolve_bytes(std::move(bytes));
}

void close(const SessionPtr& s, const platform::Responder& responder) {
  {
    std::lock_guard lock(registry().mutex);
    registry().sessions.erase(s->id);
  }
  shut(s, [responder] { responder.resolve("null"); });
}

}  // namespace

platform::ModuleHandler module() {
  return [](platform::Invocation call, platform::Responder responder) {
    auto parsed =
        json::parse(call.args.empty() ? std::string_view("{}") : std::string_view(call.args));
    json::Value args = parsed.ok() ? parsed.value() : json::Value::object();
    if (!args.is_object()) args = json::Value::object();
    const std::string& op = call.command;
    if (op == "create") return create(call, args, responder);
    if (op != "offer" && op != "answer" && op != "send" && op != "read" && op != "keyframe" &&
        op != "close")
      return responder.reject("peer." + op + " not allowed");
    SessionPtr s = find(call, args);
    if (!s) {
      // A session that is gone has nothing more to read, ask for or close.
      if (op == "read" || op == "keyframe" || op == "close") return responder.resolve("null");
      return responder.reject("the session was closed");
    }
    if (op == "offer") return offer(s, args, responder);
    if (op == "answer") return answer(s, args, responder);
    if (op == "send") return send(s, args, responder);
    if (op == "read") return read(s, responder);
    if (op == "keyframe") {
      s->peer->request_key_frame();
      return responder.resolve("null");
    }
    close(s, responder);
  };
}

void page_gone(const std::string& window, std::uint64_t page) {
  std::vector<SessionPtr> ended;
  {
    std::lock_guard lock(registry().mutex);
    auto& gone = registry().gone[window];
    gone = std::max(gone, page);
    for (auto it = registry().sessions.begin(); it != registry().sessions.end();) {
      if (registry().is_gone(*it->second)) {
        ended.push_back(it->second);
        it = registry().sessions.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const auto& s : ended) shut(s, nullptr);
}

void set_local_addresses(std::vector<std::string> addresses) {
  std::lock_guard lock(registry().mutex);
  registry().local_addresses = std::move(addresses);
}

std::size_t open_sessions() {
  std::lock_guard lock(registry().mutex);
  return registry().sessions.size();
}

}  // namespace kavro_desktop::peer
