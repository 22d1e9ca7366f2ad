// The heap's treatment of large blocks (see heap.h).
#include "base/heap.h"

#include <malloc.h>

#include <mutex>

namespace varo {

void keep_large_blocks_mapped() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Blocks below the threshold come from the heap; freed memory above the trim threshold at
    // the heap's top is the only part given back.
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 256 << 20);
  });
}

}  // namespace varo
