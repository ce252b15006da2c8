/*
 * Turns narration and a list of cues into timed captions. timeline flattens narration segments
 * into timed characters, align lays the script's letters over them, and build cuts the resulting
 * spans by line, drops cues that check refuses, turns some graphics back into subtitles and emits
 * the captions. The pieces fit together by counting: a span stands for one letter or digit as
 * is_letter_or_digit sees it, so punctuation and spaces have none. Code that slices spans must
 * count with the same test, or times slide onto the wrong words.
 */
#include "kavro_template/cues.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <cmath>
#include <compare>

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

// Alphabetic or numeric in the Unicode sense: the Alphabetic property, or a
// number of any kind (decimal digits, letter numbers such as Ⅻ, other numbers
// such as ①, ½ and ²). Classified by ICU's character database, so the
// process locale plays no part.
bool is_letter_or_digit(char32_t c) {
  if (c < 0x80) return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
  const auto cp = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(cp, UCHAR_ALPHABETIC)) return true;
  const std::int8_t type = u_charType(cp);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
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

// Matches exact names after trimming, so "OFF" or an unknown name gives Default.
Mode mode_from_name(std::string_view name) {
  auto n = kavro_base::text::trim(name);
  if (n == "off" || n == "none") return Mode::Off;
  if (n == "subtitle" || n == "subtitles") return Mode::Subtitle;
  return Mode::Default;
}

std::vector<std::string> sentences(std::string_view text) {
  return text::split(text, "sentence", 40);
}

// Collects runs of digits and inner dots from the text after text::digits has passed over it. A
// dot counts once a digit has come before it, and trailing dots are cut: "3.5." gives 3.5 and ".5"
// gives 5. The numbers stay strings, so later comparisons are by spelling.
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

