// The presence heartbeat that announces this computer to the service.
#pragma once

namespace kavro_desktop::presence {

// Starts the heartbeat once; later calls do nothing.
void start();

}  // namespace kavro_desktop::presence
