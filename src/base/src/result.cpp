/*
 * Words operating system errors with their number appended, and ends the process through abort
 * after printing a failed MUST expression and its error.
 */
#include "kavro_base/result.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kavro_base {

std::string os_error_text(int error) {
  return std::string(std::strerror(error)) + " (os error " + std::to_string(error) + ")";
}

}  // namespace kavro_base

namespace kavro_base::detail {

void must_failed(const char* expr, const std::string& error) {
  std::fprintf(stderr, "MUST(%s) failed: %s\n", expr, error.c_str());
  std::abort();
}

}  // namespace kavro_base::detail
