// The pages' dialog module and awaitable pickers for native commands.
#include "kavro_desktop/shell/dialog.h"

#include "kavro_base/json.h"
#include "kavro_base/runtime.h"

namespace kavro_desktop::dialog {
namespace {

namespace json = kavro_base::json;

// A value that is not a string reads as empty text, so a label of the wrong type does not fail the
// call.
std::string text_of(const json::Value& v) {
  return v.is_string() ? *v.as_string() : std::string();
}

// Lenient like text_of: a value that is no array gives no filters, and extensions that are not
// strings are skipped. {"name": "Images", "extensions": ["png", 7]} gives the filter "Images" with
// "png" alone. A filter left without extensions is still passed on.
std::vector<platform::DialogFilter> filters_of(const json::Value& v) {
  std::vector<platform::DialogFilter> out;
  if (!v.is_array()) return out;
  for (const auto& f : *v.as_array()) {
    platform::DialogFilter filter{text_of(f["name"]), {}};
    if (f["extensions"].is_array())
      for (const auto& e : *f["extensions"].as_array())
        if (e.is_string()) filter.extensions.push_back(*e.as_string());
    out.push_back(std::move(filter));
  }
  return out;
}

}  // namespace

// The returned handler answers each call once: a refusal at once, a dialog's result later from its
// callback. The callbacks hold their own copy of the responder, because the handler has returned
// by then.
platform::ModuleHandler module() {
  return [](platform::Invocation call, platform::Responder responder) {
    auto parsed = json::parse(call.args);
    if (!parsed.ok() || !parsed.value().is_object())
      return responder.reject("invalid dialog arguments");
    const auto& a = parsed.value();
    const std::string& op = call.command;
    if (op == "open" || op == "save") {
      platform::FileDialog d;
      d.parent = call.window;
      d.title = text_of(a["title"]);
      d.save = op == "save";
      d.directory = a["directory"].as_bool().value_or(false);
      d.multiple = a["multiple"].as_bool().value_or(false);
      d.default_path = text_of(a["defaultPath"]);
      d.filters = filters_of(a["filters"]);
      // Saving has one target, so "multiple" does not change the shape of a save's answer.
      bool multiple = d.multiple && !d.save;
      return platform::show_file_dialog(
          std::move(d), [responder, multiple](std::vector<std::string> paths) {
            // No path chosen: the page gets null, whichever shape it asked for.
            if (paths.empty()) return responder.resolve("null");
            // The shape follows the request, not the number of paths: one chosen file is "/a.png"
            // normally, but ["/a.png"] when several were allowed.
            if (!multiple) return responder.resolve(json::write(json::Value(paths.front())));
            json::Value list = json::Value::array();
            for (auto& p : paths) list.push_back(json::Value(p));
            responder.resolve(json::write(list));
          });
    }
    if (op == "message" || op == "confirm") {
      platform::MessageDialog d;
      d.parent = call.window;
      d.title = text_of(a["title"]);
      d.text = text_of(a["text"]);
      d.kind = a["kind"].is_string() ? *a["kind"].as_string() : "info";
      d.confirm = op == "confirm";
      d.ok_label = text_of(a["okLabel"]);
      d.cancel_label = text_of(a["cancelLabel"]);
      bool confirm = d.confirm;
      return platform::show_message_dialog(std::move(d), [responder, confirm](bool ok) {
        // A confirm answers true or false; a plain message answers null once it is dismissed.
        responder.resolve(confirm ? (ok ? "true" : "false") : "null");
      });
    }
    responder.reject("dialog." + op + " not allowed");
  };
}

// Shows the picker on the main thread while the calling coroutine waits on a channel. The result
// is the callback's list of paths, or nullopt when the channel closes without one.
asio::awaitable<std::optional<std::vector<std::string>>> ask(platform::FileDialog dialog) {
  using Answer = std::vector<std::string>;
  auto answers = std::make_shared<kavro_base::runtime::Channel<Answer>>();
  // Closes the channel when the dialog's callback goes away unanswered.
  struct Slot {
    explicit Slot(std::shared_ptr<kavro_base::runtime::Channel<Answer>> c) : channel(std::move(c)) {}
    ~Slot() { channel->close(); }
    std::shared_ptr<kavro_base::runtime::Channel<Answer>> channel;
  };
  auto slot = std::make_shared<Slot>(answers);
  platform::post_to_main([slot, dialog = std::move(dialog)]() mutable {
    // The parent window may have closed before this ran on the main thread; the dialog then opens
    // without a parent.
    if (!dialog.parent.empty() && !platform::window_exists(dialog.parent)) dialog.parent.clear();
    platform::show_file_dialog(std::move(dialog),
                               [slot](Answer paths) { slot->channel->send(std::move(paths)); });
  });
  // Gives up this coroutine's share, so the posted job and the dialog's callback are the last
  // owners. If it were kept, the channel would stay open when they go away unanswered, and the
  // wait below would never end.
  slot.reset();
  auto pending = answers->recv();
  co_return co_await std::move(pending);
}

}  // namespace kavro_desktop::dialog
