/*
 * Starting presence returns at once and leaves no state behind.
 */
#include "kavro_desktop/presence.h"

namespace kavro_desktop::presence {

void start() {}

}  // namespace kavro_desktop::presence
