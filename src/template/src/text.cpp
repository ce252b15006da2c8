/*
 * Cuts text into pieces and rewrites Chinese numerals as digits. `chunks` and two modes of `split`
 * rest on `chunks32`, which breaks at sentence ends, then between clauses, then by length.
 * `digits` scans for runs of numerals, hands suitable ones to `convert` and copies everything else
 * through. Lengths are counted in decoded characters, not bytes, and results are encoded as UTF-8
 * again.
 */
#include "kavro_template/text.h"

#include <cstdint>
#include <cstdio>
#include <optional>

#include "kavro_base/text.h"

namespace kavro_template::text {

namespace base = kavro_base::text;

namespace {

// The ASCII full stop is absent, so "3.5" is not cut in two.
constexpr std::u32string_view kSentenceEnds = U"。！？!?；;\n";
constexpr std::u32string_view kClauseSeparators = U"，,、：:";
constexpr std::u32string_view kNumerals = U"零〇一二两三四五六七八九十百千万亿";
constexpr std::u32string_view kUnits = U"十百千万亿";
// A run opening with one of these is not read as a number, which leaves words such as "万一" alone.
// 十 is not listed, because "十二" is a proper 12.
constexpr std::u32string_view kNoStart = U"百千万亿零〇";
// A lone 十 becomes 10 only before one of these or after "百分之": "十天" gives "10天".
constexpr std::u32string_view kMeasureWords = U"天个次年月日岁人元块倍件家间位条项步周号层";

bool in(std::u32string_view set, char32_t c) {
  return set.find(c) != std::u32string_view::npos;
}

std::u32string trim32(std::u32string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e && base::is_space(s[b])) ++b;
  while (e > b && base::is_space(s[e - 1])) --e;
  return std::u32string(s.substr(b, e - b));
}

std::string utf8(std::u32string_view s) {
  return base::encode(s);
}

std::vector<std::u32string> chunks32(const std::u32string& text, std::size_t maximum) {
  const std::size_t limit = std::max<std::size_t>(maximum, 2);
  std::vector<std::u32string> sentences;
  std::u32string piece;
  for (char32_t c : text) {
    // A line feed ends a sentence but is not kept; the other end marks stay with their sentence.
    if (c != U'\n') piece += c;
    if (in(kSentenceEnds, c)) {
      sentences.push_back(std::move(piece));
      piece.clear();
    }
  }
  // Whatever follows the last end mark is a sentence too; if blank, it is skipped below.
  sentences.push_back(std::move(piece));

  std::vector<std::u32string> out;
  for (const auto& raw : sentences) {
    std::u32string sentence = trim32(raw);
    if (sentence.empty()) continue;
    if (sentence.size() <= limit) {
      out.push_back(std::move(sentence));
      continue;
    }
    std::vector<std::u32string> clauses;
    std::u32string clause;
    for (char32_t c : sentence) {
      clause += c;
      if (in(kClauseSeparators, c)) {
        clauses.push_back(std::move(clause));
        clause.clear();
      }
    }
    if (!clause.empty()) clauses.push_back(std::move(clause));
    std::u32string buffer;
    for (const auto& cl : clauses) {
      // Clauses are gathered greedily, and the buffer is emptied before the next one would push it
      // over the limit.
      if (!buffer.empty() && buffer.size() + cl.size() > limit) {
        out.push_back(std::move(buffer));
        buffer.clear();
      }
      if (cl.size() > limit) {
        if (!buffer.empty()) {
          out.push_back(std::move(buffer));
          buffer.clear();
        }
        // A clause too long by itself is cut into the fewest pieces that fit, of nearly equal
        // length: 10 characters with limit 4 give k = 3 and cuts at 3, 6 and 10, so sizes 3, 3, 4
        // instead of 4, 4, 2.
        const std::size_t len = cl.size(), k = (len + limit - 1) / limit;
        std::size_t start = 0;
        for (std::size_t m = 1; m <= k; ++m) {
          std::size_t end = m * len / k;
          out.push_back(cl.substr(start, end - start));
          start = end;
        }
      } else {
        buffer += cl;
      }
    }
    if (!buffer.empty()) out.push_back(std::move(buffer));
  }
  // Cuts may fall beside spaces, so pieces are trimmed once more and blank ones dropped.
  std::vector<std::u32string> trimmed;
  for (auto& c : out) {
    auto t = trim32(c);
    if (!t.empty()) trimmed.push_back(std::move(t));
  }
  return trimmed;
}

// Gives -1 for anything that is not a digit, units included, which `convert` uses to tell the two
// apart.
int digit_value(char32_t c) {
  switch (c) {
    case U'零':
    case U'〇': return 0;
    case U'一': return 1;
    case U'二':
    case U'两': return 2;
    case U'三': return 3;
    case U'四': return 4;
    case U'五': return 5;
    case U'六': return 6;
    case U'七': return 7;
    case U'八': return 8;
    case U'九': return 9;
  }
  return -1;
}

std::uint64_t unit_value(char32_t c) {
  switch (c) {
    case U'十': return 10;
    case U'百': return 100;
    case U'千': return 1000;
    case U'万': return 10000;
    case U'亿': return 100000000;
  }
  return 0;
}

// Reads a run from left to right. `section` gathers the part below 万, and `total` holds what 万 or
// 亿 has closed: "三万五千" puts 30000 in `total`, then 5000 in `section`, giving 35000. Nothing is
// returned when the run does not form a number.
std::optional<std::uint64_t> convert(std::u32string_view run) {
  std::uint64_t total = 0, section = 0, last_unit = 0;
  std::uint64_t digit = 0;  // the pending digit, 0 when none
  bool zero = false;
  for (char32_t c : run) {
    int d = digit_value(c);
    if (d >= 1) {
      // Two digits in a row, as in "二三十", are not a number in this notation.
      if (digit) return std::nullopt;
      digit = static_cast<std::uint64_t>(d);
      continue;
    }
    if (d == 0) {
      digit = 0;
      zero = true;
      continue;
    }
    std::uint64_t unit = unit_value(c);
    if (unit == 10) {
      // 十 may stand without a digit before it, as in "十二"; 百 and 千 may not.
      section += digit ? digit * 10 : 10;
    } else if (unit == 100 || unit == 1000) {
      if (!digit) return std::nullopt;
      section += digit * unit;
    } else {
      // The unit multiplies the whole section before it: "十五万" is 15 times 10000. An empty
      // section, as before the 亿 of "三万亿", makes the run fail.
      std::uint64_t x = digit + section;
      if (x == 0) return std::nullopt;
      total += x * unit;
      section = 0;
    }
    last_unit = unit;
    digit = 0;
    zero = false;
  }
  // A last digit straight after a unit of 100 or more counts in tenths of that unit: "二百五" is 250
  // and "三万五" 35000. A zero in between turns this off, so "二百零五" is 205.
  if (digit) section += (last_unit >= 100 && !zero) ? digit * last_unit / 10 : digit;
  return total + section;
}

}  // namespace

