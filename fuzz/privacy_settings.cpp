// Fuzzes settings.json, the host's privacy choices: any text is settings or is refused, and
// settings that read are written again and read back the same.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "host/desktop/privacy_settings.h"

using namespace varopane::host::privacy;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto settings = read_settings(text);
  if (!settings) return 0;
  const std::string written = settings_text(*settings);
  auto again = read_settings(written);
  if (!again || !(*again == *settings) || settings_text(*again) != written) std::abort();
  return 0;
}
