// The platform's WebRTC peer: a GStreamer pipeline around webrtcbin that
// offers one receive-only H.264 video and one data channel. The incoming
// video is depayloaded and parsed into whole access units in Annex B form and
// handed on as they arrive, never decoded here.
#include "kavro_desktop/platform/webrtc.h"

#define GST_USE_UNSTABLE_API
#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace kavro_desktop::webrtc {

using kavro_base::Result;

namespace {

// The video the offer asks for: H.264 constrained baseline (what browsers
// and cloud encoders send for low delay), with key-frame requests by PLI.
constexpr const char* kVideoCaps =
    "application/x-rtp,media=video,encoding-name=H264,payload=102,clock-rate=90000,"
    "packetization-mode=(string)1,profile-level-id=(string)42e01f,"
    "level-asymmetry-allowed=(string)1,rtcp-fb-nack-pli=(boolean)true,"
    "rtcp-fb-nack=(boolean)true,rtcp-fb-ccm-fir=(boolean)true";

// Without any packet from the remote side for this long, a connected session
// counts as lost. ICE as GStreamer configures it does not watch a connection
// once it is up, and a remote side that vanishes sends nothing to say so;
// browsers report such a loss after about this long.
constexpr auto kSilenceLimit = std::chrono::seconds(5);
// A session that has not connected this long after the answer was set has
// failed: nobody answers its connectivity checks (ICE as configured here
// would retry for about half a minute).
constexpr auto kConnectLimit = std::chrono::seconds(10);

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

}  // namespace

struct Peer::Impl : std::enable_shared_from_this<Peer::Impl> {
  Events events;
  std::mutex mutex;
  bool closed = false;
  GstElement* pipeline = nullptr;
  GstElement* webrtc = nullptr;
  GstWebRTCDataChannel* channel = nullptr;
  std::string reported;  // the last state handed on

  // The offer waiting for ICE gathering.
  std::function<void(Result<std::string>)> offer_done;
  bool described = false;  // the local description is set
  std::function<void(Result<void>)> answer_done;

  // Liveness: the time of the last packet from the remote side, and when
  // the answer was set (0 before, and once connected).
  std::atomic<std::uint64_t> last_packet_ms{0};
  std::uint64_t answered_ms = 0;
  std::atomic<std::uint64_t> last_timestamp_us{0};
  bool probed = false;
  std::condition_variable wake;
  std::thread watchdog;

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
  void probe_transport();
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

GstPadProbeReturn on_incoming(GstPad*, GstPadProbeInfo*, gpointer data) {
  of(data).last_packet_ms.store(now_ms(), std::memory_order_relaxed);
  return GST_PAD_PROBE_OK;
}

GstFlowReturn on_sample(GstAppSink* sink, gpointer data) {
  GstSample* sample = gst_app_sink_pull_sample(sink);
  if (!sample) return GST_FLOW_EOS;
  GstBuffer* buffer = gst_sample_get_buffer(sample);
  GstMapInfo map;
  if (buffer && gst_buffer_map(buffer, &map, GST_MAP_READ)) {
    AccessUnit unit;
    unit.bytes.assign(reinterpret_cast<const char*>(map.data), map.size);
    gst_buffer_unmap(buffer, &map);
    // The picture's time (its presentation time, else its decoding time),
    // kept rising for the decoder: a picture without one comes just after
    // the one before.
    GstClockTime time = GST_BUFFER_PTS(buffer);
    if (!GST_CLOCK_TIME_IS_VALID(time)) time = GST_BUFFER_DTS(buffer);
    unit.key = !GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT);
    Peer::Impl& impl = of(data);
    std::uint64_t last = impl.last_timestamp_us.load(std::memory_order_relaxed);
    std::uint64_t us = GST_CLOCK_TIME_IS_VALID(time) ? time / 1000 : last + 1;
    if (us <= last) us = last + 1;
    impl.last_timestamp_us.store(us, std::memory_order_relaxed);
    unit.timestamp_us = us;
    unit.arrived_us = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                                     std::chrono::system_clock::now().time_since_epoch())
                                                     .count());
    impl.last_packet_ms.store(now_ms(), std::memory_order_relaxed);
    impl.live([&] {
      if (impl.events.on_access_unit) impl.events.on_access_unit(std::move(unit));
    });
  }
  gst_sample_unref(sample);
  return GST_FLOW_OK;
}

