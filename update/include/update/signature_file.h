// This PC's update key and the signature file that comes with a program handed to the service:
// four lines naming the program's SHA-256 and a sequence number, signed with the update key's
// private half.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/domain_error.h"

namespace varopane::update {

enum class UpdateErrorKind { Unset, Malformed, TooLarge, Old, Hash, Signature, Io };

// Why a signature file, a program or a copy was refused. `detail()` is Malformed's message and
// Io's text.
class UpdateError : public varo::DomainError<UpdateError, UpdateErrorKind> {
 public:
  using DomainError::DomainError;

  static UpdateError malformed(std::string message) { return UpdateError(Kind::Malformed, std::move(message)); }
  static UpdateError too_large(std::uint64_t most) {
    UpdateError e(Kind::TooLarge);
    e.most_ = most;
    return e;
  }
  static UpdateError old(std::uint64_t seq, std::uint64_t last) {
    UpdateError e(Kind::Old);
    e.seq_ = seq;
    e.last_ = last;
    return e;
  }
  static UpdateError hash() { return UpdateError(Kind::Hash); }
  static UpdateError signature() { return UpdateError(Kind::Signature); }
  static UpdateError io(std::string text) { return UpdateError(Kind::Io, std::move(text)); }

  std::string describe() const;
  // "Old { seq: 7, last: 9 }", "Io(\"...\")": for logs of developers.
  std::string debug() const;

  friend bool operator==(const UpdateError&, const UpdateError&) = default;

 private:
  std::uint64_t most_ = 0;
  std::uint64_t seq_ = 0;
  std::uint64_t last_ = 0;
};

using UpdateKey = std::array<std::uint8_t, 32>;

// Trims the text and decodes canonical base64 of exactly 32 bytes. Error: "an update key is 32
// bytes in base64 (an Ed25519 public key: README shows how to make one)".
[[nodiscard]] varo::Result<UpdateKey> update_key_from_base64(std::string_view text);

// The ASCII label in front of what an update signature signs; the signing tool uses the same.
inline constexpr std::string_view kSignedLabel = "varopane update signature v1";

struct SignatureFile {
  std::uint64_t seq = 0;
  std::string sha256;  // 64 lower-case hex digits
  std::array<std::uint8_t, 64> sig{};

  // Checks the form only (for the `update` command, which never sees the key).
  [[nodiscard]] static varo::Result<SignatureFile, UpdateError> parse(std::string_view bytes);
  // Parses, checks the signature with `key`, then requires `last` < seq.
  [[nodiscard]] static varo::Result<SignatureFile, UpdateError> verify(const UpdateKey& key, std::string_view bytes,
                                                                       std::uint64_t last);
  // The bytes the signature covers: the label, the seq and the sha256, joined by line feeds.
  static std::string signed_text(std::uint64_t seq, std::string_view sha256);
};

inline constexpr std::size_t kMaxSignatureFile = 4096;

}  // namespace varopane::update