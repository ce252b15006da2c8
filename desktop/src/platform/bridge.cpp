// The command bridge: page script posts a message to the handler "kavro" and
// receives a reply; native code answers later from the main thread. Calls
// that carry bytes (a raw body, or an answer of bytes) travel instead as
// requests to the private scheme "ipc", whose bodies are bytes as they
// are. Events and channel messages travel the other way through
// `__KAVRO_DELIVER__`.
#include <libsoup/soup.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <mutex>
#include <optional>
#include <random>

#include "internal.h"
#include "kavro_base/json.h"

namespace kavro_embedded {
std::string_view platform_bridge_js();
}

namespace kavro_desktop::platform {

struct Responder::State {
  std::mutex mutex;
  bool answered = false;
  // A call from a script message: its reply and the script context.
  WebKitScriptMessageReply* reply = nullptr;  // owned ref
  JSCContext* context = nullptr;              // owned ref
  // A call on the byte transport: its scheme request, answered with a
  // response that the page reads (allowed to the bridge origin).
  WebKitURISchemeRequest* request = nullptr;  // owned ref
  std::string origin;
  std::string window;      // the window that sent the request
  std::uint64_t page = 0;  // and the page it showed then

  bool open() const { return reply || request; }

  ~State() {
    // Dropped without an answer: reject, so the page does not wait for ever.
    if (!answered && open())
      send(false, "the command ended without an answer");
    else
      release();
  }

  // Answers on the main thread and releases the reply there: the JSON text
  // of the value, handed to the script engine without a copy, or a failure
  // with the error text. A long JSON text waits as bytes that the page reads
  // on the byte transport, which costs less than a script value of its
  // size; the reply then names it.
  void send(bool ok, std::string text) {
    if (request) return respond(ok ? 200 : 500, ok ? "application/json" : "text/plain; charset=utf-8",
                                std::move(text));
    auto* r = reply;
    auto* c = context;
    reply = nullptr;
    context = nullptr;
    auto* owned = new std::string(std::move(text));
    post_to_main([r, c, ok, owned, window = window, page = page] {
      if (ok) {
        GBytes* bytes = g_bytes_new_with_free_func(
            owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::string*>(p); },
            owned);
        JSCValue* value = nullptr;
        if (g_bytes_get_size(bytes) >= detail::json_answer_as_bytes.load(std::memory_order_relaxed))
          value = detail::hold_answer(c, bytes, window, page);
        if (!value) value = jsc_value_new_string_from_bytes(c, bytes);
        g_bytes_unref(bytes);
        webkit_script_message_reply_return_value(r, value);
        g_object_unref(value);
      } else {
        webkit_script_message_reply_return_error_message(r, owned->c_str());
        delete owned;
      }
      webkit_script_message_reply_unref(r);
      g_object_unref(c);
    });
  }

  // A scheme response; the body is handed over without a copy.
  void respond(int status, const char* type, std::string body) {
    auto* q = request;
    request = nullptr;
    auto* owned = new std::string(std::move(body));
    post_to_main([q, status, type, owned, origin = origin, window = window, page = page] {
      detail::answer_ipc(q, status, type, owned, origin, window, page);
      g_object_unref(q);
    });
  }