// The received video: depayloaded, parsed into whole access units with the
// parameter sets before every key frame, and taken off the pipeline.
void on_pad_added(GstElement*, GstPad* pad, gpointer data) {
  if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
  ImplPtr impl = of(data).shared_from_this();
  GstElement* depay = gst_element_factory_make("rtph264depay", nullptr);
  GstElement* parse = gst_element_factory_make("h264parse", nullptr);
  GstElement* filter = gst_element_factory_make("capsfilter", nullptr);
  GstElement* sink = gst_element_factory_make("appsink", nullptr);
  if (!depay || !parse || !filter || !sink) return;
  g_object_set(depay, "request-keyframe", TRUE, "wait-for-keyframe", TRUE, nullptr);
  g_object_set(parse, "config-interval", -1, nullptr);
  GstCaps* caps = gst_caps_from_string("video/x-h264,stream-format=byte-stream,alignment=au");
  g_object_set(filter, "caps", caps, nullptr);
  gst_caps_unref(caps);
  g_object_set(sink, "sync", FALSE, "async", FALSE, "enable-last-sample", FALSE, nullptr);
  GstAppSinkCallbacks callbacks{};
  callbacks.new_sample = on_sample;
  gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, hold(impl), release);
  gst_bin_add_many(GST_BIN(impl->pipeline), depay, parse, filter, sink, nullptr);
  gst_element_link_many(depay, parse, filter, sink, nullptr);
  for (GstElement* e : {sink, filter, parse, depay}) gst_element_sync_state_with_parent(e);
  GstPad* in = gst_element_get_static_pad(depay, "sink");
  gst_pad_link(pad, in);
  gst_object_unref(in);
}

void on_connection_state(GObject*, GParamSpec*, gpointer data) {
  Peer::Impl& impl = of(data);
  GstWebRTCPeerConnectionState state;
  g_object_get(impl.webrtc, "connection-state", &state, nullptr);
  impl.live([&] {
    if (state == GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED) {
      impl.last_packet_ms.store(now_ms(), std::memory_order_relaxed);
      impl.probe_transport();
    }
    impl.report(state_name(state));
  });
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
    if (impl.events.on_channel) impl.events.on_channel("open");
  });
}

void on_channel_close(GstWebRTCDataChannel*, gpointer data) {
  Peer::Impl& impl = of(data);
  impl.live([&] {
    if (impl.events.on_channel) impl.events.on_channel("closed");
  });
}

void on_channel_text(GstWebRTCDataChannel*, const gchar* text, gpointer data) {
  Peer::Impl& impl = of(data);
  impl.last_packet_ms.store(now_ms(), std::memory_order_relaxed);
  std::string message = text ? text : "";
  impl.live([&] {
    if (impl.events.on_message) impl.events.on_message(message);
  });
}

void on_local_set(GstPromise* promise, gpointer data) {
  gst_promise_unref(promise);
  Peer::Impl& impl = of(data);
  GstWebRTCICEGatheringState state;
  g_object_get(impl.webrtc, "ice-gathering-state", &state, nullptr);
  impl.live([&] {
    impl.described = true;
    if (state == GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) impl.finish_offer_locked();
  });
}

