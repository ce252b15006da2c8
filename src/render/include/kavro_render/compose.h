// Composition: the clip filter chains, the film's filter graph and audio mix,
// and the render driver that turns a RenderSpec into a finished film.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <functional>

#include <tbb/task_arena.h>

#include "kavro_base/result.h"
#include "kavro_render/caption/mod.h"
#include "kavro_render/ffmpeg.h"
#include "kavro_render/ffmpeg_versions.h"
#include "kavro_render/lib.h"
#include "kavro_render/spec.h"

namespace kavro_render::compose {

using kavro_base::Error;

// Numbers in filter texts: fixed three (six) decimals with trailing zeros and
// a trailing "." removed; "-0" becomes "0".
std::string f3(double x);
std::string f6(double x);

struct Effect {
  std::filesystem::path path;
  double start = 0;   // seconds
  double volume = 1;  // linear
};

// One sound of a mix: its file, the filter text that brings it to the mix's
// format and level, and the film time it starts at (ms).
struct Cue {
  std::filesystem::path file;
  std::string level;
  std::int64_t at = 0;
  bool operator==(const Cue&) const = default;
};

// The most narration segments or sound effects that one ffmpeg run mixes,
// each an input of its own. More are premixed in batches of this many into
// files, and those files in turn, until one file holds them all.
inline constexpr std::size_t MOST_SOUNDS = 32;

// A run of clips that one ffmpeg run draws on its own: clips [first, end),
// film frames [from, to). A transition that takes the opening frames of the
// next group's first clip is drawn at the end of this group, which reads
// those frames of that clip too; the next group starts after them.
struct Group {
  std::size_t first = 0, end = 0;
  std::uint64_t from = 0, to = 0;
  bool operator==(const Group&) const = default;
};

// How the caption layer reaches ffmpeg: only the frames at which it changes,
// as a timed stream in the overlay's own pixel format (converted by the
// drawing pool), or every frame as raw RGBA (converted by ffmpeg; kept to
// check the first against).
enum class CaptionFeed { Changes, EveryFrame };

// Where the picture of a clip with a start (`in`) is read from, when not by
// a plain seek to its start.
struct PictureStart {
  // Where the source is read from, in seconds into it: the time of the frame
  // on screen at the clip's start, which may lie before that start. The
  // clip's own time still begins at the start (`Clip::in`).
  double at = 0;
  // Read from here (seconds into the source; 0: its beginning) and trimmed
  // to `at`, rather than from a seek to `at`: from the beginning when a seek
  // into it gives no frame (a stream whose only key frame is its first);
  // from just before the last key frame at or before the start in a source
  // whose seeks land on no key frame (`Plan::container_clock`).
  std::optional<double> read_from;
  bool operator==(const PictureStart&) const = default;
};

struct Plan {
  std::optional<std::filesystem::path> track;
  double track_volume = 0;
  bool duck = false;
  bool supplied_track = false;
  const spec::RenderSpec* spec = nullptr;
  std::vector<std::filesystem::path> inputs;
  std::vector<std::uint64_t> bounds;
  std::vector<Effect> effects;
  std::vector<double> voice_gains;  // dB
  // Narration files heard from a copy in the job folder, by their url: a
  // file whose decoded sound changes format part way, converted into the
  // film's sound format (ffmpeg would set the film's whole sound graph up
  // anew at the change, every sound in it starting over).
  std::map<std::string, std::filesystem::path> voice_files;
  std::vector<bool> clip_audio;
  // Per clip (or empty): its sound is stored as floats, which may be no
  // number or infinite, and is made finite as it is read. The same for the
  // supplied track. (A narration file of floats is heard from a finite copy,
  // `voice_files`.)
  std::vector<bool> clip_floats;
  bool track_floats = false;
  std::vector<std::pair<std::size_t, std::filesystem::path>> shader_clips;
  double track_gain = 0;  // dB
  bool has_captions = false;
  // The part of the frame the caption frames cover (all of it when empty):
  // only that part is fed and overlaid at its place.
  caption::Area caption_area;
  // Parts of that area, top to bottom, that the stream of changes carries
  // stacked in one picture, each overlaid at its place (the whole area when
  // there are fewer than two): the rows between them are never sent.
  std::vector<caption::Area> caption_strips;
  // For each part the stream of changes overlays (each strip, or the whole
  // area), the film frames [from, to) at which it is not clear: the overlay
  // is switched off at the others, where it would blend clear pixels only.
  std::vector<std::vector<std::pair<std::uint64_t, std::uint64_t>>> caption_drawn;
  CaptionFeed caption_feed = CaptionFeed::Changes;
  // The clips' own sound premixed group by group (`clip_sound_premixed`),
  // each file with the film time (ms) it starts at: the film's sound then
  // reads these in place of every clip's file, and none when every group's
  // premix held no samples.
  bool clip_sound_premixed = false;
  std::vector<std::pair<std::int64_t, std::filesystem::path>> sound_stems;
  // The narration (the sound effects) premixed into one file: when set, the
  // film's sound reads it in place of the segments (the effects).
  std::optional<Cue> voice_stem, effect_stem;
  // Per clip (or empty): where its picture is read from, when not by a seek
  // to its `in`.
  std::vector<std::optional<PictureStart>> picture_starts;
  // Per clip (or empty): where its sound is read from (seconds into the
  // source; 0: its beginning) and trimmed to its start, rather than from a
  // seek to the start (`clip_sound`): the beginning when the start lies
  // before the source's first picture (a seek to it lands on that picture
  // and passes over the sound before it), a little before the start in a
  // source whose seeks may land past it.
  std::vector<std::optional<double>> sound_from;
  // Per clip (or empty): its source is of a kind that ffmpeg times from the
  // first time of the streams a read takes (`ffmpeg::
  // times_from_streams_read`): every read of it counts its times on the
  // container's clock (`seek_read`), as the picture and the sound, read
  // apart, must share one clock. Seeks into such a source land on a time,
  // not a key frame: a start is read from the key frame before it.
  std::vector<bool> container_clock;
  // Per clip of `container_clock` (or empty): where its picture and its
  // sound begin on the container's clock.
  std::vector<ffmpeg::StreamFirsts> stream_firsts;
  // Seeks into those sources are given as their container's own time
  // (`ffmpeg::versions::seeks_by_container_time`, as the ffmpeg itself was seen to seek).
  bool seek_by_container_time = false;
  // The picture sizes of sources already read before the encode, by path
  // (nothing for a source without one): planning groups reads no source
  // twice.
  std::map<std::string, std::optional<std::pair<std::uint32_t, std::uint32_t>>> source_sizes;
  // Shader transitions without a rendered clip are drawn as a plain
  // cross-fade (the page's own fallback) instead of a cut.
  bool gl_as_fade = false;
  // Names the render's files that a failed ffmpeg run of the film failed
  // on, as the checks before the encode name them (`ffmpeg::Run::blame`).
  std::function<std::string(const std::vector<std::string>&, bool)> blame;

