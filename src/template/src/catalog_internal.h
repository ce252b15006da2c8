// Internals of the catalog shared with its tests.
#pragma once

#include <string_view>

#include "kavro_template/catalog.h"

namespace kavro_template::catalog::detail {

// Parses a catalog text, or ends the process with "catalog.json: {reason}".
Catalog load_or_die(std::string_view text);

}  // namespace kavro_template::catalog::detail
