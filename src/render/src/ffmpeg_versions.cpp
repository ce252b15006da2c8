#include "kavro_render/ffmpeg_versions.h"

#include <sys/stat.h>

#include <fmt/format.h>
#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <map>
#include <mutex>

#include "kavro_base/log.h"
#include "kavro_base/text.h"

namespace kavro_render::ffmpeg::versions {

namespace {

constexpr std::string_view TARGET = "render-core";
namespace log = kavro_base::log;

// The number at the front of `s` (digits only), taken off it.
std::optional<int> take_number(std::string_view& s) {
  int v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || v < 0) return std::nullopt;
  s.remove_prefix(static_cast<std::size_t>(end - s.data()));
  return v;
}

// The file a program name stands for: a path as it is, a name without a
// slash looked up in the folders of PATH as a start looks it up.
std::string located(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  const char* env = std::getenv("PATH");
  const std::string_view dirs = env ? env : "/bin:/usr/bin";
  std::size_t from = 0;
  while (from <= dirs.size()) {
    const auto colon = dirs.find(':', from);
    const auto dir = dirs.substr(from, colon == std::string_view::npos ? colon : colon - from);
    const auto path = fmt::format("{}/{}", dir.empty() ? "." : dir, program);
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return path;
    if (colon == std::string_view::npos) break;
    from = colon + 1;
  }
  return program;
}

// What a program's file was when its version was learned.
struct Stamp {
  std::int64_t mtime_ns = 0;
  std::int64_t size = 0;
  bool operator==(const Stamp&) const = default;
};

std::optional<Stamp> stamp_of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return Stamp{static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
               static_cast<std::int64_t>(st.st_size)};
}

struct Known {
  Stamp stamp;
  std::optional<Version> version;
};

std::mutex known_mu;
std::map<std::string, Known>& known() {
  static std::map<std::string, Known> m;
  return m;
}
std::atomic<std::size_t> runs{0};

}  // namespace

bool Version::at_least(int maj, int min) const {
  if (development) return true;
  return major != maj ? major > maj : minor >= min;
}

std::string Version::text() const {
  if (development) return "development build";
  return fmt::format("{}.{}.{}", major, minor, micro);
}

std::optional<Version> parse_version_line(std::string_view line) {
  constexpr std::string_view LEAD = "ffmpeg version ";
  line = kavro_base::text::trim(line);
  if (!line.starts_with(LEAD)) return std::nullopt;
  line.remove_prefix(LEAD.size());
  const auto word = line.substr(0, line.find(' '));
  // Builds from ffmpeg's development tree: "N-12345-gabc", "git-2024-05-01-
  // abc", or a bare commit.
  if (word.starts_with("N-") || word.starts_with("git")) return Version{0, 0, 0, true};
  std::string_view s = word;
  // Release tags are "n9.0.2"; distributions print "5.1.8-0+deb12u1" or
  // "7.1.2-ubuntu...".
  if (s.starts_with('n')) s.remove_prefix(1);
  Version v;
  const auto major = take_number(s);
  if (!major || !s.starts_with('.')) return std::nullopt;
  s.remove_prefix(1);
  const auto minor = take_number(s);
  if (!minor) return std::nullopt;
  v.major = *major;
  v.minor = *minor;
  if (s.starts_with('.')) {
    s.remove_prefix(1);
    if (const auto micro = take_number(s)) v.micro = *micro;
  }
  return v;
}

std::optional<Version> of(const std::string& program, const proc::Watch& watch) {
  const auto path = located(program);
  const auto stamp = stamp_of(path);
  if (!stamp) return std::nullopt;
  {
    std::lock_guard lock(known_mu);
    const auto it = known().find(path);
    if (it != known().end() && it->second.stamp == *stamp) return it->second.version;
  }
  auto cmd = proc::command(path);
  cmd.args = {"-hide_banner", "-version"};
  cmd.in = cmd.err = proc::Stdio::Null;
  cmd.out = proc::Stdio::Pipe;
  ++runs;
  auto ran = proc::output(cmd, watch);
  // A program that could not be started or was ended says nothing of its
  // version: asked again next time.
  if (!ran.ok()) return std::nullopt;
  const std::string_view out = ran->out;
  auto version = parse_version_line(out.substr(0, out.find('\n')));
  if (!ran->status.success()) version.reset();
  log::info(TARGET, "ffmpeg 版本",
            {{"program", path}, {"version", version ? version->text() : "unknown"}});
  std::lock_guard lock(known_mu);
  known()[path] = Known{*stamp, version};
  return version;
}

