// Front-end delivery over `kavro-frontend`, its versions and the rollback watchdog.
#include "kavro_desktop/shell/frontend.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include <fmt/format.h>

#include "kavro_base/json_record.h"
#include "kavro_base/text.h"
#include "kavro_desktop/platform/media_types.h"
#include "kavro_desktop/shell/logger.h"

namespace kavro_desktop::frontend {

// Tells the watchdog in load_and_watch whether the loaded page has shown up; cleared there before
// each load.
std::atomic<bool> REVEALED{false};

namespace {

namespace json = kavro_base::json;
namespace fs = std::filesystem;

// Both keys are required. A record that lacks one fails to parse, and active then falls back to
// the bundled front end.
constexpr auto current_file_record = json::record<CurrentFile>(
    "struct CurrentFile", json::required("relative_path", &CurrentFile::relative_path),
    json::required("version", &CurrentFile::version));

constexpr std::string_view kNotFound = "frontend asset not found";
constexpr std::string_view kBuildFailed = "response build failed";

// -1 marks a character that is not a hex digit; percent_decode leaves such an escape alone.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decodes; an escape that is not two hex digits stays as it is, and
// "+" stays "+".
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Two more characters must follow: "%41" has them, a trailing "%4" does not and is copied as
    // it stands.
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hex_value(text[i + 1]);
      int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        // "%2F" gives 2 * 16 + 15 = 47, a "/". The result is not decoded again, so "%252F" ends as
        // "%2F".
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

// Returns nullopt when the file cannot be opened or read, with the reason in error if the caller
// passed one. An empty file is no failure: inserting nothing marks the buffer as failed, not the
// input stream, and only the input is checked.
std::optional<std::string> read_file(const fs::path& path, std::string* error = nullptr) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (error)
      *error = std::string("failed to open ") + path.string() + ": " + std::strerror(errno);
    return std::nullopt;
  }
  std::ostringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) {
    if (error) *error = "failed to read " + path.string();
    return std::nullopt;
  }
  return std::move(buffer).str();
}

// The error code form does not throw: a missing or unreachable file simply counts as not regular.
// Links are followed.
bool regular_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// The name's extension: the text after its last ".", when that "." is not
// the first character.
std::string_view extension_of(std::string_view name) {
  // "app.min.js" gives "js"; ".env" and "README" give nothing.
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return name.substr(dot + 1);
}

// Text formats get their charset spelled out here and the other extensions go to media_types. The
// comparison is exact, so "HTML" in capitals is not caught by the rules above that lookup.
std::string content_type_for(std::string_view name) {
  if (name == "index.html") return "text/html; charset=utf-8";
  std::string_view ext = extension_of(name);
  if (ext == "html") return "text/html; charset=utf-8";
  if (ext == "json") return "application/json; charset=utf-8";
  if (ext == "js" || ext == "mjs") return "text/javascript; charset=utf-8";
  if (ext == "css") return "text/css; charset=utf-8";
  if (!ext.empty())
    if (auto type = media_types::for_extension(ext)) return std::string(*type);
  return "application/octet-stream";
}

// A header value may hold visible characters, blanks and tabs only.
bool valid_header_value(std::string_view value) {
  for (unsigned char c : value)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  return true;
}

// One bad header value replaces the whole response by a 500, so a broken header is never sent.
// Both serving paths end here.
platform::SchemeResponse assemble(platform::SchemeResponse response) {
  for (const auto& [name, value] : response.headers)
    if (!valid_header_value(value)) return text_response(500, std::string(kBuildFailed));
  return response;
}

// Compares whole path components, not text: "/a/v10/x" is not inside "/a/v1", although the text
// begins the same. Both paths must be canonical already, since ".." and links are not resolved
// here.
bool inside(const fs::path& file, const fs::path& dir) {
  auto f = file.begin();
  for (auto d = dir.begin(); d != dir.end(); ++d, ++f) {
    if (d->empty()) continue;
    if (f == file.end() || *f != *d) return false;
  }
  return true;
}

