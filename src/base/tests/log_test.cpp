/*
 * Checks where log events end up and how the default sink formats them. Standard error is captured
 * around the calls and compared as whole text, so extra output fails a test as surely as missing
 * output. The sink is shared by the whole process, so each test leaves it cleared for the next.
 */
#include "kavro_base/log.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <initializer_list>
#include <iterator>
#include <string>
#include <vector>

namespace klog = kavro_base::log;

namespace {

struct SinkCase {
  const char* shows;
  klog::Level level;
  const char* target;
  const char* message;
  // Only a view of an array. That array lives as long as the case, because each case is
  // initialised in place.
  std::initializer_list<klog::Field> fields;
  // Everything expected on standard error, newline included; empty means that nothing may be
  // written.
  std::string line;
};

// Without an installed sink, warnings and errors go to standard error as one
// line each, fields in the order given; info events are dropped.
TEST(Log, DefaultSinkWritesWarningsAndErrorsToStandardError) {
  klog::set_sink(nullptr);
  const SinkCase cases[] = {
      {"error without fields",
       klog::Level::error,
       "render",
       "failed",
       {},
       "[error] [render] failed\n"},
      {"warn with fields in order",
       klog::Level::warn,
       "music",
       "sample missing",
       {{"instrument", "piano"}, {"note", "60"}},
       "[warn] [music] sample missing instrument=piano note=60\n"},
      {"empty value and text kept as it is",
       klog::Level::warn,
       "",
       "合成 中",
       {{"path", ""}, {"why", "a b=c"}},
       "[warn] [] 合成 中 path= why=a b=c\n"},
      {"info is dropped", klog::Level::info, "desktop", "started", {{"pid", "1"}}, ""},
  };
  for (const auto& c : cases) {
    // Captured anew for each case, so a dropped event is seen as empty output.
    testing::internal::CaptureStderr();
    klog::write(c.level, c.target, c.message, c.fields);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line) << c.shows;
  }
}

TEST(Log, InstalledSinkReplacesTheDefaultUntilCleared) {
  std::vector<std::string> seen;
  // The sink refers to the local vector, so it has to be cleared before the vector goes out of
  // scope.
  klog::set_sink([&seen](const klog::Record& r) {
    std::string text = fmt::format("{} {}", klog::level_name(r.level), r.message);
    for (const auto& f : r.fields)
      fmt::format_to(std::back_inserter(text), " {}={}", f.name, f.value);
    seen.push_back(text);
  });
  testing::internal::CaptureStderr();
  klog::info("desktop", "started", {{"pid", "7"}});
  klog::error("render", "failed");
  klog::set_sink(nullptr);
  klog::error("render", "after");
  // Only the event sent after clearing shows up here; the earlier error went to the installed sink
  // alone. That sink also received the info event, which the default one would drop.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[error] [render] after\n");
  EXPECT_EQ(seen, (std::vector<std::string>{"info started pid=7", "error failed"}));
}

}  // namespace
