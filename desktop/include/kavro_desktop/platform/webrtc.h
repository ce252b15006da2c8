// A WebRTC peer of the platform layer (GStreamer's webrtcbin): one session
// that receives one video stream and carries one data channel, for the pages
// of a web view that has no RTCPeerConnection of its own. No GStreamer type
// appears in this header.
//
// Threads: every function may be called from any thread. The callbacks run
// on GStreamer's threads, never after `close` has returned.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kavro_base/result.h"

namespace kavro_desktop::webrtc {

// The video codecs a session can receive.
enum class Codec : std::uint8_t { h264 = 0, vp8 = 1, vp9 = 2, av1 = 3 };

// One whole encoded picture as it came off the network: H.264 in Annex B
// form (start codes, parameter sets before each key frame), a VP8 or VP9
// frame as its payloads carry it, or an AV1 temporal unit of OBUs with their
// sizes.
struct AccessUnit {
  Codec codec = Codec::h264;
  std::string bytes;
  std::uint64_t timestamp_us = 0;
  // When the unit left the depayloader and parser: microseconds since the
  // epoch on the system clock (comparable with a page's
  // performance.timeOrigin + performance.now()).
  std::uint64_t arrived_us = 0;
  bool key = false;
};

struct Events {
  // The peer connection's state: "new", "connecting", "connected",
  // "disconnected", "failed" or "closed".
  std::function<void(const std::string& state)> on_state;
  // The data channel's state: "open" or "closed".
  std::function<void(const std::string& state)> on_channel;
  // A text message on the data channel.
  std::function<void(const std::string& text)> on_message;
  std::function<void(AccessUnit unit)> on_access_unit;
};

struct Options {
  // The data channel the offer carries.
  std::string channel_label = "ctrl";
  // The video codecs the offer carries, most wanted first: "h264/<profile-
  // level-id>" (six hex digits, such as "42e01f"), "vp8", "vp9" and "av1".
  // Unknown entries and codecs this platform cannot take apart are left out,
  // and the H.264 entries go before all others. Empty: H.264 constrained
  // baseline alone.
  std::vector<std::string> codecs;
  // The local addresses ICE gathers candidates on; empty: every interface.
  std::vector<std::string> local_addresses;
  // The longest webrtcbin may take to make and set the offer (after the
  // offer's own wait for ICE gathering) or to set the answer: past it, the
  // call fails rather than leaving its caller waiting for good.
  std::chrono::milliseconds describe_limit{15'000};
};

class Peer {
 public:
  // Starts a session that receives video and offers the data channel; no
  // STUN or TURN server is configured. The connection's state is the one
  // webrtcbin reports, except that a connected session is reported
  // "disconnected" as soon as its remote side hung up (closed the data
  // channel or its association) or nothing at all (no media, RTCP report,
  // DTLS record, nor any answer to the connectivity checks the session
  // sends every couple of seconds) came from it for several seconds, and
  // "connected" again when packets come back before it hung up. A sender
  // without pictures to send still answers those checks, so it stays
  // connected.
  static kavro_base::Result<std::unique_ptr<Peer>> create(Events events, Options options);
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // Creates the offer and sets it as the local description; `done` receives
  // the local description's SDP once ICE gathering is complete, or when
  // `wait` has passed with the candidates gathered so far; a failure when
  // the description is not set within `Options::describe_limit` after that.
  void offer(std::chrono::milliseconds wait,
             std::function<void(kavro_base::Result<std::string>)> done);
  // Sets the remote side's answer; a failure when it is not set within
  // `Options::describe_limit`.
  void answer(const std::string& sdp, std::function<void(kavro_base::Result<void>)> done);
  // Sends a text message on the data channel.
  kavro_base::Result<void> send(const std::string& text);
  // Asks the remote side for a key frame (an RTCP picture loss indication,
  // or a full intra request where the answer agreed that and not PLI), for
  // a receiver that dropped pictures and can only go on from the next
  // key frame. Requests come at most every `KEY_FRAME_INTERVAL`; one made
  // sooner waits for its turn. Until the first key frame arrived after
  // connecting, the session asks by itself.
  void request_key_frame();
  static constexpr std::chrono::milliseconds KEY_FRAME_INTERVAL{500};
  // Ends the session and joins its threads; no callback runs afterwards.
  // Pending `offer` and `answer` calls fail. The data channel is closed
  // first, so that the remote side sees the session end.
  void close();

  struct Impl;

 private:
  explicit Peer(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace kavro_desktop::webrtc
