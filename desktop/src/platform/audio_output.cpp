// Whether the machine has anywhere to play sound; the silent sink of the web
// processes when it has not.
#include "kavro_desktop/platform/audio_output.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

namespace kavro_desktop::platform::audio_output {
namespace {

// GStreamer's silent audio sink (gst-plugins-bad). Ranked above every real
// sink, the automatic audio sink takes it first and opens no device.
constexpr const char* kSilentSinkRank = "fakeaudiosink:MAX";

std::optional<std::string> variable(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !*value) return std::nullopt;
  return std::string(value);
}

// Whether a path may exist: an error other than "not there" counts as yes.
bool may_exist(const std::filesystem::path& path) {
  std::error_code ec;
  bool found = std::filesystem::exists(path, ec);
  return found ||
         (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory);
}

bool has_sound_card(const std::filesystem::path& cards) {
  std::error_code ec;
  if (!std::filesystem::exists(cards, ec)) return may_exist(cards);
  std::ifstream in(cards);
  if (!in) return true;
  std::ostringstream text;
  text << in.rdbuf();
  std::string listed = text.str();
  return listed.find_first_not_of(" \t\n") != std::string::npos &&
         listed.find("no soundcards") == std::string::npos;
}

}  // namespace

Places places() {
  Places where;
  where.sound_cards = "/proc/asound/cards";
  std::filesystem::path runtime = "/run/user/" + std::to_string(::getuid());
  if (auto dir = variable("XDG_RUNTIME_DIR"); dir && dir->front() == '/') runtime = *dir;
  where.servers = {runtime / "pulse" / "native", runtime / "pipewire-0", "/run/pulse/native"};
  where.configurations = {"/etc/asound.conf"};
  if (auto home = variable("HOME"))
    where.configurations.push_back(std::filesystem::path(*home) / ".asoundrc");
  std::filesystem::path config;
  if (auto dir = variable("XDG_CONFIG_HOME"); dir && dir->front() == '/')
    config = *dir;
  else if (auto home = variable("HOME"))
    config = std::filesystem::path(*home) / ".config";
  if (!config.empty()) where.configurations.push_back(config / "alsa" / "asoundrc");
  for (const char* name :
       {"PULSE_SERVER", "PULSE_RUNTIME_PATH", "PIPEWIRE_REMOTE", "ALSA_CONFIG_PATH"})
    if (variable(name)) where.named_in_environment = true;
  return where;
}

bool present(const Places& where) {
  if (where.named_in_environment || has_sound_card(where.sound_cards)) return true;
  for (const auto& socket : where.servers)
    if (may_exist(socket)) return true;
  for (const auto& file : where.configurations)
    if (may_exist(file)) return true;
  return false;
}

std::string silent_sink_ranks(const std::optional<std::string>& existing) {
  std::string ranks = kSilentSinkRank;
  if (existing && !existing->empty()) ranks += "," + *existing;
  return ranks;
}

bool silence_when_absent() {
  if (present(places())) return false;
  // The web processes inherit this environment when they are started.
  ::setenv("GST_PLUGIN_FEATURE_RANK",
           silent_sink_ranks(variable("GST_PLUGIN_FEATURE_RANK")).c_str(), 1);
  return true;
}

}  // namespace kavro_desktop::platform::audio_output
