// A device's long-lived identity (a 32-byte Ed25519 seed, its key pair and DeviceId), the
// self-signed certificate it shows in TLS, the reader that takes a DeviceId back out of a
// peer's certificate, and the signatures of the handshake and of the host's authorization.
#pragma once

#include "link/identity/device_id.h"
#include "link/identity/secret.h"
#include "link/identity/bytes.h"
#include "link/identity/wire.h"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace varolink {

class Identity {
 public:
  // A new identity from 32 fresh random bytes.
  static Identity generate();
  // Invalid "an identity secret is 32 bytes" for any other length.
  static LinkResult<Identity> from_secret(ByteView secret);

  Identity(Identity&&) noexcept;
  Identity& operator=(Identity&&) noexcept;
  Identity(const Identity&) = delete;
  Identity& operator=(const Identity&) = delete;
  ~Identity();

  const DeviceId& device_id() const { return device_id_; }
  // The 32 bytes to store; the only part of an identity that is kept on disk.
  const crypto::Secret<32>& secret() const { return secret_; }
  // An Ed25519 signature over `message`.
  std::array<std::uint8_t, 64> sign(ByteView message) const;

 private:
  struct Key;
  Identity(const std::array<std::uint8_t, 32>& secret);
  crypto::Secret<32> secret_;
  DeviceId device_id_;
  std::unique_ptr<Key> key_;
};

// The certificate a TLS configuration presents, with its private key in PKCS#8 form.
struct DeviceCertificate {
  Bytes certificate;                // DER
  crypto::Secret<48> private_key;     // PKCS#8 v1 of the Ed25519 seed
};

}  // namespace varolink

namespace varolink::identity {

// The 64-digit device id of a stored secret, or the error of Identity::from_secret.
LinkResult<std::string> device_id_of_secret(ByteView secret);

// A fresh self-signed certificate (new random serial number on every call).
DeviceCertificate self_signed_certificate(const Identity& identity);
// The DeviceId in a peer's certificate; nothing when the DER walk refuses it.
std::optional<DeviceId> device_id_of_cert(ByteView der);
// One DER element: tag, definite length, content.
Bytes der_element(std::uint8_t tag, ByteView content);

// The signed handshake messages; names are cut to 64 bytes on a character boundary.
wire::Hello sign_hello(const Identity& client, const DeviceId& host, std::string_view name,
                       const std::array<std::uint8_t, 16>& nonce, std::uint64_t ts_ms,
                       const std::optional<std::array<std::uint8_t, 32>>& pair, bool resume);
wire::Welcome sign_welcome(const Identity& host, const DeviceId& client, std::string_view name,
                           const std::array<std::uint8_t, 16>& nonce);
wire::Reject sign_reject(const Identity& host, const DeviceId& client, std::string_view reason,
                         const std::array<std::uint8_t, 16>& nonce);

// The host's Authorization value: "VaroPane <id>.<seconds>.<signature>".
std::string host_authorization(const Identity& host, std::uint64_t unix_seconds);
// The service's side of it: true when `text` is a well-formed authorization whose signature
// by the key it names verifies. Returns that key and time through the out parameters.
bool verify_host_authorization(std::string_view text, DeviceId* host, std::uint64_t* unix_seconds);

}  // namespace varolink::identity
