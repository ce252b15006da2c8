#include "kavro_render/ffmpeg_versions.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "kavro_base/log.h"
#include "kavro_base/text.h"

namespace kavro_render::ffmpeg::versions {

namespace {

constexpr std::string_view TARGET = "render-core";
namespace log = kavro_base::log;
namespace fs = std::filesystem;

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

// What a program's file was when it was learned: a file replaced (an
// upgrade, a new link) or rewritten in place differs in one of them.
struct Stamp {
  std::int64_t mtime_ns = 0;
  std::int64_t size = 0;
  std::uint64_t inode = 0;
  bool operator==(const Stamp&) const = default;
};

std::optional<Stamp> stamp_of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return Stamp{static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
               static_cast<std::int64_t>(st.st_size), static_cast<std::uint64_t>(st.st_ino)};
}

// What was learned of one program file.
struct Known {
  Stamp stamp;
  // Asked (by `of`): its version line, the version it names and the option
  // it took a graph file by (none when it took neither).
  bool asked = false;
  std::string version_line;
  std::optional<Version> version;
  std::optional<std::string> graph_option;
  std::optional<bool> seek_raw;
};

std::mutex known_mu;
std::map<std::string, Known>& known() {
  static std::map<std::string, Known> m;
  return m;
}
std::atomic<std::size_t> runs{0}, probes{0};

// The entry of `path` as its file is now (emptied when the file changed);
// call with `known_mu` held.
Known& entry(const std::string& path, const Stamp& stamp) {
  auto& k = known()[path];
  if (!(k.stamp == stamp)) {
    k = Known{};
    k.stamp = stamp;
  }
  return k;
}

Known known_now(const std::string& path, const Stamp& stamp) {
  std::lock_guard lock(known_mu);
  return entry(path, stamp);
}

// One lesson at a time of each kind about each program file: a second
// asker waits for the first one's answer instead of asking again.
enum class Lesson { Ask, Seek };
std::mutex& lesson_lock(const std::string& path, Lesson kind) {
  static std::mutex mu;
  static std::map<std::pair<std::string, Lesson>, std::unique_ptr<std::mutex>> locks;
  std::lock_guard lock(mu);
  auto& m = locks[{path, kind}];
  if (!m) m = std::make_unique<std::mutex>();
  return *m;
}

// ---- what is kept on disk between runs of the program -----------------
//
// One line per program file: its size, modification time (ns) and inode,
// the option it took a graph file by, its seek form ("1" container time,
// "0" plain, "-" not learned), its path and its version line, separated by
// tabs. What a line says holds while the file keeps its stamp and says the
// same version line; a line that does not read so is left out.

// The file in the user's cache folder, when there is one (its suffix
// changes whenever what is learned, or how, changes).
std::optional<fs::path> kept_file() {
  if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache && cache[0] == '/')
    return fs::path(cache) / "kavro-render" / "ffmpeg-programs.v1";
  if (const char* home = std::getenv("HOME"); home && *home)
    return fs::path(home) / ".cache" / "kavro-render" / "ffmpeg-programs.v1";
  return std::nullopt;
}

struct KeptLine {
  std::string path;
  Known known;
};

std::optional<KeptLine> read_kept(std::string_view line) {
  std::vector<std::string_view> f;
  for (std::size_t from = 0;;) {
    const auto tab = line.find('\t', from);
    f.push_back(line.substr(from, tab == std::string_view::npos ? tab : tab - from));
    if (tab == std::string_view::npos) break;
    from = tab + 1;
  }
  if (f.size() != 7 || f[5].empty() || f[6].empty()) return std::nullopt;
  KeptLine kept{std::string(f[5]), {}};
  auto& k = kept.known;
  const auto number = [](std::string_view s, auto& v) {
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    return ec == std::errc() && end == s.data() + s.size();
  };
  if (!number(f[0], k.stamp.size) || !number(f[1], k.stamp.mtime_ns) ||
      !number(f[2], k.stamp.inode))
    return std::nullopt;
  if (f[3] == "-/filter_complex" || f[3] == "-filter_complex_script")
    k.graph_option = std::string(f[3]);
  else if (f[3] != "-")
    return std::nullopt;
  if (f[4] == "0" || f[4] == "1")
    k.seek_raw = f[4] == "1";
  else if (f[4] != "-")
    return std::nullopt;
  k.asked = true;
  k.version_line = std::string(f[6]);
  k.version = parse_version_line(k.version_line);
  return kept;
}

