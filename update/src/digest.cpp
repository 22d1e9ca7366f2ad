// SHA-256 through OpenSSL's EVP interface, which picks the machine's fastest code.
#include "update/digest.h"

#include <openssl/evp.h>

#include <cstdlib>

#include "link/identity/hex.h"

namespace varoupdate {

struct Sha256::Context {
  EVP_MD_CTX* ctx = nullptr;
};

Sha256::Sha256() : context_(std::make_unique<Context>()) {
  context_->ctx = EVP_MD_CTX_new();
  // Without a digest context nothing can be checked; going on would accept unchecked files.
  if (context_->ctx == nullptr || EVP_DigestInit_ex(context_->ctx, EVP_sha256(), nullptr) != 1) std::abort();
}

Sha256::~Sha256() { EVP_MD_CTX_free(context_->ctx); }

void Sha256::update(varo::ByteView piece) {
  if (!piece.empty()) EVP_DigestUpdate(context_->ctx, piece.data(), piece.size());
}

std::array<std::uint8_t, 32> Sha256::finish() {
  std::array<std::uint8_t, 32> out{};
  unsigned int n = 0;
  EVP_DigestFinal_ex(context_->ctx, out.data(), &n);
  return out;
}

std::string hex_digest(const std::array<std::uint8_t, 32>& digest) { return varolink::hex::to_hex(digest); }

std::string sha256_hex(varo::ByteView bytes) {
  Sha256 d;
  d.update(bytes);
  return hex_digest(d.finish());
}

}  // namespace varoupdate
