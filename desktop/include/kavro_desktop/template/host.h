// The local host: how a run executed on this computer performs the engine's
// node invocations (on the service, through ffmpeg, or in the asset library).
#pragma once

#include <asio/awaitable.hpp>
#include <filesystem>

#include "kavro_base/result.h"
#include "kavro_desktop/template/mod.h"
#include "kavro_template/engine.h"

namespace kavro_desktop::template_::host {

class LocalHost final : public kavro_template::engine::Host {
 public:
  LocalHost(Ctl ctl, std::filesystem::path cache_root, std::filesystem::path ffmpeg);

  // Dispatches by the node type's place in the catalog. "不认识的节点：{}"
  // for an unknown type, "本机还不能跑「{}」" for one this computer cannot run.
  asio::awaitable<kavro_base::Result<kavro_template::value::PortMap>> invoke(
      const kavro_template::engine::Call& call) override;
  bool cancelled() override;

 private:
  Ctl ctl_;
  std::filesystem::path root_;
  std::filesystem::path flow_;
  std::filesystem::path ffmpeg_;
};

}  // namespace kavro_desktop::template_::host
