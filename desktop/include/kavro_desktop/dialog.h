// The dialog module that pages call directly (`__KAVRO__.dialog`): open and
// save pickers, message boxes and confirmations.
#pragma once

#include "kavro_desktop/platform.h"

namespace kavro_desktop::dialog {

// Operations "open", "save", "message" and "confirm".
platform::ModuleHandler module();

}  // namespace kavro_desktop::dialog