std::string kept_text(const std::string& path, const Known& k) {
  return fmt::format("{}\t{}\t{}\t{}\t{}\t{}\t{}\n", k.stamp.size, k.stamp.mtime_ns,
                     k.stamp.inode, k.graph_option.value_or("-"),
                     k.seek_raw ? (*k.seek_raw ? "1" : "0") : "-", path, k.version_line);
}

std::mutex kept_mu;

// The lines kept now, each one's file as it was then.
std::vector<KeptLine> read_kept_file(const fs::path& file) {
  std::vector<KeptLine> lines;
  std::ifstream in(file, std::ios::binary);
  std::string line;
  // A file grown past any sensible size is no list of programs.
  constexpr std::size_t MOST = 256;
  while (lines.size() < MOST && std::getline(in, line))
    if (auto kept = read_kept(line)) lines.push_back(std::move(*kept));
  return lines;
}

// What the disk says of the file at `path` with `stamp`.
std::optional<Known> recall(const std::string& path, const Stamp& stamp) {
  const auto file = kept_file();
  if (!file) return std::nullopt;
  std::lock_guard lock(kept_mu);
  for (auto& kept : read_kept_file(*file))
    if (kept.path == path && kept.known.stamp == stamp) return std::move(kept.known);
  return std::nullopt;
}

// Keeps what was learned of the file at `path` on disk, in place of what
// was kept of it before; lines of files gone or changed since are dropped.
// A folder that cannot be written keeps nothing: the next run asks again.
void keep_on_disk(const std::string& path, const Known& k) {
  const auto file = kept_file();
  const auto one_line = [](const std::string& s) {
    return s.find_first_of("\t\n\r") == std::string::npos;
  };
  if (!file || !k.asked || !one_line(path) || !one_line(k.version_line) ||
      k.version_line.empty())
    return;
  std::lock_guard lock(kept_mu);
  std::string text;
  for (const auto& kept : read_kept_file(*file))
    if (kept.path != path && stamp_of(kept.path) == kept.known.stamp)
      text += kept_text(kept.path, kept.known);
  text += kept_text(path, k);
  std::error_code ec;
  fs::create_directories(file->parent_path(), ec);
  // Written whole under a name of its own, then put in place: a reader
  // never sees half a file, and another process writing at once loses at
  // most its own line.
  auto part = *file;
  part += fmt::format(".{}.part", ::getpid());
  {
    std::ofstream out(part, std::ios::binary | std::ios::trunc);
    if (!(out << text).flush()) {
      fs::remove(part, ec);
      return;
    }
  }
  fs::rename(part, *file, ec);
  if (ec) fs::remove(part, ec);
}

// A folder of its own under the system's temporary folder, removed with
// what it holds when this ends.
class Scratch {
 public:
  Scratch() {
    std::error_code ec;
    auto base = (fs::temp_directory_path(ec) / "kavro-ffmpeg-XXXXXX").string();
    if (ec) base = "/tmp/kavro-ffmpeg-XXXXXX";
    if (::mkdtemp(base.data())) path_ = base;
  }
  ~Scratch() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  bool ok() const { return !path_.empty(); }
  fs::path operator/(const char* name) const { return path_ / name; }

 private:
  fs::path path_;
};

// What a run of the program at `path` with `args` gave: whether it could be
// run at all, whether it ended well, and its standard error.
struct Ran {
  bool started = false;
  bool ok = false;
  std::string err;
};

