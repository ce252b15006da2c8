/*
 * Checks the step between a raw invocation from the page and a command's handler, without a web
 * view or a running program. An invocation built by call goes through dispatch::read_call, which
 * gives nothing for an unknown command, an error for arguments that do not fit the command, or a
 * call whose arguments can be read by key. Other tests look at the command table itself and at
 * which kind of handler dispatch::implement takes for a name. The error texts are compared in
 * full, so a change of wording in the reader shows up here.
 */
#include "kavro_desktop/shell/dispatch.h"

#include <gtest/gtest.h>

namespace kavro_desktop {
namespace {

// Builds an invocation of the window "main" with JSON arguments and no body or headers. RawBodies
// adds those afterwards.
platform::Invocation call(std::string command, std::string args) {
  platform::Invocation invocation;
  invocation.window = "main";
  invocation.command = std::move(command);
  invocation.args = std::move(args);
  return invocation;
}

// Adding a command or moving one to or from the main thread changes these totals, so the table
// cannot change unnoticed.
TEST(Dispatch, TableHas53CommandsWith16OnTheMainThread) {
  auto all = dispatch::commands();
  EXPECT_EQ(all.size(), 53u);
  int main = 0;
  // The comparison gives 0 or 1, so the sum counts the commands placed on the main thread.
  for (const auto& c : all) main += c.place == dispatch::Place::main;
  EXPECT_EQ(main, 16);
}

TEST(Dispatch, ReadsAndChecksArguments) {
  // One row for each way a call can be read. When known is false the command is not in the table,
  // nothing further is checked and error plays no part.
  struct Case {
    const char* name;
    std::string command;
    std::string args;
    bool known;
    std::string error;  // empty: accepted
  };
  // For integers the written form decides, not the value: 2.0 and 1e2 are whole numbers but are
  // refused as floating point, the latter shown as 100.0. 18446744073709551616 is 2^64, one more
  // than 64 bits can hold, and is reported as floating point too. -1 is an integer of the right
  // type, so its message speaks of an invalid value instead of an invalid type.
  const Case cases[] = {
      {"name with another letter case is unknown", "Show_main_window", "{}", false, ""},
      {"name with a trailing blank is unknown", "show_main_window ", "{}", false, ""},
      {"no-argument command ignores extra keys", "brand_code", R"({"x":1,"y":[2]})", true, ""},
      {"optional argument missing", "download_to_path", R"({"url":"u","path":"p"})", true, ""},
      {"optional argument null", "download_to_path", R"({"url":"u","path":"p","progressId":null})",
       true, ""},
      {"required argument missing", "download_to_path", R"({"url":"u"})", true,
       "invalid argument `path` for command `download_to_path`: command download_to_path missing "
       "required key path"},
      {"required string given a number", "open_external", R"({"url":5})", true,
       "invalid argument `url` for command `open_external`: invalid type: integer `5`, expected a "
       "string"},
      {"required string given null", "open_external", R"({"url":null})", true,
       "invalid argument `url` for command `open_external`: invalid type: null, expected a string"},
      {"integer", "template_cache_prune", R"({"days":3})", true, ""},
      {"integer written as a float", "template_cache_prune", R"({"days":1.5})", true,
       "invalid argument `days` for command `template_cache_prune`: invalid type: floating point "
       "`1.5`, expected u64"},
      {"integer 2.0 is a float", "template_cache_prune", R"({"days":2.0})", true,
       "invalid argument `days` for command `template_cache_prune`: invalid type: floating point "
       "`2.0`, expected u64"},
      {"integer written with an exponent", "template_cache_prune", R"({"days":1e2})", true,
       "invalid argument `days` for command `template_cache_prune`: invalid type: floating point "
       "`100.0`, expected u64"},
      {"integer above 64 bits", "template_cache_prune", R"({"days":18446744073709551616})", true,
       "invalid argument `days` for command `template_cache_prune`: invalid type: floating point "
       "`1.8446744073709552e19`, expected u64"},
      {"optional argument of the wrong type", "download_to_path",
       R"({"url":"u","path":"p","progressId":7})", true,
       "invalid argument `progressId` for command `download_to_path`: invalid type: integer `7`, "
       "expected a string"},
      {"negative integer", "template_cache_prune", R"({"days":-1})", true,
       "invalid argument `days` for command `template_cache_prune`: invalid value: integer `-1`, "
       "expected u64"},
      {"choice outside its values names them", "render_quit_choice", R"({"choice":"later"})", true,
       "invalid argument `choice` for command `render_quit_choice`: unknown variant `later`, "
       "expected one of `tray`, "
       "`after_render`, `quit`"},
      {"choice inside its values", "set_window_close_behavior", R"({"behavior":"tray"})", true, ""},
      {"any accepts null", "save_auth", R"({"auth":null})", true, ""},
      {"any is still required", "save_auth", "{}", true,
       "invalid argument `auth` for command `save_auth`: command save_auth missing required key "
       "auth"},
      {"list of strings with a number", "template_allow_preview", R"({"paths":["a",1]})", true,
       "invalid argument `paths` for command `template_allow_preview`: invalid type: integer `1`, "
       "expected a string"},
      {"record given a string", "local_list", R"({"args":"x"})", true,
       "invalid argument `args` for command `local_list`: invalid type: string \"x\", expected "
       "struct ListArgs"},
      {"channel argument", "ref_upload", R"({"args":{},"onProgress":"__kavro_channel__:4"})", true,
       ""},
      {"channel argument that is no channel", "ref_upload", R"({"args":{},"onProgress":"4"})", true,
       "invalid argument `onProgress` for command `ref_upload`: invalid type: string \"4\", "
       "expected a channel"},
  };
  for (const auto& c : cases) {
    auto read = dispatch::read_call(call(c.command, c.args));
    // The outer optional tells whether the command is known, and the result inside it tells
    // whether the arguments fit. An unknown name must give no result at all instead of an error.
    ASSERT_EQ(read.has_value(), c.known) << c.name;
    if (!read) continue;
    if (c.error.empty()) {
      EXPECT_TRUE(read->ok()) << c.name << ": " << read->error().chain();
    } else {
      // An assertion, because the next line asks for the error, which is there only when the read
      // failed.
      ASSERT_FALSE(read->ok()) << c.name;
      EXPECT_EQ(read->error().chain(), c.error) << c.name;
    }
  }
}

TEST(Dispatch, OptionalMissingOrNullIsAbsentAndValuesPassThrough) {
  auto read =
      dispatch::read_call(call("download_to_path", R"({"url":"u","path":"p","progressId":null})"));
  ASSERT_TRUE(read && read->ok());
  EXPECT_EQ(read->value().string_arg("url"), "u");
  // The page sent null for this key, and the handler sees a null pointer, not a pointer to a null
  // value, so one check covers the absent argument.
  EXPECT_EQ(read->value().arg("progressId"), nullptr);
  auto channel =
      dispatch::read_call(call("ref_upload", R"({"args":{},"onProgress":"__kavro_channel__:9"})"));
  ASSERT_TRUE(channel && channel->ok());
  // The argument carries only a number behind its prefix, here 9. The window comes from the
  // invocation, so a channel belongs to the window that made the call.
  auto c = channel->value().channel_arg("onProgress");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->id, 9u);
  EXPECT_EQ(c->window, "main");
}

TEST(Dispatch, RawBodies) {
  auto raw = call("save_file_as", "{}");
  // The explicit length keeps all three bytes, as the first one is zero and would end a plain
  // literal.
  raw.body = std::string("\x00\x01\x02", 3);
  raw.headers = {{"x-filename", "a%20b.mp4"}};
  auto read = dispatch::read_call(raw);
  ASSERT_TRUE(read && read->ok());
  EXPECT_EQ(read->value().body->size(), 3u);
  // The header arrives still percent-encoded; reading the call does not decode it.
  EXPECT_EQ(read->value().headers.at(0).second, "a%20b.mp4");

  // This command takes its argument by key, so a body cannot supply it. The error then says that
  // the call carried raw bytes, unlike the missing-key message for a JSON call without the key.
  auto wrong = call("open_external", "{}");
  wrong.body = std::string("bytes");
  auto refused = dispatch::read_call(wrong);
  ASSERT_TRUE(refused && !refused->ok());
  EXPECT_EQ(refused->error().chain(),
            "invalid argument `url` for command `open_external`: expected a value for key `url` "
            "but the call carried "
            "raw bytes");
}

// implement answers with a bool: false for a task handler on brand_code and for a name outside the
// table, true for a main-thread handler on ack_quit_prompt. A caller has to look at the result,
// since a refused handler raises no other sign here.
TEST(Dispatch, ImplementKeepsThePlacementOfTheTable) {
  EXPECT_FALSE(dispatch::implement("brand_code", dispatch::TaskHandler()));
  EXPECT_FALSE(dispatch::implement("no_such_command", dispatch::MainHandler()));
  EXPECT_TRUE(dispatch::implement(
      "ack_quit_prompt", dispatch::MainHandler([](const dispatch::Call&) {
        return kavro_base::Result<kavro_base::json::Value>(kavro_base::json::Value());
      })));
}

}  // namespace
}  // namespace kavro_desktop