  // Appends clip i's input arguments and its chain ending in "[v{i}]", with
  // `after` frames more after the clip's own (for a cut made behind it);
  // returns the clip's own number of frames.
  std::uint64_t clip(std::size_t i, const std::vector<std::uint64_t>& lengths,
                     bool extend_for_shader, std::vector<std::string>& args,
                     std::vector<std::string>& chains, int& n, std::uint64_t after = 0) const;
  // The final encode's arguments.
  std::vector<std::string> args(std::string_view encoder, const std::filesystem::path& out) const;

  // The groups that start at these clips (the first is clip 0), with their
  // frames.
  std::vector<Group> groups(const std::vector<std::size_t>& starts) const;
  // Frames of clip i + 1 that the transition out of clip i draws together
  // with clip i: a cross-fade's, a whip's or a shader clip's length, else 0.
  std::uint64_t taken_from_next(std::size_t i, const std::vector<std::uint64_t>& lengths) const;
  // One group's picture (grade and captions included, no sound), encoded.
  std::vector<std::string> group_args(const Group& g, std::string_view encoder,
                                      const std::filesystem::path& out) const;
  // The groups' pictures joined without re-encoding (the concat list
  // `joined`) and the film's sound mixed over them.
  std::vector<std::string> mix_args(const std::filesystem::path& joined,
                                    const std::filesystem::path& out) const;

  struct Boundary {
    std::vector<std::uint64_t> lengths;
    std::size_t b = 0;
    std::filesystem::path folder;
    std::uint64_t frames = 0;
  };
  // Arguments writing the boundary frames of clip j as JPEG files
  // "{side}_%03d.jpg" in the boundary's "assets" folder.
  std::vector<std::string> boundary_args(const Boundary& ctx, std::size_t j, std::string_view trim,
                                         std::string_view side) const;

