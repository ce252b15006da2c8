/*
 * Renders single notes and hits from a folder of Ogg Vorbis recordings as mono samples at 44100
 * per second. Pack::open reads the manifest into entries; Pack::hit and Pack::note then choose a
 * recording with pick, fetch it through load, change its pitch by resampling with shift, and shape
 * its end, brightness and loudness. A Pack keeps two kinds of state between calls: decoded buffers
 * by file name, and turn counters that rotate through equivalent recordings. The same request can
 * therefore return a different take the next time, depending on what was asked before.
 */
#include "kavro_music/render/sampler.h"

#include <vorbis/vorbisfile.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "kavro_base/json.h"
#include "kavro_base/json_record.h"

namespace kavro_music::render::sampler {

namespace json = kavro_base::json;
using kavro_base::Error;
using kavro_base::Result;

// Seconds a note rings on after its written length, by entry name. Pack::note reads this in its
// non-"sus" branch, where a match replaces the default for the entry's kind.
const std::array<Tail, 16> TAILS = {{
    {"piano", 1.2},
    {"harp", 1.5},
    {"guzheng", 1.2},
    {"zither", 1.0},
    {"guitar", 0.9},
    {"eguitar", 0.5},
    {"harpsichord", 0.4},
    {"upright_bass", 0.3},
    {"marimba", 0.6},
    {"vibraphone", 1.5},
    {"glock", 1.5},
    {"xylophone", 0.4},
    {"tubular_bells", 3.0},
    {"kalimba", 1.0},
    {"steel_drum", 0.8},
    {"contrabass_pizz", 0.4},
}};

// Readers of the manifest's records, found by argument-dependent lookup.
Result<Item> json_read(json::Input in, json::Tag<Item>) {
  static constexpr auto record = json::record<Item>(
      "struct Item", json::required("vel", &Item::vel), json::required("file", &Item::file),
      json::optional("layers", &Item::layers), json::optional("midi", &Item::midi));
  return record.read(in);
}

Result<Entry> json_read(json::Input in, json::Tag<Entry>) {
  static constexpr auto record = json::record<Entry>(
      "struct Entry", json::optional("kind", &Entry::kind), json::optional("notes", &Entry::notes),
      json::optional("hits", &Entry::hits));
  return record.read(in);
}

namespace {

std::string system_error_text(int code) {
  return std::strerror(code);
}

std::string vorbis_error_text(long code) {
  switch (code) {
    case OV_EREAD: return "读取数据出错";
    case OV_EFAULT: return "解码器内部错误";
    case OV_EIMPL: return "不支持的流特性";
    case OV_EINVAL: return "参数无效";
    case OV_ENOTVORBIS: return "不是 Vorbis 数据";
    case OV_EBADHEADER: return "Vorbis 头损坏";
    case OV_EVERSION: return "Vorbis 版本不对";
    case OV_ENOTAUDIO: return "不是音频包";
    case OV_EBADPACKET: return "音频包损坏";
    case OV_EBADLINK: return "Ogg 链接损坏";
    case OV_ENOSEEK: return "流不能定位";
    case OV_HOLE: return "数据中断";
    default: return "错误码 " + std::to_string(code);
  }
}

// The decoded frames of one Ogg Vorbis file, each the mean of its channels,
// and the stream's sample rate.
struct Decoded {
  Samples samples;
  long rate = 0;
};

// unique_ptr skips its deleter for a null pointer, so a failed fopen never reaches fclose.
struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

Result<Decoded> decode(const std::filesystem::path& path) {
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
  if (!file) return Error("打开 " + path.string() + " 失败：" + system_error_text(errno));
  const auto failure = [&](long code) {
    return Error("解码 " + path.string() + " 失败：" + vorbis_error_text(code));
  };
  OggVorbis_File vf;
  // NOCLOSE leaves the FILE to the unique_ptr; otherwise ov_clear would close it too and it would
  // be closed twice.
  if (const int r = ov_open_callbacks(file.get(), &vf, nullptr, 0, OV_CALLBACKS_NOCLOSE); r < 0)
    return failure(r);
  // Declared after file, so it is destroyed first and the decoder is released while its FILE is
  // still open. It is set up once opening has succeeded, and covers each return below.
  struct Clear {
    OggVorbis_File* vf;
    ~Clear() { ov_clear(vf); }
  } clear{&vf};

  const vorbis_info* info = ov_info(&vf, -1);
  if (info == nullptr) return failure(OV_EBADHEADER);
  Decoded out;
  out.rate = info->rate;
  const ogg_int64_t total = ov_pcm_total(&vf, -1);
  // The total is negative when the length cannot be found, so it serves just as a hint for
  // reserving memory.
  if (total > 0) out.samples.reserve(static_cast<std::size_t>(total));
  for (;;) {
    float** pcm = nullptr;
    int section = 0;
    const long frames = ov_read_float(&vf, &pcm, 4096, &section);
    if (frames == 0) break;
    // A gap in the data (OV_HOLE) also arrives as a negative count, and it fails the whole file
    // rather than being skipped.
    if (frames < 0) return failure(frames);
    // Chained streams may change their channel count between sections, so it is looked up again
    // for each block.
    const vorbis_info* now = ov_info(&vf, section);
    const int channels = now != nullptr ? now->channels : 1;
    const double divisor = static_cast<double>(std::max(channels, 1));
    for (long i = 0; i < frames; ++i) {
      double sum = 0.0;
      for (int c = 0; c < channels; ++c) sum += static_cast<double>(pcm[c][i]);
      out.samples.push_back(sum / divisor);
    }
  }
  return out;
}

Samples to_samples(const Buffer& buffer) {
  return Samples(buffer->begin(), buffer->end());
}

// Scales every sample; a soft single-layer note is darkened first.
void level(Samples& x, double gain) {
  for (double& s : x) s *= gain;
}

// A count of samples from a length in samples: negative counts as 0.
std::size_t sample_count(double x) {
  // Written as a negated test so that NaN also gives 0; converting NaN or a negative value to an
  // unsigned integer is undefined.
  if (!(x > 0.0)) return 0;
  return static_cast<std::size_t>(x);
}

// The integer nearest to x (ties to even), printed without a fraction.
std::string midi_text(double x) {
  const double r = std::nearbyint(x);
  char text[64];
  std::snprintf(text, sizeof text, "%.0f", r);
  return text;
}

// A looped copy of a sustained sample long enough for `need` source samples:
// the stretch from 45 % to 88 % repeats, each repeat cross-faded in.
Samples looped(const Samples& buf, std::size_t need) {
  const std::size_t n = buf.size();
  const auto a = static_cast<std::size_t>(std::floor(0.45 * static_cast<double>(n)));
  const auto b = static_cast<std::size_t>(std::floor(0.88 * static_cast<double>(n)));
  Samples copy(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(b));
  const std::size_t loop = b - a;
  const std::size_t fade = std::min(loop / 3, std::size_t{4410});
  // A loop too short to add anything would repeat forever.
  if (a + fade >= b) return copy;
  while (copy.size() < need) {
    if (fade > 1 && copy.size() >= fade) {
      // The last fade samples of the copy are blended into the start of the loop, buf[a] onwards.
      // The blend ends exactly on buf[a + fade - 1], so the stretch appended next, from a + fade,
      // carries on without a jump.
      const std::size_t base = copy.size() - fade;
      for (std::size_t j = 0; j < fade; ++j) {
        const double g =
            j < fade - 1 ? static_cast<double>(j) / static_cast<double>(fade - 1) : 1.0;
        copy[base + j] = (1.0 - g) * copy[base + j] + g * buf[a + j];
      }
    }
    copy.insert(copy.end(), buf.begin() + static_cast<std::ptrdiff_t>(a + fade),
                buf.begin() + static_cast<std::ptrdiff_t>(b));
  }
  return copy;
}

}  // namespace

Result<Pack> Pack::open(const std::filesystem::path& folder) {
  const std::filesystem::path manifest = folder / "manifest.json";
  const auto read_failure = [&](int code) {
    return Error("读采样包清单 " + manifest.string() + " 失败：" + system_error_text(code));
  };
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(manifest.c_str(), "rb"));
  if (!file) return read_failure(errno);
  std::string text;
  char chunk[65536];
  for (;;) {
    const std::size_t got = std::fread(chunk, 1, sizeof chunk, file.get());
    text.append(chunk, got);
    // A short read means end of file or an error; ferror after the loop tells them apart.
    if (got < sizeof chunk) break;
  }
  if (std::ferror(file.get())) return read_failure(errno != 0 ? errno : EIO);

