// Process entry of the desktop client.
#include <cstdlib>
#include <cstring>

#include "kavro_base/heap.h"
#include "kavro_desktop/lib.h"
#include "kavro_desktop/service/peer.h"

int main([[maybe_unused]] int argc, [[maybe_unused]] char** argv) {
  kavro_base::heap::keep_freed_memory();
  kavro_desktop::lib::TestHooks hooks;
#ifdef KAVRO_TEST_HOOKS
  const char* fail = std::getenv("KAVRO_TEST_FAIL_CONFIG");
  hooks.fail_config = fail && std::strcmp(fail, "1") == 0;
  if (const char* title = std::getenv("KAVRO_TEST_FAKE_RENDER")) {
    kavro_desktop::render_worker::RenderState state;
    state.active = true;
    state.job_id = "job-test";
    state.film_id = "film-test";
    state.title = title;
    state.progress = 0.425f;
    state.stage = "compose";
    hooks.fake_render = state;
  }
  const char* oauth_url = std::getenv("KAVRO_TEST_OAUTH_URL");
  const char* oauth_callback = std::getenv("KAVRO_TEST_OAUTH_CALLBACK");
  if (oauth_url && oauth_callback) hooks.oauth = {{oauth_url, oauth_callback}};
  // The remote desktop's peer gathers ICE candidates on this address only
  // (tests keep their traffic on loopback).
  if (const char* address = std::getenv("KAVRO_TEST_ICE_ADDRESS"))
    kavro_desktop::peer::set_local_addresses({address});
  // A WebDriver server starts the program as its browser with this flag.
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--automation") == 0) hooks.automation = true;
#endif
  kavro_desktop::lib::run(hooks);
}
