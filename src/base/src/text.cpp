#include "kavro_base/text.h"
