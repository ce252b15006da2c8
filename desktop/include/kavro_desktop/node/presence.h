// The presence heartbeat that announces this computer to the service: at
// once after the first hand-over of a session, then every minute.
#pragma once

#include <asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>

#include "kavro_base/json.h"

namespace kavro_desktop::presence {

// Starts the heartbeat once; later calls do nothing.
void start();

// When `start` was first called, in milliseconds since the Unix epoch.
std::int64_t started_ms();

// The heartbeat body as it would be sent now.
kavro_base::json::Value body();

// One heartbeat with the stored session (one retry after a refused token).
asio::awaitable<void> beat();

// The time between heartbeats (60 s; tests shorten it).
extern std::atomic<std::chrono::milliseconds> interval;

}  // namespace kavro_desktop::presence
