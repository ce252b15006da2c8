// The platform's WebRTC peer: a GStreamer pipeline around webrtcbin that
// offers one receive-only video (in the codecs the caller decodes) and one
// data channel. The incoming video is depayloaded (H.264 also parsed into
// whole access units in Annex B form) and handed on as it arrives, never
// decoded here.
#include "kavro_desktop/platform/webrtc.h"

#define GST_USE_UNSTABLE_API
#include <dlfcn.h>
#include <gio/gio.h>
#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace kavro_desktop::webrtc {

using kavro_base::Result;

namespace {

// The receiving side of each codec the offer may carry: its RTP encoding
// name, its depayloader, and for H.264 and AV1 the parser that makes whole
// access units (temporal units) with the caps it is asked for.
struct CodecInfo {
  Codec codec;
  const char* name;
  const char* depay;
  const char* parse;
  const char* parsed_caps;
};

constexpr CodecInfo kCodecs[] = {
    {Codec::h264, "H264", "rtph264depay", "h264parse",
     "video/x-h264,stream-format=byte-stream,alignment=au"},
    {Codec::vp8, "VP8", "rtpvp8depay", nullptr, nullptr},
    {Codec::vp9, "VP9", "rtpvp9depay", nullptr, nullptr},
    {Codec::av1, "AV1", "rtpav1depay", "av1parse",
     "video/x-av1,stream-format=obu-stream,alignment=tu"},
};

const CodecInfo* codec_named(const std::string& name) {
  for (const auto& c : kCodecs)
    if (g_ascii_strcasecmp(name.c_str(), c.name) == 0) return &c;
  return nullptr;
}

bool has_element(const char* factory) {
  if (!factory) return true;
  GstElementFactory* f = gst_element_factory_find(factory);
  if (f) gst_object_unref(f);
  return f != nullptr;
}

// The first payload type of the offer's video; the others follow.
constexpr int kFirstPayload = 96;

// One payload of the offer: the codec with key-frame requests by PLI (and
// FIR), and for H.264 its profile and level (six hex digits) in
// non-interleaved mode, as browsers offer it.
GstStructure* payload_caps(const CodecInfo& codec, const std::string& profile, int payload) {
  GstStructure* s =
      gst_structure_new("application/x-rtp", "media", G_TYPE_STRING, "video", "encoding-name",
                        G_TYPE_STRING, codec.name, "payload", G_TYPE_INT, payload, "clock-rate",
                        G_TYPE_INT, 90000, "rtcp-fb-nack-pli", G_TYPE_BOOLEAN, TRUE, "rtcp-fb-nack",
                        G_TYPE_BOOLEAN, TRUE, "rtcp-fb-ccm-fir", G_TYPE_BOOLEAN, TRUE, nullptr);
  if (codec.codec == Codec::h264)
    gst_structure_set(s, "packetization-mode", G_TYPE_STRING, "1", "profile-level-id",
                      G_TYPE_STRING, profile.c_str(), "level-asymmetry-allowed", G_TYPE_STRING, "1",
                      nullptr);
  return s;
}

bool is_profile_level(std::string_view v) {
  return v.size() == 6 &&
         std::all_of(v.begin(), v.end(), [](char c) { return g_ascii_isxdigit(c); });
}

// The offer's video caps for `wanted` (see Options::codecs): the H.264
// entries first, then the others, each codec that this platform can
// depayload and parse once.
GstCaps* offer_caps(const std::vector<std::string>& wanted) {
  std::vector<std::pair<const CodecInfo*, std::string>> entries;
  for (const auto& entry : wanted.empty() ? std::vector<std::string>{"h264/42e01f"} : wanted) {
    const auto slash = entry.find('/');
    const CodecInfo* codec = codec_named(entry.substr(0, slash));
    if (!codec || !has_element(codec->depay) || !has_element(codec->parse)) continue;
    std::string profile = slash == std::string::npos ? "" : entry.substr(slash + 1);
    for (char& c : profile) c = g_ascii_tolower(c);
    if (codec->codec == Codec::h264 ? !is_profile_level(profile) : !profile.empty()) continue;
    const bool again = std::any_of(entries.begin(), entries.end(), [&](const auto& e) {
      return e.first == codec && e.second == profile;
    });
    if (!again) entries.emplace_back(codec, std::move(profile));
  }
  std::stable_partition(entries.begin(), entries.end(),
                        [](const auto& e) { return e.first->codec == Codec::h264; });
  GstCaps* caps = gst_caps_new_empty();
  int payload = kFirstPayload;
  for (const auto& [codec, profile] : entries)
    gst_caps_append_structure(caps, payload_caps(*codec, profile, payload++));
  return caps;
}

// A session that has not connected this long after the answer was set has
// failed: nobody answers its connectivity checks (ICE as configured here
// would retry for about half a minute).
constexpr auto kConnectLimit = std::chrono::seconds(10);
// A connected session that has not received a key frame this long asks for
// one: the sender's first may have been lost, or sent before the receiving
// side was ready.
constexpr auto kFirstKeyFrameWait = std::chrono::seconds(1);
// A connected session into which nothing at all has come this long (no
// media, no RTCP report, no DTLS or SCTP record, no answer to its checks
// and no check of the remote side's own) has lost its remote side, as a
// browser counts a connection that stopped receiving.
constexpr auto kQuietLimit = std::chrono::seconds(8);
// How often a connected session checks its pair itself: a live remote side
// answers several times within the limit above, so that answers lost on the
// way do not make it look gone.
constexpr auto kCheckInterval = std::chrono::seconds(2);

constexpr std::uint64_t millis(std::chrono::milliseconds d) {
  return static_cast<std::uint64_t>(d.count());
}

bool gst_ready() {
  static const bool ready = [] {
    GError* error = nullptr;
    bool ok = gst_init_check(nullptr, nullptr, &error);
    if (error) g_error_free(error);
    return ok;
  }();
  return ready;
}

const char* state_name(GstWebRTCPeerConnectionState state) {
  switch (state) {
    case GST_WEBRTC_PEER_CONNECTION_STATE_NEW: return "new";
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING: return "connecting";
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED: return "connected";
    case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED: return "disconnected";
    case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED: return "failed";
    case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED: return "closed";
  }
  return "new";
}

std::uint64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The ICE agent (libnice's NiceAgent) inside webrtcbin, with a reference of
// its own; null where webrtcbin's ICE is not libnice.
GObject* nice_agent(GstElement* webrtc) {
  GObject* ice = nullptr;
  g_object_get(webrtc, "ice-agent", &ice, nullptr);
  if (!ice) return nullptr;
  GObject* agent = nullptr;
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "agent"))
    g_object_get(ice, "agent", &agent, nullptr);
  g_object_unref(ice);
  return agent;
}

