// The web processes' video sink.
//
// WebKit's media player draws video through GStreamer's GL elements when they
// are installed and otherwise copies each frame into a plain sink; without
// them it also prints a warning on the web process's standard error for every
// video it loads. Where the GL elements are missing, the web processes are told
// to take the plain sink at once, which is what they would end up with anyway.
#pragma once

namespace kavro_desktop::platform::video_sink {

// When GStreamer has no GL sink, sets the environment that the web processes
// inherit so their media players use the plain sink without looking for the GL
// one; returns whether it did. A choice the user made in the environment is
// kept. Call before any web process is started and while no other thread reads
// the environment.
bool plain_when_gl_missing();

}  // namespace kavro_desktop::platform::video_sink
