// Makes the shipped sample pack: renders every row of the pack table from a
// General MIDI sound font (through FluidSynth) or from our own synthesized
// voices, encodes each recording as Ogg Vorbis and writes "manifest.json".
//
//   make_sample_pack SOUNDFONT OUT_DIR
//
// The output depends only on the table, the sound font and this program:
// no randomness, fixed encoder settings and stream serial numbers.
#include <fluidsynth.h>
#include <vorbis/vorbisenc.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "kavro_base/json.h"
#include "kavro_music/render/pack_table.h"
#include "kavro_music/render/synth.h"

namespace {

namespace fs = std::filesystem;
namespace synth = kavro_music::render::synth;
using kavro_music::render::Samples;
using kavro_music::render::sampler::pack_table;
using kavro_music::render::sampler::PackRow;

constexpr int RATE = 44100;
// Level of the loudest recording of every instrument.
constexpr double PEAK = 0.8;
// A decaying recording ends once it stays below this level.
constexpr double SILENCE = 1e-4;
// Release rendered after a decaying note or hit is let go.
constexpr double RELEASE_SECONDS = 1.5;

// One recording before encoding.
struct Take {
  std::string file;
  int layer = 0;
  int midi = 0;
  Samples samples;
};

// ------------------------------------------------------------ rendering

class SoundFont {
 public:
  explicit SoundFont(const fs::path& path) {
    for (int level : {FLUID_PANIC, FLUID_ERR, FLUID_WARN, FLUID_INFO, FLUID_DBG})
      fluid_set_log_function(level, nullptr, nullptr);
    settings_ = new_fluid_settings();
    fluid_settings_setnum(settings_, "synth.sample-rate", RATE);
    fluid_settings_setint(settings_, "synth.reverb.active", 0);
    fluid_settings_setint(settings_, "synth.chorus.active", 0);
    fluid_settings_setint(settings_, "synth.cpu-cores", 1);
    fluid_settings_setnum(settings_, "synth.gain", 0.5);
    synth_ = new_fluid_synth(settings_);
    font_ = synth_ != nullptr ? fluid_synth_sfload(synth_, path.c_str(), 1) : FLUID_FAILED;
  }
  ~SoundFont() {
    if (synth_ != nullptr) delete_fluid_synth(synth_);
    delete_fluid_settings(settings_);
  }
  SoundFont(const SoundFont&) = delete;
  SoundFont& operator=(const SoundFont&) = delete;

  bool ok() const { return font_ != FLUID_FAILED; }

  // One note: held for `hold` seconds, then either cut (sustained notes,
  // which the renderer loops and releases itself) or let ring until silent.
  Samples play(bool drum, int program, int key, int velocity, double hold, bool cut) {
    const int channel = drum ? 9 : 0;
    fluid_synth_system_reset(synth_);
    if (drum)
      fluid_synth_program_select(synth_, channel, font_, 128, 0);
    else
      fluid_synth_program_select(synth_, channel, font_, 0, program);
    fluid_synth_noteon(synth_, channel, key, velocity);
    Samples out = render(static_cast<std::size_t>(hold * RATE));
    if (cut) return out;
    fluid_synth_noteoff(synth_, channel, key);
    const Samples tail = render(static_cast<std::size_t>(RELEASE_SECONDS * RATE));
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
  }

 private:
  // The next n frames, each the mean of the two channels.
  Samples render(std::size_t n) {
    std::vector<float> left(n), right(n);
    if (n > 0)
      fluid_synth_write_float(synth_, static_cast<int>(n), left.data(), 0, 1, right.data(), 0, 1);
    Samples out(n);
    for (std::size_t i = 0; i < n; ++i)
      out[i] = 0.5 * (static_cast<double>(left[i]) + static_cast<double>(right[i]));
    return out;
  }

