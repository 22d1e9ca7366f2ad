// Secret bytes that are overwritten when dropped, and the wipe that does it.
#pragma once

#include "link/identity/digest.h"

#include <array>
#include <cstddef>
#include <cstdint>

namespace varolink::crypto {

// Overwrites memory in a way the optimiser keeps.
void wipe(void* data, std::size_t size);

// Bytes of a secret, overwritten when the holder is dropped.
template <std::size_t N>
class Secret {
 public:
  Secret() : bytes_{} {}
  explicit Secret(const std::array<std::uint8_t, N>& b) : bytes_(b) {}
  Secret(const Secret& o) : bytes_(o.bytes_) {}
  Secret& operator=(const Secret& o) {
    bytes_ = o.bytes_;
    return *this;
  }
  ~Secret() { wipe(bytes_.data(), N); }
  const std::array<std::uint8_t, N>& bytes() const { return bytes_; }
  std::array<std::uint8_t, N>& bytes() { return bytes_; }
  ByteView view() const { return ByteView(bytes_.data(), N); }
  friend bool operator==(const Secret& a, const Secret& b) {
    return equal_constant_time(a.view(), b.view());
  }

 private:
  std::array<std::uint8_t, N> bytes_;
};

}  // namespace varolink::crypto
