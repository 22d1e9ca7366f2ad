// Fuzzes the update signature file the service reads from its shared drop folder: any bytes are
// a signature file or are refused, a file that reads holds a 64-digit lower-case digest, and no
// file verifies under a key that never signed it.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "update/manifest.h"
#include "update/signature_file.h"

using varopane::update::SignatureFile;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto parsed = SignatureFile::parse(bytes);
  if (parsed) {
    if (!varoupdate::is_lower_hex_sha256(parsed->sha256)) std::abort();
    // What it signs is rebuilt from what was read, never taken from the file.
    const std::string signed_text = SignatureFile::signed_text(parsed->seq, parsed->sha256);
    if (!signed_text.starts_with(varopane::update::kSignedLabel)) std::abort();
  }
  varopane::update::UpdateKey key{};
  key.fill(0x11);
  if (SignatureFile::verify(key, bytes, 0)) std::abort();
  return 0;
}
