// Run inputs checked, planned and prepared into the start node's items.
#include "kavro_desktop/template/inputs.h"

#include <fmt/format.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>

#include "kavro_base/crypto.h"
#include "kavro_base/text.h"
#include "kavro_desktop/files/ref_media.h"
#include "kavro_desktop/platform/media_types.h"
#include "kavro_desktop/service/session.h"
#include "kavro_desktop/shell/jobs.h"
#include "kavro_desktop/template/cache.h"

namespace kavro_desktop::template_::inputs {
namespace {

namespace fs = std::filesystem;
namespace json = kavro_base::json;
namespace value = kavro_template::value;
using kavro_base::fail;
using kavro_base::Result;
using kavro_base::text::trim;

// The last component of a path as valid text; empty when there is none.
std::string file_name(std::string_view path) {
  return kavro_base::text::to_valid_utf8(fs::path(std::string(path)).filename().string());
}

bool is_file(std::string_view path) {
  std::error_code ec;
  return fs::is_regular_file(fs::path(std::string(path)), ec);
}

bool accepts(const std::vector<Kind>& accept, Kind kind) {
  return std::find(accept.begin(), accept.end(), kind) != accept.end();
}

// The kinds a media input takes: those of the start-node port it becomes;
// a group without its own list takes pictures, films and sound.
std::vector<Kind> accepted(const kavro_template::def::InputSpec& spec) {
  if (spec.type == "group" && spec.accept.empty()) return {Kind::image, Kind::video, Kind::audio};
  return spec.port().kinds;
}

// Optional sign, digits with an optional fraction, an optional exponent; or
// the words inf, infinity and nan in any case.
std::optional<double> parse_number(std::string_view text) {
  std::string_view rest = text;
  bool negative = false;
  if (!rest.empty() && (rest[0] == '+' || rest[0] == '-')) {
    negative = rest[0] == '-';
    rest.remove_prefix(1);
  }
  using kavro_base::text::equals_ignore_case;
  if (equals_ignore_case(rest, "inf") || equals_ignore_case(rest, "infinity"))
    return negative ? -INFINITY : INFINITY;
  if (equals_ignore_case(rest, "nan")) return NAN;
  std::size_t i = 0, digits = 0;
  auto is_digit = [&](std::size_t at) {
    return at < rest.size() && rest[at] >= '0' && rest[at] <= '9';
  };
  while (is_digit(i)) ++i, ++digits;
  if (i < rest.size() && rest[i] == '.') {
    ++i;
    while (is_digit(i)) ++i, ++digits;
  }
  // digits counts both sides of the point, so "5." and ".5" pass while "." and a bare sign do not.
  if (digits == 0) return std::nullopt;
  if (i < rest.size() && (rest[i] == 'e' || rest[i] == 'E')) {
    ++i;
    if (i < rest.size() && (rest[i] == '+' || rest[i] == '-')) ++i;
    // An exponent needs a digit: "1e" and "1e+" are refused here, where strtod would read 1 and
    // ignore the rest.
    if (!is_digit(i)) return std::nullopt;
    while (is_digit(i)) ++i;
  }
  if (i != rest.size()) return std::nullopt;
  // The grammar was checked above; strtod reads exactly that form.
  std::string copy(text);
  // The copy supplies the terminating zero that strtod needs and a string_view does not promise.
  return std::strtod(copy.c_str(), nullptr);
}

std::string text_of(const json::Value& v) {
  if (const std::string* s = v.as_string()) return *s;
  if (v.is_number()) return value::number_text(*v.as_f64());
  if (v.is_bool()) return *v.as_bool() ? "true" : "false";
  return json::write(v);
}

// Gives an error for a missing required input or an unsuitable file, an empty optional for an
// optional input left unfilled, and otherwise at least one source.
Result<std::optional<Planned>> plan_media(const kavro_template::def::InputSpec& spec,
                                          const json::Value* v) {
  std::vector<Given> given;
  if (v) {
    if (const auto* list = v->as_array()) {
      // Elements that name no medium are dropped without an error: of [3, "a.png"] only a.png
      // remains.
      for (const auto& element : *list)
        if (auto g = media_of(element)) given.push_back(std::move(*g));
    } else if (auto g = media_of(*v)) {
      given.push_back(std::move(*g));
    }
  }
  std::string name = label(spec);
  if (given.empty()) {
    if (spec.required) return fail(fmt::format("「{}」没填", name));
    return std::optional<Planned>();
  }
  Planned::Sources out;
  out.group = spec.type == "group";
  out.accept = accepted(spec);
  out.label = name;
  for (const auto& g : given) {
    // An asset's kind is unknown until the service reports its MIME type, so it is not checked
    // here; fetch_asset() does that with the accept list and label carried along in out.
    if (const auto* asset = std::get_if<Given::Asset>(&g.value)) {
      out.sources.push_back(Source{Source::Asset{asset->id}});
    } else {
      const std::string& path = std::get<Given::Path>(g.value).path;
      if (!is_file(path)) return fail(fmt::format("找不到文件：{}", file_name(path)));
      auto kind = kind_of(path);
      // When the extension tells no kind, a single input assumes its first accepted one, so a file
      // named photo goes into an image input as a picture. A group makes no such guess and refuses
      // the file.
      if (!kind && !out.group && !out.accept.empty()) kind = out.accept.front();
      if (!kind || !accepts(out.accept, *kind))
        return fail(fmt::format("「{}」不收这种文件：{}", name, file_name(path)));
      out.sources.push_back(Source{Source::Local{path, *kind}});
    }
    // A single input uses the first source; further ones are neither checked nor kept.
    if (!out.group) break;
  }
  return std::optional<Planned>(Planned{std::move(out)});
}

}  // namespace

std::string label(const kavro_template::def::InputSpec& spec) {
  return kavro_base::text::is_blank(spec.label) ? spec.key : spec.label;
}

// Two shapes are understood: a string is a local path and {"asset": "id"} an asset of the service;
// both are trimmed. Blank text or any other shape gives nothing, which plan_media() treats as not
// filled in.
std::optional<Given> media_of(const json::Value& v) {
  if (const std::string* s = v.as_string()) {
    auto t = trim(*s);
    if (t.empty()) return std::nullopt;
    return Given{Given::Path{std::string(t)}};
  }
  if (const json::Value* a = v.is_object() ? v.find("asset") : nullptr) {
    if (const std::string* s = a->as_string(); s && !trim(*s).empty())
      return Given{Given::Asset{std::string(trim(*s))}};
  }
  return std::nullopt;
}

std::optional<Kind> kind_of(std::string_view path) {
  auto ext = fs::path(std::string(path)).extension().string();
  // A path ending in a point has the extension ".", so fewer than two characters leave nothing to
  // look up. The file itself is not opened; its name alone decides.
  if (ext.size() < 2 || !kavro_base::text::is_valid_utf8(ext)) return std::nullopt;
  auto type = media_types::for_extension(std::string_view(ext).substr(1));
  if (!type) return std::nullopt;
  auto top = type->substr(0, type->find('/'));
  if (top == "image") return Kind::image;
  if (top == "video") return Kind::video;
  if (top == "audio") return Kind::audio;
  return std::nullopt;
}

// First of three stages: plan() checks values without contacting the service, fetch_assets() turns
// sources into files, and prepare() builds the items. Entries keep the template's input order, and
// the first bad input ends the planning.
Result<Plan> plan(const kavro_template::def::Template& t, const json::Value& inputs) {
  Plan out;
  for (const auto& spec : t.inputs) {
    const json::Value* v = inputs.is_object() ? inputs.find(spec.key) : nullptr;
    // An explicit null counts as missing and takes the default, if the template has one.
    if (!v || v->is_null()) v = spec.default_ ? &*spec.default_ : nullptr;
    const std::string& type = spec.type;
    if (type == "image" || type == "video" || type == "audio" || type == "group") {
      auto media = TRY(plan_media(spec, v));
      if (media) out.emplace_back(spec.key, std::move(*media));
      continue;
    }
    if (!v) {
      if (spec.required) return fail(fmt::format("「{}」没填", label(spec)));
      continue;
    }
    if (type == "number") {
      std::optional<double> x;
      if (v->is_number()) {
        x = v->as_f64();
      } else if (const std::string* s = v->as_string()) {
        auto t = trim(*s);
        // Blank text leaves an optional number out; for a required one parse_number() finds no
        // digits and the error below follows. Otherwise " 12 " reads as 12.
        if (t.empty() && !spec.required) continue;
        x = parse_number(t);
      }
      if (!x) return fail(fmt::format("「{}」要填数字", label(spec)));
      out.emplace_back(spec.key, Planned{Item::of_number(*x)});
      continue;
    }
    // Every type not handled above is text. Optional blank text still gets an entry, and the text
    // is kept untrimmed; trimming only serves the test.
    std::string text = text_of(*v);
    if (spec.required && trim(text).empty()) return fail(fmt::format("「{}」没填", label(spec)));
    out.emplace_back(spec.key, Planned{Item::of_text(std::move(text))});
  }
  return out;
}

Result<std::string> sha256_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(fmt::format("打不开文件：{}", std::strerror(errno)));
  kavro_base::crypto::Sha256 h;
  std::string buffer(1 << 20, '\0');
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    // The last read usually comes up short and sets the fail bit, yet its bytes count: a file of
    // 2.5 MiB gives 1, 1 and 0.5 MiB. gcount tells how much of the buffer is new.
    const auto got = in.gcount();
    if (got > 0) h.update(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
  }
  // Reaching the end also sets the fail bit, so bad() is what tells a real read error from a
  // normal finish.
  if (in.bad()) return fail(fmt::format("读取文件失败：{}", std::strerror(errno)));
  return h.finish_hex();
}

