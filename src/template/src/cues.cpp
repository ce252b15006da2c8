#include "kavro_template/cues.h"

#include <locale.h>
#include <wctype.h>

#include <algorithm>

#include "kavro_base/text.h"
#include "kavro_template/text.h"

namespace kavro_template::cues {

namespace json = kavro_base::json;

namespace {

constexpr auto cue_record = json::record<Cue>(
    "struct Cue", json::required("lines", &Cue::lines), json::optional("form", &Cue::form),
    json::optional("text", &Cue::text), json::optional("note", &Cue::note),
    json::optional("items", &Cue::items), json::optional("emphasis", &Cue::emphasis),
    json::optional("from", &Cue::from), json::optional("progress", &Cue::progress),
    json::optional("enter", &Cue::enter), json::optional("idle", &Cue::idle),
    json::optional("exit", &Cue::exit));

constexpr auto cues_record = json::record<Cues>(
    "struct Cues", json::optional("lines", &Cues::lines), json::optional("cues", &Cues::cues));

// Unicode letters and digits through the C library's UTF-8 character classes.
bool is_letter_or_digit(char32_t c) {
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  if (c < 0x80) return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
  if (!utf8) return c >= 0x3400;  // no locale: count ideographs and beyond
  return iswalnum_l(static_cast<wint_t>(c), utf8) != 0;
}

bool contains(const std::vector<std::string>& list, const std::string& s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

}  // namespace

kavro_base::Result<Cue> json_read(json::Input in, json::Tag<Cue>) {
  return cue_record.read(in);
}
kavro_base::Result<Cues> json_read(json::Input in, json::Tag<Cues>) {
  return cues_record.read(in);
}
kavro_base::Result<Cues> read_cues(const json::Value& value) {
  return cues_record.read(json::Input(value));
}
kavro_base::Result<Cues> parse_cues(std::string_view text) {
  return json::from_text<Cues>(text);
}

Mode mode_from_name(std::string_view name) {
  auto n = kavro_base::text::trim(name);
  if (n == "off" || n == "none") return Mode::Off;
  if (n == "subtitle" || n == "subtitles") return Mode::Subtitle;
  return Mode::Default;
}

std::vector<std::string> sentences(std::string_view text) {
  return text::split(text, "sentence", 40);
}

std::vector<std::string> numbers(std::string_view source) {
  std::vector<std::string> out;
  std::string current;
  auto end_number = [&] {
    while (!current.empty() && current.back() == '.') current.pop_back();
    if (!current.empty()) out.push_back(current);
    current.clear();
  };
  for (char c : text::digits(source)) {
    if (c >= '0' && c <= '9') {
      current += c;
    } else if (c == '.' && !current.empty()) {
      current += c;
    } else {
      end_number();
    }
  }
  end_number();
  return out;
}

std::size_t letters_or_digits(std::string_view s) {
  std::size_t n = 0;
  for (char32_t c : kavro_base::text::decode(s)) n += is_letter_or_digit(c);
  return n;
}

std::optional<std::string> check(const Cue& cue, const std::vector<std::string>& lines) {
  bool consecutive = !cue.lines.empty();
  for (std::size_t i = 0; i < cue.lines.size() && consecutive; ++i) {
    if (cue.lines[i] >= lines.size()) consecutive = false;
    if (i > 0 && cue.lines[i] != cue.lines[i - 1] + 1) consecutive = false;
  }
  if (!consecutive) return "lines 要是连续的几行";
  std::string spoken;
  for (auto i : cue.lines) spoken += lines[i];
  const auto spoken_numbers = numbers(spoken);
  auto backed = [&](std::string_view s) {
    auto ns = numbers(s);
    return std::all_of(ns.begin(), ns.end(),
                       [&](const auto& n) { return contains(spoken_numbers, n); });
  };
  const std::string& form = cue.form;
  if (form == "list") {
    std::size_t filled = std::count_if(cue.items.begin(), cue.items.end(), [](const auto& i) {
      return !kavro_base::text::trim(i).empty();
    });
    if (filled < 2 || filled > 4 || filled != cue.items.size()) return "清单要 2–4 条";
    for (const auto& i : cue.items)
      if (letters_or_digits(i) > 10) return "清单每条不超过 10 字";
    for (const auto& i : cue.items)
      if (!backed(i)) return "清单里的数字旁白里没有";
    return std::nullopt;
  }
  if (form == "quote") {
    if (letters_or_digits(spoken) > 24) return "金句超过 24 字";
    return std::nullopt;
  }
  if (form == "number") {
    if (numbers(cue.text).empty() || letters_or_digits(cue.text) > 8)
      return "数字要带数、不超过 8 字";
    if (letters_or_digits(cue.note) > 14) return "数字的说明超过 14 字";
    if (!backed(cue.text) || !backed(cue.note)) return "数字旁白里没有";
    return std::nullopt;
  }
  if (form == "headline") {
    auto n = letters_or_digits(cue.text);
    if (n < 1 || n > 12) return "提炼要 1–12 字";
    if (!backed(cue.text)) return "提炼里的数字旁白里没有";
    return std::nullopt;
  }
  if (form == "subtitle") return std::nullopt;
  return "不认识的呈现方式 " + form;
}

}  // namespace kavro_template::cues
