// Narration cues: which runs of script lines become large graphic captions,
// the per-cue check that decides whether a cue can be honoured, and the
// narration records the caption builder is given.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// Script lines: sentence chunks of at most 40 characters.
std::vector<std::string> sentences(std::string_view text);
// The numbers of a text after its Chinese numerals became digits.
std::vector<std::string> numbers(std::string_view text);
// Nothing when the cue can be honoured over these lines, else why not.
std::optional<std::string> check(const Cue& cue, const std::vector<std::string>& lines);
// Letters and digits in the Unicode sense (CJK ideographs included).
std::size_t letters_or_digits(std::string_view text);

}  // namespace kavro_template::cues
