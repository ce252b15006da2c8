// Whether the machine has anywhere to play sound, and the web processes'
// media set-up when it has not.
//
// WebKit's media player builds an audio output for every <video> that has a
// sound track, muted or not. GStreamer's automatic audio sink then tries each
// sound device library in turn (OpenAL, ALSA, OSS, ...); on a machine with no
// sound card every attempt fails loudly on the web process's standard error
// before the sink settles on a silent stand-in. Where nothing could ever be
// heard, the web processes are told to take the silent stand-in at once.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kavro_desktop::platform::audio_output {

// The places where a sound output shows itself.
struct Places {
  // The kernel's list of sound cards ("--- no soundcards ---" when empty).
  std::filesystem::path sound_cards;
  // Sockets of sound servers (PulseAudio, PipeWire), any of which may exist.
  std::vector<std::filesystem::path> servers;
  // Sound set-up files of the user or the system: ALSA's own configuration
  // may route the default device to a network or Bluetooth output.
  std::vector<std::filesystem::path> configurations;
  // A sound server or configuration named in the environment.
  bool named_in_environment = false;
};

// The places of this machine and user, read from the environment.
Places places();

// Whether sound may be heard: a sound card, a sound server's socket, or a
// sound configuration of the user or the system. Unreadable places count as
// present, so sound is only given up where it is certainly absent.
bool present(const Places& where);

// The GStreamer feature ranks that make the automatic audio sink take the
// silent sink first; `existing` (the user's own ranks) follows, so it still
// wins.
std::string silent_sink_ranks(const std::optional<std::string>& existing);

// When the machine has no sound output, sets the GStreamer environment that
// the web processes inherit so their media players play sound into the silent
// sink; returns whether it did. Call before any web process is started and
// while no other thread reads the environment.
bool silence_when_absent();

}  // namespace kavro_desktop::platform::audio_output