// The two libnice calls the session's own checks need, which neither
// webrtcbin nor the agent's properties offer: sending a datagram on a
// component's selected pair, and that pair's local socket. libnice is
// already loaded with webrtcbin's ICE.
struct NiceCalls {
  using Send = gint (*)(GObject* agent, guint stream, guint component, guint size,
                        const gchar* bytes);
  using SelectedSocket = GSocket* (*)(GObject* agent, guint stream, guint component);
  Send send = nullptr;
  SelectedSocket selected_socket = nullptr;
};

const NiceCalls& nice_calls() {
  static const NiceCalls calls = [] {
    NiceCalls c;
    if (void* lib = dlopen("libnice.so.10", RTLD_LAZY | RTLD_LOCAL)) {
      c.send = reinterpret_cast<NiceCalls::Send>(dlsym(lib, "nice_agent_send"));
      c.selected_socket =
          reinterpret_cast<NiceCalls::SelectedSocket>(dlsym(lib, "nice_agent_get_selected_socket"));
    }
    return c;
  }();
  return calls;
}

// The ICE user fragment and password of a description: its first media's,
// else the session's.
std::pair<std::string, std::string> ice_credentials(GstWebRTCSessionDescription* desc) {
  auto value = [&](const char* name) -> std::string {
    for (guint i = 0; i < gst_sdp_message_medias_len(desc->sdp); ++i)
      if (const gchar* v = gst_sdp_media_get_attribute_val(
              gst_sdp_message_get_media(desc->sdp, i), name))
        return v;
    const gchar* v = gst_sdp_message_get_attribute_val(desc->sdp, name);
    return v ? v : "";
  };
  return {value("ice-ufrag"), value("ice-pwd")};
}

