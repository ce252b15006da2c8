// The sample pack the build renders into resources/music: it opens, holds
// every name the renderer may take from a pack, every recording decodes, and
// pitched recordings sound at the pitch the manifest gives them. Skipped when
// the build tree has no pack.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>

#include "kavro_music/render/sampler.h"
#include "kavro_test/sample_pack.h"

namespace sampler = kavro_music::render::sampler;
using kavro_music::render::Samples;
using sampler::Pack;
namespace fs = std::filesystem;

namespace {

fs::path shipped_pack() {
  return fs::path(KAVRO_BINARY_DIR) / "resources" / "music";
}

#define REQUIRE_SHIPPED_PACK()                       \
  if (!fs::exists(shipped_pack() / "manifest.json")) \
  GTEST_SKIP() << "no sample pack in " << shipped_pack().string()

// The fundamental frequency of a steady stretch of a note, from the first
// strong peak of its normalised autocorrelation (50..2000 Hz).
double fundamental(const Samples& x, std::size_t from, std::size_t len) {
  const auto corr = [&](std::size_t lag) {
    double sum = 0, e0 = 0, e1 = 0;
    for (std::size_t i = from; i < from + len; ++i) {
      sum += x[i] * x[i + lag];
      e0 += x[i] * x[i];
      e1 += x[i + lag] * x[i + lag];
    }
    return sum / std::sqrt(e0 * e1 + 1e-30);
  };
  const std::size_t lo = 44100 / 2000, hi = 44100 / 50;
  std::vector<double> c(hi + 2, 0.0);
  double best = 0;
  for (std::size_t lag = lo; lag <= hi + 1; ++lag) {
    c[lag] = corr(lag);
    best = std::max(best, c[lag]);
  }
  for (std::size_t lag = lo + 1; lag <= hi; ++lag)
    if (c[lag] > 0.9 * best && c[lag] >= c[lag - 1] && c[lag] >= c[lag + 1]) {
      // Parabolic interpolation around the peak.
      const double a = c[lag - 1], b = c[lag], d = c[lag + 1];
      const double shift = 0.5 * (a - d) / (a - 2 * b + d);
      return 44100.0 / (static_cast<double>(lag) + shift);
    }
  return 0;
}

TEST(ShippedPack, HoldsEveryNameTheRendererReaches) {
  REQUIRE_SHIPPED_PACK();
  auto shipped = Pack::open(shipped_pack());
  ASSERT_TRUE(shipped.ok()) << shipped.error().message();

  // Every name of the tests' full manifest, read back through a pack.
  render_test::TempDir dir;
  render_test::write_text(dir.path() / "manifest.json", render_test::full_manifest());
  auto full = Pack::open(dir.path());
  ASSERT_TRUE(full.ok()) << full.error().message();
  ASSERT_GE(full->entries().size(), 50u);
  for (const auto& [name, entry] : full->entries()) {
    EXPECT_TRUE(shipped->has(name)) << name;
    const auto it = shipped->entries().find(name);
    if (it == shipped->entries().end()) continue;
    EXPECT_EQ(it->second.kind, entry.kind) << name;
    EXPECT_EQ(it->second.hits.empty(), entry.hits.empty()) << name;
  }
}

TEST(ShippedPack, EveryRecordingDecodesToSound) {
  REQUIRE_SHIPPED_PACK();
  auto pack = Pack::open(shipped_pack());
  ASSERT_TRUE(pack.ok()) << pack.error().message();
  std::size_t files = 0;
  for (const auto& [name, entry] : pack->entries()) {
    for (const auto* items : {&entry.notes, &entry.hits}) {
      for (const auto& item : *items) {
        auto buffer = pack->load(item.file);
        ASSERT_TRUE(buffer.ok()) << buffer.error().message();
        double peak = 0;
        for (double s : **buffer) peak = std::max(peak, std::abs(s));
        EXPECT_GT((*buffer)->size(), 2205u) << item.file;  // at least 50 ms
        EXPECT_GT(peak, 0.05) << item.file;
        EXPECT_LT(peak, 1.0) << item.file;
        ++files;
      }
    }
  }
  EXPECT_GT(files, 200u);
}

TEST(ShippedPack, NotesSoundAtTheirPitch) {
  REQUIRE_SHIPPED_PACK();
  auto pack = Pack::open(shipped_pack());
  ASSERT_TRUE(pack.ok()) << pack.error().message();
  struct Case {
    const char* name;
    double pitch;  // recorded pitches and pitches between them
  };
  const Case cases[] = {
      {"piano", 60},   {"piano", 62},        {"cellos", 48}, {"violins", 67}, {"flute", 72},
      {"erhu", 69},    {"cello_solo", 50},   {"horn", 58},   {"trumpet", 70}, {"bassoon", 45},
      {"guzheng", 67}, {"upright_bass", 40}, {"harp", 64},   {"marimba", 72},
  };
  for (const auto& c : cases) {
    auto note = pack->note(c.name, c.pitch, 1.0, 0.8);
    ASSERT_TRUE(note.ok()) << c.name << ": " << note.error().message();
    ASSERT_GT(note->size(), 20000u) << c.name;
    const double want = 440.0 * std::pow(2.0, (c.pitch - 69) / 12);
    const double got = fundamental(*note, 4410, 8192);
    // Within a third of a semitone.
    EXPECT_NEAR(12 * std::log2(got / want), 0.0, 0.33)
        << c.name << " at " << c.pitch << ": " << got << " Hz, want " << want;
  }
}

}  // namespace