Version assumed(const std::string& program, const proc::Watch& watch) {
  return of(program, watch).value_or(Version{0, 0, 0, true});
}

std::size_t version_runs() {
  return runs.load();
}

std::string_view graph_file_option(const Version& v) {
  return v.at_least(7) ? "-/filter_complex" : "-filter_complex_script";
}

bool seeks_by_container_time(const Version& v) {
  // Measured wrong with 7.1.5 and right with 7.1.6 (Debian 13's); the 7.0
  // and earlier 7.1 releases share 7.1.5's reading of inputs.
  return !v.development && v.at_least(7) && v < Version{7, 1, 6};
}

std::uint64_t queued_bytes_per_pixel(const Version& v) {
  // Measured at 1080x1920 with 39 clips of that size in one run: about
  // 17.5 MB more a clip with 7.1 than with 5.1 (some five and a half of
  // its frames); ten bytes a pixel lie above that.
  return v.at_least(7) ? 10 : 0;
}

namespace {

// Words that say why a run failed, wherever they stand among its last
// lines: an encoder's refusal of its input or its settings, and the
// refusal of samples that are no number.
constexpr std::string_view CAUSES[] = {
    "Input contains (near) NaN/+-Inf",
    "is not valid for the",
    "not divisible by",
    "Error while opening encoder",
    "Error initializing output stream",
};

constexpr std::string_view WINDING_DOWN[] = {
    "Task finished with error code: ",   "Terminating thread with return code ",
    "Could not open encoder before EOF", "Nothing was written into output file",
    "Error opening input files: ",       "Error opening output files: ",
};

}  // namespace

bool says_cause(std::string_view line) {
  return std::any_of(std::begin(CAUSES), std::end(CAUSES),
                     [&](std::string_view c) { return line.find(c) != std::string_view::npos; });
}

std::span<const std::string_view> winding_down() {
  return WINDING_DOWN;
}

