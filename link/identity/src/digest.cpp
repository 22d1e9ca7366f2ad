// HMAC-SHA256 and labelled SHA-256 through OpenSSL 3, and the constant-time comparison.
#include "link/identity/digest.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <cstdlib>

namespace varolink::crypto {
namespace {

// HMAC through the OpenSSL 3 MAC interface; the algorithm is fetched once per process.
EVP_MAC* hmac_algorithm() {
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  return mac;
}

}  // namespace

Digest hmac_sha256(ByteView key, std::span<const ByteView> parts) {
  Digest out{};
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(hmac_algorithm());
  char digest_name[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest_name, 0),
                         OSSL_PARAM_construct_end()};
  // OpenSSL refuses a null key pointer even for an empty key.
  static const std::uint8_t empty = 0;
  bool ok = ctx != nullptr &&
            EVP_MAC_init(ctx, key.empty() ? &empty : key.data(), key.size(), params) == 1;
  for (ByteView p : parts) {
    if (!ok) break;
    if (!p.empty()) ok = EVP_MAC_update(ctx, p.data(), p.size()) == 1;
  }
  std::size_t len = 0;
  ok = ok && EVP_MAC_final(ctx, out.data(), &len, out.size()) == 1 && len == out.size();
  EVP_MAC_CTX_free(ctx);
  // Only an allocation failure inside OpenSSL can get here; a wrong MAC must never pass.
  if (!ok) std::abort();
  return out;
}

Digest labelled_hash(std::string_view label, std::span<const ByteView> parts) {
  Digest out{};
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = ctx != nullptr && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1 &&
            EVP_DigestUpdate(ctx, label.data(), label.size()) == 1;
  for (ByteView p : parts) {
    if (!ok) break;
    ok = EVP_DigestUpdate(ctx, p.data(), p.size()) == 1;
  }
  unsigned len = 0;
  ok = ok && EVP_DigestFinal_ex(ctx, out.data(), &len) == 1 && len == out.size();
  EVP_MD_CTX_free(ctx);
  if (!ok) std::abort();
  return out;
}

bool equal_constant_time(ByteView a, ByteView b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace varolink::crypto
