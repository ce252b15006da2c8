// The ffmpeg runner and the small ffmpeg services: encoder probe, video
// encoder arguments, audio check and loudness.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kavro_base/result.h"
#include "kavro_render/proc.h"

namespace kavro_render::ffmpeg {

// The child's standard input, handed to a feeder; closing it (dropping it)
// ends the input.
using Stdin = proc::Fd;

// Writes the whole buffer into the child's standard input ("管道写入：{}").
kavro_base::Result<void> write_all(Stdin& in, std::span<const std::uint8_t> bytes);
kavro_base::Result<void> write_all(Stdin& in, std::string_view bytes);

using Feeder = std::function<kavro_base::Result<void>(Stdin)>;

// One ffmpeg invocation.
struct Run {
  std::vector<std::string> args;  // after the fixed prefix
  std::string program;
  const std::atomic<bool>* cancel = nullptr;
  std::function<void(float)> progress;  // fraction done, within [0, 1]
  double total_secs = 0;
  // A child whose progress reports do not move (no new frame count or
  // output time) and that uses no processor time for longer than this is
  // killed, and so is one whose reports do not move for ten times this,
  // however busy it is (`proc::StallWatch`).
  std::chrono::milliseconds stall_limit{120000};
  // Names the files a failed run failed on, in words the user knows them
  // by ("第 2 段素材读取失败"): given the inputs ("-i" arguments) that the
  // reads of a stalled run waited on, or all the inputs of a run that
  // crashed (`crashed` true: the names are of those found at fault, for
  // instance by reading each again alone). The failure text follows what
  // it says; nothing said, it stands alone.
  std::function<std::string(const std::vector<std::string>& inputs, bool crashed)> blame;

