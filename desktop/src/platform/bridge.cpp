// The command bridge: page script posts a message to the handler "kavro" and
// receives a reply; native code answers later from the main thread. Events
// and channel messages travel the other way through `__KAVRO_DELIVER__`.
#include <atomic>
#include <charconv>
#include <cstdio>
#include <mutex>
#include <random>

#include "internal.h"

namespace kavro_embedded {
std::string_view platform_bridge_js();
}

namespace kavro_desktop::platform {

struct Responder::State {
  std::mutex mutex;
  bool answered = false;
  WebKitScriptMessageReply* reply = nullptr;  // owned ref
  JSCContext* context = nullptr;              // owned ref

  ~State() {
    // Dropped without an answer: reject, so the page does not wait for ever.
    if (!answered && reply)
      send(false, "the command ended without an answer");
    else
      release();
  }

  // Answers on the main thread and releases the reply there.
  void send(bool ok, std::string text) {
    auto* r = reply;
    auto* c = context;
    reply = nullptr;
    context = nullptr;
    post_to_main([r, c, ok, text = std::move(text)] {
      std::string wire = (ok ? "1" : "0") + text;
      GBytes* bytes = g_bytes_new(wire.data(), wire.size());
      JSCValue* value = jsc_value_new_string_from_bytes(c, bytes);
      g_bytes_unref(bytes);
      webkit_script_message_reply_return_value(r, value);
      g_object_unref(value);
      webkit_script_message_reply_unref(r);
      g_object_unref(c);
    });
  }

  void release() {
    auto* r = reply;
    auto* c = context;
    reply = nullptr;
    context = nullptr;
    if (!r) return;
    post_to_main([r, c] {
      webkit_script_message_reply_unref(r);
      g_object_unref(c);
    });
  }
};

Responder::Responder(std::shared_ptr<State> state) : state_(std::move(state)) {}

void Responder::resolve(std::string json) const {
  std::lock_guard lock(state_->mutex);
  if (state_->answered || !state_->reply) return;
  state_->answered = true;
  state_->send(true, std::move(json));
}

void Responder::reject(std::string text) const {
  std::lock_guard lock(state_->mutex);
  if (state_->answered || !state_->reply) return;
  state_->answered = true;
  state_->send(false, std::move(text));
}

bool Responder::answered() const {
  std::lock_guard lock(state_->mutex);
  return state_->answered;
}

namespace {

constexpr std::string_view kChannelPrefix = "__kavro_channel__:";

std::string random_key() {
  std::random_device device;
  std::string key;
  static constexpr char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 8; ++i) {
    unsigned value = device();
    for (int j = 0; j < 8; ++j) key += kHex[(value >> (j * 4)) & 0xf];
  }
  return key;
}

std::string property_string(JSCValue* object, const char* name) {
  JSCValue* value = jsc_value_object_get_property(object, name);
  std::string out;
  if (value && jsc_value_is_string(value)) {
    GBytes* bytes = jsc_value_to_string_as_bytes(value);
    gsize size = 0;
    const char* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    out.assign(data ? data : "", size);
    g_bytes_unref(bytes);
  }
  if (value) g_object_unref(value);
  return out;
}

// A body sent as Base64 text.
std::optional<std::string> property_bytes(JSCValue* object, const char* name) {
  JSCValue* value = jsc_value_object_get_property(object, name);
  bool present = value && jsc_value_is_string(value);
  if (value) g_object_unref(value);
  if (!present) return std::nullopt;
  std::string text = property_string(object, name);
  gsize size = 0;
  guchar* data = g_base64_decode(text.c_str(), &size);
  std::string out(reinterpret_cast<const char*>(data), size);
  g_free(data);
  return out;
}

// Reads {"name": "value", ...} as written by the bridge script; anything else
// gives no headers.
Headers parse_headers(JSCContext* context, const std::string& json) {
  Headers out;
  if (json.empty()) return out;
  JSCValue* object = jsc_value_new_from_json(context, json.c_str());
  if (!object || !jsc_value_is_object(object)) {
    if (object) g_object_unref(object);
    return out;
  }
  gchar** names = jsc_value_object_enumerate_properties(object);
  for (gchar** n = names; n && *n; ++n) out.emplace_back(*n, property_string(object, *n));
  g_strfreev(names);
  g_object_unref(object);
  return out;
}

gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                    gpointer data) {
  auto* rec = static_cast<detail::WindowRec*>(data);
  JSCContext* context = jsc_value_get_context(message);
  auto state = std::make_shared<Responder::State>();
  state->reply = webkit_script_message_reply_ref(reply);
  state->context = JSC_CONTEXT(g_object_ref(context));
  Responder responder(state);

  const char* uri = rec->view ? webkit_web_view_get_uri(rec->view) : nullptr;
  if (!jsc_value_is_object(message) || property_string(message, "k") != rec->key || !uri ||
      !detail::uri_on_origin(uri, rec->config.bridge_origin)) {
    responder.reject("the bridge does not answer this page");
    return TRUE;
  }
  Invocation call;
  call.window = rec->config.label;
  std::string kind = property_string(message, "t");
  std::string name = property_string(message, "n");
  call.args = property_string(message, "a");
  if (call.args.empty()) call.args = "{}";
  call.body = property_bytes(message, "b");
  call.headers = parse_headers(context, property_string(message, "h"));
  auto& builder = detail::state().builder;
  if (kind == "cmd") {
    call.command = std::move(name);
    if (!builder.command_handler) {
      responder.reject("no command handler");
      return TRUE;
    }
    builder.command_handler(std::move(call), responder);
    return TRUE;
  }
  if (kind == "mod") {
    auto bar = name.find('|');
    std::string module = name.substr(0, bar);
    call.command = bar == std::string::npos ? std::string() : name.substr(bar + 1);
    for (auto& [mod_name, handler] : builder.modules) {
      if (mod_name == module) {
        handler(std::move(call), responder);
        return TRUE;
      }
    }
    responder.reject("module `" + module + "` is not available");
    return TRUE;
  }
  responder.reject("unknown message kind");
  return TRUE;
}