  // The picture of clips [first, end) and, when `tail` is set, the opening
  // frames of clip `end` that the transition into it takes; the first
  // `skip` frames of clip `first` left out. Appends inputs and chains; the
  // label of the result.
  std::string picture(std::size_t first, std::size_t end, bool tail, std::uint64_t skip,
                      std::vector<std::string>& args, std::vector<std::string>& chains,
                      int& n) const;
  // The colour grade and the caption layer (frames on standard input) over
  // `label`, into [vout], for the film frames first ... first + count - 1.
  void finish(std::string label, std::uint64_t first, std::uint64_t count,
              std::vector<std::string>& args, std::vector<std::string>& chains, int& n) const;
  // Appends the seek of a read of clip i's picture (or its sound) that is
  // to count its times from `seek` seconds into the source; the time to add
  // to the times read so that they do. ffmpeg counts the times of a read of
  // a `container_clock` source from the container's start only when the
  // streams it reads begin there; otherwise from their first time (5.x
  // only without a seek; 6.0 and later also with one, from the seek taken
  // on the streams' own clock, not the container's). The picture is read
  // with the sound beside it where that begins with the container, and
  // where the clip's own sound begins later in a container whose seeks give
  // whole frames; the sound's read then takes the picture too, and both
  // reads count from the earlier stream and seek alike
  // (`reads_sound_along`). A sound that begins later and is read alone is
  // read without a seek, its times counted from its own first time and
  // moved by the difference, and so is a picture that begins later than
  // the container (a subtitle or data stream opens it) when the seek lies
  // before its first time.
  double seek_read(std::size_t i, double seek, bool picture, std::vector<std::string>& args) const;
  // A read of clip i's picture takes its source's sound too (decoded and
  // dropped): as the stream that begins with the container, or as the
  // sound, beginning later, whose own read takes the picture (`clip_sound`).
  bool reads_sound_along(std::size_t i) const;
  // Clip i's own sound is mixed into the film.
  bool has_own_sound(std::size_t i) const;
  // Clip i's own sound as an input and a chain "[ca{i}]", delayed by
  // `delay` ms and, with `pad`, padded without end.
  void clip_sound(std::size_t i, std::int64_t delay, bool pad, std::vector<std::string>& args,
                  std::vector<std::string>& chains, int& n) const;
  // Arguments premixing the own sound of clips [first, end) into `out`
  // (32-bit float WAV), which starts at film time `start` (ms, set here);
  // nothing when none of those clips has sound.
  std::vector<std::string> stem_args(std::size_t first, std::size_t end,
                                     const std::filesystem::path& out, std::int64_t& start) const;
  // The narration segments that start before the film's end, each with its
  // gain; the sound effects of `effects`.
  std::vector<Cue> voice_cues() const;
  std::vector<Cue> effect_cues() const;
  // The sound of the film: every audio input and the chains ending in [aout].
  void sound(std::vector<std::string>& args, std::vector<std::string>& chains, int& n) const;