  // Runs the child to its end; see the error texts in the source.
  kavro_base::Result<void> exec(std::optional<Feeder> feeder = std::nullopt) &&;
};

// A media file as it is handed to ffmpeg: an absolute path, so that no file
// name is read as an ffmpeg protocol ("concat:", "http:", ...).
std::string input_arg(const std::string& media);

// Encoder names that passed the probe for this executable (cached per path).
std::vector<std::string> probe_encoders(const std::string& ffmpeg);

// Moves the filter graph of `args` ("-filter_complex" and its text) into
// `file` and points the ffmpeg at `program` at it, with the option that
// program reads a graph file by (`versions::graph_file_option`, asked of the
// program itself unless known, a run the watch ends): a graph of many clips
// is longer than one command-line argument may be.
kavro_base::Result<void> graph_to_script(std::vector<std::string>& args,
                                         const std::filesystem::path& file,
                                         const std::string& program,
                                         const proc::Watch& watch = {});
// Hardware encoders tried by the probe, in order.
const std::vector<std::string>& candidate_encoders();
// Encoder names listed by `ffmpeg -encoders` output (video encoders only).
std::vector<std::string> listed_encoders(std::string_view encoders_output);

std::vector<std::string> video_codec_args(std::string_view encoder, std::uint32_t quality,
                                          std::uint32_t width, std::uint32_t height,
                                          std::uint32_t fps);

// The probes below run ffmpeg under `watch`: a render passes its
// cancellation flag, so a probe that does not return is ended at once on
// cancellation, and in any case once it stalls. A probe that ran to its end
// answers from what ffmpeg printed (a file ffmpeg cannot read has no sound,
// no size, no loudness); one that could not start, was ended by the watch or
// was killed is an error with its text ("已取消", the stall text, ...).

kavro_base::Result<bool> has_audio(const std::string& ffmpeg, const std::string& media,
                                   const proc::Watch& watch = {});

// The length of a file in seconds as its container states it; nothing when
// it states none.
kavro_base::Result<std::optional<double>> duration(const std::string& ffmpeg,
                                                   const std::string& media,
                                                   const proc::Watch& watch = {});
std::optional<double> parse_duration(std::string_view text);

// The number of picture frames in a file's video stream; 0 when it has none.
kavro_base::Result<std::uint64_t> video_frames(const std::string& ffmpeg, const std::string& media,
                                               const proc::Watch& watch = {});

// A file's first sound stream as a listener meets it, from one decode of
// it: whether there is one, how long it lasts (seconds) and the level of
// its loudest sample (dBFS; -91 or lower is silence: no sample but 0).
struct HeardSound {
  bool present = false;
  double secs = 0;
  double peak_db = -91;
};
kavro_base::Result<HeardSound> heard_sound(const std::string& ffmpeg, const std::string& media,
                                           const proc::Watch& watch = {});
// The same, from what the volume detector printed on standard error.
HeardSound parse_heard_sound(std::string_view err);

// What a source holds at a start (seconds from its beginning), read without
// decoding: whether it has sound and a picture, and the frames of its
// picture that a seek to the start gives, up to `window` seconds past the
// start. A seek lands on the key frame at or before the start, so the
// frames begin there; none at all means no decoder could start there
// either. `at` 0 reads from the beginning without a seek.
struct StartProbe {
  struct Frame {
    double start = 0, end = 0;  // seconds from the source's beginning
    auto operator<=>(const Frame&) const = default;
  };
  bool read = false;  // ffmpeg opened the source and described it
  // The kind of container, as ffmpeg names its reader ("mpegts", "mpeg",
  // "mov,mp4,m4a,3gp,3g2,mj2").
  std::string format;
  bool audio = false;
  bool video = false;  // a moving picture (a cover picture does not count)
  // The first picture stream's width and height (a cover picture counts),
  // as `video_size` gives them.
  std::optional<std::pair<std::uint32_t, std::uint32_t>> size;
  std::vector<Frame> frames;  // in order of their times
  // The times of those frames that are key frames (a decoder can start at
  // them), in order.
  std::vector<double> key_frames;
  // The times at which those key frames are decoded, in order: a picture
  // with B-frames decodes each ahead of its showing, and a seek (which lands
  // on the last packet decoded at or before its time) that is to take a key
  // frame aims before its decoding time.
  std::vector<double> key_decodes;
  std::string unreadable;     // why ffmpeg could not open it (when not read)
  // Its first sound stream stores its samples as floating-point numbers
  // (`stores_floats`): a sample may be no number or infinite.
  bool float_sound = false;
  // Its sound's integrated loudness, when that was asked (`SourceAsk::
  // loudness`), as `loudness` gives it with an empty prefix, and where in
  // the sound (seconds from its first sample) the level first rose above
  // the filter's floor (`ReportedLevel::heard_from`).
  std::optional<double> lufs;
  std::optional<double> heard_from;
  // When its loudness was asked: its decoded sound changed format (rate,
  // channels or sample format) after sound had come out, as in two files of
  // other rates joined byte for byte. ffmpeg then sets up anew every filter
  // graph that the sound feeds, each filter in it starting over: `lufs`
  // measures the part after the last change only.
  bool changes_format = false;
};
// With `container_clock`, the times count from the container's start
// whatever streams are read: the source is read with its own times kept
// and the container's start (`container_start`) taken off them here.
kavro_base::Result<StartProbe> probe_start(const std::string& ffmpeg, const std::string& media,
                                           double at, double window, const proc::Watch& watch = {},
                                           bool container_clock = false);
// The same, reading a number of picture frames from the seek on instead of
// a window of time: what follows a window that ended before the next frame.
kavro_base::Result<StartProbe> probe_start_frames(const std::string& ffmpeg,
                                                  const std::string& media, double at,
                                                  std::uint64_t frames,
                                                  const proc::Watch& watch = {},
                                                  bool container_clock = false);
// Whether ffmpeg times a read of a container of this kind (`StartProbe::
// format`) from the first time of the streams it reads, rather than from
// the container's start: the kinds whose times may jump (MPEG transport and
// program streams, HLS), unless the read seeks. A read of only the picture,
// or only the sound, then has a clock of its own when the streams start
// apart.
bool times_from_streams_read(std::string_view format);
// Whether a read that seeks into a container of this kind (`StartProbe::
// format`) takes each stream up from the beginning of one of its packets,
// which hold whole frames: an MPEG transport stream (and HLS, made of
// them), whose reader passes over the rest of a packet it lands in. Not a
// program stream, whose packets state their times only now and then and
// split the sound's frames.
bool seeks_to_whole_frames(std::string_view format);
// Input options for a read with its times kept (`-copyts`) that no ffmpeg
// shifts on its own: an input offset of a microsecond, which ffmpeg 5.x
// takes as a shift of its own (it moves the zero of a read without one to
// the first time of the streams read), and which later ones add to the
// times as they are. The shift itself is lost in the rounding to the
// streams' 90 kHz clock.
inline const std::vector<std::string> CONTAINER_CLOCK{"-itsoffset", "0.000001"};
// The container's start (seconds) as ffmpeg describes an input ("Duration:
// ..., start: 1.400000, ..."); nothing when it states none.
std::optional<double> container_start(std::string_view input);
// Where a source's first picture stream and its first sound stream begin,
// in seconds after its container's start; nothing for a stream it lacks or
// whose packets do not begin within `window` seconds of that start.
// ffmpeg times a read of a source of `times_from_streams_read` without a
// seek, or with one before the first time of the streams read, from that
// first time (5.x only without a seek, 6.0 and later with one too): these
// times let the renderer set each read's zero itself (`compose`).
struct StreamFirsts {
  std::optional<double> picture, sound;
  // The container's start as ffmpeg states it (its own time, not 0).
  std::optional<double> container_start;
  // The kind of container, as ffmpeg names its reader (`StartProbe::format`).
  std::string format;
  bool operator==(const StreamFirsts&) const = default;
};
kavro_base::Result<StreamFirsts> stream_firsts(const std::string& ffmpeg, const std::string& media,
                                               double window = 30, const proc::Watch& watch = {});
// The same, read from ffmpeg's standard error (the input's description)
// and its packet list (framecrc, the streams' own times kept).
StreamFirsts parse_stream_firsts(std::string_view err, std::string_view out);
// The same, read from ffmpeg's standard error (the input's description)
// and its packet list (framecrc) on standard output.
StartProbe parse_start_probe(std::string_view err, std::string_view out);

// A source as the render's checks ask it: described (`StartProbe::read`,
// `audio`, `video`, `size`) and, with a start, its picture's frames from
// the start over `window` seconds; or, with `loudness`, described and its
// sound measured (`StartProbe::lufs`).
struct SourceAsk {
  std::string media;
  std::optional<double> at;  // a start: its frames are read
  double window = 1;
  bool loudness = false;
};
// Several sources read in one ffmpeg run (the program's start is paid
// once). A file ffmpeg cannot open is answered, not an error: `read` false
// and `unreadable` saying why; the others are read on without it. So is a
// file whose loudness was asked and that has no sound: no level. Each sound
// is measured as it would be alone, whatever the others do. A run that
// could not finish (it stalled, was ended or killed) fails the whole,
// leaving in `reading` (when given) the asks, by their place in `sources`,
// that it was reading when it ended: the asks of the files its stalled
// reads waited on (every such file: the others are read on without them),
// else as far as ffmpeg's words tell. A run of several asks that crashed is
// read again ask by ask, so that the one that crashes is named alone.
kavro_base::Result<std::vector<StartProbe>> probe_sources(
    const std::string& ffmpeg, const std::vector<SourceAsk>& sources, const proc::Watch& watch = {},
    std::vector<std::size_t>* reading = nullptr);
// What a sound's level report says (the lines "frame:N pts:… pts_time:…"
// and "lavfi.r128.I=-23.456" that the loudness filter's metadata printer
// writes for every frame): the level the last of its filter graphs measured,
// to a tenth as the filter's summary gives it (nothing at -70 or below: too
// short or too quiet), and whether more than one graph measured sound (the
// decoded sound changed format part way, `StartProbe::changes_format`).
// `heard_from` is the time of the first frame at which the level stood
// above -70: the sound is heard by then (within the filter's 0.4 s block
// before it).
struct ReportedLevel {
  std::optional<double> lufs;
  std::optional<double> heard_from;
  bool changes_format = false;
};
ReportedLevel parse_level_report(std::string_view text);
// Whether the first sound stream of an input's stream lines stores its
// samples as floating-point numbers, which may be no number or infinite:
// PCM of floats, or WavPack (which keeps floats losslessly). Every other
// codec decodes from integers or from coded values that give finite
// samples, whatever format its decoder hands on.
bool stores_floats(const std::vector<std::string>& stream_lines);
// Why ffmpeg could not open an input, in a few words, from what it printed.
std::string unreadable_reason(std::string_view err);

// The error of a program that cannot be started as ffmpeg ("启动 ffmpeg
// 失败：{program}"), with why in a few words: 找不到程序, 没有执行权限 or
// 是文件夹, the program looked for as a start looks for it (a name without
// a slash in the folders of PATH); nothing when it can be started. A run or
// a probe that could not start its program fails with this error.
std::optional<kavro_base::Error> cannot_start(const std::string& program);
// Whether the program runs as ffmpeg at all, asked by running it once
// ("{program} -hide_banner -version" must end well and say "ffmpeg
// version"): nothing when it does, or when the watch ended the run before
// it told (the caller's own error then stands). Otherwise the error that
// says so: `cannot_start`'s; "启动 ffmpeg 失败：{program}" with why in a few
// words when the system could not start it although the file is there (a
// script whose interpreter is missing: 找不到它所需的解释器); or "ffmpeg
// 无法运行：{program}" with what it printed (the loader's complaint about a
// missing library, ...), "没有输出（{exit status}）" when it printed nothing,
// or 不是 ffmpeg when it ran well without saying it is one. Asked only once a
// run has failed: a run, a probe and the render's checks ask it when their
// run failed in a way that may be the program's own fault (see `run_fault`),
// before they blame an input.
std::optional<kavro_base::Error> cannot_run(const std::string& program,
                                            const proc::Watch& watch = {});
// For a finished run of `cmd` (its standard error piped) that may have
// failed for its program's own sake, `cannot_run`'s error: one that crashed
// (SIGSEGV, SIGILL, SIGABRT, ...), exited with 126 or 127 (the shell's and
// the loader's codes for a program that could not run), or printed nothing
// that ffmpeg prints (no input or stream description, no "[demuxer @ 0x…]"
// line, no line that starts with one of its inputs). Nothing for a run that
// failed as ffmpeg fails, and for a program that runs.
std::optional<kavro_base::Error> run_fault(const proc::Command& cmd, const proc::Output& out,
                                           const proc::Watch& watch = {});
// The error of an ffmpeg that cannot start or run (as `cannot_start` and
// `cannot_run` give it) where `error` is one or has one among its causes,
// without the words put before it (which file was being read when it
// failed); nothing for any other error.
std::optional<kavro_base::Error> program_error(const kavro_base::Error& error);
// The answers of a run that read `count` inputs, read from its standard
// error (the inputs' descriptions and the stream mapping) and its packet
// list.
std::vector<StartProbe> parse_source_probes(std::string_view err, std::string_view out,
                                            std::size_t count);

// Width and height of the first video stream of a file (a picture counts),
// as ffmpeg shows it: a picture that its display matrix turns a quarter turn
// (a phone's recording stored on its side) has its width and height
// exchanged. Nothing when there is none or the probe failed (callers treat
// the size as unknown).
std::optional<std::pair<std::uint32_t, std::uint32_t>> video_size(const std::string& ffmpeg,
                                                                  const std::string& media,
                                                                  const proc::Watch& watch = {});
// The same, read from the description ffmpeg prints for an input (its
// stream lines and the side data under them).
std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_video_size(std::string_view text);

// Integrated loudness in LUFS, measured after `filter_prefix` (empty or a
// chain ending in a comma); nothing when ffmpeg reports no usable level.
kavro_base::Result<std::optional<double>> loudness(const std::string& ffmpeg,
                                                   const std::string& media,
                                                   std::string_view filter_prefix,
                                                   const proc::Watch& watch = {});
// The same measurement, and whether the file has sound at all and stores
// it as floating-point numbers, from the one run (its description of the
// input); `heard_from` as `ReportedLevel` says.
struct Loudness {
  bool audio = false;
  bool float_sound = false;
  std::optional<double> lufs;
  std::optional<double> heard_from;
};
kavro_base::Result<Loudness> measure_loudness(const std::string& ffmpeg, const std::string& media,
                                              std::string_view filter_prefix,
                                              const proc::Watch& watch = {});
// Decodes the first sound of `media` through `filter` (a chain that brings
// it to one format) into `out`, a 32-bit float WAV file. The filter graph of
// a run of its own is set up anew where the decoded format changes part way
// and goes on: every part comes out, one after the other, in that format.
// A run that could not finish or failed is an error with ffmpeg's words.
kavro_base::Result<void> convert_sound(const std::string& ffmpeg, const std::string& media,
                                       std::string_view filter, const std::filesystem::path& out,
                                       const proc::Watch& watch = {});

// The integrated loudness read from the loudness filter's standard error.
std::optional<double> parse_loudness(std::string_view stderr_text);

}  // namespace kavro_render::ffmpeg
