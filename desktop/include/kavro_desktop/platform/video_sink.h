// The web processes' video sink.
//
// WebKit's media player draws video through GStreamer's GL elements when they
// are installed and otherwise copies each frame into a plain sink; without
// them it also prints a warning on the web process's standard error for every
// video it loads. Where the GL elements are missing, the web processes are told
// to take the plain sink at once, which is what they would end up with anyway.
//
// Whether they are installed is read off GStreamer's plugin folders, not asked
// of GStreamer: asking builds GStreamer's plugin list, which on a fresh user
// folder costs most of a second (seconds on a busy machine) on the way to the
// main window.
#pragma once

#include <filesystem>
#include <vector>

namespace kavro_desktop::platform::video_sink {

// The folders GStreamer loads plugins from, as its environment variables and
// built-in folders give them.
std::vector<std::filesystem::path> plugin_folders();

// Whether any of `folders` holds GStreamer's GL plugin (the one with the GL
// sink bin WebKit looks for).
bool gl_plugin_in(const std::vector<std::filesystem::path>& folders);

// When GStreamer has no GL sink, sets the environment that the web processes
// inherit so their media players use the plain sink without looking for the GL
// one; returns whether it did. A choice the user made in the environment is
// kept. Call before any web process is started and while no other thread reads
// the environment.
bool plain_when_gl_missing();

}  // namespace kavro_desktop::platform::video_sink