platform::SchemeResponse serve_folder(std::string_view raw_path, const fs::path& folder,
                                      const ServeContext& context) {
  // The query is cut off before decoding, so an encoded "%3F" stays part of the file name. Without
  // a "?" the position is npos and the whole path is taken.
  auto question = raw_path.find('?');
  std::string decoded = percent_decode(raw_path.substr(0, question));
  if (!kavro_base::text::is_valid_utf8(decoded)) return text_response(404, std::string(kNotFound));
  std::string_view rest = decoded;
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  std::string remainder = rest.empty() ? std::string("index.html") : std::string(rest);

  std::vector<std::string> pieces;
  // Split after decoding, so "%2e%2e" and "%2F" are judged by what they stand for. Backslashes and
  // colons are refused because some systems read them as separators or drive marks.
  for (auto piece : kavro_base::text::split(remainder, "/")) {
    if (piece.empty() || piece == ".") continue;
    if (piece == ".." || piece.find('\\') != std::string_view::npos ||
        piece.find(':') != std::string_view::npos)
      return text_response(404, std::string(kNotFound));
    pieces.emplace_back(piece);
  }
  fs::path relative;
  for (const auto& p : pieces) relative /= p;

  std::error_code ec;
  // Links in the folder's own path are resolved too; otherwise the resolved file paths would not
  // compare as inside it.
  fs::path root = fs::canonical(folder, ec);
  if (ec) return text_response(404, std::string(kNotFound));
  // Only files inside the version folder are served, links included: a link
  // that leads out of it counts as missing.
  auto inside_root = [&](const fs::path& p) {
    std::error_code e;
    // Fails for a file that does not exist, so a missing file and one outside the folder get the
    // same treatment.
    auto c = fs::canonical(p, e);
    return !e && inside(c, root) && regular_file(c);
  };
  fs::path file = root / relative;
  // A path such as "/./" leaves no pieces: file is then the folder itself, which is not a regular
  // file, and the page is served instead.
  std::string name = pieces.empty() ? std::string() : pieces.back();
  if (!inside_root(file)) {
    // A "." anywhere after the first character marks a file name, even a
    // trailing one ("report."): such a name never falls back to the page.
    bool has_extension = name.find('.', 1) != std::string::npos;
    // A route such as "/projects/12" gets the page, while a missing "/app.js" gets a 404 instead
    // of HTML under a script's name.
    if (has_extension || !inside_root(root / "index.html"))
      return text_response(404, std::string(kNotFound));
    file = root / "index.html";
    name = "index.html";
  }
  std::string error;
  auto bytes = read_file(file, &error);
  if (!bytes) return text_response(500, error);

  platform::SchemeResponse response;
  response.status = 200;
  response.headers.emplace_back("Content-Type", content_type_for(name));
  // index.html keeps its name while its content changes, so it must be checked on each load. Other
  // files may be kept for 365 * 86400 = 31536000 seconds without asking again; a file whose
  // content changes therefore needs a new name.
  response.headers.emplace_back(
      "Cache-Control", name == "index.html" ? "no-cache" : "public, max-age=31536000, immutable");
  if (name == "index.html" && context.content_security_policy)
    response.headers.emplace_back("Content-Security-Policy", *context.content_security_policy);
  response.body = std::move(*bytes);
  return assemble(std::move(response));
}

const Asset* find_asset(FrontendAssets assets, std::string_view path) {
  for (const auto& asset : assets)
    if (asset.path == path) return &asset;
  return nullptr;
}

// The embedded lookup: the path itself, then with ".html", then with
// "/index.html", then the page, so client-side routes load the page.
platform::SchemeResponse serve_embedded(std::string_view raw_path, const ServeContext& context) {
  std::string path = percent_decode(raw_path.substr(0, raw_path.find('?')));
  if (path.empty() || path.front() != '/') path.insert(path.begin(), '/');
  std::string base = path;
  if (base.size() > 1 && base.back() == '/') base.pop_back();
  const Asset* asset = nullptr;
  // "/about/" tries "/about/", "/about.html", "/about/index.html" and "/index.html", in that
  // order. The first match wins, so the page comes last.
  for (const std::string& candidate :
       {path == "/" ? std::string("/index.html") : path, base + ".html", base + "/index.html",
        std::string("/index.html")}) {
    if ((asset = find_asset(context.assets, candidate))) break;
  }
  // Reached only when the bundled assets lack even "/index.html".
  if (!asset) return text_response(404, std::string(kNotFound));
  // The type comes from the asset that was found, not from the request: a route answered with the
  // page is sent as HTML.
  auto slash = asset->path.rfind('/');
  std::string_view name = asset->path.substr(slash == std::string_view::npos ? 0 : slash + 1);
  platform::SchemeResponse response;
  response.status = 200;
  response.headers.emplace_back("Content-Type", content_type_for(name));
  if (extension_of(name) == "html" && context.content_security_policy)
    response.headers.emplace_back("Content-Security-Policy", *context.content_security_policy);
  response.static_body = asset->bytes;
  return assemble(std::move(response));
}

