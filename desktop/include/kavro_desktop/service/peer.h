// The remote desktop's native WebRTC peer for pages whose web view has no
// RTCPeerConnection (`__KAVRO__.peer`): one session per remote view, driven
// by the page. Operations: "create" (a session receiving one video and
// carrying the "ctrl" data channel; answers its id), "offer" (the local
// offer's SDP after ICE gathering, or once `wait_ms` has passed), "answer"
// (sets the service's answer), "send" (a text on the data channel), "read"
// (the next encoded video access units as bytes on the bridge's byte
// transport, waiting until there are some; null once the session is closed)
// and "close". Connection and data-channel states and data-channel messages
// reach the page as the event "peer://event".
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "kavro_desktop/platform/platform.h"

namespace kavro_desktop::peer {

inline constexpr const char* EVENT = "peer://event";

// The header of each access unit in a "read" answer, all little-endian: the
// byte length (u32), flags (u32; 1 = key frame), the timestamp in
// microseconds (u64) and the time the unit arrived (u64, microseconds since
// the epoch), followed by the unit's bytes (H.264, Annex B).
inline constexpr std::size_t UNIT_HEADER = 24;

// The module's handler.
platform::ModuleHandler module();

// Test builds: the local addresses ICE gathers on (empty: every interface).
void set_local_addresses(std::vector<std::string> addresses);

// How many sessions are open.
std::size_t open_sessions();

}  // namespace kavro_desktop::peer