std::vector<std::string> chunks(std::string_view text, std::size_t maximum) {
  std::vector<std::string> out;
  for (const auto& c : chunks32(base::decode(text), maximum)) out.push_back(utf8(c));
  return out;
}

std::vector<std::string> split(std::string_view text, std::string_view mode, std::size_t maximum) {
  // At least 1, because the "chars" loop steps by this number and would never end with 0.
  maximum = std::max<std::size_t>(maximum, 1);
  std::u32string chars = base::decode(text);
  std::vector<std::string> out;
  if (mode == "sentence_fill") {
    std::vector<std::u32string> filled;
    for (auto& c : chunks32(chars, maximum)) {
      // Neighbouring chunks are joined for as long as the sum fits into the maximum.
      if (filled.empty() || filled.back().size() + c.size() > maximum) {
        filled.push_back(std::move(c));
      } else {
        filled.back() += c;
      }
    }
    // A last piece shorter than a quarter of the maximum joins the one before, which may then
    // exceed the maximum: with 20, a tail of 4 is joined and one of 5 is not.
    if (filled.size() >= 2 && 4 * filled.back().size() < maximum) {
      filled[filled.size() - 2] += filled.back();
      filled.pop_back();
    }
    for (const auto& f : filled) out.push_back(utf8(f));
  } else if (mode == "chars") {
    std::u32string clean;
    for (char32_t c : chars) {
      // Control characters, line feeds and tabs among them, go before counting, so they use up no
      // room in a piece.
      if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) continue;
      clean += c;
    }
    for (std::size_t i = 0; i < clean.size(); i += maximum) {
      auto run = trim32(std::u32string_view(clean).substr(i, maximum));
      if (!run.empty()) out.push_back(utf8(run));
    }
  } else if (mode == "line") {
    // Line mode does not apply the maximum; a long line stays whole.
    for (auto line : base::split(text, "\n")) {
      if (line.ends_with('\r')) line.remove_suffix(1);
      auto t = base::trim(line);
      if (!t.empty()) out.emplace_back(t);
    }
  } else {
    // A mode with any other name is treated as plain chunking.
    return chunks(text, maximum);
  }
  return out;
}

// Zeros go first and the point after, so "10.0" becomes "10." and then "10"; the zero before the
// point survives.
std::string trim_num(double x) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", x);
  std::string s = buf;
  while (!s.empty() && s.back() == '0') s.pop_back();
  while (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

std::string digits(std::string_view text) {
  std::u32string s = base::decode(text);
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) {
    // The prefix is only looked at here; `i` moves past it once the number behind it has been
    // converted.
    const bool percent = s.size() - i >= 3 && s.compare(i, 3, U"百分之") == 0;
    const std::size_t start = percent ? i + 3 : i;
    std::size_t e = start;
    while (e < s.size() && in(kNumerals, s[e])) ++e;
    std::u32string_view run(s.data() + start, e - start);
    bool has_unit = false;
    for (char32_t c : run) has_unit = has_unit || in(kUnits, c);
    bool eligible = false;
    if (!run.empty() && !in(kNoStart, run.front())) {
      if (has_unit && run.size() >= 2) {
        eligible = true;
      } else if (run == U"十" && (percent || (e < s.size() && in(kMeasureWords, s[e])))) {
        // Plain digits without a unit count only as a percentage: "百分之五" gives "5%", while a bare
        // "五" stays.
        eligible = true;
      } else if (!has_unit && percent) {
        eligible = true;
      }
    }
    std::optional<std::uint64_t> value = eligible ? convert(run) : std::nullopt;
    if (value) {
      std::uint64_t v = *value;
      // The short form is used only where one decimal place is exact: 250000000 becomes "2.5亿" and
      // 35000 "3.5万", but 12345 is written out.
      if (v >= 100000000 && v % 10000000 == 0) {
        out += trim_num(static_cast<double>(v) / 100000000.0) + "亿";
      } else if (v >= 10000 && v % 1000 == 0) {
        out += trim_num(static_cast<double>(v) / 10000.0) + "万";
      } else {
        out += std::to_string(v);
      }
      if (percent) out += "%";
      i = e;
      continue;
    }
    // 百 may not open a run, so "百分之百" needs its own case.
    if (percent && run == U"百") {
      out += "100%";
      i = e;
      continue;
    }
    // Only one character is copied, so the scan tries again from the next one, even inside a run
    // that was turned down.
    base::append_utf8(out, s[i]);
    ++i;
  }
  return out;
}

}  // namespace kavro_template::text
