// The remote side of a remote-desktop session in tests: a second webrtcbin
// that answers an offer with a live H.264 or VP8 picture of one colour, of
// colours that take turns every second, or of numbered frames, and records
// the text messages of the data channels it is offered. It gathers on the
// loopback address only. Like a browser's encoder it can send key frames
// only at the start and when the receiver asks for one, and it can fall
// silent (send no pictures) and pick up again. It counts the key-frame
// requests (PLI and FIR) that reach it, can close its data channel as a
// remote side that hangs up, can stop every packet it sends (or only its
// RTCP), and can freeze as a hung process that neither sends nor answers.
//
// Numbered frames carry their number in the stream: each access unit holds,
// before its first slice, an SEI NAL unit of user data unregistered (payload
// type 5) with the UUID `kFrameUuid` followed by the number as eight ASCII
// digits. Decoders skip it; a receiver finds it in the encoded bytes
// (`frame_number`) without decoding or reading pixels.
#pragma once

#define GST_USE_UNSTABLE_API
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/rtp/gstrtcpbuffer.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kavro_desktop::test {

// The UUID before the number in a numbered frame's SEI (no byte of it is 0,
// so neither it nor the digits after it ever need emulation prevention).
inline constexpr std::uint8_t kFrameUuid[16] = {0x4b, 0x9e, 0x21, 0xd7, 0x6a, 0x35, 0x4f, 0xc8,
                                                0x93, 0x1d, 0xe4, 0x72, 0x58, 0xb6, 0x0f, 0xa1};
inline constexpr int kFrameDigits = 8;

// An H.264 access unit in Annex B form with the SEI of frame number `n`
// inserted before its first slice (at the end when it has none).
inline std::string with_frame_number(const std::string& au, int n) {
  std::string sei("\0\0\0\1\x06\x05", 6);
  sei.push_back(static_cast<char>(sizeof kFrameUuid + kFrameDigits));
  sei.append(reinterpret_cast<const char*>(kFrameUuid), sizeof kFrameUuid);
  char digits[kFrameDigits + 1];
  std::snprintf(digits, sizeof digits, "%0*u", kFrameDigits,
                static_cast<unsigned>(n) % 100'000'000u);
  sei.append(digits, kFrameDigits);
  sei.push_back(static_cast<char>(0x80));  // the RBSP's stop bit
  // The first slice (NAL unit type 1 or 5), by its start code (three bytes,
  // or four with a leading zero byte).
  std::size_t at = au.size();
  for (std::size_t i = 0; i + 3 < au.size(); ++i) {
    if (au[i] != 0 || au[i + 1] != 0 || au[i + 2] != 1) continue;
    const int type = au[i + 3] & 0x1f;
    if (type == 1 || type == 5) {
      at = i > 0 && au[i - 1] == 0 ? i - 1 : i;
      break;
    }
  }
  return au.substr(0, at) + sei + au.substr(at);
}

// The frame number an access unit of numbered frames carries, or -1.
inline int frame_number(const std::string& au) {
  const std::string_view uuid(reinterpret_cast<const char*>(kFrameUuid), sizeof kFrameUuid);
  const std::size_t at = std::string_view(au).find(uuid);
  if (at == std::string::npos || at + uuid.size() + kFrameDigits > au.size()) return -1;
  int n = 0;
  for (int i = 0; i < kFrameDigits; ++i) {
    const char c = au[at + uuid.size() + i];
    if (c < '0' || c > '9') return -1;
    n = n * 10 + (c - '0');
  }
  return n;
}

class TestPeer {
 public:
  struct Options {
    int width = 1280;
    int height = 720;
    int fps = 30;
    // The picture's colour as 0xAARRGGBB.
    std::uint32_t colour = 0xff00ff00;
    // Frames carry their number in the stream (see above) and the time each
    // left the payloader is kept.
    bool numbered = false;
    // Further colours (0xAARRGGBB): the picture shows `colour` and these in
    // turn, each for a second.
    std::vector<std::uint32_t> more_colours;
    // "h264" or "vp8", in the payload type the offer gives it.
    std::string codec = "h264";
    // Key frames only at the start and when the receiver asks for one, in
    // place of one every two seconds.
    bool key_frames_on_request = false;
    // The first key frame never leaves: the receiver gets pictures it cannot
    // decode until it asks for a key frame.
    bool lose_first_key_frame = false;
    // The answer agrees key-frame requests by FIR only (no "nack pli").
    bool answer_fir_only = false;
    // Every RTCP packet (report or feedback) is dropped on its way out, as
    // on a path that loses them; media, DTLS and SCTP records and the
    // answers to ICE's checks still go.
    bool drop_rtcp = false;
  };

  TestPeer() : TestPeer(Options{}) {}
  explicit TestPeer(Options options) : options_(options) { gst_init(nullptr, nullptr); }
  ~TestPeer() { drop(); }
  TestPeer(const TestPeer&) = delete;
  TestPeer& operator=(const TestPeer&) = delete;

  // Answers an offer: the answer's SDP once ICE gathering is complete
  // (empty when it failed). A session before is dropped first.
  std::string answer(const std::string& offer) {
    drop();
    std::unique_lock lock(mutex_);
    ++sessions_;
    connected_ = false;
    pipeline_ = gst_pipeline_new(nullptr);
    GstElement* source = nullptr;
    if (options_.numbered) {
      source = gst_element_factory_make("appsrc", nullptr);
      GstCaps* caps =
          gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "I420", "width", G_TYPE_INT,
                              options_.width, "height", G_TYPE_INT, options_.height, "framerate",
                              GST_TYPE_FRACTION, options_.fps, 1, nullptr);
      g_object_set(source, "caps", caps, "is-live", TRUE, "format", GST_FORMAT_TIME, nullptr);
      gst_caps_unref(caps);
    } else {
      source = gst_element_factory_make("videotestsrc", nullptr);
      g_object_set(source, "is-live", TRUE, "pattern", 17 /* solid colour */, "foreground-color",
                   options_.colour, nullptr);
      if (!options_.more_colours.empty()) {
        GstPad* pictures = gst_element_get_static_pad(source, "src");
        gst_pad_add_probe(pictures, GST_PAD_PROBE_TYPE_BUFFER, on_colour_picture, this, nullptr);
        gst_object_unref(pictures);
      }
    }
    // The gate drops every raw picture while the sender is silent: the
    // encoder then sends nothing at all.
    GstElement* gate = gst_element_factory_make("valve", nullptr);
    g_object_set(gate, "drop", silent_ ? TRUE : FALSE, nullptr);
    GstElement* raw = gst_element_factory_make("capsfilter", nullptr);
    GstCaps* raw_caps =
        gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "I420", "width", G_TYPE_INT,
                            options_.width, "height", G_TYPE_INT, options_.height, "framerate",
                            GST_TYPE_FRACTION, options_.fps, 1, nullptr);
    g_object_set(raw, "caps", raw_caps, nullptr);
    gst_caps_unref(raw_caps);
    const bool vp8 = options_.codec == "vp8";
    const int payload = payload_type(offer, vp8 ? "VP8" : "H264");
    // Key frames every two seconds, or only at the start and on request.
    const int key_distance = options_.key_frames_on_request ? (1 << 30) : options_.fps * 2;
    GstElement* encoder = nullptr;
    GstElement* profile = gst_element_factory_make("capsfilter", nullptr);
    GstElement* pay = nullptr;
    if (vp8) {
      encoder = gst_element_factory_make("vp8enc", nullptr);
      g_object_set(encoder, "deadline", G_GINT64_CONSTANT(1), "cpu-used", 16, "threads", 1,
                   "target-bitrate", 2'000'000, "keyframe-max-dist", key_distance, nullptr);
      if (options_.key_frames_on_request)
        gst_util_set_object_arg(G_OBJECT(encoder), "keyframe-mode", "disabled");
      GstCaps* caps = gst_caps_from_string("video/x-vp8");
      g_object_set(profile, "caps", caps, nullptr);
      gst_caps_unref(caps);
      pay = gst_element_factory_make("rtpvp8pay", nullptr);
      g_object_set(pay, "pt", payload, nullptr);
    } else {
      encoder = gst_element_factory_make("x264enc", nullptr);
      gst_util_set_object_arg(G_OBJECT(encoder), "tune", "zerolatency");
      gst_util_set_object_arg(G_OBJECT(encoder), "speed-preset", "ultrafast");
      // One slice a picture, as a browser's encoder sends: the payloader puts
      // the parameter sets before every IDR slice, which would cut a key frame
      // of several slices into as many access units on the receiving side.
      // Without scene cuts a change of colour makes no key frame either.
      g_object_set(encoder, "key-int-max", key_distance, "bitrate", 2000, "threads", 1,
                   "option-string", "scenecut=0", nullptr);
      // In Annex B form, whole access units: the payloader would take either,
      // and the frame numbers go in between start codes.
      GstCaps* h264 = gst_caps_from_string(
          "video/x-h264,profile=constrained-baseline,stream-format=byte-stream,alignment=au");
      g_object_set(profile, "caps", h264, nullptr);
      gst_caps_unref(h264);
      pay = gst_element_factory_make("rtph264pay", nullptr);
      g_object_set(pay, "config-interval", -1, "pt", payload, nullptr);
      gst_util_set_object_arg(G_OBJECT(pay), "aggregate-mode", "zero-latency");
    }
    GstElement* rtp = gst_element_factory_make("capsfilter", nullptr);
    GstCaps* rtp_caps =
        gst_caps_new_simple("application/x-rtp", "media", G_TYPE_STRING, "video", "encoding-name",
                            G_TYPE_STRING, vp8 ? "VP8" : "H264", "payload", G_TYPE_INT, payload,
                            "clock-rate", G_TYPE_INT, 90000, nullptr);
    g_object_set(rtp, "caps", rtp_caps, nullptr);
    gst_caps_unref(rtp_caps);
    GstPad* encoded = gst_element_get_static_pad(encoder, "src");
    gst_pad_add_probe(encoded, GST_PAD_PROBE_TYPE_BUFFER, on_key_frame, this, nullptr);
    gst_pad_add_probe(encoded, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM, on_key_request, this, nullptr);
    gst_object_unref(encoded);
    gate_ = gate;
    webrtc_ = gst_element_factory_make("webrtcbin", nullptr);
    g_object_set(webrtc_, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
    GObject* agent = nullptr;
    g_object_get(webrtc_, "ice-agent", &agent, nullptr);
    gboolean added = FALSE;
    g_signal_emit_by_name(agent, "add-local-ip-address", "127.0.0.1", &added);
    g_object_unref(agent);
    gst_bin_add_many(GST_BIN(pipeline_), source, gate, raw, encoder, profile, pay, rtp, webrtc_,
                     nullptr);
    gst_element_link_many(source, gate, raw, encoder, profile, pay, rtp, webrtc_, nullptr);
    if (options_.numbered) {
      source_ = source;
      GstPad* encoded = gst_element_get_static_pad(encoder, "src");
      gst_pad_add_probe(encoded, GST_PAD_PROBE_TYPE_BUFFER, on_encoded, this, nullptr);
      gst_object_unref(encoded);
      GstPad* paid = gst_element_get_static_pad(pay, "src");
      gst_pad_add_probe(paid,
                        GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                        on_paid, this, nullptr);
      gst_object_unref(paid);
    }
    g_signal_connect(webrtc_, "on-data-channel", G_CALLBACK(on_data_channel), this);
    g_signal_connect(webrtc_, "notify::connection-state", G_CALLBACK(on_state), this);
    g_signal_connect(webrtc_, "notify::ice-gathering-state", G_CALLBACK(on_gathering), this);
    gst_element_set_state(pipeline_, GST_STATE_PLAYING);
    if (options_.numbered) start_frames();

    GstSDPMessage* sdp = nullptr;
    gst_sdp_message_new(&sdp);
    gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(offer.data()),
                                 static_cast<guint>(offer.size()), sdp);
    GstWebRTCSessionDescription* desc =
        gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, sdp);
    GstElement* webrtc = webrtc_;
    lock.unlock();
    GstPromise* promise = gst_promise_new();
    g_signal_emit_by_name(webrtc, "set-remote-description", desc, promise);
    gst_promise_wait(promise);
    gst_promise_unref(promise);
    gst_webrtc_session_description_free(desc);
    promise = gst_promise_new();
    g_signal_emit_by_name(webrtc, "create-answer", nullptr, promise);
    gst_promise_wait(promise);
    GstWebRTCSessionDescription* answer = nullptr;
    if (const GstStructure* reply = gst_promise_get_reply(promise))
      gst_structure_get(reply, "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &answer, nullptr);
    gst_promise_unref(promise);
    if (!answer) return {};
    promise = gst_promise_new();
    g_signal_emit_by_name(webrtc, "set-local-description", answer, promise);
    gst_promise_wait(promise);
    gst_promise_unref(promise);
    gst_webrtc_session_description_free(answer);
    watch_network_sink(webrtc);
    watch_network_source(webrtc);
    watch_feedback(webrtc);
    lock.lock();
    gathered_.wait_for(lock, std::chrono::seconds(10), [&] { return gathering_done_; });
    gathering_done_ = false;
    GstWebRTCSessionDescription* local = nullptr;
    g_object_get(webrtc, "local-description", &local, nullptr);
    if (!local) return {};
    gchar* text = gst_sdp_message_as_text(local->sdp);
    std::string out = text;
    g_free(text);
    gst_webrtc_session_description_free(local);
    if (options_.answer_fir_only) out = without_lines(out, " nack pli");
    bool vanish = vanish_;
    lock.unlock();
    if (vanish) drop();
    return out;
  }

  // Later answers are followed at once by `drop`: a remote side that is
  // gone, whose answers lead nowhere.
  void vanish_after_answer(bool on) {
    std::lock_guard lock(mutex_);
    vanish_ = on;
  }

  // Ends the session at once, as a remote side that vanished: nothing is
  // sent afterwards.
  void drop() {
    GstElement* pipeline = nullptr;
    {
      std::lock_guard lock(mutex_);
      pipeline = pipeline_;
      pipeline_ = nullptr;
      webrtc_ = nullptr;
      channel_ = nullptr;
      connected_ = false;
      source_ = nullptr;
      gate_ = nullptr;
      numbers_.clear();
      paid_.clear();
      first_encoded_pts_ = GST_CLOCK_TIME_NONE;
      frozen_ = false;
    }
    thawed_.notify_all();
    {
      // The ICE agent's thread leaves its hold before its agent can go.
      std::unique_lock lock(mutex_);
      thawed_.wait(lock, [&] { return ice_holds_ == 0; });
    }
    stop_frames();
    if (!pipeline) return;
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
  }

  // Falls silent (no picture is sent, as an encoder whose picture does not
  // change; RTCP reports go on) or picks up again; also for later sessions.
  void set_silent(bool on) {
    std::lock_guard lock(mutex_);
    silent_ = on;
    if (gate_) g_object_set(gate_, "drop", on ? TRUE : FALSE, nullptr);
  }

  // Stops every packet this side sends (media, RTCP, DTLS and SCTP
  // records) or lets them through again: a path that carries nothing, while
  // ICE's connectivity checks are still answered.
  void set_cut(bool on) { cut_.store(on); }

  // Freezes as a remote side whose process hangs, or thaws: nothing is
  // sent, and from the first packet that comes in after freezing (the
  // receiver's reports, or anything on the data channel) nothing is read
  // either, so ICE's checks go unanswered too. The ICE agent's own thread
  // stands still as well: where the agent checks consent (RFC 7675, as
  // GStreamer 1.26 with libnice 0.1.22 makes it), that thread sends a
  // connectivity check of its own every 4 to 6 s whatever the streaming
  // threads do, which a hung process would not. Thawing lets all through.
  void set_frozen(bool on) {
    set_cut(on);
    GstElement* webrtc = nullptr;
    {
      std::lock_guard lock(mutex_);
      frozen_ = on;
      if (on && webrtc_) webrtc = GST_ELEMENT(gst_object_ref(webrtc_));
    }
    thawed_.notify_all();
    if (webrtc) {
      hold_ice_thread(webrtc);
      gst_object_unref(webrtc);
    }
  }

  // Hangs up as a browser's page closing its data channel does: the
  // channel closes; the connection and its pictures go on. The receiver may
  // see the channel open before this side's webrtcbin has handed it on: it
  // is waited for a while. Returns once the close is under way: a receiver
  // that ends its session as soon as it sees the close can leave this side
  // closing for good, and the answer to its next offer must not wait.
  bool hang_up() {
    GstWebRTCDataChannel* channel = nullptr;
    {
      std::unique_lock lock(mutex_);
      channel_given_.wait_for(lock, std::chrono::seconds(30), [&] { return channel_ != nullptr; });
      if (!channel_) return false;
      channel = GST_WEBRTC_DATA_CHANNEL(gst_object_ref(channel_));
    }
    gst_webrtc_data_channel_close(channel);
    // webrtcbin may start the close on a thread of its own.
    GstWebRTCDataChannelState state = GST_WEBRTC_DATA_CHANNEL_STATE_OPEN;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      g_object_get(channel, "ready-state", &state, nullptr);
      if (state != GST_WEBRTC_DATA_CHANNEL_STATE_OPEN ||
          std::chrono::steady_clock::now() >= until)
        break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    gst_object_unref(channel);
    return state == GST_WEBRTC_DATA_CHANNEL_STATE_CLOSING ||
           state == GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
  }

  // Key-frame requests received as RTCP feedback, over all sessions:
  // picture loss indications and full intra requests.
  int plis() {
    std::lock_guard lock(mutex_);
    return plis_;
  }
  int firs() {
    std::lock_guard lock(mutex_);
    return firs_;
  }

  // Sends a text on the data channel.
  bool send(const std::string& text) {
    std::lock_guard lock(mutex_);
    if (!channel_) return false;
    return gst_webrtc_data_channel_send_string_full(channel_, text.c_str(), nullptr);
  }

  // The messages received so far, each as "label message".
  std::vector<std::string> messages() {
    std::lock_guard lock(mutex_);
    return messages_;
  }

  bool connected() {
    std::lock_guard lock(mutex_);
    return connected_;
  }
  int sessions() {
    std::lock_guard lock(mutex_);
    return sessions_;
  }
  bool channel_open() {
    std::lock_guard lock(mutex_);
    return channel_ != nullptr;
  }
  // Whether the receiver ended the session: its data channel closed.
  bool ended() {
    std::lock_guard lock(mutex_);
    return ended_;
  }
  // Key frames encoded, and key-frame requests that reached the encoder,
  // over all sessions.
  int key_frames() {
    std::lock_guard lock(mutex_);
    return key_frames_;
  }
  int key_requests() {
    std::lock_guard lock(mutex_);
    return key_requests_;
  }

  // Numbered frames: the wall-clock time (µs since the epoch, comparable
  // with a page's performance.timeOrigin + now()) each frame number left for
  // the network first. Numbers start at 0 with each session.
  std::map<int, std::int64_t> sent_times() {
    std::lock_guard lock(mutex_);
    return sent_;
  }
  // The same for leaving the payloader, before webrtcbin's own threads.
  std::map<int, std::int64_t> paid_times() {
    std::lock_guard lock(mutex_);
    return paid_;
  }

  static std::int64_t now_us() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }

 private:
  static void on_data_channel(GstElement*, GstWebRTCDataChannel* channel, gpointer data) {
    auto* self = static_cast<TestPeer*>(data);
    {
      std::lock_guard lock(self->mutex_);
      self->channel_ = channel;
      self->ended_ = false;
    }
    self->channel_given_.notify_all();
    g_signal_connect(channel, "on-message-string", G_CALLBACK(on_message), self);
    g_signal_connect(channel, "on-close", G_CALLBACK(on_channel_close), self);
  }
  static void on_channel_close(GstWebRTCDataChannel* channel, gpointer data) {
    auto* self = static_cast<TestPeer*>(data);
    std::lock_guard lock(self->mutex_);
    if (channel == self->channel_) self->ended_ = true;
  }
  // `sdp` without its lines that contain `part`.
  static std::string without_lines(const std::string& sdp, const std::string& part) {
    std::string out;
    for (std::size_t at = 0; at < sdp.size();) {
      std::size_t end = sdp.find('\n', at);
      end = end == std::string::npos ? sdp.size() : end + 1;
      const std::string line = sdp.substr(at, end - at);
      if (line.find(part) == std::string::npos) out += line;
      at = end;
    }
    return out;
  }
  // Counts the key-frame requests that come as RTCP feedback to the RTP
  // session of webrtcbin's rtpbin (one session: the media are bundled).
  void watch_feedback(GstElement* webrtc) {
    each_element(webrtc, "rtpbin", [&](GstElement* rtpbin) {
      GObject* session = nullptr;
      g_signal_emit_by_name(rtpbin, "get-internal-session", 0u, &session);
      if (session) {
        g_signal_connect(session, "on-feedback-rtcp", G_CALLBACK(on_feedback), this);
        g_object_unref(session);
      }
    });
  }
  // Calls `fn` once with each element inside `bin` that `factory` made. An
  // element added or removed meanwhile makes the walk start again, without
  // calling `fn` twice for one element.
  template <class Fn>
  static void each_element(GstElement* bin, const char* factory, Fn fn) {
    GstIterator* it = gst_bin_iterate_recurse(GST_BIN(bin));
    GValue item = G_VALUE_INIT;
    std::set<GstElement*> done;
    for (bool more = true; more;) {
      switch (gst_iterator_next(it, &item)) {
        case GST_ITERATOR_OK: {
          auto* element = GST_ELEMENT(g_value_get_object(&item));
          GstElementFactory* made_by = gst_element_get_factory(element);
          if (made_by && g_str_equal(GST_OBJECT_NAME(made_by), factory) &&
              done.insert(element).second)
            fn(element);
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
  }
  static void on_feedback(GObject*, guint type, guint fbtype, guint, guint, GstBuffer*,
                          gpointer data) {
    auto* self = static_cast<TestPeer*>(data);
    if (type != GST_RTCP_TYPE_PSFB) return;
    std::lock_guard lock(self->mutex_);
    if (fbtype == GST_RTCP_PSFB_TYPE_PLI) ++self->plis_;
    if (fbtype == GST_RTCP_PSFB_TYPE_FIR) ++self->firs_;
  }
  // Whether a packet on its way to the network is RTCP (SRTCP): version 2
  // and a packet type of 192 to 223 (RFC 5761), as opposed to RTP's
  // payload types or a DTLS record.
  static bool is_rtcp(GstBuffer* buffer) {
    guint8 head[2] = {0, 0};
    if (gst_buffer_extract(buffer, 0, head, 2) != 2) return false;
    return (head[0] >> 6) == 2 && head[1] >= 192 && head[1] <= 223;
  }
  // Drops every packet on its way out while the path is cut, and every RTCP
  // packet where those are dropped.
  static GstPadProbeReturn on_outgoing(GstPad*, GstPadProbeInfo* info, gpointer data) {
    auto* self = static_cast<TestPeer*>(data);
    if (self->cut_.load()) return GST_PAD_PROBE_DROP;
    if (!self->options_.drop_rtcp) return GST_PAD_PROBE_OK;
    if (info->type & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
      GstBufferList* list = gst_buffer_list_make_writable(GST_PAD_PROBE_INFO_BUFFER_LIST(info));
      for (guint i = gst_buffer_list_length(list); i-- > 0;)
        if (is_rtcp(gst_buffer_list_get(list, i))) gst_buffer_list_remove(list, i, 1);
      GST_PAD_PROBE_INFO_DATA(info) = list;
      return gst_buffer_list_length(list) ? GST_PAD_PROBE_OK : GST_PAD_PROBE_DROP;
    }
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    return buffer && is_rtcp(buffer) ? GST_PAD_PROBE_DROP : GST_PAD_PROBE_OK;
  }
  // Holds up the thread of webrtcbin's ICE agent (libnice's timers and
  // its own checks run in the agent's main context) until thawed.
  void hold_ice_thread(GstElement* webrtc) {
    GObject* ice = nullptr;
    g_object_get(webrtc, "ice-agent", &ice, nullptr);
    if (!ice) return;
    GObject* agent = nullptr;
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "agent"))
      g_object_get(ice, "agent", &agent, nullptr);
    g_object_unref(ice);
    if (!agent) return;
    // The agent's context (a plain pointer, no reference of its own).
    GMainContext* context = nullptr;
    g_object_get(agent, "main-context", &context, nullptr);
    if (context) {
      {
        std::lock_guard lock(mutex_);
        ++ice_holds_;
      }
      GSource* hold = g_idle_source_new();
      g_source_set_priority(hold, G_PRIORITY_HIGH);
      g_source_set_callback(hold, on_ice_hold, this, nullptr);
      g_source_attach(hold, context);
      g_source_unref(hold);
    }
    g_object_unref(agent);
  }
  static gboolean on_ice_hold(gpointer data) {
    auto* self = static_cast<TestPeer*>(data);
    std::unique_lock lock(self->mutex_);
    self->thawed_.wait(lock, [&] { return !self->frozen_; });
    --self->ice_holds_;
    lock.unlock();
    self->thawed_.notify_all();
    return G_SOURCE_REMOVE;
  }

  // Holds up the network's input (the nicesrc's thread, which also reads
  // and answers ICE's checks) while the session is frozen.
  static GstPadProbeReturn on_incoming(GstPad*, GstPadProbeInfo*, gpointer data) {
    auto* self = static_cast<TestPeer*>(data);
    std::unique_lock lock(self->mutex_);
    self->thawed_.wait(lock, [&] { return !self->frozen_; });
    return GST_PAD_PROBE_OK;
  }

  // The payload type the offer gives the first `codec` ("H264", "VP8"), or
  // 96 without one.
  static int payload_type(const std::string& offer, const std::string& codec) {
    const std::string prefix = "a=rtpmap:";
    for (std::size_t at = offer.find(prefix); at != std::string::npos;
         at = offer.find(prefix, at + 1)) {
      const std::size_t space = offer.find(' ', at);
      if (space == std::string::npos) break;
      if (offer.compare(space + 1, codec.size() + 1, codec + "/") == 0)
        return std::atoi(offer.substr(at + prefix.size(), space - at - prefix.size()).c_str());
    }
    return 96;
  }
  // The colours in turn, each for a second of the pictures' time: after
  // each picture leaves the source, the colour of the next one is set. It
  // is set here, on the source's own streaming thread between two
  // pictures, because videotestsrc (GStreamer 1.22) renders a one-colour
  // picture once and copies it into every frame without a lock: a colour
  // set from another thread frees that picture under the copy, and the
  // source crashes the whole process.
  static GstPadProbeReturn on_colour_picture(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
    auto* self = static_cast<TestPeer*>(data);
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    if (!buffer || !GST_BUFFER_PTS_IS_VALID(buffer)) return GST_PAD_PROBE_OK;
    GstClockTime next = GST_BUFFER_PTS(buffer);
    if (GST_BUFFER_DURATION_IS_VALID(buffer)) next += GST_BUFFER_DURATION(buffer);
    const auto& more = self->options_.more_colours;
    const std::size_t n = static_cast<std::size_t>(next / GST_SECOND) % (more.size() + 1);
    const std::uint32_t colour = n == 0 ? self->options_.colour : more[n - 1];
    GstObject* source = GST_OBJECT_PARENT(pad);
    guint now = 0;
    g_object_get(source, "foreground-color", &now, nullptr);
    if (now != colour) g_object_set(source, "foreground-color", colour, nullptr);
    return GST_PAD_PROBE_OK;
  }
  static GstPadProbeReturn on_key_frame(GstPad*, GstPadProbeInfo* info, gpointer data) {
    auto* self = static_cast<TestPeer*>(data);
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    if (buffer && !GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT)) {
      std::lock_guard lock(self->mutex_);
      ++self->key_frames_;
      if (self->options_.lose_first_key_frame && self->key_frames_ == 1) return GST_PAD_PROBE_DROP;
    }
    return GST_PAD_PROBE_OK;
  }
  static GstPadProbeReturn on_key_request(GstPad*, GstPadProbeInfo* info, gpointer data) {
    auto* self = static_cast<TestPeer*>(data);
    GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
    const GstStructure* s = event ? gst_event_get_structure(event) : nullptr;
    if (s && gst_structure_has_name(s, "GstForceKeyUnit")) {
      std::lock_guard lock(self->mutex_);
      ++self->key_requests_;
    }
    return GST_PAD_PROBE_OK;
  }
  static void on_message(GstWebRTCDataChannel* channel, const gchar* text, gpointer data) {
    auto* self = static_cast<TestPeer*>(data);
    gchar* label = nullptr;
    g_object_get(channel, "label", &label, nullptr);
    std::lock_guard lock(self->mutex_);
    self->messages_.push_back(std::string(label ? label : "") + " " + text);
    g_free(label);
  }
  static void on_state(GstElement* webrtc, GParamSpec*, gpointer data) {
    auto* self = static_cast<TestPeer*>(data);
    GstWebRTCPeerConnectionState state;
    g_object_get(webrtc, "connection-state", &state, nullptr);
    std::lock_guard lock(self->mutex_);
    if (webrtc == self->webrtc_)
      self->connected_ = state == GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED;
  }
  static void on_gathering(GstElement* webrtc, GParamSpec*, gpointer data) {
    auto* self = static_cast<TestPeer*>(data);
    GstWebRTCICEGatheringState state;
    g_object_get(webrtc, "ice-gathering-state", &state, nullptr);
    if (state != GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) return;
    std::lock_guard lock(self->mutex_);
    self->gathering_done_ = true;
    self->gathered_.notify_all();
  }

  // Numbered frames, as the encoder hands them on: the frame's number goes
  // into the access unit, and its time is noted for the payloader's side.
  // The encoder shifts every time by one offset of its own but keeps the
  // spacing of the frames, which are stamped one frame period apart from
  // frame 0, the first one out: the number follows from the time.
  static GstPadProbeReturn on_encoded(GstPad*, GstPadProbeInfo* info, gpointer data) {
    auto* self = static_cast<TestPeer*>(data);
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    if (!buffer || !GST_BUFFER_PTS_IS_VALID(buffer)) return GST_PAD_PROBE_OK;
    const GstClockTime pts = GST_BUFFER_PTS(buffer);
    int n = 0;
    {
      std::lock_guard lock(self->mutex_);
      if (!GST_CLOCK_TIME_IS_VALID(self->first_encoded_pts_)) self->first_encoded_pts_ = pts;
      if (pts < self->first_encoded_pts_) return GST_PAD_PROBE_OK;
      n = static_cast<int>(gst_util_uint64_scale_round(pts - self->first_encoded_pts_,
                                                       self->options_.fps, GST_SECOND));
      self->numbers_[pts] = n;
    }
    GstMapInfo map;
    if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) return GST_PAD_PROBE_OK;
    std::string au(reinterpret_cast<const char*>(map.data), map.size);
    gst_buffer_unmap(buffer, &map);
    std::string numbered = with_frame_number(au, n);
    GstBuffer* out = gst_buffer_new_memdup(numbered.data(), numbered.size());
    gst_buffer_copy_into(out, buffer,
                         GstBufferCopyFlags(GST_BUFFER_COPY_FLAGS | GST_BUFFER_COPY_TIMESTAMPS |
                                            GST_BUFFER_COPY_META),
                         0, -1);
    gst_buffer_unref(buffer);
    GST_PAD_PROBE_INFO_DATA(info) = out;
    return GST_PAD_PROBE_OK;
  }

  // The packets' way out to the network (webrtcbin's nicesink, there once
  // the local description is set), where they are dropped while the path is
  // cut and, for numbered frames, each frame's send time is noted. Between
  // the payloader and this point the packets wait in webrtcbin's own
  // threads, 15 to 30 ms on a busy machine: time of the sending side, not
  // of the receiver that is measured.
  void watch_network_sink(GstElement* webrtc) {
    each_element(webrtc, "nicesink", [&](GstElement* sink) {
      if (GstPad* pad = gst_element_get_static_pad(sink, "sink")) {
        const auto buffers =
            GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST);
        gst_pad_add_probe(pad, buffers, on_outgoing, this, nullptr);
        if (options_.numbered) gst_pad_add_probe(pad, buffers, on_sent, this, nullptr);
        gst_object_unref(pad);
      }
    });
  }

  // The packets' way in from the network (webrtcbin's nicesrc), held up
  // while the session is frozen.
  void watch_network_source(GstElement* webrtc) {
    each_element(webrtc, "nicesrc", [&](GstElement* source) {
      if (GstPad* pad = gst_element_get_static_pad(source, "src")) {
        gst_pad_add_probe(
            pad, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
            on_incoming, this, nullptr);
        gst_object_unref(pad);
      }
    });
  }

  // Numbered frames: calls `note` with the frame number of each buffer of
  // a picture's packets (they keep its time), under the lock.
  template <class Note>
  void each_numbered(GstPadProbeInfo* info, Note note) {
    auto one = [&](GstBuffer* buffer) {
      auto it = numbers_.find(GST_BUFFER_PTS(buffer));
      if (it != numbers_.end()) note(it);
    };
    std::lock_guard lock(mutex_);
    if (info->type & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
      GstBufferList* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info);
      for (guint i = 0; list && i < gst_buffer_list_length(list); ++i)
        one(gst_buffer_list_get(list, i));
    } else if (GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info)) {
      one(buffer);
    }
  }
  // Each frame's time of leaving the payloader first.
  static GstPadProbeReturn on_paid(GstPad*, GstPadProbeInfo* info, gpointer data) {
    auto* self = static_cast<TestPeer*>(data);
    self->each_numbered(info, [&](auto it) { self->paid_.try_emplace(it->second, now_us()); });
    return GST_PAD_PROBE_OK;
  }
  // Each frame's time of leaving for the network first; its number is done
  // with.
  static GstPadProbeReturn on_sent(GstPad*, GstPadProbeInfo* info, gpointer data) {
    auto* self = static_cast<TestPeer*>(data);
    self->each_numbered(info, [&](auto it) {
      self->sent_[it->second] = now_us();
      self->numbers_.erase(it);
    });
    return GST_PAD_PROBE_OK;
  }

  void start_frames() {
    frames_run_ = true;
    frames_ = std::thread([this] {
      const auto period = std::chrono::microseconds(1'000'000 / options_.fps);
      auto next = std::chrono::steady_clock::now();
      const int w = options_.width, h = options_.height;
      // Green in I420 (Y 145, U 54, V 34), with a dark stripe that moves
      // across so that every frame changes, as a moving picture does.
      std::vector<std::uint8_t> frame(static_cast<std::size_t>(w * h * 3 / 2));
      std::fill(frame.begin(), frame.begin() + w * h, 145);
      std::fill(frame.begin() + w * h, frame.begin() + w * h * 5 / 4, 54);
      std::fill(frame.begin() + w * h * 5 / 4, frame.end(), 34);
      GstClockTime first_pts = GST_CLOCK_TIME_NONE;
      for (int n = 0; frames_run_; ++n) {
        GstBuffer* buffer = gst_buffer_new_memdup(frame.data(), frame.size());
        GstMapInfo map;
        if (gst_buffer_map(buffer, &map, GST_MAP_WRITE)) {
          const int x = (n * kStripe) % (w - kStripe);
          for (int row = 0; row < h; ++row) std::fill_n(map.data + row * w + x, kStripe, 60);
          gst_buffer_unmap(buffer, &map);
        }
        GstElement* source = nullptr;
        {
          std::lock_guard lock(mutex_);
          if (source_) source = GST_ELEMENT(gst_object_ref(source_));
        }
        if (!source) {
          gst_buffer_unref(buffer);
          break;
        }
        // Frame n is stamped n frame periods after the first, which is
        // stamped with the pipeline's running time: the encoded frames'
        // times give their numbers also when this thread was held up and
        // pushed several frames at once.
        if (!GST_CLOCK_TIME_IS_VALID(first_pts)) {
          if (GstClock* clock = gst_element_get_clock(source)) {
            first_pts = gst_clock_get_time(clock) - gst_element_get_base_time(source);
            gst_object_unref(clock);
          }
        }
        GST_BUFFER_PTS(buffer) =
            GST_CLOCK_TIME_IS_VALID(first_pts)
                ? first_pts + gst_util_uint64_scale(n, GST_SECOND, options_.fps)
                : GST_CLOCK_TIME_NONE;
        GST_BUFFER_DURATION(buffer) = GST_SECOND / options_.fps;
        gst_app_src_push_buffer(GST_APP_SRC(source), buffer);
        gst_object_unref(source);
        next += period;
        std::this_thread::sleep_until(next);
      }
    });
  }

  // The moving stripe's width, also how far it moves each frame.
  static constexpr int kStripe = 16;

  void stop_frames() {
    frames_run_ = false;
    if (frames_.joinable()) frames_.join();
  }

  Options options_;
  std::mutex mutex_;
  std::condition_variable gathered_;
  bool gathering_done_ = false;
  GstElement* pipeline_ = nullptr;
  GstElement* webrtc_ = nullptr;
  GstElement* source_ = nullptr;
  GstWebRTCDataChannel* channel_ = nullptr;
  std::condition_variable channel_given_;
  bool connected_ = false;
  bool vanish_ = false;
  bool silent_ = false;
  bool ended_ = false;
  int key_frames_ = 0;
  int key_requests_ = 0;
  int plis_ = 0;
  int firs_ = 0;
  std::atomic<bool> cut_{false};
  bool frozen_ = false;
  std::condition_variable thawed_;
  // Holds on the ICE agent's thread not yet left.
  int ice_holds_ = 0;
  GstElement* gate_ = nullptr;
  int sessions_ = 0;
  std::vector<std::string> messages_;
  // Numbered frames: each encoded frame's time → its number, until it has
  // left the payloader.
  std::map<GstClockTime, int> numbers_;
  GstClockTime first_encoded_pts_ = GST_CLOCK_TIME_NONE;
  std::map<int, std::int64_t> sent_;
  std::map<int, std::int64_t> paid_;
  std::atomic<bool> frames_run_{false};
  std::thread frames_;
};

}  // namespace kavro_desktop::test
