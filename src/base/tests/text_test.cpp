/*
 * Pins down the UTF-8 text helpers: white space and trimming, decoding and encoding, counting,
 * ASCII case, split and join, and percent escapes. Most tests walk a table of cases and stream the
 * row's name or input into a non-fatal EXPECT, so one failing row is identified and the rest still
 * run. The tests share no state. One rule runs through the decoding, trimming and counting cases:
 * a byte that is not part of valid UTF-8 stands as one character of its own.
 */
#include "kavro_base/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace text = kavro_base::text;

namespace {

TEST(Text, IsSpaceCoversExactlyTheTrimSet) {
  const char32_t spaces[] = {U'\t',     U'\n',     U'\v',     U'\f',     U'\r',     U' ',
                             U'\u0085', U'\u00A0', U'\u1680', U'\u2000', U'\u2005', U'\u200A',
                             U'\u2028', U'\u2029', U'\u202F', U'\u205F', U'\u3000'};
  // The cast makes a failure print the code point as a hex number.
  for (char32_t c : spaces) EXPECT_TRUE(text::is_space(c)) << std::hex << static_cast<unsigned>(c);
  // Near misses: format characters and neighbours of the ranges.
  const char32_t others[] = {U'a',      U'\x1F',   U'\x1C',   U'\u0084', U'\u00A1',
                             U'\u180E', U'\u1FFF', U'\u200B', U'\u2027', U'\u2030',
                             U'\u2060', U'\uFEFF', U'\u3001', U'\uFFFD'};
  for (char32_t c : others) EXPECT_FALSE(text::is_space(c)) << std::hex << static_cast<unsigned>(c);
}

// Trimming works on decoded characters, not bytes: U+3000 is the three bytes E3 80 80 and goes as
// a whole, while a stray E3 before a space stays and only the space is removed.
TEST(Text, Trim) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  } cases[] = {
      {"ascii_both_ends", " \t\r\n\v\fabc \n", "abc"},
      {"ideographic_space", "\u3000标题\u3000", "标题"},
      {"next_line_u0085", "\u0085x\u0085", "x"},
      {"no_break_and_narrow_spaces", "\u00A0\u202Fx\u205F\u2009", "x"},
      {"line_and_paragraph_separators", "\u2028x\u2029", "x"},
      {"inner_space_kept", "  a \u3000 b  ", "a \u3000 b"},
      {"all_white_space", " \u3000\u0085\t\u2000\n", ""},
      {"empty", "", ""},
      {"zero_width_space_is_not_trimmed", "\u200Bx\u200B", "\u200Bx\u200B"},
      // Bytes 0x85 and 0xA0 alone are invalid UTF-8, not U+0085 / U+00A0.
      {"lone_latin1_bytes_are_not_space", "\x85x\xA0", "\x85x\xA0"},
      {"invalid_byte_before_space_kept", "x\xE3 ", "x\xE3"},
  };
  for (const auto& c : cases) EXPECT_EQ(text::trim(c.in), c.out) << c.name;
  // Both inputs mix wide and ASCII spaces at the trimmed end, and the one-sided forms must leave
  // the other end untouched.
  EXPECT_EQ(text::trim_start("\u3000 a "), "a ");
  EXPECT_EQ(text::trim_end(" a\u3000 "), " a");
  EXPECT_TRUE(text::is_blank("\u3000 \u0085"));
  EXPECT_FALSE(text::is_blank(" . "));
}

// Each undecodable byte yields its own U+FFFD, even where several form a truncated prefix: E2 82
// 41 gives two replacements and then A, because decoding resumes at the very next byte.
TEST(Text, DecodeInvalidBytesOneReplacementEach) {
  const char32_t R = text::replacement_char;
  struct Case {
    const char* name;
    std::string in;
    std::u32string out;
  } cases[] = {
      {"valid_mixed_lengths", "a\u00E9\u4E2D\U0001F600", U"a\u00E9\u4E2D\U0001F600"},
      {"encoded_replacement_char_is_valid", "\uFFFD", U"\uFFFD"},
      {"truncated_sequence_then_ascii", "\xE2\x82\x41", {R, R, U'A'}},
      {"truncated_at_end", "x\xE4\xB8", {U'x', R, R}},
      {"lone_continuation", "\x80\xBF", {R, R}},
      {"overlong_slash", "\xC0\xAF", {R, R}},
      {"overlong_three_byte", "\xE0\x80\xAF", {R, R, R}},
      {"surrogate", "\xED\xA0\x80", {R, R, R}},
      {"above_u10ffff", "\xF4\x90\x80\x80", {R, R, R, R}},
      {"lead_f5", "\xF5\x80", {R, R}},
      {"lead_ff", "\xFF", {R}},
      {"lead_followed_by_lead", "\xC3\xC3\xA9", {R, U'\u00E9'}},
  };
  for (const auto& c : cases) EXPECT_EQ(text::decode(c.in), c.out) << c.name;
}

