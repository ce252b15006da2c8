// Process entry of the desktop client.
#include <cstdlib>
#include <cstring>

#include "kavro_desktop/lib.h"

int main() {
  kavro_desktop::lib::TestHooks hooks;
#ifdef KAVRO_TEST_HOOKS
  const char* fail = std::getenv("KAVRO_TEST_FAIL_CONFIG");
  hooks.fail_config = fail && std::strcmp(fail, "1") == 0;
#endif
  kavro_desktop::lib::run(hooks);
}