// CRC-32 (the one of ISO 3309 that STUN's fingerprint uses).
std::uint32_t crc32(const std::string& bytes) {
  std::uint32_t crc = 0xffffffffu;
  for (unsigned char b : bytes) {
    crc ^= b;
    for (int i = 0; i < 8; ++i) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// A STUN binding request as an ICE connectivity check (RFC 8445 7.1.1):
// USERNAME "remote:local", a peer-reflexive PRIORITY, MESSAGE-INTEGRITY keyed
// with the remote side's password, and FINGERPRINT. It carries no role
// attribute and no USE-CANDIDATE: it nominates nothing and cannot start a
// role conflict. The remote side's ICE answers it on the connected pair.
std::string binding_request(guint component, const std::string& username,
                            const std::string& key) {
  std::string m;
  auto put16 = [&](unsigned v) {
    m.push_back(static_cast<char>((v >> 8) & 0xff));
    m.push_back(static_cast<char>(v & 0xff));
  };
  auto put32 = [&](std::uint32_t v) {
    put16(v >> 16);
    put16(v & 0xffff);
  };
  auto set_length = [&](std::size_t extra) {
    const std::size_t length = m.size() - 20 + extra;
    m[2] = static_cast<char>((length >> 8) & 0xff);
    m[3] = static_cast<char>(length & 0xff);
  };
  put16(0x0001);  // binding request
  put16(0);
  put32(0x2112a442);  // magic cookie
  for (int i = 0; i < 3; ++i) put32(g_random_int());  // transaction
  put16(0x0006);  // USERNAME
  put16(static_cast<unsigned>(username.size()));
  m += username;
  m.append((4 - username.size() % 4) % 4, '\0');
  put16(0x0024);  // PRIORITY
  put16(4);
  put32((110u << 24) | (65535u << 8) | (256u - component));
  set_length(24);
  std::array<guint8, 20> digest{};
  gsize size = digest.size();
  GHmac* hmac =
      g_hmac_new(G_CHECKSUM_SHA1, reinterpret_cast<const guchar*>(key.data()), key.size());
  g_hmac_update(hmac, reinterpret_cast<const guchar*>(m.data()), static_cast<gssize>(m.size()));
  g_hmac_get_digest(hmac, digest.data(), &size);
  g_hmac_unref(hmac);
  put16(0x0008);  // MESSAGE-INTEGRITY
  put16(20);
  m.append(reinterpret_cast<const char*>(digest.data()), digest.size());
  set_length(8);
  const std::uint32_t fingerprint = crc32(m) ^ 0x5354554eu;
  put16(0x8028);  // FINGERPRINT
  put16(4);
  put32(fingerprint);
  return m;
}

// The session's own connectivity checks on the connected pair, and what
// they bring back. libnice answers the remote side's checks and takes the
// answers to its own without handing either on, and it checks a connected
// pair only every 25 s (every 4 to 6 s where it checks consent, as with
// GStreamer 1.26 and libnice 0.1.22, where one lost answer leaves a gap
// past the quiet limit); a remote side that sends no media or report for a
// while would look gone though it answers. So a check goes out every
// couple of seconds (as a browser checks a connected pair), and any
// datagram that libnice reads from the pair's socket (an answer, the remote
// side's own checks, media) counts as a sign of life: the kernel keeps the
// time of the last datagram read from a socket. Used by the watchdog's
// thread alone.
class PairChecks {
 public:
  PairChecks(GObject* agent, guint stream, guint component, std::string username,
             std::string key)
      : agent_(agent), stream_(stream), component_(component), username_(std::move(username)),
        key_(std::move(key)) {}
  ~PairChecks() {
    if (socket_ >= 0) ::close(socket_);
    g_object_unref(agent_);
  }
  PairChecks(const PairChecks&) = delete;
  PairChecks& operator=(const PairChecks&) = delete;

  // Sends one check, and follows the pair's socket should the pair change.
  void send() {
    const NiceCalls& nice = nice_calls();
    follow_socket();
    if (!nice.send) return;
    const std::string request = binding_request(component_, username_, key_);
    nice.send(agent_, stream_, component_, static_cast<guint>(request.size()), request.data());
  }

  // Whether a datagram was read from the pair's socket since the last call.
  bool heard() {
    if (socket_ < 0) return false;
    timeval stamp{};
    if (ioctl(socket_, SIOCGSTAMP, &stamp) != 0) return false;
    const std::int64_t us = std::int64_t(stamp.tv_sec) * 1'000'000 + stamp.tv_usec;
    if (us == stamp_) return false;
    stamp_ = us;
    return true;
  }

 private:
  // A duplicate of the selected pair's socket (UDP only: libnice gives none
  // for TCP or relayed pairs): the same socket, still valid should libnice
  // close its own descriptor.
  void follow_socket() {
    const NiceCalls& nice = nice_calls();
    GSocket* socket = nice.selected_socket ? nice.selected_socket(agent_, stream_, component_)
                                           : nullptr;
    if (!socket) return;
    const int fd = g_socket_is_closed(socket) ? -1 : g_socket_get_fd(socket);
    struct stat now{}, kept{};
    const bool same = fd >= 0 && socket_ >= 0 && fstat(fd, &now) == 0 &&
                      fstat(socket_, &kept) == 0 && now.st_ino == kept.st_ino;
    if (fd >= 0 && !same) {
      if (socket_ >= 0) ::close(socket_);
      socket_ = dup(fd);
      stamp_ = -1;
      heard();  // the first reading only sets where to count from
    }
    g_object_unref(socket);
  }

  GObject* agent_;
  guint stream_;
  guint component_;
  std::string username_;
  std::string key_;
  int socket_ = -1;
  std::int64_t stamp_ = -1;
};

// The checks for a connected session: webrtcbin's agent, the transport's
// stream and component, and the credentials of both descriptions. Null
// where any is missing.
std::unique_ptr<PairChecks> pair_checks(GstElement* webrtc, guint stream, guint component) {
  if (!stream || !component || !nice_calls().send) return nullptr;
  GstWebRTCSessionDescription* local = nullptr;
  GstWebRTCSessionDescription* remote = nullptr;
  g_object_get(webrtc, "local-description", &local, "remote-description", &remote, nullptr);
  std::pair<std::string, std::string> ours, theirs;
  if (local) ours = ice_credentials(local);
  if (remote) theirs = ice_credentials(remote);
  if (local) gst_webrtc_session_description_free(local);
  if (remote) gst_webrtc_session_description_free(remote);
  if (ours.first.empty() || theirs.first.empty() || theirs.second.empty()) return nullptr;
  GObject* agent = nice_agent(webrtc);
  if (!agent) return nullptr;
  return std::make_unique<PairChecks>(agent, stream, component, theirs.first + ":" + ours.first,
                                      theirs.second);
}

}  // namespace

struct Peer::Impl : std::enable_shared_from_this<Peer::Impl> {
  Events events;
  std::mutex mutex;
  bool closed = false;
  GstElement* pipeline = nullptr;
  GstElement* webrtc = nullptr;
  GstWebRTCDataChannel* channel = nullptr;
  std::string reported;            // the last state handed on
  std::string connection = "new";  // the state webrtcbin reports

  // The offer waiting for ICE gathering.
  std::function<void(Result<std::string>)> offer_done;
  bool described = false;  // the local description is set
  std::function<void(Result<void>)> answer_done;
  // When a pending offer or answer fails for want of webrtcbin's reply (ms
  // on the steady clock): webrtcbin answers each through a promise on its
  // own thread, and one that never comes would leave the caller waiting
  // for good.
  std::chrono::milliseconds describe_limit{0};
  std::uint64_t offer_due_ms = 0;
  std::uint64_t answer_due_ms = 0;

  // When the answer was set (0 before, and once connected), and when the
  // session connected.
  std::uint64_t answered_ms = 0;
  std::uint64_t connected_ms = 0;
  std::atomic<std::uint64_t> last_timestamp_us{0};
  std::condition_variable wake;
  std::thread watchdog;

  // The received video: its codec, and the depayloader's input, on which
  // key-frame requests go upstream to webrtcbin (set once, under the lock).
  std::atomic<Codec> codec{Codec::h264};
  GstPad* depay_sink = nullptr;
  // Key frames: one is wanted (sent by the watchdog in its turn), when the
  // last request went out, and whether one has arrived at all.
  std::atomic<bool> key_wanted{false};
  std::uint64_t key_requested_ms = 0;
  std::atomic<bool> key_seen{false};
  // Set once the data channel has closed.
  bool channel_closed = false;
  // The data channel was open; `close` has begun; the remote side closed
  // the data channel (or its association) while it was open.
  bool channel_opened = false;
  bool closing = false;
  bool hung_up = false;
  // When a packet last came in from the remote side (ms on the steady
  // clock), seen on the ICE transports' outputs; whether those are watched;
  // whether the connection counts as lost for want of one.
  std::atomic<std::uint64_t> inbound_ms{0};
  bool inbound_watched = false;
  bool quiet = false;
  // The ICE stream and component the transport reads (from its nicesrc,
  // the stream in the upper half), the session's own checks on the
  // connected pair once connected (the watchdog's alone), and when the last
  // one went out.
  std::atomic<std::uint64_t> ice_transport{0};
  std::unique_ptr<PairChecks> checks;
  std::uint64_t checked_ms = 0;
  // Key-frame requests go out as FIR: the answer agreed FIR but not PLI.
  std::atomic<bool> fir_only{false};

  // Runs `fn` under the lock unless the session has closed.
  template <class F>
  void live(F&& fn) {
    std::lock_guard lock(mutex);
    if (!closed) fn();
  }

  void report(const std::string& state) {
    // Under the lock (callers hold it).
    if (state == reported) return;
    reported = state;
    if (events.on_state) events.on_state(state);
  }

  // Hands on webrtcbin's state, except that a connection whose remote side
  // hung up or no longer sends anything counts as "disconnected" (under the
  // lock).
  void settle() {
    if (connection == "connected" && (hung_up || quiet))
      report("disconnected");
    else
      report(connection);
  }

  void finish_offer_locked() {
    if (!offer_done || !described) return;
    GstWebRTCSessionDescription* desc = nullptr;
    g_object_get(webrtc, "local-description", &desc, nullptr);
    auto done = std::move(offer_done);
    offer_done = nullptr;
    if (!desc) return done(kavro_base::fail("the offer has no local description"));
    gchar* text = gst_sdp_message_as_text(desc->sdp);
    std::string sdp = text ? text : "";
    g_free(text);
    gst_webrtc_session_description_free(desc);
    done(std::move(sdp));
  }

  void watch();
  void fail_late_calls(std::unique_lock<std::mutex>& lock);
};

namespace {

using ImplPtr = std::shared_ptr<Peer::Impl>;

gpointer hold(const ImplPtr& impl) {
  return new ImplPtr(impl);
}
void release(gpointer data) {
  delete static_cast<ImplPtr*>(data);
}
void release_closure(gpointer data, GClosure*) {
  release(data);
}
Peer::Impl& of(gpointer data) {
  return **static_cast<ImplPtr*>(data);
}

template <class F>
void connect(gpointer object, const char* signal, F callback, const ImplPtr& impl) {
  g_signal_connect_data(object, signal, G_CALLBACK(callback), hold(impl), release_closure,
                        GConnectFlags(0));
}

// Asks the remote side for a key frame: the upstream event a depayloader
// sends for one, which webrtcbin's RTP session turns into an RTCP feedback
// message to the sender (`as_key_frame_request` below picks which).
void push_key_frame_request(GstPad* depay_sink) {
  GstStructure* s =
      gst_structure_new("GstForceKeyUnit", "running-time", GST_TYPE_CLOCK_TIME, GST_CLOCK_TIME_NONE,
                        "all-headers", G_TYPE_BOOLEAN, FALSE, "count", G_TYPE_UINT, 0u, nullptr);
  gst_pad_push_event(depay_sink, gst_event_new_custom(GST_EVENT_CUSTOM_UPSTREAM, s));
}

// Every key-frame request on its way to the RTP session (this session's own
// and the depayloader's): the session sends a FIR for one that asks for
// "all headers" where the answer agreed FIR, else a picture loss indication.
// A browser's receiver asks with PLI, which every sender answers; FIR only
// where the answer agreed it and not PLI.
GstPadProbeReturn as_key_frame_request(GstPad*, GstPadProbeInfo* info, gpointer data) {
  GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
  const GstStructure* s = event ? gst_event_get_structure(event) : nullptr;
  if (!s || !gst_structure_has_name(s, "GstForceKeyUnit")) return GST_PAD_PROBE_OK;
  const gboolean fir = of(data).fir_only.load(std::memory_order_relaxed);
  gboolean all = FALSE;
  if (gst_structure_get_boolean(s, "all-headers", &all) && all == fir) return GST_PAD_PROBE_OK;
  event = gst_event_make_writable(event);
  gst_structure_set(gst_event_writable_structure(event), "all-headers", G_TYPE_BOOLEAN, fir,
                    nullptr);
  GST_PAD_PROBE_INFO_DATA(info) = event;
  return GST_PAD_PROBE_OK;
}

GstFlowReturn on_sample(GstAppSink* sink, gpointer data) {
  GstSample* sample = gst_app_sink_pull_sample(sink);
  if (!sample) return GST_FLOW_EOS;
  GstBuffer* buffer = gst_sample_get_buffer(sample);
  GstMapInfo map;
  if (buffer && gst_buffer_map(buffer, &map, GST_MAP_READ)) {
    Peer::Impl& impl = of(data);
    AccessUnit unit;
    unit.codec = impl.codec.load(std::memory_order_relaxed);
    unit.bytes.assign(reinterpret_cast<const char*>(map.data), map.size);
    gst_buffer_unmap(buffer, &map);
    // The picture's time (its presentation time, else its decoding time),
    // kept rising for the decoder: a picture without one comes just after
    // the one before.
    GstClockTime time = GST_BUFFER_PTS(buffer);
    if (!GST_CLOCK_TIME_IS_VALID(time)) time = GST_BUFFER_DTS(buffer);
    unit.key = !GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT);
    if (unit.key) impl.key_seen.store(true, std::memory_order_relaxed);
    std::uint64_t last = impl.last_timestamp_us.load(std::memory_order_relaxed);
    std::uint64_t us = GST_CLOCK_TIME_IS_VALID(time) ? time / 1000 : last + 1;
    if (us <= last) us = last + 1;
    impl.last_timestamp_us.store(us, std::memory_order_relaxed);
    unit.timestamp_us = us;
    unit.arrived_us =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                       std::chrono::system_clock::now().time_since_epoch())
                                       .count());
    impl.live([&] {
      if (impl.events.on_access_unit) impl.events.on_access_unit(std::move(unit));
    });
  }
  gst_sample_unref(sample);
  return GST_FLOW_OK;
}

