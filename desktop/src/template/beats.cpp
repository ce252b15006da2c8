// Beat grids of background music and cuts snapped onto them.
#include "kavro_desktop/template/beats.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <string>

#include "kavro_base/text.h"
#include "kavro_music/compose.h"
#include "kavro_render/proc.h"

namespace kavro_desktop::template_::beats {

using kavro_base::Error;
using kavro_base::Result;

namespace {

// Finds the beats of a piece of music and moves cuts between clips onto them. For an audio file,
// decode() yields mono samples and analyze() turns them into onset strengths, a beat period and a
// phase; for composed music, score_beats() takes the beats from the score. Either list, in
// seconds, suits snap_cuts(). An empty list means no usable beat, and the cuts then stay as they
// are.
constexpr std::size_t kFrame = 256;
// Bounds the grid: at 120 beats a minute, 800 beats cover 400 seconds, and later music gets none.
constexpr std::size_t kMaxBeats = 800;

double round_ms(double x) { return std::round(x * 1000) / 1000; }

Error decode_error(std::string_view why) {
  return Error("分析背景音乐节奏失败：" + std::string(why));
}

// The last non-empty line of a stream, trimmed.
std::string last_line(std::string_view text) {
  const auto fixed = kavro_base::text::to_valid_utf8(text);
  std::string_view rest = kavro_base::text::trim_end(fixed);
  auto at = rest.find_last_of('\n');
  if (at != std::string_view::npos) rest.remove_prefix(at + 1);
  return std::string(kavro_base::text::trim(rest));
}

// Autocorrelation of the centred onset curve at one lag.
double ac(const std::vector<double>& c, std::size_t lag) {
  const std::size_t m = c.size();
  if (lag >= m) return 0;
  double sum = 0;
  for (std::size_t k = 0; k + lag < m; ++k) sum += c[k] * c[k + lag];
  // Dividing by the number of products, not by m, keeps long lags comparable with short ones.
  return sum / static_cast<double>(m - lag);
}

}  // namespace

Result<std::vector<std::int16_t>> decode(const std::filesystem::path& ffmpeg,
                                         const std::filesystem::path& file) {
  kavro_render::proc::Command cmd;
  cmd.program = ffmpeg.string();
  // Gives headerless 16-bit mono at 11025 Hz, at most the first 600 seconds. The output does not
  // carry the rate, so analyze() must be given 11025 for it.
  cmd.add({"-nostdin", "-v", "error", "-i", file.string(), "-vn", "-ac", "1", "-ar", "11025", "-t",
           "600", "-f", "s16le", "-"});
  cmd.in = kavro_render::proc::Stdio::Null;
  cmd.out = kavro_render::proc::Stdio::Pipe;
  cmd.err = kavro_render::proc::Stdio::Pipe;
  // Both streams are read together, so a long decode never stalls on a full
  // pipe.
  auto run = kavro_render::proc::output(cmd);
  if (!run) return decode_error(run.error().message());
  if (!run->status.success()) return decode_error(last_line(run->err));
  // An odd last byte is dropped. Samples are put together low byte first, whatever the machine's
  // own order: bytes 0x34 0x12 give 0x1234.
  std::vector<std::int16_t> samples(run->out.size() / 2);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const auto lo = static_cast<std::uint8_t>(run->out[2 * i]);
    const auto hi = static_cast<std::uint8_t>(run->out[2 * i + 1]);
    samples[i] = static_cast<std::int16_t>(static_cast<std::uint16_t>(lo | (hi << 8)));
  }
  return samples;
}

