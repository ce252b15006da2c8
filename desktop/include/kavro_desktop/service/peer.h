// The remote desktop's native WebRTC peer for pages whose web view has no
// RTCPeerConnection (`__KAVRO__.peer`): one session per remote view, driven
// by the page. Operations: "create" (a session receiving one video in the
// codecs the page lists in `codecs`, see webrtc::Options, and carrying the
// "ctrl" data channel; answers its id), "offer" (the local offer's SDP after
// ICE gathering, or once `wait_ms` has passed), "answer" (sets the service's
// answer), "send" (a text on the data channel), "read" (the next encoded
// video access units as bytes on the bridge's byte transport, waiting until
// there are some; null once the session is closed), "keyframe" (the page
// dropped pictures: the sender is asked for a key frame) and "close".
// Connection and data-channel states and data-channel messages reach the
// page as the event "peer://event".
//
// A session belongs to the page that created it: only that page reaches it,
// and it closes when that page goes away (a reload, another page in its
// window, the end of its web process or of its window), as a browser closes
// the peer connections of a page it leaves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "kavro_desktop/platform/platform.h"

namespace kavro_desktop::peer {

inline constexpr const char* EVENT = "peer://event";

// The header of each access unit in a "read" answer, all little-endian: the
// byte length (u32), flags (u32; bit 0: a key frame; bits 8 to 15: the
// codec, 0 H.264 in Annex B form, 1 VP8, 2 VP9, 3 AV1), the timestamp in
// microseconds (u64) and the time the unit arrived (u64, microseconds since
// the epoch), followed by the unit's bytes.
inline constexpr std::size_t UNIT_HEADER = 24;

// The module's handler.
platform::ModuleHandler module();

// Closes the sessions that page `page` of `window` created (and those it
// creates yet); see platform::on_page_gone.
void page_gone(const std::string& window, std::uint64_t page);

// Test builds: the local addresses ICE gathers on (empty: every interface).
void set_local_addresses(std::vector<std::string> addresses);

// How many sessions are open.
std::size_t open_sessions();

}  // namespace kavro_desktop::peer
