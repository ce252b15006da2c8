#include "kavro_desktop/template/host.h"

// g++ 12 reports asio's awaitable frame deallocation as a mismatched delete (a
// false positive of its coroutine inlining).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include "kavro_desktop/template/cache.h"
#include "kavro_template/catalog.h"

namespace kavro_desktop::template_::host {

namespace catalog = kavro_template::catalog;
using kavro_base::fail;
using kavro_base::Result;
using kavro_template::value::PortMap;

LocalHost::LocalHost(Ctl ctl, std::filesystem::path cache_root, std::filesystem::path ffmpeg)
    : ctl_(std::move(ctl)),
      root_(std::move(cache_root)),
      flow_(cache::flow_root(root_, ctl_->template_id)),
      ffmpeg_(std::move(ffmpeg)) {}

asio::awaitable<Result<PortMap>> LocalHost::invoke(const kavro_template::engine::Call& call) {
  const catalog::NodeSpec* spec = catalog::catalog().node(call.kind);
  if (!spec) co_return fail(fmt::format("不认识的节点：{}", call.kind));
  co_return fail(fmt::format("本机还不能跑「{}」", spec->label));
}

bool LocalHost::cancelled() {
  return ctl_->stopped();
}

}  // namespace kavro_desktop::template_::host
