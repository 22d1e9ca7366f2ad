// Byte strings and the big-endian numbers, readers and writers that every binary layout of
// the program is built from (datagrams, records, transcripts, probes, relay frames).
#pragma once

#include <array>
#include <bit>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace varo {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// The bytes of a text, for the byte-string parameters of readers, writers and hashes.
inline ByteView as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// An unsigned number as its big-endian bytes.
template <std::unsigned_integral T>
constexpr std::array<std::uint8_t, sizeof(T)> to_be(T v) {
  std::array<std::uint8_t, sizeof(T)> b{};
  for (std::size_t i = 0; i < sizeof(T); ++i)
    b[i] = static_cast<std::uint8_t>(v >> (8 * (sizeof(T) - 1 - i)));
  return b;
}

// The unsigned number that big-endian bytes spell; the span's fixed size is the caller's
// promise that the bytes are there.
template <std::unsigned_integral T>
constexpr T from_be(std::span<const std::uint8_t, sizeof(T)> b) {
  T v = 0;
  for (std::uint8_t x : b) v = static_cast<T>(v << 8 | x);
  return v;
}

// Appends big-endian fields to a byte string.
class BeWriter {
 public:
  explicit BeWriter(Bytes& out) : out_(out) {}
  void u8(std::uint8_t v) { out_.push_back(v); }
  void i8(std::int8_t v) { u8(static_cast<std::uint8_t>(v)); }
  void u16(std::uint16_t v) { number(v); }
  void i16(std::int16_t v) { u16(static_cast<std::uint16_t>(v)); }
  void u32(std::uint32_t v) { number(v); }
  void u64(std::uint64_t v) { number(v); }
  void f32(float v) { u32(std::bit_cast<std::uint32_t>(v)); }
  void bytes(ByteView b) { out_.insert(out_.end(), b.begin(), b.end()); }

 private:
  template <std::unsigned_integral T>
  void number(T v) {
    auto b = to_be(v);
    bytes(b);
  }

  Bytes& out_;
};

// Reads big-endian fields from the front of a byte view; every read checks the length
// and gives nothing (and takes nothing) when too few bytes are left.
class BeReader {
 public:
  explicit BeReader(ByteView in) : in_(in) {}
  std::size_t remaining() const { return in_.size() - pos_; }
  std::size_t position() const { return pos_; }

  std::optional<std::uint8_t> u8() { return number<std::uint8_t>(); }
  std::optional<std::int8_t> i8() {
    auto v = u8();
    if (!v) return std::nullopt;
    return static_cast<std::int8_t>(*v);
  }
  std::optional<std::uint16_t> u16() { return number<std::uint16_t>(); }
  std::optional<std::int16_t> i16() {
    auto v = u16();
    if (!v) return std::nullopt;
    return static_cast<std::int16_t>(*v);
  }
  std::optional<std::uint32_t> u32() { return number<std::uint32_t>(); }
  std::optional<std::uint64_t> u64() { return number<std::uint64_t>(); }
  std::optional<float> f32() {
    auto v = u32();
    if (!v) return std::nullopt;
    return std::bit_cast<float>(*v);
  }
  // The next n bytes as a view into the input.
  std::optional<ByteView> take(std::size_t n) {
    if (remaining() < n) return std::nullopt;
    ByteView v = in_.subspan(pos_, n);
    pos_ += n;
    return v;
  }
  ByteView rest() {
    ByteView v = in_.subspan(pos_);
    pos_ = in_.size();
    return v;
  }

 private:
  template <std::unsigned_integral T>
  std::optional<T> number() {
    auto b = take(sizeof(T));
    if (!b) return std::nullopt;
    return from_be<T>(b->template first<sizeof(T)>());
  }

  ByteView in_;
  std::size_t pos_ = 0;
};

}  // namespace varo