void deliver_to(std::string label, std::string json) {
  post_to_main([label = std::move(label), json = std::move(json)] {
    if (auto* rec = detail::find_window(label)) detail::deliver(*rec, json);
  });
}

}  // namespace

namespace detail {

void install_bridge(WindowRec& rec) {
  rec.key = random_key();
  webkit_user_content_manager_register_script_message_handler_with_reply(rec.content, "kavro",
                                                                         nullptr);
  g_signal_connect(rec.content, "script-message-with-reply-received::kavro", G_CALLBACK(on_message),
                   &rec);
  std::string source(kavro_embedded::platform_bridge_js());
  auto at = source.find("@KAVRO_BRIDGE_KEY@");
  if (at != std::string::npos) source.replace(at, 18, rec.key);
  WebKitUserScript* script =
      webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(rec.content, script);
  webkit_user_script_unref(script);
}

void deliver(WindowRec& rec, const std::string& json) {
  if (!rec.view || !rec.config.bridge) return;
  const char* uri = webkit_web_view_get_uri(rec.view);
  if (!uri || !uri_on_origin(uri, rec.config.bridge_origin)) return;
  std::string text = json;
  if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) {
    gchar* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
    text = valid;
    g_free(valid);
  }
  GVariantBuilder args;
  g_variant_builder_init(&args, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&args, "{sv}", "m", g_variant_new_string(text.c_str()));
  webkit_web_view_call_async_javascript_function(
      rec.view, "if (window.__KAVRO_DELIVER__) window.__KAVRO_DELIVER__(m);", -1,
      g_variant_builder_end(&args), nullptr, nullptr, nullptr, nullptr, nullptr);
}

}  // namespace detail

void Channel::send(std::string json) const {
  deliver_to(window, "{\"channel\":" + std::to_string(id) + ",\"message\":" + json + "}");
}

std::optional<Channel> channel_from_arg(std::string_view window, std::string_view text) {
  if (text.substr(0, kChannelPrefix.size()) != kChannelPrefix) return std::nullopt;
  auto digits = text.substr(kChannelPrefix.size());
  std::uint64_t id = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty())
    return std::nullopt;
  return Channel{std::string(window), id};
}

void emit(std::string_view event, std::string payload_json) {
  std::string json =
      "{\"event\":" + detail::json_quote(event) + ",\"payload\":" + payload_json + "}";
  post_to_main([json = std::move(json)] {
    for (auto& [label, rec] : detail::state().windows)
      if (rec->config.bridge) detail::deliver(*rec, json);
  });
}

void emit_to(std::string_view label, std::string_view event, std::string payload_json) {
  deliver_to(std::string(label),
             "{\"event\":" + detail::json_quote(event) + ",\"payload\":" + payload_json + "}");
}

}  // namespace kavro_desktop::platform