Ran run_for_err(const std::string& path, std::vector<std::string> args,
                const proc::Watch& watch) {
  auto cmd = proc::command(path);
  cmd.args = {"-hide_banner", "-nostdin", "-nostats"};
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  cmd.in = cmd.out = proc::Stdio::Null;
  cmd.err = proc::Stdio::Pipe;
  ++probes;
  auto ran = proc::output(cmd, watch);
  // Ended by the watch (cancelled, stalled): no answer either way.
  if (!ran.ok() || !ran->status.exited) return {};
  return {true, ran->status.success(), std::move(ran->err)};
}

// The first frame's time that "showinfo" reports in `err`.
std::optional<double> first_frame_time(std::string_view err) {
  constexpr std::string_view KEY = "pts_time:";
  const auto at = err.find(KEY);
  if (at == std::string_view::npos) return std::nullopt;
  const std::string number(err.substr(at + KEY.size(), 32));
  char* end = nullptr;
  const double t = std::strtod(number.c_str(), &end);
  if (end == number.c_str()) return std::nullopt;
  return t;
}

// What the version's number says of the seek form, where the program shows
// nothing: 7.0 to 7.1.5 seek by the container's time, as measured with
// 7.1.5 (wrong with a plain seek) and 7.1.6 (right with one).
bool seek_raw_by_number(const Version& v) {
  return !v.development && v.at_least(7) && v < Version{7, 1, 6};
}

// A transport stream of 2.5 s of picture whose container a data stream
// opens 0.5 s before the picture, its clock starting at 3 s; a frame every
// 0.1 s. Made by the program under question, with its own encoder.
constexpr double PROBE_CLOCK_START = 3;
std::vector<std::string> probe_stream_args(const fs::path& data, const fs::path& ts) {
  return {"-v",     "error",       "-f",         "data",         "-i",
          data.string(),           "-itsoffset", "0.5",          "-f",
          "lavfi",  "-i",          "color=c=gray:s=32x32:r=10:d=2.5",
          "-map",   "0:d",         "-map",       "1:v",          "-c:v",
          "mpeg2video",            "-g",         "5",            "-bf",
          "0",      "-c:d",        "copy",       "-bsf:d",       "setts=ts=N*0.1/TB",
          "-muxdelay",             "0",          "-muxpreload",  "0",
          "-output_ts_offset",     fmt::format("{}", PROBE_CLOCK_START),
          "-y",     ts.string()};
}

// Whether the program at `path` must be given a seek into such a stream as
// the container's own time: a plain seek 1 s into the container, reading
// the picture alone, should give its first frame at 0; where it comes late
// and the container's time gives it at 0, the container's time is the form.
// Nothing when the program gave no answer.
std::optional<bool> learn_seek_raw(const std::string& path, const proc::Watch& watch) {
  Scratch dir;
  if (!dir.ok()) return std::nullopt;
  const auto data = dir / "probe.bin", ts = dir / "probe.ts";
  std::ofstream(data, std::ios::binary) << std::string(3072, 'K');
  const auto made = run_for_err(path, probe_stream_args(data, ts), watch);
  if (!made.started) return std::nullopt;
  bool ended = false;
  const auto first = [&](std::vector<std::string> seek) -> std::optional<double> {
    seek.insert(seek.end(), {"-loglevel", "info", "-i", ts.string(), "-map", "0:v:0", "-vf",
                             "showinfo", "-frames:v", "1", "-f", "null", "-"});
    const auto ran = run_for_err(path, seek, watch);
    ended = ended || !ran.started;
    if (!ran.ok) return std::nullopt;
    return first_frame_time(ran.err);
  };
  const auto right = [](std::optional<double> t) { return t && std::abs(*t) < 0.05; };
  std::optional<double> plain, raw;
  if (made.ok) {
    plain = first({"-ss", "1"});
    if (!right(plain))
      raw = first({"-seek_timestamp", "1", "-ss", fmt::format("{}", PROBE_CLOCK_START + 1)});
  }
  // A run ended by the watch showed nothing either way.
  if (ended) return std::nullopt;
  const auto said = [](std::optional<double> t) {
    return t ? fmt::format("{:.3f}", *t) : std::string("none");
  };
  bool answer = false;
  if (right(plain))
    answer = false;
  else if (right(raw))
    answer = true;
  else if (const auto v = of(path, watch))
    // Neither form shown right (the stream could not be made or read):
    // what is known of the version.
    answer = seek_raw_by_number(*v);
  log::info(TARGET, "ffmpeg 定位方式",
            {{"program", path},
             {"plain_first", said(plain)},
             {"container_time_first", said(raw)},
             {"container_time", answer ? "yes" : "no"}});
  return answer;
}

