// The ffmpeg operations behind the local node types and their cached outputs.
#include "kavro_desktop/template/local.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <memory>
#include <thread>

#include "kavro_base/text.h"
#include "kavro_desktop/files/ref_media.h"
#include "kavro_desktop/template/cache.h"
#include "kavro_desktop/template/compose.h"
#include "kavro_desktop/template/plan.h"
#include "kavro_render/ffmpeg.h"
#include "kavro_render/proc.h"

namespace kavro_desktop::template_::local {

namespace json = kavro_base::json;
namespace text = kavro_base::text;
namespace proc = kavro_render::proc;
namespace value = kavro_template::value;
using kavro_base::fail;
using kavro_base::Result;
using kavro_template::engine::Call;

namespace {

constexpr std::string_view kStopped = "已停止";
constexpr std::string_view kNoPicture = "截帧失败：这个位置没有画面";
// Rounds both sides down to even numbers, since libx264 rejects odd ones with the yuv420p format
// cut_args asks for: 1081x721 becomes 1080x720.
constexpr std::string_view kEvenScale = "scale=trunc(iw/2)*2:trunc(ih/2)*2";
// Extensions an ffmpeg node's output may have, in the order reuse tries them.
constexpr std::string_view kProcessExts[] = {"mp4", "jpg", "png", "webp", "mp3", "m4a", "wav"};

std::string os_error(const std::error_code& ec) {
  return ec.message();
}

std::string path_text(const fs::path& p) {
  return text::to_valid_utf8(p.native());
}

std::string fixed3(double x) {
  return fmt::format("{:.3f}", x);
}

// The tolerance is finer than the four decimals cut_args prints, so a speed this close to 1 would
// come out as 1.0000 anyway and its filters can be dropped.
bool is_one(double speed) {
  return std::fabs(speed - 1) <= 0.000001;
}

// run_to, with the text to fail with when ffmpeg ended well but wrote
// nothing (an empty `missing` keeps the rename's own error).
Result<void> write_output(const std::string& ffmpeg, const fs::path& output,
                          std::vector<std::string> args, double total_secs, std::string_view label,
                          const Stop& stop, std::string_view missing) {
  std::error_code ec;
  if (output.has_parent_path()) {
    fs::create_directories(output.parent_path(), ec);
    if (ec) return fail(fmt::format("创建缓存目录失败：{}", os_error(ec)));
  }
  // ffmpeg opens the temporary file by its name and would follow a link
  // there: whatever was left at that name goes first (a link as the link).
  const fs::path part = part_path(output);
  TRY(cache::clear_name(part));
  // The output name has to come last: ffmpeg applies the options before a name to that file, so
  // callers pass everything but the output.
  args.push_back(path_text(part));
  kavro_render::ffmpeg::Run run;
  run.args = std::move(args);
  run.program = ffmpeg;
  // Held by pointer, so the flag has to outlive the run; exec finishes before this function
  // returns.
  run.cancel = &stop;
  run.progress = [](float) {};
  run.total_secs = total_secs;
  auto ran = std::move(run).exec();
  if (!ran.ok()) {
    // Half-written output goes on every failed run, and an error from this removal is ignored so
    // that ffmpeg's own is the one reported.
    fs::remove(part, ec);
    // Tested before the error text, because a cancelled run also ends as a failure and would
    // otherwise be reported as an ffmpeg error.
    if (stop.load(std::memory_order_acquire)) return fail(std::string(kStopped));
    // No frame reached the output: ffmpeg 5.1 ends well without writing
    // the file, 7 and later fail (an encoder that takes its format from
    // the frames, as the JPEG one does, cannot open without one).
    if (!missing.empty() &&
        ran.error().chain().find("No filtered frames for output stream") != std::string::npos)
      return fail(std::string(missing));
    return fail(fmt::format("{}失败：{}", label, ran.error().chain()));
  }
  if (!missing.empty() && !fs::is_regular_file(part, ec)) return fail(std::string(missing));
  // Both names are in one folder, so the rename replaces the output in a single step: whoever
  // opens it finds the earlier file or the complete new one, not a partial one.
  fs::rename(part, output, ec);
  if (ec) return fail(fmt::format("写缓存失败：{}", os_error(ec)));
  return {};
}

// ---- parameters ----

double number_param(const json::Value& params, std::string_view key, double fallback) {
  // A missing key, a value of another type such as the string "3", and a number that does not
  // convert all give the fallback. Ranges are left to the callers.
  if (const auto* v = params.find(key))
    if (v->is_number())
      if (auto x = v->as_f64()) return *x;
  return fallback;
}

std::string text_param(const json::Value& params, std::string_view key, std::string_view fallback) {
  // An empty string counts as present and is returned as it is; the fallback covers a missing key
  // or a value that is no string.
  if (const auto* v = params.find(key))
    if (const auto* s = v->as_string()) return *s;
  return std::string(fallback);
}

// ---- scene detection ----

// The last line with something in it, trimmed.
std::string last_line(std::string_view all) {
  std::string_view last;
  for (auto line : text::split(all, "\n"))
    if (!text::trim(line).empty()) last = text::trim(line);
  return std::string(last);
}

std::string read_all(int fd) {
  std::string out;
  char buf[8192];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal may interrupt the read without anything being wrong, so it is tried again. End of
    // file and other errors both end the loop with what was read so far.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  // Done once over the whole text, since a character of several bytes may be split between two
  // reads.
  return text::to_valid_utf8(out);
}

double round_ms(double x) {
  return std::round(x * 1000) / 1000;
}

fs::path shot_path(const fs::path& folder, std::string_view key, std::size_t i) {
  // Shot 2 of key "abc" gets the name part "abc.2". Cutting, reuse and shot_group all build the
  // path here, so a change of pattern reaches all three together.
  return cache::local_path(folder, fmt::format("{}.{}", key, i), "mp4");
}

// The shot list: {"count": n, "shots": [[start, end], ...]}.
std::string shot_list(const std::vector<Shot>& list) {
  // Of this document reusable_shots reads back just the count; the shot files are found by index,
  // not through the times.
  json::Value shots = json::Value::array();
  for (const auto& s : list) shots.push_back(json::Value::array({s.start, s.end}));
  json::Value doc = json::Value::object(
      {{"count", static_cast<unsigned long long>(list.size())}, {"shots", std::move(shots)}});
  return json::write(doc);
}

// Writes through a new temporary sibling and a rename ("写缓存失败：{}").
Result<void> write_replacing(const fs::path& file, std::string_view bytes) {
  std::error_code ec;
  if (file.has_parent_path()) {
    fs::create_directories(file.parent_path(), ec);
    if (ec) return fail(fmt::format("写缓存失败：{}", os_error(ec)));
  }
  return cache::replace_with(part_path(file), file, bytes, false);
}

// A file of the flow folder that is there and reached through no link.
bool reusable_file(const fs::path& flow, const fs::path& p) {
  std::error_code ec;
  // is_regular_file follows links, so the link test is needed beside it. With an error code passed
  // in, a file that cannot be examined counts as absent instead of throwing.
  return cache::no_link_to(flow, p) && fs::is_regular_file(p, ec);
}

// The shot count of a list whose shot files all exist.
std::optional<std::size_t> reusable_shots(const fs::path& list, const fs::path& folder,
                                          std::string_view key) {
  if (!cache::no_link_to(folder, list)) return std::nullopt;
  auto text = cache::read_whole(list);
  if (!text) return std::nullopt;
  auto doc = json::parse(*text);
  if (!doc.ok()) return std::nullopt;
  const auto* count = doc->find("count");
  if (!count || !count->is_integer()) return std::nullopt;
  auto n = count->as_u64();
  // A list without shots is no usable result, so the node runs again.
  if (!n || *n == 0) return std::nullopt;
  // Ends at the first gap, so a damaged list with a huge count costs one look past the last shot
  // that exists. One deleted shot makes the whole group a miss.
  for (std::uint64_t i = 0; i < *n; ++i)
    if (!reusable_file(folder, shot_path(folder, key, i))) return std::nullopt;
  return static_cast<std::size_t>(*n);
}

fs::path with_ext(fs::path p, std::string_view ext) {
  // Replaces the last extension and adds the dot itself: "k.out" with "mp4" gives "k.mp4".
  return p.replace_extension(std::string(ext));
}

std::string_view out_ext(std::string_view type) {
  if (type == "cut") return "mp4";
  if (type == "frame") return "jpg";
  if (type == "extract_audio") return "m4a";
  if (type == "split_shots") return "json";
  // Stands in for the ffmpeg type, whose extension is known once its plan is made; process_file
  // and reuse both swap it for a real one through with_ext.
  return "out";
}

Produced single(std::string port, Kind kind, fs::path file) {
  return Produced{std::move(port), kind, {std::move(file)}, false};
}

// The group of shot files 0 … n−1.
Produced shot_group(const fs::path& flow, std::string_view key, std::size_t n) {
  Produced p{"shots", Kind::video, {}, true};
  for (std::size_t i = 0; i < n; ++i) p.files.push_back(shot_path(flow, key, i));
  return p;
}

}  // namespace

// ---- media operations ----

fs::path part_path(const fs::path& output) {
  // The real extension stays at the end because ffmpeg picks the container from it: "a/b.mp4"
  // gives "a/b.part.mp4". A name without an extension, "x", gives "x.part.".
  fs::path p = output;
  if (!output.has_extension()) return p += ".part.";
  std::string ext = output.extension().string().substr(1);
  return p.replace_extension("part." + ext);
}

Result<void> run_to(const std::string& ffmpeg, const fs::path& output,
                    std::vector<std::string> args, double total_secs, std::string_view label,
                    const Stop& stop) {
  return write_output(ffmpeg, output, std::move(args), total_secs, label, stop, "");
}

Result<void> audio_file(const std::string& ffmpeg, const std::string& source,
                        const fs::path& output, std::optional<double> secs, const Stop& stop) {
  // Probed first so that a silent video gets a plain message instead of ffmpeg's complaint about
  // an output without streams.
  auto facts = TRY(ref_media::probe(ffmpeg, source));
  if (!facts.has_audio) return fail("视频没有声音");
  std::vector<std::string> args{"-i",        kavro_render::ffmpeg::input_arg(source),
                                "-vn",       "-sn",
                                "-dn",       "-c:a",
                                "aac",       "-b:a",
                                "160k",      "-movflags",
                                "+faststart"};
  // An unknown length is passed on as one second; it does not limit how much audio is written.
  return run_to(ffmpeg, output, std::move(args), secs.value_or(1.0), "提取音轨", stop);
}

std::optional<double> frame_time(std::string_view from, double at, std::optional<double> secs) {
  // Zero, negative and NaN lengths all count as unknown, as the comparison is false for each.
  const bool known = secs && *secs > 0;
  // Stays 0.1 s before the end, where a frame can still be expected. A 10 s video gives 9.9; one
  // of 0.05 s gives 0 rather than a negative time.
  const double end = known ? std::max(*secs - 0.1, 0.0) : 0;
  if (from == "start") return 0.0;
  // No value tells frame_file to seek from the end of the file, which needs no length.
  if (from == "end") return known ? std::optional<double>(end) : std::nullopt;
  // With 10 s known, a request for 12 becomes 9.9. Without a length just the lower bound can be
  // applied, and a time past the end shows up later as a missing picture.
  if (from == "at") return known ? std::clamp(at, 0.0, end) : std::max(at, 0.0);
  // The middle, which also serves any word not matched above; for a 10 s video that is 5.
  return known ? *secs / 2 : 0.0;
}

Result<void> frame_file(const std::string& ffmpeg, const std::string& source,
                        const fs::path& output, std::optional<double> time, const Stop& stop) {
  std::vector<std::string> args;
  // Either seek option acts on the input that follows it, so it must stay ahead of -i. -sseof
  // counts from the end, here the last 0.1 s.
  if (time)
    args = {"-ss", fixed3(*time)};
  else
    args = {"-sseof", "-0.1"};
  args.insert(args.end(), {"-i", kavro_render::ffmpeg::input_arg(source), "-frames:v", "1", "-q:v",
                           "2", "-update", "1"});
  TRY(write_output(ffmpeg, output, std::move(args), 1.0, "截帧", stop, kNoPicture));
  std::error_code ec;
  // An empty file is removed after the rename, since reusable_file does not look at sizes and
  // would serve it as a finished picture next time.
  auto bytes = fs::file_size(output, ec);
  if (ec || bytes == 0) {
    fs::remove(output, ec);
    return fail(std::string(kNoPicture));
  }
  return {};
}

// -ss and -t stand before -i, so start and length are seconds of the source, and the result lasts
// length / speed. Six seconds at speed 2 use setpts=PTS/2.0000 and atempo=2.0000 and give three.
// Speed must not be 0, and atempo does not accept less than 0.5; perform clamps to 0.5–2.
std::vector<std::string> cut_args(const std::string& source, double start, double length,
                                  double speed, bool audio) {
  std::string vf(kEvenScale);
  if (!is_one(speed)) vf += fmt::format(",setpts=PTS/{:.4f}", speed);
  std::vector<std::string> args{"-ss", fixed3(start),
                                "-t",  fixed3(length),
                                "-i",  kavro_render::ffmpeg::input_arg(source),
                                "-vf", vf};
  if (audio) {
    // Sound needs its own filter: setpts moves just the picture, and the two would drift apart.
    if (!is_one(speed)) args.insert(args.end(), {"-af", fmt::format("atempo={:.4f}", speed)});
    args.insert(args.end(), {"-c:a", "aac", "-b:a", "160k"});
  } else {
    args.push_back("-an");
  }
  args.insert(args.end(), {"-c:v", "libx264", "-preset", "veryfast", "-crf", "18", "-pix_fmt",
                           "yuv420p", "-movflags", "+faststart"});
  return args;
}

Result<void> cut_file(const std::string& ffmpeg, const std::string& source, const fs::path& output,
                      const Stop& stop, double start, double length, double speed) {
  // A failed probe is not fatal here, unlike in audio_file: the cut goes ahead without sound.
  auto facts = ref_media::probe(ffmpeg, source);
  const bool audio = facts.ok() && facts->has_audio;
  return run_to(ffmpeg, output, cut_args(source, start, length, speed, audio), length / speed,
                "截取", stop);
}

Result<fs::path> process_file(const std::string& ffmpeg, Kind kind, const json::Value& params,
                              const std::string& source, const fs::path& stem, std::uint64_t seed,
                              const Stop& stop) {
  auto probed = TRY(ref_media::probe(ffmpeg, source));
  process::Facts facts;
  // Probing gives whole milliseconds while the plan works in seconds: 2500 becomes 2.5.
  facts.secs = static_cast<double>(probed.duration_ms) / 1000;
  facts.seed = seed;
  facts.width = probed.width;
  facts.height = probed.height;
  facts.has_audio = probed.has_audio;
  // Planned before the path is made, since the plan decides both the arguments and the extension.
  auto p = TRY(process::plan(kind, params, source, facts));
  // Reuse tries the extensions in kProcessExts alone, so one that the plan newly returns has to be
  // added there, or the file is made again on each run.
  const fs::path out = with_ext(stem, p.ext);
  // fmax turns a missing (NaN) length into the floor as well.
  TRY(run_to(ffmpeg, out, std::move(p.args), std::fmax(p.secs, 1.0), "FFmpeg 处理", stop));
  return out;
}

// ---- scenes and shots ----

double sensitivity(double threshold) {
  // NaN and infinities take the default. Lower values find more cuts, because the filter passes
  // frames whose score is above the number.
  if (!std::isfinite(threshold)) return 0.3;
  return std::clamp(threshold, 0.05, 0.95);
}

std::vector<std::string> scene_args(const std::string& source, double sens) {
  // The frames are decoded and thrown away; the result is the line showinfo logs for each frame
  // select lets through. Those are info messages, so a quieter log level would leave scene_times
  // nothing to read. The single quotes are for ffmpeg's filter parser, keeping the comma inside
  // gt() from ending the filter; no shell is involved.
  return {"-hide_banner",
          "-nostdin",
          "-i",
          kavro_render::ffmpeg::input_arg(source),
          "-an",
          "-sn",
          "-dn",
          "-vf",
          fmt::format("select='gt(scene,{:.3f})',showinfo", sens),
          "-f",
          "null",
          "-"};
}

// Takes the number after "pts_time:" from showinfo lines, so "pts_time:4.1 duration:…" gives 4.1.
// Lines without a readable time are passed over, and the result ascends, which shots relies on.
std::vector<double> scene_times(std::string_view all) {
  std::vector<double> found;
  constexpr std::string_view kPts = "pts_time:";
  for (auto line : text::split(all, "\n")) {
    if (line.find("Parsed_showinfo") == std::string_view::npos) continue;
    auto at = line.find(kPts);
    if (at == std::string_view::npos) continue;
    auto rest = line.substr(at + kPts.size());
    rest = rest.substr(0, rest.find(kPts));
    rest = text::trim_start(rest);
    auto word = rest.substr(0, rest.find_first_of(" \t\r\n\f\v"));
    auto v = process::read_real(word);
    // A change at 0 would only repeat the start that shots puts in itself.
    if (v && *v > 0 && std::isfinite(*v)) found.push_back(*v);
  }
  std::stable_sort(found.begin(), found.end());
  std::vector<double> kept;
  // Compared with the last time kept, not the last one seen: 1.0000, 1.0004, 1.5 leaves 1.0000 and
  // 1.5.
  for (double t : found)
    if (kept.empty() || t - kept.back() >= 0.001) kept.push_back(t);
  return kept;
}

Result<std::vector<double>> detect_scenes(const std::string& ffmpeg, const std::string& source,
                                          const Stop& stop, double threshold) {
  auto cmd = proc::command(ffmpeg);
  cmd.args = scene_args(source, sensitivity(threshold));
  cmd.in = proc::Stdio::Null;
  cmd.out = proc::Stdio::Null;
  cmd.err = proc::Stdio::Pipe;
  auto started = proc::spawn(cmd);
  if (!started.ok()) return fail(fmt::format("镜头切分失败：{}", started.error().chain()));
  proc::Child child = started.release_value();
  if (!child.stderr_pipe) {
    proc::kill(child);
    return fail("镜头切分失败：读不到输出");
  }
  // Shared, since a reader left behind may outlive this call.
  auto err = std::make_shared<std::string>();
  // Stderr has to be drained while ffmpeg runs: a full pipe would block it, and the loop below
  // would wait for an exit that cannot come. The lambda owns the descriptor, so it stays open as
  // long as the thread needs it.
  std::thread reader([err, fd = std::move(child.stderr_pipe)] { *err = read_all(fd.get()); });
  std::optional<proc::ExitStatus> status;
  while (!status) {
    if (stop.load(std::memory_order_acquire)) {
      // Killed before the join, as the reader returns once the writing end of the pipe is closed.
      proc::kill(child);
      reader.join();
      return fail(std::string(kStopped));
    }
    auto polled = child.try_wait();
    if (!polled.ok()) {
      // The child is left to end by itself; the reader ends when the pipe closes.
      reader.detach();
      return fail(fmt::format("镜头切分失败：{}", polled.error().chain()));
    }
    status = *polled;
    // Polling instead of a blocking wait lets a stop be noticed within about 100 ms.
    if (!status) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // The text belongs to the reader until it has ended, so the join comes before any use of *err.
  reader.join();
  if (!status->success()) return fail(fmt::format("镜头切分失败：{}", last_line(*err)));
  return scene_times(*err);
}

// Turns cut times into shots that cover 0 to duration without gaps. A piece shorter than
// `shortest` joins the one before it: times 2, 2.4, 7 with duration 10 and shortest 1 give [0,
// 2.4], [2.4, 7], [7, 10]. The times must ascend.
std::vector<Shot> shots(const std::vector<double>& times, double duration, double shortest) {
  std::vector<double> points{0};
  for (double t : times)
    if (t > 0 && t < duration) points.push_back(t);
  points.push_back(duration);
  const double m = std::isnan(shortest) ? 0 : std::max(shortest, 0.0);
  std::vector<Shot> out;
  for (std::size_t i = 1; i < points.size(); ++i) {
    double a = points[i - 1], b = points[i];
    if (!out.empty() && b - a < m)
      out.back().end = b;
    else
      out.push_back({a, b});
  }
  // A short first piece has nothing before it, so it joins the next: [0, 0.4], [0.4, 5] becomes
  // [0, 5]. A lone short shot stays.
  if (out.size() >= 2 && out[0].end - out[0].start < m) {
    out[1].start = out[0].start;
    out.erase(out.begin());
  }
  // Rounded after merging, so lengths are compared at full precision. Neighbours share the same
  // boundary value and still meet afterwards.
  for (auto& s : out) {
    s.start = round_ms(s.start);
    s.end = round_ms(s.end);
  }
  return out;
}

Result<std::size_t> split_shots(const std::string& ffmpeg, const std::string& source,
                                const Stop& stop, double threshold, double duration,
                                double shortest, const fs::path& folder, std::string_view key,
                                const fs::path& list) {
  auto times = TRY(detect_scenes(ffmpeg, source, stop, threshold));
  auto found = shots(times, duration, shortest);
  for (std::size_t i = 0; i < found.size(); ++i) {
    const auto& s = found[i];
    // Each shot is encoded anew, so it can begin at a frame that is no keyframe. A failure or stop
    // here leaves before the list is written.
    TRY(cut_file(ffmpeg, source, shot_path(folder, key, i), stop, s.start, s.end - s.start, 1.0));
  }
  // Written last, as the list is what reuse starts from: it describes shots that have all been
  // cut.
  TRY(write_replacing(list, shot_list(found)));
  return found.size();
}

// ---- node invocations ----

bool handles(std::string_view type) {
  // A type added here also needs a branch in perform, and its own entries in label and out_ext,
  // whose last lines otherwise apply.
  return type == "cut" || type == "frame" || type == "extract_audio" || type == "split_shots" ||
         type == "ffmpeg";
}

std::string_view label(std::string_view type) {
  if (type == "cut") return "截取";
  if (type == "frame") return "截帧";
  if (type == "extract_audio") return "提取音轨";
  if (type == "split_shots") return "镜头切分";
  return "FFmpeg 处理";
}

std::string_view input_port(std::string_view type) {
  return type == "ffmpeg" ? "media" : "video";
}

// Depends on the key and type alone, so reuse and perform agree on the place. For split_shots it
// is the list, and for ffmpeg a stem whose extension is replaced.
fs::path output_of(const Call& call, const fs::path& flow) {
  return cache::local_path(flow, call.key, out_ext(call.kind));
}

// Looks for finished output without starting ffmpeg; no value means the node has to run.
std::optional<Produced> reuse(const Call& call, const fs::path& flow) {
  const fs::path out = output_of(call, flow);
  if (call.kind == "split_shots") {
    auto n = reusable_shots(out, flow, call.key);
    if (!n) return std::nullopt;
    return shot_group(flow, call.key, *n);
  }
  if (call.kind == "ffmpeg") {
    auto in = media_input(call);
    // An unconnected input is a miss here, not an error.
    if (!in.ok()) return std::nullopt;
    for (auto ext : kProcessExts)
      if (auto file = with_ext(out, ext); reusable_file(flow, file))
        return single("media", in->kind, file);
    return std::nullopt;
  }
  if (!reusable_file(flow, out)) return std::nullopt;
  if (call.kind == "cut") return single("video", Kind::video, out);
  if (call.kind == "frame") return single("image", Kind::image, out);
  if (call.kind == "extract_audio") return single("audio", Kind::audio, out);
  return std::nullopt;
}

Result<value::Media> media_input(const Call& call) {
  // A missing input and one that holds no media give the same message.
  auto it = call.inputs.find("media");
  if (it == call.inputs.end() || !it->second.media()) return fail("没接素材");
  return *it->second.media();
}

Result<Produced> perform(const Call& call, const fs::path& flow, const Source& source,
                         const std::string& ffmpeg, const Stop& stop) {
  const fs::path out = output_of(call, flow);
  // Outputs are written beside `out` and renamed into place: a link on the
  // way to its folder would put them outside the cache.
  if (!cache::no_link_to(flow, out.parent_path())) return cache::link_in_the_way().release_error();
  const auto& params = call.params;
  if (call.kind == "cut") {
    const auto from = text_param(params, "from", "start");
    const double at = number_param(params, "at", 0);
    // At least half a second, whatever the parameter says; without one the cut lasts three.
    const double duration = std::max(number_param(params, "duration", 3), 0.5);
    const double speed = std::clamp(number_param(params, "speed", 1), 0.5, 2.0);
    const auto w = compose::cut_window(from, source.secs, at, duration, speed);
    TRY(cut_file(ffmpeg, source.path, out, stop, w.start, w.length, speed));
    return single("video", Kind::video, out);
  }
  if (call.kind == "frame") {
    const auto time = frame_time(text_param(params, "from", "middle"),
                                 number_param(params, "at", 0), source.secs);
    TRY(frame_file(ffmpeg, source.path, out, time, stop));
    return single("image", Kind::image, out);
  }
  if (call.kind == "extract_audio") {
    TRY(audio_file(ffmpeg, source.path, out, source.secs, stop));
    return single("audio", Kind::audio, out);
  }
  if (call.kind == "split_shots") {
    // The length closes the last shot, so unlike the frame and audio branches this one cannot go
    // on without it.
    if (!source.secs || !(*source.secs > 0)) return fail("读不出视频时长");
    const std::size_t n =
        TRY(split_shots(ffmpeg, source.path, stop, number_param(params, "threshold", 0.3),
                        *source.secs, number_param(params, "min_secs", 1), flow, call.key, out));
    return shot_group(flow, call.key, n);
  }
  if (call.kind == "ffmpeg") {
    auto written =
        TRY(process_file(ffmpeg, source.kind, params, source.path, out, seed_of(call.key), stop));
    return single("media", source.kind, written);
  }
  return fail(fmt::format("本机还不能跑「{}」", call.kind));
}

std::uint64_t seed_of(std::string_view key) {
  // The seed follows from the key, so running the same node again gives the plan the same number.
  const std::string hex = value::digest(std::string(key) + ":seed");
  std::uint64_t seed = 0;
  if (hex.size() < 16) return 0;
  // Sixteen hex digits are exactly 64 bits, so the value cannot overflow: "00000000000000ff" gives
  // 255. Parsing stops at a character that is no hex digit, and the end test then turns the
  // partial value into 0.
  auto [end, ec] = std::from_chars(hex.data(), hex.data() + 16, seed, 16);
  if (ec != std::errc() || end != hex.data() + 16) return 0;
  return seed;
}

}  // namespace kavro_desktop::template_::local