  auto doc = json::Document::parse(std::move(text));
  if (!doc.ok()) return Error("采样包清单格式不对：" + doc.error().message());
  const json::Input root = doc->root();
  if (!root.is_object())
    return Error("采样包清单格式不对：" + root.invalid_type("a map").message());

  Pack pack;
  pack.root_ = folder;
  for (json::InputMember m : root.members()) {
    // An entry that cannot be read doesn't fail the pack. Its name is removed, even if an earlier
    // duplicate was good, and hit or note later reports it as absent.
    auto entry = json::read<Entry>(m.value());
    // A repeated name keeps the later value, as for any JSON map.
    if (entry.ok())
      pack.entries_.insert_or_assign(std::string(m.name()), entry.release_value());
    else
      pack.entries_.erase(std::string(m.name()));
  }
  return pack;
}

bool Pack::has(std::string_view name) const {
  const auto it = entries_.find(name);
  return it != entries_.end() && (!it->second.notes.empty() || !it->second.hits.empty());
}

// Picks one recording for a velocity; items must not be empty. Item::vel is a layer index here,
// not a loudness: with 4 layers, vel 0.6 wants layer trunc(2.4) = 2, and vel 1.0 is capped at 3.
// The layer count is taken from the first item.
Item Pack::pick(const std::vector<Item>& items, const std::string& key, double vel) {
  const double layers = items.front().layers;
  double wanted = 0.0;
  if (layers > 1.0) wanted = std::min(layers - 1.0, std::trunc(vel * layers));

  std::vector<double> vels;
  vels.reserve(items.size());
  for (const auto& item : items) vels.push_back(item.vel);
  std::sort(vels.begin(), vels.end());
  // The distinct layers are in ascending order and the comparison below is strict, so of two
  // equally near layers the lower one wins.
  vels.erase(std::unique(vels.begin(), vels.end()), vels.end());
  double chosen = vels.front();
  double best = std::abs(chosen - wanted);
  for (double v : vels) {
    const double d = std::abs(v - wanted);
    if (d < best) {
      best = d;
      chosen = v;
    }
  }

  std::vector<const Item*> candidates;
  for (const auto& item : items)
    if (item.vel == chosen) candidates.push_back(&item);
  // NaN layers would leave nothing equal to the choice; fall back to all.
  if (candidates.empty())
    for (const auto& item : items) candidates.push_back(&item);

  // Recordings of the same layer take turns. The counter moves before it is used, so three
  // candidates on a new key give indexes 1, 2, 0. The key holds no layer, so all layers of a key
  // share one counter.
  auto it = turns_.find(key);
  if (it == turns_.end()) it = turns_.emplace(key, 0).first;
  it->second += 1;
  return *candidates[it->second % candidates.size()];
}