// What the version's number says of the graph-file option, where the
// program shows nothing: "-/filter_complex" from 7.0 on and for a version
// not known, "-filter_complex_script" before.
std::string graph_option_by_number(const std::optional<Version>& v) {
  return v && !v->at_least(7) ? "-filter_complex_script" : "-/filter_complex";
}

// What a program said when asked its version.
struct Asked {
  std::string line;                  // the first line of what it printed
  std::optional<std::string> graph;  // the graph-file option it took
};

// One run of the program at `path` that prints its version once it has
// taken `before`; nothing when it could not be started or the watch ended
// it.
std::optional<proc::Output> version_run(const std::string& path,
                                        const std::vector<std::string>& before, int keep_fd,
                                        const proc::Watch& watch) {
  auto cmd = proc::command(path);
  cmd.args = {"-hide_banner"};
  cmd.args.insert(cmd.args.end(), before.begin(), before.end());
  cmd.args.push_back("-version");
  cmd.in = cmd.err = proc::Stdio::Null;
  cmd.out = proc::Stdio::Pipe;
  if (keep_fd >= 0) cmd.keep_fds = {keep_fd};
  ++runs;
  auto ran = proc::output(cmd, watch);
  if (!ran.ok()) return std::nullopt;
  return std::move(*ran);
}

// Asks the program at `path` its version and, in the same run, the option
// it reads a filter graph from a file by: a run given a graph file by one
// spelling and then "-version" prints the version only when it took that
// spelling (an option it does not know ends it first; 7.0 and later also
// read the graph). The spelling `first` is tried first (the one it took
// last time), then the other; where it takes neither, it is asked its
// version alone. The graph comes through a pipe, so that no folder is
// needed. Nothing when it could not be run to its end.
std::optional<Asked> ask(const std::string& path, const std::string& first,
                         const proc::Watch& watch) {
  std::vector<std::string> spellings = {"-/filter_complex", "-filter_complex_script"};
  if (first == spellings[1]) std::swap(spellings[0], spellings[1]);
  const auto first_line = [](std::string_view out) {
    return std::string(kavro_base::text::trim(out.substr(0, out.find('\n'))));
  };
  for (const auto& option : spellings) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) break;
    proc::Fd graph(fds[0]);
    {
      proc::Fd writer(fds[1]);
      constexpr std::string_view GRAPH = "anullsrc[o]";
      if (::write(writer.get(), GRAPH.data(), GRAPH.size()) != static_cast<ssize_t>(GRAPH.size()))
        break;
    }
    const auto ran = version_run(path, {option, fmt::format("/dev/fd/{}", graph.get())},
                                 graph.get(), watch);
    if (!ran) return std::nullopt;
    if (ran->status.success() && ran->out.starts_with("ffmpeg version"))
      return Asked{first_line(ran->out), option};
  }
  const auto ran = version_run(path, {}, -1, watch);
  if (!ran) return std::nullopt;
  return Asked{ran->status.success() ? first_line(ran->out) : std::string(), std::nullopt};
}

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
  if (const auto k = known_now(path, *stamp); k.asked) return k.version;
  std::lock_guard lesson(lesson_lock(path, Lesson::Ask));
  if (const auto k = known_now(path, *stamp); k.asked) return k.version;
  // What an earlier run of the renderer learned of this very file counts
  // where the program says the same version now: the spelling it took then
  // is tried first, and its seek form holds.
  const auto kept = recall(path, *stamp);
  const auto said = ask(path, kept && kept->graph_option ? *kept->graph_option : "", watch);
  // A program that could not be started or was ended says nothing: asked
  // again next time.
  if (!said) return std::nullopt;
  Known k;
  {
    std::lock_guard lock(known_mu);
    auto& e = entry(path, *stamp);
    e.asked = true;
    e.version_line = said->line;
    e.version = parse_version_line(said->line);
    e.graph_option = said->graph;
    if (kept && kept->version_line == said->line && !e.seek_raw) e.seek_raw = kept->seek_raw;
    k = e;
  }
  log::info(TARGET, "ffmpeg 版本",
            {{"program", path},
             {"version", k.version ? k.version->text() : "unknown"},
             {"graph_option", k.graph_option.value_or("none")}});
  if (!kept || kept_text(path, *kept) != kept_text(path, k)) keep_on_disk(path, k);
  return k.version;
}

