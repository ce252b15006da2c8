// Native command dispatch: argument schemas, main-thread and task handlers, one answer each.
#include "kavro_desktop/shell/dispatch.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <map>
#include <mutex>

#include "kavro_base/runtime.h"

namespace kavro_desktop::dispatch {
namespace {

namespace json = kavro_base::json;
using kavro_base::Result;

// The names a choice argument accepts; type_error also hands them to the error for an unknown
// name.
constexpr std::string_view kQuitChoices[] = {"tray", "after_render", "quit"};
constexpr std::string_view kCloseBehaviors[] = {"ask", "tray", "quit"};

using A = ArgSpec;
using T = ArgType;

// C++ has no arrays of length zero, so a placeholder entry gives none() an address to point at,
// and its span has size 0. The placeholder itself is never read as an argument.
constexpr ArgSpec kNone[] = {{"", T::any, true}};
std::span<const ArgSpec> none() {
  return {kNone, 0};
}

// The fields of an ArgSpec are the key, the type, whether it may be left out, the type name used
// in errors, and the accepted names of a choice.
constexpr ArgSpec kRenderQuitChoice[] = {
    {"choice", T::choice, false, "enum RenderQuitChoice", kQuitChoices}};
constexpr ArgSpec kSetCloseBehavior[] = {
    {"behavior", T::choice, false, "enum CloseBehavior", kCloseBehaviors}};
constexpr ArgSpec kSaveAuth[] = {{"auth", T::any}};
constexpr ArgSpec kOpenOauth[] = {{"url", T::string}, {"provider", T::string}};
constexpr ArgSpec kRunStart[] = {{"template_id", T::string},
                                 {"definition", T::any},
                                 {"inputs", T::record, false, "struct RunInputs"}};
constexpr ArgSpec kRunStop[] = {{"run_id", T::string}};
constexpr ArgSpec kAllowPreview[] = {{"paths", T::string_list}};
constexpr ArgSpec kCacheEntries[] = {{"template_id", T::string}, {"node", T::string}};
// A call may name the template alone; "node" and "key" may be missing or null.
constexpr ArgSpec kCacheForget[] = {
    {"template_id", T::string}, {"node", T::string, true}, {"key", T::string, true}};
// Read as an unsigned number, so -1 is refused before the handler runs.
constexpr ArgSpec kCachePrune[] = {{"days", T::integer}};
constexpr ArgSpec kSession[] = {{"apiBase", T::string, true}, {"token", T::string, true}};
constexpr ArgSpec kRootsSet[] = {{"config", T::record, false, "struct LocalFilesConfig"}};
constexpr ArgSpec kList[] = {{"args", T::record, false, "struct ListArgs"}};
constexpr ArgSpec kRead[] = {{"args", T::record, false, "struct ReadArgs"}};
constexpr ArgSpec kWrite[] = {{"args", T::record, false, "struct WriteArgs"}};
constexpr ArgSpec kDelete[] = {{"args", T::record, false, "struct DeleteArgs"}};
constexpr ArgSpec kUpload[] = {
    {"args", T::record, false, "struct UploadArgs"}, {"apiBase", T::string}, {"token", T::string}};
constexpr ArgSpec kSaveAsset[] = {{"args", T::record, false, "struct SaveAssetArgs"},
                                  {"url", T::string},
                                  {"defaultFilename", T::string}};
constexpr ArgSpec kDownloadToPath[] = {
    {"url", T::string}, {"path", T::string}, {"progressId", T::string, true}};
constexpr ArgSpec kDownloadIntoFolder[] = {{"url", T::string},
                                           {"dir", T::string},
                                           {"filename", T::string},
                                           {"suffix", T::string},
                                           {"progressId", T::string, true}};
constexpr ArgSpec kSaveTextAs[] = {{"filename", T::string},
                                   {"content", T::string},
                                   {"filterName", T::string},
                                   {"extensions", T::string_list}};
constexpr ArgSpec kFilename[] = {{"filename", T::string}};
constexpr ArgSpec kUrl[] = {{"url", T::string}};
constexpr ArgSpec kRemoteFile[] = {{"url", T::string}, {"filename", T::string}};
constexpr ArgSpec kPath[] = {{"path", T::string}};
constexpr ArgSpec kRefPick[] = {{"video", T::boolean}};
constexpr ArgSpec kRefUpload[] = {{"args", T::record, false, "struct UploadArgs"},
                                  {"onProgress", T::channel}};
constexpr ArgSpec kRefCancel[] = {{"job", T::string}};
constexpr ArgSpec kRefForget[] = {{"token", T::string}};
constexpr ArgSpec kInstallUpdate[] = {{"kind", T::string, true}};

// One row of the command table. The place decides which kind of handler the command takes and
// where it runs; raw_body hands over the request's bytes and headers instead of checked arguments.
struct Entry {
  std::string_view name;
  Place place;
  std::span<const ArgSpec> args;
  bool raw_body = false;
};

#define ARGS(a) std::span<const ArgSpec>(a)
// The full list of command names: implement refuses a name that has no row here, and handle
// answers it with "not found". A new command needs a row and a handler of the matching kind. The
// order of the arguments counts too, since read_call reports the first one that fails. The spans
// point at the constant arrays above, which live as long as the program.
const Entry kTable[] = {
    // Desktop shell.
    {"show_main_window", Place::task, none()},
    {"open_developer_tools", Place::task, none()},
    {"ack_quit_prompt", Place::main, none()},
    {"confirm_quit", Place::main, none()},
    {"hide_main_to_tray", Place::main, none()},
    {"render_quit_choice", Place::main, ARGS(kRenderQuitChoice)},
    {"window_close_behavior", Place::main, none()},
    {"set_window_close_behavior", Place::main, ARGS(kSetCloseBehavior)},
    {"get_auth", Place::task, none()},
    {"save_auth", Place::task, ARGS(kSaveAuth)},
    {"clear_auth", Place::task, none()},
    {"open_oauth", Place::task, ARGS(kOpenOauth)},
    {"brand_code", Place::main, none()},
    {"read_invite_code", Place::main, none()},
    // Template runtime.
    {"template_run_start", Place::task, ARGS(kRunStart)},
    {"template_run_stop", Place::task, ARGS(kRunStop)},
    {"template_allow_preview", Place::main, ARGS(kAllowPreview)},
    {"template_cache_info", Place::task, none()},
    {"template_cache_entries", Place::task, ARGS(kCacheEntries)},
    {"template_cache_forget", Place::task, ARGS(kCacheForget)},
    {"template_cache_prune", Place::task, ARGS(kCachePrune)},
    {"template_cache_clear", Place::task, none()},
    // Render node.
    {"render_session", Place::main, ARGS(kSession)},
    {"render_poke", Place::main, ARGS(kSession)},
    {"render_status", Place::main, none()},
    {"template_device_id", Place::main, none()},
    // Local files and transfers.
    {"local_roots_get", Place::task, none()},
    {"local_roots_set", Place::task, ARGS(kRootsSet)},
    {"local_effective_roots", Place::task, none()},
    {"local_pick_folder", Place::task, none()},
    {"local_list", Place::task, ARGS(kList)},
    {"local_read_text", Place::task, ARGS(kRead)},
    {"local_write_text", Place::task, ARGS(kWrite)},
    {"local_delete", Place::task, ARGS(kDelete)},
    {"local_upload", Place::task, ARGS(kUpload)},
    {"local_save_asset", Place::task, ARGS(kSaveAsset)},
    {"download_to_path", Place::task, ARGS(kDownloadToPath)},
    {"download_into_folder", Place::task, ARGS(kDownloadIntoFolder)},
    {"save_text_as", Place::task, ARGS(kSaveTextAs)},
    {"save_file_as", Place::task, none(), true},
    {"pick_save_path", Place::task, ARGS(kFilename)},
    {"open_external", Place::task, ARGS(kUrl)},
    {"open_remote_file", Place::task, ARGS(kRemoteFile)},
    {"open_folder", Place::task, ARGS(kPath)},
    {"reveal_in_folder", Place::task, ARGS(kPath)},
    {"ref_pick", Place::task, ARGS(kRefPick)},
    {"ref_upload", Place::task, ARGS(kRefUpload)},
    {"ref_cancel", Place::main, ARGS(kRefCancel)},
    {"ref_forget", Place::main, ARGS(kRefForget)},
    // Front-end delivery and updates.
    {"app_version", Place::main, none()},
    {"check_for_update_now", Place::task, none()},
    {"install_update", Place::task, ARGS(kInstallUpdate)},
    {"restart_for_update", Place::task, none()},
};
#undef ARGS

// The pointer leads into the constant table and stays valid for the whole run. An unknown name
// gives nullptr.
const Entry* find(std::string_view name) {
  for (const auto& e : kTable)
    if (e.name == name) return &e;
  return nullptr;
}

// The mutex guards both maps. The transparent std::less<> lets commands look up a string_view
// without building a string.
struct Handlers {
  std::mutex mutex;
  std::map<std::string, MainHandler, std::less<>> main;
  std::map<std::string, TaskHandler, std::less<>> task;
};

// Built on the first call, so a handler may be registered from static initialization in another
// source file without depending on the order.
Handlers& handlers() {
  static Handlers h;
  return h;
}

// For key "url" of "open_external" the text starts "invalid argument `url` for command
// `open_external`: ", followed by the reason.
std::string argument_error(std::string_view command, std::string_view key,
                           std::string_view reason) {
  return "invalid argument `" + std::string(key) + "` for command `" + std::string(command) +
         "`: " + std::string(reason);
}

// Checks one present, non-null value against its declared type; the JSON
// reader's message on a mismatch.
std::optional<std::string> type_error(const ArgSpec& spec, const json::Value& value) {
  // Wraps the value for its error messages; the checks themselves ask the value directly.
  json::Input in(value);
  switch (spec.type) {
    case T::any: return std::nullopt;
    case T::string:
      if (value.is_string()) return std::nullopt;
      return in.invalid_type("a string").message();
    case T::boolean:
      if (value.is_bool()) return std::nullopt;
      return in.invalid_type("a boolean").message();
    case T::integer:
      // Two different errors: -3 is an integer outside the u64 range and gives an invalid value,
      // while the text "7" is the wrong type.
      if (value.is_u64()) return std::nullopt;
      if (value.is_integer()) return in.invalid_value("u64").message();
      return in.invalid_type("u64").message();
    case T::string_list:
      if (!value.is_array()) return in.invalid_type("a sequence").message();
      for (const auto& element : *value.as_array())
        if (!element.is_string()) return json::Input(element).invalid_type("a string").message();
      return std::nullopt;
    case T::record:
      // Looks at the outer shape alone, object or array. The fields inside are left to the
      // handler, which must still check them.
      if (value.is_object() || value.is_array()) return std::nullopt;
      return in.invalid_type(spec.expecting).message();
    case T::choice: {
      // A name, or a map whose single key is the name with null as value.
      if (value.is_object()) {
        // Both "tray" and {"tray": null} choose tray. {"tray": 1} fails on its value, an empty map
        // or one with two keys fails on its size, and {"other": null} is an unknown name.
        if (in.size() != 1) return in.invalid_value("map with a single key").message();
        json::InputMember m = *in.members().begin();
        for (auto v : spec.variants)
          if (m.name() == v) {
            if (!m.value().is_null()) return m.value().invalid_type("unit").message();
            return std::nullopt;
          }
        return in.unknown_variant(m.name(), spec.variants).message();
      }
      if (!value.is_string()) return in.invalid_type(spec.expecting).message();
      for (auto v : spec.variants)
        if (*value.as_string() == v) return std::nullopt;
      return in.unknown_variant(*value.as_string(), spec.variants).message();
    }
    case T::channel:
      // Checks the form of the text alone, hence the empty window name. Call::channel_arg later
      // makes the channel for the window that sent the call.
      if (value.is_string() && platform::channel_from_arg("", *value.as_string()))
        return std::nullopt;
      return in.invalid_type("a channel").message();
  }
  return std::nullopt;
}

// For commands that have a row in the table but no registered handler, as opposed to names that
// are not found at all.
std::string not_implemented(std::string_view command) {
  return "command `" + std::string(command) + "` is not available in this build yet";
}

// The one place where a handler's result becomes an answer: JSON text on success, the error with
// its chain of causes otherwise.
void answer(const platform::Responder& responder, Result<json::Value> result) {
  if (result.ok())
    responder.resolve(json::write(result.value()));
  else
    responder.reject(result.error().chain());
}

}  // namespace

// A missing argument and one that is not a string both give nullopt. For a required string
// argument read_call has ruled out both.
std::optional<std::string> Call::string_arg(std::string_view name) const {
  const auto* v = arg(name);
  if (!v || !v->is_string()) return std::nullopt;
  return *v->as_string();
}

// Ties the channel to the window the call came from, so progress goes back to that page.
std::optional<platform::Channel> Call::channel_arg(std::string_view name) const {
  auto text = string_arg(name);
  if (!text) return std::nullopt;
  return platform::channel_from_arg(window, *text);
}

// Three outcomes: nullopt for a name that is not in the table, a failed result for bad arguments,
// and otherwise a call whose arguments match their declared types. Handlers of commands with JSON
// arguments rely on that last point when they use a required argument without a check.
std::optional<Result<Call>> read_call(const platform::Invocation& invocation) {
  const Entry* entry = find(invocation.command);
  if (!entry) return std::nullopt;
  Call call;
  call.command = invocation.command;
  call.window = invocation.window;
  // No argument is checked on this path. The handler has to deal with a call that brought no
  // bytes.
  if (entry->raw_body) {
    // None when the call carried JSON arguments instead of bytes.
    call.body = invocation.body;
    call.headers = invocation.headers;
    return Result<Call>(std::move(call));
  }
  if (invocation.body) {
    // A command of JSON arguments got raw bytes: its first argument fails.
    if (!entry->args.empty())
      return Result<Call>(kavro_base::fail(argument_error(entry->name, entry->args[0].name,
                                                          "expected a value for key `" +
                                                              std::string(entry->args[0].name) +
                                                              "` but the call carried raw bytes")));
    // Without declared arguments there is nothing to fail on; the call goes ahead and the bytes
    // are not handed over.
    return Result<Call>(std::move(call));
  }
  // Empty text counts as an empty object. Text that does not parse, or is not an object, is
  // treated the same way: the first required argument is then reported as missing, and a command
  // without required ones still runs.
  auto parsed = json::parse(invocation.args.empty() ? std::string_view("{}")
                                                    : std::string_view(invocation.args));
  json::Object empty;
  const json::Object* object = &empty;
  if (parsed.ok() && parsed.value().is_object()) object = parsed.value().as_object();
  for (const auto& spec : entry->args) {
    const json::Value* value = object->find(spec.name);
    // An optional null is treated as missing and not stored. A required null goes on to
    // type_error, where a string argument fails but one of type any passes, so save_auth can
    // receive null. Keys that the table does not declare are ignored.
    if (!value || value->is_null()) {
      if (spec.optional) continue;
      if (!value)
        return Result<Call>(kavro_base::fail(argument_error(entry->name, spec.name,
                                                            "command " + std::string(entry->name) +
                                                                " missing required key " +
                                                                std::string(spec.name))));
    }
    if (auto error = type_error(spec, *value))
      return Result<Call>(kavro_base::fail(argument_error(entry->name, spec.name, *error)));
    // Stored under the declared name, and reached only after the type check passed.
    call.args.insert(spec.name, *value);
  }
  return Result<Call>(std::move(call));
}

// Returns false, and registers nothing, for an unknown name or one whose place is not the main
// thread. Registering the same command again replaces its handler.
bool implement(std::string_view command, MainHandler handler) {
  const Entry* entry = find(command);
  if (!entry || entry->place != Place::main) return false;
  std::lock_guard lock(handlers().mutex);
  handlers().main.insert_or_assign(std::string(command), std::move(handler));
  return true;
}

// The counterpart for task commands, with the same rules: a main-thread command is refused here.
bool implement(std::string_view command, TaskHandler handler) {
  const Entry* entry = find(command);
  if (!entry || entry->place != Place::task) return false;
  std::lock_guard lock(handlers().mutex);
  handlers().task.insert_or_assign(std::string(command), std::move(handler));
  return true;
}

// Lists the table in its own order. The lock is held for the whole loop, so the implemented flags
// belong to one moment.
std::vector<CommandInfo> commands() {
  std::vector<CommandInfo> out;
  std::lock_guard lock(handlers().mutex);
  for (const auto& e : kTable) {
    bool implemented = e.place == Place::main ? handlers().main.count(e.name) > 0
                                              : handlers().task.count(e.name) > 0;
    out.push_back({e.name, e.place, e.args, implemented});
  }
  return out;
}

// Takes one page call from text to answer. Each way out gives one answer: an unknown name, bad
// arguments and a missing handler are rejected here, and the rest is answered with the handler's
// result.
void handle(platform::Invocation invocation, platform::Responder responder) {
  auto read = read_call(invocation);
  if (!read) return responder.reject("command " + invocation.command + " not found");
  if (!read->ok()) return responder.reject(read->error().chain());
  Call call = std::move(*read).value();
  // Not null: read_call has just found this same name, and the table does not change.
  const Entry* entry = find(call.command);
  if (entry->place == Place::main) {
    // The handler is copied under the lock and called after its release. The mutex is not
    // recursive, so a handler that calls implement or commands would otherwise lock up, and a slow
    // one would hold back other calls.
    MainHandler handler;
    {
      std::lock_guard lock(handlers().mutex);
      auto it = handlers().main.find(call.command);
      if (it != handlers().main.end()) handler = it->second;
    }
    if (!handler) return responder.reject(not_implemented(call.command));
    // Runs to its end on the thread that called handle, before handle returns; a slow handler here
    // blocks that thread.
    return answer(responder, handler(call));
  }
  TaskHandler handler;
  {
    std::lock_guard lock(handlers().mutex);
    auto it = handlers().task.find(call.command);
    if (it != handlers().task.end()) handler = it->second;
  }
  if (!handler) return responder.reject(not_implemented(call.command));
  // The handler and the call are moved into the coroutine, because handle returns while the task
  // may still be waiting. co_spawn keeps the function object, and so its captures, until the
  // coroutine ends.
  asio::co_spawn(
      kavro_base::runtime::executor(),
      [handler = std::move(handler), call = std::move(call),
       responder]() mutable -> asio::awaitable<void> {
        try {
          // No temporaries in the awaited expression: g++ 12 may destroy
          // such temporaries twice.
          auto pending = handler(std::move(call));
          auto result = co_await std::move(pending);
          answer(responder, std::move(result));
        } catch (const std::exception& e) {
          // asio::detached discards an exception that leaves the coroutine, so without this answer
          // the page would never hear that its call failed.
          responder.reject(std::string("command failed: ") + e.what());
        }
      },
      asio::detached);
}

}  // namespace kavro_desktop::dispatch
