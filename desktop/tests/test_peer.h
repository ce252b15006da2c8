// The remote side of a remote-desktop session in tests: a second webrtcbin
// that answers an offer with a live H.264 picture of one colour (or of
// numbered frames) and records the text messages of the data channels it is
// offered. It gathers on the loopback address only.
#pragma once

#define GST_USE_UNSTABLE_API
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kavro_desktop::test {

class TestPeer {
 public:
  struct Options {
    int width = 1280;
    int height = 720;
    int fps = 30;
    // The picture's colour as 0xAARRGGBB.
    std::uint32_t colour = 0xff00ff00;
    // Frames carry their number as a row of black and white blocks (see
    // `frame_number_blocks`) and their send times are kept.
    bool numbered = false;
  };

  // Each number block is this many pixels square, along the picture's top
  // left; block i is white when bit i of the frame number is set.
  static constexpr int kBlock = 32;
  static constexpr int kBits = 12;

  TestPeer() : TestPeer(Options{}) {}
  explicit TestPeer(Options options) : options_(options) {
    gst_init(nullptr, nullptr);
  }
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
      GstCaps* caps = gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "I420", "width",
                                          G_TYPE_INT, options_.width, "height", G_TYPE_INT,
                                          options_.height, "framerate", GST_TYPE_FRACTION,
                                          options_.fps, 1, nullptr);
      g_object_set(source, "caps", caps, "is-live", TRUE, "format", GST_FORMAT_TIME, nullptr);
      gst_caps_unref(caps);
    } else {
      source = gst_element_factory_make("videotestsrc", nullptr);
      g_object_set(source, "is-live", TRUE, "pattern", 17 /* solid colour */, "foreground-color",
                   options_.colour, nullptr);
    }
    GstElement* raw = gst_element_factory_make("capsfilter", nullptr);
    GstCaps* raw_caps = gst_caps_new_simple(
        "video/x-raw", "format", G_TYPE_STRING, "I420", "width", G_TYPE_INT, options_.width,
        "height", G_TYPE_INT, options_.height, "framerate", GST_TYPE_FRACTION, options_.fps, 1,
        nullptr);
    g_object_set(raw, "caps", raw_caps, nullptr);
    gst_caps_unref(raw_caps);
    GstElement* encoder = gst_element_factory_make("x264enc", nullptr);
    gst_util_set_object_arg(G_OBJECT(encoder), "tune", "zerolatency");
    gst_util_set_object_arg(G_OBJECT(encoder), "speed-preset", "ultrafast");
    g_object_set(encoder, "key-int-max", options_.fps * 2, "bitrate", 2000, nullptr);
    GstElement* profile = gst_element_factory_make("capsfilter", nullptr);
    GstCaps* h264 = gst_caps_from_string("video/x-h264,profile=constrained-baseline");
    g_object_set(profile, "caps", h264, nullptr);
    gst_caps_unref(h264);
    GstElement* pay = gst_element_factory_make("rtph264pay", nullptr);
    g_object_set(pay, "config-interval", -1, "pt", 102, nullptr);
    gst_util_set_object_arg(G_OBJECT(pay), "aggregate-mode", "zero-latency");
    GstElement* rtp = gst_element_factory_make("capsfilter", nullptr);
    GstCaps* rtp_caps = gst_caps_from_string(
        "application/x-rtp,media=video,encoding-name=H264,payload=102,clock-rate=90000");
    g_object_set(rtp, "caps", rtp_caps, nullptr);
    gst_caps_unref(rtp_caps);
    webrtc_ = gst_element_factory_make("webrtcbin", nullptr);
    g_object_set(webrtc_, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
    GObject* agent = nullptr;
    g_object_get(webrtc_, "ice-agent", &agent, nullptr);
    gboolean added = FALSE;
    g_signal_emit_by_name(agent, "add-local-ip-address", "127.0.0.1", &added);
    g_object_unref(agent);
    gst_bin_add_many(GST_BIN(pipeline_), source, raw, encoder, profile, pay, rtp, webrtc_, nullptr);
    gst_element_link_many(source, raw, encoder, profile, pay, rtp, webrtc_, nullptr);
    if (options_.numbered) {
      source_ = source;
      GstPad* pad = gst_element_get_static_pad(pay, "src");
      gst_pad_add_probe(pad, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                        on_sent, this, nullptr);
      gst_object_unref(pad);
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
    GstWebRTCSessionDescription* desc = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, sdp);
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
      pushed_.clear();
      last_sent_pts_ = GST_CLOCK_TIME_NONE;
    }
    stop_frames();
    if (!pipeline) return;
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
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

  // Numbered frames: the wall-clock time (µs since the epoch, comparable
  // with a page's performance.timeOrigin + now()) each frame number left the
  // payloader first.
  std::map<int, std::int64_t> sent_times() {
    std::lock_guard lock(mutex_);
    return sent_;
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
    }
    g_signal_connect(channel, "on-message-string", G_CALLBACK(on_message), self);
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
    if (webrtc == self->webrtc_) self->connected_ = state == GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED;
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

  // Numbered frames: each frame's time of leaving the payloader first.
  static GstPadProbeReturn on_sent(GstPad*, GstPadProbeInfo* info, gpointer data) {
    auto* self = static_cast<TestPeer*>(data);
    GstBuffer* buffer = nullptr;
    if (info->type & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
      GstBufferList* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info);
      if (list && gst_buffer_list_length(list) > 0) buffer = gst_buffer_list_get(list, 0);
    } else {
      buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    }
    if (!buffer) return GST_PAD_PROBE_OK;
    // The encoder moves the times (it adds an offset of its own) but keeps
    // the order, one picture each: a new time is the next frame pushed.
    GstClockTime pts = GST_BUFFER_PTS(buffer);
    std::lock_guard lock(self->mutex_);
    if (pts == self->last_sent_pts_ || self->pushed_.empty()) return GST_PAD_PROBE_OK;
    self->last_sent_pts_ = pts;
    self->sent_[self->pushed_.front()] = now_us();
    self->pushed_.pop_front();
    return GST_PAD_PROBE_OK;
  }

  void start_frames() {
    frames_run_ = true;
    frames_ = std::thread([this] {
      const auto period = std::chrono::microseconds(1'000'000 / options_.fps);
      auto next = std::chrono::steady_clock::now();
      const int w = options_.width, h = options_.height;
      std::vector<std::uint8_t> frame(static_cast<std::size_t>(w * h * 3 / 2));
      GstClockTime first_pts = GST_CLOCK_TIME_NONE;
      for (int n = 0; frames_run_; ++n) {
        // Green in I420 (Y 145, U 54, V 34), number blocks black or white.
        std::fill(frame.begin(), frame.begin() + w * h, 145);
        std::fill(frame.begin() + w * h, frame.begin() + w * h * 5 / 4, 54);
        std::fill(frame.begin() + w * h * 5 / 4, frame.end(), 34);
        for (int bit = 0; bit < kBits; ++bit) {
          std::uint8_t y = (n >> bit) & 1 ? 235 : 16;
          for (int row = 0; row < kBlock; ++row)
            std::fill_n(frame.begin() + row * w + bit * kBlock, kBlock, y);
          for (int row = 0; row < kBlock / 2; ++row) {
            std::fill_n(frame.begin() + w * h + row * (w / 2) + bit * kBlock / 2, kBlock / 2, 128);
            std::fill_n(frame.begin() + w * h * 5 / 4 + row * (w / 2) + bit * kBlock / 2, kBlock / 2, 128);
          }
        }
        GstBuffer* buffer = gst_buffer_new_memdup(frame.data(), frame.size());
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
        // stamped with the pipeline's running time: the receiver can tell
        // a picture's number from its time also when this thread was held
        // up and pushed several frames at once.
        if (!GST_CLOCK_TIME_IS_VALID(first_pts)) {
          if (GstClock* clock = gst_element_get_clock(source)) {
            first_pts = gst_clock_get_time(clock) - gst_element_get_base_time(source);
            gst_object_unref(clock);
          }
        }
        GST_BUFFER_PTS(buffer) = GST_CLOCK_TIME_IS_VALID(first_pts)
                                     ? first_pts + gst_util_uint64_scale(n, GST_SECOND, options_.fps)
                                     : GST_CLOCK_TIME_NONE;
        GST_BUFFER_DURATION(buffer) = GST_SECOND / options_.fps;
        {
          std::lock_guard lock(mutex_);
          pushed_.push_back(n);
        }
        gst_app_src_push_buffer(GST_APP_SRC(source), buffer);
        gst_object_unref(source);
        next += period;
        std::this_thread::sleep_until(next);
      }
    });
  }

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
  bool connected_ = false;
  bool vanish_ = false;
  int sessions_ = 0;
  std::vector<std::string> messages_;
  std::deque<int> pushed_;
  GstClockTime last_sent_pts_ = GST_CLOCK_TIME_NONE;
  std::map<int, std::int64_t> sent_;
  std::atomic<bool> frames_run_{false};
  std::thread frames_;
};

// The frame number shown by a picture of numbered frames: `luma(x, y)` reads
// the picture's brightness (0 to 255) at a point.
inline int frame_number_blocks(const std::function<int(int x, int y)>& luma) {
  int n = 0;
  for (int bit = 0; bit < TestPeer::kBits; ++bit)
    if (luma(bit * TestPeer::kBlock + TestPeer::kBlock / 2, TestPeer::kBlock / 2) > 128) n |= 1 << bit;
  return n;
}

}  // namespace kavro_desktop::test