  // A rendered shader clip exists for this boundary.
  bool has_shader_clip(std::size_t boundary) const;
  // L(i) for every clip.
  std::vector<std::uint64_t> transition_lengths() const;
};

void fit_into(double cx, double cy, std::vector<std::string>& chains, std::string& label,
              std::vector<std::string>& filters, std::size_t i, std::uint32_t w, std::uint32_t h,
              bool blur);
std::string punch_zoom(const std::vector<double>& times, std::string_view t);
std::optional<std::filesystem::path> sound_path(const std::filesystem::path& folder,
                                                std::string_view name);
// The sound effects of the film that plays `film_secs` seconds: those with a
// file in `sounds`, starting at `at` raised to 0 (a start that is not a
// number is 0) and before the film's end, at `volume` clamped to [0, 4].
std::vector<Effect> plan_effects(const spec::RenderSpec& spec, const std::filesystem::path& sounds,
                                 double film_secs);
void mix(std::vector<std::string>& chains, const std::vector<std::string>& labels,
         std::string_view name);
// Arguments mixing `cues` (each file an input of its own) into `out`
// (32-bit float WAV) as the film's mix would sum them, the file starting at
// the earliest cue's time (ms, set in `start`).
std::vector<std::string> cue_mix_args(const std::vector<Cue>& cues,
                                      const std::filesystem::path& out, std::int64_t& start);

// The xfade filter text of a cross-fade name: the named transition, or for the
// names this ffmpeg lacks, an equivalent custom expression.
std::string xfade_transition(std::string_view name);
// Cross-fade names the installed ffmpeg does not know; drawn by expression.
const std::vector<std::string>& expression_xfades();

// The colour-grade filter text of a grade name, or nothing.
std::optional<std::string> grade_filter(std::string_view grade);

// Encoders tried in order: the forced one (the environment variable's value)
// or the probed ones, always closed by "libx264".
std::vector<std::string> encoder_list(const std::string& ffmpeg, const char* forced);

namespace pool {
// The process-wide drawing pool: one thread fewer than the processors, at
// least one, named "kv-render-{index}"; created on first use. The thread
// that hands it a chunk waits outside and leaves the processor to ffmpeg.
tbb::task_arena& POOL();
std::size_t thread_count();

// For a processor count (0 or less: unknown): the pool's threads, the chunk
// of frames drawn at a time and the capacity of a feed's channel.
struct Sizes {
  std::size_t threads = 1, chunk = 4, channel = 8;
  bool operator==(const Sizes&) const = default;
};
Sizes sizes(long processors);
}  // namespace pool

// Draws frame k: its bytes, or nothing for a blank (all-zero) frame.
using DrawFrame = std::function<std::optional<std::vector<std::uint8_t>>(std::uint64_t k)>;

// Frame-fed feeding: frames are drawn in chunks on the pool by a producer
// thread (by the producer itself where the process may use one processor
// only) and written in order into the child's standard input. `frame_bytes`
// is the size of a blank frame. `on_written` (optional) is told after each
// frame is written; `on_error` (optional) when a write fails.
ffmpeg::Feeder feed_frames(DrawFrame draw, const std::atomic<bool>& cancel, std::uint64_t total,
                           std::size_t frame_bytes,
                           std::function<void(std::uint64_t k)> on_written = {},
                           std::function<void(std::uint64_t k, const Error&)> on_error = {});

// The caption layer of the final encode for the film frames first ..
// first + total - 1, each picture holding `area` of the frame (the whole
// frame when empty): the frames at which the layer changes as a timed
// stream (caption::stream), or one RGBA frame per output frame. Two or more
// `strips` (parts of the area, top to bottom, as Plan::caption_strips) make
// each picture of the stream those parts stacked.
ffmpeg::Feeder feed_captions(const caption::CaptionRenderer& captions,
                             const std::atomic<bool>& cancel, std::uint64_t total,
                             caption::Area area = {}, std::uint64_t first = 0,
                             CaptionFeed feed = CaptionFeed::Changes,
                             std::vector<caption::Area> strips = {});

// Memory of one ffmpeg run of the film's picture, estimated from measured
// peaks (bytes): a part for the run itself and the encoder at the output
// size (growing with the processors the encoder's threads run on), and a
// part per clip input, by what the input is and the sizes of the pictures
// it passes.
namespace memory {
std::uint64_t run_bytes(std::uint32_t width, std::uint32_t height, const caption::Area& captions,
                        long processors);
// What a clip's input is, for the memory a run holds of it.
enum class Input {
  // A video file: its frames decoded at the source's size (those its
  // decoder keeps for reference and those waiting for the graph), then
  // scaled to cover the film's picture.
  Recording,
  // A picture shown still: decoded once at its own size, then scaled.
  Photo,
  // A clip the renderer drew itself at the film's size (a moving picture,
  // motion graphics): no B-frames, one reference frame.
  Drawn,
};
// `source`: the source's picture as ffmpeg shows it (turned by its display
// matrix), unknown counting as 3840x2160; a drawn clip has the film's.
// `held`: what the ffmpeg version holds per pixel of each
// (`ffmpeg::versions::input_bytes_per_pixel`).
std::uint64_t clip_bytes(std::uint32_t width, std::uint32_t height, Input input,
                         std::optional<std::pair<std::uint32_t, std::uint32_t>> source,
                         const ffmpeg::versions::InputBytes& held);
// The clips at which groups start: consecutive clips whose costs fit `room`
// together, at most `most` of them (0: no count limit); a clip that alone
// exceeds the room makes a group of its own.
std::vector<std::size_t> group_starts(const std::vector<std::uint64_t>& costs, std::uint64_t room,
                                      std::size_t most);
// This process's resident size (bytes), 0 when it cannot be read.
std::uint64_t own_bytes();
}  // namespace memory

// How a film is split into groups. The memory budget is the environment's;
// these two are for tests and benchmarks.
struct Grouping {
  std::size_t clips = 0;  // at most this many clips per group (0: as memory allows, up to 200)
  bool always = false;    // the grouped path even for a film that fits one group
  // At most this many narration segments or sound effects per mixing run
  // (0: MOST_SOUNDS).
  std::size_t sounds = 0;
};

// The clips at which the film's groups start ({0}: one group): groups whose
// ffmpeg runs fit the environment's memory budget beside the `resident`
// bytes that the rendering process holds itself, at most 200 clips (or
// `grouping.clips`) each. The sources' sizes are read under the render's
// `cancel` flag, when given.
std::vector<std::size_t> plan_groups(const Plan& plan, const Env& env, const Grouping& grouping,
                                     std::uint64_t resident,
                                     const std::atomic<bool>* cancel = nullptr);

// Runs f(0) ... f(count - 1) on at most `threads` threads (this one among
// them), each index once.
void for_each_parallel(std::size_t count, std::size_t threads,
                       const std::function<void(std::size_t)>& f);

// Removes "job-" and "film-" entries of the work root older than a day.
void purge(const std::filesystem::path& work);

Result<Outcome> render(const spec::RenderSpec& spec, const Env& env,
                       const std::atomic<bool>& cancel, const ProgressFn& progress,
                       const Grouping& grouping = {},
                       CaptionFeed caption_feed = CaptionFeed::Changes);

}  // namespace kavro_render::compose
