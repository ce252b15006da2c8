// The notification module that pages call directly
// (`__KAVRO__.notification`): desktop notifications through the session's
// notification service.
#pragma once

#include <string>

#include "kavro_desktop/platform/platform.h"

namespace kavro_desktop::notification {

// Operations "is_permission_granted", "request_permission" and "send".
platform::ModuleHandler module(std::string app_name);

}  // namespace kavro_desktop::notification
