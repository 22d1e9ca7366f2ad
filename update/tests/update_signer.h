// A PC's update key pair for the tests, and signature files made with its private half.
#pragma once

#include <string>

#include "base/json.h"
#include "update/signature_file.h"
#include "link/identity/identity.h"

namespace varopane::update::test {

struct Signer {
  varolink::Identity id;
  explicit Signer(std::uint8_t seed) : id(*varolink::Identity::from_secret(varo::Bytes(32, seed))) {}
  update::UpdateKey key() const { return id.device_id().bytes(); }
  std::string key_text() const {
    const update::UpdateKey k = key();
    return varo::json::base64_encode(std::span<const std::uint8_t>(k));
  }
  std::string file_for(std::uint64_t seq, const std::string& sha) const {
    const auto sig = id.sign(varo::as_bytes(update::SignatureFile::signed_text(seq, sha)));
    return "varopane-update-v1\nseq " + std::to_string(seq) + "\nsha256 " + sha + "\nsig " +
           varo::json::base64_encode(sig) + "\n";
  }
};

}  // namespace varopane::update::test