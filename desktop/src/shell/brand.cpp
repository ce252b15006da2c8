// The brand code of this build's edition and its command.
#include "kavro_desktop/shell/brand.h"

#include "kavro_base/text.h"
#include "kavro_desktop/shell/dispatch.h"

#ifndef KAVRO_BRAND_CODE
// Used when the build gives no code of its own.
#define KAVRO_BRAND_CODE "wendrop"
#endif

namespace kavro_desktop::brand {

// A code of blanks alone trims to nothing and counts as no code. The trimmed text is copied into a
// string of its own for the caller.
std::optional<std::string> brand_code() {
  auto code = kavro_base::text::trim(KAVRO_BRAND_CODE);
  if (code.empty()) return std::nullopt;
  return std::string(code);
}

void install_commands() {
  dispatch::implement(
      "brand_code", dispatch::MainHandler(
                        [](const dispatch::Call&) -> kavro_base::Result<kavro_base::json::Value> {
                          auto code = brand_code();
                          // A build without a code answers with a default JSON value, not with an
                          // error.
                          return code ? kavro_base::json::Value(*code) : kavro_base::json::Value();
                        }));
}

}  // namespace kavro_desktop::brand
