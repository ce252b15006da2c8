#include "kavro_base/result.h"

#include <cstdio>
#include <cstdlib>

namespace kavro_base::detail {

void must_failed(const char* expr, const std::string& error) {
  std::fprintf(stderr, "MUST(%s) failed: %s\n", expr, error.c_str());
  std::abort();
}

}  // namespace kavro_base::detail
