// SHA-256 fed piece by piece, for files that are hashed while they are read or copied.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "base/bytes.h"

namespace varoupdate {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(varo::ByteView piece);
  // The digest of everything fed so far; the object is spent afterwards.
  std::array<std::uint8_t, 32> finish();

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

// The digest's 64 lower-case hex digits.
std::string hex_digest(const std::array<std::uint8_t, 32>& digest);

// The SHA-256 of a byte string, as hex.
std::string sha256_hex(varo::ByteView bytes);

}  // namespace varoupdate
