// Absolute addresses and form-encoded queries, parsed by GLib's URI parser.
#include <algorithm>

#include "internal.h"

namespace kavro_desktop::platform {
namespace {

// A null `text` gives an empty string, so an address without a host still yields a usable `Url`.
std::string lower(const char* text) {
  std::string out = text ? text : "";
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

}  // namespace

kavro_base::Result<Url> parse_url(std::string_view text) {
  std::string copy(text);
  GError* error = nullptr;
  // The encoded flag leaves percent escapes in path, query and fragment, so `query_pairs` can
  // split on "&" and "=" before an escaped "%26" turns into a separator.
  GUri* uri = g_uri_parse(copy.c_str(), G_URI_FLAGS_ENCODED, &error);
  if (!uri) {
    std::string message = error ? error->message : "invalid address";
    if (error) g_error_free(error);
    return kavro_base::fail(message);
  }
  Url out;
  out.scheme = lower(g_uri_get_scheme(uri));
  out.host = lower(g_uri_get_host(uri));
  // GLib gives -1 when the address names no port.
  out.port = g_uri_get_port(uri);
  const char* path = g_uri_get_path(uri);
  out.path = path ? path : "";
  // An absent query and an empty one ("a:/b" and "a:/b?") both end up as "".
  const char* query = g_uri_get_query(uri);
  out.query = query ? query : "";
  const char* fragment = g_uri_get_fragment(uri);
  out.fragment = fragment ? fragment : "";
  g_uri_unref(uri);
  return out;
}

std::vector<std::pair<std::string, std::string>> query_pairs(std::string_view query) {
  // Form decoding: "+" is a blank, then percent escapes; a piece whose
  // escapes do not decode is kept as written.
  auto decode = [](std::string_view piece) {
    std::string text(piece);
    // Must come before unescaping, or an escaped plus would become a blank too: "a%2Bb+c" gives
    // "a+b c".
    std::replace(text.begin(), text.end(), '+', ' ');
    char* plain = g_uri_unescape_string(text.c_str(), nullptr);
    if (!plain) return text;
    std::string out = plain;
    g_free(plain);
    return out;
  };
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t start = 0;
  // After the last piece `start` is size + 1, which ends the loop.
  while (start <= query.size()) {
    std::size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    auto pair = query.substr(start, end - start);
    if (!pair.empty()) {
      // Only the first "=" splits: "a=b=c" gives "a" and "b=c".
      auto eq = pair.find('=');
      if (eq == std::string_view::npos)
        out.emplace_back(decode(pair), "");
      else
        out.emplace_back(decode(pair.substr(0, eq)), decode(pair.substr(eq + 1)));
    }
    start = end + 1;
  }
  return out;
}

}  // namespace kavro_desktop::platform
