// Fuzzes put-away.json, the corner the window was put away into: any text is a corner or is
// refused, and a corner that reads is written again, reads back the same and is a fixed point.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "client/book/corner.h"

using namespace varopane::client::book;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto corner = corner::read_json(text);
  if (!corner) return 0;
  const std::string written = corner::to_json(*corner);
  auto again = corner::read_json(written);
  if (!again || !(*again == *corner) || corner::to_json(*again) != written) std::abort();
  return 0;
}
