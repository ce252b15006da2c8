// What differs between the versions of ffmpeg the renderer drives: which
// version an ffmpeg file is (learned once per file), the options whose
// spelling depends on it, and the list of every known difference with the
// versions it holds for and why the renderer does what it does about it.
//
// The renderer is used and tested with Debian 12's ffmpeg (5.1), Debian
// 13's (7.1) and Debian testing's (9.0); what is known of 6.x is noted. A new ffmpeg that changes
// its command line, its filters' behaviour or its messages is met here: its
// entry in `differences()` and, where the renderer must choose by version,
// a function below.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kavro_render/proc.h"

namespace kavro_render::ffmpeg::versions {

// A release of ffmpeg by its number. A build from ffmpeg's development tree
// ("ffmpeg version N-12345-gabc", "ffmpeg version git-2024-...") carries no
// release number: it is taken as newer than every release (`development`).
struct Version {
  int major = 0, minor = 0, micro = 0;
  bool development = false;

  // Whether this is the release `major.minor` or a later one.
  bool at_least(int maj, int min = 0) const;
  std::string text() const;  // "5.1.8", "development build"
  auto operator<=>(const Version&) const = default;
};

// The version named by the first line of `ffmpeg -version` ("ffmpeg version
// 5.1.8-0+deb12u1 Copyright ...", "ffmpeg version n9.0.2", "ffmpeg version
// N-12345-gabc"); nothing for a line that names none.
std::optional<Version> parse_version_line(std::string_view line);

// The version of the ffmpeg at `program` (a path, or a name looked up in
// PATH), asked of it once and kept for as long as the file keeps its path,
// size, modification time and inode. The same run tells the option it
// reads a graph file by (`graph_file_option`). What was learned is also
// kept on disk, in the user's cache folder, for the next run of the
// renderer: a new process asks the program once and takes what was kept of
// the same file where the program names the same version (a folder that
// cannot be read or written, or a line that does not read, keeps nothing).
// Nothing when the program cannot be run, is ended by the watch or does
// not say a version it knows: the caller then takes the newest behaviour
// (`assumed`), and the run it makes reports what is wrong with the program.
// Several threads asking of one file at once wait for one answer.
std::optional<Version> of(const std::string& program, const proc::Watch& watch = {});
// `of`, with an unknown version taken as the newest.
Version assumed(const std::string& program, const proc::Watch& watch = {});
// How many runs `of` has made to learn versions (a cache that misses makes
// one or two, a third for a program that takes neither graph option).
std::size_t version_runs();

// The option by which the ffmpeg at `program` reads its filter graph from a
// file: "-filter_complex_script" before 7.0 (gone in 9.0), "-/filter_complex"
// from 7.0 on (the "-/" form reads any option's value from a file). Shown by
// the program itself when `of` asks its version: a build whose version line
// says nothing known is asked as any other. Where the program shows nothing
// (it cannot be run to its end, the watch ended it, it takes neither), what
// its version says.
std::string graph_file_option(const std::string& program, const proc::Watch& watch = {});

// How many runs the renderer has made to learn the seek form of a program
// (`seeks_by_container_time`); a cache that misses makes some.
std::size_t probe_runs();

// Forgets what this process has learned of every program, as a new process
// knows nothing but what is kept on disk.
void forget_learned();

// The filter that turns samples that are no number (NaN, infinity) back
// into silence: put after the loudness filter (see `differences()`), and
// first on every sound input stored as floats, whose own samples may be
// such.
inline constexpr std::string_view NAN_TO_SILENCE =
    "aeval=exprs='if(isnan(val(ch))+isinf(val(ch)),0,val(ch))':c=same";

// The lines of a failed run's standard error that say the cause, whatever
// follows them: ffmpeg 6 and later end a failure with lines of each of its
// parts winding down, so the cause may lie above the last lines shown.
bool says_cause(std::string_view untagged_line);
// Lines ffmpeg 6 and later print as each of their parts winds down after a
// failure: they say nothing of the cause (the start of each such line).
std::span<const std::string_view> winding_down();

// Whether a seek into a source timed on its container's clock (an MPEG
// stream) is given to the ffmpeg at `program` as the container's own time
// ("-seek_timestamp 1 -ss" the container's start plus the seek). 7.1.5
// counts a plain "-ss" from the wrong zero in a source whose earliest stream
// is one the read leaves out (a data or subtitle stream before the
// picture), and the frames it gives are timed that much late; 5.1, 7.1.6
// and 9.0 count a plain "-ss" from the container's start, and the last two
// get the container's own time wrong. Learned from the program itself, once
// per file as its version is (and kept on disk as it is): it makes a tiny
// such stream with a data stream first, and the form whose first frame
// comes at its time is the one (a plain seek where both are; by the
// version's number where neither is, or where the stream cannot be made:
// no temporary folder to make it in, or a run ended by the watch).
bool seeks_by_container_time(const std::string& program, const proc::Watch& watch = {});

// The memory one clip's input holds in a film's run, in bytes per pixel of
// each picture it passes, by what the input is (`compose::memory::Input`).
// 7.0 and later read and decode each input on threads of their own, with
// queues of packets and decoded frames between them, and hold more than 5.x
// and 6.x (see `differences()`).
struct InputBytes {
  std::uint64_t decoded = 0;  // a recording, per pixel of its source's picture
  std::uint64_t scaled = 0;   // any source, per pixel of its picture scaled to cover the film's
  std::uint64_t photo = 0;    // a picture shown still, per pixel of its own
  std::uint64_t drawn = 0;    // a clip drawn by the renderer, per pixel of the film's
};
// The figures for a version. A build that says no version number counts as
// the version that holds the most.
InputBytes input_bytes_per_pixel(const Version& v);

// One known difference between versions: what differs, the versions it
// holds for, why it matters to the renderer and what the renderer does
// (always the same on every version where that is harmless, else by
// version).
struct Difference {
  std::string_view what;
  std::string_view versions;
  std::string_view why;
  std::string_view done;
  bool by_version;  // the renderer chooses by the ffmpeg's version
};
std::span<const Difference> differences();

}  // namespace kavro_render::ffmpeg::versions