  void release() {
    if (auto* q = request) {
      request = nullptr;
      post_to_main([q] { g_object_unref(q); });
    }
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
  if (state_->answered || !state_->open()) return;
  state_->answered = true;
  state_->send(true, std::move(json));
}

void Responder::resolve_bytes(std::string bytes) const {
  std::lock_guard lock(state_->mutex);
  if (state_->answered || !state_->open()) return;
  state_->answered = true;
  if (!state_->request)
    return state_->send(false, "this call cannot receive bytes: it did not come on the byte transport");
  state_->respond(200, "application/octet-stream", std::move(bytes));
}

void Responder::reject(std::string text) const {
  std::lock_guard lock(state_->mutex);
  if (state_->answered || !state_->open()) return;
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

// Hands a checked call to the command handler or to a module: `kind` is
// "cmd" (`name` the command) or "mod" (`name` is "module|operation").
void route(Invocation call, const std::string& kind, const std::string& name,
           const Responder& responder) {
  auto& builder = detail::state().builder;
  if (call.args.empty()) call.args = "{}";
  if (kind == "cmd") {
    call.command = name;
    if (!builder.command_handler) return responder.reject("no command handler");
    return builder.command_handler(std::move(call), responder);
  }
  if (kind == "mod") {
    auto bar = name.find('|');
    std::string module = name.substr(0, bar);
    call.command = bar == std::string::npos ? std::string() : name.substr(bar + 1);
    for (auto& [mod_name, handler] : builder.modules)
      if (mod_name == module) return handler(std::move(call), responder);
    return responder.reject("module `" + module + "` is not available");
  }
  responder.reject("unknown message kind");
}

gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                    gpointer data) {
  auto* rec = static_cast<detail::WindowRec*>(data);
  JSCContext* context = jsc_value_get_context(message);
  auto state = std::make_shared<Responder::State>();
  state->reply = webkit_script_message_reply_ref(reply);
  state->context = JSC_CONTEXT(g_object_ref(context));
  state->window = rec->config.label;
  state->page = rec->page;
  Responder responder(state);

  const char* uri = rec->view ? webkit_web_view_get_uri(rec->view) : nullptr;
  if (!jsc_value_is_object(message) || property_string(message, "k") != rec->key || !uri ||
      !detail::uri_on_origin(uri, rec->config.bridge_origin)) {
    responder.reject("the bridge does not answer this page");
    return TRUE;
  }
  Invocation call;
  call.window = rec->config.label;
  call.page = rec->page;
  call.args = property_string(message, "a");
  call.headers = parse_headers(context, property_string(message, "h"));
  route(std::move(call), property_string(message, "t"), property_string(message, "n"), responder);
  return TRUE;
}

// ---- the byte transport ------------------------------------------------------

// Bodies above this size go to a temporary file as they arrive.
constexpr std::size_t kBodyInMemory = 4 * 1024 * 1024;
constexpr gsize kBodyPiece = 1024 * 1024;
// Answers of bytes above this size go in pieces of this size: the first
// answers the call, the page asks for the others.
constexpr gsize kAnswerPiece = 4 * 1024 * 1024;

const char* header(WebKitURISchemeRequest* request, const char* name) {
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  return headers ? soup_message_headers_get_one(headers, name) : nullptr;
}

// A call whose body is being read, or one piece of a body that the page
// sends in pieces (`piece` set: the body continues in later requests). The
// bytes arrive in one buffer, reused from read to read, and go from there
// to memory or the body's file.
struct BodyRead {
  BodyRead(WebKitURISchemeRequest* r, GInputStream* s, std::unique_ptr<detail::BodyWriter> w)
      : request(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(r))),
        stream(G_INPUT_STREAM(g_object_ref(s))),
        cancellable(g_cancellable_new()),
        buffer(new char[kBodyPiece]),
        writer(std::move(w)) {}
  BodyRead(const BodyRead&) = delete;
  BodyRead& operator=(const BodyRead&) = delete;

  WebKitURISchemeRequest* request;  // owned ref
  GInputStream* stream;             // owned ref
  GCancellable* cancellable;        // owned ref
  std::unique_ptr<char[]> buffer;   // kBodyPiece bytes
  std::unique_ptr<detail::BodyWriter> writer;
  Invocation call;
  std::string kind, name, origin;
  // The body is the call's JSON arguments, not bytes for the command.
  bool json = false;
  // For a piece: where the body waits for its next piece.
  bool piece = false;
  std::string window, upload;
  std::uint64_t page = 0;
  // For the last piece of a body sent in pieces: the size the page sent.
  std::optional<std::uint64_t> total;

  ~BodyRead() {
    g_object_unref(cancellable);
    g_object_unref(stream);
    g_object_unref(request);
  }
};

void on_body_piece(GObject* source, GAsyncResult* result, gpointer data);

// Asks for the next piece; `read` is owned by the callback until it runs.
void read_next(BodyRead* read) {
  g_input_stream_read_async(read->stream, read->buffer.get(), kBodyPiece, G_PRIORITY_DEFAULT,
                            read->cancellable, on_body_piece, read);
}

Responder scheme_responder(WebKitURISchemeRequest* request, std::string origin,
                           const detail::WindowRec* rec = nullptr) {
  auto state = std::make_shared<Responder::State>();
  state->request = WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request));
  state->origin = std::move(origin);
  if (rec) {
    state->window = rec->config.label;
    state->page = rec->page;
  }
  return Responder(state);
}

