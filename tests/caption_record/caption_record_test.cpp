// The caption record is made by the template engine's caption timing and read
// by the renderer. Both libraries write it; the two JSON texts must be the
// same, and the engine's text must read back through the renderer unchanged.
#include <gtest/gtest.h>

#include <limits>

#include "kavro_base/json.h"
#include "kavro_render/spec.h"
#include "kavro_template/cues.h"

namespace {

using kavro_render::spec::CaptionItem;
using kavro_template::cues::Caption;

// Copies every field between the two records (they have the same fields).
template <class From, class To>
To same_fields(const From& from) {
  To to;
  to.text = from.text;
  to.start = from.start;
  to.end = from.end;
  to.role = from.role;
  to.emphasis = from.emphasis;
  to.progress = from.progress;
  to.times = from.times;
  to.items = from.items;
  to.item_times = from.item_times;
  to.note = from.note;
  to.enter = from.enter;
  to.idle = from.idle;
  to.exit = from.exit;
  return to;
}

void expect_same(const Caption& c, const std::string& name) {
  const CaptionItem mirrored = same_fields<Caption, CaptionItem>(c);
  const std::string text = c.to_text();
  EXPECT_EQ(text, mirrored.to_text()) << name;
  auto doc = kavro_base::json::parse(text);
  ASSERT_TRUE(doc.ok()) << name << ": " << text;
  auto read = CaptionItem::from_json(doc.value());
  ASSERT_TRUE(read.ok()) << name << ": " << read.error().message();
  EXPECT_EQ(read.value(), mirrored) << name << ": " << text;
  EXPECT_EQ((same_fields<CaptionItem, Caption>(read.value())), c) << name;
}

TEST(CaptionRecord, BothLibrariesWriteOneForm) {
  Caption bare;
  bare.text = "标题";
  bare.role = "title";
  bare.end = 4;

  Caption full;
  full.text = "清单\n\"第二\" \\ 条\t😀";
  full.start = 0.1;
  full.end = 12345.678;
  full.role = "list";
  full.emphasis = {{0, 2}, {3, 18446744073709551615u}};
  full.progress = "item";
  full.times = {0.1, 0.2, 1e-7, 1e16, -0.0, 1.0 / 3.0};
  full.items = {"清单", "\"第二\" \\ 条", ""};
  full.item_times = {0.1, 6.5, 9007199254740993.0};
  full.note = "说明";
  full.enter = "pop";
  full.idle = "float";
  full.exit = "fade";

  // Present but empty optional texts are written; empty lists are not.
  Caption empties;
  empties.role = "";
  empties.progress = "";
  empties.note = "";
  empties.enter = "";
  empties.idle = "";
  empties.exit = "";

  Caption extremes;
  extremes.text = "x";
  extremes.start = std::numeric_limits<double>::min();
  extremes.end = std::numeric_limits<double>::max();
  extremes.role = "subtitle";
  extremes.times = {std::numeric_limits<double>::denorm_min(), 1e21, 123456789.125};

  struct Case {
    const char* name;
    Caption caption;
  } cases[] = {
      {"bare", bare}, {"every_field", full}, {"empty_optionals", empties}, {"extremes", extremes}};
  for (const auto& c : cases) expect_same(c.caption, c.name);
}

// Captions as the engine builds them: a title, subtitle screens with
// emphasis, times and progress, and graphic captions with items, notes and
// effects.
TEST(CaptionRecord, BuiltCaptionsReadBack) {
  using namespace kavro_template::cues;
  std::vector<std::string> lines = {"第一句讲视频。", "第二句讲三十倍。", "第三句很长很长很长很长很长很长。",
                                    "甲和乙。"};
  std::string joined;
  for (const auto& l : lines) joined += l;
  auto timed = spread(joined, 0.5, 20.0);
  Cue number;
  number.lines = {1};
  number.form = "number";
  number.text = "30倍";
  number.note = "效率";
  number.progress = "count";
  number.enter = "pop";
  Cue list;
  list.lines = {3};
  list.form = "list";
  list.items = {"甲", "乙"};
  list.idle = "float";
  Cue subtitle;
  subtitle.lines = {0};
  subtitle.form = "subtitle";
  subtitle.emphasis = {"视频"};
  Options options;
  options.title = "片名";
  options.progress = "karaoke";
  auto captions = build(timed, lines, {subtitle, number, list}, options, 0, 0, 60);
  ASSERT_GE(captions.size(), 5u);
  for (std::size_t i = 0; i < captions.size(); ++i)
    expect_same(captions[i], "built caption " + std::to_string(i));
}

}  // namespace