// The received video in the codec the answer chose: depayloaded (H.264 and
// AV1 also parsed into whole access units, H.264 with the parameter sets
// before every key frame) and taken off the pipeline.
void on_pad_added(GstElement*, GstPad* pad, gpointer data) {
  if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
  ImplPtr impl = of(data).shared_from_this();
  const CodecInfo* codec = nullptr;
  GstCaps* caps = gst_pad_get_current_caps(pad);
  if (!caps) caps = gst_pad_query_caps(pad, nullptr);
  bool fir_only = false;
  if (caps && gst_caps_get_size(caps) > 0) {
    const GstStructure* s = gst_caps_get_structure(caps, 0);
    if (const gchar* name = gst_structure_get_string(s, "encoding-name")) codec = codec_named(name);
    // The feedback the answer agreed for this payload, as the RTP session
    // reads it from the same caps.
    fir_only = !gst_structure_has_field(s, "rtcp-fb-nack-pli") &&
               gst_structure_has_field(s, "rtcp-fb-ccm-fir");
  }
  if (caps) gst_caps_unref(caps);
  if (!codec) return;
  GstElement* depay = gst_element_factory_make(codec->depay, nullptr);
  GstElement* parse = codec->parse ? gst_element_factory_make(codec->parse, nullptr) : nullptr;
  GstElement* filter = codec->parse ? gst_element_factory_make("capsfilter", nullptr) : nullptr;
  GstElement* sink = gst_element_factory_make("appsink", nullptr);
  if (!depay || !sink || (codec->parse && (!parse || !filter))) {
    for (GstElement* e : {depay, parse, filter, sink})
      if (e) gst_object_unref(gst_object_ref_sink(e));
    return;
  }
  // The depayloader drops pictures up to the first key frame and asks for
  // one when packets were lost.
  g_object_set(depay, "request-keyframe", TRUE, "wait-for-keyframe", TRUE, nullptr);
  g_object_set(sink, "sync", FALSE, "async", FALSE, "enable-last-sample", FALSE, nullptr);
  GstAppSinkCallbacks callbacks{};
  callbacks.new_sample = on_sample;
  gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, hold(impl), release);
  impl->codec.store(codec->codec, std::memory_order_relaxed);
  impl->fir_only.store(fir_only, std::memory_order_relaxed);
  gst_bin_add_many(GST_BIN(impl->pipeline), depay, sink, nullptr);
  if (parse) {
    if (codec->codec == Codec::h264) g_object_set(parse, "config-interval", -1, nullptr);
    GstCaps* caps = gst_caps_from_string(codec->parsed_caps);
    g_object_set(filter, "caps", caps, nullptr);
    gst_caps_unref(caps);
    gst_bin_add_many(GST_BIN(impl->pipeline), parse, filter, nullptr);
    gst_element_link_many(depay, parse, filter, sink, nullptr);
  } else {
    gst_element_link(depay, sink);
  }
  for (GstElement* e : {sink, filter, parse, depay})
    if (e) gst_element_sync_state_with_parent(e);
  GstPad* in = gst_element_get_static_pad(depay, "sink");
  gst_pad_add_probe(in, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM, as_key_frame_request, hold(impl),
                    release);
  gst_pad_link(pad, in);
  {
    std::lock_guard lock(impl->mutex);
    if (!impl->depay_sink) impl->depay_sink = GST_PAD(gst_object_ref(in));
  }
  gst_object_unref(in);
}