void on_body_piece(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<BodyRead> read(static_cast<BodyRead*>(data));
  GError* error = nullptr;
  gssize size = g_input_stream_read_finish(G_INPUT_STREAM(source), result, &error);
  auto responder = [&] {
    return scheme_responder(read->request, read->origin, detail::find_window(read->window));
  };
  if (size < 0) {
    responder().reject(std::string("cannot read the request body: ") +
                       (error ? error->message : "unknown error"));
    if (error) g_error_free(error);
    return;
  }
  if (size > 0) {
    auto written = read->writer->append(read->buffer.get(), static_cast<std::size_t>(size));
    if (!written.ok()) return responder().reject(written.error().chain());
    return read_next(read.release());
  }
  if (read->piece) {
    // The body waits for its next piece, unless its page is gone meanwhile.
    auto* rec = detail::find_window(read->window);
    if (!rec || rec->page != read->page) return responder().reject("the page is gone");
    rec->uploads[read->upload] = std::move(read->writer);
    return responder().resolve("null");
  }
  if (read->total && read->writer->size() != *read->total)
    return responder().reject("the request body arrived incomplete: " +
                              std::to_string(read->writer->size()) + " of " +
                              std::to_string(*read->total) + " bytes");
  if (read->json) {
    auto text = read->writer->finish_text();
    if (!text.ok()) return responder().reject(text.error().chain());
    read->call.args = std::move(text).value();
    return route(std::move(read->call), read->kind, read->name, responder());
  }
  auto body = read->writer->finish();
  if (!body.ok()) return responder().reject(body.error().chain());
  read->call.body = std::move(body).value();
  route(std::move(read->call), read->kind, read->name, responder());
}

// The upload id of a body sent in pieces: the page's own short random text.
bool valid_upload_id(std::string_view id) {
  return !id.empty() && id.size() <= 64 &&
         std::all_of(id.begin(), id.end(), [](char c) { return g_ascii_isalnum(c); });
}

void on_ipc_request(WebKitURISchemeRequest* request, gpointer) {
  // Checked before the body is read: the calling web view is a bridge
  // window showing its own origin, the request comes from a document of that
  // origin (WebKit sets Origin; a page cannot), and it carries the window's
  // key, which only the top frame knows.
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  auto* rec = view ? detail::find_window_by_view(view) : nullptr;
  const char* uri = view ? webkit_web_view_get_uri(view) : nullptr;
  const char* origin = header(request, "Origin");
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  auto url = parse_url(webkit_uri_scheme_request_get_uri(request));
  std::string key, kind, name, args, headers, upload, total;
  bool has_body = false, json_body = false;
  if (url.ok())
    for (auto& [k, v] : query_pairs(url.value().query)) {
      if (k == "k") key = std::move(v);
      else if (k == "t") kind = std::move(v);
      else if (k == "n") name = std::move(v);
      else if (k == "a") args = std::move(v);
      else if (k == "h") headers = std::move(v);
      else if (k == "b") has_body = v == "1";
      else if (k == "j") json_body = v == "1";
      else if (k == "u") upload = std::move(v);
      else if (k == "z") total = std::move(v);
    }
  if (!rec || !rec->config.bridge || !uri ||
      !detail::uri_on_origin(uri, rec->config.bridge_origin) || !origin ||
      rec->config.bridge_origin != origin || key.empty() || key != rec->key || !method ||
      std::string_view(method) != "POST") {
    static constexpr std::string_view kRefused = "the bridge does not answer this page";
    GBytes* text = g_bytes_new_static(kRefused.data(), kRefused.size());
    detail::finish_ipc(request, 403, "text/plain; charset=utf-8", text, "");
    g_bytes_unref(text);
    return;
  }
  auto refuse = [&](std::string text) { scheme_responder(request, origin).reject(std::move(text)); };

  // The next piece of a long answer of bytes.
  if (kind == "more") {
    auto found = rec->answers.find(upload);
    if (found == rec->answers.end()) return refuse("the answer is gone");
    auto& answer = found->second;
    gsize size = g_bytes_get_size(answer.bytes);
    gsize n = std::min(kAnswerPiece, size - answer.sent);
    GBytes* piece = g_bytes_new_from_bytes(answer.bytes, answer.sent, n);
    answer.sent += n;
    if (answer.sent == size) rec->answers.erase(found);
    detail::finish_ipc(request, 200, "application/octet-stream", piece, origin);
    g_bytes_unref(piece);
    return;
  }

  // A large body comes in pieces: each but the last is a request of kind
  // "part" naming the upload; the last is the call itself, naming the
  // upload and the body's whole size.
  bool piece = kind == "part";
  std::unique_ptr<detail::BodyWriter> writer;
  if (piece || !upload.empty()) {
    if (!valid_upload_id(upload) || !has_body) return refuse("malformed request body pieces");
    if (auto found = rec->uploads.find(upload); found != rec->uploads.end()) {
      writer = std::move(found->second);
      rec->uploads.erase(found);
    } else if (!piece) {
      return refuse("the request body was lost before its last piece arrived");
    }
  }
  if (!writer) writer = std::make_unique<detail::BodyWriter>(kBodyInMemory);

  Invocation call;
  call.window = rec->config.label;
  call.page = rec->page;
  call.args = std::move(args);
  if (auto parsed = kavro_base::json::parse(headers); parsed.ok())
    if (const auto* object = parsed.value().as_object())
      for (const auto& member : *object)
        if (const auto* value = member.value.as_string()) call.headers.emplace_back(member.name, *value);
  if (!has_body) return route(std::move(call), kind, name, scheme_responder(request, origin, rec));
  // A call marked as having a body whose body WebKit leaves out has an empty one.
  GInputStream* stream = webkit_uri_scheme_request_get_http_body(request);
  if (!stream) stream = g_memory_input_stream_new();
  auto* read = new BodyRead(request, stream, std::move(writer));
  g_object_unref(stream);
  read->call = std::move(call);
  read->kind = std::move(kind);
  read->name = std::move(name);
  read->origin = origin;
  read->piece = piece;
  read->json = json_body;
  read->window = rec->config.label;
  read->upload = std::move(upload);
  read->page = rec->page;
  if (!total.empty()) {
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(total.data(), total.data() + total.size(), value);
    if (ec != std::errc() || end != total.data() + total.size()) {
      delete read;
      return refuse("malformed request body pieces");
    }
    read->total = value;
  }
  read_next(read);
}