Version assumed(const std::string& program, const proc::Watch& watch) {
  return of(program, watch).value_or(Version{0, 0, 0, true});
}

std::size_t version_runs() {
  return runs.load();
}

std::size_t probe_runs() {
  return probes.load();
}

void forget_learned() {
  std::lock_guard lock(known_mu);
  known().clear();
}

std::string graph_file_option(const std::string& program, const proc::Watch& watch) {
  const auto version = of(program, watch);
  const auto path = located(program);
  if (const auto stamp = stamp_of(path))
    if (auto option = known_now(path, *stamp).graph_option) return *option;
  // Not shown by the program (it could not be run to its end, or took
  // neither spelling): what its version says.
  return graph_option_by_number(version);
}

bool seeks_by_container_time(const std::string& program, const proc::Watch& watch) {
  const auto version = of(program, watch);
  // Not shown by the program (no folder to make the stream in, or a run
  // ended by the watch): what its version says.
  const bool by_number = version && seek_raw_by_number(*version);
  const auto path = located(program);
  const auto stamp = stamp_of(path);
  if (!stamp) return by_number;
  if (const auto k = known_now(path, *stamp); k.seek_raw) return *k.seek_raw;
  std::lock_guard lesson(lesson_lock(path, Lesson::Seek));
  if (const auto k = known_now(path, *stamp); k.seek_raw) return *k.seek_raw;
  const auto learned = learn_seek_raw(path, watch);
  if (!learned) return by_number;
  Known k;
  {
    std::lock_guard lock(known_mu);
    auto& e = entry(path, *stamp);
    e.seek_raw = learned;
    k = e;
  }
  keep_on_disk(path, k);
  return *learned;
}

