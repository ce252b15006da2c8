// The motion-graphics page node: checking the page record the service
// wrote, binding the page's named assets to the node's input files or to web
// addresses, wrapping the page into a one-clip render job, and the node's
// whole run (generation call, page file, render).
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kavro_base/json.h"
#include "kavro_base/result.h"
#include "kavro_desktop/template/compose.h"
#include "kavro_render/spec.h"
#include "kavro_template/engine.h"
#include "kavro_template/value.h"

namespace kavro_desktop::template_::mg {

// An asset taken from the node's input port `port` (item `index` of a group).
struct FromInput {
  std::string port;
  std::uint64_t index = 0;
  bool operator==(const FromInput&) const = default;
};
// An asset at a web address, with an optional cache key.
struct FromUrl {
  std::string url;
  std::optional<std::string> key;
  bool operator==(const FromUrl&) const = default;
};
using Source = std::variant<FromInput, FromUrl>;

struct PageAsset {
  std::string name;
  Source source;
  std::optional<double> in;
  std::optional<double> out;
  bool operator==(const PageAsset&) const = default;
};

struct Page {
  std::string html;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  double secs = 0;
  std::vector<PageAsset> assets;  // ascending by name
  bool operator==(const Page&) const = default;
};

// "页面没有 html", "页面尺寸不对", "页面宽高要是偶数：{}x{}", "页面没有时长",
// "页面素材「{}」没写从哪来", "页面素材「{}」只能用网址或节点的输入：{}".
kavro_base::Result<Page> parse_page(const kavro_base::json::Value& page);

// Asset name -> the file or address the renderer loads.
// "页面素材「{}」对不上输入（{} 第 {} 个）", "页面素材「{}」不在本机".
kavro_base::Result<std::map<std::string, kavro_render::spec::AssetRef>> resolve_assets(
    const Page& page, const kavro_template::value::PortMap& inputs);

// The one-clip render job of the page written at `html_path`.
kavro_render::spec::RenderSpec page_spec(const Page& page, std::string_view html_path,
                                         std::map<std::string, kavro_render::spec::AssetRef> assets,
                                         std::string_view key, std::uint64_t seed);

// The video of an `mg_page` invocation: reused when already made, else the
// page is generated, written beside it and rendered.
asio::awaitable<kavro_base::Result<kavro_template::value::PortMap>> mg_video(
    const compose::Services& services, const kavro_template::engine::Call& call);

}  // namespace kavro_desktop::template_::mg