// Returns the reason a cue is refused, or nullopt when it is good. A cue that passes has at least
// one line and only indexes inside lines, which build relies on when it takes front and back and
// looks up lines by them.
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
  // Each number shown must also be spoken, in the same spelling: "3.0" is not backed by a spoken
  // "3". Text without numbers passes.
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
    // Comparing with the full size refuses blank items too, so two good items and an empty one
    // fail.
    if (filled < 2 || filled > 4 || filled != cue.items.size()) return "清单要 2–4 条";
    for (const auto& i : cue.items)
      if (letters_or_digits(i) > 10) return "清单每条不超过 10 字";
    for (const auto& i : cue.items)
      if (!backed(i)) return "清单里的数字旁白里没有";
    return std::nullopt;
  }
  if (form == "quote") {
    // The spoken lines are measured rather than cue.text, because build shows a quote in the words
    // of the narration.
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

// ---- caption timing

namespace {

constexpr std::u32string_view kTrailing = U"。，,；;、";

double round_ms(double x) {
  return std::round(x * 1000.0) / 1000.0;
}

char32_t lowered(char32_t c) {
  return (c >= 'A' && c <= 'Z') ? c + 32 : c;
}

// The letters or digits of a text, ASCII capitals lowered.
std::u32string script_chars(std::string_view text) {
  std::u32string out;
  for (char32_t c : kavro_base::text::decode(text))
    if (is_letter_or_digit(c)) out += lowered(c);
  return out;
}

std::string caption_text(std::string_view chunk) {
  std::u32string s = kavro_base::text::decode(kavro_base::text::trim(chunk));
  while (!s.empty() && kTrailing.find(s.back()) != std::u32string_view::npos) s.pop_back();
  return text::digits(kavro_base::text::encode(s));
}

std::optional<std::string> trimmed_or_none(const std::string& s) {
  auto t = kavro_base::text::trim(s);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

bool allowed(const std::string& form, std::string_view progress) {
  if (form == "quote" || form == "headline")
    return progress == "none" || progress == "word" || progress == "karaoke";
  if (form == "number") return progress == "none" || progress == "count";
  if (form == "list") return progress == "none" || progress == "item";
  return false;
}

}  // namespace

std::vector<TimedChar> spread(std::string_view source, double start, double duration) {
  // std::max would hand a NaN back, so it is cleared first; a negative duration becomes 0 below.
  if (std::isnan(duration)) duration = 0;
  std::u32string chars = script_chars(source);
  const double step =
      std::max(duration, 0.0) / static_cast<double>(std::max<std::size_t>(chars.size(), 1));
  std::vector<TimedChar> out;
  for (std::size_t k = 0; k < chars.size(); ++k) {
    out.push_back({start + static_cast<double>(k) * step, start + static_cast<double>(k + 1) * step,
                   chars[k]});
  }
  return out;
}

// Words carry times relative to their segment, and a word's time is shared evenly among its
// letters: with the segment at 10 and "ab" from 0.5 to 1.1, a gets 10.5 to 10.8 and b 10.8 to
// 11.1. A segment without words is spread over its duration, and one with neither adds nothing.
std::vector<TimedChar> timeline(const std::vector<Narration>& segments) {
  std::vector<TimedChar> out;
  for (const auto& seg : segments) {
    if (!seg.words.empty()) {
      for (const auto& word : seg.words) {
        std::u32string chars = script_chars(word.text);
        const double step = std::max(word.end - word.start, 0.0) /
                            static_cast<double>(std::max<std::size_t>(chars.size(), 1));
        for (std::size_t k = 0; k < chars.size(); ++k) {
          double base = seg.start + word.start;
          out.push_back({base + static_cast<double>(k) * step,
                         base + static_cast<double>(k + 1) * step, chars[k]});
        }
      }
    } else if (seg.duration && *seg.duration > 0) {
      auto part = spread(seg.text, seg.start, *seg.duration);
      out.insert(out.end(), part.begin(), part.end());
    }
  }
  return out;
}

// Gives one span per script character, or none at all when either side is empty. Matching is
// greedy and runs forward; whatever finds no match is filled in afterwards between its neighbours.
// For script "abc" against timed a, x, c, the b finds nothing and takes the time between a and c.
std::vector<Span> align(std::u32string_view script, const std::vector<TimedChar>& timed) {
  const std::size_t n = script.size(), m = timed.size();
  if (n == 0 || m == 0) return {};
  std::vector<std::optional<Span>> matched(n);
  std::size_t j = 0;
  bool any = false;
  for (std::size_t i = 0; i < n; ++i) {
    // Looks at most 12 characters ahead, so one stray match cannot skip far down the timed
    // characters. A miss leaves j where it is, and the next script character searches the same
    // window.
    for (std::size_t k = j; k < std::min(j + 12, m); ++k) {
      if (timed[k].c == script[i]) {
        matched[i] = Span{timed[k].start, timed[k].end};
        j = k + 1;
        any = true;
        break;
      }
    }
  }
  std::vector<Span> spans(n);
  if (!any) {
    const double step = (timed.back().end - timed.front().start) / static_cast<double>(n);
    for (std::size_t i = 0; i < n; ++i) {
      spans[i] = {timed.front().start + static_cast<double>(i) * step,
                  timed.front().start + static_cast<double>(i + 1) * step};
    }
    return spans;
  }
  std::size_t i = 0;
  while (i < n) {
    if (matched[i]) {
      spans[i] = *matched[i];
      ++i;
      continue;
    }
    std::size_t e = i;
    while (e < n && !matched[e]) ++e;
    // spans[i - 1] is already set, matched or filled. Taking the larger of next and prev below
    // keeps the step from going negative when matched times overlap. Two missing characters
    // between 1.0 and 1.6 become 1.0 to 1.3 and 1.3 to 1.6.
    const double prev = i == 0 ? timed.front().start : spans[i - 1].second;
    const double next = e < n ? matched[e]->first : timed.back().end;
    const double step = (std::max(next, prev) - prev) / static_cast<double>(e - i);
    for (std::size_t k = 0; k < e - i; ++k) {
      spans[i + k] = {prev + static_cast<double>(k) * step,
                      prev + static_cast<double>(k + 1) * step};
    }
    i = e;
  }
  return spans;
}

// Gives a start time to every character of source, punctuation included. The letter count may
// differ from n, since caption_text passes the text through text::digits, so positions are scaled:
// with 6 spans and 4 letters, the letters use spans 0, 1, 3 and 4. n must be at least 1, because n
// - 1 caps the index; the callers here see to that.
std::vector<double> char_times(std::string_view source, const Span* spans, std::size_t n) {
  std::u32string chars = kavro_base::text::decode(source);
  std::size_t d = 0;
  for (char32_t c : chars) d += is_letter_or_digit(c);
  d = std::max<std::size_t>(d, 1);
  std::vector<double> out;
  std::size_t count = 0;
  for (char32_t c : chars) {
    std::size_t index = std::min(n * count / d, n - 1);
    out.push_back(round_ms(spans[index].first));
    if (is_letter_or_digit(c)) ++count;
  }
  return out;
}

// Returns half-open ranges in code points, not bytes, sorted, merged where they overlap or touch,
// and cut to the first two. Hits at [0,2), [2,4), [6,7) and [9,10) come out as [0,4) and [6,7).
std::vector<std::pair<std::uint64_t, std::uint64_t>> emphasis_ranges(
    std::string_view source, const std::vector<std::string>& words) {
  std::u32string chars = kavro_base::text::decode(source);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
  for (const auto& w : words) {
    std::u32string word = kavro_base::text::decode(kavro_base::text::trim(w));
    if (word.empty() || word.size() > chars.size()) continue;
    for (std::size_t i = 0; i + word.size() <= chars.size(); ++i) {
      if (chars.compare(i, word.size(), word) == 0) ranges.emplace_back(i, i + word.size());
    }
  }
  std::sort(ranges.begin(), ranges.end());
  std::vector<std::pair<std::uint64_t, std::uint64_t>> merged;
  for (const auto& r : ranges) {
    if (!merged.empty() && r.first <= merged.back().second) {
      merged.back().second = std::max(merged.back().second, r.second);
    } else {
      merged.push_back(r);
    }
  }
  if (merged.size() > 2) merged.resize(2);
  return merged;
}

// spans must begin at the first letter of line; p moves through them by the letters of each chunk
// shown. A line left without timing yields no captions.
void subtitle_screens(std::string_view line, const std::vector<Span>& spans,
                      const std::vector<std::string>& words, const Options& options,
                      std::vector<Caption>& out) {
  std::size_t p = 0;
  for (const auto& chunk : text::chunks(line, std::max<std::size_t>(options.width, 4))) {
    // Counted on the raw chunk, because that is the text the spans were made for; caption_text may
    // change it.
    const std::size_t k = letters_or_digits(chunk);
    if (k == 0 || p + k > spans.size()) continue;
    Caption c;
    c.text = caption_text(chunk);
    c.role = "subtitle";
    c.start = round_ms(spans[p].first);
    c.end = round_ms(spans[p + k - 1].second);
    c.emphasis = emphasis_ranges(c.text, words);
    c.times = char_times(c.text, spans.data() + p, k);
    if (options.progress && (*options.progress == "karaoke" || *options.progress == "none")) {
      c.progress = options.progress;
    }
    out.push_back(std::move(c));
    p += k;
  }
}

// Works in passes: time the lines, choose the cues, emit captions line by line, then sort and
// close gaps. A title comes first in the result, and in Off mode it is the sole caption.
std::vector<Caption> build(const std::vector<TimedChar>& timed_in,
                           const std::vector<std::string>& lines, const std::vector<Cue>& cue_list,
                           const Options& options, double t0, double t1, double total) {
  // A film length that is negative or not a number leaves no time at all
  // (span times are clamped into [0, total]).
  if (!(total >= 0)) total = 0;
  std::optional<Caption> title;
  double title_len = 0;
  if (options.title && !kavro_base::text::trim(*options.title).empty()) {
    title_len = round_ms(std::min(std::max(total, 0.0), 4.0));
    Caption c;
    c.text = std::string(kavro_base::text::trim(*options.title));
    c.role = "title";
    c.end = title_len;
    title = std::move(c);
  }
  std::vector<Caption> out;
  if (options.mode == Mode::Off) {
    if (title) out.push_back(std::move(*title));
    return out;
  }

  std::string joined;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) joined += '\n';
    joined += lines[i];
  }
  // Without recorded times the script is spread evenly from t0 to t1. The newlines in joined are
  // no letters and take no span, so the spans of one line directly follow those of the line
  // before.
  std::vector<TimedChar> timed = timed_in.empty() ? spread(joined, t0, t1 - t0) : timed_in;
  std::vector<Span> all = align(script_chars(joined), timed);
  std::vector<Spoken> spoken;
  std::size_t pos = 0;
  for (const auto& line : lines) {
    Spoken s{line, {}};
    const std::size_t need = letters_or_digits(line);
    if (pos + need <= all.size()) {
      for (std::size_t k = 0; k < need; ++k) {
        Span sp = all[pos + k];
        sp.first = std::clamp(sp.first, 0.0, total);
        sp.second = std::clamp(sp.second, 0.0, total);
        s.spans.push_back(sp);
      }
      pos += need;
    }
    spoken.push_back(std::move(s));
  }

  // A refused cue is dropped without a report, and its lines fall back to plain subtitles unless
  // another cue covers them.
  std::vector<Cue> kept;
  for (const auto& c : cue_list)
    if (!check(c, lines)) kept.push_back(c);
  std::stable_sort(kept.begin(), kept.end(),
                   [](const Cue& a, const Cue& b) { return a.lines.front() < b.lines.front(); });

  std::vector<Cue> planned;
  double graphic_time = 0;
  for (auto c : kept) {
    if (!planned.empty() && c.lines.front() <= planned.back().lines.back()) continue;
    if (c.form != "subtitle") {
      const auto& first = spoken[c.lines.front()].spans;
      const auto& last = spoken[c.lines.back()].spans;
      bool to_subtitle = first.empty() || last.empty() || options.mode == Mode::Subtitle;
      double start = 0, end = 0;
      if (!to_subtitle) {
        start = first.front().first;
        end = last.back().second;
        if (title && start < title_len) to_subtitle = true;
        for (auto p = planned.rbegin(); !to_subtitle && p != planned.rend(); ++p) {
          if (p->form == "subtitle") continue;
          const auto& prev = spoken[p->lines.back()].spans;
          if (!prev.empty() && c.lines.front() <= p->lines.back() + 1 &&
              start - prev.back().second < 3.0) {
            to_subtitle = true;
          }
          break;
        }
        // Graphics may fill 30% of the film. For 60 seconds that is 18: with 15 used, a 4 second
        // cue is demoted, yet a later 2 second one still fits.
        if (!to_subtitle && graphic_time + (end - start) > 0.3 * std::max(total, 0.0))
          to_subtitle = true;
      }
      if (to_subtitle) {
        Cue s;
        s.lines = c.lines;
        s.emphasis = c.emphasis;
        s.form = "subtitle";
        c = std::move(s);
      } else {
        graphic_time += end - start;
      }
    }
    planned.push_back(std::move(c));
  }

  std::size_t next_cue = 0;
  for (std::size_t i = 0; i < spoken.size();) {
    while (next_cue < planned.size() && planned[next_cue].lines.front() < i) ++next_cue;
    const Cue* cue = next_cue < planned.size() && planned[next_cue].lines.front() == i
                         ? &planned[next_cue]
                         : nullptr;
    if (!cue) {
      subtitle_screens(spoken[i].text, spoken[i].spans, {}, options, out);
      ++i;
      continue;
    }
    const std::size_t last = cue->lines.back();
    if (cue->form == "subtitle") {
      for (std::size_t l = i; l <= last; ++l)
        subtitle_screens(spoken[l].text, spoken[l].spans, cue->emphasis, options, out);
      i = last + 1;
      continue;
    }
    // A graphic cue over lines i..last, maybe after a lead-in subtitle.
    std::string collected = spoken[i].text;
    std::vector<Span> spans = spoken[i].spans;
    // from names the words in the first line at which the graphic begins; what stands before them
    // is shown as a subtitle. at is a byte offset and n a letter count, so the text is cut by one
    // and the spans by the other. For "所以答案是42" and from "42", five spans go to the lead-in and
    // two to the graphic. If the words are not found or no letters come before them, the graphic
    // takes the whole line.
    if (auto from = trimmed_or_none(cue->from)) {
      auto at = spoken[i].text.find(*from);
      if (at != std::string::npos) {
        std::string prefix = spoken[i].text.substr(0, at);
        std::size_t n = letters_or_digits(prefix);
        if (n >= 1 && spoken[i].spans.size() > n) {
          std::vector<Span> lead(spoken[i].spans.begin(),
                                 spoken[i].spans.begin() + static_cast<std::ptrdiff_t>(n));
          subtitle_screens(prefix, lead, cue->emphasis, options, out);
          collected = spoken[i].text.substr(at);
          spans.assign(spoken[i].spans.begin() + static_cast<std::ptrdiff_t>(n),
                       spoken[i].spans.end());
        }
      }
    }
    std::vector<double> line_starts;
    if (!spoken[i].spans.empty()) line_starts.push_back(spoken[i].spans.front().first);
    for (std::size_t l = i + 1; l <= last; ++l) {
      collected += spoken[l].text;
      spans.insert(spans.end(), spoken[l].spans.begin(), spoken[l].spans.end());
      if (!spoken[l].spans.empty()) line_starts.push_back(spoken[l].spans.front().first);
    }
    // Must come before the continue below, or the loop would never leave this line.
    i = last + 1;
    if (spans.empty()) continue;
    Caption c;
    const double raw_start = spans.front().first, raw_end = spans.back().second;
    c.start = round_ms(raw_start);
    c.end = round_ms(raw_end);
    c.role = cue->form;
    if (cue->form == "quote") {
      c.text = caption_text(collected);
      c.times = char_times(c.text, spans.data(), spans.size());
      c.emphasis = emphasis_ranges(c.text, cue->emphasis);
    } else if (cue->form == "headline") {
      c.text = std::string(kavro_base::text::trim(cue->text));
      // A headline need not repeat the spoken words, so its characters are spaced evenly over the
      // first half of the time. Ten characters over 4 seconds appear 0.2 apart, the last one 1.8
      // after the start.
      const std::size_t n = kavro_base::text::char_count(c.text);
      const double step = std::max((raw_end - raw_start) / 2, 0.0) /
                          static_cast<double>(std::max<std::size_t>(n, 1));
      for (std::size_t k = 0; k < n; ++k)
        c.times.push_back(round_ms(raw_start + static_cast<double>(k) * step));
      c.emphasis = emphasis_ranges(c.text, cue->emphasis);
    } else if (cue->form == "number") {
      c.text = std::string(kavro_base::text::trim(cue->text));
      c.note = trimmed_or_none(cue->note);
    } else if (cue->form == "list") {
      for (const auto& item : cue->items) c.items.emplace_back(kavro_base::text::trim(item));
      c.text = kavro_base::text::join(c.items, "\n");
      // One timed line per item lets each item appear as its line begins. Otherwise they are
      // spaced evenly: three items over two lines from 4.0 to 10.0 start at 4, 6 and 8.
      if (line_starts.size() == c.items.size()) {
        for (double t : line_starts) c.item_times.push_back(round_ms(t));
      } else {
        const double step = std::max(c.end - c.start, 0.0) /
                            static_cast<double>(std::max<std::size_t>(c.items.size(), 1));
        for (std::size_t k = 0; k < c.items.size(); ++k) {
          c.item_times.push_back(round_ms(c.start + static_cast<double>(k) * step));
        }
      }
    }
    if (auto progress = trimmed_or_none(cue->progress); progress && allowed(cue->form, *progress)) {
      c.progress = progress;
    }
    if (!options.motion_fixed) {
      c.enter = trimmed_or_none(cue->enter);
      c.idle = trimmed_or_none(cue->idle);
      c.exit = trimmed_or_none(cue->exit);
    }
    out.push_back(std::move(c));
  }

  // The total order of doubles, so that even a NaN start sorts consistently.
  std::stable_sort(out.begin(), out.end(), [](const Caption& a, const Caption& b) {
    return std::strong_order(a.start, b.start) < 0;
  });
  // Holds each caption until the next one starts, so an end of 3.2 before a start of 3.5 is
  // stretched to 3.5; overlaps stay as they are.
  for (std::size_t k = 1; k < out.size(); ++k) {
    if (out[k].start > out[k - 1].end) out[k - 1].end = out[k].start;
  }
  // Added after sorting and gap closing, so the title keeps its place and its own end.
  if (title) out.insert(out.begin(), std::move(*title));
  return out;
}

}  // namespace kavro_template::cues