void on_connection_state(GObject*, GParamSpec*, gpointer data) {
  Peer::Impl& impl = of(data);
  GstWebRTCPeerConnectionState state;
  g_object_get(impl.webrtc, "connection-state", &state, nullptr);
  impl.live([&] {
    if (state == GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED && !impl.connected_ms)
      impl.connected_ms = now_ms();
    impl.connection = state_name(state);
    impl.settle();
  });
  impl.wake.notify_all();
}

void on_gathering_state(GObject*, GParamSpec*, gpointer data) {
  Peer::Impl& impl = of(data);
  GstWebRTCICEGatheringState state;
  g_object_get(impl.webrtc, "ice-gathering-state", &state, nullptr);
  if (state != GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) return;
  impl.live([&] { impl.finish_offer_locked(); });
}

void on_channel_open(GstWebRTCDataChannel*, gpointer data) {
  Peer::Impl& impl = of(data);
  impl.live([&] {
    impl.channel_opened = true;
    if (impl.events.on_channel) impl.events.on_channel("open");
  });
}

// The remote side hung up: its end of the data channel (or the association
// under it) closed while the channel was open and this session was not
// closing. Input can no longer reach it, so the connection counts as lost
// at once rather than when ICE notices.
void hang_up_locked(Peer::Impl& impl) {
  if (impl.closed || impl.closing || !impl.channel_opened || impl.hung_up) return;
  impl.hung_up = true;
  impl.settle();
}

void on_channel_close(GstWebRTCDataChannel*, gpointer data) {
  Peer::Impl& impl = of(data);
  {
    std::lock_guard lock(impl.mutex);
    impl.channel_closed = true;
  }
  impl.wake.notify_all();
  impl.live([&] {
    if (impl.events.on_channel) impl.events.on_channel("closed");
    hang_up_locked(impl);
  });
}

void on_sctp_state(GObject* transport, GParamSpec*, gpointer data) {
  Peer::Impl& impl = of(data);
  GstWebRTCSCTPTransportState state;
  g_object_get(transport, "state", &state, nullptr);
  if (state != GST_WEBRTC_SCTP_TRANSPORT_STATE_CLOSED) return;
  impl.live([&] { hang_up_locked(impl); });
}

void on_channel_text(GstWebRTCDataChannel*, const gchar* text, gpointer data) {
  Peer::Impl& impl = of(data);
  std::string message = text ? text : "";
  impl.live([&] {
    if (impl.events.on_message) impl.events.on_message(message);
  });
}

void on_local_set(GstPromise* promise, gpointer data) {
  gst_promise_unref(promise);
  Peer::Impl& impl = of(data);
  impl.live([&] { impl.described = true; });
  // Read once the description counts as set: gathering that completes
  // meanwhile finds it set and hands the offer on itself, else this finds
  // gathering complete (handing it on twice does nothing).
  GstWebRTCICEGatheringState state;
  g_object_get(impl.webrtc, "ice-gathering-state", &state, nullptr);
  if (state == GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE)
    impl.live([&] { impl.finish_offer_locked(); });
}

