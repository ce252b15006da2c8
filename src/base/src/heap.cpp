#include "kavro_base/heap.h"

#include <malloc.h>

namespace kavro_base::heap {

void keep_freed_memory() {
  // Setting either limit turns off glibc's own moving mmap limit, so both are
  // set: the mmap limit where the moving one would end, and the trim limit
  // above it.
  ::mallopt(M_MMAP_THRESHOLD, 32 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 64 << 20);
}

}  // namespace kavro_base::heap
