/*
 * Checks how the program decides whether sound could be heard at all, where it looks for the
 * signs, and how it ranks a silent sink ahead of others. The first test fills a Places value with
 * paths inside a temporary folder, so the machine's real sound setup plays no part. The second
 * reads the real places() under changed environment variables, which are shared by the process and
 * must be put back. The last test covers the pure string function that builds the rank list.
 */
#include "kavro_desktop/platform/audio_output.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>

#include "support.h"

namespace kavro_desktop {
namespace {

namespace audio = platform::audio_output;
using test::TempDir;
using test::write_file;

// The kernel's card list as Linux writes it with one card and with none.
constexpr const char* kOneCard =
    " 0 [PCH            ]: HDA-Intel - HDA Intel PCH\n"
    "                      HDA Intel PCH at 0xf7f10000 irq 32\n";
// The file exists and has text here, yet names no card, so neither existence nor a non-empty file
// is enough to count as a sound card.
constexpr const char* kNoCards = "--- no soundcards ---\n";

TEST(AudioOutput, SoundIsGivenUpOnlyWhereNothingCouldBeHeard) {
  struct Case {
    const char* name;
    std::optional<std::string> cards;  // the card list's text; absent: no such file
    const char* existing = nullptr;    // a server socket or configuration that exists
    bool named = false;
    bool present;
  };
  // One sign is enough: a card, a server path, a configuration file or a named server. Each row
  // that expects true has exactly one of them, so no sign can hide the failure of another.
  const Case cases[] = {
      {"no sound driver at all", std::nullopt, nullptr, false, false},
      {"a sound driver without cards", kNoCards, nullptr, false, false},
      {"an empty card list", "", nullptr, false, false},
      {"a sound card", kOneCard, nullptr, false, true},
      {"a PulseAudio socket without cards", kNoCards, "run/pulse/native", false, true},
      {"a PipeWire socket without cards", std::nullopt, "run/pipewire-0", false, true},
      {"a system-wide PulseAudio", std::nullopt, "system/pulse/native", false, true},
      {"the user's ALSA configuration", kNoCards, "home/.asoundrc", false, true},
      {"the system's ALSA configuration", std::nullopt, "etc/asound.conf", false, true},
      {"a sound server named in the environment", std::nullopt, nullptr, true, true},
  };
  // A fresh folder for each row keeps the files of one case from making the next one look present.
  for (const auto& c : cases) {
    TempDir dir;
    const auto& root = dir.path();
    audio::Places where;
    where.sound_cards = root / "proc/asound/cards";
    where.servers = {root / "run/pulse/native", root / "run/pipewire-0",
                     root / "system/pulse/native"};
    where.configurations = {root / "etc/asound.conf", root / "home/.asoundrc"};
    where.named_in_environment = c.named;
    // A row with nullopt leaves the list missing, while a row with "" creates an empty file; both
    // must read as no card.
    if (c.cards) write_file(where.sound_cards, *c.cards);
    // An empty regular file takes the place of a socket, so the expected result rests on the path
    // existing and not on a connection.
    if (c.existing) write_file(root / c.existing, "");
    EXPECT_EQ(audio::present(where), c.present) << c.name;
  }
}

TEST(AudioOutput, PlacesFollowTheSessionsRuntimeFolderAndNamedServers) {
  TempDir dir;
  const char* kept_runtime = std::getenv("XDG_RUNTIME_DIR");
  const char* kept_server = std::getenv("PULSE_SERVER");
  // The values are copied into strings because a pointer from getenv may no longer be valid once
  // setenv or unsetenv changes the variable.
  std::optional<std::string> runtime =
      kept_runtime ? std::optional<std::string>(kept_runtime) : std::nullopt;
  std::optional<std::string> server =
      kept_server ? std::optional<std::string>(kept_server) : std::nullopt;

  ::setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
  ::unsetenv("PULSE_SERVER");
  auto where = audio::places();
  EXPECT_EQ(where.sound_cards, "/proc/asound/cards");
  EXPECT_NE(std::find(where.servers.begin(), where.servers.end(), dir.path() / "pulse" / "native"),
            where.servers.end());
  EXPECT_NE(std::find(where.servers.begin(), where.servers.end(), dir.path() / "pipewire-0"),
            where.servers.end());
  ::setenv("PULSE_SERVER", "tcp:192.0.2.1", 1);
  EXPECT_TRUE(audio::places().named_in_environment);

  // An unset variable is unset again and not set to an empty string, as the two can mean different
  // things to later tests. The checks above are EXPECT ones, so a failure there still reaches this
  // point.
  if (runtime)
    ::setenv("XDG_RUNTIME_DIR", runtime->c_str(), 1);
  else
    ::unsetenv("XDG_RUNTIME_DIR");
  if (server)
    ::setenv("PULSE_SERVER", server->c_str(), 1);
  else
    ::unsetenv("PULSE_SERVER");
}

TEST(AudioOutput, TheSilentSinkComesFirstAndTheUsersOwnRanksStillWin) {
  // No ranks and empty ranks give the same single entry, with no trailing comma.
  EXPECT_EQ(audio::silent_sink_ranks(std::nullopt), "fakeaudiosink:MAX");
  EXPECT_EQ(audio::silent_sink_ranks(""), "fakeaudiosink:MAX");
  // GStreamer applies the entries in order: the user's come last and override.
  EXPECT_EQ(audio::silent_sink_ranks("pulsesink:MAX,avdec_h264:PRIMARY"),
            "fakeaudiosink:MAX,pulsesink:MAX,avdec_h264:PRIMARY");
}

}  // namespace
}  // namespace kavro_desktop