InputBytes input_bytes_per_pixel(const Version& v) {
  // Measured as `compose::memory::clip_bytes` counts (one run drawing 28
  // clips of 0.3 s into a 1080x1920 film with captions, its peak less that
  // of a run of one clip, per clip), in MiB a clip for 5.1 / 7.1.5 / 9.0:
  // ordinary 1080x1920 recordings (3 B-frames, 4 reference frames) 36 / 63 /
  // 49, with a dissolve into every clip 43 / 72 / 59; 1920x1080 ones stored
  // on their side 41 / 82 / 51 (9.0: 13 clips); 1920x1080 ones scaled to
  // cover 3413x1920 65 / 88 / 70; 640x360 ones scaled up 46 / 58 / 59;
  // 3840x2160 ones (10 clips) 149 / 195 / 178; 4000x3000 photos shown still
  // 46 / 48 / 35 (JPEG) and - / 81 / - (PNG with an alpha channel); stills
  // drawn with motion 24 / 54 / 39. Before, per pixel of a 1080x1920
  // recording: 33.3 / 49.4 / 41.8 bytes for sources of 16 reference frames
  // and 8 B-frames with a dissolve into every clip (Debian 13's 7.1.6:
  // 45.7), the most of any.
  //
  // Each kind is counted a fifth or more above the most measured of it: a
  // recording's two figures (decoded and scaled) add up, at the film's
  // size, to a fifth above that most of any (40 / 60 / 51 bytes), the
  // scaled one as large as recordings scaled up from 640x360 need; a photo
  // counts its decoded picture (4 bytes a pixel with an alpha channel) and
  // its scaled one. 6.x and 8.x (not measured) read inputs as 5.x and 7.x
  // do and count as them; a build that says no number counts as 7.x, the
  // version that holds the most.
  if (v.development || (v.at_least(7) && !v.at_least(9))) return {50, 10, 5, 33};
  if (v.at_least(9)) return {41, 10, 5, 27};
  return {32, 8, 5, 20};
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
       "graph_file_option(): the option the run that asks the version shows the program takes "
       "(the option and a piped graph before -version: 5.1: -filter_complex_script, 7.1 and 9.0: "
       "-/filter_complex), whatever its version line says; by the version when it cannot be asked",
       true},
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
       "seeks_by_container_time(): learned from the program with a tiny such stream (a plain "
       "seek where its first frame comes at its time, else the container's time where that one "
       "does, else by the version's number): 5.1, 7.1.6 and 9.0 plain, 7.1.5 the container's "
       "time",
       true},
      {"Planar RGB of a picture whose width is no multiple of 16",
       "7.1 leaves the last 8 columns of such a picture turned into planar RGB stale (what the "
       "reused buffer last held); 5.1 turns them over",
       "A grade (it works in RGB) or a flash's fade to white (the fade filter fades to a colour "
       "other than black in RGB only) pulled every transition and cut of the film into planar "
       "RGB: a strip of an earlier clip at the right edge of a 1080-wide film.",
       "the picture comes to the grade in YUV and is turned into RGB once there; a flash fades "
       "to white in YUV (turned over, faded to black, turned back)",
       false},
      {"An output that no frame reaches, whose encoder takes its format from the frames",
       "5.1 ends well without writing the file; 7.1 and 9.0 fail (exit 234, \"No filtered frames "
       "for output stream\")",
       "The desktop's frame grab past a video's end would show ffmpeg's failure instead of "
       "\"截帧失败：这个位置没有画面\".",
       "the frame grab (desktop template runs) gives that text for this failure as for a file "
       "not written",
       false},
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
       "A film drawn in groups sized for 5.1 went over its memory budget. Per clip of 1080x1920 "
       "in one run: 28 MB (5.1), 61 MB (7.1.5) and 41 MB (9.0) for sources without B-frames, 40, "
       "71 and 51 MB for ordinary ones, 69, 102 and 87 MB for sources of 16 reference frames "
       "and 8 B-frames with a dissolve into every clip; 28 such clips peaked at 2,117, 3,007 "
       "and 2,570 MB against a budget of 2,048 MB. Counting each clip the larger of its "
       "pictures at a recording's figure drew 4000x3000 photos one a run (7.1: 304 MB of the "
       "2,048) and landscape sources in a portrait film three a run.",
       "each clip of a group counts input_bytes_per_pixel() of the pictures it passes: 8 / 10 / "
       "10 bytes (5.x / 7.x / 9.0) a pixel of its picture scaled to cover the film's and, of "
       "its own picture, 32 / 50 / 41 for a recording and 5 for a photo; a still drawn with "
       "motion 20 / 33 / 27 a pixel of the film's picture",
       true},
      {"Frame durations in Matroska",
       "9.0's muxer writes each frame's duration; 5.1 and 7.1 leave them out",
       "Only readers of the packet list see it (tests).", "nothing in the renderer", false},
  };
  return table;
}

}  // namespace kavro_render::ffmpeg::versions