// Adds what the probe can tell; a failed probe leaves the fields as they were and does not fail
// the run. A picture is given no length and sound no size, whatever the probe reports.
void probe_into(const fs::path& ffmpeg, value::Media& media) {
  const auto* local = std::get_if<value::Local>(&media.loc);
  if (!local) return;
  auto facts = ref_media::probe(ffmpeg, local->path);
  if (!facts.ok()) return;
  const auto& p = facts.value();
  if (p.duration_ms > 0 && media.kind != Kind::image)
    media.secs = static_cast<double>(p.duration_ms) / 1000.0;
  if (p.width > 0 && p.height > 0 && media.kind != Kind::audio) {
    media.width = p.width;
    media.height = p.height;
  }
}

Result<Item> media_item(const fs::path& ffmpeg, const LocalFile& file) {
  value::Media m;
  m.kind = file.kind;
  // A fetched asset brings its own key, so only files without one are read in full for a hash; two
  // such files with the same bytes share a key, whatever their names.
  m.key = file.key ? *file.key : TRY(sha256_file(file.path));
  m.loc = value::Local{kavro_base::text::to_valid_utf8(file.path)};
  m.name = file.name;
  probe_into(ffmpeg, m);
  return Item::of_media(std::move(m));
}

// Needs a plan that has been through fetch_assets(): an entry still holding sources is an error.
// If a key occurs twice, the later entry wins.
Result<std::map<std::string, Item>> prepare(const fs::path& ffmpeg, const Plan& plan) {
  std::map<std::string, Item> out;
  for (const auto& [key, planned] : plan) {
    if (const Item* item = std::get_if<Item>(&planned.value)) {
      out.insert_or_assign(key, *item);
      continue;
    }
    const auto* files = std::get_if<Planned::Files>(&planned.value);
    if (!files) return fail("素材还没下载");
    std::vector<Item> items;
    for (const auto& file : files->files) items.push_back(TRY(media_item(ffmpeg, file)));
    // A group stays a group even with one file, while a single input is unwrapped to the item
    // itself; the empty check must precede front(), which is undefined on an empty vector.
    if (files->group) {
      out.insert_or_assign(key, Item::of_group(std::move(items)));
    } else {
      if (items.empty()) return fail("没有文件");
      out.insert_or_assign(key, std::move(items.front()));
    }
  }
  return out;
}

