// How the process's heap treats large blocks: pictures and encoder frames are megabytes each
// and come and go many times a second.
#pragma once

namespace varo {

// Keeps freed blocks of up to 32 MiB in the heap instead of handing them back to the system,
// so that the next picture's buffer reuses pages that are already mapped. By default glibc maps
// such blocks afresh for each allocation and unmaps them when freed, so every picture pays a
// page fault per 4 KiB (about 25 µs each on a virtual machine: 20 ms for one 720p RGBA picture).
// The cost is that the process keeps the memory of its largest working set. Safe to call
// from any thread, any number of times; only the first call acts.
void keep_large_blocks_mapped();

}  // namespace varo
