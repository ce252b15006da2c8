// How the process's allocator keeps freed memory. Set once at the start of
// the program (and of the benchmarks that measure its parts).
#pragma once

namespace kavro_base::heap {

// Blocks up to 32 MiB come from the allocator's heaps, and up to 64 MiB of
// freed memory at a heap's top stays with the process instead of going back
// to the system at once. Work that repeats (a flow run, a film's frames, a
// piece's notes) then reuses memory it has touched before; memory handed back
// and taken again is touched anew, a page fault per 4 KiB page, which on a
// virtual machine costs a large part of such work. Code that ends a large job
// may still hand everything back with malloc_trim.
void keep_freed_memory();

}  // namespace kavro_base::heap