// Returns the file's samples at 44100 per second, decoding on first use. A failed decode is not
// cached, so the next request tries again. The buffer is shared with the cache and const, so
// callers shape a copy.
Result<Buffer> Pack::load(const std::string& file) {
  if (const auto it = cache_.find(file); it != cache_.end()) return it->second;
  Decoded decoded = TRY(decode(root_ / file));
  Samples samples = std::move(decoded.samples);
  const double rate = static_cast<double>(decoded.rate);
  if (decoded.rate != 0 && std::abs(rate - 44100.0) > 0.5) {
    // Stepping through the source at rate / 44100 keeps its pitch: a 22050 recording is read at
    // step 0.5 and comes out about twice as many samples long.
    const double r = rate / 44100.0;
    samples = shift(samples, sample_count(std::floor(static_cast<double>(samples.size()) / r)), r);
  }
  auto buffer = std::make_shared<const Samples>(std::move(samples));
  cache_.emplace(file, buffer);
  return Buffer(buffer);
}

Result<Samples> Pack::hit(std::string_view name, double vel, double semitones) {
  const auto it = entries_.find(name);
  if (it == entries_.end() || it->second.hits.empty())
    return Error("采样包里没有 " + std::string(name));
  const Item item = pick(it->second.hits, "h|" + std::string(name), vel);
  const Buffer buffer = TRY(load(item.file));

  Samples x;
  if (semitones == 0.0) {
    x = to_samples(buffer);
  } else {
    // Twelve semitones up gives ratio 2, so the hit also lasts half as long.
    const double ratio = std::pow(2.0, semitones / 12.0);
    x = shift(*buffer, sample_count(std::floor(static_cast<double>(buffer->size()) / ratio)),
              ratio);
  }

  // Layered recordings already get louder through the choice of layer, so their gain spans 0.5 to
  // 1, against 0.3 to 1 for a single layer. At vel 0.5 that is 0.75 against 0.65. Soft
  // single-layer hits are also dulled, with a cutoff of 7000 at vel 0.5.
  double gain = 0.7 * vel + 0.3;
  if (item.layers > 1.0) {
    gain = 0.5 * vel + 0.5;
  } else if (vel < 0.6) {
    x = dsp::filtered(std::move(x), 2, Band::low_pass(std::min(8000.0 * vel + 3000.0, 21950.0)));
  }
  level(x, gain);
  return x;
}