  fluid_settings_t* settings_ = nullptr;
  fluid_synth_t* synth_ = nullptr;
  int font_ = FLUID_FAILED;
};

// The MIDI velocity of layer `layer` of `layers` (softest first).
int midi_velocity(int layer, int layers) {
  return 40 + (layer + 1) * 80 / layers;
}

// The voices' velocity of a layer.
double voice_velocity(int layer, int layers) {
  return 0.45 + 0.5 * (layer + 1) / layers;
}

// One recording of a row at `pitch` (0 for hits) and `layer`.
Samples record(SoundFont& font, const PackRow& row, int pitch, int layer) {
  const bool cut = row.kind == PackRow::Sus;
  switch (row.source) {
    case PackRow::GmDrum:
      return font.play(true, 0, row.number, midi_velocity(layer, row.layers), row.seconds, false);
    case PackRow::GmProgram: {
      const int key = row.kind == PackRow::Hit ? row.lo : pitch;
      return font.play(false, row.number, key, midi_velocity(layer, row.layers), row.seconds, cut);
    }
    case PackRow::Voice: {
      synth::VoiceRng rng{.state = 5};
      const double vel = voice_velocity(layer, row.layers);
      if (row.voice == "gong") return synth::gong(rng, true, vel);
      if (row.voice == "gong_small") return synth::gong(rng, false, vel);
      const synth::Voice voice = synth::tonal(row.voice);
      Samples x = voice(rng, pitch, row.seconds, vel);
      if (cut) x.resize(std::min(x.size(), static_cast<std::size_t>(row.seconds * RATE)));
      return x;
    }
  }
  return {};
}

// Drops the silence after a decaying recording and fades its last 5 ms, so
// that no recording ends in a click; sustained ones get the fade only.
void finish(Samples& x, bool trim) {
  if (trim) {
    std::size_t end = x.size();
    while (end > 0 && std::abs(x[end - 1]) < SILENCE) --end;
    x.resize(end);
  }
  const std::size_t fade = std::min<std::size_t>(x.size(), RATE / 200);
  for (std::size_t i = 0; i < fade; ++i)
    x[x.size() - fade + i] *= 1.0 - static_cast<double>(i + 1) / static_cast<double>(fade);
}

// ------------------------------------------------------------ encoding

// Encodes mono 44,100 Hz samples as an Ogg Vorbis file; `serial` names the
// stream so that the bytes never depend on a random number.
bool encode(const Samples& x, const fs::path& path, int serial) {
  vorbis_info info;
  vorbis_info_init(&info);
  if (vorbis_encode_init_vbr(&info, 1, RATE, 0.4f) != 0) return false;
  vorbis_comment comment;
  vorbis_comment_init(&comment);
  vorbis_dsp_state dsp;
  vorbis_block block;
  vorbis_analysis_init(&dsp, &info);
  vorbis_block_init(&dsp, &block);
  ogg_stream_state stream;
  ogg_stream_init(&stream, serial);

  std::string bytes;
  ogg_page page;
  const auto put_page = [&] {
    bytes.append(reinterpret_cast<const char*>(page.header),
                 static_cast<std::size_t>(page.header_len));
    bytes.append(reinterpret_cast<const char*>(page.body), static_cast<std::size_t>(page.body_len));
  };
  ogg_packet id, comm, code;
  vorbis_analysis_headerout(&dsp, &comment, &id, &comm, &code);
  ogg_stream_packetin(&stream, &id);
  ogg_stream_packetin(&stream, &comm);
  ogg_stream_packetin(&stream, &code);
  while (ogg_stream_flush(&stream, &page) != 0) put_page();

  constexpr std::size_t CHUNK = 4096;
  std::size_t at = 0;
  bool done = false;
  while (!done) {
    const std::size_t n = std::min(CHUNK, x.size() - at);
    if (n == 0) {
      vorbis_analysis_wrote(&dsp, 0);
    } else {
      float** buffer = vorbis_analysis_buffer(&dsp, static_cast<int>(n));
      for (std::size_t i = 0; i < n; ++i) buffer[0][i] = static_cast<float>(x[at + i]);
      vorbis_analysis_wrote(&dsp, static_cast<int>(n));
      at += n;
    }
    while (vorbis_analysis_blockout(&dsp, &block) == 1) {
      vorbis_analysis(&block, nullptr);
      vorbis_bitrate_addblock(&block);
      ogg_packet packet;
      while (vorbis_bitrate_flushpacket(&dsp, &packet) != 0) {
        ogg_stream_packetin(&stream, &packet);
        while (ogg_stream_pageout(&stream, &page) != 0) {
          put_page();
          if (ogg_page_eos(&page) != 0) done = true;
        }
      }
    }
    if (n == 0 && !done) {
      while (ogg_stream_flush(&stream, &page) != 0) put_page();
      done = true;
    }
  }
  ogg_stream_clear(&stream);
  vorbis_block_clear(&block);
  vorbis_dsp_clear(&dsp);
  vorbis_comment_clear(&comment);
  vorbis_info_clear(&info);

  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

// ------------------------------------------------------------ manifest

kavro_base::json::Value item(const Take& take, const PackRow& row) {
  using kavro_base::json::Value;
  auto v = Value::object({{"vel", take.layer}, {"file", take.file}, {"layers", row.layers}});
  if (row.kind != PackRow::Hit) v["midi"] = take.midi;
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s SOUNDFONT OUT_DIR\n", argv[0]);
    return 2;
  }
  const fs::path font_path = argv[1];
  const fs::path out_dir = argv[2];
  SoundFont font(font_path);
  if (!font.ok()) {
    std::fprintf(stderr, "cannot load the sound font %s\n", font_path.c_str());
    return 1;
  }

  // Render every recording; level each instrument so that its loudest
  // recording peaks at PEAK (layers keep their differences).
  const auto& table = pack_table();
  std::vector<std::vector<Take>> takes(table.size());
  for (std::size_t r = 0; r < table.size(); ++r) {
    const PackRow& row = table[r];
    std::vector<int> pitches = row.pitches();
    if (pitches.empty()) pitches.push_back(0);
    double peak = 0.0;
    for (int pitch : pitches) {
      for (int layer = 0; layer < row.layers; ++layer) {
        Take take;
        take.layer = layer;
        take.midi = pitch;
        take.file = row.kind == PackRow::Hit ? row.name + "_v" + std::to_string(layer) + ".ogg"
                                             : row.name + "_" + std::to_string(pitch) + "_v" +
                                                   std::to_string(layer) + ".ogg";
        take.samples = record(font, row, pitch, layer);
        finish(take.samples, row.kind != PackRow::Sus);
        for (double s : take.samples) peak = std::max(peak, std::abs(s));
        takes[r].push_back(std::move(take));
      }
    }
    if (!(peak > 1e-3)) {
      std::fprintf(stderr, "%s: the source gives no sound\n", row.name.c_str());
      return 1;
    }
    for (auto& take : takes[r]) {
      double take_peak = 0.0;
      for (double& s : take.samples) {
        s *= PEAK / peak;
        take_peak = std::max(take_peak, std::abs(s));
      }
      // A recording far below its instrument's level: the source has no
      // sample at that pitch.
      if (take_peak < 0.05) {
        std::fprintf(stderr, "%s: %s is silent\n", row.name.c_str(), take.file.c_str());
        return 1;
      }
    }
  }

  // Encode on a few threads; every file is independent of the others.
  std::error_code ec;
  fs::create_directories(out_dir, ec);
  for (const auto& entry : fs::directory_iterator(out_dir, ec))
    if (entry.path().extension() == ".ogg" || entry.path().filename() == "manifest.json")
      fs::remove(entry.path(), ec);
  std::vector<const Take*> jobs;
  for (const auto& row_takes : takes)
    for (const auto& take : row_takes) jobs.push_back(&take);
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  const unsigned workers = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
  std::vector<std::thread> threads;
  for (unsigned w = 0; w < workers; ++w) {
    threads.emplace_back([&] {
      for (std::size_t j = next++; j < jobs.size(); j = next++) {
        if (!encode(jobs[j]->samples, out_dir / jobs[j]->file, static_cast<int>(j + 1))) {
          std::fprintf(stderr, "cannot encode %s\n", jobs[j]->file.c_str());
          failed = true;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  if (failed) return 1;

  // The manifest comes last: its presence means the pack is complete.
  using kavro_base::json::Value;
  Value manifest = Value::object();
  for (std::size_t r = 0; r < table.size(); ++r) {
    const PackRow& row = table[r];
    Value list = Value::array();
    for (const auto& take : takes[r]) list.push_back(item(take, row));
    Value entry = Value::object();
    if (*row.manifest_kind() != '\0') entry["kind"] = row.manifest_kind();
    entry[row.kind == PackRow::Hit ? "hits" : "notes"] = std::move(list);
    manifest[row.name] = std::move(entry);
  }
  std::ofstream(out_dir / "manifest.json", std::ios::binary | std::ios::trunc)
      << kavro_base::json::write(manifest) << "\n";
  std::printf("sample pack: %zu recordings of %zu instruments in %s\n", jobs.size(), table.size(),
              out_dir.c_str());
  return 0;
}