void deliver_to(std::string label, std::string json) {
  post_to_main([label = std::move(label), json = std::move(json)] {
    if (auto* rec = detail::find_window(label)) detail::deliver(*rec, json);
  });
}

}  // namespace

namespace detail {

void finish_ipc(WebKitURISchemeRequest* request, int status, const char* type, GBytes* body,
                const std::string& origin, const Headers& extra) {
  GInputStream* stream = byte_stream_new(body);
  WebKitURISchemeResponse* out =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(body)));
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(out, static_cast<guint>(status), nullptr);
  webkit_uri_scheme_response_set_content_type(out, type);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", type);
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  if (!origin.empty()) soup_message_headers_append(headers, "Access-Control-Allow-Origin", origin.c_str());
  std::string exposed;
  for (const auto& [name, value] : extra) {
    soup_message_headers_append(headers, name.c_str(), value.c_str());
    exposed += (exposed.empty() ? "" : ", ") + name;
  }
  if (!exposed.empty()) soup_message_headers_append(headers, "Access-Control-Expose-Headers", exposed.c_str());
  webkit_uri_scheme_response_set_http_headers(out, headers);
  webkit_uri_scheme_request_finish_with_response(request, out);
  g_object_unref(out);
}

std::atomic<std::size_t> json_answer_as_bytes{kJsonAnswerAsBytes};

JSCValue* hold_answer(JSCContext* context, GBytes* bytes, const std::string& window,
                      std::uint64_t page) {
  auto* rec = find_window(window);
  if (!rec || rec->page != page) return nullptr;
  std::string id = random_key();
  rec->answers.emplace(id, WindowRec::LongAnswer(bytes));
  std::string named = "{\"bytes\":\"" + id + "\",\"size\":" + std::to_string(g_bytes_get_size(bytes)) + "}";
  return jsc_value_new_from_json(context, named.c_str());
}

void answer_ipc(WebKitURISchemeRequest* request, int status, const char* type, std::string* body,
                const std::string& origin, const std::string& window, std::uint64_t page) {
  GBytes* bytes = g_bytes_new_with_free_func(
      body->data(), body->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, body);
  gsize size = g_bytes_get_size(bytes);
  auto* rec = find_window(window);
  if (status == 200 && size > kAnswerPiece && std::string_view(type) == "application/octet-stream" &&
      rec && rec->page == page) {
    // Each piece reaches the page in a buffer of its own size, which WebKit
    // reuses; one buffer of the whole answer would be fresh memory on every
    // copy it makes.
    std::string id = random_key();
    auto [at, added] = rec->answers.emplace(id, WindowRec::LongAnswer(bytes));
    at->second.sent = kAnswerPiece;
    GBytes* first = g_bytes_new_from_bytes(bytes, 0, kAnswerPiece);
    finish_ipc(request, status, type, first, origin,
               {{"X-Kavro-Size", std::to_string(size)}, {"X-Kavro-More", id}});
    g_bytes_unref(first);
  } else {
    finish_ipc(request, status, type, bytes, origin);
  }
  g_bytes_unref(bytes);
}

void register_ipc_scheme(WebKitWebContext* context) {
  webkit_web_context_register_uri_scheme(context, "ipc", on_ipc_request, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "ipc");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "ipc");
}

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