fs::path frontend_root(const fs::path& data_dir) {
  return data_dir / "frontend";
}

}  // namespace

kavro_base::Result<CurrentFile> json_read(json::Input in, json::Tag<CurrentFile>) {
  return current_file_record.read(in);
}

void json_write(json::Writer& out, const CurrentFile& record) {
  current_file_record.write(out, record);
}

kavro_base::Result<CurrentFile> parse_current_file(std::string_view text) {
  return json::from_text<CurrentFile>(text);
}

// Takes exactly three numbers, with blanks around the text allowed: " 1.4.0 " gives 1, 4, 0, while
// "1.4" and "1.4.0-beta" give nullopt.
std::optional<Version> parse_version(std::string_view text) {
  auto trimmed = kavro_base::text::trim(text);
  auto pieces = kavro_base::text::split(trimmed, ".");
  if (pieces.size() != 3) return std::nullopt;
  Version out{};
  for (std::size_t i = 0; i < 3; ++i) {
    std::string_view piece = pieces[i];
    // One leading "+" per number is accepted, and removed here because from_chars does not read
    // it. A "+" alone leaves nothing and fails.
    if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
    if (piece.empty()) return std::nullopt;
    for (char c : piece)
      if (c < '0' || c > '9') return std::nullopt;
    auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), out[i]);
    // All characters are digits by now, so this catches a number too large for its field.
    if (ec != std::errc() || end != piece.data() + piece.size()) return std::nullopt;
  }
  return out;
}

std::string entry_url() {
  return fmt::format("{}://localhost/", SCHEME);
}

// Finds the downloaded front end to serve, as its version and folder. A failed check gives
// nullopt, which callers take as the bundled one. The record is read anew on each call, so
// switch_to and reject take effect with the next request.
std::optional<std::pair<std::string, fs::path>> active(const fs::path& data_dir) {
  fs::path root = frontend_root(data_dir);
  auto text = read_file(root / "current.json");
  if (!text) return std::nullopt;
  auto record = parse_current_file(*text);
  if (!record.ok()) return std::nullopt;
  const auto& relative = record->relative_path;
  // The folder must be given relative to the front-end root; together with the ".." check below
  // this keeps the joined path under it.
  if (relative.empty() || relative.front() == '/') return std::nullopt;
  fs::path normal;
  for (auto piece : kavro_base::text::split(relative, "/")) {
    if (piece.empty() || piece == ".") continue;
    if (piece == "..") return std::nullopt;
    normal /= std::string(piece);
  }
  fs::path folder = root / normal;
  // A record whose folder is gone or incomplete must not be chosen, as there would be no page to
  // load.
  if (!regular_file(folder / "index.html")) return std::nullopt;
  auto version = parse_version(record->version);
  auto builtin = parse_version(BUILTIN_VERSION);
  // Strictly newer: with 1.4.0 bundled, a downloaded 1.4.0 is passed over and 1.4.1 is used. After
  // an update of the application this drops an older download by itself.
  if (!version || !builtin || !(*version > *builtin)) return std::nullopt;
  return std::make_pair(record->version, folder);
}

std::string current_version(const std::optional<fs::path>& data_dir) {
  if (data_dir)
    if (auto a = active(*data_dir)) return a->first;
  return std::string(BUILTIN_VERSION);
}

// Without a data folder there can be no download, so the bundled version is reported.
std::string current_version() {
  auto dir = platform::data_dir();
  return current_version(dir.ok() ? std::optional<fs::path>(dir.value()) : std::nullopt);
}

platform::SchemeResponse text_response(int status, std::string text) {
  platform::SchemeResponse response;
  response.status = status;
  response.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  response.body = std::move(text);
  return response;
}

