// Private URI schemes and the asset protocol. Both answer only web views of
// windows that carry the bridge.
#include <libsoup/soup.h>

#include <mutex>
#include <vector>

#include "internal.h"
#include "kavro_base/text.h"
#include "kavro_desktop/platform/media_types.h"

namespace kavro_desktop::platform {
namespace {

// Guards both lists below. Callers resolve paths before taking it, so no file system access
// happens under the lock. Entries are canonical, never empty, and only ever added.
std::mutex g_scope_mutex;
std::vector<std::filesystem::path> g_scope_dirs;
std::vector<std::filesystem::path> g_scope_files;

// weakly_canonical follows links in the part of the path that exists and tidies the rest by its
// text, so the target need not exist yet. An empty result stands for failure and must be rejected
// by the caller: as a folder, it would make is_inside true for every file.
std::filesystem::path canonical_or_empty(const std::filesystem::path& p) {
  std::error_code ec;
  auto c = std::filesystem::weakly_canonical(p, ec);
  return ec ? std::filesystem::path() : c;
}

// Compares whole path components, not characters: "/data/film" holds "/data/film/a.mp4" but not
// "/data/films/a.mp4", since "film" and "films" differ. A path equal to the folder counts as
// inside.
bool is_inside(const std::filesystem::path& file, const std::filesystem::path& dir) {
  auto f = file.begin();
  for (auto d = dir.begin(); d != dir.end(); ++d, ++f) {
    if (d->empty()) continue;  // trailing separator
    // The end test comes first: a file path shorter than the folder's has no component left to
    // read.
    if (f == file.end() || *f != *d) return false;
  }
  return true;
}

// A request with no view, or from a view that belongs to no known window, counts as not bridged.
bool from_bridge_window(WebKitURISchemeRequest* request) {
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  auto* rec = view ? detail::find_window_by_view(view) : nullptr;
  return rec && rec->config.bridge;
}

void refuse(WebKitURISchemeRequest* request) {
  GError* error =
      g_error_new_literal(G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, "not available to this page");
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

std::string path_of(const std::string& uri) {
  auto scheme_end = uri.find("://");
  std::size_t start = 0;
  if (scheme_end != std::string::npos) {
    start = uri.find('/', scheme_end + 3);
    if (start == std::string::npos) return "/";
  } else {
    auto colon = uri.find(':');
    start = colon == std::string::npos ? 0 : colon + 1;
  }
  auto end = uri.find_first_of("?#", start);
  return uri.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

void finish(WebKitURISchemeRequest* request, SchemeResponse response) {
  GBytes* bytes;
  if (response.static_body) {
    // Not copied: the static body must outlive the stream that WebKit reads from.
    bytes = g_bytes_new_static(response.static_body->data(), response.static_body->size());
  } else {
    // WebKit may read the body after this function has returned, so the string moves to the heap
    // and is deleted with the last reference to the bytes.
    auto* copy = new std::string(std::move(response.body));
    bytes = g_bytes_new_with_free_func(
        copy->data(), copy->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, copy);
  }
  auto length = static_cast<gint64>(g_bytes_get_size(bytes));
  GInputStream* stream = detail::byte_stream_new(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* out = webkit_uri_scheme_response_new(stream, length);
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(out, static_cast<guint>(response.status), nullptr);
  // set_http_headers replaces every header, Content-Type included, so the
  // content type goes into the set as well.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // Appending keeps repeated names as separate headers. If Content-Type occurs twice, the last one
  // becomes the response's content type.
  for (const auto& [name, value] : response.headers) {
    soup_message_headers_append(headers, name.c_str(), value.c_str());
    if (g_ascii_strcasecmp(name.c_str(), "Content-Type") == 0)
      webkit_uri_scheme_response_set_content_type(out, value.c_str());
  }
  // Takes ownership of the headers, so they are not freed here.
  webkit_uri_scheme_response_set_http_headers(out, headers);
  webkit_uri_scheme_request_finish_with_response(request, out);
  g_object_unref(out);
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  if (!from_bridge_window(request)) return refuse(request);
  // The heap copy that register_schemes made for this scheme. It is called synchronously, so a
  // slow handler holds up the thread that delivers requests.
  auto* handler = static_cast<SchemeHandler*>(data);
  SchemeRequest r;
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  r.method = method ? method : "GET";
  r.uri = webkit_uri_scheme_request_get_uri(request);
  r.path = path_of(r.uri);
  if (SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(request)) {
    SoupMessageHeadersIter it;
    soup_message_headers_iter_init(&it, h);
    const char* name;
    const char* value;
    while (soup_message_headers_iter_next(&it, &name, &value)) r.headers.emplace_back(name, value);
  }
  finish(request, (*handler)(r));
}

// A path that cannot be decoded gets 404, a relative one or one outside the scope 403, and an
// allowed file that cannot be opened 404 again. The scope is checked before the file is touched.
void on_asset_request(WebKitURISchemeRequest* request, gpointer) {
  if (!from_bridge_window(request)) return refuse(request);
  auto file = asset_file_for(path_of(webkit_uri_scheme_request_get_uri(request)));
  auto not_found = [&] {
    SchemeResponse r;
    r.status = 404;
    r.headers = {{"Content-Type", "text/plain; charset=utf-8"}};
    r.body = "asset not found";
    finish(request, std::move(r));
  };
  if (!file) return not_found();
  // A relative path could otherwise be resolved against the process's working directory.
  if (!file->is_absolute() || !asset_scope_allows(*file)) {
    SchemeResponse r;
    r.status = 403;
    r.headers = {{"Content-Type", "text/plain; charset=utf-8"}};
    r.body = "asset not allowed";
    return finish(request, std::move(r));
  }
  GFile* gfile = g_file_new_for_path(file->c_str());
  GFileInputStream* stream = g_file_read(gfile, nullptr, nullptr);
  // Asked of the open stream, not the path, so the length belongs to the very file being sent even
  // if the name is replaced meanwhile.
  GFileInfo* info = stream ? g_file_input_stream_query_info(stream, G_FILE_ATTRIBUTE_STANDARD_SIZE,
                                                            nullptr, nullptr)
                           : nullptr;
  g_object_unref(gfile);
  if (!stream || !info) {
    // The file opened but its size could not be had: the stream still has to be released.
    if (stream) g_object_unref(stream);
    return not_found();
  }
  gint64 size = g_file_info_get_size(info);
  g_object_unref(info);
  std::string type(media_types::for_path(file->string()).value_or("application/octet-stream"));
  WebKitURISchemeResponse* out = webkit_uri_scheme_response_new(G_INPUT_STREAM(stream), size);
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(out, 200, nullptr);
  webkit_uri_scheme_response_set_content_type(out, type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", type.c_str());
  webkit_uri_scheme_response_set_http_headers(out, headers);
  webkit_uri_scheme_request_finish_with_response(request, out);
  g_object_unref(out);
}

}  // namespace

namespace detail {

void register_schemes(WebKitWebContext* context) {
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  for (auto& [name, handler] : state().builder.schemes) {
    // Each registration owns its copy of the handler, freed by the destroy callback, so it does
    // not depend on the builder's list staying unchanged.
    webkit_web_context_register_uri_scheme(
        context, name.c_str(), on_scheme_request, new SchemeHandler(handler),
        [](gpointer p) { delete static_cast<SchemeHandler*>(p); });
    // Lets pages loaded over https use the scheme without it counting as mixed content.
    webkit_security_manager_register_uri_scheme_as_secure(security, name.c_str());
  }
  register_ipc_scheme(context);
  webkit_web_context_register_uri_scheme(context, "asset", on_asset_request, nullptr, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(security, "asset");
  // Lets pages of another origin make CORS requests to the scheme.
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "asset");
}

}  // namespace detail

// Allows everything beneath the folder. Links are resolved now: if one is later pointed elsewhere,
// the entry keeps the old target.
void asset_scope_allow_directory(const std::filesystem::path& dir) {
  auto c = canonical_or_empty(dir);
  if (c.empty()) return;
  std::lock_guard lock(g_scope_mutex);
  g_scope_dirs.push_back(std::move(c));
}

// Matches this one file exactly, not its neighbours.
void asset_scope_allow_file(const std::filesystem::path& file) {
  auto c = canonical_or_empty(file);
  if (c.empty()) return;
  std::lock_guard lock(g_scope_mutex);
  g_scope_files.push_back(std::move(c));
}

std::optional<std::filesystem::path> asset_file_for(std::string_view encoded_path) {
  // The whole path is checked, so the name that is opened is the name whose
  // type is served: a NUL (raw or escaped) would otherwise end the name the
  // file system sees while the type came from the text after it.
  using kavro_base::text::has_control_character;
  // Also ensures that c_str() below passes the whole path, as a raw NUL would cut it short.
  if (has_control_character(encoded_path)) return std::nullopt;
  // Escapes only: the asset path is a path, "+" is a plus.
  GBytes* bytes = g_uri_unescape_bytes(std::string(encoded_path).c_str(), -1, nullptr, nullptr);
  // Null means a malformed escape, such as "%zz".
  if (!bytes) return std::nullopt;
  gsize size = 0;
  // The data pointer can be null when there are no bytes.
  const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  std::string decoded(data ? data : "", size);
  g_bytes_unref(bytes);
  // Checked again because decoding can produce what the first check could not see: "%00" is three
  // ordinary characters until then.
  if (decoded.empty() || has_control_character(decoded)) return std::nullopt;
  return std::filesystem::path(std::move(decoded));
}

// With nothing allowed yet, every file is refused, as is one whose path cannot be resolved.
bool asset_scope_allows(const std::filesystem::path& file) {
  // Both sides are canonical: a link inside the scope that leads outside it
  // is judged by where it leads.
  auto c = canonical_or_empty(file);
  if (c.empty()) return false;
  std::lock_guard lock(g_scope_mutex);
  for (const auto& f : g_scope_files)
    if (f == c) return true;
  for (const auto& d : g_scope_dirs)
    if (is_inside(c, d)) return true;
  return false;
}

}  // namespace kavro_desktop::platform
