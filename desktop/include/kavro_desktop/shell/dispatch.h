// Native command dispatch: the one handler of the command bridge. It knows
// the 53 commands with their argument schemas, reads the arguments, runs a
// command at once on the main thread or as a task on the shared runtime, and
// answers exactly once.
#pragma once

#include <asio/awaitable.hpp>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kavro_base/json.h"
#include "kavro_base/result.h"
#include "kavro_desktop/platform/platform.h"

namespace kavro_desktop::dispatch {

enum class ArgType {
  string,
  boolean,
  integer,      // unsigned 64-bit; negative numbers and floats are refused
  string_list,  // a sequence of strings
  any,          // any JSON value, null included
  record,       // a record of another module: an object (or its array form)
  choice,       // a string among `variants`
  channel,      // a progress channel of the bridge
};

struct ArgSpec {
  std::string_view name;
  ArgType type;
  bool optional = false;
  std::string_view expecting = {};  // record name, for type errors
  std::span<const std::string_view> variants = {};
};

enum class Place { main, task };

// A call with its arguments read and checked.
struct Call {
  std::string command;
  std::string window;
  // The arguments by name; an optional argument missing or null is absent.
  kavro_base::json::Object args;
  // The raw body and its headers, for the one command that takes bytes. A
  // large body waits in a temporary file, removed when the call is dropped
  // (`RawBody::save_to` moves it to its place first).
  std::optional<platform::RawBody> body;
  platform::Headers headers;

  const kavro_base::json::Value* arg(std::string_view name) const { return args.find(name); }
  std::optional<std::string> string_arg(std::string_view name) const;
  std::optional<platform::Channel> channel_arg(std::string_view name) const;
};

using MainHandler = std::function<kavro_base::Result<kavro_base::json::Value>(const Call&)>;
using TaskHandler =
    std::function<asio::awaitable<kavro_base::Result<kavro_base::json::Value>>(Call)>;

// The handler of the bridge.
void handle(platform::Invocation invocation, platform::Responder responder);

// Installs the implementation of a command (replacing the one before; the
// placement and arguments stay those of the table). Answers false for an
// unknown name or a handler of the wrong placement.
bool implement(std::string_view command, MainHandler handler);
bool implement(std::string_view command, TaskHandler handler);

// Every command name with its placement, in table order.
struct CommandInfo {
  std::string_view name;
  Place place;
  std::span<const ArgSpec> args;
  bool implemented;
};
std::vector<CommandInfo> commands();

// Reads the arguments of a known command; the bridge's argument error text
// on failure. Unknown names give nothing.
std::optional<kavro_base::Result<Call>> read_call(const platform::Invocation& invocation);

}  // namespace kavro_desktop::dispatch