platform::SchemeResponse handle_frontend_protocol(const platform::SchemeRequest& request,
                                                  const ServeContext& context) {
  // A control character (NUL included) is never part of a file name the
  // front end ships, and the file system reads a NUL as the end of the name:
  // the file opened would not be the name whose type is served.
  using kavro_base::text::has_control_character;
  std::string_view raw = request.path;
  if (has_control_character(raw) ||
      has_control_character(percent_decode(raw.substr(0, raw.find('?')))))
    return text_response(404, std::string(kNotFound));
  // The active version is looked up for each request; with none, or without a data folder, the
  // embedded assets answer.
  if (context.data_dir)
    if (auto version = active(*context.data_dir))
      return serve_folder(request.path, version->second, context);
  return serve_embedded(request.path, context);
}

// Notes the version as rejected, then removes the record that selects it. In this order a failed
// note leaves the record in place, and a version is not dropped without being remembered.
kavro_base::Result<void> reject(const fs::path& data_dir, std::string_view version) {
  fs::path root = frontend_root(data_dir);
  {
    std::ofstream out(root / "rejected", std::ios::binary | std::ios::trunc);
    if (!out)
      return kavro_base::fail(std::string("failed to write rejected: ") + std::strerror(errno));
    out << version;
    // Closing flushes the buffer, so the check after it also sees errors that the buffered write
    // did not show.
    out.close();
    if (!out)
      return kavro_base::fail(std::string("failed to write rejected: ") + std::strerror(errno));
  }
  std::error_code ec;
  // A record that is already gone is not an error for remove, so rejecting twice succeeds.
  fs::remove(root / "current.json", ec);
  if (ec) return kavro_base::fail(ec.message());
  return {};
}

std::optional<std::string> rejected(const fs::path& data_dir) {
  auto text = read_file(frontend_root(data_dir) / "rejected");
  if (!text) return std::nullopt;
  return std::string(kavro_base::text::trim(*text));
}

// Makes a version the current one by pointing the record at its folder; it neither creates nor
// checks that folder. Version "1.4.1" is recorded with the path "versions/1.4.1".
kavro_base::Result<void> switch_to(const fs::path& data_dir, std::string_view version) {
  fs::path root = frontend_root(data_dir);
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) return kavro_base::fail(ec.message());
  CurrentFile record{"versions/" + std::string(version), std::string(version)};
  std::string text = json::to_text(record);
  fs::path temporary = root / "current.json.tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    if (!out)
      return kavro_base::fail("failed to write current.json.tmp: " +
                              std::string(std::strerror(errno)));
    out << text;
    out.close();
    if (!out)
      return kavro_base::fail("failed to write current.json.tmp: " +
                              std::string(std::strerror(errno)));
  }
  // The rename replaces the old record in one step: a reader sees the old
  // one or the new one, never none.
  fs::rename(temporary, root / "current.json", ec);
  if (ec) return kavro_base::fail(ec.message());
  // Runs after the rename, so the folder that the old record named is not deleted while that
  // record still counts. The switch is already done: a folder that cannot be listed or removed
  // does not make it fail.
  for (auto it = fs::directory_iterator(root / "versions", ec);
       !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (it->path().filename() == version) continue;
    std::error_code ignored;
    fs::remove_all(it->path(), ignored);
  }
  return {};
}

kavro_base::Result<void> load_and_watch(std::string_view window_label, Timer timer) {
  // Cleared before navigating; clearing it afterwards could wipe out the signal of a page that
  // shows up quickly, and roll back a working version.
  REVEALED.store(false, std::memory_order_release);
  TRY(platform::navigate(window_label, entry_url()));
  auto dir = platform::data_dir();
  if (!dir.ok()) return {};
  auto version = active(dir.value());
  // The bundled front end is not watched, since there is nothing to roll back to.
  if (!version) return {};
  if (!timer) timer = platform::post_to_main_after;
  // The callback runs after this function has returned, so it holds copies; window_label is a view
  // whose text may be gone by then.
  timer(ROLLBACK_AFTER, [label = std::string(window_label), data = dir.value(),
                         v = version->first] {
    // The acquire load pairs with the release store above.
    if (REVEALED.load(std::memory_order_acquire)) return;
    logger::warn("frontend", "frontend " + v + " never showed up; rolling back to the bundled one");
    // The rollback is the removal of the record: with it gone, the navigation below loads the
    // bundled page. If it fails, loading again would pick the same version, so the callback stops
    // there.
    auto done = reject(data, v);
    if (!done.ok()) {
      logger::warn("frontend", "rollback failed: " + done.error().chain());
      return;
    }
    (void)platform::navigate(label, entry_url());
  });
  return {};
}

}  // namespace kavro_desktop::frontend