void on_offer_created(GstPromise* promise, gpointer data) {
  Peer::Impl& impl = of(data);
  const GstStructure* reply = gst_promise_get_reply(promise);
  GstWebRTCSessionDescription* offer = nullptr;
  if (reply)
    gst_structure_get(reply, "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &offer, nullptr);
  gst_promise_unref(promise);
  if (!offer) {
    std::function<void(Result<std::string>)> done;
    impl.live([&] { done = std::move(impl.offer_done); });
    if (done) done(kavro_base::fail("the offer could not be created"));
    return;
  }
  // The description is set on webrtcbin's own thread, which runs this
  // callback: its completion comes back through a promise of its own.
  GstPromise* set =
      gst_promise_new_with_change_func(on_local_set, hold(impl.shared_from_this()), release);
  g_signal_emit_by_name(impl.webrtc, "set-local-description", offer, set);
  gst_webrtc_session_description_free(offer);
}

void on_answer_set(GstPromise* promise, gpointer data) {
  Peer::Impl& impl = of(data);
  std::string error;
  if (gst_promise_wait(promise) != GST_PROMISE_RESULT_REPLIED) {
    error = "the answer was not taken";
  } else if (const GstStructure* reply = gst_promise_get_reply(promise)) {
    GError* e = nullptr;
    if (gst_structure_get(reply, "error", G_TYPE_ERROR, &e, nullptr) && e) {
      error = std::string("the answer was refused: ") + e->message;
      g_error_free(e);
    }
  }
  gst_promise_unref(promise);
  std::function<void(Result<void>)> done;
  impl.live([&] {
    done = std::move(impl.answer_done);
    if (error.empty()) impl.answered_ms = now_ms();
  });
  if (!done) return;
  if (error.empty())
    done(Result<void>());
  else
    done(kavro_base::fail(error));
}

// Notes the time of every packet that comes in from the remote side.
GstPadProbeReturn on_inbound(GstPad*, GstPadProbeInfo*, gpointer data) {
  of(data).inbound_ms.store(now_ms(), std::memory_order_relaxed);
  return GST_PAD_PROBE_OK;
}

// Marks a nicesrc whose output is watched, so that it is probed once
// however often it is found.
GQuark watched_mark() {
  static const GQuark mark = g_quark_from_static_string("kavro-inbound-watched");
  return mark;
}

// Watches what comes out of one of the session's ICE transports (a
// nicesrc): every packet the remote side sent, of any kind, once libnice
// has taken the connectivity checks out. Also notes which ICE stream and
// component the transport reads, for the session's own checks. Any other
// element is left alone.
void watch_transport(GstElement* element, const ImplPtr& impl) {
  GstElementFactory* factory = gst_element_get_factory(element);
  if (!factory || !g_str_equal(GST_OBJECT_NAME(factory), "nicesrc")) return;
  {
    // The mark is set under the element's lock: the walk and the bin's
    // signal may find the same element at once.
    GST_OBJECT_LOCK(element);
    const bool seen = g_object_get_qdata(G_OBJECT(element), watched_mark()) != nullptr;
    if (!seen) g_object_set_qdata(G_OBJECT(element), watched_mark(), GINT_TO_POINTER(1));
    GST_OBJECT_UNLOCK(element);
    if (seen) return;
  }
  if (GstPad* pad = gst_element_get_static_pad(element, "src")) {
    gst_pad_add_probe(pad,
                      GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                      on_inbound, hold(impl), release);
    gst_object_unref(pad);
  }
  // Without the session's lock: webrtcbin adds its transports while it
  // holds its own, which a caller holding the session's may wait for.
  guint stream = 0, component = 0;
  g_object_get(element, "stream", &stream, "component", &component, nullptr);
  std::uint64_t none = 0;
  if (stream && component)
    impl->ice_transport.compare_exchange_strong(none, (std::uint64_t(stream) << 32) | component);
}

// Each element webrtcbin gains inside it, at any depth, as it is added.
void on_deep_element_added(GstBin*, GstBin*, GstElement* element, gpointer data) {
  watch_transport(element, of(data).shared_from_this());
}

}  // namespace

// Called with webrtcbin and each element the walk over it visits; tests set
// it to change the bin while it is walked.
void (*walk_visit_hook)(GstElement* bin, GstElement* element) = nullptr;
// Called with each session's webrtcbin as it is made; tests set it to hold
// up webrtcbin's own thread.
void (*made_hook)(GstElement* webrtc) = nullptr;

namespace {

// Watches every ICE transport already inside webrtcbin. An element added or
// removed meanwhile makes the walk start again (what it has watched stays
// marked), so none is missed. Also follows the SCTP transport, whose
// closing means the remote side ended the association.
void watch_inbound(GstElement* webrtc, const ImplPtr& impl) {
  GstIterator* it = gst_bin_iterate_recurse(GST_BIN(webrtc));
  GValue item = G_VALUE_INIT;
  for (bool more = true; more;) {
    switch (gst_iterator_next(it, &item)) {
      case GST_ITERATOR_OK: {
        auto* element = GST_ELEMENT(g_value_get_object(&item));
        if (walk_visit_hook) walk_visit_hook(webrtc, element);
        watch_transport(element, impl);
        g_value_reset(&item);
        break;
      }
      case GST_ITERATOR_RESYNC:
        gst_iterator_resync(it);
        break;
      default:
        more = false;
    }
  }
  g_value_unset(&item);
  gst_iterator_free(it);
  GObject* sctp = nullptr;
  g_object_get(webrtc, "sctp-transport", &sctp, nullptr);
  if (sctp) {
    connect(sctp, "notify::state", on_sctp_state, impl);
    g_object_unref(sctp);
  }
}

// Makes libnice check a connected pair with binding requests that need an
// answer, in place of indications that need none: a remote side that stops
// answering them is reported failed (as a browser reports a connection
// whose checks go unanswered), while one that is only quiet stays
// connected. libnice sends them every 25 s and gives up on the pair when
// one goes unanswered and no media came since the one before. Where
// webrtcbin made its agent check consent (GStreamer 1.26 with libnice
// 0.1.22 and later) this is already on: checks every 4 to 6 s, and the
// pair fails when none was answered for 30 s.
void check_connected_pairs(GstElement* webrtc) {
  GObject* agent = nice_agent(webrtc);
  if (!agent) return;
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(agent), "keepalive-conncheck"))
    g_object_set(agent, "keepalive-conncheck", TRUE, nullptr);
  g_object_unref(agent);
}

}  // namespace