std::vector<double> analyze(const std::vector<std::int16_t>& samples, std::uint32_t rate) {
  const std::size_t n = samples.size();
  // Under two seconds there is too little to compare, as lags of up to about one second are tried.
  if (rate == 0 || n < 2 * static_cast<std::size_t>(rate)) return {};

  // Onset strength: rises of the log energy of 256-sample frames.
  const std::size_t m = (n + kFrame - 1) / kFrame;
  std::vector<double> level(m);
  for (std::size_t k = 0; k < m; ++k) {
    const std::size_t from = k * kFrame, to = std::min(n, from + kFrame);
    double sq = 0;
    for (std::size_t i = from; i < to; ++i) {
      const double x = samples[i] / 32768.0;
      sq += x * x;
    }
    // The small addend keeps the logarithm finite for a silent frame.
    level[k] = std::log(std::sqrt(sq / static_cast<double>(to - from)) + 0.0001);
  }
  std::vector<double> onset(m, 0.0);
  for (std::size_t k = 1; k < m; ++k) onset[k] = std::max(0.0, level[k] - level[k - 1]);

  // Spreads each onset over two frames to either side, so hits slightly off the beat still line up
  // in the autocorrelation.
  static constexpr double kWeights[5] = {0.25, 0.5, 1.0, 0.5, 0.25};
  std::vector<double> c(m, 0.0);
  double mean = 0;
  for (std::size_t k = 0; k < m; ++k) {
    double s = 0;
    for (int d = -2; d <= 2; ++d) {
      const auto j = static_cast<long long>(k) + d;
      if (j >= 0 && j < static_cast<long long>(m)) s += kWeights[d + 2] * onset[j];
    }
    c[k] = s;
    mean += s;
  }
  mean /= static_cast<double>(m);
  for (auto& v : c) v -= mean;

  const double dt = static_cast<double>(kFrame) / rate;
  // Periods from about 1/3 s to 1 s are tried, 180 down to 60 beats a minute. At 11025 Hz a frame
  // lasts about 0.0232 s, so the lags run from 14 to 43.
  const auto lo = std::max<long long>(1, std::llround(1 / (3 * dt)));
  const auto hi = std::llround(1 / dt);
  std::size_t best = 0;
  double best_ac = 0;
  for (long long t = lo; t <= hi; ++t) {
    const double a = ac(c, static_cast<std::size_t>(t));
    if (a > best_ac) best = static_cast<std::size_t>(t), best_ac = a;
  }
  // A shorter period whose peak comes close wins over a longer one.
  if (best != 0 && static_cast<std::size_t>(lo) < best) {
    // Music that repeats every beat also repeats every second one, so the longest match may be a
    // multiple. The first local peak with at least 80% of the best value is taken.
    for (auto t = static_cast<std::size_t>(lo); t < best; ++t) {
      const double a = ac(c, t);
      if (a >= 0.8 * best_ac && ac(c, t - 1) <= a && ac(c, t + 1) <= a) {
        best = t;
        break;
      }
    }
  }
  double energy = 0;
  for (double v : c) energy += v * v;
  energy /= static_cast<double>(m);
  // Energy is the autocorrelation at lag 0, so the ratio tells how periodic the curve is. Silence
  // or a steady tone has next to no onsets and ends here.
  if (best == 0 || !(energy > 0) || !(ac(c, best) / energy > 0.05)) return {};

  const double a = ac(c, best - 1), b = ac(c, best), cc = ac(c, best + 1);
  const double d = a - 2 * b + cc;
  double lag = static_cast<double>(best);
  // Fits a parabola through the peak and its neighbours to get a lag between whole frames. Values
  // 2, 4, 3 give d = -3 and a shift of about +0.17, towards the larger neighbour; a nearly flat
  // top is left alone.
  if (std::abs(d) > 1e-12) lag += 0.5 * (a - cc) / d;
  double period = dt * lag;
  // A tempo under 80 is doubled, 70 becoming 140, if half the lag correlates at least 80% as well.
  if (60 / period < 80) {
    const auto h = std::llround(lag / 2);
    if (h != 0 && ac(c, static_cast<std::size_t>(std::max<long long>(h, 0))) >= 0.8 * b)
      period = dt * lag * 0.5;
  }
  if (!(period > 0)) return {};

  // Phase: the fraction of a period whose grid meets the strongest onsets.
  const double total = static_cast<double>(n) / rate;
  double phase = 0, best_score = -1;
  for (int j = 0; j < 32; ++j) {
    const double phi = period * j / 32;
    double score = 0;
    for (double t = phi; t < total; t += period) {
      // Each grid point takes the strongest onset among its frame and the two beside it, which
      // forgives rounding and small timing drift.
      const auto i = std::llround(t / dt);
      double top = 0;
      bool any = false;
      for (long long f = std::max<long long>(i - 1, 0);
           f <= std::min<long long>(i + 1, static_cast<long long>(m) - 1); ++f) {
        if (!any || onset[f] > top) top = onset[f];
        any = true;
      }
      score += top;
    }
    if (score > best_score) best_score = score, phase = phi;
  }

  std::vector<double> out;
  for (double t = phase; t < total && out.size() < kMaxBeats; t += period)
    out.push_back(round_ms(t));
  return out;
}

std::vector<double> score_beats(const kavro_base::json::Value& request, std::uint64_t seed,
                                double secs) {
  try {
    // A score that cannot be composed is no error here: the exception becomes an empty beat list.
    return kavro_music::compose::compose(request, seed, secs).beats();
  } catch (const std::exception&) {
    return {};
  } catch (...) {
    return {};
  }
}

std::vector<double> snap_cuts(const std::vector<double>& lengths,
                              const std::vector<double>& beats) {
  const std::size_t n = lengths.size();
  if (n < 2 || beats.empty()) return lengths;
  std::vector<double> bounds(n + 1, 0.0);
  double sum = 0;
  for (std::size_t k = 1; k <= n; ++k) {
    sum += lengths[k - 1];
    bounds[k] = round_ms(sum);
  }
  std::vector<double> moved = bounds;
  for (std::size_t k = 1; k < n; ++k) {
    std::size_t nearest = 0;
    double dist = std::abs(beats[0] - bounds[k]);
    for (std::size_t b = 1; b < beats.size(); ++b) {
      const double d = std::abs(beats[b] - bounds[k]);
      if (d < dist) dist = d, nearest = b;
    }
    const double beat = beats[nearest];
    // A cut moves at most one second and must leave 0.5 s on both sides, measured from the already
    // moved cut before it and the unmoved one after. Lengths 3 and 3 with a beat at 2.6 become 2.6
    // and 3.4; the outer ends stay, so the total is kept.
    if (dist <= 1.0 && beat - moved[k - 1] >= 0.5 && bounds[k + 1] - beat >= 0.5)
      moved[k] = round_ms(beat);
  }
  std::vector<double> out(n);
  for (std::size_t k = 0; k < n; ++k) out[k] = round_ms(moved[k + 1] - moved[k]);
  return out;
}

}  // namespace kavro_desktop::template_::beats
