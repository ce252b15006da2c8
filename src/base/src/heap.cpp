#include "kavro_base/heap.h"

#include <malloc.h>

namespace kavro_base::heap {

void keep_freed_memory() {
  // These are the limits glibc's own moving ones reach once a 32 MiB block
  // has been freed; set from the start, the first runs of repeated work keep
  // their memory too. Setting either turns the moving limits off, so both
  // are set.
  ::mallopt(M_MMAP_THRESHOLD, 32 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 64 << 20);
}

}  // namespace kavro_base::heap
