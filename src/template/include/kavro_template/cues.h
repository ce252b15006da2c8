// Narration cues: which runs of script lines become large graphic captions,
// the per-cue check that decides whether a cue can be honoured, and the
// narration records the caption builder is given.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kavro_base/caption_record.h"
#include "kavro_base/json.h"
#include "kavro_base/json_record.h"
#include "kavro_base/result.h"

namespace kavro_template::cues {

struct Cue {
  std::vector<std::uint64_t> lines;
  std::string form;
  std::string text;
  std::string note;
  std::vector<std::string> items;
  std::vector<std::string> emphasis;
  std::string from;
  std::string progress;
  std::string enter;
  std::string idle;
  std::string exit;
};

struct Cues {
  std::vector<std::string> lines;
  std::vector<Cue> cues;
};

kavro_base::Result<Cue> json_read(kavro_base::json::Input in, kavro_base::json::Tag<Cue>);
kavro_base::Result<Cues> json_read(kavro_base::json::Input in, kavro_base::json::Tag<Cues>);
kavro_base::Result<Cues> read_cues(const kavro_base::json::Value& value);
kavro_base::Result<Cues> parse_cues(std::string_view text);

// The film's caption mode.
enum class Mode { Default, Subtitle, Off };
// "off"/"none" -> Off, "subtitle"/"subtitles" -> Subtitle, else Default.
Mode mode_from_name(std::string_view name);

struct Word {
  std::string text;
  double start = 0;
  double end = 0;
};

// One voiced segment of the narration.
struct Narration {
  std::optional<double> duration;
  std::string text;
  std::vector<Word> words;
  double start = 0;
};

// ---- caption timing

// A timed letter or digit (ASCII capitals lowered), absolute film time.
struct TimedChar {
  double start = 0;
  double end = 0;
  char32_t c = 0;
};
// (start, end) of one letter or digit of the script.
using Span = std::pair<double, double>;

// One script line with the spans of its letters or digits.
struct Spoken {
  std::string text;
  std::vector<Span> spans;
};

struct Options {
  std::optional<std::string> progress;
  std::optional<std::string> title;
  std::size_t width = 14;
  Mode mode = Mode::Default;
  bool motion_fixed = false;
};

// One caption: the renderer's caption record.
using Caption = kavro_base::CaptionRecord;

std::vector<TimedChar> timeline(const std::vector<Narration>& segments);
std::vector<TimedChar> spread(std::string_view text, double start, double duration);
std::vector<Span> align(std::u32string_view script, const std::vector<TimedChar>& timed);
// One time per character of `text` over the first `n` spans (n >= 1).
std::vector<double> char_times(std::string_view text, const Span* spans, std::size_t n);
// At most two merged [start, end) character ranges of the words in `text`.
std::vector<std::pair<std::uint64_t, std::uint64_t>> emphasis_ranges(
    std::string_view text, const std::vector<std::string>& words);
void subtitle_screens(std::string_view line, const std::vector<Span>& spans,
                      const std::vector<std::string>& words, const Options& options,
                      std::vector<Caption>& out);
// The film's captions sorted by start, the opening title first.
std::vector<Caption> build(const std::vector<TimedChar>& timed,
                           const std::vector<std::string>& lines, const std::vector<Cue>& cues,
                           const Options& options, double t0, double t1, double total);

// Script lines: sentence chunks of at most 40 characters.
std::vector<std::string> sentences(std::string_view text);
// The numbers of a text after its Chinese numerals became digits.
std::vector<std::string> numbers(std::string_view text);
// Nothing when the cue can be honoured over these lines, else why not.
std::optional<std::string> check(const Cue& cue, const std::vector<std::string>& lines);
// Letters and digits in the Unicode sense (CJK ideographs included).
std::size_t letters_or_digits(std::string_view text);

}  // namespace kavro_template::cues