std::optional<Kind> asset_kind(std::string_view mime) {
  auto top = trim(mime.substr(0, mime.find('/')));
  if (top == "image") return Kind::image;
  if (top == "video") return Kind::video;
  if (top == "audio") return Kind::audio;
  return std::nullopt;
}

std::string asset_ext(std::string_view mime, Kind kind) {
  auto type = trim(mime.substr(0, mime.find(';')));
  if (type == "video/quicktime") return "mov";
  if (type == "image/jpeg") return "jpg";
  if (type == "audio/mpeg") return "mp3";
  if (auto ext = media_types::extension_for(type)) return std::string(*ext);
  // For a type the table does not know, the kind picks the extension; what is left after these two
  // tests is video, hence mp4.
  if (kind == Kind::image) return "png";
  if (kind == Kind::audio) return "mp3";
  return "mp4";
}

// Asks for the asset's details, refuses an unsuitable kind before anything is downloaded, then
// reuses the cached copy if its recorded version matches, or fetches a new one. With a label, some
// messages name the input.
asio::awaitable<Result<LocalFile>> fetch_asset(http::SessionSlot* slot, fs::path root,
                                               std::string id, std::vector<Kind> accept,
                                               std::optional<std::string> label) {
  std::string path = "/api/assets/" + http::q(id);
  http::Body none{http::Body::None{}};
  auto answer = co_await http::request(slot, "GET", path, none);
  if (!answer.ok()) co_return answer.error();
  const auto& a = answer.value();
  if (a.status == 404)
    co_return fail(label ? fmt::format("「{}」选的素材已经不在了", *label)
                         : std::string("素材库里的这份素材已经不在了"));
  if (a.status < 200 || a.status > 299)
    co_return fail(service::error_text(a.status, a.body, "读取素材"));
  auto member = [&](const json::Value& body, std::string_view name) {
    const json::Value* v = body.is_object() ? body.find(name) : nullptr;
    const std::string* s = v ? v->as_string() : nullptr;
    return s ? *s : std::string();
  };
  std::string mime = member(a.body, "mime");
  std::string version = member(a.body, "updated_at");
  std::string title(trim(member(a.body, "title")));
  auto kind = asset_kind(mime);
  if (!kind || !accepts(accept, *kind))
    co_return fail(label ? fmt::format("「{}」不收这种素材：{}", *label, title)
                         : fmt::format("素材类型不对：{}", title));
  // Only letters, digits and hyphens go into the file name, so an id adds no folder or ".." to the
  // path: "a/../b-1" gives "ab-1".
  std::string stem;
  for (char c : id)
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '-') stem += c;
  fs::path folder = root / "assets";
  std::string file_name = stem + "." + asset_ext(mime, *kind);
  fs::path file = folder / file_name;
  fs::path record = folder / (stem + ".json");
  // A copy is reused only when it and its record are files of their own,
  // reached from the root through no link: through one, the copy, its
  // record and their times could be any file's.
  bool fresh = false;
  std::error_code ec;
  if (cache::no_link_below(root, file) && fs::is_regular_file(file, ec)) {
    auto text = cache::read_whole(record);
    auto parsed = json::parse(text.value_or(""));
    if (parsed.ok()) {
      const json::Value* v =
          parsed.value().is_object() ? parsed.value().find("updated_at") : nullptr;
      // Versions are compared as text for equality, not by age; a record that does not parse or
      // lacks the member counts as out of date.
      fresh = v && v->as_string() && *v->as_string() == version;
    }
  }
  if (fresh) {
    jobs::touch(file);
    jobs::touch(record);
  } else {
    // The download address is asked for only now, so a cache hit costs one request rather than
    // two.
    std::string url_path = path + "/url";
    auto where = co_await http::request(slot, "GET", url_path, none);
    if (!where.ok()) co_return where.error();
    const auto& w = where.value();
    if (w.status < 200 || w.status > 299)
      co_return fail(service::error_text(w.status, w.body, "读取素材"));
    std::string url = member(w.body, "url");
    if (url.empty()) co_return fail("读取素材失败：没有下载地址");
    // The record must follow the download: written first, it would mark an old copy as current if
    // the transfer then failed.
    auto got = co_await http::download(url, file, root);
    if (!got.ok()) co_return got.error();
    // A new record replaces the old one (a link in its place is removed as
    // the link).
    std::string side = json::write(json::Value::object({{"updated_at", version}}));
    auto written = cache::write_fresh(record, side);
    if (!written.ok()) co_return written.error();
  }
  LocalFile local;
  local.path = file.string();
  local.name = title.empty() ? file_name : title;
  // Holds the version, so a changed updated_at gives a new key, and having a key spares
  // media_item() the hash.
  local.key = "asset:" + id + ":" + version;
  local.kind = *kind;
  co_return local;
}

// Moves finished items across unchanged and fetches assets one after another in plan order; the
// first failure is returned in place of the plan.
asio::awaitable<Result<Plan>> fetch_assets(http::SessionSlot* slot, fs::path root, Plan plan) {
  Plan out;
  for (auto& [key, planned] : plan) {
    auto* sources = std::get_if<Planned::Sources>(&planned.value);
    if (!sources) {
      out.emplace_back(key, std::move(planned));
      continue;
    }
    Planned::Files files;
    files.group = sources->group;
    for (const auto& source : sources->sources) {
      if (const auto* local = std::get_if<Source::Local>(&source.value)) {
        files.files.push_back(
            LocalFile{local->path, file_name(local->path), std::nullopt, local->kind});
        continue;
      }
      const std::string& id = std::get<Source::Asset>(source.value).id;
      std::optional<std::string> label = sources->label;
      auto fetched = co_await fetch_asset(slot, root, id, sources->accept, label);
      if (!fetched.ok()) co_return fetched.error();
      files.files.push_back(std::move(fetched).value());
    }
    out.emplace_back(key, Planned{std::move(files)});
  }
  co_return out;
}

}  // namespace kavro_desktop::template_::inputs