Result<Samples> Pack::note(std::string_view name, double pitch, double dur, double vel) {
  const bool piano = name == "piano";
  // Scaled before anything else, so the lower value drives the layer choice, the filter and the
  // gain alike.
  if (piano) vel *= 0.6;
  const auto it = entries_.find(name);
  if (it == entries_.end()) return Error("采样包里没有 " + std::string(name));
  const Entry& entry = it->second;
  if (entry.notes.empty()) return Error(std::string(name) + " 没有音");

  // Finds the recorded pitch closest to the one asked for; on a tie the first listed stays.
  double nearest = entry.notes.front().midi;
  double best = std::abs(nearest - pitch);
  for (const auto& item : entry.notes) {
    const double d = std::abs(item.midi - pitch);
    if (d < best) {
      best = d;
      nearest = item.midi;
    }
  }
  std::vector<Item> candidates;
  for (const auto& item : entry.notes)
    if (item.midi == nearest) candidates.push_back(item);
  // If the first midi is NaN, no distance compares as smaller and nothing equals nearest, so the
  // choice falls back to every note.
  if (candidates.empty()) candidates = entry.notes;

  const Item item = pick(candidates, "n|" + std::string(name) + "|" + midi_text(nearest), vel);
  // Uses the picked item's own midi. Playing 62 from a recording of 60 gives a ratio of about
  // 1.122.
  const double ratio = std::pow(2.0, (pitch - item.midi) / 12.0);
  const Buffer buffer = TRY(load(item.file));
  const std::size_t end = sample_count(dur * 44100.0);

  Samples x;
  if (entry.kind == "sus") {
    // need counts source samples, hence the factor ratio, while count is in output samples. It
    // covers 0.2 seconds more than count uses, plus two samples for the interpolation's
    // look-ahead. For dur 1 at ratio 1, need is 66152 and count about 57330.
    const std::size_t need = sample_count(std::floor((dur + 0.5) * 44100.0 * ratio)) + 2;
    const std::size_t count = sample_count((dur + 0.3) * 44100.0);
    if (buffer->size() < need)
      x = shift(looped(*buffer, need), count, ratio);
    else
      x = shift(*buffer, count, ratio);
    if (end < x.size()) {
      // The release lasts at most 11025 samples, a quarter of a second, and what is left after it
      // is silenced. For dur 1 it runs from 44100 to 55125.
      const std::size_t m = std::min(x.size(), end + 11025) - end;
      for (std::size_t j = 0; j < m; ++j) {
        // The last sample is set directly, which gives an exact zero and avoids dividing by m - 1
        // when m is 1.
        if (j + 1 == m) {
          x[end + j] = 0.0;
        } else {
          const double f = 1.0 - static_cast<double>(j) / static_cast<double>(m - 1);
          x[end + j] *= std::pow(f, 1.5);
        }
      }
      std::fill(x.begin() + static_cast<std::ptrdiff_t>(end + m), x.end(), 0.0);
    }
  } else {
    double tail = entry.kind == "short" ? 0.3 : 0.8;
    for (const auto& row : TAILS)
      if (row.name == name) tail = row.seconds;
    // The note stops at the end of the recording or when the tail runs out, whichever is sooner. A
    // piano note of 1 second gets at most 2.2 seconds, or 97020 samples.
    const double count =
        std::min(static_cast<double>(buffer->size()) / ratio, (dur + tail) * 44100.0);
    x = shift(*buffer, sample_count(count), ratio);
    // A recording that ends before the written length is left to its own decay. Otherwise a
    // squared fade covers everything after end, at a quarter of full level halfway through.
    if (end < x.size()) {
      const std::size_t m = x.size() - end;
      if (m > 1) {
        for (std::size_t j = 0; j < m; ++j) {
          if (j + 1 == m) {
            x[end + j] = 0.0;
          } else {
            const double f = 1.0 - static_cast<double>(j) / static_cast<double>(m - 1);
            x[end + j] *= f * f;
          }
        }
      }
    }
  }

  // Same scheme as in hit with a wider range: at vel 0.5 the gain is 0.625 for one layer and 0.725
  // for several.
  double gain = 0.75 * vel + 0.25;
  if (item.layers > 1.0) {
    gain = 0.55 * vel + 0.45;
  } else if (vel < 0.65) {
    x = dsp::filtered(std::move(x), 2, Band::low_pass(std::min(9000.0 * vel + 2500.0, 21950.0)));
  }
  // Applies to piano at any velocity, on top of the filter above for soft single-layer notes.
  if (piano) x = dsp::filtered(std::move(x), 2, Band::low_pass(7000.0));
  level(x, gain);
  return x;
}

