// Linked into the benchmarks that measure the program's parts in their own
// process: the allocator keeps freed memory as the desktop program sets it
// at start.
#include "kavro_base/heap.h"

namespace {

[[maybe_unused]] const bool heap_policy_set = (kavro_base::heap::keep_freed_memory(), true);

}  // namespace
