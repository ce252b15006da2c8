#include "kavro_base/crypto.h"
