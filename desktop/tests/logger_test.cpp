/*
 * Checks how log text is cleaned and which outputs a line reaches. The cleaning is tested directly
 * through safe_field, then again through info, warn and error, whose console lines are captured
 * and compared. Info and warn lines go to stdout and error lines to stderr; once init_file has
 * run, all three levels reach the log file too. The logger is used through free functions, so what
 * init_file and init set up applies to the calls that follow. The last test sends events through
 * kavro_base::log, which follow looser rules.
 */
#include "kavro_desktop/shell/logger.h"

#include <gtest/gtest.h>

#include <regex>

#include "kavro_base/log.h"
#include "support.h"

namespace kavro_desktop {
namespace {

using test::lines_of;
using test::read_file;
using test::TempDir;

std::string repeat(std::string_view piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

// The expected values fix the order of the steps: cut to 180 characters, add the dots, then trim.
// With 181 blanks the cut leaves 180 blanks plus "...", and trimming gives "...". With 179 x and "
// tail" the cut keeps one blank, which the dots then shield from trimming. The dots come on top of
// the limit, so a result can have 183 characters.
TEST(LoggerSafeField, CleansCutsAndTrims) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  // Some literals are split because a hex escape takes in every hex digit after it: "\x7fb" would
  // be read as one escape and not as DEL followed by b.
  const Case cases[] = {
      {"plain text stays", "log file /tmp/x", "log file /tmp/x"},
      {"line feeds become blanks", "one\ntwo\r\nthree", "one two  three"},
      {"tab becomes a blank", "a\tb", "a b"},
      {"DEL and C1 controls become blanks",
       "a\x7f"
       "b\xc2\x85"
       "c",
       "a b c"},
      {"leading and trailing white space trimmed", " \t hello \n", "hello"},
      {"ideographic space trimmed", "\xe3\x80\x80hi\xe3\x80\x80", "hi"},
      {"180 characters stay whole", std::string(180, 'x'), std::string(180, 'x')},
      {"181 characters are cut with dots", std::string(181, 'x'), std::string(180, 'x') + "..."},
      {"the cut counts characters, not bytes", repeat("界", 181), repeat("界", 180) + "..."},
      {"180 CJK characters stay whole", repeat("界", 180), repeat("界", 180)},
      {"blanks before the cut are trimmed after it", std::string(179, 'x') + "  tail",
       std::string(179, 'x') + " ..."},
      {"trailing blanks at the cut are kept before the dots", std::string(181, ' '), "..."},
      {"empty stays empty", "", ""},
      {"bytes that begin no character become replacement characters", "a\xf8\x80\x80"
       "b",
       "a\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"
       "b"},
      {"a cut-short sequence is one replacement character per byte", "\xe2\x82"
       "A",
       "\xef\xbf\xbd\xef\xbf\xbd"
       "A"},
  };
  for (const auto& c : cases) EXPECT_EQ(logger::safe_field(c.in), c.out) << c.name;
}

// A UTC time with milliseconds, the level, the target and the message. The target may be empty but
// cannot contain a closing bracket.
const std::regex kLine(
    R"(^\[\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z\] \[(info|warn|error)\] \[[^\]]*\] .*$)");

TEST(LoggerLines, FormatAndConsoleStreams) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  logger::warn("tray", "a warning\nwith a break");
  logger::error("de\tsk", "an error");
  logger::info("desktop", "  padded  ");
  std::string out = testing::internal::GetCapturedStdout();
  std::string err = testing::internal::GetCapturedStderr();
  auto out_lines = lines_of(out);
  auto err_lines = lines_of(err);
  // Two lines for two calls: the break inside the warning did not start a third.
  ASSERT_EQ(out_lines.size(), 2u) << out;
  ASSERT_EQ(err_lines.size(), 1u) << err;
  for (const auto& l : out_lines) EXPECT_TRUE(std::regex_match(l, kLine)) << l;
  EXPECT_TRUE(std::regex_match(err_lines[0], kLine)) << err_lines[0];
  EXPECT_NE(out_lines[0].find("] [warn] [tray] a warning with a break"), std::string::npos)
      << out_lines[0];
  EXPECT_NE(out_lines[1].find("] [info] [desktop] padded"), std::string::npos) << out_lines[1];
  // The line ends right after the word, so the trailing blanks are gone as well.
  EXPECT_EQ(out_lines[1].substr(out_lines[1].size() - 6), "padded");
  // A tab in the target becomes a blank.
  EXPECT_NE(err_lines[0].find("] [error] [de sk] an error"), std::string::npos) << err_lines[0];
}

TEST(LoggerFile, OnlyLinesAfterOpeningReachTheFile) {
  TempDir dir;
  testing::internal::CaptureStdout();
  logger::info("desktop", "before the file");
  logger::init_file(dir.path());
  logger::warn("desktop", "after the file");
  // The error line would otherwise show up in the test's own output; the captured text is thrown
  // away because only the file matters here.
  testing::internal::CaptureStderr();
  logger::error("desktop", "an error line");
  testing::internal::GetCapturedStderr();
  std::string out = testing::internal::GetCapturedStdout();
  auto path = dir.path() / "logs" / "kavro-desktop.log";
  auto lines = lines_of(read_file(path));
  // The notice that init_file logs itself, the warning and the error. The line logged earlier is
  // not added afterwards, and the error is in the file although the console sends it to stderr.
  ASSERT_EQ(lines.size(), 3u) << read_file(path);
  EXPECT_NE(lines[0].find("[info] [desktop] log file " + path.string()), std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find("[warn] [desktop] after the file"), std::string::npos);
  EXPECT_NE(lines[2].find("[error] [desktop] an error line"), std::string::npos);
  for (const auto& l : lines) EXPECT_TRUE(std::regex_match(l, kLine)) << l;
  EXPECT_NE(out.find("before the file"), std::string::npos);

  // Removing the log folder does not stop logging to the console.
  std::filesystem::remove_all(dir.path() / "logs");
  testing::internal::CaptureStdout();
  logger::info("desktop", "still here");
  EXPECT_NE(testing::internal::GetCapturedStdout().find("still here"), std::string::npos);
}

TEST(LoggerFile, UnwritableFolderOnlyWarns) {
  TempDir dir;
  // A regular file that already has the name blocks the creation of the folder, whatever rights
  // the test runs with.
  test::write_file(dir.path() / "logs", "a file where the folder should be");
  testing::internal::CaptureStdout();
  logger::init_file(dir.path());
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[warn] [desktop] log dir create failed: "), std::string::npos) << out;
}

TEST(LoggerFacade, EventsBecomeRenderCoreLinesUncut) {
  logger::init();
  // Well over the 180 characters that safe_field allows, so a cut would show.
  std::string long_message(500, 'm');
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  kavro_base::log::info("compose", long_message);
  // The line feed becomes a blank and the leading blank goes. The trailing one stays, since the
  // fields follow it, which is why two blanks stand before stage=encode below.
  kavro_base::log::warn("compose", " 合成\n中 ", {{"stage", "encode"}, {"frame", "12"}});
  kavro_base::log::error("compose", "失败");
  kavro_base::log::info("compose", " \n ");
  std::string out = testing::internal::GetCapturedStdout();
  std::string err = testing::internal::GetCapturedStderr();
  auto lines = lines_of(out);
  // Three events went to stdout but only two lines came out: a message of nothing but white space
  // is dropped.
  ASSERT_EQ(lines.size(), 2u) << out;
  EXPECT_NE(lines[0].find("] [info] [render-core] " + long_message), std::string::npos);
  // The last 500 characters are the whole message, so no dots were added.
  EXPECT_EQ(lines[0].substr(lines[0].size() - 500), long_message);
  EXPECT_NE(lines[1].find("] [warn] [render-core] 合成 中  stage=encode frame=12"),
            std::string::npos)
      << lines[1];
  EXPECT_NE(err.find("] [error] [render-core] 失败"), std::string::npos) << err;
}

}  // namespace
}  // namespace kavro_desktop