std::span<const Difference> differences() {
  static constexpr Difference table[] = {
      {"The option that reads the filter graph from a file",
       "-filter_complex_script: 5.x, 6.x (deprecated in 7.x, gone in 9.0); -/filter_complex: 7.0 "
       "and later",
       "A film's graph is longer than one command-line argument may be; it is written to a file.",
       "graph_file_option() by the ffmpeg's version", true},
      {"The frame-rate mode option", "-fps_mode: 5.1 and later; -vsync: up to 8.x, gone in 9.0",
       "The frames of a transition's sides are written as they come.", "-fps_mode everywhere",
       false},
      {"Start-time correction of MPEG-TS/PS inputs",
       "5.x: any -itsoffset or -ss stops it; 6.0 and later: applied whatever the offset, the "
       "offset added on top",
       "Two reads of one file (picture, sound) would disagree on its clock.",
       "-itsoffset 0.000001 on reads with their times kept (CONTAINER_CLOCK), and each read's "
       "zero set by the renderer from the streams' first times (times_from_streams_read)",
       false},
      {"A seek into an MPEG stream that a data or subtitle stream opens",
       "7.1.5 counts a plain -ss from the container's start only when the read takes the "
       "stream that opens it; reading the picture alone of a transport stream whose data stream "
       "begins 0.5 s before it, its frames came 1.4 s (the container's raw start) late. 5.1, "
       "7.1.6 (Debian 13's) and 9.0 count it from the container's start; \"-seek_timestamp 1\" "
       "with the raw time is right with 5.1 and 7.1.5 and wrong with 7.1.6 and 9.0. 6.x not "
       "measured",
       "A clip from a start past the picture's first time shows the wrong part of the source, "
       "out of step with its sound.",
       "seeks_by_container_time(): 7.0 to 7.1.5 seek such sources by the container's own time",
       true},
      {"xfade and inputs of unknown frame rate",
       "7.1 refuses an input whose frame rate is 1/0 (after some setpts); 5.1 takes it",
       "A transition fails at the encode.", "fps= after setpts on every transition's input", false},
      {"Times after amix once its first input ends",
       "7.x gives the rest no valid times (a cut behind drops them); 5.1 keeps them",
       "Sound after the first input's end is lost.", "asetpts=N/SR/TB after every amix", false},
      {"Times after adelay of a sound cut at its start",
       "7.1 times the sound after its silence as before it; 5.1 times it after",
       "A pad behind it drops the silence: the clip's sound plays early.",
       "asetpts=N/SR/TB after every clip sound's adelay", false},
      {"An endless apad before amix and atrim",
       "5.1 ends the graph at the cut; 7.x runs on for good (looped track, loudness filter)",
       "The encode never ends.", "apad=whole_dur= (bounded) everywhere", false},
      {"Samples that are no number after the loudness filter",
       "7.x and 9.0 make NaN of a whole of silence (a film under 3 s, or a mix whose sounds "
       "turn out silent or without samples, which the checks before the encode cannot tell "
       "for sure: a narration file of a header alone beside a measured one); 5.1 keeps silence",
       "The AAC encoder refuses NaN: \"Input contains (near) NaN/+-Inf\", exit 234.",
       "NAN_TO_SILENCE after loudnorm in every film's sound (any NaN or infinity becomes "
       "silence)",
       false},
      {"Loudness summaries of several filters in one run",
       "6.0 and later run filter graphs on threads of their own: summaries come interleaved",
       "A summary may come glued to another graph's unfinished message without its filter's "
       "name, so a level could be lost or read under another file.",
       "each measured sound's level written by its own metadata printer into a report of its "
       "own (ebur128 metadata=1, ametadata to pipe:N), not read from the messages",
       false},
      {"Failure messages",
       "6.0 and later end a failure with each part's wind-down lines and say an input they cannot "
       "open in two lines (\"Error opening input: ...\", \"Error opening input file ...\"); a "
       "missing input exits 254 in 7.x",
       "The last eight lines shown to the user would hold no cause.",
       "wind-down lines dropped and inputs said in 5's words before the last lines are taken; a "
       "line that says the cause (says_cause) kept",
       false},
      {"An output without any packet",
       "5.x and 7.x warn (\"Output file is empty, nothing was encoded\") and end well; 9.0 fails "
       "the run (exit 234)",
       "A film whose clips give no picture would be refused in ffmpeg's words rather than by "
       "which clip has no picture.",
       "a failed film encode that left a film ffmpeg reads back without a frame of picture is "
       "checked as a finished one (by the film, not by ffmpeg's words); one that left nothing "
       "keeps its failure",
       false},
      {"Memory of each input of a run",
       "7.0 and later read and decode each input on threads of their own, with queues of packets "
       "and decoded frames between them; 5.x and 6.x read all inputs on one",
       "A film drawn in groups sized for 5.1 went over its memory budget: 39 clips of 1080x1920 "
       "in one run peaked at 1,375 MB with 5.1, 2,053 MB with 7.1 and 2,180 MB with Debian 13's "
       "7.1.6, against a budget of 2,048 MB.",
       "each clip of a group counts queued_bytes_per_pixel() more per pixel of the larger of its "
       "source's and the film's picture",
       true},
      {"Frame durations in Matroska",
       "9.0's muxer writes each frame's duration; 5.1 and 7.1 leave them out",
       "Only readers of the packet list see it (tests).", "nothing in the renderer", false},
  };
  return table;
}

}  // namespace kavro_render::ffmpeg::versions
