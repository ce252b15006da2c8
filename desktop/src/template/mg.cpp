// The motion-graphics page node: page checks, asset binding, the one-clip render.
#include "kavro_desktop/template/mg.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <system_error>

#include "kavro_base/text.h"
#include "kavro_desktop/template/cache.h"

namespace kavro_desktop::template_::mg {

namespace fs = std::filesystem;
namespace json = kavro_base::json;
namespace text = kavro_base::text;
namespace value = kavro_template::value;
using kavro_base::Error;
using kavro_base::Result;
using kavro_render::spec::AssetRef;
using kavro_template::engine::Call;
using value::Item;
using value::PortMap;

namespace {

// A missing member, a value that is not a string and a blank string all come back as nullopt, so
// callers have one case to test. Surrounding blanks are cut: "  logo " is returned as "logo".
std::optional<std::string> trimmed_string(const json::Value& obj, std::string_view name) {
  const auto* v = obj.find(name);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  auto t = text::trim(*v->as_string());
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// NaN and infinity count as absent, so the range check on the page length and the in and out times
// of assets only ever meet real numbers.
std::optional<double> finite(const json::Value& obj, std::string_view name) {
  const auto* v = obj.find(name);
  if (v == nullptr || !v->is_number()) return std::nullopt;
  auto x = v->as_f64();
  if (!x || !std::isfinite(*x)) return std::nullopt;
  return x;
}

// Both limits are allowed: 16 and 4096 pass, 15 and 4097 do not. The range check comes before the
// cast, so narrowing to 32 bits cannot cut the number.
std::optional<std::uint32_t> side(const json::Value& page, std::string_view name) {
  const auto* v = page.find(name);
  if (v == nullptr) return std::nullopt;
  auto n = v->as_u64();
  if (!n || *n < 16 || *n > 4096) return std::nullopt;
  return static_cast<std::uint32_t>(*n);
}

// A page from the service may only name web addresses; a local path or any
// other scheme would let it pull files of this computer into the film.
bool web_address(std::string_view url) {
  return text::starts_with_ignore_case(url, "http://") ||
         text::starts_with_ignore_case(url, "https://");
}

// An asset names its source by "input" or by "url". When both are filled in, "input" wins and the
// address is never looked at; a blank "input" counts as absent and falls through to "url".
Result<PageAsset> read_asset(const std::string& name, const json::Value& src) {
  PageAsset asset;
  asset.name = name;
  if (!src.is_object()) return Error("页面素材「" + name + "」没写从哪来");
  if (auto port = trimmed_string(src, "input")) {
    FromInput from{*port, 0};
    // A missing index, or one that is not an unsigned number, leaves 0, which picks the first item
    // of the port.
    if (const auto* i = src.find("index"))
      if (auto n = i->as_u64()) from.index = *n;
    asset.source = std::move(from);
  } else if (auto url = trimmed_string(src, "url")) {
    if (!web_address(*url)) return Error("页面素材「" + name + "」只能用网址或节点的输入：" + *url);
    asset.source = FromUrl{*url, trimmed_string(src, "key")};
  } else {
    return Error("页面素材「" + name + "」没写从哪来");
  }
  asset.in = finite(src, "in");
  asset.out = finite(src, "out");
  return asset;
}

}  // namespace

// Checks run in a fixed order and the first one that fails decides the message. The caller gets
// either a page whose size, length and assets have all been checked, or an error, never a
// half-filled page.
Result<Page> parse_page(const json::Value& value) {
  if (!value.is_object()) return Error("页面没有 html");
  Page page;
  auto html = trimmed_string(value, "html");
  if (!html) return Error("页面没有 html");
  page.html = std::move(*html);
  auto w = side(value, "width");
  auto h = side(value, "height");
  if (!w || !h) return Error("页面尺寸不对");
  // Odd sizes are refused rather than rounded: 1281x720 fails here, although both sides passed the
  // range check.
  if (*w % 2 != 0 || *h % 2 != 0)
    return Error("页面宽高要是偶数：" + std::to_string(*w) + "x" + std::to_string(*h));
  page.width = *w;
  page.height = *h;
  auto secs = finite(value, "secs");
  // The length must be above 0 and at most 600 seconds, so 600 passes and 600.5 fails.
  if (!secs || !(*secs > 0) || *secs > 600) return Error("页面没有时长");
  page.secs = *secs;

  if (const auto* assets = value.find("assets"); assets != nullptr && assets->is_object()) {
    // The pointers refer into the caller's JSON value, which outlives this block, so the sources
    // are sorted without being copied.
    std::vector<std::pair<std::string, const json::Value*>> named;
    for (const auto& [name, src] : *assets->as_object()) {
      auto t = text::trim(name);
      if (!t.empty()) named.emplace_back(std::string(t), &src);
    }
    // Sorting makes the asset order depend on the names alone. Two names that trim to the same
    // text, such as "a" and " a", keep their relative order, and the later one then replaces the
    // earlier in the map of resolve_assets.
    std::stable_sort(named.begin(), named.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    // One unusable asset fails the whole page.
    for (const auto& [name, src] : named) page.assets.push_back(TRY(read_asset(name, *src)));
  }
  return page;
}

// Pairs each asset with something the renderer can open: web assets keep their address, while
// input assets are looked up in the ports and become a local path. The inputs must already be on
// disk, which is why mg_video passes them through on_disk_inputs first.
Result<std::map<std::string, AssetRef>> resolve_assets(const Page& page, const PortMap& inputs) {
  std::map<std::string, AssetRef> out;
  for (const auto& asset : page.assets) {
    AssetRef ref;
    ref.in = asset.in;
    ref.out = asset.out;
    if (const auto* url = std::get_if<FromUrl>(&asset.source)) {
      ref.key = url->key;
      ref.url = url->url;
    } else {
      const auto& from = std::get<FromInput>(asset.source);
      const value::Media* media = nullptr;
      if (auto it = inputs.find(from.port); it != inputs.end()) {
        // A port holds either a group or one item. A group is indexed with a bounds check; a
        // single item answers only to index 0. An unknown port, an index out of range or an item
        // that is no media all leave the pointer null and end in the same error.
        if (const auto* g = it->second.group()) {
          if (from.index < g->size()) media = (*g)[from.index].media();
        } else if (from.index == 0) {
          media = it->second.media();
        }
      }
      // The index counts from 0 in the page but from 1 in the message, so index 2 is reported as
      // the third item.
      if (media == nullptr)
        return Error("页面素材「" + asset.name + "」对不上输入（" + from.port + " 第 " +
                     std::to_string(from.index + 1) + " 个）");
      const auto* local = std::get_if<value::Local>(&media->loc);
      if (local == nullptr) return Error("页面素材「" + asset.name + "」不在本机");
      ref.key = media->key;
      ref.url = local->path;
      // Other kinds of media leave the field at its default.
      if (media->kind == value::Kind::video) ref.kind = "video";
    }
    out[asset.name] = std::move(ref);
  }
  return out;
}

// The whole film is one clip that lasts as long as the page. The clip key is the call key with a
// suffix, "abc" giving "abc.page", so it differs from the key of the finished video.
kavro_render::spec::RenderSpec page_spec(const Page& page, std::string_view html_path,
                                         std::map<std::string, AssetRef> assets,
                                         std::string_view key, std::uint64_t seed) {
  kavro_render::spec::RenderSpec spec;
  spec.width = page.width;
  spec.height = page.height;
  spec.fps = 30;
  spec.crf = 20;
  spec.seed = seed;
  kavro_render::spec::Clip clip;
  clip.type = "mg";
  clip.key = std::string(key) + ".page";
  clip.url = std::string(html_path);
  clip.assets = std::move(assets);
  clip.duration = page.secs;
  spec.clips.push_back(std::move(clip));
  return spec;
}

namespace {

Result<void> write_page(const fs::path& file, const std::string& html) {
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  if (ec) return Error("创建缓存目录失败：" + ec.message());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  if (!out) return Error("写缓存失败：" + std::error_code(errno, std::generic_category()).message());
  out.write(html.data(), static_cast<std::streamsize>(html.size()));
  out.close();
  // Bytes may still sit in the stream buffer after write, so a full disk can show up only on
  // close. That is why the stream is tested a second time.
  if (!out) return Error("写缓存失败：" + std::error_code(errno, std::generic_category()).message());
  return {};
}

}  // namespace

// The finished mp4, found by the call key, is the cache entry. If it exists, page generation,
// input loading and rendering are all skipped and only the final single call runs.
asio::awaitable<Result<PortMap>> mg_video(const compose::Services& services, const Call& call) {
  const fs::path video = cache::local_path(services.flow, call.key, "mp4");
  // The page and its film are kept in the flow folder: nothing is reused or
  // written through a link on the way there.
  if (!cache::no_link_to(services.flow, video.parent_path()))
    co_return cache::link_in_the_way().release_error();
  std::error_code ec;
  if (!cache::no_link_to(services.flow, video) || !fs::is_regular_file(video, ec)) {
    // The call is const here and the cloud service takes its argument by move, so it is handed a
    // copy; call.key and call.inputs are still needed below.
    Call generate = call;
    auto generated = co_await services.cloud(std::move(generate));
    if (!generated) co_return generated.release_error();
    auto page_item = generated->find("page");
    if (page_item == generated->end() || page_item->second.json() == nullptr)
      co_return Error("没有拿到页面");
    auto page = parse_page(*page_item->second.json());
    if (!page) co_return page.release_error();

    PortMap inputs = call.inputs;
    auto local = co_await services.on_disk_inputs(std::move(inputs));
    if (!local) co_return local.release_error();
    auto assets = resolve_assets(page.value(), local.value());
    if (!assets) co_return assets.release_error();

    const fs::path html = cache::local_path(services.flow, call.key, "html");
    if (!cache::no_link_to(services.flow, html)) co_return cache::link_in_the_way().release_error();
    // The page must be on disk before the render starts, because the spec refers to it by path and
    // does not carry the HTML itself.
    if (auto written = write_page(html, page->html); !written) co_return written.release_error();
    // The seed is derived from the call key, so rendering the same call again uses the same seed.
    auto spec = page_spec(page.value(), text::to_valid_utf8(html.string()), assets.release_value(),
                          call.key, compose::seed_of(call.key, "seed"));
    auto made = co_await compose::render_to(services, std::move(spec), video);
    if (!made) co_return made.release_error();
  }
  co_return co_await services.single("video", video, call.key, value::Kind::video);
}

}  // namespace kavro_desktop::template_::mg