// Fails an offer or answer that webrtcbin has not answered in time (with
// the lock held; released while the callers hear of it).
void Peer::Impl::fail_late_calls(std::unique_lock<std::mutex>& lock) {
  const std::uint64_t now = now_ms();
  std::function<void(Result<std::string>)> offer_late;
  std::function<void(Result<void>)> answer_late;
  if (offer_done && offer_due_ms && now >= offer_due_ms) {
    offer_late = std::move(offer_done);
    offer_done = nullptr;
  }
  if (answer_done && answer_due_ms && now >= answer_due_ms) {
    answer_late = std::move(answer_done);
    answer_done = nullptr;
  }
  if (!offer_late && !answer_late) return;
  lock.unlock();
  if (offer_late) offer_late(kavro_base::fail("the offer was not made in time"));
  if (answer_late) answer_late(kavro_base::fail("the answer was not taken in time"));
  lock.lock();
}

// Fails an offer or answer that webrtcbin does not reply to in time, fails
// a session that does not connect in time after its answer, counts a
// connected one into which nothing has come for a while as lost (and as
// connected again when packets come back), asks for a key frame while none
// has arrived after connecting, and sends the key-frame requests in their
// turn.
void Peer::Impl::watch() {
  std::unique_lock lock(mutex);
  constexpr auto kTick = std::chrono::milliseconds(250);
  const std::uint64_t interval = millis(KEY_FRAME_INTERVAL);
  while (!closed) {
    auto wait = std::chrono::milliseconds(kTick);
    if (key_wanted.load(std::memory_order_relaxed) && depay_sink) {
      const std::uint64_t due = key_requested_ms + interval;
      const std::uint64_t now = now_ms();
      wait = std::chrono::milliseconds(
          std::min<std::uint64_t>(due > now ? due - now : 0, kTick.count()));
    }
    if (wait.count() > 0) wake.wait_for(lock, wait);
    if (closed) break;
    fail_late_calls(lock);
    if (closed) break;
    if (connection == "connected" && !inbound_watched) {
      // The transports are all there once connected (each added later is
      // watched as it is added).
      inbound_watched = true;
      ImplPtr self = shared_from_this();
      GstElement* element = GST_ELEMENT(gst_object_ref(webrtc));
      lock.unlock();
      watch_inbound(element, self);
      const std::uint64_t transport = ice_transport.load();
      auto made = pair_checks(element, guint(transport >> 32), guint(transport & 0xffffffffu));
      gst_object_unref(element);
      lock.lock();
      checks = std::move(made);
      if (closed) break;
    }
    if (connection == "connected" && checks) {
      const bool due = now_ms() >= checked_ms + millis(kCheckInterval);
      if (due) checked_ms = now_ms();
      lock.unlock();
      if (due) checks->send();
      const bool heard = checks->heard();
      lock.lock();
      if (closed) break;
      if (heard) inbound_ms.store(now_ms(), std::memory_order_relaxed);
    }
    const std::uint64_t now = now_ms();
    if (connection == "connected") {
      answered_ms = 0;
      const std::uint64_t last = std::max(inbound_ms.load(std::memory_order_relaxed), connected_ms);
      const bool was_quiet = quiet;
      quiet = now > last && now - last >= millis(kQuietLimit);
      if (quiet != was_quiet) settle();
      if (!key_seen.load(std::memory_order_relaxed) &&
          now - connected_ms >= millis(kFirstKeyFrameWait))
        key_wanted.store(true, std::memory_order_relaxed);
    } else if (answered_ms && now - answered_ms >= millis(kConnectLimit)) {
      answered_ms = 0;
      report("failed");
    }
    if (depay_sink && key_wanted.load(std::memory_order_relaxed) &&
        now >= key_requested_ms + interval) {
      key_wanted.store(false, std::memory_order_relaxed);
      key_requested_ms = now;
      GstPad* pad = GST_PAD(gst_object_ref(depay_sink));
      lock.unlock();
      push_key_frame_request(pad);
      gst_object_unref(pad);
      lock.lock();
    }
  }
}

Result<std::unique_ptr<Peer>> Peer::create(Events events, Options options) {
  if (!gst_ready()) return kavro_base::fail("GStreamer could not be initialised");
  GstCaps* caps = offer_caps(options.codecs);
  if (gst_caps_is_empty(caps)) {
    gst_caps_unref(caps);
    return kavro_base::fail("none of the video codecs asked for can be received here");
  }
  auto impl = std::make_shared<Impl>();
  impl->events = std::move(events);
  impl->describe_limit = options.describe_limit;
  impl->pipeline = gst_pipeline_new(nullptr);
  impl->webrtc = gst_element_factory_make("webrtcbin", nullptr);
  if (!impl->webrtc) {
    gst_caps_unref(caps);
    gst_object_unref(impl->pipeline);
    return kavro_base::fail(
        "the WebRTC element is missing (GStreamer's bad plugins and libnice are needed)");
  }
  g_object_set(impl->webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, "latency", 0,
               nullptr);
  if (made_hook) made_hook(impl->webrtc);
  gst_bin_add(GST_BIN(impl->pipeline), impl->webrtc);
  check_connected_pairs(impl->webrtc);
  if (!options.local_addresses.empty()) {
    GObject* agent = nullptr;
    g_object_get(impl->webrtc, "ice-agent", &agent, nullptr);
    if (agent) {
      for (const auto& address : options.local_addresses) {
        gboolean added = FALSE;
        g_signal_emit_by_name(agent, "add-local-ip-address", address.c_str(), &added);
      }
      g_object_unref(agent);
    }
  }
  // Each ICE transport is watched as webrtcbin adds it.
  connect(impl->webrtc, "deep-element-added", on_deep_element_added, impl);
  connect(impl->webrtc, "pad-added", on_pad_added, impl);
  connect(impl->webrtc, "notify::connection-state", on_connection_state, impl);
  connect(impl->webrtc, "notify::ice-gathering-state", on_gathering_state, impl);

  GstWebRTCRTPTransceiver* transceiver = nullptr;
  g_signal_emit_by_name(impl->webrtc, "add-transceiver",
                        GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY, caps, &transceiver);
  gst_caps_unref(caps);
  if (transceiver) gst_object_unref(transceiver);

  if (gst_element_set_state(impl->pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    gst_object_unref(impl->pipeline);
    return kavro_base::fail("the WebRTC pipeline did not start");
  }
  g_signal_emit_by_name(impl->webrtc, "create-data-channel", options.channel_label.c_str(), nullptr,
                        &impl->channel);
  if (!impl->channel) {
    gst_element_set_state(impl->pipeline, GST_STATE_NULL);
    gst_object_unref(impl->pipeline);
    return kavro_base::fail("the data channel could not be created");
  }
  connect(impl->channel, "on-open", on_channel_open, impl);
  connect(impl->channel, "on-close", on_channel_close, impl);
  connect(impl->channel, "on-message-string", on_channel_text, impl);
  impl->watchdog = std::thread([raw = impl.get()] { raw->watch(); });
  return std::unique_ptr<Peer>(new Peer(std::move(impl)));
}

Peer::Peer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Peer::~Peer() {
  close();
}

void Peer::offer(std::chrono::milliseconds wait, std::function<void(Result<std::string>)> done) {
  // A reference of its own: a `close` meanwhile leaves the element alive.
  GstElement* webrtc = nullptr;
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->closed) return done(kavro_base::fail("the session was closed"));
    if (impl_->offer_done) return done(kavro_base::fail("an offer is already being made"));
    impl_->offer_done = std::move(done);
    impl_->offer_due_ms = now_ms() + millis(wait) + millis(impl_->describe_limit);
    webrtc = GST_ELEMENT(gst_object_ref(impl_->webrtc));
  }
  GstPromise* promise = gst_promise_new_with_change_func(on_offer_created, hold(impl_), release);
  g_signal_emit_by_name(webrtc, "create-offer", nullptr, promise);
  gst_object_unref(webrtc);
  // The candidates gathered so far once the wait is over.
  std::weak_ptr<Impl> weak = impl_;
  std::thread([weak, wait] {
    std::this_thread::sleep_for(wait);
    if (auto impl = weak.lock()) impl->live([&] { impl->finish_offer_locked(); });
  }).detach();
}

