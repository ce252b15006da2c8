// A small sample pack made for tests: Ogg Vorbis files encoded by the real
// ffmpeg from generated tones and noise, and a manifest written per test.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "kavro_music/render/pack_table.h"

namespace render_test {

namespace fs = std::filesystem;

// A temporary folder removed with its contents at the end of the scope.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "kavro-synth-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Encodes an ffmpeg lavfi source to Ogg Vorbis at `out`.
inline bool encode(const std::string& source, const fs::path& out, int channels = 1) {
  const std::string cmd = "ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i '" + source +
                          "' -c:a libvorbis -ac " + std::to_string(channels) + " '" + out.string() +
                          "'";
  return std::system(cmd.c_str()) == 0;
}

inline void write_text(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// The sample files every test pack may use:
//   tone.ogg     1 s sine at 440 Hz (MIDI 69) of amplitude 0.75, 44,100 Hz mono
//   tone48.ogg   1 s sine at 440 Hz, 48,000 Hz stereo
//   hit.ogg      0.3 s fading pink noise burst
//   swell3.ogg   3 s rising noise, swell1.ogg 1 s rising noise
inline void make_samples(const fs::path& dir) {
  ASSERT_TRUE(encode("sine=frequency=440:sample_rate=44100:duration=1,volume=6", dir / "tone.ogg"));
  ASSERT_TRUE(
      encode("sine=frequency=440:sample_rate=48000:duration=1,volume=6", dir / "tone48.ogg", 2));
  ASSERT_TRUE(
      encode("anoisesrc=d=0.3:c=pink:r=44100:a=0.6,afade=t=out:st=0:d=0.3", dir / "hit.ogg"));
  ASSERT_TRUE(
      encode("anoisesrc=d=3:c=white:r=44100:a=0.4,afade=t=in:st=0:d=3", dir / "swell3.ogg"));
  ASSERT_TRUE(
      encode("anoisesrc=d=1:c=white:r=44100:a=0.4,afade=t=in:st=0:d=1", dir / "swell1.ogg"));
}

// A manifest with every instrument and hit of the shipped pack's table (so
// every name the renderer may take from a pack), all on the files of
// make_samples: hits on hit.ogg ("cymbal_swell" on swell3.ogg), notes on
// tone.ogg at MIDI 69 with the table's kind.
inline std::string full_manifest() {
  std::string m = "{";
  for (const auto& row : kavro_music::render::sampler::pack_table()) {
    if (m.size() > 1) m += ",";
    m += "\"" + row.name + "\": ";
    if (row.kind == kavro_music::render::sampler::PackRow::Hit) {
      const char* file = row.name == "cymbal_swell" ? "swell3.ogg" : "hit.ogg";
      m += "{\"hits\": [{\"vel\": 0, \"file\": \"" + std::string(file) + "\"}]}";
    } else {
      m += "{\"kind\": \"" + std::string(row.manifest_kind()) +
           "\", \"notes\": [{\"vel\": 0, \"file\": \"tone.ogg\", \"midi\": 69}]}";
    }
  }
  m += "}";
  return m;
}

}  // namespace render_test