// Resamples by cubic interpolation, reading the source at 0, step, 2 * step and so on; a step
// above 1 raises the pitch. count is an upper limit, since output stops before the last source
// sample: 5 samples at step 2 give positions 0 and 2, so two values. Empty or one-sample input
// gives an empty result.
Samples shift(const Samples& samples, std::size_t count, double step) {
  Samples out;
  const std::size_t n = samples.size();
  if (n == 0) return out;
  // Capped by the input size, so a very large count doesn't reserve memory that the early stop
  // would leave unused.
  out.reserve(std::min(count, n * 4 + 16));
  const double last = static_cast<double>(n - 1);
  // Neighbours beyond either end repeat the edge sample, so the four-point formula also works at
  // the first and last positions.
  const auto at = [&](std::ptrdiff_t i) {
    if (i < 0) i = 0;
    if (i > static_cast<std::ptrdiff_t>(n - 1)) i = static_cast<std::ptrdiff_t>(n - 1);
    return samples[static_cast<std::size_t>(i)];
  };
  for (std::size_t i = 0; i < count; ++i) {
    // Multiplied afresh rather than summed, so rounding errors don't build up over long notes.
    const double p = step * static_cast<double>(i);
    if (!(p < last)) break;
    const double fk = std::floor(p);
    const auto k = static_cast<std::ptrdiff_t>(fk);
    const double x = p - fk;
    const double y0 = at(k - 1), y1 = at(k), y2 = at(k + 1), y3 = at(k + 2);
    // A Catmull-Rom curve through y1 and y2: at x = 0 it returns y1 exactly, so step 1 copies the
    // source unchanged.
    out.push_back(
        y1 + 0.5 * x *
                 (y2 - y0 +
                  x * (2.0 * y0 - 5.0 * y1 + 4.0 * y2 - y3 + x * (3.0 * (y1 - y2) + y3 - y0))));
  }
  return out;
}

// Maps an instrument name to a pack entry by pitch and length. Strings below 58 go to "cellos"
// whatever their length; from 58 up, notes under 0.3 seconds take the short variant. Names not
// listed give nullopt.
std::optional<std::string> route(std::string_view name, double pitch, double dur) {
  const bool is_short = dur < 0.3;
  if (name == "strings") {
    if (pitch < 58) return "cellos";
    return is_short ? "violins_spic" : "violins";
  }
  if (name == "flute") return is_short ? "flute_stac" : "flute";
  if (name == "erhu") return is_short ? "erhu_stac" : "erhu";
  if (name == "cello") return "cello_solo";
  if (name == "brass") return pitch < 62 ? "horn" : "trumpet";
  if (name == "bell") return "glock";
  return std::nullopt;
}

// Kept apart from route because the same name can lead elsewhere: "cello" is "cellos" here but
// "cello_solo" there.
std::optional<std::string> bass_sample(std::string_view name) {
  static constexpr std::pair<std::string_view, std::string_view> map[] = {
      {"bassoon", "bassoon"}, {"pizz", "cellos_pizz"},           {"upright", "upright_bass"},
      {"cello", "cellos"},    {"contrabass", "contrabass_pizz"},
  };
  for (const auto& [from, to] : map)
    if (from == name) return std::string(to);
  return std::nullopt;
}

}  // namespace kavro_music::render::sampler
