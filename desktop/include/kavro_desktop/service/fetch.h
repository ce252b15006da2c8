// The HTTP-fetch module that pages call directly (`__KAVRO__.http.fetch`):
// requests limited to a URL allow-list, with the response body streamed to
// the page in pieces as the page reads it.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kavro_desktop/platform/platform.h"

namespace kavro_desktop::fetch {

// Whether `url` matches one of the patterns ("scheme://host[:port]", where
// "*" stands for any part of the host or the port). The URL is parsed, so
// user names, odd ports and encodings cannot pass for an allowed host.
bool allowed(std::string_view url, std::span<const std::string> patterns);

// The module's handler: operations "fetch" (starts a request on the shared
// client and answers its id at once), "head" (the status and headers, as
// soon as they are in), "read" (the next piece of the body as bytes, or
// null at its end: it answers on the bridge's byte transport) and "cancel" (at any moment). No operation holds a
// thread while it waits.
platform::ModuleHandler module(std::vector<std::string> patterns);

}  // namespace kavro_desktop::fetch
