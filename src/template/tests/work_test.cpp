/*
 * Table-driven checks of how a work's text is split into body and tags and joined again, how a
 * finished piece gets a title when it has none, and how wired inputs override a work's own title,
 * tags and text. The wired checks build on the tag rules of the first two tests, because a text
 * handed to apply is split and rejoined by them. Each test builds its own data, so they can run in
 * any order.
 */
#include "kavro_template/work.h"

#include <gtest/gtest.h>

namespace {

using namespace kavro_template::work;
using kavro_template::engine::Call;
using kavro_template::value::Item;
using Json = kavro_base::json::Value;
using Strings = std::vector<std::string>;

TEST(Tags, Parse) {
  // Spaces, ASCII and full-width commas and "、" separate tags, but ";" does not. Only the ASCII
  // "#" is stripped, and duplicates are kept in order.
  struct Case {
    const char* text;
    Strings tags;
  } cases[] = {
      {"#旅行 #美食,日常", {"旅行", "美食", "日常"}},
      {"#a、b，c", {"a", "b", "c"}},
      {"   ", {}},
      {"a;b ＃c", {"a;b", "＃c"}},
      {"#x #x", {"x", "x"}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_tags(c.text), c.tags) << c.text;
}

TEST(Tags, SplitAndJoin) {
  // A last line counts as tags only if each word is "#" plus some text, so "#a b" stays in the
  // body.
  struct Case {
    const char* name;
    const char* text;
    const char* body;
    Strings tags;
    const char* joined;  // with_tags of the result
  } cases[] = {
      {"body_then_tag_line",
       "第一行  \n第二行\t\n#a #b",
       "第一行  \n第二行",
       {"a", "b"},
       "第一行  \n第二行\n\n#a #b"},
      {"tag_line_alone", "#a #b", "", {"a", "b"}, "#a #b"},
      {"word_without_hash", "正文\n#a b", "正文\n#a b", {}, "正文\n#a b"},
      {"lone_hash", "正文\n#", "正文\n#", {}, "正文\n#"},
      {"one_line_plain", "  一行  ", "一行", {}, "一行"},
      {"leading_hashes_stripped", "x\n##a #b#c", "x", {"a", "b#c"}, "x\n\n#a #b#c"},
      {"blank", "  ", "", {}, ""},
  };
  for (const auto& c : cases) {
    Split s = split_tags(c.text);
    EXPECT_EQ(s.body, c.body) << c.name;
    EXPECT_EQ(s.tags, c.tags) << c.name;
    // Joining normalises instead of restoring the input: "x\n##a #b#c" comes back with a blank
    // line and single leading hashes.
    EXPECT_EQ(with_tags(s.body, s.tags), c.joined) << c.name;
  }
}

Call end_call(Json label, std::uint64_t index, std::uint64_t total) {
  Call c;
  c.node = "e";
  c.kind = "end";
  c.index = index;
  c.total = total;
  // A null label leaves the key out, which is how the missing-label case is made.
  if (!label.is_null()) c.params["label"] = std::move(label);
  return c;
}

TEST(FallbackTitle, Cases) {
  // The index counts from zero, so index 1 of 3 gives "成品 2"; a total of 1 gets no number.
  struct Case {
    const char* name;
    Call call;
    const char* title;
  } cases[] = {
      {"label_single", end_call(Json(" 封面 "), 0, 1), "封面"},
      {"blank_label_numbered", end_call(Json("  "), 0, 3), "成品 1"},
      {"missing_label_second", end_call(Json(), 1, 3), "成品 2"},
      {"label_not_text", end_call(Json(5), 0, 1), "成品"},
  };
  for (const auto& c : cases) EXPECT_EQ(fallback_title(c.call), c.title) << c.name;
}

TEST(WiredMeta, OfApplyAndWrite) {
  Call c;
  c.inputs = {{"title", Item::of_number(3)},
              {"tags", Item::of_text("#")},
              {"text", Item::of_text(" 正文\n#x ")}};
  Wired w = Wired::of(c);
  EXPECT_FALSE(w.title.has_value());
  // "#" holds no tag, so the field stays unset and is not written as an empty list.
  EXPECT_FALSE(w.tags.has_value());
  EXPECT_EQ(w.text, "正文\n#x");
  EXPECT_EQ(write_wired(w), R"({"text":"正文\n#x"})");

  // A wired text's own tag line is dropped; the work's own tags stay.
  auto [title, text] = w.apply(" 自带标题 ", "自带正文\n#y");
  EXPECT_EQ(title, "自带标题");
  EXPECT_EQ(text, "正文\n\n#y");

  Wired tags_only;
  tags_only.tags = Strings{"a", "b"};
  EXPECT_EQ(write_wired(tags_only), R"({"tags":["a","b"]})");
  EXPECT_EQ(kavro_base::json::write(to_json(tags_only)), R"({"tags":["a","b"]})");
  // Wired tags replace the work's own "#y", while its body is kept.
  auto [t2, body2] = tags_only.apply("", "自带正文\n#y");
  EXPECT_EQ(t2, "");
  EXPECT_EQ(body2, "自带正文\n\n#a #b");

  Call full;
  full.inputs = {{"title", Item::of_text(" 标题 ")}, {"tags", Item::of_text("#旅行 美食")}};
  Wired fw = Wired::of(full);
  EXPECT_EQ(fw.title, "标题");
  EXPECT_EQ(fw.tags, (Strings{"旅行", "美食"}));
  EXPECT_EQ(write_wired(fw), R"({"title":"标题","tags":["旅行","美食"]})");
  EXPECT_EQ(write_wired(Wired{}), "{}");
}

}  // namespace
