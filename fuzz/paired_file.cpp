// Fuzzes paired.json as the host reads it: any text is a list of paired devices or is refused,
// and a list that reads is written again, reads back the same and is a fixed point; a refusal
// names the place, not the bytes there.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "host/setup/paired.h"

using varopane::host::main::SavedDevice;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto list = varo::json::from_text<std::vector<SavedDevice>>(text);
  if (!list) {
    // A damaged file's message names a place, never the bytes where the reader stopped (they
    // may be a secret).
    auto parsed = varo::json::parse(text);
    if (!parsed && parsed.error().text().find("last read") != std::string::npos) std::abort();
    return 0;
  }
  const std::string written = varopane::host::main::paired_text(*list);
  auto again = varo::json::from_text<std::vector<SavedDevice>>(written);
  if (!again || *again != *list || varopane::host::main::paired_text(*again) != written) std::abort();
  return 0;
}