TEST(Text, EncodeRoundTripsBoundariesAndReplacesNonScalars) {
  // The values sit on both sides of each change in encoded length (7F/80, 7FF/800, FFFF/10000) and
  // of the surrogate gap (D7FF/E000), plus the two ends of the code space.
  for (char32_t c : {U'\0', U'\x7F', U'\x80', U'\u07FF', U'\u0800', U'\uD7FF', U'\uE000', U'\uFFFF',
                     U'\U00010000', U'\U0010FFFF'}) {
    auto bytes = text::encode(std::u32string(1, c));
    EXPECT_EQ(text::decode(bytes), std::u32string(1, c)) << std::hex << static_cast<unsigned>(c);
    EXPECT_TRUE(text::is_valid_utf8(bytes));
  }
  // Both ends of the surrogate range and the first value past U+10FFFF; each becomes one encoded
  // U+FFFD.
  EXPECT_EQ(text::encode(std::u32string{0xD800, 0xDFFF, 0x110000}), "\uFFFD\uFFFD\uFFFD");
}

TEST(Text, Validity) {
  // An encoded U+FFFD is itself valid, so finding one in decoded text does not prove the input was
  // broken.
  EXPECT_TRUE(text::is_valid_utf8("标题 \uFFFD ok"));
  EXPECT_FALSE(text::is_valid_utf8("ok\xC0\xAF"));
  // The b is written \x62 because a hex escape takes in every hex digit that follows it.
  EXPECT_EQ(text::to_valid_utf8("a\xE2\x82\x62\u4E2D"), "a\uFFFD\uFFFDb\u4E2D");
}

TEST(Text, CountAndTakeByCharacter) {
  struct Case {
    const char* name;
    std::string in;
    // Characters in the whole input; `n` below is the separate limit given to take_chars.
    std::size_t count;
    std::size_t n;
    std::string taken;
  } cases[] = {
      {"ascii", "hello", 5, 3, "hel"},
      {"chinese_not_split", "中文abc", 5, 1, "中"},
      {"four_byte_char", "\U0001F600x", 2, 1, "\U0001F600"},
      {"shorter_than_n", "ab", 2, 10, "ab"},
      {"zero", "ab", 2, 0, ""},
      {"empty", "", 0, 3, ""},
      {"invalid_bytes_count_one_each", "\xE2\x82\x41", 3, 2, "\xE2\x82"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::char_count(c.in), c.count) << c.name;
    // Invalid bytes come back raw: taking 2 from E2 82 41 returns E2 82, not replacement
    // characters.
    EXPECT_EQ(text::take_chars(c.in, c.n), c.taken) << c.name;
  }
}

TEST(Text, AsciiCaseHelpersLeaveOtherBytesAlone) {
  // Only A-Z change; the bytes of Ä lie outside ASCII and pass through.
  EXPECT_EQ(text::ascii_lower("MiXeD Ä 123"), "mixed Ä 123");
  EXPECT_TRUE(text::equals_ignore_case("Content-Type", "content-type"));
  EXPECT_FALSE(text::equals_ignore_case("É", "é"));
  EXPECT_TRUE(text::starts_with_ignore_case("HTTPS://x", "https://"));
  // A text shorter than the prefix is no match, even though all of its characters agree.
  EXPECT_FALSE(text::starts_with_ignore_case("ht", "http"));
  EXPECT_TRUE(text::ends_with_ignore_case("clip.MP4", ".mp4"));
  EXPECT_FALSE(text::ends_with_ignore_case("mp4", "x.mp4"));
}

// A text with n separators gives n + 1 pieces: the four commas of ",a,,b," give five, three of
// them empty. Dropping empty pieces would break the round trip through join.
TEST(Text, SplitKeepsEmptyPiecesAndJoinInverts) {
  struct Case {
    const char* name;
    std::string in;
    std::string sep;
    std::vector<std::string_view> pieces;
  } cases[] = {
      {"simple", "a,b,c", ",", {"a", "b", "c"}},
      {"empty_pieces", ",a,,b,", ",", {"", "a", "", "b", ""}},
      {"empty_text", "", ",", {""}},
      {"multi_byte_separator", "a||b|c", "||", {"a", "b|c"}},
      {"empty_separator", "abc", "", {"abc"}},
  };
  for (const auto& c : cases) {
    auto pieces = text::split(c.in, c.sep);
    EXPECT_EQ(pieces, c.pieces) << c.name;
    // An empty separator splits nothing and returns the text as one piece, so the round trip is
    // checked for real separators only.
    if (!c.sep.empty()) {
      EXPECT_EQ(text::join(pieces, c.sep), c.in) << c.name;
    }
  }
  // join must accept owned strings as well as the views compared above.
  std::vector<std::string> owned{"x", "y"};
  EXPECT_EQ(text::join(owned, ", "), "x, y");
}

TEST(Text, PercentDecodeKeepsWhatIsNoEscape) {
  struct Case {
    const char* in;
    // A std::string, so that the single NUL byte from %00 counts in the comparison; a plain
    // literal would end there.
    std::string out;
  } cases[] = {{"%E6%8A%A5%E5%91%8A.txt", "报告.txt"}, {"a+b%20c", "a+b c"}, {"%zz%4", "%zz%4"},
               {"100%", "100%"},   {"%00", std::string(1, '\0')}, {"%ff%FF", "\xff\xff"}};
  // A plus sign stays a plus, and malformed or cut-off escapes such as %zz and %4 are copied as
  // they are.
  for (const auto& c : cases) EXPECT_EQ(text::percent_decode(c.in), c.out) << c.in;
  EXPECT_EQ(text::percent_decode(text::percent_encode("我的 报告.pdf")), "我的 报告.pdf");
}

}  // namespace