void on_offer_created(GstPromise* promise, gpointer data) {
  Peer::Impl& impl = of(data);
  const GstStructure* reply = gst_promise_get_reply(promise);
  GstWebRTCSessionDescription* offer = nullptr;
  if (reply) gst_structure_get(reply, "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &offer, nullptr);
  gst_promise_unref(promise);
  if (!offer) {
    std::function<void(Result<std::string>)> done;
    impl.live([&] { done = std::move(impl.offer_done); });
    if (done) done(kavro_base::fail("the offer could not be created"));
    return;
  }
  // The description is set on webrtcbin's own thread, which runs this
  // callback: its completion comes back through a promise of its own.
  GstPromise* set = gst_promise_new_with_change_func(on_local_set, hold(impl.shared_from_this()), release);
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

}  // namespace

// Watches every packet that the ICE transport hands up: media, control and
// the data channel's.
void Peer::Impl::probe_transport() {
  if (probed) return;
  GstIterator* it = gst_bin_iterate_recurse(GST_BIN(webrtc));
  GValue item = G_VALUE_INIT;
  while (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
    auto* element = GST_ELEMENT(g_value_get_object(&item));
    GstElementFactory* factory = gst_element_get_factory(element);
    if (factory && g_str_equal(GST_OBJECT_NAME(factory), "nicesrc")) {
      if (GstPad* pad = gst_element_get_static_pad(element, "src")) {
        gst_pad_add_probe(pad, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                          on_incoming, hold(shared_from_this()), release);
        gst_object_unref(pad);
        probed = true;
      }
    }
    g_value_reset(&item);
  }
  g_value_unset(&item);
  gst_iterator_free(it);
}

void Peer::Impl::watch() {
  std::unique_lock lock(mutex);
  while (!closed) {
    wake.wait_for(lock, std::chrono::milliseconds(250));
    if (closed) break;
    std::uint64_t now = now_ms();
    if (reported == "connected") {
      answered_ms = 0;
      if (now - last_packet_ms.load(std::memory_order_relaxed) >= millis(kSilenceLimit))
        report("disconnected");
    } else if (answered_ms && now - answered_ms >= millis(kConnectLimit)) {
      answered_ms = 0;
      report("failed");
    }
  }
}

Result<std::unique_ptr<Peer>> Peer::create(Events events, Options options) {
  if (!gst_ready()) return kavro_base::fail("GStreamer could not be initialised");
  auto impl = std::make_shared<Impl>();
  impl->events = std::move(events);
  impl->pipeline = gst_pipeline_new(nullptr);
  impl->webrtc = gst_element_factory_make("webrtcbin", nullptr);
  if (!impl->webrtc) {
    gst_object_unref(impl->pipeline);
    return kavro_base::fail(
        "the WebRTC element is missing (GStreamer's bad plugins and libnice are needed)");
  }
  g_object_set(impl->webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, "latency", 0,
               nullptr);
  gst_bin_add(GST_BIN(impl->pipeline), impl->webrtc);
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
  connect(impl->webrtc, "pad-added", on_pad_added, impl);
  connect(impl->webrtc, "notify::connection-state", on_connection_state, impl);
  connect(impl->webrtc, "notify::ice-gathering-state", on_gathering_state, impl);

  GstCaps* caps = gst_caps_from_string(kVideoCaps);
  GstWebRTCRTPTransceiver* transceiver = nullptr;
  g_signal_emit_by_name(impl->webrtc, "add-transceiver",
                        GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY, caps, &transceiver);
  gst_caps_unref(caps);
  if (transceiver) gst_object_unref(transceiver);

  if (gst_element_set_state(impl->pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    gst_object_unref(impl->pipeline);
    return kavro_base::fail("the WebRTC pipeline did not start");
  }
  g_signal_emit_by_name(impl->webrtc, "create-data-channel", options.channel_label.c_str(),
                        nullptr, &impl->channel);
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

void Peer::offer(std::chrono::milliseconds wait,
                 std::function<void(Result<std::string>)> done) {
  // A reference of its own: a `close` meanwhile leaves the element alive.
  GstElement* webrtc = nullptr;
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->closed) return done(kavro_base::fail("the session was closed"));
    if (impl_->offer_done) return done(kavro_base::fail("an offer is already being made"));
    impl_->offer_done = std::move(done);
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
  if (state != GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) return kavro_base::fail("the data channel is not open");
  GError* error = nullptr;
  if (!gst_webrtc_data_channel_send_string_full(impl_->channel, text.c_str(), &error)) {
    std::string why = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    return kavro_base::fail("the message was not sent: " + why);
  }
  return {};
}

void Peer::close() {
  if (!impl_) return;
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
  gst_element_set_state(impl_->pipeline, GST_STATE_NULL);
  // Dropping the last references frees the handlers and their holds on
  // this session.
  if (impl_->channel) {
    gst_object_unref(impl_->channel);
    impl_->channel = nullptr;
  }
  gst_object_unref(impl_->pipeline);
  impl_->pipeline = nullptr;
  impl_->webrtc = nullptr;
}

}  // namespace kavro_desktop::webrtc