void Peer::answer(const std::string& sdp, std::function<void(Result<void>)> done) {
  GstElement* webrtc = nullptr;
  GstSDPMessage* message = nullptr;
  gst_sdp_message_new(&message);
  if (sdp.empty() ||
      gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(sdp.data()),
                                   static_cast<guint>(sdp.size()), message) != GST_SDP_OK ||
      gst_sdp_message_medias_len(message) == 0) {
    gst_sdp_message_free(message);
    return done(kavro_base::fail("the answer is not a session description"));
  }
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->closed) {
      gst_sdp_message_free(message);
      return done(kavro_base::fail("the session was closed"));
    }
    impl_->answer_done = std::move(done);
    impl_->answer_due_ms = now_ms() + millis(impl_->describe_limit);
    webrtc = GST_ELEMENT(gst_object_ref(impl_->webrtc));
  }
  GstWebRTCSessionDescription* desc =
      gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_ANSWER, message);
  GstPromise* promise = gst_promise_new_with_change_func(on_answer_set, hold(impl_), release);
  g_signal_emit_by_name(webrtc, "set-remote-description", desc, promise);
  gst_webrtc_session_description_free(desc);
  gst_object_unref(webrtc);
}

Result<void> Peer::send(const std::string& text) {
  std::lock_guard lock(impl_->mutex);
  if (impl_->closed) return kavro_base::fail("the session was closed");
  GstWebRTCDataChannelState state;
  g_object_get(impl_->channel, "ready-state", &state, nullptr);
  if (state != GST_WEBRTC_DATA_CHANNEL_STATE_OPEN)
    return kavro_base::fail("the data channel is not open");
  GError* error = nullptr;
  if (!gst_webrtc_data_channel_send_string_full(impl_->channel, text.c_str(), &error)) {
    std::string why = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    return kavro_base::fail("the message was not sent: " + why);
  }
  return {};
}

void Peer::request_key_frame() {
  // Never takes the session's lock: the callbacks that hold it may ask.
  impl_->key_wanted.store(true, std::memory_order_relaxed);
  impl_->wake.notify_all();
}

void Peer::close() {
  if (!impl_) return;
  // The data channel closes first, as a browser's does when its connection
  // closes: the remote side sees its channel end. A remote side that no
  // longer answers is not waited for long.
  constexpr auto kChannelCloseWait = std::chrono::milliseconds(500);
  {
    std::unique_lock lock(impl_->mutex);
    if (impl_->closed) return;
    impl_->closing = true;
    GstWebRTCDataChannelState state = GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
    if (impl_->channel) g_object_get(impl_->channel, "ready-state", &state, nullptr);
    if (state == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) {
      GstWebRTCDataChannel* channel = GST_WEBRTC_DATA_CHANNEL(gst_object_ref(impl_->channel));
      lock.unlock();
      gst_webrtc_data_channel_close(channel);
      gst_object_unref(channel);
      lock.lock();
      impl_->wake.wait_for(lock, kChannelCloseWait, [&] { return impl_->channel_closed; });
    }
  }
  std::function<void(Result<std::string>)> offer_done;
  std::function<void(Result<void>)> answer_done;
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->closed) return;
    impl_->closed = true;
    offer_done = std::move(impl_->offer_done);
    answer_done = std::move(impl_->answer_done);
  }
  impl_->wake.notify_all();
  if (impl_->watchdog.joinable()) impl_->watchdog.join();
  if (offer_done) offer_done(kavro_base::fail("the session was closed"));
  if (answer_done) answer_done(kavro_base::fail("the session was closed"));
  impl_->checks.reset();
  gst_element_set_state(impl_->pipeline, GST_STATE_NULL);
  // Dropping the last references frees the handlers and their holds on
  // this session.
  if (impl_->depay_sink) {
    gst_object_unref(impl_->depay_sink);
    impl_->depay_sink = nullptr;
  }
  if (impl_->channel) {
    gst_object_unref(impl_->channel);
    impl_->channel = nullptr;
  }
  gst_object_unref(impl_->pipeline);
  impl_->pipeline = nullptr;
  impl_->webrtc = nullptr;
}

}  // namespace kavro_desktop::webrtc
