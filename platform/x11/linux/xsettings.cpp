// The XSETTINGS property's layout: a byte order, three unused bytes, the serial and the number
// of settings, then each setting: its type (0 integer, 1 string, 2 colour), an unused byte, the
// name's length (16 bits) and the name padded to four bytes, the serial of its last change, and
// the value: 4 bytes, a 32-bit length and the text padded to four, or four 16-bit channels.
#include "platform/x11/xsettings.h"

namespace varoplatform::x11 {

namespace {

class Reader {
 public:
  Reader(std::span<const std::uint8_t> bytes, bool msb_first) : bytes_(bytes), msb_(msb_first) {}
  bool skip(std::size_t n) {
    if (bytes_.size() - at_ < n) return false;
    at_ += n;
    return true;
  }
  std::optional<std::uint32_t> card(int width) {
    if (bytes_.size() - at_ < std::size_t(width)) return std::nullopt;
    std::uint32_t v = 0;
    for (int i = 0; i < width; ++i) {
      std::uint32_t b = bytes_[at_ + std::size_t(msb_ ? i : width - 1 - i)];
      v = (v << 8) | b;
    }
    at_ += std::size_t(width);
    return v;
  }
  std::optional<std::string_view> text(std::size_t length) {
    if (bytes_.size() - at_ < length) return std::nullopt;
    std::string_view out(reinterpret_cast<const char*>(bytes_.data() + at_), length);
    if (!skip(length) || !skip((4 - length % 4) % 4)) return std::nullopt;
    return out;
  }

 private:
  std::span<const std::uint8_t> bytes_;
  bool msb_;
  std::size_t at_ = 0;
};

}  // namespace

std::optional<std::string> xsettings_string(std::span<const std::uint8_t> property, std::string_view name) {
  if (property.size() < 12 || property[0] > 1) return std::nullopt;
  Reader r(property, property[0] == 1);
  if (!r.skip(8)) return std::nullopt;
  auto count = r.card(4);
  if (!count) return std::nullopt;
  for (std::uint32_t i = 0; i < *count; ++i) {
    auto type = r.card(1);
    if (!type || !r.skip(1)) return std::nullopt;
    auto length = r.card(2);
    if (!length) return std::nullopt;
    auto own = r.text(*length);
    if (!own || !r.skip(4)) return std::nullopt;
    if (*type == 0) {
      if (!r.skip(4)) return std::nullopt;
    } else if (*type == 1) {
      auto size = r.card(4);
      if (!size) return std::nullopt;
      auto value = r.text(*size);
      if (!value) return std::nullopt;
      if (*own == name) return std::string(*value);
    } else if (*type == 2) {
      if (!r.skip(8)) return std::nullopt;
    } else {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace varoplatform::x11
