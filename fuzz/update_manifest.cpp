// Fuzzes the update feed's manifest past its signature: each input is signed with a key of the
// fuzzer's own, so the format, record and file-name checks see every text. A manifest that
// passes names only plain files and lower-case digests; the same bytes with a signature of
// another key never pass.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json.h"
#include "link/identity/identity.h"
#include "update/manifest.h"

namespace {

const varolink::Identity& signer() {
  static const varolink::Identity identity = [] {
    std::array<std::uint8_t, 32> seed{};
    for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = std::uint8_t(i * 7 + 1);
    return std::move(varolink::Identity::from_secret(seed)).value();
  }();
  return identity;
}

const varolink::Identity& stranger() {
  static const varolink::Identity identity = [] {
    std::array<std::uint8_t, 32> seed{};
    seed.fill(0x5a);
    return std::move(varolink::Identity::from_secret(seed)).value();
  }();
  return identity;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string key = varo::json::base64_encode(signer().device_id().bytes());
  const auto signature = signer().sign({data, size});
  auto manifest = varoupdate::verify_manifest(text, varo::json::base64_encode(signature), key, "release");
  if (manifest) {
    for (const auto& [platform, artifact] : manifest->artifacts) {
      if (!varoupdate::is_feed_file_name(artifact.file) || !varoupdate::is_lower_hex_sha256(artifact.sha256))
        std::abort();
      if (artifact.sig && !varoupdate::is_feed_file_name(*artifact.sig)) std::abort();
    }
    if (manifest->channel != "release") std::abort();
  }
  // A second signature a sixteenth of the time: signing is most of what an input costs.
  if (size % 16 == 0) {
    const auto other = stranger().sign({data, size});
    if (varoupdate::verify_manifest(text, varo::json::base64_encode(other), key, "release")) std::abort();
  }
  return 0;
}
