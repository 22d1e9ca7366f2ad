// Keys, nonces and jitter from the operating system's secure random generator.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include <sys/types.h>

namespace varolink::crypto {

// Fills the buffer from the operating system's secure random generator (getrandom, then
// /dev/urandom). When both fail the program ends: nothing may go on with predictable keys.
void fill_random(std::span<std::uint8_t> out);
// The same with the two sources named: `first` called as getrandom is, then the device file
// `second` for whatever `first` left. 0 when the buffer is full, else the first source's error.
using RandomCall = ssize_t (*)(void*, std::size_t, unsigned);
[[nodiscard]] int fill_random_from(std::span<std::uint8_t> out, RandomCall first, const char* second);
template <std::size_t N>
std::array<std::uint8_t, N> random_bytes() {
  std::array<std::uint8_t, N> a{};
  fill_random(a);
  return a;
}

}  // namespace varolink::crypto
